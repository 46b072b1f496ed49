// The loader page builder and the table of in-memory pages.
#include "startup/loaderpage.h"

#include "core/diag.h"
#include "core/file.h"
#include "core/pathurl.h"
#include "package/vfsfile.h"
#include "core/heap.h"
#include "core/log.h"
#include "core/textenc.h"

#include <plat/heap.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <plat/crt.h>

namespace {

// Guards the page map, the cookie path and the current script. It is not recursive, so a function
// here must release it before calling another that takes it.
std::mutex g_lock;
std::map<std::string, std::string> g_pages;  // unescaped address without "qor:" -> page text
std::string g_cookiePath;
std::string g_currentScript;

// Used as a printf format: the one %s takes the script's path, and a literal percent sign added
// here would have to be doubled.
const char kPageHead[] =
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0 Transitional//EN\">\r\n<html><QOR:Initialize />\r\n<head>\r\n<meta "
    "http-equiv=\"Content-Type\" content=\"text/html;charset=UTF-8\">\r\n<title>%s</title>\r\n</head><body "
    "onload=\"window.external.QORHSExit( 0 );\">\r\n";

// The extra byte comes zeroed from the allocation and ends the text. The block belongs to the
// caller, who releases it with HeapFree on the process heap.
char* HeapText(const std::string& s) {
  char* p = static_cast<char*>(HeapAllocZero(s.size() + 1));
  std::memcpy(p, s.data(), s.size());
  return p;
}

// Lower-cased and without the dot: "C:\\app\\Main.JS" gives "js". A dot in a folder name does not
// count, so "C:\\app.v2\\main" gives an empty string.
std::string Extension(const char* path) {
  const char* dot = std::strrchr(path, '.');
  const char* sep = std::strrchr(path, '\\');
  const char* slash = std::strrchr(path, '/');
  if (slash > sep) sep = slash;
  if (!dot || (sep && sep > dot)) return std::string();
  std::string e = dot + 1;
  for (char& c : e)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return e;
}

// One pass, so "%2541" becomes "%41" and not "A". A percent sign without two hex digits after it
// is kept as it stands.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The instance folder as media file paths name it; a fixed buffer, so the
// text handed out stays valid when the path is set again.
char g_mediaFolder[1024];

const char* MediaFolder() { return g_mediaFolder; }

void EscapeMediaPath(char* buffer, size_t size) {
  char* escaped = EscapeURLAlloc(buffer);
  std::snprintf(buffer, size, "%s", escaped);
  HeapFree(GetProcessHeap(), 0, escaped);
}

// Each page gets a media file path of its own in the instance folder.
std::string StoreInMemory(const std::string& text) {
  char url[1024 + 64];
  MakeMediaFilePath(text.c_str(), url, sizeof url, "html");
  std::lock_guard<std::mutex> g(g_lock);
  // The key drops the four characters of "qor:" and is unescaped, the same form
  // FindLoaderMemoryPage gives an address before its lookup. The caller gets the escaped address
  // with its prefix.
  g_pages[Unescape(url + 4)] = text;
  return url;
}

}  // namespace

void SetInstanceCookiePath(const char* path) {
  std::lock_guard<std::mutex> g(g_lock);
  g_cookiePath = path ? path : "";
  std::snprintf(g_mediaFolder, sizeof g_mediaFolder, "%s", g_cookiePath.c_str());
  QORSetMediaPathSources(MediaFolder, EscapeMediaPath);
}

char* FindLoaderMemoryPage(const char* address, DWORD* length) {
  if (length) *length = 0;
  if (!address) return nullptr;
  std::string key = address;
  if (_strnicmp(key.c_str(), "qor:", 4) == 0) key.erase(0, 4);
  key = Unescape(key);
  std::lock_guard<std::mutex> g(g_lock);
  auto it = g_pages.find(key);
  if (it == g_pages.end()) return nullptr;
  if (length) *length = static_cast<DWORD>(it->second.size());
  // Copied while the lock is held, so a reset on another thread cannot free the text midway. The
  // length leaves out the closing zero.
  return HeapText(it->second);
}

char* GetCurrentLoaderScript() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_currentScript.empty() ? nullptr : HeapText(g_currentScript);
}

BYTE* WrapLoaderScript(BYTE* content, DWORD* size) {
  static constexpr char kFront[] = "QORLOADER: {\r\n";
  static constexpr char kBack[] = "\r\n}";
  // Null content counts as empty whatever *size holds, and the result is then the bare 17-byte
  // block.
  const DWORD length = content != nullptr ? *size : 0;
  // A byte-order mark stays in front; behind the UTF-16LE mark the block's
  // own text is written in UTF-16LE.
  DWORD mark = 0;
  DWORD unit = 1;
  if (length >= 3 && content[0] == 0xEF && content[1] == 0xBB && content[2] == 0xBF) {
    mark = 3;
  } else if (length >= 2 && content[0] == 0xFF && content[1] == 0xFE) {
    mark = 2;
    unit = 2;
  }
  const DWORD front = (sizeof kFront - 1) * unit;
  const DWORD back = (sizeof kBack - 1) * unit;
  // For FF FE 61 00 the length is 4, front 28 and back 6, so the total is 38: mark at 0, opening
  // text at 2, script at 30, closing text at 32.
  const DWORD total = length + front + back;
  // Two spare zero bytes end the text in either unit width; *size does not count them.
  BYTE* block = static_cast<BYTE*>(HeapAllocZero(total + 2));
  auto put = [unit](BYTE* out, const char* text) {
    // Only the low byte of a unit is written; in UTF-16LE the high byte stays zero from the
    // allocation.
    for (; *text != '\0'; ++text, out += unit) *out = static_cast<BYTE>(*text);
  };
  if (mark > 0) std::memcpy(block, content, mark);
  put(block + mark, kFront);
  if (length > mark) std::memcpy(block + mark + front, content + mark, length - mark);
  // The length already includes the mark, so length + front is the end of the copied script.
  put(block + length + front, kBack);
  if (content != nullptr) HeapFree(GetProcessHeap(), 0, content);
  *size = total;
  return block;
}

BOOL TakeLoaderScriptRecord(const char* address) {
  if (address == nullptr) return FALSE;
  if (_strnicmp(address, "qor:", 4) == 0) address += 4;
  std::lock_guard<std::mutex> g(g_lock);
  const char* recorded = g_currentScript.c_str();
  if (_strnicmp(recorded, "qor:", 4) == 0) recorded += 4;
  // Without the empty test, an empty address would match when nothing is recorded. Comparing and
  // clearing under one lock lets only one of two simultaneous requests get TRUE.
  if (g_currentScript.empty() || _stricmp(recorded, address) != 0) return FALSE;
  g_currentScript.clear();
  return TRUE;
}

void ResetLoaderMemoryPages() {
  std::lock_guard<std::mutex> g(g_lock);
  g_pages.clear();
  g_currentScript.clear();
}

// With WB_USEADDRESSASCODE the source is itself page text and is stored; otherwise only a "js" or
// "qor" file is built into a page, and other sources pass through.
char* BuildLoaderPage(const char* source, DWORD windowFlags, void* container) {
  (void)container;
  if (!source || !*source) return nullptr;
  std::string result;
  if (windowFlags & WB_USEADDRESSASCODE) {
    result = StoreInMemory(source);
  } else {
    const std::string ext = Extension(source);
    if (ext != "js" && ext != "qor") {
      result = source;
    } else {
      BYTE* data = nullptr;
      DWORD size = 0;
      if (!ReadFileToHeap(source, &data, &size) || !data) {
        LogPrint("BuildLoaderPage: \"%s\" - Cannot read the script [FAILED]", source);
        return nullptr;
      }
      // The page is UTF-8: a script in ANSI is converted, as one with a mark.
      FileTextToUtf8(&data, &size);
      // Stops at the first zero byte, or at size when there is none.
      std::string script(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
      HeapFree(GetProcessHeap(), 0, data);
      // The first call only measures; the second writes its closing zero over the string's own
      // terminator, hence size() + 1.
      int n = std::snprintf(nullptr, 0, kPageHead, source);
      std::string page(static_cast<size_t>(n), '\0');
      std::snprintf(page.data(), page.size() + 1, kPageHead, source);
      page += "<script language=\"javascript\" type=\"text/javascript\" defer=\"false\">\r\n";
      page += "QORLOADER: {\r\n";
      page += script;
      page += "\r\n}";
      page += "\r\n</script>\r\n";
      page += "</body></html>";
      {
        // This scope must end before StoreInMemory, which takes the same lock and would otherwise
        // deadlock.
        std::lock_guard<std::mutex> g(g_lock);
        // Recorded only after a successful read, so a failed build leaves the earlier record in
        // place for TakeLoaderScriptRecord.
        g_currentScript = source;
      }
      result = StoreInMemory(page);
    }
  }
  // Stored pages already carry the prefix; the test keeps it from being doubled and adds it to
  // plain addresses.
  if ((windowFlags & WB_QORLOADERWINDOW) && _strnicmp(result.c_str(), "qor:", 4) != 0) result = "qor:" + result;
  return HeapText(result);
}
