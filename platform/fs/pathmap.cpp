// Windows-form paths in and out, the current folder and path text functions.
#include <plat/codepage.h>
#include <plat/path.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/utf8.h"
#include "platform/fs/fs_internal.h"
#include "platform/fs/netshare.h"

namespace plat::fs::detail {
namespace {
// Turns Windows path text into host paths and back, and builds the Win32 path calls on that pair.
// Incoming text goes through MapIn to ToHostPath, which converts it to UTF-8, picks the drive root
// or the current folder as base and resolves dots purely as text. Results return through
// ToWindowsPath and CopyOut, which applies the Win32 length convention. The drive root is shared
// by all threads and is read and replaced under one mutex. PathCanonicalizeA stands apart: it
// edits text and consults neither the root nor the file system.
std::mutex& RootLock() {
  static std::mutex m;
  return m;
}
// Hands out a reference, so the caller must hold RootLock for as long as it uses the text.
std::string& RootText() {
  static std::string root = "/";
  return root;
}
bool IsSep(char c) { return c == '\\' || c == '/'; }

// Empty parts are dropped, so doubled, leading and trailing separators vanish: "\a//b\" gives "a"
// and "b".
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (IsSep(c)) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}
}  // namespace

// Returns a copy made under the lock; a later change of root does not reach a caller that is still
// working with it.
std::string DriveRoot() {
  std::lock_guard<std::mutex> g(RootLock());
  return RootText();
}

// Keeps the rule that the root has no trailing slash unless it is "/" itself. ToWindowsPath relies
// on this when it appends "/" to compare prefixes.
void SetDriveRootText(const std::string& root) {
  std::lock_guard<std::mutex> g(RootLock());
  std::string r = root.empty() ? "/" : root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  RootText() = r;
}

// Each 1252 byte becomes one code point, which may take several UTF-8 bytes: 0xE9 turns into C3
// A9. The text must not be null.
std::string AnsiToHost(const char* text) {
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
    plat::AppendUtf8(&out, plat::Cp1252ToWide(*p));
  return out;
}

std::string HostToAnsi(const std::string& text) {
  bool ascii = true;
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  // ASCII bytes are the same in both encodings, so the common case skips the trip through UTF-16.
  if (ascii) return text;
  // The first call only measures. The length is passed explicitly, so n counts no terminating NUL
  // and w holds just the characters.
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::u16string w(static_cast<size_t>(n), u'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), w.data(), n);
  std::string out;
  for (size_t i = 0; i < w.size(); ++i) {
    BYTE b;
    if (w[i] >= 0xD800 && w[i] <= 0xDBFF && i + 1 < w.size()) {
      ++i;  // a surrogate pair is one character outside 1252
      out += '?';
    } else if (plat::WideToCp1252(w[i], &b)) {
      out += static_cast<char>(b);
    } else {
      out += '?';
    }
  }
  return out;
}

// Works on text only: "/a/b" gives "/a", while "/a" and a name without a slash both give "/".
std::string ParentOf(const std::string& host) {
  size_t slash = host.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return host.substr(0, slash);
}

DWORD ErrorFor(int err, const std::string& host, ErrOp op) {
  return plat::WinErrorFromErrnoAt(err, op, host.c_str());
}

// The result is false in every case, so a caller can set the last error and leave in one return
// statement.
bool Fail(int err, const std::string& host, ErrOp op) {
  SetLastError(ErrorFor(err, host, op));
  return false;
}

// Puts the ToHostPath error into the last error. On failure *host keeps its old content.
bool MapIn(const char* path, std::string* host) {
  DWORD e = plat::fs::ToHostPath(path, host);
  if (e != 0) return FailWith(e);
  return true;
}

// Matches the whole text without regard to case; '?' stands for exactly one character and '*' for
// any run, even an empty one.
bool WildMatch(const char* p, const char* t) {
  // Iterative match with one back-tracking point for the last '*'.
  const char* star = nullptr;
  const char* mark = nullptr;
  while (*t) {
    if (*p == '*') {
      star = p++;
      mark = t;
    } else if (*p == '?' || (*p && std::tolower(static_cast<unsigned char>(*p)) ==
                                       std::tolower(static_cast<unsigned char>(*t)))) {
      ++p;
      ++t;
    } else if (star) {
      // On a mismatch the last '*' swallows one more character and matching resumes behind it.
      // With "*ab" against "aab", 'b' fails on the second 'a', mark moves to index 1 and "ab" then
      // fits.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (*p == '*') ++p;
  // The text is used up, so the pattern matches only if nothing but stars was left.
  return *p == 0;
}
}  // namespace plat::fs::detail

namespace plat::fs {
using namespace detail;

// Returns 0 or a Windows error code without touching the last error, and writes *out only on
// success. The file need not exist.
DWORD ToHostPath(const char* path, std::string* out) {
  if (!path) return ERROR_INVALID_PARAMETER;
  if (!*path) return ERROR_PATH_NOT_FOUND;
  // A connected network share is no host folder: only reading reaches it.
  if (OnConnectedShare(path)) return ERROR_NOT_SUPPORTED;
  std::string s = AnsiToHost(path);
  // The two four-character prefixes must be tested before the plain double separator, which would
  // also match them. After the cut, "\\?\C:\x" follows the same rules as "C:\x".
  if (s.size() >= 4 && IsSep(s[0]) && IsSep(s[1]) && s[2] == '?' && IsSep(s[3])) {
    s = s.substr(4);
  } else if (s.size() >= 4 && IsSep(s[0]) && IsSep(s[1]) && s[2] == '.' && IsSep(s[3])) {
    return ERROR_FILE_NOT_FOUND;  // device paths; pipes are served by their own area
  } else if (s.size() >= 2 && IsSep(s[0]) && IsSep(s[1])) {
    return ERROR_BAD_NETPATH;
  }
  std::string base;
  std::string rest;
  size_t rootSegments = 0;
  if (s.size() >= 2 && s[1] == ':' && std::isalpha(static_cast<unsigned char>(s[0]))) {
    base = DriveRoot();
    rest = s.substr(2);
    if (rest.find(':') != std::string::npos) return ERROR_INVALID_NAME;
    // The root's own segments are a floor for "..": with root "/srv/c" the count is 2, so
    // "C:\..\x" ends as "/srv/c/x".
    rootSegments = Split(base).size();
  } else if (s.find(':') != std::string::npos) {
    return ERROR_INVALID_NAME;  // a colon only follows a drive letter
  } else if (IsSep(s[0])) {
    base = DriveRoot();
    rest = s;
    rootSegments = Split(base).size();
  } else {
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return ERROR_PATH_NOT_FOUND;
    base = cwd;
    rest = s;
  }
  std::vector<std::string> segs = Split(base);
  for (const std::string& seg : Split(rest)) {
    if (seg == ".") continue;
    if (seg == "..") {
      // Dots are resolved on the text, so "link\.." drops the name "link" even where it is a
      // symbolic link to another folder.
      if (segs.size() > rootSegments) segs.pop_back();
      continue;
    }
    segs.push_back(seg);
  }
  std::string result;
  for (const std::string& seg : segs) result += "/" + seg;
  // No segments left means the host root, which the loop above would give as empty text.
  if (result.empty()) result = "/";
  *out = result;
  return 0;
}

std::string ToWindowsPath(const std::string& host) {
  std::string root = DriveRoot();
  std::string rest = host;
  // The slash in the comparison keeps siblings apart: with root "/srv/c", "/srv/c/a" loses the
  // prefix but "/srv/cd" does not. A path outside the root is kept whole.
  if (root != "/" && (host == root || host.compare(0, root.size() + 1, root + "/") == 0)) rest = host.substr(root.size());
  for (char& c : rest) {
    if (c == '/') c = '\\';
  }
  // The root itself leaves an empty rest, which becomes "\" and so "C:\".
  if (rest.empty() || rest[0] != '\\') rest = "\\" + rest;
  return "C:" + HostToAnsi(rest);
}
}  // namespace plat::fs

namespace {
// Success returns the length without the NUL; a missing or short buffer returns the size needed
// with it and stays untouched. "C:\a" gives 4 for size 5 but 5 for size 4, so a result below size
// means the text was copied.
DWORD CopyOut(const std::string& text, DWORD size, LPSTR buffer) {
  if (!buffer || text.size() + 1 > size) return static_cast<DWORD>(text.size() + 1);
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<DWORD>(text.size());
}
}  // namespace

DWORD GetFullPathNameA(LPCSTR path, DWORD size, LPSTR buffer, LPSTR* filePart) {
  std::string host;
  if (!plat::fs::detail::MapIn(path, &host)) return 0;
  std::string win = plat::fs::ToWindowsPath(host);
  size_t n = std::strlen(path);
  // Splitting into segments loses a final separator, so it is put back here; "C:\" already has
  // one.
  if (n > 0 && (path[n - 1] == '\\' || path[n - 1] == '/') && win.back() != '\\') win += '\\';
  DWORD r = CopyOut(win, size, buffer);
  // Only after a real copy does buffer hold text to point into. A path ending in a backslash has
  // no file part and gives null.
  if (filePart && buffer && r < size) {
    char* last = std::strrchr(buffer, '\\');
    *filePart = (last && last[1]) ? last + 1 : nullptr;
  }
  return r;
}

DWORD GetCurrentDirectoryA(DWORD size, LPSTR buffer) {
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) {
    SetLastError(plat::WinErrorFromErrno(errno));
    return 0;
  }
  return CopyOut(plat::fs::ToWindowsPath(cwd), size, buffer);
}

// The current folder belongs to the whole process, and ToHostPath reads it for each relative path,
// so this changes how other threads' relative paths resolve.
BOOL SetCurrentDirectoryA(LPCSTR path) {
  std::string host;
  if (!plat::fs::detail::MapIn(path, &host)) return FALSE;
  if (::chdir(host.c_str()) != 0) return plat::fs::detail::Fail(errno, host, plat::ErrOp::Open);
  return TRUE;
}

// Serves both the long and the short form: once stat confirms the file exists, the caller's own
// spelling is the answer.
static DWORD SamePathName(LPCSTR path, LPSTR buffer, DWORD size) {
  std::string host;
  if (!plat::fs::detail::MapIn(path, &host)) return 0;
  struct stat st;
  if (::stat(host.c_str(), &st) != 0) {
    plat::fs::detail::Fail(errno, host, plat::ErrOp::Open);
    return 0;
  }
  return CopyOut(path, size, buffer);
}

DWORD GetLongPathNameA(LPCSTR path, LPSTR buffer, DWORD size) { return SamePathName(path, buffer, size); }
DWORD GetShortPathNameA(LPCSTR path, LPSTR buffer, DWORD size) { return SamePathName(path, buffer, size); }

// Only the backslash separates here. The result is built in local strings, so dst may be the same
// buffer as src; dst needs room for MAX_PATH characters.
BOOL PathCanonicalizeA(LPSTR dst, LPCSTR src) {
  if (!dst || !src) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string s = src;
  size_t rootLen = 0;
  if (s.size() >= 2 && s[1] == ':' && std::isalpha(static_cast<unsigned char>(s[0]))) {
    // The root part is out of reach of "..": "C:\a" keeps three characters, "C:a" only two.
    rootLen = (s.size() >= 3 && s[2] == '\\') ? 3 : 2;
  } else if (s.size() >= 2 && s[0] == '\\' && s[1] == '\\') {
    // For "\\srv\share\x" the root runs through the backslash after the share, 12 characters; if
    // that backslash is absent, the whole text is root.
    size_t p = s.find('\\', 2);
    if (p != std::string::npos) p = s.find('\\', p + 1);
    rootLen = p == std::string::npos ? s.size() : p + 1;
  } else if (!s.empty() && s[0] == '\\') {
    rootLen = 1;
  }
  std::string root = s.substr(0, rootLen);
  std::string rest = s.substr(rootLen);
  bool trailing = !rest.empty() && rest.back() == '\\';
  std::vector<std::string> segs;
  size_t start = 0;
  // The bound includes rest.size() so that the empty piece after a final backslash is visited too;
  // start then passes the end and the loop stops.
  while (start <= rest.size()) {
    size_t end = rest.find('\\', start);
    if (end == std::string::npos) end = rest.size();
    std::string seg = rest.substr(start, end - start);
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (seg != "." && !(seg.empty() && end == rest.size())) {
      // Empty segments inside the path are kept, so doubled backslashes survive; just the one at
      // the very end is dropped, and trailing restores it.
      segs.push_back(seg);
    }
    start = end + 1;
  }
  std::string out = root;
  for (size_t i = 0; i < segs.size(); ++i) {
    if (i) out += '\\';
    out += segs[i];
  }
  if (trailing && !segs.empty()) out += '\\';
  // The NUL must fit as well, so the longest accepted text has MAX_PATH - 1 characters.
  if (out.size() >= MAX_PATH) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(dst, out.c_str(), out.size() + 1);
  return TRUE;
}
