// Jitter buffer: instance lifecycle, settings, buffer sizing, stereo roles
// and error names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/coding/jbuf/jbuf.h"
#include "engine/coding/jbuf/jbuf_internal.h"
#include "engine/coding/jbuf_test_util.h"

using jbuf_test::Bytes;
using jbuf_test::Def;
using jbuf_test::Jbuf;

namespace {

// Drives the jitter buffer through its C interface and looks into the instance to confirm what the
// calls did. An instance has to be given memory, then a packet buffer, then be initialised, before
// packets go in with RecIn and 10 ms blocks come out with RecOut. Decoding also needs a codec
// registered for the payload type. Refusals are checked in two steps: the call returns -1, and the
// reason is then read from the instance with GetErrorCode. The later tests play whole streams and
// compare samples, timestamps and statistics.
TEST(JbufApi, InstanceChecksFailBetweenAssignAndInit) {
  int size = 0;
  ASSERT_EQ(VoxJbuf_AssignSize(&size), 0);
  ASSERT_GT(size, 0);
  // 64-bit words keep the memory aligned for the instance. Dividing by 8 rounds down, so one word
  // is added: 20 bytes would need 3 words.
  std::vector<uint64_t> mem(static_cast<size_t>(size) / 8 + 1);
  std::vector<uint64_t> buf(2000);
  void* inst = nullptr;
  EXPECT_EQ(VoxJbuf_Assign(&inst, nullptr), -1);
  ASSERT_EQ(VoxJbuf_Assign(&inst, mem.data()), 0);
  // The instance sits at the start of the caller's memory, so that memory must outlive it.
  EXPECT_EQ(inst, mem.data());

  const uint8_t payload[160] = {};
  JbufRtpInfo rtp{0, 1, 160, 7, 0};
  int16_t out[320];
  int16_t len = 0;
  // Memory is assigned but Init has not run, so the instance check refuses the call with -1005,
  // the code named CORRUPT_INSTANCE further down.
  EXPECT_EQ(VoxJbuf_RecInRTPStruct(inst, &rtp, payload, 160, 0), -1);
  EXPECT_EQ(VoxJbuf_GetErrorCode(inst), -1005);
  EXPECT_EQ(VoxJbuf_RecOut(inst, out, &len), -1);
  EXPECT_EQ(VoxJbuf_GetErrorCode(inst), -1005);
  EXPECT_EQ(VoxJbuf_SetBGNMode(inst, 1), -1);
  EXPECT_EQ(VoxJbuf_GetErrorCode(inst), -1005);

  // Sizing and the buffer come before Init; Init then makes the checks pass.
  const int decoders[] = {kJbufDecoderPcmu, kJbufDecoderCng};
  int bytes = 0, slots = 0;
  ASSERT_EQ(VoxJbuf_GetRecommendedBufferSize(inst, decoders, 2, 0, &bytes, &slots), 0);
  // The slot count and byte count go in exactly as recommended; buf holds 16000 bytes and must be
  // at least as large as that.
  ASSERT_EQ(VoxJbuf_AssignBuffer(inst, slots, buf.data(), bytes), 0);
  ASSERT_EQ(VoxJbuf_Init(inst, 8000), 0);
  // Init also clears the -1005 left by the refused calls.
  EXPECT_EQ(VoxJbuf_GetErrorCode(inst), 0);
  const JbufCodecDef pcmu = Def(kJbufDecoderPcmu, 0, 8000, nullptr, jbuf_test::DecodeU);
  ASSERT_EQ(VoxJbuf_CodecDbAdd(inst, &pcmu), 0);
  EXPECT_EQ(VoxJbuf_RecInRTPStruct(inst, &rtp, payload, 160, 0), 0);
  EXPECT_EQ(VoxJbuf_RecOut(inst, out, &len), 0);
  // 10 ms at 8 kHz.
  EXPECT_EQ(len, 80);
  EXPECT_EQ(VoxJbuf_SetBGNMode(inst, 1), 0);
  int mode = -1;
  EXPECT_EQ(VoxJbuf_GetBGNMode(inst, &mode), 0);
  EXPECT_EQ(mode, 1);

  EXPECT_EQ(VoxJbuf_GetErrorCode(nullptr), -1);
  EXPECT_EQ(VoxJbuf_Init(nullptr, 8000), -1);
}

TEST(JbufApi, OverwrittenBackPointerIsRefused) {
  Jbuf b;
  int16_t out[320];
  int16_t len = 0;
  JbufInst* j = b.j();
  // The control and signal parts each keep a pointer back to the instance. Aiming both at a local
  // variable imitates memory that was overwritten, and the calls must notice it before using the
  // state.
  j->ctrl.main = reinterpret_cast<JbufInst*>(&len);
  j->sig.main = reinterpret_cast<JbufInst*>(&len);
  EXPECT_EQ(b.RecIn(0, 1, 0, Bytes(160)), -1);
  EXPECT_EQ(VoxJbuf_GetErrorCode(b.inst()), -1005);
  VoxJbuf_SetExtraDelay(b.inst(), 0);
  EXPECT_EQ(VoxJbuf_RecOut(b.inst(), out, &len), -1);
  EXPECT_EQ(VoxJbuf_GetErrorCode(b.inst()), -1005);
  EXPECT_EQ(VoxJbuf_SetBGNMode(b.inst(), 0), -1);
  EXPECT_EQ(VoxJbuf_GetErrorCode(b.inst()), -1005);
}

TEST(JbufApi, SettingsAreRangeChecked) {
  Jbuf b;
  // 1000 is the highest delay accepted, 1001 the first one refused.
  EXPECT_EQ(VoxJbuf_SetExtraDelay(b.inst(), 1000), 0);
  EXPECT_EQ(b.c().bs.am.extraDelayMs, 1000);
  EXPECT_EQ(VoxJbuf_SetExtraDelay(b.inst(), 1001), -1);
  EXPECT_EQ(VoxJbuf_GetErrorCode(b.inst()), 1003);
  EXPECT_EQ(VoxJbuf_SetExtraDelay(b.inst(), -1), -1);
  EXPECT_EQ(VoxJbuf_GetErrorCode(b.inst()), 1003);
  // A refused value must leave the earlier setting in force.
  EXPECT_EQ(b.c().bs.am.extraDelayMs, 1000);

  EXPECT_EQ(VoxJbuf_SetPlayoutMode(b.inst(), 3), 0);
  EXPECT_EQ(VoxJbuf_SetPlayoutMode(b.inst(), 4), -1);
  EXPECT_EQ(VoxJbuf_GetErrorCode(b.inst()), 1004);
  EXPECT_EQ(b.c().playoutMode, 3);

  EXPECT_EQ(VoxJbuf_Init(b.inst(), 48000), -1);
  EXPECT_EQ(VoxJbuf_GetErrorCode(b.inst()), 5009);
  // Init can be repeated with another rate after a refused one. 16000 Hz gives 160 samples per 10
  // ms call, and the control and signal parts must agree on it.
  EXPECT_EQ(VoxJbuf_Init(b.inst(), 16000), 0);
  EXPECT_EQ(b.c().samplesPerCall, 160);
  EXPECT_EQ(b.j()->sig.samplesPerCall, 160);
}

TEST(JbufApi, RecommendedBufferSize) {
  Jbuf b;
  struct Case {
    std::vector<int> decoders;
    int network;
    int result, bytes, slots, error;
  };
  // The bytes are the payload room plus 20 per slot, times a factor for the network type; the
  // slots grow by the same factor. The second row: (1680 + 30 * 20) * 8 = 18240 bytes and 30 * 8 =
  // 240 slots, so adding G722 and CNG asks for no more than PCMU alone. An unknown network type
  // gives 1002, an unknown decoder 5006.
  const Case cases[] = {
      {{kJbufDecoderPcmu}, 0, 0, 1680 + 600, 30, 0},
      {{kJbufDecoderPcmu, kJbufDecoderG722, kJbufDecoderCng}, 3, 0, (1680 + 600) * 8, 240, 0},
      {{kJbufDecoderIlbc, kJbufDecoderIsac}, 1, 0, (960 + 200) * 4, 40, 0},
      {{kJbufDecoderOpus}, 4, 0, (15300 + 600) * 20, 600, 0},
      {{kJbufDecoderPcmu}, 5, -1, 0, 0, 1002},
      {{kJbufDecoderPcmu, 41}, 0, -1, 0, 0, 5006},
  };
  for (const Case& t : cases) {
    int bytes = -1, slots = -1;
    EXPECT_EQ(VoxJbuf_GetRecommendedBufferSize(b.inst(), t.decoders.data(), static_cast<int>(t.decoders.size()),
                                               t.network, &bytes, &slots),
              t.result);
    if (t.result == 0) {
      EXPECT_EQ(bytes, t.bytes);
      EXPECT_EQ(slots, t.slots);
    } else {
      EXPECT_EQ(VoxJbuf_GetErrorCode(b.inst()), t.error);
    }
  }
}

TEST(JbufApi, ErrorNames) {
  struct Case {
    int code;
    const char* name;
    int result;
  };
  // 4004 and -4004 give the same name. A code without a name still writes UNKNOWN_ERROR but
  // returns -1, so callers can print the text without looking at the result.
  const Case cases[] = {
      {-4004, "PBUFFER_INSERT_ERROR1", 0}, {4004, "PBUFFER_INSERT_ERROR1", 0}, {1000, "UNKNOWN_ERROR", -1},
      {6500, "iSAC ERROR", 0},            {-1005, "CORRUPT_INSTANCE", 0},     {5003, "CODEC_DB_NOT_EXIST", 0},
      {7001, "RED_SPLIT_ERROR", 0},       {1, "OTHER_ERROR", 0},              {6009, "UNKNOWN_ERROR", -1},
      {0, "UNKNOWN_ERROR", -1},
  };
  for (const Case& t : cases) {
    char out[64];
    // Without the fill, a missing terminator could go unnoticed where the stack happens to hold a
    // zero.
    std::memset(out, 'x', sizeof(out));
    EXPECT_EQ(VoxJbuf_GetErrorName(t.code, out, sizeof(out)), t.result) << t.code;
    EXPECT_STREQ(out, t.name) << t.code;
  }
}

TEST(JbufApi, ErrorNameIsAlwaysTerminatedWithinTheLength) {
  char out[8];
  std::memset(out, 'x', sizeof(out));
  // A length of 5 leaves room for four characters and the terminator, and the x at index 5 shows
  // that nothing was written past it.
  EXPECT_EQ(VoxJbuf_GetErrorName(4001, out, 5), 0);
  EXPECT_STREQ(out, "PBUF");
  EXPECT_EQ(out[5], 'x');
  EXPECT_EQ(VoxJbuf_GetErrorName(4001, out, 1), 0);
  EXPECT_STREQ(out, "");
  // With no room even for a terminator the call is refused.
  EXPECT_EQ(VoxJbuf_GetErrorName(4001, out, 0), -1);
  EXPECT_EQ(VoxJbuf_GetErrorName(4001, nullptr, 8), -1);
}

TEST(JbufApi, SlaveRequestAfterMasterIsRefusedWithoutOutput) {
  Jbuf b;
  // The size of the info record is asked for at run time, as a caller outside the library has to
  // do.
  std::vector<uint8_t> ms(static_cast<size_t>(VoxJbuf_GetMasterSlaveInfoSize()));
  auto* info = reinterpret_cast<JbufMasterSlaveInfo*>(ms.data());
  int16_t out[320];
  int16_t len = 0;
  // The last argument selects master (1) or slave (0), and the first such call fixes the role of
  // the instance.
  ASSERT_EQ(VoxJbuf_RecOutMasterSlave(b.inst(), out, &len, info, 1), 0);
  EXPECT_EQ(info->role, 1);
  EXPECT_EQ(len, 80);
  // The marker value and the zeroed length show that the refusal comes before any output is
  // written.
  for (auto& s : out) s = 1234;
  len = 0;
  EXPECT_EQ(VoxJbuf_RecOutMasterSlave(b.inst(), out, &len, info, 0), -1);
  EXPECT_EQ(VoxJbuf_GetErrorCode(b.inst()), -1006);
  EXPECT_EQ(len, 0);
  for (int16_t s : out) ASSERT_EQ(s, 1234);
  EXPECT_EQ(VoxJbuf_RecOutMasterSlave(b.inst(), out, &len, nullptr, 1), -1);
  EXPECT_EQ(VoxJbuf_GetErrorCode(b.inst()), -1000);

  // A slave stays a slave.
  Jbuf slave;
  // The slave is handed the record the master used and sets the role in it to 2.
  ASSERT_EQ(VoxJbuf_RecOutMasterSlave(slave.inst(), out, &len, info, 0), 0);
  EXPECT_EQ(info->role, 2);
  EXPECT_EQ(VoxJbuf_RecOutMasterSlave(slave.inst(), out, &len, info, 1), -1);
  EXPECT_EQ(VoxJbuf_GetErrorCode(slave.inst()), -1006);
}

TEST(JbufApi, RemovingTheDecoderInUseClearsItsFunctions) {
  Jbuf b;
  const JbufCodecDef pcmu = Def(kJbufDecoderPcmu, 0, 8000, nullptr, jbuf_test::DecodeU);
  ASSERT_EQ(VoxJbuf_CodecDbAdd(b.inst(), &pcmu), 0);
  ASSERT_EQ(b.RecIn(0, 1, 0, Bytes(160)), 0);
  int16_t out[320];
  int16_t len = 0;
  ASSERT_EQ(VoxJbuf_RecOut(b.inst(), out, &len), 0);
  // The decode function is in place once a packet of that codec has been played, so the removal
  // below hits a decoder in use.
  EXPECT_NE(b.j()->sig.fns.decode, nullptr);
  EXPECT_EQ(VoxJbuf_CodecDbRemove(b.inst(), kJbufDecoderPcmu), 0);
  // If the pointer stayed, a later RecOut could still call a decoder the application has taken
  // away.
  EXPECT_EQ(b.j()->sig.fns.decode, nullptr);
  // Removing a codec that is no longer registered is an error of its own, 5005.
  EXPECT_EQ(VoxJbuf_CodecDbRemove(b.inst(), kJbufDecoderPcmu), -1);
  EXPECT_EQ(VoxJbuf_GetErrorCode(b.inst()), 5005);
}

// Whole path: a 20 ms PCMU stream comes out decoded, one 10 ms block per
// call; once the buffer has settled at its optimum of one packet, the output
// is the decoded input delayed, sample for sample.
TEST(JbufApi, SteadyStreamPlaysDecodedSpeechInOrder) {
  Jbuf b;
  const JbufCodecDef pcmu = Def(kJbufDecoderPcmu, 0, 8000, nullptr, jbuf_test::DecodeU);
  ASSERT_EQ(VoxJbuf_CodecDbAdd(b.inst(), &pcmu), 0);
  std::vector<int16_t> expected, played;
  uint32_t lastTs = 0;
  for (int k = 0; k < 100; ++k) {
    const std::vector<uint8_t> payload = Bytes(160, k);
    ASSERT_EQ(b.RecIn(0, static_cast<uint16_t>(k), static_cast<uint32_t>(k * 160), payload), 0);
    std::vector<int16_t> dec(160);
    int16_t type = 0;
    // Decodes the same payload directly, giving a reference that has not passed through the
    // buffer.
    VoxG711_DecodeU(nullptr, payload.data(), 160, dec.data(), &type);
    expected.insert(expected.end(), dec.begin(), dec.end());
    // Two 10 ms pulls for each 20 ms packet, so what goes in equals what comes out and the buffer
    // level can settle.
    for (int half = 0; half < 2; ++half) {
      int16_t out[320];
      int16_t len = 0;
      ASSERT_EQ(VoxJbuf_RecOut(b.inst(), out, &len), 0);
      ASSERT_EQ(len, 80);
      played.insert(played.end(), out, out + 80);
      uint32_t ts = 0;
      ASSERT_EQ(VoxJbuf_GetSpeechTimeStamp(b.inst(), &ts), 0);
      // The first 50 packets are left for settling, when playout may be stretched or shortened.
      // After that each block must advance the timestamp by exactly its 80 samples.
      if (k >= 50) {
        EXPECT_EQ(ts - lastTs, 80u) << k;
      }
      lastTs = ts;
    }
  }
  ASSERT_EQ(played.size(), expected.size());
  // Find the delay of the second half, then require it sample for sample.
  const size_t n = played.size();
  int delay = -1;
  // Tries delays below 400 samples. The comparison starts at sample 8000 of 16000, so i - d never
  // drops below zero.
  for (int d = 0; d < 400 && delay < 0; ++d) {
    bool same = true;
    for (size_t i = n / 2; i < n && same; ++i) same = played[i] == expected[i - static_cast<size_t>(d)];
    if (same) delay = d;
  }
  // The delay must be at least 5 samples, and at most one 160-sample packet and one 80-sample
  // block beyond that.
  ASSERT_GE(delay, 5);
  EXPECT_LE(delay, 5 + 160 + 80);
  // The timestamp is that of the first sample in the last block: with a delay of 85 samples it
  // would be 16000 - 80 - 85 = 15835.
  EXPECT_EQ(lastTs, n - 80 - static_cast<uint32_t>(delay));
  EXPECT_EQ(b.c().bs.am.optimalLevel, 256);
  int type = -1;
  EXPECT_EQ(VoxJbuf_GetSpeechOutputType(b.inst(), &type), 0);
  EXPECT_EQ(type, kJbufOutputNormal);

  JbufNetworkStatistics st{};
  ASSERT_EQ(VoxJbuf_GetNetworkStatistics(b.inst(), &st), 0);
  // In milliseconds: one 20 ms packet, matching the optimal level of 256 above.
  EXPECT_EQ(st.preferredBufferSize, 20);
  EXPECT_EQ(st.packetLossRate, 0);
  EXPECT_EQ(st.expandRate, 0);
  int16_t waits[200];
  const int count = VoxJbuf_GetRawFrameWaitingTimes(b.inst(), 200, waits);
  EXPECT_EQ(count, 100);
  // Waiting times come in steps of 10 ms and the division drops the remainder: a delay of 85
  // samples gives 10 + 1 * 10 = 20 ms.
  for (int i = 50; i < count; ++i) EXPECT_EQ(waits[i], 10 + delay / 80 * 10) << i;
  // Reading the waiting times empties the list.
  EXPECT_EQ(VoxJbuf_GetRawFrameWaitingTimes(b.inst(), 200, waits), 0);
}

TEST(JbufApi, LossShowsInTheStatistics) {
  Jbuf b;
  const JbufCodecDef pcmu = Def(kJbufDecoderPcmu, 0, 8000, nullptr, jbuf_test::DecodeU);
  ASSERT_EQ(VoxJbuf_CodecDbAdd(b.inst(), &pcmu), 0);
  int16_t out[320];
  int16_t len = 0;
  for (int k = 0; k < 50; ++k) {
    // Leaves out packets 3, 8, 13 and so on, 10 of the 50, while playout goes on at full pace.
    if (k % 5 != 3) {
      ASSERT_EQ(b.RecIn(0, static_cast<uint16_t>(k), static_cast<uint32_t>(k * 160), Bytes(160)), 0);
    }
    ASSERT_EQ(VoxJbuf_RecOut(b.inst(), out, &len), 0);
    ASSERT_EQ(VoxJbuf_RecOut(b.inst(), out, &len), 0);
  }
  JbufNetworkStatistics st{};
  ASSERT_EQ(VoxJbuf_GetNetworkStatistics(b.inst(), &st), 0);
  // One packet in five lost: 20 % in Q14, give or take the first packets.
  EXPECT_NEAR(st.packetLossRate, 3277, 400);
  // The gaps have to be filled with made-up sound, so the expand rate cannot stay at zero.
  EXPECT_GT(st.expandRate, 0);
  // The counters restart with every report.
  ASSERT_EQ(VoxJbuf_GetNetworkStatistics(b.inst(), &st), 0);
  EXPECT_EQ(st.packetLossRate, 0);
}

// Sub-band codec stand-in: two samples per byte.
int16_t TwoPerByte(void*, const uint8_t* in, int16_t len, int16_t* out, int16_t* type) {
  // A 160-byte payload gives 320 samples, 20 ms at 16 kHz, so `out` must hold twice `len`.
  for (int i = 0; i < len; ++i) out[2 * i] = out[2 * i + 1] = in[i];
  *type = 1;
  return static_cast<int16_t>(2 * len);
}

TEST(JbufApi, G722StreamPlaysAtSixteenKilohertzWithExternalTimestamps) {
  Jbuf b;
  const JbufCodecDef g722 = Def(kJbufDecoderG722, 9, 16000, nullptr, TwoPerByte);
  ASSERT_EQ(VoxJbuf_CodecDbAdd(b.inst(), &g722), 0);
  int16_t out[320];
  int16_t len = 0;
  for (int k = 0; k < 10; ++k) {
    // The RTP clock of G.722 runs at 8 kHz although the audio is 16 kHz, so a packet that decodes
    // to 320 samples moves the timestamp by only 160.
    ASSERT_EQ(b.RecIn(9, static_cast<uint16_t>(k), 1000u + 160u * static_cast<uint32_t>(k), Bytes(160, k)), 0);
    for (int half = 0; half < 2; ++half) {
      ASSERT_EQ(VoxJbuf_RecOut(b.inst(), out, &len), 0);
      // 160 samples from the very first call: the instance starts at 8 kHz, and the packet's codec
      // must have switched it before anything is played.
      ASSERT_EQ(len, 160);
    }
  }
  // Played timestamps are in the 8 kHz units of the sender: 10 packets of
  // 160, less what is still buffered.
  uint32_t ts = 0;
  ASSERT_EQ(VoxJbuf_GetSpeechTimeStamp(b.inst(), &ts), 0);
  // The range is 2280 to 2600. Counting in 16 kHz samples instead would take the timestamp to
  // around 4000.
  EXPECT_GE(ts, 1000u + 160u * 8);
  EXPECT_LE(ts, 1000u + 160u * 10);
  EXPECT_EQ(b.c().fs, 16000);
}

}  // namespace
