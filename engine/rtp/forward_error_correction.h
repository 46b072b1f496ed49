// Generic forward error correction for RTP (RFC 5109 ULPFEC, one protection
// level). The encoder XORs subsets of a group of media packets into FEC
// packets whose level-0 mask names the subset; the decoder keeps the FEC and
// media packets it has seen and rebuilds a media packet whenever an FEC
// packet misses exactly one of the packets it protects.
#pragma once
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "engine/rtp/rtp_callbacks.h"

namespace vox {

constexpr uint16_t kFecPacketBufferSize = 1500;
constexpr int kFecMaxMediaPackets = 48;
constexpr int kFecRtpHeaderSize = 12;
constexpr int kFecHeaderSize = 10;
constexpr int kFecLevel0HeaderSizeShort = 4;  // 2-byte mask (L = 0)
constexpr int kFecLevel0HeaderSizeLong = 8;   // 6-byte mask (L = 1)
constexpr int kFecMaskSizeShort = 2;
constexpr int kFecMaskSizeLong = 6;
constexpr int kFecTransportOverhead = 28;

struct FecPacket {
  uint16_t length = 0;
  uint8_t data[kFecPacketBufferSize];
};
using FecPacketRef = std::shared_ptr<FecPacket>;

// Decoder input. A media packet holds the whole RTP packet; an FEC packet
// holds the FEC payload (FEC header onward) and the SSRC of its carrier.
struct FecReceivedPacket {
  uint16_t seqNum = 0;
  uint32_t ssrc = 0;
  bool isFec = false;
  FecPacketRef pkt;
};

// A media packet the decoder knows, received or rebuilt.
struct FecRecoveredPacket {
  uint16_t seqNum = 0;
  bool wasRecovered = false;
  bool returned = false;
  uint8_t lengthRecovery[2] = {0, 0};
  FecPacketRef pkt;
};

using FecReceivedList = std::list<FecReceivedPacket>;
using FecRecoveredList = std::list<std::unique_ptr<FecRecoveredPacket>>;

// Packet masks: entry (k, m) holds m rows for k media packets and m FEC
// packets; rows are 2 bytes wide for k <= 16, else 6; bit 7 of byte 0 is the
// first media packet.
class FecMaskTable {
 public:
  // Rows of the random table (k = 1..48) or the bursty table (k = 1..12);
  // m = 1..k. Null outside the table.
  static const uint8_t* Mask(FecMaskKind kind, int k, int m);
  static int RowWidth(int k) { return k > 16 ? kFecMaskSizeLong : kFecMaskSizeShort; }
};

// Later of two 16-bit sequence numbers, with wrap-around.
uint16_t SeqNumNewer(uint16_t a, uint16_t b);
bool SeqNumLessThan(uint16_t x, uint16_t y);

class ForwardErrorCorrection {
 public:
  explicit ForwardErrorCorrection(int32_t id);
  virtual ~ForwardErrorCorrection();
  ForwardErrorCorrection(const ForwardErrorCorrection&) = delete;
  ForwardErrorCorrection& operator=(const ForwardErrorCorrection&) = delete;

  // FEC over one group of media packets (whole RTP packets, consecutive or
  // increasing sequence numbers). The output points into buffers owned here,
  // valid until the next call. 0 or -1 (output left empty).
  int32_t GenerateFEC(const std::list<FecPacket*>& mediaPackets, uint8_t protectionFactor, int numImportantPackets,
                      bool useUnequalProtection, FecMaskKind maskType, std::list<FecPacket*>* fecPackets);
  static int FecPacketCount(int numMediaPackets, int protectionFactor);
  static uint16_t OverheadPerPacket() { return kFecHeaderSize + kFecLevel0HeaderSizeLong; }

  // Takes every received packet (the list is emptied) and adds received and
  // rebuilt media packets to `recovered`, which the caller owns. Returns 0.
  int32_t ProcessReceived(FecReceivedList* received, FecRecoveredList* recovered);
  // Frees every recovered packet and every stored FEC entry.
  void Reset(FecRecoveredList* recovered);

  size_t StoredFecCount() const { return fecList_.size(); }

 private:
  struct ProtectedSlot {
    uint16_t seqNum;
    FecPacketRef pkt;
  };
  struct StoredEntry {
    uint16_t seqNum = 0;
    uint32_t ssrc = 0;
    FecPacketRef pkt;
    std::vector<ProtectedSlot> slots;
  };

  int FitMasksToSequenceGaps(const std::list<FecPacket*>& media, const uint8_t* masks, int rows, int width,
                             std::vector<uint8_t>* fitted, int* fittedWidth);
  void XorMediaIntoFec(const std::list<FecPacket*>& media, const uint8_t* masks, int width, int columns,
                       int numFec, bool lBit);
  void WriteFecHeaders(const std::list<FecPacket*>& media, const uint8_t* masks, int width, int numFec, bool lBit);

  void InsertReceivedMedia(FecReceivedPacket& rx, FecRecoveredList* recovered);
  void InsertFecPacket(FecReceivedPacket& rx, FecRecoveredList* recovered);
  static void InsertSorted(FecRecoveredList* recovered, std::unique_ptr<FecRecoveredPacket> p);
  void AttachToFecEntries(const FecRecoveredPacket& p);
  void RecoverWhilePossible(FecRecoveredList* recovered);
  std::unique_ptr<FecRecoveredPacket> RebuildPacket(const StoredEntry& entry);
  static void TrimRecoveredList(FecRecoveredList* recovered);

  const int32_t id_;
  FecPacket generated_[kFecMaxMediaPackets];
  std::list<std::unique_ptr<StoredEntry>> fecList_;
};

}  // namespace vox
