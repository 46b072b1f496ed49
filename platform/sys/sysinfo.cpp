// Version, machine, user, adapters, tokens and security identifiers.
#include <plat/errors.h>
#include <plat/path.h>
#include <plat/sysinfo.h>
#include <plat/testing/system.h>

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <array>
#include <cstring>
#include <type_traits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/kernel_internal.h"
#include "platform/sys/sys_internal.h"

namespace {

// Answers Win32 calls for system information from Linux system calls, with one mutex-guarded
// record of settings that can stand in for the real values. Version queries take their numbers
// from that record, while Identity() and GetAdaptersInfo look there first and ask the system when
// no override is set. The Scoped classes at the end install overrides in their constructors and
// undo them in their destructors. Account names and the administrator answer come from Identity(),
// but the user's SID is built from the effective uid, so an identity override changes the names
// and leaves the SID alone.
struct Hooks {
  std::mutex lock;
  DWORD version[3] = {10, 0, 19045};
  struct Details {
    BYTE productType = VER_NT_WORKSTATION;
    WORD suiteMask = 0x100;  // single user
    WORD spMajor = 0;
    std::string servicePack;
  };
  Details details;
  // A stack of the details replaced by live ScopedVersionDetails objects, the innermost last.
  std::vector<Details> savedDetails;
  // Empty means that Identity() asks the system.
  std::optional<plat::sys::IdentityInfo> identity;
  // Empty means that the real interfaces are listed. A present but empty vector is still an
  // override and stands for a machine without adapters.
  std::optional<std::vector<std::array<BYTE, 6>>> adapters;
};
Hooks& H() {
  // Allocated once and not deleted, so the record stays usable while other static objects are
  // being destroyed at exit. The language makes the first initialization thread-safe.
  static Hooks* h = new Hooks;
  return *h;
}

// Copies the three numbers under one lock, so a caller can't get the major number of one override
// with the build of another.
void Version(DWORD out[3]) {
  Hooks& h = H();
  std::lock_guard g(h.lock);
  std::copy(h.version, h.version + 3, out);
}

// The size counts the terminating null: "root" needs 5, and with 4 the buffer stays untouched.
// Each caller picks its own error code and reports the needed size.
bool CopyOut(const std::string& text, LPSTR buffer, DWORD size) {
  if (!buffer || text.size() + 1 > size) return false;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

// ---- security identifiers: our own layout ----
struct Sid {
  BYTE revision;
  BYTE count;
  BYTE authority[6];
  // Room for the maximum of eight values, of which the first count are in use. The fields before
  // it fill exactly 8 bytes, so the used part is one unbroken run that can be copied and compared
  // as bytes.
  DWORD sub[8];
};
// The 8 header bytes plus 4 for each value in use: 28 bytes for the user's five values, 16 for the
// administrators' two.
size_t SidSize(BYTE count) { return 8 + 4u * count; }

// For effective uid 1000 this gives S-1-5-21-0-0-0-1000. The three middle values stay zero from
// the initializer, so the uid alone tells users apart.
Sid UserSid() {
  Sid s{};
  s.revision = 1;
  s.count = 5;
  s.authority[5] = 5;
  s.sub[0] = 21;
  s.sub[4] = static_cast<DWORD>(geteuid());
  return s;
}
bool IsUserSid(const Sid* s) {
  Sid u = UserSid();
  // The count is compared first, so that memcmp doesn't read 28 bytes from a shorter SID.
  return s->count == u.count && std::memcmp(s, &u, SidSize(u.count)) == 0;
}
// Matches S-1-5-32-544, the built-in administrators group. The count is tested before the two
// values are read.
bool IsAdminsSid(const Sid* s) {
  static const BYTE nt[6] = {0, 0, 0, 0, 0, 5};
  return s->revision == 1 && s->count == 2 && std::memcmp(s->authority, nt, 6) == 0 &&
         s->sub[0] == SECURITY_BUILTIN_DOMAIN_RID && s->sub[1] == DOMAIN_ALIAS_RID_ADMINS;
}

// Holds no state. It is a type of its own so that IsToken can tell it from other objects filed
// under KernelType::Other.
class Token final : public plat::KernelObject {
 public:
  Token() : KernelObject(plat::KernelType::Other) {}
};

}  // namespace

namespace plat::sys {

IdentityInfo Identity() {
  {
    // The inner block releases the lock before the user database and the host name are queried,
    // which can be slow.
    Hooks& h = H();
    std::lock_guard g(h.lock);
    if (h.identity) return *h.identity;
  }
  IdentityInfo id;
  struct passwd pw;
  struct passwd* result = nullptr;
  // The strings that pw points to live in this buffer, so it must outlast the copy of pw_name. If
  // the lookup fails, also because an entry doesn't fit, the user is named by the uid in decimal.
  std::vector<char> scratch(4096);
  uid_t uid = geteuid();
  if (getpwuid_r(uid, &pw, scratch.data(), scratch.size(), &result) == 0 && result)
    id.user = result->pw_name;
  else
    id.user = std::to_string(uid);
  // The zeroed array and the reduced size keep a null at the end even when a long host name is cut
  // without one.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || !host[0]) std::strcpy(host, "localhost");
  id.computer = host;
  // Shapes the host name like a NetBIOS name: "buildserver-west-2.lan" loses its domain, is cut to
  // 15 characters and becomes "BUILDSERVER-WES". A dot in first place is not cut at, since that
  // would leave an empty name.
  size_t dot = id.computer.find('.');
  if (dot != std::string::npos && dot > 0) id.computer.resize(dot);
  if (id.computer.size() > MAX_COMPUTERNAME_LENGTH) id.computer.resize(MAX_COMPUTERNAME_LENGTH);
  for (char& c : id.computer)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  id.admin = uid == 0;
  return id;
}

}  // namespace plat::sys

namespace {
// Returns a copy, because the service pack string may be replaced once the lock is released. The
// mutex is not recursive, so this and Version() must be called without holding it.
Hooks::Details VersionDetails() {
  Hooks& h = H();
  std::lock_guard g(h.lock);
  return h.details;
}
}  // namespace

namespace {
// Fills either form of the version record (plain or extended, ANSI or wide).
template <class Info, class InfoEx>
BOOL FillVersionInfo(Info* info) {
  // The size set by the caller tells which form was passed. It must match one of the two exactly,
  // since it later decides whether the extended fields are written.
  if (!info || (info->dwOSVersionInfoSize != sizeof(Info) && info->dwOSVersionInfoSize != sizeof(InfoEx))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD v[3];
  Version(v);
  info->dwMajorVersion = v[0];
  info->dwMinorVersion = v[1];
  info->dwBuildNumber = v[2];
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
  const Hooks::Details d = VersionDetails();
  using Char = std::remove_reference_t<decltype(info->szCSDVersion[0])>;
  // Stops at 127 characters so that the zeroed array keeps its terminating null. The step through
  // unsigned char prevents sign extension of bytes above 0x7F in the wide form.
  for (size_t i = 0; i < d.servicePack.size() && i < 127; ++i)
    info->szCSDVersion[i] = static_cast<Char>(static_cast<unsigned char>(d.servicePack[i]));
  // The extended record begins with the same fields as the plain one, so the cast holds once the
  // size has confirmed the longer form.
  if (info->dwOSVersionInfoSize == sizeof(InfoEx)) {
    auto* ex = reinterpret_cast<InfoEx*>(info);
    ex->wServicePackMajor = d.spMajor;
    ex->wServicePackMinor = 0;
    ex->wSuiteMask = d.suiteMask;
    ex->wProductType = d.productType;
    ex->wReserved = 0;
  }
  return TRUE;
}
}  // namespace

BOOL GetVersionExA(LPOSVERSIONINFOA info) { return FillVersionInfo<OSVERSIONINFOA, OSVERSIONINFOEXA>(info); }

BOOL GetVersionExW(LPOSVERSIONINFOW info) { return FillVersionInfo<OSVERSIONINFOW, OSVERSIONINFOEXW>(info); }

namespace {
// Turns a single type bit into its position, 0x20 into 5 for example. Zero, combined bits and bits
// above 0x80 give -1.
int TypeIndex(DWORD typeBit) {
  for (int i = 0; i < 8; ++i)
    if (typeBit == (1u << i)) return i;
  return -1;
}

// The mask keeps a 3-bit condition per type, at three times the bit position. VER_MAJORVERSION is
// bit 1, so its condition sits in bits 3 to 5.
BYTE ConditionOf(DWORDLONG mask, DWORD typeBit) {
  const int i = TypeIndex(typeBit);
  return i < 0 ? 0 : static_cast<BYTE>((mask >> (3 * i)) & 7);
}

// a compared with b under a relation; 0 means none was given.
bool Holds(int64_t a, int64_t b, BYTE condition) {
  switch (condition) {
    case VER_EQUAL: return a == b;
    case VER_GREATER: return a > b;
    case VER_GREATER_EQUAL: return a >= b;
    case VER_LESS: return a < b;
    case VER_LESS_EQUAL: return a <= b;
    // VER_AND and VER_OR also end here: they have no meaning for ordered numbers, so such a
    // comparison fails.
    default: return false;
  }
}
}  // namespace

DWORDLONG VerSetConditionMask(DWORDLONG conditionMask, DWORD typeMask, BYTE condition) {
  if (condition == 0 || condition > VER_OR) return conditionMask;
  for (int i = 0; i < 8; ++i)
    if (typeMask & (1u << i)) {
      // Clears the old condition first, so a second call for the same type replaces it instead of
      // mixing bits. Starting from 0, VER_GREATER_EQUAL (3) for major and minor gives 0x18 | 0x03
      // = 0x1B.
      conditionMask &= ~(static_cast<DWORDLONG>(7) << (3 * i));
      conditionMask |= static_cast<DWORDLONG>(condition) << (3 * i);
    }
  return conditionMask;
}

BOOL VerifyVersionInfoW(OSVERSIONINFOEXW* info, DWORD typeMask, DWORDLONG conditionMask) {
  if (!info || typeMask == 0 || (typeMask & ~0xFFu) != 0) {
    SetLastError(ERROR_BAD_ARGUMENTS);
    return FALSE;
  }
  // Each requested field needs a condition in the mask. Without this check a forgotten one would
  // look like a version mismatch instead of a bad argument.
  for (int i = 0; i < 8; ++i)
    if ((typeMask & (1u << i)) && ConditionOf(conditionMask, 1u << i) == 0) {
      SetLastError(ERROR_BAD_ARGUMENTS);
      return FALSE;
    }
  OSVERSIONINFOEXW cur{};
  cur.dwOSVersionInfoSize = sizeof cur;
  // Goes through the public call so that the comparison sees the same version, overrides included,
  // that a program would read itself.
  GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&cur));
  const Hooks::Details d = VersionDetails();
  bool ok = true;
  // The hierarchical part: fields from the most to the least significant.
  static const DWORD kOrder[] = {VER_MAJORVERSION, VER_MINORVERSION, VER_SERVICEPACKMAJOR, VER_SERVICEPACKMINOR};
  const int64_t mine[] = {cur.dwMajorVersion, cur.dwMinorVersion, cur.wServicePackMajor, cur.wServicePackMinor};
  const int64_t theirs[] = {info->dwMajorVersion, info->dwMinorVersion, info->wServicePackMajor,
                            info->wServicePackMinor};
  // The condition of the first requested field governs the whole group, and the first field that
  // differs decides. With "greater or equal", a current 10.0 passes against a wanted 6.1: 10 > 6
  // settles it and the minor numbers are not compared. 0 means no field of the group was
  // requested.
  BYTE relation = 0;
  for (int i = 0; i < 4; ++i) {
    if (!(typeMask & kOrder[i])) continue;
    if (relation == 0) relation = ConditionOf(conditionMask, kOrder[i]);
    if (mine[i] != theirs[i]) {
      ok = Holds(mine[i], theirs[i], relation);
      relation = 0xFF;  // decided
      break;
    }
  }
  // Comparing 0 with 0 applies the relation to equal versions: "greater or equal" holds, "greater"
  // doesn't.
  if (relation != 0 && relation != 0xFF) ok = Holds(0, 0, relation);  // all compared fields equal
  // The build number is tested on its own, outside the group above, so a higher major version does
  // not make up for a lower build.
  if (ok && (typeMask & VER_BUILDNUMBER))
    ok = Holds(cur.dwBuildNumber, info->dwBuildNumber, ConditionOf(conditionMask, VER_BUILDNUMBER));
  if (ok && (typeMask & VER_PLATFORMID))
    ok = Holds(cur.dwPlatformId, info->dwPlatformId, ConditionOf(conditionMask, VER_PLATFORMID));
  if (ok && (typeMask & VER_PRODUCT_TYPE))
    ok = Holds(cur.wProductType, info->wProductType, ConditionOf(conditionMask, VER_PRODUCT_TYPE));
  if (ok && (typeMask & VER_SUITENAME)) {
    const BYTE c = ConditionOf(conditionMask, VER_SUITENAME);
    const WORD want = info->wSuiteMask;
    // With suite mask 0x100 and a wanted 0x300, VER_OR passes on the one shared bit, while other
    // conditions require both bits and fail.
    ok = c == VER_OR ? (d.suiteMask & want) != 0 : (d.suiteMask & want) == want;
  }
  if (!ok) {
    SetLastError(ERROR_OLD_WIN_VERSION);
    return FALSE;
  }
  return TRUE;
}

void GetSystemInfo(LPSYSTEM_INFO info) {
  if (!info) return;
  std::memset(info, 0, sizeof *info);
  // The processor count and its mask are measured; the other values are constants and don't depend
  // on the host.
  info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
  info->dwPageSize = 4096;
  info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(uintptr_t{0x10000});
  info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(uintptr_t{0x7FFFFFFEFFFF});
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure, which is reported as one processor.
  info->dwNumberOfProcessors = n > 0 ? static_cast<DWORD>(n) : 1u;
  unsigned bits = std::min<unsigned>(info->dwNumberOfProcessors, 64);
  // Four processors give 0xF. A full 64 is handled separately because shifting a 64-bit value by
  // 64 is undefined.
  info->dwActiveProcessorMask = bits >= 64 ? ~DWORD_PTR{0} : ((DWORD_PTR{1} << bits) - 1);
  info->dwProcessorType = 8664;
  info->dwAllocationGranularity = 65536;
  info->wProcessorLevel = 6;
}

void GetNativeSystemInfo(LPSYSTEM_INFO info) { GetSystemInfo(info); }

// The size includes the terminating null on success as well as on failure: "root" reports 5 either
// way.
BOOL GetUserNameA(LPSTR buffer, LPDWORD size) {
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string user = plat::sys::Identity().user;
  if (!CopyOut(user, buffer, *size)) {
    *size = static_cast<DWORD>(user.size() + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  *size = static_cast<DWORD>(user.size() + 1);
  return TRUE;
}

// Unlike GetUserNameA, success reports the length without the null and a short buffer gives
// ERROR_BUFFER_OVERFLOW. "HOST" reports 4 on success and 5 when it doesn't fit.
BOOL GetComputerNameA(LPSTR buffer, LPDWORD size) {
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string name = plat::sys::Identity().computer;
  if (!CopyOut(name, buffer, *size)) {
    *size = static_cast<DWORD>(name.size() + 1);
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return FALSE;
  }
  *size = static_cast<DWORD>(name.size());
  return TRUE;
}

namespace {
UINT Folder(const std::string& host, LPSTR buffer, UINT size) {
  std::string w = plat::fs::ToWindowsPath(host);
  // A missing or short buffer yields the needed size with the null, success the length without it.
  // A result below the passed size therefore means the path was copied.
  if (!buffer || w.size() + 1 > size) return static_cast<UINT>(w.size() + 1);
  std::memcpy(buffer, w.c_str(), w.size() + 1);
  return static_cast<UINT>(w.size());
}
}  // namespace

UINT GetWindowsDirectoryA(LPSTR buffer, UINT size) { return Folder("/", buffer, size); }
UINT GetSystemDirectoryA(LPSTR buffer, UINT size) { return Folder("/usr/lib", buffer, size); }

UINT GetDriveTypeA(LPCSTR root) {
  if (root == nullptr) return DRIVE_FIXED;
  // Setting bit 0x20 folds the letter to lower case. "C:", "c:\" and "C:/" match, longer paths
  // don't, and the left-to-right tests stop at the end of a short string.
  const bool driveC = (root[0] | 0x20) == 'c' && root[1] == ':' &&
                      (root[2] == 0 || ((root[2] == '\\' || root[2] == '/') && root[3] == 0));
  return driveC ? DRIVE_FIXED : DRIVE_NO_ROOT_DIR;
}

BOOL GetVolumeInformationA(LPCSTR root, LPSTR volumeName, DWORD volumeNameSize, LPDWORD serial,
                           LPDWORD maxComponentLength, LPDWORD flags, LPSTR fileSystemName, DWORD fileSystemNameSize) {
  // A null root stands for drive C. The trailing slash is required here, so "C:" alone is refused
  // although GetDriveTypeA takes it.
  if (root && !(((root[0] | 0x20) == 'c') && root[1] == ':' && (root[2] == '\\' || root[2] == '/') && !root[3])) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  std::string host;
  if (DWORD e = plat::fs::ToHostPath("C:\\", &host)) {
    SetLastError(e);
    return FALSE;
  }
  struct statvfs st {};
  if (statvfs(host.c_str(), &st) != 0) {
    SetLastError(plat::WinErrorFromErrno(errno));
    return FALSE;
  }
  if (volumeName && volumeNameSize) volumeName[0] = 0;
  if (serial) {
    // Folds the 64-bit file system id into 32 bits by XOR of its halves, so both contribute:
    // 0x0000000100000002 becomes 3.
    uint64_t id = static_cast<uint64_t>(st.f_fsid);
    *serial = static_cast<DWORD>(id ^ (id >> 32));
  }
  if (maxComponentLength) *maxComponentLength = static_cast<DWORD>(st.f_namemax);
  if (flags) *flags = 0x3;  // case-sensitive and case-preserving names
  if (fileSystemName && fileSystemNameSize) {
    struct statfs sf {};
    std::string typeName = "unknown";
    // statvfs doesn't give the file system type, so statfs is asked as well. If that fails or the
    // type isn't listed, the name stays "unknown" and the call still succeeds.
    if (statfs(host.c_str(), &sf) == 0) {
      switch (static_cast<unsigned long>(sf.f_type)) {
        // ext2 and ext3 share this number and are reported as ext4 too.
        case 0xEF53: typeName = "ext4"; break;
        case 0x01021994: typeName = "tmpfs"; break;
        case 0x58465342: typeName = "xfs"; break;
        case 0x9123683E: typeName = "btrfs"; break;
        case 0x794C7630: typeName = "overlay"; break;
        default: break;
      }
    }
    // The other outputs are already written by now, so a caller that gets this error still has the
    // serial number and name length.
    if (typeName.size() + 1 > fileSystemNameSize) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    std::memcpy(fileSystemName, typeName.c_str(), typeName.size() + 1);
  }
  return TRUE;
}

DWORD GetAdaptersInfo(PIP_ADAPTER_INFO info, ULONG* size) {
  if (!size) return ERROR_INVALID_PARAMETER;
  struct Found {
    std::string name;
    std::array<BYTE, 8> addr{};
    UINT len = 0;
    DWORD index = 0;
  };
  std::vector<Found> found;
  bool hooked = false;
  {
    Hooks& h = H();
    std::lock_guard g(h.lock);
    hooked = h.adapters.has_value();
    if (hooked) {
      // Override adapters are named from eth0 while their indexes start at 1.
      DWORD i = 1;
      for (const auto& a : *h.adapters) {
        Found f;
        f.name = "eth" + std::to_string(i - 1);
        std::copy(a.begin(), a.end(), f.addr.begin());
        f.len = 6;
        f.index = i++;
        found.push_back(f);
      }
    }
  }
  if (!hooked) {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
      for (struct ifaddrs* a = list; a; a = a->ifa_next) {
        // AF_PACKET entries are the ones that carry the hardware address; the IP entries of the
        // same interface are skipped, which avoids duplicates. ifa_addr may be null.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET || (a->ifa_flags & IFF_LOOPBACK)) continue;
        auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        if (ll->sll_halen == 0) continue;
        bool zero = true;
        // sll_addr has 8 bytes, but the reported length can be greater, as with InfiniBand, so
        // both this loop and the copy below stop at 8.
        for (int i = 0; i < ll->sll_halen && i < 8; ++i) zero &= ll->sll_addr[i] == 0;
        if (zero) continue;
        Found f;
        f.name = a->ifa_name ? a->ifa_name : "";
        f.len = std::min<UINT>(ll->sll_halen, 8);
        std::memcpy(f.addr.data(), ll->sll_addr, f.len);
        f.index = static_cast<DWORD>(ll->sll_ifindex);
        found.push_back(f);
      }
      freeifaddrs(list);
    }
  }
  if (found.empty()) return ERROR_NO_DATA;
  ULONG need = static_cast<ULONG>(found.size() * sizeof(IP_ADAPTER_INFO));
  // Callers usually call once with no buffer to learn the size, then again with one. The size is
  // set only on this path.
  if (!info || *size < need) {
    *size = need;
    return ERROR_BUFFER_OVERFLOW;
  }
  std::memset(info, 0, need);
  for (size_t i = 0; i < found.size(); ++i) {
    IP_ADAPTER_INFO& r = info[i];
    // The records form a linked list inside the caller's own array, so the links go stale if the
    // buffer is moved.
    r.Next = i + 1 < found.size() ? &info[i + 1] : nullptr;
    r.ComboIndex = found[i].index;
    std::snprintf(r.AdapterName, sizeof r.AdapterName, "%s", found[i].name.c_str());
    std::snprintf(r.Description, sizeof r.Description, "%s", found[i].name.c_str());
    r.AddressLength = found[i].len;
    std::memcpy(r.Address, found[i].addr.data(), 8);
    r.Index = found[i].index;
    r.Type = 6;  // Ethernet
  }
  return ERROR_SUCCESS;
}

// ---- tokens ----

BOOL OpenProcessToken(HANDLE process, DWORD, HANDLE* token) {
  if (!token) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Tokens are given out for the current process's pseudo handle only. The requested access is
  // ignored.
  if (reinterpret_cast<uintptr_t>(process) != plat::kCurrentProcessPseudo) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  HANDLE h = plat::InsertHandle(std::make_shared<Token>());
  if (!h) return FALSE;
  *token = h;
  return TRUE;
}

namespace {
// Sets the error itself, so callers can simply return FALSE. The handle lookup checks the broad
// kind and the cast then confirms a Token.
bool IsToken(HANDLE token) {
  auto obj = plat::LookupHandle(token, plat::KernelType::Other);
  if (!obj || !dynamic_cast<Token*>(obj.get())) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return true;
}
}  // namespace

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls, LPVOID info, DWORD size, LPDWORD returned) {
  if (!IsToken(token)) return FALSE;
  if (!returned || (cls != TokenOwner && cls != TokenUser)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Sid user = UserSid();
  size_t head = cls == TokenOwner ? sizeof(TOKEN_OWNER) : sizeof(TOKEN_USER);
  // The SID follows the header in the same buffer, at a multiple of 8. With 8-byte pointers,
  // TokenOwner needs 8 + 28 = 36 bytes and TokenUser 16 + 28 = 44.
  head = (head + 7) & ~size_t{7};
  DWORD need = static_cast<DWORD>(head + SidSize(user.count));
  *returned = need;
  if (!info || size < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto* base = static_cast<BYTE*>(info);
  std::memcpy(base + head, &user, SidSize(user.count));
  if (cls == TokenOwner) {
    // The pointer leads into the caller's buffer, so the SID lives as long as that buffer and must
    // not go to FreeSid.
    static_cast<TOKEN_OWNER*>(info)->Owner = base + head;
  } else {
    auto* u = static_cast<TOKEN_USER*>(info);
    u->User.Sid = base + head;
    u->User.Attributes = 0;
  }
  return TRUE;
}

BOOL LookupAccountSidA(LPCSTR, PSID sid, LPSTR name, LPDWORD nameSize, LPSTR domain, LPDWORD domainSize,
                       PSID_NAME_USE use) {
  if (!sid || !nameSize || !domainSize) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto* s = static_cast<const Sid*>(sid);
  std::string n, d;
  SID_NAME_USE kind;
  if (IsUserSid(s)) {
    plat::sys::IdentityInfo id = plat::sys::Identity();
    n = id.user;
    d = id.computer;
    kind = SidTypeUser;
  } else if (IsAdminsSid(s)) {
    n = "Administrators";
    d = "BUILTIN";
    kind = SidTypeAlias;
  } else {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  // Both needed sizes are reported even if just one buffer is short, so one retry is enough. They
  // include the null here, but not on success.
  if (!name || !domain || n.size() + 1 > *nameSize || d.size() + 1 > *domainSize) {
    *nameSize = static_cast<DWORD>(n.size() + 1);
    *domainSize = static_cast<DWORD>(d.size() + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(name, n.c_str(), n.size() + 1);
  std::memcpy(domain, d.c_str(), d.size() + 1);
  *nameSize = static_cast<DWORD>(n.size());
  *domainSize = static_cast<DWORD>(d.size());
  if (use) *use = kind;
  return TRUE;
}

BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE count, DWORD s0, DWORD s1, DWORD s2,
                              DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid) {
  if (!authority || !sid || count > 8) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Value initialization zeroes the slots past count, and the surplus arguments are ignored. The
  // caller owns the result and releases it with FreeSid.
  auto* s = new Sid{};
  s->revision = 1;
  s->count = count;
  std::memcpy(s->authority, authority->Value, 6);
  DWORD subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
  std::copy(subs, subs + count, s->sub);
  *sid = s;
  return TRUE;
}

// Takes pointers from AllocateAndInitializeSid; null is harmless to delete.
PVOID FreeSid(PSID sid) {
  delete static_cast<Sid*>(sid);
  return nullptr;
}

BOOL EqualSid(PSID a, PSID b) {
  if (!a || !b) return FALSE;
  const auto* x = static_cast<const Sid*>(a);
  const auto* y = static_cast<const Sid*>(b);
  // Equal counts come first, so the compared length is valid for both SIDs. A null argument above
  // gives FALSE without setting an error.
  return x->count == y->count && std::memcmp(x, y, SidSize(x->count)) == 0;
}

// The return value says whether the check could be made; the answer is in isMember. A null token
// is accepted, and a valid one isn't consulted further: the user's own SID matches, and the
// administrators' SID matches when Identity() says admin.
BOOL CheckTokenMembership(HANDLE token, PSID sid, BOOL* isMember) {
  if (token && !IsToken(token)) return FALSE;
  if (!sid || !isMember) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto* s = static_cast<const Sid*>(sid);
  *isMember = IsUserSid(s) || (IsAdminsSid(s) && plat::sys::Identity().admin);
  return TRUE;
}

// ---- hooks ----

namespace plat::testing {

// Each object keeps the numbers it replaced, so nested overrides unwind correctly when destroyed
// in reverse order.
ScopedVersion::ScopedVersion(DWORD major, DWORD minor, DWORD build) {
  Hooks& h = H();
  std::lock_guard g(h.lock);
  std::copy(h.version, h.version + 3, saved_);
  h.version[0] = major;
  h.version[1] = minor;
  h.version[2] = build;
}
ScopedVersion::~ScopedVersion() {
  Hooks& h = H();
  std::lock_guard g(h.lock);
  std::copy(saved_, saved_ + 3, h.version);
}

ScopedVersionDetails::ScopedVersionDetails(BYTE productType, WORD suiteMask, WORD spMajor,
                                           const std::string& servicePack) {
  Hooks& h = H();
  std::lock_guard g(h.lock);
  h.savedDetails.push_back(h.details);
  h.details = {productType, suiteMask, spMajor, servicePack};
}
// Restores the top of the shared stack, whichever object is destroyed, so these objects must end
// in the reverse order of their creation.
ScopedVersionDetails::~ScopedVersionDetails() {
  Hooks& h = H();
  std::lock_guard g(h.lock);
  h.details = h.savedDetails.back();
  h.savedDetails.pop_back();
}

ScopedIdentity::ScopedIdentity(const std::string& user, const std::string& computer, bool admin) {
  Hooks& h = H();
  std::lock_guard g(h.lock);
  h.identity = plat::sys::IdentityInfo{user, computer, admin};
}
ScopedIdentity::~ScopedIdentity() {
  Hooks& h = H();
  std::lock_guard g(h.lock);
  // Empties the slot, after which Identity() asks the system again.
  h.identity.reset();
}

ScopedAdapters::ScopedAdapters(std::vector<std::array<BYTE, 6>> addresses) {
  Hooks& h = H();
  std::lock_guard g(h.lock);
  h.adapters = std::move(addresses);
}
ScopedAdapters::~ScopedAdapters() {
  Hooks& h = H();
  std::lock_guard g(h.lock);
  h.adapters.reset();
}

}  // namespace plat::testing
