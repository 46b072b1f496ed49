// The system beeper: waits on the platform clock and notes each call.
#include <plat/beep.h>
#include <plat/errors.h>
#include <plat/testing/audio.h>
#include <plat/thread.h>

#include <mutex>
#include <vector>

namespace {

std::mutex g_beepLock;
std::vector<plat::testing::BeepCall> g_beeps;

}  // namespace

BOOL Beep(DWORD frequency, DWORD duration) {
  {
    std::lock_guard<std::mutex> g(g_beepLock);
    g_beeps.push_back({frequency, duration});
  }
  if (frequency < 37 || frequency > 32767) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (duration) Sleep(duration);
  return TRUE;
}

namespace plat::testing {

std::vector<BeepCall> Beeps() {
  std::lock_guard<std::mutex> g(g_beepLock);
  return g_beeps;
}

void ClearBeeps() {
  std::lock_guard<std::mutex> g(g_beepLock);
  g_beeps.clear();
}

}  // namespace plat::testing
