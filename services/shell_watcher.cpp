// The shell-execute watcher (see shell_watcher.h).
#include "services/shell_watcher.h"

#include "core/msgloop.h"

#include <plat/handles.h>
#include <plat/ole.h>
#include <plat/process.h>
#include <plat/thread.h>

#include <atomic>
#include <new>
#include <utility>

namespace {

// Runs one detached thread per watched process, which reports to the page before and after the
// wait. The request moves to the heap and belongs to the thread once that has started; the thread
// fires Initialize, waits, fires Finalize and then frees everything. The only state shared between
// watchers is a running count.
constexpr std::size_t kTextLimit = 512;
std::atomic<LONG> g_running{0};

// Leaves status and the exit code at their defaults; the thread fills them in after the wait.
ShellWatchEvent Event(const ShellWatchRequest& r, bool finalize) {
  ShellWatchEvent e;
  e.name = finalize ? "QOROnShellExecuteFinalize" : "QOROnShellExecuteInitialize";
  e.finalize = finalize;
  e.verb = r.verb;
  e.file = r.file;
  e.parameters = r.parameters;
  e.directory = r.directory;
  e.show = r.show;
  e.options = r.options;
  return e;
}

DWORD WatcherThread(LPVOID param) {
  auto* r = static_cast<ShellWatchRequest*>(param);
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  bool skip = false;
  if (r->events && r->events->Usable()) {
    // Only this answer skips the wait. Without usable events the thread still waits for the
    // process.
    skip = r->events->Fire(Event(*r, false)) == kShellWatchSkipWait;
  }
  if (!skip) {
    ShellWatchEvent done = Event(*r, true);
    // The wait takes the address of a handle, so it gets a copy and r->process stays as it was for
    // the calls below.
    HANDLE wait = r->process;
    DWORD code = 0;
    if (wait != nullptr && WaitForHandleExt(&wait, INFINITE, nullptr, QORWAIT_ALLINPUT) == 1 &&
        GetExitCodeProcess(r->process, &code)) {
      done.status = 0;
      done.hasExitCode = true;
      done.exitCode = code;
    } else {
      // Also reached when there is no process handle: Finalize then follows at once with status 2.
      done.status = 2;
    }
    // Asked again because the page may have gone away during the wait.
    if (r->events && r->events->Usable()) r->events->Fire(done);
  }
  if (r->process != nullptr) CloseHandle(r->process);
  // Destroys the events object on this thread, while COM is still initialized. The count drops
  // last, so a watcher no longer counted has released its request.
  delete r;
  if (SUCCEEDED(com)) CoUninitialize();
  g_running.fetch_sub(1);
  return 0;
}

void Cut(std::string* s) {
  if (s->size() > kTextLimit) s->resize(kTextLimit);
}

}  // namespace

bool StartShellExecuteWatcher(ShellWatchRequest request) {
  auto* r = new (std::nothrow) ShellWatchRequest(std::move(request));
  // When the allocation fails no move constructor has run, so request still holds the handle to
  // close.
  if (r == nullptr) {
    if (request.process != nullptr) CloseHandle(request.process);
    return false;
  }
  Cut(&r->verb);
  Cut(&r->file);
  Cut(&r->parameters);
  Cut(&r->directory);
  // Counted before the thread exists, since a quick watcher could otherwise subtract before this
  // addition.
  g_running.fetch_add(1);
  HANDLE thread = CreateThread(nullptr, 0, WatcherThread, r, 0, nullptr);
  if (thread == nullptr) {
    g_running.fetch_sub(1);
    if (r->process != nullptr) CloseHandle(r->process);
    delete r;
    return false;
  }
  // Closing the handle does not stop the thread; it only gives up the means to wait for it.
  CloseHandle(thread);
  return true;
}

LONG ShellExecuteWatchersRunning() { return g_running.load(); }
