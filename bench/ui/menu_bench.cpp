// Menus: measuring and placement, then the first paint of every item, of a
// menu of n items (one of them opening a sub-menu) with the fixed-metric test
// font; and the same through the menu window: its list box filled and
// measured, the placement laid out and the visible rows painted. The time
// should grow linearly with n.
#include "tests/testing/dib.h"
#include "ui/menu_layout.h"
#include "ui/menu_records.h"
#include "ui/menu_window.h"
#include "ui/skin/menu_item_paint.h"
#include "ui/skin/skin_window_hooks.h"
#include "ui/window_procs.h"

#include <benchmark/benchmark.h>
#include <plat/gdi.h>
#include <plat/stdctl.h>
#include <plat/testing/gdi.h>
#include <plat/user.h>

#include <string>
#include <vector>

namespace {

// Builds a menu record of the given number of rows, which the caller frees through MenuRecordFree
// with the record's id. The middle row is tested first, so it becomes the sub-menu row even when
// its index is also a multiple of 50. With 500 items, row 250 opens the sub-menu, rows 0, 50, 100
// and so on up to 450 except 250 are flagged items, and the rest are commands with markup text.
MenuRecord* BuildMenu(int items, DWORD subId) {
  MenuRecord* record = MenuRecordCreate("bench", "", nullptr, -1, -1);
  for (int i = 0; i < items; ++i) {
    std::string text = "Command " + std::to_string(i) + " [b]with[/b] markup";
    if (i == items / 2) {
      MenuInsertItem(kMenuSubMenu, nullptr, record, static_cast<LONG>(subId), "More", nullptr, kMenuAtEnd, -1,
                     nullptr);
    } else if (i % 50 == 0) {
      QORMenuInsertFlaggedItem(record, "", kMenuAtEnd);
    } else {
      MenuAppendCommand(text.c_str(), record, i + 1);
    }
  }
  return record;
}

void BM_MenuPlaceAndFirstPaint(benchmark::State& state) {
  plat::testing::UseTestFont font;
  const int n = static_cast<int>(state.range(0));
  // The sub-menu record has to exist first, because its id is stored in the middle row of the
  // record built next.
  MenuRecord* sub = BuildMenu(20, 0);
  MenuRecord* record = BuildMenu(n, sub->id);
  const qorhs::testing::DibCanvas canvas(400, 40, 0);
  MenuFont menuFont;
  // One layout slot per item, null until MenuPaintItem is handed its address.
  std::vector<MarkupLayout*> caches(record->items.size(), nullptr);
  for (auto _ : state) {
    MenuPlacementInput in;
    in.workArea = RECT{0, 0, 1920, 1080};
    in.anchor = POINT{1800, 900};
    // Measuring receives the placement input by pointer, so it runs before MenuComputePlacement
    // reads that input.
    MenuMeasureItems(record, MenuMeasureItemTextProc, &menuFont, &in);
    MenuPlacement p = MenuComputePlacement(in);
    benchmark::DoNotOptimize(p);
    for (size_t i = 0; i < record->items.size(); ++i) {
      MenuItem* item = record->items[i].get();
      // Dropping the layout left by the previous iteration makes every paint a first paint.
      // Without this, only the first iteration would pay for laying out the markup.
      if (caches[i] != nullptr) MarkupLayoutDelete(caches[i]);
      caches[i] = nullptr;
      RECT r{0, 0, p.listWidth, static_cast<LONG>(item->height)};
      MenuPaintItem(canvas.dc, item, r, 0, MenuItemColors{}, menuFont, &caches[i]);
    }
  }
  // The loop deletes a layout only just before repainting its item, so the last iteration's
  // layouts are still held here.
  for (MarkupLayout* l : caches) MarkupLayoutDelete(l);
  MenuRecordFree(record->id);
  MenuRecordFree(sub->id);
  state.SetComplexityN(n);
}
BENCHMARK(BM_MenuPlaceAndFirstPaint)->Arg(125)->Arg(250)->Arg(500)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

void BM_MenuWindowFillPlaceAndPaint(benchmark::State& state) {
  plat::testing::UseTestFont font;
  // The window classes are registered before NewMenuWindow, since a window can only be created
  // from a registered class.
  QORRegisterWindowClasses(nullptr, nullptr, nullptr);
  plat::RegisterStandardControlClasses();
  QORInstallSkinWindowHooks();
  const int n = static_cast<int>(state.range(0));
  MenuRecord* sub = BuildMenu(20, 0);
  MenuRecord* record = BuildMenu(n, sub->id);
  NewMenuWindow(record);
  MenuCreateChildren(record);
  HWND list = MenuListBox(record);
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP bitmap = CreateCompatibleBitmap(dc, 400, 1080);
  HGDIOBJ old = SelectObject(dc, bitmap);
  MenuFont menuFont;
  for (auto _ : state) {
    MenuFillList(record);
    MenuPlacementInput in;
    in.workArea = RECT{0, 0, 1920, 1080};
    in.anchor = POINT{1800, 900};
    MenuMeasureItems(record, MenuMeasureItemTextProc, &menuFont, &in);
    MenuApplyPlacement(record, MenuComputePlacement(in));
    // Starts the painted page at the middle of the list, for example at row 250 of 500, which is
    // the sub-menu row.
    SendMessageA(list, LB_SETTOPINDEX, static_cast<WPARAM>(n / 2), 0);
    // WM_PRINTCLIENT paints into the given DC during the call, so the paint falls inside the timed
    // iteration.
    SendMessageA(list, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), 0);
  }
  // GDI does not delete a bitmap that is still selected into a DC, so the old one goes back first.
  SelectObject(dc, old);
  DeleteObject(bitmap);
  DeleteDC(dc);
  // The window handle is read from the record, so the window is destroyed before the record is
  // freed.
  DestroyWindow(record->menuWindow);
  MenuRecordFree(record->id);
  MenuRecordFree(sub->id);
  state.SetComplexityN(n);
}
BENCHMARK(BM_MenuWindowFillPlaceAndPaint)->Arg(125)->Arg(250)->Arg(500)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

}  // namespace
