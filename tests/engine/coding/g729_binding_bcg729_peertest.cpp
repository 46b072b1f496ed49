// The G.729 wrapper and binding beside bcg729 (an independent G.729 Annex A
// implementation, used as a black box) on speech made by espeak-ng and sox.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <vector>

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

#include "engine/coding/acm_codec_db.h"
#include "engine/coding/acm_g729.h"
#include "testing/needs.h"
#include "tests/speech/g729_peer_fixture.h"

namespace vox {
namespace {

using qorhs::speech::testing::Snr;
using qorhs::speech::testing::Speech;

class G729BindingPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    QORHS_NEED_PROGRAMS("espeak-ng", "sox");
    ASSERT_GE(Speech().size(), 8000u) << "espeak-ng and sox made no speech";
  }
};

TEST_F(G729BindingPeer, Bcg729DecodesTheWrappersPayloads) {
  const std::vector<int16_t>& pcm = Speech();
  const size_t usable = pcm.size() / 240 * 240;
  ACMG729 w(ACMCodecDB::kG729);
  CodecParams p{};
  ACMCodecDB::Codec(ACMCodecDB::kG729, &p.codecInst);
  ASSERT_EQ(w.InitEncoder(&p, false), 0);
  bcg729EncoderChannelContextStruct* peerEnc = initBcg729EncoderChannel(0);
  bcg729DecoderChannelContextStruct* decOurs = initBcg729DecoderChannel();
  bcg729DecoderChannelContextStruct* decPeer = initBcg729DecoderChannel();
  std::vector<int16_t> viaOurs(usable), viaPeer(usable);
  for (size_t i = 0; i < usable; i += 80) {
    ASSERT_EQ(w.Add10MsData(static_cast<uint32_t>(i), pcm.data() + i, 80, 1), 0);
    uint8_t b[10], len = 0;
    bcg729Encoder(peerEnc, pcm.data() + i, b, &len);
    ASSERT_EQ(len, 10);
    bcg729Decoder(decPeer, b, 10, 0, 0, 0, viaPeer.data() + i);
    if ((i / 80) % 3 != 2) continue;
    uint8_t payload[kAcmMaxPayloadBytes];
    int16_t length = 0;
    uint32_t ts = 0;
    ACMEncodingType type;
    ASSERT_EQ(w.Encode(payload, &length, &ts, &type), 30);
    ASSERT_EQ(ts, i - 160);
    for (int f = 0; f < 3; ++f) bcg729Decoder(decOurs, payload + 10 * f, 10, 0, 0, 0, viaOurs.data() + i - 160 + 80 * f);
  }
  closeBcg729EncoderChannel(peerEnc);
  closeBcg729DecoderChannel(decOurs);
  closeBcg729DecoderChannel(decPeer);
  // Delay-aligned waveform SNR (5 ms codec delay), the bound of the codec's
  // own peer test: our frames within 1 dB of bcg729's own.
  std::vector<int16_t> ref(pcm.begin(), pcm.begin() + usable - 40), a(viaOurs.begin() + 40, viaOurs.end()),
      b(viaPeer.begin() + 40, viaPeer.end());
  const double snrOurs = Snr(ref, a), snrPeer = Snr(ref, b);
  std::printf("SNR through bcg729's decoder: wrapper payloads %.2f dB, bcg729's frames %.2f dB\n", snrOurs, snrPeer);
  EXPECT_GT(snrPeer, 2.0);
  EXPECT_GT(snrOurs, snrPeer - 1.0);
}

TEST_F(G729BindingPeer, BindingDecodesBcg729PayloadsWithSidFrames) {
  // bcg729 with its VAD: speech frames, 2-byte SID frames and untransmitted
  // frames. Each SID is decoded by the binding after the whole frames that
  // precede it in a payload of at most three frames.
  const std::vector<int16_t>& pcm = Speech();
  std::vector<int16_t> withGaps;
  for (size_t i = 0; i + 80 <= pcm.size(); i += 80) {
    const bool quiet = (i / 80) % 60 >= 40;  // 200 ms of silence every 600 ms
    for (int k = 0; k < 80; ++k) withGaps.push_back(quiet ? static_cast<int16_t>((k * 37 % 11) - 5) : pcm[i + k]);
  }
  bcg729EncoderChannelContextStruct* enc = initBcg729EncoderChannel(1);
  bcg729DecoderChannelContextStruct* peerDec = initBcg729DecoderChannel();
  G729GlueInstance* ours = nullptr;
  ASSERT_EQ(G729Glue_CreateDecoder(&ours), 0);
  ASSERT_EQ(G729Glue_InitDecoder(ours), 0);
  int sids = 0, speechFrames = 0, sidsAlone = 0;
  double oursSidEnergy = 0, peerSidEnergy = 0, oursSpeechErr = 0, speechEnergy = 0;
  std::vector<uint8_t> pending;  // whole frames waiting to be sent
  for (size_t i = 0; i + 80 <= withGaps.size(); i += 80) {
    uint8_t b[10], len = 0;
    bcg729Encoder(enc, withGaps.data() + i, b, &len);
    int16_t peerOut[80];
    if (len == 0) continue;  // untransmitted: nothing reaches either decoder
    bcg729Decoder(peerDec, b, len, 0, len == 2 ? 1 : 0, 0, peerOut);
    if (len == 10) {
      ++speechFrames;
      pending.insert(pending.end(), b, b + 10);
      // Every other speech frame waits, so that payloads hold one or two
      // frames and a SID arrives both alone and behind whole frames.
      if (speechFrames % 2 == 0) continue;
      std::vector<int16_t> out(pending.size() / 10 * 80);
      ASSERT_EQ(G729Glue_Decode(ours, pending.data(), static_cast<int16_t>(pending.size()), out.data(), nullptr),
                static_cast<int16_t>(out.size()));
      for (int k = 0; k < 80; ++k) {
        const double d = double(out[out.size() - 80 + k]) - peerOut[k];
        oursSpeechErr += d * d;
        speechEnergy += double(peerOut[k]) * peerOut[k];
      }
      pending.clear();
      continue;
    }
    ASSERT_EQ(len, 2);
    ++sids;
    sidsAlone += pending.empty();
    pending.insert(pending.end(), b, b + 2);
    std::vector<int16_t> out(pending.size() / 10 * 80 + 80 + 8, 0x5A5A);
    const int16_t n = G729Glue_Decode(ours, pending.data(), static_cast<int16_t>(pending.size()), out.data(), nullptr);
    ASSERT_EQ(n, static_cast<int16_t>(pending.size() / 10 * 80 + 80));
    for (int k = 0; k < 8; ++k) ASSERT_EQ(out[n + k], 0x5A5A);
    for (int k = 0; k < 80; ++k) {
      oursSidEnergy += double(out[n - 80 + k]) * out[n - 80 + k];
      peerSidEnergy += double(peerOut[k]) * peerOut[k];
    }
    pending.clear();
  }
  closeBcg729EncoderChannel(enc);
  closeBcg729DecoderChannel(peerDec);
  G729Glue_Free(ours);
  const double levelDiff = 10 * std::log10((oursSidEnergy + 1) / (peerSidEnergy + 1));
  const double speechSnr = 10 * std::log10(speechEnergy / std::max(oursSpeechErr, 1.0));
  std::printf("speech frames %d, SID frames %d (%d alone); comfort-noise level ours vs bcg729 %.2f dB; "
              "speech SNR against bcg729's decoder %.2f dB\n",
              speechFrames, sids, sidsAlone, levelDiff, speechSnr);
  ASSERT_GT(sids, 3) << "bcg729's VAD sent no SID frames";
  EXPECT_GT(sidsAlone, 0);
  EXPECT_GT(oursSidEnergy, 0.0) << "comfort noise, not silence";
  EXPECT_LT(std::fabs(levelDiff), 6.0);
  EXPECT_GT(speechSnr, 20.0);
}

}  // namespace
}  // namespace vox
