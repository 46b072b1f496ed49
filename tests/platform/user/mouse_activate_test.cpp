// A press on a window that is not in the foreground asks it WM_MOUSEACTIVATE
// first: the answer decides whether its top-level window comes to the
// foreground and whether the press arrives.
#include <gtest/gtest.h>
#include <plat/testing/user.h>
#include <plat/thread.h>
#include <plat/user.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/testing/eventually.h"

namespace mouse_activate_test {

// Clicks on test windows with synthetic mouse input, records the WM_MOUSEACTIVATE queries they
// get, and checks the foreground window and the button messages that arrive. A test sets the
// answer in a global before its click and reads the queries from a global list; the fixture resets
// both and puts a back window in the foreground first. On the test's own thread, button messages
// are taken from the queue without being dispatched, so no procedure acts on them. The one test
// with a second thread uses its own procedure with atomic counters and polls those instead.
struct Query {
  HWND window;
  WPARAM top;
  LPARAM hit;
};

// Neither global is locked: the procedures that use them belong to windows made on the test's
// thread, and a window's messages run on the thread that made it.
std::vector<Query> g_queries;
LRESULT g_answer = MA_ACTIVATE;

// Returns without calling DefWindowProcA, which would pass a child's query on to its parent, so
// the query ends here with g_answer.
LRESULT AnsweringProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_MOUSEACTIVATE) {
    g_queries.push_back(Query{hwnd, wParam, lParam});
    return g_answer;
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

// Records the query but leaves the answer to DefWindowProcA. For a child that asks the parent
// next, so the parent's query lands behind the child's in g_queries.
LRESULT CountingDefaultProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_MOUSEACTIVATE) g_queries.push_back(Query{hwnd, wParam, lParam});
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

// SetUp repeats this for the same two names before each test and the result is ignored, so a name
// has to keep the same procedure throughout.
void Register(const char* name, WNDPROC proc) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = proc;
  wc.lpszClassName = name;
  RegisterClassExA(&wc);
}

// The press and release messages waiting for the window, in order.
std::vector<UINT> TakeButtons(HWND window) {
  // The range runs from WM_LBUTTONDOWN (0x0201) to WM_RBUTTONUP (0x0205), which leaves out mouse
  // moves (0x0200). Messages are removed, so a second call reports just what came since.
  std::vector<UINT> out;
  MSG m;
  while (PeekMessageA(&m, window, WM_LBUTTONDOWN, WM_RBUTTONUP, PM_REMOVE)) out.push_back(m.message);
  return out;
}

// MouseButton takes no position, so the cursor has to be moved first. Nothing is pumped between
// press and release.
void Click(int x, int y, int vk = VK_LBUTTON) {
  plat::testing::MouseMove(x, y);
  plat::testing::MouseButton(vk, true);
  plat::testing::MouseButton(vk, false);
}

class MouseActivate : public ::testing::Test {
 protected:
  void SetUp() override {
    Register("MouseActivateAnswering", AnsweringProc);
    Register("MouseActivateDefault", CountingDefaultProc);
    g_queries.clear();
    g_answer = MA_ACTIVATE;
    back_ = CreateWindowExA(0, "MouseActivateDefault", "", WS_POPUP | WS_VISIBLE, 0, 0, 50, 50, nullptr, nullptr,
                            nullptr, nullptr);
    // The tests count on back_ holding the foreground: it is the window that keeps it when a click
    // does not activate.
    SetForegroundWindow(back_);
  }
  void TearDown() override {
    DestroyWindow(back_);
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
    }
    plat::testing::MouseMove(0, 0);
  }
  HWND back_ = nullptr;
};

TEST_F(MouseActivate, TheAnswerDecidesActivationAndThePress) {
  struct Case {
    LRESULT answer;
    bool activates;
    bool pressArrives;
  } cases[] = {{MA_ACTIVATE, true, true},
               {MA_ACTIVATEANDEAT, true, false},
               {MA_NOACTIVATE, false, true},
               {MA_NOACTIVATEANDEAT, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // A case that activates leaves the foreground with its own window, which is then destroyed, so
    // each case has to start over from back_.
    SetForegroundWindow(back_);
    HWND window = CreateWindowExA(0, "MouseActivateAnswering", "", WS_POPUP | WS_VISIBLE, 200, 200, 60, 40, nullptr,
                                  nullptr, nullptr, nullptr);
    g_queries.clear();
    g_answer = c.answer;
    // The window spans 200 to 260 across and 200 to 240 down, so this is its client point (10,
    // 20). A plain WS_POPUP has no frame, hence HTCLIENT below.
    Click(210, 220);
    ASSERT_EQ(g_queries.size(), 1u);
    EXPECT_EQ(g_queries[0].window, window);
    EXPECT_EQ(reinterpret_cast<HWND>(g_queries[0].top), window);
    EXPECT_EQ(LOWORD(g_queries[0].hit), HTCLIENT);
    EXPECT_EQ(HIWORD(g_queries[0].hit), WM_LBUTTONDOWN);
    EXPECT_EQ(GetForegroundWindow(), c.activates ? window : back_);
    // A release is never eaten.
    const std::vector<UINT> expected =
        c.pressArrives ? std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONUP} : std::vector<UINT>{WM_LBUTTONUP};
    EXPECT_EQ(TakeButtons(window), expected);
    DestroyWindow(window);
  }
}

TEST_F(MouseActivate, TheForegroundWindowIsNotAsked) {
  HWND window = CreateWindowExA(0, "MouseActivateAnswering", "", WS_POPUP | WS_VISIBLE, 200, 200, 60, 40, nullptr,
                                nullptr, nullptr, nullptr);
  // Had the window been asked, this answer would have eaten the press, so a stray query would show
  // in the button list too.
  g_answer = MA_NOACTIVATEANDEAT;
  SetForegroundWindow(window);
  Click(210, 220, VK_RBUTTON);
  EXPECT_TRUE(g_queries.empty());
  EXPECT_EQ(TakeButtons(window), (std::vector<UINT>{WM_RBUTTONDOWN, WM_RBUTTONUP}));
  DestroyWindow(window);
}

TEST_F(MouseActivate, TheCaptureWindowIsNotAsked) {
  HWND window = CreateWindowExA(0, "MouseActivateAnswering", "", WS_POPUP | WS_VISIBLE, 200, 200, 60, 40, nullptr,
                                nullptr, nullptr, nullptr);
  g_answer = MA_NOACTIVATEANDEAT;
  SetCapture(window);
  Click(20, 20);  // over the back window, captured
  ReleaseCapture();
  EXPECT_TRUE(g_queries.empty());
  EXPECT_EQ(TakeButtons(window), (std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONUP}));
  EXPECT_EQ(GetForegroundWindow(), back_);
  DestroyWindow(window);
}

TEST_F(MouseActivate, AChildTakesItsParentsAnswer) {
  HWND parent = CreateWindowExA(0, "MouseActivateAnswering", "", WS_POPUP | WS_VISIBLE, 200, 200, 100, 100, nullptr,
                                nullptr, nullptr, nullptr);
  // The child covers 210 to 250 on the screen in both directions, so the clicks at (220, 220) land
  // on it and not on the parent.
  HWND child = CreateWindowExA(0, "MouseActivateDefault", "", WS_CHILD | WS_VISIBLE, 10, 10, 40, 40, parent, nullptr,
                               nullptr, nullptr);
  g_answer = MA_NOACTIVATE;
  Click(220, 220);
  ASSERT_EQ(g_queries.size(), 2u);  // the child's default answer asks its parent
  EXPECT_EQ(g_queries[0].window, child);
  EXPECT_EQ(g_queries[1].window, parent);
  EXPECT_EQ(reinterpret_cast<HWND>(g_queries[1].top), parent);
  EXPECT_EQ(GetForegroundWindow(), back_);
  EXPECT_EQ(TakeButtons(child), (std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONUP}));

  // Without an answer of the parent the child activates its top-level window.
  g_queries.clear();
  // The MA_ answers start at 1, so 0 counts as no answer from the parent, and the child's default
  // handling falls back to activating.
  g_answer = 0;
  Click(220, 220);
  EXPECT_EQ(g_queries.size(), 2u);
  EXPECT_EQ(GetForegroundWindow(), parent);
  EXPECT_EQ(TakeButtons(child), (std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONUP}));
  DestroyWindow(parent);
}

std::atomic<int> g_otherQueries{0};
std::atomic<int> g_otherPresses{0};
std::atomic<int> g_otherReleases{0};

LRESULT OtherThreadProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_MOUSEACTIVATE:
      ++g_otherQueries;
      return MA_NOACTIVATEANDEAT;
    case WM_LBUTTONDOWN:
      ++g_otherPresses;
      return 0;
    case WM_LBUTTONUP:
      ++g_otherReleases;
      // The release reaches the window even though the press is eaten, so it is what ends the
      // owner's message loop and lets the test join the thread.
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

TEST_F(MouseActivate, AWindowOfAnotherThreadAnswersOnItsThread) {
  Register("MouseActivateOther", OtherThreadProc);
  std::atomic<HWND> made{nullptr};
  std::thread owner([&] {
    HWND w = CreateWindowExA(0, "MouseActivateOther", "", WS_POPUP | WS_VISIBLE, 300, 300, 40, 40, nullptr, nullptr,
                             nullptr, nullptr);
    made = w;
    MSG m;
    while (GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
    DestroyWindow(w);
  });
  ASSERT_TRUE(qorhs::testing::Eventually([&] { return made.load() != nullptr; }));
  Click(310, 310);
  ASSERT_TRUE(qorhs::testing::Eventually([&] { return g_otherReleases.load() == 1; }));
  owner.join();
  EXPECT_EQ(g_otherQueries.load(), 1);
  EXPECT_EQ(g_otherPresses.load(), 0);
  EXPECT_EQ(GetForegroundWindow(), back_);
}

// A window that answers the hit test with HTTRANSPARENT lets presses through
// to the window beneath it: a child to its parent, a top-level window to the
// window behind it.
LRESULT LetsThroughProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_NCHITTEST) return -1;  // HTTRANSPARENT
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

TEST_F(MouseActivate, AWindowThatLetsThePointThroughGivesThePressBeneath) {
  Register("MouseActivateLetsThrough", LetsThroughProc);
  const std::vector<UINT> press{WM_LBUTTONDOWN, WM_LBUTTONUP};
  HWND child = CreateWindowExA(0, "MouseActivateLetsThrough", "", WS_CHILD | WS_VISIBLE, 10, 10, 20, 20, back_,
                               nullptr, nullptr, nullptr);
  HWND taking = CreateWindowExA(0, "MouseActivateDefault", "", WS_CHILD | WS_VISIBLE, 30, 30, 10, 10, back_, nullptr,
                                nullptr, nullptr);
  Click(15, 15);
  // The child is looked at before back_: PeekMessageA with a window also takes messages of its
  // children, so asking for back_ first would hide a press that went to the child.
  EXPECT_TRUE(TakeButtons(child).empty());
  EXPECT_EQ(TakeButtons(back_), press);
  Click(35, 35);
  EXPECT_EQ(TakeButtons(taking), press);
  HWND over = CreateWindowExA(0, "MouseActivateLetsThrough", "", WS_POPUP | WS_VISIBLE, 0, 0, 50, 50, nullptr, nullptr,
                              nullptr, nullptr);
  SetForegroundWindow(back_);
  Click(5, 5);
  EXPECT_TRUE(TakeButtons(over).empty());
  EXPECT_EQ(TakeButtons(back_), press);
  DestroyWindow(over);
  DestroyWindow(taking);
  DestroyWindow(child);
}

}  // namespace mouse_activate_test
