/*
 * Checks endpoint configuration, stream rendering and capture, WAV reading and writing, and Beep
 * against endpoints that need no sound hardware. A stream test installs endpoints from a
 * configuration string, looks up a default id, opens a stream on it and starts it; time then moves
 * through the virtual clock, so frame counts, positions and samples can be compared exactly.
 * Buffer lengths go to OpenStream in units of 100 ns, so 300000 is 30 ms, and a period is 10 ms.
 * Rendered audio is judged by reading the WAV file back once the stream has let go of it. Two
 * configuration tests run this same binary again as a child process and compare what it prints.
 */
#include <gtest/gtest.h>
#include <plat/audio.h>
#include <plat/beep.h>
#include <plat/errors.h>
#include <plat/testing/audio.h>
#include <plat/testing/clock.h>
#include <plat/wait.h>
#include <plat/handles.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/audio/wavfile.h"
#include "testing/eventually.h"
#include "testing/test_dir.h"

namespace {

using namespace plat::audio;
using plat::testing::AudioScope;
using plat::testing::ScopedAudioEndpoints;
using plat::testing::VirtualClock;

std::string Temp(const std::string& name) { return qorhs::testing::TestFile("audio_" + name); }

// Runs a command through the shell and returns its standard output, read in pieces of up to 255
// characters. A command that can't be started gives an empty string, and the exit status is
// dropped, so callers judge by the output alone.
std::string Shell(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The expectation isn't fatal: if there is no default endpoint the test is marked failed, but the
// caller goes on with an empty id.
std::string RenderId() {
  std::string id;
  EXPECT_EQ(DefaultEndpoint(Flow::kRender, kConsole, &id), S_OK);
  return id;
}
// Asks for the communications role where RenderId asks for the console role, so between them the
// two helpers cover both.
std::string CaptureId() {
  std::string id;
  EXPECT_EQ(DefaultEndpoint(Flow::kCapture, kCommunications, &id), S_OK);
  return id;
}

TEST(AudioConfig, ExamplesGiveTheirEndpoints) {
  AudioScope scope;
  {
    ScopedAudioEndpoints eps("render:Speakers=wav:/tmp/out.wav;capture:Mic=tone:440:-20");
    auto render = Endpoints(Flow::kRender, DEVICE_STATEMASK_ALL);
    auto capture = Endpoints(Flow::kCapture, DEVICE_STATEMASK_ALL);
    ASSERT_EQ(render.size(), 1u);
    ASSERT_EQ(capture.size(), 1u);
    EXPECT_EQ(render[0].name, "Speakers");
    EXPECT_EQ(render[0].backend, "wav");
    EXPECT_EQ(render[0].id.rfind("{0.0.0.00000000}.{", 0), 0u);
    EXPECT_EQ(capture[0].id.rfind("{0.0.1.00000000}.{", 0), 0u);
    // The whole id has a fixed length of 55 characters: a 17-character prefix that tells render
    // from capture, then a braced GUID of 38.
    EXPECT_EQ(render[0].id.size(), std::string("{0.0.0.00000000}.{00000000-0000-0000-0000-000000000000}").size());
    EXPECT_EQ(RenderId(), render[0].id);
    EXPECT_EQ(CaptureId(), capture[0].id);
    EXPECT_EQ(render[0].state, DEVICE_STATE_ACTIVE);
    EXPECT_TRUE(FormatSupported(render[0].id, Format{44100, 2}));
    EXPECT_FALSE(FormatSupported(render[0].id, Format{22050, 2}));
  }
  {
    ScopedAudioEndpoints eps("null");
    auto render = Endpoints(Flow::kRender, DEVICE_STATE_ACTIVE);
    auto capture = Endpoints(Flow::kCapture, DEVICE_STATE_ACTIVE);
    ASSERT_EQ(render.size(), 1u);
    ASSERT_EQ(capture.size(), 1u);
    EXPECT_EQ(render[0].backend, "null");
    EXPECT_EQ(capture[0].backend, "null");
  }
  {
    // Bad entries are skipped, good ones kept.
    ScopedAudioEndpoints eps(
        "render:A=pulse:hw0;bogus;capture:B=tone:abc;capture:=null;render:C=null;capture:D=wav:/x.wav:loop;"
        "capture:E=tone:440:+3");
    // Of the seven entries two survive. The others fail on an unknown backend, a missing flow and
    // name, a tone that isn't a number, an empty name and a level above 0 dB; D is kept although
    // the test never creates its file.
    auto render = Endpoints(Flow::kRender, DEVICE_STATEMASK_ALL);
    auto capture = Endpoints(Flow::kCapture, DEVICE_STATEMASK_ALL);
    ASSERT_EQ(render.size(), 1u);
    EXPECT_EQ(render[0].name, "C");
    ASSERT_EQ(capture.size(), 1u);
    EXPECT_EQ(capture[0].name, "D");
  }
  {
    ScopedAudioEndpoints eps("");
    std::string id;
    EXPECT_EQ(DefaultEndpoint(Flow::kRender, kConsole, &id), E_NOTFOUND);
  }
}

// Runs in two roles. With the variable set the process is the child, which prints the ids for that
// configuration and leaves; without it the process is the parent, which starts itself twice and
// compares both outputs with the ids it computes itself.
TEST(AudioConfig, SameIdsInTwoProcesses) {
  if (const char* print = std::getenv("QORHS_AUDIO_TEST_PRINT"); print && *print) {
    for (const auto& id : plat::testing::AudioEndpointIds(print)) std::printf("%s\n", id.c_str());
    return;
  }
  const std::string config = "render:Speakers=wav:/tmp/out.wav;capture:Mic=tone:440:-20;render:Headset=null";
  // Resolved here and not in the command line, because inside the shell the link would name a
  // different program.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The child's standard output also carries the test framework's progress lines; grep keeps only
  // the lines that begin with the brace of an id.
  const std::string c2 = "QORHS_AUDIO_TEST_PRINT='" + config + "' " + self +
                         " --gtest_filter=AudioConfig.SameIdsInTwoProcesses 2>/dev/null | grep '^{'";
  std::string a = Shell(c2), b = Shell(c2);
  std::string here;
  for (const auto& id : plat::testing::AudioEndpointIds(config)) here += id + "\n";
  // Makes sure there are three ids to compare, so that empty output on both sides can't pass for a
  // match.
  EXPECT_EQ(std::count(here.begin(), here.end(), '\n'), 3);
  EXPECT_EQ(a, here);
  EXPECT_EQ(b, here);
}

// The configured endpoints as a child process sees them: $QORHS_AUDIO first,
// then the first line of $XDG_CONFIG_HOME/qorhs/audio, then the null pair.
TEST(AudioConfig, VariableThenConfigFileThenNull) {
  // Child role: lists what this process sees by default, render before capture, which fixes the
  // order in the expected strings below. The leading equals sign marks the lines for grep.
  if (std::getenv("QORHS_AUDIO_TEST_LIST")) {
    for (Flow flow : {Flow::kRender, Flow::kCapture})
      for (const auto& e : Endpoints(flow, DEVICE_STATEMASK_ALL))
        std::printf("=%s/%s\n", e.name.c_str(), e.backend.c_str());
    return;
  }
  const std::string dir = Temp("xdg");
  std::filesystem::create_directories(dir + "/qorhs");
  {
    std::ofstream f(dir + "/qorhs/audio");
    f << "render:Desk=null;capture:Cam=tone:300\nrender:Ignored=null\n";
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto list = [&](const std::string& env) {
    // The caller's text comes first and starts with env, so the settings added here become further
    // arguments of that env command and reach the child together with the caller's own.
    return Shell(env + " QORHS_AUDIO_TEST_LIST=1 QORHS_TEST_KEEP_ENV=1 " + self +
                 " --gtest_filter=AudioConfig.VariableThenConfigFileThenNull 2>/dev/null | grep '^='");
  };
  // Cam is configured as a tone but reports the wav backend, and the entry on the file's second
  // line doesn't appear.
  EXPECT_EQ(list("env -u QORHS_AUDIO XDG_CONFIG_HOME=" + dir), "=Desk/null\n=Cam/wav\n");
  EXPECT_EQ(list("env QORHS_AUDIO='render:Out=wav:/tmp/x.wav' XDG_CONFIG_HOME=" + dir), "=Out/wav\n");
  EXPECT_EQ(list("env -u QORHS_AUDIO XDG_CONFIG_HOME=" + dir + "/none"), "=Speakers/null\n=Microphone/null\n");
  std::filesystem::remove_all(dir);
}

// Renders 5 s at 48 kHz mono with a 100 ms gap in the feeding.
void RenderFiveSeconds(const std::string& path, uint64_t* underruns) {
  // The fatal assertions in this helper only return from it, not from the calling test; underruns
  // then keeps the value it had before the call.
  VirtualClock clock;
  ScopedAudioEndpoints eps("render:Speakers=wav:" + path + ";capture:Mic=null");
  const std::string id = RenderId();
  std::shared_ptr<Stream> s;
  ASSERT_EQ(OpenStream(id, Format{48000, 1}, 300000, &s), S_OK);
  // 30 ms at 48 kHz is 1440 frames, three periods of 480.
  ASSERT_EQ(s->BufferFrames(), 1440u);
  ASSERT_EQ(s->PeriodFrames(), 480u);
  ASSERT_EQ(s->Start(), S_OK);
  std::vector<int16_t> block(480);
  for (int k = 0; k < 500; ++k) {
    // Blocks 100 to 109 are left out while the clock still advances, so ten periods, or 4800
    // frames, have to be filled with silence.
    if (k < 100 || k >= 110) {
      // The values run from 1000 to 1096 and are never zero, so a zero sample in the file can only
      // come from the gap.
      for (int i = 0; i < 480; ++i) block[i] = static_cast<int16_t>(1000 + (k * 480 + i) % 97);
      ASSERT_EQ(s->Write(block.data(), 480, false), S_OK) << k;
    }
    clock.Advance(10);
  }
  ASSERT_EQ(s->Stop(), S_OK);
  // Rendered counts the inserted silence too: 490 blocks were written, yet the total is 500 times
  // 480.
  EXPECT_EQ(plat::testing::Rendered(id), 240000u);
  *underruns = plat::testing::Underruns(id);
  s.reset();
}

TEST(AudioRender, FiveSecondsWithAGapOnTheVirtualClock) {
  AudioScope scope;
  const std::string a = Temp("render_a.wav"), b = Temp("render_b.wav");
  uint64_t underruns = 0;
  RenderFiveSeconds(a, &underruns);
  EXPECT_EQ(underruns, 4800u);
  EXPECT_EQ(Shell("soxi -D " + a), "5.000000\n");
  WavData wav;
  std::string error;
  ASSERT_TRUE(ReadWavFile(a, &wav, &error)) << error;
  ASSERT_EQ(wav.samples.size(), 240000u);
  for (size_t i = 0; i < wav.samples.size(); ++i) {
    // The gap starts after 100 blocks of 480 frames, at sample 48000, and ends 4800 samples later.
    const bool gap = i >= 48000 && i < 52800;
    // Fails both on silence outside the gap and on sound inside it, and stops at the first bad
    // sample to keep the report short.
    if (gap != (wav.samples[i] == 0)) {
      ADD_FAILURE() << "sample " << i << " = " << wav.samples[i];
      break;
    }
  }
  // A second run with the same input must give the same file byte for byte, header included, since
  // only the virtual clock decides when samples are taken.
  RenderFiveSeconds(b, &underruns);
  EXPECT_EQ(ReadBytes(a), ReadBytes(b));
  EXPECT_EQ(scope.Leaks(), "");
}

TEST(AudioRender, VolumeAndMuteScaleSamplesAndTheQueueIsBounded) {
  AudioScope scope;
  VirtualClock clock;
  const std::string path = Temp("volume.wav");
  ScopedAudioEndpoints eps("render:Speakers=wav:" + path);
  const std::string id = RenderId();
  std::shared_ptr<Stream> s;
  ASSERT_EQ(OpenStream(id, Format{8000, 1}, 0, &s), S_OK);
  // A requested length of 0 gives a buffer of two periods here: 160 frames, 20 ms at 8 kHz.
  ASSERT_EQ(s->BufferFrames(), 160u);
  std::vector<int16_t> block(80, 20000);
  ASSERT_EQ(s->Write(block.data(), 80, false), S_OK);
  ASSERT_EQ(s->Write(block.data(), 80, false), S_OK);
  // The two blocks fill the buffer exactly, so even one more frame is refused.
  EXPECT_EQ(s->Write(block.data(), 1, false), AUDCLNT_E_BUFFER_TOO_LARGE);
  uint32_t padding = 0;
  ASSERT_EQ(s->Padding(&padding), S_OK);
  EXPECT_EQ(padding, 160u);
  // -6.0206 dB is a factor of one half. The refused +1 dB on the next line must leave this volume
  // in force, as the halved sample at the end shows.
  EXPECT_EQ(SetVolumeDb(id, -6.0206f), S_OK);
  EXPECT_EQ(SetVolumeDb(id, 1.0f), E_INVALIDARG);
  ASSERT_EQ(s->Start(), S_OK);
  EXPECT_EQ(s->Start(), AUDCLNT_E_NOT_STOPPED);
  clock.Advance(10);
  ASSERT_EQ(s->Padding(&padding), S_OK);
  EXPECT_EQ(padding, 80u);
  // Muted between the two periods, so the first block is heard and the second isn't.
  SetMute(id, true);
  clock.Advance(10);
  ASSERT_EQ(s->Stop(), S_OK);
  EXPECT_EQ(s->Stop(), S_FALSE);
  s.reset();
  WavData wav;
  std::string error;
  ASSERT_TRUE(ReadWavFile(path, &wav, &error)) << error;
  ASSERT_EQ(wav.samples.size(), 160u);
  // Both blocks were queued before the volume or the mute was set, so the gain is applied when a
  // period is played and not when it is written: 20000 becomes 10000 in the first period and 0 in
  // the second.
  EXPECT_EQ(wav.samples[0], 10000);
  EXPECT_EQ(wav.samples[80], 0);
}

// Streams on one WAV endpoint all stay in its file: two that play at once
// are mixed there (the second, at 16 kHz stereo, in the file's 48 kHz mono),
// what plays later follows, and a pause with nothing playing leaves no
// silence.
TEST(AudioRender, StreamsAtOnceAreMixedAndLaterOnesFollow) {
  AudioScope scope;
  VirtualClock clock;
  const std::string path = Temp("mixed.wav");
  {
    ScopedAudioEndpoints eps("render:Speakers=wav:" + path);
    const std::string id = RenderId();
    // B is made first, but A plays first: the file takes A's format.
    std::shared_ptr<Stream> a, b;
    ASSERT_EQ(OpenStream(id, Format{16000, 2}, 300000, &b), S_OK);
    ASSERT_EQ(OpenStream(id, Format{48000, 1}, 300000, &a), S_OK);
    // One 10 ms block for each case: 480 mono frames at 48 kHz for A, and 160 stereo frames, hence
    // 320 values, at 16 kHz for B.
    const std::vector<int16_t> loud(480, 1000), quiet(320, 300), later(480, -500);
    // A for 100 ms; B from 50 ms to 150 ms.
    ASSERT_EQ(a->Start(), S_OK);
    for (int k = 0; k < 15; ++k) {
      if (k == 5) {
        ASSERT_EQ(b->Start(), S_OK);
      }
      // Data is written before the clock advances, so each period finds its block waiting and no
      // silence gets mixed in.
      if (k < 10) {
        ASSERT_EQ(a->Write(loud.data(), 480, false), S_OK) << k;
      }
      if (k >= 5) {
        ASSERT_EQ(b->Write(quiet.data(), 160, false), S_OK) << k;
      }
      clock.Advance(10);
      if (k == 9) {
        ASSERT_EQ(a->Stop(), S_OK);
      }
    }
    ASSERT_EQ(b->Stop(), S_OK);
    // A second later, A again for 50 ms.
    clock.Advance(1000);
    // The idle second before this start must add nothing to the file. Its length stays at 100 ms
    // of A, 50 ms more of B and 50 ms of A again: 200 ms, or 9600 samples.
    ASSERT_EQ(a->Start(), S_OK);
    for (int k = 0; k < 5; ++k) {
      ASSERT_EQ(a->Write(later.data(), 480, false), S_OK) << k;
      clock.Advance(10);
    }
    ASSERT_EQ(a->Stop(), S_OK);
  }
  WavData wav;
  std::string error;
  ASSERT_TRUE(ReadWavFile(path, &wav, &error)) << error;
  EXPECT_EQ(wav.rate, 48000u);
  ASSERT_EQ(wav.channels, 1);
  // B's last two frames at 48 kHz wait for a neighbour that never comes.
  ASSERT_GE(wav.samples.size(), 9598u);
  ASSERT_LE(wav.samples.size(), 9600u);
  const size_t end = wav.samples.size();
  // The expected stretches: A alone, both together with 1000 + 300 = 1300, B alone, then A again.
  // The third stops four samples short of 7200 to keep clear of B's resampled tail, and the last
  // is counted back from the end because that tail may be up to two samples shorter.
  const struct {
    size_t from, to;
    int16_t value;
  } parts[] = {{0, 2400, 1000}, {2400, 4800, 1300}, {4800, 7196, 300}, {end - 2400, end, -500}};
  for (const auto& part : parts)
    for (size_t i = part.from; i < part.to; ++i)
      if (wav.samples[i] != part.value) {
        ADD_FAILURE() << "sample " << i << " = " << wav.samples[i] << ", not " << part.value;
        break;
      }
  EXPECT_EQ(scope.Leaks(), "");
}

// A capture stream whose packets follow the tone's formula.
TEST(AudioCapture, TonePacketsOnTheClockGrid) {
  AudioScope scope;
  VirtualClock clock;
  ScopedAudioEndpoints eps("capture:Mic=tone:1000:-6");
  std::shared_ptr<Stream> s;
  ASSERT_EQ(OpenStream(CaptureId(), Format{48000, 1}, 1000000, &s), S_OK);
  // Packet times are in units of 100 ns while the clock counts nanoseconds.
  const uint64_t t0 = clock.NowNs() / 100;
  ASSERT_EQ(s->Start(), S_OK);
  Packet p;
  // Nothing can be read before the first whole period has passed, and the packet's frame count is
  // then set to 0.
  EXPECT_EQ(s->NextPacket(&p), AUDCLNT_S_BUFFER_EMPTY);
  EXPECT_EQ(p.frames, 0u);
  // 35 ms holds three complete periods; the remaining 5 ms don't make a packet, so the fourth read
  // below finds the buffer empty.
  clock.Advance(35);
  uint32_t next = 0;
  ASSERT_EQ(s->NextPacketSize(&next), S_OK);
  EXPECT_EQ(next, 480u);
  const double amp = 32767.0 * std::pow(10.0, -6.0 / 20);
  for (uint64_t k = 0; k < 3; ++k) {
    ASSERT_EQ(s->NextPacket(&p), S_OK);
    EXPECT_EQ(p.frames, 480u);
    EXPECT_EQ(p.flags, 0u);
    EXPECT_EQ(p.devicePosition, k * 480);
    // Each packet carries the time of its own first sample, not of its delivery: 480 frames are
    // 100000 units, so packet 2 is stamped t0 + 200000.
    EXPECT_EQ(p.qpcPosition, t0 + k * 480 * 10000000 / 48000);
    for (uint32_t i = 0; i < 480; i += 37) {
      // The sample index runs on across packets, so a tone that restarted its phase with each
      // packet would fail here.
      const uint64_t n = k * 480 + i;
      EXPECT_EQ(p.data[i], static_cast<int16_t>(std::nearbyint(amp * std::sin(2 * M_PI * 1000.0 * n / 48000))))
          << n;
    }
    ASSERT_EQ(s->ReleasePacket(), S_OK);
  }
  EXPECT_EQ(s->NextPacket(&p), AUDCLNT_S_BUFFER_EMPTY);
  s->Stop();
}

TEST(AudioCapture, SoxFileAt44kStereoComesOutAsWritten) {
  AudioScope scope;
  VirtualClock clock;
  const std::string wav = Temp("sox441.wav"), raw = Temp("sox441.raw");
  ASSERT_EQ(std::system(("sox -n -r 44100 -c 2 -b 16 " + wav + " synth 0.2 sine 440 sine 660 gain -3").c_str()), 0);
  // The same samples without a header serve as the reference for the captured bytes.
  ASSERT_EQ(std::system(("sox " + wav + " -t raw " + raw).c_str()), 0);
  const auto expected = ReadBytes(raw);
  ScopedAudioEndpoints eps("capture:Mic=wav:" + wav);
  std::shared_ptr<Stream> s;
  ASSERT_EQ(OpenStream(CaptureId(), Format{44100, 2}, 1000000, &s), S_OK);
  EXPECT_EQ(s->PeriodFrames(), 441u);
  const uint64_t t0 = clock.NowNs() / 100;
  ASSERT_EQ(s->Start(), S_OK);
  clock.Advance(90);
  Packet p;
  for (uint64_t k = 0; k < 9; ++k) {
    ASSERT_EQ(s->NextPacket(&p), S_OK);
    EXPECT_EQ(p.devicePosition, k * 441);
    EXPECT_EQ(p.qpcPosition, t0 + k * 441 * 10000000 / 44100);
    // A stereo frame takes 4 bytes. The nine packets cover 90 ms of the 200 ms file, and this
    // check keeps the comparison inside the reference data.
    ASSERT_LE((k + 1) * 441 * 4, expected.size());
    EXPECT_EQ(0, std::memcmp(p.data, expected.data() + k * 441 * 4, 441 * 4)) << k;
    s->ReleasePacket();
  }
  // The file ends after 0.2 s; what follows is silence.
  clock.Advance(300);
  // A second reference keeps the stream alive past the first reset, so the leak check holds only
  // because both are dropped.
  std::shared_ptr<Stream> keep = s;
  s->Stop();
  s->Reset();
  s.reset();
  keep.reset();
  EXPECT_EQ(scope.Leaks(), "");
}

TEST(AudioCapture, LaggingReaderGetsADiscontinuity) {
  AudioScope scope;
  VirtualClock clock;
  ScopedAudioEndpoints eps("capture:Mic=tone:440");
  const std::string id = CaptureId();
  std::shared_ptr<Stream> s;
  ASSERT_EQ(OpenStream(id, Format{48000, 1}, 300000, &s), S_OK);
  ASSERT_EQ(s->BufferFrames(), 1440u);
  ASSERT_EQ(s->Start(), S_OK);
  // Ten periods pass unread, but the 1440-frame buffer keeps three packets. The oldest seven are
  // lost, so reading resumes at packet 7, frame 3360.
  clock.Advance(100);
  Packet p;
  ASSERT_EQ(s->NextPacket(&p), S_OK);
  EXPECT_EQ(p.flags, AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY);
  EXPECT_EQ(p.devicePosition, 7u * 480);
  // Overruns are counted in packets, not frames. The flag marks only the first packet after the
  // loss; the next one is clean again.
  EXPECT_EQ(plat::testing::Overruns(id), 7u);
  s->ReleasePacket();
  ASSERT_EQ(s->NextPacket(&p), S_OK);
  EXPECT_EQ(p.flags, 0u);
  s->ReleasePacket();
  s->Stop();
}

TEST(AudioCapture, FfmpegFileWithListChunkAndNonPcmFiles) {
  AudioScope scope;
  const std::string wav = Temp("ff.wav"), raw = Temp("ff.raw"), f32 = Temp("ff32.wav");
  ASSERT_EQ(std::system(("ffmpeg -loglevel error -y -f lavfi -i sine=frequency=500:duration=0.25 -ar 16000 -ac 1 "
                         "-c:a pcm_s16le " + wav).c_str()), 0);
  ASSERT_EQ(std::system(("ffmpeg -loglevel error -y -i " + wav + " -f s16le -c:a pcm_s16le " + raw).c_str()), 0);
  ASSERT_EQ(std::system(("ffmpeg -loglevel error -y -f lavfi -i sine=duration=0.1 -c:a pcm_f32le " + f32).c_str()),
            0);
  const auto bytes = ReadBytes(wav);
  // Makes sure the file really contains a LIST chunk, so that a successful read proves the parser
  // steps over it.
  const std::string_view list = "LIST";
  ASSERT_NE(std::search(bytes.begin(), bytes.end(), list.begin(), list.end()), bytes.end());
  WavData data;
  std::string error;
  ASSERT_TRUE(ReadWavFile(wav, &data, &error)) << error;
  EXPECT_EQ(data.rate, 16000u);
  EXPECT_EQ(data.channels, 1);
  const auto expected = ReadBytes(raw);
  ASSERT_EQ(data.samples.size() * 2, expected.size());
  EXPECT_EQ(0, std::memcmp(data.samples.data(), expected.data(), expected.size()));
  EXPECT_FALSE(ReadWavFile(f32, &data, &error));
  EXPECT_EQ(error, "not 16-bit PCM");

  // A float file as capture source plays silence.
  VirtualClock clock;
  ScopedAudioEndpoints eps("capture:Mic=wav:" + f32);
  std::shared_ptr<Stream> s;
  // Opening succeeds even though the reader refuses the file; the endpoint stays usable and
  // delivers zeros.
  ASSERT_EQ(OpenStream(CaptureId(), Format{16000, 1}, 0, &s), S_OK);
  s->Start();
  clock.Advance(10);
  Packet p;
  ASSERT_EQ(s->NextPacket(&p), S_OK);
  for (uint32_t i = 0; i < p.frames; ++i) ASSERT_EQ(p.data[i], 0);
  s->ReleasePacket();
  s->Stop();
}

TEST(AudioWav, ChunkRulesAndConversion) {
  auto make = [](std::vector<uint8_t> chunks) {
    // The size field after RIFF stays zero, so parsing has to succeed without relying on it.
    std::vector<uint8_t> f = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    f.insert(f.end(), chunks.begin(), chunks.end());
    return f;
  };
  const std::vector<uint8_t> fmt = {'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 2, 0, 0x80, 0x3E, 0, 0,
                                    0, 0xFA, 0, 0, 4, 0, 16, 0};
  std::vector<uint8_t> odd = {'o', 'd', 'd', ' ', 3, 0, 0, 0, 9, 9, 9, 0};  // padded to even
  std::vector<uint8_t> data = {'d', 'a', 't', 'a', 8, 0, 0, 0, 1, 0, 3, 0, 0xFF, 0x7F, 0xFF, 0x7F};
  // The odd-sized chunk sits between the format and the data: a parser that forgot its padding
  // byte would look for the next chunk one byte too early.
  std::vector<uint8_t> c = fmt;
  c.insert(c.end(), odd.begin(), odd.end());
  c.insert(c.end(), data.begin(), data.end());
  WavData w;
  std::string error;
  auto file = make(c);
  ASSERT_TRUE(ParseWav(file.data(), file.size(), &w, &error)) << error;
  EXPECT_EQ(w.samples, (std::vector<int16_t>{1, 3, 32767, 32767}));
  // Stereo to mono averages; mono to stereo duplicates; rates interpolate.
  EXPECT_EQ(ConvertPcm(w, 16000, 1), (std::vector<int16_t>{2, 32767}));
  WavData mono{16000, 1, {0, 100}};
  EXPECT_EQ(ConvertPcm(mono, 16000, 2), (std::vector<int16_t>{0, 0, 100, 100}));
  // Doubling the rate puts the mean, 50, between 0 and 100; the last sample has no successor and
  // is repeated.
  EXPECT_EQ(ConvertPcm(mono, 32000, 1), (std::vector<int16_t>{0, 50, 100, 100}));

  // A chunk claiming more than the file holds is refused.
  std::vector<uint8_t> bad = fmt;
  bad.insert(bad.end(), {'j', 'u', 'n', 'k', 0xFF, 0xFF, 0xFF, 0x7F, 0});
  file = make(bad);
  EXPECT_FALSE(ParseWav(file.data(), file.size(), &w, &error));
  // A data size beyond the end (a killed writer) is cut to whole frames.
  std::vector<uint8_t> cut = fmt;
  // The chunk claims far more than the five bytes that follow. A stereo frame needs four, so 5 and
  // 6 are kept and the lone last byte is dropped.
  cut.insert(cut.end(), {'d', 'a', 't', 'a', 0xFF, 0xFF, 0, 0, 5, 0, 6, 0, 7});
  file = make(cut);
  ASSERT_TRUE(ParseWav(file.data(), file.size(), &w, &error));
  EXPECT_EQ(w.samples, (std::vector<int16_t>{5, 6}));
}

// A capture file is read and converted once per format and shared by the
// streams that play it; a file written again is read again.
TEST(AudioWav, SharedPcmIsReadOncePerFormatAndFollowsTheFile) {
  const std::string path = Temp("shared.wav");
  // A fatal assertion inside the lambda returns only from the lambda, which is why the calls are
  // wrapped in ASSERT_NO_FATAL_FAILURE.
  auto write = [&](std::vector<int16_t> samples) {
    WavWriter w;
    ASSERT_TRUE(w.Open(path, 8000, 1));
    w.Write(samples.data(), samples.size());
    w.Close();
  };
  ASSERT_NO_FATAL_FAILURE(write({0, 100, 200, 300}));
  std::string error;
  auto a = SharedWavPcm(path, 8000, 1, &error);
  ASSERT_TRUE(a) << error;
  EXPECT_EQ(*a, (std::vector<int16_t>{0, 100, 200, 300}));
  auto b = SharedWavPcm(path, 8000, 1, &error);
  // The same pointer, not merely equal samples: the second request was served from the shared
  // copy.
  EXPECT_EQ(a.get(), b.get());
  auto stereo = SharedWavPcm(path, 8000, 2, &error);
  ASSERT_TRUE(stereo) << error;
  EXPECT_NE(stereo.get(), a.get());
  EXPECT_EQ(*stereo, (std::vector<int16_t>{0, 0, 100, 100, 200, 200, 300, 300}));

  // Written again (another size): the new samples; the old copy stays whole
  // for whoever still holds it.
  ASSERT_NO_FATAL_FAILURE(write({7, 8, 9}));
  auto c = SharedWavPcm(path, 8000, 1, &error);
  ASSERT_TRUE(c) << error;
  EXPECT_EQ(*c, (std::vector<int16_t>{7, 8, 9}));
  EXPECT_EQ(*a, (std::vector<int16_t>{0, 100, 200, 300}));

  // The samples are still held by c, but with the file gone a new request must fail and not be
  // answered from memory.
  std::remove(path.c_str());
  EXPECT_FALSE(SharedWavPcm(path, 8000, 1, &error));
  EXPECT_EQ(error, "cannot open " + path);
}

TEST(AudioWav, WriterHeaderIsCurrentAfterEachSecond) {
  const std::string path = Temp("writer.wav");
  WavWriter writer;
  ASSERT_TRUE(writer.Open(path, 8000, 1));
  // One second of audio at 8 kHz. The 100 samples written after it belong to an unfinished second.
  std::vector<int16_t> block(8000, 5);
  writer.Write(block.data(), 8000);
  writer.Write(block.data(), 100);
  // Without a flush, the header comes to cover the first whole second (the
  // writer thread updates it once that second's samples are written).
  WavData w;
  std::string error;
  // The header is updated on another thread, so the file is polled; an early read may fail or come
  // up short, which only means trying again.
  EXPECT_TRUE(qorhs::testing::Eventually([&] { return ReadWavFile(path, &w, &error) && w.samples.size() >= 8000; }))
      << error << " " << w.samples.size();
  // Flush brings the header up to date for the unfinished second as well, while the writer is
  // still open.
  writer.Flush();
  ASSERT_TRUE(ReadWavFile(path, &w, &error)) << error;
  EXPECT_EQ(w.samples.size(), 8100u);
  writer.Close();
}

// The engine's shape: a render and a capture thread waiting on their period
// events while the test advances the clock.
TEST(AudioStreams, EventDrivenThreads) {
  AudioScope scope;
  VirtualClock clock;
  const std::string path = Temp("threads.wav");
  ScopedAudioEndpoints eps("render:Out=wav:" + path + ";capture:In=tone:300");
  std::shared_ptr<Stream> r, c;
  ASSERT_EQ(OpenStream(RenderId(), Format{16000, 1}, 200000, &r), S_OK);
  ASSERT_EQ(OpenStream(CaptureId(), Format{16000, 1}, 200000, &c), S_OK);
  HANDLE re = CreateEventA(nullptr, FALSE, FALSE, nullptr), ce = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  r->SetEventHandle(re);
  c->SetEventHandle(ce);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> captured{0};
  std::vector<int16_t> loop;  // what capture delivered, rendered back
  std::thread capture([&] {
    while (!stop) {
      // The time-out runs on the virtual clock and lets the thread look at stop again when no
      // period event arrives.
      if (WaitForSingleObject(ce, 500) != WAIT_OBJECT_0) continue;
      Packet p;
      // Drains every waiting packet, since an auto-reset event set several times before the thread
      // wakes still wakes it only once.
      while (c->NextPacket(&p) == S_OK) {
        captured += p.frames;
        c->ReleasePacket();
      }
    }
  });
  std::thread render([&] {
    std::vector<int16_t> block(160, 7);
    while (!stop) {
      if (WaitForSingleObject(re, 500) != WAIT_OBJECT_0) continue;
      uint32_t pad = 0;
      r->Padding(&pad);
      // The buffer holds 20 ms, or 320 frames, so with fewer than 160 queued a block of 160 always
      // fits.
      if (pad < 160) r->Write(block.data(), 160, false);
    }
  });
  // Both threads must be waiting before time moves. The same wait after each step keeps them in
  // lockstep with the clock; without it the test could advance past periods they haven't handled.
  ASSERT_TRUE(clock.WaitForBlocked(2));
  r->Start();
  c->Start();
  for (int k = 0; k < 50; ++k) {
    clock.Advance(10);
    ASSERT_TRUE(clock.WaitForBlocked(2));
  }
  // Stalled: no boundaries, so the threads reach their time-outs instead.
  plat::testing::StallEndpoint(CaptureId());
  // Read while both threads are blocked, so the count can't change between this line and the
  // advance.
  const uint64_t before = captured;
  clock.Advance(500);
  ASSERT_TRUE(clock.WaitForBlocked(2));
  EXPECT_EQ(captured.load(), before);
  plat::testing::StallEndpoint(CaptureId(), false);
  // Set before the clock moves: 600 ms exceeds the 500 ms time-out, so both threads wake, see the
  // flag and can be joined.
  stop = true;
  clock.Advance(600);
  capture.join();
  render.join();
  // Fifty periods were played; the bound leaves room for two that capture hadn't delivered.
  EXPECT_GE(before, 48u * 160);
  EXPECT_GE(plat::testing::Rendered(RenderId()), 50u * 160);
  r->Stop();
  c->Stop();
  r.reset();
  c.reset();
  CloseHandle(re);
  CloseHandle(ce);
  EXPECT_EQ(scope.Leaks(), "");
}

TEST(AudioStreams, InvalidatedEndpointFailsItsStreams) {
  AudioScope scope;
  ScopedAudioEndpoints eps("render:Out=null");
  const std::string id = RenderId();
  std::shared_ptr<Stream> s;
  ASSERT_EQ(OpenStream(id, Format{48000, 2}, 0, &s), S_OK);
  // The refused open must leave s untouched, because the checks below go on using the first stream
  // through it.
  EXPECT_EQ(OpenStream(id, Format{11025, 2}, 0, &s), AUDCLNT_E_UNSUPPORTED_FORMAT);
  plat::testing::InvalidateEndpoint(id);
  uint32_t pad;
  EXPECT_EQ(s->Padding(&pad), AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_EQ(s->Start(), AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_TRUE(Endpoints(Flow::kRender, DEVICE_STATE_ACTIVE).empty());
  EXPECT_EQ(Endpoints(Flow::kRender, DEVICE_STATE_NOTPRESENT).size(), 1u);
  std::shared_ptr<Stream> t;
  EXPECT_EQ(OpenStream(id, Format{48000, 2}, 0, &t), AUDCLNT_E_DEVICE_INVALIDATED);
  // An invalidated stream still counts as open until its last reference is dropped.
  EXPECT_NE(scope.Leaks(), "");
  s.reset();
  EXPECT_EQ(scope.Leaks(), "");
}

}  // namespace

namespace audio_stamp {

// A file that can't be opened reads as an empty string, so a missing stamp shows up as a mismatch.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// With ":stamp" a WAV endpoint's file gets "<file>.start": the platform-clock
// time of the stream's first sample and the stream's rate, written at its
// first start; a second run of the same stream keeps it. Without the option
// no such file is written.
TEST(AudioStamp, WavEndpointsWriteTheirFirstSamplesTime) {
  AudioScope scope;
  VirtualClock clock;
  const std::string mic = Temp("stamp-mic.wav"), speaker = Temp("stamp-speaker.wav"), plain = Temp("plain.wav");
  ASSERT_EQ(std::system(("sox -n -r 48000 -c 1 -b 16 " + mic + " synth 0.2 sine 440").c_str()), 0);
  std::remove(plain.c_str());
  // Stamps left by an earlier run would otherwise satisfy the checks, or break the one that
  // expects no stamp.
  for (const std::string& f : {mic, speaker, plain}) std::remove((f + ".start").c_str());
  // Held by pointer so that this configuration can be taken down before the plain one is installed
  // further on.
  auto eps = std::make_unique<ScopedAudioEndpoints>("render:Out=wav:" + speaker + ":stamp;capture:Mic=wav:" + mic +
                                                    ":loop:stamp");
  const struct {
    std::string file;
    bool capture;
  } cases[] = {{mic, true}, {speaker, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::shared_ptr<Stream> s;
    ASSERT_EQ(OpenStream(c.capture ? CaptureId() : RenderId(), Format{48000, 1}, 1000000, &s), S_OK);
    // Separates the opening from the start, so a stamp taken at the opening would be 7 ms off.
    clock.Advance(7);
    // The stamp is in nanoseconds but in steps of 100, so the clock's value is rounded down:
    // 1234567 would become 1234500.
    const uint64_t t0 = clock.NowNs() / 100 * 100;
    ASSERT_EQ(s->Start(), S_OK);
    EXPECT_EQ(ReadText(c.file + ".start"), std::to_string(t0) + " 48000\n");
    // A later run of the stream leaves the first one's time.
    clock.Advance(30);
    s->Stop();
    clock.Advance(30);
    ASSERT_EQ(s->Start(), S_OK);
    EXPECT_EQ(ReadText(c.file + ".start"), std::to_string(t0) + " 48000\n");
    s->Stop();
  }
  // The option is not part of the file's name.
  EXPECT_TRUE(std::filesystem::exists(speaker));
  eps.reset();
  ScopedAudioEndpoints plainEps("render:Out=wav:" + plain);
  std::shared_ptr<Stream> s;
  ASSERT_EQ(OpenStream(RenderId(), Format{48000, 1}, 1000000, &s), S_OK);
  ASSERT_EQ(s->Start(), S_OK);
  s->Stop();
  s.reset();
  EXPECT_TRUE(std::filesystem::exists(plain));
  EXPECT_FALSE(std::filesystem::exists(plain + ".start"));
}

}  // namespace audio_stamp

namespace {

// Beep renders its tone on the default render endpoint: 200 ms of 440 Hz,
// returning once it has played; a frequency out of range renders nothing;
// the record of calls keeps only the last ones.
TEST(AudioBeep, RendersTheToneOnTheDefaultEndpoint) {
  AudioScope scope;
  VirtualClock clock;
  // Beep blocks until its tone has played and no other thread moves the clock here, so its own
  // sleeps have to advance the time.
  clock.set_sleep_advances(true);
  const std::string path = Temp("beep.wav");
  ScopedAudioEndpoints eps("render:Speakers=wav:" + path);
  plat::testing::ClearBeeps();
  const uint64_t before = clock.NowNs();
  ASSERT_TRUE(Beep(440, 200));
  EXPECT_GE(clock.NowNs() - before, 200'000'000u);
  // Cleared first, so the error code read below can only come from the refused call.
  SetLastError(0);
  EXPECT_FALSE(Beep(20, 200));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(scope.Leaks(), "");
  WavData wav;
  std::string error;
  ASSERT_TRUE(ReadWavFile(path, &wav, &error)) << error;
  ASSERT_GT(wav.channels, 0);
  const size_t frames = wav.samples.size() / wav.channels;
  // A fifth of a second in frames. This also shows that the refused call added nothing to the
  // file.
  EXPECT_EQ(frames, size_t{wav.rate} / 5);  // 200 ms, no more
  size_t crossings = 0;
  int peak = 0;
  for (size_t f = 1; f < frames; ++f) {
    const int16_t a = wav.samples[(f - 1) * wav.channels], b = wav.samples[f * wav.channels];
    // Counts upward zero crossings, one for each cycle: 440 Hz over 0.2 s gives about 88, and the
    // tolerance of 10 Hz allows for two more or fewer.
    crossings += a < 0 && b >= 0;
    peak = std::max(peak, std::abs(static_cast<int>(b)));
  }
  EXPECT_NEAR(crossings / 0.2, 440.0, 10.0);
  EXPECT_NEAR(peak, 16384, 100);
  // Calls with zero duration are recorded too. Of the hundred frequencies from 1000 to 1099 the
  // last 64 remain, so the oldest one kept is 1036.
  for (int i = 0; i < 100; ++i) Beep(1000 + i, 0);
  const auto beeps = plat::testing::Beeps();
  ASSERT_EQ(beeps.size(), 64u);
  EXPECT_EQ(beeps.back().frequency, 1099u);
  EXPECT_EQ(beeps.front().frequency, 1036u);
}

}  // namespace
