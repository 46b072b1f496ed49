// Sound played into a call through the real container (the telephone test
// application, tests/app/calls) in a call with baresip, which records what it
// receives: a stopped sound stops reaching the peer while the microphone
// goes on, also after the page asked whether the microphone may be used;
// a 3 kHz tone at 8 kHz played into a 16 kHz (G.722) call arrives without the
// image at 5 kHz that a straight line between samples would bring; the
// container's own speaker volume reaches the call it plays.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/calls_run.h"
#include "testing/needs.h"
#include "testing/tone_measure.h"

namespace appcalls {
namespace call_sound_peertest {

// One second of the file's first channel from `start`, as sox gives it at
// `rate`.
std::vector<int16_t> Stretch(const std::string& path, double start, int rate, const std::string& dir) {
  const std::string raw = dir + "/stretch.raw";
  std::string out;
  std::vector<int16_t> samples;
  if (!Run("sox " + path + " -t raw -e signed -b 16 -r " + std::to_string(rate) + " " + raw + " remix 1 trim " +
               std::to_string(start) + " 1",
           &out)) {
    ADD_FAILURE() << out;
    return samples;
  }
  const std::string bytes = ReadFile(raw);
  samples.resize(bytes.size() / 2);
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

double Amplitude(const std::vector<int16_t>& s, int rate, double hz) {
  return s.size() < static_cast<size_t>(rate / 2) ? 0
                                                  : qorhs::testing::GoertzelAmplitude(s.data(), s.size(), rate, hz);
}

double Seconds(const std::string& path) {
  std::string out;
  EXPECT_TRUE(Run("soxi -D " + path, &out)) << out;
  return std::atof(out.c_str());
}

// A bench call with the page's sound steps; baresip's recording of it.
std::string Talk(CallsRun& run, const std::string& wavCommand) {
  std::string out;
  if (!Run(wavCommand, &out)) {
    ADD_FAILURE() << out;
    return "";
  }
  run.StartPeers(false);
  run.StartApplication();
  const int code = run.WaitApplication(90000);
  run.StopPeers();
  EXPECT_EQ(code, 42) << run.Diagnostics();
  const std::string received = run.Received("out");
  EXPECT_FALSE(received.empty()) << run.Diagnostics();
  return received;
}

TEST(CallSound, AStoppedSoundLeavesTheCallAndAMicrophoneCheckKeepsItsSound) {
  QORHS_NEED_PROGRAMS("sipp", "baresip", "sox");
  CallsRunOptions o;
  o.mode = "bench";
  o.benchTalkMs = 8000;
  o.incomingTone = 700;
  // The sound: 1500 Hz for longer than the call; stopped 2.5 s into the
  // talk. The microphone (440 Hz) is asked for 3.5 s into it.
  o.settings = "play=sound.wav\nstopAfter=2500\nmicCheckAfter=3500\n";
  CallsRun run(o);
  ASSERT_NO_FATAL_FAILURE(run.Prepare());
  const std::string received =
      Talk(run, "sox -n -r 8000 -c 1 -b 16 " + run.dir() + "/app/sound.wav synth 30 sine 1500 vol 0.5");
  ASSERT_FALSE(received.empty());
  const std::string events = run.EventText();
  EXPECT_NE(events.find("play 0\n"), std::string::npos) << events;
  EXPECT_NE(events.find("stopped\n"), std::string::npos) << events;
  EXPECT_NE(events.find("microphone 1\n"), std::string::npos) << events;
  const double length = Seconds(received);
  ASSERT_GT(length, 6.5) << run.Diagnostics();
  const std::vector<int16_t> early = Stretch(received, 0.8, 8000, run.dir());
  const std::vector<int16_t> late = Stretch(received, length - 2.5, 8000, run.dir());
  const double soundEarly = Amplitude(early, 8000, 1500), soundLate = Amplitude(late, 8000, 1500);
  const double micEarly = Amplitude(early, 8000, 440), micLate = Amplitude(late, 8000, 440);
  const std::string levels = "1500 Hz: " + std::to_string(soundEarly) + " then " + std::to_string(soundLate) +
                             "; 440 Hz: " + std::to_string(micEarly) + " then " + std::to_string(micLate);
  EXPECT_GT(soundEarly, 3000) << levels;
  EXPECT_LT(soundLate * 30, soundEarly) << levels;
  // The microphone's level in the call wobbles by up to five times between
  // half seconds, so its checks ask only that it is there, far above what a
  // missing tone leaves (the stopped sound leaves under 20).
  EXPECT_GT(micEarly, 300) << levels;
  EXPECT_GT(micLate, 300) << levels;
}

TEST(CallSound, AToneIntoASixteenKilohertzCallBringsNoImage) {
  QORHS_NEED_PROGRAMS("sipp", "baresip", "sox");
  CallsRunOptions o;
  o.mode = "bench";
  o.benchTalkMs = 5000;
  o.codecs = "G722,9,16000;telephone-event,101,8000";
  o.peerCodec = "G722";
  o.peerModule = "g722.so";
  o.micCommand = "synth 120 sine 440 vol 0.05";
  o.settings = "play=tone.wav\n";
  CallsRun run(o);
  ASSERT_NO_FATAL_FAILURE(run.Prepare());
  const std::string received =
      Talk(run, "sox -n -r 8000 -c 1 -b 16 " + run.dir() + "/app/tone.wav synth 30 sine 3000 vol 0.5");
  ASSERT_FALSE(received.empty());
  EXPECT_NE(run.EventText().find("play 0\n"), std::string::npos) << run.EventText();
  const double length = Seconds(received);
  ASSERT_GT(length, 4.0) << run.Diagnostics();
  const std::vector<int16_t> middle = Stretch(received, length / 2 - 0.5, 16000, run.dir());
  const double tone = Amplitude(middle, 16000, 3000), image = Amplitude(middle, 16000, 5000);
  EXPECT_GT(tone, 3000) << "5 kHz: " << image;
  EXPECT_LT(image * 30, tone) << "3 kHz: " << tone << ", 5 kHz: " << image;
}

// The level of `hz` in each quarter second of the file's first channel, as
// sox gives it at 8 kHz.
std::vector<double> Quarters(const std::string& path, double hz, const std::string& dir) {
  const std::string raw = dir + "/quarters.raw";
  std::string out;
  std::vector<double> levels;
  if (!Run("sox " + path + " -t raw -e signed -b 16 -r 8000 " + raw + " remix 1", &out)) {
    ADD_FAILURE() << out;
    return levels;
  }
  const std::string bytes = ReadFile(raw);
  std::vector<int16_t> samples(bytes.size() / 2);
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  for (size_t at = 0; at + 2000 <= samples.size(); at += 2000)
    levels.push_back(qorhs::testing::GoertzelAmplitude(samples.data() + at, 2000, 8000, hz));
  return levels;
}

// The container's own audio device (OpenAudioDevice) with its
// SpeakerVolume at 100 %: the call it placed plays the peer's tone about
// 3.2 times as loud (the host's gain above the device's range) from then on.
TEST(CallSound, TheContainersSpeakerVolumeReachesItsCall) {
  QORHS_NEED_PROGRAMS("sipp", "baresip", "sox");
  CallsRunOptions o;
  o.mode = "bench";
  o.benchTalkMs = 9000;
  o.settings = "speakerVolume=100\nvolumeAfter=4500\n";
  // The peer's tone, quiet enough to be raised without clipping.
  char folder[] = "/tmp/qorhs-calls-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  o.folder = folder;
  o.peerSource = o.folder + "/tone.wav";
  std::string out;
  ASSERT_TRUE(appcalls::Run("sox -n -r 48000 -c 2 -b 16 " + o.peerSource + " synth 60 sine 1000 vol 0.08", &out)) << out;
  CallsRun run(o);
  ASSERT_NO_FATAL_FAILURE(run.Prepare());
  run.StartPeers(false);
  run.StartApplication();
  const int code = run.WaitApplication(90000);
  run.StopPeers();
  ASSERT_EQ(code, 42) << run.Diagnostics();
  const std::string events = run.EventText();
  EXPECT_NE(events.find("open true\n"), std::string::npos) << events;
  EXPECT_NE(events.find("speaker 100\n"), std::string::npos) << events;
  // The speaker file holds the call's talk: its first third plays before
  // the change, its last third after it, whatever the call's start.
  const std::vector<double> levels = Quarters(run.dir() + "/speaker.wav", 1000, run.dir());
  ASSERT_GE(levels.size(), 24u) << run.Diagnostics();
  std::string profile;
  for (double l : levels) profile += std::to_string(static_cast<int>(l)) + " ";
  const auto median = [](std::vector<double> part) {
    std::sort(part.begin(), part.end());
    return part[part.size() / 2];
  };
  const size_t third = levels.size() / 3;
  const double before = median({levels.begin() + 1, levels.begin() + static_cast<std::ptrdiff_t>(third)});
  const double after = median({levels.end() - static_cast<std::ptrdiff_t>(third), levels.end() - 1});
  EXPECT_GT(before, 1000) << profile;
  EXPECT_GT(after, before * 2.8) << profile;
  EXPECT_LT(after, before * 3.6) << profile;
}

}  // namespace call_sound_peertest
}  // namespace appcalls
