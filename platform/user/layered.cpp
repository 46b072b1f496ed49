// Layered windows, foreground permission and DPI awareness (see plat/layered.h).
#include <plat/layered.h>
#include <plat/module.h>
#include <plat/user.h>

#include <map>
#include <mutex>

namespace {

// Remembers the colour key, alpha and flags of each layered window in one mutex-guarded table
// keyed by handle. The setters and the getter first go through Alive, which drops the entry of a
// dead window and sets the error, and then take the lock for their own access. UpdateLayeredWindow
// also moves or sizes the window before it records anything. RegisterUserExports publishes several
// of these functions by name for USER32.DLL.
struct Layered {
  COLORREF key = 0;
  BYTE alpha = 255;
  DWORD flags = 0;
};

// Not recursive: Alive has to release it before its caller locks it again.
std::mutex g_layeredLock;
// Keyed by the handle's value; a handle is never reused while its slot's
// generation lasts, and entries of windows that are gone are dropped on access.
std::map<uintptr_t, Layered>& LayeredTable() {
  // Never deleted, so the table is still usable by code that runs during static destruction.
  static auto* table = new std::map<uintptr_t, Layered>();
  return *table;
}

uintptr_t Key(HWND window) { return reinterpret_cast<uintptr_t>(window); }

bool Alive(HWND window) {
  if (window != nullptr && IsWindow(window)) return true;
  std::lock_guard<std::mutex> g(g_layeredLock);
  LayeredTable().erase(Key(window));
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return false;
}

}  // namespace

BOOL SetLayeredWindowAttributes(HWND window, COLORREF key, BYTE alpha, DWORD flags) {
  if (!Alive(window)) return FALSE;
  std::lock_guard<std::mutex> g(g_layeredLock);
  // A first call creates the entry with the defaults, key 0 and alpha 255, for whichever value the
  // flags leave out.
  Layered& l = LayeredTable()[Key(window)];
  if (flags & LWA_COLORKEY) l.key = key;
  if (flags & LWA_ALPHA) l.alpha = alpha;
  // Replaced whole, while key and alpha persist: setting alpha 128 and then only a colour key
  // leaves 128 stored but LWA_ALPHA off.
  l.flags = flags;
  return TRUE;
}

BOOL GetLayeredWindowAttributes(HWND window, COLORREF* key, BYTE* alpha, DWORD* flags) {
  if (!Alive(window)) return FALSE;
  std::lock_guard<std::mutex> g(g_layeredLock);
  auto it = LayeredTable().find(Key(window));
  // A live window whose attributes were never set fails here, with a different error from a dead
  // one.
  if (it == LayeredTable().end()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (key != nullptr) *key = it->second.key;
  if (alpha != nullptr) *alpha = it->second.alpha;
  if (flags != nullptr) *flags = it->second.flags;
  return TRUE;
}

BOOL UpdateLayeredWindow(HWND window, HDC, POINT* position, SIZE* size, HDC, POINT*, COLORREF key,
                         BLENDFUNCTION* blend, DWORD flags) {
  if (!Alive(window)) return FALSE;
  UINT swp = SWP_NOZORDER | SWP_NOACTIVATE;
  if (position == nullptr) swp |= SWP_NOMOVE;
  if (size == nullptr) swp |= SWP_NOSIZE;
  if (position != nullptr || size != nullptr) {
    // Done before the lock is taken, since SetWindowPos can send messages to a window procedure
    // that calls back into these functions and would deadlock. A failure returns with the stored
    // attributes unchanged.
    if (!SetWindowPos(window, nullptr, position ? position->x : 0, position ? position->y : 0, size ? size->cx : 0,
                      size ? size->cy : 0, swp))
      return FALSE;
  }
  std::lock_guard<std::mutex> g(g_layeredLock);
  Layered& l = LayeredTable()[Key(window)];
  if (flags & ULW_COLORKEY) l.key = key;
  if ((flags & ULW_ALPHA) && blend != nullptr) l.alpha = blend->SourceConstantAlpha;
  // Stored as LWA_ flags so that GetLayeredWindowAttributes reports one vocabulary whichever
  // setter ran; other ULW_ bits are dropped, so ULW_OPAQUE alone stores 0.
  l.flags = (flags & ULW_COLORKEY ? LWA_COLORKEY : 0) | (flags & ULW_ALPHA ? LWA_ALPHA : 0);
  return TRUE;
}

BOOL AllowSetForegroundWindow(DWORD) { return TRUE; }

BOOL SetProcessDPIAware() { return TRUE; }

namespace plat::user {

void RegisterUserExports() {
  static std::once_flag once;
  // Repeated or concurrent calls register the exports once, and a concurrent caller waits until
  // that is finished.
  std::call_once(once, [] {
    RegisterModuleExport("USER32.DLL", "SetLayeredWindowAttributes",
                         reinterpret_cast<FARPROC>(&SetLayeredWindowAttributes));
    RegisterModuleExport("USER32.DLL", "UpdateLayeredWindow", reinterpret_cast<FARPROC>(&UpdateLayeredWindow));
    RegisterModuleExport("USER32.DLL", "AllowSetForegroundWindow",
                         reinterpret_cast<FARPROC>(&AllowSetForegroundWindow));
    RegisterModuleExport("USER32.DLL", "SetProcessDPIAware", reinterpret_cast<FARPROC>(&SetProcessDPIAware));
    RegisterModuleExport("USER32.DLL", "GetLastInputInfo", reinterpret_cast<FARPROC>(&GetLastInputInfo));
  });
}

}  // namespace plat::user
