// The system beeper.
#pragma once
#include <plat/types.h>

// Sounds a tone of frequency Hz for duration ms, returning when it has played:
// here it waits duration ms of platform time (no sound card is driven). A
// frequency outside 37..32767 fails with ERROR_INVALID_PARAMETER at once.
BOOL Beep(DWORD frequency, DWORD duration);
