// The window procedures of the container's own window classes, which the
// application installs into start-up's host table: the hidden main window
// (launch command, end of the main loop), the control, menu and message-box
// classes.
#pragma once
#include <plat/types.h>
#include <plat/user.h>

// Main window: WM_CREATE stores the window as the process's main window;
// WM_COMMAND 1000 runs QORHSLaunch; WM_DESTROY posts WM_QUIT when the window
// carries "POSTQUITONDESTROY" (set by RunWindowMessageLoop), so the main loop
// and the process end; WM_NCDESTROY sets the process state to 0x80000000.
LRESULT QORHSMainWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Messages of the main window that the HTML host answers (broadcast
// notifications); the hook returns TRUE with *result set when it handled one.
// Installs (null removes) the hook; answers the previous one.
using QORMainWindowHook = BOOL (*)(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result);
QORMainWindowHook QORSetMainWindowHook(QORMainWindowHook hook);
// The control, menu and message-box classes: default handling. (The
// container class's procedure is the HTML host's.)
LRESULT QORHSCtrlWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT QORHSMenuWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT dlgMessageBox(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
