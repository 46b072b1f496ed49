// A voice-engine host for the call tests: a codec list, channels whose local
// receiver binds a real UDP socket (so ports clash as they do in the engine),
// and a record of every engine call; plus recording media-session hooks.
#pragma once
#include <plat/winsock.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sip/sip_media.h"
#include "sip/sip_sdp.h"
#include "sip/sip_text.h"

namespace sipcall {

// Starts from a zeroed struct, so fields not set here are 0. A name longer than plname is cut to
// fit and still terminated. The packet size counts samples: 160 at 8000 Hz is 20 ms, as is 960 at
// 48000 Hz.
inline SIPCodecInst Codec(int pt, const char* name, int freq, int pac, int ch, int rate) {
  SIPCodecInst c{};
  c.pltype = pt;
  snprintf(c.plname, sizeof c.plname, "%s", name);
  c.plfreq = freq;
  c.pacsize = pac;
  c.channels = ch;
  c.rate = rate;
  return c;
}

// A channel exists as long as it has a key in sockets_; its value stays INVALID_SOCKET until
// SetLocalReceiver binds a port. Failing channel calls return -1 and leave their code in
// lastError_. The codec table is not changed after construction, so the codec queries read it
// without the lock.
class FakeVoiceHost : public SIPVoiceHost {
 public:
  FakeVoiceHost() {
    codecs_ = {Codec(0, "PCMU", 8000, 160, 1, 64000),      Codec(8, "PCMA", 8000, 160, 1, 64000),
               Codec(9, "G722", 16000, 320, 1, 64000),     Codec(106, "telephone-event", 8000, 160, 1, 0),
               Codec(13, "CN", 8000, 240, 1, 0),           Codec(18, "G729", 8000, 160, 1, 8000),
               Codec(102, "iLBC", 8000, 240, 1, 13300),    Codec(111, "opus", 48000, 960, 1, 64000)};
  }
  // Closes the sockets of channels nobody deleted; otherwise their ports would stay taken for
  // later tests in the same process.
  ~FakeVoiceHost() override {
    for (auto& [ch, s] : sockets_)
      if (s != INVALID_SOCKET) ws::closesocket(s);
  }
  // A test clears these to play an engine that lacks its base or codec interface.
  bool hasBase = true, hasCodec = true;

  bool HasBase() override { return hasBase; }
  bool HasCodec() override { return hasCodec; }
  int32_t LastError() override { return lastError_; }
  int32_t NumOfCodecs() override { return static_cast<int32_t>(codecs_.size()); }
  // Valid indexes run from 0 to 7 with the table above. Any other returns -1, leaving both c and
  // lastError_ untouched.
  int32_t GetCodec(int32_t i, SIPCodecInst& c) override {
    if (i < 0 || i >= NumOfCodecs()) return -1;
    c = codecs_[static_cast<size_t>(i)];
    return 0;
  }
  // Ids count up from 0 and are never reused, so a stale id cannot hit a newer channel.
  int32_t CreateChannel() override {
    std::lock_guard<std::mutex> g(mu_);
    Note("CreateChannel");
    int ch = next_++;
    sockets_[ch] = INVALID_SOCKET;
    return ch;
  }
  // The call is recorded before the lookup, so deleting an unknown channel still shows in the log.
  // Closing the socket frees the port for another channel.
  int32_t DeleteChannel(int32_t ch) override {
    std::lock_guard<std::mutex> g(mu_);
    Note("DeleteChannel " + std::to_string(ch));
    auto it = sockets_.find(ch);
    if (it == sockets_.end()) return Fail(8002);
    if (it->second != INVALID_SOCKET) ws::closesocket(it->second);
    sockets_.erase(it);
    return 0;
  }
  // An unknown channel gives 8002, a port outside 1 to 65535 gives 8005, and a port that cannot be
  // bound gives 9011.
  int32_t SetLocalReceiver(int32_t ch, int32_t port, int32_t, const char*, const char*) override {
    std::lock_guard<std::mutex> g(mu_);
    Note("SetLocalReceiver " + std::to_string(ch) + " " + std::to_string(port));
    auto it = sockets_.find(ch);
    if (it == sockets_.end()) return Fail(8002);
    if (port < 1 || port > 65535) return Fail(8005);
    SOCKET s = ws::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // The bind is the real clash test: a port held by another channel or another program fails
    // here.
    if (ws::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ws::closesocket(s);
      return Fail(9011);
    }
    // The old socket goes only after the new one is bound, so a failed change leaves the channel
    // on its former port.
    if (it->second != INVALID_SOCKET) ws::closesocket(it->second);
    it->second = s;
    ports_[ch] = port;
    return 0;
  }
  // Answers from ports_, so a channel that was created but never bound fails with 8002. The RTCP
  // port is computed, not bound: 5004 gives 5005. The address comes back empty, and the query
  // leaves no entry in the log.
  int32_t GetLocalReceiver(int32_t ch, int32_t& port, int32_t& rtcp, char address[64]) override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = ports_.find(ch);
    if (it == ports_.end()) return Fail(8002);
    port = it->second;
    rtcp = port + 1;
    address[0] = 0;
    return 0;
  }
  int32_t StopReceive(int32_t ch) override { return Simple("StopReceive", ch); }
  int32_t StopSend(int32_t ch) override { return Simple("StopSend", ch); }
  int32_t StopPlayout(int32_t ch) override { return Simple("StopPlayout", ch); }
  int32_t SetOnHoldStatus(int32_t ch, bool on, int32_t mode) override {
    return Simple("SetOnHoldStatus " + std::string(on ? "1 " : "0 ") + std::to_string(mode), ch);
  }
  // Event 5 out of band for 160 ms at level 10 on channel 0 is logged as "SendTelephoneEvent 5 out
  // 160 10 ch0".
  int32_t SendTelephoneEvent(int32_t ch, int32_t ev, bool oob, int32_t ms, int32_t db) override {
    return Simple("SendTelephoneEvent " + std::to_string(ev) + (oob ? " out " : " in ") + std::to_string(ms) + " " +
                      std::to_string(db),
                  ch);
  }
  int32_t SetExternalMediaProcessing(int32_t ch, bool on) override {
    return Simple(std::string("SetExternalMediaProcessing ") + (on ? "1" : "0"), ch);
  }

  // Returns a copy, so a test can walk it while other threads go on adding calls.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  // Matches by prefix, so "DeleteChannel 1" also counts "DeleteChannel 10". Calls() takes the lock
  // itself; holding mu_ here would deadlock.
  int Count(const std::string& prefix) {
    int n = 0;
    for (const std::string& c : Calls()) n += c.compare(0, prefix.size(), prefix) == 0;
    return n;
  }
  int OpenChannels() {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<int>(sockets_.size());
  }

 private:
  int32_t Fail(int32_t e) {
    lastError_ = e;
    return -1;
  }
  // Takes mu_, so no caller may hold it. The channel goes last in the entry, as in "StopSend ch0",
  // and is logged even when it is unknown.
  int32_t Simple(const std::string& what, int32_t ch) {
    std::lock_guard<std::mutex> g(mu_);
    Note(what + " ch" + std::to_string(ch));
    return sockets_.count(ch) ? 0 : Fail(8002);
  }
  // Takes no lock: the caller must already hold mu_.
  void Note(const std::string& s) { calls_.push_back(s); }
  std::mutex mu_;
  std::vector<SIPCodecInst> codecs_;
  std::map<int, SOCKET> sockets_;
  std::map<int, int> ports_;
  std::vector<std::string> calls_;
  int next_ = 0;
  int32_t lastError_ = 0;
};

// Fills the transaction's local codec list from the host, in order.
inline void UseCodecs(const SIPHandle& h, SIPVoiceHost* host, std::vector<std::pair<const char*, int>> list) {
  // Held over the clear and the refill, so another thread that takes the lock never sees a
  // half-built list.
  std::lock_guard<std::mutex> g(h->call.codecLock);
  h->call.codecs.clear();
  for (auto& [name, rate] : list) {
    SIPCodecInst c{};
    // A pair the host does not offer is skipped silently, so the resulting list can be shorter
    // than the one asked for.
    if (SIPFindCodec(host, name, rate, &c) == 1) {
      // Telephone events go out on the account's payload, as script sets them.
      if (SIPEqualsNoCase(c.plname, "telephone-event")) c.pltype = 101;
      h->call.codecs.push_back(c);
    }
  }
}

// Media-session entry points that record what they were asked.
struct MediaRecorder {
  // One recorder for the whole program, which the captureless hooks below can reach. Its events
  // outlive a test until Clear is called.
  static MediaRecorder& Get() {
    static MediaRecorder r;
    return r;
  }
  std::mutex mu;
  std::vector<std::string> events;
  void Note(const std::string& s) {
    std::lock_guard<std::mutex> g(mu);
    events.push_back(s);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> g(mu);
    return events;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mu);
    events.clear();
  }
  int Count(const std::string& prefix) {
    int n = 0;
    for (const std::string& e : Events()) n += e.compare(0, prefix.size(), prefix) == 0;
    return n;
  }
  // Replaces three hooks and leaves the others as they are. Each entry ends with the weak id of
  // its handle, so a test can tell calls apart.
  static void Install() {
    SIPMediaHooks& m = SIPGetMediaHooks();
    // Reports 1 without starting any media; selector 0 on id 7 is logged as "start 0 7".
    m.sessionStart = [](const SIPHandle& h, int selector) {
      Get().Note("start " + std::to_string(selector) + " " + std::to_string(SIPWeakId(h)));
      return 1;
    };
    m.adjustAudioDevices = [](const SIPHandle& h) { Get().Note("adjust " + std::to_string(SIPWeakId(h))); };
    m.updateActivity = [](const SIPHandle& h) { Get().Note("activity " + std::to_string(SIPWeakId(h))); };
  }
};

}  // namespace sipcall
