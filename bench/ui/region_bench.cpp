// The window region of an 800 x 600 skin picture with transparent rounded
// corners: runs of opaque pixels merged per row (CreateRegionFromBitmapRect)
// against removing each transparent pixel as a one-pixel region.
#include "ui/gdi_records.h"

#include <benchmark/benchmark.h>
#include <plat/gdi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kWidth = 800, kHeight = 600, kRadius = 24;

HBITMAP SkinPicture() {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = kWidth;
  info.bmiHeader.biHeight = kHeight;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* p = nullptr;
  HBITMAP b = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &p, nullptr, 0);
  auto* px = static_cast<uint32_t*>(p);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      // Distance outside the corner circles decides transparency.
      const int cx = x < kRadius ? kRadius - x : x >= kWidth - kRadius ? x - (kWidth - kRadius - 1) : 0;
      const int cy = y < kRadius ? kRadius - y : y >= kHeight - kRadius ? y - (kHeight - kRadius - 1) : 0;
      px[static_cast<size_t>(y) * kWidth + x] = cx * cx + cy * cy > kRadius * kRadius ? 0u : 0xFF336699u;
    }
  return b;
}

// The whole rectangle with each transparent pixel taken out by XOR, one
// region operation per pixel, rows from the bottom.
int g_pixelOperations = 0;

HRGN OnePixelRegion(HBITMAP bitmap) {
  g_pixelOperations = 0;
  DIBSECTION ds{};
  GetObjectA(bitmap, sizeof ds, &ds);
  const auto* px = static_cast<const uint32_t*>(ds.dsBm.bmBits);
  HRGN region = CreateRectRgn(0, 0, kWidth, kHeight);
  HRGN dot = CreateRectRgn(0, 0, 0, 0);
  for (int row = 0; row < kHeight; ++row) {  // memory row 0 is the bottom row
    const int y = kHeight - 1 - row;
    for (int x = 0; x < kWidth; ++x) {
      if (px[static_cast<size_t>(row) * kWidth + x] >> 24) continue;
      DeleteObject(dot);
      dot = CreateRectRgn(x, y, x + 1, y + 1);
      CombineRgn(region, region, dot, RGN_XOR);
      ++g_pixelOperations;
    }
  }
  DeleteObject(dot);
  return region;
}

HBITMAP SharedPicture() {
  static HBITMAP picture = [] {
    HBITMAP b = SkinPicture();
    HRGN merged = CreateRegionFromBitmapRect(nullptr, b);
    HRGN single = OnePixelRegion(b);
    if (!EqualRgn(merged, single)) {
      std::fprintf(stderr, "the two regions differ\n");
      std::abort();
    }
    DeleteObject(merged);
    DeleteObject(single);
    return b;
  }();
  return picture;
}

void BM_RegionMergedRuns(benchmark::State& state) {
  HBITMAP b = SharedPicture();
  for (auto _ : state) {
    HRGN r = CreateRegionFromBitmapRect(nullptr, b);
    benchmark::DoNotOptimize(r);
    DeleteObject(r);
  }
  state.counters["region_ops"] = 1;
}
BENCHMARK(BM_RegionMergedRuns)->Unit(benchmark::kMicrosecond);

void BM_RegionOnePixelCombining(benchmark::State& state) {
  HBITMAP b = SharedPicture();
  for (auto _ : state) {
    HRGN r = OnePixelRegion(b);
    benchmark::DoNotOptimize(r);
    DeleteObject(r);
  }
  state.counters["region_ops"] = g_pixelOperations;
}
BENCHMARK(BM_RegionOnePixelCombining)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
