// Our Annex A encoder against an independent model of the standard's
// fixed-point encoder (tests/speech/g729_encoder_model.py), frame by frame, on
// a signal that also drives the autocorrelation's rescaling, digital silence
// and the taming of the pitch gain; the model reports how often those paths
// ran so that the input keeps covering them. With voice-activity detection on,
// the same comparison covers the detector, the SID decision and quantisers
// and the comfort-noise memories (g729_dtx_model.py). The main-body 8 kbit/s
// road is compared with the model's main-body encoder (g729_basic_model.py)
// on silence, noise, tones (lags below 40 among them), a clipped burst and
// espeak-ng speech.
#include <gtest/gtest.h>

#include "testing/needs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "speech/cpu.h"
#include "speech/g729_encoder.h"
#include "speech/g729_frame.h"
#include "tests/speech/g729_model_run.h"
#include "tests/speech/g729_peer_fixture.h"

namespace qorhs::speech {
namespace {

constexpr size_t kFrames = 400;

// A 220 Hz tone swelling by 1.08 every 40 samples from amplitude 2 (frames
// 0..69), whose pitch gains above 1 build up the excitation error from the
// initial state until the gains are tamed; the voiced sound; a loud clipped
// burst (240..263) that makes the autocorrelation scale its window down;
// digital silence (264..269); the voiced sound again.
std::vector<int16_t> ModelInput() {
  const std::vector<int16_t> voiced = testing::VoicedSignal(kFrames);
  std::vector<int16_t> v(voiced);
  double phase = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    const size_t frame = i / 80;
    if (frame < 70) {
      phase += 2 * M_PI * 220.0 / 8000.0;
      const double amplitude = std::min(2.0 * std::pow(1.08, static_cast<double>(i) / 40.0), 17000.0);
      double s = 0;
      for (int h = 1; h <= 9; ++h) s += std::sin(h * phase) / h;
      const int32_t dither = static_cast<int32_t>(i * 7919 % 3) - 1;
      v[i] = static_cast<int16_t>(std::clamp(static_cast<int32_t>(amplitude * s) + dither, -32768, 32767));
    } else if (frame >= 240 && frame < 264) {
      v[i] = static_cast<int16_t>(std::clamp(8 * static_cast<int32_t>(voiced[i]), -32768, 32767));
    } else if (frame >= 264 && frame < 270) {
      v[i] = 0;
    }
  }
  return v;
}

TEST(G729EncoderModel, EncoderMatchesTheIndependentModel) {
  InitCpuDispatch();
  QORHS_NEED_PROGRAMS("python3");
  testing::Ours ours;
  const std::vector<int16_t> pcm = ModelInput();
  std::vector<uint8_t> frames;
  for (size_t k = 0; k < kFrames; ++k) {
    uint8_t bits[10];
    int32_t type = 0;
    ASSERT_EQ(G729EncodeFrame(ours.enc, pcm.data() + 80 * k, bits, 1, &type), 0);
    ASSERT_EQ(type, G729Frame8000);
    frames.insert(frames.end(), bits, bits + 10);
  }
  const testing::ModelRun run = testing::RunModel(
      "g729_encoder_model.py", {{"pcm.bin", pcm.data(), 2 * pcm.size()}, {"frames.bin", frames.data(), frames.size()}});
  const std::string& report = run.report;
  EXPECT_EQ(run.status, 0) << report;
  EXPECT_NE(report.find(std::to_string(kFrames) + " frames, 0 differ"), std::string::npos) << report;
  int rescaled = 0;
  int tamed = 0;
  const size_t at = report.find("paths:");
  ASSERT_NE(at, std::string::npos) << report;
  ASSERT_EQ(std::sscanf(report.c_str() + at, "paths: autocorrelation rescaled in %d frames, taming in %d subframes",
                        &rescaled, &tamed),
            2)
      << report;
  EXPECT_GT(rescaled, 0) << report;
  EXPECT_GT(tamed, 0) << report;
}

// Voiced bursts separated by pauses of 30 to 100 frames: low noise, digital
// silence, and low noise whose level rises by 4 dB in the middle of the pause
// (a new SID frame).
std::vector<int16_t> DetectionInput() {
  const std::vector<int16_t> voiced = testing::VoicedSignal(kFrames);
  std::vector<int16_t> v(voiced.size());
  uint32_t seed = 12345;
  for (size_t i = 0; i < v.size(); ++i) {
    const size_t frame = i / 80;
    seed = seed * 1103515245u + 12345u;
    const int32_t noise = static_cast<int32_t>((seed >> 16) & 0xFF) - 128;
    if ((frame >= 30 && frame < 100) || (frame >= 140 && frame < 200) || (frame >= 300 && frame < 350)) {
      v[i] = voiced[i];
    } else if (frame >= 100 && frame < 140) {
      v[i] = 0;
    } else if (frame >= 250 && frame < 300) {
      v[i] = static_cast<int16_t>(noise / 5);
    } else {
      v[i] = static_cast<int16_t>(noise / 8);
    }
  }
  return v;
}

TEST(G729EncoderModel, EncoderWithDetectionMatchesTheIndependentModel) {
  InitCpuDispatch();
  QORHS_NEED_PROGRAMS("python3");
  testing::Ours ours;
  ASSERT_EQ(G729EncoderSetVad(ours.enc, 1), 0);
  const std::vector<int16_t> pcm = DetectionInput();
  // Each frame: its type, then its 10 (speech), 2 (SID) or 0 bytes.
  std::vector<uint8_t> stream;
  int counts[4] = {0, 0, 0, 0};
  for (size_t k = 0; k < kFrames; ++k) {
    uint8_t bits[10];
    int32_t type = -1;
    ASSERT_EQ(G729EncodeFrame(ours.enc, pcm.data() + 80 * k, bits, 1, &type), 0);
    ASSERT_TRUE(type == G729Frame8000 || type == G729FrameSid || type == G729FrameUntransmitted) << type;
    ++counts[type];
    stream.push_back(static_cast<uint8_t>(type));
    stream.insert(stream.end(), bits, bits + G729FrameTypeBytes(type));
  }
  EXPECT_GT(counts[G729Frame8000], 0);
  EXPECT_GT(counts[G729FrameSid], 1);
  EXPECT_GT(counts[G729FrameUntransmitted], 0);
  const testing::ModelRun run = testing::RunModel(
      "g729_encoder_model.py", {{"pcm.bin", pcm.data(), 2 * pcm.size()}, {"frames.bin", stream.data(), stream.size()}},
      {"--vad"});
  EXPECT_EQ(run.status, 0) << run.report;
  EXPECT_NE(run.report.find(std::to_string(kFrames) + " frames, 0 differ"), std::string::npos) << run.report;
  int speech = 0, sid = 0, untransmitted = 0, changed = 0, energyChanged = 0;
  const size_t at = run.report.find("types:");
  ASSERT_NE(at, std::string::npos) << run.report;
  ASSERT_EQ(std::sscanf(run.report.c_str() + at,
                        "types: %d speech, %d SID, %d untransmitted; filter change found in %d frames, energy change in %d",
                        &speech, &sid, &untransmitted, &changed, &energyChanged),
            5)
      << run.report;
  EXPECT_EQ(sid, counts[G729FrameSid]) << run.report;
  // Both reasons for a new SID frame occur: a changed spectrum and a changed level.
  EXPECT_GT(changed, 0) << run.report;
  EXPECT_GT(energyChanged, 0) << run.report;
}

// --- the main-body road ------------------------------------------------------

// Encodes pcm on a fresh multi-rate state (8 kbit/s, no detection, so every
// frame takes the main-body road) and runs the model over it; the paths the
// model counts are added to *paths.
void MainBodyAgainstModel(const std::vector<int16_t>& pcm, std::map<std::string, int>* paths) {
  testing::Ours ours;
  EXPECT_EQ(G729EncoderInit(ours.enc, 4, 0), 0);
  std::vector<uint8_t> frames;
  for (size_t k = 0; k + 80 <= pcm.size(); k += 80) {
    uint8_t bits[10];
    int32_t type = 0;
    EXPECT_EQ(G729EncodeFrame(ours.enc, pcm.data() + k, bits, 0, &type), 0);
    EXPECT_EQ(type, G729Frame8000);
    frames.insert(frames.end(), bits, bits + 10);
  }
  const testing::ModelRun run = testing::RunModel(
      "g729_encoder_model.py", {{"pcm.bin", pcm.data(), 2 * pcm.size()}, {"frames.bin", frames.data(), frames.size()}},
      {"--basic"});
  EXPECT_EQ(run.status, 0) << run.report;
  EXPECT_NE(run.report.find(std::to_string(pcm.size() / 80) + " frames, 0 differ"), std::string::npos) << run.report;
  const size_t at = run.report.find("main-body paths: ");
  EXPECT_NE(at, std::string::npos) << run.report;
  if (at != std::string::npos) {
    // "name count, name count, ..." up to the end of the line.
    std::istringstream line(run.report.substr(at + 17, run.report.find('\n', at) - at - 17));
    std::string name;
    int count = 0;
    while (line >> name >> count) {
      (*paths)[name] += count;
      line.ignore(1);  // the comma
    }
  }
}

std::vector<int16_t> Noise(size_t frames, int amplitude, unsigned seed) {
  std::mt19937 g(seed);
  std::uniform_int_distribution<int> d(-amplitude, amplitude);
  std::vector<int16_t> v(80 * frames);
  for (auto& s : v) s = static_cast<int16_t>(d(g));
  return v;
}

// A tone of f0 with harmonics whose pitch wavers by 10 % and whose level
// drops to 1 % for one frame in twenty.
std::vector<int16_t> Tone(size_t frames, double f0, double amplitude) {
  std::vector<int16_t> v(80 * frames);
  double phase = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    phase += 2 * M_PI * f0 * (1.0 + 0.1 * std::sin(static_cast<double>(i) / 700.0)) / 8000.0;
    double s = 0;
    for (int h = 1; h <= 6; ++h) s += std::sin(h * phase) / h;
    const double level = (i / 80) % 20 == 19 ? 0.01 : 1.0;
    v[i] = static_cast<int16_t>(std::clamp(amplitude * level * s, -32768.0, 32767.0));
  }
  return v;
}

// A square wave of the given period swinging between the extremes.
std::vector<int16_t> Square(size_t frames, size_t period) {
  std::vector<int16_t> v(80 * frames);
  for (size_t i = 0; i < v.size(); ++i) v[i] = (i % period) < period / 2 ? 32767 : -32768;
  return v;
}

TEST(G729EncoderModel, MainBodyEncoderMatchesTheIndependentModel) {
  InitCpuDispatch();
  QORHS_NEED_PROGRAMS("python3");
  // Silence, then a loud tone clipped at full scale (the autocorrelation
  // rescales, the synthesis saturates), then silence again.
  std::vector<int16_t> burst(80 * 30, 0);
  const std::vector<int16_t> loud = Tone(10, 150, 60000);
  std::copy(loud.begin(), loud.end(), burst.begin() + 800);
  const struct {
    const char* name;
    std::vector<int16_t> pcm;
  } inputs[] = {{"silence", std::vector<int16_t>(80 * 12, 0)},
                {"white noise", Noise(40, 6000, 21)},
                {"quiet noise", Noise(30, 20, 22)},
                {"tone 110 Hz", Tone(50, 110, 7000)},
                {"tone 330 Hz (lags below 40)", Tone(40, 330, 8000)},
                {"tone 390 Hz (lags near 20)", Tone(30, 390, 5000)},
                {"clipped burst", burst},
                {"full-scale noise", Noise(20, 32767, 23)},
                {"full-scale square wave", Square(20, 57)},
                {"voiced sound", testing::VoicedSignal(80)},
                {"swelling tone, voiced sound, loud burst, silence", ModelInput()}};
  std::map<std::string, int> paths;
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.name);
    MainBodyAgainstModel(in.pcm, &paths);
  }
  // The inputs keep driving the paths where the two encoders could part.
  for (const char* path : {"short-lag", "tamed", "budget-out", "cl-quarter", "ol-down", "ol-up", "smooth-off",
                           "rescaled", "synth-clamped"}) {
    EXPECT_GT(paths[path], 0) << path;
  }
}

TEST(G729EncoderModel, MainBodyEncoderMatchesTheIndependentModelOnSpeech) {
  InitCpuDispatch();
  QORHS_NEED_PROGRAMS("python3", "espeak-ng", "sox");
  const std::vector<int16_t>& speech = testing::Speech();
  ASSERT_GE(speech.size(), 8000u) << "espeak-ng and sox made no speech";
  std::map<std::string, int> paths;
  MainBodyAgainstModel(speech, &paths);
  EXPECT_GT(paths["short-lag"], 0);
  EXPECT_GT(paths["budget-out"], 0);
}

}  // namespace
}  // namespace qorhs::speech
