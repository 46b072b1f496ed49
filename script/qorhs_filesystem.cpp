// The file-system group's callback and shared member helpers.
#include "script/qorhs_filesystem.h"

#include "core/variant.h"
#include "script/qorhs.h"
#include "script/qorhs_fs_common.h"

#include <plat/file.h>
#include <plat/heap.h>

#include <cstring>

namespace qorfs {

// Runs the file-system calls of the QORHS object from three member tables.
// QORHSInvokeFileSystemGroup finds the entry for a DISPID, checks container, call form, argument
// count and path lengths, then hands a Call to the entry's function. That function can read its
// arguments through ArgText, ArgPath and ArgInt and answer through Result or ReturnNumber, which
// return S_OK even for a failure, since that travels in the result value. Converted texts belong
// to a HeapText, whose destructor uses HeapFree, so a pointer given to it must come from the
// process heap.
HeapText::~HeapText() {
  if (text_ != nullptr) HeapFree(GetProcessHeap(), 0, text_);
}

std::size_t HeapText::size() const { return text_ != nullptr ? std::strlen(text_) : 0; }

HeapText ArgText(const Call& call, UINT i) {
  const VARIANT* v = QORHSArg(call.params, i);
  return HeapText(v != nullptr ? VariantToAnsi(*v, 0) : nullptr);
}

HeapText ArgPath(const Call& call, UINT i) {
  const VARIANT* v = QORHSArg(call.params, i);
  return HeapText(v != nullptr ? VariantToPath(*v, 0, TRUE) : nullptr);
}

// An absent or null argument reads as 0, so a member cannot tell it from a written 0.
LONG ArgInt(const Call& call, UINT i) {
  const VARIANT* v = QORHSArg(call.params, i);
  return v != nullptr ? VariantToInt(*v) : 0;
}

Result& Result::Int(LONG value) {
  QORArgListAddInt(&list_, value, QORARG_END);
  return *this;
}
Result& Result::UInt(ULONG value) {
  QORArgListAddUInt(&list_, value, QORARG_END);
  return *this;
}
Result& Result::Double(double value) {
  QORArgListAddDouble(&list_, QORARG_END, value);
  return *this;
}
Result& Result::Bool(BOOL value) {
  QORArgListAddBool(&list_, value, QORARG_END);
  return *this;
}
// A null text still takes its slot as an empty one, so the values after it keep their index.
Result& Result::Text(const char* text) {
  QORArgListAddString(&list_, text != nullptr ? text : "");
  return *this;
}
Result& Result::Wide(const WCHAR* text) {
  QORArgListAddBSTR(&list_, text != nullptr ? text : u"", QORARG_END);
  return *this;
}
Result& Result::Dispatch(IDispatch* object) {
  QORArgListAddDispatch(&list_, object, QORARG_END);
  return *this;
}
// Without a result variant the array is dropped and the call still succeeds.
HRESULT Result::Send(const Call& call) {
  if (call.result != nullptr) {
    VariantClear(call.result);
    QORArgListToVariant(call.result, &list_);
  }
  return S_OK;
}

HRESULT ReturnOk(const Call& call) { return Result().Int(0).Send(call); }
HRESULT ReturnFail(const Call& call) { return Result().Int(2).Send(call); }
// Callers pass GetLastError() as the argument, so the code is read before this Result is built or
// the caller's texts are freed, either of which could change it. Error 3 gives [2, 3].
HRESULT ReturnError(const Call& call, DWORD error) { return Result().Int(2).UInt(error).Send(call); }
HRESULT ReturnNumber(const Call& call, LONG value) {
  QORHSReturnInt(call.result, value);
  return S_OK;
}

namespace {
// The first entry with the id wins, in the order stream, file, folder, so an id used twice would
// hide the later entry.
const Member* FindMember(DISPID id) {
  for (const Member* table : {kStreamMembers, kFileMembers, kFolderMembers})
    for (const Member* m = table; m->name != nullptr; ++m)
      if (m->id == id) return m;
  return nullptr;
}
}  // namespace

}  // namespace qorfs

HRESULT QORHSInvokeFileSystemGroup(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS* params,
                                   VARIANT* result, EXCEPINFO*, IServiceProvider*) {
  if (object->inCallback() == QORDISPEX_CONSTRUCTING) {
    for (const qorfs::Member* table : {qorfs::kStreamMembers, qorfs::kFileMembers, qorfs::kFolderMembers})
      for (const qorfs::Member* m = table; m->name != nullptr; ++m)
        CQORDispatchEx::RegisterMember(m->name, object, m->id, QORMEMBER_METHOD);
    return S_OK;
  }
  if (object->inCallback() == QORDISPEX_DESTROYING) return S_OK;
  const qorfs::Member* member = qorfs::FindMember(id);
  if (member == nullptr || !QORHSContainerUsable(object->owner())) return DISP_E_MEMBERNOTFOUND;
  const HRESULT hr = QORHSCheckCall(flags, params, member->minArgs, member->maxArgs);
  if (hr != S_OK) return hr;
  if (result != nullptr) VariantInit(result);
  const qorfs::Call call{object, params, result};
  // Bit i of paths stands for argument i, so 3 checks arguments 0 and 1. What is measured is the
  // converted path, after its variables are expanded, not the text script wrote. A length of
  // exactly MAX_PATH passes and still fits a buffer of MAX_PATH + 1 with its terminator. The
  // member converts the argument again for itself.
  for (UINT i = 0; i < 8; ++i) {
    if (!(member->paths & (1u << i))) continue;
    if (qorfs::ArgPath(call, i).size() > MAX_PATH)
      return member->numberResult ? qorfs::ReturnNumber(call, 2) : qorfs::ReturnFail(call);
  }
  return member->run(call);
}

void QORHSInstallFileSystemGroup() { QORHSSetGroupCallback(QORHS_GROUP_FILESYSTEM, QORHSInvokeFileSystemGroup); }
