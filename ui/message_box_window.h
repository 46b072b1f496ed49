// The container's message box window: creation, its procedure and the modal
// loop that waits for it.
#pragma once
#include "ui/message_box_record.h"

#include <plat/gdi.h>
#include <plat/types.h>
#include <plat/user.h>

// Opens a box over the owner; callbackArgument, when given, is a VARIANT
// the record keeps a copy of. A modal box runs the thread's messages until
// the box is gone, stores the check state and a heap copy of the input (free
// with delete[]; null without input) and answers the result. A modeless box
// (option 0x08) is left hidden and answers a marshal block (QORHSMARSHAL*,
// freed by the receiver's attach) of the box's base window, 0 without one:
// the window keeps the record and frees it when it is destroyed.
LONG_PTR CreateMessageBoxWindow(HWND owner, const char* text, const char* details, const char* title, DWORD type,
                                DWORD options, const char* label1, const char* label2, const char* label3,
                                const char* body, const char* checkBox, const char* link, const char* icon,
                                int* checkState, char** input, void* callbackArgument, const char* callback);

// Creates the box window for a filled record (the window takes the record
// when it is modeless). Null when the window cannot be made.
HWND OpenMessageBoxWindow(QORMESSAGEBOX* record);

// Runs the thread's messages until the box window is gone or WM_QUIT arrives
// (posted again). Enter and Escape go through the dialog keys of this box
// only. Answers 0 on WM_QUIT, else 1.
int RunMessageBoxLoop(HWND box);

// Closes a container window or box: a modal box that keeps the window busy
// is asked to close first (also when the window itself may not close, as
// while the box keeps it busy); the window is destroyed on its own thread, else
// asked to destroy itself. 0 for a null window or one that may not close.
int CloseMessageBoxWindow(HWND window);

// Script events of a box, delivered by the HTML host to the owner's
// container: the caller's callback when the box opens and when it is
// destroyed. The answer kMessageBoxActionCancel to the open event closes the
// box at once. Null uninstalls; answers the previous procedure.
enum class QORMessageBoxEvent { kOpen, kClose };
constexpr LONG kMessageBoxActionCancel = 0x2002;
using QORMessageBoxEventProc = LONG (*)(QORMESSAGEBOX* record, QORMessageBoxEvent event);
QORMessageBoxEventProc QORSetMessageBoxEventProc(QORMessageBoxEventProc proc);
// "QOROnMessageBoxClosing" of a box with an owner, its own base window and an
// HTML body, asked before the box closes; the HTML host delivers it to the
// owner's container, the body's container calling. kMessageBoxActionCancel
// keeps the box open. Null uninstalls; answers the previous procedure.
using QORMessageBoxClosingProc = LONG (*)(QORMESSAGEBOX* record, HWND body);
QORMessageBoxClosingProc QORSetMessageBoxClosingProc(QORMessageBoxClosingProc proc);

// Measures a box's texts (labels, message, link, details) as markup in the
// default UI font, weight 400: unbounded for a maxWidth of 0, else wrapped
// within it. Installed by the skin layer; without one a box measures plain
// lines in the GUI font. Null uninstalls; answers the previous procedure.
using QORMessageBoxMeasureProc = SIZE (*)(const char* text, int maxWidth);
QORMessageBoxMeasureProc QORSetMessageBoxMeasureProc(QORMessageBoxMeasureProc proc);

// The procedure of the details pane a box's details button opens (its
// creation parameter is the box's record).
INT_PTR MessageBoxDetailsDialogProc(HWND pane, UINT msg, WPARAM wParam, LPARAM lParam);

// The procedure of "QORHS MessageBox Window".
LRESULT dlgMessageBox(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
