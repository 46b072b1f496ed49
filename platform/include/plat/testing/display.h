// Test hooks of the display backends. For tests only.
#pragma once
#include <plat/display.h>

namespace plat::testing {

// The X window that shows a surface of an x11 backend (0 for none, or for
// another backend).
unsigned long X11WindowOf(display::Backend& backend, display::SurfaceId id);
// Whether an x11 backend presents through MIT-SHM.
bool X11UsesSharedMemory(display::Backend& backend);
// A round trip to the X server of an x11 backend (nothing for others).
void X11Sync(display::Backend& backend);

}  // namespace plat::testing
