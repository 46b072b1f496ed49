// A window taking its skin: caption styles from the window flags, the
// taskbar bit, the window's font, and the layer tooltip made only for a skin
// with tip texts.
#include "ui/window_skin.h"

#include "startup/dict.h"
#include "startup/skiff.h"
#include "startup/skinrecord.h"
#include "core/marshal.h"
#include "tests/ui/skin/skin_pictures.h"
#include "tests/testing/test_dir.h"
#include "ui/message_box_layout.h"
#include "ui/message_box_window.h"
#include "ui/window_procs.h"
#include "ui/skin/skin.h"
#include "ui/skin/skin_window_hooks.h"
#include "ui/window_records.h"

#include <gtest/gtest.h>
#include <plat/gdi.h>
#include <plat/tooltip.h>

#include <string>
#include <vector>

namespace window_skin_test {

// The first two bits are read from GWL_STYLE and kToolWindow from GWL_EXSTYLE, so they must not be
// mixed in one mask.
constexpr DWORD kMinimizeBox = 0x00020000u;
constexpr DWORD kMaximizeBox = 0x00010000u;
constexpr DWORD kToolWindow = 0x00000080u;

// Make gives a window its base window but applies no skin; a test then calls CreateToolTipWindow
// to do that and reads the styles, font and tooltip back. The windows are kept in windows_ so that
// TearDown can remove them even when an assertion ends the test early.
class WindowSkinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetDefinitionState();
    ResetSkinClasses();
    previous_ = SetSkinLoadClassProc(SkinLoadClass);
    ASSERT_TRUE(plat::RegisterToolTipClass());
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcA;
    // The redraw styles are set on purpose, so that the caption test can see them gone from the
    // class afterwards.
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpszClassName = "WindowSkinTestClass";
    RegisterClassExA(&wc);
  }
  // Windows go first, while the skin loader of the test is still in place; then the earlier loader
  // returns and the classes and definitions are cleared for the next test.
  void TearDown() override {
    for (HWND w : windows_) {
      // A test may have destroyed its window itself, as the tooltip test does.
      if (!IsWindow(w)) continue;
      RemoveWindowParam(w);
      DestroyWindow(w);
    }
    SetSkinLoadClassProc(previous_);
    ResetSkinClasses();
    ResetDefinitionState();
  }
  // Puts the "@define" line in front, so the body holds only the tab-indented lines below it. A
  // failed ASSERT here leaves only this helper, not the test that called it.
  void Define(const std::string& name, const std::string& body) {
    std::string text = "@define " + name + " as public\n" + body;
    ASSERT_EQ(1, ParseSkiffClasses(nullptr, text.c_str(), static_cast<DWORD>(text.size()), nullptr)) << text;
  }
  HWND Make(const char* skinClass, DWORD flags, SharedHandle<QORBASEWINDOW>* base) {
    // WS_CAPTION is WS_BORDER and WS_DLGFRAME together, so a test that finds these two clear knows
    // that they were taken away.
    HWND w = CreateWindowExA(0, "WindowSkinTestClass", "w", WS_POPUP | WS_CAPTION, 10, 10, 300, 200, nullptr,
                             nullptr, nullptr, nullptr);
    windows_.push_back(w);
    *base = CreateBaseWindow(w, skinClass, "Test", flags);
    return w;
  }
  DWORD Style(HWND w) { return static_cast<DWORD>(GetWindowLongPtrA(w, GWL_STYLE)); }

  SkinLoadClassProc previous_ = nullptr;
  std::vector<HWND> windows_;
};

TEST_F(WindowSkinTest, WindowWithoutBaseWindowIsLeftAlone) {
  // Created directly and not through Make, which would attach a base window.
  HWND w = CreateWindowExA(0, "WindowSkinTestClass", "w", WS_POPUP | WS_CAPTION, 0, 0, 50, 50, nullptr, nullptr,
                           nullptr, nullptr);
  windows_.push_back(w);
  EXPECT_FALSE(CreateToolTipWindow(w, "t", SharedHandle<QORBASESKIN>()));
  EXPECT_EQ(Style(w) & WS_CAPTION, WS_CAPTION);
}

TEST_F(WindowSkinTest, CaptionStylesFollowTheWindowFlags) {
  // All bits of present must be set and all bits of absent clear. Maximize brings the thick frame
  // with it, minimize alone does not, and resizable gives the frame without either box.
  const struct {
    DWORD flags;
    DWORD present;
    DWORD absent;
  } cases[] = {
      {QORWF_MINIMIZE | QORWF_MAXIMIZE, kMinimizeBox | kMaximizeBox | WS_THICKFRAME, WS_BORDER | WS_DLGFRAME},
      {QORWF_MINIMIZE, kMinimizeBox, kMaximizeBox | WS_THICKFRAME | WS_BORDER | WS_DLGFRAME},
      {QORWF_RESIZABLE, WS_THICKFRAME, kMinimizeBox | kMaximizeBox | WS_BORDER | WS_DLGFRAME},
      {0, 0, kMinimizeBox | kMaximizeBox | WS_THICKFRAME | WS_BORDER | WS_DLGFRAME},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    SharedHandle<QORBASEWINDOW> base;
    HWND w = Make("", c.flags, &base);
    ASSERT_TRUE(base.HasObject());
    ASSERT_TRUE(CreateToolTipWindow(w, "Janela", base->skin));
    // With flags 0 the present mask is 0 and this holds trivially; the absent mask then does the
    // checking.
    EXPECT_EQ(Style(w) & c.present, c.present);
    EXPECT_EQ(Style(w) & c.absent, 0u);
    EXPECT_NE(Style(w) & 0x00080000u, 0u);  // the system menu stays
    EXPECT_EQ(GetClassLongPtrA(w, GCL_STYLE) & (CS_HREDRAW | CS_VREDRAW), 0u);
  }
}

TEST_F(WindowSkinTest, TaskbarWindowsAreApplicationWindows) {
  SharedHandle<QORBASEWINDOW> base;
  HWND app = Make("", QORWF_TASKBAR, &base);
  ASSERT_TRUE(CreateToolTipWindow(app, "", base->skin));
  const DWORD appEx = static_cast<DWORD>(GetWindowLongPtrA(app, GWL_EXSTYLE));
  EXPECT_NE(appEx & WS_EX_APPWINDOW, 0u);
  EXPECT_EQ(appEx & kToolWindow, 0u);
  // The same handle is reused here, so base now refers to the second window's base window.
  HWND tool = Make("", 0, &base);
  ASSERT_TRUE(CreateToolTipWindow(tool, "", base->skin));
  const DWORD toolEx = static_cast<DWORD>(GetWindowLongPtrA(tool, GWL_EXSTYLE));
  EXPECT_EQ(toolEx & WS_EX_APPWINDOW, 0u);
  EXPECT_NE(toolEx & kToolWindow, 0u);
}

TEST_F(WindowSkinTest, SkinWithoutTipsMakesNoTooltip) {
  Define("#semdica", "\tlayer1\n\t\tname: close\n\tlayer2\n\t\tname: title\n");
  SharedHandle<QORBASEWINDOW> base;
  HWND w = Make("#semdica", 0, &base);
  ASSERT_TRUE(base->skin.HasObject());
  EXPECT_EQ(base->skin->layerCount, 2);
  ASSERT_TRUE(CreateToolTipWindow(w, "", base->skin));
  EXPECT_EQ(base->toolTip, nullptr);
  // Searches by class among all top-level windows, so a tooltip that was made but not stored in
  // the base window would be found too.
  EXPECT_EQ(FindWindowA(TOOLTIPS_CLASSA, nullptr), nullptr);
}

TEST_F(WindowSkinTest, LayerTipsMakeOneOwnedTooltipWithTheWindowAsTool) {
  Define("#comdica",
         "\tlayer1\n\t\tname: close\n\t\thit\n\t\t\taction: close\n\t\t\ttip: Fechar\n"
         "\tlayer2\n\t\tname: title\n");
  SharedHandle<QORBASEWINDOW> base;
  HWND w = Make("#comdica", QORWF_MINIMIZE, &base);
  ASSERT_TRUE(SkinHasLayerTips(base->skin.get()));
  ASSERT_TRUE(CreateToolTipWindow(w, "", base->skin));
  HWND tip = base->toolTip;
  ASSERT_NE(tip, nullptr);
  // An owned window is destroyed with its owner, which the end of this test relies on.
  EXPECT_EQ(GetWindow(tip, GW_OWNER), w);
  EXPECT_NE(GetWindowLongPtrA(tip, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
  ASSERT_EQ(SendMessageA(tip, TTM_GETTOOLCOUNT, 0, 0), 1);
  TOOLINFOA ti{};
  ti.cbSize = sizeof ti;
  ASSERT_TRUE(SendMessageA(tip, TTM_ENUMTOOLSA, 0, reinterpret_cast<LPARAM>(&ti)));
  // TTF_IDISHWND makes uId a window handle, and TTF_SUBCLASS lets the tooltip watch that window's
  // mouse messages itself.
  EXPECT_EQ(ti.uFlags, TTF_IDISHWND | TTF_SUBCLASS);
  EXPECT_EQ(ti.hwnd, w);
  EXPECT_EQ(ti.uId, reinterpret_cast<UINT_PTR>(w));
  // The text is requested through a notification each time, so a single tool can show a different
  // tip for each layer.
  EXPECT_EQ(ti.lpszText, LPSTR_TEXTCALLBACKA);
  EXPECT_EQ(SendMessageA(tip, TTM_GETDELAYTIME, TTDT_INITIAL, 0), 600);
  EXPECT_EQ(SendMessageA(tip, TTM_GETMAXTIPWIDTH, 0, 0), 1920);
  // Applying the skin again keeps the one tooltip.
  ASSERT_TRUE(CreateToolTipWindow(w, "", base->skin));
  EXPECT_EQ(base->toolTip, tip);
  RemoveWindowParam(w);
  DestroyWindow(w);
  EXPECT_FALSE(IsWindow(tip));
}

TEST_F(WindowSkinTest, WindowFontTakesTheGuiFontHeightAndTheTitleFace) {
  Define("#fonte", "\ttitle\n\t\tfont\n\t\t\tface: Courier New\n\tlayer1\n\t\tname: a\n");
  SharedHandle<QORBASEWINDOW> base;
  HWND w = Make("#fonte", 0, &base);
  ASSERT_TRUE(CreateToolTipWindow(w, "", base->skin));
  ASSERT_NE(base->fonts[0], nullptr);
  LOGFONTA lf{};
  ASSERT_NE(GetObjectA(base->fonts[0], sizeof lf, &lf), 0);
  HDC dc = GetDC(nullptr);
  HGDIOBJ old = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
  TEXTMETRICA tm{};
  GetTextMetricsA(dc, &tm);
  SelectObject(dc, old);
  // A negative lfHeight asks for a character height, not a cell height. The GUI font's full cell
  // height is used for it: a tmHeight of 13 gives -13.
  EXPECT_EQ(lf.lfHeight, -tm.tmHeight);
  EXPECT_EQ(lf.lfWeight, 400);
  EXPECT_STREQ(base->skin->titleFont.face.c_str(), "Courier New");
  EXPECT_STREQ(lf.lfFaceName, "Courier New");
}

TEST_F(WindowSkinTest, WindowImageKeepsThePictureUntilReleased) {
  QORInstallSkinWindowHooks();
  const std::string pic = qorhs::testing::TestFile("window_image.png");
  skin_pictures::WriteFile(pic, skin_pictures::MakePng(21, 13, [](int, int) { return 0xFF336699u; }));
  SharedHandle<QORBASEWINDOW> base;
  HWND w = Make("", 0, &base);
  // Counted after Make, so the blocks of the window itself are already in the baseline and only
  // the image's block shows as a difference.
  const size_t blocks = LiveMarshalBlockCount();
  int width = -1, height = -1;
  EXPECT_EQ(LoadWindowImage(w, pic.c_str(), &width, &height), TRUE);
  EXPECT_EQ(width, 21);
  EXPECT_EQ(height, 13);
  EXPECT_NE(GetPropA(w, "TRANSPARENT"), nullptr);
  EXPECT_NE(GetPropA(w, "QORIMAGE::MARSHAL"), nullptr);
  // A second image replaces the first one's hold.
  EXPECT_EQ(LoadWindowImage(w, pic.c_str(), &width, &height), TRUE);
  EXPECT_EQ(LiveMarshalBlockCount(), blocks + 1);
  ReleaseWindowImage(w);
  // A second release finds nothing to free and must not lower the block count again.
  ReleaseWindowImage(w);
  EXPECT_EQ(GetPropA(w, "QORIMAGE::MARSHAL"), nullptr);
  EXPECT_EQ(LiveMarshalBlockCount(), blocks);
  // A picture that is not there loads nothing.
  EXPECT_EQ(LoadWindowImage(w, qorhs::testing::TestFile("missing.png").c_str(), &width, &height), FALSE);
  // The sizes still held 21 and 13 from the load before, so a failed load has to write the zeros.
  EXPECT_EQ(width, 0);
  EXPECT_EQ(height, 0);
  EXPECT_EQ(GetPropA(w, "QORIMAGE::MARSHAL"), nullptr);
}

TEST_F(WindowSkinTest, BoxTextsAreMeasuredAsMarkup) {
  QORInstallSkinWindowHooks();
  // The setter returns the procedure it replaces; setting null and then putting the result back is
  // how the test reads the installed one.
  const QORMessageBoxMeasureProc measure = QORSetMessageBoxMeasureProc(nullptr);
  QORSetMessageBoxMeasureProc(measure);
  ASSERT_NE(measure, nullptr);
  const SIZE one = measure("Sim", 0);
  EXPECT_GT(one.cx, 0);
  EXPECT_GT(one.cy, 0);
  // A line break gives a second line; tags take no room.
  const SIZE two = measure("Sim\nSim", 0);
  EXPECT_EQ(two.cx, one.cx);
  // One pixel of slack allows for rounding: if one line is 16 high, two must be at least 31.
  EXPECT_GE(two.cy, 2 * one.cy - 1);
  EXPECT_EQ(measure("[b][/b]Sim", 0).cx, one.cx);
  // A width limit wraps a long text into more lines within it.
  const std::string words = "uma frase bastante longa que ocupa muitas palavras seguidas";
  const SIZE wide = measure(words.c_str(), 0);
  const SIZE wrapped = measure(words.c_str(), wide.cx / 3);
  EXPECT_LE(wrapped.cx, wide.cx / 3);
  // A third of the one-line width needs at least three lines, since breaks between words can only
  // waste room.
  EXPECT_GE(wrapped.cy, 3 * wide.cy - 1);
  EXPECT_EQ(measure("", 0).cx, 0);
}

TEST_F(WindowSkinTest, SkinnedMessageBoxGetsATooltipOnlyForLayerTips) {
  QORRegisterWindowClasses(nullptr, DefWindowProcA);
  for (bool tips : {false, true}) {
    std::string body = "\tlayer1\n\t\tname: close\n";
    // These lines continue layer1, because their indentation places the hit block inside it.
    if (tips) body += "\t\thit\n\t\t\ttip: Fechar\n";
    Define("#messagebox", body);
    auto* r = new QORMESSAGEBOX;
    r->text = "Dica";
    r->type = 0x2000;
    // Modeless, so the call returns while the box is open and the test can inspect it.
    r->options = kMessageBoxOptionModeless;
    HWND box = OpenMessageBoxWindow(r);
    ASSERT_NE(box, nullptr);
    SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(box);
    ASSERT_TRUE(base.HasObject());
    ASSERT_TRUE(base->skin.HasObject());
    EXPECT_EQ(base->toolTip != nullptr, tips);
    if (tips) {
      char cls[32] = {};
      GetClassNameA(base->toolTip, cls, sizeof cls);
      EXPECT_STREQ(cls, TOOLTIPS_CLASSA);
    }
    // The skin draws the frame: no system caption.
    EXPECT_EQ(GetWindowLongPtrA(box, GWL_STYLE) & WS_CAPTION, 0);
    // The test gives up its own hold on the base window before the box is destroyed.
    base.Release();
    DestroyWindow(box);
    // Cleared inside the loop so that the second pass can define "#messagebox" again with the
    // other body.
    ResetSkinClasses();
    ResetDefinitionState();
  }
  // Comes after the last box is destroyed, as a window class cannot be unregistered while a window
  // of it exists.
  QORUnregisterWindowClasses(nullptr);
}

}  // namespace window_skin_test
