// The jitter-buffer wrapper driven as the module drives it: packets in on a
// socket thread, 10 ms pulls on a playout thread, settings and statistics on
// an API thread, and a codec wrapper encoding under the shared decode lock.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "engine/coding/acm_codec_db.h"
#include "engine/coding/acm_generic_codec.h"
#include "engine/coding/acm_jbuf.h"
#include "engine/rtp/rtp_header.h"
#include "engine/voice/audio_frame.h"

namespace vox {
namespace {

// Runs four threads against one ACMJbuf and checks that no packet is refused and that each pull
// still gives 80 mono samples. The socket and playout threads do a fixed amount of work and count
// themselves finished; the settings and encoder threads loop until both are done. Failures are
// gathered in atomics and checked after the joins.
TEST(ACMJbufThreads, ReceivePlayoutSettingsAndEncodeConcurrently) {
  ACMJbuf jbuf;
  ASSERT_EQ(jbuf.Init(), 0);
  ASSERT_EQ(jbuf.AllocatePacketBuffer(ACMCodecDB::JbufDecoders(), ACMCodecDB::kNumCodecs), 0);
  CodecParams p{};
  ACMCodecDB::Codec(ACMCodecDB::kPCMU, &p.codecInst);
  std::unique_ptr<ACMGenericCodec> w(ACMCodecDB::CreateCodecInstance(p.codecInst));
  // The wrapper borrows the buffer's own lock. The buffer is declared first, so it is destroyed
  // after the wrapper that points to its lock.
  w->SetJbufDecodeLock(&jbuf.DecodeLock());
  ASSERT_EQ(w->InitEncoder(&p, false), 0);
  ASSERT_EQ(w->InitDecoder(&p, false), 0);
  ASSERT_EQ(w->RegisterInJbuf(&jbuf, p.codecInst), 0);

  constexpr int kPackets = 300;
  std::atomic<int> finished{0};
  // Two is the number of threads that raise the counter; the looping threads must not, or they
  // would end the run early.
  const auto running = [&] { return finished.load() < 2; };
  std::atomic<int> recInFailures{0}, recOutFailures{0}, badLengths{0}, pulls{0};

  std::thread socket([&] {
    std::vector<uint8_t> payload(160);
    for (int k = 0; k < kPackets; ++k) {
      for (int i = 0; i < 160; ++i) payload[i] = static_cast<uint8_t>((k + i) & 0xFF);
      RTPHeader h{};
      h.sequenceNumber = static_cast<uint16_t>(k);
      h.timestamp = 160u * k;
      h.ssrc = 1;
      h.type.audio.channel = 1;
      if (jbuf.RecIn(payload.data(), 160, h) != 0) recInFailures++;
      std::this_thread::yield();
    }
    finished++;
  });
  std::thread playout([&] {
    AudioFrame f;
    // Two pulls per 20 ms packet, but nothing paces the threads against each other. Playout may
    // run ahead of the packets, and RecOut must still succeed.
    for (int k = 0; k < 2 * kPackets; ++k) {
      if (jbuf.RecOut(f) != 0) {
        recOutFailures++;
      } else if (f.samplesPerChannel != 80 || f.numChannels != 1) {
        badLengths++;
      }
      pulls++;
    }
    finished++;
  });
  std::thread api([&] {
    ACMNetworkStatistics s{};
    // Settings cycle through playout modes 0 to 2 and VAD modes 0 to 3 while packets and pulls are
    // under way.
    for (int k = 0; running(); ++k) {
      jbuf.SetPlayoutMode(k % 3);
      jbuf.SetVADMode(k % 4);
      jbuf.NetworkStatistics(&s);
      uint32_t ts = 0;
      jbuf.PlayoutTimestamp(ts);
      jbuf.CurrentSampFreqHz();
    }
  });
  std::thread encoder([&] {
    std::vector<int16_t> block(80, 1000);
    std::vector<uint8_t> out(kAcmMaxPayloadBytes);
    for (uint32_t b = 0; running(); ++b) {
      w->Add10MsData(80u * b, block.data(), 80, 1);
      int16_t len = 0;
      uint32_t ts = 0;
      ACMEncodingType type = kNoEncoding;
      w->Encode(out.data(), &len, &ts, &type);
    }
  });
  socket.join();
  playout.join();
  api.join();
  encoder.join();
  EXPECT_EQ(recInFailures.load(), 0);
  EXPECT_EQ(recOutFailures.load(), 0);
  EXPECT_EQ(badLengths.load(), 0);
  EXPECT_EQ(pulls.load(), 2 * kPackets);
}

}  // namespace
}  // namespace vox
