// The Annex A codec beside bcg729 (an independent implementation of ITU-T
// G.729 Annex A, used as a black box) on speech made by espeak-ng and sox.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

#include "speech/cpu.h"
#include "speech/g729_decoder.h"
#include "speech/g729_encoder.h"
#include "speech/g729_frame.h"

namespace qorhs::speech {
namespace {

// Speech at 8 kHz, 16-bit mono, generated once per run (bounded in time).
const std::vector<int16_t>& Speech() {
  static const std::vector<int16_t> pcm = [] {
    std::vector<int16_t> out;
    char dir[] = "/tmp/g729peerXXXXXX";
    if (mkdtemp(dir) == nullptr) return out;
    const std::string d = dir;
    const std::string cmd = "timeout 30 espeak-ng -w " + d + "/s.wav "
                            "'The quick brown fox jumps over the lazy dog. Seven silver swans swim south, "
                            "while a choir sings loudly: one, two, three, four, five!' >/dev/null 2>&1 && "
                            "timeout 30 sox -D " + d + "/s.wav -r 8000 -c 1 -b 16 -e signed -t raw " + d + "/s.raw >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) {
      if (FILE* f = std::fopen((d + "/s.raw").c_str(), "rb")) {
        int16_t buf[4096];
        size_t n;
        while ((n = std::fread(buf, 2, 4096, f)) > 0) out.insert(out.end(), buf, buf + n);
        std::fclose(f);
      }
    }
    std::system(("rm -rf " + d).c_str());
    out.resize(out.size() / 80 * 80);
    return out;
  }();
  return pcm;
}

struct Ours {
  std::unique_ptr<uint8_t[]> encMem = std::make_unique<uint8_t[]>(G729EncoderSize() + 32);
  std::unique_ptr<uint8_t[]> decMem = std::make_unique<uint8_t[]>(G729DecoderSize() + 32);
  alignas(32) uint8_t s1[G729ScratchBytes];
  alignas(32) uint8_t s2[G729ScratchBytes];
  G729EncoderState* enc;
  G729DecoderState* dec;
  Ours() {
    enc = reinterpret_cast<G729EncoderState*>((reinterpret_cast<uintptr_t>(encMem.get()) + 31) & ~uintptr_t{31});
    dec = reinterpret_cast<G729DecoderState*>((reinterpret_cast<uintptr_t>(decMem.get()) + 31) & ~uintptr_t{31});
    enc->scratchStart = nullptr;
    dec->scratchStart = nullptr;
    G729AttachScratch(enc, s1);
    G729EncoderInit(enc, 1, 0);
    G729AttachDecoderScratch(dec, s2);
    G729DecoderInit(dec, 1);
  }
};

double Snr(const std::vector<int16_t>& ref, const std::vector<int16_t>& x) {
  double s = 0, n = 0;
  for (size_t i = 0; i < ref.size(); ++i) {
    s += double(ref[i]) * ref[i];
    n += (double(ref[i]) - x[i]) * (double(ref[i]) - x[i]);
  }
  return n == 0 ? 200.0 : 10.0 * std::log10(s / n);
}

class G729Peer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Speech().size() < 8000) GTEST_SKIP() << "espeak-ng or sox did not produce speech";
    InitCpuDispatch();
  }
};

TEST_F(G729Peer, EncoderBesideBcg729) {
  const std::vector<int16_t>& pcm = Speech();
  Ours ours;
  bcg729EncoderChannelContextStruct* peer = initBcg729EncoderChannel(0);
  bcg729DecoderChannelContextStruct* peerDecA = initBcg729DecoderChannel();
  bcg729DecoderChannelContextStruct* peerDecB = initBcg729DecoderChannel();
  size_t identical = 0, frames = 0;
  int32_t fieldDiffs[11] = {};
  std::vector<int16_t> viaOurs(pcm.size()), viaPeer(pcm.size());
  for (size_t i = 0; i < pcm.size(); i += 80, ++frames) {
    uint8_t a[10], b[10], len = 0;
    int32_t type = 0;
    ASSERT_EQ(G729EncodeFrame(ours.enc, pcm.data() + i, a, 1, &type), 0);
    bcg729Encoder(peer, pcm.data() + i, b, &len);
    ASSERT_EQ(len, 10);
    identical += std::memcmp(a, b, 10) == 0;
    int16_t pa[G729FrameParamCount], pb[G729FrameParamCount];
    G729ReadFrameParams(a, 3, 1, pa);
    G729ReadFrameParams(b, 3, 1, pb);
    for (int k = 0; k < 11; ++k) fieldDiffs[k] += pa[2 + k] != pb[2 + k];
    bcg729Decoder(peerDecA, a, 10, 0, 0, 0, viaOurs.data() + i);
    bcg729Decoder(peerDecB, b, 10, 0, 0, 0, viaPeer.data() + i);
  }
  closeBcg729EncoderChannel(peer);
  closeBcg729DecoderChannel(peerDecA);
  closeBcg729DecoderChannel(peerDecB);
  // Both encoders' frames, decoded by the same decoder, must reproduce the
  // speech equally well (delay-aligned waveform SNR, 5 ms codec delay).
  std::vector<int16_t> ref(pcm.begin(), pcm.end() - 40), outA(viaOurs.begin() + 40, viaOurs.end()),
      outB(viaPeer.begin() + 40, viaPeer.end());
  const double snrOurs = Snr(ref, outA), snrPeer = Snr(ref, outB);
  std::printf("frames %zu, byte-identical %zu; differing fields:", frames, identical);
  for (int k = 0; k < 11; ++k) std::printf(" %d", fieldDiffs[k]);
  std::printf("\nSNR through bcg729's decoder: our frames %.2f dB, bcg729's frames %.2f dB\n", snrOurs, snrPeer);
  RecordProperty("identical_frames", static_cast<int>(identical));
  EXPECT_GT(snrPeer, 2.0);
  EXPECT_GT(snrOurs, snrPeer - 1.0);
  EXPECT_EQ(fieldDiffs[3], 0) << "the parity bit always agrees with its delay field";
}

TEST_F(G729Peer, DecoderBesideBcg729) {
  const std::vector<int16_t>& pcm = Speech();
  Ours ours;
  bcg729EncoderChannelContextStruct* peerEnc = initBcg729EncoderChannel(0);
  bcg729DecoderChannelContextStruct* peerDec = initBcg729DecoderChannel();
  std::vector<int16_t> mine(pcm.size()), theirs(pcm.size());
  size_t identicalFrames = 0, frames = 0;
  for (size_t i = 0; i < pcm.size(); i += 80, ++frames) {
    uint8_t b[10], len = 0;
    bcg729Encoder(peerEnc, pcm.data() + i, b, &len);
    // Every 23rd frame is lost on both sides.
    const bool lost = frames % 23 == 22;
    bcg729Decoder(peerDec, b, 10, lost ? 1 : 0, 0, 0, theirs.data() + i);
    ASSERT_EQ(G729DecodeFrame(ours.dec, b, lost ? G729FrameLost : G729Frame8000, mine.data() + i), 0);
    identicalFrames += std::memcmp(mine.data() + i, theirs.data() + i, 160) == 0;
  }
  closeBcg729EncoderChannel(peerEnc);
  closeBcg729DecoderChannel(peerDec);
  const double snr = Snr(theirs, mine);
  std::printf("frames %zu, PCM-identical %zu, our PCM against bcg729's: %.2f dB\n", frames, identicalFrames, snr);
  RecordProperty("identical_pcm_frames", static_cast<int>(identicalFrames));
  EXPECT_GT(snr, 20.0);
}

}  // namespace
}  // namespace qorhs::speech
