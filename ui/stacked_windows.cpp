// Stacked windows and closing services (see stacked_windows.h).
#include "ui/stacked_windows.h"

#include "core/list.h"
#include "core/marshal.h"
#include "core/msgloop.h"
#include "ui/container_record.h"
#include "ui/registered_messages.h"
#include "ui/window_helpers.h"
#include "ui/window_records.h"

#include <plat/heap.h>
#include <plat/thread.h>

#include <cstring>
#include <vector>

namespace {


// An item holds either a counted copy of the follower's container (value) or,
// for one use, a marshalled handle of it (param) that the next walk consumes.
using ContainerHandle = SharedHandle<QORBASECONTAINER>;

// QORAddFollower installs this as the item's destroy callback, so it releases whichever of the two
// fields is set. Followers nulls param once it has attached the handle, which keeps the block from
// being freed twice; deleting a null value does nothing.
void FreeFollowerItem(LLITEM* item, void*) {
  if (item->param != nullptr) FreeMarshalBlock(static_cast<QORHSMARSHAL*>(item->param));
  delete static_cast<ContainerHandle*>(item->value);
  item->param = nullptr;
  item->value = nullptr;
}

// Both are plain window handles that keep nothing alive, so either window may be gone by the time
// the caller uses the entry.
struct Follower {
  HWND window;
  HWND anchor;
};

// The usable followers of one list, in list order. One-use items are
// consumed (their marshalled handle freed and the item removed).
std::vector<Follower> Followers(QORBASEWINDOW* leader, int index) {
  std::vector<Follower> out;
  LLList* list = leader->lists[index].list;
  if (list == nullptr) return out;
  std::vector<LONG> consumed;
  {
    // The lock covers only this block. The caller works on the returned copy, so the SetWindowPos
    // calls in StackedWindowsLayout, which can send messages, run with the list unlocked.
    LLListGuard guard(list);
    out.reserve(list->count > 0 ? static_cast<size_t>(list->count) : 0);
    LONG position = 0;
    for (LLITEM* item = list->head; item != nullptr; item = item->next, ++position) {
      // A kept handle is read in place: the item's reference holds the
      // container while the list is locked.
      ContainerHandle once;
      const ContainerHandle* c = static_cast<ContainerHandle*>(item->value);
      if (c == nullptr) {
        auto* block = static_cast<QORHSMARSHAL*>(item->param);
        if (block == nullptr) continue;
        once = ContainerHandle::FromMarshal(block);
        item->param = nullptr;  // the attach freed the block
        // Noted before the checks below, so a one-use item is removed even when its container
        // proves unusable or has no anchor.
        consumed.push_back(position);
        c = &once;
      }
      // A usable container's window exists (the test asks the window table).
      if (!QORBaseContainerIsUsable(*c)) continue;
      HWND anchor = nullptr;
      if (!GetWindowBaseAnchor((*c)->window, &anchor)) continue;
      // A follower moves, shows and hides as the window that frames it.
      out.push_back({QORContainerFrameWindow((*c)->window), anchor});
    }
    // Removal waits for the end of the walk, which still needs item->next, and runs from the back
    // so that earlier positions stay valid: with 1 and 3 noted, removing 1 first would shift the
    // other item to 2.
    for (auto it = consumed.rbegin(); it != consumed.rend(); ++it) LLListRemoveAt(list, *it);
  }
  return out;
}

// SetWindowPos fails when told to insert behind a destroyed window, so a missing or dead anchor
// becomes HWND_TOP.
HWND InsertAfter(HWND anchor) { return anchor != nullptr && IsWindow(anchor) ? anchor : HWND_TOP; }

}  // namespace

// Prepares either the marshalled block or the kept handle before touching the list, so a failed
// marshal leaves the list as it was. The index may be 0 to 4, which takes in the dependants list
// as well as the three follower lists.
bool QORAddFollower(QORBASEWINDOW* leader, int index, const SharedHandle<QORBASECONTAINER>& follower, bool oneUse) {
  if (leader == nullptr || index < 0 || index >= 5 || !follower.HasObject()) return false;
  QORHSMARSHAL* block = nullptr;
  ContainerHandle* kept = nullptr;
  if (oneUse) {
    ContainerHandle copy(follower);
    block = copy.Marshal(TRUE);
    if (block == nullptr) return false;
  } else {
    kept = new ContainerHandle(follower);
  }
  LLList* list = leader->lists[index].list != nullptr ? leader->lists[index].list : LLListCreate(&leader->lists[index]);
  LLITEM* item = list != nullptr ? LLListInsert(list, nullptr, 0, 0x7fffffff, block, kept, 0) : nullptr;
  // Until the insert succeeds the block or handle still belongs to this function and must be freed
  // here; afterwards the item owns it through its destroy callback.
  if (item == nullptr) {
    if (block != nullptr) FreeMarshalBlock(block);
    delete kept;
    return false;
  }
  item->destroy = FreeFollowerItem;
  return true;
}

// Counts items without consuming or testing them, so the result can be higher than the number of
// windows Followers returns.
LONG QORFollowerCount(QORBASEWINDOW* leader, int index) {
  if (leader == nullptr || index < 0 || index >= 5 || leader->lists[index].list == nullptr) return 0;
  return LLListCount(leader->lists[index].list);
}

int StackedWindowsLayout(const WINDOWPOS* position, QORBASEWINDOW* leader, DWORD mode) {
  if (leader == nullptr) return 0;
  // With this flag SetWindowPos posts the request to the thread that owns the follower, so the
  // caller does not wait for another thread.
  const UINT async = (mode & QORSTACK_ASYNC) != 0 ? SWP_ASYNCWINDOWPOS : 0;
  if ((mode & QORSTACK_MOVE) != 0 && (position == nullptr || (position->flags & SWP_NOMOVE) == 0)) {
    RECT lead{0, 0, 0, 0};
    GetWindowRect(leader->window, &lead);
    const LONG targetX = position != nullptr ? position->x : lead.left;
    const LONG targetY = position != nullptr ? position->y : lead.top;
    const int screenW = GetSystemMetrics(SM_CXSCREEN);
    const int screenH = GetSystemMetrics(SM_CYSCREEN);
    for (const Follower& f : Followers(leader, kQORMovementFollowers)) {
      RECT r{0, 0, 0, 0};
      if (!GetWindowRect(f.window, &r)) continue;
      // Keeps the follower's offset from the leader: leader at 100, follower at 130 and target 300
      // give 330. The offset is taken from the leader's present rectangle, so a new position must
      // be passed before the leader moves; after the move both agree and the follower stays put.
      LONG x = r.left - lead.left + targetX;
      LONG y = r.top - lead.top + targetY;
      if (leader->placementMode == "bottom") {
        y = lead.bottom;
      } else if (leader->placementMode == "bottom-center") {
        y = lead.bottom;
        // Centres on the leader's width: a leader from 100 to 500 and a follower 200 wide give 100
        // + (400 - 200) / 2 = 200.
        x = lead.left + ((lead.right - lead.left) - (r.right - r.left)) / 2;
      }
      // A window parked far outside the screen stays where it is.
      if (x > 2 * screenW && y > 2 * screenH) continue;
      SetWindowPos(f.window, InsertAfter(f.anchor), x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | async);
    }
  }
  if ((mode & QORSTACK_VISIBILITY) != 0) {
    for (const Follower& f : Followers(leader, kQORVisibilityFollowers)) {
      bool show = false;
      // The first rule that applies wins: forced show, forced hide, the show or hide flag in
      // position, and without a position the leader's present visibility. A position with neither
      // flag, or one whose matching WITHLEADER mode bit is missing, leaves the follower alone.
      if ((mode & QORSTACK_SHOW) != 0) {
        show = true;
      } else if ((mode & QORSTACK_HIDE) != 0) {
        show = false;
      } else if (position != nullptr) {
        if ((position->flags & SWP_SHOWWINDOW) != 0) {
          if ((mode & QORSTACK_SHOWWITHLEADER) == 0) continue;
          show = true;
        } else if ((position->flags & SWP_HIDEWINDOW) != 0) {
          if ((mode & QORSTACK_HIDEWITHLEADER) == 0) continue;
          show = false;
        } else {
          continue;
        }
      } else {
        show = IsWindowVisible(leader->window) != FALSE;
      }
      SetWindowPos(f.window, InsertAfter(f.anchor), 0, 0, 0, 0,
                   (show ? SWP_SHOWWINDOW : SWP_HIDEWINDOW) | SWP_NOSIZE | SWP_NOMOVE | async);
    }
  }
  if ((mode & (QORSTACK_ZORDER | QORSTACK_REORDER)) != 0) {
    const HWND top = GetTopLevelWindow(leader->window);
    for (const Follower& f : Followers(leader, kQORZOrderFollowers)) {
      // A follower framed by the leader's own top-level window is passed over, since re-stacking
      // it would move the leader's whole window.
      if ((mode & QORSTACK_REORDER) == 0 || !IsWindowVisible(f.window) || f.window == top) continue;
      SetWindowPos(f.window, InsertAfter(f.anchor), 0, 0, 0, 0,
                   SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE | SWP_NOOWNERZORDER | async);
    }
  }
  return 1;
}

int SetFocusAcrossThreads(HWND window, HWND partner, BOOL attach) {
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(window);
  if (!base.HasObject()) return 0;
  const DWORD own = window != nullptr ? GetWindowThreadProcessId(window, nullptr) : GetCurrentThreadId();
  // The thread id recorded at attach time is used because a partner window that has since been
  // destroyed could no longer be asked for its thread. A thread cannot be attached to itself,
  // hence the comparison with own.
  if (base->inputPartner != nullptr) {
    const DWORD other = base->inputPartnerThread;
    if (other != 0 && other != own) AttachThreadInput(own, other, FALSE);
  }
  if (partner != nullptr) {
    base->inputPartner = nullptr;
    base->inputPartnerThread = 0;
    const DWORD other = GetWindowThreadProcessId(partner, nullptr);
    // The partner is recorded only after a successful attach, so the detach above undoes only
    // links made here.
    if (other != 0 && other != own && AttachThreadInput(own, other, attach) && attach) {
      base->inputPartner = partner;
      base->inputPartnerThread = other;
    }
  }
  return 1;
}

int PostCloseWindow(BOOL checking, HWND window, WPARAM value) {
  if (window == nullptr) return 0;
  if (QORGetProcessState() == 0) {
    // The main window and the start container's window close only at shutdown.
    if (window == QORGetMainWindow() || HasBrowserContainer(window)) return 0;
  }
  // A window without a base record passes this check, and the message is still posted.
  if (checking) {
    SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(window);
    if (base.HasObject() && (base->stateFlags & QORWS_CLOSEREFUSED) != 0) return 0;
  }
  // The message is only queued: 1 means that it was posted, not that the window has closed.
  return PostMessageA(window, QORMessageId(QORMsg::CloseWindow), value, checking) ? 1 : 0;
}

int ResetClosingMarks(HWND window) {
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(window);
  if (!base.HasObject()) return 0;
  base->stateFlags &= ~QORWS_CLOSINGEVENT;
  return 1;
}
