// Shared by the RTP tests: a transport that keeps what it is given, a
// repeatable random source and small packet readers.
#pragma once
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "engine/rtp/rtp_random.h"
#include "engine/voice/transport.h"

namespace rtp_test {

using Packet = std::vector<uint8_t>;

// Keeps outgoing packets in memory and replaces the RTP code's random source, so a test can
// predict and inspect the bytes sent. A test registers the transport with a sender, sends, then
// calls Take, which also empties the store, and reads header fields with the small functions at
// the end. A RandomScope has to be alive while the code under test draws its numbers.
class CollectingTransport : public vox::Transport {
 public:
  int SendPacket(int, const void* data, int length) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (fail_) return -1;
    const auto* p = static_cast<const uint8_t*>(data);
    packets_.emplace_back(p, p + length);
    return length;
  }
  int SendRTCPPacket(int, const void*, int) override { return -1; }
  std::vector<Packet> Take() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<Packet> out;
    out.swap(packets_);
    return out;
  }
  void set_fail(bool fail) { fail_ = fail; }

 private:
  std::mutex lock_;
  std::vector<Packet> packets_;
  bool fail_ = false;
};

// Hands out the scripted values first, then a splitmix64 sequence.
class ScriptedRandom : public vox::RandomGenerator {
 public:
  explicit ScriptedRandom(std::vector<uint32_t> script = {}, uint64_t seed = 1)
      : script_(script.begin(), script.end()), state_(seed) {}
  uint32_t Next32() override {
    std::lock_guard<std::mutex> guard(lock_);
    if (!script_.empty()) {
      const uint32_t v = script_.front();
      script_.pop_front();
      return v;
    }
    // Once the script is used up the state moves by a fixed step per call, so equal seeds give
    // equal sequences.
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<uint32_t>(z ^ (z >> 31));
  }

 private:
  std::mutex lock_;
  std::deque<uint32_t> script_;
  uint64_t state_;
};

// Installs a generator for the scope of a test.
class RandomScope {
 public:
  explicit RandomScope(vox::RandomGenerator* g) : old_(vox::SetRtpRandomGenerator(g)) {}
  // Restores the generator that was installed before, so nested scopes must end in reverse order.
  ~RandomScope() { vox::SetRtpRandomGenerator(old_); }

 private:
  vox::RandomGenerator* old_;
};

// The readers index the fixed header without a length check: the packet must hold at least 12
// bytes for all of them.
inline uint16_t Seq(const Packet& p) { return static_cast<uint16_t>((p[2] << 8) | p[3]); }
// The first byte is widened before its shift because a byte promotes to signed int, where 0x80 <<
// 24 would not fit.
inline uint32_t Ts(const Packet& p) {
  return (static_cast<uint32_t>(p[4]) << 24) | (p[5] << 16) | (p[6] << 8) | p[7];
}
inline uint32_t Ssrc(const Packet& p) {
  return (static_cast<uint32_t>(p[8]) << 24) | (p[9] << 16) | (p[10] << 8) | p[11];
}
inline bool Marker(const Packet& p) { return (p[1] & 0x80) != 0; }
inline int Pt(const Packet& p) { return p[1] & 0x7F; }

}  // namespace rtp_test
