// GDI+ session start and end. The headless desktop draws through GDI+ calls
// that need no session state, so a session is a token and a count.
#pragma once
#include <plat/types.h>

namespace Gdiplus {

enum Status {
  Ok = 0,
  GenericError = 1,
  InvalidParameter = 2,
  OutOfMemory = 3,
  Win32Error = 7,
  FileNotFound = 10,
  UnknownImageFormat = 13,
  FontFamilyNotFound = 14,
  UnsupportedGdiplusVersion = 17,
  GdiplusNotInitialized = 18,
};

using DebugEventProc = void (*)(int level, char* message);
using NotificationHookProc = Status (*)(ULONG_PTR* token);
using NotificationUnhookProc = void (*)(ULONG_PTR token);

struct GdiplusStartupInput {
  UINT GdiplusVersion = 1;
  DebugEventProc DebugEventCallback = nullptr;
  BOOL SuppressBackgroundThread = FALSE;
  BOOL SuppressExternalCodecs = FALSE;
};

struct GdiplusStartupOutput {
  NotificationHookProc NotificationHook;
  NotificationUnhookProc NotificationUnhook;
};

// Opens a session: version 1 only (else UnsupportedGdiplusVersion); a null
// token or input, or a suppressed background thread without an output record
// to take the hooks, InvalidParameter. With SuppressBackgroundThread the output
// receives hooks that succeed and do nothing (there is no background thread).
Status GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input, GdiplusStartupOutput* output);
// Closes the session of the token; an unknown token is ignored.
void GdiplusShutdown(ULONG_PTR token);

}  // namespace Gdiplus

// ---- drawing: graphics over a memory DC, paths, brushes, pens, regions ----
//
// A subset for the shapes the painters draw: paths of arcs, lines and
// rectangles (flattened to polygons), filled with a solid or linear gradient
// brush or outlined with a pen, drawn into the 32-bit bitmap of a memory DC
// (its viewport origin and clip honoured), and turned into GDI regions. A
// pixel counts as inside a shape when its centre is (alternate fill rule):
// drawing puts pixel (x, y)'s centre at (x, y) (no pixel offset), regions at
// (x + 0.5, y + 0.5).
// With SmoothingModeAntiAlias edges are covered at 4 x 4 samples a pixel.
// Pens are round-joined; PenAlignmentInset keeps the line inside the shape.
// The page unit is pixels in every mode (SetPageUnit is accepted). The world
// transform (TranslateTransform, RotateTransform, MultiplyTransform) moves
// the points of paths and strings; pen widths and images are not
// transformed. Results are not pixel-for-pixel those of Windows.
//
// Strings are glyph outlines of the faces GDI uses (the test font, Webdings,
// the mono and serif faces as DejaVu Sans Mono and Serif, every other family
// as DejaVu Sans), set on one line at unhinted advances: line feeds are not
// broken and text does not wrap. Trimming cuts a line wider than its layout rectangle.
#include <plat/gdi.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace Gdiplus {

using REAL = float;
using ARGB = DWORD;

enum Unit { UnitWorld = 0, UnitDisplay = 1, UnitPixel = 2, UnitPoint = 3 };
enum SmoothingMode { SmoothingModeDefault = 0, SmoothingModeHighSpeed = 1, SmoothingModeHighQuality = 2,
                     SmoothingModeNone = 3, SmoothingModeAntiAlias = 4 };
enum InterpolationMode { InterpolationModeDefault = 0, InterpolationModeLowQuality = 1,
                         InterpolationModeHighQuality = 2, InterpolationModeBilinear = 3,
                         InterpolationModeBicubic = 4, InterpolationModeNearestNeighbor = 5,
                         InterpolationModeHighQualityBilinear = 6, InterpolationModeHighQualityBicubic = 7 };
// Half and HighQuality put a pixel's centre at (x + 0.5, y + 0.5) when images
// are drawn; the others at (x, y), which shifts a scaled image by half a pixel.
enum PixelOffsetMode { PixelOffsetModeDefault = 0, PixelOffsetModeHighSpeed = 1, PixelOffsetModeHighQuality = 2,
                       PixelOffsetModeNone = 3, PixelOffsetModeHalf = 4 };
enum TextRenderingHint { TextRenderingHintSystemDefault = 0, TextRenderingHintSingleBitPerPixelGridFit = 1,
                         TextRenderingHintAntiAlias = 4, TextRenderingHintClearTypeGridFit = 5 };
enum PenAlignment { PenAlignmentCenter = 0, PenAlignmentInset = 1 };
enum LinearGradientMode { LinearGradientModeHorizontal = 0 };

struct PointF {
  REAL X, Y;
};
struct RectF {
  REAL X, Y, Width, Height;
};

// The row-vector matrix (m11, m12, m21, m22, dx, dy): a point (x, y) goes
// to (x m11 + y m21 + dx, x m12 + y m22 + dy).
enum MatrixOrder { MatrixOrderPrepend = 0, MatrixOrderAppend = 1 };
class Matrix {
 public:
  Matrix() = default;
  Matrix(REAL m11, REAL m12, REAL m21, REAL m22, REAL dx, REAL dy) : m_{m11, m12, m21, m22, dx, dy} {}
  Status GetElements(REAL* m) const;
  // this = other x this (prepend) or this x other (append).
  Status Multiply(const Matrix* other, MatrixOrder order = MatrixOrderPrepend);
  Status Translate(REAL dx, REAL dy, MatrixOrder order = MatrixOrderPrepend);
  // Degrees, clockwise on screen.
  Status Rotate(REAL angle, MatrixOrder order = MatrixOrderPrepend);
  Status Reset();
  BOOL IsIdentity() const;
  PointF Apply(PointF p) const;

 private:
  double m_[6] = {1, 0, 0, 1, 0, 0};
};

enum FontStyle { FontStyleRegular = 0, FontStyleBold = 1, FontStyleItalic = 2, FontStyleBoldItalic = 3,
                 FontStyleUnderline = 4, FontStyleStrikeout = 8 };

// A family by name (the face is chosen when text is set, as for GDI fonts).
class FontFamily {
 public:
  explicit FontFamily(const WCHAR* name);
  Status GetLastStatus() const { return status_; }
  // The name in the ANSI code page.
  const char* Name() const { return name_.c_str(); }
  // Design units of the em and of the cell above and below the baseline.
  uint16_t GetEmHeight(INT style) const;
  uint16_t GetCellAscent(INT style) const;
  uint16_t GetCellDescent(INT style) const;

 private:
  std::string name_;
  Status status_ = Ok;
};

class Font {
 public:
  // The em size in the unit (UnitPoint: 1/72 inch at 96 pixels an inch;
  // UnitPixel, UnitWorld and UnitDisplay: pixels).
  Font(const FontFamily* family, REAL emSize, INT style = FontStyleRegular, Unit unit = UnitPoint);
  Status GetLastStatus() const { return status_; }
  REAL GetSize() const { return size_; }
  INT GetStyle() const { return style_; }
  Unit GetUnit() const { return unit_; }
  // The em in pixels.
  REAL PixelSize() const;
  const char* FamilyName() const { return family_.c_str(); }

 private:
  std::string family_;
  REAL size_;
  INT style_;
  Unit unit_;
  Status status_ = Ok;
};

enum StringFormatFlags { StringFormatFlagsMeasureTrailingSpaces = 0x800, StringFormatFlagsNoWrap = 0x1000,
                         StringFormatFlagsLineLimit = 0x2000, StringFormatFlagsNoClip = 0x4000 };
enum StringAlignment { StringAlignmentNear = 0, StringAlignmentCenter = 1, StringAlignmentFar = 2 };
enum StringTrimming { StringTrimmingNone = 0, StringTrimmingCharacter = 1, StringTrimmingWord = 2,
                      StringTrimmingEllipsisCharacter = 3, StringTrimmingEllipsisWord = 4,
                      StringTrimmingEllipsisPath = 5 };

class StringFormat {
 public:
  explicit StringFormat(INT flags = 0) : flags_(flags) {}
  // Generic typographic: flags NoClip | LineLimit | NoFitBlackBox, no
  // trimming; generic default: no flags, trimming by character.
  static const StringFormat* GenericTypographic();
  static const StringFormat* GenericDefault();
  StringFormat* Clone() const { return new StringFormat(*this); }
  Status SetFormatFlags(INT flags) {
    flags_ = flags;
    return Ok;
  }
  INT GetFormatFlags() const { return flags_; }
  Status SetAlignment(StringAlignment a) {
    alignment_ = a;
    return Ok;
  }
  StringAlignment GetAlignment() const { return alignment_; }
  Status SetLineAlignment(StringAlignment a) {
    lineAlignment_ = a;
    return Ok;
  }
  StringAlignment GetLineAlignment() const { return lineAlignment_; }
  Status SetTrimming(StringTrimming t) {
    trimming_ = t;
    return Ok;
  }
  StringTrimming GetTrimming() const { return trimming_; }

 private:
  INT flags_ = 0;
  StringAlignment alignment_ = StringAlignmentNear;
  StringAlignment lineAlignment_ = StringAlignmentNear;
  StringTrimming trimming_ = StringTrimmingCharacter;
};

class Color {
 public:
  Color() = default;
  explicit Color(ARGB value) : argb_(value) {}
  ARGB GetValue() const { return argb_; }

 private:
  ARGB argb_ = 0xFF000000u;
};

class GraphicsPath {
 public:
  // Clears every figure.
  Status Reset();
  // An elliptic arc in the rectangle, from startAngle sweeping sweepAngle
  // degrees (clockwise on screen), joined to the figure's last point.
  Status AddArc(REAL x, REAL y, REAL width, REAL height, REAL startAngle, REAL sweepAngle);
  Status AddLine(REAL x1, REAL y1, REAL x2, REAL y2);
  // A closed figure of its own.
  Status AddRectangle(const RectF& rect);
  // The outlines of the string in the family and style (FontStyle bits) at
  // an em of emSize pixels, its line's top-left at the origin (the format's
  // alignment is taken from the origin). InvalidParameter for a missing
  // string or a size that is not positive; FontFamilyNotFound when no face
  // can be had.
  Status AddString(const WCHAR* string, INT length, const FontFamily* family, INT style, REAL emSize,
                   const PointF& origin, const StringFormat* format);
  // Closes the current figure; the next point starts a new one.
  Status CloseFigure();
  // The bounds of every point (0 for an empty path).
  Status GetBounds(RectF* bounds) const;
  // Figures as flattened polygons (for the rasteriser).
  const std::vector<std::vector<PointF>>& Figures() const { return figures_; }
  // Per figure, whether it is closed (a stroke then joins its last point to
  // its first); fills close every figure.
  const std::vector<bool>& Closed() const { return closed_; }

 private:
  void Add(PointF p);
  std::vector<std::vector<PointF>> figures_;
  std::vector<bool> closed_;
  bool open_ = false;
};

class Brush {
 public:
  virtual ~Brush() = default;
  // Straight (not premultiplied) ARGB at the device point.
  virtual ARGB ColorAt(REAL x, REAL y) const = 0;
};

class SolidBrush final : public Brush {
 public:
  explicit SolidBrush(const Color& color) : color_(color) {}
  ARGB ColorAt(REAL, REAL) const override { return color_.GetValue(); }

 private:
  Color color_;
};

// Colours change along the direction of the angle (degrees, clockwise from
// the x axis) across the rectangle: the first colour where the rectangle's
// projection begins, the second where it ends.
class LinearGradientBrush final : public Brush {
 public:
  LinearGradientBrush(const RectF& rect, const Color& first, const Color& second, REAL angle, BOOL scalable);
  // Colour stops at positions 0..1 (ascending) instead of the two colours.
  Status SetLinePresetBlend(const Color* colors, const REAL* positions, int count);
  ARGB ColorAt(REAL x, REAL y) const override;

 private:
  REAL dx_, dy_, start_, extent_;
  std::vector<ARGB> colors_;
  std::vector<REAL> positions_;
};

class Pen {
 public:
  Pen(const Color& color, REAL width) : color_(color), width_(width) {}
  Status SetAlignment(PenAlignment alignment) {
    alignment_ = alignment;
    return Ok;
  }
  ARGB Colour() const { return color_.GetValue(); }
  REAL Width() const { return width_; }
  PenAlignment Alignment() const { return alignment_; }

 private:
  Color color_;
  REAL width_;
  PenAlignment alignment_ = PenAlignmentCenter;
};

class Graphics;
class Image;

class Region {
 public:
  explicit Region(const GraphicsPath* path);
  // A new GDI region of the pixels the path covers (the caller deletes it).
  HRGN GetHRGN(const Graphics* graphics) const;

 private:
  GraphicsPath path_;
};

class Graphics {
 public:
  // Draws into the 32-bit bitmap selected into the DC (other DCs accept the
  // calls and draw nothing).
  explicit Graphics(HDC dc) : dc_(dc) {}
  static Graphics* FromHDC(HDC dc) { return new Graphics(dc); }
  // Draws into the image's pixels (images only: the shape calls draw
  // nothing on such a Graphics).
  explicit Graphics(Image* image) : dc_(nullptr), image_(image) {}
  // No target: every call draws nothing.
  explicit Graphics(std::nullptr_t) : dc_(nullptr) {}
  static Graphics* FromImage(Image* image) { return new Graphics(image); }
  Status SetPageUnit(Unit unit) {
    unit_ = unit;
    return Ok;
  }
  Unit GetPageUnit() const { return unit_; }
  Status SetSmoothingMode(SmoothingMode mode) {
    smoothing_ = mode;
    return Ok;
  }
  SmoothingMode GetSmoothingMode() const { return smoothing_; }
  Status SetInterpolationMode(InterpolationMode mode) {
    interpolation_ = mode;
    return Ok;
  }
  InterpolationMode GetInterpolationMode() const { return interpolation_; }
  Status SetTextRenderingHint(TextRenderingHint hint) {
    hint_ = hint;
    return Ok;
  }
  TextRenderingHint GetTextRenderingHint() const { return hint_; }
  Status SetPixelOffsetMode(PixelOffsetMode mode) {
    pixelOffset_ = mode;
    return Ok;
  }
  PixelOffsetMode GetPixelOffsetMode() const { return pixelOffset_; }
  Status ResetTransform() { return transform_.Reset(); }
  Status SetTransform(const Matrix* m);
  Status GetTransform(Matrix* m) const;
  Status TranslateTransform(REAL dx, REAL dy, MatrixOrder order = MatrixOrderPrepend) {
    return transform_.Translate(dx, dy, order);
  }
  Status RotateTransform(REAL angle, MatrixOrder order = MatrixOrderPrepend) { return transform_.Rotate(angle, order); }
  Status MultiplyTransform(const Matrix* m, MatrixOrder order = MatrixOrderPrepend) {
    return transform_.Multiply(m, order);
  }
  // The box of the string on one line: the width of its advances (trailing
  // blanks counted only with StringFormatFlagsMeasureTrailingSpaces) and the
  // line spacing (the cell; the test font's em + 3), at the rectangle's corner. In a rectangle of positive width
  // a wider line is trimmed as the format says (the ellipsis forms count
  // "..."'s width; None and Word as Character); codepointsFitted tells the
  // characters kept. linesFilled is 1 for a text, 0 for an empty one.
  Status MeasureString(const WCHAR* string, INT length, const Font* font, const RectF& layoutRect,
                       const StringFormat* format, RectF* boundingBox, INT* codepointsFitted = nullptr,
                       INT* linesFilled = nullptr) const;
  Status MeasureString(const WCHAR* string, INT length, const Font* font, const PointF& origin,
                       const StringFormat* format, RectF* boundingBox) const;
  // The string (trimmed and aligned as MeasureString lays it out) filled with
  // the brush; anti-aliased unless the text hint is single-bit.
  Status DrawString(const WCHAR* string, INT length, const Font* font, const RectF& layoutRect,
                    const StringFormat* format, const Brush* brush);
  Status DrawString(const WCHAR* string, INT length, const Font* font, const PointF& origin, const Brush* brush);
  // The whole image scaled into the rectangle, laid over the target source-over
  // (the DC's viewport and clip honoured). Nearest pixel for
  // InterpolationModeNearestNeighbor and LowQuality; an area average where the
  // image shrinks and bilinear where it grows for HighQuality,
  // HighQualityBilinear and HighQualityBicubic; bilinear for the rest. Edges
  // repeat the image's outer pixels instead of fading into transparency.
  Status DrawImage(Image* image, const RectF& destination);
  Status DrawImage(Image* image, int x, int y, int width, int height);
  Status FillPath(const Brush* brush, const GraphicsPath* path);
  Status DrawPath(const Pen* pen, const GraphicsPath* path);
  Status FillRectangle(const Brush* brush, REAL x, REAL y, REAL width, REAL height);
  Status DrawRectangle(const Pen* pen, REAL x, REAL y, REAL width, REAL height);

 private:
  HDC dc_;
  Image* image_ = nullptr;
  Unit unit_ = UnitDisplay;
  SmoothingMode smoothing_ = SmoothingModeDefault;
  InterpolationMode interpolation_ = InterpolationModeDefault;
  TextRenderingHint hint_ = TextRenderingHintSystemDefault;
  PixelOffsetMode pixelOffset_ = PixelOffsetModeDefault;
  Matrix transform_;
  // The path's figures through the world transform (the path's own when it
  // is the identity).
  const std::vector<std::vector<PointF>>& Transformed(const GraphicsPath* path,
                                                      std::vector<std::vector<PointF>>* store) const;
};

// ---- images: bitmaps in memory, read from files and saved by encoders ----

using PixelFormat = INT;
constexpr PixelFormat PixelFormat24bppRGB = 0x21808;
constexpr PixelFormat PixelFormat32bppRGB = 0x22009;
constexpr PixelFormat PixelFormat32bppARGB = 0x26200A;
constexpr PixelFormat PixelFormat32bppPARGB = 0xE200B;

// An image held as premultiplied BGRA rows, top row first, whatever its
// pixel format says; the format decides what the encoders write (alpha kept
// for the ARGB formats, opaque otherwise).
class Image {
 public:
  virtual ~Image() = default;
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  UINT GetWidth() const { return static_cast<UINT>(width_); }
  UINT GetHeight() const { return static_cast<UINT>(height_); }
  PixelFormat GetPixelFormat() const { return format_; }
  // Ok, or why the image could not be made.
  Status GetLastStatus() const { return status_; }
  // Writes the image through the encoder with the CLSID (GetImageEncoders):
  // BMP (24 bits, or 32 with alpha for the ARGB formats), PNG (RGB or RGBA,
  // libpng), JPEG (libjpeg-turbo, quality 90), GIF (giflib, fixed 6 x 6 x 6
  // palette, no alpha) or TIFF (libtiff, uncompressed RGB or RGBA). The file is written whole or
  // not at all (through a temporary file beside it): a failed write leaves
  // what was there and answers Win32Error. An unknown CLSID:
  // UnknownImageFormat. Encoder parameters are not taken.
  Status Save(const WCHAR* file, const CLSID* encoder);
  // The pixels (premultiplied BGRA, width * height, top row first).
  const uint32_t* Pixels() const { return pixels_.data(); }
  uint32_t* Pixels() { return pixels_.data(); }

 protected:
  Image() = default;
  int width_ = 0;
  int height_ = 0;
  PixelFormat format_ = PixelFormat32bppARGB;
  Status status_ = Ok;
  std::vector<uint32_t> pixels_;
};

class Bitmap final : public Image {
 public:
  // Reads a PNG, JPEG, BMP or GIF (first frame) file (Windows-1252 path in
  // either form after conversion from UTF-16). The status tells
  // FileNotFound, UnknownImageFormat (no known signature, or damaged data)
  // or OutOfMemory. PNGs and GIFs with transparency are PixelFormat32bppARGB,
  // the rest PixelFormat24bppRGB.
  explicit Bitmap(const WCHAR* file, BOOL useEmbeddedColorManagement = FALSE);
  static Bitmap* FromFile(const WCHAR* file, BOOL useEmbeddedColorManagement = FALSE) {
    return new Bitmap(file, useEmbeddedColorManagement);
  }
  // A transparent bitmap; InvalidParameter for a size below 1 or another
  // format than the four above, OutOfMemory past 256 MiB of pixels.
  Bitmap(INT width, INT height, PixelFormat format = PixelFormat32bppARGB);
  // The pixel as straight (not premultiplied) ARGB.
  Status GetPixel(INT x, INT y, Color* color) const;
  // Sets the pixel from straight ARGB.
  Status SetPixel(INT x, INT y, const Color& color);
};

struct ImageCodecInfo {
  CLSID Clsid;
  GUID FormatID;
  const WCHAR* CodecName;
  const WCHAR* DllName;
  const WCHAR* FormatDescription;
  const WCHAR* FilenameExtension;  // "*.BMP;*.DIB;*.RLE"
  const WCHAR* MimeType;           // "image/bmp"
  DWORD Flags;
  DWORD Version;
  DWORD SigCount;
  DWORD SigSize;
  const BYTE* SigPattern;
  const BYTE* SigMask;
};
// The encoders Image::Save takes: image/bmp, image/jpeg, image/gif,
// image/tiff and image/png. Their
// texts are static, so the size is the number times sizeof(ImageCodecInfo).
Status GetImageEncodersSize(UINT* count, UINT* size);
// Copies the list; InvalidParameter when count or size does not match.
Status GetImageEncoders(UINT count, UINT size, ImageCodecInfo* encoders);

}  // namespace Gdiplus
