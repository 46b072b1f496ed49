// GDI resource helpers, the byte buffer, skin state bits and keyword lists.
#include "ui/gdi_records.h"

#include "ui/color_text.h"

#include <plat/heap.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace {

// Bit counts a DIB header can carry, rounded up from planes x bits.
WORD RoundBitCount(DWORD bits) {
  if (bits <= 1) return 1;
  if (bits <= 4) return 4;
  if (bits <= 8) return 8;
  if (bits <= 16) return 16;
  if (bits <= 24) return 24;
  return 32;
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// A line break is not a separator: it becomes part of the word around it, which then matches no
// table entry.
bool IsListSeparator(char c) { return c == ' ' || c == '\t' || c == ',' || c == ';' || c == '|'; }

struct KeywordFlag {
  const char* word;
  DWORD flag;
};

// ORs together the flags of the words found, so order and repeats do not matter: "Root | top" with
// the option table gives 0x800 | 0x80000000 = 0x80000800. Only the text is lowered for the
// comparison, so table words must be written in lower case.
DWORD ParseKeywordList(const char* text, const KeywordFlag* table, size_t count) {
  DWORD flags = 0;
  if (!text) return 0;
  const char* p = text;
  while (*p) {
    while (*p && IsListSeparator(*p)) ++p;
    const char* start = p;
    while (*p && !IsListSeparator(*p)) ++p;
    const size_t len = static_cast<size_t>(p - start);
    // Separators at the end of the text leave an empty last word; the outer loop then stops at the
    // terminator.
    if (!len) continue;
    for (size_t i = 0; i < count; ++i) {
      const char* w = table[i].word;
      // Lengths must be equal, so "topmost" does not count as "top".
      if (std::strlen(w) != len) continue;
      size_t k = 0;
      while (k < len && LowerAscii(start[k]) == w[k]) ++k;
      if (k == len) flags |= table[i].flag;
    }
  }
  return flags;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Removes leading and trailing blanks of text in place.
void TrimInPlace(char* text) {
  size_t n = std::strlen(text);
  while (n && IsBlank(text[n - 1])) text[--n] = 0;
  size_t lead = 0;
  while (lead < n && IsBlank(text[lead])) ++lead;
  // Source and destination can overlap, hence memmove. The extra byte carries the terminator, also
  // when the text was all blanks and n is 0.
  std::memmove(text, text + lead, n - lead + 1);
}

}  // namespace

bool IsUsableHandle(HANDLE handle) {
  return handle != nullptr && handle != reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
}

DWORD FillBitmapInfoHeader(const BITMAP& bm, BITMAPINFOHEADER* h) {
  // Planes and bits are multiplied before rounding: 4 planes of 1 bit make 4, and one plane of 15
  // bits becomes 16.
  const WORD bits = RoundBitCount(static_cast<DWORD>(bm.bmPlanes) * bm.bmBitsPixel);
  // Only palette formats carry a colour table; 16- and 32-bit BI_RGB rows
  // hold their colours themselves.
  const DWORD entries = bits <= 8 ? (1u << bits) : 0;
  *h = BITMAPINFOHEADER{};
  h->biSize = sizeof(BITMAPINFOHEADER);
  h->biWidth = bm.bmWidth;
  h->biHeight = bm.bmHeight;
  h->biPlanes = bm.bmPlanes;
  h->biBitCount = bits;
  h->biCompression = BI_RGB;
  h->biClrUsed = entries;
  // DIB rows are padded to whole 4-byte units: 10 pixels of 24 bits are 240 bits, (240 + 31) / 32
  // = 8 units, so 32 bytes. The 64-bit product cannot wrap before it is capped below. A negative
  // width or height counts as 0 for the size, while the header fields keep the sign.
  const uint64_t rowBytes = ((static_cast<uint64_t>(std::max<LONG>(0, bm.bmWidth)) * bits + 31) / 32) * 4;
  const uint64_t rows = static_cast<uint64_t>(std::max<LONG>(0, bm.bmHeight));
  h->biSizeImage = static_cast<DWORD>(std::min<uint64_t>(rowBytes * rows, 0xFFFFFFFFu));
  return entries;
}

BITMAPINFO* CreateBitmapInfoForBitmap(HBITMAP bitmap) {
  BITMAP bm{};
  if (!GetObjectA(bitmap, sizeof bm, &bm)) return nullptr;
  BITMAPINFOHEADER h{};
  const DWORD entries = FillBitmapInfoHeader(bm, &h);
  // BITMAPINFO itself contains one RGBQUAD, so room for at least one is allocated: 40 + 4 = 44
  // bytes for 24 bits, 40 + 256 x 4 = 1064 for 8 bits. The colours stay zero; only the header is
  // filled in.
  const size_t bytes = sizeof(BITMAPINFOHEADER) + std::max<size_t>(1, entries) * sizeof(RGBQUAD);
  auto* info = static_cast<BITMAPINFO*>(LocalAlloc(LPTR, bytes));
  if (!info) return nullptr;
  info->bmiHeader = h;
  return info;
}

DWORD DIBColorCount(const BITMAPINFOHEADER* header) {
  if (!header) return 0;
  if (header->biSize == 12) {
    // BITMAPCOREHEADER: size, 16-bit width and height, planes, bit count.
    WORD bitCount = 0;
    std::memcpy(&bitCount, reinterpret_cast<const BYTE*>(header) + 10, sizeof bitCount);
    return bitCount < 32 ? (1u << bitCount) : 0;
  }
  if (header->biClrUsed) return header->biClrUsed;
  return header->biBitCount <= 8 ? (1u << header->biBitCount) : 0;
}

DWORD DIBColorTableSize(const BITMAPINFOHEADER* header) {
  if (!header) return 0;
  constexpr DWORD kBitfields = 3;
  if (header->biSize == 12) {
    WORD bitCount = 0;
    std::memcpy(&bitCount, reinterpret_cast<const BYTE*>(header) + 10, sizeof bitCount);
    // Core colour tables have 3-byte entries: 8 bits give 3 x 256 = 768 bytes, against 4 x 256 =
    // 1024 for the larger header below.
    return bitCount < 9 ? 3u * (1u << bitCount) : 0;
  }
  const DWORD table = header->biClrUsed ? 4 * header->biClrUsed
                      : header->biBitCount < 9 ? 4u * (1u << header->biBitCount)
                                               : 0;
  // The three 4-byte channel masks lie between the header and any table, so a 16-bit BI_BITFIELDS
  // picture with biClrUsed 0 gives 12 + 0.
  return header->biCompression == kBitfields ? 12 + table : table;
}

HPALETTE CreatePaletteFromEntries(UINT count, const DWORD* entries) {
  // palNumEntries is a WORD, so a larger count would be cut off when stored.
  if (!entries || count == 0 || count > 0xFFFF) return nullptr;
  // LOGPALETTE declares a single entry, so the block is sized by hand: 4 bytes plus 4 for each
  // entry.
  std::vector<BYTE> block(offsetof(LOGPALETTE, palPalEntry) + sizeof(PALETTEENTRY) * count);
  auto* palette = reinterpret_cast<LOGPALETTE*>(block.data());
  palette->palVersion = 0x300;
  palette->palNumEntries = static_cast<WORD>(count);
  for (UINT i = 0; i < count; ++i) {
    // 0x00112233 becomes red 0x11, green 0x22, blue 0x33; the top byte is dropped.
    const PALETTEENTRY e{static_cast<BYTE>(entries[i] >> 16), static_cast<BYTE>(entries[i] >> 8),
                         static_cast<BYTE>(entries[i]), 0};
    std::memcpy(block.data() + offsetof(LOGPALETTE, palPalEntry) + sizeof e * i, &e, sizeof e);
  }
  return CreatePalette(palette);
}

HBITMAP CreateDIB32(HDC dc, int width, int height, void** bits) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* p = nullptr;
  HBITMAP b = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &p, nullptr, 0);
  // The pixels belong to the bitmap and go when the caller deletes it. After a failure the
  // caller's pointer is null, not left as it was.
  if (bits) *bits = b ? p : nullptr;
  return b;
}

HBRUSH CreateBrushFromColor(HDC dc, DWORD argb) {
  // This is a stock object; DeleteObject on it does no harm, so a caller may release it like the
  // other brushes.
  if (argb == 0) return static_cast<HBRUSH>(GetStockObject(NULL_BRUSH));
  bool dib32 = false;
  if (argb > 0xFFFFFFu && dc) {
    DIBSECTION ds{};
    HGDIOBJ selected = GetCurrentObject(dc, OBJ_BITMAP);
    // GetObjectA fills a whole DIBSECTION only for a DIB section. For a plain bitmap it answers
    // the smaller size of BITMAP, which this comparison rejects.
    dib32 = selected && GetObjectA(selected, sizeof ds, &ds) == static_cast<int>(sizeof ds) && ds.dsBm.bmBits &&
            ds.dsBm.bmBitsPixel == 32;
  }
  if (!dib32) return CreateSolidBrush(ColorToColorRef(argb));
  // A packed DIB: the pixel must follow the header directly, since the brush call gets one pointer
  // for both.
  struct {
    BITMAPINFOHEADER header;
    DWORD pixel;
  } packed{};
  packed.header.biSize = sizeof(BITMAPINFOHEADER);
  packed.header.biWidth = 1;
  packed.header.biHeight = 1;
  packed.header.biPlanes = 1;
  packed.header.biBitCount = 32;
  packed.header.biCompression = BI_RGB;
  packed.pixel = PremultiplyAlpha(argb, static_cast<BYTE>(argb >> 24));
  return CreateDIBPatternBrushPt(&packed, DIB_RGB_COLORS);
}

HRGN CreateRegionFromBitmapRect(const RECT* rect, HBITMAP bitmap) {
  DIBSECTION ds{};
  if (GetObjectA(bitmap, sizeof ds, &ds) != static_cast<int>(sizeof ds) || !ds.dsBm.bmBits) return nullptr;
  HRGN full = CreateRegionFromBitmap(bitmap);
  if (!full || !rect) return full;
  // Only the rectangle's size counts; the box starts at the bitmap's origin wherever the rectangle
  // lies. Reversed edges count as size 0 and give an empty region, not null.
  const LONG w = std::min<LONG>(ds.dsBm.bmWidth, std::max<LONG>(0, rect->right - rect->left));
  const LONG h = std::min<LONG>(std::abs(ds.dsBm.bmHeight), std::max<LONG>(0, rect->bottom - rect->top));
  HRGN box = CreateRectRgn(0, 0, w, h);
  CombineRgn(full, full, box, RGN_AND);
  DeleteObject(box);
  return full;
}

void ByteBufferInit(QORByteBuffer* buffer, DWORD user) {
  if (!buffer) return;
  *buffer = QORByteBuffer{nullptr, 0, 0, user};
}

int ByteBufferRead(QORByteBuffer* buffer, size_t count, void* destination) {
  if (!buffer || !buffer->data || buffer->cursor > buffer->capacity) return 0;
  // Comparing with the remainder avoids the overflow that cursor + count could have; the check
  // above keeps the subtraction from wrapping. With capacity 10 and cursor 8, a read of 3 fails
  // and a read of 2 ends at 10.
  if (count > buffer->capacity - buffer->cursor) return 0;
  if (count) std::memcpy(destination, buffer->data + buffer->cursor, count);
  buffer->cursor += count;
  return 1;
}

// The switch `on` matters only for the three high bits; 0, 1 and 2 are stored even when it is
// false. State 0x20000001 with value 2 becomes 0x20000002.
void SkinSetStateBits(DWORD value, DWORD* state, bool on) {
  if (!state) return;
  if (value <= 2) {
    *state = (*state & 0xFFFF0000u) | value;
  } else if (value == 0x10000000u || value == 0x20000000u || value == 0x40000000u) {
    *state = on ? (*state | value) : (*state & ~value);
  }
}

DWORD ParseContainerRelationFlags(const char* text) {
  static const KeywordFlag kWords[] = {{"callerfriend", 2}, {"parentfriend", 4}, {"notifyparent", 8}};
  return ParseKeywordList(text, kWords, std::size(kWords));
}

DWORD ParseContainerOptionFlags(const char* text) {
  static const KeywordFlag kWords[] = {{"qor", 0x100000},     {"allowsrenavigation", 4}, {"usesplash", 8},
                                       {"exclusive", 0x200000}, {"waitrender", 0x1000000}, {"scrollbar", 0x400},
                                       {"root", 0x800},         {"top", 0x80000000u}};
  return ParseKeywordList(text, kWords, std::size(kWords));
}

bool HasNoDotDash(const char* text) { return !text || !std::strstr(text, ".-"); }

// Null is refused here before HasNoDotDash, which would accept it.
bool IsPlainKeyName(const char* text) { return text && *text && *text != '-' && HasNoDotDash(text); }

char* StripCssUrl(char* text) {
  if (!text) return nullptr;
  TrimInPlace(text);
  // The tests stop at the first mismatch, so a text shorter than three characters is not read past
  // its terminator.
  if (LowerAscii(text[0]) == 'u' && LowerAscii(text[1]) == 'r' && LowerAscii(text[2]) == 'l') {
    char* p = text + 3;
    while (IsBlank(*p)) ++p;
    const size_t n = std::strlen(text);
    if (*p == '(' && n && text[n - 1] == ')') {
      // The ")" is cut first, then the rest moves to the front. `url( "a.png" )` becomes ` "a.png"
      // ` and is trimmed to `"a.png"`; the quotes go below.
      text[n - 1] = 0;
      std::memmove(text, p + 1, std::strlen(p + 1) + 1);
      TrimInPlace(text);
    }
  }
  const size_t n = std::strlen(text);
  // A length of 2 or more keeps a lone quote from being taken as both ends of a pair.
  if (n >= 2 && (text[0] == '"' || text[0] == '\'') && text[n - 1] == text[0]) {
    text[n - 1] = 0;
    std::memmove(text, text + 1, n - 1);
  }
  return text;
}

char* NormalizeSkinClassRef(char* text) {
  if (!text) return nullptr;
  const char* hash = std::strchr(text, '#');
  char* slash = std::strrchr(text, '\\');
  // Cutting first can leave an open "#{" behind, which the loop then removes: `f#c#{a\b}` becomes
  // `f#c#{a`, then `f#c`.
  if (hash && slash && slash > hash) *slash = 0;
  // The search resumes at the same place, because removing one part can bring the next "#{" right
  // there.
  for (char* open = std::strstr(text, "#{"); open; open = std::strstr(open, "#{")) {
    char* close = std::strchr(open + 2, '}');
    if (!close) {
      *open = 0;
      break;
    }
    std::memmove(open, close + 1, std::strlen(close + 1) + 1);
  }
  return text;
}
