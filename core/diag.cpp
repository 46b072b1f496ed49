// Diagnostics status lines, tray refresh, text messages and media file names.
#include "core/diag.h"

#include <plat/clock.h>
#include <plat/heap.h>
#include <plat/ids.h>
#include <plat/shellapi.h>
#include <plat/sync.h>
#include <plat/thread.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/helpers.h"
#include "core/msgloop.h"
#include "core/text.h"
#include "core/timetext.h"

namespace {

// Guards the installed sources, the shell function, the icon list and the two media path
// functions. The setters and the timer procedures may run on different threads.
CRITICAL_SECTION g_lock{};
QORDiagnosticsSources g_sources{};
QORShellNotifyIconFn g_shell = nullptr;
// The list is allocated once and not destroyed at exit, so a late timer pass still finds it. The
// reference is used only while g_lock is held.
std::vector<QORTrayIcon>& Icons() {
  static auto* v = new std::vector<QORTrayIcon>();
  return *v;
}
QORInstanceFolderFn g_folder = nullptr;
QOREscapeUrlFn g_escape = nullptr;

template <class F>
int Count(F f) {
  return f ? f() : 0;
}

// The system's notification area: with onlyMessage the icon's callback
// message alone (a probe that changes nothing the user sees), else the icon
// and tip as well.
BOOL SystemNotifyIcon(DWORD message, HWND window, const QORTrayIcon* icon, bool onlyMessage) {
  // The shell reads just the fields that uFlags names, so a picture or tip left out of the flags
  // stays as it is.
  NOTIFYICONDATAA d{};
  d.cbSize = sizeof d;
  d.hWnd = window;
  d.uID = icon->id;
  d.uFlags = NIF_MESSAGE;
  d.uCallbackMessage = icon->callbackMessage;
  if (!onlyMessage) {
    if (icon->icon != nullptr) {
      d.uFlags |= NIF_ICON;
      d.hIcon = icon->icon;
    }
    if (icon->tip[0] != '\0') {
      d.uFlags |= NIF_TIP;
      snprintf(d.szTip, sizeof d.szTip, "%s", icon->tip);
    }
  }
  return Shell_NotifyIconA(message == QOR_NIM_ADD ? NIM_ADD : NIM_MODIFY, &d);
}

}  // namespace

BOOL PostTextMessage(int lineId, DWORD* throttle, HWND hwnd, int code, const char* format, ...) {
  if (!hwnd || !IsWindow(hwnd)) return FALSE;
  if (throttle) {
    // A call 99 ms after the stored tick is dropped and one at 100 ms goes on. The tick is renewed
    // before the post, so a post that fails uses up the interval too.
    if (GetElapsedTicks(*throttle) < 100) return FALSE;
    *throttle = GetTickCount();
  }
  va_list ap;
  va_start(ap, format);
  // Formatted only after the window and throttle checks, so a dropped message costs no allocation.
  char* text = StrFormatAllocV(ap, 0, format);
  va_end(ap);
  WPARAM w = (static_cast<WPARAM>(static_cast<DWORD>(lineId) << 16) ^ (static_cast<DWORD>(code) & 0xFFFFu)) &
             0xFFFFFFFFu;
  BOOL r = PostMessageA(hwnd, WM_USER, w, reinterpret_cast<LPARAM>(text));
  // A successful post hands the text to the receiver, so it must not be touched here after that.
  if (!r && text) HeapFree(GetProcessHeap(), 0, text);  // nobody else will
  return r;
}

QORDiagnosticsSources QORSetDiagnosticsSources(const QORDiagnosticsSources& sources) {
  EnterCriticalSection(&g_lock);
  QORDiagnosticsSources old = g_sources;
  g_sources = sources;
  LeaveCriticalSection(&g_lock);
  return old;
}

void DiagnosticsTimerProc(HWND, UINT, UINT_PTR, DWORD) {
  EnterCriticalSection(&g_lock);
  // Works on a copy taken under the lock and calls the sources after releasing it, so a slow
  // source does not hold up the setters or the icon timer.
  QORDiagnosticsSources s = g_sources;
  LeaveCriticalSection(&g_lock);
  if (s.runMode && s.runMode() == 1) return;
  HWND out = s.debugWindow ? s.debugWindow() : nullptr;
  if (!out) return;

  SYSTEMTIME start{}, now{};
  GetLocalTime(&now);
  // With no known start the current time stands in, so the line shows a running time of zero. The
  // assignment also replaces anything a failed source wrote into start.
  if (!s.startTime || !s.startTime(&start)) start = now;
  char duration[64] = "";
  // Milliseconds become whole seconds, cut rather than rounded: 61999 gives 61.
  FormatDuration(static_cast<int>(SystemTimeDiff(&now, &start) / 1000.0), duration);
  char started[256];
  snprintf(started, sizeof started, "!%s - [STARTED] %02d/%02d/%04d - %02d:%02d:%02d - %s running...\r\n", "RELEASE",
           start.wDay, start.wMonth, start.wYear, start.wHour, start.wMinute, start.wSecond, duration);
  PostTextMessage(0, nullptr, out, 0, "%s", started);

  char path[MAX_PATH * 2] = "";
  if (s.executablePath) s.executablePath(path, sizeof path);
  // The cast matters: tolower is undefined for negative values, which plain char can give for
  // non-ASCII letters in a path.
  for (char* p = path; *p; ++p) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
  std::string location = std::string("QORHS Location: \"") + path + "\"";
  // The path goes in as an argument and not as the format, because a percent sign in a folder name
  // would otherwise be read as a conversion.
  PostTextMessage(0, nullptr, out, 10, "!%s", location.c_str());

  char banner[512] = "";
  if (s.versionBanner) s.versionBanner(banner, sizeof banner);
  PostTextMessage(0, nullptr, out, 20, "!%s", banner);

  double ws = 0, pf = 0;
  if (s.memory && s.memory(&ws, &pf)) {
    char a[64], b[64];
    FormatNumberGrouped(ws, a, sizeof a);
    FormatNumberGrouped(pf, b, sizeof b);
    PostTextMessage(0, nullptr, out, 30, "Memory: Process Working Set: %s - Process Virtual Memory: %s - Recycle: %s", a,
                    b, Count(s.recycleInterval) > 0 ? "ENABLED" : "DISABLED");
  }
  PostTextMessage(0, nullptr, out, -60, "QORSPOBJ: DISABLED");
  // These counters share the code -60 with the line above, so the line id in the high word is what
  // tells them apart.
  PostTextMessage(100, nullptr, out, -60, "IBW: %d", Count(s.windowRecords));
  PostTextMessage(200, nullptr, out, -60, "IBC: %d", Count(s.browserContainers));
  PostTextMessage(300, nullptr, out, -60, "HDC Files: %d", Count(s.classFiles));
  PostTextMessage(400, nullptr, out, -60, "IBS Classes: %d", Count(s.classes));
  PostTextMessage(500, nullptr, out, -60, "IBS Extensions: %d", Count(s.classExtensions));
  PostTextMessage(0, nullptr, out, -50, "PlaySound: %d", Count(s.soundJobs));
  PostTextMessage(0, nullptr, out, -40, "QORInvokeInterface: %d", Count(s.interfaceCalls));
  // Zeroed first, so the line shows zeros when no source is installed. The slots are printed in
  // index order, which a source has to follow.
  int sip[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  if (s.sip) s.sip(sip);
  PostTextMessage(0, nullptr, out, -30,
                  "SIP - Transactions( Allocated: %d, Pushed: %d ), Sockets( %d ), Dialogs( Allocated: %d, Pushed: %d "
                  "), Subscriptions( Handles: %d ), QOR( Objects: %d ), VE( Initialized: %d )",
                  sip[0], sip[1], sip[2], sip[3], sip[4], sip[5], sip[6], sip[7]);
}

QORShellNotifyIconFn QORSetShellNotifyIcon(QORShellNotifyIconFn fn) {
  EnterCriticalSection(&g_lock);
  QORShellNotifyIconFn old = g_shell;
  g_shell = fn;
  LeaveCriticalSection(&g_lock);
  return old;
}

void QORTrayIconRegister(const QORTrayIcon& icon) {
  EnterCriticalSection(&g_lock);
  for (QORTrayIcon& i : Icons())
    if (i.id == icon.id) {
      i = icon;
      // This early return needs its own release, or the next caller would wait forever.
      LeaveCriticalSection(&g_lock);
      return;
    }
  Icons().push_back(icon);
  LeaveCriticalSection(&g_lock);
}

void QORTrayIconUnregister(UINT id) {
  EnterCriticalSection(&g_lock);
  auto& v = Icons();
  for (auto it = v.begin(); it != v.end(); ++it)
    if (it->id == id) {
      // Erasing invalidates the iterator, so the loop has to end here.
      v.erase(it);
      break;
    }
  LeaveCriticalSection(&g_lock);
}

void TrayIconTimerProc(HWND, UINT, UINT_PTR, DWORD) {
  if (QORGetProcessState() >= 1) return;
  HWND main = QORGetMainWindow();
  // The whole pass holds the lock: an icon unregistered meanwhile is not
  // added back after its removal.
  EnterCriticalSection(&g_lock);
  // With no function installed the system's own call is used, so installing null restores it.
  QORShellNotifyIconFn shell = g_shell ? g_shell : SystemNotifyIcon;
  for (const QORTrayIcon& icon : Icons()) {
    HWND window = icon.window ? icon.window : main;
    // The probe changes the callback message alone. If it fails, the shell is taken to have lost
    // the icon, and the full entry with picture and tip is added. The add is not checked; the next
    // tick tries again.
    if (!shell(QOR_NIM_MODIFY, window, &icon, true)) shell(QOR_NIM_ADD, window, &icon, false);
  }
  LeaveCriticalSection(&g_lock);
}

void QORSetMediaPathSources(QORInstanceFolderFn folder, QOREscapeUrlFn escape) {
  EnterCriticalSection(&g_lock);
  // Both are set in one locked step, so a reader cannot pair a new folder function with an old
  // escape function.
  g_folder = folder;
  g_escape = escape;
  LeaveCriticalSection(&g_lock);
}

char* MakeMediaFilePath(const char* text, char* buffer, size_t size, const char* extension) {
  if (!buffer || size == 0) return buffer;
  // Page ids: a counter that is not reused until it has gone round; nothing
  // is kept per call.
  static plat::IdTable<int>* pages = new plat::IdTable<int>(1, 0x7FFFFFFFu);
  unsigned number = static_cast<unsigned>(GetCurrentProcessId());
  if (text) {
    // The id is wanted only for its number, so its slot is given back at once. With process id
    // 4000, an id of 7 gives 4007.
    uint32_t id = pages->Add(0);
    pages->Remove(id);
    number += id;
  }
  EnterCriticalSection(&g_lock);
  // The folder function runs under the lock, so it must return quickly. The escape function is
  // only copied here and runs after the release.
  const char* folder = g_folder ? g_folder() : "";
  QOREscapeUrlFn escape = g_escape;
  LeaveCriticalSection(&g_lock);
  snprintf(buffer, size, "qor:%s\\load\\mm\\%u.%s", folder ? folder : "", number, extension ? extension : "");
  // Gets the full buffer size, not the text length, since escaping can make the text longer.
  if (escape) escape(buffer, size);
  return buffer;
}
