// Diagnostics status lines of the debug output window, the periodic re-adding
// of notification-area icons, the text-message poster and media file names.
#pragma once
#include <plat/user.h>

#include <cstddef>

// Posts WM_USER to hwnd with wParam = (lineId << 16) ^ (code & 0xFFFF) and
// lParam = a new process-heap text that the receiver frees with HeapFree.
// Nothing is posted for a null or dead window, or when throttle is given and
// fewer than 100 ms passed since the tick it holds (otherwise it takes the
// current tick). Returns PostMessage's result; the text is freed when the
// post fails.
BOOL PostTextMessage(int lineId, DWORD* throttle, HWND hwnd, int code, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// What the status lines show. The subsystems that own each figure fill in
// their entry at start; an entry left null shows 0 (or leaves its line out
// where noted).
struct QORDiagnosticsSources {
  HWND (*debugWindow)();                   // the debug output window; none: nothing is posted
  int (*runMode)();                        // 1 = release mode: nothing is posted
  bool (*startTime)(SYSTEMTIME* local);    // process start (local time)
  bool (*executablePath)(char* buffer, size_t size);
  size_t (*versionBanner)(char* buffer, size_t size);
  // Working set and page-file usage in bytes; false leaves the memory line out.
  bool (*memory)(double* workingSet, double* pagefile);
  int (*recycleInterval)();                // the "memory" / "recycle interval" setting
  int (*windowRecords)();
  int (*browserContainers)();
  int (*classFiles)();
  int (*classes)();
  int (*classExtensions)();
  int (*soundJobs)();
  int (*interfaceCalls)();
  // Transactions allocated/pushed, sockets, dialogs allocated/pushed,
  // subscription handles, objects, voice engine initialised.
  void (*sip)(int out[8]);
};
// Installs the sources; returns the previous ones.
QORDiagnosticsSources QORSetDiagnosticsSources(const QORDiagnosticsSources& sources);

// Thread timer procedure (100 ms): posts the status lines to the debug window.
void DiagnosticsTimerProc(HWND hwnd, UINT msg, UINT_PTR id, DWORD tick);

// Notification-area icons the container keeps, so that the refresh timer
// can show them again after the shell restarted. An icon belongs to the
// window its messages go to (a container window), and is known by that
// window and its id. The shell call (NIM_ADD, NIM_MODIFY) is the system's
// own unless another one is installed.
struct QORTrayIcon {
  HWND window;
  UINT id;
  UINT callbackMessage;
  HICON icon;
  char tip[128];
};
constexpr DWORD QOR_NIM_ADD = 0;
constexpr DWORD QOR_NIM_MODIFY = 1;
using QORShellNotifyIconFn = BOOL (*)(DWORD message, HWND window, const QORTrayIcon* icon, bool modifyOnlyMessage);
QORShellNotifyIconFn QORSetShellNotifyIcon(QORShellNotifyIconFn fn);
// Registers the icon shown (or its new state); an icon of the same id is
// replaced.
void QORTrayIconRegister(const QORTrayIcon& icon);
// Forgets the icon; once this returns, no refresh adds it again.
void QORTrayIconUnregister(UINT id);
// Thread timer procedure (2000 ms): asks the shell to modify every
// registered icon and re-adds those it lost.
void TrayIconTimerProc(HWND hwnd, UINT msg, UINT_PTR id, DWORD tick);

// Writes "qor:%s\\load\\mm\\%u.%s" (instance folder, number, extension) into
// buffer (cut to size). The number is the process id, plus with a text a new
// id from an id table, so every call with a text gives another number.
// escape, when given, escapes the result as a URL in place.
using QORInstanceFolderFn = const char* (*)();
using QOREscapeUrlFn = void (*)(char* buffer, size_t size);
void QORSetMediaPathSources(QORInstanceFolderFn folder, QOREscapeUrlFn escape);
char* MakeMediaFilePath(const char* text, char* buffer, size_t size, const char* extension);
