// Path and URL helpers.
#include "core/pathurl.h"

#include "core/file.h"
#include "core/heap.h"
#include "core/log.h"

#include <plat/errors.h>
#include <plat/file.h>
#include <plat/heap.h>
#include <plat/path.h>
#include <plat/user.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <string>
#include <plat/crt.h>

namespace {
// Tells local paths, web addresses and "qor:" locations apart, converts between their forms, and
// parses, completes and escapes URLs. LocalTest and WebTest decide the kind; ToFSForm and
// ToURLForm build on them and serve the normalisers, ExtractFileName and VirtualFileKey. The local
// form is tried first in these, because a text starting with "//" passes both tests. The installed
// path resolver and key reader are the state kept between calls.
bool Empty(const char* s) { return !s || !*s; }
template <class C>
bool StartsNoCase(const C* t, const char* prefix) {
  for (; *prefix; ++prefix, ++t) {
    if (!*t) return false;
    C c = *t;
    if (c >= 'A' && c <= 'Z') c = static_cast<C>(c + 32);
    if (c != static_cast<C>(*prefix)) return false;
  }
  return true;
}
template <class C>
const C* SkipScheme(const C* t) {
  // Steps over one prefix and returns a pointer into the same text, so nothing is allocated.
  return StartsNoCase(t, "qor:") ? t + 4 : t;
}
template <class C>
bool LocalTest(const C* text) {
  if (!text || !*text) return false;
  const C* t = SkipScheme(text);
  if (StartsNoCase(t, "file:")) return true;
  if ((t[0] == '\\' && t[1] == '\\') || (t[0] == '/' && t[1] == '/')) return true;
  // A letter and a colon are enough, so "c:" alone is local. The && order keeps t[1] from being
  // read when t is empty, as after a bare "qor:".
  return ((t[0] >= 'A' && t[0] <= 'Z') || (t[0] >= 'a' && t[0] <= 'z')) && t[1] == ':';
}
template <class C>
bool WebTest(const C* text) {
  if (!text || !*text) return false;
  const C* t = SkipScheme(text);
  // Two forward slashes are also accepted by LocalTest, so the order in which callers ask decides
  // what such a text becomes.
  return (t[0] == '/' && t[1] == '/') || StartsNoCase(t, "http:") || StartsNoCase(t, "https:") ||
         StartsNoCase(t, "www.");
}

int Hex(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// File-system form of a local path (the body of the normalisers); false for
// other texts, which stay unchanged.
template <class S>
bool ToFSForm(S& s) {
  using C = typename S::value_type;
  // A "qor:" prefix passes this test but is not removed here, and it hides a following "file:"
  // from the check below.
  if (!LocalTest(s.c_str())) return false;
  for (C& c : s)
    if (c == '/') c = '\\';
  if (!StartsNoCase(s.c_str(), "file:")) return true;
  // Unescape in place; nothing after '?' or '#' is decoded.
  S out;
  bool extra = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '?' || s[i] == '#') extra = true;
    // An escape needs two hex digits after the '%'; otherwise the '%' is copied as it stands.
    // "%20" gives 2 * 16 + 0 = 32, a space.
    if (!extra && s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out += static_cast<C>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  out.erase(0, 5);
  size_t lead = 0;
  while (lead < out.size() && out[lead] == '\\') ++lead;
  out.erase(0, lead);
  if (out.size() < 2 || (out[1] != ':' && out[1] != '|')) {
    S unc;
    unc += static_cast<C>('\\');
    unc += static_cast<C>('\\');
    out = unc + out;
  }
  s = out;
  return true;
}

// URL form of a web URL; false for other texts.
bool ToURLForm(std::string& s) {
  if (!WebTest(s.c_str())) return false;
  for (char& c : s)
    if (c == '\\') c = '/';
  // Holds only for a text with "//" at its start or right after "qor:". The prefix makes it seven
  // characters longer, which is why callers working in place must check their room.
  if (LocalTest(s.c_str())) {
    ToFSForm(s);
    s = "file://" + s;
  }
  return true;
}

bool CopyBack(const std::string& s, char* text, size_t capacity) {
  // All or nothing: when the text and its terminator do not fit, the buffer keeps its old content.
  if (s.size() + 1 > capacity) return false;
  std::memcpy(text, s.c_str(), s.size() + 1);
  return true;
}

char* HeapText(const std::string& s, size_t spare) {
  // Only the characters are copied; the zero-filled block supplies the terminator. The spare bytes
  // let the owner lengthen the text in place.
  char* p = static_cast<char*>(HeapAllocZero(s.size() + 1 + spare));
  std::memcpy(p, s.c_str(), s.size());
  return p;
}

std::atomic<QORKeyStateReader> g_keys{nullptr};

void CopyField(char* field, size_t size, const std::string& text) {
  // size includes the terminator and must be at least 1, since size - 1 is unsigned.
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(field, text.data(), n);
  field[n] = 0;
}
}  // namespace

// The pointers are cleared, so a second call does nothing. Call it before filling the same struct
// again, because QORParseURL overwrites the pointers without freeing them.
void URLComponents::Free() {
  for (char** f : {&scheme, &slashes, &user, &host, &port, &path, &extra}) {
    if (*f) HeapFree(GetProcessHeap(), 0, *f);
    *f = nullptr;
  }
}

BOOL IsLocalPathA(const char* text) { return LocalTest(text) ? TRUE : FALSE; }
BOOL IsLocalPathW(const WCHAR* text) { return LocalTest(text) ? TRUE : FALSE; }
BOOL IsWebURLA(const char* text) { return WebTest(text) ? TRUE : FALSE; }
BOOL IsWebURLW(const WCHAR* text) { return WebTest(text) ? TRUE : FALSE; }

BOOL IsURLOrPath(const char* text) {
  if (Empty(text)) return FALSE;
  return (StartsNoCase(text, "url(") || LocalTest(text) || WebTest(text)) ? TRUE : FALSE;
}

BOOL IsValidLocalFileName(const char* text) {
  if (!LocalTest(text)) return FALSE;
  const char* colon = std::strchr(text, ':');
  // Only a drive colon may come first, so "file:" and "qor:" forms are refused although LocalTest
  // accepts them.
  if (colon && colon != text + 1) return FALSE;
  return std::strpbrk(text, "*?\"<>|") == nullptr ? TRUE : FALSE;
}

BOOL IsFileExtension(const char* path, const char* ext) {
  if (Empty(path) || !ext) return FALSE;
  const char* dot = std::strrchr(path, '.');
  return (dot && _stricmp(dot + 1, ext) == 0) ? TRUE : FALSE;
}

BOOL HasQORScheme(char* text, BOOL strip) {
  if (!text || !StartsNoCase(text, "qor:")) return FALSE;
  // The ranges overlap, hence memmove; the extra byte carries the terminator along.
  if (strip) std::memmove(text, text + 4, std::strlen(text + 4) + 1);
  return TRUE;
}

BOOL NormalizePathToFSFormat(char* text) {
  if (Empty(text)) {
    LogPrint("@NormalizePathToFSFormat: Path Is Empty");
    return FALSE;
  }
  std::string s = text;
  if (!ToFSForm(s)) return FALSE;
  CopyBack(s, text, std::strlen(text) + 1);  // never longer than the input
  return TRUE;
}

BOOL NormalizePathToURLFormat(char* text, size_t capacity) {
  if (Empty(text)) {
    LogPrint("@NormalizePathToURLFormat: Path Is Empty");
    return FALSE;
  }
  std::string s = text;
  if (!WebTest(s.c_str())) return FALSE;
  size_t room = capacity ? capacity : std::strlen(text) + 1;
  if (!ToURLForm(s) || !CopyBack(s, text, room)) {
    // The "file://" form does not fit: keep the file-system form.
    std::string fs = text;
    for (char& c : fs)
      if (c == '\\') c = '/';
    ToFSForm(fs);
    CopyBack(fs, text, std::strlen(text) + 1);
  }
  return TRUE;
}

char* SmartNormalizePath(const char* text) {
  std::string s = text ? text : "";
  if (!s.empty()) {
    // Removed before the conversion, so that a "file:" behind it is recognised and unescaped.
    if (StartsNoCase(s.c_str(), "qor:")) s.erase(0, 4);
    if (!ToFSForm(s)) ToURLForm(s);
  } else {
    LogPrint("@SmartNormalizePath: Path Is Empty");
  }
  // PathCanonicalizeA works on at most MAX_PATH characters with the terminator, so a longer text
  // answers null.
  if (s.size() >= MAX_PATH) return nullptr;
  char buf[MAX_PATH + 1];
  if (!PathCanonicalizeA(buf, s.c_str())) return nullptr;
  // The caller owns the block, which has MAX_PATH + 1 spare bytes behind the text.
  return HeapText(buf, MAX_PATH + 1);
}

namespace {
std::atomic<QORPathResolver> g_pathResolver{nullptr};
}  // namespace

QORPathResolver QORSetPathResolver(QORPathResolver resolver) { return g_pathResolver.exchange(resolver); }

BOOL QORResolvePath(char** path, DWORD* capacity) {
  QORPathResolver resolver = g_pathResolver.load();
  // Without a resolver the path and its capacity stay untouched. After a call, use *path again
  // rather than an earlier copy, as the block may have been replaced.
  if (!resolver || !path || !*path || !capacity) return FALSE;
  return resolver(path, capacity);
}

BOOL SmartNormalizePathInPlace(char* text, size_t capacity) {
  if (Empty(text)) {
    LogPrint("@SmartNormalizePath: Path Is Empty");
    return FALSE;
  }
  HasQORScheme(text, TRUE);
  // The answer 0 covers both a converted local path and an empty text, so it is no sign of
  // failure.
  if (NormalizePathToFSFormat(text)) return FALSE;
  return NormalizePathToURLFormat(text, capacity);
}

BOOL FileURLToPath(WCHAR* text) {
  if (!text || !*text || !LocalTest(text)) return FALSE;
  std::u16string s = text;
  ToFSForm(s);
  std::memcpy(text, s.c_str(), (s.size() + 1) * sizeof(WCHAR));  // never longer than the input
  return TRUE;
}

BOOL PathToFileURL(WCHAR* text, size_t capacity) {
  if (!text) return TRUE;
  for (WCHAR* p = text; *p; ++p)
    if (*p == u'\\') *p = u'/';
  if (!FileURLToPath(text)) return TRUE;
  std::u16string s = u"file://";
  s += text;
  if (s.size() + 1 <= capacity) std::memcpy(text, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
  return FALSE;
}

BOOL NormalizeLocationW(WCHAR* text, size_t capacity) {
  if (!text) return FALSE;
  StripQORSchemeW(text);
  // Asked before WebTest, so a text starting with "//" takes the file-system form, and
  // PathToFileURL gets only texts that are not local.
  if (LocalTest(text)) return FileURLToPath(text);
  if (WebTest(text)) return PathToFileURL(text, capacity);
  return FALSE;
}

BOOL RemoveTrailingSlash(char* text) {
  if (Empty(text)) return FALSE;
  size_t n = std::strlen(text);
  if (text[n - 1] == '\\' || text[n - 1] == '/') text[n - 1] = 0;
  return TRUE;
}

BOOL RemoveTrailingBackslash(char* text) {
  if (!Empty(text)) {
    size_t n = std::strlen(text);
    if (text[n - 1] == '\\') text[n - 1] = 0;
  }
  return TRUE;
}

BOOL ExtractFileName(char* dst, const char* path) {
  if (!dst || Empty(path)) return FALSE;
  std::string s = path;
  char sep;
  // The form decides the separator to search for. A text that is neither local nor web answers 1
  // and leaves dst as it was, so give dst a value beforehand.
  if (ToFSForm(s))
    sep = '\\';
  else if (ToURLForm(s))
    sep = '/';
  else
    return TRUE;
  size_t last = s.find_last_of(sep);
  if (last == std::string::npos) return FALSE;
  std::string name = s.substr(last + 1);
  size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && name.size() > MAX_PATH) {
    std::string ext = name.substr(dot + 1);
    // The stem is cut, not the extension: a 300-character name ending in ".txt" keeps 256
    // characters, plus the dot and 3, which makes 260.
    if (ext.size() < MAX_PATH - 1) name = name.substr(0, std::min(dot, MAX_PATH - 1 - ext.size())) + "." + ext;
  }
  // Reached with a long name that has no dot, or an extension of 259 characters or more; it is
  // simply cut to fit the 261 bytes of dst.
  if (name.size() > MAX_PATH) name.resize(MAX_PATH);
  std::memcpy(dst, name.c_str(), name.size() + 1);
  return TRUE;
}

BOOL IsSameFSFullPath(const char* a, const char* b) {
  if (Empty(a) && Empty(b)) return TRUE;
  if (Empty(a) || Empty(b)) return FALSE;
  char la[MAX_PATH + 1], lb[MAX_PATH + 1];
  // A path whose long form cannot be obtained, for example because it does not exist, is compared
  // as given.
  const char* pa = GetLongPathNameA(a, la, MAX_PATH) ? la : a;
  const char* pb = GetLongPathNameA(b, lb, MAX_PATH) ? lb : b;
  char* na = SmartNormalizePath(pa);
  char* nb = SmartNormalizePath(pb);
  // Null on either side: different. Letter case counts (Linux names), and two
  // texts that reach one existing file are the same.
  BOOL same = (na && nb && (std::strcmp(na, nb) == 0 || IsSameExistingFile(pa, pb))) ? TRUE : FALSE;
  if (na) HeapFree(GetProcessHeap(), 0, na);
  if (nb) HeapFree(GetProcessHeap(), 0, nb);
  return same;
}

std::string PathFolderOf(const std::string& path) {
  // A separator at the very start also gives an empty folder: "/x" has nothing before it.
  size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool VirtualFileKey(const char* path, std::string* key) {
  if (Empty(path)) return false;
  char* n = SmartNormalizePath(path);
  if (!n) return false;
  std::string s;
  try {
    // The copy can throw when memory runs out, so the heap block is freed before the exception
    // goes on.
    s = n;
  } catch (...) {
    HeapFree(GetProcessHeap(), 0, n);
    throw;
  }
  HeapFree(GetProcessHeap(), 0, n);
  if (s.empty()) {
    LogPrint("@SmartNormalizePath: Path Is Empty");
    return false;
  }
  // The canonical text is brought to its form once more, so that spellings that end up equal share
  // one key. Letter case is not folded here, and key is written only on success.
  if (StartsNoCase(s.c_str(), "qor:")) s.erase(0, 4);
  if (!ToFSForm(s)) ToURLForm(s);
  *key = s;
  return true;
}


BOOL QORParseURL(char* text, URLComponents* parts) {
  if (!parts) return FALSE;
  // All seven fields are allocated before the null test, so Free works on them whatever the
  // answer.
  parts->scheme = static_cast<char*>(HeapAllocZero(34));
  parts->slashes = static_cast<char*>(HeapAllocZero(34));
  parts->user = static_cast<char*>(HeapAllocZero(515));
  parts->host = static_cast<char*>(HeapAllocZero(2051));
  parts->port = static_cast<char*>(HeapAllocZero(34));
  parts->path = static_cast<char*>(HeapAllocZero(2051));
  parts->extra = static_cast<char*>(HeapAllocZero(2051));
  if (!text) return FALSE;
  char* t = const_cast<char*>(SkipScheme(static_cast<const char*>(text)));
  static const char* const kSchemes[] = {"http:", "https:", "ftp:", "file:", "news:", "mailto:", "mms:"};
  for (const char* sch : kSchemes) {
    if (StartsNoCase(t, sch)) {
      CopyField(parts->scheme, 34, std::string(t, std::strlen(sch)));
      t += std::strlen(sch);
      break;
    }
  }
  std::string slashes;
  for (int i = 0; i < 2 && (*t == '/' || *t == '\\'); ++i, ++t) slashes += '/';
  CopyField(parts->slashes, 34, slashes);
  // Cut off first, so that an '@', ':' or '/' inside the query is not taken for a separator of the
  // address.
  if (char* q = std::strchr(t, '?')) {
    CopyField(parts->extra, 2051, q);
    *q = 0;
  }
  // Taken before the search for the port, because the user part may contain a ':' of its own.
  if (char* at = std::strchr(t, '@')) {
    CopyField(parts->user, 515, std::string(t, static_cast<size_t>(at - t + 1)));
    t = at + 1;
  }
  auto firstSep = [](char* s) {
    char* p = std::strchr(s, '/');
    return p ? p : std::strchr(s, '\\');
  };
  // Whatever stands between the colon and the separator becomes the port; it is not checked for
  // digits.
  if (char* colon = std::strchr(t, ':')) {
    CopyField(parts->host, 2051, std::string(t, static_cast<size_t>(colon - t)));
    char* rest = colon + 1;
    char* sep = firstSep(rest);
    if (sep) {
      CopyField(parts->port, 34, std::string(rest, static_cast<size_t>(sep - rest)));
      CopyField(parts->path, 2051, sep);
    } else {
      CopyField(parts->port, 34, rest);
    }
  } else {
    char* sep = firstSep(t);
    if (sep) {
      CopyField(parts->host, 2051, std::string(t, static_cast<size_t>(sep - t)));
      CopyField(parts->path, 2051, sep);
    } else {
      CopyField(parts->host, 2051, t);
    }
  }
  return TRUE;
}

void EscapeURL(char* text) {
  if (!text) return;
  size_t room = std::strlen(text) + 2049;
  char* out = EscapeURLAlloc(text);
  size_t n = std::strlen(out);
  // Each space grows by two characters, so 1024 spaces add 2048 and just fit; text beyond that is
  // cut.
  if (n > room - 1) n = room - 1;
  std::memcpy(text, out, n);
  text[n] = 0;
  HeapFree(GetProcessHeap(), 0, out);
}

char* EscapeURLAlloc(const char* text) {
  // Null is treated as empty, so the caller gets a block to free in this case too.
  if (!text) text = "";
  size_t len = std::strlen(text);
  DWORD size = static_cast<DWORD>(len + 2049);
  char* out = static_cast<char*>(HeapAllocZero(len + 2051));
  if (UrlEscapeA(text, out, &size, URL_ESCAPE_SPACES_ONLY) != 0) {
    // Longer than the usual room: size now holds what is needed.
    HeapFree(GetProcessHeap(), 0, out);
    out = static_cast<char*>(HeapAllocZero(size + 2));
    DWORD again = size + 1;
    UrlEscapeA(text, out, &again, URL_ESCAPE_SPACES_ONLY);
  }
  return out;
}

void QORSetKeyStateReader(QORKeyStateReader reader) { g_keys.store(reader); }

BOOL QORAdjustURLString(char* text, DWORD flags) {
  // The keys as the user holds them now, unless a reader was installed.
  QORKeyStateReader keys = g_keys.load();
  if (keys == nullptr) keys = GetAsyncKeyState;
  BOOL ctrl = (keys(0x11) & 0x8000) ? TRUE : FALSE;
  BOOL shift = (keys(0x10) & 0x8000) ? TRUE : FALSE;
  // The keys are read once and passed on, so the completion itself depends only on its arguments.
  return QORAdjustURLStringKeys(text, flags, ctrl, shift);
}

BOOL QORAdjustURLStringKeys(char* text, DWORD flags, BOOL ctrlHeld, BOOL shiftHeld) {
  if (!text) return FALSE;
  // Measured before the parsing, which shortens text at its '?'.
  size_t room = std::strlen(text) + 260;
  URLComponents u;
  if (!QORParseURL(text, &u)) {
    u.Free();
    return FALSE;
  }
  std::string host = u.host;
  while (!host.empty() && (host.front() == ' ' || host.front() == '\t')) host.erase(0, 1);
  while (!host.empty() && (host.back() == ' ' || host.back() == '\t')) host.pop_back();
  const std::string seen = host;  // the tests look at the host as typed
  auto has = [&](const char* s) { return strcasestr(seen.c_str(), s) != nullptr; };
  bool prefixed = has("www.") || has("ww2.") || has("ww1.") || has("ww3.") || has("web.");
  bool bit = (flags & 2) != 0;
  bool ranCtrl = false;
  if (ctrlHeld && bit) {
    ranCtrl = true;
    if (!*u.scheme && !prefixed) host = "www." + host;
    if (!has(".com")) host += ".com";
  }
  if (shiftHeld && bit) {
    if (!ranCtrl && !*u.scheme && !prefixed) host = "www." + host;
    if (!has(".br")) {
      size_t at = strcasestr(host.c_str(), ".com") ? static_cast<size_t>(strcasestr(host.c_str(), ".com") - host.c_str())
                                                   : std::string::npos;
      if (has(".com") && at != std::string::npos) {
        // The search resumes seven characters on, behind the ".com.br" just written; otherwise it
        // would find the same ".com" again and never end.
        for (size_t p = at; p != std::string::npos; p = host.find(".com", p + 7)) host.replace(p, 4, ".com.br");
      } else {
        host += ".br";
      }
    }
  }
  std::string out = *u.scheme ? u.scheme : "http:";
  out += *u.slashes ? u.slashes : "//";
  out += u.user;
  out += host;
  if (*u.port) out += std::string(":") + u.port;
  out += u.path;
  out += u.extra;
  u.Free();
  // At most 259 characters are added, which with the terminator fills the 260 extra the buffer
  // must hold.
  if (out.size() > room - 1) out.resize(room - 1);
  std::memcpy(text, out.c_str(), out.size() + 1);
  return TRUE;
}
