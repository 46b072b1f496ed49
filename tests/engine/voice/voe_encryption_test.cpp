// The engine's encryption interface: SRTP always refused without keeping
// the key, and a host cipher (XOR) over both ends of a call.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "engine/voice/file_test_util.h"
#include "engine/voice/voe_encryption.h"
#include "engine/voice/voe_external_media.h"
#include "testing/tone_measure.h"
#include "tests/engine/voice/trace_capture.h"
#include "tests/engine/voice/voice_call_fixture.h"
#include "tests/engine/voice/voice_engine_fixture.h"

namespace vox::testing {
namespace {

// XOR of every byte with one key byte, for RTP and RTCP alike.
class XorCipher : public ExternalEncryption {
 public:
  // The key must change the top two bits of a byte, or the version check on the wire would prove
  // nothing. A first RTP byte of 0x80 becomes 0xDA, so its version reads 3 instead of 2.
  static constexpr uint8_t kKey = 0x5A;
  void Encrypt(int32_t, const uint8_t* in, uint8_t* out, int32_t bytesIn, int32_t* bytesOut) override {
    Apply(in, out, bytesIn, bytesOut);
  }
  void Decrypt(int32_t, const uint8_t* in, uint8_t* out, int32_t bytesIn, int32_t* bytesOut) override {
    Apply(in, out, bytesIn, bytesOut);
  }
  void EncryptRTCP(int32_t, const uint8_t* in, uint8_t* out, int32_t bytesIn, int32_t* bytesOut) override {
    Apply(in, out, bytesIn, bytesOut);
  }
  void DecryptRTCP(int32_t, const uint8_t* in, uint8_t* out, int32_t bytesIn, int32_t* bytesOut) override {
    Apply(in, out, bytesIn, bytesOut);
  }

 private:
  // XOR with the same byte undoes itself, so this one function serves both directions. The length
  // stays the same, and since each byte is read before its own position is written, in and out may
  // be the same buffer.
  static void Apply(const uint8_t* in, uint8_t* out, int32_t bytesIn, int32_t* bytesOut) {
    for (int32_t i = 0; i < bytesIn; ++i) out[i] = static_cast<uint8_t>(in[i] ^ kKey);
    *bytesOut = bytesIn;
  }
};

class VoEEncryptionTest : public VoiceEngineFixture {
 protected:
  void SetUp() override {
    VoiceEngineFixture::SetUp();
    encryption = VoEEncryption::GetInterface(engine);
    ASSERT_NE(encryption, nullptr);
  }
  // Gives the interface back while the engine still exists; the pointer is null if SetUp() could
  // not get it.
  void TearDown() override {
    if (encryption) encryption->Release();
    VoiceEngineFixture::TearDown();
  }
  VoEEncryption* encryption = nullptr;
};

TEST_F(VoEEncryptionTest, SrtpIsRefusedAlwaysAndTheKeyIsNotTraced) {
  ScopedTraceCapture trace;
  // Nine readable letters followed by 21 zero bytes, so a key that leaked into the trace could be
  // found as text.
  const uint8_t key[30] = {'S', 'E', 'C', 'R', 'E', 'T', 'K', 'E', 'Y'};
  // Each text is both the label of a failure and the trace line that its call must write.
  const std::vector<std::pair<const char*, std::function<int32_t()>>> ops = {
      {"EnableSRTPSend() SRTP is not supported", [&] { return encryption->EnableSRTPSend(0, 1, 30, 3, 20, 4, 3, key); }},
      {"DisableSRTPSend() SRTP is not supported", [&] { return encryption->DisableSRTPSend(0); }},
      {"EnableSRTPReceive() SRTP is not supported",
       [&] { return encryption->EnableSRTPReceive(0, 1, 30, 3, 20, 4, 3, key, true); }},
      {"DisableSRTPReceive() SRTP is not supported", [&] { return encryption->DisableSRTPReceive(0); }},
  };
  // The first round runs before initialisation and the second with a live channel 0. The error
  // must be the same in both, so neither state is looked at first.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [text, op] : ops) {
      SCOPED_TRACE(text);
      EXPECT_EQ(op(), -1);
      EXPECT_EQ(base->LastError(), VE_FUNC_NOT_SUPPORTED);
    }
    if (round == 0) {
      InitEngine();
      ASSERT_EQ(base->CreateChannel(), 0);
    }
  }
  for (const auto& [text, op] : ops) EXPECT_EQ(trace.Count(text), 2) << text;
  // Only the two enable calls take a key. Over two rounds they trace it four times, each time
  // masked.
  EXPECT_EQ(trace.Count("key=?"), 4);
  EXPECT_EQ(trace.Count("SECRETKEY"), 0);
}

TEST_F(VoEEncryptionTest, ExternalEncryptionFollowsTheChannelPattern) {
  XorCipher cipher;
  // Both calls check initialisation first and then the channel. Channel 4 is never created, so it
  // still fails once the engine is up.
  EXPECT_EQ(encryption->RegisterExternalEncryption(0, cipher), -1);
  EXPECT_EQ(base->LastError(), VE_NOT_INITED);
  EXPECT_EQ(encryption->DeRegisterExternalEncryption(0), -1);
  EXPECT_EQ(base->LastError(), VE_NOT_INITED);
  InitEngine();
  EXPECT_EQ(encryption->RegisterExternalEncryption(4, cipher), -1);
  EXPECT_EQ(base->LastError(), VE_CHANNEL_NOT_VALID);
  EXPECT_EQ(encryption->DeRegisterExternalEncryption(4), -1);
  EXPECT_EQ(base->LastError(), VE_CHANNEL_NOT_VALID);
  ASSERT_EQ(base->CreateChannel(), 0);
  EXPECT_EQ(encryption->RegisterExternalEncryption(0, cipher), 0);
  EXPECT_EQ(encryption->DeRegisterExternalEncryption(0), 0);
}

class EncryptedCall : public VoiceCallTest {
 protected:
  // Outlive the channels, which are deleted in TearDown.
  XorCipher cipherA, cipherB;
};

// With XOR on both channels the tone still arrives, and no packet on the
// wire is plain RTP (version 2) until it is deciphered.
TEST_F(EncryptedCall, XorCipheredToneArrives) {
  VoEEncryption* encA = VoEEncryption::GetInterface(a.engine);
  VoEEncryption* encB = VoEEncryption::GetInterface(b.engine);
  // The ciphers go in before either side starts, because the loop over the wire log expects even
  // the first RTP packet to be ciphered.
  ASSERT_EQ(encA->RegisterExternalEncryption(a.channel, cipherA), 0);
  ASSERT_EQ(encB->RegisterExternalEncryption(b.channel, cipherB), 0);
  VoEExternalMedia* mediaA = VoEExternalMedia::GetInterface(a.engine);
  VoEExternalMedia* mediaB = VoEExternalMedia::GetInterface(b.engine);
  ASSERT_EQ(mediaA->SetExternalRecordingStatus(true), 0);
  ASSERT_EQ(mediaB->SetExternalPlayoutStatus(true), 0);
  a.StartAll();
  b.StartAll();
  // Two seconds are 32000 samples, which the 200 blocks of 160 below use up exactly.
  const std::vector<int16_t> tone = file_testing::Tone(1000, 16000, 16000 * 2, 8000);
  std::vector<int16_t> heard;
  int16_t out[480];
  for (size_t block = 0; block < 200; ++block) {
    ASSERT_EQ(mediaA->ExternalRecordingInsertData(tone.data() + block * 160, 160, 16000, 0), 0);
    // Packets made from this block reach B before it pulls its playout, and the clock then moves
    // on by the same 10 ms.
    Carry(a, b);
    int32_t length = 0;
    ASSERT_EQ(mediaB->ExternalPlayoutGetData(out, 16000, 0, length), 0);
    heard.insert(heard.end(), out, out + length);
    clock->Advance(10);
  }
  // Only the last second is measured, which keeps the start of the call out of the result.
  const std::vector<int16_t> last(heard.end() - 16000, heard.end());
  EXPECT_NEAR(qorhs::testing::StrongestFrequency(last, 16000, 900, 1100), 1000, 2);
  EXPECT_GT(qorhs::testing::GoertzelAmplitude(last.data(), last.size(), 16000, 1000), 1000);
  size_t rtp = 0;
  for (const auto& packet : a.wire.Log()) {
    if (packet.rtcp) continue;
    ++rtp;
    ASSERT_FALSE(packet.bytes.empty());
    EXPECT_NE(packet.bytes[0] >> 6, 2);
    EXPECT_EQ((packet.bytes[0] ^ XorCipher::kKey) >> 6, 2);
  }
  // Without a minimum count, the checks above would also pass on an empty log.
  EXPECT_GE(rtp, 90u);
  // The interfaces are released here, before the fixture's TearDown() takes the engines down.
  mediaA->Release();
  mediaB->Release();
  encA->Release();
  encB->Release();
}

}  // namespace
}  // namespace vox::testing
