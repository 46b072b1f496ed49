// Shell change notifications (see plat/shellnotify.h).
#include <plat/shellnotify.h>
#include <plat/testing/shellnotify.h>

#include <mutex>

namespace {

// One record serves the whole process; lock guards both other fields.
struct NotifyRecord {
  std::mutex lock;
  bool on = false;
  std::vector<std::pair<LONG, UINT>> calls;
};

NotifyRecord& Notifications() {
  static NotifyRecord record;
  return record;
}

}  // namespace

// Without an active recorder the event is dropped. The two item pointers are ignored.
void SHChangeNotify(LONG eventId, UINT flags, LPCVOID, LPCVOID) {
  NotifyRecord& r = Notifications();
  std::lock_guard<std::mutex> g(r.lock);
  if (r.on) r.calls.emplace_back(eventId, flags);
}

namespace plat::testing {

// Starts with an empty list. Recorders must not overlap, because the end of one switches recording
// off for the other too.
ScopedShellNotifyRecorder::ScopedShellNotifyRecorder() {
  NotifyRecord& r = Notifications();
  std::lock_guard<std::mutex> g(r.lock);
  r.on = true;
  r.calls.clear();
}

ScopedShellNotifyRecorder::~ScopedShellNotifyRecorder() {
  NotifyRecord& r = Notifications();
  std::lock_guard<std::mutex> g(r.lock);
  r.on = false;
  r.calls.clear();
}

// Returns a copy, so the caller can read it while further events arrive.
std::vector<std::pair<LONG, UINT>> ScopedShellNotifyRecorder::Calls() const {
  NotifyRecord& r = Notifications();
  std::lock_guard<std::mutex> g(r.lock);
  return r.calls;
}

}  // namespace plat::testing
