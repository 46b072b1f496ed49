// The file, external-media, encryption, video-sync, statistics and call
// report interfaces used from host threads while calls run on the devices'
// threads: hooks and ciphers come and go under running audio, files start
// and stop, reports are written, and a host pushes and pulls audio from two
// threads of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/voice/voe_call_report.h"
#include "engine/voice/voe_encryption.h"
#include "engine/voice/voe_external_media.h"
#include "engine/voice/voe_file.h"
#include "engine/voice/voe_video_sync.h"
#include "tests/engine/voice/file_test_util.h"
#include "tests/engine/voice/voice_call_fixture.h"

namespace vox::testing {
namespace media_interfaces_threads {

// Two tests put the media interfaces under load from several threads at once and check mainly that
// each call succeeds and that audio keeps moving. In the first, a Carrier thread swaps packets
// between two endpoints, a host thread attaches and detaches hooks and ciphers, and the main
// thread cycles files and reports. In the second, recorder and player threads push and pull audio
// while the main thread changes the hooks. Taps and ciphers are declared before the endpoints, so
// they are destroyed after them. Threads that use an interface are joined or stopped before it is
// released and the endpoint closed.
class CountingTap : public VoEMediaProcess {
 public:
  // Stereo audio is handled as one interleaved run, so 160 samples per channel means 320 values to
  // halve. Halving cannot leave the int16_t range, and the counter rises once per call, whatever
  // the block size.
  void Process(int32_t, int32_t, int16_t* audio, int32_t samplesPerChannel, int32_t, bool stereo) override {
    // Reads and writes the block, as a host's processing would.
    for (int32_t i = 0; i < samplesPerChannel * (stereo ? 2 : 1); ++i) audio[i] = static_cast<int16_t>(audio[i] / 2);
    ++blocks;
  }
  // Atomic because the audio threads increment it while the test thread reads it.
  std::atomic<int> blocks{0};
};

// One XOR serves both directions, since applying it twice restores the byte: 0x80 becomes 0xBC,
// and 0xBC becomes 0x80 again. It keeps no state between packets, so loss or reordering cannot put
// the two ends out of step, and calls from several threads share nothing.
class XorPackets : public ExternalEncryption {
 public:
  void Encrypt(int32_t, const uint8_t* in, uint8_t* out, int32_t n, int32_t* outN) override { Apply(in, out, n, outN); }
  void Decrypt(int32_t, const uint8_t* in, uint8_t* out, int32_t n, int32_t* outN) override { Apply(in, out, n, outN); }
  void EncryptRTCP(int32_t, const uint8_t* in, uint8_t* out, int32_t n, int32_t* outN) override {
    Apply(in, out, n, outN);
  }
  void DecryptRTCP(int32_t, const uint8_t* in, uint8_t* out, int32_t n, int32_t* outN) override {
    Apply(in, out, n, outN);
  }

 private:
  // The output has exactly the input's length, so the caller's buffer needs room for n bytes and
  // no more. With n at 0 only the length is written.
  static void Apply(const uint8_t* in, uint8_t* out, int32_t n, int32_t* outN) {
    for (int32_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(in[i] ^ 0x3C);
    *outN = n;
  }
};

// Waits in real time, bounded generously: the other threads may get their
// turn late on a busy machine.
template <class F>
bool Within60s(F condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The condition is tried before the clock is read, so one that already holds returns without
  // sleeping, and it gets one more try after the last sleep.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Carries the queued packets of two external transports both ways until
// stopped.
class Carrier {
 public:
  // The thread keeps references to both endpoints, so they must outlive the Carrier. Each pass
  // moves a's packets to b and then b's to a, and the 1 ms pause keeps it from spinning.
  Carrier(Endpoint& a, Endpoint& b) : thread_([this, &a, &b] {
      while (!stop_) {
        Move(a, b);
        Move(b, a);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }) {}
  ~Carrier() { Stop(); }
  // The joinable check lets Stop run twice, as it does when the destructor follows an explicit
  // call.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Each packet goes to the RTP or RTCP entry point by its own flag. The results are ignored, so a
  // packet the receiver refuses does not fail the test.
  static void Move(Endpoint& from, Endpoint& to) {
    for (const QueueTransport::Packet& p : from.wire.Take()) {
      if (p.rtcp) {
        to.network->ReceivedRTCPPacket(to.channel, p.bytes.data(), static_cast<int32_t>(p.bytes.size()));
      } else {
        to.network->ReceivedRTPPacket(to.channel, p.bytes.data(), static_cast<int32_t>(p.bytes.size()));
      }
    }
  }
  // Must stay declared before thread_: members are initialised in declaration order, and the
  // thread reads this flag as soon as it starts.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(VoEMediaInterfacesThreads, HooksCiphersFilesAndReportsUnderRunningCalls) {
  // Outlive the channels that point to them.
  CountingTap playoutTap, sendTap, mixedTap, recordTap, preTap;
  XorPackets cipherA, cipherB;
  Endpoint a, b;
  a.Open(true);
  b.Open(true);
  const std::string wav = file_testing::Path("tone.wav");
  file_testing::WriteL16Wav(wav, 16000, file_testing::Tone(440, 16000, 16000));
  const std::string reportPath = file_testing::Path("report.txt");
  const std::string recordPath = file_testing::Path("playout.wav");
  VoEExternalMedia* mediaA = VoEExternalMedia::GetInterface(a.engine);
  VoEExternalMedia* mediaB = VoEExternalMedia::GetInterface(b.engine);
  VoEEncryption* cryptA = VoEEncryption::GetInterface(a.engine);
  VoEEncryption* cryptB = VoEEncryption::GetInterface(b.engine);
  VoEFile* fileA = VoEFile::GetInterface(a.engine);
  VoEFile* fileB = VoEFile::GetInterface(b.engine);
  VoEVideoSync* sync = VoEVideoSync::GetInterface(b.engine);
  VoEJbufStats* stats = VoEJbufStats::GetInterface(b.engine);
  VoECallReport* report = VoECallReport::GetInterface(b.engine);
  a.device->SetCaptureSine(1000, 8000);
  a.StartAll();
  b.StartAll();
  a.device->StartThread();
  b.device->StartThread();
  {
    // The inner block ends the Carrier's life, and so joins its thread, before the interfaces are
    // released and the endpoints closed.
    Carrier carrier(a, b);
    std::thread host([&] {
      // Each round sleeps at least 0.5 ms, so the 150 rounds last 75 ms or more and overlap the
      // main thread's 60 rounds of at least 1 ms.
      for (int i = 0; i < 150; ++i) {
        EXPECT_EQ(mediaB->RegisterExternalMediaProcessing(b.channel, kPlaybackPerChannel, playoutTap), 0);
        EXPECT_EQ(mediaA->RegisterExternalMediaProcessing(a.channel, kRecordingPerChannel, sendTap), 0);
        // The mixed and preprocessing hooks are registered with -1 in place of a channel number;
        // the per-channel kinds name a channel.
        EXPECT_EQ(mediaB->RegisterExternalMediaProcessing(-1, kPlaybackAllChannelsMixed, mixedTap), 0);
        EXPECT_EQ(mediaA->RegisterExternalMediaProcessing(-1, kRecordingAllChannelsMixed, recordTap), 0);
        EXPECT_EQ(mediaA->RegisterExternalMediaProcessing(-1, kRecordingPreprocessing, preTap), 0);
        // The two ends change ciphers in separate calls, so packets can pass while only one end
        // has its cipher. Nothing in this test depends on the content of the decoded audio.
        EXPECT_EQ(cryptA->RegisterExternalEncryption(a.channel, cipherA), 0);
        EXPECT_EQ(cryptB->RegisterExternalEncryption(b.channel, cipherB), 0);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        EXPECT_EQ(mediaB->DeRegisterExternalMediaProcessing(b.channel, kPlaybackPerChannel), 0);
        EXPECT_EQ(mediaA->DeRegisterExternalMediaProcessing(a.channel, kRecordingPerChannel), 0);
        EXPECT_EQ(mediaB->DeRegisterExternalMediaProcessing(-1, kPlaybackAllChannelsMixed), 0);
        EXPECT_EQ(mediaA->DeRegisterExternalMediaProcessing(-1, kRecordingAllChannelsMixed), 0);
        EXPECT_EQ(mediaA->DeRegisterExternalMediaProcessing(-1, kRecordingPreprocessing), 0);
        EXPECT_EQ(cryptA->DeRegisterExternalEncryption(a.channel), 0);
        EXPECT_EQ(cryptB->DeRegisterExternalEncryption(b.channel), 0);
      }
    });
    for (int i = 0; i < 60; ++i) {
      EXPECT_EQ(fileB->StartPlayingFileLocally(b.channel, wav.c_str(), true, 1), 0);
      // The fourth argument alternates with i, giving 30 rounds with it set and 30 without.
      EXPECT_EQ(fileA->StartPlayingFileAsMicrophone(-1, wav.c_str(), true, i % 2 == 0, 1), 0);
      EXPECT_EQ(fileB->StartRecordingPlayout(-1, recordPath.c_str(), nullptr, 0), 0);
      uint32_t timestamp = 0;
      int32_t delay = 0;
      // Unlike its neighbours, this call's result is not checked, so either outcome is accepted.
      sync->GetPlayoutTimestamp(b.channel, timestamp);
      EXPECT_EQ(sync->GetDelayEstimate(b.channel, delay), 0);
      ACMNetworkStatistics network{};
      EXPECT_EQ(stats->GetNetworkStatistics(b.channel, network), 0);
      EXPECT_EQ(report->ResetCallReportStatistics(-1), 0);
      EXPECT_EQ(report->WriteReportToFile(reportPath.c_str()), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Everything started in a round is stopped in the same round, since the next one starts the
      // same files on the same targets.
      EXPECT_EQ(fileB->StopRecordingPlayout(-1), 0);
      EXPECT_EQ(fileA->StopPlayingFileAsMicrophone(-1), 0);
      EXPECT_EQ(fileB->StopPlayingFileLocally(b.channel), 0);
    }
    // The join must come before the ASSERT that follows: leaving the scope with a joinable
    // std::thread would call std::terminate. It also ensures that the host's loop cannot remove
    // the hook registered next.
    host.join();
    // With the hook left on, the playout thread reaches it.
    ASSERT_EQ(mediaB->RegisterExternalMediaProcessing(b.channel, kPlaybackPerChannel, playoutTap), 0);
    // Earlier rounds may have counted blocks already, so progress is measured against this
    // snapshot and not against zero.
    const int before = playoutTap.blocks.load();
    EXPECT_TRUE(Within60s([&] { return playoutTap.blocks.load() > before; }));
    ASSERT_EQ(mediaB->DeRegisterExternalMediaProcessing(b.channel, kPlaybackPerChannel), 0);
    a.device->StopThread();
    b.device->StopThread();
  }
  const std::vector<uint8_t> written = file_testing::ReadAll(reportPath);
  const std::string text(written.begin(), written.end());
  // The end mark with its newline is six characters, so this compares exactly the tail of the last
  // report written.
  EXPECT_EQ(text.substr(text.size() - 6), "\n<END>");
  for (auto* i : {mediaA, mediaB}) i->Release();
  cryptA->Release();
  cryptB->Release();
  fileA->Release();
  fileB->Release();
  sync->Release();
  stats->Release();
  report->Release();
  a.Close();
  b.Close();
}

// A host without audio devices: one thread pushes the recording, another
// pulls the playout, while a third changes the hooks and writes reports.
TEST(VoEMediaInterfacesThreads, HostRecordsAndPlaysFromThreadsOfItsOwn) {
  CountingTap mixedTap, recordTap, preTap, channelTap;
  Endpoint e;
  e.Open(true);
  VoEExternalMedia* media = VoEExternalMedia::GetInterface(e.engine);
  VoECallReport* report = VoECallReport::GetInterface(e.engine);
  ASSERT_EQ(media->SetExternalRecordingStatus(true), 0);
  ASSERT_EQ(media->SetExternalPlayoutStatus(true), 0);
  e.StartAll();
  const std::string reportPath = file_testing::Path("report.txt");
  const std::vector<int16_t> tone = file_testing::Tone(1000, 16000, 1600);
  std::atomic<bool> stop{false};
  std::atomic<int> pushed{0}, pulled{0};
  std::thread recorder([&] {
    while (!stop) {
      // 480 samples at 16000 Hz are 30 ms of audio, pushed with pauses of about 0.3 ms, so the
      // host runs far ahead of real time. Each push repeats the same first 480 samples.
      EXPECT_EQ(media->ExternalRecordingInsertData(tone.data(), 480, 16000, 10), 0);
      ++pushed;
      // No Carrier runs in this test, so the recorder takes the outgoing packets itself and
      // discards them.
      e.wire.Take();
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  std::thread player([&] {
    int16_t out[480];
    while (!stop) {
      int32_t length = 0;
      // At 32000 Hz a 10 ms block is 320 samples, which fits the 480 in the buffer.
      EXPECT_EQ(media->ExternalPlayoutGetData(out, 32000, 20, length), 0);
      EXPECT_EQ(length, 320);
      ++pulled;
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(media->RegisterExternalMediaProcessing(-1, kPlaybackAllChannelsMixed, mixedTap), 0);
    EXPECT_EQ(media->RegisterExternalMediaProcessing(-1, kRecordingAllChannelsMixed, recordTap), 0);
    EXPECT_EQ(media->RegisterExternalMediaProcessing(-1, kRecordingPreprocessing, preTap), 0);
    EXPECT_EQ(media->RegisterExternalMediaProcessing(e.channel, kRecordingPerChannel, channelTap), 0);
    EXPECT_EQ(report->WriteReportToFile(reportPath.c_str()), 0);
    EXPECT_EQ(media->DeRegisterExternalMediaProcessing(-1, kPlaybackAllChannelsMixed), 0);
    EXPECT_EQ(media->DeRegisterExternalMediaProcessing(-1, kRecordingAllChannelsMixed), 0);
    EXPECT_EQ(media->DeRegisterExternalMediaProcessing(-1, kRecordingPreprocessing), 0);
    EXPECT_EQ(media->DeRegisterExternalMediaProcessing(e.channel, kRecordingPerChannel), 0);
  }
  // Both host threads got going.
  EXPECT_TRUE(Within60s([&] { return pushed.load() > 0 && pulled.load() > 0; }));
  // Set only after the wait above: the hook loop has no sleep and could finish before either
  // thread had run once.
  stop = true;
  // Both threads use media, and the recorder also uses e, so they are joined before the releases
  // and the Close.
  recorder.join();
  player.join();
  media->Release();
  report->Release();
  e.Close();
}

}  // namespace media_interfaces_threads
}  // namespace vox::testing
