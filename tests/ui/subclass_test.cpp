// Subclassing a container's child controls: the style rules by class, the
// router in front of each control, and a second pass that changes nothing.
#include "ui/subclass.h"
#include "ui/window_records.h"

#include <gtest/gtest.h>
#include <plat/stdctl.h>
#include <plat/testing/user.h>
#include <plat/user.h>

#include <string>
#include <vector>

namespace {

LRESULT ControlProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcA(h, m, w, l); }

// The stand-in classes this file registered (names the platform does not
// offer); they go at the end of each case, so that a later case in the same
// process gets the platform's own control of that name.
std::vector<std::string> g_standIns;

void EnsureControlClass(const char* name) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = ControlProc;
  wc.lpszClassName = name;
  if (RegisterClassExA(&wc) != 0) g_standIns.push_back(name);
}

// The standard classes are the platform's; the router keeps their
// procedure as it keeps that of a class of ours.
HWND MakeControl(const char* cls, DWORD style, HWND parent, LONG_PTR id = 0) {
  EnsureControlClass(cls);
  return CreateWindowExA(0, cls, "", style, 0, 0, 20, 20, parent, reinterpret_cast<HMENU>(id), nullptr, nullptr);
}

DWORD StyleOf(HWND w) { return static_cast<DWORD>(GetWindowLongPtrA(w, GWL_STYLE)); }

class Subclassing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plat::RegisterStandardControlClasses());
    EnsureControlClass("SubclassTop");
    top_ = CreateWindowExA(0, "SubclassTop", "", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
  }
  void TearDown() override {
    // The records go with the windows, as the window framework does.
    std::vector<HWND> all;
    EnumChildWindows(
        top_, [](HWND w, LPARAM l) { reinterpret_cast<std::vector<HWND>*>(l)->push_back(w); return TRUE; },
        reinterpret_cast<LPARAM>(&all));
    for (HWND w : all) RemoveWindowParam(w);
    DestroyWindow(top_);
    for (const std::string& name : g_standIns) UnregisterClassA(name.c_str(), nullptr);
    g_standIns.clear();
    EXPECT_EQ(scope_.Leaks(), "");
  }
  HWND top_ = nullptr;
  plat::testing::DesktopScope scope_;
};

TEST_F(Subclassing, StylesByClass) {
  constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;
  constexpr DWORD kClip = WS_CLIPSIBLINGS | WS_CLIPCHILDREN;
  struct Case {
    const char* cls;
    DWORD style;
    DWORD expected;
  };
  for (const Case& c : std::vector<Case>{
           {"Static", kChild | 0x0, kChild | kClip | 0x10D},       // text: owner-drawn, notifying
           {"STATIC", kChild | 0x2, kChild | kClip | 0x10D},       // right-aligned text loses 0x2
           {"STATIC", kChild | 0x3, kChild | kClip | 0x3},         // icon kept
           {"STATIC", kChild | 0xE, kChild | kClip | 0xE},         // bitmap kept
           {"STATIC", kChild | 0x12, kChild | kClip | 0x12},       // etched frame kept
           {"Button", kChild | 0x1, kChild | kClip | 0xB},         // owner-drawn button
           {"SysHeader32", kChild | 0x4, kChild | kClip | 0x4},    // unchanged but clipped
           {"OtherControl", kChild | 0x7, kChild | kClip | 0x7},
       }) {
    HWND w = MakeControl(c.cls, c.style, top_);
    const auto own = reinterpret_cast<WNDPROC>(GetWindowLongPtrA(w, GWLP_WNDPROC));
    EXPECT_EQ(SubclassChildWindows(w, 0), 1) << c.cls;
    EXPECT_EQ(StyleOf(w), c.expected) << c.cls << " " << std::hex << c.style;
    EXPECT_EQ(reinterpret_cast<WNDPROC>(GetWindowLongPtrA(w, GWLP_WNDPROC)), ContainerWindowRouter);
    ASSERT_NE(GetWindowParam(w), nullptr);
    EXPECT_EQ(GetWindowParam(w)->previousProc, own);
    EXPECT_EQ(GetClassLongPtrA(w, GCL_STYLE) & (CS_HREDRAW | CS_VREDRAW), 0u);
  }
}

TEST_F(Subclassing, EditsTabsAndWindowsThatAreNotChildren) {
  HWND combo = MakeControl("ComboBox", WS_CHILD, top_);
  HWND edit = MakeControl("Edit", WS_CHILD, combo);
  EXPECT_EQ(SubclassChildWindows(edit, 0), 1);
  EXPECT_NE(GetPropA(edit, "TRANSPARENT"), nullptr);
  EXPECT_EQ(GetPropA(combo, "EMBEDEDIT"), edit);
  HWND tabs = MakeControl("SysTabControl32", WS_CHILD | 0x200, top_, 2001);
  EXPECT_EQ(SubclassChildWindows(tabs, 0), 1);
  EXPECT_EQ(StyleOf(tabs) & 0x200, 0u);
  HWND otherTabs = MakeControl("SysTabControl32", WS_CHILD | 0x200, top_, 7);
  EXPECT_EQ(SubclassChildWindows(otherTabs, 0), 0);
  EXPECT_EQ(StyleOf(otherTabs), static_cast<DWORD>(WS_CHILD | 0x200));
  EXPECT_EQ(GetPropA(otherTabs, "QORWINDOWPARAM"), nullptr);
  EXPECT_EQ(SubclassChildWindows(top_, 0), 0);  // not a child
}

TEST_F(Subclassing, ASecondPassChangesNothingAndRemovalRestoresTheProcedure) {
  HWND label = MakeControl("Static", WS_CHILD, top_);
  HWND button = MakeControl("Button", WS_CHILD, top_);
  const auto own = reinterpret_cast<WNDPROC>(GetWindowLongPtrA(button, GWLP_WNDPROC));
  EnumChildWindows(top_, SubclassChildWindows, 0);
  const DWORD labelStyle = StyleOf(label);
  QORWINDOWPARAM* param = GetWindowParam(button);
  // Styles changed by hand after the first pass are left alone.
  SetWindowLongPtrA(label, GWL_STYLE, labelStyle | 0x1000);
  EnumChildWindows(top_, SubclassChildWindows, 0);
  EXPECT_EQ(StyleOf(label), labelStyle | 0x1000);
  EXPECT_EQ(GetWindowParam(button), param);
  EXPECT_EQ(param->previousProc, own);
  // The router passes messages on to the control's own procedure.
  SetWindowTextA(button, "ok");
  char text[8] = {};
  GetWindowTextA(button, text, sizeof text);
  EXPECT_STREQ(text, "ok");
  RemoveWindowParam(button);
  EXPECT_EQ(reinterpret_cast<WNDPROC>(GetWindowLongPtrA(button, GWLP_WNDPROC)), own);
}

}  // namespace
