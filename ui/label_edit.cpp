/*
 * Turns script's answers to label editing into the numbers that a list or tree control expects.
 * LabelEditStart and LabelEditEnd build the entry data through EntryData, fire their event
 * synchronously through the sink and clear the result before they return.
 */
#include "ui/label_edit.h"

#include <plat/user.h>

#include <string>

#include "core/variant.h"
#include "script/return_data.h"
#include "startup/object_args.h"
#include "ui/control_notify.h"
#include "ui/subclass.h"

namespace {

void EntryData(JSARRAY* data, LabelOwner owner, DWORD entry, const char* custom) {
  if (owner == LabelOwner::ListRow) QORArgListAddInt(data, static_cast<LONG>(entry), QORARG_END);
  else QORArgListAddUInt(data, entry, QORARG_END);
  QORArgListAddString(data, custom != nullptr ? custom : "");
}

// Script may hand its result back by reference, so the type is read through one such level;
// otherwise a referenced false would not be seen as a boolean.
VARTYPE BaseType(const VARIANT& v) {
  if (v.vt == (VT_BYREF | VT_VARIANT) && v.pvarVal != nullptr) return v.pvarVal->vt;
  return static_cast<VARTYPE>(v.vt & ~VT_BYREF);
}

}  // namespace

LRESULT LabelEditStart(ControlEventSink* sink, HWND edit, HWND control, LabelOwner owner, DWORD entry,
                       const char* custom) {
  if (sink == nullptr) return 0;
  JSARRAY data;
  EntryData(&data, owner, entry, custom);
  VARIANT result;
  VariantInit(&result);
  if (!sink->FireSync(control, u"onbeforelabeledit", &data, &result)) return 0;
  LRESULT answer = 0;
  const VARTYPE type = BaseType(result);
  // Only a real boolean false cancels. An empty result or the number 0 lets editing go on.
  if (type == VT_BOOL && !VariantToBool(result)) {
    answer = 1;
  } else if (type == VT_BSTR && edit != nullptr && IsWindow(edit)) {
    SubclassChildWindows(edit, 0);
    SetWindowTextA(edit, ScriptArgAnsi(&result).c_str());
  }
  VariantClear(&result);
  return answer;
}

LRESULT LabelEditEnd(ControlEventSink* sink, const char* newText, const char* custom, HWND control,
                     LabelOwner owner, DWORD entry) {
  if (sink == nullptr) return 0;
  JSARRAY data;
  EntryData(&data, owner, entry, custom);
  if (newText != nullptr) QORArgListAddString(&data, newText);
  else QORArgListAddNull(&data);
  VARIANT result;
  VariantInit(&result);
  const bool fired = sink->FireSync(control, u"onafterlabeledit", &data, &result);
  // An event that did not fire counts as a refusal, so the new text is not taken.
  const LRESULT answer = fired && VariantToBool(result) ? 1 : 0;
  VariantClear(&result);
  return answer;
}
