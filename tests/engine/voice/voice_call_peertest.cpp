// Two engines call each other over their own UDP sockets on 127.0.0.1
// while tshark captures the loopback: the far end hears the tone, and the
// capture shows one steady RTP stream per direction with RTCP reports that
// carry the CNAMEs.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine/voice/voe_errors.h"
#include "testing/free_port.h"
#include "testing/needs.h"
#include "testing/tone_measure.h"
#include "tests/engine/voice/voice_call_fixture.h"
#include "testing/test_dir.h"

namespace vox::testing {
namespace {

using qorhs::testing::GoertzelAmplitude;
using qorhs::testing::StrongestFrequency;

// A file that cannot be opened gives an empty string, so the wait for tshark can poll a log that
// is not there yet.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Returns what the command printed. The timeout covers the first program in the string, so pass a
// single command and no pipeline. The exit status is ignored, and a command that cannot be started
// gives an empty string, so callers have to check the text.
std::string Output(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(("timeout 60 " + cmd).c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// Empty fields between separators are kept, but nothing is added after a final separator: "a\n"
// gives one element and "a\t\tb" three. Text ending in a newline therefore has no empty last line.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Stereo playout is interleaved, so every second sample is taken; mono is taken whole. If the
// device played fewer than the samples asked for, the result is shorter, and the caller checks its
// size.
std::vector<int16_t> LeftChannel(FakeAudioDevice& device, size_t lastSamples) {
  bool stereo = false;
  device.StereoPlayout(stereo);
  std::vector<int16_t> all = device.Rendered();
  std::vector<int16_t> left;
  for (size_t i = 0; i < all.size(); i += stereo ? 2 : 1) left.push_back(all[i]);
  if (left.size() > lastSamples) left.erase(left.begin(), left.end() - static_cast<std::ptrdiff_t>(lastSamples));
  return left;
}

// The test runs in four stages: start the capture, hold the call in real time, stop the capture,
// then check first what B heard and last what tshark decodes from the capture file.
TEST(VoiceCallPeer, UdpCallIsOneSteadyStreamPerDirectionInTshark) {
  QORHS_NEED_PROGRAMS("tshark");
  // Four ports free now, below the kernel's ephemeral range so that no
  // socket bound to port 0 takes one before the call binds them.
  const int portA = qorhs::testing::BindFreeEvenPort(
      [](int first) {
        // Each end needs an RTP port and the RTCP port above it. With 20000 as the first, A uses
        // 20000 and 20001, B 20002 and 20003, so four neighbours must be free together.
        for (int p = first; p < first + 4; ++p)
          if (!qorhs::testing::LoopbackPortFree(p)) return false;
        return true;
      },
      20000, 32760);
  ASSERT_NE(portA, 0);
  const int portB = portA + 2;
  const std::filesystem::path dir = qorhs::testing::TestDir();
  std::filesystem::create_directories(dir);
  const std::string cap = (dir / "cap.pcapng").string();
  const std::string log = (dir / "tshark.log").string();
  const std::string pidFile = (dir / "tshark.pid").string();
  // The shell puts the capture in the background and returns once the process id is written, so
  // the id can be read straight away. The capture ends by itself after 40 s if the test never gets
  // to stop it.
  std::system(("timeout 60 tshark -i lo -f 'udp and portrange " + std::to_string(portA) + "-" +
               std::to_string(portB + 1) + "' -a duration:40 -w " + cap + " >" + log + " 2>&1 & echo $! >" + pidFile)
                  .c_str());
  const std::string tsharkPid = Split(ReadAll(pidFile), '\n').at(0);
  bool capturing = false;
  // Waits up to 600 times 50 ms, which is 30 s. Calling before tshark is listening would lose the
  // first packets from the capture.
  for (int i = 0; i < 600 && !capturing; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    capturing = ReadAll(log).find("Capturing on") != std::string::npos;
  }
  ASSERT_TRUE(capturing) << ReadAll(log);

  Endpoint a, b;
  // False leaves out the external transport, so the packets go through real sockets.
  a.Open(false);
  b.Open(false);
  ASSERT_EQ(a.rtp->SetRTCP_CNAME(a.channel, "alice@qorhs"), 0);
  ASSERT_EQ(b.rtp->SetRTCP_CNAME(b.channel, "bob@qorhs"), 0);
  ASSERT_EQ(a.base->SetLocalReceiver(a.channel, portA, -1, "127.0.0.1"), 0);
  ASSERT_EQ(b.base->SetLocalReceiver(b.channel, portB, -1, "127.0.0.1"), 0);
  ASSERT_EQ(a.base->SetSendDestination(a.channel, portB, "127.0.0.1"), 0);
  ASSERT_EQ(b.base->SetSendDestination(b.channel, portA, "127.0.0.1"), 0);
  // Only A changes its codec, which lets the capture tell the directions apart by payload type: 8
  // from A, 0 from B.
  a.UseCodec("PCMA");
  a.device->SetCaptureSine(1000, 8000);
  b.device->SetCaptureSine(500, 8000);
  a.StartAll();
  b.StartAll();
  // 7 s of audio in real time, so that RTCP reports go out both ways.
  const auto start = std::chrono::steady_clock::now();
  for (int block = 0; block < 700; ++block) {
    // Three seconds in, with the audio steady, A sends digit 5 for 160 ms.
    if (block == 300) {
      ASSERT_EQ(a.Chan()->SendTelephoneEventOutband(5, 160, 10, false), 0);
    }
    a.device->Step(1);
    b.device->Step(1);
    // Each block waits for its own moment counted from the start, so the time spent in Step does
    // not add up to a drift over the 700 blocks.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (block + 1)));
  }
  // Everything needed from the endpoints is read before Close, which releases the devices and the
  // interfaces.
  const std::vector<int16_t> heard = LeftChannel(*b.device, 8000);
  char cname[256] = {};
  const int32_t cnameResult = b.rtp->GetRemoteRTCP_CNAME(b.channel, cname);
  CallStatistics stats;
  ASSERT_EQ(b.rtp->GetRTCPStatistics(b.channel, stats), 0);
  StatVal rtt;
  ASSERT_EQ(a.Chan()->GetRoundTripTimeSummary(rtt), 0);
  a.Close();
  b.Close();
  std::system(("kill " + tsharkPid + " 2>/dev/null").c_str());
  // kill -0 succeeds while the process exists. Waiting up to 5 s for it to go lets tshark finish
  // its file before the file is read.
  for (int i = 0; i < 100 && std::system(("kill -0 " + tsharkPid + " 2>/dev/null").c_str()) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  ASSERT_EQ(heard.size(), 8000u);
  EXPECT_NEAR(StrongestFrequency(heard, 8000, 900, 1100), 1000, 2.0);
  EXPECT_NEAR(GoertzelAmplitude(heard.data(), heard.size(), 8000, 1000), 8000, 1600);
  EXPECT_EQ(cnameResult, 0);
  EXPECT_STREQ(cname, "alice@qorhs");
  // 7 s in 20 ms packets are about 350, so 300 leaves some room for the start.
  EXPECT_GT(stats.packetsReceived, 300);
  EXPECT_EQ(stats.cumulativeLost, 0u);
  EXPECT_GE(rtt.min, 0);

  // The ports are picked at run time, so tshark must be told which of them carry RTP and which
  // RTCP, and that payload type 106 holds telephone events.
  const std::string decode = "tshark -r " + cap + " -d udp.port==" + std::to_string(portA) + ",rtp -d udp.port==" +
                             std::to_string(portB) + ",rtp -d udp.port==" + std::to_string(portA + 1) +
                             ",rtcp -d udp.port==" + std::to_string(portB + 1) + ",rtcp -d rtp.pt==106,rtpevent ";
  const std::string rtpFields = Output(decode +
                                       "-Y rtp -T fields -E separator=/t -e udp.dstport -e rtp.ssrc -e rtp.p_type "
                                       "-e rtp.seq -e rtp.timestamp -e frame.time_relative 2>/dev/null");
  const std::string rtcpCnames =
      Output(decode + "-Y rtcp.sdes.text -T fields -e udp.dstport -e rtcp.sdes.text 2>/dev/null");
  const std::string streams = Output(decode + "-q -z rtp,streams 2>/dev/null");
  const std::string events = Output(decode +
                                    "-Y rtpevent -T fields -E separator=/t -e rtpevent.event_id "
                                    "-e rtpevent.end_of_event -e rtpevent.duration 2>/dev/null");
  // The decoded text is held in strings by now, so the capture can go before the checks, which may
  // end the test early.
  std::filesystem::remove_all(dir);

  // The event: digit 5, its duration growing, then the end three times.
  int ends = 0;
  int lastDuration = -1;
  const std::vector<std::string> eventLines = Split(events, '\n');
  // At least one growing packet and the three end packets.
  ASSERT_GE(eventLines.size(), 4u) << events;
  for (const std::string& line : eventLines) {
    const std::vector<std::string> f = Split(line, '\t');
    ASSERT_EQ(f.size(), 3u) << line;
    EXPECT_EQ(f[0], "5");
    const int duration = std::stoi(f[2]);
    // Both spellings of a set flag are accepted.
    if (f[1] == "1" || f[1] == "True") {
      ++ends;
      EXPECT_EQ(duration, 1280);  // 160 ms at 8 kHz
    } else {
      EXPECT_GT(duration, lastDuration);
      // No growing packet may follow an end packet.
      EXPECT_EQ(ends, 0);
    }
    lastDuration = duration;
  }
  EXPECT_EQ(ends, 3) << events;

  // What arrived at one destination port. The sets show how many different sources and payload
  // types there were; the vectors keep the order of capture.
  struct Stream {
    std::set<std::string> ssrcs, types;
    std::vector<uint32_t> seqs, timestamps;
    std::vector<double> times;
  };
  std::map<int, Stream> byPort;
  for (const std::string& line : Split(rtpFields, '\n')) {
    const std::vector<std::string> f = Split(line, '\t');
    if (f.size() < 6) continue;
    Stream& s = byPort[std::stoi(f[0])];
    s.ssrcs.insert(f[1]);
    s.types.insert(f[2]);
    // Event packets share the sequence numbering with the audio, so their numbers are recorded
    // before they are skipped for the timestamps.
    s.seqs.push_back(static_cast<uint32_t>(std::stoul(f[3])));
    if (f[2] == "106") continue;  // event packets keep the event's timestamp
    s.timestamps.push_back(static_cast<uint32_t>(std::stoul(f[4])));
    s.times.push_back(std::stod(f[5]));
  }
  ASSERT_EQ(byPort.size(), 2u) << rtpFields.substr(0, 2000);
  EXPECT_EQ(byPort[portB].types, (std::set<std::string>{"8", "106"}));  // A sends PCMA and an event
  EXPECT_EQ(byPort[portA].types, std::set<std::string>{"0"});  // B sends PCMU
  for (auto& [port, s] : byPort) {
    EXPECT_EQ(s.ssrcs.size(), 1u) << port;
    ASSERT_GT(s.seqs.size(), 300u) << port;
    for (size_t i = 1; i < s.seqs.size(); ++i) {
      // The mask makes the step from 65535 to 0 count as 1.
      EXPECT_EQ((s.seqs[i] - s.seqs[i - 1]) & 0xFFFF, 1u) << port << " at " << i;
    }
    std::vector<double> gaps;
    for (size_t i = 1; i < s.timestamps.size(); ++i) {
      // Audio packets only; the event took the place of some.
      if (s.timestamps[i] - s.timestamps[i - 1] != 160u) continue;
      // Times and timestamps are filled together, so the same index means the same packet in both.
      gaps.push_back(s.times[i] - s.times[i - 1]);
    }
    EXPECT_GT(gaps.size(), 300u) << port;
    std::sort(gaps.begin(), gaps.end());
    // The median is used because a few packets delayed by the scheduler would shift a mean.
    EXPECT_NEAR(gaps[gaps.size() / 2], 0.020, 0.003) << port;  // median spacing
  }
  // A's reports go to B's RTCP port, so Alice's name is looked for at portB + 1, and Bob's at
  // portA + 1.
  EXPECT_NE(rtcpCnames.find(std::to_string(portB + 1) + "\talice@qorhs"), std::string::npos) << rtcpCnames;
  EXPECT_NE(rtcpCnames.find(std::to_string(portA + 1) + "\tbob@qorhs"), std::string::npos) << rtcpCnames;
  // tshark's stream summary lists both streams, neither with a loss.
  for (auto& [port, s] : byPort) {
    std::string ssrc = *s.ssrcs.begin();
    // The summary is searched with upper-case hex digits, so 0x1a2b3c4d becomes 0x1A2B3C4D.
    // Starting at index 2 leaves the "0x" as it is.
    for (size_t i = 2; i < ssrc.size(); ++i) ssrc[i] = static_cast<char>(std::toupper(ssrc[i]));
    const size_t at = streams.find(ssrc);
    ASSERT_NE(at, std::string::npos) << ssrc << "\n" << streams;
    const std::string line = streams.substr(at, streams.find('\n', at) - at);
    EXPECT_NE(line.find(" 0 (0.0%)"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace vox::testing
