// Reading a 10-minute 16 kHz WAV file through the media file module in
// 10 ms pieces, beside sox converting the same file to raw samples (the
// goal: within twice sox's time). The file is made once, in a folder of the
// run's own that is removed at the end.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/media/media_file.h"

namespace {

constexpr uint32_t kRate = 16000;
constexpr uint32_t kSeconds = 600;

// Owns a randomly named folder, so runs at the same time do not share files. The constructor also
// writes the WAV file, and the destructor uses the error_code overload so that a failed removal
// does not throw.
class BenchFolder {
 public:
  BenchFolder() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() / ("qorhs_media_bench_" + std::to_string(random()));
    std::filesystem::create_directories(path_);
    WriteWav(File("ten_minutes.wav"));
  }
  ~BenchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  // Appends the value low byte first, as WAV requires: 16000 is 0x3E80 and becomes 80 3E 00 00.
  static void Put32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  }
  static void WriteWav(const std::string& path) {
    // 16000 samples a second for 600 seconds at 2 bytes each is 19200000 bytes.
    const uint32_t dataBytes = kRate * kSeconds * 2;
    std::string header = "RIFF";
    // The RIFF size leaves out the 8 bytes of the tag and the size itself, so the 44-byte header
    // adds 36.
    Put32(header, dataBytes + 36);
    header += "WAVEfmt ";
    Put32(header, 16);
    Put32(header, 1 | (1u << 16));  // linear PCM, one channel
    Put32(header, kRate);
    Put32(header, kRate * 2);
    // Two 16-bit fields in one word: 2 bytes per sample frame in the low half, 16 bits per sample
    // in the high half.
    Put32(header, 2 | (16u << 16));
    header += "data";
    Put32(header, dataBytes);
    std::ofstream out(path, std::ios::binary);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    std::vector<int16_t> second(kRate);
    // The fixed seed gives the same samples in every run, and the sequence runs on from one second
    // to the next.
    uint32_t noise = 1;
    for (uint32_t s = 0; s < kSeconds; ++s) {
      for (auto& sample : second) {
        noise = noise * 1664525u + 1013904223u;
        // Takes the upper half because the low bits of such a generator repeat after short cycles.
        sample = static_cast<int16_t>(noise >> 16);
      }
      // Samples go out in the machine's own byte order, so this needs a little-endian host to
      // match the header.
      out.write(reinterpret_cast<const char*>(second.data()), static_cast<std::streamsize>(second.size() * 2));
    }
  }

  std::filesystem::path path_;
};

// Built on the first call, which both benchmarks make before their timed loops, so writing the
// file is not measured. It is destroyed at normal program exit.
BenchFolder& Folder() {
  static BenchFolder folder;
  return folder;
}

void BM_ModuleReadsTenMinuteWav(benchmark::State& state) {
  const std::string path = Folder().File("ten_minutes.wav");
  vox::MediaFile* module = vox::MediaFile::CreateMediaFile(1);
  // 10 ms of sound: 16000 * 2 / 100 = 320 bytes.
  std::vector<int8_t> block(320);
  int64_t bytes = 0;
  for (auto _ : state) {
    if (module->StartPlayingAudioFile(path.c_str(), 0, false, vox::kFileFormatWavFile, nullptr) != 0) {
      state.SkipWithError("the module did not play the file");
      break;
    }
    while (true) {
      // length goes in as the room in the block and comes back as the bytes delivered, so it must
      // be set again before each call. Zero means the file is finished; a full pass takes 60000
      // blocks of 320 bytes.
      uint32_t length = static_cast<uint32_t>(block.size());
      module->PlayoutAudioData(block.data(), length);
      if (length == 0) break;
      bytes += length;
    }
    benchmark::DoNotOptimize(block.data());
  }
  state.SetBytesProcessed(bytes);
  delete module;
}
BENCHMARK(BM_ModuleReadsTenMinuteWav)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_SoxConvertsTenMinuteWavToRaw(benchmark::State& state) {
  const std::string path = Folder().File("ten_minutes.wav");
  const std::string raw = Folder().File("ten_minutes.raw");
  const std::string command = "sox " + path + " -t raw " + raw + " >/dev/null 2>&1";
  for (auto _ : state) {
    // The shell also returns a non-zero status when sox is not found, so one check covers both
    // cases.
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("sox failed or is not installed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRate * kSeconds * 2);
}
BENCHMARK(BM_SoxConvertsTenMinuteWavToRaw)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
