// Engine time per 10 ms block of a call: engine A captures and sends on N
// channels, engine B receives, decodes and mixes them, joined by external
// transport. One block is both engines' audio callbacks (capture and
// playout) and the packet hand-over. Reports the median and the 99th
// percentile of the block time for 1, 8 and 32 channels with PCMU and Opus.
// Goal: p99 well under 10 ms on a 2-core machine.
#include <benchmark/benchmark.h>

#include <algorithm>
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

struct Packet {
  int32_t channel;
  bool rtcp;
  std::vector<uint8_t> bytes;
};

class QueueTransport : public vox::Transport {
 public:
  int SendPacket(int channel, const void* data, int length) override { return Push(channel, false, data, length); }
  int SendRTCPPacket(int channel, const void* data, int length) override { return Push(channel, true, data, length); }
  std::deque<Packet> Take() {
    std::lock_guard<std::mutex> guard(lock_);
    std::deque<Packet> out;
    out.swap(queue_);
    return out;
  }

 private:
  int Push(int channel, bool rtcp, const void* data, int length) {
    std::lock_guard<std::mutex> guard(lock_);
    queue_.push_back({channel, rtcp, std::vector<uint8_t>(static_cast<const uint8_t*>(data),
                                                          static_cast<const uint8_t*>(data) + length)});
    return length;
  }
  std::mutex lock_;
  std::deque<Packet> queue_;
};

struct Engine {
  vox::VoiceEngine* engine = vox::VoiceEngine::Create();
  vox::VoEBase* base = vox::VoEBase::GetInterface(engine);
  vox::VoENetwork* network = vox::VoENetwork::GetInterface(engine);
  vox::testing::FakeAudioDevice* device = new vox::testing::FakeAudioDevice(8000);
  QueueTransport wire;
  std::vector<int32_t> channels;

  Engine(int count, const char* codecName, int rate) {
    base->Init(device);
    for (int i = 0; i < count; ++i) {
      const int32_t ch = base->CreateChannel();
      network->RegisterExternalTransport(ch, wire);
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
  for (const Packet& p : from.wire.Take()) {
    if (p.rtcp) {
      to.network->ReceivedRTCPPacket(p.channel, p.bytes.data(), static_cast<int32_t>(p.bytes.size()));
    } else {
      to.network->ReceivedRTPPacket(p.channel, p.bytes.data(), static_cast<int32_t>(p.bytes.size()));
    }
  }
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
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    a.device->Step(1);
    Carry(a, b);
    b.device->Step(1);
    Carry(b, a);
    blockUs.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(blockUs.begin(), blockUs.end());
  if (!blockUs.empty()) {
    state.counters["median_us"] = blockUs[blockUs.size() / 2];
    state.counters["p99_us"] = blockUs[std::min(blockUs.size() - 1, blockUs.size() * 99 / 100)];
  }
}

BENCHMARK_CAPTURE(BM_CallBlock, PCMU, "PCMU", 8000)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CallBlock, Opus, "opus", 48000)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMicrosecond);

}  // namespace
