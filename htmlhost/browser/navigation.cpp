// Navigation and the travel log of a container's browser (see navigation.h).
#include "htmlhost/browser/navigation.h"

#include "core/comptr.h"
#include "core/wbflags.h"
#include "htmlhost/renderer.h"
#include "ui/container_record.h"
#include "ui/registered_messages.h"
#include "ui/window_events.h"

#include <plat/heap.h>
#include <plat/ole.h>
#include <plat/thread.h>
#include <plat/user.h>

#include <cstring>
#include <memory>

namespace {

// A queued navigation: the container handles keep their records alive until
// the router has run it.
struct NavQueuedNavigation {
  SharedHandle<QORBASECONTAINER> container;
  SharedHandle<QORBASECONTAINER> secondContainer;
  // The texts are copies, because the caller's pointers need not outlive the call that posts the
  // request. A null argument is stored as an empty string, which QORIBCNavigate treats the same as
  // null.
  std::string url;
  std::string targetFrame;
  std::string headers;
  std::string postData;
  DWORD flags = 0;
};

// A travel-log operation sent to the container's thread.
struct NavTravelLogRequest {
  LONG operation = 0;
  SharedHandle<QORBASECONTAINER> container;
  LONG offset = 0;
  std::u16string first;
  std::u16string second;
  std::vector<std::u16string>* list = nullptr;
  DWORD number = 0;
  // Filled in by NavOnTravelLogRequest. It is kept apart from the message's own answer, so a
  // result of 0 or -1 can be told from a request that no handler ran.
  LONG result = 0;
};

bool NavOnContainerThread(const SharedHandle<QORBASECONTAINER>& c) {
  // For a window that no longer exists the thread id is 0, which matches no running thread. The
  // caller then takes the message route and gets its failure value there.
  return GetWindowThreadProcessId(c->window, nullptr) == GetCurrentThreadId();
}

VARIANT NavBstrVariant(const char* text) {
  VARIANT v;
  VariantInit(&v);
  if (text != nullptr && *text != 0) {
    // Each byte becomes the UTF-16 unit of the same value, with no code page applied: byte 0xE9
    // gives U+00E9. Reading through unsigned char matters, since a signed char would extend 0xE9
    // to 0xFFE9. A null or empty text skips this and leaves the variant empty.
    const std::u16string wide = [&] {
      std::u16string w;
      for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) w += char16_t(*p);
      return w;
    }();
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(wide.c_str());
  }
  return v;
}

// The returned log carries its own reference, which the caller must release. The browser's
// reference is left alone, so the caller may drop it as soon as this returns.
ITravelLogStg* NavTravelLogOf(IWebBrowser2* browser) {
  IServiceProvider* services = nullptr;
  if (browser == nullptr ||
      FAILED(browser->QueryInterface(IID_IServiceProvider, reinterpret_cast<void**>(&services))) ||
      services == nullptr) {
    return nullptr;
  }
  ITravelLogStg* log = nullptr;
  if (FAILED(services->QueryService(IID_ITravelLogStg, IID_ITravelLogStg, reinterpret_cast<void**>(&log)))) {
    log = nullptr;
  }
  services->Release();
  return log;
}

std::u16string NavTakeTaskText(LPOLESTR text) {
  // The text is COM task memory that passes to this function, so it is copied before being freed
  // and must not be used by the caller afterwards.
  std::u16string out = text != nullptr ? std::u16string(text) : std::u16string();
  if (text != nullptr) CoTaskMemFree(text);
  return out;
}

// The operation on the container's own thread.
LONG NavTravelLogHere(NavTravelLogRequest* r) {
  if (!QORBaseContainerIsUsable(r->container)) return 0;
  IWebBrowser2* browser = IBCGetWebBrowser2(r->container);
  ITravelLogStg* log = NavTravelLogOf(browser);
  if (browser != nullptr) browser->Release();
  // The count fails as -1 because 0 is a valid count; the other operations use 0 for failure.
  if (log == nullptr) return r->operation == QORTL_COUNT ? -1 : 0;
  LONG answer = 0;
  switch (r->operation) {
    case QORTL_ENUMERATE: {
      IEnumTravelLogEntry* entries = nullptr;
      if (SUCCEEDED(log->EnumEntries(r->number, &entries)) && entries != nullptr) {
        ITravelLogEntry* entry = nullptr;
        ULONG fetched = 0;
        while (entries->Next(1, &entry, &fetched) == S_OK && fetched == 1 && entry != nullptr) {
          LPOLESTR title = nullptr;
          LPOLESTR url = nullptr;
          if (FAILED(entry->GetTitle(&title))) title = nullptr;
          if (FAILED(entry->GetURL(&url))) url = nullptr;
          // A title of 4 units and an address of 20 give a line of 30, as the quotes, comma and
          // blank add 6. A line over the limit below loses its end, including the closing quote.
          std::u16string line = u"\"" + NavTakeTaskText(title) + u"\", \"" + NavTakeTaskText(url) + u"\"";
          if (line.size() > 2309) line.resize(2309);
          if (r->list != nullptr) r->list->push_back(line);
          entry->Release();
          entry = nullptr;
        }
        entries->Release();
      }
      answer = r->list != nullptr && !r->list->empty() ? 1 : 0;
      break;
    }
    case QORTL_ADD: {
      ITravelLogEntry* at = nullptr;
      // Offsets count from the current entry: 0 is the current one, negative values go back and
      // positive ones forward. Without an entry at that place nothing is added and the answer
      // stays 0.
      if (SUCCEEDED(log->GetRelativeEntry(static_cast<int>(r->offset), &at)) && at != nullptr) {
        ITravelLogEntry* made = nullptr;
        // CreateEntry takes the address before the title, hence second before first. A number of 0
        // puts the new entry before the one found, any other number after it.
        answer = log->CreateEntry(r->second.c_str(), r->first.c_str(), at, r->number == 0 ? TRUE : FALSE, &made) ==
                         S_OK
                     ? 1
                     : 0;
        if (made != nullptr) made->Release();
        at->Release();
      }
      break;
    }
    case QORTL_REMOVE: {
      ITravelLogEntry* at = nullptr;
      if (SUCCEEDED(log->GetRelativeEntry(static_cast<int>(r->offset), &at)) && at != nullptr) {
        answer = log->RemoveEntry(at) == S_OK ? 1 : 0;
        at->Release();
      }
      break;
    }
    case QORTL_COUNT: {
      DWORD count = 0;
      answer = SUCCEEDED(log->GetCount(r->number, &count)) ? static_cast<LONG>(count) : -1;
      break;
    }
    default:
      break;
  }
  log->Release();
  return answer;
}

LRESULT NavOnNavigateQueued(HWND, WPARAM, LPARAM lParam) {
  // Takes over the request that QORIBCNavigateAsync gave up when posting, so it is freed on every
  // way out of the handler.
  std::unique_ptr<NavQueuedNavigation> r(reinterpret_cast<NavQueuedNavigation*>(lParam));
  if (r == nullptr) return 0;
  // WB_ASYNC has to be off here, or the navigation would be queued again instead of run.
  return QORIBCNavigate(r->flags & ~WB_ASYNC, r->targetFrame.c_str(), r->url.c_str(), r->headers.c_str(),
                        r->postData.c_str(), r->container, r->secondContainer);
}

LRESULT NavOnTravelLogRequest(HWND, WPARAM, LPARAM lParam) {
  auto* r = reinterpret_cast<NavTravelLogRequest*>(lParam);
  if (r == nullptr) return 0;
  r->result = NavTravelLogHere(r);
  return 1;
}

}  // namespace

IWebBrowser2* IBCGetWebBrowser2(const SharedHandle<QORBASECONTAINER>& container) {
  if (!QORBaseContainerIsUsable(container) || container->renderer == nullptr) return nullptr;
  // Any thread takes the browser from the global interface table.
  return static_cast<IWebBrowser2*>(GITGetWebBrowser(container->renderer->BrowserCookie()));
}

LONG QORIBCNavigate(DWORD flags, const char* targetFrame, const char* url, const char* headers, const char* postData,
                    const SharedHandle<QORBASECONTAINER>& container,
                    const SharedHandle<QORBASECONTAINER>& secondContainer) {
  if (!container.HasObject() || container->id == 0 || url == nullptr || *url == 0) return 0;
  if ((flags & WB_ASYNC) != 0) {
    return QORIBCNavigateAsync(url, targetFrame, headers, postData, flags & ~WB_ASYNC, container, secondContainer);
  }
  VARIANT target = NavBstrVariant(url);
  VARIANT navFlags;
  VariantInit(&navFlags);
  navFlags.vt = VT_UI4;
  navFlags.ulVal = 0;  // the caller's flag bits are not the browser's
  VARIANT frame = NavBstrVariant(targetFrame);
  VARIANT head = NavBstrVariant(headers);
  VARIANT post;
  VariantInit(&post);
  if (postData != nullptr && *postData != 0) {
    // The length ends at the first zero byte, so only text can be posted: "a=1&b=2" becomes an
    // array of 7 bytes.
    const ULONG n = static_cast<ULONG>(std::strlen(postData));
    if (SAFEARRAY* bytes = SafeArrayCreateVector(VT_UI1, 0, n)) {
      void* data = nullptr;
      if (SUCCEEDED(SafeArrayAccessData(bytes, &data))) {
        std::memcpy(data, postData, n);
        SafeArrayUnaccessData(bytes);
      }
      post.vt = VT_ARRAY | VT_UI1;
      post.parray = bytes;
    }
  }
  LONG answer = 1;
  if (IWebBrowser2* browser = IBCGetWebBrowser2(container)) {
    answer = browser->Navigate2(&target, &navFlags, &frame, &post, &head);
    browser->Release();
  }
  // Clearing the variants frees the strings and the byte array made above, so this must come after
  // Navigate2 and also run when there was no browser.
  VariantClear(&target);
  VariantClear(&frame);
  VariantClear(&head);
  VariantClear(&post);
  return answer;
}

LONG QORIBCNavigateAsync(const char* url, const char* targetFrame, const char* headers, const char* postData,
                         DWORD flags, const SharedHandle<QORBASECONTAINER>& container,
                         const SharedHandle<QORBASECONTAINER>& secondContainer) {
  if (!container.HasObject()) return 0;
  auto r = std::make_unique<NavQueuedNavigation>();
  r->container = container;
  r->secondContainer = secondContainer;
  r->url = url != nullptr ? url : "";
  r->targetFrame = targetFrame != nullptr ? targetFrame : "";
  r->headers = headers != nullptr ? headers : "";
  r->postData = postData != nullptr ? postData : "";
  r->flags = flags;
  // Ownership moves to the window's thread only if the post succeeds; otherwise the unique_ptr
  // frees the request. The handler may already have deleted the request when release() runs, which
  // is harmless because release() only forgets the pointer.
  if (PostMessageA(container->window, QORMessageId(QORMsg::NavigateAsynch), 0,
                   reinterpret_cast<LPARAM>(r.get()))) {
    r.release();
  }
  return 0;
}

LONG ContainerTravelLog(LONG operation, LONG offset, const std::u16string& first, const std::u16string& second,
                        std::vector<std::u16string>* list, DWORD number,
                        const SharedHandle<QORBASECONTAINER>& container) {
  if (!QORBaseContainerIsUsable(container)) return operation == QORTL_COUNT ? -1 : 0;
  NavTravelLogRequest r;
  r.operation = operation;
  r.container = container;
  r.offset = offset;
  r.first = first;
  r.second = second;
  r.list = list;
  r.number = number;
  // On the container's own thread the request runs directly, without needing the handler that
  // QORInstallNavigation sets up.
  if (NavOnContainerThread(container)) return NavTravelLogHere(&r);
  DWORD_PTR answer = 0;
  // The request lives on this stack and is passed by address, to be read and answered while the
  // sender waits. A hung window ends the wait, and an answer other than 1 means the handler did
  // not run; both give the failure value.
  if (!SendMessageTimeoutA(container->window, QORMessageId(QORMsg::WBHistory), 0, reinterpret_cast<LPARAM>(&r),
                           SMTO_ABORTIFHUNG | SMTO_NOTIMEOUTIFNOTHUNG, 0, &answer) ||
      answer != 1) {
    return operation == QORTL_COUNT ? -1 : 0;
  }
  return r.result;
}

void QORInstallNavigation() {
  // Both handlers must be in place before other threads use this code: a queued navigation is run
  // and freed only by its handler, and a travel-log request without one just fails.
  QORSetMessageHandler(QORMsg::NavigateAsynch, NavOnNavigateQueued);
  QORSetMessageHandler(QORMsg::WBHistory, NavOnTravelLogRequest);
}
