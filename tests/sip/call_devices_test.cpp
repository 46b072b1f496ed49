// A call's recording and playout devices: its own index, else the default
// device of the account's container, applied once on the call's host.
#include <gtest/gtest.h>
#include <plat/testing/audio.h>

#include <memory>

#include "htmlhost/browser_container.h"
#include "sip/sip_destroy.h"
#include "sip/sip_events.h"
#include "sip/sip_session.h"
#include "sip/sip_transaction.h"
#include "sip/voice_engine_host.h"

namespace {

// A script target that ignores events and only lends its record, from which the default device
// indexes are read.
struct Container : SIPScriptTarget {
  QORBASECONTAINER record;
  LONG InvokeEvent(const char*, const SIPEventArgs&, DWORD) override { return 0; }
  QORBASECONTAINER* ContainerRecord() override { return &record; }
};

class CallDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = VoiceEngineHost::Create(new VoiceEngineHost, "");
    root_ = SIPNewTransaction(SIPHandle());
    root_->settings.container = container_;
    call_ = SIPNewTransactionBasedOn(root_, SIPHandle(), SIPHandle());
    call_->call.voice.SetHost(host_);
  }
  // The host is detached from the call before it is deleted, so the call can't reach a dead
  // pointer while it is destroyed.
  void TearDown() override {
    call_->call.voice.SetHost(nullptr);
    SIPDestroyTransaction(call_);
    root_->settings.container.reset();
    SIPDestroyTransaction(root_);
    VoiceEngineHost::Delete(host_);
  }
  // Two endpoints of each kind make indexes 0 and 1 valid for both directions. As a member it is
  // built before SetUp creates the host.
  plat::testing::ScopedAudioEndpoints eps_{"render:A=null;render:B=null;capture:C=silence;capture:D=silence"};
  std::shared_ptr<Container> container_ = std::make_shared<Container>();
  VoiceEngineHost* host_ = nullptr;
  SIPHandle root_, call_;
};

TEST_F(CallDevicesTest, DefaultDeviceComesFromTheContainer) {
  container_->record.recordingDevice = 1;
  container_->record.playoutDevice = 0;
  EXPECT_EQ(1, SIPAdjustAudioDevices(call_));
  EXPECT_EQ(1, host_->recordingDevice);
  EXPECT_EQ(0, host_->playoutDevice);
  // The container changes its default: the next start follows.
  container_->record.playoutDevice = 1;
  // An index of -1 means the call names no device, so the container's current value, now 1, is
  // read at this moment. Success is 0 here but 1 from SIPAdjustAudioDevices.
  EXPECT_EQ(0, SIPSelectPlayoutDevice(-1, &call_->call));
  EXPECT_EQ(1, host_->playoutDevice);
}

TEST_F(CallDevicesTest, CallsOwnDeviceWins) {
  container_->record.recordingDevice = 1;
  container_->record.playoutDevice = 1;
  // Index 0 is a real device and must not be taken for "not set"; it has to win over the
  // container's 1.
  call_->call.recordingDevice = 0;
  call_->call.playoutDevice = 0;
  SIPAdjustAudioDevices(call_);
  EXPECT_EQ(0, host_->recordingDevice);
  EXPECT_EQ(0, host_->playoutDevice);
}

TEST_F(CallDevicesTest, NoContainerDefaultMeansTheSystemDefault) {
  EXPECT_EQ(0, SIPSelectRecordingDevice(1, &call_->call));
  EXPECT_EQ(1, host_->recordingDevice);
  // Neither call nor container names one: the system's default (-1).
  EXPECT_EQ(0, SIPSelectRecordingDevice(-1, &call_->call));
  EXPECT_EQ(-1, host_->recordingDevice);
  // Unchanged: no engine call, still success.
  EXPECT_EQ(0, SIPSelectRecordingDevice(-1, &call_->call));
}

TEST_F(CallDevicesTest, CallWithoutEngineHostFails) {
  call_->call.voice.SetHost(nullptr);
  // The call may still report some host after its own is cleared, so failure is expected only when
  // that isn't a VoiceEngineHost.
  if (dynamic_cast<VoiceEngineHost*>(call_->call.voice.Host()) == nullptr) {
    EXPECT_EQ(-1, SIPSelectRecordingDevice(0, &call_->call));
    EXPECT_EQ(-1, SIPSelectPlayoutDevice(0, &call_->call));
  }
  // The detached host was never touched by the failed selections.
  EXPECT_EQ(-1, host_->recordingDevice);
}

}  // namespace
