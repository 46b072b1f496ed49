// Processes over posix_spawn, waitpid and pidfds; enumeration from /proc;
// shell execute; the end of the own process.
#include <plat/codepage.h>
#include <plat/crt.h>
#include <plat/errors.h>
#include <plat/file.h>
#include <plat/module.h>
#include <plat/path.h>
#include <plat/process.h>
#include <plat/testing/system.h>
#include <plat/thread.h>
#include <plat/wait.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/kernel_internal.h"
#include "platform/sys/cmdline.h"
#include "platform/sys/dynmodule.h"
#include "platform/sys/images.h"
#include "platform/sys/sys_internal.h"

namespace {

// One process as waits and handles see it. The pid, the flags and host are filled in before the
// object is shared and then only read; exitCode and terminateCode change later and need the lock.
// An exitCode of STILL_ACTIVE means the process has not been seen to end.
class ProcessObject final : public plat::SignalObject {
 public:
  ProcessObject() : SignalObject(plat::KernelType::Process) {}
  DWORD pid = 0;
  bool child = false;  // ours to reap
  bool fake = false;
  bool self = false;
  std::string host;  // the executable (host path), or the fake's name
  std::mutex lock;
  DWORD exitCode = STILL_ACTIVE;
  // Set by TerminateProcess before it kills, so that the caller's code, not the one derived from
  // the signal, is what End records.
  std::optional<DWORD> terminateCode;

  // The first call wins and later ones change nothing. After TerminateProcess with code 7 the
  // reaper sees signal 9 and passes 137, but terminateCode makes the recorded code 7. Signal comes
  // after the code is stored and the lock released, so a woken waiter can read the final code at
  // once.
  void End(DWORD code) {
    {
      std::lock_guard g(lock);
      if (exitCode != STILL_ACTIVE) return;
      exitCode = terminateCode ? *terminateCode : code;
    }
    Signal();
  }
};

// Finds process objects by pid. Snapshot takes a process's lock while it holds this one, so this
// lock must not be taken by code that already holds a process's lock.
struct Registry {
  std::mutex lock;
  // Weak, so an entry does not keep an object alive: the reaping or watching thread does until the
  // process ends, and open handles do after that. An expired entry yields null in OpenProcess and
  // is overwritten when the pid is registered again.
  std::map<DWORD, std::weak_ptr<ProcessObject>> live;  // children and watched processes
  std::map<DWORD, std::shared_ptr<ProcessObject>> fakes;
};
// Allocated on first use and not destroyed, so it stays usable while static objects are torn down.
Registry& R() {
  static Registry* r = new Registry;
  return *r;
}

// A handle from OpenProcess: the process with the rights asked for. Waits
// see the process itself.
class ProcessAccess final : public plat::KernelObject {
 public:
  ProcessAccess(std::shared_ptr<ProcessObject> p, DWORD rights)
      : KernelObject(plat::KernelType::Process), target(std::move(p)), access(rights) {}
  // The raw pointer stays valid as long as this object does, because target holds a reference and
  // cannot be reassigned.
  plat::Waitable* AsWaitable() override { return target.get(); }
  const std::shared_ptr<ProcessObject> target;
  const DWORD access;
};

// Rights a call needs: every bit of `all` and, when `any` is not 0, one bit of it.
struct Need {
  DWORD all;
  DWORD any;
};
constexpr DWORD kQueryAny = PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION;
constexpr Need kQuery{0, kQueryAny};
constexpr Need kTerminate{PROCESS_TERMINATE, 0};
constexpr Need kQueryAndRead{PROCESS_VM_READ, kQueryAny};
// Unlike kQueryAndRead this insists on the full query right: a handle with
// PROCESS_QUERY_LIMITED_INFORMATION and PROCESS_VM_READ satisfies that one and fails here.
constexpr Need kFullQueryAndRead{PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, 0};

// The process behind a real handle, when the handle grants what the call
// needs (else null with 5). Handles made by CreateProcess and ShellExecute
// hold every right.
std::shared_ptr<ProcessObject> Resolve(HANDLE h, Need need) {
  // ProcessAccess and ProcessObject carry the same kernel type, so the type check in the lookup
  // cannot tell them apart; the casts below do.
  auto obj = plat::LookupHandle(h, plat::KernelType::Process);
  if (!obj) return nullptr;
  if (auto a = std::dynamic_pointer_cast<ProcessAccess>(obj)) {
    // With kQuery, all is 0 and the first test passes for every handle, so one of the two query
    // bits decides. With kTerminate, any is 0 and only PROCESS_TERMINATE counts.
    if ((a->access & need.all) != need.all || (need.any && !(a->access & need.any))) {
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
    return a->target;
  }
  if (auto p = std::dynamic_pointer_cast<ProcessObject>(obj)) return p;
  // A duplicate of the current-process pseudo-handle: this process.
  auto self = std::make_shared<ProcessObject>();
  // Made afresh on each call and not registered. Callers rely on just pid and self here: host is
  // empty and exitCode stays STILL_ACTIVE, which is right for a process that is still running this
  // code.
  self->pid = static_cast<DWORD>(::getpid());
  self->self = true;
  return self;
}

// Reaps a child and records how it ended.
void Reap(std::shared_ptr<ProcessObject> p) {
  // One detached thread per child blocks in waitpid, so a child is reaped even when nobody waits
  // for it. The captured pointer keeps the object alive until then, also after the caller has
  // closed its handles.
  std::thread([p] {
    int status = 0;
    pid_t r;
    // A signal handled on this thread can interrupt waitpid; giving up then would report the end
    // of a child that still runs.
    do {
      r = ::waitpid(static_cast<pid_t>(p->pid), &status, 0);
    } while (r < 0 && errno == EINTR);
    // Stays 0 when waitpid fails; End is still called, so waiters do not hang.
    DWORD code = 0;
    if (r > 0) {
      // A normal exit gives 0 to 255. Death by a signal follows the shell's convention of 128 plus
      // the signal number, so SIGKILL (9) becomes 137.
      if (WIFEXITED(status))
        code = static_cast<DWORD>(WEXITSTATUS(status));
      else if (WIFSIGNALED(status))
        code = 128u + static_cast<DWORD>(WTERMSIG(status));
    }
    p->End(code);
  }).detach();
}

// Watches a process that is not ours through its pidfd.
bool Watch(std::shared_ptr<ProcessObject> p) {
  // The pidfd names this very process, so a later reuse of the pid cannot confuse the wait. On
  // failure no thread is started and the object would not be signalled, which is why the caller
  // must drop it.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(p->pid), 0));
  if (fd < 0) return false;
  std::thread([p, fd] {
    struct pollfd pfd {fd, POLLIN, 0};
    // A pidfd turns readable when its process ends. The loop has no body: it only restarts a poll
    // that a signal interrupted.
    while (::poll(&pfd, 1, -1) < 0 && errno == EINTR) {
    }
    ::close(fd);
    // The exit status goes to the parent alone, so 0 stands for an unknown one. If
    // TerminateProcess was used on this object, End records that code instead.
    p->End(0);
  }).detach();
  return true;
}

bool IsSep(char c) { return c == '\\' || c == '/'; }

// A colon counts too, so a name with a drive such as "C:tool" is taken as a path and not searched
// for.
bool HasFolder(const std::string& name) {
  for (char c : name)
    if (IsSep(c) || c == ':') return true;
  return false;
}

bool IsExecutableFile(const std::string& host) {
  struct stat st {};
  return ::stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

// Host path of the program to start, or 0 with the error.
DWORD FindProgram(const std::string& name, std::string* host) {
  // A name with a folder is converted and not searched for. A bare name is tried beside the own
  // executable first and then along PATH, so a program shipped with this one wins over an
  // installed one.
  if (name.empty()) return ERROR_FILE_NOT_FOUND;
  if (HasFolder(name)) return plat::fs::ToHostPath(name.c_str(), host);
  std::string beside = plat::sys::ExecutableFolder() + name;
  if (IsExecutableFile(beside)) {
    *host = beside;
    return 0;
  }
  const char* path = std::getenv("PATH");
  std::string list = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // The bound includes size() so that the last entry is handled like the others. For "/a:/b" the
  // rounds start at 0 and 3, and the next start, 6, is past the size of 5 and ends the loop.
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string dir = list.substr(start, end - start);
    // Empty and relative entries are skipped, so the search does not depend on the current folder.
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = dir + "/" + name;
      if (IsExecutableFile(candidate)) {
        *host = candidate;
        return 0;
      }
    }
    start = end + 1;
  }
  *host = beside;  // reported missing below
  // Success here does not mean that the program exists. Callers must check the path themselves, as
  // Create does with CheckProgram and ShellExecuteExA with IsExecutableFile.
  return 0;
}

// 0 when host is a program this system can run.
DWORD CheckProgram(const std::string& host) {
  // Run before the spawn so that a missing file, a missing execute bit and a foreign format each
  // give their own error.
  struct stat st {};
  if (::stat(host.c_str(), &st) != 0) return plat::WinErrorFromErrnoAt(errno, plat::ErrOp::Open, host.c_str());
  if (!S_ISREG(st.st_mode) || !(st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH))) return ERROR_ACCESS_DENIED;
  int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return plat::WinErrorFromErrno(errno, plat::ErrOp::Open);
  char head[2] = {};
  ssize_t n = ::read(fd, head, 2);
  ::close(fd);
  // "MZ" opens a Windows executable, which this system cannot start by itself. A file shorter than
  // two bytes passes this test and is left to posix_spawn.
  if (n == 2 && head[0] == 'M' && head[1] == 'Z') return ERROR_BAD_EXE_FORMAT;
  return 0;
}

// Goes through UTF-16: the byte 0x80 becomes U+20AC and then the three bytes E2 82 AC. The first
// conversion call only measures, the second fills the string. Empty input gives an empty string.
std::string ToUtf8(const std::string& cp1252) {
  std::u16string w;
  for (char c : cp1252) w += plat::Cp1252ToWide(static_cast<BYTE>(c));
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// A character that code page 1252 lacks becomes '?'. Null gives an empty string, so a caller that
// must tell null from empty has to keep the original pointer, as CreateProcessW does.
std::string From16(const char16_t* w) {
  std::string out;
  if (!w) return out;
  for (; *w; ++w) {
    BYTE b;
    out += plat::WideToCp1252(*w, &b) ? static_cast<char>(b) : '?';
  }
  return out;
}

// Starts host and returns its object, already registered and with a reaper running, or null with
// the last error set. The args are in code page 1252 and converted here; env strings must already
// be UTF-8 and are passed on as they are. A null env means the default child environment, an empty
// dirHost the current folder.
std::shared_ptr<ProcessObject> Spawn(const std::string& host, const std::vector<std::string>& args,
                                     const std::vector<std::string>* env, const std::string& dirHost) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Closes every descriptor from 3 up in the child, so it inherits just standard input, output and
  // error and does not hold this process's files open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Runs in the child, so the current folder of this process, which all its threads share, does
  // not change.
  if (!dirHost.empty()) posix_spawn_file_actions_addchdir_np(&actions, dirHost.c_str());
  std::vector<std::string> argText;
  for (const std::string& a : args) argText.push_back(ToUtf8(a));
  // Pointers are taken only once argText is complete: a push_back after that could move the
  // strings and leave argv pointing at freed memory. envText below follows the same rule.
  std::vector<char*> argv;
  for (std::string& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText = env ? *env : plat::sys::ChildEnvironment();
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, hence rc in the error path.
  int rc = posix_spawn(&pid, host.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    SetLastError(plat::WinErrorFromErrno(rc, plat::ErrOp::Process));
    return nullptr;
  }
  auto p = std::make_shared<ProcessObject>();
  p->pid = static_cast<DWORD>(pid);
  p->child = true;
  p->host = host;
  {
    Registry& r = R();
    std::lock_guard g(r.lock);
    // Lets OpenProcess with this pid find the same object, which it must: a second object would
    // know nothing of the exit status that the reaper collects.
    r.live[p->pid] = p;
  }
  Reap(p);
  return p;
}

// Both handles refer to the process object, since the child's main thread has no object of its
// own; a wait on hThread therefore ends when the process does, and the thread id is the pid. The
// caller closes both. A null pi asks for no handles and counts as success.
bool FillInfo(const std::shared_ptr<ProcessObject>& p, LPPROCESS_INFORMATION pi) {
  if (!pi) return true;
  HANDLE hp = plat::InsertHandle(p);
  HANDLE ht = hp ? plat::InsertHandle(p) : nullptr;
  if (!hp || !ht) {
    // Either both handles are handed out or none, so the first is given back when the second
    // cannot be made.
    if (hp) CloseHandle(hp);
    return false;
  }
  pi->hProcess = hp;
  pi->hThread = ht;
  pi->dwProcessId = p->pid;
  pi->dwThreadId = p->pid;
  return true;
}

// Common part of CreateProcessA and CreateProcessW. A null pointer means that the caller left the
// argument out, which differs from an empty string: without app the program comes from the first
// word of the command line.
BOOL Create(const std::string* app, const std::string* cmdline, const std::vector<std::string>* env,
            const std::string* dir, LPPROCESS_INFORMATION pi) {
  std::vector<std::string> args;
  if (cmdline) args = plat::SplitCommandLine(cmdline->c_str());
  std::string program;
  if (app) {
    program = *app;
    // With both given, app picks the file and the command line alone supplies the arguments, the
    // first included: app "C:\t\a.exe" with "b -v" runs a.exe with the arguments "b" and "-v".
    if (args.empty()) args.push_back(*app);
  } else if (!args.empty()) {
    program = args[0];
  }
  std::string host;
  DWORD err = FindProgram(program, &host);
  if (!err) err = CheckProgram(host);
  std::string dirHost;
  if (!err && dir && !dir->empty()) {
    err = plat::fs::ToHostPath(dir->c_str(), &dirHost);
    struct stat st {};
    // Tested before the spawn, so that a bad folder is reported as such and not as a failure to
    // start the program.
    if (!err && (::stat(dirHost.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) err = ERROR_DIRECTORY;
  }
  if (err) {
    SetLastError(err);
    return FALSE;
  }
  auto p = Spawn(host, args, env, dirHost);
  if (!p) return FALSE;
  if (!FillInfo(p, pi)) return FALSE;
  return TRUE;
}

// The block is a run of strings, each with its own terminator, closed by an empty one. "A=1",
// "B=2" and the empty string give two entries; each step skips strlen + 1, here 4 bytes.
std::vector<std::string> EnvFromBlockA(const char* block) {
  std::vector<std::string> out;
  for (const char* p = block; *p; p += std::strlen(p) + 1) out.push_back(ToUtf8(p));
  return out;
}

std::vector<std::string> EnvFromBlockW(const char16_t* block) {
  std::vector<std::string> out;
  for (const char16_t* p = block; *p;) {
    std::u16string e(p);
    int n = WideCharToMultiByte(CP_UTF8, 0, e.data(), static_cast<int>(e.size()), nullptr, 0, nullptr, nullptr);
    std::string u(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, e.data(), static_cast<int>(e.size()), u.data(), n, nullptr, nullptr);
    out.push_back(u);
    // e was built up to the terminator, so its size plus one leads to the next string, or to the
    // empty one that ends the loop.
    p += e.size() + 1;
  }
  return out;
}

// A function-local static is built on first use, so static initialisers in other sources may
// register a flusher before this one's statics are set up.
std::mutex& ExitLock() {
  static std::mutex m;
  return m;
}
// The first g_flushCount slots are filled. AtExitProcess writes the slot before it raises the
// count, and EndSelf reads both under the same lock.
void (*g_flush[16])() = {};
std::atomic<int> g_flushCount{0};

}  // namespace

namespace plat::sys {
// The result ends in a slash, so callers append a name directly: "/opt/app/run" gives "/opt/app/".
// When the path cannot be had or fills the whole buffer, which may mean it was cut, the answer is
// "/".
std::string ExecutableFolder() {
  char buf[4096];
  DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
  std::string host;
  if (n == 0 || n >= sizeof buf || plat::fs::ToHostPath(buf, &host) != 0) return "/";
  size_t slash = host.rfind('/');
  return slash == std::string::npos ? "/" : host.substr(0, slash + 1);
}
}  // namespace plat::sys

namespace plat {

// Splits by the rules of the Microsoft C runtime. The first word has simpler rules than the rest,
// so a caller with arguments alone must put a dummy word in front, as ShellExecuteExA does. Null
// or a blank line gives an empty list.
std::vector<std::string> SplitCommandLine(const char* cmdline) {
  std::vector<std::string> out;
  if (!cmdline) return out;
  const char* p = cmdline;
  while (*p == ' ' || *p == '\t') ++p;
  if (!*p) return out;
  // The program name: quotes group, backslashes are ordinary.
  std::string first;
  // Quotes are not part of the name. Because a backslash is ordinary here, a quoted name that ends
  // in one, such as "C:\a b\", still ends at the second quote.
  if (*p == '"') {
    ++p;
    while (*p && *p != '"') first += *p++;
    if (*p == '"') ++p;
  } else {
    while (*p && *p != ' ' && *p != '\t') first += *p++;
  }
  out.push_back(first);
  for (;;) {
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p) break;
    std::string arg;
    bool quoted = false;
    while (*p) {
      // A blank ends the argument only outside quotes; quotes may open and close in the middle of
      // a word.
      if (!quoted && (*p == ' ' || *p == '\t')) break;
      if (*p == '\\') {
        // A run of backslashes is special only in front of a quote. Each pair then gives one
        // backslash, and an odd one left over makes the quote literal: three and a quote give \"
        // in the argument, two and a quote give one backslash and leave the quote to open or
        // close. Without a quote, as in C:\dir\x, all of them stay.
        size_t n = 0;
        while (*p == '\\') {
          ++n;
          ++p;
        }
        if (*p == '"') {
          arg.append(n / 2, '\\');
          if (n % 2) {
            arg += '"';
            ++p;
          }
        } else {
          arg.append(n, '\\');
        }
        // After an even run p still points at the quote, and the next round handles it as a
        // delimiter.
        continue;
      }
      if (*p == '"') {
        // Two quotes in a row inside a quoted part give one literal quote and the part goes on.
        // Reading p[1] is within bounds because *p is not the terminator.
        if (quoted && p[1] == '"') {
          arg += '"';
          p += 2;
          continue;
        }
        quoted = !quoted;
        ++p;
        continue;
      }
      arg += *p++;
    }
    // Reached for "" as well, so an explicitly empty argument keeps its place.
    out.push_back(arg);
  }
  return out;
}

// Gives a file the owner's execute bit, the one IsExecutableFile looks for, and leaves its other
// mode bits alone. Returns 0 or a Windows error code and does not set the last error itself.
DWORD MarkExecutable(const char* path) {
  std::string host;
  if (!path || !*path) return ERROR_FILE_NOT_FOUND;
  if (DWORD e = plat::fs::ToHostPath(path, &host)) return e;
  struct stat st {};
  if (::stat(host.c_str(), &st) != 0) return plat::WinErrorFromErrnoAt(errno, plat::ErrOp::Open, host.c_str());
  if (st.st_mode & S_IXUSR) return 0;
  if (::chmod(host.c_str(), st.st_mode | S_IXUSR) != 0) return plat::WinErrorFromErrno(errno);
  return 0;
}

// Keeps up to 16 functions, which EndSelf calls newest first. The same function registered twice
// is called twice.
void AtExitProcess(void (*flush)()) {
  std::lock_guard g(ExitLock());
  int n = g_flushCount.load();
  if (n < 16) {
    g_flush[n] = flush;
    g_flushCount.store(n + 1);
  }
}

}  // namespace plat

// The security attributes, the inherit flag, the creation flags and the startup information have
// no effect here. The environment block is read as narrow strings whatever the flags say.
BOOL CreateProcessA(LPCSTR app, LPSTR cmdline, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID env,
                    LPCSTR dir, LPSTARTUPINFOA, LPPROCESS_INFORMATION pi) {
  if (!app && !cmdline) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The copies lose the difference between null and empty, so the call to Create passes it on by
  // testing the original pointers again.
  std::string a = app ? app : "", c = cmdline ? cmdline : "", d = dir ? dir : "";
  std::vector<std::string> e;
  if (env) e = EnvFromBlockA(static_cast<const char*>(env));
  return Create(app ? &a : nullptr, cmdline ? &c : nullptr, env ? &e : nullptr, dir ? &d : nullptr, pi);
}

BOOL CreateProcessW(LPCWSTR app, LPWSTR cmdline, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID env,
                    LPCWSTR dir, LPSTARTUPINFOW, LPPROCESS_INFORMATION pi) {
  if (!app && !cmdline) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string a = From16(app), c = From16(cmdline), d = From16(dir);
  std::vector<std::string> e;
  if (env) e = EnvFromBlockW(static_cast<const char16_t*>(env));
  return Create(app ? &a : nullptr, cmdline ? &c : nullptr, env ? &e : nullptr, dir ? &d : nullptr, pi);
}

BOOL CreateProcessWithLogonW(LPCWSTR, LPCWSTR, LPCWSTR, DWORD, LPCWSTR, LPWSTR, DWORD, LPVOID, LPCWSTR, LPSTARTUPINFOW,
                             LPPROCESS_INFORMATION) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return FALSE;
}

// Looks in a fixed order: fakes, known live processes, this process, then the system. A fake
// therefore hides a real process with the same pid, and a child is found with its reaper instead
// of being watched as a stranger.
HANDLE OpenProcess(DWORD access, BOOL, DWORD pid) {
  std::shared_ptr<ProcessObject> p;
  {
    Registry& r = R();
    std::lock_guard g(r.lock);
    auto f = r.fakes.find(pid);
    if (f != r.fakes.end()) {
      p = f->second;
    } else {
      auto it = r.live.find(pid);
      // Null when the last owner is gone; the pid is then treated as unknown.
      if (it != r.live.end()) p = it->second.lock();
    }
  }
  if (!p && pid == static_cast<DWORD>(::getpid())) {
    p = std::make_shared<ProcessObject>();
    p->pid = pid;
    p->self = true;
  }
  if (!p) {
    // Signal 0 delivers nothing and only probes. An error other than ESRCH, such as EPERM, means
    // that the process exists but belongs to someone else, so it can still be opened.
    if (pid == 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    p = std::make_shared<ProcessObject>();
    p->pid = pid;
    // The process may end between the probe and this call; it is then reported like a pid that
    // does not exist.
    if (!Watch(p)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    Registry& r = R();
    std::lock_guard g(r.lock);
    r.live[pid] = p;
  }
  // The generic masks are widened here because Resolve compares specific bits only.
  if (access & (MAXIMUM_ALLOWED | GENERIC_ALL)) access |= PROCESS_ALL_ACCESS;
  return plat::InsertHandle(std::make_shared<ProcessAccess>(std::move(p), access));
}

// STILL_ACTIVE is what a running process reports. For a process that is not a child of this one
// the code after its end is 0, unless it was ended through TerminateProcess.
BOOL GetExitCodeProcess(HANDLE process, LPDWORD code) {
  if (!code) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (reinterpret_cast<uintptr_t>(process) == plat::kCurrentProcessPseudo) {
    *code = STILL_ACTIVE;
    return TRUE;
  }
  auto p = Resolve(process, kQuery);
  if (!p) return FALSE;
  std::lock_guard g(p->lock);
  *code = p->exitCode;
  return TRUE;
}

namespace {
// Common end for ExitProcess and TerminateProcess on this process. Runs the registered flushers,
// then leaves through _exit, which runs neither static destructors nor atexit handlers. A flusher
// must not end the process itself: endLock is held while it runs and is not recursive.
[[noreturn]] void EndSelf(UINT code) {
  // The flushers run outside the registration lock: a flusher takes its own
  // store's lock, and a store registers its flusher while holding that lock.
  // A lock of its own keeps a second ending thread out until the first is done.
  static std::mutex endLock;
  std::lock_guard e(endLock);
  void (*flush[16])() = {};
  int n = 0;
  {
    std::lock_guard g(ExitLock());
    n = g_flushCount.load();
    // A copy is taken so that the flushers can run without ExitLock.
    for (int i = 0; i < n; ++i) flush[i] = g_flush[i];
  }
  // Newest first, so a store that was registered later, and may build on an earlier one, is
  // flushed before it.
  for (int i = n - 1; i >= 0; --i)
    if (flush[i]) flush[i]();
  // _exit does not write out stdio buffers, so output still held in them would be lost without
  // this.
  std::fflush(nullptr);
  ::_exit(static_cast<int>(code));
}
}  // namespace

// Returns once the kill is sent, not when the process is gone. The thread started by Reap or Watch
// notices the end and signals, so a caller that needs the process gone must wait on the handle.
BOOL TerminateProcess(HANDLE process, UINT code) {
  if (reinterpret_cast<uintptr_t>(process) == plat::kCurrentProcessPseudo) EndSelf(code);
  auto p = Resolve(process, kTerminate);
  if (!p) return FALSE;
  if (p->self) EndSelf(code);
  {
    std::lock_guard g(p->lock);
    // A process that has ended cannot be ended again, and its recorded code must stay.
    if (p->exitCode != STILL_ACTIVE) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    // Stored before the kill: the reaping thread may call End as soon as the signal lands.
    p->terminateCode = code;
  }
  // A fake has no system process and no thread that would notice its end, so it is ended directly.
  if (p->fake) {
    p->End(code);
    return TRUE;
  }
  if (::kill(static_cast<pid_t>(p->pid), SIGKILL) != 0) {
    SetLastError(plat::WinErrorFromErrno(errno, plat::ErrOp::Process));
    return FALSE;
  }
  return TRUE;
}

void ExitProcess(UINT code) { EndSelf(code); }

DWORD GetProcessId(HANDLE process) {
  if (reinterpret_cast<uintptr_t>(process) == plat::kCurrentProcessPseudo) return static_cast<DWORD>(::getpid());
  auto p = Resolve(process, kQuery);
  return p ? p->pid : 0;
}

// ---- enumeration ----

namespace {

struct ProcInfo {
  DWORD pid;
  DWORD ppid;
  std::string name;  // the executable's file name
};

// readlink adds no terminator, so the string is built from the returned length. A link that cannot
// be read gives "".
std::string ReadLink(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// A single read of at most 1023 bytes, enough for the fields and file starts used here. Zero bytes
// are kept, which ProcessImage needs to split a command line. "" stands for both an empty and an
// unreadable file.
std::string ReadSmall(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

std::string BaseName(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The kernel's short name of a process (its "comm", at most 15
// characters); "" when the process is gone.
std::string ShortName(const std::string& stat) {
  // The name sits in parentheses and may itself contain some, so the outermost pair is taken: "12
  // (a) b) S 1" gives "a) b".
  const size_t open = stat.find('(');
  const size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return "";
  return stat.substr(open + 1, close - open - 1);
}

// The executable of a process as a host path. The link to it can be read
// only for the user's own processes; for others the path the process was
// started with stands in when its file name begins with the kernel's short
// name, else the short name alone (`path` false: a kernel thread's short
// name may hold a slash). "" when the process is gone.
std::string ProcessImage(DWORD pid, bool* path) {
  *path = true;
  const std::string base = "/proc/" + std::to_string(pid);
  std::string exe = ReadLink(base + "/exe");
  if (!exe.empty()) return exe;
  const std::string name = ShortName(ReadSmall(base + "/stat"));
  if (name.empty()) return "";
  const std::string cmdline = ReadSmall(base + "/cmdline");
  // /proc separates the arguments with zero bytes, so the first one ends at the first of them, or
  // at the end of the text if there is none.
  const std::string first = cmdline.substr(0, cmdline.find('\0'));
  // A prefix test, since the kernel cuts its name: "long-process-na" matches
  // "/usr/bin/long-process-name". A process that rewrote its command line to something else fails
  // it, and the short name is used.
  if (!first.empty() && BaseName(first).compare(0, name.size(), name) == 0) return first;
  *path = false;
  return name;
}

// Lists the processes in /proc and the running fakes. Processes come and go meanwhile, so one that
// ends between the directory read and the reads of its files may be listed with an empty name or
// parent 0.
std::vector<ProcInfo> Snapshot() {
  std::vector<ProcInfo> out;
  if (DIR* d = ::opendir("/proc")) {
    while (struct dirent* e = ::readdir(d)) {
      char* end = nullptr;
      unsigned long pid = std::strtoul(e->d_name, &end, 10);
      // Keeps names that are a number from start to end, so "self" and "meminfo" are passed over.
      if (!end || *end || pid == 0) continue;
      std::string base = "/proc/" + std::string(e->d_name);
      ProcInfo info{static_cast<DWORD>(pid), 0, ""};
      std::string stat = ReadSmall(base + "/stat");
      size_t close = stat.rfind(')');
      if (close != std::string::npos) {
        unsigned long ppid = 0;
        // Parsing starts after the last parenthesis because the name may contain blanks. In " S 1
        // ..." the state letter is skipped and the parent is 1; the skipped field does not count
        // in the result of sscanf.
        if (std::sscanf(stat.c_str() + close + 1, " %*c %lu", &ppid) == 1) info.ppid = static_cast<DWORD>(ppid);
      }
      bool path = true;
      info.name = ProcessImage(static_cast<DWORD>(pid), &path);
      // A bare short name is left whole: "kworker/0:1" would otherwise shrink to "0:1".
      if (path) info.name = BaseName(info.name);
      out.push_back(info);
    }
    ::closedir(d);
  }
  Registry& r = R();
  std::lock_guard g(r.lock);
  for (const auto& [pid, p] : r.fakes) {
    std::lock_guard pg(p->lock);
    if (p->exitCode == STILL_ACTIVE) out.push_back(ProcInfo{pid, 0, p->host});
  }
  return out;
}

// Lists frozen when the snapshot is made, with one cursor for processes and one for modules.
// CreateToolhelp32Snapshot fills the lists before it hands out the handle; afterwards only the
// cursors change, under the lock.
class SnapshotObject final : public plat::KernelObject {
 public:
  SnapshotObject() : KernelObject(plat::KernelType::Other) {}
  std::vector<ProcInfo> entries;
  size_t next = 0;
  std::vector<plat::sys::MappedImage> modules;
  // Runs parallel to modules: the same index must name the same image in both.
  std::vector<HMODULE> handles;  // per module: its handle here, or null
  size_t nextModule = 0;
  std::mutex lock;
};

std::shared_ptr<SnapshotObject> ResolveSnapshot(HANDLE h) {
  auto obj = plat::LookupHandle(h, plat::KernelType::Other);
  // The kernel type Other is not specific to snapshots, so the cast makes sure of the class. A
  // failed lookup gives null here as well.
  auto s = std::dynamic_pointer_cast<SnapshotObject>(obj);
  if (!s) SetLastError(ERROR_INVALID_HANDLE);
  return s;
}

BOOL NextEntry(HANDLE snapshot, PROCESSENTRY32* entry, bool first) {
  auto s = ResolveSnapshot(snapshot);
  if (!s) return FALSE;
  if (!entry || entry->dwSize != sizeof(PROCESSENTRY32)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard g(s->lock);
  // First rewinds, so a snapshot can be walked again and shows the same list.
  if (first) s->next = 0;
  if (s->next >= s->entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  const ProcInfo& p = s->entries[s->next++];
  // Everything after dwSize is cleared; dwSize is the caller's and is kept, so the same structure
  // can be passed to the next call.
  std::memset(reinterpret_cast<char*>(entry) + sizeof(DWORD), 0, sizeof *entry - sizeof(DWORD));
  entry->th32ProcessID = p.pid;
  entry->th32ParentProcessID = p.ppid;
  entry->cntThreads = 1;
  std::snprintf(entry->szExeFile, sizeof entry->szExeFile, "%s", p.name.c_str());
  return TRUE;
}

// The executable of a process as a host path (a fake's name as given).
bool ExecutableOf(HANDLE process, Need need, std::string* out, bool* isFake) {
  *isFake = false;
  // isFake tells the caller to use the text as it is and not convert it from a host path; it is
  // set for real processes too. The rights in need are not tested for the pseudo-handle.
  DWORD pid;
  if (reinterpret_cast<uintptr_t>(process) == plat::kCurrentProcessPseudo) {
    pid = static_cast<DWORD>(::getpid());
  } else {
    auto p = Resolve(process, need);
    if (!p) return false;
    if (p->fake) {
      *out = p->host;
      *isFake = true;
      return true;
    }
    pid = p->pid;
  }
  if (pid == static_cast<DWORD>(::getpid())) {
    char buf[4096];
    DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
    // A length that fills the buffer may be a cut path, so /proc is used instead.
    if (n && n < sizeof buf) {
      *out = buf;
      *isFake = true;  // already in Windows form
      return true;
    }
  }
  bool path = true;
  *out = ProcessImage(pid, &path);
  if (out->empty()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  // A short name or a relative start path stays as it is.
  if (!path || (*out)[0] != '/') *isFake = true;
  return true;
}

}  // namespace

BOOL EnumProcesses(DWORD* pids, DWORD cb, LPDWORD needed) {
  if (!pids || !needed) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<ProcInfo> all = Snapshot();
  // Only whole ids that fit are written: with cb 10 there is room for two. needed then holds the
  // bytes written, so a value equal to the buffer's size can mean that there are more; the caller
  // retries with a larger buffer.
  size_t n = std::min<size_t>(all.size(), cb / sizeof(DWORD));
  for (size_t i = 0; i < n; ++i) pids[i] = all[i].pid;
  *needed = static_cast<DWORD>(n * sizeof(DWORD));
  return TRUE;
}

// Reports one module, the executable. ExecutableOf is called to test the handle and its rights,
// and its text is not used. The value stored is this process's own main handle, whichever process
// was asked about; GetModuleFileNameExA ignores its module argument.
BOOL EnumProcessModules(HANDLE process, HMODULE* modules, DWORD cb, LPDWORD needed) {
  std::string exe;
  bool fake;
  if (!needed || !ExecutableOf(process, kFullQueryAndRead, &exe, &fake)) {
    if (!needed) SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *needed = sizeof(HMODULE);
  if (modules && cb >= sizeof(HMODULE)) modules[0] = GetModuleHandleA(nullptr);
  return TRUE;
}

DWORD GetModuleFileNameExA(HANDLE process, HMODULE, LPSTR buffer, DWORD size) {
  std::string exe;
  bool windowsForm;
  if (!ExecutableOf(process, kQueryAndRead, &exe, &windowsForm)) return 0;
  std::string text = windowsForm ? exe : plat::fs::ToWindowsPath(exe);
  if (!buffer || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // A longer path is cut to size - 1 characters so that the terminator fits. The returned length
  // does not include it.
  size_t n = std::min<size_t>(text.size(), size - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = 0;
  return static_cast<DWORD>(n);
}

BOOL GetProcessMemoryInfo(HANDLE process, PROCESS_MEMORY_COUNTERS* counters, DWORD cb) {
  if (!counters || cb < sizeof(PROCESS_MEMORY_COUNTERS)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  DWORD pid = static_cast<DWORD>(::getpid());
  if (reinterpret_cast<uintptr_t>(process) != plat::kCurrentProcessPseudo) {
    auto p = Resolve(process, kQueryAndRead);
    if (!p) return FALSE;
    pid = p->pid;
  }
  std::string statm = ReadSmall("/proc/" + std::to_string(pid) + "/statm");
  unsigned long long size = 0, resident = 0;
  // The first two fields of statm are the total and the resident size, counted in pages. The read
  // yields nothing for a process that is gone, and the call then fails.
  if (std::sscanf(statm.c_str(), "%llu %llu", &size, &resident) != 2) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  long page = sysconf(_SC_PAGESIZE);
  std::memset(counters, 0, sizeof *counters);
  counters->cb = sizeof *counters;
  // Pages become bytes: 1500 resident pages of 4096 bytes make 6144000. The source holds no peaks,
  // so each peak repeats the current value.
  counters->WorkingSetSize = counters->PeakWorkingSetSize = static_cast<SIZE_T>(resident * page);
  counters->PagefileUsage = counters->PeakPagefileUsage = static_cast<SIZE_T>(size * page);
  return TRUE;
}

BOOL SetProcessWorkingSetSize(HANDLE, SIZE_T, SIZE_T) { return TRUE; }

namespace {
// The class last set, kept apart from the nice value because the system may have refused that.
std::atomic<DWORD> g_priorityClass{NORMAL_PRIORITY_CLASS};
bool IsCurrentProcessHandle(HANDLE process) { return process == GetCurrentProcess(); }
}  // namespace

BOOL SetPriorityClass(HANDLE process, DWORD priorityClass) {
  if (!IsCurrentProcessHandle(process)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  int nice = 0;
  switch (priorityClass) {
    case IDLE_PRIORITY_CLASS: nice = 19; break;
    case BELOW_NORMAL_PRIORITY_CLASS: nice = 10; break;
    case NORMAL_PRIORITY_CLASS: nice = 0; break;
    case ABOVE_NORMAL_PRIORITY_CLASS: nice = -5; break;
    case HIGH_PRIORITY_CLASS: nice = -10; break;
    case REALTIME_PRIORITY_CLASS: nice = -20; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return FALSE;
  }
  // Linux keeps the nice value per thread: PRIO_PROCESS with 0 is the caller.
  // Raising it needs a privilege this process may lack (EACCES/EPERM); the
  // thread then keeps its value.
  (void)setpriority(PRIO_PROCESS, 0, nice);
  // Stored whether or not the system took the nice value, so GetPriorityClass returns the class
  // that was asked for.
  g_priorityClass.store(priorityClass);
  return TRUE;
}

DWORD GetPriorityClass(HANDLE process) {
  if (!IsCurrentProcessHandle(process)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return g_priorityClass.load();
}

BOOL GetVolumeNameForVolumeMountPointA(LPCSTR, LPSTR, DWORD) {
  SetLastError(ERROR_FILE_NOT_FOUND);
  return FALSE;
}

namespace {

bool IsOwnProcessId(DWORD pid) {
  return pid == 0 || pid == GetCurrentProcessId() || pid == static_cast<DWORD>(::getpid());
}

// The handle GetModuleHandle and LoadLibrary give for an image: the
// executable's, a loaded plug-in's, or null for a library the platform did
// not load itself.
HMODULE HandleOfImage(const plat::sys::MappedImage& image, const std::string& exeHost) {
  // Compares host paths, so exeHost must come from the same kind of source as image.host, here
  // OwnExecutable.
  if (image.host == exeHost) return GetModuleHandleA(nullptr);
  size_t slash = image.host.rfind('/');
  HMODULE h = plat::sys::FindModuleByName(image.host.substr(slash + 1).c_str());
  if (!h) return nullptr;
  char name[4096];
  DWORD n = GetModuleFileNameA(h, name, sizeof name);
  std::string host;
  // The lookup above goes by file name alone and could find a module of the same name from another
  // folder; the handle counts only if its full path is the image's.
  if (n == 0 || n >= sizeof name || plat::fs::ToHostPath(name, &host) != 0 || host != image.host) return nullptr;
  return h;
}

std::string OwnExecutable() { return ReadLink("/proc/self/exe"); }

// The image behind a module handle of this process: null (or the
// executable's handle) is the running executable; a plug-in its file.
bool ImageOfModule(HMODULE module, plat::sys::MappedImage* out) {
  const std::string exeHost = OwnExecutable();
  std::string host;
  if (!module || module == GetModuleHandleA(nullptr)) {
    host = exeHost;
  } else {
    char name[4096];
    DWORD n = GetModuleFileNameA(module, name, sizeof name);
    if (n == 0 || n >= sizeof name || plat::fs::ToHostPath(name, &host) != 0) {
      // A loaded plug-in whose file cannot be named is a missing module; any other value is no
      // handle at all.
      SetLastError(plat::sys::IsDynamicModule(module) ? ERROR_MOD_NOT_FOUND : ERROR_INVALID_HANDLE);
      return false;
    }
  }
  for (plat::sys::MappedImage& image : plat::sys::MappedImages())
    if (image.host == host) {
      *out = std::move(image);
      return true;
    }
  SetLastError(ERROR_MOD_NOT_FOUND);  // a built-in module: no image of its own
  return false;
}

// Works like NextEntry with the module cursor. The entries describe this process, since modules
// are recorded for no other.
BOOL NextModule(HANDLE snapshot, MODULEENTRY32* entry, bool first) {
  auto s = ResolveSnapshot(snapshot);
  if (!s) return FALSE;
  if (!entry || entry->dwSize != sizeof(MODULEENTRY32)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard g(s->lock);
  if (first) s->nextModule = 0;
  if (s->nextModule >= s->modules.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  const size_t i = s->nextModule++;
  const plat::sys::MappedImage& m = s->modules[i];
  std::memset(reinterpret_cast<char*>(entry) + sizeof(DWORD), 0, sizeof *entry - sizeof(DWORD));
  entry->th32ModuleID = 1;
  entry->th32ProcessID = GetCurrentProcessId();
  entry->GlblcntUsage = entry->ProccntUsage = 0xFFFF;
  entry->modBaseAddr = reinterpret_cast<BYTE*>(m.base);
  // The field has 32 bits, so a larger image is reported as 0xFFFFFFFF instead of a wrapped, small
  // size.
  entry->modBaseSize = m.size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(m.size);
  entry->hModule = s->handles[i];
  size_t slash = m.host.rfind('/');
  std::snprintf(entry->szModule, sizeof entry->szModule, "%s", m.host.substr(slash + 1).c_str());
  std::snprintf(entry->szExePath, sizeof entry->szExePath, "%s", plat::fs::ToWindowsPath(m.host).c_str());
  return TRUE;
}

}  // namespace

BOOL GetModuleInformation(HANDLE process, HMODULE module, MODULEINFO* info, DWORD cb) {
  if (!info || cb < sizeof(MODULEINFO)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  if (reinterpret_cast<uintptr_t>(process) != plat::kCurrentProcessPseudo) {
    auto p = Resolve(process, kFullQueryAndRead);
    if (!p) return FALSE;
    // Images are looked up in this process's own mappings, which say nothing about another
    // process. A real handle to this process passes.
    if (!p->self && p->pid != static_cast<DWORD>(::getpid())) {
      SetLastError(ERROR_NOT_SUPPORTED);
      return FALSE;
    }
  }
  plat::sys::MappedImage image;
  if (!ImageOfModule(module, &image)) return FALSE;
  info->lpBaseOfDll = reinterpret_cast<LPVOID>(image.base);
  info->SizeOfImage = image.size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(image.size);
  info->EntryPoint = reinterpret_cast<LPVOID>(image.entry);
  return TRUE;
}

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD pid) {
  auto s = std::make_shared<SnapshotObject>();
  if (flags & TH32CS_SNAPPROCESS) s->entries = Snapshot();
  // For another process's pid the module list stays empty and the call still succeeds;
  // Module32First then reports ERROR_NO_MORE_FILES.
  if ((flags & TH32CS_SNAPMODULE) && IsOwnProcessId(pid)) {
    // Looking up handles can fail for ordinary libraries and change the last error, so the
    // caller's value is put back.
    const DWORD saved = GetLastError();
    const std::string exeHost = OwnExecutable();
    s->modules = plat::sys::MappedImages();
    for (const plat::sys::MappedImage& m : s->modules) s->handles.push_back(HandleOfImage(m, exeHost));
    SetLastError(saved);
  }
  return plat::InsertHandle(s);
}

BOOL Process32First(HANDLE snapshot, PROCESSENTRY32* entry) { return NextEntry(snapshot, entry, true); }
BOOL Process32Next(HANDLE snapshot, PROCESSENTRY32* entry) { return NextEntry(snapshot, entry, false); }

BOOL Module32First(HANDLE snapshot, MODULEENTRY32* entry) { return NextModule(snapshot, entry, true); }
BOOL Module32Next(HANDLE snapshot, MODULEENTRY32* entry) { return NextModule(snapshot, entry, false); }

// ---- shell execute ----

namespace {

// Shared by the whole process. While on is set, ShellExecuteExA records its calls and gives the
// prepared answer instead of starting anything. An answer of 32 or less plays a failure with error
// as the last error.
struct Recorder {
  std::mutex lock;
  bool on = false;
  int answer = 42;
  DWORD error = 0;
  DWORD fakePid = 0;
  std::vector<plat::testing::ShellCall> calls;
};
Recorder& Rec() {
  static Recorder* r = new Recorder;
  return *r;
}

bool IsUrl(const std::string& s) {
  size_t colon = s.find(':');
  if (colon == std::string::npos || colon < 2) return false;
  for (size_t i = 0; i < colon; ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' ||
                                                                           c == '-' || c == '.'));
    if (!ok) return false;
  }
  return true;
}

// An execute bit alone is not enough, since some file systems set it on every file. Only an ELF
// header or a "#!" line makes a file start directly; others are opened as documents.
bool IsProgramFile(const std::string& host) {
  if (!IsExecutableFile(host)) return false;
  std::string head = ReadSmall(host).substr(0, 4);
  return head.rfind("\x7F" "ELF", 0) == 0 || head.rfind("#!", 0) == 0;
}

// Reports a failure in both places a caller may look, hInstApp and the last error, and returns
// FALSE so that callers can return its result.
BOOL Fail(LPSHELLEXECUTEINFOA info, int code, DWORD error) {
  info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(code));
  SetLastError(error);
  return FALSE;
}

}  // namespace

// Starts a program directly and hands a document or URL to xdg-open. The arguments and the file
// are checked before the recorder is asked, so a missing file fails in the same way while
// recording.
BOOL ShellExecuteExA(LPSHELLEXECUTEINFOA info) {
  if (!info || info->cbSize != sizeof(SHELLEXECUTEINFOA)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Cleared first, so that a failed call, or one that did not ask for the handle, leaves null.
  info->hProcess = nullptr;
  if (!info->lpFile || !*info->lpFile) return Fail(info, SE_ERR_FNF, ERROR_FILE_NOT_FOUND);
  if (info->lpVerb && *info->lpVerb && _stricmp(info->lpVerb, "open") != 0)
    return Fail(info, SE_ERR_NOASSOC, ERROR_NO_ASSOCIATION);
  std::string file = info->lpFile;
  bool url = IsUrl(file) && !(file.size() >= 2 && file[1] == ':');
  std::string host;
  bool direct = false;
  if (!url) {
    // A bare file name is looked for in the given folder; a name with a folder of its own is used
    // as it is.
    if (!HasFolder(file) && info->lpDirectory && *info->lpDirectory) {
      std::string joined = std::string(info->lpDirectory) + "\\" + file;
      if (plat::fs::ToHostPath(joined.c_str(), &host) != 0) host.clear();
    } else if (plat::fs::ToHostPath(file.c_str(), &host) != 0) {
      host.clear();
    }
    struct stat st {};
    if (host.empty() || ::stat(host.c_str(), &st) != 0) return Fail(info, SE_ERR_FNF, ERROR_FILE_NOT_FOUND);
    direct = IsProgramFile(host);
  }
  {
    Recorder& r = Rec();
    std::unique_lock g(r.lock);
    if (r.on) {
      r.calls.push_back(plat::testing::ShellCall{info->lpVerb ? info->lpVerb : "", file,
                                                 info->lpParameters ? info->lpParameters : "",
                                                 info->lpDirectory ? info->lpDirectory : "", info->nShow, direct});
      int answer = r.answer;
      DWORD error = r.error;
      DWORD fake = r.fakePid;
      // The answer has been copied, so the lock is released before OpenProcess goes on to take the
      // registry's.
      g.unlock();
      if (answer <= 32) return Fail(info, answer, error);
      info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(answer));
      if ((info->fMask & SEE_MASK_NOCLOSEPROCESS) && fake) info->hProcess = OpenProcess(PROCESS_ALL_ACCESS, FALSE, fake);
      return TRUE;
    }
  }
  std::vector<std::string> args;
  std::string program;
  if (direct) {
    program = host;
    args.push_back(file);
    if (info->lpParameters && *info->lpParameters) {
      // The "x" stands in for the program name, which SplitCommandLine parses by other rules, and
      // is dropped again by begin() + 1. The parameters -a "b c" become x, -a, b c, and the last
      // two are passed on.
      std::vector<std::string> more = plat::SplitCommandLine((std::string("x ") + info->lpParameters).c_str());
      args.insert(args.end(), more.begin() + 1, more.end());
    }
  } else {
    // FindProgram returns 0 even when it found nothing, so the file itself has to be tested.
    if (FindProgram("xdg-open", &program) != 0 || !IsExecutableFile(program))
      return Fail(info, SE_ERR_NOASSOC, ERROR_NO_ASSOCIATION);
    args = {"xdg-open", url ? file : host};
  }
  std::string dirHost;
  // A folder that cannot be converted is ignored, and the program starts in the current one.
  if (info->lpDirectory && *info->lpDirectory && plat::fs::ToHostPath(info->lpDirectory, &dirHost) != 0)
    dirHost.clear();
  auto p = Spawn(program, args, nullptr, dirHost);
  if (!p) return Fail(info, SE_ERR_ACCESSDENIED, GetLastError());
  // By the old convention of this call a value above 32 means success; it is not a real handle.
  info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(42));
  // The object goes into the handle table directly, without a ProcessAccess, so the caller's
  // handle has every right. Without the flag no handle is made, and the reaper alone keeps the
  // object.
  if (info->fMask & SEE_MASK_NOCLOSEPROCESS) info->hProcess = plat::InsertHandle(p);
  return TRUE;
}

// The result is the hInstApp that ShellExecuteExA set: above 32 for success, else the error code.
HINSTANCE ShellExecuteA(HWND hwnd, LPCSTR verb, LPCSTR file, LPCSTR parameters, LPCSTR dir, int show) {
  SHELLEXECUTEINFOA info{};
  info.cbSize = sizeof info;
  info.hwnd = hwnd;
  info.lpVerb = verb;
  info.lpFile = file;
  info.lpParameters = parameters;
  info.lpDirectory = dir;
  info.nShow = show;
  ShellExecuteExA(&info);
  return info.hInstApp;
}

// ---- hooks ----

namespace plat::testing {

// From here on OpenProcess and Snapshot know the pid. No system process stands behind it, so it
// runs until End, TerminateProcess or the destructor ends it.
ScopedFakeProcess::ScopedFakeProcess(DWORD pid, const std::string& name) : pid_(pid) {
  auto p = std::make_shared<ProcessObject>();
  p->pid = pid;
  p->fake = true;
  p->host = name;
  Registry& r = R();
  std::lock_guard g(r.lock);
  r.fakes[pid] = p;
}

ScopedFakeProcess::~ScopedFakeProcess() {
  std::shared_ptr<ProcessObject> p;
  {
    Registry& r = R();
    std::lock_guard g(r.lock);
    auto it = r.fakes.find(pid_);
    if (it == r.fakes.end()) return;
    p = it->second;
    r.fakes.erase(it);
  }
  // Called after the registry's lock is released, since it wakes waiters. Handles still open stay
  // valid and see the end; a fake that has already ended keeps its code.
  p->End(0);
}

// The fake stays registered, so it can still be opened and asked for its code, but Snapshot no
// longer lists it.
void ScopedFakeProcess::End(DWORD exitCode) {
  std::shared_ptr<ProcessObject> p;
  {
    Registry& r = R();
    std::lock_guard g(r.lock);
    auto it = r.fakes.find(pid_);
    if (it != r.fakes.end()) p = it->second;
  }
  if (p) p->End(exitCode);
}

// Sets the one shared Recorder, so recorders must not overlap: a second would clear the first
// one's calls, and the end of either turns recording off.
ScopedShellRecorder::ScopedShellRecorder(int hInstApp, DWORD error, DWORD fakePid) {
  Recorder& r = Rec();
  std::lock_guard g(r.lock);
  r.on = true;
  r.answer = hInstApp;
  r.error = error;
  r.fakePid = fakePid;
  r.calls.clear();
}

ScopedShellRecorder::~ScopedShellRecorder() {
  Recorder& r = Rec();
  std::lock_guard g(r.lock);
  r.on = false;
  r.calls.clear();
}

// Returns a copy, which stays valid while other threads go on recording and after the recorder is
// gone.
std::vector<ShellCall> ScopedShellRecorder::Calls() const {
  Recorder& r = Rec();
  std::lock_guard g(r.lock);
  return r.calls;
}

}  // namespace plat::testing
