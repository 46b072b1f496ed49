// Helpers the table-driven script members of the host share: the member
// table and its call check, the argument readers and the list results.
#pragma once

#include "core/handle.h"
#include "core/variant.h"
#include "htmlhost/members/qorhs_window_group.h"
#include "script/qorhs.h"
#include "script/return_data.h"
#include "ui/container_record.h"
#include "ui/window_helpers.h"

#include <plat/heap.h>
#include <plat/ole.h>

#include <span>
#include <string>

namespace qor_member {

// One method of a member table and the argument counts it takes.
struct Method {
  const char16_t* name;
  DISPID id;
  UINT minArgs;
  UINT maxArgs;
};

// The part of a call every table-driven member part shares. While the
// object is being built it registers the table's methods and sets
// *registered. Otherwise it finds the called member (DISP_E_MEMBERNOTFOUND
// when the table lacks it) and checks the call against its argument counts;
// *found is the member when that passes.
inline HRESULT CheckTableCall(CQORDispatchEx* object, std::span<const Method> table, DISPID id, WORD flags,
                              DISPPARAMS* params, bool* registered, const Method** found = nullptr) {
  *registered = false;
  if (object->inCallback() == QORDISPEX_CONSTRUCTING) {
    for (const Method& m : table) CQORDispatchEx::RegisterMember(m.name, object, m.id, QORMEMBER_METHOD);
    *registered = true;
    return S_OK;
  }
  const Method* member = nullptr;
  for (const Method& m : table) {
    if (m.id == id) member = &m;
  }
  if (member == nullptr) return DISP_E_MEMBERNOTFOUND;
  if (found != nullptr) *found = member;
  return QORHSCheckCall(flags, params, member->minArgs, member->maxArgs);
}

// A value as ANSI text; empty for a missing value.
inline std::string Text(const VARIANT* v) {
  if (v == nullptr) return "";
  char* a = VariantToAnsi(*v, 0);
  std::string out = a != nullptr ? a : "";
  if (a != nullptr) HeapFree(GetProcessHeap(), 0, a);
  return out;
}

// Argument i, or an empty value when the call has fewer.
inline VARIANT Value(const DISPPARAMS* params, UINT i) {
  const VARIANT* v = QORHSArg(params, i);
  if (v != nullptr) return *v;
  VARIANT empty;
  VariantInit(&empty);
  return empty;
}
inline LONG Int(const DISPPARAMS* params, UINT i) { return VariantToInt(Value(params, i)); }
// The 16-bit boolean field as it lies, whatever the type.
inline bool RawFlag(const DISPPARAMS* params, UINT i) {
  const VARIANT* v = QORHSArg(params, i);
  return v != nullptr && v->boolVal != 0;
}

// The container an optional window argument names; the caller's own when
// it is left out.
inline SharedHandle<QORBASECONTAINER> Target(const DISPPARAMS* params, UINT i, HWND caller) {
  if (QORHSArgCount(params) > i) return QORScriptObjectContainer(QORHSArg(params, i), caller);
  return GetBaseContainer(FindBaseContainerWindow(caller));
}
// The top-level window of a usable container; null otherwise.
inline HWND TopOf(const SharedHandle<QORBASECONTAINER>& c) {
  return QORBaseContainerIsUsable(c) ? GetTopLevelWindow(c->window) : nullptr;
}

// A member that answers one code: its argument counts and what works the
// code out for the calling window.
struct CodeMethod {
  DISPID id;
  UINT minArgs;
  UINT maxArgs;
  LONG (*answer)(const DISPPARAMS* params, HWND caller);
};

// Answers a call whose member is in the table: checks the argument counts
// (*hr is their verdict) and writes the member's code. False when the table
// lacks the member.
inline bool AnswerCodeMethod(std::span<const CodeMethod> table, DISPID id, WORD flags, DISPPARAMS* params,
                             HWND caller, VARIANT* result, HRESULT* hr) {
  for (const CodeMethod& m : table) {
    if (m.id != id) continue;
    *hr = QORHSCheckCall(flags, params, m.minArgs, m.maxArgs);
    if (*hr == S_OK) QORHSReturnInt(result, m.answer(params, caller));
    return true;
  }
  return false;
}

// The list result written to the result (when there is one).
inline void WriteList(VARIANT* result, JSARRAY* list) {
  if (result != nullptr) QORArgListToVariant(result, list);
}
// The list result [2]: the call failed.
inline void WriteFailure(VARIANT* result) {
  JSARRAY list;
  QORArgListAddUInt(&list, 2, QORARG_END);
  WriteList(result, &list);
}

}  // namespace qor_member
