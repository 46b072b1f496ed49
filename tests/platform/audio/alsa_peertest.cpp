// The ALSA backend against libasound's own `file` PCM (over `null`): what a stream renders lands in the
// output file, the input file comes back as capture packets; stalls, xruns
// and a vanished device; refusal under the virtual clock.
#include <gtest/gtest.h>
#include <plat/audio.h>
#include <plat/handles.h>
#include <plat/testing/audio.h>
#include <plat/testing/clock.h>
#include <plat/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testing/alsa_pcm.h"
#include "testing/needs.h"
#include "testing/sox.h"

namespace {

using namespace plat::audio;
using plat::testing::AudioScope;
using plat::testing::ScopedAudioEndpoints;
using qorhs::testing::RunSox;
using qorhs::testing::SoxValue;
using qorhs::testing::TestFile;

std::vector<char> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(f), {});
}

class AlsaBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    QORHS_NEED_PROGRAMS("sox");
    out_ = TestFile("out.raw");
    in_ = TestFile("in.raw");
    std::filesystem::remove(out_);
    pcm_ = qorhs::testing::FilePcm(out_, in_);
  }
  std::string Id(Flow flow) {
    std::string id;
    EXPECT_EQ(DefaultEndpoint(flow, kConsole, &id), S_OK);
    return id;
  }
  AudioScope scope_;
  std::string out_, in_, pcm_;
};

// Feeds a render stream period by period on its event, as an engine does:
// a 1 kHz tone at half scale, until `stop`; `pauseAfter` periods in, the
// feeder stalls for `pauseMs`.
struct Feeder {
  std::shared_ptr<Stream> stream;
  HANDLE event = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> fed{0};
  int pauseAfter = -1, pauseMs = 0;
  uint64_t n = 0;
  std::thread t;
  void Run() {
    t = std::thread([this] {
      const uint32_t rate = stream->format().rate, ch = stream->format().channels;
      std::vector<int16_t> buf;
      while (!stop) {
        if (::WaitForSingleObject(event, 200) != WAIT_OBJECT_0) continue;
        if (fed == pauseAfter) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        uint32_t padding = 0;
        if (stream->Padding(&padding) != S_OK) break;
        const uint32_t frames = stream->BufferFrames() - padding;
        buf.resize(size_t{frames} * ch);
        for (uint32_t i = 0; i < frames; ++i, ++n)
          for (uint32_t c = 0; c < ch; ++c)
            buf[i * ch + c] = static_cast<int16_t>(std::lround(16000 * std::sin(2 * M_PI * 1000.0 * n / rate)));
        if (stream->Write(buf.data(), frames, false) != S_OK) break;
        ++fed;
      }
    });
  }
  ~Feeder() {
    stop = true;
    if (t.joinable()) t.join();
    ::CloseHandle(event);
  }
};

TEST_F(AlsaBackend, EndpointsComeFromTheConfigurationWithStableIds) {
  const auto ids = plat::testing::AudioEndpointIds("render:Out=alsa:" + pcm_ + ";capture:In=alsa:" + pcm_);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids, plat::testing::AudioEndpointIds("render:Other name=alsa:" + pcm_ + ";capture:In=alsa:" + pcm_))
      << "ids follow the PCM name";
  EXPECT_EQ(ids[0].rfind("{0.0.0.00000000}.{", 0), 0u);
  EXPECT_EQ(ids[1].rfind("{0.0.1.00000000}.{", 0), 0u);

  ScopedAudioEndpoints eps("render:Out=alsa:" + pcm_ + ";render:Gone=alsa:no_such_pcm");
  const auto active = Endpoints(Flow::kRender, DEVICE_STATE_ACTIVE);
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].backend, "alsa");
  EXPECT_EQ(active[0].name, "Out");
  EXPECT_TRUE(FormatSupported(active[0].id, Format{48000, 1}));
  const auto absent = Endpoints(Flow::kRender, DEVICE_STATE_NOTPRESENT);
  ASSERT_EQ(absent.size(), 1u);
  EXPECT_EQ(absent[0].name, "Gone");
  std::shared_ptr<Stream> s;
  EXPECT_EQ(OpenStream(absent[0].id, Format{48000, 1}, 0, &s), AUDCLNT_E_DEVICE_INVALIDATED);

  // The word `alsa`: the default PCM of both flows first.
  ScopedAudioEndpoints word("alsa");
  const auto render = Endpoints(Flow::kRender, DEVICE_STATEMASK_ALL);
  const auto capture = Endpoints(Flow::kCapture, DEVICE_STATEMASK_ALL);
  ASSERT_FALSE(render.empty());
  ASSERT_FALSE(capture.empty());
  EXPECT_EQ(render[0].name, "Default");
  EXPECT_EQ(capture[0].name, "Default");
}

// 1 kHz at half scale for about a second: the file holds the tone, its
// length the run time, and nothing ran short.
TEST_F(AlsaBackend, RenderedToneLandsInTheFilePacedByTheClock) {
  ScopedAudioEndpoints eps("render:Out=alsa:" + pcm_);
  const std::string id = Id(Flow::kRender);
  Feeder f;
  ASSERT_EQ(OpenStream(id, Format{48000, 1}, 400000, &f.stream), S_OK);
  f.stream->SetEventHandle(f.event);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(f.stream->Start(), S_OK);
  f.Run();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_EQ(f.stream->Stop(), S_OK);
  const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.stop = true;
  f.t.join();
  uint64_t played = 0;
  ASSERT_EQ(f.stream->Position(&played, nullptr), S_OK);
  f.stream.reset();

  const auto bytes = ReadAll(out_);
  const double frames = static_cast<double>(bytes.size()) / 2;
  EXPECT_EQ(frames, static_cast<double>(played));
  // The length follows the run time: never ahead of it, and behind it only
  // by what a starved stream thread had not caught up with at the stop.
  EXPECT_LE(frames, ran * 48000);
  EXPECT_GE(frames, (ran - 0.25) * 48000) << "the length follows the run time";
  EXPECT_EQ(plat::testing::Xruns(id), 0u);
  std::string out;
  ASSERT_TRUE(RunSox("sox -t raw -r 48000 -e signed -b 16 -c 1 " + out_ + " -n trim 0.05 0.8 stat", &out)) << out;
  EXPECT_NEAR(SoxValue(out, "Rough\\s+frequency:"), 1000, 5);
  EXPECT_NEAR(SoxValue(out, "Maximum\\s+amplitude:"), 16000.0 / 32768, 0.01);
  EXPECT_TRUE(scope_.Leaks().empty()) << scope_.Leaks();
}

// Nothing is written: the device plays counted silence, and the padding a
// producer reads stays at zero throughout, so a write sized from it always
// fits (silence is booked as played in the same step that plays it).
TEST_F(AlsaBackend, UnfedStreamNeverShowsPadding) {
  ScopedAudioEndpoints eps("render:Out=alsa:" + pcm_);
  const std::string id = Id(Flow::kRender);
  std::shared_ptr<Stream> s;
  ASSERT_EQ(OpenStream(id, Format{48000, 1}, 200000, &s), S_OK);
  ASSERT_EQ(s->Start(), S_OK);
  uint32_t most = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until) {
    uint32_t padding = 0;
    ASSERT_EQ(s->Padding(&padding), S_OK);
    most = std::max(most, padding);
  }
  ASSERT_EQ(s->Stop(), S_OK);
  EXPECT_EQ(most, 0u);
  EXPECT_GE(plat::testing::Underruns(id), 48000u * 200 / 1000) << "the silence was played and counted";
}

// The feeder stops for 200 ms: the stream plays silence, counts it as an
// underrun, and goes on afterwards without a device xrun.
TEST_F(AlsaBackend, StalledProducerPlaysCountedSilence) {
  ScopedAudioEndpoints eps("render:Out=alsa:" + pcm_);
  const std::string id = Id(Flow::kRender);
  Feeder f;
  f.pauseAfter = 20;
  f.pauseMs = 200;
  ASSERT_EQ(OpenStream(id, Format{48000, 1}, 300000, &f.stream), S_OK);
  f.stream->SetEventHandle(f.event);
  ASSERT_EQ(f.stream->Start(), S_OK);
  f.Run();
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  const int fedBefore = f.fed;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(f.stream->Stop(), S_OK);
  f.stop = true;
  f.t.join();
  EXPECT_GT(f.fed.load(), fedBefore) << "feeding went on after the stall";
  const uint64_t under = plat::testing::Underruns(id);
  // 200 ms minus what the 30 ms buffer held; a loaded machine may add late
  // periods (a starved feeder), never the whole 1.1 s run.
  EXPECT_GE(under, 48000u * 150 / 1000);
  EXPECT_LT(under, 48000u * 1000 / 1000);
  EXPECT_EQ(plat::testing::Xruns(id), 0u);
  // The silence is in the file: a run of zero samples at least 150 ms long.
  const auto bytes = ReadAll(out_);
  const auto* s = reinterpret_cast<const int16_t*>(bytes.data());
  size_t longest = 0, run = 0;
  for (size_t i = 0; i < bytes.size() / 2; ++i) {
    run = s[i] == 0 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  EXPECT_GE(longest, 48000u * 150 / 1000);
}

// An injected -EPIPE is recovered and counted; an injected -ENODEV ends the
// stream and makes the endpoint not present.
TEST_F(AlsaBackend, XrunIsRecoveredAndAVanishedDeviceEndsTheStream) {
  ScopedAudioEndpoints eps("render:Out=alsa:" + pcm_);
  const std::string id = Id(Flow::kRender);
  Feeder f;
  ASSERT_EQ(OpenStream(id, Format{48000, 2}, 300000, &f.stream), S_OK);
  f.stream->SetEventHandle(f.event);
  ASSERT_EQ(f.stream->Start(), S_OK);
  f.Run();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  plat::testing::InjectDeviceError(id, -EPIPE);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(plat::testing::Xruns(id), 1u);
  const int fed = f.fed;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GT(f.fed.load(), fed) << "playback went on after the recovery";

  plat::testing::InjectDeviceError(id, -ENODEV);
  uint32_t padding = 0;
  HRESULT hr = S_OK;
  for (int i = 0; i < 200 && hr == S_OK; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    hr = f.stream->Padding(&padding);
  }
  EXPECT_EQ(hr, AUDCLNT_E_DEVICE_INVALIDATED);
  f.t.join();  // the feeder's next call failed and it left
  EXPECT_EQ(f.stream->Start(), AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_EQ(Endpoints(Flow::kRender, DEVICE_STATE_ACTIVE).size(), 0u);
  EXPECT_EQ(Endpoints(Flow::kRender, DEVICE_STATE_NOTPRESENT).size(), 1u);
}

// The input file comes back in whole packets, sample for sample, positions
// counting from 0.
TEST_F(AlsaBackend, CaptureHandsTheInputFileOnSampleExact) {
  std::vector<int16_t> input(48000 / 2 * 2);
  std::mt19937 rng(7);
  for (auto& v : input) v = static_cast<int16_t>(rng());
  std::ofstream(in_, std::ios::binary).write(reinterpret_cast<const char*>(input.data()),
                                              static_cast<std::streamsize>(input.size() * 2));
  ScopedAudioEndpoints eps("capture:In=alsa:" + pcm_);
  const std::string id = Id(Flow::kCapture);
  std::shared_ptr<Stream> s;
  // A buffer of 10 s: the clock paces capture whether or not this thread
  // gets the processor, and a busy machine must not make it drop packets.
  ASSERT_EQ(OpenStream(id, Format{48000, 2}, 100000000, &s), S_OK);
  HANDLE ev = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
  s->SetEventHandle(ev);
  ASSERT_EQ(s->Start(), S_OK);
  std::vector<int16_t> got;
  uint64_t expectPos = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (got.size() < input.size() && std::chrono::steady_clock::now() < until) {
    ::WaitForSingleObject(ev, 100);
    Packet p;
    while (s->NextPacket(&p) == S_OK && p.frames > 0) {
      EXPECT_EQ(p.devicePosition, expectPos);
      EXPECT_EQ(p.flags, 0u);
      expectPos += p.frames;
      got.insert(got.end(), p.data, p.data + size_t{p.frames} * 2);
      ASSERT_EQ(s->ReleasePacket(), S_OK);
    }
  }
  ASSERT_EQ(s->Stop(), S_OK);
  ::CloseHandle(ev);
  ASSERT_GE(got.size(), input.size());
  got.resize(input.size());
  EXPECT_TRUE(got == input) << "the input file reached the packets unchanged";
}

TEST_F(AlsaBackend, RefusedUnderTheVirtualClock) {
  ScopedAudioEndpoints eps("render:Out=alsa:" + pcm_);
  std::shared_ptr<Stream> s;
  ASSERT_EQ(OpenStream(Id(Flow::kRender), Format{48000, 1}, 0, &s), S_OK);
  plat::testing::VirtualClock clock;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(s->Start(), AUDCLNT_E_SERVICE_NOT_RUNNING);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("real time only"), std::string::npos) << log;
}

}  // namespace
