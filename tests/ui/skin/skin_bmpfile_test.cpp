// The BMP file writer: headers and offsets by bit count, bottom-up rows,
// refusals before anything is written.
#include "ui/skin/skin.h"

#include "core/log.h"
#include "tests/package/vfs_fakes.h"
#include "tests/testing/fault_loop.h"
#include "tests/testing/test_dir.h"
#include "tests/ui/skin/skin_pictures.h"

#include <gtest/gtest.h>
#include <plat/errors.h>
#include <plat/testing/files.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace skin_bmpfile_test {

using namespace skin_pictures;
using qorhs::testing::TestFile;

// Saves bitmaps of several bit depths with SaveBitmapFile and checks the bytes on disk, the result
// when saving cannot work, and the outcome when file calls are made to fail. ReadAll brings a
// saved file back as one byte string, and Le32 picks header fields out of it at fixed offsets. The
// bitmaps come from MakeEightBit, MakeDib or GDI itself, and the tests delete them at their end.
// The last test also turns the saved bytes into a bitmap again and compares the pixels.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each byte passes through BYTE first because char may be signed: 0xFF would otherwise widen to
// 0xFFFFFFFF and spoil the OR. The bytes 36 04 00 00 give 0x436, which is 1078. Nothing here
// checks the length, so at + 3 must lie inside the string.
uint32_t Le32(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<BYTE>(s[at])) | static_cast<uint32_t>(static_cast<BYTE>(s[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<BYTE>(s[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<BYTE>(s[at + 3])) << 24;
}

// Header and colour table share one block, because BITMAPINFO itself declares room for a single
// colour entry. The caller owns the returned bitmap.
HBITMAP MakeEightBit(int width, int height) {
  std::vector<BYTE> block(sizeof(BITMAPINFOHEADER) + 4 * 256);
  BITMAPINFOHEADER h{};
  h.biSize = sizeof h;
  h.biWidth = width;
  h.biHeight = height;
  h.biPlanes = 1;
  h.biBitCount = 8;
  h.biClrUsed = 256;
  std::memcpy(block.data(), &h, sizeof h);
  for (int i = 0; i < 256; ++i) {
    RGBQUAD q{static_cast<BYTE>(i), static_cast<BYTE>(255 - i), 7, 0};
    // RGBQUAD runs blue, green, red, reserved, so entry 200 holds blue 200, green 55 and red 7.
    std::memcpy(block.data() + sizeof h + 4 * i, &q, 4);
  }
  void* bits = nullptr;
  HBITMAP b = CreateDIBSection(nullptr, reinterpret_cast<BITMAPINFO*>(block.data()), DIB_RGB_COLORS, &bits, nullptr, 0);
  if (b) static_cast<BYTE*>(bits)[0] = 42;  // bottom-left (bottom-up rows)
  return b;
}

// The expected offset is 14 bytes of file header plus 40 of information header, 54, and at 8 bits
// another 4 * 256 bytes of colour table, 1078. Rows are padded to a multiple of 4 bytes, so 5
// pixels at 8 bits take 8 bytes.
TEST(SaveBitmapFileTest, OffsetsAndSizesByBitCount) {
  void* bits = nullptr;
  HBITMAP b32 = MakeDib(3, -2, &bits);
  SetPixelAt(b32, 0, 1, 0xFF112233u);  // bottom-left
  // A device-dependent bitmap has no DIB section behind it, so the writer has to obtain its pixels
  // another way; the table expects 32 bits.
  HBITMAP device = CreateCompatibleBitmap(nullptr, 5, 3);
  HBITMAP b8 = MakeEightBit(5, 2);
  BITMAPINFO info24{};
  info24.bmiHeader = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), 3, 2, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
  HBITMAP b24 = CreateDIBSection(nullptr, &info24, DIB_RGB_COLORS, &bits, nullptr, 0);
  ASSERT_NE(b24, nullptr);
  struct Case {
    const char* name;
    HBITMAP bitmap;
    uint32_t offset;
    uint16_t bits;
    uint32_t imageSize;
  } cases[] = {
      {"b32.bmp", b32, 54, 32, 3 * 4 * 2},
      {"device.bmp", device, 54, 32, 5 * 4 * 3},
      {"b8.bmp", b8, 1078, 8, 8 * 2},
      {"b24.bmp", b24, 54, 24, 12 * 2},  // rows of 9 bytes padded to 12
  };
  for (const Case& c : cases) {
    std::string path = TestFile(c.name);
    ASSERT_TRUE(SaveBitmapFile(c.bitmap, path.c_str())) << c.name;
    std::string f = ReadAll(path);
    // Asserted before the fields are read, because the reads below index the string unchecked.
    ASSERT_GE(f.size(), 54u);
    EXPECT_EQ(f.substr(0, 2), "BM");
    // The fields are the pixel offset at 10, the file size at 2, the information header's size at
    // 14, its bit count at 28 and its image size at 34.
    EXPECT_EQ(Le32(f, 10), c.offset) << c.name;
    EXPECT_EQ(Le32(f, 2), c.offset + c.imageSize) << c.name;
    EXPECT_EQ(f.size(), c.offset + c.imageSize) << c.name;
    EXPECT_EQ(Le32(f, 14), 40u);
    EXPECT_EQ(static_cast<BYTE>(f[28]), c.bits) << c.name;
    EXPECT_EQ(Le32(f, 34), c.imageSize) << c.name;
  }
  std::string f32 = ReadAll(TestFile("b32.bmp"));
  EXPECT_EQ(Le32(f32, 54), 0xFF112233u);  // the first row written is the bottom one
  std::string f8 = ReadAll(TestFile("b8.bmp"));
  EXPECT_EQ(static_cast<BYTE>(f8[54 + 4 * 200]), 200);  // colour table entry 200: blue 200
  // MakeEightBit stored index 42 at the bottom left, which makes it the first byte behind the
  // colour table.
  EXPECT_EQ(static_cast<BYTE>(f8[1078]), 42);
  for (HBITMAP b : {b32, device, b8, b24}) DeleteObject(b);
}

TEST(SaveBitmapFileTest, RefusalsWriteNothing) {
  HBITMAP b = CreateCompatibleBitmap(nullptr, 2, 2);
  std::string missingFolder = TestFile("no/such/folder/x.bmp");
  EXPECT_FALSE(SaveBitmapFile(b, missingFolder.c_str()));
  std::string stale = TestFile("stale.bmp");
  // From here on b is a dead handle while the path is one that could be written, so the refusal
  // comes from the bitmap and must leave no file behind.
  DeleteObject(b);
  EXPECT_FALSE(SaveBitmapFile(b, stale.c_str()));
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_FALSE(SaveBitmapFile(nullptr, stale.c_str()));
}

TEST(SaveBitmapFileTest, AFailedWriteIsReported) {
  HBITMAP b = CreateCompatibleBitmap(nullptr, 4, 4);
  std::string path = TestFile("fails.bmp");
  {
    // The fault is limited to this block. The same bitmap and path must save afterwards, which
    // shows that the failure left neither of them unusable.
    plat::testing::InjectFault fault(plat::testing::FileOp::Write, "*/fails.bmp", ERROR_DISK_FULL, 1);
    EXPECT_FALSE(SaveBitmapFile(b, path.c_str()));
    EXPECT_EQ(fault.Hits(), 1);
  }
  EXPECT_TRUE(SaveBitmapFile(b, path.c_str()));
  // A file of the package's virtual file system opens read-only: nothing is written.
  FakeVirtualFileTable table;
  table.Put("C:\\vfs\\skin.bmp", "old");
  EXPECT_FALSE(SaveBitmapFile(b, "qor:C:/vfs/skin.bmp"));
  DeleteObject(b);
}

TEST(SaveBitmapFileTest, EveryFailurePointEndsCleanly) {
  void* bits = nullptr;
  HBITMAP b = MakeDib(7, -5, &bits);
  // The low part of the colour is x * 30 + y, from 0 up to 184 at (6, 4), and no two pixels share
  // a value, so a swapped row or column shows up in the comparison.
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) SetPixelAt(b, x, y, 0xFF000000u | static_cast<uint32_t>(x * 30 + y));
  const std::string path = TestFile("loop.bmp");
  // Lines held for a log file that never opens would count as leaked blocks.
  void* previousContext = nullptr;
  LogSink previousSink = SetLogSink([](const char*, void*) {}, nullptr, &previousContext);
  LogGlobalFree();
  qorhs_testing::FaultCase c;
  // Removing the file before a run keeps the check from accepting a complete file left by an
  // earlier one.
  c.setup = [&] { std::filesystem::remove(path); };
  c.run = [&] { return SaveBitmapFile(b, path.c_str()) != 0; };
  c.pathPattern = "*/loop.bmp";
  c.countHandles = true;
  // A success is a whole file with the picture's pixels.
  c.verify = [&] {
    std::string f = ReadAll(path);
    HBITMAP back = LoadBMPFromBuffer(reinterpret_cast<const BYTE*>(f.data()), static_cast<DWORD>(f.size()));
    // Starts false when the bytes give no bitmap. Both loops test it, so PixelAt is not called on
    // a null handle and the first difference ends the comparison.
    bool same = back != nullptr;
    for (int y = 0; same && y < 5; ++y)
      for (int x = 0; same && x < 7; ++x) same = PixelAt(back, x, y) == PixelAt(b, x, y);
    if (back) DeleteObject(back);
    return same;
  };
  qorhs_testing::FaultReport r = qorhs_testing::RunFaultLoop(c);
  // Without these two checks, a pattern that matched no file call would let the loop pass with
  // nothing tested.
  EXPECT_GT(r.attempts, 0);
  EXPECT_GT(r.reportedFailure, 0);
  EXPECT_EQ(r.fileCalls["write"], 3);  // file header, information header, rows
  // Sink and context go back as a pair, so later tests log as before.
  SetLogSink(previousSink, previousContext);
  DeleteObject(b);
}

}  // namespace skin_bmpfile_test
