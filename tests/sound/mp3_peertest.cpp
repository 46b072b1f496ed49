// MP3 files that ffmpeg makes, through the platform's media graph: the
// sound information answers their duration, and a play job plays them on
// the wave output device.
#include "sound/play_job.h"
#include "sound/soundfile.h"

#include <gtest/gtest.h>
#include <plat/clock.h>
#include <plat/dshow.h>
#include <plat/testing/audio.h>
#include <plat/testing/clock.h>
#include <plat/user.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/audio/wavfile.h"
#include "testing/needs.h"
#include "testing/test_dir.h"
#include "testing/tone_measure.h"

namespace {

using qorhs::testing::TestFile;

class Mp3Sound : public ::testing::Test {
 protected:
  void SetUp() override {
    QORHS_NEED_PROGRAMS("ffmpeg");
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    plat::audio::RegisterMediaGraphClasses();
    // Sleeps move the virtual clock, so a two-second play needs no two seconds of real time.
    clock_.set_sleep_advances(true);
    mp3_ = TestFile("tone.mp3");
    // The time limit ends a hanging ffmpeg, -nostdin keeps it from waiting for input, and -y
    // overwrites an existing file.
    const std::string cmd = "timeout 60 ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                            "sine=frequency=800:sample_rate=16000:duration=2 -ac 1 -c:a libmp3lame -b:a 32k " +
                            mp3_;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void TearDown() override {
    // The endpoints go before COM is shut down; a test that has already reset them makes this a
    // no-op.
    eps_.reset();
    CoUninitialize();
  }
  plat::testing::VirtualClock clock_;
  std::string out_ = TestFile("out.wav");
  // Uses out_ in its initialiser, so it must stay declared after it.
  std::unique_ptr<plat::testing::ScopedAudioEndpoints> eps_ =
      std::make_unique<plat::testing::ScopedAudioEndpoints>("render:Speakers=wav:" + out_);
  std::string mp3_;
};

TEST_F(Mp3Sound, InformationIsTheDuration) {
  SoundInfo info;
  ASSERT_EQ(QORSoundGetInfo(mp3_.c_str(), &info), 1);
  // MP3 holds whole frames and the encoder pads, so the duration may run somewhat over 2000 ms.
  EXPECT_GE(info.durationMs, 2000.0f);
  EXPECT_LE(info.durationMs, 2150.0f);
  // For an MP3 only the duration is filled in; channels and rate stay 0.
  EXPECT_EQ(info.channels, 0);
  EXPECT_EQ(info.samplesPerSecond, 0u);
  const std::string text = TestFile("not.mp3");
  FILE* f = std::fopen(text.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("no sound here", f);
  std::fclose(f);
  EXPECT_EQ(QORSoundGetInfo(text.c_str(), &info), 0);
}

// A synchronous play answers after the duration; the device got the tone.
TEST_F(Mp3Sound, PlayJobPlaysTheFile) {
  VARIANT device;
  VariantInit(&device);
  device.vt = VT_I4;
  device.lVal = -1;
  const DWORD t0 = GetTickCount();
  SharedHandle<PlaySoundData> job =
      QORPlaySoundStart(nullptr, nullptr, &device, mp3_.c_str(), nullptr, 0, 0, 0, 0, 1.0);
  ASSERT_TRUE(job.HasObject());
  EXPECT_EQ(job->status.load(), 0);
  EXPECT_GE(GetTickCount() - t0, 2000u);
  job.Release();
  // The job and then the endpoints are released before the WAV file is read back.
  eps_.reset();
  plat::audio::WavData wav;
  std::string error;
  ASSERT_TRUE(plat::audio::ReadWavFile(out_, &wav, &error)) << error;
  ASSERT_EQ(wav.rate, 16000u);
  ASSERT_EQ(wav.channels, 1u);
  size_t first = 0;
  while (first < wav.samples.size() && wav.samples[first] == 0) ++first;
  // Two seconds at 16000 Hz are 32000 samples, counted from the first that is not silent.
  ASSERT_GE(wav.samples.size(), first + 32000);
  // Measures one second starting half a second in, away from both ends of the tone; it holds
  // exactly 800 cycles.
  const double tone = qorhs::testing::GoertzelAmplitude(wav.samples.data() + first + 8000, 16000, 16000, 800);
  // ffmpeg's sine source has an amplitude of one eighth of full scale: 32768 / 8 = 4096.
  EXPECT_NEAR(tone, 4096, 400);
}

}  // namespace
