// Test hooks of the DirectSound face. For tests only.
#pragma once

namespace plat::testing {

// Every DirectSound playback buffer alive now is lost: Lock and Play answer
// DSERR_BUFFERLOST and the status carries DSBSTATUS_BUFFERLOST until the
// buffer's Restore.
void LoseDirectSoundBuffers();

}  // namespace plat::testing
