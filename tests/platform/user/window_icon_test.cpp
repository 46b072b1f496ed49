// The icons DefWindowProcA keeps per window for WM_SETICON and WM_GETICON.
#include <gtest/gtest.h>
#include <plat/user.h>

#include <cstdint>

namespace window_icon_test {

TEST(UserWindowIcon, SetIconAnswersTheReplacedIconOfItsKind) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "WindowIconTest";
  RegisterClassExA(&wc);
  HWND w = CreateWindowExA(0, "WindowIconTest", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(w, nullptr);
  // The window only keeps the handles, so any two distinct values do.
  HICON small = reinterpret_cast<HICON>(static_cast<uintptr_t>(0x1001));
  HICON big = reinterpret_cast<HICON>(static_cast<uintptr_t>(0x2002));
  EXPECT_EQ(SendMessageA(w, WM_GETICON, ICON_SMALL, 0), 0);
  EXPECT_EQ(SendMessageA(w, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small)), 0);
  EXPECT_EQ(SendMessageA(w, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big)), 0);
  struct Case {
    WPARAM kind;
    HICON icon;
  };
  for (const Case& c : {Case{ICON_SMALL, small}, Case{ICON_BIG, big}, Case{ICON_SMALL2, small}})
    EXPECT_EQ(reinterpret_cast<HICON>(SendMessageA(w, WM_GETICON, c.kind, 0)), c.icon) << c.kind;
  // Replacing answers the earlier one; ICON_SMALL2 sets nothing.
  EXPECT_EQ(reinterpret_cast<HICON>(SendMessageA(w, WM_SETICON, ICON_BIG, 0)), big);
  EXPECT_EQ(SendMessageA(w, WM_GETICON, ICON_BIG, 0), 0);
  SendMessageA(w, WM_SETICON, ICON_SMALL2, reinterpret_cast<LPARAM>(big));
  EXPECT_EQ(reinterpret_cast<HICON>(SendMessageA(w, WM_GETICON, ICON_SMALL, 0)), small);
  DestroyWindow(w);
}

}  // namespace window_icon_test
