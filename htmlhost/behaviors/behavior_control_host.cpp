// The host of the list, tree and header behaviours' controls: the
// control set-up, its own message routing in the document window and on the
// control, and the events back to the element's page handlers.
#include "htmlhost/behaviors/behavior_control_host.h"

#include "core/variant.h"
#include "htmlhost/calls/apc.h"
#include "htmlhost/behaviors/behavior.h"
#include "htmlhost/behaviors/behavior_hosted.h"
#include "htmlhost/behaviors/behavior_queries.h"
#include "htmlhost/behaviors/behavior_style.h"
#include "htmlhost/browser/drag_drop.h"
#include "script/dispatch.h"
#include "script/return_data.h"
#include "startup/skiff.h"
#include "ui/container_record.h"
#include "ui/control_notify.h"
#include "ui/header_members.h"
#include "ui/registered_messages.h"
#include "ui/subclass.h"
#include "ui/list_view_object.h"
#include "ui/skin/image_list_object.h"
#include "ui/skin/skin.h"
#include "ui/skin/tree_paint.h"
#include "ui/skin/window_paint.h"
#include "ui/text_out.h"
#include "ui/keyboard_input.h"
#include "ui/tree_items.h"
#include "ui/tree_keys.h"
#include "ui/tree_mouse.h"
#include "ui/tree_view_object.h"
#include "ui/window_helpers.h"
#include "ui/window_records.h"
#include "ui/image_stream.h"

#include <plat/gdi.h>
#include <plat/header.h>
#include <plat/listview.h>
#include <plat/thread.h>
#include <plat/treeview.h>
#include <plat/user.h>

#include <atomic>
#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#ifndef TVS_NOHSCROLL
#define TVS_NOHSCROLL 0x8000u
#endif

namespace behavior_control_host {
namespace {

void RouteDocument(HWND document);

const char16_t* const kListEvents[] = {u"oncontextmenu",      u"oncheckboxitemclick", u"onitemclick",
                                       u"oncheckboxitemdblclick", u"onitemdblclick",  u"onbeforelabeledit",
                                       u"onafterlabeledit",   u"oncolumnclick"};
const char16_t* const kTreeEvents[] = {
    u"oncontextmenu",        u"onbeforelabeledit",    u"onafterlabeledit",       u"onitemclick",
    u"onitemdblclick",       u"onitemfirstvisible",   u"onitembeforecollapse",   u"onitembeforeexpand",
    u"onitemafterexpand",    u"onitemaftercollapse",  u"onitemselectionchanged", u"onitemselectionchanging",
    u"onitemremove",         u"onitemsingleexpanding"};
const char16_t* const kHeaderEvents[] = {u"oncontextmenu", u"onbegintrack",  u"ontrack",
                                         u"onendtrack",    u"oncolumnclick", u"oncolumndblclick"};

const struct {
  const char16_t* name;
  DISPID id;
} kHeaderNames[] = {
    {u"QORInitialize", 602000},     {u"QORSetMode", 602001},        {u"QORAddColumn", 602002},
    {u"QORGetColumn", 602003},      {u"QORSetSort", 602004},        {u"QORSetColumnWidth", 602005},
    {u"QORSetColumnText", 602006},  {u"QORSetColumnParam", 602007},
};

std::u16string AsciiWide(const char* text) {
  std::u16string out;
  for (const char* p = text; *p != 0; ++p) out += static_cast<char16_t>(static_cast<unsigned char>(*p));
  return out;
}

bool ReadMember(IDispatch* object, const char16_t* name, VARIANT* out) {
  VariantInit(out);
  if (object == nullptr) return false;
  LPOLESTR names[1] = {const_cast<LPOLESTR>(name)};
  DISPID id = DISPID_UNKNOWN;
  if (FAILED(object->GetIDsOfNames(IID_NULL, names, 1, 0, &id))) return false;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  return SUCCEEDED(object->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, out, nullptr, nullptr));
}

// Puts a value on an object as an expando (made when missing).
void PutExpando(IDispatch* object, const char16_t* name, VARIANT* value) {
  IDispatchEx* ex = nullptr;
  if (object == nullptr || FAILED(object->QueryInterface(IID_IDispatchEx, reinterpret_cast<void**>(&ex))) ||
      ex == nullptr)
    return;
  BSTR b = SysAllocString(name);
  DISPID id = DISPID_UNKNOWN;
  if (ex->GetDispID(b, fdexNameCaseSensitive | fdexNameEnsure, &id) == S_OK) {
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS p{value, &put, 1, 1};
    ex->InvokeEx(id, 0, DISPATCH_PROPERTYPUT, &p, nullptr, nullptr, nullptr);
  }
  SysFreeString(b);
  ex->Release();
}

// One hosted control. The host is its control's event sink and the link of
// its list or tree object; it answers IOleWindow with the container window,
// where posted events run.
class Host final : public IOleWindow, public ControlEventSink, public TreeViewBehaviorLink,
                   public ListViewBehaviorLink {
 public:
  Host(LONG type, DWORD behaviorId, const std::string& variant, HWND containerWindow, IElementBehaviorSiteOM* site)
      : type_(type), behaviorId_(behaviorId), variant_(variant), containerWindow_(containerWindow), site_(site) {
    site_->AddRef();
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IOleWindow)) return E_NOINTERFACE;
    *out = static_cast<IOleWindow*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return static_cast<ULONG>(++refs_); }
  ULONG Release() override {
    const LONG left = --refs_;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }
  HRESULT GetWindow(HWND* window) override {
    if (window == nullptr) return E_POINTER;
    *window = containerWindow_;
    return IsWindow(containerWindow_) ? S_OK : E_FAIL;
  }
  HRESULT ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }

  // ---- events ----
  bool FireSync(HWND, const WCHAR* event, JSARRAY* data, VARIANT* result) override {
    if (result != nullptr) VariantInit(result);
    if (!live_) return false;
    VARIANT value;
    const bool withData = DataValue(data, &value);
    VariantHolder* answer = nullptr;
    const BOOL fired = QORFireBehaviorEvent(static_cast<IOleWindow*>(this), site_, event, QORBEHAVIOREVENT_SYNC,
                                            withData ? u"QOREventData" : nullptr, withData ? &value : nullptr,
                                            &answer);
    VariantClear(&value);
    if (answer != nullptr) {
      if (result != nullptr && answer->cookie == 0) VariantCopy(result, &answer->value);
      VariantHolderFree(answer);
    }
    return fired != FALSE;
  }
  void Post(HWND, const WCHAR* event, JSARRAY* data) override {
    if (!live_) return;
    VARIANT value;
    const bool withData = DataValue(data, &value);
    QORFireBehaviorEvent(static_cast<IOleWindow*>(this), site_, event, QORBEHAVIOREVENT_ASYNC,
                         withData ? u"QOREventData" : nullptr, withData ? &value : nullptr, nullptr);
    VariantClear(&value);
  }
  void FireElement(HWND, const WCHAR* event, JSARRAY* data) override {
    if (!live_) return;
    IDispatch* element = Element();
    if (element == nullptr) return;
    VARIANT value;
    const bool withData = DataValue(data, &value);
    VARIANT ignored;
    VariantInit(&ignored);
    QORFireElementEvent(element, event, withData ? u"QOREventData" : nullptr, withData ? &value : nullptr,
                        &ignored);
    VariantClear(&ignored);
    VariantClear(&value);
    element->Release();
  }
  // A key event on the element ("onkeydown", "onkeyup") with the key code
  // as "QOREventData": false when a handler cancelled it.
  bool FireElementKey(const WCHAR* event, UINT key) {
    if (!live_) return true;
    IDispatch* element = Element();
    if (element == nullptr) return true;
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_UI4;
    value.ulVal = key;
    VARIANT ignored;
    VariantInit(&ignored);
    const VARIANT_BOOL fired = QORFireElementEvent(element, event, u"QOREventData", &value, &ignored);
    VariantClear(&ignored);
    element->Release();
    return fired != VARIANT_FALSE;
  }
  // A begin-drag notice of the list or tree: the page's drag of the element
  // with the row or item and its custom text. The notice answers 0 (the
  // control ignores it); the drag itself has ended by then.
  LRESULT StartDrag(HWND, DWORD entry, const char* custom) override {
    if (!live_) return 0;
    IDispatch* element = Element();
    if (element == nullptr) return 0;
    BehaviorStartDragDrop(containerWindow_, element, static_cast<LONG>(entry), custom);
    element->Release();
    return 0;
  }

  // ---- the tree and list objects' links ----
  ControlEventSink* Sink() override { return live_ ? this : nullptr; }
  const TreeStyle* Style() override { return &style_; }
  int Compare(HWND, const std::string& function, const std::string& first, const std::string& second) override {
    VARIANT args[2];
    VariantFromString(second.c_str(), &args[0]);  // arguments travel last first
    VariantFromString(first.c_str(), &args[1]);
    const int order = CallPageFunction(function, args);
    VariantClear(&args[0]);
    VariantClear(&args[1]);
    return order;
  }
  int Compare(HWND, const std::string& function, DWORD first, DWORD second) override {
    VARIANT args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    args[0].vt = VT_UI4;
    args[0].ulVal = second;
    args[1].vt = VT_UI4;
    args[1].ulVal = first;
    return CallPageFunction(function, args);
  }
  bool IsImageList(IUnknown* object) override { return QORImageListRecordOf(object) != nullptr; }
  bool ImageListCell(IUnknown* object, LONG* width, LONG* height) override {
    const QORImageListRecord* record = QORImageListRecordOf(object);
    if (record == nullptr || record->width <= 0 || record->height <= 0) return false;
    *width = record->width;
    *height = record->height;
    return true;
  }
  // The skinned check box (the class "#messagebox.checkbox") in its state
  // set "selected" when checked, else "default"; without that class, a
  // plain box with a filled centre when checked.
  void PaintCheckBox(HDC dc, const RECT& square, bool checked) override {
    if (!checkSkin_.HasObject()) FindSkinClass("#messagebox.checkbox", &checkSkin_, nullptr);
    if (checkSkin_.HasObject()) {
      QORBASESKIN* skin = checkSkin_.get();
      SkinLoadImages(skin);
      POINT origin{};
      OffsetViewportOrgEx(dc, square.left, square.top, &origin);
      // The class is shared (a message box's check box shows it too): the
      // item's own look is set and drawn under the skin's lock.
      EnterCriticalSection(&skin->lock);
      skin->state = 0;
      SkinSetStateSetFor(skin, checked ? "selected" : "default", nullptr);
      const LONG drawn = CaptionButtonsPaint(skin, dc, nullptr, 0, 0, 16, 16);
      LeaveCriticalSection(&skin->lock);
      SetViewportOrgEx(dc, origin.x, origin.y, nullptr);
      if (drawn != 0) return;
    }
    HBRUSH frame = CreateSolidBrush(0x00404040);
    const RECT sides[] = {{square.left, square.top, square.right, square.top + 1},
                          {square.left, square.bottom - 1, square.right, square.bottom},
                          {square.left, square.top, square.left + 1, square.bottom},
                          {square.right - 1, square.top, square.right, square.bottom}};
    for (const RECT& side : sides) FillRect(dc, &side, frame);
    DeleteObject(frame);
    if (!checked) return;
    RECT mark{square.left + 4, square.top + 4, square.right - 4, square.bottom - 4};
    HBRUSH fill = CreateSolidBrush(0x00000000);
    FillRect(dc, &mark, fill);
    DeleteObject(fill);
  }
  // One tree line through the skinned line painter: the element's styles,
  // the expand buttons of the behaviour's skin ("imagelist"), the items'
  // image lists and the program's icon; lines without a "back" colour show
  // the skin of the window behind the tree.
  bool PaintLine(HDC dc, const RECT& client, TreePaintItem& item) override {
    if (!live_ || control_ == nullptr) return false;
    TreePaintContext context;
    context.style = &style_;
    SharedHandle<QORBASESKIN> skin;
    if (CQORElementBehavior* behavior = CQORElementBehavior::FromId(behaviorId_)) {
      skin = behavior->Skin();
      behavior->Release();
    }
    if (skin.HasObject()) {
      SkinImageRef& strip = skin->imageListImage;
      if (!strip.image.HasObject() && strip.file.c_str()[0] != '\0')
        SkinLoadImageEntry(&strip, skin.get());
      if (strip.image.HasObject() && strip.image->handle != nullptr) {
        context.buttons.image = strip.image.get();
        context.buttons.frameWidth = strip.width > 0 ? strip.width : strip.image->height;
        context.buttons.frameHeight = strip.height > 0 ? strip.height : strip.image->height;
      }
    }
    context.programIcon = ProgramSmallIcon();
    context.face = GetDefaultUIFontName();
    context.size = GetDefaultUIFontSize();
    context.imageStrip = [](IUnknown* list, TreeImageStrip* out) {
      const QORImageListRecord* record = QORImageListRecordOf(list);
      if (record == nullptr || !record->image.HasObject() || record->image->handle == nullptr) return false;
      out->image = record->image.get();
      out->frameHeight = record->height > 0 ? record->height : record->image->height;
      out->frameWidth = record->width > 0 ? record->width : out->frameHeight;
      return true;
    };
    const HWND tree = control_;
    context.background = [tree](HDC target, const RECT& local, const RECT& line) {
      // The nearest window up from the tree whose skin has layers, painted
      // so that it lines up behind the line.
      for (HWND at = GetParent(tree); at != nullptr; at = GetParent(at)) {
        SharedHandle<QORBASESKIN> behind = GetWindowBaseSkin(at);
        if (!behind.HasObject() || behind->layerCount <= 0) continue;
        RECT area{};
        GetClientRect(at, &area);
        POINT origin{line.left, line.top};
        MapWindowPoints(tree, at, &origin, 1);
        POINT saved{0, 0};
        OffsetViewportOrgEx(target, local.left - origin.x, local.top - origin.y, &saved);
        SkinPaintForWindow(behind.get(), at, target, 0, 0, area.right - area.left, area.bottom - area.top);
        SetViewportOrgEx(target, saved.x, saved.y, nullptr);
        return;
      }
    };
    return PaintTreeLine(dc, client, context, item);
  }
  // Cell index of the strip, blended by its alpha when the picture has one.
  void DrawImageCell(HDC dc, IUnknown* images, LONG index, int x, int y) override {
    const QORImageListRecord* record = QORImageListRecordOf(images);
    if (record == nullptr || !record->image.HasObject() || index < 0) return;
    const SkinImage& image = *record->image.get();
    if (image.type != kSkinBitmap || image.handle == nullptr) return;
    const LONG width = record->width > 0 ? record->width : image.height;
    const LONG height = record->height > 0 ? record->height : image.height;
    if (width <= 0 || height <= 0 || (index + 1) * width > image.width) return;
    HDC source = CreateCompatibleDC(dc);
    if (source == nullptr) return;
    HGDIOBJ old = SelectObject(source, image.handle);
    BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, static_cast<BYTE>(image.hasAlpha ? AC_SRC_ALPHA : 0)};
    AlphaBlend(dc, x, y, width, height, source, index * width, 0, width, height, blend);
    SelectObject(source, old);
    DeleteDC(source);
  }

  // ---- set-up and end ----
  // The control lives in a holder in the document window; the holder hears
  // the control's notices (the routing) and is what placement moves.
  bool Create(HWND document, IDispatch* element) {
    document_ = CreateBehaviorRefContainer(document);
    if (document_ == nullptr) return false;
    // Notices sent while the control is made already find the routing.
    RouteDocument(document_);
    const DWORD child = WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN;
    if (type_ == kBehaviorTreeView) {
      if (!plat::RegisterTreeViewControlClass()) return false;
      control_ = CreateWindowExA(0, WC_TREEVIEWA, "",
                                 child | TVS_NONEVENHEIGHT | TVS_NOHSCROLL | TVS_INFOTIP | TVS_SHOWSELALWAYS, 0, 0, 0,
                                 0, document_, nullptr, nullptr, nullptr);
      if (control_ == nullptr) return false;
      SetPropA(control_, "TRANSPARENT", reinterpret_cast<HANDLE>(1));
      SetPropA(document_, "TRANSPARENT", reinterpret_cast<HANDLE>(1));
      SetPropA(control_, "SCROLLBAR:NO", reinterpret_cast<HANDLE>(1));
      SetPropA(control_, "SCROLLBAR:WIDTH", reinterpret_cast<HANDLE>(8));
      CreateTextOutManager(control_);
      companion_ = CreateWindowExA(0, "STATIC", "", child, 0, 0, 0, 0, document_,
                                   reinterpret_cast<HMENU>(static_cast<uintptr_t>(kTreeScrollCompanionId)), nullptr,
                                   nullptr);
      if (companion_ != nullptr) {
        SetPropA(companion_, "TRANSPARENT", reinterpret_cast<HANDLE>(1));
        SetPropA(companion_, "TOPMOST", reinterpret_cast<HANDLE>(1));
        SetPropA(companion_, "SCROLLBAR:SIMULATE", reinterpret_cast<HANDLE>(control_));
        // The router paints the bar.
        SubclassChildWindows(companion_, 0);
      }
      ReadStyles(element);
      TreeViewSetBehavior(control_, this);
      object_ = CreateTreeViewObject(containerWindow_, control_);
    } else if (type_ == kBehaviorListView) {
      if (!plat::RegisterListViewControlClass()) return false;
      control_ = CreateWindowExA(0, WC_LISTVIEWA, "",
                                 child | LVS_ICON | LVS_SHOWSELALWAYS | LVS_AUTOARRANGE | LVS_EDITLABELS |
                                     LVS_NOSORTHEADER,
                                 0, 0, 0, 0, document_, nullptr, nullptr, nullptr);
      if (control_ == nullptr) return false;
      ListViewSetBehavior(control_, this);
      object_ = CreateListViewObject(containerWindow_, control_);
      ListViewResetItems(control_);
    } else {
      if (!plat::RegisterHeaderControlClass()) return false;
      control_ = CreateWindowExA(0, WC_HEADERA, "", child | HDS_HOTTRACK | HDS_FULLDRAG, 0, 0, 0, 0, document_,
                                 nullptr, nullptr, nullptr);
      if (control_ == nullptr) return false;
    }
    SetPropA(control_, "CQORBEHAVIOR", reinterpret_cast<HANDLE>(static_cast<uintptr_t>(behaviorId_)));
    if (type_ != kBehaviorHeader && object_ == nullptr) return false;
    RegisterEvents();
    return true;
  }

  // Unbinds first, so that the delete notices of the destruction fire no
  // script and only free the item records.
  void Destroy() {
    live_ = false;
    if (control_ != nullptr) {
      if (type_ == kBehaviorTreeView) TreeViewSetBehavior(control_, nullptr);
      if (type_ == kBehaviorListView) ListViewSetBehavior(control_, nullptr);
    }
    if (object_ != nullptr) std::exchange(object_, nullptr)->Release();
    // Windows of another thread are left to that thread (the detach posted
    // their end there); only the binding to this host goes here.
    const bool own = control_ == nullptr || GetWindowThreadProcessId(control_, nullptr) == GetCurrentThreadId();
    if (control_ != nullptr) {
      RemovePropA(control_, "CQORBEHAVIOR");
      if (own && type_ == kBehaviorTreeView) DestroyTextOutManager(control_);
      if (own) DestroyWindow(control_);
      control_ = nullptr;
    }
    if (companion_ != nullptr) {
      if (own) DestroyWindow(companion_);
      companion_ = nullptr;
    }
  }

  // The tree's colours and fonts read again from the element, and repainted.
  void ApplyStyles(IDispatch* element) {
    if (control_ == nullptr) return;
    ReadStyles(element);
    InvalidateRect(control_, nullptr, FALSE);
  }
  LONG type() const { return type_; }
  HWND control() const { return control_; }
  HWND companion() const { return companion_; }
  HWND document() const { return document_; }
  CQORDispatchEx* object() const { return object_; }
  bool live() const { return live_; }

 private:
  ~Host() {
    Destroy();
    site_->Release();
  }

  // The tree's "-qor-{variant}-" colour styles of the element, read once as
  // the tree starts; the line and insertion-mark colours go to the control.
  void ReadStyles(IDispatch* element) {
    TreeStyleSource source;
    const std::string variant = variant_;
    source.number = [element, variant](const char* name, DWORD* value) {
      const auto full = QorStyleName(variant.c_str(), name);
      if (!full || !HasStyleValue(element, full->c_str())) return false;
      *value = static_cast<DWORD>(GetStyleNumber(element, full->c_str(), 0));
      return true;
    };
    source.flag = [element, variant](const char* name, bool* value) {
      const auto full = QorStyleName(variant.c_str(), name);
      if (!full || !HasStyleValue(element, full->c_str())) return false;
      *value = GetStyleBool(element, full->c_str(), false);
      return true;
    };
    source.text = [element, variant](const char* name) {
      const auto full = QorStyleName(variant.c_str(), name);
      return full ? GetStyleString(element, full->c_str(), "") : std::string();
    };
    const TreeStyleControlColors colors = ReadTreeStyles(&style_, source);
    if (colors.hasLine) SendMessageA(control_, TVM_SETLINECOLOR, 0, static_cast<LPARAM>(colors.line));
    if (colors.hasInsertMark)
      SendMessageA(control_, TVM_SETINSERTMARKCOLOR, 0, static_cast<LPARAM>(colors.insertMark));
  }

  void RegisterEvents() {
    const char16_t* const* names = kHeaderEvents;
    size_t count = std::size(kHeaderEvents);
    if (type_ == kBehaviorListView) {
      names = kListEvents;
      count = std::size(kListEvents);
    } else if (type_ == kBehaviorTreeView) {
      names = kTreeEvents;
      count = std::size(kTreeEvents);
    }
    for (size_t i = 0; i < count; ++i) {
      LONG cookie = 0;
      site_->RegisterEvent(names[i], 0, &cookie);
    }
  }

  IDispatch* Element() const {
    IElementBehaviorSite* plain = nullptr;
    if (FAILED(site_->QueryInterface(IID_IElementBehaviorSite, reinterpret_cast<void**>(&plain))) ||
        plain == nullptr)
      return nullptr;
    IHTMLElement* element = nullptr;
    if (FAILED(plain->GetElement(&element))) element = nullptr;
    plain->Release();
    return element;
  }

  static bool DataValue(JSARRAY* data, VARIANT* value) {
    VariantInit(value);
    if (data == nullptr) return false;
    if (QORArgListCount(data) > 0) QORArgListToSafeArray(data, value);
    return true;
  }

  // Calls a global function of the element's page with two arguments
  // (given last first); its answer as a number, 0 when it gives none.
  int CallPageFunction(const std::string& function, VARIANT* args) {
    IDispatch* element = Element();
    if (element == nullptr) return 0;
    int order = 0;
    VARIANT document, window;
    VariantInit(&window);
    if (ReadMember(element, u"document", &document) && document.vt == VT_DISPATCH &&
        ReadMember(document.pdispVal, u"parentWindow", &window) && window.vt == VT_DISPATCH) {
      const std::u16string name = AsciiWide(function.c_str());
      LPOLESTR names[1] = {const_cast<LPOLESTR>(name.c_str())};
      DISPID id = DISPID_UNKNOWN;
      if (SUCCEEDED(window.pdispVal->GetIDsOfNames(IID_NULL, names, 1, 0, &id))) {
        DISPPARAMS params{args, nullptr, 2, 0};
        VARIANT answer;
        VariantInit(&answer);
        if (SUCCEEDED(window.pdispVal->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &answer, nullptr,
                                              nullptr)) &&
            answer.vt != VT_EMPTY && answer.vt != VT_NULL)
          order = VariantToInt(answer);
        VariantClear(&answer);
      }
    }
    VariantClear(&window);
    VariantClear(&document);
    element->Release();
    return order;
  }

  std::atomic<LONG> refs_{1};
  LONG type_;
  DWORD behaviorId_;
  std::string variant_;
  TreeStyle style_;
  HWND containerWindow_;
  IElementBehaviorSiteOM* site_;
  HWND document_ = nullptr;
  HWND control_ = nullptr;
  HWND companion_ = nullptr;
  CQORDispatchEx* object_ = nullptr;
  SharedHandle<QORBASESKIN> checkSkin_;  // the list's check-box class, once found
  bool live_ = true;
};

// ---- the routing in place of the window router ----

struct Routes {
  std::mutex lock;
  std::map<DWORD, Host*> byBehavior;     // one reference each
  std::map<HWND, Host*> byControl;       // no reference: the same hosts
  std::map<HWND, WNDPROC> controlProcs;  // previous procedures of hosted controls
  struct Document {
    WNDPROC previous = nullptr;
    int users = 0;
  };
  std::map<HWND, Document> documents;
  // Controls whose behaviour was detached on another thread: what their own
  // thread ends when the posted "CMSG_DESTROYWND" arrives.
  struct PendingEnd {
    HWND document = nullptr;
    HWND companion = nullptr;
    bool textOut = false;
  };
  std::map<HWND, PendingEnd> pendingEnds;
};

Routes& TheRoutes() {
  static Routes* routes = new Routes();
  return *routes;
}

// The live host of a control, with a reference; null for any other window.
Host* HostOfControl(HWND control) {
  Routes& r = TheRoutes();
  std::lock_guard<std::mutex> guard(r.lock);
  const auto it = r.byControl.find(control);
  if (it == r.byControl.end() || !it->second->live()) return nullptr;
  it->second->AddRef();
  return it->second;
}

Host* HostOfBehavior(const CQORElementBehavior* behavior) {
  if (behavior == nullptr) return nullptr;
  Routes& r = TheRoutes();
  std::lock_guard<std::mutex> guard(r.lock);
  const auto it = r.byBehavior.find(behavior->Id());
  if (it == r.byBehavior.end()) return nullptr;
  it->second->AddRef();
  return it->second;
}

// Notices from list, tree and header controls of the document window go to
// the notice handler: with the control's host as sink, or none (item records
// are freed all the same).
LRESULT DocumentProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  WNDPROC previous = nullptr;
  {
    Routes& r = TheRoutes();
    std::lock_guard<std::mutex> guard(r.lock);
    const auto it = r.documents.find(window);
    if (it != r.documents.end()) previous = it->second.previous;
  }
  if (previous == nullptr) return DefWindowProcA(window, msg, wParam, lParam);
  if (msg == WM_NOTIFY && lParam != 0) {
    const auto* notice = reinterpret_cast<const NMHDR*>(lParam);
    if (ControlKindOf(notice->hwndFrom) != ControlKind::None) {
      Host* host = HostOfControl(notice->hwndFrom);
      BOOL passOn = FALSE;
      const LRESULT answer = HandleControlNotify(host, notice, &passOn, window);
      if (host != nullptr) host->Release();
      if (!passOn) return answer;
    }
  }
  return CallWindowProcA(previous, window, msg, wParam, lParam);
}

bool IsRoutedMouse(UINT msg) {
  return (msg >= WM_MOUSEMOVE && msg <= WM_RBUTTONUP) || msg == WM_NCLBUTTONDOWN || msg == WM_NCLBUTTONUP ||
         msg == WM_NCLBUTTONDBLCLK || msg == WM_NCRBUTTONDOWN;
}

void UnrouteDocument(HWND document);
void UnrouteControl(HWND control);

// The pending end of a control detached on another thread, taken out.
bool TakePendingEnd(HWND control, Routes::PendingEnd* end) {
  Routes& r = TheRoutes();
  std::lock_guard<std::mutex> guard(r.lock);
  const auto it = r.pendingEnds.find(control);
  if (it == r.pendingEnds.end()) return false;
  *end = it->second;
  r.pendingEnds.erase(it);
  return true;
}

// The mouse of hosted trees and lists goes to their handlers first. A
// control whose behaviour was detached on another thread ends here, on its
// own thread, as the detach would have ended it.
LRESULT ControlProc(HWND control, UINT msg, WPARAM wParam, LPARAM lParam) {
  WNDPROC previous = nullptr;
  {
    Routes& r = TheRoutes();
    std::lock_guard<std::mutex> guard(r.lock);
    const auto it = r.controlProcs.find(control);
    if (it != r.controlProcs.end()) previous = it->second;
  }
  if (previous == nullptr) return DefWindowProcA(control, msg, wParam, lParam);
  Routes::PendingEnd end;
  if (msg == QORDestroyWindowMessage() && TakePendingEnd(control, &end)) {
    if (end.textOut) DestroyTextOutManager(control);
    UnrouteControl(control);
    // The document stays routed through the destruction: the delete notices
    // of the items free their records.
    DestroyWindow(control);
    if (end.companion != nullptr) DestroyWindow(end.companion);
    if (end.document != nullptr) {
      UnrouteDocument(end.document);
      if (IsBehaviorHolder(end.document)) DestroyWindow(end.document);
    }
    return 0;
  }
  if (msg == WM_NCDESTROY) {
    // Gone before its posted end arrived: the routing goes with it.
    const LRESULT answer = CallWindowProcA(previous, control, msg, wParam, lParam);
    const bool pending = TakePendingEnd(control, &end);
    UnrouteControl(control);
    if (pending && end.document != nullptr) UnrouteDocument(end.document);
    return answer;
  }
  if (msg == QORMessageId(QORMsg::AdjustRelatedScroll)) {
    AdjustRelatedScroll(control, wParam);
    return 0;
  }
  if (msg == WM_PAINT && GetPropA(control, "SCROLLBAR:NO") != nullptr) {
    // Painted lines may have come or gone: the simulated bar follows.
    const LRESULT answer = CallWindowProcA(previous, control, msg, wParam, lParam);
    if (IsWindow(control)) AdjustRelatedScroll(control, IsWindowVisible(control) ? 1 : 0);
    return answer;
  }
  // Notices a control receives (a list's column click, which it is sent
  // for a click on its header) go to the notice handler as well.
  if (msg == WM_NOTIFY && lParam != 0) {
    const auto* notice = reinterpret_cast<const NMHDR*>(lParam);
    if (ControlKindOf(notice->hwndFrom) != ControlKind::None) {
      Host* host = HostOfControl(notice->hwndFrom);
      BOOL passOn = FALSE;
      const LRESULT answer = HandleControlNotify(host, notice, &passOn, control);
      if (host != nullptr) host->Release();
      if (!passOn) return answer;
    }
  }
  if (IsRoutedMouse(msg)) {
    if (Host* host = HostOfControl(control)) {
      LRESULT answer = 0;
      if (host->type() == kBehaviorTreeView)
        answer = TreeMouseHandler(host, msg, control, previous, wParam, lParam);
      else if (host->type() == kBehaviorListView)
        answer = ListClickHandler(host, msg, control, previous, wParam, lParam);
      else
        answer = CallWindowProcA(previous, control, msg, wParam, lParam);
      host->Release();
      return answer;
    }
  }
  // The keyboard of hosted trees moves their selection itself.
  if (IsTreeKeyMessage(msg)) {
    if (Host* host = HostOfControl(control)) {
      const bool tree = host->type() == kBehaviorTreeView;
      const LRESULT answer = tree ? TreeKeyHandler(host, control, previous, msg, wParam, lParam) : 0;
      host->Release();
      if (tree) return answer;
    }
  }
  return CallWindowProcA(previous, control, msg, wParam, lParam);
}

void RouteDocument(HWND document) {
  Routes& r = TheRoutes();
  std::lock_guard<std::mutex> guard(r.lock);
  Routes::Document& d = r.documents[document];
  if (d.previous == nullptr) {
    d.previous = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrA(document, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&DocumentProc)));
  }
  ++d.users;
}

// The last user gives the document window its procedure back, unless
// another subclass went on top meanwhile (then this one stays, passing on).
void UnrouteDocument(HWND document) {
  Routes& r = TheRoutes();
  std::lock_guard<std::mutex> guard(r.lock);
  const auto it = r.documents.find(document);
  if (it == r.documents.end() || --it->second.users > 0) return;
  if (!IsWindow(document)) {
    r.documents.erase(it);
    return;
  }
  if (GetWindowLongPtrA(document, GWLP_WNDPROC) == reinterpret_cast<LONG_PTR>(&DocumentProc)) {
    SetWindowLongPtrA(document, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(it->second.previous));
    r.documents.erase(it);
  }
}

void RouteControl(HWND control) {
  const auto previous = reinterpret_cast<WNDPROC>(GetWindowLongPtrA(control, GWLP_WNDPROC));
  {
    Routes& r = TheRoutes();
    std::lock_guard<std::mutex> guard(r.lock);
    r.controlProcs[control] = previous;
  }
  SetWindowLongPtrA(control, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&ControlProc));
}

// The control is destroyed right after, so a subclass that went on top of
// this one does not outlive the entry.
void UnrouteControl(HWND control) {
  if (control == nullptr) return;
  Routes& r = TheRoutes();
  std::lock_guard<std::mutex> guard(r.lock);
  const auto it = r.controlProcs.find(control);
  if (it == r.controlProcs.end()) return;
  if (IsWindow(control) && GetWindowLongPtrA(control, GWLP_WNDPROC) == reinterpret_cast<LONG_PTR>(&ControlProc))
    SetWindowLongPtrA(control, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(it->second));
  r.controlProcs.erase(it);
}

const char16_t* ExpandoName(LONG type) {
  if (type == kBehaviorTreeView) return u"QORTreeView";
  if (type == kBehaviorListView) return u"QORListView";
  return u"QORHeader";
}

// The element key events of hosted controls (installed for the keyboard
// step of container windows).
bool HostedElementKeyEvent(HWND window, const char* event, UINT key) {
  Host* host = HostOfControl(window);
  if (host == nullptr) return true;
  std::u16string name;
  for (const char* p = event; p != nullptr && *p != 0; ++p) name += static_cast<char16_t>(*p);
  const bool allowed = host->FireElementKey(name.c_str(), key);
  host->Release();
  return allowed;
}

bool IsObjectMember(LONG type, DISPID id) {
  if (type == kBehaviorTreeView) return id >= kTreeViewInitialize && id <= kTreeViewFeeding;
  if (type == kBehaviorListView)
    return (id >= kListViewInitialize && id <= kListViewGetUncheckedItems) || id == kListViewEnsureItemIsVisible;
  return id >= kHeaderMemberFirst && id <= kHeaderMemberLast;
}

}  // namespace
}  // namespace behavior_control_host

namespace bch = behavior_control_host;

bool BehaviorControlHostAttach(CQORElementBehavior* behavior, IElementBehaviorSiteOM* site, IDispatch* element) {
  if (behavior == nullptr || site == nullptr || element == nullptr) return false;
  const LONG type = behavior->TypeId();
  if (type != kBehaviorListView && type != kBehaviorTreeView && type != kBehaviorHeader) return false;
  const SharedHandle<QORBASECONTAINER>& container = behavior->Container();
  if (!QORBaseContainerIsUsable(container)) return false;
  const HWND containerWindow = container->window;
  const HWND document = FindIEServerWindow(containerWindow);
  if (document == nullptr) return false;
  BehaviorControlHostDetach(behavior);

  std::string variant;
  for (char16_t c : behavior->Variant()) variant += c < 0x80 ? static_cast<char>(c) : '?';
  QORSetElementKeyEventProc(bch::HostedElementKeyEvent);
  auto* host = new bch::Host(type, behavior->Id(), variant, containerWindow, site);
  if (!host->Create(document, element)) {
    const HWND holder = host->document();
    host->Release();
    if (holder != nullptr) {
      bch::UnrouteDocument(holder);
      DestroyWindow(holder);
    }
    return false;
  }
  {
    bch::Routes& r = bch::TheRoutes();
    std::lock_guard<std::mutex> guard(r.lock);
    r.byBehavior[behavior->Id()] = host;
    r.byControl[host->control()] = host;
  }
  bch::RouteControl(host->control());

  VARIANT self;
  VariantInit(&self);
  self.vt = VT_DISPATCH;
  self.pdispVal = static_cast<IDispatchEx*>(behavior);
  bch::PutExpando(element, bch::ExpandoName(type), &self);
  if (type != kBehaviorHeader) AddBehaviorToAncestors(behavior, element);
  const bool shown = IsElementShownInTree(element);
  if (shown) PlaceBehaviorWindow(host->control(), element, true);
  ShowBehaviorWindow(shown, host->control());
  return true;
}

void BehaviorControlHostApplyStyles(const CQORElementBehavior* behavior, IDispatch* element) {
  bch::Host* host = bch::HostOfBehavior(behavior);
  if (host == nullptr) return;
  if (host->type() == kBehaviorTreeView && element != nullptr) host->ApplyStyles(element);
  host->Release();
}

std::vector<DWORD> BehaviorControlHostBehaviorIds() {
  std::vector<DWORD> ids;
  bch::Routes& r = bch::TheRoutes();
  std::lock_guard<std::mutex> guard(r.lock);
  for (const auto& entry : r.byBehavior) ids.push_back(entry.first);
  return ids;
}

void BehaviorControlHostDetach(CQORElementBehavior* behavior) {
  if (behavior == nullptr) return;
  bch::Host* host = nullptr;
  {
    bch::Routes& r = bch::TheRoutes();
    std::lock_guard<std::mutex> guard(r.lock);
    const auto it = r.byBehavior.find(behavior->Id());
    if (it == r.byBehavior.end()) return;
    host = it->second;
    r.byBehavior.erase(it);
    r.byControl.erase(host->control());
  }
  const HWND control = host->control();
  const HWND document = host->document();
  if (control != nullptr && IsWindow(control) && GetWindowThreadProcessId(control, nullptr) != GetCurrentThreadId()) {
    // The control belongs to another thread: it is unbound here (nothing
    // of it reaches the behaviour any more) and ended there, through the
    // routing it keeps until then.
    {
      bch::Routes& r = bch::TheRoutes();
      std::lock_guard<std::mutex> guard(r.lock);
      r.pendingEnds[control] = {document, host->companion(), host->type() == kBehaviorTreeView};
    }
    host->Destroy();
    host->Release();
    DestroyWindowCrossThread(control, TRUE);
    return;
  }
  bch::UnrouteControl(control);
  // The holder's routing stays through the destruction: the delete notices
  // of the items free their records.
  host->Destroy();
  if (document != nullptr) {
    bch::UnrouteDocument(document);
    if (IsBehaviorHolder(document)) DestroyWindow(document);
  }
  host->Release();
}

HRESULT BehaviorControlHostGetDispID(const CQORElementBehavior* behavior, const WCHAR* name, DISPID* id) {
  if (name == nullptr || id == nullptr) return DISP_E_UNKNOWNNAME;
  bch::Host* host = bch::HostOfBehavior(behavior);
  if (host == nullptr) return DISP_E_UNKNOWNNAME;
  HRESULT hr = DISP_E_UNKNOWNNAME;
  if (host->type() == kBehaviorHeader) {
    const std::u16string wanted(name);
    for (const auto& m : bch::kHeaderNames) {
      if (wanted == m.name) {
        *id = m.id;
        hr = S_OK;
      }
    }
  } else if (CQORDispatchEx* object = host->object()) {
    BSTR b = SysAllocString(name);
    DISPID found = DISPID_UNKNOWN;
    if (object->GetDispID(b, fdexNameCaseSensitive, &found) == S_OK && bch::IsObjectMember(host->type(), found)) {
      *id = found;
      hr = S_OK;
    }
    SysFreeString(b);
  }
  host->Release();
  return hr;
}

HRESULT BehaviorControlHostInvoke(const CQORElementBehavior* behavior, DISPID id, LCID lcid, WORD flags,
                                 DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo,
                                 IServiceProvider* caller) {
  bch::Host* host = bch::HostOfBehavior(behavior);
  if (host == nullptr) return DISP_E_MEMBERNOTFOUND;
  HRESULT hr = DISP_E_MEMBERNOTFOUND;
  if (bch::IsObjectMember(host->type(), id)) {
    if (host->type() == kBehaviorHeader)
      hr = HeaderMembersInvoke(host->control(), id, flags, params, result);
    else if (CQORDispatchEx* object = host->object())
      hr = object->InvokeEx(id, lcid, flags, params, result, excepInfo, caller);
  }
  host->Release();
  return hr;
}

HRESULT BehaviorControlHostGetMemberProperties(const CQORElementBehavior* behavior, DISPID id, DWORD mask,
                                               DWORD* properties) {
  if (properties == nullptr) return E_POINTER;
  bch::Host* host = bch::HostOfBehavior(behavior);
  if (host == nullptr) return DISP_E_MEMBERNOTFOUND;
  HRESULT hr = DISP_E_MEMBERNOTFOUND;
  if (bch::IsObjectMember(host->type(), id)) {
    if (host->type() == kBehaviorHeader) {
      *properties = (fdexPropCanCall | fdexPropCannotGet | fdexPropCannotPut) & mask;
      hr = S_OK;
    } else if (CQORDispatchEx* object = host->object()) {
      hr = object->GetMemberProperties(id, mask, properties);
    }
  }
  host->Release();
  return hr;
}

CQORDispatchEx* BehaviorControlHostObject(const CQORElementBehavior* behavior) {
  bch::Host* host = bch::HostOfBehavior(behavior);
  if (host == nullptr) return nullptr;
  CQORDispatchEx* object = host->type() == kBehaviorHeader ? nullptr : host->object();
  if (object != nullptr) object->AddRef();
  host->Release();
  return object;
}

HWND BehaviorControlHostWindow(const CQORElementBehavior* behavior) {
  bch::Host* host = bch::HostOfBehavior(behavior);
  if (host == nullptr) return nullptr;
  const HWND control = host->control();
  host->Release();
  return control;
}

size_t BehaviorControlHostCount() {
  bch::Routes& r = bch::TheRoutes();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.byBehavior.size();
}
