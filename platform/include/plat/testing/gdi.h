// Test hooks of the GDI stand-in. For tests only.
#pragma once

namespace plat::testing {

// Drawing calls made on the calling thread since the last reset.
struct GdiCounts {
  long bitBlt = 0;
  long stretchBlt = 0;
  long alphaBlend = 0;
  long fillRect = 0;
  long drawFocusRect = 0;
};
GdiCounts GdiCallCounts();
void ResetGdiCallCounts();

// Maps every face to the fixed-metric test font while it lives.
class UseTestFont {
 public:
  UseTestFont();
  ~UseTestFont();
  UseTestFont(const UseTestFont&) = delete;
  UseTestFont& operator=(const UseTestFont&) = delete;
};

}  // namespace plat::testing
