// Endpoints, configuration and clock-timed streams of the virtual audio system.
#include <plat/audio.h>
#include <plat/clock.h>
#include <plat/testing/audio.h>
#include <plat/wait.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/audio/endpoint_internal.h"
#include "platform/audio/wavfile.h"
#include "platform/base/kernel_internal.h"

namespace plat::audio {

namespace {

// Builds a set of virtual audio endpoints from a short configuration text and opens streams on
// them whose position follows the platform clock. The set lives in one shared System, loaded on
// first use. Public calls look an endpoint up by id, and OpenStream puts a StreamImpl, or an ALSA
// stream, on it. No thread moves audio through a StreamImpl: its calls first work out how many
// frames the elapsed time is worth and catch up by that much. Setters of volume and mute therefore
// bring running streams up to date before they store the new value. The testing functions at the
// end swap endpoint sets, replace sources and read counters.
void Log(const std::string& line) { AudioLog(line); }

class StreamImpl;

// Shared state in two parts with a mutex each. lock covers the endpoint set, the defaults, the
// saved sets and the endpoint fields that change later, such as source, volumeDb and sink; runLock
// covers only running.
struct System {
  std::mutex lock;
  bool loaded = false;
  std::vector<std::shared_ptr<Endpoint>> endpoints;
  // Keyed by {flow, role}, holding an endpoint id. The id may name an endpoint that is gone or
  // invalid, so DefaultEndpoint checks it again on each query.
  std::map<std::pair<int, int>, std::string> defaults;
  // A stack of earlier endpoint sets with their defaults, pushed and popped by
  // ScopedAudioEndpoints. The shared pointers keep the replaced endpoints alive with their
  // counters.
  std::vector<std::pair<std::vector<std::shared_ptr<Endpoint>>, std::map<std::pair<int, int>, std::string>>> saved;
  std::atomic<size_t> liveStreams{0};
  // Started streams, so a change of gain first plays out what is due at the
  // old gain (streams are brought up to date lazily).
  std::mutex runLock;
  // Raw pointers that own nothing; a stream takes itself off in Stop and again in its destructor.
  std::vector<StreamImpl*> running;
};
System& S() {
  // Allocated once and not deleted, so a stream destroyed during static destruction can still
  // reach the locks and counters.
  static System* s = new System;
  return *s;
}

// Name-based GUID text from backend and device name: two 64-bit FNV-1a
// digests, version 5 and RFC 4122 variant bits set.
std::string NameGuid(const std::string& backend, const std::string& name) {
  // The newline keeps the two parts apart: without it, backend "a" with name "bc" and backend "ab"
  // with name "c" would give the same id.
  const std::string key = backend + "\n" + name;
  auto fnv = [&](uint64_t h) {
    for (unsigned char c : key) {
      h ^= c;
      h *= 0x100000001b3ull;
    }
    return h;
  };
  uint64_t hi = fnv(0xcbf29ce484222325ull), lo = fnv(0x84222325cbf29ce4ull ^ key.size());
  // Replaces bits 12 to 15, the first digit of the third group: a low word of ABCD becomes 5BCD.
  // The next line forces the top two bits of lo to 10, so the fourth group starts with 8, 9, a or
  // b.
  hi = (hi & ~0xF000ull) | 0x5000ull;
  lo = (lo & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;
  // The text takes 32 digits, 4 dashes and 2 braces, 38 characters plus the terminator.
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08x-%04x-%04x-%04x-%012llx}", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFull));
  return buf;
}

// Empty fields between separators are kept, but getline yields nothing after a final separator:
// "440:" gives one part, and an empty text gives none.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  return out;
}

std::string Trim(const std::string& s) {
  // For a text of blanks only, both searches return npos; testing a alone is enough, since a and b
  // are npos together.
  size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

bool ParseNumber(const std::string& s, double* v) {
  if (s.empty()) return false;
  char* end = nullptr;
  *v = std::strtod(s.c_str(), &end);
  // The whole text must be consumed, so "440Hz" fails, and the finite check turns away "inf" and
  // "nan", which strtod accepts.
  return end && *end == 0 && std::isfinite(*v);
}

// Removes a trailing option such as ":stamp" from a file entry; true when it was there.
bool CutSuffix(std::string* path, const std::string& suffix) {
  // The path must be longer than the suffix, so a file named just ":stamp" keeps its name.
  if (path->size() <= suffix.size() || path->compare(path->size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  path->resize(path->size() - suffix.size());
  return true;
}

// A capture source description: silence, tone:<Hz>[:<dBFS>], wav:<file>[:loop][:stamp].
bool ParseSource(const std::string& text, SourceSpec* out, std::string* error) {
  // Filled in locally and copied out only at the end, so a failed parse leaves *out as it was.
  SourceSpec s;
  if (text == "null" || text == "silence") {
    s.kind = SourceSpec::kSilence;
  } else if (text.rfind("tone:", 0) == 0) {
    auto parts = Split(text.substr(5), ':');
    s.kind = SourceSpec::kTone;
    // The level is optional. "tone:440:-20" gives hz 440 and dbfs -20; a level above 0 or below
    // -200, a rate of 0 or less, or a third part is refused.
    if (parts.empty() || parts.size() > 2 || !ParseNumber(parts[0], &s.hz) || s.hz <= 0 || s.hz > 100000 ||
        (parts.size() == 2 && (!ParseNumber(parts[1], &s.dbfs) || s.dbfs > 0 || s.dbfs < -200))) {
      *error = "bad tone";
      return false;
    }
  } else if (text.rfind("wav:", 0) == 0) {
    s.kind = SourceSpec::kWav;
    s.path = text.substr(4);
    // Options are peeled off from the end, so with both present the order must be ":loop:stamp".
    // "a.wav:loop:stamp" first loses ":stamp", then ":loop", and leaves "a.wav".
    s.stamp = CutSuffix(&s.path, ":stamp");
    if (s.path.size() > 5 && s.path.compare(s.path.size() - 5, 5, ":loop") == 0) {
      s.loop = true;
      s.path.resize(s.path.size() - 5);
    }
    if (s.path.empty()) {
      *error = "no file";
      return false;
    }
  } else {
    *error = "unknown source";
    return false;
  }
  *out = s;
  return true;
}

// The id depends only on flow, backend and name, so parsing the same entry again gives the same
// id. Each endpoint starts with a 48 kHz stereo mix format and accepts ten formats, five rates in
// stereo and mono.
std::shared_ptr<Endpoint> MakeEndpoint(Flow flow, const std::string& name, const std::string& backend) {
  auto ep = std::make_shared<Endpoint>();
  ep->info.flow = flow;
  ep->info.name = name;
  ep->info.backend = backend;
  ep->info.id = std::string(flow == Flow::kRender ? "{0.0.0.00000000}." : "{0.0.1.00000000}.") +
                NameGuid(backend, name);
  ep->info.mix = Format{48000, 2};
  for (uint32_t rate : {48000u, 44100u, 32000u, 16000u, 8000u})
    for (uint16_t ch : {2, 1}) ep->info.formats.push_back(Format{rate, ch});
  return ep;
}

// An endpoint on an ALSA PCM; its id comes from the PCM name, which is stable
// where the friendly name may not be.
std::shared_ptr<Endpoint> MakeAlsaEndpoint(Flow flow, const std::string& name, const std::string& pcm) {
  auto ep = MakeEndpoint(flow, name, "alsa");
  // Replaces the id that MakeEndpoint derived from the friendly name.
  ep->info.id = std::string(flow == Flow::kRender ? "{0.0.0.00000000}." : "{0.0.1.00000000}.") + NameGuid("alsa", pcm);
  // Set before AlsaProbe, which gets nothing but the endpoint to work from.
  ep->alsaPcm = pcm;
  AlsaProbe(ep.get());
  return ep;
}

// Parses a configuration text into endpoints; bad entries are logged and
// skipped.
std::vector<std::shared_ptr<Endpoint>> ParseConfig(const std::string& text) {
  std::vector<std::shared_ptr<Endpoint>> out;
  // The first entry with an id wins. The flow is part of the id, so a render and a capture
  // endpoint may share a name. Captures from a tone and from a file both carry the backend "wav",
  // so under one name the second of them is a duplicate.
  auto add = [&](std::shared_ptr<Endpoint> ep) {
    for (const auto& e : out)
      if (e->info.id == ep->info.id) {
        Log("duplicate endpoint '" + ep->info.name + "' skipped");
        return;
      }
    out.push_back(std::move(ep));
  };
  // Entries are separated by semicolons. A text with only bad entries gives an empty list, not the
  // "null" pair.
  for (const std::string& raw : Split(text, ';')) {
    const std::string entry = Trim(raw);
    if (entry.empty()) continue;
    if (entry == "null") {
      add(MakeEndpoint(Flow::kRender, "Speakers", "null"));
      add(MakeEndpoint(Flow::kCapture, "Microphone", "null"));
      continue;
    }
    if (entry == "alsa") {
      for (const AlsaDevice& d : AlsaDevices()) add(MakeAlsaEndpoint(d.flow, d.name, d.pcm));
      continue;
    }
    // The first colon ends the flow and the first equals sign ends the name. In
    // "render:Desk=wav:/tmp/a.wav:stamp" the name is "Desk" and the backend
    // "wav:/tmp/a.wav:stamp", whose own colons do no harm. An equals sign before the first colon
    // makes the entry bad.
    const size_t colon = entry.find(':'), eq = entry.find('=');
    if (colon == std::string::npos || eq == std::string::npos || eq < colon) {
      Log("bad entry '" + entry + "': expected <flow>:<name>=<backend>");
      continue;
    }
    const std::string flowText = entry.substr(0, colon);
    const std::string name = Trim(entry.substr(colon + 1, eq - colon - 1));
    const std::string backend = Trim(entry.substr(eq + 1));
    if (name.empty()) {
      Log("bad entry '" + entry + "': no name");
      continue;
    }
    if (flowText == "render") {
      if (backend == "null") {
        add(MakeEndpoint(Flow::kRender, name, "null"));
      } else if (backend.rfind("wav:", 0) == 0 && backend.size() > 4) {
        auto ep = MakeEndpoint(Flow::kRender, name, "wav");
        ep->sinkPath = backend.substr(4);
        // Cut here so that the sink gets the bare file name and the option travels as a flag.
        ep->sinkStamp = CutSuffix(&ep->sinkPath, ":stamp");
        add(ep);
      } else if (backend.rfind("alsa:", 0) == 0 && backend.size() > 5) {
        add(MakeAlsaEndpoint(Flow::kRender, name, backend.substr(5)));
      } else {
        Log("bad entry '" + entry + "': render backend must be null, wav:<file> or alsa:<pcm>");
      }
    } else if (flowText == "capture" && backend.rfind("alsa:", 0) == 0) {
      if (backend.size() > 5)
        add(MakeAlsaEndpoint(Flow::kCapture, name, backend.substr(5)));
      else
        Log("bad entry '" + entry + "': no PCM name");
    } else if (flowText == "capture") {
      SourceSpec src;
      std::string error;
      if (!ParseSource(backend, &src, &error)) {
        Log("bad entry '" + entry + "': " + error);
        continue;
      }
      // Only the backend label is chosen here; what the stream delivers is decided by source.kind,
      // so a tone is labelled "wav" too.
      auto ep = MakeEndpoint(Flow::kCapture, name, src.kind == SourceSpec::kSilence ? "null" : "wav");
      ep->source = src;
      add(ep);
    } else {
      Log("bad entry '" + entry + "': flow must be render or capture");
    }
  }
  return out;
}

// The environment variable wins, then the first line of the configuration file, then "null". A
// variable set to an empty text counts as unset. When XDG_CONFIG_HOME is set, HOME is not tried,
// even if no file is found there.
std::string ConfigText() {
  if (const char* env = std::getenv("QORHS_AUDIO"); env && *env) return env;
  std::string dir;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x)
    dir = x;
  else if (const char* h = std::getenv("HOME"); h && *h)
    dir = std::string(h) + "/.config";
  if (!dir.empty()) {
    std::ifstream f(dir + "/qorhs/audio");
    std::string line;
    if (f && std::getline(f, line) && !Trim(line).empty()) return Trim(line);
  }
  return "null";
}

// The caller holds s.lock. The first endpoint of each flow becomes the default for all three
// roles; a flow without endpoints gets no entry, which DefaultEndpoint reports as E_NOTFOUND.
void InstallLocked(System& s, std::vector<std::shared_ptr<Endpoint>> eps) {
  s.endpoints = std::move(eps);
  s.defaults.clear();
  for (int flow = 0; flow < 2; ++flow)
    for (const auto& e : s.endpoints)
      if (static_cast<int>(e->info.flow) == flow) {
        for (int role = 0; role < 3; ++role) s.defaults[{flow, role}] = e->info.id;
        break;
      }
  s.loaded = true;
}

// Loads the configuration on the first call, and again after AudioScope has cleared loaded. The
// lock is released on return, so callers take it again for their own work; calling this with the
// lock held would deadlock.
System& Loaded() {
  System& s = S();
  std::lock_guard g(s.lock);
  if (!s.loaded) InstallLocked(s, ParseConfig(ConfigText()));
  return s;
}

// The returned pointer keeps the endpoint alive even if the set is replaced right afterwards.
std::shared_ptr<Endpoint> Find(const std::string& id) {
  System& s = Loaded();
  std::lock_guard g(s.lock);
  for (const auto& e : s.endpoints)
    if (e->info.id == id) return e;
  return nullptr;
}

int16_t Scale(int32_t v, double gain) { return ScaleSample(v, gain); }

// The file of a WAV render endpoint, opened by its first stream in that
// stream's format and kept with the endpoint, so everything played on it
// stays (a file that cannot be written takes nothing).
std::shared_ptr<WavMixSink> SinkOf(Endpoint& ep, const Format& fmt) {
  // Held across the creation, so two streams opened at the same time end up with one sink.
  std::lock_guard g(S().lock);
  if (!ep.sink) {
    // Stored before Open is tried. A failed open is therefore logged once and not repeated for
    // later streams of this endpoint.
    ep.sink = std::make_shared<WavMixSink>();
    if (!ep.sink->Open(ep.sinkPath, fmt.rate, fmt.channels, ep.sinkStamp))
      Log("cannot write " + ep.sinkPath + "; rendering to nothing");
  }
  return ep.sink;
}

uint64_t Now100ns() { return plat::clock::NowNs() / 100; }

// One stream timed by the clock. For render, written_ - consumed_ is the number of frames in
// queue_ and stays within bufferFrames_. For capture, packets are numbered from 0, and nextPacket_
// is the next one to hand out. Methods ending in Locked expect m_ to be held.
class StreamImpl : public Stream, public std::enable_shared_from_this<StreamImpl> {
 public:
  StreamImpl(std::shared_ptr<Endpoint> ep, Format fmt, uint32_t bufferFrames, uint32_t periodFrames)
      : ep_(std::move(ep)), fmt_(fmt), bufferFrames_(bufferFrames), periodFrames_(periodFrames) {
    // Paired with the decrement in the destructor; AudioScope compares this count to find streams
    // left alive.
    S().liveStreams.fetch_add(1);
    if (ep_->info.flow == Flow::kRender) {
      if (ep_->info.backend == "wav") sink_ = SinkOf(*ep_, fmt);
    } else {
      {
        // The source is copied under the system lock, so a later SetCaptureSource or
        // SetCaptureBuffer affects only streams opened after it.
        std::lock_guard g(S().lock);
        source_ = ep_->source;
      }
      LoadSource();
    }
    // Sized once to a full period, since each packet delivered is exactly one period long.
    packet_.resize(size_t{periodFrames_} * fmt_.channels);
  }
  ~StreamImpl() override {
    // Stop lists the stream out only if it was running, so Unlist is called again. It waits for
    // runLock, so a TouchStreamsOf in progress finishes before the members go away.
    Stop();
    Unlist();
    S().liveStreams.fetch_sub(1);
  }

  Flow flow() const override { return ep_->info.flow; }
  Format format() const override { return fmt_; }
  uint32_t BufferFrames() const override { return bufferFrames_; }
  uint32_t PeriodFrames() const override { return periodFrames_; }

  HRESULT Start() override {
    {
      std::lock_guard g(m_);
      if (ep_->invalid) return AUDCLNT_E_DEVICE_INVALIDATED;
      if (running_) return AUDCLNT_E_NOT_STOPPED;
      running_ = true;
      // Taken first, because the sink, the stamp and the event boundary below are all reckoned
      // from this start time.
      t0_ = Now100ns();
      if (sink_) sink_->Begin(this, t0_, fmt_.rate, fmt_.channels);
      // Only the first run writes the stamp, and Reset does not clear this, so later starts leave
      // the file as it is.
      if (!stamped_) {
        stamped_ = true;
        WriteStamp();
      }
      // Without an event no period signal runs; the stream still advances with the clock.
      if (event_) period_.Start(event_, NextBoundaryNsLocked(), PeriodNs(), &ep_->stalled);
    }
    // Listed after m_ is released: a gain change takes the list, then m_.
    std::lock_guard r(S().runLock);
    auto& v = S().running;
    if (std::find(v.begin(), v.end(), this) == v.end()) v.push_back(this);
    return S_OK;
  }

  HRESULT Stop() override {
    {
      std::lock_guard g(m_);
      if (!running_) return S_FALSE;
      // Plays or drops what is due while running_ is still true, since TouchLocked does nothing on
      // a stopped stream.
      TouchLocked();
      // Must precede running_ = false: once stopped, DeviceFramesLocked returns base_ itself, and
      // the frames of this run would be lost from the count.
      base_ = DeviceFramesLocked(Now100ns());
      running_ = false;
      period_.Stop();
      if (sink_) sink_->End(this);
    }
    // Done after m_ is released, because TouchStreamsOf takes runLock first and m_ second; the
    // opposite order here could deadlock.
    Unlist();
    return S_OK;
  }

  // Allowed only while stopped. Drops queued samples and sets all counts to 0, so a capture stream
  // begins again at frame 0 of its source.
  HRESULT Reset() override {
    std::lock_guard g(m_);
    if (ep_->invalid) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (running_) return AUDCLNT_E_NOT_STOPPED;
    queue_.clear();
    written_ = consumed_ = base_ = 0;
    nextPacket_ = 0;
    discontinuity_ = false;
    return S_OK;
  }

  // Render reports the frames still queued; capture reports whole packets not yet released, so a
  // packet being read is still counted and a partly recorded one is not.
  HRESULT Padding(uint32_t* frames) override {
    std::lock_guard g(m_);
    if (ep_->invalid) return AUDCLNT_E_DEVICE_INVALIDATED;
    TouchLocked();
    if (flow() == Flow::kRender)
      *frames = static_cast<uint32_t>(written_ - consumed_);
    else
      *frames = static_cast<uint32_t>((CompletePacketsLocked() - nextPacket_) * periodFrames_);
    return S_OK;
  }

  HRESULT Write(const int16_t* samples, uint32_t frames, bool silent) override {
    std::lock_guard g(m_);
    if (ep_->invalid) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (flow() != Flow::kRender) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    TouchLocked();
    // All or nothing: with a buffer of 960 frames and 600 queued, 360 frames are accepted and 361
    // are refused with nothing stored. The touch above comes first so that frames already due make
    // room.
    if (frames > bufferFrames_ - (written_ - consumed_)) return AUDCLNT_E_BUFFER_TOO_LARGE;
    const size_t n = size_t{frames} * fmt_.channels;
    if (!samples || silent)
      queue_.insert(queue_.end(), n, 0);
    else
      queue_.insert(queue_.end(), samples, samples + n);
    written_ += frames;
    return S_OK;
  }

  HRESULT NextPacket(Packet* packet) override {
    std::lock_guard g(m_);
    if (ep_->invalid) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (flow() != Flow::kCapture) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    // One packet at a time: packet_ is the only storage, and a second call would overwrite what
    // the caller is reading.
    if (held_) return AUDCLNT_E_OUT_OF_ORDER;
    TouchLocked();
    *packet = Packet{};
    if (CompletePacketsLocked() <= nextPacket_) return AUDCLNT_S_BUFFER_EMPTY;
    // Packet numbers map straight to source frames: with 480-frame periods, packet 3 starts at
    // frame 1440. Dropped packets thus leave a gap in the source and do not shift it.
    const uint64_t first = nextPacket_ * periodFrames_;
    Fill(first);
    packet->data = packet_.data();
    packet->frames = periodFrames_;
    // Stays set until ReleasePacket, so it marks the first packet delivered after a drop.
    packet->flags = discontinuity_ ? AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY : 0;
    // An injected silent packet keeps the source's samples: the flag alone
    // says they are to be taken as silence.
    for (uint32_t n = ep_->silentPackets; n > 0;)
      if (ep_->silentPackets.compare_exchange_weak(n, n - 1)) {
        packet->flags |= AUDCLNT_BUFFERFLAGS_SILENT;
        break;
      }
    packet->devicePosition = first;
    packet->qpcPosition = QpcOfFrameLocked(first);
    held_ = true;
    return S_OK;
  }

  // Only here does nextPacket_ move on and the discontinuity mark end. There is no check for an
  // invalidated endpoint, so a packet obtained before that can still be given back.
  HRESULT ReleasePacket() override {
    std::lock_guard g(m_);
    if (!held_) return AUDCLNT_E_OUT_OF_ORDER;
    held_ = false;
    discontinuity_ = false;
    ++nextPacket_;
    return S_OK;
  }

  HRESULT NextPacketSize(uint32_t* frames) override {
    std::lock_guard g(m_);
    if (ep_->invalid) return AUDCLNT_E_DEVICE_INVALIDATED;
    TouchLocked();
    *frames = CompletePacketsLocked() > nextPacket_ ? periodFrames_ : 0;
    return S_OK;
  }

  // Render reports frames played, including silence for an empty queue. Capture reports the
  // running frame count, which may lie inside a period not yet offered as a packet. Either pointer
  // may be null.
  HRESULT Position(uint64_t* frames, uint64_t* qpc) override {
    std::lock_guard g(m_);
    if (ep_->invalid) return AUDCLNT_E_DEVICE_INVALIDATED;
    TouchLocked();
    const uint64_t now = Now100ns();
    if (frames) *frames = flow() == Flow::kRender ? consumed_ : DeviceFramesLocked(now);
    if (qpc) *qpc = now;
    return S_OK;
  }

  const Endpoint* endpoint() const { return ep_.get(); }
  // Plays out (or drops) what is due now.
  void Touch() {
    std::lock_guard g(m_);
    TouchLocked();
  }

  void SetEventHandle(HANDLE event) override {
    std::lock_guard g(m_);
    event_ = event;
    // While stopped the handle is just remembered, and Start sets up the signal. While running, an
    // active signal is retargeted, and a first event starts one at the next boundary.
    if (!running_) return;
    if (period_.Running())
      period_.Retarget(event);
    else if (event)
      period_.Start(event, NextBoundaryNsLocked(), PeriodNs(), &ep_->stalled);
  }

 private:
  // Reckoned afresh from the start of the run, so rounding does not pile up from call to call. At
  // 44100 Hz, 25 ms is 250000 units, and 250000 * 44100 / 10000000 is cut to 1102 frames. The
  // 128-bit product cannot overflow on a long run.
  uint64_t DeviceFramesLocked(uint64_t now) const {
    if (!running_) return base_;
    const unsigned __int128 span = now > t0_ ? now - t0_ : 0;
    return base_ + static_cast<uint64_t>(span * fmt_.rate / 10000000u);
  }
  uint64_t QpcOfFrameLocked(uint64_t frame) const {
    // The run that produced the frame started at t0_ with base_ frames behind it.
    const int64_t rel = static_cast<int64_t>(frame) - static_cast<int64_t>(base_);
    const int64_t off = rel >= 0 ? static_cast<int64_t>(static_cast<unsigned __int128>(rel) * 10000000u / fmt_.rate)
                                 : -static_cast<int64_t>(static_cast<unsigned __int128>(-rel) * 10000000u / fmt_.rate);
    return static_cast<uint64_t>(static_cast<int64_t>(t0_) + off);
  }
  // With the endpoint's stamp option, "<file>.start" beside a capture
  // source's WAV file gets the platform-clock time (ns) of the stream's first
  // sample: frame 0 of the source, which the stream delivers at t0 + frame /
  // rate. Written at the first start. (A render file's sink writes its own.)
  void WriteStamp() const {
    const std::string& path = source_.path;
    if (flow() != Flow::kCapture || !(source_.kind == SourceSpec::kWav && source_.stamp) || path.empty()) return;
    if (std::FILE* f = std::fopen((path + ".start").c_str(), "w")) {
      std::fprintf(f, "%llu %u\n", static_cast<unsigned long long>(t0_ * 100), fmt_.rate);
      std::fclose(f);
    }
  }
  void Unlist() {
    std::lock_guard r(S().runLock);
    auto& v = S().running;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
  }
  uint64_t PeriodNs() const { return uint64_t{periodFrames_} * 1000000000ull / fmt_.rate; }
  // The first period boundary of this run after now (platform ns).
  uint64_t NextBoundaryNsLocked() const {
    const uint64_t start = t0_ * 100, now = plat::clock::NowNs(), period = PeriodNs();
    // Strictly after now: with a 10 ms period, both 20 ms and 25 ms into the run give the boundary
    // at 30 ms.
    return start + ((now > start ? now - start : 0) / period + 1) * period;
  }
  uint64_t CompletePacketsLocked() const { return DeviceFramesLocked(Now100ns()) / periodFrames_; }

  // Brings the stream up to the present: render frames whose time has come
  // go to the sink (silence when the queue is dry); capture packets beyond
  // the buffer are dropped.
  void TouchLocked() {
    if (!running_) return;
    const uint64_t target = DeviceFramesLocked(Now100ns());
    if (flow() == Flow::kRender) {
      while (consumed_ < target) {
        // Long gaps are caught up in pieces of at most 4800 frames, which bounds the size of
        // scratch_.
        const uint64_t want = std::min<uint64_t>(target - consumed_, 4800);
        const uint64_t queued = queue_.size() / fmt_.channels;
        const uint64_t take = std::min(want, queued);
        const double gain = ep_->Gain();
        scratch_.resize(want * fmt_.channels);
        for (size_t i = 0; i < take * fmt_.channels; ++i) scratch_[i] = Scale(queue_[i], gain);
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(take * fmt_.channels));
        std::fill(scratch_.begin() + static_cast<std::ptrdiff_t>(take * fmt_.channels), scratch_.end(), 0);
        // With 480 frames queued and 1000 due, 480 are played, 520 become silence and count as
        // underruns. Adding the 520 to written_ as well keeps written_ - consumed_ equal to the
        // queue length, here 0.
        if (take < want) {
          ep_->underruns += want - take;
          written_ += want - take;  // the silence counts as played
        }
        if (sink_) sink_->Add(this, scratch_.data(), want);
        ep_->rendered += want;
        consumed_ += want;
      }
    } else {
      // A packet being read stays; beyond it, the oldest packets that no
      // longer fit in the buffer are dropped.
      const uint64_t complete = target / periodFrames_;
      // At least one packet is kept, even if the buffer is shorter than a period.
      const uint64_t capacity = std::max<uint32_t>(bufferFrames_ / periodFrames_, 1);
      if (!held_ && complete - nextPacket_ > capacity) {
        // With room for 2 packets, 10 complete and nextPacket_ at 3, five are dropped and
        // nextPacket_ becomes 8, leaving packets 8 and 9.
        const uint64_t drop = complete - nextPacket_ - capacity;
        nextPacket_ += drop;
        ep_->overruns += drop;
        discontinuity_ = true;
      }
    }
  }

  void LoadSource() {
    const SourceSpec& src = source_;
    if (src.kind == SourceSpec::kWav) {
      std::string error;
      // When this yields nothing, pcm_ stays null and Fill produces zeros, so an unreadable file
      // does not stop the stream from opening.
      pcm_ = SharedWavPcm(src.path, fmt_.rate, fmt_.channels, &error);
      if (!pcm_) {
        Log("capture file " + src.path + ": " + error + "; playing silence");
        return;
      }
      loop_ = src.loop;
    } else if (src.kind == SourceSpec::kBuffer && src.buffer) {
      // A buffer already in the stream's format is shared: this pointer refers to its samples
      // while keeping the whole WavData alive. Otherwise the stream gets a converted copy of its
      // own.
      if (src.buffer->rate == fmt_.rate && src.buffer->channels == fmt_.channels)
        pcm_ = std::shared_ptr<const std::vector<int16_t>>(src.buffer, &src.buffer->samples);
      else
        pcm_ = std::make_shared<const std::vector<int16_t>>(ConvertPcm(*src.buffer, fmt_.rate, fmt_.channels));
      loop_ = src.loop;
    }
  }

  // Source frames [first, first + period) into packet_.
  void Fill(uint64_t first) {
    const SourceSpec& src = source_;
    const double gain = ep_->Gain();
    const uint16_t ch = fmt_.channels;
    if (src.kind == SourceSpec::kTone) {
      // Decibels to amplitude: 0 gives 32767, and -20 gives a tenth of it, about 3277.
      const double amp = 32767.0 * std::pow(10.0, src.dbfs / 20.0);
      for (uint32_t i = 0; i < periodFrames_; ++i) {
        // The phase from the absolute index, reduced exactly before the sine.
        const uint64_t idx = first + i;
        // The remainder is in units of 1/rate of a cycle. At 48000 Hz and 440 Hz, frame 300 gives
        // 132000, which leaves 36000, or three quarters of a cycle. Keeping the sine's argument
        // small preserves precision on long runs.
        const double cycles = std::fmod(static_cast<double>(idx % (uint64_t{fmt_.rate} * 1000)) * src.hz, fmt_.rate);
        const double v = std::nearbyint(amp * std::sin(2.0 * M_PI * cycles / fmt_.rate));
        for (uint16_t c = 0; c < ch; ++c) packet_[i * ch + c] = Scale(static_cast<int32_t>(v), gain);
      }
      return;
    }
    const int16_t* pcm = pcm_ ? pcm_->data() : nullptr;
    const uint64_t frames = pcm_ ? pcm_->size() / ch : 0;
    for (uint32_t i = 0; i < periodFrames_; ++i) {
      uint64_t idx = first + i;
      // Past its end a looping source wraps, so with 1000 frames index 2500 reads frame 500; one
      // that does not loop gives zeros from there on. A source without frames is silent and never
      // reaches the remainder by 0.
      bool have = frames > 0 && (loop_ || idx < frames);
      if (have && loop_) idx %= frames;
      for (uint16_t c = 0; c < ch; ++c) packet_[i * ch + c] = have ? Scale(pcm[idx * ch + c], gain) : 0;
    }
  }

  // Held for the stream's lifetime, so a replaced endpoint set does not take the endpoint away
  // from an open stream.
  std::shared_ptr<Endpoint> ep_;
  const Format fmt_;
  const uint32_t bufferFrames_, periodFrames_;
  // Guards the changing state below. Where runLock is needed too, it is taken first.
  std::mutex m_;
  bool running_ = false;
  bool stamped_ = false;  // the stamp of the first run is written
  uint64_t t0_ = 0;    // 100 ns, start of the current run
  uint64_t base_ = 0;  // frames counted by earlier runs
  // Sets event_ at each period boundary of a run. The waiting client applies
  // the boundary itself; the stream's own state (frames played to the sink,
  // packets captured or dropped) follows the clock and is brought up to date
  // at each call, so nothing has to run at the boundary.
  plat::wait::PeriodSignal period_;
  HANDLE event_ = nullptr;
  // render
  std::vector<int16_t> queue_;
  std::vector<int16_t> scratch_;
  uint64_t written_ = 0, consumed_ = 0;
  std::shared_ptr<WavMixSink> sink_;  // the endpoint's file (null: rendering to nothing)
  // capture
  SourceSpec source_;
  std::shared_ptr<const std::vector<int16_t>> pcm_;  // shared, read-only
  bool loop_ = false;
  std::vector<int16_t> packet_;
  uint64_t nextPacket_ = 0;
  bool discontinuity_ = false;
  // Set between NextPacket and ReleasePacket; while set, TouchLocked drops nothing, so the packet
  // being read keeps its number.
  bool held_ = false;
};

}  // namespace

std::vector<EndpointInfo> Endpoints(Flow flow, DWORD stateMask) {
  System& s = Loaded();
  std::lock_guard g(s.lock);
  std::vector<EndpointInfo> out;
  for (const auto& e : s.endpoints) {
    // Works on a copy, so an invalidated endpoint is shown as not present without changing the
    // stored state, and is left out when the mask does not ask for it.
    EndpointInfo info = e->info;
    if (e->invalid) info.state = DEVICE_STATE_NOTPRESENT;
    if (info.flow == flow && (info.state & stateMask)) out.push_back(info);
  }
  return out;
}

bool FindEndpoint(const std::string& id, EndpointInfo* out) {
  auto e = Find(id);
  if (!e) return false;
  if (out) {
    std::lock_guard g(S().lock);
    *out = e->info;
    if (e->invalid) out->state = DEVICE_STATE_NOTPRESENT;
  }
  return true;
}

HRESULT DefaultEndpoint(Flow flow, Role role, std::string* id) {
  System& s = Loaded();
  std::lock_guard g(s.lock);
  auto it = s.defaults.find({static_cast<int>(flow), static_cast<int>(role)});
  if (it == s.defaults.end()) return E_NOTFOUND;
  // The stored id must still belong to a valid endpoint of the current set; there is no fallback
  // to another endpoint.
  for (const auto& e : s.endpoints)
    if (e->info.id == it->second && !e->invalid) {
      *id = it->second;
      return S_OK;
    }
  return E_NOTFOUND;
}

bool FormatSupported(const std::string& id, const Format& format) {
  auto e = Find(id);
  if (!e) return false;
  std::lock_guard g(S().lock);
  return std::find(e->info.formats.begin(), e->info.formats.end(), format) != e->info.formats.end();
}

// Brings the endpoint's started streams up to date, before a gain change.
void TouchStreamsOf(const Endpoint* e) {
  // Holding runLock throughout keeps the listed streams from being destroyed, as their destructor
  // needs this lock to unlist itself.
  std::lock_guard r(S().runLock);
  for (StreamImpl* st : S().running)
    if (st->endpoint() == e) st->Touch();
}

HRESULT SetVolumeDb(const std::string& id, float db) {
  auto e = Find(id);
  if (!e) return E_NOTFOUND;
  // Written as a negated range test so that NaN, which fails both comparisons, is refused as well.
  if (!(db >= e->info.minDb && db <= e->info.maxDb)) return E_INVALIDARG;
  // Queued samples are scaled when played, not when written, so frames already due are played at
  // the old volume first. The system lock is taken only afterwards and is not held while runLock
  // and the streams' mutexes are.
  TouchStreamsOf(e.get());
  std::lock_guard g(S().lock);
  e->volumeDb = db;
  return S_OK;
}

HRESULT GetVolumeDb(const std::string& id, float* db) {
  auto e = Find(id);
  if (!e) return E_NOTFOUND;
  std::lock_guard g(S().lock);
  *db = e->volumeDb;
  return S_OK;
}

HRESULT SetSessionVolume(const std::string& id, float scalar) {
  auto e = Find(id);
  if (!e) return E_NOTFOUND;
  if (!(scalar >= 0.0f && scalar <= 1.0f)) return E_INVALIDARG;
  TouchStreamsOf(e.get());
  e->sessionVolume = scalar;
  return S_OK;
}

HRESULT GetSessionVolume(const std::string& id, float* scalar) {
  auto e = Find(id);
  if (!e) return E_NOTFOUND;
  *scalar = e->sessionVolume;
  return S_OK;
}

HRESULT SetSessionMute(const std::string& id, bool mute) {
  auto e = Find(id);
  if (!e) return E_NOTFOUND;
  TouchStreamsOf(e.get());
  e->sessionMute = mute;
  return S_OK;
}

HRESULT GetSessionMute(const std::string& id, bool* mute) {
  auto e = Find(id);
  if (!e) return E_NOTFOUND;
  *mute = e->sessionMute;
  return S_OK;
}

HRESULT SetMute(const std::string& id, bool mute) {
  auto e = Find(id);
  if (!e) return E_NOTFOUND;
  TouchStreamsOf(e.get());
  std::lock_guard g(S().lock);
  e->mute = mute;
  return S_OK;
}

HRESULT GetMute(const std::string& id, bool* mute) {
  auto e = Find(id);
  if (!e) return E_NOTFOUND;
  std::lock_guard g(S().lock);
  *mute = e->mute;
  return S_OK;
}

HRESULT OpenStream(const std::string& id, const Format& format, int64_t bufferDuration100ns,
                   std::shared_ptr<Stream>* out) {
  auto e = Find(id);
  if (!e || e->invalid || e->info.state != DEVICE_STATE_ACTIVE) return AUDCLNT_E_DEVICE_INVALIDATED;
  if (!FormatSupported(id, format)) return AUDCLNT_E_UNSUPPORTED_FORMAT;
  // Frames per device period: at 48000 Hz a 10 ms period gives 480.
  const uint32_t period = static_cast<uint32_t>(uint64_t{format.rate} * e->info.period100ns / 10000000);
  const uint64_t wanted = static_cast<uint64_t>(std::max<int64_t>(bufferDuration100ns, 0)) * format.rate / 10000000;
  // The buffer is at least two periods long and rounded up to whole periods. At 480 frames per
  // period, a request of 25 ms is 1200 frames and becomes 1440; zero or a negative duration gives
  // 960.
  uint64_t frames = std::max<uint64_t>(wanted, uint64_t{period} * 2);
  frames = (frames + period - 1) / period * period;
  if (e->info.backend == "alsa") {
    HRESULT hr = S_OK;
    *out = OpenAlsaStream(e, format, static_cast<uint32_t>(frames), period, &hr);
    return hr;
  }
  *out = std::make_shared<StreamImpl>(e, format, static_cast<uint32_t>(frames), period);
  return S_OK;
}

size_t LiveStreams() { return S().liveStreams.load(); }

// Lets streams that are not a StreamImpl take part in the count AudioScope checks. Only the sign
// of delta matters: each call changes the count by one.
void CountLiveStream(int delta) {
  if (delta > 0)
    S().liveStreams.fetch_add(1);
  else
    S().liveStreams.fetch_sub(1);
}

}  // namespace plat::audio

namespace plat::testing {

using plat::audio::Endpoint;
using plat::audio::S;

// Loaded comes before the save, so the set put on the stack is the configured one and not an empty
// one that was never loaded.
ScopedAudioEndpoints::ScopedAudioEndpoints(const std::string& config) {
  auto eps = plat::audio::ParseConfig(config);
  auto& s = plat::audio::Loaded();
  std::lock_guard g(s.lock);
  s.saved.emplace_back(s.endpoints, s.defaults);
  plat::audio::InstallLocked(s, std::move(eps));
}

// Restores the set saved last, so nested scopes must end in reverse order. The saved endpoints are
// the same objects, with the counters they had.
ScopedAudioEndpoints::~ScopedAudioEndpoints() {
  auto& s = S();
  std::lock_guard g(s.lock);
  s.endpoints = s.saved.back().first;
  s.defaults = s.saved.back().second;
  s.saved.pop_back();
}

// Parses without installing anything. Ids follow from the text, so they match those the endpoints
// get once the same configuration is installed.
std::vector<std::string> AudioEndpointIds(const std::string& config) {
  std::vector<std::string> ids;
  for (const auto& e : plat::audio::ParseConfig(config)) ids.push_back(e->info.id);
  return ids;
}

void SetAudioDefault(plat::audio::Flow flow, plat::audio::Role role, const std::string& id) {
  auto& s = plat::audio::Loaded();
  std::lock_guard g(s.lock);
  // The id is not checked here; an unknown one makes DefaultEndpoint return E_NOTFOUND.
  s.defaults[{static_cast<int>(flow), static_cast<int>(role)}] = id;
}

bool SetCaptureSource(const std::string& id, const std::string& source) {
  auto e = plat::audio::Find(id);
  plat::audio::SourceSpec parsed;
  std::string error;
  if (!e || e->info.flow != plat::audio::Flow::kCapture || !plat::audio::ParseSource(source, &parsed, &error))
    return false;
  std::lock_guard g(S().lock);
  e->source = parsed;
  return true;
}

bool SetCaptureBuffer(const std::string& id, std::vector<int16_t> samples, bool loop) {
  auto e = plat::audio::Find(id);
  if (!e || e->info.flow != plat::audio::Flow::kCapture) return false;
  auto wav = std::make_shared<plat::audio::WavData>();
  // The samples are taken to be interleaved in the endpoint's mix format at this moment; a stream
  // opened in another format converts them in LoadSource.
  wav->rate = e->info.mix.rate;
  wav->channels = e->info.mix.channels;
  wav->samples = std::move(samples);
  std::lock_guard g(S().lock);
  e->source = plat::audio::SourceSpec{};
  e->source.kind = plat::audio::SourceSpec::kBuffer;
  e->source.buffer = std::move(wav);
  e->source.loop = loop;
  return true;
}

uint64_t Rendered(const std::string& id) {
  auto e = plat::audio::Find(id);
  return e ? e->rendered.load() : 0;
}
uint64_t Underruns(const std::string& id) {
  auto e = plat::audio::Find(id);
  return e ? e->underruns.load() : 0;
}
uint64_t Overruns(const std::string& id) {
  auto e = plat::audio::Find(id);
  return e ? e->overruns.load() : 0;
}

uint64_t Xruns(const std::string& id) {
  auto e = plat::audio::Find(id);
  return e ? e->xruns.load() : 0;
}

void InjectDeviceError(const std::string& id, int err) {
  if (auto e = plat::audio::Find(id)) e->injectedError = err;
}

void StallEndpoint(const std::string& id, bool stalled) {
  // The period signals were handed the address of this flag at their start. The frame count does
  // not look at it, so stream positions keep advancing.
  if (auto e = plat::audio::Find(id)) e->stalled = stalled;
}

void InjectSilentPackets(const std::string& id, uint32_t count) {
  // Sets the count and does not add to it. One is used up for each packet delivered, and calls
  // that find no packet use none.
  if (auto e = plat::audio::Find(id)) e->silentPackets = count;
}

bool SetEndpointFormats(const std::string& id, const std::vector<plat::audio::Format>& formats) {
  if (formats.empty()) return false;
  auto e = plat::audio::Find(id);
  if (!e) return false;
  std::lock_guard g(plat::audio::S().lock);
  // The first format in the list becomes the mix format. Streams already open keep the format they
  // were opened with.
  e->info.mix = formats.front();
  e->info.formats = formats;
  return true;
}

void InvalidateEndpoint(const std::string& id) {
  // The mark stays with the endpoint object. Open streams see it at their next call, and
  // OpenStream refuses new ones.
  if (auto e = plat::audio::Find(id)) e->invalid = true;
}

AudioScope::AudioScope() : streams_(plat::audio::LiveStreams()) {}

AudioScope::~AudioScope() {
  auto& s = S();
  std::lock_guard g(s.lock);
  // Makes the next lookup parse the configuration again and build fresh endpoints. Skipped while a
  // ScopedAudioEndpoints is in force, because a reload would replace its set.
  if (s.saved.empty()) s.loaded = false;  // the configured endpoints, counters at 0
}

std::string AudioScope::Leaks() const {
  const size_t now = plat::audio::LiveStreams();
  // Only the growth since construction counts: 2 streams then and 5 now reports 3, and fewer than
  // before reports nothing.
  if (now <= streams_) return {};
  return std::to_string(now - streams_) + " audio stream(s) still alive";
}

}  // namespace plat::testing
