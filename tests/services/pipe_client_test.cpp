// Pipe-client routines: the "qor:" prefix, UTF-16 writes, failures.
#include "services/pipe_client.h"

#include "tests/testing/test_dir.h"

#include <plat/file.h>
#include <plat/pipe.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace {
namespace pipe_client_test {

// A server thread takes one client, reads a single message and hangs up, while the main thread
// opens the same pipe by its prefixed name and sends text. The join comes before the comparison,
// because the thread writes the captured bytes without a lock. Failing opens and a failing send
// follow.
TEST(PipeClient, PrefixedNameOpensAndTextTravelsAsUtf16) {
  setenv("XDG_RUNTIME_DIR", qorhs::testing::TestDir().c_str(), 1);
  HANDLE server = CreateNamedPipeA("\\\\.\\pipe\\pc.one", PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                                   1, 4096, 4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  std::string got;
  std::thread serve([&] {
    if (!ConnectNamedPipe(server, nullptr)) return;
    char buffer[64];
    DWORD n = 0;
    if (plat::pipe::Read(server, buffer, sizeof buffer, &n)) got.assign(buffer, n);
    DisconnectNamedPipe(server);
  });
  HANDLE h = GetPipeHandle("QoR:\\\\.\\pipe\\pc.one");
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(SendToPipe(h, "ab\xe9"));
  serve.join();
  // Three characters travel as six bytes, low byte first, so 0xE9 arrives as E9 00. The explicit
  // length keeps the zero bytes in the expected string.
  EXPECT_EQ(got, std::string("a\0b\0\xe9\0", 6));
  CloseHandle(h);
  CloseHandle(server);
  EXPECT_EQ(GetPipeHandle("\\\\.\\pipe\\pc.nobody"), nullptr);
  EXPECT_EQ(GetPipeHandle(nullptr), nullptr);
  EXPECT_FALSE(SendToPipe(INVALID_HANDLE_VALUE, "abc"));
}

}  // namespace pipe_client_test
}  // namespace
