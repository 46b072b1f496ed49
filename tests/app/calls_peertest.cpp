// The telephone test application in the built container: page script
// registers an account with a SIPp registrar that challenges with 401, calls
// baresip, sends DTMF, holds and resumes, hangs up, then is called by a
// second baresip and hangs up, and sets the exit code. Audio must flow both
// ways on both calls, the digits must reach baresip as RFC 4733 events and
// baresip's digits must be played out by our speaker, the page must see its
// events in order and the log must show no failure.
#include "app/calls_run.h"
#include "testing/needs.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <set>

using namespace appcalls;

namespace {

constexpr int kExitCode = 42;  // what the page sets after the last hang-up

// The events of one transaction ("account", "out", "in") by name, in order.
std::vector<std::string> Of(const std::vector<std::string>& events, const std::string& who) {
  std::vector<std::string> out;
  for (const std::string& e : events) {
    const size_t space = e.find(' ');
    if (space == std::string::npos || e.rfind("QOROn", 0) != 0) continue;
    const size_t next = e.find(' ', space + 1);
    if (e.substr(space + 1, next - space - 1) == who) out.push_back(e.substr(0, space) + e.substr(next));
  }
  return out;
}

// True when every entry of `wanted` is in `events`, in that order.
bool InOrder(const std::vector<std::string>& events, const std::vector<std::string>& wanted) {
  auto at = events.begin();
  for (const std::string& w : wanted) {
    at = std::find(at, events.end(), w);
    if (at == events.end()) return false;
    ++at;
  }
  return true;
}

// The count that the page noted last with this word ("answered 3").
int LastCountOf(const std::vector<std::string>& events, const std::string& word) {
  int n = 0;
  for (const std::string& e : events)
    if (e.rfind(word + " ", 0) == 0) n = std::atoi(e.c_str() + word.size() + 1);
  return n;
}

std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& e : v) s += e + "\n";
  return s;
}

// Reads a capture's RTP by its look, before any dissector of the port:
// baresip's RTP port is picked at random and may be one that a game or
// service registers (27910 reads as QUAKE2 otherwise).
const char kReadRtp[] = " -o udp.try_heuristic_first:TRUE --enable-heuristic rtp_udp";

// A display filter that also holds `also`, when given.
std::string And(const std::string& filter, const std::string& also) {
  return also.empty() ? filter : "(" + filter + ") && (" + also + ")";
}

// A display filter for what our side sent: the RTP port announced in the
// INVITEs that went to the peer's SIP port is where our packets leave from
// (symmetric RTP), so another program's packets that happen to reach the
// captured port range are left out.
std::string FromOurRtpPort(const std::string& pcap, int sipPort) {
  const std::string port = std::to_string(sipPort);
  std::string out;
  Run("tshark -r " + pcap + " -d udp.port==" + port + ",sip -Y 'sip.Method == \"INVITE\" && udp.dstport == " + port +
          "' -T fields -e sdp.media.port",
      &out);
  for (const std::string& line : Lines(out))
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])))
      return "udp.srcport == " + std::to_string(std::atoi(line.c_str()));
  return "";
}

// The RFC 4733 events of a capture: one "event end-flag" line per packet.
// `also` narrows the packets further (a display filter joined with "and").
std::vector<std::string> DtmfPackets(const std::string& pcap, const std::string& also = "") {
  std::string out;
  Run("tshark -r " + pcap + kReadRtp + " -Y '" + And("rtpevent", also) +
          "' -T fields -e rtpevent.event_id -e rtpevent.end_of_event",
      &out);
  std::vector<std::string> packets;
  for (const std::string& line : Lines(out))
    if (std::isdigit(static_cast<unsigned char>(line[0]))) packets.push_back(line);
  return packets;
}

// The durations (RTP clock units) of the end packets of a capture's RFC 4733
// events, each once.
std::set<int> EventEndDurations(const std::string& pcap, const std::string& also = "") {
  std::string out;
  Run("tshark -r " + pcap + kReadRtp + " -Y '" + And("rtpevent && rtpevent.end_of_event == 1", also) +
          "' -T fields -e rtpevent.duration",
      &out);
  std::set<int> durations;
  for (const std::string& line : Lines(out))
    if (std::isdigit(static_cast<unsigned char>(line[0]))) durations.insert(std::atoi(line.c_str()));
  return durations;
}

// The digits of the packets, one per event, in the order they began: an
// event's packets share its digit and its last ones carry the end flag.
std::vector<int> Digits(const std::vector<std::string>& packets) {
  std::vector<int> digits;
  int last = -1;
  bool lastEnded = false;
  for (const std::string& p : packets) {
    const int digit = std::atoi(p.c_str());
    const size_t tab = p.find('\t');
    const std::string flag = tab == std::string::npos ? "" : p.substr(tab + 1);
    const bool end = flag == "1" || flag == "True";
    if (digits.empty() || digit != last || (lastEnded && !end)) digits.push_back(digit);
    last = digit;
    lastEnded = end;
  }
  return digits;
}

// The payload types of the audio packets of a capture (telephone events left out), each once.
std::set<int> AudioPayloadTypes(const std::string& pcap, const std::string& also = "") {
  std::string out;
  Run("tshark -r " + pcap + kReadRtp + " -Y '" + And("rtp && rtp.p_type != 101", also) + "' -T fields -e rtp.p_type",
      &out);
  std::set<int> types;
  for (const std::string& line : Lines(out))
    if (std::isdigit(static_cast<unsigned char>(line[0]))) types.insert(std::atoi(line.c_str()));
  return types;
}

// The SIP messages of the container's trace log: direction ("IN" or
// "OUT"), the peer's address ("127.0.0.1:port"), the start line and the CSeq
// value, one record each.
struct TracedMessage {
  std::string direction, peer, startLine, cseq;
};
std::vector<TracedMessage> TracedMessages(const std::string& log) {
  std::vector<TracedMessage> out;
  const std::vector<std::string> lines = Lines(log);
  auto attribute = [](const std::string& line, const std::string& name) {
    const size_t at = line.find(", " + name + "=\"");
    if (at == std::string::npos) return std::string();
    const size_t from = at + name.size() + 4;
    return line.substr(from, line.find('"', from) - from);
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("<<\\Type=\"SIP:Message\"") == std::string::npos) continue;
    TracedMessage m;
    m.direction = attribute(lines[i], "Direction");
    m.peer = attribute(lines[i], m.direction == "OUT" ? "Target" : "Source");
    for (size_t k = i + 1; k < lines.size() && lines[k].find("/>>") == std::string::npos; ++k) {
      const std::string& l = lines[k];
      const size_t mark = l.find_first_not_of(' ');
      if (m.startLine.empty() && mark != std::string::npos && (l[mark] == '>' || l[mark] == '<') &&
          l.size() > mark + 2)
        m.startLine = l.substr(mark + 2);
      const size_t cseq = l.find("CSeq: ");
      if (cseq != std::string::npos && m.cseq.empty()) m.cseq = l.substr(cseq + 6);
    }
    for (std::string* v : {&m.startLine, &m.cseq})
      while (!v->empty() && std::isspace(static_cast<unsigned char>(v->back()))) v->pop_back();
    out.push_back(m);
  }
  return out;
}

// The DTMF digits a WAV file plays, in order.
std::string PlayedDigits(const std::string& wav) {
  std::string out;
  Run("/usr/bin/python3 " + std::string(QORHS_SOURCE_DIR) + "/tests/sip/peers/dtmf_digits.py " + wav, &out);
  return out;
}

// A call's capture whose RTP went to port 27910, which tshark reads as a
// game's by its port: the helpers still find the audio and the digits.
TEST(CapturedRtp, ReadOnAPortThatAnotherProtocolClaims) {
  QORHS_NEED_PROGRAMS("tshark");
  const std::string pcap = std::string(QORHS_SOURCE_DIR) + "/tests/app/data/rtp_on_port_27910.pcap";
  EXPECT_EQ(AudioPayloadTypes(pcap), std::set<int>{9});
  EXPECT_EQ(Digits(DtmfPackets(pcap)), (std::vector<int>{1, 5, 9, 11}));
}

// An RTP sink on loopback: argv[1] the payload type of telephone events,
// then RTP ports (the port after each takes the RTCP and drops it). Prints
// "port ssrc payload-type" the first time a pair reaches a port, and
// "port event id" for each telephone event (RFC 4733: an event's packets
// share their timestamp).
constexpr const char* kRtpSink = R"PY(
import select, socket, struct, sys
events = int(sys.argv[1])
ports = {}
for p in map(int, sys.argv[2:]):
    for n in (p, p + 1):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(('127.0.0.1', n))
        ports[s] = n if n == p else None
print('ready', flush=True)
seen, stamps = set(), set()
while True:
    for s in select.select(list(ports), [], [])[0]:
        data, port = s.recv(2048), ports[s]
        if port is None or len(data) < 12 or data[0] >> 6 != 2:
            continue
        ssrc, pt, stamp = struct.unpack('!I', data[8:12])[0], data[1] & 0x7F, struct.unpack('!I', data[4:8])[0]
        if (port, ssrc, pt) not in seen:
            seen.add((port, ssrc, pt))
            print('%d %d %d' % (port, ssrc, pt), flush=True)
        offset = 12 + 4 * (data[0] & 0x0F)
        if pt == events and len(data) >= offset + 4 and (port, ssrc, stamp) not in stamps:
            stamps.add((port, ssrc, stamp))
            print('%d event %d' % (port, data[offset]), flush=True)
)PY";

// A sink's lines about one port, without the port.
std::vector<std::string> SinkLines(const std::string& output, int port) {
  std::vector<std::string> out;
  const std::string prefix = std::to_string(port) + " ";
  for (const std::string& line : Lines(output))
    if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
  return out;
}

// SIPp places three calls at once to the page, offering one audio payload
// type each: a static one (PCMU at 0), one of the unassigned types that no
// RTCP packet type shadows (PCMA at 80, which the page's codec list gives that
// number) and a dynamic one (opus at 111). Each call's RTP leaves the
// container with the type the offer named.
TEST(CallsAppPayloadTypes, OfferedTypesOutsideTheRtcpClashesAreSent) {
  QORHS_NEED_PROGRAMS("sipp", "sox", "soxi", "/usr/bin/python3");
  CallsRunOptions o;
  o.mode = "answer";
  o.baresips = false;
  o.codecs = "PCMU,0,8000;PCMA,80,8000;opus,111,48000;telephone-event,101,8000";
  CallsRun run(o);
  ASSERT_NO_FATAL_FAILURE(run.Prepare());
  ASSERT_NO_FATAL_FAILURE(run.StartPeers(false));
  WriteFile(run.dir() + "/sink.py", kRtpSink);
  WriteFile(run.dir() + "/offers.csv", "SEQUENTIAL\n0;PCMU/8000\n80;PCMA/8000\n111;opus/48000/2\n");
  const int sinkPort = FreePortBlock(2, true);
  int sipPort = FreePortBlock(1);
  int mediaPort = FreePortBlock(4, true);
  ASSERT_TRUE(sinkPort && sipPort && mediaPort);
  Process sink("timeout 150 /usr/bin/python3 " + run.dir() + "/sink.py 101 " + std::to_string(sinkPort), run.dir(),
               run.dir() + "/sink.out");
  ASSERT_TRUE(WaitFor([&] { return sink.Output().find("ready") != std::string::npos || !sink.Running(); }, 20000));
  ASSERT_NE(sink.Output().find("ready"), std::string::npos) << sink.Output();
  run.StartApplication();
  ASSERT_TRUE(WaitFor([&] { return run.HasEvent("ready-answer") || !run.application()->Running(); }, 60000))
      << run.Diagnostics();
  ASSERT_TRUE(run.HasEvent("ready-answer")) << run.Diagnostics();
  // SIPp ends at once when one of its ports was taken since it was found
  // free; it then starts again on new ones.
  std::unique_ptr<Process> sipp;
  int sippCode = -1;
  for (int attempt = 0; attempt < 5; ++attempt) {
    sipp = std::make_unique<Process>(
        "timeout 120 sipp -sf " + std::string(QORHS_SOURCE_DIR) + "/tests/app/sipp/payload_uac.xml 127.0.0.1:" +
            std::to_string(run.localPort()) + " -t u1 -i 127.0.0.1 -p " + std::to_string(sipPort) + " -mp " +
            std::to_string(mediaPort) + " -key sink_port " + std::to_string(sinkPort) + " -inf " + run.dir() +
            "/offers.csv -m 3 -l 3 -timeout 110s -timeout_error -trace_err -error_file " + run.dir() +
            "/payload.err",
        run.dir(), run.dir() + "/payload.out");
    sippCode = sipp->Wait(130000);
    if (sippCode == 0 || sipp->Output().find("Unable to bind") == std::string::npos) break;
    sipPort = FreePortBlock(1);
    mediaPort = FreePortBlock(4, true);
  }
  run.StopAnswering();
  EXPECT_EQ(run.WaitApplication(60000), 42) << run.Diagnostics();
  run.StopPeers();
  EXPECT_EQ(sippCode, 0) << ReadFile(run.dir() + "/payload.err") << sipp->Output() << run.Diagnostics();
  // The payload types of the three calls' streams (one SSRC each).
  std::map<std::string, std::set<int>> typesBySsrc;
  for (const std::string& line : SinkLines(sink.Output(), sinkPort)) {
    const size_t space = line.find(' ');
    if (space != std::string::npos && line.rfind("event ", 0) != 0)
      typesBySsrc[line.substr(0, space)].insert(std::atoi(line.c_str() + space + 1));
  }
  std::multiset<int> types;
  for (const auto& [ssrc, set] : typesBySsrc) types.insert(set.begin(), set.end());
  EXPECT_EQ(types, (std::multiset<int>{0, 80, 111})) << sink.Output() << run.Diagnostics();
  EXPECT_EQ(LastCountOf(run.Events(), "answered"), 3) << run.EventText();
}

// The page calls a SIPp callee that answers iSAC at 16 kHz with
// telephone-event in its 8000 Hz clock, and sends its digits: their RFC 4733
// events, captured on the way to the callee's media sink, last the page's
// 160 ms counted in that 8000 Hz clock, not in the audio codec's 16 kHz one.
// An event ends with the first packet at or past its length: iSAC's packets
// last 30 or 60 ms, so it ends between 160 and 220 ms (1280 to 1760 at
// 8000 Hz; the 16 kHz clock would give 2560 or more).
// The page also sends a digit from the handler that tells it the call was
// answered and one from the handler of the media start, both while the
// call's media is still starting (the media thread waits for the second
// handler before it starts sending): both go out, ahead of the others.
TEST(CallsAppDigits, AnIsacCallsEventsCountTheirOwnClock) {
  QORHS_NEED_PROGRAMS("sipp", "sox", "soxi", "tshark", "/usr/bin/python3");
  const int sinkPort = FreePortBlock(2, true);
  int sipPort = FreePortBlock(1);
  int mediaPort = FreePortBlock(4, true);
  ASSERT_TRUE(sinkPort && sipPort && mediaPort);
  CallsRunOptions o;
  o.mode = "bench";
  o.baresips = false;
  o.talkMs = 1500;  // the digits start then
  o.benchTalkMs = 5000;
  o.codecs = "ISAC,103,16000;telephone-event,101,8000";
  o.target = "sip:bob@127.0.0.1:" + std::to_string(sipPort);
  o.settings = "benchDigits=1\nacceptDigit=3\nmediaDigit=4\n";
  CallsRun run(o);
  ASSERT_NO_FATAL_FAILURE(run.Prepare());
  ASSERT_NO_FATAL_FAILURE(run.StartPeers(false));
  WriteFile(run.dir() + "/sink.py", kRtpSink);
  Process sink("timeout 150 /usr/bin/python3 " + run.dir() + "/sink.py 101 " + std::to_string(sinkPort), run.dir(),
               run.dir() + "/sink.out");
  ASSERT_TRUE(WaitFor([&] { return sink.Output().find("ready") != std::string::npos || !sink.Running(); }, 20000));
  ASSERT_NE(sink.Output().find("ready"), std::string::npos) << sink.Output();
  const std::string pcap = run.dir() + "/isac.pcap";
  Process capture("timeout 150 tshark -i lo -f 'udp dst port " + std::to_string(sinkPort) + "' -w " + pcap, run.dir(),
                  run.dir() + "/tshark.log");
  ASSERT_TRUE(WaitFor([&] { return capture.Output().find("Capturing on") != std::string::npos; }, 15000))
      << capture.Output();
  // SIPp binds its media ports before its SIP port and ends when one is
  // taken: another program may have bound one since it was found free.
  // Then the callee gets new ports, and the page's target follows.
  std::unique_ptr<Process> callee;
  for (int attempt = 0; attempt < 5; ++attempt) {
    callee = std::make_unique<Process>(
        "timeout 150 sipp -sf " + std::string(QORHS_SOURCE_DIR) + "/tests/app/sipp/isac_sink_uas.xml -t u1 -i " +
            "127.0.0.1 -p " + std::to_string(sipPort) + " -mp " + std::to_string(mediaPort) + " -key sink_port " +
            std::to_string(sinkPort) + " -m 1 -timeout 140s -timeout_error -trace_err -error_file " + run.dir() +
            "/callee.err",
        run.dir(), run.dir() + "/callee.out");
    WaitFor([&] { return !PortFree(sipPort, SOCK_DGRAM) || !callee->Running(); }, 10000);
    if (callee->Running()) break;
    const std::string old = "127.0.0.1:" + std::to_string(sipPort) + "\n";
    sipPort = FreePortBlock(1);
    mediaPort = FreePortBlock(4, true);
    std::string settings = ReadFile(run.dir() + "/app/calls.cfg");
    const size_t at = settings.find(old);
    ASSERT_NE(at, std::string::npos) << settings;
    settings.replace(at, old.size(), "127.0.0.1:" + std::to_string(sipPort) + "\n");
    WriteFile(run.dir() + "/app/calls.cfg", settings);
  }
  ASSERT_TRUE(callee->Running() && !PortFree(sipPort, SOCK_DGRAM)) << callee->Output();
  run.StartApplication();
  const int code = run.WaitApplication(120000);
  const int calleeCode = callee->Wait(30000);
  // The capture takes the last datagrams first, and writes what it holds
  // before it ends (slowly on a loaded machine).
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  capture.Stop(30000);
  run.StopPeers();
  EXPECT_EQ(code, kExitCode) << run.Diagnostics();
  EXPECT_EQ(calleeCode, 0) << ReadFile(run.dir() + "/callee.err");
  for (const char* step : {"accept-dtmf 3 0", "media-dtmf 4 0", "dtmf 1 0", "dtmf 5 0", "dtmf 9 0", "dtmf 11 0"})
    EXPECT_TRUE(run.HasEvent(step)) << step << "\n" << run.EventText();
  // The call's audio went as iSAC; the digits as events, in order (the two
  // handlers run in either order).
  EXPECT_EQ(AudioPayloadTypes(pcap), std::set<int>{103}) << ReadFile(run.dir() + "/tshark.log");
  const std::vector<std::string> packets = DtmfPackets(pcap);
  const std::vector<int> digits = Digits(packets);
  EXPECT_TRUE(digits == (std::vector<int>{3, 4, 1, 5, 9, 11}) || digits == (std::vector<int>{4, 3, 1, 5, 9, 11}))
      << Joined(packets) << run.EventText();
  const std::set<int> durations = EventEndDurations(pcap);
  ASSERT_FALSE(durations.empty()) << Joined(packets);
  for (const int d : durations) {
    EXPECT_GE(d, 1280) << d;
    EXPECT_LT(d, 1760) << d;
  }
}

// One conference run for the test below: `members` as the page's setting,
// `conference` the line the page notes once the calls have joined.
void ConferenceDigits(const std::string& members, const std::string& conference) {
  const int sinkPorts[2] = {FreePortBlock(2, true), FreePortBlock(2, true)};
  int sipPorts[2] = {FreePortBlock(1), FreePortBlock(1)};
  int mediaPorts[2] = {FreePortBlock(4, true), FreePortBlock(4, true)};
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(sinkPorts[i] && sipPorts[i] && mediaPorts[i]);
  CallsRunOptions o;
  o.mode = "conference";
  o.baresips = false;
  o.talkMs = 1000;
  o.target = "sip:bob@127.0.0.1:" + std::to_string(sipPorts[0]);
  o.settings = "target2=sip:bob@127.0.0.1:" + std::to_string(sipPorts[1]) + "\nmembers=" + members + "\n";
  CallsRun run(o);
  ASSERT_NO_FATAL_FAILURE(run.Prepare());
  ASSERT_NO_FATAL_FAILURE(run.StartPeers(false));
  WriteFile(run.dir() + "/sink.py", kRtpSink);
  Process sink("timeout 150 /usr/bin/python3 " + run.dir() + "/sink.py 101 " + std::to_string(sinkPorts[0]) + " " +
                   std::to_string(sinkPorts[1]),
               run.dir(), run.dir() + "/sink.out");
  ASSERT_TRUE(WaitFor([&] { return sink.Output().find("ready") != std::string::npos || !sink.Running(); }, 20000));
  ASSERT_NE(sink.Output().find("ready"), std::string::npos) << sink.Output();
  std::vector<std::unique_ptr<Process>> callees(2);
  for (int i = 0; i < 2; ++i) {
    const std::string name = "callee" + std::to_string(i);
    // SIPp binds its media ports before its SIP port and ends when one is
    // taken: another program may have bound one since it was found free.
    // Then the callee gets new ports, and the page's settings follow.
    for (int attempt = 0; attempt < 5; ++attempt) {
      callees[i] = std::make_unique<Process>(
          "timeout 150 sipp -sf " + std::string(QORHS_SOURCE_DIR) + "/tests/app/sipp/media_sink_uas.xml -t u1 -i " +
              "127.0.0.1 -p " + std::to_string(sipPorts[i]) + " -mp " + std::to_string(mediaPorts[i]) +
              " -key sink_port " + std::to_string(sinkPorts[i]) +
              " -m 1 -timeout 140s -timeout_error -trace_err -error_file " + run.dir() + "/" + name + ".err",
          run.dir(), run.dir() + "/" + name + ".out");
      WaitFor([&] { return !PortFree(sipPorts[i], SOCK_DGRAM) || !callees[i]->Running(); }, 10000);
      if (callees[i]->Running()) break;
      const std::string old = "127.0.0.1:" + std::to_string(sipPorts[i]) + "\n";
      sipPorts[i] = FreePortBlock(1);
      mediaPorts[i] = FreePortBlock(4, true);
      std::string settings = ReadFile(run.dir() + "/app/calls.cfg");
      const size_t at = settings.find(old);
      ASSERT_NE(at, std::string::npos) << settings;
      settings.replace(at, old.size(), "127.0.0.1:" + std::to_string(sipPorts[i]) + "\n");
      WriteFile(run.dir() + "/app/calls.cfg", settings);
    }
    ASSERT_TRUE(callees[i]->Running() && !PortFree(sipPorts[i], SOCK_DGRAM)) << callees[i]->Output();
  }
  run.StartApplication();
  const int code = run.WaitApplication(120000);
  int calleeCodes[2];
  for (int i = 0; i < 2; ++i) calleeCodes[i] = callees[i]->Wait(30000);
  run.StopPeers();
  EXPECT_EQ(code, 42) << run.Diagnostics();
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(calleeCodes[i], 0) << ReadFile(run.dir() + "/callee" + std::to_string(i) + ".err");
  // The calls are in the conference as asked, the focus with the second.
  EXPECT_TRUE(run.HasEvent(conference)) << run.EventText();
  for (const char* step : {"dtmf 1 0", "dtmf 5 0", "dtmf 9 0", "dtmf 11 0"})
    EXPECT_TRUE(run.HasEvent(step)) << step << "\n" << run.EventText();
  auto digits = [&](int port) {
    std::vector<int> out;
    for (const std::string& line : SinkLines(sink.Output(), port))
      if (line.rfind("event ", 0) == 0) out.push_back(std::atoi(line.c_str() + 6));
    return out;
  };
  EXPECT_EQ(digits(sinkPorts[0]), (std::vector<int>{1, 5, 9, 11})) << sink.Output() << run.EventText();
  EXPECT_TRUE(digits(sinkPorts[1]).empty()) << sink.Output();
  // Both calls sent audio.
  for (int port : sinkPorts) EXPECT_FALSE(SinkLines(sink.Output(), port).empty()) << port << "\n" << sink.Output();
}

// The page calls two SIPp callees, puts the first, or both, in its conference
// and gives the second the focus (inside the conference, or outside it, which
// leaves the members silent). The digits the page sends on the first call, a
// conference member without the focus, reach its RTP as RFC 4733 events in
// order; the focused call's RTP carries none.
TEST(CallsAppConference, DigitsOfAMemberWithoutTheFocusReachItsRtp) {
  QORHS_NEED_PROGRAMS("sipp", "sox", "soxi", "/usr/bin/python3");
  struct Case {
    std::string members, conference;
  };
  for (const Case& c : {Case{"both", "conference true true false true"},
                        Case{"first", "conference true false false true"}}) {
    SCOPED_TRACE(c.members);
    ConferenceDigits(c.members, c.conference);
  }
}

class CallsAppTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    QORHS_NEED_PROGRAMS("sipp", "baresip", "sox", "soxi", "tshark", "nc", "/usr/bin/python3");
  }
};

TEST_P(CallsAppTest, PagePlacesAndTakesCallsInTheContainer) {
  CallsRunOptions o;
  int payloadType = 0;
  if (GetParam() == "G722") {
    payloadType = 9;
    o.codecs = "G722,9,16000;telephone-event,101,8000";
    o.peerCodec = "G722";
    o.peerModule = "g722.so";
  }
  if (GetParam() == "Opus") {
    payloadType = 120;
    o.codecs = "opus,120,48000;telephone-event,101,8000";
    o.peerCodec = "opus";
    o.peerModule = "opus.so";
  }
  // A page that sets no codecs: the calls take the defaults and talk PCMU.
  if (GetParam() == "NoCodecs") o.codecs = "";
  if (const char* w = std::getenv("QORHS_CALLS_WRAPPER")) o.wrapper = w;
  o.peerControl = true;
  CallsRun run(o);
  ASSERT_NO_FATAL_FAILURE(run.Prepare());
  ASSERT_NO_FATAL_FAILURE(run.StartPeers(true));
  run.StartApplication();
  // Once the page plays a call's audio, its baresip sends a digit (as RFC
  // 4733 events at payload type 101): 3 on the call the page placed, 7 on
  // the one it answers (checked in the speaker output below).
  auto sendOnce = [&](const std::string& peer, const std::string& digit) {
    const std::string playing = "QOROnRTPStartStreaming " + peer + " 1";
    return WaitFor([&] { return run.HasEvent(playing) || !run.application()->Running(); }, 60000) &&
           run.HasEvent(playing) && run.SendCode(peer, digit);
  };
  const bool sentOut = sendOnce("out", "3");
  ASSERT_TRUE(run.CallUsWhenReady(60000)) << run.Diagnostics();
  const bool sentIn = sendOnce("in", "7");
  const int code = run.WaitApplication(90000);
  const int registrar = run.StopPeers();
  EXPECT_EQ(kExitCode, code) << run.Diagnostics();
  EXPECT_EQ(0, registrar) << "the registrar saw the challenge answered and the removal\n" << run.Diagnostics();

  // The page's events, transaction by transaction, in the order the system gives them.
  const std::vector<std::string> events = run.Events();
  EXPECT_EQ(Of(events, "account"), (std::vector<std::string>{"QOROnSIPLocalConnect 0", "QOROnSIPRemoteConnect 0",
                                                            "QOROnSIPRegister 1", "QOROnSIPUnRegister 1",
                                                            "QOROnSIPRemoteDisconnect 0", "QOROnSIPLocalDisconnect 0"}))
      << run.EventText();
  const std::vector<std::string> out = Of(events, "out");
  // The answer (queued by the listener thread) and the media session's first
  // report (queued by the media thread) may reach the page in either order;
  // each keeps its place among the events of its own thread.
  EXPECT_TRUE(InOrder(out, {"QOROnSIPInvite 2", "QOROnAcceptSIPInvite 1", "QOROnRTPStartStreaming 2",
                            "QOROnRTPStartStreaming 1", "QOROnSIPHoldChange 2 1,0,0", "QOROnSIPHoldChange 2 0,0,0",
                            "QOROnRTPStopStreaming 2", "QOROnRTPStopStreaming 1", "QOROnStopRTPMedia 1",
                            "QOROnSIPInviteFinalized 2"}))
      << Joined(out);
  EXPECT_TRUE(InOrder(out, {"QOROnSIPInvite 2", "QOROnPlayRTPMedia 1", "QOROnRTPStartStreaming 2"})) << Joined(out);
  // A ringing report, when the peer sent one, comes before the answer.
  const auto ringing = std::find(out.begin(), out.end(), "QOROnSIPInviteRinging 1");
  if (ringing != out.end()) {
    EXPECT_LT(ringing, std::find(out.begin(), out.end(), "QOROnAcceptSIPInvite 1"));
  }
  const std::vector<std::string> in = Of(events, "in");
  EXPECT_TRUE(InOrder(in, {"QOROnSIPInvite 1", "QOROnPlayRTPMedia 2", "QOROnRTPStartStreaming 2"})) << Joined(in);
  EXPECT_TRUE(InOrder(in, {"QOROnSIPInvite 1", "QOROnAcceptSIPInvite 2", "QOROnRTPStartStreaming 2",
                           "QOROnRTPStartStreaming 1", "QOROnRTPStopStreaming 2", "QOROnRTPStopStreaming 1",
                           "QOROnStopRTPMedia 2", "QOROnSIPInviteFinalized 1"}))
      << Joined(in);
  // What the page asked was accepted, and nothing failed.
  for (const char* step : {"listen 0", "invite 0", "dtmf 1 0", "dtmf 11 0", "accept 0", "hangup out 0",
                           "hangup in 0", "exit 42"})
    EXPECT_TRUE(run.HasEvent(step)) << step << "\n" << run.EventText();
  EXPECT_FALSE(run.HasEvent("QOROnSIPError")) << run.EventText();
  EXPECT_FALSE(run.HasEvent("codec-refused")) << run.EventText();
  const std::string log = run.Log();
  EXPECT_NE(log.find("[CLOSED]"), std::string::npos);
  for (const std::string& line : Lines(log)) EXPECT_EQ(line.find("[FAILED]"), std::string::npos) << line;
  EXPECT_EQ(log.find("secret"), std::string::npos) << "the password reached the log";
  // A sanitizer build reports memory errors and leaks on the standard streams.
  EXPECT_EQ(run.ApplicationOutput().find("Sanitizer"), std::string::npos) << run.ApplicationOutput();
  EXPECT_EQ(run.ApplicationOutput().find("runtime error:"), std::string::npos) << run.ApplicationOutput();

  // Our hang-up of the call baresip made went to baresip (its Contact), and
  // baresip answered it 200.
  const std::string carol = "127.0.0.1:" + std::to_string(run.incomingPort());
  std::string byeCSeq;
  for (const TracedMessage& m : TracedMessages(log))
    if (m.direction == "OUT" && m.startLine.rfind("BYE sip:carol", 0) == 0) {
      EXPECT_EQ(carol, m.peer) << m.startLine;
      EXPECT_NE(std::string::npos, m.startLine.find("@" + carol + " SIP/2.0")) << m.startLine;
      byeCSeq = m.cseq;
    }
  ASSERT_FALSE(byeCSeq.empty()) << "no BYE to the caller\n" << log;
  bool answered = false;
  for (const TracedMessage& m : TracedMessages(log))
    answered |= m.direction == "IN" && m.peer == carol && m.startLine == "SIP/2.0 200 OK" && m.cseq == byeCSeq;
  EXPECT_TRUE(answered) << "baresip answered our BYE (" << byeCSeq << ") 200";

  // The INVITE that reached baresip names the application and its version
  // (the settings' "Calls" and "1.0.0") as User-Agent and SDP session name.
  // baresip's SIP port is read as SIP whatever it is (27951 reads as QUAKE3
  // otherwise); only what went to that port counts, as the capture's RTP
  // port range may happen to hold our own SIP port.
  std::string invite;
  appcalls::Run("tshark -r " + run.dir() + "/rtp.pcap -d udp.port==" + std::to_string(run.outgoingPort()) +
                    ",sip -Y 'sip.Method == \"INVITE\" && udp.dstport == " +
                    std::to_string(run.outgoingPort()) + "' -T fields -E separator=, -e sip.User-Agent -e sdp.session_name",
                &invite);
  std::vector<std::string> invites;  // tshark's own notes hold no field separator
  for (const std::string& line : Lines(invite))
    if (line.find(',') != std::string::npos) invites.push_back(line);
  ASSERT_FALSE(invites.empty()) << ReadFile(run.dir() + "/tshark.log");
  for (const std::string& line : invites) EXPECT_EQ(line, "Calls 1.0.0,Calls 1.0.0") << invite;

  // The call to baresip sent the codec of the test.
  const std::string ours = FromOurRtpPort(run.dir() + "/rtp.pcap", run.outgoingPort());
  ASSERT_FALSE(ours.empty()) << "no RTP port in our INVITE\n" << invite;
  EXPECT_EQ(AudioPayloadTypes(run.dir() + "/rtp.pcap", ours), std::set<int>{payloadType})
      << ReadFile(run.dir() + "/tshark.log");

  // The digits reached baresip as telephone events, in the order sent.
  const std::vector<std::string> packets = DtmfPackets(run.dir() + "/rtp.pcap", ours);
  EXPECT_EQ(Digits(packets), (std::vector<int>{1, 5, 9, 11})) << Joined(packets);
  // Each lasts the page's 160 ms in the 8000 Hz clock that telephone-event is
  // announced with, whatever the codec's clock (Opus counts at 48000).
  EXPECT_EQ(EventEndDurations(run.dir() + "/rtp.pcap", ours), std::set<int>{1280}) << Joined(packets);

  // The digits each baresip sent were played out by our speaker.
  EXPECT_TRUE(sentOut) << run.Diagnostics();
  EXPECT_TRUE(sentIn) << run.Diagnostics();
  EXPECT_NE(PlayedDigits(run.dir() + "/speaker-out.wav").find('3'), std::string::npos)
      << PlayedDigits(run.dir() + "/speaker-out.wav");
  EXPECT_NE(PlayedDigits(run.dir() + "/speaker.wav").find('7'), std::string::npos)
      << PlayedDigits(run.dir() + "/speaker.wav");

  // Audio both ways on both calls: our speaker heard each baresip's tone,
  // each baresip heard our 440 Hz.
  const std::vector<double> first = Tones(run.dir() + "/speaker-out.wav");
  EXPECT_GE(WindowsAt(first, o.outgoingTone), 4) << ::testing::PrintToString(first);
  const std::vector<double> second = Tones(run.dir() + "/speaker.wav");
  EXPECT_GE(WindowsAt(second, o.incomingTone), 4) << ::testing::PrintToString(second);
  for (const char* peer : {"out", "in"}) {
    const std::string received = run.Received(peer);
    ASSERT_FALSE(received.empty()) << peer << "\n" << run.Diagnostics();
    const std::vector<double> heard = Tones(received);
    EXPECT_GE(WindowsAt(heard, 440), 2) << peer << ": " << ::testing::PrintToString(heard);
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, CallsAppTest, ::testing::Values("PCMU", "G722", "Opus", "NoCodecs"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
