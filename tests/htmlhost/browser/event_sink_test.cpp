// The container's answers to its browser's events: the state word through a
// navigation, the page functions called for loads, errors, new windows and
// closing, and the browser-window events of containers registered as
// browsers.
#include "htmlhost/browser/event_sink.h"

#include "core/log.h"
#include "core/msgloop.h"
#include "htmlhost/container_control.h"
#include "htmlhost/members/qorhs_window_group.h"
#include "ui/container_record.h"
#include "ui/message_box_layout.h"
#include "ui/message_box_window.h"
#include "ui/registered_messages.h"
#include "ui/window_records.h"
#include "ui/window_procs.h"

#include <gtest/gtest.h>

#include <plat/stdctl.h>
#include <plat/user.h>
#include <plat/testing/user.h>
#include <plat/webbrowser.h>

#include <string>
#include <vector>

#include "tests/htmlhost/container_fixture.h"

namespace {

// Records every page function the sink calls, in order, with its arguments.
const char kRecorder[] =
    "<html><script>var log = [];\n"
    "function rec(name, args) { log.push(name + '(' + Array.prototype.join.call(args, ',') + ')'); }\n"
    "var names = ['QOROnBeforeNavigation', 'QOROnNavigationComplete', 'QOROnContainerReady',\n"
    "  'QOROnDocumentComplete', 'QOROnWBTaskBegin', 'QOROnWBTaskComplete', 'QOROnWBTaskProgress',\n"
    "  'QOROnWBTitleChange', 'QOROnWBNavigationBack', 'QOROnWBNavigationForward', 'QOROnWBVisible',\n"
    "  'QOROnWBClose', 'QOROnOpenedDocumentComplete', 'QOROnOpenedContainerReady', 'QOROnChildContainerReady',\n"
    "  'QOROnChildDocumentComplete'];\n"
    "for (var i = 0; i < names.length; ++i) (function (n) { window[n] = function () { rec(n, arguments); }; })(names[i]);\n"
    "var errorAnswer = 0, newWindowAnswer = null;\n"
    "function QOROnNavigationError() { rec('QOROnNavigationError', arguments); return errorAnswer; }\n"
    "function QOROnWBNewWindow() { rec('QOROnWBNewWindow', arguments); return newWindowAnswer; }\n"
    "</script><body><title>T</title></body></html>";

// The arguments of one event, given in the event's own order and kept in
// DISPPARAMS order (last first); Cancel is a by-reference flag.
class EventArgs {
 public:
  EventArgs& Text(const std::u16string& s) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(s.c_str());
    values_.push_back(v);
    return *this;
  }
  EventArgs& Long(LONG n) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = n;
    values_.push_back(v);
    return *this;
  }
  EventArgs& Bool(bool b) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BOOL;
    v.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
    values_.push_back(v);
    return *this;
  }
  EventArgs& Empty() {
    VARIANT v;
    VariantInit(&v);
    values_.push_back(v);
    return *this;
  }
  EventArgs& Cancel() {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BYREF | VT_BOOL;
    v.pboolVal = &cancel_;
    values_.push_back(v);
    return *this;
  }
  EventArgs& OutDispatch() {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BYREF | VT_DISPATCH;
    v.ppdispVal = &out_;
    values_.push_back(v);
    return *this;
  }
  DISPPARAMS* Params() {
    reversed_.assign(values_.rbegin(), values_.rend());
    params_ = DISPPARAMS{reversed_.data(), nullptr, static_cast<UINT>(reversed_.size()), 0};
    return &params_;
  }
  bool Cancelled() const { return cancel_ != VARIANT_FALSE; }
  void SetCancel(bool c) { cancel_ = c ? VARIANT_TRUE : VARIANT_FALSE; }
  ~EventArgs() {
    for (VARIANT& v : values_) {
      if (v.vt == VT_BSTR) VariantClear(&v);
    }
    if (out_ != nullptr) out_->Release();
  }

 private:
  std::vector<VARIANT> values_, reversed_;
  DISPPARAMS params_{};
  VARIANT_BOOL cancel_ = VARIANT_FALSE;
  IDispatch* out_ = nullptr;
};

class EventSinkTest : public BrowserContainerTest {
 protected:
  // Sends one event to the container's sink.
  static void Send(HWND w, DISPID id, EventArgs& args, bool top = true) {
    EXPECT_EQ(IBCHandleBrowserEvent(GetWindowContainer(w), id, args.Params(), top), S_OK);
  }
  static void Before(HWND w, const std::u16string& url, const std::u16string& headers = u"", bool top = true) {
    EventArgs a;
    a.Empty().Text(url).Long(0).Text(u"").Empty().Text(headers).Cancel();
    Send(w, DISPID_BEFORENAVIGATE2, a, top);
  }
  static void UrlEvent(HWND w, DISPID id, const std::u16string& url, bool top = true) {
    EventArgs a;
    a.Empty().Text(url);
    Send(w, id, a, top);
  }
  static DWORD State(HWND w) { return GetWindowContainer(w)->state.load(); }
  // The page's log since the last call (queued calls run first).
  static std::string TakeLog(HWND w) {
    Pump();
    const std::string s = Eval(w, u"log.join(' ')");
    Eval(w, u"log = []; ''");
    return s;
  }
};

// A real load: the browser control's events reach the sink, which leaves
// the state word of a "qor:" and of a web container.
TEST_F(EventSinkTest, LoadLeavesTheStateWordAndCallsThePage) {
  const struct {
    DWORD flags;
    DWORD state;
    const char* readyName;
    const char* otherName;
  } kCases[] = {
      {kQor, 0x80001E1, "QOROnContainerReady(", "QOROnDocumentComplete("},
      {WB_MAINWINDOW, 0x8000181, "QOROnDocumentComplete(", "QOROnContainerReady("},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.flags);
    HWND w = Open(kRecorder, k.flags);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(State(w), k.state);
    const std::string log = TakeLog(w);
    EXPECT_NE(log.find(std::string(k.readyName)), std::string::npos) << log;
    EXPECT_EQ(log.find(std::string(k.otherName)), std::string::npos) << log;
    // The document calls carry (URL, top level).
    EXPECT_NE(log.find(",true)"), std::string::npos) << log;
    DestroyWindow(w);
  }
}

TEST_F(EventSinkTest, StateWordThroughANavigation) {
  HWND w = Open(kRecorder);
  ASSERT_NE(w, nullptr);
  TakeLog(w);
  SharedHandle<QORBASECONTAINER> c = GetWindowContainer(w);
  // Registration belongs to the container, not to the page.
  c->state.fetch_or(QORIBC_REGISTEREDASBROWSER);
  Before(w, u"qor:/next.html");
  EXPECT_EQ(State(w) & ~QORIBC_KEPTBITS, 0x80u);
  EXPECT_NE(State(w) & QORIBC_REGISTEREDASBROWSER, 0u);
  c->state.fetch_and(~QORIBC_REGISTEREDASBROWSER);
  UrlEvent(w, DISPID_NAVIGATECOMPLETE2, u"qor:/next.html");
  EXPECT_EQ(State(w), 0x180u);
  UrlEvent(w, DISPID_DOCUMENTCOMPLETE, u"qor:/next.html");
  EXPECT_EQ(State(w), 0x80001E1u);
  // A frame completing later: no second ready call.
  UrlEvent(w, DISPID_DOCUMENTCOMPLETE, u"qor:/frame.html", false);
  EXPECT_EQ(State(w), 0x80001E1u);
  const std::string log = TakeLog(w);
  EXPECT_EQ(log,
            "QOROnContainerReady(qor:/next.html,true) "
            "QOROnBeforeNavigation(qor:/next.html,,,,false,true) "
            "QOROnNavigationComplete(qor:/next.html,false,true)");
  // A fragment keeps the state; the navigation is still reported.
  Before(w, u"qor:/next.html#part");
  EXPECT_EQ(State(w), 0x80001E1u);
  EXPECT_EQ(TakeLog(w), "QOROnBeforeNavigation(qor:/next.html#part,,,,false,true)");
  // The no-event pragma: no call, no change.
  Before(w, u"qor:/other.html", u"X-A: 1\r\nQORHS-QORPragma: navigation-noevent\r\n");
  EXPECT_EQ(State(w), 0x80001E1u);
  EXPECT_EQ(TakeLog(w), "");
  DestroyWindow(w);
}

// A page moving to a fragment of itself: the state word and the page stay,
// no second ready call.
TEST_F(EventSinkTest, FragmentNavigationOfAPageKeepsTheState) {
  HWND w = Open(kRecorder);
  ASSERT_NE(w, nullptr);
  TakeLog(w);
  ASSERT_EQ(State(w), 0x80001E1u);
  Eval(w, u"window.kept = 'yes'; location.href = location.href + '#part'; ''");
  const std::string log = TakeLog(w);
  EXPECT_EQ(State(w), 0x80001E1u);
  EXPECT_EQ(Eval(w, u"window.kept + ' ' + location.hash"), "yes #part");
  const std::string url = Eval(w, u"location.href");
  ASSERT_GT(url.size(), 5u);
  EXPECT_EQ(url.substr(url.size() - 5), "#part");
  EXPECT_EQ(log, "QOROnBeforeNavigation(" + url + ",,,,false,true) QOROnNavigationComplete(" + url + ",false,true)");
  DestroyWindow(w);
}

TEST_F(EventSinkTest, WebContainerHearsOfEveryCompletedDocument) {
  HWND w = Open(kRecorder, WB_MAINWINDOW);
  ASSERT_NE(w, nullptr);
  TakeLog(w);
  Before(w, u"http://h.test/");
  UrlEvent(w, DISPID_NAVIGATECOMPLETE2, u"http://h.test/");
  UrlEvent(w, DISPID_DOCUMENTCOMPLETE, u"http://h.test/f.html", false);
  UrlEvent(w, DISPID_DOCUMENTCOMPLETE, u"http://h.test/");
  EXPECT_EQ(State(w), 0x8000181u);
  const std::string log = TakeLog(w);
  EXPECT_NE(log.find("QOROnDocumentComplete(http://h.test/f.html,false) QOROnDocumentComplete(http://h.test/,true)"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("QOROnContainerReady"), std::string::npos) << log;
  DestroyWindow(w);
}

TEST_F(EventSinkTest, NavigationErrors) {
  CaptureLog();
  // Application content: logged without query or fragment, marked, cancelled.
  HWND w = Open(kRecorder);
  ASSERT_NE(w, nullptr);
  TakeLog(w);
  {
    EventArgs a;
    a.Empty().Text(u"qor:/missing.html?token=secret#x").Text(u"").Long(404).Cancel();
    Send(w, DISPID_NAVIGATEERROR, a);
    EXPECT_TRUE(a.Cancelled());
  }
  EXPECT_NE(GetPropA(GetBrowserControlWindow(w), "QORCNAVIGATIONERROR"), nullptr);
  EXPECT_NE(LinesWith("NAVIGATEERROR: Navigation Error - URL: \"qor:/missing.html\", StatusCode: 404"), "");
  EXPECT_EQ(LinesWith("secret"), "");
  EXPECT_EQ(TakeLog(w), "");
  // The next page clears the mark.
  Before(w, u"qor:/next.html");
  EXPECT_EQ(GetPropA(w, "QORCNAVIGATIONERROR"), nullptr);
  DestroyWindow(w);
  // Web content: the page decides whether the error page shows.
  HWND web = Open(kRecorder, WB_MAINWINDOW);
  ASSERT_NE(web, nullptr);
  TakeLog(web);
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel);
    Eval(web, cancel ? u"errorAnswer = 0x2002; ''" : u"errorAnswer = 0; ''");
    EventArgs a;
    a.Empty().Text(u"http://h.test/x").Text(u"main").Long(-2146697211).Cancel();
    a.SetCancel(true);  // cleared first
    Send(web, DISPID_NAVIGATEERROR, a);
    EXPECT_EQ(a.Cancelled(), cancel);
    EXPECT_EQ(TakeLog(web), "QOROnNavigationError(http://h.test/x,main,2148270085,true)");
  }
  DestroyWindow(web);
  ReleaseLog();
}

TEST_F(EventSinkTest, NewWindowThirdToFifthArguments) {
  const struct {
    DWORD flags;
    bool tab, initiated, requested;
  } kCases[] = {
      {0, false, false, false},
      {0x40000, false, false, false},           // suggest window
      {0x80000, true, false, false},            // suggest tab
      {0x20000 | 0x40000, true, false, false},  // force tab beats suggest window
      {0x10000 | 0x80000, false, false, false}, // force window beats suggest tab
      {0x10000 | 0x20000, true, false, false},  // force tab is tested last
      {0x2, false, true, false},                // user initiated
      {0x80, false, true, true},                // user requested
      {0x2 | 0x40000, false, true, false},
  };
  for (const auto& k : kCases) {
    const NewWindowKind kind = NewWindow3Kind(k.flags);
    EXPECT_EQ(kind.tab, k.tab) << std::hex << k.flags;
    EXPECT_EQ(kind.userInitiated, k.initiated) << std::hex << k.flags;
    EXPECT_EQ(kind.userRequested, k.requested) << std::hex << k.flags;
  }
}

TEST_F(EventSinkTest, NewWindowNotPlacedInAContainerStaysCancelled) {
  HWND w = Open(kRecorder);
  ASSERT_NE(w, nullptr);
  TakeLog(w);
  {
    EventArgs a;
    a.OutDispatch().Cancel().Long(0x40000 | 0x2).Text(u"qor:/page.html").Text(u"http://h.test/pop");
    Send(w, DISPID_NEWWINDOW3, a);
    EXPECT_TRUE(a.Cancelled());
  }
  EXPECT_EQ(TakeLog(w), "QOROnWBNewWindow(,,false,true,false)");
  {
    EventArgs a;
    a.OutDispatch().Cancel();
    Send(w, kSinkNewWindow2, a);
    EXPECT_TRUE(a.Cancelled());
  }
  EXPECT_EQ(TakeLog(w), "QOROnWBNewWindow(,,true,false,false)");
  DestroyWindow(w);
}

// window.open in a page: the container's popup blocker decides before any
// event; with it off the page's QOROnWBNewWindow places the window in
// another container, which becomes a browser showing web content.
TEST_F(EventSinkTest, WindowOpenThroughThePopupBlockerIntoAnotherContainer) {
  HWND w = Open(kRecorder);
  ASSERT_NE(w, nullptr);
  WritePage("<html><head><title>Two</title></head><body></body></html>", "two.html");
  HWND other = OpenPage("other", WritePage("<html><head><title>Other</title></head></html>", "other.html"));
  ASSERT_NE(other, nullptr);
  SharedHandle<QORBASECONTAINER> c = GetWindowContainer(w);
  SharedHandle<QORBASECONTAINER> target = GetWindowContainer(other);
  TakeLog(w);
  // Blocked (the blocker starts on): nothing is asked, nothing opens.
  ASSERT_EQ(c->popupBlocker, 1);
  EXPECT_EQ(Eval(w, u"String(window.open('two.html'))"), "null");
  EXPECT_EQ(TakeLog(w), "");
  // Allowed, but the page places the window nowhere.
  c->popupBlocker = 0;
  EXPECT_EQ(Eval(w, u"String(window.open('two.html', '', 'width=300'))"), "null");
  EXPECT_EQ(TakeLog(w), "QOROnWBNewWindow(,,false,false,false)");
  EXPECT_EQ(target->flags & WB_ALLOWSRENAVIGATION, 0u);
  // Placed in the other container.
  SetGlobal(w, u"newWindowAnswer", static_cast<IDispatchEx*>(target->external));
  EXPECT_EQ(Eval(w, u"typeof window.open('two.html', '', 'left=10, top=20,width=300px,Height=200')"), "object");
  // The opener hears of the opened window's completed document.
  const std::string opened = TakeLog(w);
  EXPECT_EQ(opened.rfind("QOROnWBNewWindow(,,false,false,false) QOROnOpenedDocumentComplete(", 0), 0u) << opened;
  EXPECT_NE(opened.find("two.html,true)"), std::string::npos) << opened;
  EXPECT_EQ(target->flags & WB_ALLOWSQOR, 0u);
  EXPECT_NE(target->flags & WB_ALLOWSRENAVIGATION, 0u);
  EXPECT_NE(target->state.load() & QORIBC_REGISTEREDASBROWSER, 0u);
  EXPECT_EQ(Eval(other, u"document.title"), "Two");
  // The opened page sees the opener's window.
  EXPECT_EQ(Eval(other, u"typeof opener + ' ' + opener.document.title"), "object T");
  // The features reach the container window through the window-setting
  // events of its browser.
  RECT r{};
  GetWindowRect(other, &r);
  EXPECT_EQ(r.left, 10);
  EXPECT_EQ(r.top, 20);
  EXPECT_EQ(r.right - r.left, 300);
  EXPECT_EQ(r.bottom - r.top, 200);
  DestroyWindow(other);
  DestroyWindow(w);
}

// The page of a named "qor:" container finds its window named after the
// container unless it has a name; a web container names nothing.
TEST_F(EventSinkTest, AnUnnamedPageWindowTakesTheContainersName) {
  const std::string path = WritePage("<html><script>var early = window.name;</script></html>", "named.html");
  struct Case {
    DWORD flags;
    const char* name;
  } cases[] = {{kQor, "winA"}, {WB_MAINWINDOW, ""}};
  for (const Case& k : cases) {
    ASSERT_TRUE(QORIBCCreate("winA", "t", path.c_str(), -16384, -16384, 0, 0, nullptr, k.flags));
    HWND w = QORIBCLastWindow();
    Pump();
    EXPECT_EQ(Eval(w, u"early + '|' + window.name"), std::string(k.name) + "|" + k.name);
    DestroyWindow(w);
    Pump();
  }
  // A window that has a name keeps it when its page changes.
  ASSERT_TRUE(QORIBCCreate("winB", "t", path.c_str(), -16384, -16384, 0, 0, nullptr, kQor));
  HWND w = QORIBCLastWindow();
  Pump();
  EXPECT_EQ(Eval(w, u"window.name = 'mine'; location.reload(); early"), "winB");
  EXPECT_TRUE(qorhs::testing::StepUntil([&] { return Eval(w, u"early") == "mine"; }, [] { Pump(); }));
  DestroyWindow(w);
}

// A container inside another's page: its parent hears when it is ready.
TEST_F(EventSinkTest, TheParentContainerHearsOfItsChildsReadyPage) {
  HWND w = Open(kRecorder);
  ASSERT_NE(w, nullptr);
  const std::string child = WritePage("<html><body>child</body></html>", "child.html");
  TakeLog(w);
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "EventSinkChildHost";
  RegisterClassExA(&wc);
  HWND host = CreateWindowExA(0, "EventSinkChildHost", "", WS_CHILD | WS_VISIBLE, 0, 0, 100, 100, w, nullptr, nullptr,
                              nullptr);
  ASSERT_NE(host, nullptr);
  SharedHandle<QORBASECONTAINER> parent = GetWindowContainer(w);
  SharedHandle<QORBASECONTAINER> made =
      AttachContainerWindow(host, parent, parent, 0, "kid", child.c_str(), nullptr, "", "", kQor, 0);
  ASSERT_TRUE(made.HasObject());
  ASSERT_TRUE(qorhs::testing::StepUntil([&] { return Eval(host, u"document.body.innerText") == "child"; }, [] { Pump(); }));
  Pump();
  const std::string log = TakeLog(w);
  EXPECT_EQ(log.rfind("QOROnChildContainerReady(", 0), 0u) << log;
  EXPECT_NE(log.find("child.html,true)"), std::string::npos) << log;
  EXPECT_EQ(log.find("QOROnOpened"), std::string::npos) << log;
  made.Release();
  DestroyWindow(host);
  DestroyWindow(w);
}

// QORContainer.Quit asks the page of a container registered as a browser
// whether it may go: its onbeforeunload text goes to the user, whose Cancel
// keeps the page.
TEST_F(EventSinkTest, QuitAsksThePageOfABrowserContainer) {
  // The question opens the container's message box: its classes are needed
  // (the fixture's own "QORHS Window" stays).
  QORRegisterWindowClasses(nullptr, QORHSWindowProc, [](const WNDCLASSEXA* wc) -> ATOM {
    return std::string(wc->lpszClassName) == "QORHS Window" ? ATOM{1} : RegisterClassExA(wc);
  });
  HWND w = Open("<html><script>var text = ''; onbeforeunload = function () { return text || undefined; };"
                "</script><body></body></html>");
  ASSERT_NE(w, nullptr);
  SharedHandle<QORBASECONTAINER> c = GetWindowContainer(w);
  // Quit while the box's loop answers with `button` (0: no box expected);
  // the box's text is kept in `asked`.
  int boxes = 0;
  std::string asked;
  auto quit = [&](int button) {
    bool answered = false;
    plat::testing::IdleHook hook(GetCurrentThreadId(), [&](int) {
      HWND focus = GetFocus();
      HWND box = focus != nullptr ? GetParent(focus) : nullptr;
      if (answered || box == nullptr || MessageBoxFromWindow(box) == nullptr) return;
      answered = true;
      ++boxes;
      char text[256] = {};
      GetWindowTextA(GetDlgItem(box, kMessageBoxTextId), text, sizeof text);
      asked = text;
      PostMessageA(GetDlgItem(box, button), BM_CLICK, 0, 0);
    });
    VARIANT v;
    QORContainerQuit(c, &v);
    const std::string out = v.vt == VT_EMPTY ? "empty" : v.vt != VT_BOOL ? "other" : v.boolVal ? "true" : "false";
    VariantClear(&v);
    return out;
  };
  const int cancel = kMessageBoxFirstButtonId, ok = kMessageBoxFirstButtonId + 1;
  // Never registered as a browser: nothing is asked.
  Eval(w, u"text = 'stay?'; 0");
  EXPECT_EQ(quit(ok), "empty");
  EXPECT_EQ(boxes, 0);
  c->state.fetch_or(QORIBC_REGISTEREDASBROWSER);
  EXPECT_EQ(quit(cancel), "false");
  EXPECT_EQ(quit(ok), "true");
  EXPECT_EQ(boxes, 2);
  EXPECT_NE(asked.find("stay?"), std::string::npos) << asked;
  // A page with nothing to say lets the container go without a question.
  Eval(w, u"text = ''; 0");
  EXPECT_EQ(quit(cancel), "true");
  EXPECT_EQ(boxes, 2);
  DestroyWindow(w);
  Pump();
  // A container that is gone answers true.
  EXPECT_EQ(quit(cancel), "true");
  QORUnregisterWindowClasses(nullptr);
}

TEST_F(EventSinkTest, BrowserWindowEventsOnlyForRegisteredBrowsers) {
  HWND w = Open(kRecorder, WB_MAINWINDOW);
  ASSERT_NE(w, nullptr);
  TakeLog(w);
  auto download = [&] {
    EventArgs a;
    a.Bool(true).Cancel();
    Send(w, kSinkFileDownload, a);
    return a.Cancelled();
  };
  auto events = [&] {
    EventArgs p1;
    p1.Long(5).Long(10);
    Send(w, DISPID_PROGRESSCHANGE, p1);
    EventArgs p2;
    p2.Long(-1).Long(10);
    Send(w, DISPID_PROGRESSCHANGE, p2);
    EventArgs back;
    back.Long(2).Bool(true);
    Send(w, DISPID_COMMANDSTATECHANGE, back);
    EventArgs other;
    other.Long(-1).Bool(true);
    Send(w, DISPID_COMMANDSTATECHANGE, other);
    EventArgs visible;
    visible.Bool(false);
    Send(w, DISPID_ONVISIBLE, visible);
  };
  auto status = [&](const std::u16string& text) {
    EventArgs a;
    a.Text(text);
    Send(w, kSinkStatusTextChange, a);
  };
  // Never registered: downloads are refused, the events call nothing and
  // keep nothing.
  EXPECT_TRUE(download());
  events();
  status(u"http://example.test/a");
  EXPECT_EQ(TakeLog(w), "");
  SharedHandle<QORBASECONTAINER> c = GetWindowContainer(w);
  EXPECT_EQ(c->statusText, u"");
  c->state.fetch_or(QORIBC_REGISTEREDASBROWSER);
  EXPECT_FALSE(download());
  events();
  EXPECT_EQ(TakeLog(w),
            "QOROnWBTaskProgress(10,5) QOROnWBTaskComplete() QOROnWBNavigationBack(true) QOROnWBVisible(false)");
  // The status text is kept, the latest one, and calls no page function.
  status(u"http://example.test/b");
  EXPECT_EQ(c->statusText, u"http://example.test/b");
  status(u"");
  EXPECT_EQ(c->statusText, u"");
  EXPECT_EQ(TakeLog(w), "");
  EXPECT_EQ(c->browserWindowValues[static_cast<int>(BrowserWindowValue::Visible)], 0);
  // ClientToHostWindow sizes the window where it stands; the values stay.
  RECT before{};
  GetWindowRect(w, &before);
  LONG cx = 640, cy = 480;
  VARIANT size[2];
  VariantInit(&size[0]);
  VariantInit(&size[1]);
  size[0].vt = VT_BYREF | VT_I4;  // CY (DISPPARAMS order: last first)
  size[0].plVal = &cy;
  size[1].vt = VT_BYREF | VT_I4;  // CX
  size[1].plVal = &cx;
  DISPPARAMS dp{size, nullptr, 2, 0};
  EXPECT_EQ(IBCHandleBrowserEvent(c, kSinkClientToHostWindow, &dp, true), S_OK);
  RECT after{};
  GetWindowRect(w, &after);
  EXPECT_EQ(after.left, before.left);
  EXPECT_EQ(after.top, before.top);
  EXPECT_EQ(after.right - after.left, 640);
  EXPECT_EQ(after.bottom - after.top, 480);
  EXPECT_EQ(cx, 640);
  EXPECT_EQ(cy, 480);
  DestroyWindow(w);
}

TEST_F(EventSinkTest, WindowClosingAsksThePage) {
  HWND w = Open(kRecorder + std::string("<script>function QOROnWBClose(c) { rec('QOROnWBClose', arguments);"
                                        " return 0x2002; }</script>"));
  ASSERT_NE(w, nullptr);
  TakeLog(w);
  {
    EventArgs a;
    a.Bool(false).Cancel();
    Send(w, DISPID_WINDOWCLOSING, a);
    EXPECT_TRUE(a.Cancelled());  // the control never closes itself
  }
  Pump();
  EXPECT_TRUE(IsWindow(w));  // the page refused
  EXPECT_EQ(TakeLog(w), "QOROnWBClose(false)");
  Eval(w, u"QOROnWBClose = function () { return 0; }; ''");
  {
    EventArgs a;
    a.Bool(false).Cancel();
    Send(w, DISPID_WINDOWCLOSING, a);
  }
  Pump();
  EXPECT_FALSE(IsWindow(w));
}

// The first ready page of a run tells the main window, once, that the last
// run did not close its log; the report is cleared with it.
TEST_F(EventSinkTest, FirstReadyPageReportsAnUnclosedLastRunOnce) {
  static UINT t_notices;
  t_notices = 0;
  static const UINT kNotice = QORMessageId(QORMsg::LastSessionNotClosed);
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = [](HWND h, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
    if (m == kNotice) ++t_notices;
    return DefWindowProcA(h, m, wp, lp);
  };
  wc.lpszClassName = "EventSinkTestMain";
  RegisterClassExA(&wc);
  HWND main = CreateWindowExA(0, "EventSinkTestMain", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(main, nullptr);
  const HWND previousMain = QORGetMainWindow();
  QORSetMainWindow(main);
  LogGlobal()->previousRunNotClosed = 1;
  HWND a = Open(kRecorder);
  ASSERT_NE(a, nullptr);
  HWND b = Open(kRecorder);
  ASSERT_NE(b, nullptr);
  Pump();
  EXPECT_EQ(t_notices, 1u);
  EXPECT_EQ(LogGlobal()->previousRunNotClosed, 0);
  DestroyWindow(a);
  DestroyWindow(b);
  QORSetMainWindow(previousMain);
  DestroyWindow(main);
}

// A skinned container window sized by its page is the size asked for plus
// the skin's frame margins; a container inside another container's page
// keeps the values but is neither moved nor sized, and its page hears none
// of the browser-window events.
TEST_F(EventSinkTest, SizesGrowByTheSkinFrameAndChildContainersStayPut) {
  HWND w = Open(kRecorder, WB_MAINWINDOW);
  ASSERT_NE(w, nullptr);
  TakeLog(w);
  SharedHandle<QORBASECONTAINER> c = GetWindowContainer(w);
  c->state.fetch_or(QORIBC_REGISTEREDASBROWSER);
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(w);
  ASSERT_TRUE(base.HasObject() && base->skin.HasObject());
  base->skin->framePresent = 1;
  base->skin->frame.work.area = RECT{4, 20, 6, 8};
  auto set = [&](DISPID id, LONG value) {
    EventArgs a;
    a.Long(value);
    Send(w, id, a);
  };
  auto size = [&] {
    RECT r{};
    GetWindowRect(QORContainerFrameWindow(w), &r);
    return std::to_string(r.right - r.left) + "x" + std::to_string(r.bottom - r.top);
  };
  set(DISPID_WINDOWSETWIDTH, 800);
  set(DISPID_WINDOWSETHEIGHT, 300);
  EXPECT_EQ(size(), "810x328");
  EXPECT_EQ(c->requestedRect[2], 810);
  EXPECT_EQ(c->requestedRect[3], 328);
  LONG cx = 640, cy = 480;
  VARIANT both[2];
  VariantInit(&both[0]);
  VariantInit(&both[1]);
  both[0].vt = VT_BYREF | VT_I4;
  both[0].plVal = &cy;
  both[1].vt = VT_BYREF | VT_I4;
  both[1].plVal = &cx;
  DISPPARAMS dp{both, nullptr, 2, 0};
  EXPECT_EQ(IBCHandleBrowserEvent(c, kSinkClientToHostWindow, &dp, true), S_OK);
  EXPECT_EQ(size(), "650x508");
  EXPECT_EQ(cx, 640);

  c->childContainer = 1;
  RECT before{};
  GetWindowRect(QORContainerFrameWindow(w), &before);
  set(DISPID_WINDOWSETLEFT, 5);
  set(DISPID_WINDOWSETWIDTH, 100);
  EXPECT_EQ(IBCHandleBrowserEvent(c, kSinkClientToHostWindow, &dp, true), S_OK);
  RECT after{};
  GetWindowRect(QORContainerFrameWindow(w), &after);
  EXPECT_EQ(after.left, before.left);
  EXPECT_EQ(after.right, before.right);
  EXPECT_EQ(after.bottom, before.bottom);
  EXPECT_EQ(c->requestedRect[0], 5);
  EXPECT_EQ(c->requestedRect[2], 650);
  EventArgs progress;
  progress.Long(5).Long(10);
  Send(w, DISPID_PROGRESSCHANGE, progress);
  EventArgs visible;
  visible.Bool(true);
  Send(w, DISPID_ONVISIBLE, visible);
  EXPECT_EQ(TakeLog(w), "");
  EXPECT_EQ(c->browserWindowValues[static_cast<int>(BrowserWindowValue::Visible)], 1);
  c->childContainer = 0;
  DestroyWindow(w);
}

}  // namespace
