// The tree-view window under script-sized trees: 10,000 insertions through
// its messages, the expand operation (with the spacer's resize) on a parent
// of 10,000 children, one scrolled frame of a 10,000-line tree (a line down
// through the scroll bar, then the paint), and 10,000 AddItem calls on the tree and list script
// objects as page script makes them (arguments as VARIANTs, a result per
// call), each window under a parent that frees the records.
#include <benchmark/benchmark.h>
#include <plat/treeview.h>

#include <plat/gdi.h>
#include <plat/listview.h>
#include <plat/ole.h>
#include <plat/user.h>

#include <string>
#include <vector>

#include "script/dispatch.h"
#include "ui/control_notify.h"
#include "ui/list_view_object.h"
#include "ui/tree_expand.h"
#include "ui/tree_items.h"
#include "ui/tree_view_object.h"

namespace {

constexpr int kItems = 10000;

// Appends an item as the last child of the parent and returns its handle. The param goes into
// lParam unchanged, so it can be a plain number or a record pointer.
HTREEITEM Insert(HWND tree, HTREEITEM parent, LPARAM param) {
  TVINSERTSTRUCTA ins{};
  ins.hParent = parent;
  ins.hInsertAfter = TVI_LAST;
  ins.itemex.mask = TVIF_TEXT | TVIF_PARAM | TVIF_INTEGRAL;
  // The structure is also used for reading text back, so its pointer is not const. An insertion
  // only reads from it.
  ins.itemex.pszText = const_cast<char*>("item text");
  ins.itemex.lParam = param;
  // Height as a multiple of the control's item height. MakeTree sets that to 1, so the item asks
  // for 20 units.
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
    // Creating and destroying the window stay outside the timing, so only the 10,000 insertions
    // are measured.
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

// Builds a root item, a spacer beside it, and under the root a parent with 10,000 children, then
// toggles that parent. It starts collapsed, so iterations alternate between expanding and
// collapsing and the result averages the two.
void BM_TreeExpandOperation(benchmark::State& state) {
  HWND tree = MakeTree();
  std::vector<TreeViewItem*> records;
  // Creates a record, keeps it in the vector for freeing at the end, and returns it as an item's
  // lParam.
  auto record = [&] {
    records.push_back(NewTreeViewItem(nullptr));
    return reinterpret_cast<LPARAM>(records.back());
  };
  HTREEITEM root = Insert(tree, TVI_ROOT, record());
  HTREEITEM spacer = Insert(tree, TVI_ROOT, record());
  // The root and spacer handles are attached to the window as properties before TreeExpandItem is
  // first called.
  SetPropA(tree, kTreeRootProp, root);
  SetPropA(tree, kTreeSpacerProp, spacer);
  // Opens the root, so that the parent inserted below it is a shown line when it is toggled.
  SendMessageA(tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(root));
  HTREEITEM parent = Insert(tree, root, record());
  // The children carry plain numbers and not records, so there is nothing to free for them.
  for (int i = 0; i < kItems; ++i) Insert(tree, parent, i);
  for (auto _ : state) {
    benchmark::DoNotOptimize(TreeExpandItem(nullptr, tree, parent, TVE_TOGGLE));
  }
  DestroyWindow(tree);
  // This tree has no parent window to free its records, so they are freed here, once the window
  // that refers to them is gone.
  for (TreeViewItem* r : records) FreeTreeViewItem(r);
}
BENCHMARK(BM_TreeExpandOperation)->Unit(benchmark::kMillisecond);

void BM_TreeWindowScrollFrame(benchmark::State& state) {
  HWND tree = MakeTree();
  for (int i = 0; i < kItems; ++i) Insert(tree, TVI_ROOT, i);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = 300;
  // A negative height makes the bitmap top-down, with its first row at the top.
  info.bmiHeader.biHeight = -600;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP dib = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, dib);
  int line = 0;
  for (auto _ : state) {
    // Down to the last line, then back to the top.
    SendMessageA(tree, WM_VSCROLL, ++line < kItems ? SB_LINEDOWN : SB_TOP, 0);
    // One cycle is 9,999 line-downs and a single jump to the top, which happens when the counter
    // reaches 10,000.
    if (line >= kItems) line = 0;
    // The window is never shown, so it would get no ordinary paint. This message makes it draw
    // into the memory DC at once.
    SendMessageA(tree, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), 0);
  }
  // The bitmap has to leave the DC before it can be deleted.
  SelectObject(dc, old);
  DeleteDC(dc);
  DeleteObject(dib);
  DestroyWindow(tree);
}
BENCHMARK(BM_TreeWindowScrollFrame)->Unit(benchmark::kMicrosecond);

// Minimal answers for the links that the tree and list controls call back through. There is no
// event sink and no style, and drawing does nothing, so the timing covers the controls and script
// objects without page code. One class implements both interfaces and serves both benchmarks.
class BenchLinks final : public TreeViewBehaviorLink, public ListViewBehaviorLink {
 public:
  ControlEventSink* Sink() override { return nullptr; }
  const TreeStyle* Style() override { return nullptr; }
  // Answers that any two items are equal, so sorting pays for its calls without a comparison ever
  // preferring one item.
  int Compare(HWND, const std::string&, const std::string&, const std::string&) override { return 0; }
  int Compare(HWND, const std::string&, DWORD, DWORD) override { return 0; }
  bool IsImageList(IUnknown*) override { return false; }
  void PaintCheckBox(HDC, const RECT&, bool) override {}
  void DrawImageCell(HDC, IUnknown*, LONG, int, int) override {}
};

// Hands control notifications to HandleControlNotify, the way the controls' records get freed.
LRESULT BenchParentProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_NOTIFY) {
    // Starts as FALSE, so the handler's result is returned unless the handler asks for default
    // processing.
    BOOL passOn = FALSE;
    const LRESULT r = HandleControlNotify(nullptr, reinterpret_cast<const NMHDR*>(l), &passOn, h);
    return passOn ? DefWindowProcA(h, m, w, l) : r;
  }
  return DefWindowProcA(h, m, w, l);
}

HWND MakeParent() {
  // A function-local static is initialized once, so the class is registered on the first call
  // only, however many parents are created.
  static const bool registered = [] {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = BenchParentProc;
    wc.lpszClassName = "TreeBenchParent";
    return RegisterClassExA(&wc) != 0;
  }();
  (void)registered;
  return CreateWindowExA(0, "TreeBenchParent", "", WS_POPUP, 0, 0, 300, 600, nullptr, nullptr, nullptr, nullptr);
}

VARIANT Number(LONG n) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = n;
  return v;
}

// The returned VARIANT owns a newly allocated string, which has to be released with VariantClear.
// AddItems does this for its arguments.
VARIANT Text(const WCHAR* s) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(s);
  return v;
}

// Calls AddItem kItems times with the arguments in DISPPARAMS order (last
// first).
void AddItems(CQORDispatchEx* object, DISPID id, std::vector<VARIANT> reversed) {
  // All arguments are positional, so there are no named ones. The structure only points into the
  // vector, which must stay unchanged during the calls.
  DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
  for (int i = 0; i < kItems; ++i) {
    VARIANT result;
    VariantInit(&result);
    object->InvokeEx(id, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
    // Releases whatever the call returned before the next iteration makes a fresh result.
    VariantClear(&result);
  }
  // Copying a VARIANT copies only the string pointer, so this vector is the one place where the
  // strings are freed, after the last call has used them.
  for (VARIANT& v : reversed) VariantClear(&v);
}

// Each iteration uses a new parent, tree and script object, created and torn down outside the
// timing. In script order the arguments are 0, "last" or "sort", "item text", "children:no", 20,
// an empty string, 0 and 0.
void BM_TreeObjectAddItem(benchmark::State& state) {
  plat::RegisterTreeViewControlClass();
  BenchLinks links;
  const bool sorted = state.range(0) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    HWND parent = MakeParent();
    HWND tree = CreateWindowExA(0, WC_TREEVIEWA, "", WS_CHILD, 0, 0, 300, 600, parent, nullptr, nullptr, nullptr);
    // The links are set before any item is added. They are declared outside the loop and so
    // outlive every tree that uses them.
    TreeViewSetBehavior(tree, &links);
    CQORDispatchEx* object = CreateTreeViewObject(parent, tree);
    state.ResumeTiming();
    AddItems(object, kTreeViewAddItem,
             {Number(0), Number(0), Text(u""), Number(20), Text(u"children:no"), Text(u"item text"),
              Text(sorted ? u"sort" : u"last"), Number(0)});
    state.PauseTiming();
    object->Release();
    // The links are detached after the script object is released and before the window goes.
    TreeViewSetBehavior(tree, nullptr);
    // Destroying the parent also destroys the child tree, while the parent can still receive the
    // tree's notifications.
    DestroyWindow(parent);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_TreeObjectAddItem)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The list counterpart of the tree benchmark, with the same setup and teardown order. In script
// order the call passes 10,000, the row text, a comma-separated text with one quoted part,
// "checkbox", "custom", 0 and 0.
void BM_ListObjectAddItem(benchmark::State& state) {
  plat::RegisterListViewControlClass();
  BenchLinks links;
  for (auto _ : state) {
    state.PauseTiming();
    HWND parent = MakeParent();
    HWND list = CreateWindowExA(0, WC_LISTVIEWA, "", WS_CHILD, 0, 0, 300, 600, parent, nullptr, nullptr, nullptr);
    ListViewSetBehavior(list, &links);
    CQORDispatchEx* object = CreateListViewObject(parent, list);
    state.ResumeTiming();
    AddItems(object, kListViewAddItem,
             {Number(0), Number(0), Text(u"custom"), Text(u"checkbox"), Text(u"one,\"two, three\",four"),
              Text(u"row text"), Number(kItems)});
    state.PauseTiming();
    object->Release();
    ListViewSetBehavior(list, nullptr);
    // Takes the child list down with it, so the list needs no call of its own.
    DestroyWindow(parent);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_ListObjectAddItem)->Unit(benchmark::kMillisecond);

}  // namespace
