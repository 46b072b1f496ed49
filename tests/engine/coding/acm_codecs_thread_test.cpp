// A wrapper driven from three threads at once, as the module drives it:
// blocks added on one, packets taken on another, VAD switched on a third,
// with the jitter buffer's decode lock attached. Every value added comes out
// in a packet or is counted as dropped.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "engine/coding/acm_codec_db.h"
#include "engine/coding/acm_generic_codec.h"
#include "engine/voice/rw_lock.h"

namespace vox {
namespace {

TEST(AcmCodecsThreads, AddEncodeAndSwitchConcurrently) {
  CodecParams p{};
  ACMCodecDB::Codec(ACMCodecDB::kPCMU, &p.codecInst);
  std::unique_ptr<ACMGenericCodec> w(ACMCodecDB::CreateCodecInstance(p.codecInst));
  std::unique_ptr<RWLock> decodeLock(RWLock::Create());
  w->SetJbufDecodeLock(decodeLock.get());
  ASSERT_EQ(w->InitEncoder(&p, false), 0);
  ASSERT_EQ(w->InitDecoder(&p, false), 0);
  constexpr int kBlocks = 400;
  std::atomic<bool> adding{true};
  std::thread adder([&] {
    std::vector<int16_t> block(80);
    for (int b = 0; b < kBlocks; ++b) {
      for (int i = 0; i < 80; ++i) block[i] = static_cast<int16_t>((b * 80 + i) % 2000 - 1000);
      w->Add10MsData(80u * b, block.data(), 80, 1);
    }
    adding = false;
  });
  std::thread switcher([&] {
    for (int k = 0; adding; ++k) {
      w->SetVAD(false, k % 2 == 0, k % 4);
      CodecParams params{};
      w->EncoderParams(&params);
      w->QueryDecoderParams(&params, 0);
      std::this_thread::yield();
    }
  });
  int64_t bytes = 0;
  std::vector<uint8_t> payload(kAcmMaxPayloadBytes);
  while (adding || w->SamplesMissing() == 0) {
    int16_t len = 0;
    uint32_t ts = 0;
    ACMEncodingType type;
    if (w->Encode(payload.data(), &len, &ts, &type) > 0) bytes += len;
  }
  adder.join();
  switcher.join();
  // Whole packets only: a final half packet stays buffered.
  EXPECT_EQ(bytes + w->MissedSamples() + w->BufferedValues(), kBlocks * 80);
  EXPECT_EQ(bytes % 160, 0);
}

TEST(AcmCodecsThreads, IsacRecodesWhileEncoding) {
  // The transcoded copy is asked for from another thread without the
  // module's lock; the wrapper's own shared lock keeps it apart from the
  // encoder.
  CodecParams p{};
  ACMCodecDB::Codec(ACMCodecDB::kISAC, &p.codecInst);
  std::unique_ptr<ACMGenericCodec> w(ACMCodecDB::CreateCodecInstance(p.codecInst));
  ASSERT_EQ(w->InitEncoder(&p, false), 0);
  ASSERT_EQ(w->InitDecoder(&p, false), 0);
  std::atomic<bool> encoding{true};
  std::atomic<int> recoded{0};
  std::thread recoder([&] {
    std::vector<uint8_t> copy(600);
    while (encoding) {
      int16_t len = 0;
      if (w->REDPayloadISAC(20000, 5, copy.data(), &len) > 0 && len > 0) ++recoded;
      std::this_thread::yield();
    }
  });
  std::vector<int16_t> block(160);
  std::vector<uint8_t> payload(kAcmMaxPayloadBytes);
  int packets = 0;
  for (int b = 0; b < 300; ++b) {
    for (int i = 0; i < 160; ++i) block[i] = static_cast<int16_t>(((b * 160 + i) * 37) % 4000 - 2000);
    ASSERT_EQ(w->Add10MsData(160u * b, block.data(), 160, 1), 0);
    int16_t len = 0;
    uint32_t ts = 0;
    ACMEncodingType type;
    if (w->Encode(payload.data(), &len, &ts, &type) > 0 && len > 0) ++packets;
  }
  encoding = false;
  recoder.join();
  EXPECT_EQ(packets, 100);
  EXPECT_GT(recoded.load(), 0);
}

}  // namespace
}  // namespace vox
