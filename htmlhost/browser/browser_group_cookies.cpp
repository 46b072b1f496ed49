// Expiring the cookies of a URL: every cookie the jar would send to it is
// written again, empty and dated in the past, for the URL's host as domain.
#include "core/log.h"
#include "core/pathurl.h"
#include "htmlhost/browser/browser_group.h"

#include <plat/cookies.h>
#include <plat/errors.h>

#include <cstring>
#include <string>
#include <vector>

namespace {
// The longest cookie name the walk keeps.
constexpr std::size_t kExpireNameMax = 2048;
}  // namespace

void ExpireCookieWalk(const char* text, const char* host, const std::function<void(const std::string&)>& write) {
  if (text == nullptr) return;
  const std::string domain = host != nullptr ? host : "";
  const char* p = text;
  while (*p != 0) {
    std::string name;
    for (; *p != 0 && *p != '='; ++p) {
      if (*p == ' ' || *p == '\t') continue;
      if (name.size() < kExpireNameMax) name += *p;
    }
    if (!name.empty()) {
      // A date in the past, written with an HTTP month name so that it parses.
      write(name + "=0; expires=Wed,30-Oct-1974 00:00:00 GMT; path=/; domain=." + domain + "; httponly");
    }
    const char* semi = std::strchr(p, ';');
    if (semi == nullptr) break;
    p = semi + 1;
  }
}

BOOL ExpireDomainCookies(const char* url) {
  if (url == nullptr) return 0;
  DWORD size = 0;
  if (!InternetGetCookieExA(url, nullptr, nullptr, &size, INTERNET_COOKIE_HTTPONLY, nullptr)) {
    // A short (absent) buffer is how the size is learnt; "no cookies" is an
    // empty text, which expires nothing.
    const DWORD error = GetLastError();
    if (error == ERROR_NO_MORE_ITEMS) return 1;
    if (error != ERROR_INSUFFICIENT_BUFFER) return 0;
  }
  std::vector<char> copy(url, url + std::strlen(url) + 1);
  URLComponents parts;
  if (!QORParseURL(copy.data(), &parts)) {
    parts.Free();
    return 0;
  }
  const std::string host = parts.host != nullptr ? parts.host : "";
  // A cookie set for a narrower path than "/" is another cookie in the jar:
  // the URL's own path (without a closing slash) expires that one too.
  std::string path = parts.path != nullptr ? parts.path : "";
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  parts.Free();
  std::vector<char> text(static_cast<std::size_t>(size) + 4, 0);
  DWORD room = static_cast<DWORD>(text.size());
  if (!InternetGetCookieExA(url, nullptr, text.data(), &room, INTERNET_COOKIE_HTTPONLY, nullptr)) return 0;
  const std::string domainPart = "; domain=." + host;
  ExpireCookieWalk(text.data(), host.c_str(), [url, &domainPart, &path](const std::string& rootLine) {
    std::vector<std::string> lines{rootLine};
    const std::size_t root = rootLine.find("; path=/;");
    if (path.size() > 1 && path[0] == '/' && root != std::string::npos) {
      std::string narrow = rootLine;
      narrow.replace(root, 9, "; path=" + path + ";");
      lines.push_back(narrow);
    }
    for (const std::string& line : lines) {
      if (InternetSetCookieExA(url, nullptr, line.c_str(), INTERNET_COOKIE_HTTPONLY, 0) != COOKIE_STATE_ACCEPT) {
        LogPrint("!ExpireDomainCookies: a cookie could not be expired (%lu)",
                 static_cast<unsigned long>(GetLastError()));
      }
      // The jar keeps a cookie set without a domain (and every cookie of an
      // address host) apart from the domain's cookies: the same text without
      // the domain expires that one.
      std::string hostOnly = line;
      const std::size_t at = hostOnly.find(domainPart);
      if (at != std::string::npos) hostOnly.erase(at, domainPart.size());
      InternetSetCookieExA(url, nullptr, hostOnly.c_str(), INTERNET_COOKIE_HTTPONLY, 0);
    }
  });
  return 1;
}
