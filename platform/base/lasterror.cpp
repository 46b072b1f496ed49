// Per-thread last error, kept apart from errno.
#include <plat/errors.h>

namespace {
thread_local DWORD t_last_error = 0;
}

DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD err) { t_last_error = err; }
