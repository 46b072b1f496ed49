/*
 * Copies a screen area that the user drags out into a bitmap, and writes bitmaps to files through
 * GDI+ encoders. SKINTakeScreenShot puts up the overlay and runs its own message loop, in which
 * HandleCaptureMessage changes one CaptureState until it reports the end. On the saving side,
 * SaveBitmapForFile turns a bitmap into a GDI+ image and passes it to GetImageEncoderForFile,
 * which goes from extension to MIME type to encoder. The two halves share no state; a caller joins
 * them by passing the captured bitmap on.
 */
#include "ui/desktop_capture.h"

#include "core/log.h"
#include "ui/control_draw.h"
#include "ui/registered_messages.h"

#include <plat/codepage.h>
#include <plat/dialog.h>
#include <plat/thread.h>
#include <plat/user.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct ExtensionFormat {
  const char* extension;
  const char16_t* mime;
};
constexpr ExtensionFormat kFormats[] = {
    {"bmp", u"image/bmp"}, {"jpg", u"image/jpeg"}, {"gif", u"image/gif"},
    {"tif", u"image/tiff"}, {"png", u"image/png"},
};

// MIME types compare without regard to case.
bool SameTextNoCase(const char16_t* a, const char16_t* b) {
  const auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
  for (; *a != 0 && *b != 0; ++a, ++b)
    if (lower(*a) != lower(*b)) return false;
  // The loop ends at the first terminator, so both texts must have ended here; a mere prefix is
  // not a match.
  return *a == *b;
}

bool FindEncoder(const char16_t* mime, CLSID* clsid) {
  UINT count = 0, size = 0;
  if (Gdiplus::GetImageEncodersSize(&count, &size) != Gdiplus::Ok || count == 0) return false;
  std::vector<Gdiplus::ImageCodecInfo> encoders(count);
  if (Gdiplus::GetImageEncoders(count, size, encoders.data()) != Gdiplus::Ok) return false;
  for (const auto& e : encoders) {
    if (e.MimeType != nullptr && SameTextNoCase(e.MimeType, mime)) {
      *clsid = e.Clsid;
      return true;
    }
  }
  return false;
}

std::u16string WidePath(const char* path) {
  // With length -1 the count includes the terminator, so 1 means an empty path and 0 a failed
  // conversion.
  const int n = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
  if (n <= 0) return {};
  std::u16string out(static_cast<size_t>(n), u'\0');
  MultiByteToWideChar(CP_ACP, 0, path, -1, out.data(), n);
  // Drops the terminator that the conversion wrote, since the string keeps its own.
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

// The blank dialog (BlankScreenDialogProc paints nothing, so the screen
// stays visible under it): popup tool window without controls, titled so that it
// can be found while it is up.
struct BlankTemplate {
  DLGTEMPLATE head;
  // A zero word here and in the next field means no menu and the standard dialog class.
  WORD menu = 0;
  WORD windowClass = 0;
  char16_t title[sizeof kCaptureOverlayTitle];
};

HWND CreateOverlay() {
  BlankTemplate t{};
  t.head.style = WS_POPUP | WS_CLIPSIBLINGS;
  t.head.dwExtendedStyle = WS_EX_TOOLWINDOW;
  t.head.cx = 27;
  t.head.cy = 26;
  // sizeof counts the terminator too, so the title ends properly. Widening unit by unit is enough
  // because the title is plain ASCII.
  for (size_t i = 0; i < sizeof kCaptureOverlayTitle; ++i) t.title[i] = static_cast<char16_t>(kCaptureOverlayTitle[i]);
  return CreateDialogIndirectParamA(nullptr, &t.head, nullptr, BlankScreenDialogProc, 0);
}

// Orders the corners so that a drag in any direction gives a normal rectangle: anchor (100, 80)
// and cursor (40, 120) become left 40, top 80, right 100, bottom 120.
RECT Spanned(POINT a, POINT b) {
  return RECT{std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)};
}

HBITMAP CopyScreenArea(HDC screen, const RECT& r) {
  const int w = r.right - r.left, h = r.bottom - r.top;
  HBITMAP bitmap = CreateCompatibleBitmap(screen, w, h);
  HDC memory = CreateCompatibleDC(screen);
  if (bitmap == nullptr || memory == nullptr) {
    // Either object may exist without the other, so each is freed on its own.
    if (bitmap != nullptr) DeleteObject(bitmap);
    if (memory != nullptr) DeleteDC(memory);
    return nullptr;
  }
  HGDIOBJ old = SelectObject(memory, bitmap);
  BitBlt(memory, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
  // The bitmap must leave the memory DC before the DC is deleted, because the caller receives it
  // and goes on using it.
  SelectObject(memory, old);
  DeleteDC(memory);
  return bitmap;
}

struct CaptureState {
  POINT anchor{};
  // While dragging, this is the rectangle whose outline is on the screen, so it must not change
  // before that outline has been erased.
  RECT area{};
  bool dragging = false;
  HBITMAP result = nullptr;
};

// The cursor position a mouse message carries, in screen coordinates (the
// cursor itself may have moved on since the message was posted).
POINT MessagePoint(const MSG& msg) {
  // The casts to short keep the sign: a monitor left of the primary one gives negative
  // coordinates, and 0xFFF6 has to become -10, not 65526.
  POINT p{static_cast<short>(LOWORD(msg.lParam)), static_cast<short>(HIWORD(msg.lParam))};
  if (msg.hwnd != nullptr) ClientToScreen(msg.hwnd, &p);
  return p;
}

// One message of the capture loop; true when the capture is over.
bool HandleCaptureMessage(const MSG& msg, HDC screen, CaptureState* s) {
  switch (msg.message) {
    case WM_KEYDOWN:
      if (msg.wParam != VK_ESCAPE) return false;
      // Escape during a drag only drops the rectangle and lets the user start again; without a
      // drag it ends the capture with no result.
      if (!s->dragging) return true;
      DrawFocusRect(screen, &s->area);
      s->dragging = false;
      return false;
    case WM_LBUTTONDOWN:
      s->anchor = MessagePoint(msg);
      s->area = RECT{s->anchor.x, s->anchor.y, s->anchor.x, s->anchor.y};
      s->dragging = true;
      return false;
    case WM_MOUSEMOVE:
      if (s->dragging) {
        const POINT p = MessagePoint(msg);
        // DrawFocusRect inverts pixels, so drawing the same rectangle a second time erases it. The
        // old area must therefore be drawn again before the new one replaces it.
        DrawFocusRect(screen, &s->area);
        s->area = Spanned(s->anchor, p);
        DrawFocusRect(screen, &s->area);
      }
      return false;
    case WM_LBUTTONUP:
      if (!s->dragging) return false;
      // The outline goes before the copy is made, otherwise it would be part of the bitmap.
      DrawFocusRect(screen, &s->area);
      s->dragging = false;
      // The area is the one from the last mouse move; the release position is not read. A click
      // without movement has width 0 and leaves the result null.
      if (s->area.right - s->area.left > 0) s->result = CopyScreenArea(screen, s->area);
      return true;
    default:
      // Other messages still reach their windows, so painting and timers of this thread go on
      // during the capture. The cases above are consumed here.
      DispatchMessageA(&msg);
      return false;
  }
}

}  // namespace

const char16_t* ImageMimeForFile(const char* path) {
  if (path == nullptr) return nullptr;
  // The last dot counts, so "shot.v2.PNG" yields "png". Spellings outside the table, such as
  // "jpeg" or "tiff", have no format.
  const char* dot = std::strrchr(path, '.');
  if (dot == nullptr) return nullptr;
  std::string extension(dot + 1);
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& f : kFormats)
    if (extension == f.extension) return f.mime;
  return nullptr;
}

LONG GetImageEncoderForFile(const char* path, GdipImageRecord* image) {
  const char16_t* mime = ImageMimeForFile(path);
  if (mime == nullptr || image == nullptr || image->image == nullptr) return 0;
  CLSID encoder{};
  if (!FindEncoder(mime, &encoder)) return 0;
  const std::u16string wide = WidePath(path);
  const Gdiplus::Status status = image->image->Save(wide.c_str(), &encoder);
  if (status == Gdiplus::Ok) return 1;
  // Set only when the save itself failed; the earlier returns of 0 leave the status as it was.
  image->lastStatus = status;
  return 0;
}

LONG SaveBitmapForFile(HBITMAP bitmap, const char* path) {
  BITMAP b{};
  // All arguments are checked before any image is made. A handle that is not a bitmap makes
  // GetObjectA return fewer bytes than the structure has.
  if (ImageMimeForFile(path) == nullptr || GetObjectA(bitmap, sizeof b, &b) < static_cast<int>(sizeof b) ||
      b.bmWidth < 1 || b.bmHeight < 1)
    return 0;
  Gdiplus::Bitmap picture(b.bmWidth, b.bmHeight, Gdiplus::PixelFormat24bppRGB);
  if (picture.GetLastStatus() != Gdiplus::Ok) return 0;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = b.bmWidth;
  info.bmiHeader.biHeight = -b.bmHeight;  // top row first, as the image keeps them
  info.bmiHeader.biPlanes = 1;
  // At 32 bits a row needs no padding, so the pixels form one run of width times height values, as
  // the loop below expects.
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  HDC screen = GetDC(nullptr);
  const int rows = GetDIBits(screen, bitmap, 0, static_cast<UINT>(b.bmHeight), picture.Pixels(), &info, DIB_RGB_COLORS);
  ReleaseDC(nullptr, screen);
  // Fewer rows than asked for means an incomplete picture, which is not written.
  if (rows != b.bmHeight) return 0;
  uint32_t* pixels = picture.Pixels();
  const size_t count = static_cast<size_t>(b.bmWidth) * static_cast<size_t>(b.bmHeight);
  for (size_t i = 0; i < count; ++i) pixels[i] |= 0xFF000000u;  // screen pixels are opaque
  // The record only borrows the local picture and must not outlive this call.
  GdipImageRecord record{&picture};
  return GetImageEncoderForFile(path, &record);
}

HBITMAP SKINTakeScreenShot(RECT* selected) {
  // The overlay covers the whole virtual screen from its real origin, which
  // lies left of or above the primary monitor when other monitors do.
  const int left = GetSystemMetrics(SM_XVIRTUALSCREEN), top = GetSystemMetrics(SM_YVIRTUALSCREEN);
  const int width = GetSystemMetrics(SM_CXVIRTUALSCREEN), height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  HDC screen = GetDC(nullptr);
  HWND overlay = CreateOverlay();
  if (overlay == nullptr) {
    ReleaseDC(nullptr, screen);
    return nullptr;
  }
  SetWindowPos(overlay, HWND_TOPMOST, left, top, width, height, SWP_NOACTIVATE | SWP_SHOWWINDOW);
  SetCursor(LoadCursorA(nullptr, IDC_CROSS));
  // With the capture set, mouse messages go to the overlay while the button is held, wherever the
  // cursor is.
  SetCapture(overlay);
  CaptureState state;
  bool done = false;
  MSG msg;
  while (!done) {
    const BOOL got = GetMessageA(&msg, nullptr, 0, 0);
    if (got == 0) {
      // This loop has swallowed the quit message, so it is posted again with its exit code for the
      // loop further out.
      PostQuitMessage(static_cast<int>(msg.wParam));
      break;
    }
    if (got == -1) {
      LogPrint("*** CRITICAL: GetMessageExt: returned -1");
      break;
    }
    TranslateMessage(&msg);
    try {
      done = HandleCaptureMessage(msg, screen, &state);
    } catch (...) {
      // done stays false after an exception, so the capture carries on with the next message.
      LogPrint("!SKINTakeScreenShot: Unexpected exception...");
    }
  }
  SetCursor(LoadCursorA(nullptr, IDC_ARROW));
  ReleaseCapture();
  // DestroyWindow works only on the thread that created the window; otherwise the owner is asked
  // by message.
  if (GetWindowThreadProcessId(overlay, nullptr) == GetCurrentThreadId()) {
    DestroyWindow(overlay);
  } else {
    PostMessageA(overlay, QORMessageId(QORMsg::DestroyWnd), 0, 0);
  }
  ReleaseDC(nullptr, screen);
  // After a cancelled or empty capture the caller's rectangle is left untouched.
  if (selected != nullptr && state.result != nullptr) *selected = state.area;
  return state.result;
}
