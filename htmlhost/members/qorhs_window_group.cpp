// The QORHS object's window group: its member names, how a member finds the
// window it works on, the finding members, and creating, closing, waiting
// for and owning container windows.
#include "htmlhost/members/qorhs_window_group.h"

#include "core/comptr.h"
#include "core/msgloop.h"
#include "core/variant.h"
#include "core/vars.h"
#include "core/wbflags.h"
#include "htmlhost/browser_container.h"
#include "htmlhost/calls/apc.h"
#include "htmlhost/container_browser.h"
#include "htmlhost/members/member_helpers.h"
#include "htmlhost/members/qorhs_skiff.h"
#include "script/qorhs.h"
#include "script/return_data.h"
#include "ui/gdi_records.h"
#include "ui/stacked_windows.h"
#include "ui/window_framework.h"
#include "ui/window_helpers.h"

#include <plat/handles.h>
#include <plat/heap.h>
#include <plat/thread.h>
#include <plat/user.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace {

// The members of the group in registration order (kind 1 method, 2 property).
struct WindowMember {
  const char16_t* name;
  DISPID id;
  DWORD kind;
};
// QORHSInvokeWindowGroup walks this table once for each object under construction and registers
// every row. The rows with a bare number, and QORStateSet, have no case of their own in its
// switch: they fall to the default branch, which offers them to the place, show and look members
// in turn. A new row therefore also needs a case there or in one of those three functions.
constexpr WindowMember kWindowMembers[] = {
    {u"QORNewWindow", DISPID_QORHS_NEWWINDOW, QORMEMBER_METHOD},
    {u"QORCloseWindow", DISPID_QORHS_CLOSEWINDOW, QORMEMBER_METHOD},
    {u"QORGetTopWindow", DISPID_QORHS_GETTOPWINDOW, QORMEMBER_METHOD},
    {u"QORGetWindow", DISPID_QORHS_GETWINDOW, QORMEMBER_METHOD},
    {u"QORGetMainWindow", DISPID_QORHS_GETMAINWINDOW, QORMEMBER_METHOD},
    {u"QORGetBaseWindow", DISPID_QORHS_GETBASEWINDOW, QORMEMBER_METHOD},
    {u"QORGetParentWindow", DISPID_QORHS_GETPARENTWINDOW, QORMEMBER_METHOD},
    {u"QORValidateWindow", DISPID_QORHS_VALIDATEWINDOW, QORMEMBER_METHOD},
    {u"QORWaitWindowToClose", DISPID_QORHS_WAITWINDOWTOCLOSE, QORMEMBER_METHOD},
    {u"QORWindowSimulateModal", DISPID_QORHS_WINDOWSIMULATEMODAL, QORMEMBER_METHOD},
    {u"QORShowWindow", 20201, QORMEMBER_METHOD},
    {u"QORMinimizeWindow", 20301, QORMEMBER_METHOD},
    {u"QORMaximizeWindow", 20302, QORMEMBER_METHOD},
    {u"QORFullScreenWindow", 20304, QORMEMBER_METHOD},
    {u"QORRestoreWindow", 20303, QORMEMBER_METHOD},
    {u"QOREnumTopLevelWindows", DISPID_QORHS_ENUMTOPLEVELWINDOWS, QORMEMBER_METHOD},
    {u"QOREnumExclusiveWindows", DISPID_QORHS_ENUMEXCLUSIVEWINDOWS, QORMEMBER_METHOD},
    {u"QORSetWindowAlwaysOnTop", 20400, QORMEMBER_METHOD},
    {u"QORGetWindowState", 20004, QORMEMBER_METHOD},
    {u"QORGetWindowRect", 20005, QORMEMBER_METHOD},
    {u"QORSetWindowPos", 20401, QORMEMBER_METHOD},
    {u"QORSetWindowSize", 20402, QORMEMBER_METHOD},
    {u"QORFlashWindow", 20202, QORMEMBER_METHOD},
    {u"QORSetWindowCursor", 20403, QORMEMBER_METHOD},
    {u"QOREnableWindow", 20006, QORMEMBER_METHOD},
    {u"QORSetWindowFocus", 20404, QORMEMBER_METHOD},
    {u"QORSetWindowForeground", 20405, QORMEMBER_METHOD},
    {u"QORSlideWindow", 20106, QORMEMBER_METHOD},
    {u"QORSlideContainer", 20109, QORMEMBER_METHOD},
    {u"QORShowWindowAsSlideRL", 20203, QORMEMBER_METHOD},
    {u"QORShowWindowAsSlideBT", 20204, QORMEMBER_METHOD},
    {u"QORGetWindowOpenerType", DISPID_QORHS_GETWINDOWOPENERTYPE, QORMEMBER_METHOD},
    {u"QORSetWindowMinMaxInfo", 20406, QORMEMBER_METHOD},
    {u"QORSetWindowIcon", 20407, QORMEMBER_METHOD},
    {u"QORSetWindowParent", DISPID_QORHS_SETWINDOWPARENT, QORMEMBER_METHOD},
    {u"QORSetWindowAttributes", 20008, QORMEMBER_METHOD},
    {u"QORSetWindowPlacement", 20010, QORMEMBER_METHOD},
    {u"QORSetWindowTitleBarText", 20101, QORMEMBER_METHOD},
    {u"QORGetWindowAttributes", 20009, QORMEMBER_METHOD},
    {u"QORGetWindowSkiffClass", DISPID_QORHS_GETWINDOWSKIFFCLASS, QORMEMBER_METHOD},
    {u"QORSetContainerSize", 15017, QORMEMBER_METHOD},
    {u"QORGetBestPosition", 20120, QORMEMBER_METHOD},
    {u"QORStateSet", DISPID_QORHS_STATESET, QORMEMBER_PROPERTY},
    {u"QORGetFocus", DISPID_QORHS_GETFOCUS, QORMEMBER_PROPERTY},
};

// QORCloseWindow's answer for a window that denies closing.
constexpr LONG kNotApplicable = 502;
// Flag-word bits of QORCloseWindow: the deny-close state (window flags) and
// the forced-close mark (state flags).
constexpr DWORD kDenyCloseBit = QORWF_NOCLOSE;
constexpr DWORD kForcedCloseBit = 0x40;
// A new window with this window-flag bit is modal for its parent.
constexpr DWORD kModalForParent = 0x2000000;
// Flags every window made by script gets.
constexpr DWORD kNewWindowFlags = WB_SIZERELATIVETOCONTAINER | WB_ALLOWSQOR;

// A heap text of the conversions, freed with the holder.
struct HeapText {
  // Owned by the holder and released with HeapFree on the process heap, so only a text allocated
  // there may be handed in. Null is allowed: it is not freed and str() reads it as an empty
  // string.
  char* text = nullptr;
  explicit HeapText(char* t) : text(t) {}
  ~HeapText() {
    if (text != nullptr) HeapFree(GetProcessHeap(), 0, text);
  }
  // Copying is barred because two holders of one pointer would free the same block twice.
  HeapText(const HeapText&) = delete;
  HeapText& operator=(const HeapText&) = delete;
  std::string str() const { return text != nullptr ? text : ""; }
};

// For "  ab " the first kept index is 2 and the last is 3, so the length is 3 - 2 + 1 = 2. A text
// of blanks only has to leave early, since substr with npos as its start would throw.
std::string TrimBlanks(const std::string& s) {
  const std::size_t first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// Argument i in script order as written (VT_EMPTY when left out).
using qor_member::Value;
using qor_member::WriteFailure;
using qor_member::WriteList;

// The temporary holder lives until the end of the full expression, so str() has made its own copy
// before the heap text is freed.
std::string AnsiArg(const DISPPARAMS* params, UINT i) { return HeapText(VariantToAnsi(Value(params, i), 0)).str(); }

// A title or name: "!%name%" variables expanded, blanks trimmed.
std::string ExpandedArg(const DISPPARAMS* params, UINT i) { return TrimBlanks(ExpandVariablesText(AnsiArg(params, i))); }

// The object a property of the object holds (one reference), or null.
IDispatch* ObjectProperty(IDispatch* object, const char16_t* name) {
  // Null in gives null out, so callers can chain lookups and test only the last result.
  if (object == nullptr) return nullptr;
  BSTR member = SysAllocString(name);
  DISPID id = DISPID_UNKNOWN;
  LPOLESTR names[] = {member};
  HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
  // Freed before the result is tested, so the failing path does not leak the name.
  SysFreeString(member);
  if (hr != S_OK) return nullptr;
  VARIANT value;
  VariantInit(&value);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  if (object->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &value, nullptr, nullptr) != S_OK) return nullptr;
  IDispatch* found = value.vt == VT_DISPATCH ? value.pdispVal : nullptr;
  // The extra reference must come before VariantClear, which drops the one the variant holds. The
  // caller gets this reference and has to release it.
  if (found != nullptr) found->AddRef();
  VariantClear(&value);
  return found;
}

// The container whose native object the object is (empty for any other).
SharedHandle<QORBASECONTAINER> NativeObjectContainer(IDispatch* object) {
  if (object == nullptr) return SharedHandle<QORBASECONTAINER>();
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_DISPATCH;
  // The pointer is only borrowed: no AddRef here and no VariantClear later, so the object's
  // reference count stays balanced.
  v.pdispVal = object;
  return GetObjectContainer(v);
}

// The container of the page a script object belongs to: an element or a
// document leads through its document to the page's window and that
// window's QORHS object; the first native object met names the container
// by its owner window. The property reads go through the objects
// themselves, so an object of a page on another thread answers there.
SharedHandle<QORBASECONTAINER> DocumentObjectContainer(IDispatch* object) {
  // The object must not be null; PageObjectContainer has checked that. An element answers to
  // ownerDocument and a window to document, and an object that yields neither is taken to be the
  // document itself.
  IDispatch* document = ObjectProperty(object, u"ownerDocument");
  if (document == nullptr) document = ObjectProperty(object, u"document");
  if (document == nullptr) {
    // Gives all three routes one owned reference, so the single Release below is right whichever
    // of them found the document.
    object->AddRef();
    document = object;
  }
  IDispatch* window = ObjectProperty(document, u"parentWindow");
  document->Release();
  if (window == nullptr) return SharedHandle<QORBASECONTAINER>();
  SharedHandle<QORBASECONTAINER> c = NativeObjectContainer(window);
  // The window itself is tried first, and its external object only if the window is no native
  // object. A missing external is harmless, because NativeObjectContainer answers null with an
  // empty handle.
  if (!c.HasObject()) {
    IDispatch* external = ObjectProperty(window, u"external");
    c = NativeObjectContainer(external);
    if (external != nullptr) external->Release();
  }
  window->Release();
  return c;
}

// The container that owns a script object: a native object by its owner
// window, the caller's own page by identity, any other object of a page
// through its document; empty for anything else.
SharedHandle<QORBASECONTAINER> PageObjectContainer(const VARIANT* v, HWND caller) {
  if (v == nullptr || v->vt != VT_DISPATCH || v->pdispVal == nullptr) return SharedHandle<QORBASECONTAINER>();
  // The routes run from the direct to the roundabout: the native object's own container, then
  // identity with the caller's page, and last the walk through the document, which makes several
  // late-bound calls.
  SharedHandle<QORBASECONTAINER> c = GetObjectContainer(*v);
  if (c.HasObject()) return c;
  SharedHandle<QORBASECONTAINER> own = GetBaseContainer(FindBaseContainerWindow(caller));
  ContainerBrowser* browser = IBCGetWebBrowser(own);
  // Without a browser in the caller's container the search ends here, so the document walk is not
  // tried either.
  if (browser == nullptr) return SharedHandle<QORBASECONTAINER>();
  IDispatchEx* script = browser->ScriptObject();
  IDispatchEx* window = browser->ScriptWindow();
  IDispatchEx* document = browser->Document();
  // Compares object identity rather than reading properties, so the caller's own window, document
  // or script object is recognised without calling into the page.
  const bool same = ComIsSameObject(v->pdispVal, script) || ComIsSameObject(v->pdispVal, window) ||
                    ComIsSameObject(v->pdispVal, document);
  // The three getters hand over references, which are released only after the comparison has used
  // them. Each may be null.
  if (script != nullptr) script->Release();
  if (window != nullptr) window->Release();
  if (document != nullptr) document->Release();
  return same ? own : DocumentObjectContainer(v->pdispVal);
}

// The form used for required window arguments. Unlike TargetOf it does not fall back to the
// caller: what cannot be resolved stays an empty handle, and the member reports that as a failure.
SharedHandle<QORBASECONTAINER> ObjectContainer(const VARIANT* v, HWND caller) {
  return PageObjectContainer(v, caller);
}

// A member's target: the container of the window argument, else (argument
// left out) the caller's own.
SharedHandle<QORBASECONTAINER> TargetOf(const DISPPARAMS* params, UINT i, HWND caller) {
  // Only a missing argument means the caller's own container. With i = 0, a call without arguments
  // works on the caller, while a call whose argument is no page object gets an empty handle and so
  // fails instead of acting on the wrong window.
  if (QORHSArgCount(params) > i) return ObjectContainer(QORHSArg(params, i), caller);
  return GetBaseContainer(FindBaseContainerWindow(caller));
}

// [0, the container object] or [2] when there is no container.
void ReturnContainerList(VARIANT* result, const SharedHandle<QORBASECONTAINER>& c) {
  if (!QORBaseContainerIsUsable(c)) {
    WriteFailure(result);
    return;
  }
  JSARRAY list;
  QORArgListAddUInt(&list, 0, QORARG_END);
  ReturnContainerObject(c, &list);
  WriteList(result, &list);
}

// The container shown in a window's record (empty without a record).
SharedHandle<QORBASECONTAINER> RecordContainer(HWND window) {
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(window);
  return base.HasObject() ? base->container : SharedHandle<QORBASECONTAINER>();
}

// Each finder picks a window and answers with the container in that window's record, not with the
// target handle it was given. An unusable target or a missing record ends in an empty handle,
// which ReturnContainerList turns into the failure list.
SharedHandle<QORBASECONTAINER> FoundContainer(DISPID id, const SharedHandle<QORBASECONTAINER>& target) {
  SharedHandle<QORBASECONTAINER> none;
  if (!QORBaseContainerIsUsable(target)) return none;
  switch (id) {
    case DISPID_QORHS_GETWINDOW:
      return RecordContainer(target->window);
    case DISPID_QORHS_GETTOPWINDOW:
      return RecordContainer(FindTopContainerWindow(target->window));
    case DISPID_QORHS_GETPARENTWINDOW: {
      SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(target->window);
      // The parent is reached in three steps: from the target's window to its record, from the
      // record's container to that one's baseContainer, and from there to the record of the
      // parent's window. Any gap on the way means there is no parent.
      if (!base.HasObject() || !base->container.HasObject()) return none;
      SharedHandle<QORBASECONTAINER> parent = base->container->baseContainer;
      return QORBaseContainerIsUsable(parent) ? RecordContainer(parent->window) : none;
    }
    case DISPID_QORHS_GETBASEWINDOW:
      return RecordContainer(GetBrowserControlWindow(target->window));
    default:
      return none;
  }
}

// Expects exactly 13 arguments, which the dispatcher has checked. Success is judged by whether the
// new window has a record, while the creation code is passed on to script as the first list entry,
// whatever its value.
HRESULT NewWindow(CQORDispatchEx* object, DISPPARAMS* params, VARIANT* result) {
  HWND caller = object->owner();
  SharedHandle<QORBASECONTAINER> parent = ObjectContainer(QORHSArg(params, 0), caller);
  const std::string address = TrimBlanks(HeapText(VariantToPath(Value(params, 1), 0x800, FALSE)).str());
  const std::string title = ExpandedArg(params, 2);
  // Arguments 3 to 6 fill the RECT in member order: left, top, right, bottom.
  const RECT rect{VariantToInt(Value(params, 3)), VariantToInt(Value(params, 4)),
                  VariantToInt(Value(params, 5)), VariantToInt(Value(params, 6))};
  (void)VariantToInt(Value(params, 7));
  const VARIANT arguments = Value(params, 8);
  const std::string name = ExpandedArg(params, 9);
  const std::string text = AnsiArg(params, 10);
  // The fixed flags are added by OR after the script's own, so script can add bits but cannot take
  // these two away.
  const DWORD flags = static_cast<DWORD>(VariantToInt(Value(params, 11))) | kNewWindowFlags;
  const std::string relationText = AnsiArg(params, 12);
  const DWORD relation = relationText.empty() ? 0 : ParseContainerRelationFlags(relationText.c_str());
  // The caller's container is passed beside the parent, because the parent argument may name
  // another page's container.
  SharedHandle<QORBASECONTAINER> own = GetBaseContainer(FindBaseContainerWindow(caller));
  HWND window = nullptr;
  // The arguments are the new window's before its page loads (also on a
  // thread of its own); a reused exclusive window keeps the ones it was made with.
  const LONG code = QORIBCCreate(text.c_str(), title.c_str(), address.c_str(), &rect, name.c_str(), flags, relation,
                                 &window, parent, own, &arguments);
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(window);
  if (!base.HasObject()) {
    WriteFailure(result);
    return S_OK;
  }
  // The parent is blocked only if all of this holds: the code is not 105, the new window has a
  // skin, its record carries the modal bit, and the parent's window still exists. Otherwise the
  // new window opens without touching the parent.
  if (code != 105 && GetWindowBaseSkin(window).HasObject() && (base->windowFlags & kModalForParent) != 0 &&
      QORBaseContainerIsUsable(parent) && IsWindow(parent->window)) {
    // The parent stays busy until the new window ends.
    std::atomic_ref<HWND>(base->blockedWindow).store(parent->window);
    // The window is the new one but the record is the parent's, so the parent turns busy and its
    // busyOwner becomes the new window. The blocked window was stored just before, so the new
    // record already names its parent when the state begins.
    SetWindowModalState(window, QORMODAL_BEGIN | QORMODAL_MODAL, GetWindowBaseWindow(parent->window));
  }
  JSARRAY list;
  QORArgListAddUInt(&list, static_cast<ULONG>(code), QORARG_END);
  ReturnContainerObject(base->container, &list);
  WriteList(result, &list);
  return S_OK;
}

// Answers 2 when there is no usable container or window record, 502 when the window denies
// closing, and 0 once the close has been requested.
LONG CloseWindowMember(CQORDispatchEx* object, DISPPARAMS* params) {
  SharedHandle<QORBASECONTAINER> target = ObjectContainer(QORHSArg(params, 0), object->owner());
  if (!QORBaseContainerIsUsable(target)) return 2;
  const VARIANT closeArguments = Value(params, 1);
  // Stored before the close is requested, so that a caller waiting in WaitWindowToClose finds them
  // on the container afterwards.
  QORIBCSetCloseArguments(target, &closeArguments);
  // Only the lowest bit counts: 1 and 3 force the close, 0 and 2 do not.
  const bool force = (VariantToInt(Value(params, 2)) & 1) != 0;
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(target->window);
  if (!base.HasObject()) return 2;
  // The flag words are plain DWORDs in a shared record. Going through atomic_ref, fetch_and and
  // fetch_or change one bit each without losing a change another thread makes to the other bits.
  std::atomic_ref<DWORD> windowFlags(base->windowFlags);
  // A forced close first removes the deny bit, so the test that follows lets it through. The order
  // of these two lines matters: swapped, a forced close would be refused as well.
  if (force) windowFlags.fetch_and(~kDenyCloseBit);
  if ((windowFlags.load() & kDenyCloseBit) != 0) return kNotApplicable;
  if (force) std::atomic_ref<DWORD>(base->stateFlags).fetch_or(kForcedCloseBit);
  // The outcome is not looked at, so an answer of 0 does not tell script that the window has gone.
  // QORWaitWindowToClose is the member that waits for that.
  PostCloseWindow(FALSE, base->window, 0);
  return 0;
}

HRESULT WaitWindowToClose(CQORDispatchEx* object, DISPPARAMS* params, VARIANT* result) {
  HWND caller = object->owner();
  SharedHandle<QORBASECONTAINER> target = TargetOf(params, 0, caller);
  SharedHandle<QORBASEWINDOW> base = QORBaseContainerIsUsable(target) ? GetWindowBaseWindow(target->window)
                                                                      : SharedHandle<QORBASEWINDOW>();
  if (!base.HasObject()) {
    WriteFailure(result);
    return S_OK;
  }
  SharedHandle<QORBASEWINDOW> own = GetWindowBaseWindow(caller);
  // The container handle keeps the close arguments readable after the
  // window has gone.
  SetWindowModalState(target->window, QORMODAL_BEGIN, own);
  // Waits on the frame window rather than the container's own. With INFINITE there is no time-out
  // to tell apart, so the result is not needed.
  QORWaitWindowAlive(QORContainerFrameWindow(target->window), INFINITE, QORWAIT_ALLINPUT);
  SetWindowModalState(target->window, QORMODAL_END, own);
  VARIANT closeArguments;
  // Read only after the wait, since the closing side may set the arguments at any time until then.
  // The copy belongs to this function and is cleared below.
  QORIBCGetCloseArguments(target, &closeArguments);
  JSARRAY list;
  QORArgListAddUInt(&list, 0, QORARG_END);
  QORArgListAddVariant(&list, &closeArguments);
  VariantClear(&closeArguments);
  WriteList(result, &list);
  return S_OK;
}

LONG SetWindowParentMember(CQORDispatchEx* object, DISPPARAMS* params) {
  SharedHandle<QORBASECONTAINER> target = ObjectContainer(QORHSArg(params, 0), object->owner());
  if (!QORBaseContainerIsUsable(target)) return 2;
  SharedHandle<QORBASECONTAINER> parent = ObjectContainer(QORHSArg(params, 1), object->owner());
  HWND window = GetTopLevelWindow(target->window);
  // An unusable second argument gives a null owner, which detaches the window from the one it had.
  HWND owner = QORBaseContainerIsUsable(parent) ? GetTopLevelWindow(parent->window) : nullptr;
  // For a top-level window GWLP_HWNDPARENT sets the owner, not the parent, so the window stays
  // top-level and the system keeps it above its owner.
  if (SetWindowLongPtrA(window, GWLP_HWNDPARENT, reinterpret_cast<LONG_PTR>(owner)) == 0) return 2;
  // The second argument is the window to insert after, so this places the owner directly behind
  // the window, without moving, resizing or activating it.
  if (owner != nullptr) SetWindowPos(owner, window, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE);
  return 0;
}

HRESULT EnumTopLevelWindows(VARIANT* result) {
  JSARRAY list;
  QORArgListAddUInt(&list, 0, QORARG_END);
  for (HWND w : QORContainerWindowList()) {
    // A container inside another one's window fails both tests, because its record belongs to
    // neither itself nor its frame, and it is skipped.
    SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(w);
    // A top-level container: the window itself, or its frame's browser host.
    if (!base.HasObject() || (base->window != w && QORContainerFrameWindow(w) != base->window)) continue;
    ReturnContainerObject(base->container, &list);
  }
  WriteList(result, &list);
  return S_OK;
}

// The entries follow the code in one flat list: two remembered windows give [0, first, second],
// and none gives [0].
HRESULT EnumExclusiveWindows(VARIANT* result) {
  JSARRAY list;
  QORArgListAddUInt(&list, 0, QORARG_END);
  for (const std::string& entry : QORRememberedWindowEntries()) QORArgListAddString(&list, entry.c_str());
  WriteList(result, &list);
  return S_OK;
}

}  // namespace

// ---- shared pieces ----

SharedHandle<QORBASECONTAINER> QORScriptObjectContainer(const VARIANT* object, HWND caller) {
  // Uses the same lookup as this group's own arguments, including the walk from an element of
  // another page through its document.
  return PageObjectContainer(object, caller);
}

void ReturnContainerObject(const SharedHandle<QORBASECONTAINER>& container, JSARRAY* list) {
  CQORDispatchEx* object = NewQORIBCObject(container);
  if (object == nullptr) {
    // A null entry keeps the list's length, so script still finds later entries at their expected
    // positions.
    QORArgListAddNull(list);
    return;
  }
  QORArgListAddDispatch(list, object, QORARG_END);
  // Drops the reference from creation; from here on the object lives by the one the list holds.
  object->Release();
}

bool SetWindowModalState(HWND window, DWORD flags, const SharedHandle<QORBASEWINDOW>& record) {
  if (!record.HasObject()) return false;
  const DWORD kinds = flags & (QORMODAL_MODAL | QORMODAL_BUSY);
  if (kinds == 0) return true;
  // Flags 0x5 (begin, modal) pass on the begin bit plus QORBUSY_WAIT and make the window the
  // busyOwner; 0x6 (end, modal) passes the end bit and clears busyOwner. With both begin and end
  // set, busyOwner is left as it is.
  DWORD busy = flags & (QORMODAL_BEGIN | QORMODAL_END);
  if ((kinds & QORMODAL_MODAL) != 0) busy |= QORBUSY_WAIT;
  if ((kinds & QORMODAL_BUSY) != 0) busy |= QORBUSY_DISABLED;
  WindowBusyStateChange(record->window, busy);
  // The modal kind makes the window the record's modal child (none at the end).
  if ((kinds & QORMODAL_MODAL) != 0 && (flags & (QORMODAL_BEGIN | QORMODAL_END)) != (QORMODAL_BEGIN | QORMODAL_END)) {
    std::atomic_ref<HWND>(record->busyOwner).store((flags & QORMODAL_BEGIN) != 0 ? window : nullptr);
  }
  return true;
}

namespace {

// An empty value is stored as a null pointer, so null in the field means "none". A failed copy
// also gives null, and Replace then clears the field.
std::shared_ptr<VARIANT> HeapCopy(const VARIANT* value) {
  if (value == nullptr || value->vt == VT_EMPTY) return nullptr;
  // The deleter clears the variant before freeing it; a plain delete would leak the string or
  // object reference inside.
  std::shared_ptr<VARIANT> copy(new VARIANT, [](VARIANT* v) {
    VariantClear(v);
    delete v;
  });
  // Has to come before VariantCopy, which clears its destination first and would otherwise act on
  // random contents.
  VariantInit(copy.get());
  if (FAILED(VariantCopy(copy.get(), const_cast<VARIANT*>(value)))) return nullptr;
  return copy;
}

void ReadCopy(const SharedHandle<QORBASECONTAINER>& container, std::shared_ptr<VARIANT> QORBASECONTAINER::*field,
              VARIANT* out) {
  // Every return thus leaves a valid variant, VT_EMPTY if there is nothing to read. The old
  // contents are overwritten without being released, so pass one that holds nothing.
  VariantInit(out);
  if (!container.HasObject()) return;
  std::shared_ptr<VARIANT> held;
  {
    std::lock_guard<std::mutex> g(container->argumentsLock);
    // Only the shared pointer is copied under the lock. It keeps the value alive if Replace swaps
    // the field meanwhile, so the VariantCopy below, which may call into an object, runs unlocked.
    held = container.get()->*field;
  }
  if (held != nullptr) VariantCopy(out, held.get());
}

void Replace(const SharedHandle<QORBASECONTAINER>& container, std::shared_ptr<VARIANT> QORBASECONTAINER::*field,
             const VARIANT* value) {
  if (!container.HasObject()) return;
  // Copied before the lock is taken, so the lock covers nothing but two pointer moves.
  std::shared_ptr<VARIANT> copy = HeapCopy(value);
  std::shared_ptr<VARIANT> old;
  {
    std::lock_guard<std::mutex> g(container->argumentsLock);
    old = std::move(container.get()->*field);
    container.get()->*field = std::move(copy);
  }
  // The old value is cleared outside the lock (it may release objects).
}

}  // namespace

void QORIBCSetArguments(const SharedHandle<QORBASECONTAINER>& container, const VARIANT* value) {
  Replace(container, &QORBASECONTAINER::arguments, value);
}
void QORIBCSetCloseArguments(const SharedHandle<QORBASECONTAINER>& container, const VARIANT* value) {
  Replace(container, &QORBASECONTAINER::closeArguments, value);
}
void QORIBCGetArguments(const SharedHandle<QORBASECONTAINER>& container, VARIANT* out) {
  ReadCopy(container, &QORBASECONTAINER::arguments, out);
}
void QORIBCGetCloseArguments(const SharedHandle<QORBASECONTAINER>& container, VARIANT* out) {
  ReadCopy(container, &QORBASECONTAINER::closeArguments, out);
}

bool QORWaitWindowAlive(HWND window, DWORD timeout, DWORD waitFlags) {
  HANDLE alive = IsOwnWindow(window) ? GetOwnWindowProp(window, "HWND::ALIVEEVENT") : nullptr;
  // A window without the event, or one that is not our own, has nothing to wait for and counts as
  // ended.
  if (alive == nullptr) return true;
  // Our own reference: the window's record closes its copy when it goes.
  HANDLE held = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), alive, GetCurrentProcess(), &held, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return true;
  }
  HANDLE h = held;
  const int signalled = WaitForHandleExt(&h, timeout, nullptr, waitFlags);
  CloseHandle(held);
  return signalled == 1;
}

// ---- the group ----

HRESULT QORHSInvokeWindowGroup(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS* params,
                               VARIANT* result, EXCEPINFO*, IServiceProvider*) {
  // During construction the callback only registers names. This has to precede the container
  // check, so that the names are registered whether or not the caller's container is usable.
  if (object->inCallback() == QORDISPEX_CONSTRUCTING) {
    for (const WindowMember& m : kWindowMembers) CQORDispatchEx::RegisterMember(m.name, object, m.id, m.kind);
    return S_OK;
  }
  HWND caller = object->owner();
  if (!QORHSContainerUsable(caller)) return DISP_E_MEMBERNOTFOUND;
  HRESULT hr = S_OK;
  switch (id) {
    case DISPID_QORHS_GETWINDOW:
    case DISPID_QORHS_GETTOPWINDOW:
    case DISPID_QORHS_GETPARENTWINDOW:
    case DISPID_QORHS_GETBASEWINDOW:
      if ((hr = QORHSCheckCall(flags, params, 0, 1)) != S_OK) return hr;
      ReturnContainerList(result, FoundContainer(id, TargetOf(params, 0, caller)));
      return S_OK;
    case DISPID_QORHS_GETMAINWINDOW:
      if ((hr = QORHSCheckCall(flags, params, 0, 0)) != S_OK) return hr;
      ReturnContainerList(result, RecordContainer(QORIBCMainContainerWindow()));
      return S_OK;
    case DISPID_QORHS_GETFOCUS: {
      if ((hr = QORHSCheckCall(flags, params, 0, 0)) != S_OK) return hr;
      // GetFocus sees only the calling thread's message queue. When the focus is in another
      // thread's window it returns null, and script gets the failure list.
      HWND focus = GetFocus();
      HWND found = focus != nullptr ? FindBaseContainerWindow(focus) : nullptr;
      ReturnContainerList(result, found != nullptr ? GetBaseContainer(found) : SharedHandle<QORBASECONTAINER>());
      return S_OK;
    }
    case DISPID_QORHS_VALIDATEWINDOW:
      if ((hr = QORHSCheckCall(flags, params, 1, 1)) != S_OK) return hr;
      QORHSReturnInt(result, QORBaseContainerIsUsable(ObjectContainer(QORHSArg(params, 0), caller)) ? 0 : 2);
      return S_OK;
    case DISPID_QORHS_ENUMTOPLEVELWINDOWS:
      if ((hr = QORHSCheckCall(flags, params, 0, 0)) != S_OK) return hr;
      return EnumTopLevelWindows(result);
    case DISPID_QORHS_ENUMEXCLUSIVEWINDOWS:
      if ((hr = QORHSCheckCall(flags, params, 0, 0)) != S_OK) return hr;
      return EnumExclusiveWindows(result);
    case DISPID_QORHS_GETWINDOWOPENERTYPE: {
      if ((hr = QORHSCheckCall(flags, params, 0, 1)) != S_OK) return hr;
      SharedHandle<QORBASECONTAINER> target = TargetOf(params, 0, caller);
      if (!QORBaseContainerIsUsable(target)) {
        WriteFailure(result);
        return S_OK;
      }
      // The browser host marks the container window (its browser control)
      // that received a page's new window. A top-level container's frame may
      // carry the mark too; a child container answers for itself alone, not
      // for the window it sits in.
      HWND frame = QORContainerFrameWindow(target->window);
      const bool byPage = GetOwnWindowProp(target->window, "WEBB_INTERNALOPENER") != nullptr ||
                          (frame != target->window && GetOwnWindowProp(frame, "WEBB_INTERNALOPENER") != nullptr);
      JSARRAY list;
      QORArgListAddUInt(&list, 0, QORARG_END);
      QORArgListAddString(&list, byPage ? "DHTML" : "QOR");
      WriteList(result, &list);
      return S_OK;
    }
    case DISPID_QORHS_GETWINDOWSKIFFCLASS:
      // Tested ahead of the argument count, so reading this member as a property answers with a
      // type mismatch.
      if ((flags & DISPATCH_METHOD) == 0) return DISP_E_TYPEMISMATCH;
      if ((hr = QORHSCheckCall(flags, params, 1, 1)) != S_OK) return hr;
    {
      // A QORSkiff object of the window's skin class; null without one.
      SharedHandle<QORBASECONTAINER> target = ObjectContainer(QORHSArg(params, 0), caller);
      SharedHandle<QORBASEWINDOW> base = QORBaseContainerIsUsable(target) ? GetWindowBaseWindow(target->window)
                                                                          : SharedHandle<QORBASEWINDOW>();
      const bool hasClass = base.HasObject() && base->skin.HasObject() && base->skin->className != nullptr &&
                            base->skin->className[0] != '\0';
      CQORDispatchEx* skiff = hasClass ? CreateQORSkiffObject(caller, base->skin) : nullptr;
      if (result != nullptr) {
        VariantClear(result);
        result->vt = VT_NULL;
        if (skiff != nullptr) {
          result->vt = VT_DISPATCH;
          result->pdispVal = static_cast<IDispatchEx*>(skiff);
          // The creation reference has moved into the result. Nulling the pointer keeps the
          // Release below for the case where the caller passed no result.
          skiff = nullptr;
        }
      }
      if (skiff != nullptr) skiff->Release();
      return S_OK;
    }
    case DISPID_QORHS_NEWWINDOW:
      if ((hr = QORHSCheckCall(flags, params, 13, 13)) != S_OK) return hr;
      return NewWindow(object, params, result);
    case DISPID_QORHS_CLOSEWINDOW:
      if ((hr = QORHSCheckCall(flags, params, 3, 3)) != S_OK) return hr;
      QORHSReturnInt(result, CloseWindowMember(object, params));
      return S_OK;
    case DISPID_QORHS_WAITWINDOWTOCLOSE:
      if ((hr = QORHSCheckCall(flags, params, 0, 1)) != S_OK) return hr;
      return WaitWindowToClose(object, params, result);
    case DISPID_QORHS_WINDOWSIMULATEMODAL: {
      if ((hr = QORHSCheckCall(flags, params, 2, 2)) != S_OK) return hr;
      SharedHandle<QORBASECONTAINER> target = ObjectContainer(QORHSArg(params, 0), caller);
      const DWORD modal = static_cast<DWORD>(VariantToInt(Value(params, 1)));
      SharedHandle<QORBASEWINDOW> base = QORBaseContainerIsUsable(target) ? GetWindowBaseWindow(target->window)
                                                                          : SharedHandle<QORBASEWINDOW>();
      // Window and record both belong to the target, so the state falls on the target itself
      // rather than on another window as in NewWindow.
      QORHSReturnInt(result, base.HasObject() && SetWindowModalState(target->window, modal, base) ? 0 : 2);
      return S_OK;
    }
    case DISPID_QORHS_SETWINDOWPARENT:
      if ((hr = QORHSCheckCall(flags, params, 2, 2)) != S_OK) return hr;
      QORHSReturnInt(result, SetWindowParentMember(object, params));
      return S_OK;
    default:
      // DISP_E_MEMBERNOTFOUND is the signal to try the next function; any other answer, errors
      // included, is final. The three must therefore not return it for a DISPID they handle.
      hr = QORHSInvokeWindowPlaceMembers(object, id, flags, params, result);
      if (hr != DISP_E_MEMBERNOTFOUND) return hr;
      hr = QORHSInvokeWindowShowMembers(object, id, flags, params, result);
      if (hr != DISP_E_MEMBERNOTFOUND) return hr;
      return QORHSInvokeWindowLookMembers(object, id, flags, params, result);
  }
}

void QORHSInstallWindowGroup() {
  QORHSSetGroupCallback(QORHS_GROUP_WINDOW, QORHSInvokeWindowGroup);
  // Window skin classes reach script as QORSkiff objects.
  QORSkiffInstallClass();
}
