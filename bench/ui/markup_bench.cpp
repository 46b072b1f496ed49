// Markup renderer: layout of 1000 tree-item texts, and the cached redraw of
// the same texts into a 32-bit surface, with a system face and with the
// fixed-metric test font.
#include "ui/skin/markup_layout.h"

#include <benchmark/benchmark.h>
#include <plat/gdi.h>
#include <plat/testing/gdi.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kItems = 1000;

std::vector<std::string> TreeItems() {
  std::vector<std::string> texts;
  for (int i = 0; i < kItems; ++i)
    texts.push_back("Item " + std::to_string(i) + " of the tree [b]bold[/b] [color=#0000ff]blue[/color]");
  return texts;
}

struct Surface {
  HDC dc = nullptr;
  HBITMAP bitmap = nullptr;
  HGDIOBJ old = nullptr;
  Surface(int w, int h) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    dc = CreateCompatibleDC(nullptr);
    old = SelectObject(dc, bitmap);
  }
  ~Surface() {
    SelectObject(dc, old);
    DeleteDC(dc);
    DeleteObject(bitmap);
  }
};

// range(0): 1 with the test font, 0 with DejaVu Sans through FreeType.
void BM_LayoutTreeItems(benchmark::State& state) {
  std::unique_ptr<plat::testing::UseTestFont> testFont;
  if (state.range(0)) testFont = std::make_unique<plat::testing::UseTestFont>();
  const std::vector<std::string> texts = TreeItems();
  MarkupBlend blend;
  for (auto _ : state)
    for (const std::string& t : texts) {
      RECT r{0, 0, 300, 18};
      benchmark::DoNotOptimize(
          DrawTextAsMarkup(nullptr, &blend, t.c_str(), -1, &r, "Tahoma", 8, 400, 0, kMarkupMeasure));
    }
}
BENCHMARK(BM_LayoutTreeItems)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_CachedRedrawTreeItems(benchmark::State& state) {
  std::unique_ptr<plat::testing::UseTestFont> testFont;
  if (state.range(0)) testFont = std::make_unique<plat::testing::UseTestFont>();
  const std::vector<std::string> texts = TreeItems();
  Surface surface(300, 18);
  MarkupBlend blend;
  blend.dc = surface.dc;
  std::vector<MarkupLayout*> cache(texts.size(), nullptr);
  RECT r{0, 0, 300, 18};
  for (size_t i = 0; i < texts.size(); ++i)
    DrawTextAsMarkup(&cache[i], &blend, texts[i].c_str(), -1, &r, "Tahoma", 8, 400, 0, 0);
  for (auto _ : state)
    for (size_t i = 0; i < texts.size(); ++i)
      benchmark::DoNotOptimize(DrawTextAsMarkup(&cache[i], &blend, texts[i].c_str(), -1, &r, "Tahoma", 8, 400, 0, 0));
  for (MarkupLayout* l : cache) MarkupLayoutDelete(l);
}
BENCHMARK(BM_CachedRedrawTreeItems)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// A caption-sized run with a glow (pens 1 to 6 pixels) or an outline drawn
// from the cached layout into a 300 x 40 surface, with DejaVu Sans glyph
// paths. range(0): 0 glow, 1 outline with a fill.
void BM_EffectCaptionRedraw(benchmark::State& state) {
  const char* text = state.range(0) ? "[outline color=#ff000080 size=2 Fill=#ffffffff]Settings and more[/outline]"
                                    : "[glow color=#40000000 size=6]Settings and more[/glow]";
  Surface surface(300, 40);
  MarkupBlend blend;
  blend.dc = surface.dc;
  MarkupLayout* cache = nullptr;
  RECT r{0, 0, 300, 40};
  DrawTextAsMarkup(&cache, &blend, text, -1, &r, "Segoe UI", 14, 400, 0, 0);
  for (auto _ : state) benchmark::DoNotOptimize(DrawTextAsMarkup(&cache, &blend, text, -1, &r, "Segoe UI", 14, 400, 0, 0));
  MarkupLayoutDelete(cache);
}
BENCHMARK(BM_EffectCaptionRedraw)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
