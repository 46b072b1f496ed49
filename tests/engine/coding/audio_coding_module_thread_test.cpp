// The audio coding module driven from the threads of a call: capture
// (Add10MsData), process (Process), socket (IncomingPacket, switching between
// a mono and a stereo codec), playout (PlayoutData10Ms) and an API thread
// (settings, statistics, IncomingPayload). Playout never fails, also while
// the slave jitter buffer is being rebuilt.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/coding/acm_jbuf.h"
#include "engine/coding/audio_coding_module_impl.h"
#include "engine/coding/codecs/g711.h"
#include "tests/engine/coding/acm_test_util.h"

namespace vox {
namespace audio_coding_module_thread_test {

using acm_test::Header;
using acm_test::PacketSink;
using acm_test::RowCodec;
using acm_test::ToneFrame;

TEST(AcmThreads, CaptureProcessSocketPlayoutAndApiConcurrently) {
  AudioCodingModule* m = AudioCodingModule::Create(3);
  ASSERT_NE(m, nullptr);
  PacketSink sink;
  m->RegisterTransportCallback(&sink);
  ASSERT_EQ(m->RegisterSendCodec(RowCodec(ACMCodecDB::kPCMU)), 0);
  ASSERT_EQ(m->RegisterReceiveCodec(RowCodec(ACMCodecDB::kPCMU)), 0);
  ASSERT_EQ(m->RegisterReceiveCodec(RowCodec(ACMCodecDB::kPCMU_2ch)), 0);

  constexpr int kPackets = 400;
  std::atomic<bool> done{false};
  std::atomic<int> playoutFailures{0}, pulls{0}, inFailures{0};

  std::thread capture([&] {
    for (int i = 0; i < kPackets; ++i) {
      // A full packet waits for the process thread, as it would in real time.
      while (m->TimeUntilNextProcess() == 0) std::this_thread::yield();
      if (m->Add10MsData(ToneFrame(16000, 2, 160u * i, 160 * i, 1000, 4000)) != 0) ++inFailures;
    }
  });
  std::thread process([&] {
    while (!done.load()) m->Process();
  });
  std::thread socket([&] {
    std::vector<uint8_t> payload(320, VoxG711_LinearToUlaw(2000));
    for (int k = 0; k < kPackets; ++k) {
      // Blocks of 10 packets alternate between the mono and the stereo codec.
      const bool stereo = (k / 10) % 2 == 1;
      const int32_t length = stereo ? 320 : 160;
      if (m->IncomingPacket(payload.data(), length,
                            Header(stereo ? 110 : 0, static_cast<uint16_t>(k), 160u * k, stereo ? 2 : 1)) < 0)
        ++inFailures;
      std::this_thread::yield();
    }
  });
  std::thread playout([&] {
    AudioFrame f;
    while (!done.load()) {
      if (m->PlayoutData10Ms(16000, f) < 0) ++playoutFailures;
      ++pulls;
    }
  });
  std::thread api([&] {
    ACMNetworkStatistics s{};
    CodecInst c{};
    while (!done.load()) {
      m->NetworkStatistics(s);
      m->ReceiveCodec(c);
      m->ReceiveFrequency();
      m->SetPlayoutMode(0);
      m->SendCodec(c);
      m->TimeUntilNextProcess();
    }
  });
  capture.join();
  socket.join();
  done = true;
  process.join();
  playout.join();
  api.join();
  m->Process();

  EXPECT_EQ(playoutFailures.load(), 0);
  EXPECT_EQ(inFailures.load(), 0);
  EXPECT_GT(pulls.load(), 0);
  EXPECT_EQ(sink.packets.size(), static_cast<size_t>(kPackets / 2));
  AudioCodingModule::Destroy(m);
}

// An iSAC call: the one iSAC instance encodes on the capture and process
// threads while the socket thread feeds its bandwidth estimator and the
// playout thread decodes, all at once.
TEST(AcmThreads, IsacEncodesWhileItsEstimatorAndDecoderRun) {
  const CodecInst isac = RowCodec(ACMCodecDB::kISAC);
  // The far end's payloads, made beforehand.
  AudioCodingModule* far = AudioCodingModule::Create(4);
  ASSERT_NE(far, nullptr);
  PacketSink farSink;
  far->RegisterTransportCallback(&farSink);
  ASSERT_EQ(far->RegisterSendCodec(isac), 0);
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(far->Add10MsData(ToneFrame(16000, 1, 160u * i, 160 * i, 700, 4000)), 0);
    ASSERT_GE(far->Process(), 0);
  }
  AudioCodingModule::Destroy(far);
  ASSERT_GE(farSink.packets.size(), 50u);

  AudioCodingModule* m = AudioCodingModule::Create(5);
  ASSERT_NE(m, nullptr);
  PacketSink sink;
  m->RegisterTransportCallback(&sink);
  ASSERT_EQ(m->RegisterReceiveCodec(isac), 0);
  ASSERT_EQ(m->RegisterSendCodec(isac), 0);
  constexpr int kFrames = 300;
  std::atomic<bool> done{false};
  std::atomic<int> inFailures{0}, playoutFailures{0};
  std::thread capture([&] {
    for (int i = 0; i < kFrames; ++i) {
      while (m->TimeUntilNextProcess() == 0) std::this_thread::yield();
      if (m->Add10MsData(ToneFrame(16000, 1, 160u * i, 160 * i, 1000, 4000)) != 0) ++inFailures;
    }
  });
  std::thread process([&] {
    while (!done.load()) m->Process();
  });
  std::thread socket([&] {
    uint16_t seq = 0;
    for (const auto& p : farSink.packets) {
      if (m->IncomingPacket(p.payload.data(), static_cast<int32_t>(p.payload.size()),
                            Header(p.payloadType, seq++, p.timestamp)) < 0)
        ++inFailures;
      std::this_thread::yield();
    }
  });
  std::thread playout([&] {
    AudioFrame f;
    while (!done.load())
      if (m->PlayoutData10Ms(16000, f) < 0) ++playoutFailures;
  });
  capture.join();
  socket.join();
  done = true;
  process.join();
  playout.join();
  m->Process();
  EXPECT_EQ(inFailures.load(), 0);
  EXPECT_EQ(playoutFailures.load(), 0);
  size_t sent = 0;
  for (const auto& p : sink.packets) sent += p.payloadType == isac.pltype && !p.payload.empty();
  EXPECT_GE(sent, static_cast<size_t>(kFrames / 6));
  AudioCodingModule::Destroy(m);
}

}  // namespace vox

}  // namespace audio_coding_module_thread_test
