// The browser container with the real document engine: the container
// record and its look-ups, window.external and its two members, the site's
// message boxes and script-error report, the ready call after onload and the
// close from script.
#include "htmlhost/browser_container.h"

#include <plat/testing/boxes.h>

#include "core/comptr.h"
#include "core/crypto_key.h"
#include "core/log.h"
#include "core/msgloop.h"
#include "core/wbflags.h"
#include "htmlhost/container_browser.h"
#include "htmlhost/members/container_external.h"
#include "htmlhost/members/qorhs_window_group.h"
#include "htmlhost/renderer.h"
#include "script/dispatch.h"
#include "script/qorhs.h"
#include "script/qorhs_globals.h"
#include "startup/fatal.h"
#include "startup/globals.h"
#include "startup/macros.h"
#include "ui/router.h"
#include "ui/subclass.h"

#include <plat/boxes.h>
#include <plat/guids.h>
#include <plat/heap.h>
#include <plat/ole.h>
#include <plat/stdctl.h>
#include <plat/user.h>
#include <plat/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "container_fixture.h"

namespace {

// Follows one container from opening to its last handle. The test keeps its own handle c across
// DestroyWindow, which is what lets it tell two endings apart: the window's end makes the record
// unusable, while the record itself stays until the handle is released.
TEST_F(BrowserContainerTest, RecordFindsTheContainerAndItsBrowser) {
  HWND w = Open("<html><body><p id=x>hi</p></body></html>", kQor);
  ASSERT_NE(w, nullptr);
  SharedHandle<QORBASECONTAINER> c = GetWindowContainer(w);
  ASSERT_TRUE(QORBaseContainerIsUsable(c));
  EXPECT_TRUE(QORIsTypedRecord(c.get(), sizeof(QORBASECONTAINER), "+QORBASECONTAINER"));
  EXPECT_NE(c->id, 0u);
  // The browser lives in the window's host control (child 2000).
  EXPECT_EQ(c->window, GetBrowserControlWindow(w));
  EXPECT_EQ(GetParent(c->window), w);
  EXPECT_EQ(c->flags, kQor);
  EXPECT_EQ(c->downloadControl, kDownloadControlQor);
  EXPECT_TRUE(c->topMemberTable.HasObject());
  EXPECT_EQ(FindTopContainerWindow(w), c->window);
  EXPECT_TRUE(QORIBCMainContainerExists());
  // GetDocumentFromBrowser hands back a reference that belongs to the caller, so the document is
  // released as soon as the null check is done.
  IDispatchEx* doc = GetDocumentFromBrowser(IBCGetWebBrowser(c));
  ASSERT_NE(doc, nullptr);
  doc->Release();
  EXPECT_EQ(Narrow(IBCGetWebBrowser(c)->LocationUrl()), "qor:" + page_);
  // Script objects find the container of their owner window.
  ScriptContainerInfo info;
  ASSERT_TRUE(QORContainerOfWindow(w, &info));
  EXPECT_EQ(info.id, c->id);
  EXPECT_EQ(info.downloadControl, kDownloadControlQor);

  // A plain window is no container (its top container is the main one); a
  // destroyed container is not usable.
  HWND plain = CreateWindowExA(0, "QORHS Window", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  // The plain window is made and asked while w is still open, because the fallback to the main
  // container needs one that exists.
  EXPECT_FALSE(GetWindowContainer(plain).HasObject());
  EXPECT_EQ(FindTopContainerWindow(plain), c->window);
  DestroyWindow(plain);
  DestroyWindow(w);
  // The handle still holds the record here, so these calls get a real record whose window is gone.
  // They have to answer with "not usable" and a null browser, and the main container must be
  // forgotten at the same moment.
  EXPECT_FALSE(QORBaseContainerIsUsable(c));
  EXPECT_EQ(IBCGetWebBrowser(c), nullptr);
  EXPECT_FALSE(QORIBCMainContainerExists());
  EXPECT_FALSE(GetWindowContainer(w).HasObject());
  // The record goes with the last handle that holds it.
  QORBASECONTAINER* record = c.get();
  // The raw pointer holds no reference. The same check at the same address therefore passes while
  // c holds the record and fails after Release, although the window has been gone since
  // DestroyWindow.
  EXPECT_TRUE(QORIsTypedRecord(record, sizeof(QORBASECONTAINER), "+QORBASECONTAINER"));
  c.Release();
  EXPECT_FALSE(QORIsTypedRecord(record, sizeof(QORBASECONTAINER), "+QORBASECONTAINER"));

  // The forced failure is not tied to a container, so it is switched on for one create and off
  // again straight after. Left on, it would reach the creates of later tests.
  QORIBCFailCreate(TRUE);
  EXPECT_FALSE(QORIBCCreate("", "t", page_.c_str(), 0, 0, 0, 0, nullptr, kQor));
  QORIBCFailCreate(FALSE);
}

// Runs the same checks over four flag sets: with and without the QOR interface, each with and
// without WB_ALLOWSSCROLLBAR. The download value and the namespaces change with the first choice;
// the scroll bar flag changes just one bit of the host flags.
TEST_F(BrowserContainerTest, HostInfoFollowsTheContainerFlags) {
  struct Case {
    DWORD flags;
    // Bit 0x8 is expected where WB_ALLOWSSCROLLBAR is missing. For kQor alone that gives
    // 0x0C012094 | 0x8 = 0x0C01209C; with the scroll bar flag added the value stays 0x0C012094.
    DWORD hostFlags;
    LONG download;
    // An empty string here covers a null pchHostNS as well as an empty one, since the comparison
    // below reads null as u"".
    const char16_t* namespaces;
  } cases[] = {
      {kQor, 0x0C012094u | 0x8u, 0x44070, u"QORHS;QOR;"},
      {kQor | WB_ALLOWSSCROLLBAR, 0x0C012094u, 0x44070, u"QORHS;QOR;"},
      {WB_MAINWINDOW, 0x0C876096u | 0x8u, 0x42070, u""},
      {WB_ALLOWSSCROLLBAR, 0x0C876096u, 0x42070, u""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.flags);
    HWND w = Open("<html></html>", k.flags);
    SharedHandle<QORBASECONTAINER> c = GetWindowContainer(w);
    ASSERT_TRUE(c.HasObject());
    DOCHOSTUIINFO info{};
    ASSERT_EQ(c->renderer->GetHostInfo(&info), S_OK);
    // info starts zeroed, so the 20 must have been written by GetHostInfo. It is the structure's
    // size with 4-byte pointers: three 4-byte fields and two pointers, 12 + 8.
    EXPECT_EQ(info.cbSize, 20u);
    EXPECT_EQ(info.dwFlags, k.hostFlags);
    ASSERT_NE(info.pchHostCss, nullptr);
    EXPECT_EQ(std::u16string(info.pchHostCss), u"FORM{ behavior: url( #default#QORForm ); }\r\n");
    EXPECT_EQ(std::u16string(info.pchHostNS != nullptr ? info.pchHostNS : u""), k.namespaces);
    // Both strings come from the COM task allocator and belong to the caller. CoTaskMemFree
    // accepts null, so the namespace string needs no test before it is freed.
    CoTaskMemFree(info.pchHostCss);
    CoTaskMemFree(info.pchHostNS);
    EXPECT_EQ(c->downloadControl, k.download);
    // The record's field and the renderer's answer must agree, so a change to how one is derived
    // has to reach the other.
    EXPECT_EQ(c->renderer->DownloadControl(), k.download);
    DestroyWindow(w);
  }
}

// The native interface goes only to a WB_ALLOWSQOR container showing the
// application's own ("qor:") or local content.
TEST_F(BrowserContainerTest, ExternalOnlyForQorContainersWithLocalContent) {
  // The script reads window.external while the page is still being parsed, so the object has to be
  // in place before the document loads and not just once it is complete.
  HWND w = Open("<html><script>var seen = String(window.external != null);</script></html>", kQor);
  EXPECT_EQ(Global(w, u"seen"), "true");
  SharedHandle<QORBASECONTAINER> c = GetWindowContainer(w);
  struct Case {
    const char16_t* url;
    bool granted;
  } cases[] = {
      {u"qor:C:\\app\\Loader.html", true},   {u"QOR:loader:\\x.html", true},
      {u"file:///C:/app/a.html", true},      {u"C:\\app\\a.html", true},
      {u"pages\\a.html", true},              {u"http://example.com/a.html", false},
      {u"qor:https://example.com/a.html", false}, {u"qor:www.example.com", false},
      {u"https://example.com/", false},      {u"HTTPS://example.com/", false},
      {u"ftp://example.com/a", false},       {u"about:blank", false},
      {u"javascript:alert(1)", false},       {u"", false},
  };
  for (const Case& k : cases) EXPECT_EQ(IsQorOrLocalAddress(k.url), k.granted) << Narrow(k.url);
  // The site answers with the container's script object for its "qor:" page.
  IDispatch* external = nullptr;
  ASSERT_EQ(c->renderer->GetExternal(&external), S_OK);
  ASSERT_NE(external, nullptr);
  IUnknown* a = nullptr;
  IUnknown* b = nullptr;
  // COM promises one fixed pointer per object for IUnknown alone; other interface pointers of the
  // same object may differ. Both sides are therefore asked for IUnknown before they are compared,
  // and each answer carries a reference to release.
  external->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a));
  c->external->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b));
  EXPECT_EQ(a, b);
  a->Release();
  b->Release();
  external->Release();
  DestroyWindow(w);

  HWND plain = Open("<html><script>var seen = String(window.external != null);</script></html>", WB_MAINWINDOW);
  EXPECT_EQ(Global(plain, u"seen"), "false");
  SharedHandle<QORBASECONTAINER> other = GetWindowContainer(plain);
  // The pointer starts as a non-null dummy, so the null seen afterwards must have been written by
  // GetExternal. Refusing the interface is reported as S_OK with a null object, not as an error
  // code.
  IDispatch* none = reinterpret_cast<IDispatch*>(1);
  EXPECT_EQ(other->renderer->GetExternal(&none), S_OK);
  EXPECT_EQ(none, nullptr);
  DestroyWindow(plain);
}

// Calls the two exit members directly through their ids, past the script engine, and checks after
// each call both the result code and what happened to the process exit code.
TEST_F(BrowserContainerTest, ExternalMembersFollowTheArgumentRules) {
  HWND w = Open("<html></html>", kQor);
  SharedHandle<QORBASECONTAINER> c = GetWindowContainer(w);
  CQORDispatchEx* ext = c->external;
  // This extra reference keeps the object alive after the container is destroyed, so the calls at
  // the end reach a live object whose container is gone. The Release on the last line gives it
  // back.
  ext->AddRef();
  // Starting from 1 makes the 5 written by the first row visible as a change.
  QORHSProcess()->exitCode = 1;
  struct Case {
    DISPID id;
    std::vector<LONG> args;
    WORD flags;
    HRESULT hr;
    // The exit code expected after the call. The rows share one process value, so their order
    // matters: the first row sets 5, and the later rows expect 5 to show that a refused call
    // leaves it untouched, even one that passes 6 or 8.
    LONG exitCode;
  } cases[] = {
      {DISPID_QORHS_SETEXITCODE, {5}, DISPATCH_METHOD, S_OK, 5},
      {DISPID_QORHS_SETEXITCODE, {}, DISPATCH_METHOD, kBadCount, 5},
      {DISPID_QORHS_SETEXITCODE, {6, 7}, DISPATCH_METHOD, kBadCount, 5},
      {DISPID_QORHS_SETEXITCODE, {8}, DISPATCH_PROPERTYGET, DISP_E_MEMBERNOTFOUND, 5},
      {DISPID_QORHS_EXIT, {}, DISPATCH_METHOD, kBadCount, 5},
      {DISPID_QORHS_EXIT, {1, 2, 3}, DISPATCH_METHOD, kBadCount, 5},
      {4242, {1}, DISPATCH_METHOD, DISP_E_MEMBERNOTFOUND, 5},
  };
  for (const Case& k : cases) {
    std::vector<VARIANT> args;
    for (LONG a : k.args) args.push_back(Int(a));
    VARIANT result;
    VariantInit(&result);
    EXPECT_EQ(Call(ext, k.id, args, k.flags, &result), k.hr) << k.id << " with " << k.args.size();
    EXPECT_EQ(QORHSProcess()->exitCode, k.exitCode);
    // A successful call also returns a value, the integer 0. For refused calls the result is not
    // looked at.
    if (k.hr == S_OK) {
      EXPECT_EQ(result.vt, VT_I4);
      EXPECT_EQ(result.lVal, 0);
    }
    VariantClear(&result);
  }
  // QORHSExit with two arguments ends the process with the first.
  QORSetFatalExitHook(FatalHook);
  // The hook has to be in place before the call so that the test gets control back. None of the
  // arguments is -1, so the 9 found afterwards was recorded by the hook, and it is the first
  // argument, not the 1 that came second. The call itself comes back as DISP_E_EXCEPTION.
  g_fatalCode = -1;
  EXPECT_EQ(Call(ext, DISPID_QORHS_EXIT, {Int(9), Int(1)}), DISP_E_EXCEPTION);
  EXPECT_EQ(g_fatalCode, 9);
  QORSetFatalExitHook(nullptr);
  QORSetProcessState(0);
  // The members of a closed container are gone.
  DestroyWindow(w);
  EXPECT_EQ(Call(ext, DISPID_QORHS_SETEXITCODE, {Int(3)}), DISP_E_MEMBERNOTFOUND);
  // The 9 was left by QORHSExit above. Had the late QORHSSetExitCode(3) been carried out, the
  // value would be 3.
  EXPECT_EQ(QORHSProcess()->exitCode, 9);
  ext->Release();
}

// Checks the same argument rules as seen from a page, where a refused call turns into a script
// exception carrying the result code in e.number.
TEST_F(BrowserContainerTest, PageScriptCallsTheExternalMembers) {
  HWND w = Open(
      "<html><script>\n"
      "external.QORHSSetExitCode(5);\n"
      "var r = [];\n"
      "try { external.QORHSExit(); } catch (e) { r.push(e.number); }\n"
      "try { external.QORHSExit(1, 2, 3); } catch (e) { r.push(e.number); }\n"
      "var trace = r.join(',');\n"
      "</script></html>");
  // -2147352562 is 0x8002000E, DISP_E_BADPARAMCOUNT, once for no argument and once for three. Each
  // call has its own try block, so the first exception does not hide the second.
  EXPECT_EQ(Global(w, u"trace"), "-2147352562,-2147352562");
  EXPECT_EQ(QORHSProcess()->exitCode, 5);
  DestroyWindow(w);
}

// Page alerts open the container's box, never the platform's; where no box
// window can be made the page goes on and a confirm reads as refused.
TEST_F(BrowserContainerTest, PageMessagesWithoutABoxWindowGoOn) {
  // Two OK answers are prepared for the platform's boxes. Had the confirm reached a platform box,
  // it would have read as true, so the "false" below backs up the empty box list.
  plat::boxes::ScopedBoxScript boxes({IDOK, IDOK});
  HWND w = Open("<html><script>alert('one'); var asked = String(confirm('sure?'));</script></html>");
  EXPECT_TRUE(boxes.Boxes().empty());
  EXPECT_EQ(Global(w, u"asked"), "false");
  DestroyWindow(w);
}

// A script error is logged with message and address enciphered; a
// WB_ALLOWSQOR page without its own handler also gets the QORHS.0017 box,
// and the rest of the page runs.
TEST_F(BrowserContainerTest, ScriptErrorsAreLoggedEncipheredAndReported) {
  // A syntax error throws away its whole script block, so the line that sets "after" sits in a
  // second block. The closing html tag is left off so that each case can finish the page itself.
  const std::string broken = "<html><script>var a = ;</script><script>var after = 'ran';</script>";
  struct Case {
    const char* what;
    std::string html;
    DWORD flags;
    // Says whether the detailed "Linha" lines are expected. The shorter "IBC" line is expected in
    // every case, the plain container included.
    bool logged;
    bool box;
    // What the page's own handler saw, taken from its array argument: elements 0, 1 and 5 by
    // value, 2 and 4 by type. It is empty for the pages that have no handler. The handler row also
    // cuts the six characters of "<html>" off the shared text to put its own script first.
    const char* handled;
  } cases[] = {
      {"qor container, no handler", broken + "</html>", kQor, true, true, ""},
      {"qor container, page handler",
       "<html><script>var handled = ''; function QOROnScriptError(a) {"
       " handled = [a[0], a[1], typeof a[2], typeof a[4], a[5]].join(','); }</script>" +
           broken.substr(6) + "</html>",
       kQor, true, false, "1,0,string,string,true"},
      {"plain container", broken + "</html>", WB_MAINWINDOW, false, false, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Log lines pile up across the cases, so they are cleared before each page. Otherwise the
    // plain container's case would find the detail lines of the cases before it.
    lines_.clear();
    plat::boxes::ScopedBoxScript boxes;
    HWND w = Open(k.html, k.flags);
    EXPECT_EQ(Global(w, u"after"), "ran");
    EXPECT_NE(LinesWith("*** ScriptError: IBC: "), "");
    std::string detail = LinesWith("*** ScriptError: Linha: ");
    EXPECT_EQ(!detail.empty(), k.logged) << detail;
    if (k.logged) {
      EXPECT_NE(detail.find("Caracter: 0\r\nErro: "), std::string::npos) << detail;
      // The address must appear in its enciphered form, and neither the plain path nor the
      // engine's "SyntaxError" text may show up anywhere in the same lines.
      EXPECT_NE(detail.find("URL: " + Sealed("qor:" + page_) + "\r\n"), std::string::npos) << detail;
      EXPECT_EQ(detail.find(page_), std::string::npos) << detail;
      EXPECT_EQ(detail.find("SyntaxError"), std::string::npos) << detail;
    }
    std::vector<plat::boxes::BoxRecord> shown = boxes.Boxes();
    EXPECT_EQ(shown.size(), k.box ? 1u : 0u);
    // A failed EXPECT does not stop the test, so the first box is read only after checking that
    // there is one.
    if (!shown.empty()) {
      EXPECT_NE(shown[0].text.find("QORHS.0017"), std::string::npos) << shown[0].text;
    }
    EXPECT_EQ(Global(w, u"handled"), k.handled);
    DestroyWindow(w);
  }
}

// The page writes "trace" from inside the ready function alone, so the value proves both that the
// call was made and that onload had already pushed its entry.
TEST_F(BrowserContainerTest, ContainerReadyRunsOncePerLoadAfterOnload) {
  HWND w = Open(
      "<html><script>var log = [];\n"
      "function QOROnContainerReady() { log.push('ready'); window.trace = log.join(','); }\n"
      "</script><body onload=\"log.push('load')\"></body></html>");
  EXPECT_EQ(Global(w, u"trace"), "load,ready");
  SharedHandle<QORBASECONTAINER> c = GetWindowContainer(w);
  EXPECT_NE(c->state.load() & QORIBC_READYFORCALLS, 0u);
  EXPECT_EQ(c->events->ReadyCalls(), 1);
  // A second load of the page: a new document, one more ready call.
  PostMessageA(c->window, kContainerNavigateMessage, 0, 0);
  // The navigation was only posted; it runs here. The new document starts with a fresh log array,
  // so the trace reads "load,ready" again and not the two loads joined together, while the
  // container's own counter goes on to 2.
  Pump();
  EXPECT_EQ(Global(w, u"trace"), "load,ready");
  EXPECT_EQ(c->events->ReadyCalls(), 2);
  // Events after the load call nothing more.
  c->events->OnDocumentComplete();
  // The extra completion was raised by hand for a document that had already had its ready call, so
  // the count stays at 2.
  EXPECT_EQ(c->events->ReadyCalls(), 2);
  DestroyWindow(w);
}

// Pages load through "qor:": relative script files from the page's folder,
// a missing page is an empty document.
TEST_F(BrowserContainerTest, PagesAndTheirFilesLoadThroughQor) {
  // The script file has to exist before the page is opened, because the page asks for it while it
  // loads. The page names it without a folder, so finding it shows that relative names resolve
  // against the page's own address.
  std::ofstream(dir_ + "/lib.js", std::ios::binary) << "var fromFile = 'lib';\n";
  HWND w = Open("<html><script src=\"lib.js\"></script><script>var seen = fromFile;</script></html>");
  EXPECT_EQ(Global(w, u"seen"), "lib");
  DestroyWindow(w);

  // Clears the log so that the search for "cannot load" below speaks about this load alone.
  lines_.clear();
  ASSERT_TRUE(QORIBCCreate("", "hello", ("C:" + dir_ + "\\missing.html").c_str(), 0, 0, 0, 0, nullptr, kQor));
  // QORIBCCreate reports just success or failure, so the new window is fetched separately, before
  // anything else is created.
  HWND missing = QORIBCLastWindow();
  Pump();
  // The protocol ends the request with S_FALSE: the container shows an
  // empty document, no navigation error.
  EXPECT_TRUE(IsWindow(missing));
  EXPECT_EQ(LinesWith("cannot load"), "");
  // The empty document still carries the address that was asked for, so script in it sees the
  // missing page's name and not a blank or error address.
  EXPECT_EQ(Eval(missing, u"String(document.URL)"), "qor:C:" + dir_ + "\\missing.html");
  DestroyWindow(missing);
}

// window.close() closes the container; the main container takes the main
// window with it.
TEST_F(BrowserContainerTest, WindowCloseClosesTheContainerAndTheMainWindow) {
  HWND main = CreateWindowExA(0, "QORHS Window", "main", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  // The main window is registered before the page opens, because the page closes itself during its
  // ready call and the main window has to be known by then. The last line of the test clears it,
  // so no later test is left with the handle of a destroyed window.
  QORSetMainWindow(main);
  HWND w = Open("<html><script>function QOROnContainerReady() { window.close(); }</script></html>");
  ASSERT_NE(w, nullptr);
  // Open gave back a handle that is not null but whose window is already gone: the close has run
  // by the time Open returns.
  EXPECT_FALSE(IsWindow(w));
  EXPECT_FALSE(IsWindow(main));
  EXPECT_FALSE(QORIBCMainContainerExists());
  EXPECT_NE(LinesWith(" closed"), "");
  QORSetMainWindow(nullptr);
}

// WM_CLOSE from outside (Alt+F4, another program) asks the page through
// QOROnClosingWindow: a cancel keeps the window, anything else lets it go.
TEST_F(BrowserContainerTest, OutsideCloseAsksThePageWhichMayRefuse) {
  struct Case {
    // The text is pasted into the page as script source. 0x2002 is 8194, QORACTION_CANCEL, and
    // 0x2001 is 8193, QORACTION_CONTINUE. A plain false refuses as well, while true or no answer
    // at all lets the window go.
    const char* answer;  // what the page's handler returns
    bool kept;
  };
  for (const Case& c : std::vector<Case>{
           {"0x2002", true},
           {"false", true},
           {"0x2001", false},
           {"true", false},
           {"undefined", false},
       }) {
    HWND w = Open(std::string("<html><script>var asked = 0; function QOROnClosingWindow() { asked++; return ") +
                  c.answer + "; }</script></html>");
    ASSERT_NE(w, nullptr) << c.answer;
    // The message is posted and then pumped, so it arrives through the message loop the way a
    // request from outside does.
    PostMessageA(w, WM_CLOSE, 0, 0);
    Pump();
    EXPECT_EQ(IsWindow(w) != FALSE, c.kept) << c.answer;
    // Where the window closed there is no page left to question, so the remaining checks run for
    // the two refusing answers.
    if (!IsWindow(w)) continue;
    // The counter shows that one request asks the page exactly once.
    EXPECT_EQ(Eval(w, u"String(asked)"), "1") << c.answer;
    // A refusal holds only for that request: the page is asked again.
    EXPECT_EQ(Eval(w, u"QOROnClosingWindow = function() { asked++; return 0x2001; }, 'set'"), "set");
    PostMessageA(w, WM_CLOSE, 0, 0);
    Pump();
    EXPECT_FALSE(IsWindow(w)) << c.answer;
  }
}

// A page without a handler closes at once; a window whose close is denied
// ignores WM_CLOSE.
TEST_F(BrowserContainerTest, OutsideCloseWithoutHandlerClosesAndDenyCloseKeeps) {
  HWND plain = Open("<html><body>plain</body></html>");
  ASSERT_NE(plain, nullptr);
  PostMessageA(plain, WM_CLOSE, 0, 0);
  Pump();
  EXPECT_FALSE(IsWindow(plain));
  HWND denied = Open("<html><body>denied</body></html>", kQor | WB_DENYCLOSE);
  ASSERT_NE(denied, nullptr);
  PostMessageA(denied, WM_CLOSE, 0, 0);
  Pump();
  // The refusal covers WM_CLOSE. DestroyWindow does not send that message, so the test can still
  // remove the window itself.
  EXPECT_TRUE(IsWindow(denied));
  DestroyWindow(denied);
}

// ---- the QORHS object and the page vocabulary ----

TEST_F(BrowserContainerTest, ExternalIsTheQorhsObject) {
  // The page collects one entry per attempt. VBArray turns the array returned by QORGetVersion
  // into a script array that can be joined; the other three attempts are meant to fail, each for a
  // different reason, and each has its own catch so that all of them are recorded.
  HWND w = Open(
      "<html><script>\n"
      "var r = [];\n"
      "r.push(new VBArray(external.QORGetVersion()).toArray().join(' '));\n"
      "try { new external.QORGetVersion(); r.push('made'); } catch (e) { r.push(e.number); }\n"
      "try { external.QORSetDebugMethod(1); r.push('ran'); } catch (e) { r.push(e.number); }\n"
      "try { external.QORGetVersion(1); r.push('ran'); } catch (e) { r.push(e.number); }\n"
      "var trace = r.join(',');\n"
      "</script></html>");
  // After the seven version numbers come 0x80020001 for using new on a member, 0x80020003 (member
  // not found) for QORSetDebugMethod, and 0x8002000E (bad parameter count) for one argument too
  // many.
  EXPECT_EQ(Global(w, u"trace"), "0 3 7 132 2 5 0,-2147352575,-2147352573,-2147352562");
  SharedHandle<QORBASECONTAINER> c = GetWindowContainer(w);
  CQORDispatchEx* ext = c->external;
  ext->AddRef();
  // Having an id does not mean that a member can be called: QORSetDebugMethod and
  // QORGetDebugMethod resolve here, yet calling them answers "member not found".
  struct Name {
    const char16_t* name;
    HRESULT hr;
    DISPID id;
  } names[] = {
      {u"QORGetVersion", S_OK, DISPID_QORHS_GETVERSION},
      {u"QORGetEnvironmentData", S_OK, DISPID_QORHS_GETENVIRONMENTDATA},
      {u"QORSetDebugMethod", S_OK, DISPID_QORHS_SETDEBUGMETHOD},
      {u"QORGetDebugMethod", S_OK, DISPID_QORHS_GETDEBUGMETHOD},
      {u"QORHSSetExitCode", S_OK, DISPID_QORHS_SETEXITCODE},
      {u"QORHSExit", S_OK, DISPID_QORHS_EXIT},
      {u"QORNoSuchMember", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN},
  };
  for (const Name& n : names) {
    BSTR b = SysAllocString(n.name);
    DISPID id = 0;
    EXPECT_EQ(ext->GetDispID(b, fdexNameCaseSensitive, &id), n.hr) << Narrow(n.name);
    // The id is compared when the name resolves; for the unknown name the return code alone is
    // checked.
    if (n.hr == S_OK) {
      EXPECT_EQ(id, n.id) << Narrow(n.name);
    }
    SysFreeString(b);
  }
  // A member read as a property is not run; a construct call is refused.
  EXPECT_EQ(Call(ext, DISPID_QORHS_GETVERSION, {}, DISPATCH_PROPERTYGET), DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(Call(ext, DISPID_QORHS_GETVERSION, {}, DISPATCH_CONSTRUCT), DISP_E_UNKNOWNINTERFACE);
  EXPECT_EQ(Call(ext, DISPID_QORHS_GETDEBUGMETHOD, {}), DISP_E_MEMBERNOTFOUND);
  // The members of a closed container are gone, QORGetVersion included.
  DestroyWindow(w);
  EXPECT_EQ(Call(ext, DISPID_QORHS_GETVERSION, {}), DISP_E_MEMBERNOTFOUND);
  ext->Release();
}

// In a window without WB_ALLOWSQOR only the two early names resolve.
TEST_F(BrowserContainerTest, QorhsNamesNeedTheApiFlag) {
  // window.external is null in such a window, so the object is made directly for the browser's
  // host control instead of being taken from the page.
  HWND w = Open("<html></html>", WB_MAINWINDOW);
  CQORDispatchEx* object = QORHSCreateObject(GetBrowserControlWindow(w));
  ASSERT_NE(object, nullptr);
  for (const char16_t* name : {u"QORGetVersion", u"QORGetEnvironmentData", u"QORHSExit", u"QORSetDebugMethod"}) {
    BSTR b = SysAllocString(name);
    DISPID id = 0;
    const bool early = std::u16string(name) == u"QORGetVersion" || std::u16string(name) == u"QORGetEnvironmentData";
    // The other names fail as if they did not exist, with DISPID_UNKNOWN as their id, so a caller
    // cannot tell them from a misspelt name.
    EXPECT_EQ(object->GetDispID(b, fdexNameCaseSensitive, &id), early ? S_OK : DISP_E_UNKNOWNNAME)
        << Narrow(name);
    if (!early) {
      EXPECT_EQ(id, DISPID_UNKNOWN);
    }
    SysFreeString(b);
  }
  // Beyond resolving, QORGetVersion also runs without the flag. Its result is an array of variants
  // owned by the caller, which VariantClear frees.
  VARIANT result;
  VariantInit(&result);
  EXPECT_EQ(Call(object, DISPID_QORHS_GETVERSION, {}, DISPATCH_METHOD, &result), S_OK);
  EXPECT_EQ(result.vt, VT_ARRAY | VT_VARIANT);
  VariantClear(&result);
  object->Release();
  DestroyWindow(w);
}

// Every constant with its value and type, as the page reads it: "w" names
// on the window object, "g" names on the script global object.
const char kConstantTable[] =
    "w n 10|QORREADYSTATE_INITIALIZED\n"
    "w n 20|QORREADYSTATE_LOADING\n"
    "w n 30|QORREADYSTATE_LOADED\n"
    "w n 40|QORREADYSTATE_INTERACTIVE\n"
    "w n 50|QORREADYSTATE_ABORTED\n"
    "w n 60|QORREADYSTATE_COMPLETE\n"
    "w n 0|QORERROR_NOERROR\n"
    "w n 305|QORERROR_ACCEPTED\n"
    "w n 0|QORERROR_NOACTION\n"
    "w n 306|QORERROR_MOVED\n"
    "w n 2|QORERROR_GENERALFAILURE\n"
    "w n 307|QORERROR_CANCELLED\n"
    "w n 1|QORERROR_INVALIDARGUMENT\n"
    "w n 308|QORERROR_QUEUED\n"
    "w n 101|QORERROR_UNAUTHORIZED\n"
    "w n 309|QORERROR_NOTPREPARED\n"
    "w n 102|QORERROR_FORBIDDEN\n"
    "w n 310|QORERROR_TERMINATED\n"
    "w n 103|QORERROR_TEMPORARILYUNAVAILABLE\n"
    "w n 311|QORERROR_UNEXPECTED\n"
    "w n 104|QORERROR_NOTFOUND\n"
    "w n 312|QORERROR_DISABLED\n"
    "w n 105|QORERROR_ALREADYEXISTS\n"
    "w n 401|QORERROR_PENDING\n"
    "w n 106|QORERROR_INCOMPATIBLE\n"
    "w n 402|QORERROR_TRYING\n"
    "w n 107|QORERROR_OUTOFRANGE\n"
    "w n 501|QORERROR_NOTACCEPTABLE\n"
    "w n 201|QORERROR_TIMEOUT\n"
    "w n 502|QORERROR_NOTAPPLICABLE\n"
    "w n 202|QORERROR_TRYAGAIN\n"
    "w n 503|QORERROR_NOTSUPPORTED\n"
    "w n 203|QORERROR_TOOBRIEF\n"
    "w n 504|QORERROR_NOTALLOWED\n"
    "w n 301|QORERROR_OPENED\n"
    "w n 505|QORERROR_NOTIMPLEMENTED\n"
    "w n 302|QORERROR_CLOSED\n"
    "w n 601|QORERROR_CREATING\n"
    "w n 303|QORERROR_ABORTED\n"
    "w n 602|QORERROR_OPENING\n"
    "w n 304|QORERROR_STOPPED\n"
    "w n 603|QORERROR_READING\n"
    "w n 604|QORERROR_WRITING\n"
    "w n 701|QORERROR_NODATA\n"
    "w n 605|QORERROR_CLOSING\n"
    "w n 8192|QORERROR_UNDEFINED\n"
    "w n 8193|QORACTION_CONTINUE\n"
    "w n 8194|QORACTION_CANCEL\n"
    "w n 8195|QORACTION_IGNORE\n"
    "w n 1|WB_MODAL\n"
    "w n 131072|WB_DENYCLOSE\n"
    "w n 2|WB_VISIBLE\n"
    "w n 524288|WB_SEPARATEDTHREAD\n"
    "w n 4|WB_ALLOWSRENAVIGATION\n"
    "w n 1048576|WB_ALLOWSQOR\n"
    "w n 8|WB_USESPLASH\n"
    "w n 2097152|WB_EXCLUSIVE\n"
    "w n 16|WB_CENTERONDESKTOP\n"
    "w n 8388608|WB_ALLOWSTITLEICON\n"
    "w n 32|WB_SIZERELATIVETOCONTAINER\n"
    "w n 16777216|WB_WAITRENDERCOMPLETE\n"
    "w n 128|WB_QORLOADERWINDOW\n"
    "w n 33554432|WB_SYSTEMAPPWINDOW\n"
    "w n 256|WB_DONTMOVEFRAME\n"
    "w n 67108864|WB_MAINWINDOW\n"
    "w n 1024|WB_ALLOWSSCROLLBAR\n"
    "w n 134217728|WB_USEADDRESSASCODE \n"
    "w n 2048|WB_ROOTWINDOW\n"
    "w n 268435456|WB_TRACKCHILDREN \n"
    "w n 4096|WB_ALLOWSMINIMIZE\n"
    "w n 1073741824|WB_ALWAYSHIDDEN\n"
    "w n 8192|WB_ALLOWSMAXIMIZE\n"
    "w n 2147483648|WB_TOPWINDOW\n"
    "w n 16384|WB_ASYNC\n"
    "w n 262144|WB_STARTMAXIMIZED\n"
    "w n 32768|WB_ALLOWSFULLSCREEN\n"
    "w n 4194304|WB_STARTMINIMIZED\n"
    "w n 65536|WB_ALLOWSRESIZEGRIP\n"
    "g n 2147483648|HKEY_CLASSES_ROOT\n"
    "g n 2147483654|HKEY_DYN_DATA\n"
    "g n 2147483649|HKEY_CURRENT_USER\n"
    "g n 0|QORREG_OPEN\n"
    "g n 2147483650|HKEY_LOCAL_MACHINE\n"
    "g n 1|QORREG_CREATE\n"
    "g n 2147483651|HKEY_USERS\n"
    "g n 268435456|QORREG_SAM_READ\n"
    "g n 2147483652|HKEY_PERFORMANCE_DATA\n"
    "g n 536870912|QORREG_SAM_WRITE\n"
    "g n 2147483728|HKEY_PERFORMANCE_TEXT\n"
    "g n 2147483648|QORREG_SAM_ALLACCESS\n"
    "g n 2147483744|HKEY_PERFORMANCE_NLSTEXT\n"
    "g n 1|QORREG_ENUM_RECURSIVE\n"
    "g n 2147483653|HKEY_CURRENT_CONFIG\n"
    "g n 1|QORHTTP_REQUEST\n"
    "g n 2097152|QORHTTP_OPEN_NO_AUTO_REDIRECT\n"
    "g n 2|QORHTTP_RESPONSE\n"
    "g n 65536|QORHTTP_OPEN_USE_CACHE_IF_FAIL\n"
    "g n 0|QORHTTP_AUTO\n"
    "g n 67108864|QORHTTP_OPEN_DONT_ADD_TO_CACHE\n"
    "g n 1|QORHTTP_DIRECT\n"
    "g n 524288|QORHTTP_OPEN_NO_COOKIES\n"
    "g n 3|QORHTTP_PROXY\n"
    "g n 256|QORHTTP_OPEN_IGNORE_PROXY_CACHE\n"
    "g n 4|QORHTTP_AUTONOJSINS\n"
    "g n 2147483648|QORHTTP_OPEN_RELOAD\n"
    "g n 16777216|QORHTTP_FROMCACHE\n"
    "g n 2048|QORHTTP_OPEN_RESYNCHRONIZE\n"
    "g n 16777216|QORHTTP_OFFLINE\n"
    "g n 8388608|QORHTTP_OPEN_SECURE\n"
    "g n 1|QORHTTP_TRANSACTIONAL\n"
    "g n 536870912|QORHTTP_HEADER_ADD\n"
    "g n 2|QORHTTP_STREAMED\n"
    "g n 268435456|QORHTTP_HEADER_ADD_IF_NEW\n"
    "g n 1024|QORHTTP_OPEN_HYPERLINK\n"
    "g n 1|QORHTTP_SEND_ASYNCH\n"
    "g n 4096|QORHTTP_OPEN_IGNORE_CERT_CN_INVALID\n"
    "g n 2|QORHTTP_SEND_ENSURE\n"
    "g n 8192|QORHTTP_OPEN_IGNORE_CERT_DATE_INVALID\n"
    "g n 4|QORHTTP_SEND_WAITRESPONSE\n"
    "g n 32768|QORHTTP_OPEN_IGNORE_REDIRECT_TO_HTTP\n"
    "g n 1|QORHTTP_RECEIVE_FRAGMENT\n"
    "g n 16384|QORHTTP_OPEN_IGNORE_REDIRECT_TO_HTTPS\n"
    "g n 2|QORHTTP_RECEIVE_ALL\n"
    "g n 4194304|QORHTTP_OPEN_KEEP_CONNECTION\n"
    "g n 1|QORHTTP_GETINFO_SYNCH\n"
    "g n 16|QORHTTP_OPEN_ENSURE_OUTPUTFILE\n"
    "g n 1|QORHTTP_ABORT_WAIT\n"
    "g n 262144|QORHTTP_OPEN_NO_AUTHENTICATION\n"
    "g n 0|QORPKG_TYPE_SINGLE\n"
    "g n 7|QORPKG_EXTRACT_ERROR_ALLOCATEMEMORY\n"
    "g n 1|QORPKG_TYPE_MULTIPLE\n"
    "g n 8|QORPKG_EXTRACT_ERROR_READDATA\n"
    "g n 2|QORPKG_COMPRESS\n"
    "g n 9|QORPKG_EXTRACT_ERROR_PREPAREDATA\n"
    "g n 4|QORPKG_ENCRYPT\n"
    "g n 10|QORPKG_EXTRACT_ERROR_SKIPDATA\n"
    "g n 8|QORPKG_TAGGED\n"
    "g n 11|QORPKG_EXTRACT_ERROR_WRITEDATA\n"
    "g n 536870912|QORPKG_ENSUREQORRULES\n"
    "g n 12|QORPKG_EXTRACT_ERROR_LOCATEREFERENCE\n"
    "g s 0|QORPKG_CONTENT_TYPE_FOLDER\n"
    "g n 13|QORPKG_EXTRACT_ERROR_OPENREFERENCEDATA\n"
    "g s 1|QORPKG_CONTENT_TYPE_FILE\n"
    "g n 14|QORPKG_EXTRACT_ERROR_READREFERENCEDATA\n"
    "g n 1|QORPKG_FOLDER_RECURSIVE\n"
    "g n 15|QORPKG_EXTRACT_ERROR_PARSEREFERENCE\n"
    "g n 1|QORPKG_EXTRACT_EXECUTE\n"
    "g n 16|QORPKG_EXTRACT_ERROR_INVALIDTARGETFILE\n"
    "g n 2|QORPKG_EXTRACT_ROOT\n"
    "g n 17|QORPKG_EXTRACT_ERROR_INVALIDFILE\n"
    "g n 4|QORPKG_EXTRACT_RAW_VFS\n"
    "g n 18|QORPKG_EXTRACT_ERROR_UNABLETOEXECUTE\n"
    "g n 0|QORPKG_EXTRACT_ERROR_NOERROR\n"
    "g n 19|QORPKG_EXTRACT_ERROR_CREATEFILE\n"
    "g n 1|QORPKG_EXTRACT_ERROR_OPENTAG\n"
    "g n 2|QORPKG_EXTRACT_ERROR_CLOSETAG\n"
    "g n 3|QORPKG_EXTRACT_ERROR_RELATIVEPATH\n"
    "g n 4|QORPKG_EXTRACT_ERROR_PARSEDIRECTIVES\n"
    "g n 5|QORPKG_EXTRACT_ERROR_CREATEFOLDER\n"
    "g n 6|QORPKG_EXTRACT_ERROR_CONTENTLENGTH\n"
    "g n 0|SQLITE_OK\n"
    "g n 1|SQLITE_ERROR\n"
    "g n 2|SQLITE_INTERNAL\n"
    "g n 3|SQLITE_PERM\n"
    "g n 4|SQLITE_ABORT\n"
    "g n 5|SQLITE_BUSY\n"
    "g n 6|SQLITE_LOCKED\n"
    "g n 7|SQLITE_NOMEM\n"
    "g n 8|SQLITE_READONLY\n"
    "g n 9|SQLITE_INTERRUPT\n"
    "g n 10|SQLITE_IOERR\n"
    "g n 11|SQLITE_CORRUPT\n"
    "g n 12|SQLITE_NOTFOUND\n"
    "g n 13|SQLITE_FULL\n"
    "g n 14|SQLITE_CANTOPEN\n"
    "g n 15|SQLITE_PROTOCOL\n"
    "g n 16|SQLITE_EMPTY\n"
    "g n 17|SQLITE_SCHEMA\n"
    "g n 18|SQLITE_TOOBIG\n"
    "g n 19|SQLITE_CONSTRAINT\n"
    "g n 20|SQLITE_MISMATCH\n"
    "g n 21|SQLITE_MISUSE\n"
    "g n 22|SQLITE_NOLFS\n"
    "g n 23|SQLITE_AUTH\n"
    "g n 24|SQLITE_FORMAT\n"
    "g n 25|SQLITE_RANGE\n"
    "g n 26|SQLITE_NOTADB\n"
    "g n 100|SQLITE_ROW\n"
    "g n 101|SQLITE_DONE\n";

// Builds a page that checks the table from inside script. A line such as "w n
// 8194|QORACTION_CANCEL" is split at the bar: window.QORACTION_CANCEL must be a number whose text
// is 8194. Comparing as text means that 2147483648 must arrive positive, not wrapped to a negative
// value. The name is everything after the bar, so a trailing space in the table is part of it. The
// page reports the number of names checked, a space, and any mismatches.
std::string VocabularyProbePage() {
  std::string table;
  // The table goes into a quoted script string, where a real line break would be a syntax error.
  // Each one is written as a backslash and an n, which the script then splits on. The empty piece
  // after the final break is skipped by the page's loop.
  for (const char* p = kConstantTable; *p != 0; ++p) table += *p == '\n' ? std::string("\\n") : std::string(1, *p);
  return "<html><QOR:Initialize /><script>\n"
         "var G = this;\n"
         "var lines = '" + table + "'.split('\\n');\n"
         "var bad = [], count = 0;\n"
         "for (var i = 0; i < lines.length; ++i) {\n"
         "  if (lines[i] == '') continue;\n"
         "  var bar = lines[i].indexOf('|'), head = lines[i].substring(0, bar).split(' ');\n"
         "  var name = lines[i].substring(bar + 1), target = head[0] == 'w' ? window : G;\n"
         "  var v = target[name];\n"
         "  var type = head[1] == 'n' ? 'number' : 'string';\n"
         "  if (typeof v != type || String(v) !== head[2]) bad.push(name + '=' + typeof v + ':' + v);\n"
         "  ++count;\n"
         "}\n"
         "var badConstants = count + ' ' + bad.join(';');\n"
         "</script></html>";
}

TEST_F(BrowserContainerTest, PageSeesEveryConstant) {
  HWND w = Open(VocabularyProbePage());
  // "189 " is the count, the space, and an empty list of mismatches.
  EXPECT_EQ(Global(w, u"badConstants"), "189 ");
  DestroyWindow(w);
  std::size_t count = 0;
  std::size_t onWindow = 0;
  // Compares the program's own table with the same totals: 189 constants, 78 of them on the window
  // and so 111 on the script global object. A new constant needs a line in the table above and new
  // numbers here.
  QORGlobalConstants(&count, &onWindow);
  EXPECT_EQ(count, 189u);
  EXPECT_EQ(onWindow, 78u);
}

// Collects one entry per check: how many names were tried, which were missing, whether two list
// classes are distinct, what new does on two classes, and the few constants with unusual names or
// types.
TEST_F(BrowserContainerTest, PageSeesTheClassesAndTheNamedSpecialCases) {
  HWND w = Open(
      "<html><QOR:Initialize /><script>\n"
      "var G = this, r = [];\n"
      "var onWindow = ['prompt', 'QORHSObjectScope', 'QORHSGlobal', 'QORGlobal'];\n"
      "var onScript = ['echo', 'QORRegKey', 'QORHTTP', 'QORPackage', 'QORSystemService', 'QORSQLite',\n"
      "  'QORThread', 'QORBinary', 'QORList', 'QORBinaryList', 'QORINIFile', 'QORDictionary', 'QORRadio',\n"
      "  'QORMenu', 'QORImageList', 'QORSIP', 'QORSkiff', 'QORNetworkMonitor', 'QORHostMonitor',\n"
      "  'QORHTTPServer', 'QORWebSocketServer'];\n"
      "var missing = [];\n"
      "for (var i = 0; i < onWindow.length; ++i) if (!window[onWindow[i]]) missing.push(onWindow[i]);\n"
      "for (var i = 0; i < onScript.length; ++i) if (!G[onScript[i]]) missing.push(onScript[i]);\n"
      "r.push(onWindow.length + onScript.length, missing.join(' '));\n"
      "r.push(QORList !== QORBinaryList);\n"
      "try { new QORList(); r.push('made'); } catch (e) { r.push(e.number); }\n"
      "try { new QORRadio(); r.push('made'); } catch (e) { r.push(e.number); }\n"
      "r.push(typeof window['WB_USEADDRESSASCODE'], WB_TOPWINDOW === 2147483648);\n"
      "r.push(QORPKG_CONTENT_TYPE_FOLDER === '0', QORHS_CLSID);\n"
      "var firstList = QORList;\n"
      "var trace = r.join(',');\n"
      "</script></html>");
  // 25 is 4 window names plus 21 script names, and the empty entry after it means none was
  // missing. new QORList() works, while new QORRadio() fails with -2147467263, which is
  // 0x80004001, E_NOTIMPL. WB_USEADDRESSASCODE reads as undefined because its registered name ends
  // in a space.
  EXPECT_EQ(Global(w, u"trace"),
            "25,,true,made,-2147467263,undefined,true,true,3D1F6A52-9C0E-4a7b-8E21-5B6C7D8E9F01");
  // A second registration writes new class objects; the earlier ones stay
  // usable (host objects read as functions in script: they can be called).
  SharedHandle<QORBASECONTAINER> c = GetWindowContainer(w);
  EXPECT_EQ(QORHSRegisterGlobals(c), 1);
  // The second registration changed the globals of the page that is already loaded, so the check
  // runs inside that same page. firstList, saved by the page's script, still refers to the earlier
  // class object.
  IDispatchEx* window = GetDocumentScriptDispatch(IBCGetWebBrowser(c));
  ASSERT_NE(window, nullptr);
  VARIANT result;
  VariantInit(&result);
  EXCEPINFO error{};
  BSTR code = SysAllocString(
      u"var again = [firstList !== QORList, typeof QORList, typeof firstList];\n"
      u"try { new firstList(); again.push('made'); } catch (e) { again.push(e.number); }\n"
      u"again.join(',')");
  // eval is looked up by name on the page's script object and called with the code as its single
  // argument. The value of the last expression in the code comes back as the result.
  DISPID evalId = 0;
  BSTR evalName = SysAllocString(u"eval");
  ASSERT_EQ(window->GetDispID(evalName, fdexNameCaseSensitive, &evalId), S_OK);
  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_BSTR;
  arg.bstrVal = code;
  DISPPARAMS params{&arg, nullptr, 1, 0};
  EXPECT_EQ(window->InvokeEx(evalId, 0, DISPATCH_METHOD, &params, &result, &error, nullptr), S_OK);
  ASSERT_EQ(result.vt, VT_BSTR);
  EXPECT_EQ(Narrow(result.bstrVal), "true,function,function,made");
  VariantClear(&result);
  // arg only borrows this string, so the string is freed once here and arg is not cleared;
  // clearing it too would free the string twice.
  SysFreeString(code);
  SysFreeString(evalName);
  window->Release();
  DestroyWindow(w);
}

// A base element writes nothing in a window without the flag.
TEST_F(BrowserContainerTest, WindowsWithoutTheApiFlagGetNoVocabulary) {
  // typeof yields "undefined" for a name that does not exist, where reading the name itself would
  // throw and leave trace unset.
  HWND w = Open(
      "<html><QOR:Initialize /><script>\n"
      "var trace = [typeof QORList, typeof WB_TOPWINDOW, typeof QORERROR_NOERROR, typeof QORHS_CLSID,\n"
      "             window.external == null].join(',');\n"
      "</script></html>",
      WB_MAINWINDOW);
  EXPECT_EQ(Global(w, u"trace"), "undefined,undefined,undefined,undefined,true");
  DestroyWindow(w);
}

}  // namespace

namespace {

// A script object leads back to the container of its owner window; values
// that are no object of ours lead nowhere.
TEST_F(BrowserContainerTest, ScriptObjectsLeadToTheirContainer) {
  HWND w = Open("<html></html>", kQor);
  SharedHandle<QORBASECONTAINER> c = GetWindowContainer(w);
  ASSERT_TRUE(c.HasObject());
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_DISPATCH;
  // The variant borrows the container's pointer without adding a reference, so it must not be
  // cleared. The same holds for the document variant further down, whose reference is given back
  // through doc.
  v.pdispVal = static_cast<IDispatchEx*>(c->external);
  SharedHandle<QORBASECONTAINER> found = GetObjectContainer(v);
  EXPECT_EQ(found.get(), c.get());
  VARIANT number;
  VariantInit(&number);
  // A number checks that the variant's type is looked at before its content is used as an object.
  number.vt = VT_I4;
  number.lVal = 7;
  EXPECT_FALSE(GetObjectContainer(number).HasObject());
  IDispatchEx* doc = GetDocumentFromBrowser(IBCGetWebBrowser(c));
  ASSERT_NE(doc, nullptr);
  VARIANT page;
  VariantInit(&page);
  page.vt = VT_DISPATCH;
  page.pdispVal = doc;
  EXPECT_FALSE(GetObjectContainer(page).HasObject());  // the engine's object, not ours
  doc->Release();
  DestroyWindow(w);
}

// A child container lives in a host control inside its parent's document
// window, on the parent's thread and with its page; it is no top container,
// so the walk up ends at the parent; it goes with the parent's window.
TEST_F(BrowserContainerTest, AChildContainerLivesInItsParentsPage) {
  // The number of live records is taken before anything is opened and compared again at the end,
  // which shows that neither the parent's nor the child's record is left behind.
  const LONG records = QORBaseContainerInstances();
  HWND w = Open("<html><body>parent</body></html>");
  SharedHandle<QORBASECONTAINER> parent = GetWindowContainer(w);
  ASSERT_TRUE(parent.HasObject());
  const std::string kid = WritePage("<html><body><script>var __kid = 'here';</script></body></html>", "kid.html");
  // The child is asked for with WB_SEPARATEDTHREAD on purpose. The checks below expect the request
  // to be dropped: the flag is cleared from the record, and the host window belongs to the current
  // thread.
  SharedHandle<QORBASECONTAINER> child = CreateChildContainer(parent, "kid", kid.c_str(), kQor | WB_SEPARATEDTHREAD);
  ASSERT_TRUE(child.HasObject());
  HWND host = child->window;
  EXPECT_EQ(GetParent(host), FindIEServerWindow(w));
  EXPECT_EQ(GetWindowThreadProcessId(host, nullptr), GetCurrentThreadId());
  EXPECT_EQ(child->flags & WB_SEPARATEDTHREAD, 0u);
  EXPECT_NE(GetPropA(host, "PAINTING::DEFAULT"), nullptr);
  EXPECT_NE(GetPropA(host, "QORBASECONTAINER"), nullptr);
  // The missing top property goes together with the walk two lines below: starting at the child's
  // host, it passes on up and ends at the parent's window.
  EXPECT_EQ(GetPropA(host, "QORTOPCONTAINER"), nullptr);
  EXPECT_EQ(child->baseContainer.get(), parent.get());
  EXPECT_EQ(FindTopContainerWindow(host), parent->window);
  EXPECT_EQ(child->childContainer, 1u);
  EXPECT_EQ(parent->childContainer, 0u);
  // The host control is subclassed like the container's other controls: an
  // owner-drawn static behind the router, with its window record.
  EXPECT_NE(GetPropA(host, "QORWINDOWPARAM"), nullptr);
  // The low nine style bits are 0x100, SS_NOTIFY, plus 0x0D, SS_OWNERDRAW, which makes 0x10D.
  EXPECT_EQ(GetWindowLongPtrA(host, GWL_STYLE) & 0x1FF, 0x10D);
  EXPECT_EQ(GetWindowLongPtrA(host, GWLP_WNDPROC), reinterpret_cast<LONG_PTR>(ContainerWindowRouter));
  // A second pass changes nothing.
  const LONG_PTR style = GetWindowLongPtrA(host, GWL_STYLE);
  EXPECT_EQ(SubclassChildWindows(host, 0), 1);
  EXPECT_EQ(GetWindowLongPtrA(host, GWL_STYLE), style);
  EXPECT_EQ(GetWindowLongPtrA(host, GWLP_WNDPROC), reinterpret_cast<LONG_PTR>(ContainerWindowRouter));
  // The child's page loads through messages, so its script variable can be read only after they
  // have been pumped.
  Pump();
  EXPECT_EQ(Global(host, u"__kid"), "here");
  // Not another thread's, not without a parent.
  EXPECT_FALSE(CreateChildContainer(SharedHandle<QORBASECONTAINER>(), "x", kid.c_str(), kQor).HasObject());
  // The test's own handles would keep both records alive, so they are let go before the window is
  // destroyed and the records are counted. Destroying the parent window also destroys the child's
  // host, which sits inside it.
  child.Release();
  parent.Release();
  DestroyWindow(w);
  Pump();
  EXPECT_FALSE(IsWindow(host));
  EXPECT_EQ(QORBaseContainerInstances(), records);
}

// A child container's page that closes its window only marks the request:
// the page's element owns the window, the page is not asked, nothing closes.
TEST_F(BrowserContainerTest, AChildsPageClosingItsWindowOnlyMarksTheRequest) {
  HWND w = Open("<html><body>parent</body></html>");
  SharedHandle<QORBASECONTAINER> parent = GetWindowContainer(w);
  ASSERT_TRUE(parent.HasObject());
  // The handler would change __asked to 'yes' if the page were asked, so the 'no' read back later
  // shows that it did not run.
  const std::string kid = WritePage(
      "<html><body><script>var __asked = 'no'; function QOROnWBClose() { __asked = 'yes'; return 0; }</script>"
      "</body></html>",
      "closing.html");
  SharedHandle<QORBASECONTAINER> child = CreateChildContainer(parent, "kid", kid.c_str(), kQor);
  ASSERT_TRUE(child.HasObject());
  HWND host = child->window;
  Pump();
  EXPECT_EQ(RunAndRead(host, u"window.close(); __r = 'asked';"), "asked");
  Pump();
  EXPECT_TRUE(IsWindow(host));
  EXPECT_TRUE(IsWindow(w));
  // All that remains of the request is this mark in the child's record; both windows are still
  // there after the messages have run.
  EXPECT_EQ(child->closeAsked, 1u);
  EXPECT_EQ(Global(host, u"__asked"), "no");
  // The parent's own page closing still closes the parent.
  EXPECT_EQ(parent->closeAsked, 0u);
  child.Release();
  parent.Release();
  DestroyWindow(w);
  Pump();
}

// A container keeps the documents of its current page: a new top-level
// page empties the list, and a new start (ClearBehaviorDocumentEvents) also
// resets the document event, forgets the start location and the page's
// behaviour sinks, while the window keeps taking listener calls.
TEST_F(BrowserContainerTest, ThePagesDocumentsLastUntilTheNextPage) {
  HWND w = Open("<html><body>first</body></html>");
  SharedHandle<QORBASECONTAINER> c = GetWindowContainer(w);
  ASSERT_TRUE(c.HasObject());
  std::vector<std::u16string> documents = QORContainerDocuments(c.get());
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_NE(documents[0].find(u"page.html"), std::u16string::npos);
  ASSERT_NE(c->documentEvent, nullptr);
  // A wait of zero milliseconds reads the event's state without blocking; WAIT_TIMEOUT means that
  // it is not set.
  EXPECT_EQ(WaitForSingleObject(c->documentEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  // The same document completing again is one entry.
  EXPECT_TRUE(QORContainerNoteDocument(c.get(), documents[0]));
  EXPECT_EQ(QORContainerDocuments(c.get()).size(), 1u);
  // An empty address is refused and reported as FALSE, unlike the repeated address above, which is
  // accepted without adding an entry.
  EXPECT_FALSE(QORContainerNoteDocument(c.get(), u""));

  const std::string second = WritePage("<html><body>second</body></html>", "second.html");
  // The navigation needs its messages pumped before the new page is noted. The list then still has
  // one entry, now second.html, so the first page was dropped and not kept beside it.
  ASSERT_TRUE(QORIBCNavigate(c, second.c_str()));
  Pump();
  documents = QORContainerDocuments(c.get());
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_NE(documents[0].find(u"second.html"), std::u16string::npos);

  // Puts the container into a state worth clearing: the event set, a refresh property in place and
  // the init property at 77. Without this the checks after the clear would pass even if it did
  // nothing.
  SetEvent(c->documentEvent);
  SetPropA(c->window, "CQORBASEBEHAVIOR::QORRefreshDocument", reinterpret_cast<HANDLE>(5));
  SetPropA(c->window, kQORBehaviorInitProperty, reinterpret_cast<HANDLE>(77));
  ClearBehaviorDocumentEvents(c.get());
  EXPECT_TRUE(QORContainerDocuments(c.get()).empty());
  EXPECT_TRUE(c->page.empty());
  EXPECT_EQ(WaitForSingleObject(c->documentEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(GetPropA(c->window, "CQORBASEBEHAVIOR::QORRefreshDocument"), nullptr);
  // The init property is put back to 1, not removed like the refresh property; this is how the
  // window goes on taking listener calls. The null container passed next has to be accepted
  // without effect.
  EXPECT_EQ(GetPropA(c->window, kQORBehaviorInitProperty), reinterpret_cast<HANDLE>(1));
  ClearBehaviorDocumentEvents(nullptr);
  c.Release();
  DestroyWindow(w);
}

// A host window attached with the top bit is a top container of its own.
TEST_F(BrowserContainerTest, TheTopBitMakesTheHostATopContainer) {
  HWND w = Open("<html><body>parent</body></html>");
  SharedHandle<QORBASECONTAINER> parent = GetWindowContainer(w);
  ASSERT_TRUE(parent.HasObject());
  // The host below is a STATIC control, so the standard control classes must be registered before
  // CreateWindowExA can make it.
  plat::RegisterStandardControlClasses();
  // The top bit 0x80000000 is the value pages see as WB_TOPWINDOW, 2147483648. The pass with 0 is
  // the counter-check: the same window attached without the bit is an ordinary container.
  for (DWORD top : {DWORD{0}, DWORD{0x80000000u}}) {
    SCOPED_TRACE(top);
    HWND host = CreateWindowExA(0, "STATIC", "", WS_CHILD, 0, 0, 50, 50, w, nullptr, nullptr, nullptr);
    ASSERT_NE(host, nullptr);
    SharedHandle<QORBASECONTAINER> made =
        AttachContainerWindow(host, parent, parent, top, "h", "", nullptr, "", "", kQor | top, 0);
    ASSERT_TRUE(made.HasObject());
    EXPECT_NE(GetPropA(host, "QORBASECONTAINER"), nullptr);
    EXPECT_EQ(GetPropA(host, "QORTOPCONTAINER") != nullptr, top != 0);
    // With the bit the walk up stops at the host itself; without it, it goes on to the parent
    // container's window.
    EXPECT_EQ(FindTopContainerWindow(host), top != 0 ? host : parent->window);
    // The handle and the host go at the end of each pass, so the second pass starts again with the
    // parent container alone.
    made.Release();
    DestroyWindow(host);
  }
  parent.Release();
  DestroyWindow(w);
}

}  // namespace
