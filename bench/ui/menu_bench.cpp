// Menus: measuring and placement, then the first paint of every item, of a
// menu of n items (one of them opening a sub-menu) with the fixed-metric test
// font; the time should grow linearly with n.
#include "ui/menu_layout.h"
#include "ui/menu_records.h"
#include "ui/skin/menu_item_paint.h"

#include <benchmark/benchmark.h>
#include <plat/gdi.h>
#include <plat/testing/gdi.h>

#include <string>
#include <vector>

namespace {

MenuRecord* BuildMenu(int items, DWORD subId) {
  MenuRecord* record = MenuRecordCreate("bench", "", nullptr, -1, -1);
  for (int i = 0; i < items; ++i) {
    std::string text = "Command " + std::to_string(i) + " [b]with[/b] markup";
    if (i == items / 2) {
      MenuInsertItem(kMenuSubMenu, nullptr, record, static_cast<LONG>(subId), "More", nullptr, kMenuAtEnd, -1,
                     nullptr);
    } else if (i % 50 == 0) {
      MenuInsertFlaggedItem(record, "", kMenuAtEnd);
    } else {
      MenuAppendCommand(text.c_str(), record, i + 1);
    }
  }
  return record;
}

void BM_MenuPlaceAndFirstPaint(benchmark::State& state) {
  plat::testing::UseTestFont font;
  const int n = static_cast<int>(state.range(0));
  MenuRecord* sub = BuildMenu(20, 0);
  MenuRecord* record = BuildMenu(n, sub->id);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = 400;
  info.bmiHeader.biHeight = -40;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, bitmap);
  MenuFont menuFont;
  std::vector<MarkupLayout*> caches(record->items.size(), nullptr);
  for (auto _ : state) {
    MenuPlacementInput in;
    in.workArea = RECT{0, 0, 1920, 1080};
    in.anchor = POINT{1800, 900};
    MenuMeasureItems(record, MenuMeasureItemTextProc, &menuFont, &in);
    MenuPlacement p = MenuComputePlacement(in);
    benchmark::DoNotOptimize(p);
    for (size_t i = 0; i < record->items.size(); ++i) {
      MenuItem* item = record->items[i].get();
      if (caches[i] != nullptr) MarkupLayoutDelete(caches[i]);
      caches[i] = nullptr;
      RECT r{0, 0, p.listWidth, static_cast<LONG>(item->height)};
      MenuPaintItem(dc, item, r, 0, MenuItemColors{}, menuFont, &caches[i]);
    }
  }
  for (MarkupLayout* l : caches) MarkupLayoutDelete(l);
  SelectObject(dc, old);
  DeleteDC(dc);
  DeleteObject(bitmap);
  MenuRecordFree(record->id);
  MenuRecordFree(sub->id);
  state.SetComplexityN(n);
}
BENCHMARK(BM_MenuPlaceAndFirstPaint)->Arg(125)->Arg(250)->Arg(500)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

}  // namespace
