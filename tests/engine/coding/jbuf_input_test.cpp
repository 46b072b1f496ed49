// Jitter buffer: packet input (splitting, RFC 2198 redundancy, timestamp
// scaling, telephone events, comfort noise, statistics updates).
#include <gtest/gtest.h>

#include <cstdint>
#include <tuple>
#include <vector>

#include "engine/coding/jbuf/jbuf.h"
#include "engine/coding/jbuf/jbuf_internal.h"
#include "engine/coding/jbuf_test_util.h"

using jbuf_test::Bytes;
using jbuf_test::Def;
using jbuf_test::FakeDecoder;
using jbuf_test::Jbuf;

namespace {

// The tests compare these numbers directly with entries[i].type, so they must match what Register
// puts in the decoder table. 0, 8, 9 and 13 are the static RTP assignments for their codecs; 102,
// 106 and 127 come from the dynamic range.
constexpr int kPcmuPt = 0, kPcmaPt = 8, kG722Pt = 9, kIlbcPt = 102, kRedPt = 127, kAvtPt = 106, kCnPt = 13;

// ASSERT_EQ needs a function returning void, and a failure leaves only Register: the calling test
// runs on with the remaining codecs unregistered. The fake becomes the state of the PCMU entry
// alone. RED, telephone events and comfort noise are added without a decode function.
void Register(Jbuf& b, FakeDecoder* fake = nullptr) {
  JbufCodecDef defs[] = {
      Def(kJbufDecoderPcmu, kPcmuPt, 8000, fake, FakeDecoder::Decode),
      Def(kJbufDecoderPcma, kPcmaPt, 8000, nullptr, FakeDecoder::Decode),
      Def(kJbufDecoderG722, kG722Pt, 16000, nullptr, FakeDecoder::Decode),
      Def(kJbufDecoderIlbc, kIlbcPt, 8000, nullptr, FakeDecoder::Decode),
      Def(kJbufDecoderRed, kRedPt, 8000),
      Def(kJbufDecoderAvt, kAvtPt, 8000),
      Def(kJbufDecoderCng, kCnPt, 8000),
  };
  // This relies on PCMU being the first element of defs. Reordering the array would attach the
  // bandwidth callback to another codec.
  if (fake != nullptr) defs[0].bandwidthUpdate = FakeDecoder::Bandwidth;
  for (auto& d : defs) ASSERT_EQ(VoxJbuf_CodecDbAdd(b.inst(), &d), 0);
}

TEST(JbufInput, SampleCodecPayloadsAreCutIntoPieces) {
  struct Case {
    int length;
    std::vector<std::pair<uint32_t, int>> pieces;  // timestamp offset, bytes
  };
  // The expected cut is not a fixed piece size: 160 bytes stay whole, 480 become two of 240 and
  // 400 become two of 200. PCMU carries one byte per sample at 8 kHz, so a piece's timestamp
  // offset equals its byte offset in the payload.
  const Case cases[] = {
      {160, {{0, 160}}},
      {480, {{0, 240}, {240, 240}}},
      {400, {{0, 200}, {200, 200}}},
      {80, {{0, 80}}},
      {1, {{0, 1}}},
  };
  for (const Case& t : cases) {
    Jbuf b;
    Register(b);
    const std::vector<uint8_t> payload = Bytes(t.length);
    ASSERT_EQ(b.RecIn(kPcmuPt, 7, 1000, payload), 0) << t.length;
    const auto entries = b.Entries();
    ASSERT_EQ(entries.size(), t.pieces.size()) << t.length;
    // The running offset makes the pieces cover the payload in order, without gaps or overlap. For
    // 400 bytes the first piece must equal bytes 0 to 199 and the second bytes 200 to 399.
    int at = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].ts, 1000 + t.pieces[i].first);
      EXPECT_EQ(entries[i].length, t.pieces[i].second);
      const auto bytes = b.EntryBytes(entries[i]);
      EXPECT_EQ(bytes, std::vector<uint8_t>(payload.begin() + at, payload.begin() + at + entries[i].length));
      at += entries[i].length;
    }
  }
}

TEST(JbufInput, IlbcFramesBySize) {
  struct Case {
    int length, result, frames, frameBytes;
    uint32_t step;
  };
  // iLBC has two frame sizes: 38 bytes for 20 ms (160 samples) and 50 bytes for 30 ms (240
  // samples). So 76 bytes give two short frames and 100 give two long ones, while 40 bytes are a
  // multiple of neither and are refused.
  const Case cases[] = {{76, 0, 2, 38, 160}, {100, 0, 2, 50, 240}, {40, -1, 0, 0, 0}};
  for (const Case& t : cases) {
    Jbuf b;
    Register(b);
    ASSERT_EQ(b.RecIn(kIlbcPt, 1, 0, Bytes(t.length)), t.result) << t.length;
    if (t.result != 0) {
      EXPECT_EQ(VoxJbuf_GetErrorCode(b.inst()), 4010);
      continue;
    }
    const auto entries = b.Entries();
    ASSERT_EQ(static_cast<int>(entries.size()), t.frames);
    for (int i = 0; i < t.frames; ++i) {
      EXPECT_EQ(entries[i].length, t.frameBytes);
      EXPECT_EQ(entries[i].ts, t.step * static_cast<uint32_t>(i));
    }
  }
}

// Builds an RFC 2198 payload: a four-byte header per redundant block, a one-byte header for the
// primary, then the data in header order. Offset and length share 24 bits, 14 and 10 of them. PCMA
// (8) with offset 160 and 160 bytes gives 0x88, 0x02, 0x80, 0xA0. Callers must keep lengths below
// 1024 and offsets below 16384, or the fields run into each other.
std::vector<uint8_t> Red(const std::vector<std::tuple<int, int, std::vector<uint8_t>>>& blocks, int primaryPt,
                         const std::vector<uint8_t>& primary) {
  std::vector<uint8_t> v;
  for (const auto& [pt, offset, data] : blocks) {
    const int len = static_cast<int>(data.size());
    v.push_back(static_cast<uint8_t>(0x80 | pt));
    v.push_back(static_cast<uint8_t>(offset >> 6));
    v.push_back(static_cast<uint8_t>(((offset & 0x3F) << 2) | (len >> 8)));
    v.push_back(static_cast<uint8_t>(len & 0xFF));
  }
  v.push_back(static_cast<uint8_t>(primaryPt));
  // A second pass over the blocks is needed because the format puts every header before the first
  // data byte.
  for (const auto& b : blocks) v.insert(v.end(), std::get<2>(b).begin(), std::get<2>(b).end());
  v.insert(v.end(), primary.begin(), primary.end());
  return v;
}

TEST(JbufInput, RedKeepsOnlyThePrimaryWhenTheRedundancyIsAnotherCodec) {
  Jbuf b;
  Register(b);
  const auto primary = Bytes(160, 1);
  // The packet as a whole still succeeds: the PCMA block is left out without an error, and the
  // PCMU primary keeps the packet's own timestamp of 3200.
  ASSERT_EQ(b.RecIn(kRedPt, 5, 3200, Red({{kPcmaPt, 160, Bytes(160, 2)}}, kPcmuPt, primary)), 0);
  const auto entries = b.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].type, kPcmuPt);
  EXPECT_EQ(entries[0].ts, 3200u);
  EXPECT_EQ(b.EntryBytes(entries[0]), primary);
}

TEST(JbufInput, RedOfTheSameCodecStoresBothWithTheirTimestamps) {
  Jbuf b;
  Register(b);
  const auto primary = Bytes(160, 1), older = Bytes(160, 2);
  ASSERT_EQ(b.RecIn(kRedPt, 5, 3200, Red({{kPcmuPt, 160, older}}, kPcmuPt, primary)), 0);
  const auto entries = b.Entries();
  ASSERT_EQ(entries.size(), 2u);
  // The header offset is subtracted from the packet timestamp, 3200 - 160 = 3040. The redundant
  // copy gets counter 1 and the primary 0, which is how the packet buffer later prefers a primary
  // over a copy with the same timestamp.
  EXPECT_EQ(entries[0].ts, 3040u);
  EXPECT_EQ(entries[0].rcu, 1);
  EXPECT_EQ(b.EntryBytes(entries[0]), older);
  EXPECT_EQ(entries[1].ts, 3200u);
  EXPECT_EQ(entries[1].rcu, 0);
  EXPECT_EQ(b.EntryBytes(entries[1]), primary);
}

TEST(JbufInput, RedWithSeveralBlocksSplitsEachBlock) {
  Jbuf b;
  Register(b);
  const auto primary = Bytes(160, 1), prev = Bytes(160, 2), prev2 = Bytes(120, 3);
  // Blocks are listed oldest first and the counter falls toward the primary: 6400 - 320 = 6080
  // with counter 2, 6400 - 160 = 6240 with counter 1, then 6400. The oldest block is only 120
  // bytes long, so data offsets have to come from the header lengths and not from a common block
  // size.
  ASSERT_EQ(b.RecIn(kRedPt, 5, 6400, Red({{kPcmuPt, 320, prev2}, {kPcmuPt, 160, prev}}, kPcmuPt, primary)), 0);
  const auto entries = b.Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].ts, 6080u);
  EXPECT_EQ(entries[0].rcu, 2);
  EXPECT_EQ(b.EntryBytes(entries[0]), prev2);
  EXPECT_EQ(entries[1].ts, 6240u);
  EXPECT_EQ(entries[1].rcu, 1);
  EXPECT_EQ(b.EntryBytes(entries[1]), prev);
  EXPECT_EQ(entries[2].ts, 6400u);
  EXPECT_EQ(b.EntryBytes(entries[2]), primary);
}

TEST(JbufInput, MalformedRedIsRefused) {
  const std::vector<std::vector<uint8_t>> bad = {
      {0x80},                                     // header cut short
      {0x80, 0x00, 0x00, 0x10},                   // no byte after the header
      {0x80, 0x02, 0x80, 0x10, 0x00, 1, 2, 3},    // block longer than the payload
      {0x80, 0x00, 0x00, 0x02, 0x80, 0, 0, 0x02}, // second header cut short
  };
  for (const auto& payload : bad) {
    // A fresh instance per payload ensures that the error code and the packet count belong to this
    // payload alone. The count must stay 0, so a malformed packet is refused before any of its
    // blocks is stored.
    Jbuf b;
    Register(b);
    EXPECT_EQ(b.RecIn(kRedPt, 1, 0, payload), -1);
    EXPECT_EQ(VoxJbuf_GetErrorCode(b.inst()), 7002);
    EXPECT_EQ(b.pb().packets, 0);
  }
  // No redundancy: the primary follows the one-byte header.
  Jbuf b;
  Register(b);
  // A header byte with its top bit clear is the last one, so the single byte 0x00 names PCMU and
  // the speech starts at byte 1.
  std::vector<uint8_t> plain = {kPcmuPt};
  const auto speech = Bytes(160);
  plain.insert(plain.end(), speech.begin(), speech.end());
  ASSERT_EQ(b.RecIn(kRedPt, 1, 0, plain), 0);
  ASSERT_EQ(b.Entries().size(), 1u);
  EXPECT_EQ(b.EntryBytes(b.Entries()[0]), speech);
}

// G.722 samples at 16 kHz, but its RTP clock runs at 8 kHz. A packet step of 160 ticks therefore
// stands for 320 samples, and the stored timestamps must advance by 320. Only differences are
// compared, which leaves the scaled starting value open.
TEST(JbufInput, G722TimestampsAreDoubled) {
  Jbuf b;
  Register(b);
  for (int k = 0; k < 3; ++k)
    ASSERT_EQ(b.RecIn(kG722Pt, static_cast<uint16_t>(k), 50000u + 160u * static_cast<uint32_t>(k), Bytes(160)), 0);
  const auto entries = b.Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].ts - entries[0].ts, 320u);
  EXPECT_EQ(entries[2].ts - entries[1].ts, 320u);
}

TEST(JbufInput, TelephoneEvents) {
  Jbuf b;
  Register(b);
  VoxJbuf_SetAVTPlayout(b.inst(), 1);
  // Event 16 and, in the next packet, volume 40 are out of range. Such packets return 0 like good
  // ones but queue nothing, so callers can't tell them apart by the result.
  EXPECT_EQ(b.RecIn(kAvtPt, 1, 800, {16, 10, 0, 160}), 0);
  EXPECT_EQ(b.RecIn(kAvtPt, 2, 800, {5, 40, 0, 160}), 0);
  EXPECT_EQ(b.c().events.count, 0);
  EXPECT_EQ(b.RecIn(kAvtPt, 3, 800, {5, 10, 0, 160}), 0);
  ASSERT_EQ(b.c().events.count, 1);
  EXPECT_EQ(b.c().events.events[0], 5);
  // The end time is the packet timestamp plus the 16-bit duration: 800 + 160 = 960. The next
  // packet carries 0x0140 = 320 and moves it to 1120. Packets with the same event and timestamp
  // update one entry, so count stays at 1.
  EXPECT_EQ(b.c().events.endTimes[0], 960u);
  // The same event continuing, then its end.
  EXPECT_EQ(b.RecIn(kAvtPt, 4, 800, {5, 10, 0x01, 0x40}), 0);
  EXPECT_EQ(b.c().events.endTimes[0], 1120u);
  EXPECT_EQ(b.RecIn(kAvtPt, 5, 800, {5, 0x80 | 10, 0x01, 0x40}), 0);
  EXPECT_EQ(b.c().events.ended[0], 1);
  EXPECT_EQ(b.c().events.count, 1);
  EXPECT_EQ(b.RecIn(kAvtPt, 6, 800, {5, 10, 0}), -1);
  EXPECT_EQ(VoxJbuf_GetErrorCode(b.inst()), 6002);
  // Events never reach the packet buffer.
  EXPECT_EQ(b.pb().packets, 0);
}

TEST(JbufInput, UnknownPayloadIsRefused) {
  Jbuf b;
  Register(b);
  EXPECT_EQ(b.RecIn(77, 1, 0, Bytes(160)), -1);
  EXPECT_EQ(VoxJbuf_GetErrorCode(b.inst()), 3002);
  // An empty payload has an error code of its own, even though its payload type is registered.
  EXPECT_EQ(b.RecIn(kPcmuPt, 1, 0, {}), -1);
  EXPECT_EQ(VoxJbuf_GetErrorCode(b.inst()), 7003);
}

TEST(JbufInput, OversizedPayloadIsRefused) {
  Jbuf b(240, 40000);
  Register(b);
  // Unsplit decoder: one payload larger than the buffer keeps.
  JbufCodecDef isac = Def(kJbufDecoderIsac, 103, 16000, nullptr, FakeDecoder::Decode);
  ASSERT_EQ(VoxJbuf_CodecDbAdd(b.inst(), &isac), 0);
  EXPECT_EQ(b.RecIn(103, 1, 0, Bytes(kJbufMaxPayloadBytes + 1)), -1);
  EXPECT_EQ(VoxJbuf_GetErrorCode(b.inst()), 4006);
  EXPECT_EQ(b.pb().packets, 0);
}

TEST(JbufInput, BandwidthUpdateSeesThePrimaryPayload) {
  Jbuf b;
  FakeDecoder fake;
  Register(b, &fake);
  // The primary is one byte longer than the redundant block, so the two can't be mistaken for each
  // other. Both blocks are PCMU, yet the callback runs once for the packet and gets the primary.
  const auto primary = Bytes(161, 9);
  ASSERT_EQ(b.RecIn(kRedPt, 5, 3200, Red({{kPcmuPt, 160, Bytes(160, 2)}}, kPcmuPt, primary)), 0);
  EXPECT_EQ(fake.bandwidthCalls, 1);
  EXPECT_EQ(fake.lastBandwidthPayload, primary);
}

TEST(JbufInput, NewSsrcFlushesAndRestarts) {
  Jbuf b;
  Register(b);
  ASSERT_EQ(b.RecIn(kPcmuPt, 1, 0, Bytes(160), 1), 0);
  ASSERT_EQ(b.RecIn(kPcmuPt, 2, 160, Bytes(160), 1), 0);
  // Cleared by hand so that the 1 read below can only come from the packet with the new SSRC.
  b.c().newDecoder = 0;
  ASSERT_EQ(b.RecIn(kPcmuPt, 900, 90000, Bytes(160), 2), 0);
  EXPECT_EQ(b.pb().packets, 1);
  EXPECT_EQ(b.c().newDecoder, 1);
  EXPECT_EQ(b.c().ssrc, 2u);
  // A decoder change flushes too.
  b.c().newDecoder = 0;
  // SSRC, sequence number and timestamp all continue here, so the changed payload type is the only
  // reason left for the flush.
  ASSERT_EQ(b.RecIn(kPcmaPt, 901, 90160, Bytes(160), 2), 0);
  EXPECT_EQ(b.pb().packets, 1);
  EXPECT_EQ(b.c().newDecoder, 1);
  EXPECT_EQ(b.c().currentDecoder, kJbufDecoderPcma);
}

TEST(JbufInput, LatePacketsLeaveTheStatisticsAlone) {
  Jbuf b;
  Register(b);
  // Establish the stream: decoder sent, statistics running.
  ASSERT_EQ(b.RecIn(kPcmuPt, 10, 1600, Bytes(160)), 0);
  ASSERT_EQ(b.Step(0, 0, kJbufFlagNoDecoder), 0);
  ASSERT_EQ(b.Step(1760, 80, 0, 160), 0);
  ASSERT_EQ(b.RecIn(kPcmuPt, 11, 1760, Bytes(160)), 0);
  ASSERT_EQ(b.RecIn(kPcmuPt, 12, 1920, Bytes(160)), 0);
  ASSERT_EQ(b.Step(1760, 0, 0, 160), 0);
  // The packet-length change marked the stream; the next packet clears the
  // mark and the one after it updates the statistics again.
  ASSERT_EQ(b.RecIn(kPcmuPt, 13, 2080, Bytes(160)), 0);
  ASSERT_EQ(b.RecIn(kPcmuPt, 14, 2240, Bytes(160)), 0);
  // These two checks are preconditions. If the stream were still marked, or packet 14 had not been
  // counted, unchanged fields after the late packet would prove nothing.
  ASSERT_EQ(b.c().bs.am.specialMark, 0);
  ASSERT_EQ(b.c().bs.am.lastSequenceNumber, 14);
  const JbufAutoMode before = b.c().bs.am;
  // Older than what was handed out: no update.
  ASSERT_EQ(b.RecIn(kPcmuPt, 9, 1440, Bytes(160)), 0);
  EXPECT_EQ(b.c().bs.am.lastSequenceNumber, before.lastSequenceNumber);
  EXPECT_EQ(b.c().bs.am.lastTimestamp, before.lastTimestamp);
  EXPECT_EQ(b.c().bs.am.iatProbFactor, before.iatProbFactor);
  // A packet in time updates them.
  ASSERT_EQ(b.RecIn(kPcmuPt, 15, 2400, Bytes(160)), 0);
  EXPECT_EQ(b.c().bs.am.lastSequenceNumber, 15);
  EXPECT_EQ(b.c().bs.am.lastTimestamp, 2400u);
  EXPECT_NE(b.c().bs.am.iatProbFactor, before.iatProbFactor);
}

TEST(JbufInput, ComfortNoiseIsStoredWhole) {
  Jbuf b;
  Register(b);
  ASSERT_EQ(b.RecIn(kPcmuPt, 1, 0, Bytes(160)), 0);
  // The 11 bytes stay in one entry, where a speech payload may be cut. The packet also marks the
  // stream in the statistics, the same mark LatePacketsLeaveTheStatisticsAlone waits to see
  // cleared.
  ASSERT_EQ(b.RecIn(kCnPt, 2, 160, Bytes(11)), 0);
  const auto entries = b.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].type, kCnPt);
  EXPECT_EQ(entries[1].length, 11);
  EXPECT_EQ(b.c().bs.am.specialMark, 1);
}

}  // namespace
