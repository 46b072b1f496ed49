// Network drive connections over SMB through libsmbclient. The library (and
// the many libraries it loads in turn) is opened when the first connection
// is asked for, not when the process starts: most processes never connect.
// A connection lives as long as the process: its session ends with it.
#include <plat/errors.h>
#include <plat/find.h>
#include <plat/netadmin.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <libsmbclient.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fs/fs_internal.h"
#include "platform/fs/netshare.h"

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds: blocks the SMB library's allocator hands out and the
// library never frees (some for each session) are not this program's leaks.
extern "C" const char* __lsan_default_suppressions() { return "leak:libtalloc.so\nleak:libsmbclient.so\n"; }
#endif

namespace plat::fs::detail {
// Named, not anonymous: the folder's sources are compiled together.
namespace smbshare {

#define QORHS_SMB_FUNCTIONS(X)                                                                                 \
  X(smbc_new_context) X(smbc_init_context) X(smbc_free_context) X(smbc_setDebug)                              \
  X(smbc_setFunctionAuthDataWithContext) X(smbc_setOptionUserData) X(smbc_getOptionUserData)                  \
  X(smbc_setOptionNoAutoAnonymousLogin) X(smbc_setOptionUseKerberos) X(smbc_setOptionFallbackAfterKerberos)  \
  X(smbc_setOptionUseCCache) X(smbc_setTimeout) X(smbc_getFunctionOpendir) X(smbc_getFunctionReaddirPlus2)    \
  X(smbc_getFunctionClosedir) X(smbc_getFunctionOpen) X(smbc_getFunctionRead) X(smbc_getFunctionClose)

// The entry points used here, with the types of the header built against.
struct Smb {
#define QORHS_SMB_MEMBER(name) decltype(&::name) name = nullptr;
  QORHS_SMB_FUNCTIONS(QORHS_SMB_MEMBER)
#undef QORHS_SMB_MEMBER
};

// The library, opened once; null when it is missing.
const Smb* Library() {
  static const Smb* smb = []() -> const Smb* {
    void* h = dlopen("libsmbclient.so.0", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) return nullptr;
    static Smb lib;
#define QORHS_SMB_FIND(name)                                        \
  lib.name = reinterpret_cast<decltype(&::name)>(dlsym(h, #name)); \
  if (lib.name == nullptr) return nullptr;
    QORHS_SMB_FUNCTIONS(QORHS_SMB_FIND)
#undef QORHS_SMB_FIND
    return &lib;
  }();
  return smb;
}

struct Connection {
  char letter = 0;  // 'A'..'Z', or 0 for a connection without a drive
  std::string server, share;  // as the remote name gave them (UTF-8)
  std::string base;           // "smb://address[:port]/share", escaped
  std::string workgroup, user, password;
  SMBCCTX* context = nullptr;
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (context != nullptr) Library()->smbc_free_context(context, 1);
    explicit_bzero(password.data(), password.size());
  }
};

// Every library call runs under g_io (a context serves one caller at a time;
// taken before g_table when both are held); the table of connections under
// g_table alone, so that telling a share's path from a local one never
// waits for the network.
std::mutex g_io;
std::mutex g_table;
// Never destroyed: the library's own state may be gone by the time static
// objects are, and the process's end closes the sessions.
std::vector<std::shared_ptr<Connection>>& g_connections = *new std::vector<std::shared_ptr<Connection>>();
std::atomic<bool> g_any{false};

bool IsSep(char c) { return c == '\\' || c == '/'; }

bool SameNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::vector<std::string> Segments(const std::string& s, size_t from) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = from; i < s.size(); ++i) {
    if (IsSep(s[i])) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += s[i];
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Percent-escapes a URL part; '/' stays when it separates.
std::string Escape(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void CopyField(char* field, int size, const std::string& text) {
  if (field == nullptr || size <= 0) return;
  const size_t n = text.size() < static_cast<size_t>(size) - 1 ? text.size() : static_cast<size_t>(size) - 1;
  std::memcpy(field, text.data(), n);
  field[n] = 0;
}

// The library asks for the credentials of each session it opens.
void GiveCredentials(SMBCCTX* context, const char*, const char*, char* workgroup, int workgroupSize, char* user,
                     int userSize, char* password, int passwordSize) {
  auto* c = static_cast<Connection*>(Library()->smbc_getOptionUserData(context));
  if (c == nullptr) return;
  if (!c->workgroup.empty()) CopyField(workgroup, workgroupSize, c->workgroup);
  CopyField(user, userSize, c->user);
  CopyField(password, passwordSize, c->password);
}

// The server's address as a URL host ("[...]" for IPv6); the system's
// resolver names it. While connections are kept on loopback only loopback
// addresses and "localhost" are taken.
DWORD ServerAddress(const std::string& server, bool loopbackOnly, std::string* out) {
  if (loopbackOnly) {
    in_addr v4{};
    in6_addr v6{};
    if (SameNoCase(server, "localhost")) {
      *out = "127.0.0.1";
    } else if (inet_pton(AF_INET, server.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) {
      *out = server;
    } else if (inet_pton(AF_INET6, server.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6)) {
      *out = "[::1]";
    } else {
      return ERROR_BAD_NETPATH;
    }
    return 0;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(server.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return ERROR_BAD_NETPATH;
  char text[INET6_ADDRSTRLEN] = {};
  const void* address = found->ai_family == AF_INET6
                            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr)
                            : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr);
  const bool v6 = found->ai_family == AF_INET6;
  const bool ok = inet_ntop(found->ai_family, address, text, sizeof text) != nullptr;
  ::freeaddrinfo(found);
  if (!ok) return ERROR_BAD_NETPATH;
  *out = v6 ? "[" + std::string(text) + "]" : std::string(text);
  return 0;
}

// The connection a path lies on and the path's segments below the share
// ("." and ".." resolved, never above the share). Takes g_table.
struct Target {
  std::shared_ptr<Connection> connection;
  std::vector<std::string> segments;
};

// Whether the path lies on a connected share; with a target, which and
// where. Without one no reference is taken, so no connection can end
// outside g_io.
bool Locate(const char* path, Target* target) {
  if (path == nullptr) return false;
  const std::string s = AnsiToHost(path);
  std::lock_guard<std::mutex> g(g_table);
  std::vector<std::string> rest;
  const std::shared_ptr<Connection>* found = nullptr;
  if (s.size() >= 2 && IsSep(s[0]) && IsSep(s[1])) {
    if (s.size() >= 4 && (s[2] == '?' || s[2] == '.') && IsSep(s[3])) return false;
    const std::vector<std::string> all = Segments(s, 2);
    if (all.size() < 2) return false;
    for (const auto& c : g_connections) {
      if (SameNoCase(c->server, all[0]) && SameNoCase(c->share, all[1])) {
        found = &c;
        break;
      }
    }
    rest.assign(all.begin() + 2, all.end());
  } else if (s.size() >= 2 && s[1] == ':' && std::isalpha(static_cast<unsigned char>(s[0]))) {
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
    for (const auto& c : g_connections) {
      if (c->letter == letter) {
        found = &c;
        break;
      }
    }
    rest = Segments(s, 2);
  }
  if (found == nullptr) return false;
  if (target == nullptr) return true;
  target->connection = *found;
  for (const std::string& seg : rest) {
    if (seg == ".") continue;
    if (seg == "..") {
      if (!target->segments.empty()) target->segments.pop_back();
      continue;
    }
    target->segments.push_back(seg);
  }
  return true;
}

bool LetterTaken(char letter) {
  std::lock_guard<std::mutex> g(g_table);
  for (const auto& other : g_connections)
    if (letter != 0 && other->letter == letter) return true;
  return false;
}

std::string Url(const Connection& c, const std::vector<std::string>& segments, size_t count) {
  std::string url = c.base;
  for (size_t i = 0; i < count; ++i) url += "/" + Escape(segments[i]);
  return url;
}

DWORD ErrorOfFile(int err) {
  switch (err) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_UNEXP_NET_ERR;
  }
}

WIN32_FIND_DATAA EntryOf(const libsmb_file_info& info) {
  WIN32_FIND_DATAA d;
  std::memset(&d, 0, sizeof d);
  d.dwFileAttributes = info.attrs != 0 ? info.attrs : FILE_ATTRIBUTE_NORMAL;
  const bool folder = (info.attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  d.ftCreationTime = ToFileTime(info.btime_ts.tv_sec != 0 ? info.btime_ts : info.mtime_ts);
  d.ftLastAccessTime = ToFileTime(info.atime_ts);
  d.ftLastWriteTime = ToFileTime(info.mtime_ts);
  const uint64_t size = folder ? 0 : info.size;
  d.nFileSizeHigh = static_cast<DWORD>(size >> 32);
  d.nFileSizeLow = static_cast<DWORD>(size);
  const std::string ansi = HostToAnsi(info.name != nullptr ? info.name : "");
  std::strncpy(d.cFileName, ansi.c_str(), MAX_PATH - 1);
  return d;
}

// Every entry of the folder of the first `count` segments; the share's own
// root has no "." and "..", as the drive root has none. Under g_io.
DWORD ListFolder(const Target& t, size_t count, std::vector<WIN32_FIND_DATAA>* out,
                 std::vector<std::string>* names) {
  const Smb* smb = Library();
  SMBCCTX* ctx = t.connection->context;
  const std::string url = Url(*t.connection, t.segments, count);
  SMBCFILE* dir = smb->smbc_getFunctionOpendir(ctx)(ctx, url.c_str());
  if (dir == nullptr) {
    const int err = errno;
    return err == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorOfFile(err);
  }
  struct stat st;
  while (const libsmb_file_info* info = smb->smbc_getFunctionReaddirPlus2(ctx)(ctx, dir, &st)) {
    const std::string name = info->name != nullptr ? info->name : "";
    if (name.empty() || ((name == "." || name == "..") && count == 0)) continue;
    out->push_back(EntryOf(*info));
    names->push_back(name);
  }
  smb->smbc_getFunctionClosedir(ctx)(ctx, dir);
  return 0;
}

// A new session with the connection's credentials, proven by opening the
// share's root. Returns 0 or the Windows error.
DWORD Open(const Smb* smb, Connection* c) {
  SMBCCTX* ctx = smb->smbc_new_context();
  if (ctx == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  smb->smbc_setDebug(ctx, 0);
  smb->smbc_setOptionUserData(ctx, c);
  smb->smbc_setFunctionAuthDataWithContext(ctx, &GiveCredentials);
  // Named credentials are used or the connection fails: never a silent
  // anonymous session, nor tickets or caches of the user's own.
  smb->smbc_setOptionNoAutoAnonymousLogin(ctx, c->user.empty() ? 0 : 1);
  smb->smbc_setOptionUseKerberos(ctx, 0);
  smb->smbc_setOptionFallbackAfterKerberos(ctx, 1);
  smb->smbc_setOptionUseCCache(ctx, 0);
  smb->smbc_setTimeout(ctx, 20000);
  if (smb->smbc_init_context(ctx) == nullptr) {
    smb->smbc_free_context(ctx, 1);
    return ERROR_NO_NETWORK;
  }
  c->context = ctx;
  SMBCFILE* dir = smb->smbc_getFunctionOpendir(ctx)(ctx, c->base.c_str());
  if (dir != nullptr) {
    smb->smbc_getFunctionClosedir(ctx)(ctx, dir);
    return 0;
  }
  const int err = errno;
  switch (err) {
    case ENOENT:
    case ENODEV:
    case ENOTDIR: return ERROR_BAD_NET_NAME;
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ETIMEDOUT:
    case ECONNRESET: return ERROR_BAD_NETPATH;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EACCES:
    case EPERM: {
      // Refused logon, or a user the share does not take: the server's
      // IPC share takes every user that may log on.
      const std::string ipc = c->base.substr(0, c->base.rfind('/')) + "/IPC$";
      SMBCFILE* probe = smb->smbc_getFunctionOpendir(ctx)(ctx, ipc.c_str());
      const int again = errno;
      if (probe != nullptr) smb->smbc_getFunctionClosedir(ctx)(ctx, probe);
      return probe == nullptr && (again == EACCES || again == EPERM) ? ERROR_INVALID_PASSWORD : ERROR_ACCESS_DENIED;
    }
    default: return ERROR_UNEXP_NET_ERR;
  }
}

}  // namespace smbshare

bool OnConnectedShare(const char* path) {
  using namespace smbshare;
  if (!g_any.load(std::memory_order_acquire)) return false;
  return Locate(path, nullptr);
}

DWORD ShareList(const char* pattern, std::string* mask, std::vector<WIN32_FIND_DATAA>* entries) {
  using namespace smbshare;
  std::lock_guard<std::mutex> io(g_io);
  Target t;
  if (!Locate(pattern, &t)) return ERROR_BAD_NETPATH;
  if (t.segments.empty()) return ERROR_FILE_NOT_FOUND;
  *mask = HostToAnsi(t.segments.back());
  std::vector<std::string> names;
  return ListFolder(t, t.segments.size() - 1, entries, &names);
}

DWORD ShareStat(const char* path, WIN32_FIND_DATAA* entry) {
  using namespace smbshare;
  std::lock_guard<std::mutex> io(g_io);
  Target t;
  if (!Locate(path, &t)) return ERROR_BAD_NETPATH;
  if (t.segments.empty()) {
    std::memset(entry, 0, sizeof *entry);
    entry->dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
    std::strncpy(entry->cFileName, HostToAnsi(t.connection->share).c_str(), MAX_PATH - 1);
    return 0;
  }
  std::vector<WIN32_FIND_DATAA> all;
  std::vector<std::string> names;
  if (DWORD e = ListFolder(t, t.segments.size() - 1, &all, &names)) return e;
  for (size_t i = 0; i < all.size(); ++i) {
    if (SameNoCase(names[i], t.segments.back())) {
      *entry = all[i];
      return 0;
    }
  }
  return ERROR_FILE_NOT_FOUND;
}

DWORD ShareReadFile(const char* path, int* fd) {
  using namespace smbshare;
  std::lock_guard<std::mutex> io(g_io);
  Target t;
  if (!Locate(path, &t)) return ERROR_BAD_NETPATH;
  if (t.segments.empty()) return ERROR_ACCESS_DENIED;  // the share's root is a folder
  const Smb* smb = Library();
  SMBCCTX* ctx = t.connection->context;
  const std::string url = Url(*t.connection, t.segments, t.segments.size());
  SMBCFILE* file = smb->smbc_getFunctionOpen(ctx)(ctx, url.c_str(), O_RDONLY, 0);
  if (file == nullptr) return ErrorOfFile(errno);
  const int memory = ::memfd_create("qorhs-share-file", MFD_CLOEXEC);
  DWORD error = memory < 0 ? ERROR_NOT_ENOUGH_MEMORY : 0;
  std::vector<char> chunk(65536);
  while (error == 0) {
    const ssize_t n = smb->smbc_getFunctionRead(ctx)(ctx, file, chunk.data(), chunk.size());
    if (n < 0) error = ErrorOfFile(errno);
    if (n <= 0) break;
    for (ssize_t done = 0; done < n && error == 0;) {
      const ssize_t w = ::write(memory, chunk.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) error = ERROR_NOT_ENOUGH_MEMORY;
      else done += w;
    }
  }
  smb->smbc_getFunctionClose(ctx)(ctx, file);
  if (error == 0) {
    // Handed out read-only: a write to the copy would never reach the share.
    const std::string self = "/proc/self/fd/" + std::to_string(memory);
    *fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
    if (*fd < 0) error = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (memory >= 0) ::close(memory);
  return error;
}

DWORD ConnectShare(const char* local, const char* remoteName, const char* user, const char* password,
                   const ShareSettings& settings) {
  using namespace smbshare;
  if (remoteName == nullptr) return ERROR_INVALID_PARAMETER;
  auto c = std::make_shared<Connection>();
  if (local != nullptr && local[0] != 0) {
    if (!std::isalpha(static_cast<unsigned char>(local[0])) || local[1] != ':' || local[2] != 0) return ERROR_BAD_DEVICE;
    c->letter = static_cast<char>(std::toupper(static_cast<unsigned char>(local[0])));
  }
  const std::string remote = AnsiToHost(remoteName);
  if (remote.size() < 2 || !IsSep(remote[0]) || !IsSep(remote[1])) return ERROR_BAD_NET_NAME;
  const std::vector<std::string> parts = Segments(remote, 2);
  if (parts.size() != 2 || (remote.size() > 2 && IsSep(remote[2]))) return ERROR_BAD_NET_NAME;
  c->server = parts[0];
  c->share = parts[1];
  // The system drive is this machine's own.
  if (c->letter == 'C' || LetterTaken(c->letter)) return ERROR_ALREADY_ASSIGNED;
  std::string address;
  if (DWORD e = ServerAddress(c->server, settings.loopbackOnly, &address)) return e;
  c->base = "smb://" + address + (settings.port != 0 ? ":" + std::to_string(settings.port) : "") + "/" +
            Escape(c->share);
  // "DOMAIN\user" names the user's domain.
  const std::string name = user != nullptr ? AnsiToHost(user) : "";
  const size_t slash = name.find('\\');
  c->workgroup = slash == std::string::npos ? "" : name.substr(0, slash);
  c->user = slash == std::string::npos ? name : name.substr(slash + 1);
  if (password != nullptr) c->password = AnsiToHost(password);
  const Smb* smb = Library();
  if (smb == nullptr) return ERROR_NO_NETWORK;
  std::lock_guard<std::mutex> io(g_io);
  if (LetterTaken(c->letter)) return ERROR_ALREADY_ASSIGNED;
  if (DWORD e = Open(smb, c.get())) {
    c.reset();  // the library is left while g_io is held
    return e;
  }
  std::lock_guard<std::mutex> g(g_table);
  // A new connection without a drive to a share already connected without
  // one takes the place of the old.
  if (c->letter == 0) {
    for (auto it = g_connections.begin(); it != g_connections.end(); ++it) {
      if ((*it)->letter == 0 && SameNoCase((*it)->server, c->server) && SameNoCase((*it)->share, c->share)) {
        g_connections.erase(it);
        break;
      }
    }
  }
  g_connections.push_back(std::move(c));
  g_any.store(true, std::memory_order_release);
  return 0;
}
}  // namespace plat::fs::detail
