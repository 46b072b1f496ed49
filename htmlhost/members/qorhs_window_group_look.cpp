// The window group's attribute and appearance members: caption buttons,
// frame, taskbar style and close behaviour, the attribute word, cursors,
// icons, the title and the skin's state set.
#include "htmlhost/members/qorhs_window_group.h"

#include "core/variant.h"
#include "core/vars.h"
#include "htmlhost/browser_container.h"
#include "htmlhost/members/member_helpers.h"
#include "package/vfsfile.h"
#include "script/qorhs.h"
#include "script/return_data.h"
#include "startup/skinrecord.h"
#include "ui/container_record.h"
#include "ui/skin/skin.h"
#include "ui/window_framework.h"
#include "ui/window_helpers.h"
#include "ui/window_records.h"

#include <plat/gdi.h>
#include <plat/heap.h>
#include <plat/shellapi.h>
#include <plat/user.h>

#include <atomic>
#include <cstring>
#include <string>

namespace window_look {

// Answers script calls that change how a window looks and closes, and reads back its state word.
// QORHSInvokeWindowLookMembers is the entry: it offers the id to the code-method table first, then
// handles the attribute ids and the state-set property in its own switch. Most members turn an
// argument into a container and that into a window record through RecordOf, then update the
// record, the window or both. Their result code is 0 when done and 2 when no window record is
// found. The record's flag words are changed atomically, and the state-set name is read and
// written under the skin's lock.
constexpr DISPID kSetWindowAttributes = 20008;
constexpr DISPID kGetWindowAttributes = 20009;
constexpr DISPID kSetWindowCursor = 20403;
constexpr DISPID kSetWindowIcon = 20407;
constexpr DISPID kSetWindowTitleBarText = 20101;

// Window-flag (A) and state-flag (B) bits the attributes change.
constexpr DWORD kAppWindowBit = 0x2000000;
// A bit of the record's windowFlags, not a window style: it has the same number as
// kMaximizeBoxStyle, so the two words must not be mixed.
constexpr DWORD kThickFrameBit = 0x10000;
// The state bits are visible to script, because kGetWindowAttributes returns the whole stateFlags
// word; changing a value here changes what callers read.
constexpr DWORD kDenyCloseStateBit = 0x20;
constexpr DWORD kForcedCloseStateBit = 0x40;
constexpr DWORD kFixedFrameStateBit = 0x400;

// The icon message and its two sizes.
constexpr UINT kSetIconMessage = 0x0080;
constexpr WPARAM kIconSmall = 0;
constexpr WPARAM kIconBig = 1;

// The caption-button styles of a top-level window (the values of WS_GROUP
// and WS_TABSTOP, which only child windows use).
constexpr LONG_PTR kMinimizeBoxStyle = 0x00020000;
constexpr LONG_PTR kMaximizeBoxStyle = 0x00010000;

// Windows caches a window's frame, so a frame style change shows only after SWP_FRAMECHANGED. The
// other flags make the call ignore the zero position, size and order passed with it.
constexpr UINT kFrameRefresh = SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_FRAMECHANGED;

// Converts an argument to a string the caller owns. A null argument is treated as an empty
// variant, and a failed conversion gives an empty string.
std::string Text(const VARIANT* v, bool path) {
  VARIANT value;
  if (v != nullptr) {
    // This is a plain structure copy that still shares the argument's string or object, so it must
    // not be cleared here.
    value = *v;
  } else {
    VariantInit(&value);
  }
  char* t = path ? VariantToPath(value, 0, TRUE) : VariantToAnsi(value, 0);
  std::string s = t != nullptr ? t : "";
  // The converted text belongs to the process heap and is released only after the string has
  // copied it.
  if (t != nullptr) HeapFree(GetProcessHeap(), 0, t);
  return s;
}
using qor_member::Int;
using qor_member::RawFlag;
using qor_member::Target;
// Gives an empty handle when the container is not usable, so callers need to test only the record.
SharedHandle<QORBASEWINDOW> RecordOf(const SharedHandle<QORBASECONTAINER>& c) {
  return QORBaseContainerIsUsable(c) ? GetWindowBaseWindow(c->window) : SharedHandle<QORBASEWINDOW>();
}

void SetBits(DWORD* word, DWORD bits, bool on) {
  // One atomic read-modify-write keeps a change made to another bit at the same moment. Clearing
  // 0x20 in 0x60 leaves 0x40.
  std::atomic_ref<DWORD> w(*word);
  if (on) {
    w.fetch_or(bits);
  } else {
    w.fetch_and(~bits);
  }
}
// Bits are cleared before others are set, so a bit named in both masks ends up set. Bits in
// neither mask keep their value.
void SetStyle(HWND window, int index, LONG_PTR set, LONG_PTR clear) {
  const LONG_PTR style = GetWindowLongPtrA(window, index);
  SetWindowLongPtrA(window, index, (style & ~clear) | set);
}

// 0, or 2 for an unknown code.
// Gives the window a taskbar button or takes it away, through the shell's
// taskbar list; nothing when the shell offers none.
void SetTaskbarTab(HWND window, bool on) {
  ITaskbarList* list = nullptr;
  if (FAILED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList,
                              reinterpret_cast<void**>(&list))) ||
      list == nullptr) {
    return;
  }
  // The shell's list must be initialised with HrInit before a tab call. A failure here skips the
  // tab change but still reaches the Release below.
  if (SUCCEEDED(list->HrInit())) {
    if (on) {
      list->AddTab(window);
    } else {
      list->DeleteTab(window);
    }
  }
  list->Release();
}

// Applies one attribute and returns 0, or 2 for a code it does not know. The codes are powers of
// two but are compared whole, so they cannot be combined: 3 is not 1 and 2 together, it falls to
// the default and changes nothing.
LONG ApplyAttribute(const SharedHandle<QORBASEWINDOW>& base, LONG code, bool on) {
  HWND w = base->window;
  switch (code) {
    case 1:
      WindowCloseButtonCount(w, on);
      return 0;
    case 2:
      SetBits(&base->windowFlags, QORWF_MINIMIZE, on);
      if (on) {
        SetStyle(w, GWL_STYLE, kMinimizeBoxStyle, 0);
      } else {
        SetStyle(w, GWL_STYLE, kMaximizeBoxStyle, kMinimizeBoxStyle);
      }
      SetWindowPosSafe(w, kFrameRefresh, nullptr, 0, 0, 0, 0);
      return 0;
    case 4:
      // Turning it off keeps the maximise box in the style.
      SetBits(&base->windowFlags, QORWF_MAXIMIZE, on);
      SetStyle(w, GWL_STYLE, kMaximizeBoxStyle, 0);
      SetWindowPosSafe(w, kFrameRefresh, nullptr, 0, 0, 0, 0);
      return 0;
    case 8:
      // The choice is kept in the record, in the extended style and in the shell's taskbar list,
      // so the three have to change together.
      SetBits(&base->windowFlags, kAppWindowBit, on);
      SetStyle(w, GWL_EXSTYLE, on ? WS_EX_APPWINDOW : 0, on ? 0 : WS_EX_APPWINDOW);
      SetTaskbarTab(w, on);
      return 0;
    case 16:
      SetBits(&base->windowFlags, kThickFrameBit, on);
      SetStyle(w, GWL_STYLE, on ? WS_THICKFRAME : 0, on ? 0 : WS_THICKFRAME);
      SetWindowPosSafe(w, kFrameRefresh, nullptr, 0, 0, 0, 0);
      return 0;
    case 32:
      // Makes the same close-button call as code 1 and also records the denial in stateFlags; code
      // 64 below sets its state bit and leaves the button alone.
      SetBits(&base->stateFlags, kDenyCloseStateBit, on);
      WindowCloseButtonCount(w, on);
      return 0;
    case 64:
      SetBits(&base->stateFlags, kForcedCloseStateBit, on);
      return 0;
    case 1024:
      // This attribute lives in both flag words: the state bit is what script can read back, the
      // window flag is kept beside it.
      SetBits(&base->stateFlags, kFixedFrameStateBit, on);
      SetBits(&base->windowFlags, QORWF_NOMOVESIZE, on);
      SetWindowPosSafe(w, kFrameRefresh, nullptr, 0, 0, 0, 0);
      return 0;
    default:
      return 2;
  }
}

// The cursor of a code: the skin's own picture, else the system's; null
// for code 0 and for unknown codes (*known false).
HCURSOR CursorOf(LONG code, const SharedHandle<QORBASESKIN>& skin, bool* known) {
  *known = true;
  // Points into the skin's record, so it is good only while the caller's skin handle keeps that
  // record alive.
  const SkinCursor* own = nullptr;
  LPCSTR system = nullptr;
  switch (code) {
    case 0:
      return nullptr;
    case 1:
      own = skin.HasObject() ? &skin->frame.hand : nullptr;
      system = IDC_HAND;
      break;
    case 2:
      own = skin.HasObject() ? &skin->frame.wait : nullptr;
      system = IDC_WAIT;
      break;
    case 3:
      own = skin.HasObject() ? &skin->frame.arrow : nullptr;
      system = IDC_ARROW;
      break;
    default:
      *known = false;
      return nullptr;
  }
  // A skin may lack a picture for this cursor or hold one without a handle; either way the system
  // cursor is used.
  if (own != nullptr && own->cursor.HasObject() && own->cursor->handle != nullptr) {
    return static_cast<HCURSOR>(own->cursor->handle);
  }
  // System cursors loaded with a null module are shared, so nobody has to destroy the result.
  return LoadCursorA(nullptr, system);
}

// Sets the cursor shape for a window and marks the choice on its browser document window. An
// unknown code leaves the marks as they are but still passes a null cursor on, and the answer is
// 0.
LONG CursorMember(const DISPPARAMS* params, HWND caller) {
  SharedHandle<QORBASECONTAINER> c = Target(params, 1, caller);
  SharedHandle<QORBASEWINDOW> base = RecordOf(c);
  if (!base.HasObject()) return 2;
  const LONG code = Int(params, 0);
  bool known = false;
  const HCURSOR cursor = CursorOf(code, base->skin, &known);
  if (known) {
    if (HWND document = FindDescendantOfClass(c->window, "Internet Explorer_Server"); document != nullptr) {
      static constexpr const char* kProperties[] = {"HANDCURSOR", "WAITCURSOR", "ARROWCURSOR"};
      if (code == 0) {
        for (const char* p : kProperties) RemovePropA(document, p);
      } else {
        // A known code other than 0 is 1 to 3, which keeps the index within the three names: code
        // 2 sets WAITCURSOR. The value 1 is only a marker, since a missing property reads as null.
        SetPropA(document, kProperties[code - 1], reinterpret_cast<HANDLE>(1));
      }
    }
  }
  SetWindowCursorShape(cursor, base->window);
  return 0;
}

// Loads only files that exist on disk or in the virtual file system; web
// addresses are not fetched for an icon.
bool IsLoadableIconPath(const std::string& path) {
  // An empty path, or one that still holds a scheme separator, is refused before the file lookup.
  if (path.empty()) return false;
  const std::size_t colon = path.find("://");
  if (colon != std::string::npos) return false;
  return QORFileExists(path.c_str()) != FALSE;
}

// Container, path and record are checked before anything is loaded, so a result of 2 leaves the
// current icons in place.
LONG IconMember(const DISPPARAMS* params, HWND caller) {
  SharedHandle<QORBASECONTAINER> c = QORScriptObjectContainer(QORHSArg(params, 0), caller);
  if (!QORBaseContainerIsUsable(c)) return 2;
  const std::string path = Text(QORHSArg(params, 1), true);
  if (!IsLoadableIconPath(path)) return 2;
  SharedHandle<QORBASEWINDOW> base = RecordOf(c);
  if (!base.HasObject()) return 2;
  SharedHandle<SkinImage> large, small;
  SKINLoadImage(path.c_str(), &large, 32, nullptr, nullptr);
  SKINLoadImage(path.c_str(), &small, 16, nullptr, nullptr);
  // The images go into the record before the window is told, because the icon message passes only
  // a handle and makes no copy of the picture.
  base->largeIcon.Assign(&large);
  base->smallIcon.Assign(&small);
  const LPARAM big = large.HasObject() ? reinterpret_cast<LPARAM>(large->handle) : 0;
  const LPARAM little = small.HasObject() ? reinterpret_cast<LPARAM>(small->handle) : 0;
  // A size that could not be loaded is sent as 0, which takes away the window's icon of that size.
  SendMessageA(base->window, kSetIconMessage, kIconBig, big);
  SendMessageA(base->window, kSetIconMessage, kIconSmall, little);
  if (big != 0 || little != 0) InvalidateRectSafe(base->window, nullptr, FALSE);
  return 0;
}

// Argument 0 is the title and argument 1 the window. Variables in the text are expanded before it
// is set.
LONG TitleMember(const DISPPARAMS* params, HWND caller) {
  SharedHandle<QORBASEWINDOW> base = RecordOf(Target(params, 1, caller));
  if (!base.HasObject()) return 2;
  const std::string title = ExpandVariablesText(Text(QORHSArg(params, 0), false));
  SetContainerWindowTitle(title.c_str(), base->window);
  return 0;
}

// Reads or writes the state set as a property of the caller's own window; no argument names
// another one. Without a skin, a read leaves the result untouched and a well-formed write does
// nothing, both with S_OK.
HRESULT StateSetMember(WORD flags, DISPPARAMS* params, HWND caller, VARIANT* result) {
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(FindBaseContainerWindow(caller));
  QORBASESKIN* skin = base.HasObject() ? base->skin.get() : nullptr;
  if ((flags & DISPATCH_PROPERTYGET) != 0) {
    if (skin == nullptr || result == nullptr) return S_OK;
    EnterCriticalSection(&skin->lock);
    // The name is copied under the lock because a write may replace it; the variant is then built
    // from the copy with the lock released.
    const std::string name = skin->currentStateSet != nullptr ? skin->currentStateSet : "";
    LeaveCriticalSection(&skin->lock);
    VariantClear(result);
    VariantFromString(name.c_str(), result);
    return S_OK;
  }
  if ((flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0) {
    if (params == nullptr || params->cArgs < 1) return DISP_E_BADPARAMCOUNT;
    if (skin == nullptr) return S_OK;
    // The new value is converted before the lock is taken, and the repaint is requested after it
    // is released, which keeps the locked stretch short.
    const std::string name = Text(&params->rgvarg[0], false);
    EnterCriticalSection(&skin->lock);
    SkinSetStateSet(skin, name.c_str());
    LeaveCriticalSection(&skin->lock);
    InvalidateRectSafe(base->window, nullptr, TRUE);
    return S_OK;
  }
  return DISP_E_MEMBERNOTFOUND;
}

// The members that answer one code.
constexpr qor_member::CodeMethod kLookCodeMethods[] = {
    {kSetWindowCursor, 1, 2, CursorMember},
    {kSetWindowIcon, 2, 2, IconMember},
    {kSetWindowTitleBarText, 1, 2, TitleMember},
};

}  // namespace window_look

// A true answer from the table means hr already holds the outcome. Ids that neither the table nor
// the switch knows give DISP_E_MEMBERNOTFOUND.
HRESULT QORHSInvokeWindowLookMembers(CQORDispatchEx* object, DISPID id, WORD flags, DISPPARAMS* params,
                                     VARIANT* result) {
  using namespace window_look;
  HWND caller = object->owner();
  HRESULT hr = S_OK;
  if (qor_member::AnswerCodeMethod(kLookCodeMethods, id, flags, params, caller, result, &hr)) return hr;
  switch (id) {
    case kSetWindowAttributes: {
      if ((hr = QORHSCheckCall(flags, params, 3, 3)) != S_OK) return hr;
      SharedHandle<QORBASEWINDOW> base = RecordOf(QORScriptObjectContainer(QORHSArg(params, 0), caller));
      QORHSReturnInt(result, base.HasObject() ? ApplyAttribute(base, Int(params, 1), RawFlag(params, 2)) : 2);
      return S_OK;
    }
    case kGetWindowAttributes: {
      if ((hr = QORHSCheckCall(flags, params, 1, 1)) != S_OK) return hr;
      SharedHandle<QORBASEWINDOW> base = RecordOf(QORScriptObjectContainer(QORHSArg(params, 0), caller));
      JSARRAY list;
      // The list is 0 followed by the state word, or the single value 2 without a record. With
      // only codes 32 and 1024 switched on and no other state bit set, the second entry is 0x420,
      // or 1056. Attributes kept in windowFlags do not appear.
      if (base.HasObject()) {
        QORArgListAddUInt(&list, 0, QORARG_END);
        QORArgListAddUInt(&list, std::atomic_ref<DWORD>(base->stateFlags).load(), QORARG_END);
      } else {
        QORArgListAddUInt(&list, 2, QORARG_END);
      }
      if (result != nullptr) QORArgListToVariant(result, &list);
      return S_OK;
    }
    case DISPID_QORHS_STATESET:
      return StateSetMember(flags, params, caller, result);
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
}
