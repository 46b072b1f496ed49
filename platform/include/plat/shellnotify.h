// Shell change notifications. There is no desktop shell to refresh here:
// each notification is recorded (plat/testing/shellnotify.h) and has no
// other effect.
#pragma once
#include <plat/types.h>

#define SHCNE_ASSOCCHANGED 0x08000000L
#define SHCNF_IDLIST 0x0000u
#define SHCNF_FLUSH 0x1000u
#define SHCNF_FLUSHNOWAIT 0x3000u

void SHChangeNotify(LONG eventId, UINT flags, LPCVOID item1, LPCVOID item2);
