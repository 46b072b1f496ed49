// Helpers of the engine's file tests: sample blocks and tones, WAV, raw and
// pre-encoded files written in the test's own folder, G.711 u-law, streams
// in memory and the rtpdump records of a file.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/voice/codec_inst.h"
#include "engine/voice/file_wrapper.h"
#include "testing/test_dir.h"

namespace vox::file_testing {

inline std::string Path(const std::string& name) { return qorhs::testing::TestFile(name); }

inline std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A sine of `frequency` Hz, `count` samples at `rate` Hz.
inline std::vector<int16_t> Tone(double frequency, int rate, size_t count, double amplitude = 8000) {
  std::vector<int16_t> out(count);
  for (size_t i = 0; i < count; ++i)
    out[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * frequency * static_cast<double>(i) / rate)));
  return out;
}

// A sequence every sample of which differs from its neighbours.
inline std::vector<int16_t> Ramp(size_t count) {
  std::vector<int16_t> out(count);
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<int16_t>((i * 37) % 20000 - 10000);
  return out;
}

inline void PutLe(std::vector<uint8_t>& b, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A WAV file: format tag 1 (16-bit PCM), 6 (A-law) or 7 (u-law).
inline std::vector<uint8_t> WavFile(uint16_t tag, uint16_t channels, uint32_t rate, const std::vector<uint8_t>& data) {
  const uint16_t bits = tag == 1 ? 16 : 8;
  std::vector<uint8_t> b;
  const auto text = [&b](const char* t) { b.insert(b.end(), t, t + 4); };
  text("RIFF");
  PutLe(b, static_cast<uint32_t>(36 + data.size()), 4);
  text("WAVE");
  text("fmt ");
  PutLe(b, 16, 4);
  PutLe(b, tag, 2);
  PutLe(b, channels, 2);
  PutLe(b, rate, 4);
  PutLe(b, rate * channels * bits / 8, 4);
  PutLe(b, channels * bits / 8u, 2);
  PutLe(b, bits, 2);
  text("data");
  PutLe(b, static_cast<uint32_t>(data.size()), 4);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

inline std::vector<uint8_t> Bytes(const std::vector<int16_t>& samples) {
  std::vector<uint8_t> out(samples.size() * 2);
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

inline std::vector<int16_t> Samples(const std::vector<uint8_t>& bytes, size_t from = 0) {
  std::vector<int16_t> out((bytes.size() - std::min(from, bytes.size())) / 2);
  if (!out.empty()) std::memcpy(out.data(), bytes.data() + from, out.size() * 2);
  return out;
}

inline void WriteL16Wav(const std::string& path, uint32_t rate, const std::vector<int16_t>& samples) {
  WriteAll(path, WavFile(1, 1, rate, Bytes(samples)));
}

// G.711 u-law (ITU-T G.711), encoder and decoder.
inline uint8_t MuLawEncode(int16_t sample) {
  const int bias = 0x84;
  int s = sample;
  const int sign = s < 0 ? 0x80 : 0;
  if (s < 0) s = -s;
  if (s > 32635) s = 32635;
  s += bias;
  int exponent = 7;
  for (int mask = 0x4000; (s & mask) == 0 && exponent > 0; mask >>= 1) --exponent;
  const int mantissa = (s >> (exponent + 3)) & 0x0F;
  return static_cast<uint8_t>(~(sign | (exponent << 4) | mantissa));
}

inline int16_t MuLawDecode(uint8_t code) {
  code = static_cast<uint8_t>(~code);
  const int exponent = (code >> 4) & 0x07;
  const int mantissa = code & 0x0F;
  int s = ((mantissa << 3) + 0x84) << exponent;
  s -= 0x84;
  return static_cast<int16_t>((code & 0x80) ? -s : s);
}

// A pre-encoded file of u-law packets: codec id 7, then each packet behind
// its 16-bit little-endian length.
inline std::vector<uint8_t> PreEncodedMuLaw(const std::vector<int16_t>& samples, size_t packetSamples) {
  std::vector<uint8_t> b{7};
  for (size_t at = 0; at + packetSamples <= samples.size(); at += packetSamples) {
    PutLe(b, static_cast<uint32_t>(packetSamples), 2);
    for (size_t i = 0; i < packetSamples; ++i) b.push_back(MuLawEncode(samples[at + i]));
  }
  return b;
}

inline CodecInst Codec(int pltype, const char* name, int rate, int packetSize, int channels, int bitrate) {
  CodecInst c{};
  c.pltype = pltype;
  std::strncpy(c.plname, name, sizeof(c.plname) - 1);
  c.plfreq = rate;
  c.pacsize = packetSize;
  c.channels = channels;
  c.rate = bitrate;
  return c;
}

// An input stream over bytes in memory that counts its reads.
class MemoryInStream : public InStream {
 public:
  explicit MemoryInStream(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  int Read(void* buffer, int length) override {
    ++reads_;
    const size_t n = std::min(bytes_.size() - at_, static_cast<size_t>(length < 0 ? 0 : length));
    std::memcpy(buffer, bytes_.data() + at_, n);
    at_ += n;
    return static_cast<int>(n);
  }
  int Rewind() override {
    at_ = 0;
    return 0;
  }
  int reads_ = 0;

 private:
  std::vector<uint8_t> bytes_;
  size_t at_ = 0;
};

// An output stream into memory.
class MemoryOutStream : public OutStream {
 public:
  bool Write(const void* buffer, int length) override {
    const auto* p = static_cast<const uint8_t*>(buffer);
    bytes_.insert(bytes_.end(), p, p + length);
    return true;
  }
  std::vector<uint8_t> bytes_;
};

// One record of an rtpdump file.
struct DumpRecord {
  uint16_t recordLength;
  uint16_t packetLength;
  uint32_t offsetMs;
  std::vector<uint8_t> packet;
};

inline uint32_t Be(const std::vector<uint8_t>& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | b[at + i];
  return v;
}

// The records behind the text line and the file header; a record cut
// short fails the test.
inline std::vector<DumpRecord> DumpRecords(const std::vector<uint8_t>& file) {
  std::vector<DumpRecord> out;
  size_t at = 14 + 16;
  while (at + 8 <= file.size()) {
    DumpRecord r;
    r.recordLength = static_cast<uint16_t>(Be(file, at, 2));
    r.packetLength = static_cast<uint16_t>(Be(file, at + 2, 2));
    r.offsetMs = Be(file, at + 4, 4);
    if (r.recordLength < 8 || at + r.recordLength > file.size()) {
      ADD_FAILURE() << "record at " << at << " runs past the end";
      break;
    }
    r.packet.assign(file.begin() + static_cast<long>(at) + 8, file.begin() + static_cast<long>(at) + r.recordLength);
    at += r.recordLength;
    out.push_back(std::move(r));
  }
  EXPECT_EQ(at, file.size());
  return out;
}

}  // namespace vox::file_testing
