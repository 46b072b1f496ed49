// The cursor: SetCursor and GetCursor, the system cursors by id, and the
// question the window manager asks the window under the pointer
// (WM_SETCURSOR) before each mouse message.
#include <plat/thread.h>

#include <atomic>
#include <map>
#include <mutex>

#include "platform/user/system_cursors.h"
#include "platform/user/thread_calls.h"
#include "platform/user/user_internal.h"

namespace {

std::atomic<HCURSOR> g_cursorShape{nullptr};
std::atomic<plat::user::cursors::Loader> g_loader{nullptr};
std::atomic<plat::user::cursors::ImageReader> g_imageReader{nullptr};

struct Registry {
  std::mutex mu;
  std::map<HCURSOR, unsigned> ids;
};
Registry& TheRegistry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

// Differs from Windows in that the cursor is one for the process; the
// display shows it when a window of the calling thread is under the pointer.
HCURSOR SetCursor(HCURSOR cursor) {
  const HCURSOR previous = g_cursorShape.exchange(cursor);
  plat::user::detail::DisplayShowCursor(cursor);
  return previous;
}

HCURSOR GetCursor() { return g_cursorShape.load(); }

namespace plat::user::cursors {

void SetLoader(Loader loader) { g_loader.store(loader); }

HCURSOR System(unsigned id) {
  const Loader loader = g_loader.load();
  return loader != nullptr ? loader(id) : nullptr;
}

void Register(HCURSOR cursor, unsigned id) {
  if (cursor == nullptr) return;
  Registry& r = TheRegistry();
  std::lock_guard lk(r.mu);
  r.ids[cursor] = id;
}

unsigned IdOf(HCURSOR cursor) {
  if (cursor == nullptr) return 0;
  Registry& r = TheRegistry();
  std::lock_guard lk(r.mu);
  auto it = r.ids.find(cursor);
  return it == r.ids.end() ? 0 : it->second;
}

void SetImageReader(ImageReader reader) { g_imageReader.store(reader); }

bool ImageOf(HCURSOR cursor, plat::display::CursorImage* image) {
  const ImageReader reader = g_imageReader.load();
  return cursor != nullptr && reader != nullptr && reader(cursor, image);
}

}  // namespace plat::user::cursors

namespace plat::user::detail {

void AskForCursor(HWND target, LRESULT hit, UINT mouseMessage) {
  if (target == nullptr || GetCapture() != nullptr) return;
  const auto lParam = static_cast<LPARAM>(MAKELONG(static_cast<WORD>(hit), static_cast<WORD>(mouseMessage)));
  const auto ask = [target, lParam] {
    if (IsWindow(target) && GetCapture() == nullptr)
      SendMessageA(target, WM_SETCURSOR, reinterpret_cast<WPARAM>(target), lParam);
  };
  const DWORD owner = GetWindowThreadProcessId(target, nullptr);
  if (owner == GetCurrentThreadId()) {
    ask();
  } else {
    // Queued calls run before the posted mouse message that follows.
    plat::user::PostToThread(owner, ask);
  }
}

}  // namespace plat::user::detail
