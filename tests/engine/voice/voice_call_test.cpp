// Two engines joined by external transport: audio crosses end to end, and
// the send, receive and playout paths behave as seen on the wire and at the
// far end's speaker.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <thread>

#include "engine/voice/voe_errors.h"
#include "testing/tone_measure.h"
#include "tests/engine/voice/trace_capture.h"
#include "tests/engine/voice/voice_call_fixture.h"
#include "testing/eventually.h"

namespace vox::testing {
namespace {

using qorhs::testing::GoertzelAmplitude;
using qorhs::testing::StrongestFrequency;

constexpr double kToneHz = 1000;
constexpr double kToneAmplitude = 8000;

// The left (or only) channel of the last `blocks` 10 ms blocks at 8 kHz
// that a device played.
std::vector<int16_t> LastRendered(FakeAudioDevice& device, int blocks) {
  bool stereo = false;
  device.StereoPlayout(stereo);
  const size_t step = stereo ? 2 : 1;
  std::vector<int16_t> all = device.Rendered();
  std::vector<int16_t> left;
  for (size_t i = 0; i < all.size(); i += step) left.push_back(all[i]);
  // 10 ms at 8 kHz are 80 samples. A device that has played less than asked returns all it has, so
  // tests that need an exact length check the size.
  const size_t n = static_cast<size_t>(blocks) * 80;
  if (left.size() < n) return left;
  return std::vector<int16_t>(left.end() - static_cast<std::ptrdiff_t>(n), left.end());
}

// The largest magnitude, or 0 for no samples. It is computed as int because the magnitude of
// -32768 does not fit into 16 bits.
double Peak(const std::vector<int16_t>& samples) {
  int peak = 0;
  for (int16_t s : samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
  return peak;
}

// Reads the log and not the queue, so packets already carried across or dropped still count. A
// negative payload type takes them all. The headers must be readable, so this does not suit an
// encrypted call.
std::vector<RtpFields> RtpOf(QueueTransport& wire, int payloadType = -1) {
  std::vector<RtpFields> out;
  for (const QueueTransport::Packet& p : wire.Log()) {
    if (p.rtcp) continue;
    RtpFields f = ParseRtp(p.bytes);
    if (payloadType < 0 || f.payloadType == payloadType) out.push_back(f);
  }
  return out;
}

// One codec to call with; the rate is passed on to the codec lookup.
struct SendCodec {
  const char* name;
  int rate;
  uint32_t timestampStep;  // RTP timestamp units per 20 ms packet
};

class VoiceCallCodecTest : public VoiceCallTest, public ::testing::WithParamInterface<SendCodec> {};

TEST_P(VoiceCallCodecTest, CaptureToneReachesTheFarEndsSpeaker) {
  a.UseCodec(GetParam().name, GetParam().rate);
  a.StartAll();
  b.StartAll();
  a.device->SetCaptureSine(kToneHz, kToneAmplitude);
  // Two seconds are run and only the last one is measured, which leaves out the start of the call.
  Run(200);
  const std::vector<int16_t> heard = LastRendered(*b.device, 100);
  ASSERT_EQ(heard.size(), 8000u);
  const double strongest = StrongestFrequency(heard, 8000, 900, 1100);
  EXPECT_NEAR(strongest, kToneHz, 2.0);
  const double level = GoertzelAmplitude(heard.data(), heard.size(), 8000, kToneHz);
  // The tone may lose or gain a fifth of its amplitude through coding and resampling.
  EXPECT_NEAR(level, kToneAmplitude, kToneAmplitude * 0.2);

  // On the wire: one SSRC, the codec's payload type, 20 ms packets with
  // consecutive sequence numbers and timestamps 160 apart.
  CodecInst codec;
  ASSERT_EQ(a.Chan()->GetSendCodec(codec), 0);
  const std::vector<RtpFields> sent = RtpOf(a.wire);
  // 200 blocks of 10 ms make about 100 packets of 20 ms.
  ASSERT_GT(sent.size(), 90u);
  std::set<uint32_t> ssrcs;
  for (size_t i = 0; i < sent.size(); ++i) {
    ssrcs.insert(sent[i].ssrc);
    EXPECT_EQ(sent[i].payloadType, codec.pltype);
    if (i == 0) continue;
    // The cast keeps the difference at 1 when the sequence number wraps from 65535 to 0.
    EXPECT_EQ(static_cast<uint16_t>(sent[i].sequence - sent[i - 1].sequence), 1);
    // One packet's worth of the RTP clock: 20 ms at 8 kHz are 160 units, and Opus's 48 kHz clock
    // gives 960.
    EXPECT_EQ(sent[i].timestamp - sent[i - 1].timestamp, GetParam().timestampStep);
  }
  EXPECT_EQ(ssrcs.size(), 1u);
  uint32_t remoteSsrc = 0;
  ASSERT_EQ(b.rtp->GetRemoteSSRC(b.channel, remoteSsrc), 0);
  EXPECT_EQ(remoteSsrc, *ssrcs.begin());

  CallStatistics stats;
  ASSERT_EQ(b.rtp->GetRTCPStatistics(b.channel, stats), 0);
  // Run carries the queue across after every block, so nothing is still on its way and the two
  // counts must match exactly.
  EXPECT_EQ(stats.packetsReceived, static_cast<int32_t>(sent.size()));
  EXPECT_EQ(stats.cumulativeLost, 0u);
  // Preset to 99 so that the small values expected below must come from the call.
  uint32_t averageJitter = 99, maxJitter = 99, discarded = 99;
  ASSERT_EQ(b.rtp->GetRTPStatistics(b.channel, averageJitter, maxJitter, discarded), 0);
  EXPECT_EQ(discarded, 0u);
  EXPECT_LE(averageJitter, 1u);
}

// G.722 stamps its 16 kHz audio with an 8 kHz RTP clock.
INSTANTIATE_TEST_SUITE_P(Codecs, VoiceCallCodecTest,
                         ::testing::Values(SendCodec{"PCMU", 8000, 160}, SendCodec{"PCMA", 8000, 160},
                                           SendCodec{"G722", 16000, 160}, SendCodec{"opus", 48000, 960}),
                         [](const ::testing::TestParamInfo<SendCodec>& info) { return std::string(info.param.name); });

// With redundant coding each packet carries the previous frame before the
// new one (RFC 2198), and the far end still plays the tone.
TEST_F(VoiceCallTest, RedundantPacketsCarryThePreviousFrameOnTheWire) {
  constexpr int kRedType = 127;  // the payload type both ends receive RED on
  a.UseCodec("PCMU");
  ASSERT_EQ(a.rtp->SetFECStatus(a.channel, true, kRedType), 0);
  a.StartAll();
  b.StartAll();
  a.device->SetCaptureSine(kToneHz, kToneAmplitude);
  Run(200);
  const std::vector<QueueTransport::Packet> log = a.wire.Log();
  // These pointers refer into the local copy of the log, which stays unchanged for the rest of the
  // test.
  std::vector<const QueueTransport::Packet*> red;
  for (const QueueTransport::Packet& p : log)
    if (!p.rtcp && ParseRtp(p.bytes).payloadType == kRedType) red.push_back(&p);
  ASSERT_GT(red.size(), 80u);
  const std::vector<uint8_t>* previous = nullptr;
  size_t checked = 0;
  for (const QueueTransport::Packet* p : red) {
    const std::vector<uint8_t>& bytes = p->bytes;
    const RtpFields f = ParseRtp(bytes);
    const size_t h = f.headerLength;
    if (f.marker) {
      // A talk spurt's first packet carries its primary block alone.
      ASSERT_EQ(bytes.size(), h + 1 + 160);
      // A single header byte with the top bit clear means that no redundant block follows; the
      // type in its low bits is 0, PCMU.
      EXPECT_EQ(bytes[h], 0);
      previous = &bytes;
      continue;
    }
    // After the RTP header come a 4-byte header for the redundant block, a 1-byte header for the
    // primary, and then two PCMU frames of 160 bytes each: 325 bytes in all.
    ASSERT_EQ(bytes.size(), h + 5 + 160 + 160);
    EXPECT_EQ(bytes[h], 0x80);  // a redundant PCMU block follows
    // Three bytes hold a 14-bit timestamp offset and a 10-bit length. For 160 and 160 they are 02
    // 80 A0, or 164000: shifted right by 10 that gives 160, and its low 10 bits are 160 again.
    const uint32_t block = static_cast<uint32_t>(bytes[h + 1] << 16 | bytes[h + 2] << 8 | bytes[h + 3]);
    EXPECT_EQ(block >> 10, 160u);    // one frame older
    EXPECT_EQ(block & 0x3FF, 160u);  // its length
    EXPECT_EQ(bytes[h + 4], 0);      // the primary is PCMU
    if (previous != nullptr) {
      // The redundant block repeats the previous packet's primary.
      EXPECT_TRUE(std::equal(bytes.begin() + h + 5, bytes.begin() + h + 165, previous->end() - 160));
      // The primary block is the last 160 bytes in both packet layouts, so the comparison also
      // works right after a talk spurt's first packet.
      ++checked;
    }
    previous = &bytes;
  }
  // Guards against a run in which the loop found hardly anything to compare.
  EXPECT_GT(checked, 80u);
  const std::vector<int16_t> heard = LastRendered(*b.device, 100);
  ASSERT_EQ(heard.size(), 8000u);
  EXPECT_NEAR(StrongestFrequency(heard, 8000, 900, 1100), kToneHz, 2.0);
}

TEST_F(VoiceCallTest, RtcpReportsCarryTheCnameAndMeasureTheRoundTrip) {
  ASSERT_EQ(a.rtp->SetRTCP_CNAME(a.channel, "alice@qorhs"), 0);
  ASSERT_EQ(b.rtp->SetRTCP_CNAME(b.channel, "bob@qorhs"), 0);
  a.StartAll();
  b.StartAll();
  // Both ends send audio here, so that each has something to report on.
  a.device->SetCaptureSine(kToneHz, kToneAmplitude);
  b.device->SetCaptureSine(500, kToneAmplitude);
  // Audio RTCP goes out about every 5 s; 15 s gives both sides reports.
  Run(1500);
  char cname[256] = {};
  ASSERT_EQ(b.rtp->GetRemoteRTCP_CNAME(b.channel, cname), 0);
  EXPECT_STREQ(cname, "alice@qorhs");
  ASSERT_EQ(a.rtp->GetRemoteRTCP_CNAME(a.channel, cname), 0);
  EXPECT_STREQ(cname, "bob@qorhs");
  bool sawRtcp = false;
  for (const QueueTransport::Packet& p : a.wire.Log()) {
    if (!p.rtcp) continue;
    sawRtcp = true;
    // Byte 1 of an RTCP packet is its type, and 200 is the sender report.
    EXPECT_EQ(p.bytes[1], 200);  // a sender report leads the compound packet
  }
  EXPECT_TRUE(sawRtcp);

  SenderInfo info;
  // B reads what A's sender report said about A's own sending.
  ASSERT_EQ(b.rtp->GetRemoteRTCPSenderInfo(b.channel, &info), 0);
  EXPECT_GT(info.sender_packet_count, 0u);
  std::vector<ReportBlock> blocks;
  // The reverse direction: these blocks were written by B about the stream it receives, so the
  // source they name must be A's own SSRC.
  ASSERT_EQ(a.rtp->GetRemoteRTCPReportBlocks(a.channel, &blocks), 0);
  ASSERT_FALSE(blocks.empty());
  uint32_t localSsrc = 0;
  ASSERT_EQ(a.rtp->GetLocalSSRC(a.channel, localSsrc), 0);
  EXPECT_EQ(blocks[0].source_SSRC, localSsrc);
  EXPECT_EQ(blocks[0].cumulative_num_packets_lost, 0u);

  // Jitter and loss start at 99, which would fail the checks below if the call left them alone.
  uint32_t ntpHigh = 0, ntpLow = 0, timestamp = 0, playout = 0, jitter = 99;
  uint16_t fractionLost = 99;
  ASSERT_EQ(b.rtp->GetRemoteRTCPData(b.channel, ntpHigh, ntpLow, timestamp, playout, &jitter, &fractionLost), 0);
  EXPECT_NE(ntpHigh, 0u);
  EXPECT_EQ(fractionLost, 0);
  // RTCP gives jitter in timestamp units, so 80 of PCMU's 8 kHz clock are 10 ms.
  EXPECT_LT(jitter, 80u);

  StatVal rtt;
  // A preset of -2 cannot pass the checks for 0 or more, so the summary has to be filled in by the
  // call.
  rtt.min = rtt.max = rtt.average = -2;
  ASSERT_EQ(a.Chan()->GetRoundTripTimeSummary(rtt), 0);
  EXPECT_GE(rtt.min, 0);
  EXPECT_GE(rtt.max, rtt.min);
  CallStatistics stats;
  ASSERT_EQ(a.rtp->GetRTCPStatistics(a.channel, stats), 0);
  EXPECT_GT(stats.packetsSent, 0);
  EXPECT_GT(stats.packetsReceived, 0);
  EXPECT_GE(stats.rttMs, 0);
}

TEST_F(VoiceCallTest, RedundantCodingSettingsReadBack) {
  // Starts as true so that the default of off must be written by the getter.
  bool enabled = true;
  int32_t redType = 0;
  ASSERT_EQ(a.rtp->GetFECStatus(a.channel, enabled, redType), 0);
  EXPECT_FALSE(enabled);
  ASSERT_EQ(a.rtp->SetFECStatus(a.channel, true, 117), 0);
  ASSERT_EQ(a.rtp->GetFECStatus(a.channel, enabled, redType), 0);
  EXPECT_TRUE(enabled);
  EXPECT_EQ(redType, 117);
  // Switching off needs no payload type, so -1 is accepted here.
  ASSERT_EQ(a.rtp->SetFECStatus(a.channel, false, -1), 0);
  ASSERT_EQ(a.rtp->GetFECStatus(a.channel, enabled, redType), 0);
  EXPECT_FALSE(enabled);
}

TEST_F(VoiceCallTest, OutbandTelephoneEventGrowsAndEndsThreeTimes) {
  a.StartAll();
  b.StartAll();
  // Audio flows for 200 ms first, so the event starts in the middle of a running stream.
  Run(20);
  ASSERT_EQ(a.Chan()->SendTelephoneEventOutband(5, 160, 10, false), 0);
  Run(60);
  std::vector<RtpFields> events = RtpOf(a.wire, 106);
  ASSERT_FALSE(events.empty());
  std::vector<std::vector<uint8_t>> payloads;
  // The parsed fields hold no payload, so the log is walked a second time and the bytes behind
  // each event's header are copied out.
  for (const QueueTransport::Packet& p : a.wire.Log()) {
    if (p.rtcp) continue;
    RtpFields f = ParseRtp(p.bytes);
    if (f.payloadType == 106) payloads.emplace_back(p.bytes.begin() + static_cast<std::ptrdiff_t>(f.headerLength),
                                                   p.bytes.end());
  }
  int ends = 0;
  int lastDuration = -1;
  for (const std::vector<uint8_t>& payload : payloads) {
    ASSERT_GE(payload.size(), 4u);
    EXPECT_EQ(payload[0], 5);
    // The duration is a 16-bit big-endian number of timestamp units; 160 ms at 8 kHz are 1280,
    // sent as 05 00.
    const int duration = payload[2] << 8 | payload[3];
    // The top bit of the second byte marks the end of the event. End packets repeat the final
    // duration, so only the others have to grow.
    if (payload[1] & 0x80) {
      ++ends;
    } else {
      EXPECT_GT(duration, lastDuration);
    }
    lastDuration = duration;
  }
  EXPECT_EQ(ends, 3);
  // The marker bit shows where the event begins.
  EXPECT_TRUE(events.front().marker);
  // All packets of the event carry its start timestamp.
  for (const RtpFields& f : events) EXPECT_EQ(f.timestamp, events.front().timestamp);
}

TEST_F(VoiceCallTest, OutbandEventPlayedLocallyOnRequest) {
  a.StartAll();
  b.StartAll();
  Run(20);
  // The last argument asks for the tone on the sender's own speaker too. The event lasts 400 ms
  // and the next 200 ms are run, so the last 150 ms lie inside it.
  ASSERT_EQ(a.Chan()->SendTelephoneEventOutband(5, 400, 10, true), 0);
  Run(20);
  // A's own speaker plays digit 5 (770 Hz and 1336 Hz).
  const std::vector<int16_t> local = LastRendered(*a.device, 15);
  EXPECT_GT(GoertzelAmplitude(local.data(), local.size(), 8000, 770), 300);
  EXPECT_GT(GoertzelAmplitude(local.data(), local.size(), 8000, 1336), 300);
  ASSERT_EQ(a.Chan()->SendTelephoneEventOutband(5, 400, 10, false), 0);
  // The first tone has about 200 ms left, so the last 150 ms of these 600 lie well past its end.
  // The second event was sent without local playout and must not be heard.
  Run(60);
  const std::vector<int16_t> quiet = LastRendered(*a.device, 15);
  EXPECT_LT(GoertzelAmplitude(quiet.data(), quiet.size(), 8000, 770), 30);
}

TEST_F(VoiceCallTest, AudioLevelExtensionRidesOnEveryPacket) {
  ASSERT_EQ(a.rtp->SetRTPAudioLevelIndicationStatus(a.channel, true, 3), 0);
  bool enabled = false;
  uint8_t id = 0;
  ASSERT_EQ(a.rtp->GetRTPAudioLevelIndicationStatus(a.channel, enabled, id), 0);
  EXPECT_TRUE(enabled);
  EXPECT_EQ(id, 3);
  a.StartAll();
  b.StartAll();
  a.device->SetCaptureSine(kToneHz, kToneAmplitude);
  Run(30);
  const std::vector<QueueTransport::Packet> log = a.wire.Log();
  int withLevel = 0;
  for (const QueueTransport::Packet& p : log) {
    if (p.rtcp) continue;
    ASSERT_TRUE(p.bytes[0] & 0x10);  // header extension present
    // BE DE marks the one-byte form of header extensions. Without contributing sources the fixed
    // header is 12 bytes long, so the extension starts at byte 12 and its first element at byte
    // 16.
    ASSERT_EQ(p.bytes[12], 0xBE);
    ASSERT_EQ(p.bytes[13], 0xDE);
    // The upper half of the element's first byte is its id, which must be the 3 set above.
    EXPECT_EQ(p.bytes[16] >> 4, 3);  // element id
    // The level takes the low 7 bits and counts dB below full scale, so a smaller number is
    // louder. A sine of amplitude 8000 has an RMS of about 5657, roughly 15 dB down.
    const int level = p.bytes[17] & 0x7F;
    EXPECT_LT(level, 30);  // a loud tone: few dB below full scale
    ++withLevel;
  }
  // 30 blocks give about 15 packets, so the checks in the loop cannot have been skipped.
  EXPECT_GT(withLevel, 10);
  EXPECT_NEAR(StrongestFrequency(LastRendered(*b.device, 10), 8000, 900, 1100), kToneHz, 2.0);
}

// Keeps each report in order. The lock lets reports come in on another thread while the test
// polls.
class AliveRecorder : public DeadOrAliveObserver {
 public:
  void OnPeriodicDeadOrAlive(int32_t, bool alive) override {
    std::lock_guard<std::mutex> guard(lock);
    reports.push_back(alive);
  }
  // Returns a copy, so the caller can go through it without holding the lock.
  std::vector<bool> Reports() {
    std::lock_guard<std::mutex> guard(lock);
    return reports;
  }
  std::mutex lock;
  std::vector<bool> reports;
};

TEST_F(VoiceCallTest, DeadOrAliveCountsWhatTheObserverHears) {
  AliveRecorder observer;
  ASSERT_EQ(b.network->RegisterDeadOrAliveObserver(b.channel, observer), 0);
  int32_t dead = 0, alive = 0;
  // With the check off there are no counters to give, so the call fails.
  EXPECT_EQ(b.Chan()->GetDeadOrAliveCounters(dead, alive), -1);  // the check is off
  ASSERT_EQ(b.network->SetPeriodicDeadOrAliveStatus(b.channel, true, 1), 0);
  bool enabled = false;
  int32_t seconds = 0;
  ASSERT_EQ(b.network->GetPeriodicDeadOrAliveStatus(b.channel, enabled, seconds), 0);
  EXPECT_TRUE(enabled);
  EXPECT_EQ(seconds, 1);
  a.StartAll();
  b.StartAll();
  // 3.5 s with a check every second leave time for at least the two reports waited for below.
  Run(350);
  ASSERT_TRUE(qorhs::testing::Eventually([&] { return observer.Reports().size() >= 2; }));
  // The 0 passed along with the disable is not stored; the getter still returns 1 afterwards.
  ASSERT_EQ(b.network->SetPeriodicDeadOrAliveStatus(b.channel, false, 0), 0);
  ASSERT_EQ(b.network->GetPeriodicDeadOrAliveStatus(b.channel, enabled, seconds), 0);
  EXPECT_FALSE(enabled);
  EXPECT_EQ(seconds, 1);  // the sample time survives a disable
  // Copied while the check is off, so that reports from the second enabling cannot get into it.
  const std::vector<bool> reports = observer.Reports();
  ASSERT_EQ(b.network->SetPeriodicDeadOrAliveStatus(b.channel, true, 1), 0);  // zeroes the counters
  ASSERT_EQ(b.Chan()->GetDeadOrAliveCounters(dead, alive), 0);
  // A sum of 0 is enough to show that both are zero as long as neither counter goes negative.
  EXPECT_EQ(dead + alive, 0);
  EXPECT_TRUE(reports.back());  // packets flow: alive
  ASSERT_EQ(b.network->SetPeriodicDeadOrAliveStatus(b.channel, false, 0), 0);
  // The observer is a local object and the engine outlives it until TearDown, so it is taken off
  // first.
  ASSERT_EQ(b.network->DeRegisterDeadOrAliveObserver(b.channel), 0);
}

TEST_F(VoiceCallTest, InbandToneReplacesTheMicrophone) {
  a.StartAll();
  b.StartAll();
  a.device->SetCaptureSine(kToneHz, kToneAmplitude);
  Run(30);
  ASSERT_EQ(a.Chan()->SendTelephoneEventInband(5, 500, 10, false), 0);
  // The tone lasts 500 ms and 300 ms are run. The last 200 ms are measured, which skips the sine
  // that was still on its way to B's speaker.
  Run(30);
  // Digit 5 is 770 Hz with 1336 Hz; the sine is gone while it plays.
  const std::vector<int16_t> heard = LastRendered(*b.device, 20);
  const double low = GoertzelAmplitude(heard.data(), heard.size(), 8000, 770);
  const double high = GoertzelAmplitude(heard.data(), heard.size(), 8000, 1336);
  const double sine = GoertzelAmplitude(heard.data(), heard.size(), 8000, kToneHz);
  EXPECT_GT(low, 300);
  EXPECT_GT(high, 300);
  // The sine need not be exactly zero, only far weaker than the tone that took its place.
  EXPECT_LT(sine, low / 10);
  // The tone has 200 ms left; after 600 ms the last 200 ms hold nothing but the microphone again.
  Run(60);  // after the tone the microphone is back
  const std::vector<int16_t> after = LastRendered(*b.device, 20);
  EXPECT_GT(GoertzelAmplitude(after.data(), after.size(), 8000, kToneHz), kToneAmplitude * 0.7);
}

TEST_F(VoiceCallTest, OutputHoldSilencesTheSpeakerWhileDecodingGoesOn) {
  a.StartAll();
  b.StartAll();
  a.device->SetCaptureSine(kToneHz, kToneAmplitude);
  Run(50);
  // Mode 2 holds only the output and mode 1, used in the next test, only the input.
  ASSERT_EQ(b.base->SetOnHoldStatus(b.channel, true, 2), 0);
  Run(50);
  // 40 of the 50 held blocks are checked, leaving 100 ms for the hold to take effect. The samples
  // must be exactly zero.
  EXPECT_EQ(Peak(LastRendered(*b.device, 40)), 0);
  uint32_t discarded = 99, averageJitter = 0, maxJitter = 0;
  ASSERT_EQ(b.rtp->GetRTPStatistics(b.channel, averageJitter, maxJitter, discarded), 0);
  EXPECT_EQ(discarded, 0u);  // every packet went to the jitter buffer
  ASSERT_EQ(b.base->SetOnHoldStatus(b.channel, false, 2), 0);
  Run(30);
  // The speaker has to come back without playout being restarted.
  EXPECT_GT(Peak(LastRendered(*b.device, 10)), kToneAmplitude * 0.7);
}

TEST_F(VoiceCallTest, InputHoldSendsNothingButTimestampsRunOn) {
  a.StartAll();
  b.StartAll();
  Run(20);
  const std::vector<RtpFields> before = RtpOf(a.wire);
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(a.base->SetOnHoldStatus(a.channel, true, 1), 0);
  Run(50);
  // The log only grows, so an unchanged size means that nothing was sent during the hold.
  EXPECT_EQ(RtpOf(a.wire).size(), before.size());
  ASSERT_EQ(a.base->SetOnHoldStatus(a.channel, false, 1), 0);
  Run(20);
  const std::vector<RtpFields> after = RtpOf(a.wire);
  ASSERT_GT(after.size(), before.size());
  const RtpFields& last = before.back();
  // The log still begins with the packets from before the hold, so the old size is the index of
  // the first packet after it.
  const RtpFields& next = after[before.size()];
  // The hold leaves no hole in the sequence numbers, so the receiver does not take the pause for
  // lost packets.
  EXPECT_EQ(static_cast<uint16_t>(next.sequence - last.sequence), 1);
  // 50 held blocks of 80 samples, plus the packet's own 160.
  EXPECT_EQ(next.timestamp - last.timestamp, 160u + 50u * 80u);
}

TEST_F(VoiceCallTest, MutedChannelSendsSilence) {
  a.StartAll();
  b.StartAll();
  a.device->SetCaptureSine(kToneHz, kToneAmplitude);
  ASSERT_EQ(a.Chan()->SetMute(true), 0);
  Run(60);
  // Muting silences the samples but does not stop the stream: 60 blocks still give about 30
  // packets.
  EXPECT_GT(RtpOf(a.wire).size(), 25u);
  // The unmuted tone would peak near 8000.
  EXPECT_LT(Peak(LastRendered(*b.device, 30)), 50);
}

TEST_F(VoiceCallTest, PacketsWhileNotPlayingAreDiscarded) {
  a.StartAll();
  // B receives but does not start playout, so each packet from A has to be counted as discarded.
  ASSERT_EQ(b.base->StartReceive(b.channel), 0);
  Run(40);
  uint32_t averageJitter = 0, maxJitter = 0, discarded = 0;
  ASSERT_EQ(b.rtp->GetRTPStatistics(b.channel, averageJitter, maxJitter, discarded), 0);
  EXPECT_EQ(discarded, RtpOf(a.wire).size());
  // Restarting reception starts the count afresh.
  ASSERT_EQ(b.base->StopReceive(b.channel), 0);
  ASSERT_EQ(b.base->StartReceive(b.channel), 0);
  ASSERT_EQ(b.rtp->GetRTPStatistics(b.channel, averageJitter, maxJitter, discarded), 0);
  EXPECT_EQ(discarded, 0u);
}

TEST_F(VoiceCallTest, RecPayloadTypeIsRefusedWhileReceiving) {
  ASSERT_EQ(b.base->StartReceive(b.channel), 0);
  CodecInst codec;
  ASSERT_EQ(AudioCodingModule::CodecByName("PCMA", codec, 8000, 1), 0);
  // PCMA normally uses 8; a different number shows that the mapping was really changed.
  codec.pltype = 101;
  EXPECT_EQ(b.Chan()->SetRecPayloadType(codec), -1);
  EXPECT_EQ(b.base->LastError(), VE_ALREADY_LISTENING);
  ASSERT_EQ(b.base->StopReceive(b.channel), 0);
  EXPECT_EQ(b.Chan()->SetRecPayloadType(codec), 0);
  CodecInst readBack = codec;
  // Cleared so that the 101 read back must come from the channel. The other codec fields stay, to
  // say which codec is meant.
  readBack.pltype = 0;
  ASSERT_EQ(b.Chan()->GetRecPayloadType(readBack), 0);
  EXPECT_EQ(readBack.pltype, 101);
}

// Records each notice with its channel, in order, under a lock so that it can be filled while the
// test polls.
class CollectingObserver : public VoiceEngineObserver {
 public:
  void CallbackOnError(int32_t channel, int32_t errCode) override {
    std::lock_guard<std::mutex> guard(lock);
    notices.push_back({channel, errCode});
  }
  std::vector<std::pair<int32_t, int32_t>> Notices() {
    std::lock_guard<std::mutex> guard(lock);
    return notices;
  }
  std::mutex lock;
  std::vector<std::pair<int32_t, int32_t>> notices;
};

TEST_F(VoiceCallTest, TimeoutIsReportedOnceAndTheNextPacketOnce) {
  CollectingObserver observer;
  ASSERT_EQ(b.base->RegisterVoiceEngineObserver(observer), 0);
  // Reports a timeout after one second without a packet.
  ASSERT_EQ(b.network->SetPacketTimeoutNotification(b.channel, true, 1), 0);
  a.StartAll();
  b.StartAll();
  Run(50);
  // Half a second of steady packets must bring no notice at all.
  EXPECT_TRUE(observer.Notices().empty());
  // Packets are still sent and logged at A but no longer reach B.
  a.wire.SetDropping(true);
  Run(200);  // 2 s without packets
  ASSERT_TRUE(qorhs::testing::Eventually([&] { return !observer.Notices().empty(); }));
  // Another second of silence, which must not bring a second timeout notice.
  Run(100);
  a.wire.SetDropping(false);
  a.wire.Take();
  Run(20);
  ASSERT_TRUE(qorhs::testing::Eventually([&] { return observer.Notices().size() >= 2; }));
  const auto notices = observer.Notices();
  // Exactly two: one for the timeout and one for the restart, although many packets arrive after
  // the first.
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0], std::make_pair(b.channel, static_cast<int32_t>(VE_RECEIVE_PACKET_TIMEOUT)));
  EXPECT_EQ(notices[1], std::make_pair(b.channel, static_cast<int32_t>(VE_PACKET_RECEIPT_RESTARTED)));
  // The observer is local, while the engine lives on until TearDown, so it has to be removed
  // before the test returns.
  b.base->DeRegisterVoiceEngineObserver();
}

// Flips every byte; a failing RTP encryption gives a zero length.
class XorEncryption : public ExternalEncryption {
 public:
  void Encrypt(int32_t, const uint8_t* in, uint8_t* out, int32_t bytesIn, int32_t* bytesOut) override {
    if (failEncrypt) {
      *bytesOut = 0;
      return;
    }
    Apply(in, out, bytesIn, bytesOut);
  }
  void Decrypt(int32_t, const uint8_t* in, uint8_t* out, int32_t bytesIn, int32_t* bytesOut) override {
    // The flip is its own inverse, so decrypting runs the same code as encrypting.
    Apply(in, out, bytesIn, bytesOut);
  }
  void EncryptRTCP(int32_t, const uint8_t* in, uint8_t* out, int32_t bytesIn, int32_t* bytesOut) override {
    Apply(in, out, bytesIn, bytesOut);
  }
  void DecryptRTCP(int32_t, const uint8_t* in, uint8_t* out, int32_t bytesIn, int32_t* bytesOut) override {
    Apply(in, out, bytesIn, bytesOut);
  }
  // Atomic because the test switches it while the engine may be encrypting. It affects RTP only;
  // RTCP encryption goes on working.
  std::atomic<bool> failEncrypt{false};

 private:
  static void Apply(const uint8_t* in, uint8_t* out, int32_t bytesIn, int32_t* bytesOut) {
    // 0x80 becomes 0x7F, and a second pass turns it back into 0x80. The length stays the same.
    for (int32_t i = 0; i < bytesIn; ++i) out[i] = static_cast<uint8_t>(in[i] ^ 0xFF);
    *bytesOut = bytesIn;
  }
};

TEST_F(VoiceCallTest, EncryptedCallCarriesAudioAndAFailedEncryptionDropsThePacket) {
  // Both objects are destroyed when the test returns, before TearDown closes the engines, which is
  // why they are taken off at the end.
  XorEncryption cipherA, cipherB;
  ASSERT_EQ(a.Chan()->RegisterExternalEncryption(cipherA), 0);
  ASSERT_EQ(b.Chan()->RegisterExternalEncryption(cipherB), 0);
  a.StartAll();
  b.StartAll();
  a.device->SetCaptureSine(kToneHz, kToneAmplitude);
  Run(100);
  // The wire carries the flipped version byte, the far end hears the tone.
  const std::vector<QueueTransport::Packet> log = a.wire.Log();
  ASSERT_FALSE(log.empty());
  // An RTP packet without padding, extension or contributing sources starts with 0x80, so the wire
  // must show 0x7F.
  EXPECT_EQ(log.front().bytes[0], static_cast<uint8_t>(0x80 ^ 0xFF));
  EXPECT_NEAR(StrongestFrequency(LastRendered(*b.device, 50), 8000, 900, 1100), kToneHz, 2.0);

  cipherA.failEncrypt = true;
  // Counts RTP and RTCP together: during the failing stretch nothing may leave A in the clear or
  // otherwise.
  const size_t sentBefore = a.wire.Log().size();
  ScopedTraceCapture trace(kTraceError);
  Run(10);
  EXPECT_EQ(a.wire.Log().size(), sentBefore);
  // Each dropped packet reports 9027 (the RTP module's failure follows it).
  EXPECT_EQ(trace.Count("Channel::SendPacket() encryption failed (error=9027)"),
            trace.Count("Channel::SendPacket() encryption failed"));
  // 10 blocks make about 5 packets of 20 ms, so at least 4 must have failed.
  EXPECT_GE(trace.Count("Channel::SendPacket() encryption failed"), 4);
  // The host's callbacks go away before the channels do.
  EXPECT_EQ(a.Chan()->DeRegisterExternalEncryption(), 0);
  EXPECT_EQ(b.Chan()->DeRegisterExternalEncryption(), 0);
}

TEST_F(VoiceCallTest, ExtraRtpPacketCarriesTheAskedMarkerAndPayloadType) {
  const char payload[4] = {1, 2, 3, 4};
  // A is not sending yet, so the first two refusals also show that the arguments are checked
  // before the sending state. 128 is one more than the 7-bit payload type can hold.
  EXPECT_EQ(a.rtp->InsertExtraRTPPacket(a.channel, 128, true, payload, 4), -1);
  EXPECT_EQ(a.base->LastError(), VE_INVALID_PLTYPE);
  EXPECT_EQ(a.rtp->InsertExtraRTPPacket(a.channel, 100, true, nullptr, 4), -1);
  EXPECT_EQ(a.base->LastError(), VE_INVALID_ARGUMENT);
  // The arguments are now valid, so only the sending state is left to refuse the call.
  EXPECT_EQ(a.rtp->InsertExtraRTPPacket(a.channel, 100, true, payload, 4), -1);
  EXPECT_EQ(a.base->LastError(), VE_NOT_SENDING);
  a.StartAll();
  Run(10);
  // Emptied so that the inserted packet is the only one in the log.
  a.wire.ClearLog();
  ASSERT_EQ(a.rtp->InsertExtraRTPPacket(a.channel, 100, true, payload, 4), 0);
  // No block is run in between: the packet must go out during the call itself.
  const std::vector<RtpFields> sent = RtpOf(a.wire);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payloadType, 100);
  EXPECT_TRUE(sent[0].marker);
  // 40 ms are enough for about two more audio packets.
  Run(4);
  const std::vector<RtpFields> later = RtpOf(a.wire);
  ASSERT_GT(later.size(), 1u);
  EXPECT_EQ(later.back().payloadType, 0);  // audio goes on as before
}

}  // namespace
}  // namespace vox::testing

namespace vox::testing {
namespace {

// Encrypts by flipping a fixed pattern of bits, which is its own inverse. It holds no state, so
// the audio, carrier and test threads can use one object at the same time without a lock.
class XorEncryptionForThreads : public ExternalEncryption {
 public:
  void Encrypt(int32_t, const uint8_t* in, uint8_t* out, int32_t n, int32_t* outLength) override { Flip(in, out, n, outLength); }
  void Decrypt(int32_t, const uint8_t* in, uint8_t* out, int32_t n, int32_t* outLength) override { Flip(in, out, n, outLength); }
  void EncryptRTCP(int32_t, const uint8_t* in, uint8_t* out, int32_t n, int32_t* outLength) override {
    Flip(in, out, n, outLength);
  }
  void DecryptRTCP(int32_t, const uint8_t* in, uint8_t* out, int32_t n, int32_t* outLength) override {
    Flip(in, out, n, outLength);
  }

 private:
  static void Flip(const uint8_t* in, uint8_t* out, int32_t n, int32_t* outLength) {
    for (int32_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(in[i] ^ 0x5A);
    *outLength = n;
  }
};

// Both devices run on their own threads while packets cross on a third and
// the test thread changes the channels' settings: nothing races or stalls.
TEST_F(VoiceCallTest, SettingsChangeWhileTheAudioThreadsRun) {
  a.StartAll();
  b.StartAll();
  a.device->SetCaptureSine(kToneHz, kToneAmplitude);
  // Declared before the threads start and removed from the channels after they stop, so no thread
  // can reach a destroyed cipher.
  XorEncryptionForThreads cipherA, cipherB;
  std::atomic<bool> run{true};
  a.device->StartThread();
  b.device->StartThread();
  // Virtual time runs as fast as this thread can push it, with no tie to the devices' steps, so
  // timers may fire at any point of the audio work.
  std::thread ticker([&] {
    while (run.load()) clock->Advance(10);
  });
  // A single thread carries both directions, so the packets of each link are delivered in the
  // order in which they were taken.
  std::thread carrier([&] {
    while (run.load()) {
      Carry(a, b);
      Carry(b, a);
      std::this_thread::yield();
    }
  });
  // The different moduli make the settings overlap in changing combinations. Results are not
  // checked inside the loop; what counts is that the audio goes on.
  for (int round = 0; round < 40; ++round) {
    // Odd rounds address the input and even ones the output. Round 3 holds the input, round 4
    // releases only the output, and round 5 releases the input.
    a.base->SetOnHoldStatus(a.channel, round % 3 == 0, round % 2 ? 1 : 2);
    a.Chan()->SetMute(round % 4 == 1);
    b.Chan()->SetOutputVolumePan(1.0f, round % 2 ? 0.5f : 1.0f);
    b.Chan()->SetChannelOutputVolumeScaling(round % 2 ? 1.5f : 1.0f);
    // Encryption is on from rounds 0, 10, 20 and 30 and off again five rounds later. The two ends
    // switch one after the other, so for a moment packets may reach an end with the other setting.
    if (round % 10 == 0) {
      a.Chan()->RegisterExternalEncryption(cipherA);
      b.Chan()->RegisterExternalEncryption(cipherB);
    } else if (round % 10 == 5) {
      a.Chan()->DeRegisterExternalEncryption();
      b.Chan()->DeRegisterExternalEncryption();
    }
    // Goes through the event codes 0 to 15, each for 40 ms, with local playout in the even rounds.
    a.Chan()->SendTelephoneEventInband(static_cast<uint8_t>(round % 16), 40, 10, round % 2 == 0);
    CallStatistics stats;
    b.rtp->GetRTCPStatistics(b.channel, stats);
    uint32_t level = 0;
    b.Chan()->GetSpeechOutputLevel(level);
    const uint64_t before = a.device->StepsRun();
    // Two more device steps show that A's audio thread has not stalled, and they give each round's
    // settings time to be used.
    ASSERT_TRUE(qorhs::testing::Eventually([&] { return a.device->StepsRun() >= before + 2; }));
  }
  // The ticker and the carrier end first, then the devices, so the remaining lines have the
  // channels to themselves.
  run = false;
  ticker.join();
  carrier.join();
  a.device->StopThread();
  b.device->StopThread();
  // Round 35 was the last to change the encryption and took it off, so this only makes sure of it;
  // the result does not matter.
  a.Chan()->DeRegisterExternalEncryption();
  b.Chan()->DeRegisterExternalEncryption();
  EXPECT_GT(RtpOf(a.wire).size(), 10u);
}

}  // namespace
}  // namespace vox::testing

namespace vox::testing {
namespace {

TEST_F(VoiceCallTest, InitialSequenceNumberAndTimestampAreRefusedWhileSending) {
  // Both values are set before StartAll, since they are accepted only while the channel is not
  // sending.
  ASSERT_EQ(a.Chan()->SetInitSequenceNumber(1000), 0);
  ASSERT_EQ(a.Chan()->SetInitTimestamp(5000), 0);
  a.StartAll();
  Run(10);
  const std::vector<RtpFields> sent = RtpOf(a.wire);
  ASSERT_FALSE(sent.empty());
  // The first packet carries the number itself, not the one after it.
  EXPECT_EQ(sent.front().sequence, 1000);
  // Changing the number in mid-stream would look like a jump to the receiver, so the channel
  // refuses it with VE_SENDING.
  EXPECT_EQ(a.Chan()->SetInitSequenceNumber(7), -1);
  EXPECT_EQ(a.base->LastError(), VE_SENDING);
  EXPECT_EQ(a.Chan()->SetInitTimestamp(7), -1);
  EXPECT_EQ(a.base->LastError(), VE_SENDING);
}

// Records changes of the sending source and ignores those of contributing sources. The list is
// read directly, so a reader has to take the lock itself.
class SsrcRecorder : public RTPObserver {
 public:
  void OnIncomingCSRCChanged(int32_t, uint32_t, bool) override {}
  void OnIncomingSSRCChanged(int32_t channel, uint32_t ssrc) override {
    std::lock_guard<std::mutex> guard(lock);
    changes.push_back({channel, ssrc});
  }
  std::mutex lock;
  std::vector<std::pair<int32_t, uint32_t>> changes;
};

TEST_F(VoiceCallTest, NewRemoteSsrcIsReportedAndResetsTheCounters) {
  SsrcRecorder observer;
  ASSERT_EQ(b.rtp->RegisterRTPObserver(b.channel, observer), 0);
  // Fixed sources make the old and the new stream easy to tell apart.
  ASSERT_EQ(a.rtp->SetLocalSSRC(a.channel, 0x11111111), 0);
  a.StartAll();
  b.StartAll();
  Run(40);
  // The source is changed between stopping and starting, so the new stream begins with it from its
  // first packet.
  ASSERT_EQ(a.base->StopSend(a.channel), 0);
  ASSERT_EQ(a.rtp->SetLocalSSRC(a.channel, 0x22222222), 0);
  ASSERT_EQ(a.base->StartSend(a.channel), 0);
  Run(10);
  {
    std::lock_guard<std::mutex> guard(observer.lock);
    ASSERT_FALSE(observer.changes.empty());
    // The last entry is checked because the first stream's source may have been reported as well.
    EXPECT_EQ(observer.changes.back(), std::make_pair(b.channel, 0x22222222u));
  }
  CallStatistics stats;
  ASSERT_EQ(b.rtp->GetRTCPStatistics(b.channel, stats), 0);
  // 10 blocks give about 5 packets. Without the reset the 20 or so from the first 400 ms would be
  // counted too.
  EXPECT_LE(stats.packetsReceived, 6);  // counted afresh from the new source
  // An RTP header can name at most 15 contributing sources. This stream has none, so the call
  // returns 0.
  uint32_t csrcs[15];
  EXPECT_EQ(b.rtp->GetRemoteCSRCs(b.channel, csrcs), 0);
  EXPECT_EQ(b.rtp->GetRemoteCSRCs(b.channel, nullptr), -1);
  EXPECT_EQ(b.base->LastError(), VE_INVALID_ARGUMENT);
  ASSERT_EQ(b.rtp->DeRegisterRTPObserver(b.channel), 0);
}

// Copies the application data along with its header fields, so the test can look at it after the
// callback has returned.
class AppRecorder : public RTCPObserver {
 public:
  void OnApplicationDataReceived(int32_t channel, uint8_t subType, uint32_t name, const uint8_t* data,
                                 uint16_t length) override {
    std::lock_guard<std::mutex> guard(lock);
    received.push_back({channel, subType, name, std::vector<uint8_t>(data, data + length)});
  }
  struct App {
    int32_t channel;
    uint8_t subType;
    uint32_t name;
    std::vector<uint8_t> data;
  };
  std::mutex lock;
  std::vector<App> received;
};

TEST_F(VoiceCallTest, ApplicationRtcpReachesTheFarObserver) {
  AppRecorder observer;
  ASSERT_EQ(b.rtp->RegisterRTCPObserver(b.channel, observer), 0);
  a.StartAll();
  b.StartAll();
  // RTCP is built of 32-bit words, so the data length is a multiple of four.
  const char data[8] = {'q', 'o', 'r', 'h', 's', '!', '!', '!'};
  ASSERT_EQ(a.rtp->SendApplicationDefinedRTCPPacket(a.channel, 3, 0x51525354, data, 8), 0);
  // 800 blocks are 8 s, longer than the roughly 5 s between audio reports.
  Run(800);  // until the next RTCP report carries it
  // The lock is taken anew for each poll and let go in between, so the callback can get in to add
  // its entry.
  ASSERT_TRUE(qorhs::testing::Eventually([&] {
    std::lock_guard<std::mutex> guard(observer.lock);
    return !observer.received.empty();
  }));
  // Held to the end of the test because app refers to an element inside the guarded vector.
  std::lock_guard<std::mutex> guard(observer.lock);
  const AppRecorder::App& app = observer.received.front();
  EXPECT_EQ(app.channel, b.channel);
  EXPECT_EQ(app.subType, 3);
  EXPECT_EQ(app.name, 0x51525354u);
  EXPECT_EQ(app.data, std::vector<uint8_t>(data, data + 8));
}

}  // namespace
}  // namespace vox::testing
