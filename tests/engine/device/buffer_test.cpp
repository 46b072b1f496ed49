/*
 * Checks the buffer that passes 16-bit audio between a sound device and the engine's transport,
 * with a fake transport that keeps what it is handed and plays out a counting ramp. Capture goes
 * through SetRecordedBuffer and then DeliverRecordedData, which calls the transport. Playout goes
 * through RequestPlayoutData, which has the transport fill a block, and then GetPlayoutData, which
 * copies it out. Rates and channel counts must be set before either path works. The last test runs
 * both paths on their own threads while a third swaps the transport.
 */
#include "engine/device/audio_device_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/engine/voice/trace_capture.h"
#include "testing/test_dir.h"

namespace vox {
namespace {

using testing::ScopedTraceCapture;

// Only calls is touched by both callbacks. The capture callback overwrites its fields each time,
// so they describe the last block, and the render callback keeps its state in next, so the two may
// run on different threads.
class FakeTransport : public AudioTransport {
 public:
  std::vector<int16_t> recorded;
  uint32_t frames = 0;
  uint8_t bytes = 0, channels = 0;
  uint32_t rate = 0, delay = 0, micIn = 0;
  int32_t drift = 0;
  uint32_t micOut = 0;
  int32_t recordResult = 0;
  std::atomic<int> calls{0};  // both sides count: capture and render deliver apart
  // Carries on from one request to the next, so consecutive playout blocks differ and a repeated
  // or lost block shows.
  int16_t next = 0;
  int32_t RecordedDataIsAvailable(const void* audioSamples, uint32_t nSamples, uint8_t nBytesPerSample,
                                  uint8_t nChannels, uint32_t samplesPerSec, uint32_t totalDelayMS, int32_t clockDrift,
                                  uint32_t currentMicLevel, uint32_t& newMicLevel) override {
    ++calls;
    const auto* s = static_cast<const int16_t*>(audioSamples);
    // nBytesPerSample covers a whole frame, not one channel's value: 960 stereo frames of 4 bytes
    // give 960 * 4 / 2 = 1920 values.
    recorded.assign(s, s + nSamples * nBytesPerSample / 2);
    frames = nSamples;
    bytes = nBytesPerSample;
    channels = nChannels;
    rate = samplesPerSec;
    delay = totalDelayMS;
    drift = clockDrift;
    micIn = currentMicLevel;
    // Written even when recordResult reports failure, so a test can tell whether the buffer
    // ignores the level of a failed call.
    newMicLevel = micOut;
    return recordResult;
  }
  int32_t NeedMorePlayData(uint32_t nSamples, uint8_t nBytesPerSample, uint8_t, uint32_t, void* audioSamples,
                           uint32_t& nSamplesOut) override {
    ++calls;
    auto* s = static_cast<int16_t*>(audioSamples);
    for (uint32_t i = 0; i < nSamples * nBytesPerSample / 2; ++i) s[i] = next++;
    nSamplesOut = nSamples;
    return 0;
  }
};

std::vector<int16_t> Ramp(size_t n, int16_t start = 1) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(start + i);
  return v;
}

// A file that can't be opened gives an empty vector, which the callers' size checks then catch.
std::vector<char> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(AudioDeviceBuffer, TenMillisecondsOfStereo48kFitAndOneFrameMoreDoesNot) {
  AudioDeviceBuffer b;
  FakeTransport t;
  b.RegisterAudioCallback(&t);
  b.SetRecordingSampleRate(48000);
  b.SetRecordingChannels(2);
  b.SetPlayoutSampleRate(48000);
  b.SetPlayoutChannels(2);
  // One frame more than fits, so that even the refused call is given a source of the full length
  // it claims.
  auto in = Ramp(961 * 2);
  EXPECT_EQ(b.SetRecordedBuffer(in.data(), 960), 0);
  EXPECT_EQ(b.DeliverRecordedData(), 0);
  EXPECT_EQ(t.frames, 960u);
  EXPECT_EQ(t.recorded, std::vector<int16_t>(in.begin(), in.begin() + 1920));
  EXPECT_EQ(b.SetRecordedBuffer(in.data(), 961), -1);

  // Has room for one extra frame of zeros, so a copy that runs past 960 frames shows at index
  // 1920.
  std::vector<int16_t> out(961 * 2, 0);
  EXPECT_EQ(b.RequestPlayoutData(960), 960);
  EXPECT_EQ(b.GetPlayoutData(out.data()), 960);
  EXPECT_EQ(out[1919], 1919);
  EXPECT_EQ(out[1920], 0);

  ScopedTraceCapture trace;
  // Cleared so that the next check proves the oversized request is refused before the transport is
  // asked.
  t.calls = 0;
  EXPECT_EQ(b.RequestPlayoutData(961), -1);
  EXPECT_EQ(t.calls, 0);
  // The refused size is still remembered: 961 frames * 4 bytes = 3844, against 3840 for the block
  // that fitted.
  EXPECT_EQ(b.GetPlayoutData(out.data()), -1);
  EXPECT_EQ(trace.Count("_playSize 3844 exceeds kMaxBufferSizeBytes in AudioDeviceBuffer::GetPlayoutData"), 1);
}

TEST(AudioDeviceBuffer, OneChannelOfAStereoCaptureGoesOutAsMono) {
  for (StereoChannelSelect sel : {kLeftChannel, kRightChannel}) {
    AudioDeviceBuffer b;
    FakeTransport t;
    b.RegisterAudioCallback(&t);
    b.SetRecordingSampleRate(16000);
    b.SetRecordingChannels(2);
    ASSERT_EQ(b.SetRecordingChannel(sel), 0);
    // Setting the channel count again keeps the single-channel frame size.
    b.SetRecordingChannels(2);
    std::vector<int16_t> in;
    // The channels have opposite signs and each frame its own magnitude, so both a wrong channel
    // and a shifted frame are caught.
    for (int16_t i = 0; i < 160; ++i) {
      in.push_back(static_cast<int16_t>(1000 + i));   // L
      in.push_back(static_cast<int16_t>(-1000 - i));  // R
    }
    ASSERT_EQ(b.SetRecordedBuffer(in.data(), 160), 0);
    ASSERT_EQ(b.DeliverRecordedData(), 0);
    // A single selected channel makes a frame 2 bytes, where full stereo would be 4.
    EXPECT_EQ(t.bytes, 2);
    EXPECT_EQ(t.channels, 1);
    ASSERT_EQ(t.recorded.size(), 160u);
    for (int i = 0; i < 160; ++i)
      EXPECT_EQ(t.recorded[i], sel == kRightChannel ? -1000 - i : 1000 + i) << i;
    // Starts at a value that neither pass expects, so the check can't succeed unless
    // RecordingChannel writes it.
    StereoChannelSelect c = kBothChannels;
    b.RecordingChannel(c);
    EXPECT_EQ(c, sel);
  }
}

TEST(AudioDeviceBuffer, ChannelSelectionRefusedForMonoCapture) {
  AudioDeviceBuffer b;
  b.SetRecordingChannels(1);
  EXPECT_EQ(b.SetRecordingChannel(kLeftChannel), -1);
  StereoChannelSelect c = kLeftChannel;
  b.RecordingChannel(c);
  EXPECT_EQ(c, kBothChannels);
}

TEST(AudioDeviceBuffer, LongDelayWarningStartsAbove300) {
  AudioDeviceBuffer b;
  ScopedTraceCapture trace;
  // The play and record delays are added: 200 + 100 = 300 stays silent, and 301 warns.
  b.SetVQEData(200, 100, 0);
  EXPECT_EQ(trace.Count("too long delay"), 0);
  b.SetVQEData(200, 101, 0);
  EXPECT_EQ(trace.Count("too long delay (play:200 rec:101)"), 1);
}

TEST(AudioDeviceBuffer, DeliveryCarriesDelaysDriftAndMicLevel) {
  AudioDeviceBuffer b;
  FakeTransport t;
  b.SetRecordingSampleRate(8000);
  b.SetRecordingChannels(1);
  auto in = Ramp(80);
  {
    ScopedTraceCapture trace;
    ASSERT_EQ(b.SetRecordedBuffer(in.data(), 80), 0);
    // A missing transport is traced but is not an error for capture, so the return value stays 0.
    EXPECT_EQ(b.DeliverRecordedData(), 0);
    EXPECT_EQ(trace.Count("failed to deliver recorded data (AudioTransport does not exist)"), 1);
    EXPECT_EQ(b.RequestPlayoutData(80), -1);  // no playout format yet
  }
  b.RegisterAudioCallback(&t);
  b.SetVQEData(40, 30, -5);
  b.SetCurrentMicLevel(120);
  t.micOut = 200;
  // The block stored before the transport was registered goes out now; delivering does not use it
  // up, so the later calls need no new SetRecordedBuffer.
  ASSERT_EQ(b.DeliverRecordedData(), 0);
  EXPECT_EQ(t.delay, 70u);
  EXPECT_EQ(t.drift, -5);
  EXPECT_EQ(t.micIn, 120u);
  EXPECT_EQ(b.NewMicLevel(), 200u);
  t.micOut = 0;
  t.recordResult = -1;
  ASSERT_EQ(b.DeliverRecordedData(), 0);
  EXPECT_EQ(b.NewMicLevel(), 200u);  // a failed call keeps the last level
  t.recordResult = 0;
  ASSERT_EQ(b.DeliverRecordedData(), 0);
  // Zero from a successful call is taken as a real level, not as "no change".
  EXPECT_EQ(b.NewMicLevel(), 0u);
}

TEST(AudioDeviceBuffer, NothingStoredMeansNothingDelivered) {
  AudioDeviceBuffer b;
  FakeTransport t;
  b.RegisterAudioCallback(&t);
  b.SetRecordingSampleRate(8000);
  b.SetRecordingChannels(1);
  EXPECT_EQ(b.DeliverRecordedData(), -1);
  EXPECT_EQ(t.calls, 0);
  // With no recording format set, even a single frame is refused.
  AudioDeviceBuffer fresh;
  int16_t s[2] = {};
  EXPECT_EQ(fresh.SetRecordedBuffer(s, 1), -1);
}

TEST(AudioDeviceBuffer, PlayoutWithoutTransportGivesZeroFrames) {
  AudioDeviceBuffer b;
  b.SetPlayoutSampleRate(16000);
  b.SetPlayoutChannels(1);
  ScopedTraceCapture trace;
  // Zero frames, unlike the -1 given when the playout format is not set.
  EXPECT_EQ(b.RequestPlayoutData(160), 0);
  EXPECT_EQ(trace.Count("failed to feed data to playout (AudioTransport does not exist)"), 1);
}

TEST(AudioDeviceBuffer, RawFilesHoldTheBlocksExactly) {
  const std::string dir = qorhs::testing::TestDir();
  const std::string inName = dir + "/adb_in.raw", outName = dir + "/adb_out.raw";
  std::vector<int16_t> expectIn, expectOut;
  {
    // Scoped so that the buffer is gone before the files are read; the output recording is never
    // stopped by hand and relies on that.
    AudioDeviceBuffer b;
    FakeTransport t;
    b.RegisterAudioCallback(&t);
    b.SetRecordingSampleRate(16000);
    b.SetRecordingChannels(2);
    b.SetRecordingChannel(kRightChannel);
    b.SetPlayoutSampleRate(16000);
    b.SetPlayoutChannels(2);
    ASSERT_EQ(b.StartInputFileRecording(inName.c_str()), 0);
    ASSERT_EQ(b.StartOutputFileRecording(outName.c_str()), 0);
    std::vector<int16_t> out(320);
    for (int block = 0; block < 3; ++block) {
      // Blocks start at 0, 1000 and 2000, so blocks written out of order would differ.
      auto in = Ramp(320, static_cast<int16_t>(block * 1000));
      ASSERT_EQ(b.SetRecordedBuffer(in.data(), 160), 0);
      // The input file holds the selected right channel only, which is the odd index of each
      // interleaved pair.
      for (int i = 0; i < 160; ++i) expectIn.push_back(in[2 * i + 1]);
      ASSERT_EQ(b.RequestPlayoutData(160), 160);
      ASSERT_EQ(b.GetPlayoutData(out.data()), 160);
      expectOut.insert(expectOut.end(), out.begin(), out.end());
    }
    EXPECT_EQ(b.StopInputFileRecording(), 0);
    std::string tooLong(1024, 'a');
    EXPECT_EQ(b.StartInputFileRecording(tooLong.c_str()), -1);
  }
  auto in = ReadFile(inName), out = ReadFile(outName);
  // Three blocks of 160 mono samples make 960 bytes; the stereo output file has twice that.
  ASSERT_EQ(in.size(), expectIn.size() * 2);
  ASSERT_EQ(out.size(), expectOut.size() * 2);
  EXPECT_EQ(0, std::memcmp(in.data(), expectIn.data(), in.size()));
  EXPECT_EQ(0, std::memcmp(out.data(), expectOut.data(), out.size()));
  // cmp agrees byte for byte with the data as the engine saw it.
  const std::string ref = dir + "/adb_ref.raw";
  std::FILE* f = std::fopen(ref.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(expectOut.data(), 2, expectOut.size(), f);
  // Closing flushes the reference to disk before cmp opens it.
  std::fclose(f);
  EXPECT_EQ(std::system(("cmp -s " + ref + " " + outName).c_str()), 0);
  std::remove(inName.c_str());
  std::remove(outName.c_str());
  std::remove(ref.c_str());
}

}  // namespace
}  // namespace vox

namespace vox {
namespace {

// A capture thread, a render thread and an API thread on one buffer, as the
// devices and the engine use it; run under ThreadSanitizer.
TEST(AudioDeviceBuffer, CaptureRenderAndApiThreadsTogether) {
  AudioDeviceBuffer b;
  FakeTransport capture;
  b.SetRecordingSampleRate(16000);
  b.SetRecordingChannels(2);
  b.SetPlayoutSampleRate(16000);
  b.SetPlayoutChannels(1);
  std::atomic<bool> stop{false};
  std::atomic<int> delivered{0};
  std::thread rec([&] {
    std::vector<int16_t> block(320, 1);
    while (!stop) {
      // Counted at the start of a pass, so the pass that reaches a given number may not have
      // delivered yet.
      ++delivered;
      b.SetRecordedBuffer(block.data(), 160);
      b.SetVQEData(10, 10, 0);
      b.SetCurrentMicLevel(50);
      b.DeliverRecordedData();
      b.NewMicLevel();
    }
  });
  std::thread play([&] {
    std::vector<int16_t> block(160);
    while (!stop) {
      // Zero frames, as when no transport is registered, still goes on to GetPlayoutData; only a
      // refusal skips it.
      if (b.RequestPlayoutData(160) >= 0) b.GetPlayoutData(block.data());
    }
  });
  for (int i = 0; i < 2000; ++i) {
    // Switches between a transport and none while both threads may be calling through it.
    b.RegisterAudioCallback(i % 2 ? &capture : nullptr);
    b.SetRecordingChannel(i % 3 == 0 ? kLeftChannel : kBothChannels);
    b.PlayoutSampleRate();
  }
  b.RegisterAudioCallback(&capture);
  // Waiting for 200 more passes with the transport left in place ensures at least 199 full capture
  // passes, well over the 100 calls checked below.
  const int mark = delivered.load();
  while (delivered.load() < mark + 200) std::this_thread::yield();
  stop = true;
  // Both threads use b and capture by reference, so they must end before these locals do.
  rec.join();
  play.join();
  b.RegisterAudioCallback(nullptr);
  EXPECT_GE(capture.calls, 100);  // both threads' calls reach the last transport
}

}  // namespace
}  // namespace vox
