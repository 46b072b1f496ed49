// The level analysis of the sound jobs over a 10-minute 16 kHz recording,
// read from disk and analysed in 10 ms blocks with energy and voice
// activity, beside `sox <file> -n stats` measuring the same file (the goal:
// faster than sox). The file is written once through the sound-file writer,
// in a folder of the run's own that is removed at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "package/vfs.h"
#include "sound/audio_stream.h"
#include "sound/soundfile.h"

namespace {

constexpr uint32_t kRate = 16000;
constexpr uint32_t kSeconds = 600;

class LevelFolder {
 public:
  LevelFolder() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() / ("qorhs_level_bench_" + std::to_string(random()));
    std::filesystem::create_directories(path_);
    HANDLE f = QORSoundFileOpenForWrite(File().c_str(), nullptr, nullptr);
    std::vector<int16_t> second(kRate);
    uint32_t noise = 1;
    for (uint32_t s = 0; s < kSeconds; ++s) {
      for (auto& sample : second) {
        noise = noise * 1664525u + 1013904223u;
        sample = static_cast<int16_t>(static_cast<int16_t>(noise >> 16) / (1 + s % 4));
      }
      DWORD written = 0;
      VFSWriteFile(&written, f, second.data(), static_cast<DWORD>(second.size() * 2));
    }
    QORSoundFileFinish(&f, nullptr, "", 1, kRate, 16);
  }
  ~LevelFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File() const { return (path_ / "ten_minutes.wav").string(); }

 private:
  std::filesystem::path path_;
};

const LevelFolder& Folder() {
  static LevelFolder folder;
  return folder;
}

void BM_AudioLevelAnalyseTenMinutes(benchmark::State& state) {
  const std::string path = Folder().File();
  double level = 0;
  for (auto _ : state) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<char> bytes(static_cast<size_t>(std::max<std::streamoff>(0, in.tellg())));
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (bytes.size() < kSoundHeaderSize + kRate * kSeconds * 2) {
      state.SkipWithError("the file was not written");
      break;
    }
    AudioLevelControl control;
    const DWORD block = kRate * 2 / 100;
    for (size_t at = kSoundHeaderSize; at + block <= bytes.size(); at += block)
      AudioLevelAnalyse(bytes.data() + at, nullptr, block, 16, 1.0, kLevelEnergy | kLevelVoice | kLevelAnalyseOnly,
                        &control);
    level += control.level;
    benchmark::DoNotOptimize(level);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRate * kSeconds * 2);
}
BENCHMARK(BM_AudioLevelAnalyseTenMinutes)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_SoxStatsTenMinutes(benchmark::State& state) {
  const std::string command = "sox " + Folder().File() + " -n stats >/dev/null 2>&1";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("sox failed or is not installed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRate * kSeconds * 2);
}
BENCHMARK(BM_SoxStatsTenMinutes)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
