// Audio coding module: send configuration, the encode path (frame and
// payload types, timestamps, channel and rate conversion, RED, DTX) and the
// receive path (registration, codec switching, playout rates, stereo).
#include <gtest/gtest.h>
#include <plat/testing/clock.h>

#include <memory>
#include <vector>

#include "engine/coding/isac/isac.h"
#include "engine/coding/acm_jbuf.h"
#include "engine/coding/audio_coding_module_impl.h"
#include "engine/coding/codecs/g711.h"
#include "tests/engine/coding/acm_test_util.h"
#include "tests/engine/voice/trace_capture.h"

namespace vox {
namespace audio_coding_module_test {

using acm_test::Header;
using acm_test::PacketSink;
using acm_test::RowCodec;
using acm_test::ToneFrame;

// The base from which the resampling test predicts the first codec timestamp. It has to equal the
// value the module starts from, or that prediction no longer holds.
constexpr uint32_t kInitialTimestamp = 0xD87F3F9Fu;

// What Create hands out goes back through Destroy, also when a fatal assertion leaves a test
// early.
struct ModuleDeleter {
  void operator()(AudioCodingModule* m) const { AudioCodingModule::Destroy(m); }
};
using ModulePtr = std::unique_ptr<AudioCodingModuleImpl, ModuleDeleter>;

ModulePtr NewModule(int32_t id = 7) {
  // The downcast is unchecked and holds only while Create builds an AudioCodingModuleImpl. Tests
  // need the derived type for queries such as IsFirstRed and NumJbufSlaves.
  return ModulePtr(static_cast<AudioCodingModuleImpl*>(AudioCodingModule::Create(id)));
}

// Feeds `frames` 10 ms tone frames at the codec's own rate and runs Process
// after each.
void Feed(AudioCodingModule& m, int rate, int channels, int frames, uint32_t ts0 = 1000, int64_t n0 = 0,
          double freq = 1000.0) {
  // A fatal assertion in here returns from Feed only; the calling test carries on with whatever
  // packets were made.
  for (int i = 0; i < frames; ++i) {
    // Timestamp and tone position advance together by rate / 100. To continue a stream in a second
    // call, pass the next values of both: two frames at 8000 Hz from 1000 and 0 are followed by
    // 1160 and 160.
    AudioFrame f = ToneFrame(rate, channels, ts0 + static_cast<uint32_t>(i * rate / 100), n0 + i * rate / 100, freq,
                             8000.0);
    ASSERT_EQ(m.Add10MsData(f), 0);
    ASSERT_GE(m.Process(), 0);
  }
}

// The G.711 mu-law bytes of a tone, as ToneFrame makes it.
std::vector<uint8_t> PcmuTone(int n, int64_t n0, double freq = 1000.0, double amplitude = 8000.0) {
  // Uses the same rounding expression as ToneFrame with the rate fixed at 8000 Hz, so the bytes
  // can be compared exactly with what the encoder sends. Other rates would need their own
  // expression.
  std::vector<uint8_t> out(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    out[i] = VoxG711_LinearToUlaw(
        static_cast<int16_t>(std::lround(amplitude * std::sin(2.0 * M_PI * freq * double(n0 + i) / 8000.0))));
  return out;
}

// --- Send ----------------------------------------------------------------

struct SendCase {
  int row;
  int frames;        // 10 ms frames fed
  // Counted in RTP clock units, which need not be samples: a 20 ms G.722 packet covers 320 samples
  // at 16 kHz but steps by 160.
  uint32_t tsStep;   // RTP timestamp step per packet
  int length;        // payload bytes, -1 for "any non-empty"
};

TEST(AcmSend, FrameTypePayloadTypeTimestampAndLengthPerCodec) {
  // The numbers of a row depend on each other. PCM16B steps by 80 samples of two bytes, hence 160
  // bytes; G.729 packs 30 ms, hence a step of 240 and 30 bytes, and needs 9 frames to fill three
  // packets.
  const SendCase cases[] = {
      {ACMCodecDB::kPCMU, 6, 160, 160}, {ACMCodecDB::kPCMA, 6, 160, 160},
      {ACMCodecDB::kG722, 6, 160, 160}, {ACMCodecDB::kPCM16B, 6, 80, 160},
      {ACMCodecDB::kG729, 9, 240, 30},  {ACMCodecDB::kOpus, 6, 960, -1},
  };
  for (const SendCase& c : cases) {
    SCOPED_TRACE(c.row);
    ModulePtr m = NewModule();
    PacketSink sink;
    m->RegisterTransportCallback(&sink);
    m->RegisterVADCallback(&sink);
    const CodecInst codec = RowCodec(c.row);
    ASSERT_EQ(m->RegisterSendCodec(codec), 0);
    Feed(*m, codec.plfreq, 1, c.frames, 1000);
    // Samples fed divided by samples per packet. For PCMU with a pacsize of 160 that is 6 * 10 *
    // 8000 / 1000 = 480, so 3 packets. The frame count should fill whole packets, as the division
    // drops a remainder.
    const int expected = c.frames * 10 * codec.plfreq / 1000 / codec.pacsize;
    ASSERT_EQ(static_cast<int>(sink.packets.size()), expected);
    for (size_t i = 0; i < sink.packets.size(); ++i) {
      const auto& p = sink.packets[i];
      EXPECT_EQ(p.frameType, 1);
      EXPECT_EQ(p.payloadType, codec.pltype);
      EXPECT_FALSE(p.hasFragmentation);
      if (c.length >= 0) {
        EXPECT_EQ(p.length, c.length);
      } else {
        EXPECT_GT(p.length, 0);
      }
      if (i > 0) {
        EXPECT_EQ(p.timestamp - sink.packets[i - 1].timestamp, c.tsStep);
      }
    }
    // The VAD callback is expected once per packet sent, not once per 10 ms frame fed.
    EXPECT_EQ(sink.frameTypes.size(), sink.packets.size());
    for (int16_t t : sink.frameTypes) EXPECT_EQ(t, 1);
  }
}

// Switches one module between the two iSAC rates and back, and proves each switch by decoding the
// packets with a separate decoder at the matching rate.
TEST(AcmSend, IsacWidebandThenSuperWidebandFromOneWrapper) {
  ModulePtr m = NewModule();
  PacketSink sink;
  m->RegisterTransportCallback(&sink);
  struct Step {
    int row;
    int decoderKhz;
  };
  // Index of the first packet of the current step. The sink is not cleared between steps, and
  // decoding older packets with a decoder set to the other rate would spoil the check.
  size_t seen = 0;
  for (const Step& step : {Step{ACMCodecDB::kISAC, 16}, Step{ACMCodecDB::kISACSWB, 32}, Step{ACMCodecDB::kISAC, 16}}) {
    const CodecInst codec = RowCodec(step.row);
    SCOPED_TRACE(codec.plfreq);
    ASSERT_EQ(m->RegisterSendCodec(codec), 0);
    CodecInst current{};
    ASSERT_EQ(m->SendCodec(current), 0);
    EXPECT_EQ(current.plfreq, codec.plfreq);
    Feed(*m, codec.plfreq, 1, 9, 1000);
    // Nine frames are 90 ms, room for three 30 ms packets; two are enough here, so the test does
    // not depend on exactly when the encoder releases the last one.
    ASSERT_GE(sink.packets.size(), seen + 2);
    // A fresh decoder for each step keeps state from the other rate out of the result.
    IsacInstance* dec = nullptr;
    ASSERT_EQ(VoxIsac_Create(&dec), 0);
    VoxIsac_SetDecSampRate(dec, step.decoderKhz);
    VoxIsac_DecoderInit(dec);
    for (size_t i = seen; i < sink.packets.size(); ++i) {
      const auto& p = sink.packets[i];
      EXPECT_EQ(p.payloadType, codec.pltype);
      std::vector<int16_t> out(1920);
      int16_t type = -1;
      // The decoder returns the number of samples, and 30 ms is expected from each packet: 16 * 30
      // = 480 at wideband and 32 * 30 = 960 at super-wideband. The output buffer of 1920 has room
      // for both.
      EXPECT_EQ(VoxIsac_Decode(dec, p.payload.data(), static_cast<int16_t>(p.payload.size()), out.data(), &type),
                step.decoderKhz * 30);
    }
    std::free(dec);
    seen = sink.packets.size();
  }
}

TEST(AcmSend, StereoWidebandIntoMonoPcmuIsAveragedAndResampled) {
  ModulePtr m = NewModule();
  PacketSink sink;
  m->RegisterTransportCallback(&sink);
  ASSERT_EQ(m->RegisterSendCodec(RowCodec(ACMCodecDB::kPCMU)), 0);
  // Left and right in opposite phase: the average is silence.
  const uint32_t ts0 = 1000;
  for (int i = 0; i < 4; ++i) {
    AudioFrame f = ToneFrame(16000, 2, ts0 + 160u * i, 160 * i, 1000.0, 8000.0);
    // Right becomes the exact negative of left, so (v + -v) / 2 is 0 for each pair. With an
    // amplitude of 8000 the negation cannot overflow.
    for (int n = 0; n < 160; ++n) f.data[2 * n + 1] = static_cast<int16_t>(-f.data[2 * n]);
    ASSERT_EQ(m->Add10MsData(f), 0);
    ASSERT_GE(m->Process(), 0);
  }
  // Four 10 ms frames make 40 ms, which is 320 samples after conversion to 8 kHz, or two packets
  // of 160.
  ASSERT_EQ(sink.packets.size(), 2u);
  // The first codec timestamp is measured from the initial value and halved.
  const uint32_t d = ts0 - kInitialTimestamp;
  // The subtraction wraps modulo 2^32: 1000 - 0xD87F3F9F is 0x2780C449. Half of it, fraction
  // dropped, is 0x13C06224, so the first packet carries 0xEC3FA1C3. A double holds any 32-bit
  // value exactly, so only the cast rounds.
  const uint32_t first = kInitialTimestamp + static_cast<uint32_t>(static_cast<double>(d) * 0.5);
  EXPECT_EQ(sink.packets[0].timestamp, first);
  EXPECT_EQ(sink.packets[1].timestamp, first + 160);
  for (const auto& p : sink.packets) {
    ASSERT_EQ(p.length, 160);
    // Each byte must encode zero. Taking just one channel instead of the average would leave the
    // tone in the payload.
    for (uint8_t b : p.payload) EXPECT_EQ(b, VoxG711_LinearToUlaw(0));
  }
}

TEST(AcmSend, WideBandInputTimestampWrapsForward) {
  ModulePtr m = NewModule();
  PacketSink sink;
  m->RegisterTransportCallback(&sink);
  ASSERT_EQ(m->RegisterSendCodec(RowCodec(ACMCodecDB::kPCMU)), 0);
  const uint32_t ts0 = 0xFFFFFE00u;  // wraps during the fourth frame
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(m->Add10MsData(ToneFrame(16000, 1, ts0 + 160u * i, 160 * i, 1000.0, 8000.0)), 0);
    ASSERT_GE(m->Process(), 0);
  }
  ASSERT_EQ(sink.packets.size(), 4u);
  // Packets begin at every second frame, with input timestamps 0xFFFFFE00, 0xFFFFFF40, 0x80 and
  // 0x1C0. Halving each one by itself would give 0x7FFFFFA0 followed by 0x40, so the step of 160
  // holds only if differences are scaled.
  for (size_t i = 1; i < sink.packets.size(); ++i)
    EXPECT_EQ(sink.packets[i].timestamp - sink.packets[i - 1].timestamp, 160u);
}

TEST(AcmSend, RedHoldsTheFirstPacketThenSendsNewAndKept) {
  ModulePtr m = NewModule();
  PacketSink sink;
  m->RegisterTransportCallback(&sink);
  ASSERT_EQ(m->RegisterSendCodec(RowCodec(ACMCodecDB::kPCMU)), 0);
  ASSERT_EQ(m->SetFECStatus(true), 0);
  EXPECT_TRUE(m->FECStatus());
  // The frequency matters. A 1000 Hz tone repeats every 8 samples at 8 kHz, which would make all
  // 160-sample blocks equal; at 1030 Hz a block holds 20.6 periods, so the comparisons below can
  // tell the new block from the kept one.
  Feed(*m, 8000, 1, 2, 1000, 0, 1030.0);
  EXPECT_TRUE(sink.packets.empty());  // the first packet is only kept
  EXPECT_FALSE(m->IsFirstRed());
  Feed(*m, 8000, 1, 2, 1160, 160, 1030.0);
  ASSERT_EQ(sink.packets.size(), 1u);
  const auto& p = sink.packets[0];
  EXPECT_EQ(p.payloadType, 127);
  EXPECT_EQ(p.frameType, 1);
  // The reported length is the sum of the two blocks, 160 + 160, and leaves out the gap in front
  // of the kept block at offset 7680.
  EXPECT_EQ(p.length, 320);
  ASSERT_TRUE(p.hasFragmentation);
  ASSERT_EQ(p.offsets.size(), 2u);
  EXPECT_EQ(p.offsets[0], 0u);
  EXPECT_EQ(p.offsets[1], 7680u);
  EXPECT_EQ(p.lengths[0], 160u);
  EXPECT_EQ(p.lengths[1], 160u);
  // The blocks keep the payload type of the codec that made them, while the packet as a whole goes
  // out as 127.
  EXPECT_EQ(p.payloadTypes[0], 0);
  EXPECT_EQ(p.payloadTypes[1], 0);
  // The distance from the kept block to the new one in timestamp units: one 20 ms packet at 8 kHz.
  EXPECT_EQ(p.timeDiffs[1], 160);
  // The kept block is the first packet's payload, the new block the second's.
  EXPECT_EQ(std::vector<uint8_t>(p.payload.begin() + 7680, p.payload.begin() + 7840), PcmuTone(160, 0, 1030.0));
  EXPECT_EQ(std::vector<uint8_t>(p.payload.begin(), p.payload.begin() + 160), PcmuTone(160, 160, 1030.0));
  // A rate change of the send codec starts RED over.
  CodecInst wide = RowCodec(ACMCodecDB::kPCM16Bwb);
  ASSERT_EQ(m->RegisterSendCodec(wide), 0);
  // Starting over means the next packet is again only kept, so a block of the old rate is not
  // paired with one of the new rate.
  EXPECT_TRUE(m->IsFirstRed());
}

TEST(AcmSend, DtxSendsComfortNoiseThenEmptyUpdates) {
  struct Case {
    int row;
    // Follows the sampling rate of the send codec: 13 for PCMU at 8 kHz and 98 for G.722 at 16
    // kHz.
    uint8_t cnType;
  } cases[] = {{ACMCodecDB::kPCMU, 13}, {ACMCodecDB::kG722, 98}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    ModulePtr m = NewModule();
    PacketSink sink;
    m->RegisterTransportCallback(&sink);
    m->RegisterVADCallback(&sink);
    const CodecInst codec = RowCodec(c.row);
    ASSERT_EQ(m->RegisterSendCodec(codec), 0);
    // Set after the codec is registered, so the call is answered for a mono codec that is already
    // in use.
    ASSERT_EQ(m->SetVAD(true, true, 3), 0);
    bool dtx = false, vad = false;
    int mode = -1;
    m->VAD(dtx, vad, mode);
    EXPECT_TRUE(dtx);
    EXPECT_TRUE(vad);
    EXPECT_EQ(mode, 3);
    // Silence (a tone of zero amplitude) for one second.
    for (int i = 0; i < 100; ++i) {
      AudioFrame f = ToneFrame(codec.plfreq, 1, 1000u + static_cast<uint32_t>(i * codec.plfreq / 100), 0, 1000, 0);
      ASSERT_EQ(m->Add10MsData(f), 0);
      ASSERT_GE(m->Process(), 0);
    }
    int cn = 0, empty = 0;
    for (const auto& p : sink.packets) {
      // Frame type 2 marks a comfort-noise update and 0 an empty one. Other types pass through
      // this loop unchecked; the counts and the check of the first packet cover what must appear.
      if (p.frameType == 2) {
        ++cn;
        EXPECT_EQ(p.payloadType, c.cnType);
        EXPECT_GT(p.length, 0);
      } else if (p.frameType == 0) {
        ++empty;
        EXPECT_EQ(p.length, 0);
        EXPECT_EQ(p.payloadType, c.cnType);  // the previous packet's type
      }
    }
    EXPECT_GE(cn, 1);
    EXPECT_GE(empty, 1);
    ASSERT_FALSE(sink.packets.empty());
    // Silence has to be recognised from the very first packet, with no speech packet sent ahead of
    // the noise.
    EXPECT_EQ(sink.packets[0].frameType, 2);
  }
}

TEST(AcmSend, TimeUntilNextProcess) {
  ModulePtr m = NewModule();
  EXPECT_EQ(m->TimeUntilNextProcess(), -1);
  CodecInst c = RowCodec(ACMCodecDB::kPCM16Bwb);
  c.pacsize = 480;  // 30 ms at 16 kHz
  ASSERT_EQ(m->RegisterSendCodec(c), 0);
  // 480 samples at 16 samples per millisecond are 30 ms, the whole packet still missing.
  EXPECT_EQ(m->TimeUntilNextProcess(), 30);
  ASSERT_EQ(m->Add10MsData(ToneFrame(16000, 1, 0, 0, 1000, 1000)), 0);
  ASSERT_EQ(m->Add10MsData(ToneFrame(16000, 1, 160, 160, 1000, 1000)), 0);
  // Two frames have supplied 320 of the 480 samples; the missing 160 are 10 ms.
  EXPECT_EQ(m->TimeUntilNextProcess(), 10);
  EXPECT_EQ(m->Process(), 0);  // not complete yet
}

TEST(AcmSend, RefusedFrames) {
  testing::ScopedTraceCapture trace;
  ModulePtr m = NewModule();
  EXPECT_EQ(m->Add10MsData(ToneFrame(8000, 1, 0, 0, 1000, 1000)), -1);
  EXPECT_EQ(trace.Count("Add10MsData failed: No send codec is registered."), 1);
  ASSERT_EQ(m->RegisterSendCodec(RowCodec(ACMCodecDB::kPCMU)), 0);
  AudioFrame f = ToneFrame(8000, 1, 0, 0, 1000, 1000);
  // 160 samples at a stated 8000 Hz would be 20 ms, so rate and length disagree.
  f.samplesPerChannel = 160;
  EXPECT_EQ(m->Add10MsData(f), -1);
  EXPECT_EQ(trace.Count("Cannot Add 10 ms audio, input frequency and length doesn't match"), 1);
  f.samplesPerChannel = 0;
  // Zero samples also disagree with the rate, yet the frame is reported under its own message; the
  // count above for the mismatch stays at one.
  EXPECT_EQ(m->Add10MsData(f), -1);
  EXPECT_EQ(trace.Count("Cannot Add 10 ms audio, payload length is zero"), 1);
  f.samplesPerChannel = 441;
  f.sampleRateHz = 44100;
  // 441 samples are exactly 10 ms at 44100 Hz, so the length is consistent and the rate alone is
  // the reason for the refusal.
  EXPECT_EQ(m->Add10MsData(f), -1);
  EXPECT_EQ(trace.Count("Cannot Add 10 ms audio, input frequency not valid"), 1);
}

TEST(AcmSend, Registration) {
  testing::ScopedTraceCapture trace;
  ModulePtr m = NewModule();
  CodecInst c{};
  EXPECT_EQ(m->SendCodec(c), -1);
  EXPECT_EQ(m->SendFrequency(), -1);
  EXPECT_EQ(m->RegisterSendCodec(RowCodec(ACMCodecDB::kAVT)), -1);
  EXPECT_EQ(trace.Count("telephone-event cannot be registered as send codec"), 1);
  CodecInst cn = RowCodec(ACMCodecDB::kCNNB);
  cn.plfreq = 22050;
  EXPECT_EQ(m->RegisterSendCodec(cn), -1);
  CodecInst three = RowCodec(ACMCodecDB::kPCMU);
  three.channels = 3;
  // The refused registrations up to here must leave the module without a send codec, which the
  // frequency check after the RED registration also relies on.
  EXPECT_EQ(m->RegisterSendCodec(three), -1);
  // CN and RED set payload types and register no send codec.
  CodecInst red = RowCodec(ACMCodecDB::kRED);
  red.pltype = 96;
  EXPECT_EQ(m->RegisterSendCodec(red), 0);
  EXPECT_EQ(m->SendFrequency(), -1);

  ASSERT_EQ(m->RegisterSendCodec(RowCodec(ACMCodecDB::kG722)), 0);
  ASSERT_EQ(m->SendCodec(c), 0);
  EXPECT_STREQ(c.plname, "G722");
  EXPECT_EQ(c.pltype, 9);
  EXPECT_EQ(m->SendFrequency(), 16000);
  EXPECT_EQ(m->SendBitrate(), 64000);
  // The same codec with a new payload type keeps the wrapper.
  CodecInst g722 = RowCodec(ACMCodecDB::kG722);
  g722.pltype = 96;
  ASSERT_EQ(m->RegisterSendCodec(g722), 0);
  ASSERT_EQ(m->SendCodec(c), 0);
  EXPECT_EQ(c.pltype, 96);
  EXPECT_EQ(m->SetReceivedEstimatedBandwidth(32000), -1);  // only iSAC takes it
  EXPECT_EQ(m->RegisterToneDetectionCallback(nullptr, nullptr), -1);
  // G.722 is still the send codec here. The same request is accepted when G.729 is registered, as
  // a later test shows.
  EXPECT_EQ(m->ReplaceInternalDTXWithVox(true), -1);
  EXPECT_EQ(m->SetISACMaxRate(32000), -1);
}

// The per-block format read agrees with the send codec through every change.
TEST(AcmSend, SendFormatFollowsTheSendCodec) {
  testing::ScopedTraceCapture trace;
  ModulePtr m = NewModule();
  int32_t hz = 0, channels = 0;
  EXPECT_EQ(m->SendFormat(hz, channels), -1);
  ASSERT_EQ(m->RegisterSendCodec(RowCodec(ACMCodecDB::kG722)), 0);
  ASSERT_EQ(m->SendFormat(hz, channels), 0);
  EXPECT_EQ(hz, 16000);
  EXPECT_EQ(channels, 1);
  ASSERT_EQ(m->RegisterSendCodec(RowCodec(ACMCodecDB::kPCMU_2ch)), 0);
  ASSERT_EQ(m->SendFormat(hz, channels), 0);
  EXPECT_EQ(hz, 8000);
  EXPECT_EQ(channels, 2);
  // A refused registration keeps the codec in use.
  CodecInst three = RowCodec(ACMCodecDB::kG722);
  three.channels = 3;
  EXPECT_EQ(m->RegisterSendCodec(three), -1);
  ASSERT_EQ(m->SendFormat(hz, channels), 0);
  EXPECT_EQ(hz, 8000);
  EXPECT_EQ(channels, 2);
  // Initialising the sender drops the send codec, so the format read fails just as it did before
  // the first registration.
  ASSERT_EQ(m->InitializeSender(), 0);
  EXPECT_EQ(m->SendFormat(hz, channels), -1);
}

TEST(AcmSend, VadSettings) {
  testing::ScopedTraceCapture trace;
  ModulePtr m = NewModule();
  EXPECT_EQ(m->SetVAD(true, false, 4), -1);
  EXPECT_EQ(trace.Count("Invalid VAD Mode 4, no change is made to VAD/DTX status"), 1);
  // Both start as true and mode as -1, the opposite of what is expected, so the checks fail if VAD
  // does not write its outputs.
  bool dtx = true, vad = true;
  int mode = -1;
  m->VAD(dtx, vad, mode);
  EXPECT_FALSE(dtx);
  EXPECT_FALSE(vad);
  EXPECT_EQ(mode, 0);
  // Without a send codec the settings are kept for the next one.
  EXPECT_EQ(m->SetVAD(true, false, 1), 0);
  m->VAD(dtx, vad, mode);
  // SetVAD takes DTX first and VAD second, so (true, false, 1) asks for DTX in mode 1.
  EXPECT_TRUE(dtx);
  EXPECT_EQ(mode, 1);
  // A stereo send codec turns both off, and they cannot come back.
  ASSERT_EQ(m->RegisterSendCodec(RowCodec(ACMCodecDB::kPCMU_2ch)), 0);
  EXPECT_EQ(trace.Count("VAD/DTX is turned off, not supported when sending stereo."), 1);
  m->VAD(dtx, vad, mode);
  EXPECT_FALSE(dtx);
  EXPECT_FALSE(vad);
  EXPECT_EQ(m->SetVAD(true, true, 1), -1);
  EXPECT_EQ(trace.Count("VAD/DTX not supported for stereo sending"), 1);
}

// Whether the G.729 codec's own DTX is handed over is asked of the send codec.
TEST(AcmSend, InternalDtxReplacementIsAskedOfTheSendCodec) {
  testing::ScopedTraceCapture trace;
  ModulePtr m = NewModule();
  // Starts as true so that the later check for false proves the query wrote it. Before that, the
  // failing call is checked only by its result and its trace.
  bool replaced = true;
  EXPECT_EQ(m->IsInternalDTXReplacedWithVox(replaced), -1);
  EXPECT_EQ(trace.Count("IsInternalDTXReplacedWithVox failed: No send codec is registered."), 1);
  EXPECT_EQ(m->ResetEncoder(), -1);
  EXPECT_EQ(trace.Count("ResetEncoder failed: No send codec is registered."), 1);
  ASSERT_EQ(m->RegisterSendCodec(RowCodec(ACMCodecDB::kG729)), 0);
  EXPECT_EQ(m->IsInternalDTXReplacedWithVox(replaced), 0);
  EXPECT_FALSE(replaced);
  ASSERT_GE(m->ReplaceInternalDTXWithVox(true), 0);
  EXPECT_EQ(m->IsInternalDTXReplacedWithVox(replaced), 0);
  EXPECT_TRUE(replaced);
  EXPECT_EQ(m->ResetEncoder(), 0);
}

// --- Receive -------------------------------------------------------------

class AcmReceive : public ::testing::Test {
 protected:
  // Declared ahead of the module, so it is constructed first and destroyed last; swapped, the
  // module would be created before the virtual clock exists. No test in this fixture moves it on.
  plat::testing::VirtualClock clock{5000};
  ModulePtr m = NewModule();
};

TEST_F(AcmReceive, ComfortNoiseAndRedAlwaysReceivable) {
  testing::ScopedTraceCapture trace;
  const std::vector<uint8_t> sid = {40, 10, 10, 10, 10, 10, 10, 10, 10, 10};
  // Accepted before any receive codec has been registered by the test: the module sets up comfort
  // noise itself.
  EXPECT_EQ(m->IncomingPacket(sid.data(), 10, Header(98, 1, 0, 1, true)), 0);
  CodecInst cn16 = RowCodec(ACMCodecDB::kCNWB);
  EXPECT_EQ(m->RegisterReceiveCodec(cn16), 0);
  EXPECT_EQ(m->RegisterReceiveCodec(cn16), 0);  // already there: nothing happens
  EXPECT_EQ(m->IncomingPacket(sid.data(), 10, Header(98, 2, 240, 1, true)), 0);
  // One comfort-noise decoder serves all rates: unregistering one removes all.
  EXPECT_EQ(m->UnregisterReceiveCodec(13), 0);
  // Type 98 is refused although only 13 was unregistered, and so is 100 on the next line.
  EXPECT_EQ(m->IncomingPacket(sid.data(), 10, Header(98, 3, 480, 1, true)), -1);
  EXPECT_EQ(m->IncomingPacket(sid.data(), 10, Header(100, 4, 720, 1, true)), -1);
  EXPECT_EQ(m->UnregisterReceiveCodec(77), 0);  // nothing registered with it
}

TEST_F(AcmReceive, StereoRegistrationMakesAndRemovesTheSlave) {
  EXPECT_EQ(m->NumJbufSlaves(), 0);
  ASSERT_EQ(m->RegisterReceiveCodec(RowCodec(ACMCodecDB::kPCMU_2ch)), 0);
  // The stereo codec needs a second jitter buffer for its other channel, made by the registration
  // and taken down again when type 110 is unregistered.
  EXPECT_EQ(m->NumJbufSlaves(), 1);
  EXPECT_TRUE(m->StereoReceiveRegistered());
  ASSERT_EQ(m->UnregisterReceiveCodec(110), 0);
  EXPECT_EQ(m->NumJbufSlaves(), 0);
  EXPECT_FALSE(m->StereoReceiveRegistered());
}

TEST_F(AcmReceive, RedPacketWithPcmuPrimarySwitchesToPcmu) {
  ASSERT_EQ(m->RegisterReceiveCodec(RowCodec(ACMCodecDB::kPCMU)), 0);
  // In a RED block header a clear top bit means that no further header follows, so the remaining
  // 160 bytes are all primary payload.
  std::vector<uint8_t> red = {0x00};  // last block header: payload type 0
  const std::vector<uint8_t> pcmu = PcmuTone(160, 0);
  red.insert(red.end(), pcmu.begin(), pcmu.end());
  ASSERT_EQ(m->IncomingPacket(red.data(), static_cast<int32_t>(red.size()), Header(127, 1, 0)), 0);
  // The type of the primary block is reported, not the 127 of the packet that carried it.
  EXPECT_EQ(m->LastReceivedPayloadType(), 0);
  // An empty RED payload has no block header to read: refused.
  testing::ScopedTraceCapture trace;
  EXPECT_EQ(m->IncomingPacket(red.data(), 0, Header(127, 2, 160)), -1);
  EXPECT_EQ(trace.Count("IncomingPacket() Error, empty RED payload"), 1);
  CodecInst c{};
  ASSERT_EQ(m->ReceiveCodec(c), 0);
  EXPECT_STREQ(c.plname, "PCMU");
  EXPECT_EQ(m->ReceiveFrequency(), 8000);
}

TEST_F(AcmReceive, PlayoutRates) {
  ASSERT_EQ(m->RegisterReceiveCodec(RowCodec(ACMCodecDB::kPCMU)), 0);
  // Ten 20 ms packets buffer 200 ms, and the four successful pulls below take only 40 ms, so no
  // case runs the buffer dry.
  for (int i = 0; i < 10; ++i) {
    const std::vector<uint8_t> p = PcmuTone(160, 160 * i);
    ASSERT_EQ(m->IncomingPacket(p.data(), 160, Header(0, static_cast<uint16_t>(i), 160u * i)), 0);
  }
  struct {
    // -1 asks for the decoder's own rate, which is 8000 here. The samples follow from the
    // resulting rate as rate / 100, since each pull is 10 ms.
    int32_t desired;
    int32_t samples;
    int32_t rate;
  } cases[] = {{-1, 80, 8000}, {8000, 80, 8000}, {16000, 160, 16000}, {32000, 320, 32000}};
  AudioFrame f;
  for (const auto& c : cases) {
    ASSERT_EQ(m->PlayoutData10Ms(c.desired, f), 0);
    EXPECT_EQ(f.samplesPerChannel, c.samples);
    EXPECT_EQ(f.sampleRateHz, c.rate);
    EXPECT_EQ(f.numChannels, 1);
    EXPECT_EQ(f.energy, AudioFrame::kEnergyNotComputed);
    // The id given to the module at creation, 7 by default in NewModule, is stamped on the frames
    // it plays out.
    EXPECT_EQ(f.id, 7);
  }
  testing::ScopedTraceCapture trace;
  EXPECT_EQ(m->PlayoutData10Ms(44100, f), -1);
  EXPECT_EQ(trace.Count("PlayoutData failed, resampler failed"), 1);
  EXPECT_EQ(m->PlayoutFrequency(), 8000);
}

// The rate the mixer reads follows the received payload type and the
// registered decoders; without a decoder for the type it is the playout rate.
TEST_F(AcmReceive, ReceiveFrequencyFollowsTypeAndRegistrations) {
  ASSERT_EQ(m->RegisterReceiveCodec(RowCodec(ACMCodecDB::kPCMU)), 0);
  ASSERT_EQ(m->RegisterReceiveCodec(RowCodec(ACMCodecDB::kG722)), 0);
  const std::vector<uint8_t> pcmu = PcmuTone(160, 0);
  const std::vector<uint8_t> g722(160, 0x55);
  ASSERT_EQ(m->IncomingPacket(g722.data(), 160, Header(9, 1, 0)), 0);
  EXPECT_EQ(m->ReceiveFrequency(), 16000);
  ASSERT_EQ(m->IncomingPacket(pcmu.data(), 160, Header(0, 2, 320)), 0);
  EXPECT_EQ(m->ReceiveFrequency(), 8000);
  ASSERT_EQ(m->IncomingPacket(g722.data(), 160, Header(9, 3, 640)), 0);
  EXPECT_EQ(m->ReceiveFrequency(), 16000);
  ASSERT_EQ(m->UnregisterReceiveCodec(9), 0);
  EXPECT_EQ(m->ReceiveFrequency(), m->PlayoutFrequency());
  ASSERT_EQ(m->RegisterReceiveCodec(RowCodec(ACMCodecDB::kG722)), 0);
  // No packet has arrived since the unregistration, so the last received type, 9, must have been
  // remembered for the rate to come back.
  EXPECT_EQ(m->ReceiveFrequency(), 16000);
  ASSERT_EQ(m->InitializeReceiver(), 0);
  EXPECT_EQ(m->ReceiveFrequency(), m->PlayoutFrequency());
  // A payload without a header names its type too.
  ASSERT_EQ(m->RegisterReceiveCodec(RowCodec(ACMCodecDB::kG722)), 0);
  ASSERT_EQ(m->IncomingPayload(g722.data(), 160, 9, 960), 0);
  EXPECT_EQ(m->ReceiveFrequency(), 16000);
}

TEST_F(AcmReceive, OpusReportsThirtyTwoKilohertz) {
  ASSERT_EQ(m->RegisterReceiveCodec(RowCodec(ACMCodecDB::kOpus)), 0);
  const uint8_t toc[3] = {0x78, 0x00, 0x00};
  // The result is deliberately not checked: the test needs only the payload type to be recorded,
  // not the three bytes to decode.
  m->IncomingPacket(toc, 3, Header(120, 1, 0));
  EXPECT_EQ(m->LastReceivedPayloadType(), 120);
  // The same codec is fed at 48000 Hz for sending in the next test, so the reported receive rate
  // is not simply the send rate.
  EXPECT_EQ(m->ReceiveFrequency(), 32000);
}

TEST_F(AcmReceive, DecoderResetWhileRegisteredKeepsPlayoutWorking) {
  // Opus packets from a second module, then a reset of every decoder (as a
  // mono/stereo switch does) between playouts.
  ModulePtr a = NewModule(8);
  PacketSink sink;
  a->RegisterTransportCallback(&sink);
  ASSERT_EQ(a->RegisterSendCodec(RowCodec(ACMCodecDB::kOpus)), 0);
  Feed(*a, 48000, 1, 10);
  // Ten frames of 480 samples are 4800 samples, or five packets of 960.
  ASSERT_EQ(sink.packets.size(), 5u);
  ASSERT_EQ(m->RegisterReceiveCodec(RowCodec(ACMCodecDB::kOpus)), 0);
  AudioFrame f;
  for (size_t i = 0; i < sink.packets.size(); ++i) {
    const auto& p = sink.packets[i];
    ASSERT_EQ(m->IncomingPacket(p.payload.data(), p.length, Header(120, static_cast<uint16_t>(i), p.timestamp)), 0);
    // The reset falls after the third packet is inserted and before it is pulled, so the decoder
    // loses its state with audio waiting in the buffer.
    if (i == 2) {
      ASSERT_EQ(m->ResetDecoder(), 0);
    }
    // Two 10 ms pulls per 20 ms packet take out as much as goes in, which keeps the buffer level
    // steady across the reset.
    ASSERT_EQ(m->PlayoutData10Ms(-1, f), 0);
    ASSERT_EQ(m->PlayoutData10Ms(-1, f), 0);
  }
}

TEST_F(AcmReceive, JitterBufferSettings) {
  testing::ScopedTraceCapture trace;
  EXPECT_EQ(m->SetMinimumPlayoutDelay(1001), -1);
  EXPECT_EQ(trace.Count("Delay must be in the range of 0-1000 milliseconds."), 1);
  // The upper bound is inclusive: 1000 is accepted and 1001 refused.
  EXPECT_EQ(m->SetMinimumPlayoutDelay(1000), 0);
  EXPECT_EQ(m->SetPlayoutMode(3), -1);
  EXPECT_EQ(m->SetPlayoutMode(2), 0);
  EXPECT_EQ(m->PlayoutMode(), 2);
  EXPECT_EQ(m->SetBackgroundNoiseMode(3), -1);
  EXPECT_EQ(m->SetDtmfPlayoutStatus(true), 0);
  EXPECT_TRUE(m->DtmfPlayoutStatus());
  // The receive-side detector mode reaches the jitter buffer; an unknown
  // mode is refused and leaves the one set.
  EXPECT_EQ(m->ReceiveVADMode(), 0);
  EXPECT_EQ(m->SetReceiveVADMode(2), 0);
  EXPECT_EQ(m->ReceiveVADMode(), 2);
  EXPECT_EQ(m->SetReceiveVADMode(4), -1);
  EXPECT_EQ(m->SetReceiveVADMode(-1), -1);
  EXPECT_EQ(m->ReceiveVADMode(), 2);
  CodecParams p{};
  EXPECT_EQ(m->DecoderParamByPayloadType(0, p), -1);
  // The structure was zeroed, so the -1 must come from the failed call. It matters because 0 is
  // itself a valid payload type, that of PCMU.
  EXPECT_EQ(p.codecInst.pltype, -1);
  ASSERT_EQ(m->RegisterReceiveCodec(RowCodec(ACMCodecDB::kPCMU)), 0);
  EXPECT_EQ(m->DecoderParamByPayloadType(0, p), 0);
  EXPECT_EQ(p.codecInst.pltype, 0);
  EXPECT_EQ(p.codecInst.plfreq, 8000);
  EXPECT_EQ(m->DecoderParamByPayloadType(8, p), -1);
}

// The far end's rate estimate comes from the iSAC decoder once iSAC packets
// arrive; before that, and for other codecs, there is none.
TEST_F(AcmReceive, DecoderEstimatedBandwidthFollowsReceivedIsac) {
  EXPECT_EQ(m->DecoderEstimatedBandwidth(), -1);
  const CodecInst isac = RowCodec(ACMCodecDB::kISAC);
  ASSERT_EQ(m->RegisterReceiveCodec(isac), 0);
  ASSERT_EQ(m->RegisterReceiveCodec(RowCodec(ACMCodecDB::kPCMU)), 0);
  const std::vector<uint8_t> pcmu(160, 0xFF);
  ASSERT_EQ(m->IncomingPacket(pcmu.data(), 160, Header(0, 1, 0)), 0);
  // Registering iSAC is not enough; the packet received was PCMU, so there is still no estimate.
  EXPECT_EQ(m->DecoderEstimatedBandwidth(), -1);

  ModulePtr sender = NewModule(8);
  PacketSink sink;
  sender->RegisterTransportCallback(&sink);
  ASSERT_EQ(sender->RegisterSendCodec(isac), 0);
  Feed(*sender, isac.plfreq, 1, 12, 1000);
  ASSERT_GE(sink.packets.size(), 2u);
  uint16_t seq = 100;
  for (const auto& p : sink.packets) {
    ASSERT_EQ(p.payloadType, isac.pltype);
    ASSERT_EQ(m->IncomingPacket(p.payload.data(), static_cast<int32_t>(p.payload.size()),
                                Header(p.payloadType, seq++, p.timestamp)),
              0);
  }
  const int32_t estimate = m->DecoderEstimatedBandwidth();
  // The exact estimate depends on the stream, so only a range in bits per second is checked.
  EXPECT_GE(estimate, 10000);
  EXPECT_LE(estimate, 56000);
}

// iSAC has one instance for both directions: when the receive side made it
// first (the peer sent iSAC before we did), choosing iSAC for sending later
// (a re-INVITE) still readies the encoder's input, and every block is taken.
TEST_F(AcmReceive, IsacSendsAfterTheReceiveSideMadeItsInstance) {
  const CodecInst isac = RowCodec(ACMCodecDB::kISAC);
  PacketSink sink;
  m->RegisterTransportCallback(&sink);
  ASSERT_EQ(m->RegisterSendCodec(RowCodec(ACMCodecDB::kPCMU)), 0);
  // Registering iSAC for receiving has to come before registering it for sending; the other order
  // would not exercise an instance made by the receive side.
  ASSERT_EQ(m->RegisterReceiveCodec(isac), 0);
  Feed(*m, 8000, 1, 2);
  ASSERT_EQ(m->RegisterSendCodec(isac), 0);
  Feed(*m, isac.plfreq, 1, 12, 2000);
  int isacPackets = 0;
  // The sink also holds the PCMU packet from the first Feed, so packets are filtered by type, and
  // empty ones are not counted as encoded audio.
  for (const auto& p : sink.packets) isacPackets += p.payloadType == isac.pltype && !p.payload.empty();
  EXPECT_GE(isacPackets, 2);
}

TEST_F(AcmReceive, StereoPayloadLongerThanWorkAreaIsRefused) {
  testing::ScopedTraceCapture trace;
  ASSERT_EQ(m->RegisterReceiveCodec(RowCodec(ACMCodecDB::kPCMU_2ch)), 0);
  // 2560 + 2 is the smallest excess that still splits evenly between two channels, so length alone
  // is the reason for the refusal.
  std::vector<uint8_t> p(AudioCodingModuleImpl::kStereoWorkBytes + 2, 0xFF);
  EXPECT_EQ(m->IncomingPacket(p.data(), 320, Header(110, 1, 0, 2)), 0);
  EXPECT_EQ(m->ExpectedChannels(), 2);
  EXPECT_EQ(m->IncomingPacket(p.data(), static_cast<int32_t>(p.size()), Header(110, 2, 160, 2)), -1);
  EXPECT_EQ(trace.Count("stereo payload of 2562 bytes is longer than 2560"), 1);
  // A stereo codec's stream plays out two channels.
  AudioFrame f;
  ASSERT_EQ(m->PlayoutData10Ms(-1, f), 0);
  EXPECT_EQ(f.numChannels, 2);
}

TEST_F(AcmReceive, SwitchBetweenMonoAndStereoCodecs) {
  ASSERT_EQ(m->RegisterReceiveCodec(RowCodec(ACMCodecDB::kPCMU)), 0);
  ASSERT_EQ(m->RegisterReceiveCodec(RowCodec(ACMCodecDB::kPCMU_2ch)), 0);
  AudioFrame f;
  // Timestamp and sequence number run on through both inner loops and all rounds, so each codec
  // switch happens inside one continuous stream. PCMU counts one unit per sample, which lets ts
  // also serve as the tone position.
  uint32_t ts = 0;
  uint16_t seq = 0;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 5; ++i, ts += 160, ++seq) {
      const std::vector<uint8_t> mono = PcmuTone(160, ts);
      ASSERT_EQ(m->IncomingPacket(mono.data(), 160, Header(0, seq, ts)), 0);
      // Each 20 ms packet is followed by a single 10 ms pull, so audio of the old codec is still
      // unplayed at a switch. The first pull after it must nevertheless have the new channel
      // count.
      ASSERT_EQ(m->PlayoutData10Ms(-1, f), 0);
      EXPECT_EQ(f.numChannels, 1);
    }
    EXPECT_EQ(m->ExpectedChannels(), 1);
    for (int i = 0; i < 5; ++i, ts += 160, ++seq) {
      const std::vector<uint8_t> stereo(320, VoxG711_LinearToUlaw(1000));
      ASSERT_EQ(m->IncomingPacket(stereo.data(), 320, Header(110, seq, ts, 2)), 0);
      ASSERT_EQ(m->PlayoutData10Ms(-1, f), 0);
      EXPECT_EQ(f.numChannels, 2);
    }
    EXPECT_EQ(m->ExpectedChannels(), 2);
  }
}

TEST_F(AcmReceive, IncomingPayloadContinuesItsOwnTimestamps) {
  ASSERT_EQ(m->RegisterReceiveCodec(RowCodec(ACMCodecDB::kPCMU)), 0);
  EXPECT_EQ(m->IncomingPayload(nullptr, -1, 0, 0), -1);
  for (int i = 0; i < 8; ++i) {
    // Every call passes timestamp 0 while the tone moves on by 160 samples, so the spacing between
    // payloads has to come from the module.
    const std::vector<uint8_t> p = PcmuTone(160, 160 * i);
    ASSERT_EQ(m->IncomingPayload(p.data(), 160, 0, 0), 0);
  }
  // Continuous timestamps play out as normal speech with the tone.
  AudioFrame f;
  int normal = 0;
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(m->PlayoutData10Ms(8000, f), 0);
    if (f.speechType == AudioFrame::kNormalSpeech) ++normal;
  }
  // All 12 pulls must be normal speech. They take 120 ms of the 160 ms inserted, so concealment
  // here would point to wrong timestamps and not to an empty buffer.
  EXPECT_GE(normal, 12);
  EXPECT_EQ(m->IncomingPayload(nullptr, 0, 55, 0), -1);  // no decoder for 55
}

TEST_F(AcmReceive, ReinitialisationLeavesComfortNoiseAndRed) {
  ASSERT_EQ(m->RegisterReceiveCodec(RowCodec(ACMCodecDB::kPCMA)), 0);
  ASSERT_EQ(m->InitializeReceiver(), 0);
  const std::vector<uint8_t> p(160, 0xD5);
  // Type 8 was registered before the receiver was initialised again, so the refusal shows that
  // ordinary decoders are dropped while comfort noise, checked next, is still accepted.
  EXPECT_EQ(m->IncomingPacket(p.data(), 160, Header(8, 1, 0)), -1);
  const uint8_t sid[1] = {40};
  EXPECT_EQ(m->IncomingPacket(sid, 1, Header(98, 2, 160, 1, true)), 0);
}

}  // namespace vox

}  // namespace audio_coding_module_test
