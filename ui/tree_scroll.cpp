// The simulated scroll bar of script trees (see tree_scroll.h).
#include "ui/tree_scroll.h"

#include <algorithm>
#include <cstring>

#include "ui/gdip_shapes.h"
#include "ui/tree_custom_draw.h"
#include "ui/tree_expand.h"
#include "ui/tree_items.h"
#include "ui/tree_view_object.h"

namespace {

// Works out where a tree's scroll thumb belongs and paints a simulated bar in the colours of the
// tree behaviour's style. TreeScrollThumb measures the content from the control's line rectangles
// and scales view and offset to the track; PaintSimulatedScrollBar asks it first, then lays its
// fills over one another from back to front. Nothing is kept between calls: the window, its spacer
// property and its linked style are read afresh. Without a link, a style or a bar to show,
// painting ends before the background is drawn.
bool ScrollLineOf(HWND tree, HTREEITEM item, RECT* line) {
  // TVM_GETITEMRECT takes the item handle in the first bytes of the rectangle that it then fills;
  // FALSE asks for the whole line, not just its text.
  std::memcpy(line, &item, sizeof item);
  return item != nullptr && SendMessageA(tree, TVM_GETITEMRECT, FALSE, reinterpret_cast<LPARAM>(line)) != 0;
}

// One colour block over a rounded rectangle.
void FillRounded(HDC dc, const RECT& rect, const ColorBlock& block, LONG radius) {
  // A block without a first colour, or an empty or inverted rectangle, paints nothing.
  if (!block.hasFirst || rect.right <= rect.left || rect.bottom <= rect.top) return;
  QORFill fill{};
  fill.colour = block.first;
  if (block.hasSecond) {
    fill.gradient = 1;
    fill.colour2 = block.second;
  } else {
    fill.solid = 1;
  }
  if (radius <= 0) {
    FillRectGdip(rect, dc, fill);
    return;
  }
  DrawRoundedFrameGdip(dc, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, radius, radius, radius,
                       radius, 0, QORFill{}, fill, 0);
}

}  // namespace

bool TreeScrollThumb(HWND tree, LONG trackHeight, LONG* top, LONG* bottom) {
  if (!TreeVerticalBarShown(tree) || trackHeight <= 0) return false;
  RECT client{};
  GetClientRect(tree, &client);
  const LONG view = client.bottom - client.top;
  // The content runs from the first line (the hidden root, or the first
  // line of the tree) to the last one (the spacer, or the last line).
  auto next = [tree](HTREEITEM from, UINT code) {
    return reinterpret_cast<HTREEITEM>(SendMessageA(tree, TVM_GETNEXTITEM, code, reinterpret_cast<LPARAM>(from)));
  };
  HTREEITEM first = next(nullptr, TVGN_ROOT);
  HTREEITEM last = static_cast<HTREEITEM>(GetPropA(tree, kTreeSpacerProp));
  if (last == nullptr)
    for (HTREEITEM at = first; at != nullptr; at = next(at, TVGN_NEXTVISIBLE)) last = at;
  RECT firstLine{}, lastLine{};
  if (!ScrollLineOf(tree, first, &firstLine) || !ScrollLineOf(tree, last, &lastLine)) return false;
  const LONG total = std::max<LONG>(lastLine.bottom - firstLine.top, view);
  // Once scrolled down, the first line lies above the client area: a top of -300 gives an offset
  // of 300.
  const LONG offset = std::max<LONG>(0, client.top - firstLine.top);
  const LONG arrow = GetSystemMetrics(SM_CYVSCROLL);
  const LONG inner = std::max<LONG>(trackHeight - 2 * arrow, 1);
  const LONG length = std::clamp<LONG>(static_cast<LONG>(static_cast<long long>(inner) * view / total), 8, inner);
  const LONG range = std::max<LONG>(total - view, 1);
  // The offset is scaled to the room the thumb leaves free: with inner 166, length 41, offset 300
  // and range 600 this is 125 * 300 / 600 = 62. The 64-bit product cannot overflow.
  const LONG at = static_cast<LONG>(static_cast<long long>(inner - length) * std::min(offset, range) / range);
  *top = arrow + at;
  *bottom = *top + length;
  return true;
}

bool PaintSimulatedScrollBar(HWND bar, HWND tree, HDC dc, const RECT& client,
                             const std::function<void(HDC dc)>& background) {
  (void)bar;
  TreeViewBehaviorLink* link = TreeViewBehaviorOf(tree);
  const TreeStyle* style = link != nullptr ? link->Style() : nullptr;
  LONG top = 0, bottom = 0;
  if (style == nullptr || !TreeScrollThumb(tree, client.bottom - client.top, &top, &bottom)) return false;
  if (background) background(dc);
  const LONG radius = static_cast<LONG>(style->roundCorners);
  FillRounded(dc, client, style->scrollBack, 0);
  FillRounded(dc, client, style->scroll, radius);
  const LONG arrow = GetSystemMetrics(SM_CXVSCROLL);
  RECT thumb{client.left, std::max(client.top, top - arrow), client.right, std::min(client.bottom, bottom + arrow + 20)};
  FillRounded(dc, thumb, style->scrollThumb, radius);
  return true;
}
