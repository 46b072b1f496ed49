/*
 * Keeps copies of sent packets in parallel vectors that share one slot index, so a packet can be
 * found again by its RTP sequence number. StorePacket writes at nextSlot_ and moves on,
 * overwriting the oldest slot once the ring is full. GetPacket and UpdateResendTime both look a
 * packet up through FindSlot, and the resend time written by the latter makes the former hold back
 * packets resent too recently. The private helpers take no lock and rely on the public methods
 * holding lock_.
 */
#include "engine/rtp/sent_packet_history.h"

#include <cstring>

#include "engine/rtp/rtp_utility.h"
#include "engine/voice/critical_section.h"
#include "engine/voice/trace.h"

namespace vox {

SentPacketHistory::SentPacketHistory(Clock* clock) : clock_(clock), lock_(CriticalSection::Create()) {}

SentPacketHistory::~SentPacketHistory() {
  Disable();
  delete lock_;
}

int32_t SentPacketHistory::SetStorePacketsStatus(bool enable, uint16_t number) {
  ScopedLock guard(lock_);
  if (enable) return Enable(number);
  Disable();
  return 0;
}

bool SentPacketHistory::StorePackets() const {
  ScopedLock guard(lock_);
  return store_;
}

int32_t SentPacketHistory::Enable(uint16_t number) {
  if (store_) {
    Trace::Write(kTraceWarning, kTraceRtpRtcp, -1, "SetStorePacketsStatus already set, number: %d", number);
    return 0;
  }
  if (number == 0) {
    Trace::Write(kTraceError, kTraceRtpRtcp, -1, "SetStorePacketsStatus refused, number: %d", number);
    return -1;
  }
  store_ = true;
  // Slots start without bytes; GrowSlots gives them room when the first packet is stored.
  packets_.assign(number, {});
  sequenceNumbers_.assign(number, 0);
  lengths_.assign(number, 0);
  storedTimes_.assign(number, 0);
  resendTimes_.assign(number, 0);
  types_.assign(number, kDontStore);
  return 0;
}

void SentPacketHistory::Disable() {
  if (!store_) return;
  packets_.clear();
  sequenceNumbers_.clear();
  lengths_.clear();
  storedTimes_.clear();
  resendTimes_.clear();
  types_.clear();
  store_ = false;
  nextSlot_ = 0;
  maxPacketLength_ = 0;
}

// Slots only grow, and resize keeps the bytes already stored, so packets in the ring survive a
// larger maximum.
void SentPacketHistory::GrowSlots(uint16_t length) {
  if (!store_ || length <= maxPacketLength_) return;
  for (auto& slot : packets_) slot.resize(length);
  maxPacketLength_ = length;
}

int32_t SentPacketHistory::StorePacket(const uint8_t* packet, uint16_t length, uint16_t maxPacketLength,
                                       int64_t captureTimeMs, PacketStorageKind type) {
  if (type == kDontStore) return 0;
  ScopedLock guard(lock_);
  if (!store_) return 0;
  GrowSlots(maxPacketLength);
  // The sequence number is read from bytes 2 and 3, so anything under 4 bytes cannot be indexed.
  if (length > maxPacketLength_ || length < 4) {
    Trace::Write(kTraceError, kTraceRtpRtcp, -1, "Failed to store RTP packet, length: %d", length);
    return -1;
  }
  const int32_t slot = nextSlot_;
  std::memcpy(packets_[slot].data(), packet, length);
  sequenceNumbers_[slot] = static_cast<uint16_t>((packet[2] << 8) | packet[3]);
  lengths_[slot] = length;
  storedTimes_[slot] = captureTimeMs > 0 ? captureTimeMs : clock_->NowMs();
  resendTimes_[slot] = 0;
  types_[slot] = type;
  nextSlot_ = (nextSlot_ + 1) % static_cast<int32_t>(packets_.size());
  return 0;
}

// Guesses the slot from the distance to the newest packet, then scans all slots if the guess
// misses. With nextSlot_ 5 and number 1004 in slot 4, a request for 1002 gives -2 + 5 - 1 = slot
// 2. A ring wrap, a number wrap or a gap spoils the guess, which is why its number is compared
// before use. The ring must be enabled, since a capacity of 0 has no last slot.
bool SentPacketHistory::FindSlot(uint16_t s, int32_t* index) const {
  const int32_t capacity = static_cast<int32_t>(sequenceNumbers_.size());
  const int32_t last = nextSlot_ == 0 ? capacity - 1 : nextSlot_ - 1;
  int32_t idx = last;
  uint16_t t = sequenceNumbers_[last];
  const int32_t guess = (static_cast<int32_t>(s) - static_cast<int32_t>(t)) + nextSlot_ - 1;
  if (guess >= 0 && guess < capacity) {
    idx = guess;
    t = sequenceNumbers_[guess];
  }
  if (t != s) {
    for (int32_t i = 0; i < capacity; ++i) {
      if (sequenceNumbers_[i] == s) {
        idx = i;
        t = s;
        break;
      }
    }
  }
  *index = idx;
  return t == s;
}

bool SentPacketHistory::GetPacket(uint16_t sequenceNumber, uint32_t minElapsedMs, uint8_t* buffer,
                                  uint16_t* length, int64_t* storedTimeMs, PacketStorageKind* type) const {
  ScopedLock guard(lock_);
  if (!store_) return false;
  int32_t slot = 0;
  if (!FindSlot(sequenceNumber, &slot)) {
    Trace::Write(kTraceStream, kTraceRtpRtcp, -1, "No match for getting seqNum %u", sequenceNumber);
    return false;
  }
  const uint16_t stored = lengths_[slot];
  // An unused slot carries number 0 and can match a request for packet 0; its length of 0 rejects
  // it here.
  if (stored == 0 || stored > maxPacketLength_) {
    Trace::Write(kTraceStream, kTraceRtpRtcp, -1, "No match for getting seqNum %u, len %d", sequenceNumber, stored);
    return false;
  }
  // *length holds the buffer's capacity on entry and the packet's size on return.
  if (stored > *length) {
    Trace::Write(kTraceWarning, kTraceRtpRtcp, -1, "Input buffer too short for packet %u", sequenceNumber);
    return false;
  }
  // With minElapsedMs at 100, a packet resent 40 ms ago is known but withheld; a minimum of 0
  // turns the check off.
  if (minElapsedMs > 0 && clock_->NowMs() - resendTimes_[slot] < static_cast<int64_t>(minElapsedMs)) {
    Trace::Write(kTraceStream, kTraceRtpRtcp, -1, "Skip getting packet %u, packet recently resent.", sequenceNumber);
    *length = 0;
    return true;
  }
  std::memcpy(buffer, packets_[slot].data(), stored);
  *length = stored;
  if (storedTimeMs) *storedTimeMs = storedTimes_[slot];
  if (type) *type = types_[slot];
  return true;
}

void SentPacketHistory::UpdateResendTime(uint16_t sequenceNumber) {
  ScopedLock guard(lock_);
  if (!store_) return;
  int32_t slot = 0;
  if (!FindSlot(sequenceNumber, &slot)) {
    Trace::Write(kTraceWarning, kTraceRtpRtcp, -1, "Failed to update resend time, seq num: %u.", sequenceNumber);
    return;
  }
  resendTimes_[slot] = clock_->NowMs();
}

}  // namespace vox
