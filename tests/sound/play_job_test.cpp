// Play jobs on a WAV render endpoint and the virtual clock: asynchronous
// plays end with one notice, synchronous ones answer after the end,
// repeated and looped plays take their time, protected files need their
// password, and the operations of a running job.
#include "sound/play_job.h"

#include <gtest/gtest.h>
#include <plat/audio.h>
#include <plat/clock.h>
#include <plat/testing/audio.h>
#include <plat/testing/clock.h>
#include <plat/user.h>
#include <plat/wait.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/marshal.h"
#include "media_graph_fakes.h"
#include "platform/audio/wavfile.h"
#include "testing/eventually.h"
#include "testing/test_dir.h"

namespace play_job_test {

using plat::testing::ScopedAudioEndpoints;
using plat::testing::VirtualClock;
using qorhs::testing::TestFile;

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A canonical WAV file of the given samples (bytes as they are).
void WriteWave(const std::string& path, const std::vector<uint8_t>& samples, uint16_t channels, uint32_t rate,
               uint16_t bits) {
  std::vector<uint8_t> b(44);
  std::memcpy(&b[0], "RIFF", 4);
  Put32(b, 4, static_cast<uint32_t>(36 + samples.size()));
  std::memcpy(&b[8], "WAVEfmt ", 8);
  Put32(b, 16, 16);
  b[20] = 1;
  b[22] = static_cast<uint8_t>(channels);
  Put32(b, 24, rate);
  const uint16_t align = static_cast<uint16_t>(channels * bits / 8);
  Put32(b, 28, rate * align);
  b[32] = static_cast<uint8_t>(align);
  b[34] = static_cast<uint8_t>(bits);
  std::memcpy(&b[36], "data", 4);
  Put32(b, 40, static_cast<uint32_t>(samples.size()));
  b.insert(b.end(), samples.begin(), samples.end());
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(b.data(), 1, b.size(), f), b.size());
  std::fclose(f);
}

// n mono 16-bit samples that are never 0 (so silence tells where they end).
std::vector<int16_t> Ramp(size_t n) {
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<int16_t>(1000 + (i * 7) % 20000);
  return s;
}

std::vector<uint8_t> Bytes(const std::vector<int16_t>& s) {
  std::vector<uint8_t> b(s.size() * 2);
  std::memcpy(b.data(), s.data(), b.size());
  return b;
}

HWND OwnerWindow() {
  static bool registered = [] {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "PlayJobOwner";
    return RegisterClassExA(&wc) != 0;
  }();
  EXPECT_TRUE(registered);
  return CreateWindowExA(0, "PlayJobOwner", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
}

// The end notices waiting for the window, each taken back as its job.
std::vector<SharedHandle<PlaySoundData>> TakeEnds(HWND window) {
  std::vector<SharedHandle<PlaySoundData>> jobs;
  MSG m;
  while (PeekMessageA(&m, window, QORPlaySoundFinalizeMessage(), QORPlaySoundFinalizeMessage(), PM_REMOVE))
    jobs.push_back(SharedHandle<PlaySoundData>::FromMarshal(reinterpret_cast<QORHSMARSHAL*>(m.lParam)));
  return jobs;
}

// The rendered samples from the first non-silent one on.
std::vector<int16_t> Rendered(const std::string& path) {
  plat::audio::WavData wav;
  std::string error;
  EXPECT_TRUE(plat::audio::ReadWavFile(path, &wav, &error)) << error;
  size_t first = 0;
  while (first < wav.samples.size() && wav.samples[first] == 0) ++first;
  return std::vector<int16_t>(wav.samples.begin() + static_cast<long>(first), wav.samples.end());
}

class PlayJob : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.set_sleep_advances(true);
    window_ = OwnerWindow();
    sound_ = Ramp(8000);  // one second at 8 kHz
    WriteWave(wavPath_, Bytes(sound_), 1, 8000, 16);
  }
  void TearDown() override {
    TakeEnds(window_);
    DestroyWindow(window_);
  }
  SharedHandle<PlaySoundData> Start(const std::string& path, LONG flags, const char* password = nullptr,
                                    DWORD repeat = 0, DWORD gap = 0, LONG loop = 0) {
    VARIANT device;
    VariantInit(&device);
    device.vt = VT_I4;
    device.lVal = -1;
    return QORPlaySoundStart(window_, nullptr, &device, path.c_str(), password, loop, repeat, gap, flags, 1.0);
  }
  // An asynchronous start with the clock moved by hand: the clock moves only
  // while both the start and the job's thread wait on it, so the job has
  // started its sound by the first move. Answers the virtual time the start took.
  DWORD StartAsync(SharedHandle<PlaySoundData>* job) {
    clock_.set_sleep_advances(false);
    std::atomic<bool> started{false};
    const DWORD t0 = GetTickCount();
    std::thread starter([&] {
      *job = Start(wavPath_, kPlaySoundAsync);
      started = true;
    });
    for (int i = 0; !started.load() && i < 2000; ++i)
      if (clock_.WaitForBlocked(2, 50)) clock_.Advance(10);
    starter.join();
    return GetTickCount() - t0;
  }
  // Waits (without a time limit, so load cannot fail it) for the job's thread.
  static void Join(const SharedHandle<PlaySoundData>& job) {
    ASSERT_NE(job->thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(job->thread, INFINITE), WAIT_OBJECT_0);
  }

  plat::testing::AudioScope scope_;
  VirtualClock clock_;
  std::string renderPath_ = TestFile("rendered.wav");
  std::string wavPath_ = TestFile("sound.wav");
  std::string config_ = "render:Speakers=wav:" + renderPath_;
  std::unique_ptr<ScopedAudioEndpoints> eps_ = std::make_unique<ScopedAudioEndpoints>(config_);
  HWND window_ = nullptr;
  std::vector<int16_t> sound_;
};

TEST_F(PlayJob, AsyncPlayAnswersAtStartAndEndsWithOneNotice) {
  const LONG before = QORPlaySoundJobCount();
  SharedHandle<PlaySoundData> job;
  EXPECT_LE(StartAsync(&job), 10u);
  ASSERT_TRUE(job.HasObject());
  const DWORD t0 = GetTickCount();
  // From here the job's sleeps move the clock (once it has fed its buffer
  // and waits again).
  ASSERT_TRUE(clock_.WaitForBlocked(1));
  clock_.set_sleep_advances(true);
  clock_.Advance(10);
  EXPECT_EQ(job->status.load(), 0);
  EXPECT_TRUE(job->flags.load() & kPlaySoundStarted);
  EXPECT_TRUE(job->flags.load() & kPlaySoundOwnThread);
  Join(job);
  EXPECT_GE(GetTickCount() - t0, 980u);
  std::vector<SharedHandle<PlaySoundData>> ends = TakeEnds(window_);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].get(), job.get());
  // The meters' ring holds the last played block.
  EXPECT_EQ(job->stream->scopeRing->fill, 160);
  ends.clear();
  job.Release();
  EXPECT_EQ(QORPlaySoundJobCount(), before);
  eps_.reset();
  const std::vector<int16_t> out = Rendered(renderPath_);
  ASSERT_GE(out.size(), sound_.size());
  EXPECT_TRUE(std::equal(sound_.begin(), sound_.end(), out.begin()));
  EXPECT_EQ(scope_.Leaks(), "");
}

// A loaded machine may run the whole sound out while the play waits between
// two looks at it, the first at its start (the cursor is back there at the
// end): the play still sees its end.
TEST_F(PlayJob, SyncPlayEndsWhenItRanOutBetweenTwoLooks) {
  clock_.set_sleep_advances(false);
  std::atomic<bool> done{false};
  std::thread player([&] {
    SharedHandle<PlaySoundData> job = Start(wavPath_, 0);
    EXPECT_TRUE(job.HasObject());
    if (job.HasObject()) {
      EXPECT_EQ(job->stream->playedTotal, 16000u);
    }
    done = true;
  });
  // The play has started and looked at its cursor once.
  ASSERT_TRUE(clock_.WaitForBlocked(1));
  clock_.Advance(1500);  // the 1 s sound and more in one step
  const bool ended = qorhs::testing::Eventually([&] {
    clock_.Advance(10);
    return done.load();
  });
  EXPECT_TRUE(ended);
  if (!ended) {
    // A play that missed its end never returns.
    player.detach();
    return;
  }
  player.join();
  EXPECT_TRUE(TakeEnds(window_).empty());
}

TEST_F(PlayJob, SyncPlayAnswersAfterTheEndWithoutNotice) {
  const DWORD t0 = GetTickCount();
  SharedHandle<PlaySoundData> job = Start(wavPath_, 0);
  ASSERT_TRUE(job.HasObject());
  EXPECT_GE(GetTickCount() - t0, 1000u);
  EXPECT_EQ(job->thread, nullptr);
  EXPECT_EQ(job->status.load(), 0);
  EXPECT_GE(job->stream->playedTotal, 16000u);
  EXPECT_TRUE(TakeEnds(window_).empty());
  job.Release();
  eps_.reset();
  const std::vector<int16_t> out = Rendered(renderPath_);
  ASSERT_GE(out.size(), sound_.size());
  EXPECT_TRUE(std::equal(sound_.begin(), sound_.end(), out.begin()));
}

// Three plays of 2 s (the 1 s sound looping) 0.5 s apart; no notice.
TEST_F(PlayJob, RepeatedLoopsTakeTheirTimeAndGaps) {
  const DWORD t0 = GetTickCount();
  SharedHandle<PlaySoundData> job = Start(wavPath_, kPlaySoundLoop, nullptr, 3, 500, 2000);
  ASSERT_TRUE(job.HasObject());
  const DWORD took = GetTickCount() - t0;
  EXPECT_GE(took, 7000u);
  EXPECT_LE(took, 7100u);
  EXPECT_EQ(job->repeatCount.load(), 0u);
  EXPECT_TRUE(TakeEnds(window_).empty());
  job.Release();
  // The endpoint rendered three plays of 2 s; the sink's file holds them
  // all (the gaps, with nothing playing, leave nothing), the sound's
  // beginning twice in each.
  const uint64_t frames = plat::testing::Rendered(plat::testing::AudioEndpointIds(config_)[0]);
  EXPECT_NEAR(static_cast<double>(frames), 48000.0, 3 * 2 * 160.0);
  eps_.reset();
  const std::vector<int16_t> out = Rendered(renderPath_);
  EXPECT_NEAR(static_cast<double>(out.size()), 48000.0, 3 * 2 * 160.0);
  size_t starts = 0;
  for (size_t i = 0; i + 50 <= out.size(); ++i)
    if (std::equal(sound_.begin(), sound_.begin() + 50, out.begin() + static_cast<long>(i))) ++starts;
  EXPECT_EQ(starts, 6u);
}

TEST_F(PlayJob, ProtectedFileNeedsItsPassword) {
  const std::string path = TestFile("protected.wav");
  WriteWave(path, Bytes(sound_), 1, 8000, 16);
  ASSERT_EQ(QORSoundFileRewrite(path.c_str(), "", "secret"), kSoundOk);
  struct Case {
    const char* password;
    LONG status;
    bool started;
  } cases[] = {{"wrong", kPlaySoundWrongPassword, false}, {nullptr, kPlaySoundWrongPassword, false},
               {"secret", 0, true}};
  for (const Case& c : cases) {
    SharedHandle<PlaySoundData> job = Start(path, kPlaySoundAsync, c.password);
    ASSERT_TRUE(job.HasObject()) << c.password;
    Join(job);
    EXPECT_EQ(job->status.load(), c.status);
    EXPECT_EQ((job->flags.load() & kPlaySoundStarted) != 0, c.started);
    EXPECT_EQ(job->stream != nullptr, c.started);
  }
  // A password for a plain file is wrong as well.
  SharedHandle<PlaySoundData> job = Start(wavPath_, 0, "secret");
  ASSERT_TRUE(job.HasObject());
  EXPECT_EQ(job->status.load(), kPlaySoundWrongPassword);
  job.Release();
  TakeEnds(window_);
  eps_.reset();
  const std::vector<int16_t> out = Rendered(renderPath_);
  ASSERT_GE(out.size(), sound_.size());
  EXPECT_TRUE(std::equal(sound_.begin(), sound_.end(), out.begin()));
}

TEST_F(PlayJob, FilesThatCannotPlay) {
  const std::string text = TestFile("sound.txt");
  WriteWave(text, Bytes(sound_), 1, 8000, 16);
  EXPECT_FALSE(Start(text, 0).HasObject());
  EXPECT_FALSE(Start(text, kPlaySoundAsync).HasObject());
  // No media graph: an MP3 job ends with status 2.
  SharedHandle<PlaySoundData> mp3 = Start(TestFile("song.MP3"), 0);
  ASSERT_TRUE(mp3.HasObject());
  EXPECT_EQ(mp3->status.load(), kPlaySoundFailed);
  // A missing file and a file without samples end the thread without a start.
  const std::string empty = TestFile("empty.wav");
  WriteWave(empty, {}, 1, 8000, 16);
  for (const std::string& path : {TestFile("missing.wav"), empty}) {
    SharedHandle<PlaySoundData> job = Start(path, kPlaySoundAsync);
    ASSERT_TRUE(job.HasObject()) << path;
    Join(job);
    EXPECT_EQ(job->status.load(), kPlaySoundFailed) << path;
    EXPECT_FALSE(job->flags.load() & kPlaySoundStarted) << path;
  }
  EXPECT_TRUE(TakeEnds(window_).empty());
}

// Stop ends an asynchronous play at once and sends no notice; pause keeps the
// place, set position moves it without starting the buffer.
TEST_F(PlayJob, StopPauseResumeAndPosition) {
  SharedHandle<PlaySoundData> job;
  StartAsync(&job);
  ASSERT_TRUE(job.HasObject());
  QORAUDIO* s = job->stream.get();
  // Each step: the job's thread waits in its 10 ms sleep, the clock moves on.
  auto run = [&](int blocks) {
    for (int i = 0; i < blocks; ++i) {
      ASSERT_TRUE(clock_.WaitForBlocked(1));
      clock_.Advance(10);
    }
    ASSERT_TRUE(clock_.WaitForBlocked(1));
  };
  run(20);
  EXPECT_EQ(QORSoundPause(job.get()), 0);
  EXPECT_EQ(job->playing.load(), 0);
  EXPECT_EQ(s->playing.load(), 0);
  ASSERT_TRUE(QORAudioUpdatePlayPosition(s));
  const DWORD paused = s->playPosition;
  EXPECT_GT(paused, 0u);
  run(10);
  ASSERT_TRUE(QORAudioUpdatePlayPosition(s));
  EXPECT_EQ(s->playPosition, paused);
  EXPECT_EQ(QORSoundSetPosition(job, 500), 0);
  ASSERT_TRUE(QORAudioUpdatePlayPosition(s));
  EXPECT_EQ(s->playPosition, 8000u);
  EXPECT_EQ(s->playing.load(), 0);
  EXPECT_EQ(QORSoundResume(job.get()), 0);
  EXPECT_EQ(job->playing.load(), 1);
  EXPECT_EQ(s->playing.load(), 1);
  run(10);
  EXPECT_EQ(QORSoundStop(job.get()), 0);
  EXPECT_EQ(job->alive.load(), 0);
  EXPECT_EQ(s->playing.load(), 0);
  clock_.Advance(10);
  Join(job);
  EXPECT_TRUE(TakeEnds(window_).empty());
}

// MP3 files play through a media file graph on the device. With the graph
// classes registered (recording fakes), a synchronous play runs the graph
// for its duration; a repeated one runs it once more than asked, each run
// followed by a stop and a rewind; stopping the job stops the graph and the
// job's end releases it.
TEST_F(PlayJob, Mp3PlaysThroughAMediaGraph) {
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  {
    media_graph_fakes::MediaGraphFakes fakes;
    fakes.state.duration = 15000000;  // 1.5 s
    auto log = [&] {
      std::string out;
      for (const std::string& e : fakes.state.log) out += (out.empty() ? "" : " ") + e;
      fakes.state.log.clear();
      return out;
    };
    const std::string song = TestFile("song.mp3");
    DWORD t0 = GetTickCount();
    SharedHandle<PlaySoundData> job = Start(song, 0);
    ASSERT_TRUE(job.HasObject());
    EXPECT_GE(GetTickCount() - t0, 1500u);
    EXPECT_EQ(job->status.load(), 0);
    EXPECT_EQ(job->playing.load(), 1);
    EXPECT_TRUE(job->flags.load() & kPlaySoundStarted);
    EXPECT_EQ(log(), "SetTimeFormat(media) BindToObject(Speakers (virtual)) AddFilter RenderFile(" + song + ") Run");
    EXPECT_EQ(QORSoundStop(job.get()), 0);
    EXPECT_EQ(log(), "Stop SetPositions(0,1,-,0)");
    job.Release();
    EXPECT_EQ(log(), "Stop SetPositions(0,1,-,0) Stop");
    EXPECT_EQ(fakes.state.alive.load(), 0);

    t0 = GetTickCount();
    job = Start(song, 0, nullptr, 2, 500);
    ASSERT_TRUE(job.HasObject());
    const DWORD took = GetTickCount() - t0;
    EXPECT_GE(took, 4000u);
    EXPECT_LE(took, 4100u);
    const std::string rewind = " Stop SetPositions(0,1,-,0)";
    EXPECT_EQ(log(), "SetTimeFormat(media) BindToObject(Speakers (virtual)) AddFilter RenderFile(" + song + ") Run" +
                         rewind + " Run" + rewind + " Run" + rewind);
    EXPECT_TRUE(TakeEnds(window_).empty()) << "an MP3 job sends no end event";
    job.Release();
    EXPECT_EQ(fakes.state.alive.load(), 0);

    // An asynchronous play answers once the graph runs; pause, resume and a
    // new position (in ms; the graph seeks in 100 ns units and stays paused)
    // act on the graph.
    job = Start(song, kPlaySoundAsync);
    ASSERT_TRUE(job.HasObject());
    log();
    EXPECT_EQ(QORSoundPause(job.get()), 0);
    EXPECT_EQ(job->playing.load(), 0);
    EXPECT_EQ(log(), "Pause");
    EXPECT_EQ(QORSoundResume(job.get()), 0);
    EXPECT_EQ(job->playing.load(), 1);
    EXPECT_EQ(log(), "Run");
    EXPECT_EQ(QORSoundSetPosition(job, 750), 0);
    EXPECT_EQ(log(), "Pause SetPositions(7500000,1,-,0)");
    job.Release();
    EXPECT_EQ(fakes.state.alive.load(), 0);
  }
  CoUninitialize();
}

}  // namespace play_job_test
