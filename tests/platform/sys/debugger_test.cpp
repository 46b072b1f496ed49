// Debugger presence and the breakpoint call: no tracer here; a child that
// asks its parent to trace it sees a debugger, and its breakpoint stops it
// with the trap for the parent instead of running on.
#include <plat/process.h>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(Debugger, AbsentWithoutATracer) { EXPECT_FALSE(IsDebuggerPresent()); }

TEST(Debugger, TracedChildSeesItAndItsBreakpointStopsIt) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(3);
    if (!IsDebuggerPresent()) _exit(4);
    DebugBreak();
    _exit(5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The trap reaches the tracer as a stop; without the breakpoint (or the
  // debugger seen) the child would have exited.
  EXPECT_TRUE(WIFSTOPPED(status)) << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  if (WIFSTOPPED(status)) {
    EXPECT_EQ(WSTOPSIG(status), SIGTRAP);
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
}

}  // namespace
