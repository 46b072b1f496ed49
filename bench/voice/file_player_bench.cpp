// The engine's file player and recorder: a ten-minute 16 kHz WAV played
// out at 48 kHz next to sox converting the same file, and one 10 ms frame
// recorded as u-law (a frame is 10 ms long: 1 % is 100 us).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/media/media_file.h"
#include "engine/voice/audio_frame.h"
#include "engine/voice/file_player.h"
#include "engine/voice/file_recorder.h"

namespace {

// At 2 bytes a sample the ten minutes take 16000 * 600 * 2 = 19,200,000 bytes, which fits the
// 32-bit size fields of the WAV header.
constexpr uint32_t kRate = 16000;
constexpr uint32_t kSeconds = 600;

// Owns the temporary folder that the benchmarks read from and write to. The input WAV is written
// once in the constructor, and the destructor removes the folder with everything the runs left in
// it.
class PlayerBenchFolder {
 public:
  PlayerBenchFolder() {
    std::random_device random;
    // The random suffix keeps two runs on one machine from sharing a folder and deleting each
    // other's files.
    path_ = std::filesystem::temp_directory_path() / ("qorhs_file_player_bench_" + std::to_string(random()));
    std::filesystem::create_directories(path_);
    WriteWav(File("ten_minutes.wav"));
  }
  ~PlayerBenchFolder() {
    std::error_code ec;
    // The error_code overload reports failure without a filesystem exception, which must not leave
    // a destructor.
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  static void Put32(std::string& s, uint32_t v) {
    // Lowest byte first, the order RIFF uses, whatever the byte order of the host.
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  }
  // Ten minutes of a sweeping tone, 16-bit mono.
  static void WriteWav(const std::string& path) {
    const uint32_t dataBytes = kRate * kSeconds * 2;
    std::string header = "RIFF";
    // The RIFF size leaves out its own first 8 bytes: 44 header bytes less 8 is 36, plus the
    // samples.
    Put32(header, dataBytes + 36);
    header += "WAVEfmt ";
    Put32(header, 16);
    // Two 16-bit fields in one write: the low half is format 1 (PCM), the high half is one
    // channel.
    Put32(header, 1 | (1u << 16));
    Put32(header, kRate);
    Put32(header, kRate * 2);
    // Again two 16-bit fields: 2 bytes per sample block, then 16 bits per sample.
    Put32(header, 2 | (16u << 16));
    header += "data";
    Put32(header, dataBytes);
    std::ofstream out(path, std::ios::binary);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    std::vector<int16_t> second(kRate);
    double phase = 0;
    for (uint32_t s = 0; s < kSeconds; ++s) {
      // Phase advance per sample. The tone climbs 5 Hz each second, from 200 Hz to 3195 Hz, well
      // below the 8000 Hz limit of this rate. The phase carries over between seconds, so the wave
      // has no jumps.
      const double step = 2 * M_PI * (200.0 + 5.0 * s) / kRate;
      for (auto& sample : second) {
        sample = static_cast<int16_t>(9000 * std::sin(phase));
        phase += step;
      }
      out.write(reinterpret_cast<const char*>(second.data()), static_cast<std::streamsize>(second.size() * 2));
    }
  }
  std::filesystem::path path_;
};

PlayerBenchFolder& Folder() {
  // Built on first use and destroyed at program exit. Callers fetch their paths before the timed
  // loop, so writing the WAV is not measured.
  static PlayerBenchFolder folder;
  return folder;
}

void BM_PlayerTenMinuteWavAt48kHz(benchmark::State& state) {
  const std::string path = Folder().File("ten_minutes.wav");
  int16_t out[vox::FilePlayer::kMaxOutSamples];
  int64_t samples = 0;
  for (auto _ : state) {
    // A new player for each iteration, because the inner loop plays the file to its end. Creating
    // and destroying it is part of the measured time.
    vox::FilePlayer* player = vox::FilePlayer::CreateFilePlayer(1, vox::kFileFormatWavFile);
    if (!player || player->StartPlayingFile(path.c_str(), false, 0, 1.0f, 0, 0, nullptr) != 0) {
      state.SkipWithError("the player did not start");
      vox::FilePlayer::DestroyFilePlayer(player);
      break;
    }
    // The starting 1 only lets the loop begin; after that the length set by the call decides, and
    // 0 ends the playout.
    for (uint32_t length = 1; length > 0;) {
      if (player->Get10msAudioFromFile(out, length, 48000) != 0) break;
      samples += length;
    }
    benchmark::DoNotOptimize(out);
    vox::FilePlayer::DestroyFilePlayer(player);
  }
  // A complete playout is about 600 * 48000 = 28,800,000 samples per iteration; a much lower count
  // means that playing stopped early.
  state.counters["output_samples"] = static_cast<double>(samples) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PlayerTenMinuteWavAt48kHz)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_SoxTenMinuteWavTo48kHz(benchmark::State& state) {
  const std::string path = Folder().File("ten_minutes.wav");
  const std::string raw = Folder().File("ten_minutes_48k.raw");
  const std::string command = "sox " + path + " -t raw -r 48000 " + raw + " >/dev/null 2>&1";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("sox failed or is not installed");
      break;
    }
  }
}
// Wall time is needed here: the conversion runs in a child process, whose work the CPU time of
// this one would miss.
BENCHMARK(BM_SoxTenMinuteWavTo48kHz)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_RecordMuLawFrame(benchmark::State& state) {
  const std::string path = Folder().File("record.wav");
  vox::FileRecorder* recorder = vox::FileRecorder::CreateFileRecorder(1, vox::kFileFormatWavFile);
  vox::CodecInst pcmu{0, "PCMU", 8000, 160, 1, 64000};
  if (!recorder || recorder->StartRecordingAudioFile(path.c_str(), pcmu, 0) != 0) {
    state.SkipWithError("the recorder did not start");
    vox::FileRecorder::DestroyFileRecorder(recorder);
    return;
  }
  vox::AudioFrame frame;
  std::vector<int16_t> samples(80);
  // A step of 0.5 radians at 8000 Hz is a tone of about 637 Hz; the 80 samples are one 10 ms
  // frame.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(8000 * std::sin(0.5 * i));
  frame.UpdateFrame(0, 0, samples.data(), 80, 8000, 0, 2, 1);
  // The same frame is appended on every pass, so the file grows with the iteration count. Stopping
  // the recorder comes after the loop and is not timed.
  for (auto _ : state) {
    if (recorder->RecordAudioToFile(frame) != 0) {
      state.SkipWithError("recording failed");
      break;
    }
  }
  recorder->StopRecording();
  vox::FileRecorder::DestroyFileRecorder(recorder);
}
BENCHMARK(BM_RecordMuLawFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
