/*
 * Fills a buffer with random bytes from the kernel, asking again after short reads, and returns
 * false if getrandom fails.
 */
#include <plat/entropy.h>

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

namespace plat {

bool FillEntropy(void* buffer, size_t n) {
  auto* out = static_cast<uint8_t*>(buffer);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(out + got, n - got, 0);
    if (r < 0) {
      // Interrupted by a signal: got is unchanged, so the same request is repeated.
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace plat
