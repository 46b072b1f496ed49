// Shared helpers of the file-system group's members: argument conversion,
// array results and the member table entry.
#pragma once
#include "script/dispatch.h"
#include "script/return_data.h"
#include "services/shared_helpers.h"

#include <plat/ole.h>
#include <plat/types.h>

#include <cstddef>

namespace qorfs {

// One call of a member.
struct Call {
  CQORDispatchEx* object;
  DISPPARAMS* params;
  VARIANT* result;
};

using MemberProc = HRESULT (*)(const Call& call);
struct Member {
  const char16_t* name;
  DISPID id;
  UINT minArgs;
  UINT maxArgs;
  MemberProc run;
  // Arguments converted as paths (bit i: argument i). A path longer than
  // MAX_PATH characters is refused before the member runs: 2 for a member
  // with a number result, else [2].
  unsigned paths = 0;
  bool numberResult = false;
};
// The members of each part of the group, ending with a null name.
extern const Member kStreamMembers[];
extern const Member kFileMembers[];
extern const Member kFolderMembers[];

// A process-heap text that frees itself; never null to its readers.
class HeapText {
 public:
  explicit HeapText(char* text = nullptr) : text_(text) {}
  ~HeapText();
  HeapText(HeapText&& other) noexcept : text_(other.text_) { other.text_ = nullptr; }
  HeapText(const HeapText&) = delete;
  HeapText& operator=(const HeapText&) = delete;
  const char* c_str() const { return text_ != nullptr ? text_ : ""; }
  bool empty() const { return text_ == nullptr || *text_ == 0; }
  std::size_t size() const;

 private:
  char* text_;
};

// Argument i converted as a text (VariantToAnsi), as a path (variables
// expanded, file-system form), as a raw path (without the file-system form)
// or as a number. An absent argument gives an empty text or 0.
HeapText ArgText(const Call& call, UINT i);
HeapText ArgPath(const Call& call, UINT i);
LONG ArgInt(const Call& call, UINT i);

// An array result built value by value.
class Result {
 public:
  Result& Int(LONG value);
  Result& UInt(ULONG value);
  Result& Double(double value);
  Result& Bool(BOOL value);
  Result& Text(const char* text);
  Result& Wide(const WCHAR* text);
  Result& Dispatch(IDispatch* object);
  // Writes the array into the call's result (when there is one).
  HRESULT Send(const Call& call);

 private:
  JSARRAY list_;
};

// [0], [2] and [2, error] (the error as an unsigned number).
HRESULT ReturnOk(const Call& call);
HRESULT ReturnFail(const Call& call);
HRESULT ReturnError(const Call& call, DWORD error);
// A number result.
HRESULT ReturnNumber(const Call& call, LONG value);

}  // namespace qorfs
