// Shared by the RTP receive tests: packet building and recording callbacks.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/rtp/rtp_header.h"
#include "engine/rtp/rtp_receiver.h"
#include "engine/rtp/rtp_utility.h"
#include "engine/voice/rtp_receive_callbacks.h"

namespace rtp_test {

// Turns a short description into RTP bytes, feeds them to a receiver and records what the receiver
// calls back. A default RtpSpec is already a valid packet, so a test sets only the fields it is
// about. BuildRtp makes the bytes and Feed parses and delivers them; the sinks then hold the
// results for the test to read after the call. The result fields of the sinks are the answers
// given to the receiver, so a test can play a refusing decoder or consumer.
struct RtpSpec {
  uint8_t pt = 0;
  uint16_t seq = 1;
  uint32_t ts = 0;
  uint32_t ssrc = 0x11223344;
  std::vector<uint8_t> payload = std::vector<uint8_t>(160, 0x55);
  std::vector<uint32_t> csrcs;
  uint8_t padding = 0;       // padding bytes appended, last one holds the count
  uint8_t paddingCount = 0;  // count written into the last byte (defaults to padding)
  bool marker = false;
};

inline std::vector<uint8_t> BuildRtp(const RtpSpec& s) {
  std::vector<uint8_t> p(12 + 4 * s.csrcs.size());
  // 0x80 is version 2; two CSRCs with padding give 0x80 | 0x20 | 2 = 0xA2. The count has four
  // bits, so a spec may hold at most 15 CSRCs.
  p[0] = static_cast<uint8_t>(0x80 | (s.padding ? 0x20 : 0) | s.csrcs.size());
  p[1] = static_cast<uint8_t>((s.marker ? 0x80 : 0) | s.pt);
  vox::AssignUWord16ToBuffer(&p[2], s.seq);
  vox::AssignUWord32ToBuffer(&p[4], s.ts);
  vox::AssignUWord32ToBuffer(&p[8], s.ssrc);
  for (size_t i = 0; i < s.csrcs.size(); ++i) vox::AssignUWord32ToBuffer(&p[12 + 4 * i], s.csrcs[i]);
  p.insert(p.end(), s.payload.begin(), s.payload.end());
  // paddingCount overrides only the last byte: padding 4 with count 200 still appends four bytes.
  // Without padding it has no effect.
  if (s.padding) {
    p.insert(p.end(), s.padding, 0);
    p.back() = s.paddingCount ? s.paddingCount : s.padding;
  }
  return p;
}

// Parses and hands the packet to the receiver, as the module does.
inline int32_t Feed(vox::RTPReceiver& receiver, const std::vector<uint8_t>& packet) {
  vox::RTPHeader header;
  vox::RTPHeaderParser parser(packet.data(), static_cast<uint32_t>(packet.size()));
  // -100 keeps a header that does not parse apart from the receiver's own refusal, which the tests
  // expect as -1.
  if (!parser.Parse(header)) return -100;
  return receiver.IncomingRTPPacket(&header, packet.data(), static_cast<uint16_t>(packet.size()));
}

// An owned copy of both payload and header, so that it can be examined after the callback has
// returned.
struct Delivery {
  std::vector<uint8_t> payload;
  vox::RTPHeader header;
};

class DataSink : public vox::RtpDataCallback {
 public:
  int32_t OnReceivedPayloadData(const uint8_t* data, uint16_t size, const vox::RTPHeader* header) override {
    // Guards the append only; the tests read `deliveries` directly, once feeding has finished.
    std::lock_guard<std::mutex> guard(lock);
    deliveries.push_back(Delivery{std::vector<uint8_t>(data, data + size), *header});
    return result;
  }
  std::mutex lock;
  std::vector<Delivery> deliveries;
  // Handed back to the receiver for each payload; 0 unless a test sets it.
  int32_t result = 0;
};

// Writes each notice as one line of text, so a test can compare contents and order in a single
// step. Enum values appear as numbers, and the expected strings depend on those.
class FeedbackSink : public vox::RtpFeedbackCallback {
 public:
  int32_t OnInitializeDecoder(int32_t, int8_t pt, const char* name, int32_t freq, uint8_t ch, uint32_t rate) override {
    log.push_back("init " + std::to_string(pt) + " " + name + " " + std::to_string(freq) + " " +
                  std::to_string(ch) + " " + std::to_string(rate));
    return initResult;
  }
  void OnPacketTimeout(int32_t) override { log.push_back("timeout"); }
  void OnReceivedPacket(int32_t, vox::RtpPacketKind kind) override {
    log.push_back("packet " + std::to_string(kind));
  }
  void OnPeriodicDeadOrAlive(int32_t, vox::RTPAliveType alive) override {
    log.push_back("alive " + std::to_string(alive));
  }
  void OnIncomingSSRCChanged(int32_t, uint32_t ssrc) override { log.push_back("ssrc " + std::to_string(ssrc)); }
  void OnIncomingCSRCChanged(int32_t, uint32_t csrc, bool added) override {
    log.push_back(std::string(added ? "csrc+ " : "csrc- ") + std::to_string(csrc));
  }
  std::vector<std::string> log;
  // A negative value makes the receiver refuse the packet that asked for the decoder.
  int32_t initResult = 0;
};

// Logs the start and end of events received; notices to play one are ignored.
class EventSink : public vox::RtpAudioFeedbackCallback {
 public:
  void OnReceivedTelephoneEvent(int32_t, uint8_t event, bool end) override {
    log.push_back((end ? "end " : "start ") + std::to_string(event));
  }
  void OnPlayTelephoneEvent(int32_t, uint8_t, uint16_t, uint8_t) override {}
  std::vector<std::string> log;
};

// Keeps the last SSRC reported by the receiver and answers every round-trip query with the preset
// `rtt`.
class Owner : public vox::RTPReceiverOwner {
 public:
  void SetRemoteSSRC(uint32_t ssrc) override { remote = ssrc; }
  uint16_t RttMs(uint32_t) override { return rtt; }
  uint32_t remote = 0;
  uint16_t rtt = 0;
};

}  // namespace rtp_test
