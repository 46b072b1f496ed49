// Small operations of the browser container (see browser_small_ops.h).
#include "htmlhost/browser/browser_small_ops.h"

#include "core/log.h"
#include "core/vars.h"
#include "core/wbflags.h"
#include "htmlhost/browser/drag_drop.h"
#include "htmlhost/calls/sharing.h"
#include "script/dispatch.h"
#include "script/return_data.h"
#include "ui/container_record.h"

#include <plat/cookies.h>
#include <plat/errors.h>
#include <plat/heap.h>
#include <plat/sync.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace browser_small_ops {

// Longest host-and-path text taken from a cookie entry's name.
constexpr size_t kMaxHostText = 2048;

// The URL name of an entry record of `capacity` bytes: only when it lies
// inside the record and ends there.
bool EntryUrl(const INTERNET_CACHE_ENTRY_INFOA* info, size_t capacity, std::string* url) {
  const char* base = reinterpret_cast<const char*>(info);
  const char* name = info->lpszSourceUrlName;
  // The record's fixed part must fit before its name pointer can be trusted to mean anything; the
  // offset test and the search for the terminator then both stay below capacity.
  if (name == nullptr || capacity < sizeof(INTERNET_CACHE_ENTRY_INFOA)) return false;
  const auto offset = reinterpret_cast<uintptr_t>(name) - reinterpret_cast<uintptr_t>(base);
  if (reinterpret_cast<uintptr_t>(name) < reinterpret_cast<uintptr_t>(base) || offset >= capacity) return false;
  const void* end = std::memchr(name, 0, capacity - offset);
  if (end == nullptr) return false;
  url->assign(name, static_cast<const char*>(end));
  return true;
}

// Flags matter to cookie entries alone: any other entry is either deleted or kept by the cache
// pattern. Neither outcome is reported, so ClearCookiesMatching carries on after a deletion that
// failed.
void ClearEntry(QORUrlCacheWalk* cache, const std::string& url, DWORD type, const char* cachePattern,
                const char* cookiePattern, DWORD flags) {
  if ((type & COOKIE_CACHE_ENTRY) == 0) {
    if (MatchWildcardList(cachePattern, url.c_str(), 0)) cache->DeleteEntry(url.c_str());
    return;
  }
  if (cookiePattern != nullptr && *cookiePattern != 0 && !MatchWildcardList(cookiePattern, url.c_str(), 0)) return;
  if ((flags & 2) == 0) {
    cache->DeleteEntry(url.c_str());
    return;
  }
  const size_t at = url.rfind('@');
  if (at == std::string::npos) return;
  std::string host = url.substr(at + 1);
  if (host.size() > kMaxHostText) return;
  if (!host.empty() && (host.back() == '\\' || host.back() == '/')) host.pop_back();
  if (host.empty()) return;
  cache->ExpireCookies(("http://" + host).c_str());
  // Cookies marked secure are sent to https URLs only, so the http call alone would not see them.
  cache->ExpireCookies(("https://" + host).c_str());
}

}  // namespace browser_small_ops

using namespace browser_small_ops;

LONG QORIBCCheckRenavigation(SharedHandle<QORBASECONTAINER> container) {
  LONG allowed = 1;
  // HasObject comes first because the tests after it read through the handle; an empty handle is
  // therefore allowed to navigate.
  if (container.HasObject() && (container->flags & WB_ALLOWSQOR) != 0 &&
      (container->flags & WB_ALLOWSRENAVIGATION) == 0 && (container->state.load() & QORIBC_RENAVIGATION) != 0) {
    LogPrint("QORIBCCheckRenavigation: Renavigation inside container not allowed.");
    allowed = 0;
  }
  container.Release();
  return allowed;
}

HANDLE QORInetUrlCache::FindFirst(INTERNET_CACHE_ENTRY_INFOA* info, DWORD* size) {
  // The null search pattern applies no filter here; ClearEntry sorts cookies from other entries by
  // their type bits.
  return FindFirstUrlCacheEntryA(nullptr, info, size);
}

BOOL QORInetUrlCache::FindNext(HANDLE find, INTERNET_CACHE_ENTRY_INFOA* info, DWORD* size) {
  return FindNextUrlCacheEntryA(find, info, size);
}

void QORInetUrlCache::FindClose(HANDLE find) { FindCloseUrlCache(find); }

BOOL QORInetUrlCache::DeleteEntry(const char* url) { return DeleteUrlCacheEntryA(url); }

LONG ClearCookiesMatching(const char* cachePattern, const char* cookiePattern, DWORD flags, QORUrlCacheWalk* cache) {
  QORInetUrlCache internetCache;
  if (cache == nullptr) cache = &internetCache;
  // The record's size as the cache is told it; the buffer has 2 spare
  // bytes, and 8-byte units keep the record aligned.
  size_t capacity = 4096;
  // Rounded up to whole units: 4096 + 2 bytes take 513 units, which is 4104 bytes.
  auto buffer = std::make_unique<uint64_t[]>((capacity + 2 + 7) / 8);
  HANDLE find = nullptr;
  bool first = true;
  for (;;) {
    auto* info = reinterpret_cast<INTERNET_CACHE_ENTRY_INFOA*>(buffer.get());
    DWORD size = static_cast<DWORD>(capacity);
    // ClearEntry's calls may leave an error code behind. Resetting it keeps an old
    // ERROR_INSUFFICIENT_BUFFER from being taken for this call's answer.
    SetLastError(0);
    bool ok;
    if (first) {
      find = cache->FindFirst(info, &size);
      ok = find != nullptr;
    } else {
      ok = cache->FindNext(find, info, &size) != FALSE;
    }
    if (!ok) {
      // A larger record is read again by the same call, once the size
      // reported is one we can hold; anything else ends the walk.
      if (GetLastError() == ERROR_INSUFFICIENT_BUFFER && size > capacity && size <= kQORMaxCacheEntrySize) {
        capacity = size;
        buffer = std::make_unique<uint64_t[]>((capacity + 2 + 7) / 8);
        continue;
      }
      break;
    }
    first = false;
    std::string url;
    // The whole buffer capacity is the limit here, not the size the call handed back. The name is
    // copied out, so deleting the entry does not depend on the record.
    if (EntryUrl(info, capacity, &url)) {
      ClearEntry(cache, url, info->CacheEntryType, cachePattern, cookiePattern, flags);
    }
  }
  if (find != nullptr) cache->FindClose(find);
  return 1;
}

CDropSource::CDropSource(const SharedHandle<QORBASECONTAINER>& container, IUnknown* element, REFIID queried,
                         const char* text)
    : container_(container), element_(element) {
  if (element_ != nullptr) {
    element_->AddRef();
    void* face = nullptr;
    // QueryInterface already counted this reference, so the destructor releases it without a
    // further AddRef here. BeginArgs casts the pointer to IDispatch, so a source that is to ask
    // script must be built with IID_IDispatch.
    if (SUCCEEDED(element_->QueryInterface(queried, &face))) queried_ = static_cast<IUnknown*>(face);
  }
  if (text != nullptr) {
    const size_t n = std::strlen(text) + 1;
    // When this allocation fails, text_ stays null and BeginArgs sends an empty text instead.
    text_ = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, n));
    if (text_ != nullptr) std::memcpy(text_, text, n);
  }
}

CDropSource::~CDropSource() {
  if (text_ != nullptr) HeapFree(GetProcessHeap(), 0, text_);
  text_ = nullptr;
  if (queried_ != nullptr) queried_->Release();
  queried_ = nullptr;
  if (element_ != nullptr) element_->Release();
  element_ = nullptr;
  container_.Release();
}

HRESULT CDropSource::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // The result was cleared above, so a caller refused here is left with null and not an old
  // pointer.
  if (riid != IID_IUnknown && riid != IID_IDropSource) return E_NOINTERFACE;
  *out = static_cast<IDropSource*>(this);
  AddRef();
  return S_OK;
}

CDropSource* CDropSource::CDropSourceForElement(HWND window, IUnknown* element, DWORD effects, const char* text) {
  SharedHandle<QORBASECONTAINER> container = GetWindowContainer(window);
  // The element's IDispatch is taken only when there is a container to
  // call with it.
  auto* source = new CDropSource(container, container.HasObject() ? element : nullptr, IID_IDispatch, text);
  // The constructor got no element in this case, so it is stored and counted here to balance the
  // destructor's Release. With queried_ still null, Ask calls no script and answers 0: the drag
  // goes on while a button is down, drops on release and shows the default cursors.
  if (!container.HasObject() && element != nullptr) {
    source->element_ = element;
    element->AddRef();
  }
  source->window_ = window;
  source->effects_ = effects;
  return source;
}

void CDropSource::BeginArgs(JSARRAY* args) const {
  CQORDispatchEx* scope = nullptr;
  if (queried_ != nullptr) scope = QORHSObjectScope::Create(static_cast<IDispatch*>(queried_), container_);
  if (scope != nullptr) {
    QORArgListAddDispatch(args, static_cast<IDispatch*>(static_cast<IDispatchEx*>(scope)), QORARG_END);
    scope->Release();
  } else {
    // A null holds the element's place, so the effects and the text stay the second and third
    // arguments.
    QORArgListAddNull(args);
  }
  QORArgListAddUInt(args, effects_, QORARG_END);
  const std::string text = text_ != nullptr ? text_ : "";
  QORArgListAddBSTR(args, std::u16string(text.begin(), text.end()).c_str(), QORARG_END);
}

LONG CDropSource::Ask(const WCHAR* name, JSARRAY* args) {
  VARIANT answer;
  VariantInit(&answer);
  // Without a call the answer stays VT_EMPTY and counts as 0. The argument list is cleared either
  // way, so callers must not use it afterwards.
  if (container_.HasObject() && queried_ != nullptr) DragDropCall(container_, name, args, &answer);
  QORArgListClear(args);
  VARIANT number;
  VariantInit(&number);
  LONG value = 0;
  // Converting lets script answer with text such as "2". A Boolean true becomes -1, which
  // GiveFeedback takes as a yes but QueryContinueDrag takes as neither 1 nor 2.
  if (answer.vt != VT_EMPTY && SUCCEEDED(VariantChangeType(&number, &answer, 0, VT_I4))) value = number.lVal;
  VariantClear(&answer);
  return value;
}

HRESULT CDropSource::QueryContinueDrag(BOOL escapePressed, DWORD keyState) {
  if (escapePressed) return DRAGDROP_S_CANCEL;
  if ((keyState & (MK_LBUTTON | MK_RBUTTON | MK_MBUTTON)) != 0) {
    JSARRAY args;
    BeginArgs(&args);
    QORArgListAddUInt(&args, keyState, QORARG_END);
    const LONG answer = Ask(u"QOROnDragQueryContinue", &args);
    if (answer == 1) return DRAGDROP_S_CANCEL;
    // Only 2 falls through to the drop question with a button still held; 0, the answer when
    // script gives none, keeps the drag going.
    if (answer != 2) return S_OK;
  }
  JSARRAY args;
  BeginArgs(&args);
  QORArgListAddBool(&args, DragCursorOverThisProcess() ? TRUE : FALSE, QORARG_END);
  // The effect comes from the latest GiveFeedback call and is 0 if there was none.
  QORArgListAddUInt(&args, lastEffect_, QORARG_END);
  return Ask(u"QOROnDrop", &args) == 1 ? DRAGDROP_S_CANCEL : DRAGDROP_S_DROP;
}

HRESULT CDropSource::GiveFeedback(DWORD effect) {
  lastEffect_ = effect;
  JSARRAY args;
  BeginArgs(&args);
  QORArgListAddUInt(&args, effect, QORARG_END);
  return Ask(u"QOROnDragQueryFeedback", &args) != 0 ? S_OK : DRAGDROP_S_USEDEFAULTCURSORS;
}

ULONG CDropSource::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }

ULONG CDropSource::Release() {
  const LONG n = InterlockedDecrement(&refs_);
  if (n == 0) delete this;
  // The count is returned from the local copy, because refs_ no longer exists once the object is
  // deleted.
  return static_cast<ULONG>(n);
}
