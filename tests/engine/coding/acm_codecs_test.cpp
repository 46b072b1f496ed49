// Codec wrappers: buffering 10 ms blocks into packets, packet sizes, codec
// definitions and decoding through them, stereo payload order, VAD and DTX,
// and the generic life-cycle rules.
#include <gtest/gtest.h>

#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/coding/acm_codec_db.h"
#include "engine/coding/acm_codecs.h"
#include "engine/coding/acm_g729.h"
#include "engine/coding/codecs/g711.h"
#include "engine/coding/isac/isac.h"
#include "tests/engine/coding/coding_test_util.h"
#include "tests/engine/voice/trace_capture.h"

namespace vox {
namespace {

// Drives the codec wrappers as a sender and a receiver would: InitEncoder, then 10 ms blocks
// through Add10MsData until Encode yields a packet, and InitDecoder before CodeDef hands out the
// decode function and its state. ParamsForRow starts from a database row and overrides the packet
// size only when it is positive, Wrapper makes the object for it, and EncodeOnce or EncodeShaped
// collects the packet. Audio and timestamps stay buffered inside the wrapper between calls, so the
// order of calls decides the results. Packet sizes are in samples per channel.
CodecParams ParamsForRow(int row, int pacsize = -1, bool dtx = false, bool vad = false, int mode = 0) {
  CodecParams p{};
  ACMCodecDB::Codec(row, &p.codecInst);
  if (pacsize > 0) p.codecInst.pacsize = pacsize;
  p.enableDtx = dtx;
  p.enableVad = vad;
  p.vadMode = mode;
  return p;
}

// Only the codec description reaches the factory. VAD, DTX and mode take effect later, when the
// same parameters are passed to InitEncoder. The caller owns the wrapper.
std::unique_ptr<ACMGenericCodec> Wrapper(const CodecParams& p) {
  return std::unique_ptr<ACMGenericCodec>(ACMCodecDB::CreateCodecInstance(p.codecInst));
}

// A tone at the row's rate, interleaved for stereo, 10 ms per block.
std::vector<int16_t> Block(int rate, int channels, int index, double amplitude = 8000) {
  const int n = rate / 100;
  std::vector<int16_t> b(static_cast<size_t>(n * channels));
  for (int i = 0; i < n; ++i) {
    // Time runs on from block to block, so the tone has no jump at the joints: at 8 kHz, block 1
    // starts at sample 80. The second channel gets 550 Hz instead of 440, which makes swapped
    // channels visible.
    const double t = static_cast<double>(index * n + i) / rate;
    for (int c = 0; c < channels; ++c)
      b[i * channels + c] = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * (440.0 + 110 * c) * t));
  }
  return b;
}

// The result and the length are kept apart because an empty packet can mean two things: a result
// of 0 while audio is still missing, or -1 for a failure.
struct Packet {
  int16_t result = 0;
  int16_t length = 0;
  uint32_t timestamp = 0;
  ACMEncodingType type = kNoEncoding;
  std::vector<uint8_t> bytes;
};

Packet EncodeOnce(ACMGenericCodec& w) {
  Packet p;
  // Encode is given no capacity, so the buffer must have the largest payload size before the call.
  p.bytes.resize(kAcmMaxPayloadBytes);
  p.result = w.Encode(p.bytes.data(), &p.length, &p.timestamp, &p.type);
  // Cut to the written length so that tests can compare whole vectors; a zero or negative length
  // gives an empty one.
  p.bytes.resize(p.length > 0 ? static_cast<size_t>(p.length) : 0);
  return p;
}

TEST(AcmCodecs, BlocksBufferIntoPacketsAndDecodeThroughTheDefinition) {
  struct Case {
    int row;
    int pacsize;
    int expectBytes;  // -1: variable (Opus)
    int decoderId;
    int defRate;
    int decodedSamples;
  };
  // The byte counts follow from the packet size: PCMU has one byte per sample, L16 two, G.722 one
  // for every two samples, and G.729 ten per 10 ms, so 240 samples give 30.
  const Case cases[] = {
      {8, 160, 160, 1, 8000, 160},     // PCMU 20 ms
      {9, 240, 240, 2, 8000, 240},     // PCMA 30 ms
      {3, 320, 640, 9, 16000, 320},    // L16 16 kHz 20 ms
      {2, 80, 160, 8, 8000, 80},       // L16 8 kHz 10 ms
      {13, 320, 160, 15, 16000, 320},  // G.722 20 ms
      {15, 240, 30, 21, 8000, 240},    // G.729 30 ms
      {16, 960, -1, 33, 32000, 640},   // Opus 20 ms, decoded at 32 kHz
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("row " + std::to_string(c.row));
    CodecParams p = ParamsForRow(c.row, c.pacsize);
    auto w = Wrapper(p);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(w->InitEncoder(&p, false), 0);
    const int rate = p.codecInst.plfreq;
    // For G.722 this is 320 / 160 = 2 blocks, for G.729 240 / 80 = 3.
    const int blocks = c.pacsize / (rate / 100);
    // G.722 timestamps count at 8 kHz; the wrapper halves them.
    const uint32_t step = static_cast<uint32_t>(rate / 100);
    Packet pkt;
    for (int b = 0; b < blocks; ++b) {
      std::vector<int16_t> in = Block(rate, 1, b);
      ASSERT_EQ(w->Add10MsData(1000 + step * b, in.data(), static_cast<uint16_t>(rate / 100), 1), 0);
      // Encode is called after every block, so that the calls before the last one prove it waits:
      // a PCMA packet of 240 still misses 160 samples after the first block.
      pkt = EncodeOnce(*w);
      if (b + 1 < blocks) {
        ASSERT_EQ(pkt.result, 0) << "a packet before enough audio";
        EXPECT_EQ(pkt.type, kNoEncoding);
        EXPECT_EQ(w->SamplesMissing(), c.pacsize - (b + 1) * (rate / 100));
      }
    }
    ASSERT_GT(pkt.result, 0);
    EXPECT_EQ(pkt.type, kActiveNormalEncoded);
    // The packet carries the timestamp of its first block, not of the one that completed it.
    EXPECT_EQ(pkt.timestamp, c.row == 13 ? 500u : 1000u);
    if (c.expectBytes > 0) {
      EXPECT_EQ(pkt.length, c.expectBytes);
    } else {
      // Opus: the library's own decoder takes the payload.
      int err = 0;
      OpusDecoder* d = opus_decoder_create(48000, 1, &err);
      // 5760 samples are 120 ms at 48 kHz, the longest Opus packet. The return value of 960 is the
      // 20 ms that went in.
      std::vector<int16_t> out(5760);
      EXPECT_EQ(opus_decode(d, pkt.bytes.data(), pkt.length, out.data(), 5760, 0), 960);
      opus_decoder_destroy(d);
    }
    EXPECT_EQ(w->BufferedValues(), 0);

    // Decoder side: the definition and a decode through it.
    JbufCodecDef def{};
    // The decoder is set up on the wrapper that has just encoded; CodeDef can then fill the
    // definition from it.
    ASSERT_EQ(w->InitDecoder(&p, false), 0);
    ASSERT_EQ(w->CodeDef(def, p.codecInst), 0);
    EXPECT_EQ(def.decoder, c.decoderId);
    EXPECT_EQ(def.sampleRate, c.defRate);
    EXPECT_EQ(def.payloadType, p.codecInst.pltype);
    ASSERT_NE(def.decode, nullptr);
    std::vector<int16_t> out(8000);
    int16_t type = 0;
    // The decode goes through the function pointer and state alone, without the wrapper, as a
    // holder of the definition would do it.
    EXPECT_EQ(def.decode(def.state, pkt.bytes.data(), pkt.length, out.data(), &type), c.decodedSamples);
  }
}

TEST(AcmCodecs, G722TimestampsAreHalved) {
  CodecParams p = ParamsForRow(13);
  auto w = Wrapper(p);
  ASSERT_EQ(w->InitEncoder(&p, false), 0);
  std::vector<int16_t> in = Block(16000, 1, 0);
  // G.722 samples at 16 kHz but its RTP clock counts at 8 kHz, so 320 becomes 160 and 480 becomes
  // 240. The halving is done when the block is added, which is why the buffered timestamps already
  // show it.
  ASSERT_EQ(w->Add10MsData(320, in.data(), 160, 1), 0);
  ASSERT_EQ(w->Add10MsData(480, in.data(), 160, 1), 0);
  ASSERT_EQ(w->BufferedTimestamps(), 2);
  EXPECT_EQ(w->InTimestamps()[0], 160u);
  EXPECT_EQ(w->InTimestamps()[1], 240u);
}

TEST(AcmCodecs, StereoPayloadsSplitIntoChannels) {
  // PCMU and PCMA, one byte per sample.
  for (int row : {10, 11}) {
    auto w = Wrapper(ParamsForRow(row));
    // The high digit names the channel and the low digit the sample, so the order can be read from
    // the result.
    uint8_t payload[] = {0xA0, 0xB0, 0xA1, 0xB1, 0xA2, 0xB2};
    int32_t len = sizeof(payload);
    w->DeinterleavePayload(payload, &len);
    EXPECT_EQ(len, 6);
    EXPECT_EQ(std::vector<uint8_t>(payload, payload + 6),
              (std::vector<uint8_t>{0xA0, 0xA1, 0xA2, 0xB0, 0xB1, 0xB2}));
  }
  // L16, two bytes per sample; a trailing odd byte stays put.
  {
    auto w = Wrapper(ParamsForRow(5));
    // Two stereo frames of four bytes: left is 1 2 and 5 6, right is 3 4 and 7 8. Samples move as
    // pairs, so the bytes within one keep their order.
    uint8_t payload[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    int32_t len = sizeof(payload);
    w->DeinterleavePayload(payload, &len);
    EXPECT_EQ(std::vector<uint8_t>(payload, payload + 9), (std::vector<uint8_t>{1, 2, 5, 6, 3, 4, 7, 8, 9}));
  }
  // G.722: nibble packing undone, then left bytes before right bytes.
  {
    uint8_t left = 0x12, right = 0x34, packed[2];
    // The first packed byte takes the two high nibbles, 1 and 3, and the second the two low
    // nibbles, 2 and 4.
    AcmPackG722Stereo(&left, &right, 1, packed);
    EXPECT_EQ(packed[0], 0x13);
    EXPECT_EQ(packed[1], 0x24);
    auto w = Wrapper(ParamsForRow(14));
    uint8_t payload[] = {0x13, 0x24, 0x57, 0x68};  // pairs (0x12,0x34), (0x56,0x78)
    int32_t len = sizeof(payload);
    w->DeinterleavePayload(payload, &len);
    EXPECT_EQ(std::vector<uint8_t>(payload, payload + 4), (std::vector<uint8_t>{0x12, 0x56, 0x34, 0x78}));
  }
  // Empty and tiny payloads are left alone.
  auto w = Wrapper(ParamsForRow(10));
  int32_t zero = 0;
  // With a length of zero the pointer must not be read, so null is allowed.
  w->DeinterleavePayload(nullptr, &zero);
  uint8_t one[1] = {7};
  int32_t len1 = 1;
  w->DeinterleavePayload(one, &len1);
  EXPECT_EQ(one[0], 7);
}

TEST(AcmCodecs, StereoEncodingInterleavesTheChannels) {
  // Stereo PCMU: one byte per value in capture order.
  {
    CodecParams p = ParamsForRow(10, 80);
    auto w = Wrapper(p);
    ASSERT_EQ(w->InitEncoder(&p, false), 0);
    std::vector<int16_t> in = Block(8000, 2, 0);
    // The length argument counts samples per channel: 80 here, although the vector holds 160
    // values.
    ASSERT_EQ(w->Add10MsData(0, in.data(), 80, 2), 0);
    Packet pkt = EncodeOnce(*w);
    ASSERT_EQ(pkt.length, 160);
    std::vector<uint8_t> mono(160);
    // G.711 codes each sample on its own, so running the plain coder over the interleaved input
    // gives the expected interleaved bytes.
    VoxG711_EncodeU(nullptr, in.data(), 160, mono.data());
    EXPECT_EQ(pkt.bytes, mono);
  }
  // Stereo G.722: after de-interleaving, each half is that channel coded alone.
  {
    CodecParams p = ParamsForRow(14, 160);
    auto w = Wrapper(p);
    ASSERT_EQ(w->InitEncoder(&p, false), 0);
    std::vector<int16_t> in = Block(16000, 2, 0);
    ASSERT_EQ(w->Add10MsData(0, in.data(), 160, 2), 0);
    Packet pkt = EncodeOnce(*w);
    ASSERT_EQ(pkt.length, 160);
    std::vector<int16_t> left(160), right(160);
    for (int i = 0; i < 160; ++i) {
      left[i] = in[2 * i];
      right[i] = in[2 * i + 1];
    }
    G722State* e = nullptr;
    VoxG722_Create(&e);
    std::vector<uint8_t> expect(160);
    VoxG722_Init(e);
    VoxG722_Encode(e, left.data(), 160, expect.data());
    // G.722 adapts to what it has coded, so the state is reset before the right channel; otherwise
    // the left channel's history would change its bytes.
    VoxG722_Init(e);
    // Each channel's 160 samples become 80 bytes, so the right half starts at offset 80.
    VoxG722_Encode(e, right.data(), 160, expect.data() + 80);
    VoxG722_Free(e);
    int32_t len = pkt.length;
    w->DeinterleavePayload(pkt.bytes.data(), &len);
    EXPECT_EQ(pkt.bytes, expect);
  }
}

TEST(AcmCodecs, AddRefusesWrongLengthsAndReplacesSameTimestamp) {
  CodecParams p = ParamsForRow(8, 480);
  auto w = Wrapper(p);
  std::vector<int16_t> in = Block(8000, 1, 0);
  EXPECT_EQ(w->Add10MsData(0, in.data(), 80, 1), -1) << "no buffer before the encoder is initialised";
  ASSERT_EQ(w->InitEncoder(&p, false), 0);
  // 10 ms at 8 kHz is exactly 80 samples. A block of 79 is refused whole, and nothing of it stays
  // in the buffer.
  EXPECT_EQ(w->Add10MsData(0, in.data(), 79, 1), -1);
  EXPECT_EQ(w->BufferedValues(), 0);
  ASSERT_EQ(w->Add10MsData(5, in.data(), 80, 1), 0);
  std::vector<int16_t> other(80, 1234);
  // A repeated timestamp overwrites the last block instead of adding one, so there are still 80
  // values and one timestamp, and the samples are the new ones.
  ASSERT_EQ(w->Add10MsData(5, other.data(), 80, 1), 0);
  EXPECT_EQ(w->BufferedValues(), 80);
  EXPECT_EQ(w->BufferedTimestamps(), 1);
  EXPECT_EQ(w->InAudio()[0], 1234);
}

TEST(AcmCodecs, OverflowDropsTheOldestAndReportsMissed) {
  CodecParams p = ParamsForRow(8, 480);
  auto w = Wrapper(p);
  ASSERT_EQ(w->InitEncoder(&p, false), 0);
  std::vector<int16_t> in(80);
  // Nothing is encoded in between, so 32 blocks of 80 fill the buffer to its 2560 values. Each
  // block is filled with its own number, which later tells which blocks survived.
  for (int b = 0; b < 32; ++b) {
    std::fill(in.begin(), in.end(), static_cast<int16_t>(b));
    ASSERT_EQ(w->Add10MsData(80u * b, in.data(), 80, 1), 0) << b;
  }
  std::fill(in.begin(), in.end(), static_cast<int16_t>(32));
  // The negative result counts the samples dropped to make room, and the new block is still
  // stored: block 0 is gone, block 1 is first and block 32 last. A caller must not take every
  // negative result for a refusal.
  EXPECT_EQ(w->Add10MsData(80u * 32, in.data(), 80, 1), -80);
  EXPECT_EQ(w->MissedSamples(), 80);
  EXPECT_EQ(w->BufferedValues(), 2560);
  EXPECT_EQ(w->InAudio()[0], 1);
  EXPECT_EQ(w->InAudio()[2559], 32);
  ASSERT_EQ(w->BufferedTimestamps(), 32);
  EXPECT_EQ(w->InTimestamps()[0], 80u);
  EXPECT_EQ(w->InTimestamps()[31], 80u * 32);
  // The next packet starts at the oldest kept block.
  Packet pkt = EncodeOnce(*w);
  EXPECT_EQ(pkt.length, 480);
  EXPECT_EQ(pkt.timestamp, 80u);
}

// Encodes one packet of the wrapper's size from per-block amplitudes (0 is
// silence); stereo right channel = +right * left.
Packet EncodeShaped(ACMGenericCodec& w, int rate, int channels, const std::vector<double>& amps,
                    uint32_t ts, int right = 1) {
  // One block is added per amplitude, so the list must cover the packet size exactly: six entries
  // for 480 samples at 8 kHz. Blocks that run short leave the final Encode without a packet.
  const int n = rate / 100;
  for (size_t b = 0; b < amps.size(); ++b) {
    std::vector<int16_t> in(static_cast<size_t>(n * channels));
    for (int i = 0; i < n; ++i) {
      // Noise made from the sample index by a multiplicative hash, so that each run gets the same
      // signal. It lies between -1000 and 1000, a third of the tone after the division; at
      // amplitude 12000 the sum stays within 16000 and fits 16 bits.
      uint32_t x = static_cast<uint32_t>((b * n + i) * 2654435761u);
      const double noise = static_cast<double>((x >> 16) % 2001) - 1000.0;
      const double v = amps[b] * (std::sin(2 * M_PI * 300.0 * (b * n + i) / rate) + noise / 3000.0);
      for (int c = 0; c < channels; ++c) in[i * channels + c] = static_cast<int16_t>(c == 0 ? v : right * v);
    }
    EXPECT_GE(w.Add10MsData(ts + static_cast<uint32_t>(b * n), in.data(), static_cast<uint16_t>(n),
                            static_cast<uint8_t>(channels)),
              0);
  }
  return EncodeOnce(w);
}

TEST(AcmCodecs, VadAnalysesLongPacketsInTwoBlocks) {
  struct Case {
    int pacsize;                // 8 kHz PCMU
    std::vector<double> amps;   // per 10 ms
    std::vector<int16_t> labels;  // first three labels
  };
  const double L = 12000;
  // Labels 0 and 1 belong to the first and second analysis block. Labels without a block keep the
  // value 1, as the 30 ms case shows.
  const std::vector<Case> cases = {
      {480, {0, 0, 0, L, L, L}, {0, 1, 1}},    // 60 ms: 30 + 30
      {400, {0, 0, 0, L, L}, {0, 1, 1}},       // 50 ms: 30 + 20
      {320, {0, 0, L, L}, {0, 1, 1}},          // 40 ms: 20 + 20
      {240, {0, 0, 0}, {0, 1, 1}},             // 30 ms: one block
      // Loud from 20 ms on: the first block (30 ms) already holds speech; a
      // 20 ms first block would not.
      {400, {0, 0, L, L, L}, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pacsize);
    CodecParams p = ParamsForRow(8, c.pacsize);
    auto w = Wrapper(p);
    ASSERT_EQ(w->InitEncoder(&p, false), 0);
    // A packet with VAD off sets every label to 1.
    Packet first = EncodeShaped(*w, 8000, 1, c.amps, 0);
    ASSERT_EQ(first.type, kActiveNormalEncoded);
    ASSERT_EQ(w->SetVAD(false, true, 0), 0);
    // The first packet was coded with VAD off and left all labels at 1, so a 0 now comes from this
    // analysis. The new timestamp of 8000 keeps its blocks apart from the earlier ones.
    Packet pkt = EncodeShaped(*w, 8000, 1, c.amps, 8000);
    ASSERT_GT(pkt.length, 0);
    EXPECT_EQ(std::vector<int16_t>(w->VadLabels(), w->VadLabels() + 3), c.labels);
    // The first label alone decides the type: with 0, 1, 1 the packet counts as passive although
    // its second block holds speech. DTX is off, so it is still coded in full.
    EXPECT_EQ(pkt.type, c.labels[0] == 1 ? kActiveNormalEncoded : kPassiveNormalEncoded);
  }
}

TEST(AcmCodecs, StereoVadListensToTheChannelMean) {
  // Right = -left: loud on each channel, silent in the mean.
  for (int right : {1, -1}) {
    CodecParams p = ParamsForRow(5, 240, false, true);
    auto w = Wrapper(p);
    ASSERT_EQ(w->InitEncoder(&p, false), 0);
    Packet pkt = EncodeShaped(*w, 8000, 2, {12000, 12000, 12000}, 0, right);
    // 240 samples times two channels times two bytes.
    EXPECT_EQ(pkt.length, 960);
    // The inverted channel cancels the other exactly, because the conversion to 16 bits cuts
    // towards zero on both sides.
    EXPECT_EQ(w->VadLabels()[0], right == 1 ? 1 : 0);
  }
}

TEST(AcmCodecs, DtxReplacesPassivePacketsWithComfortNoise) {
  struct Case { int row; int pacsize; ACMEncodingType type; };
  // The passive type follows the codec's sampling rate: 8, 16, 32 and 48 kHz in this order. The
  // packets are 20 ms each.
  const Case cases[] = {
      {8, 160, kPassiveDTXNB}, {3, 320, kPassiveDTXWB}, {4, 640, kPassiveDTXSWB}, {16, 960, kPassiveDTXFB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    CodecParams p = ParamsForRow(c.row, c.pacsize, true, true, 3);
    auto w = Wrapper(p);
    ASSERT_EQ(w->InitEncoder(&p, false), 0);
    EXPECT_TRUE(w->DtxEnabled());
    const int rate = p.codecInst.plfreq;
    const std::vector<double> silent(static_cast<size_t>(c.pacsize / (rate / 100)), 0.0);
    Packet sid = EncodeShaped(*w, rate, 1, silent, 0);
    EXPECT_EQ(sid.type, c.type);
    EXPECT_EQ(sid.length, 9) << "level byte and eight reflection coefficients";
    EXPECT_EQ(w->BufferedValues(), 0);
    // The next silent packet has no new descriptor: an empty update.
    Packet empty = EncodeShaped(*w, rate, 1, silent, static_cast<uint32_t>(c.pacsize));
    // One byte with no encoding type is not a packet to send, so a caller has to look at the type
    // and not only at the length.
    EXPECT_EQ(empty.length, 1);
    EXPECT_EQ(empty.type, kNoEncoding);
    // Speech goes out coded normally.
    const std::vector<double> loud(silent.size(), 12000.0);
    Packet speech = EncodeShaped(*w, rate, 1, loud, static_cast<uint32_t>(2 * c.pacsize));
    EXPECT_EQ(speech.type, kActiveNormalEncoded);
    // More than one byte tells real speech from the empty update above.
    EXPECT_GT(speech.length, 1);
  }
}

TEST(AcmCodecs, SetVadSwitchesAndTheirResults) {
  CodecParams p = ParamsForRow(8);
  auto w = Wrapper(p);
  ASSERT_EQ(w->InitEncoder(&p, false), 0);
  EXPECT_FALSE(w->VadEnabled());
  // DTX needs VAD: it is switched on although not asked for.
  EXPECT_EQ(w->SetVAD(true, false, 1), 1);
  EXPECT_TRUE(w->VadEnabled());
  EXPECT_TRUE(w->DtxEnabled());
  EXPECT_EQ(w->VadMode(), 1);
  EXPECT_EQ(w->SetVAD(true, true, 2), 0);
  EXPECT_EQ(w->VadMode(), 2);
  EXPECT_EQ(w->SetVAD(false, false, 0), 0);
  EXPECT_FALSE(w->VadEnabled());
  EXPECT_FALSE(w->DtxEnabled());
  testing::ScopedTraceCapture trace;
  // Modes run from 0 to 3, so 4 is the first one out of range.
  EXPECT_EQ(w->SetVAD(false, true, 4), -1);
  EXPECT_EQ(trace.Count("EnableVAD: error in VAD mode range"), 1);
  // With VAD off every packet is speech.
  Packet pkt = EncodeShaped(*w, 8000, 1, {0, 0}, 0);
  EXPECT_EQ(pkt.type, kActiveNormalEncoded);
  for (int i = 0; i < kAcmVadLabels; ++i) EXPECT_EQ(w->VadLabels()[i], 1);
}

TEST(AcmCodecs, LifeCycleRules) {
  testing::ScopedTraceCapture trace;
  CodecParams pcmu = ParamsForRow(8);
  auto w = Wrapper(pcmu);
  // Parameters before initialisation.
  CodecParams out{};
  EXPECT_EQ(w->EncoderParams(&out), -1);
  // A failed query marks the output with payload type -1, so old contents cannot pass for
  // parameters.
  EXPECT_EQ(out.codecInst.pltype, -1);
  EXPECT_EQ(trace.Count("EncoderParamsSafe: error, encoder not initialized"), 1);
  EXPECT_EQ(w->ResetEncoder(), 0);
  EXPECT_EQ(w->BufferedValues(), 0);
  // Another codec's parameters are refused.
  CodecParams pcma = ParamsForRow(9);
  // The wrapper is bound to its codec id, 8 for PCMU, and PCMA is row 9. The refusal does no
  // lasting harm: the right parameters are accepted just after.
  EXPECT_EQ(w->InitEncoder(&pcma, false), -1);
  EXPECT_EQ(trace.Count("InitEncoderSafe: current codec is not the same as the one given by codecParams"), 1);
  ASSERT_EQ(w->InitEncoder(&pcmu, false), 0);
  ASSERT_EQ(w->EncoderParams(&out), 0);
  EXPECT_STREQ(out.codecInst.plname, "PCMU");
  // iSAC-only operations.
  EXPECT_EQ(w->ConfigISACBandwidthEstimator(30, 32000, false), -1);
  EXPECT_EQ(w->SetISACMaxPayloadSize(100), -1);
  EXPECT_EQ(w->SetISACMaxRate(32000), -1);
  int16_t len = 0;
  EXPECT_EQ(w->REDPayloadISAC(32000, 0, nullptr, &len), -1);
  EXPECT_EQ(trace.Count("The send-codec is not iSAC, failed to config iSAC bandwidth estimator."), 1);
  EXPECT_EQ(trace.Count("The send-codec is not iSAC, failed to set iSAC max payload-size."), 1);
  EXPECT_EQ(trace.Count("The send-codec is not iSAC, failed to set iSAC max rate."), 1);
  EXPECT_EQ(trace.Count("Error: REDPayloadISAC is an iSAC specific function"), 1);
  EXPECT_EQ(w->SetBitRate(64000), 0);
  EXPECT_EQ(w->SetBitRate(56000), -1);
  // Decoder parameters by payload type.
  EXPECT_FALSE(w->QueryDecoderParams(&out, 0));
  ASSERT_EQ(w->InitDecoder(&pcmu, false), 0);
  EXPECT_TRUE(w->QueryDecoderParams(&out, 0));
  EXPECT_FALSE(w->QueryDecoderParams(&out, 8));
  EXPECT_EQ(out.codecInst.pltype, -1);
  w->ReleaseDecoder();
  EXPECT_FALSE(w->DecoderInitialized());
}

TEST(AcmCodecs, ISACRowsShareOneWrapper) {
  // Both iSAC rows reach the one wrapper (mirror id 0), which switches its
  // one instance between 32 and 16 kHz.
  testing::ScopedTraceCapture trace;
  CodecParams p = ParamsForRow(1);
  // A rate of -1 selects coding mode 0. Row 0 used unchanged further down gives mode 1 with a
  // bottleneck of 32000.
  p.codecInst.rate = -1;
  auto w = Wrapper(p);
  ASSERT_NE(dynamic_cast<ACMISAC*>(w.get()), nullptr);
  EXPECT_EQ(w->CodecId(), 0);
  ASSERT_EQ(w->InitEncoder(&p, false), 0);
  EXPECT_EQ(trace.Count("InitEncoderSafe: current codec is not the same"), 0);
  auto* isac = static_cast<ACMISAC*>(w.get());
  IsacInstance* inst = isac->Instance();
  ASSERT_NE(inst, nullptr);
  EXPECT_EQ(isac->CodingMode(), 0);
  uint16_t freq = 0;
  EXPECT_EQ(w->EncoderSampFreq(freq), 0);
  EXPECT_EQ(freq, 32000);
  ASSERT_EQ(w->InitDecoder(&p, false), 0);
  // This call answers in kHz, whereas the encoder's frequency above is in Hz.
  EXPECT_EQ(VoxIsac_DecSampRate(inst), 32);

  CodecParams wide = ParamsForRow(0);
  // Forced, because the encoder is already initialised. The switch to 16 kHz must happen inside
  // the existing instance, as the decoder side uses the same one.
  ASSERT_EQ(w->InitEncoder(&wide, true), 0);
  EXPECT_EQ(isac->Instance(), inst);
  EXPECT_EQ(w->EncoderSampFreq(freq), 0);
  EXPECT_EQ(freq, 16000);
  EXPECT_EQ(isac->CodingMode(), 1);
  EXPECT_EQ(isac->CurrentBottleneck(), 32000);

  // Releasing one side keeps the instance for the other.
  w->ReleaseEncoder();
  EXPECT_EQ(isac->Instance(), inst);
  EXPECT_TRUE(w->DecoderInitialized());
}

TEST(AcmCodecs, ISACBandwidthEstimatesAsRates) {
  CodecParams p = ParamsForRow(0);
  auto w = Wrapper(p);
  ASSERT_EQ(w->InitEncoder(&p, false), 0);
  ASSERT_EQ(w->InitDecoder(&p, false), 0);
  IsacInstance* inst = static_cast<ACMISAC*>(w.get())->Instance();
  // 20000 falls before 20900 (index 7); 21000 is the jitter row's entry 19.
  // Both move the send rate towards 20963.3 bit/s; only 19 raises the delay.
  struct Case {
    int32_t rate;
    float delay;
  };
  // Each average moves a tenth of the way from its start value, 20000 bit/s and 10 ms. The delay
  // inputs are 5 and 25 ms, giving 9.5 and 11.5; the rate becomes about 20096 in both cases.
  for (const Case& c : {Case{20000, 0.9f * 10.0f + 0.5f}, Case{21000, 0.9f * 10.0f + 2.5f}}) {
    // The forced initialisation puts the averages back to their start values, so the second case
    // does not build on the first.
    ASSERT_EQ(w->InitEncoder(&p, true), 0);
    EXPECT_EQ(w->ApplyBandwidthEstimate(c.rate), 0);
    EXPECT_FLOAT_EQ(inst->bandwidthEstimator.sendBandwidthAverage, 0.9f * 20000.0f + 0.1f * 20963.3f) << c.rate;
    EXPECT_FLOAT_EQ(inst->bandwidthEstimator.sendMaxDelayAverage, c.delay) << c.rate;
  }
  // The receive side's estimate comes back as a table rate.
  const int32_t rate = w->EstimatedBandwidth();
  // Two rows of twelve rates. Index 19 is the eighth entry of the second row, 12 + 7.
  const int32_t table[] = {10000, 11100, 12300, 13700, 15200, 16900, 18800, 20900, 23300, 25900, 28700, 31900,
                           10100, 11200, 12400, 13800, 15300, 17000, 18900, 21000, 23400, 26000, 28800, 32000};
  EXPECT_NE(std::find(std::begin(table), std::end(table), rate), std::end(table)) << rate;
}

TEST(AcmCodecs, ISACEncodesThroughTheWrapper) {
  for (int row : {0, 1}) {
    CodecParams p = ParamsForRow(row);
    auto w = Wrapper(p);
    ASSERT_EQ(w->InitEncoder(&p, false), 0);
    ASSERT_EQ(w->InitDecoder(&p, false), 0);
    IsacInstance* inst = static_cast<ACMISAC*>(w.get())->Instance();
    const int rate = p.codecInst.plfreq;
    int payloads = 0;
    for (int b = 0; b < 30; ++b) {
      const std::vector<int16_t> in = Block(rate, 1, b);
      ASSERT_EQ(w->Add10MsData(static_cast<uint32_t>(b * rate / 100), in.data(), static_cast<uint16_t>(rate / 100), 1),
                0);
      Packet out = EncodeOnce(*w);
      // Most blocks complete no packet, so an empty result is normal here and not a failure.
      if (out.length <= 0) continue;
      ++payloads;
      std::vector<int16_t> pcm(1920);
      int16_t type = -1;
      // Each payload decodes to 30 ms: 480 samples at 16 kHz and 960 at 32 kHz.
      EXPECT_EQ(VoxIsac_Decode(inst, out.bytes.data(), out.length, pcm.data(), &type), rate * 3 / 100) << row;
    }
    // 300 ms of input hold ten such packets; the bound of eight leaves room for a delayed start.
    EXPECT_GE(payloads, 8) << row;
    uint8_t red[600];
    int16_t len = 0;
    // This has to come after encoding, since the redundant payload is drawn from what the instance
    // has coded.
    EXPECT_GT(w->RedundantPayload(red, &len), 0);
    EXPECT_GT(len, 0);
  }
}

TEST(AcmCodecs, ILBCCreationFailsCleanly) {
  testing::ScopedTraceCapture trace;
  CodecParams p = ParamsForRow(12);
  auto w = Wrapper(p);
  // The factory does return a wrapper for this row, so the failure appears only when an instance
  // is needed. It leaves two traces, one from the creation step and one from the caller that gives
  // up.
  EXPECT_EQ(w->InitEncoder(&p, false), -1);
  EXPECT_EQ(trace.Count("InternalCreateEncoder: cannot create instance for ILBC encoder"), 1);
  EXPECT_EQ(trace.Count("InitEncoderSafe: cannot create encoder"), 1);
  EXPECT_EQ(w->InitDecoder(&p, false), -1);
  EXPECT_EQ(trace.Count("InternalCreateDecoder: cannot create instance for ILBC decoder"), 1);
  JbufCodecDef def{};
  EXPECT_EQ(w->CodeDef(def, p.codecInst), -1);
  EXPECT_EQ(trace.Count("CodeDef: decoder not initialized for ILBC"), 1);
  EXPECT_EQ(w->SetBitRate(14000), -1);
}

TEST(AcmCodecs, OpusRatesAndDecoderReinitialisation) {
  testing::ScopedTraceCapture trace;
  CodecParams p = ParamsForRow(16);
  auto w = Wrapper(p);
  auto* opus = static_cast<ACMOpus*>(w.get());
  JbufCodecDef def{};
  EXPECT_EQ(w->CodeDef(def, p.codecInst), -1);
  EXPECT_EQ(trace.Count("CodeDef: Decoder uninitialized for Opus"), 1);
  ASSERT_EQ(w->InitEncoder(&p, false), 0);
  EXPECT_EQ(w->SetBitRate(128000), 0);
  opus_int32 rate = 0;
  // Asks the Opus encoder itself, which shows that the rate reached the library and not just the
  // stored parameters read next.
  opus_encoder_ctl(opus->EncoderInstance()->encoder, OPUS_GET_BITRATE(&rate));
  EXPECT_EQ(rate, 128000);
  CodecParams out{};
  w->EncoderParams(&out);
  EXPECT_EQ(out.codecInst.rate, 128000);
  // The valid range is 6000 to 510000 bit/s. Both values lie one step outside it, and each leaves
  // a trace.
  EXPECT_EQ(w->SetBitRate(5999), -1);
  EXPECT_EQ(w->SetBitRate(510001), -1);
  EXPECT_EQ(trace.Count("SetBitRateSafe: Invalid rate Opus"), 2);
  ASSERT_EQ(w->InitDecoder(&p, false), 0);
  OpusDecInst* first = opus->DecoderInstance();
  EXPECT_EQ(w->InitDecoder(&p, false), 0);
  EXPECT_EQ(opus->DecoderInstance(), first) << "no re-initialisation without force";
  EXPECT_EQ(w->InitDecoder(&p, true), 0);
  // A forced re-initialisation resets the instance in place: the jitter
  // buffer may hold it.
  EXPECT_EQ(opus->DecoderInstance(), first);
  EXPECT_EQ(w->CodeDef(def, p.codecInst), 0);
  // The definition holds a plain pointer to the wrapper's own decoder, so it is usable only as
  // long as the wrapper keeps that instance.
  EXPECT_EQ(def.state, opus->DecoderInstance());
}

TEST(AcmCodecs, ComfortNoiseDefinitionsAndNonSendCodecs) {
  for (int row : {17, 18, 19, 20}) {
    CodecParams p = ParamsForRow(row);
    auto w = Wrapper(p);
    JbufCodecDef def{};
    EXPECT_EQ(w->CodeDef(def, p.codecInst), -1) << "decoder not initialised";
    ASSERT_EQ(w->InitDecoder(&p, false), 0);
    ASSERT_EQ(w->CodeDef(def, p.codecInst), 0);
    EXPECT_EQ(def.decoder, 19);
    EXPECT_EQ(def.sampleRate, p.codecInst.plfreq);
    // Comfort noise has a decoder id but no decode function, so whoever uses a definition must
    // check the pointer before calling it.
    EXPECT_EQ(def.decode, nullptr);
    EXPECT_EQ(w->InitEncoder(&p, false), -1);
  }
  {
    CodecParams p = ParamsForRow(21);
    auto w = Wrapper(p);
    JbufCodecDef def{};
    // Telephone events need no InitDecoder before CodeDef, unlike comfort noise above and RED
    // below.
    ASSERT_EQ(w->CodeDef(def, p.codecInst), 0);
    EXPECT_EQ(def.decoder, 18);
    EXPECT_EQ(def.payloadType, 106);
  }
  {
    CodecParams p = ParamsForRow(22);
    auto w = Wrapper(p);
    JbufCodecDef def{};
    EXPECT_EQ(w->CodeDef(def, p.codecInst), -1);
    ASSERT_EQ(w->InitDecoder(&p, false), 0);
    ASSERT_EQ(w->CodeDef(def, p.codecInst), 0);
    EXPECT_EQ(def.decoder, 17);
  }
}

TEST(AcmCodecs, TelephoneEventEncodingEndsInsteadOfLooping) {
  // A wrapper whose per-block encode consumes nothing fails the packet
  // instead of calling it forever.
  CodecParams p = ParamsForRow(21);
  auto w = Wrapper(p);
  ASSERT_EQ(w->InitEncoder(&p, false), 0);
  std::vector<int16_t> in(80, 0);
  // The blocks give Encode enough audio to start on a packet; with less it would return 0 and
  // never reach the per-block encode.
  for (int b = 0; b < 3; ++b) ASSERT_EQ(w->Add10MsData(80u * b, in.data(), 80, 1), 0);
  Packet pkt = EncodeOnce(*w);
  EXPECT_EQ(pkt.result, -1);
  EXPECT_EQ(pkt.length, 0);
}

}  // namespace
}  // namespace vox
