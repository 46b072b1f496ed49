#include "ui/skin/desktop_splash.h"

#include "core/log.h"
#include "core/msgloop.h"
#include "ui/container_record.h"
#include "ui/desktop_motion.h"
#include "ui/registered_messages.h"
#include "ui/skin/skin.h"
#include "ui/window_helpers.h"

#include <plat/stdctl.h>
#include <plat/thread.h>

#include <atomic>

namespace {

constexpr char kSplashMark[] = "QORSPLASH";
constexpr char kSplashOldProc[] = "QORSPLASH::OLDWNDPROC";
constexpr DWORD kSplashStaticStyle = 0x56000000u;  // WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN

std::atomic<LONG> g_splashThreads{0};

HWND BrowserChild(HWND window) { return FindWindowExA(window, nullptr, "Shell Embedding", nullptr); }

// A copy of the bitmap (the splash thread owns it with the record).
HBITMAP CopyBitmap(HBITMAP source) {
  BITMAP b{};
  if (source == nullptr || GetObjectA(source, sizeof b, &b) < static_cast<int>(sizeof b)) return nullptr;
  return static_cast<HBITMAP>(CopyImage(source, IMAGE_BITMAP, 0, 0, 0));
}

// Draws the record's current frame over the image static.
void PaintFrame(HWND image, HDC dc) {
  auto* record = static_cast<MotionRecord*>(GetPropA(image, kMotionProperty));
  if (!IsMotionRecord(record) || record->image == nullptr) return;
  HDC memory = CreateCompatibleDC(dc);
  if (memory == nullptr) return;
  HGDIOBJ old = SelectObject(memory, record->image);
  const LONG frame = record->currentFrame;
  const int sx = record->vertical ? 0 : frame * record->frameWidth;
  const int sy = record->vertical ? frame * record->frameHeight : 0;
  BitBlt(dc, 0, 0, record->frameWidth, record->frameHeight, memory, sx, sy, SRCCOPY);
  SelectObject(memory, old);
  DeleteDC(memory);
}

// Procedure of the two statics: the image paints its frame; the cover goes
// on a destroy request from any thread and ends its thread's loop.
LRESULT SplashStaticProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  const auto old = reinterpret_cast<WNDPROC>(GetPropA(hwnd, kSplashOldProc));
  if (msg >= 0xC000 && QORMessageOf(msg) == QORMsg::DestroyWnd) {
    DestroyWindow(hwnd);
    return 0;
  }
  switch (msg) {
    case WM_PAINT:
      if (GetDlgCtrlID(hwnd) == kSplashImageId) {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        PaintFrame(hwnd, dc);
        EndPaint(hwnd, &ps);
        return 0;
      }
      break;
    case WM_ERASEBKGND:
      if (GetDlgCtrlID(hwnd) == kSplashImageId) return 1;
      break;
    case WM_DESTROY:
      // The cover goes with its parent, possibly on the parent's thread:
      // the quit is always for the splash thread's loop.
      if (GetDlgCtrlID(hwnd) == kSplashCoverId) {
        const DWORD owner = GetWindowThreadProcessId(hwnd, nullptr);
        if (owner == GetCurrentThreadId()) {
          PostQuitMessage(0);
        } else {
          PostThreadMessageA(owner, WM_QUIT, 0, 0);
        }
      } else if (GetDlgCtrlID(hwnd) == kSplashImageId) {
        // The image's reference of the record goes with it (its properties
        // are still there at WM_DESTROY); the splash thread gives back the
        // last one.
        if (auto* record = static_cast<MotionRecord*>(RemovePropA(hwnd, kMotionProperty))) MotionRelease(record);
      }
      break;
    case WM_NCDESTROY: {
      RemovePropA(hwnd, kSplashOldProc);
      if (old != nullptr) SetWindowLongPtrA(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(old));
      return old != nullptr ? CallWindowProcA(old, hwnd, msg, wParam, lParam) : DefWindowProcA(hwnd, msg, wParam, lParam);
    }
    default:
      break;
  }
  return old != nullptr ? CallWindowProcA(old, hwnd, msg, wParam, lParam) : DefWindowProcA(hwnd, msg, wParam, lParam);
}

void SubclassSplashStatic(HWND hwnd) {
  const LONG_PTR old = SetWindowLongPtrA(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&SplashStaticProc));
  SetPropA(hwnd, kSplashOldProc, reinterpret_cast<HANDLE>(old));
}

// The cover over the window's client area; the image at the splash's
// position (centred on an axis whose position is negative), only when the
// window is at least as large as a frame.
void LayOutSplash(const MotionRecord* record) {
  RECT client{};
  GetClientRect(record->window, &client);
  const LONG w = client.right - client.left, h = client.bottom - client.top;
  SetWindowPos(record->outerStatic, nullptr, 0, 0, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
  if (w < record->frameWidth || h < record->frameHeight) return;
  const LONG x = record->x < 0 ? (w - record->frameWidth) / 2 : record->x;
  const LONG y = record->y < 0 ? (h - record->frameHeight) / 2 : record->y;
  SetWindowPos(record->imageStatic, nullptr, x, y, record->frameWidth, record->frameHeight,
               SWP_NOZORDER | SWP_NOACTIVATE);
}

DWORD SplashThread(LPVOID param) {
  auto* record = static_cast<MotionRecord*>(param);
  plat::RegisterStandardControlClasses();
  HWND cover = CreateWindowExA(WS_EX_TOPMOST, WC_STATICA, "", kSplashStaticStyle, 0, 0, 0, 0, record->window,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(kSplashCoverId)), nullptr, nullptr);
  HWND image = cover == nullptr ? nullptr
                                : CreateWindowExA(WS_EX_TOPMOST, WC_STATICA, "", kSplashStaticStyle, 0, 0, 0, 0, cover,
                                                  reinterpret_cast<HMENU>(static_cast<INT_PTR>(kSplashImageId)),
                                                  nullptr, nullptr);
  if (image == nullptr) {
    if (cover != nullptr) DestroyWindow(cover);
    MotionRelease(record);
    g_splashThreads.fetch_sub(1);
    return 0;
  }
  SetPropA(cover, kSplashMark, reinterpret_cast<HANDLE>(1));
  SubclassSplashStatic(cover);
  InvalidateRect(cover, nullptr, TRUE);
  SetPropA(image, "TRANSPARENT", reinterpret_cast<HANDLE>(1));
  SubclassSplashStatic(image);
  record->outerStatic = cover;
  record->imageStatic = image;
  // The creator's reference is the thread's from here on; a failed attach
  // gives it back (the record is then gone).
  const bool attached = MotionAttachToStatic(record) != 0;
  if (attached) {
    LayOutSplash(record);
    MotionStartTimer(record);
  }
  try {
    RunWindowMessageLoop(cover, nullptr);
  } catch (...) {
    LogPrint("!SplashThread: Unexpected exception...");
  }
  // The loop re-posts the quit it ended on; it belongs to nobody here.
  MSG quit;
  PeekMessageA(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
  if (IsWindow(cover)) DestroyWindow(cover);
  // The frame timer runs on this thread: the record is stopped and freed here.
  if (attached) {
    MotionStop(record);
    MotionRelease(record);
  }
  g_splashThreads.fetch_sub(1);
  return 0;
}

// Marks the window and hides its browser: true when it shows no splash yet.
bool PrepareWindow(HWND window) {
  SetPropA(window, kSplashMark, reinterpret_cast<HANDLE>(1));
  if (HWND browser = BrowserChild(window))
    SetWindowPos(browser, nullptr, 0, 0, 0, 0, SWP_HIDEWINDOW | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  return GetDlgItem(window, kSplashCoverId) == nullptr;
}

LONG StartSplash(HWND window, const SplashDescription& splash) {
  HBITMAP copy = CopyBitmap(splash.image);
  if (copy == nullptr) return 0;
  MotionRecord* record = MotionCreate();
  if (record == nullptr) {
    DeleteObject(copy);
    return 0;
  }
  record->window = window;
  record->x = splash.x;
  record->y = splash.y;
  record->frameWidth = splash.frameWidth;
  record->frameHeight = splash.frameHeight;
  record->framesPerSecond = splash.framesPerSecond;
  record->interval = splash.framesPerSecond > 0 ? static_cast<DWORD>(1000.0 / splash.framesPerSecond) : 0;
  record->stopOnLastFrame = splash.stopOnLastFrame;
  record->vertical = splash.vertical;
  record->image = copy;  // owned by the record from here on
  g_splashThreads.fetch_add(1);
  HANDLE thread = CreateThread(nullptr, 0, SplashThread, record, 0, nullptr);
  if (thread == nullptr) {
    g_splashThreads.fetch_sub(1);
    MotionRelease(record);
    return 0;
  }
  CloseHandle(thread);
  return 1;
}

}  // namespace

LONG ShowSplashWindowWith(HWND window, const SplashDescription& splash) {
  if (!IsWindow(window) || !PrepareWindow(window)) return 0;
  return StartSplash(window, splash);
}

LONG ShowSplashWindow(HWND window) {
  SharedHandle<QORBASECONTAINER> container = GetBaseContainer(window);
  if (!container.HasObject()) return 0;
  if (!PrepareWindow(window)) return 0;
  SharedHandle<QORBASESKIN> skin = container->skin;
  if (!skin.HasObject()) return 0;
  SkinImageRef& ref = skin->splashImage;
  if (!ref.image.HasObject()) SkinLoadImageEntry(&ref, skin.get());
  if (!ref.image.HasObject() || ref.image->type != kSkinBitmap) return 0;
  SplashDescription splash;
  splash.x = skin->splashPosition.x;
  splash.y = skin->splashPosition.y;
  splash.frameWidth = skin->splashSize.x;
  splash.frameHeight = skin->splashSize.y;
  splash.framesPerSecond = skin->splashFrameRate;
  splash.stopOnLastFrame = static_cast<DWORD>(skin->splashStopAtFirstFrame);
  splash.vertical = static_cast<DWORD>(skin->splashOrientation);
  splash.image = static_cast<HBITMAP>(ref.image->handle);
  return StartSplash(window, splash);
}

void RemoveSplash(HWND window) {
  if (HWND cover = GetDlgItem(window, kSplashCoverId)) DestroyWindowCrossThread(cover, FALSE);
  RemovePropA(window, kSplashMark);
  if (HWND browser = BrowserChild(window))
    SetWindowPos(browser, nullptr, 0, 0, 0, 0, SWP_SHOWWINDOW | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void LayOutWindowSplash(HWND window) {
  HWND cover = window != nullptr ? GetDlgItem(window, kSplashCoverId) : nullptr;
  HWND image = cover != nullptr ? GetDlgItem(cover, kSplashImageId) : nullptr;
  const auto* record = image != nullptr ? static_cast<const MotionRecord*>(GetPropA(image, kMotionProperty)) : nullptr;
  if (IsMotionRecord(record) && record->window == window) LayOutSplash(record);
}

LONG SplashThreadsRunning() { return g_splashThreads.load(); }
