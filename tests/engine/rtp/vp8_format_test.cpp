// VP8 payload descriptor (write and read), the packetizer's plans and the
// partition aggregator.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "engine/rtp/rtp_format_vp8.h"
#include "engine/rtp/vp8_partition_aggregator.h"
#include "engine/voice/fragmentation_header.h"
#include "engine/voice/trace.h"

namespace {

using namespace vox;

// The -1 values mark the optional fields as absent. Zero initialisation alone would not do,
// because 0 can be sent: temporal index 0 yields a T/K byte of 0x00 in the cases below.
RTPVideoHeaderVP8 NoFields() {
  RTPVideoHeaderVP8 h{};
  h.pictureId = -1;
  h.tl0PicIdx = -1;
  h.temporalIdx = -1;
  h.keyIdx = -1;
  return h;
}

// The pattern exposes misplaced bytes: 31 is odd, so 256 consecutive bytes all differ. The first
// byte is 1, whose set bit 0 marks an inter frame, so the parser expects no key frame header.
std::vector<uint8_t> Frame(size_t n) {
  std::vector<uint8_t> f(n);
  for (size_t i = 0; i < n; ++i) f[i] = static_cast<uint8_t>(i * 31 + 1);
  return f;
}

// Entry i of both vectors describes the same packet. When ok is false, they hold just the packets
// made before the failing call.
struct Out {
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<int> partitions;
  bool ok = true;
};

// Calls NextPayload until it sets last or returns a negative value. Each buffer starts at
// maxPayload bytes and is cut to the count written, so maxPayload must match the limit the
// packetizer was built with.
Out Drain(VP8Packetizer& p, int maxPayload) {
  Out out;
  bool last = false;
  while (!last) {
    std::vector<uint8_t> buf(static_cast<size_t>(maxPayload));
    int bytes = 0;
    const int part = p.NextPayload(buf.data(), &bytes, &last);
    if (part < 0) {
      out.ok = false;
      break;
    }
    buf.resize(static_cast<size_t>(bytes));
    out.payloads.push_back(buf);
    out.partitions.push_back(part);
  }
  return out;
}

TEST(Vp8Descriptor, WrittenFormsAndReadBack) {
  struct Case {
    int16_t pictureId;
    int16_t tl0;
    int8_t tid;
    bool sync;
    int32_t keyIdx;
    bool nonRef;
    std::vector<uint8_t> first;  // descriptor of the first packet
  };
  // The fifth row shows all fields together: 0x90 is X plus start bit, 0xF0 announces all four
  // fields, 0xFF 0xFF is the long form flag plus picture id 0x7FFF, 0x05 is TL0PICIDX, and 0xB1 is
  // temporal index 2 (0x80), sync (0x20) and key index 17 (0x11). Rows 127 and 128 sit on either
  // side of the switch from a one-byte to a two-byte picture id.
  const Case cases[] = {
      {-1, -1, -1, false, -1, false, {0x10}},
      {-1, -1, -1, false, -1, true, {0x30}},
      {127, -1, -1, false, -1, false, {0x90, 0x80, 0x7F}},
      {128, -1, -1, false, -1, false, {0x90, 0x80, 0x80, 0x80}},
      {0x7FFF, 5, 2, true, 17, false, {0x90, 0xF0, 0xFF, 0xFF, 0x05, 0xB1}},
      {-1, -1, 0, false, -1, false, {0x90, 0x20, 0x00}},
      {-1, -1, -1, false, 3, false, {0x90, 0x10, 0x03}},
  };
  const std::vector<uint8_t> frame = Frame(40);
  for (const Case& c : cases) {
    RTPVideoHeaderVP8 h = NoFields();
    h.pictureId = c.pictureId;
    h.tl0PicIdx = c.tl0;
    h.temporalIdx = c.tid;
    h.layerSync = c.sync;
    h.keyIdx = c.keyIdx;
    h.nonReference = c.nonRef;
    VP8Packetizer p(frame.data(), 40, h, 100);
    // The extension length leaves out the mandatory first byte, so {0x90, 0x80, 0x7F} counts as 2.
    EXPECT_EQ(p.ExtensionLength(), static_cast<int>(c.first.size()) - 1);
    Out out = Drain(p, 100);
    ASSERT_TRUE(out.ok);
    ASSERT_EQ(out.payloads.size(), 1u);
    const auto& pl = out.payloads[0];
    ASSERT_EQ(pl.size(), c.first.size() + 40);
    EXPECT_EQ(std::vector<uint8_t>(pl.begin(), pl.begin() + static_cast<long>(c.first.size())), c.first)
        << "picture id " << c.pictureId;

    RTPPayload parsed;
    ASSERT_TRUE(RTPPayloadParser(kRtpVp8Video, pl.data(), static_cast<uint16_t>(pl.size()), 1).Parse(parsed));
    EXPECT_EQ(parsed.vp8.pictureID, c.pictureId);
    EXPECT_EQ(parsed.vp8.tl0PicIdx, c.tl0);
    EXPECT_EQ(parsed.vp8.tID, c.tid);
    // The sync flag travels in the same byte as the temporal index, so it can be read back as 1
    // just when that index was sent.
    EXPECT_EQ(parsed.vp8.layerSync, c.tid >= 0 && c.sync ? 1 : 0);
    if (c.keyIdx >= 0) {
      EXPECT_EQ(parsed.vp8.keyIdx, c.keyIdx);
    }
    EXPECT_EQ(parsed.vp8.nonReferenceFrame, c.nonRef);
    EXPECT_TRUE(parsed.vp8.beginningOfPartition);
    EXPECT_EQ(parsed.vp8.dataLength, 40);
    EXPECT_EQ(std::memcmp(parsed.vp8.data, frame.data(), 40), 0);
  }
}

TEST(Vp8Packetizer, BalancedSizesAndStartBit) {
  struct Case {
    size_t frame;
    int room;
    std::vector<size_t> sizes;
  };
  // The packet count is frame / room + 1 in whole numbers, so an exact multiple gets one packet
  // more than it needs: 3000 / 1000 + 1 = 4 packets of 750. For 2500 the sizes follow from
  // dividing what is left by the packets left: 2500 / 3 gives 833, 1667 / 2 rounds to 834, and 833
  // remain.
  const Case cases[] = {
      {3000, 1000, {750, 750, 750, 750}},
      {1000, 1000, {500, 500}},
      {2500, 1000, {833, 834, 833}},
      {999, 1000, {999}},
      {1, 1000, {1}},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> frame = Frame(c.frame);
    const int maxPayload = c.room + 1;  // room plus the one descriptor byte
    VP8Packetizer p(frame.data(), static_cast<uint32_t>(c.frame), NoFields(), maxPayload);
    Out out = Drain(p, maxPayload);
    ASSERT_TRUE(out.ok);
    ASSERT_EQ(out.payloads.size(), c.sizes.size()) << c.frame;
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < out.payloads.size(); ++i) {
      EXPECT_EQ(out.payloads[i].size() - 1, c.sizes[i]) << c.frame << " packet " << i;
      // Just the first packet carries the start bit 0x10; a continuation that set it would look
      // like a new partition.
      EXPECT_EQ(out.payloads[i][0], i == 0 ? 0x10 : 0x00);
      joined.insert(joined.end(), out.payloads[i].begin() + 1, out.payloads[i].end());
    }
    EXPECT_EQ(joined, frame);
  }
  // Nothing left: further calls fail.
  const std::vector<uint8_t> frame = Frame(10);
  VP8Packetizer p(frame.data(), 10, NoFields(), 50);
  ASSERT_TRUE(Drain(p, 50).ok);
  uint8_t buf[50];
  int bytes = 0;
  bool last = false;
  EXPECT_EQ(p.NextPayload(buf, &bytes, &last), -1);
}

TEST(Vp8Packetizer, TooSmallForDescriptorFails) {
  const std::vector<uint8_t> frame = Frame(10);
  RTPVideoHeaderVP8 h = NoFields();
  h.pictureId = 300;  // two bytes + X byte + first byte: 4
  // A limit of 2 cannot hold the descriptor. A limit of 4 holds it exactly but leaves no room for
  // a payload byte, which must fail too.
  for (int maxPayload : {2, 4}) {
    VP8Packetizer p(frame.data(), 10, h, maxPayload);
    uint8_t buf[8];
    int bytes = 0;
    bool last = false;
    EXPECT_EQ(p.NextPayload(buf, &bytes, &last), -1) << maxPayload;
  }
  VP8Packetizer p(frame.data(), 10, h, 5);
  Out out = Drain(p, 5);
  ASSERT_TRUE(out.ok);
  // Every packet repeats the 4-byte descriptor and carries one byte, so 10 bytes take 10 packets
  // and no empty one follows.
  EXPECT_EQ(out.payloads.size(), 10u);
}

TEST(Vp8Parser, RejectsWhatDoesNotFit) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // Most rows stop one byte before something an earlier byte promised. In the cut picture id, 0x81
  // has its high bit set and so announces a second byte. In the last row the payload after 0x10
  // starts with 0x00, a key frame, but has 9 bytes where the header needs 10.
  const Case cases[] = {
      {"empty", {}},
      {"PartID 9", {0x19, 0x01, 0x02}},
      {"descriptor only", {0x10}},
      {"X without X byte", {0x90}},
      {"two-byte picture id cut", {0x90, 0x80, 0x81}},
      {"TL0PICIDX missing", {0x90, 0x40}},
      {"T/K byte missing", {0x90, 0x20}},
      {"everything but no payload", {0x90, 0xF0, 0x81, 0x02, 0x03, 0x04}},
      {"key frame shorter than 10", {0x10, 0x00, 1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    RTPPayload parsed;
    // An exact-size copy so any read past the end shows under ASan.
    std::vector<uint8_t> copy = c.bytes;
    EXPECT_FALSE(RTPPayloadParser(kRtpVp8Video, copy.empty() ? nullptr : copy.data(),
                                  static_cast<uint16_t>(copy.size()), 1)
                     .Parse(parsed))
        << c.what;
  }
  const uint8_t ok[] = {0x18, 0x01};  // PartID 8 is the highest accepted
  RTPPayload parsed;
  EXPECT_TRUE(RTPPayloadParser(kRtpVp8Video, ok, 2, 1).Parse(parsed));
  // The same two bytes are refused under the generic type, so the result depends on the type
  // handed to the parser and not on the bytes alone.
  EXPECT_FALSE(RTPPayloadParser(kRtpGenericVideo, ok, 2, 1).Parse(parsed));
}

class TraceLines : public TraceCallback {
 public:
  TraceLines() {
    Trace::Create();
    Trace::SetLevelFilter(kTraceAll);
    Trace::SetCallback(this);
  }
  // The callback is cleared first, because the trace must not keep a pointer to this object once
  // it is destroyed.
  ~TraceLines() override {
    Trace::SetCallback(nullptr);
    Trace::SetLevelFilter(kTraceDefault);
    Trace::Release();
  }
  void Print(int32_t, const char* line, int32_t) override { text += line; }
  std::string text;
};

TEST(Vp8Parser, TooShortIsTracedAndKeyFrameGivesSize) {
  {
    TraceLines trace;
    const uint8_t onlyDescriptor[] = {0x90, 0x80, 0x05};
    RTPPayload parsed;
    EXPECT_FALSE(RTPPayloadParser(kRtpVp8Video, onlyDescriptor, 3, 1).Parse(parsed));
    EXPECT_NE(trace.text.find("Error parsing VP8 payload descriptor; payload too short"), std::string::npos);
  }
  // Key frame: bit 0 of the first byte clear; width 640 | scale bits, height 480.
  const uint8_t key[] = {0x10, 0x50, 0x42, 0x00, 0x9d, 0x01, 0x2a, 0x80, 0x42, 0xE0, 0x01, 0x00};
  RTPPayload parsed;
  ASSERT_TRUE(RTPPayloadParser(kRtpVp8Video, key, sizeof key, 1).Parse(parsed));
  EXPECT_EQ(parsed.frameType, kRtpKeyFrame);
  // The size is little-endian: 0x80 0x42 reads as 0x4280, and masking off the two scale bits
  // leaves 0x0280, or 640. Likewise 0xE0 0x01 gives 480.
  EXPECT_EQ(parsed.vp8.frameWidth, 0x0280 & 0x3FFF);
  EXPECT_EQ(parsed.vp8.frameHeight, 0x01E0);
  // The same bytes not at the start of partition 0 are a fragment of an inter frame.
  const uint8_t fragment[] = {0x00, 0x50, 0x42};
  // Parsing into the same object again checks that old results are cleared: the width must go from
  // 640 back to 0.
  ASSERT_TRUE(RTPPayloadParser(kRtpVp8Video, fragment, sizeof fragment, 1).Parse(parsed));
  EXPECT_EQ(parsed.frameType, kRtpInterFrame);
  EXPECT_EQ(parsed.vp8.frameWidth, 0);
}

TEST(Vp8Aggregator, SmallPartitionsPackedAsOne) {
  const uint32_t sizes[] = {300, 300, 300};
  PartitionAggregator aggregator(sizes, 3);
  const std::vector<int> config = aggregator.BestConfiguration(1000, 3);
  // Entry i is the index of the packet that takes partition i, so equal entries mean a shared
  // packet.
  EXPECT_EQ(config, (std::vector<int>{0, 0, 0}));
  int minSize = -1, maxSize = -1;
  aggregator.ComputeBounds(config, &minSize, &maxSize);
  EXPECT_EQ(minSize, 900);
  EXPECT_EQ(maxSize, 900);

  // With a room of 700 the three cannot share one packet: three packets of
  // 300 (cost 0 + 3 x 3) beat 600 + 300 (300 + 2 x 3).
  PartitionAggregator tight(sizes, 3);
  EXPECT_EQ(tight.BestConfiguration(700, 3), (std::vector<int>{0, 1, 2}));
  // A high penalty makes fewer packets worth the unevenness.
  PartitionAggregator costly(sizes, 3);
  const std::vector<int> two = costly.BestConfiguration(700, 400);
  // The last entry is the highest packet index, so 1 means two packets. They cost 300 + 2 x 400 =
  // 1100, against 0 + 3 x 400 = 1200 for three.
  EXPECT_EQ(two.back(), 1);
}

TEST(Vp8Aggregator, FragmentCountFitsPriorBounds) {
  // Arguments are partition size, room, penalty per packet, and the smallest and largest packet so
  // far, with -1 for none. Three fragments of about 834 already lie within 600 to 900, so a fourth
  // would just add penalty.
  EXPECT_EQ(PartitionAggregator::FragmentCount(2500, 1000, 3, 600, 900), 3);
  EXPECT_EQ(PartitionAggregator::FragmentCount(2500, 1000, 3, -1, -1), 3);
  EXPECT_EQ(PartitionAggregator::FragmentCount(3500, 1000, 3, -1, 900), 4);
  // An empty packet made the minimum 0: taken as no prior bound.
  EXPECT_EQ(PartitionAggregator::FragmentCount(2500, 1000, 3, 0, 0), 3);
}

TEST(Vp8Aggregator, PacketizerPlansPartitionsEvenly) {
  struct Case {
    std::vector<uint32_t> partitions;
    int maxPayload;
    std::vector<size_t> sizes;  // payload bytes per packet
    std::vector<int> partIds;
  };
  // One byte of maxPayload goes to the descriptor, so 1001 leaves 1000. A large partition is cut
  // into rounded-up shares with the remainder last: 2500 / 3 gives 834, 834, 832. A packet reports
  // the first partition in it, so in the last row the two empty partitions share the packet of the
  // third and its id is 0.
  const Case cases[] = {
      {{300, 300, 300}, 1001, {900}, {0}},
      {{2500}, 1001, {834, 834, 832}, {0, 0, 0}},
      {{300, 300, 300, 2500}, 1001, {900, 834, 834, 832}, {0, 3, 3, 3}},
      {{0, 0, 50}, 101, {50}, {0}},
  };
  for (const Case& c : cases) {
    FragmentationHeader frag;
    frag.Resize(static_cast<uint16_t>(c.partitions.size()));
    uint32_t total = 0;
    for (size_t i = 0; i < c.partitions.size(); ++i) {
      frag.offsets[i] = total;
      frag.lengths[i] = c.partitions[i];
      total += c.partitions[i];
    }
    const std::vector<uint8_t> frame = Frame(total);
    VP8Packetizer p(frame.data(), total, frag, NoFields(), c.maxPayload, kVp8AggregatePartitions, true, false);
    Out out = Drain(p, c.maxPayload);
    ASSERT_TRUE(out.ok);
    ASSERT_EQ(out.payloads.size(), c.sizes.size());
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < out.payloads.size(); ++i) {
      EXPECT_EQ(out.payloads[i].size() - 1, c.sizes[i]) << i;
      EXPECT_EQ(out.partitions[i], c.partIds[i]) << i;
      joined.insert(joined.end(), out.payloads[i].begin() + 1, out.payloads[i].end());
    }
    EXPECT_EQ(joined, frame);
  }
}

TEST(Vp8Packetizer, PartitionsThatDoNotTileTheFrameFail) {
  FragmentationHeader frag;
  frag.Resize(2);
  frag.offsets[0] = 0;
  frag.lengths[0] = 10;
  frag.offsets[1] = 20;  // a hole
  frag.lengths[1] = 10;
  const std::vector<uint8_t> frame = Frame(30);
  // The constructor returns no status, so the bad layout shows at the first NextPayload call, in
  // both modes.
  for (VP8AggregationMode mode : {kVp8AggregatePartitions, kVp8AggregateFragments}) {
    VP8Packetizer p(frame.data(), 30, frag, NoFields(), 100, mode, true, false);
    uint8_t buf[100];
    int bytes = 0;
    bool last = false;
    EXPECT_EQ(p.NextPayload(buf, &bytes, &last), -1);
  }
}

}  // namespace
