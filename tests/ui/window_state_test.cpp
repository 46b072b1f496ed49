// Window-state events with their vetoes, stacked windows, the window
// framework, keyboard input and the router's standard messages.
#include "ui/keyboard_input.h"
#include "ui/router.h"
#include "ui/router_standard.h"
#include "ui/stacked_windows.h"
#include "ui/window_caption.h"
#include "ui/window_framework.h"
#include "ui/window_procs.h"
#include "ui/window_state.h"

#include "core/msgloop.h"
#include "script/return_data.h"
#include "startup/skinrecord.h"
#include "ui/container_record.h"
#include "ui/registered_messages.h"
#include "ui/window_events.h"
#include "ui/window_records.h"

#include <plat/boxes.h>
#include <plat/clipboard.h>
#include <plat/gdi.h>
#include <plat/listview.h>
#include <plat/stdctl.h>
#include <plat/testing/user.h>
#include <plat/treeview.h>
#include <plat/user.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

namespace window_state_test {

// One event as it reached the test's delivery. Arguments are kept as text, so a test can compare
// them long after the firing call has returned and without touching the script values again.
struct Fired {
  HWND target;
  std::u16string name;
  std::vector<std::string> args;
  DWORD flags;
};
// Events stay in the order they fired, so back() is the latest one. SetUp empties the list, and
// several tests empty it again midway to look just at what the next call fires.
std::vector<Fired> g_fired;
// The answer each event name gets; others answer "no handler" (0x68).
std::map<std::u16string, LONG> g_answers;

// The type tag picks the union member to read. VT_UI4 and VT_I4 are kept apart because the sign
// matters to the tests: the same 16 bits 0xFFF6 come out as "65526" when sent as an unsigned size
// and as "-10" when sent as a signed coordinate. A type not listed becomes "?", which makes an
// expected argument list fail visibly.
std::string Text(const VARIANT* v) {
  if (v->vt == VT_UI4) return std::to_string(v->ulVal);
  if (v->vt == VT_I4) return std::to_string(v->lVal);
  if (v->vt == VT_BOOL) return v->boolVal ? "true" : "false";
  return "?";
}

// Takes the place of the real event delivery while a test runs. It records the event first and
// then looks up the answer, so a vetoed event is in the record as well. The result VARIANT is left
// untouched: the tests steer the window code through the return value alone.
LONG Delivery(HWND target, const WCHAR* name, JSARRAY* args, VARIANT*, DWORD flags) {
  Fired f{target, name, {}, flags};
  // An event may come without an argument list; the null test stands before the count, so such an
  // event is recorded with no arguments.
  for (LONG i = 0; args != nullptr && i < QORArgListCount(args); ++i) f.args.push_back(Text(QORArgListAt(args, i)));
  g_fired.push_back(f);
  // find() is used because operator[] would insert 0 for an unknown name, and 0 is an answer of
  // its own: the close test expects it to hold the window open, while "no handler" lets it close.
  auto it = g_answers.find(name);
  return it == g_answers.end() ? QORANSWER_NONE : it->second;
}

// Looks through everything recorded since the last clear, so a true result does not tell which
// call fired the event. Clear g_fired first when that matters.
bool FiredEvent(const char16_t* name) {
  for (const Fired& f : g_fired)
    if (f.name == name) return true;
  return false;
}

LRESULT PlainProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) { return DefWindowProcA(hwnd, msg, wParam, lParam); }

// Messages the fake controls received.
std::vector<std::pair<UINT, WPARAM>> g_controlMessages;
// An item's place in this list is the index the fake combo box answers for it.
std::vector<std::string> g_comboItems;
// What the fake combo box says about its list: nonzero means dropped down, in which case Enter
// belongs to the combo box and not to the default button.
LRESULT g_dropped = 0;

// A control that answers the questions the window code puts to it and notes the orders it gets. It
// serves as combo box, edit and button alike, since the messages it knows do not overlap.
LRESULT ControlProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == CB_GETDROPPEDSTATE) return g_dropped;
  if (msg == CB_ADDSTRING) {
    // The text is copied, because the sender's buffer need not outlive the message. The answer is
    // the index of the new item: after the third add the list holds 3 and the answer is 2.
    g_comboItems.push_back(reinterpret_cast<const char*>(lParam));
    return static_cast<LRESULT>(g_comboItems.size() - 1);
  }
  // Compares whole texts and, unlike a real combo box, minds upper and lower case. The first match
  // wins; -1 is the value of CB_ERR, the "not found" answer.
  if (msg == CB_FINDSTRINGEXACT) {
    for (size_t i = 0; i < g_comboItems.size(); ++i)
      if (g_comboItems[i] == reinterpret_cast<const char*>(lParam)) return static_cast<LRESULT>(i);
    return -1;
  }
  // There is no return here: the message is noted and then still goes to the default procedure.
  // Only wParam is kept, which is the index for CB_SETCURSEL and the start of the selection for
  // EM_SETSEL.
  if (msg == EM_SETSEL || msg == CB_SETCURSEL || msg == WM_SETFOCUS) g_controlMessages.push_back({msg, wParam});
  // A real control under the fake still frees its state when it goes.
  if (msg == WM_DESTROY) {
    // The property is set by the keyboard fixture when it swaps a real control's procedure for
    // this one. A window whose class was registered with this procedure has no such property and
    // ends in the default procedure below.
    if (auto real = reinterpret_cast<WNDPROC>(GetPropA(hwnd, "TEST::CLASSPROC")))
      return CallWindowProcA(real, hwnd, msg, wParam, lParam);
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

// The result is ignored on purpose of reuse: a second registration under the same name fails and
// the first class stays, with its first procedure. A name must therefore go with one procedure
// throughout the tests, as "Internet Explorer_Server" does with PlainProc in both mouse tests.
void RegisterClassOnce(const char* name, WNDPROC proc) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = proc;
  wc.lpszClassName = name;
  RegisterClassExA(&wc);
}

// A container window with its base window and browser container; events
// reach the recording delivery.
struct ContainerWindow {
  // The three belong together: the window is destroyed by Drop, while the two handles are the
  // test's own shares in objects that the window refers to as well.
  HWND window = nullptr;
  SharedHandle<QORBASECONTAINER> container;
  SharedHandle<QORBASEWINDOW> base;

  // The rectangle is in screen coordinates with right and bottom outside it, so RECT{10, 10, 200,
  // 200} gives a window of 190 by 190. The window has to exist before the base window, which is
  // made for its handle. Pass false for withContainer to get a window that shows no page, as the
  // skin, title and Escape tests do.
  void Make(DWORD style, RECT r, DWORD windowFlags, bool withContainer = true) {
    RegisterClassOnce("WindowStateTestContainer", CommonWindowProc);
    window = CreateWindowExA(0, "WindowStateTestContainer", "", style, r.left, r.top, r.right - r.left,
                             r.bottom - r.top, nullptr, nullptr, nullptr, nullptr);
    base = CreateBaseWindow(window, "", "w", windowFlags);
    // Written again after the creation, so the record holds exactly the flags the test asked for,
    // whatever the creation made of them.
    base->windowFlags = windowFlags;
    if (withContainer) {
      container = SharedHandle<QORBASECONTAINER>(new QORBASECONTAINER);
      // The id comes from the handle's registry entry, so the object must be in the handle before
      // it is asked for.
      container->id = container.GetRegistryId();
      container->window = window;
      container->eventWindow = window;
      QORSetWindowContainer(window, container, false);
      // The container is reachable by two ways, through the window and through the base window;
      // both must name the same one.
      base->container = container;
    }
  }
  // Must bear being called for a window that was never made and a second time after a test has
  // dropped or destroyed the window itself, because TearDown calls it for all three members. The
  // IsWindow test covers both cases. The test's handles go last, so the objects are still there
  // while the window is being destroyed.
  void Drop() {
    if (IsWindow(window)) {
      QORRemoveWindowContainer(window);
      DestroyWindow(window);
    }
    base.Release();
    container.Release();
  }
};

// Throws away whatever is left in the thread's queue without dispatching it, so a request posted
// in one test cannot be taken for the result of the next. PeekMessageA also answers TRUE for
// WM_QUIT, so the loop runs on past it.
void Drain() {
  MSG m;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
  }
}

// Asks whether a message waits in the queue and takes it out when it does. A second call therefore
// asks about a second copy. The filter starts and ends at the same message, so others stay queued;
// a null window accepts the message for any window of this thread. Nothing is dispatched.
bool Posted(HWND window, UINT message, MSG* out = nullptr) {
  MSG m;
  const bool found = PeekMessageA(&m, window, message, message, PM_REMOVE) != FALSE;
  // The caller's MSG is written only on success, so a test that goes on to read it must ASSERT the
  // result first.
  if (found && out != nullptr) *out = m;
  return found;
}

// Common ground of the window tests. The code under test keeps its event delivery and process
// state globally, and so do the records above, so SetUp brings all of them to a known start and
// TearDown puts back what other suites may rely on.
class WindowState : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fired.clear();
    g_answers.clear();
    g_controlMessages.clear();
    g_comboItems.clear();
    g_dropped = 0;
    // The former delivery is kept so that TearDown can install it again.
    previous_ = QORSetWindowEventProc(Delivery);
    // State 0 is the start value the close test builds on: there the main window refuses a checked
    // close until the test sets state 1.
    QORSetProcessState(0);
    Drain();
  }
  void TearDown() override {
    // The windows go while the recording delivery is still installed, so events fired during their
    // destruction do not reach the former one.
    for (ContainerWindow* w : {&a_, &b_, &c_}) w->Drop();
    // The faked key state outlives a test. A Shift left down would turn Enter in a later keyboard
    // test into a plain key, and a left button left down would disturb the mouse tests.
    for (int vk : {VK_SHIFT, VK_LBUTTON}) plat::testing::SetKeyDown(vk, false);
    QORSetWindowEventProc(previous_);
    QORSetProcessState(0);
    SetCursorPos(0, 0);
    Drain();
  }
  QORWindowEventProc previous_ = nullptr;
  ContainerWindow a_, b_, c_;
};

// ---- close and state matrix ----

TEST_F(WindowState, CloseWindowAnswersDecideTheCloseRequest) {
  // Only "no handler" and "continue" let the request go out. The other answers hold it back, and
  // that includes a bare 0, so a missing handler must not be reported as 0.
  const struct {
    LONG answer;
    bool closes;
  } kCases[] = {{QORANSWER_NONE, true}, {QORANSWER_CONTINUE, true}, {QORANSWER_CANCEL, false},
                {QORANSWER_IGNORE, false}, {0, false}};
  a_.Make(WS_POPUP, RECT{0, 0, 100, 100}, 0);
  for (const auto& k : kCases) {
    g_answers[u"QOROnCloseWindow"] = k.answer;
    WindowFireClose(a_.window);
    // Posted removes the request it finds, so the same window can serve for the next answer
    // without a leftover being counted.
    EXPECT_EQ(Posted(a_.window, QORMessageId(QORMsg::CloseWindow)), k.closes) << std::hex << k.answer;
  }
  // A window that may not be closed is not asked.
  g_fired.clear();
  // The empty record shows that the flag is tested before the page is asked, and not merely that
  // no request was posted.
  a_.base->windowFlags = QORWF_NOCLOSE;
  WindowFireClose(a_.window);
  EXPECT_TRUE(g_fired.empty());
}

// A cancel makes the closing call answer 0, posts no destroy request and takes the closing mark
// off again. The second half then closes the very same window, so the veto has left nothing behind
// that would block a later attempt.
TEST_F(WindowState, ClosingVetoKeepsTheWindowAndClearsTheMark) {
  a_.Make(WS_POPUP, RECT{0, 0, 100, 100}, 0);
  g_answers[u"QOROnClosingWindow"] = QORANSWER_CANCEL;
  EXPECT_EQ(WindowFireClosing(TRUE, a_.window), 0);
  EXPECT_EQ(a_.base->stateFlags & QORWS_CLOSINGEVENT, 0u);
  EXPECT_FALSE(Posted(a_.window, QORMessageId(QORMsg::DestroyWnd)));
  ASSERT_FALSE(g_fired.empty());
  EXPECT_EQ(g_fired.back().args, (std::vector<std::string>{"true"}));
  EXPECT_EQ(g_fired.back().flags, QOREVENT_ANSWER);
  // Allowed: the destroy request follows, through the window's queue.
  g_answers.clear();
  // Sent and not posted, so the closing event has been asked and answered when the call returns.
  // What remains is the destroy request in the queue, which the test dispatches by hand because it
  // runs no message loop. lParam 1 is what PostCloseWindow passes for a checked close.
  SendMessageA(a_.window, QORMessageId(QORMsg::CloseWindow), 0, 1);
  MSG m;
  ASSERT_TRUE(Posted(a_.window, QORMessageId(QORMsg::DestroyWnd), &m));
  // The container window's own procedure drops its container at its end.
  QORRemoveWindowContainer(a_.window);
  DispatchMessageA(&m);
  EXPECT_FALSE(IsWindow(a_.window));
}

// The window is made without WS_VISIBLE, so it has to gain visibility and the iconic state in one
// go. The minimise flag is needed, as the next test shows, and both the before and the after event
// must fire.
TEST_F(WindowState, MinimisingAHiddenWindowShowsItMinimised) {
  a_.Make(WS_POPUP, RECT{10, 10, 200, 200}, QORWF_MINIMIZE);
  WindowFireMinimize(a_.window, true);
  EXPECT_TRUE(IsIconic(a_.window));
  EXPECT_TRUE(IsWindowVisible(a_.window));
  EXPECT_TRUE(FiredEvent(u"QOROnBeforeMinimizeWindow"));
  EXPECT_TRUE(FiredEvent(u"QOROnAfterMinimizeWindow"));
}

// Two separate reasons to stay: the page cancels the before event, or the window lacks the
// minimise flag. The after event reports a change that has taken place, so it must be missing
// after a veto.
TEST_F(WindowState, VetoedOrForbiddenMinimiseLeavesTheWindow) {
  a_.Make(WS_POPUP | WS_VISIBLE, RECT{10, 10, 200, 200}, QORWF_MINIMIZE);
  g_answers[u"QOROnBeforeMinimizeWindow"] = QORANSWER_CANCEL;
  SendMessageA(a_.window, WM_SYSCOMMAND, SC_MINIMIZE, 0);
  EXPECT_FALSE(IsIconic(a_.window));
  EXPECT_FALSE(FiredEvent(u"QOROnAfterMinimizeWindow"));
  g_answers.clear();
  // The page's answers were cleared just before, so the refusal can now come from the missing flag
  // alone.
  a_.base->windowFlags = 0;
  SendMessageA(a_.window, WM_SYSCOMMAND, SC_MINIMIZE, 0);
  EXPECT_FALSE(IsIconic(a_.window));
}

// SC_RESTORE works as a switch here: a normal window goes to the taskbar, a minimised one comes
// back. The command answers 1 in both directions, and the after-restore event belongs to the way
// back.
TEST_F(WindowState, RestoreOnANormalWindowMinimisesAndOnAMinimisedOneRestores) {
  a_.Make(WS_POPUP | WS_VISIBLE, RECT{10, 10, 200, 200}, QORWF_MINIMIZE | QORWF_MAXIMIZE);
  EXPECT_EQ(SendMessageA(a_.window, WM_SYSCOMMAND, SC_RESTORE, 0), 1);
  EXPECT_TRUE(IsIconic(a_.window));
  EXPECT_EQ(SendMessageA(a_.window, WM_SYSCOMMAND, SC_RESTORE, 0), 1);
  EXPECT_FALSE(IsIconic(a_.window));
  EXPECT_TRUE(FiredEvent(u"QOROnAfterRestoreWindow"));
  SendMessageA(a_.window, WM_SYSCOMMAND, SC_MAXIMIZE, 0);
  EXPECT_TRUE(IsZoomed(a_.window));
}

// The answer 1 with the event fired shows that the keyboard menu command was taken by the window
// code and handed to the page.
TEST_F(WindowState, WindowMenuIsThePagesAndNeverTheSystems) {
  a_.Make(WS_POPUP, RECT{0, 0, 100, 100}, 0);
  EXPECT_EQ(SendMessageA(a_.window, WM_SYSCOMMAND, SC_KEYMENU, 0), 1);
  EXPECT_TRUE(FiredEvent(u"QOROnShowWindowMenu"));
}

// WM_MOVE carries x in the low and y in the high 16 bits. Both are 0xFFF6 here, that is 65526, or
// -10 when read as a signed 16-bit value (65526 - 65536). Without the sign a window left of or
// above the main screen would report a huge position.
TEST_F(WindowState, MovedEventsCarrySignedCoordinates) {
  a_.Make(WS_POPUP, RECT{0, 0, 100, 100}, 0);
  SendMessageA(a_.window, WM_MOVE, 0, static_cast<LPARAM>((0xFFF6u << 16) | 0xFFF6u));
  ASSERT_FALSE(g_fired.empty());
  EXPECT_EQ(g_fired.back().name, u"QOROnWindowMoved");
  EXPECT_EQ(g_fired.back().args, (std::vector<std::string>{"-10", "-10"}));
}

// The same bits mean different things in the two events. For the move, 0xFFF6 in the low half is x
// = -10 and 0x0014 in the high half is y = 20. For the size, 0x0014 is a width of 20 and 0xFFF6 a
// height of 65526, since a size has no sign.
TEST_F(WindowState, ContainerMovedEventsCarrySignedCoordinatesAndUnsignedSizes) {
  a_.Make(WS_POPUP, RECT{0, 0, 100, 100}, 0);
  QORWINDOWPARAM* p = GetWindowParam(a_.window);
  // Puts the container router in front of the window's own procedure. The replaced procedure is
  // stored in the window's parameter record, and the end of the test takes it from there to undo
  // the change.
  p->previousProc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrA(a_.window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(ContainerWindowRouter)));
  SendMessageA(a_.window, WM_MOVE, 0, static_cast<LPARAM>((0x0014u << 16) | 0xFFF6u));
  SendMessageA(a_.window, WM_SIZE, 0, static_cast<LPARAM>((0xFFF6u << 16) | 0x0014u));
  std::vector<std::vector<std::string>> container;
  // The window may also fire its own moved event, as the test before shows, so the container
  // events are picked out by name. Their order is kept: the move first, then the size.
  for (const Fired& f : g_fired)
    if (f.name == u"QOROnContainerMoved" || f.name == u"QOROnContainerSized") container.push_back(f.args);
  EXPECT_EQ(container, (std::vector<std::vector<std::string>>{{"-10", "20", "0"}, {"20", "65526", "0"}}));
  // Undone before TearDown, so the window is destroyed through the procedure its class was
  // registered with.
  SetWindowLongPtrA(a_.window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(p->previousProc));
  p->previousProc = nullptr;
}

// ---- the input gate ----

TEST_F(WindowState, InputGateAsksThePageOnlyWhenInputIsDisabled) {
  a_.Make(WS_POPUP, RECT{0, 0, 100, 100}, 0);
  EXPECT_EQ(WindowFireUserInputEnabled(a_.window), 1);
  // A count above 0 closes the gate by itself, and so does the property below; the count is set
  // back in between so that each cause is seen alone. No answer is set for the page, and "no
  // handler" leaves the gate closed.
  a_.base->disabledCount = 1;
  EXPECT_EQ(WindowFireUserInputEnabled(a_.window), 0);
  a_.base->disabledCount = 0;
  SetPropA(a_.window, "QORDISABLEUSERINPUT", reinterpret_cast<HANDLE>(1));
  EXPECT_EQ(WindowFireUserInputEnabled(a_.window), 0);
  RemovePropA(a_.window, "QORDISABLEUSERINPUT");
}

// ---- stacked windows and closing services ----

TEST_F(WindowState, AFollowerKeepsItsOffsetDuringADrag) {
  a_.Make(WS_POPUP | WS_VISIBLE, RECT{100, 100, 400, 300}, 0);
  b_.Make(WS_POPUP | WS_VISIBLE, RECT{420, 130, 520, 230}, 0);
  // The leader's record keeps the list, and the follower is entered by its container and not by
  // its window handle. The last argument false makes the entry a lasting one; the z-order test
  // below uses true for an entry that serves once.
  ASSERT_TRUE(QORAddFollower(a_.base.get(), kQORMovementFollowers, b_.container, false));
  // The leader moves in five small steps, as in a drag, to (135, 85) at the end. The follower must
  // add up the same differences, 5 * 7 = 35 to the right and 5 * 3 = 15 upwards, so it ends at
  // (455, 115). A step missed or counted twice would show in the sum.
  for (int step = 1; step <= 5; ++step) SetWindowPos(a_.window, nullptr, 100 + 7 * step, 100 - 3 * step, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  RECT r{};
  GetWindowRect(b_.window, &r);
  EXPECT_EQ(r.left, 420 + 35);
  EXPECT_EQ(r.top, 130 - 15);
  // A child of the leader moving inside it takes no follower along.
  HWND child = CreateWindowExA(0, "WindowStateTestContainer", "", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, a_.window,
                               nullptr, nullptr, nullptr);
  // The child gets a position change like the leader's, so the layout has to tell a child from the
  // leader itself; the follower's left edge must still be 455.
  SetWindowPos(child, nullptr, 50, 60, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  GetWindowRect(b_.window, &r);
  EXPECT_EQ(r.left, 420 + 35);
}

TEST_F(WindowState, BottomCenterFollowsTheRectangleBeforeAndAfterActivation) {
  a_.Make(WS_POPUP | WS_VISIBLE, RECT{100, 100, 400, 300}, 0);
  b_.Make(WS_POPUP | WS_VISIBLE, RECT{0, 0, 100, 50}, 0);
  // The placement mode is set on the leader and governs where its follower goes.
  a_.base->placementMode = "bottom-center";
  QORAddFollower(a_.base.get(), kQORMovementFollowers, b_.container, false);
  // While the leader changes, the follower goes below the rectangle it had.
  SetWindowPos(a_.window, nullptr, 200, 200, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  RECT r{};
  GetWindowRect(b_.window, &r);
  // Worked through: the leader was 300 wide from x = 100 with its bottom at 300, and the follower
  // is 100 wide. Centred, that is 100 + (300 - 100) / 2 = 200, with the top at 300. The leader has
  // already been told to go to (200, 200), so these are the numbers of its former place.
  EXPECT_EQ(r.left, 100 + (300 - 100) / 2);
  EXPECT_EQ(r.top, 300);
  // Activation places it below the leader's current rectangle.
  SendMessageA(a_.window, WM_ACTIVATE, 1, 0);
  GetWindowRect(b_.window, &r);
  // Now the leader spans 200 to 500 across and ends at 400, which gives 200 + 100 = 300 for the
  // left edge and 400 for the top.
  EXPECT_EQ(r.left, 200 + (300 - 100) / 2);
  EXPECT_EQ(r.top, 400);
}

// A follower at (5000, 5000) counts as parked off the screen. The leader's move by 50 in both
// directions would bring an ordinary follower to (5050, 5050); the parked one has to keep its
// place.
TEST_F(WindowState, AParkedFollowerStays) {
  a_.Make(WS_POPUP | WS_VISIBLE, RECT{100, 100, 400, 300}, 0);
  b_.Make(WS_POPUP | WS_VISIBLE, RECT{5000, 5000, 5100, 5100}, 0);
  QORAddFollower(a_.base.get(), kQORMovementFollowers, b_.container, false);
  SetWindowPos(a_.window, nullptr, 150, 150, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  RECT r{};
  GetWindowRect(b_.window, &r);
  EXPECT_EQ(r.left, 5000);
  EXPECT_EQ(r.top, 5000);
}

TEST_F(WindowState, VisibilityFollowersAndOneUseZOrderItems) {
  a_.Make(WS_POPUP | WS_VISIBLE, RECT{100, 100, 400, 300}, 0);
  b_.Make(WS_POPUP, RECT{0, 0, 10, 10}, 0);
  c_.Make(WS_POPUP | WS_VISIBLE, RECT{0, 0, 10, 10}, 0);
  QORAddFollower(a_.base.get(), kQORVisibilityFollowers, b_.container, false);
  // The two layout calls differ in the bit 0x100: without it the hidden follower is shown, with it
  // the follower is hidden again. b_ is made without WS_VISIBLE, so the first call has something
  // to change.
  StackedWindowsLayout(nullptr, a_.base.get(), 0x210);
  EXPECT_TRUE(IsWindowVisible(b_.window));
  StackedWindowsLayout(nullptr, a_.base.get(), 0x310);
  EXPECT_FALSE(IsWindowVisible(b_.window));
  // True makes the entry serve once: the list holds 1 before the layout call and 0 after it,
  // although the follower's window and container still exist.
  QORAddFollower(a_.base.get(), kQORZOrderFollowers, c_.container, true);
  EXPECT_EQ(QORFollowerCount(a_.base.get(), kQORZOrderFollowers), 1);
  StackedWindowsLayout(nullptr, a_.base.get(), 0x208);
  EXPECT_EQ(QORFollowerCount(a_.base.get(), kQORZOrderFollowers), 0);
  // A follower whose container is gone is skipped.
  QORAddFollower(a_.base.get(), kQORMovementFollowers, b_.container, false);
  // Drop takes away the window and the test's container handle while the leader's list still has
  // the entry. The layout must step over it and still answer 1.
  b_.Drop();
  EXPECT_EQ(StackedWindowsLayout(nullptr, a_.base.get(), 0x204), 1);
}

TEST_F(WindowState, PostCloseWindowLeavesTheMainAndLoaderWindowsWhileRunning) {
  // a_ becomes the main window and b_ the loader window. In process state 0 a checked close of
  // either answers 0 and leaves the queue empty; in state 1 the main window gets its request.
  a_.Make(WS_POPUP, RECT{0, 0, 100, 100}, 0);
  b_.Make(WS_POPUP, RECT{0, 0, 100, 100}, 0);
  // The loader window: its browser host control holds the start container.
  RegisterClassOnce("WindowStateTestHost", PlainProc);
  // For a child window the menu argument carries the control id. The loader is recognised by a
  // child with this id that holds the start container, so the container goes on the host control
  // further down and not on b_ itself.
  HWND host = CreateWindowExA(0, "WindowStateTestHost", "", WS_CHILD, 0, 0, 10, 10, b_.window,
                              reinterpret_cast<HMENU>(static_cast<intptr_t>(kBrowserHostControlId)), nullptr, nullptr);
  SharedHandle<QORBASECONTAINER> loader(new QORBASECONTAINER);
  loader->id = loader.GetRegistryId();
  loader->flags = 0x80;
  loader->window = b_.window;
  QORSetWindowContainer(host, loader, false);
  QORSetMainWindow(a_.window);
  const UINT close = QORMessageId(QORMsg::CloseWindow);
  EXPECT_EQ(PostCloseWindow(TRUE, a_.window, 0), 0);
  EXPECT_EQ(PostCloseWindow(TRUE, b_.window, 0), 0);
  // The null window searches the whole thread, so one call covers both refused windows.
  EXPECT_FALSE(Posted(nullptr, close));
  QORSetProcessState(1);
  MSG m;
  EXPECT_EQ(PostCloseWindow(TRUE, a_.window, 7), 1);
  ASSERT_TRUE(Posted(a_.window, close, &m));
  // The caller's number travels in wParam and the wish to check in lParam, where the receiver of
  // the close request can read them again.
  EXPECT_EQ(m.wParam, 7u);
  EXPECT_EQ(m.lParam, 1);
  EXPECT_EQ(PostCloseWindow(FALSE, b_.window, 0), 1);
  EXPECT_TRUE(Posted(b_.window, close));
  // A window whose close was refused is not asked again while checking.
  a_.base->stateFlags |= QORWS_CLOSEREFUSED;
  // The state is still 1, in which this window was closable a moment ago, so the 0 comes from the
  // refused mark alone.
  EXPECT_EQ(PostCloseWindow(TRUE, a_.window, 0), 0);
  // The main window is a global setting that the fixture does not reset; left in place it would
  // name a destroyed window in later tests.
  QORSetMainWindow(nullptr);
  QORRemoveWindowContainer(host);
  loader.Release();
}

// ---- framework ----

TEST_F(WindowState, NestedCursorsNeedAsManyReleases) {
  a_.Make(WS_POPUP, RECT{0, 0, 100, 100}, 0);
  const HCURSOR wait = LoadCursorA(nullptr, IDC_WAIT), hand = LoadCursorA(nullptr, IDC_HAND);
  // Two different shapes nest. After the first release the kind is still the hand, the latest
  // shape set, and not the wait cursor below it: the former shape is not brought back, and the
  // second release ends the marking.
  SetWindowCursorShape(wait, a_.window);
  SetWindowCursorShape(hand, a_.window);
  SetWindowCursorShape(nullptr, a_.window);
  EXPECT_EQ(GetWindowCursorKind(a_.window), QORCURSOR_HAND);
  SetWindowCursorShape(nullptr, a_.window);
  EXPECT_EQ(GetWindowCursorKind(a_.window), QORCURSOR_NONE);
  // The current cursor asked for again does not nest: one release takes it.
  SetWindowCursorShape(wait, a_.window);
  SetWindowCursorShape(wait, a_.window);
  EXPECT_EQ(WindowCursorNesting(a_.window), 1);
  SetWindowCursorShape(nullptr, a_.window);
  EXPECT_EQ(GetWindowCursorKind(a_.window), QORCURSOR_NONE);
  // Never below 0: a further release changes nothing and a new cursor shows at once.
  SetWindowCursorShape(nullptr, a_.window);
  // The counter has to stop at 0. Were it to go to -1, the next shape would merely bring it back
  // to 0 and no cursor would show.
  EXPECT_EQ(WindowCursorNesting(a_.window), 0);
  SetWindowCursorShape(wait, a_.window);
  EXPECT_EQ(GetWindowCursorKind(a_.window), QORCURSOR_WAIT);
  EXPECT_EQ(GetCursor(), wait);
  SetWindowCursorShape(nullptr, a_.window);
}

// The hand mark takes only on a window with a base window, and shows as the
// hand cursor kind.
TEST_F(WindowState, HandCursorMarkNeedsABaseWindow) {
  RegisterClassOnce("WindowStatePlain", DefWindowProcA);
  HWND plain = CreateWindowExA(0, "WindowStatePlain", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(SetHandCursor(plain), 0);
  // A refusal must leave no property behind on a window that cannot use it.
  EXPECT_EQ(GetPropA(plain, "HANDCURSOR"), nullptr);
  DestroyWindow(plain);
  a_.Make(WS_POPUP, RECT{0, 0, 100, 100}, 0);
  EXPECT_EQ(SetHandCursor(a_.window), 1);
  EXPECT_EQ(GetWindowCursorKind(a_.window), QORCURSOR_HAND);
}

// A skin that goes while showing the wait cursor leaves nothing to a skin
// made later at the same address.
bool g_placedSkinGone = false;
// The skin lives in a static buffer and was built with placement new, so it is ended by a direct
// destructor call; delete would hand the buffer to the heap. The handle calls this when the last
// share goes, and the flag lets the test see that moment.
void DestroyPlacedSkin(void* skin) {
  static_cast<QORBASESKIN*>(skin)->~QORBASESKIN();
  g_placedSkinGone = true;
}

TEST_F(WindowState, ACursorStateDoesNotPassToASkinAtTheSameAddress) {
  // One fixed buffer makes both skins share an address with certainty; with ordinary allocation
  // that would be left to chance. It needs the skin's own alignment, which a plain byte array does
  // not have.
  alignas(QORBASESKIN) static unsigned char storage[sizeof(QORBASESKIN)];
  const HCURSOR wait = LoadCursorA(nullptr, IDC_WAIT);
  g_placedSkinGone = false;
  a_.Make(WS_POPUP, RECT{0, 0, 100, 100}, 0, false);
  {
    // The inner scope gives up the test's own share. From then on the skin is held from the
    // window's side, so dropping the window ends it.
    SharedHandle<QORBASESKIN> skin;
    skin.Attach(new (storage) QORBASESKIN(), DestroyPlacedSkin);
    SetWindowPaintingMode(a_.window, skin);
  }
  SetWindowCursorShape(wait, a_.window);
  ASSERT_EQ(GetWindowCursorKind(a_.window), QORCURSOR_WAIT);
  a_.Drop();
  // The next skin is built in the same bytes. If the first were still alive, that would overwrite
  // a living object, hence ASSERT and not EXPECT.
  ASSERT_TRUE(g_placedSkinGone);

  b_.Make(WS_POPUP, RECT{0, 0, 100, 100}, 0, false);
  {
    SharedHandle<QORBASESKIN> skin;
    skin.Attach(new (storage) QORBASESKIN(), DestroyPlacedSkin);
    SetWindowPaintingMode(b_.window, skin);
  }
  // Confirms that the second window really uses the skin at the old address; without that, the
  // checks below would prove nothing. They ask for no cursor, a nesting of 0 and open input,
  // though the first skin ended with the wait cursor still set.
  ASSERT_EQ(GetWindowBaseSkin(b_.window).get(), reinterpret_cast<QORBASESKIN*>(storage));
  EXPECT_EQ(GetWindowCursorKind(b_.window), QORCURSOR_NONE);
  EXPECT_EQ(WindowCursorNesting(b_.window), 0);
  EXPECT_EQ(WindowInputCheck(b_.window), 1);
  b_.Drop();
  EXPECT_TRUE(g_placedSkinGone);
}

// A cursor picture of the skin's own: a small cursor made here.
HCURSOR MadeCursor(DWORD hot) {
  // 4 by 4 pixels of 4 bytes each, 64 bytes in all, zeroed. The tests compare cursor handles, so
  // what the picture shows does not matter.
  BYTE colourBits[4 * 4 * 4] = {};
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = 4;
  bi.bmiHeader.biHeight = 4;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP colour = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (colour != nullptr && bits != nullptr) std::memcpy(bits, colourBits, sizeof colourBits);
  // FALSE asks for a cursor and not an icon, which makes the hot spot count. The system copies the
  // bitmap into the cursor, so the bitmap can be deleted right after; the caller owns the cursor
  // and has to destroy it.
  ICONINFO info{FALSE, hot, hot, nullptr, colour};
  HCURSOR made = CreateIconIndirect(&info);
  DeleteObject(colour);
  return made;
}

// The busy state shows the skin's own wait picture, and the cursor marks
// its hand picture; the system arrow stands for the arrow the skin lacks.
TEST_F(WindowState, TheSkinsOwnCursorPicturesShow) {
  a_.Make(WS_POPUP, RECT{0, 0, 100, 100}, 0, false);
  SharedHandle<QORBASESKIN> skin;
  skin.AttachNew(new QORBASESKIN());
  const HCURSOR wait = MadeCursor(1), hand = MadeCursor(2);
  ASSERT_NE(wait, nullptr);
  ASSERT_NE(hand, nullptr);
  // The handles are lent to the skin: the test made them and destroys them itself at the end.
  skin->frame.wait.cursor->handle = wait;
  skin->frame.hand.cursor->handle = hand;
  SetWindowPaintingMode(a_.window, skin);

  // The busy state must show the very handle the skin carries. Comparing with GetCursor tells it
  // from the system's wait cursor, which would give the same cursor kind.
  WindowBusyStateChange(a_.window, QORBUSY_BEGIN | QORBUSY_WAIT);
  EXPECT_EQ(GetCursor(), wait);
  EXPECT_EQ(GetWindowCursorKind(a_.window), QORCURSOR_WAIT);
  WindowBusyStateChange(a_.window, QORBUSY_END | QORBUSY_WAIT);
  EXPECT_EQ(GetWindowCursorKind(a_.window), QORCURSOR_NONE);

  struct Case {
    const char* property;
    HCURSOR shown;
  };
  const Case cases[] = {{"HANDCURSOR", hand}, {"WAITCURSOR", wait}, {"ARROWCURSOR", LoadCursorA(nullptr, IDC_ARROW)}};
  for (const Case& c : cases) {
    SetPropA(a_.window, c.property, reinterpret_cast<HANDLE>(1));
    // Clearing the cursor first makes sure that a match below was set by this update and is not
    // left over from the case before.
    SetCursor(nullptr);
    EXPECT_EQ(UpdateWindowCursor(a_.window), 1) << c.property;
    EXPECT_EQ(GetCursor(), c.shown) << c.property;
    // One mark at a time: with two properties present, the outcome would depend on which one is
    // looked at first.
    RemovePropA(a_.window, c.property);
  }
  // The window lets go of the skin first, while the test's handle still keeps it alive. Then the
  // skin's fields are emptied, so it no longer refers to the cursors when they are destroyed.
  a_.Drop();
  skin->frame.wait.cursor->handle = nullptr;
  skin->frame.hand.cursor->handle = nullptr;
  DestroyCursor(wait);
  DestroyCursor(hand);
}

// Begin and end of the busy state work by counting. While it lasts, the close button is blocked,
// input is refused and the wait cursor shows. SC_CLOSE is still answered with 1, but no request is
// posted. The matching end takes all of this back, including the no-close flag.
TEST_F(WindowState, ABusyWindowCannotBeClosedUntilTheBusyStateEnds) {
  a_.Make(WS_POPUP, RECT{0, 0, 100, 100}, 0);
  WindowBusyStateChange(a_.window, QORBUSY_BEGIN | QORBUSY_WAIT);
  EXPECT_EQ(a_.base->closeButtonCount, 1);
  EXPECT_EQ(SendMessageA(a_.window, WM_SYSCOMMAND, SC_CLOSE, 0), 1);
  EXPECT_FALSE(Posted(a_.window, QORMessageId(QORMsg::CloseWindow)));
  EXPECT_EQ(WindowInputCheck(a_.window), 0);
  EXPECT_EQ(GetWindowCursorKind(a_.window), QORCURSOR_WAIT);
  WindowBusyStateChange(a_.window, QORBUSY_END | QORBUSY_WAIT);
  EXPECT_EQ(WindowInputCheck(a_.window), 1);
  EXPECT_EQ(a_.base->windowFlags & QORWF_NOCLOSE, 0u);
  SendMessageA(a_.window, WM_SYSCOMMAND, SC_CLOSE, 0);
  EXPECT_TRUE(Posted(a_.window, QORMessageId(QORMsg::CloseWindow)));
  // An unmatched end never takes the counters below 0.
  WindowBusyStateChange(a_.window, QORBUSY_END | QORBUSY_WAIT);
  // No disabled state was ever begun here, so this end has no partner at all. A count of -1 would
  // swallow the next begin and leave the window usable while it should be locked.
  WindowBusyStateChange(a_.window, QORBUSY_END | QORBUSY_DISABLED);
  EXPECT_EQ(a_.base->busyCount, 0);
  EXPECT_EQ(a_.base->waitCount, 0);
  EXPECT_EQ(a_.base->closeButtonCount, 0);
  EXPECT_EQ(a_.base->disabledCount, 0);
}

// The frame is cut into nine cells, numbered row by row from 1 at the top left to 9 at the bottom
// right, 5 being the inside. In the side mask the table shows 1 for left, 2 for top, 4 for right
// and 8 for bottom. A corner with both sides free gives the corner code; with mask 2 cell 1 falls
// back to HTTOP, with mask 1 to HTLEFT, and with 4 it gives 0. The four flags name the edges hit:
// cell 2 without the top flag gives 0.
TEST(WindowFrame, NineCellHitTest) {
  const DWORD all = 15;
  const struct {
    int cell;
    DWORD sides;
    bool l, t, r, b;
    int code;
  } kCases[] = {
      {1, all, true, true, false, false, HTTOPLEFT},     {3, all, false, true, true, false, HTTOPRIGHT},
      {7, all, true, false, false, true, HTBOTTOMLEFT},  {9, all, false, false, true, true, HTBOTTOMRIGHT},
      {1, 2, true, true, false, false, HTTOP},           {1, 1, true, true, false, false, HTLEFT},
      {1, 4, true, true, false, false, 0},               {2, all, false, true, false, false, HTTOP},
      {4, all, true, false, false, false, HTLEFT},       {6, all, false, false, true, false, HTRIGHT},
      {8, all, false, false, false, true, HTBOTTOM},     {5, all, true, true, true, true, 0},
      {2, all, true, false, false, false, 0},            {-1, all, true, true, true, true, 0},
      {8, 7, false, false, false, true, 0},              {1, all, false, true, false, false, HTTOP},
  };
  for (const auto& k : kCases)
    EXPECT_EQ(FrameHitTestCode(k.cell, k.sides, k.l, k.t, k.r, k.b), k.code) << k.cell << " " << k.sides;
}

// Global because the replaceable procedure is a plain function pointer and carries no context of
// its own.
std::vector<std::string> g_stateSets;
LONG RecordStateSet(QORBASESKIN*, const char* name) {
  g_stateSets.push_back(name);
  return 1;
}

TEST_F(WindowState, ACheckedControlShowsSelected) {
  a_.Make(WS_POPUP, RECT{0, 0, 100, 100}, 0);
  // The fixture does not know this list, so the test empties it itself.
  g_stateSets.clear();
  QORSkinStateSetProc old = QORSetSkinStateSetProc(RecordStateSet);
  SetCheckedMark(a_.window, true);
  EXPECT_NE(GetPropA(a_.window, "checked"), nullptr);
  SetCheckedMark(a_.window, false);
  EXPECT_EQ(GetPropA(a_.window, "checked"), nullptr);
  // The procedure is shared by all windows of the process and must go back, or later tests would
  // keep writing to this list.
  QORSetSkinStateSetProc(old);
  EXPECT_EQ(g_stateSets, (std::vector<std::string>{"selected", "default"}));
}

// Commas part the items unless they stand inside quotes, so "a,b" stays whole. A quoted item
// ending in ",true" is the marked one: the ending is cut off and its index, counted from 0, is
// returned, or -1 if there is none. An empty text gives one empty item and not an empty list. In
// the unclosed case the item keeps its opening quote and the mark still counts.
TEST(ComboList, QuotedItemsAndTheMarkedOne) {
  const struct {
    const char* text;
    std::vector<std::string> items;
    int selected;
  } kCases[] = {
      {"one,\"two,true\",three", {"one", "two", "three"}, 1},
      {"\"a,b\",c", {"a,b", "c"}, -1},
      {"", {""}, -1},
      // An unclosed quote runs to the end of the text.
      {"x,\"y,true", {"x", "\"y"}, 1},
  };
  for (const auto& k : kCases) {
    const QORComboList list = ParseComboListText(k.text);
    EXPECT_EQ(list.items, k.items) << k.text;
    EXPECT_EQ(list.selected, k.selected) << k.text;
  }
}

// Filling selects twice: the first item to begin with, then the marked one, index 1. The ASSERT on
// the size guards the indexing below. The returned width is compared with itself later and not
// with a fixed number, since it may differ between fonts.
TEST_F(WindowState, FillingAComboBoxAddsThreeAndSelectsTheSecond) {
  RegisterClassOnce("WindowStateTestCombo", ControlProc);
  HWND combo = CreateWindowExA(0, "WindowStateTestCombo", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  const int width = FillComboBoxFromText("one,\"two,true\",three", combo);
  EXPECT_EQ(g_comboItems, (std::vector<std::string>{"one", "two", "three"}));
  ASSERT_EQ(g_controlMessages.size(), 2u);
  EXPECT_EQ(g_controlMessages[0], (std::pair<UINT, WPARAM>{CB_SETCURSEL, 0}));
  EXPECT_EQ(g_controlMessages[1], (std::pair<UINT, WPARAM>{CB_SETCURSEL, 1}));
  EXPECT_GT(width, 0);
  // A skin of the combo box's own widens it by its side margins.
  SharedHandle<QORBASESKIN> skin(new QORBASESKIN);
  skin->framePresent = 1;
  // Left 7 and right 5 add 12 to the width; the top and bottom margins of 2 and 3 play no part in
  // it.
  skin->frame.work.area = RECT{7, 2, 5, 3};
  GetWindowParam(combo)->skin = skin;
  SendMessageA(combo, CB_RESETCONTENT, 0, 0);
  EXPECT_EQ(FillComboBoxFromText("one,\"two,true\",three", combo), width + 12);
  // The fake procedure does no clean-up of this record, so it is taken off by hand while the
  // window still exists.
  RemoveWindowParam(combo);
  DestroyWindow(combo);
}

// The title: a top-level window with a base window keeps it and shows it;
// a child only shows it; an empty text changes nothing.
TEST_F(WindowState, TitleIsKeptByTopLevelWindowsOnly) {
  a_.Make(WS_POPUP, RECT{0, 0, 100, 100}, 0, false);
  char text[32] = {};
  EXPECT_EQ(SetContainerWindowTitle("Agenda", a_.window), 1);
  EXPECT_EQ(a_.base->title, "Agenda");
  GetWindowTextA(a_.window, text, sizeof text);
  EXPECT_STREQ(text, "Agenda");
  // Both refusals answer 0 and leave the kept title and the shown text as they were, which the
  // next lines check separately.
  EXPECT_EQ(SetContainerWindowTitle("", a_.window), 0);
  EXPECT_EQ(SetContainerWindowTitle(nullptr, a_.window), 0);
  EXPECT_EQ(a_.base->title, "Agenda");
  GetWindowTextA(a_.window, text, sizeof text);
  EXPECT_STREQ(text, "Agenda");
  RegisterClassOnce("WindowStateTestTitleChild", PlainProc);
  HWND child = CreateWindowExA(0, "WindowStateTestTitleChild", "", WS_CHILD, 0, 0, 10, 10, a_.window, nullptr,
                               nullptr, nullptr);
  EXPECT_EQ(SetContainerWindowTitle("Filho", child), 1);
  GetWindowTextA(child, text, sizeof text);
  EXPECT_STREQ(text, "Filho");
  // The child's new text must not climb to the parent's base window.
  EXPECT_EQ(a_.base->title, "Agenda");
  DestroyWindow(child);
}

// The lParam of the withdrawn calls, in the order they were handed over.
std::vector<LPARAM> g_cancelled;
void RecordCancel(HWND, LPARAM call) { g_cancelled.push_back(call); }

// Two pending calls are posted with a foreign message between them. The clean-up must pick both
// out of the queue, in order, hand on their lParam values 11 and 22, and leave the WM_USER where
// it is. It is called directly, so the window survives and its properties can still be looked at.
TEST_F(WindowState, DestroyCleanupWithdrawsPendingCalls) {
  a_.Make(WS_POPUP, RECT{0, 0, 100, 100}, 0);
  g_cancelled.clear();
  QORCancelWindowCallsProc old = QORSetCancelWindowCallsProc(RecordCancel);
  const UINT invoke = QORMessageId(QORMsg::InvokeInterface);
  PostMessageA(a_.window, invoke, 0, 11);
  PostMessageA(a_.window, WM_USER, 0, 0);
  PostMessageA(a_.window, invoke, 0, 22);
  SetPropA(a_.window, "BACKGROUNDBRUSH", CreateSolidBrush(0x123456));
  WindowDestroyCleanup(a_.window);
  QORSetCancelWindowCallsProc(old);
  EXPECT_EQ(g_cancelled, (std::vector<LPARAM>{11, 22}));
  EXPECT_EQ(GetPropA(a_.window, "BACKGROUNDBRUSH"), nullptr);
  EXPECT_EQ(GetPropA(a_.window, "QORWINDOWPARAM"), nullptr);
  EXPECT_TRUE(Posted(a_.window, WM_USER));
}

// The window goes through DestroyWindow: the clean-up runs at WM_NCDESTROY
// with the window's properties still there, and each step takes its own.
TEST_F(WindowState, DestroyCleanupAtNcDestroyReleasesWhatTheWindowHeld) {
  a_.Make(WS_POPUP, RECT{0, 0, 100, 100}, 0);
  HBITMAP background = CreateCompatibleBitmap(GetDC(nullptr), 4, 4);
  HBITMAP frozen = CreateCompatibleBitmap(GetDC(nullptr), 4, 4);
  HBRUSH brush = CreateSolidBrush(0x123456);
  // GetObjectType answers 0 for a handle that no longer exists. This first check shows that it
  // answers something else for a live one, so the zeros further down do mean that the objects were
  // deleted.
  ASSERT_NE(GetObjectType(background), 0u);
  SetPropA(a_.window, "HBMPBACKGROUND", background);
  SetPropA(a_.window, "PAINTING::FROZEN", frozen);
  SetPropA(a_.window, "BACKGROUNDBRUSH", brush);
  SetPropA(a_.window, "CQORBEHAVIOR", reinterpret_cast<HANDLE>(7));
  SetPropA(a_.window, "POSTQUITONDESTROY", reinterpret_cast<HANDLE>(1));
  const LONG windows = QORBaseWindowInstances();
  // The count is taken before and the test's own share is given up afterwards. The base window
  // then depends on what the window holds, and the count dropping by one shows that the
  // destruction released that too.
  a_.base.Release();
  ASSERT_TRUE(DestroyWindow(a_.window));
  EXPECT_EQ(GetObjectType(background), 0u);
  EXPECT_EQ(GetObjectType(frozen), 0u);
  EXPECT_EQ(GetObjectType(brush), 0u);
  EXPECT_EQ(QORBaseWindowInstances(), windows - 1);
  // The window's container handle went: only the test's own is left.
  EXPECT_TRUE(a_.container.HasObject());
  MSG m;
  EXPECT_TRUE(PeekMessageA(&m, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  EXPECT_FALSE(PeekMessageA(&m, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));  // posted once
}

TEST_F(WindowState, WindowFlagsGiveTheSystemFrameOfAWindowWithoutSkin) {
  // The style bits by value: system menu, minimise box and maximise box. In the table the system
  // menu is there unless the no-close flag is given, and the two boxes follow their own flags.
  const DWORD kSysMenu = 0x00080000u, kMin = 0x00020000u, kMax = 0x00010000u;
  const struct {
    DWORD flags;
    DWORD on, off;
  } kCases[] = {{0, kSysMenu, kMin | kMax},
                {QORWF_MINIMIZE, kSysMenu | kMin, kMax},
                {QORWF_MAXIMIZE | QORWF_NOCLOSE, kMax, kSysMenu | kMin},
                {QORWF_MINIMIZE | QORWF_MAXIMIZE, kSysMenu | kMin | kMax, 0}};
  for (const auto& k : kCases) {
    // A window of this loop is unknown to the fixture, which drops its three members only, so each
    // round drops its own.
    ContainerWindow w;
    w.Make(WS_POPUP, RECT{50, 60, 250, 210}, k.flags, false);
    WindowFlagsToStyle(k.flags, w.window);
    const DWORD style = static_cast<DWORD>(GetWindowLongPtrA(w.window, GWL_STYLE));
    EXPECT_EQ(style & WS_CAPTION, WS_CAPTION) << k.flags;
    EXPECT_EQ(style & k.on, k.on) << k.flags;
    EXPECT_EQ(style & k.off, 0u) << k.flags;
    // The former window rectangle is the client area now.
    RECT client{0, 0, 0, 0};
    GetClientRect(w.window, &client);
    POINT origin{0, 0};
    ClientToScreen(w.window, &origin);
    // The frame is added outwards. The window was made from (50, 60) to (250, 210), and the client
    // area must now start at (50, 60) and measure 200 by 150, so the page keeps its place and
    // size.
    EXPECT_EQ(origin.x, 50) << k.flags;
    EXPECT_EQ(origin.y, 60) << k.flags;
    EXPECT_EQ(client.right, 200) << k.flags;
    EXPECT_EQ(client.bottom, 150) << k.flags;
    w.Drop();
  }
  // The style is left as created with QORWF_KEEPSTYLE.
  ContainerWindow kept;
  kept.Make(WS_POPUP, RECT{0, 0, 100, 100}, QORWF_KEEPSTYLE, false);
  WindowFlagsToStyle(QORWF_KEEPSTYLE, kept.window);
  EXPECT_EQ(static_cast<DWORD>(GetWindowLongPtrA(kept.window, GWL_STYLE)) & WS_CAPTION, 0u);
  kept.Drop();
}

// True means that the control draws itself. A skin takes the drawing over from buttons and edits,
// while a static control goes on drawing itself with or without one.
TEST_F(WindowState, ClassifyControlWindowByClassAndSkin) {
  plat::RegisterStandardControlClasses();
  SharedHandle<QORBASESKIN> skin(new QORBASESKIN);
  const struct {
    const char* className;
    bool skinned;
    bool paintsItself;
  } kCases[] = {{"BUTTON", false, true}, {"BUTTON", true, false}, {"EDIT", true, false},
                {"STATIC", false, true}, {"STATIC", true, true}};
  for (const auto& k : kCases) {
    HWND control = CreateWindowExA(0, k.className, "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(control, nullptr) << k.className;
    SharedHandle<QORBASEWINDOW> base = CreateBaseWindow(control, "", "c", 0);
    ASSERT_NE(GetWindowParam(control), nullptr);
    // Set in both cases, also to an empty handle, because a new base window can bring a skin along
    // and the unskinned cases need one that is surely absent.
    GetWindowParam(control)->skin = k.skinned ? skin : SharedHandle<QORBASESKIN>();
    EXPECT_EQ(ClassifyControlWindow(control), k.paintsItself) << k.className << " " << k.skinned;
    // Base window, parameter record, window: the record is removed while the window still exists.
    base.Release();
    RemoveWindowParam(control);
    DestroyWindow(control);
  }
}

// A list view that takes a skin of layers takes its colours too.
TEST_F(WindowState, ASkinnedListViewTakesItsColoursFromTheSkin) {
  ASSERT_TRUE(plat::RegisterListViewControlClass());
  HWND list = CreateWindowExA(0, WC_LISTVIEWA, "", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(list, nullptr);
  SharedHandle<QORBASEWINDOW> base = CreateBaseWindow(list, "", "l", 0);
  const LRESULT plainBack = SendMessageA(list, LVM_GETBKCOLOR, 0, 0);
  SharedHandle<QORBASESKIN> skin(new QORBASESKIN);
  // The skin keeps its colours with red in the high and blue in the low byte, while the control
  // wants them the other way round. 0xFF112233 therefore becomes 0x332211 and 0xFF445566 becomes
  // 0x665544, and the leading 0xFF is dropped.
  skin->Colors(0, 0).back = 0xFF112233;
  skin->Colors(0, 0).fore = 0xFF445566;
  SetWindowPaintingMode(list, skin);  // no layers: the list keeps its colours
  EXPECT_EQ(SendMessageA(list, LVM_GETBKCOLOR, 0, 0), plainBack);
  // One layer is enough for the skin to count. It has to be set again after this change, since the
  // colours are handed over at that moment.
  skin->layerCount = 1;
  SetWindowPaintingMode(list, skin);
  EXPECT_EQ(SendMessageA(list, LVM_GETBKCOLOR, 0, 0), 0x332211);
  EXPECT_EQ(SendMessageA(list, LVM_GETTEXTBKCOLOR, 0, 0), 0x332211);
  EXPECT_EQ(SendMessageA(list, LVM_GETTEXTCOLOR, 0, 0), 0x665544);
  base.Release();
  RemoveWindowParam(list);
  DestroyWindow(list);
}

std::vector<UINT> g_frameMessages;
// Notes two messages in their order and passes everything on, so the window behaves as an ordinary
// container window. The message numbers are looked up at run time and can therefore not be case
// labels.
LRESULT FrameRecordingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == QORMessageId(QORMsg::AdjustWindowChildren) || msg == QORMessageId(QORMsg::RefreshMenu))
    g_frameMessages.push_back(msg);
  return CommonWindowProc(hwnd, msg, wParam, lParam);
}

TEST_F(WindowState, SizeOfASkinnedWindowAdjustsChildrenThenMenu) {
  RegisterClassOnce("WindowStateTestFrame", FrameRecordingProc);
  HWND window = CreateWindowExA(0, "WindowStateTestFrame", "", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr, nullptr,
                                nullptr);
  SharedHandle<QORBASEWINDOW> base = CreateBaseWindow(window, "", "w", 0);
  ASSERT_NE(GetWindowParam(window), nullptr);
  SharedHandle<QORBASESKIN> skin(new QORBASESKIN);
  // The skin is held in two places, the window's parameter record and the base window. Both are
  // emptied for the first part and both are set for the second.
  GetWindowParam(window)->skin = SharedHandle<QORBASESKIN>();
  base->skin = SharedHandle<QORBASESKIN>();
  g_frameMessages.clear();
  SendMessageA(window, WM_SIZE, SIZE_RESTORED, MAKELONG(100, 100));
  EXPECT_TRUE(g_frameMessages.empty());  // no skin: nothing to adjust
  GetWindowParam(window)->skin = skin;
  base->skin = skin;
  // A layout made for another size starts again.
  skin->prepared = 1;
  // The layout was made for a width of 80 and the window is now 100 wide, so the prepared mark
  // must fall to 0. The height is the same, so a difference in one direction has to be enough.
  skin->preparedWidth = 80;
  skin->preparedHeight = 100;
  SendMessageA(window, WM_SIZE, SIZE_RESTORED, MAKELONG(100, 100));
  // The order is part of the check: the children are adjusted first and the menu is refreshed
  // after them.
  EXPECT_EQ(g_frameMessages, (std::vector<UINT>{QORMessageId(QORMsg::AdjustWindowChildren),
                                                QORMessageId(QORMsg::RefreshMenu)}));
  EXPECT_EQ(skin->prepared, 0);
  // One made for this size is kept.
  skin->prepared = 1;
  skin->preparedWidth = 100;
  skin->preparedHeight = 100;
  SendMessageA(window, WM_SIZE, SIZE_RESTORED, MAKELONG(100, 100));
  EXPECT_EQ(skin->prepared, 1);
  base.Release();
  DestroyWindow(window);
}

// ---- keyboard ----

class Keyboard : public WindowState {
 protected:
  // The base class's SetUp must come first, as it empties the records that the new controls write
  // to.
  void SetUp() override {
    WindowState::SetUp();
    a_.Make(WS_POPUP | WS_VISIBLE, RECT{0, 0, 300, 300}, 0);
    // The standard classes, as the container registers them; each window
    // gets the fake procedure below.
    plat::RegisterStandardControlClasses();
    // The edit is made before the button, and that order is also the tab order the Tab test relies
    // on.
    edit_ = Child("EDIT", WS_VISIBLE | WS_TABSTOP, 10);
    button_ = Child("BUTTON", WS_VISIBLE | WS_TABSTOP, 1);
    // The property holds a control id, 1, which is the id the button was given in the line before.
    SetPropA(a_.window, "DEFAULTBUTTON", reinterpret_cast<HANDLE>(1));
  }
  // Another suite may have registered the class first: the fake procedure
  // is put in place on the window itself.
  HWND Child(const char* cls, DWORD style, int id) {
    HWND w = CreateWindowExA(0, cls, "", WS_CHILD | style, 0, 0, 10, 10, a_.window,
                             reinterpret_cast<HMENU>(static_cast<intptr_t>(id)), nullptr, nullptr);
    // Swapped after the creation, so the real class has already set up its state. Its procedure is
    // kept in a property, from where the fake passes WM_DESTROY on to it.
    const LONG_PTR real = SetWindowLongPtrA(w, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(ControlProc));
    SetPropA(w, "TEST::CLASSPROC", reinterpret_cast<HANDLE>(real));
    return w;
  }
  // Both are children of a_ and go with it when TearDown drops that window.
  HWND edit_ = nullptr;
  HWND button_ = nullptr;
};

// The answer 0 means that the key was used up, 1 that the control should get it. Enter is turned
// into the command a click would send: wParam holds the id 1 with a notification code of 0 above
// it, lParam the button. With Shift held, the key goes to the edit and nothing is posted.
TEST_F(Keyboard, EnterOnTheDefaultButtonUnlessShiftIsHeld) {
  EXPECT_EQ(WindowKeyboardInput(edit_, nullptr, WM_KEYDOWN, VK_RETURN, 0), 0);
  MSG m;
  ASSERT_TRUE(Posted(a_.window, WM_COMMAND, &m));
  EXPECT_EQ(m.wParam, 1u);
  EXPECT_EQ(reinterpret_cast<HWND>(m.lParam), button_);
  plat::testing::SetKeyDown(VK_SHIFT, true);
  EXPECT_EQ(WindowKeyboardInput(edit_, nullptr, WM_KEYDOWN, VK_RETURN, 0), 1);
  EXPECT_FALSE(Posted(a_.window, WM_COMMAND));
}

// An open list needs Enter to accept its choice, so the key is let through. Once the list is
// closed, the same key in the same control presses the default button again.
TEST_F(Keyboard, ADroppedComboBoxGetsEnter) {
  HWND combo = Child("COMBOBOX", WS_VISIBLE, 20);
  g_dropped = 1;
  EXPECT_EQ(WindowKeyboardInput(combo, nullptr, WM_KEYDOWN, VK_RETURN, 0), 1);
  EXPECT_FALSE(Posted(a_.window, WM_COMMAND));
  g_dropped = 0;
  EXPECT_EQ(WindowKeyboardInput(combo, nullptr, WM_KEYDOWN, VK_RETURN, 0), 0);
  EXPECT_TRUE(Posted(a_.window, WM_COMMAND));
}

// The NEXTTAB window is taken although it has neither WS_VISIBLE nor WS_TABSTOP: naming it is
// enough. The unnamed search does need them, and so finds the button from the edit and passes over
// the hidden one.
TEST_F(Keyboard, TabMovesToAHiddenNextTabWindowAndSelectsAnEditsText) {
  HWND hidden = Child("EDIT", 0, 30);
  SetFocus(button_);
  SetPropA(button_, "NEXTTAB", hidden);
  g_controlMessages.clear();
  EXPECT_EQ(WindowKeyboardInput(button_, nullptr, WM_KEYDOWN, VK_TAB, 0), 1);
  EXPECT_EQ(GetFocus(), hidden);
  // The focus message is noted too, so this being the last entry also shows that the text is
  // selected after the focus has arrived. The 0 is the start of the text.
  EXPECT_EQ(g_controlMessages.back(), (std::pair<UINT, WPARAM>{EM_SETSEL, 0}));
  // Without a named window, the next tab stop of the parent.
  SetFocus(edit_);
  WindowKeyboardInput(edit_, nullptr, WM_KEYDOWN, VK_TAB, 0);
  EXPECT_EQ(GetFocus(), button_);
  SetFocus(nullptr);
}

// A cancel from the page ends the key before either special treatment: no command is posted and
// the focus stays. Bit 30 of lParam, 0x40000000, says that the key was already down, and the page
// sees it as "true" in the third argument.
TEST_F(Keyboard, CancelFromKeyDownSwallowsEnterAndTab) {
  g_answers[u"QOROnKeyDown"] = QORANSWER_CANCEL;
  SetFocus(edit_);
  EXPECT_EQ(WindowKeyboardInput(edit_, nullptr, WM_KEYDOWN, VK_RETURN, 0), 0);
  EXPECT_EQ(WindowKeyboardInput(edit_, nullptr, WM_KEYDOWN, VK_TAB, 0x40000000), 0);
  EXPECT_FALSE(Posted(a_.window, WM_COMMAND));
  EXPECT_EQ(GetFocus(), edit_);
  ASSERT_FALSE(g_fired.empty());
  EXPECT_EQ(g_fired.back().args.size(), 3u);
  EXPECT_EQ(g_fired.back().args[2], "true");
  SetFocus(nullptr);
}

// The lock sits on the parent and has to reach keys typed in its edit. A refused key-down and a
// refused character each beep once. The count runs on for the whole process, so the difference is
// compared. A key-up passes, with answer 1 and its event.
TEST_F(Keyboard, LockedInputBeepsWhileKeyUpsStillFire) {
  SetPropA(a_.window, "QORDISABLEUSERINPUT", reinterpret_cast<HANDLE>(1));
  const LONG beeps = plat::testing::MessageBeepCount();
  EXPECT_EQ(WindowKeyboardInput(edit_, nullptr, WM_KEYDOWN, 'A', 0), 0);
  EXPECT_EQ(WindowKeyboardInput(edit_, nullptr, WM_CHAR, 'a', 0), 0);
  EXPECT_EQ(plat::testing::MessageBeepCount(), beeps + 2);
  EXPECT_EQ(plat::testing::LastMessageBeep(), MB_ICONASTERISK);
  EXPECT_FALSE(FiredEvent(u"QOROnKeyDown"));
  EXPECT_EQ(WindowKeyboardInput(edit_, nullptr, WM_KEYUP, 'A', 0), 1);
  EXPECT_TRUE(FiredEvent(u"QOROnKeyUp"));
}

// Without a container Escape acts on the window: it asks for the close when minimising is not
// allowed, and minimises otherwise. The close request is taken from the queue and not dispatched,
// so the window is still there for the second half, which takes the way through the character
// message 27.
TEST_F(WindowState, EscapeInASkinnedWindowWithoutContainerClosesOrMinimises) {
  a_.Make(WS_POPUP | WS_VISIBLE, RECT{0, 0, 100, 100}, 0, false);
  EXPECT_EQ(KeyboardEscapeAction(a_.window), 0);
  EXPECT_TRUE(Posted(a_.window, QORMessageId(QORMsg::CloseWindow)));
  a_.base->windowFlags = QORWF_MINIMIZE;
  EXPECT_EQ(WindowKeyboardInput(a_.window, nullptr, WM_CHAR, 27, 0), 0);
  EXPECT_TRUE(IsIconic(a_.window));
  // A window showing a container lets Escape go on.
  b_.Make(WS_POPUP | WS_VISIBLE, RECT{0, 0, 100, 100}, QORWF_MINIMIZE);
  EXPECT_EQ(KeyboardEscapeAction(b_.window), 1);
  EXPECT_FALSE(IsIconic(b_.window));
}

// ---- router standard messages ----

// A child control subclassed to the router.
HWND RoutedChild(HWND parent, const char* cls, DWORD style) {
  // The text has six letters, the length the password test expects back. No base window is made
  // for the child; its parameter record alone is used to hold the replaced procedure.
  HWND w = CreateWindowExA(0, cls, "secret", WS_CHILD | WS_VISIBLE | style, 0, 0, 50, 50, parent, nullptr, nullptr,
                           nullptr);
  QORWINDOWPARAM* p = GetWindowParam(w);
  p->previousProc = reinterpret_cast<WNDPROC>(SetWindowLongPtrA(w, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(ContainerWindowRouter)));
  return w;
}

TEST_F(WindowState, WheelNotchesOnATreeView) {
  a_.Make(WS_POPUP | WS_VISIBLE, RECT{0, 0, 300, 300}, 0);
  ASSERT_TRUE(plat::RegisterTreeViewControlClass());
  HWND tree = RoutedChild(a_.window, WC_TREEVIEWA, 0);
  // The turn sits in the high half of wParam as 16 bits. Going through uint16_t keeps a negative
  // turn within them: -200 is sent as 0xFF38, and the receiver has to read it as signed.
  auto wheel = [&](int delta) {
    SendMessageA(tree, WM_MOUSEWHEEL, static_cast<WPARAM>(static_cast<uint16_t>(delta)) << 16, 0);
  };
  // Counts the scroll messages waiting for the tree and removes them. One with another code adds
  // 100, so a scroll in the wrong direction cannot pass for the expected number.
  auto lines = [&](WPARAM code) {
    int n = 0;
    MSG m;
    while (PeekMessageA(&m, tree, WM_VSCROLL, WM_VSCROLL, PM_REMOVE)) n += m.wParam == code ? 1 : 100;
    return n;
  };
  // A line takes 120 units and the rest is carried over: 60 gives nothing, the next 60 makes 120
  // and one line up with nothing left. -200 gives one line down and leaves -80, which the property
  // on the window holds.
  wheel(60);
  EXPECT_EQ(lines(SB_LINEUP), 0);
  wheel(60);
  EXPECT_EQ(lines(SB_LINEUP), 1);
  wheel(-200);
  EXPECT_EQ(lines(SB_LINEDOWN), 1);
  EXPECT_EQ(reinterpret_cast<intptr_t>(GetPropA(tree, "MOUSEWHEEL::DELTA")), -80);
}

TEST_F(WindowState, PasswordEditsAnswerNoTextAndCheckStateIsTheProperty) {
  a_.Make(WS_POPUP | WS_VISIBLE, RECT{0, 0, 300, 300}, 0);
  plat::RegisterStandardControlClasses();
  HWND password = RoutedChild(a_.window, "EDIT", ES_PASSWORD);
  char text[32] = {};
  EXPECT_EQ(SendMessageA(password, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text)), 0);
  SetPropA(password, "PASSWORDMAGICNUMBER", reinterpret_cast<HANDLE>(23310));
  // The same request on the same control now yields six characters, so the property on the window
  // is what lets the text out.
  EXPECT_EQ(SendMessageA(password, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text)), 6);
  HWND button = RoutedChild(a_.window, "BUTTON", 0);
  // 5 is stored as checked and read back as 1: any value but 0 counts as checked, and 0 takes the
  // mark away.
  SendMessageA(button, BM_SETCHECK, 5, 0);
  EXPECT_EQ(SendMessageA(button, BM_GETCHECK, 0, 0), 1);
  SendMessageA(button, BM_SETCHECK, 0, 0);
  EXPECT_EQ(SendMessageA(button, BM_GETCHECK, 0, 0), 0);
}

// The edit context menu: what the tracker was asked to show, and for whom.
std::vector<std::pair<HWND, std::vector<UINT>>> g_editMenus;
void RecordEditMenu(HWND edit, const std::vector<UINT>& items) { g_editMenus.emplace_back(edit, items); }
// A rich edit that can undo, with "abc" selected.
LRESULT UndoableEditProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == 0x00C6) return 1;  // EM_CANUNDO
  // Either pointer may be null and is then skipped. The same selection, 0 to 3, is also packed
  // into the return value, as a real edit does.
  if (msg == EM_GETSEL) {
    if (wParam != 0) *reinterpret_cast<DWORD*>(wParam) = 0;
    if (lParam != 0) *reinterpret_cast<DWORD*>(lParam) = 3;
    return MAKELONG(0, 3);
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

TEST_F(WindowState, EditsShowTheirContextMenuOthersPassItOn) {
  a_.Make(WS_POPUP | WS_VISIBLE, RECT{0, 0, 300, 300}, 0);
  plat::RegisterStandardControlClasses();
  RegisterClassOnce("RICHEDIT20A", UndoableEditProc);
  g_editMenus.clear();
  // The clipboard belongs to the whole system, and text left there by others would add the paste
  // entry to the first menus.
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  CloseClipboard();
  const QORTrackEditMenuProc old = QORSetTrackEditMenuProc(RecordEditMenu);
  HWND edit = RoutedChild(a_.window, "EDIT", 0);
  // Start and end are both 0, so nothing is selected and no command applies.
  SendMessageA(edit, EM_SETSEL, 0, 0);
  EXPECT_EQ(SendMessageA(edit, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(edit), MAKELONG(5, 5)), 0);
  SendMessageA(edit, EM_SETSEL, 1, 4);
  SendMessageA(edit, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(edit), MAKELONG(5, 5));
  HWND rich = RoutedChild(a_.window, "RICHEDIT20A", 0);
  SendMessageA(rich, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(rich), MAKELONG(5, 5));
  // Not an edit: no menu.
  HWND button = RoutedChild(a_.window, "BUTTON", 0);
  SendMessageA(button, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(button), MAKELONG(5, 5));
  ASSERT_EQ(g_editMenus.size(), 3u);
  EXPECT_EQ(g_editMenus[0].first, edit);
  EXPECT_EQ(g_editMenus[0].second, (std::vector<UINT>{0}));
  // The entries are the standard edit messages: 0x301 copies, 0x300 cuts, 0x303 deletes, 0x302
  // pastes and 0x304 undoes; 0 is a separator. Characters 1 to 4 are selected, but the clipboard
  // is empty and nothing can be undone, so paste and undo are missing.
  EXPECT_EQ(g_editMenus[1].second, (std::vector<UINT>{0x301, 0x300, 0, 0x303, 0}));
  EXPECT_EQ(g_editMenus[2].first, rich);
  EXPECT_EQ(g_editMenus[2].second, (std::vector<UINT>{0x304, 0, 0x301, 0x300, 0, 0x303, 0}));
  // Copied text offers the paste; the copy leaves nothing to undo.
  SendMessageA(edit, WM_COPY, 0, 0);
  SendMessageA(edit, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(edit), MAKELONG(5, 5));
  ASSERT_EQ(g_editMenus.size(), 4u);
  EXPECT_EQ(g_editMenus[3].second, (std::vector<UINT>{0x301, 0x300, 0, 0x302, 0x303, 0}));
  // A paste can be undone.
  SendMessageA(edit, WM_PASTE, 0, 0);
  // A paste leaves the caret behind the new text with nothing selected, so a character is selected
  // again to keep the copy and cut entries.
  SendMessageA(edit, EM_SETSEL, 0, 1);
  SendMessageA(edit, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(edit), MAKELONG(5, 5));
  ASSERT_EQ(g_editMenus.size(), 5u);
  EXPECT_EQ(g_editMenus[4].second, (std::vector<UINT>{0x304, 0, 0x301, 0x300, 0, 0x302, 0x303, 0}));
  // Without a tracker the edit's menu is still answered here, with nothing shown.
  QORSetTrackEditMenuProc(nullptr);
  EXPECT_EQ(SendMessageA(edit, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(edit), MAKELONG(5, 5)), 0);
  EXPECT_EQ(g_editMenus.size(), 5u);
  QORSetTrackEditMenuProc(old);
}

WINDOWPOS g_lastPos{};
LRESULT PosProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // The structure is copied, since it belongs to the sender. Because the router stands in front of
  // this procedure, the copy shows the request after the router has changed it.
  if (msg == WM_WINDOWPOSCHANGING) g_lastPos = *reinterpret_cast<WINDOWPOS*>(lParam);
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

// The request is turned round in both cases: a child that asks for the top is sent to the bottom,
// and one marked as topmost that asks for the bottom goes to the top. The TOPMOST property
// decides, not what was asked.
TEST_F(WindowState, ZOrderChangesGoToTheTopOnlyForTopmostWindows) {
  a_.Make(WS_POPUP | WS_VISIBLE, RECT{0, 0, 300, 300}, 0);
  RegisterClassOnce("WindowStateTestPos", PosProc);
  HWND w = RoutedChild(a_.window, "WindowStateTestPos", 0);
  SetWindowPos(w, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  EXPECT_EQ(g_lastPos.hwndInsertAfter, HWND_BOTTOM);
  SetPropA(w, "TOPMOST", reinterpret_cast<HANDLE>(1));
  SetWindowPos(w, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  EXPECT_EQ(g_lastPos.hwndInsertAfter, HWND_TOP);
}

// Counts the drags that would have begun, without moving a window.
int g_drags = 0;
void CountDrag(HWND) { ++g_drags; }
IDispatch* g_element = nullptr;
// Adds a reference for the caller, as COM functions that return an object do. The mouse tests
// check at the end that all of these were released again.
IDispatch* ElementHere(HWND) {
  if (g_element != nullptr) g_element->AddRef();
  return g_element;
}

// A minimal element object for the mouse events.
struct FakeElement : IDispatch {
  // Begins at 1 for the test's own share. The object lives on the stack, so Release just counts
  // and never deletes.
  LONG refs = 1;
  HRESULT QueryInterface(const IID&, void** out) override {
    *out = this;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return static_cast<ULONG>(++refs); }
  ULONG Release() override { return static_cast<ULONG>(--refs); }
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(const IID&, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  // Names and calls all fail, so the mouse events have to manage with an element that offers
  // nothing to ask for.
  HRESULT Invoke(DISPID, const IID&, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
};

TEST_F(WindowState, BrowserMouseEventsVetoAndTheDragStartsAfterThreePixels) {
  a_.Make(WS_POPUP | WS_VISIBLE, RECT{0, 0, 300, 300}, 0);
  a_.container->flags |= QORWB_ALLOWSQOR;
  std::vector<LRESULT> seen;
  RegisterClassOnce("Internet Explorer_Server", PlainProc);
  HWND browser = RoutedChild(a_.window, "Internet Explorer_Server", 0);
  FakeElement element;
  g_element = &element;
  QORElementFromCursorProc oldFind = QORSetElementFromCursorProc(ElementHere);
  QORStartWindowDragProc oldDrag = QORSetStartWindowDragProc(CountDrag);
  g_drags = 0;
  SetCursorPos(20, 20);
  // A vetoed press is not processed: no press point is kept.
  g_answers[u"QOROnMouseLeftButtonDown"] = QORANSWER_CANCEL;
  EXPECT_EQ(SendMessageA(browser, WM_LBUTTONDOWN, 0, 0), 0);
  // An x of -1 means that no press is being followed. The vetoed press must leave it so, or a
  // later move would begin a drag the page had refused.
  EXPECT_EQ(a_.container->pressPoint.x, -1);
  g_answers.clear();
  SendMessageA(browser, WM_LBUTTONDOWN, 0, 0);
  EXPECT_EQ(a_.container->pressPoint.x, 20);
  // A sent button message does not change the key state, so the held button is set separately.
  plat::testing::SetKeyDown(VK_LBUTTON, true);
  g_answers[u"QOROnMouseStartMoving"] = QORANSWER_CONTINUE;
  // From the press at (20, 20) this is 2 pixels in each direction, which is not enough. The next
  // point, (23, 20), is 3 away in one direction and begins the drag. The press point then goes
  // back to -1, so one press gives one drag.
  SetCursorPos(22, 22);
  SendMessageA(browser, WM_MOUSEMOVE, 0, 0);
  EXPECT_EQ(g_drags, 0);
  SetCursorPos(23, 20);
  SendMessageA(browser, WM_MOUSEMOVE, 0, 0);
  EXPECT_EQ(g_drags, 1);
  EXPECT_EQ(a_.container->pressPoint.x, -1);
  // A window that may not be moved asks but does not move.
  a_.base->windowFlags = QORWF_NOMOVESIZE;
  // Set by hand, because the drag has just cleared it. The cursor then goes 7 and 10 pixels away,
  // well past the limit, so the missing drag is due to the window flag.
  a_.container->pressPoint = POINT{23, 20};
  SetCursorPos(30, 30);
  SendMessageA(browser, WM_MOUSEMOVE, 0, 0);
  EXPECT_EQ(g_drags, 1);
  QORSetElementFromCursorProc(oldFind);
  QORSetStartWindowDragProc(oldDrag);
  g_element = nullptr;
  // Back to the test's own reference: the handlers have released each element they were given, on
  // the vetoed way too.
  EXPECT_EQ(element.refs, 1);
}

// With the page's mouse-move switch on, moves over the browser fire
// "QOROnContainerMouseMove" (also in a web container); a veto ends the move
// there. Off, nothing fires.
TEST_F(WindowState, MouseMovesReachThePageOnlyWhenItAskedForThem) {
  a_.Make(WS_POPUP | WS_VISIBLE, RECT{0, 0, 300, 300}, 0);
  RegisterClassOnce("Internet Explorer_Server", PlainProc);
  HWND browser = RoutedChild(a_.window, "Internet Explorer_Server", 0);
  FakeElement element;
  g_element = &element;
  QORElementFromCursorProc oldFind = QORSetElementFromCursorProc(ElementHere);
  SetCursorPos(20, 20);
  // The element and the cursor are already in place, so the page's switch is the one thing missing
  // here.
  SendMessageA(browser, WM_MOUSEMOVE, 0, 0);
  EXPECT_FALSE(FiredEvent(u"QOROnContainerMouseMove"));
  a_.container->mouseMoveEvents = 1;
  SendMessageA(browser, WM_MOUSEMOVE, 0, 0);
  EXPECT_TRUE(FiredEvent(u"QOROnContainerMouseMove"));
  // A vetoed move in a "qor:" container does not reach the drag rule.
  a_.container->flags |= QORWB_ALLOWSQOR;
  a_.container->pressPoint = POINT{5, 5};
  g_answers[u"QOROnContainerMouseMove"] = QORANSWER_CANCEL;
  g_fired.clear();
  EXPECT_EQ(SendMessageA(browser, WM_MOUSEMOVE, 0, 0), 0);
  EXPECT_TRUE(FiredEvent(u"QOROnContainerMouseMove"));
  // The cursor stands 15 pixels from this press point in both directions. That the point is
  // unchanged shows that the vetoed move did not touch the state of the drag.
  EXPECT_EQ(a_.container->pressPoint.x, 5);
  a_.container->mouseMoveEvents = 0;
  QORSetElementFromCursorProc(oldFind);
  g_element = nullptr;
  EXPECT_EQ(element.refs, 1);
}

// The three switches stand for undo, selection and paste, in that order. With all of them off one
// separator remains, so the list is not empty. Undo and the selection bring entries of their own,
// while paste slips in before delete and stands alone when nothing is selected.
TEST(EditContextMenu, NothingToOfferGivesOnlySeparators) {
  EXPECT_EQ(EditContextMenuItems(false, false, false), (std::vector<UINT>{0}));
  EXPECT_EQ(EditContextMenuItems(true, true, true),
            (std::vector<UINT>{0x304, 0, 0x301, 0x300, 0, 0x302, 0x303, 0}));
  EXPECT_EQ(EditContextMenuItems(false, false, true), (std::vector<UINT>{0x302, 0}));
}

// ---- skin buttons ----

// Layer 0 sits at client (10, 10)-(30, 30).
bool FakePlacement(QORBASESKIN*, LONG layer, const RECT&, RECT* out) {
  *out = RECT{10, 10, 30, 30};
  // The rectangle is written for any layer, but it counts for layer 0 alone.
  return layer == 0;
}
// The point is in client coordinates and both borders belong to the button. -1 means that no layer
// was hit.
LONG FakeHit(QORBASESKIN*, POINT p, const RECT&) { return p.x >= 10 && p.x <= 30 && p.y >= 10 && p.y <= 30 ? 0 : -1; }
std::vector<LONG> g_repainted;
void FakeRepaint(QORBASESKIN*, LONG layer) { g_repainted.push_back(layer); }

// The window has its corner at (100, 100), so the cursor at (115, 115) is client (15, 15), inside
// the button, and (400, 400) is outside the window. The low 16 bits of the skin's state tell the
// look of the button: 2 while pressed, 1 while hovered, 0 at rest.
TEST_F(WindowState, ACaptionButtonRunsOnlyWhenReleasedOverItself) {
  a_.Make(WS_POPUP | WS_VISIBLE, RECT{100, 100, 300, 300}, 0, false);
  QORBASESKIN* skin = a_.base->skin.get();
  skin->ownerWindow = a_.window;
  skin->layers[0].onClick.Assign("$system.close()");
  QORCaptionSkinProcs procs;
  procs.placement = FakePlacement;
  procs.hitTest = FakeHit;
  procs.repaint = FakeRepaint;
  QORSetCaptionSkinProcs(procs);
  const UINT close = QORMessageId(QORMsg::CloseWindow);
  // Pressed over the button, released outside the window: nothing runs.
  SetCursorPos(115, 115);
  plat::testing::SetKeyDown(VK_LBUTTON, true);
  EXPECT_EQ(WindowCaptionCommand(0, QORCAPTION_PRESS, skin), 0);
  // The layer pressed is remembered until the release, which compares it with what lies under the
  // cursor then. After a release elsewhere it is -1 again, so the next press starts afresh.
  EXPECT_EQ(skin->secondLayer, 0);
  EXPECT_EQ(skin->state & 0xFFFF, 2u);
  // Moving with the button held changes nothing.
  SetCursorPos(400, 400);
  EXPECT_EQ(WindowCaptionCommand(0, QORCAPTION_MOVE, skin), 1);
  EXPECT_EQ(skin->state & 0xFFFF, 2u);
  plat::testing::SetKeyDown(VK_LBUTTON, false);
  WindowCaptionCommand(0, QORCAPTION_RELEASE, skin);
  EXPECT_FALSE(Posted(a_.window, close));
  EXPECT_EQ(skin->secondLayer, -1);
  // Pressed and released over the button: "$system.close()".
  SetCursorPos(115, 115);
  plat::testing::SetKeyDown(VK_LBUTTON, true);
  WindowCaptionCommand(0, QORCAPTION_PRESS, skin);
  // The key state is changed before the release is reported, as it would be with a real mouse.
  plat::testing::SetKeyDown(VK_LBUTTON, false);
  g_repainted.clear();
  WindowCaptionCommand(0, QORCAPTION_RELEASE, skin);
  EXPECT_TRUE(Posted(a_.window, close));
  // After the click the cursor is still over the button, so the look goes back to hovered and not
  // to rest, and the layer is painted again.
  EXPECT_EQ(skin->state & 0xFFFF, 1u);
  EXPECT_FALSE(g_repainted.empty());
  // Hovering started the hover timer; leaving the window stops it.
  EXPECT_EQ(skin->timer, kQORCaptionHoverTimer);
  SetCursorPos(400, 400);
  // No further mouse message comes once the cursor has left the window, so the timer's tick has to
  // notice it: it stops the timer and puts the button back to rest.
  WindowCaptionCommand(0, QORCAPTION_HOVERTICK, skin);
  EXPECT_EQ(skin->timer, 0u);
  EXPECT_EQ(skin->state & 0xFFFF, 0u);
  QORSetCaptionSkinProcs(QORCaptionSkinProcs());
}

}  // namespace window_state_test
