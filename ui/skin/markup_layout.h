// The text markup renderer: lays a marked-up text out into positioned
// elements (line breaking, alignment, ellipsis, fitting the font to the box)
// and draws them. A laid-out text can be kept and drawn again as long as its
// rectangle stays the same.
#pragma once
#include <plat/gdi.h>
#include <plat/gdiplus.h>
#include <plat/types.h>

#include "core/sharedhandle.h"

#include <memory>
#include <string>
#include <vector>

struct SkinImage;

// Flags of a call.
constexpr DWORD kMarkupMeasure = 0x1, kMarkupWrap = 0x2, kMarkupEllipsisEnd = 0x10, kMarkupEllipsisPath = 0x20;
constexpr DWORD kMarkupBold = 0x100, kMarkupItalic = 0x200, kMarkupUnderline = 0x400, kMarkupStrike = 0x800;
constexpr DWORD kMarkupCenter = 0x20000, kMarkupRight = 0x40000, kMarkupVTop = 0x80000;
constexpr DWORD kMarkupVCenter = 0x100000, kMarkupBottom = 0x200000, kMarkupAngleBrackets = 0x10000000;
// Bits of an element's line state.
constexpr DWORD kMarkupLineLeft = 0x10, kMarkupLineCenter = 0x20, kMarkupLineRight = 0x40, kMarkupLineVCenter = 0x80;
constexpr DWORD kMarkupInLink = 0x200, kMarkupLinkStart = 0x300, kMarkupLinkEnd = 0x400, kMarkupOverflowed = 0x10000;

// Element kinds.
enum MarkupElementKind : LONG {
  kMarkupFont = 1,
  kMarkupRun = 2,
  kMarkupLine = 3,
  kMarkupColor = 4,
  kMarkupImage = 5,
  kMarkupLink = 6,
  kMarkupSymbol = 7,
};

// Drawing context of a caller: with mode 2 every colour's alpha is scaled
// by percent / 100; the device context to draw into (null: measure only).
struct MarkupBlend {
  LONG mode = 0;
  LONG percent = 100;
  LONG pass[5] = {};
  HDC dc = nullptr;
};

struct MarkupLayout;

// One positioned element of a token.
struct MarkupElement {
  LONG kind = 0;
  int font = -1;  // index into the layout's fonts
  BOOL quality = TRUE;
  float x = 0, y = 0, width = 0, height = 0;
  float baseline = 0;  // ascent of the font in force (line controls: the line's baseline)
  DWORD flags = 0;     // line state
  LONG link = -1;
  DWORD color = 0;
  LONG effect = 0;  // 1 shadow, 2 glow, 3 outline
  DWORD effectColor = 0;
  BOOL fill = FALSE;
  DWORD fillColor = 0;
  float shadowX = 0, shadowY = 0, stroke = 0;
  size_t drawLength = 0;  // characters of a run drawn (a cut run draws fewer)
  WCHAR symbol = 0;
  std::string href;
  SharedHandle<SkinImage> image;
  BOOL underline = FALSE;
  // A "def" tag's drawing transform: moved by (orgX, orgY), mirrored about
  // y = 20, rotated by degrees.
  BOOL transform = FALSE;
  float orgX = 0, orgY = 0, rotate = 0;
  BOOL mirror = FALSE;
};

struct MarkupTokenItem {
  std::u16string text;
  LONG kind = 0;          // kMarkupText or kMarkupTag
  BOOL inserted = FALSE;  // added by a layout pass ("br", "...", bullets)
  int fitSize = 0;        // a fitting font tag: the size of the next pass
  std::unique_ptr<MarkupElement> element;
};

struct MarkupFontKey {
  std::string face;
  int size = 0;  // points
  int style = 0; // bold 1, italic 2, underline 4, strike-through 8
};

// One laid-out text.
struct MarkupLayout {
  LONG left = 0, top = 0, width = 0, height = 0;
  std::vector<MarkupTokenItem> tokens;
  float yOffset = 0;
  float measuredWidth = 0, measuredHeight = 0;
  DWORD color = 0xFF000000u;
  DWORD flags = 0;
  std::vector<MarkupFontKey> fontKeys;
  std::vector<HFONT> fonts;
  std::vector<TEXTMETRICA> metrics;  // of each font, read once
  // The GDI+ family and font of each font for measuring runs, made at first use.
  std::vector<std::shared_ptr<Gdiplus::FontFamily>> measureFamilies;
  std::vector<std::shared_ptr<Gdiplus::Font>> measureFonts;
  int drawFont = -1;  // font selected while drawing
  Gdiplus::Matrix world;  // transform in force while drawing (a "def" tag's)
  MarkupLayout() = default;
  MarkupLayout(const MarkupLayout&) = delete;
  MarkupLayout& operator=(const MarkupLayout&) = delete;
  ~MarkupLayout();
};

// A layout of the tokenized text (the token list is taken over and deleted).
MarkupLayout* MarkupLayoutInit(const RECT& box, struct LLList* tokens, DWORD flags);
void MarkupLayoutDelete(MarkupLayout* layout);

// Lays out and (unless measuring) draws a text; the cache, when given, keeps
// the layout for the next call with the same rectangle. 1 when something was
// drawn or measured, 0 for an empty text. With kMarkupMeasure the rectangle
// becomes (0, 0, width, height) of the text.
LONG DrawTextAsMarkup(MarkupLayout** cache, const MarkupBlend* blend, const char* text, LONG length, RECT* rect,
                      const char* face, LONG size, LONG weight, DWORD color, DWORD flags);
// One layout pass: 1, or -1 when the text must be laid out again with a
// smaller font (fit mode).
LONG RenderTextMarkup(LONG left, LONG top, LONG width, LONG height, MarkupLayout* layout, const char* face,
                      LONG size, LONG weight, DWORD flags, const MarkupBlend* blend);
// Draws the layout; the runs of the links listed in hoveredLinks (token
// indices of their link tags) are drawn in hoverColor.
void DrawMarkupLayout(MarkupLayout* layout, const MarkupBlend* blend, const std::vector<LONG>* hoveredLinks = nullptr,
                      DWORD hoverColor = 0);
void DrawMarkupElement(HDC dc, MarkupLayout* layout, size_t token, const MarkupBlend* blend);
// Number of layout passes made since start (the cache's test and benchmark).
LONG MarkupLayoutPasses();
