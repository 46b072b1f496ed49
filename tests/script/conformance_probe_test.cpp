// The call-form conformance probe over the script object classes that exist:
// every member is called as a method with 1100 empty arguments and read as a
// property; the form GetMemberProperties gives (what the script engine acts
// on) must be one the member accepts, and "dual" exactly when it accepts both.
#include "script/dispatch.h"
#include "script/member_table.h"
#include "script/return_data.h"
#include "script_fakes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

HRESULT Standard(CQORDispatchEx* object, const WCHAR* name, DWORD, DISPID* id) {
  return CQORDispatchEx::LookupMember(object, name, id);
}

HRESULT NoMembers(CQORDispatchEx*, DISPID, LCID, WORD, DISPPARAMS*, VARIANT* result, EXCEPINFO*, IServiceProvider*) {
  if (result) VariantInit(result);
  return DISP_E_MEMBERNOTFOUND;
}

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

void Probe(const char* label, CQORDispatchEx* object, std::vector<Finding>& findings, int& probed) {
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
    const HRESULT hrMethod = object->InvokeEx(id, 0x409, DISPATCH_METHOD, &many, &r, &ei, nullptr);
    const Answer asMethod = Classify(hrMethod);
    VariantClear(&r);
    SysFreeString(ei.bstrDescription);
    SysFreeString(ei.bstrSource);
    ei = EXCEPINFO{};
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    const HRESULT hrGet = object->InvokeEx(id, 0x409, DISPATCH_PROPERTYGET, &none, &r, &ei, nullptr);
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

class ConformanceProbe : public ComFixture {};

TEST_F(ConformanceProbe, EveryMemberAcceptsItsDeclaredForm) {
  std::vector<Finding> findings;
  int probed = 0;

  // A plain named object with results, an expando and the built-ins.
  CQORDispatchEx* plain = CQORDispatchEx::New(u"QORList", nullptr, Standard, NoMembers, 0x10001);
  ASSERT_NE(plain, nullptr);
  {
    Bstr name(u"myExpando");
    DISPID id = 0;
    ASSERT_EQ(plain->GetDispID(name, fdexNameEnsure | fdexNameCaseSensitive, &id), S_OK);
    VARIANT v;
    v.vt = VT_I4;
    v.lVal = 5;
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS dp{&v, &put, 1, 1};
    ASSERT_EQ(plain->InvokeEx(id, 0x409, DISPATCH_PROPERTYPUT, &dp, nullptr, nullptr, nullptr), S_OK);
  }
  Probe("QORList", plain, findings, probed);

  // Result objects with values of each kind, succeeded and failed.
  CQORDispatchEx* result = QORCreateReturnObject(nullptr, 0, 0, 0, QORRESULT_EQUAL);
  ASSERT_NE(result, nullptr);
  QORReturnAddInt(result, u"Count", 3);
  QORReturnAddString(result, u"Name", "x");
  QORReturnAddBool(result, u"Flag", TRUE);
  QORReturnAddNull(result, u"Nothing");
  QORReturnAddDispatch(result, u"Object", plain);
  Probe("QORReturn", result, findings, probed);
  CQORDispatchEx* failed = QORCreateFailedReturnObject(nullptr);
  ASSERT_NE(failed, nullptr);
  Probe("QORReturn (failed)", failed, findings, probed);

  // Known departures, pinned so that any change shows: Define and Based find
  // their container through the caller context, which these objects do not
  // get here, so they refuse both forms; the result members accept method
  // calls as well as reads while their script form is "property".
  const std::vector<std::string> known = {"Define: declared callable, refuses calls",
                                          "Based: declared readable, refuses reads",
                                          "Success: accepts both, not declared dual",
                                          "Error: accepts both, not declared dual",
                                          "ErrorCode: accepts both, not declared dual",
                                          "SystemErrorCode: accepts both, not declared dual",
                                          "ErrorDescription: accepts both, not declared dual"};
  for (const Finding& f : findings) {
    const std::string brief = f.member + ": " + f.problem.substr(0, f.problem.find(" ("));
    if (std::find(known.begin(), known.end(), brief) == known.end())
      ADD_FAILURE() << f.object << "." << f.member << ": " << f.problem;
  }
  EXPECT_EQ(findings.size(), 3 * known.size());
  EXPECT_GE(probed, 20);
  failed->Release();
  result->Release();
  plain->Release();
}

}  // namespace
