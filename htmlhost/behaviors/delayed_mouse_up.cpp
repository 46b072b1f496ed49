// Delayed "onmouseup" events (see delayed_mouse_up.h).
#include "htmlhost/behaviors/delayed_mouse_up.h"

#include "htmlhost/calls/apc.h"

#include <plat/guids.h>

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace {

using MouseUpKey = std::pair<HWND, UINT_PTR>;

// One lock covers the table and the id counter. References are released outside it, since a last
// Release can run foreign code that may come back here.
std::mutex g_mouseUpLock;
// Each entry owns one reference to its element, so whoever takes an entry out must release it.
std::map<MouseUpKey, IUnknown*> g_mouseUps;
// Timer ids of these timers count up from here, apart from the window's
// other timers.
UINT_PTR g_nextMouseUpId = 0x4D550000u;

// Takes the element kept for the timer out of the table (null when none).
IUnknown* TakeMouseUp(HWND window, UINT_PTR id) {
  std::lock_guard<std::mutex> g(g_mouseUpLock);
  auto it = g_mouseUps.find(MouseUpKey{window, id});
  if (it == g_mouseUps.end()) return nullptr;
  IUnknown* element = it->second;
  g_mouseUps.erase(it);
  return element;
}

}  // namespace

UINT_PTR StartDelayedMouseUp(HWND window, IUnknown* element, UINT delay) {
  if (element == nullptr || window == nullptr || !IsWindow(window)) return 0;
  std::vector<IUnknown*> stale;
  UINT_PTR id = 0;
  {
    std::lock_guard<std::mutex> g(g_mouseUpLock);
    for (auto it = g_mouseUps.begin(); it != g_mouseUps.end();) {
      // A destroyed window never delivers its timer, so its elements would stay referenced forever
      // without this sweep at the next start.
      if (!IsWindow(it->first.first)) {
        stale.push_back(it->second);
        it = g_mouseUps.erase(it);
      } else {
        ++it;
      }
    }
    id = ++g_nextMouseUpId;
    element->AddRef();
    // The entry goes in before SetTimer, so the timer procedure finds it whenever it runs; if the
    // timer cannot start, the entry is taken out again below.
    g_mouseUps[MouseUpKey{window, id}] = element;
  }
  for (IUnknown* e : stale) e->Release();
  if (SetTimer(window, id, delay, DelayedMouseUpTimer) == 0) {
    if (IUnknown* e = TakeMouseUp(window, id)) e->Release();
    return 0;
  }
  return id;
}

void DelayedMouseUpTimer(HWND window, UINT, UINT_PTR id, DWORD) {
  // Window timers repeat, and a handler of the event may pump messages, so the timer is stopped
  // before anything else.
  KillTimer(window, id);
  IUnknown* element = TakeMouseUp(window, id);
  if (element == nullptr) return;
  IDispatch* target = nullptr;
  if (SUCCEEDED(element->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&target))) && target != nullptr) {
    VARIANT ignored;
    VariantInit(&ignored);
    QORFireElementEvent(target, u"onmouseup", nullptr, nullptr, &ignored);
    VariantClear(&ignored);
    target->Release();
  }
  element->Release();
}

size_t DelayedMouseUpCount() {
  std::lock_guard<std::mutex> g(g_mouseUpLock);
  return g_mouseUps.size();
}
