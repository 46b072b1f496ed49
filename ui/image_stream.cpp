// Icon entries and BMP headers read from memory, the default interface font,
// held keys and control dialog codes.
#include "ui/image_stream.h"

#include "ui/gdi_records.h"
#include "ui/memory_dc.h"
#include "ui/window_helpers.h"

#include <plat/crt.h>
#include <plat/heap.h>
#include <plat/sysinfo.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

#pragma pack(push, 1)
// Filled by a raw copy of file bytes in DecodeIconFromStream, so the field order and the 1-byte
// packing must match the layout in the file.
struct IconDirEntry {
  BYTE width;
  BYTE height;
  BYTE colorCount;
  BYTE reserved;
  WORD planes;
  WORD bitCount;
  DWORD bytesInRes;
  DWORD imageOffset;
};
#pragma pack(pop)
static_assert(sizeof(IconDirEntry) == 16, "icon directory entries are 16 bytes");

// The icon directory of one file can list at most this many entries; more
// is damage.
constexpr WORD kMaxIconEntries = 4096;
constexpr DWORD kBitfields = 3;

}  // namespace

// Reads through a temporary buffer view and takes over its cursor only when the read succeeds.
// Callers rely on this: a failed read can be followed by another attempt from the same position.
int ImageHolderRead(ImageHolder* holder, void* destination, DWORD count) {
  if (!holder) return 0;
  // The holder's data read as a byte buffer from its position.
  QORByteBuffer view{holder->data, holder->size, holder->position, 0};
  if (!ByteBufferRead(&view, count, destination)) return 0;
  holder->position = static_cast<DWORD>(view.cursor);
  return 1;
}

// A holder not marked loaded is left untouched, handles included. The reset at the end clears that
// mark, so a second call does nothing.
void ImageHolderFree(ImageHolder* holder) {
  if (!holder || !holder->loaded) return;
  if (holder->bitmap) DeleteObject(holder->bitmap);
  DestroyIconHandle(&holder->icon);
  if (holder->data) HeapFree(GetProcessHeap(), 0, holder->data);
  *holder = ImageHolder{};
}

// The directory is read at the holder's position, but image offsets count from the start of the
// data, so the holder should stand at the start of the icon file. The earlier icon is destroyed
// first and is gone even when decoding fails.
HICON DecodeIconFromStream(ImageHolder* holder, int width) {
  if (!holder) return nullptr;
  DestroyIconHandle(&holder->icon);
  WORD head[3];  // reserved, type, count
  // The limit bounds the table that is allocated before the next read shows that the entries
  // exist: at most 4096 * 16 = 65536 bytes.
  if (!ImageHolderRead(holder, head, sizeof head) || head[2] == 0 || head[2] > kMaxIconEntries) return nullptr;
  std::vector<IconDirEntry> entries(head[2]);
  if (!ImageHolderRead(holder, entries.data(), static_cast<DWORD>(entries.size() * sizeof(IconDirEntry))))
    return nullptr;
  std::vector<bool> candidate(entries.size(), true);
  for (size_t i = 0; i < entries.size(); ++i) {
    const IconDirEntry& e = entries[i];
    // A byte cannot hold 256, so the format stores that width as 0; a wanted width of 256 matches
    // such an entry.
    const int entryWidth = e.width ? e.width : 256;
    if (e.colorCount != 0 && e.bitCount <= 4) candidate[i] = false;
    if (width != 0 && entryWidth != width) candidate[i] = false;
  }
  const int screenBits = GetDeviceCaps(nullptr, BITSPIXEL);
  // The entry count serves as "none chosen yet" and also ends both searches at their first match.
  // With screenBits 32 and candidates of 8 and 32 bits in that order, the first search passes over
  // the 8-bit entry and takes the second.
  size_t chosen = entries.size();
  for (size_t i = 0; i < entries.size() && chosen == entries.size(); ++i)
    if (candidate[i] && entries[i].bitCount == screenBits) chosen = i;
  for (size_t i = 0; i < entries.size() && chosen == entries.size(); ++i)
    if (candidate[i] && entries[i].colorCount == 0) chosen = i;
  if (chosen == entries.size()) {
    if (width != 0) return nullptr;
    // Without a wanted width even an entry passed over for its few colours is better than none.
    chosen = 0;
  }
  const IconDirEntry& e = entries[chosen];
  // The offset is tested first so that the subtraction cannot wrap; adding the two fields could,
  // as 0xFFFFFFF0 + 0x20 gives 0x10 in 32 bits. The last test covers the header copied below.
  if (e.imageOffset > holder->size || e.bytesInRes > holder->size - e.imageOffset ||
      e.bytesInRes < sizeof(BITMAPINFOHEADER))
    return nullptr;
  const BYTE* image = holder->data + e.imageOffset;
  // Sizes of 0 stay for an entry that does not start with a 40-byte header, such as a PNG image,
  // and make the call below use the size stored in the image.
  int cx = 0, cy = 0;
  BITMAPINFOHEADER h{};
  std::memcpy(&h, image, sizeof h);
  if (h.biSize == sizeof(BITMAPINFOHEADER)) {
    // A DIB entry: its header gives the size (the height counts both masks).
    cx = h.biWidth;
    cy = h.biHeight / 2;
  }
  holder->icon = CreateIconFromResourceEx(image, e.bytesInRes, TRUE, 0x30000, cx, cy, 0);
  return holder->icon;
}

BITMAPINFO* ReadDIBHeaderFromStream(ImageHolder* holder) {
  if (!holder) return nullptr;
  const DWORD start = holder->position;
  BITMAPFILEHEADER file{};
  bool haveFile = false;
  if (ImageHolderRead(holder, &file, sizeof file)) {
    // The bytes "BM" read as a little-endian word. Without them the 14 bytes just read already
    // belong to the DIB header, so the position goes back.
    if (file.bfType == 0x4D42) haveFile = true;
    else holder->position = start;
  }
  BITMAPINFOHEADER h{};
  DWORD headerSize = 0;
  if (!ImageHolderRead(holder, &headerSize, sizeof headerSize)) return nullptr;
  // The size field is part of the header, so the stream steps back to read the header whole once
  // its kind is known.
  holder->position -= sizeof headerSize;
  if (headerSize == 12) {
    BYTE core[12];
    if (!ImageHolderRead(holder, core, sizeof core)) return nullptr;
    WORD w, ht, planes, bits;
    std::memcpy(&w, core + 4, 2);
    std::memcpy(&ht, core + 6, 2);
    std::memcpy(&planes, core + 8, 2);
    std::memcpy(&bits, core + 10, 2);
    h.biSize = sizeof(BITMAPINFOHEADER);
    h.biWidth = w;
    h.biHeight = static_cast<SHORT>(ht);
    h.biPlanes = planes;
    h.biBitCount = bits;
    h.biCompression = BI_RGB;
  } else if (headerSize == sizeof(BITMAPINFOHEADER)) {
    if (!ImageHolderRead(holder, &h, sizeof h)) return nullptr;
  } else {
    return nullptr;
  }
  // A negative width would become a huge number in the unsigned row calculation below.
  if (h.biBitCount > 32 || h.biWidth < 0) return nullptr;
  // A count of 0 means the full table for 8 bits or fewer, so 4 bits give 16 colours, and no table
  // for deeper pixels.
  DWORD colors = h.biClrUsed ? h.biClrUsed : h.biBitCount <= 8 ? (1u << h.biBitCount) : 0;
  // A table longer than the data left cannot be real.
  if (colors > (holder->size - holder->position) / (headerSize == 12 ? 3 : 4)) return nullptr;
  if (h.biSizeImage == 0) {
    // Rows are padded to 4 bytes: 10 pixels of 24 bits are 240 bits, (240 + 31) / 32 = 8 units, so
    // 32 bytes. The 64-bit product cannot overflow.
    const uint64_t rowBytes = ((static_cast<uint64_t>(h.biBitCount) * static_cast<uint64_t>(h.biWidth) + 31) / 32) * 4;
    // Widened before the sign change, because the lowest 32-bit height has no positive
    // counterpart.
    const uint64_t rows = static_cast<uint64_t>(h.biHeight < 0 ? -static_cast<int64_t>(h.biHeight) : h.biHeight);
    const uint64_t bytes = rowBytes * rows;
    if (bytes > 0xFFFFFFFFu) return nullptr;
    h.biSizeImage = static_cast<DWORD>(bytes);
  }
  const DWORD masks = (h.biBitCount == 16 || h.biBitCount == 32) ? 12 : 0;
  // Room for the masks is kept for every 16- and 32-bit picture, whatever its compression. The
  // block starts zeroed, so masks that are not read stay 0.
  auto* block = static_cast<BYTE*>(LocalAlloc(LPTR, sizeof h + static_cast<size_t>(colors) * 4 + masks));
  if (!block) return nullptr;
  // The resolved count replaces a 0 in the header, as 256 for 8 bits, because
  // DecodeBitmapFromStream works out the block's table length from it.
  h.biClrUsed = colors;
  std::memcpy(block, &h, sizeof h);
  RGBQUAD* table = reinterpret_cast<RGBQUAD*>(block + sizeof h);
  for (DWORD i = 0; i < colors; ++i) {
    if (headerSize == 12) {
      BYTE rgb[3];
      if (!ImageHolderRead(holder, rgb, sizeof rgb)) break;
      // The file's triples are in blue, green, red order, the same as the first three fields of
      // RGBQUAD, so no swap is needed.
      table[i] = RGBQUAD{rgb[0], rgb[1], rgb[2], 0};
    } else if (!ImageHolderRead(holder, &table[i], sizeof(RGBQUAD))) {
      break;
    }
  }
  if (masks && h.biCompression == kBitfields) ImageHolderRead(holder, table + colors, masks);
  // The offset counts from the file header, not from the start of the holder, and skips any gap
  // between the table and the rows.
  if (haveFile && file.bfOffBits <= holder->size) holder->position = start + file.bfOffBits;
  return reinterpret_cast<BITMAPINFO*>(block);
}

// No length is known here, so the caller must make sure that the table and all rows follow the
// header without a gap, as DecodeBitmapFromStream does.
HBITMAP CreateBitmapFromDIB(HPALETTE, const BITMAPINFO* packed) {
  if (!packed) return nullptr;
  // The screen has 32 bits per pixel: there is no palette to realise, so a
  // palette given changes nothing.
  const BYTE* bits =
      reinterpret_cast<const BYTE*>(packed) + packed->bmiHeader.biSize + DIBColorTableSize(&packed->bmiHeader);
  return CreateDIBitmap(nullptr, &packed->bmiHeader, CBM_INIT, bits, packed, DIB_RGB_COLORS);
}

HBITMAP DecodeBitmapFromStream(ImageHolder* holder) {
  if (!holder) return nullptr;
  BITMAPINFO* info = ReadDIBHeaderFromStream(holder);
  if (!info) return nullptr;
  const BITMAPINFOHEADER& h = info->bmiHeader;
  // What ReadDIBHeaderFromStream put in its block after the header.
  const DWORD masks = (h.biBitCount == 16 || h.biBitCount == 32) ? 12 : 0;
  const uint64_t blockTable = static_cast<uint64_t>(h.biClrUsed) * 4 + masks;
  // The copy below takes this many bytes from the block, so it must not exceed blockTable, the
  // part really allocated after the header.
  const DWORD table = DIBColorTableSize(&h);
  const uint64_t rowBytes = ((static_cast<uint64_t>(h.biBitCount) * static_cast<uint64_t>(h.biWidth) + 31) / 32) * 4;
  const uint64_t rows = static_cast<uint64_t>(h.biHeight < 0 ? -static_cast<int64_t>(h.biHeight) : h.biHeight);
  const uint64_t pixels = rowBytes * rows;
  // A position beyond the end counts as nothing left instead of letting the subtraction wrap.
  const DWORD left = holder->position <= holder->size ? holder->size - holder->position : 0;
  HBITMAP bitmap = nullptr;
  // Only uncompressed rows, all of them in the data, are made a bitmap.
  if ((h.biCompression == BI_RGB || h.biCompression == kBitfields) && h.biWidth > 0 && rows > 0 &&
      table <= blockTable && pixels <= left) {
    // Header, table and rows are joined in one buffer because CreateBitmapFromDIB looks for the
    // rows directly after the table, while the stream may have a gap there.
    std::vector<BYTE> packed(sizeof h + table + static_cast<size_t>(pixels));
    std::memcpy(packed.data(), info, sizeof h + table);
    if (ImageHolderRead(holder, packed.data() + sizeof h + table, static_cast<DWORD>(pixels)))
      bitmap = CreateBitmapFromDIB(nullptr, reinterpret_cast<const BITMAPINFO*>(packed.data()));
  }
  LocalFree(info);
  if (!bitmap) return nullptr;
  // The earlier bitmap goes only once the new one exists, so a failed decode leaves the holder's
  // picture as it was.
  if (holder->bitmap) DeleteObject(holder->bitmap);
  holder->bitmap = bitmap;
  return bitmap;
}

namespace {

// A loaded holder over a heap copy of the bytes; ImageHolderFree frees it.
bool HolderOfCopy(ImageHolder* holder, const BYTE* data, DWORD size) {
  *holder = ImageHolder{};
  if (!data || size == 0) return false;
  holder->data = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), 0, size));
  if (!holder->data) return false;
  std::memcpy(holder->data, data, size);
  holder->size = size;
  // Set last, once the holder owns its copy; ImageHolderFree acts only on a holder with this mark.
  holder->loaded = TRUE;
  return true;
}

}  // namespace

HBITMAP DecodeBMPFile(const BYTE* data, DWORD size) {
  ImageHolder holder;
  if (!HolderOfCopy(&holder, data, size)) return nullptr;
  HBITMAP bitmap = DecodeBitmapFromStream(&holder);
  holder.bitmap = nullptr;  // the caller's now
  ImageHolderFree(&holder);
  return bitmap;
}

HICON DecodeICOFile(const BYTE* data, DWORD size, int width) {
  ImageHolder holder;
  if (!HolderOfCopy(&holder, data, size)) return nullptr;
  HICON icon = DecodeIconFromStream(&holder, width);
  holder.icon = nullptr;  // the caller's now
  ImageHolderFree(&holder);
  return icon;
}

namespace {

DWORD WindowsMajorVersion() {
  OSVERSIONINFOA v{};
  // The call fails unless the structure's size is filled in first. A failure gives 0, which leads
  // to "Arial" and size 12.
  v.dwOSVersionInfoSize = sizeof v;
  if (!GetVersionExA(&v)) return 0;
  return v.dwMajorVersion;
}

}  // namespace

const char* GetDefaultUIFontName() {
  const DWORD major = WindowsMajorVersion();
  if (major >= 6) return "Segoe UI";
  if (major == 5) return "Tahoma";
  return "Arial";
}

int GetDefaultUIFontSize() { return WindowsMajorVersion() == 5 ? 11 : 12; }

DWORD GetInputStateFlags() {
  static const struct {
    int key;
    DWORD flag;
  } kKeys[] = {{0xA0, 0x1},    {0xA1, 0x2},    {0xA2, 0x4},    {0xA3, 0x8},    {0xA4, 0x10},  {0xA5, 0x20},
               {0x5B, 0x40},   {0x5C, 0x80},   {0x90, 0x100},  {0x14, 0x200},  {0x91, 0x400}, {0x01, 0x1000},
               {0x02, 0x2000}, {0x04, 0x4000}, {0x03, 0x8000}, {0x5D, 0x10000}};
  // The high bit means held at this moment, so the lock keys report a key being pressed, not a
  // lock that is switched on.
  DWORD flags = 0;
  for (const auto& k : kKeys)
    if (GetAsyncKeyState(k.key) & 0x8000) flags |= k.flag;
  return flags;
}

DWORD GetControlDialogCode(HWND window) {
  // Stays empty when the class name cannot be read, and the answer is then 0x4.
  char name[64] = {};
  GetClassNameA(window, name, sizeof name);
  if (_stricmp(name, "BUTTON") == 0) return IsRadioButton(window) ? 0x2044 : 0x2004;
  return _stricmp(name, "STATIC") == 0 ? 0x104 : 0x4;
}
