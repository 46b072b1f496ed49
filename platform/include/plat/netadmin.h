// Network drive connections (SMB shares) and the firewall's list of
// authorised programs. There is no firewall service to drive here: the
// firewall is a recorder that answers the "not available" path and never
// changes the machine; tests read what was asked (plat/testing/netadmin.h).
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
#define ERROR_UNEXP_NET_ERR 59u
#define ERROR_BAD_NET_NAME 67u
#define ERROR_ALREADY_ASSIGNED 85u
#define ERROR_INVALID_PASSWORD 86u
#define ERROR_BAD_DEVICE 1200u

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

// Connects the SMB share "\\server\share" for this process, under the
// local drive ("X:") when one is given, with the user ("DOMAIN\user" names
// the domain; none: an anonymous session) and password, which go to the SMB
// library only when it asks for them. The server is named by the system's
// resolver (only loopback while QORHS_NET_LOOPBACK_ONLY=1) and reached on
// QORHS_SMB_PORT when set. Afterwards the share's files can be listed
// (FindFirstFileA), looked at (GetFileAttributes[Ex]A) and opened for
// reading (CreateFileA) through the drive or the "\\server\share" path;
// every other file call there answers ERROR_NOT_SUPPORTED. The connection
// ends with the process. Differs from Windows: nothing is kept for a later
// logon (CONNECT_UPDATE_PROFILE) and no one is asked for a password
// (CONNECT_INTERACTIVE, CONNECT_PROMPT); those flags are ignored.
// Answers 0; ERROR_INVALID_PARAMETER (null resource or remote name),
// ERROR_BAD_DEVICE (a local name other than "X:"), ERROR_ALREADY_ASSIGNED
// (C: or a letter connected already), ERROR_BAD_NET_NAME (no "\\server\share"
// form, or no such share), ERROR_BAD_NETPATH (a server not found or not
// answering), ERROR_INVALID_PASSWORD (logon refused), ERROR_ACCESS_DENIED
// (the share refuses the user), ERROR_NO_NETWORK (no SMB library),
// ERROR_UNEXP_NET_ERR (anything else).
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
