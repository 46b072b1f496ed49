// Twenty play jobs at once on a null render endpoint (real clock): the CPU
// time one job costs, and how late the end notice of each reaches the
// window after the sound's length (99th percentile over all plays). The
// 200 ms sound is written once in a folder of the run's own.
#include <benchmark/benchmark.h>
#include <plat/clock.h>
#include <plat/testing/audio.h>
#include <plat/user.h>
#include <plat/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/marshal.h"
#include "sound/play_job.h"

namespace {

// Starts a group of asynchronous play jobs in each pass, polls a window for their end messages,
// and turns the arrival times into lateness figures and the process time into a cost per job. Each
// pass keeps two records of its jobs: raw pointers with start ticks, to match a message to its
// job, and shared handles that keep the objects alive until their threads have ended. Lateness
// gathers over all passes and is sorted once at the end.
constexpr int kJobs = 20;
constexpr DWORD kSoundMs = 200;

// Writes the n low bytes of v, lowest first, as WAV fields need: 8000 in four bytes becomes 40 1F
// 00 00 in hex. There is no bounds check, so the buffer must already reach at + n.
void PutLE(std::vector<uint8_t>& b, size_t at, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

std::string WriteSound(const std::filesystem::path& folder) {
  // 8000 samples a second at two bytes each are 16 bytes per millisecond, so 200 ms take 3200
  // bytes after the 44-byte header.
  const uint32_t bytes = 16 * kSoundMs;
  std::vector<uint8_t> b(44 + bytes);
  std::copy_n("RIFF", 4, b.begin());
  // The RIFF size leaves out the first eight bytes of the file: 44 - 8 + 3200 = 3236.
  PutLE(b, 4, 36 + bytes, 4);
  std::copy_n("WAVEfmt ", 8, b.begin() + 8);
  PutLE(b, 16, 16, 4);
  PutLE(b, 20, 1, 2);
  PutLE(b, 22, 1, 2);
  PutLE(b, 24, 8000, 4);
  PutLE(b, 28, 16000, 4);
  PutLE(b, 32, 2, 2);
  PutLE(b, 34, 16, 2);
  std::copy_n("data", 4, b.begin() + 36);
  PutLE(b, 40, bytes, 4);
  // Gives a rising sawtooth that the mask keeps within 0 to 16383: offset 442 yields 16354, and
  // offset 444 wraps to 44.
  for (uint32_t i = 0; i < bytes; i += 2) PutLE(b, 44 + i, (i * 37) & 0x3FFF, 2);
  const std::string path = (folder / "bench.wav").string();
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a job opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                               static_cast<std::streamsize>(b.size()));
  return path;
}

HWND BenchWindow() {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "PlayJobsBench";
  RegisterClassExA(&wc);
  return CreateWindowExA(0, wc.lpszClassName, "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
}

void BM_TwentyPlayJobs(benchmark::State& state) {
  std::random_device random;
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("qorhs_play_bench_" + std::to_string(random()));
  std::filesystem::create_directories(folder);
  const std::string path = WriteSound(folder);
  plat::testing::ScopedAudioEndpoints eps("render:Speakers=null");
  HWND window = BenchWindow();
  VARIANT device;
  VariantInit(&device);
  device.vt = VT_I4;
  device.lVal = -1;
  std::vector<double> lateness;
  double cpuMs = 0;
  int64_t jobs = 0;
  for (auto _ : state) {
    // std::clock counts the processor time of the whole process, so the job threads are included,
    // and so is the polling below.
    const std::clock_t cpu0 = std::clock();
    std::vector<std::pair<PlaySoundData*, DWORD>> started;
    std::vector<SharedHandle<PlaySoundData>> held;
    for (int i = 0; i < kJobs; ++i) {
      SharedHandle<PlaySoundData> job =
          QORPlaySoundStart(window, nullptr, &device, path.c_str(), nullptr, 0, 0, 0, kPlaySoundAsync, 1.0);
      if (!job.HasObject()) {
        state.SkipWithError("a play job did not start");
        break;
      }
      // The tick is read after the start call returns, so time spent inside that call does not
      // count as lateness.
      started.push_back({job.get(), GetTickCount()});
      held.push_back(job);
    }
    size_t ended = 0;
    const DWORD deadline = GetTickCount() + 10000;
    while (ended < started.size() && GetTickCount() < deadline) {
      MSG m;
      while (PeekMessageA(&m, window, QORPlaySoundFinalizeMessage(), QORPlaySoundFinalizeMessage(), PM_REMOVE)) {
        SharedHandle<PlaySoundData> job =
            SharedHandle<PlaySoundData>::FromMarshal(reinterpret_cast<QORHSMARSHAL*>(m.lParam));
        const DWORD now = GetTickCount();
        // Comparing raw pointers is sound because the held handles keep every job of this pass
        // alive, so no address can be reused. A job started at tick 1000 whose message is handled
        // at 1215 is 15 ms late; an early one gives a negative value.
        for (const auto& s : started)
          if (s.first == job.get()) lateness.push_back(static_cast<double>(now - s.second) - kSoundMs);
        ++ended;
      }
      // The pause keeps polling cheap but can itself add a millisecond or more to a measured
      // lateness.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The threads must end before the clock is read, so that their closing work is counted too.
    for (SharedHandle<PlaySoundData>& job : held) WaitForSingleObject(job->thread, INFINITE);
    cpuMs += 1000.0 * static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
    jobs += static_cast<int64_t>(started.size());
  }
  std::sort(lateness.begin(), lateness.end());
  if (!lateness.empty()) {
    // With 200 plays the index is 198, the second largest value.
    state.counters["p99_end_late_ms"] = lateness[std::min(lateness.size() - 1, lateness.size() * 99 / 100)];
    state.counters["max_end_late_ms"] = lateness.back();
  }
  if (jobs) state.counters["cpu_ms_per_job"] = cpuMs / static_cast<double>(jobs);
  DestroyWindow(window);
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_TwentyPlayJobs)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace
