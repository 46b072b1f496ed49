// The graphics object table, memory DCs and the screen DC.
#include "platform/gdi/gdi_internal.h"

#include <plat/errors.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace plat::gdi {
namespace {

// Guards the table, the id counter and the selectedIn and deletePending marks of bitmaps. The
// mutex is not recursive, and Insert, Find and Remove each take it, so none of them may be called
// while it is held.
std::mutex& TableLock() {
  static std::mutex m;
  return m;
}
// Allocated once and not freed, so handles still resolve while static objects are being destroyed
// at exit.
std::unordered_map<uint32_t, std::shared_ptr<Object>>& Table() {
  static auto* t = new std::unordered_map<uint32_t, std::shared_ptr<Object>>();
  return *t;
}
// Ids are never reused during a run, so a stale handle is refused.
uint32_t g_nextId = 0x10010;
// Lies below the first id handed out and has no entry in the table, so Find does not know it and
// callers compare against it first.
constexpr uint32_t kScreenDc = 0x10001;

}  // namespace

// The pixels are released with free, so whoever fills bits must use the malloc family.
Bitmap::~Bitmap() { std::free(bits); }

// An icon owns its two bitmaps. DeleteObject takes the table lock, so an icon must not be
// destroyed while that lock is held.
Icon::~Icon() {
  DeleteObject(color);
  DeleteObject(mask);
}

// Gives the pixel as 0xAARRGGBB, with rows counted from the top. A 32-bit pixel keeps its top byte
// as stored; the other depths come back opaque. The coordinates are not checked, so they must lie
// inside the bitmap.
uint32_t Bitmap::Pixel32(int x, int topRow) const {
  const BYTE* row = Row(topRow);
  switch (bpp) {
    case 32: {
      uint32_t v;
      std::memcpy(&v, row + 4 * static_cast<size_t>(x), 4);
      return v;
    }
    case 24: {
      // Stored as blue, green, red: the bytes 10 20 30 in hex give 0xFF302010.
      const BYTE* p = row + 3 * static_cast<size_t>(x);
      return 0xFF000000u | (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[0];
    }
    default: {
      unsigned index;
      // Below 8 bits the leftmost pixel sits in the highest bits. At 1 bit per pixel, x = 10 is in
      // byte 1 and is shifted down by 7 - 2 = 5.
      if (bpp == 8)
        index = row[x];
      else if (bpp == 4)
        index = (row[x / 2] >> ((x & 1) ? 0 : 4)) & 0xF;
      else
        index = (row[x / 8] >> (7 - (x & 7))) & 1;
      // A colour table may be shorter than the depth allows; an index beyond it reads as opaque
      // black.
      if (index >= colors.size()) return 0xFF000000u;
      const RGBQUAD& q = colors[index];
      return 0xFF000000u | (static_cast<uint32_t>(q.rgbRed) << 16) | (static_cast<uint32_t>(q.rgbGreen) << 8) |
             q.rgbBlue;
    }
  }
}

// Gives the table a share in the object and returns the id that handles are made from. The hooks
// go in on the first call, before the lock is taken.
uint32_t Insert(std::shared_ptr<Object> object) {
  // A program that makes graphics objects paints into window surfaces.
  static const bool hooked = (InstallSurfaceHooks(), true);
  (void)hooked;
  std::lock_guard<std::mutex> lock(TableLock());
  uint32_t id = g_nextId++;
  Table().emplace(id, std::move(object));
  return id;
}

// Returns a shared pointer, so the object stays alive for the caller even if another thread
// removes its handle meanwhile. An unknown or stale handle gives null.
std::shared_ptr<Object> Find(const void* handle) {
  std::lock_guard<std::mutex> lock(TableLock());
  auto it = Table().find(IdOf(handle));
  return it == Table().end() ? nullptr : it->second;
}

// The type tag is what makes the static cast valid, so a handle to another kind of object gives
// null, just like an unknown one.
std::shared_ptr<Bitmap> FindBitmap(const void* handle) {
  auto o = Find(handle);
  return o && o->type == OBJ_BITMAP ? std::static_pointer_cast<Bitmap>(o) : nullptr;
}
std::shared_ptr<Region> FindRegion(const void* handle) {
  auto o = Find(handle);
  return o && o->type == OBJ_REGION ? std::static_pointer_cast<Region>(o) : nullptr;
}
std::shared_ptr<Icon> FindIcon(const void* handle) {
  auto o = Find(handle);
  return o && o->type == kObjIcon ? std::static_pointer_cast<Icon>(o) : nullptr;
}

// Drops the table's share; the object itself dies when its last holder lets go. The pointer is
// declared before the lock because locals are destroyed in reverse order. An icon's destructor
// calls DeleteObject, which would lock the same mutex again and hang.
bool Remove(const void* handle) {
  std::shared_ptr<Object> gone;  // destroyed outside the lock
  std::lock_guard<std::mutex> lock(TableLock());
  auto it = Table().find(IdOf(handle));
  if (it == Table().end()) return false;
  gone = std::move(it->second);
  Table().erase(it);
  return true;
}

}  // namespace plat::gdi

using namespace plat::gdi;

// Created brushes, fonts and pens carry kObj types of their own, while stock ones carry the public
// OBJ_ values. Here both report the public value, and an icon reports 0 like an unknown handle.
DWORD GetObjectType(HGDIOBJ object) {
  if (IdOf(object) == kScreenDc) return OBJ_DC;
  auto o = Find(object);
  if (!o || o->type == kObjIcon) return 0;
  if (o->type == kObjBrush) return OBJ_BRUSH;
  if (o->type == kObjFont) return OBJ_FONT;
  if (o->type == kObjPen) return OBJ_PEN;
  return o->type;
}

BOOL DeleteObject(HGDIOBJ object) {
  auto o = Find(object);
  if (o && (o->type == OBJ_BRUSH || o->type == OBJ_PEN || o->type == OBJ_FONT)) return TRUE;  // stock: kept
  // Icons and memory DCs are refused here. A DC has to go through DeleteDC, which also releases
  // its bitmaps.
  if (!o || o->type == kObjIcon || o->type == OBJ_MEMDC) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (o->type == OBJ_BITMAP) {
    auto* b = static_cast<Bitmap*>(o.get());
    // The mark is read and the delete request set under one lock, the same one SelectObject and
    // Deselect use for these fields. The lock ends with this block, since Remove takes it again.
    std::lock_guard<std::mutex> lock(TableLock());
    if (b->selectedIn) {
      b->deletePending = true;  // deleted when its DC lets it go
      return TRUE;
    }
  }
  Remove(object);
  return TRUE;
}

// For each kind, a null buffer asks for the size needed, a buffer that is too small gives 0 with
// an error set, and otherwise the structure is copied and its size returned. Stock objects,
// created fonts, pens and brushes, and bitmaps are tried in that order.
int GetObjectA(HGDIOBJ object, int size, void* buffer) {
  auto o = Find(object);
  if (o && (o->type == OBJ_BRUSH || o->type == OBJ_PEN || o->type == OBJ_FONT)) {
    auto* st = static_cast<Stock*>(o.get());
    const void* from = o->type == OBJ_BRUSH ? static_cast<const void*>(&st->brush)
                       : o->type == OBJ_PEN ? static_cast<const void*>(&st->pen)
                                            : static_cast<const void*>(&st->font);
    int need = o->type == OBJ_BRUSH ? static_cast<int>(sizeof(LOGBRUSH))
               : o->type == OBJ_PEN ? static_cast<int>(sizeof(LOGPEN))
                                    : static_cast<int>(sizeof(LOGFONTA));
    if (!buffer) return need;
    if (size < need) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    std::memcpy(buffer, from, static_cast<size_t>(need));
    return need;
  }
  if (o && o->type == kObjFont) {
    if (!buffer) return static_cast<int>(sizeof(LOGFONTA));
    if (size < static_cast<int>(sizeof(LOGFONTA))) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    std::memcpy(buffer, &static_cast<Font*>(o.get())->font, sizeof(LOGFONTA));
    return sizeof(LOGFONTA);
  }
  if (o && o->type == kObjPen) {
    if (!buffer) return static_cast<int>(sizeof(LOGPEN));
    if (size < static_cast<int>(sizeof(LOGPEN))) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    std::memcpy(buffer, &static_cast<Pen*>(o.get())->pen, sizeof(LOGPEN));
    return sizeof(LOGPEN);
  }
  if (o && o->type == kObjBrush) {
    if (!buffer) return static_cast<int>(sizeof(LOGBRUSH));
    if (size < static_cast<int>(sizeof(LOGBRUSH))) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    const auto* brush = static_cast<Brush*>(o.get());
    // A pattern brush reports its style but not its pattern: the hatch field is 0.
    const LOGBRUSH lb = brush->pattern ? LOGBRUSH{BS_DIBPATTERNPT, DIB_RGB_COLORS, 0} : LOGBRUSH{BS_SOLID, brush->color, 0};
    std::memcpy(buffer, &lb, sizeof lb);
    return sizeof lb;
  }
  auto b = FindBitmap(object);
  if (!b) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  BITMAP bm{};
  bm.bmWidth = b->width;
  bm.bmHeight = b->height;
  bm.bmWidthBytes = static_cast<LONG>(b->stride);
  bm.bmPlanes = 1;
  bm.bmBitsPixel = static_cast<WORD>(b->bpp);
  // The address of the pixels is given out just for DIB sections; for other bitmaps it is null.
  bm.bmBits = b->dib ? b->bits : nullptr;
  if (!buffer) return b->dib ? static_cast<int>(sizeof(DIBSECTION)) : static_cast<int>(sizeof(BITMAP));
  // A DIB section answers with the larger structure if the buffer has room. With a buffer between
  // the two sizes it falls through and fills a plain BITMAP.
  if (b->dib && size >= static_cast<int>(sizeof(DIBSECTION))) {
    DIBSECTION ds{};
    ds.dsBm = bm;
    ds.dsBmih.biSize = sizeof(BITMAPINFOHEADER);
    ds.dsBmih.biWidth = b->width;
    // The sign carries the row order: 100 rows stored top-down are reported as -100.
    ds.dsBmih.biHeight = b->bottomUp ? b->height : -b->height;
    ds.dsBmih.biPlanes = 1;
    ds.dsBmih.biBitCount = static_cast<WORD>(b->bpp);
    ds.dsBmih.biCompression = BI_RGB;
    ds.dsBmih.biSizeImage = static_cast<DWORD>(b->stride * static_cast<size_t>(b->height));
    ds.dsBmih.biClrUsed = static_cast<DWORD>(b->colors.size());
    std::memcpy(buffer, &ds, sizeof ds);
    return sizeof ds;
  }
  if (size < static_cast<int>(sizeof(BITMAP))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::memcpy(buffer, &bm, sizeof bm);
  return sizeof bm;
}

// A new DC starts with a 1 x 1 bitmap of its own selected, so there is a bitmap to draw on and to
// hand back from the first SelectObject.
HDC CreateCompatibleDC(HDC) {
  auto dc = std::make_shared<MemoryDc>();
  HBITMAP stock = CreateCompatibleBitmap(nullptr, 1, 1);
  auto b = FindBitmap(stock);
  if (!b) return nullptr;
  // Comes before the lock because Insert takes that lock itself, and because the bitmap's mark
  // needs the DC's id.
  uint32_t id = Insert(dc);
  {
    std::lock_guard<std::mutex> lock(TableLock());
    dc->stock = IdOf(stock);
    dc->selected = dc->stock;
    b->selectedIn = id;
  }
  return HandleOf<HDC>(id);
}

namespace {
// Releases a bitmap from its DC; deletes it when a delete waited for that.
void Deselect(uint32_t bitmapId) {
  // Clears the mark and reads the pending request in one locked step, then removes the bitmap
  // after unlocking, as Remove locks again. Once the mark is 0, another DC may select the bitmap.
  auto b = FindBitmap(HandleOf<HBITMAP>(bitmapId));
  if (!b) return;
  bool del;
  {
    std::lock_guard<std::mutex> lock(TableLock());
    b->selectedIn = 0;
    del = b->deletePending;
  }
  if (del) Remove(HandleOf<HBITMAP>(bitmapId));
}
}  // namespace

BOOL DeleteDC(HDC dc) {
  auto o = Find(dc);
  if (!o || o->type != OBJ_MEMDC) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto* m = static_cast<MemoryDc*>(o.get());
  // A bitmap the program selected outlives the DC unless its deletion was waiting. The DC's own
  // first bitmap goes with it, whether it is still selected or not.
  Deselect(m->selected);
  if (m->stock != m->selected) Deselect(m->stock);
  Remove(HandleOf<HBITMAP>(m->stock));
  Remove(dc);
  return TRUE;
}

std::shared_ptr<MemoryDc> plat::gdi::FindMemoryDc(const void* handle) {
  auto o = Find(handle);
  return o && o->type == OBJ_MEMDC ? std::static_pointer_cast<MemoryDc>(o) : nullptr;
}

HGDIOBJ GetCurrentObject(HDC dc, UINT type) {
  auto m = FindMemoryDc(dc);
  if (!m) return nullptr;
  if (type == OBJ_BITMAP) return HandleOf<HGDIOBJ>(m->selected);
  // A font id of 0 in the state means none was chosen, and the default GUI font is reported
  // instead.
  if (type == OBJ_FONT) return m->state.font ? HandleOf<HGDIOBJ>(m->state.font) : GetStockObject(DEFAULT_GUI_FONT);
  return nullptr;
}

// Tries the object as a font, a brush, a region and then a bitmap. Fonts, brushes and bitmaps
// return what was selected before, so the caller can put it back.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
  if (auto f = Find(object); f && (f->type == kObjFont || (f->type == OBJ_FONT))) {
    auto m = FindMemoryDc(dc);
    // The screen DC has no state to change: it answers with the default font, and the selection is
    // not kept.
    if (!m) return GetObjectType(dc) == OBJ_DC ? GetStockObject(DEFAULT_GUI_FONT) : nullptr;
    const uint32_t previous = m->state.font;
    m->state.font = IdOf(object);
    return previous ? HandleOf<HGDIOBJ>(previous) : GetStockObject(DEFAULT_GUI_FONT);
  }
  if (auto f = Find(object); f && (f->type == kObjBrush || f->type == OBJ_BRUSH)) {
    auto m = FindMemoryDc(dc);
    if (!m) return GetObjectType(dc) == OBJ_DC ? GetStockObject(WHITE_BRUSH) : nullptr;
    const uint32_t previous = m->state.brush;
    m->state.brush = IdOf(object);
    return previous ? HandleOf<HGDIOBJ>(previous) : GetStockObject(WHITE_BRUSH);
  }
  if (FindRegion(object)) {
    // A region becomes the clip, and the result is the kind of region, not an earlier handle.
    const int kind = SelectClipRgn(dc, static_cast<HRGN>(object));
    return kind == RGN_ERROR ? HGDI_ERROR : HandleOf<HGDIOBJ>(static_cast<uint32_t>(kind));
  }
  auto o = Find(dc);
  auto b = FindBitmap(object);
  if (!o || o->type != OBJ_MEMDC || !b) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  auto* m = static_cast<MemoryDc*>(o.get());
  if (m->windowTop != nullptr || m->print) {
    // A window's paint DC draws only into its surface, a printer DC onto its pages.
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  uint32_t previous;
  {
    std::lock_guard<std::mutex> lock(TableLock());
    // A bitmap can be in one DC at a time. Selecting it again into the same DC passes.
    if (b->selectedIn && b->selectedIn != IdOf(dc)) return HGDI_ERROR;
    previous = m->selected;
    m->selected = IdOf(object);
    b->selectedIn = IdOf(dc);
  }
  // Runs after the lock is released, since Deselect takes it. Reselecting the current bitmap must
  // skip this, or the mark just set would be cleared. If the old bitmap had a delete waiting, it
  // is removed here and the returned handle no longer resolves.
  if (previous != IdOf(object)) Deselect(previous);
  return HandleOf<HGDIOBJ>(previous);
}

// Falls back to the shared screen DC for a null window and when no window DC can be opened.
// GetWindowDC differs just in the flag it passes.
HDC GetDC(HWND hwnd) {
  HDC dc = hwnd != nullptr ? plat::gdi::OpenWindowDc(hwnd, false) : nullptr;
  return dc != nullptr ? dc : HandleOf<HDC>(kScreenDc);
}

HDC GetWindowDC(HWND hwnd) {
  HDC dc = hwnd != nullptr ? plat::gdi::OpenWindowDc(hwnd, true) : nullptr;
  return dc != nullptr ? dc : HandleOf<HDC>(kScreenDc);
}

int ReleaseDC(HWND, HDC dc) {
  // The screen DC is shared and holds nothing to free, so releasing it succeeds at once.
  if (IdOf(dc) == kScreenDc) return 1;
  return plat::gdi::CloseWindowDc(dc) ? 1 : 0;
}

int GetDeviceCaps(HDC dc, int index) {
  // A printer DC replaces just the two sizes with those of its sheet; other indices go on to the
  // values below.
  if (auto m = FindMemoryDc(dc); m && m->print) {
    const SIZE sheet = PrintSheet(*m);
    if (index == HORZRES) return sheet.cx;
    if (index == VERTRES) return sheet.cy;
  }
  switch (index) {
    case HORZRES:
      return GetSystemMetrics(SM_CXSCREEN);
    case VERTRES:
      return GetSystemMetrics(SM_CYSCREEN);
    case BITSPIXEL:
      return 32;
    case PLANES:
      return 1;
    case LOGPIXELSX:
    case LOGPIXELSY:
      return 96;
    default:
      return 0;
  }
}

HPALETTE CreateHalftonePalette(HDC) { return HandleOf<HPALETTE>(Insert(std::make_shared<Palette>())); }

HPALETTE CreatePalette(const LOGPALETTE* palette) {
  if (!palette || palette->palVersion != 0x300 || palette->palNumEntries == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto made = std::make_shared<Palette>();
  // Copies the entries, so the caller may free its structure afterwards. The array must really
  // hold palNumEntries items.
  made->entries.assign(palette->palPalEntry, palette->palPalEntry + palette->palNumEntries);
  return HandleOf<HPALETTE>(Insert(std::move(made)));
}

UINT GetPaletteEntries(HPALETTE palette, UINT start, UINT count, PALETTEENTRY* entries) {
  auto o = Find(palette);
  if (!o || o->type != OBJ_PAL) return 0;
  const auto& all = static_cast<Palette*>(o.get())->entries;
  // With no output array the total count is returned, and start and count are ignored.
  if (!entries) return static_cast<UINT>(all.size());
  if (start >= all.size()) return 0;
  // The check above keeps this subtraction from wrapping. With 20 entries, start 16 and count 10,
  // four are copied.
  const UINT n = std::min<UINT>(count, static_cast<UINT>(all.size()) - start);
  std::copy(all.begin() + start, all.begin() + start + n, entries);
  return n;
}

HGDIOBJ GetStockObject(int index) {
  // The stock objects are made together on the first call and their ids kept by index, so later
  // calls return the same handles. Making them goes through Insert, so this must not be called
  // with the table lock held.
  static const std::vector<uint32_t>* ids = [] {
    // The 18 slots take indices 0 to 17; one left at 0 has no object.
    auto* v = new std::vector<uint32_t>(18, 0);
    auto brush = [&](int i, UINT style, COLORREF c) {
      auto st = std::make_shared<Stock>(OBJ_BRUSH);
      st->brush = LOGBRUSH{style, c, 0};
      (*v)[static_cast<size_t>(i)] = Insert(st);
    };
    auto pen = [&](int i, UINT style, COLORREF c) {
      auto st = std::make_shared<Stock>(OBJ_PEN);
      // The null pen gets width 0, the others width 1.
      st->pen = LOGPEN{style, POINT{style == PS_NULL ? 0 : 1, 0}, c};
      (*v)[static_cast<size_t>(i)] = Insert(st);
    };
    auto font = [&](int i, LONG height, LONG weight, const char* face) {
      auto st = std::make_shared<Stock>(OBJ_FONT);
      st->font.lfHeight = height;
      st->font.lfWeight = weight;
      std::snprintf(st->font.lfFaceName, sizeof st->font.lfFaceName, "%s", face);
      (*v)[static_cast<size_t>(i)] = Insert(st);
    };
    brush(WHITE_BRUSH, BS_SOLID, RGB(255, 255, 255));
    brush(LTGRAY_BRUSH, BS_SOLID, RGB(192, 192, 192));
    brush(GRAY_BRUSH, BS_SOLID, RGB(128, 128, 128));
    brush(DKGRAY_BRUSH, BS_SOLID, RGB(64, 64, 64));
    brush(BLACK_BRUSH, BS_SOLID, RGB(0, 0, 0));
    brush(NULL_BRUSH, BS_NULL, 0);
    pen(WHITE_PEN, PS_SOLID, RGB(255, 255, 255));
    pen(BLACK_PEN, PS_SOLID, RGB(0, 0, 0));
    pen(NULL_PEN, PS_NULL, 0);
    font(SYSTEM_FONT, 16, FW_BOLD, "System");
    // A negative height asks for the character height, here 11 pixels, while the positive 16 above
    // is the height of the whole cell.
    font(DEFAULT_GUI_FONT, -11, FW_NORMAL, "Tahoma");
    return v;
  }();
  // The range test comes first so that the lookup stays inside the vector; an index whose slot is
  // still 0 gives null as well.
  if (index < 0 || static_cast<size_t>(index) >= ids->size() || !(*ids)[static_cast<size_t>(index)]) return nullptr;
  return HandleOf<HGDIOBJ>((*ids)[static_cast<size_t>(index)]);
}
