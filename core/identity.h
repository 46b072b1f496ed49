// Machine and process identity: the adapter address, the machine id, the
// owner of the process, administrator membership and kernel object names.
#pragma once
#include <plat/types.h>

#include <cstddef>

// The first network adapter's address (loopback excluded) as 16 upper-case
// hex characters: the 8 bytes of the adapter address field, so a 6-byte
// address ends in "0000". buffer holds 17 bytes. 0 when there is no adapter
// (buffer unchanged).
BOOL GetMACAddressHex(char* buffer);
// "%s.%08X": the adapter text (16 '0' characters without an adapter) and the
// serial number of the volume that holds the system folder (here: the file
// system id of "/"). buffer holds 26 bytes. Returns 1.
BOOL GetMachineID(char* buffer);
// The account that owns the process and its domain (here: the effective
// user's name and the host name). 1 on success.
BOOL GetProcessOwnerAccount(char* name, size_t nameSize, char* domain, size_t domainSize);
// Whether the process runs with administrator rights (here: effective uid 0).
BOOL IsUserAdministrator();
// A new heap text "QORHS.%s.%08X.%s" of prefix, process id and name with
// every backslash turned into '-' (free with HeapFree); names of the
// container's kernel objects.
char* MakeQORHSObjectName(const char* prefix, const char* name);
