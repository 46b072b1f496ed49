// Machine and process identity: the adapter address, the machine id, the
// owner of the process, administrator membership and kernel object names.
#pragma once
#include <plat/types.h>

#include <cstddef>

// The first adapter's address (GetAdaptersInfo) as 16 upper-case hex
// characters: the 8 bytes of the adapter address field, so a 6-byte address
// ends in "0000". buffer holds 17 bytes. 0 when there is no adapter (buffer
// unchanged).
BOOL GetMACAddressHex(char* buffer);
// "%s.%08X": the adapter text (16 '0' characters without an adapter) and the
// serial number of the volume that holds the Windows folder. buffer holds 26
// bytes. Returns 1.
BOOL GetMachineID(char* buffer);
// On NT 5 or later, the owner of the process token and its domain (the
// account name and domain of LookupAccountSid). 1 on success, else 0.
BOOL GetProcessOwnerAccount(char* name, size_t nameSize, char* domain, size_t domainSize);
// On NT 5 or later, whether the process token is a member of
// BUILTIN\Administrators; 0 otherwise.
BOOL IsUserAdministrator();
// A new heap text "QORHS.%s.%08X.%s" of prefix, process id and name with
// every backslash turned into '-' (free with HeapFree); names of the
// container's kernel objects.
char* MakeQORHSObjectName(const char* prefix, const char* name);
