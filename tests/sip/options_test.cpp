// OPTIONS in both directions over loopback: the immediate 200 to a peer's
// request (and the same 200 to its retransmission), and SendOptionsRequest
// through the QORSIP object with its "QOROnSIPOptions" event.
#include <gtest/gtest.h>
#include <plat/ole.h>
#include <plat/user.h>

#include <plat/testing/clock.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "core/variant.h"
#include "htmlhost/browser_container.h"
#include "qorsip_fixture.h"
#include "script/variant_bridge.h"
#include "sip/sip_destroy.h"
#include "sip/sip_options.h"
#include "sip/sip_qorsip.h"
#include "sip/sip_state.h"
#include "transport_fixture.h"

using namespace siptransport;

namespace options_test {

// AddGlobalTestEnvironment takes ownership of the environment, so g_env must not be deleted. The
// variable is there to make the call run during static initialization, ahead of the tests.
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new sipagent::LockOrderEnvironment());

// The value of header name in a message head ("" when absent).
std::string Header(const std::string& message, const std::string& name) {
  // The leading CRLF ties the name to the start of a line, so "To" cannot match the end of a
  // longer header name. The match is case-sensitive and expects one blank after the colon.
  const std::string key = "\r\n" + name + ": ";
  size_t at = message.find(key);
  if (at == std::string::npos) return std::string();
  at += key.size();
  // When no CRLF follows, find gives npos, and npos - at still exceeds what is left, so the value
  // runs to the end of the text.
  return message.substr(at, message.find("\r\n", at) - at);
}

// Takes everything behind ";tag=" (5 characters), including parameters that might follow the tag.
// A missing To header and a To without a tag both give "".
std::string ToTag(const std::string& message) {
  const std::string to = Header(message, "To");
  size_t at = to.find(";tag=");
  return at == std::string::npos ? std::string() : to.substr(at + 5);
}

class OptionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Both hook sets are saved before StartTransport and the handler installation, so that
    // TearDownTestSuite can put back what other suites rely on.
    savedHooks_ = SIPGetHooks();
    savedServices_ = SIPGetServiceHooks();
    StartTransport();
    SIPInstallOptionsHandlers();
    main_ = new sipagent::MainWindowThread();
  }
  static void TearDownTestSuite() {
    delete main_;
    main_ = nullptr;
    // The dispatch table was not saved. A default-constructed one replaces it, so no entry made
    // during this suite carries over.
    SIPGetDispatchTable() = SIPDispatchTable();
    SIPStopSocketWindow();
    SIPGetHooks() = savedHooks_;
    SIPGetServiceHooks() = savedServices_;
  }
  void SetUp() override {
    // S_OK is required because CoInitialize returns S_FALSE on a thread that is already
    // initialized, which would reveal a missing CoUninitialize in an earlier test.
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    window_ = qorsiptest::OpenContainerWindow("OptionsTestContainer");
  }
  void TearDown() override {
    sipagent::PopAll();
    qorsiptest::CloseContainerWindow(window_);
    CoUninitialize();
  }
  // Calls SendOptionsRequest with args; the result array's items (code, object).
  std::vector<VARIANT> SendOptions(CQORDispatchEx* o, std::vector<VARIANT> args) {
    DISPPARAMS p{args.empty() ? nullptr : args.data(), nullptr, static_cast<UINT>(args.size()), 0};
    // Frees the array of the previous call, which ends the life of the items handed out for it.
    VariantClear(&result_);
    EXPECT_EQ(o->InvokeEx(38, 0, DISPATCH_METHOD, &p, &result_, nullptr, nullptr), S_OK);
    // The vector is a copy, but its VARIANTs are shallow copies. Strings passed in are therefore
    // freed here, and the caller must not clear them again.
    for (VARIANT& a : args) VariantClear(&a);
    std::vector<VARIANT> out;
    // Another result type gives an empty vector, so the caller's size check fails before parray is
    // read from the wrong union member.
    if (result_.vt != (VT_ARRAY | VT_VARIANT)) return out;
    VARIANT* data = nullptr;
    SafeArrayAccessData(result_.parray, reinterpret_cast<void**>(&data));
    // The items are copied without their contents being duplicated. Callers must not clear them,
    // nor use them after result_ is cleared.
    for (ULONG i = 0; i < result_.parray->rgsabound[0].cElements; ++i) out.push_back(data[i]);
    SafeArrayUnaccessData(result_.parray);
    return out;  // views into result_
  }
  static inline sipagent::MainWindowThread* main_ = nullptr;
  static inline SIPHooks savedHooks_;
  static inline SIPServiceHooks savedServices_;
  HWND window_ = nullptr;
  VARIANT result_{};
};

TEST_F(OptionsTest, ReceivedOptionsAnswered200AndRetransmissionGetsTheSameAnswer) {
  UdpPeer peer;
  LoopbackAccount acc(1, peer.port);
  // What the account would retransmit of its own REGISTER.
  acc.root->retransmission = "REGISTER sip:127.0.0.1 SIP/2.0\r\n";
  const std::string request = Request("OPTIONS", peer.port, "opt1");
  // Makes sure the request itself carries no To tag, so that a tag in the answer must come from
  // the answering side.
  ASSERT_EQ("", ToTag(request));
  peer.SendTo(acc.port, request);
  const std::string answer = peer.Receive();
  // rfind with position 0 can match at index 0 alone, which makes this a "starts with" check.
  ASSERT_EQ(0u, answer.rfind("SIP/2.0 200 OK\r\n", 0)) << answer;
  EXPECT_EQ("INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, MESSAGE, SUBSCRIBE, INFO", Header(answer, "Allow"));
  EXPECT_EQ("application/sdp", Header(answer, "Accept"));
  EXPECT_EQ("en", Header(answer, "Accept-Language"));
  EXPECT_EQ("1 OPTIONS", Header(answer, "CSeq"));
  EXPECT_EQ("opt1", Header(answer, "Call-ID"));
  const std::string tag = ToTag(answer);
  EXPECT_EQ(16u, tag.size()) << answer;
  EXPECT_NE(std::string::npos, Header(answer, "Via").find("branch=z9hG4bK-opt1OPTIONS"));

  // The same request again: the earlier answer, not a new one.
  sipagent::LogCapture log;
  peer.SendTo(acc.port, request);
  const std::string again = peer.Receive();
  // Equality of the whole text covers the To tag as well: an answer built afresh would carry a
  // different one, as the third request below shows.
  EXPECT_EQ(answer, again);
  EXPECT_EQ(1, log.Count("Retransmission of"));
  // The answer to be repeated must not be kept in the account's own field, or the account would
  // resend a 200 in place of its REGISTER.
  EXPECT_EQ("REGISTER sip:127.0.0.1 SIP/2.0\r\n", acc.root->retransmission);

  // A new request (another branch and Call-ID) is a new transaction with a tag of its own.
  peer.SendTo(acc.port, Request("OPTIONS", peer.port, "opt2"));
  const std::string other = peer.Receive();
  ASSERT_EQ(0u, other.rfind("SIP/2.0 200 OK\r\n", 0)) << other;
  EXPECT_NE(tag, ToTag(other));
  EXPECT_EQ(16u, ToTag(other).size());
}

TEST_F(OptionsTest, SendOptionsRequestReportsTheAnswerWithTheSameObject) {
  UdpPeer peer;
  LoopbackAccount acc(1, peer.port);
  auto container = std::make_shared<sipagent::FakeContainer>();
  acc.root->settings.container = container;
  acc.root->userHandled = 1;
  acc.root->transport.Registered = 1;
  CQORDispatchEx* account = QORSIP::CreateForTransaction(window_, acc.root);
  ASSERT_NE(account, nullptr);

  // Round 0 passes no arguments, round 1 a string and a number. Both must give the same result and
  // a request with CSeq 1, because each send starts a new transaction.
  for (int round = 0; round < 2; ++round) {
    container->Clear();
    // The arguments are neither counted nor read.
    std::vector<VARIANT> args;
    if (round == 1) {
      VARIANT a;
      VariantInit(&a);
      VariantSetBSTR(&a, u"ignored");
      args.push_back(a);
      args.push_back(a);
      // VariantInit overwrites without freeing. The second copy of the string pointer is dropped
      // and args[0] stays its single owner; VariantClear here would free the string that args[0]
      // still uses.
      VariantInit(&args[1]);
      args[1].vt = VT_I4;
      args[1].lVal = 9;
    }
    std::vector<VARIANT> items = SendOptions(account, args);
    // Success gives a code of 0 followed by the object of the new transaction. A failed send gives
    // the code alone.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].vt, VT_UI4);
    EXPECT_EQ(items[0].ulVal, 0u);
    CQORDispatchEx* sent = QORVariantToDispatchEx(items[1]);
    ASSERT_NE(sent, nullptr);
    SIPHandle o = SIPTransactionFromDispatch(sent);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->basedOn, acc.root);
    EXPECT_EQ(o->related1, acc.root);
    EXPECT_EQ(o->typeCode, 14);

    const std::string request = peer.Receive();
    ASSERT_EQ(0u, request.rfind("OPTIONS sip:alice@127.0.0.1 SIP/2.0\r\n", 0)) << request;
    EXPECT_EQ("INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, MESSAGE, SUBSCRIBE, INFO", Header(request, "Allow"));
    EXPECT_EQ("application/sdp", Header(request, "Accept"));
    EXPECT_EQ("en", Header(request, "Accept-Language"));
    EXPECT_NE(std::string::npos, Header(request, "To").find("sip:alice@127.0.0.1"));
    EXPECT_EQ(std::string(o->msg.callId), Header(request, "Call-ID"));
    // The request runs under a Call-ID of its own, not under that of the account it is based on.
    EXPECT_NE(std::string(acc.root->msg.callId), Header(request, "Call-ID"));
    EXPECT_EQ(Header(request, "CSeq"), "1 OPTIONS");

    // The peer answers 200: the event arrives with an object of the same Id.
    std::string reply = "SIP/2.0 200 OK\r\nVia: " + Header(request, "Via") + "\r\nFrom: " + Header(request, "From") +
                        "\r\nTo: " + Header(request, "To") + ";tag=peer\r\nCall-ID: " + Header(request, "Call-ID") +
                        "\r\nCSeq: " + Header(request, "CSeq") + "\r\nContent-Length: 0\r\n\r\n";
    // The reply repeats Via, From, Call-ID and CSeq of the request, since a response is matched to
    // its transaction by these. To gains the peer's tag.
    peer.SendTo(acc.port, reply);
    // The reply is handled asynchronously, so the event has to be awaited before the recorded
    // calls are read.
    ASSERT_TRUE(WaitFor([&] { return !container->Calls().empty(); }));
    std::vector<sipagent::FakeContainer::Call> calls = container->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "QOROnSIPOptions");
    EXPECT_EQ(calls[0].flags, 0x201u + 0x300u);
    ASSERT_EQ(calls[0].args.size(), 2u);
    EXPECT_EQ(calls[0].args[1].number, 1u);
    SIPHandle evented;
    // The event names its object by a registry id. Looking it up and comparing serials shows that
    // script gets the transaction it was given by the send.
    evented.AssignTemp(SharedHandleBase::FromRegistryId(calls[0].args[0].number));
    ASSERT_TRUE(evented);
    EXPECT_EQ(evented->serial, o->serial);
    EXPECT_EQ(SIPGetTransactionState(o.get()), kSIPCompleted);

    // A repeated 200 finds the transaction completed: no second event.
    peer.SendTo(acc.port, reply);
    // The absence of an event cannot be waited for. A fresh OPTIONS is sent behind the repeated
    // 200, and its answer shows that the earlier datagram has been dealt with. The round number
    // keeps "sync1" from being taken for a retransmission of "sync0".
    peer.SendTo(acc.port, Request("OPTIONS", peer.port, "sync" + std::to_string(round)));
    ASSERT_FALSE(peer.Receive().empty());
    EXPECT_EQ(container->Calls().size(), 1u);
    sent->Release();
  }
  // TearDown does not clear result_, so the array and the object in it are released here, before
  // CoUninitialize.
  VariantClear(&result_);
  account->Release();
  SIPDestroyTransaction(acc.root);
  acc.root->settings.container.reset();
}

TEST_F(OptionsTest, SendFailureGivesGeneralFailure) {
  // An account without a domain has no destination for its own address.
  UdpPeer peer;
  LoopbackAccount acc(1, peer.port);
  acc.root->settings.Domain[0] = 0;
  CQORDispatchEx* account = QORSIP::CreateForTransaction(window_, acc.root);
  ASSERT_NE(account, nullptr);
  std::vector<VARIANT> items = SendOptions(account, {});
  // The failure is reported inside the array, as one code without an object, while InvokeEx itself
  // still returns S_OK, which SendOptions checks.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].ulVal, static_cast<ULONG>(QORERROR_GENERALFAILURE));
  VariantClear(&result_);
  account->Release();
}

// An OPTIONS request that never left ends at once: the sender learns of the
// failure when it asks, script gets the send failure's own event (484 when
// no destination is found) and nothing later; no transaction, timer or 504
// is left behind.
class OptionsSendFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Outgoing messages are recorded instead of sent. The record is shared by the whole process,
    // so it is emptied under its lock before each test.
    SIPGetServiceHooks().send = sipagent::RecordSend;
    std::lock_guard<std::mutex> g(sipagent::SentLock());
    sipagent::Sent().clear();
  }
  void TearDown() override {
    sipagent::PopAll();
    SIPGetServiceHooks() = SIPServiceHooks();
  }
  // Time moves in steps of 10 ms with a tick after each, so that timers fall due one after
  // another. A remainder is rounded up: Run(25) advances 30 ms.
  void Run(uint64_t ms) {
    for (uint64_t done = 0; done < ms; done += 10) {
      clock_.Advance(10);
      main_.Tick();
    }
  }
  // Declared ahead of main_, so the virtual clock exists before the main thread object and
  // outlives it.
  plat::testing::VirtualClock clock_;
  sipagent::MainWindowThread main_;
};

TEST_F(OptionsSendFailureTest, RequestThatNeverLeftEndsAtOnce) {
  struct Case {
    const char* name;
    std::function<void(sipagent::Account&, const SIPHandle&)> arrange;
    std::vector<std::string> events;  // "name code" of what script receives
  };
  const Case cases[] = {
      {"message too long to build",
       [](sipagent::Account& a, const SIPHandle& o) {
         // This is an address that needs no lookup, which leaves the size of the message as the
         // reason for the failure.
         SIPCopy(a.root->settings.Domain, "127.0.0.1");
         // Twelve values of 900 characters make 10800 characters before names and separators are
         // counted.
         for (int i = 0; i < 12; ++i) o->requestHeaders.emplace_back("X-Filler-" + std::to_string(i), std::string(900, 'f'));
       },
       {}},
      {"no destination for the account's domain",
       [](sipagent::Account& a, const SIPHandle&) { SIPCopy(a.root->settings.Domain, "unresolvable.invalid"); },
       {"QOROnSIPError 484"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sipagent::Account a;
    // The count is taken before the request's transaction exists and compared afterwards, so
    // transactions pushed by the account do not matter.
    const int pushed = SIPCountPushedTransactions();
    SIPHandle o = SIPNewTransactionBasedOn(a.root, a.root, SIPHandle());
    o->userHandled = 1;
    c.arrange(a, o);
    EXPECT_FALSE(SIPOPTIONSSendRequest(o));
    EXPECT_EQ(pushed, SIPCountPushedTransactions()) << "the request's transaction is ended";
    // No timer may stay armed after the failed send. The run that follows covers 40000 ms, more
    // than 64 T1 with SIP's default T1 of 500 ms (32000 ms).
    for (DWORD id : o->timers) EXPECT_EQ(0u, id);
    // Long past the transaction's time-out (64 T1).
    Run(40000);
    std::vector<std::string> got;
    // A call with at least three arguments is noted with the third one, another with its code. An
    // error event whose third argument is 484 becomes "QOROnSIPError 484".
    for (const auto& call : a.container->Calls())
      got.push_back(call.name + " " + std::to_string(call.args.size() >= 3 ? call.args[2].number : call.code));
    // The complete lists are compared, so a late extra event fails the test just as a missing one
    // does.
    EXPECT_EQ(c.events, got);
    std::lock_guard<std::mutex> g(sipagent::SentLock());
    EXPECT_TRUE(sipagent::Sent().empty()) << "nothing is retransmitted";
  }
}

}  // namespace options_test
