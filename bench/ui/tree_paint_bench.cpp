// Tree line painting: one frame of a 600-pixel view scrolled through a tree
// of 10,000 items, one line per frame (markup layouts cached in the item
// records as the painter keeps them), and the records the control adds.
#include "ui/skin/tree_paint.h"

#include <benchmark/benchmark.h>
#include <plat/gdi.h>

#include <string>
#include <vector>

#include "tests/testing/dib.h"
#include "ui/skin/markup_layout.h"
#include "ui/tree_model.h"

namespace {

constexpr int kTreeItems = 10000;
constexpr int kLine = 20;
constexpr int kViewWidth = 300;
// At 20 pixels a line, this height gives 30 lines per frame.
constexpr int kViewHeight = 600;

// Paints 30 lines per iteration and moves the window down by one item each time. The records
// outlive the frames, so during the first pass 29 of the 30 lines have been painted before and one
// is new.
void BM_TreeScrollFrame(benchmark::State& state) {
  TreeStyle style;
  ParseColorBlock("#f0f0f0", &style.back);
  ParseColorBlock("#000000", &style.fore);
  ParseColorBlock("#ffffff #c0d0ff", &style.item);
  ParseColorBlock("#3060c0", &style.itemSelected);
  std::vector<TreeViewItem*> records;
  std::vector<std::string> texts;
  for (int i = 0; i < kTreeItems; ++i) {
    records.push_back(NewTreeViewItem(&style));
    // Every tenth item gets a button, and the paint loop derives hasChildren from the same field.
    records.back()->button = i % 10 == 0;
    texts.push_back("Item " + std::to_string(i) + " [b]bold[/b] [color=#0000ff]blue[/color]");
  }
  qorhs::testing::DibCanvas canvas(kViewWidth, kViewHeight, 0xFFFFFFFFu);
  TreePaintContext context;
  context.style = &style;
  // Argument 1 selects the fixed test font and 0 a system face, matching the label set at the end.
  context.face = state.range(0) ? "QORHS Test" : "DejaVu Sans";
  context.size = 9;
  const RECT client{0, 0, kViewWidth, kViewHeight};
  int first = 0;
  for (auto _ : state) {
    for (int row = 0; row * kLine < kViewHeight; ++row) {
      // Wraps past the end of the tree: with first at 9990, row 15 shows item 5.
      const int index = (first + row) % kTreeItems;
      TreePaintItem item;
      item.record = records[index];
      // Points into the texts vector, which is complete before the loop and does not change while
      // painting, so the pointer stays valid.
      item.text = texts[index].c_str();
      item.line = RECT{0, row * kLine, kViewWidth, (row + 1) * kLine};
      item.level = index % 3;
      item.state.selected = index % 17 == 0;
      item.hasChildren = records[index]->button != 0;
      PaintTreeLine(canvas.dc, client, context, item);
    }
    first = (first + 1) % kTreeItems;
  }
  state.SetLabel(state.range(0) ? "test font" : "system face");
  for (TreeViewItem* r : records) FreeTreeViewItem(r);
}
BENCHMARK(BM_TreeScrollFrame)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// Times creating, configuring and freeing 10,000 records. The option string is parsed again for
// each record, so parsing is part of the result.
void BM_TreeItemRecords(benchmark::State& state) {
  TreeStyle style;
  ParseColorBlock("#ffffff #c0d0ff", &style.item);
  std::vector<TreeViewItem*> records(kTreeItems);
  for (auto _ : state) {
    for (int i = 0; i < kTreeItems; ++i) {
      records[i] = NewTreeViewItem(&style);
      ApplyTreeItemOptions(records[i], ParseTreeItemOptions("children:yes header:yes"));
    }
    for (TreeViewItem* r : records) FreeTreeViewItem(r);
  }
  state.SetItemsProcessed(state.iterations() * kTreeItems);
}
BENCHMARK(BM_TreeItemRecords)->Unit(benchmark::kMillisecond);

// 10,000 AddItem calls into one tree (half sorted into place among their
// siblings), then the reset that frees them.
void BM_TreeAddItems(benchmark::State& state) {
  TreeStyle style;
  ParseColorBlock("#ffffff #c0d0ff", &style.item);
  TreeScriptModel tree(&style);
  std::vector<std::string> texts;
  // 7919 shares no factor with 10,000, so each number from 0 to 9999 appears exactly once in
  // scrambled order: 0, 7919, 5838 and so on. The largest product, about 79 million, fits an int.
  for (int i = 0; i < kTreeItems; ++i) texts.push_back("Item " + std::to_string((i * 7919) % kTreeItems));
  // Applies to the children only. Parents are always added last.
  const TreeInsertAt at = state.range(0) ? TreeInsertAt::Sort : TreeInsertAt::Last;
  for (auto _ : state) {
    DWORD parent = 0;
    for (int i = 0; i < kTreeItems; ++i) {
      // Every hundredth call starts a new parent, and the 99 calls after it add children to it,
      // which makes 100 parents in all.
      if (i % 100 == 0) parent = tree.AddItem(0, TreeInsertAt::Last, 0, texts[i], "parent:yes", 24, "");
      else tree.AddItem(parent, at, 0, texts[i], "children:no", 20, texts[i]);
    }
    // Part of the timed work, and it leaves the tree empty for the next iteration.
    tree.Reset();
  }
  state.SetLabel(state.range(0) ? "sorted" : "last");
  state.SetItemsProcessed(state.iterations() * kTreeItems);
}
BENCHMARK(BM_TreeAddItems)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
