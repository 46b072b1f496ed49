// Temporary maximum media stream bitrate requests (RFC 5104): tuple lists and
// the reduction of the received requests to the bounding set, the tuples that
// limit the sender at some packet rate.
#pragma once
#include <cstdint>
#include <vector>

#include "engine/voice/critical_section.h"

namespace vox {

struct TMMBRTuple {
  uint32_t bitrateKbit = 0;  // 0 marks an empty entry
  uint32_t overhead = 0;     // bytes per packet
  uint32_t ssrc = 0;
};

// Contiguous tuples: `Size` entries exist (zero until written), the first
// `Length` are in use. Accesses at or past the size are refused: readers get
// zero, writers do nothing.
class TMMBRTupleList {
 public:
  uint32_t Size() const { return static_cast<uint32_t>(entries_.size()); }
  uint32_t Length() const { return length_; }
  // Grows to n when smaller, clears every entry, length 0.
  void Reserve(uint32_t n);
  // Grows to n when smaller, entries kept.
  void Grow(uint32_t n);
  // Writes entry i; the length becomes i + 1 when i is at or past it.
  void SetEntry(uint32_t i, uint32_t bitrateKbit, uint32_t overhead, uint32_t ssrc);
  void AddEntry(uint32_t bitrateKbit, uint32_t overhead, uint32_t ssrc) { SetEntry(length_, bitrateKbit, overhead, ssrc); }
  void ClearEntry(uint32_t i) { SetEntry(i, 0, 0, 0); }
  // Removes entry i, moves the later ones down and keeps the size.
  void RemoveEntry(uint32_t i);
  void SwapEntries(uint32_t i, uint32_t j);
  uint32_t Bitrate(uint32_t i) const { return i < Size() ? entries_[i].bitrateKbit : 0; }
  uint32_t Overhead(uint32_t i) const { return i < Size() ? entries_[i].overhead : 0; }
  uint32_t Ssrc(uint32_t i) const { return i < Size() ? entries_[i].ssrc : 0; }

 private:
  std::vector<TMMBRTuple> entries_;
  uint32_t length_ = 0;
};

class TMMBRBoundingHelper {
 public:
  TMMBRBoundingHelper();
  virtual ~TMMBRBoundingHelper();

  TMMBRTupleList* CandidateSet();
  TMMBRTupleList* BoundingSetToSend();
  TMMBRTupleList* ReserveCandidateSet(uint32_t n);
  TMMBRTupleList* ReserveBoundingSet(uint32_t n);
  // Number of tuples in the bounding set, 0 without candidates, -1 on failure.
  int32_t ComputeBoundingSet(TMMBRTupleList*& boundingSet);
  // Null empties the set to send; a non-zero maximum caps every bitrate.
  int32_t StoreBoundingSetToSend(const TMMBRTupleList* boundingSet, uint32_t maxBitrateKbit);
  bool InBoundingSet(uint32_t ssrc, uint32_t n);
  // False without candidates; else the lowest candidate bitrate, at least 30.
  bool MinimumCandidateBitrate(uint32_t& minBitrateKbit);

 private:
  int32_t BoundingSetFromCandidates(uint32_t n, TMMBRTupleList& list);

  CriticalSection* lock_;
  TMMBRTupleList candidates_;
  TMMBRTupleList boundingSet_;
  TMMBRTupleList boundingSetToSend_;
  std::vector<float> intersection_;
  std::vector<float> maxPacketRate_;
};

}  // namespace vox
