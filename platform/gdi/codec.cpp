// Image decoders for pictures held in memory: PNG (libpng), BMP and icon
// files. Every size is outside input and is checked before use.
#include "platform/gdi/gdi_internal.h"
#include "platform/user/system_cursors.h"

#include <plat/errors.h>

#include <png.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

using namespace plat::gdi;

namespace {

// Turns PNG, BMP and icon bytes into GDI bitmaps and icon handles, and draws the built-in system
// cursors and a plain file icon. DecodeIconResource picks one directory entry and passes its image
// to CreateIconFromResourceEx, which decodes it as a PNG or through ReadDib into a premultiplied
// 32-bit bitmap, and IconFromBitmaps then files the result in the handle table. LoadCursorA keeps
// its handles in a map under a lock and marks them shared, which DestroyCursor respects. A static
// initialiser hands the cursor module its loader and image reader.
constexpr png_uint_32 kMaxPngSide = 16384;

// Little-endian reads byte by byte, so p needs no alignment; the bytes 20 00 (hex) give 32. The
// caller checks the bounds.
uint16_t Le16(const BYTE* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const BYTE* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

namespace {

// One PNG decoding. libpng leaves through longjmp on damaged data, so the
// body that calls it (PngDecodeBody and the read callback) holds no object
// with a destructor; the picture is made through the allocate callback,
// whose C++ work ends before libpng runs again.
struct PngJob {
  // Borrowed from the caller of DecodePNGToBitmap; position counts the bytes libpng has already
  // taken.
  const BYTE* data;
  size_t size;
  size_t position;
  png_uint_32 width;
  png_uint_32 height;
  BYTE* bits;  // rows of 4 * width bytes, top row first
  BYTE* (*allocate)(PngJob* job);
  // Set by the allocate callback and owned by DecodePNGToBitmap, which deletes it when the body
  // fails after the allocation.
  HBITMAP bitmap;
};

void PngMemoryRead(png_structp png, png_bytep out, size_t count) {
  auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
  // Position is compared first so that the subtraction cannot wrap. png_error does not return, so
  // a short buffer never reaches the memcpy.
  if (job->position > job->size || count > job->size - job->position) png_error(png, "short");
  std::memcpy(out, job->data + job->position, count);
  job->position += count;
}

// Lands in the setjmp of PngDecodeBody with the value 1. libpng requires an error handler that
// does not return.
void PngErrorExit(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PngWarningQuiet(png_structp, png_const_charp) {}

BYTE* AllocatePngPicture(PngJob* job) {
  BYTE* bits = nullptr;
  job->bitmap = NewDibSection32(static_cast<int>(job->width), static_cast<int>(job->height), &bits);
  // bits is null exactly when no bitmap was made, and that null is what stops PngDecodeBody before
  // it reads rows.
  job->bits = job->bitmap ? bits : nullptr;
  return job->bits;
}

// 1 when the rows were read into job->bits as BGRA (16-bit samples cut to
// their high byte, palettes, grey and transparency expanded, opaque pictures
// filled with alpha 255).
int PngDecodeBody(PngJob* job) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngErrorExit, PngWarningQuiet);
  if (!png) return 0;
  png_infop info = png_create_info_struct(png);
  // No setjmp is armed yet, so failure up to here is told by null results and cleaned up by hand.
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return 0;
  }
  // Later libpng errors come back here. png and info are not changed between this point and such a
  // jump, so both still hold what has to be freed.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return 0;
  }
  // Must come before png_read_info, so that libpng itself refuses a header with a side above
  // 16384. One ancillary chunk may then take at most 8 MiB of memory.
  png_set_user_limits(png, kMaxPngSide, kMaxPngSide);
  png_set_chunk_malloc_max(png, 8u << 20);
  png_set_read_fn(png, job, PngMemoryRead);
  png_read_info(png, info);
  job->width = png_get_image_width(png, info);
  job->height = png_get_image_height(png, info);
  // The type as stored in the file, read before the transformations below are applied to info.
  const int colorType = png_get_color_type(png, info);
  png_set_strip_16(png);
  png_set_packing(png);
  png_set_expand(png);
  // Grey pictures need three colour channels before the filler or alpha makes the fourth; palettes
  // already become RGB through png_set_expand.
  if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  png_set_bgr(png);
  png_set_filler(png, 0xFF, PNG_FILLER_AFTER);  // no effect where alpha is present
  // Gives 7 for an interlaced picture and 1 otherwise. It has to be called before
  // png_read_update_info.
  const int passes = png_set_interlace_handling(png);
  // Brings info up to date with the transformations, so that png_get_rowbytes below tells the
  // output size and not the stored one.
  png_read_update_info(png, info);
  // png_read_row writes a full row without knowing the size of the target. A picture 10 pixels
  // wide must therefore report exactly 40 bytes, or the rows would not fit the bitmap.
  if (job->width == 0 || job->height == 0 || png_get_rowbytes(png, info) != static_cast<size_t>(job->width) * 4 ||
      !job->allocate(job)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return 0;
  }
  // Each pass walks over all rows and fills in more of their pixels, so the rows must keep what
  // earlier passes wrote.
  for (int pass = 0; pass < passes; ++pass)
    for (png_uint_32 y = 0; y < job->height; ++y) png_read_row(png, job->bits + static_cast<size_t>(y) * job->width * 4, nullptr);
  // Reads the chunks after the picture as well; damage there jumps to the setjmp and fails the
  // decoding although the rows are complete.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return 1;
}

}  // namespace

// Checks the signature, lets PngDecodeBody fill a new bitmap and then premultiplies it in place.
// The caller owns the result. hasAlpha may be null; it is set to TRUE only if some pixel has an
// alpha below 255, not merely because the file has an alpha channel.
HBITMAP DecodePNGToBitmap(const BYTE* data, DWORD size, BOOL* hasAlpha) {
  if (hasAlpha) *hasAlpha = FALSE;
  if (!data || size < 8 || png_sig_cmp(data, 0, 8) != 0) return nullptr;
  // Zeroed, so that bitmap is still null if decoding fails before the allocation.
  PngJob job{};
  job.data = data;
  job.size = size;
  job.allocate = AllocatePngPicture;
  if (!PngDecodeBody(&job)) {
    if (job.bitmap) DeleteObject(job.bitmap);
    return nullptr;
  }
  // Premultiplied BGRA, as the blend functions take it.
  bool translucent = false;
  const size_t count = static_cast<size_t>(job.width) * job.height;
  BYTE* bits = job.bits;
  for (size_t i = 0; i < count; ++i) {
    BYTE* p = bits + 4 * i;
    const unsigned a = p[3];
    if (a == 255) continue;
    translucent = true;
    // Rounds down: a colour of 200 with alpha 128 becomes 25600 / 255 = 100. No channel can end up
    // above its alpha.
    p[0] = static_cast<BYTE>(p[0] * a / 255);
    p[1] = static_cast<BYTE>(p[1] * a / 255);
    p[2] = static_cast<BYTE>(p[2] * a / 255);
  }
  if (hasAlpha) *hasAlpha = translucent ? TRUE : FALSE;
  return job.bitmap;
}

namespace {

// Header, colour table and rows of a BI_RGB DIB image held at data (size
// bytes); the row block starts at bitsOffset. False for anything that does not
// fit the buffer.
struct DibView {
  // The header as the file has it: for an icon biHeight still counts both halves, so take the size
  // from height and use only the sign of biHeight, which is negative for top-down rows.
  BITMAPINFOHEADER header{};
  std::vector<BYTE> info;  // BITMAPINFO with its colour table
  // Points into the buffer given to ReadDib, so the view must not outlive it.
  const BYTE* rows = nullptr;
  size_t stride = 0;
  int width = 0;
  int height = 0;
};

// Checks the header, the colour table and the colour rows against size, then builds a fresh
// BITMAPINFO for CreateDIBitmap. A bitsOffset of 0 means that the rows follow the colour table.
// The AND mask of an icon is not checked here; CreateIconFromResourceEx does that.
bool ReadDib(const BYTE* data, size_t size, size_t bitsOffset, bool iconImage, DibView* out) {
  if (size < sizeof(BITMAPINFOHEADER)) return false;
  std::memcpy(&out->header, data, sizeof(BITMAPINFOHEADER));
  BITMAPINFOHEADER& h = out->header;
  // Longer headers than the basic one are accepted; their extra fields are skipped, and biSize
  // tells where the colour table starts.
  if (h.biSize < sizeof(BITMAPINFOHEADER) || h.biSize > size || h.biCompression != BI_RGB) return false;
  int bpp = h.biBitCount;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) return false;
  // The height may reach 32768 because an icon stores twice its real height. The bounds also keep
  // the negation below from overflowing.
  if (h.biWidth <= 0 || h.biWidth > 16384 || h.biHeight == 0 || h.biHeight < -16384 || h.biHeight > 32768)
    return false;
  int height = h.biHeight < 0 ? -h.biHeight : h.biHeight;
  if (iconImage) height /= 2;  // colour rows, then the AND mask
  // An icon with a stored height of 1 is halved to 0 and ends here.
  if (height <= 0) return false;
  size_t colors = 0;
  if (bpp <= 8) {
    size_t full = size_t{1} << bpp;
    // Zero or too large a count means the full table: with 8 bits, 16 stays 16, while 0 and 300
    // both give 256.
    colors = h.biClrUsed && h.biClrUsed < full ? h.biClrUsed : full;
  }
  size_t tableEnd = h.biSize + 4 * colors;
  if (tableEnd > size) return false;
  if (bitsOffset == 0) bitsOffset = tableEnd;
  out->width = h.biWidth;
  out->height = height;
  // Rows are padded to 4 bytes: 10 pixels of 24 bits are 240 bits, (240 + 31) / 32 = 8 units, so
  // 32 bytes.
  out->stride = ((static_cast<size_t>(h.biWidth) * static_cast<size_t>(bpp) + 31) / 32) * 4;
  // bitsOffset is tested first, since size - bitsOffset would wrap otherwise.
  if (bitsOffset > size || out->stride * static_cast<size_t>(height) > size - bitsOffset) return false;
  out->rows = data + bitsOffset;
  // Holds at least one colour entry, because BITMAPINFO itself declares one.
  out->info.assign(sizeof(BITMAPINFOHEADER) + 4 * (colors ? colors : 1), 0);
  BITMAPINFOHEADER copy = h;
  // The copy describes the new layout: a basic header with the table right behind it, the height
  // of the colour rows alone, and the sign that keeps the row direction.
  copy.biSize = sizeof(BITMAPINFOHEADER);
  copy.biHeight = h.biHeight < 0 ? -height : height;
  copy.biClrUsed = static_cast<DWORD>(colors);
  std::memcpy(out->info.data(), &copy, sizeof copy);
  if (colors) std::memcpy(out->info.data() + sizeof(BITMAPINFOHEADER), data + h.biSize, 4 * colors);
  return true;
}

}  // namespace

// Returns a bitmap, or null when the file header or the DIB behind it does not hold up.
HBITMAP LoadBMPFromBuffer(const BYTE* data, DWORD size) {
  if (!data || size < 14 + sizeof(BITMAPINFOHEADER) || data[0] != 'B' || data[1] != 'M') return nullptr;
  // Counted from the start of the file, whereas ReadDib starts after the 14-byte file header; an
  // offset of 54 is passed on as 40.
  uint32_t offBits = Le32(data + 10);
  if (offBits < 14 || offBits > size) return nullptr;
  DibView v;
  if (!ReadDib(data + 14, size - 14, offBits - 14, false, &v)) return nullptr;
  // Points into v, which therefore has to live until CreateDIBitmap has returned.
  auto* info = reinterpret_cast<const BITMAPINFO*>(v.info.data());
  return CreateDIBitmap(nullptr, &info->bmiHeader, CBM_INIT, v.rows, info, DIB_RGB_COLORS);
}

// Makes an icon from copies of the given bitmaps, so the caller keeps its own and may delete them.
// The colour bitmap is required and the mask may be absent.
HICON CreateIconIndirect(const ICONINFO* info) {
  auto color = info ? FindBitmap(info->hbmColor) : nullptr;
  if (!color) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto icon = std::make_shared<Icon>();
  icon->isIcon = info->fIcon;
  icon->hotX = info->xHotspot;
  icon->hotY = info->yHotspot;
  icon->color = static_cast<HBITMAP>(CopyImage(info->hbmColor, IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
  if (info->hbmMask) icon->mask = static_cast<HBITMAP>(CopyImage(info->hbmMask, IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
  if (!icon->color) return nullptr;
  return HandleOf<HICON>(Insert(icon));
}

namespace {

// Takes the bitmaps over without copying, unlike CreateIconIndirect; callers must not delete them
// afterwards.
HICON IconFromBitmaps(HBITMAP color, HBITMAP mask, BOOL isIcon, DWORD hotX, DWORD hotY) {
  auto icon = std::make_shared<Icon>();
  icon->isIcon = isIcon;
  icon->hotX = hotX;
  icon->hotY = hotY;
  icon->color = color;
  icon->mask = mask;
  return HandleOf<HICON>(Insert(icon));
}

}  // namespace

// Accepts a PNG or a headerless DIB followed by its AND mask. The version and flags arguments are
// ignored; cx or cy of 0 keeps that side as stored.
HICON CreateIconFromResourceEx(const BYTE* data, DWORD size, BOOL isIcon, DWORD, int cx, int cy, UINT) {
  if (!data) return nullptr;
  DWORD hotX = 0, hotY = 0;
  if (!isIcon) {  // a cursor image starts with its hot spot
    if (size < 4) return nullptr;
    hotX = Le16(data);
    hotY = Le16(data + 2);
    data += 4;
    size -= 4;
  }
  HBITMAP color = nullptr;
  HBITMAP mask = nullptr;
  // A PNG carries its transparency in its alpha, so mask stays null on this path.
  if (size >= 8 && png_sig_cmp(data, 0, 8) == 0) {
    color = DecodePNGToBitmap(data, size, nullptr);
    if (!color) return nullptr;
  } else {
    DibView v;
    if (!ReadDib(data, size, 0, true, &v)) return nullptr;
    int bpp = v.header.biBitCount;
    // The AND mask (1 bit, bottom-up) follows the colour rows.
    size_t maskStride = ((static_cast<size_t>(v.width) + 31) / 32) * 4;
    // ReadDib has proved that the colour rows fit, so this pointer is at most one past the end of
    // the data.
    const BYTE* maskRows = v.rows + v.stride * static_cast<size_t>(v.height);
    size_t used = static_cast<size_t>(maskRows - data);
    // A missing or cut mask is no error: the picture is then drawn from its alpha, or fully opaque
    // if it has none.
    bool haveMask = used <= size && maskStride * static_cast<size_t>(v.height) <= size - used;
    BYTE* bits = nullptr;
    color = NewDibSection32(v.width, v.height, &bits);
    if (!color) return nullptr;
    auto* info = reinterpret_cast<const BITMAPINFO*>(v.info.data());
    // Lets GDI resolve palettes and depths, so that the loop below can read each format through
    // Pixel32.
    HBITMAP source = CreateDIBitmap(nullptr, &info->bmiHeader, CBM_INIT, v.rows, info, DIB_RGB_COLORS);
    auto src = FindBitmap(source);
    bool anyAlpha = false;
    // Many 32-bit icons leave the fourth byte at 0 throughout. Taken as alpha it would hide the
    // whole picture, so it counts only if at least one pixel has a value; otherwise the mask
    // decides.
    if (bpp == 32) {
      for (int y = 0; y < v.height && !anyAlpha; ++y) {
        const BYTE* row = v.rows + v.stride * static_cast<size_t>(v.header.biHeight < 0 ? y : v.height - 1 - y);
        for (int x = 0; x < v.width; ++x)
          if (row[4 * x + 3]) {
            anyAlpha = true;
            break;
          }
      }
    }
    for (int y = 0; y < v.height && src; ++y) {
      // Raw rows are usually stored bottom-up: with a height of 32, output row 0 is stored row 31.
      // Pixel32 takes the top-down y instead.
      int srcRow = v.header.biHeight < 0 ? y : v.height - 1 - y;
      uint32_t* out = reinterpret_cast<uint32_t*>(bits + 4 * static_cast<size_t>(v.width) * y);
      for (int x = 0; x < v.width; ++x) {
        uint32_t p = src->Pixel32(x, y);
        unsigned a = 255;
        if (anyAlpha) {
          a = v.rows[v.stride * static_cast<size_t>(srcRow) + 4 * static_cast<size_t>(x) + 3];
        } else if (haveMask) {
          // The leftmost pixel is the highest bit: x = 10 is byte 1, bit 5. A set bit makes the
          // pixel transparent.
          const BYTE* mrow = maskRows + maskStride * static_cast<size_t>(v.height - 1 - y);
          if ((mrow[x / 8] >> (7 - (x & 7))) & 1) a = 0;
        }
        // Premultiplied in the same way as in DecodePNGToBitmap, so both paths give the same kind
        // of bitmap.
        unsigned b = (p & 0xFF) * a / 255, g = ((p >> 8) & 0xFF) * a / 255, r = ((p >> 16) & 0xFF) * a / 255;
        out[x] = (a << 24) | (r << 16) | (g << 8) | b;
      }
    }
    DeleteObject(source);
    if (haveMask) {
      // Room for the header and two colours: entry 0 stays black and entry 1 is made white below.
      std::vector<BYTE> mi(sizeof(BITMAPINFOHEADER) + 8, 0);
      BITMAPINFOHEADER mh{};
      mh.biSize = sizeof mh;
      mh.biWidth = v.width;
      mh.biHeight = v.height;
      mh.biPlanes = 1;
      mh.biBitCount = 1;
      std::memcpy(mi.data(), &mh, sizeof mh);
      RGBQUAD white{255, 255, 255, 0};
      std::memcpy(mi.data() + sizeof mh + 4, &white, 4);
      void* mbits = nullptr;
      mask = CreateDIBSection(nullptr, reinterpret_cast<BITMAPINFO*>(mi.data()), DIB_RGB_COLORS, &mbits, nullptr, 0);
      // The positive biHeight makes this section bottom-up with the same 4-byte padding, so the
      // stored rows can be copied as one block.
      if (mask) std::memcpy(mbits, maskRows, maskStride * static_cast<size_t>(v.height));
    }
  }
  if ((cx > 0 || cy > 0)) {
    BITMAP bm{};
    GetObjectA(color, sizeof bm, &bm);
    // With cx = 16 and cy = 0, a 32 by 32 picture becomes 16 by 32.
    int w = cx > 0 ? cx : bm.bmWidth, h = cy > 0 ? cy : bm.bmHeight;
    if (w != bm.bmWidth || h != bm.bmHeight) {
      HBITMAP scaled = static_cast<HBITMAP>(CopyImage(color, IMAGE_BITMAP, w, h, LR_CREATEDIBSECTION));
      DeleteObject(color);
      color = scaled;
      // The mask is scaled to the same size so that it still matches the colour bitmap pixel by
      // pixel.
      if (mask) {
        HBITMAP m = static_cast<HBITMAP>(CopyImage(mask, IMAGE_BITMAP, w, h, LR_CREATEDIBSECTION));
        DeleteObject(mask);
        mask = m;
      }
      if (!color) {
        DeleteObject(mask);
        return nullptr;
      }
    }
  }
  return IconFromBitmaps(color, mask, isIcon, hotX, hotY);
}

// Hands out fresh copies of both bitmaps, which the caller has to delete; the icon keeps its own.
BOOL GetIconInfo(HICON icon, ICONINFO* info) {
  auto i = FindIcon(icon);
  if (!i || !info) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  info->fIcon = i->isIcon;
  info->xHotspot = i->hotX;
  info->yHotspot = i->hotY;
  info->hbmColor = static_cast<HBITMAP>(CopyImage(i->color, IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
  info->hbmMask = i->mask ? static_cast<HBITMAP>(CopyImage(i->mask, IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION)) : nullptr;
  return TRUE;
}

BOOL DestroyCursor(HICON cursor) {
  auto icon = FindIcon(cursor);
  // Shared cursors are refused before Remove is reached, because LoadCursorA keeps giving out the
  // same handle.
  if (!icon || icon->shared || !Remove(cursor)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL IsGdiIcon(HICON icon) { return FindIcon(icon) ? TRUE : FALSE; }

// Chooses one image from an icon or cursor file and decodes it at its stored size. A width of 0 or
// less accepts any size; otherwise only an entry of exactly that width will do.
HICON DecodeIconResource(const BYTE* data, DWORD size, int width) {
  // ICONDIR: reserved 0, type 1 (icon) or 2 (cursor), count; 16-byte entries.
  if (!data || size < 6 || Le16(data) != 0) return nullptr;
  uint16_t type = Le16(data + 2);
  uint16_t count = Le16(data + 4);
  // Proves that the whole directory is in the buffer, so the loop can read entries freely; three
  // entries need 54 bytes.
  if ((type != 1 && type != 2) || count == 0 || 6 + 16 * static_cast<size_t>(count) > size) return nullptr;
  const BYTE* best = nullptr;
  for (uint16_t i = 0; i < count; ++i) {
    const BYTE* e = data + 6 + 16 * static_cast<size_t>(i);
    // The width is one byte, and 0 stands for 256.
    int w = e[0] == 0 ? 256 : e[0];
    uint32_t bytes = Le32(e + 8), offset = Le32(e + 12);
    // An entry that points outside the buffer is skipped, so one bad entry does not spoil the
    // others.
    if (offset > size || bytes > size - offset || bytes == 0) continue;
    if (width > 0 && w != width) continue;
    // Prefer the display's depth (32 bits); cursors keep the hot spot there.
    bool deep = type == 1 && Le16(e + 6) == 32;
    // The first match stays unless a 32-bit icon replaces one of another depth: depths 8, 32, 32
    // give the second entry. For cursors the first match wins.
    if (!best || (deep && !(type == 1 && Le16(best + 6) == 32))) best = e;
  }
  if (!best) return nullptr;
  uint32_t bytes = Le32(best + 8), offset = Le32(best + 12);
  if (type == 1) return CreateIconFromResourceEx(data + offset, bytes, TRUE, 0x30000, 0, 0, 0);
  // A cursor file keeps the hot spot in its directory, but CreateIconFromResourceEx expects it in
  // front of the image, so the two are joined here.
  std::vector<BYTE> image(4 + static_cast<size_t>(bytes));
  std::memcpy(image.data(), best + 4, 4);  // hot spot x and y
  std::memcpy(image.data() + 4, data + offset, bytes);
  return CreateIconFromResourceEx(image.data(), static_cast<DWORD>(image.size()), FALSE, 0x30000, 0, 0, 0);
}

namespace {

// Compares numbers only, so LoadCursorA never follows the name as a pointer. The list also limits
// its map to 14 handles.
bool IsSystemCursorId(uintptr_t id) {
  static constexpr uintptr_t kIds[] = {32512, 32513, 32514, 32515, 32516, 32642, 32643,
                                       32644, 32645, 32646, 32648, 32649, 32650, 32651};
  for (uintptr_t known : kIds)
    if (known == id) return true;
  return false;
}

// The window manager asks for system cursors by id (DefWindowProcA's sizing
// arrows, the drag cursors).
HCURSOR LoadSystemCursor(unsigned id) { return LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(uintptr_t{id})); }
// The display shows other cursors as their images: the colour bitmap's
// pixels (which carry the mask's transparency), a cursor's hot spot, an
// icon's middle.
bool ReadCursorImage(HCURSOR cursor, plat::display::CursorImage* out) {
  auto icon = FindIcon(cursor);
  if (!icon || icon->color == nullptr) return false;
  BITMAP bm{};
  // The limit is checked before the pixels are allocated; a larger cursor is refused, not scaled.
  if (GetObjectA(icon->color, sizeof bm, &bm) == 0 || bm.bmWidth < 1 || bm.bmHeight < 1 ||
      bm.bmWidth > plat::display::kMaxCursorSide || bm.bmHeight > plat::display::kMaxCursorSide)
    return false;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = bm.bmWidth;
  // Negative, to get the top row first.
  info.bmiHeader.biHeight = -bm.bmHeight;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  // out is filled before GetDIBits can fail, so its contents count only when the result is true.
  out->width = bm.bmWidth;
  out->height = bm.bmHeight;
  out->pixels.assign(static_cast<size_t>(bm.bmWidth) * static_cast<size_t>(bm.bmHeight), 0);
  if (GetDIBits(nullptr, icon->color, 0, static_cast<UINT>(bm.bmHeight), out->pixels.data(), &info, DIB_RGB_COLORS) !=
      bm.bmHeight)
    return false;
  // Kept inside the picture: a hot spot of 40 in a 32-pixel-wide cursor becomes 31.
  out->hotX = icon->isIcon ? bm.bmWidth / 2 : std::min<int>(static_cast<int>(icon->hotX), bm.bmWidth - 1);
  out->hotY = icon->isIcon ? bm.bmHeight / 2 : std::min<int>(static_cast<int>(icon->hotY), bm.bmHeight - 1);
  return true;
}

// The comma expression runs during static initialisation and is wanted only for its two calls; the
// value itself is not read.
[[maybe_unused]] const bool g_loaderInstalled =
    (plat::user::cursors::SetLoader(LoadSystemCursor), plat::user::cursors::SetImageReader(ReadCursorImage), true);

}  // namespace

// Knows only the built-in ids, passed as a number in name with a null instance. The first call for
// an id draws the cursor; later ones return the same handle.
HCURSOR LoadCursorA(HINSTANCE instance, LPCSTR name) {
  uintptr_t id = reinterpret_cast<uintptr_t>(name);
  if (instance || !IsSystemCursorId(id)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  static std::mutex lock;
  static std::map<uintptr_t, HCURSOR>* made = new std::map<uintptr_t, HCURSOR>();
  // Held over both lookup and creation, so two threads cannot make two handles for one id. The
  // mutex is not recursive: Register below must not call back into LoadCursorA.
  std::lock_guard<std::mutex> guard(lock);
  auto it = made->find(id);
  if (it != made->end()) return it->second;
  BYTE* bits = nullptr;
  HBITMAP color = NewDibSection32(32, 32, &bits);
  if (!color) return nullptr;
  const bool cross = id == 32515;
  if (cross) {
    // The cross: two black lines through the hot spot in the middle.
    for (int i = 4; i < 27; ++i) {
      const uint32_t v = 0xFF000000u;
      // Row 15, columns 4 to 26, which reaches 11 pixels to either side of the hot spot; the next
      // line does the same for column 15.
      std::memcpy(bits + 4 * (static_cast<size_t>(15) * 32 + i), &v, 4);
      std::memcpy(bits + 4 * (static_cast<size_t>(i) * 32 + 15), &v, 4);
    }
  } else {
    // A black square with a white border stands for the other cursors.
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        bool edge = x == 0 || y == 0 || x == 15 || y == 15;
        uint32_t v = edge ? 0xFFFFFFFFu : 0xFF000000u;
        std::memcpy(bits + 4 * (static_cast<size_t>(y) * 32 + x), &v, 4);
      }
  }
  auto icon = std::make_shared<Icon>();
  icon->isIcon = FALSE;
  if (cross) icon->hotX = icon->hotY = 15;
  // Makes DestroyCursor refuse the handle, which would otherwise leave a dead entry in the map.
  icon->shared = true;
  icon->color = color;
  HCURSOR cursor = HandleOf<HCURSOR>(Insert(icon));
  made->emplace(id, cursor);
  plat::user::cursors::Register(cursor, static_cast<unsigned>(id));
  return cursor;
}

// Ignores the path and the attributes and gives the same page picture for any file. Returns 0
// unless both an icon and the use of attributes are asked for.
DWORD_PTR SHGetFileInfoA(LPCSTR, DWORD, SHFILEINFOA* info, UINT size, UINT flags) {
  if (!info || size < sizeof(SHFILEINFOA) || !(flags & SHGFI_ICON) || !(flags & SHGFI_USEFILEATTRIBUTES)) return 0;
  int side = (flags & SHGFI_SMALLICON) ? 16 : 32;
  BYTE* bits = nullptr;
  HBITMAP color = NewDibSection32(side, side, &bits);
  if (!color) return 0;
  // A white page with a grey border.
  for (int y = 0; y < side; ++y)
    for (int x = side / 8; x < side - side / 8; ++x) {
      // The page leaves an eighth free on the left and right: with side 32 it covers columns 4 to
      // 27, with 16 columns 2 to 13.
      bool edge = y == 0 || y == side - 1 || x == side / 8 || x == side - side / 8 - 1;
      uint32_t v = edge ? 0xFF808080u : 0xFFFFFFFFu;
      std::memcpy(bits + 4 * (static_cast<size_t>(y) * side + x), &v, 4);
    }
  std::memset(info, 0, sizeof *info);
  // A new icon on each call and not marked shared, so the caller can and should destroy it.
  info->hIcon = IconFromBitmaps(color, nullptr, TRUE, 0, 0);
  return 1;
}
