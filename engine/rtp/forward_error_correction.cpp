/*
 * Builds XOR parity packets over a group of RTP packets and uses them to rebuild lost ones. On the
 * sending side GenerateFEC picks mask rows from tables built once, moves their columns where
 * sequence numbers have gaps, XORs the media into its own buffers and then writes the headers. On
 * the receiving side ProcessReceived links media packets and stored FEC entries to each other by
 * sequence number, whichever comes first, and rebuilds until no entry misses exactly one packet.
 * The entries live here between calls, while the list of known media packets belongs to the
 * caller, so both must be cleared together through Reset.
 */
#include "engine/rtp/forward_error_correction.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/rtp/rtp_utility.h"
#include "engine/voice/trace.h"

namespace vox {

namespace {

constexpr const char* kGenerate = "vox::ForwardErrorCorrection::GenerateFEC";
// Larger groups have no bursty table; GenerateFEC falls back to the random one for them.
constexpr int kMaxBurstyMedia = 12;
constexpr int kMaxFecEntries = 48;
constexpr int kMaxRecovered = 48;

// The mask tables, built once from fixed rules:
//  random, one row:  the row protects every media packet.
//  random, two rows: the first protects every packet, the second the
//                    packets at even positions (1st, 3rd, ...).
//  random, m >= 3:   row r protects the packets j with j mod m = r or
//                    (j + 1) mod m = r, so each packet sits in two rows;
//                    the rows are then ordered by falling mask value.
//  bursty:           row r protects the packets j with j mod m = r, and
//                    for r >= 1 also those with (j + 1) mod m = r; with as
//                    many rows as packets, row 1 protects packet 1 alone and
//                    row r packets r - 1 and r.
class MaskTables {
 public:
  MaskTables() {
    Build(kFecMaskRandom, kFecMaxMediaPackets, &random_, &randomOffsets_);
    Build(kFecMaskBursty, kMaxBurstyMedia, &bursty_, &burstyOffsets_);
  }
  // The table covers 1 <= m <= k only, as there are never more FEC packets than media packets;
  // anything else gives null, which callers must not copy from.
  const uint8_t* Get(FecMaskKind kind, int k, int m) const {
    const int maxK = kind == kFecMaskBursty ? kMaxBurstyMedia : kFecMaxMediaPackets;
    if (k < 1 || k > maxK || m < 1 || m > k) return nullptr;
    const auto& offsets = kind == kFecMaskBursty ? burstyOffsets_ : randomOffsets_;
    const auto& data = kind == kFecMaskBursty ? bursty_ : random_;
    return data.data() + offsets[Index(k, m)];
  }

 private:
  // Numbers the (k, m) pairs as a triangle: k = 1 takes place 0, k = 2 places 1 and 2, k = 3
  // places 3 to 5, so (3, 2) is at 3 + 1 = 4.
  static size_t Index(int k, int m) { return static_cast<size_t>((k - 1) * k / 2 + (m - 1)); }

  // Appends the rows of each (k, m) back to back and notes where they start, since row width and
  // row count differ between entries.
  static void Build(FecMaskKind kind, int maxK, std::vector<uint8_t>* data, std::vector<size_t>* offsets) {
    offsets->assign(Index(maxK, maxK) + 1, 0);
    for (int k = 1; k <= maxK; ++k) {
      const int width = FecMaskTable::RowWidth(k);
      for (int m = 1; m <= k; ++m) {
        (*offsets)[Index(k, m)] = data->size();
        std::vector<std::vector<uint8_t>> rows(static_cast<size_t>(m), std::vector<uint8_t>(width, 0));
        for (int r = 0; r < m; ++r) {
          for (int j = 0; j < k; ++j) {
            bool set;
            if (kind == kFecMaskRandom && m == 1)
              set = true;
            else if (kind == kFecMaskRandom && m == 2)
              set = r == 0 || j % 2 == 0;
            else if (kind == kFecMaskRandom)
              set = j % m == r || (j + 1) % m == r;
            else
              set = j % m == r || (r >= 1 && (j + 1) % m == r);
            // Column 9, for example, is bit 0x40 of byte 1.
            if (set) rows[r][j / 8] |= static_cast<uint8_t>(0x80 >> (j % 8));
          }
        }
        // Rows compare byte by byte. For k = 4, m = 3 the rules give 1011, 1101, 0110, which are
        // stored as 1101, 1011, 0110.
        if (kind == kFecMaskRandom && m >= 3) std::sort(rows.begin(), rows.end(), std::greater<>());
        for (const auto& row : rows) data->insert(data->end(), row.begin(), row.end());
      }
    }
  }

  // Row bytes of all entries in one block; the offsets beside it are looked up through Index. Get
  // hands out pointers into the block, so it must not change after the constructor.
  std::vector<uint8_t> random_;
  std::vector<size_t> randomOffsets_;
  std::vector<uint8_t> bursty_;
  std::vector<size_t> burstyOffsets_;
};

// Built on the first call; C++ makes that initialization happen once even when several threads
// arrive together, and the tables are only read afterwards.
const MaskTables& Tables() {
  static const MaskTables tables;
  return tables;
}

bool MaskBit(const uint8_t* row, int column) { return (row[column / 8] >> (7 - column % 8)) & 1; }

}  // namespace

const uint8_t* FecMaskTable::Mask(FecMaskKind kind, int k, int m) { return Tables().Get(kind, k, m); }

// A wrap is assumed only when one number is below 0x00FF and the other above 0xFF00: for 0xFFFE
// and 3 the result is 3. In all other cases the larger number is the later one.
uint16_t SeqNumNewer(uint16_t a, uint16_t b) {
  const bool wrap = (a < 0x00FF && b > 0xFF00) || (a > 0xFF00 && b < 0x00FF);
  if (!wrap) return b > a ? b : a;
  return b < a ? b : a;
}

// The inequality test keeps the order strict: SeqNumNewer returns y for equal numbers too.
bool SeqNumLessThan(uint16_t x, uint16_t y) { return x != y && SeqNumNewer(x, y) == y; }

ForwardErrorCorrection::ForwardErrorCorrection(int32_t id) : id_(id) {}

ForwardErrorCorrection::~ForwardErrorCorrection() = default;

// Rounds numMediaPackets * protectionFactor / 256 to the nearest whole number, but gives at least
// one packet for a factor above 0. Ten packets at factor 64 give (640 + 128) >> 8 = 3; at factor 5
// the 0 is raised to 1. A factor up to 255 never gives more FEC than media packets, so the count
// fits both the mask tables and generated_.
int ForwardErrorCorrection::FecPacketCount(int numMediaPackets, int protectionFactor) {
  int n = (numMediaPackets * protectionFactor + 128) >> 8;
  if (protectionFactor > 0 && n == 0) n = 1;
  return n;
}

// All input checks come before the first write, so a failed call leaves the output list and the
// buffers of the previous call as they were.
int32_t ForwardErrorCorrection::GenerateFEC(const std::list<FecPacket*>& media, uint8_t protectionFactor,
                                            int numImportantPackets, bool useUnequalProtection,
                                            FecMaskKind maskType, std::list<FecPacket*>* fecPackets) {
  const int numMedia = static_cast<int>(media.size());
  if (numMedia == 0) {
    Trace::Write(kTraceError, kTraceRtpRtcp, id_, "%s media packet list is empty", kGenerate);
    return -1;
  }
  if (!fecPackets || !fecPackets->empty()) {
    Trace::Write(kTraceError, kTraceRtpRtcp, id_, "%s FEC packet list is not empty", kGenerate);
    return -1;
  }
  if (numMedia > kFecMaxMediaPackets) {
    Trace::Write(kTraceError, kTraceRtpRtcp, id_, "%s can only protect %d media packets per frame; %d requested",
                 kGenerate, kFecMaxMediaPackets, numMedia);
    return -1;
  }
  if (numImportantPackets > numMedia) {
    Trace::Write(kTraceError, kTraceRtpRtcp, id_,
                 "Number of important packets (%d) greater than number of media packets (%d)", numImportantPackets,
                 numMedia);
    return -1;
  }
  if (numImportantPackets < 0) {
    Trace::Write(kTraceError, kTraceRtpRtcp, id_, "Number of important packets (%d) less than zero",
                 numImportantPackets);
    return -1;
  }
  // Reserves room for the long header, because the mask size is not yet known here: 1500 - 18 - 28
  // = 1454 bytes at most per media packet.
  const int maxMediaLength = kFecPacketBufferSize - OverheadPerPacket() - kFecTransportOverhead;
  for (const FecPacket* p : media) {
    if (p->length < kFecRtpHeaderSize) {
      Trace::Write(kTraceError, kTraceRtpRtcp, id_, "%s media packet (%d bytes) is smaller than RTP header",
                   kGenerate, p->length);
      return -1;
    }
    if (p->length > maxMediaLength) {
      Trace::Write(kTraceError, kTraceRtpRtcp, id_, "%s media packet (%d bytes) with overhead is larger than MTU(%d)",
                   kGenerate, p->length, kFecPacketBufferSize);
      return -1;
    }
  }

  const int numFec = FecPacketCount(numMedia, protectionFactor);
  // A factor of 0 is a success with an empty output list.
  if (numFec == 0) return 0;
  // XorMediaIntoFec XORs into these buffers, so they must start at zero. This is also where the
  // packets handed out by the previous call lose their content.
  for (int i = 0; i < numFec; ++i) {
    generated_[i].length = 0;
    std::memset(generated_[i].data, 0, sizeof generated_[i].data);
  }

  const int width = FecMaskTable::RowWidth(numMedia);
  // Sized for the widest rows, though rows are packed at a stride of width bytes.
  std::vector<uint8_t> masks(static_cast<size_t>(numFec) * kFecMaskSizeLong, 0);
  const FecMaskKind kind = maskType == kFecMaskBursty && numMedia <= kMaxBurstyMedia ? kFecMaskBursty : kFecMaskRandom;
  if (!useUnequalProtection || numImportantPackets == 0) {
    std::memcpy(masks.data(), FecMaskTable::Mask(kind, numMedia, numFec), static_cast<size_t>(numFec) * width);
  } else {
    // At most half of the FEC packets go to the important ones, so at least one row always covers
    // the whole group. With 5 FEC packets and 3 important ones, 2 rows protect the important and 3
    // rows all; a single FEC packet covers all.
    int important = std::min(numImportantPackets, static_cast<int>(0.5 * numFec));
    if (numFec == 1 && numMedia > 2 * numImportantPackets) important = 0;
    if (important > 0) {
      // The important packets are the first ones of the list, as these rows start at column 0.
      const uint8_t* rows = FecMaskTable::Mask(kind, numImportantPackets, important);
      const int rowWidth = FecMaskTable::RowWidth(numImportantPackets);
      // A row for few important packets may be 2 bytes wide where the group's rows take 6; the
      // bytes after it stay zero, so later packets are not covered by it.
      for (int r = 0; r < important; ++r) std::memcpy(&masks[r * width], rows + r * rowWidth, rowWidth);
    }
    const uint8_t* rest = FecMaskTable::Mask(kind, numMedia, numFec - important);
    std::memcpy(&masks[important * width], rest, static_cast<size_t>(numFec - important) * width);
  }

  std::vector<uint8_t> fitted;
  int fittedWidth = width;
  // Leaves fitted empty when the numbers have no gap, and the table masks are then used as they
  // are.
  const int columns = FitMasksToSequenceGaps(media, masks.data(), numFec, width, &fitted, &fittedWidth);
  const uint8_t* useMasks = fitted.empty() ? masks.data() : fitted.data();
  // Decided by the columns and not by the packet count: three packets numbered 100, 101 and 120
  // span 21 columns and need the long mask.
  const bool lBit = columns > 16;
  // The XOR must run first: WriteFecHeaders overwrites the top two bits of byte 0 and needs the
  // final lengths.
  XorMediaIntoFec(media, useMasks, fittedWidth, columns, numFec, lBit);
  WriteFecHeaders(media, useMasks, fittedWidth, numFec, lBit);
  for (int i = 0; i < numFec; ++i) fecPackets->push_back(&generated_[i]);
  return 0;
}

// With gaps in the group's sequence numbers each media packet's column moves
// to its distance from the first packet; missing numbers get zero columns.
// Columns never pass the 48th: later packets stay unprotected.
int ForwardErrorCorrection::FitMasksToSequenceGaps(const std::list<FecPacket*>& media, const uint8_t* masks,
                                                   int rows, int width, std::vector<uint8_t>* fitted,
                                                   int* fittedWidth) {
  const int count = static_cast<int>(media.size());
  if (count <= 1) return count;
  const uint16_t first = BufferToUWord16(media.front()->data + 2);
  const uint16_t last = BufferToUWord16(media.back()->data + 2);
  // The 16-bit subtraction carries over a wrap: for 65534, 65535 and 1 the span is 3, so the three
  // packets take columns 0, 1 and 3, and 4 columns are returned.
  const uint16_t span = static_cast<uint16_t>(last - first);
  if (span == count - 1) return count;
  *fittedWidth = span < 16 ? kFecMaskSizeShort : kFecMaskSizeLong;
  fitted->assign(static_cast<size_t>(rows) * *fittedWidth, 0);
  int column = 0;
  int index = 0;
  uint16_t prev = first;
  int columns = 0;
  for (const FecPacket* p : media) {
    const uint16_t seq = BufferToUWord16(p->data + 2);
    if (index > 0) {
      // A number that goes backwards turns into a very large step, so it ends the loop just as a
      // too wide gap or a repeated number does.
      const uint16_t step = static_cast<uint16_t>(seq - prev);
      if (step == 0 || column + step >= kFecMaxMediaPackets) break;
      column += step;
    }
    if (column >= *fittedWidth * 8) break;
    for (int r = 0; r < rows; ++r) {
      // The bit is read at the packet's place in the list and set at its distance from the first
      // packet.
      if (MaskBit(masks + r * width, index))
        (*fitted)[r * *fittedWidth + column / 8] |= static_cast<uint8_t>(0x80 >> (column % 8));
    }
    columns = column + 1;
    prev = seq;
    ++index;
  }
  return columns;
}

// Fills each FEC packet from the media packets its row names. Bytes 2 and 3 are left out because
// they will hold the base number, and the SSRC because the receiver takes it from the packet that
// carried the FEC.
void ForwardErrorCorrection::XorMediaIntoFec(const std::list<FecPacket*>& media, const uint8_t* masks, int width,
                                             int columns, int numFec, bool lBit) {
  const int headerSize = kFecHeaderSize + (lBit ? kFecLevel0HeaderSizeLong : kFecLevel0HeaderSizeShort);
  const uint16_t first = BufferToUWord16(media.front()->data + 2);
  for (int i = 0; i < numFec; ++i) {
    FecPacket& fec = generated_[i];
    const uint8_t* row = masks + i * width;
    int length = headerSize;
    int previous = -1;
    for (const FecPacket* p : media) {
      const int column = static_cast<uint16_t>(BufferToUWord16(p->data + 2) - first);
      // Stops at the packets FitMasksToSequenceGaps left without a column, so mask and content
      // name the same packets.
      if (column >= columns || column <= previous) break;
      previous = column;
      if (!MaskBit(row, column)) continue;
      // Everything after the fixed 12-byte RTP header counts as payload here, including header
      // extensions and contributing sources.
      const int payload = p->length - kFecRtpHeaderSize;
      fec.data[0] ^= p->data[0];
      fec.data[1] ^= p->data[1];
      for (int b = 4; b < 8; ++b) fec.data[b] ^= p->data[b];
      // The XOR of the payload lengths lets the receiver work out the length of the lost packet.
      fec.data[8] ^= static_cast<uint8_t>(payload >> 8);
      fec.data[9] ^= static_cast<uint8_t>(payload);
      for (int b = 0; b < payload; ++b) fec.data[headerSize + b] ^= p->data[kFecRtpHeaderSize + b];
      // The longest protected packet sets the length; shorter ones act as if padded with zeros.
      length = std::max(length, payload + headerSize);
    }
    fec.length = static_cast<uint16_t>(length);
  }
}

void ForwardErrorCorrection::WriteFecHeaders(const std::list<FecPacket*>& media, const uint8_t* masks, int width,
                                             int numFec, bool lBit) {
  const int maskSize = lBit ? kFecMaskSizeLong : kFecMaskSizeShort;
  const int headerSize = kFecHeaderSize + (lBit ? kFecLevel0HeaderSizeLong : kFecLevel0HeaderSizeShort);
  for (int i = 0; i < numFec; ++i) {
    FecPacket& fec = generated_[i];
    // Bit 7 is cleared and bit 6 tells the mask size. Both held the XOR of the RTP version bits,
    // which RebuildPacket therefore sets anew.
    fec.data[0] &= 0x7F;
    if (lBit)
      fec.data[0] |= 0x40;
    else
      fec.data[0] &= 0xBF;
    // The first packet's sequence number is the base that mask column 0 stands for.
    fec.data[2] = media.front()->data[2];
    fec.data[3] = media.front()->data[3];
    AssignUWord16ToBuffer(fec.data + 10, static_cast<uint16_t>(fec.length - headerSize));
    // A 2-byte row under a long mask keeps its place; the rest stays zero.
    std::memcpy(fec.data + 12, masks + i * width, std::min(width, maskSize));
  }
}

int32_t ForwardErrorCorrection::ProcessReceived(FecReceivedList* received, FecRecoveredList* recovered) {
  if (!received || !recovered) return 0;
  // When the list is full and the new packets lie more than 48 numbers from its last one, the
  // stream has jumped, and the old packets and FEC entries are dropped.
  if (!received->empty() && recovered->size() == kMaxRecovered) {
    const int diff = static_cast<int>(received->front().seqNum) - static_cast<int>(recovered->back()->seqNum);
    if (std::abs(diff) > kMaxRecovered) Reset(recovered);
  }
  for (FecReceivedPacket& rx : *received) {
    if (rx.isFec)
      InsertFecPacket(rx, recovered);
    else
      InsertReceivedMedia(rx, recovered);
  }
  received->clear();
  // Trimming before recovery loses nothing that stored entries need, as their slots share
  // ownership of the packets.
  TrimRecoveredList(recovered);
  RecoverWhilePossible(recovered);
  return 0;
}

// Also clears the stored FEC entries, whose slots would otherwise keep the old packets alive and
// match them to new numbers.
void ForwardErrorCorrection::Reset(FecRecoveredList* recovered) {
  if (recovered) recovered->clear();
  fecList_.clear();
}

// Searches from the back, so a packet that arrives in order is placed after one comparison.
void ForwardErrorCorrection::InsertSorted(FecRecoveredList* recovered, std::unique_ptr<FecRecoveredPacket> p) {
  auto it = recovered->end();
  while (it != recovered->begin()) {
    auto prev = std::prev(it);
    if (!SeqNumLessThan(p->seqNum, (*prev)->seqNum)) break;
    it = prev;
  }
  recovered->insert(it, std::move(p));
}

// The list is sorted, so the packets dropped from the front are the oldest.
void ForwardErrorCorrection::TrimRecoveredList(FecRecoveredList* recovered) {
  while (recovered->size() > kMaxRecovered) recovered->pop_front();
}

void ForwardErrorCorrection::InsertReceivedMedia(FecReceivedPacket& rx, FecRecoveredList* recovered) {
  // The parity code subtracts 12 from the length of each linked packet, so anything shorter must
  // not get in.
  if (!rx.pkt || rx.pkt->length < kFecRtpHeaderSize) return;
  // Drops repeats, including a late original whose packet has already been rebuilt.
  for (const auto& p : *recovered)
    if (p->seqNum == rx.seqNum) return;
  auto entry = std::make_unique<FecRecoveredPacket>();
  entry->seqNum = rx.seqNum;
  entry->wasRecovered = false;
  // Media that arrived starts as returned, while RebuildPacket leaves the flag false for what it
  // rebuilds.
  entry->returned = true;
  entry->pkt = rx.pkt;
  // Must come before InsertSorted, which takes the entry away.
  AttachToFecEntries(*entry);
  InsertSorted(recovered, std::move(entry));
}

void ForwardErrorCorrection::AttachToFecEntries(const FecRecoveredPacket& p) {
  for (auto& entry : fecList_) {
    for (ProtectedSlot& slot : entry->slots) {
      if (slot.seqNum == p.seqNum) slot.pkt = p.pkt;
    }
  }
}

// Checks an FEC packet, turns its mask into a list of protected sequence numbers and stores it.
// RebuildPacket relies on these checks and does not repeat them.
void ForwardErrorCorrection::InsertFecPacket(FecReceivedPacket& rx, FecRecoveredList* recovered) {
  if (!rx.pkt) return;
  for (const auto& entry : fecList_)
    if (entry->seqNum == rx.seqNum) return;
  const FecPacket& fec = *rx.pkt;
  // The short header must be present before its bytes are read; the long one is checked once the L
  // bit is known.
  if (fec.length < kFecHeaderSize + kFecLevel0HeaderSizeShort) return;
  const bool lBit = (fec.data[0] & 0x40) != 0;
  const int headerSize = kFecHeaderSize + (lBit ? kFecLevel0HeaderSizeLong : kFecLevel0HeaderSizeShort);
  if (fec.length < headerSize) return;
  // The protected bytes must lie inside the FEC payload.
  if (BufferToUWord16(fec.data + 10) > fec.length - headerSize) return;
  const int maskSize = lBit ? kFecMaskSizeLong : kFecMaskSizeShort;
  auto entry = std::make_unique<StoredEntry>();
  entry->seqNum = rx.seqNum;
  entry->ssrc = rx.ssrc;
  entry->pkt = rx.pkt;
  const uint16_t base = BufferToUWord16(fec.data + 2);
  // Each set bit becomes one slot: with base 100, bit 0x20 of mask byte 1 stands for 100 + 8 + 2 =
  // 110. The cast wraps numbers past 65535.
  for (int b = 0; b < maskSize; ++b) {
    for (int j = 0; j < 8; ++j) {
      if (fec.data[12 + b] & (0x80 >> j))
        entry->slots.push_back({static_cast<uint16_t>(base + 8 * b + j), nullptr});
    }
  }
  if (entry->slots.empty()) {
    Trace::Write(kTraceWarning, kTraceRtpRtcp, id_, "FEC packet %u has an all-zero packet mask.", rx.seqNum);
    return;
  }
  // Links the media that came before this FEC packet; media that comes later is linked by
  // AttachToFecEntries.
  for (ProtectedSlot& slot : entry->slots) {
    for (const auto& p : *recovered) {
      if (p->seqNum == slot.seqNum) {
        slot.pkt = p->pkt;
        break;
      }
    }
  }
  auto it = fecList_.end();
  while (it != fecList_.begin()) {
    auto prev = std::prev(it);
    if (!SeqNumLessThan(entry->seqNum, (*prev)->seqNum)) break;
    it = prev;
  }
  fecList_.insert(it, std::move(entry));
  // Keeps the memory bounded: the entry with the oldest sequence number goes first.
  if (fecList_.size() > kMaxFecEntries) fecList_.pop_front();
}

// Entries missing two or more packets wait for later media, those missing one are used up, and
// those missing none are dropped as they have nothing left to give.
void ForwardErrorCorrection::RecoverWhilePossible(FecRecoveredList* recovered) {
  auto it = fecList_.begin();
  while (it != fecList_.end()) {
    int missing = 0;
    for (const ProtectedSlot& slot : (*it)->slots) {
      if (!slot.pkt && ++missing >= 2) break;
    }
    if (missing >= 2) {
      ++it;
      continue;
    }
    if (missing == 1) {
      // The packet must be built before the erase, which frees the entry it is read from.
      std::unique_ptr<FecRecoveredPacket> rebuilt = RebuildPacket(**it);
      it = fecList_.erase(it);
      if (rebuilt) {
        bool known = false;
        for (const auto& p : *recovered) known = known || p->seqNum == rebuilt->seqNum;
        if (!known) {
          AttachToFecEntries(*rebuilt);
          InsertSorted(recovered, std::move(rebuilt));
          TrimRecoveredList(recovered);
        }
      }
      // A rebuilt packet may fill a slot in an entry already passed, so the scan starts over. If A
      // misses 5 and 6 and B misses only 6, B gives 6 and then A gives 5. Each restart follows an
      // erase, so the loop ends.
      it = fecList_.begin();
      continue;
    }
    it = fecList_.erase(it);
  }
}

// Expects an entry with exactly one empty slot. XORing the parity with every packet present
// cancels them out and leaves the missing one.
std::unique_ptr<FecRecoveredPacket> ForwardErrorCorrection::RebuildPacket(const StoredEntry& entry) {
  const FecPacket& fec = *entry.pkt;
  const bool lBit = (fec.data[0] & 0x40) != 0;
  const int headerSize = kFecHeaderSize + (lBit ? kFecLevel0HeaderSizeLong : kFecLevel0HeaderSizeShort);
  const uint16_t protectionLength = BufferToUWord16(fec.data + 10);

  auto out = std::make_unique<FecRecoveredPacket>();
  out->pkt = std::make_shared<FecPacket>();
  FecPacket& p = *out->pkt;
  std::memset(p.data, 0, sizeof p.data);
  out->wasRecovered = true;
  out->returned = false;
  p.data[0] = fec.data[0];
  p.data[1] = fec.data[1];
  std::memcpy(p.data + 4, fec.data + 4, 4);
  out->lengthRecovery[0] = fec.data[8];
  out->lengthRecovery[1] = fec.data[9];
  // InsertFecPacket has made sure that this many bytes follow the header.
  std::memcpy(p.data + kFecRtpHeaderSize, fec.data + headerSize, protectionLength);
  // The parity does not cover the SSRC, so it comes from the packet that carried the FEC.
  AssignUWord32ToBuffer(p.data + 8, entry.ssrc);

  for (const ProtectedSlot& slot : entry.slots) {
    if (!slot.pkt) {
      // The empty slot supplies the sequence number, which the parity does not hold either.
      out->seqNum = slot.seqNum;
      continue;
    }
    const FecPacket& m = *slot.pkt;
    p.data[0] ^= m.data[0];
    p.data[1] ^= m.data[1];
    for (int b = 4; b < 8; ++b) p.data[b] ^= m.data[b];
    // With payloads of 100 and 60 bytes the FEC holds 100 ^ 60 = 88; if the first is lost, 88 ^ 60
    // gives 100 again, and the packet is 112 bytes long.
    const int payload = m.length - kFecRtpHeaderSize;
    out->lengthRecovery[0] ^= static_cast<uint8_t>(payload >> 8);
    out->lengthRecovery[1] ^= static_cast<uint8_t>(payload);
    for (int b = kFecRtpHeaderSize; b < m.length; ++b) p.data[b] ^= m.data[b];
  }
  // Sets the two top bits to RTP version 2, since the FEC header used them for its own flags.
  p.data[0] = static_cast<uint8_t>((p.data[0] | 0x80) & 0xBF);
  AssignUWord16ToBuffer(p.data + 2, out->seqNum);
  const int length = BufferToUWord16(out->lengthRecovery) + kFecRtpHeaderSize;
  // Mismatched or damaged input can give any 16-bit length. It is checked as an int, before it is
  // narrowed, and the caller drops the entry on null.
  if (length > kFecPacketBufferSize) {
    Trace::Write(kTraceWarning, kTraceRtpRtcp, id_, "%s recovered packet %u of %d bytes is too long; dropped",
                 "vox::ForwardErrorCorrection::RebuildPacket", out->seqNum, length);
    return nullptr;
  }
  p.length = static_cast<uint16_t>(length);
  return out;
}

}  // namespace vox
