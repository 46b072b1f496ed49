// Running the telephone test application and its peers as processes: each
// process is started with its own output file, can be waited for with a
// bound and is stopped by its own id; free loopback ports; audio tones found
// by sox; CPU time of a process from /proc.
#pragma once
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/free_port.h"
#include "testing/sox.h"

namespace appcalls {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A notes file that a page rewrites whole at each note: a read between the
// truncation and the write sees nothing, so read again until the text ends
// a line. A file not yet made is read once.
inline std::string ReadNotes(const std::string& path) {
  std::string text;
  for (int tries = 0; tries < 20 && std::filesystem::exists(path); ++tries) {
    text = ReadFile(path);
    if (!text.empty() && text.back() == '\n') break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return text;
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// Polls pred every 50 ms until it holds or ms have passed.
inline bool WaitFor(const std::function<bool()>& pred, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// A program started through the shell's exec (the process id is the
// program's own), in a folder, with extra environment entries; its output
// goes to a file. The destructor stops it when still running.
class Process {
 public:
  Process(const std::string& command, const std::string& folder, const std::string& output,
          const std::map<std::string, std::string>& env = {})
      : output_(output) {
    pid_ = fork();
    if (pid_ == 0) {
      if (!folder.empty() && chdir(folder.c_str()) != 0) _exit(126);
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int in = open("/dev/null", O_RDONLY);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      if (in >= 0) dup2(in, 0);
      execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Process() { Stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool Running() {
    if (pid_ <= 0 || done_) return false;
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) Finish(status);
    return !done_;
  }
  // The exit code (128 + signal for a killed process); -1 when it did not
  // end within ms.
  int Wait(int ms) {
    WaitFor([&] { return !Running(); }, ms);
    return done_ ? code_ : -1;
  }
  // Asks the program to end, then (after `graceMs`) ends it.
  void Stop(int graceMs = 5000) {
    if (!Running()) return;
    kill(pid_, SIGTERM);
    if (Wait(graceMs) < 0) {
      kill(pid_, SIGKILL);
      Wait(5000);
    }
  }
  std::string Output() const { return ReadFile(output_); }

 private:
  void Finish(int status) {
    done_ = true;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  }
  std::string output_;
  pid_t pid_ = -1;
  bool done_ = false;
  int code_ = -1;
};

// True when the loopback port is free for kind (SOCK_DGRAM or SOCK_STREAM).
inline bool PortFree(int port, int kind) { return qorhs::testing::LoopbackPortFree(port, kind); }

// The first of count ports, each free for UDP and TCP, from a random place
// of 20000-32767, below the kernel's ephemeral range, so that no socket bound
// to port 0 elsewhere takes one before the peer starts (blocks handed out
// earlier in this process are skipped);
// with `even` the first port is even (an RTP peer such as baresip starts its
// range at an even port, rounding an odd start down).
inline int FreePortBlock(int count, bool even = false) {
  static std::mt19937 rng(static_cast<unsigned>(getpid()) * 7919u + static_cast<unsigned>(time(nullptr)));
  static std::vector<std::pair<int, int>> given;
  for (int attempt = 0; attempt < 500; ++attempt) {
    const int first = (20000 + static_cast<int>(rng() % 12700u)) & (even ? ~1 : ~0);
    bool ok = first + count < 32768;
    for (const auto& [a, n] : given) ok = ok && (first + count <= a || first >= a + n);
    for (int p = first; ok && p < first + count; ++p) ok = PortFree(p, SOCK_DGRAM) && PortFree(p, SOCK_STREAM);
    if (ok) {
      given.emplace_back(first, count);
      return first;
    }
  }
  ADD_FAILURE() << "no block of " << count << " free ports";
  return 0;
}

// Runs a shell command (bounded to 60 s); what it wrote to both streams in *out.
inline bool Run(const std::string& command, std::string* out) {
  char path[] = "/tmp/qorhs-calls-run-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return false;
  close(fd);
  const int rc = std::system(("timeout 60 " + command + " >" + path + " 2>&1").c_str());
  *out = ReadFile(path);
  std::remove(path);
  return rc == 0;
}

// The strongest frequency of sox's frequency report ("stat -freq": one
// "frequency power" line per bin); a few dropped or repeated packets leave
// it in place where a zero-crossing count would move.
inline double PeakFrequency(const std::string& report) {
  double peak = 0, best = -1;
  for (const std::string& line : Lines(report)) {
    double f = 0, p = 0;
    char rest = 0;
    if (std::sscanf(line.c_str(), "%lf %lf %c", &f, &p, &rest) == 2 && p > best) {
      best = p;
      peak = f;
    }
  }
  return peak;
}

// The tones of a WAV file's first channel, window by window: the peak
// frequency of each window of `step` seconds whose RMS amplitude is above
// `floor` (quiet windows are left out).
inline std::vector<double> Tones(const std::string& path, double step = 0.5, double floor = 0.01) {
  std::vector<double> tones;
  std::string out;
  if (!Run("soxi -D " + path, &out)) {
    ADD_FAILURE() << out;
    return tones;
  }
  const double length = std::atof(out.c_str());
  for (double t = 0; t + step <= length; t += step) {
    if (!Run("sox " + path + " -n remix 1 trim " + std::to_string(t) + " " + std::to_string(step) + " stat -freq",
             &out)) {
      ADD_FAILURE() << out;
      break;
    }
    if (qorhs::testing::SoxValue(out, "RMS\\s+amplitude:") > floor) tones.push_back(PeakFrequency(out));
  }
  return tones;
}

// Windows of the list within tolerance of hz (the report's bins are up to
// 12 Hz wide).
inline int WindowsAt(const std::vector<double>& tones, double hz, double tolerance = 15) {
  int n = 0;
  for (double t : tones) n += t > hz - tolerance && t < hz + tolerance;
  return n;
}
// User plus system CPU time of a process in clock ticks; -1 when it is gone.
inline long CpuTicks(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::stringstream s(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Fields from the state (3rd) on: utime is the 14th and stime the 15th.
  for (int i = 3; i <= 15 && s >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return utime + stime;
}

}  // namespace appcalls
