// The list script object with calls of any shape: member numbers around the
// table, every call kind, counts 0 to 8, numbers (often identifiers made
// earlier, -1 and row numbers), texts mixed from sub-item lists, quotes,
// option words and colours, doubles, empty and null values; a script
// compare that answers anything and tries to delete rows while the list
// sorts. Every call answers one of the call codes, every identifier that
// AddItem hands out names a live record until its row goes, and once the
// window is gone every record has been freed.
#include "ui/list_view_object.h"

#include <plat/listview.h>
#include <plat/ole.h>
#include <plat/user.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "script/dispatch.h"
#include "ui/control_notify.h"
#include "ui/list_items.h"

namespace {

// A cursor over the input, shared by the call loop, the value builder and the link's callbacks.
// Bytes taken by a compare during a sort therefore shift what later calls read. Past the end it
// yields 0.
struct ListInput {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint8_t Next() { return at < size ? data[at++] : 0; }
  uint32_t Next32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | Next();
    return v;
  }
};

// The link's callbacks have no parameter for the input, so they reach it here. It points to a
// local of the entry function and is valid only during one run.
ListInput* g_listIn = nullptr;
// Identifiers are not taken out when their rows go, so later calls are also made with stale ones.
std::vector<DWORD> g_ids;

// Stands in for the script side of the list: compare answers and image cell sizes come from the
// input, and painting does nothing.
class ListFuzzLink final : public ListViewBehaviorLink {
 public:
  int Compare(HWND list, const std::string&, DWORD, DWORD) override {
    const uint8_t b = g_listIn->Next();
    // Tries to empty the list in the middle of a sort. However the list responds, the count of
    // live records must still match its rows after the loop.
    if (b == 0xEE) SendMessageA(list, LVM_DELETEALLITEMS, 0, 0);
    // The answer is -1, 0 or 1 regardless of the rows, so the order may contradict itself; 0xEE is
    // 238, and 238 % 3 - 1 gives 0.
    return static_cast<int>(b % 3) - 1;
  }
  bool IsImageList(IUnknown* object) override { return object != nullptr && object == images; }
  // Width and height each run from -2 to 37, so zero and negative cell sizes occur as well.
  bool ImageListCell(IUnknown* object, LONG* width, LONG* height) override {
    if (object != images) return false;
    *width = static_cast<LONG>(g_listIn->Next() % 40) - 2;
    *height = static_cast<LONG>(g_listIn->Next() % 40) - 2;
    return true;
  }
  void PaintCheckBox(HDC, const RECT&, bool) override {}
  void DrawImageCell(HDC, IUnknown*, LONG, int, int) override {}
  // A borrowed pointer: the entry function holds the reference and clears this field before giving
  // that reference up.
  IUnknown* images = nullptr;
};

ListFuzzLink g_listLink;

// Sends the list's notifications through HandleControlNotify, as a real parent window would; the
// default procedure answers only when passOn is set.
LRESULT ListFuzzParentProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_NOTIFY) {
    BOOL passOn = FALSE;
    const LRESULT r = HandleControlNotify(nullptr, reinterpret_cast<const NMHDR*>(l), &passOn, h);
    return passOn ? DefWindowProcA(h, m, w, l) : r;
  }
  return DefWindowProcA(h, m, w, l);
}

const char* const kListWords[] = {"checkbox", "checked", ",", "\"", " ", "a", "b,c", "\"b,c\"", "#ff0000",
                                  "red", "#000000", "0 0 0", "a=1;", "Tahoma", "-1", "256"};

// The caller owns the value and must clear it, which frees a string or releases an object
// reference.
VARIANT MakeListValue(ListInput* in) {
  VARIANT v;
  VariantInit(&v);
  switch (in->Next() % 6) {
    case 0:
      v.vt = VT_I4;
      // Half of the numbers reuse an earlier identifier once there is one. The others are mostly
      // -1 to 10: a byte of 12 gives 0 - 1u, which becomes -1 as a LONG.
      if (!g_ids.empty() && in->Next() % 2 == 0)
        v.lVal = static_cast<LONG>(g_ids[in->Next() % g_ids.size()]);
      else
        v.lVal = static_cast<LONG>((in->Next() % 8 == 0 ? in->Next32() : in->Next() % 12u) - 1u);
      break;
    case 1: {
      std::string text;
      for (int n = in->Next() % 5; n > 0; --n) {
        if (in->Next() % 5 == 0)
          text.push_back(static_cast<char>(in->Next() | 0x20));
        else
          text += kListWords[in->Next() % (sizeof kListWords / sizeof kListWords[0])];
      }
      // Makes an overlong text now and then; an exhausted input yields 0 and so never triggers it.
      if (in->Next() == 0xFF) text.append(3000, 'y');
      std::u16string wide(text.begin(), text.end());
      v.vt = VT_BSTR;
      v.bstrVal = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
      break;
    }
    case 2: v.vt = VT_R8; v.dblVal = static_cast<double>(static_cast<int32_t>(in->Next32())) / 3.0; break;
    case 3: v.vt = VT_NULL; break;
    case 4: v.vt = VT_BOOL; v.boolVal = (in->Next() & 1) ? VARIANT_TRUE : VARIANT_FALSE; break;
    default:
      // The object that stands for an image list.
      if (g_listLink.images != nullptr && in->Next() % 2 == 0) {
        v.vt = VT_UNKNOWN;
        v.punkVal = g_listLink.images;
        // Clearing the argument later releases one reference, so one is added here; without it the
        // object would be freed while the link still points to it.
        v.punkVal->AddRef();
      }
      break;
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = [] {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = ListFuzzParentProc;
    wc.lpszClassName = "ListCallsFuzzParent";
    return plat::RegisterListViewControlClass() != FALSE && RegisterClassExA(&wc) != 0;
  }();
  if (!registered) std::abort();
  ListInput in{data, size};
  g_listIn = &in;
  // Identifiers of an earlier run name records that went with its window.
  g_ids.clear();
  // The later checks compare against this starting count, so only records made in this run matter.
  const size_t records = ListViewItemLiveCount();
  HWND parent =
      CreateWindowExA(0, "ListCallsFuzzParent", "", WS_POPUP, 0, 0, 300, 300, nullptr, nullptr, nullptr, nullptr);
  HWND list = CreateWindowExA(0, WC_LISTVIEWA, "", WS_CHILD, 0, 0, 300, 300, parent, nullptr, nullptr, nullptr);
  if (list == nullptr) std::abort();
  ListViewSetBehavior(list, &g_listLink);
  CQORDispatchEx* object = CreateListViewObject(parent, list);
  // A second list object serves as the image list; the link recognises it by its pointer alone.
  CQORDispatchEx* images = CreateListViewObject(parent, list);
  if (object == nullptr || images == nullptr) std::abort();
  g_listLink.images = static_cast<IDispatchEx*>(images);
  while (in.at < size) {
    // Picks 0 to 35 become member numbers 600999 to 601034, 36 is the separate member for making
    // an item visible, and 37 sends a mouse message instead of a call.
    const uint8_t pick = in.Next() % 38;
    if (pick == 37) {
      // A mouse message through the click handler.
      static const UINT kMouse[] = {WM_LBUTTONDOWN, WM_LBUTTONDBLCLK, WM_MOUSEMOVE};
      const UINT msg = kMouse[in.Next() % 3];
      // Each coordinate is 0 to 255, so the point stays inside the 300 by 300 list.
      const LPARAM point = static_cast<LPARAM>(in.Next() | (in.Next() << 16));
      ListClickHandler(nullptr, msg, list, reinterpret_cast<WNDPROC>(GetWindowLongPtrA(list, GWLP_WNDPROC)), 0, point);
      continue;
    }
    const DISPID id = pick == 36 ? kListViewEnsureItemIsVisible : 600999 + static_cast<DISPID>(pick);
    // The method kind is listed twice, so half of the calls use it.
    static const WORD kFlags[] = {DISPATCH_METHOD, DISPATCH_METHOD, DISPATCH_PROPERTYGET, DISPATCH_CONSTRUCT};
    const WORD flags = kFlags[in.Next() % 4];
    const UINT count = in.Next() % 9;
    std::vector<VARIANT> args;
    for (UINT i = 0; i < count; ++i) args.push_back(MakeListValue(&in));
    DISPPARAMS params{args.empty() ? nullptr : args.data(), nullptr, count, 0};
    VARIANT r;
    VariantInit(&r);
    const HRESULT hr = object->InvokeEx(id, 0, flags, &params, &r, nullptr, nullptr);
    if (hr != S_OK && hr != DISP_E_MEMBERNOTFOUND && hr != DISP_E_BADPARAMCOUNT && hr != DISP_E_UNKNOWNINTERFACE)
      std::abort();
    if (hr == S_OK && id == kListViewAddItem) {
      if (r.vt != VT_I4) std::abort();
      // An answer of 2 is not taken as an identifier, so it is neither looked up nor kept for
      // later calls.
      if (r.lVal != 2) {
        // A new row's identifier names its live record.
        if (ListViewItemFromId(static_cast<DWORD>(r.lVal)) == nullptr) std::abort();
        g_ids.push_back(static_cast<DWORD>(r.lVal));
      }
    }
    VariantClear(&r);
    for (VARIANT& v : args) VariantClear(&v);
  }
  // One record per row.
  if (static_cast<LRESULT>(ListViewItemLiveCount() - records) != SendMessageA(list, LVM_GETITEMCOUNT, 0, 0))
    std::abort();
  object->Release();
  // The pointer is cleared before the reference behind it is released, so the link never holds a
  // dead object.
  g_listLink.images = nullptr;
  images->Release();
  ListViewSetBehavior(list, nullptr);
  // Destroying the parent also destroys the child list, after which the record count must be back
  // at its starting value.
  DestroyWindow(parent);
  if (ListViewItemLiveCount() != records) std::abort();
  g_listIn = nullptr;
  return 0;
}
