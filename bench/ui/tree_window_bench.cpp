// The tree-view window under script-sized trees: 10,000 insertions through
// its messages, and the expand operation (with the spacer's resize) on a
// parent of 10,000 children.
#include <benchmark/benchmark.h>
#include <plat/treeview.h>

#include <vector>

#include "ui/tree_expand.h"
#include "ui/tree_items.h"

namespace {

constexpr int kItems = 10000;

HTREEITEM Insert(HWND tree, HTREEITEM parent, LPARAM param) {
  TVINSERTSTRUCTA ins{};
  ins.hParent = parent;
  ins.hInsertAfter = TVI_LAST;
  ins.itemex.mask = TVIF_TEXT | TVIF_PARAM | TVIF_INTEGRAL;
  ins.itemex.pszText = const_cast<char*>("item text");
  ins.itemex.lParam = param;
  ins.itemex.iIntegral = 20;
  return reinterpret_cast<HTREEITEM>(SendMessageA(tree, TVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&ins)));
}

HWND MakeTree() {
  plat::RegisterTreeViewControlClass();
  HWND tree = CreateWindowExA(0, WC_TREEVIEWA, "", WS_POPUP, 0, 0, 300, 600, nullptr, nullptr, nullptr, nullptr);
  SendMessageA(tree, TVM_SETITEMHEIGHT, 1, 0);
  return tree;
}

void BM_TreeWindowInsert(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    HWND tree = MakeTree();
    state.ResumeTiming();
    for (int i = 0; i < kItems; ++i) Insert(tree, TVI_ROOT, i);
    state.PauseTiming();
    DestroyWindow(tree);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_TreeWindowInsert)->Unit(benchmark::kMillisecond);

void BM_TreeExpandOperation(benchmark::State& state) {
  HWND tree = MakeTree();
  std::vector<TreeViewItem*> records;
  auto record = [&] {
    records.push_back(NewTreeViewItem(nullptr));
    return reinterpret_cast<LPARAM>(records.back());
  };
  HTREEITEM root = Insert(tree, TVI_ROOT, record());
  HTREEITEM spacer = Insert(tree, TVI_ROOT, record());
  SetPropA(tree, kTreeRootProp, root);
  SetPropA(tree, kTreeSpacerProp, spacer);
  SendMessageA(tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(root));
  HTREEITEM parent = Insert(tree, root, record());
  for (int i = 0; i < kItems; ++i) Insert(tree, parent, i);
  for (auto _ : state) {
    benchmark::DoNotOptimize(TreeExpandItem(nullptr, tree, parent, TVE_TOGGLE));
  }
  DestroyWindow(tree);
  for (TreeViewItem* r : records) FreeTreeViewItem(r);
}
BENCHMARK(BM_TreeExpandOperation)->Unit(benchmark::kMillisecond);

}  // namespace
