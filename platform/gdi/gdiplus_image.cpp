// GDI+ images: bitmaps read from picture files through the GDI decoders,
// drawn scaled into other images or memory DCs, and saved through the BMP,
// PNG, JPEG, GIF and TIFF encoders.
#include "platform/gdi/gdi_internal.h"
#include "platform/gdi/image_writers.h"

#include <plat/codepage.h>
#include <plat/errors.h>
#include <plat/file.h>
#include <plat/gdiplus.h>

#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <string>

namespace Gdiplus {

namespace {

// Checked by the blank-image constructor at 4 bytes a pixel. The limit itself is allowed: 8192 x
// 8192 x 4 is exactly 256 MiB and passes, one more row does not.
constexpr uint64_t kMaxImageBytes = 256ull << 20;
constexpr DWORD kMaxFileBytes = 256u << 20;
constexpr int kJpegQuality = 90;

// Save compares the caller's CLSID by value with these five, and GetImageEncoders hands the same
// values out through kEncoders, so a caller can look one up there and pass it back.
constexpr CLSID kBmpEncoder = {0x557CF400, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
constexpr CLSID kJpegEncoder = {0x557CF401, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
constexpr CLSID kGifEncoder = {0x557CF402, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
constexpr CLSID kTiffEncoder = {0x557CF405, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
constexpr CLSID kPngEncoder = {0x557CF406, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
constexpr GUID kBmpFormat = {0xB96B3CAB, 0x0728, 0x11D3, {0x9D, 0x7B, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
constexpr GUID kJpegFormat = {0xB96B3CAE, 0x0728, 0x11D3, {0x9D, 0x7B, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
constexpr GUID kGifFormat = {0xB96B3CB0, 0x0728, 0x11D3, {0x9D, 0x7B, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
constexpr GUID kTiffFormat = {0xB96B3CB1, 0x0728, 0x11D3, {0x9D, 0x7B, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
constexpr GUID kPngFormat = {0xB96B3CAF, 0x0728, 0x11D3, {0x9D, 0x7B, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
constexpr DWORD kCodecEncoder = 0x1, kCodecSupportBitmap = 0x4, kCodecBuiltin = 0x10000;

// The table only advertises encoders; Save has its own chain of comparisons. A new format needs an
// entry here and a branch there, or callers are offered a codec that ends in UnknownImageFormat.
const ImageCodecInfo kEncoders[] = {
    {kBmpEncoder, kBmpFormat, u"Built-in BMP Codec", nullptr, u"BMP", u"*.BMP;*.DIB;*.RLE", u"image/bmp",
     kCodecEncoder | kCodecSupportBitmap | kCodecBuiltin, 1, 0, 0, nullptr, nullptr},
    {kJpegEncoder, kJpegFormat, u"Built-in JPEG Codec", nullptr, u"JPEG", u"*.JPG;*.JPEG;*.JPE;*.JFIF",
     u"image/jpeg", kCodecEncoder | kCodecSupportBitmap | kCodecBuiltin, 1, 0, 0, nullptr, nullptr},
    {kPngEncoder, kPngFormat, u"Built-in PNG Codec", nullptr, u"PNG", u"*.PNG", u"image/png",
     kCodecEncoder | kCodecSupportBitmap | kCodecBuiltin, 1, 0, 0, nullptr, nullptr},
    {kGifEncoder, kGifFormat, u"Built-in GIF Codec", nullptr, u"GIF", u"*.GIF", u"image/gif",
     kCodecEncoder | kCodecSupportBitmap | kCodecBuiltin, 1, 0, 0, nullptr, nullptr},
    {kTiffEncoder, kTiffFormat, u"Built-in TIFF Codec", nullptr, u"TIFF", u"*.TIF;*.TIFF", u"image/tiff",
     kCodecEncoder | kCodecSupportBitmap | kCodecBuiltin, 1, 0, 0, nullptr, nullptr},
};
constexpr UINT kEncoderCount = sizeof kEncoders / sizeof kEncoders[0];

// Both alpha formats are treated alike here: their pixels are kept premultiplied, and GetPixel and
// the BMP and PNG encoders convert back to straight colour. For the other formats the top byte is
// kept at 255 instead.
bool HasAlpha(PixelFormat format) { return format == PixelFormat32bppARGB || format == PixelFormat32bppPARGB; }

bool KnownFormat(PixelFormat format) {
  return format == PixelFormat24bppRGB || format == PixelFormat32bppRGB || HasAlpha(format);
}

// Returns an empty string for null, empty or unconvertible names, which Save and the file
// constructor turn into InvalidParameter.
std::string AnsiPath(const WCHAR* file) {
  if (file == nullptr || file[0] == 0) return "";
  // With a length of -1 the count includes the terminating zero, so "a.png" gives 6. A result of 0
  // is a failed conversion and 1 is an empty name.
  const int n = WideCharToMultiByte(CP_ACP, 0, file, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return "";
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, file, -1, out.data(), n, nullptr, nullptr);
  // The second call wrote the terminator into the string as well; dropping it matters because Save
  // appends a suffix to this path.
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

// Straight ARGB from premultiplied BGRA.
uint32_t Unpremultiply(uint32_t p) {
  const uint32_t a = p >> 24;
  // Avoids the division by zero below; a fully transparent pixel has no colour left to recover.
  if (a == 0) return 0;
  if (a == 255) return p;
  uint32_t out = a << 24;
  for (int shift = 0; shift < 24; shift += 8) {
    // Adding a / 2 rounds to nearest: at alpha 128 a stored 64 becomes (64 * 255 + 64) / 128 =
    // 128. The cap covers a channel larger than its alpha, which would otherwise spill into the
    // next channel's bits.
    const uint32_t c = std::min<uint32_t>(255, (((p >> shift) & 0xFF) * 255 + a / 2) / a);
    out |= c << shift;
  }
  return out;
}

// The inverse of Unpremultiply up to rounding: at alpha 128 a channel of 128 is stored as (128 *
// 128 + 127) / 255 = 64. Alpha 0 needs no case of its own, as every channel then comes out 0.
uint32_t Premultiply(uint32_t argb) {
  const uint32_t a = argb >> 24;
  if (a == 255) return argb;
  uint32_t out = a << 24;
  for (int shift = 0; shift < 24; shift += 8) out |= ((((argb >> shift) & 0xFF) * a + 127) / 255) << shift;
  return out;
}

// ---- encoders (into memory; the file is written in one piece) ----

void Put16(std::string* out, uint32_t v) {
  out->push_back(static_cast<char>(v & 0xFF));
  out->push_back(static_cast<char>((v >> 8) & 0xFF));
}
void Put32(std::string* out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

// Writes the headers field by field, so struct padding cannot get into the file. Images with alpha
// become 32-bit rows of straight colour, all others 24-bit rows.
bool EncodeBmp(const Image& image, std::string* out) {
  const int w = static_cast<int>(image.GetWidth()), h = static_cast<int>(image.GetHeight());
  const bool alpha = HasAlpha(image.GetPixelFormat());
  const int bpp = alpha ? 32 : 24;
  // BMP rows are padded to a multiple of 4 bytes: 5 pixels at 24 bits take 15 bytes and a stride
  // of 16.
  const size_t stride = (static_cast<size_t>(w) * static_cast<size_t>(bpp / 8) + 3) & ~size_t{3};
  const size_t body = stride * static_cast<size_t>(h);
  const size_t offset = sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER);
  // The header stores the file size in 32 bits, so a larger image is refused before anything is
  // written.
  if (body + offset > 0xFFFFFFFFu) return false;
  out->reserve(offset + body);
  out->append("BM");
  Put32(out, static_cast<uint32_t>(offset + body));
  Put32(out, 0);
  Put32(out, static_cast<uint32_t>(offset));
  Put32(out, sizeof(BITMAPINFOHEADER));
  Put32(out, static_cast<uint32_t>(w));
  Put32(out, static_cast<uint32_t>(h));  // bottom-up rows
  Put16(out, 1);
  Put16(out, static_cast<uint32_t>(bpp));
  Put32(out, BI_RGB);
  Put32(out, static_cast<uint32_t>(body));
  Put32(out, 3780);  // 96 dots per inch
  Put32(out, 3780);
  Put32(out, 0);
  Put32(out, 0);
  // One buffer serves every row. The pixel loop never touches the padding bytes at the end, so
  // they stay zero from this initialisation.
  std::string row(stride, '\0');
  // The positive height in the header promises the bottom row first, while the image's pixels
  // start with the top row.
  for (int y = h - 1; y >= 0; --y) {
    const uint32_t* src = image.Pixels() + static_cast<size_t>(y) * static_cast<size_t>(w);
    for (int x = 0; x < w; ++x) {
      const uint32_t p = alpha ? Unpremultiply(src[x]) : src[x];
      char* d = row.data() + static_cast<size_t>(x) * static_cast<size_t>(bpp / 8);
      d[0] = static_cast<char>(p & 0xFF);
      d[1] = static_cast<char>((p >> 8) & 0xFF);
      d[2] = static_cast<char>((p >> 16) & 0xFF);
      if (alpha) d[3] = static_cast<char>(p >> 24);
    }
    out->append(row);
  }
  return true;
}

// The io pointer is the output string that EncodePng registers with png_set_write_fn, so the file
// builds up in memory.
void PngWrite(png_structp png, png_bytep data, size_t count) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), count);
}
// There is nothing to flush in a string; an explicit function keeps libpng from using its stdio
// default on a pointer that is not a FILE.
void PngFlush(png_structp) {}
// libpng requires its error handler not to return, so this jumps back to the setjmp in EncodePng,
// which cleans up and reports false.
void PngFail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PngQuiet(png_structp, png_const_charp) {}

bool EncodePng(const Image& image, std::string* out) {
  const int w = static_cast<int>(image.GetWidth()), h = static_cast<int>(image.GetHeight());
  const bool alpha = HasAlpha(image.GetPixelFormat());
  const size_t channels = alpha ? 4 : 3;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngFail, PngQuiet);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  // Built before setjmp so that a jump out of libpng never passes over its construction, and the
  // normal return on the failure path still destroys it.
  std::vector<png_byte> row(static_cast<size_t>(w) * channels);
  // Reached with a null info when its creation failed, or a second time by the jump from PngFail.
  // Output already appended stays in the string; Save discards it when the encoder returns false.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    return false;
  }
  png_set_write_fn(png, out, PngWrite, PngFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8,
               alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < h; ++y) {
    const uint32_t* src = image.Pixels() + static_cast<size_t>(y) * static_cast<size_t>(w);
    for (int x = 0; x < w; ++x) {
      const uint32_t p = alpha ? Unpremultiply(src[x]) : src[x];
      png_byte* d = row.data() + static_cast<size_t>(x) * channels;
      // PNG wants red first, the reverse of the blue-first order used for BMP, and its alpha is
      // straight, hence the Unpremultiply above.
      d[0] = static_cast<png_byte>((p >> 16) & 0xFF);
      d[1] = static_cast<png_byte>((p >> 8) & 0xFF);
      d[2] = static_cast<png_byte>(p & 0xFF);
      if (alpha) d[3] = static_cast<png_byte>(p >> 24);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// The manager must stay the first member: libjpeg hands back only a pointer to it, and JpegFail
// casts that pointer to the whole record to find the jump buffer.
struct JpegFailure {
  jpeg_error_mgr manager;
  std::jmp_buf exit;
};
void JpegFail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegFailure*>(info->err)->exit, 1); }
// Replaces the default handler so that warnings and trace messages are dropped rather than
// printed.
void JpegQuiet(j_common_ptr, int) {}

// The state that must survive the jump out of libjpeg lives in this record,
// not in locals of the function that calls setjmp.
struct JpegJob {
  jpeg_compress_struct info;
  JpegFailure failure;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  std::vector<JSAMPLE> row;
};

bool EncodeJpeg(const Image& image, std::string* out) {
  const int w = static_cast<int>(image.GetWidth()), h = static_cast<int>(image.GetHeight());
  auto job = std::make_unique<JpegJob>();
  job->row.resize(static_cast<size_t>(w) * 3);
  // jpeg_std_error fills in the whole handler table, so the two overrides below must come after
  // it.
  job->info.err = jpeg_std_error(&job->failure.manager);
  job->failure.manager.error_exit = JpegFail;
  job->failure.manager.emit_message = JpegQuiet;
  // Must be set before jpeg_create_compress, because from that call on libjpeg may report an error
  // through JpegFail, which needs a valid place to jump to.
  if (setjmp(job->failure.exit)) {
    jpeg_destroy_compress(&job->info);
    free(job->buffer);
    return false;
  }
  jpeg_create_compress(&job->info);
  // Starting from a null buffer and size 0 makes libjpeg allocate the output itself, which is why
  // this function releases it with free.
  jpeg_mem_dest(&job->info, &job->buffer, &job->size);
  job->info.image_width = static_cast<JDIMENSION>(w);
  job->info.image_height = static_cast<JDIMENSION>(h);
  job->info.input_components = 3;
  job->info.in_color_space = JCS_RGB;
  // The defaults depend on the input colour space, so in_color_space has to be set first; the
  // quality call then adjusts the tables that the defaults set up.
  jpeg_set_defaults(&job->info);
  jpeg_set_quality(&job->info, kJpegQuality, TRUE);
  jpeg_start_compress(&job->info, TRUE);
  for (int y = 0; y < h; ++y) {
    const uint32_t* src = image.Pixels() + static_cast<size_t>(y) * static_cast<size_t>(w);
    for (int x = 0; x < w; ++x) {
      // Transparent parts come out as they would over black.
      const uint32_t p = src[x];
      JSAMPLE* d = job->row.data() + static_cast<size_t>(x) * 3;
      d[0] = static_cast<JSAMPLE>((p >> 16) & 0xFF);
      d[1] = static_cast<JSAMPLE>((p >> 8) & 0xFF);
      d[2] = static_cast<JSAMPLE>(p & 0xFF);
    }
    JSAMPROW rows[1] = {job->row.data()};
    jpeg_write_scanlines(&job->info, rows, 1);
  }
  // Writes out the last of the compressed data and stores the final buffer and size in the job, so
  // neither may be read before this call.
  jpeg_finish_compress(&job->info);
  // The bytes are copied into the caller's string before the buffer is freed below.
  out->assign(reinterpret_cast<const char*>(job->buffer), job->size);
  jpeg_destroy_compress(&job->info);
  free(job->buffer);
  return true;
}

// ---- drawing ----

// Where DrawImage writes: rows of premultiplied BGRA and which pixels may
// change.
struct Target {
  int width = 0;
  int height = 0;
  uint32_t* (*row)(void* self, int y) = nullptr;
  void* self = nullptr;
  const pixman_region32_t* allowed = nullptr;  // null: every pixel
  POINT origin{0, 0};                          // device = logical + origin
};

// Source-over for premultiplied pixels: the source is added as it is and only the destination is
// scaled. With source alpha 128, a source channel of 64 over 200 gives 64 + (200 * 127 + 127) /
// 255 = 164. The alpha byte goes through the same sum, so an opaque destination stays at 255.
uint32_t Over(uint32_t src, uint32_t dst) {
  const uint32_t a = src >> 24;
  if (a == 255) return src;
  if (a == 0) return dst;
  uint32_t out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    const uint32_t s = (src >> shift) & 0xFF, d = (dst >> shift) & 0xFF;
    out |= std::min<uint32_t>(255, s + (d * (255 - a) + 127) / 255) << shift;
  }
  return out;
}

// Reads a source image at fractional positions, where pixel i covers i to i + 1. The channels are
// premultiplied, so averaging them gives transparent pixels no colour weight.
struct Sampler {
  const uint32_t* pixels;
  int width, height;
  uint32_t At(int x, int y) const {
    // Positions outside the image repeat its edge pixels, so the filters can reach past the border
    // without reading out of bounds or fading to transparent. Width and height must be at least 1,
    // which Draw checks.
    x = std::clamp(x, 0, width - 1);
    y = std::clamp(y, 0, height - 1);
    return pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
  }
  uint32_t Nearest(double u, double v) const {
    return At(static_cast<int>(std::floor(u)), static_cast<int>(std::floor(v)));
  }
  uint32_t Bilinear(double u, double v) const {
    // Pixel centres lie at half positions, hence the shift by 0.5. For u = 1.25, fx is 0.75, so
    // pixel 0 weighs a quarter and pixel 1 three quarters; u = 0.5 gives pixel 0 alone.
    const double fx = u - 0.5, fy = v - 0.5;
    const int x0 = static_cast<int>(std::floor(fx)), y0 = static_cast<int>(std::floor(fy));
    const double tx = fx - x0, ty = fy - y0;
    const uint32_t p00 = At(x0, y0), p10 = At(x0 + 1, y0), p01 = At(x0, y0 + 1), p11 = At(x0 + 1, y0 + 1);
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
      const double top = ((p00 >> shift) & 0xFF) * (1 - tx) + ((p10 >> shift) & 0xFF) * tx;
      const double bottom = ((p01 >> shift) & 0xFF) * (1 - tx) + ((p11 >> shift) & 0xFF) * tx;
      out |= static_cast<uint32_t>(std::lround(std::clamp(top * (1 - ty) + bottom * ty, 0.0, 255.0))) << shift;
    }
    return out;
  }
  // The area average of the source square [u0, u1) x [v0, v1).
  uint32_t Area(double u0, double u1, double v0, double v1) const {
    // Each pixel counts by its overlap with the square, and the sum is divided by the total
    // weight. Across u from 0.5 to 2.5, pixels 0, 1 and 2 weigh 0.5, 1 and 0.5.
    double sum[4] = {0, 0, 0, 0}, total = 0;
    for (int y = static_cast<int>(std::floor(v0)); y < static_cast<int>(std::ceil(v1)); ++y) {
      const double wy = std::min<double>(y + 1, v1) - std::max<double>(y, v0);
      if (wy <= 0) continue;
      for (int x = static_cast<int>(std::floor(u0)); x < static_cast<int>(std::ceil(u1)); ++x) {
        const double wx = std::min<double>(x + 1, u1) - std::max<double>(x, u0);
        if (wx <= 0) continue;
        const uint32_t p = At(x, y);
        for (int c = 0; c < 4; ++c) sum[c] += ((p >> (8 * c)) & 0xFF) * wx * wy;
        total += wx * wy;
      }
    }
    if (total <= 0) return 0;
    uint32_t out = 0;
    for (int c = 0; c < 4; ++c)
      out |= static_cast<uint32_t>(std::lround(std::clamp(sum[c] / total, 0.0, 255.0))) << (8 * c);
    return out;
  }
};

// Walks the destination pixels, maps each centre back into the source, samples there and lays the
// result over what is present. Clipping only skips pixels; it never changes the mapping, so a
// partly hidden image keeps its scale.
Status Draw(const Target& target, const Image& image, const RectF& dest, InterpolationMode mode,
            PixelOffsetMode offsetMode) {
  // Written as negated comparisons so that NaN sizes are refused too. Negative sizes are refused,
  // not drawn mirrored.
  if (!(dest.Width > 0) || !(dest.Height > 0) || image.GetWidth() == 0 || image.GetHeight() == 0)
    return InvalidParameter;
  const Sampler source{image.Pixels(), static_cast<int>(image.GetWidth()), static_cast<int>(image.GetHeight())};
  // Source pixels per destination pixel: a source 200 wide drawn 50 wide gives 4, and any value
  // above 1 means shrinking.
  const double scaleX = source.width / static_cast<double>(dest.Width);
  const double scaleY = source.height / static_cast<double>(dest.Height);
  // A pixel's centre in logical coordinates.
  const double centre = offsetMode == PixelOffsetModeHalf || offsetMode == PixelOffsetModeHighQuality ? 0.5 : 0.0;
  const bool nearest = mode == InterpolationModeNearestNeighbor || mode == InterpolationModeLowQuality;
  const bool highQuality = mode == InterpolationModeHighQuality || mode == InterpolationModeHighQualityBilinear ||
                           mode == InterpolationModeHighQualityBicubic;
  // Keeps the bounds within what an int can hold before the casts; huge rectangles are cut to this
  // range.
  constexpr double kLimit = 1 << 20;
  // A pixel is drawn when its centre lies at or after the left edge and before the right one, so
  // rectangles that share an edge never draw a pixel twice. From 10.5 with width 3, pixels 11 to
  // 13 are drawn with centre 0, and 10 to 12 with centre 0.5.
  const int x0 = static_cast<int>(std::ceil(std::max(-kLimit, dest.X - centre)));
  const int x1 = static_cast<int>(std::ceil(std::min(kLimit, dest.X + dest.Width - centre)));
  const int y0 = static_cast<int>(std::ceil(std::max(-kLimit, dest.Y - centre)));
  const int y1 = static_cast<int>(std::ceil(std::min(kLimit, dest.Y + dest.Height - centre)));
  for (int y = y0; y < y1; ++y) {
    const int dy = y + target.origin.y;
    if (dy < 0 || dy >= target.height) continue;
    uint32_t* row = target.row(target.self, dy);
    const double v = (y + centre - dest.Y) * scaleY;
    for (int x = x0; x < x1; ++x) {
      const int dx = x + target.origin.x;
      if (dx < 0 || dx >= target.width) continue;
      if (target.allowed != nullptr && !pixman_region32_contains_point(target.allowed, dx, dy, nullptr)) continue;
      const double u = (x + centre - dest.X) * scaleX;
      uint32_t p;
      if (nearest) {
        p = source.Nearest(u, v);
      } else if (highQuality && (scaleX > 1 || scaleY > 1)) {
        // When shrinking, the sampled area is as wide as one destination pixel's share of the
        // source: at scale 4 it runs from u - 2 to u + 2. An axis that is not shrunk keeps a width
        // of one source pixel.
        const double hx = std::max(scaleX, 1.0) / 2, hy = std::max(scaleY, 1.0) / 2;
        p = source.Area(u - hx, u + hx, v - hy, v + hy);
      } else {
        // Used for every remaining mode, and also for the high quality modes when neither axis
        // shrinks.
        p = source.Bilinear(u, v);
      }
      row[dx] = Over(p, row[dx]);
    }
  }
  return Ok;
}

uint32_t* ImageRow(void* self, int y) {
  auto* image = static_cast<Image*>(self);
  // Image rows follow each other without padding. Draw has already checked the row number against
  // the height.
  return image->Pixels() + static_cast<size_t>(y) * image->GetWidth();
}

uint32_t* BitmapRow(void* self, int y) {
  return reinterpret_cast<uint32_t*>(static_cast<plat::gdi::Bitmap*>(self)->Row(y));
}

// Copies a 32-bit GDI bitmap's rows (top row first) into the pixels.
bool CopyFromBitmap(HBITMAP bitmap, std::vector<uint32_t>* pixels, int* width, int* height) {
  auto record = plat::gdi::FindBitmap(bitmap);
  // The outputs for width and height are only written on success; on failure the caller resets its
  // own state.
  if (!record || record->width <= 0 || record->height <= 0) return false;
  pixels->resize(static_cast<size_t>(record->width) * static_cast<size_t>(record->height));
  for (int y = 0; y < record->height; ++y)
    for (int x = 0; x < record->width; ++x)
      (*pixels)[static_cast<size_t>(y) * static_cast<size_t>(record->width) + static_cast<size_t>(x)] =
          record->Pixel32(x, y);
  *width = record->width;
  *height = record->height;
  return true;
}

// Fills the buffer only when the whole file was read. The error output holds the system's code
// when the file cannot be opened, and a read fault for any later failure, including a file that is
// too large.
bool ReadWholeFile(const std::string& path, std::vector<BYTE>* data, DWORD* error) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    return false;
  }
  DWORD high = 0;
  const DWORD size = GetFileSize(file, &high);
  // The high half has to be checked as well: a file of 4 GiB plus 10 bytes reports a low half of
  // 10.
  bool ok = size != INVALID_FILE_SIZE && high == 0 && size <= kMaxFileBytes;
  if (ok) {
    data->resize(size);
    DWORD got = 0;
    // An empty file succeeds without a read, and the Bitmap constructor then finds no signature in
    // it. A short read counts as a failure.
    ok = size == 0 || (ReadFile(file, data->data(), size, &got, nullptr) && got == size);
  }
  *error = ok ? 0 : ERROR_PATH_NOT_FOUND + 27u /* ERROR_READ_FAULT */;
  CloseHandle(file);
  return ok;
}

}  // namespace

// ---- Graphics ----

Status Graphics::DrawImage(Image* image, const RectF& destination) {
  // Draws either into another image or into the bitmap selected in a memory DC, depending on
  // whether this object was made with an image. Both ways end in the same Draw call with a
  // different Target.
  if (image == nullptr || image->GetLastStatus() != Ok) return InvalidParameter;
  Target target;
  if (image_ != nullptr) {
    // Drawing an image onto itself would read pixels that the same pass has already changed.
    if (image_ == image) return InvalidParameter;
    target.width = static_cast<int>(image_->GetWidth());
    target.height = static_cast<int>(image_->GetHeight());
    target.row = ImageRow;
    target.self = image_;
    return Draw(target, *image, destination, interpolation_, pixelOffset_);
  }
  using namespace plat::gdi;
  auto m = FindMemoryDc(dc_);
  // A DC of type OBJ_DC without a memory record is accepted and nothing is drawn; any other handle
  // is an error. A missing bitmap or one that is not 32-bit is likewise skipped with Ok.
  if (!m) return GetObjectType(dc_) == OBJ_DC ? Ok : InvalidParameter;
  auto bitmap = FindBitmap(HandleOf<HBITMAP>(m->selected));
  if (!bitmap || bitmap->bpp != 32) return Ok;
  pixman_region32_t allowed;
  pixman_region32_init_rect(&allowed, 0, 0, static_cast<unsigned>(bitmap->width),
                            static_cast<unsigned>(bitmap->height));
  // The region starts as the whole bitmap and is then limited to what the DC lets through; Draw
  // tests each pixel against it in device coordinates.
  LimitToDc(*m, &allowed);
  target.width = bitmap->width;
  target.height = bitmap->height;
  target.row = BitmapRow;
  // Only a raw pointer goes into the target, so the local bitmap variable has to stay in scope
  // until Draw returns.
  target.self = bitmap.get();
  target.allowed = &allowed;
  target.origin = m->state.viewport;
  const Status status = Draw(target, *image, destination, interpolation_, pixelOffset_);
  // Runs whatever Draw returned, as the region has to be released on failure too.
  pixman_region32_fini(&allowed);
  return status;
}

// Sizes of zero or less are passed on and come back as InvalidParameter from Draw.
Status Graphics::DrawImage(Image* image, int x, int y, int width, int height) {
  return DrawImage(image, RectF{static_cast<REAL>(x), static_cast<REAL>(y), static_cast<REAL>(width),
                                static_cast<REAL>(height)});
}

// ---- Image and Bitmap ----

Status Image::Save(const WCHAR* file, const CLSID* encoder) {
  // The image is encoded completely in memory before the disk is touched, so an unknown encoder or
  // a failed encoding leaves no file behind.
  if (file == nullptr || encoder == nullptr || status_ != Ok) return InvalidParameter;
  const std::string path = AnsiPath(file);
  if (path.empty()) return InvalidParameter;
  std::string data;
  bool encoded;
  if (*encoder == kBmpEncoder) {
    encoded = EncodeBmp(*this, &data);
  } else if (*encoder == kPngEncoder) {
    encoded = EncodePng(*this, &data);
  } else if (*encoder == kJpegEncoder) {
    encoded = EncodeJpeg(*this, &data);
  } else if (*encoder == kGifEncoder) {
    encoded = plat::gdi::EncodeGif(*this, &data);
  } else if (*encoder == kTiffEncoder) {
    encoded = plat::gdi::EncodeTiff(*this, &data);
  } else {
    return UnknownImageFormat;
  }
  if (!encoded) return GenericError;
  // Written beside the target first, so a failure leaves an existing file
  // as it was.
  const std::string temporary = path + ".~save";
  // The temporary name lies in the target's own directory, so the final move is a rename and not a
  // copy between volumes.
  HANDLE out =
      CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return Win32Error;
  DWORD written = 0;
  const bool ok = WriteFile(out, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
                  written == data.size();
  // The handle was opened without sharing, so it must be closed before the move can succeed. The
  // result counts, since an error reported at closing means the data may be incomplete.
  const bool closed = CloseHandle(out) != FALSE;
  if (ok && closed && MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) return Ok;
  // Reached when writing, closing or moving failed; the partial file is removed and the target
  // keeps its earlier content.
  DeleteFileA(temporary.c_str());
  return Win32Error;
}

Bitmap::Bitmap(INT width, INT height, PixelFormat format) {
  format_ = format;
  if (width < 1 || height < 1 || !KnownFormat(format)) {
    status_ = InvalidParameter;
    return;
  }
  // Widened to 64 bits before multiplying: even the largest two ints times 4 still fit, so the
  // test itself cannot overflow.
  if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4 > kMaxImageBytes) {
    status_ = OutOfMemory;
    return;
  }
  width_ = width;
  height_ = height;
  // Formats without alpha start opaque black, the others transparent.
  pixels_.assign(static_cast<size_t>(width) * static_cast<size_t>(height), HasAlpha(format) ? 0u : 0xFF000000u);
}

// Picks the decoder by the file's first bytes, not its extension, so a PNG named .bmp still loads.
// Failures are left in the status, as a constructor returns nothing.
Bitmap::Bitmap(const WCHAR* file, BOOL) {
  const std::string path = AnsiPath(file);
  if (path.empty()) {
    status_ = InvalidParameter;
    return;
  }
  std::vector<BYTE> data;
  DWORD error = 0;
  if (!ReadWholeFile(path, &data, &error)) {
    status_ = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? FileNotFound : Win32Error;
    return;
  }
  const DWORD size = static_cast<DWORD>(data.size());
  const BYTE* d = data.data();
  HBITMAP decoded = nullptr;
  BOOL alpha = FALSE;
  // Each test checks the size before it reads, so short or empty files fall through to
  // UnknownImageFormat.
  if (size >= 8 && std::memcmp(d, "\x89PNG\r\n\x1a\n", 8) == 0) {
    decoded = DecodePNGToBitmap(d, size, &alpha);
  } else if (size >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) {
    decoded = DecodeJPEGToBitmap(d, size);
  } else if (size >= 2 && d[0] == 'B' && d[1] == 'M') {
    decoded = LoadBMPFromBuffer(d, size);
  } else if (size >= 6 && (std::memcmp(d, "GIF87a", 6) == 0 || std::memcmp(d, "GIF89a", 6) == 0)) {
    decoded = DecodeGIFToBitmap(d, size, &alpha);
  }
  if (decoded == nullptr) {
    status_ = UnknownImageFormat;
    return;
  }
  const bool copied = CopyFromBitmap(decoded, &pixels_, &width_, &height_);
  // The pixels have been copied by now, so the decoder's bitmap is released whether or not the
  // copy succeeded.
  DeleteObject(decoded);
  if (!copied) {
    pixels_.clear();
    width_ = height_ = 0;
    status_ = OutOfMemory;
    return;
  }
  // Only the PNG and GIF decoders can set the alpha flag; JPEG and BMP files therefore always
  // become 24-bit. Their top byte is then forced to 255, because Over would treat a 0 there as
  // invisible.
  format_ = alpha ? PixelFormat32bppARGB : PixelFormat24bppRGB;
  if (!alpha)
    for (uint32_t& p : pixels_) p |= 0xFF000000u;
}

// Returns straight colour, which may differ from what SetPixel was given at low alpha: 200 at
// alpha 2 is stored as 2 and read back as 255. A fully transparent pixel reads back as 0.
Status Bitmap::GetPixel(INT x, INT y, Color* color) const {
  if (color == nullptr || status_ != Ok || x < 0 || y < 0 || x >= width_ || y >= height_) return InvalidParameter;
  *color = Color(Unpremultiply(pixels_[static_cast<size_t>(y) * static_cast<size_t>(width_) + static_cast<size_t>(x)]));
  return Ok;
}

Status Bitmap::SetPixel(INT x, INT y, const Color& color) {
  if (status_ != Ok || x < 0 || y < 0 || x >= width_ || y >= height_) return InvalidParameter;
  uint32_t argb = color.GetValue();
  // Formats without alpha ignore the caller's alpha. Forcing 255 here also makes Premultiply
  // return the colour unchanged.
  if (!HasAlpha(format_)) argb |= 0xFF000000u;
  pixels_[static_cast<size_t>(y) * static_cast<size_t>(width_) + static_cast<size_t>(x)] = Premultiply(argb);
  return Ok;
}

// The first half of a two-step query: the caller allocates the size given here and passes both
// numbers on to GetImageEncoders.
Status GetImageEncodersSize(UINT* count, UINT* size) {
  if (count == nullptr || size == nullptr) return InvalidParameter;
  *count = kEncoderCount;
  *size = kEncoderCount * static_cast<UINT>(sizeof(ImageCodecInfo));
  return Ok;
}

Status GetImageEncoders(UINT count, UINT size, ImageCodecInfo* encoders) {
  // Both numbers must match exactly; a larger buffer is refused just like a smaller one.
  if (encoders == nullptr || count != kEncoderCount || size != kEncoderCount * sizeof(ImageCodecInfo))
    return InvalidParameter;
  // The copies point at the table's string literals, so the caller releases only its own array.
  std::copy(kEncoders, kEncoders + kEncoderCount, encoders);
  return Ok;
}

}  // namespace Gdiplus
