// Hosted behaviour windows: holders, visibility and placement over elements.
#include "htmlhost/behaviors/behavior_hosted.h"

#include "htmlhost/behaviors/behavior.h"
#include "htmlhost/behaviors/behavior_container.h"
#include "htmlhost/behaviors/behavior_control_host.h"
#include "htmlhost/behaviors/behavior_snap.h"
#include "htmlhost/behaviors/behavior_style.h"
#include "htmlhost/calls/dispatch_property.h"
#include "ui/registered_messages.h"
#include "ui/tree_custom_draw.h"
#include "ui/window_helpers.h"

#include <plat/stdctl.h>
#include <plat/thread.h>
#include <plat/user.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace behavior_hosted {
namespace {

// Keeps native windows aligned with the document elements they belong to. A window may sit
// directly in its parent or inside a holder, a plain static control marked by a window property;
// with a holder, the holder follows the element and the window fills the holder. A holder may also
// contain a scroll companion, which AdjustRelatedScroll lays over the window's right edge while
// the tree overflows. PlaceContainerBehaviorWindows runs the placement, and on request the
// visibility, for the behaviours of one container.
constexpr char kHolderProperty[] = "CBEHAVIORREFCONTAINER";
// With these flags SetWindowPos changes nothing; PlaceBehaviorWindow removes the move or size bit
// only where a difference was found.
constexpr UINT kPlaceFlags = SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOOWNERZORDER | SWP_NOSENDCHANGING;

HWND CompanionOf(HWND holder) { return holder ? GetDlgItem(holder, kTreeScrollCompanionId) : nullptr; }

void ShowOne(HWND window, bool show) {
  UINT flags = show ? (SWP_SHOWWINDOW | SWP_NOMOVE | SWP_NOSIZE) : (SWP_HIDEWINDOW | SWP_NOMOVE | SWP_NOSIZE);
  // Old client pixels must not be copied for a transparent window, since they include the
  // background it was last drawn over.
  if (show && GetPropA(window, "TRANSPARENT")) flags |= SWP_NOCOPYBITS;
  SetWindowPosSafe(window, flags, nullptr, 0, 0, 0, 0);
}

}  // namespace
}  // namespace behavior_hosted

namespace bhosted = behavior_hosted;

// The holder starts with no size and without WS_VISIBLE, so it stays unseen until
// PlaceBehaviorWindow sizes it and ShowBehaviorWindow shows it.
HWND CreateBehaviorRefContainer(HWND parent) {
  if (!parent) return nullptr;
  plat::RegisterStandardControlClasses();
  HWND holder = CreateWindowExA(0, "STATIC", "", WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN, 0, 0, 0, 0, parent,
                                reinterpret_cast<HMENU>(static_cast<uintptr_t>(kBehaviorHolderId)), nullptr, nullptr);
  if (!holder) return nullptr;
  SetPropA(holder, bhosted::kHolderProperty, reinterpret_cast<HANDLE>(1));
  SetPropA(holder, "PAINTING::DEFAULT", reinterpret_cast<HANDLE>(1));
  return holder;
}

bool IsBehaviorHolder(HWND window) {
  if (!window || !IsWindow(window)) return false;
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  // Only a window of this process can count as a holder; the property alone is not enough.
  return process == GetCurrentProcessId() && GetPropA(window, bhosted::kHolderProperty) != nullptr;
}

void ShowBehaviorWindow(bool show, HWND window) {
  if (!window || !IsWindow(window)) return;
  const HWND parent = GetParent(window);
  // Sent before the holder changes, so the message carries the coming state: IsWindowVisible on
  // the holder still reports the old one.
  if (bhosted::CompanionOf(parent))
    SendMessageA(window, QORMessageId(QORMsg::AdjustRelatedScroll), show ? 1 : 0, 0);
  if (IsBehaviorHolder(parent)) bhosted::ShowOne(parent, show);
  bhosted::ShowOne(window, show);
}

void AdjustRelatedScroll(HWND window, WPARAM show) {
  if (!window || !IsWindow(window)) return;
  const HWND parent = GetParent(window);
  const HWND companion = bhosted::CompanionOf(parent);
  if (!companion) return;
  const UINT hide = SWP_HIDEWINDOW | SWP_NOSIZE | SWP_NOMOVE;
  // A hidden holder normally means a hidden companion, but a nonzero show says the holder is about
  // to appear, so the layout goes on.
  if (!IsWindowVisible(parent) && show == 0) {
    SetWindowPosSafe(companion, hide, nullptr, 0, 0, 0, 0);
    return;
  }
  RECT outer{};
  GetWindowRect(parent, &outer);
  const LONG w = outer.right - outer.left, h = outer.bottom - outer.top;
  const UINT keep = SWP_NOZORDER | SWP_NOOWNERZORDER | SWP_NOSENDCHANGING;
  RECT now{};
  GetWindowRect(window, &now);
  // The window is kept as large as the holder, and is resized only when the sizes differ.
  if (now.right - now.left != w || now.bottom - now.top != h)
    SetWindowPosSafe(window, SWP_NOMOVE | keep, nullptr, 0, 0, w, h);
  // The controls here draw no scroll bar of their own: while the tree's
  // content overflows, the companion stands over its right edge, as wide as
  // "SCROLLBAR:WIDTH", and draws the bar; otherwise it stays hidden.
  if (!TreeVerticalBarShown(window)) {
    if (IsWindowVisible(companion)) SetWindowPosSafe(companion, hide, nullptr, 0, 0, 0, 0);
    return;
  }
  // A missing property reads as 0 and becomes a width of 1.
  const LONG bar = std::max<LONG>(1, static_cast<LONG>(reinterpret_cast<intptr_t>(GetPropA(window, "SCROLLBAR:WIDTH"))));
  RECT at{};
  GetWindowRect(companion, &at);
  MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&at), 2);
  // For a holder of 200 by 100 and a bar of 17 this is left 183, top 0, right 200, bottom 100. The
  // bar is capped at the holder's width, so left never falls below 0.
  const RECT wanted{w - std::min(bar, w), 0, w, h};
  if (!IsWindowVisible(companion) || at.left != wanted.left || at.top != wanted.top || at.right != wanted.right ||
      at.bottom != wanted.bottom)
    SetWindowPosSafe(companion, SWP_SHOWWINDOW | SWP_NOACTIVATE, HWND_TOP, wanted.left, wanted.top,
                     wanted.right - wanted.left, wanted.bottom - wanted.top);
  // Repainted even when the companion did not move, because the call may come from a change in the
  // tree's content alone.
  InvalidateRect(companion, nullptr, FALSE);
}

// Pass shown as true when the caller has already checked the element, which saves a second walk up
// the tree. True is returned only if the target was moved or resized, so false also covers a
// window already in place.
bool PlaceBehaviorWindow(HWND window, IDispatch* element, bool shown) {
  if (!element || !window || !IsWindow(window)) return false;
  if (!shown && !IsElementShownInTree(element)) return false;
  const HWND parent = GetParent(window);
  const bool inHolder = IsBehaviorHolder(parent);
  const HWND target = inHolder ? parent : window;
  const HWND base = GetParent(target);
  if (!base) return false;
  const ElementOffsetSums box = GetElementOffsetSums(element);
  RECT now{};
  GetWindowRect(target, &now);
  MapWindowPoints(nullptr, base, reinterpret_cast<POINT*>(&now), 2);
  UINT flags = bhosted::kPlaceFlags;
  // Position and size are compared separately: a target at (10, 20) whose element is now at (10,
  // 30) with the same size is moved but not resized.
  if (now.left != box.left || now.top != box.top) flags &= ~SWP_NOMOVE;
  if (now.right - now.left != box.width || now.bottom - now.top != box.height) flags &= ~SWP_NOSIZE;
  bool moved = false;
  if (flags != bhosted::kPlaceFlags)
    moved = SetWindowPosSafe(target, flags, nullptr, box.left, box.top, box.width, box.height) != FALSE;
  if (inHolder) {
    if (bhosted::CompanionOf(parent)) {
      // With a companion present, the window's size depends on the scroll layout as well, so it is
      // left to that message; otherwise the window simply fills the holder's client area.
      SendMessageA(window, QORMessageId(QORMsg::AdjustRelatedScroll), 0, 0);
    } else {
      RECT client{};
      GetClientRect(parent, &client);
      SetWindowPosSafe(window, bhosted::kPlaceFlags & ~(SWP_NOMOVE | SWP_NOSIZE), nullptr, 0, 0, client.right,
                       client.bottom);
    }
  }
  return moved;
}

// Starts with the element itself and attaches QORDummy to each element that has a parent, so the
// topmost one gets none: for a div in body in html, the div and body are served. A failed
// addBehavior does not stop the walk.
void AddBehaviorToAncestors(CQORElementBehavior* behavior, IDispatch* element) {
  if (!behavior || !element) return;
  // The loop owns one reference to the current element, released as it steps to the parent, so the
  // caller's own reference is untouched.
  element->AddRef();
  IDispatch* at = element;
  // Bounded by the document's nesting; the guard keeps a broken chain short.
  for (int depth = 0; at && depth < 4096; ++depth) {
    VARIANT parentValue;
    IDispatch* parent = nullptr;
    if (GetDispatchProperty(at, u"parentElement", &parentValue)) parent = TakeVariantDispatch(&parentValue);
    VariantClear(&parentValue);
    if (!parent) break;
    VARIANT url = TextVariant(u"#default#QORDummy");
    VARIANT cookie;
    if (SUCCEEDED(CallDispatchMethod(at, u"addBehavior", {url}, &cookie)) && cookie.vt == VT_I4)
      behavior->SetSnapCookie(cookie.lVal);
    VariantClear(&cookie);
    VariantClear(&url);
    at->Release();
    at = parent;
  }
  if (at) at->Release();
}

void PlaceContainerBehaviorWindows(const SharedHandle<QORBASECONTAINER>& container, bool recheck) {
  // Ids are collected first instead of pointers, so a behaviour that goes away while windows are
  // being moved is skipped by FromId.
  std::vector<DWORD> ids = BehaviorControlHostBehaviorIds();
  const std::vector<DWORD> containers = ContainerBehaviorIds();
  ids.insert(ids.end(), containers.begin(), containers.end());
  for (DWORD id : ids) {
    CQORElementBehavior* b = CQORElementBehavior::FromId(id);
    if (!b) continue;
    if (b->Container().get() == container.get()) {
      const HWND window = b->Window();
      if (IDispatch* element = b->Element()) {
        const bool shown = IsElementShownInTree(element);
        // Placed before it is shown, so the window appears at its new position. Without recheck,
        // windows of hidden elements are left as they are.
        if (shown) PlaceBehaviorWindow(window, element, true);
        if (recheck) ShowBehaviorWindow(shown, window);
        element->Release();
      }
    }
    b->Release();
  }
}
