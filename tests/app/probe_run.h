// One run of the probe application (tests/app/probe) in the built container:
// a fresh folder under /tmp holding a copy of the application, the steps a
// test gives it as app/steps.js, and the notes it writes. The folder is kept
// when the test failed, for a look at what the run left.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "app/app_run.h"
#include "testing/place_program.h"

namespace appcalls {

// argv: socket path, message, marker. Sends one waiting request as
// plat/pipe.h frames it, then makes the marker file, and prints each answer,
// or "none" when the connection ended without one, or "timeout".
inline constexpr const char* kInstancePipeClient = R"PY(
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
s.settimeout(20)
s.connect(sys.argv[1])
assert s.recv(1) == b'A', 'accept mark'
s.send(b'M' + sys.argv[2].encode())
open(sys.argv[3], 'w').close()
answers = []
try:
    while True:
        p = s.recv(65536)
        if not p:
            break
        answers.append(p[1:].decode())
except ConnectionResetError:
    pass
except socket.timeout:
    answers.append('timeout')
print('\n'.join(answers) if answers else 'none', flush=True)
)PY";

class ProbeRun {
 public:
  // `kind` names the folder (/tmp/qorhs-<kind>-XXXXXX).
  explicit ProbeRun(const std::string& kind = "probe") {
    std::string tmpl = "/tmp/qorhs-" + kind + "-XXXXXX";
    if (mkdtemp(tmpl.data())) dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/app");
    for (const char* f : {"probe", "probe.def", "probe.pkg"})
      qorhs::testing::PlaceApplicationFile(std::string(QORHS_PROBE_APP_DIR) + "/" + f, dir_ + "/app/" + f);
  }
  ~ProbeRun() {
    app_.reset();
    if (::testing::Test::HasFailure())
      std::fprintf(stderr, "run folder kept: %s\n", dir_.c_str());
    else if (!dir_.empty())
      std::filesystem::remove_all(dir_);
  }
  ProbeRun(const ProbeRun&) = delete;
  ProbeRun& operator=(const ProbeRun&) = delete;

  const std::string& dir() const { return dir_; }
  std::string App(const std::string& name) const { return dir_ + "/app/" + name; }
  // Starts the run headless, rendering into out.wav of the folder with no
  // microphone and the folder as its runtime folder; entries of `env`
  // replace those; a launcher (a command and its options) starts the
  // program through it. Wait ends it.
  void Start(const std::string& steps, std::map<std::string, std::string> env = {},
             const std::string& arguments = "", const std::string& launcher = "") {
    WriteFile(App("steps.js"), steps);
    env.emplace("QORHS_AUDIO", "render:Out=wav:" + dir_ + "/out.wav;capture:Mic=null");
    env.emplace("XDG_RUNTIME_DIR", dir_);
    env.emplace("QORHS_DISPLAY", "headless");
    app_ = std::make_unique<Process>((launcher.empty() ? "" : launcher + " ") + "./probe" +
                                         (arguments.empty() ? "" : " " + arguments),
                                     dir_ + "/app",
                                     dir_ + "/app.out", env);
  }
  // The exit code (-1 when the run did not end in time).
  int Wait(int ms) {
    const int code = app_->Wait(ms);
    output_ = app_->Output();
    return code;
  }
  int Run(const std::string& steps, int ms = 60000, const std::string& arguments = "") {
    Start(steps, {}, arguments);
    return Wait(ms);
  }
  // The running program's process id (-1 before Start).
  pid_t Pid() const { return app_ ? app_->pid() : -1; }
  std::string Notes() const { return ReadNotes(App("probe.out")); }
  std::string Output() const { return output_; }

 private:
  std::string dir_;
  std::string output_;
  std::unique_ptr<Process> app_;
};

// The probe application placed in dir/app with the steps, run on the X
// display (at most 90 s) with the folder as its runtime folder, rendering
// into dir/out.wav; its output goes to dir/app.out.
inline std::unique_ptr<Process> StartProbeOnDisplay(const std::string& dir, const std::string& display,
                                                    const std::string& steps) {
  std::filesystem::create_directories(dir + "/app");
  for (const char* f : {"probe", "probe.def", "probe.pkg"})
    qorhs::testing::PlaceApplicationFile(std::string(QORHS_PROBE_APP_DIR) + "/" + f, dir + "/app/" + f);
  WriteFile(dir + "/app/steps.js", steps);
  return std::make_unique<Process>("env -u QORHS_DISPLAY DISPLAY=" + display + " timeout 90 ./probe", dir + "/app",
                                   dir + "/app.out",
                                   std::map<std::string, std::string>{
                                       {"XDG_RUNTIME_DIR", dir},
                                       {"QORHS_AUDIO", "render:Out=wav:" + dir + "/out.wav;capture:Mic=null"}});
}

}  // namespace appcalls
