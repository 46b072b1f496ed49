// Costs of skin drawing: preparing the layer caches of a three-state mesh
// layer at 300 x 100 (strip caches) and 1920 x 1080 (segment caches), a
// repaint from those caches, and, as the yardstick of a full-window
// repaint, one AlphaBlend of a whole 1920 x 1080 surface. Also the
// tokenizing of 1000 marked-up tree-item texts.
#include "core/list.h"
#include "ui/skin/markup.h"
#include "ui/skin/skin.h"

#include <benchmark/benchmark.h>
#include <plat/gdi.h>

#include <cstdint>
#include <string>

#include "tests/testing/dib.h"

namespace {

using qorhs::testing::FilledDib;

// A memory DC on a dark grey surface.
struct Canvas : qorhs::testing::DibCanvas {
  Canvas(int w, int h) : DibCanvas(w, h, 0xFF202020u) {}
};

// One mesh layer of three 30 x 30 frames with translucent borders.
void MakeSkin(QORBASESKIN* skin) {
  skin->layerCount = 1;
  SkinLayer& l = skin->layers[0];
  l.type = 2;
  l.stateFrames = 3;
  SharedHandle<SkinImage> image(new SkinImage());
  ImageSlotSet(image.get(), FilledDib(90, 30, 0x80402010u), kSkinBitmap);
  image->premultiplied = 1;
  l.image.image = image;
  const LONG lists[4] = {0, 10, 20, 30};
  for (int i = 0; i < 4; ++i) l.mesh.horizontal[i] = l.mesh.vertical[i] = lists[i];
  l.mesh.scan.Assign("left,center,right");
  l.mesh.states[0].color = 0xFF336699u;
}

void BM_PrepareLayers(benchmark::State& state) {
  const LONG w = static_cast<LONG>(state.range(0)), h = static_cast<LONG>(state.range(1));
  QORBASESKIN skin;
  MakeSkin(&skin);
  const RECT r{0, 0, w, h};
  for (auto _ : state) {
    SkinReset(&skin);
    benchmark::DoNotOptimize(SkinPrepareLayers(&r, &skin, nullptr));
  }
}
BENCHMARK(BM_PrepareLayers)->Args({300, 100})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);

void BM_RepaintLayer(benchmark::State& state) {
  const LONG w = static_cast<LONG>(state.range(0)), h = static_cast<LONG>(state.range(1));
  QORBASESKIN skin;
  MakeSkin(&skin);
  const RECT r{0, 0, w, h};
  SkinPrepareLayers(&r, &skin, nullptr);
  Canvas canvas(w, h);
  const RECT placement{0, 0, w, h};
  for (auto _ : state) {
    benchmark::DoNotOptimize(SkinPrepareLayers(&r, &skin, nullptr));  // prepared: nothing to do
    if (skin.layers[0].segmentCache)
      SkinDrawLayerSegments(&skin, &r, 0, 0, &placement, 0, 255, canvas.dc);
    else
      SkinDrawLayerStrip(0, &skin, &r, &placement, 0, 255, canvas.dc);
  }
}
BENCHMARK(BM_RepaintLayer)->Args({300, 100})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);

// The yardstick: one composite of a whole surface.
void BM_BlendWholeSurface(benchmark::State& state) {
  Canvas canvas(1920, 1080);
  HBITMAP source = FilledDib(1920, 1080, 0x80402010u);
  HDC mem = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(mem, source);
  for (auto _ : state)
    AlphaBlend(canvas.dc, 0, 0, 1920, 1080, mem, 0, 0, 1920, 1080, BLENDFUNCTION{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA});
  SelectObject(mem, old);
  DeleteDC(mem);
  DeleteObject(source);
}
BENCHMARK(BM_BlendWholeSurface)->Unit(benchmark::kMicrosecond);

void BM_TokenizeTreeItems(benchmark::State& state) {
  std::u16string texts[1000];
  for (int i = 0; i < 1000; ++i)
    texts[i] = u"[def valign=center][start][font face=\"Tahoma\" size=8][align=left][color=#000000]Item " +
               std::u16string(1, static_cast<char16_t>(u'0' + i % 10)) + u" of the tree [b]bold[/b][/font][end]";
  for (auto _ : state)
    for (const auto& t : texts) {
      LLList* list = MarkupTokenize(t.c_str(), u'[', u']');
      benchmark::DoNotOptimize(list);
      LLListDelete(list);
    }
}
BENCHMARK(BM_TokenizeTreeItems)->Unit(benchmark::kMillisecond);

}  // namespace
