// The container router's registered messages that act on a real container:
// each row is sent or posted to the container's own windows, passes through
// the real router and the handlers the HTML host installs, and its effect
// is read back from the windows, the page, the log or the request.
#include "htmlhost/browser/browser_events.h"

#include "core/comptr.h"
#include "htmlhost/browser/navigation.h"
#include "htmlhost/calls/async_script.h"
#include "ui/container_record.h"
#include "ui/registered_messages.h"
#include "ui/router.h"
#include "ui/window_events.h"
#include "ui/window_helpers.h"

#include <gtest/gtest.h>

#include <plat/errors.h>
#include <plat/wait.h>
#include <plat/webbrowser.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "container_fixture.h"

namespace {

// The run function turns an expression's result into text, and an exception into 'throw ' plus its
// number, so a test can tell a false answer from a throw by comparing strings. The indirect eval
// runs the code in global scope, where page variables set by earlier calls are visible. The second
// tall block leaves enough page below the anchor for it to reach the top of the view.
const char kRowsPage[] =
    "<html><script>\n"
    "function Maker(a, b) { this.sum = a + b; }\n"
    "function run(code) { try { return String((0, eval)(code)); } catch (e) { return 'throw ' + e.number; } }\n"
    "</script><body style='margin:0'><div style='height:3000px'>top</div><a name='far'>far</a>"
    "<div style='height:3000px'>below</div></body></html>";

// Opens the rows page for each test and keeps three ways into it: the outer window for running
// page script, the container record whose window receives most messages, and the browser window
// inside it for focus and painting.
class RouterRowsTest : public BrowserContainerTest {
 protected:
  void SetUp() override {
    BrowserContainerTest::SetUp();
    w_ = Open(kRowsPage);
    ASSERT_NE(w_, nullptr);
    c_ = GetWindowContainer(w_);
    ASSERT_TRUE(QORBaseContainerIsUsable(c_));
    server_ = FindIEServerWindow(c_->window);
    ASSERT_NE(server_, nullptr);
  }
  // The container handle is given up before the window is destroyed, and the pump then delivers
  // what the destruction left queued before the base fixture goes. The window check covers a
  // failed open and a window that is already gone.
  void TearDown() override {
    c_.Release();
    if (w_ != nullptr && IsWindow(w_)) DestroyWindow(w_);
    Pump();
    BrowserContainerTest::TearDown();
  }
  // The handler's own return value comes back, which the print rows read as an HRESULT. Messages
  // whose effect should come on a later turn are posted instead and need a Pump.
  LRESULT Send(QORMsg m, WPARAM wParam = 0, LPARAM lParam = 0) const {
    return SendMessageA(c_->window, QORMessageId(m), wParam, lParam);
  }
  size_t PrintLines() const {
    const std::string lines = LinesWith("*** Print:");
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n'));
  }
  // Text that is not a number converts to 0, so 0 alone does not show that the script ran.
  long ScrollTop() const { return std::atol(Eval(w_, u"document.documentElement.scrollTop").c_str()); }

  HWND w_ = nullptr;
  HWND server_ = nullptr;
  SharedHandle<QORBASECONTAINER> c_;
};

// All rows share one container and run in order, so a row must undo whatever would disturb a later
// one. The first row leaves the outer window shown. An ASSERT that fails inside a row ends only
// that row's lambda, and the loop goes on.
TEST_F(RouterRowsTest, EachRowActsOnTheContainer) {
  struct Row {
    const char* name;
    std::function<void()> run;
  };
  // A message carries only the address of the name, so the text must still exist when a posted
  // message is handled.
  static const char kFar[] = "far";
  static const char kMissing[] = "nowhere";
  const Row rows[] = {
      {"CMSG_SETACTIVEIESERVER activates and focuses the browser window",
       [&] {
         ShowWindow(w_, SW_SHOW);
         ASSERT_TRUE(IsWindowVisible(server_));
         // Focus and activation are cleared first, so that the checks below can be met only by the
         // message.
         SetFocus(nullptr);
         SetActiveWindow(nullptr);
         SendMessageA(server_, QORMessageId(QORMsg::SetActiveIEServer), 0, 1);
         EXPECT_EQ(GetFocus(), server_);
         // Only top-level windows are active: the browser window's own.
         EXPECT_EQ(GetActiveWindow(), GetAncestor(server_, GA_ROOT));
         // The synthetic click ran and its mark is gone again.
         EXPECT_EQ(GetPropA(server_, "IESERVERACTIVATING"), nullptr);
         EXPECT_FALSE(IsIEServerActivating(c_->window));
       }},
      {"CMSG_SETACTIVEIESERVER clicks a window only until it is activated",
       [&] {
         // The synthetic click alone gives the page the focus.
         SetFocus(nullptr);
         SendMessageA(server_, QORMessageId(QORMsg::SetActiveIEServer), 0, 0);
         EXPECT_EQ(GetFocus(), server_);
         // Once activated, no click: without select-all the focus stays.
         SetPropA(server_, "IESERVERACTIVATED", reinterpret_cast<HANDLE>(1));
         SetFocus(nullptr);
         SendMessageA(server_, QORMessageId(QORMsg::SetActiveIEServer), 0, 0);
         EXPECT_EQ(GetFocus(), nullptr);
         EXPECT_EQ(GetActiveWindow(), GetAncestor(server_, GA_ROOT));
         RemovePropA(server_, "IESERVERACTIVATED");
       }},
      {"CMSG_SETACTIVEIESERVER on a hidden window does nothing",
       [&] {
         // Only the inner window is hidden. It is shown again at the end because later rows use
         // it.
         ShowWindow(server_, SW_HIDE);
         SetFocus(nullptr);
         SendMessageA(server_, QORMessageId(QORMsg::SetActiveIEServer), 0, 1);
         EXPECT_EQ(GetFocus(), nullptr);
         ShowWindow(server_, SW_SHOW);
       }},
      {"CMSG_WEBBROWSERSCROLLTO scrolls the named anchor to the top",
       [&] {
         ASSERT_EQ(ScrollTop(), 0);
         PostMessageA(c_->window, QORMessageId(QORMsg::WebBrowserScrollTo), 0, reinterpret_cast<LPARAM>(kFar));
         Pump();
         // With no body margin, the 3000-pixel block puts the anchor at exactly 3000.
         EXPECT_EQ(ScrollTop(), 3000);
         // A name the document lacks leaves the view where it is.
         Send(QORMsg::WebBrowserScrollTo, 0, reinterpret_cast<LPARAM>(kMissing));
         // Starting from 3000 separates a view left alone from one sent back to the top.
         EXPECT_EQ(ScrollTop(), 3000);
       }},
      {"CMSG_QORIBCPRINT fails without a printer and says so once",
       [&] {
         // The print scheduler named is a loopback port that takes no
         // connections (bound, not listening).
         const int dead = socket(AF_INET, SOCK_STREAM, 0);
         sockaddr_in at{};
         at.sin_family = AF_INET;
         at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         socklen_t length = sizeof at;
         // Port 0 in the zeroed address lets bind pick a free port, and getsockname reads back
         // which one. The socket stays open until the print is over, so nothing else can take the
         // port.
         ASSERT_EQ(bind(dead, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
         ASSERT_EQ(getsockname(dead, reinterpret_cast<sockaddr*>(&at), &length), 0);
         const char* was = std::getenv("CUPS_SERVER");
         // The value is copied because setenv may invalidate the pointer from getenv. After that
         // the pointer only tells whether the variable was set, so an unset one is removed again
         // rather than left empty.
         const std::string saved = was ? was : "";
         ::setenv("CUPS_SERVER", ("127.0.0.1:" + std::to_string(ntohs(at.sin_port))).c_str(), 1);
         const size_t before = PrintLines();
         EXPECT_EQ(static_cast<HRESULT>(Send(QORMsg::IBCPrint)), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
         EXPECT_EQ(PrintLines(), before + 1);
         if (was) ::setenv("CUPS_SERVER", saved.c_str(), 1);
         else ::unsetenv("CUPS_SERVER");
         close(dead);
       }},
      {"CMSG_QORIBCPRINTPREVIEW is not supported",
       [&] { EXPECT_EQ(static_cast<HRESULT>(Send(QORMsg::IBCPrintPreview)), OLECMDERR_E_NOTSUPPORTED); }},
      {"CMSG_QORIBCSHOWPAGESETUP is not supported",
       [&] { EXPECT_EQ(static_cast<HRESULT>(Send(QORMsg::IBCShowPageSetup)), OLECMDERR_E_NOTSUPPORTED); }},
      {"CMSG_ATTACHQORCONTAINER attaches a child container and signals",
       [&] {
         // The request lives on this stack and is posted by address, so the pump must handle it
         // before the row ends.
         QORAttachContainerRequest attach;
         attach.request.owner = c_;
         attach.request.name = "child";
         attach.request.page = "about:blank";
         attach.done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
         PostMessageA(c_->window, QORMessageId(QORMsg::AttachContainer), reinterpret_cast<WPARAM>(&attach), 0);
         Pump();
         // A zero timeout only asks whether the event is already signalled.
         EXPECT_EQ(WaitForSingleObject(attach.done, 0), WAIT_OBJECT_0);
         ASSERT_TRUE(QORBaseContainerIsUsable(attach.container));
         // The request names the container as owner, yet the child sits inside its browser window.
         EXPECT_EQ(GetParent(attach.container->window), server_);
         CloseHandle(attach.done);
         // CMSG_DESTROYWND: the child's window goes on its own thread.
         HWND child = attach.container->window;
         attach.container.Release();
         PostMessageA(child, QORMessageId(QORMsg::DestroyWnd), 0, 0);
         Pump();
         EXPECT_FALSE(IsWindow(child));
       }},
      {"CMSG_REDRAWWINDOW invalidates the window",
       [&] {
         ValidateRect(server_, nullptr);
         RECT dirty{};
         ASSERT_FALSE(GetUpdateRect(server_, &dirty, FALSE));
         SendMessageA(server_, QORMessageId(QORMsg::RedrawWindow), 0, 0);
         EXPECT_TRUE(GetUpdateRect(server_, &dirty, FALSE));
       }},
      {"CMSG_QORIBCZOOM gives the browser the container's zoom",
       [&] {
         // The message carries no value: the handler takes the zoom from the record.
         c_->zoom = 150;
         PostMessageA(c_->window, QORMessageId(QORMsg::IBCZoom), 0, 0);
         Pump();
         IWebBrowser2* browser = IBCGetWebBrowser2(c_);
         ASSERT_NE(browser, nullptr);
         VARIANT out;
         VariantInit(&out);
         // With no input value the command only reports the browser's current zoom.
         EXPECT_EQ(browser->ExecWB(OLECMDID_OPTICAL_ZOOM, OLECMDEXECOPT_DONTPROMPTUSER, nullptr, &out), S_OK);
         EXPECT_EQ(out.lVal, 150);
         browser->Release();
       }},
      {"CMSG_EXECUTEASYNCHSCRIPT runs a script text in the page",
       [&] {
         static const char kScript[] = "window.ranLater = 'yes';";
         // The handler is installed for this row only. The previous one goes back after the pump,
         // since the posted message is dispatched there.
         const QORMessageHandler previous = QORSetMessageHandler(QORMsg::ExecuteAsynchScript, QORRunAsynchScriptMessage);
         PostMessageA(c_->window, QORMessageId(QORMsg::ExecuteAsynchScript), reinterpret_cast<WPARAM>(kScript), 0);
         Pump();
         QORSetMessageHandler(QORMsg::ExecuteAsynchScript, previous);
         EXPECT_EQ(Global(w_, u"ranLater"), "yes");
       }},
      {"CMSG_QORSCOPEDOBJECT_THCONSTRUCTOR constructs for a waiting thread",
       [&] {
         VARIANT maker;
         ASSERT_EQ(ReadGlobal(w_, u"Maker", &maker), S_OK);
         ASSERT_EQ(maker.vt, VT_DISPATCH);
         // The table keeps its own reference, so the variant can be cleared at once.
         const DWORD cookie = GITRegisterInterface(maker.pdispVal);
         VariantClear(&maker);
         ASSERT_NE(cookie, 0u);
         // The request points at locals of this lambda, so after it returns only hr and object may
         // be read.
         auto construct = [&](DWORD constructor, QORScopedConstructRequest* request) {
           // Arguments in reverse order: Maker(2, 3).
           VARIANT args[2];
           args[0] = Int(3);
           args[1] = Int(2);
           DISPPARAMS params{args, nullptr, 2, 0};
           VARIANT result;
           VariantInit(&result);
           EXCEPINFO error{};
           request->constructor = constructor;
           request->params = &params;
           request->result = &result;
           request->exception = &error;
           request->done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
           std::atomic<bool> sent{false};
           // SendMessage blocks the sender until this thread handles the message. This thread must
           // therefore keep pumping until the flag is set, as joining first would deadlock.
           std::thread sender([&] {
             SendMessageA(c_->window, QORMessageId(QORMsg::ScopedObjectConstructor), 0,
                          reinterpret_cast<LPARAM>(request));
             sent = true;
           });
           ASSERT_TRUE(qorhs::testing::StepUntil([&] { return sent.load(); }, [] { Pump(); }));
           sender.join();
           EXPECT_EQ(WaitForSingleObject(request->done, 0), WAIT_OBJECT_0);
           CloseHandle(request->done);
           VariantClear(&result);
         };
         QORScopedConstructRequest made;
         construct(cookie, &made);
         EXPECT_EQ(made.hr, S_OK);
         ASSERT_NE(made.object, 0u);
         // The new object also comes back as a cookie, and the pointer fetched for it is a
         // separate reference to release.
         IDispatchEx* object = GITGetDispatchEx(made.object);
         ASSERT_NE(object, nullptr);
         SetGlobal(w_, u"made", object);
         object->Release();
         // Maker adds its arguments, 2 + 3.
         EXPECT_EQ(Eval(w_, u"made.sum"), "5");
         RevokeGITCookie(made.object);
         // A constructor the table does not know leaves DISP_E_EXCEPTION.
         RevokeGITCookie(cookie);
         QORScopedConstructRequest missing;
         construct(cookie, &missing);
         EXPECT_EQ(missing.hr, DISP_E_EXCEPTION);
         EXPECT_EQ(missing.object, 0u);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.run();
  }
}

// Page script sees whether a print happened: Print answers false where
// nothing was printed; preview and page setup, which the engine refuses,
// answer false as well, without an exception.
TEST_F(RouterRowsTest, PrintMembersAnswerWhatHappened) {
  // The closing '' keeps the container object from being the result of the evaluation. The global
  // ibc stays for the calls below.
  Eval(w_, u"var ibc = new VBArray(external.QORGetWindow()).toArray()[1]; ''");
  // An exception would read 'throw ' and a number, so "false" also shows that none was raised.
  EXPECT_EQ(Eval(w_, u"run('ibc.Print()')"), "false");
  EXPECT_EQ(Eval(w_, u"run('ibc.ShowPrintPreview()')"), "false");
  EXPECT_EQ(Eval(w_, u"run('ibc.ShowPageSetup()')"), "false");
}

}  // namespace
