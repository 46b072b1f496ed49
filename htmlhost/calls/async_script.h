// Script that menus and skin caption buttons hand to a container window with
// "CMSG_EXECUTEASYNCHSCRIPT": it runs on the window's own thread in the
// window's page, and a caption button that waited for it is released.
#pragma once
#include <plat/types.h>
#include <plat/user.h>

// Flags in the low byte of the message's lParam.
constexpr LPARAM QORASYNCH_HEAPTEXT = 0x01;  // a process-heap text; freed after the run
constexpr LPARAM QORASYNCH_WIDE = 0x02;      // UTF-16 text (else ANSI)
constexpr LPARAM QORASYNCH_FUNCTION = 0x04;  // wParam is a global-interface cookie of a function

// The router's handler of the message: runs the script (or calls the
// function) in the container of the window, frees a handed-over text and
// resets the caption button recorded in "SKINSTATE::RELATEDSKINWINDOW" and
// "SKINSTATE::RELATEDSKINLAYER". Answers 0.
LRESULT QORRunAsynchScriptMessage(HWND window, WPARAM wParam, LPARAM lParam);

// Installs the handler with the router (once per process; idempotent).
void QORInstallAsynchScript();
