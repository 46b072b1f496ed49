// What a skinned window's frame shows: which layers are visible and in
// which state, and how a focused or disabled window is drawn when its skin
// has no state record of its own for that.
#pragma once
#include <plat/gdi.h>
#include <plat/types.h>
#include <plat/user.h>

struct QORBASESKIN;

// Where the window stands when its skin is painted.
struct SkinPaintWindow {
  DWORD windowFlags = 0;  // of its base window (0x10 minimisable, 0x20 maximisable, 0x80000 taskbar)
  bool maximized = false;  // the top-level window
  bool active = true;      // the top-level window is the active window
  HICON icon = nullptr;    // the small icon the caption shows before the title
};

// One layer's place in the painting.
struct SkinLayerLook {
  bool visible = false;
  bool drawn = false;  // visible and not marked "not drawn" by the state record
  LONG state = 0;
};

// The look of a layer under its flags in the state record the painter chose
// and the window's state index. A record flag 4 shows the layer in state 0.
SkinLayerLook SkinLayerLookFor(const QORBASESKIN* skin, LONG layer, LONG recordFlags, LONG windowState,
                               const SkinPaintWindow& window);

// The state index and blend of a paint: with the skin's default record, a
// focused window shows state 1 and a disabled one state 0 at 60 per cent
// with no visible title; blend 0 means none.
struct SkinPaintMode {
  LONG stateIndex = 0;
  LONG blend = 0;
  bool titleHidden = false;
};
SkinPaintMode SkinPaintModeFor(DWORD stateWord, bool defaultRecord);
// The blend of the window frame: 75 per cent while the top-level window is
// not the active window, else none (0).
LONG SkinFrameBlend(bool active);

struct MarkupBlend;
struct SkinFont;

// Fills the skin's borders, the ring between the rectangle and the rectangle
// less the content margins (SkinContentMargins), with the frame's fore colour; only the part inside
// the clip (null: all) is filled. blend is a percentage (0: none). 1 when
// something was filled.
LONG SkinFillBackgroundRect(QORBASESKIN* skin, const RECT* rect, HDC dc, const RECT* clip, LONG blend);
// Draws the layer's rounded caption frames (its up to ten shapes) in the
// rectangle, or inside the content margins for a shape relative to the client
// area: each edge counts from the left or top edge, a negative one from the
// right or bottom edge; the shape's border gives its four corner sizes. The
// number of frames drawn.
LONG SkinDrawCaptionFrames(const RECT* rect, QORBASESKIN* skin, HDC dc, LONG layer, LONG blend);

// Paints the skin's layers over (0, 0, width, height) of the DC in the state
// the skin holds (the caller sets it, under the skin lock, for the element it
// draws) for the window that owns the skin: its standing (flags of its base window,
// maximised, active) and its title are read from the window. x and y (both
// non-zero) move the viewport origin for the call. 1 when a layer was drawn.
// In order: the layer caches are prepared (0 when they cannot be), the
// frame's line and back colours over the whole area, each
// layer (the first one with the skin's borders) with its caption frames and
// the state record's label on its text layer; then, when a layer was drawn,
// the frame part (the state record's image, else the skin's main image) at
// 75 per cent while the top-level window is inactive; the window's icon
// (16 x 16, centred in the height of the title rectangle, whose text then
// starts 4 pixels after it) and the title; and last
// the skin's overlay image.
LONG CaptionButtonsPaint(QORBASESKIN* skin, HDC dc, const RECT* clip, LONG x, LONG y, LONG width, LONG height);
// The same for the given window, as when a skin is shared by several
// windows: its standing and its text (the skin's own text only for the
// skin's owner window) as the title; a top-level window's small icon
// (WM_SETICON) stands before the title. Another window's child button first
// writes its state into the skin: pressed 2, under the cursor 1, focused or
// disabled, and the state set "selected" while it carries "checked", else
// "default".
LONG SkinPaintForWindow(QORBASESKIN* skin, HWND window, HDC dc, LONG x, LONG y, LONG width, LONG height);
// The same for a window in the given standing with the given title.
LONG SkinPaintLayers(QORBASESKIN* skin, HDC dc, LONG x, LONG y, LONG width, LONG height,
                     const SkinPaintWindow& window, const char* title);
// Paints the skin's current state, as SkinPaintLayers does for an active
// window without a title, into the rectangle of the DC (the skin lock is
// held while painting). 1 when a layer was drawn; 0 for a skin without
// layers or when nothing could be drawn.
LONG SkinDrawStateLocked(const RECT* rect, QORBASESKIN* skin, HDC dc);
// Draws a window title as markup in the title font (the default UI font when
// it names none) with the colour and blend: moved by one pixel right and down
// in state 2, the title's alignment plus an ellipsis at the end. 1 when drawn.
BOOL SkinDrawTitle(const SkinFont* font, const RECT* rect, QORBASESKIN* skin, const char* text, DWORD color,
                   LONG layer, LONG state, const MarkupBlend* blend);
// Paints one item of a header control with the skin of the header's window
// (its own skin, else the skin of its base window):
// state 1 under the cursor, 2 while the primary button is held there; the
// item's text is the title. False when the header's window has no skin.
bool HeaderItemPaintSkin(HWND header, const RECT* item, HDC dc, int index);
// A skinned header over (0, 0, width, height): the skin's frame back colour
// over the whole area, then every item with a non-empty rectangle through
// HeaderItemPaintSkin. 1 when an item was painted.
LONG HeaderPaintSkinItems(HWND header, QORBASESKIN* skin, HDC dc, LONG width, LONG height);
