// Network shares reach the built container's pages: against a Samba server
// of the test's own on loopback (private configuration, folders and user
// database, run as the current user), a page connects a share under a drive
// letter, lists it, reads its files through the letter and the server's
// path, cannot write there, and the server sees the connection until the
// program ends. Refused connections answer the Windows errors.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/probe_run.h"
#include "testing/needs.h"

namespace shares_peertest {

namespace fs = std::filesystem;

// The program's path, looked for in the folders a server program lives in
// too; "" when it is not installed.
std::string Program(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

std::string UserName() {
  const passwd* pw = getpwuid(getuid());
  return pw != nullptr ? pw->pw_name : "";
}

// A password made for one run.
std::string MadePassword() {
  std::random_device rd;
  return "pw-" + std::to_string(rd()) + "-" + std::to_string(rd());
}

// smbd serving "docs" (read-only) and "closed" (no user of this machine may
// use it) from folders under `root`, with one user: the current one.
class SambaServer {
 public:
  SambaServer(const std::string& root, const std::string& user, const std::string& password) : root_(root) {
    for (const char* d : {"private", "lock", "state", "cache", "pid", "ncalrpc", "docs/sub"})
      fs::create_directories(root_ + "/" + d);
    appcalls::WriteFile(root_ + "/docs/greeting.txt", "Hello from the share\n");
    appcalls::WriteFile(root_ + "/docs/sub/inner.txt", "one level down\n");
    for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
      port_ = appcalls::FreePortBlock(1);
      WriteConfig();
      if (attempt == 0) {
        std::string out;
        const std::string add = "sh -c \"printf '%s\\n%s\\n' '" + password + "' '" + password + "' | " +
                                Program("pdbedit") + " -s " + Config() + " -a -u " + user + " -t\"";
        if (!appcalls::Run(add, &out)) {
          error_ = "pdbedit: " + out;
          return;
        }
      }
      server_ = std::make_unique<appcalls::Process>(
          // In a process group of its own, which it ends as a whole when it stops.
          Program("smbd") + " -F --debug-stdout -s " + Config(), root_,
          root_ + "/smbd.out");
      ready_ = appcalls::WaitFor([&] { return !server_->Running() || !appcalls::PortFree(port_, SOCK_STREAM); },
                                 30000) &&
               server_->Running();
    }
    if (!ready_) error_ = "smbd did not start: " + appcalls::ReadFile(root_ + "/smbd.out");
  }
  ~SambaServer() {
    if (server_) server_->Stop();
  }

  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  std::string Config() const { return root_ + "/smb.conf"; }
  // The server's table of connected shares; "" when it cannot be read.
  std::string Connections() const {
    std::string out;
    if (!appcalls::Run(Program("smbstatus") + " -s " + Config() + " -S", &out) ||
        out.find("Service") == std::string::npos)
      return "";
    return out;
  }

 private:
  void WriteConfig() {
    std::string c = "[global]\n";
    c += "  smb ports = " + std::to_string(port_) + "\n";
    c += "  interfaces = 127.0.0.1\n  bind interfaces only = yes\n";
    for (const char* d : {"private dir", "lock directory", "state directory", "cache directory", "pid directory",
                          "ncalrpc dir", "binddns dir"}) {
      const std::string key = d;
      const std::string folder = key == "private dir" || key == "binddns dir" ? "private"
                                 : key == "lock directory"                    ? "lock"
                                 : key == "state directory"                   ? "state"
                                 : key == "cache directory"                   ? "cache"
                                 : key == "pid directory"                     ? "pid"
                                                                              : "ncalrpc";
      c += "  " + key + " = " + root_ + "/" + folder + "\n";
    }
    c += "  log file = " + root_ + "/log.smbd\n";
    c += "  passdb backend = tdbsam:" + root_ + "/private/passdb.tdb\n";
    c += "  server role = standalone server\n  disable netbios = yes\n  map to guest = never\n";
    c += "  load printers = no\n  printcap name = /dev/null\n  disable spoolss = yes\n  usershare path =\n";
    c += "[docs]\n  path = " + root_ + "/docs\n  read only = yes\n";
    c += "[closed]\n  path = " + root_ + "/docs\n  valid users = no-such-user-of-this-machine\n";
    appcalls::WriteFile(Config(), c);
  }

  std::string root_;
  std::string error_;
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<appcalls::Process> server_;
};

#define QORHS_NEED_SAMBA()                                                                             \
  QORHS_NEED(!Program("smbd").empty() && !Program("pdbedit").empty() && !Program("smbstatus").empty(), \
             "samba (smbd, pdbedit, smbstatus)")

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Whether a row of the server's table is the share's.
bool Holds(const std::string& table, const std::string& share) {
  for (const std::string& line : appcalls::Lines(table))
    if (line.rfind(share + " ", 0) == 0) return true;
  return false;
}

TEST(Shares, APageConnectsListsAndReadsAShareUntilItEnds) {
  QORHS_NEED_SAMBA();
  appcalls::ProbeRun run("shares");
  const std::string user = UserName();
  ASSERT_FALSE(user.empty());
  const std::string password = MadePassword();
  SambaServer server(run.dir() + "/smb", user, password);
  ASSERT_TRUE(server.ready()) << server.error();
  const std::string steps =
      "function items(v) { return new VBArray(v).toArray(); }\n"
      "var user = " + Quoted(user) + ", password = " + Quoted(password) + ";\n"
      "note('connect ' + external.QORHSNetworkAddConnection('Z:', '\\\\\\\\127.0.0.1\\\\docs', user, password, ''));\n"
      "note('list ' + items(external.QOREnumFSChildren('Z:', 1)).join(' '));\n"
      "function text(v) { return items(v).join(' ').replace(/\\n/g, '/'); }\n"
      "note('read ' + text(external.QORReadTextFile('Z:\\\\sub\\\\inner.txt', 0)));\n"
      "note('by server ' + text(external.QORReadTextFile('\\\\\\\\127.0.0.1\\\\docs\\\\greeting.txt', 0)));\n"
      "note('info ' + items(external.QORGetFSInfo('Z:\\\\greeting.txt', 0)).slice(0, 3).join(' '));\n"
      "note('write ' + items(external.QORWriteTextFile('Z:\\\\new.txt', 'x', 2)).join(' '));\n"
      "note('missing ' + items(external.QORReadTextFile('Z:\\\\nothing.txt', 0))[0]);\n"
      "note('connected');\n"
      "for (var i = 0; i < 1200 && !has('go'); ++i) external.QORSleep(100);\n"
      "finish(42);\n";
  run.Start(steps, {{"QORHS_SMB_PORT", std::to_string(server.port())}, {"QORHS_NET_LOOPBACK_ONLY", "1"}});
  ASSERT_TRUE(appcalls::WaitFor([&] { return run.Notes().find("connected") != std::string::npos; }, 60000))
      << run.Notes() << run.Output();
  // The server holds the share's connection while the program runs.
  std::string table;
  EXPECT_TRUE(appcalls::WaitFor(
      [&] {
        table = server.Connections();
        return Holds(table, "docs");
      },
      30000))
      << table;
  appcalls::WriteFile(run.App("go"), "go\n");
  ASSERT_EQ(run.Wait(60000), 42) << run.Notes() << run.Output();
  const std::vector<std::string> want = {
      "connect 0",
      "list 0 file://Z:\\greeting.txt folder://Z:\\sub file://Z:\\sub\\inner.txt",
      "read 0 one level down/ 0",
      "by server 0 Hello from the share/ 0",
      "info 0 false 21",
      "write 2 50",
      "missing 2",
      "connected",
      "exit 42"};
  EXPECT_EQ(appcalls::Lines(run.Notes()), want) << run.Notes();
  // Nothing was written on either side.
  EXPECT_FALSE(fs::exists(run.dir() + "/smb/docs/new.txt"));
  EXPECT_FALSE(fs::exists("/new.txt"));
  // The program's end ended the connection.
  EXPECT_TRUE(appcalls::WaitFor(
      [&] {
        table = server.Connections();
        return !table.empty() && !Holds(table, "docs");
      },
      30000))
      << table;
  // The password went to the server alone.
  EXPECT_EQ(appcalls::ReadFile(run.App("probe.log")).find(password), std::string::npos);
  EXPECT_EQ(run.Output().find(password), std::string::npos);
}

TEST(Shares, RefusedConnectionsAnswerTheirWindowsErrors) {
  QORHS_NEED_SAMBA();
  appcalls::ProbeRun run("shares-refused");
  const std::string user = UserName();
  ASSERT_FALSE(user.empty());
  const std::string password = MadePassword();
  SambaServer server(run.dir() + "/smb", user, password);
  ASSERT_TRUE(server.ready()) << server.error();
  struct Case {
    const char* name;
    const char* local;
    std::string remote;  // script text
    std::string password;
    unsigned code;
  } cases[] = {
      {"wrong password", "Y:", "\\\\\\\\127.0.0.1\\\\docs", "not-" + password, 86},  // ERROR_INVALID_PASSWORD
      {"no such share", "", "\\\\\\\\127.0.0.1\\\\nothing", password, 67},          // ERROR_BAD_NET_NAME
      {"share refuses the user", "", "\\\\\\\\127.0.0.1\\\\closed", password, 5},   // ERROR_ACCESS_DENIED
      {"no server there", "", "\\\\\\\\127.0.0.2\\\\docs", password, 53},           // ERROR_BAD_NETPATH
      {"off loopback", "", "\\\\\\\\qorhs-share.invalid\\\\docs", password, 53},
      {"no share named", "", "\\\\\\\\127.0.0.1", password, 67},
      {"not a drive", "ZZ", "\\\\\\\\127.0.0.1\\\\docs", password, 1200},           // ERROR_BAD_DEVICE
      {"the system drive", "C:", "\\\\\\\\127.0.0.1\\\\docs", password, 85},        // ERROR_ALREADY_ASSIGNED
      {"a letter", "Y:", "\\\\\\\\127.0.0.1\\\\docs", password, 0},
      {"the letter again", "Y:", "\\\\\\\\127.0.0.1\\\\docs", password, 85},
  };
  std::string steps = "var user = " + Quoted(user) + ";\n";
  for (const Case& c : cases)
    steps += "note(" + Quoted(c.name) + " + ' ' + external.QORHSNetworkAddConnection('" + c.local + "', '" +
             c.remote + "', user, " + Quoted(c.password) + ", ''));\n";
  steps += "finish(42);\n";
  run.Start(steps, {{"QORHS_SMB_PORT", std::to_string(server.port())}, {"QORHS_NET_LOOPBACK_ONLY", "1"}});
  ASSERT_EQ(run.Wait(90000), 42) << run.Notes() << run.Output();
  std::vector<std::string> want;
  for (const Case& c : cases) want.push_back(std::string(c.name) + " " + std::to_string(c.code));
  want.push_back("exit 42");
  EXPECT_EQ(appcalls::Lines(run.Notes()), want) << run.Notes();
}

}  // namespace shares_peertest
