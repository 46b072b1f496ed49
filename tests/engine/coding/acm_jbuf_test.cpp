// Jitter-buffer wrapper: instance set-up, codec registration through the
// codec wrappers, mono and stereo reception, output-type mapping, playout
// modes and the network statistics.
#include <gtest/gtest.h>
#include <plat/testing/clock.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/coding/acm_codec_db.h"
#include "engine/coding/acm_codecs.h"
#include "engine/coding/acm_jbuf.h"
#include "engine/coding/codecs/g711.h"
#include "engine/coding/jbuf/jbuf_internal.h"
#include "engine/rtp/rtp_header.h"
#include "engine/voice/audio_frame.h"
#include "tests/engine/voice/trace_capture.h"

namespace vox {
namespace {

JbufInst* Inst(ACMJbuf& j, int idx) { return static_cast<JbufInst*>(j.Instance(idx)); }

// A wrapper for a database row with its decoder initialised.
std::unique_ptr<ACMGenericCodec> Decoder(int row, CodecInst* inst, bool initDecoder = true) {
  // The same params fill the caller's inst and initialise the decoder, so the later RegisterInJbuf
  // call gets the settings the wrapper was built from. Passing initDecoder as false leaves a
  // wrapper that RegisterInJbuf refuses.
  CodecParams p{};
  ACMCodecDB::Codec(row, &p.codecInst);
  *inst = p.codecInst;
  std::unique_ptr<ACMGenericCodec> w(ACMCodecDB::CreateCodecInstance(p.codecInst));
  if (initDecoder) {
    EXPECT_EQ(w->InitDecoder(&p, true), 0);
  }
  return w;
}

// The fixed ssrc keeps all packets of a test in one stream. The timestamp counts samples, so 20 ms
// packets step by 160 at 8 kHz and by 320 at 16 kHz.
RTPHeader Header(uint8_t pt, uint16_t seq, uint32_t ts, uint8_t channels = 1) {
  RTPHeader h{};
  h.payloadType = pt;
  h.sequenceNumber = seq;
  h.timestamp = ts;
  h.ssrc = 0x11223344;
  h.type.audio.channel = channels;
  return h;
}

// Members are constructed in order and destroyed in reverse, so the virtual clock exists before
// the wrapper and outlives it. Time moves only when a test advances or sets the clock.
class ACMJbufTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(jbuf.Init(), 0);
    ASSERT_EQ(jbuf.AllocatePacketBuffer(ACMCodecDB::JbufDecoders(), ACMCodecDB::kNumCodecs), 0);
  }
  plat::testing::VirtualClock clock{5000};
  ACMJbuf jbuf;
};

// Init is left out on purpose. Each call has to return -1 and log under its own name, which the
// trace counts check one by one.
TEST(ACMJbufNotInitialized, OperationsFailWithTrace) {
  testing::ScopedTraceCapture trace;
  ACMJbuf j;
  AudioFrame f;
  EXPECT_EQ(j.RecOut(f), -1);
  EXPECT_EQ(j.CurrentSampFreqHz(), -1);
  const uint8_t payload[160] = {};
  EXPECT_EQ(j.RecIn(payload, 160, Header(0, 1, 0)), -1);
  JbufCodecDef def{};
  EXPECT_EQ(j.AddCodec(&def, true), -1);
  EXPECT_EQ(j.AddCodec(nullptr, true), -1);
  EXPECT_EQ(trace.Count("RecOut: Jbuf is not initialized."), 1);
  EXPECT_EQ(trace.Count("CurrentSampFreqHz: Jbuf is not initialized."), 1);
  EXPECT_EQ(trace.Count("RecIn: Jbuf is not initialized."), 1);
  // AddCodec was called twice, yet this message is expected once: the null definition is reported
  // by its own message instead.
  EXPECT_EQ(trace.Count("ACMJbuf::AddCodec: Jbuf is not initialized."), 1);
  EXPECT_EQ(trace.Count("ACMJbuf::AddCodec: error, codecDef is NULL"), 1);
}

// The decoder is initialised here, so the wrapper can supply its definition and the failure comes
// from AddCodec on the buffer without Init. The message differs from the one logged when the
// definition itself is refused.
TEST(ACMJbufNotInitialized, RegisterInJbufFailsToAdd) {
  testing::ScopedTraceCapture trace;
  ACMJbuf j;
  CodecInst inst{};
  auto w = Decoder(ACMCodecDB::kPCMU, &inst);
  EXPECT_EQ(w->RegisterInJbuf(&j, inst), -1);
  EXPECT_FALSE(w->RegisteredInJbuf());
  EXPECT_EQ(trace.Count("RegisterInJbuf: error, failed to add codec"), 1);
}

// The reverse case: the buffer is ready but the decoder is not initialised, so registration stops
// before a codec is added.
TEST_F(ACMJbufTest, RegisterInJbufRefusedByCodeDef) {
  testing::ScopedTraceCapture trace;
  CodecInst inst{};
  auto w = Decoder(ACMCodecDB::kG722, &inst, /*initDecoder=*/false);
  EXPECT_EQ(w->RegisterInJbuf(&jbuf, inst), -1);
  EXPECT_FALSE(w->RegisteredInJbuf());
  EXPECT_EQ(trace.Count("RegisterInJbuf: error, failed to register"), 1);
}

TEST_F(ACMJbufTest, MonoPcmuDecodesAtEightKilohertzThroughTheVad) {
  CodecInst inst{};
  auto w = Decoder(ACMCodecDB::kPCMU, &inst);
  ASSERT_EQ(w->RegisterInJbuf(&jbuf, inst), 0);
  EXPECT_TRUE(w->RegisteredInJbuf());

  // A steady stream of 20 ms packets of one code; after the start-up
  // overlap every sample is that code's value.
  const std::vector<uint8_t> payload(160, 0x90);
  // One byte decoded directly gives the reference value, so the test holds no hand-written G.711
  // constant.
  int16_t expected = 0;
  int16_t type = 0;
  VoxG711_DecodeU(nullptr, payload.data(), 1, &expected, &type);
  AudioFrame f;
  // Each 160-byte packet holds 20 ms at 8 kHz and feeds two 10 ms pulls, so input and output stay
  // balanced. The checks below look at the last of the 20 pulls, well past start-up.
  for (uint16_t s = 0; s < 10; ++s) {
    ASSERT_EQ(jbuf.RecIn(payload.data(), 160, Header(0, s, s * 160u)), 0);
    for (int half = 0; half < 2; ++half) {
      clock.Advance(10);
      ASSERT_EQ(jbuf.RecOut(f), 0);
    }
  }
  EXPECT_EQ(f.samplesPerChannel, 80);
  EXPECT_EQ(f.sampleRateHz, 8000);
  EXPECT_EQ(f.numChannels, 1);
  EXPECT_EQ(jbuf.CurrentSampFreqHz(), 8000);
  // A constant level is no speech to the post-decode VAD: Jbuf reports
  // passive, which reads as normal speech with passive activity.
  EXPECT_EQ(f.speechType, AudioFrame::kNormalSpeech);
  EXPECT_EQ(f.vadActivity, AudioFrame::kVadPassive);
  for (int n = 0; n < 80; ++n) ASSERT_EQ(f.data[n], expected) << n;

  // Returns 0 because RegisterInJbuf added this decoder; removing one that was never added gives
  // -1.
  EXPECT_EQ(jbuf.RemoveCodec(kJbufDecoderPcmu, false), 0);
}

// The hook is a plain function and the definition below sets no state for it, so the arrival time
// is handed to the test through this variable.
uint32_t g_lastArrival = 0;
int16_t RecordArrival(void*, const uint8_t*, int32_t, uint16_t, uint32_t, uint32_t arrival) {
  g_lastArrival = arrival;
  return 0;
}

TEST_F(ACMJbufTest, ArrivalTimeIsTheTickInSamples) {
  JbufCodecDef def{};
  def.decoder = kJbufDecoderPcmu;
  def.payloadType = 0;
  def.decode = VoxG711_DecodeU;
  def.bandwidthUpdate = RecordArrival;
  def.sampleRate = 8000;
  ASSERT_EQ(jbuf.AddCodec(&def, true), 0);
  // The low 26 bits of the tick in ms, times 8 samples per ms.
  clock.Set((1ull << 26) + 1234);
  const std::vector<uint8_t> payload(160, 0xFF);
  ASSERT_EQ(jbuf.RecIn(payload.data(), 160, Header(0, 7, 1600)), 0);
  EXPECT_EQ(g_lastArrival, 1234u * 8u);
  clock.Advance(20);
  ASSERT_EQ(jbuf.RecIn(payload.data(), 160, Header(0, 8, 1760)), 0);
  EXPECT_EQ(g_lastArrival, 1254u * 8u);
}

TEST_F(ACMJbufTest, StereoPayloadSplitsIntoHalves) {
  ASSERT_EQ(jbuf.AddSlave(ACMCodecDB::JbufDecoders(), ACMCodecDB::kNumCodecs), 0);
  EXPECT_EQ(jbuf.NumSlaves(), 1);
  CodecInst inst{};
  auto master = Decoder(ACMCodecDB::kPCMU_2ch, &inst);
  auto slave = Decoder(ACMCodecDB::kPCMU_2ch, &inst);
  // Must come before RegisterInJbuf, which uses the flag to choose the instance; the slave's
  // decoder would otherwise go to the master.
  slave->SetIsMaster(false);
  ASSERT_EQ(master->RegisterInJbuf(&jbuf, inst), 0);
  ASSERT_EQ(slave->RegisterInJbuf(&jbuf, inst), 0);
  jbuf.SetReceivedStereo(true);

  // 321 bytes: each half is 160 bytes, the slave's starting at byte 160; the
  // odd byte is never read.
  std::vector<uint8_t> payload(321, 0x7F);
  for (int i = 0; i < 160; ++i) payload[i] = 0x90;
  for (int i = 160; i < 320; ++i) payload[i] = 0x20;
  ASSERT_EQ(jbuf.RecIn(payload.data(), 321, Header(static_cast<uint8_t>(inst.pltype), 0, 0, 2)), 0);
  JbufPacketBuffer& masterPb = Inst(jbuf, 0)->ctrl.pb;
  JbufPacketBuffer& slavePb = Inst(jbuf, 1)->ctrl.pb;
  ASSERT_EQ(masterPb.packets, 1);
  ASSERT_EQ(slavePb.packets, 1);
  int16_t masterLength = 0, slaveLength = 0;
  // The test doesn't assume which slot took the packet. With one packet stored, the largest length
  // over the slots is taken as its length.
  for (int i = 0; i < masterPb.slots; ++i) masterLength = std::max(masterLength, masterPb.lengths[i]);
  for (int i = 0; i < slavePb.slots; ++i) slaveLength = std::max(slaveLength, slavePb.lengths[i]);
  EXPECT_EQ(masterLength, 160);
  EXPECT_EQ(slaveLength, 160);

  // Keep the stream going; the pulls interleave left and right.
  AudioFrame f;
  for (uint16_t s = 0; s < 10; ++s) {
    // Packet 0 went in above with the odd byte, so the loop starts inserting at sequence number 1
    // and only pulls in its first round.
    if (s > 0) {
      ASSERT_EQ(jbuf.RecIn(payload.data(), 320, Header(static_cast<uint8_t>(inst.pltype), s, s * 160u, 2)), 0);
    }
    for (int half = 0; half < 2; ++half) {
      clock.Advance(10);
      ASSERT_EQ(jbuf.RecOut(f), 0);
    }
  }
  ASSERT_EQ(f.numChannels, 2);
  ASSERT_EQ(f.samplesPerChannel, 80);
  int16_t left[1], right[1];
  int16_t type = 0;
  const uint8_t l = 0x90, r = 0x20;
  VoxG711_DecodeU(nullptr, &l, 1, left, &type);
  VoxG711_DecodeU(nullptr, &r, 1, right, &type);
  for (int n = 0; n < 80; ++n) {
    ASSERT_EQ(f.data[2 * n], left[0]) << n;
    ASSERT_EQ(f.data[2 * n + 1], right[0]) << n;
  }
}

// Takes big-endian byte pairs, so len counts bytes while the return value counts samples: 640
// bytes give 320 samples.
int16_t DecodeL16(void*, const uint8_t* in, int16_t len, int16_t* out, int16_t* type) {
  for (int i = 0; i < len / 2; ++i) out[i] = static_cast<int16_t>((in[2 * i] << 8) | in[2 * i + 1]);
  *type = 1;
  return static_cast<int16_t>(len / 2);
}

TEST_F(ACMJbufTest, ShorterSlaveChannelIsPaddedWithZeros) {
  testing::ScopedTraceCapture trace;
  ASSERT_EQ(jbuf.AddSlave(ACMCodecDB::JbufDecoders(), ACMCodecDB::kNumCodecs), 0);
  // The master decodes 16 kHz linear PCM, the slave 8 kHz G.711 of the same
  // payload type: the slave delivers half the master's samples.
  JbufCodecDef wide{};
  wide.decoder = kJbufDecoderPcm16bWb;
  wide.payloadType = 100;
  wide.decode = DecodeL16;
  wide.sampleRate = 16000;
  JbufCodecDef narrow{};
  narrow.decoder = kJbufDecoderPcmu;
  narrow.payloadType = 100;
  narrow.decode = VoxG711_DecodeU;
  narrow.sampleRate = 8000;
  ASSERT_EQ(jbuf.AddCodec(&wide, true), 0);
  ASSERT_EQ(jbuf.AddCodec(&narrow, false), 0);
  jbuf.SetReceivedStereo(true);

  // Each half is 640 bytes. The master reads its half as 320 samples, 20 ms at 16 kHz, so a 10 ms
  // pull gives 160 samples against 80 from the slave at 8 kHz.
  std::vector<uint8_t> payload(1280);
  for (int i = 0; i < 640; i += 2) {
    payload[i] = 0x10;  // 0x1000 per left sample
    payload[i + 1] = 0x00;
  }
  std::fill(payload.begin() + 640, payload.end(), uint8_t{0x90});
  AudioFrame f;
  int32_t rc = 0;
  for (uint16_t s = 0; s < 6; ++s) {
    ASSERT_EQ(jbuf.RecIn(payload.data(), 1280, Header(100, s, s * 320u, 2)), 0);
    for (int half = 0; half < 2; ++half) {
      clock.Advance(10);
      rc = jbuf.RecOut(f);
    }
  }
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(f.numChannels, 2);
  ASSERT_EQ(f.samplesPerChannel, 160);
  EXPECT_EQ(f.sampleRateHz, 16000);
  // At least one, since the mismatch can be logged on more than one pull.
  EXPECT_GE(trace.Count("RecOut: mismatch between the lenght of the decoded audio by Master (160 samples) and Slave "
                        "(80 samples)."),
            1);
  // The slave fills only the first 80 right samples; the rest must be zero, not leftovers of an
  // earlier frame. The left channel keeps all 160.
  for (int n = 80; n < 160; ++n) ASSERT_EQ(f.data[2 * n + 1], 0) << n;
  for (int n = 0; n < 160; ++n) ASSERT_EQ(f.data[2 * n], 0x1000) << n;
}

TEST_F(ACMJbufTest, AddSlaveTwiceChangesNothingAndRemoveSlavesFrees) {
  ASSERT_EQ(jbuf.AddSlave(ACMCodecDB::JbufDecoders(), ACMCodecDB::kNumCodecs), 0);
  // The pointer is kept to prove that the second AddSlave returns success without replacing the
  // instance.
  void* slave = jbuf.Instance(1);
  ASSERT_NE(slave, nullptr);
  EXPECT_EQ(jbuf.AddSlave(ACMCodecDB::JbufDecoders(), ACMCodecDB::kNumCodecs), 0);
  EXPECT_EQ(jbuf.Instance(1), slave);
  jbuf.RemoveSlaves();
  EXPECT_EQ(jbuf.NumSlaves(), 0);
  EXPECT_EQ(jbuf.Instance(1), nullptr);
  EXPECT_FALSE(jbuf.IsInitialized(1));
  EXPECT_TRUE(jbuf.IsInitialized(0));
}

// The settings are made while only the master exists, so the slave can have them only if AddSlave
// passes them on.
TEST_F(ACMJbufTest, SlaveTakesTheSettingsOfTheMaster) {
  ASSERT_EQ(jbuf.SetPlayoutMode(2), 0);
  ASSERT_EQ(jbuf.SetExtraDelay(40), 0);
  ASSERT_EQ(jbuf.AddSlave(ACMCodecDB::JbufDecoders(), ACMCodecDB::kNumCodecs), 0);
  EXPECT_EQ(Inst(jbuf, 1)->ctrl.playoutMode, kJbufPlayoutStreaming);
  EXPECT_EQ(Inst(jbuf, 0)->ctrl.playoutMode, kJbufPlayoutStreaming);
}

// The wrapper reports the mode as given, while the instance holds the mapped one. Mode 0 comes
// last, so a call that did nothing would leave kJbufPlayoutOff and fail.
TEST_F(ACMJbufTest, PlayoutModeMapping) {
  struct Case {
    int mode;
    int jbufMode;
  } cases[] = {{1, kJbufPlayoutFax}, {2, kJbufPlayoutStreaming}, {7, kJbufPlayoutOff}, {0, kJbufPlayoutOn}};
  for (const Case& c : cases) {
    ASSERT_EQ(jbuf.SetPlayoutMode(c.mode), 0);
    EXPECT_EQ(jbuf.PlayoutMode(), c.mode);
    EXPECT_EQ(Inst(jbuf, 0)->ctrl.playoutMode, c.jbufMode) << c.mode;
  }
}

TEST_F(ACMJbufTest, VadModeAndAvtPlayout) {
  testing::ScopedTraceCapture trace;
  EXPECT_EQ(jbuf.SetVADMode(4), -1);
  EXPECT_EQ(trace.Count("SetVADMode: Jbuf error: could not set VAD mode, mode is not supported"), 1);
  EXPECT_EQ(jbuf.SetVADMode(3), 0);
  EXPECT_EQ(jbuf.VADMode(), 3);
  EXPECT_FALSE(jbuf.AVTPlayout());
  EXPECT_EQ(jbuf.SetAVTPlayout(true), 0);
  EXPECT_TRUE(jbuf.AVTPlayout());
  // Starts at a value other than the expected 1, so the getter has to write it.
  int32_t bgn = -1;
  EXPECT_EQ(jbuf.SetBackgroundNoiseMode(1), 0);
  EXPECT_EQ(jbuf.BackgroundNoiseMode(bgn), 0);
  EXPECT_EQ(bgn, 1);
  EXPECT_EQ(jbuf.FlushBuffers(), 0);
}

TEST_F(ACMJbufTest, RemoveCodecOutOfRangeFails) {
  testing::ScopedTraceCapture trace;
  EXPECT_EQ(jbuf.RemoveCodec(0, false), -1);
  EXPECT_EQ(jbuf.RemoveCodec(41, false), -1);
  EXPECT_EQ(trace.Count("RemoveCodec: Jbuf error: could not Remove Codec, codec index out of range"), 2);
  // A decoder that is not registered is Jbuf's own failure, logged in one format.
  EXPECT_EQ(jbuf.RemoveCodec(kJbufDecoderG722, false), -1);
  EXPECT_EQ(trace.Count("Jbuf-0 Error in function CodecDB_Remove, error-code:"), 1);
}

TEST_F(ACMJbufTest, WaitingTimeStatistics) {
  // No packet has waited yet, and -1 marks that there is nothing to average.
  ACMNetworkStatistics s{};
  ASSERT_EQ(jbuf.NetworkStatistics(&s), 0);
  EXPECT_EQ(s.meanWaitingMs, -1);
  EXPECT_EQ(s.medianWaitingMs, -1);
  EXPECT_EQ(s.minWaitingMs, -1);
  EXPECT_EQ(s.maxWaitingMs, -1);

  // Times are unsorted and scaled by 10 ms per call. For 4, 2, 8, 6 the median is the mean of the
  // middle two, (40 + 60) / 2 = 50. For 1, 2 the result is 15, so halves of a call must not be
  // rounded away.
  struct Case {
    std::vector<int32_t> calls;  // waiting times in output calls
    int mean, median, min, max;
  } cases[] = {
      {{4, 2, 8, 6}, 50, 50, 20, 80},
      {{3, 1, 2}, 20, 20, 10, 30},
      {{1, 2}, 15, 15, 10, 20},
  };
  for (const Case& c : cases) {
    JbufInst* inst = Inst(jbuf, 0);
    inst->ctrl.msPerCall = 10;
    // Count and times are written anew for each case, so the result doesn't depend on what the
    // previous one left.
    inst->ctrl.waits.count = static_cast<int>(c.calls.size());
    for (size_t i = 0; i < c.calls.size(); ++i) inst->ctrl.waits.times[i] = c.calls[i];
    ASSERT_EQ(jbuf.NetworkStatistics(&s), 0);
    EXPECT_EQ(s.meanWaitingMs, c.mean);
    EXPECT_EQ(s.medianWaitingMs, c.median);
    EXPECT_EQ(s.minWaitingMs, c.min);
    EXPECT_EQ(s.maxWaitingMs, c.max);
  }
}

TEST_F(ACMJbufTest, ConcealmentAfterTheLastPacketKeepsActivity) {
  CodecInst inst{};
  auto w = Decoder(ACMCodecDB::kPCMU, &inst);
  ASSERT_EQ(w->RegisterInJbuf(&jbuf, inst), 0);
  std::vector<uint8_t> payload(160);
  // The codes vary between 0x80 and 0xBF, giving a changing signal instead of the constant level
  // that the VAD reports as passive.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(0x80 + (i * 7) % 64);
  ASSERT_EQ(jbuf.RecIn(payload.data(), 160, Header(0, 0, 0)), 0);
  AudioFrame f;
  int concealed = 0;
  // One 20 ms packet covers two of the six pulls, so the buffer has to make up the rest. The test
  // requires at least one frame marked kPLC, not a fixed number.
  for (int i = 0; i < 6; ++i) {
    clock.Advance(10);
    ASSERT_EQ(jbuf.RecOut(f), 0);
    EXPECT_EQ(f.samplesPerChannel, 80);
    if (f.speechType == AudioFrame::kPLC) {
      ++concealed;
      EXPECT_EQ(f.vadActivity, AudioFrame::kVadActive);
    }
  }
  EXPECT_GT(concealed, 0);
}

}  // namespace
}  // namespace vox
