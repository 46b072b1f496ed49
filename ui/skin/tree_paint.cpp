// Painting of one tree line.
#include "ui/skin/tree_paint.h"

#include <string>

#include "ui/color_text.h"
#include "ui/gdip_shapes.h"
#include "ui/memory_dc.h"
#include "ui/skin/markup_layout.h"
#include "ui/skin/markup_links.h"
#include "ui/skin/skin.h"
#include "ui/window_helpers.h"

namespace {

// Starts from an all-zero fill and sets exactly one of the gradient and solid flags, so the second
// colour is passed on only when the block has one.
QORFill FillOf(const ColorBlock& block) {
  QORFill fill{};
  fill.colour = block.first;
  if (block.hasSecond) {
    fill.gradient = 1;
    fill.colour2 = block.second;
  } else {
    fill.solid = 1;
  }
  return fill;
}

// Opaque single colours go through a plain brush; gradients and translucent
// colours through the GDI+ fill, which blends them.
void FillBlock(HDC dc, const RECT& rect, const ColorBlock& block) {
  // The top byte is alpha: 0xFF336699 takes the brush, 0x80336699 the blending fill.
  if (!block.hasSecond && (block.first >> 24) == 0xFF) {
    HBRUSH brush = CreateSolidBrush(ColorToColorRef(block.first));
    FillRect(dc, &rect, brush);
    DeleteObject(brush);
    return;
  }
  FillRectGdip(rect, dc, FillOf(block));
}

// Inverted rectangles count as empty too, which matters once margins have been subtracted from a
// small one.
bool IsEmpty(const RECT& r) { return r.right <= r.left || r.bottom <= r.top; }

// One frame of a strip, centred in the box.
void DrawStripFrame(HDC dc, const TreeImageStrip& strip, int frame, const RECT& box) {
  if (!strip.image || strip.frameWidth <= 0 || strip.frameHeight <= 0 || frame < 0) return;
  // A 16 wide frame in a box from 0 to 20 starts at x 2. A frame larger than the box is not shrunk
  // and overhangs on both sides.
  const LONG x = box.left + (box.right - box.left - strip.frameWidth) / 2;
  const LONG y = box.top + (box.bottom - box.top - strip.frameHeight) / 2;
  const RECT dest{x, y, x + strip.frameWidth, y + strip.frameHeight};
  SkinBlit blit;
  blit.dc = dc;
  blit.image = strip.image;
  // Frames lie side by side: frame 2 of a 16 wide strip is read from x 32.
  blit.sx = frame * strip.frameWidth;
  blit.sy = 0;
  blit.sw = strip.frameWidth;
  blit.sh = strip.frameHeight;
  DrawBitmapAlpha(&dest, strip.frameHeight, &blit);
}

// Has the signature of the record's free callback, so the tree item can release its cached layout
// without knowing the type.
void FreeLayout(void* layout) { MarkupLayoutDelete(static_cast<MarkupLayout*>(layout)); }

}  // namespace

// Paints back to front: background, item fills, button, image, text. Besides drawing, it updates
// the record's cached layout and links.
bool PaintTreeLine(HDC target, const RECT& client, const TreePaintContext& context, TreePaintItem& item) {
  TreeViewItem* record = item.record;
  if (!target || !IsTreeViewItemRecord(record) || record->itemAsImage) return false;
  // Tests only the lower edge; a line above the client area is still painted.
  if (item.line.top >= client.bottom) return false;
  const LONG width = item.line.right - item.line.left;
  const LONG height = item.line.bottom - item.line.top;
  if (width <= 0 || height <= 0) return false;

  // From here on drawing uses line coordinates starting at 0,0. Every path must reach
  // BlitImageSlot at the end, so put new early returns above this point.
  QORMemoryDC memory{};
  HDC dc = CreateMemoryDC(target, &item.line, &memory, width, height, nullptr);
  if (!dc) return false;
  const RECT local{0, 0, width, height};
  // The style's own colour wins over the window's skin.
  if (context.style && context.style->back.hasFirst)
    FillBlock(dc, local, context.style->back);
  else if (context.background)
    context.background(dc, local, item.line);

  // Roots and spacers get the background only, yet still count as painted.
  if (!record->isRoot && !record->isSpacer) {
    RECT line = local;
    if (item.verticalScrollBar) line.right -= 2;
    if (record->isHeader) line.bottom -= 2;
    TreeItemParts parts;
    CalcItemButtonRects(&parts.button, item.level, &parts.image, &line, record, &parts.text);
    // Set by TreeLineFills and taken off the text's bottom further down, so the fills must be
    // computed before the text rectangle.
    int textLoss = 0;
    for (const TreeLineFill& fill : TreeLineFills(*record, line, item.state, &textLoss))
      FillBlock(dc, fill.rect, fill.colors);

    // The rectangle alone is not enough: an item without children shows no button.
    if (!IsEmpty(parts.button) && item.hasChildren)
      DrawStripFrame(dc, context.buttons, item.state.expanded ? 1 : 0, parts.button);

    if (!IsEmpty(parts.image)) {
      // This index stands for the program's icon and needs no image list; otherwise the index is
      // the frame number in the item's strip.
      if (record->imageIndex == kTreeProgramIconIndex) {
        TreeImageStrip icon{context.programIcon, 16, 16};
        DrawStripFrame(dc, icon, 0, parts.image);
      } else if (record->imageList && context.imageStrip) {
        TreeImageStrip strip;
        if (context.imageStrip(record->imageList, &strip)) DrawStripFrame(dc, strip, record->imageIndex, parts.image);
      }
    }

    RECT text = parts.text;
    text.bottom -= textLoss;
    // Taken in addition to the margins already removed from the line before the parts were
    // calculated.
    if (item.verticalScrollBar) text.right -= 2;
    if (record->isHeader) text.bottom -= 2;
    DWORD color = context.style ? context.style->fore.first : 0;
    // Only a selected header leaves the style's text colour for its own.
    if (record->isHeader && item.state.selected) color = record->colors[kTreeColorHeaderText].first;
    const std::string shown = CutItemText(item.text, kTreePaintTextMax);
    // The layout from the last paint is handed in for reuse; the call below may set or replace
    // this pointer.
    MarkupLayout* layout = static_cast<MarkupLayout*>(record->textLayout);
    MarkupBlend blend;
    blend.dc = dc;
    // Laid out (or kept) first; the item's link items follow the layout, in
    // the line's coordinates, and its hovered links take the hover colour.
    MarkupBlend layOut;
    if (!IsEmpty(text) &&
        DrawTextAsMarkup(&layout, &layOut, shown.c_str(), -1, &text, context.face, context.size, 400, color,
                         kMarkupWrap) &&
        layout != nullptr) {
      // Created at the first paint with text and then kept on the record. If creation fails, the
      // text is drawn directly, without link items or hover colour.
      if (record->links == nullptr) record->links = TextOutRecordCreate(nullptr);
      if (record->links != nullptr) {
        MarkupLayoutLinkItems(*layout, record->links, text);
        DrawMarkupLayoutLinks(layout, &blend, record->links);
      } else {
        DrawTextAsMarkup(&layout, &blend, shown.c_str(), -1, &text, context.face, context.size, 400, color,
                         kMarkupWrap);
      }
    }
    // Stored back on every path, even when no text was drawn, because the local pointer may differ
    // from the one the record held.
    record->textLayout = layout;
    record->textLayoutFree = FreeLayout;
  }
  BlitImageSlot(&memory, target, FALSE);
  return true;
}
