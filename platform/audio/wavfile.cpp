/*
 * Reads 16-bit PCM WAV files, converts them to a wanted rate and channel count, and records one or
 * several streams into a WAV file. Reading goes from SharedWavPcm's cache through ReadWavFile and
 * ParseWav to ConvertPcm. For recording, WavMixSink lays each stream on a common file timeline,
 * sums what overlaps and passes finished frames to WavWriter, whose background thread writes the
 * samples. A stream needs Begin before Add, or its samples are ignored. The sink calls the
 * writer's Write while holding its own lock, so Write only queues samples.
 */
#include "platform/audio/wavfile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <list>

namespace plat::audio {

namespace {

// The top byte is widened before its shift: as an int, 0x80 << 24 would not fit.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

constexpr size_t kMaxFileBytes = size_t{256} << 20;

}  // namespace

// Walks the chunks in file order and stops at the first data chunk. out is written only there,
// just before success, so a failed parse leaves it as it was.
bool ParseWav(const uint8_t* data, size_t size, WavData* out, std::string* error) {
  auto fail = [&](const char* why) {
    if (error) *error = why;
    return false;
  };
  if (!data || size < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0)
    return fail("not a RIFF/WAVE file");
  // The RIFF size may be wrong in files cut short; the chunks are checked
  // against what is really there.
  size_t pos = 12;
  bool haveFmt = false;
  uint16_t channels = 0, bits = 0;
  uint32_t rate = 0;
  while (pos + 8 <= size) {
    const uint8_t* chunk = data + pos;
    const uint32_t len = Le32(chunk + 4);
    const size_t body = pos + 8;
    // Cannot wrap below zero, since the loop condition guarantees pos + 8 <= size.
    const size_t avail = size - body;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (len < 16 || len > avail) return fail("bad fmt chunk");
      uint16_t tag = Le16(data + body);
      channels = Le16(data + body + 2);
      rate = Le32(data + body + 4);
      bits = Le16(data + body + 14);
      if (tag == 0xFFFE) {
        // Extensible: the sub-format GUID starts with the format tag.
        if (len < 40) return fail("bad extensible fmt chunk");
        tag = Le16(data + body + 24);
      }
      if (tag != 1 || bits != 16) return fail("not 16-bit PCM");
      // Later arithmetic leans on these limits: a nonzero channel count for the frame size below,
      // a nonzero rate for the division in ConvertPcm.
      if (channels == 0 || channels > 8 || rate < 1000 || rate > 384000) return fail("unsupported channels or rate");
      haveFmt = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!haveFmt) return fail("data before fmt");
      // A data size beyond the file (a writer killed before its header
      // update) is cut to what exists.
      size_t bytes = std::min<size_t>(len, avail);
      const size_t frameBytes = size_t{channels} * 2;
      // Keeps whole frames only: 10 bytes of stereo become 8, which is 4 samples or 2 frames.
      bytes -= bytes % frameBytes;
      out->rate = rate;
      out->channels = channels;
      out->samples.resize(bytes / 2);
      for (size_t i = 0; i < bytes / 2; ++i)
        out->samples[i] = static_cast<int16_t>(Le16(data + body + 2 * i));
      return true;
    }
    if (len > avail) return fail("chunk runs past the end");
    pos = body + len + (len & 1);  // RIFF pads odd chunks to even
  }
  return fail(haveFmt ? "no data chunk" : "no fmt chunk");
}

bool ReadWavFile(const std::string& path, WavData* out, std::string* error) {
  // The file is mapped and parsed in place: no second copy of its bytes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    if (error) *error = "cannot open " + path;
    return false;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  // The limit is inclusive: a file of exactly 268435456 bytes is still read.
  if (size > kMaxFileBytes) {
    ::close(fd);
    if (error) *error = "file too large";
    return false;
  }
  // mmap rejects a zero length, so an empty file skips it and gets the parser's "not a RIFF/WAVE
  // file" error. A mapping stays valid after its descriptor is closed.
  void* map = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
  ::close(fd);
  if (map == MAP_FAILED) return ParseWav(nullptr, 0, out, error);
  const bool ok = ParseWav(static_cast<const uint8_t*>(map), size, out, error);
  ::munmap(map, size);
  return ok;
}

// Adapts channels first, then resamples by linear interpolation. Input with zero channels yields
// an empty result; otherwise in.rate must be nonzero if the rates differ.
std::vector<int16_t> ConvertPcm(const WavData& in, uint32_t rate, uint16_t channels) {
  const size_t inFrames = in.channels ? in.samples.size() / in.channels : 0;
  // Channels first, at the source rate.
  std::vector<int16_t> mixed(inFrames * channels);
  for (size_t f = 0; f < inFrames; ++f) {
    const int16_t* s = &in.samples[f * in.channels];
    for (uint16_t c = 0; c < channels; ++c) {
      int32_t v;
      if (in.channels == channels) {
        v = s[c];
      } else if (in.channels == 1) {
        v = s[0];
      } else if (channels == 1) {
        int32_t sum = 0;
        for (uint16_t k = 0; k < in.channels; ++k) sum += s[k];
        v = sum / in.channels;
      } else {
        // Output channels beyond the source's repeat its first channel; WavMixSink::Add fills them
        // with silence instead.
        v = s[c < in.channels ? c : 0];
      }
      mixed[f * channels + c] = static_cast<int16_t>(v);
    }
  }
  if (in.rate == rate || inFrames == 0) return mixed;
  // Rounds down, which keeps i0 below inFrames for every output frame. 441 frames at 44100 become
  // 480 at 48000.
  const uint64_t outFrames = inFrames * uint64_t{rate} / in.rate;
  std::vector<int16_t> out(outFrames * channels);
  for (uint64_t f = 0; f < outFrames; ++f) {
    // Position in source frames as a 32.32 fixed-point value.
    const uint64_t num = f * in.rate;
    // The quotient is the source frame and the remainder, over rate, the weight of the next one.
    // From 44100 to 48000, output frame 1 gives i0 = 0 and frac = 44100, so it takes 0.91875 of
    // source frame 1.
    const uint64_t i0 = num / rate;
    const uint64_t frac = num % rate;
    // The last source frame has no successor, so it is blended with itself.
    const uint64_t i1 = std::min<uint64_t>(i0 + 1, inFrames - 1);
    for (uint16_t c = 0; c < channels; ++c) {
      const int64_t a = mixed[i0 * channels + c], b = mixed[i1 * channels + c];
      const int64_t v = a + ((b - a) * static_cast<int64_t>(frac)) / static_cast<int64_t>(rate);
      out[f * channels + c] = static_cast<int16_t>(v);
    }
  }
  return out;
}

namespace {

// Converted capture files, most recently used first. A handful of files is
// all a process plays; the oldest entry goes beyond that.
struct PcmCacheEntry {
  std::string path;
  uint32_t rate = 0;
  uint16_t channels = 0;
  // These four fields identify the file contents the samples came from; path, rate and channels
  // above are the lookup key.
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  std::shared_ptr<const std::vector<int16_t>> pcm;
};
constexpr size_t kPcmCacheEntries = 8;
std::mutex& PcmCacheLock() {
  // Allocated once and never destroyed, so it remains usable while other static objects are torn
  // down at exit.
  static std::mutex* m = new std::mutex;
  return *m;
}
std::list<PcmCacheEntry>& PcmCache() {
  static auto* c = new std::list<PcmCacheEntry>;
  return *c;
}

}  // namespace

// Returns samples shared with the cache; a caller's pointer keeps them alive after eviction.
// Failed reads are not cached, so the next call tries again.
std::shared_ptr<const std::vector<int16_t>> SharedWavPcm(const std::string& path, uint32_t rate, uint16_t channels,
                                                        std::string* error) {
  struct stat st {};
  // Taken before the read on purpose: if the file changes in between, the entry carries the old
  // stamp and the next call reads the file again.
  if (::stat(path.c_str(), &st) != 0) {
    if (error) *error = "cannot open " + path;
    return nullptr;
  }
  const int64_t mtimeNs = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  auto same = [&](const PcmCacheEntry& e) {
    return e.path == path && e.rate == rate && e.channels == channels;
  };
  std::lock_guard g(PcmCacheLock());
  auto& cache = PcmCache();
  for (auto it = cache.begin(); it != cache.end(); ++it) {
    if (!same(*it)) continue;
    if (it->dev == st.st_dev && it->ino == st.st_ino && it->size == st.st_size && it->mtimeNs == mtimeNs) {
      // Moves the list node to the front without copying the entry.
      cache.splice(cache.begin(), cache, it);
      return cache.front().pcm;
    }
    // Leaving the loop at once is required, as it is now invalid, and enough, as a key has at most
    // one entry.
    cache.erase(it);  // the file changed
    break;
  }
  // Read under the lock: streams starting together on one file read it once.
  std::shared_ptr<std::vector<int16_t>> pcm;
  {
    WavData wav;
    if (!ReadWavFile(path, &wav, error)) return nullptr;
    if (wav.rate == rate && wav.channels == channels)
      pcm = std::make_shared<std::vector<int16_t>>(std::move(wav.samples));
    else
      pcm = std::make_shared<std::vector<int16_t>>(ConvertPcm(wav, rate, channels));
  }
  cache.push_front(PcmCacheEntry{path, rate, channels, st.st_dev, st.st_ino, st.st_size, mtimeNs, pcm});
  if (cache.size() > kPcmCacheEntries) cache.pop_back();
  return pcm;
}

WavWriter::~WavWriter() { Close(); }

bool WavWriter::Open(const std::string& path, uint32_t rate, uint16_t channels) {
  Close();
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) return false;
  rate_ = rate;
  channels_ = channels;
  dataBytes_ = 0;
  sinceHeader_ = 0;
  stop_ = false;
  pending_.clear();
  // A tenth of a second of samples: 9600 for 48000 Hz stereo. The minimum of 1 matters because a
  // mark of zero would keep Run's wait condition true with nothing queued.
  wakeSamples_ = std::max<size_t>(size_t{rate} / 10 * channels, 1);
  // Written before the thread starts, so the samples follow the 44 header bytes and no two threads
  // use file_ here.
  WriteHeader();
  thread_ = std::thread([this] { Run(); });
  return true;
}

// Queues a copy under the lock and does no file I/O, so the caller does not wait for the disk.
void WavWriter::Write(const int16_t* samples, size_t frames) {
  if (!file_ || frames == 0) return;
  std::lock_guard g(lock_);
  const size_t before = pending_.size();
  pending_.insert(pending_.end(), samples, samples + frames * channels_);
  // Only the write that crosses the mark wakes the thread.
  if (before < wakeSamples_ && pending_.size() >= wakeSamples_) wake_.notify_one();
}

void WavWriter::Flush() {
  if (!file_) return;
  std::unique_lock g(lock_);
  // Numbered requests let several callers wait at once, each until flushesDone_ reaches its own
  // number.
  const uint64_t ticket = ++flushRequests_;
  wake_.notify_one();
  drained_.wait(g, [&] { return flushesDone_ >= ticket; });
}

// Run empties the queue before it returns, so after the join this thread has the file to itself
// and the last header counts every queued sample. A second call does nothing.
void WavWriter::Close() {
  if (!file_) return;
  {
    std::lock_guard g(lock_);
    stop_ = true;
    wake_.notify_one();
  }
  thread_.join();
  WriteHeader();
  std::fclose(file_);
  file_ = nullptr;
}

void WavWriter::Run() {
  std::unique_lock g(lock_);
  std::vector<int16_t> block;
  for (;;) {
    wake_.wait(g, [&] { return stop_ || pending_.size() >= wakeSamples_ || flushRequests_ > flushesDone_; });
    while (!pending_.empty()) {
      // Takes the whole queue in one step and writes it unlocked, so Write can go on adding. The
      // two vectors trade places, which reuses their capacity; the loop picks up what arrived
      // meanwhile.
      block.swap(pending_);
      pending_.clear();
      g.unlock();
      uint8_t bytes[4096];
      size_t i = 0;
      while (i < block.size()) {
        size_t n = std::min<size_t>(sizeof bytes / 2, block.size() - i);
        // Stores the low byte first whatever the byte order of the host.
        for (size_t k = 0; k < n; ++k) Put16(bytes + 2 * k, static_cast<uint16_t>(block[i + k]));
        std::fwrite(bytes, 2, n, file_);
        i += n;
      }
      dataBytes_ += block.size() * 2;
      sinceHeader_ += block.size() / channels_;
      // Refreshes the sizes after about each second of audio, so a file cut short has a header
      // that is nearly current.
      if (sinceHeader_ >= rate_) {
        sinceHeader_ = 0;
        WriteHeader();
      }
      g.lock();
    }
    if (flushRequests_ > flushesDone_) {
      g.unlock();
      WriteHeader();
      g.lock();
      flushesDone_ = flushRequests_;
      drained_.notify_all();
    }
    // The queue is tested again because samples may have come in while the lock was released.
    if (stop_ && pending_.empty()) return;
  }
}

void WavWriter::WriteHeader() {
  uint8_t h[44];
  // Leaves room for the 36 added below: the largest data size, 4294967259, gives a RIFF size of
  // exactly 4294967295.
  const uint32_t data = static_cast<uint32_t>(std::min<uint64_t>(dataBytes_, 0xFFFFFFFFull - 36));
  std::memcpy(h, "RIFF", 4);
  Put32(h + 4, 36 + data);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  Put32(h + 16, 16);
  Put16(h + 20, 1);
  Put16(h + 22, channels_);
  Put32(h + 24, rate_);
  Put32(h + 28, rate_ * channels_ * 2);
  Put16(h + 32, static_cast<uint16_t>(channels_ * 2));
  Put16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  Put32(h + 40, data);
  long end = std::ftell(file_);
  std::fseek(file_, 0, SEEK_SET);
  std::fwrite(h, 1, sizeof h, file_);
  // Returns to the end of the samples, or the next block would overwrite the start of the data.
  // With no samples yet, the position is already 44.
  if (end > 44) std::fseek(file_, end, SEEK_SET);
  std::fflush(file_);
}

bool WavMixSink::Open(const std::string& path, uint32_t rate, uint16_t channels, bool stamp) {
  std::lock_guard g(lock_);
  path_ = path;
  rate_ = rate;
  channels_ = std::max<uint16_t>(channels, 1);
  stampPath_ = stamp ? path + ".start" : "";
  return writer_.Open(path, rate_, channels_);
}

void WavMixSink::Begin(const void* stream, uint64_t t0, uint32_t rate, uint16_t channels) {
  std::lock_guard g(lock_);
  // Until something has played, the file takes the format of the stream
  // that plays first.
  if (runs_.empty() && EndLocked() == 0 && writer_.IsOpen() &&
      (rate != rate_ || std::max<uint16_t>(channels, 1) != channels_)) {
    rate_ = rate;
    channels_ = std::max<uint16_t>(channels, 1);
    writer_.Open(path_, rate_, channels_);
  }
  // The first stream after a pause continues at the current end of the file, so the pause itself
  // is not recorded.
  if (runs_.empty()) {
    activeSince_ = t0;
    activeBase_ = EndLocked();
    if (!stampPath_.empty()) {
      if (std::FILE* f = std::fopen(stampPath_.c_str(), "w")) {
        std::fprintf(f, "%llu %u\n", static_cast<unsigned long long>(t0 * 100), rate_);
        std::fclose(f);
      }
      // Cleared even if the file could not be opened: the stamp is tried once per Open.
      stampPath_.clear();
    }
  }
  Run run;
  run.rate = std::max<uint32_t>(rate, 1);
  run.channels = std::max<uint16_t>(channels, 1);
  // t0 counts ten-millionths of a second. With activeBase_ 48000 and a 48000 Hz file, a stream
  // starting 5000000 units later begins at frame 72000. One that starts earlier than activeSince_
  // is placed at activeBase_.
  const uint64_t since = t0 > activeSince_ ? t0 - activeSince_ : 0;
  run.fileStart = activeBase_ + static_cast<uint64_t>(static_cast<unsigned __int128>(since) * rate_ / 10000000u);
  runs_[stream] = std::move(run);
}

void WavMixSink::Add(const void* stream, const int16_t* samples, size_t frames) {
  std::lock_guard g(lock_);
  const auto it = runs_.find(stream);
  if (it == runs_.end() || frames == 0 || !writer_.IsOpen()) return;
  Run& run = it->second;
  const uint16_t c = channels_;
  // The frames in the file's channels: mono to many duplicates, many to
  // mono averages, otherwise the first channels (silence beyond them).
  std::vector<int32_t> in(frames * c);
  for (size_t f = 0; f < frames; ++f) {
    const int16_t* frame = samples + f * run.channels;
    if (run.channels == c) {
      for (uint16_t k = 0; k < c; ++k) in[f * c + k] = frame[k];
    } else if (c == 1) {
      int32_t sum = 0;
      for (uint16_t k = 0; k < run.channels; ++k) sum += frame[k];
      in[f] = sum / run.channels;
    } else {
      for (uint16_t k = 0; k < c; ++k) in[f * c + k] = run.channels == 1 ? frame[0] : k < run.channels ? frame[k] : 0;
    }
  }
  // File frame j of the run lies at run frame j x rate / file rate, between
  // two received frames (the last of the previous slice among them); a file
  // frame whose later neighbour has not come yet waits for the next slice.
  const uint64_t first = run.in, available = run.in + frames;
  // One saved frame is enough: the loop stops only when the next position needs a frame not yet
  // received, so it never reaches further back than the previous slice's last frame.
  const auto at = [&](uint64_t i, uint16_t k) {
    return i < first ? run.last[k] : in[(i - first) * c + k];
  };
  for (;;) {
    const unsigned __int128 position = static_cast<unsigned __int128>(run.out) * run.rate;
    const auto i = static_cast<uint64_t>(position / rate_);
    const auto fraction = static_cast<int64_t>(position % rate_);
    // For a 24000 Hz stream in a 48000 Hz file, a first slice of 480 frames yields file frames 0
    // to 958. Frame 959 lies halfway between run frames 479 and 480, so it waits.
    if (i >= available || (fraction != 0 && i + 1 >= available)) break;
    const uint64_t target = run.fileStart + run.out;
    ++run.out;
    // This part of the file is already handed to the writer. The frame is dropped, but run.out has
    // advanced, so the stream stays in time.
    if (target < committed_) continue;
    const size_t slot = static_cast<size_t>(target - committed_) * c;
    if (pending_.size() < slot + c) pending_.resize(slot + c, 0);
    for (uint16_t k = 0; k < c; ++k) {
      const int64_t a = at(i, k);
      const int64_t v = fraction == 0 ? a : a + (at(i + 1, k) - a) * fraction / static_cast<int64_t>(rate_);
      // Sums stay in 32 bits until commit, so 30000 + 10000 - 15000 comes out as 25000 with no
      // clipping on the way.
      pending_[slot + k] += static_cast<int32_t>(v);
    }
  }
  run.last.assign(in.end() - c, in.end());
  run.in = available;
  CommitDueLocked();
}

void WavMixSink::End(const void* stream) {
  {
    std::lock_guard g(lock_);
    if (runs_.erase(stream) == 0) return;
    if (!runs_.empty()) {
      // The stream that ended may have been the slowest, so more frames can now be final.
      CommitDueLocked();
      return;
    }
    CommitLocked(EndLocked());
  }
  // On disk with a current header before the last run's stop returns (the
  // other streams meanwhile go on mixing).
  writer_.Flush();
}

// What every running stream has played past goes to the file; a stream that
// falls more than 30 s behind the others no longer holds the rest back.
void WavMixSink::CommitDueLocked() {
  uint64_t due = EndLocked();
  for (const auto& [stream, run] : runs_) due = std::min(due, run.fileStart + run.out);
  const uint64_t bound = uint64_t{rate_} * 30;
  // At 48000 Hz the bound is 1440000 frames: with the end at 2000000 and the slowest stream at
  // 100000, due becomes 560000. Add then discards that stream's frames below this point.
  if (EndLocked() > due + bound) due = EndLocked() - bound;
  CommitLocked(due);
}

// Clamps and hands over the frames from committed_ up to upTo, which must not lie beyond the mixed
// frames in pending_. A position already passed is ignored.
void WavMixSink::CommitLocked(uint64_t upTo) {
  if (upTo <= committed_) return;
  const size_t samples = static_cast<size_t>(upTo - committed_) * channels_;
  std::vector<int16_t> out(samples);
  for (size_t i = 0; i < samples; ++i)
    out[i] = static_cast<int16_t>(std::clamp<int32_t>(pending_[i], -32768, 32767));
  writer_.Write(out.data(), samples / channels_);
  // Keeps the rule Add's slot calculation depends on: pending_ starts at file frame committed_, so
  // both must move together.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(samples));
  committed_ = upTo;
}

}  // namespace plat::audio
