// The window procedures of the container's own window classes: the shared
// procedure every class ends in, the hidden main window, the control, menu
// and message-box classes, and the registration of the six classes. (The
// container class "QORHS Window" has the HTML host's procedure, which also
// ends in the shared one.)
#pragma once
#include <plat/types.h>
#include <plat/user.h>

#include <string>

struct QORBASESKIN;

// The shared procedure of every container window: timers, destroy and close
// requests, position, size, activation, visibility and user moving and sizing
// as script events of the window's browser container, the window's close and
// move rules, and the clean-up of the window's record at its destruction.
// CommonWindowProcEntry reads the class name and calls CommonWindowProc.
LRESULT CommonWindowProcEntry(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT CommonWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// The skin layer's share of the shared procedure (installed by the skin
// layer; a null member leaves that share out): the caption-button input fed
// the mouse, focus, hit-test and timer messages, the tip text of the
// skin's layers answered to the window's tooltip (true when answered), and
// the switch of the skin's state set (1 when switched), and the removal of
// a window that goes from the process's list of created windows.
struct QORWindowSkinProcs {
  int (*mouseInput)(HWND window, UINT msg, WPARAM wParam) = nullptr;
  bool (*tipText)(HWND window, LPARAM dispInfo) = nullptr;
  LONG (*setStateSet)(QORBASESKIN* skin, const char* name) = nullptr;
  void (*forgetCreated)(HWND window) = nullptr;  // leaves the created-window list
  // Whether the window's own skin lets a click at the cursor through (no
  // layer of it is hit there).
  bool (*letsClickThrough)(HWND window) = nullptr;
  // The first step of the container procedures: the created-window list and
  // the item height of owner-drawn combo boxes; non-zero when it handled
  // the message.
  LONG (*preprocess)(LPARAM lParam, HWND window, UINT msg) = nullptr;
  // Paints the skin's current state background into the rectangle of the
  // DC; 0 when it cannot.
  LONG (*drawBackground)(const RECT* rect, QORBASESKIN* skin, HDC dc) = nullptr;
};
void QORSetWindowSkinProcs(const QORWindowSkinProcs& procs);
// A routed child control's hit test through its skin: true when the
// control's own skin lets the click at the cursor through to the windows
// beneath.
bool QORSkinLetsClickThrough(HWND window);

// The HTML host's share (a null member leaves it out): the names a
// container gave its normal and maximised looks (false or an empty name:
// none), and the hiding of the process's tracking tips (reason -1 destroy,
// 4 size or move, 8 visibility, 16 activation, 128 mouse press).
struct QORWindowHostProcs {
  bool (*lookName)(HWND containerWindow, bool maximized, std::string* name) = nullptr;
  void (*hideTrackingTips)(int reason) = nullptr;
};
void QORSetWindowHostProcs(const QORWindowHostProcs& procs);
// Hides the process's tracking tips through the installed host procedure
// (nothing without one).
void QORHideTrackingTipsFor(int reason);

// Main window: the application-wide messages (launch and exit commands, the
// end of the session, power and device events, instance messages, the system
// broadcast, the microphone and last-session warnings, asynchronous log lines)
// become script events of the application window or calls of their owners.
LRESULT QORHSMainWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Messages of the main window that the HTML host answers (instance commands,
// the instance id given up at WM_DESTROY); the hook returns TRUE with *result
// set when it handled one. Installs (null
// removes) the hook; answers the previous one.
using QORMainWindowHook = BOOL (*)(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result);
QORMainWindowHook QORSetMainWindowHook(QORMainWindowHook hook);

// "QORHS Ctrl Window": 0 for WM_CREATE, the default for everything else.
LRESULT QORHSCtrlWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// The menu and message-box classes: the shared procedure.
LRESULT QORHSMenuWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT dlgMessageBox(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// Registers the six window classes with the container class's procedure:
// 0 when all are registered (an existing class counts), else the start-up
// code of the first that failed: 0x8000000F "QORHS Dummy Window", 0x8000000E
// the control, container, menu and message-box classes, 0x80000008 "QORHS
// Main Window". The registrar is RegisterClassExA unless a test gives one.
using QORClassRegistrar = ATOM (*)(const WNDCLASSEXA* wc);
DWORD QORRegisterWindowClasses(HINSTANCE instance, WNDPROC containerProc, QORClassRegistrar registrar = nullptr);
// Unregisters them (at the end of the process).
void QORUnregisterWindowClasses(HINSTANCE instance);
