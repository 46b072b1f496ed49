// Memory device contexts, image slots and handle helpers.
#include "ui/memory_dc.h"

#include "ui/gdi_records.h"
#include "ui/window_helpers.h"

#include <cstdlib>
#include <cstring>

namespace {

// GetObjectA fills a whole DIBSECTION only for a DIB section and reports a smaller size for a
// device bitmap, so the size test tells them apart. out is filled for a DIB section of other
// depths too, even though the answer is then false.
bool IsDib32(HBITMAP bitmap, BITMAP* out) {
  DIBSECTION ds{};
  if (GetObjectA(bitmap, sizeof ds, &ds) != static_cast<int>(sizeof ds)) return false;
  if (out) *out = ds.dsBm;
  return ds.dsBm.bmBits && ds.dsBm.bmBitsPixel == 32;
}

}  // namespace

HBITMAP CreateScreenCompatibleBitmap(int height, HDC dc, int width) {
  if (height <= 0) return nullptr;
  return CreateCompatibleBitmap(dc ? dc : GetDC(nullptr), width, height);
}

HBITMAP CreateBitmapCopy(int height, HDC dc, HBITMAP source, int width) {
  BITMAP bm{};
  if (!source || width <= 0 || height <= 0 || !GetObjectA(source, sizeof bm, &bm)) return nullptr;
  // The copy has to be a 32-bit DIB section when the source is one: BlitImageSlot tests the bitmap
  // it is given with IsDib32, and would draw a device bitmap without its alpha.
  HBITMAP copy = IsDib32(source, nullptr) ? CreateDIB32(dc, width, -height, nullptr)
                                           : CreateCompatibleBitmap(dc, width, height);
  if (!copy) return nullptr;
  HDC from = CreateCompatibleDC(dc);
  HDC to = CreateCompatibleDC(dc);
  HGDIOBJ oldFrom = SelectObject(from, source);
  HGDIOBJ oldTo = SelectObject(to, copy);
  if (oldFrom && oldFrom != HGDI_ERROR) BitBlt(to, 0, 0, width, height, from, 0, 0, SRCCOPY);
  if (oldFrom && oldFrom != HGDI_ERROR) SelectObject(from, oldFrom);
  // The copy must leave the temporary DC before it is handed out, since a bitmap can be selected
  // into only one DC at a time and CreateMemoryDC selects it into its own.
  SelectObject(to, oldTo);
  DeleteDC(from);
  DeleteDC(to);
  return copy;
}

HBITMAP CopyBitmapKeepAlpha(HBITMAP bitmap) {
  if (!bitmap) return nullptr;
  // A size of 0 x 0 makes CopyImage keep the source's own size.
  return static_cast<HBITMAP>(CopyImage(bitmap, IMAGE_BITMAP, 0, 0, IsDib32(bitmap, nullptr) ? LR_CREATEDIBSECTION : 0));
}

HDC CreateMemoryDC(HDC dc, const RECT* source, QORMemoryDC* record, int width, int height, HBITMAP bitmap) {
  if (!record) return nullptr;
  // Zeroing first means that a record whose creation fails has no dc and is not ready, so
  // BlitImageSlot and MemoryDCRelease return at once for it.
  std::memset(record, 0, sizeof *record);
  record->dc = CreateCompatibleDC(dc);
  if (!record->dc) return nullptr;
  record->bitmap = bitmap ? CreateBitmapCopy(height, dc, bitmap, width)
                          : (width > 0 ? CreateCompatibleBitmap(dc, width, height) : nullptr);
  if (!record->bitmap) {
    DeleteDC(record->dc);
    record->dc = nullptr;
    return nullptr;
  }
  record->previous = SelectObject(record->dc, record->bitmap);
  record->own = RECT{0, 0, width, height};
  // The blit covers the full width x height, so with both a bitmap and a source the pixels of dc
  // replace the copied ones. For a source of (10, 20, 110, 70) and a size of 100 x 50, the pixels
  // from (10, 20) land at (0, 0), and BlitImageSlot later draws them back at (10, 20).
  if (source) {
    BitBlt(record->dc, 0, 0, width, height, dc, source->left, source->top, SRCCOPY);
    record->source = *source;
  } else {
    record->source = record->own;
  }
  record->ready = TRUE;
  return record->dc;
}

HBITMAP BlitImageSlot(QORMemoryDC* record, HDC target, BOOL keepBitmap) {
  // A record can be drawn once: the teardown below clears ready, so a second call answers null. An
  // empty target rectangle skips the drawing but still takes the DC apart.
  if (!record || !record->ready) return nullptr;
  const RECT& t = record->source;
  const int w = t.right - t.left, h = t.bottom - t.top;
  if (w > 0 && h > 0) {
    if (IsDib32(record->bitmap, nullptr)) {
      // The constant alpha of 255 leaves only the per-pixel alpha in effect; AC_SRC_ALPHA expects
      // colours already multiplied by it.
      const BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
      AlphaBlend(target, t.left, t.top, w, h, record->dc, 0, 0, w, h, blend);
    } else {
      BitBlt(target, t.left, t.top, w, h, record->dc, 0, 0, SRCCOPY);
    }
  }
  // The old object goes back first because DeleteObject fails on a bitmap that is still selected,
  // and a kept bitmap must be free for the caller to select elsewhere.
  SelectObject(record->dc, record->previous);
  HBITMAP kept = nullptr;
  if (keepBitmap) kept = record->bitmap;
  else DeleteObject(record->bitmap);
  DeleteDC(record->dc);
  record->dc = nullptr;
  record->bitmap = nullptr;
  record->ready = FALSE;
  record->done = TRUE;
  return kept;
}

void MemoryDCRelease(QORMemoryDC* record) {
  // After BlitImageSlot the dc is null, so a release that follows it does nothing. done stays as
  // it was here, which tells a released record from a drawn one.
  if (!record || !record->dc) return;
  SelectObject(record->dc, record->previous);
  DestroyIconOrBitmap(record->bitmap);
  DeleteDC(record->dc);
  record->dc = nullptr;
  record->bitmap = nullptr;
  record->ready = FALSE;
}

void DestroyIconOrBitmap(HANDLE handle) {
  if (!handle) return;
  // Icons and cursors are not GDI objects, so DeleteObject can't free them; the kind of handle has
  // to be tested first.
  if (IsGdiIcon(static_cast<HICON>(handle))) DestroyCursor(static_cast<HICON>(handle));
  else DeleteObject(handle);
}

void DestroyIconHandle(HICON* holder) {
  if (!holder || !*holder) return;
  HICON icon = *holder;
  *holder = nullptr;
  DestroyCursor(icon);
}

void SelectAndFreeClipRegion(HDC dc, HANDLE region) {
  if (!region) return;
  if (IsGdiIcon(static_cast<HICON>(region))) {
    DestroyCursor(static_cast<HICON>(region));
    return;
  }
  // SelectClipRgn works on a copy of the region, so the handle can be deleted straight away.
  SelectClipRgn(dc, static_cast<HRGN>(region));
  DeleteObject(region);
}

HRGN GetClipRegion(HDC dc) {
  // GetClipRgn needs an existing region to fill and leaves it untouched when the DC has no clip,
  // which is how the empty one comes back. The caller owns the result.
  HRGN region = CreateRectRgn(0, 0, 0, 0);
  if (region) GetClipRgn(dc, region);
  return region;
}

void ReleaseDCAndClear(HDC* holder, HWND window) {
  if (!holder || !*holder) return;
  ReleaseDC(window, *holder);
  *holder = nullptr;
}

void DeleteDCAndClear(HDC* holder) {
  if (!holder || !*holder) return;
  DeleteDC(*holder);
  *holder = nullptr;
}

void ImageSlotSet(QORImageSlot* slot, HANDLE image) {
  if (!slot) return;
  // The slot owns its image. Setting the same handle again must not free it, and then only
  // measures it anew.
  if (slot->set && slot->image && slot->image != image) DestroyIconOrBitmap(slot->image);
  slot->image = image;
  slot->width = slot->height = 0;
  BITMAP bm{};
  // GetObjectA answers 0 for an icon handle, which leads to the icon branch, where the size comes
  // from the colour bitmap.
  if (image && GetObjectA(image, sizeof bm, &bm)) {
    slot->width = bm.bmWidth;
    slot->height = bm.bmHeight;
  } else if (image && IsGdiIcon(static_cast<HICON>(image))) {
    ICONINFO info{};
    if (GetIconInfo(static_cast<HICON>(image), &info)) {
      if (GetObjectA(info.hbmColor, sizeof bm, &bm)) {
        slot->width = bm.bmWidth;
        slot->height = bm.bmHeight;
      }
      // GetIconInfo creates both bitmaps for the caller, so they would leak if not deleted here.
      DeleteObject(info.hbmColor);
      DeleteObject(info.hbmMask);
    }
  }
  slot->set = TRUE;
}

void ImageSlotReset(QORImageSlot* slot) {
  if (!slot || !slot->set) return;
  DestroyIconOrBitmap(slot->image);
  *slot = QORImageSlot{};
}

HBITMAP CopyImageSlotBitmap(const QORImageSlot* slot) {
  if (!slot || !slot->image || IsGdiIcon(static_cast<HICON>(slot->image))) return nullptr;
  return static_cast<HBITMAP>(CopyImage(slot->image, IMAGE_BITMAP, 0, 0, 0));
}

bool RectGetSize(const RECT& rect, SIZE* size) {
  // Equal edges count as valid, giving a width or height of 0.
  const bool valid = rect.right >= rect.left && rect.bottom >= rect.top;
  if (size) *size = valid ? SIZE{rect.right - rect.left, rect.bottom - rect.top} : SIZE{0, 0};
  return valid;
}

int ParseIntList4(int out[4], const char* text) {
  for (int i = 0; i < 4; ++i) out[i] = 0;
  if (!text) return 0;
  int n = 0;
  const char* p = text;
  // Parsing stops at the first thing that is not a number or a comma: "1, 2,x" gives {1, 2, 0, 0}
  // and answers 2. Blanks before a number are skipped by strtol, those after it by the inner loop.
  while (n < 4 && *p) {
    char* end = nullptr;
    const long v = std::strtol(p, &end, 10);
    if (end == p) break;
    // The lower limit is -2147483647, so -2147483648 is raised by one.
    out[n++] = static_cast<int>(v < -2147483647L ? -2147483647L : v > 2147483647L ? 2147483647L : v);
    p = end;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p != ',') break;
    ++p;
  }
  return n;
}

UINT_PTR GetMouseCaptureProperty(HWND window) {
  const auto value = reinterpret_cast<UINT_PTR>(GetOwnWindowProp(window, "HWNDCAPTUREMOUSE"));
  // Storing the value plus one lets a stored 0 differ from a missing property; here both answer 0,
  // and a stored 5 gives 4.
  return value ? value - 1 : 0;
}

HANDLE GetCheckedProperty(HWND window) { return GetOwnWindowProp(window, "checked"); }
