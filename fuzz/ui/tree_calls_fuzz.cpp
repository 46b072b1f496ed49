// The tree script object with calls of any shape: member numbers around the
// table, every call kind, counts 0 to 8, numbers (often items made
// earlier), texts mixed from the position, option, state and property
// words, doubles, empty and null values; event handlers and a script
// compare that answer anything and may remove items while the tree sorts;
// between calls, mouse input of any kind through the tree's mouse handler
// (presses, moves that begin drags, clicks on any part).
// Every call answers one of the call codes, the tree keeps its hidden root
// and spacer, and once the window is gone every item record has been freed.
#include "ui/tree_view_object.h"

#include <plat/ole.h>
#include <plat/treeview.h>
#include <plat/user.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "script/dispatch.h"
#include "ui/control_notify.h"
#include "ui/tree_expand.h"
#include "ui/tree_items.h"
#include "ui/tree_mouse.h"

namespace {

// Hands out the fuzz bytes one at a time. Reads past the end give 0 rather than fail, so a call
// begun on the last byte still gets all its choices, and the entry point's loop ends once `at`
// reaches `size`.
struct Input {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint8_t Next() { return at < size ? data[at++] : 0; }
  // Big-endian: bytes 01 02 03 04 give 0x01020304. Missing bytes count as zero, so 01 02 at the
  // end of the input gives 0x01020000.
  uint32_t Next32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | Next();
    return v;
  }
};

// Points to the entry point's local Input for the length of one run, so the link's callbacks draw
// from the same bytes as the call loop.
Input* g_in = nullptr;
// Item numbers read from returned objects. An entry stays when its item is deleted, so later calls
// may also be handed numbers of items that are gone.
std::vector<DWORD> g_items;

class FuzzLink final : public TreeViewBehaviorLink, public ControlEventSink {
 public:
  ControlEventSink* Sink() override { return this; }
  const TreeStyle* Style() override { return nullptr; }
  // The answer ignores the texts, so the order a sort sees need not be consistent. Byte 0xEE (238)
  // deletes an item and then answers 238 % 3 - 1 = 0, equal.
  int Compare(HWND tree, const std::string&, const std::string&, const std::string&) override {
    const uint8_t b = g_in->Next();
    // SendMessageA returns only after the deletion is done, so the item goes while the caller is
    // still comparing. The empty check also keeps the modulo from dividing by zero.
    if (b == 0xEE && !g_items.empty())
      SendMessageA(tree, TVM_DELETEITEM, 0, static_cast<LPARAM>(g_items[g_in->Next() % g_items.size()]));
    return static_cast<int>(b % 3) - 1;
  }
  bool IsImageList(IUnknown* object) override {
    return images != nullptr && object == static_cast<IDispatchEx*>(images);
  }
  // Borrowed, with no reference held here; the entry point must clear it before it releases the
  // object.
  CQORDispatchEx* images = nullptr;
  // Bit 0 decides whether the handler gives a value and bit 1 which one: 1 gives false, 3 gives
  // true, and an even byte leaves the result as the caller set it.
  bool FireSync(HWND, const WCHAR*, JSARRAY*, VARIANT* result) override {
    const uint8_t b = g_in->Next();
    if (b & 1) {
      result->vt = VT_BOOL;
      result->boolVal = (b & 2) ? VARIANT_TRUE : VARIANT_FALSE;
    }
    return true;
  }
  void Post(HWND, const WCHAR*, JSARRAY*) override {}
  void FireElement(HWND, const WCHAR*, JSARRAY*) override {}
};

FuzzLink g_link;

LRESULT FuzzParentProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_NOTIFY) {
    BOOL passOn = FALSE;
    const LRESULT r = HandleControlNotify(&g_link, reinterpret_cast<const NMHDR*>(l), &passOn, h);
    return passOn ? DefWindowProcA(h, m, w, l) : r;
  }
  return DefWindowProcA(h, m, w, l);
}

const char* const kWords[] = {"first", "last", "root", "sort", "children:yes", "children:no", "disable:button",
                              "indent:no", "header:yes", "parent:yes", "child:yes", "bold", "cut", "drophilited",
                              "expanded", "expandparcial", "selected", "itemtext", "itemstate", "itemcustom",
                              "itemdescription", "itemheight", "children", "itemimageindex", "count", "root",
                              "itemselected", "itemparent", "itemchild", "itemnextsibling", "itemprevvisible",
                              "itemcount", "itemexpando", "itemrects", "itemcheckstate", "itembycustom", "mode", "expandpartial", "collapsereset", "yes", "no", ",", " ", "4294967296",
                              "indent", "scrolltime", "linecolor", "insertmarkcolor", "itemasimage", "iteminsertmark",
                              "itemselectedimageindex", "itemvisiblecount", "itemdrophilight", "itemfirstvisible",
                              "#ff0000", "red"};

// The caller owns the value and must VariantClear it, as it may hold a string or a reference. With
// the input used up it is a VT_I4: the first known item, or 0 if there is none.
VARIANT MakeValue(Input* in) {
  VARIANT v;
  VariantInit(&v);
  switch (in->Next() % 6) {
    case 0:
      v.vt = VT_I4;
      if (!g_items.empty() && in->Next() % 2 == 0)
        v.lVal = static_cast<LONG>(g_items[in->Next() % g_items.size()]);
      else
        v.lVal = static_cast<LONG>(in->Next() % 8 == 0 ? in->Next32() : in->Next() % 40);
      break;
    case 1: {
      std::string text;
      for (int n = in->Next() % 4; n > 0; --n) {
        if (in->Next() % 5 == 0) {
          // Setting bit 0x20 means the byte can't be zero, so no text has a NUL inside; it also
          // turns 'A' (0x41) into 'a' (0x61).
          text.push_back(static_cast<char>(in->Next() | 0x20));
        } else {
          text += kWords[in->Next() % (sizeof kWords / sizeof kWords[0])];
          text.push_back(' ');
        }
      }
      if (in->Next() == 0xFF) text.append(5000, 'x');
      std::u16string wide(text.begin(), text.end());
      v.vt = VT_BSTR;
      v.bstrVal = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
      break;
    }
    // Dividing by 3 gives fractions and negative numbers as well as whole ones: 7 becomes 2.33.
    case 2: v.vt = VT_R8; v.dblVal = static_cast<double>(static_cast<int32_t>(in->Next32())) / 3.0; break;
    case 3: v.vt = VT_NULL; break;
    case 4: v.vt = VT_BOOL; v.boolVal = (in->Next() & 1) ? VARIANT_TRUE : VARIANT_FALSE; break;
    default:
      // The object that stands for an image list, else empty.
      if (g_link.images != nullptr && in->Next() % 2 == 0) {
        v.vt = VT_DISPATCH;
        v.pdispVal = static_cast<IDispatchEx*>(g_link.images);
        // Balances the Release that VariantClear makes on this argument.
        v.pdispVal->AddRef();
      }
      break;
  }
  return v;
}

// Looks up the object's "Item" property by name and reads it. Gives 0, which the caller takes as
// no item, when the name is unknown or the value isn't a 32-bit integer.
DWORD NamedItem(IDispatch* object) {
  BSTR name = SysAllocString(u"Item");
  DISPID id = DISPID_UNKNOWN;
  const HRESULT hr = object->GetIDsOfNames(IID_NULL, &name, 1, 0, &id);
  SysFreeString(name);
  if (FAILED(hr)) return 0;
  VARIANT out;
  VariantInit(&out);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  object->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &out, nullptr, nullptr);
  const DWORD item = out.vt == VT_UI4 || out.vt == VT_I4 ? static_cast<DWORD>(out.lVal) : 0;
  VariantClear(&out);
  return item;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A window class can be registered only once per process, so the static keeps the result for
  // later runs.
  static const bool registered = [] {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = FuzzParentProc;
    wc.lpszClassName = "TreeCallsFuzzParent";
    return plat::RegisterTreeViewControlClass() != FALSE && RegisterClassExA(&wc) != 0;
  }();
  if (!registered) std::abort();
  Input in{data, size};
  g_in = &in;
  g_items.clear();
  // The leak check compares with this count, not with zero.
  const size_t records = TreeViewItemLiveCount();
  HWND parent =
      CreateWindowExA(0, "TreeCallsFuzzParent", "", WS_POPUP, 0, 0, 300, 300, nullptr, nullptr, nullptr, nullptr);
  HWND tree = CreateWindowExA(0, WC_TREEVIEWA, "", WS_CHILD, 0, 0, 300, 300, parent, nullptr, nullptr, nullptr);
  if (tree == nullptr) std::abort();
  TreeViewSetBehavior(tree, &g_link);
  CQORDispatchEx* object = CreateTreeViewObject(parent, tree);
  if (object == nullptr) std::abort();
  g_link.images = object;
  while (in.at < size) {
    const uint8_t op = in.Next();
    const DISPID id = static_cast<DISPID>(op % 29);
    static const WORD kFlags[] = {DISPATCH_METHOD, DISPATCH_PROPERTYGET, DISPATCH_PROPERTYPUT, DISPATCH_CONSTRUCT,
                                  DISPATCH_METHOD | DISPATCH_PROPERTYGET};
    const WORD flags = kFlags[in.Next() % 5];
    const UINT count = in.Next() % 9;
    std::vector<VARIANT> args;
    for (UINT i = 0; i < count; ++i) args.push_back(MakeValue(&in));
    DISPID put = DISPID_PROPERTYPUT;
    // A property put passes its new value as an argument named DISPID_PROPERTYPUT. Named arguments
    // come first in the array, so args[0] is the value; with no arguments there is nothing to
    // name.
    const bool isPut = flags == DISPATCH_PROPERTYPUT && !args.empty();
    DISPPARAMS params{args.empty() ? nullptr : args.data(), isPut ? &put : nullptr, count, isPut ? 1u : 0u};
    VARIANT r;
    VariantInit(&r);
    const HRESULT hr = object->InvokeEx(id, 0, flags, &params, &r, nullptr, nullptr);
    if (hr != S_OK && hr != DISP_E_MEMBERNOTFOUND && hr != DISP_E_BADPARAMCOUNT && hr != DISP_E_UNKNOWNINTERFACE)
      std::abort();
    // The number must be read before r is cleared, since that drops the reference to the object.
    if (hr == S_OK && r.vt == VT_DISPATCH && r.pdispVal != nullptr)
      if (const DWORD item = NamedItem(r.pdispVal); item != 0) g_items.push_back(item);
    VariantClear(&r);
    for (VARIANT& v : args) VariantClear(&v);
    if (in.Next() % 4 == 0) {
      static const UINT kMouse[] = {WM_LBUTTONDOWN, WM_RBUTTONDOWN, WM_MOUSEMOVE, WM_LBUTTONUP,
                                    WM_RBUTTONUP,   WM_LBUTTONDBLCLK};
      const UINT msg = kMouse[in.Next() % 6];
      const WPARAM keys = in.Next() % 4;  // MK_LBUTTON, MK_RBUTTON
      // Packed as mouse messages expect, x in the low word and y in the high word. x stays below
      // 120 and y below 200, inside the 300 x 300 tree.
      const LPARAM point = static_cast<LPARAM>((in.Next() % 120) | ((in.Next() % 200) << 16));
      TreeMouseHandler(&g_link, msg, tree, nullptr, keys, point);
    }
    // The structure items are never removed by script.
    auto root = static_cast<HTREEITEM>(GetPropA(tree, kTreeRootProp));
    auto spacer = static_cast<HTREEITEM>(GetPropA(tree, kTreeSpacerProp));
    // The mask stays zero, so no field is asked for and the return value alone tells whether the
    // item exists.
    TVITEMEXA probe{};
    probe.hItem = root;
    if (root == nullptr || !SendMessageA(tree, TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&probe))) std::abort();
    probe.hItem = spacer;
    if (spacer == nullptr || !SendMessageA(tree, TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&probe))) std::abort();
  }
  g_link.images = nullptr;
  object->Release();
  TreeViewSetBehavior(tree, nullptr);
  // Destroys the tree too, as it is a child of this window.
  DestroyWindow(parent);
  // Scrolls posted to the tree go with it.
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
  if (TreeViewItemLiveCount() != records) std::abort();
  // Cleared last: notifications sent during the teardown still reach g_link, whose callbacks read
  // through this pointer.
  g_in = nullptr;
  return 0;
}
