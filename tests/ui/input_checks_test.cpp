// User-input checks: the disabled-input mark, the drag threshold, window text.
#include "ui/input_checks.h"

#include <gtest/gtest.h>
#include <plat/heap.h>
#include <plat/stdctl.h>
#include <plat/testing/user.h>

#include "ui/registered_messages.h"

#include <string>

namespace input_checks_test {

// Exercises helpers that decide whether input counts and that hand text or script on, using small
// windows and a simulated cursor and primary button. MakeWindow registers its class on each call
// and ignores the result, since after the first time the class already exists. A null parent gives
// a popup, any other parent a child that is destroyed with it. State kept outside the windows,
// such as held keys and the cursor, outlives a test, so the tests release the keys they press.
HWND MakeWindow(HWND parent, const char* text) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "InputChecksClass";
  RegisterClassExA(&wc);
  return CreateWindowExA(0, "InputChecksClass", text, parent ? WS_CHILD : WS_POPUP, 0, 0, 10, 10, parent, nullptr,
                         nullptr, nullptr);
}

TEST(InputChecks, DisabledInputMark) {
  HWND top = MakeWindow(nullptr, "");
  HWND child = MakeWindow(top, "");
  EXPECT_FALSE(IsUserInputDisabled(child));
  SetPropA(child, "QORDISABLEUSERINPUT", reinterpret_cast<HANDLE>(1));
  EXPECT_TRUE(IsUserInputDisabled(child));
  // The mark counts for the window that carries it; the parent is not affected.
  EXPECT_FALSE(IsUserInputDisabled(top));
  RemovePropA(child, "QORDISABLEUSERINPUT");
  EXPECT_FALSE(IsUserInputDisabled(nullptr));
  DestroyWindow(top);
  // Destroying the parent destroyed the child too, so this asks about a dead handle.
  EXPECT_FALSE(IsUserInputDisabled(child));
}

TEST(InputChecks, PressThreshold) {
  int x = 100, y = 50;
  SetCursorPos(101, 52);
  EXPECT_FALSE(PressPointStillValid(&x, &y));  // button up: the press is dropped
  EXPECT_EQ(x, -1);
  EXPECT_EQ(y, -1);
  plat::testing::SetKeyDown(0x01, true);
  // The failed call above reset the point to -1, -1, which stands for no press even with the
  // button down.
  EXPECT_FALSE(PressPointStillValid(&x, &y));  // nothing stored
  // The point has to be stored again, because a refused press wipes it.
  x = 100;
  y = 50;
  EXPECT_TRUE(PressPointStillValid(&x, &y));  // 1 and 2 pixels away
  SetCursorPos(97, 50);
  EXPECT_FALSE(PressPointStillValid(&x, &y));  // 3 pixels: too far
  EXPECT_EQ(x, -1);
  plat::testing::SetKeyDown(0x01, false);
}

TEST(InputChecks, WindowTextCopies) {
  // Long enough to show a copy cut to a short fixed buffer.
  const std::string text(700, 'w');
  HWND w = MakeWindow(nullptr, text.c_str());
  char* copy = GetWindowTextAlloc(w);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::string(copy), text);
  HeapFreeIfSet(copy);
  HeapFreeIfSet(nullptr);
  DestroyWindow(w);
  EXPECT_EQ(GetWindowTextAlloc(w), nullptr);
}

TEST(InputChecks, AsyncScriptIsPostedTrimmed) {
  HWND w = MakeWindow(nullptr, "");
  EXPECT_FALSE(PostAsyncScript(w, " \t\r\n"));
  EXPECT_FALSE(PostAsyncScript(w, nullptr));
  ASSERT_TRUE(PostAsyncScript(w, "  go();\r\n"));
  MSG m{};
  // The id is looked up at run time, and filtering by it keeps other queued messages out of the
  // check.
  const UINT id = QORMessageId(QORMsg::ExecuteAsynchScript);
  ASSERT_TRUE(PeekMessageA(&m, w, id, id, PM_REMOVE));
  EXPECT_EQ(m.lParam, 1);
  // The receiver owns the text passed in wParam and must free it from the process heap, as done
  // below.
  auto* copy = reinterpret_cast<char*>(m.wParam);
  EXPECT_STREQ(copy, "go();");
  HeapFree(GetProcessHeap(), 0, copy);
  EXPECT_FALSE(PeekMessageA(&m, w, m.message, m.message, PM_REMOVE));  // the blank ones posted nothing
  DestroyWindow(w);
  EXPECT_FALSE(PostAsyncScript(w, "go();"));  // no window: the copy is freed
}

TEST(InputChecks, NoActivateButtonsKeepTheirPressedLook) {
  ASSERT_TRUE(plat::RegisterStandardControlClasses());
  HWND top = MakeWindow(nullptr, "");
  // MakeWindow gives 10 by 10 pixels, which would not hold the button. At the screen origin, the
  // button covers 10 to 50 across and 10 to 30 down.
  SetWindowPos(top, nullptr, 0, 0, 100, 100, SWP_NOZORDER | SWP_NOACTIVATE);
  ShowWindow(top, SW_SHOWNOACTIVATE);
  HWND button = CreateWindowExA(0, WC_BUTTONA, "b", WS_CHILD | WS_VISIBLE, 10, 10, 40, 20, top,
                                reinterpret_cast<HMENU>(static_cast<intptr_t>(42)), nullptr, nullptr);
  ASSERT_NE(button, nullptr);
  auto pushed = [&] { return (SendMessageA(button, BM_GETSTATE, 0, 0) & BST_PUSHED) != 0; };
  EXPECT_EQ(NoActivateButtonState(1, button), 0);  // the window is not marked
  EXPECT_FALSE(pushed());
  // The property goes on the parent, not the button. From here the answer is 1 instead of 0.
  SetPropA(top, "NOACTIVATE", reinterpret_cast<HANDLE>(1));
  EXPECT_EQ(NoActivateButtonState(1, button), 1);
  EXPECT_TRUE(pushed());
  // Kind 0 follows the cursor only while the primary button is down.
  SetCursorPos(90, 90);
  EXPECT_EQ(NoActivateButtonState(0, button), 1);
  EXPECT_TRUE(pushed());
  plat::testing::SetKeyDown(0x01, true);
  // The cursor at 90, 90 is outside the button, so the look is released; at 20, 15 it is inside
  // and the look returns.
  NoActivateButtonState(0, button);
  EXPECT_FALSE(pushed());
  SetCursorPos(20, 15);
  NoActivateButtonState(0, button);
  EXPECT_TRUE(pushed());
  plat::testing::SetKeyDown(0x01, false);
  // Kind 3: released, and the command goes to the parent.
  MSG m{};
  EXPECT_EQ(NoActivateButtonState(3, button), 1);
  EXPECT_FALSE(pushed());
  ASSERT_TRUE(PeekMessageA(&m, top, WM_COMMAND, WM_COMMAND, PM_REMOVE));
  // The low word is the control id given at creation and the high word is 0, the code for a click.
  EXPECT_EQ(LOWORD(m.wParam), 42);
  EXPECT_EQ(HIWORD(m.wParam), 0);
  EXPECT_EQ(m.lParam, reinterpret_cast<LPARAM>(button));
  EXPECT_EQ(NoActivateButtonState(7, button), 1);  // marked, nothing to do
  RemovePropA(top, "NOACTIVATE");
  DestroyWindow(top);
  SetCursorPos(0, 0);
}

}  // namespace input_checks_test
