// Interim host services of the container: the browser host, the main window
// procedure, instance commands with the instance pipe server, the voice-engine
// host, and the loader header check. Each interim service does the
// least start-up needs and logs that it is a fake; tests use the records.
#pragma once
#include <plat/types.h>
#include <plat/user.h>

#include <string>

struct QORPackageFile;

// ---- browser host (fake) ----
BOOL InitBrowserHost();
void ShutdownBrowserHost();

struct FakeContainerRequest {
  std::string name;
  std::string title;
  std::string page;
  int x = 0, y = 0, width = 0, height = 0;
  DWORD flags = 0;
};
// Records the request and "runs" the page: the fake reads the exit code the
// page asks for from <meta name="qorhs-fake-exit-code" content="N"> (stands
// in for script setting it), stores it and, when the message loop next runs,
// closes the container, which ends the process's main loop. FALSE when the
// FakeBrowserHostFailCreate hook is set. <meta name="qorhs-fake-stay-open"
// content="ms"> keeps the container open that long first; <meta
// name="qorhs-fake-ready" content="1"> declares the application ready (the
// start-up time line in the log).
BOOL QORIBCCreate(const char* name, const char* title, const char* page, int x, int y, int width, int height,
                  HWND parent, DWORD flags);
// Whether the application's main container exists (between create and close).
BOOL QORIBCMainContainerExists();
// Test records and hooks.
int FakeBrowserHostCreateCount();
FakeContainerRequest FakeBrowserHostLastRequest();
void FakeBrowserHostFailCreate(BOOL fail);

// ---- main window procedure (fake) and the other window procedures ----
// WM_CREATE stores the main window; WM_COMMAND 1000 runs QORHSLaunch; the
// fake container's close message destroys the window. Its WM_DESTROY posts
// WM_QUIT when the window carries "POSTQUITONDESTROY" (set by the main loop,
// RunWindowMessageLoop), so the loop and the process end; WM_NCDESTROY sets
// the process state to 0x80000000.
LRESULT QORHSMainWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT QORHSCtrlWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT QORHSWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT QORHSMenuWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT dlgMessageBox(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Private message of the fake container: close now.
constexpr UINT kFakeContainerCloseMessage = 0x8000u + 0x0F1u;

// ---- instance commands and the instance pipe server (fake) ----
// The fake carries instance commands over a pipe named after the instance
// title (the real one speaks to the instance's main window). Same-user only:
// the pipe lives in the per-user 0700 folder and both ends check the peer.
// Sends command id and text; *result receives the target's return value.
// FALSE when no instance answered within timeoutMs.
BOOL QORHSInstanceSendCommand(const char* title, LONG command, const char* text, DWORD length, DWORD timeoutMs,
                              DWORD* result);
// Whether an instance with this title serves commands (in another process).
BOOL FakeInstanceIsRunning(const char* title);
// Serves commands for this title on a thread: command -2 logs the handed
// command line and answers 0x2002; other commands answer 0. FALSE when the
// title is served already.
BOOL FakeInstanceServe(const char* title);
void FakeInstanceStop();
// The instance pipe server named after ipcid: accepts and drops clients (the
// real one reads instance messages). Null on failure.
HANDLE StartIPCPipeServer(HWND mainWindow, const char* ipcid);
void StopIPCPipeServer();

// ---- voice-engine host (fake) ----
void* CreateVoiceEngineHost();
void* VoiceEngineHost();

// ---- interim checks ----
// Loader header check of the launch: empty or application-path loaders pass;
// otherwise the file must exist.
BOOL CheckLoaderPackageHeader(const char* loaderPath);
