// Calls against real peers on loopback (SIPp, baresip): an account with its
// own socket, a script that sets codecs and accepts, the fake voice host and
// the recording media session, SIPp command lines and the agent's counts.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_voice_host.h"
#include "register_fixture.h"
#include "sip/sip_call.h"
#include "sip/sip_dialogs.h"
#include "sip/sip_qorsip.h"
#include "sip/sip_start.h"

namespace sippeer {

using namespace sipregister;

// A file that can't be opened gives an empty string, so Log works even if SIPp wrote no error
// file.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// SIPp with a scenario of the repository; remote is "host:port" for a caller.
inline std::string SippCall(const char* scenario, int transport, int port, const std::string& remote,
                            const std::string& log, const std::string& extra = "-m 1") {
  // Transport 2 selects TCP and other values UDP, and media uses the signalling port plus 2.
  // SIPp's own limit of 100 seconds is below the outer 120, so it can end with a reported error
  // before it is killed.
  return std::string("timeout 120 sipp -sf " + std::string(QORHS_SOURCE_DIR) + "/tests/sip/sipp/") + scenario + " " + remote +
         " -t " + (transport == 2 ? "t1" : "u1") + " -i 127.0.0.1 -p " + std::to_string(port) + " -mp " +
         std::to_string(port + 2) + " " + extra + " -timeout 100s -timeout_error -trace_err -error_file " + log +
         ".err < /dev/null > " + log + " 2>&1";
}

// What must return to its value once calls are over.
struct AgentCounts {
  // The initializers run on construction, so creating an AgentCounts takes a snapshot. Take one
  // before the calls and compare it with another after them.
  int pushed = SIPCountPushedTransactions();
  LONG allocated = SIPAllocatedTransactions();
  int dialogs = SIPCountListedDialogs();
  LONG dialogRecords = SIPAllocatedDialogs();
  int connections = SIPConnectionCount();
  // A new counter must be added here and in Text, or a leak in it goes unnoticed.
  bool operator==(const AgentCounts& o) const {
    return pushed == o.pushed && allocated == o.allocated && dialogs == o.dialogs &&
           dialogRecords == o.dialogRecords && connections == o.connections;
  }
  std::string Text() const {
    return "pushed " + std::to_string(pushed) + ", allocated " + std::to_string(allocated) + ", dialogs " +
           std::to_string(dialogs) + "/" + std::to_string(dialogRecords) + ", connections " +
           std::to_string(connections);
  }
};

class CallPeerTest : public ::testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() { RegisterEnvironment::Start(); }
  static void TearDownTestSuite() { RegisterEnvironment::Stop(); }
  void SetUp() override {
    SIPInstallStartHooks();
    sipcall::MediaRecorder::Install();
    sipcall::MediaRecorder::Get().Clear();
    SIPSetVoiceHost(&host_);
    sippPort_ = FreePortBoth();
    // The port is chosen first because the account is created towards it. The test parameter is
    // the transport, numbered as in SippCall.
    acc_ = std::make_unique<siptransport::LoopbackAccount>(GetParam(), sippPort_);
    acc_->root->settings.container = container_;
    acc_->root->transport.Registered = 1;
    acc_->root->userHandled = 1;
    // Plays the part of the page's script: it sets codecs, remembers calls and accepts them if
    // asked.
    container_->SetHandler([this](const sipagent::FakeContainer::Call& c) -> LONG {
      SIPHandle h = Object(c);
      if (c.name == "QOROnSIPInvite" && h) {
        // Calls from NewCall already have codecs, G722 among them, and keep that list.
        if (h->call.codecs.empty()) sipcall::UseCodecs(h, &host_, codecs_);
        if (c.code == 1) {
          std::lock_guard<std::mutex> g(mu_);
          incoming_.push_back(h);
        }
        // Done after the lock is released. If accepting raised another event on this thread, the
        // handler would lock mu_ a second time, which a std::mutex doesn't allow.
        if (c.code == 1 && acceptInHandler_) SIPAcceptInvite(h);
      }
      // The prefix is 14 characters, so this takes the longer names, such as
      // QOROnSIPInviteFinalized, and leaves out the plain invite event.
      if (c.name.rfind("QOROnSIPInvite", 0) == 0 && c.name.size() > 14 && h) {
        std::lock_guard<std::mutex> g(mu_);
        ended_.push_back(h);
      }
      return QORACTION_CONTINUE;
    });
  }
  void TearDown() override {
    // The handler captures this fixture, so it goes first; events raised while calls are destroyed
    // then no longer reach it. The account goes after its calls.
    container_->SetHandler(nullptr);
    DestroyCalls();
    acc_->root->settings.container.reset();
    acc_.reset();
    SIPGetMediaHooks() = SIPMediaHooks();
    SIPSetVoiceHost(nullptr);
  }
  // Ends the records of every call seen, as script does with DestroyTransaction.
  void DestroyCalls() {
    // The lists are copied and cleared under the lock and the calls destroyed outside it, so that
    // destruction never runs while mu_ is held.
    std::vector<SIPHandle> all;
    {
      std::lock_guard<std::mutex> g(mu_);
      all = incoming_;
      all.insert(all.end(), ended_.begin(), ended_.end());
      all.insert(all.end(), outgoing_.begin(), outgoing_.end());
      incoming_.clear();
      ended_.clear();
      outgoing_.clear();
    }
    // A call can be in two lists, for example incoming and ended, so the live check keeps it from
    // being destroyed twice.
    for (const SIPHandle& h : all)
      if (SIPIsTransactionLive(h)) SIPDestroyTransaction(h);
  }
  static SIPHandle Object(const sipagent::FakeContainer::Call& c) {
    // The handle stays empty unless the event's first argument is a SIP object, which travels as a
    // registry id.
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
  bool Has(const std::string& name) { return Count(name) > 0; }
  std::string Names() { return Joined(container_->Names()); }
  SIPHandle FirstIncoming() {
    std::lock_guard<std::mutex> g(mu_);
    return incoming_.empty() ? SIPHandle() : incoming_.front();
  }
  SIPHandle NewCall() {
    SIPHandle h = SIPNewTransactionBasedOn(acc_->root, SIPHandle(), SIPHandle());
    h->userHandled = 1;
    sipcall::UseCodecs(h, &host_, {{"PCMU", 8000}, {"PCMA", 8000}, {"G722", 16000}, {"telephone-event", 8000}});
    std::lock_guard<std::mutex> g(mu_);
    outgoing_.push_back(h);
    return h;
  }
  std::string Log(const std::string& log) { return ReadFile(log) + ReadFile(log + ".err"); }
  // tshark options that decode both SIP ports as SIP: a free port can be
  // one another protocol claims (the Quake 3 range, for one).
  std::string DecodeSipPorts() const {
    return " -d udp.port==" + std::to_string(sippPort_) + ",sip -d udp.port==" + std::to_string(acc_->port) + ",sip";
  }
  std::string Target(const char* user = "bob") {
    return std::string("sip:") + user + "@127.0.0.1:" + std::to_string(sippPort_);
  }

  sipcall::FakeVoiceHost host_;
  std::shared_ptr<sipagent::FakeContainer> container_ = std::make_shared<sipagent::FakeContainer>();
  std::unique_ptr<siptransport::LoopbackAccount> acc_;
  int sippPort_ = 0;
  // Set it before the call arrives to have the handler accept; otherwise the test has to do so
  // itself.
  bool acceptInHandler_ = false;
  std::vector<std::pair<const char*, int>> codecs_ = {{"PCMU", 8000}, {"PCMA", 8000}, {"telephone-event", 8000}};
  // Guards the three lists below, which both the handler and the test body use.
  std::mutex mu_;
  std::vector<SIPHandle> incoming_, ended_, outgoing_;
};

}  // namespace sippeer
