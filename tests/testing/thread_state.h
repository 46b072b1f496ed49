// Test helper: whether another thread of this process sleeps in the kernel.
// A thread blocked in a lock, a condition variable or any other wait sleeps
// ('S' in /proc); a thread that runs or is ready to run does not. Lets a test
// see that a thread is blocked instead of guessing from a pause.
#pragma once
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

namespace qorhs::testing {

// The calling thread's kernel id.
inline pid_t KernelThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// True when thread `tid` of this process sleeps in the kernel.
inline bool ThreadSleeps(pid_t tid) {
  if (tid <= 0) return false;
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // "tid (name) S ...": the name may hold blanks and parentheses.
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

}  // namespace qorhs::testing
