// Memory status and the language ids of the system and the user.
//
// Memory figures come from the kernel's totals (sysinfo); the language is
// US English (0x0409) for the system and the user alike.
#pragma once
#include <plat/types.h>

struct MEMORYSTATUS {
  DWORD dwLength;
  DWORD dwMemoryLoad;  // percent of physical memory in use
  SIZE_T dwTotalPhys;
  SIZE_T dwAvailPhys;
  SIZE_T dwTotalPageFile;
  SIZE_T dwAvailPageFile;
  SIZE_T dwTotalVirtual;
  SIZE_T dwAvailVirtual;
};
using LPMEMORYSTATUS = MEMORYSTATUS*;

// Fills every field but dwLength in bytes: physical memory, physical memory
// plus swap as the page file, and the process's address space.
void GlobalMemoryStatus(LPMEMORYSTATUS status);

using LANGID = WORD;
#define PRIMARYLANGID(lgid) (static_cast<WORD>(lgid) & 0x3ffu)
#define SUBLANGID(lgid) (static_cast<WORD>(lgid) >> 10)

LANGID GetSystemDefaultLangID();
LANGID GetUserDefaultLangID();
