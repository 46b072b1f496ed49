// The call-form conformance probe: every member of an object is called as a
// method with 1100 empty arguments and read as a property; the form
// GetMemberProperties gives (what the script engine acts on) must be one the
// member accepts, and "dual" exactly when it accepts both.
#pragma once
#include "script/dispatch.h"
#include "script/member_table.h"
#include "script_fakes.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string Ascii(const std::u16string& s) { return std::string(s.begin(), s.end()); }

enum class Answer { kAccepted, kRefused };

Answer Classify(HRESULT hr) {
  return hr == DISP_E_MEMBERNOTFOUND || hr == DISP_E_TYPEMISMATCH ? Answer::kRefused : Answer::kAccepted;
}

// The names a member table holds (registered members and expandos), then the
// built-in names every object of these flags answers.
std::vector<std::u16string> MemberNames(CQORDispatchEx* object) {
  std::vector<std::u16string> names;
  if (LLList* list = object->table() ? object->table()->Members(false) : nullptr) {
    for (LLITEM* item = list->head; item; item = item->next)
      if (!QOREntryDeleted(item) && item->data && QOREntryKind(item) != QORENTRY_VALUE)
        names.emplace_back(static_cast<const WCHAR*>(item->data));
  }
  for (const char16_t* builtin : {u"Define", u"Based", u"QOROnReadyStateChange", u"QORReadyState", u"Success",
                                  u"Error", u"ErrorCode", u"SystemErrorCode", u"ErrorDescription"})
    names.emplace_back(builtin);
  return names;
}

struct Finding {
  std::string object;
  std::string member;
  std::string problem;
};

// `caller` is the service provider a page's script passes with its calls
// (the container's site), or null for a direct call.
void Probe(const char* label, CQORDispatchEx* object, std::vector<Finding>& findings, int& probed,
           IServiceProvider* caller = nullptr) {
  for (const std::u16string& name : MemberNames(object)) {
    Bstr b(name.c_str());
    DISPID id = 0;
    if (object->GetDispID(b, fdexNameCaseSensitive, &id) != S_OK) continue;  // not answered by this object
    ++probed;
    DWORD props = 0;
    const HRESULT mp = object->GetMemberProperties(id, fdexPropCanGet | fdexPropCanCall, &props);
    std::vector<VARIANT> empty(1100);
    for (auto& v : empty) VariantInit(&v);
    DISPPARAMS many{empty.data(), nullptr, static_cast<UINT>(empty.size()), 0};
    VARIANT r;
    VariantInit(&r);
    EXCEPINFO ei{};
    const HRESULT hrMethod = object->InvokeEx(id, 0x409, DISPATCH_METHOD, &many, &r, &ei, caller);
    const Answer asMethod = Classify(hrMethod);
    VariantClear(&r);
    SysFreeString(ei.bstrDescription);
    SysFreeString(ei.bstrSource);
    ei = EXCEPINFO{};
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    const HRESULT hrGet = object->InvokeEx(id, 0x409, DISPATCH_PROPERTYGET, &none, &r, &ei, caller);
    const Answer asGet = Classify(hrGet);
    VariantClear(&r);
    SysFreeString(ei.bstrDescription);
    SysFreeString(ei.bstrSource);
    const bool canCall = SUCCEEDED(mp) && (props & fdexPropCanCall);
    const bool canGet = SUCCEEDED(mp) && (props & fdexPropCanGet);
    std::string problem;
    if (FAILED(mp)) problem = "no form";
    else if (canCall && asMethod == Answer::kRefused) problem = "declared callable, refuses calls";
    else if (canGet && asGet == Answer::kRefused) problem = "declared readable, refuses reads";
    else if (!canCall && !canGet) problem = "declares neither form";
    else if (asMethod == Answer::kAccepted && asGet == Answer::kAccepted && !(canCall && canGet))
      problem = "accepts both, not declared dual";
    char codes[64];
    std::snprintf(codes, sizeof codes, " (form 0x%lx, call 0x%08x, get 0x%08x)", static_cast<unsigned long>(props),
                  static_cast<unsigned>(hrMethod), static_cast<unsigned>(hrGet));
    if (!problem.empty()) findings.push_back({label, Ascii(name), problem + codes});
  }
}

}  // namespace
