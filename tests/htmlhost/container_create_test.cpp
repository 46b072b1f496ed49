// Creating containers: their own UI thread, the remembered windows of
// exclusive creations, placement and the start state, and many containers
// made and closed without leaving anything alive.
#include "htmlhost/browser_container.h"
#include "htmlhost/container_browser.h"
#include "ui/registered_messages.h"

#include "core/msgloop.h"
#include "core/wbflags.h"
#include "script/handle_object.h"
#include "ui/router_standard.h"
#include "ui/stacked_windows.h"
#include "ui/window_records.h"

#include <plat/testing/user.h>
#include <plat/thread.h>
#include <plat/user.h>
#include <plat/wait.h>

#include <gtest/gtest.h>

#include <vector>

#include "container_fixture.h"
#include "testing/eventually.h"

namespace {

constexpr DWORD kCreateOwnThread = 0x40;

class ContainerCreateTest : public PageHostTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartHost("qcreate"));
    page_ = WritePage("<html><body><p>hi</p></body></html>");
    records_ = QORBaseContainerInstances();
    windows_ = QORBaseWindowInstances();
  }
  void TearDown() override {
    StopBrowser();
    QORSetProcessState(0);
    StopHost();
    EXPECT_EQ(QORBaseContainerInstances(), records_);
    EXPECT_EQ(QORBaseWindowInstances(), windows_);
    EXPECT_EQ(scope_.Leaks(), "");
  }

  LONG Create(DWORD flags, HWND* window, const RECT* rect = nullptr, const char* key = "",
              const std::string& url = "") {
    return QORIBCCreate("", "t", (url.empty() ? page_ : url).c_str(), rect, key, flags, 0, window,
                        SharedHandle<QORBASECONTAINER>(), SharedHandle<QORBASECONTAINER>());
  }

  // Closes a container window and waits, pumping, until a container thread
  // serving it has ended.
  static void CloseAndJoin(HWND w) {
    SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(w);
    // The record closes its handle when the thread ends: the wait holds a copy.
    HANDLE thread = CopyThreadHandle(base.HasObject() ? base->threadHandle : nullptr);
    PostMessageA(w, WM_CLOSE, 0, 0);
    if (thread != nullptr) {
      EXPECT_TRUE(PumpUntilEnded(thread));
      CloseHandle(thread);
    }
    Pump();
  }

  std::string page_;
  LONG records_ = 0;
  LONG windows_ = 0;
  plat::testing::DesktopScope scope_;
};

TEST_F(ContainerCreateTest, OwnThreadContainerEndsItsThreadWithItsWindow) {
  const LONG ended = QORIBCThreadsEnded();
  HWND w = nullptr;
  ASSERT_EQ(Create(WB_ALLOWSQOR | kCreateOwnThread, &w), 0);
  ASSERT_NE(w, nullptr);
  EXPECT_NE(GetWindowThreadProcessId(w, nullptr), GetCurrentThreadId());
  SharedHandle<QORBASECONTAINER> c = GetWindowContainer(w);
  ASSERT_TRUE(c.HasObject());
  EXPECT_EQ(c->flags & WB_SEPARATEDTHREAD, WB_SEPARATEDTHREAD);
  EXPECT_NE(GetPropA(w, "QORHSUITHREADOBJ"), nullptr);
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(w);
  ASSERT_TRUE(base.HasObject());
  EXPECT_NE(base->threadHandle, nullptr);
  EXPECT_EQ(base->container.get(), c.get());
  base.Release();
  c.Release();
  CloseAndJoin(w);
  EXPECT_FALSE(IsWindow(w));
  // The thread ran its OleUninitialize before it ended.
  EXPECT_EQ(QORIBCThreadsEnded(), ended + 1);
}

// The host's stop waits for container threads still at work, so that a
// process ending after it frees nothing they use (the page here keeps its
// thread busy for 300 ms before the window's close is read).
TEST_F(ContainerCreateTest, StoppingTheHostWaitsForBusyContainerThreads) {
  const LONG ended = QORIBCThreadsEnded();
  const std::string busy =
      WritePage("<html><body><script>var t = Date.now(); while (Date.now() - t < 300) {}</script></body></html>",
                "busy.html");
  HWND w = nullptr;
  ASSERT_EQ(Create(WB_ALLOWSQOR | kCreateOwnThread, &w, nullptr, "", busy), 0);
  ASSERT_NE(w, nullptr);
  PostMessageA(w, WM_CLOSE, 0, 0);
  ShutdownBrowserHost();
  EXPECT_EQ(QORIBCThreadsEnded(), ended + 1);
  EXPECT_FALSE(IsWindow(w));
}

TEST_F(ContainerCreateTest, ACallersSeparatedThreadFlagAloneIsCleared) {
  HWND w = nullptr;
  ASSERT_EQ(Create(WB_ALLOWSQOR | WB_SEPARATEDTHREAD, &w), 0);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(GetWindowThreadProcessId(w, nullptr), GetCurrentThreadId());
  EXPECT_EQ(GetWindowContainer(w)->flags & WB_SEPARATEDTHREAD, 0u);
  EXPECT_EQ(GetPropA(w, "QORHSUITHREADOBJ"), nullptr);
  DestroyWindow(w);
}

TEST_F(ContainerCreateTest, ExclusiveCreationsWithOneKeyAndUrlShareAWindow) {
  HWND first = nullptr, second = nullptr, other = nullptr, third = nullptr;
  ASSERT_EQ(Create(WB_ALLOWSQOR | WB_EXCLUSIVE, &first, nullptr, "k"), 0);
  EXPECT_EQ(Create(WB_ALLOWSQOR | WB_EXCLUSIVE, &second, nullptr, "k"), 105);
  EXPECT_EQ(second, first);
  const std::string otherPage = WritePage("<html></html>", "other.html");
  ASSERT_EQ(Create(WB_ALLOWSQOR | WB_EXCLUSIVE, &other, nullptr, "k", otherPage), 0);
  EXPECT_NE(other, first);
  // A closed window is forgotten: the next creation makes a new one.
  DestroyWindow(first);
  ASSERT_EQ(Create(WB_ALLOWSQOR | WB_EXCLUSIVE, &third, nullptr, "k"), 0);
  EXPECT_TRUE(IsWindow(third));
  DestroyWindow(third);
  DestroyWindow(other);
  EXPECT_EQ(QORRememberedWindowCount(), 0u);
}

TEST_F(ContainerCreateTest, ExclusiveCreationsOnTheirOwnThreadsShareAWindowToo) {
  HWND first = nullptr, second = nullptr;
  ASSERT_EQ(Create(WB_ALLOWSQOR | WB_EXCLUSIVE | kCreateOwnThread, &first, nullptr, "t"), 0);
  EXPECT_EQ(Create(WB_ALLOWSQOR | WB_EXCLUSIVE | kCreateOwnThread, &second, nullptr, "t"), 105);
  EXPECT_EQ(second, first);
  CloseAndJoin(first);
}

TEST_F(ContainerCreateTest, PlacementFollowsTheRectangleAndFlags) {
  struct Case {
    DWORD flags;
    bool hasRect;
    RECT rect;  // x, y, width, height
    RECT expected;
  };
  for (const Case& c : std::vector<Case>{
           {WB_ALLOWSQOR, true, {-1, -1, 800, 600}, {560, 220, 1360, 820}},
           {WB_ALLOWSQOR, false, {}, {100, 100, 1820, 940}},
           {WB_ALLOWSQOR | WB_CENTERONDESKTOP, true, {5, 5, 10, 10}, {100, 100, 1820, 940}},
           // Given coordinates hold, also left of and above the screen.
           {WB_ALLOWSQOR, true, {30, 40, 300, 200}, {30, 40, 330, 240}},
           {WB_ALLOWSQOR, true, {-1, 40, 300, 200}, {-1, 40, 299, 240}},
           {WB_ALLOWSQOR, true, {-50, -60, 300, 200}, {-50, -60, 250, 140}},
       }) {
    HWND w = nullptr;
    ASSERT_EQ(Create(c.flags, &w, c.hasRect ? &c.rect : nullptr), 0);
    RECT r{};
    GetWindowRect(w, &r);
    EXPECT_EQ(r.left, c.expected.left) << c.rect.left << " " << c.flags;
    EXPECT_EQ(r.top, c.expected.top) << c.rect.left << " " << c.flags;
    EXPECT_EQ(r.right, c.expected.right) << c.rect.left << " " << c.flags;
    EXPECT_EQ(r.bottom, c.expected.bottom) << c.rect.left << " " << c.flags;
    EXPECT_FALSE(IsWindowVisible(w));
    DestroyWindow(w);
  }
}

TEST_F(ContainerCreateTest, StartStatesAreKeptForTheFirstShow) {
  HWND w = nullptr;
  ASSERT_EQ(Create(WB_ALLOWSQOR | WB_STARTMAXIMIZED | WB_VISIBLE, &w), 0);
  EXPECT_TRUE(IsWindowVisible(w));
  EXPECT_TRUE(IsZoomed(w));
  EXPECT_EQ(GetPropA(w, "SHOWWINDOW::MAXIMIZED"), nullptr);
  DestroyWindow(w);
  ASSERT_EQ(Create(WB_ALLOWSQOR | WB_STARTMINIMIZED, &w), 0);
  EXPECT_FALSE(IsWindowVisible(w));
  EXPECT_NE(GetPropA(w, "SHOWWINDOW::MINIMIZED"), nullptr);
  DestroyWindow(w);
}

TEST_F(ContainerCreateTest, TheFirstContainerIsHiddenAndOwnsNoWindow) {
  const RECT rect{-16384, -16384, 0, 0};
  HWND w = nullptr;
  ASSERT_EQ(Create(kFirstContainerFlags, &w, &rect), 0);
  SharedHandle<QORBASECONTAINER> c = GetWindowContainer(w);
  EXPECT_EQ(c->flags, 0x4611B880u);
  EXPECT_EQ(QORIBCMainContainerWindow(), c->window);
  EXPECT_EQ(GetParent(c->window), w);
  EXPECT_EQ(GetWindow(w, GW_OWNER), nullptr);
  EXPECT_FALSE(IsWindowVisible(w));
  EXPECT_NE(GetWindowLongPtrA(w, GWL_EXSTYLE) & WS_EX_APPWINDOW, 0);
  // A window inside no container answers the main container's window.
  HWND plain = CreateWindowExA(0, "QORHS Window", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(FindTopContainerWindow(plain), c->window);
  DestroyWindow(plain);
  c.Release();
  DestroyWindow(w);
}

// The browser lives in the window's host control (child 2000): the control
// carries the container, the window keeps the base window and follows with
// the browser when it is sized; without a container no window is made.
TEST_F(ContainerCreateTest, TheBrowserLivesInTheHostControlOfTheWindow) {
  HWND w = nullptr;
  const RECT rect{10, 20, 300, 200};
  ASSERT_EQ(Create(WB_ALLOWSQOR, &w, &rect), 0);
  ASSERT_NE(w, nullptr);
  HWND host = GetBrowserControlWindow(w);
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(GetParent(host), w);
  EXPECT_EQ(GetWindowLongPtrA(host, GWLP_ID), kBrowserHostControlId);
  EXPECT_NE(GetPropA(host, "PAINTING::DEFAULT"), nullptr);
  EXPECT_NE(GetWindowLongPtrA(host, GWL_STYLE) & WS_VISIBLE, 0);
  EXPECT_FALSE(GetBaseContainer(w).HasObject());
  SharedHandle<QORBASECONTAINER> c = GetBaseContainer(host);
  ASSERT_TRUE(QORBaseContainerIsUsable(c));
  EXPECT_EQ(c->window, host);
  EXPECT_EQ(c->eventWindow, host);
  EXPECT_EQ(GetWindowContainer(w).get(), c.get());
  EXPECT_EQ(QORContainerFrameWindow(host), w);
  EXPECT_EQ(FindTopContainerWindow(FindIEServerWindow(host)), host);
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(w);
  ASSERT_TRUE(base.HasObject());
  EXPECT_EQ(base->window, w);
  EXPECT_EQ(base->container.get(), c.get());
  // The remembered window and the returned one is the top-level window.
  EXPECT_EQ(QORIBCLastWindow(), w);

  // Sizing the window sizes the host control and the browser's windows.
  for (const SIZE size : {SIZE{640, 480}, SIZE{320, 240}}) {
    SetWindowPos(w, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER);
    RECT client{}, inner{}, server{};
    GetClientRect(w, &client);
    GetClientRect(host, &inner);
    GetClientRect(FindIEServerWindow(host), &server);
    EXPECT_EQ(inner.right, client.right);
    EXPECT_EQ(inner.bottom, client.bottom);
    EXPECT_EQ(server.right, client.right);
    EXPECT_EQ(server.bottom, client.bottom);
  }
  // The registered layout message places the control too.
  SetWindowPos(host, nullptr, 0, 0, 5, 5, SWP_NOMOVE | SWP_NOZORDER);
  SendMessageA(w, QORMessageId(QORMsg::AdjustWindowChildren), 0, 0);
  RECT client{}, inner{};
  GetClientRect(w, &client);
  GetClientRect(host, &inner);
  EXPECT_EQ(inner.right, client.right);
  EXPECT_EQ(inner.bottom, client.bottom);
  base.Release();
  c.Release();
  // A close request to the host control closes the window.
  CloseAndJoin(host);
  EXPECT_FALSE(IsWindow(w));

  // A browser that cannot be made leaves no container: the window is not created.
  ContainerBrowserSetFactory([](ContainerBrowserEvents*) { return std::unique_ptr<ContainerBrowser>(); });
  HWND failed = reinterpret_cast<HWND>(1);
  EXPECT_EQ(Create(WB_ALLOWSQOR, &failed), 0);
  ContainerBrowserSetFactory(nullptr);
  EXPECT_EQ(failed, nullptr);
  EXPECT_EQ(QORIBCLastWindow(), nullptr);
  Pump();
}

// While the process runs, the start container's window is left alone by
// close requests from outside (Alt+F4 reaches it as WM_CLOSE), and its own
// page closing the window ends it.
TEST_F(ContainerCreateTest, OnlyTheStartPageClosesTheStartWindowWhileRunning) {
  HWND w = OpenPage("start", page_, WB_ALLOWSQOR | WB_QORLOADERWINDOW);
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(HasBrowserContainer(w));
  EXPECT_EQ(PostCloseWindow(TRUE, w, 0), 0);
  SendMessageA(w, WM_CLOSE, 0, 0);
  Pump();
  EXPECT_TRUE(IsWindow(w));
  RunAndRead(w, u"window.close();");
  EXPECT_TRUE(qorhs::testing::StepUntil([&] { return !IsWindow(w); }, [] { Pump(); }));
}

bool ListedInWindowList(const QORBASEWINDOW* base) {
  for (const SharedHandle<QORBASEWINDOW>& listed : QORWindowListEntries())
    if (listed.get() == base) return true;
  return false;
}

// A new container window is made ready (its creation record's result is 1),
// takes its skin's styles, title and font, and is in the process's window
// list while it lives, on the creator's thread or a thread of its own.
TEST_F(ContainerCreateTest, ACreatedWindowIsReadyStyledAndListedWhileItLives) {
  for (DWORD thread : {DWORD{0}, kCreateOwnThread}) {
    SCOPED_TRACE(thread);
    HWND w = nullptr;
    ASSERT_EQ(QORIBCCreate("", "Janela", page_.c_str(), nullptr, "", WB_ALLOWSQOR | WB_ALLOWSMAXIMIZE | thread, 0, &w,
                           SharedHandle<QORBASECONTAINER>(), SharedHandle<QORBASECONTAINER>()),
              0);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(QORIBCLastCreateResult(), 1);
    SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(w);
    ASSERT_TRUE(base.HasObject());
    EXPECT_EQ(base->title, "Janela");
    EXPECT_NE(base->fonts[0], nullptr);
    const auto style = static_cast<DWORD>(GetWindowLongPtrA(w, GWL_STYLE));
    EXPECT_NE(style & 0x00080000u, 0u);  // the system menu
    EXPECT_NE(style & WS_THICKFRAME, 0u);  // maximisable
    EXPECT_NE(GetWindowLongPtrA(w, GWL_EXSTYLE) & WS_EX_TOOLWINDOW, 0);
    // The browser host control was subclassed with the window's other children.
    EXPECT_NE(GetPropA(GetBrowserControlWindow(w), "QORWINDOWPARAM"), nullptr);
    EXPECT_TRUE(ListedInWindowList(base.get()));
    // It carries the program's icons, kept in its base window and shown by
    // the window (its skinned caption draws the small one).
    ASSERT_TRUE(base->smallIcon.HasObject());
    ASSERT_TRUE(base->largeIcon.HasObject());
    EXPECT_NE(base->smallIcon->handle, nullptr);
    EXPECT_EQ(SendMessageA(w, WM_GETICON, ICON_SMALL, 0), reinterpret_cast<LRESULT>(base->smallIcon->handle));
    EXPECT_EQ(SendMessageA(w, WM_GETICON, ICON_BIG, 0), reinterpret_cast<LRESULT>(base->largeIcon->handle));
    const QORBASEWINDOW* listed = base.get();
    base.Release();
    CloseAndJoin(w);
    ASSERT_FALSE(IsWindow(w));
    EXPECT_FALSE(ListedInWindowList(listed));
  }
  // A reused window passes no creation: the result stays 0 and the window is
  // listed once.
  HWND first = nullptr, again = nullptr;
  ASSERT_EQ(Create(WB_ALLOWSQOR | WB_EXCLUSIVE, &first, nullptr, "k"), 0);
  EXPECT_EQ(QORIBCLastCreateResult(), 1);
  ASSERT_EQ(Create(WB_ALLOWSQOR | WB_EXCLUSIVE, &again, nullptr, "k"), 105);
  EXPECT_EQ(QORIBCLastCreateResult(), 0);
  const QORBASEWINDOW* base = GetWindowBaseWindow(first).get();
  size_t count = 0;
  for (const SharedHandle<QORBASEWINDOW>& listed : QORWindowListEntries()) count += listed.get() == base ? 1 : 0;
  EXPECT_EQ(count, 1u);
  // Destroyed without a close request, the window leaves the list too.
  DestroyWindow(first);
  EXPECT_FALSE(ListedInWindowList(base));

  // A window whose container cannot be attached is neither ready nor listed.
  const size_t before = QORWindowListEntries().size();
  ContainerBrowserSetFactory([](ContainerBrowserEvents*) { return std::unique_ptr<ContainerBrowser>(); });
  HWND failed = nullptr;
  EXPECT_EQ(Create(WB_ALLOWSQOR, &failed), 0);
  ContainerBrowserSetFactory(nullptr);
  EXPECT_EQ(failed, nullptr);
  EXPECT_EQ(QORIBCLastCreateResult(), 0);
  EXPECT_EQ(QORWindowListEntries().size(), before);
  Pump();
}

// The host control lies on the window's layout rectangle: inside the skin's
// frame margins when the skin has a frame, on the client area without one.
TEST_F(ContainerCreateTest, TheHostControlLiesInsideTheSkinFrameMargins) {
  HWND w = nullptr;
  const RECT rect{10, 20, 300, 200};
  ASSERT_EQ(Create(WB_ALLOWSQOR, &w, &rect), 0);
  HWND host = GetBrowserControlWindow(w);
  ASSERT_NE(host, nullptr);
  auto hostRect = [&] {
    RECT r{};
    GetWindowRect(host, &r);
    MapWindowPoints(nullptr, w, reinterpret_cast<POINT*>(&r), 2);
    return r;
  };
  RECT client{};
  GetClientRect(w, &client);
  RECT r = hostRect();
  EXPECT_EQ(r.left, 0);
  EXPECT_EQ(r.top, 0);
  EXPECT_EQ(r.right, client.right);
  EXPECT_EQ(r.bottom, client.bottom);

  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(w);
  ASSERT_TRUE(base.HasObject() && base->skin.HasObject());
  base->skin->framePresent = 1;
  base->skin->frame.work.area = RECT{6, 30, 10, 12};
  // A skin draws the frame itself: the system caption the window had
  // without one goes, as the skin's styles take it away.
  SetWindowLongPtrA(w, GWL_STYLE, GetWindowLongPtrA(w, GWL_STYLE) & ~static_cast<LONG_PTR>(WS_CAPTION));
  // Sizing lays the children out again, and so does the layout message.
  SetWindowPos(w, nullptr, 0, 0, 400, 300, SWP_NOMOVE | SWP_NOZORDER);
  r = hostRect();
  EXPECT_EQ(r.left, 6);
  EXPECT_EQ(r.top, 30);
  EXPECT_EQ(r.right, 400 - 10);
  EXPECT_EQ(r.bottom, 300 - 12);
  RECT server{};
  GetClientRect(FindIEServerWindow(host), &server);
  EXPECT_EQ(server.right, 400 - 6 - 10);
  EXPECT_EQ(server.bottom, 300 - 30 - 12);
  base->skin->frame.work.area = RECT{2, 3, 4, 5};
  SendMessageA(w, QORMessageId(QORMsg::AdjustWindowChildren), 0, 0);
  r = hostRect();
  EXPECT_EQ(r.left, 2);
  EXPECT_EQ(r.top, 3);
  EXPECT_EQ(r.right, 400 - 4);
  EXPECT_EQ(r.bottom, 300 - 5);
  base.Release();
  DestroyWindow(w);
}

TEST_F(ContainerCreateTest, FiftyContainersHalfOnTheirOwnThreadsLeaveNothingAlive) {
  const LONG ended = QORIBCThreadsEnded();
  std::vector<HWND> windows;
  for (int i = 0; i < 50; ++i) {
    HWND w = nullptr;
    ASSERT_EQ(Create(WB_ALLOWSQOR | ((i % 2) ? kCreateOwnThread : 0), &w), 0);
    ASSERT_NE(w, nullptr);
    windows.push_back(w);
  }
  Pump();
  for (HWND w : windows) CloseAndJoin(w);
  for (HWND w : windows) EXPECT_FALSE(IsWindow(w));
  EXPECT_EQ(QORIBCThreadsEnded(), ended + 25);
}

// A call left in a closing container holds a copy of the container's
// handle as a voice-engine user: the window's close lets it go, and with it
// the record (the tear-down checks that no record is left).
TEST_F(ContainerCreateTest, ClosingAContainerDropsItsVoiceEngineUsers) {
  static int freed = 0;
  freed = 0;
  HWND w = nullptr;
  ASSERT_EQ(Create(WB_ALLOWSQOR, &w), 0);
  {
    SharedHandle<QORBASECONTAINER> c = GetWindowContainer(w);
    ASSERT_TRUE(c.HasObject());
    auto* call = new SharedHandle<QORBASECONTAINER>(c);
    EnterCriticalSection(&c->voiceEngineLock);
    c->voiceEngineUsers.emplace_back(call, call, [](SharedHandleBase* h) {
      ++freed;
      delete static_cast<SharedHandle<QORBASECONTAINER>*>(h);
    });
    c->conference[0] = call;
    c->conferenceCount = 1;
    c->voiceEngineActive = 1;
    LeaveCriticalSection(&c->voiceEngineLock);
  }
  const LONG live = QORBaseContainerInstances();
  DestroyWindow(w);
  Pump();
  EXPECT_EQ(freed, 1);
  EXPECT_EQ(QORBaseContainerInstances(), live - 1);
}

// A container that asks for a splash is covered from its creation until its
// page is ready; the browser then shows again.
TEST_F(ContainerCreateTest, ASplashCoversTheContainerUntilItsPageIsReady) {
  for (DWORD kind : {DWORD{WB_ALLOWSQOR}, DWORD{0}}) {
    SCOPED_TRACE(kind);
    HWND w = nullptr;
    ASSERT_EQ(Create(kind | WB_USESPLASH, &w), 0);
    ASSERT_NE(w, nullptr);
    // The splash covers the browser host control.
    EXPECT_NE(GetPropA(GetBrowserControlWindow(w), "QORSPLASH"), nullptr);
    Pump();
    EXPECT_EQ(GetWindowContainer(w)->state.load() & QORIBC_READYFORCALLS, QORIBC_READYFORCALLS);
    EXPECT_EQ(GetPropA(w, "QORSPLASH"), nullptr);
    DestroyWindow(w);
  }
  HWND plain = nullptr;
  ASSERT_EQ(Create(WB_ALLOWSQOR, &plain), 0);
  EXPECT_EQ(GetPropA(plain, "QORSPLASH"), nullptr);
  DestroyWindow(plain);
}

// A container serving a thread object stays where and as it was made,
// hidden; any other container moves and shows as asked.
TEST_F(ContainerCreateTest, AnAlwaysHiddenContainerNeverMovesOrShows) {
  for (DWORD hidden : {DWORD{WB_ALWAYSHIDDEN}, DWORD{0}}) {
    SCOPED_TRACE(hidden);
    const RECT rect{10, 20, 300, 200};
    HWND w = nullptr;
    ASSERT_EQ(Create(WB_ALLOWSQOR | hidden, &w, &rect), 0);
    RECT before{};
    GetWindowRect(w, &before);
    ShowWindow(w, SW_SHOW);
    SetWindowPos(w, nullptr, 50, 60, 400, 300, SWP_NOZORDER | SWP_SHOWWINDOW);
    RECT after{};
    GetWindowRect(w, &after);
    if (hidden != 0) {
      EXPECT_FALSE(IsWindowVisible(w));
      EXPECT_EQ(after.left, before.left);
      EXPECT_EQ(after.right - after.left, before.right - before.left);
    } else {
      EXPECT_TRUE(IsWindowVisible(w));
      EXPECT_EQ(after.left, 50);
      EXPECT_EQ(after.top, 60);
      EXPECT_EQ(after.right - after.left, 400);
    }
    DestroyWindow(w);
  }
}

TEST_F(ContainerCreateTest, AScriptHandleOfAWindowDestroysItOnItsThread) {
  HWND w = nullptr;
  ASSERT_EQ(Create(WB_ALLOWSQOR | kCreateOwnThread, &w), 0);
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(w);
  ASSERT_TRUE(base.HasObject());
  HANDLE thread = base->threadHandle;
  CQORDispatchEx* handle = QORCreateHandleObject(nullptr, 0, kQORHandleKindWindowHandle,
                                                 reinterpret_cast<UINT_PTR>(w), 1, SharedHandle<DispatchMemberTable>());
  ASSERT_NE(handle, nullptr);
  QORHandleObjectDestroy(TRUE, handle);
  handle->Release();
  // Destroyed on the container's own thread, which then ends.
  EXPECT_TRUE(PumpUntilEnded(thread));
  EXPECT_FALSE(IsWindow(w));
  base.Release();
  Pump();
}

TEST_F(ContainerCreateTest, AnExtractedPageOpensInAContainer) {
  HWND w = QOROpenExtractedPage("<html><body><script>var __r = 'extracted';</script></body></html>", "x",
                                WB_ALLOWSQOR);
  ASSERT_NE(w, nullptr);
  Pump();
  EXPECT_EQ(Global(w, u"__r"), "extracted");
  DestroyWindow(w);
}

}  // namespace
