// Programs run by tests and benchmarks: the whole output of a shell
// command, and a program started with its standard output on a pipe and
// stopped at the end.
#pragma once
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace qorhs::testing {

// The standard output of a shell command run to its end.
inline std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  ::pclose(p);
  return out;
}

// A program started with its arguments (argv[0] looked up on PATH when it
// has no slash), in dir when one is given, its standard output read line by
// line; sent SIGTERM and waited for when stopped or destroyed.
class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> argv, const std::string& dir = "") {
    int out[2];
    if (pipe(out) != 0) return;
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    if (posix_spawnp(&pid_, raw[0], &fa, nullptr, raw.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    out_ = out[0];
  }
  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }
  // One line of the program's output (without its line end); empty at its end.
  std::string ReadLine() {
    std::string line;
    char c;
    while (out_ >= 0 && ::read(out_, &c, 1) == 1) {
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// A python3 program (its source) run with the arguments, in dir when one is
// given; it prints its port on the first line of its output.
class PythonPeer : public ChildProcess {
 public:
  explicit PythonPeer(const std::string& source, std::vector<std::string> args = {}, const std::string& dir = "")
      : ChildProcess(Argv(source, std::move(args)), dir) {
    port_ = std::atoi(ReadLine().c_str());
  }
  int port() const { return port_; }

 private:
  static std::vector<std::string> Argv(const std::string& source, std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/python3", "-u", "-c", source};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  int port_ = 0;
};

}  // namespace qorhs::testing
