// Test hooks of the internet face (tests only).
#pragma once
#include <plat/inet.h>

#include <cstddef>

namespace plat::testing {

// A request handle whose response header block is the given bytes, as if a
// peer had sent them (closed with InternetCloseHandle).
HINTERNET InetRequestWithHeaders(const char* block, std::size_t length);
// Session, connection and request handles alive.
std::size_t InetLiveHandles();
// Empties the cookie jar in memory (the file stays as it is); the next use
// fills it from the file again, as a new process would.
void ClearCookieJar();

}  // namespace plat::testing
