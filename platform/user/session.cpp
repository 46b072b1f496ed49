// The session's end told by signals and a lost display (see plat/desktop.h).
#include <plat/desktop.h>
#include <plat/user.h>

#include "platform/user/user_internal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace plat::desktop {
namespace {

// The self-pipe the signal handler writes the signal's number into.
int g_signalPipe[2] = {-1, -1};
std::atomic<bool> g_ending{false};

void OnSignal(int signal) {
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  if (g_signalPipe[1] >= 0) (void)!write(g_signalPipe[1], &number, 1);
  errno = saved;
}

BOOL CollectOwnWindow(HWND hwnd, LPARAM data) {
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  if (pid == static_cast<DWORD>(getpid())) reinterpret_cast<std::vector<HWND>*>(data)->push_back(hwnd);
  return TRUE;
}

// How long a window's thread has to answer each of the two messages; a
// thread that serves nothing for that long gets the message posted instead,
// so it still learns of the end once it is free again.
constexpr UINT kAnswerMs = 5000;

// Top-level windows created so far; the end told before the first one
// waits for it.
std::mutex g_windowsMutex;
std::condition_variable g_windowsCreated;
uint64_t g_windowsSeen = 0;

// Sends the message to every window at once, so that windows that do not
// answer cost one wait in all, not one each; a window that did not answer
// gets it posted. Answers 0 when a window that answered refused.
bool TellAll(const std::vector<HWND>& windows, UINT message, WPARAM wParam, LPARAM reason) {
  std::vector<int> refused(windows.size(), 0);
  std::vector<std::thread> senders;
  senders.reserve(windows.size());
  for (size_t i = 0; i < windows.size(); ++i) {
    senders.emplace_back([&, i] {
      HWND w = windows[i];
      if (!IsWindow(w)) return;
      DWORD_PTR answer = TRUE;
      if (SendMessageTimeoutA(w, message, wParam, reason, SMTO_ABORTIFHUNG, kAnswerMs, &answer) == 0) {
        if (IsWindow(w)) PostMessageA(w, message, wParam, reason);
        return;
      }
      if (answer == 0) refused[i] = 1;
    });
  }
  for (std::thread& t : senders) t.join();
  for (int r : refused)
    if (r != 0) return false;
  return true;
}

void TellEnd(LPARAM reason) {
  {
    std::unique_lock lock(g_windowsMutex);
    g_windowsCreated.wait(lock, [] { return g_windowsSeen > 0 && !ProcessTopLevelWindows().empty(); });
  }
  const std::vector<HWND> windows = ProcessTopLevelWindows();
  const bool agreed = TellAll(windows, WM_QUERYENDSESSION, 0, reason);
  TellAll(windows, WM_ENDSESSION, agreed ? TRUE : FALSE, reason);
}

void SignalLoop() {
  for (;;) {
    unsigned char number = 0;
    const ssize_t n = read(g_signalPipe[0], &number, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    EndSession(number == SIGHUP ? static_cast<LPARAM>(ENDSESSION_LOGOFF) : 0);
  }
}

}  // namespace

void StartSessionWatch() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (pipe2(g_signalPipe, O_CLOEXEC) != 0) return;
    fcntl(g_signalPipe[1], F_SETFL, O_NONBLOCK);
    // The reader lives as long as the process: it only waits on the pipe.
    std::thread(SignalLoop).detach();
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
  });
}

void EndSession(LPARAM reason) {
  if (g_ending.exchange(true)) return;
  std::thread(TellEnd, reason).detach();
}

bool SessionEnding() { return g_ending.load(); }

std::vector<HWND> ProcessTopLevelWindows() {
  std::vector<HWND> windows;
  EnumWindows(CollectOwnWindow, reinterpret_cast<LPARAM>(&windows));
  return windows;
}

}  // namespace plat::desktop

namespace plat::user::detail {

void TopLevelWindowCreated() {
  {
    std::lock_guard lock(plat::desktop::g_windowsMutex);
    ++plat::desktop::g_windowsSeen;
  }
  plat::desktop::g_windowsCreated.notify_all();
}

}  // namespace plat::user::detail
