// Real-time factors of the sample codecs, G.722 and the resampler.
// The "rtf" counter is seconds of audio processed per second of CPU time
// (1000 means a thousand times faster than real time).
//
// Set CODING_BENCH_WRITE_INPUT=<path> to also write the 16 kHz input used by
// the G.722 benchmarks (600 s, 16-bit little-endian mono) for comparing with
// other implementations on the same signal.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <vector>

#if QORHS_BENCH_FFMPEG
extern "C" {
#include <libavcodec/avcodec.h>
}
#endif

#include "engine/coding/codecs/g711.h"
#include "engine/coding/codecs/g722.h"
#include "engine/coding/signal/resampler.h"

namespace {

// Voiced syllables over light noise: a stand-in for speech with a realistic
// mix of loud and quiet stretches.
std::vector<int16_t> SpeechLike(int rate, int seconds) {
  const int n = rate * seconds;
  std::vector<int16_t> x(static_cast<size_t>(n));
  uint32_t seed = 7;
  for (int i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    // Each 0.4 s cycle is 0.25 s of tone over the noise, then 0.15 s of noise alone.
    const double cycle = std::fmod(t, 0.4);
    // The fixed seed and the unsigned wrap-around give the same noise on every run, so timings
    // stay comparable. The top 24 bits then scale to a value from -100 to 100.
    seed = seed * 1664525u + 1013904223u;
    double v = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 200;
    if (cycle < 0.25) {
      // Half a sine over the voiced part: 0 at the start, 1 at 0.125 s and 0 again at 0.25 s, so
      // syllables fade in and out without a click.
      const double env = std::sin(M_PI * cycle / 0.25);
      const double f0 = 140 * (1 + 0.1 * std::sin(2 * M_PI * 3 * t));
      // At 8000 Hz the limit is 3800, so an f0 of 140 gives 27 harmonics (27 * 140 = 3780). At
      // 16000 Hz the cap of 29 harmonics ends the loop first.
      for (int h = 1; h * f0 < rate / 2 - 200 && h < 30; ++h)
        v += 6000 * env * std::sin(2 * M_PI * h * f0 * t) / h;
    }
    // The 1/h weights of 29 harmonics add up to just under 4, so v stays below about 24000 and the
    // clamp would act only if the levels above were raised.
    x[i] = static_cast<int16_t>(std::lround(std::max(-32768.0, std::min(32767.0, v))));
  }
  return x;
}

// The rate flag divides the total by CPU time: 1000 iterations of 1 s in 2 s of CPU time give 500.
// The argument must equal the audio one iteration handles, or the factor is wrong.
void SetRtf(benchmark::State& state, double audio_seconds_per_iteration) {
  state.counters["rtf"] = benchmark::Counter(audio_seconds_per_iteration * static_cast<double>(state.iterations()),
                                             benchmark::Counter::kIsRate);
}

void BM_G711Encode(benchmark::State& state) {
  const bool alaw = state.range(0) == 0;
  const std::vector<int16_t> x = SpeechLike(8000, 1);
  // G.711 codes each sample as one byte, so the output is as long as the input: 8000 for one
  // second.
  std::vector<uint8_t> out(x.size());
  for (auto _ : state) {
    if (alaw) {
      VoxG711_EncodeA(nullptr, x.data(), 8000, out.data());
    } else {
      VoxG711_EncodeU(nullptr, x.data(), 8000, out.data());
    }
    benchmark::DoNotOptimize(out.data());
  }
  SetRtf(state, 1.0);
  state.SetLabel(alaw ? "A-law" : "mu-law");
}
BENCHMARK(BM_G711Encode)->Arg(0)->Arg(1);

void BM_G711Decode(benchmark::State& state) {
  const bool alaw = state.range(0) == 0;
  std::vector<uint8_t> codes(8000);
  // Because 37 is odd, every full run of 256 entries holds each byte value once, in scattered
  // order: 0, 37, 74 and so on to 222, then 259 wraps to 3.
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint8_t>(i * 37);
  std::vector<int16_t> out(8000);
  int16_t type;
  for (auto _ : state) {
    if (alaw) {
      VoxG711_DecodeA(nullptr, codes.data(), 8000, out.data(), &type);
    } else {
      VoxG711_DecodeU(nullptr, codes.data(), 8000, out.data(), &type);
    }
    benchmark::DoNotOptimize(out.data());
  }
  SetRtf(state, 1.0);
  state.SetLabel(alaw ? "A-law" : "mu-law");
}
BENCHMARK(BM_G711Decode)->Arg(0)->Arg(1);

// Builds the signal on the first call and hands out a reference to that one copy of 9,600,000
// samples afterwards. The optional file is therefore written at most once per process, before the
// caller's timed loop.
const std::vector<int16_t>& G722Input() {
  static const std::vector<int16_t> input = [] {
    std::vector<int16_t> x = SpeechLike(16000, 600);
    if (const char* path = std::getenv("CODING_BENCH_WRITE_INPUT")) {
      // If the file can't be opened, the benchmarks carry on without it.
      if (FILE* f = std::fopen(path, "wb")) {
        std::fwrite(x.data(), sizeof(int16_t), x.size(), f);
        std::fclose(f);
      }
    }
    return x;
  }();
  return input;
}

// The whole 600 s signal per iteration, in 20 ms packets.
void BM_G722Encode(benchmark::State& state) {
  const std::vector<int16_t>& x = G722Input();
  // Two samples become one byte, so the packet that starts at sample i is stored from byte i / 2.
  std::vector<uint8_t> out(x.size() / 2);
  G722State* s = nullptr;
  VoxG722_Create(&s);
  for (auto _ : state) {
    // G.722 adapts to the signal as it goes; starting afresh makes each pass do the same work.
    VoxG722_Init(s);
    // The signal splits into exactly 30000 packets of 320 samples; a shorter tail would be left
    // out.
    for (size_t i = 0; i + 320 <= x.size(); i += 320) VoxG722_Encode(s, x.data() + i, 320, out.data() + i / 2);
    benchmark::DoNotOptimize(out.data());
  }
  VoxG722_Free(s);
  SetRtf(state, 600.0);
}
BENCHMARK(BM_G722Encode)->Unit(benchmark::kMillisecond);

void BM_G722Decode(benchmark::State& state) {
  const std::vector<int16_t>& x = G722Input();
  std::vector<uint8_t> bytes(x.size() / 2);
  G722State* s = nullptr;
  VoxG722_Create(&s);
  VoxG722_Init(s);
  // Encoding ahead of the loop keeps it out of the decoding time.
  for (size_t i = 0; i + 320 <= x.size(); i += 320) VoxG722_Encode(s, x.data() + i, 320, bytes.data() + i / 2);
  std::vector<int16_t> out(x.size());
  int16_t type;
  for (auto _ : state) {
    VoxG722_Init(s);
    // Each 160 bytes decode to 320 samples, so the output position is twice the byte position.
    for (size_t i = 0; i + 160 <= bytes.size(); i += 160)
      VoxG722_Decode(s, bytes.data() + i, 160, out.data() + 2 * i, &type);
    benchmark::DoNotOptimize(out.data());
  }
  VoxG722_Free(s);
  SetRtf(state, 600.0);
}
BENCHMARK(BM_G722Decode)->Unit(benchmark::kMillisecond);

#if QORHS_BENCH_FFMPEG
// ffmpeg's G.722 decoder (libavcodec) and ours on the same bytes in the same
// 20 ms packets, alternating within each iteration so that both see the same
// machine load. Counters: the best wall time of each over the iterations and
// their ratio (ours / ffmpeg). The outputs must be identical.
void BM_G722DecodeBesideFfmpeg(benchmark::State& state) {
  const std::vector<int16_t>& x = G722Input();
  std::vector<uint8_t> bytes(x.size() / 2);
  G722State* s = nullptr;
  VoxG722_Create(&s);
  VoxG722_Init(s);
  for (size_t i = 0; i + 320 <= x.size(); i += 320) VoxG722_Encode(s, x.data() + i, 320, bytes.data() + i / 2);
  std::vector<int16_t> ours(x.size()), theirs(x.size());
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ADPCM_G722);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  // Larger than any real time, so the first iteration replaces both.
  double bestOurs = 1e30, bestTheirs = 1e30;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    int16_t type;
    VoxG722_Init(s);
    for (size_t i = 0; i + 160 <= bytes.size(); i += 160)
      VoxG722_Decode(s, bytes.data() + i, 160, ours.data() + 2 * i, &type);
    benchmark::DoNotOptimize(ours.data());
    const auto t1 = std::chrono::steady_clock::now();
    // A new context per iteration starts ffmpeg's decoder from a fresh state, as Init does for
    // ours. Opening and freeing it count in the t1 to t2 time.
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->sample_rate = 16000;
    av_channel_layout_default(&ctx->ch_layout, 1);
    if (avcodec_open2(ctx, codec, nullptr) < 0) state.SkipWithError("ffmpeg has no G.722 decoder");
    size_t written = 0;
    for (size_t i = 0; i + 160 <= bytes.size(); i += 160) {
      // The packet only borrows these bytes and holds no buffer reference, so freeing the packet
      // later leaves the vector alone.
      packet->data = bytes.data() + i;
      packet->size = 160;
      avcodec_send_packet(ctx, packet);
      // One packet may yield no frame or several, so frames are drained until the decoder asks for
      // more input.
      while (avcodec_receive_frame(ctx, frame) == 0) {
        // Limits the copy to the room left, so surplus output can't run past the end of the
        // vector.
        const size_t n = std::min(static_cast<size_t>(frame->nb_samples), theirs.size() - written);
        std::memcpy(theirs.data() + written, frame->data[0], n * sizeof(int16_t));
        written += n;
      }
    }
    avcodec_free_context(&ctx);
    benchmark::DoNotOptimize(theirs.data());
    const auto t2 = std::chrono::steady_clock::now();
    bestOurs = std::min(bestOurs, std::chrono::duration<double>(t1 - t0).count());
    bestTheirs = std::min(bestTheirs, std::chrono::duration<double>(t2 - t1).count());
  }
  VoxG722_Free(s);
  av_frame_free(&frame);
  av_packet_free(&packet);
  // Compares the output of the last iteration, outside the timed sections. Missing samples would
  // stay at the zeros the vector began with.
  if (ours != theirs) state.SkipWithError("ffmpeg's output differs from ours");
  state.counters["ours_ms"] = bestOurs * 1000;
  state.counters["ffmpeg_ms"] = bestTheirs * 1000;
  // Below 1 means ours is faster: 30 ms against 40 ms gives 0.75.
  state.counters["ratio"] = bestOurs / bestTheirs;
}
BENCHMARK(BM_G722DecodeBesideFfmpeg)->Unit(benchmark::kMillisecond)->Iterations(9);
#endif

// One second of audio in 10 ms frames, mono or stereo.
void BM_Resampler(benchmark::State& state) {
  const int in_rate = static_cast<int>(state.range(0));
  const int out_rate = static_cast<int>(state.range(1));
  const int channels = static_cast<int>(state.range(2));
  const std::vector<int16_t> mono = SpeechLike(in_rate, 1);
  std::vector<int16_t> x(mono.size() * static_cast<size_t>(channels));
  // Stereo input is interleaved, with the same sample in both channels.
  for (size_t i = 0; i < mono.size(); ++i)
    for (int c = 0; c < channels; ++c) x[i * channels + c] = mono[i];
  vox::Resampler r(in_rate, out_rate, channels == 2 ? vox::Resampler::kStereo : vox::Resampler::kMono);
  // Counts values over all channels: 48000 Hz stereo gives 480 * 2 = 960. The rate must be a
  // multiple of 100 for frames to be exactly 10 ms.
  const int frame = in_rate / 100 * channels;
  std::vector<int16_t> out(3840);
  for (auto _ : state) {
    // 100 frames of 10 ms make up the one second given to SetRtf.
    for (int f = 0; f < 100; ++f) {
      int n = 0;
      if (r.Push(x.data() + f * frame, frame, out.data(), 3840, n) != 0) state.SkipWithError("push failed");
      benchmark::DoNotOptimize(out.data());
    }
  }
  SetRtf(state, 1.0);
}
BENCHMARK(BM_Resampler)
    ->Args({48000, 16000, 1})
    ->Args({16000, 48000, 1})
    ->Args({8000, 16000, 1})
    ->Args({16000, 8000, 1})
    ->Args({48000, 8000, 1})
    ->Args({32000, 48000, 1})
    ->Args({48000, 32000, 1})
    ->Args({44000, 16000, 1})
    ->Args({8000, 44000, 1})
    ->Args({48000, 16000, 2});

}  // namespace
