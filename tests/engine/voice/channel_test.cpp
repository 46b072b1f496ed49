/*
 * Exercises a voice channel both through the engine's base interface and by calling the channel
 * directly, with fake modules underneath whose recorded state shows what the channel passed down
 * to them. The shared fixture starts the engine and creates channel 0, and the tests that need an
 * external transport add channel 1 for it. Refused calls are mostly checked twice, by the -1 they
 * return and by the engine's last error. Many output variables and fake fields are preset to odd
 * values such as 7 or 42, so that a value left alone can be told from one written. The last test
 * needs no engine and walks a channel manager of its own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <strings.h>
#include <vector>

#include "engine/coding/acm_codec_db.h"
#include "engine/rtp/rtp_rtcp_module.h"
#include "engine/voice/audio_processing.h"
#include "engine/voice/channel.h"
#include "engine/voice/channel_manager.h"
#include "engine/voice/voe_encryption.h"
#include "engine/voice/voe_errors.h"
#include "tests/engine/voice/trace_capture.h"
#include "tests/engine/voice/voice_engine_fixture.h"

namespace vox {
namespace {

using testing::ScopedTraceCapture;
using testing::VoiceEngineFixture;

// Counts packets without keeping their bytes. Returning the full length reports each packet as
// completely sent.
class CountingTransport : public Transport {
 public:
  int SendPacket(int, const void*, int length) override {
    ++rtp;
    return length;
  }
  int SendRTCPPacket(int, const void*, int length) override {
    ++rtcp;
    return length;
  }
  int rtp = 0;
  int rtcp = 0;
};

class ChannelTest : public VoiceEngineFixture {
 protected:
  void SetUp() override {
    VoiceEngineFixture::SetUp();
    InitEngine();
    ASSERT_EQ(base->CreateChannel(), 0);
    channel = ChannelOf(0);
    ASSERT_NE(channel, nullptr);
  }
  // Not owned by the fixture. It dangles once channel 0 is deleted, so tests that delete the
  // channel must not use it afterwards.
  Channel* channel = nullptr;
  // Outlives the engine, which says goodbye over it when torn down.
  CountingTransport external;
};

// Counts the lengths it is asked to decipher; copies the packet unchanged.
class LengthCipher : public ExternalEncryption {
 public:
  void Encrypt(int32_t, const uint8_t* in, uint8_t* out, int32_t n, int32_t* outN) override { Copy(in, out, n, outN); }
  void Decrypt(int32_t, const uint8_t* in, uint8_t* out, int32_t n, int32_t* outN) override {
    // The length is noted before the copy, so an entry means that the channel handed the packet to
    // the cipher. Only the two decrypt directions are recorded.
    rtp.push_back(n);
    Copy(in, out, n, outN);
  }
  void EncryptRTCP(int32_t, const uint8_t* in, uint8_t* out, int32_t n, int32_t* outN) override {
    Copy(in, out, n, outN);
  }
  void DecryptRTCP(int32_t, const uint8_t* in, uint8_t* out, int32_t n, int32_t* outN) override {
    rtcp.push_back(n);
    Copy(in, out, n, outN);
  }
  std::vector<int32_t> rtp, rtcp;

 private:
  // The output is as long as the input, so the caller's buffer needs room for n bytes.
  static void Copy(const uint8_t* in, uint8_t* out, int32_t n, int32_t* outN) {
    std::copy(in, in + n, out);
    *outN = n;
  }
};

// Packets from the sockets can be longer than the 1500-byte decryption
// buffers: those are dropped before the cipher sees them.
TEST_F(ChannelTest, PacketsLongerThanTheDecryptionBufferAreDropped) {
  LengthCipher cipher;
  VoEEncryption* encryption = VoEEncryption::GetInterface(engine);
  ASSERT_EQ(encryption->RegisterExternalEncryption(0, cipher), 0);
  // One buffer serves every case, because each call passes its own length and 4000 is the longest
  // of them.
  const std::vector<uint8_t> packet(4000, 0x80);
  const int8_t* data = reinterpret_cast<const int8_t*>(packet.data());
  // 1500 bytes just fit and still reach the cipher; 1501 is the first length to be dropped.
  struct Case {
    int32_t length;
    bool deciphered;
  } cases[] = {{12, true}, {1500, true}, {1501, false}, {4000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // Emptied for each case, so the vectors hold either exactly this case's length or nothing.
    cipher.rtp.clear();
    cipher.rtcp.clear();
    channel->IncomingRTPPacket(data, c.length, "127.0.0.1", 5000);
    channel->IncomingRTCPPacket(data, c.length, "127.0.0.1", 5001);
    EXPECT_EQ(cipher.rtp, c.deciphered ? std::vector<int32_t>{c.length} : std::vector<int32_t>{});
    EXPECT_EQ(cipher.rtcp, c.deciphered ? std::vector<int32_t>{c.length} : std::vector<int32_t>{});
    if (!c.deciphered) {
      EXPECT_EQ(base->LastError(), VE_DECRYPTION_FAILED);
    }
  }
  // The cipher is a local, so it must be unregistered before the test ends, while the engine is
  // still running. The Release pairs with the GetInterface above.
  EXPECT_EQ(encryption->DeRegisterExternalEncryption(0), 0);
  encryption->Release();
}

TEST_F(ChannelTest, NewChannelDefaults) {
  CodecInst send;
  ASSERT_EQ(channel->GetSendCodec(send), 0);
  EXPECT_STREQ(send.plname, "PCMU");
  EXPECT_EQ(send.channels, 1);
  EXPECT_EQ(send.pltype, 0);
  EXPECT_EQ(channel->RtpRtcp()->RTCP(), kRtcpCompound);
  EXPECT_EQ(channel->SendTelephoneEventPayloadType(), 106);
  EXPECT_TRUE(Coding(0).dtmfPlayout);
  // The casts matter when a class has several bases: each base part can sit at its own address,
  // and that is the address the module was given.
  EXPECT_EQ(Coding(0).packetization, static_cast<AudioPacketizationCallback*>(channel));
  EXPECT_EQ(Coding(0).vad, static_cast<VadCallback*>(channel));
  // Comfort noise: one send registration per CN row of the database, and
  // telephone events and RED as receive codecs.
  std::vector<int32_t> cnRows;
  int events = 0;
  int red = 0;
  // The expected registrations are gathered from the codec database itself, so rows added there do
  // not break the test. Only the telephone event type 106 and the single RED row are pinned.
  for (int i = 0; i < AudioCodingModule::NumberOfCodecs(); ++i) {
    CodecInst c;
    ASSERT_EQ(AudioCodingModule::Codec(static_cast<uint8_t>(i), c), 0);
    if (strcasecmp(c.plname, "CN") == 0) cnRows.push_back(c.pltype);
    if (strcasecmp(c.plname, "telephone-event") == 0) {
      ++events;
      EXPECT_EQ(c.pltype, 106);
    }
    if (strcasecmp(c.plname, "RED") == 0) ++red;
  }
  ASSERT_FALSE(cnRows.empty());
  // Compares the payload types in order as well as in number, so registration has to follow the
  // order of the database rows.
  EXPECT_EQ(Coding(0).cnSendPayloadTypes, cnRows);
  const auto& rx = Coding(0).receiveCodecs;
  EXPECT_EQ(std::count(rx.begin(), rx.end(), "CN"), static_cast<long>(cnRows.size()));
  EXPECT_EQ(std::count(rx.begin(), rx.end(), "telephone-event"), events);
  EXPECT_EQ(std::count_if(rx.begin(), rx.end(), [](const std::string& n) { return strcasecmp(n.c_str(), "RED") == 0; }),
            red);
  EXPECT_EQ(red, 1);
  // The far-end processing is set up and off.
  bool onHold = true;
  // With hold off the call leaves the mode untouched, so the 7 must survive.
  int32_t mode = 7;
  ASSERT_EQ(base->GetOnHoldStatus(0, onHold, mode), 0);
  EXPECT_FALSE(onHold);
  EXPECT_EQ(mode, 7);
}

TEST_F(ChannelTest, InitWithoutEngineInformationSetsNoError) {
  Channel* bare = nullptr;
  // Made directly rather than through the channel manager, so the engine does not know this
  // channel and the test has to delete it.
  ASSERT_EQ(Channel::CreateChannel(bare, 9, static_cast<uint32_t>(Impl().instance_id())), 0);
  // Must be listening before Init runs, since the trace line is what tells this failure apart from
  // any other -1.
  ScopedTraceCapture capture;
  const int32_t before = base->LastError();
  EXPECT_EQ(bare->Init(), -1);
  EXPECT_EQ(capture.Count("Channel::Init() must call SetEngineInformation() first"), 1);
  EXPECT_EQ(base->LastError(), before);
  delete bare;
}

// A refused start must leave no trace: the device is not recording. Once a destination is set, the
// channel and its RTP module both report sending, and repeated starts and stops succeed without
// doing more.
TEST_F(ChannelTest, StartSendNeedsADestination) {
  EXPECT_EQ(base->StartSend(0), -1);
  EXPECT_EQ(base->LastError(), VE_DESTINATION_NOT_INITED);
  EXPECT_FALSE(device->Recording());
  ASSERT_EQ(base->SetSendDestination(0, 5004, "127.0.0.1"), 0);
  EXPECT_EQ(base->StartSend(0), 0);
  EXPECT_TRUE(channel->Sending());
  EXPECT_TRUE(channel->RtpRtcp()->Sending());
  EXPECT_EQ(base->StartSend(0), 0);  // already sending
  EXPECT_EQ(base->StopSend(0), 0);
  EXPECT_FALSE(channel->Sending());
  EXPECT_EQ(base->StopSend(0), 0);  // not sending: nothing to do
}

TEST_F(ChannelTest, SendDestinationReadsBack) {
  // A source port other than the receive port needs the receive sockets.
  EXPECT_EQ(base->SetSendDestination(0, 6000, "127.0.0.2", 7000, 6010), -1);
  EXPECT_EQ(base->LastError(), VE_CANNOT_GET_SOCKET_INFO);
  ASSERT_EQ(base->SetLocalReceiver(0, 5000), 0);
  // Every port is a different number, so a mix-up between destination, source and RTCP port would
  // show when they are read back.
  ASSERT_EQ(base->SetSendDestination(0, 6000, "127.0.0.2", 7000, 6010), 0);
  int32_t port = 0;
  int32_t source = 0;
  int32_t rtcp = 0;
  char ip[64];
  ASSERT_EQ(base->GetSendDestination(0, port, ip, source, rtcp), 0);
  EXPECT_EQ(port, 6000);
  EXPECT_STREQ(ip, "127.0.0.2");
  EXPECT_EQ(source, 7000);
  EXPECT_EQ(rtcp, 6010);
}

TEST_F(ChannelTest, StartReceivingNeedsAReceiverUnlessTransportIsExternal) {
  EXPECT_EQ(base->StartReceive(0), -1);
  EXPECT_EQ(base->LastError(), VE_SOCKETS_NOT_INITED);
  EXPECT_FALSE(channel->Receiving());

  ASSERT_EQ(base->SetLocalReceiver(0, 5004), 0);
  ASSERT_EQ(base->StartReceive(0), 0);
  EXPECT_TRUE(Sockets(0).receiving);
  EXPECT_EQ(Sockets(0).socketBuffers, 8u);
  ASSERT_EQ(base->StopReceive(0), 0);
  EXPECT_FALSE(Sockets(0).receiving);

  ASSERT_EQ(base->CreateChannel(), 1);
  // With an external transport no local receiver is needed: the channel counts as receiving while
  // its own sockets stay idle.
  ASSERT_EQ(ChannelOf(1)->RegisterExternalTransport(external), 0);
  EXPECT_EQ(base->StartReceive(1), 0);
  EXPECT_TRUE(ChannelOf(1)->Receiving());
  EXPECT_FALSE(Sockets(1).receiving);
  // An external transport also stands in for the send destination.
  EXPECT_EQ(base->StartSend(1), 0);
}

TEST_F(ChannelTest, HoldModes) {
  // The modes act as two separate holds: 1 and 2 each set one of them and 0 sets both. Holding 0
  // and releasing 2 therefore leaves 1, and holding 1 and then 2 reads back as 0. Mode 3 is
  // accepted but holds nothing.
  const struct {
    std::vector<std::pair<bool, int32_t>> calls;  // (enable, mode) in order
    bool enabled;
    int32_t mode;  // 7: left unchanged
  } cases[] = {
      {{{true, 0}}, true, 0},
      {{{true, 1}}, true, 1},
      {{{true, 2}}, true, 2},
      {{{true, 0}, {false, 2}}, true, 1},
      {{{true, 0}, {false, 1}}, true, 2},
      {{{true, 0}, {false, 0}}, false, 7},
      {{{true, 3}}, false, 7},
      {{{true, 1}, {true, 2}}, true, 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // All cases share one channel, so both holds are released before each of them.
    ASSERT_EQ(base->SetOnHoldStatus(0, false, 0), 0);
    for (const auto& [enable, mode] : cases[i].calls) ASSERT_EQ(base->SetOnHoldStatus(0, enable, mode), 0);
    // Starts as the opposite of the expected answer, so the comparison passes only if the call
    // really wrote it.
    bool enabled = !cases[i].enabled;
    int32_t mode = 7;
    ASSERT_EQ(base->GetOnHoldStatus(0, enabled, mode), 0);
    EXPECT_EQ(enabled, cases[i].enabled) << "case " << i;
    EXPECT_EQ(mode, cases[i].mode) << "case " << i;
  }
}

TEST_F(ChannelTest, DeletingABusyChannelStopsEverythingFirst) {
  ASSERT_EQ(base->SetLocalReceiver(0, 5004), 0);
  ASSERT_EQ(base->SetSendDestination(0, 5006, "127.0.0.1"), 0);
  ASSERT_EQ(base->StartReceive(0), 0);
  ASSERT_EQ(base->StartPlayout(0), 0);
  ASSERT_EQ(base->StartSend(0), 0);
  // Starting the channel may have logged entries of its own. Clearing here leaves only what the
  // deletion causes.
  factory.log.clear();
  ASSERT_EQ(base->DeleteChannel(0), 0);
  // The stop of sending says goodbye over RTCP, then receiving stops, and
  // only then are the modules destroyed.
  const auto& log = factory.log;
  const auto bye = std::find(log.begin(), log.end(), "rtcp");
  const auto stop = std::find(log.begin(), log.end(), "stop-receiving");
  const auto gone = std::find(log.begin(), log.end(), "destroyed");
  // These checks have to come before the order is compared: an entry that was not found is the end
  // iterator, which sorts after every real one and would let the comparison with \"destroyed\"
  // pass.
  ASSERT_NE(bye, log.end());
  ASSERT_NE(stop, log.end());
  ASSERT_NE(gone, log.end());
  EXPECT_LT(bye, stop);
  EXPECT_LT(stop, gone);
  EXPECT_FALSE(device->Playing());
  EXPECT_FALSE(device->Recording());
  device->Step(2);  // nothing is left in the mix
}

TEST_F(ChannelTest, ObserverRegistrations) {
  struct Rtp : RTPObserver {
    void OnIncomingCSRCChanged(int32_t, uint32_t, bool) override {}
    void OnIncomingSSRCChanged(int32_t, uint32_t) override {}
  } first, second;
  ASSERT_EQ(channel->RegisterRTPObserver(first), 0);
  // There is room for one observer, so a second is refused while the first is in place. Removing
  // an observer that is no longer there still returns 0.
  EXPECT_EQ(channel->RegisterRTPObserver(second), -1);
  EXPECT_EQ(base->LastError(), VE_INVALID_OPERATION);
  EXPECT_EQ(channel->DeRegisterRTPObserver(), 0);
  EXPECT_EQ(channel->DeRegisterRTPObserver(), 0);
  EXPECT_EQ(base->LastError(), VE_INVALID_OPERATION);
  struct Media : VoEMediaProcess {
    void Process(int32_t, int32_t, int16_t*, int32_t, int32_t, bool) override {}
  } media;
  // Each processing type has its own slot: the same type twice is refused, while the same object
  // may be hooked to the recording side as well.
  EXPECT_EQ(channel->RegisterExternalMediaProcessing(kPlaybackPerChannel, media), 0);
  EXPECT_EQ(channel->RegisterExternalMediaProcessing(kPlaybackPerChannel, media), -1);
  EXPECT_EQ(channel->RegisterExternalMediaProcessing(kRecordingPerChannel, media), 0);
  EXPECT_EQ(channel->RegisterExternalMediaProcessing(kPlaybackAllChannelsMixed, media), 0);
  // Deleting the channel with both hooks on removes them first.
  EXPECT_EQ(base->DeleteChannel(0), 0);
}

// The engine's playout modes (0 normal, 1 streaming, 2 fax) map onto the
// coding module's (0 normal, 1 fax, 2 streaming); anything else is normal.
TEST_F(ChannelTest, JitterBufferPlayoutModeMapsOntoTheModule) {
  const struct {
    int32_t engine;
    int32_t module;
  } kSet[] = {{0, 0}, {1, 2}, {2, 1}, {3, 0}, {-1, 0}, {100, 0}};
  for (const auto& c : kSet) {
    // 7 is not an expected result for any case, so a call that passed nothing on would be noticed.
    Coding(0).playoutMode = 7;
    ASSERT_EQ(base->SetJbufPlayoutMode(0, c.engine), 0) << c.engine;
    EXPECT_EQ(Coding(0).playoutMode, c.module) << "engine mode " << c.engine;
  }
  const struct {
    int32_t module;
    int32_t engine;
  } kGet[] = {{0, 0}, {1, 2}, {2, 1}, {3, 42}, {-5, 42}};
  // Reading back swaps 1 and 2 again. A module value outside 0 to 2 still returns success but
  // leaves the caller's variable at 42.
  for (const auto& c : kGet) {
    Coding(0).playoutMode = c.module;
    int32_t mode = 42;
    ASSERT_EQ(base->GetJbufPlayoutMode(0, mode), 0);
    EXPECT_EQ(mode, c.engine) << "module mode " << c.module;
  }
  // A failure inside the module reaches the caller as -1 with a coding module error, unlike an odd
  // mode number, which is quietly made normal.
  Coding(0).failModes = true;
  EXPECT_EQ(base->SetJbufPlayoutMode(0, 1), -1);
  EXPECT_EQ(base->LastError(), VE_AUDIO_CODING_MODULE_ERROR);
}

TEST_F(ChannelTest, BackgroundNoiseModeKeepsOneAndTwoAndMakesTheRestZero) {
  const struct {
    int32_t asked;
    int32_t module;
  } kSet[] = {{0, 0}, {1, 1}, {2, 2}, {3, 0}, {-1, 0}};
  // Unlike the playout modes, 1 and 2 keep their numbers here. 3 and -1 are accepted too, and
  // reach the module as 0.
  for (const auto& c : kSet) {
    Coding(0).bgnMode = 7;
    ASSERT_EQ(base->SetJbufBGNMode(0, c.asked), 0) << c.asked;
    EXPECT_EQ(Coding(0).bgnMode, c.module) << "asked " << c.asked;
  }
  Coding(0).bgnMode = 9;
  int32_t mode = 42;
  ASSERT_EQ(base->GetJbufBGNMode(0, mode), 0);
  EXPECT_EQ(mode, 42);  // an unknown module value leaves it as it was
  Coding(0).bgnMode = 2;
  ASSERT_EQ(base->GetJbufBGNMode(0, mode), 0);
  EXPECT_EQ(mode, 2);
  Coding(0).failModes = true;
  EXPECT_EQ(base->SetJbufBGNMode(0, 1), -1);
  EXPECT_EQ(base->LastError(), VE_AUDIO_CODING_MODULE_ERROR);
}

TEST_F(ChannelTest, PacketsLeaveThroughTheExternalTransport) {
  ASSERT_EQ(base->CreateChannel(), 1);
  Channel* ch = ChannelOf(1);
  // Has to come before StartSend, because no send destination is set and the external transport
  // takes its place.
  ASSERT_EQ(ch->RegisterExternalTransport(external), 0);
  ASSERT_EQ(base->StartSend(1), 0);
  const uint8_t payload[160] = {};
  // Hands over one encoded payload directly, so no captured audio is needed. It must come out as
  // exactly one RTP packet on the external transport and none on the channel's own sockets.
  EXPECT_EQ(ch->SendData(1, 0, 160, payload, sizeof(payload), nullptr), 0);
  EXPECT_EQ(external.rtp, 1);
  EXPECT_EQ(Sockets(1).rtpSent, 0);
}

// A whole-manager scope lists the channels in the order of their ids, ends
// with null (and stays there), and an empty manager lists none.
TEST(ScopedChannelTest, ListsTheChannelsInIdOrder) {
  ChannelManager manager(1);
  {
    ScopedChannel none(manager);
    void* it = nullptr;
    EXPECT_EQ(none.GetFirstChannel(it), nullptr);
  }
  int32_t ids[4] = {};
  for (int32_t& id : ids) ASSERT_TRUE(manager.CreateChannel(id));
  // Leaves a gap in the ids, so the walk has to step from the first channel straight to the third.
  ASSERT_EQ(manager.DestroyChannel(ids[1]), 0);
  std::vector<int32_t> seen;
  {
    // The walk has its own block because the scope holds on to the channels while it lives, and
    // they are destroyed further down.
    ScopedChannel all(manager);
    // The position of the walk is kept here by the caller: GetFirstChannel sets it and
    // GetNextChannel moves it on until the list runs out.
    void* it = nullptr;
    for (Channel* c = all.GetFirstChannel(it); c; c = all.GetNextChannel(it)) seen.push_back(c->ChannelId());
    EXPECT_EQ(all.GetNextChannel(it), nullptr);
  }
  EXPECT_EQ(seen, (std::vector<int32_t>{ids[0], ids[2], ids[3]}));
  // The scope released its shared hold: the channels can go.
  for (int32_t id : {ids[0], ids[2], ids[3]}) EXPECT_EQ(manager.DestroyChannel(id), 0);
  EXPECT_EQ(manager.NumOfChannels(), 0);
}

}  // namespace
}  // namespace vox
