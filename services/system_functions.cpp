// Small system functions (see system_functions.h).
#include "services/system_functions.h"

#include "core/record.h"
#include "package/vfs.h"
#include "package/vfsfile.h"
#include "services/sockhelp.h"

#include <plat/clock.h>
#include <plat/crt.h>
#include <plat/env.h>
#include <plat/file.h>
#include <plat/path.h>
#include <plat/thread.h>
#include <plat/user.h>

#include <string>
#include <vector>

namespace {

// PATH is kept in the host's form, so its entries are split at this character and compared as host
// paths.
constexpr char kPathSeparator = ':';

// Empty entries are kept, so joining the parts again gives the same text: "a::b" gives "a", "" and
// "b". An empty list would give one empty entry, which the caller avoids by testing first.
std::vector<std::string> SplitPath(const std::string& list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(kPathSeparator, start);
    if (end == std::string::npos) end = list.size();
    out.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// An entry as compared: without trailing slashes (the root stays "/").
std::string EntryKey(std::string entry) {
  while (entry.size() > 1 && entry.back() == '/') entry.pop_back();
  return entry;
}

// Folds ASCII and the Latin-1 capitals, whose small letters lie 32 higher: 0xC4 becomes 0xE4. 0xD7
// is the multiplication sign and has no small form.
char16_t FoldChar(char16_t c) {
  if ((c >= u'A' && c <= u'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return static_cast<char16_t>(c + 32);
  return c;
}

bool MatchAt(const WCHAR* at, const WCHAR* what, bool caseSensitive) {
  for (; *what != 0; ++at, ++what) {
    if (*at == 0) return false;
    if (caseSensitive ? *at != *what : FoldChar(*at) != FoldChar(*what)) return false;
  }
  return true;
}

}  // namespace

// Works on the folder part of path, whatever follows the last slash being cut off. Each outcome
// answers 1, so the caller cannot see whether PATH changed.
BOOL UpdatePathEnvironment(const char* path, bool add) {
  if (path == nullptr) return 1;
  std::string folder = path;
  const std::size_t cut = folder.find_last_of("\\/");
  if (cut == std::string::npos) return 1;
  folder.resize(cut);
  std::string host;
  // Cutting at the slash leaves "C:" for "C:\x.exe" and nothing for "\x"; the backslash is put
  // back so that both still name a root.
  if (folder.empty() || (folder.size() == 2 && folder[1] == ':')) folder += '\\';
  if (plat::fs::ToHostPath(folder.c_str(), &host) != 0 || host.empty()) return 1;
  const std::string key = EntryKey(host);

  std::string current;
  // The size asked for here counts the terminating zero, while the length returned with the text
  // does not.
  const DWORD need = GetEnvironmentVariableA("PATH", nullptr, 0);
  if (need > 0) {
    current.resize(need);
    const DWORD got = GetEnvironmentVariableA("PATH", current.data(), need);
    current.resize(got < need ? got : 0);
  }
  std::vector<std::string> entries = current.empty() ? std::vector<std::string>{} : SplitPath(current);
  bool present = false;
  std::vector<std::string> kept;
  for (const std::string& e : entries) {
    // Compared without trailing slashes, so "/opt/app/" and "/opt/app" are the same entry.
    // Removing drops every such duplicate; adding leaves PATH alone when one is there.
    const bool same = EntryKey(e) == key;
    present = present || same;
    if (!add && same) continue;
    kept.push_back(e);
  }
  if (add && present) return 1;
  if (!add && !present) return 1;
  // Appended last, so folders already listed keep their precedence.
  if (add) kept.push_back(host);
  std::string joined;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i != 0) joined += kPathSeparator;
    joined += kept[i];
  }
  SetEnvironmentVariableA("PATH", joined.c_str());
  return 1;
}

// With outsideQuotes only the start of a match must lie outside quotes. In a="x,y",z the search
// for a comma finds the one after the closing quote. A quote after a backslash does not open or
// close a part.
const WCHAR* FindTextW(const WCHAR* text, const WCHAR* what, bool outsideQuotes, bool caseSensitive) {
  if (text == nullptr || what == nullptr || *what == 0) return nullptr;
  bool quoted = false;
  for (const WCHAR* at = text; *at != 0; ++at) {
    if (outsideQuotes && *at == u'"' && (at == text || at[-1] != u'\\')) {
      quoted = !quoted;
      // A match starting on the quote itself lies outside only when the
      // quote opens a quoted part.
      if (quoted && MatchAt(at, what, caseSensitive)) return at;
      continue;
    }
    if (outsideQuotes && quoted) continue;
    if (MatchAt(at, what, caseSensitive)) return at;
  }
  return nullptr;
}

// Answers the place of the delimiter or line end, which the caller must step over itself, or null
// when the text ran out. "a""b",c with a comma gives a"b and stops at the comma.
const WCHAR* ReadDelimitedField(std::u16string* out, const WCHAR* text, WCHAR delimiter) {
  if (out != nullptr) out->clear();
  if (text == nullptr) return nullptr;
  const WCHAR* at = text;
  bool quoted = false;
  if (*at == u'"') {
    quoted = true;
    ++at;
  }
  for (; *at != 0; ++at) {
    if (quoted) {
      if (*at == u'"') {
        if (at[1] == u'"') {
          if (out != nullptr) out->push_back(u'"');
          ++at;
        } else {
          // Text after the closing quote still joins the field until the delimiter comes: "a"b,
          // gives ab.
          quoted = false;
        }
        continue;
      }
    } else if (*at == delimiter || *at == u'\r' || *at == u'\n') {
      return at;
    }
    if (out != nullptr) out->push_back(*at);
  }
  return nullptr;
}

BOOL MD5OfFilePath(const char* path, char* output) {
  if (path == nullptr || output == nullptr) return 0;
  // Sharing for writing lets a file be hashed while another handle has it open for writing.
  HANDLE file = CreateFileExt(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0, FALSE);
  if (file == INVALID_HANDLE_VALUE) return 0;
  const BOOL ok = MD5OfFile(file, output);
  VFSCloseHandle(&file);
  return ok ? 1 : 0;
}

// Answers 1 for the key and for the time-out alike. Key 0 waits for the time alone, and ms 0
// returns without sleeping.
BOOL SleepUntilKeyOrTimeout(int virtualKey, DWORD ms) {
  const DWORD start = GetTickCount();
  for (;;) {
    if (virtualKey != 0 && (GetAsyncKeyState(virtualKey) & 0x8000) != 0) return 1;
    // Unsigned difference: right across the counter's wrap.
    if (GetTickCount() - start >= ms) return 1;
    Sleep(10);
  }
}

bool IsQORReturnData(const void* data) {
  constexpr std::size_t kReturnDataBytes = 100;
  // The pointer is tested before the tag is read through it, so this order must stay.
  return data != nullptr && QORIsValidPointer(data, kReturnDataBytes) && QORCheckTag(QOR_TAG_RETURNDATA, data);
}

BOOL ClearHostAddressCache() {
  ClearHostIPCache();
  return 1;
}

namespace {
struct ChildSearch {
  const char* className;
  const char* windowText;
  HWND found;
};

// TRUE goes on to the next window and FALSE ends the enumeration, so the first match wins. A null
// or empty filter accepts any window; when both are given, both must match, ignoring case.
BOOL ChildWindowFinderProc(HWND hwnd, LPARAM param) {
  auto* search = reinterpret_cast<ChildSearch*>(param);
  if (search->className != nullptr && *search->className != 0) {
    char cls[257] = {};
    GetClassNameA(hwnd, cls, sizeof cls);
    if (lstrcmpiA(cls, search->className) != 0) return TRUE;
  }
  if (search->windowText != nullptr && *search->windowText != 0) {
    const int length = GetWindowTextLengthA(hwnd);
    std::string text(static_cast<std::size_t>(length > 0 ? length : 0) + 1, '\0');
    GetWindowTextA(hwnd, text.data(), static_cast<int>(text.size()));
    if (lstrcmpiA(text.c_str(), search->windowText) != 0) return TRUE;
  }
  search->found = hwnd;
  return FALSE;
}
}  // namespace

HWND FindChildWindow(HWND parent, const char* className, const char* windowText) {
  // Also stops a null parent, for which EnumChildWindows would walk the top-level windows instead.
  if (!IsWindow(parent)) return nullptr;
  ChildSearch search{className, windowText, nullptr};
  EnumChildWindows(parent, ChildWindowFinderProc, reinterpret_cast<LPARAM>(&search));
  return search.found;
}
