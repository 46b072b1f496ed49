/*
 * Chooses how consecutive partitions share packets by searching a tree in which each node places
 * one more partition, and works out how many fragments a large partition needs.
 * PartitionAggregator owns the size list and the root; nodes point into that list, so it must not
 * change once the root exists. Search returns the cheapest leaf, and BestConfiguration follows its
 * parent links back to number the packets. Prior bounds must be set before the search, because
 * children copy them when made.
 */
#include "engine/rtp/vp8_partition_aggregator.h"

#include <algorithm>
#include <climits>

#include "engine/voice/fragmentation_header.h"

namespace vox {

AggregationTreeNode::AggregationTreeNode(AggregationTreeNode* parent, int32_t thisSize, const uint32_t* sizes,
                                         int remaining, int32_t largest, int32_t smallest, bool packetStart)
    : parent_(parent),
      thisSize_(thisSize),
      sizes_(sizes),
      remaining_(remaining),
      largest_(largest),
      smallest_(smallest),
      packetStart_(packetStart) {}

int AggregationTreeNode::PacketCount() const {
  if (!parent_) return 1;
  return parent_->PacketCount() + (packetStart_ ? 1 : 0);
}

// Spread between largest and smallest packet plus a penalty per packet. The packet being filled
// counts towards the largest at once, but towards the smallest only when no partition remains,
// since it can still grow. With a penalty of 0 or more the cost therefore never falls from parent
// to child.
int32_t AggregationTreeNode::Cost(int penalty) const {
  const int64_t largest = std::max(largest_, thisSize_);
  const int64_t smallest = remaining_ == 0 ? std::min(smallest_, thisSize_) : smallest_;
  const int64_t cost = largest - smallest + static_cast<int64_t>(PacketCount()) * penalty;
  return static_cast<int32_t>(std::clamp<int64_t>(cost, INT32_MIN, INT32_MAX));
}

void AggregationTreeNode::MakeChildren(int maxSize) {
  if (remaining_ == 0) return;
  const int32_t next = static_cast<int32_t>(sizes_[0]);
  if (!left_ && static_cast<int64_t>(thisSize_) + next <= maxSize)
    left_ = std::make_unique<AggregationTreeNode>(this, thisSize_ + next, sizes_ + 1, remaining_ - 1, largest_,
                                                  smallest_, false);
  // No size check here, so a partition above maxSize can still get its own packet. An empty packet
  // is not closed, as its 0 would become the smallest size.
  if (!right_ && thisSize_ > 0)
    right_ = std::make_unique<AggregationTreeNode>(this, next, sizes_ + 1, remaining_ - 1,
                                                   std::max(largest_, thisSize_), std::min(smallest_, thisSize_),
                                                   true);
}

AggregationTreeNode* AggregationTreeNode::Search(int maxSize, int penalty) {
  MakeChildren(maxSize);
  if (!left_ && !right_) return this;
  if (!left_) return right_->Search(maxSize, penalty);
  if (!right_) return left_->Search(maxSize, penalty);
  AggregationTreeNode* first = left_.get();
  AggregationTreeNode* second = right_.get();
  if (second->Cost(penalty) < first->Cost(penalty)) std::swap(first, second);
  AggregationTreeNode* best = first->Search(maxSize, penalty);
  // A node's cost is a lower bound for its subtree, so a second branch dearer than the best leaf
  // is skipped.
  if (second->Cost(penalty) <= best->Cost(penalty)) {
    AggregationTreeNode* other = second->Search(maxSize, penalty);
    if (other->Cost(penalty) < best->Cost(penalty)) best = other;
  }
  return best;
}

PartitionAggregator::PartitionAggregator(const FragmentationHeader& fragmentation, int first, int last) {
  for (int i = first; i <= last; ++i) sizes_.push_back(fragmentation.lengths[i]);
  root_ = std::make_unique<AggregationTreeNode>(nullptr, static_cast<int32_t>(sizes_[0]), sizes_.data() + 1,
                                                static_cast<int>(sizes_.size()) - 1, 0, INT_MAX, true);
}

PartitionAggregator::PartitionAggregator(const uint32_t* lengths, int count) : sizes_(lengths, lengths + count) {
  root_ = std::make_unique<AggregationTreeNode>(nullptr, static_cast<int32_t>(sizes_[0]), sizes_.data() + 1,
                                                count - 1, 0, INT_MAX, true);
}

void PartitionAggregator::SetPriorBounds(int minSize, int maxSize) { root_->SetBounds(minSize, maxSize); }

std::vector<int> PartitionAggregator::BestConfiguration(int maxSize, int penalty) {
  const AggregationTreeNode* answer = root_->Search(maxSize, penalty);
  std::vector<int> config(sizes_.size(), 0);
  int index = answer->PacketCount() - 1;
  int partition = static_cast<int>(sizes_.size()) - 1;
  // Walks from the last partition to the first; the index drops after a node that opened a packet.
  // Sizes 100, 200, 150 with maxSize 300 and penalty 10 cost 170 as 300 + 150 but 130 as three
  // packets, giving 0, 1, 2.
  for (const AggregationTreeNode* node = answer; node && partition >= 0; node = node->parent()) {
    config[partition--] = index;
    if (node->packetStart()) --index;
  }
  return config;
}

void PartitionAggregator::ComputeBounds(const std::vector<int>& config, int* minSize, int* maxSize) const {
  if (*minSize < 0) *minSize = INT_MAX;
  if (*maxSize < 0) *maxSize = 0;
  size_t i = 0;
  while (i < config.size()) {
    int64_t sum = 0;
    size_t j = i;
    while (j < config.size() && config[j] == config[i]) sum += sizes_[j++];
    const int packet = static_cast<int>(std::min<int64_t>(sum, INT_MAX));
    *minSize = std::min(*minSize, packet);
    *maxSize = std::max(*maxSize, packet);
    i = j;
  }
}

// Tries each count from the fewest that fit up to the one that brings fragments down to minSize.
// Size 1000, payload 400, penalty 10 and bounds 200 to 300 cost 64 for 3 fragments, 40 for 4 and
// 50 for 5, so 4 is chosen.
int PartitionAggregator::FragmentCount(int size, int maxPayload, int penalty, int minSize, int maxSize) {
  if (maxPayload <= 0) return 1;
  const int fewest = (size + maxPayload - 1) / maxPayload;
  if (minSize <= 0 || maxSize < 0) return fewest;
  const int most = (size + minSize - 1) / minSize;
  int best = fewest;
  int64_t bestCost = INT64_MAX;
  for (int n = fewest; n <= most; ++n) {
    const int fragment = (size + n - 1) / n;
    if (fragment > maxPayload) continue;
    int64_t cost = static_cast<int64_t>(n) * penalty;
    if (fragment < minSize)
      cost += minSize - fragment;
    else if (fragment > maxSize)
      cost += fragment - maxSize;
    if (cost < bestCost) {
      bestCost = cost;
      best = n;
    }
  }
  return std::max(best, 1);
}

}  // namespace vox
