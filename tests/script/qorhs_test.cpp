// The QORHS object without a container host: registration and dispatch
// through the member groups in their order, the container checks, and the
// member conventions every group uses.
#include "script/qorhs.h"

#include "script/dispatch.h"
#include "script_fakes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string>* g_trace = nullptr;
QORHSContainerState g_container;

bool FakeContainer(HWND, QORHSContainerState* state) {
  *state = g_container;
  return true;
}

// The application group owns 1008 (and answers 7), the sound group owns 21000.
HRESULT ApplicationGroup(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                         EXCEPINFO*, IServiceProvider*) {
  if (object->inCallback() == QORDISPEX_CONSTRUCTING) {
    g_trace->push_back("register application");
    CQORDispatchEx::RegisterMember(u"QORHSSetExitCode", object, 1008, QORMEMBER_METHOD);
    return S_OK;
  }
  g_trace->push_back("application " + std::to_string(id));
  if (id != 1008) return DISP_E_MEMBERNOTFOUND;
  const HRESULT hr = QORHSCheckCall(flags, params, 1, 1);
  if (hr != S_OK) return hr;
  QORHSReturnInt(result, 7);
  return S_OK;
}

HRESULT SoundGroup(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO*, IServiceProvider*) {
  if (object->inCallback() == QORDISPEX_CONSTRUCTING) {
    g_trace->push_back("register sound");
    CQORDispatchEx::RegisterMember(u"QORPlaySound", object, 21000, QORMEMBER_METHOD);
    return S_OK;
  }
  g_trace->push_back("sound " + std::to_string(id));
  if (id != 21000) return DISP_E_MEMBERNOTFOUND;
  const HRESULT hr = QORHSCheckCall(flags, params, 0, 2);
  if (hr != S_OK) return hr;
  QORHSReturnInt(result, 9);
  return S_OK;
}

class QorhsObjectTest : public ComFixture {
 protected:
  void SetUp() override {
    ComFixture::SetUp();
    g_trace = &trace_;
    g_container = QORHSContainerState{true, true, 0x100000};
    previousProbe_ = QORHSSetContainerProbe(FakeContainer);
    previousApplication_ = QORHSSetGroupCallback(QORHS_GROUP_APPLICATION, ApplicationGroup);
    previousSound_ = QORHSSetGroupCallback(QORHS_GROUP_SOUND, SoundGroup);
  }
  void TearDown() override {
    QORHSSetGroupCallback(QORHS_GROUP_SOUND, previousSound_);
    QORHSSetGroupCallback(QORHS_GROUP_APPLICATION, previousApplication_);
    QORHSSetContainerProbe(previousProbe_);
    g_trace = nullptr;
    ComFixture::TearDown();
  }
  static HRESULT Lookup(CQORDispatchEx* o, const char16_t* name, DISPID* id) {
    Bstr b(name);
    return o->GetDispID(b, fdexNameCaseSensitive, id);
  }

  std::vector<std::string> trace_;
  QORHSContainerProbe previousProbe_ = nullptr;
  QORInvokeProc previousApplication_ = nullptr;
  QORInvokeProc previousSound_ = nullptr;
};

TEST_F(QorhsObjectTest, GroupsRegisterInOrderAndAnswerTheirOwnIds) {
  CQORDispatchEx* o = QORHSCreateObject(nullptr);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(trace_, (std::vector<std::string>{"register application", "register sound"}));
  DISPID id = 0;
  EXPECT_EQ(Lookup(o, u"QORPlaySound", &id), S_OK);
  EXPECT_EQ(id, 21000);
  EXPECT_EQ(Lookup(o, u"QORGetDebugMethod", &id), S_OK);
  EXPECT_EQ(id, DISPID_QORHS_GETDEBUGMETHOD);

  trace_.clear();
  VARIANT r;
  VariantInit(&r);
  Args none;
  // The sound group is asked after the application group declined.
  EXPECT_EQ(o->InvokeEx(21000, 0, DISPATCH_METHOD, none.Method(), &r, nullptr, nullptr), S_OK);
  EXPECT_EQ(r.lVal, 9);
  EXPECT_EQ(trace_, (std::vector<std::string>{"application 21000", "sound 21000"}));
  // The first answer other than "not mine" ends the search, errors included.
  trace_.clear();
  EXPECT_EQ(o->InvokeEx(1008, 0, DISPATCH_METHOD, none.Method(), &r, nullptr, nullptr), DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(trace_, (std::vector<std::string>{"application 1008"}));
  // A member read as a property goes on through the groups and is not found.
  trace_.clear();
  EXPECT_EQ(o->InvokeEx(1008, 0, DISPATCH_PROPERTYGET, none.Method(), &r, nullptr, nullptr), DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(trace_, (std::vector<std::string>{"application 1008", "sound 1008"}));
  // Registered names no group answers, and construct calls.
  EXPECT_EQ(o->InvokeEx(DISPID_QORHS_SETDEBUGMETHOD, 0, DISPATCH_METHOD, none.Method(), &r, nullptr, nullptr),
            DISP_E_MEMBERNOTFOUND);
  trace_.clear();
  EXPECT_EQ(o->InvokeEx(21000, 0, DISPATCH_CONSTRUCT, none.Method(), &r, nullptr, nullptr), DISP_E_UNKNOWNINTERFACE);
  EXPECT_TRUE(trace_.empty());
  // A container that is closing answers nothing and asks no group.
  g_container.usable = false;
  EXPECT_EQ(o->InvokeEx(21000, 0, DISPATCH_METHOD, none.Method(), &r, nullptr, nullptr), DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(o->InvokeEx(DISPID_QORHS_GETVERSION, 0, DISPATCH_METHOD, none.Method(), &r, nullptr, nullptr),
            DISP_E_MEMBERNOTFOUND);
  EXPECT_TRUE(trace_.empty());
  VariantClear(&r);
  o->Release();
}

TEST_F(QorhsObjectTest, NamesNeedTheApiFlagExceptTheEarlyTwo) {
  CQORDispatchEx* o = QORHSCreateObject(nullptr);
  ASSERT_NE(o, nullptr);
  g_container.flags = 0;
  DISPID id = 0;
  EXPECT_EQ(Lookup(o, u"QORPlaySound", &id), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(id, DISPID_UNKNOWN);
  EXPECT_EQ(Lookup(o, u"QORGetVersion", &id), S_OK);
  EXPECT_EQ(id, DISPID_QORHS_GETVERSION);
  EXPECT_EQ(Lookup(o, u"QORGetEnvironmentData", &id), S_OK);
  EXPECT_EQ(id, DISPID_QORHS_GETENVIRONMENTDATA);
  // The early names are exact: another case goes through the table.
  EXPECT_EQ(Lookup(o, u"qorgetversion", &id), DISP_E_UNKNOWNNAME);
  o->Release();
}

TEST(QorhsConventions, CallFormCountAndArguments) {
  struct Case {
    WORD flags;
    UINT args;
    UINT min, max;
    HRESULT hr;
  } cases[] = {
      {DISPATCH_METHOD, 0, 0, 0, S_OK},
      {DISPATCH_METHOD | DISPATCH_PROPERTYGET, 2, 1, 2, S_OK},
      {DISPATCH_PROPERTYGET, 1, 0, 2, DISP_E_MEMBERNOTFOUND},
      {DISPATCH_PROPERTYPUT, 1, 0, 2, DISP_E_MEMBERNOTFOUND},
      {DISPATCH_METHOD, 0, 1, 2, DISP_E_BADPARAMCOUNT},
      {DISPATCH_METHOD, 3, 1, 2, DISP_E_BADPARAMCOUNT},
  };
  for (const Case& k : cases) {
    std::vector<VARIANT> values(k.args);
    for (auto& v : values) v = VInt(1);
    Args a(values);
    EXPECT_EQ(QORHSCheckCall(k.flags, a.Method(), k.min, k.max), k.hr) << k.flags << " " << k.args;
  }
  // Named arguments (DISPID_THIS) are not counted; null and absent read as absent.
  VARIANT values[3];
  values[0] = VInt(5);  // named "this", first in DISPPARAMS
  VariantInit(&values[1]);
  values[1].vt = VT_NULL;  // second script argument
  values[2] = VInt(3);     // first script argument
  DISPID named = DISPID_THIS;
  DISPPARAMS p{values, &named, 3, 1};
  EXPECT_EQ(QORHSArgCount(&p), 2u);
  ASSERT_NE(QORHSArg(&p, 0), nullptr);
  EXPECT_EQ(QORHSArg(&p, 0)->lVal, 3);
  EXPECT_EQ(QORHSArg(&p, 1), nullptr);
  EXPECT_EQ(QORHSArg(&p, 2), nullptr);
  EXPECT_EQ(QORHSArgCount(nullptr), 0u);
}

}  // namespace
