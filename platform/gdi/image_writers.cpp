/*
 * Encodes an image into a byte string as GIF or TIFF, through callbacks that giflib and libtiff
 * call in place of file access. Both encoders go row by row: each pixel is turned from
 * premultiplied to straight colour if the format keeps alpha, packed into a row buffer and handed
 * to the library. The output string should be empty at the start, because the GIF path appends to
 * it and the TIFF path writes from its first byte. On failure it may hold part of a file.
 */
#include "platform/gdi/image_writers.h"

#include <gif_lib.h>
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace plat::gdi {

namespace {

using Gdiplus::Image;

// For other formats the top byte is not treated as alpha, and the colour bytes are used as they
// are.
bool KeepsAlpha(const Image& image) {
  return image.GetPixelFormat() == Gdiplus::PixelFormat32bppARGB ||
         image.GetPixelFormat() == Gdiplus::PixelFormat32bppPARGB;
}

// Premultiplied BGRA to straight ARGB.
uint32_t Straight(uint32_t p) {
  const uint32_t a = p >> 24;
  if (a == 0xFF) return p;
  if (a == 0) return 0;
  // Adding a / 2 rounds to nearest. For 0x80402010 alpha is 128, and red 64 becomes (64 * 255 +
  // 64) / 128 = 128, so the pixel ends as 0x80804020. The limit of 255 catches a colour larger
  // than its alpha, which would spill into the next channel.
  auto channel = [&](int shift) { return std::min<uint32_t>(255, (((p >> shift) & 0xFF) * 255 + a / 2) / a); };
  return (a << 24) | (channel(16) << 16) | (channel(8) << 8) | channel(0);
}

// UserData is the output string given to EGifOpen. Returning the full length tells giflib that the
// write succeeded.
int GifWrite(GifFileType* gif, const GifByteType* bytes, int length) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
  return length;
}

// Nearest of the six levels 0, 51, ..., 255.
inline int Level(uint32_t v) { return static_cast<int>((v + 25) / 51); }

// libtiff's client procedures over a growing byte string.
struct TiffMemory {
  std::string* data;
  toff_t position = 0;
};

tmsize_t TiffRead(thandle_t h, void* buffer, tmsize_t size) {
  auto* m = static_cast<TiffMemory*>(h);
  // A seek may leave the position past the end; checking first keeps the subtraction below from
  // wrapping.
  if (m->position >= m->data->size()) return 0;
  const tmsize_t n = std::min<tmsize_t>(size, static_cast<tmsize_t>(m->data->size() - m->position));
  std::memcpy(buffer, m->data->data() + m->position, static_cast<size_t>(n));
  m->position += static_cast<toff_t>(n);
  return n;
}

tmsize_t TiffWrite(thandle_t h, void* buffer, tmsize_t size) {
  auto* m = static_cast<TiffMemory*>(h);
  const size_t end = static_cast<size_t>(m->position) + static_cast<size_t>(size);
  // Grows the string but does not shorten it, so libtiff can go back and patch earlier bytes.
  // Writing 4 bytes at position 10 of an 8-byte string makes it 14 long, with bytes 8 and 9 zero.
  if (end > m->data->size()) m->data->resize(end);
  std::memcpy(m->data->data() + m->position, buffer, static_cast<size_t>(size));
  m->position = end;
  return size;
}

toff_t TiffSeek(thandle_t h, toff_t offset, int whence) {
  auto* m = static_cast<TiffMemory*>(h);
  // The offset is unsigned, so a step backwards arrives as a huge value, and the wrapping addition
  // still lands on the right position.
  if (whence == SEEK_CUR) offset += m->position;
  if (whence == SEEK_END) offset += m->data->size();
  m->position = offset;
  return offset;
}

// Nothing to close: the string belongs to the caller.
int TiffClose(thandle_t) { return 0; }
toff_t TiffSize(thandle_t h) { return static_cast<TiffMemory*>(h)->data->size(); }
// Zero refuses memory mapping, so libtiff reads through TiffRead.
int TiffMap(thandle_t, void**, toff_t*) { return 0; }
void TiffUnmap(thandle_t, void*, toff_t) {}

}  // namespace

bool EncodeGif(const Image& image, std::string* out) {
  const int w = static_cast<int>(image.GetWidth()), h = static_cast<int>(image.GetHeight());
  if (w < 1 || h < 1 || w > 0xFFFF || h > 0xFFFF) return false;
  // The cube fills 216 entries and the other 40 stay black; giflib wants a map size that is a
  // power of two.
  GifColorType colours[256] = {};
  for (int i = 0; i < 216; ++i) {
    colours[i].Red = static_cast<GifByteType>(i / 36 * 51);
    colours[i].Green = static_cast<GifByteType>(i / 6 % 6 * 51);
    colours[i].Blue = static_cast<GifByteType>(i % 6 * 51);
  }
  ColorMapObject* map = GifMakeMapObject(256, colours);
  if (map == nullptr) return false;
  int error = 0;
  GifFileType* gif = EGifOpen(out, GifWrite, &error);
  bool ok = gif != nullptr;
  if (ok) {
    EGifSetGifVersion(gif, false);
    ok = EGifPutScreenDesc(gif, w, h, 8, 0, map) == GIF_OK && EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr) == GIF_OK;
  }
  const bool alpha = KeepsAlpha(image);
  std::vector<GifPixelType> row(static_cast<size_t>(w));
  for (int y = 0; ok && y < h; ++y) {
    const uint32_t* src = image.Pixels() + static_cast<size_t>(y) * static_cast<size_t>(w);
    for (int x = 0; x < w; ++x) {
      const uint32_t p = alpha ? Straight(src[x]) : src[x];
      // The index must follow the palette order built above. For 0xFF8000 the levels are 5, 3 and
      // 0, giving 5 * 36 + 3 * 6 = 198, whose entry is (255, 153, 0).
      row[static_cast<size_t>(x)] =
          static_cast<GifPixelType>(Level((p >> 16) & 0xFF) * 36 + Level((p >> 8) & 0xFF) * 6 + Level(p & 0xFF));
    }
    ok = EGifPutLine(gif, row.data(), w) == GIF_OK;
  }
  // Closes even after a failed row, to release the encoder. Closing also writes the end of the
  // file, so its failure counts.
  if (gif != nullptr && EGifCloseFile(gif, &error) != GIF_OK) ok = false;
  // giflib keeps its own copy of the map, so this one is freed on success and failure alike.
  GifFreeMapObject(map);
  return ok;
}

bool EncodeTiff(const Image& image, std::string* out) {
  const uint32_t w = image.GetWidth(), h = image.GetHeight();
  if (w < 1 || h < 1) return false;
  // These handlers are global to libtiff, so its messages stay silenced after this call too.
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  TiffMemory memory{out};
  TIFF* tiff = TIFFClientOpen("image", "w", &memory, TiffRead, TiffWrite, TiffSeek, TiffClose, TiffSize, TiffMap,
                              TiffUnmap);
  if (tiff == nullptr) return false;
  const bool alpha = KeepsAlpha(image);
  const uint16_t channels = alpha ? 4 : 3;
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, channels);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  if (alpha) {
    // Declares the colours as not multiplied by alpha, which holds because Straight has divided it
    // out.
    const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, 0));
  std::vector<uint8_t> row(static_cast<size_t>(w) * channels);
  bool ok = true;
  for (uint32_t y = 0; ok && y < h; ++y) {
    const uint32_t* src = image.Pixels() + static_cast<size_t>(y) * w;
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t p = alpha ? Straight(src[x]) : src[x];
      uint8_t* d = row.data() + static_cast<size_t>(x) * channels;
      d[0] = static_cast<uint8_t>(p >> 16);
      d[1] = static_cast<uint8_t>(p >> 8);
      d[2] = static_cast<uint8_t>(p);
      if (alpha) d[3] = static_cast<uint8_t>(p >> 24);
    }
    ok = TIFFWriteScanline(tiff, row.data(), y, 0) == 1;
  }
  // Written explicitly so that a failure reaches the result; TIFFClose returns nothing.
  if (ok) ok = TIFFWriteDirectory(tiff) == 1;
  TIFFClose(tiff);
  return ok;
}

}  // namespace plat::gdi
