// Layer caches used from two threads: one thread prepares the skin at
// changing sizes and resets it while another draws from the caches; the
// skin lock keeps every draw on whole caches.
#include "ui/skin/skin.h"

#include <gtest/gtest.h>
#include <plat/gdi.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "tests/testing/dib.h"

namespace skin_layer_threads_test {

TEST(SkinLayerThreads, PrepareResetAndDrawInterleave) {
  QORBASESKIN skin;
  skin.layerCount = 1;
  SkinLayer& l = skin.layers[0];
  l.type = 2;
  l.stateFrames = 2;
  SharedHandle<SkinImage> image(new SkinImage());
  ImageSlotSet(image.get(), qorhs::testing::FilledDib(60, 30, 0xFF00FF00u), kSkinBitmap);
  image->premultiplied = 1;
  l.image.image = image;
  const LONG lists[4] = {0, 10, 20, 30};
  for (int i = 0; i < 4; ++i) l.mesh.horizontal[i] = l.mesh.vertical[i] = lists[i];
  l.mesh.scan.Assign("left,center,right");
  l.mesh.states[0].color = 0xFFFF0000u;

  std::atomic<bool> preparing{true};
  std::thread preparer([&] {
    for (int i = 0; i < 150; ++i) {
      const RECT r{0, 0, i % 2 ? 1200 : 100, 60};
      SkinPrepareLayers(&r, &skin, nullptr);
      if (i % 7 == 0) SkinReset(&skin);
    }
    preparing = false;
  });
  qorhs::testing::DibCanvas canvas(1200, 60, 0);
  const HDC dc = canvas.dc;
  const RECT placement{0, 0, 100, 60};
  int draws = 0;
  while (preparing || draws < 10) {
    SkinDrawLayerStrip(0, &skin, nullptr, &placement, 0, 255, dc);
    SkinDrawLayerSegments(&skin, nullptr, 0, 1, &placement, 0, 255, dc);
    ++draws;
  }
  preparer.join();

  // Afterwards the caches are whole: a fresh draw shows border and centre.
  const RECT r{0, 0, 100, 60};
  SkinPrepareLayers(&r, &skin, nullptr);
  for (int i = 0; i < 1200 * 60; ++i) canvas.bits[i] = 0;
  EXPECT_EQ(SkinDrawLayerStrip(0, &skin, nullptr, &placement, 0, 255, dc), 1);
  EXPECT_EQ(canvas.At(0, 0), 0xFF00FF00u);
  EXPECT_EQ(canvas.At(50, 30), 0xFFFF0000u);
}

}  // namespace skin_layer_threads_test
