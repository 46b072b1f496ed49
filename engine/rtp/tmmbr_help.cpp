/*
 * Reduces a list of bitrate limits, each a bitrate with a per-packet overhead, to the bounding
 * set: the tuples that really limit the sender at some packet rate. Callers fill the candidate
 * set, ComputeBoundingSet works on a copy of it, and StoreBoundingSetToSend keeps a capped copy of
 * a result for sending. Throughout, a bitrate of 0 marks an empty slot, which the loops skip. The
 * helper owns the lists it returns pointers to, and later calls overwrite them.
 */
#include "engine/rtp/tmmbr_help.h"

#include <utility>

namespace vox {

namespace {

// Packets per second at which a tuple alone uses up its bitrate.
float PacketRate(uint32_t bitrateKbit, uint32_t overhead) {
  const uint32_t bits = overhead * 8u;
  // Without overhead, packets alone never use up the bitrate, so the rate is set close to the
  // largest float.
  if (bits == 0) return 3.4e38f;
  // 100 kbit/s with 40 bytes of overhead gives 100000 / 320 = 312.5 packets per second.
  return static_cast<float>(bitrateKbit * 1000u) / static_cast<float>(bits);
}

}  // namespace

// Blanks every slot but never shrinks the list, so Size can be larger than n afterwards; Grow
// keeps the contents.
void TMMBRTupleList::Reserve(uint32_t n) {
  if (Size() < n) entries_.resize(n);
  for (TMMBRTuple& t : entries_) t = TMMBRTuple{};
  length_ = 0;
}

void TMMBRTupleList::Grow(uint32_t n) {
  if (Size() < n) entries_.resize(n);
}

void TMMBRTupleList::SetEntry(uint32_t i, uint32_t bitrateKbit, uint32_t overhead, uint32_t ssrc) {
  if (i >= Size()) return;
  entries_[i] = TMMBRTuple{bitrateKbit, overhead, ssrc};
  if (i >= length_) length_ = i + 1;
}

void TMMBRTupleList::RemoveEntry(uint32_t i) {
  if (i >= Size()) return;
  entries_.erase(entries_.begin() + i);
  // A blank slot is added at the end to keep Size unchanged while later entries move down by one.
  entries_.push_back(TMMBRTuple{});
  if (length_ > 0) --length_;
}

void TMMBRTupleList::SwapEntries(uint32_t i, uint32_t j) {
  if (i >= Size() || j >= Size()) return;
  std::swap(entries_[i], entries_[j]);
}

TMMBRBoundingHelper::TMMBRBoundingHelper() : lock_(CriticalSection::Create()) {}

TMMBRBoundingHelper::~TMMBRBoundingHelper() { delete lock_; }

TMMBRTupleList* TMMBRBoundingHelper::CandidateSet() {
  ScopedLock guard(lock_);
  return &candidates_;
}

TMMBRTupleList* TMMBRBoundingHelper::BoundingSetToSend() {
  ScopedLock guard(lock_);
  return &boundingSetToSend_;
}

TMMBRTupleList* TMMBRBoundingHelper::ReserveCandidateSet(uint32_t n) {
  ScopedLock guard(lock_);
  candidates_.Reserve(n);
  return &candidates_;
}

// ComputeBoundingSet already holds lock_ when it gets here, so the lock has to allow the same
// thread to enter again. The two rate arrays grow together with the set, as they share its index.
TMMBRTupleList* TMMBRBoundingHelper::ReserveBoundingSet(uint32_t n) {
  ScopedLock guard(lock_);
  if (boundingSet_.Size() < n) {
    intersection_.assign(n, 0.0f);
    maxPacketRate_.assign(n, 0.0f);
  }
  boundingSet_.Reserve(n);
  return &boundingSet_;
}

int32_t TMMBRBoundingHelper::StoreBoundingSetToSend(const TMMBRTupleList* boundingSet, uint32_t maxBitrateKbit) {
  ScopedLock guard(lock_);
  if (!boundingSet) {
    boundingSetToSend_.Reserve(0);
    return 0;
  }
  boundingSetToSend_.Reserve(boundingSet->Length());
  for (uint32_t i = 0; i < boundingSet->Length(); ++i) {
    uint32_t bitrate = boundingSet->Bitrate(i);
    // A maximum of 0 means no cap; with 500, a tuple of 800 is stored as 500.
    if (maxBitrateKbit != 0 && bitrate > maxBitrateKbit) bitrate = maxBitrateKbit;
    boundingSetToSend_.AddEntry(bitrate, boundingSet->Overhead(i), boundingSet->Ssrc(i));
  }
  return 0;
}

// Returns the number of tuples, 0 when no candidate has a bitrate, or -1 on failure. boundingSet
// is redirected only when the count is positive.
int32_t TMMBRBoundingHelper::ComputeBoundingSet(TMMBRTupleList*& boundingSet) {
  ScopedLock guard(lock_);
  TMMBRTupleList work;
  work.Reserve(candidates_.Size());
  uint32_t n = 0;
  for (uint32_t i = 0; i < candidates_.Length(); ++i) {
    if (candidates_.Bitrate(i) == 0) continue;
    work.SetEntry(n++, candidates_.Bitrate(i), candidates_.Overhead(i), candidates_.Ssrc(i));
  }
  if (n == 0) return 0;
  const int32_t count = BoundingSetFromCandidates(n, work);
  if (count <= 0 || static_cast<uint32_t>(count) > candidates_.Size()) return -1;
  boundingSet = &boundingSet_;
  return count;
}

// Works on list destructively; n must equal its number of non-empty slots. Candidates are sorted
// by overhead, duplicates are dropped, the lowest bitrate becomes the first tuple, and the rest
// are tested in order against the last accepted one.
int32_t TMMBRBoundingHelper::BoundingSetFromCandidates(uint32_t n, TMMBRTupleList& list) {
  const uint32_t size = list.Size();
  ReserveBoundingSet(size);
  if (n == 1) {
    int found = 0;
    for (uint32_t i = 0; i < size; ++i) {
      if (list.Bitrate(i) == 0) continue;
      boundingSet_.AddEntry(list.Bitrate(i), list.Overhead(i), list.Ssrc(i));
      ++found;
    }
    return found == 1 ? 1 : -1;
  }
  // Ascending overhead; adjacent swaps keep equal overheads in their order.
  for (uint32_t pass = 0; pass + 1 < size; ++pass)
    for (uint32_t i = 0; i + 1 < size - pass; ++i)
      if (list.Overhead(i) > list.Overhead(i + 1)) list.SwapEntries(i, i + 1);

  // Of equal overheads only the lowest bitrate stays.
  for (uint32_t i = 0; i < size; ++i) {
    if (list.Bitrate(i) == 0) continue;
    uint32_t keep = i;
    // Of 100 and 80 kbit/s at 40 bytes, only 80 stays, since the other can never be the tighter
    // limit.
    for (uint32_t j = i + 1; j < size; ++j)
      if (list.Bitrate(j) != 0 && list.Overhead(j) == list.Overhead(i) && list.Bitrate(j) < list.Bitrate(keep)) keep = j;
    for (uint32_t j = i; j < size; ++j) {
      if (j == keep || list.Bitrate(j) == 0 || list.Overhead(j) != list.Overhead(keep)) continue;
      list.ClearEntry(j);
      --n;
    }
  }

  // The lowest bitrate (the last of equals) limits at low packet rates.
  uint32_t lowest = size;
  for (uint32_t i = 0; i < size; ++i)
    if (list.Bitrate(i) != 0 && (lowest == size || list.Bitrate(i) <= list.Bitrate(lowest))) lowest = i;
  if (lowest == size) return -1;
  boundingSet_.SetEntry(0, list.Bitrate(lowest), list.Overhead(lowest), list.Ssrc(lowest));
  intersection_[0] = 0.0f;
  maxPacketRate_[0] = PacketRate(list.Bitrate(lowest), list.Overhead(lowest));
  list.ClearEntry(lowest);
  --n;
  for (uint32_t i = 0; i < size; ++i) {
    // A tuple with less overhead and no lower bitrate than the first one is looser at every packet
    // rate, so it cannot limit.
    if (list.Bitrate(i) != 0 && list.Overhead(i) < boundingSet_.Overhead(0)) {
      list.ClearEntry(i);
      --n;
    }
  }
  if (n == 0) return 1;

  uint32_t next = 1;  // next bounding-set slot
  uint32_t last = 0;  // last bounding-set entry
  bool fresh = true;
  uint32_t b = 0, o = 0, ssrc = 0;
  while (n > 0) {
    if (fresh) {
      uint32_t k = 0;
      while (k < size && list.Bitrate(k) == 0) ++k;
      if (k == size) break;
      b = list.Bitrate(k);
      o = list.Overhead(k);
      ssrc = list.Ssrc(k);
      list.ClearEntry(k);
      fresh = false;
    }
    // Packet rate where the candidate starts to limit below the last tuple.
    // Signed: a candidate with a lower bitrate than the last tuple meets it
    // at a negative rate and so displaces it.
    const double bitrateStep = static_cast<double>(b) - boundingSet_.Bitrate(last);
    const double overheadStep = static_cast<double>(o) - boundingSet_.Overhead(last);
    // After 100 kbit/s at 40 bytes, a candidate of 110 at 60 meets it at 10000 / 160 = 62.5
    // packets per second. That is below the 312.5 at which the first tuple is used up, so it is
    // added. A candidate of 200 at 60 would meet it at 625 and be dropped.
    const float u = overheadStep <= 0 ? 3.4e38f : static_cast<float>(bitrateStep * 1000.0 / (overheadStep * 8));
    if (next > 1 && intersection_[next - 1] >= u) {
      // The newcomer takes over before the last tuple ever limits.
      boundingSet_.ClearEntry(next - 1);
      intersection_[next - 1] = 0.0f;
      maxPacketRate_[next - 1] = 0.0f;
      --next;
      --last;
      // fresh stays false and n is unchanged, so the same candidate is tested again against the
      // tuple before. The next > 1 condition keeps the first tuple from being removed.
      continue;
    }
    if (maxPacketRate_[next - 1] > u) {
      boundingSet_.SetEntry(next, b, o, ssrc);
      intersection_[next] = u;
      maxPacketRate_[next] = PacketRate(b, o);
      ++next;
      ++last;
    }
    --n;
    fresh = true;
  }
  return static_cast<int32_t>(next);
}

bool TMMBRBoundingHelper::InBoundingSet(uint32_t ssrc, uint32_t n) {
  ScopedLock guard(lock_);
  for (uint32_t i = 0; i < n && i < boundingSet_.Size(); ++i)
    if (boundingSet_.Ssrc(i) == ssrc) return true;
  return false;
}

// Each candidate is raised to at least 30 before comparing, so 20 and 64 give 30. Reserved slots
// with no entry set also give 30; false comes back only when no slots exist.
bool TMMBRBoundingHelper::MinimumCandidateBitrate(uint32_t& minBitrateKbit) {
  ScopedLock guard(lock_);
  if (candidates_.Size() == 0) return false;
  uint32_t best = 0xFFFFFFFFu;
  for (uint32_t i = 0; i < candidates_.Length(); ++i) {
    uint32_t b = candidates_.Bitrate(i);
    if (b < 30) b = 30;
    if (b < best) best = b;
  }
  minBitrateKbit = best == 0xFFFFFFFFu ? 30 : best;
  return true;
}

}  // namespace vox
