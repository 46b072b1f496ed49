// A short soak of the telephone test application in answer mode: SIPp
// places 1-second calls with RTP (echoed back by SIPp) to the page, at most
// 20 at once. Every call is answered and none fails; afterwards the
// container's diagnostics counts (SIP transactions, dialogs, sockets, voice
// wrappers, window records, containers, handles, timers), its open
// descriptors and its threads are back at their start; its resident memory
// is recorded, by kind of mapping.
#include <map>

#include "app/calls_run.h"
#include "testing/needs.h"

using namespace appcalls;

namespace {
namespace soak_peertest {

constexpr int kWarmCalls = 2;     // the engine's lasting threads and sockets are in place after these
constexpr int kCalls = 100;       // the soak (QORHS_SOAK_CALLS sets another count)
constexpr int kAtOnce = 20;

// One diagnostics pass of the running container, its descriptors and its
// resident memory.
struct Snapshot {
  std::vector<std::string> counts;  // the status lines that count things
  int descriptors = -1;
  int threads = -1;
  double resident = 0;  // bytes
  std::map<std::string, double> residentBy;  // bytes by kind of mapping
};

// Resident bytes of /proc/<pid>/smaps by kind of mapping: the main heap, the
// allocator's per-thread heaps (anonymous, 64 MiB-aligned), thread stacks
// (anonymous, right above a guard page), other anonymous memory and files.
std::map<std::string, double> ResidentByKind(pid_t pid) {
  std::map<std::string, double> by;
  std::string kind;
  uintptr_t previousEnd = 0;
  bool previousGuard = false;
  for (const std::string& line : Lines(ReadFile("/proc/" + std::to_string(pid) + "/smaps"))) {
    unsigned long long from = 0, to = 0;
    char perms[8] = {};
    int nameAt = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %*s %*s %*s %n", &from, &to, perms, &nameAt) == 3 &&
        nameAt > 0) {
      const std::string name = line.substr(static_cast<size_t>(nameAt));
      const bool anonymous = name.empty();
      if (name == "[heap]") kind = "main heap";
      else if (!anonymous) kind = name[0] == '[' ? "other" : "files";
      else if (from % (64ull << 20) == 0) kind = "thread heaps";
      else if (previousGuard && previousEnd == from) kind = "thread stacks";
      else kind = "other anonymous";
      previousGuard = anonymous && perms[0] == '-' && perms[1] == '-';
      previousEnd = static_cast<uintptr_t>(to);
    } else if (line.rfind("Rss:", 0) == 0 && !kind.empty()) {
      by[kind] += std::atof(line.c_str() + 4) * 1024.0;
    }
  }
  return by;
}

int Descriptors(pid_t pid) {
  std::error_code error;
  int n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error))
    ++n;
  return error ? -1 : n;
}

// A figure of /proc/<pid>/status ("VmRSS:" in kB, "Threads:").
double Status(pid_t pid, const std::string& name) {
  for (const std::string& line : Lines(ReadFile("/proc/" + std::to_string(pid) + "/status")))
    if (line.rfind(name, 0) == 0) return std::atof(line.c_str() + name.size());
  return 0;
}

Snapshot Take(const std::string& diagnostics, pid_t pid) {
  Snapshot s;
  for (const std::string& line : Lines(ReadFile(diagnostics)))
    for (const char* counted : {"IBW:", "IBC:", "PlaySound:", "QORInvokeInterface:", "SIP - ", "Handles:", "Timers:"})
      if (line.rfind(counted, 0) == 0) s.counts.push_back(line);
  s.descriptors = Descriptors(pid);
  s.resident = Status(pid, "VmRSS:") * 1024.0;
  s.residentBy = ResidentByKind(pid);
  s.threads = static_cast<int>(Status(pid, "Threads:"));
  return s;
}

// The count that the page noted last with this word ("answered 12").
int LastCount(const std::vector<std::string>& events, const std::string& word) {
  int n = 0;
  for (const std::string& e : events)
    if (e.rfind(word + " ", 0) == 0) n = std::atoi(e.c_str() + word.size() + 1);
  return n;
}

class SoakTest : public ::testing::Test {
 protected:
  void SetUp() override { QORHS_NEED_PROGRAMS("sipp", "sox", "soxi"); }
};

TEST_F(SoakTest, CallsWithRtpLeaveEveryCountWhereItStarted) {
  const char* setting = std::getenv("QORHS_SOAK_CALLS");
  const int soakCalls = setting && std::atoi(setting) > 0 ? std::atoi(setting) : kCalls;
  char tmpl[] = "/tmp/qorhs-soak-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  CallsRunOptions o;
  o.mode = "answer";
  o.baresips = false;
  o.limitMs = (soakCalls / 10 + 240) * 1000;
  o.folder = tmpl;
  const std::string diagnostics = o.folder + "/diagnostics.txt";
  o.environment["QORHS_DIAGNOSTICS"] = diagnostics;
  CallsRun run(o);
  ASSERT_NO_FATAL_FAILURE(run.Prepare());
  ASSERT_NO_FATAL_FAILURE(run.StartPeers(false));
  run.StartApplication();
  const pid_t pid = run.application()->pid();
  ASSERT_TRUE(WaitFor([&] { return run.HasEvent("ready-answer") || !run.application()->Running(); }, 60000))
      << run.Diagnostics();
  ASSERT_TRUE(run.HasEvent("ready-answer")) << run.Diagnostics();

  const int sipPort = FreePortBlock(1);
  const int mediaPort = FreePortBlock(4, true);
  ASSERT_TRUE(sipPort && mediaPort);
  int round = 0;
  auto calls = [&](int count) {
    const std::string name = "sipp" + std::to_string(++round);
    // Ten calls a second, and time to spare.
    const int bound = count / 10 + 100;
    Process sipp("timeout " + std::to_string(bound + 20) + " sipp -sf " + std::string(QORHS_SOURCE_DIR) +
                     "/tests/sip/sipp/soak_uac.xml 127.0.0.1:" + std::to_string(run.localPort()) +
                     " -t u1 -i 127.0.0.1 -p " + std::to_string(sipPort) + " -mp " + std::to_string(mediaPort) +
                     " -rtp_echo -m " + std::to_string(count) + " -l " + std::to_string(kAtOnce) +
                     " -r 10 -timeout " + std::to_string(bound) + "s -timeout_error -trace_err -error_file " +
                     run.dir() + "/" + name + ".err -trace_stat -stf " + run.dir() + "/" + name + ".csv",
                 run.dir(), run.dir() + "/" + name + ".out");
    const int code = sipp.Wait((bound + 30) * 1000);
    return code == 0 ? std::string()
                     : "sipp ended " + std::to_string(code) + "\n" + ReadFile(run.dir() + "/" + name + ".err") +
                           sipp.Output();
  };
  // The figures once no transaction is running any more (the last ones end
  // with their 32-second timers) and they held for two seconds.
  auto idle = [&](Snapshot* out) {
    std::remove(diagnostics.c_str());
    Snapshot previous;
    auto steady = std::chrono::steady_clock::now();
    return WaitFor(
        [&] {
          previous = *out;
          *out = Take(diagnostics, pid);
          if (out->counts != previous.counts || out->descriptors != previous.descriptors ||
              out->threads != previous.threads)
            steady = std::chrono::steady_clock::now();
          return out->counts.size() == 7 && out->counts[4].find(", Pushed: 0 ), Sockets") != std::string::npos &&
                 std::chrono::steady_clock::now() - steady > std::chrono::seconds(2);
        },
        90000);
  };
  // Once the warm calls have ended, what the process keeps for good is in
  // place: the start.
  ASSERT_EQ(calls(kWarmCalls), "") << run.Diagnostics();
  Snapshot start;
  ASSERT_TRUE(idle(&start)) << "the counts did not settle: " << ::testing::PrintToString(start.counts);
  ASSERT_GT(start.descriptors, 0);

  Snapshot end;
  EXPECT_EQ(calls(soakCalls), "") << run.Diagnostics();
  const bool back = idle(&end);
  EXPECT_TRUE(back && end.counts == start.counts && end.descriptors == start.descriptors &&
              end.threads == start.threads)
      << "start:\n"
      << ::testing::PrintToString(start.counts) << " descriptors " << start.descriptors << " threads "
      << start.threads << "\nend:\n"
      << ::testing::PrintToString(end.counts) << " descriptors " << end.descriptors << " threads " << end.threads;
  // Resident memory is recorded, not judged. When the last call is over the
  // allocator's free pages and the block index's pages of freed blocks go
  // back to the system; what stays is the highest use's scatter of blocks
  // still in use, the per-thread heaps of the most threads at once and the
  // block index's counts over the addresses used.
  std::string growth;
  for (const auto& [kind, bytes] : end.residentBy) {
    const auto before = start.residentBy.find(kind);
    const double grown = bytes - (before == start.residentBy.end() ? 0 : before->second);
    char part[96];
    std::snprintf(part, sizeof part, "%s%s %+.1f", growth.empty() ? "" : ", ", kind.c_str(), grown / 1048576.0);
    growth += part;
  }
  std::fprintf(stderr, "soak: %d calls, resident memory %.1f MB at start, %.1f MB after (%s)\n", soakCalls,
               start.resident / 1048576.0, end.resident / 1048576.0, growth.c_str());

  const int total = kWarmCalls + soakCalls;
  run.StopAnswering();
  EXPECT_EQ(run.WaitApplication(60000), 42) << run.Diagnostics();
  run.StopPeers();
  const std::vector<std::string> events = run.Events();
  EXPECT_EQ(LastCount(events, "answered"), total) << run.EventText();
  EXPECT_EQ(LastCount(events, "refused"), 0) << run.EventText();
  EXPECT_FALSE(run.HasEvent("QOROnSIPError")) << run.EventText();
  EXPECT_EQ(run.ApplicationOutput().find("Sanitizer"), std::string::npos) << run.ApplicationOutput();
}

}  // namespace soak_peertest
}  // namespace
