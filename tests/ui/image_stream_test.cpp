// Icon entries and BMP headers read from memory blocks, the default
// interface font, held keys and control dialog codes.
#include "ui/image_stream.h"

#include <gtest/gtest.h>
#include <plat/heap.h>
#include <plat/testing/system.h>
#include <plat/testing/user.h>

#include <cstring>
#include <vector>

namespace image_stream_test {

// A holder over a heap copy of the bytes (freed by ImageHolderFree).
ImageHolder HolderOf(const std::vector<BYTE>& bytes) {
  ImageHolder h{};
  // The extra byte keeps the allocation above zero size when there are no bytes.
  h.data = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), 0, bytes.size() + 1));
  // An empty vector may return a null data pointer, which must not reach memcpy.
  if (!bytes.empty()) std::memcpy(h.data, bytes.data(), bytes.size());
  h.size = static_cast<DWORD>(bytes.size());
  h.loaded = TRUE;
  return h;
}

// Appends the low byte first, the order of BMP and ICO files: 0x1234 becomes 34 12. Bits above the
// sixteenth are dropped.
void Put16(std::vector<BYTE>* v, unsigned x) {
  v->push_back(static_cast<BYTE>(x));
  v->push_back(static_cast<BYTE>(x >> 8));
}
// The low half goes first, so the four bytes come out in little-endian order too.
void Put32(std::vector<BYTE>* v, uint32_t x) {
  Put16(v, x & 0xFFFF);
  Put16(v, x >> 16);
}

TEST(ImageStream, ReadsPastTheEndReadNothing) {
  ImageHolder h = HolderOf({1, 2, 3});
  BYTE out[4] = {};
  EXPECT_EQ(ImageHolderRead(&h, out, 2), 1);
  // One byte is left and two are asked for. The read is all or nothing: it returns 0 and the
  // position stays at 2, so the one-byte read after it still gets the 3.
  EXPECT_EQ(ImageHolderRead(&h, out, 2), 0);
  EXPECT_EQ(h.position, 2u);
  EXPECT_EQ(ImageHolderRead(&h, out, 1), 1);
  EXPECT_EQ(out[0], 3);
  ImageHolderFree(&h);
  EXPECT_EQ(h.data, nullptr);
  ImageHolderFree(&h);  // twice is harmless
}

// A 2 x 2 8-bit BMP: core (12) or information (40) header, with or without
// the file header.
std::vector<BYTE> SmallBmp(bool core, bool fileHeader) {
  std::vector<BYTE> dib;
  if (core) {
    // The core header has 16-bit width and height, and its colours take three bytes each: blue,
    // green, red.
    Put32(&dib, 12);
    Put16(&dib, 2);
    Put16(&dib, 2);
    Put16(&dib, 1);
    Put16(&dib, 8);
    for (int i = 0; i < 256; ++i) {
      // Colour i has blue i and red 255 - i, so entry 3 is blue 3 and red 252 in both header
      // kinds. Swapped channels or a wrong entry size would show.
      dib.push_back(static_cast<BYTE>(i));
      dib.push_back(0);
      dib.push_back(static_cast<BYTE>(255 - i));
    }
  } else {
    Put32(&dib, 40);
    Put32(&dib, 2);
    Put32(&dib, 2);
    Put16(&dib, 1);
    Put16(&dib, 8);
    // These six fields include the image size and the number of colours used. Left at 0 they make
    // the reader work both out: 8 bytes and 256 colours.
    for (int i = 0; i < 6; ++i) Put32(&dib, 0);
    // Four bytes a colour here, blue lowest and red in the third byte.
    for (int i = 0; i < 256; ++i) Put32(&dib, static_cast<uint32_t>(i) | (static_cast<uint32_t>(255 - i) << 16));
  }
  const size_t bitsAt = dib.size();
  // A row of two 8-bit pixels is padded to 4 bytes, so two rows take 8. The first byte, 0xA0,
  // marks where the pixel bits start.
  for (int i = 0; i < 8; ++i) dib.push_back(static_cast<BYTE>(0xA0 + i));
  if (!fileHeader) return dib;
  std::vector<BYTE> file{'B', 'M'};
  Put32(&file, static_cast<uint32_t>(14 + dib.size()));
  Put32(&file, 0);
  // The offset counts from the start of the file: 14 + 40 + 1024 = 1078 with the information
  // header, 14 + 12 + 768 = 794 with the core one.
  Put32(&file, static_cast<uint32_t>(14 + bitsAt));
  file.insert(file.end(), dib.begin(), dib.end());
  return file;
}

TEST(ImageStream, BmpHeadersOfBothKinds) {
  for (bool core : {true, false})
    for (bool fileHeader : {true, false}) {
      ImageHolder h = HolderOf(SmallBmp(core, fileHeader));
      BITMAPINFO* info = ReadDIBHeaderFromStream(&h);
      ASSERT_NE(info, nullptr) << core << fileHeader;
      // The core header comes back widened to the 40-byte form, so callers handle one layout.
      EXPECT_EQ(info->bmiHeader.biSize, 40u);
      EXPECT_EQ(info->bmiHeader.biWidth, 2);
      EXPECT_EQ(info->bmiHeader.biHeight, 2);
      EXPECT_EQ(info->bmiHeader.biBitCount, 8);
      EXPECT_EQ(info->bmiHeader.biClrUsed, 256u);
      EXPECT_EQ(info->bmiHeader.biSizeImage, 8u);  // filled in: 4-byte rows
      EXPECT_EQ(info->bmiColors[3].rgbBlue, 3);
      EXPECT_EQ(info->bmiColors[3].rgbRed, 252);
      BYTE first = 0;
      ASSERT_EQ(ImageHolderRead(&h, &first, 1), 1);
      EXPECT_EQ(first, 0xA0);  // the stream stands at the pixel bits
      LocalFree(info);
      ImageHolderFree(&h);
    }
}

TEST(ImageStream, BmpHeadersRefused) {
  auto bmp = SmallBmp(false, false);
  bmp[0] = 64;  // a header size of neither 12 nor 40
  ImageHolder h = HolderOf(bmp);
  EXPECT_EQ(ReadDIBHeaderFromStream(&h), nullptr);
  ImageHolderFree(&h);
  bmp = SmallBmp(false, false);
  // The header is whole, but 100 bytes follow where 256 colours need 1024.
  bmp.resize(40 + 100);  // colour table cut short
  h = HolderOf(bmp);
  EXPECT_EQ(ReadDIBHeaderFromStream(&h), nullptr);
  ImageHolderFree(&h);
  bmp = SmallBmp(false, false);
  // The field starts at byte 32, low byte first, so these three bytes make it 0x00FFFFFF, over 16
  // million colours.
  bmp[32] = 0xFF;  // biClrUsed far beyond the data
  bmp[33] = 0xFF;
  bmp[34] = 0xFF;
  h = HolderOf(bmp);
  EXPECT_EQ(ReadDIBHeaderFromStream(&h), nullptr);
  ImageHolderFree(&h);
}

TEST(ImageStream, IconDirectoriesCutShortOrLying) {
  std::vector<BYTE> ico;
  Put16(&ico, 0);
  Put16(&ico, 1);
  Put16(&ico, 3);  // three entries announced, none present
  ImageHolder h = HolderOf(ico);
  EXPECT_EQ(DecodeIconFromStream(&h, 0), nullptr);
  ImageHolderFree(&h);
  ico.resize(6);
  // This is the low byte of the entry count, which now says one.
  ico[4] = 1;
  // One entry whose image lies beyond the data.
  const BYTE entry[16] = {16, 16, 0, 0, 1, 0, 32, 0, 0x00, 0x10, 0, 0, 22, 0, 0, 0};
  // The directory is 6 bytes and the entry 16, so the data ends at 22, exactly the image offset in
  // the entry. None of its 0x1000 announced bytes are there.
  ico.insert(ico.end(), entry, entry + 16);
  h = HolderOf(ico);
  EXPECT_EQ(DecodeIconFromStream(&h, 0), nullptr);
  ImageHolderFree(&h);
}

TEST(ImageStream, DefaultFontByVersion) {
  const struct {
    DWORD major, minor;
    const char* name;
    int size;
  } cases[] = {{10, 0, "Segoe UI", 12}, {6, 0, "Segoe UI", 12}, {5, 1, "Tahoma", 11}, {4, 0, "Arial", 12}};
  for (const auto& c : cases) {
    // The version is set anew for each row, so both getters must look at it on each call and
    // cannot keep an earlier answer.
    plat::testing::ScopedVersion v(c.major, c.minor, 0);
    EXPECT_STREQ(GetDefaultUIFontName(), c.name) << c.major;
    EXPECT_EQ(GetDefaultUIFontSize(), c.size) << c.major;
  }
}

TEST(ImageStream, HeldKeys) {
  EXPECT_EQ(GetInputStateFlags(), 0u);
  const struct {
    int key;
    DWORD flag;
  } cases[] = {{0xA0, 0x1}, {0xA5, 0x20}, {0x5C, 0x80}, {0x14, 0x200}, {0x04, 0x4000}, {0x5D, 0x10000}};
  for (const auto& c : cases) {
    plat::testing::SetKeyDown(c.key, true);
    // One key is down at a time and the whole value is compared, so a stray extra flag fails too.
    EXPECT_EQ(GetInputStateFlags(), c.flag) << c.key;
    plat::testing::SetKeyDown(c.key, false);
  }
  EXPECT_EQ(GetInputStateFlags(), 0u);
}

TEST(ImageStream, DialogCodesByClass) {
  for (const char* cls : {"Button", "static", "Other"}) {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    // The classes share the default procedure, so differing codes must come from the class name or
    // the property.
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = cls;
    RegisterClassExA(&wc);
  }
  HWND button = CreateWindowExA(0, "Button", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  HWND label = CreateWindowExA(0, "static", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  HWND other = CreateWindowExA(0, "Other", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(GetControlDialogCode(button), 0x2004u);
  // The property adds 0x40 to the button's code: 0x2004 becomes 0x2044.
  SetPropA(button, "BUTTON::RADIOBUTTON", reinterpret_cast<HANDLE>(1));
  EXPECT_EQ(GetControlDialogCode(button), 0x2044u);
  EXPECT_EQ(GetControlDialogCode(label), 0x104u);
  EXPECT_EQ(GetControlDialogCode(other), 0x4u);
  // Properties must be taken off before their window is destroyed.
  RemovePropA(button, "BUTTON::RADIOBUTTON");
  for (HWND w : {button, label, other}) DestroyWindow(w);
  // Other tests of this program register these classes with their own procedures.
  for (const char* cls : {"Button", "static", "Other"}) UnregisterClassA(cls, nullptr);
}

}  // namespace image_stream_test
