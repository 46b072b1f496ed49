// Fonts and text: faces through fontconfig, glyphs through FreeType, the
// fixed-metric test font, extents, metrics and TextOut into memory DCs.
#include "platform/gdi/gdi_internal.h"

#include "platform/base/utf8.h"

#include <plat/errors.h>
#include <plat/testing/gdi.h>

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include FT_OUTLINE_H

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace plat::gdi::text {

// Counts the live UseTestFont objects, so nested ones work: the test font stays on for every DC
// until the last is gone.
std::atomic<int> g_testFont{0};

// FreeType faces are not safe to share between threads: every use of the
// library and its faces holds this lock.
std::mutex& FontLock() {
  static std::mutex m;
  return m;
}

// Created on first use, inside FontLock like every other FreeType call, and kept until the process
// ends.
FT_Library Library() {
  static FT_Library lib = [] {
    FT_Library l = nullptr;
    FT_Init_FreeType(&l);
    return l;
  }();
  return lib;
}

// Font names compare without regard to ASCII case, so "webdings" and "Webdings" are the same face.
bool SameFace(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// The resolved font of a DC: the test font, or a FreeType face at an em size.
struct Resolved {
  // When test is set, face stays null and the size and metrics are computed from the height alone.
  // When both test and face are unset, no font could be loaded and the ascent and descent are 0.
  bool test = false;
  bool webdings = false;
  FT_Face face = nullptr;
  int em = 16;
  int ascent = 0, descent = 0;
  LOGFONTA log{};
};

// Where each face was loaded from: its file and index in the file.
std::map<FT_Face, std::pair<std::string, int>>& FaceFiles() {
  // FaceFor fills this when it loads a face, and PrintTextOut reads it to name the font file for
  // the page. Both run under FontLock.
  static std::map<FT_Face, std::pair<std::string, int>> files;
  return files;
}

// The font file for a family and style, found once.
FT_Face FaceFor(const std::string& family, bool bold, bool italic) {
  // Faces are shared by every size of a family and style, so the pixel size set on a face is
  // whatever the last Resolve chose. The key joins family and style, as in "DejaVu Sans:b:i".
  static std::map<std::string, FT_Face> faces;
  const std::string key = family + (bold ? ":b" : "") + (italic ? ":i" : "");
  auto it = faces.find(key);
  if (it != faces.end()) return it->second;
  FT_Face face = nullptr;
  // fontconfig's configuration lives until the process ends.
  static const bool configured = [] {
    if (!FcInit()) return false;
    std::atexit(FcFini);
    return true;
  }();
  if (configured) {
    FcPattern* p = FcPatternCreate();
    FcPatternAddString(p, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcPatternAddInteger(p, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(p, FC_SLANT, italic ? FC_SLANT_OBLIQUE : FC_SLANT_ROMAN);
    FcConfigSubstitute(nullptr, p, FcMatchPattern);
    FcDefaultSubstitute(p);
    FcResult result;
    // fontconfig returns its closest match, which may be another family when the wanted one is not
    // installed.
    FcPattern* match = FcFontMatch(nullptr, p, &result);
    FcChar8* file = nullptr;
    int index = 0;
    if (match && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
      FcPatternGetInteger(match, FC_INDEX, 0, &index);
      if (FT_New_Face(Library(), reinterpret_cast<const char*>(file), index, &face) != 0) face = nullptr;
      // The file name belongs to the match pattern, so it is copied here, before the pattern is
      // destroyed.
      if (face) FaceFiles()[face] = {reinterpret_cast<const char*>(file), index};
    }
    if (match) FcPatternDestroy(match);
    FcPatternDestroy(p);
  }
  // A failure is stored as well: a null face is returned from then on without asking fontconfig
  // again.
  faces.emplace(key, face);
  return face;
}

// The installed family drawing a face: fixed-pitch faces and the generic
// "monospace" in the mono face, the generic "serif" in the serif face,
// every other face in the sans face.
std::string FamilyOf(const char* name) {
  for (const char* mono : {"Courier New", "Courier", "Lucida Console", "monospace"})
    if (SameFace(name, mono)) return "DejaVu Sans Mono";
  // Webdings also ends up in the sans face, as its letters are first mapped to characters of that
  // face by Webdings().
  return SameFace(name, "serif") ? "DejaVu Serif" : "DejaVu Sans";
}

// A null DC, or one with no font selected, gets the default GUI font. Created fonts and stock
// fonts are different object types, each with its own LOGFONTA; if neither is found, a plain
// 11-pixel em is used.
LOGFONTA LogFontOf(const MemoryDc* dc) {
  const uint32_t id = dc ? dc->state.font : 0;
  std::shared_ptr<Object> o = id ? Find(HandleOf<HGDIOBJ>(id)) : Find(GetStockObject(DEFAULT_GUI_FONT));
  if (o && o->type == kObjFont) return static_cast<Font*>(o.get())->font;
  if (o && o->type == OBJ_FONT) return static_cast<Stock*>(o.get())->font;
  LOGFONTA lf{};
  lf.lfHeight = -11;
  return lf;
}

// Under FontLock.
Resolved Resolve(const MemoryDc* dc) {
  Resolved r;
  r.log = LogFontOf(dc);
  const char* name = r.log.lfFaceName;
  r.test = g_testFont.load() > 0 || SameFace(name, "QORHS Test");
  const LONG h = r.log.lfHeight;
  if (r.test) {
    // Either sign of the height is taken as the em here. A height of -11 gives em 11, ascent
    // lround(8.8) = 9 and descent 2, so ascent and descent always add up to the em.
    r.em = h < 0 ? -h : h > 0 ? h : 16;
    r.ascent = static_cast<int>(std::lround(0.8 * r.em));
    r.descent = r.em - r.ascent;
    return r;
  }
  r.webdings = SameFace(name, "Webdings");
  const std::string family = FamilyOf(name);
  // Weights above 500 use the bold face: 500 is still regular, 600 is bold.
  r.face = FaceFor(family, r.log.lfWeight > FW_NORMAL + 100, r.log.lfItalic != 0);
  if (!r.face) return r;
  const int upm = std::max<int>(r.face->units_per_EM, 1);
  // FreeType's descender is negative below the baseline, so it is negated to match usWinDescent,
  // which counts downwards as a positive number. These values serve when the font has no OS/2
  // table.
  int winAscent = r.face->ascender, winDescent = -r.face->descender;
  if (auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(r.face, FT_SFNT_OS2))) {
    winAscent = os2->usWinAscent;
    winDescent = os2->usWinDescent;
  }
  const int cellUnits = std::max(winAscent + winDescent, 1);
  // A negative height is the em itself, while a positive one is the whole cell and is scaled down
  // to an em. With 2048 units per em and a cell of 2400 units, height 16 gives 16 * 2048 / 2400 =
  // 13.65, so em 14. Zero means 16.
  r.em = h < 0 ? -h : h > 0 ? static_cast<int>(std::lround(static_cast<double>(h) * upm / cellUnits)) : 16;
  // Clamped before use, so that FreeType is never asked for a size of 0 and glyph bitmaps stay
  // bounded.
  r.em = std::clamp(r.em, 1, 2048);
  FT_Set_Pixel_Sizes(r.face, 0, static_cast<FT_UInt>(r.em));
  r.ascent = static_cast<int>(std::lround(static_cast<double>(winAscent) * r.em / upm));
  r.descent = static_cast<int>(std::lround(static_cast<double>(winDescent) * r.em / upm));
  return r;
}

// The DejaVu character a Webdings letter stands for.
char32_t Webdings(char32_t c) {
  // Anything not listed is returned unchanged. The results are not themselves listed, so mapping a
  // character twice gives the same answer as mapping it once.
  switch (c) {
    case U'3': return U'\u25C0';
    case U'4': return U'\u25B6';
    case U'5': return U'\u25B2';
    case U'6': return U'\u25BC';
    case U'7': return U'\u23EA';
    case U'8': return U'\u23E9';
    case U'9': return U'\u23EE';
    case U':': return U'\u23ED';
    case U';': return U'\u23F8';
    case U'<': return U'\u25A0';
    case U'=': return U'\u25CF';
    case U'a': return U'\u2713';
    case U'q': return U'\u25CB';
    default: return c;
  }
}

// Advance of one character in whole pixels. Under FontLock; the advances
// of each face, size and character are loaded once (faces live until exit).
int Advance(const Resolved& r, char32_t c) {
  // Half the em, with halves rounded up: em 11 gives lround(5.5) = 6. The value is the same for
  // every character.
  if (r.test) return static_cast<int>(std::lround(r.em / 2.0));
  if (!r.face) return 0;
  if (r.webdings) c = Webdings(c);
  static std::map<std::tuple<FT_Face, int, char32_t>, int> advances;
  // The key uses the mapped character, so a Webdings letter and the sans character it stands for
  // share one entry.
  const auto key = std::make_tuple(r.face, r.em, c);
  if (auto it = advances.find(key); it != advances.end()) return it->second;
  int advance = 0;
  // FreeType advances are in 64ths of a pixel, and adding 32 rounds to the nearest: 480 is 7.5
  // pixels and gives 512 >> 6 = 8. A character that fails to load keeps 0, and that is cached too.
  if (FT_Load_Char(r.face, c, FT_LOAD_NO_HINTING) == 0) advance = static_cast<int>((r.face->glyph->advance.x + 32) >> 6);
  // Past this many entries the advance is still computed, just no longer stored.
  if (advances.size() < (1u << 20)) advances.emplace(key, advance);
  return advance;
}

// A rendered glyph: coverage rows and the offsets of its box.
struct Glyph {
  // left is counted from the pen to the right and top from the baseline upwards, both in pixels.
  // coverage holds rows * width bytes without padding, top row first.
  int left = 0, top = 0, width = 0, rows = 0;
  std::vector<unsigned char> coverage;
};

// The glyph of a character rendered once per face and size; null when it
// cannot be rendered. Under FontLock.
const Glyph* RenderedGlyph(const Resolved& r, char32_t c) {
  if (!r.face) return nullptr;
  if (r.webdings) c = Webdings(c);
  static std::map<std::tuple<FT_Face, int, char32_t>, Glyph> glyphs;
  const auto key = std::make_tuple(r.face, r.em, c);
  if (auto it = glyphs.find(key); it != glyphs.end()) return &it->second;
  if (FT_Load_Char(r.face, c, FT_LOAD_NO_HINTING | FT_LOAD_RENDER) != 0) return nullptr;
  const FT_GlyphSlot slot = r.face->glyph;
  const FT_Bitmap& bm = slot->bitmap;
  Glyph g;
  // A bitmap in another pixel mode leaves the glyph with no rows, so it draws nothing but is still
  // cached as rendered.
  if (bm.pixel_mode == FT_PIXEL_MODE_GRAY) {
    g.left = slot->bitmap_left;
    g.top = slot->bitmap_top;
    g.width = static_cast<int>(bm.width);
    g.rows = static_cast<int>(bm.rows);
    g.coverage.resize(static_cast<size_t>(bm.width) * bm.rows);
    // FreeType's rows lie pitch bytes apart, which can be more than the width, so they are copied
    // one by one into packed rows.
    for (unsigned row = 0; row < bm.rows; ++row)
      std::memcpy(g.coverage.data() + static_cast<size_t>(row) * bm.width,
                  bm.buffer + static_cast<size_t>(row) * static_cast<size_t>(std::abs(bm.pitch)), bm.width);
  }
  // When the cache is full, the glyph goes into a single reused slot. Such a pointer is good until
  // the next call, so callers must finish with one glyph before asking for another.
  if (glyphs.size() >= (1u << 16)) {
    static Glyph last;
    last = std::move(g);
    return &last;
  }
  // Map nodes do not move when others are added, so pointers to cached glyphs stay valid.
  return &glyphs.emplace(key, std::move(g)).first->second;
}

// UTF-16 to code points (unpaired surrogates stand for themselves).
std::u32string CodePoints(const WCHAR* text, int count) {
  std::u32string out;
  const size_t n = count > 0 ? static_cast<size_t>(count) : 0;
  // NextUtf16 moves i past the one or two units it reads, which is why the loop has no step of its
  // own. A zero or negative count gives an empty string without touching the text.
  for (size_t i = 0; i < n;) out.push_back(plat::NextUtf16(text, n, &i));
  return out;
}

std::u16string Widen(LPCSTR text, int count) {
  std::u16string out;
  // The cast to unsigned char stops sign extension: byte 0xE9 becomes U+00E9 and not U+FFE9. Each
  // byte gives one unit, so the count carries over unchanged. The text must not be null when count
  // is positive; callers check that.
  for (int i = 0; i < count; ++i) out.push_back(static_cast<unsigned char>(text[i]));  // ASCII and Latin-1 letters
  return out;
}

// Blends one coverage value of the colour over a premultiplied pixel.
inline void Cover(uint32_t* p, COLORREF color, unsigned cov) {
  if (cov == 0) return;
  // A COLORREF has red in its lowest byte, while the pixel has blue there, so the channels change
  // places.
  const unsigned r = color & 0xFF, g = (color >> 8) & 0xFF, b = (color >> 16) & 0xFF;
  const uint32_t d = *p;
  auto mix = [&](unsigned s, int shift) {
    const unsigned dc = (d >> shift) & 0xFF;
    return ((s * cov + dc * (255 - cov) + 127) / 255) << shift;
  };
  *p = mix(255, 24) | mix(r, 16) | mix(g, 8) | mix(b, 0);
}

// TextOutW on a printer DC: the same glyphs at the same pen positions,
// handed to the page as text. The test font has no glyphs to print.
BOOL PrintTextOut(const MemoryDc& m, int x, int y, const WCHAR* text, int count) {
  PrintGlyphRun run;
  {
    // The lock covers the font work alone and is released before the page is called. The run holds
    // copies of everything it needs, so nothing refers to the face afterwards.
    std::lock_guard<std::mutex> lock(FontLock());
    const Resolved r = Resolve(&m);
    if (r.test || !r.face) return TRUE;
    const auto file = FaceFiles().find(r.face);
    if (file == FaceFiles().end()) return TRUE;
    run.file = file->second.first;
    run.index = file->second.second;
    run.em = r.em;
    run.ascent = r.ascent;
    run.descent = r.descent;
    run.underline = r.log.lfUnderline != 0;
    run.strikeOut = r.log.lfStrikeOut != 0;
    int pen = x + m.state.viewport.x;
    run.baseline = y + m.state.viewport.y + r.ascent;
    // bytes, glyphs and pens each get one entry per character, in step. bytes tells how much of
    // utf8 belongs to a glyph: a mapped triangle such as U+25B6 takes 3.
    for (char32_t c : CodePoints(text, count)) {
      const char32_t shown = r.webdings ? Webdings(c) : c;
      const size_t before = run.utf8.size();
      AppendUtf8(&run.utf8, shown);
      run.bytes.push_back(static_cast<int>(run.utf8.size() - before));
      run.glyphs.push_back(FT_Get_Char_Index(r.face, shown));
      run.pens.push_back(pen);
      // Advance does the Webdings mapping itself, so it is given the original character. Pens move
      // by the same whole pixels as on screen.
      pen += Advance(r, c);
    }
    run.width = pen - (x + m.state.viewport.x);
  }
  run.x = x + m.state.viewport.x;
  run.color = m.state.textColor;
  // The background must go out before the text, or it would cover it.
  if (m.state.bkMode == OPAQUE)
    PrintFill(m, RECT{run.x, y + m.state.viewport.y, run.x + run.width, y + m.state.viewport.y + run.ascent + run.descent},
              m.state.bkColor, nullptr);
  PrintText(m, run);
  return TRUE;
}

}  // namespace plat::gdi::text

// The counter is atomic because it is changed here without FontLock.
plat::testing::UseTestFont::UseTestFont() { ++plat::gdi::text::g_testFont; }
plat::testing::UseTestFont::~UseTestFont() { --plat::gdi::text::g_testFont; }

using namespace plat::gdi;
using namespace plat::gdi::text;

HFONT CreateFontIndirectA(const LOGFONTA* font) {
  if (!font) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto f = std::make_shared<Font>();
  f->font = *font;
  // A caller's name may fill the whole array, so the last byte is forced to zero in our copy
  // before anything reads it as a string.
  f->font.lfFaceName[sizeof f->font.lfFaceName - 1] = '\0';
  return HandleOf<HFONT>(Insert(f));
}

HFONT CreateFontA(int height, int width, int escapement, int orientation, int weight, DWORD italic, DWORD underline,
                  DWORD strikeOut, DWORD charSet, DWORD outPrecision, DWORD clipPrecision, DWORD quality,
                  DWORD pitchAndFamily, LPCSTR face) {
  LOGFONTA lf{};
  lf.lfHeight = height;
  lf.lfWidth = width;
  lf.lfEscapement = escapement;
  lf.lfOrientation = orientation;
  lf.lfWeight = weight;
  lf.lfItalic = static_cast<BYTE>(italic);
  lf.lfUnderline = static_cast<BYTE>(underline);
  lf.lfStrikeOut = static_cast<BYTE>(strikeOut);
  lf.lfCharSet = static_cast<BYTE>(charSet);
  lf.lfOutPrecision = static_cast<BYTE>(outPrecision);
  lf.lfClipPrecision = static_cast<BYTE>(clipPrecision);
  lf.lfQuality = static_cast<BYTE>(quality);
  lf.lfPitchAndFamily = static_cast<BYTE>(pitchAndFamily);
  // A longer name is cut to fit the array with its terminator. A null face leaves the zeroed name
  // as it is.
  if (face) std::snprintf(lf.lfFaceName, sizeof lf.lfFaceName, "%s", face);
  return CreateFontIndirectA(&lf);
}

// The top byte is dropped, leaving a plain RGB value. The 0 returned for an unknown DC is also the
// value of black, so callers cannot tell the two apart.
COLORREF SetTextColor(HDC dc, COLORREF color) {
  auto m = FindMemoryDc(dc);
  if (!m) return 0;
  const COLORREF previous = m->state.textColor;
  m->state.textColor = color & 0xFFFFFF;
  return previous;
}

COLORREF SetBkColor(HDC dc, COLORREF color) {
  auto m = FindMemoryDc(dc);
  if (!m) return 0;
  const COLORREF previous = m->state.bkColor;
  m->state.bkColor = color & 0xFFFFFF;
  return previous;
}

COLORREF GetTextColor(HDC dc) {
  auto m = FindMemoryDc(dc);
  return m ? m->state.textColor : 0;
}

COLORREF GetBkColor(HDC dc) {
  auto m = FindMemoryDc(dc);
  return m ? m->state.bkColor : 0;
}

// An unknown mode changes nothing and returns 0, which is neither of the two valid modes.
int SetBkMode(HDC dc, int mode) {
  auto m = FindMemoryDc(dc);
  if (!m || (mode != TRANSPARENT && mode != OPAQUE)) return 0;
  const int previous = m->state.bkMode;
  m->state.bkMode = mode;
  return previous;
}

// A handle that is no memory DC is measured with the default GUI font. When no face could be
// loaded, it returns FALSE and leaves the caller's structure untouched.
BOOL GetTextMetricsA(HDC dc, TEXTMETRICA* metrics) {
  if (!metrics) return FALSE;
  auto m = FindMemoryDc(dc);
  std::lock_guard<std::mutex> lock(FontLock());
  const Resolved r = Resolve(m.get());
  if (!r.test && !r.face) return FALSE;
  std::memset(metrics, 0, sizeof *metrics);
  metrics->tmAscent = r.ascent;
  metrics->tmDescent = r.descent;
  metrics->tmHeight = r.ascent + r.descent;
  // The part of the cell beyond the em: a 16-pixel cell at em 14 has 2. For the test font it is 0,
  // as its cell is the em.
  metrics->tmInternalLeading = std::max(0, metrics->tmHeight - r.em);
  metrics->tmAveCharWidth = Advance(r, U'x');
  int widest = 0;
  // Takes the widest printable ASCII character, not the widest in the font. For a real face the
  // cache makes repeat calls cheap.
  for (char32_t c = 0x20; c < 0x7F; ++c) widest = std::max(widest, Advance(r, c));
  metrics->tmMaxCharWidth = widest;
  metrics->tmWeight = r.log.lfWeight ? r.log.lfWeight : FW_NORMAL;
  metrics->tmItalic = r.log.lfItalic;
  metrics->tmUnderlined = r.log.lfUnderline;
  metrics->tmStruckOut = r.log.lfStrikeOut;
  metrics->tmFirstChar = 0x20;
  metrics->tmLastChar = 0xFF;
  metrics->tmDefaultChar = '?';
  metrics->tmBreakChar = ' ';
  metrics->tmCharSet = r.log.lfCharSet;
  metrics->tmDigitizedAspectX = metrics->tmDigitizedAspectY = 96;
  return TRUE;
}

BOOL GetTextExtentPoint32W(HDC dc, const WCHAR* text, int count, SIZE* size) {
  // Null text is accepted with a count of 0, which measures width 0 and the normal cell height.
  if (!size || (!text && count > 0) || count < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto m = FindMemoryDc(dc);
  std::lock_guard<std::mutex> lock(FontLock());
  const Resolved r = Resolve(m.get());
  LONG width = 0;
  // Sums the same rounded advances that TextOutW moves its pen by, so the measured width is where
  // drawing ends.
  for (char32_t c : CodePoints(text, count)) width += Advance(r, c);
  *size = SIZE{width, r.ascent + r.descent};
  return TRUE;
}

BOOL GetTextExtentPoint32A(HDC dc, LPCSTR text, int count, SIZE* size) {
  // Null text and negative counts go to the wide version unwidened, so that its checks decide and
  // set the error in one place.
  if (!text || count < 0) return GetTextExtentPoint32W(dc, nullptr, count, size);
  const std::u16string w = Widen(text, count);
  return GetTextExtentPoint32W(dc, w.c_str(), static_cast<int>(w.size()), size);
}

BOOL TextOutW(HDC dc, int x, int y, const WCHAR* text, int count) {
  if ((!text && count > 0) || count < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto m = FindMemoryDc(dc);
  // A DC that is not a memory DC draws nothing; the call succeeds as long as the handle is a DC at
  // all.
  if (!m) return GetObjectType(dc) == OBJ_DC;
  if (m->print) return PrintTextOut(*m, x, y, text, count);
  auto b = FindBitmap(HandleOf<HBITMAP>(m->selected));
  // Bitmaps of other depths are not drawn on, yet the call still reports success.
  if (!b || b->bpp != 32) return TRUE;
  // The writable area: the bitmap and the clip, in device units.
  pixman_region32_t area;
  pixman_region32_init_rect(&area, 0, 0, static_cast<unsigned>(b->width), static_cast<unsigned>(b->height));
  // The area starts as the bitmap's bounds and can just shrink, so a pixel that passes the test in
  // put lies inside the bitmap and is writable.
  LimitToDc(*m, &area);
  auto put = [&](int px, int py, unsigned cov, COLORREF color) {
    if (!pixman_region32_contains_point(&area, px, py, nullptr)) return;
    Cover(reinterpret_cast<uint32_t*>(b->Row(py)) + px, color, cov);
  };
  // From here on x and y are device pixels, the units of the area and of the bitmap rows.
  x += m->state.viewport.x;
  y += m->state.viewport.y;
  const COLORREF color = m->state.textColor;
  {
    std::lock_guard<std::mutex> lock(FontLock());
    const Resolved r = Resolve(m.get());
    const int cell = r.ascent + r.descent;
    int pen = x;
    for (char32_t c : CodePoints(text, count)) {
      const int advance = Advance(r, c);
      // The background box is the advance wide and the full cell high. Its coverage of 255
      // replaces the old pixels instead of blending.
      if (m->state.bkMode == OPAQUE)
        for (int yy = y; yy < y + cell; ++yy)
          for (int xx = pen; xx < pen + advance; ++xx) put(xx, yy, 255, m->state.bkColor);
      if (r.test) {
        // The test glyph is a solid box one pixel inside its cell: at em 11 the cell is 6 by 11
        // and the box 4 by 9. A space leaves it out.
        if (c != U' ')
          for (int yy = y + 1; yy < y + cell - 1; ++yy)
            for (int xx = pen + 1; xx < pen + advance - 1; ++xx) put(xx, yy, 255, color);
      } else if (const Glyph* g = RenderedGlyph(r, c)) {
        // The baseline lies at y + ascent and top counts up from it: with y 10, ascent 13 and top
        // 9, the first row is drawn at 14.
        for (int row = 0; row < g->rows; ++row)
          for (int col = 0; col < g->width; ++col)
            put(pen + g->left + col, y + r.ascent - g->top + row,
                g->coverage[static_cast<size_t>(row) * static_cast<size_t>(g->width) + static_cast<size_t>(col)], color);
      }
      pen += advance;
    }
  }
  pixman_region32_fini(&area);
  return TRUE;
}

BOOL TextOutA(HDC dc, int x, int y, LPCSTR text, int count) {
  if (!text || count < 0) return TextOutW(dc, x, y, nullptr, count);
  const std::u16string w = Widen(text, count);
  return TextOutW(dc, x, y, w.c_str(), static_cast<int>(w.size()));
}

namespace plat::gdi::text {

// Collects a glyph's contours in font units, flattening curves.
struct OutlineSink {
  // The list belongs to the caller and gains one entry per contour. Point adds to its last entry,
  // so OutlineMove has to run first, as FT_Outline_Decompose does for each contour.
  std::vector<std::vector<std::pair<double, double>>>* figures;
  double x0, y0, scale;  // device = (x0 + fx * scale, y0 - fy * scale)
  // The current point is kept in font units, since the curve callbacks get their control points in
  // those units. Conversion to device units, with y turned to grow downwards, happens just as a
  // point is stored.
  double lastX = 0, lastY = 0;
  void Point(double fx, double fy) {
    lastX = fx;
    lastY = fy;
    figures->back().emplace_back(x0 + fx * scale, y0 - fy * scale);
  }
};

int OutlineMove(const FT_Vector* to, void* user) {
  auto* s = static_cast<OutlineSink*>(user);
  s->figures->emplace_back();
  s->Point(static_cast<double>(to->x), static_cast<double>(to->y));
  // Zero tells FreeType to go on; any other value would stop the decomposition.
  return 0;
}

int OutlineLine(const FT_Vector* to, void* user) {
  static_cast<OutlineSink*>(user)->Point(static_cast<double>(to->x), static_cast<double>(to->y));
  return 0;
}

int OutlineConic(const FT_Vector* control, const FT_Vector* to, void* user) {
  auto* s = static_cast<OutlineSink*>(user);
  // The start point is copied first, because each call to Point overwrites lastX and lastY.
  const double ax = s->lastX, ay = s->lastY;
  const double cx = static_cast<double>(control->x), cy = static_cast<double>(control->y);
  const double bx = static_cast<double>(to->x), by = static_cast<double>(to->y);
  constexpr int kSteps = 8;
  // Eight straight pieces replace the curve. Step 0 is left out, as the start point is already
  // stored, and the last step has t = 1 and lands exactly on the end point. From (0, 0) with
  // control (4, 8) to (8, 0), step 4 gives (4, 4).
  for (int i = 1; i <= kSteps; ++i) {
    const double t = static_cast<double>(i) / kSteps, u = 1 - t;
    s->Point(u * u * ax + 2 * u * t * cx + t * t * bx, u * u * ay + 2 * u * t * cy + t * t * by);
  }
  return 0;
}

int OutlineCubic(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
  auto* s = static_cast<OutlineSink*>(user);
  const double ax = s->lastX, ay = s->lastY;
  const double p1x = static_cast<double>(c1->x), p1y = static_cast<double>(c1->y);
  const double p2x = static_cast<double>(c2->x), p2y = static_cast<double>(c2->y);
  const double bx = static_cast<double>(to->x), by = static_cast<double>(to->y);
  constexpr int kSteps = 12;
  // The same scheme as for the conic curve with twelve pieces; at step 6 the point is (start + 3 *
  // c1 + 3 * c2 + end) / 8.
  for (int i = 1; i <= kSteps; ++i) {
    const double t = static_cast<double>(i) / kSteps, u = 1 - t;
    s->Point(u * u * u * ax + 3 * u * u * t * p1x + 3 * u * t * t * p2x + t * t * t * bx,
             u * u * u * ay + 3 * u * u * t * p1y + 3 * u * t * t * p2y + t * t * t * by);
  }
  return 0;
}

}  // namespace plat::gdi::text

plat::gdi::TextOutline plat::gdi::OutlineText(const char* face, bool bold, bool italic, double em,
                                              const char16_t* text, int count, double x, double y, bool outlines) {
  using namespace plat::gdi::text;
  TextOutline out;
  // Bad input returns the result as constructed, with ok not set here. Testing for finiteness
  // first also catches NaN, which would pass the em <= 0 test.
  if (!std::isfinite(em) || em <= 0 || count < 0 || (!text && count > 0)) return out;
  em = std::min(em, 4096.0);
  const char* name = face ? face : "";
  std::lock_guard<std::mutex> lock(FontLock());
  if (g_testFont.load() > 0 || SameFace(name, "QORHS Test")) {
    // The test font: every character half an em wide, a box inset by one
    // pixel (a blank: nothing), as TextOut draws it.
    const double advance = std::lround(em / 2.0), cell = std::lround(em);
    out.ok = true;
    out.ascent = std::lround(0.8 * em);
    out.descent = cell - out.ascent;
    out.lineSpacing = em + 3;
    for (int i = 0; i < count; ++i) {
      // The low half of a surrogate pair gets advance 0 and no box, so a pair counts as one
      // character while advances keeps one entry per UTF-16 unit.
      if (text[i] >= 0xDC00 && text[i] < 0xE000 && i > 0 && text[i - 1] >= 0xD800 && text[i - 1] < 0xDC00) {
        out.advances.push_back(0);
        continue;
      }
      const double left = x + out.width;
      // The box is inset by one on each side, so an advance or cell of 2 or less would leave it
      // empty or turned inside out.
      if (outlines && text[i] != u' ' && advance > 2 && cell > 2)
        out.figures.push_back({{left + 1, y + 1}, {left + advance - 1, y + 1}, {left + advance - 1, y + cell - 1},
                               {left + 1, y + cell - 1}});
      out.width += advance;
      out.advances.push_back(advance);
    }
    return out;
  }
  const bool webdings = SameFace(name, "Webdings");
  FT_Face f = FaceFor(FamilyOf(name), bold, italic);
  if (!f) return out;
  out.ok = true;
  const double upm = std::max<int>(f->units_per_EM, 1);
  // Sizes stay fractional here, unlike in TextOutW: with 2048 units per em and em 16, an advance
  // of 1300 units is 10.16 and not 10.
  const double scale = em / upm;
  double winAscent = f->ascender, winDescent = -f->descender;
  if (auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(f, FT_SFNT_OS2))) {
    winAscent = os2->usWinAscent;
    winDescent = os2->usWinDescent;
  }
  out.ascent = winAscent * scale;
  out.descent = winDescent * scale;
  out.lineSpacing = out.ascent + out.descent;
  FT_Outline_Funcs funcs{};
  funcs.move_to = OutlineMove;
  funcs.line_to = OutlineLine;
  funcs.conic_to = OutlineConic;
  funcs.cubic_to = OutlineCubic;
  const std::u32string points = CodePoints(text, count);
  for (char32_t c : points) {
    if (webdings) c = Webdings(c);
    double advance = 0;
    // Loading unscaled gives metrics and outline in font units, so the result does not depend on
    // the pixel size Resolve last set on this shared face.
    if (FT_Load_Char(f, c, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING) == 0) {
      advance = static_cast<double>(f->glyph->metrics.horiAdvance) * scale;
      // Without outlines the text is just measured. A glyph that is not an outline adds its
      // advance but no figure.
      if (outlines && f->glyph->format == FT_GLYPH_FORMAT_OUTLINE) {
        // The sink starts at the current pen, with y moved down by the ascent, as the glyph's own
        // coordinates are relative to the baseline while y is the top of the line.
        OutlineSink sink{&out.figures, x + out.width, y + out.ascent, scale};
        FT_Outline_Decompose(&f->glyph->outline, &funcs, &sink);
      }
    }
    out.width += advance;
    out.advances.push_back(advance);
    if (c >= 0x10000) out.advances.push_back(0);  // the low surrogate
  }
  // Unpaired or mapped characters keep one advance per unit.
  out.advances.resize(static_cast<size_t>(count), 0);
  return out;
}
