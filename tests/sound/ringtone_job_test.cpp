// Ring-tone jobs on a WAV render endpoint and the virtual clock: notes
// sound for their lengths at their frequencies, repetitions pause between
// passes, the longest time cuts a pass, a text that stops the parse plays
// nothing, and a stop ends a long note at once.
#include "sound/ringtone_job.h"

#include <gtest/gtest.h>
#include <plat/clock.h>
#include <plat/testing/audio.h>
#include <plat/testing/clock.h>
#include <plat/wait.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/audio/wavfile.h"
#include "testing/test_dir.h"
#include "testing/tone_measure.h"

namespace ringtone_job_test {

using plat::testing::ScopedAudioEndpoints;
using plat::testing::VirtualClock;

// Tests play ring-tone texts through QORPlayRTTTLStart into one WAV endpoint, on a clock that
// sleeps move forward, so playing times come out as exact tick differences. The members depend on
// their declaration order: path_ feeds config_, and config_ feeds eps_.
class RingTone : public ::testing::Test {
 protected:
  void SetUp() override { clock_.set_sleep_advances(true); }
  // With the default flags the call returns only after the tone has ended, so tests can time it by
  // reading the tick count around it; with kRTTTLAsync it returns while the job still plays.
  SharedHandle<RTTTLPlayData> Play(const char* text, LONG flags = 0, LONG repeat = 0, LONG pause = 0,
                                   LONG maxDuration = 0) {
    VARIANT device;
    VariantInit(&device);
    device.vt = VT_I4;
    device.lVal = -1;
    return QORPlayRTTTLStart(nullptr, nullptr, &device, text, "label", maxDuration, repeat, pause, flags, 1.0);
  }
  uint64_t RenderedFrames() { return plat::testing::Rendered(plat::testing::AudioEndpointIds(config_)[0]); }

  plat::testing::AudioScope scope_;
  VirtualClock clock_;
  std::string path_ = qorhs::testing::TestFile("tones.wav");
  std::string config_ = "render:Speakers=wav:" + path_;
  // Held by pointer so that a test can close the endpoint early and read the finished file.
  std::unique_ptr<ScopedAudioEndpoints> eps_ = std::make_unique<ScopedAudioEndpoints>(config_);
};

TEST_F(RingTone, NotesSoundForTheirLengthsAtTheirFrequencies) {
  const DWORD t0 = GetTickCount();
  SharedHandle<RTTTLPlayData> job = Play("x:d=4,o=5,b=100:c,e,g");
  ASSERT_TRUE(job.HasObject());
  EXPECT_EQ(GetTickCount() - t0, 1800u);
  EXPECT_EQ(job->state.load(), 0);
  ASSERT_EQ(job->notes.size(), 3u);
  EXPECT_EQ(job->label, "label");
  // Three tones of 600 ms at 8 kHz.
  EXPECT_NEAR(static_cast<double>(RenderedFrames()), 3 * 4800.0, 3 * 80.0);
  job.Release();
  eps_.reset();
  // The sink's file holds the three tones in turn (the middle 400 ms of
  // each measured).
  plat::audio::WavData wav;
  std::string error;
  ASSERT_TRUE(plat::audio::ReadWavFile(path_, &wav, &error)) << error;
  // Stops the test when the file is short: the last window below ends at sample 2 * 4800 + 4000 =
  // 13600, within the 14160 demanded here.
  ASSERT_GE(wav.samples.size(), 3 * 4800u - 3 * 80u);
  const double notes[] = {523.0, 659.0, 784.0};
  for (size_t k = 0; k < 3; ++k) {
    // Leaves out 800 samples (100 ms) at either end of a 4800-sample note, so a small shift of the
    // note borders does not mix two tones.
    const std::vector<int16_t> middle(wav.samples.begin() + static_cast<long>(k * 4800 + 800),
                                      wav.samples.begin() + static_cast<long>(k * 4800 + 4000));
    EXPECT_NEAR(qorhs::testing::StrongestFrequency(middle, 8000, 400, 1000), notes[k], 2.0) << k;
  }
  EXPECT_EQ(scope_.Leaks(), "");
}

TEST_F(RingTone, PassesPausesAndLongestTime) {
  // repeat counts the passes after the first, and the pause falls only between passes: 2 gives
  // three passes and two pauses, 2400 ms. The longest time applies to each pass by itself, so 700
  // with one repeat and a pause of 100 gives 1500 ms.
  const struct {
    const char* text;
    LONG flags, repeat, pause, maxDuration;
    DWORD ms;
  } cases[] = {
      {"x:d=4,o=5,b=100:c", 0, 2, 300, 0, 3 * 600 + 2 * 300},
      {"x:d=4,o=5,b=100:c,e,g", kRTTTLMaxDuration, 0, 0, 1000, 1000},
      {"x:d=4,o=5,b=100:c,e,g", kRTTTLMaxDuration, 1, 100, 700, 700 + 100 + 700},
      {"x:d=4,o=5,b=100:16p,c", 0, 0, 0, 0, 150 + 600},
  };
  for (const auto& c : cases) {
    const DWORD t0 = GetTickCount();
    SharedHandle<RTTTLPlayData> job = Play(c.text, c.flags, c.repeat, c.pause, c.maxDuration);
    ASSERT_TRUE(job.HasObject()) << c.text;
    EXPECT_EQ(GetTickCount() - t0, c.ms) << c.text << " " << c.maxDuration;
  }
}

TEST_F(RingTone, TextThatStopsTheParsePlaysNothing) {
  // A refused text still yields a job object; the failure shows in its state.
  for (const char* text : {"x:d=4,o=5,b=100:C", "x:d=0,o=5,b=100:c", "x:d=4,o=5,b=0:c"}) {
    SharedHandle<RTTTLPlayData> job = Play(text);
    ASSERT_TRUE(job.HasObject()) << text;
    EXPECT_EQ(job->state.load(), 2) << text;
    EXPECT_FALSE(job->flags.load() & kRTTTLStarted) << text;
    EXPECT_EQ(job->stream, nullptr) << text;
  }
  EXPECT_EQ(RenderedFrames(), 0u);
}

TEST_F(RingTone, StopEndsALongNote) {
  // One whole note at 6 beats per minute: 40 s.
  SharedHandle<RTTTLPlayData> job = Play("x:d=1,o=5,b=6:c", kRTTTLAsync);
  ASSERT_TRUE(job.HasObject());
  EXPECT_TRUE(job->flags.load() & kRTTTLStarted);
  const DWORD t0 = GetTickCount();
  EXPECT_EQ(RTTTLPlayDataStop(job.get()), 0);
  // The job's thread must have ended before the clock and the playing flag are read, or both could
  // still change.
  ASSERT_EQ(WaitForSingleObject(job->thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_LT(GetTickCount() - t0, 40000u);
  EXPECT_EQ(job->playing.load(), 0);
}

}  // namespace ringtone_job_test
