// The cache walk that clears entries and cookies over arbitrary entry
// records. Input: a flags byte, then lines: the cache pattern, the cookie
// pattern, then one entry per line (its first byte chooses the kind and how
// the record is made: cookie entry, URL name outside the record or
// unterminated, a larger size reported, a short buffer at any size). Only
// well-formed names may be deleted or expired, expiries are bounded, and the
// walk ends.
#include "htmlhost/browser/browser_small_ops.h"

#include <plat/errors.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Entry {
  std::string url;
  uint8_t kind = 0;
};

class Cache final : public QORUrlCacheWalk {
 public:
  std::vector<Entry> entries;
  size_t calls = 0;
  int closes = 0;

  HANDLE FindFirst(INTERNET_CACHE_ENTRY_INFOA* info, DWORD* size) override {
    cursor_ = 0;
    return Fill(info, size) ? reinterpret_cast<HANDLE>(this) : nullptr;
  }
  BOOL FindNext(HANDLE find, INTERNET_CACHE_ENTRY_INFOA* info, DWORD* size) override {
    Check(find == reinterpret_cast<HANDLE>(this));
    return Fill(info, size) ? TRUE : FALSE;
  }
  void FindClose(HANDLE) override { ++closes; }
  BOOL DeleteEntry(const char* url) override {
    Check(Known(url));
    return TRUE;
  }
  void ExpireCookies(const char* url) override {
    const std::string u = url;
    Check(u.rfind("http://", 0) == 0 || u.rfind("https://", 0) == 0);
    Check(u.size() <= 8 + 2048);
  }

 private:
  bool Known(const char* url) const {
    for (const Entry& e : entries) {
      if ((e.kind & 0x06) == 0 && e.url == url) return true;
    }
    return false;
  }
  bool Fill(INTERNET_CACHE_ENTRY_INFOA* info, DWORD* size) {
    Check(++calls <= 4 * entries.size() + 4);
    if (cursor_ >= entries.size()) {
      SetLastError(ERROR_NO_MORE_ITEMS);
      return false;
    }
    const Entry& e = entries[cursor_];
    const DWORD real = static_cast<DWORD>(sizeof(INTERNET_CACHE_ENTRY_INFOA) + e.url.size() + 1);
    DWORD need = real;
    if (e.kind & 0x08) need += static_cast<DWORD>(e.kind) << 12;
    if (e.kind & 0x40) need = kQORMaxCacheEntrySize + 1 + e.kind;
    if (*size < need || (e.kind & 0x10) != 0) {
      *size = (e.kind & 0x10) != 0 ? real / 2 : need;
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return false;
    }
    std::memset(info, 0, *size);
    info->CacheEntryType = (e.kind & 0x01) ? COOKIE_CACHE_ENTRY : NORMAL_CACHE_ENTRY;
    char* text = reinterpret_cast<char*>(info + 1);
    if (e.kind & 0x02) {
      info->lpszSourceUrlName = const_cast<char*>(outside_);
    } else if (e.kind & 0x04) {
      std::memset(text, 'A', *size - sizeof(INTERNET_CACHE_ENTRY_INFOA));
      info->lpszSourceUrlName = text;
    } else {
      std::memcpy(text, e.url.c_str(), e.url.size() + 1);
      info->lpszSourceUrlName = text;
    }
    ++cursor_;
    return true;
  }
  size_t cursor_ = 0;
  const char* outside_ = "Cookie:x@outside/";
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  const DWORD flags = data[0];
  std::vector<std::string> lines(1);
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == '\n') lines.emplace_back();
    else if (data[i] != 0) lines.back() += static_cast<char>(data[i]);
  }
  while (lines.size() < 2) lines.emplace_back();
  Cache cache;
  for (size_t i = 2; i < lines.size() && i < 66; ++i) {
    Entry e;
    if (!lines[i].empty()) {
      e.kind = static_cast<uint8_t>(lines[i][0]);
      e.url = lines[i].substr(1);
    }
    cache.entries.push_back(e);
  }
  Check(ClearCookiesMatching(lines[0].c_str(), lines[1].c_str(), flags, &cache) == 1);
  Check(cache.closes <= 1);
  return 0;
}
