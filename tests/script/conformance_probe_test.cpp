// The call-form conformance probe over the script object classes that exist:
// every member is called as a method with 1100 empty arguments and read as a
// property; the form GetMemberProperties gives (what the script engine acts
// on) must be one the member accepts, and "dual" exactly when it accepts both.
#include "conformance_probe.h"

#include "script/dispatch.h"
#include "script/return_data.h"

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
