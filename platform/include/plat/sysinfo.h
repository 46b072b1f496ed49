// System information: the Windows version, the machine and the user, network
// adapters, the process token and administrator membership.
//
// The version is fixed (10.0 build 19045, NT platform, workstation), so every
// version branch of the callers takes its modern path; a test hook sets
// another one. The user is the effective login, the computer the host name.
#pragma once
#include <plat/handles.h>
#include <plat/types.h>

#define VER_PLATFORM_WIN32_NT 2u
#define VER_NT_WORKSTATION 1u

struct OSVERSIONINFOA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  CHAR szCSDVersion[128];
};
struct OSVERSIONINFOEXA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  CHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};
struct OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
};
struct OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};
using LPOSVERSIONINFOA = OSVERSIONINFOA*;
using LPOSVERSIONINFOW = OSVERSIONINFOW*;

// dwOSVersionInfoSize must be sizeof(OSVERSIONINFOA) or sizeof(OSVERSIONINFOEXA)
// (the extended record is filled when its size is given), else 87. The
// service-pack text is empty unless a test sets one.
BOOL GetVersionExA(LPOSVERSIONINFOA info);
// The same for OSVERSIONINFOW and OSVERSIONINFOEXW.
BOOL GetVersionExW(LPOSVERSIONINFOW info);

// Version tests. Type bits and comparison codes as on Windows.
#define VER_MINORVERSION 0x0000001u
#define VER_MAJORVERSION 0x0000002u
#define VER_BUILDNUMBER 0x0000004u
#define VER_PLATFORMID 0x0000008u
#define VER_SERVICEPACKMINOR 0x0000010u
#define VER_SERVICEPACKMAJOR 0x0000020u
#define VER_SUITENAME 0x0000040u
#define VER_PRODUCT_TYPE 0x0000080u
#define VER_EQUAL 1
#define VER_GREATER 2
#define VER_GREATER_EQUAL 3
#define VER_LESS 4
#define VER_LESS_EQUAL 5
#define VER_AND 6
#define VER_OR 7
#define ERROR_OLD_WIN_VERSION 1150u
#define ERROR_BAD_ARGUMENTS 160u

// Stores the comparison for one type bit (three bits per type, as on Windows).
DWORDLONG VerSetConditionMask(DWORDLONG conditionMask, DWORD typeMask, BYTE condition);
// Compares the running version record with info for the fields in typeMask.
// Major, minor and service-pack major and minor are compared as one
// hierarchical version under the condition of the highest field given; the
// other fields each under their own. FALSE with ERROR_OLD_WIN_VERSION when
// the test does not hold; ERROR_BAD_ARGUMENTS for an empty mask or a field
// without a condition.
BOOL VerifyVersionInfoW(OSVERSIONINFOEXW* info, DWORD typeMask, DWORDLONG conditionMask);

#define PROCESSOR_ARCHITECTURE_AMD64 9

struct SYSTEM_INFO {
  WORD wProcessorArchitecture;
  WORD wReserved;
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  DWORD_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
};
using LPSYSTEM_INFO = SYSTEM_INFO*;
// x64, page 4096, granularity 65536, the online processor count.
void GetSystemInfo(LPSYSTEM_INFO info);
void GetNativeSystemInfo(LPSYSTEM_INFO info);

#define UNLEN 256
#define MAX_COMPUTERNAME_LENGTH 15

// The login name of the effective user. *size is the buffer size in; out the
// length with the terminator; a short buffer fails with 122 and *size = the
// size needed.
BOOL GetUserNameA(LPSTR buffer, LPDWORD size);
// The host name in upper case, cut to 15 characters. *size in: the buffer
// size; out: the length without the terminator; a short buffer fails with 111
// and *size = the size needed.
BOOL GetComputerNameA(LPSTR buffer, LPDWORD size);

// "C:\" (the drive root) and "C:\usr\lib"; the length, or the size needed.
UINT GetWindowsDirectoryA(LPSTR buffer, UINT size);
UINT GetSystemDirectoryA(LPSTR buffer, UINT size);

// One drive, C:, whose serial is a stable 32-bit value of the root file
// system's id; the file-system name comes from the kernel. Other roots fail
// with 3. Every output is optional.
BOOL GetVolumeInformationA(LPCSTR root, LPSTR volumeName, DWORD volumeNameSize, LPDWORD serial,
                           LPDWORD maxComponentLength, LPDWORD flags, LPSTR fileSystemName, DWORD fileSystemNameSize);

#define DRIVE_UNKNOWN 0u
#define DRIVE_NO_ROOT_DIR 1u
#define DRIVE_FIXED 3u
// The one drive C: (its root "C:\", "C:" or a null root: the current drive)
// is fixed; every other root has no drive.
UINT GetDriveTypeA(LPCSTR root);

// ---- network adapters ----

#define MAX_ADAPTER_NAME_LENGTH 256
#define MAX_ADAPTER_DESCRIPTION_LENGTH 128
#define MAX_ADAPTER_ADDRESS_LENGTH 8

struct IP_ADAPTER_INFO {
  IP_ADAPTER_INFO* Next;
  DWORD ComboIndex;
  char AdapterName[MAX_ADAPTER_NAME_LENGTH + 4];
  char Description[MAX_ADAPTER_DESCRIPTION_LENGTH + 4];
  UINT AddressLength;
  BYTE Address[MAX_ADAPTER_ADDRESS_LENGTH];
  DWORD Index;
  UINT Type;
};
using PIP_ADAPTER_INFO = IP_ADAPTER_INFO*;

// The interfaces with a link-layer address, loopback and all-zero addresses
// left out, in the order the system lists them; the records are chained in
// the caller's buffer. A short buffer: 111 with *size = the size needed; no
// adapter: 232 (ERROR_NO_DATA). Returns the error instead of setting it.
// Only the fields above exist here.
DWORD GetAdaptersInfo(PIP_ADAPTER_INFO info, ULONG* size);

// ---- tokens and security identifiers ----

using PSID = void*;
struct SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
};
using PSID_IDENTIFIER_AUTHORITY = SID_IDENTIFIER_AUTHORITY*;

#define SECURITY_NT_AUTHORITY {{0, 0, 0, 0, 0, 5}}
#define SECURITY_BUILTIN_DOMAIN_RID 32u
#define DOMAIN_ALIAS_RID_ADMINS 544u

#define TOKEN_QUERY 0x0008u
#define TOKEN_QUERY_SOURCE 0x0010u
#define PROCESS_QUERY_INFORMATION 0x0400u

enum TOKEN_INFORMATION_CLASS { TokenUser = 1, TokenGroups = 2, TokenOwner = 4 };
struct TOKEN_OWNER {
  PSID Owner;
};
struct SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
};
struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};
enum SID_NAME_USE { SidTypeUser = 1, SidTypeGroup, SidTypeDomain, SidTypeAlias };
using PSID_NAME_USE = SID_NAME_USE*;

// The token of the current process (GetCurrentProcess() only; others 5).
// Close it with CloseHandle.
BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token);
// TokenOwner and TokenUser (both the user's identifier S-1-5-21-0-0-0-<uid>);
// other classes fail with 87. size 0 / a short buffer: 122 with *returned =
// the size needed. The identifier lives inside the caller's buffer.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls, LPVOID info, DWORD size, LPDWORD returned);
// The user's identifier gives the user name and the computer as domain;
// BUILTIN\Administrators gives "Administrators" and "BUILTIN"; others 1332.
// Short buffers: 122 with the sizes needed (with terminators).
BOOL LookupAccountSidA(LPCSTR system, PSID sid, LPSTR name, LPDWORD nameSize, LPSTR domain, LPDWORD domainSize,
                       PSID_NAME_USE use);
// At most 8 sub-authorities; free with FreeSid.
BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE count, DWORD s0, DWORD s1, DWORD s2,
                              DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid);
PVOID FreeSid(PSID sid);
BOOL EqualSid(PSID a, PSID b);
// Membership of the process token (token null or from OpenProcessToken): the
// user's own identifier, and BUILTIN\Administrators when the process runs
// with administrator rights (effective uid 0 here).
BOOL CheckTokenMembership(HANDLE token, PSID sid, BOOL* isMember);

#ifndef ERROR_NONE_MAPPED
#define ERROR_NONE_MAPPED 1332u
#endif
