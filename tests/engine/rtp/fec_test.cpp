// ULPFEC encoder and decoder, the FEC producer's grouping and the RED
// unwrapping of the FEC receiver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <list>
#include <memory>
#include <random>
#include <vector>

#include "engine/rtp/forward_error_correction.h"
#include "engine/rtp/producer_fec.h"
#include "engine/rtp/receiver_fec.h"
#include "engine/rtp/rtp_utility.h"
#include "engine/voice/trace.h"

namespace {

using namespace vox;

// Builds small RTP packets by hand, runs them through the FEC encoder and checks the bytes it
// writes, then lets a decoder or receiver rebuild a packet left out on purpose. A group keeps its
// packets alive while the encoder works on plain pointers to them, and received packets are
// copies, so a test can go on changing its original. The producer tests feed packets one at a time
// and take out RED-wrapped FEC, which the last test sends through the receiver. Payload patterns
// and lengths vary between packets, so that a rebuilt packet can be told from its neighbours.
std::unique_ptr<FecPacket> Media(uint16_t seq, int payload, uint8_t fill, bool marker = false, uint8_t pt = 100,
                                 uint32_t ts = 9000) {
  auto p = std::make_unique<FecPacket>();
  std::memset(p->data, 0, sizeof p->data);
  // Version 2 with no padding, extension or contributing sources, which makes the header exactly
  // 12 bytes, the offset where the payload starts.
  p->data[0] = 0x80;
  // The marker is the top bit and the payload type the seven bits below it.
  p->data[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | pt);
  AssignUWord16ToBuffer(p->data + 2, seq);
  AssignUWord32ToBuffer(p->data + 4, ts);
  AssignUWord32ToBuffer(p->data + 8, 0x11223344);
  for (int i = 0; i < payload; ++i) p->data[12 + i] = static_cast<uint8_t>(fill + i * 7);
  p->length = static_cast<uint16_t>(12 + payload);
  return p;
}

// The encoder takes a list of plain pointers, so ownership is kept beside it. Moving a group
// leaves the packets where they are on the heap, so the pointers in the list stay valid.
struct Group {
  std::vector<std::unique_ptr<FecPacket>> owned;
  std::list<FecPacket*> list;
  void Add(std::unique_ptr<FecPacket> p) {
    // The pointer has to be taken before the move, which leaves p empty.
    list.push_back(p.get());
    owned.push_back(std::move(p));
  }
};

// Each packet is one byte longer than the one before, and the cast lets sequence numbers run from
// 65535 on to 0.
Group Consecutive(uint16_t first, int count, int payload = 50) {
  Group g;
  for (int i = 0; i < count; ++i) g.Add(Media(static_cast<uint16_t>(first + i), payload + i, static_cast<uint8_t>(i)));
  return g;
}

// Wraps a copy of the packet as if it had come from the network. For an FEC packet the sequence
// number is given by the caller, as the one inside its data is the base of the group it protects.
FecReceivedPacket Received(const FecPacket& p, bool fec, uint16_t seq, uint32_t ssrc = 0x11223344) {
  FecReceivedPacket r;
  r.seqNum = seq;
  r.ssrc = ssrc;
  r.isFec = fec;
  r.pkt = std::make_shared<FecPacket>(p);
  return r;
}

// Collects trace lines for the scope of a test.
class TraceCapture : public TraceCallback {
 public:
  // The callback is set last and removed first in the destructor, so lines reach this object only
  // while it is fully alive.
  TraceCapture() {
    Trace::Create();
    Trace::SetLevelFilter(kTraceAll);
    Trace::SetCallback(this);
  }
  ~TraceCapture() override {
    Trace::SetCallback(nullptr);
    Trace::SetLevelFilter(kTraceDefault);
    Trace::Release();
  }
  void Print(int32_t, const char* message, int32_t) override { lines.emplace_back(message); }
  bool Saw(const std::string& text) const {
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> lines;
};

TEST(FecMasks, TellingRowsAndEveryPacketCovered) {
  struct Row {
    FecMaskKind kind;
    int k, m;
    std::vector<uint8_t> rows;
  };
  // Each row is one FEC packet, the highest bit of its first byte standing for the first media
  // packet. Rows take two bytes up to 16 packets and six beyond. For three and three, C0, A0 and
  // 60 protect packets 0 and 1, 0 and 2, and 1 and 2.
  const Row cases[] = {
      {kFecMaskRandom, 1, 1, {0x80, 0x00}},
      {kFecMaskRandom, 2, 2, {0xC0, 0x00, 0x80, 0x00}},
      {kFecMaskRandom, 3, 3, {0xC0, 0x00, 0xA0, 0x00, 0x60, 0x00}},
      {kFecMaskRandom, 3, 1, {0xE0, 0x00}},
      {kFecMaskRandom, 16, 1, {0xFF, 0xFF}},
      {kFecMaskRandom, 17, 1, {0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00}},
      {kFecMaskRandom, 48, 1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {kFecMaskBursty, 4, 4, {0x80, 0x00, 0xC0, 0x00, 0x60, 0x00, 0x30, 0x00}},
      // Rows by the table rules: all and the even positions; two rows per
      // packet, by falling value; bursty pairs of neighbours.
      {kFecMaskRandom, 4, 2, {0xF0, 0x00, 0xA0, 0x00}},
      {kFecMaskRandom, 5, 3, {0xD8, 0x00, 0xB0, 0x00, 0x68, 0x00}},
      {kFecMaskRandom, 18, 2, {0xFF, 0xFF, 0xC0, 0, 0, 0, 0xAA, 0xAA, 0x80, 0, 0, 0}},
      {kFecMaskBursty, 5, 2, {0xA8, 0x00, 0xF8, 0x00}},
  };
  for (const Row& c : cases) {
    const uint8_t* rows = FecMaskTable::Mask(c.kind, c.k, c.m);
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(rows, rows + c.rows.size()), c.rows) << c.k << "," << c.m;
  }
  // Bursty (k, k): row 1 protects packet 1, row r packets r - 1 and r.
  for (int k = 2; k <= 12; ++k) {
    const uint8_t* rows = FecMaskTable::Mask(kFecMaskBursty, k, k);
    for (int r = 1; r < k; ++r) {
      const int w = FecMaskTable::RowWidth(k);
      // Two bytes hold the whole row, since k stays at 12 or below here. Counting from zero, row 1
      // must be C000, packets 0 and 1, and row 2 must be 6000, packets 1 and 2.
      uint16_t row = static_cast<uint16_t>((rows[r * w] << 8) | rows[r * w + 1]);
      EXPECT_EQ(row, static_cast<uint16_t>((0xC000 >> (r - 1)))) << k << " row " << r;
    }
  }
  // Every media packet is protected by some row, and no bit past k is set.
  for (FecMaskKind kind : {kFecMaskRandom, kFecMaskBursty}) {
    const int maxK = kind == kFecMaskRandom ? 48 : 12;
    for (int k = 1; k <= maxK; ++k) {
      const int w = FecMaskTable::RowWidth(k);
      for (int m = 1; m <= k; ++m) {
        const uint8_t* rows = FecMaskTable::Mask(kind, k, m);
        // Runs over all bits of the row width and not only the first k, so that stray bits are
        // found: for k of 17 the bits 17 to 47 must be clear in every row.
        for (int j = 0; j < w * 8; ++j) {
          bool covered = false;
          // Bit j sits in byte j / 8, counted from the top: bit 10 is in byte 1, shifted down by
          // 5.
          for (int r = 0; r < m; ++r) covered = covered || ((rows[r * w + j / 8] >> (7 - j % 8)) & 1);
          EXPECT_EQ(covered, j < k) << kind << " " << k << "," << m << " bit " << j;
        }
      }
    }
  }
  // Outside the tables the answer is null: more than 48 packets for random masks, more than 12 for
  // bursty ones, or more FEC than media packets.
  EXPECT_EQ(FecMaskTable::Mask(kFecMaskRandom, 49, 1), nullptr);
  EXPECT_EQ(FecMaskTable::Mask(kFecMaskBursty, 13, 1), nullptr);
  EXPECT_EQ(FecMaskTable::Mask(kFecMaskRandom, 3, 4), nullptr);
}

TEST(FecSequence, NewerAndLessThanAcrossWrap) {
  EXPECT_EQ(SeqNumNewer(10, 20), 20);
  // Going up from FFF0 to 5 takes 21 steps, far less than half the number range, so 5 counts as
  // newer although it is the smaller number.
  EXPECT_EQ(SeqNumNewer(0xFFF0, 5), 5);
  EXPECT_EQ(SeqNumNewer(5, 0xFFF0), 5);
  EXPECT_TRUE(SeqNumLessThan(0xFFFE, 1));
  EXPECT_FALSE(SeqNumLessThan(1, 0xFFFE));
  EXPECT_FALSE(SeqNumLessThan(7, 7));
}

TEST(FecEncoder, PacketCountsAndLevelZeroWidth) {
  ForwardErrorCorrection fec(1);
  std::list<FecPacket*> out;
  Group three = Consecutive(1000, 3);
  // A protection factor of 0 is a success without output, while the smallest factor above it
  // already yields one packet.
  EXPECT_EQ(fec.GenerateFEC(three.list, 0, 0, false, kFecMaskRandom, &out), 0);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(fec.GenerateFEC(three.list, 1, 0, false, kFecMaskRandom, &out), 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(ForwardErrorCorrection::FecPacketCount(3, 1), 1);
  // The factor works as a share of 256: 128 of 256 for ten packets is 5. For three packets a
  // factor of 1 comes to less than one packet and is raised to one.
  EXPECT_EQ(ForwardErrorCorrection::FecPacketCount(10, 128), 5);
  EXPECT_EQ(ForwardErrorCorrection::OverheadPerPacket(), 18);

  // 16 is the largest group that fits the two-byte mask, and 17 the smallest that needs six bytes.
  for (int count : {16, 17}) {
    Group g = Consecutive(0xFFF8, count);  // wraps inside the group
    // The encoder refuses a list that still holds packets, so it is emptied before each round.
    out.clear();
    ASSERT_EQ(fec.GenerateFEC(g.list, 255, 0, false, kFecMaskRandom, &out), 0);
    ASSERT_FALSE(out.empty());
    const FecPacket* p = out.front();
    const bool longMask = count > 16;
    EXPECT_EQ((p->data[0] & 0x40) != 0, longMask);
    EXPECT_EQ(p->data[0] & 0x80, 0);
    // The base is the first packet in sending order, FFF8, and not the smallest number, which is 0
    // after the wrap.
    EXPECT_EQ(BufferToUWord16(p->data + 2), 0xFFF8);
    // Ten bytes of FEC header, two of protection length and a mask of two or six bytes. What
    // follows is the protected payload, whose size must stand at offset 10.
    const int h = longMask ? 18 : 14;
    EXPECT_EQ(BufferToUWord16(p->data + 10), p->length - h);
  }
}

TEST(FecEncoder, RefusesBadGroupsWithoutOutput) {
  ForwardErrorCorrection fec(1);
  std::list<FecPacket*> out;
  Group empty;
  EXPECT_EQ(fec.GenerateFEC(empty.list, 100, 0, false, kFecMaskRandom, &out), -1);
  Group many = Consecutive(0, 49);
  EXPECT_EQ(fec.GenerateFEC(many.list, 100, 0, false, kFecMaskRandom, &out), -1);
  Group three = Consecutive(0, 3);
  // The third argument cannot exceed the number of media packets, here three, nor be negative.
  EXPECT_EQ(fec.GenerateFEC(three.list, 100, 4, true, kFecMaskRandom, &out), -1);
  EXPECT_EQ(fec.GenerateFEC(three.list, 100, -1, true, kFecMaskRandom, &out), -1);
  Group big;
  // One byte over the limit. 1454 bytes and the overhead of 18 make 1472, which is what 1500
  // leaves after 28 bytes of IPv4 and UDP headers.
  big.Add(Media(0, 1455 - 12, 1));
  TraceCapture trace;
  EXPECT_EQ(fec.GenerateFEC(big.list, 100, 0, false, kFecMaskRandom, &out), -1);
  EXPECT_TRUE(trace.Saw("media packet (1455 bytes) with overhead is larger than MTU(1500)"));
  // None of the refusals above may leave packets behind; the successful call below also depends on
  // the list being empty.
  EXPECT_TRUE(out.empty());
  Group fits;
  fits.Add(Media(0, 1454 - 12, 1));
  EXPECT_EQ(fec.GenerateFEC(fits.list, 100, 0, false, kFecMaskRandom, &out), 0);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(fec.GenerateFEC(fits.list, 100, 0, false, kFecMaskRandom, &out), -1);  // output not empty
}

// Sequence number 102 is never sent. The mask goes by distance from the first packet, so 100, 101
// and 103 take columns 0, 1 and 3: 80, 40 and 10 add up to D0.
TEST(FecEncoder, GapBecomesZeroColumnAndDecoderRebuilds) {
  ForwardErrorCorrection fec(1);
  Group g;
  g.Add(Media(100, 40, 1));
  g.Add(Media(101, 60, 2, false, 100, 9000));
  g.Add(Media(103, 30, 3, true, 100, 12000));
  std::list<FecPacket*> out;
  ASSERT_EQ(fec.GenerateFEC(g.list, 1, 0, false, kFecMaskRandom, &out), 0);
  ASSERT_EQ(out.size(), 1u);
  const FecPacket& f = *out.front();
  EXPECT_EQ(f.data[12], 0xD0);
  EXPECT_EQ(f.data[13], 0x00);
  EXPECT_EQ(BufferToUWord16(f.data + 2), 100);
  // The protected part is as long as the longest payload, 60 bytes, and the shorter packets count
  // as filled up with zeros.
  EXPECT_EQ(f.length, 14 + 60);

  ForwardErrorCorrection decoder(2);
  FecReceivedList rx;
  FecRecoveredList recovered;
  // Only 103 is withheld. The decoder must not take 102 for a second loss, as one FEC packet can
  // rebuild just one.
  rx.push_back(Received(*g.owned[0], false, 100));
  rx.push_back(Received(*g.owned[1], false, 101));
  rx.push_back(Received(f, true, 555, 0x11223344));
  EXPECT_EQ(decoder.ProcessReceived(&rx, &recovered), 0);
  EXPECT_TRUE(rx.empty());
  // The list holds the received media packets as well as the rebuilt one, in sequence order, so
  // 103 is at the back.
  ASSERT_EQ(recovered.size(), 3u);
  const FecRecoveredPacket& r = *recovered.back();
  EXPECT_EQ(r.seqNum, 103);
  EXPECT_TRUE(r.wasRecovered);
  EXPECT_FALSE(r.returned);
  ASSERT_EQ(r.pkt->length, g.owned[2]->length);
  EXPECT_EQ(std::memcmp(r.pkt->data, g.owned[2]->data, r.pkt->length), 0);
  // In an FEC packet the two top bits are flags and not the version, so the decoder has to put
  // version 2 back itself.
  EXPECT_EQ(r.pkt->data[0] >> 6, 2);
  // An FEC packet is let go once nothing is left for it to rebuild.
  EXPECT_EQ(decoder.StoredFecCount(), 0u);
}

TEST(FecEncoder, ColumnAcrossByteBoundaryAndColumnsPast48Unprotected) {
  ForwardErrorCorrection fec(1);
  Group g;
  g.Add(Media(10, 20, 1));
  g.Add(Media(14, 20, 2));  // column 4
  g.Add(Media(20, 20, 3));  // column 10: byte 1, bit 5
  std::list<FecPacket*> out;
  ASSERT_EQ(fec.GenerateFEC(g.list, 1, 0, false, kFecMaskRandom, &out), 0);
  // Columns 0 and 4 give 80 and 08 in the first byte; column 10 is the third bit of the second
  // byte, 20.
  EXPECT_EQ(out.front()->data[12], 0x88);
  EXPECT_EQ(out.front()->data[13], 0x20);

  Group wide;
  wide.Add(Media(0, 20, 1));
  wide.Add(Media(47, 20, 2));  // column 47: the last one
  wide.Add(Media(48, 25, 3));  // column 48: not protected
  out.clear();
  // A packet beyond the last column does not make the call fail; it is only left out of the mask
  // and of the protected length.
  ASSERT_EQ(fec.GenerateFEC(wide.list, 1, 0, false, kFecMaskRandom, &out), 0);
  const FecPacket& f = *out.front();
  EXPECT_EQ(f.data[0] & 0x40, 0x40);
  // Column 47 is the lowest bit of the sixth byte, so the long mask is needed although only two
  // packets are protected.
  const uint8_t mask[6] = {0x80, 0, 0, 0, 0, 0x01};
  EXPECT_EQ(std::memcmp(f.data + 12, mask, 6), 0);
  EXPECT_EQ(f.length, 18 + 20);  // the third packet's 25 bytes are not in it
}

TEST(FecDecoder, AllZeroMaskDroppedWithTrace) {
  FecPacket f{};
  std::memset(f.data, 0, sizeof f.data);
  f.length = 20;
  // 14 bytes of headers and 6 protected ones match the length of 20, so the empty mask is the only
  // reason to drop the packet.
  AssignUWord16ToBuffer(f.data + 10, 6);
  ForwardErrorCorrection decoder(1);
  FecReceivedList rx;
  FecRecoveredList recovered;
  rx.push_back(Received(f, true, 321));
  TraceCapture trace;
  decoder.ProcessReceived(&rx, &recovered);
  EXPECT_TRUE(trace.Saw("FEC packet 321 has an all-zero packet mask."));
  EXPECT_EQ(decoder.StoredFecCount(), 0u);
}

TEST(FecDecoder, MalformedFecPayloadsAreIgnored) {
  struct Case {
    const char* what;
    int length;
    uint8_t byte0;
    uint16_t protection;
  };
  // Each length misses by one byte: 13 of 14, 17 of 18, then 14 + 17 and 18 + 13, both 31 in a
  // packet of 30.
  const Case cases[] = {
      {"shorter than the short headers", 13, 0x00, 0},
      {"long mask without room for it", 17, 0x40, 0},
      {"protection length past the end", 30, 0x00, 17},
      {"long-mask protection past the end", 30, 0x40, 13},
  };
  for (const Case& c : cases) {
    FecPacket f{};
    std::memset(f.data, 0, sizeof f.data);
    f.length = static_cast<uint16_t>(c.length);
    f.data[0] = c.byte0;
    AssignUWord16ToBuffer(f.data + 10, c.protection);
    // A set mask bit keeps the all-zero rule from being what drops the packet.
    f.data[12] = 0x80;
    ForwardErrorCorrection decoder(1);
    FecReceivedList rx;
    FecRecoveredList recovered;
    rx.push_back(Received(f, true, 9));
    decoder.ProcessReceived(&rx, &recovered);
    EXPECT_EQ(decoder.StoredFecCount(), 0u) << c.what;
    EXPECT_TRUE(recovered.empty()) << c.what;
  }
}

TEST(FecDecoder, RebuiltLongerThanBufferIsDropped) {
  // One protected packet missing; the length recovery says 1489 + 12 bytes.
  FecPacket f{};
  std::memset(f.data, 0, sizeof f.data);
  f.length = 14 + 4;
  AssignUWord16ToBuffer(f.data + 2, 50);
  // With a single packet protected, the length field is simply that packet's length without its
  // header: 1489 + 12 is 1501, one byte more than the buffer.
  AssignUWord16ToBuffer(f.data + 8, 1489);
  AssignUWord16ToBuffer(f.data + 10, 4);
  f.data[12] = 0x80;
  ForwardErrorCorrection decoder(1);
  FecReceivedList rx;
  FecRecoveredList recovered;
  rx.push_back(Received(f, true, 60));
  decoder.ProcessReceived(&rx, &recovered);
  EXPECT_TRUE(recovered.empty());
  AssignUWord16ToBuffer(f.data + 8, 1488);  // exactly 1500 is fine
  // The received packet is a copy, so changing f and queueing it again under a new number does not
  // touch the first one.
  rx.push_back(Received(f, true, 61));
  decoder.ProcessReceived(&rx, &recovered);
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered.front()->pkt->length, 1500);
}

TEST(FecDecoder, RandomGroupsWithOneLossAreRebuilt) {
  std::mt19937 rng(5);
  for (int round = 0; round < 40; ++round) {
    const int count = 1 + static_cast<int>(rng() % 48);
    // Any starting number may come up, so some groups can wrap from 65535 to 0.
    const uint16_t first = static_cast<uint16_t>(rng());
    Group g;
    for (int i = 0; i < count; ++i)
      g.Add(Media(static_cast<uint16_t>(first + i), 1 + static_cast<int>(rng() % 1000), static_cast<uint8_t>(rng()),
                  rng() % 2, static_cast<uint8_t>(96 + rng() % 4), static_cast<uint32_t>(rng())));
    ForwardErrorCorrection fec(1);
    std::list<FecPacket*> out;
    const uint8_t factor = static_cast<uint8_t>(1 + rng() % 255);
    // Bursty tables end at 12 packets, yet the bursty kind is also asked for with larger groups,
    // which must still be encoded.
    ASSERT_EQ(fec.GenerateFEC(g.list, factor, 0, false, rng() % 2 ? kFecMaskBursty : kFecMaskRandom, &out), 0);
    const int lost = static_cast<int>(rng() % count);
    ForwardErrorCorrection decoder(2);
    FecReceivedList rx;
    FecRecoveredList recovered;
    for (int i = 0; i < count; ++i)
      if (i != lost) rx.push_back(Received(*g.owned[i], false, static_cast<uint16_t>(first + i)));
    // FEC packets are numbered on from the last media packet, as in a real stream.
    uint16_t fecSeq = static_cast<uint16_t>(first + count);
    for (const FecPacket* f : out) rx.push_back(Received(*f, true, fecSeq++));
    decoder.ProcessReceived(&rx, &recovered);
    bool found = false;
    for (const auto& r : recovered) {
      if (r->seqNum != static_cast<uint16_t>(first + lost)) continue;
      found = true;
      ASSERT_EQ(r->pkt->length, g.owned[lost]->length) << round;
      EXPECT_EQ(std::memcmp(r->pkt->data, g.owned[lost]->data, r->pkt->length), 0) << round;
    }
    // Without this flag a round that rebuilt nothing would pass, since the comparisons above run
    // only for a packet that was found.
    EXPECT_TRUE(found) << "round " << round << " count " << count;
  }
}

TEST(FecProducer, OneFramePerGroupGeneratesAtEveryMarker) {
  ForwardErrorCorrection fec(1);
  FecProducer producer(&fec);
  FecParameters p;
  p.fecRate = 10;  // far below what one packet can carry: excess overhead is large
  producer.SetFecParameters(&p, 0);
  auto a = Media(1, 100, 1, true);
  // The length passed is the payload alone, followed by the header size. The marker ends the
  // frame, and with the default settings one frame is enough to make a group.
  EXPECT_EQ(producer.AddPacketToGroup(a->data, 100, 12), 0);
  EXPECT_TRUE(producer.HasFecPackets());
  auto red = producer.TakeFecPacket(120, 121, 77, 12);
  ASSERT_NE(red, nullptr);
  EXPECT_EQ(red->data[1], 120);  // RED type, marker cleared
  EXPECT_EQ(BufferToUWord16(red->data.get() + 2), 77);
  EXPECT_EQ(red->data[12], 121);
  // The RTP header, one RED byte, 14 bytes of FEC headers and the 100 protected bytes: 127 in all.
  EXPECT_EQ(red->length, 12 + 1 + 14 + 100);
  EXPECT_FALSE(producer.HasFecPackets());
  EXPECT_EQ(producer.TakeFecPacket(120, 121, 78, 12), nullptr);
  // Taking the last FEC packet also empties the group, so the next frame starts a new one.
  EXPECT_EQ(producer.MediaPacketCount(), 0u);
}

TEST(FecProducer, ThreeFramesPerGroupWaitForOverheadAndCount) {
  ForwardErrorCorrection fec(1);
  FecProducer producer(&fec);
  FecParameters p;
  p.fecRate = 200;
  p.maxFecFrames = 3;
  producer.SetFecParameters(&p, 0);
  uint16_t seq = 10;
  for (int frame = 1; frame <= 3; ++frame) {
    auto first = Media(seq++, 200, 1);
    auto last = Media(seq++, 200, 2, true);
    EXPECT_EQ(producer.AddPacketToGroup(first->data, 200, 12), 0);
    // FEC is made only at the end of a frame, so a packet without the marker never triggers it.
    EXPECT_FALSE(producer.HasFecPackets());
    EXPECT_EQ(producer.AddPacketToGroup(last->data, 200, 12), 0);
    EXPECT_EQ(producer.HasFecPackets(), frame == 3) << "frame " << frame;
  }
  // The media packets are still held after encoding; the counters go back to zero only when the
  // FEC packets have been taken.
  EXPECT_EQ(producer.MediaPacketCount(), 6u);
  int fecCount = 0;
  while (auto red = producer.TakeFecPacket(120, 121, seq++, 12)) {
    ++fecCount;
    // The FEC packet starts at byte 13, behind the RTP header and the RED byte, and carries its
    // base number at offset 2.
    EXPECT_EQ(BufferToUWord16(red->data.get() + 13 + 2), 10);  // FEC base: the group's first
  }
  EXPECT_EQ(fecCount, ForwardErrorCorrection::FecPacketCount(6, 200));
  EXPECT_EQ(producer.FrameCount(), 0);
}

TEST(FecProducer, FortyNinthPacketIsNotProtected) {
  ForwardErrorCorrection fec(1);
  FecProducer producer(&fec);
  FecParameters p;
  p.fecRate = 1;
  producer.SetFecParameters(&p, 0);
  // The marker is on the packet with number 48, the first beyond the limit, so that packet still
  // ends the frame although it is not protected.
  for (int i = 0; i < 49; ++i) {
    auto m = Media(static_cast<uint16_t>(i), 20, 1, i == 48);
    EXPECT_EQ(producer.AddPacketToGroup(m->data, 20, 12), 0);
  }
  EXPECT_TRUE(producer.HasFecPackets());
  auto red = producer.TakeFecPacket(120, 121, 49, 12);
  ASSERT_NE(red, nullptr);
  // Header copied from the 48th packet; the mask covers 48 packets.
  EXPECT_EQ(BufferToUWord16(red->data.get() + 13 + 2), 0);
  EXPECT_EQ(red->data[13] & 0x40, 0x40);
  const uint8_t all[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // The low rate yields one FEC packet, so its single row must cover all 48 packets: six bytes of
  // FF at mask offset 12.
  EXPECT_EQ(std::memcmp(red->data.get() + 13 + 12, all, 6), 0);
}

TEST(FecProducer, WrapMediaInRedKeepsMarker) {
  auto m = Media(5, 10, 3, true, 96);
  auto red = FecProducer::WrapMediaInRed(m->data, 10, 12, 120);
  // 12 bytes of header, one RED byte and 10 of payload. That byte holds the media type, while the
  // RTP header now carries the RED type.
  ASSERT_EQ(red->length, 23);
  EXPECT_EQ(red->headerLength, 13);
  EXPECT_EQ(red->data[1], 0x80 | 120);
  EXPECT_EQ(red->data[12], 96);
  EXPECT_EQ(std::memcmp(red->data.get() + 13, m->data + 12, 10), 0);
}

// Collects what the FEC receiver releases.
class Sink : public RecoveredPacketSink {
 public:
  int32_t OnRecoveredPacket(RTPHeader* header, const uint8_t* payload, uint16_t length) override {
    seqs.push_back(header->sequenceNumber);
    types.push_back(header->payloadType);
    // Keeps a copy, so that tests can compare after the receiver has moved on.
    payloads.emplace_back(payload, payload + length);
    return 0;
  }
  std::vector<uint16_t> seqs;
  std::vector<uint8_t> types;
  std::vector<std::vector<uint8_t>> payloads;
};

RTPHeader HeaderOf(const uint8_t* packet, size_t length) {
  RTPHeader h;
  // An ASSERT would not compile in a function that returns a value, so a parse failure is only
  // recorded here.
  EXPECT_TRUE(RTPHeaderParser(packet, static_cast<uint32_t>(length)).Parse(h));
  return h;
}

TEST(ReceiverFec, RedBlocksAndRejections) {
  Sink sink;
  ReceiverFEC receiver(1, &sink);
  auto m = Media(40, 100, 9, false, 96);
  auto red = FecProducer::WrapMediaInRed(m->data, 100, 12, 120);
  RTPHeader h = HeaderOf(red->data.get(), red->length);
  bool isFec = true;
  // The length leaves out the RTP header and counts the RED byte: 1 + 100.
  EXPECT_EQ(receiver.AddReceivedFECPacket(&h, red->data.get(), 101, &isFec), -1);  // no FEC type yet
  receiver.SetFecPayloadType(121);
  EXPECT_EQ(receiver.AddReceivedFECPacket(&h, red->data.get(), 101, &isFec), 0);
  EXPECT_FALSE(isFec);
  EXPECT_EQ(receiver.ProcessReceived(), 0);
  ASSERT_EQ(sink.seqs.size(), 1u);
  EXPECT_EQ(sink.types[0], 96);
  EXPECT_EQ(sink.payloads[0], std::vector<uint8_t>(m->data + 12, m->data + 112));

  // F bit set: a 100-byte media block and an FEC block behind it.
  std::vector<uint8_t> two(12, 0);
  std::memcpy(two.data(), m->data, 12);
  two[1] = 120;
  AssignUWord16ToBuffer(two.data() + 2, 41);
  // The first block header is four bytes: a flag that another follows with the media type, a
  // 14-bit timestamp offset, and a 10-bit length, here 100. The last header is the type alone, and
  // its block runs to the end.
  const uint8_t blockHeader[5] = {0x80 | 96, 0x00, 0x00, 100, 121};
  two.insert(two.end(), blockHeader, blockHeader + 5);
  two.insert(two.end(), 100, 0x5A);
  two.insert(two.end(), 30, 0x00);  // FEC block
  RTPHeader h2 = HeaderOf(two.data(), two.size());
  // Only the sequence numbers are cleared; the payload of the first packet stays, so the new one
  // is at index 1.
  sink.seqs.clear();
  EXPECT_EQ(receiver.AddReceivedFECPacket(&h2, two.data(), static_cast<uint16_t>(two.size() - 12), &isFec), 0);
  // The FEC block is 30 zero bytes with an empty mask, so it can rebuild nothing and only the
  // media block is released.
  EXPECT_EQ(receiver.ProcessReceived(), 0);
  ASSERT_EQ(sink.payloads.size(), 2u);
  EXPECT_EQ(sink.payloads[1].size(), 100u);  // header + 100

  TraceCapture trace;
  std::vector<uint8_t> corrupt = two;
  // The offset fills byte 1 and the upper six bits of byte 2, so 04 there means 1 while the upper
  // length bits stay 0.
  corrupt[12 + 2] = 0x04;  // timestamp offset 1
  EXPECT_EQ(receiver.AddReceivedFECPacket(&h2, corrupt.data(), static_cast<uint16_t>(corrupt.size() - 12), &isFec),
            -1);
  EXPECT_TRUE(trace.Saw("Corrupt payload found in vox::ReceiverFEC::AddReceivedFECPacket"));

  std::vector<uint8_t> three = two;
  // Sets the flag on what was the last block header; two blocks are the most that is accepted.
  three[12 + 4] |= 0x80;  // a third block
  EXPECT_EQ(receiver.AddReceivedFECPacket(&h2, three.data(), static_cast<uint16_t>(three.size() - 12), &isFec), -1);
  std::vector<uint8_t> longBlock = two;
  // Only 130 bytes follow the headers, 100 of media and 30 of FEC.
  longBlock[12 + 3] = 200;  // longer than what follows
  longBlock[12 + 2] = 0x00;
  EXPECT_EQ(
      receiver.AddReceivedFECPacket(&h2, longBlock.data(), static_cast<uint16_t>(longBlock.size() - 12), &isFec),
      -1);
  std::vector<uint8_t> cut(two.begin(), two.begin() + 15);  // F set but the headers do not fit
  // Three bytes remain after the RTP header, fewer than the first block header's four.
  EXPECT_EQ(receiver.AddReceivedFECPacket(&h2, cut.data(), 3, &isFec), -1);
  EXPECT_EQ(receiver.AddReceivedFECPacket(&h2, two.data(), 0, &isFec), -1);
}

TEST(ReceiverFec, MediaDeliveredOnceAndLossRebuiltOnce) {
  ForwardErrorCorrection fec(1);
  FecProducer producer(&fec);
  FecParameters p;
  p.fecRate = 255;
  producer.SetFecParameters(&p, 0);
  std::vector<std::unique_ptr<RedWrappedPacket>> sent;
  for (int i = 0; i < 4; ++i) {
    // Payload lengths of 30 to 33 let the checks at the end tell the packets apart by size.
    auto m = Media(static_cast<uint16_t>(200 + i), 30 + i, static_cast<uint8_t>(i), i == 3, 96);
    sent.push_back(FecProducer::WrapMediaInRed(m->data, static_cast<uint16_t>(30 + i), 12, 120));
    producer.AddPacketToGroup(m->data, static_cast<uint16_t>(30 + i), 12);
  }
  uint16_t seq = 204;
  while (auto f = producer.TakeFecPacket(120, 121, seq++, 12)) sent.push_back(std::move(f));
  // Makes sure that at least one FEC packet follows the four media packets.
  ASSERT_GT(sent.size(), 4u);

  Sink sink;
  ReceiverFEC receiver(1, &sink);
  receiver.SetFecPayloadType(121);
  // An ASSERT in here leaves only the lambda; the test itself goes on and is still marked as
  // failed.
  auto feed = [&](const RedWrappedPacket& r) {
    RTPHeader h = HeaderOf(r.data.get(), r.length);
    bool isFec = false;
    ASSERT_EQ(receiver.AddReceivedFECPacket(&h, r.data.get(), static_cast<uint16_t>(r.length - 12), &isFec), 0);
    ASSERT_EQ(receiver.ProcessReceived(), 0);
  };
  // 201 is lost; the FEC packets come, then the media packets, then 201 late.
  for (size_t i = 4; i < sent.size(); ++i) feed(*sent[i]);
  feed(*sent[0]);
  feed(*sent[2]);
  feed(*sent[3]);
  // By now 201 may have been rebuilt, so its late arrival must not release it a second time.
  feed(*sent[1]);
  std::vector<uint16_t> seqs = sink.seqs;
  // The order of release depends on when a packet can be rebuilt, so it is sorted away. A packet
  // delivered twice would make the list longer and fail the comparison.
  std::sort(seqs.begin(), seqs.end());
  EXPECT_EQ(seqs, (std::vector<uint16_t>{200, 201, 202, 203}));
  for (size_t i = 0; i < sink.seqs.size(); ++i) {
    const int k = sink.seqs[i] - 200;
    EXPECT_EQ(sink.payloads[i].size(), static_cast<size_t>(30 + k));
    EXPECT_EQ(sink.types[i], 96);
  }
}

}  // namespace
