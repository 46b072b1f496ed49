// The skin layer's side of the window services (see skin_window_hooks.h).
#include "ui/skin/skin_window_hooks.h"

#include "ui/desktop_motion.h"
#include "ui/message_box_place.h"
#include "ui/skin/desktop_splash.h"
#include "ui/image_stream.h"
#include "ui/subclass.h"
#include "ui/message_box_layout.h"
#include "ui/message_box_window.h"
#include "ui/text_out_window.h"
#include "ui/skin/markup_layout.h"
#include "ui/skin/markup_links.h"
#include "ui/menu_window.h"
#include "ui/skin/menu_item_paint.h"
#include "ui/router.h"
#include "ui/skin/window_paint.h"
#include "ui/skin/skin.h"
#include "ui/skin/skin_record_ops.h"
#include "ui/skin/window_buttons.h"
#include "ui/window_caption.h"
#include "ui/window_framework.h"
#include "ui/window_procs.h"
#include "ui/window_records.h"
#include "ui/window_skin.h"

#include <plat/clock.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The frame layer: the first present mesh layer that marks sizable sides.
LONG FrameLayerOf(const QORBASESKIN* skin) {
  for (LONG i = 0; i < skin->layerCount && i < kSkinLayers; ++i) {
    const SkinLayer& l = skin->layers[i];
    if (l.present != 0 && l.type == 2 && (l.resizeSides & 15) != 0) return i;
  }
  return -1;
}

int FrameGridCell(QORBASESKIN* skin, HWND window, POINT point, DWORD* sides, LONG* grip) {
  const LONG layer = FrameLayerOf(skin);
  if (layer < 0) return -1;
  RECT r{0, 0, 0, 0};
  GetWindowRect(window, &r);
  const RECT area{0, 0, r.right - r.left, r.bottom - r.top};
  *sides = static_cast<DWORD>(skin->layers[layer].resizeSides & 15);
  *grip = skin->layers[layer].resizeBorder;
  return SkinMeshCellAtPoint(layer, skin, point.x - r.left, point.y - r.top, &area);
}

bool LayerPlacement(QORBASESKIN* skin, LONG layer, const RECT& client, RECT* out) {
  return SkinGetLayerPlacement(layer, skin, client.left, out, client.top, client.right, client.bottom) != 0;
}

LONG LayerUnderPoint(QORBASESKIN* skin, POINT p, const RECT& area) {
  if (SkinHitTestLayers(skin, p.x, p.y, area.right - area.left, area.bottom - area.top, skin->layerCount, 0) == 0)
    return -1;
  return skin->hotLayer;
}

// One layer's place when it has one, else the whole window.
void RepaintLayer(QORBASESKIN* skin, LONG layer) {
  if (skin->ownerWindow == nullptr) return;
  RECT client{0, 0, 0, 0};
  if (layer >= 0 && GetClientRect(skin->ownerWindow, &client) && SkinInvalidateLayer(skin, layer, &client) != 0)
    return;
  InvalidateRect(skin->ownerWindow, nullptr, FALSE);
}

// Loads a window's image through the image cache and shows it on the window,
// which is subclassed to the router (it paints the image) and marked
// "TRANSPARENT" by the caller: an animated image ("motion") becomes the
// window's frame animation, any other image is kept in "QORIMAGE::MARSHAL"
// (released with ReleaseWindowImage). The size is the image's, or a frame's.
BOOL WindowImage(HWND window, const char* image, int* width, int* height) {
  SharedHandle<SkinImage> loaded;
  SharedHandle<QORMOTION> motion;
  SKINLoadImage(image, &loaded, 0, nullptr, &motion);
  if (!loaded.HasObject() || loaded->handle == nullptr) return FALSE;
  SubclassChildWindows(window, 0);
  if (motion.HasObject() && loaded->type == kSkinBitmap && motion->frameWidth > 0 && motion->frameHeight > 0) {
    MotionRecord* record = MotionCreate();
    if (record == nullptr) return FALSE;
    record->imageStatic = window;
    record->frameWidth = motion->frameWidth;
    record->frameHeight = motion->frameHeight;
    record->framesPerSecond = motion->frameRate;
    record->currentFrame = motion->startFrame;
    record->stopOnLastFrame = static_cast<DWORD>(motion->stopOnLastFrame);
    record->inversePlay = static_cast<DWORD>(motion->inversePlay);
    record->vertical = static_cast<DWORD>(motion->vertical);
    record->image = static_cast<HBITMAP>(CopyImage(loaded->handle, IMAGE_BITMAP, 0, 0, 0));
    // A failed attach gives the creator's reference back.
    if (MotionAttachToStatic(record) == 0) return FALSE;
    record->lastTick = GetTickCount();
    if (record->framesPerSecond > 0) MotionStartTimer(record);
    // The window's property holds the record from here on.
    MotionRelease(record);
    *width = motion->frameWidth;
    *height = motion->frameHeight;
    return TRUE;
  }
  *width = loaded->width;
  *height = loaded->height;
  SetPropA(window, "QORIMAGE::MARSHAL", loaded.Marshal(FALSE));
  return TRUE;
}

// The picture of a static: the current frame of its motion, or its window
// image at its own size (centred when its reference said "center"), blended
// by its alpha.
bool PaintStaticImage(HWND window, HDC dc, LONG width, LONG height) {
  auto* motion = static_cast<MotionRecord*>(GetPropA(window, kMotionProperty));
  if (IsMotionRecord(motion)) {
    if (motion->image == nullptr || motion->frameWidth <= 0 || motion->frameHeight <= 0) return false;
    HDC memory = CreateCompatibleDC(dc);
    if (memory == nullptr) return false;
    HGDIOBJ old = SelectObject(memory, motion->image);
    const LONG frame = motion->currentFrame;
    const int sx = motion->vertical ? 0 : frame * motion->frameWidth;
    const int sy = motion->vertical ? frame * motion->frameHeight : 0;
    BITMAP info{};
    GetObjectA(motion->image, sizeof info, &info);
    BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, static_cast<BYTE>(info.bmBitsPixel == 32 ? AC_SRC_ALPHA : 0)};
    AlphaBlend(dc, 0, 0, motion->frameWidth, motion->frameHeight, memory, sx, sy, motion->frameWidth,
               motion->frameHeight, blend);
    SelectObject(memory, old);
    DeleteDC(memory);
    return true;
  }
  auto* block = static_cast<QORHSMARSHAL*>(GetPropA(window, "QORIMAGE::MARSHAL"));
  if (block == nullptr) return false;
  SharedHandle<SkinImage> image = SharedHandle<SkinImage>::FromMarshal(block);
  if (!image.HasObject() || image->handle == nullptr) return false;
  LONG x = 0, y = 0;
  if ((image->refFlags & 1) != 0) {
    x = (width - image->width) / 2;
    y = (height - image->height) / 2;
  }
  const RECT dest{x, y, x + image->width, y + image->height};
  if (image->type != kSkinBitmap)
    return DrawIconScaled(dc, image->handle, x, y, image->width, image->height) != 0;
  SkinBlit blit;
  blit.dc = dc;
  blit.image = image.get();
  return DrawBitmapAlpha(&dest, image->height, &blit) != 0;
}

// A message box text measured as markup in the default UI font.
SIZE MeasureBoxText(const char* text, int maxWidth) {
  if (text == nullptr) return SIZE{0, 0};
  const std::string markup = MessageBoxMarkupText(text);
  RECT r{0, 0, maxWidth > 0 ? maxWidth : 0x7FFF, 0x7FFF};
  MarkupBlend blend;
  const DWORD flags = maxWidth > 0 ? kMarkupMeasure | kMarkupWrap : kMarkupMeasure;
  if (!DrawTextAsMarkup(nullptr, &blend, markup.c_str(), -1, &r, GetDefaultUIFontName(), GetDefaultUIFontSize(),
                        400, 0xFF000000u, flags))
    return SIZE{0, 0};
  return SIZE{r.right - r.left, r.bottom - r.top};
}

// A marked-up text window's text, as a message box draws its texts: the
// record gets one item per run, and the runs of a hovered link are drawn in
// the hover colour.
void PaintMarkupTextWindow(HWND window, HDC dc, const RECT& client, QORTextOutRecord* record) {
  const int length = GetWindowTextLengthA(window);
  if (length <= 0) return;
  std::string text(static_cast<size_t>(length) + 1, '\0');
  text.resize(static_cast<size_t>(GetWindowTextA(window, text.data(), length + 1)));
  const std::string markup = MessageBoxMarkupText(text.c_str());
  MarkupBlend layOut;  // no DC: laid out, not drawn
  RECT r = client;
  MarkupLayout* layout = nullptr;
  // Wrapped within the window, as the box measured it.
  if (DrawTextAsMarkup(&layout, &layOut, markup.c_str(), -1, &r, GetDefaultUIFontName(), GetDefaultUIFontSize(), 400,
                       0xFF000000u, kMarkupWrap) &&
      layout != nullptr) {
    MarkupLayoutLinkItems(*layout, record, client);
    MarkupBlend draw;
    draw.dc = dc;
    DrawMarkupLayoutLinks(layout, &draw, record);
  }
  MarkupLayoutDelete(layout);
}

MenuTextSize MeasureMenuItem(const MenuItem& item) { return MenuMeasureItemText(item, MenuFont{}); }

// Behind the item: the menu skin's current state (a skin that has layers but
// cannot be painted leaves the item undrawn), then the list box's own skin.
// A menu whose class has no skin (an empty one) draws its items on the
// list box's own background.
BOOL PaintMenuItem(HDC dc, MenuItem* item, const RECT& rect, UINT state, const MenuPaintContext& context) {
  SharedHandle<QORBASESKIN> skin = GetWindowBaseSkin(context.menuWindow);
  if (skin.HasObject() && skin->layerCount > 0 && SkinDrawStateLocked(&rect, skin.get(), dc) == 0) return 0;
  if (context.listBox != nullptr) {
    SharedHandle<QORBASESKIN> own = GetWindowBaseSkin(context.listBox);
    if (own.HasObject() && own->layerCount > 0) SkinDrawStateLocked(&rect, own.get(), dc);
  }
  auto* layout = static_cast<MarkupLayout*>(item->layoutCache);
  MenuItemLook look = MenuItemLookFromSkin(skin.HasObject() ? skin.get() : nullptr);
  look.arrowLimit = context.arrowLimit;
  look.programIcon = ProgramSmallIcon();
  const BOOL painted = MenuPaintItem(dc, item, rect, state, look, MenuFont{}, &layout);
  item->layoutCache = layout;
  return painted;
}

// The arrows of a menu's scroll buttons: 16 x 16 cells of the menu skin's
// image strip at x 16 (up) and 48 (down), centred.
bool PaintMenuArrow(HDC dc, HWND menuWindow, const RECT& rect, bool up) {
  SharedHandle<QORBASESKIN> skin = GetWindowBaseSkin(menuWindow);
  if (!skin.HasObject()) return false;
  const MenuItemLook look = MenuItemLookFromSkin(skin.get());
  if (look.strip == nullptr || look.strip->width < 64 || look.strip->height < 16) return false;
  const LONG w = rect.right - rect.left, h = rect.bottom - rect.top;
  const LONG x = rect.left + std::max<LONG>(0, w / 2 - 8), y = rect.top + std::max<LONG>(0, h / 2 - 8);
  const RECT dest{x, y, x + 16, y + 16};
  SkinBlit blit;
  blit.dc = dc;
  blit.image = look.strip;
  blit.sx = up ? 16 : 48;
  blit.sw = 16;
  blit.sh = 16;
  return DrawBitmapAlpha(&dest, 16, &blit) != 0;
}

void FreeMenuItemLayout(void* layout) { MarkupLayoutDelete(static_cast<MarkupLayout*>(layout)); }

LONG PaintWindowSkin(HWND window, QORBASESKIN* skin, HDC dc, LONG width, LONG height) {
  return SkinPaintForWindow(skin, window, dc, 0, 0, width, height);
}

}  // namespace

void QORInstallSkinWindowHooks() {
  QORSetRouterSkinPainter(PaintWindowSkin);
  QORSetRouterHeaderPainter(HeaderPaintSkinItems);
  QORSetMessageBoxMeasureProc(MeasureBoxText);
  QORSetMarkupTextPaintProc(PaintMarkupTextWindow);
  QORSetWindowImageProc(WindowImage);
  QORSetRouterStaticImagePainter(PaintStaticImage);
  QORSetSplashLayoutProc(LayOutWindowSplash);
  MenuItemPainter menuPainter;
  menuPainter.measure = MeasureMenuItem;
  menuPainter.paint = PaintMenuItem;
  menuPainter.freeLayout = FreeMenuItemLayout;
  menuPainter.paintArrow = PaintMenuArrow;
  MenuSetItemPainter(menuPainter);
  QORSetFrameGridProc(FrameGridCell);
  QORSetWindowRegionProc(SkinWindowRegion);
  QORSetSkinStateSetProc(SkinSetStateSet);
  QORSetSkinImagesProc(SkinLoadImages);
  QORCaptionSkinProcs procs;
  procs.placement = LayerPlacement;
  procs.hitTest = LayerUnderPoint;
  procs.repaint = RepaintLayer;
  QORSetCaptionSkinProcs(procs);
  QORWindowSkinProcs windowProcs;
  windowProcs.mouseInput = SkinButtonsMouseInput;
  windowProcs.tipText = SkinAnswerTipText;
  windowProcs.setStateSet = SkinSetStateSet;
  windowProcs.forgetCreated = QORForgetCreatedWindow;
  windowProcs.letsClickThrough = SkinLetsClickThrough;
  windowProcs.preprocess = PreprocessWindowMessage;
  windowProcs.drawBackground = SkinDrawStateLocked;
  QORSetWindowSkinProcs(windowProcs);
}
