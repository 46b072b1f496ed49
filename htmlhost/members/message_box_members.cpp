// Page script's message boxes (see message_box_members.h).
#include "htmlhost/members/message_box_members.h"

#include "core/handle.h"
#include "core/helpers.h"
#include "core/variant.h"
#include "htmlhost/calls/apc.h"
#include "script/handle_object.h"
#include "script/qorhs.h"
#include "script/qorhs_globals.h"
#include "script/return_data.h"
#include "ui/container_record.h"
#include "ui/message_box_body.h"
#include "ui/message_box_layout.h"
#include "ui/message_box_window.h"
#include "ui/window_records.h"

#include <plat/heap.h>
#include <plat/user.h>

#include <cstdio>
#include <string>

namespace message_box_members {

// Lets page script open message boxes, read and change them while they exist, and hear of their
// opening and closing. QORMessageBoxMembers checks a call and hands it to one of four functions,
// which answer with a list whose first element is a code, 0 for success and 2 for failure. Script
// holds a modeless box through a handle that carries the registry identity of its base window, and
// BoxOfHandle resolves that identity afresh on each call. The echo and prompt classes are modal
// shortcuts over the same CreateMessageBoxWindow. DeliverBoxEvent goes the other way, from a box
// to the page's callback.
constexpr DISPID kMessageBoxId = 20602;
constexpr DISPID kGetInfoId = 20603;
constexpr DISPID kGetReturnInfoId = 20604;
constexpr DISPID kSetInfoId = 20605;

constexpr DWORD kPromptType = 0x20101;  // OK and Cancel, default the second, focus on the body
constexpr DWORD kEchoOptions = 0x30;    // plain text (0x20) and 0x10
// The box answer that counts as agreement: echo turns it into true, and prompt hands out the typed
// text for it alone.
constexpr LONG_PTR kOkResult = 1;
// Counted in bytes of the narrow text. A longer answer is cut to this length, not refused.
constexpr size_t kPromptAnswerMax = 1024;

// Takes over a process-heap string: the text is copied, then the block is freed, so the caller
// must not touch the pointer afterwards. Null gives an empty string.
std::string TakeText(char* heap) {
  std::string out = heap != nullptr ? heap : "";
  if (heap != nullptr) HeapFree(GetProcessHeap(), 0, heap);
  return out;
}

// A missing argument reads as empty text, which lets callers fetch optional arguments without
// testing them first.
std::string Text(const VARIANT* v) { return v != nullptr ? TakeText(VariantToAnsi(*v, 0)) : std::string(); }

// Empty text returns before VariantToPath is asked, so "no path" stays empty whatever the path
// conversion would make of it.
std::string PathText(const VARIANT* v) {
  const std::string raw = Text(v);
  return raw.empty() ? raw : TakeText(VariantToPath(*v, 0, FALSE));
}

// Widens byte by byte, with no code page involved. The loop variable is unsigned so that byte 0xE9
// becomes 0x00E9; a signed char would be sign-extended to 0xFFE9.
std::u16string Wide(const std::string& s) {
  std::u16string out;
  for (unsigned char c : s) out += static_cast<char16_t>(c);
  return out;
}

// The container a script object belongs to: a container object names its
// own, another native object its owner's; anything else is the caller's.
SharedHandle<QORBASECONTAINER> ContainerOfArgument(const VARIANT* v, HWND caller) {
  if (v != nullptr && v->vt == VT_DISPATCH && v->pdispVal != nullptr) {
    if (CQORDispatchEx* native = QueryQORDispatchEx(v->pdispVal)) {
      SharedHandle<QORBASECONTAINER> c;
      // A container object keeps a registry id, not a pointer, in its instance data, so the
      // container is looked up by id.
      if (IsDispatchObjectNamed(native, u"QORIBC") && native->instanceData() != nullptr) {
        BOOL valid = TRUE;
        c = SharedHandle<QORBASECONTAINER>::FromTemp(
            SharedHandleBase::FromRegistryIdEx(*static_cast<DWORD*>(native->instanceData()), &valid));
      } else {
        c = GetBaseContainer(native->owner());
      }
      // Gives back the reference from QueryQORDispatchEx on both paths, once the instance data and
      // owner have been read.
      native->Release();
      // An object whose container can no longer be used is treated like a plain argument, and the
      // caller's container serves instead.
      if (QORBaseContainerIsUsable(c)) return c;
    }
  }
  return GetBaseContainer(caller);
}

// A new kind-26 handle (one reference) for a box's base window; null when
// the box has none of its own.
CQORDispatchEx* NewBoxHandle(HWND owner, SharedHandle<QORBASEWINDOW> base) {
  if (!base.HasObject()) return nullptr;
  SharedHandle<DispatchMemberTable> noTable;
  // The owner travels as a DWORD; window handles carry no more than 32 significant bits, even in a
  // 64-bit process.
  return QORCreateSharedHandleObject(static_cast<DWORD>(reinterpret_cast<UINT_PTR>(owner)), kQORHandleKindWindow, base,
                                     noTable);
}

// The live box a handle argument stands for, with its record; null when
// the handle names no box (any more).
HWND BoxOfHandle(const VARIANT* arg, QORMESSAGEBOX** record) {
  *record = nullptr;
  if (arg == nullptr) return nullptr;
  SharedHandle<QORHANDLE> handle;
  QORHandleFromVariant(&handle, *arg);
  if (!QORHandleIsKind(kQORHandleKindWindow, handle)) return nullptr;
  BOOL valid = TRUE;
  // The handle stores an identity, so a base window that has since gone shows up as a failed
  // lookup and not as a stale pointer.
  SharedHandle<QORBASEWINDOW> base =
      SharedHandle<QORBASEWINDOW>::FromTemp(SharedHandleBase::FromRegistryIdEx(handle->identity, &valid));
  if (!valid || !base.HasObject()) return nullptr;
  const HWND box = base->window;
  // The base window record can outlive its window, so the window itself is tested before its box
  // record is looked up.
  if (box == nullptr || !IsWindow(box)) return nullptr;
  *record = MessageBoxFromWindow(box);
  // A live window of the same handle kind need not be a message box; without a box record it is
  // refused.
  return *record != nullptr ? box : nullptr;
}

// The container object of the box owner's container (null when gone).
IDispatch* OwnerContainerObject(const QORMESSAGEBOX* r) {
  // The owner field may hold -1 in place of a window. It becomes null before the search for a
  // container window.
  const HWND owner = r->owner != reinterpret_cast<HWND>(-1) ? r->owner : nullptr;
  SharedHandle<QORBASECONTAINER> c = GetBaseContainer(FindBaseContainerWindow(owner));
  CQORDispatchEx* ibc = NewQORIBCObject(c);
  return ibc != nullptr ? static_cast<IDispatch*>(static_cast<IDispatchEx*>(ibc)) : nullptr;
}

void ReturnList(VARIANT* result, JSARRAY* list) {
  if (result != nullptr) QORArgListToVariant(result, list);
}

// Even a bare code goes out as a list of one element, so script finds the code in the same place
// on success and on failure.
void ReturnCode(VARIANT* result, LONG code) {
  JSARRAY list;
  QORArgListAddInt(&list, code, QORARG_END);
  ReturnList(result, &list);
}

void AddOwnerObject(JSARRAY* list, const QORMESSAGEBOX* r) {
  IDispatch* ibc = OwnerContainerObject(r);
  if (ibc != nullptr) {
    QORArgListAddDispatch(list, ibc, QORARG_END);
    // The list has to hold a reference of its own, since the one from OwnerContainerObject ends
    // here.
    ibc->Release();
  } else {
    // A null takes the place of a missing container so that the elements after it keep their
    // positions.
    QORArgListAddNull(list);
  }
}

// Reads the 14 script arguments: container object, text, details, title, type, body, check box
// text, note, three labels, image, callback and value. CreateMessageBoxWindow takes them in
// another order, so follow the names and not the positions when changing either side.
HRESULT ShowBox(CQORDispatchEx* object, DISPPARAMS* params, VARIANT* result) {
  auto arg = [&](UINT i) { return QORHSArg(params, i); };
  SharedHandle<QORBASECONTAINER> c = ContainerOfArgument(arg(0), object->owner());
  // The box is owned by the browser window inside the container. Without a container it has no
  // owner.
  const HWND owner = c.HasObject() ? FindIEServerWindow(c->window) : nullptr;
  const std::string text = Text(arg(1));
  const std::string details = Text(arg(2));
  const std::string title = Text(arg(3));
  const DWORD type = arg(4) != nullptr ? static_cast<DWORD>(VariantToInt(*arg(4))) : 0;
  const std::string body = Text(arg(5));
  const std::string checkBox = Text(arg(6));
  const std::string note = Text(arg(7));
  const std::string label1 = Text(arg(8));
  const std::string label2 = Text(arg(9));
  const std::string label3 = Text(arg(10));
  // A plain name (no folder, drive, scheme, extension or variable) names
  // an image of the box's skin class ("alert", ...) and stays as it is;
  // anything else is a path.
  const std::string rawImage = Text(arg(11));
  // "alert" is a plain name, while "img/a.png" and "%x%" are paths. Empty text contains none of
  // these characters either, so it counts as plain and skips the path conversion.
  const bool plainName = rawImage.find_first_of("/\\:.%") == std::string::npos;
  const std::string image = plainName ? rawImage : PathText(arg(11));
  const std::string callback = Text(arg(12));
  VARIANT value;
  // VariantCopy clears its destination first, so the variant must be initialised before it is used
  // as one.
  VariantInit(&value);
  if (arg(13) != nullptr) VariantCopy(&value, arg(13));
  const bool modeless = (type & kMessageBoxModeless) != 0;
  int checked = 0;
  char* input = nullptr;
  const LONG_PTR answer = CreateMessageBoxWindow(
      owner, text.c_str(), details.c_str(), title.c_str(), type, modeless ? kMessageBoxOptionModeless : 0,
      label1.c_str(), label2.c_str(), label3.c_str(), body.c_str(), checkBox.c_str(), note.c_str(), image.c_str(),
      &checked, &input, &value, callback.c_str());
  VariantClear(&value);
  JSARRAY list;
  if (modeless) {
    SharedHandle<QORBASEWINDOW> base;
    // For a modeless box the return value is no button number but a pointer to a marshalled base
    // window, which is unpacked here. Zero means that no box was made.
    if (answer != 0) base = SharedHandle<QORBASEWINDOW>::FromMarshal(reinterpret_cast<QORHSMARSHAL*>(answer));
    CQORDispatchEx* handle = NewBoxHandle(owner, base);
    // Covers both a box that was not created and a handle that could not be made; script gets code
    // 2 for either.
    if (handle == nullptr) {
      ReturnCode(result, 2);
      return S_OK;
    }
    QORArgListAddInt(&list, 0, QORARG_END);
    QORArgListAddDispatch(&list, static_cast<IDispatch*>(static_cast<IDispatchEx*>(handle)), QORARG_END);
    handle->Release();
  } else if (answer == 0) {
    delete[] input;
    ReturnCode(result, 2);
    return S_OK;
  } else {
    // The modal answer is code, button, typed text and check state. Button 1 with "abc" typed and
    // the box unchecked gives 0, 1, "abc", "false"; the check state is text, not a boolean.
    QORArgListAddInt(&list, static_cast<LONG>(0), QORARG_END);
    QORArgListAddInt(&list, static_cast<LONG>(answer), QORARG_END);
    QORArgListAddString(&list, input != nullptr ? input : "");
    QORArgListAddString(&list, checked != 0 ? "true" : "false");
    delete[] input;
  }
  ReturnList(result, &list);
  return S_OK;
}

// The list starts with the code and then runs much like the arguments of ShowBox, except that the
// value stands before the callback here and after it there.
HRESULT GetInfo(DISPPARAMS* params, VARIANT* result) {
  QORMESSAGEBOX* r = nullptr;
  if (BoxOfHandle(QORHSArg(params, 0), &r) == nullptr) {
    ReturnCode(result, 2);
    return S_OK;
  }
  JSARRAY list;
  QORArgListAddInt(&list, 0, QORARG_END);
  AddOwnerObject(&list, r);
  for (const std::string* s : {&r->text, &r->details, &r->title}) QORArgListAddString(&list, s->c_str());
  QORArgListAddInt(&list, static_cast<LONG>(r->type), QORARG_END);
  for (const std::string* s : {&r->body, &r->checkBox, &r->link, &r->labels[0], &r->labels[1], &r->labels[2], &r->icon})
    QORArgListAddString(&list, s->c_str());
  // A box without a value reports an empty string, which keeps the callback in its place as the
  // last element.
  if (r->value.vt != VT_EMPTY) {
    QORArgListAddVariant(&list, &r->value);
  } else {
    QORArgListAddString(&list, "");
  }
  QORArgListAddString(&list, r->callback.c_str());
  ReturnList(result, &list);
  return S_OK;
}

HRESULT GetReturnInfo(DISPPARAMS* params, VARIANT* result) {
  QORMESSAGEBOX* r = nullptr;
  const HWND box = BoxOfHandle(QORHSArg(params, 0), &r);
  if (box == nullptr) {
    ReturnCode(result, 2);
    return S_OK;
  }
  // Must come before the list is built: the result, check state and input below are read from the
  // record, not from the window.
  CollectMessageBoxInput(box, r);
  JSARRAY list;
  QORArgListAddInt(&list, 0, QORARG_END);
  AddOwnerObject(&list, r);
  QORArgListAddInt(&list, r->result, QORARG_END);
  QORArgListAddInt(&list, r->checkState, QORARG_END);
  QORArgListAddString(&list, r->input.c_str());
  ReturnList(result, &list);
  return S_OK;
}

HRESULT SetInfo(DISPPARAMS* params, VARIANT* result) {
  QORMESSAGEBOX* r = nullptr;
  const std::string key = Text(QORHSArg(params, 1));
  // A dead box and an unknown key get the same code 2. "NoImage" is the one key known here, in
  // upper or lower case.
  if (BoxOfHandle(QORHSArg(params, 0), &r) == nullptr || StrCompareNoCase(key.c_str(), "NoImage") != 0) {
    ReturnCode(result, 2);
    return S_OK;
  }
  const VARIANT* value = QORHSArg(params, 2);
  // The flag can be set but not taken back: a false or missing value changes nothing and still
  // answers 0. The change goes into the record, so it counts for whatever reads the type
  // afterwards.
  if (value != nullptr && VariantToBool(*value)) r->type |= kMessageBoxTypeNoIcon;
  ReturnCode(result, 0);
  return S_OK;
}

// ---- echo and prompt ----

// Neither class has members: every name is unknown.
HRESULT NoMembers(CQORDispatchEx*, const WCHAR*, DWORD, DISPID* id) {
  if (id != nullptr) *id = DISPID_UNKNOWN;
  return DISP_E_UNKNOWNNAME;
}

// The common gate of both classes: the construct and destroy notifications
// do nothing; only a method call of the default member runs.
bool Gate(CQORDispatchEx* object, DISPID id, WORD flags, HRESULT* hr) {
  // A false return means that the caller must return *hr at once. Here that is S_OK, so creating
  // and destroying the object succeed without showing a box.
  if (object->inCallback() != 0) {
    *hr = S_OK;
    return false;
  }
  if (id != DISPID_VALUE || (flags & DISPATCH_METHOD) == 0) {
    *hr = DISP_E_MEMBERNOTFOUND;
    return false;
  }
  return true;
}

namespace QOREcho {

HRESULT LookupName(CQORDispatchEx* object, const WCHAR* name, DWORD grfdex, DISPID* id) {
  return NoMembers(object, name, grfdex, id);
}

HRESULT Invoke(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
               IServiceProvider*) {
  HRESULT hr = S_OK;
  if (!Gate(object, id, flags, &hr)) return hr;
  // Exactly one argument is accepted; a wrong count fails the call before a box appears.
  if (QORHSArgCount(params) != 1) return DISP_E_BADPARAMCOUNT;
  const std::string text = Text(QORHSArg(params, 0));
  const LONG_PTR answer =
      CreateMessageBoxWindow(object->owner(), text.c_str(), "", "%applicationname%, QOR Alert", 0, kEchoOptions, "", "",
                             "", "", "", "", "", nullptr, nullptr, nullptr, "");
  // The box is shown even if script ignores the answer; just the conversion to a boolean is
  // skipped.
  if (result != nullptr) {
    VariantInit(result);
    result->vt = VT_BOOL;
    result->boolVal = answer == kOkResult ? VARIANT_TRUE : VARIANT_FALSE;
  }
  return S_OK;
}

}  // namespace QOREcho

namespace QORPrompt {

HRESULT LookupName(CQORDispatchEx* object, const WCHAR* name, DWORD grfdex, DISPID* id) {
  return NoMembers(object, name, grfdex, id);
}

HRESULT Invoke(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
               IServiceProvider*) {
  HRESULT hr = S_OK;
  if (!Gate(object, id, flags, &hr)) return hr;
  const UINT count = QORHSArgCount(params);
  if (count > 2) return DISP_E_BADPARAMCOUNT;
  // Without a message the box shows an empty one; nothing past the given
  // arguments is read.
  const std::string message = count >= 1 ? Text(QORHSArg(params, 0)) : std::string();
  std::string answerDefault;
  // Text and numbers are taken as the default answer. Other types, such as null or an object,
  // leave the field empty.
  if (const VARIANT* d = count >= 2 ? QORHSArg(params, 1) : nullptr) {
    if (d->vt == VT_BSTR) {
      answerDefault = Text(d);
    } else if (IsNumericVariantType(d->vt)) {
      // Ample room: a 32-bit int needs at most 11 characters and the terminator.
      char number[33];
      std::snprintf(number, sizeof number, "%d", static_cast<int>(VariantToInt(*d)));
      answerDefault = number;
    }
  }
  // The body is a control description with the default in quotes; a default of 5 gives: EDIT, -1,
  // 20, 0, "5".
  const std::string body = "EDIT, -1, 20, 0, \"" + answerDefault + "\"";
  char* input = nullptr;
  const LONG_PTR answer =
      CreateMessageBoxWindow(object->owner(), message.c_str(), "", "QOR Prompt, QOR Prompt", kPromptType, 0, "", "", "",
                             body.c_str(), "", "", "", nullptr, &input, nullptr, "");
  if (result != nullptr) {
    VariantInit(result);
    // Null stands for any answer but OK, so script can tell a cancelled prompt from an empty text
    // that was confirmed.
    if (answer == kOkResult) {
      std::string text = input != nullptr ? input : "";
      if (text.size() > kPromptAnswerMax) text.resize(kPromptAnswerMax);
      result->vt = VT_BSTR;
      // The string passes to the caller, who frees it by clearing the variant.
      result->bstrVal = SysAllocString(Wide(text).c_str());
    } else {
      result->vt = VT_NULL;
    }
  }
  // Outside the test for a result, so the typed text is freed after a cancel or an ignored answer
  // too. Deleting null does nothing.
  delete[] input;
  return S_OK;
}

}  // namespace QORPrompt

// ---- callbacks ----

// The caller's callback runs in the owner's container with the box's handle
// and the event's name; false or the cancel action refuses.
LONG DeliverBoxEvent(QORMESSAGEBOX* r, QORMessageBoxEvent event) {
  SharedHandle<QORBASECONTAINER> c = GetBaseContainer(FindBaseContainerWindow(r->owner));
  // With no usable container there is nobody to ask, and 0 lets the event go ahead.
  if (!QORBaseContainerIsUsable(c)) return 0;
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(r->box);
  // The lookup may yield a base window that belongs to another window; the handle must stand for
  // this box or for none.
  if (base.HasObject() && base->window != r->box) base.Release();
  CQORDispatchEx* handle = NewBoxHandle(r->owner, base);
  JSARRAY args;
  if (handle != nullptr) {
    QORArgListAddDispatch(&args, static_cast<IDispatch*>(static_cast<IDispatchEx*>(handle)), QORARG_END);
    handle->Release();
  } else {
    // Holds the first place open so that the event name remains the callback's second argument.
    QORArgListAddNull(&args);
  }
  QORArgListAddString(&args, event == QORMessageBoxEvent::kOpen ? "QORMessageBoxOpen" : "QORMessageBoxClose");
  VARIANT answer;
  VariantInit(&answer);
  QORInvokeEvent(c->window, Wide(r->callback).c_str(), &args, &answer, QORAPC_EXPAND | QORAPC_NOIBC, nullptr, 0,
                 nullptr, SharedHandle<QORBASECONTAINER>());
  // Refusal has to be explicit. A callback that returns nothing leaves the variant empty, which
  // matches neither test, so the box opens or closes as asked.
  const bool refused = (answer.vt == VT_BOOL && answer.boolVal == VARIANT_FALSE) ||
                       (IsNumericVariantType(answer.vt) && VariantToInt(answer) == kMessageBoxActionCancel);
  VariantClear(&answer);
  return refused ? kMessageBoxActionCancel : 0;
}

// Script sees the same identity that BoxOfHandle resolves to find the box.
DWORD BoxHandleId(QORHANDLE* record) { return record->identity; }

}  // namespace message_box_members

HRESULT QORMessageBoxMembers(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                             EXCEPINFO*, IServiceProvider*) {
  using namespace message_box_members;
  // Names are bound to ids during construction; later calls arrive with the id alone.
  if (object->inCallback() == QORDISPEX_CONSTRUCTING) {
    CQORDispatchEx::RegisterMember(u"QORMessageBox", object, kMessageBoxId, QORMEMBER_METHOD);
    CQORDispatchEx::RegisterMember(u"QORGetMessageBoxInfo", object, kGetInfoId, QORMEMBER_METHOD);
    CQORDispatchEx::RegisterMember(u"QORGetMessageBoxReturnInfo", object, kGetReturnInfoId, QORMEMBER_METHOD);
    CQORDispatchEx::RegisterMember(u"QORSetMessageBoxInfo", object, kSetInfoId, QORMEMBER_METHOD);
    return S_OK;
  }
  HRESULT hr = S_OK;
  switch (id) {
    case kMessageBoxId:
      // Minimum and maximum are equal, so script must pass all 14 arguments, empty ones included.
      hr = QORHSCheckCall(flags, params, 14, 14);
      return hr != S_OK ? hr : ShowBox(object, params, result);
    case kGetInfoId:
      hr = QORHSCheckCall(flags, params, 1, 1);
      return hr != S_OK ? hr : GetInfo(params, result);
    case kGetReturnInfoId:
      hr = QORHSCheckCall(flags, params, 1, 1);
      return hr != S_OK ? hr : GetReturnInfo(params, result);
    case kSetInfoId:
      hr = QORHSCheckCall(flags, params, 3, 3);
      return hr != S_OK ? hr : SetInfo(params, result);
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
}

// Must run before a page uses echo or prompt or opens a box with a callback, since the classes and
// the event delivery are hooked up here.
void QORInstallMessageBoxMembers() {
  using namespace message_box_members;
  QORHSSetClassCallbacks(u"QOREcho", QOREcho::LookupName, QOREcho::Invoke);
  QORHSSetClassCallbacks(u"QORPrompt", QORPrompt::LookupName, QORPrompt::Invoke);
  QORSetMessageBoxEventProc(DeliverBoxEvent);
  QORHandleKindProcs boxes;
  boxes.id = BoxHandleId;
  QORHandleSetKindProcs(kQORHandleKindWindow, boxes);
}
