// JPEG (libjpeg-turbo) and GIF (giflib) pictures held in memory. Both are
// outside input: sizes are checked before anything is made, and libjpeg's
// error exit (a longjmp) leaves a body that holds no object with a
// destructor.
#include "platform/gdi/gdi_internal.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <gif_lib.h>
#include <jpeglib.h>
#include <jerror.h>

using namespace plat::gdi;

namespace {

// Decodes a JPEG, or the first picture of a GIF, into a new 32-bit bitmap with the top row first.
// DecodeJPEGToBitmap fills a JpegJob and leaves the libjpeg calls to JpegDecodeBody, whose errors
// jump back to its setjmp; the bitmap is kept in the job so that the caller can delete it after
// such a jump. DecodeGIFToBitmap walks through the records itself, since giflib reports errors by
// return value, and relies on GifCloser to close the file on each way out.
constexpr unsigned kMaxSide = 16384;

struct JpegError {
  // Must stay the first member: the callbacks get a pointer to it and cast that to JpegError.
  jpeg_error_mgr manager;
  jmp_buf exit;
  int cutShort;  // the data ended before the picture did
};

// libjpeg requires that this does not return; the jump ends in the setjmp of JpegDecodeBody.
void JpegErrorExit(j_common_ptr info) { longjmp(reinterpret_cast<JpegError*>(info->err)->exit, 1); }
void JpegMessageQuiet(j_common_ptr) {}
// Warnings are quiet; a file cut short is remembered (libjpeg would fill
// the missing rows with grey and call the picture whole).
void JpegWarning(j_common_ptr info, int level) {
  auto* error = reinterpret_cast<JpegError*>(info->err);
  // Warnings have a negative level, trace messages do not. Only the flag is set here, and decoding
  // runs on to its end.
  if (level < 0 && error->manager.msg_code == JWRN_JPEG_EOF) error->cutShort = 1;
}

struct JpegJob {
  const BYTE* data;
  unsigned long size;
  unsigned width;
  unsigned height;
  BYTE* bits;
  // Lives outside JpegDecodeBody so that it survives the jump; DecodeJPEGToBitmap deletes it on
  // failure.
  HBITMAP bitmap;
  BYTE* (*allocate)(JpegJob* job);
};

BYTE* AllocateJpegPicture(JpegJob* job) {
  BYTE* bits = nullptr;
  job->bitmap = NewDibSection32(static_cast<int>(job->width), static_cast<int>(job->height), &bits);
  job->bits = job->bitmap ? bits : nullptr;
  return job->bits;
}

// 1 when the rows were read into job->bits as BGRA with alpha 255.
int JpegDecodeBody(JpegJob* job) {
  jpeg_decompress_struct info;
  JpegError error;
  // Fills in the default handlers, so the own ones must be set after it. The error manager has to
  // be in place before jpeg_create_decompress, which may already report an error.
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = JpegErrorExit;
  error.manager.output_message = JpegMessageQuiet;
  error.manager.emit_message = JpegWarning;
  error.cutShort = 0;
  if (setjmp(error.exit)) {
    jpeg_destroy_decompress(&info);
    return 0;
  }
  jpeg_create_decompress(&info);
  info.mem->max_memory_to_use = 512L << 20;
  jpeg_mem_src(&info, job->data, job->size);
  jpeg_read_header(&info, TRUE);
  // Tested on the header alone, before libjpeg or the allocate callback reserves memory for the
  // picture.
  if (info.image_width == 0 || info.image_height == 0 || info.image_width > kMaxSide || info.image_height > kMaxSide) {
    jpeg_destroy_decompress(&info);
    return 0;
  }
  // Must stand between jpeg_read_header, which sets a default, and jpeg_start_decompress, which
  // acts on it.
  info.out_color_space = JCS_EXT_BGRA;
  jpeg_start_decompress(&info);
  job->width = info.output_width;
  job->height = info.output_height;
  // Four components per pixel is what the row offsets below and the bitmap rows depend on.
  if (info.output_components != 4 || !job->allocate(job)) {
    jpeg_destroy_decompress(&info);
    return 0;
  }
  while (info.output_scanline < info.output_height) {
    // Worked out anew each time, because jpeg_read_scanlines advances output_scanline.
    JSAMPROW row = job->bits + static_cast<size_t>(info.output_scanline) * job->width * 4;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  // A truncated file has got this far with filled-in rows; returning 0 makes the caller drop the
  // bitmap.
  return error.cutShort ? 0 : 1;
}

struct GifSource {
  const BYTE* data;
  size_t size;
  size_t position;
};

// Copies at most what is left, so position never passes size. At the end it returns fewer bytes
// than asked for, which giflib takes as a read error.
int GifRead(GifFileType* gif, GifByteType* out, int count) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  if (count <= 0) return 0;
  const size_t left = src->size - src->position;
  const size_t n = std::min(left, static_cast<size_t>(count));
  std::memcpy(out, src->data + src->position, n);
  src->position += n;
  return static_cast<int>(n);
}

struct GifCloser {
  GifFileType* gif;
  ~GifCloser() {
    int error = 0;
    if (gif) DGifCloseFile(gif, &error);
  }
};

}  // namespace

HBITMAP DecodeJPEGToBitmap(const BYTE* data, DWORD size) {
  if (!data || size < 4 || data[0] != 0xFF || data[1] != 0xD8) return nullptr;
  JpegJob job{};
  job.data = data;
  job.size = size;
  job.allocate = AllocateJpegPicture;
  if (!JpegDecodeBody(&job)) {
    if (job.bitmap) DeleteObject(job.bitmap);
    return nullptr;
  }
  return job.bitmap;
}

// Returns the first picture at its own size, without placing it on the logical screen. The caller
// owns the bitmap; hasAlpha may be null.
HBITMAP DecodeGIFToBitmap(const BYTE* data, DWORD size, BOOL* hasAlpha) {
  if (hasAlpha) *hasAlpha = FALSE;
  if (!data || size < 6 || std::memcmp(data, "GIF", 3) != 0) return nullptr;
  GifSource source{data, size, 0};
  int error = 0;
  GifCloser closer{DGifOpen(&source, GifRead, &error)};
  GifFileType* gif = closer.gif;
  if (!gif) return nullptr;
  // No pixel index is negative, so -1 matches nothing until a graphics control block names an
  // index.
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) != GIF_OK) return nullptr;
    if (type == TERMINATE_RECORD_TYPE) return nullptr;  // no picture at all
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) != GIF_OK) return nullptr;
      // Graphics control: flags, delay (2 bytes), transparent index.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) transparent = (ext[1] & 1) ? ext[4] : -1;
      // An extension is a chain of blocks ended by null; all must be read before the next record
      // can be.
      while (ext) {
        if (DGifGetExtensionNext(gif, &ext) != GIF_OK) return nullptr;
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) != GIF_OK) return nullptr;
    const GifImageDesc& d = gif->Image;
    // The picture's own colour table takes precedence over the global one.
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    if (d.Width <= 0 || d.Height <= 0 || d.Width > static_cast<int>(kMaxSide) || d.Height > static_cast<int>(kMaxSide) ||
        !map || !map->Colors || map->ColorCount <= 0)
      return nullptr;
    BYTE* bits = nullptr;
    HBITMAP bitmap = NewDibSection32(d.Width, d.Height, &bits);
    if (!bitmap) return nullptr;
    std::vector<GifPixelType> line(static_cast<size_t>(d.Width));
    std::vector<int> order;
    // Lists the target row of each line in file order. An interlaced picture 10 rows high gives 0,
    // 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
    if (d.Interlace) {
      static const int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (int y = kStart[pass]; y < d.Height; y += kStep[pass]) order.push_back(y);
    } else {
      for (int y = 0; y < d.Height; ++y) order.push_back(y);
    }
    bool clearUsed = false;
    for (int y : order) {
      if (DGifGetLine(gif, line.data(), d.Width) != GIF_OK) {
        DeleteObject(bitmap);
        return nullptr;
      }
      auto* row = reinterpret_cast<uint32_t*>(bits + static_cast<size_t>(y) * d.Width * 4);
      for (int x = 0; x < d.Width; ++x) {
        const int index = line[static_cast<size_t>(x)];
        // Tested before the colour table, so a transparent index may also lie past its end.
        if (index == transparent) {
          row[x] = 0;
          clearUsed = true;
        } else if (index < map->ColorCount) {
          const GifColorType& c = map->Colors[index];
          // Red 255, green 128, blue 0 become 0xFFFF8000.
          row[x] = 0xFF000000u | (static_cast<uint32_t>(c.Red) << 16) | (static_cast<uint32_t>(c.Green) << 8) | c.Blue;
        } else {
          row[x] = 0xFF000000u;  // an index past the colour table
        }
      }
    }
    // Reports whether a transparent pixel really occurs. Alpha is only 0 or 255 here and clear
    // pixels are all zero, so the bitmap is already premultiplied.
    if (hasAlpha) *hasAlpha = clearUsed ? TRUE : FALSE;
    return bitmap;
  }
}
