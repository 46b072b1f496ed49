// The system beeper.
#pragma once
#include <plat/types.h>

// Sounds a tone of frequency Hz for duration ms, returning when it has played:
// a sine at -6 dBFS rendered on the default render endpoint of the audio
// system (plat/audio.h), in its mix format, on the platform clock. A
// frequency outside 37..32767 fails with ERROR_INVALID_PARAMETER at once;
// without a render endpoint it fails with ERROR_IO_DEVICE.
BOOL Beep(DWORD frequency, DWORD duration);
