// The watcher of a program started through the shell: a thread of its own
// tells the page when the program starts being watched
// ("QOROnShellExecuteInitialize") and when it ended
// ("QOROnShellExecuteFinalize", with its exit code). The page side (which
// container, whether it is still usable, how the event is delivered) is the
// caller's, through ShellWatchEvents.
#pragma once
#include <plat/types.h>

#include <memory>
#include <string>

// What an event carries, in the order of its script arguments: Initialize
// gives the four texts, the show command and the options; Finalize first the
// status (0 the wait ended, 2 it failed), then those six, then the exit code
// when the wait ended.
struct ShellWatchEvent {
  const char* name = nullptr;  // "QOROnShellExecuteInitialize" or "QOROnShellExecuteFinalize"
  bool finalize = false;
  DWORD status = 0;
  std::string verb, file, parameters, directory;
  DWORD show = 0;
  DWORD options = 0;
  bool hasExitCode = false;
  DWORD exitCode = 0;
};

constexpr LONG kShellWatchSkipWait = 0x2002;  // Initialize answered "cancel": no waiting, no Finalize

class ShellWatchEvents {
 public:
  virtual ~ShellWatchEvents() = default;
  // Whether the page can still receive events.
  virtual bool Usable() = 0;
  // Delivers the event; answers the page's result code.
  virtual LONG Fire(const ShellWatchEvent& event) = 0;
};

struct ShellWatchRequest {
  std::unique_ptr<ShellWatchEvents> events;
  HANDLE process = nullptr;  // owned by the watcher from the start
  std::string verb, file, parameters, directory;  // each cut to 512 bytes
  DWORD show = 0;
  DWORD options = 0;
};

// Starts the watcher thread, which owns the request (and closes its process
// handle) from now on; the caller does not wait for it. False when no thread
// could be started (the request, its handle included, is released then).
bool StartShellExecuteWatcher(ShellWatchRequest request);
// The number of watchers still running (tests and shutdown).
LONG ShellExecuteWatchersRunning();
