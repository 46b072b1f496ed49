// The host services start-up calls: the browser host that opens containers,
// the window procedures of the container's own classes, the instance command
// transport, the voice-engine host and the loader header check. One module
// pair linked into start-up provides them: the browser host and the container
// windows come from htmlhost/ (interim_container.cpp), the rest from
// startup/interimhost.cpp.
#pragma once
#include <plat/types.h>
#include <plat/user.h>

// ---- browser host ----
BOOL InitBrowserHost();
void ShutdownBrowserHost();
// Opens a container window on the page; FALSE when it cannot be created.
BOOL QORIBCCreate(const char* name, const char* title, const char* page, int x, int y, int width, int height,
                  HWND parent, DWORD flags);
// Whether the application's main container exists (between create and close).
BOOL QORIBCMainContainerExists();

// ---- window procedures of the container's classes ----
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
LRESULT QORHSCtrlWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT QORHSWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT QORHSMenuWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT dlgMessageBox(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// ---- instance commands ----
// Sends command id and text to the instance with this title; *result
// receives its return value. FALSE when no instance answered within timeoutMs.
BOOL QORHSInstanceSendCommand(const char* title, LONG command, const char* text, DWORD length, DWORD timeoutMs,
                              DWORD* result);
// Whether an instance with this title serves commands (in another process).
BOOL InstanceCommandsServed(const char* title);
// Serves commands sent to this instance's title; FALSE when served already.
BOOL ServeInstanceCommands(const char* title);
void StopInstanceCommands();
// The instance pipe server named after ipcid, on the main window. Null on failure.
HANDLE StartIPCPipeServer(HWND mainWindow, const char* ipcid);
void StopIPCPipeServer();

// ---- voice-engine host ----
// Creates the process's shared voice-engine host (once) and makes it the
// host of the calls.
void* CreateVoiceEngineHost();
void* SharedVoiceEngineHost();

// ---- loader ----
// Whether the loader the launch opens has a usable header.
BOOL CheckLoaderPackageHeader(const char* loaderPath);
