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

namespace plat::firewall {
// Adds (add true) or removes a program from the authorised applications
// under a name. Records the request and answers E_NOTIMPL: no firewall
// service is reachable (with the test recorder of plat/testing/sysrec.h on:
// S_OK, and the recorder's list changes).
HRESULT SetAuthorizedApplication(const char* program, const char* name, bool add);
}  // namespace plat::firewall
