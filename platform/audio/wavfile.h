// WAV files of the audio system: the reader behind WAV capture sources and
// the writer behind WAV render sinks. Only 16-bit PCM is accepted.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plat::audio {

struct WavData {
  uint32_t rate = 0;
  uint16_t channels = 0;
  std::vector<int16_t> samples;  // interleaved
};

// Parses a RIFF/WAVE image. Chunk sizes are checked against the image, odd
// chunks skip their pad byte, unknown chunks (LIST, fact, ...) are skipped.
// False with a reason for anything but 16-bit PCM (format 1, or the
// extensible form with the PCM sub-format) or a broken image.
bool ParseWav(const uint8_t* data, size_t size, WavData* out, std::string* error);
// Reads and parses a file (at most 256 MiB).
bool ReadWavFile(const std::string& path, WavData* out, std::string* error);

// Converts interleaved samples to `channels` (mono to many duplicates, many
// to mono averages, otherwise the first channels) and to `rate` by linear
// interpolation.
std::vector<int16_t> ConvertPcm(const WavData& in, uint32_t rate, uint16_t channels);

// A file's samples converted to `rate` and `channels`, read and converted
// once per process and shared read-only by every stream that plays it (a
// call's capture source opens at each engine start). A file changed since
// (size, time or inode) is read again. Null with a reason when it cannot be
// read.
std::shared_ptr<const std::vector<int16_t>> SharedWavPcm(const std::string& path, uint32_t rate, uint16_t channels,
                                                        std::string* error);

// Writes a 16-bit PCM WAV file on a thread of its own, so the callers' audio
// threads never wait for the disk. The header is brought up to date every
// second of sound, at Flush and at Close, so a killed process still leaves a
// readable file. Frames gather until a tenth of a second is queued before the
// thread is woken, so a stream that renders in small slices costs the writer
// ten wake-ups a second rather than one per slice.
class WavWriter {
 public:
  WavWriter() = default;
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  bool Open(const std::string& path, uint32_t rate, uint16_t channels);
  // Queues frames (interleaved, `channels` samples each).
  void Write(const int16_t* samples, size_t frames);
  // Returns once everything queued is on disk with a current header.
  void Flush();
  void Close();
  bool IsOpen() const { return file_ != nullptr; }

 private:
  void Run();
  void WriteHeader();  // writer thread or closed writer only

  std::FILE* file_ = nullptr;
  uint32_t rate_ = 0;
  uint16_t channels_ = 0;
  uint64_t dataBytes_ = 0;
  uint64_t sinceHeader_ = 0;

  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::vector<int16_t> pending_;  // queued samples, interleaved
  size_t wakeSamples_ = 1;        // pending_ size that wakes the thread
  bool stop_ = false;
  uint64_t flushRequests_ = 0;
  uint64_t flushesDone_ = 0;
  std::thread thread_;
};

// The file of a WAV render endpoint: every stream on the endpoint mixes
// into it by the platform clock, so sounds that play at once are all kept,
// and what plays later follows. The file takes the format of the stream that
// plays first; a stream of another format is converted (channels as ConvertPcm
// does, the rate by linear interpolation). The file's time runs while at
// least one stream runs: a pause with none leaves no silence in it. A part of
// the mix is written once every running stream has played past it.
class WavMixSink {
 public:
  // Opens (empties) the file, in a format the first run may change; with
  // `stamp`, "<path>.start" gets the platform-clock time (ns) of the file's
  // first frame and its rate once the first run starts. False when the file
  // cannot be written.
  bool Open(const std::string& path, uint32_t rate, uint16_t channels, bool stamp);
  // A stream's run starts at t0 (100 ns platform clock) with frames of its
  // format.
  void Begin(const void* stream, uint64_t t0, uint32_t rate, uint16_t channels);
  // The next frames the stream's run played (interleaved in its format).
  void Add(const void* stream, const int16_t* samples, size_t frames);
  // The run ended: all it played was added. With no run left, everything
  // mixed reaches the file.
  void End(const void* stream);

 private:
  struct Run {
    uint32_t rate = 0;
    uint16_t channels = 0;
    uint64_t fileStart = 0;  // the file frame of the run's first frame
    uint64_t in = 0;         // the run's frames received
    uint64_t out = 0;        // file frames made of them
    std::vector<int32_t> last;  // the last frame received, in the file's channels
  };
  void CommitLocked(uint64_t upTo);
  void CommitDueLocked();
  uint64_t EndLocked() const { return committed_ + pending_.size() / channels_; }

  std::mutex lock_;
  WavWriter writer_;
  std::string path_;
  std::string stampPath_;  // empty: no stamp, or written
  uint32_t rate_ = 0;
  uint16_t channels_ = 1;
  uint64_t activeSince_ = 0;  // 100 ns: when the file's time last started running
  uint64_t activeBase_ = 0;   // the file frame at that time
  uint64_t committed_ = 0;    // frames written to the file
  std::vector<int32_t> pending_;  // mixed frames from committed_ on
  std::map<const void*, Run> runs_;
};

}  // namespace plat::audio
