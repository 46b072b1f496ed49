// User-input checks: the disabled-input mark, the drag threshold, window text.
#include "ui/input_checks.h"

#include <gtest/gtest.h>
#include <plat/heap.h>
#include <plat/testing/user.h>

#include <string>

namespace input_checks_test {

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
  EXPECT_FALSE(IsUserInputDisabled(top));
  RemovePropA(child, "QORDISABLEUSERINPUT");
  EXPECT_FALSE(IsUserInputDisabled(nullptr));
  DestroyWindow(top);
  EXPECT_FALSE(IsUserInputDisabled(child));
}

TEST(InputChecks, PressThreshold) {
  int x = 100, y = 50;
  SetCursorPos(101, 52);
  EXPECT_FALSE(PressPointStillValid(&x, &y));  // button up: the press is dropped
  EXPECT_EQ(x, -1);
  EXPECT_EQ(y, -1);
  plat::testing::SetKeyDown(0x01, true);
  EXPECT_FALSE(PressPointStillValid(&x, &y));  // nothing stored
  x = 100;
  y = 50;
  EXPECT_TRUE(PressPointStillValid(&x, &y));  // 1 and 2 pixels away
  SetCursorPos(97, 50);
  EXPECT_FALSE(PressPointStillValid(&x, &y));  // 3 pixels: too far
  EXPECT_EQ(x, -1);
  plat::testing::SetKeyDown(0x01, false);
}

TEST(InputChecks, WindowTextCopies) {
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

}  // namespace input_checks_test
