// A top-level navigation of a page of 5000 elements through the browser
// control (Navigate2, the posted load, NavigateComplete2 and DocumentComplete
// to an advised sink, the travel-log entry), next to the same page parsed
// alone (gumbo) and loaded by a bare document. The goal for the navigation
// is at most 1.5 times the bare document's load.
#include <plat/browser.h>
#include <plat/com.h>
#include <plat/user.h>
#include <plat/webbrowser.h>

#include <benchmark/benchmark.h>
#include <gumbo.h>

#include <atomic>
#include <string>

namespace {

// Three benchmarks take the same page text, built on first use and then kept, through a bare
// parser, a document and a whole browser control. The first two are handed the text directly,
// while the navigation names a URL whose scheme has a fetcher registered for it. Navigate2 only
// starts that load: the benchmark's own loop must dispatch the thread's messages until the sink's
// counters move. The sink lives on the benchmark's stack, so it is disconnected before the
// function returns.
const std::string& NavPage() {
  static const std::string page = [] {
    std::string p = "<html><head><title>bench</title></head><body>\n";
    for (int i = 0; i < 1000; ++i) {
      const std::string n = std::to_string(i);
      p += "<div id=\"d" + n + "\" class=\"row\"><span title=\"t\">cell " + n +
           "</span><b>x</b><i>y</i><a href=\"#\">link</a></div>\n";
    }
    return p + "</body></html>";
  }();
  return page;
}

void ServeBenchScheme() {
  // The URL is ignored, so any address in this scheme yields the page. Copying the text into bytes
  // is part of the time of a fetch.
  plat::browser::SetSchemeFetcher(u"benchnav", [](const std::u16string&, std::string& bytes, std::string& mime) {
    bytes = NavPage();
    mime = "text/html";
    return true;
  });
}

// Counts the completed top-level documents.
class CompleteSink final : public IDispatch {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (riid != IID_IUnknown && riid != IID_IDispatch && riid != DIID_DWebBrowserEvents2) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = static_cast<IDispatch*>(this);
    return S_OK;
  }
  // The counts are constants because the sink is a local variable: no Release may delete it.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  // The arguments are not read, so an event is not tied to a URL or frame. That is enough for a
  // page without frames, loaded one at a time.
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    if (id == DISPID_DOCUMENTCOMPLETE) ++completed;
    if (id == DISPID_NAVIGATEERROR) ++failed;
    return S_OK;
  }
  int completed = 0;
  int failed = 0;
};

void BM_ParseAlone(benchmark::State& state) {
  const std::string& page = NavPage();
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  for (auto _ : state) {
    GumboOutput* out = gumbo_parse_with_options(&options, page.data(), page.size());
    benchmark::DoNotOptimize(out);
    // Freeing the tree is timed together with the parse.
    gumbo_destroy_output(&options, out);
  }
}
BENCHMARK(BM_ParseAlone)->Unit(benchmark::kMillisecond);

void BM_DocumentLoad(benchmark::State& state) {
  CoInitialize(nullptr);
  for (auto _ : state) {
    // A new document for each pass puts its construction and destruction inside the measured time.
    plat::browser::Document doc;
    doc.LoadBytes(NavPage(), u"benchnav:page");
    benchmark::DoNotOptimize(doc.ReadyState());
  }
  CoUninitialize();
}
BENCHMARK(BM_DocumentLoad)->Unit(benchmark::kMillisecond);

void BM_TopLevelNavigation(benchmark::State& state) {
  CoInitialize(nullptr);
  plat::browser::RegisterBrowserClasses();
  ServeBenchScheme();
  MSG m;
  // Peeking without removing gives the thread its message queue before a load is posted to it.
  PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);
  IWebBrowser2* browser = nullptr;
  CoCreateInstance(CLSID_WebBrowser, nullptr, CLSCTX_INPROC_SERVER, IID_IWebBrowser2,
                   reinterpret_cast<void**>(&browser));
  if (browser == nullptr) {
    state.SkipWithError("no browser control");
    CoUninitialize();
    return;
  }
  CompleteSink sink;
  IConnectionPointContainer* cpc = nullptr;
  IConnectionPoint* point = nullptr;
  DWORD cookie = 0;
  browser->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc));
  cpc->FindConnectionPoint(DIID_DWebBrowserEvents2, &point);
  cpc->Release();
  point->Advise(static_cast<IDispatch*>(&sink), &cookie);
  VARIANT url;
  VariantInit(&url);
  url.vt = VT_BSTR;
  url.bstrVal = SysAllocString(u"benchnav:page");
  for (auto _ : state) {
    // The sum lets either outcome end the wait: with 3 completed and 0 failed before, the loop
    // stops once the sum is 4.
    const int before = sink.completed + sink.failed;
    browser->Navigate2(&url, nullptr, nullptr, nullptr, nullptr);
    // The load is posted to this thread; its events end the turn.
    for (long idle = 0; sink.completed + sink.failed == before && idle < 1000000;) {
      // A dispatched message resets idle, so the limit is a million empty peeks in a row, not a
      // total. The loop spins without sleeping, which keeps sleep delays out of the result.
      if (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
        DispatchMessageA(&m);
        idle = 0;
      } else {
        ++idle;
      }
    }
    if (sink.completed + sink.failed == before) {
      state.SkipWithError("the navigation did not finish");
      break;
    }
  }
  // A failed load also ends the wait above, so it is reported here.
  if (sink.failed > 0) state.SkipWithError("the page did not load");
  VariantClear(&url);
  point->Unadvise(cookie);
  point->Release();
  IOleObject* ole = nullptr;
  if (SUCCEEDED(browser->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&ole)))) {
    ole->Close(OLECLOSE_NOSAVE);
    ole->Release();
  }
  browser->Release();
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
  // The fetcher is replaced only after the remaining messages are dispatched, since one of them
  // could still ask for the page.
  plat::browser::SetSchemeFetcher(u"benchnav", nullptr);
  CoUninitialize();
}
BENCHMARK(BM_TopLevelNavigation)->Unit(benchmark::kMillisecond);

}  // namespace
