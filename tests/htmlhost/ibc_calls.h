// Calls of script members as page script makes them, for the tests of the
// QORIBC and QORContainer objects.
#pragma once
#include "script_fakes.h"

#include <plat/ole.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

namespace ibc_calls {

// Script-order arguments that clear themselves.
class IbcArgs {
 public:
  IbcArgs() = default;
  IbcArgs(std::initializer_list<VARIANT> values) : values_(values) {}
  IbcArgs(const IbcArgs&) = delete;
  IbcArgs& operator=(const IbcArgs&) = delete;
  ~IbcArgs() {
    for (VARIANT& v : values_) VariantClear(&v);
  }
  std::vector<VARIANT>& values() { return values_; }

 private:
  std::vector<VARIANT> values_;
};

inline VARIANT IbcText(const std::string& s) {
  const std::u16string w(s.begin(), s.end());
  return script_fakes::Text(w.c_str());
}

// Calls a member: a put passes the first argument as the named put value.
inline HRESULT IbcInvoke(IDispatchEx* object, DISPID id, WORD flags, IbcArgs& args, VARIANT* out, IServiceProvider* caller) {
  std::vector<VARIANT> reversed(args.values().rbegin(), args.values().rend());
  DISPID put = DISPID_PROPERTYPUT;
  const bool isPut = (flags & DISPATCH_PROPERTYPUT) != 0;
  DISPPARAMS p{reversed.empty() ? nullptr : reversed.data(), isPut ? &put : nullptr,
               static_cast<UINT>(reversed.size()), isPut ? 1u : 0u};
  if (out != nullptr) VariantInit(out);
  return object->InvokeEx(id, 0, flags, &p, out, nullptr, caller);
}

// A call's outcome as text: "hr:0x..." for a failure, else the result.
inline std::string IbcOutcome(IDispatchEx* object, DISPID id, WORD flags, IbcArgs& args, IServiceProvider* caller) {
  VARIANT out;
  const HRESULT hr = IbcInvoke(object, id, flags, args, &out, caller);
  std::string text;
  if (hr != S_OK) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "hr:0x%08X", static_cast<unsigned>(hr));
    text = buffer;
  } else {
    text = script_fakes::Describe(out);
  }
  VariantClear(&out);
  return text;
}

inline std::string IbcHr(HRESULT hr) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "hr:0x%08X", static_cast<unsigned>(hr));
  return buffer;
}

}  // namespace ibc_calls
