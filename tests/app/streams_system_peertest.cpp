// Through the real container (the probe application, tests/app/probe):
// QORRadio loads an MP3 and a WMA from a python3 HTTP server on 127.0.0.1
// while the server still holds most of the file back, then plays it into a
// WAV render endpoint; an https server whose certificate is not trusted is
// refused. The firewall member leaves the firewall profile on with the
// program authorised, and a resume from sleep that the test drives through
// the clocks reaches the page's QOROnSystemResume once.
#include "app/probe_run.h"

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/held_media_server.h"
#include "testing/needs.h"
#include "testing/tone_measure.h"

namespace appcalls {
namespace {

bool Holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The first channel of a 16-bit WAV file's data, from its "data" chunk.
std::vector<int16_t> WavFirstChannel(const std::string& path, uint32_t* rate) {
  const std::string bytes = ReadFile(path);
  std::vector<int16_t> out;
  uint16_t channels = 0;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    uint32_t size;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    const size_t body = at + 8;
    if (bytes.compare(at, 4, "fmt ") == 0 && body + 16 <= bytes.size()) {
      std::memcpy(&channels, bytes.data() + body + 2, 2);
      std::memcpy(rate, bytes.data() + body + 4, 4);
    } else if (bytes.compare(at, 4, "data") == 0 && channels > 0) {
      const size_t n = std::min<size_t>(size, bytes.size() - body) / 2;
      for (size_t i = 0; i + channels <= n; i += channels) {
        int16_t v;
        std::memcpy(&v, bytes.data() + body + i * 2, 2);
        out.push_back(v);
      }
      break;
    }
    at = body + size + (size & 1);
  }
  return out;
}

void StreamThroughRadio(const std::string& name, const std::string& codec, int hz) {
  QORHS_NEED_PROGRAMS("ffmpeg", "python3");
  ProbeRun run("streams");
  const std::string media = run.dir() + "/" + name;
  const std::string cmd = "timeout 60 ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=" +
                          std::to_string(hz) + ":sample_rate=44100:duration=20 -ac 1 -c:a " + codec +
                          " -b:a 64k " + media;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  // The server sends 32 KiB of the file's 160 KiB, then holds the rest until
  // the page has loaded it.
  qorhs::testing::HeldMediaServer server(run.dir(), media, 32768);
  ASSERT_GT(server.port(), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/" + name;
  run.Start(
      "var r = new QORRadio();\n"
      "r.QOROnStateChange = function (state) { note('change [' + state + ']'); };\n"
      "var res = r.Load('" + url + "', 0);\n"
      "note('load ' + res.Success + ' ' + res.PCMChannels + ' ' + res.PCMSamplesPerSecond);\n"
      "setTimeout(function () {\n"
      "  note('play ' + r.Play().Success + ' [' + r.State + ']');\n"
      "  setTimeout(function () { note('close ' + r.Close().Success); finish(42); }, 3000);\n"
      "}, 1500);\n");
  ASSERT_TRUE(WaitFor([&] { return Holds(run.Notes(), "load "); }, 15000)) << run.Notes();
  // Load returned before the file was read through: the server still holds.
  EXPECT_FALSE(Holds(server.Notes(), "sent")) << server.Notes();
  server.Go();
  ASSERT_EQ(run.Wait(60000), 42) << run.Notes() << run.Output();
  const std::string notes = run.Notes();
  EXPECT_TRUE(Holds(notes, "load true 1 44100\n")) << notes;
  EXPECT_TRUE(Holds(notes, "change [ loaded ]\n")) << notes;
  EXPECT_TRUE(Holds(notes, "play true [ loaded playing ]\n")) << notes;
  EXPECT_TRUE(Holds(notes, "close true\n")) << notes;
  uint32_t rate = 0;
  std::vector<int16_t> out = WavFirstChannel(run.dir() + "/out.wav", &rate);
  EXPECT_EQ(rate, 44100u);
  size_t first = 0, last = out.size();
  while (first < last && out[first] == 0) ++first;
  while (last > first && out[last - 1] == 0) --last;
  // About three seconds played before Close.
  ASSERT_GE(last - first, 2u * 44100) << "played";
  const std::vector<int16_t> middle(out.begin() + static_cast<long>(first + 22050),
                                    out.begin() + static_cast<long>(first + 22050 + 44100));
  EXPECT_NEAR(qorhs::testing::StrongestFrequency(middle, 44100, hz - 100, hz + 100), hz, 2);
}

TEST(StreamsApp, Mp3FromAnHttpServerPlaysThroughRadio) { StreamThroughRadio("tone.mp3", "libmp3lame", 880); }

TEST(StreamsApp, WmaFromAnHttpServerPlaysThroughRadio) { StreamThroughRadio("tone.wma", "wmav2", 660); }

TEST(StreamsApp, UntrustedHttpsServerIsRefused) {
  QORHS_NEED_PROGRAMS("ffmpeg", "python3", "openssl");
  ProbeRun run("streams");
  const std::string media = run.dir() + "/tone.mp3";
  const std::string make = "timeout 60 ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:"
                           "sample_rate=44100:duration=2 -ac 1 -c:a libmp3lame -b:a 64k " + media;
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  const std::string cert = run.dir() + "/cert.pem", key = run.dir() + "/key.pem";
  const std::string cmd = "timeout 60 openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + cert +
                          " -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  qorhs::testing::HeldMediaServer server(run.dir(), media, 1 << 20, cert, key);
  ASSERT_GT(server.port(), 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/tone.mp3";
  run.Start("var r = new QORRadio();\n"
            "var res = r.Load('" + url + "', 0);\n"
            "note('load ' + res.Success + ' ' + res.PCMChannels + ' [' + r.State + ']');\n"
            "note('play ' + r.Play().Success);\n"
            "finish(42);\n");
  ASSERT_EQ(run.Wait(60000), 42) << run.Notes() << run.Output();
  EXPECT_TRUE(Holds(run.Notes(), "load false 0 []\n")) << run.Notes();
  EXPECT_TRUE(Holds(run.Notes(), "play false\n")) << run.Notes();
  EXPECT_EQ(server.Notes(), "") << "nothing was served";
}

TEST(StreamsApp, FirewallMemberLeavesTheFirewallOnWithTheProgramAuthorised) {
  ProbeRun run("streams");
  const std::string profile = run.dir() + "/firewall.txt";
  WriteFile(profile, "off\n");
  run.Start("note('add ' + external.QORHSRegisterToSystemFirewall('C:\\\\apps\\\\probe.exe', 'Probe', true));\n"
            "finish(42);\n",
            {{"QORHS_FIREWALL_FILE", profile}});
  ASSERT_EQ(run.Wait(60000), 42) << run.Notes() << run.Output();
  EXPECT_TRUE(Holds(run.Notes(), "add 0\n")) << run.Notes();
  EXPECT_EQ(ReadFile(profile), "on\nauthorized c:\\apps\\probe.exe\nport 80/6 WWW\n");
}

TEST(StreamsApp, ResumeFromSleepReachesThePageOnce) {
  ProbeRun run("streams");
  const std::string slept = run.dir() + "/slept.txt";
  run.Start("var resumed = 0;\n"
            "function QOROnSystemResume() { note('resume ' + (++resumed)); }\n"
            "note('ready');\n"
            "setTimeout(function () { finish(42); }, 6000);\n",
            {{"QORHS_SLEEP_FILE", slept}});
  ASSERT_TRUE(WaitFor([&] { return Holds(run.Notes(), "ready\n"); }, 20000)) << run.Notes();
  // Let the watcher take its first look at the clocks, then the machine
  // "sleeps" 30 s: the boot-time clock jumps ahead of the monotonic one.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  WriteFile(slept, "30\n");
  ASSERT_EQ(run.Wait(60000), 42) << run.Notes() << run.Output();
  const std::string notes = run.Notes();
  EXPECT_TRUE(Holds(notes, "resume 1\n")) << notes;
  EXPECT_FALSE(Holds(notes, "resume 2")) << notes;
}

}  // namespace
}  // namespace appcalls
