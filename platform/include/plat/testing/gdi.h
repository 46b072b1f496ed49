// Test hooks of the GDI stand-in. For tests only.
#pragma once

namespace plat::testing {

// Drawing calls made on the calling thread since the last reset.
struct GdiCounts {
  long bitBlt = 0;
  long stretchBlt = 0;
  long alphaBlend = 0;
  long fillRect = 0;
};
GdiCounts GdiCallCounts();
void ResetGdiCallCounts();

}  // namespace plat::testing
