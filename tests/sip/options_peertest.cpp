// OPTIONS against SIPp in both directions: SIPp asks the agent twice with one
// transaction (the same 200 both times), and the agent's SendOptionsRequest
// reaches a SIPp server whose 200 comes back as "QOROnSIPOptions".
#include <plat/ole.h>
#include <plat/user.h>

#include "core/variant.h"
#include "htmlhost/browser_container.h"
#include "qorsip_fixture.h"
#include "register_fixture.h"
#include "script/variant_bridge.h"
#include "sip/sip_qorsip.h"
#include "testing/test_dir.h"

using namespace sipregister;

namespace {

// Runs the agent against a real SIPp process over loopback UDP, with SIPp as client in one test
// and as server in the other. The environment is started once for the suite, while COM and the
// container window are made anew for each test. SIPp's exit status tells whether its scenario was
// met; the agent's side is checked through its log or the calls recorded by a fake container.
class OptionsSippTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterEnvironment::Start(); }
  static void TearDownTestSuite() { RegisterEnvironment::Stop(); }
  void SetUp() override {
    QORHS_NEED_PROGRAMS("sipp", "ss");
    // S_FALSE, meaning COM was already initialised on this thread, fails as well, so an unbalanced
    // earlier initialisation shows up here.
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    window_ = qorsiptest::OpenContainerWindow("OptionsPeerContainer");
  }
  void TearDown() override {
    sipagent::PopAll();
    qorsiptest::CloseContainerWindow(window_);
    CoUninitialize();
  }
  HWND window_ = nullptr;
};

TEST_F(OptionsSippTest, PeerOptionsAndItsRetransmissionGetTheSame200) {
  const int sippPort = FreePort(SOCK_DGRAM);
  LoopbackAccount acc(1, sippPort);
  const std::string log = qorhs::testing::TestDir() + "/sipp_options_uac.log";
  // SIPp runs one call and fails by itself after 20 seconds. The outer limit of 30 is longer, so
  // it only ends a process that hangs beyond that.
  const std::string command = "timeout 30 sipp 127.0.0.1:" + std::to_string(acc.port) +
                              " -sf " + std::string(QORHS_SOURCE_DIR) + "/tests/sip/sipp/options_uac.xml -t u1 -i 127.0.0.1 -p " +
                              std::to_string(sippPort) + " -m 1 -timeout 20s -timeout_error -trace_err -error_file " +
                              log + ".err < /dev/null > " + log + " 2>&1";
  // Capturing starts before SIPp does, so the line about the repeated request cannot be missed.
  sipagent::LogCapture capture;
  Background sipp(command);
  EXPECT_EQ(0, sipp.Wait()) << Lines(capture);
  EXPECT_EQ(1, capture.Count("Retransmission of"));
}

TEST_F(OptionsSippTest, SendOptionsRequestReachesSippAndReportsIts200) {
  const int port = FreePort(SOCK_DGRAM);
  const std::string log = qorhs::testing::TestDir() + "/sipp_options_uas.log";
  Background sipp(Sipp("options_uas.xml", 1, port, log));
  // UDP gives no sign that a server is ready, so nothing is sent until SIPp holds its port.
  ASSERT_TRUE(WaitFor([&] { return PortInUse(1, port); }, 10000));
  LoopbackAccount acc(1, port);
  auto container = std::make_shared<sipagent::FakeContainer>();
  acc.root->settings.container = container;
  acc.root->userHandled = 1;
  acc.root->transport.Registered = 1;
  CQORDispatchEx* account = QORSIP::CreateForTransaction(window_, acc.root);
  ASSERT_NE(account, nullptr);

  VARIANT r;
  VariantInit(&r);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  ASSERT_EQ(account->InvokeEx(38, 0, DISPATCH_METHOD, &none, &r, nullptr, nullptr), S_OK);
  ASSERT_EQ(r.vt, VT_ARRAY | VT_VARIANT);
  VARIANT* items = nullptr;
  SafeArrayAccessData(r.parray, reinterpret_cast<void**>(&items));
  ASSERT_EQ(r.parray->rgsabound[0].cElements, 2u);
  EXPECT_EQ(items[0].ulVal, 0u);
  CQORDispatchEx* sent = QORVariantToDispatchEx(items[1]);
  // The array is unlocked once the object has been taken out; r is kept until the end.
  SafeArrayUnaccessData(r.parray);
  ASSERT_NE(sent, nullptr);
  const SIPHandle o = SIPTransactionFromDispatch(sent);

  sipagent::LogCapture capture;
  // The 200 arrives after the invoke has returned, so the event has to be waited for.
  ASSERT_TRUE(WaitFor([&] { return !container->Calls().empty(); }, 10000)) << Lines(capture);
  const auto calls = container->Calls();
  EXPECT_EQ(calls[0].name, "QOROnSIPOptions");
  SIPHandle evented;
  evented.AssignTemp(SharedHandleBase::FromRegistryId(calls[0].args[0].number));
  ASSERT_TRUE(evented);
  // The event carries a registry id. Resolved to a transaction, it must have the serial of the one
  // that the invoke returned.
  EXPECT_EQ(evented->serial, o->serial);
  EXPECT_EQ(0, sipp.Wait());

  sent->Release();
  VariantClear(&r);
  account->Release();
  acc.root->settings.container.reset();
}

}  // namespace
