// Shared pieces of the G.729 peer tests: speech made by espeak-ng and sox,
// raw frames decoded by ffmpeg,
// a synthetic voiced signal, our encoder and decoder set up on aligned memory,
// and a waveform SNR.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "speech/g729_decoder.h"
#include "speech/g729_encoder.h"
#include "speech/primitive.h"

namespace qorhs::speech::testing {

// 16-bit native-endian samples of a raw file; empty when it cannot be read.
inline std::vector<int16_t> ReadRawPcm(const std::string& path) {
  std::vector<int16_t> out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    int16_t buf[4096];
    size_t n;
    while ((n = std::fread(buf, 2, 4096, f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
  }
  return out;
}

// Speech at 8 kHz, 16-bit mono, generated once per run (bounded in time).
inline const std::vector<int16_t>& Speech() {
  static const std::vector<int16_t> pcm = [] {
    std::vector<int16_t> out;
    char dir[] = "/tmp/g729peerXXXXXX";
    if (mkdtemp(dir) == nullptr) return out;
    const std::string d = dir;
    const std::string cmd = "timeout 30 espeak-ng -w " + d + "/s.wav "
                            "'The quick brown fox jumps over the lazy dog. Seven silver swans swim south, "
                            "while a choir sings loudly: one, two, three, four, five!' >/dev/null 2>&1 && "
                            "timeout 30 sox -D " + d + "/s.wav -r 8000 -c 1 -b 16 -e signed -t raw " + d + "/s.raw >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) out = ReadRawPcm(d + "/s.raw");
    std::system(("rm -rf " + d).c_str());
    out.resize(out.size() / 80 * 80);
    return out;
  }();
  return pcm;
}

// A gliding voiced sound with noise and quiet stretches, 8 kHz.
inline std::vector<int16_t> VoicedSignal(size_t frames) {
  std::vector<int16_t> v(80 * frames);
  std::mt19937 noise(11);
  double phase = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    const double f0 = 110.0 + 60.0 * std::sin(static_cast<double>(i) / 1900.0);
    phase += 2 * M_PI * f0 / 8000.0;
    double s = 0;
    for (int h = 1; h <= 12; ++h) s += std::sin(h * phase) / h;
    const double level = (i / 3000) % 5 == 4 ? 0.02 : 1.0;
    v[i] = static_cast<int16_t>(level * 6000.0 * s + static_cast<int32_t>(noise() % 401) - 200);
  }
  return v;
}

// Restores the process-wide processor level after a test that forces levels.
struct LevelGuard {
  int32_t saved = CpuDispatchLevel.load();
  ~LevelGuard() { CpuDispatchLevel.store(saved); }
};

struct Ours {
  std::unique_ptr<uint8_t[]> encMem = std::make_unique<uint8_t[]>(G729EncoderSize() + 32);
  std::unique_ptr<uint8_t[]> decMem = std::make_unique<uint8_t[]>(G729DecoderSize() + 32);
  alignas(32) uint8_t s1[G729ScratchBytes];
  alignas(32) uint8_t s2[G729ScratchBytes];
  G729EncoderState* enc;
  G729DecoderState* dec;
  Ours() {
    enc = reinterpret_cast<G729EncoderState*>((reinterpret_cast<uintptr_t>(encMem.get()) + 31) & ~uintptr_t{31});
    dec = reinterpret_cast<G729DecoderState*>((reinterpret_cast<uintptr_t>(decMem.get()) + 31) & ~uintptr_t{31});
    enc->scratchStart = nullptr;
    dec->scratchStart = nullptr;
    G729AttachScratch(enc, s1);
    G729EncoderInit(enc, 1, 0);
    G729AttachDecoderScratch(dec, s2);
    G729DecoderInit(dec, 1);
  }
};

// Decodes raw 10-byte frames with ffmpeg; empty when ffmpeg fails.
inline std::vector<int16_t> DecodeWithFfmpeg(const std::vector<uint8_t>& frames) {
  std::vector<int16_t> out;
  char dir[] = "/tmp/g729ffXXXXXX";
  if (mkdtemp(dir) == nullptr) return out;
  const std::string d = dir;
  if (FILE* f = std::fopen((d + "/in.g729").c_str(), "wb")) {
    std::fwrite(frames.data(), 1, frames.size(), f);
    std::fclose(f);
    const std::string cmd = "timeout 30 ffmpeg -hide_banner -loglevel error -y -f g729 -i " + d +
                            "/in.g729 -f s16le -ar 8000 -ac 1 " + d + "/out.raw >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) out = ReadRawPcm(d + "/out.raw");
  }
  std::system(("rm -rf " + d).c_str());
  return out;
}

inline double Snr(const std::vector<int16_t>& ref, const std::vector<int16_t>& x) {
  double s = 0, n = 0;
  for (size_t i = 0; i < ref.size(); ++i) {
    s += double(ref[i]) * ref[i];
    n += (double(ref[i]) - x[i]) * (double(ref[i]) - x[i]);
  }
  return n == 0 ? 200.0 : 10.0 * std::log10(s / n);
}

}  // namespace qorhs::speech::testing
