// Layer caches used from two threads: one thread prepares the skin at
// changing sizes and resets it while another draws from the caches; the
// skin lock keeps every draw on whole caches.
#include "ui/skin/skin.h"

#include <gtest/gtest.h>
#include <plat/gdi.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace skin_layer_threads_test {

HBITMAP Dib(int w, int h, uint32_t pixel, uint32_t** bits) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = w;
  info.bmiHeader.biHeight = -h;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* p = nullptr;
  HBITMAP b = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &p, nullptr, 0);
  *bits = static_cast<uint32_t*>(p);
  for (int i = 0; i < w * h; ++i) (*bits)[i] = pixel;
  return b;
}

TEST(SkinLayerThreads, PrepareResetAndDrawInterleave) {
  QORBASESKIN skin;
  skin.layerCount = 1;
  SkinLayer& l = skin.layers[0];
  l.type = 2;
  l.stateFrames = 2;
  uint32_t* bits = nullptr;
  SharedHandle<SkinImage> image(new SkinImage());
  ImageSlotSet(image.get(), Dib(60, 30, 0xFF00FF00u, &bits), kSkinBitmap);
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
  uint32_t* canvasBits = nullptr;
  HBITMAP canvas = Dib(1200, 60, 0, &canvasBits);
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, canvas);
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
  for (int i = 0; i < 1200 * 60; ++i) canvasBits[i] = 0;
  EXPECT_EQ(SkinDrawLayerStrip(0, &skin, nullptr, &placement, 0, 255, dc), 1);
  EXPECT_EQ(canvasBits[0], 0xFF00FF00u);
  EXPECT_EQ(canvasBits[30 * 1200 + 50], 0xFFFF0000u);
  SelectObject(dc, old);
  DeleteDC(dc);
  DeleteObject(canvas);
}

}  // namespace skin_layer_threads_test
