// Helpers of the media file tests: a folder per test, streams in memory,
// codec records, a trace capture and a recording file callback.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "engine/media/media_file.h"
#include "engine/voice/codec_inst.h"
#include "engine/voice/file_wrapper.h"
#include "engine/voice/trace.h"
#include "testing/test_dir.h"

namespace media_testing {

// A folder of its own for the running test (unique to this copy of the
// program too), removed when the test ends.
class TestFolder {
 public:
  TestFolder() : path_(qorhs::testing::TestDir()) {}
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
inline uint16_t Le16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
inline void PutLe32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void PutLe16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void PutText(std::vector<uint8_t>& b, const char* text) { b.insert(b.end(), text, text + std::strlen(text)); }

// A WAV image: RIFF header, "fmt " chunk, the extra chunks, "data".
inline std::vector<uint8_t> WavImage(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                                     const std::vector<uint8_t>& data, const std::vector<uint8_t>& extraChunks = {},
                                     uint32_t avgBytes = 0, int blockAlign = -1) {
  std::vector<uint8_t> b;
  PutText(b, "RIFF");
  PutLe32(b, 0);
  PutText(b, "WAVE");
  PutText(b, "fmt ");
  PutLe32(b, 16);
  PutLe16(b, tag);
  PutLe16(b, channels);
  PutLe32(b, rate);
  PutLe32(b, avgBytes ? avgBytes : rate * channels * bits / 8);
  PutLe16(b, blockAlign >= 0 ? static_cast<uint32_t>(blockAlign) : channels * bits / 8u);
  PutLe16(b, bits);
  b.insert(b.end(), extraChunks.begin(), extraChunks.end());
  PutText(b, "data");
  PutLe32(b, static_cast<uint32_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  const uint32_t riff = static_cast<uint32_t>(b.size() - 8);
  for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(riff >> (8 * i));
  return b;
}

// 16-bit little-endian samples as bytes.
inline std::vector<uint8_t> SampleBytes(const std::vector<int16_t>& samples) {
  std::vector<uint8_t> b(samples.size() * 2);
  std::memcpy(b.data(), samples.data(), b.size());
  return b;
}

// A counting sequence of 16-bit samples, so that every position differs.
inline std::vector<int16_t> Ramp(size_t count, int start = 0) {
  std::vector<int16_t> s(count);
  for (size_t i = 0; i < count; ++i) s[i] = static_cast<int16_t>(start + static_cast<int>(i) * 7);
  return s;
}

inline vox::CodecInst Codec(const char* name, int32_t plfreq, int32_t pacsize, int32_t channels = 1,
                            int32_t pltype = 96, int32_t rate = 64000) {
  vox::CodecInst c{};
  c.pltype = pltype;
  std::snprintf(c.plname, sizeof(c.plname), "%s", name);
  c.plfreq = plfreq;
  c.pacsize = pacsize;
  c.channels = channels;
  c.rate = rate;
  return c;
}

// An input and output stream in memory. A looping stream rewinds; a
// non-looping one refuses to, like a file opened without the loop flag.
// Writes fail once failAfterBytes would be passed (-1: never).
class MemoryStream : public vox::InStream, public vox::OutStream {
 public:
  explicit MemoryStream(std::vector<uint8_t> bytes = {}, bool loop = false)
      : bytes_(std::move(bytes)), loop_(loop) {}
  int Read(void* buffer, int length) override {
    if (length < 0) return -1;
    const size_t left = bytes_.size() - readAt_;
    const size_t n = std::min(left, static_cast<size_t>(length));
    if (n > 0) std::memcpy(buffer, bytes_.data() + readAt_, n);
    readAt_ += n;
    return static_cast<int>(n);
  }
  bool Write(const void* buffer, int length) override {
    if (!buffer || length < 0) return false;
    if (failAfterBytes >= 0 && written_ + length > failAfterBytes) return false;
    const auto* p = static_cast<const uint8_t*>(buffer);
    for (int i = 0; i < length; ++i) {
      if (writeAt_ < bytes_.size()) {
        bytes_[writeAt_] = p[i];
      } else {
        bytes_.push_back(p[i]);
      }
      ++writeAt_;
    }
    written_ += length;
    return true;
  }
  int Rewind() override {
    ++rewinds;
    if (!loop_ && !writable) return -1;
    readAt_ = 0;
    writeAt_ = 0;
    written_ = 0;  // as a file's size limit counts from the rewind
    return 0;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

  int failAfterBytes = -1;
  bool writable = false;  // a stream being written can rewind to patch its header
  int rewinds = 0;

 private:
  std::vector<uint8_t> bytes_;
  bool loop_;
  size_t readAt_ = 0;
  size_t writeAt_ = 0;
  int written_ = 0;
};

class TraceLines : public vox::TraceCallback {
 public:
  TraceLines() {
    vox::Trace::LevelFilter(saved_);
    vox::Trace::Create();
    vox::Trace::SetCallback(this);
    vox::Trace::SetLevelFilter(0xFFFF);
  }
  ~TraceLines() override {
    vox::Trace::SetCallback(nullptr);
    vox::Trace::Release();
    vox::Trace::SetLevelFilter(saved_);
  }
  void Print(int32_t, const char* line, int32_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }
  // Lines holding the fragment.
  int Count(const std::string& fragment) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& l : lines_)
      if (l.find(fragment) != std::string::npos) ++n;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  uint32_t saved_ = 0xFF;
};

// Counts callbacks; `onEvent` runs inside each one.
class CountingCallback : public vox::FileCallback {
 public:
  void PlayNotification(int32_t, uint32_t ms) override {
    ++playNotifications;
    lastPlayMs = ms;
    if (onEvent) onEvent();
  }
  void RecordNotification(int32_t, uint32_t ms) override {
    ++recordNotifications;
    lastRecordMs = ms;
    if (onEvent) onEvent();
  }
  void PlayFileEnded(int32_t) override {
    ++playEnded;
    if (onEvent) onEvent();
  }
  void RecordFileEnded(int32_t) override {
    ++recordEnded;
    if (onEvent) onEvent();
  }
  int playNotifications = 0, recordNotifications = 0, playEnded = 0, recordEnded = 0;
  uint32_t lastPlayMs = 0, lastRecordMs = 0;
  std::function<void()> onEvent;
};

}  // namespace media_testing
