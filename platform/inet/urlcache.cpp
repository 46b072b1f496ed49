// The URL cache (see plat/urlcache.h).
#include <plat/errors.h>
#include <plat/inet.h>
#include <plat/path.h>
#include <plat/sysinfo.h>
#include <plat/urlcache.h>

#include <openssl/evp.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/inet/inet_internal.h"

namespace {

// Downloads URLs into a folder on disk and answers the WinINet-style cache calls from what lies
// there. An entry is a body file named from a hash of its URL, plus a ".url" record beside it
// holding the URL and the response headers. ParseUrl and EntryName turn a URL into that file name,
// FindEntry reads the pair back, and FillInfo packs the result into the caller's buffer. Cookies
// from the jar are shown as further entries in enumeration and deletion. The lock guards the hold
// counts, the open searches and the final step of storing or deleting an entry.
std::mutex g_cacheLock;
// Counts holds taken by RetrieveUrlCacheEntryFileA and not yet given back. A URL stays in the map
// only while its count is above zero, so mere presence is enough to make DeleteUrlCacheEntryA
// refuse.
std::map<std::string, int> g_held;  // by URL
std::atomic<unsigned> g_partCounter{0};

// Folds ASCII letters only, so the result does not depend on the process locale.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

namespace plat::inet {

bool ParseUrl(const std::string& url, UrlParts* out) {
  if (url.size() > 8192) return false;
  // Spaces and control characters are refused. This also keeps line breaks out of the URL, which
  // matters because the record file stores it as its first line and FindEntry reads it back with
  // getline.
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  std::size_t at;
  const std::string lower = Lower(url.substr(0, 8));
  if (lower.rfind("http://", 0) == 0) {
    at = 7;
  } else if (lower.rfind("https://", 0) == 0) {
    out->secure = true;
    at = 8;
  } else {
    return false;
  }
  const std::size_t end = url.find_first_of("/?#", at);
  const std::string authority = url.substr(at, end == std::string::npos ? std::string::npos : end - at);
  // Credentials in the address are not taken.
  if (authority.empty() || authority.find('@') != std::string::npos) return false;
  std::string host = authority;
  std::string port;
  // A bracketed host is an IPv6 literal whose own colons must not be taken for the port separator.
  // "[::1]:80" has its bracket at index 4, giving host "::1" and port "80"; anything but a colon
  // after the bracket is refused.
  if (authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return false;
      port = authority.substr(close + 2);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return false;
  unsigned long p = out->secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  // An empty port, as in "host:", keeps the scheme's default.
  if (!port.empty()) {
    // At most five digits are let through, so strtoul cannot overflow; 99999 still gets this far
    // and is stopped by the 65535 check.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    p = std::strtoul(port.c_str(), nullptr, 10);
    if (p == 0 || p > 65535) return false;
  }
  out->host = host;
  out->port = static_cast<INTERNET_PORT>(p);
  std::string object = end == std::string::npos ? "/" : url.substr(end);
  // The fragment is cut off, so it is neither sent to the server nor able to affect the extension.
  if (const std::size_t hash = object.find('#'); hash != std::string::npos) object.resize(hash);
  if (object.empty() || object[0] != '/') object = "/" + object;
  out->object = object;
  // The query is dropped first so that a dot or slash inside it cannot be mistaken for part of the
  // file name.
  const std::string path = object.substr(0, object.find('?'));
  const std::string segment = path.substr(path.rfind('/') + 1);
  const std::size_t dot = segment.rfind('.');
  if (dot != std::string::npos) {
    std::string ext = segment.substr(dot + 1);
    // The extension becomes part of a file name on disk, so only one to eight ASCII letters or
    // digits are accepted. Any other suffix leaves the entry without an extension, but the URL is
    // still valid.
    bool plain = !ext.empty() && ext.size() <= 8;
    for (char c : ext) plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
    if (plain) out->extension = ext;
  }
  return true;
}

}  // namespace plat::inet

namespace {

using plat::inet::ParseUrl;
using plat::inet::UrlParts;

// Picks the folder from the environment on each call. The first variable is used as it stands,
// while XDG_CACHE_HOME counts only when it is an absolute path.
std::string CacheFolder() {
  const char* dir = std::getenv("QORHS_INET_DIR");
  if (dir != nullptr && *dir != 0) return dir;
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && *xdg == '/') return std::string(xdg) + "/qorhs/inet";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "/tmp") + "/.cache/qorhs/inet";
}

// Creates each missing parent in turn, for owner access only. For "/a/b" the search starts past
// the leading slash, so it tries "/a" and then "/a/b".
bool MakeFolders(const std::string& folder) {
  std::string so_far;
  std::size_t at = 0;
  while (at != std::string::npos) {
    at = folder.find('/', at + 1);
    so_far = folder.substr(0, at);
    if (so_far.empty()) continue;
    if (::mkdir(so_far.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  // EEXIST is also what mkdir reports when a plain file has the name, so the final path is checked
  // to be a directory.
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The file name of an entry: the SHA-256 of the URL (first 32 hex digits)
// and its extension.
std::string EntryName(const std::string& url, const std::string& extension) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(url.data(), url.size(), digest, &length, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string name;
  // Sixteen digest bytes give 32 hex digits, high half first: a byte 0xA7 becomes "a7".
  for (unsigned int i = 0; i < 16 && i < length; ++i) {
    name.push_back(kHex[digest[i] >> 4]);
    name.push_back(kHex[digest[i] & 15]);
  }
  if (!extension.empty()) name += "." + extension;
  return name;
}

struct Entry {
  std::string url;
  std::string file;  // host path
  std::string headers;
  std::string extension;
  DWORD type = NORMAL_CACHE_ENTRY;
  struct stat st {};
};

// Looks up a downloaded entry by its exact URL. It needs a readable record whose first line is
// that URL and a regular body file; if either is missing the entry counts as absent. A null URL is
// simply not found.
bool FindEntry(const char* url, Entry* entry) {
  UrlParts parts;
  if (url == nullptr || !ParseUrl(url, &parts)) return false;
  const std::string folder = CacheFolder();
  entry->url = url;
  entry->extension = parts.extension;
  entry->file = folder + "/" + EntryName(url, parts.extension);
  std::ifstream meta(entry->file + ".url", std::ios::binary);
  if (!meta) return false;
  std::string storedUrl;
  std::getline(meta, storedUrl);
  if (storedUrl != url) return false;  // a digest collision is treated as absent
  // What remains after the URL line is the header block, taken unchanged with its own line breaks.
  std::stringstream rest;
  rest << meta.rdbuf();
  entry->headers = rest.str();
  return ::stat(entry->file.c_str(), &entry->st) == 0 && S_ISREG(entry->st.st_mode);
}

FILETIME FileTimeOf(time_t t) {
  // FILETIME counts 100-nanosecond steps from 1601, and 11644473600 is the number of seconds from
  // there to 1970. A time of 0 therefore becomes 116444736000000000.
  const unsigned long long v = (static_cast<unsigned long long>(t) + 11644473600ull) * 10000000ull;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(v);
  ft.dwHighDateTime = static_cast<DWORD>(v >> 32);
  return ft;
}

// Writes the structure and, directly behind it, the strings it points to, so the caller's one
// buffer owns everything. A null or too small buffer fails with ERROR_INSUFFICIENT_BUFFER and
// leaves the needed byte count in size, which lets the caller ask first and then allocate.
BOOL FillInfo(const Entry& e, INTERNET_CACHE_ENTRY_INFOA* info, LPDWORD size) {
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string local = plat::fs::ToWindowsPath(e.file);
  // Each string is counted with its terminator. Lengths of 20, 40, 100 and 3 add 167 bytes to the
  // structure's own size. This sum must match the put calls below, or they would write past the
  // buffer.
  const DWORD need = static_cast<DWORD>(sizeof(INTERNET_CACHE_ENTRY_INFOA) + e.url.size() + 1 + local.size() + 1 +
                                        e.headers.size() + 1 + e.extension.size() + 1);
  if (info == nullptr || *size < need) {
    *size = need;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memset(info, 0, sizeof *info);
  info->dwStructSize = sizeof *info;
  char* text = reinterpret_cast<char*>(info + 1);
  // Copies a string with its terminator to the write position, moves that position past it and
  // returns where the copy starts.
  auto put = [&text](const std::string& s) {
    std::memcpy(text, s.c_str(), s.size() + 1);
    char* at = text;
    text += s.size() + 1;
    return at;
  };
  info->lpszSourceUrlName = put(e.url);
  info->lpszLocalFileName = put(local);
  info->lpHeaderInfo = put(e.headers);
  info->dwHeaderInfoSize = static_cast<DWORD>(e.headers.size());
  info->lpszFileExtension = put(e.extension);
  info->CacheEntryType = e.type;
  // The 64-bit size is split in two halves: 5 GiB gives high 1 and low 0x40000000.
  const unsigned long long bytes = static_cast<unsigned long long>(e.st.st_size);
  info->dwSizeLow = static_cast<DWORD>(bytes);
  info->dwSizeHigh = static_cast<DWORD>(bytes >> 32);
  info->LastModifiedTime = FileTimeOf(e.st.st_mtime);
  info->LastSyncTime = FileTimeOf(e.st.st_mtime);
  info->LastAccessTime = FileTimeOf(e.st.st_atime);
  *size = need;
  return TRUE;
}

// "Cookie:<user>@<domain><path>": the name a cookie entry goes by.
std::string CookieEntryName(const std::string& domain, const std::string& path) {
  char user[256] = {};
  DWORD size = sizeof user;
  if (!GetUserNameA(user, &size) || user[0] == 0) std::strcpy(user, "user");
  return "Cookie:" + std::string(user) + "@" + domain + path;
}

// The cookie entry of that name, when the jar has cookies for it.
bool FindCookieEntry(const std::string& name, Entry* entry) {
  if (name.size() < 7 || Lower(name.substr(0, 7)) != "cookie:") return false;
  const std::size_t at = name.find('@');
  if (at == std::string::npos) return false;
  const std::size_t slash = name.find('/', at);
  if (slash == std::string::npos) return false;
  const std::string domain = Lower(name.substr(at + 1, slash - at - 1));
  const std::string path = name.substr(slash);
  for (const plat::inet::CookieEntry& c : plat::inet::CookieEntries()) {
    if (c.domain != domain || c.path != path) continue;
    entry->url = name;
    entry->file = plat::inet::CookieJarPath();
    entry->headers.clear();
    entry->extension = "txt";
    entry->type = COOKIE_CACHE_ENTRY;
    if (::stat(entry->file.c_str(), &entry->st) != 0) entry->st = {};
    // The jar is one file for many cookies, so its size is replaced with the byte count of this
    // cookie entry.
    entry->st.st_size = static_cast<off_t>(c.bytes);
    return true;
  }
  return false;
}

// An enumeration: the names seen when it began, and the next to hand out.
struct CacheSearch {
  std::vector<std::string> names;
  std::size_t next = 0;
};
std::map<std::uintptr_t, CacheSearch> g_searches;  // g_cacheLock
// Starts above zero so that a search handle differs from the null that FindFirstUrlCacheEntryA
// returns on failure.
std::uintptr_t g_nextSearch = 0x5C00;

// The entries of the cache folder, then the jar's cookie entries.
std::vector<std::string> EntryNames() {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(CacheFolder().c_str())) {
    while (const dirent* d = ::readdir(dir)) {
      const std::string file = d->d_name;
      // Temporary files end in ".part" or in a number, so unfinished downloads are skipped here.
      if (file.size() <= 4 || file.compare(file.size() - 4, 4, ".url") != 0) continue;
      std::ifstream meta(CacheFolder() + "/" + file, std::ios::binary);
      std::string url;
      UrlParts parts;
      // Only the record file of its URL's entry (a download may itself end
      // in ".url").
      if (std::getline(meta, url) && ParseUrl(url, &parts) && EntryName(url, parts.extension) + ".url" == file)
        names.push_back(url);
    }
    ::closedir(dir);
  }
  for (const plat::inet::CookieEntry& c : plat::inet::CookieEntries())
    names.push_back(CookieEntryName(c.domain, c.path));
  return names;
}

// Hands out the search's next entry still present; the search moves on
// only when the record fitted.
BOOL NextEntry(CacheSearch* search, INTERNET_CACHE_ENTRY_INFOA* info, LPDWORD size) {
  while (search->next < search->names.size()) {
    const std::string& name = search->names[search->next];
    Entry e;
    // A "Cookie:" name fails in ParseUrl, so the first lookup leaves the entry untouched before
    // the cookie lookup fills it.
    if (!FindEntry(name.c_str(), &e) && !FindCookieEntry(name, &e)) {
      ++search->next;  // gone since the search began
      continue;
    }
    if (!FillInfo(e, info, size)) return FALSE;
    ++search->next;
    return TRUE;
  }
  SetLastError(ERROR_NO_MORE_ITEMS);
  return FALSE;
}

// Closes the face's handles on every path out.
struct CacheHandles {
  HINTERNET session = nullptr, connection = nullptr, request = nullptr;
  ~CacheHandles() {
    // Handles are closed in the reverse order of opening, the request before the connection and
    // session it was made from.
    if (request != nullptr) InternetCloseHandle(request);
    if (connection != nullptr) InternetCloseHandle(connection);
    if (session != nullptr) InternetCloseHandle(session);
  }
};

}  // namespace

// Fetches the URL anew on each call, stores body and record, and hands back the body's path in
// Windows form. The interface, flags and callback arguments are ignored.
HRESULT URLDownloadToCacheFileA(IUnknown*, LPCSTR url, LPSTR fileName, DWORD size, DWORD, void*) {
  UrlParts parts;
  if (url == nullptr || fileName == nullptr || size == 0 || !ParseUrl(url, &parts)) return E_INVALIDARG;
  const std::string folder = CacheFolder();
  if (!MakeFolders(folder)) return INET_E_DOWNLOAD_FAILURE;
  const std::string file = folder + "/" + EntryName(url, parts.extension);
  const std::string windowsPath = plat::fs::ToWindowsPath(file);
  // Checked before any network work, so a short buffer fails without a download. The extra one is
  // for the terminator.
  if (windowsPath.size() + 1 > size) return E_INVALIDARG;

  CacheHandles h;
  h.session = InternetOpenA("QORHS", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  if (h.session == nullptr) return INET_E_DOWNLOAD_FAILURE;
  h.connection = InternetConnectA(h.session, parts.host.c_str(), parts.port, nullptr, nullptr, INTERNET_SERVICE_HTTP,
                                  0, 0);
  if (h.connection == nullptr) return INET_E_DOWNLOAD_FAILURE;
  h.request = HttpOpenRequestA(h.connection, "GET", parts.object.c_str(), nullptr, nullptr, nullptr,
                               static_cast<DWORD>(INTERNET_FLAG_NO_UI) | static_cast<DWORD>(INTERNET_FLAG_RELOAD) |
                                   (parts.secure ? static_cast<DWORD>(INTERNET_FLAG_SECURE) : 0u),
                               0);
  if (h.request == nullptr || !HttpSendRequestA(h.request, nullptr, 0, nullptr, 0)) return INET_E_DOWNLOAD_FAILURE;
  DWORD status = 0;
  DWORD statusSize = sizeof status;
  // Only status 200 is stored; an error page or partial reply leaves an existing entry as it was.
  if (!HttpQueryInfoA(h.request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &statusSize, nullptr) ||
      status != 200)
    return INET_E_DOWNLOAD_FAILURE;
  std::string headers(16384, '\0');
  DWORD headersSize = static_cast<DWORD>(headers.size());
  // Missing headers do not fail the download; the record is then written with the URL alone.
  if (HttpQueryInfoA(h.request, HTTP_QUERY_RAW_HEADERS_CRLF, headers.data(), &headersSize, nullptr)) {
    headers.resize(headersSize);
  } else {
    headers.clear();
  }

  // Written beside the entry and renamed over it: a reader never sees half a file.
  const std::string part = file + ".part." + std::to_string(::getpid()) + "." + std::to_string(g_partCounter++);
  FILE* out = std::fopen(part.c_str(), "wb");
  if (out == nullptr) return INET_E_DOWNLOAD_FAILURE;
  std::string buffer(65536, '\0');
  bool ok = true;
  for (;;) {
    DWORD got = 0;
    if (!InternetReadFile(h.request, buffer.data(), static_cast<DWORD>(buffer.size()), &got)) {
      ok = false;
      break;
    }
    // A successful read of zero bytes marks the end of the body.
    if (got == 0) break;
    if (std::fwrite(buffer.data(), 1, got, out) != got) {
      ok = false;
      break;
    }
  }
  // fclose comes first in the condition so that the file is closed even after a failed read. Its
  // result counts because buffered data may fail to reach the disk only at this point.
  ok = std::fclose(out) == 0 && ok;
  if (ok) {
    // The record's temporary name is the same for each download of this URL, so threads must take
    // turns here.
    std::lock_guard<std::mutex> g(g_cacheLock);
    std::ofstream meta(file + ".url.part", std::ios::binary | std::ios::trunc);
    meta << url << '\n' << headers;
    meta.close();
    // The body is moved into place before its record. As FindEntry needs the record, a new entry
    // cannot be found until its body is there.
    ok = static_cast<bool>(meta) && std::rename(part.c_str(), file.c_str()) == 0 &&
         std::rename((file + ".url.part").c_str(), (file + ".url").c_str()) == 0;
  }
  if (!ok) {
    std::remove(part.c_str());
    return INET_E_DOWNLOAD_FAILURE;
  }
  std::memcpy(fileName, windowsPath.c_str(), windowsPath.size() + 1);
  return S_OK;
}

BOOL GetUrlCacheEntryInfoA(LPCSTR url, INTERNET_CACHE_ENTRY_INFOA* info, LPDWORD size) {
  Entry e;
  if (!FindEntry(url, &e)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  return FillInfo(e, info, size);
}

// Gives the same information as GetUrlCacheEntryInfoA and adds one hold. A call that fails, for
// instance on a small buffer, adds none. Two successful calls need two unlocks with the same URL
// text.
BOOL RetrieveUrlCacheEntryFileA(LPCSTR url, INTERNET_CACHE_ENTRY_INFOA* info, LPDWORD size, DWORD) {
  if (!GetUrlCacheEntryInfoA(url, info, size)) return FALSE;
  std::lock_guard<std::mutex> g(g_cacheLock);
  ++g_held[url];
  return TRUE;
}

BOOL UnlockUrlCacheEntryFile(LPCSTR url, DWORD) {
  std::lock_guard<std::mutex> g(g_cacheLock);
  auto it = url != nullptr ? g_held.find(url) : g_held.end();
  if (it == g_held.end()) {
    SetLastError(158);  // ERROR_NOT_LOCKED
    return FALSE;
  }
  if (--it->second == 0) g_held.erase(it);
  return TRUE;
}

// Cookie names go to the jar, anything else to the cache folder. A downloaded entry that is still
// held is refused with ERROR_SHARING_VIOLATION.
BOOL DeleteUrlCacheEntryA(LPCSTR url) {
  Entry e;
  if (url != nullptr && FindCookieEntry(url, &e)) {
    // FindCookieEntry has already proved that both the '@' and the slash exist, so these positions
    // are valid.
    const std::size_t at = e.url.find('@');
    const std::size_t slash = e.url.find('/', at);
    if (plat::inet::DeleteCookieEntry(Lower(e.url.substr(at + 1, slash - at - 1)), e.url.substr(slash))) return TRUE;
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  if (!FindEntry(url, &e)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  std::lock_guard<std::mutex> g(g_cacheLock);
  if (g_held.count(url) != 0) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return FALSE;
  }
  // The record goes first, which makes the entry absent to lookups before its body is removed.
  std::remove((e.file + ".url").c_str());
  std::remove(e.file.c_str());
  return TRUE;
}

// Accepts only a null, empty or "*" pattern. The names are collected once, so entries added later
// do not appear in this search.
HANDLE FindFirstUrlCacheEntryA(LPCSTR pattern, INTERNET_CACHE_ENTRY_INFOA* info, LPDWORD size) {
  if (size == nullptr || (pattern != nullptr && *pattern != 0 && std::strcmp(pattern, "*") != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  CacheSearch search;
  search.names = EntryNames();
  // The search is still local, so no lock is needed yet. If the buffer is too small or the cache
  // is empty, it is dropped and no handle exists to close; the caller starts again with another
  // first call.
  if (!NextEntry(&search, info, size)) return nullptr;
  std::lock_guard<std::mutex> g(g_cacheLock);
  const std::uintptr_t id = g_nextSearch++;
  g_searches[id] = std::move(search);
  return reinterpret_cast<HANDLE>(id);
}

BOOL FindNextUrlCacheEntryA(HANDLE find, INTERNET_CACHE_ENTRY_INFOA* info, LPDWORD size) {
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Filling reads the entry's files and the jar, neither of which takes
  // the cache lock.
  std::lock_guard<std::mutex> g(g_cacheLock);
  auto it = g_searches.find(reinterpret_cast<std::uintptr_t>(find));
  if (it == g_searches.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return NextEntry(&it->second, info, size);
}

// Frees the list of names. Reaching the end of a search does not do this, so each handle from
// FindFirstUrlCacheEntryA needs this call; a second close of the same handle reports
// ERROR_INVALID_HANDLE.
BOOL FindCloseUrlCache(HANDLE find) {
  std::lock_guard<std::mutex> g(g_cacheLock);
  if (g_searches.erase(reinterpret_cast<std::uintptr_t>(find)) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
