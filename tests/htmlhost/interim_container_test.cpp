// The interim browser container with the real document engine: the container
// record and its look-ups, window.external and its two members, the site's
// message boxes and script-error report, the ready call after onload and the
// close from script.
#include "htmlhost/interim_container.h"

#include <plat/testing/boxes.h>

#include "core/comptr.h"
#include "core/crypto_key.h"
#include "core/log.h"
#include "core/msgloop.h"
#include "core/wbflags.h"
#include "htmlhost/interim_browser.h"
#include "htmlhost/interim_external.h"
#include "htmlhost/interim_site.h"
#include "script/dispatch.h"
#include "startup/fatal.h"
#include "startup/globals.h"
#include "startup/host.h"
#include "startup/macros.h"

#include <plat/boxes.h>
#include <plat/guids.h>
#include <plat/heap.h>
#include <plat/ole.h>
#include <plat/user.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The usual container of these tests: a main container that may have the native interface. Tests
// of the other sort pass WB_MAINWINDOW or another flag alone.
constexpr DWORD kQor = WB_ALLOWSQOR | WB_MAINWINDOW;
const HRESULT kBadCount = DISP_E_BADPARAMCOUNT;

// Points to the lines of the running test and is null between tests, when CaptureLine drops what
// it gets. The sink is a plain function, so it reaches the fixture through this pointer.
std::vector<std::string>* g_lines = nullptr;
void CaptureLine(const char* line, void*) {
  if (g_lines != nullptr) g_lines->push_back(line);
}

LONG g_fatalCode = -1;
// The exit code is noted and the exit left by an exception, since a return would let QORFatalExit
// go on. The caller must be code that catches it: here the member call turns it into
// DISP_E_EXCEPTION.
void FatalHook(LONG code) {
  g_fatalCode = code;
  throw 1;  // QORFatalExit must not return
}

// Characters beyond ASCII become "?", so a comparison of such text would not tell them apart.
std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// Runs containers on the real engine, with a fresh folder for pages and the log captured. Open
// writes a page, creates the container and pumps until its messages are done; Global then reads
// what the page's script left behind. Tests thus record in script variables and compare
// afterwards.
class InterimContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    IGlobalInterfaceTable* git = nullptr;
    // The table has to exist before the browser host starts and is taken back just before COM is
    // closed.
    ASSERT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IGlobalInterfaceTable, reinterpret_cast<void**>(&git)),
              S_OK);
    QORSetGlobalInterfaceTable(git);
    git->Release();
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = QORHSWindowProc;
    wc.lpszClassName = "QORHS Window";
    RegisterClassExA(&wc);
    ASSERT_TRUE(InitBrowserHost());
    // The sink that was in place is kept, with its context, so that TearDown can put it back.
    previousSink_ = SetLogSink(CaptureLine, nullptr, &previousContext_);
    g_lines = &lines_;
    QORHSResetProcess();
    // This name is the caption expected on the page's message boxes.
    SetMacroVariable("!%applicationname%", "Hello");
    char tmpl[] = "/tmp/qibcXXXXXX";
    // mkdtemp writes the final name into the array, which is why it is no constant.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The host goes first, and the messages it leaves are run while the window class and COM still
    // exist. The log is detached before lines_ is destroyed with the fixture.
    ShutdownBrowserHost();
    Pump();
    UnregisterClassA("QORHS Window", nullptr);
    g_lines = nullptr;
    SetLogSink(previousSink_, previousContext_);
    QORSetFatalExitHook(nullptr);
    QORSetProcessState(0);
    QORHSResetProcess();
    EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
    QORSetGlobalInterfaceTable(nullptr);
    CoUninitialize();
  }

  static void Pump() {
    MSG m;
    // The loop stops when the queue is empty and does not wait for later messages. The limit keeps
    // a page that goes on posting messages from hanging the test.
    for (int guard = 0; guard < 10000 && PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE); ++guard) {
      TranslateMessage(&m);
      DispatchMessageA(&m);
    }
  }
  // The page's path in the form start-up gives it ("C:\tmp\...").
  std::string WritePage(const std::string& html, const std::string& name = "page.html") {
    // Pages with the same name replace one another, so a later Open overwrites page.html. Binary
    // mode keeps line ends as written.
    std::ofstream(dir_ + "/" + name, std::ios::binary) << html;
    std::string path = "C:" + dir_ + "/" + name;
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
    return path;
  }
  // Opens a container on the page and runs its messages; its window.
  HWND Open(const std::string& html, DWORD flags = kQor) {
    // The path is kept for tests that expect it in an address or in the log.
    page_ = WritePage(html);
    if (!QORIBCCreate("", "hello", page_.c_str(), -16384, -16384, 0, 0, nullptr, flags)) return nullptr;
    // The window is asked for before the messages run, because the page may close it while they
    // do. The handle returned can therefore be one that is no longer a window.
    HWND w = InterimContainerLastWindow();
    Pump();
    return w;
  }
  // A global of the page's script as text ("" when absent).
  static std::string Global(HWND w, const char16_t* name) {
    IDispatchEx* window = GetDocumentScriptDispatch(IBCGetWebBrowser(GetBaseContainer(w)));
    if (window == nullptr) return "<no window>";
    BSTR b = SysAllocString(name);
    DISPID id = 0;
    std::string out;
    // The name is looked up with its case, as script does. A name that is not there leaves the
    // result empty.
    if (window->GetDispID(b, fdexNameCaseSensitive, &id) == S_OK) {
      VARIANT v;
      VariantInit(&v);
      DISPPARAMS none{nullptr, nullptr, 0, 0};
      // Text values alone are taken: a number or a boolean would read as "". Pages therefore store
      // String(...) or a joined list.
      if (window->InvokeEx(id, 0, DISPATCH_PROPERTYGET, &none, &v, nullptr, nullptr) == S_OK && v.vt == VT_BSTR) {
        out = Narrow(v.bstrVal);
      }
      VariantClear(&v);
    }
    SysFreeString(b);
    window->Release();
    return out;
  }
  // The matching lines come back joined, so an empty result means that no line held the text, and
  // a failed check can print what was found.
  std::string LinesWith(const std::string& text) const {
    std::string out;
    for (const std::string& l : lines_) {
      if (l.find(text) != std::string::npos) out += l + "\n";
    }
    return out;
  }
  // Gives the enciphered form in which the log should show a text, using the default package key.
  // The result lies on the process heap and is freed here. An empty string means that enciphering
  // failed.
  static std::string Sealed(const std::string& text) {
    char key[kKeyTextSize] = "";
    GetDefaultPackageKey(key, FALSE);
    char* s = LogEncryptText(text.c_str(), key);
    std::string out = s != nullptr ? s : "";
    if (s != nullptr) HeapFree(GetProcessHeap(), 0, s);
    return out;
  }
  static HRESULT Call(CQORDispatchEx* o, DISPID id, std::vector<VARIANT> args, WORD flags = DISPATCH_METHOD,
                      VARIANT* result = nullptr) {
    // Callers give the arguments in script order, while DISPPARAMS holds them last first. They are
    // not cleared afterwards, so they must be values that own nothing, such as those from Int.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS p{reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    return o->InvokeEx(id, 0, flags, &p, result, nullptr, nullptr);
  }
  static VARIANT Int(LONG v) {
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_I4;
    x.lVal = v;
    return x;
  }

  std::vector<std::string> lines_;
  LogSink previousSink_ = nullptr;
  void* previousContext_ = nullptr;
  std::string dir_;
  std::string page_;
};

// Follows one record from creation to its last handle. The handle c is held across DestroyWindow
// on purpose: the record stays readable, but it no longer counts as usable and has no browser.
TEST_F(InterimContainerTest, RecordFindsTheContainerAndItsBrowser) {
  HWND w = Open("<html><body><p id=x>hi</p></body></html>", kQor);
  ASSERT_NE(w, nullptr);
  SharedHandle<QORBASECONTAINER> c = GetBaseContainer(w);
  ASSERT_TRUE(QORBaseContainerIsUsable(c));
  EXPECT_TRUE(QORIsTypedRecord(c.get(), sizeof(QORBASECONTAINER), "+QORBASECONTAINER"));
  EXPECT_NE(c->id, 0u);
  EXPECT_EQ(c->window, w);
  EXPECT_EQ(c->flags, kQor);
  EXPECT_EQ(c->downloadControl, kDownloadControlQor);
  EXPECT_TRUE(c->topMemberTable.HasObject());
  // A top container is its own answer, whereas the plain window further down gives null.
  EXPECT_EQ(FindTopContainerWindow(w), w);
  EXPECT_TRUE(QORIBCMainContainerExists());
  IDispatchEx* doc = GetDocumentFromBrowser(IBCGetWebBrowser(c));
  ASSERT_NE(doc, nullptr);
  doc->Release();
  // The page is addressed by "qor:" and the path exactly as start-up gave it, backslashes
  // included.
  EXPECT_EQ(Narrow(IBCGetWebBrowser(c)->LocationUrl()), "qor:" + page_);
  // Script objects find the container of their owner window.
  ScriptContainerInfo info;
  ASSERT_TRUE(QORContainerOfWindow(w, &info));
  EXPECT_EQ(info.id, c->id);
  EXPECT_EQ(info.downloadControl, kDownloadControlQor);

  // A plain window is no container; a destroyed container is not usable.
  HWND plain = CreateWindowExA(0, "QORHS Window", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  // The window class says nothing about being a container; the look-up finds no record for this
  // window.
  EXPECT_FALSE(GetBaseContainer(plain).HasObject());
  EXPECT_EQ(FindTopContainerWindow(plain), nullptr);
  DestroyWindow(plain);
  DestroyWindow(w);
  EXPECT_FALSE(QORBaseContainerIsUsable(c));
  // The browser is gone although the record is still held, so users of a kept handle have to test
  // for null.
  EXPECT_EQ(IBCGetWebBrowser(c), nullptr);
  EXPECT_FALSE(QORIBCMainContainerExists());
  EXPECT_FALSE(GetBaseContainer(w).HasObject());
  // The record goes with the last handle that holds it.
  QORBASECONTAINER* record = c.get();
  EXPECT_TRUE(QORIsTypedRecord(record, sizeof(QORBASECONTAINER), "+QORBASECONTAINER"));
  c.Release();
  EXPECT_FALSE(QORIsTypedRecord(record, sizeof(QORBASECONTAINER), "+QORBASECONTAINER"));

  // The switch stays on until it is turned off, and would make the containers of later tests fail
  // too.
  InterimContainerFailCreate(TRUE);
  EXPECT_FALSE(QORIBCCreate("", "t", page_.c_str(), 0, 0, 0, 0, nullptr, kQor));
  InterimContainerFailCreate(FALSE);
}

TEST_F(InterimContainerTest, HostInfoFollowsTheContainerFlags) {
  struct Case {
    DWORD flags;
    DWORD hostFlags;
    LONG download;
    const char16_t* namespaces;
  } cases[] = {
      {kQor, 0x0C012094u | 0x8u, 0x44070, u"QORHS;QOR;"},
      {kQor | WB_ALLOWSSCROLLBAR, 0x0C012094u, 0x44070, u"QORHS;QOR;"},
      {WB_MAINWINDOW, 0x0C876096u | 0x8u, 0x42070, u""},
      {WB_ALLOWSSCROLLBAR, 0x0C876096u, 0x42070, u""},
  };
  // WB_ALLOWSQOR picks the base flags, the download control and the namespaces. The bit 0x8, which
  // hides scroll bars, is set unless WB_ALLOWSSCROLLBAR is given: kQor alone gives 0x0C01209C, and
  // with that flag 0x0C012094.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.flags);
    HWND w = Open("<html></html>", k.flags);
    SharedHandle<QORBASECONTAINER> c = GetBaseContainer(w);
    ASSERT_TRUE(c.HasObject());
    DWORD flags = 0;
    std::u16string css, ns;
    c->site->GetHostInfo(&flags, &css, &ns);
    EXPECT_EQ(flags, k.hostFlags);
    // The style rule is the same in every case, also for a container without the namespaces.
    EXPECT_EQ(css, u"FORM{ behavior: url( #default#QORForm ); }\r\n");
    EXPECT_EQ(ns, k.namespaces);
    EXPECT_EQ(c->downloadControl, k.download);
    DestroyWindow(w);
  }
}

// The native interface goes only to a WB_ALLOWSQOR container showing the
// application's own ("qor:") or local content.
TEST_F(InterimContainerTest, ExternalOnlyForQorContainersWithLocalContent) {
  // The page itself is loaded through "qor:", so its script must already see the interface while
  // it loads.
  HWND w = Open("<html><script>var seen = String(window.external != null);</script></html>", kQor);
  EXPECT_EQ(Global(w, u"seen"), "true");
  SharedHandle<QORBASECONTAINER> c = GetBaseContainer(w);
  struct Case {
    const char16_t* url;
    bool granted;
  } cases[] = {
      {u"qor:C:\\app\\Loader.html", true},   {u"QOR:loader:\\x.html", true},
      {u"file:///C:/app/a.html", true},      {u"C:\\app\\a.html", true},
      {u"pages\\a.html", true},              {u"http://example.com/a.html", false},
      {u"https://example.com/", false},      {u"HTTPS://example.com/", false},
      {u"ftp://example.com/a", false},       {u"about:blank", false},
      {u"javascript:alert(1)", false},       {u"", false},
  };
  // The site is asked directly, which tests addresses without loading them. Schemes are matched in
  // any case, and a path without a scheme counts as local. The blank page, a javascript: address
  // and an empty one are refused.
  for (const Case& k : cases) {
    IDispatch* external = c->site->GetExternal(k.url);
    EXPECT_EQ(external != nullptr, k.granted) << Narrow(k.url);
    // A granted interface comes with a reference for the caller.
    if (external != nullptr) external->Release();
  }
  DestroyWindow(w);

  HWND plain = Open("<html><script>var seen = String(window.external != null);</script></html>", WB_MAINWINDOW);
  EXPECT_EQ(Global(plain, u"seen"), "false");
  SharedHandle<QORBASECONTAINER> other = GetBaseContainer(plain);
  // The flag is needed as well as the address: even a "qor:" page is refused in this container.
  EXPECT_EQ(other->site->GetExternal(u"qor:C:\\app\\Loader.html"), nullptr);
  DestroyWindow(plain);
}

TEST_F(InterimContainerTest, ExternalMembersFollowTheArgumentRules) {
  HWND w = Open("<html></html>", kQor);
  SharedHandle<QORBASECONTAINER> c = GetBaseContainer(w);
  CQORDispatchEx* ext = c->external;
  // A reference of the test's own keeps the object alive past the window, for the call after the
  // close.
  ext->AddRef();
  // Starts at a value other than the 5 of the first case, so that case has to change it.
  QORHSProcess()->exitCode = 1;
  struct Case {
    DISPID id;
    std::vector<LONG> args;
    WORD flags;
    HRESULT hr;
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
  // The order matters: the first case sets 5 and the refused ones after it must leave it. If {6,
  // 7} were taken by its first argument, the exit code would become 6.
  for (const Case& k : cases) {
    std::vector<VARIANT> args;
    for (LONG a : k.args) args.push_back(Int(a));
    VARIANT result;
    VariantInit(&result);
    EXPECT_EQ(Call(ext, k.id, args, k.flags, &result), k.hr) << k.id << " with " << k.args.size();
    EXPECT_EQ(QORHSProcess()->exitCode, k.exitCode);
    if (k.hr == S_OK) {
      // A successful call returns the number 0 to script, not an empty value.
      EXPECT_EQ(result.vt, VT_I4);
      EXPECT_EQ(result.lVal, 0);
    }
    VariantClear(&result);
  }
  // QORHSExit with two arguments ends the process with the first.
  QORSetFatalExitHook(FatalHook);
  g_fatalCode = -1;
  // The hook gets 9, the first argument, and throws; the call catches that and reports an
  // exception to its caller.
  EXPECT_EQ(Call(ext, DISPID_QORHS_EXIT, {Int(9), Int(1)}), DISP_E_EXCEPTION);
  EXPECT_EQ(g_fatalCode, 9);
  QORSetFatalExitHook(nullptr);
  // The exit has changed the process state, which is put back before the container is closed.
  QORSetProcessState(0);
  // The members of a closed container are gone.
  DestroyWindow(w);
  // The object still exists but its container does not, so the member counts as missing. The exit
  // code stays at the 9 of the exit above and does not become 3.
  EXPECT_EQ(Call(ext, DISPID_QORHS_SETEXITCODE, {Int(3)}), DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(QORHSProcess()->exitCode, 9);
  ext->Release();
}

TEST_F(InterimContainerTest, PageScriptCallsTheExternalMembers) {
  HWND w = Open(
      "<html><script>\n"
      "external.QORHSSetExitCode(5);\n"
      "var r = [];\n"
      "try { external.QORHSExit(); } catch (e) { r.push(e.number); }\n"
      "try { external.QORHSExit(1, 2, 3); } catch (e) { r.push(e.number); }\n"
      "var trace = r.join(',');\n"
      "</script></html>");
  // The number is DISP_E_BADPARAMCOUNT, 0x8002000E, read as a signed 32-bit value. Calls with no
  // argument and with three both raise it, and script can catch it and go on.
  EXPECT_EQ(Global(w, u"trace"), "-2147352562,-2147352562");
  EXPECT_EQ(QORHSProcess()->exitCode, 5);
  DestroyWindow(w);
}

TEST_F(InterimContainerTest, PageMessagesUseTheContainerBox) {
  // This must stand before Open, because the page shows its boxes while it loads.
  plat::boxes::ScopedBoxScript boxes;
  HWND w = Open("<html><script>alert('one\\r\\ntwo\\nthree'); var asked = String(confirm('sure?'));</script></html>");
  std::vector<plat::boxes::BoxRecord> shown = boxes.Boxes();
  ASSERT_EQ(shown.size(), 2u);
  // A carriage return with its line feed becomes one "[br]" and not two; a line feed alone becomes
  // one as well.
  EXPECT_EQ(shown[0].text, "one[br]two[br]three");
  EXPECT_EQ(shown[0].caption, "Hello");
  EXPECT_EQ(shown[0].type, 0x0u);  // 0x30 keeps its low bits only
  EXPECT_EQ(shown[1].text, "sure?");
  EXPECT_EQ(shown[1].type, 0x101u);  // OK/Cancel with the second button as default
  EXPECT_EQ(Global(w, u"asked"), "false");
  DestroyWindow(w);
}

// A script error is logged with message and address enciphered; a
// WB_ALLOWSQOR page without its own handler also gets the QORHS.0017 box,
// and the rest of the page runs.
TEST_F(InterimContainerTest, ScriptErrorsAreLoggedEncipheredAndReported) {
  // The first script cannot be parsed. The second is a script element of its own, so "after" is
  // set if the page goes on past the error.
  const std::string broken = "<html><script>var a = ;</script><script>var after = 'ran';</script>";
  struct Case {
    const char* what;
    std::string html;
    DWORD flags;
    bool logged;
    bool box;
    const char* handled;
  } cases[] = {
      {"qor container, no handler", broken + "</html>", kQor, true, true, ""},
      {"qor container, page handler",
       "<html><script>var handled = ''; function QOROnScriptError(l, c, m, code, u, q) {"
       " handled = [l, c, typeof m, typeof u, q].join(','); }</script>" +
           broken.substr(6) + "</html>",
       kQor, true, false, "1,0,string,string,true"},
      {"plain container", broken + "</html>", WB_MAINWINDOW, false, false, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The lines of the case before would otherwise satisfy the searches below.
    lines_.clear();
    plat::boxes::ScopedBoxScript boxes;
    HWND w = Open(k.html, k.flags);
    EXPECT_EQ(Global(w, u"after"), "ran");
    // This short line is expected for every container, while the detailed one with line, character
    // and address is left out for the plain one.
    EXPECT_NE(LinesWith("*** ScriptError: IBC: "), "");
    std::string detail = LinesWith("*** ScriptError: Linha: ");
    EXPECT_EQ(!detail.empty(), k.logged) << detail;
    if (k.logged) {
      EXPECT_NE(detail.find("Caracter: 0\r\nErro: "), std::string::npos) << detail;
      // The address must appear in its enciphered form, and the two checks that follow make sure
      // that neither the path nor the engine's message stands in the log in clear text.
      EXPECT_NE(detail.find("URL: " + Sealed("qor:" + page_) + "\r\n"), std::string::npos) << detail;
      EXPECT_EQ(detail.find(page_), std::string::npos) << detail;
      EXPECT_EQ(detail.find("SyntaxError"), std::string::npos) << detail;
    }
    std::vector<plat::boxes::BoxRecord> shown = boxes.Boxes();
    // A page with its own QOROnScriptError gets the error there, so the box is not shown.
    EXPECT_EQ(shown.size(), k.box ? 1u : 0u);
    if (!shown.empty()) {
      EXPECT_NE(shown[0].text.find("QORHS.0017"), std::string::npos) << shown[0].text;
    }
    EXPECT_EQ(Global(w, u"handled"), k.handled);
    DestroyWindow(w);
  }
}

TEST_F(InterimContainerTest, ContainerReadyRunsOncePerLoadAfterOnload) {
  HWND w = Open(
      "<html><script>var log = [];\n"
      "function QOROnContainerReady() { log.push('ready'); window.trace = log.join(','); }\n"
      "</script><body onload=\"log.push('load')\"></body></html>");
  // The trace is written by the ready handler itself, so "load,ready" shows that onload ran first.
  EXPECT_EQ(Global(w, u"trace"), "load,ready");
  SharedHandle<QORBASECONTAINER> c = GetBaseContainer(w);
  EXPECT_NE(c->state.load() & QORIBC_READYFORCALLS, 0u);
  EXPECT_EQ(c->site->ReadyCalls(), 1);
  // A second load of the page: a new document, one more ready call.
  PostMessageA(w, kInterimContainerNavigateMessage, 0, 0);
  // The navigation was posted and not called, so it happens here.
  Pump();
  // The variables of the first document are gone, which is why the trace does not grow to four
  // entries. The count of ready calls belongs to the site and goes on to 2.
  EXPECT_EQ(Global(w, u"trace"), "load,ready");
  EXPECT_EQ(c->site->ReadyCalls(), 2);
  // Events after the load call nothing more.
  c->site->OnDocumentComplete();
  EXPECT_EQ(c->site->ReadyCalls(), 2);
  DestroyWindow(w);
}

// Pages load through "qor:": relative script files from the page's folder,
// a missing page is logged.
TEST_F(InterimContainerTest, PagesAndTheirFilesLoadThroughQor) {
  // The file lies beside the page and is named without a folder, so it is found only if the
  // address is completed from that of the page.
  std::ofstream(dir_ + "/lib.js", std::ios::binary) << "var fromFile = 'lib';\n";
  HWND w = Open("<html><script src=\"lib.js\"></script><script>var seen = fromFile;</script></html>");
  EXPECT_EQ(Global(w, u"seen"), "lib");
  DestroyWindow(w);

  lines_.clear();
  // Open would write a page first, so the container is created directly. Creation succeeds
  // although the file is missing; the failure shows up in the log once the messages have run.
  ASSERT_TRUE(QORIBCCreate("", "hello", ("C:" + dir_ + "\\missing.html").c_str(), 0, 0, 0, 0, nullptr, kQor));
  HWND missing = InterimContainerLastWindow();
  Pump();
  // The folder keeps its forward slashes here, and the log is expected to quote the address as it
  // was given.
  EXPECT_NE(LinesWith("cannot load \"qor:C:" + dir_ + "\\missing.html\""), "") << LinesWith("QORIBC");
  DestroyWindow(missing);
}

// window.close() closes the container; the main container takes the main
// window with it.
TEST_F(InterimContainerTest, WindowCloseClosesTheContainerAndTheMainWindow) {
  HWND main = CreateWindowExA(0, "QORHS Window", "main", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  // The main window has to be known before the page loads, since the page closes itself as soon as
  // it is ready.
  QORSetMainWindow(main);
  HWND w = Open("<html><script>function QOROnContainerReady() { window.close(); }</script></html>");
  ASSERT_NE(w, nullptr);
  // Open has already run the messages, so the close is over and w is a handle to a window that no
  // longer exists.
  EXPECT_FALSE(IsWindow(w));
  EXPECT_FALSE(IsWindow(main));
  EXPECT_FALSE(QORIBCMainContainerExists());
  EXPECT_NE(LinesWith(" closed"), "");
  // Forgets the destroyed window, so that later tests do not find it as the main window.
  QORSetMainWindow(nullptr);
}

}  // namespace
