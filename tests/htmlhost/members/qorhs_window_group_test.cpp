// The window group and the container group's finders through real pages: a
// container on the test thread finds, opens (on a thread of their own),
// closes and waits for other container windows.
#include "htmlhost/members/qorhs_window_group.h"

#include "core/msgloop.h"
#include "core/wbflags.h"
#include "htmlhost/browser_container.h"
#include "htmlhost/calls/apc.h"
#include "startup/macros.h"
#include "ui/container_record.h"
#include "ui/window_framework.h"
#include "ui/window_helpers.h"
#include "ui/window_records.h"

#include <plat/handles.h>
#include <plat/thread.h>
#include <plat/user.h>
#include <plat/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include <string>
#include <vector>

#include "core/bstr_helpers.h"
#include "tests/htmlhost/container_fixture.h"

namespace {

constexpr char kWindowGroupPageB[] = "<html><body><p>b</p></body></html>";

class WindowGroupTest : public PageHostTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartHost("qwgrp"));
    pageB_ = WritePage(kWindowGroupPageB, "b.html");
    records_ = QORBaseContainerInstances();
    windows_ = QORBaseWindowInstances();
  }
  void TearDown() override {
    StopBrowser();
    QORSetProcessState(0);
    StopHost();
    EXPECT_EQ(QORBaseContainerInstances(), records_);
    EXPECT_EQ(QORBaseWindowInstances(), windows_);
  }

  // String(expr) in the page, or "throws <number>".
  static std::string Js(HWND w, const std::string& expr) {
    const std::u16string code =
        u"try { window.__r = String(" + Wide(expr) + u"); } catch (e) { window.__r = 'throws ' + e.number; }";
    return RunAndRead(w, code);
  }
  // The container a global of the page names (through GetObjectContainer).
  static SharedHandle<QORBASECONTAINER> GlobalContainer(HWND w, const char16_t* name) {
    VARIANT v;
    SharedHandle<QORBASECONTAINER> c;
    if (ReadGlobal(w, name, &v) == S_OK) c = GetObjectContainer(v);
    VariantClear(&v);
    return c;
  }
  // Opens a window from the page's script with QORNewWindow on b.html; the
  // list's elements are kept in the page as globals `code` and `<name>`.
  std::string NewWindow(HWND a, const std::string& name, const std::string& flags, const std::string& parent = "null",
                        const std::string& title = "'t'", const std::string& key = "'k'") {
    const std::string path = EscapedPath(pageB_);
    return Js(a, "(function(){ var r = new VBArray(external.QORNewWindow(" + parent + ", '" + path + "', " + title +
                     ", -16384, -16384, 100, 80, 0, 'args-' + '" + name + "', " + key + ", '', " + flags +
                     ", '')).toArray(); window.code = r[0]; window." + name + " = r[1]; return r[0]; })()");
  }
  // The length of the caller's QOREnumContainers list (its 0 included).
  static std::string QOREnumerate(HWND w) {
    return Js(w, "new VBArray(external.QOREnumContainers()).toArray().length");
  }
  static std::string EscapedPath(const std::string& path) {
    std::string out;
    for (char c : path) {
      if (c == '\\') out += '\\';
      out += c;
    }
    return out;
  }
  // Waits (pumping, bounded) until the window's UI thread has ended.
  static void JoinWindowThread(HANDLE thread) {
    if (thread == nullptr) return;
    EXPECT_TRUE(PumpUntilEnded(thread));
    Pump();
  }

  std::string pageB_;
  LONG records_ = 0;
  LONG windows_ = 0;
};

TEST_F(WindowGroupTest, FindingMembersAnswerTheCallersAndOtherWindows) {
  HWND a = OpenPage("a", WritePage("<html><body><p id='p'>a</p></body></html>"));
  ASSERT_NE(a, nullptr);
  SharedHandle<QORBASECONTAINER> own = GetWindowContainer(a);

  EXPECT_EQ(Js(a, "(function(){ var r = new VBArray(external.QORGetWindow()).toArray(); window.mine = r[1];"
                  " return r.length + ':' + r[0]; })()"),
            "2:0");
  EXPECT_EQ(GlobalContainer(a, u"mine").get(), own.get());
  // The top and main windows of a main container are its own.
  EXPECT_EQ(Js(a, "(function(){ var r = new VBArray(external.QORGetTopWindow()).toArray(); window.top1 = r[1];"
                  " return r[0]; })()"),
            "0");
  EXPECT_EQ(GlobalContainer(a, u"top1").get(), own.get());
  EXPECT_EQ(Js(a, "new VBArray(external.QORGetMainWindow()).toArray()[0]"), "0");
  EXPECT_EQ(Js(a, "new VBArray(external.QORGetParentWindow()).toArray().join()"), "2");
  EXPECT_EQ(Js(a, "new VBArray(external.QORGetWindowOpenerType()).toArray().join()"), "0,QOR");
  EXPECT_EQ(Js(a, "external.QORGetWindowSkiffClass(external)"), "null");

  // Validation: an object of a container, a number, the wrong count.
  EXPECT_EQ(Js(a, "external.QORValidateWindow(mine)"), "0");
  EXPECT_EQ(Js(a, "external.QORValidateWindow(external)"), "0");
  EXPECT_EQ(Js(a, "external.QORValidateWindow(5)"), "2");
  EXPECT_EQ(Js(a, "external.QORValidateWindow()"), "throws -2147352562");
  EXPECT_EQ(Js(a, "external.QORValidateWindow(1, 2)"), "throws -2147352562");

  // Another window's object names that window.
  ASSERT_EQ(NewWindow(a, "b", "0x40"), "0");
  SharedHandle<QORBASECONTAINER> other = GlobalContainer(a, u"b");
  ASSERT_TRUE(other.HasObject());
  EXPECT_NE(other.get(), own.get());
  EXPECT_NE(GetWindowThreadProcessId(other->window, nullptr), GetCurrentThreadId());
  Js(a, "window.bw = new VBArray(external.QORGetWindow(b)).toArray()[1]");
  EXPECT_EQ(GlobalContainer(a, u"bw").get(), other.get());
  EXPECT_EQ(Js(a, "new VBArray(external.QORGetWindow(5)).toArray().join()"), "2");

  SharedHandle<QORBASEWINDOW> otherBase = GetWindowBaseWindow(other->window);
  HANDLE thread = otherBase->threadHandle;
  PostMessageA(other->window, WM_CLOSE, 0, 0);
  JoinWindowThread(thread);
  // The closed window's object names no container any more.
  EXPECT_EQ(Js(a, "external.QORValidateWindow(b)"), "2");
  EXPECT_EQ(Js(a, "external.QORValidateContainer(b)"), "2");
  otherBase.Release();
  other.Release();
  own.Release();
  DestroyWindow(a);
}

TEST_F(WindowGroupTest, AnElementOfAnotherWindowNamesThatWindow) {
  // Objects of one UI thread reach another through apartment proxies, as
  // in the running application.
  plat::user::InstallApartmentHooks();
  // The page answers what the finders make of an object handed to it.
  HWND a = OpenPage("a", WritePage("<html><body><p id='p'>a</p><script>window.got = '';"
                                   "function receive(el) { var r = new VBArray(external.QORGetWindow(el)).toArray();"
                                   " window.gotWin = r[1]; window.got = r[0] + ':' + external.QORValidateWindow(el);"
                                   " }</script></body></html>",
                                   "a.html"));
  ASSERT_NE(a, nullptr);
  SharedHandle<QORBASECONTAINER> own = GetWindowContainer(a);
  // The page's own element, document and window name its own window.
  for (const char* object : {"document.getElementById('p')", "document", "window", "document.body"}) {
    Js(a, std::string("receive(") + object + ")");
    EXPECT_EQ(Global(a, u"got"), "0:0") << object;
    EXPECT_EQ(GlobalContainer(a, u"gotWin").get(), own.get()) << object;
  }
  // A plain script object names none.
  Js(a, "receive({ ownerDocument: 5 })");
  EXPECT_EQ(Global(a, u"got"), "2:2");

  // An element of a window on its own thread, handed over by call delivery:
  // the page there queues a call of `receive` in this page with its element.
  const std::string pageD = WritePage(
      "<html><body><p id='q'>d</p><script>var m = new VBArray(external.QORGetMainWindow()).toArray()[1];"
      "external.QORQueueAPC(m, 'receive', null, 0, '', document.getElementById('q'));</script></body></html>",
      "d.html");
  Js(a, "window.got = ''");
  ASSERT_EQ(Js(a, "(function(){ var r = new VBArray(external.QORNewWindow(null, '" + EscapedPath(pageD) +
                      "', 't', -16384, -16384, 100, 80, 0, '', 'kd', '', 0x40, '')).toArray(); window.d = r[1];"
                      " return r[0]; })()"),
            "0");
  SharedHandle<QORBASECONTAINER> d = GlobalContainer(a, u"d");
  ASSERT_TRUE(d.HasObject());
  EXPECT_NE(GetWindowThreadProcessId(d->window, nullptr), GetCurrentThreadId());
  // The call arrives while this thread pumps (a 60 s bound only against a hang).
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Global(a, u"got").empty() && std::chrono::steady_clock::now() < end) {
    Pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(Global(a, u"got"), "0:0");
  EXPECT_EQ(GlobalContainer(a, u"gotWin").get(), d.get());

  // An element of a window on the same thread.
  HWND c = OpenPage("c", WritePage("<html><body><p id='q'>c</p></body></html>", "c.html"), WB_ALLOWSQOR);
  ASSERT_NE(c, nullptr);
  Js(c, "window.el = document.getElementById('q')");
  VARIANT el;
  ASSERT_EQ(ReadGlobal(c, u"el", &el), S_OK);
  ASSERT_EQ(el.vt, VT_DISPATCH);
  {
    IDispatchEx* window = GetDocumentScriptDispatch(IBCGetWebBrowser(own));
    ASSERT_NE(window, nullptr);
    BSTR name = SysAllocString(u"other");
    DISPID id = 0;
    ASSERT_EQ(window->GetDispID(name, fdexNameEnsure, &id), S_OK);
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS put{&el, &named, 1, 1};
    EXPECT_EQ(window->InvokeEx(id, 0, DISPATCH_PROPERTYPUT, &put, nullptr, nullptr, nullptr), S_OK);
    SysFreeString(name);
    window->Release();
  }
  VariantClear(&el);
  Js(a, "receive(other)");
  EXPECT_EQ(Global(a, u"got"), "0:0");
  EXPECT_EQ(GlobalContainer(a, u"gotWin").get(), GetWindowContainer(c).get());

  SharedHandle<QORBASEWINDOW> dBase = GetWindowBaseWindow(d->window);
  HANDLE thread = dBase->threadHandle;
  PostMessageA(d->window, WM_CLOSE, 0, 0);
  JoinWindowThread(thread);
  dBase.Release();
  d.Release();
  own.Release();
  DestroyWindow(c);
  DestroyWindow(a);
}

TEST_F(WindowGroupTest, FocusAnswersACallAndRefusesAPropertyRead) {
  HWND a = OpenPage("a", WritePage("<html><body></body></html>"));
  ASSERT_NE(a, nullptr);
  SetFocus(a);
  EXPECT_EQ(Js(a, "(function(){ var r = new VBArray(external.QORGetFocus()).toArray(); window.f = r[1];"
                  " return r[0]; })()"),
            "0");
  SharedHandle<QORBASECONTAINER> own = GetWindowContainer(a);
  EXPECT_EQ(GlobalContainer(a, u"f").get(), own.get());
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VARIANT r;
  VariantInit(&r);
  EXPECT_EQ(own->external->InvokeEx(DISPID_QORHS_GETFOCUS, 0, DISPATCH_PROPERTYGET, &none, &r, nullptr, nullptr),
            DISP_E_MEMBERNOTFOUND);
  VariantClear(&r);
  EXPECT_EQ(own->external->InvokeEx(DISPID_QORHS_GETFOCUS, 0, DISPATCH_METHOD, &none, &r, nullptr, nullptr), S_OK);
  EXPECT_EQ(r.vt, VT_ARRAY | VT_VARIANT);
  VariantClear(&r);
  own.Release();
  DestroyWindow(a);
}

TEST_F(WindowGroupTest, AContainerBeingTornDownAnswersNoMember) {
  HWND a = OpenPage("a", WritePage("<html><body></body></html>"));
  ASSERT_NE(a, nullptr);
  SharedHandle<QORBASECONTAINER> own = GetWindowContainer(a);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  const DISPID members[] = {DISPID_QORHS_GETWINDOW, DISPID_QORHS_ENUMTOPLEVELWINDOWS, DISPID_QORHS_GETFOCUS,
                            DISPID_QORHS_VALIDATEWINDOW};
  own->state.fetch_or(QORIBC_CLOSING);
  for (DISPID id : members) {
    VARIANT r;
    VariantInit(&r);
    EXPECT_EQ(QORHSInvokeWindowGroup(own->external, id, 0, DISPATCH_METHOD, &none, &r, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND)
        << id;
    VariantClear(&r);
  }
  own->state.fetch_and(~QORIBC_CLOSING);
  VARIANT r;
  VariantInit(&r);
  EXPECT_EQ(QORHSInvokeWindowGroup(own->external, DISPID_QORHS_GETWINDOW, 0, DISPATCH_METHOD, &none, &r, nullptr,
                                   nullptr),
            S_OK);
  VariantClear(&r);
  own.Release();
  DestroyWindow(a);
}

// A window on a thread of its own has its arguments before its page's own
// script runs.
TEST_F(WindowGroupTest, NewWindowOnItsOwnThreadHasItsArgumentsBeforeItsPageRuns) {
  HWND a = OpenPage("a", WritePage("<html><body></body></html>"));
  ASSERT_NE(a, nullptr);
  // The page writes what its first script saw into a file beside it.
  const std::string seenPath = WritePage("", "seen.txt");
  const std::string page = WritePage(
      "<html><head><script>external.QORWriteTextFile('" + EscapedPath(seenPath) +
          "', String(new VBArray(external.QORGetWindow()).toArray()[1].Arguments), 2);"
          "</script></head><body></body></html>",
      "reads_args.html");
  std::remove((dir_ + "/seen.txt").c_str());
  ASSERT_EQ(Js(a, "(function(){ var r = new VBArray(external.QORNewWindow(null, '" + EscapedPath(page) +
                      "', 't', -16384, -16384, 100, 80, 0, 'given', 'k', '', 0x40, '')).toArray();"
                      " window.r = r[1]; return r[0]; })()"),
            "0");
  SharedHandle<QORBASECONTAINER> r = GlobalContainer(a, u"r");
  ASSERT_TRUE(QORBaseContainerIsUsable(r));
  auto seen = [&] {
    std::ifstream in(dir_ + "/seen.txt", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  EXPECT_TRUE(qorhs::testing::StepUntil([&] { return !seen().empty(); }, [] { Pump(); }));
  EXPECT_EQ(seen(), "given");
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(r->window);
  HANDLE thread = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), base->threadHandle, GetCurrentProcess(), &thread, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  PostMessageA(r->window, WM_CLOSE, 0, 0);
  base.Release();
  r.Release();
  JoinWindowThread(thread);
  CloseHandle(thread);
  DestroyWindow(a);
}

TEST_F(WindowGroupTest, NewWindowOpensOnItsOwnThreadAndExclusiveWindowsAreReused) {
  HWND a = OpenPage("a", WritePage("<html><body></body></html>"));
  ASSERT_NE(a, nullptr);
  SetMacroVariable("!%who%", "World");
  ASSERT_EQ(NewWindow(a, "b", "0x40", "null", "'  Hi %who%  '"), "0");
  SharedHandle<QORBASECONTAINER> b = GlobalContainer(a, u"b");
  ASSERT_TRUE(b.HasObject());
  EXPECT_NE(GetWindowThreadProcessId(b->window, nullptr), GetCurrentThreadId());
  char title[64] = {};
  GetWindowTextA(QORContainerFrameWindow(b->window), title, sizeof title);
  EXPECT_STREQ(title, "Hi World");
  EXPECT_EQ(b->flags & (WB_ALLOWSQOR | WB_SIZERELATIVETOCONTAINER), WB_ALLOWSQOR | WB_SIZERELATIVETOCONTAINER);
  VARIANT args;
  QORIBCGetArguments(b, &args);
  ASSERT_EQ(args.vt, VT_BSTR);
  EXPECT_EQ(Narrow(args.bstrVal), "args-b");
  VariantClear(&args);
  // Listed among the top-level windows, with the caller's.
  EXPECT_EQ(Js(a, "new VBArray(external.QOREnumTopLevelWindows()).toArray().length"), "3");
  Js(a, "window.listed = new VBArray(external.QOREnumTopLevelWindows()).toArray()[2]");
  EXPECT_EQ(GlobalContainer(a, u"listed").get(), b.get());

  // Exclusive: the second creation with the same name and address reuses.
  ASSERT_EQ(NewWindow(a, "e1", std::to_string(WB_EXCLUSIVE | 0x40), "null", "'t'", "'ex'"), "0");
  const std::size_t windows = QORContainerWindowList().size();
  ASSERT_EQ(NewWindow(a, "e2", std::to_string(WB_EXCLUSIVE | 0x40), "null", "'t'", "'ex'"), "105");
  EXPECT_EQ(QORContainerWindowList().size(), windows);
  SharedHandle<QORBASECONTAINER> e1 = GlobalContainer(a, u"e1");
  ASSERT_TRUE(e1.HasObject());
  EXPECT_EQ(GlobalContainer(a, u"e2").get(), e1.get());
  const std::string entries = Js(a, "new VBArray(external.QOREnumExclusiveWindows()).toArray().join('|')");
  EXPECT_EQ(entries.rfind("0|[ex][", 0), 0u) << entries;

  // Twelve arguments are refused.
  EXPECT_EQ(Js(a, "external.QORNewWindow(null, 'x', 't', 0, 0, 1, 1, 0, 0, 'n', '', 0)"), "throws -2147352562");

  std::vector<HANDLE> threads;
  for (const SharedHandle<QORBASECONTAINER>* c : {&b, &e1}) {
    SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow((*c)->window);
    HANDLE copy = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), base->threadHandle, GetCurrentProcess(), &copy, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    threads.push_back(copy);
    PostMessageA((*c)->window, WM_CLOSE, 0, 0);
  }
  b.Release();
  e1.Release();
  for (HANDLE t : threads) {
    JoinWindowThread(t);
    CloseHandle(t);
  }
  SetMacroVariable("-!%who%", nullptr);
  DestroyWindow(a);
}

TEST_F(WindowGroupTest, AModalNewWindowBecomesItsParentsModalChild) {
  HWND a = OpenPage("a", WritePage("<html><body></body></html>"));
  ASSERT_NE(a, nullptr);
  SharedHandle<QORBASEWINDOW> parent = GetWindowBaseWindow(a);
  ASSERT_TRUE(parent.HasObject());
  ASSERT_EQ(NewWindow(a, "m", std::to_string(WB_MODAL | 0x40), "external"), "0");
  SharedHandle<QORBASECONTAINER> m = GlobalContainer(a, u"m");
  ASSERT_TRUE(m.HasObject());
  // The parent denies closing while its modal child is open.
  EXPECT_EQ(parent->busyOwner, QORContainerFrameWindow(m->window));
  EXPECT_EQ(parent->closeButtonCount, 1);
  EXPECT_EQ(GetWindowCursorKind(a), QORCURSOR_WAIT);
  EXPECT_EQ(WindowInputCheck(a), 0);
  EXPECT_EQ(Js(a, "external.QORCloseWindow(external, 'x', 0)"), "502");
  SharedHandle<QORBASEWINDOW> child = GetWindowBaseWindow(m->window);
  HANDLE thread = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), child->threadHandle, GetCurrentProcess(), &thread, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  PostMessageA(m->window, WM_CLOSE, 0, 0);
  child.Release();
  m.Release();
  JoinWindowThread(thread);
  CloseHandle(thread);
  // The parent is free again once its modal child has gone.
  EXPECT_EQ(parent->busyOwner, nullptr);
  EXPECT_EQ(parent->closeButtonCount, 0);
  EXPECT_EQ(parent->waitCount, 0);
  EXPECT_NE(GetWindowCursorKind(a), QORCURSOR_WAIT);
  EXPECT_EQ(WindowInputCheck(a), 1);
  EXPECT_EQ(WindowCursorNesting(a), 0);
  parent.Release();
  DestroyWindow(a);
}

TEST_F(WindowGroupTest, CloseWaitsForTheWindowAndHandsItsCloseArguments) {
  HWND a = OpenPage("a", WritePage("<html><body><script>var ran = 0; function closeB() { ran = 1;"
                                   " window.closed = external.QORCloseWindow(b, 'bye', 1); }</script></body></html>"));
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(NewWindow(a, "b", "0x40", "external"), "0");
  SharedHandle<QORBASECONTAINER> b = GlobalContainer(a, u"b");
  ASSERT_TRUE(b.HasObject());
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(b->window);
  ASSERT_TRUE(base.HasObject());
  // Owned by the caller's window, as its parent argument asked.
  EXPECT_EQ(reinterpret_cast<HWND>(GetWindowLongPtrA(QORContainerFrameWindow(b->window), GWLP_HWNDPARENT)), a);

  // Simulated modal state: closing is denied while it lasts, and its end
  // leaves the record as it was.
  const DWORD flagsBefore = base->windowFlags;
  const LONG busyBefore = base->busyCount, waitBefore = base->waitCount, closeBefore = base->closeButtonCount;
  EXPECT_EQ(Js(a, "external.QORWindowSimulateModal(b, 5)"), "0");
  EXPECT_NE(base->windowFlags & QORWF_NOCLOSE, 0u);
  EXPECT_EQ(base->busyOwner, b->window);
  EXPECT_EQ(Js(a, "external.QORCloseWindow(b, 'no', 0)"), "502");
  EXPECT_TRUE(IsWindow(b->window));
  EXPECT_EQ(Js(a, "external.QORWindowSimulateModal(b, 6)"), "0");
  EXPECT_EQ(base->windowFlags, flagsBefore);
  EXPECT_EQ(base->busyCount, busyBefore);
  EXPECT_EQ(base->waitCount, waitBefore);
  EXPECT_EQ(base->closeButtonCount, closeBefore);
  EXPECT_EQ(base->busyOwner, nullptr);
  EXPECT_EQ(Js(a, "external.QORWindowSimulateModal(5, 5)"), "2");
  EXPECT_EQ(Js(a, "external.QORCloseWindow(b, 1)"), "throws -2147352562");

  // The parent's end: a parent that names no container unowns the window.
  EXPECT_EQ(Js(a, "external.QORSetWindowParent(b, 5)"), "0");
  EXPECT_EQ(GetWindowLongPtrA(QORContainerFrameWindow(b->window), GWLP_HWNDPARENT), 0);
  EXPECT_EQ(Js(a, "external.QORSetWindowParent(7, 5)"), "2");

  // Denied again, then forced from a call that runs while the page waits.
  EXPECT_EQ(Js(a, "external.QORWindowSimulateModal(b, 5)"), "0");
  HANDLE thread = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), base->threadHandle, GetCurrentProcess(), &thread, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(Js(a, "(function(){ external.QORQueueAPC(external, 'closeB');"
                  " var r = new VBArray(external.QORWaitWindowToClose(b)).toArray();"
                  " return r.join('|') + '|' + ran + '|' + closed; })()"),
            "0|bye|1|0");
  EXPECT_NE(base->stateFlags & 0x40u, 0u);
  VARIANT closeArguments;
  QORIBCGetCloseArguments(b, &closeArguments);
  ASSERT_EQ(closeArguments.vt, VT_BSTR);
  EXPECT_EQ(Narrow(closeArguments.bstrVal), "bye");
  VariantClear(&closeArguments);
  base.Release();
  b.Release();
  JoinWindowThread(thread);
  CloseHandle(thread);
  // A window that is gone is waited for no more.
  EXPECT_EQ(Js(a, "new VBArray(external.QORWaitWindowToClose(b)).toArray().join()"), "2");
  DestroyWindow(a);
}

TEST_F(WindowGroupTest, AWaitOnAWindowWithoutAnAliveEventReturnsAtOnce) {
  HWND a = OpenPage("a", WritePage("<html><body></body></html>"));
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(QORWaitWindowAlive(nullptr, INFINITE, QORWAIT_ALLINPUT));
  // The event set before the wait ends it at once; the window's own
  // reference is unaffected by the wait's copy.
  HANDLE alive = GetPropA(a, "HWND::ALIVEEVENT");
  ASSERT_NE(alive, nullptr);
  EXPECT_FALSE(QORWaitWindowAlive(a, 0, QORWAIT_ALLINPUT));
  SetEvent(alive);
  EXPECT_TRUE(QORWaitWindowAlive(a, INFINITE, QORWAIT_ALLINPUT));
  ResetEvent(alive);
  DestroyWindow(a);
}

TEST_F(WindowGroupTest, ContainerFinders) {
  HWND a = OpenPage("a", WritePage("<html><body></body></html>"), WB_ALLOWSQOR);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(QORIBCMainContainerWindow(), nullptr);
  EXPECT_EQ(Js(a, "new VBArray(external.QORGetMainContainer()).toArray().join()"), "2");
  EXPECT_EQ(Js(a, "new VBArray(external.QORGetBaseContainer()).toArray().join()"), "2");
  EXPECT_EQ(Js(a, "new VBArray(external.QORGetParentContainer()).toArray().join()"), "2");
  EXPECT_EQ(Js(a, "(function(){ var r = new VBArray(external.QORGetContainer()).toArray(); window.c = r[1];"
                  " return r[0]; })()"),
            "0");
  EXPECT_EQ(GlobalContainer(a, u"c").get(), GetWindowContainer(a).get());
  EXPECT_EQ(Js(a, "new VBArray(external.QORGetTopContainer()).toArray()[0]"), "0");
  EXPECT_EQ(Js(a, "new VBArray(external.QORGetTopContainer(5)).toArray().join()"), "2");
  EXPECT_EQ(Js(a, "external.QORValidateContainer(c)"), "0");
  EXPECT_EQ(Js(a, "external.QORValidateContainer('x')"), "2");
  EXPECT_EQ(Js(a, "external.QORValidateContainer()"), "throws -2147352562");
  EXPECT_EQ(Js(a, "new VBArray(external.QOREnumContainers()).toArray().length"), "2");
  EXPECT_EQ(Js(a, "new VBArray(external.QOREnumTopLevelContainers()).toArray().length"), "2");
  // Without a thread object: the same [2] read as a property or called.
  EXPECT_EQ(Js(a, "new VBArray(external.QORGetThread).toArray().join()"), "2");
  EXPECT_EQ(Js(a, "new VBArray(external.QORGetThread()).toArray().join()"), "2");
  DestroyWindow(a);
}

// A container made inside another's document: a STATIC child of the
// caller's "Internet Explorer_Server" window hosts it.
class DetachedContainerTest : public WindowGroupTest {
 protected:
  // Makes one from page a's script (parent: the script expression); the
  // page keeps its object as the global d. The result code, or "throws N".
  std::string Detach(HWND a, const std::string& parent, const std::string& page) {
    return Js(a, "(function(){ var r = new VBArray(external.QORCreateDetachedContainer(" + parent + ", '" +
                     EscapedPath(page) + "', 'args-d', 'qor', '', 'dn', 'dt', 'dk')).toArray(); window.d = r[1];"
                     " return r.join(':').replace(/:.*/, '') + ':' + r.length; })()");
  }
  static std::string ClientSize(HWND w) {
    RECT r{0, 0, 0, 0};
    GetClientRect(w, &r);
    return std::to_string(r.right - r.left) + "x" + std::to_string(r.bottom - r.top);
  }
  static std::string ClassOf(HWND w) {
    char name[64] = {};
    if (w == nullptr || GetClassNameA(w, name, sizeof name) == 0) return "<none>";
    return name;
  }
};

TEST_F(DetachedContainerTest, LivesInTheDocumentNavigatesAndEndsWithItsParent) {
  HWND a = OpenPage("a", WritePage("<html><body><p>a</p></body></html>"), WB_ALLOWSQOR);
  ASSERT_NE(a, nullptr);
  const std::string pageC = WritePage("<html><body><p>c</p></body></html>", "c.html");
  EXPECT_EQ(Js(a, "external.QORCreateDetachedContainer(null, 'x', 1, '', '', 'n', 't')"), "throws -2147352562");
  EXPECT_EQ(Js(a, "external.QORCreateDetachedContainer(null, 'x', 1, '', '', 'n', 't', 'k', 9)"),
            "throws -2147352562");
  EXPECT_EQ(QOREnumerate(a), "2");
  {
    constexpr DISPID kCreateDetachedContainer = 1046;
    // Answered for any call kind: a property read with the eight arguments
    // makes a container too.
    SharedHandle<QORBASECONTAINER> own = GetWindowContainer(a);
    const std::string& page = pageC;
    std::vector<VARIANT> args(8);
    for (VARIANT& v : args) VariantInit(&v);
    args[7].vt = VT_NULL;
    const char* texts[] = {nullptr, page.c_str(), "", "qor", "", "pn", "pt", "pk"};
    for (int i = 1; i < 8; ++i) {
      args[7 - i].vt = VT_BSTR;
      args[7 - i].bstrVal = AnsiToBSTR(texts[i]);
    }
    DISPPARAMS params{args.data(), nullptr, 8, 0};
    VARIANT r;
    VariantInit(&r);
    EXPECT_EQ(own->external->InvokeEx(kCreateDetachedContainer, 0, DISPATCH_PROPERTYGET, &params, &r,
                                      nullptr, nullptr),
              S_OK);
    EXPECT_EQ(r.vt, VT_ARRAY | VT_VARIANT);
    VariantClear(&r);
    for (VARIANT& v : args) VariantClear(&v);
    EXPECT_EQ(QOREnumerate(a), "3");
    own.Release();
  }

  ASSERT_EQ(Detach(a, "null", pageB_), "0:2");
  SharedHandle<QORBASECONTAINER> d = GlobalContainer(a, u"d");
  ASSERT_TRUE(QORBaseContainerIsUsable(d));
  HWND host = d->window;
  HWND document = FindDescendantOfClass(a, "Internet Explorer_Server");
  ASSERT_NE(document, nullptr);
  EXPECT_EQ(ClassOf(host), "STATIC");
  EXPECT_EQ(GetParent(host), document);
  EXPECT_NE(GetPropA(host, "PAINTING::DEFAULT"), nullptr);  // painted by itself, not the router
  const std::vector<HWND> containers = QORContainerWindowList();
  EXPECT_NE(std::find(containers.begin(), containers.end(), host), containers.end());
  EXPECT_EQ(d->baseContainer.get(), GetWindowContainer(a).get());
  EXPECT_NE(d->flags & WB_ALLOWSQOR, 0u);
  VARIANT args;
  QORIBCGetArguments(d, &args);
  ASSERT_EQ(args.vt, VT_BSTR);
  EXPECT_EQ(Narrow(args.bstrVal), "args-d");
  VariantClear(&args);
  EXPECT_EQ(QOREnumerate(a), "4");

  // Its page loads in it, and from there the caller's container is its parent.
  Pump();
  EXPECT_EQ(Js(host, "document.getElementsByTagName('p')[0].innerText"), "b");
  EXPECT_EQ(Js(host, "(function(){ var r = new VBArray(external.QORGetParentContainer()).toArray();"
                     " window.pc = r[1]; return r[0]; })()"),
            "0");
  EXPECT_EQ(GlobalContainer(host, u"pc").get(), GetWindowContainer(a).get());
  // Navigated again, it shows the next page; the caller's page is unchanged.
  ASSERT_TRUE(QORIBCNavigate(d, pageC.c_str()));
  Pump();
  EXPECT_EQ(Js(host, "document.getElementsByTagName('p')[0].innerText"), "c");
  EXPECT_EQ(Js(a, "document.getElementsByTagName('p')[0].innerText"), "a");

  // It ends with the window it lives in.
  DestroyWindow(a);
  Pump();
  EXPECT_FALSE(IsWindow(host));
  EXPECT_FALSE(QORBaseContainerIsUsable(d));
  EXPECT_NE(d->state.load() & QORIBC_CLOSING, 0u);
  d.Release();
  // The tear-down checks that no container record is left.
}

TEST_F(DetachedContainerTest, EndsWithItsHostWindowAndLeavesTheParentWorking) {
  HWND a = OpenPage("a", WritePage("<html><body><p id='p'>a</p></body></html>"), WB_ALLOWSQOR);
  ASSERT_NE(a, nullptr);
  // An element of the caller's page names the parent.
  ASSERT_EQ(Detach(a, "document.getElementById('p')", pageB_), "0:2");
  SharedHandle<QORBASECONTAINER> d = GlobalContainer(a, u"d");
  ASSERT_TRUE(QORBaseContainerIsUsable(d));
  HWND host = d->window;
  Pump();
  EXPECT_EQ(Js(a, "external.QORValidateContainer(d)"), "0");
  EXPECT_EQ(Js(host, "document.getElementsByTagName('p')[0].innerText"), "b");
  // It fills the caller's document window and its page follows its size.
  HWND inner = FindDescendantOfClass(host, "Internet Explorer_Server");
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(ClientSize(inner), ClientSize(GetParent(host)));
  SetWindowPos(host, nullptr, 0, 0, 123, 45, SWP_NOZORDER | SWP_NOMOVE);
  Pump();
  EXPECT_EQ(ClientSize(inner), "123x45");

  DestroyWindow(host);
  Pump();
  EXPECT_FALSE(QORBaseContainerIsUsable(d));
  d.Release();
  EXPECT_EQ(Js(a, "external.QORValidateContainer(d)"), "2");
  EXPECT_EQ(QOREnumerate(a), "2");
  EXPECT_EQ(Js(a, "document.getElementById('p').innerText"), "a");
  DestroyWindow(a);
}

TEST_F(DetachedContainerTest, AWindowThatHasAContainerOrNoneTakesNoOther) {
  HWND a = OpenPage("a", WritePage("<html><body></body></html>"));
  ASSERT_NE(a, nullptr);
  SharedHandle<QORBASECONTAINER> own = GetWindowContainer(a);
  struct Case {
    const char* what;
    HWND host;
  } const cases[] = {{"a container window", a}, {"no window", nullptr}, {"a destroyed window", [] {
                       HWND gone = CreateWindowExA(0, "QORHS Window", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                                   nullptr, nullptr);
                       DestroyWindow(gone);
                       return gone;
                     }()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(AttachContainerWindow(c.host, own, own, 0, "n", pageB_.c_str(), nullptr, "t", "k", 0, 0)
                     .HasObject());
  }
  // The container window keeps its own container and procedure.
  EXPECT_EQ(GetWindowContainer(a).get(), own.get());
  EXPECT_EQ(reinterpret_cast<WNDPROC>(GetWindowLongPtrA(a, GWLP_WNDPROC)), QORHSWindowProc);
  own.Release();
  DestroyWindow(a);
}

}  // namespace
