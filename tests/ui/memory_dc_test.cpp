// Memory device contexts, image slots, handle helpers and property readers.
#include "ui/memory_dc.h"

#include <gtest/gtest.h>

#include "tests/testing/dib.h"

namespace memory_dc_test {

using qorhs::testing::DibCanvas;

// Each test builds small GDI objects, runs one helper and reads the outcome back from pixels, slot
// fields or handle types. For a memory context the path is CreateMemoryDC, drawing on its dc, then
// BlitImageSlot, which lays the result on the target, or MemoryDCRelease, which drops it. Many
// checks are about ownership: GetObjectType answers 0 for a deleted handle, so it shows whether a
// helper freed a bitmap. The later tests cover holders set to null after release and readers of
// rectangles, number lists and window properties.
TEST(MemoryDc, SourcePartCopiedInAndBlendedBack) {
  DibCanvas target(10, 10, 0xFF0000FFu);
  for (int x = 0; x < 10; ++x) target.bits[3 * 10 + x] = 0xFF00FF00u;  // row 3 green
  // A 32-bit picture: the copy keeps its alpha.
  uint32_t* pbits = nullptr;
  HBITMAP picture = qorhs::testing::Dib32(4, 2, &pbits);
  for (int i = 0; i < 8; ++i) pbits[i] = 0x80800000u;  // red at half alpha
  QORMemoryDC m{};
  // Right and bottom are exclusive, so this part is 6 - 2 = 4 wide and 5 - 3 = 2 high, the same
  // size as the picture.
  const RECT source{2, 3, 6, 5};
  HDC dc = CreateMemoryDC(target.dc, &source, &m, 4, 2, picture);
  ASSERT_NE(dc, nullptr);
  EXPECT_TRUE(m.ready);
  // The source part was copied over the picture's copy.
  EXPECT_EQ(GetCurrentObject(dc, OBJ_BITMAP), static_cast<HGDIOBJ>(m.bitmap));
  EXPECT_NE(m.bitmap, picture);
  // Memory pixels 0 and 1 of the first row land on target x 2 and 3, since the part starts at (2,
  // 3). Memory x 2 stays unpainted and shows the copied green at target x 4.
  RECT fill{0, 0, 2, 1};
  HBRUSH white = CreateSolidBrush(0xFFFFFF);
  FillRect(dc, &fill, white);
  DeleteObject(white);
  EXPECT_EQ(BlitImageSlot(&m, target.dc, FALSE), nullptr);
  EXPECT_TRUE(m.done);
  EXPECT_EQ(target.At(2, 3), 0xFFFFFFFFu);  // drawn white, laid back
  EXPECT_EQ(target.At(4, 3), 0xFF00FF00u);  // copied in from the target and back
  EXPECT_EQ(target.At(1, 3), 0xFF00FF00u);  // outside the part: untouched
  EXPECT_EQ(pbits[0], 0x80800000u);         // the given picture is unchanged
  DeleteObject(picture);
}

TEST(MemoryDc, NewBitmapKeptOnRequest) {
  DibCanvas target(6, 6, 0xFF000000u);
  QORMemoryDC m{};
  // A refused size leaves the structure usable: the next call fills the same m.
  EXPECT_EQ(CreateMemoryDC(target.dc, nullptr, &m, 0, 3, nullptr), nullptr);  // no width
  ASSERT_NE(CreateMemoryDC(target.dc, nullptr, &m, 3, 3, nullptr), nullptr);
  RECT all{0, 0, 3, 3};
  // A COLORREF holds red in its low byte, while the canvas pixels hold it in bits 16 to 23, so
  // 0x0000FF reads back as 0xFFFF0000.
  HBRUSH red = CreateSolidBrush(0x0000FF);
  FillRect(m.dc, &all, red);
  DeleteObject(red);
  // TRUE hands the bitmap to the caller, who must delete it. With FALSE, as in the test above, the
  // answer is null.
  HBITMAP kept = BlitImageSlot(&m, target.dc, TRUE);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(target.At(2, 2), 0xFFFF0000u);
  EXPECT_EQ(target.At(3, 3), 0xFF000000u);
  EXPECT_EQ(GetObjectType(kept), static_cast<DWORD>(OBJ_BITMAP));
  DeleteObject(kept);
  QORMemoryDC released{};
  ASSERT_NE(CreateMemoryDC(target.dc, nullptr, &released, 2, 2, nullptr), nullptr);
  // The handle is saved first so that it can still be tested after the release.
  HBITMAP made = released.bitmap;
  MemoryDCRelease(&released);
  EXPECT_EQ(GetObjectType(made), 0u);
}

TEST(MemoryDc, CopiesAndSlots) {
  HBITMAP dib = qorhs::testing::FilledDib(3, 2, 0x40102030u);
  HBITMAP copy = CopyBitmapKeepAlpha(dib);
  DIBSECTION ds{};
  // GetObject fills a whole DIBSECTION only for a DIB section. A device-dependent bitmap would
  // give the smaller BITMAP size, so this proves the copy has readable bits.
  ASSERT_EQ(GetObjectA(copy, sizeof ds, &ds), static_cast<int>(sizeof ds));
  ASSERT_NE(ds.dsBm.bmBits, nullptr);
  EXPECT_EQ(static_cast<uint32_t*>(ds.dsBm.bmBits)[0], 0x40102030u);
  EXPECT_EQ(CopyBitmapKeepAlpha(nullptr), nullptr);
  EXPECT_EQ(CreateBitmapCopy(0, nullptr, dib, 3), nullptr);
  EXPECT_EQ(CreateScreenCompatibleBitmap(0, nullptr, 3), nullptr);

  QORImageSlot slot{};
  // From here the slot owns copy, so the test doesn't delete it.
  ImageSlotSet(&slot, copy);
  EXPECT_TRUE(slot.set);
  EXPECT_EQ(slot.width, 3);
  EXPECT_EQ(slot.height, 2);
  HBITMAP again = CopyImageSlotBitmap(&slot);
  ASSERT_NE(again, nullptr);
  ImageSlotSet(&slot, again);  // the first copy is freed
  EXPECT_EQ(GetObjectType(copy), 0u);
  ImageSlotSet(&slot, nullptr);  // a null image is kept with size 0
  EXPECT_EQ(GetObjectType(again), 0u);
  EXPECT_TRUE(slot.set);
  EXPECT_EQ(slot.width, 0);
  ImageSlotReset(&slot);
  EXPECT_FALSE(slot.set);
  DeleteObject(dib);
}

TEST(MemoryDc, IconsDestroyedWithTheirBitmaps) {
  HBITMAP colour = qorhs::testing::FilledDib(4, 4, 0xFF112233u);
  HBITMAP mask = qorhs::testing::FilledDib(4, 4, 0);
  // CreateIconIndirect copies both bitmaps, so mask and colour stay with the test and outlive the
  // icon.
  ICONINFO info{TRUE, 0, 0, mask, colour};
  HICON icon = CreateIconIndirect(&info);
  ASSERT_NE(icon, nullptr);
  QORImageSlot slot{};
  ImageSlotSet(&slot, icon);
  EXPECT_EQ(slot.width, 4);
  HICON holder = icon;
  // The slot must forget the icon before it is destroyed through holder, or it would keep a dead
  // handle.
  slot.image = nullptr;
  DestroyIconHandle(&holder);
  EXPECT_EQ(holder, nullptr);
  EXPECT_FALSE(IsGdiIcon(icon));
  DestroyIconOrBitmap(colour);
  DestroyIconOrBitmap(mask);
  EXPECT_EQ(GetObjectType(colour), 0u);
}

TEST(MemoryDc, ClipRegionsAndHolders) {
  DibCanvas c(8, 8, 0);
  SelectAndFreeClipRegion(c.dc, CreateRectRgn(1, 1, 4, 4));
  // The region returned is the caller's to delete, unlike the one passed to
  // SelectAndFreeClipRegion.
  HRGN clip = GetClipRegion(c.dc);
  HRGN want = CreateRectRgn(1, 1, 4, 4);
  EXPECT_TRUE(EqualRgn(clip, want));
  DeleteObject(clip);
  DeleteObject(want);
  HDC made = CreateCompatibleDC(nullptr);
  DeleteDCAndClear(&made);
  EXPECT_EQ(made, nullptr);
  // A second call finds a null holder and must accept it.
  DeleteDCAndClear(&made);
  // A context from GetDC must go back through ReleaseDC, while one from CreateCompatibleDC is
  // deleted, hence two helpers.
  HDC screen = GetDC(nullptr);
  ReleaseDCAndClear(&screen, nullptr);
  EXPECT_EQ(screen, nullptr);
}

TEST(MemoryDc, SizesListsAndProperties) {
  SIZE s{};
  EXPECT_TRUE(RectGetSize(RECT{1, 2, 11, 7}, &s));
  EXPECT_EQ(s.cx, 10);
  EXPECT_EQ(s.cy, 5);
  EXPECT_FALSE(RectGetSize(RECT{5, 0, 1, 1}, &s));
  EXPECT_EQ(s.cx, 0);
  // Filling with 9 makes it visible that places without a number are set to 0, as v[3] is after
  // three numbers.
  int v[4] = {9, 9, 9, 9};
  EXPECT_EQ(ParseIntList4(v, "3, -4,5"), 3);
  EXPECT_EQ(v[0], 3);
  EXPECT_EQ(v[1], -4);
  EXPECT_EQ(v[2], 5);
  EXPECT_EQ(v[3], 0);
  // The fifth number is ignored: the count stops at the four places of the array.
  EXPECT_EQ(ParseIntList4(v, "1,2,3,4,5"), 4);
  EXPECT_EQ(ParseIntList4(v, ""), 0);
  EXPECT_EQ(v[0], 0);

  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "MemoryDcPropsClass";
  RegisterClassExA(&wc);
  HWND w = CreateWindowExA(0, "MemoryDcPropsClass", "", WS_POPUP, 0, 0, 5, 5, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(GetMouseCaptureProperty(w), 0u);  // absent
  SetPropA(w, "HWNDCAPTUREMOUSE", reinterpret_cast<HANDLE>(1));
  EXPECT_EQ(GetMouseCaptureProperty(w), 0u);  // a stored 1 stands for 0
  // The property holds the value plus one, so 8 reads as 7. GetProp answers null for a missing
  // property, which a plain stored 0 could not be told from.
  SetPropA(w, "HWNDCAPTUREMOUSE", reinterpret_cast<HANDLE>(8));
  EXPECT_EQ(GetMouseCaptureProperty(w), 7u);
  RemovePropA(w, "HWNDCAPTUREMOUSE");
  SetPropA(w, "checked", reinterpret_cast<HANDLE>(1));
  EXPECT_EQ(GetCheckedProperty(w), reinterpret_cast<HANDLE>(1));
  RemovePropA(w, "checked");
  DestroyWindow(w);
  EXPECT_EQ(GetCheckedProperty(w), nullptr);
}

}  // namespace memory_dc_test
