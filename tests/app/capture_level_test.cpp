// The level of an endpoint's tone through the capture path of the
// process's voice engine: a 1 kHz tone at -6 dBFS on the capture endpoint,
// the engine's noise suppression, echo cancellation and gain control off,
// reaches the wire (PCMU) within 1 dB of its level.
#include <gtest/gtest.h>
#include <plat/testing/audio.h>

#include <cmath>
#include <cstdio>
#include <mutex>
#include <vector>

#include "engine/coding/codecs/g711.h"
#include "engine/voice/codec_inst.h"
#include "engine/voice/transport.h"
#include "engine/voice/voe_audio_processing_impl.h"
#include "engine/voice/voe_codec_impl.h"
#include "engine/voice/voe_network.h"
#include "engine/voice/voice_engine.h"
#include "sip/voice_engine_host.h"
#include "testing/eventually.h"
#include "testing/tone_measure.h"

namespace {
namespace capture_level_test {

constexpr double kToneHz = 1000;
constexpr double kToneDbfs = -6;

// The decoded audio of every RTP packet the channel sends (12-byte headers,
// PCMU payload).
class DecodingTransport : public vox::Transport {
 public:
  int SendPacket(int, const void* data, int length) override {
    if (length <= 12) return length;
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::vector<int16_t> speech(static_cast<size_t>(length - 12));
    int16_t type = 0;
    VoxG711_DecodeU(nullptr, bytes + 12, static_cast<int16_t>(length - 12), speech.data(), &type);
    std::lock_guard<std::mutex> g(lock_);
    samples_.insert(samples_.end(), speech.begin(), speech.end());
    return length;
  }
  int SendRTCPPacket(int, const void*, int length) override { return length; }
  std::vector<int16_t> Samples() {
    std::lock_guard<std::mutex> g(lock_);
    return samples_;
  }

 private:
  std::mutex lock_;
  std::vector<int16_t> samples_;
};

// The tone's level in dBFS (of a full-scale sine's amplitude) over the
// last second the channel sent; NaN when less was sent.
double SentLevel(VoiceEngineHost* host, bool processing) {
  DecodingTransport wire;
  const int32_t ch = host->CreateChannel();
  if (ch < 0) return NAN;
  host->PrepareChannel(ch, processing);
  host->audioProcessing->SetNsStatus(processing);
  host->audioProcessing->SetEcStatus(processing);
  host->audioProcessing->SetAgcStatus(processing);
  vox::CodecInst pcmu{0, "PCMU", 8000, 160, 1, 64000};
  double level = NAN;
  if (host->network->RegisterExternalTransport(ch, wire) == 0 && host->codec->SetSendCodec(ch, pcmu) == 0 &&
      host->base->StartSend(ch) == 0) {
    // Two seconds sent: the last one is measured, past any settling.
    if (qorhs::testing::Eventually([&] { return wire.Samples().size() >= 16000; })) {
      const std::vector<int16_t> all = wire.Samples();
      const size_t n = 8000;
      const double amplitude = qorhs::testing::GoertzelAmplitude(all.data() + all.size() - n, n, 8000, kToneHz);
      level = 20 * std::log10(amplitude / 32767.0);
    }
    host->base->StopSend(ch);
    host->network->DeRegisterExternalTransport(ch);
  }
  host->DeleteChannel(ch);
  return level;
}

TEST(CaptureLevel, EndpointToneKeepsItsLevelWithProcessingOff) {
  char config[64];
  std::snprintf(config, sizeof config, "render:Out=null;capture:Mic=tone:%g:%g", kToneHz, kToneDbfs);
  plat::testing::ScopedAudioEndpoints eps(config);
  VoiceEngineHost* host = VoiceEngineHost::Create(new VoiceEngineHost, "");
  ASSERT_NE(host, nullptr);
  ASSERT_NE(host->engine, nullptr);
  const double off = SentLevel(host, false);
  EXPECT_NEAR(off, kToneDbfs, 1.0) << "processing off";
  // The usual processing, for the record: its gain control may move the level.
  const double on = SentLevel(host, true);
  std::fprintf(stderr, "capture level of a %g dBFS tone: %.2f dBFS with processing off, %.2f dBFS with it on\n",
               kToneDbfs, off, on);
  VoiceEngineHost::Delete(host);
}

}  // namespace capture_level_test
}  // namespace
