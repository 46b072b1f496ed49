/*
 * Cuts one encoded VP8 frame into RTP payloads and reads the payload descriptor back from received
 * ones. The first NextPayload call plans the whole frame into a queue; that call and later ones
 * each take one entry and write its descriptor and frame bytes. Balanced partition mode plans
 * through PartitionAggregator, the other settings through a direct walk over the partitions. Both
 * planners reserve ExtensionLength bytes per packet, so that count has to match what PutExtension
 * writes. The parser shares only the bit masks with the packetizer and hands out a pointer into
 * the received packet.
 */
#include "engine/rtp/rtp_format_vp8.h"

#include <algorithm>

#include "engine/rtp/vp8_partition_aggregator.h"
#include "engine/voice/fragmentation_header.h"
#include "engine/voice/trace.h"

namespace vox {

namespace {
constexpr uint8_t kXBit = 0x80;
constexpr uint8_t kNBit = 0x20;
constexpr uint8_t kSBit = 0x10;
constexpr uint8_t kPartIdMask = 0x0F;
// From here to kKBit the masks apply to the X byte, the earlier ones to the descriptor's first
// byte. kYBit belongs to the byte shared by temporal and key index, which is why it can have the
// same value as kTBit.
constexpr uint8_t kIBit = 0x80;
constexpr uint8_t kLBit = 0x40;
constexpr uint8_t kTBit = 0x20;
constexpr uint8_t kKBit = 0x10;
constexpr uint8_t kYBit = 0x20;
// A VP8 frame has a first partition and at most eight coefficient partitions, so valid ids run
// from 0 to 8 although the field has four bits.
constexpr int kMaxPartitionId = 8;
}  // namespace

// Only the pointer to the frame is kept, so the frame bytes must stay valid until the last payload
// is written; the header is copied.
VP8Packetizer::VP8Packetizer(const uint8_t* payload, uint32_t size, const RTPVideoHeaderVP8& header,
                             int maxPayloadLength)
    : payload_(payload),
      size_(size),
      offsets_{0},
      lengths_{size},
      mode_(kVp8AggregateFragments),
      balance_(true),
      separateFirst_(false),
      header_(header),
      maxPayloadLength_(maxPayloadLength) {}

VP8Packetizer::VP8Packetizer(const uint8_t* payload, uint32_t size, const FragmentationHeader& fragmentation,
                             const RTPVideoHeaderVP8& header, int maxPayloadLength, VP8AggregationMode mode,
                             bool balance, bool separateFirst)
    : payload_(payload),
      size_(size),
      mode_(mode),
      balance_(balance),
      separateFirst_(separateFirst),
      header_(header),
      maxPayloadLength_(maxPayloadLength) {
  // Without both arrays the vectors stay empty, PartitionsValid then refuses the plan and
  // NextPayload returns -1.
  if (fragmentation.offsets && fragmentation.lengths) {
    offsets_.assign(fragmentation.offsets, fragmentation.offsets + fragmentation.count);
    lengths_.assign(fragmentation.lengths, fragmentation.lengths + fragmentation.count);
  }
}

int VP8Packetizer::ExtensionLength() const {
  int length = 0;
  if (HasPictureId()) length += header_.pictureId <= 0x7F ? 1 : 2;
  if (HasTl0PicIdx()) ++length;
  if (HasTemporalIdx() || HasKeyIdx()) ++length;
  // A picture id of 300 with a temporal index gives 2 + 1 + 1 = 4 bytes; with no optional field
  // the X byte is dropped too and the result is 0.
  if (length > 0) ++length;  // the X byte
  return length;
}

// The partitions must tile the frame: each starts where the previous ended
// and together they cover it exactly.
bool VP8Packetizer::PartitionsValid() const {
  if (offsets_.empty() || offsets_.size() != lengths_.size()) return false;
  // Summed in 64 bits so that large partition lengths cannot wrap round and match size_ by
  // accident.
  uint64_t next = 0;
  for (size_t i = 0; i < offsets_.size(); ++i) {
    if (offsets_[i] != next) return false;
    next += lengths_[i];
  }
  return next == size_;
}

int VP8Packetizer::NextPayload(uint8_t* buffer, int* bytes, bool* lastPacket) {
  if (!buffer || !bytes || !lastPacket) return -1;
  if (!planned_) {
    // Set before planning, so a failed plan is not tried again and later calls keep returning -1.
    planned_ = true;
    const int result =
        mode_ == kVp8AggregatePartitions && balance_ ? PlanAggregatedPackets() : PlanPackets();
    planFailed_ = result < 0;
    // Drops packets queued before the failure, so a frame is never sent in part because of a bad
    // plan.
    if (planFailed_) packets_.clear();
  }
  if (planFailed_ || packets_.empty()) return -1;
  const PlannedPacket packet = packets_.front();
  packets_.pop_front();
  const int written = WritePacket(packet, buffer, maxPayloadLength_);
  if (written < 0) return -1;
  *bytes = written;
  *lastPacket = packets_.empty();
  return packet.partition;
}

// Fills one packet per outer pass. The inner loop adds pieces until the room or the partition is
// used up, and may move on to the next partition within the same packet if the mode allows it.
int VP8Packetizer::PlanPackets() {
  const int extension = ExtensionLength();
  // At least one frame byte must fit beside the descriptor. This keeps the room above zero, which
  // the division below and the progress of the loop depend on.
  if (maxPayloadLength_ < 1 + extension + 1 || !PartitionsValid()) return -1;
  const uint32_t roomPerPacket = static_cast<uint32_t>(maxPayloadLength_ - 1 - extension);
  const size_t numPartitions = lengths_.size();
  size_t partition = 0;
  uint32_t processed = 0;
  bool beginning = true;
  bool startOnNewFragment = true;
  while (processed < size_ && partition < numPartitions) {
    // In the middle of a partition the subtraction wraps, but the unsigned sum is still right:
    // offset 100, length 50 and 120 bytes processed leave 30.
    uint32_t remaining = offsets_[partition] - processed + lengths_[partition];
    uint32_t room = roomPerPacket;
    const int firstPartition = static_cast<int>(partition);
    bool allowSplit = true;
    uint32_t packetSize = 0;
    for (;;) {
      // Balancing splits what remains into equal shares instead of full packets plus a small rest.
      // With 2500 bytes and room for 1000, the divisor is 3 and the packets become 833, 834 and
      // 833 bytes. A remainder exactly equal to the room gets divisor 2 and is halved.
      uint32_t next;
      if (room == 0 || remaining == 0)
        next = 0;
      else if (!allowSplit)
        next = remaining <= room ? remaining : 0;
      else if (balance_)
        next = static_cast<uint32_t>(static_cast<double>(remaining) / (remaining / room + 1) + 0.5);
      else
        next = std::min(room, remaining);
      if (next == 0) break;
      packetSize += next;
      room -= next;
      remaining -= next;
      // With separateFirst_ set, the frame's first packet takes nothing beyond the partition it
      // started with.
      if (remaining == 0 && !(beginning && separateFirst_)) {
        const bool hasNext = partition + 1 < numPartitions;
        // Partition mode adds further partitions only whole, and not to a packet that carries the
        // tail of a split one. Fragment mode may also fill the leftover room with a part of the
        // next partition.
        if (hasNext && (mode_ == kVp8AggregateFragments ||
                        (mode_ == kVp8AggregatePartitions && startOnNewFragment))) {
          ++partition;
          remaining = lengths_[partition];
          allowSplit = mode_ == kVp8AggregateFragments;
        }
      } else if (balance_ && remaining > 0) {
        // A balanced share is already the intended size, so the packet is closed even though room
        // is left.
        break;
      }
    }
    const bool used = remaining == 0;
    // An empty partition yields no packet of its own; the walk just steps over it.
    if (packetSize > 0) packets_.push_back({processed, packetSize, startOnNewFragment, firstPartition});
    processed += packetSize;
    startOnNewFragment = used;
    beginning = false;
    if (used) ++partition;
  }
  return processed == size_ ? 0 : -1;
}

// Gives each partition smaller than the room the number of the packet it shares, and leaves -1 on
// those that must be handled alone. Each unbroken run of small partitions is solved separately,
// with the size bounds from earlier runs passed on as a starting point.
void VP8Packetizer::GroupSmallPartitions(int room, int overhead, std::vector<int>* decisions, int* minSize,
                                         int* maxSize) {
  const int count = static_cast<int>(lengths_.size());
  decisions->assign(count, -1);
  *minSize = -1;
  *maxSize = -1;
  int aggregates = 0;
  int i = 0;
  while (i < count) {
    if (lengths_[i] >= static_cast<uint32_t>(room)) {
      ++i;
      continue;
    }
    int last = i;
    while (last + 1 < count && lengths_[last + 1] < static_cast<uint32_t>(room)) ++last;
    PartitionAggregator aggregator(lengths_.data() + i, last - i + 1);
    if (*minSize >= 0 && *maxSize >= 0) aggregator.SetPriorBounds(*minSize, *maxSize);
    const std::vector<int> config = aggregator.BestConfiguration(room, overhead);
    aggregator.ComputeBounds(config, minSize, maxSize);
    for (int j = i; j <= last; ++j) (*decisions)[j] = aggregates + config[j - i];
    // Keeps numbers distinct across runs: a run configured as 0, 0, 1 uses two numbers, so the
    // next run starts at 2.
    aggregates += config.back() + 1;
    i = last + 1;
  }
}

// Groups small partitions first, then splits the large ones using the packet sizes the groups
// produced, so that fragments and groups come out similar in size.
int VP8Packetizer::PlanAggregatedPackets() {
  const int extension = ExtensionLength();
  if (maxPayloadLength_ < 1 + extension + 1 || !PartitionsValid()) return -1;
  const int overhead = 1 + extension;
  const int room = maxPayloadLength_ - overhead;
  std::vector<int> decisions;
  int minSize;
  int maxSize;
  GroupSmallPartitions(room, overhead, &decisions, &minSize, &maxSize);
  const int count = static_cast<int>(lengths_.size());
  uint32_t start = 0;
  int i = 0;
  while (i < count) {
    if (decisions[i] >= 0) {
      uint32_t sum = 0;
      // Neighbours with the same number are contiguous in the frame, so a single start and summed
      // length describe the packet.
      int j = i;
      while (j < count && decisions[j] == decisions[i]) sum += lengths_[j++];
      if (sum > 0) packets_.push_back({start, sum, true, i});
      start += sum;
      i = j;
      continue;
    }
    const int size = static_cast<int>(lengths_[i]);
    const int n = PartitionAggregator::FragmentCount(size, room, overhead, minSize, maxSize);
    // Rounded up so that n fragments cover the partition: 2500 bytes in 3 give 834, 834 and 832.
    // For tiny sizes the rounding can use up the bytes early, hence the check on left in the loop.
    const int fragment = (size + n - 1) / n;
    int left = size;
    for (int f = 0; f < n && left > 0; ++f) {
      const int part = std::min(fragment, left);
      packets_.push_back({start, static_cast<uint32_t>(part), f == 0, i});
      start += part;
      left -= part;
      if (part < minSize) minSize = part;
      if (part > maxSize) maxSize = part;
    }
    ++i;
  }
  return 0;
}

// Writes the optional fields in their wire order and collects their presence bits in xByte, which
// the caller places in front of them.
int VP8Packetizer::PutExtension(uint8_t* xByte, uint8_t* buffer, int capacity) const {
  int pos = 0;
  *xByte = 0;
  if (HasPictureId()) {
    *xByte |= kIBit;
    if (header_.pictureId <= 0x7F) {
      if (pos + 1 > capacity) return -1;
      buffer[pos++] = static_cast<uint8_t>(header_.pictureId & 0x7F);
    } else {
      if (pos + 2 > capacity) return -1;
      // The top bit announces a 15-bit id in two bytes: 300 (0x12C) is written as 0x81 0x2C.
      buffer[pos++] = static_cast<uint8_t>(0x80 | ((header_.pictureId >> 8) & 0x7F));
      buffer[pos++] = static_cast<uint8_t>(header_.pictureId & 0xFF);
    }
  }
  if (HasTl0PicIdx()) {
    if (pos + 1 > capacity) return -1;
    *xByte |= kLBit;
    buffer[pos++] = static_cast<uint8_t>(header_.tl0PicIdx);
  }
  if (HasTemporalIdx() || HasKeyIdx()) {
    if (pos + 1 > capacity) return -1;
    uint8_t tk = 0;
    if (HasTemporalIdx()) {
      *xByte |= kTBit;
      // Temporal index 2 with layer sync and key index 5 packs to 0x80 | 0x20 | 0x05 = 0xA5. Layer
      // sync is written only along with a temporal index.
      tk = static_cast<uint8_t>((header_.temporalIdx & 0x03) << 6);
      if (header_.layerSync) tk |= kYBit;
    }
    if (HasKeyIdx()) {
      *xByte |= kKBit;
      tk |= static_cast<uint8_t>(header_.keyIdx & 0x1F);
    }
    buffer[pos++] = tk;
  }
  return pos;
}

int VP8Packetizer::WritePacket(const PlannedPacket& packet, uint8_t* buffer, int capacity) const {
  const int extension = ExtensionLength();
  // Checked before the first write, so a packet that does not fit leaves the buffer untouched.
  if (capacity < 1 + extension + static_cast<int>(packet.size)) return -1;
  uint8_t first = 0;
  if (extension > 0) first |= kXBit;
  if (header_.nonReference) first |= kNBit;
  if (packet.firstFragment) first |= kSBit;
  first |= static_cast<uint8_t>(packet.partition & kPartIdMask);
  buffer[0] = first;
  int pos = 1;
  if (extension > 0) {
    const int written = PutExtension(&buffer[1], buffer + 2, capacity - 2);
    if (written < 0) return -1;
    pos += 1 + written;
  }
  std::copy(payload_ + packet.start, payload_ + packet.start + packet.size, buffer + pos);
  return pos + static_cast<int>(packet.size);
}

RTPPayloadParser::RTPPayloadParser(RtpVideoCodecType type, const uint8_t* data, uint16_t length, int32_t id)
    : type_(type), data_(data), length_(length), id_(id) {}

bool RTPPayloadParser::Parse(RTPPayload& parsed) const {
  parsed.type = type_;
  if (type_ != kRtpVp8Video || !data_) return false;
  // The key index outlives the reset: a caller that reuses the record keeps the last one seen when
  // a packet carries none. hasKeyIdx tells whether this packet had it.
  const int32_t keyIdx = parsed.vp8.keyIdx;
  parsed.frameType = kRtpInterFrame;
  parsed.vp8 = RTPPayloadVP8{};
  parsed.vp8.keyIdx = keyIdx;
  RTPPayloadVP8& vp8 = parsed.vp8;
  const uint8_t* p = data_;
  const uint8_t* end = data_ + length_;
  if (p >= end) return false;
  vp8.nonReferenceFrame = (*p & kNBit) != 0;
  vp8.beginningOfPartition = (*p & kSBit) != 0;
  vp8.partitionID = *p & kPartIdMask;
  if (vp8.partitionID > kMaxPartitionId) return false;
  const bool extended = (*p & kXBit) != 0;
  ++p;
  if (extended) {
    if (p >= end) return false;
    const uint8_t x = *p++;
    vp8.hasPictureID = (x & kIBit) != 0;
    vp8.hasTl0PicIdx = (x & kLBit) != 0;
    vp8.hasTID = (x & kTBit) != 0;
    vp8.hasKeyIdx = (x & kKBit) != 0;
    if (vp8.hasPictureID) {
      if (p >= end) return false;
      if (*p & 0x80) {
        if (end - p < 2) return false;
        vp8.pictureID = ((p[0] & 0x7F) << 8) | p[1];
        p += 2;
      } else {
        vp8.pictureID = *p++ & 0x7F;
      }
    }
    if (vp8.hasTl0PicIdx) {
      if (p >= end) return false;
      vp8.tl0PicIdx = *p++;
    }
    // Both indices share one byte, so it is present if either flag is set and is skipped once.
    if (vp8.hasTID || vp8.hasKeyIdx) {
      if (p >= end) return false;
      if (vp8.hasTID) {
        vp8.tID = (*p >> 6) & 0x03;
        vp8.layerSync = (*p & kYBit) ? 1 : 0;
      }
      if (vp8.hasKeyIdx) vp8.keyIdx = *p & 0x1F;
      ++p;
    }
  }
  // A descriptor with no frame data behind it is rejected, which also makes the read of the first
  // payload byte below valid.
  if (p >= end) {
    Trace::Write(kTraceError, kTraceRtpRtcp, id_, "Error parsing VP8 payload descriptor; payload too short");
    return false;
  }
  vp8.data = p;
  vp8.dataLength = static_cast<uint16_t>(end - p);
  // Only the start of partition 0 holds the VP8 frame tag, whose lowest bit is 0 for a key frame.
  // Later packets of a key frame therefore still report kRtpInterFrame.
  if (vp8.beginningOfPartition && vp8.partitionID == 0) {
    parsed.frameType = (*p & 0x01) ? kRtpInterFrame : kRtpKeyFrame;
    if (parsed.frameType == kRtpKeyFrame) {
      // A key frame starts with a 3-byte tag, a 3-byte start code and two 16-bit dimensions. The
      // low 14 bits of each are the size, the top two a scaling hint: bytes 0x80 0x02 give 640.
      if (vp8.dataLength < 10) return false;
      vp8.frameWidth = ((p[7] << 8) | p[6]) & 0x3FFF;
      vp8.frameHeight = ((p[9] << 8) | p[8]) & 0x3FFF;
    }
  }
  return true;
}

}  // namespace vox
