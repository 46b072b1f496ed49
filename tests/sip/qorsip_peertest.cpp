// An account made, configured, started and stopped through InvokeEx alone,
// against a SIPp registrar that challenges with 401.
#include <plat/ole.h>
#include <plat/user.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/netaddr.h"
#include "core/variant.h"
#include "htmlhost/browser_container.h"
#include "qorsip_fixture.h"
#include "register_fixture.h"
#include "script/variant_bridge.h"
#include "sip/sip_qorsip.h"
#include "testing/test_dir.h"

using namespace qorsiptest;
using namespace sipregister;

namespace {

// Reads a property by name as an unsigned number. A value of another type, or a name that does not
// resolve, gives 0xDEADBEEF, which cannot equal a port number and so fails those comparisons.
ULONG ReadUInt(CQORDispatchEx* o, const WCHAR* name) {
  DISPID id = 0;
  BSTR b = SysAllocString(name);
  o->GetDispID(b, fdexNameCaseSensitive, &id);
  SysFreeString(b);
  VARIANT v;
  VariantInit(&v);
  Call(o, id, DISPATCH_PROPERTYGET, {}, &v);
  return v.vt == VT_UI4 ? v.ulVal : 0xDEADBEEFu;
}

class QorsipSippTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterEnvironment::Start(); }
  static void TearDownTestSuite() { RegisterEnvironment::Stop(); }
  void SetUp() override {
    QORHS_NEED_PROGRAMS("sipp", "ss");
    // COM is initialised before the constructor object is made, and TearDown undoes the steps in
    // reverse: object, window, COM.
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    window_ = OpenContainerWindow("QorsipPeerContainer");
    ctor_ = NewQorsipConstructor(window_);
  }
  void TearDown() override {
    // ctor_ is still null when SetUp stopped early, for instance because a needed program is
    // absent.
    if (ctor_) ctor_->Release();
    CloseContainerWindow(window_);
    CoUninitialize();
  }
  HWND window_ = nullptr;
  CQORDispatchEx* ctor_ = nullptr;
};

TEST_F(QorsipSippTest, AccountRegistersAndUnregistersThroughInvokeEx) {
  const int port = FreePort(SOCK_DGRAM);
  const std::string log = qorhs::testing::TestDir() + "/sipp_qorsip_register.log";
  Background sipp(Sipp("register.xml", 1, port, log));
  ASSERT_TRUE(WaitFor([&] { return PortInUse(1, port); }, 10000));
  sipagent::LogCapture capture;

  VARIANT made;
  VariantInit(&made);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  // DISPATCH_CONSTRUCT on DISPID_VALUE is how a script engine carries out new QORSIP() without
  // arguments.
  ASSERT_EQ(ctor_->InvokeEx(DISPID_VALUE, 0, DISPATCH_CONSTRUCT, &none, &made, nullptr, nullptr), S_OK);
  // account holds a reference of its own, so it stays valid after the VARIANT is cleared and is
  // released at the end of the test.
  CQORDispatchEx* account = QORVariantToDispatchEx(made);
  VariantClear(&made);
  ASSERT_NE(account, nullptr);
  SIPHandle root = SIPTransactionFromDispatch(account);
  auto container = std::make_shared<sipagent::FakeContainer>();
  // The document's event target: what the page's container supplies.
  root->settings.container = container;

  // These are the settings the page test makes by name: user, domain, display name and password,
  // then the registrar's port and two switches set to 1. They must be in place before the listener
  // starts.
  const std::pair<DISPID, VARIANT> puts[] = {
      {110, VText(u"alice")}, {113, VText(u"127.0.0.1")}, {109, VText(u"Alice")},
      {112, VText(u"secret")}, {124, VInt(port)},          {116, VInt(1)},
      {115, VInt(1)}};
  for (const auto& [id, value] : puts) ASSERT_EQ(Call(account, id, DISPATCH_PROPERTYPUT, {value}, nullptr), S_OK);
  // The range is the eleven ports from first to first + 10, so another program taking first in the
  // meantime does not make the call fail.
  const int first = FreePort(SOCK_DGRAM);
  VARIANT r;
  VariantInit(&r);
  ASSERT_EQ(Call(account, 125, DISPATCH_METHOD, {VInt(first), VInt(first + 10)}, &r), S_OK);
  EXPECT_GE(r.lVal, first);
  EXPECT_LE(r.lVal, first + 10);
  // r is reused by the calls below, so the port is kept for the later ListenerPort check.
  const LONG localPort = r.lVal;

  ASSERT_EQ(Call(account, 10, DISPATCH_METHOD, {VInt(0)}, &r), S_OK);
  EXPECT_EQ(r.lVal, 0);
  // StartListener returns before the 401 exchange is over, so registration is awaited on the
  // transaction itself.
  ASSERT_TRUE(WaitFor([&] { return root->transport.Registered == 1; }, 10000)) << Lines(capture);

  // Every event carries the account's object first, then the code.
  std::vector<sipagent::FakeContainer::Call> calls = container->Calls();
  ASSERT_FALSE(calls.empty());
  for (const auto& c : calls) {
    ASSERT_GE(c.args.size(), 2u) << c.name;
    EXPECT_EQ(c.args[0].kind, SIPEventArg::kSIPObject) << c.name;
    // A SIP object travels in an event as a registry id, which is turned back into a handle here.
    // It must be the account or a transaction based directly on it, such as one made for a single
    // request.
    SharedHandleBase* temp = SharedHandleBase::FromRegistryId(c.args[0].number);
    SIPHandle h;
    h.AssignTemp(temp);
    EXPECT_TRUE(h == root || (h && h->basedOn == root)) << c.name;
  }

  VARIANT info;
  VariantInit(&info);
  ASSERT_EQ(Call(account, 145, DISPATCH_PROPERTYGET, {}, &info), S_OK);
  CQORDispatchEx* ret = QORVariantToDispatchEx(info);
  ASSERT_NE(ret, nullptr);
  EXPECT_EQ(ReadUInt(ret, u"ProxyIP"), ParseIPv4Address("127.0.0.1"));
  EXPECT_EQ(ReadUInt(ret, u"ProxyPort"), static_cast<ULONG>(port));
  EXPECT_EQ(ReadUInt(ret, u"ListenerIP"), ParseIPv4Address("127.0.0.1"));
  EXPECT_EQ(ReadUInt(ret, u"ListenerPort"), static_cast<ULONG>(localPort));
  EXPECT_EQ(ReadUInt(ret, u"ContactPort"), static_cast<ULONG>(root->settings.contactPort));
  // The contact address is not known in advance, so the check is only that it is not 0, the value
  // given for an address that cannot be parsed.
  EXPECT_NE(ReadUInt(ret, u"ContactIP"), 0u);
  ret->Release();
  VariantClear(&info);

  // The listener renews the registration without a further call, so the test just watches the
  // recorded names.
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& n : container->Names())
      if (n == "QOROnSIPReRegister") return true;
    return false;
  }, 8000));
  // DISPID 11 is StopListener. It returns at once, and the unregistration shows up later among the
  // recorded events.
  ASSERT_EQ(Call(account, 11, DISPATCH_METHOD, {VInt(0)}, &r), S_OK);
  EXPECT_EQ(r.lVal, QORERROR_NOERROR);
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& n : container->Names())
      if (n == "QOROnSIPUnRegister") return true;
    return false;
  }, 8000));
  EXPECT_EQ(0, sipp.Wait());
  // The listener has to be gone before the account is destroyed and its container taken away,
  // since both are used for delivering events.
  ASSERT_TRUE(WaitFor([&] { return root->transport.listenerThread == nullptr; }, 20000));
  WaitFor([&] { return root->transport.keepAliveThread == nullptr; }, 5000);
  EXPECT_EQ(0, capture.Count("secret")) << "the password reached the log";
  Call(account, 4, DISPATCH_METHOD, {}, &r);
  // The fake container was put into the settings by hand, so it is taken out again after
  // DestroyTransaction (DISPID 4) and before the last reference to the account goes.
  root->settings.container.reset();
  sipagent::PopAll();
  account->Release();
}

}  // namespace
