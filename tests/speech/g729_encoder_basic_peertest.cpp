// Our main-body 8 kbit/s stream through outside decoders (ffmpeg's G.729
// decoder and bcg729's), against our Annex A stream through the same
// decoders, on espeak-ng speech. Neither decoder is bit-exact with ours, so
// the streams are judged by segmental SNR against the input; and our own
// main-body decoding must equal the encoder's synthesis on the same speech.
#include <gtest/gtest.h>

#include "testing/needs.h"

extern "C" {
#include <bcg729/decoder.h>
}

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "speech/cpu.h"
#include "speech/g729_decoder.h"
#include "speech/g729_encoder.h"
#include "speech/g729_frame.h"
#include "tests/speech/g729_peer_fixture.h"

namespace qorhs::speech {
namespace {

using testing::DecodeWithFfmpeg;
using testing::Ours;
using testing::Snr;
using testing::Speech;
using V = std::vector<int16_t>;

// Margin allowed below the Annex A stream through one decoder (measured: the
// main-body stream leads by about 0.2 dB through both decoders).
constexpr double kTolerance = 0.1;

// The stream of one road (rate mode 0: main body, 1: Annex A), with our own
// decoding of it (Annex A decoder, as the existing ffmpeg comparison uses)
// and the number of frames whose main-body decoder synthesis differs from
// the encoder's synthesis (main-body road only).
struct Coded {
  std::vector<uint8_t> frames;
  V ours;
  size_t synthesisMismatches = 0;
};

Coded Encode(const V& pcm, int32_t rateMode) {
  Ours o;
  EXPECT_EQ(G729EncoderInit(o.enc, rateMode == 0 ? 4 : 1, 0), 0);
  std::unique_ptr<uint8_t[]> mem = std::make_unique<uint8_t[]>(G729DecoderSize() + 32);
  auto* basic = reinterpret_cast<G729DecoderState*>((reinterpret_cast<uintptr_t>(mem.get()) + 31) & ~uintptr_t{31});
  alignas(32) static uint8_t scratch[G729ScratchBytes];
  basic->scratchStart = nullptr;
  G729AttachDecoderScratch(basic, scratch);
  EXPECT_EQ(G729DecoderInit(basic, 0), 0);
  Coded c;
  c.ours.resize(pcm.size());
  for (size_t i = 0; i + 80 <= pcm.size(); i += 80) {
    uint8_t bits[10];
    int32_t type = -1;
    EXPECT_EQ(G729EncodeFrame(o.enc, pcm.data() + i, bits, rateMode, &type), 0);
    EXPECT_EQ(type, G729Frame8000);
    c.frames.insert(c.frames.end(), bits, bits + 10);
    EXPECT_EQ(G729DecodeFrame(o.dec, bits, G729Frame8000, c.ours.data() + i), 0);
    int16_t out[80];
    EXPECT_EQ(G729DecodeFrame(basic, bits, G729Frame8000, out), 0);
    if (rateMode == 0 &&
        std::memcmp(o.enc->synthFrame, basic->synthHistory + G729BasicFrameOffset, sizeof(int16_t) * 80) != 0)
      ++c.synthesisMismatches;
  }
  return c;
}

V DecodeWithBcg729(const std::vector<uint8_t>& frames) {
  bcg729DecoderChannelContextStruct* d = initBcg729DecoderChannel();
  V out(frames.size() * 8);
  for (size_t f = 0; f * 10 < frames.size(); ++f) {
    bcg729Decoder(d, const_cast<uint8_t*>(frames.data() + 10 * f), 10, 0, 0, 0, out.data() + 80 * f);
  }
  closeBcg729DecoderChannel(d);
  return out;
}

// Segmental SNR of x against ref with x taken `lag` samples later: 10 ms
// segments, each limited to -10..40 dB, quiet segments of ref skipped.
double SegmentalSnr(const V& ref, const V& x, size_t lag) {
  double sum = 0;
  int count = 0;
  for (size_t s = 0; s + 80 + lag <= x.size() && s + 80 <= ref.size(); s += 80) {
    double sig = 0, noise = 0;
    for (size_t n = s; n < s + 80; ++n) {
      const double d = double(ref[n]) - x[n + lag];
      sig += double(ref[n]) * ref[n];
      noise += d * d;
    }
    if (sig < 80.0 * 300 * 300) continue;
    double snr = noise == 0 ? 40.0 : 10.0 * std::log10(sig / noise);
    sum += snr < -10 ? -10 : (snr > 40 ? 40 : snr);
    ++count;
  }
  return count == 0 ? -10 : sum / count;
}

// The codec's delay: the best-matching lag of the Annex A stream through our
// decoder (the frame coded lies 40 samples behind the newest input).
size_t CodecDelay(const V& pcm, const V& decoded) {
  size_t best = 0;
  double bestSnr = -1e9;
  for (size_t lag = 0; lag <= 80; ++lag) {
    const double s = SegmentalSnr(pcm, decoded, lag);
    if (s > bestSnr) {
      bestSnr = s;
      best = lag;
    }
  }
  return best;
}

class G729BasicPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    QORHS_NEED_PROGRAMS("espeak-ng", "sox", "ffmpeg");
    ASSERT_GE(Speech().size(), 8000u) << "espeak-ng and sox made no speech";
    InitCpuDispatch();
  }
};

TEST_F(G729BasicPeer, OurDecoderSynthesisEqualsTheEncodersOnSpeech) {
  const Coded basic = Encode(Speech(), 0);
  EXPECT_EQ(basic.synthesisMismatches, 0u);
}

TEST_F(G729BasicPeer, OutsideDecodersHearTheMainBodyStreamAtLeastAsWell) {
  const V& pcm = Speech();
  const Coded basic = Encode(pcm, 0);
  const Coded annexA = Encode(pcm, 1);
  const size_t delay = CodecDelay(pcm, annexA.ours);
  const struct {
    const char* name;
    V (*decode)(const std::vector<uint8_t>&);
  } decoders[] = {{"ffmpeg", &DecodeWithFfmpeg}, {"bcg729", &DecodeWithBcg729}};
  for (const auto& dec : decoders) {
    const V viaBasic = dec.decode(basic.frames);
    const V viaAnnexA = dec.decode(annexA.frames);
    ASSERT_EQ(viaBasic.size(), pcm.size()) << dec.name;
    ASSERT_EQ(viaAnnexA.size(), pcm.size()) << dec.name;
    const double snrBasic = SegmentalSnr(pcm, viaBasic, delay);
    const double snrAnnexA = SegmentalSnr(pcm, viaAnnexA, delay);
    std::printf("%s (delay %zu): main-body stream %.2f dB, Annex A stream %.2f dB segmental SNR\n", dec.name, delay,
                snrBasic, snrAnnexA);
    EXPECT_GE(snrBasic, snrAnnexA - kTolerance) << dec.name;
  }
  // ffmpeg decodes the main-body stream as our decoder does, within the
  // bound of the Annex A comparison.
  const V theirs = DecodeWithFfmpeg(basic.frames);
  const double aligned = Snr(basic.ours, theirs);
  std::printf("our decoding of the main-body stream against ffmpeg's: %.2f dB\n", aligned);
  EXPECT_GT(aligned, 15.0);
}

}  // namespace
}  // namespace qorhs::speech
