// Graphics object table and the records behind GDI handles.
#pragma once
#include <plat/gdi.h>

#include <pixman.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include <utility>

namespace plat::gdi {

struct Object {
  explicit Object(DWORD t) : type(t) {}
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  DWORD type;
};

// Pixel memory of a bitmap: rows of `stride` bytes; bottomUp keeps Windows'
// order (first row in memory is the bottom row of the picture).
struct Bitmap final : Object {
  Bitmap() : Object(OBJ_BITMAP) {}
  ~Bitmap() override;
  int width = 0;
  int height = 0;
  int bpp = 32;
  bool dib = false;
  bool bottomUp = false;
  size_t stride = 0;
  BYTE* bits = nullptr;
  std::vector<RGBQUAD> colors;
  uint32_t selectedIn = 0;  // memory DC holding it
  bool deletePending = false;

  BYTE* Row(int topRow) const {
    return bits + static_cast<size_t>(bottomUp ? height - 1 - topRow : topRow) * stride;
  }
  // The pixel as 32-bit BGRA (colour tables and 24-bit rows opaque).
  uint32_t Pixel32(int x, int topRow) const;
};

struct Region final : Object {
  Region() : Object(OBJ_REGION) { pixman_region32_init(&r); }
  ~Region() override { pixman_region32_fini(&r); }
  pixman_region32_t r;
};

struct Palette final : Object {
  Palette() : Object(OBJ_PAL) {}
  std::vector<PALETTEENTRY> entries;
};

// What SaveDC keeps of a DC.
struct DcState {
  bool hasClip = false;
  std::shared_ptr<Region> clip;  // device coordinates; only when hasClip
  POINT viewport{0, 0};
  int stretchMode = 3;  // COLORONCOLOR
  uint32_t font = 0;    // 0: DEFAULT_GUI_FONT
  uint32_t brush = 0;   // 0: WHITE_BRUSH
  COLORREF textColor = 0;
  COLORREF bkColor = 0xFFFFFF;
  int bkMode = 2;  // OPAQUE
};

struct PrintJob;

struct MemoryDc final : Object {
  MemoryDc() : Object(OBJ_MEMDC) {}
  uint32_t selected = 0;  // bitmap id
  uint32_t stock = 0;     // the 1x1 bitmap it started with
  DcState state;
  std::vector<DcState> saved;
  // A paint DC on a window surface: the top-level window, and what of the
  // painted window shows (device coordinates), which no clip can widen.
  HWND windowTop = nullptr;
  std::shared_ptr<Region> visible;
  // Where the window's own coordinates start in the surface: the viewport
  // origin and clip regions the DC is given count from here.
  POINT origin{0, 0};
  // A printer DC (print.cpp): its document and pages; no bitmap is selected.
  std::shared_ptr<PrintJob> print;
};

// Cuts a device region to what the DC may touch: its clip and, on a window
// surface, the visible part of the window.
void LimitToDc(const MemoryDc& dc, pixman_region32_t* region);

// Makes BeginPaint's DCs draw into window surfaces (surface.cpp).
void InstallSurfaceHooks();
// A DC on the window's surface (whole: the window rectangle, else the client
// area), or null when none of the window shows or it has no surface.
HDC OpenWindowDc(HWND hwnd, bool whole);
// Shows what a surface DC drew and frees it; false for any other DC.
bool CloseWindowDc(HDC dc);

// A brush made by CreateSolidBrush (stock brushes are Stock records).
constexpr DWORD kObjBrush = 0x101;
struct Brush final : Object {
  Brush() : Object(kObjBrush) {}
  COLORREF color = 0;
  // A DIB pattern brush: premultiplied BGRA tiles, top row first.
  bool pattern = false;
  int patternWidth = 0;
  int patternHeight = 0;
  std::vector<uint32_t> tiles;
};

// A pen made by CreatePen.
constexpr DWORD kObjPen = 0x103;
struct Pen final : Object {
  Pen() : Object(kObjPen) {}
  LOGPEN pen{};
};

// A font made by CreateFont (stock fonts are Stock records).
constexpr DWORD kObjFont = 0x102;
struct Font final : Object {
  Font() : Object(kObjFont) {}
  LOGFONTA font{};
};

// The memory DC behind a handle, or null.
std::shared_ptr<MemoryDc> FindMemoryDc(const void* handle);

// A stock brush, pen or font: its logical description; never deleted.
struct Stock final : Object {
  explicit Stock(DWORD t) : Object(t) {}
  LOGBRUSH brush{};
  LOGPEN pen{};
  LOGFONTA font{};
};

// Icons and cursors: a 32-bit colour DIB section and a 1-bit mask.
constexpr DWORD kObjIcon = 0x100;
struct Icon final : Object {
  Icon() : Object(kObjIcon) {}
  ~Icon() override;
  BOOL isIcon = TRUE;
  bool shared = false;  // a system cursor: never destroyed
  DWORD hotX = 0;
  DWORD hotY = 0;
  HBITMAP color = nullptr;
  HBITMAP mask = nullptr;
};

// Largest picture the table accepts: 256 MiB of rows.
constexpr uint64_t kMaxBitmapBytes = 256ull << 20;

uint32_t Insert(std::shared_ptr<Object> object);
std::shared_ptr<Object> Find(const void* handle);
std::shared_ptr<Bitmap> FindBitmap(const void* handle);
std::shared_ptr<Region> FindRegion(const void* handle);
std::shared_ptr<Icon> FindIcon(const void* handle);
bool Remove(const void* handle);

inline uint32_t IdOf(const void* handle) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle)); }
template <class H>
H HandleOf(uint32_t id) {
  return reinterpret_cast<H>(static_cast<uintptr_t>(id));
}

// A new bitmap record with zeroed rows; null for a bad size or format.
std::shared_ptr<Bitmap> NewBitmap(int width, int height, int bpp, bool dib, bool bottomUp);
// A 32-bit top-down DIB section of the picture rows (BGRA, already premultiplied).
HBITMAP NewDibSection32(int width, int height, BYTE** bits);

// A line of text as glyph outlines (GDI+ strings): the face is chosen as for
// GDI fonts (the test font, Webdings, the mono and serif faces, else DejaVu
// Sans), set at an em of `em` pixels with the top of its cell at (x, y).
// Each figure is a closed polygon (curves flattened), x and y in pairs.
struct TextOutline {
  bool ok = false;  // the face exists
  std::vector<std::vector<std::pair<double, double>>> figures;
  double width = 0;                 // sum of the advances
  double ascent = 0, descent = 0;   // of the cell
  double lineSpacing = 0;           // from one line to the next (the test font: em + 3)
  std::vector<double> advances;     // of each UTF-16 unit (0 for a low surrogate)
};
// figures are filled only when `outlines` is set (else only the metrics).
TextOutline OutlineText(const char* face, bool bold, bool italic, double em, const char16_t* text, int count, double x,
                        double y, bool outlines);

// Printer DCs (print.cpp). The sheet's size in device pixels.
SIZE PrintSheet(const MemoryDc& dc);
// Drawing onto the printer DC's current page (device coordinates, the DC's
// clip applied); nothing outside a page. A solid colour or a pattern brush.
void PrintFill(const MemoryDc& dc, const RECT& device, COLORREF color, const Brush* pattern);
// The source bitmap's rectangle scaled onto the device rectangle; `alpha`:
// the source's alpha counts (premultiplied), else it is opaque; `constant`
// the blend's constant alpha (255 for none).
void PrintPicture(const MemoryDc& dc, const Bitmap& source, int x, int y, int w, int h, int sx, int sy, int sw, int sh,
                  bool alpha, BYTE constant);
// A line of text as placed glyphs: the font file and face index, the em in
// pixels, the baseline and each glyph's id and pen position.
struct PrintGlyphRun {
  std::string file;
  int index = 0;
  double em = 16;
  int x = 0, baseline = 0, width = 0;  // where the line starts, its baseline and width
  std::string utf8;
  std::vector<unsigned long> glyphs;
  std::vector<int> pens;    // x of each glyph
  std::vector<int> bytes;   // UTF-8 bytes of each glyph's character
  COLORREF color = 0;
  bool underline = false, strikeOut = false;
  int ascent = 0, descent = 0;
};
void PrintText(const MemoryDc& dc, const PrintGlyphRun& run);

}  // namespace plat::gdi
