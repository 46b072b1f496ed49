// Services of the operating system for the script system group: installing,
// removing, starting and stopping system services (through the service
// entry points that LoadDynamicAPIs found), the list of running processes
// and a bounded retrying read of a handle.
#pragma once
#include "core/sysprobe.h"

#include <plat/types.h>

#include <cstddef>

// 0 on success, else the system error (the inverted sense is the callers').
// Failures are logged with the path and names.
DWORD InstallService(const char* name, const char* displayName, const char* path);
// Non-zero on success. A missing service, or one already marked for deletion,
// counts as removed.
BOOL UninstallService(const char* name);
// Non-zero on success; a service already running counts as started.
BOOL StartService(const char* name);
// Non-zero on success; a missing, stopped service (or a system shutting
// down) counts as stopped.
BOOL StopService(const char* name);

// Reads up to 65536 bytes from the handle into buffer, trying again every
// 100 ms while the read fails, at most attempts times in all; an invalid
// handle ends at once. The last read's result; *read (when given) receives
// the bytes read.
constexpr DWORD kReadHandleRetryAttempts = 50;
BOOL ReadHandleRetry(void* buffer, HANDLE handle, DWORD* read = nullptr,
                     DWORD attempts = kReadHandleRetryAttempts);

// ---- running processes ----

struct ProcessEntry {
  DWORD pid;
  char name[260];  // full path (PSAPI) or file name (Toolhelp)
};
static_assert(sizeof(ProcessEntry) == 264);

constexpr int kProcessListOk = 0;
constexpr int kProcessListNoMemory = 3;
constexpr int kProcessListFailed = 4;
constexpr int kProcessListEnd = 5;
constexpr int kProcessListBeyond = 6;

struct ProcessList;

// A new list (index 0) from the enumerator's loaded set, or null (status 3).
// The enumerator's state receives the enumeration's status. Processes that
// cannot be opened are missing from a PSAPI list.
ProcessList* EnumRunningProcesses(ProcessEnumerator* enumerator);
// Copies the entry at the index and advances: true with status 0; at the end
// false with status 5; an index beyond the list false with 6.
bool NextProcessEntry(ProcessList* list, int* status, ProcessEntry* entry);
std::size_t ProcessListCount(const ProcessList* list);
void ProcessListFree(ProcessList* list);
