// A URL cache in memory for the cache walk: entries handed out as WinINet
// entry records (with ways to make a record malformed), deletions and
// cookie expiries recorded.
#pragma once
#include "htmlhost/browser/browser_small_ops.h"

#include <plat/errors.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace url_cache_fake {

enum class Placement {
  kInside,        // the URL name follows the record
  kOutside,       // the URL name points outside the record
  kUnterminated,  // the URL name runs to the end of the record
};

struct Entry {
  std::string url;
  DWORD type = NORMAL_CACHE_ENTRY;
  DWORD reportedSize = 0;  // 0: the record's real size
  Placement placement = Placement::kInside;
  bool alwaysShort = false;  // fails for a short buffer whatever size it is given
};

class FakeUrlCache final : public QORUrlCacheWalk {
 public:
  std::vector<Entry> entries;
  std::vector<std::string> log;  // "delete:<url>", "expire:<url>"
  std::vector<DWORD> sizesAsked; // the buffer size of every call
  int closes = 0;
  // Also run for each deletion / expiry (the real cache and jar).
  std::function<void(const char*)> onDelete;
  std::function<void(const char*)> onExpire;

  HANDLE FindFirst(INTERNET_CACHE_ENTRY_INFOA* info, DWORD* size) override {
    cursor_ = 0;
    return Fill(info, size) ? reinterpret_cast<HANDLE>(this) : nullptr;
  }
  BOOL FindNext(HANDLE find, INTERNET_CACHE_ENTRY_INFOA* info, DWORD* size) override {
    if (find != reinterpret_cast<HANDLE>(this)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    return Fill(info, size) ? TRUE : FALSE;
  }
  void FindClose(HANDLE) override { ++closes; }
  BOOL DeleteEntry(const char* url) override {
    log.push_back(std::string("delete:") + url);
    if (onDelete) onDelete(url);
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].url == url) {
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
        if (i < cursor_) --cursor_;
        return TRUE;
      }
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  void ExpireCookies(const char* url) override {
    log.push_back(std::string("expire:") + url);
    if (onExpire) onExpire(url);
  }

 private:
  bool Fill(INTERNET_CACHE_ENTRY_INFOA* info, DWORD* size) {
    sizesAsked.push_back(*size);
    if (cursor_ >= entries.size()) {
      SetLastError(ERROR_NO_MORE_ITEMS);
      return false;
    }
    const Entry& e = entries[cursor_];
    const DWORD real = static_cast<DWORD>(sizeof(INTERNET_CACHE_ENTRY_INFOA) + e.url.size() + 1);
    const DWORD need = e.reportedSize != 0 ? e.reportedSize : real;
    if (*size < need || *size < real || e.alwaysShort) {
      *size = need;
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return false;
    }
    std::memset(info, 0, *size);
    info->dwStructSize = sizeof(INTERNET_CACHE_ENTRY_INFOA);
    info->CacheEntryType = e.type;
    char* text = reinterpret_cast<char*>(info + 1);
    switch (e.placement) {
      case Placement::kInside:
        std::memcpy(text, e.url.c_str(), e.url.size() + 1);
        info->lpszSourceUrlName = text;
        break;
      case Placement::kOutside:
        info->lpszSourceUrlName = const_cast<char*>(outside_);
        break;
      case Placement::kUnterminated:
        std::memset(text, 'A', *size - sizeof(INTERNET_CACHE_ENTRY_INFOA));
        info->lpszSourceUrlName = text;
        break;
    }
    ++cursor_;
    return true;
  }

  size_t cursor_ = 0;
  const char* outside_ = "http://outside/";
};

}  // namespace url_cache_fake
