// The strong random source over getrandom.
#include <plat/random.h>

#include <sys/random.h>

#include <cerrno>

NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE algorithm, PUCHAR buffer, ULONG size, ULONG flags) {
  // A null buffer passes only with size 0, which skips the loop and succeeds.
  if (algorithm != nullptr || !(flags & BCRYPT_USE_SYSTEM_PREFERRED_RNG) || (!buffer && size)) {
    return STATUS_INVALID_PARAMETER;
  }
  while (size > 0) {
    ssize_t r = getrandom(buffer, size, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return STATUS_UNSUCCESSFUL;
    }
    // getrandom may deliver fewer bytes than asked, so the loop goes on behind those already
    // written.
    buffer += r;
    size -= static_cast<ULONG>(r);
  }
  return STATUS_SUCCESS;
}
