// One conference-mixer pass with 3, 10 and 32 participants (speakers of
// different loudness, a third of them passive), and the heap allocations a
// pass makes once the mixer has warmed up (counted through the global
// allocation operators; the frame pool's growth shows there too).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "engine/voice/audio_conference_mixer.h"

namespace {

std::atomic<uint64_t> g_allocations{0};

class BenchParticipant : public vox::MixerParticipant {
 public:
  BenchParticipant(int32_t id, int16_t level, int32_t vad) : id_(id), level_(level), vad_(vad) {}
  int32_t GetAudioFrame(int32_t, vox::AudioFrame& frame) override {
    const int32_t rate = frame.sampleRateHz;
    frame.UpdateFrame(id_, 0, nullptr, rate / 100, rate, vox::AudioFrame::kNormalSpeech, vad_, 1);
    for (int32_t i = 0; i < frame.samplesPerChannel; ++i)
      frame.data[i] = static_cast<int16_t>((i % 40 < 20 ? level_ : -level_) + (phase_++ & 7));
    return 0;
  }
  int32_t NeededFrequency(int32_t) override { return 16000; }

 private:
  int32_t id_;
  int16_t level_;
  int32_t vad_;
  uint32_t phase_ = 0;
};

class NullReceiver : public vox::MixerOutputReceiver {
 public:
  void NewMixedAudio(int32_t, const vox::AudioFrame& frame, const vox::AudioFrame**, uint32_t) override {
    benchmark::DoNotOptimize(frame.data[0]);
  }
};

void BM_ConferenceMixerPass(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const uint64_t atStart = g_allocations.load();
  std::unique_ptr<vox::AudioConferenceMixer> mixer(vox::AudioConferenceMixer::Create(1));
  NullReceiver receiver;
  mixer->RegisterMixedStreamCallback(receiver);
  std::vector<std::unique_ptr<BenchParticipant>> participants;
  for (int i = 0; i < count; ++i) {
    const int32_t vad = i % 3 == 2 ? vox::AudioFrame::kVadPassive : vox::AudioFrame::kVadActive;
    participants.push_back(std::make_unique<BenchParticipant>(i, static_cast<int16_t>(300 + 97 * i), vad));
    mixer->SetMixabilityStatus(*participants.back(), true);
  }
  for (int i = 0; i < 20; ++i) mixer->Process();  // warm-up

  const uint64_t allocationsBefore = g_allocations.load();
  const int32_t framesBefore = mixer->PoolFrames();
  for (auto _ : state) benchmark::DoNotOptimize(mixer->Process());
  const double passes = static_cast<double>(state.iterations());
  state.counters["allocs_per_pass"] = static_cast<double>(g_allocations.load() - allocationsBefore) / passes;
  state.counters["new_pool_frames"] = mixer->PoolFrames() - framesBefore;
  state.counters["participants"] = count;
  // What setting up and warming up took (shows that the counter counts).
  state.counters["setup_allocs"] = static_cast<double>(allocationsBefore - atStart);
  for (auto& p : participants) mixer->SetMixabilityStatus(*p, false);
}
BENCHMARK(BM_ConferenceMixerPass)->Arg(3)->Arg(10)->Arg(32);

}  // namespace

// Counting allocation operators for the whole benchmark program. They pair
// malloc with free themselves, which g++ cannot see through.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
