// Painting of one tree line: background, fills by item type, the expand
// button from the skin's image strip, the item image and the marked-up
// text, drawn off screen and copied to the control in one blit.
#pragma once
#include <plat/gdi.h>
#include <plat/types.h>
#include <plat/user.h>

#include <functional>

#include "ui/tree_items.h"

struct SkinImage;
struct IUnknown;

// A horizontal strip of equal frames.
struct TreeImageStrip {
  SkinImage* image = nullptr;
  int frameWidth = 0;
  int frameHeight = 0;
};

struct TreePaintContext {
  const TreeStyle* style = nullptr;
  TreeImageStrip buttons;                // the skin's image list: collapsed, expanded
  SkinImage* programIcon = nullptr;      // the program's small icon, drawn at 16 x 16
  const char* face = nullptr;            // user-interface font
  LONG size = 0;
  // The strip of an item's image list; false when it has none.
  std::function<bool(IUnknown* list, TreeImageStrip* strip)> imageStrip;
  // Paints the window's skin behind a line when the style gives no "back"
  // colour: the DC, the line in it and the line in control coordinates.
  std::function<void(HDC dc, const RECT& local, const RECT& control)> background;
};

// Answers false (nothing painted) for a missing record, an item below the
// client area or an item shown as image.
bool PaintTreeLine(HDC target, const RECT& client, const TreePaintContext& context, TreePaintItem& item);
