// Copies of sent RTP packets in a ring of fixed capacity, for resending on
// NACK and for the paced send queue.
#pragma once
#include <cstdint>
#include <vector>

namespace vox {

class Clock;
class CriticalSection;

// How a packet is kept: 0 not stored, 1 stored but never resent, 2 stored and
// resendable.
enum PacketStorageKind : int32_t {
  kDontStore = 0,
  kDontRetransmit = 1,
  kAllowRetransmission = 2,
};

class SentPacketHistory {
 public:
  explicit SentPacketHistory(Clock* clock);
  ~SentPacketHistory();

  // Enabling with a capacity of 0 is refused (-1): the ring would have no
  // slot to store into. Enabling while on keeps the old capacity and contents.
  int32_t SetStorePacketsStatus(bool enable, uint16_t number);
  bool StorePackets() const;

  // 0 when stored or not to be stored, -1 when longer than maxPacketLength.
  int32_t StorePacket(const uint8_t* packet, uint16_t length, uint16_t maxPacketLength, int64_t captureTimeMs,
                      PacketStorageKind type);
  // Copies the packet out. A packet resent less than minElapsedMs ago gives
  // true with length 0.
  bool GetPacket(uint16_t sequenceNumber, uint32_t minElapsedMs, uint8_t* buffer, uint16_t* length,
                 int64_t* storedTimeMs, PacketStorageKind* type) const;
  void UpdateResendTime(uint16_t sequenceNumber);

 private:
  int32_t Enable(uint16_t number);
  void Disable();
  void GrowSlots(uint16_t length);
  bool FindSlot(uint16_t sequenceNumber, int32_t* index) const;

  Clock* clock_;
  CriticalSection* lock_;
  bool store_ = false;
  int32_t nextSlot_ = 0;
  uint16_t maxPacketLength_ = 0;
  std::vector<std::vector<uint8_t>> packets_;
  std::vector<uint16_t> sequenceNumbers_;
  std::vector<uint16_t> lengths_;
  std::vector<int64_t> storedTimes_;
  std::vector<int64_t> resendTimes_;
  std::vector<PacketStorageKind> types_;
};

}  // namespace vox
