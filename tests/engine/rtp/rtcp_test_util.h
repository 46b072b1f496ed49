// Shared by the RTCP tests: a settable clock, an owner with scripted
// statistics, a transport that keeps RTCP packets, and a walk of a compound
// packet through the parser.
#pragma once
#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/rtp/rtcp_parser.h"
#include "engine/rtp/rtcp_types.h"
#include "engine/rtp/rtp_utility.h"
#include "engine/voice/transport.h"

namespace rtcp_test {

using Bytes = std::vector<uint8_t>;

// Supplies time that moves only through Advance. Tests pass it with a FakeOwner to the class under
// test, and for the sender an RtcpTransport collects the output. Walk then turns captured bytes
// into typed elements, while LengthsConsistent checks the framing without the parser.
class ManualClock : public vox::Clock {
 public:
  // The default start puts NTP time at kEpoch + 100 s with a zero fraction.
  explicit ManualClock(int64_t ms = 100000) : ms_(ms) {}
  int64_t NowMs() override { return ms_; }
  // NTP time runs with the millisecond count from a fixed epoch.
  void NowNtp(uint32_t& secs, uint32_t& frac) override {
    secs = static_cast<uint32_t>(kEpoch + ms_ / 1000);
    // Scales milliseconds to 1/2^32 s: 500 ms gives 0x80000000. The shift is done in 64 bits, as
    // it would overflow 32.
    frac = static_cast<uint32_t>(((ms_ % 1000) << 32) / 1000);
  }
  void Advance(int64_t ms) { ms_ += ms; }
  static constexpr uint32_t kEpoch = 3900000000u;

 private:
  int64_t ms_;
};

// Accepts RTCP only; an RTP packet is answered with -1.
class RtcpTransport : public vox::Transport {
 public:
  int SendPacket(int, const void*, int) override { return -1; }
  int SendRTCPPacket(int, const void* data, int length) override {
    std::lock_guard<std::mutex> guard(lock_);
    const auto* p = static_cast<const uint8_t*>(data);
    // Copies the bytes, so the packet stays valid if the caller reuses its buffer.
    packets_.emplace_back(p, p + length);
    return length;
  }
  // Empties the store, so each call returns only what was sent since the previous one.
  std::vector<Bytes> Take() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<Bytes> out;
    out.swap(packets_);
    return out;
  }

 private:
  std::mutex lock_;
  std::vector<Bytes> packets_;
};

// Tests script the answers by setting the public fields before they send; Owner in the receiver
// tests overrides the calls it wants to record.
class FakeOwner : public vox::RtcpOwner {
 public:
  bool ReportBlockStatistics(uint8_t& fl, uint32_t& cl, uint32_t& ext, uint32_t& j, uint32_t& jt) override {
    // On false the outputs are left untouched.
    if (!hasStats) return false;
    fl = fraction;
    cl = cumulative;
    ext = extended;
    j = jitter;
    jt = ijJitter;
    return true;
  }
  bool LastReceivedSenderReportNtp(uint32_t& s, uint32_t& f, uint32_t& c) override {
    s = srArrivalSecs;
    f = srArrivalFrac;
    c = srCompact;
    // Zero arrival seconds means that no sender report has come in.
    return srArrivalSecs != 0;
  }
  void BitrateSent(uint32_t& total, uint32_t& v, uint32_t& fec, uint32_t& nack) override {
    total = bitrate;
    v = fec = nack = 0;
  }
  int32_t CurrentSendFrequencyHz() override { return 8000; }
  uint32_t PacketCountSent() override { return packets; }
  uint32_t ByteCountSent() override { return octets; }
  int32_t SendPayloadType() override { return payloadType; }
  int32_t BoundingSet(bool& owner, vox::TMMBRTupleList& set) override {
    owner = false;
    set.Reserve(static_cast<uint32_t>(peerSet.size()) + 1);
    for (const auto& t : peerSet) set.AddEntry(t.bitrateKbit, t.overhead, t.ssrc);
    // An empty peer set is reported as -1, not as a count of 0.
    return peerSet.empty() ? -1 : static_cast<int32_t>(peerSet.size());
  }
  uint32_t SendTimeOfSenderReport(uint32_t) override { return 0; }
  int32_t SendReportOnRequest() override { return 0; }
  void HandleNackRequest(uint16_t, const uint16_t*) override {}
  int32_t SetTMMBN(const vox::TMMBRTupleList*) override { return 0; }

  bool hasStats = false;
  uint8_t fraction = 0;
  uint32_t cumulative = 0, extended = 0, jitter = 0, ijJitter = 0;
  uint32_t srArrivalSecs = 0, srArrivalFrac = 0, srCompact = 0;
  uint32_t bitrate = 0, packets = 0, octets = 0;
  int32_t payloadType = 0;
  std::vector<vox::TMMBRTuple> peerSet;
};

// The type tells which member of packet may be read.
struct Element {
  vox::RTCPElementType type;
  vox::RTCPPacket packet;
};

// Stops at the first element the parser rejects, so a damaged packet gives a shorter list, not an
// error.
inline std::vector<Element> Walk(const Bytes& b) {
  std::vector<Element> out;
  vox::RTCPParser parser(b.data(), static_cast<uint32_t>(b.size()), true);
  for (auto t = parser.First(); t != vox::kRtcpNotValidCode; t = parser.Next()) out.push_back({t, parser.Element()});
  return out;
}

inline std::vector<int> Types(const std::vector<Element>& e) {
  std::vector<int> out;
  for (const auto& x : e) out.push_back(x.type);
  return out;
}

// Walks the RTCP header chain: every length field must land inside the
// buffer and the last one exactly at its end.
inline bool LengthsConsistent(const Bytes& b) {
  size_t pos = 0;
  while (pos + 4 <= b.size()) {
    if ((b[pos] >> 6) != 2) return false;
    // Moves on by at least one word even for length 0, so the loop ends. A length that overshoots,
    // or one to three stray bytes at the end, makes the final comparison fail; an empty buffer
    // passes.
    pos += 4 * (static_cast<size_t>((b[pos + 2] << 8) | b[pos + 3]) + 1);
  }
  return pos == b.size();
}

}  // namespace rtcp_test
