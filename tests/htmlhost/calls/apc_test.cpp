// Call delivery into pages of real containers (document engine): result
// codes, same- and cross-thread calls, callbacks, coalesced and delayed
// calls on the virtual clock, discarded and re-posted calls, events and
// listeners, and the call-queue members of the QORHS object.
#include "htmlhost/calls/apc.h"

#include "core/comptr.h"
#include "core/log.h"
#include "core/marshal.h"
#include "core/msgloop.h"
#include "core/wbflags.h"
#include "core/wndtimer.h"
#include "htmlhost/container_browser.h"
#include "htmlhost/browser_container.h"
#include "script/dispatch.h"
#include "script/return_data.h"
#include "startup/globals.h"
#include "ui/router.h"
#include "ui/window_records.h"
#include "ui/skin/skin.h"

#include <plat/guids.h>
#include <plat/heap.h>
#include <plat/ole.h>
#include <plat/testing/clock.h>
#include <plat/user.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "testing/eventually.h"
#include "tests/htmlhost/container_fixture.h"

namespace {

const char kPage[] =
    "<html><script>\n"
    "var log = [];\n"
    "function t() { return true; }\n"
    "function f() { return false; }\n"
    "function seven() { return 7; }\n"
    "function text() { return 'x'; }\n"
    "function arr() { return [5, 'a']; }\n"
    "function obj() { return {}; }\n"
    "function add(a) { log.push('add' + a); return a + 1; }\n"
    "function spread(a, b, c) { log.push('spread' + a + b + c); return 0; }\n"
    "function cb(v) { log.push('cb' + v); }\n"
    "function tick(v) { log.push('tick'); }\n"
    "function a1(v) { log.push('a1'); }\n"
    "function a2(v) { log.push('a2'); }\n"
    "function count() { log.push('n' + arguments.length + typeof arguments[0]); }\n"
    "</script><body></body></html>";

class ApcTest : public PageHostTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartHost("qapc"));
    CaptureLog();
    liveCalls_ = QORAPCLiveCount();
    blocks_ = LiveMarshalBlockCount();
  }
  void TearDown() override {
    StopBrowser();
    EXPECT_EQ(QORAPCLiveCount(), liveCalls_);
    EXPECT_EQ(LiveMarshalBlockCount(), blocks_);
    EXPECT_EQ(QORPendingCount(), 0u);
    ReleaseLog();
    QORSetProcessState(0);
    StopHost();
  }

  HWND Open(const std::string& html, const std::string& name = "page.html", DWORD flags = kQor) {
    return OpenPage("apc", WritePage(html, name), flags);
  }
  // Runs script in the page and answers String(expr).
  static std::string Eval(HWND w, const std::string& expr) {
    return RunAndRead(w, u"window.__r = String(" + Wide(expr) + u");");
  }
  static std::string Log(HWND w) { return Eval(w, "log.join(',')"); }
  static void ClearLog(HWND w) { Eval(w, "log.length = 0"); }
  static LONG Deliver(HWND w, const char16_t* name, DWORD flags, VARIANT* arg = nullptr, VARIANT* result = nullptr,
                      const char16_t* callback = nullptr, DWORD delay = 0, const char* timerName = nullptr) {
    return QORDeliverAPC(w, name, callback, SharedHandle<QORBASECONTAINER>(), arg, result, flags, nullptr, delay,
                         timerName);
  }

  LONG liveCalls_ = 0;
  std::size_t blocks_ = 0;
};

TEST_F(ApcTest, ResultCodesOfReturnedValues) {
  HWND w = Open(kPage);
  ASSERT_NE(w, nullptr);
  struct Case {
    const char16_t* name;
    LONG code;
  } cases[] = {
      {u"t", 0x2001}, {u"f", 0x2002}, {u"seven", 7}, {u"text", 504}, {u"arr", 5},
      {u"obj", 501},  {u"JS:return 1+1", 2}, {u"js:return 3", 3}, {u"  seven\t", 7},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(Deliver(w, k.name, QORAPC_NOIBC | QORAPC_RESULTCODE), k.code) << Narrow(k.name);
  }
  // Without 0x200 the call runs and answers 0; an unknown name 104, silently.
  lines_.clear();
  EXPECT_EQ(Deliver(w, u"seven", QORAPC_NOIBC), 0);
  EXPECT_EQ(Deliver(w, u"nothingHere", QORAPC_NOIBC | QORAPC_RESULTCODE), 104);
  EXPECT_EQ(LinesWith("***"), "");
  // Resolve only: the function is not called.
  VARIANT a = Int(1);
  EXPECT_EQ(Deliver(w, u"add", QORAPC_NOIBC | QORAPC_RESOLVEONLY, &a), 0);
  EXPECT_EQ(Log(w), "");
  // A window without a container.
  HWND plain = CreateWindowExA(0, "QORHS Window", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(Deliver(plain, u"seven", QORAPC_RESULTCODE), 104);
  EXPECT_NE(LinesWith("[INVALID TARGET IBC]").find("From IBC: Unespecified"), std::string::npos);
  DestroyWindow(plain);
  // Once the process stops running calls every delivery answers 0x2002.
  for (DWORD state : {3u, 4u, 0x80000000u}) {
    QORSetProcessState(state);
    lines_.clear();
    VARIANT arg = Int(1);
    EXPECT_EQ(Deliver(w, u"add", QORAPC_NOIBC, &arg), 0x2002);
    EXPECT_EQ(arg.vt, VT_EMPTY);  // the argument is consumed in every case
    EXPECT_NE(LinesWith("[INVALID TO INVOKE]"), "");
  }
  QORSetProcessState(0);
  EXPECT_EQ(Log(w), "");
  DestroyWindow(w);
}

TEST_F(ApcTest, SameThreadCallRunsBeforeReturningWithItsResult) {
  HWND w = Open(kPage);
  VARIANT arg = Int(41);
  VARIANT result;
  VariantInit(&result);
  EXPECT_EQ(Deliver(w, u"add", QORAPC_NOIBC, &arg, &result), 0);
  EXPECT_EQ(arg.vt, VT_EMPTY);
  EXPECT_EQ(result.vt, VT_I4);
  EXPECT_EQ(result.lVal, 42);
  EXPECT_EQ(Log(w), "add41");
  // Expanded array argument: each element is one argument.
  JSARRAY list;
  QORArgListAddInt(&list, 1, QORARG_END);
  QORArgListAddInt(&list, 2, QORARG_END);
  QORArgListAddInt(&list, 3, QORARG_END);
  EXPECT_EQ(QORInvokeEvent(w, u"spread", &list, nullptr, QORAPC_NOIBC | QORAPC_EXPAND, nullptr, 0, nullptr,
                           SharedHandle<QORBASECONTAINER>()),
            0);
  EXPECT_EQ(Log(w), "add41,spread123");
  DestroyWindow(w);
}

// An empty argument list is one empty argument; no list is no argument.
TEST_F(ApcTest, EmptyArgumentListGivesOneEmptyArgument) {
  HWND w = Open(kPage);
  JSARRAY empty;
  EXPECT_EQ(QORInvokeEvent(w, u"count", &empty, nullptr, QORAPC_NOIBC, nullptr, 0, nullptr,
                           SharedHandle<QORBASECONTAINER>()),
            0);
  EXPECT_EQ(QORInvokeEvent(w, u"count", nullptr, nullptr, QORAPC_NOIBC, nullptr, 0, nullptr,
                           SharedHandle<QORBASECONTAINER>()),
            0);
  EXPECT_EQ(Log(w), "n1undefined,n0undefined");
  DestroyWindow(w);
}

TEST_F(ApcTest, CrossThreadCallWaitsForTheResultAndCallbackRunsOnReplyThread) {
  HWND w = Open(kPage);
  std::atomic<bool> done{false};
  LONG code = -1;
  VARIANT result;
  VariantInit(&result);
  std::thread sender([&] {
    CoInitialize(nullptr);
    VARIANT arg = Int(41);
    code = QORDeliverAPC(w, u"add", u"cb", SharedHandle<QORBASECONTAINER>(), &arg, &result, QORAPC_NOIBC, w, 0,
                         nullptr);
    CoUninitialize();
    done = true;
  });
  EXPECT_TRUE(qorhs::testing::StepUntil([&] { return done.load(); }, [&] { Pump(); }));
  sender.join();
  EXPECT_EQ(code, 0);
  Pump();
  // The callback received the function's result on the reply window's thread.
  EXPECT_EQ(Log(w), "add41,cb42");
  EXPECT_EQ(result.vt, VT_I4);
  EXPECT_EQ(result.lVal, 42);
  DestroyWindow(w);
}

// An object passed from another thread inside an array argument arrives as
// the object; a text that only looks like the container's cookie marker stays text.
TEST_F(ApcTest, ObjectMarkersTurnBackOnlyWhenTheContainerMintedThem) {
  HWND w = Open(
      "<html><script>var log = [];\n"
      "function take(o, s) { log.push(typeof o + ':' + (typeof o == 'object' && o !== null ? o.QORGetVersion !== undefined : o)); log.push(s); }\n"
      "</script><body></body></html>");
  SharedHandle<QORBASECONTAINER> c = GetWindowContainer(w);
  IDispatch* external = nullptr;
  reinterpret_cast<IUnknown*>(c->external)->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&external));
  const DWORD foreign = GITRegisterInterface(external);
  const std::string forged = std::string(kQORGITArgumentPrefix) + std::to_string(foreign);
  std::atomic<bool> done{false};
  std::thread sender([&] {
    JSARRAY list;
    QORArgListAddDispatch(&list, external, QORARG_END);
    QORArgListAddString(&list, forged.c_str());
    QORInvokeEvent(w, u"take", &list, nullptr, QORAPC_NOIBC | QORAPC_EXPAND, nullptr, 0, nullptr,
                   SharedHandle<QORBASECONTAINER>());
    done = true;
  });
  EXPECT_TRUE(qorhs::testing::StepUntil([&] { return done.load(); }, [&] { Pump(); }));
  sender.join();
  EXPECT_EQ(Log(w), "object:true," + forged);
  RevokeGITCookie(foreign);
  external->Release();
  DestroyWindow(w);
}

TEST_F(ApcTest, DestroyedWindowDiscardsItsQueuedCalls) {
  HWND w = Open(kPage);
  std::thread sender([&] {
    for (int i = 0; i < 3; ++i) {
      VARIANT arg = Int(i);
      Deliver(w, u"add", QORAPC_NOIBC | QORAPC_COALESCE, &arg);
    }
  });
  sender.join();
  EXPECT_GT(QORAPCLiveCount(), liveCalls_);
  DestroyWindow(w);
  Pump();
  // TearDown checks that no record and no marshal block is left.
}

// A call queued for a routed window (a control subclassed by the container
// router) is withdrawn when that window goes, not left behind in its queue.
TEST_F(ApcTest, RoutedWindowThatGoesWithdrawsItsQueuedCalls) {
  HWND w = Open(kPage);
  // The open window's entry in the process's window list holds one block.
  const std::size_t blocks = LiveMarshalBlockCount();
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "ApcTestRoutedChild";
  RegisterClassExA(&wc);
  HWND child = CreateWindowExA(0, "ApcTestRoutedChild", "", WS_CHILD, 0, 0, 10, 10, w, nullptr, nullptr, nullptr);
  ASSERT_NE(child, nullptr);
  GetWindowParam(child)->previousProc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrA(child, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(ContainerWindowRouter)));
  {
    SharedHandle<QORAPCCall> call(new QORAPCCall);
    call->target = child;
    call->targetThread = GetCurrentThreadId();
    call->name = u"add";
    QORPostAPCCall(call);
  }
  MSG m;
  ASSERT_TRUE(PeekMessageA(&m, child, QORInvokeInterfaceMessage(), QORInvokeInterfaceMessage(), PM_NOREMOVE));
  EXPECT_GT(LiveMarshalBlockCount(), blocks);
  DestroyWindow(child);
  EXPECT_EQ(LiveMarshalBlockCount(), blocks);
  EXPECT_EQ(QORAPCLiveCount(), liveCalls_);
  DestroyWindow(w);
}

// The window services below the host post and cancel calls through the
// hooks the host installs.
TEST_F(ApcTest, ACallPostedToADestroyedWindowPostsNothingAndLosesItsTimer) {
  HWND w = Open(kPage);
  ASSERT_NE(w, nullptr);
  // The open window's entry in the process's window list holds one block.
  const std::size_t blocks = LiveMarshalBlockCount();
  auto withTimer = [](HWND target, DWORD flags) {
    SharedHandle<QORAPCCall> call;
    call.AttachNew(new QORAPCCall());
    call->target = target;
    call->flags = flags;
    call->timerId = SetWindowTimer(nullptr, 0, 60000, QORAPCTimerProc, call.Marshal(TRUE));
    return call;
  };
  auto queued = [](HWND window) {
    MSG m;
    return window != nullptr && PeekMessageA(&m, window, QORInvokeInterfaceMessage(), QORInvokeInterfaceMessage(),
                                             PM_NOREMOVE) != FALSE;
  };
  HWND gone = CreateWindowExA(0, "QORHS Window", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(gone, nullptr);
  DestroyWindow(gone);
  {
    SharedHandle<QORAPCCall> call = withTimer(w, QORAPC_REPEAT);
    const UINT_PTR timer = call->timerId;
    ASSERT_NE(timer, 0u);
    QORAPCPostToWindow(call, gone);  // even a repeating call gives its timer up
    EXPECT_EQ(call->timerId, 0u);
    EXPECT_EQ(GetWindowTimerData(nullptr, timer), nullptr);
    EXPECT_FALSE(queued(w));
  }
  EXPECT_EQ(LiveMarshalBlockCount(), blocks);
  {
    // A live window: the call arrives, and its timer goes unless it repeats.
    SharedHandle<QORAPCCall> call = withTimer(nullptr, 0);
    const UINT_PTR timer = call->timerId;
    QORAPCPostToWindow(call, w);
    EXPECT_EQ(call->timerId, 0u);
    EXPECT_EQ(GetWindowTimerData(nullptr, timer), nullptr);
    EXPECT_TRUE(queued(w));
    SharedHandle<QORAPCCall> repeating = withTimer(nullptr, QORAPC_REPEAT);
    QORAPCPostToWindow(repeating, w);
    EXPECT_NE(repeating->timerId, 0u);
    EXPECT_EQ(QORAPCCancelTimeout(repeating), 1);
    EXPECT_EQ(repeating->timerId, 0u);
    MSG m;
    int posted = 0;
    while (PeekMessageA(&m, w, QORInvokeInterfaceMessage(), QORInvokeInterfaceMessage(), PM_REMOVE)) {
      EXPECT_EQ(m.wParam, 0u);
      FreeMarshalBlock(reinterpret_cast<QORHSMARSHAL*>(m.lParam));
      ++posted;
    }
    EXPECT_EQ(posted, 2);
  }
  EXPECT_EQ(LiveMarshalBlockCount(), blocks);
  DestroyWindow(w);
}

TEST_F(ApcTest, NotReadyContainerRunsTheCallOnceReady) {
  HWND w = Open(kPage);
  plat::testing::VirtualClock clock;
  SharedHandle<QORBASECONTAINER> c = GetWindowContainer(w);
  c->state.fetch_and(~QORIBC_READYFORCALLS);
  std::thread sender([&] {
    VARIANT arg = Int(1);
    Deliver(w, u"add", QORAPC_NOIBC | QORAPC_COALESCE, &arg);
  });
  sender.join();
  for (int i = 0; i < 5; ++i) {
    Pump();
    clock.Advance(kQORAPCRetryDelay);
    Pump();
  }
  c->state.fetch_or(QORIBC_READYFORCALLS);
  EXPECT_EQ(Log(w), "");
  clock.Advance(kQORAPCRetryDelay);
  Pump();
  clock.Advance(kQORAPCRetryDelay);
  Pump();
  EXPECT_EQ(Log(w), "add1");
  DestroyWindow(w);
}

// A waiting sender whose target never becomes ready is released with 309
// once the call has been re-posted 10,000 times; the drop is logged once.
TEST_F(ApcTest, CallPastTheRetryLimitReleasesItsWaiter) {
  HWND w = Open(kPage);
  plat::testing::VirtualClock clock;
  SharedHandle<QORBASECONTAINER> c = GetWindowContainer(w);
  c->state.fetch_and(~QORIBC_READYFORCALLS);
  std::atomic<bool> done{false};
  std::atomic<LONG> code{-1};
  std::thread sender([&] {
    VARIANT arg = Int(1);
    VARIANT result;
    VariantInit(&result);
    code = Deliver(w, u"add", QORAPC_NOIBC, &arg, &result);
    VariantClear(&result);
    done = true;
  });
  // Each retry waits on a short timer of the window's thread.
  EXPECT_TRUE(qorhs::testing::StepUntil([&] { return done.load(); }, [&] { Pump(); clock.Advance(kQORAPCRetryDelay); }));
  sender.join();
  EXPECT_EQ(code.load(), QORAPC_NOTPREPARED);
  int rejected = 0;
  for (const std::string& line : lines_) {
    if (line.find("[POST REJECTED - TOO MANY RETRIES]") != std::string::npos) {
      ++rejected;
      EXPECT_NE(line.find("Queued: 10001"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(rejected, 1);
  c->state.fetch_or(QORIBC_READYFORCALLS);
  Pump();
  EXPECT_EQ(Log(w), "");
  DestroyWindow(w);
}

// A waiting sender whose target window goes away is released with 104.
TEST_F(ApcTest, DestroyedTargetReleasesAWaitingSender) {
  HWND w = Open(kPage);
  plat::testing::VirtualClock clock;
  SharedHandle<QORBASECONTAINER> c = GetWindowContainer(w);
  c->state.fetch_and(~QORIBC_READYFORCALLS);
  std::atomic<bool> done{false};
  std::atomic<LONG> code{-1};
  std::thread sender([&] {
    VARIANT arg = Int(1);
    VARIANT result;
    VariantInit(&result);
    code = Deliver(w, u"add", QORAPC_NOIBC, &arg, &result);
    VariantClear(&result);
    done = true;
  });
  // The call arrives and waits for its first retry.
  MSG m;
  EXPECT_TRUE(qorhs::testing::StepUntil([&] { return PeekMessageA(&m, w, 0, 0, PM_NOREMOVE) != FALSE; }, [] {}));
  Pump();
  c.Release();
  DestroyWindow(w);
  EXPECT_TRUE(qorhs::testing::StepUntil([&] { return done.load(); }, [&] { clock.Advance(kQORAPCRetryDelay); Pump(); }));
  sender.join();
  EXPECT_EQ(code.load(), QORAPC_NOTFOUND);
}

TEST_F(ApcTest, CoalescedDelayedCallsOnTheVirtualClock) {
  HWND w = Open(kPage);
  plat::testing::VirtualClock clock;
  // A delay answers the timer id at once; the call runs after the delay.
  VARIANT result;
  VariantInit(&result);
  EXPECT_EQ(Deliver(w, u"tick", QORAPC_NOIBC | QORAPC_COALESCE, nullptr, &result, nullptr, 500), 0);
  EXPECT_EQ(result.vt, VT_UI4);
  EXPECT_NE(result.ulVal, 0u);
  Pump();
  clock.Advance(499);
  Pump();
  EXPECT_EQ(Log(w), "");
  clock.Advance(1);
  Pump();
  EXPECT_EQ(Log(w), "tick");
  clock.Advance(2000);
  Pump();
  EXPECT_EQ(Log(w), "tick");
  ClearLog(w);

  // Repeating: every 500 ms until the timer is stopped.
  VariantInit(&result);
  Deliver(w, u"tick", QORAPC_NOIBC | QORAPC_COALESCE | QORAPC_REPEAT, nullptr, &result, nullptr, 500);
  for (int i = 0; i < 3; ++i) {
    clock.Advance(500);
    Pump();
  }
  EXPECT_EQ(Log(w), "tick,tick,tick");
  EXPECT_TRUE(QORAPCStopTimer(result.ulVal));
  clock.Advance(1500);
  Pump();
  EXPECT_EQ(Log(w), "tick,tick,tick");
  ClearLog(w);

  // The same timer name: the second call replaces the first.
  Deliver(w, u"a1", QORAPC_NOIBC | QORAPC_COALESCE, nullptr, nullptr, nullptr, 500, "named");
  Deliver(w, u"a2", QORAPC_NOIBC | QORAPC_COALESCE, nullptr, nullptr, nullptr, 500, "named");
  clock.Advance(1000);
  Pump();
  EXPECT_EQ(Log(w), "a2");
  DestroyWindow(w);
}

TEST_F(ApcTest, HeldCoalescedCallsKeepOnlyTheNewest) {
  HWND w = Open(kPage);
  SharedHandle<QORBASECONTAINER> c = GetWindowContainer(w);
  const std::u16string key = QORPendingKey(u"add", c->id);
  QORPendingEnsure(key);
  for (LONG i = 1; i <= 3; ++i) {
    VARIANT arg = Int(i);
    EXPECT_EQ(Deliver(w, u"add", QORAPC_NOIBC | QORAPC_COALESCE, &arg), 0);
  }
  Pump();
  EXPECT_EQ(Log(w), "");
  SharedHandle<QORAPCCall> held;
  ASSERT_TRUE(QORPendingTake(key, &held, true));
  EXPECT_EQ(QORDeliverAPCQueued(held, nullptr, false), 0);
  held.Release();
  Pump();
  EXPECT_EQ(Log(w), "add3");
  DestroyWindow(w);
}

// Two UI threads, each with a container, delivering to each other synchronously.
TEST_F(ApcTest, TwoThreadsDeliveringSynchronouslyToEachOtherFinish) {
  HWND w = Open(kPage);
  std::atomic<HWND> other{nullptr};
  std::atomic<bool> stop{false};
  std::atomic<LONG> otherCode{-1};
  std::thread ui([&] {
    CoInitialize(nullptr);
    HWND o = Open(
        "<html><script>var log=[]; function ping(v) { log.push('ping' + v); return v * 2; }</script></html>",
        "other.html", WB_ALLOWSQOR);
    other = o;
    // This thread's call to the first window waits while its own page is served.
    VARIANT arg = Int(5);
    VARIANT r;
    VariantInit(&r);
    otherCode = QORDeliverAPC(w, u"add", nullptr, SharedHandle<QORBASECONTAINER>(), &arg, &r, QORAPC_NOIBC, nullptr,
                              0, nullptr);
    while (!stop) {
      Pump();
      std::this_thread::yield();
    }
    DestroyWindow(o);
    CoUninitialize();
  });
  while (other.load() == nullptr) std::this_thread::yield();
  VARIANT arg = Int(4);
  VARIANT r;
  VariantInit(&r);
  // The first thread waits for the other page while that thread waits for this one.
  EXPECT_EQ(QORDeliverAPC(other.load(), u"ping", nullptr, SharedHandle<QORBASECONTAINER>(), &arg, &r, QORAPC_NOIBC,
                          nullptr, 0, nullptr),
            0);
  EXPECT_EQ(r.lVal, 8);
  EXPECT_TRUE(qorhs::testing::StepUntil([&] { return otherCode.load() >= 0; }, [&] { Pump(); }));
  EXPECT_EQ(otherCode.load(), 0);
  stop = true;
  ui.join();
  EXPECT_EQ(Log(w), "add5");
  DestroyWindow(w);
}

}  // namespace
