// Painting into top-level window surfaces. The window manager works out
// where a window's client area lies within its top-level window and what of
// it is visible; the graphics library, which stands above the window
// manager, installs the functions that make device contexts on the
// surface's pixels and present what was painted.
#pragma once
#include <plat/user.h>

#include <cstdint>
#include <vector>

namespace plat::user::surface {

// Where a paint may draw: in the top-level window's surface coordinates.
struct PaintArea {
  HWND top = nullptr;
  int width = 0;                 // the top-level window's size
  int height = 0;
  POINT origin{0, 0};            // the painted window's client origin
  RECT include{};                // the client area cut to the update rectangle and the ancestors
  std::vector<RECT> exclude;     // visible child windows
  // The regions of the window and its ancestors that have one: the paint
  // stays inside each of them.
  std::vector<std::vector<RECT>> shapes;
};

struct Hooks {
  // A device context drawing into the surface within the area, or null.
  HDC (*open)(const PaintArea& area);
  // Presents the painted bounds (surface coordinates) and frees the context.
  void (*close)(HDC dc, const RECT& painted);
  // Fills a rectangle (logical coordinates of the context) with a brush.
  void (*fill)(HDC dc, const RECT& rect, HBRUSH brush);
  // The top-level window is gone: its surface pixels go too.
  void (*forget)(HWND top);
  // Keeps the DC's state, cuts its clip to `clip` and moves its origin by
  // `offset` (both in the DC's logical coordinates); answers the level that
  // `leave` restores.
  int (*enter)(HDC dc, POINT offset, const RECT& clip);
  void (*leave)(HDC dc, int level);
};

// Where a window DC draws: the window's client area (whole: its window
// rectangle) within its ancestors' client areas, less its visible child
// windows; the origin is that area's top left. False when none of it shows.
bool WindowDcArea(HWND hwnd, bool whole, PaintArea* area);

// Sets the window region from rectangles in window coordinates (null:
// removes it); redraw repaints the window. False for a window that is not.
bool SetWindowShape(HWND hwnd, const std::vector<RECT>* rects, bool redraw);
// The window region's rectangles; false when the window has none.
bool GetWindowShape(HWND hwnd, std::vector<RECT>* rects);

// Installed once by the graphics library; null removes them.
void SetHooks(const Hooks* hooks);

// Shows a top-level window's pixels on its display surface (rows top-down,
// premultiplied BGRA); false when the window has no surface of that size.
bool Present(HWND top, const uint32_t* pixels, int width, int height, int stride, const RECT& damage);

}  // namespace plat::user::surface
