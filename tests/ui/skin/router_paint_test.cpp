// The router's painting of skinned windows, checked by pixels: the skin in
// one buffer for WM_PAINT and WM_PRINTCLIENT, the parent's skin behind a
// transparent child, a skinned edit's frame around its content, and the
// windows the router leaves alone or only validates.
#include "ui/router.h"

#include "startup/skinrecord.h"
#include "tests/ui/skin/skin_pictures.h"
#include "ui/skin/skin_window_hooks.h"
#include "ui/menu_records.h"
#include "ui/menu_window.h"
#include "ui/window_procs.h"
#include "ui/window_records.h"

#include <gtest/gtest.h>
#include <plat/gdi.h>
#include <plat/gdiplus.h>
#include <plat/header.h>
#include <plat/heap.h>
#include <plat/stdctl.h>
#include <plat/testing/display.h>
#include <plat/testing/user.h>
#include <plat/thread.h>
#include <plat/user.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace router_paint_test {

using skin_pictures::MakeDib;
using skin_pictures::PixelAt;

constexpr uint32_t kWhite = 0xFFFFFFu;
constexpr DWORD kRed = 0xFFFF0000u, kBlue = 0xFF0000FFu;

LRESULT PlainProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

using Picture = skin_pictures::WhiteCanvas;

// A skin of one vector layer of the colour inside the paddings.
SharedHandle<QORBASESKIN> LayerSkin(DWORD color, RECT paddings) {
  SharedHandle<QORBASESKIN> skin(new QORBASESKIN);
  skin->layerCount = 1;
  SkinLayer& l = skin->layers[0];
  l.present = 1;
  l.type = 3;
  l.stateFrames = 1;
  skin->Colors(0, 0).back = color;
  skin->defaultSet.flags[0] = kSetListed;
  skin->defaultSet.paddings[0] = paddings;
  return skin;
}

class RouterPaint : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = PlainProc;
    wc.lpszClassName = "RouterPaintTestWindow";
    RegisterClassExA(&wc);
    plat::RegisterStandardControlClasses();
    QORInstallSkinWindowHooks();
  }
  void TearDown() override {
    for (HWND w : windows_) {
      RemoveWindowParam(w);
      DestroyWindow(w);
    }
  }
  // A window subclassed with the router, holding the skin in its record.
  HWND Routed(const char* cls, DWORD style, RECT at, HWND parent, const SharedHandle<QORBASESKIN>& skin) {
    HWND w = CreateWindowExA(0, cls, "", style | WS_VISIBLE, at.left, at.top, at.right - at.left,
                             at.bottom - at.top, parent, nullptr, nullptr, nullptr);
    EXPECT_NE(w, nullptr);
    QORWINDOWPARAM* param = GetWindowParam(w);
    param->skin = skin;
    param->previousProc =
        reinterpret_cast<WNDPROC>(SetWindowLongPtrA(w, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(ContainerWindowRouter)));
    windows_.insert(windows_.begin(), w);  // children go first
    return w;
  }
  std::vector<HWND> windows_;
};

TEST_F(RouterPaint, PrintClientDrawsTheSkin) {
  HWND w = Routed("RouterPaintTestWindow", WS_POPUP, RECT{100, 100, 160, 140}, nullptr,
                  LayerSkin(kRed, RECT{10, 10, 10, 10}));
  Picture p(60, 40);
  EXPECT_EQ(SendMessageA(w, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(p.dc()), PRF_CLIENT), 1);
  EXPECT_EQ(p.At(30, 20), 0xFF0000u);
  EXPECT_EQ(p.At(5, 5), kWhite);  // what the DC held stays outside the layer
}

TEST_F(RouterPaint, PaintMessageReachesTheWindowSurface) {
  HWND w = Routed("RouterPaintTestWindow", WS_POPUP, RECT{100, 100, 160, 140}, nullptr,
                  LayerSkin(kBlue, RECT{0, 0, 0, 0}));
  InvalidateRect(w, nullptr, TRUE);
  UpdateWindow(w);
  EXPECT_FALSE(GetUpdateRect(w, nullptr, FALSE));  // validated
  Picture p(60, 40);
  HDC dc = GetDC(w);
  BitBlt(p.dc(), 0, 0, 60, 40, dc, 0, 0, SRCCOPY);
  ReleaseDC(w, dc);
  EXPECT_EQ(p.At(30, 20), 0x0000FFu);
  EXPECT_EQ(p.At(2, 2), 0x0000FFu);
}

TEST_F(RouterPaint, TransparentChildShowsTheParentsSkinBehindItsOwn) {
  HWND parent = Routed("RouterPaintTestWindow", WS_POPUP, RECT{100, 100, 200, 160}, nullptr,
                       LayerSkin(kRed, RECT{0, 0, 0, 0}));
  // The child's own layer covers only its right half.
  HWND child = Routed("RouterPaintTestWindow", WS_CHILD, RECT{20, 10, 60, 30}, parent,
                      LayerSkin(kBlue, RECT{20, 0, 0, 0}));
  Picture plain(40, 20);
  SendMessageA(child, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(plain.dc()), PRF_CLIENT);
  EXPECT_EQ(plain.At(5, 10), kWhite);
  EXPECT_EQ(plain.At(30, 10), 0x0000FFu);
  SetPropA(child, "TRANSPARENT", reinterpret_cast<HANDLE>(1));
  Picture shown(40, 20);
  SendMessageA(child, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(shown.dc()), PRF_CLIENT);
  EXPECT_EQ(shown.At(5, 10), 0xFF0000u);
  EXPECT_EQ(shown.At(30, 10), 0x0000FFu);
  RemovePropA(child, "TRANSPARENT");
}

TEST_F(RouterPaint, SkinnedEditsAndCombosKeepTheirContentInsideTheMargins) {
  HWND parent = Routed("RouterPaintTestWindow", WS_POPUP, RECT{100, 100, 200, 160}, nullptr,
                       SharedHandle<QORBASESKIN>());
  SharedHandle<QORBASESKIN> skin = LayerSkin(kRed, RECT{0, 0, 0, 0});
  skin->framePresent = 1;
  skin->frame.work.area = RECT{3, 3, 3, 3};
  for (const char* cls : {"EDIT", "COMBOBOX"}) {
    HWND control = Routed(cls, WS_CHILD, RECT{10, 10, 50, 30}, parent, skin);
    Picture p(40, 20);
    SendMessageA(control, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(p.dc()), PRF_CLIENT);
    EXPECT_EQ(p.At(1, 1), 0xFF0000u) << cls;
    EXPECT_EQ(p.At(38, 18), 0xFF0000u) << cls;
    EXPECT_NE(p.At(20, 10), 0xFF0000u) << cls;  // the control's own content area
  }
}

TEST_F(RouterPaint, WindowsTheRouterDoesNotDraw) {
  HWND w = Routed("RouterPaintTestWindow", WS_POPUP, RECT{100, 100, 160, 140}, nullptr,
                  LayerSkin(kRed, RECT{0, 0, 0, 0}));
  struct Case {
    const char* mark;
    LRESULT answer;
  };
  // "PAINTING::DEFAULT" goes to the previous procedure (which answers 0 for
  // a print here); "PAINTING::NO" and "PAINT:DISABLED" answer 1 undrawn.
  for (const Case& c : {Case{"PAINTING::DEFAULT", 0}, Case{"PAINTING::NO", 1}, Case{"PAINT:DISABLED", 1}}) {
    SetPropA(w, c.mark, reinterpret_cast<HANDLE>(1));
    Picture p(60, 40);
    EXPECT_EQ(SendMessageA(w, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(p.dc()), PRF_CLIENT), c.answer) << c.mark;
    EXPECT_EQ(p.At(30, 20), kWhite) << c.mark;
    InvalidateRect(w, nullptr, FALSE);
    UpdateWindow(w);
    EXPECT_FALSE(GetUpdateRect(w, nullptr, FALSE)) << c.mark;
    RemovePropA(w, c.mark);
  }
  // A skin without layers leaves the window to its procedure.
  HWND bare = Routed("RouterPaintTestWindow", WS_POPUP, RECT{100, 100, 160, 140}, nullptr,
                     SharedHandle<QORBASESKIN>(new QORBASESKIN));
  Picture p(60, 40);
  EXPECT_EQ(SendMessageA(bare, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(p.dc()), PRF_CLIENT), 0);
  EXPECT_EQ(p.At(30, 20), kWhite);
}

TEST_F(RouterPaint, ButtonsSharingASkinPaintTheirOwnStates) {
  HWND parent = Routed("RouterPaintTestWindow", WS_POPUP | WS_VISIBLE, RECT{300, 300, 400, 360}, nullptr,
                       SharedHandle<QORBASESKIN>());
  SharedHandle<QORBASESKIN> shared = LayerSkin(kRed, RECT{0, 0, 0, 0});
  shared->layers[0].stateFrames = 3;
  shared->Colors(0, 1).back = 0xFF00FF00u;
  shared->Colors(0, 2).back = kBlue;
  // A new skin names the default state set, "".
  ASSERT_STREQ(shared->currentStateSet, "");
  HWND first = Routed("BUTTON", WS_CHILD, RECT{0, 0, 40, 20}, parent, shared);
  HWND second = Routed("BUTTON", WS_CHILD, RECT{50, 0, 90, 20}, parent, shared);
  plat::testing::MouseMove(360, 350);  // over neither
  auto look = [&](HWND button) {
    Picture p(40, 20);
    SendMessageA(button, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(p.dc()), PRF_CLIENT);
    return p.At(20, 10);
  };
  SendMessageA(first, BM_SETSTATE, TRUE, 0);
  EXPECT_EQ(look(first), 0x0000FFu);  // pressed
  EXPECT_EQ(look(second), 0xFF0000u);
  SendMessageA(first, BM_SETSTATE, FALSE, 0);
  plat::testing::MouseMove(370, 310);  // over the second
  EXPECT_EQ(look(first), 0xFF0000u);
  EXPECT_EQ(look(second), 0x00FF00u);
  // A checked one takes the state set "selected", the others "default".
  SetPropA(second, "checked", reinterpret_cast<HANDLE>(1));
  look(second);
  EXPECT_STREQ(shared->currentStateSet, "selected");
  look(first);
  EXPECT_STREQ(shared->currentStateSet, "");
  RemovePropA(second, "checked");
}

TEST_F(RouterPaint, CaptionShowsTheIconSetOnTheWindow) {
  HWND w = Routed("RouterPaintTestWindow", WS_POPUP, RECT{100, 100, 160, 140}, nullptr,
                  LayerSkin(kRed, RECT{0, 0, 0, 0}));
  Picture before(60, 40);
  SendMessageA(w, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(before.dc()), PRF_CLIENT);
  EXPECT_EQ(before.At(8, 20), 0xFF0000u);
  // A 16 x 16 blue icon.
  void* bits = nullptr;
  HBITMAP color = MakeDib(16, -16, &bits);
  for (int i = 0; i < 16 * 16; ++i) static_cast<uint32_t*>(bits)[i] = kBlue;
  ICONINFO info{TRUE, 0, 0, nullptr, color};
  HICON icon = CreateIconIndirect(&info);
  ASSERT_NE(icon, nullptr);
  ValidateRect(w, nullptr);
  EXPECT_EQ(SendMessageA(w, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon)), 0);
  EXPECT_TRUE(GetUpdateRect(w, nullptr, FALSE));  // the caption repaints
  EXPECT_EQ(reinterpret_cast<HICON>(SendMessageA(w, WM_GETICON, ICON_SMALL, 0)), icon);
  Picture after(60, 40);
  SendMessageA(w, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(after.dc()), PRF_CLIENT);
  // At the title's left, centred in its height (12 to 28).
  EXPECT_EQ(after.At(8, 20), 0x0000FFu);
  EXPECT_EQ(after.At(8, 12), 0x0000FFu);
  EXPECT_EQ(after.At(8, 30), 0xFF0000u);
  EXPECT_EQ(after.At(25, 20), 0xFF0000u);
  SendMessageA(w, WM_SETICON, ICON_SMALL, 0);
  DestroyIcon(icon);
  DeleteObject(color);
}

TEST_F(RouterPaint, SkinnedTopLevelWindowShowsItsSkinOnTheScreen) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = CommonWindowProcEntry;
  wc.lpszClassName = "RouterPaintTestCommon";
  RegisterClassExA(&wc);
  HWND w = CreateWindowExA(0, "RouterPaintTestCommon", "Janela", WS_POPUP | WS_VISIBLE, 600, 500, 80, 50, nullptr,
                           nullptr, nullptr, nullptr);
  ASSERT_NE(w, nullptr);
  SharedHandle<QORBASEWINDOW> base = CreateBaseWindow(w, "", "t", 0);
  ASSERT_TRUE(base.HasObject());
  // A blue frame ring of 5 pixels around a red layer.
  SharedHandle<QORBASESKIN> skin = LayerSkin(kRed, RECT{0, 0, 0, 0});
  skin->framePresent = 1;
  skin->frame.work.area = RECT{5, 5, 5, 5};
  skin->frame.colorFore = kBlue;
  SetWindowPaintingMode(w, skin);
  {
    Picture printed(80, 50);
    EXPECT_EQ(SendMessageA(w, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(printed.dc()), PRF_CLIENT), 1);
    EXPECT_EQ(printed.At(2, 25), 0x0000FFu);
    HDC own = GetDC(w);
    Picture surface(80, 50);
    InvalidateRect(w, nullptr, TRUE);
    UpdateWindow(w);
    BitBlt(surface.dc(), 0, 0, 80, 50, own, 0, 0, SRCCOPY);
    ReleaseDC(w, own);
    EXPECT_EQ(surface.At(2, 25), 0x0000FFu);
  }
  InvalidateRect(w, nullptr, TRUE);
  UpdateWindow(w);
  // The composed screen, written as a PNG and read back, at the window's place.
  const std::string png = (std::filesystem::temp_directory_path() /
                           ("router_paint_" + std::to_string(GetCurrentProcessId()) + ".png")).string();
  ASSERT_TRUE(plat::testing::DumpScreenPng(png));
  const std::u16string wide(png.begin(), png.end());
  Gdiplus::Bitmap screen(reinterpret_cast<const WCHAR*>(wide.c_str()));
  auto at = [&](int x, int y) {
    Gdiplus::Color c;
    screen.GetPixel(600 + x, 500 + y, &c);
    return c.GetValue() & 0xFFFFFFu;
  };
  EXPECT_EQ(at(2, 25), 0x0000FFu);
  EXPECT_EQ(at(40, 2), 0x0000FFu);
  EXPECT_EQ(at(40, 47), 0x0000FFu);
  EXPECT_EQ(at(70, 25), 0xFF0000u);  // right of the centred title
  std::filesystem::remove(png);
  base.Release();
  DestroyWindow(w);
}

// A menu's scroll buttons draw their arrows from the menu skin's image
// strip: x 16 for up, 48 for down, centred.
TEST_F(RouterPaint, MenuScrollButtonsDrawTheirArrowsFromTheStrip) {
  QORRegisterWindowClasses(nullptr, nullptr, nullptr);
  MenuRecord* record = MenuRecordCreate("arrows", "", nullptr, -1, -1);
  HWND window = NewMenuWindow(record);
  ASSERT_NE(window, nullptr);
  MenuCreateChildren(record);
  HWND up = GetDlgItem(window, kMenuUpButtonId);
  HWND down = GetDlgItem(window, kMenuDownButtonId);
  ASSERT_NE(up, nullptr);
  EXPECT_NE(GetPropA(up, "QORMENU_UPBUTTON"), nullptr);
  EXPECT_NE(GetPropA(down, "QORMENU_DOWNBUTTON"), nullptr);
  EXPECT_NE(GetPropA(up, "TRANSPARENT"), nullptr);
  MoveWindow(up, 0, 0, 100, 16, FALSE);
  MoveWindow(down, 0, 40, 100, 20, FALSE);
  auto print = [](HWND button, int w, int h) {
    auto p = std::make_unique<Picture>(w, h);
    EXPECT_EQ(SendMessageA(button, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(p->dc()), PRF_CLIENT), 1);
    return p;
  };
  // Without a strip the buttons show no arrow.
  EXPECT_EQ(print(up, 100, 16)->At(50, 8), kWhite);

  SharedHandle<QORBASEWINDOW> base = CreateBaseWindow(window, "", "PopupMenu", 72);
  ASSERT_TRUE(base.HasObject());
  // Four 16-pixel cells of distinct colours.
  const uint32_t cells[4] = {0x101010u, 0x20A020u, 0x3030B0u, 0xC04040u};
  void* bits = nullptr;
  HBITMAP strip = MakeDib(64, 16, &bits);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 64; ++x) static_cast<uint32_t*>(bits)[y * 64 + x] = 0xFF000000u | cells[x / 16];
  base->skin->imageListImage.image.AttachNew(new SkinImage);
  ImageSlotSet(base->skin->imageListImage.image.get(), strip, kSkinBitmap);
  auto upPicture = print(up, 100, 16);
  EXPECT_EQ(upPicture->At(42, 0), cells[1]);  // left 100 / 2 - 8, top 0
  EXPECT_EQ(upPicture->At(57, 15), cells[1]);
  EXPECT_EQ(upPicture->At(41, 8), kWhite);
  EXPECT_EQ(upPicture->At(58, 8), kWhite);
  auto downPicture = print(down, 100, 20);
  EXPECT_EQ(downPicture->At(42, 2), cells[3]);  // top 20 / 2 - 8
  EXPECT_EQ(downPicture->At(50, 1), kWhite);
  base.Release();
  DestroyWindow(window);
  MenuRecordFree(record->id);
}

// A skinned header is painted by the router: its items in their skin's
// state 0, 1 under the cursor and 2 while the button is held there, on the
// skin's frame back colour; an unskinned header paints itself.
TEST_F(RouterPaint, SkinnedHeaderItemsShowTheirStates) {
  ASSERT_TRUE(plat::RegisterHeaderControlClass());
  HWND top = Routed("RouterPaintTestWindow", WS_POPUP, RECT{50, 50, 350, 110}, nullptr, SharedHandle<QORBASESKIN>());
  HWND header = CreateWindowExA(0, WC_HEADERA, "", WS_CHILD | WS_VISIBLE, 0, 0, 300, 20, top, nullptr, nullptr,
                                nullptr);
  ASSERT_NE(header, nullptr);
  for (int i = 0; i < 2; ++i) {
    char text[] = "";
    HDITEMA item{};
    item.mask = HDI_WIDTH | HDI_TEXT;
    item.cxy = 100;
    item.pszText = text;
    SendMessageA(header, HDM_INSERTITEMA, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&item));
  }
  LRESULT answered = 0;
  Picture plain(300, 20);
  EXPECT_FALSE(QORRoutePaint(header, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(plain.dc()), PRF_CLIENT, nullptr,
                             &answered));

  SharedHandle<QORBASESKIN> skin = LayerSkin(kRed, RECT{0, 0, 0, 0});
  skin->layers[0].stateFrames = 3;
  skin->Colors(0, 1).back = 0xFF00FF00u;
  skin->Colors(0, 2).back = kBlue;
  skin->framePresent = 1;
  skin->frame.colorBack = 0xFF808080u;
  QORWINDOWPARAM* param = GetWindowParam(header);
  param->skin = skin;
  param->previousProc =
      reinterpret_cast<WNDPROC>(SetWindowLongPtrA(header, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(ContainerWindowRouter)));
  windows_.insert(windows_.begin(), header);
  auto paint = [&](POINT cursor, bool down) {
    ClientToScreen(header, &cursor);
    plat::testing::MouseMove(cursor.x, cursor.y);
    plat::testing::SetKeyDown(VK_LBUTTON, down);
    auto p = std::make_unique<Picture>(300, 20);
    EXPECT_EQ(SendMessageA(header, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(p->dc()), PRF_CLIENT), 1);
    plat::testing::SetKeyDown(VK_LBUTTON, false);
    return p;
  };
  {
    auto p = paint(POINT{150, 10}, false);
    EXPECT_EQ(p->At(50, 10), 0xFF0000u);
    EXPECT_EQ(p->At(150, 10), 0x00FF00u);
    EXPECT_EQ(p->At(250, 10), 0x808080u);  // after the last item: the back colour
  }
  {
    auto p = paint(POINT{50, 10}, true);
    EXPECT_EQ(p->At(50, 10), 0x0000FFu);
    EXPECT_EQ(p->At(150, 10), 0xFF0000u);
  }
}

// Behind each menu item: the menu skin's current state, then the list box's
// own skin; a menu whose class has no skin leaves the background alone.
TEST_F(RouterPaint, MenuItemsShowTheMenuSkinAndTheListBoxSkinBehindThem) {
  QORRegisterWindowClasses(nullptr, nullptr, nullptr);
  MenuRecord* record = MenuRecordCreate("backs", "", nullptr, -1, -1);
  ASSERT_EQ(MenuAppendCommand("a", record, 1), 1);
  HWND window = NewMenuWindow(record);
  ASSERT_NE(window, nullptr);
  MenuCreateChildren(record);
  HWND list = MenuListBox(record);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(MenuFillList(record), 1);
  MoveWindow(list, 0, 0, 100, 40, FALSE);
  auto draw = [&](LRESULT expected) {
    auto p = std::make_unique<Picture>(100, 40);
    RECT r{};
    SendMessageA(list, LB_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&r));
    DRAWITEMSTRUCT d{ODT_LISTBOX, kMenuListId, 0, ODA_DRAWENTIRE, 0, list, p->dc(), r, 0};
    EXPECT_EQ(SendMessageA(window, WM_DRAWITEM, kMenuListId, reinterpret_cast<LPARAM>(&d)), expected);
    return p;
  };
  // The item's right end (no text there) at x 90, row 5.
  EXPECT_EQ(draw(1)->At(90, 5), kWhite);

  SharedHandle<QORBASEWINDOW> base = CreateBaseWindow(window, "", "PopupMenu", 72);
  ASSERT_TRUE(base.HasObject());
  EXPECT_EQ(draw(1)->At(90, 5), kWhite);  // the empty skin of a class without one
  GetWindowParam(window)->skin = LayerSkin(kRed, RECT{0, 0, 0, 0});
  {
    auto p = draw(1);
    EXPECT_EQ(p->At(90, 5), 0xFF0000u);
    EXPECT_EQ(p->At(1, 1), 0xFF0000u);
  }
  // The list box's skin over the left half.
  GetWindowParam(list)->skin = LayerSkin(kBlue, RECT{0, 0, 50, 0});
  {
    auto p = draw(1);
    EXPECT_EQ(p->At(20, 5), 0x0000FFu);
    EXPECT_EQ(p->At(90, 5), 0xFF0000u);
  }
  // A menu skin whose layers cannot be drawn leaves the item undrawn.
  GetWindowParam(window)->skin->layers[0].type = 9;
  {
    auto p = draw(0);
    EXPECT_EQ(p->At(20, 5), kWhite);
    EXPECT_EQ(p->At(90, 5), kWhite);
  }
  base.Release();
  RemoveWindowParam(list);
  RemoveWindowParam(window);
  DestroyWindow(window);
  MenuRecordFree(record->id);
}

}  // namespace router_paint_test
