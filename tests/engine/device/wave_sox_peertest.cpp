// What the wave device renders, measured by sox, and sox-made 48 kHz files
// played into the capture endpoint, compared with what reaches the transport.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/audio/wavfile.h"
#include "testing/needs.h"
#include "testing/sox.h"
#include "tests/engine/device/wave_rig.h"

namespace vox {
namespace {

using qorhs::testing::RunSox;
using qorhs::testing::SoxValue;
using qorhs::testing::TestFile;
using namespace wave_test;
using core_audio_test::DefaultId;
using plat::audio::Flow;
using plat::testing::AudioScope;
using plat::testing::ScopedAudioEndpoints;

// Runs the wave device on the virtual clock against WAV-backed endpoints and checks it with sox
// from both ends. On the render side the transport's tone goes through the device into a file that
// sox then measures. On the capture side sox makes the file first, and its samples are compared
// with what the device delivers to the transport. Both tests initialise the device, wait for its
// threads to idle, and only then start a stream and step the clock.
class WaveSox : public ::testing::Test {
 protected:
  void SetUp() override { QORHS_NEED_PROGRAMS("sox"); }
  AudioScope scope_;
};

// The render file: 30 ms of silence, then the 1 kHz transport tone.
TEST_F(WaveSox, RenderedToneIsOneKilohertzAfterThirtyMillisecondsOfSilence) {
  const std::string path = TestFile("render.wav");
  {
    // Leaving this block destroys rig, endpoints and clock in that order, before sox opens the
    // file.
    VirtualClock clock;
    ScopedAudioEndpoints eps("render:Speakers=wav:" + path + ";capture:Mic=null");
    WaveRig rig;
    rig.transport.toneHz = 1000;
    ASSERT_EQ(rig.dev.Init(), 0);
    ASSERT_TRUE(clock.WaitForBlocked(kIdleBlocked));
    ASSERT_EQ(rig.dev.SetPlayoutDevice(0), 0);
    ASSERT_EQ(rig.dev.InitPlayout(), 0);
    // A direct call would hang: the start handshake waits for the audio thread, which moves only
    // when the clock does.
    ASSERT_EQ(WhileStepping(clock, [&] { return rig.dev.StartPlayout(); }), 0);
    Step(clock, 500);
    ASSERT_EQ(rig.dev.Terminate(), 0);
  }
  std::string out;
  // Without dither, so that silence stays exactly zero.
  ASSERT_TRUE(RunSox("sox -D " + path + " -n remix 1 trim 0 0.03 stat", &out)) << out;
  // Maximum and minimum both zero mean that all of the first 1440 frames are zero.
  EXPECT_EQ(SoxValue(out, "Maximum amplitude:"), 0) << out;
  EXPECT_EQ(SoxValue(out, "Minimum amplitude:"), 0) << out;
  ASSERT_TRUE(RunSox("sox -D " + path + " -n remix 1 trim 0.03 0.9 stat", &out)) << out;
  EXPECT_NEAR(SoxValue(out, "Rough\\s+frequency:"), 1000, 5);
  // A trim past the end of the file yields less, so this also shows that rendering went on to
  // about 0.93 s.
  EXPECT_NEAR(SoxValue(out, "Length \\(seconds\\):"), 0.9, 0.01);
}

// A sox-made speech-like 48 kHz file (mono, then stereo) reaches the
// transport sample-exact.
TEST_F(WaveSox, CapturedFileReachesTheTransportSampleExact) {
  for (int ch : {1, 2}) {
    SCOPED_TRACE(ch);
    const std::string speech = TestFile("speech" + std::to_string(ch) + ".wav");
    std::string out;
    ASSERT_TRUE(RunSox("sox -n -r 48000 -c " + std::to_string(ch) + " -b 16 " + speech +
                           " synth 1 sawtooth 120-180 synth pinknoise mix tremolo 4 80 gain -n -6",
                       &out))
        << out;
    // The file as read back is the reference, so whatever sox did while writing 16-bit samples is
    // already in it.
    plat::audio::WavData wav;
    std::string error;
    ASSERT_TRUE(plat::audio::ReadWavFile(speech, &wav, &error)) << error;
    ASSERT_EQ(wav.channels, static_cast<unsigned>(ch));
    VirtualClock clock;
    ScopedAudioEndpoints eps("render:Speakers=null;capture:Mic=wav:" + speech);
    const auto chans = static_cast<uint16_t>(ch);
    // 3 - ch is the other channel count, 2 for mono and 1 for stereo.
    ASSERT_TRUE(plat::testing::SetEndpointFormats(
        DefaultId(Flow::kCapture),
        {plat::audio::Format{48000, chans}, plat::audio::Format{48000, static_cast<uint16_t>(3 - ch)}}));
    WaveRig rig;
    ASSERT_EQ(rig.dev.Init(), 0);
    ASSERT_TRUE(clock.WaitForBlocked(kIdleBlocked));
    ASSERT_EQ(rig.dev.SetStereoRecording(ch == 2), 0);
    // Device and buffer are told the channel count separately and must agree.
    rig.buffer.SetRecordingChannels(static_cast<uint8_t>(ch));
    ASSERT_EQ(rig.dev.SetRecordingDevice(0), 0);
    ASSERT_EQ(rig.dev.InitRecording(), 0);
    ASSERT_EQ(WhileStepping(clock, [&] { return rig.dev.StartRecording(); }), 0);
    Step(clock, 350);
    ASSERT_EQ(rig.dev.Terminate(), 0);
    std::lock_guard g(rig.transport.m);
    // At least 0.6 s must arrive, 28800 samples for mono and 57600 for stereo. The upper bound
    // keeps the index below inside wav.samples.
    ASSERT_GE(rig.transport.recorded.size(), 60u * 480 * ch);
    ASSERT_LE(rig.transport.recorded.size(), wav.samples.size());
    // Both sides start at index 0, so even one lost leading frame fails.
    for (size_t i = 0; i < rig.transport.recorded.size(); ++i) ASSERT_EQ(rig.transport.recorded[i], wav.samples[i]) << i;
  }
}

}  // namespace
}  // namespace vox
