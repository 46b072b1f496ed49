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
// URL monikers: the transfer pauses this long between announcing the end of
// its data and handing over the last data and the stop (0: no pause), as a
// busy machine may.
void SetMonikerEndPause(unsigned ms);

}  // namespace plat::testing
