// Message loops and waits that keep a thread's windows alive.
#pragma once
#include <plat/user.h>

struct LLListHolder;

// The process state word (0 running, 1 closing containers, 3 containers
// closed, 4 finalising, 0x80000000 ending). Start-up owns its changes; loops
// and waits read it.
DWORD QORGetProcessState();
void QORSetProcessState(DWORD state);

// The main window (owner of timers set with owner 0, of the thread timers of
// the diagnostics) as start-up registers it.
void QORSetMainWindow(HWND hwnd);
HWND QORGetMainWindow();

// Accelerator translation of the browser container that owns a browser
// window ("Internet Explorer_Server"): returns true when it consumed the
// message. Installed by the browser host; none by default.
using QORAcceleratorHook = bool (*)(HWND browserWindow, MSG* msg);
QORAcceleratorHook QORSetAcceleratorHook(QORAcceleratorHook hook);
// Dialog navigation (IsDialogMessage) for the dialog window of a loop:
// returns true when it handled the message. Installed by the dialog
// manager; none by default.
using QORDialogMessageHook = bool (*)(HWND dialog, MSG* msg);
QORDialogMessageHook QORSetDialogMessageHook(QORDialogMessageHook hook);

// 1 when the message is still to be translated and dispatched, 0 when consumed.
int PreTranslateContainerMessage(HWND dialog, MSG* msg);
LRESULT DispatchContainerMessage(MSG* msg, HWND dialog);
// The loop of the main thread and of each container thread. With a list of
// window handles (items' pointers), WM_QUIT is posted once when it empties.
int RunWindowMessageLoop(HWND hwnd, LLListHolder* windows);
int RunMessageLoop(HWND hwnd);
int PumpPendingMessages(HWND dialog);
BOOL PeekMessageExt(MSG* msg, int* quit, UINT min, UINT max, UINT remove);
BOOL GetMessageExt(BOOL result);
int SleepExt(DWORD ms);
void SleepPumpMessages(DWORD ms);

constexpr DWORD QORWAIT_ALLINPUT = 1;
constexpr DWORD QORWAIT_DURINGSHUTDOWN = 4;
constexpr DWORD QORWAIT_COM = 8;

// 1 when the handle in *handle is signalled; 0 with the reason as last error
// (258 on time-out, 128 when the wait ended otherwise).
int WaitForHandleExt(HANDLE* handle, DWORD ms, HWND dialog, DWORD flags);
int WaitForHandleExtCo(HANDLE* handle, DWORD ms, HWND dialog);
int WaitForHandlePumping(HANDLE* handle, DWORD ms, HWND dialog, DWORD flags);
int ReleaseMutexAndClose(HANDLE mutex);
