// Tips made, filled, placed, clicked and ended by a real page.
#include "htmlhost/members/tip_members.h"

#include "script/handle_object.h"
#include "ui/window_records.h"

#include <plat/dialog.h>
#include <plat/display.h>
#include <plat/gdi.h>
#include <plat/tooltip.h>
#include <plat/user.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/htmlhost/container_fixture.h"

namespace {
namespace tip_members_test {

const char kPage[] =
    "<html><script>\n"
    "var clicks = [];\n"
    "function QOROnToolTipClick(ibc, tip) { clicks.push(tip.Id); }\n"
    "</script><body><p>tips</p></body></html>";

// The title messages a tip window receives (icon, title).
std::vector<std::pair<int, std::string>>* g_titles = nullptr;
WNDPROC g_tipProc = nullptr;
LRESULT TitleSpy(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_USER + 32 && g_titles != nullptr) {
    g_titles->emplace_back(static_cast<int>(wParam), reinterpret_cast<const char*>(lParam));
  }
  return CallWindowProcA(g_tipProc, hwnd, msg, wParam, lParam);
}

class TipMembersTest : public PageHostTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartHost("qtips"));
    // Start-up registers the common controls with the container's classes.
    ASSERT_TRUE(plat::RegisterToolTipClass());
    w_ = OpenPage("tips", WritePage(kPage));
    ASSERT_NE(w_, nullptr);
  }
  void TearDown() override {
    g_titles = nullptr;
    if (w_ != nullptr) DestroyWindow(w_);
    StopBrowser();
    StopHost();
  }
  // String(expr) in the page; "threw" when it throws.
  std::string Run(const std::string& expr) {
    return RunAndRead(w_, u"window.__r = 'threw'; window.__r = String(" + Wide(expr) + u");");
  }
  // Makes a tip into the page's global "tip"; its window.
  HWND MakeTip(int flags) {
    const std::string list = Run("(tipList = new VBArray(external.QORCreateTip(" + std::to_string(flags) +
                                 ")).toArray()).length");
    if (list != "2" || Run("tipList[0]") != "0") {
      ADD_FAILURE() << "QORCreateTip gave " << Run("String(external.QORCreateTip(0))");
      return nullptr;
    }
    const std::string id = Run("(tip = tipList[1]).Id");
    HWND tip = reinterpret_cast<HWND>(static_cast<UINT_PTR>(std::stoul(id)));
    char cls[64] = {};
    GetClassNameA(tip, cls, sizeof cls);
    return std::string(cls) == TOOLTIPS_CLASSA ? tip : nullptr;
  }

  HWND w_ = nullptr;
};

TEST_F(TipMembersTest, ATipShowsItsIconTitleAndTextAtTheCursor) {
  HWND tip = MakeTip(0);
  ASSERT_NE(tip, nullptr);
  EXPECT_TRUE(GetWindowLongPtrA(tip, GWL_EXSTYLE) & WS_EX_TOPMOST);
  EXPECT_EQ(static_cast<DWORD>(GetWindowLongPtrA(tip, GWL_STYLE)) & (TTS_NOPREFIX | TTS_ALWAYSTIP | TTS_BALLOON),
            TTS_NOPREFIX | TTS_ALWAYSTIP);
  EXPECT_EQ(SendMessageA(tip, TTM_GETTOOLCOUNT, 0, 0), 1);
  std::vector<std::pair<int, std::string>> titles;
  g_titles = &titles;
  g_tipProc = reinterpret_cast<WNDPROC>(SetWindowLongPtrA(tip, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(TitleSpy)));
  ASSERT_TRUE(SetCursorPos(120, 90));
  EXPECT_FALSE(IsWindowVisible(tip));
  EXPECT_EQ(Run("new VBArray(external.QORShowTip(tip, 'warning, Disk full', 'Free some space', -1, -1)).toArray()"),
            "0");
  ASSERT_EQ(titles.size(), 1u);
  EXPECT_EQ(titles[0], std::make_pair(2, std::string("Disk full")));
  EXPECT_TRUE(IsWindowVisible(tip));
  RECT r{};
  GetWindowRect(tip, &r);
  EXPECT_EQ(r.left, 120);
  EXPECT_EQ(r.top, 90);
  char text[64] = {};
  TOOLINFOA tool{};
  tool.cbSize = sizeof tool;
  ASSERT_TRUE(SendMessageA(tip, TTM_ENUMTOOLSA, 0, reinterpret_cast<LPARAM>(&tool)));
  tool.lpszText = text;
  SendMessageA(tip, TTM_GETTEXTA, sizeof text, reinterpret_cast<LPARAM>(&tool));
  EXPECT_STREQ(text, "Free some space");
  EXPECT_EQ(tool.uFlags & TTF_TRACK, TTF_TRACK);

  // Given coordinates place it; a heading without an icon word is all title.
  EXPECT_EQ(Run("new VBArray(external.QORShowTip(tip, 'Plain, title', 'x', 300, 40, 200)).toArray()"), "0");
  GetWindowRect(tip, &r);
  EXPECT_EQ(r.left, 300);
  EXPECT_EQ(r.top, 40);
  ASSERT_EQ(titles.size(), 2u);
  EXPECT_EQ(titles[1], std::make_pair(0, std::string("Plain, title")));
  EXPECT_EQ(SendMessageA(tip, TTM_GETMAXTIPWIDTH, 0, 0), 200);

  EXPECT_EQ(Run("new VBArray(external.QORHideTip(tip)).toArray()"), "0");
  EXPECT_FALSE(IsWindowVisible(tip));
  EXPECT_EQ(Run("new VBArray(external.QORDestroyTip(tip)).toArray()"), "0");
  EXPECT_FALSE(IsWindow(tip));
  // The handle of a destroyed tip, and other objects, give [] (undefined).
  for (const char* call : {"external.QORShowTip(tip, 't', 'x', 1, 1)", "external.QORHideTip(tip)",
                           "external.QORDestroyTip(tip)", "external.QORHideTip({})"}) {
    EXPECT_EQ(Run(call), "undefined") << call;
  }
}

TEST_F(TipMembersTest, AClickOnATipReachesThePage) {
  HWND tip = MakeTip(1);
  ASSERT_NE(tip, nullptr);
  EXPECT_TRUE(GetWindowLongPtrA(tip, GWL_STYLE) & TTS_BALLOON);
  EXPECT_EQ(Run("new VBArray(external.QORShowTip(tip, 'info, Saved', 'Done', 10, 10)).toArray()"), "0");
  EXPECT_EQ(SendMessageA(tip, WM_MOUSEACTIVATE, 0, 0), MA_NOACTIVATEANDEAT);
  SendMessageA(tip, WM_LBUTTONDOWN, MK_LBUTTON, 0);
  SendMessageA(tip, WM_LBUTTONUP, 0, 0);
  Pump();
  EXPECT_EQ(Run("clicks.join(',')"), Run("tip.Id"));
}

// With flag 0x20 a release inside the tip (the point moved 5 pixels up and
// left still in it) hides the tip and reaches no script; one within 5 pixels
// of the left or top edge leaves it. Without the flag every release fires
// QOROnToolTipClick and the tip stays.
TEST_F(TipMembersTest, FlagTwentyClicksHideTheTipInsteadOfReachingThePage) {
  struct Case {
    int flags;
    int dx, dy;  // the release point from the tip's top-left corner
    bool hidden;
  } cases[] = {
      {0x20, 20, 10, true},  {0x20, 5, 5, true},   {0x20, 4, 10, false},
      {0x20, 20, 4, false},  {0, 20, 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.flags << " at " << c.dx << "," << c.dy);
    HWND tip = MakeTip(c.flags);
    ASSERT_NE(tip, nullptr);
    Run("clicks = []");
    ASSERT_EQ(Run("new VBArray(external.QORShowTip(tip, 'Plain', 'uma dica longa', 10, 10)).toArray()"), "0");
    ASSERT_TRUE(IsWindowVisible(tip));
    RECT r{};
    GetWindowRect(tip, &r);
    ASSERT_GT(r.right - r.left, 25);
    ASSERT_GT(r.bottom - r.top, 12);
    ASSERT_TRUE(SetCursorPos(r.left + c.dx, r.top + c.dy));
    for (UINT up : {WM_LBUTTONUP, WM_RBUTTONUP}) {
      SendMessageA(tip, up == WM_LBUTTONUP ? WM_LBUTTONDOWN : WM_RBUTTONDOWN, 0, 0);
      SendMessageA(tip, up, 0, 0);
    }
    Pump();
    EXPECT_EQ(IsWindowVisible(tip) == FALSE, c.hidden);
    const std::string id = Run("tip.Id");
    EXPECT_EQ(Run("clicks.join(',')"), c.flags == 0 ? id + "," + id : "");
    Run("tip.Close()");
  }
}

// A press on, or the activation of, a container window hides the tips that track.
TEST_F(TipMembersTest, ContainerWindowPressesHideTrackingTips) {
  HWND tip = MakeTip(0);
  ASSERT_NE(tip, nullptr);
  struct Case {
    UINT message;
    WPARAM wParam;
  } cases[] = {{WM_LBUTTONDOWN, MK_LBUTTON}, {WM_ACTIVATE, WA_ACTIVE}};
  for (const Case& c : cases) {
    EXPECT_EQ(Run("new VBArray(external.QORShowTip(tip, 'Plain', 'x', 10, 10)).toArray()"), "0");
    ASSERT_TRUE(IsWindowVisible(tip));
    SendMessageA(w_, c.message, c.wParam, 0);
    EXPECT_FALSE(IsWindowVisible(tip)) << c.message;
    SendMessageA(w_, WM_LBUTTONUP, 0, 0);
  }
}

TEST_F(TipMembersTest, ClosingTheHandleRemovesTheTip) {
  HWND tip = MakeTip(0);
  ASSERT_NE(tip, nullptr);
  const LONG handles = QORHandleTableCount();
  Run("tip.Close()");
  EXPECT_FALSE(IsWindow(tip));
  EXPECT_EQ(QORHandleTableCount(), handles - 1);
  EXPECT_EQ(Run("external.QORShowTip(tip, 't', 'x', 1, 1)"), "undefined");
}

// A tip takes its colours from the skin of the window that made it, unless
// made with flag 2; a colour the skin leaves unset keeps the tip's own.
TEST_F(TipMembersTest, TipColoursComeFromTheWindowSkin) {
  HWND plain = MakeTip(2);
  ASSERT_NE(plain, nullptr);
  const auto ownBack = static_cast<COLORREF>(SendMessageA(plain, TTM_GETTIPBKCOLOR, 0, 0));
  const auto ownText = static_cast<COLORREF>(SendMessageA(plain, TTM_GETTIPTEXTCOLOR, 0, 0));
  Run("plainTip = tip");

  QORWINDOWPARAM* param = GetWindowParam(w_);
  ASSERT_NE(param, nullptr);
  const SharedHandle<QORBASESKIN> previous = param->skin;
  SharedHandle<QORBASESKIN> skin(new QORBASESKIN());
  skin->layerCount = 1;
  skin->layers[0].stateFrames = 3;
  param->skin = skin;
  HWND tip = MakeTip(0);
  ASSERT_NE(tip, nullptr);

  const struct Case {
    const char* name;
    DWORD back;          // ARGB of state 0
    DWORD fore;          // ARGB of state 0
    DWORD disabledFore;  // ARGB of the last state
    bool enabled;
    COLORREF shownBack;
    COLORREF shownText;
  } cases[] = {
      {"enabled", 0xFF102030u, 0xFF405060u, 0xFF0A0B0Cu, true, 0x302010u, 0x605040u},
      {"disabled", 0xFF102030u, 0xFF405060u, 0xFF0A0B0Cu, false, 0x302010u, 0x0C0B0Au},
      {"unset back", 0u, 0x80112233u, 0u, true, 0x302010u, 0x332211u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    skin->Colors(0, 0).back = c.back;
    skin->Colors(0, 0).fore = c.fore;
    skin->Colors(0, 2).fore = c.disabledFore;
    EnableWindow(w_, c.enabled ? TRUE : FALSE);
    EXPECT_EQ(Run("new VBArray(external.QORShowTip(tip, 'Heads up', 'x', 5, 5)).toArray()"), "0");
    EXPECT_EQ(static_cast<COLORREF>(SendMessageA(tip, TTM_GETTIPBKCOLOR, 0, 0)), c.shownBack);
    EXPECT_EQ(static_cast<COLORREF>(SendMessageA(tip, TTM_GETTIPTEXTCOLOR, 0, 0)), c.shownText);
  }
  EnableWindow(w_, TRUE);
  // Made with flag 2, the tip keeps its own colours under the same skin.
  EXPECT_EQ(Run("new VBArray(external.QORShowTip(plainTip, 'Heads up', 'x', 5, 5)).toArray()"), "0");
  EXPECT_EQ(static_cast<COLORREF>(SendMessageA(plain, TTM_GETTIPBKCOLOR, 0, 0)), ownBack);
  EXPECT_EQ(static_cast<COLORREF>(SendMessageA(plain, TTM_GETTIPTEXTCOLOR, 0, 0)), ownText);
  param->skin = previous;
}

// The tip window's pixels on the composed screen, row by row.
std::vector<uint32_t> TipPixels(HWND tip, int* width) {
  RECT r{};
  GetWindowRect(tip, &r);
  *width = r.right - r.left;
  return plat::display::Current().Compose(plat::display::Rect{r.left, r.top, r.right, r.bottom});
}

TEST_F(TipMembersTest, FlagFortyDrawsACloseMarkAtTheRight) {
  std::vector<uint32_t> shown[2];
  int width = 0;
  for (int i = 0; i < 2; ++i) {
    HWND tip = MakeTip(i == 0 ? 0 : 0x40);
    ASSERT_NE(tip, nullptr);
    EXPECT_EQ(Run("new VBArray(external.QORShowTip(tip, 'Aviso', 'Uma dica bastante longa', 50, 50)).toArray()"),
              "0");
    InvalidateRect(tip, nullptr, TRUE);
    SendMessageA(tip, WM_PAINT, 0, 0);
    shown[i] = TipPixels(tip, &width);
    Run("external.QORDestroyTip(tip)");
  }
  ASSERT_EQ(shown[0].size(), shown[1].size());
  ASSERT_GT(width, 0);
  // The two tips differ only by the mark, in the right part of the tip.
  int changed = 0;
  for (size_t i = 0; i < shown[0].size(); ++i) {
    if ((shown[0][i] & 0xFFFFFFu) == (shown[1][i] & 0xFFFFFFu)) continue;
    ++changed;
    EXPECT_GT(static_cast<int>(i % static_cast<size_t>(width)), width / 2) << i;
  }
  EXPECT_GT(changed, 0);
}

}  // namespace tip_members_test
}  // namespace
