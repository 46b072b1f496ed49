// The QORThread class through real pages: a page on a thread of its own,
// started, called through RegisterInterface, waited for, suspended and ended
// by the page that made it.
#include "htmlhost/members/qorhs_thread.h"

#include "core/wbflags.h"
#include "htmlhost/browser_container.h"
#include "htmlhost/members/qorhs_window_group.h"
#include "ui/container_record.h"
#include "ui/window_records.h"

#include <plat/clock.h>
#include <plat/testing/clock.h>
#include <plat/thread.h>
#include <plat/user.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tests/htmlhost/container_fixture.h"

namespace {

constexpr char kThreadPage[] =
    "<html><body><script>var ready = 1;"
    "function work(x) { external.QORCloseWindow(external, 'done' + x, 1); }</script></body></html>";

class ThreadObjectTest : public PageHostTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartHost("qthrd"));
    threadPage_ = WritePage(kThreadPage, "t.html");
    std::string escaped;
    for (char c : threadPage_) {
      if (c == '\\') escaped += '\\';
      escaped += c;
    }
    threadPage_ = escaped;
    records_ = QORBaseContainerInstances();
  }
  void TearDown() override {
    StopBrowser();
    QORSetProcessState(0);
    StopHost();
    EXPECT_EQ(QORBaseContainerInstances(), records_);
  }
  static std::string Js(HWND w, const std::string& expr) {
    const std::u16string code =
        u"try { window.__r = String(" + Wide(expr) + u"); } catch (e) { window.__r = 'throws ' + e.number; }";
    return RunAndRead(w, code);
  }
  // The window of the thread container whose thread object is the global.
  static HWND ThreadWindow(HWND a, const char16_t* global) {
    VARIANT v;
    HWND found = nullptr;
    if (ReadGlobal(a, global, &v) == S_OK && v.vt == VT_DISPATCH) {
      for (HWND host : QORContainerWindowList()) {
        // The thread object is kept on the window that frames the container.
        HWND w = QORContainerFrameWindow(host);
        if (GetPropA(w, "QORTHREADOBJECT") != nullptr &&
            ComIsSameObject(static_cast<IDispatch*>(GetPropA(w, "QORTHREADOBJECT")), v.pdispVal)) {
          found = w;
        }
      }
    }
    VariantClear(&v);
    return found;
  }
  // Asks until the expression gives the answer (the thread's page loads on
  // its own thread); bounded in real time.
  static bool Eventually(HWND a, const std::string& expr, const std::string& answer) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      if (Js(a, expr) == answer) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  // A handle of the thread that serves the window (the caller closes it).
  static HANDLE ThreadOf(HWND threadWindow) {
    SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(threadWindow);
    HANDLE copy = nullptr;
    if (base.HasObject()) {
      DuplicateHandle(GetCurrentProcess(), base->threadHandle, GetCurrentProcess(), &copy, 0, FALSE,
                      DUPLICATE_SAME_ACCESS);
    }
    return copy;
  }
  // Waits (pumping, bounded) until the thread has ended, and closes it.
  static void Join(HANDLE thread) {
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(PumpUntilEnded(thread));
    CloseHandle(thread);
    Pump();
  }

  std::string threadPage_;
  LONG records_ = 0;
};

TEST_F(ThreadObjectTest, APageRunsOnItsOwnThreadAndHandsItsExitArgument) {
  HWND a = OpenPage("a", WritePage("<html><QOR:Initialize /><body></body></html>"));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(Js(a, "(window.t = new QORThread('" + threadPage_ + "', 'arg', 0), typeof t.Start)"), "function");
  HWND tw = ThreadWindow(a, u"t");
  ASSERT_NE(tw, nullptr);
  HANDLE thread = ThreadOf(tw);
  EXPECT_NE(GetWindowThreadProcessId(tw, nullptr), GetCurrentThreadId());
  EXPECT_FALSE(IsWindowVisible(tw));
  VARIANT args;
  QORIBCGetArguments(GetWindowContainer(tw), &args);
  ASSERT_EQ(args.vt, VT_BSTR);
  EXPECT_EQ(Narrow(args.bstrVal), "arg");
  VariantClear(&args);
  // The container shows no page until Start.
  EXPECT_TRUE(GetWindowContainer(tw)->page.empty());

  EXPECT_EQ(Js(a, "t.Start().Success"), "true");
  // A function of the thread's page becomes a method of the object; it runs
  // there and closes the thread's window with its argument.
  ASSERT_TRUE(Eventually(a, "t.RegisterInterface('work', true)", "0"));
  EXPECT_EQ(Js(a, "t.work(3)"), "1");
  // Bounded in real time, so that a lost call fails instead of hanging.
  EXPECT_EQ(Js(a, "(function(){ var r = t.Wait(60000); return r.Success + '|' + r.ExitArguments; })()"),
            "true|done3");
  EXPECT_EQ(Js(a, "t.ExitArgument"), "done3");
  // The thread ends with its window.
  Join(thread);
  EXPECT_FALSE(IsWindow(tw));
  Js(a, "t = null");
  DestroyWindow(a);
}

TEST_F(ThreadObjectTest, MembersCountsAndTimedWait) {
  HWND a = OpenPage("a", WritePage("<html><QOR:Initialize /><body></body></html>"));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(Js(a, "new QORThread('x')"), "throws -2147352562");
  EXPECT_EQ(Js(a, "new QORThread('x', 1, 2, 3)"), "throws -2147352562");
  EXPECT_EQ(Js(a, "(window.t2 = new QORThread('" + threadPage_ + "', 0), typeof t2)"), "object");
  HWND tw = ThreadWindow(a, u"t2");
  ASSERT_NE(tw, nullptr);
  HANDLE thread = ThreadOf(tw);
  EXPECT_EQ(Js(a, "t2.Id"), std::to_string(GetCurrentThreadId()));
  EXPECT_EQ(Js(a, "(t2.ExitArgument = 'e', t2.ExitArgument)"), "e");
  EXPECT_EQ(Js(a, "[t2.Suspend().ErrorCode, t2.Suspend().ErrorCode, t2.Resume().ErrorCode,"
                  " t2.Resume().ErrorCode, t2.Resume().Success].join()"),
            "0,1,2,1,true");

  // Start is a call only; ExitArgument takes one value.
  VARIANT v;
  ASSERT_EQ(ReadGlobal(a, u"t2", &v), S_OK);
  CQORDispatchEx* t2 = QORVariantToDispatchEx(v);
  VariantClear(&v);
  ASSERT_NE(t2, nullptr);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VARIANT r;
  VariantInit(&r);
  EXPECT_EQ(t2->InvokeEx(1, 0, DISPATCH_PROPERTYGET, &none, &r, nullptr, nullptr), DISP_E_MEMBERNOTFOUND);
  VARIANT two[2];
  for (VARIANT& x : two) {
    VariantInit(&x);
    x.vt = VT_I4;
  }
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS put{two, &named, 2, 1};
  EXPECT_EQ(t2->InvokeEx(3, 0, DISPATCH_PROPERTYPUT, &put, nullptr, nullptr, nullptr), DISP_E_BADPARAMCOUNT);
  t2->Release();
  EXPECT_EQ(Js(a, "t2.ExitArgument"), "e");

  // A timed wait on a thread that keeps running ends unsuccessful once its
  // time has passed on the clock.
  {
    plat::testing::VirtualClock clock;
    std::atomic<bool> done{false};
    std::thread ticker([&] {
      while (!done.load()) {
        clock.WaitForBlocked(1, 1000);
        clock.Advance(10);
      }
    });
    const DWORD start = GetTickCount();
    EXPECT_EQ(Js(a, "(function(){ var r = t2.Wait(100); return r.Success + '|' + r.ExitArguments; })()"), "false|e");
    const DWORD elapsed = GetTickCount() - start;
    done.store(true);
    ticker.join();
    EXPECT_GE(elapsed, 100u);
    EXPECT_TRUE(IsWindow(tw));
  }

  // No thread is killed: Terminate fails and the window is asked to close.
  EXPECT_EQ(Js(a, "t2.Terminate('k').Success"), "false");
  EXPECT_EQ(Js(a, "(function(){ var r = t2.Wait(); return r.Success + '|' + r.ExitArguments; })()"), "true|k");
  Join(thread);
  Js(a, "t2 = null");
  DestroyWindow(a);
}

TEST_F(ThreadObjectTest, TheThreadsPageFindsItsObject) {
  HWND a = OpenPage("a", WritePage("<html><QOR:Initialize /><body></body></html>"));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(Js(a, "(window.t3 = new QORThread('" + threadPage_ + "', 0), typeof t3)"), "object");
  HWND tw = ThreadWindow(a, u"t3");
  ASSERT_NE(tw, nullptr);
  HANDLE thread = ThreadOf(tw);
  // QORGetThread of the thread's container (read or called) is the object.
  Js(a, "window.ibc = new VBArray(external.QOREnumContainers()).toArray().pop()");
  VARIANT g;
  ASSERT_EQ(ReadGlobal(a, u"ibc", &g), S_OK);
  EXPECT_EQ(GetObjectContainer(g).get(), GetWindowContainer(tw).get());
  VariantClear(&g);
  EXPECT_EQ(Js(a, "new VBArray(external.QORGetThread(ibc)).toArray()[1] === t3"), "true");
  EXPECT_EQ(Js(a, "t3.Exit('bye').Success"), "true");
  EXPECT_EQ(Js(a, "t3.Wait().ExitArguments"), "bye");
  Join(thread);
  Js(a, "t3 = null, ibc = null");
  DestroyWindow(a);
}

}  // namespace
