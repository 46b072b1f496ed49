/*
 * Keeps a sliding maximum of decode times. StopTimer feeds samples after the first into
 * UpdateMaxHistory, and ProcessHistory then recomputes filteredMax_ from the running maximum and
 * the stored windows. The time in history_[0] also marks when the running window began.
 */
#include "engine/video/decode_time_filter.h"

#include <algorithm>

namespace vox {

void DecodeTimeFilter::Reset() {
  filteredMax_ = 0;
  firstDecodeTime_ = true;
  shortMax_ = 0;
  for (Window& w : history_) w = {0, -1};
}

int32_t DecodeTimeFilter::StopTimer(int64_t startMs, int64_t nowMs) {
  const int32_t time = static_cast<int32_t>(nowMs - startMs);
  if (firstDecodeTime_) {
    // The first decode includes the decoder's start-up.
    firstDecodeTime_ = false;
    return time;
  }
  UpdateMaxHistory(time, nowMs);
  ProcessHistory(nowMs);
  return time;
}

void DecodeTimeFilter::UpdateMaxHistory(int32_t decodeTime, int64_t nowMs) {
  if (history_[0].timeMs != -1 && nowMs - history_[0].timeMs < kWindowMs) {
    shortMax_ = std::max(shortMax_, decodeTime);
    return;
  }
  // A new window opens: the previous window's maximum is stored.
  if (history_[0].timeMs == -1) {
    shortMax_ = decodeTime;
  } else {
    for (int i = kHistorySize - 1; i > 0; --i) history_[i] = history_[i - 1];
  }
  if (shortMax_ == 0) shortMax_ = decodeTime;
  history_[0] = {shortMax_, nowMs};
  shortMax_ = 0;
}

void DecodeTimeFilter::ProcessHistory(int64_t nowMs) {
  filteredMax_ = shortMax_;
  if (history_[0].timeMs == -1) return;
  for (const Window& w : history_) {
    // Entries are filled from the front and run newest first, so the first empty or expired one
    // ends the scan.
    if (w.timeMs == -1 || nowMs - w.timeMs > kHistoryMs) break;
    filteredMax_ = std::max(filteredMax_, w.shortMax);
  }
}

}  // namespace vox
