// Printer DCs: the pages are drawn with cairo into one PDF document, which
// EndDoc writes to a file or hands to the printer, a CUPS destination, as one
// job. The default printer is the scheduler's default destination.
#include "platform/gdi/gdi_internal.h"

#include <plat/errors.h>

#include <cairo-ft.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <cups/cups.h>
#include <fontconfig/fontconfig.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string_view>
#include <tuple>

namespace plat::gdi {

namespace {

// The device is 96 pixels per inch; PDF counts 72 points per inch.
constexpr double kPointsPerPixel = 72.0 / 96.0;
// A4: 210 x 297 mm at 96 pixels per inch.
constexpr SIZE kA4{794, 1123};
// Connecting to the scheduler gives up after this long, and so does each
// wait for its answers (a host that does not answer must not hold the
// page's thread).
constexpr int kConnectMs = 5000;
// Seconds as a double, the unit httpSetTimeout takes, while kConnectMs above is in milliseconds.
constexpr double kAnswerSeconds = 15.0;

// Shared by all printer DCs of the process, hence atomic. It gives StartDocA its return value and
// is unrelated to the id that cupsCreateJob returns in EndDoc.
std::atomic<int> g_nextJob{1};

// Cairo's stream callback: `closure` is the PrintJob's `pdf` string, which must stay at the same
// address until the surface is finished.
cairo_status_t AppendPdfBytes(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// The scheduler the environment names (CUPS_SERVER, then the client
// settings, read afresh each time), or null when it cannot be reached in
// time.
http_t* ConnectScheduler() {
  // Drops the server name libcups remembers for this thread, so that cupsServer() below works it
  // out again; it has to come first.
  cupsSetServer(nullptr);
  http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, kConnectMs, nullptr);
  // Without a callback a wait that runs out ends the request.
  if (http) httpSetTimeout(http, kAnswerSeconds, nullptr, nullptr);
  // The caller owns the connection and ends it with httpClose.
  return http;
}

// A COLORREF holds red in its lowest byte, then green, then blue: 0x000080FF gives red 1.0, green
// 128/255 (about 0.5) and blue 0.
void SetPrintColor(cairo_t* cr, COLORREF c) {
  cairo_set_source_rgb(cr, (c & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, ((c >> 16) & 0xFF) / 255.0);
}

}  // namespace

// The printing state of one DC, moving from idle to started (StartDocA) to inPage (StartPage) and
// back. Close returns it to idle but keeps printer and sheet, so the same DC can print another
// document.
struct PrintJob {
  std::string printer;
  SIZE sheet = kA4;
  // The document being drawn.
  bool started = false;
  bool inPage = false;
  int pages = 0;
  std::string title, output;
  std::string pdf;  // what cairo wrote so far
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  // Keyed by font file and face index. A null value records a face that failed to load, so it is
  // not tried again within this document.
  std::map<std::pair<std::string, int>, cairo_font_face_t*> faces;
  // Pictures already on the document, by their content: a picture drawn
  // many times (a tiled background) is embedded once.
  std::map<std::tuple<size_t, int, int, bool>, cairo_surface_t*> pictures;

  PrintJob() = default;
  // Not copyable: cairo holds the address of `pdf`, and the raw cairo pointers are released by
  // this object alone.
  PrintJob(const PrintJob&) = delete;
  PrintJob& operator=(const PrintJob&) = delete;
  ~PrintJob() { Close(); }

  // Ends cairo's document (its last bytes reach `pdf`) and frees it.
  void Close() {
    // The context goes before the surface it draws on. Each pointer is nulled and each map
    // emptied, so a second Close, such as the destructor's after EndDoc, does nothing.
    if (cr) cairo_destroy(cr);
    cr = nullptr;
    for (auto& p : pictures) cairo_surface_destroy(p.second);
    pictures.clear();
    if (surface) {
      // Finishing makes cairo write the end of the PDF through AppendPdfBytes, so `pdf` is
      // complete only after this call. Title, output, pages and pdf are left alone because EndDoc
      // still reads them.
      cairo_surface_finish(surface);
      cairo_surface_destroy(surface);
    }
    surface = nullptr;
    for (auto& f : faces) cairo_font_face_destroy(f.second);
    faces.clear();
    started = inPage = false;
  }

  // The returned face belongs to the map and lives until Close; callers must not destroy it. Null
  // means the font could not be loaded.
  cairo_font_face_t* Face(const std::string& file, int index) {
    const auto key = std::make_pair(file, index);
    if (auto it = faces.find(key); it != faces.end()) return it->second;
    FcPattern* p = FcPatternCreate();
    FcPatternAddString(p, FC_FILE, reinterpret_cast<const FcChar8*>(file.c_str()));
    FcPatternAddInteger(p, FC_INDEX, index);
    cairo_font_face_t* face = cairo_ft_font_face_create_for_pattern(p);
    FcPatternDestroy(p);
    if (cairo_font_face_status(face) != CAIRO_STATUS_SUCCESS) {
      // Cairo reports failure through an error object, not a null pointer, so it is released here
      // and null is stored in its place.
      cairo_font_face_destroy(face);
      face = nullptr;
    }
    faces.emplace(key, face);
    return face;
  }
};

SIZE PrintSheet(const MemoryDc& dc) { return dc.print ? dc.print->sheet : SIZE{0, 0}; }

namespace {

// The page's cairo context with the DC's clip applied (saved: EndDraw
// restores it); null outside a page.
cairo_t* BeginDraw(const MemoryDc& dc) {
  // Each non-null result must be paired with EndDraw, or the clip and any later transform would
  // leak into the next drawing call.
  PrintJob* job = dc.print.get();
  if (!job || !job->inPage || !job->cr) return nullptr;
  cairo_t* cr = job->cr;
  cairo_save(cr);
  if (dc.state.hasClip && dc.state.clip) {
    int n = 0;
    // The clip boxes are in device pixels, which the scale set in StartDocA turns into points.
    // Several boxes form one path, so the clip is their union.
    const pixman_box32_t* boxes = pixman_region32_rectangles(&dc.state.clip->r, &n);
    for (int i = 0; i < n; ++i)
      cairo_rectangle(cr, boxes[i].x1, boxes[i].y1, boxes[i].x2 - boxes[i].x1, boxes[i].y2 - boxes[i].y1);
    cairo_clip(cr);  // no rectangles: nothing shows
  }
  return cr;
}

void EndDraw(cairo_t* cr) { cairo_restore(cr); }

}  // namespace

void PrintFill(const MemoryDc& dc, const RECT& device, COLORREF color, const Brush* pattern) {
  if (device.right <= device.left || device.bottom <= device.top) return;
  cairo_t* cr = BeginDraw(dc);
  if (!cr) return;
  // The edges are widened to double before subtracting, so far-apart coordinates cannot overflow
  // an integer.
  cairo_rectangle(cr, device.left, device.top, static_cast<double>(device.right) - device.left,
                  static_cast<double>(device.bottom) - device.top);
  if (pattern && pattern->pattern && pattern->patternWidth > 0 && pattern->patternHeight > 0) {
    // The tiles are premultiplied BGRA rows, cairo's ARGB32; anchored at the
    // device origin as on a memory DC.
    cairo_surface_t* tile =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pattern->patternWidth, pattern->patternHeight);
    cairo_surface_flush(tile);
    unsigned char* rows = cairo_image_surface_get_data(tile);
    const int stride = cairo_image_surface_get_stride(tile);
    // Copied row by row because cairo chooses its own stride, which may differ from patternWidth *
    // 4. `rows` is null if the surface could not be made, and the copy is then skipped.
    for (int y = 0; rows && y < pattern->patternHeight; ++y)
      std::memcpy(rows + static_cast<size_t>(y) * static_cast<size_t>(stride),
                  &pattern->tiles[static_cast<size_t>(y) * static_cast<size_t>(pattern->patternWidth)],
                  static_cast<size_t>(pattern->patternWidth) * 4);
    cairo_surface_mark_dirty(tile);
    cairo_pattern_t* p = cairo_pattern_create_for_surface(tile);
    // Repeating the tile in both directions lets one small picture cover the whole rectangle.
    cairo_pattern_set_extend(p, CAIRO_EXTEND_REPEAT);
    cairo_set_source(cr, p);
    cairo_fill(cr);
    cairo_pattern_destroy(p);
    cairo_surface_destroy(tile);
  } else {
    SetPrintColor(cr, color);
    cairo_fill(cr);
  }
  EndDraw(cr);
}

// Draws the source part (sx, sy, sw, sh) stretched into the device rectangle (x, y, w, h). `alpha`
// chooses whether the pixels' own alpha counts, and `constant` fades the whole picture.
void PrintPicture(const MemoryDc& dc, const Bitmap& source, int x, int y, int w, int h, int sx, int sy, int sw, int sh,
                  bool alpha, BYTE constant) {
  if (w <= 0 || h <= 0 || sw <= 0 || sh <= 0 || source.width <= 0 || source.height <= 0 || !source.bits) return;
  PrintJob* job = dc.print.get();
  // Checked before the picture is built, so calls outside a page add nothing to the cache.
  if (!job || !job->inPage) return;
  const size_t rowBytes = static_cast<size_t>(source.stride);
  const std::string_view bytes(reinterpret_cast<const char*>(source.bits),
                               rowBytes * static_cast<size_t>(source.height));
  // Depth, size and `alpha` are part of the key because the same bytes give a different picture
  // when any of them changes.
  const auto key = std::make_tuple(std::hash<std::string_view>()(bytes) ^ static_cast<size_t>(source.bpp),
                                   source.width, source.height, alpha);
  cairo_surface_t* picture = nullptr;
  if (auto it = job->pictures.find(key); it != job->pictures.end()) {
    picture = it->second;
  } else {
    picture = cairo_image_surface_create(alpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, source.width,
                                         source.height);
    cairo_surface_flush(picture);
    unsigned char* rows = cairo_image_surface_get_data(picture);
    const int stride = cairo_image_surface_get_stride(picture);
    for (int row = 0; rows && row < source.height; ++row) {
      auto* out = reinterpret_cast<uint32_t*>(rows + static_cast<size_t>(row) * static_cast<size_t>(stride));
      if (source.bpp == 32) {
        std::memcpy(out, source.Row(row), static_cast<size_t>(source.width) * 4);
      } else {
        // Other depths are converted pixel by pixel and made opaque by setting the top byte.
        for (int col = 0; col < source.width; ++col) out[col] = source.Pixel32(col, row) | 0xFF000000u;
      }
    }
    cairo_surface_mark_dirty(picture);
    // The map now owns the surface; Close releases it, so it is not destroyed after drawing.
    job->pictures.emplace(key, picture);
  }
  cairo_t* cr = BeginDraw(dc);
  if (!cr) return;
  // Moves the origin to the target corner, then scales so that one unit is one source pixel. With
  // x=100, w=200, sx=10, sw=50 the scale is 4: source column 10 lands at device 100 and column 60
  // would land at 300, where the clip ends.
  cairo_translate(cr, x, y);
  cairo_scale(cr, static_cast<double>(w) / sw, static_cast<double>(h) / sh);
  cairo_rectangle(cr, 0, 0, sw, sh);
  cairo_clip(cr);
  cairo_set_source_surface(cr, picture, -sx, -sy);
  if (constant == 255)
    cairo_paint(cr);
  else
    cairo_paint_with_alpha(cr, constant / 255.0);
  EndDraw(cr);
}

void PrintText(const MemoryDc& dc, const PrintGlyphRun& run) {
  if (run.glyphs.empty()) return;
  PrintJob* job = dc.print.get();
  if (!job || !job->inPage) return;
  // Fetched before BeginDraw so that this early return leaves no saved state behind. Text in a
  // font that cannot be loaded is left out.
  cairo_font_face_t* face = job->Face(run.file, run.index);
  if (!face) return;
  cairo_t* cr = BeginDraw(dc);
  if (!cr) return;
  cairo_set_font_face(cr, face);
  cairo_set_font_size(cr, run.em);
  SetPrintColor(cr, run.color);
  // `pens` and `bytes` must hold an entry for each glyph.
  std::vector<cairo_glyph_t> glyphs(run.glyphs.size());
  std::vector<cairo_text_cluster_t> clusters(run.glyphs.size());
  for (size_t i = 0; i < run.glyphs.size(); ++i) {
    glyphs[i] = cairo_glyph_t{run.glyphs[i], static_cast<double>(run.pens[i]), static_cast<double>(run.baseline)};
    // One glyph per cluster, covering bytes[i] bytes of the UTF-8 text: 1 for "e", 2 for "é". The
    // counts must add up to utf8.size(), or cairo rejects the clusters.
    clusters[i] = cairo_text_cluster_t{run.bytes[i], 1};
  }
  // The characters travel with the glyphs, so the page's text can be
  // searched and copied.
  cairo_show_text_glyphs(cr, run.utf8.data(), static_cast<int>(run.utf8.size()), glyphs.data(),
                         static_cast<int>(glyphs.size()), clusters.data(), static_cast<int>(clusters.size()),
                         static_cast<cairo_text_cluster_flags_t>(0));
  // Line thickness follows the font size but stays at least one pixel: em 28 gives 2, em 10 gives
  // 1. As y grows downwards, the underline is added below the baseline and the strike-out is a
  // third of the ascent above it.
  const double thickness = std::max(1.0, run.em / 14.0);
  if (run.underline) cairo_rectangle(cr, run.x, run.baseline + thickness, run.width, thickness);
  if (run.strikeOut) cairo_rectangle(cr, run.x, run.baseline - run.ascent / 3.0, run.width, thickness);
  cairo_fill(cr);
  EndDraw(cr);
}

}  // namespace plat::gdi

using namespace plat::gdi;

namespace {

// Null also for a valid memory DC that is not a printer, so the calls below reject both cases
// alike.
std::shared_ptr<MemoryDc> PrinterDc(HDC dc) {
  auto m = FindMemoryDc(dc);
  return m && m->print ? m : nullptr;
}

int PrintFail(DWORD error) {
  SetLastError(error);
  return -1;
}

}  // namespace

BOOL GetDefaultPrinterA(LPSTR buffer, DWORD* size) {
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string name;
  if (http_t* http = ConnectScheduler()) {
    // A null name asks for the default destination. Its name is copied before the destination is
    // freed.
    if (cups_dest_t* dest = cupsGetNamedDest(http, nullptr, nullptr)) {
      name = dest->name ? dest->name : "";
      cupsFreeDests(1, dest);
    }
    httpClose(http);
  }
  if (name.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  // Counts the terminating zero: a name of 6 characters needs 7 bytes. A caller can pass a null
  // buffer to learn this size.
  const auto needed = static_cast<DWORD>(name.size() + 1);
  if (!buffer || *size < needed) {
    *size = needed;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, name.c_str(), needed);
  *size = needed;
  return TRUE;
}

// The printer name is stored unchecked and no connection is made; an unknown printer shows up as a
// failure in EndDoc. The last two parameters are ignored, so the sheet stays A4.
HDC CreateDCA(LPCSTR driver, LPCSTR device, LPCSTR, const void*) {
  if (!driver || strcasecmp(driver, "WINSPOOL") != 0 || !device || !*device) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto dc = std::make_shared<MemoryDc>();
  dc->print = std::make_shared<PrintJob>();
  dc->print->printer = device;
  return HandleOf<HDC>(Insert(dc));
}

int StartDocA(HDC dc, const DOCINFOA* info) {
  auto m = PrinterDc(dc);
  if (!m) return PrintFail(ERROR_INVALID_HANDLE);
  PrintJob& job = *m->print;
  // One document at a time: EndDoc or AbortDoc must come before the next StartDocA.
  if (job.started) return PrintFail(ERROR_INVALID_PARAMETER);
  job.title = info && info->lpszDocName ? info->lpszDocName : "";
  job.output = info && info->lpszOutput ? info->lpszOutput : "";
  job.pdf.clear();
  job.pages = 0;
  // The sheet in points: 794 x 0.75 = 595.5 wide and 1123 x 0.75 = 842.25 high.
  job.surface = cairo_pdf_surface_create_for_stream(AppendPdfBytes, &job.pdf, job.sheet.cx * kPointsPerPixel,
                                                    job.sheet.cy * kPointsPerPixel);
  if (cairo_surface_status(job.surface) != CAIRO_STATUS_SUCCESS) {
    job.Close();
    return PrintFail(ERROR_NOT_ENOUGH_MEMORY);
  }
  if (!job.title.empty()) cairo_pdf_surface_set_metadata(job.surface, CAIRO_PDF_METADATA_TITLE, job.title.c_str());
  job.cr = cairo_create(job.surface);
  // Drawing counts in device pixels.
  cairo_scale(job.cr, kPointsPerPixel, kPointsPerPixel);
  job.started = true;
  return g_nextJob.fetch_add(1);
}

// Only opens the page for drawing; the page itself is put out by EndPage. Pages cannot be nested.
int StartPage(HDC dc) {
  auto m = PrinterDc(dc);
  if (!m || !m->print->started || m->print->inPage) return PrintFail(ERROR_INVALID_PARAMETER);
  m->print->inPage = true;
  return 1;
}

int EndPage(HDC dc) {
  auto m = PrinterDc(dc);
  if (!m || !m->print->inPage) return PrintFail(ERROR_INVALID_PARAMETER);
  // Puts out the page and starts a blank one, but keeps the context's scale, so the next page also
  // counts in device pixels.
  cairo_show_page(m->print->cr);
  m->print->inPage = false;
  ++m->print->pages;
  return 1;
}

int AbortDoc(HDC dc) {
  auto m = PrinterDc(dc);
  if (!m || !m->print->started) return PrintFail(ERROR_INVALID_PARAMETER);
  // Close still writes the end of the PDF into `pdf`, so the string is cleared after it.
  m->print->Close();
  m->print->pdf.clear();
  return 1;
}

int EndDoc(HDC dc) {
  auto m = PrinterDc(dc);
  if (!m || !m->print->started) return PrintFail(ERROR_INVALID_PARAMETER);
  PrintJob& job = *m->print;
  // A page left open is finished and counted as if the caller had ended it.
  if (job.inPage) EndPage(dc);
  const int pages = job.pages;
  // Must come before the swap, since the last bytes arrive during Close. From here the document is
  // over whatever the outcome: a failure below loses the PDF, and the DC is ready for a new
  // StartDocA.
  job.Close();
  std::string pdf;
  pdf.swap(job.pdf);
  if (pages == 0) return PrintFail(ERROR_INVALID_PARAMETER);
  if (!job.output.empty()) {
    FILE* f = std::fopen(job.output.c_str(), "wb");
    const bool written = f && std::fwrite(pdf.data(), 1, pdf.size(), f) == pdf.size();
    // Buffered bytes may reach the disk only in fclose, so its failure counts as a write error
    // even when fwrite took everything.
    if (f && std::fclose(f) != 0) return PrintFail(ERROR_WRITE_FAULT);
    return written ? 1 : PrintFail(ERROR_WRITE_FAULT);
  }
  http_t* http = ConnectScheduler();
  if (!http) return PrintFail(ERROR_INVALID_PRINTER_NAME);
  const char* title = job.title.empty() ? "QORHS" : job.title.c_str();
  bool taken = false;
  // The job is created first and filled afterwards; an id of 0 means the scheduler refused it.
  const int id = cupsCreateJob(http, job.printer.c_str(), title, 0, nullptr);
  if (id > 0) {
    if (cupsStartDocument(http, job.printer.c_str(), id, title, CUPS_FORMAT_PDF, 1) == HTTP_STATUS_CONTINUE &&
        cupsWriteRequestData(http, pdf.data(), pdf.size()) == HTTP_STATUS_CONTINUE) {
      taken = cupsFinishDocument(http, job.printer.c_str()) == IPP_STATUS_OK;
    }
    // Without this, a job whose document did not arrive whole would stay behind in the queue.
    if (!taken) cupsCancelJob2(http, job.printer.c_str(), id, 0);
  }
  httpClose(http);
  return taken ? 1 : PrintFail(ERROR_INVALID_PRINTER_NAME);
}
