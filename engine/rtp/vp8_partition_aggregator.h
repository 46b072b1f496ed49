// Packing of a run of small VP8 partitions into packets of even size: a
// lazily built tree of two-way choices (the next partition joins the packet
// being filled, or starts a new one) searched for the cheapest packing, and
// the number of equal fragments a large partition is split into.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

namespace vox {

class FragmentationHeader;

class AggregationTreeNode {
 public:
  AggregationTreeNode(AggregationTreeNode* parent, int32_t thisSize, const uint32_t* sizes, int remaining,
                      int32_t largest, int32_t smallest, bool packetStart);

  int32_t Cost(int penalty) const;
  void MakeChildren(int maxSize);
  AggregationTreeNode* Search(int maxSize, int penalty);
  int PacketCount() const;

  AggregationTreeNode* parent() const { return parent_; }
  bool packetStart() const { return packetStart_; }
  void SetBounds(int32_t smallest, int32_t largest) {
    smallest_ = smallest;
    largest_ = largest;
  }

 private:
  AggregationTreeNode* parent_;
  std::unique_ptr<AggregationTreeNode> left_;
  std::unique_ptr<AggregationTreeNode> right_;
  int32_t thisSize_;
  const uint32_t* sizes_;  // sizes of the partitions still to place
  int remaining_;
  int32_t largest_;
  int32_t smallest_;
  bool packetStart_;
};

class PartitionAggregator {
 public:
  // Partitions first..last (inclusive) of `fragmentation`.
  PartitionAggregator(const FragmentationHeader& fragmentation, int first, int last);
  PartitionAggregator(const uint32_t* lengths, int count);

  void SetPriorBounds(int minSize, int maxSize);
  // Packet index for each partition of the set.
  std::vector<int> BestConfiguration(int maxSize, int penalty);
  // Lowers *minSize and raises *maxSize to the packet sizes of `config`; a
  // negative bound counts as none.
  void ComputeBounds(const std::vector<int>& config, int* minSize, int* maxSize) const;
  // Fragments a partition of `size` bytes is split into. Without prior
  // bounds (negative, or a minimum of 0 from an empty packet) the fewest
  // that fit.
  static int FragmentCount(int size, int maxPayload, int penalty, int minSize, int maxSize);

 private:
  std::vector<uint32_t> sizes_;
  std::unique_ptr<AggregationTreeNode> root_;
};

}  // namespace vox
