// Child containers held by "QORContainer" elements.
#include "htmlhost/behavior_container.h"

#include "core/wbflags.h"
#include "htmlhost/behavior.h"
#include "htmlhost/behavior_hosted.h"
#include "htmlhost/behavior_style.h"
#include "htmlhost/browser_container.h"
#include "ui/container_record.h"
#include "ui/window_helpers.h"

#include <plat/thread.h>
#include <plat/user.h>

#include <map>
#include <mutex>

namespace behavior_container {
namespace {

struct Held {
  std::mutex lock;
  std::map<DWORD, HWND> windows;  // behaviour id -> host window of its child container
};

Held& TheHeld() {
  static Held* held = new Held();
  return *held;
}

}  // namespace
}  // namespace behavior_container

namespace bcont = behavior_container;

bool StartContainerBehavior(CQORElementBehavior* behavior, IDispatch* element) {
  if (!behavior || !element || behavior->TypeId() != kBehaviorContainer) return false;
  const SharedHandle<QORBASECONTAINER>& parent = behavior->Container();
  if (!QORBaseContainerIsUsable(parent) || !FindIEServerWindow(parent->window)) return false;
  const std::string loader = GetStyleFilePath(element, "Loader");
  if (loader.empty()) return false;
  const std::string name = GetStyleString(element, "Name", "");
  const DWORD flags = parent->flags & WB_ALLOWSQOR;
  SharedHandle<QORBASECONTAINER> child = CreateChildContainer(parent, name.c_str(), loader.c_str(), flags);
  if (!child.HasObject()) return false;
  const HWND window = child->window;
  {
    auto& held = bcont::TheHeld();
    std::lock_guard<std::mutex> guard(held.lock);
    held.windows[behavior->Id()] = window;
  }
  AddBehaviorToAncestors(behavior, element);
  const bool shown = IsElementShownInTree(element);
  if (shown) PlaceBehaviorWindow(window, element, true);
  ShowBehaviorWindow(shown, window);
  return true;
}

void StopContainerBehavior(CQORElementBehavior* behavior) {
  if (!behavior) return;
  HWND window = nullptr;
  {
    auto& held = bcont::TheHeld();
    std::lock_guard<std::mutex> guard(held.lock);
    const auto it = held.windows.find(behavior->Id());
    if (it == held.windows.end()) return;
    window = it->second;
    held.windows.erase(it);
  }
  if (!IsWindow(window)) return;
  // Another thread's window is ended there: this behaviour lets go of it now
  // and never touches it again.
  if (GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId())
    DestroyWindow(window);
  else
    DestroyWindowCrossThread(window, TRUE);
}

HWND ContainerBehaviorWindow(const CQORElementBehavior* behavior) {
  if (!behavior) return nullptr;
  auto& held = bcont::TheHeld();
  std::lock_guard<std::mutex> guard(held.lock);
  const auto it = held.windows.find(behavior->Id());
  return it == held.windows.end() ? nullptr : it->second;
}

std::vector<DWORD> ContainerBehaviorIds() {
  std::vector<DWORD> ids;
  auto& held = bcont::TheHeld();
  std::lock_guard<std::mutex> guard(held.lock);
  for (const auto& entry : held.windows) ids.push_back(entry.first);
  return ids;
}
