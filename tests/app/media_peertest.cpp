// Sound through the real container (the probe application, tests/app/probe):
// QORBeep renders its tone on the render endpoint, and QORRadio plays a WMA
// and an MP3 file that ffmpeg makes into a WAV render endpoint, reporting its
// states to the page; a play job's end reaches the page as
// QOROnPlaySoundFinalize; the endpoint's file keeps every play, two at once
// mixed. A ring tone and a radio started inside onload get
// their events to the page once it is ready. A request that waits on the instance channel while
// the page's window goes gets its answer, and the container ends at once.
// The page's HTTP server answers a head sent a byte at a time and refuses
// one over the 64 KiB limit.
#include "app/probe_run.h"

#include <algorithm>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/needs.h"
#include "testing/tone_measure.h"

namespace appcalls {
namespace {

// A 16-bit PCM WAV file: its rate, channels and samples (interleaved).
struct Wav {
  uint32_t rate = 0;
  uint16_t channels = 0;
  std::vector<int16_t> samples;
};

bool ReadWav(const std::string& path, Wav* out) {
  const std::string bytes = ReadFile(path);
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return false;
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const uint32_t size = u32(at + 4);
    const size_t body = at + 8;
    if (bytes.compare(at, 4, "fmt ") == 0 && size >= 16 && body + 16 <= bytes.size()) {
      std::memcpy(&out->channels, bytes.data() + body + 2, 2);
      out->rate = u32(body + 4);
    } else if (bytes.compare(at, 4, "data") == 0) {
      const size_t n = std::min<size_t>(size, bytes.size() - body) / 2;
      out->samples.resize(n);
      std::memcpy(out->samples.data(), bytes.data() + body, n * 2);
      return out->rate != 0 && out->channels != 0;
    }
    at = body + size + (size & 1);
  }
  return false;
}

// The first channel of the stretch of non-zero samples.
std::vector<int16_t> Sounding(const Wav& wav) {
  std::vector<int16_t> mono;
  for (size_t i = 0; i + wav.channels <= wav.samples.size(); i += wav.channels) mono.push_back(wav.samples[i]);
  size_t first = 0, last = mono.size();
  while (first < last && mono[first] == 0) ++first;
  while (last > first && mono[last - 1] == 0) --last;
  return std::vector<int16_t>(mono.begin() + static_cast<long>(first), mono.begin() + static_cast<long>(last));
}

// The WAV file a probe run rendered.
Wav Rendered(const ProbeRun& run) {
  Wav wav;
  EXPECT_TRUE(ReadWav(run.dir() + "/out.wav", &wav)) << run.dir();
  return wav;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(MediaApp, BeepRendersItsToneOnTheEndpoint) {
  ProbeRun run;
  ASSERT_EQ(run.Run("note('beep ' + external.QORBeep(440, 200, 0));\n"
                    "note('refused ' + external.QORBeep(20, 200, 0));\n"
                    "finish(42);\n"),
            42)
      << run.Notes() << run.Output();
  EXPECT_TRUE(Has(run.Notes(), "beep 0\n")) << run.Notes();
  EXPECT_TRUE(Has(run.Notes(), "refused 2\n")) << run.Notes();
  const Wav wav = Rendered(run);
  const std::vector<int16_t> tone = Sounding(wav);
  // 200 ms of tone (its first and last sample may fall on zero).
  EXPECT_NEAR(static_cast<double>(tone.size()), wav.rate * 0.2, 3.0);
  EXPECT_NEAR(qorhs::testing::StrongestFrequency(tone, wav.rate, 400, 480), 440, 2);
}

// Load, the volume, Play, Pause, Stop and Close of QORRadio on a file that
// ffmpeg makes, with the state changes the page's handler receives; the
// endpoint's WAV holds the file's tone.
void PlayThroughRadio(const std::string& name, const std::string& codec, int hz) {
  QORHS_NEED_PROGRAMS("ffmpeg");
  ProbeRun run;
  const std::string cmd = "timeout 60 ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=" +
                          std::to_string(hz) + ":sample_rate=44100:duration=1.5 -ac 1 -c:a " + codec +
                          " -b:a 64k " + run.App(name);
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const std::string steps =
      "var r = new QORRadio();\n"
      "note('fresh [' + r.State + ']');\n"
      "r.QOROnStateChange = function (state, player) { note('change [' + state + '] ' + (player === r)); };\n"
      "var res = r.Load(home + '" + name + "', 0);\n"
      "note('load ' + res.Success + ' ' + res.PCMChannels + ' ' + res.PCMBitsPerSample + ' ' +\n"
      "     res.PCMSamplesPerSecond + ' ' + res.PCMBytesPerSecond);\n"
      "r.Volume = 50;\n"
      "note('volume ' + Math.round(r.Volume * 100) / 100);\n"
      "note('play ' + r.Play().Success + ' [' + r.State + ']');\n"
      "setTimeout(function () {\n"
      "  note('pause ' + r.Pause().Success + ' [' + r.State + ']');\n"
      "  note('stop ' + r.Stop().Success + ' [' + r.State + ']');\n"
      "  setTimeout(function () { note('close ' + r.Close().Success); finish(42); }, 500);\n"
      "}, 2500);\n";
  ASSERT_EQ(run.Run(steps), 42) << run.Notes() << run.Output();
  const std::string notes = run.Notes();
  EXPECT_TRUE(Has(notes, "fresh []\n")) << notes;
  EXPECT_TRUE(Has(notes, "load true 1 16 44100 88200\n")) << notes;
  EXPECT_TRUE(Has(notes, "volume 50.12\n")) << notes;
  EXPECT_TRUE(Has(notes, "play true [ loaded playing ]\n")) << notes;
  EXPECT_TRUE(Has(notes, "pause true [ loaded paused ]\n")) << notes;
  EXPECT_TRUE(Has(notes, "stop true [ loaded ]\n")) << notes;
  EXPECT_TRUE(Has(notes, "close true\n")) << notes;
  // The handler saw each change, with the player itself.
  EXPECT_TRUE(Has(notes, "change [ loaded ] true\n")) << notes;
  EXPECT_TRUE(Has(notes, "change [ loaded playing ] true\n")) << notes;
  EXPECT_TRUE(Has(notes, "change [ loaded paused ] true\n")) << notes;
  const Wav wav = Rendered(run);
  EXPECT_EQ(wav.rate, 44100u);
  const std::vector<int16_t> tone = Sounding(wav);
  ASSERT_GE(tone.size(), 44100u) << "the whole file played";
  const std::vector<int16_t> middle(tone.begin() + 11025, tone.begin() + 11025 + 22050);
  EXPECT_NEAR(qorhs::testing::StrongestFrequency(middle, 44100, hz - 50, hz + 50), hz, 2);
  // At half the volume: a -6 dB sine of the file's -18 dB.
  int peak = 0;
  for (int16_t v : middle) peak = std::max(peak, std::abs(static_cast<int>(v)));
  EXPECT_GT(peak, 1500);
  EXPECT_LT(peak, 2600);
}

// Sound started inside onload, before the page is ready for calls: the
// events it raises meanwhile wait for the page instead of being lost. A ring
// tone played from onload (the call returns once it has played) ends with
// QOROnPlayRTTTLFinalize, and a QORRadio loaded and played from onload tells
// its handler both state changes, in order.
TEST(MediaApp, EventsOfSoundStartedInOnloadReachThePage) {
  QORHS_NEED_PROGRAMS("ffmpeg");
  struct Case {
    std::string name, onload, wanted;
  };
  const Case cases[] = {
      {"ring tone",
       "function QOROnPlayRTTTLFinalize(h) { note('finalize ' + typeof h); }\n"
       "var rtttl = new VBArray(external.QORPlayRTTTL(null, 0, 'two:d=8,o=6,b=180:c,e', '', 0, 0, 0, 1.0, 0))"
       ".toArray();\n"
       "note('rtttl ' + rtttl[0]);\n",
       "rtttl 0\nfinalize object\n"},
      {"radio",
       "var radio = new QORRadio();\n"
       "radio.QOROnStateChange = function (state, player) { note('change [' + state + '] ' + (player === radio)); };\n"
       "note('load ' + radio.Load(home + 'tone.mp3', 0).Success);\n"
       "note('play ' + radio.Play().Success);\n",
       "load true\nplay true\nchange [ loaded ] true\nchange [ loaded playing ] true\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeRun run;
    const std::string cmd = "timeout 60 ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=660:"
                            "sample_rate=44100:duration=1 -ac 1 -c:a libmp3lame -b:a 64k " +
                            run.App("tone.mp3");
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    WriteFile(run.App("onload.js"), c.onload);
    // Once every wanted line is there (or after 30 s) the run ends.
    run.Start("var wanted = " + ::testing::PrintToString(c.wanted) + ";\n"
              "var started = new Date().getTime();\n"
              "(function check() {\n"
              "  var text = lines.join('\\n') + '\\n';\n"
              "  if (text.indexOf(wanted) >= 0) { finish(42); return; }\n"
              "  if (new Date().getTime() - started > 30000) { note('gave up'); finish(5); return; }\n"
              "  setTimeout(check, 100);\n"
              "})();\n");
    EXPECT_EQ(run.Wait(240000), 42) << run.Notes() << run.Output();
    EXPECT_TRUE(Has(run.Notes(), c.wanted)) << run.Notes();
  }
}

// Play jobs on the endpoint: an asynchronous WAV play ends with
// QOROnPlaySoundFinalize reaching the page (an MP3 job sends no end event),
// and an MP3 job then plays its tone through the media file graph.
TEST(MediaApp, PlayJobsEndWithTheFinalizeEventAndPlayMp3) {
  QORHS_NEED_PROGRAMS("ffmpeg");
  ProbeRun run;
  for (const std::string& made : {"-ac 1 -c:a libmp3lame -b:a 64k " + run.App("tone.mp3"),
                                  "-ac 1 -c:a pcm_s16le " + run.App("tone.wav")}) {
    const std::string hz = made.find("mp3") != std::string::npos ? "880" : "440";
    const std::string cmd = "timeout 60 ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=" + hz +
                            ":sample_rate=44100:duration=1 " + made;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  ASSERT_EQ(run.Run("function QOROnPlaySoundFinalize(h) {\n"
                    "  note('finalize ' + typeof h);\n"
                    "  mp3 = new VBArray(external.QORPlaySound(null, 0, home + 'tone.mp3', '', 0, 0, 0, 1, 1)).toArray();\n"
                    "  note('mp3 ' + mp3[0]);\n"
                    "  setTimeout(function () { finish(42); }, 2500);\n"
                    "}\n"
                    "var mp3 = null;  // holds the MP3 job while it plays\n"
                    "var w = new VBArray(external.QORPlaySound(null, 0, home + 'tone.wav', '', 0, 0, 0, 1, 1)).toArray();\n"
                    "note('wav ' + w[0]);\n"
                    "setTimeout(function () { note('no finalize'); finish(5); }, 15000);\n"),
            42)
      << run.Notes() << run.Output();
  EXPECT_TRUE(Has(run.Notes(), "wav 0\nfinalize object\nmp3 0\n")) << run.Notes();
  // The endpoint's file holds both plays: the WAV's tone, then the MP3's.
  // (A stream that ran dry for a few milliseconds on a loaded machine blurs
  // a tone's frequency by a few hertz, not by the octave between them.)
  const Wav wav = Rendered(run);
  const std::vector<int16_t> tone = Sounding(wav);
  const long quarter = static_cast<long>(wav.rate / 4);
  ASSERT_GE(tone.size(), static_cast<size_t>(quarter * 7));
  const std::vector<int16_t> first(tone.begin() + quarter, tone.begin() + quarter * 3);
  EXPECT_NEAR(qorhs::testing::StrongestFrequency(first, wav.rate, 300, 1000), 440, 10);
  const std::vector<int16_t> last(tone.end() - quarter * 3, tone.end() - quarter);
  EXPECT_NEAR(qorhs::testing::StrongestFrequency(last, wav.rate, 300, 1000), 880, 10);
}

// Two sounds played at once both stay in the WAV endpoint's file, mixed:
// in the twentieths of a second of their middle each tone stands at its
// level, none louder. (On a loaded machine a stream may run dry in some of
// them, so the typical window counts: a sound missing from the file leaves
// a hundredth of its level.)
TEST(MediaApp, TwoSoundsAtOnceAreMixedInTheEndpointsFile) {
  QORHS_NEED_PROGRAMS("sox");
  ProbeRun run;
  for (const char* made : {"low.wav synth 3 sine 440", "high.wav synth 3 sine 1000"}) {
    const std::string cmd = "sox -n -r 48000 -c 1 -b 16 " + run.App(made) + " vol 0.3";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  ASSERT_EQ(run.Run("var low = new VBArray(external.QORPlaySound(null, 0, home + 'low.wav', '', 0, 0, 0, 1, 1))"
                    ".toArray();\n"
                    "var high = new VBArray(external.QORPlaySound(null, 0, home + 'high.wav', '', 0, 0, 0, 1, 1))"
                    ".toArray();\n"
                    "note('low ' + low[0] + ' high ' + high[0]);\n"
                    "setTimeout(function () { finish(42); }, 4500);\n"),
            42)
      << run.Notes() << run.Output();
  EXPECT_TRUE(Has(run.Notes(), "low 0 high 0\n")) << run.Notes();
  const Wav wav = Rendered(run);
  const std::vector<int16_t> tone = Sounding(wav);
  const size_t window = wav.rate / 20;
  ASSERT_GE(tone.size(), size_t{wav.rate} * 2) << "seconds of sound: " << static_cast<double>(tone.size()) / wav.rate;
  const double level = 0.3 * 32767;
  for (const double hz : {440.0, 1000.0}) {
    std::vector<double> amplitudes;
    std::string levels;
    for (size_t at = wav.rate / 2; at + window <= tone.size() - wav.rate / 2; at += window) {
      amplitudes.push_back(qorhs::testing::GoertzelAmplitude(tone.data() + at, window, wav.rate, hz));
      EXPECT_LT(amplitudes.back(), level * 1.2) << hz << " Hz at " << at;
      levels += std::to_string(static_cast<int>(amplitudes.back())) + " ";
    }
    ASSERT_GE(amplitudes.size(), 20u);
    std::sort(amplitudes.begin(), amplitudes.end());
    EXPECT_GT(amplitudes[amplitudes.size() / 2], level * 0.6) << hz << " Hz: " << levels;
  }
}

// A 6 s MP3 at 128 kbit/s played from disk sounds for all of its 6 s, not
// only for the part the player reads first.
TEST(MediaApp, Mp3FromDiskPlaysInFull) {
  QORHS_NEED_PROGRAMS("ffmpeg");
  ProbeRun run;
  const std::string cmd = "timeout 60 ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                          "sine=frequency=660:sample_rate=44100:duration=6 -ac 1 -c:a libmp3lame -b:a 128k " +
                          run.App("long.mp3");
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  ASSERT_EQ(run.Run("var mp3 = new VBArray(external.QORPlaySound(null, 0, home + 'long.mp3', '', 0, 0, 0, 1, 1))"
                    ".toArray();\n"
                    "note('mp3 ' + mp3[0]);\n"
                    "setTimeout(function () { finish(42); }, 7500);\n"),
            42)
      << run.Notes() << run.Output();
  EXPECT_TRUE(Has(run.Notes(), "mp3 0\n")) << run.Notes();
  const Wav wav = Rendered(run);
  const std::vector<int16_t> tone = Sounding(wav);
  EXPECT_GE(tone.size(), static_cast<size_t>(wav.rate * 5.8)) << "seconds of sound: " << static_cast<double>(tone.size()) / wav.rate;
  ASSERT_GE(tone.size(), static_cast<size_t>(wav.rate * 5));
  const long second = static_cast<long>(wav.rate);
  const std::vector<int16_t> late(tone.begin() + second * 4, tone.begin() + second * 5);
  EXPECT_NEAR(qorhs::testing::StrongestFrequency(late, wav.rate, 600, 720), 660, 2);
}

// A default device chosen by script goes to the container's own voice
// host once it opened one; after closing it the container has no host, and
// the choice is only stored (2) instead of moving the shared host's device.
TEST(MediaApp, DefaultDeviceGoesToTheContainersOwnHost) {
  ProbeRun run;
  ASSERT_EQ(run.Run("var c = new VBArray(external.QORGetContainer()).toArray()[1];\n"
                    "note('shared ' + external.QORSetDefaultAudioDevice(1, 0, 0));\n"
                    "note('open ' + c.OpenAudioDevice());\n"
                    "note('own ' + external.QORSetDefaultAudioDevice(1, 0, 0));\n"
                    "c.CloseAudioDevice();\n"
                    "note('closed ' + external.QORSetDefaultAudioDevice(1, 0, 0));\n"
                    "finish(42);\n"),
            42)
      << run.Notes() << run.Output();
  EXPECT_TRUE(Has(run.Notes(), "shared 0\nopen true\nown 0\nclosed 2\n")) << run.Notes();
}

// An MP3 job moved to 0.8 s of its 1 s tone (the graph waits paused there)
// and resumed renders only the rest of the tone.
TEST(MediaApp, Mp3JobMovesAndResumesOnItsGraph) {
  QORHS_NEED_PROGRAMS("ffmpeg");
  ProbeRun run;
  const std::string cmd = "timeout 60 ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                          "sine=frequency=880:sample_rate=44100:duration=1 -ac 1 -c:a libmp3lame -b:a 64k " +
                          run.App("tone.mp3");
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  ASSERT_EQ(run.Run("var j = new VBArray(external.QORPlaySound(null, 0, home + 'tone.mp3', '', 0, 0, 0, 1, 1)).toArray();\n"
                    "note('mp3 ' + j[0]);\n"
                    "note('position ' + external.QORSetSoundPosition(j[1], 800));\n"
                    "note('resume ' + external.QORResumeSound(j[1]));\n"
                    "setTimeout(function () { finish(42); }, 2500);\n"),
            42)
      << run.Notes() << run.Output();
  EXPECT_TRUE(Has(run.Notes(), "mp3 0\nposition 0\nresume 0\n")) << run.Notes();
  const Wav wav = Rendered(run);
  const std::vector<int16_t> tone = Sounding(wav);
  EXPECT_GT(tone.size(), 4000u);
  EXPECT_LT(tone.size(), 22050u) << "the whole tone played: the move did not reach the graph";
}

TEST(MediaApp, RadioPlaysAWma) { PlayThroughRadio("tone.wma", "wmav2", 1000); }

TEST(MediaApp, RadioPlaysAnMp3) { PlayThroughRadio("tone.mp3", "libmp3lame", 660); }

// The page keeps its thread busy until a client's request waits for it,
// then closes its window: the client gets its answer (handled, or unhandled
// when the window went first) and the container ends within 2 s of it.
TEST(MediaApp, WaitingInstanceRequestIsAnsweredWhenTheWindowGoes) {
  QORHS_NEED_PROGRAMS("python3");
  ProbeRun run;
  WriteFile(run.dir() + "/client.py", kInstancePipeClient);
  // The channel's name, from the settings file.
  WriteFile(run.App("probe.def"), ReadFile(run.App("probe.def")) + "arguments\n\tipcid: probe.chan\n");
  run.Start(
      "function QORHSOnIPCMessage(id, text) { note('handled ' + text); return 'answer'; }\n"
      "note('ready');\n"
      "setTimeout(function () {\n"
      "  note('busy');\n"
      "  var end = new Date().getTime() + 30000;\n"
      "  while (new Date().getTime() < end &&\n"
      "         new VBArray(external.QORReadTextFile(home + 'sent', 1)).toArray()[0] !== 0) {}\n"
      "  finish(42);\n"
      "}, 300);\n");
  ASSERT_TRUE(WaitFor([&] { return ReadFile(run.App("probe.out")).find("busy") != std::string::npos; }, 30000))
      << run.Notes();
  const std::string socket = run.dir() + "/qorhs/pipe/probe.chan";
  const auto start = std::chrono::steady_clock::now();
  std::string answer;
  EXPECT_TRUE(appcalls::Run("python3 " + run.dir() + "/client.py " + socket +
                                " '{\"t\":\"c\",\"c\":\"Message\",\"p\":[\"aGk=\"]}' " + run.App("sent"),
                            &answer))
      << answer;
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_EQ(run.Wait(10000), 42) << run.Notes() << run.Output();
  const auto ended = std::chrono::steady_clock::now();
  // A reply: "r" with the page's answer, or "r u" when the window went first.
  EXPECT_EQ(0u, answer.find("{\"t\":\"r")) << answer;
  EXPECT_LT(answered - start, std::chrono::seconds(20)) << run.Notes();
  EXPECT_LT(ended - answered, std::chrono::seconds(2)) << run.Notes();
}

// argv: port, head size, piece size. Sends a GET whose head is exactly that
// many bytes, in pieces of that size (a short pause after each), and prints
// the answer, or "closed" when the server closed without one.
constexpr const char* kHeadClient = R"PY(
import socket, sys, time
port, size, piece = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
head = b'GET /bytes HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Fill: '
head += b'f' * (size - len(head) - 4) + b'\r\n\r\n'
assert len(head) == size
s = socket.create_connection(('127.0.0.1', port), timeout=20)
try:
    for i in range(0, len(head), piece):
        s.sendall(head[i:i + piece])
        if piece < len(head):
            time.sleep(0.002)
except (BrokenPipeError, ConnectionResetError):
    pass
answer = b''
try:
    while True:
        p = s.recv(65536)
        if not p:
            break
        answer += p
except (ConnectionResetError, socket.timeout):
    pass
print(answer.decode(errors='replace') if answer else 'closed', flush=True)
)PY";

TEST(MediaApp, HttpServerReadsHeadsByTheirBytes) {
  QORHS_NEED_PROGRAMS("python3");
  ProbeRun run;
  WriteFile(run.dir() + "/client.py", kHeadClient);
  const int port = FreePortBlock(1);
  run.Start("var s = new QORHTTPServer(" + std::to_string(port) + ");\n"
            "s.OnRequest = function (r) { return [200, 'got ' + r.RequestLine]; };\n"
            "note('listen ' + s.StartListener());\n"
            "(function poll() {\n"
            "  if (new VBArray(external.QORReadTextFile(home + 'stop', 1)).toArray()[0] === 0) finish(42);\n"
            "  else setTimeout(poll, 100);\n"
            "})();\n");
  ASSERT_TRUE(WaitFor([&] { return ReadFile(run.App("probe.out")).find("listen") != std::string::npos; }, 30000))
      << run.Notes();
  ASSERT_TRUE(Has(run.Notes(), "listen 0\n")) << run.Notes();
  std::string bytewise, exact, over;
  const std::string client = "python3 " + run.dir() + "/client.py " + std::to_string(port);
  EXPECT_TRUE(appcalls::Run(client + " 300 1", &bytewise)) << bytewise;
  EXPECT_TRUE(appcalls::Run(client + " 65536 65536", &exact)) << exact;
  EXPECT_TRUE(appcalls::Run(client + " 65537 65537", &over)) << over;
  WriteFile(run.App("stop"), "stop");
  EXPECT_EQ(run.Wait(20000), 42) << run.Notes() << run.Output();
  EXPECT_EQ(0u, bytewise.find("HTTP/1.1 200 OK\r\n")) << bytewise;
  EXPECT_TRUE(Has(bytewise, "got GET /bytes HTTP/1.1")) << bytewise;
  EXPECT_EQ(0u, exact.find("HTTP/1.1 200 OK\r\n")) << exact.substr(0, 200);
  EXPECT_EQ("closed\n", over) << over.substr(0, 200);
}

}  // namespace
}  // namespace appcalls
