// Machine and process identity.
#include "core/identity.h"

#include "core/heap.h"

#include <plat/handles.h>
#include <plat/heap.h>
#include <plat/sysinfo.h>
#include <plat/thread.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// NT 5 (2000) or later: the token calls exist.
bool IsNT5OrLater() {
  OSVERSIONINFOA v{};
  // GetVersionExA fails unless the structure's size is filled in beforehand.
  v.dwOSVersionInfoSize = sizeof v;
  return GetVersionExA(&v) && v.dwPlatformId == VER_PLATFORM_WIN32_NT && v.dwMajorVersion >= 5;
}

}  // namespace

BOOL GetMACAddressHex(char* buffer) {
  if (!buffer) return 0;
  ULONG size = 648;
  std::vector<BYTE> block(size);
  DWORD r = GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(block.data()), &size);
  // On overflow the call has written the needed size into size, so one retry with a block that
  // large is enough unless the adapter list grows in between, which ends in failure.
  if (r == ERROR_BUFFER_OVERFLOW) {
    block.resize(size);
    r = GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(block.data()), &size);
  }
  if (r != ERROR_SUCCESS) return 0;
  // The result is a linked list of adapters, and only its head is used.
  const BYTE* a = reinterpret_cast<const IP_ADAPTER_INFO*>(block.data())->Address;
  std::snprintf(buffer, 17, "%02X%02X%02X%02X%02X%02X%02X%02X", a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
  return 1;
}

BOOL GetMachineID(char* buffer) {
  char mac[17];
  if (!GetMACAddressHex(mac)) std::memcpy(mac, "0000000000000000", 17);
  char windows[MAX_PATH + 1] = {};
  UINT n = GetWindowsDirectoryA(windows, sizeof windows);
  // GetVolumeInformationA wants a root path with its backslash, so "C:\WINDOWS" is cut to "C:\".
  // Without a usable folder the call below gets null, which stands for the root of the current
  // directory.
  if (n >= 3 && n < sizeof windows) windows[3] = 0;
  DWORD serial = 0;
  if (!GetVolumeInformationA(n >= 3 && n < sizeof windows ? windows : nullptr, nullptr, 0, &serial, nullptr, nullptr,
                             nullptr, 0))
    serial = 0;
  // The 26 bytes are 16 digits, the dot, 8 digits and the terminator.
  std::snprintf(buffer, 26, "%s.%08X", mac, static_cast<unsigned>(serial));
  return 1;
}

BOOL GetProcessOwnerAccount(char* name, size_t nameSize, char* domain, size_t domainSize) {
  if (!name || !domain || !nameSize || !domainSize || !IsNT5OrLater()) return 0;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_QUERY_SOURCE, &token)) return 0;
  DWORD need = 0;
  // This call is expected to fail; it only reports how many bytes the owner record needs.
  GetTokenInformation(token, TokenOwner, nullptr, 0, &need);
  std::vector<BYTE> info(need ? need : 1);
  BOOL ok = GetTokenInformation(token, TokenOwner, info.data(), static_cast<DWORD>(info.size()), &need);
  // Closing the token before testing the result covers both outcomes. The owner SID lies inside
  // info, which must therefore live until the account lookup is done.
  CloseHandle(token);
  if (!ok) return 0;
  char user[1024], dom[1024];
  DWORD userSize = sizeof user, domSize = sizeof dom;
  SID_NAME_USE use;
  if (!LookupAccountSidA(nullptr, reinterpret_cast<TOKEN_OWNER*>(info.data())->Owner, user, &userSize, dom, &domSize,
                         &use))
    return 0;
  std::snprintf(name, nameSize, "%s", user);
  std::snprintf(domain, domainSize, "%s", dom);
  return 1;
}

BOOL IsUserAdministrator() {
  if (!IsNT5OrLater()) return 0;
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                &admins))
    return 0;
  BOOL member = FALSE;
  // With a null token the check uses the calling thread's impersonation token, or otherwise the
  // process's identity. The group must also be enabled there, so an administrator running with a
  // filtered token gets 0.
  if (!CheckTokenMembership(nullptr, admins, &member)) member = FALSE;
  FreeSid(admins);
  return member ? 1 : 0;
}

char* MakeQORHSObjectName(const char* prefix, const char* name) {
  char pid[16];
  std::snprintf(pid, sizeof pid, "%08X", static_cast<unsigned>(GetCurrentProcessId()));
  std::string text = std::string("QORHS.") + (prefix ? prefix : "") + "." + pid + "." + (name ? name : "");
  // Windows reads a backslash in a kernel object name as a namespace separator, so none may
  // remain. Process id 1234 with "a" and "b\c" gives "QORHS.a.000004D2.b-c".
  for (char& c : text)
    if (c == '\\') c = '-';
  // The block is zero-filled and one byte longer than the text, so copying the characters alone
  // leaves it terminated.
  auto* out = static_cast<char*>(HeapAllocZero(text.size() + 1));
  std::memcpy(out, text.data(), text.size());
  return out;
}
