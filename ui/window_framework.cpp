// Window framework services (see window_framework.h).
#include "ui/window_framework.h"

#include "ui/color_text.h"
#include "ui/container_record.h"
#include "ui/desktop_motion.h"
#include "ui/message_box_window.h"
#include "ui/window_skin.h"
#include "ui/registered_messages.h"
#include "ui/stacked_windows.h"
#include "ui/window_helpers.h"
#include "ui/window_records.h"

#include <plat/gdi.h>
#include <plat/listview.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>

namespace {

// The current cursor of a skin and its nesting count, kept beside the skin
// record. Keyed by the skin's serial, not its address: a state left on a skin
// that is gone must not pass to a later skin made at the same address.
struct CursorState {
  // Null together with a count of 0 means no state; such an entry is erased, and readers treat a
  // missing entry the same way.
  HCURSOR current = nullptr;
  LONG count = 0;
};
// Guards g_cursors. It is held for the map access alone and released before a cursor is set or a
// window is called.
std::mutex g_cursorLock;
std::map<LONG, CursorState> g_cursors;

LONG CursorKey(const QORBASESKIN* skin) { return QORRecordInstance(&skin->header); }

// These four hooks stay null until their owner installs them. Callers load a hook once into a
// local and test that copy, so an exchange on another thread cannot turn it null between the test
// and the call.
std::atomic<QORFrameGridProc> g_frameGrid{nullptr};
std::atomic<QORWindowRegionProc> g_windowRegion{nullptr};
std::atomic<QORSkinStateSetProc> g_stateSet{nullptr};
std::atomic<QORCancelWindowCallsProc> g_cancelCalls{nullptr};

// With a null instance LoadCursorA gives the shared system cursor: it must not be destroyed, and
// repeated loads can be compared by handle.
HCURSOR SystemCursor(LPCSTR id) { return LoadCursorA(nullptr, id); }

// Adds delta to a counter shared with other threads, never going below 0;
// answers the new value.
LONG AddClamped(LONG& counter, LONG delta) {
  std::atomic_ref<LONG> value(counter);
  LONG old = value.load();
  LONG next = 0;
  do {
    // The clamp is computed inside the loop because a failed exchange reloads old with the value
    // another thread stored. With old 0 and delta -1 the result is 0, so a surplus end leaves the
    // counter usable.
    next = std::max<LONG>(0, old + delta);
  } while (!value.compare_exchange_weak(old, next));
  return next;
}

// The skin that a window's own record holds, or its base window's.
SharedHandle<QORBASESKIN> SkinOf(HWND window) {
  SharedHandle<QORBASESKIN> skin = GetWindowBaseSkin(window);
  if (skin.HasObject()) return skin;
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(window);
  if (base.HasObject()) return base->skin;
  return SharedHandle<QORBASESKIN>();
}

// The skin a window's cursor properties take their pictures from: the
// window's own, else its top-level window's.
SharedHandle<QORBASESKIN> CursorSkinOf(HWND window) {
  SharedHandle<QORBASESKIN> skin = SkinOf(window);
  if (skin.HasObject()) return skin;
  const HWND top = GetAncestor(window, GA_ROOT);
  return top != nullptr && top != window ? SkinOf(top) : SharedHandle<QORBASESKIN>();
}

// The skin's picture of a cursor kind (the system cursor until its class
// names a file), or the system cursor without a skin.
HCURSOR SkinCursorOf(const SharedHandle<QORBASESKIN>& skin, int kind) {
  // Points into the skin record, which the caller's handle keeps alive for the length of this
  // call.
  const SkinCursor* own = nullptr;
  LPCSTR system = IDC_ARROW;
  if (kind == QORCURSOR_HAND) {
    system = IDC_HAND;
    if (skin.HasObject()) own = &skin->frame.hand;
  } else if (kind == QORCURSOR_WAIT) {
    system = IDC_WAIT;
    if (skin.HasObject()) own = &skin->frame.wait;
  } else if (skin.HasObject()) {
    // A kind other than hand or wait ends here, so QORCURSOR_NONE also gives the arrow.
    own = &skin->frame.arrow;
  }
  if (own != nullptr && own->cursor.HasObject() && own->cursor->handle != nullptr)
    return static_cast<HCURSOR>(own->cursor->handle);
  return SystemCursor(system);
}

HCURSOR CurrentCursorOf(const QORBASESKIN* skin) {
  std::lock_guard<std::mutex> g(g_cursorLock);
  auto it = g_cursors.find(CursorKey(skin));
  return it == g_cursors.end() ? nullptr : it->second.current;
}

// Each dependant window of the base window (its list's parameters are windows).
template <class F>
void ForEachDependant(QORBASEWINDOW* base, F f) {
  LLList* list = base->lists[kQORDependants].list;
  if (list == nullptr) return;
  // The windows are copied under the list guard and visited after it is released, so the callback
  // may send messages or take other locks. A window can close in between, hence the IsWindow test
  // before each call.
  std::vector<HWND> windows;
  {
    LLListGuard guard(list);
    for (LLITEM* item = list->head; item != nullptr; item = item->next)
      if (item->param != nullptr) windows.push_back(static_cast<HWND>(item->param));
  }
  for (HWND w : windows)
    if (IsWindow(w)) f(w);
}

}  // namespace

// Compares without regard to case, so "Button" matches "BUTTON". The loop stops at the shorter
// name's end and the last test then demands that both have ended: "EDIT" does not match "EDITX".
// If the class name cannot be read, the buffer stays empty and matches only an empty name.
bool IsWindowOfClass(HWND window, const char* name) {
  char buffer[128] = {};
  GetClassNameA(window, buffer, sizeof buffer);
  const char* a = buffer;
  const char* b = name;
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
  }
  return *a == *b;
}

// ---- cursors ----

int GetWindowCursorKind(HWND window) {
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(window);
  if (!base.HasObject()) return QORCURSOR_NONE;
  // The marks on the window outrank the skin's current cursor, and the hand mark outranks the
  // other two.
  if (GetOwnWindowProp(window, "HANDCURSOR") != nullptr) return QORCURSOR_HAND;
  if (GetOwnWindowProp(window, "WAITCURSOR") != nullptr) return QORCURSOR_WAIT;
  if (GetOwnWindowProp(window, "ARROWCURSOR") != nullptr) return QORCURSOR_ARROW;
  SharedHandle<QORBASESKIN> skin = SkinOf(window);
  const HCURSOR current = skin.HasObject() ? CurrentCursorOf(skin.get()) : nullptr;
  if (current == nullptr) return QORCURSOR_NONE;
  // The kind is recovered by comparing handles with what the skin would show for each kind. This
  // works for system cursors too, as they are shared. A cursor that is none of the three gives
  // QORCURSOR_NONE.
  for (int kind : {QORCURSOR_HAND, QORCURSOR_WAIT, QORCURSOR_ARROW})
    if (current == SkinCursorOf(skin, kind)) return kind;
  return QORCURSOR_NONE;
}

int UpdateWindowCursor(HWND window) {
  const HWND desktop = GetDesktopWindow();
  // The nearest window upwards whose own skin has a current cursor decides, so a busy frame shows
  // its wait cursor over its children as well. A skin without a current cursor does not stop the
  // walk.
  for (HWND w = window; w != nullptr && w != desktop; w = GetParent(w)) {
    SharedHandle<QORBASESKIN> skin = GetWindowBaseSkin(w);
    if (!skin.HasObject()) continue;
    if (HCURSOR current = CurrentCursorOf(skin.get())) {
      SetCursor(current);
      return 1;
    }
  }
  int kind = QORCURSOR_NONE;
  // The marks are a fallback and are asked of the given window alone, not of its parents. The
  // arrow mark is tested first and so wins over the hand and wait marks.
  if (GetOwnWindowProp(window, "ARROWCURSOR") != nullptr) {
    kind = QORCURSOR_ARROW;
  } else if (GetOwnWindowProp(window, "HANDCURSOR") != nullptr) {
    kind = QORCURSOR_HAND;
  } else if (GetOwnWindowProp(window, "WAITCURSOR") != nullptr) {
    kind = QORCURSOR_WAIT;
  }
  // 0 tells the caller that no cursor was set here.
  if (kind == QORCURSOR_NONE) return 0;
  SetCursor(SkinCursorOf(CursorSkinOf(window), kind));
  return 1;
}

// A cursor begins a state on the window's skin and null ends one. The count and the current cursor
// change together under the lock; the screen is updated afterwards, and only if the current cursor
// changed.
void SetWindowCursorShape(HCURSOR cursor, HWND window) {
  if (cursor == nullptr) {
    // The marks go before the skin is looked up, so they are cleared on a window without a skin
    // too.
    RemovePropA(window, "HANDCURSOR");
    RemovePropA(window, "WAITCURSOR");
    RemovePropA(window, "ARROWCURSOR");
  }
  SharedHandle<QORBASESKIN> skin = SkinOf(window);
  if (!skin.HasObject()) return;
  bool changed = false;
  {
    std::lock_guard<std::mutex> g(g_cursorLock);
    const LONG key = CursorKey(skin.get());
    CursorState& state = g_cursors[key];
    // Only a cursor other than the current one nests (a busy state begun
    // twice shows one wait cursor, which its one end takes away).
    if (cursor != nullptr && cursor != state.current) {
      ++state.count;
      state.current = cursor;
      // Wait followed by hand gives a count of 2 with the hand current. The first null lowers the
      // count to 1 and leaves the hand showing; the second reaches 0 and clears it.
      changed = true;
    } else if (cursor == nullptr && state.current != nullptr && state.count > 0 && --state.count == 0) {
      state.current = nullptr;
      changed = true;
    }
    // The lookup above creates an entry even for a null call on a skin that had none; erasing it
    // keeps the map to skins with a live state.
    if (state.current == nullptr && state.count == 0) g_cursors.erase(key);
  }
  if (!changed) return;
  UpdateWindowCursor(window);
  // The pointer is put to its own place again so the cursor is asked for at once.
  POINT p{0, 0};
  if (GetCursorPos(&p)) SetCursorPos(p.x, p.y);
}

// Only leaves the mark, whose value 1 merely has to be non-null. The pointer changes when
// UpdateWindowCursor next runs for the window.
int SetHandCursor(HWND window) {
  if (!GetWindowBaseWindow(window).HasObject()) return 0;
  SetPropA(window, "HANDCURSOR", reinterpret_cast<HANDLE>(1));
  return 1;
}

// Counts the cursor changes not yet ended on the window's skin; 0 without a skin or a state.
LONG WindowCursorNesting(HWND window) {
  SharedHandle<QORBASESKIN> skin = SkinOf(window);
  if (!skin.HasObject()) return 0;
  std::lock_guard<std::mutex> g(g_cursorLock);
  auto it = g_cursors.find(CursorKey(skin.get()));
  return it == g_cursors.end() ? 0 : it->second.count;
}

// ---- busy and disabled states ----

void WindowCloseButtonCount(HWND window, bool up) {
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(window);
  if (!base.HasObject()) return;
  // Calls nest: after two ups and one down the count is 1 and closing stays blocked. The flag
  // follows the new count rather than the direction of the call.
  const LONG count = AddClamped(base->closeButtonCount, up ? 1 : -1);
  // The flags word holds other bits as well. Atomic OR and AND change this one bit without losing
  // a bit that another thread sets at the same time.
  std::atomic_ref<DWORD> flags(base->windowFlags);
  if (count > 0) {
    flags.fetch_or(QORWF_NOCLOSE);
  } else {
    flags.fetch_and(~QORWF_NOCLOSE);
  }
  // The skin's close button follows.
  SharedHandle<QORBASESKIN> skin = base->skin;
  if (!skin.HasObject()) return;
  // Bounded by both the skin's own count and the array size, so a larger layerCount cannot read
  // past the layers.
  for (LONG i = 0; i < skin->layerCount && i < kSkinLayers; ++i) {
    const char* action = skin->layers[i].onClick.text;
    // A substring test, so a layer whose script merely contains the close action is disabled and
    // enabled with the others.
    if (action == nullptr || std::strstr(action, "$system.close()") == nullptr) continue;
    skin->layers[i].layerState = count > 0 ? kSkinDisabled : 0;
    InvalidateWindow(base->window);
  }
}

// Begins and ends must be paired by the caller, as each adds to or takes from the counters. The
// wait and disabled parts are independent, and one call may carry both.
void WindowBusyStateChange(HWND window, DWORD flags) {
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(window);
  if (!base.HasObject()) return;
  const bool begin = (flags & QORBUSY_BEGIN) != 0;
  const bool end = (flags & QORBUSY_END) != 0;
  // Both bits or neither give no direction, so such a call changes nothing.
  if (begin == end) return;
  if ((flags & QORBUSY_WAIT) != 0) {
    base->busyOwner = begin ? window : nullptr;
    AddClamped(base->busyCount, begin ? 1 : -1);
    WindowCloseButtonCount(window, begin);
    // The wait cursor is removed only when this count is back at 0. A nested begin sets the same
    // cursor again, which SetWindowCursorShape does not count twice, so the single null at the end
    // is enough.
    const LONG wait = AddClamped(base->waitCount, begin ? 1 : -1);
    if (begin) {
      // Each window shows its own skin's wait cursor.
      SetWindowCursorShape(SkinCursorOf(SkinOf(base->window), QORCURSOR_WAIT), base->window);
      ForEachDependant(base.get(),
                       [&](HWND w) { SetWindowCursorShape(SkinCursorOf(SkinOf(w), QORCURSOR_WAIT), w); });
    } else if (wait == 0) {
      SetWindowCursorShape(nullptr, base->window);
      ForEachDependant(base.get(), [&](HWND w) { SetWindowCursorShape(nullptr, w); });
    }
  }
  if ((flags & QORBUSY_DISABLED) != 0) {
    AddClamped(base->disabledCount, begin ? 1 : -1);
    ForEachDependant(base.get(), [&](HWND w) {
      SharedHandle<QORBASEWINDOW> d = GetWindowBaseWindow(w);
      // A dependant that resolves to this same base is skipped, since its count was already
      // changed above; it would otherwise be disabled twice by one begin.
      if (d.HasObject() && d.get() != base.get()) AddClamped(d->disabledCount, begin ? 1 : -1);
    });
  }
}

// Answers 1 when input may go on and 0 when it is blocked. A window without a base record is not
// restricted. The wait cursor blocks whether it shows on the window itself or on its base window;
// otherwise the disabled count decides.
int WindowInputCheck(HWND window) {
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(window);
  if (!base.HasObject()) return 1;
  if (GetWindowCursorKind(window) == QORCURSOR_WAIT) return 0;
  if (GetWindowCursorKind(base->window) == QORCURSOR_WAIT) return 0;
  return std::atomic_ref<LONG>(base->disabledCount).load() >= 1 ? 0 : 1;
}

// ---- title ----

int SetContainerWindowTitle(const char* text, HWND window) {
  // An empty text is refused, so a title cannot be cleared through this function.
  if (text == nullptr || *text == '\0') return 0;
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(window);
  // The record keeps the title of the top-level window only; a child still gets its window text
  // but leaves the record alone.
  if (base.HasObject() && GetTopLevelWindow(window) == window) base->title = text;
  return SetWindowTextA(window, text) ? 1 : 0;
}

// ---- frame hit test ----

int FrameHitTestCode(int cell, DWORD sides, bool nearLeft, bool nearTop, bool nearRight, bool nearBottom) {
  // Only the cells touching an edge look at it.
  const bool top = nearTop && cell >= 1 && cell <= 3;
  // Cells are numbered by rows, 1 to 3 at the top and 7 to 9 at the bottom. In sides, bit 1 is
  // left, 2 top, 4 right and 8 bottom, and a set bit lets that side answer.
  const bool bottom = nearBottom && cell >= 7 && cell <= 9;
  const bool left = nearLeft && (cell == 1 || cell == 4 || cell == 7);
  const bool right = nearRight && (cell == 3 || cell == 6 || cell == 9);
  // Answers -1 when the point is not near both edges, which leaves the choice to the single-edge
  // tests below. Near both, the side bits choose: in cell 1, sides 3 gives HTTOPLEFT, sides 1
  // gives HTLEFT, and neither bit gives 0.
  auto corner = [&](bool a, DWORD aBit, int aCode, bool b, DWORD bBit, int bCode, int both) -> int {
    if (!(a && b)) return -1;
    const bool ma = (sides & aBit) != 0, mb = (sides & bBit) != 0;
    if (ma && mb) return both;
    if (ma) return aCode;
    if (mb) return bCode;
    return 0;
  };
  int code = -1;
  if (cell == 1) code = corner(top, 2, HTTOP, left, 1, HTLEFT, HTTOPLEFT);
  if (cell == 3) code = corner(top, 2, HTTOP, right, 4, HTRIGHT, HTTOPRIGHT);
  if (cell == 7) code = corner(bottom, 8, HTBOTTOM, left, 1, HTLEFT, HTBOTTOMLEFT);
  if (cell == 9) code = corner(bottom, 8, HTBOTTOM, right, 4, HTRIGHT, HTBOTTOMRIGHT);
  if (code >= 0) return code;
  // Reached when no corner applied. A near edge whose side bit is clear gives no code, so a fixed
  // side falls through to 0.
  if (left && (sides & 1) != 0) return HTLEFT;
  if (top && (sides & 2) != 0) return HTTOP;
  if (right && (sides & 4) != 0) return HTRIGHT;
  if (bottom && (sides & 8) != 0) return HTBOTTOM;
  return 0;
}

QORFrameGridProc QORSetFrameGridProc(QORFrameGridProc proc) { return g_frameGrid.exchange(proc); }

QORWindowRegionProc QORSetWindowRegionProc(QORWindowRegionProc proc) { return g_windowRegion.exchange(proc); }

// Uses the window's present outer size; the variant below takes the size from its caller.
bool ApplySkinWindowRegion(HWND window, QORBASESKIN* skin) {
  RECT r{0, 0, 0, 0};
  if (!GetWindowRect(window, &r)) return false;
  return ApplySkinWindowRegionForSize(window, skin, r.right - r.left, r.bottom - r.top);
}

bool ApplySkinWindowRegionForSize(HWND window, QORBASESKIN* skin, LONG width, LONG height) {
  const QORWindowRegionProc build = g_windowRegion.load();
  // Windows carrying the "BUTTON::CHECKBOX" property keep their shape, as do windows without a
  // skin or while no region builder is installed.
  if (skin == nullptr || build == nullptr || GetPropA(window, "BUTTON::CHECKBOX") != nullptr) return false;
  if (!IsWindow(window) || width <= 0 || height <= 0) return false;
  HRGN kept = build(skin, width, height);
  if (kept == nullptr) return false;
  // The window takes its own copy: the skin keeps the built region.
  HRGN region = CreateRectRgn(0, 0, width, height);
  // The intersection cuts the skin's shape to the window's size.
  CombineRgn(region, region, kept, RGN_AND);
  RECT box{0, 0, 0, 0};
  // An empty region would make the window vanish, so it is not applied. SetWindowRgn takes
  // ownership of the region when it succeeds, which is why it is deleted only on these failure
  // paths and must not be touched after success.
  if (GetRgnBox(region, &box) == NULLREGION || SetWindowRgn(window, region, TRUE) == 0) {
    DeleteObject(region);
    return false;
  }
  return true;
}

int WindowFrameHitTest(LONG x, HWND window, LONG y) {
  SharedHandle<QORBASESKIN> skin = SkinOf(window);
  const QORFrameGridProc grid = g_frameGrid.load();
  if (!skin.HasObject() || grid == nullptr) return 0;
  POINT p{x, y};
  // A coordinate of -1 is taken from the pointer, separately for each axis. Points are in screen
  // coordinates, as GetCursorPos gives them.
  if (x == -1 || y == -1) {
    POINT cursor{0, 0};
    GetCursorPos(&cursor);
    if (x == -1) p.x = cursor.x;
    if (y == -1) p.y = cursor.y;
  }
  DWORD sides = 0;
  LONG gripWidth = 0;
  const int cell = grid(skin.get(), window, p, &sides, &gripWidth);
  // With no side enabled or a point outside the grid, the four edge probes are skipped.
  if ((sides & 15) == 0 || cell < 1) return 0;
  // A point is near an edge when moving it by the grip across the edge
  // leaves the window as it shows (a shaped skin's visible edge).
  auto outside = [&](LONG px, LONG py) { return IsPointOutsideWindow(px, py, window); };
  // With a grip of 4 and a visible left edge at 100, a point at 102 is probed at 98, which lies
  // outside, so it counts as near the left edge. A point at 110 is probed at 106 and does not.
  return FrameHitTestCode(cell, sides, outside(p.x - gripWidth, p.y), outside(p.x, p.y - gripWidth),
                          outside(p.x + gripWidth, p.y), outside(p.x, p.y + gripWidth));
}

// ---- checked mark ----

QORSkinStateSetProc QORSetSkinStateSetProc(QORSkinStateSetProc proc) { return g_stateSet.exchange(proc); }

// The property is kept even for a control without a skin, so the mark does not depend on drawing.
// With a skin and an installed setter, the skin state is switched to match.
void SetCheckedMark(HWND control, bool on) {
  if (on) {
    SetPropA(control, "checked", reinterpret_cast<HANDLE>(1));
  } else {
    RemovePropA(control, "checked");
  }
  SharedHandle<QORBASESKIN> skin = GetWindowBaseSkin(control);
  if (!skin.HasObject()) return;
  if (QORSkinStateSetProc set = g_stateSet.load()) set(skin.get(), on ? "selected" : "default");
}

// ---- combo boxes ----

QORComboList ParseComboListText(const char* text) {
  // Null text gives no items, while an empty text gives one empty item, because the last piece is
  // added after the loop.
  QORComboList out;
  if (text == nullptr) return out;
  std::vector<std::string> raw;
  std::string current;
  bool quoted = false;
  for (const char* p = text; *p != '\0'; ++p) {
    // Quotes only switch comma splitting off and on here; they stay in the piece so that the
    // second pass can recognise a quoted item.
    if (*p == '"') quoted = !quoted;
    if (*p == ',' && !quoted) {
      raw.push_back(current);
      current.clear();
      continue;
    }
    current += *p;
  }
  raw.push_back(current);
  static constexpr char kMark[] = ",true";
  constexpr size_t kMarkLength = sizeof kMark - 1;
  for (std::string item : raw) {
    // Quotes are removed before the mark is looked for, since an unquoted ",true" would have been
    // split at its comma. One,"Two,true",Three gives One, Two and Three with selected 1.
    if (item.size() >= 2 && item.front() == '"' && item.back() == '"') item = item.substr(1, item.size() - 2);
    if (item.size() >= kMarkLength && item.compare(item.size() - kMarkLength, kMarkLength, kMark) == 0) {
      item.resize(item.size() - kMarkLength);
      // Taken before the item is added, so the size is this item's own index. If several items
      // carry the mark, the last one wins.
      out.selected = static_cast<int>(out.items.size());
    }
    out.items.push_back(item);
  }
  return out;
}

// Adds the items, chooses one and returns the width needed for the widest text. It does not resize
// the control; that is left to the caller.
int FillComboBoxFromText(const char* text, HWND combo) {
  const QORComboList list = ParseComboListText(text);
  HDC dc = CreateCompatibleDC(nullptr);
  // The former font is kept because it must be selected back before the DC is deleted.
  HGDIOBJ old = dc != nullptr ? SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT)) : nullptr;
  int widest = 0;
  for (const std::string& item : list.items) {
    SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item.c_str()));
    SIZE size{0, 0};
    if (dc != nullptr && GetTextExtentPoint32A(dc, item.c_str(), static_cast<int>(item.size()), &size))
      widest = std::max<int>(widest, size.cx);
  }
  if (dc != nullptr) {
    SelectObject(dc, old);
    DeleteDC(dc);
  }
  // The first entry is the default and remains chosen when no item is marked or the marked text is
  // not found.
  SendMessageA(combo, CB_SETCURSEL, 0, 0);
  if (list.selected >= 0) {
    // Looked up by text, because a sorting combo box may hold the item at another index than the
    // list. Starting at -1 searches from the first entry; among equal texts the first is taken.
    const LRESULT found = SendMessageA(combo, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                       reinterpret_cast<LPARAM>(list.items[static_cast<size_t>(list.selected)].c_str()));
    if (found >= 0) SendMessageA(combo, CB_SETCURSEL, static_cast<WPARAM>(found), 0);
  }
  // A skinned combo box is as much wider as its skin's side margins.
  const SharedHandle<QORBASESKIN> skin = GetWindowBaseSkin(combo);
  const RECT margins = SkinContentMargins(skin.get());
  return widest + margins.left + margins.right;
}

// ---- control backgrounds ----

HBRUSH ControlBackgroundBrush(HWND control, HDC dc, LONG state, QORBASESKIN* skin) {
  // The brush of the previous call is freed first, even when this call then returns null. A
  // control thus keeps at most one brush, and a call with state -1 serves as a plain release.
  if (HANDLE kept = RemovePropA(control, "BACKGROUNDBRUSH")) {
    // GetObjectType answers 0 for a handle that is no GDI object, which is how an icon is told
    // from a brush; each needs its own delete function.
    if (GetObjectType(static_cast<HGDIOBJ>(kept)) != 0)
      DeleteObject(static_cast<HGDIOBJ>(kept));
    else
      DestroyIcon(static_cast<HICON>(kept));
  }
  if (state == -1 || skin == nullptr || dc == nullptr) return nullptr;
  const bool disabled = (static_cast<DWORD>(state) & kSkinDisabled) != 0;
  // Disabled controls take their colours from state 0. Otherwise the low word is the state,
  // limited to the last one the skin holds.
  const int index = disabled ? 0 : std::clamp<int>(state & 0xFFFF, 0, kSkinStates - 1);
  const SkinStateColors& c = skin->Colors(0, index);
  // A disabled colour of 0 counts as not set, and the normal text colour is used.
  SetTextColorFromARGB(disabled && c.disabled != 0 ? c.disabled : c.fore, dc);
  // The top byte is the alpha: 0x00FFFFFF is transparent, whatever its colour. The stock brush
  // returned here is not kept in the property, as it needs no freeing.
  if ((c.back >> 24) == 0) {
    SetBkMode(dc, TRANSPARENT);
    return static_cast<HBRUSH>(GetStockObject(NULL_BRUSH));
  }
  SetBkColorFromARGB(c.back, dc);
  HBRUSH brush = CreateSolidBrush(ColorToColorRef(c.back));
  // The property owns the brush, so the caller must not delete it. It lasts until the next call
  // for this control or the clean-up of its window.
  if (brush != nullptr) SetPropA(control, "BACKGROUNDBRUSH", brush);
  return brush;
}

// ---- destroy clean-up ----

QORCancelWindowCallsProc QORSetCancelWindowCallsProc(QORCancelWindowCallsProc proc) {
  return g_cancelCalls.exchange(proc);
}

namespace {

// The message boxes whose owner or parent is the window (EnumWindows gives
// the top-level windows; boxes are popups).
struct BoxSearch {
  HWND window;
  std::vector<HWND> boxes;
};

// Only collects; closing a box here would destroy windows while the enumeration is running.
// Windows without a message box record are passed over, and TRUE keeps the enumeration going.
BOOL CollectOwnedBox(HWND candidate, LPARAM context) {
  auto* search = reinterpret_cast<BoxSearch*>(context);
  if (QORMESSAGEBOX* record = MessageBoxFromWindow(candidate))
    if (record->owner == search->window || record->parent == search->window) search->boxes.push_back(candidate);
  return TRUE;
}

// Accepts null, so the result of RemovePropA can be passed on directly when the property was
// absent.
void DeleteBitmapOrIcon(HANDLE handle) {
  if (handle == nullptr) return;
  if (GetObjectType(static_cast<HGDIOBJ>(handle)) != 0)
    DeleteObject(static_cast<HGDIOBJ>(handle));
  else
    DestroyIcon(static_cast<HICON>(handle));
}

}  // namespace

// Must run on the window's own thread, because the message removal and the quit near the end act
// on the calling thread's queue. Properties that own a handle are removed as they are read, so a
// second run finds nothing to free twice.
void WindowDestroyCleanup(HWND window) {
  if (!IsOwnWindow(window)) return;
  // 1. The control background brush.
  DeleteBitmapOrIcon(RemovePropA(window, "BACKGROUNDBRUSH"));
  // 2. A motion on the window stops (its reference in the property goes);
  // the splash mark goes (the splash's cover went with the children).
  if (HANDLE splash = GetPropA(window, kMotionProperty)) {
    // The property can also hold the splash mark, which is no record and must not be passed to
    // MotionStop.
    if (IsMotionRecord(splash))
      MotionStop(static_cast<MotionRecord*>(splash));
    RemovePropA(window, kMotionProperty);
  }
  // 3. The message boxes the window's container opened over it.
  SharedHandle<QORBASECONTAINER> container = GetBaseContainer(window);
  // Decided before the container link is removed in step 4; the handle held here keeps the
  // container alive for step 5.
  const bool containerWindow = container.HasObject() && container->window == window;
  if (containerWindow) {
    BoxSearch search{window, {}};
    EnumWindows(CollectOwnedBox, reinterpret_cast<LPARAM>(&search));
    // Closing one box can take another with it, so each is tested again just before its turn.
    for (HWND box : search.boxes)
      if (IsWindow(box)) CloseMessageBoxWindow(box);
  }
  // 4. The container handles.
  QORRemoveWindowContainer(window);
  // 5. The container's document events.
  if (containerWindow) ClearBehaviorDocumentEvents(container.get());
  // Lets go of the container here instead of at the end of the function, before the remaining
  // resources are released.
  container = SharedHandle<QORBASECONTAINER>();
  // 6. The behaviour mark (the behaviour's own routing ends with its window).
  RemovePropA(window, "CQORBEHAVIOR");
  // 7. The background picture and the frozen snapshot.
  DeleteBitmapOrIcon(RemovePropA(window, "HBMPBACKGROUND"));
  DeleteBitmapOrIcon(RemovePropA(window, "PAINTING::FROZEN"));
  // 8. The window image.
  ReleaseWindowImage(window);
  // 9. The frame resources, the window's record and the calls aimed at it.
  {
    SharedHandle<QORBASESKIN> skin = GetWindowBaseSkin(window);
    SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(window);
    // Only the window that owns the record drops the cursor state; a child that merely resolves to
    // the same base must not reset it. This comes before RemoveWindowParam because the skin and
    // base are needed to find the key.
    if (skin.HasObject() && base.HasObject() && base->window == window) {
      std::lock_guard<std::mutex> g(g_cursorLock);
      g_cursors.erase(CursorKey(skin.get()));
    }
  }
  ReleaseFrameResources(window);
  RemoveWindowParam(window);
  if (QORCancelWindowCallsProc cancel = g_cancelCalls.load()) {
    // Calls still queued for the window can no longer be dispatched to it. Each is taken off the
    // queue and handed to the cancel hook with its lParam; other messages stay where they are.
    const UINT invoke = QORMessageId(QORMsg::InvokeInterface);
    MSG m;
    while (PeekMessageA(&m, window, invoke, invoke, PM_REMOVE)) cancel(window, m.lParam);
  }
  // 10. and 11. The quit and the thread's window list.
  if (RemovePropA(window, "POSTQUITONDESTROY") != nullptr) PostQuitMessage(0);
  if (GetPropA(window, kQORUIThreadProperty) != nullptr) QORLeaveUIThreadList(window);
}

// ---- frame ----

namespace {
// The system frame's style bits (as the skin's window styles use them).
constexpr DWORD kWsSysMenu = 0x00080000u;
constexpr DWORD kWsMinimizeBox = 0x00020000u;
constexpr DWORD kWsMaximizeBox = 0x00010000u;
}  // namespace

// Layers or a frame are enough; a skin with neither, such as one that supplies only colours, does
// not count.
bool WindowHasFrameSkin(HWND window) {
  SharedHandle<QORBASESKIN> skin = SkinOf(window);
  return skin.HasObject() && (skin->layerCount > 0 || skin->framePresent != 0);
}

// Gives the window a system frame with the buttons its flags ask for, then enlarges it so that its
// content area keeps the former place and size. QORWF_KEEPSTYLE leaves the window untouched.
void WindowFlagsToStyle(DWORD flags, HWND window) {
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(window);
  if (!base.HasObject() || (flags & QORWF_KEEPSTYLE) != 0) return;
  // Must be read before the style changes, as this rectangle is what the client area has to cover
  // afterwards.
  RECT before{0, 0, 0, 0};
  GetWindowRect(window, &before);
  DWORD style = static_cast<DWORD>(GetWindowLongPtrA(window, GWL_STYLE)) | WS_CAPTION;
  style = (flags & QORWF_MINIMIZE) != 0 ? style | kWsMinimizeBox : style & ~kWsMinimizeBox;
  style = (flags & QORWF_MAXIMIZE) != 0 ? style | kWsMaximizeBox : style & ~kWsMaximizeBox;
  // The close button belongs to the system menu, so blocking the close removes that menu's style.
  style = (flags & QORWF_NOCLOSE) != 0 ? style & ~kWsSysMenu : style | kWsSysMenu;
  SetWindowLongPtrA(window, GWL_STYLE, static_cast<LONG_PTR>(style));
  // Windows recomputes the frame only on SWP_FRAMECHANGED; without it the frame widths measured
  // next would still be those of the old style.
  SetWindowPos(window, nullptr, 0, 0, 0, 0, SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  // Each side moves out by the frame on that side: the former window
  // rectangle becomes the client area.
  RECT outer{0, 0, 0, 0}, client{0, 0, 0, 0};
  GetWindowRect(window, &outer);
  GetClientRect(window, &client);
  POINT origin{0, 0};
  ClientToScreen(window, &origin);
  const LONG left = origin.x - outer.left, top = origin.y - outer.top;
  const LONG right = outer.right - (origin.x + client.right), bottom = outer.bottom - (origin.y + client.bottom);
  // With a former rectangle of 100,100 to 500,400 and frame widths of 8 left, 31 top, 8 right and
  // 8 bottom, this gives 92,69 to 508,408: a window of 416 by 339 around the same 400 by 300 area.
  const RECT grown{before.left - left, before.top - top, before.right + right, before.bottom + bottom};
  HWND parent = GetNonDesktopParent(window);
  POINT at{grown.left, grown.top};
  // A child is positioned in its parent's client coordinates, while the rectangle was computed in
  // screen coordinates. The size needs no conversion.
  if (parent != nullptr && (style & WS_CHILD) != 0) ScreenToClient(parent, &at);
  SetWindowPos(window, nullptr, at.x, at.y, grown.right - grown.left, grown.bottom - grown.top,
               SWP_NOZORDER | SWP_NOACTIVATE);
}

bool ClassifyControlWindow(HWND window) {
  static const char* const kSkinnable[] = {"Internet Explorer_Server", "BUTTON", "EDIT", "MSCTLS_PROGRESS32",
                                           "COMBOBOX", "LISTVIEW", "SYSLISTVIEW32", "SYSTREEVIEW32",
                                           "SYSTABCONTROL32", "TREEVIEW", "LISTBOX"};
  // A listed class answers true only while the window has no skin of its own; a class not in the
  // list answers true in either case.
  for (const char* name : kSkinnable)
    if (IsWindowOfClass(window, name)) return !GetWindowBaseSkin(window).HasObject();
  return true;
}

void AdjustWindowFrame(HWND window) {
  SharedHandle<QORBASESKIN> skin = SkinOf(window);
  if (!skin.HasObject()) return;
  // The layout starts again unless it was made for this very size.
  RECT outer{0, 0, 0, 0};
  GetWindowRect(window, &outer);
  // The three prepared values are read together under the skin's lock so that they belong to one
  // layout. The lock is released before the reset and the sent messages, which may need it
  // themselves.
  EnterCriticalSection(&skin->lock);
  const bool current = skin->prepared != 0 && skin->preparedWidth == outer.right - outer.left &&
                       skin->preparedHeight == outer.bottom - outer.top;
  LeaveCriticalSection(&skin->lock);
  if (!current) SkinReset(skin.get());
  // Sent even when the layout was kept, and handled before the next line runs, so the children are
  // placed before the menu is refreshed.
  SendMessageA(window, QORMessageId(QORMsg::AdjustWindowChildren), 0, 0);
  SendMessageA(window, QORMessageId(QORMsg::RefreshMenu), 0, 0);
}

bool SetListViewSkinColors(HWND listView) {
  SharedHandle<QORBASESKIN> skin = GetWindowBaseSkin(listView);
  if (!skin.HasObject()) return false;
  const SkinStateColors& c = skin->Colors(0, 0);
  const LPARAM back = static_cast<LPARAM>(ColorToColorRef(c.back));
  SendMessageA(listView, LVM_SETBKCOLOR, 0, back);
  SendMessageA(listView, LVM_SETTEXTCOLOR, 0, static_cast<LPARAM>(ColorToColorRef(c.fore)));
  // The same colour as the list's background, so item texts do not stand in boxes of another
  // colour.
  SendMessageA(listView, LVM_SETTEXTBKCOLOR, 0, back);
  return true;
}

// Only the window that owns the record deletes the fonts, since its children resolve to the same
// record. Each entry is set to null after the delete, so a repeated run does not delete it again.
// The window region is removed in either case.
void ReleaseFrameResources(HWND window) {
  // Only looked up, never made: the clean-up can run again after the
  // window's record is gone.
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(window);
  if (base.HasObject() && base->window == window) {
    for (HANDLE& font : base->fonts) {
      if (font != nullptr) DeleteObject(static_cast<HGDIOBJ>(font));
      font = nullptr;
    }
  }
  SetWindowRgn(window, nullptr, FALSE);
}
