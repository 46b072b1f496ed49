// Small operations of the browser container: the renavigation check,
// clearing URL-cache entries and cookies, expiring a site's cookies in the
// internet face's jar, and the drag source of container drag operations.
#pragma once
#include "core/sharedhandle.h"
#include "htmlhost/browser/browser_group.h"

#include <plat/dragdrop.h>
#include <plat/ole.h>
#include <plat/types.h>
#include <plat/urlcache.h>

struct QORBASECONTAINER;
struct JSARRAY;

// 1 when the container may navigate again, 0 when refused: only a container
// with WB_ALLOWSQOR, without WB_ALLOWSRENAVIGATION and with state bit 0x80
// refuses (and logs it). The handle is released in every case.
LONG QORIBCCheckRenavigation(SharedHandle<QORBASECONTAINER> container);

// The URL cache as ClearCookiesMatching walks it: enumeration from the first
// entry (the last error tells why a call failed: ERROR_INSUFFICIENT_BUFFER
// with *size the bytes needed, ERROR_NO_MORE_ITEMS at the end), deletion,
// and the cookie jar's expiry.
class QORUrlCacheWalk {
 public:
  virtual ~QORUrlCacheWalk() = default;
  // The first entry into info (*size bytes); the enumeration, or null.
  virtual HANDLE FindFirst(INTERNET_CACHE_ENTRY_INFOA* info, DWORD* size) = 0;
  virtual BOOL FindNext(HANDLE find, INTERNET_CACHE_ENTRY_INFOA* info, DWORD* size) = 0;
  virtual void FindClose(HANDLE find) = 0;
  virtual BOOL DeleteEntry(const char* url) = 0;
  virtual void ExpireCookies(const char* url) { ExpireDomainCookies(url); }
};

// The internet face's URL cache with its cookie entries (plat/urlcache.h)
// and its cookie jar.
class QORInetUrlCache : public QORUrlCacheWalk {
 public:
  HANDLE FindFirst(INTERNET_CACHE_ENTRY_INFOA* info, DWORD* size) override;
  BOOL FindNext(HANDLE find, INTERNET_CACHE_ENTRY_INFOA* info, DWORD* size) override;
  void FindClose(HANDLE find) override;
  BOOL DeleteEntry(const char* url) override;
};

// Largest cache entry record ClearCookiesMatching reads.
constexpr DWORD kQORMaxCacheEntrySize = 1u << 20;

// Walks the cache: a cookie entry whose URL name matches the cookie pattern
// (comma-separated wildcards, "-" excludes; empty matches all) is deleted,
// or with flags bit 2 has the cookies of its host and path expired for http
// and https instead; any other entry is deleted when the cache pattern is
// empty or matches its URL name. An entry whose record is malformed (URL
// name outside the record or unterminated, host text too long) is left
// alone; an entry larger than kQORMaxCacheEntrySize ends the walk. Without
// a cache given, the internet face's. Answers 1.
LONG ClearCookiesMatching(const char* cachePattern, const char* cookiePattern, DWORD flags,
                          QORUrlCacheWalk* cache = nullptr);

// The drag source of a container drag operation: the source window, the
// container, the dragged element and an interface queried from it, the
// allowed effects and a copy of the dragged data text. Script decides when
// to drop or cancel and chooses the cursor. Counted; the last Release
// destroys it.
class CDropSource final : public IDropSource {
 public:
  // Keeps a reference to the element and to its `queried` interface (when
  // it has one) and copies the text. One reference, for the caller.
  CDropSource(const SharedHandle<QORBASECONTAINER>& container, IUnknown* element, REFIID queried, const char* text);
  // The source of a drag of the element out of the window: the window's
  // container, the element's IDispatch when there is a container.
  static CDropSource* CDropSourceForElement(HWND window, IUnknown* element, DWORD effects, const char* text);
  CDropSource(const CDropSource&) = delete;
  CDropSource& operator=(const CDropSource&) = delete;

  HRESULT QueryInterface(REFIID riid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;
  // Escape cancels without asking script; while a button is down
  // "QOROnDragQueryContinue" may cancel (1) or drop (2); then
  // "QOROnDrop" may cancel (1).
  HRESULT QueryContinueDrag(BOOL escapePressed, DWORD keyState) override;
  // "QOROnDragQueryFeedback": non-zero means script set the cursor.
  HRESULT GiveFeedback(DWORD effect) override;

  const char* Text() const { return text_; }
  IUnknown* Element() const { return element_; }
  IUnknown* Queried() const { return queried_; }

 private:
  // Frees the text, releases the queried interface, then the element, then
  // drops the container handle.
  ~CDropSource();
  // Starts a source event's arguments: the element, the allowed effects,
  // the text.
  void BeginArgs(JSARRAY* args) const;
  // Calls the event (and clears the list); the answer as a number, 0
  // without one or without a container.
  LONG Ask(const WCHAR* name, JSARRAY* args);

  HWND window_ = nullptr;
  SharedHandle<QORBASECONTAINER> container_;
  IUnknown* element_ = nullptr;
  IUnknown* queried_ = nullptr;
  DWORD effects_ = 0;
  DWORD lastEffect_ = 0;
  char* text_ = nullptr;
  LONG refs_ = 1;
};
