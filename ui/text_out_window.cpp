// Marked-up text windows with links (see text_out_window.h).
#include "ui/text_out_window.h"

#include "ui/message_box_record.h"
#include "ui/window_helpers.h"
#include "ui/window_records.h"

#include <plat/gdi.h>
#include <plat/heap.h>
#include <plat/thread.h>

#include <atomic>

namespace {

constexpr char kPreviousProc[] = "QORTEXTOUT::PREVIOUSPROC";
constexpr char kRecord[] = "WINDOW::QORTEXTOUT";

// Shared by all markup text windows. While it is null, WM_PAINT falls through to the window's
// previous procedure.
std::atomic<QORMarkupTextPaintProc> g_paint{nullptr};

QORTextOutRecord* RecordOf(HWND window) { return static_cast<QORTextOutRecord*>(GetOwnWindowProp(window, kRecord)); }

// The index of the item under the point, -1 when none.
int ItemIndexAt(const QORTextOutRecord* record, POINT point) {
  int index = 0;
  for (const QORTextItem* item = record->items; item != nullptr; item = item->next, ++index)
    if (TextItemHitTest(item, point, record)) return index;
  return -1;
}

// Fills the background, then calls the paint procedure if the window has a record. BeginPaint and
// EndPaint stay paired even without a device context; they validate the update region, without
// which WM_PAINT would keep coming.
void Paint(HWND window, QORMarkupTextPaintProc paint) {
  PAINTSTRUCT ps{};
  HDC dc = BeginPaint(window, &ps);
  if (dc != nullptr) {
    RECT client{};
    GetClientRect(window, &client);
    // The text lies on its parent's background: the brush the parent gives
    // its statics (a skinned window's), else the parent's class brush.
    HWND parent = GetParent(window);
    HBRUSH brush = nullptr;
    // Only a parent on the same thread is asked, since the message hands it this window's device
    // context. The brush remains the parent's and is not deleted here.
    if (parent != nullptr && GetWindowThreadProcessId(parent, nullptr) == GetCurrentThreadId())
      brush = reinterpret_cast<HBRUSH>(
          SendMessageA(parent, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(window)));
    if (brush == nullptr && parent != nullptr)
      brush = reinterpret_cast<HBRUSH>(GetClassLongPtrA(parent, GCLP_HBRBACKGROUND));
    FillRect(dc, &client, brush != nullptr ? brush : static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    if (QORTextOutRecord* record = RecordOf(window)) paint(window, dc, client, record);
  }
  EndPaint(window, &ps);
}

// Handles painting, the mouse, the hand cursor and cleanup, and passes the rest to the procedure
// that was there before, or to DefWindowProcA when none is recorded.
LRESULT MarkupTextWindowProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto previous = reinterpret_cast<WNDPROC>(GetPropA(window, kPreviousProc));
  switch (msg) {
    case WM_NCHITTEST:
      // A static control may report itself as transparent to the mouse; answering HTCLIENT brings
      // the moves and clicks here.
      return HTCLIENT;
    case WM_PAINT:
      if (QORMarkupTextPaintProc paint = g_paint.load()) {
        Paint(window, paint);
        return 0;
      }
      break;
    case WM_MOUSEMOVE:
    case WM_LBUTTONUP:
      QORTextOutLinkMouse(window, msg, lParam);
      return 0;
    case WM_SETCURSOR:
      // StartHoverTracking sets this property while a link is hovered, so the hand cursor lasts
      // exactly as long as the property.
      if (HANDLE hand = GetPropA(window, "HANDCURSOR")) {
        SetCursor(static_cast<HCURSOR>(hand));
        return TRUE;
      }
      break;
    case WM_SETTEXT:
      // New text, new items.
      if (QORTextOutRecord* record = RecordOf(window)) {
        // The old items describe the old text. The message then goes on to the previous procedure,
        // which receives the new text.
        TextOutItemsClear(record);
        InvalidateRect(window, nullptr, TRUE);
      }
      break;
    case WM_DESTROY:
      // While the window still is one: the hover's timer goes with it.
      RemoveTextOutRecord(window);
      DestroyTextOutManager(window);
      break;
    case WM_NCDESTROY: {
      // This is the last message the window receives. The previous procedure was read into a local
      // at the top, so it can still be called after its property is removed.
      SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous));
      RemovePropA(window, kPreviousProc);
      return previous != nullptr ? CallWindowProcA(previous, window, msg, wParam, lParam)
                                 : DefWindowProcA(window, msg, wParam, lParam);
    }
    default:
      break;
  }
  return previous != nullptr ? CallWindowProcA(previous, window, msg, wParam, lParam)
                             : DefWindowProcA(window, msg, wParam, lParam);
}

}  // namespace

QORMarkupTextPaintProc QORSetMarkupTextPaintProc(QORMarkupTextPaintProc proc) { return g_paint.exchange(proc); }

// A window that already has a record is refused, since a second pass would store this procedure as
// its own predecessor and make it call itself. On success the window owns the record and manager,
// which WM_DESTROY frees.
bool QORMakeMarkupTextWindow(HWND window) {
  if (!IsOwnWindow(window) || GetPropA(window, kRecord) != nullptr) return false;
  QORTextOutRecord* record = TextOutRecordCreate(nullptr);
  if (record == nullptr) return false;
  if (CreateTextOutManager(window) == nullptr) {
    // No property has been set for the record yet, so it must be freed here.
    TimedItemDelete(record);
    return false;
  }
  SetPropA(window, kRecord, record);
  const LONG_PTR previous = SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(MarkupTextWindowProc));
  SetPropA(window, kPreviousProc, reinterpret_cast<HANDLE>(previous));
  return true;
}

bool QORTextOutHoverAt(QORTextOutRecord* record, HWND window, POINT at, int yOffset) {
  QORTextOutManager* manager = GetTextOutManager(window);
  if (record == nullptr || manager == nullptr) return false;
  // Only a move onto another item (or off the items) changes the hover.
  const int index = ItemIndexAt(record, at);
  const RECT& hovered = manager->hoverRect;
  // The rectangle is tested as well as the index because the timer can end a hover without
  // changing state: after leaving item 2 and returning to it the index still matches, but the
  // empty rectangle makes the hover start again.
  if (index == record->state && index != -1 && hovered.right > hovered.left && hovered.bottom > hovered.top)
    return true;
  record->state = index;
  StartHoverTracking(record, manager, at.x, at.y, yOffset);
  return true;
}

bool QORTextOutActivateAt(QORTextOutRecord* record, HWND window, POINT at) {
  if (record == nullptr || FindItemAtPoint(record, at) == nullptr) return false;
  // The state is refreshed from the click point, because the last mouse move may have left another
  // index there.
  record->state = ItemIndexAt(record, at);
  return MessageBoxLinkActivate(record, window, &record->state) != 0;
}

bool QORTextOutLinkMouse(HWND window, UINT msg, LPARAM lParam) {
  QORTextOutRecord* record = RecordOf(window);
  if (record == nullptr) return false;
  // The casts to short keep the sign of coordinates left of or above the client area: 0xFFFB
  // becomes -5, not 65531.
  const POINT at{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
  if (msg == WM_MOUSEMOVE) return QORTextOutHoverAt(record, window, at, 0);
  if (msg == WM_LBUTTONUP) {
    // The button release counts as handled whether or not it hit an item, so the result is not
    // passed on.
    QORTextOutActivateAt(record, window, at);
    return true;
  }
  return false;
}
