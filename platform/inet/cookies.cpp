// The cookie jar over libcurl's cookie engine (see plat/cookies.h).
#include <plat/cookies.h>
#include <plat/errors.h>
#include <plat/testing/inet.h>

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <string_view>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "platform/inet/inet_internal.h"

namespace {

// Keeps one process-wide cookie jar inside a libcurl share handle and offers WinINet-style get and
// set calls on it. Reading opens a short-lived easy handle on the share and parses the
// tab-separated lines that libcurl lists; changing a cookie feeds such a line back. Attaching,
// getting, setting, listing and deleting first load the saved cookies.txt, and saving rewrites
// that file from the whole jar. The per-kind mutexes here serialize libcurl's access to the share,
// while a separate lock covers the file and the record of which one was loaded.
std::array<std::mutex, CURL_LOCK_DATA_LAST> g_shareLocks;
// Loading holds this lock while libcurl takes a share lock, so the share callbacks must not take
// it.
std::mutex g_jarLock;  // loading and saving the file
// Set when a response carries a Set-Cookie header and cleared by the save that follows.
std::atomic<bool> g_cookiesChanged{false};
std::string g_loadedJar;  // the file the jar was filled from (g_jarLock)

// libcurl names the kind of data it is about to touch, and each kind has its own mutex. The access
// mode is ignored, so readers exclude each other too.
void CookieShareLock(CURL*, curl_lock_data data, curl_lock_access, void*) {
  g_shareLocks[static_cast<std::size_t>(data) % g_shareLocks.size()].lock();
}
void CookieShareUnlock(CURL*, curl_lock_data data, void*) {
  g_shareLocks[static_cast<std::size_t>(data) % g_shareLocks.size()].unlock();
}

// The first usable setting wins: QORHS_INET_DIR, then an absolute XDG_CACHE_HOME, then HOME, then
// /tmp. With only HOME=/home/u set the result is /home/u/.cache/qorhs/inet.
std::string CookieJarFolder() {
  const char* dir = std::getenv("QORHS_INET_DIR");
  if (dir != nullptr && *dir != 0) return dir;
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && *xdg == '/') return std::string(xdg) + "/qorhs/inet";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "/tmp") + "/.cache/qorhs/inet";
}
std::string CookieJarFile() { return CookieJarFolder() + "/cookies.txt"; }

CURLSH* CookieShare();

// A handle on the shared jar for the list operations.
CURL* CookieJarHandle() {
  CURL* e = curl_easy_init();
  if (e == nullptr) return nullptr;
  curl_easy_setopt(e, CURLOPT_SHARE, CookieShare());
  // An empty file name turns the cookie engine on without reading a file.
  curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
  return e;
}

// The static initializer runs once even with several threads calling, and sets libcurl up before
// the share is made. The share is not freed, so handles may use it until the process ends.
CURLSH* CookieShare() {
  static CURLSH* share = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURLSH* s = curl_share_init();
    curl_share_setopt(s, CURLSHOPT_LOCKFUNC, CookieShareLock);
    curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, CookieShareUnlock);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    return s;
  }();
  return share;
}

// Loads the persistent cookies of the folder once per folder (tests change it).
void EnsureCookiesLoaded() {
  std::lock_guard<std::mutex> g(g_jarLock);
  const std::string file = CookieJarFile();
  // After a change of folder the new file's cookies are added to the jar; those already in it
  // stay.
  if (g_loadedJar == file) return;
  g_loadedJar = file;
  CURL* e = curl_easy_init();
  if (e == nullptr) return;
  curl_easy_setopt(e, CURLOPT_SHARE, CookieShare());
  // Makes libcurl skip session cookies found in the file.
  curl_easy_setopt(e, CURLOPT_COOKIESESSION, 1L);
  curl_easy_setopt(e, CURLOPT_COOKIEFILE, file.c_str());
  // Reads the file set above at once; otherwise libcurl would wait for a transfer.
  curl_easy_setopt(e, CURLOPT_COOKIELIST, "RELOAD");
  curl_easy_cleanup(e);
}

struct Cookie {
  bool httpOnly = false;
  std::string domain;  // without the leading dot
  bool subdomains = false;
  std::string path;
  bool secure = false;
  long long expires = 0;  // 0: session
  std::string name, value;
};

// Empty fields are kept: "a\t\tb" gives three strings. A cookie with an empty value thus still has
// its seven fields.
std::vector<std::string> CookieSplitTabs(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

std::vector<Cookie> AllJarCookies() {
  std::vector<Cookie> out;
  CURL* e = CookieJarHandle();
  if (e == nullptr) return out;
  curl_slist* list = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_COOKIELIST, &list) == CURLE_OK) {
    for (curl_slist* at = list; at != nullptr; at = at->next) {
      std::string line = at->data;
      Cookie c;
      // The prefix is 10 characters long and sits directly before the domain, so it is cut off
      // before the fields are split.
      if (line.rfind("#HttpOnly_", 0) == 0) {
        c.httpOnly = true;
        line = line.substr(10);
      }
      const std::vector<std::string> f = CookieSplitTabs(line);
      // The fields are domain, subdomain flag, path, secure flag, expiry, name and value.
      if (f.size() < 7) continue;
      c.domain = f[0];
      // The dot is dropped for comparing; code that writes a jar line puts it back when subdomains
      // is set.
      if (!c.domain.empty() && c.domain[0] == '.') c.domain.erase(0, 1);
      c.subdomains = f[1] == "TRUE";
      c.path = f[2];
      c.secure = f[3] == "TRUE";
      c.expires = std::atoll(f[4].c_str());
      c.name = f[5];
      c.value = f[6];
      out.push_back(c);
    }
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(e);
  return out;
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string CookieLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

struct CookieTarget {
  bool secure = false;
  std::string host;
  std::string path;
};

bool ParseCookieTarget(const char* url, CookieTarget* t) {
  if (url == nullptr) return false;
  const std::string u = url;
  std::size_t at;
  if (CookieLower(u.substr(0, 7)) == "http://") {
    at = 7;
  } else if (CookieLower(u.substr(0, 8)) == "https://") {
    t->secure = true;
    at = 8;
  } else {
    return false;
  }
  const std::size_t end = u.find_first_of("/?#", at);
  std::string authority = u.substr(at, end == std::string::npos ? std::string::npos : end - at);
  if (authority.find('@') != std::string::npos) return false;
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    // Takes the address out of the brackets and drops a port after them: "[::1]:80" becomes "::1".
    authority = authority.substr(1, close - 1);
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string::npos) {
    authority.resize(colon);
  }
  if (authority.empty()) return false;
  // The host becomes a field of a jar line, where a tab or line break would shift or split the
  // fields.
  for (char c : authority)
    if (static_cast<unsigned char>(c) <= 0x20 || c == '\t' || c == ';' || c == ',') return false;
  t->host = CookieLower(authority);
  std::string path = end == std::string::npos || u[end] != '/' ? "/" : u.substr(end);
  path = path.substr(0, path.find_first_of("?#"));
  t->path = path.empty() ? "/" : path;
  return true;
}

bool CookieDomainMatches(const std::string& host, const Cookie& c) {
  const std::string d = CookieLower(c.domain);
  if (host == d) return true;
  return c.subdomains && host.size() > d.size() && host.compare(host.size() - d.size(), d.size(), d) == 0 &&
         host[host.size() - d.size() - 1] == '.';
}

bool CookiePathMatches(const std::string& requestPath, const std::string& cookiePath) {
  if (requestPath == cookiePath) return true;
  if (requestPath.rfind(cookiePath, 0) != 0) return false;
  // "/foo" covers "/foo/bar" but not "/foobar". The index is in range, because a request path that
  // starts with the cookie path without equalling it is longer.
  return (!cookiePath.empty() && cookiePath.back() == '/') || requestPath[cookiePath.size()] == '/';
}

// The default path of a URL (RFC 6265 5.1.4).
std::string CookieDefaultPath(const std::string& path) {
  // "/a/b" gives "/a"; "/a" gives "/", as its only slash is the first character.
  const std::size_t slash = path.rfind('/');
  if (path.empty() || path[0] != '/' || slash == 0 || slash == std::string::npos) return "/";
  return path.substr(0, slash);
}

std::string CookieTrim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

// Tabs and line ends separate fields and lines in the jar format, so a name, value or path holding
// one would corrupt the line.
bool CookieClean(const std::string& s) {
  for (char c : s)
    if (c == '\t' || c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

}  // namespace

namespace plat::inet {

// Loads the saved cookies before the handle joins the share, so its first request can already send
// them. The empty COOKIEFILE then only enables the engine.
void AttachCookieJar(void* easy) {
  EnsureCookiesLoaded();
  curl_easy_setopt(static_cast<CURL*>(easy), CURLOPT_SHARE, CookieShare());
  curl_easy_setopt(static_cast<CURL*>(easy), CURLOPT_COOKIEFILE, "");
}

void NoteResponseHeader(std::string_view line) {
  // "set-cookie:" is 11 characters long. Only the flag is set here; libcurl itself stores the
  // cookie.
  if (line.size() >= 11 && CookieLower(std::string(line.substr(0, 11))) == "set-cookie:") g_cookiesChanged = true;
}

void SaveCookieJarIfChanged() {
  // The flag is cleared before the save, so a header noted while saving sets it again and causes
  // another save.
  if (g_cookiesChanged.exchange(false)) SaveCookieJar();
}

void SaveCookieJar() {
  std::vector<Cookie> all = AllJarCookies();
  const long long now = static_cast<long long>(std::time(nullptr));
  std::string text = "# Netscape HTTP Cookie File\n";
  bool any = false;
  for (const Cookie& c : all) {
    // Session cookies (expires 0) and expired ones stay out of the file.
    if (c.expires == 0 || c.expires <= now) continue;
    any = true;
    text += (c.httpOnly ? "#HttpOnly_" : "") + std::string(c.subdomains ? "." : "") + c.domain + "\t" +
            (c.subdomains ? "TRUE" : "FALSE") + "\t" + c.path + "\t" + (c.secure ? "TRUE" : "FALSE") + "\t" +
            std::to_string(c.expires) + "\t" + c.name + "\t" + c.value + "\n";
  }
  std::lock_guard<std::mutex> g(g_jarLock);
  const std::string file = CookieJarFile();
  struct stat st {};
  // An existing file is rewritten even when nothing is left to keep; otherwise deleted cookies
  // would return at the next load.
  const bool exists = ::stat(file.c_str(), &st) == 0;
  // Nothing to keep and no file to correct: no folder is made.
  if (!any && !exists) return;
  const std::string folder = CookieJarFolder();
  std::string soFar;
  // Creates each level in turn: for "/a/b" first "/a", then "/a/b". Errors are ignored since a
  // level usually exists already; a folder that could not be made shows up when fopen fails.
  for (std::size_t at = 0; at != std::string::npos;) {
    at = folder.find('/', at + 1);
    soFar = folder.substr(0, at);
    if (!soFar.empty()) ::mkdir(soFar.c_str(), 0700);
  }
  // The process id keeps two processes from writing the same temporary file. The rename then swaps
  // the finished file in, so a reader sees either the old or the new content.
  const std::string part = file + ".part." + std::to_string(::getpid());
  FILE* out = std::fopen(part.c_str(), "wb");
  if (out == nullptr) return;
  ::fchmod(::fileno(out), 0600);
  const bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  // Buffered data may fail to reach the disk only at fclose, so its result counts as well. It is
  // tested first so that the file is closed even after a short write.
  if (std::fclose(out) == 0 && ok) {
    std::rename(part.c_str(), file.c_str());
  } else {
    std::remove(part.c_str());
  }
}

// Adds the final slash so that "/a" and "/a/" fall into one entry.
std::string CookieEntryPath(const std::string& path) {
  return !path.empty() && path.back() == '/' ? path : path + "/";
}

// Groups the unexpired cookies by lower-case domain and slash-ended path, in the order in which
// the jar first lists each pair.
std::vector<CookieEntry> CookieEntries() {
  EnsureCookiesLoaded();
  const long long now = static_cast<long long>(std::time(nullptr));
  std::vector<CookieEntry> out;
  for (const Cookie& c : AllJarCookies()) {
    if (c.expires != 0 && c.expires <= now) continue;
    const std::string path = CookieEntryPath(c.path);
    auto same = [&](const CookieEntry& e) { return e.domain == CookieLower(c.domain) && e.path == path; };
    auto it = std::find_if(out.begin(), out.end(), same);
    if (it == out.end()) it = out.insert(out.end(), CookieEntry{CookieLower(c.domain), path, 0});
    // Counts the cookie as "name=value": name "id" with value "abc" adds 2 + 1 + 3 = 6.
    it->bytes += c.name.size() + 1 + c.value.size();
  }
  return out;
}

std::string CookieJarPath() { return CookieJarFile(); }

// The path must have the form that CookieEntries returns, with its final slash; "/a" without it
// matches nothing. Returns false when no cookie was dropped.
bool DeleteCookieEntry(const std::string& domain, const std::string& path) {
  EnsureCookiesLoaded();
  const long long now = static_cast<long long>(std::time(nullptr));
  const std::string host = CookieLower(domain);
  bool any = false;
  for (const Cookie& c : AllJarCookies()) {
    if (c.expires != 0 && c.expires <= now) continue;
    if (CookieLower(c.domain) != host || CookieEntryPath(c.path) != path) continue;
    // The same name, domain and path replace the cookie; expiring at the
    // epoch drops it.
    const std::string line = (c.httpOnly ? "#HttpOnly_" : "") + std::string(c.subdomains ? "." : "") + c.domain +
                             "\t" + (c.subdomains ? "TRUE" : "FALSE") + "\t" + c.path + "\t" +
                             (c.secure ? "TRUE" : "FALSE") + "\t1\t" + c.name + "\t" + c.value;
    CURL* e = CookieJarHandle();
    if (e == nullptr) break;
    curl_easy_setopt(e, CURLOPT_COOKIELIST, line.c_str());
    curl_easy_cleanup(e);
    any = true;
  }
  if (any) SaveCookieJar();
  return any;
}

void EndCookieSession() {
  CURL* e = CookieJarHandle();
  if (e == nullptr) return;
  // Drops the session cookies from the shared jar; those with an expiry time stay.
  curl_easy_setopt(e, CURLOPT_COOKIELIST, "SESS");
  curl_easy_cleanup(e);
}

}  // namespace plat::inet

// Joins the matching cookies as "a=1; b=2". HttpOnly cookies need the caller's flag, secure ones
// an https URL, and a non-empty name limits the result to cookies with exactly that name.
BOOL InternetGetCookieExA(LPCSTR url, LPCSTR name, LPSTR data, LPDWORD size, DWORD flags, LPVOID) {
  CookieTarget t;
  if (size == nullptr || !ParseCookieTarget(url, &t)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  EnsureCookiesLoaded();
  const long long now = static_cast<long long>(std::time(nullptr));
  std::string text;
  for (const Cookie& c : AllJarCookies()) {
    if (c.expires != 0 && c.expires <= now) continue;
    if (c.httpOnly && (flags & INTERNET_COOKIE_HTTPONLY) == 0) continue;
    if (c.secure && !t.secure) continue;
    if (!CookieDomainMatches(t.host, c) || !CookiePathMatches(t.path, c.path)) continue;
    if (name != nullptr && *name != 0 && c.name != name) continue;
    if (!text.empty()) text += "; ";
    text += c.name + "=" + c.value;
  }
  if (text.empty()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  // The size reported for a short or null buffer includes the terminator, the one reported on
  // success does not: "a=1; b=2" asks for 9 and then returns 8.
  const DWORD need = static_cast<DWORD>(text.size() + 1);
  if (data == nullptr || *size < need) {
    *size = need;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(data, text.c_str(), need);
  *size = need - 1;
  return TRUE;
}

namespace {
// The cookie that InternetSetCookieExA would store, or the error that refuses it.
DWORD ParseCookieText(const char* url, const char* name, const char* data, DWORD flags, Cookie* out) {
  Cookie& c = *out;
  CookieTarget t;
  if (!ParseCookieTarget(url, &t) || data == nullptr || std::strlen(data) > 8192) {
    return ERROR_INVALID_PARAMETER;
  }
  std::string text = data;
  std::vector<std::string> parts;
  // The first part is the cookie, the rest are its attributes: "id=7; Path=/a; Secure" gives
  // "id=7", "Path=/a" and "Secure".
  for (std::size_t start = 0;;) {
    const std::size_t semi = text.find(';', start);
    parts.push_back(CookieTrim(text.substr(start, semi == std::string::npos ? std::string::npos : semi - start)));
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  // With a separate name the whole first part is the value, even if it contains "=". Without one
  // the text is split at its first "=", so "a=b=c" gives the value "b=c".
  if (name != nullptr && *name != 0) {
    c.name = CookieTrim(name);
    c.value = parts[0];
  } else {
    const std::size_t eq = parts[0].find('=');
    if (eq == std::string::npos) {
      return ERROR_INVALID_PARAMETER;
    }
    c.name = CookieTrim(parts[0].substr(0, eq));
    c.value = CookieTrim(parts[0].substr(eq + 1));
  }
  // Without a Domain attribute the cookie stays with this exact host, since subdomains remains
  // false.
  c.domain = t.host;
  c.path = CookieDefaultPath(t.path);
  const long long now = static_cast<long long>(std::time(nullptr));
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::size_t eq = parts[i].find('=');
    const std::string key = CookieLower(CookieTrim(parts[i].substr(0, eq)));
    const std::string value = eq == std::string::npos ? "" : CookieTrim(parts[i].substr(eq + 1));
    if (key == "expires") {
      const time_t when = curl_getdate(value.c_str(), nullptr);
      // A date after the epoch is taken only while no expiry is set, so it does not replace an
      // earlier Max-Age. An unreadable date gives -1 and changes nothing.
      if (when > 0 && c.expires == 0) c.expires = static_cast<long long>(when);
      if (when == 0) c.expires = 1;  // the epoch: already expired
    } else if (key == "max-age") {
      char* end = nullptr;
      const long long seconds = std::strtoll(value.c_str(), &end, 10);
      // The whole value must be a number, so "60x" is ignored.
      if (!value.empty() && end != nullptr && *end == 0) {
        // A lifetime past the clock's range means "never" within it.
        const long long most = std::numeric_limits<long long>::max() - now;
        // Zero or less becomes 1, a time long past, because 0 would mean a session cookie.
        // Otherwise, with now at 1000, Max-Age=60 gives 1060. This replaces what an earlier
        // Expires set.
        c.expires = seconds <= 0 ? 1 : now + std::min(seconds, most);
      }
    } else if (key == "domain" && !value.empty()) {
      std::string d = CookieLower(value);
      if (d[0] == '.') d.erase(0, 1);
      // The host must lie in the domain, and the domain must name more than
      // a top-level label.
      const bool inside = t.host == d || (t.host.size() > d.size() &&
                                          t.host.compare(t.host.size() - d.size(), d.size(), d) == 0 &&
                                          t.host[t.host.size() - d.size() - 1] == '.');
      if (!inside || d.find('.') == std::string::npos) {
        return ERROR_INVALID_PARAMETER;
      }
      c.domain = d;
      // Set even when the domain equals the host, so the cookie then reaches the host's subdomains
      // as well.
      c.subdomains = true;
    } else if (key == "path" && !value.empty() && value[0] == '/') {
      c.path = value;
    } else if (key == "secure") {
      c.secure = true;
    } else if (key == "httponly") {
      c.httpOnly = true;
    }
  }
  if (c.httpOnly && (flags & INTERNET_COOKIE_HTTPONLY) == 0) {
    return ERROR_INVALID_OPERATION;
  }
  // In a name, "=" or ";" would make the "name=value; ..." text of InternetGetCookieExA ambiguous.
  // The domain needs no check here, as it is the parsed host or a suffix of it.
  if (c.name.empty() || !CookieClean(c.name) || !CookieClean(c.value) || !CookieClean(c.path) ||
      c.name.find_first_of("=; ") != std::string::npos) {
    return ERROR_INVALID_PARAMETER;
  }
  return 0;
}
}  // namespace

namespace plat::inet {
// A dry run of InternetSetCookieExA: it parses by the same rules but stores nothing, and returns
// the error instead of setting the last error.
DWORD CheckCookieText(const char* url, const char* name, const char* data, DWORD flags) {
  Cookie c;
  const DWORD error = ParseCookieText(url, name, data, flags, &c);
  if (error != 0) return error;
  // What is stored must be one well-formed jar line.
  if (c.name.empty() || !CookieClean(c.name) || !CookieClean(c.value) || !CookieClean(c.domain) ||
      !CookieClean(c.path) || c.path.empty() || c.path[0] != '/')
    return ERROR_GEN_FAILURE;
  return 0;
}
}  // namespace plat::inet

DWORD InternetSetCookieExA(LPCSTR url, LPCSTR name, LPCSTR data, DWORD flags, DWORD_PTR) {
  Cookie c;
  if (const DWORD error = ParseCookieText(url, name, data, flags, &c); error != 0) {
    SetLastError(error);
    return 0;
  }
  // The save below rewrites the file from the jar, so cookies still only in the file would be lost
  // without this load.
  EnsureCookiesLoaded();
  // A line whose expiry has passed, such as one from Max-Age=0, removes the stored cookie with the
  // same name, domain and path.
  const std::string line = (c.httpOnly ? "#HttpOnly_" : "") + std::string(c.subdomains ? "." : "") + c.domain +
                           "\t" + (c.subdomains ? "TRUE" : "FALSE") + "\t" + c.path + "\t" +
                           (c.secure ? "TRUE" : "FALSE") + "\t" + std::to_string(c.expires) + "\t" + c.name + "\t" +
                           c.value;
  CURL* e = CookieJarHandle();
  if (e == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  curl_easy_setopt(e, CURLOPT_COOKIELIST, line.c_str());
  curl_easy_cleanup(e);
  plat::inet::SaveCookieJar();
  return COOKIE_STATE_ACCEPT;
}

namespace plat::testing {
void ClearCookieJar() {
  CURL* e = CookieJarHandle();
  if (e == nullptr) return;
  // Empties the jar in memory only; the file on disk is left as it is.
  curl_easy_setopt(e, CURLOPT_COOKIELIST, "ALL");
  curl_easy_cleanup(e);
  std::lock_guard<std::mutex> g(g_jarLock);
  // Forgetting the loaded file makes the next EnsureCookiesLoaded read it again, even when the
  // folder has not changed.
  g_loadedJar.clear();
}
}  // namespace plat::testing
