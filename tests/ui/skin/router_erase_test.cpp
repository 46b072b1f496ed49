// The router's background erase of transparent windows, checked by pixels:
// a transparent child shows the skin behind it, a transparent tree its
// behaviour's background colour (or the skin behind it without one) and
// its simulated scroll bar is repainted.
#include "ui/router.h"

#include "startup/skinrecord.h"
#include "tests/ui/skin/skin_pictures.h"
#include "ui/skin/skin_window_hooks.h"
#include "ui/tree_items.h"
#include "ui/tree_view_object.h"
#include "ui/window_procs.h"
#include "ui/window_records.h"

#include <gtest/gtest.h>
#include <plat/gdi.h>
#include <plat/stdctl.h>
#include <plat/treeview.h>
#include <plat/user.h>

#include <cstdint>
#include <string>
#include <vector>

namespace router_erase_test {

constexpr uint32_t kWhite = 0xFFFFFFu;

LRESULT ErasePlainProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

// A skin of one vector layer of the colour.
SharedHandle<QORBASESKIN> ColourSkin(DWORD color) {
  SharedHandle<QORBASESKIN> skin(new QORBASESKIN);
  skin->layerCount = 1;
  SkinLayer& l = skin->layers[0];
  l.present = 1;
  l.type = 3;
  l.stateFrames = 1;
  skin->Colors(0, 0).back = color;
  skin->defaultSet.flags[0] = kSetListed;
  return skin;
}

// The tree's behaviour, as far as the erase reads it: its styles.
class StyleLink final : public TreeViewBehaviorLink {
 public:
  ControlEventSink* Sink() override { return nullptr; }
  const TreeStyle* Style() override { return &style; }
  int Compare(HWND, const std::string&, const std::string&, const std::string&) override { return 0; }
  bool IsImageList(IUnknown*) override { return false; }
  TreeStyle style;
};

class RouterErase : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = ErasePlainProc;
    wc.lpszClassName = "RouterEraseTestWindow";
    RegisterClassExA(&wc);
    plat::RegisterStandardControlClasses();
    plat::RegisterTreeViewControlClass();
    QORInstallSkinWindowHooks();
  }
  void TearDown() override {
    for (HWND w : windows_) {
      TreeViewSetBehavior(w, nullptr);
      RemoveWindowParam(w);
      DestroyWindow(w);
    }
  }
  HWND Routed(const char* cls, DWORD style, RECT at, HWND parent, const SharedHandle<QORBASESKIN>& skin) {
    HWND w = CreateWindowExA(0, cls, "", style | WS_VISIBLE, at.left, at.top, at.right - at.left,
                             at.bottom - at.top, parent, nullptr, nullptr, nullptr);
    EXPECT_NE(w, nullptr);
    QORWINDOWPARAM* param = GetWindowParam(w);
    param->skin = skin;
    param->previousProc =
        reinterpret_cast<WNDPROC>(SetWindowLongPtrA(w, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(ContainerWindowRouter)));
    windows_.insert(windows_.begin(), w);
    return w;
  }
  uint32_t Erased(HWND w, int x, int y) {
    skin_pictures::WhiteCanvas p(40, 20);
    EXPECT_EQ(SendMessageA(w, WM_ERASEBKGND, reinterpret_cast<WPARAM>(p.dc()), 0), 1);
    return p.At(x, y);
  }
  std::vector<HWND> windows_;
};

TEST_F(RouterErase, ATransparentChildShowsTheSkinBehindIt) {
  HWND parent = Routed("RouterEraseTestWindow", WS_POPUP, RECT{100, 100, 200, 160}, nullptr, ColourSkin(0xFFFF0000u));
  HWND child = Routed("RouterEraseTestWindow", WS_CHILD, RECT{20, 10, 60, 30}, parent, SharedHandle<QORBASESKIN>());
  // Without the mark the erase is the window's own (which draws nothing here).
  EXPECT_EQ(SendMessageA(child, WM_ERASEBKGND, 0, 0), 0);
  SetPropA(child, "TRANSPARENT", reinterpret_cast<HANDLE>(1));
  EXPECT_EQ(Erased(child, 20, 10), 0xFF0000u);
  // A transparent child with a skin of its own shows that skin.
  HWND skinned = Routed("RouterEraseTestWindow", WS_CHILD, RECT{20, 10, 60, 30}, parent, ColourSkin(0xFF0000FFu));
  SetPropA(skinned, "TRANSPARENT", reinterpret_cast<HANDLE>(1));
  EXPECT_EQ(Erased(skinned, 20, 10), 0x0000FFu);
}

TEST_F(RouterErase, ATransparentTreeShowsItsBackgroundAndRepaintsItsBar) {
  HWND parent = Routed("RouterEraseTestWindow", WS_POPUP, RECT{100, 100, 200, 160}, nullptr, ColourSkin(0xFFFF0000u));
  HWND tree = Routed(WC_TREEVIEWA, WS_CHILD, RECT{0, 0, 40, 20}, parent, SharedHandle<QORBASESKIN>());
  HWND bar = CreateWindowExA(0, WC_STATICA, "", WS_CHILD | WS_VISIBLE, 40, 0, 8, 20, parent,
                             reinterpret_cast<HMENU>(static_cast<UINT_PTR>(3000)), nullptr, nullptr);
  windows_.insert(windows_.begin(), bar);
  SetPropA(tree, "TRANSPARENT", reinterpret_cast<HANDLE>(1));
  StyleLink link;
  TreeViewSetBehavior(tree, &link);
  // Without a "color-back" the skin behind the tree shows.
  ValidateRect(bar, nullptr);
  EXPECT_EQ(Erased(tree, 20, 10), 0xFF0000u);
  EXPECT_TRUE(GetUpdateRect(bar, nullptr, FALSE));
  ParseColorBlock("#00ff00", &link.style.back);
  EXPECT_EQ(Erased(tree, 20, 10), 0x00FF00u);
  // A tree without a behaviour draws nothing.
  TreeViewSetBehavior(tree, nullptr);
  EXPECT_EQ(Erased(tree, 20, 10), kWhite);
}

}  // namespace router_erase_test
