// Caption-button layers for the skin input tests: a grey 20 x 20 static
// layer with an opaque hit frame and an optional tip.
#pragma once
#include "startup/skinrecord.h"

#include <plat/gdi.h>

#include <cstdint>

#include "tests/testing/dib.h"

namespace tip_buttons {

// Layer i as a 20 x 20 button at (left, 0) of a window of the size.
inline void TipButton(QORBASESKIN* skin, int i, LONG left, LONG windowWidth, LONG windowHeight, const char* tip) {
  SkinLayer& l = skin->layers[i];
  l.present = 1;
  l.type = 1;
  l.stateFrames = 1;
  l.staticAlignment = static_cast<LONG>(0x80700000u);  // lefttop
  const LONG h[4] = {0, 0, 20, 20};
  for (int k = 0; k < 4; ++k) l.mesh.horizontal[k] = l.mesh.vertical[k] = h[k];
  uint32_t* bits = nullptr;
  HBITMAP b = qorhs::testing::Dib32(40, 20, &bits);
  for (int p = 0; p < 40 * 20; ++p) bits[p] = 0xFF808080u;
  SharedHandle<SkinImage> image(new SkinImage());
  ImageSlotSet(image.get(), b, kSkinBitmap);
  l.image.image = image;
  if (tip != nullptr) l.tip.Assign(tip);
  skin->defaultSet.paddings[i] = RECT{left, 0, windowWidth - left - 20, windowHeight - 20};
}

}  // namespace tip_buttons
