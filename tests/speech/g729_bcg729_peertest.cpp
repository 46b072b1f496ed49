// The Annex A codec beside bcg729 (an independent implementation of ITU-T
// G.729 Annex A, used as a black box) on speech made by espeak-ng and sox.
#include <gtest/gtest.h>

#include "testing/needs.h"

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
#include "tests/speech/g729_peer_fixture.h"

namespace qorhs::speech {
namespace {

using testing::Ours;
using testing::Snr;
using testing::Speech;

class G729Peer : public ::testing::Test {
 protected:
  void SetUp() override {
    QORHS_NEED_PROGRAMS("espeak-ng", "sox");
    ASSERT_GE(Speech().size(), 8000u) << "espeak-ng and sox made no speech";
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

// Crafted frames that isolate the two arithmetic rules where bcg729's decoder
// departs from the standard's fixed-point arithmetic, decoded from reset.
// Fields: LSP words 120/330, delay index 2 (lag 20), pulses at 0..3, gain
// index 86 in both subframes; only the pulse signs differ.
std::vector<int16_t> DecodeCrafted(bool bcg729, int16_t signs) {
  const int16_t fields[11] = {120, 330, 2, static_cast<int16_t>(G729PitchParity(2)), 0, signs, 86, 0, 0, signs, 86};
  uint8_t bits[10] = {};
  G729PackFrame8000(fields, bits);
  std::vector<int16_t> out(80);
  if (bcg729) {
    bcg729DecoderChannelContextStruct* d = initBcg729DecoderChannel();
    bcg729Decoder(d, bits, 10, 0, 0, 0, out.data());
    closeBcg729DecoderChannel(d);
  } else {
    Ours ours;
    EXPECT_EQ(G729DecodeFrame(ours.dec, bits, G729Frame8000, out.data()), 0);
  }
  return out;
}

TEST(G729PeerRules, CodeGainIsTruncatedWhereBcg729Rounds) {
  InitCpuDispatch();
  // Positive pulses. The second subframe's code gain is 1.92 in Q1: the
  // standard truncates it to 1, so +8191 pulses give a zero excitation and a
  // silent subframe; bcg729 rounds it to 2 and sounds the pulses. The first
  // subframe (gain exactly 2) is the same sample for sample.
  const std::vector<int16_t> mine = DecodeCrafted(false, 15), theirs = DecodeCrafted(true, 15);
  EXPECT_EQ(std::vector<int16_t>(mine.begin(), mine.begin() + 40), std::vector<int16_t>(theirs.begin(), theirs.begin() + 40));
  EXPECT_NE(mine[0], 0) << "the first subframe carries the pulses";
  EXPECT_EQ(std::vector<int16_t>(mine.begin() + 40, mine.end()), std::vector<int16_t>(40, 0));
  EXPECT_NE(std::vector<int16_t>(theirs.begin() + 40, theirs.end()), std::vector<int16_t>(40, 0))
      << "bcg729 no longer rounds the decoded code gain";
}

TEST(G729PeerRules, PostFilterGainControlUsesScaledSampleEnergies) {
  InitCpuDispatch();
  // Negative pulses: synthesis -1 -1 -1 -1, post-filtered -1 0 0 0 1. The
  // gain control measures energies on samples shifted right by 2 (so -1
  // counts and +1 does not): 2 against 8, gain 4096*0.9 + 0.1*2*4096 = 4505
  // on the first sample, -1 * 4505 >> 12 = -2, doubled by the output filter.
  // bcg729 finds no output energy here and passes the sample unscaled (-1).
  const std::vector<int16_t> mine = DecodeCrafted(false, 0), theirs = DecodeCrafted(true, 0);
  EXPECT_EQ(mine[0], -4);
  EXPECT_EQ(theirs[0], -2) << "bcg729 now scales this subframe";
  EXPECT_EQ(std::vector<int16_t>(mine.begin() + 1, mine.begin() + 40), std::vector<int16_t>(theirs.begin() + 1, theirs.begin() + 40));
}

}  // namespace
}  // namespace qorhs::speech
