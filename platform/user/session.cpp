// The session's end told by signals and a lost display (see plat/desktop.h).
#include <plat/desktop.h>
#include <plat/user.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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
// thread that serves nothing for that long does not hold the others.
constexpr UINT kAnswerMs = 5000;

void TellEnd(LPARAM reason) {
  const std::vector<HWND> windows = ProcessTopLevelWindows();
  bool agreed = true;
  for (HWND w : windows) {
    DWORD_PTR answer = TRUE;
    if (!IsWindow(w)) continue;
    if (SendMessageTimeoutA(w, WM_QUERYENDSESSION, 0, reason, SMTO_ABORTIFHUNG, kAnswerMs, &answer) != 0 &&
        answer == 0)
      agreed = false;
  }
  for (HWND w : windows) {
    if (!IsWindow(w)) continue;
    DWORD_PTR ignored = 0;
    SendMessageTimeoutA(w, WM_ENDSESSION, agreed ? TRUE : FALSE, reason, SMTO_ABORTIFHUNG, kAnswerMs, &ignored);
  }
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
