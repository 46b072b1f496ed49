// Jitter buffer: inter-arrival statistics, optimal level, jitter peaks and
// the playout decision, driven through the message block.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/coding/jbuf/jbuf.h"
#include "engine/coding/jbuf/jbuf_internal.h"
#include "engine/coding/jbuf_test_util.h"

using jbuf_test::Bytes;
using jbuf_test::Def;
using jbuf_test::FakeDecoder;
using jbuf_test::Jbuf;

namespace {

// One packet every 20 ms: two 10 ms output calls between arrivals.
void Arrivals(JbufAutoMode* am, int count, uint16_t* seq, uint32_t* ts, int callsPerPacket = 2) {
  for (int k = 0; k < count; ++k) {
    for (int i = 0; i < callsPerPacket; ++i) JbufAuto_LevelFilter(am, 0, 80, 1);
    *seq = static_cast<uint16_t>(*seq + 1);
    *ts += 160;
    JbufAuto_UpdateIat(am, 240, *seq, *ts, 8000, 0, 0);
  }
}

// Statistics reset for 20 ms packets at 8 kHz, with the first arrival seen.
void StartStatistics(JbufAutoMode* am, uint16_t seq, uint32_t ts) {
  JbufAuto_Reset(am, 240);
  ASSERT_EQ(JbufAuto_SetPacketLength(am, 160, 8000), 0);
  JbufAuto_UpdateIat(am, 240, seq, ts, 8000, 0, 0);
}

TEST(JbufStatistics, SteadyArrivalsSettleAtOnePacket) {
  JbufAutoMode am{};
  JbufAuto_Reset(&am, 240);
  EXPECT_EQ(am.optimalLevel, 4);
  EXPECT_EQ(am.levelFilterFactor, 253);
  EXPECT_EQ(am.iatProb[0], 8193 << 16);
  ASSERT_EQ(JbufAuto_SetPacketLength(&am, 160, 8000), 0);
  EXPECT_EQ(am.peakThreshold, 3);  // about 78 ms in 20 ms packets
  uint16_t seq = 0;
  uint32_t ts = 0;
  EXPECT_EQ(am.iatProbFactor, 0);
  JbufAuto_UpdateIat(&am, 240, seq, ts, 8000, 0, 0);
  // The forgetting factor closes a quarter of its distance to 32748 per update.
  EXPECT_EQ(am.iatProbFactor, 8187);
  Arrivals(&am, 1, &seq, &ts);
  EXPECT_EQ(am.iatProbFactor, 8187 + ((32748 - 8187) >> 2));
  Arrivals(&am, 199, &seq, &ts);
  int64_t sum = 0;
  for (int32_t p : am.iatProb) sum += p;
  EXPECT_EQ(sum, 1 << 30);
  // The first update (no time elapsed) put the mass at 0; the steady
  // arrivals have moved it to 1.
  EXPECT_GT(am.iatProb[1], static_cast<int32_t>(0.98 * (1 << 30)));
  EXPECT_EQ(am.optimalLevel, 256);
  EXPECT_EQ(am.levelFilterFactor, 251);
  // The factor has settled where the quarter step rounds to nothing.
  EXPECT_EQ(am.iatProbFactor, 32745);
  EXPECT_EQ(am.peakFound, 0);
}

// Clumps of three packets 60 ms apart (the sender or the network held two
// of every three 40 ms back), `clumps` times.
void ClumpedArrivals(JbufAutoMode* am, int clumps, uint16_t* seq, uint32_t* ts) {
  for (int k = 0; k < clumps; ++k) {
    Arrivals(am, 1, seq, ts, 6);
    Arrivals(am, 2, seq, ts, 0);
  }
}

TEST(JbufStatistics, TheLevelFallsBackOnceABurstOfLatePacketsIsOver) {
  JbufAutoMode am{};
  uint16_t seq = 0;
  uint32_t ts = 0;
  ASSERT_NO_FATAL_FAILURE(StartStatistics(&am, seq, ts));
  // The first second of a call on a busy machine.
  ClumpedArrivals(&am, 17, &seq, &ts);
  EXPECT_GE(am.optimalLevel, 3 << 8);
  // Then packets every 20 ms: once the histogram (a memory of some 1400
  // arrivals at the steady forgetting factor) has let the burst go, within
  // a minute, the level is back at the one packet the arrivals now need.
  int fellAfter = -1;
  for (int packets = 0; packets < 4000 && fellAfter < 0; packets += 10) {
    Arrivals(&am, 10, &seq, &ts);
    if (am.optimalLevel == 256) fellAfter = packets + 10;
  }
  EXPECT_GT(fellAfter, 0) << "level still " << am.optimalLevel / 256.0 << " packets";
  EXPECT_LE(fellAfter, 3000);
  EXPECT_EQ(am.peakFound, 0);
}

TEST(JbufStatistics, ASteadyJitterKeepsItsLevel) {
  JbufAutoMode am{};
  uint16_t seq = 0;
  uint32_t ts = 0;
  ASSERT_NO_FATAL_FAILURE(StartStatistics(&am, seq, ts));
  // One packet in ten arrives 40 ms late, for 30 s: 10 % of the arrivals
  // come three packet times after the one before.
  for (int k = 0; k < 150; ++k) {
    Arrivals(&am, 1, &seq, &ts, 6);
    Arrivals(&am, 2, &seq, &ts, 0);
    Arrivals(&am, 7, &seq, &ts);
    if (k >= 50) {
      ASSERT_GE(am.optimalLevel, 3 << 8) << "after " << k * 10 << " packets";
    }
  }
}

TEST(JbufStatistics, ClockDriftFromTheInterArrivalMean) {
  JbufAutoMode am{};
  am.iatProb[1] = 1 << 30;
  EXPECT_EQ(JbufAuto_ClockDrift(&am), 0);
  am.iatProb[1] = 0;
  am.iatProb[2] = 1 << 30;
  EXPECT_EQ(JbufAuto_ClockDrift(&am), 1000000);
  am.iatProb[2] = 0;
  am.iatProb[0] = 1 << 29;
  am.iatProb[1] = 1 << 29;
  EXPECT_EQ(JbufAuto_ClockDrift(&am), -500000);
}

TEST(JbufStatistics, PeakModeNeedsThreePeaksWithinTenSeconds) {
  JbufAutoMode am{};
  uint16_t seq = 0;
  uint32_t ts = 0;
  ASSERT_NO_FATAL_FAILURE(StartStatistics(&am, seq, ts));
  Arrivals(&am, 200, &seq, &ts);
  ASSERT_EQ(am.optimalLevel, 256);

  // One packet arriving 10 packets late (sequence continuous).
  auto latePacket = [&] {
    Arrivals(&am, 1, &seq, &ts, 20);
  };
  latePacket();
  EXPECT_EQ(am.peakIndex, 0);
  EXPECT_EQ(am.peakModeDisabled, 2);
  EXPECT_EQ(am.peakFound, 0);
  EXPECT_EQ(am.optimalLevel, 256);
  Arrivals(&am, 100, &seq, &ts);  // 2 s later
  latePacket();
  EXPECT_EQ(am.peakModeDisabled, 1);
  EXPECT_EQ(am.peakFound, 0);
  EXPECT_EQ(am.optimalLevel, 256);
  Arrivals(&am, 100, &seq, &ts);
  latePacket();
  EXPECT_EQ(am.peakModeDisabled, 0);
  EXPECT_EQ(am.peakFound, 1);
  EXPECT_EQ(am.currentPeakHeight, 10);
  EXPECT_EQ(am.optimalLevel, 10 << 8);
  // Peak mode holds for twice the peak period, then lapses.
  Arrivals(&am, 150, &seq, &ts);
  EXPECT_EQ(am.peakFound, 1);
  Arrivals(&am, 300, &seq, &ts);
  EXPECT_EQ(am.peakFound, 0);
  EXPECT_EQ(am.optimalLevel, 256);
}

TEST(JbufStatistics, PeaksFurtherApartThanTwentySecondsAreForgotten) {
  JbufAutoMode am{};
  uint16_t seq = 0;
  uint32_t ts = 0;
  ASSERT_NO_FATAL_FAILURE(StartStatistics(&am, seq, ts));
  Arrivals(&am, 200, &seq, &ts);
  Arrivals(&am, 1, &seq, &ts, 20);
  EXPECT_EQ(am.peakIndex, 0);
  Arrivals(&am, 1100, &seq, &ts);  // 22 s
  Arrivals(&am, 1, &seq, &ts, 20);
  EXPECT_EQ(am.peakIndex, -1);
  EXPECT_EQ(am.currentPeakHeight, 0);
}

TEST(JbufStatistics, ArgumentChecks) {
  JbufAutoMode am{};
  JbufAuto_Reset(&am, 0);
  EXPECT_EQ(am.optimalLevel, 4);  // slot count 0 counts as 10
  JbufAuto_Reset(&am, 3);
  EXPECT_EQ(am.optimalLevel, 2);
  EXPECT_EQ(JbufAuto_SetPacketLength(&am, 0, 8000), -1);
  EXPECT_EQ(JbufAuto_UpdateIat(&am, 1, 1, 160, 8000, 0, 0), -1);
  EXPECT_EQ(JbufAuto_LevelFilter(&am, 0, 0, 1), -1);
}

// A PCMU stream set up through the API with the decoder already handed to
// the signal half; packets are added with In() and decisions taken with Step().
class Decision : public ::testing::Test {
 protected:
  void SetUp() override {
    JbufCodecDef pcmu = Def(kJbufDecoderPcmu, 0, 8000, &fake, FakeDecoder::Decode);
    pcmu.reset = FakeDecoder::Reset;
    ASSERT_EQ(VoxJbuf_CodecDbAdd(b.inst(), &pcmu), 0);
    ASSERT_EQ(In(0), 0);
    ASSERT_EQ(b.Step(0, 0, kJbufFlagNoDecoder), 0);
    ASSERT_EQ(b.Instruction(), kJbufInstrNormal);
    ASSERT_EQ(b.Operation(), kJbufOpNewDecoder);
    ASSERT_EQ(b.Blocks().size(), 1u);
    played = 160;
  }
  int In(int k) { return b.RecIn(0, static_cast<uint16_t>(k), static_cast<uint32_t>(k * 160), Bytes(160, k)); }

  Jbuf b;
  FakeDecoder fake;
  uint32_t played = 0;
};

TEST_F(Decision, NewDecoderBlockCarriesTheWholeRecord) {
  Jbuf fresh;
  FakeDecoder f;
  JbufCodecDef pcmu = Def(kJbufDecoderPcmu, 0, 8000, &f, FakeDecoder::Decode);
  ASSERT_EQ(VoxJbuf_CodecDbAdd(fresh.inst(), &pcmu), 0);
  JbufCodecDef cn = Def(kJbufDecoderCng, 13, 8000);
  cn.state = &f.resets;
  ASSERT_EQ(VoxJbuf_CodecDbAdd(fresh.inst(), &cn), 0);
  ASSERT_EQ(fresh.RecIn(0, 5, 4000, Bytes(160)), 0);
  ASSERT_EQ(fresh.Step(0, 0, kJbufFlagNoDecoder), 0);
  ASSERT_EQ(fresh.Operation(), kJbufOpNewDecoder);
  const int16_t* m = fresh.msg.data();
  ASSERT_EQ(m[3], static_cast<int16_t>(sizeof(JbufDecoderFns)));
  JbufDecoderFns fns;
  std::memcpy(&fns, m + 4, sizeof(fns));
  EXPECT_EQ(fns.decode, &FakeDecoder::Decode);
  EXPECT_EQ(fns.state, &f);
  EXPECT_EQ(fns.sampleRate, 8000);
  EXPECT_EQ(fns.timestamp, 4000u);
  const int next = 4 + (m[3] + 1) / 2;
  ASSERT_EQ(m[next], static_cast<int16_t>(sizeof(void*)));
  void* cnState = nullptr;
  std::memcpy(&cnState, m + next + 1, sizeof(cnState));
  EXPECT_EQ(cnState, &f.resets);
  EXPECT_EQ(fresh.Lost(), 0u);
  ASSERT_EQ(fresh.Blocks().size(), 1u);
  EXPECT_EQ(fresh.Blocks()[0], Bytes(160));
}

TEST_F(Decision, EnoughSamplesLeftPlaysOnWithoutPayload) {
  ASSERT_EQ(In(1), 0);
  ASSERT_EQ(b.Step(played, 80, kJbufModeNormal, 160), 0);
  EXPECT_EQ(b.Instruction(), kJbufInstrNormal);
  EXPECT_TRUE(b.Blocks().empty());
  EXPECT_EQ(b.pb().packets, 1);
}

TEST_F(Decision, NextPacketInTimeIsDecodedNormally) {
  ASSERT_EQ(In(1), 0);
  ASSERT_EQ(In(2), 0);
  ASSERT_EQ(b.Step(played, 0, kJbufModeNormal, 160), 0);
  EXPECT_EQ(b.Instruction(), kJbufInstrNormal);
  EXPECT_EQ(b.Operation(), 0);
  ASSERT_EQ(b.Blocks().size(), 1u);
  EXPECT_EQ(b.Blocks()[0], Bytes(160, 1));
  EXPECT_EQ(b.pb().packets, 1);
}

TEST_F(Decision, MissingPacketExpandsThenMergesWhenItComes) {
  JbufAutoMode& am = b.c().bs.am;
  am.packetLength = 160;
  am.levelFilterFactor = 256;  // keeps the filtered level as set
  am.filteredLevel = 1000;     // above the optimum: no reason to wait
  ASSERT_EQ(b.Step(played, 0, kJbufModeNormal, 160), 0);
  EXPECT_EQ(b.Instruction(), kJbufInstrExpand);
  EXPECT_EQ(b.c().consecutiveExpands, 1);
  // Packet 2 arrives (1 is lost): after an expand it is merged in, with the
  // lost samples reported.
  ASSERT_EQ(In(2), 0);
  ASSERT_EQ(b.Step(played, 0, kJbufModeExpand, 160), 0);
  EXPECT_EQ(b.Instruction(), kJbufInstrMerge);
  EXPECT_EQ(b.Lost(), 160u);
  EXPECT_EQ(b.c().lostTimestamps, 160u);
  ASSERT_EQ(b.Blocks().size(), 1u);
}

TEST_F(Decision, PacketFarAheadAfterExpandWaits) {
  // 2000 samples ahead after an expand, 5 consecutive expands, filtered
  // level at or below the optimum: expand again rather than merge.
  b.c().consecutiveExpands = 5;
  b.c().bs.am.filteredLevel = 0;
  b.c().bs.am.packetLength = 160;
  ASSERT_EQ(b.RecIn(0, 20, played + 2000, Bytes(160)), 0);
  ASSERT_EQ(b.Step(played, 0, kJbufModeExpand, 160), 0);
  EXPECT_EQ(b.Instruction(), kJbufInstrExpand);
  EXPECT_EQ(b.c().consecutiveExpands, 6);
  EXPECT_EQ(b.pb().packets, 1);
}

TEST_F(Decision, HundredAndOneExpandsResetTheDecoder) {
  for (int i = 0; i < 101; ++i) {
    ASSERT_EQ(b.Step(played, 0, i == 0 ? kJbufModeNormal : kJbufModeExpand, 160), 0);
    ASSERT_EQ(b.Instruction(), kJbufInstrExpand);
  }
  EXPECT_EQ(b.c().consecutiveExpands, 101);
  ASSERT_EQ(b.RecIn(0, 200, played + 101 * 80, Bytes(160, 200)), 0);
  ASSERT_EQ(b.Step(played, 0, kJbufModeExpand, 160), 0);
  EXPECT_EQ(b.Instruction(), kJbufInstrNormal);
  EXPECT_EQ(b.Operation(), kJbufOpReset);
  ASSERT_EQ(b.Blocks().size(), 1u);
  EXPECT_EQ(b.Blocks()[0], Bytes(160, 200));
  EXPECT_EQ(b.c().consecutiveExpands, 0);
}

TEST_F(Decision, PlayoutOffAndFaxConcealWithoutPackets) {
  struct Case {
    int mode, instruction, withTimestampStep;
  };
  const Case cases[] = {{kJbufPlayoutOff, kJbufInstrAltPlc, kJbufInstrAltPlcInc},
                        {kJbufPlayoutFax, kJbufInstrRepeat, kJbufInstrRepeatInc}};
  for (const Case& t : cases) {
    ASSERT_EQ(VoxJbuf_SetPlayoutMode(b.inst(), t.mode), 0);
    ASSERT_EQ(b.Step(played, 0, kJbufModeNormal, 160), 0);
    EXPECT_EQ(b.Instruction(), t.instruction);
    EXPECT_TRUE(b.Blocks().empty());
    // A packet further on: conceal while advancing the timestamp.
    ASSERT_EQ(b.RecIn(0, 50, played + 800, Bytes(160)), 0);
    ASSERT_EQ(b.Step(played, 0, kJbufModeNormal, 160), 0);
    EXPECT_EQ(b.Instruction(), t.withTimestampStep);
    EXPECT_EQ(b.pb().packets, 1);
    JbufPb_Flush(&b.pb());
  }
}

TEST_F(Decision, VeryHighLevelAcceleratesEvenDuringTheHoldOff) {
  JbufAutoMode& am = b.c().bs.am;
  for (int k = 1; k <= 8; ++k) ASSERT_EQ(In(k), 0);
  am.packetLength = 160;
  am.optimalLevel = 256;
  am.levelFilterFactor = 256;  // keeps the filtered level as set
  // hi = max(256, 192 + 256) = 448.
  struct Case {
    uint16_t filtered;
    uint32_t holdOff;
    int instruction;
  };
  const Case cases[] = {
      {1000, 32, kJbufInstrNormal},       // above hi, but held off
      {1792, 32, kJbufInstrAccelerate},   // 4 x hi: held off or not
      {1000, 0, kJbufInstrAccelerate},    // above hi, no hold-off
  };
  for (const Case& t : cases) {
    am.filteredLevel = t.filtered;
    am.holdOff = t.holdOff;
    ASSERT_EQ(b.Step(played, 240, kJbufModeNormal, 160), 0);
    EXPECT_EQ(b.Instruction(), t.instruction) << t.filtered << "/" << t.holdOff;
    if (t.instruction == kJbufInstrAccelerate) {
      EXPECT_TRUE(b.Blocks().empty());
      EXPECT_EQ(am.timeScaled, 1);
      EXPECT_EQ(am.sampleMemory, 240);
    }
    am.timeScaled = 0;
  }
}

TEST_F(Decision, LowLevelStretchesOnceTheHoldOffHasRunOut) {
  JbufAutoMode& am = b.c().bs.am;
  ASSERT_EQ(In(1), 0);
  am.packetLength = 160;
  am.optimalLevel = 512;
  am.levelFilterFactor = 256;
  am.filteredLevel = 100;  // below lo = 384
  am.holdOff = 0;
  ASSERT_EQ(b.Step(played, 40, kJbufModeNormal, 160), 0);
  EXPECT_EQ(b.Instruction(), kJbufInstrPreemptive);
  EXPECT_EQ(b.Blocks().size(), 1u);
  EXPECT_EQ(am.timeScaled, 1);
  EXPECT_EQ(am.sampleMemory, 40 + 160);
}

TEST_F(Decision, ErrorModeReinitialisesOnTheNextPacket) {
  ASSERT_EQ(In(1), 0);
  ASSERT_EQ(b.Step(played, 0, kJbufModeError, 160), 0);
  EXPECT_EQ(b.Instruction(), kJbufInstrNormal);
  EXPECT_EQ(b.Operation(), kJbufOpNewDecoder);
  // Without a packet, an error mode gives expand.
  ASSERT_EQ(b.Step(played + 160, 0, kJbufModeError, 160), 0);
  EXPECT_EQ(b.Instruction(), kJbufInstrExpand);
}

TEST_F(Decision, ToneBlockComesFirst) {
  VoxJbuf_SetAVTPlayout(b.inst(), 1);
  JbufCodecDef avt = Def(kJbufDecoderAvt, 101, 8000);
  ASSERT_EQ(VoxJbuf_CodecDbAdd(b.inst(), &avt), 0);
  ASSERT_EQ(b.RecIn(101, 1, played, {7, 10, 0x03, 0x20}), 0);
  ASSERT_EQ(b.Step(played, 0, kJbufModeNormal, 160), 0);
  EXPECT_TRUE(b.msg[0] & kJbufToneBlockBit);
  EXPECT_EQ(b.msg[3], 4);
  EXPECT_EQ(b.msg[4], 7);
  EXPECT_EQ(b.msg[5], 10);
  EXPECT_EQ(b.Instruction(), kJbufInstrToneOnly);
}

TEST_F(Decision, ExtractionStopsWhereTheMessageBlockEnds) {
  // Six consecutive 150-byte packets of 10 samples each: a 200-word message
  // block takes two of them; the rest stay buffered and nothing is written
  // past its end.
  for (int k = 1; k <= 6; ++k)
    ASSERT_EQ(b.RecIn(0, static_cast<uint16_t>(k), 160 + 10 * static_cast<uint32_t>(k - 1), Bytes(150, k)), 0);
  // A block too small for the decoder blocks is refused outright.
  EXPECT_EQ(b.Step(played, 0, kJbufModeNormal, 10, 64), -kJbufCorruptInstance);
  EXPECT_EQ(b.pb().packets, 6);
  ASSERT_EQ(b.Step(played, 0, kJbufModeNormal, 10, 200), 0);
  EXPECT_EQ(b.Instruction(), kJbufInstrNormal);
  const auto blocks = b.Blocks();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], Bytes(150, 1));
  EXPECT_EQ(blocks[1], Bytes(150, 2));
  EXPECT_EQ(b.pb().packets, 4);
  for (size_t i = 200; i < b.msg.size(); ++i) ASSERT_EQ(b.msg[i], 0x5A5A) << i;
  // With room enough the run continues until 80 samples are gathered.
  ASSERT_EQ(b.Step(played + 20, 0, kJbufModeNormal, 10), 0);
  EXPECT_EQ(b.Blocks().size(), 4u);
}

TEST_F(Decision, ComfortNoiseRunsUntilTheSpeechIsDue) {
  JbufCodecDef cn = Def(kJbufDecoderCng, 13, 8000);
  ASSERT_EQ(VoxJbuf_CodecDbAdd(b.inst(), &cn), 0);
  JbufAutoMode& am = b.c().bs.am;
  ASSERT_EQ(b.RecIn(13, 1, played, {40, 1, 2}), 0);
  ASSERT_EQ(b.Step(played, 0, kJbufModeNormal, 160), 0);
  EXPECT_EQ(b.Instruction(), kJbufInstrCng);
  ASSERT_EQ(b.Blocks().size(), 1u);
  EXPECT_EQ(b.Blocks()[0], (std::vector<uint8_t>{40, 1, 2}));
  // Noise playing, nothing buffered: more noise, no payload.
  ASSERT_EQ(b.Step(played, 0, kJbufModeCng, 160), 0);
  EXPECT_EQ(b.Instruction(), kJbufInstrCng);
  EXPECT_TRUE(b.Blocks().empty());
  EXPECT_EQ(b.c().bs.cnState, 1);
  // A stale descriptor is dropped without counting as discarded.
  ASSERT_EQ(b.RecIn(13, 2, played, {41, 1, 2}), 0);
  // Speech 240 samples on; the noise covers the gap before it plays.
  ASSERT_EQ(b.RecIn(0, 3, played + 240, Bytes(160, 3)), 0);
  am.packetLength = 160;
  am.optimalLevel = 256;
  ASSERT_EQ(b.Step(played, 0, kJbufModeCng, 160), 0);  // 160 samples of noise so far
  EXPECT_EQ(b.Instruction(), kJbufInstrCng);
  EXPECT_TRUE(b.Blocks().empty());
  EXPECT_EQ(b.pb().packets, 1);
  EXPECT_EQ(b.pb().discarded, 0);
  const uint32_t lostBefore = b.c().lostTimestamps;
  ASSERT_EQ(b.Step(played, 0, kJbufModeCng, 160), 0);  // 240 samples of noise
  EXPECT_EQ(b.Instruction(), kJbufInstrNormal);
  EXPECT_EQ(b.Lost(), 240u);
  EXPECT_EQ(b.c().lostTimestamps, lostBefore);
  EXPECT_EQ(b.c().bs.cnState, 0);
  ASSERT_EQ(b.Blocks().size(), 1u);
  EXPECT_EQ(b.Blocks()[0], Bytes(160, 3));
}

}  // namespace
