// The audio coding module as a channel drives it.
//
// BM_ChannelSendReceive: one channel's 10 ms of work per iteration: a frame
// into module A (Add10MsData, Process), every payload it sends into module B
// (IncomingPacket), and 10 ms of playout from B, per codec.
//
// BM_ThirtyTwoChannels: 32 channels in real time for two seconds: one process
// thread adds and encodes a frame for each channel every 10 ms, one playout
// thread pulls 10 ms from each channel every 10 ms. Reported: CPU per 10 ms
// tick of each thread (in microseconds) and the ticks whose work ended after
// the next tick was due ("late").
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "engine/coding/acm_codec_db.h"
#include "engine/coding/audio_coding_module.h"
#include "engine/rtp/rtp_header.h"
#include "engine/voice/audio_frame.h"

namespace {

using namespace vox;

// Hands module A's payloads to module B with a running RTP header.
class Wire : public AudioPacketizationCallback {
 public:
  explicit Wire(AudioCodingModule* to) : to_(to) { header_.ssrc = 1; }
  int32_t SendData(int32_t frameType, uint8_t payloadType, uint32_t timestamp, const uint8_t* data, uint16_t size,
                   const FragmentationHeader*) override {
    if (frameType == 0) return 0;
    header_.payloadType = payloadType;
    header_.timestamp = timestamp;
    header_.sequenceNumber = static_cast<uint16_t>(header_.sequenceNumber + 1);
    header_.type.audio.channel = 1;
    to_->IncomingPacket(data, size, header_);
    return 0;
  }

 private:
  AudioCodingModule* to_;
  RTPHeader header_{};
};

struct Channel {
  explicit Channel(int row) {
    ACMCodecDB::Codec(row, &codec);
    a = AudioCodingModule::Create(1);
    b = AudioCodingModule::Create(2);
    wire = new Wire(b);
    a->RegisterSendCodec(codec);
    b->RegisterReceiveCodec(codec);
    a->RegisterTransportCallback(wire);
    const int n = codec.plfreq / 100;
    frame.samplesPerChannel = n;
    frame.sampleRateHz = codec.plfreq;
    frame.numChannels = 1;
    for (int i = 0; i < n; ++i)
      frame.data[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 440.0 * i / codec.plfreq));
  }
  ~Channel() {
    AudioCodingModule::Destroy(a);
    AudioCodingModule::Destroy(b);
    delete wire;
  }
  void Send() {
    a->Add10MsData(frame);
    a->Process();
    frame.timestamp += static_cast<uint32_t>(frame.samplesPerChannel);
  }
  void Play() { b->PlayoutData10Ms(-1, out); }

  CodecInst codec{};
  AudioCodingModule* a;
  AudioCodingModule* b;
  Wire* wire;
  AudioFrame frame, out;
};

const int kRows[] = {ACMCodecDB::kPCMU, ACMCodecDB::kPCMA, ACMCodecDB::kG722, ACMCodecDB::kPCM16Bwb,
                     ACMCodecDB::kG729, ACMCodecDB::kOpus};

void BM_ChannelSendReceive(benchmark::State& state) {
  Channel ch(kRows[state.range(0)]);
  state.SetLabel(ch.codec.plname);
  for (auto _ : state) {
    ch.Send();
    ch.Play();
  }
  state.counters["x_realtime"] =
      benchmark::Counter(0.01 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChannelSendReceive)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_ThirtyTwoChannels(benchmark::State& state) {
  constexpr int kChannels = 32;
  constexpr int kTicks = 200;
  const int row = kRows[state.range(0)];
  double processCpu = 0, playoutCpu = 0;
  int processLate = 0, playoutLate = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<Channel>> channels;
    for (int i = 0; i < kChannels; ++i) channels.push_back(std::make_unique<Channel>(row));
    const auto start = std::chrono::steady_clock::now();
    const auto run = [&](bool send, double* cpu, int* late) {
      const double c0 = ThreadCpuSeconds();
      for (int t = 0; t < kTicks; ++t) {
        const auto due = start + std::chrono::milliseconds(10 * t);
        std::this_thread::sleep_until(due);
        for (auto& ch : channels) send ? ch->Send() : ch->Play();
        if (std::chrono::steady_clock::now() > due + std::chrono::milliseconds(10)) ++*late;
      }
      *cpu += ThreadCpuSeconds() - c0;
    };
    std::thread process(run, true, &processCpu, &processLate);
    std::thread playout(run, false, &playoutCpu, &playoutLate);
    process.join();
    playout.join();
  }
  const double ticks = static_cast<double>(kTicks) * static_cast<double>(state.iterations());
  CodecInst codec{};
  ACMCodecDB::Codec(row, &codec);
  state.SetLabel(codec.plname);
  state.counters["process_us_per_tick"] = processCpu / ticks * 1e6;
  state.counters["playout_us_per_tick"] = playoutCpu / ticks * 1e6;
  state.counters["process_late"] = processLate;
  state.counters["playout_late"] = playoutLate;
}

BENCHMARK(BM_ThirtyTwoChannels)->DenseRange(0, 5)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
