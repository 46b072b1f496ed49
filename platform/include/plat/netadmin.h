// Network drive connections and the firewall's list of authorised programs.
// There is no network redirector or firewall service to drive here: both are
// recorders that answer the "not available" paths and never change the
// machine. Tests read what was asked (plat/testing/netadmin.h).
#pragma once
#include <plat/ole.h>
#include <plat/types.h>

#define RESOURCETYPE_ANY 0x00000000u
#define CONNECT_UPDATE_PROFILE 0x00000001u
#define CONNECT_INTERACTIVE 0x00000008u
#define CONNECT_PROMPT 0x00000010u
#define CONNECT_REDIRECT 0x00000080u

#ifndef ERROR_NO_NETWORK
#define ERROR_NO_NETWORK 1222u
#endif

struct NETRESOURCEA {
  DWORD dwScope;
  DWORD dwType;
  DWORD dwDisplayType;
  DWORD dwUsage;
  LPSTR lpLocalName;
  LPSTR lpRemoteName;
  LPSTR lpComment;
  LPSTR lpProvider;
};

// Records the request (the password only as given or not) and answers
// ERROR_NO_NETWORK; a null resource or remote name gives ERROR_INVALID_PARAMETER.
DWORD WNetAddConnection3A(HWND owner, NETRESOURCEA* resource, LPCSTR password, LPCSTR user, DWORD flags);

// The workstation statistics (level 0): only their start time, the time the
// system started (UTC, 100 ns units since 1601), is kept.
struct STAT_WORKSTATION_0 {
  LARGE_INTEGER StatisticsStartTime;
};
// Service "LANMANWORKSTATION" (any case) at level 0 on this machine (a null
// or empty server): a new buffer holding a STAT_WORKSTATION_0 whose start
// time is the kernel's boot time (btime of /proc/stat); free it with
// NetApiBufferFree. Another server 53, service 2184, level 124; no boot time
// 1.
DWORD NetStatisticsGet(LPCWSTR server, LPCWSTR service, DWORD level, DWORD options, LPBYTE* buffer);
DWORD NetApiBufferFree(void* buffer);

namespace plat::firewall {
// Adds (add true) or removes a program from the authorised applications
// under a name. Records the request and answers E_NOTIMPL: no firewall
// service is reachable (with the test recorder of plat/testing/sysrec.h on:
// S_OK, and the recorder's list changes).
HRESULT SetAuthorizedApplication(const char* program, const char* name, bool add);
}  // namespace plat::firewall
