// A fixture for calls against a scripted UDP peer on loopback: the socket
// window, main window and timer threads for the whole suite, an account
// with a fake container and voice host for each test, and queries of the
// events the container got.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/timer.h"
#include "fake_voice_host.h"
#include "peer_messages.h"
#include "sip/sip_call.h"
#include "sip/sip_listener.h"
#include "sip/sip_start.h"
#include "transport_fixture.h"

class LoopbackCallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    savedHooks_ = SIPGetHooks();
    savedServices_ = SIPGetServiceHooks();
    siptransport::StartTransport();
    main_ = new sipagent::MainWindowThread();
    timerThread_ = StartQORTimerThread();
  }
  static void TearDownTestSuite() {
    PostThreadMessageA(timerThread_, CMsgQORDestroyTimer(), 0, 0);
    delete main_;
    SIPStopSocketWindow();
    // Later suites of the program start from the hooks they found.
    SIPGetHooks() = savedHooks_;
    SIPGetServiceHooks() = savedServices_;
    SIPGetDispatchTable() = SIPDispatchTable();
  }
  // The start hooks, the recorded media and the voice host, and a
  // registered account on loopback that the test handles itself.
  void StartAccount() {
    SIPGetDispatchTable() = SIPDispatchTable();
    SIPInstallStartHooks();
    sipcall::MediaRecorder::Install();
    sipcall::MediaRecorder::Get().Clear();
    SIPSetVoiceHost(&host_);
    acc_ = std::make_unique<siptransport::LoopbackAccount>(1, peer_.port);
    acc_->root->settings.container = container_;
    acc_->root->transport.Registered = 1;
    acc_->root->userHandled = 1;
  }
  void StopAccount() {
    acc_->root->settings.container.reset();
    acc_.reset();
    SIPGetMediaHooks() = SIPMediaHooks();
    SIPSetVoiceHost(nullptr);
  }
  // The transaction an event was fired on.
  static SIPHandle Object(const sipagent::FakeContainer::Call& c) {
    SIPHandle h;
    if (!c.args.empty() && c.args[0].kind == SIPEventArg::kSIPObject)
      h.AssignTemp(SharedHandleBase::FromRegistryId(c.args[0].number));
    return h;
  }
  int Count(const std::string& name) {
    int n = 0;
    for (const std::string& s : container_->Names()) n += s == name;
    return n;
  }
  std::string Names() {
    std::string s;
    for (const std::string& n : container_->Names()) s += n + " ";
    return s;
  }
  // Nothing new arrives within the peer's wait. A retransmission of a
  // message already received (a slow machine lets the stack's timers fire)
  // is not news.
  std::string Nothing(DWORD ms = 300) {
    ::SetSocketTimeOut(peer_.s, ms);
    std::string m;
    for (int i = 0; i < 20; ++i) {
      m = peer_.Receive();
      if (m.empty() || !Retransmitted(m)) break;
      m.clear();
    }
    ::SetSocketTimeOut(peer_.s, 3000);
    return m;
  }
  // True when m repeats an earlier message: same first line, Via, Call-ID and CSeq.
  bool Retransmitted(const std::string& m) const {
    auto key = [](const std::string& x) {
      using sippeermessages::FirstLine;
      using sippeermessages::Header;
      return FirstLine(x) + "|" + Header(x, "Via") + "|" + Header(x, "Call-ID") + "|" + Header(x, "CSeq");
    };
    const std::string k = key(m);
    for (size_t i = 0; i + 1 < peer_.received.size(); ++i)
      if (key(peer_.received[i]) == k) return true;
    return false;
  }

  static inline SIPHooks savedHooks_;
  static inline SIPServiceHooks savedServices_;
  static inline sipagent::MainWindowThread* main_ = nullptr;
  static inline DWORD timerThread_ = 0;
  siptransport::UdpPeer peer_;
  sipcall::FakeVoiceHost host_;
  std::shared_ptr<sipagent::FakeContainer> container_ = std::make_shared<sipagent::FakeContainer>();
  std::unique_ptr<siptransport::LoopbackAccount> acc_;
};
