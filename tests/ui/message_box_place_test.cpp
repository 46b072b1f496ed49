// Centring a box over its owner: inside the work area, never negative, in
// the parent's coordinates for a child-modal box, shown unless modeless.
#include "ui/message_box_place.h"

#include <gtest/gtest.h>
#include <plat/testing/user.h>

namespace message_box_place_test {

HWND Popup(int x, int y, int w, int h, bool visible) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "MessageBoxPlaceTestClass";
  RegisterClassExA(&wc);
  return CreateWindowExA(0, "MessageBoxPlaceTestClass", "", WS_POPUP | (visible ? WS_VISIBLE : 0), x, y, w, h,
                         nullptr, nullptr, nullptr, nullptr);
}

POINT Origin(HWND w) {
  RECT r{};
  GetWindowRect(w, &r);
  return POINT{r.left, r.top};
}

TEST(CenterOverWindow, InsideTheWorkAreaAndNeverNegative) {
  const struct {
    RECT owner;
    LONG x, y;
  } cases[] = {
      {{100, 100, 500, 400}, 200, 200},
      {{101, 100, 500, 401}, 200, 200},     // halves round toward zero
      {{1800, 1000, 1900, 1040}, 1720, 940},  // kept inside 1920 x 1040
      {{-300, -300, -100, -100}, 0, 0},
      {{50, 50, 150, 100}, 0, 25},          // a smaller owner
  };
  for (const auto& c : cases) {
    HWND owner = Popup(c.owner.left, c.owner.top, c.owner.right - c.owner.left, c.owner.bottom - c.owner.top, true);
    HWND box = Popup(0, 0, 200, 100, false);
    EXPECT_EQ(CenterWindowOverWindow(box, owner, 0), 1);
    const POINT at = Origin(box);
    EXPECT_EQ(at.x, c.x) << c.owner.left;
    EXPECT_EQ(at.y, c.y) << c.owner.top;
    RECT r{};
    GetWindowRect(box, &r);
    EXPECT_EQ(r.right - r.left, 200);
    EXPECT_TRUE(IsWindowVisible(box));
    DestroyWindow(box);
    DestroyWindow(owner);
  }
}

TEST(CenterOverWindow, ModelessBoxStaysHidden) {
  HWND owner = Popup(100, 100, 400, 300, true);
  HWND box = Popup(0, 0, 200, 100, false);
  CenterWindowOverWindow(box, owner, 0x08);
  EXPECT_FALSE(IsWindowVisible(box));
  EXPECT_EQ(Origin(box).x, 200);
  DestroyWindow(box);
  DestroyWindow(owner);
}

TEST(CenterOverWindow, ChildModalBoxUsesItsParentsCoordinates) {
  HWND owner = Popup(600, 400, 400, 300, true);
  HWND box = Popup(0, 0, 200, 100, false);
  SetPropA(box, "MESSAGEBOX::CHILDMODAL", reinterpret_cast<HANDLE>(1));
  CenterWindowOverWindow(box, owner, 0);
  const POINT at = Origin(box);
  EXPECT_EQ(at.x, 100);
  EXPECT_EQ(at.y, 100);
  HWND small = Popup(0, 0, 100, 50, true);
  CenterWindowOverWindow(box, small, 0);  // larger than the parent: clipped at 0
  EXPECT_EQ(Origin(box).x, 0);
  EXPECT_EQ(Origin(box).y, 0);
  RemovePropA(box, "MESSAGEBOX::CHILDMODAL");
  DestroyWindow(small);
  DestroyWindow(box);
  DestroyWindow(owner);
}

TEST(CenterOverWindow, WithoutOtherWindowCentresOnTheWorkArea) {
  HWND box = Popup(0, 0, 200, 100, false);
  CenterWindowOverWindow(box, nullptr, 0);
  const POINT at = Origin(box);
  EXPECT_EQ(at.x, (1920 - 200) / 2);
  EXPECT_EQ(at.y, (1040 - 100) / 2);
  EXPECT_TRUE(IsWindowVisible(box));
  DestroyWindow(box);
}

}  // namespace message_box_place_test

namespace message_box_place_test {

// A child-modal box stands centred in its owner again after the owner took
// a new size; a box of another window, or one the owner does not name, stays.
TEST(LayoutContainerContent, CentresTheOwnersChildModalBoxAgain) {
  HWND owner = Popup(100, 100, 300, 200, true);
  HWND box = CreateWindowExA(0, "MessageBoxPlaceTestClass", "", WS_CHILD | WS_VISIBLE, 0, 0, 100, 50, owner, nullptr,
                             nullptr, nullptr);
  ASSERT_NE(box, nullptr);
  SetPropA(box, "MESSAGEBOX::CHILDMODAL", reinterpret_cast<HANDLE>(1));
  auto inOwner = [&] {
    POINT at = Origin(box);
    ScreenToClient(owner, &at);
    return at;
  };
  // Not named by the owner: left where it is.
  SetWindowPos(owner, nullptr, 0, 0, 500, 300, SWP_NOMOVE | SWP_NOZORDER);
  LayoutContainerContent(owner);
  EXPECT_EQ(inOwner().x, 0);
  SetPropA(owner, "MESSAGEBOX::CHILDMODAL", box);
  const struct {
    int width, height;
    LONG x, y;
  } cases[] = {{500, 300, 200, 125}, {300, 200, 100, 75}, {60, 40, 0, 0}};
  for (const auto& c : cases) {
    SetWindowPos(owner, nullptr, 0, 0, c.width, c.height, SWP_NOMOVE | SWP_NOZORDER);
    LayoutContainerContent(owner);
    EXPECT_EQ(inOwner().x, c.x) << c.width;
    EXPECT_EQ(inOwner().y, c.y) << c.height;
  }
  // The box itself carries the mark with 1: laying it out moves nothing.
  LayoutContainerContent(box);
  EXPECT_EQ(inOwner().x, 0);
  DestroyWindow(box);
  DestroyWindow(owner);
}

}  // namespace message_box_place_test
