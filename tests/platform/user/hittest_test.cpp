// DefWindowProcA's WM_NCHITTEST: the client area, the caption, the sizing
// borders of a thick frame, the plain border of others, nothing outside.
#include <gtest/gtest.h>
#include <plat/user.h>

namespace hittest_test {

LRESULT PlainProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcA(h, m, w, l); }

LRESULT HitAt(HWND hwnd, int x, int y) {
  return SendMessageA(hwnd, WM_NCHITTEST, 0, static_cast<LPARAM>(MAKELONG(x, y)));
}

TEST(DefaultHitTest, FramePartsByTheStyle) {
  static const bool registered = [] {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = PlainProc;
    wc.lpszClassName = "DefaultHitTestClass";
    return RegisterClassExA(&wc) != 0;
  }();
  ASSERT_TRUE(registered);
  // A thick frame of 8 px and a 23 px caption around (108, 131)-(292, 292).
  HWND sizable = CreateWindowExA(0, "DefaultHitTestClass", "", WS_OVERLAPPEDWINDOW, 100, 100, 200, 200, nullptr,
                                 nullptr, nullptr, nullptr);
  // A 1 px border and no caption.
  HWND bordered = CreateWindowExA(0, "DefaultHitTestClass", "", WS_POPUP | WS_BORDER, 100, 100, 200, 200, nullptr,
                                  nullptr, nullptr, nullptr);
  ASSERT_NE(sizable, nullptr);
  ASSERT_NE(bordered, nullptr);
  const struct {
    HWND* window;
    int x, y;
    LRESULT hit;
  } kCases[] = {
      {&sizable, 200, 200, HTCLIENT},      {&sizable, 200, 120, HTCAPTION},    {&sizable, 102, 200, HTLEFT},
      {&sizable, 297, 200, HTRIGHT},       {&sizable, 200, 102, HTTOP},        {&sizable, 200, 297, HTBOTTOM},
      {&sizable, 102, 102, HTTOPLEFT},     {&sizable, 297, 102, HTTOPRIGHT},   {&sizable, 102, 297, HTBOTTOMLEFT},
      {&sizable, 297, 297, HTBOTTOMRIGHT}, {&sizable, 300, 200, HTNOWHERE},    {&sizable, 50, 50, HTNOWHERE},
      {&bordered, 200, 200, HTCLIENT},     {&bordered, 100, 200, 18 /* HTBORDER */},
      {&bordered, 299, 299, 18 /* HTBORDER */},
  };
  for (const auto& c : kCases) EXPECT_EQ(HitAt(*c.window, c.x, c.y), c.hit) << c.x << "," << c.y;
  DestroyWindow(sizable);
  DestroyWindow(bordered);
}

}  // namespace hittest_test
