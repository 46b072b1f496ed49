// Engine time per 10 ms block of a call: engine A captures and sends on N
// channels, engine B receives, decodes and mixes them, joined by external
// transport. One block is both engines' audio callbacks (capture and
// playout) and the packet hand-over. Reports the median and the 99th
// percentile of the block time for 1, 8 and 32 channels with PCMU and Opus,
// and the heap allocations per block.
// Goal: p99 well under 10 ms on a 2-core machine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "engine/coding/audio_coding_module.h"
#include "engine/voice/channel.h"
#include "engine/voice/channel_manager.h"
#include "engine/voice/voe_network.h"
#include "engine/voice/voice_engine.h"
#include "engine/voice/voice_engine_impl.h"
#include "testing/voice/fake_audio_device.h"

namespace {

std::atomic<uint64_t> g_allocations{0};

}  // namespace

// Every heap allocation of the process is counted (the fake devices' record
// of what they played grows too). The operators pair malloc with free
// themselves, which g++ cannot see through.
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

namespace {

// A fixed ring of packet slots: the hand-over itself allocates nothing, so
// the allocation count below is the engines' own.
class QueueTransport : public vox::Transport {
 public:
  struct Packet {
    int32_t channel;
    bool rtcp;
    int length;
    uint8_t bytes[1500];
  };
  int SendPacket(int channel, const void* data, int length) override { return Push(channel, false, data, length); }
  int SendRTCPPacket(int channel, const void* data, int length) override { return Push(channel, true, data, length); }
  // Hands every queued packet to `deliver`, oldest first.
  template <class F>
  void Drain(F deliver) {
    std::lock_guard<std::mutex> guard(lock_);
    for (size_t i = 0; i < count_; ++i) deliver(slots_[i]);
    count_ = 0;
  }

 private:
  int Push(int channel, bool rtcp, const void* data, int length) {
    std::lock_guard<std::mutex> guard(lock_);
    if (count_ == kSlots || length < 0 || length > 1500) return -1;
    Packet& p = slots_[count_++];
    p.channel = channel;
    p.rtcp = rtcp;
    p.length = length;
    std::memcpy(p.bytes, data, static_cast<size_t>(length));
    return length;
  }
  static constexpr size_t kSlots = 256;
  std::mutex lock_;
  Packet slots_[kSlots];
  size_t count_ = 0;
};

struct Engine {
  vox::VoiceEngine* engine = vox::VoiceEngine::Create();
  vox::VoEBase* base = vox::VoEBase::GetInterface(engine);
  vox::VoENetwork* network = vox::VoENetwork::GetInterface(engine);
  vox::testing::FakeAudioDevice* device = new vox::testing::FakeAudioDevice(8000);
  std::unique_ptr<QueueTransport> wire{new QueueTransport()};
  std::vector<int32_t> channels;

  Engine(int count, const char* codecName, int rate) {
    base->Init(device);
    for (int i = 0; i < count; ++i) {
      const int32_t ch = base->CreateChannel();
      network->RegisterExternalTransport(ch, *wire);
      vox::CodecInst codec;
      vox::AudioCodingModule::CodecByName(codecName, codec, rate, 1);
      vox::ScopedChannel sc(static_cast<vox::VoiceEngineImpl*>(engine)->channel_manager(), ch);
      sc.ChannelPtr()->SetSendCodec(codec);
      base->StartReceive(ch);
      base->StartPlayout(ch);
      base->StartSend(ch);
      channels.push_back(ch);
    }
  }
  ~Engine() {
    base->Terminate();
    base->Release();
    network->Release();
    vox::VoiceEngine::Delete(engine);
    device->Release();
  }
};

void Carry(Engine& from, Engine& to) {
  from.wire->Drain([&](const QueueTransport::Packet& p) {
    if (p.rtcp) {
      to.network->ReceivedRTCPPacket(p.channel, p.bytes, p.length);
    } else {
      to.network->ReceivedRTPPacket(p.channel, p.bytes, p.length);
    }
  });
}

void BM_CallBlock(benchmark::State& state, const char* codec, int rate) {
  const int channels = static_cast<int>(state.range(0));
  Engine a(channels, codec, rate);
  Engine b(channels, codec, rate);
  a.device->SetCaptureSine(1000, 8000);
  b.device->SetCaptureSine(500, 8000);
  for (int i = 0; i < 50; ++i) {  // fill the jitter buffers
    a.device->Step(1);
    Carry(a, b);
    b.device->Step(1);
    Carry(b, a);
  }
  std::vector<double> blockUs;
  blockUs.reserve(1 << 20);
  uint64_t allocations = 0;
  for (auto _ : state) {
    const uint64_t allocationsBefore = g_allocations.load(std::memory_order_relaxed);
    const auto start = std::chrono::steady_clock::now();
    a.device->Step(1);
    Carry(a, b);
    b.device->Step(1);
    Carry(b, a);
    const auto end = std::chrono::steady_clock::now();
    allocations += g_allocations.load(std::memory_order_relaxed) - allocationsBefore;
    if (blockUs.size() < blockUs.capacity()) blockUs.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  state.counters["allocs_per_block"] =
      static_cast<double>(allocations) / static_cast<double>(std::max<int64_t>(1, state.iterations()));
  std::sort(blockUs.begin(), blockUs.end());
  if (!blockUs.empty()) {
    state.counters["median_us"] = blockUs[blockUs.size() / 2];
    state.counters["p99_us"] = blockUs[std::min(blockUs.size() - 1, blockUs.size() * 99 / 100)];
  }
}

BENCHMARK_CAPTURE(BM_CallBlock, PCMU, "PCMU", 8000)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CallBlock, Opus, "opus", 48000)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMicrosecond);

}  // namespace
