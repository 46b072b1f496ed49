// Window records: the base window shared by a window family, the per-window
// record and its removal.
#include "ui/window_helpers.h"
#include "ui/window_records.h"

#include "testing/eventually.h"
#include "testing/test_dir.h"

#include <gtest/gtest.h>
#include <plat/gdi.h>
#include <plat/path.h>
#include <plat/testing/resource.h>
#include <plat/testing/user.h>
#include <plat/thread.h>
#include <plat/user.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Checks the records that let a family of windows share state, using real windows made by one
// helper. CreateBaseWindow attaches a record to a window, the look-ups climb from a child to the
// nearest window above it that has one, and RemoveWindowParam detaches it, while a SharedHandle
// keeps the object itself alive. The fixture compares the number of live records before and after
// each of its tests, so each test must detach what it attached. Separate tests cover look-ups
// racing a removal on other threads, and reading an icon out of an executable.
LRESULT RecordsProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcA(h, m, w, l); }
// Behaves like RecordsProc. Only its address matters, because the test that swaps procedures
// compares pointers.
LRESULT ReplacementProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcA(h, m, w, l); }

HWND MakeRecordsWindow(DWORD style, HWND parent) {
  // The static initialiser runs once per process, even with several threads calling. Registering
  // the same class name a second time would fail.
  static bool registered = [] {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = RecordsProc;
    wc.lpszClassName = "RecordsTestClass";
    return RegisterClassExA(&wc) != 0;
  }();
  EXPECT_TRUE(registered);
  return CreateWindowExA(0, "RecordsTestClass", "", style, 0, 0, 50, 50, parent, nullptr, nullptr, nullptr);
}

class WindowRecords : public ::testing::Test {
 protected:
  // The count is compared with this starting value rather than with zero, so records that were
  // alive before the test do not matter.
  void SetUp() override { instances_ = QORBaseWindowInstances(); }
  void TearDown() override {
    // Handles local to the test body are already destroyed here, so a record still counted was
    // never detached or is held elsewhere.
    EXPECT_EQ(QORBaseWindowInstances(), instances_);
    EXPECT_EQ(scope_.Leaks(), "");
  }
  LONG instances_ = 0;
  // As a member it is constructed before SetUp and outlives TearDown, which still queries it.
  plat::testing::DesktopScope scope_;
};

TEST_F(WindowRecords, AChildSharesItsTopLevelRecordButNotItsSkin) {
  HWND top = MakeRecordsWindow(WS_POPUP, nullptr);
  HWND child = MakeRecordsWindow(WS_CHILD, top);
  HWND grandchild = MakeRecordsWindow(WS_CHILD, child);
  SharedHandle<QORBASEWINDOW> base = CreateBaseWindow(top, "", "QORHSMain", 0x30);
  ASSERT_TRUE(base.HasObject());
  EXPECT_EQ(base->window, top);
  EXPECT_EQ(base->name, "QORHSMain");
  EXPECT_EQ(base->windowFlags, 0x30u);
  EXPECT_TRUE(base->skin.HasObject());  // an empty skin when no class is found
  EXPECT_EQ(base->pressPoint.x, -1);
  EXPECT_EQ(base->rightPressPoint.y, -1);
  EXPECT_NE(GetPropA(top, "HWND::ALIVEEVENT"), nullptr);
  // The anchor is set to a window other than the record's own, so the loop can tell a returned
  // anchor from a returned base->window.
  base->zOrderAnchor = grandchild;
  for (HWND w : {top, child, grandchild}) {
    SharedHandle<QORBASEWINDOW> found = GetWindowBaseWindow(w);
    EXPECT_EQ(found.get(), base.get());
    HWND anchor = nullptr;
    EXPECT_TRUE(GetWindowBaseAnchor(w, &anchor));
    EXPECT_EQ(anchor, grandchild);
  }
  base->zOrderAnchor = nullptr;
  // The skin is per window: the top window took the base window's skin, the
  // child has none of its own.
  EXPECT_EQ(GetWindowBaseSkin(top).get(), base->skin.get());
  EXPECT_FALSE(GetWindowBaseSkin(child).HasObject());
  // A second creation finds the record the family has.
  SharedHandle<QORBASEWINDOW> again = CreateBaseWindow(child, "", "other", 0);
  EXPECT_EQ(again.get(), base.get());
  // The second call passed another name and other flags, yet it yields the existing object instead
  // of a new one.
  EXPECT_NE(again->serial, 0);
  RemoveWindowParam(child);
  RemoveWindowParam(top);
  EXPECT_EQ(GetPropA(top, "QORWINDOWPARAM"), nullptr);
  EXPECT_EQ(GetPropA(top, "HWND::ALIVEEVENT"), nullptr);
  EXPECT_FALSE(GetWindowBaseWindow(child).HasObject());
  // Preset to a real window, so that a failed look-up writing null would be noticed.
  HWND anchor = top;
  EXPECT_FALSE(GetWindowBaseAnchor(child, &anchor));
  EXPECT_EQ(anchor, top);  // left as it was
  // Destroying the top window also destroys its child and grandchild.
  DestroyWindow(top);
}

// A child made with a record of its own (a child-modal box) holds it for
// itself and its children; its parent and the top-level window keep theirs,
// and creating it again finds the child's own.
TEST_F(WindowRecords, AChildWithARecordOfItsOwnHoldsItForItsFamily) {
  HWND top = MakeRecordsWindow(WS_POPUP, nullptr);
  HWND view = MakeRecordsWindow(WS_CHILD, top);
  HWND box = MakeRecordsWindow(WS_CHILD, view);
  HWND button = MakeRecordsWindow(WS_CHILD, box);
  SharedHandle<QORBASEWINDOW> base = CreateBaseWindow(top, "", "QORHSMain", 0);
  // The final true asks for a separate record although the family already has one. The chain is
  // top, view, box, button, so the box's record must cover the button but not the view above it.
  SharedHandle<QORBASEWINDOW> own = CreateBaseWindow(box, "", "MessageBox", 0x600, true);
  ASSERT_TRUE(own.HasObject());
  EXPECT_NE(own.get(), base.get());
  EXPECT_EQ(own->window, box);
  EXPECT_EQ(own->name, "MessageBox");
  for (HWND w : {top, view}) EXPECT_EQ(GetWindowBaseWindow(w).get(), base.get());
  for (HWND w : {box, button}) EXPECT_EQ(GetWindowBaseWindow(w).get(), own.get());
  EXPECT_EQ(CreateBaseWindow(box, "", "again", 0, true).get(), own.get());
  EXPECT_EQ(CreateBaseWindow(button, "", "other", 0).get(), own.get());
  // Once the child's record is gone its children find the family's again.
  RemoveWindowParam(box);
  // The handle `own` still keeps the detached record alive, so this shows that the look-up goes by
  // what is attached to the windows and not by which records exist.
  EXPECT_EQ(GetWindowBaseWindow(button).get(), base.get());
  RemoveWindowParam(button);
  RemoveWindowParam(top);
  DestroyWindow(top);
}

TEST_F(WindowRecords, DeadAndNullWindowsGiveNothing) {
  HWND w = MakeRecordsWindow(WS_POPUP, nullptr);
  // Destroyed first, so that w is a stale handle that is not null. The checks below cover both
  // that case and null.
  DestroyWindow(w);
  EXPECT_EQ(GetWindowParam(w), nullptr);
  EXPECT_EQ(GetWindowParam(nullptr), nullptr);
  EXPECT_FALSE(GetWindowBaseWindow(w).HasObject());
  EXPECT_FALSE(GetWindowBaseAnchor(w, nullptr));
  EXPECT_FALSE(GetWindowBaseAnchor(nullptr, nullptr));
  EXPECT_FALSE(GetWindowBaseSkin(nullptr).HasObject());
  EXPECT_FALSE(CreateBaseWindow(w, "", "x", 0).HasObject());
  EXPECT_EQ(GetOwnWindowProp(w, "QORWINDOWPARAM"), nullptr);
  RemoveWindowParam(w);  // nothing to do
}

TEST_F(WindowRecords, AWindowOfAnotherProcessYieldsNothing) {
  HWND top = MakeRecordsWindow(WS_POPUP, nullptr);
  HWND child = MakeRecordsWindow(WS_CHILD, top);
  SharedHandle<QORBASEWINDOW> base = CreateBaseWindow(top, "", "mine", 0);
  ASSERT_TRUE(base.HasObject());
  // Set while the window is still ours, so the null expected from GetOwnWindowProp below comes
  // from the ownership check and not from a missing property.
  SetPropA(top, "TOPMOST", reinterpret_cast<HANDLE>(1));
  ASSERT_TRUE(plat::testing::SetWindowProcessId(top, GetCurrentProcessId() + 1));
  EXPECT_FALSE(IsOwnWindow(top));
  EXPECT_EQ(GetOwnWindowProp(top, "TOPMOST"), nullptr);
  EXPECT_EQ(GetWindowParam(top), nullptr);
  EXPECT_FALSE(GetWindowBaseWindow(child).HasObject());  // its top-level window is foreign
  EXPECT_FALSE(GetWindowBaseAnchor(child, nullptr));
  EXPECT_FALSE(GetWindowBaseSkin(top).HasObject());
  EXPECT_FALSE(CreateBaseWindow(top, "", "theirs", 0).HasObject());
  // Ownership is given back so the removals below can reach the record. The next check shows that
  // the refused calls left it attached.
  ASSERT_TRUE(plat::testing::SetWindowProcessId(top, GetCurrentProcessId()));
  EXPECT_EQ(GetWindowBaseWindow(child).get(), base.get());
  RemoveWindowParam(child);
  RemoveWindowParam(top);
  DestroyWindow(top);
}

TEST_F(WindowRecords, RemovingTheRecordRestoresTheReplacedProcedure) {
  HWND top = MakeRecordsWindow(WS_POPUP, nullptr);
  HWND control = MakeRecordsWindow(WS_CHILD, top);
  // Nothing has attached a record to this control, so the first call has to make one. The second
  // call must return the same pointer.
  QORWINDOWPARAM* param = GetWindowParam(control);
  ASSERT_NE(param, nullptr);
  EXPECT_EQ(GetWindowParam(control), param);
  // SetWindowLongPtrA returns the procedure it replaces, so one call both installs the new one and
  // saves the old one for RemoveWindowParam to restore.
  param->previousProc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrA(control, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(ReplacementProc)));
  EXPECT_EQ(param->previousProc, RecordsProc);
  RemoveWindowParam(control);
  EXPECT_EQ(reinterpret_cast<WNDPROC>(GetWindowLongPtrA(control, GWLP_WNDPROC)), RecordsProc);
  EXPECT_EQ(GetPropA(control, "QORWINDOWPARAM"), nullptr);
  DestroyWindow(top);
}

TEST_F(WindowRecords, TheRecordOutlivesItsWindowWhileAHandleHoldsIt) {
  HWND top = MakeRecordsWindow(WS_POPUP, nullptr);
  SharedHandle<QORBASEWINDOW> held = CreateBaseWindow(top, nullptr, "held", 0);
  RemoveWindowParam(top);
  DestroyWindow(top);
  // Detaching dropped the window's hold only. The record stays counted until `held` lets go.
  EXPECT_EQ(QORBaseWindowInstances(), instances_ + 1);
  EXPECT_EQ(held->name, "held");
  held.Release();
  EXPECT_EQ(QORBaseWindowInstances(), instances_);
}

TEST_F(WindowRecords, TheWindowFontsGoWithTheRecord) {
  HWND top = MakeRecordsWindow(WS_POPUP, nullptr);
  SharedHandle<QORBASEWINDOW> held = CreateBaseWindow(top, nullptr, "fonts", 0);
  ASSERT_TRUE(held.HasObject());
  HFONT normal = CreateFontA(-12, 0, 0, 0, 400, 0, 0, 0, 0, 0, 0, 0, 0, "Segoe UI");
  HFONT bold = CreateFontA(-12, 0, 0, 0, 700, 0, 0, 0, 0, 0, 0, 0, 0, "Segoe UI");
  // From here the record owns both fonts. The test must not delete them, since the last Release
  // does.
  held->fonts[0] = normal;
  held->fonts[1] = bold;
  RemoveWindowParam(top);
  DestroyWindow(top);
  EXPECT_EQ(GetObjectType(normal), static_cast<DWORD>(OBJ_FONT));  // still held
  held.Release();
  // GetObjectType returns 0 for a handle that no longer names an object, which shows the font was
  // deleted.
  EXPECT_EQ(GetObjectType(normal), 0u);
  EXPECT_EQ(GetObjectType(bold), 0u);
}

TEST_F(WindowRecords, CreationOptionsBecomeWindowFlagsBitByBit) {
  struct Case {
    DWORD options, flags;
  };
  // Each of the first nine rows maps a single bit. In the combined row, 0x4611B880 contains
  // 0x2000000, 0x10000, 0x8000, 0x2000 and 0x1000, which give the five flags listed; its other
  // bits add nothing. The last row holds only bits without a flag.
  for (const Case& c : std::vector<Case>{{0x1000, 0x10},
                                         {0x2000, 0x20},
                                         {0x8000, 0x4000},
                                         {0x800000, 0x200},
                                         {0x20000, 0x40},
                                         {0x100, 0x08},
                                         {0x10000, 0x400000},
                                         {0x1, 0x2000000},
                                         {0x2000000, 0x80000},
                                         {0x4611B880, 0x80000 | 0x400000 | 0x4000 | 0x20 | 0x10},
                                         {0x2 | 0x4 | 0x40 | 0x80000, 0}}) {
    EXPECT_EQ(WindowFlagsFromOptions(c.options), c.flags) << std::hex << c.options;
  }
}

// The small icon of an executable's icon group, decoded for drawing: a
// 16 x 16 32-bit image; a file without an icon image gives none.
// Look-ups on two threads while another removes the records they read: a
// look-up answers the live record of the window asked for, or nothing.
TEST(WindowRecordThreads, LookupsRaceRecordRemoval) {
  // This test does not use the fixture, so it takes the starting count itself.
  const LONG instances = QORBaseWindowInstances();
  // Only compared, never used as a window.
  const HWND anchorMark = reinterpret_cast<HWND>(static_cast<UINT_PTR>(0x5A5A));
  std::atomic<HWND> current{nullptr};
  std::atomic<HWND> seen{nullptr};
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::atomic<bool> stalled{false};

  auto read = [&] {
    while (!done.load()) {
      const HWND w = current.load();
      if (w == nullptr) continue;
      SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(w);
      // The handle keeps the record alive while its fields are read, even if the owner detaches it
      // at that moment. An empty handle is a valid answer.
      if (base.HasObject() && (base->window != w || base->zOrderAnchor != anchorMark)) ++wrong;
      HWND anchor = nullptr;
      const bool has = GetWindowBaseAnchor(w, &anchor);
      if (has && anchor != anchorMark) ++wrong;
      // Reported only when both look-ups succeeded, which tells the owner that a reader has really
      // reached this window's record.
      if (base.HasObject() && has) seen.store(w);
    }
  };
  std::thread readers[] = {std::thread(read), std::thread(read)};
  std::thread owner([&] {
    for (int i = 0; i < 1000 && !stalled.load(); ++i) {
      HWND w = MakeRecordsWindow(WS_POPUP, nullptr);
      {
        // The inner block releases the owner's handle before the window is published, and the
        // anchor is set by then, so a reader cannot see a record without its mark.
        SharedHandle<QORBASEWINDOW> base = CreateBaseWindow(w, "", "race", 0);
        base->zOrderAnchor = anchorMark;
      }
      current.store(w);
      // The record goes while the reader is known to be reading it.
      if (!qorhs::testing::Eventually([&] { return seen.load() == w; })) stalled.store(true);
      // `current` still names this window until the next round stores another, so readers go on
      // asking for it during and after the removal.
      RemoveWindowParam(w);
      DestroyWindow(w);
    }
    // Reached after a stall as well, otherwise the readers would spin for ever.
    done.store(true);
  });
  // The owner is joined first because it is the one that ends the readers' loops.
  owner.join();
  for (std::thread& r : readers) r.join();
  EXPECT_FALSE(stalled.load());
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(QORBaseWindowInstances(), instances);
}

TEST(ProgramIcon, SmallIconOfAnExecutableIsDecoded) {
  const std::string exe = qorhs::testing::TestFile("with_icon");
  // A 16 x 16 32-bit DIB image (height doubled for the mask) of one colour.
  std::vector<uint8_t> image(40 + 16 * 16 * 4 + 16 * 4, 0);
  // Fills the first three 32-bit fields: header size 40, width 16, height 32, which is 16 rows of
  // colour plus 16 of mask.
  const uint32_t header[] = {40, 16, 32};
  std::memcpy(image.data(), header, sizeof header);
  image[12] = 1;   // planes
  image[14] = 32;  // bits
  // Bytes are stored blue, green, red, alpha, so 40 A0 20 FF reads back as 0x20A040 once the alpha
  // is masked off.
  for (size_t i = 40; i < 40 + 16 * 16 * 4; i += 4) {
    image[i] = 0x40;
    image[i + 1] = 0xA0;
    image[i + 2] = 0x20;
    image[i + 3] = 0xFF;
  }
  // The image size is written low byte first: 40 + 1024 + 64 = 1128 gives 0x68, then 0x04.
  const std::vector<uint8_t> group = {0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0,
                                      static_cast<uint8_t>(image.size() & 0xFF),
                                      static_cast<uint8_t>(image.size() >> 8), 0, 0, 7, 0};
  ASSERT_TRUE(plat::testing::MakeFixtureExecutable(exe, {{"#14", "QORHS_MAIN", 0, group}, {"#3", "#7", 0, image}}));
  HICON icon = LoadExecutableSmallIcon(exe.c_str());
  ASSERT_NE(icon, nullptr);
  SkinImage drawn;
  ImageSlotSet(&drawn, icon, kSkinIcon);
  EXPECT_EQ(drawn.width, 16);
  EXPECT_EQ(drawn.height, 16);
  ICONINFO info{};
  // GetIconInfo hands out bitmaps that the caller must delete, hence the two DeleteObject calls
  // below.
  ASSERT_TRUE(GetIconInfo(icon, &info));
  BITMAP bm{};
  ASSERT_TRUE(GetObjectA(info.hbmColor, sizeof bm, &bm));
  ASSERT_NE(bm.bmBits, nullptr);
  // Samples row 5, column 5, which is index 85. With one colour throughout, it does not matter
  // whether rows run from the top or the bottom.
  EXPECT_EQ(static_cast<const uint32_t*>(bm.bmBits)[5 * 16 + 5] & 0xFFFFFFu, 0x20A040u);
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);

  // The test program has no icon resource: no icon, and the program's own
  // icon stays absent on every call.
  char self[1024] = "";
  GetModuleFileNameA(nullptr, self, sizeof self);
  EXPECT_EQ(LoadExecutableSmallIcon(self), nullptr);
  EXPECT_EQ(LoadExecutableSmallIcon(nullptr), nullptr);
  EXPECT_EQ(ProgramSmallIcon(), nullptr);
  EXPECT_EQ(ProgramSmallIcon(), nullptr);
}

}  // namespace
