// Test hooks of the display backends. For tests only.
#pragma once
#include <plat/display.h>

namespace plat::testing {

// The X window that shows a surface of an x11 backend (0 for none, or for
// another backend).
unsigned long X11WindowOf(display::Backend& backend, display::SurfaceId id);
// The X cursor-font glyph (XC_*) an x11 backend shows for a shape; -1 for
// the empty cursor, -2 for an image.
int X11FontCursorOf(display::PointerShape shape);
// Whether an x11 backend presents through MIT-SHM.
bool X11UsesSharedMemory(display::Backend& backend);
// How long a new x11 backend waits for the X server to answer its
// connection (10 s unless set).
void SetX11OpenLimit(int milliseconds);
// Connection attempts to X displays still running, given-up ones included.
int X11OpenersRunning();
// A round trip to the X server of an x11 backend (nothing for others).
void X11Sync(display::Backend& backend);

// Writes the process's composed screen (Current, over all its monitors) as a
// PNG file. False when it cannot.
bool DumpScreenPng(const std::string& path);

// Makes the backend the process's (Current) for the scope, with an input
// pump of its own; the earlier one comes back at its end.
class DisplayScope {
 public:
  explicit DisplayScope(display::Backend& backend);
  ~DisplayScope();
  DisplayScope(const DisplayScope&) = delete;
  DisplayScope& operator=(const DisplayScope&) = delete;

 private:
  display::Backend* previous_;
  std::unique_ptr<display::InputPump> pump_;
};

}  // namespace plat::testing
