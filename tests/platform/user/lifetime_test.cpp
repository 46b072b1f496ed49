// Window lifetime under concurrency: destruction while other threads send,
// a window destroyed inside its own nested send, paint and timer state of
// dead windows, and many windows on many threads at once.
#include <gtest/gtest.h>
#include <plat/testing/user.h>
#include <plat/thread.h>
#include <plat/user.h>
#include <plat/wait.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "tests/testing/eventually.h"

namespace lifetime_test {
namespace {

constexpr UINT kEcho = WM_APP + 10;     // returns wParam + 1
constexpr UINT kKill = WM_APP + 11;     // destroys the window, returns 5
constexpr UINT kOuter = WM_APP + 12;    // sends kCallBack to the window in lParam
constexpr UINT kCallBack = WM_APP + 13; // sends kKill to the window in lParam
constexpr UINT kSelfKill = WM_APP + 14; // sends kKill to itself, then looks at itself
constexpr UINT kEnd = WM_APP + 99;

std::atomic<int> g_echoes{0};
std::atomic<int> g_destroys{0};
std::atomic<int> g_ncdestroys{0};
std::atomic<HWND> g_killAfterEchoes{nullptr};

LRESULT LifeProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  switch (m) {
    case kEcho:
      if (++g_echoes == 50 && g_killAfterEchoes.load() == h) PostMessageA(h, kKill, 0, 0);
      return static_cast<LRESULT>(w + 1);
    case kKill:
      DestroyWindow(h);
      return 5;
    case kOuter: {
      LRESULT r = SendMessageA(reinterpret_cast<HWND>(l), kCallBack, 0, reinterpret_cast<LPARAM>(h));
      // The window died inside the send above; its record is still ours.
      SetLastError(0);
      bool gone = !IsWindow(h) && GetWindowLongPtrA(h, GWLP_USERDATA) == 0 &&
                  GetLastError() == ERROR_INVALID_WINDOW_HANDLE;
      return r + (gone ? 100 : 0);
    }
    case kCallBack:
      return SendMessageA(reinterpret_cast<HWND>(l), kKill, 0, 0) + 10;
    case kSelfKill: {
      LRESULT r = SendMessageA(h, kKill, 0, 0);
      SetLastError(0);
      bool gone = !IsWindow(h) && SendMessageA(h, kEcho, 1, 0) == 0 &&
                  GetLastError() == ERROR_INVALID_WINDOW_HANDLE;
      return r + (gone ? 100 : 0);
    }
    case WM_DESTROY:
      ++g_destroys;
      return 0;
    case WM_NCDESTROY:
      ++g_ncdestroys;
      return 0;
  }
  return DefWindowProcA(h, m, w, l);
}

HWND MakeWindow(HWND parent = nullptr, DWORD style = WS_POPUP) {
  static bool done = [] {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = LifeProc;
    wc.lpszClassName = "LifetimeTestClass";
    return RegisterClassExA(&wc) != 0;
  }();
  EXPECT_TRUE(done);
  return CreateWindowExA(0, "LifetimeTestClass", "t", style, 0, 0, 10, 10, parent, nullptr, nullptr, nullptr);
}

// A thread that owns one window and pumps until kEnd.
struct Owner {
  std::thread th;
  DWORD tid = 0;
  HWND hwnd = nullptr;
  Owner() {
    std::promise<HWND> ready;
    th = std::thread([this, &ready] {
      HWND h = MakeWindow();
      tid = GetCurrentThreadId();
      ready.set_value(h);
      MSG msg;
      while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == kEnd) break;
        DispatchMessageA(&msg);
      }
      if (IsWindow(h)) DestroyWindow(h);
    });
    hwnd = ready.get_future().get();
  }
  ~Owner() {
    PostThreadMessageA(tid, kEnd, 0, 0);
    th.join();
  }
};

TEST(UserLifetime, DestroyedWhileOtherThreadsSend) {
  plat::testing::DesktopScope scope;
  g_echoes = 0;
  g_destroys = 0;
  g_ncdestroys = 0;
  {
    Owner b;
    g_killAfterEchoes = b.hwnd;
    std::atomic<int> wrong{0}, refused{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < 3; ++s)
      senders.emplace_back([&, s] {
        for (int i = 0;; ++i) {
          SetLastError(0);
          DWORD_PTR res = 0;
          LRESULT ok = (s == 0) ? (res = static_cast<DWORD_PTR>(SendMessageA(b.hwnd, kEcho, i, 0)), res != 0)
                                : SendMessageTimeoutA(b.hwnd, kEcho, i, 0, SMTO_NORMAL, 5000, &res);
          if (!ok) {
            if (GetLastError() != ERROR_INVALID_WINDOW_HANDLE) ++wrong;
            ++refused;
            return;
          }
          if (res != static_cast<DWORD_PTR>(i + 1)) ++wrong;
        }
      });
    for (auto& t : senders) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(refused.load(), 3);
    EXPECT_FALSE(IsWindow(b.hwnd));
    EXPECT_EQ(g_destroys.load(), 1);
    EXPECT_EQ(g_ncdestroys.load(), 1);
  }
  g_killAfterEchoes = nullptr;
  EXPECT_EQ(scope.Leaks(), "");
}

// Other threads look one window and its property up while its thread
// destroys it: they see it live with its property (kept until the record is
// released), and nothing once the destruction returned.
TEST(UserLifetime, LookupsFromOtherThreadsRaceDestruction) {
  plat::testing::DesktopScope scope;
  HWND h = MakeWindow();
  ASSERT_NE(h, nullptr);
  int x = 0;
  ASSERT_TRUE(SetPropA(h, "LOOKED", &x));
  std::atomic<long> hits{0};
  std::atomic<int> wrong{0};
  std::atomic<bool> destroyed{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&] {
      for (bool after = false; !after;) {
        after = destroyed.load();
        bool live = IsWindow(h);
        HANDLE p = GetPropA(h, "LOOKED");
        if (p != &x && p != nullptr) ++wrong;
        if (after && (live || p != nullptr)) ++wrong;
        hits.fetch_add(1, std::memory_order_relaxed);
      }
    });
  EXPECT_TRUE(qorhs::testing::Eventually([&] { return hits.load() > 2000; }));
  EXPECT_TRUE(DestroyWindow(h));
  destroyed = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(scope.Leaks(), "");
}

TEST(UserLifetime, WindowDestroyedDuringItsOwnNestedCrossThreadSend) {
  plat::testing::DesktopScope scope;
  g_destroys = 0;
  g_ncdestroys = 0;
  {
    Owner b;
    HWND mine = MakeWindow();
    // We send kOuter to b's window; it sends kCallBack back to us; while we
    // wait for kOuter we serve it and send kKill to b's window, which b
    // serves while it waits in its own send, destroying the window there.
    EXPECT_EQ(SendMessageA(b.hwnd, kOuter, 0, reinterpret_cast<LPARAM>(mine)), 5 + 10 + 100);
    EXPECT_FALSE(IsWindow(b.hwnd));
    EXPECT_EQ(g_destroys.load(), 1);
    EXPECT_EQ(g_ncdestroys.load(), 1);
    // The owner thread still pumps normally afterwards.
    HWND other = nullptr;
    std::thread([&] { other = MakeWindow(); }).join();  // ends at once: destroyed on thread exit
    EXPECT_FALSE(IsWindow(other));
    DestroyWindow(mine);
  }
  EXPECT_EQ(scope.Leaks(), "");
}

TEST(UserLifetime, WindowDestroyedDuringItsOwnSameThreadSend) {
  plat::testing::DesktopScope scope;
  g_destroys = 0;
  g_ncdestroys = 0;
  HWND h = MakeWindow();
  HWND child = MakeWindow(h, WS_CHILD);
  EXPECT_EQ(SendMessageA(h, kSelfKill, 0, 0), 105);
  EXPECT_FALSE(IsWindow(h));
  EXPECT_FALSE(IsWindow(child));
  EXPECT_EQ(g_destroys.load(), 2);
  EXPECT_EQ(g_ncdestroys.load(), 2);
  EXPECT_EQ(scope.Leaks(), "");
}

TEST(UserLifetime, DeadWindowsLeaveNoPaintOrTimerBehind) {
  plat::testing::DesktopScope scope;
  MSG m;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
  }
  HWND a = MakeWindow();
  HWND b = MakeWindow();
  InvalidateRect(a, nullptr, TRUE);
  InvalidateRect(b, nullptr, FALSE);
  SetTimer(a, 3, 10, nullptr);
  EXPECT_NE(GetQueueStatus(QS_PAINT) & QS_PAINT, 0u);
  DestroyWindow(a);
  ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(m.hwnd, b);
  EXPECT_EQ(m.message, static_cast<UINT>(WM_PAINT));
  ValidateRect(b, nullptr);
  EXPECT_EQ(GetQueueStatus(QS_PAINT) & QS_PAINT, 0u);
  EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
  // A window needing paint on a thread that ends takes its paint state along.
  std::thread([] {
    HWND h = MakeWindow();
    InvalidateRect(h, nullptr, TRUE);
    SetTimer(h, 1, 10, nullptr);
    SetTimer(nullptr, 0, 10, nullptr);
  }).join();
  DestroyWindow(b);
  EXPECT_EQ(scope.Leaks(), "");
}

// Hundreds of windows on several threads: each thread builds a small tree,
// and every thread posts to, sends to, looks up and enumerates the windows
// of the others while they are created and destroyed.
TEST(UserLifetime, ManyWindowsOnManyThreads) {
  plat::testing::DesktopScope scope;
  constexpr int kThreads = 6;
  constexpr int kRounds = 4;
  constexpr int kTops = 10;
  std::vector<std::atomic<HWND>> shared(kThreads * kTops);
  std::atomic<int> wrong{0};
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      MSG m;
      for (int round = 0; round < kRounds; ++round) {
        std::vector<HWND> tops;
        for (int i = 0; i < kTops; ++i) {
          HWND top = MakeWindow();
          for (int c = 0; c < 4; ++c) MakeWindow(top, WS_CHILD);
          tops.push_back(top);
          shared[t * kTops + i] = top;
        }
        for (int k = 0; k < 200; ++k) {
          HWND target = shared[rng() % shared.size()].load();
          if (!target) continue;
          switch (rng() % 5) {
            case 0:
              PostMessageA(target, kEcho, 0, 0);
              break;
            case 1: {
              DWORD_PTR res = 0;
              SetLastError(0);
              if (SendMessageTimeoutA(target, kEcho, 7, 0, SMTO_NORMAL, 10000, &res)) {
                if (res != 8) ++wrong;
              } else if (GetLastError() != ERROR_INVALID_WINDOW_HANDLE) {
                ++wrong;
              }
              break;
            }
            case 2:
              if (IsWindow(target) && GetParent(target) != nullptr) ++wrong;  // tops have no parent
              break;
            case 3:
              EnumWindows([](HWND, LPARAM) -> BOOL { return TRUE; }, 0);
              EnumChildWindows(target, [](HWND, LPARAM) -> BOOL { return TRUE; }, 0);
              break;
            case 4:
              InvalidateRect(target, nullptr, FALSE);
              break;
          }
          while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
        }
        for (int i = 0; i < kTops; ++i) shared[t * kTops + i] = nullptr;
        for (HWND h : tops) DestroyWindow(h);
      }
      // Keep serving sends until every thread is through.
      done.fetch_add(1);
      while (done.load() < kThreads) {
        while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
        std::this_thread::yield();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(scope.Leaks(), "");
}

}  // namespace
}  // namespace lifetime_test
