// Real-time factor of encode plus decode through each codec wrapper: 10 ms
// blocks into the wrapper, one Encode per block, every payload decoded
// through the decoder the wrapper registers. Opus also runs with libopus
// called directly (48 kHz in and out, same bit rate), for the cost of the
// wrapper's buffering and 48 to 32 kHz stage.
// The "rtf" counter is seconds of audio per second of CPU time.
#include <benchmark/benchmark.h>

#include <opus/opus.h>

#include <cmath>
#include <memory>
#include <vector>

#include "engine/coding/acm_codec_db.h"
#include "engine/coding/acm_generic_codec.h"
#include "engine/coding/signal/signal_processing.h"

namespace {

// Both benchmarks encode the same kind of synthetic signal packet by packet and decode each packet
// at once, on one thread. Codec state is set up before the timed loop and carries over from one
// pass to the next. This length sets both the size of the signal and the audio time credited to a
// pass, so the two stay in step.
constexpr int kSeconds = 10;

// The fixed seed makes the signal the same in every run at a given rate. Each 0.4 s holds 0.25 s
// of a gliding harmonic tone over faint noise, then 0.15 s of the noise alone.
std::vector<int16_t> SpeechLike(int rate) {
  const int n = rate * kSeconds;
  std::vector<int16_t> x(static_cast<size_t>(n));
  uint32_t seed = 3;
  for (int i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    seed = seed * 1664525u + 1013904223u;
    // The upper 24 bits give a value from 0 up to but not including 1, so the noise stays within
    // 150 of zero.
    double v = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 300;
    if (std::fmod(t, 0.4) < 0.25) {
      const double f0 = 130 * (1 + 0.1 * std::sin(2 * M_PI * 2 * t));
      // Harmonics stop 200 Hz short of half the rate, or at the 24th. At 8000 Hz the limit is 3800
      // Hz, and f0 peaks at 143 Hz, so all 24 fit (3432 Hz).
      for (int h = 1; h * f0 < rate / 2 - 200 && h < 25; ++h) v += 5000 * std::sin(2 * M_PI * h * f0 * t) / h;
    }
    // Clamping comes before the cast because converting an out-of-range double to int16_t is
    // undefined.
    x[i] = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, v)));
  }
  return x;
}

void BM_WrapperEncodeDecode(benchmark::State& state) {
  VoxSpl_Init();
  const int row = static_cast<int>(state.range(0));
  vox::CodecParams p{};
  vox::ACMCodecDB::Codec(row, &p.codecInst);
  std::unique_ptr<vox::ACMGenericCodec> w(vox::ACMCodecDB::CreateCodecInstance(p.codecInst));
  if (!w || w->InitEncoder(&p, false) != 0 || w->InitDecoder(&p, false) != 0) {
    state.SkipWithError("wrapper did not initialise");
    return;
  }
  JbufCodecDef def{};
  w->CodeDef(def, p.codecInst);
  const int rate = p.codecInst.plfreq;
  const int block = rate / 100;
  const std::vector<int16_t> x = SpeechLike(rate);
  std::vector<uint8_t> payload(vox::kAcmMaxPayloadBytes);
  std::vector<int16_t> decoded(8000);
  // The timestamp is kept outside the timed loop so that it runs on across passes instead of
  // jumping back when the signal restarts.
  uint32_t ts = 0;
  for (auto _ : state) {
    for (size_t i = 0; i + block <= x.size(); i += block, ts += block) {
      w->Add10MsData(ts, x.data() + i, static_cast<uint16_t>(block), 1);
      int16_t len = 0;
      uint32_t stamp = 0;
      vox::ACMEncodingType type;
      // A result of 0 or less leaves nothing to decode for this block, as when a packet needs more
      // blocks than have been added.
      if (w->Encode(payload.data(), &len, &stamp, &type) > 0) {
        int16_t speech = 0;
        benchmark::DoNotOptimize(def.decode(def.state, payload.data(), len, decoded.data(), &speech));
      }
    }
  }
  // Five passes are 50 s of audio; in 0.5 s of CPU time that gives 100.
  state.counters["rtf"] =
      benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel(p.codecInst.plname);
}
BENCHMARK(BM_WrapperEncodeDecode)
    ->Arg(vox::ACMCodecDB::kPCMU)
    ->Arg(vox::ACMCodecDB::kPCMA)
    ->Arg(vox::ACMCodecDB::kPCM16Bwb)
    ->Arg(vox::ACMCodecDB::kG722)
    ->Arg(vox::ACMCodecDB::kG729)
    ->Arg(vox::ACMCodecDB::kOpus)
    ->Unit(benchmark::kMillisecond);

void BM_OpusDirect(benchmark::State& state) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  OpusDecoder* dec = opus_decoder_create(48000, 1, &err);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
  const std::vector<int16_t> x = SpeechLike(48000);
  std::vector<uint8_t> payload(vox::kAcmMaxPayloadBytes);
  // 5760 samples are 120 ms at 48 kHz, the longest Opus packet.
  std::vector<int16_t> decoded(5760);
  for (auto _ : state) {
    // 960 samples are 20 ms, so a pass makes 500 packets.
    for (size_t i = 0; i + 960 <= x.size(); i += 960) {
      const int n = opus_encode(enc, x.data() + i, 960, payload.data(), vox::kAcmMaxPayloadBytes);
      benchmark::DoNotOptimize(opus_decode(dec, payload.data(), n, decoded.data(), 5760, 0));
    }
  }
  opus_encoder_destroy(enc);
  opus_decoder_destroy(dec);
  state.counters["rtf"] =
      benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpusDirect)->Unit(benchmark::kMillisecond);

}  // namespace
