// Every registered message of the container router, posted (or sent, where
// its sender waits) to a real container window of a real page with the
// handlers the application installs: each row's effect is read back from
// the page, the windows, a socket or the request.
#include "app/wiring.h"

#include "core/timer.h"
#include "htmlhost/behaviors/behavior.h"
#include "htmlhost/behaviors/behavior_container.h"
#include "htmlhost/browser/browser_events.h"
#include "htmlhost/browser/navigation.h"
#include "htmlhost/calls/apc.h"
#include "script/return_data.h"
#include "sound/play_job.h"
#include "ui/container_record.h"
#include "ui/registered_messages.h"
#include "ui/router.h"
#include "ui/window_events.h"
#include "ui/window_records.h"

#include <plat/webbrowser.h>
#include <plat/winsock.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "tests/htmlhost/container_fixture.h"

namespace {
namespace router_rows {

// All rows share this one page. Its handlers add text to calls and nothing clears it, so each row
// looks for a prefix of its own in seen(), such as "sound:" or "apc:". The zero margin and the
// 3000 pixel block put the anchor "far" exactly 3000 pixels down, and the second block leaves
// enough page below it for the anchor to reach the top.
const char kPage[] =
    "<html><script>\n"
    "var calls = [];\n"
    "function note(x) { calls.push(x); }\n"
    "function seen() { return calls.join(); }\n"
    "function Maker(a, b) { this.sum = a + b; }\n"
    "function QOROnPlaySoundFinalize(job) { note('sound:' + typeof job); }\n"
    "function QOROnNAMouseDown(icon, x, y, button) { note('na:' + typeof icon + ':' + button); }\n"
    "function ping(x) { note('apc:' + x); }\n"
    "function mark(x) { note('forwarded:' + x); }\n"
    "</script><body style='margin:0'>"
    "<div style='height:3000px'>top</div><a name='far'>far</a>"
    "<div id=b style='behavior:url(#default#QORButton);width:40px;height:20px'>Go</div>"
    "<div style='height:3000px'>below</div></body></html>";

// The socket layer, for the SIP row.
struct Sockets {
  Sockets() {
    WSADATA d;
    // Version 2.2 is asked for. Startups are counted per process, so the cleanup in the destructor
    // undoes only this one.
    ws::WSAStartup(0x0202, &d);
  }
  ~Sockets() { ws::WSACleanup(); }
};

// Counts firings through the data pointer that the Timer row hands to QORSetTimer. That pointer
// leads to a local variable of the row, so the timer must not outlive the row.
unsigned NoteTimer(QORTIMER* timer) {
  ++*static_cast<int*>(timer->data);
  return 0;
}

// Holds one open page for a whole test: w_ is the window opened, c_ its container record and
// server_ the browser window inside it. Rows aim messages at c_->window or server_, run them with
// PumpNoting or DeliverOnly, and read the effect with Seen, Invalid or a script evaluated in w_.
class RouterRows : public BrowserContainerTest {
 protected:
  void SetUp() override {
    // The handlers go in before any window exists, and TearDown removes them last, after the
    // windows are gone.
    QORAppInstallServices();
    BrowserContainerTest::SetUp();
    // Pages take calls only while the process runs (a case before may have
    // ended it, as destroying a main window does).
    QORSetProcessState(0);
    w_ = Open(kPage);
    ASSERT_NE(w_, nullptr);
    c_ = GetWindowContainer(w_);
    ASSERT_TRUE(QORBaseContainerIsUsable(c_));
    server_ = FindIEServerWindow(c_->window);
    ASSERT_NE(server_, nullptr);
  }
  void TearDown() override {
    // The container reference is given up before its window is destroyed. A case may already have
    // destroyed the window, hence the IsWindow check.
    c_.Release();
    if (w_ != nullptr && IsWindow(w_)) DestroyWindow(w_);
    Pump();
    BrowserContainerTest::TearDown();
    QORAppRemoveServices();
  }
  UINT Id(QORMsg m) const { return QORMessageId(m); }
  // A send to a window of the calling thread runs its procedure at once and returns the
  // procedure's result, which the print rows read as an HRESULT. It bypasses the queue, so passed_
  // does not record it.
  LRESULT Send(QORMsg m, WPARAM wParam = 0, LPARAM lParam = 0) const {
    return SendMessageA(c_->window, Id(m), wParam, lParam);
  }
  // Only queues the message: nothing happens until the row pumps, so pointers passed here must
  // stay valid until then. A failed post ends this helper but not the row that called it.
  void Post(QORMsg m, WPARAM wParam = 0, LPARAM lParam = 0) const {
    ASSERT_TRUE(PostMessageA(c_->window, Id(m), wParam, lParam));
  }
  // Runs this thread's messages, noting which passed.
  void PumpNoting() {
    MSG m;
    // The limit matters because a window with an invalid region that its paint handler does not
    // validate gets WM_PAINT again and again, and the queue would never look empty.
    for (int guard = 0; guard < 10000 && PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE); ++guard) {
      // Ids are kept for the whole test, so Passed answers for every row run so far and not just
      // the current one.
      passed_.insert(m.message);
      TranslateMessage(&m);
      DispatchMessageA(&m);
    }
  }
  // Runs only the posted messages of that kind (no painting in between).
  void DeliverOnly(QORMsg kind) {
    MSG m;
    // Using the same id as lower and upper bound leaves WM_PAINT waiting. Painting would validate
    // the window and wipe out the invalid region that the Blink and RedrawBehavior rows check
    // straight afterwards.
    while (PeekMessageA(&m, nullptr, Id(kind), Id(kind), PM_REMOVE)) {
      passed_.insert(m.message);
      DispatchMessageA(&m);
    }
  }
  bool Passed(QORMsg m) const { return passed_.count(Id(m)) != 0; }
  // Log lines that speak of printing.
  size_t PrintLines() const {
    std::lock_guard<std::mutex> g(g_linesLock);
    size_t n = 0;
    // Each line is copied, so lowering its case leaves the log itself untouched. The cast to
    // unsigned char is needed because tolower is undefined for negative values other than EOF.
    for (std::string line : lines_) {
      for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      n += line.find("print") != std::string::npos;
    }
    return n;
  }
  std::string Seen() const { return Eval(w_, u"seen()"); }
  bool Invalid(HWND w) const {
    // FALSE asks for no background erase, so the check sends no erase message and leaves the
    // update region as it was.
    RECT dirty{};
    return GetUpdateRect(w, &dirty, FALSE) != FALSE;
  }
  long ScrollTop() const { return std::atol(Eval(w_, u"document.documentElement.scrollTop").c_str()); }
  // The button's behaviour (one reference).
  CQORElementBehavior* Button() const {
    // Tries ids 1 to 4095. Each behaviour found carries a reference, which is released here unless
    // it is the match; the caller must then release that one or hand it on with a message. Null
    // means no button was found.
    for (DWORD id = 1; id < 4096; ++id) {
      CQORElementBehavior* b = CQORElementBehavior::FromId(id);
      if (b == nullptr) continue;
      if (b->ElementId() == "b" && b->TypeId() == kBehaviorButton) return b;
      b->Release();
    }
    return nullptr;
  }
  // A plain child of the page window that runs the router.
  HWND RoutedChild(HWND parent, int id) const {
    // For a child window the menu argument carries the control id, which is why an integer is cast
    // to HMENU.
    HWND w = CreateWindowExA(0, "STATIC", "", WS_CHILD | WS_VISIBLE, 0, 0, 30, 30, parent,
                             reinterpret_cast<HMENU>(static_cast<intptr_t>(id)), nullptr, nullptr);
    if (w == nullptr) return nullptr;
    // The swap returns the control's old procedure, which is stored in the window's record in the
    // same statement.
    GetWindowParam(w)->previousProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrA(w, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(ContainerWindowRouter)));
    return w;
  }

  HWND w_ = nullptr;
  HWND server_ = nullptr;
  SharedHandle<QORBASECONTAINER> c_;
  std::set<UINT> passed_;
};

TEST_F(RouterRows, EveryRowActs) {
  // One entry per message: run causes it and checks the effect, while effect is only text for the
  // failure trace. Rows run from top to bottom on the same page and see what earlier ones left,
  // such as the scroll position. An ASSERT inside run leaves only that lambda, and the loop goes
  // on to the next row.
  struct Row {
    QORMsg message;
    const char* effect;
    std::function<void()> run;
  };
  // Static because the scroll message carries just the pointer, which is read when the message is
  // delivered.
  static const char kFar[] = "far";
  const Row rows[] = {
      {QORMsg::Timer, "the fired timer's work runs on the window's thread",
       [&] {
         int fired = 0;
         DWORD timer = QORSetTimer(c_->window, 0, 0, NoteTimer, nullptr, &fired, QORTIMER_ONESHOT);
         ASSERT_NE(timer, 0u);
         // The tick is driven by hand so that the row need not wait for a clock. The count is
         // checked only after the pump, since the timer's work arrives as a message.
         QORTimerTick();
         PumpNoting();
         EXPECT_EQ(fired, 1);
         // The one-shot timer may already be gone after firing. If it is still known it is removed
         // here, because it points to fired on this stack.
         if (QORTimerFromId(timer) != nullptr) QORKillTimer(&timer);
       }},
      {QORMsg::SipTcpEvent, "an accept event takes the waiting connection",
       [&] {
         Sockets sockets;
         SOCKET listener = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
         sockaddr_in at{};
         at.sin_family = AF_INET;
         at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         ASSERT_EQ(ws::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
         ASSERT_EQ(ws::listen(listener, 1), 0);
         int length = sizeof at;
         // The bind used port 0, so the system picked a free port. This call writes it back into
         // the address that the peer then connects to.
         ASSERT_EQ(ws::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length), 0);
         SOCKET peer = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
         // Connecting succeeds before anyone accepts, because the listener's backlog holds the
         // connection. That lets a single thread play both sides.
         ASSERT_EQ(ws::connect(peer, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
         // Laid out like a socket notification: the socket in wParam, the event in the low word of
         // lParam and a zero error code in the high word.
         Post(QORMsg::SipTcpEvent, static_cast<WPARAM>(listener), FD_ACCEPT);
         PumpNoting();
         // The listener is none of the transport's: the connection is taken
         // and closed, which the peer reads as the end of the stream.
         DWORD wait = 5000;
         // With the timeout, a connection that is never closed makes recv fail after 5 seconds
         // instead of hanging the test. Only an orderly close gives the expected 0.
         ws::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait), sizeof wait);
         char byte = 0;
         EXPECT_EQ(ws::recv(peer, &byte, 1, 0), 0);
         ws::closesocket(peer);
         ws::closesocket(listener);
       }},
      {QORMsg::Blink, "the phase reaches the behaviour, which repaints",
       [&] {
         CQORElementBehavior* b = Button();
         ASSERT_NE(b, nullptr);
         IUnknown* painter = nullptr;
         // QueryInterface adds a second reference. Releasing b drops the one from Button, so
         // exactly one is left to travel with the message.
         ASSERT_EQ(b->QueryInterface(IID_IHTMLPainter, reinterpret_cast<void**>(&painter)), S_OK);
         b->Release();
         // Clearing the update region first means that an invalid window after the delivery is the
         // message's doing.
         ValidateRect(server_, nullptr);
         ASSERT_FALSE(Invalid(server_));
         Post(QORMsg::Blink, 1, reinterpret_cast<LPARAM>(painter));  // the message owns the reference
         DeliverOnly(QORMsg::Blink);
         EXPECT_TRUE(Invalid(server_));
       }},
      {QORMsg::NotificationArea, "a click on the icon reaches the page",
       [&] {
         // wParam holds the icon's id and lParam the mouse message. The page's handler gets an
         // object and the button name, so the note reads "na:object:left".
         Post(QORMsg::NotificationArea, 7, WM_LBUTTONDOWN);
         PumpNoting();
         EXPECT_NE(Seen().find("na:object:left"), std::string::npos);
       }},
      {QORMsg::DestroyWnd, "the window is destroyed on its own thread",
       [&] {
         // A separate child is destroyed because the later rows still need the page's own window.
         HWND child = RoutedChild(server_, 77);
         ASSERT_NE(child, nullptr);
         ASSERT_TRUE(PostMessageA(child, Id(QORMsg::DestroyWnd), 0, 0));
         PumpNoting();
         EXPECT_FALSE(IsWindow(child));
       }},
      {QORMsg::RedrawWindow, "the window is invalidated",
       [&] {
         ValidateRect(server_, nullptr);
         ASSERT_FALSE(Invalid(server_));
         // Sent and not posted, so the region can be checked on return with no paint message in
         // between.
         SendMessageA(server_, Id(QORMsg::RedrawWindow), 0, 0);
         EXPECT_TRUE(Invalid(server_));
       }},
      {QORMsg::SetActiveIEServer, "the browser window is activated, clicked once and focused",
       [&] {
         ShowWindow(w_, SW_SHOW);
         ASSERT_TRUE(IsWindowVisible(server_));
         // Focus and activation are cleared first so that the checks below cannot pass on a state
         // left from before.
         SetFocus(nullptr);
         SetActiveWindow(nullptr);
         SendMessageA(server_, Id(QORMsg::SetActiveIEServer), 0, 1);
         EXPECT_EQ(GetFocus(), server_);
         // Only top-level windows are active: the browser window's own.
         EXPECT_EQ(GetActiveWindow(), GetAncestor(server_, GA_ROOT));
         EXPECT_EQ(GetPropA(server_, "IESERVERACTIVATING"), nullptr);
       }},
      {QORMsg::RedrawBehavior, "the behaviour repaints and its reference goes",
       [&] {
         CQORElementBehavior* b = Button();
         ASSERT_NE(b, nullptr);
         ValidateRect(server_, nullptr);
         ASSERT_FALSE(Invalid(server_));
         // The cast to the interface matters: lParam loses the type, and with several base classes
         // the interface's address can differ from the object's. The reference from Button goes
         // with the message, so it is not released here.
         Post(QORMsg::RedrawBehavior, 0, reinterpret_cast<LPARAM>(static_cast<IElementBehavior*>(b)));
         DeliverOnly(QORMsg::RedrawBehavior);
         EXPECT_TRUE(Invalid(server_));
       }},
      {QORMsg::IBCZoom, "the browser takes the container's zoom",
       [&] {
         // The message carries no value; the zoom is taken from the container record. It is read
         // back from the browser itself, by a zoom command with no input and an output variant.
         c_->zoom = 150;
         Post(QORMsg::IBCZoom);
         PumpNoting();
         IWebBrowser2* browser = IBCGetWebBrowser2(c_);
         ASSERT_NE(browser, nullptr);
         VARIANT out;
         VariantInit(&out);
         EXPECT_EQ(browser->ExecWB(OLECMDID_OPTICAL_ZOOM, OLECMDEXECOPT_DONTPROMPTUSER, nullptr, &out), S_OK);
         EXPECT_EQ(out.lVal, 150);
         browser->Release();
         // Back to 100, so that the next row's 3000 pixel scroll is measured on an unscaled page.
         c_->zoom = 100;
         Post(QORMsg::IBCZoom);
         PumpNoting();
       }},
      {QORMsg::WebBrowserScrollTo, "the named anchor comes to the top",
       [&] {
         ASSERT_EQ(ScrollTop(), 0);
         Post(QORMsg::WebBrowserScrollTo, 0, reinterpret_cast<LPARAM>(kFar));
         PumpNoting();
         EXPECT_EQ(ScrollTop(), 3000);
       }},
      {QORMsg::IBCPrint, "the print reaches the document, which prints nothing without a printer",
       [&] {
         // No print server answers here.
         const char* saved = std::getenv("CUPS_SERVER");
         // Copied because changing the variable may invalidate the pointer getenv returned. The
         // pointer's being null is still used below to tell an unset variable from an empty one.
         const std::string kept = saved != nullptr ? saved : "";
         setenv("CUPS_SERVER", "127.0.0.1:9", 1);
         const size_t before = PrintLines();
         EXPECT_NE(static_cast<HRESULT>(Send(QORMsg::IBCPrint)), S_OK);
         if (saved != nullptr)
           setenv("CUPS_SERVER", kept.c_str(), 1);
         else
           unsetenv("CUPS_SERVER");
         // The print path says why nothing was printed.
         EXPECT_GT(PrintLines(), before);
       }},
      {QORMsg::IBCPrintPreview, "print preview is not supported",
       [&] { EXPECT_EQ(static_cast<HRESULT>(Send(QORMsg::IBCPrintPreview)), OLECMDERR_E_NOTSUPPORTED); }},
      {QORMsg::IBCShowPageSetup, "page setup is not supported",
       [&] { EXPECT_EQ(static_cast<HRESULT>(Send(QORMsg::IBCShowPageSetup)), OLECMDERR_E_NOTSUPPORTED); }},
      {QORMsg::PlaySoundFinalize, "the end of a sound reaches the page with its job",
       [&] {
         SharedHandle<PlaySoundData> job(new PlaySoundData);
         SharedHandle<PlaySoundData> copy(job);
         // The job crosses the queue as a marshalled block in lParam, not as a plain pointer to
         // the handle, which is local to this row.
         QORHSMARSHAL* block = copy.Marshal(TRUE);
         ASSERT_NE(block, nullptr);
         Post(QORMsg::PlaySoundFinalize, 0, reinterpret_cast<LPARAM>(block));
         ASSERT_TRUE(qorhs::testing::StepUntil([&] { return Seen().find("sound:") != std::string::npos; },
                                               [&] { PumpNoting(); }));
         EXPECT_NE(Seen().find("sound:object"), std::string::npos);
       }},
      {QORMsg::ExecuteAsynchScript, "a script text runs in the page",
       [&] {
         static const char kScript[] = "note('script');";
         Post(QORMsg::ExecuteAsynchScript, reinterpret_cast<WPARAM>(kScript), 0);
         // Nothing may have run yet: this shows that the script waits for the message and is not
         // run by the post.
         EXPECT_EQ(Seen().find("script"), std::string::npos);
         PumpNoting();
         EXPECT_NE(Seen().find("script"), std::string::npos);
       }},
      {QORMsg::FireBehaviorEvent, "a behaviour's posted event reaches the element's handler",
       [&] {
         // The script's last expression looks for the note right after QORFireEvent returns. The
         // answer -1 proves that the handler was not called from inside the fire; it runs only in
         // the pump that follows.
         EXPECT_EQ(Eval(w_, u"var b = document.getElementById('b'); b.QORRegisterEvent('onping');"
                            u"b.attachEvent('onping', function () { note('event:' + event.getAttribute('QOREventData')); });"
                            u"b.QORFireEvent('onping', 5); seen().indexOf('event:')"),
                   "-1");
         PumpNoting();
         EXPECT_TRUE(Passed(QORMsg::FireBehaviorEvent));
         EXPECT_NE(Seen().find("event:5"), std::string::npos);
       }},
      {QORMsg::AttachContainer, "a child container is attached and the sender told",
       [&] {
         // The message carries the address of this local request, so it has to be handled before
         // the row ends; the pump below does that.
         QORAttachContainerRequest attach;
         attach.request.owner = c_;
         attach.request.name = "child";
         attach.request.page = "about:blank";
         attach.done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
         Post(QORMsg::AttachContainer, reinterpret_cast<WPARAM>(&attach), 0);
         PumpNoting();
         // A zero timeout only asks whether the event is already signalled. Waiting longer could
         // not help, since the handler runs on this very thread.
         EXPECT_EQ(WaitForSingleObject(attach.done, 0), WAIT_OBJECT_0);
         CloseHandle(attach.done);
         ASSERT_TRUE(QORBaseContainerIsUsable(attach.container));
         EXPECT_EQ(GetParent(attach.container->window), server_);
         DestroyWindow(attach.container->window);
         attach.container.Release();
         PumpNoting();
       }},
      {QORMsg::AttachedContainer, "a container element gets its child's object once attached",
       [&] {
         EXPECT_EQ(Eval(w_, u"var d = document.createElement('div'); d.id = 'kid';"
                            u"d.setAttribute('LoaderAsCode', '<html><body>kid</body></html>');"
                            u"d.style.width = '50px'; d.style.height = '20px';"
                            u"d.style.behavior = 'url(#default#QORContainer)'; document.body.appendChild(d);"
                            u"typeof d.QORContainer"),
                   "undefined");
         ASSERT_TRUE(qorhs::testing::StepUntil([&] { return Passed(QORMsg::AttachedContainer); },
                                               [&] { PumpNoting(); }));
         // A further pump runs whatever the attached message's handling posted in its turn, before
         // the element is asked for its object.
         PumpNoting();
         EXPECT_EQ(Eval(w_, u"typeof d.QORContainer"), "object");
       }},
      {QORMsg::WBHistory, "another thread reads the travel log on the window's thread",
       [&] {
         // -2 means the reader has not returned yet. It differs from -1, the unanswered result,
         // and from real counts, which start at 0.
         std::atomic<LONG> count{-2};
         std::thread reader([&] {
           count = ContainerTravelLog(QORTL_COUNT, 0, u"", u"", nullptr, 0, c_);
         });
         // The reader waits for this thread to handle its request, so this thread must keep
         // pumping. Joining first would leave each waiting for the other.
         EXPECT_TRUE(qorhs::testing::StepUntil([&] { return count.load() != -2; }, [&] { PumpNoting(); }));
         reader.join();
         // Unanswered, the count would be -1.
         EXPECT_GE(count.load(), 0);
       }},
      {QORMsg::InvokeEx, "a forwarded member runs the page's function later",
       [&] {
         CQORDispatchEx* ibc = NewQORIBCObject(c_);
         ASSERT_NE(ibc, nullptr);
         SetGlobal(w_, u"ibc", ibc);
         ibc->Release();
         EXPECT_EQ(Eval(w_, u"ibc.RegisterInterface('mark', true)"), "0");
         // The call returns "1" to the script at once, while mark itself has not run; the check
         // before the pump confirms that.
         EXPECT_EQ(Eval(w_, u"ibc.mark(7)"), "1");
         EXPECT_EQ(Seen().find("forwarded:"), std::string::npos);
         PumpNoting();
         EXPECT_TRUE(Passed(QORMsg::InvokeEx));
         EXPECT_NE(Seen().find("forwarded:7"), std::string::npos);
         // Drops the page's global reference to the object. The trailing 0 gives Eval a plain
         // value to return.
         Eval(w_, u"ibc = null; 0");
       }},
      {QORMsg::InvokeInterface, "a queued call reaches the page's function",
       [&] {
         JSARRAY args;
         QORArgListAddString(&args, "q");
         QORRaiseWindowEvent(c_->window, u"ping", &args, nullptr, QOREVENT_QUEUED);
         // The list is cleared before the call is delivered, so the queued call has to carry its
         // own copy of the argument.
         QORArgListClear(&args);
         EXPECT_EQ(Seen().find("apc:"), std::string::npos);
         ASSERT_TRUE(qorhs::testing::StepUntil([&] { return Seen().find("apc:q") != std::string::npos; },
                                               [&] { PumpNoting(); }));
         EXPECT_TRUE(Passed(QORMsg::InvokeInterface));
       }},
      {QORMsg::AdjustRelatedScroll, "the control fills its parent and the companion scroll bar hides",
       [&] {
         HWND holder = CreateWindowExA(0, "STATIC", "", WS_CHILD | WS_VISIBLE, 5, 5, 120, 90, server_, nullptr,
                                       nullptr, nullptr);
         ASSERT_NE(holder, nullptr);
         HWND companion = CreateWindowExA(0, "STATIC", "", WS_CHILD | WS_VISIBLE, 100, 0, 20, 90, holder,
                                          reinterpret_cast<HMENU>(static_cast<intptr_t>(3000)), nullptr, nullptr);
         // RoutedChild makes the control 30 x 30, so the 120 x 90 measured below, the size of the
         // borderless holder, can come only from the message.
         HWND control = RoutedChild(holder, 9);
         ASSERT_NE(control, nullptr);
         ASSERT_TRUE(PostMessageA(control, Id(QORMsg::AdjustRelatedScroll), 1, 0));
         PumpNoting();
         EXPECT_FALSE(IsWindowVisible(companion));
         RECT r{};
         GetWindowRect(control, &r);
         EXPECT_EQ(r.right - r.left, 120);
         EXPECT_EQ(r.bottom - r.top, 90);
         DestroyWindow(holder);
       }},
      {QORMsg::ScopedObjectConstructor, "a waiting thread's construction runs here and is registered",
       [&] {
         VARIANT maker;
         ASSERT_EQ(ReadGlobal(w_, u"Maker", &maker), S_OK);
         ASSERT_EQ(maker.vt, VT_DISPATCH);
         // The constructor travels as a cookie of the global interface table. The direct reference
         // is cleared next, and the table's entry stays until the cookie is revoked.
         const DWORD cookie = GITRegisterInterface(maker.pdispVal);
         VariantClear(&maker);
         ASSERT_NE(cookie, 0u);
         // COM passes arguments last first: args[1] = 2 becomes a and args[0] = 3 becomes b, which
         // gives the sum 5 read at the end.
         VARIANT args[2] = {Int(3), Int(2)};  // Maker(2, 3), in reverse order
         DISPPARAMS params{args, nullptr, 2, 0};
         VARIANT result;
         VariantInit(&result);
         EXCEPINFO error{};
         QORScopedConstructRequest request;
         request.constructor = cookie;
         request.params = &params;
         request.result = &result;
         request.exception = &error;
         request.done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
         std::atomic<bool> sent{false};
         std::thread sender([&] {
           // Blocks the sender until the window's thread handles the message, which happens while
           // that thread peeks for messages in PumpNoting. The request lives on this row's stack
           // and stays valid because the sender is joined before the row returns.
           SendMessageA(c_->window, Id(QORMsg::ScopedObjectConstructor), 0, reinterpret_cast<LPARAM>(&request));
           sent = true;
         });
         EXPECT_TRUE(qorhs::testing::StepUntil([&] { return sent.load(); }, [&] { PumpNoting(); }));
         sender.join();
         EXPECT_EQ(WaitForSingleObject(request.done, 0), WAIT_OBJECT_0);
         CloseHandle(request.done);
         VariantClear(&result);
         RevokeGITCookie(cookie);
         EXPECT_EQ(request.hr, S_OK);
         ASSERT_NE(request.object, 0u);
         IDispatchEx* made = GITGetDispatchEx(request.object);
         ASSERT_NE(made, nullptr);
         SetGlobal(w_, u"made", made);
         made->Release();
         // The result is a cookie too. It is revoked once a reference has been fetched from it and
         // given to the page as made.
         RevokeGITCookie(request.object);
         EXPECT_EQ(Eval(w_, u"made.sum"), "5");
       }},
      // Last: the page goes.
      {QORMsg::NavigateAsynch, "the container navigates to the posted address",
       [&] {
         const std::string next = WritePage("<html><body>next</body></html>", "next.html");
         QORIBCNavigateAsync(next.c_str(), nullptr, nullptr, nullptr, 0, c_, c_);
         // Loading takes an unknown number of passes, so the page's text is polled until the new
         // document answers. The old page's functions are gone from then on.
         EXPECT_TRUE(qorhs::testing::StepUntil([&] { return Eval(w_, u"document.body.innerText") == "next"; },
                                               [&] { PumpNoting(); }));
         EXPECT_TRUE(Passed(QORMsg::NavigateAsynch));
       }},
  };
  // A set, so two rows for one message count once. A row is entered even when its checks failed;
  // the total shows which messages were tried, not which passed.
  std::set<QORMsg> covered;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(QORMessageName(row.message)) + ": " + row.effect);
    row.run();
    covered.insert(row.message);
  }
  // Every row of the router's table but the HTTP server's socket events,
  // which its own threads take in this system (nothing posts them).
  EXPECT_EQ(covered.size(), 24u);
}

}  // namespace router_rows
}  // namespace
