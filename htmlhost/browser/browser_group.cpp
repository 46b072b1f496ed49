// The browser group of the QORHS object (see browser_group.h).
#include "htmlhost/browser/browser_group.h"

#include "core/log.h"
#include "core/textenc.h"
#include "core/variant.h"
#include "htmlhost/browser/browser_small_ops.h"
#include "htmlhost/browser/navigation.h"
#include "htmlhost/browser_container.h"
#include "script/qorhs.h"
#include "script/return_data.h"
#include "ui/container_record.h"

#include <plat/cookies.h>
#include <plat/heap.h>
#include <plat/inet.h>
#include <plat/ole.h>

#include <string>
#include <vector>

namespace {

// A failed operation reaches the script as this number in the result, while the HRESULT of the
// call stays S_OK. Error HRESULTs are kept for wrong arguments and unknown members.
constexpr LONG kWBFailure = 2;  // QORERROR_GENERALFAILURE
constexpr LONG kWBNoData = 701; // QORERROR_NODATA

// A heap text owned for the length of a call.
struct WBText {
  // The block must come from the process heap, as the destructor frees it there. Copying is
  // disabled because two owners would free the same block twice.
  char* text = nullptr;
  explicit WBText(char* t) : text(t) {}
  ~WBText() {
    if (text != nullptr) HeapFree(GetProcessHeap(), 0, text);
  }
  WBText(const WBText&) = delete;
  WBText& operator=(const WBText&) = delete;
  const char* c_str() const { return text != nullptr ? text : ""; }
};

VARIANT WBAbsent() {
  VARIANT v;
  VariantInit(&v);
  return v;
}
// The returned VARIANT is a plain copy of the caller's fields and still shares its string or
// object pointer, so it must not be cleared here.
VARIANT WBArgOrEmpty(const DISPPARAMS* params, UINT i) {
  const VARIANT* v = QORHSArg(params, i);
  return v != nullptr ? *v : WBAbsent();
}
char* WBAnsiArg(const DISPPARAMS* params, UINT i) { return VariantToAnsi(WBArgOrEmpty(params, i), 0); }
char* WBUrlArg(const DISPPARAMS* params, UINT i) { return VariantToExpandedString(0, WBArgOrEmpty(params, i)); }
// A missing argument reads as 0, the same as an explicit 0.
LONG WBIntArg(const DISPPARAMS* params, UINT i) {
  const VARIANT* v = QORHSArg(params, i);
  return v != nullptr ? VariantToInt(*v) : 0;
}
// The text is copied into a string so that both heap blocks can be freed before returning; a
// failed conversion gives an empty string.
std::u16string WBWideArg(const DISPPARAMS* params, UINT i) {
  WBText a(WBAnsiArg(params, i));
  WCHAR* w = AnsiToWide(a.c_str(), 0);
  std::u16string out = w != nullptr ? std::u16string(w) : std::u16string();
  if (w != nullptr) HeapFree(GetProcessHeap(), 0, w);
  return out;
}

// The container an optional argument names, else the caller's.
SharedHandle<QORBASECONTAINER> WBTargetOf(const DISPPARAMS* params, UINT i, const SharedHandle<QORBASECONTAINER>& own) {
  // A given argument is final: when it names no container, the caller's own is not used in its
  // place. Only a missing argument falls back to own.
  const VARIANT* v = QORHSArg(params, i);
  if (v == nullptr) return own;
  return GetObjectContainer(*v);
}

// A URL as the log shows it: without its query and fragment.
std::string WBLoggedUrl(const std::u16string& url) {
  WBText a(WideToAnsi(url.c_str(), 0));
  std::string s = a.c_str();
  // The cut is made at whichever mark comes first, so "page.htm?x=1#top" is logged as "page.htm"
  // and values carried in the query stay out of the log.
  const std::size_t cut = s.find_first_of("?#");
  if (cut != std::string::npos) s.resize(cut);
  return s;
}

// A script that ignores the answer passes a null result. The list remains the caller's to delete
// in either case.
void WBReturnArray(VARIANT* result, JSARRAY* list) {
  if (result != nullptr) QORArgListToVariant(result, list);
}

// Splits "\"title\", \"url\"" at the first comma outside quotes and strips
// the quotes of both parts.
void WBSplitHistoryLine(const std::u16string& line, std::u16string* title, std::u16string* url) {
  bool quoted = false;
  std::size_t comma = std::u16string::npos;
  // In the line "a, b", "c" with its quotes, the comma at index 2 falls inside quotes and is
  // passed over, and the one at index 6 ends the title. The parts become a, b and c. Without a
  // free comma the whole line is the title and the URL is empty.
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == u'"') quoted = !quoted;
    if (line[i] == u',' && !quoted) {
      comma = i;
      break;
    }
  }
  // Only leading spaces and one quote at each end are removed. The second emptiness test matters
  // for a part that is a single quote, which is already empty after the first removal.
  auto strip = [](std::u16string s) {
    const std::size_t a = s.find_first_not_of(u' ');
    s = a == std::u16string::npos ? std::u16string() : s.substr(a);
    if (!s.empty() && s.front() == u'"') s.erase(0, 1);
    if (!s.empty() && s.back() == u'"') s.pop_back();
    return s;
  };
  *title = strip(line.substr(0, comma));
  *url = comma == std::u16string::npos ? std::u16string() : strip(line.substr(comma + 1));
}

HRESULT WBRefresh(WORD flags, DISPPARAMS* params, VARIANT* result, const SharedHandle<QORBASECONTAINER>& own) {
  if (const HRESULT hr = QORHSCheckCall(flags, params, 1, 2); hr != S_OK) return hr;
  LONG code = kWBFailure;
  const SharedHandle<QORBASECONTAINER> c = WBTargetOf(params, 1, own);
  if (QORBaseContainerIsUsable(c)) {
    if (IWebBrowser2* browser = IBCGetWebBrowser2(c)) {
      // The location is read once before the refresh, so the ENTER and LEAVE lines show the same
      // URL even if the browser moves on. A failed read logs an empty URL, and SysFreeString
      // accepts null.
      BSTR location = nullptr;
      if (FAILED(browser->get_LocationURL(&location))) location = nullptr;
      const std::string shown = WBLoggedUrl(location != nullptr ? location : u"");
      SysFreeString(location);
      LogPrint("-REFRESH: [ENTER] - %s - IBC: %08X, hwnd: %08X", shown.c_str(), static_cast<unsigned>(c->id),
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(c->window)));
      VARIANT level;
      VariantInit(&level);
      level.vt = VT_I4;
      // Refresh2 takes its level as a VARIANT, so the script's number is wrapped as VT_I4; it is
      // passed on without a range check.
      level.lVal = WBIntArg(params, 0);
      if (SUCCEEDED(browser->Refresh2(&level))) code = 0;
      LogPrint("-REFRESH: [LEAVE] - %s - IBC: %08X, hwnd: %08X", shown.c_str(), static_cast<unsigned>(c->id),
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(c->window)));
      browser->Release();
    }
  }
  QORHSReturnInt(result, code);
  return S_OK;
}

HRESULT WBTravel(DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result,
               const SharedHandle<QORBASECONTAINER>& own) {
  if (const HRESULT hr = QORHSCheckCall(flags, params, 0, 1); hr != S_OK) return hr;
  LONG code = kWBFailure;
  const SharedHandle<QORBASECONTAINER> c = WBTargetOf(params, 0, own);
  // A zero from QORIBCCheckRenavigation refuses the call, Stop included, and the script gets the
  // failure code without the browser being asked.
  if (QORBaseContainerIsUsable(c) && QORIBCCheckRenavigation(c) != 0) {
    if (IWebBrowser2* browser = IBCGetWebBrowser2(c)) {
      // Stop needs no test of its own, since QORWBInvoke sends only the back, forward and stop ids
      // here.
      const HRESULT hr = id == DISPID_QORHS_WBNAVIGATEBACK      ? browser->GoBack()
                         : id == DISPID_QORHS_WBNAVIGATEFORWARD ? browser->GoForward()
                                                                : browser->Stop();
      if (SUCCEEDED(hr)) code = 0;
      browser->Release();
    }
  }
  QORHSReturnInt(result, code);
  return S_OK;
}

HRESULT WBNavigateToUrl(WORD flags, DISPPARAMS* params, VARIANT* result, const SharedHandle<QORBASECONTAINER>& own) {
  if (const HRESULT hr = QORHSCheckCall(flags, params, 1, 6); hr != S_OK) return hr;
  const UINT n = QORHSArgCount(params);
  WBText url(WBUrlArg(params, 0));
  // By count: URL [, frame [, headers [, POST data]]] [, container] [, flags].
  WBText frame(n >= 4 ? WBAnsiArg(params, 1) : nullptr);
  WBText headers(n >= 5 ? WBAnsiArg(params, 2) : nullptr);
  WBText post(n >= 6 ? WBAnsiArg(params, 3) : nullptr);
  // The flags are always last and the container second to last, so their places move with the
  // count. With four arguments, 1 is the frame, 2 the container and 3 the flags; with two,
  // argument 1 is the flags and the caller's own container navigates.
  const DWORD navFlags = n >= 2 ? static_cast<DWORD>(WBIntArg(params, n - 1)) : 0;
  const SharedHandle<QORBASECONTAINER> c = n >= 3 ? WBTargetOf(params, n - 2, own) : own;
  LONG code = kWBFailure;
  // An empty URL is turned down before the renavigation check is made. A URL argument that could
  // not be converted reads as empty too.
  if (*url.c_str() != 0 && QORBaseContainerIsUsable(c) && QORIBCCheckRenavigation(c) != 0) {
    if (SUCCEEDED(QORIBCNavigate(navFlags, frame.c_str(), url.c_str(), headers.c_str(), post.c_str(), c, c))) {
      code = 0;
    }
  }
  QORHSReturnInt(result, code);
  return S_OK;
}

// The history members take the container first when they have their
// largest count of arguments.
HRESULT WBHistory(DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result,
                const SharedHandle<QORBASECONTAINER>& own) {
  // This is the count without a container; one more argument than this means that a container
  // leads the list.
  UINT least = 1;
  if (id == DISPID_QORHS_WBADDTOHISTORYLIST) least = 4;
  if (id == DISPID_QORHS_WBREMOVEFROMHISTORYLIST) least = 2;
  if (const HRESULT hr = QORHSCheckCall(flags, params, least, least + 1); hr != S_OK) return hr;
  // Every later index is counted from here. Adding with five arguments gives first = 1: the
  // container is argument 0, the number 1, the two texts 2 and 3, and the last number 4. With four
  // arguments first is 0 and the same values sit at 0 to 3.
  const UINT first = QORHSArgCount(params) > least ? 1 : 0;
  const SharedHandle<QORBASECONTAINER> c = first == 1 ? WBTargetOf(params, 0, own) : own;
  switch (id) {
    case DISPID_QORHS_WBGETHISTORYLIST: {
      std::vector<std::u16string> lines;
      JSARRAY* list = new JSARRAY();
      // The script gets an array that starts with a status: 0 followed by one [title, URL] pair
      // per line, or just 701 when the call fails or the history is empty.
      if (ContainerTravelLog(QORTL_ENUMERATE, 0, u"", u"", &lines, static_cast<DWORD>(WBIntArg(params, first)), c) &&
          !lines.empty()) {
        QORArgListAddInt(list, 0, QORARG_END);
        for (const std::u16string& line : lines) {
          std::u16string title;
          std::u16string url;
          WBSplitHistoryLine(line, &title, &url);
          JSARRAY* pair = new JSARRAY();
          QORArgListAddBSTR(pair, title.c_str(), QORARG_END);
          QORArgListAddBSTR(pair, url.c_str(), QORARG_END);
          QORArgListAddArgList(list, pair);
          JSARRAY::Delete(pair);
        }
      } else {
        QORArgListAddInt(list, kWBNoData, QORARG_END);
      }
      WBReturnArray(result, list);
      JSARRAY::Delete(list);
      return S_OK;
    }
    case DISPID_QORHS_WBGETCOUNTFROMHISTORYLIST: {
      // A negative count means failure, while 0 is a valid count. Three entries answer [0, 3], an
      // empty history [0, 0] and a failure [2].
      const LONG count = ContainerTravelLog(QORTL_COUNT, 0, u"", u"", nullptr,
                                            static_cast<DWORD>(WBIntArg(params, first)), c);
      JSARRAY* list = new JSARRAY();
      QORArgListAddInt(list, count >= 0 ? 0 : kWBFailure, QORARG_END);
      if (count >= 0) QORArgListAddInt(list, count, QORARG_END);
      WBReturnArray(result, list);
      JSARRAY::Delete(list);
      return S_OK;
    }
    case DISPID_QORHS_WBADDTOHISTORYLIST: {
      const LONG ok = ContainerTravelLog(QORTL_ADD, WBIntArg(params, first), WBWideArg(params, first + 1),
                                         WBWideArg(params, first + 2), nullptr,
                                         static_cast<DWORD>(WBIntArg(params, first + 3)), c);
      QORHSReturnInt(result, ok ? 0 : kWBFailure);
      return S_OK;
    }
    // Only the remove id gets here, because QORWBInvoke turns away ids outside the group and
    // handles the other members itself.
    default: {
      const LONG ok = ContainerTravelLog(QORTL_REMOVE, WBIntArg(params, first), u"", u"", nullptr, 0, c);
      QORHSReturnInt(result, ok ? 0 : kWBFailure);
      return S_OK;
    }
  }
}

HRESULT WBGetCookie(WORD flags, DISPPARAMS* params, VARIANT* result) {
  if (const HRESULT hr = QORHSCheckCall(flags, params, 2, 2); hr != S_OK) return hr;
  WBText url(WBUrlArg(params, 0));
  WBText name(WBAnsiArg(params, 1));
  JSARRAY* list = new JSARRAY();
  DWORD size = 0;
  // An empty name is passed as null, which asks for the URL's cookies without picking one by name.
  const char* wanted = *name.c_str() != 0 ? name.c_str() : nullptr;
  std::string text;
  bool ok = false;
  // The first call has no buffer and only asks for the size. It may report success or fail with
  // the size filled in, so either is accepted; a failure with size 0 means there is nothing to
  // read.
  if (InternetGetCookieExA(url.c_str(), wanted, nullptr, &size, INTERNET_COOKIE_HTTPONLY, nullptr) || size > 0) {
    // The extra zero byte keeps the text terminated whatever the second call writes: a reported
    // size of 40 gives 41 bytes, and all 41 are offered as room.
    std::vector<char> buffer(static_cast<std::size_t>(size) + 1, 0);
    DWORD room = static_cast<DWORD>(buffer.size());
    // The cookies can change between the two calls. If they no longer fit, this call fails and the
    // script gets [2] instead of a cut text.
    if (InternetGetCookieExA(url.c_str(), wanted, buffer.data(), &room, INTERNET_COOKIE_HTTPONLY, nullptr)) {
      ok = true;
      text = buffer.data();
    }
  }
  QORArgListAddInt(list, ok ? 0 : kWBFailure, QORARG_END);
  if (ok) QORArgListAddString(list, text.c_str());
  WBReturnArray(result, list);
  JSARRAY::Delete(list);
  return S_OK;
}

HRESULT WBSetCookie(WORD flags, DISPPARAMS* params, VARIANT* result) {
  if (const HRESULT hr = QORHSCheckCall(flags, params, 3, 3); hr != S_OK) return hr;
  WBText url(WBUrlArg(params, 0));
  WBText name(WBAnsiArg(params, 1));
  WBText data(WBAnsiArg(params, 2));
  // With a null name the data itself has to carry the whole "name=value" text.
  const DWORD set = InternetSetCookieExA(url.c_str(), *name.c_str() != 0 ? name.c_str() : nullptr, data.c_str(),
                                         INTERNET_COOKIE_HTTPONLY, 0);
  // Only full acceptance counts as success; a cookie that was rejected or taken in another state
  // answers 2.
  QORHSReturnInt(result, set == COOKIE_STATE_ACCEPT ? 0 : kWBFailure);
  return S_OK;
}

// The cache walk seen through: every failed deletion is counted.
class WBDeletionCheck final : public QORUrlCacheWalk {
 public:
  // The wrapped cache is borrowed and must outlive this object, which holds only for one clearing
  // run.
  explicit WBDeletionCheck(QORUrlCacheWalk* cache) : cache_(cache) {}
  HANDLE FindFirst(INTERNET_CACHE_ENTRY_INFOA* info, DWORD* size) override { return cache_->FindFirst(info, size); }
  BOOL FindNext(HANDLE find, INTERNET_CACHE_ENTRY_INFOA* info, DWORD* size) override {
    return cache_->FindNext(find, info, size);
  }
  void FindClose(HANDLE find) override { cache_->FindClose(find); }
  BOOL DeleteEntry(const char* url) override {
    // The result is handed back unchanged, so the walk proceeds just as it would on the wrapped
    // cache.
    const BOOL deleted = cache_->DeleteEntry(url);
    if (!deleted) ++failures_;
    return deleted;
  }
  // Expiring gives no result to look at, so it adds nothing to the failure count.
  void ExpireCookies(const char* url) override { cache_->ExpireCookies(url); }
  int failures() const { return failures_; }

 private:
  QORUrlCacheWalk* cache_;
  int failures_ = 0;
};

HRESULT WBClearCache(DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result) {
  if (const HRESULT hr = QORHSCheckCall(flags, params, 1, 1); hr != S_OK) return hr;
  WBText pattern(WBAnsiArg(params, 0));
  QORHSReturnInt(result, QORWBClearCacheEntries(id, pattern.c_str()));
  return S_OK;
}

}  // namespace

LONG QORWBClearCacheEntries(DISPID id, const char* pattern, QORUrlCacheWalk* cache) {
  QORInetUrlCache internetCache;
  // A caller may supply its own cache walk; with null the system's Internet cache is used. Both
  // locals live until the count has been read below.
  WBDeletionCheck checked(cache != nullptr ? cache : &internetCache);
  // The other kind's pattern excludes every entry, so that kind is left alone.
  const char* const none = "-*";
  switch (id) {
    case DISPID_QORHS_WBDELETECOOKIE:
      ClearCookiesMatching(none, pattern, 0, &checked);
      break;
    case DISPID_QORHS_WBEXPIRECOOKIE:
      // The third argument alone sets expiring apart from deleting: 2 here, 0 in the other two
      // cases.
      ClearCookiesMatching(none, pattern, 2, &checked);
      break;
    case DISPID_QORHS_WBCLEARCACHE:
      // The patterns swap places here: the first selects cache entries and the second cookies, so
      // now the cookies are the kind left alone.
      ClearCookiesMatching(pattern, none, 0, &checked);
      break;
    default:
      return kWBFailure;
  }
  // One failed deletion is enough for the failure code, although other matching entries may
  // already be gone. A pattern that matches nothing answers 0.
  return checked.failures() == 0 ? 0 : kWBFailure;
}

HRESULT QORWBInvoke(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                    EXCEPINFO*, IServiceProvider*) {
  if (object == nullptr) return DISP_E_MEMBERNOTFOUND;
  // While the object is being constructed the call only registers the member names, whatever id
  // was passed, and touches neither the arguments nor a container. A new member needs an entry
  // here, in the id check below and in the dispatch after it.
  if ((object->inCallback() & QORDISPEX_CONSTRUCTING) != 0) {
    CQORDispatchEx::RegisterMember(u"QORWBRefresh", object, DISPID_QORHS_WBREFRESH, QORMEMBER_METHOD);
    CQORDispatchEx::RegisterMember(u"QORWBNavigateToURL", object, DISPID_QORHS_WBNAVIGATETOURL, QORMEMBER_METHOD);
    CQORDispatchEx::RegisterMember(u"QORWBNavigateBack", object, DISPID_QORHS_WBNAVIGATEBACK, QORMEMBER_METHOD);
    CQORDispatchEx::RegisterMember(u"QORWBNavigateForward", object, DISPID_QORHS_WBNAVIGATEFORWARD,
                                   QORMEMBER_METHOD);
    CQORDispatchEx::RegisterMember(u"QORWBNavigateStop", object, DISPID_QORHS_WBNAVIGATESTOP, QORMEMBER_METHOD);
    CQORDispatchEx::RegisterMember(u"QORWBGetHistoryList", object, DISPID_QORHS_WBGETHISTORYLIST,
                                   QORMEMBER_METHOD);
    CQORDispatchEx::RegisterMember(u"QORWBAddToHistoryList", object, DISPID_QORHS_WBADDTOHISTORYLIST,
                                   QORMEMBER_METHOD);
    CQORDispatchEx::RegisterMember(u"QORWBRemoveFromHistoryList", object, DISPID_QORHS_WBREMOVEFROMHISTORYLIST,
                                   QORMEMBER_METHOD);
    CQORDispatchEx::RegisterMember(u"QORWBGetCountFromHistoryList", object, DISPID_QORHS_WBGETCOUNTFROMHISTORYLIST,
                                   QORMEMBER_METHOD);
    CQORDispatchEx::RegisterMember(u"QORWBGetCookie", object, DISPID_QORHS_WBGETCOOKIE, QORMEMBER_METHOD);
    CQORDispatchEx::RegisterMember(u"QORWBSetCookie", object, DISPID_QORHS_WBSETCOOKIE, QORMEMBER_METHOD);
    CQORDispatchEx::RegisterMember(u"QORWBDeleteCookie", object, DISPID_QORHS_WBDELETECOOKIE, QORMEMBER_METHOD);
    CQORDispatchEx::RegisterMember(u"QORWBExpireCookie", object, DISPID_QORHS_WBEXPIRECOOKIE, QORMEMBER_METHOD);
    CQORDispatchEx::RegisterMember(u"QORWBClearCache", object, DISPID_QORHS_WBCLEARCACHE, QORMEMBER_METHOD);
    CQORDispatchEx::RegisterMember(u"QORWBEndSessions", object, DISPID_QORHS_WBENDSESSIONS, QORMEMBER_METHOD);
    return S_OK;
  }
  // Unknown ids must be sorted out here, because the last switch sends whatever it does not name
  // to WBHistory, whose own default removes an entry.
  switch (id) {
    case DISPID_QORHS_WBREFRESH:
    case DISPID_QORHS_WBNAVIGATETOURL:
    case DISPID_QORHS_WBNAVIGATEBACK:
    case DISPID_QORHS_WBNAVIGATEFORWARD:
    case DISPID_QORHS_WBNAVIGATESTOP:
    case DISPID_QORHS_WBGETHISTORYLIST:
    case DISPID_QORHS_WBADDTOHISTORYLIST:
    case DISPID_QORHS_WBREMOVEFROMHISTORYLIST:
    case DISPID_QORHS_WBGETCOUNTFROMHISTORYLIST:
    case DISPID_QORHS_WBGETCOOKIE:
    case DISPID_QORHS_WBSETCOOKIE:
    case DISPID_QORHS_WBDELETECOOKIE:
    case DISPID_QORHS_WBEXPIRECOOKIE:
    case DISPID_QORHS_WBCLEARCACHE:
    case DISPID_QORHS_WBENDSESSIONS:
      break;
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
  const SharedHandle<QORBASECONTAINER> own = GetBaseContainer(object->owner());
  // The calling object's own container must be usable even for the cookie members, which do not
  // use it, and for calls that name another container.
  if (!QORBaseContainerIsUsable(own)) return DISP_E_MEMBERNOTFOUND;
  switch (id) {
    case DISPID_QORHS_WBREFRESH:
      return WBRefresh(flags, params, result, own);
    case DISPID_QORHS_WBNAVIGATETOURL:
      return WBNavigateToUrl(flags, params, result, own);
    case DISPID_QORHS_WBNAVIGATEBACK:
    case DISPID_QORHS_WBNAVIGATEFORWARD:
    case DISPID_QORHS_WBNAVIGATESTOP:
      return WBTravel(id, flags, params, result, own);
    case DISPID_QORHS_WBGETCOOKIE:
      return WBGetCookie(flags, params, result);
    case DISPID_QORHS_WBSETCOOKIE:
      return WBSetCookie(flags, params, result);
    case DISPID_QORHS_WBDELETECOOKIE:
    case DISPID_QORHS_WBEXPIRECOOKIE:
    case DISPID_QORHS_WBCLEARCACHE:
      return WBClearCache(id, flags, params, result);
    case DISPID_QORHS_WBENDSESSIONS: {
      if (const HRESULT hr = QORHSCheckCall(flags, params, 0, 0); hr != S_OK) return hr;
      // The null handle applies the option to the whole process, not to the calling container
      // alone. The answer for a completed call is 1 here, unlike the 0 of the other members.
      InternetSetOptionA(nullptr, INTERNET_OPTION_END_BROWSER_SESSION, nullptr, 0);
      QORHSReturnInt(result, 1);
      return S_OK;
    }
    default:
      return WBHistory(id, flags, params, result, own);
  }
}

// The callback serves both the registration pass and the later calls, so it has to be set before
// an object with this group is constructed. Navigation is installed along with it because the
// members navigate through it.
void QORHSInstallBrowserGroup() {
  QORHSSetGroupCallback(QORHS_GROUP_BROWSER, QORWBInvoke);
  QORInstallNavigation();
}
