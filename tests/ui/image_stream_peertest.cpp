// Pictures made by outside programs: PNG files written by ImageMagick decode
// to the premultiplied pixels python3 computes from ImageMagick's own pixel
// dump and report alpha as identify does; icon files built by icotool give
// the entry the choice rules pick from what icotool lists; BMP headers of
// both kinds give identify's size.
#include "ui/image_stream.h"

#include "tests/testing/needs.h"
#include "tests/testing/test_dir.h"

#include <gtest/gtest.h>
#include <plat/heap.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace image_stream_peertest {

using qorhs::testing::TestDir;
using qorhs::testing::TestFile;

// Checks the PNG, icon and BMP readers against what command-line tools say about the same files.
// RunProgram runs a shell line and returns its output, or an empty string if it could not start;
// the exit status is not returned, so callers append "&& echo made" to see success as text. Each
// test makes its pictures with a tool, asks a tool for the expected values, then loads the bytes
// with ReadFile. The icon and BMP tests pass them on in an ImageHolder, the PNG test hands them
// over directly, and PixelOf reads decoded pixels back.
std::string RunProgram(const std::string& command) {
  std::string out;
  FILE* p = popen(("timeout 60 " + command + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, p)) out += buffer;
  pclose(p);
  return out;
}

// A file that cannot be opened gives an empty vector and no error.
std::vector<BYTE> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<BYTE>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The bytes are copied to the process heap and the caller releases them with ImageHolderFree. The
// extra byte keeps the allocation above zero size for empty input, and the zeroed holder starts
// reading at position 0.
ImageHolder HolderOf(const std::vector<BYTE>& bytes) {
  ImageHolder h{};
  h.data = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), 0, bytes.size() + 1));
  std::copy(bytes.begin(), bytes.end(), h.data);
  h.size = static_cast<DWORD>(bytes.size());
  h.loaded = TRUE;
  return h;
}

// The picture's pixel (x, y from the top) as premultiplied BGRA.
uint32_t PixelOf(HBITMAP b, int x, int y) {
  DIBSECTION ds{};
  // GetObjectA fills a whole DIBSECTION just for DIB sections; other bitmaps expose no pixels
  // here. The value returned for them cannot be a premultiplied pixel, since its blue 0xEF is
  // larger than its alpha 0xDE.
  if (GetObjectA(b, sizeof ds, &ds) != static_cast<int>(sizeof ds) || !ds.dsBm.bmBits) return 0xDEADBEEF;
  // A positive height means the rows are stored bottom-up: with 3 rows, y = 0 is stored row 2.
  const int row = ds.dsBmih.biHeight > 0 ? ds.dsBm.bmHeight - 1 - y : y;
  // At 32 bits a pixel the rows have no padding, so row times width is the right index.
  return static_cast<const uint32_t*>(ds.dsBm.bmBits)[static_cast<size_t>(row) * ds.dsBm.bmWidth + x];
}

TEST(ImageStreamPeer, ImageMagickPngsDecodeToPremultipliedPixels) {
  QORHS_NEED_PROGRAMS("convert", "identify", "python3");
  const struct {
    const char* name;
    const char* make;
  } cases[] = {
      // RGBA at half alpha, with a colour gradient.
      {"rgba.png", "-size 5x3 gradient:'rgba(250,20,90,0.5)-rgba(10,200,30,0.5)' PNG32:"},
      // Palette with a transparent entry.
      {"palette.png", "-size 5x3 xc:'#3366cc' -fill 'rgba(0,0,0,0)' -draw 'point 1,1' -fill '#ff8800' "
                      "-draw 'point 3,2' PNG8:"},
      // Grey with alpha.
      {"greyalpha.png", "-size 5x3 gradient:'rgba(30,30,30,0.2)-rgba(220,220,220,0.9)' -colorspace Gray "
                        "-type GrayscaleAlpha PNG:"},
      // 16 bits a channel, opaque.
      {"deep.png", "-size 5x3 gradient:'#102030-#f0e0d0' -depth 16 PNG48:"},
  };
  const std::string premultiply = TestFile("premultiply.py");
  {
    // The inner block closes the stream, which flushes the script to disk before python3 runs it.
    std::ofstream py(premultiply);
    // The dump holds 16-bit samples with the high byte first, so taking each second byte leaves
    // 8-bit RGBA. Products are divided rounding down: red 250 at alpha 128 is 32000 // 255 = 125.
    // Each output line is hexadecimal AARRGGBB, the same order PixelOf returns.
    py << "import sys\n"
          "data = sys.stdin.buffer.read()[::2]\n"  // high bytes of 16-bit samples
          "for i in range(0, len(data), 4):\n"
          "    r, g, b, a = data[i:i + 4]\n"
          "    print('%08X' % ((a << 24) | (r * a // 255) << 16 | (g * a // 255) << 8 | (b * a // 255)))\n";
  }
  for (const auto& c : cases) {
    const std::string path = TestFile(c.name);
    ASSERT_EQ(RunProgram("convert " + std::string(c.make) + "'" + path + "' && echo made"), "made\n") << c.name;
    const std::string opaque = RunProgram("identify -format '%[opaque]' '" + path + "'");
    // A failed identify prints nothing, which would otherwise pass for "not transparent" below.
    // Both spellings of the answer are accepted.
    ASSERT_TRUE(opaque == "true" || opaque == "false" || opaque == "True" || opaque == "False") << opaque;
    std::istringstream want(RunProgram("convert '" + path + "' -depth 16 -endian MSB rgba:- | python3 '" + premultiply + "'"));
    const auto bytes = ReadFile(path);
    // -1 is neither TRUE nor FALSE. Left untouched it would count as alpha, and the opaque picture
    // would then fail.
    BOOL hasAlpha = -1;
    HBITMAP b = DecodePNGToBitmap(bytes.data(), static_cast<DWORD>(bytes.size()), &hasAlpha);
    ASSERT_NE(b, nullptr) << c.name;
    EXPECT_EQ(hasAlpha != FALSE, opaque == "false" || opaque == "False") << c.name;
    int count = 0;
    std::string word;
    // Rows run on the outside and columns inside, the order in which the dump lists the pixels
    // from the top left.
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 5; ++x) {
        // Fails when the tools gave fewer than 15 pixels, so an empty listing cannot pass.
        ASSERT_TRUE(want >> word) << c.name;
        EXPECT_EQ(PixelOf(b, x, y), std::stoul(word, nullptr, 16)) << c.name << " " << x << "," << y;
        ++count;
      }
    EXPECT_EQ(count, 15);
    DeleteObject(b);
  }
}

// One line of icotool's listing, reduced to the fields that ExpectedEntry decides by.
struct ListedEntry {
  int width = 0;
  int bits = 0;
  int colorCount = 0;  // as the directory byte holds it (256 is 0)
};

std::vector<ListedEntry> ListIcon(const std::string& path) {
  std::vector<ListedEntry> out;
  std::istringstream lines(RunProgram("icotool -l '" + path + "'"));
  std::string line;
  while (std::getline(lines, line)) {
    ListedEntry e;
    // Reads the integer that follows the key, so "--bit-depth=32" gives 32; a key not on the line
    // gives -1.
    auto number = [&](const char* key) {
      const size_t at = line.find(key);
      return at == std::string::npos ? -1 : std::stoi(line.substr(at + std::strlen(key)));
    };
    e.width = number("--width=");
    e.bits = number("--bit-depth=");
    // The directory stores the count in one byte: 16 stays 16, while 256 wraps to 0 and then looks
    // like an entry without a palette.
    e.colorCount = number("--palette-size=") % 256;
    out.push_back(e);
  }
  return out;
}

// The entry the choice rules pick (-1: none), worked out from the listing.
int ExpectedEntry(const std::vector<ListedEntry>& entries, int width, int screenBits) {
  // Entries are first struck out, then two passes search the rest, so an exact match of the screen
  // depth wins over an earlier entry that merely has a colour count of 0.
  std::vector<bool> keep(entries.size(), true);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].colorCount && entries[i].bits <= 4) keep[i] = false;
    if (width && entries[i].width != width) keep[i] = false;
  }
  for (size_t i = 0; i < entries.size(); ++i)
    if (keep[i] && entries[i].bits == screenBits) return static_cast<int>(i);
  for (size_t i = 0; i < entries.size(); ++i)
    if (keep[i] && entries[i].colorCount == 0) return static_cast<int>(i);
  // With no width asked for, the first entry is taken even if it was struck out above. With a
  // width, nothing is taken.
  return width ? -1 : 0;
}

TEST(ImageStreamPeer, IcotoolIconsGiveTheRuledEntry) {
  QORHS_NEED_PROGRAMS("convert", "icotool");
  // Each entry is one solid colour, so the decoded icon tells which was taken.
  const struct {
    const char* file;
    const char* colour;
    int size;
    int bits;
    uint32_t pixel;
  } images[] = {{"e0.png", "red", 16, 4, 0xFFFF0000u},     {"e1.png", "lime", 16, 32, 0xFF00FF00u},
                {"e2.png", "blue", 32, 8, 0xFF0000FFu},    {"e3.png", "yellow", 32, 32, 0xFFFFFF00u},
                {"e4.png", "white", 48, 4, 0xFFFFFFFFu}};
  // Both commands grow in the loop below, so the entries keep the order of images: all.ico gets
  // the five pictures, low.ico just e0 and e4.
  std::string all = "icotool -c -o '" + TestFile("all.ico") + "'";
  std::string low = "icotool -c -o '" + TestFile("low.ico") + "'";
  for (const auto& i : images) {
    const std::string png = TestFile(i.file);
    ASSERT_EQ(RunProgram("convert -size " + std::to_string(i.size) + "x" + std::to_string(i.size) + " xc:" + i.colour +
                  " '" + png + "' && echo made"),
              "made\n");
    all += " -b " + std::to_string(i.bits) + " '" + png + "'";
    if (i.bits == 4) low += " -b 4 '" + png + "'";
  }
  ASSERT_EQ(RunProgram(all + " && " + low + " && echo made"), "made\n");
  // The screen depth takes part in the choice, so the expected entry is worked out at run time and
  // not fixed in the table.
  const int screenBits = GetDeviceCaps(nullptr, BITSPIXEL);
  for (const char* file : {"all.ico", "low.ico"}) {
    const std::string path = TestFile(file);
    const auto listed = ListIcon(path);
    ASSERT_FALSE(listed.empty()) << file;
    // Which of the pictures each entry holds: the icon files list them in order.
    std::vector<uint32_t> pixels;
    for (const auto& i : images)
      if (std::string(file) == "all.ico" || i.bits == 4) pixels.push_back(i.pixel);
    // want indexes both lists, so they must be equally long before either is used.
    ASSERT_EQ(pixels.size(), listed.size());
    for (int width : {0, 16, 32, 48}) {
      const int want = ExpectedEntry(listed, width, screenBits);
      // Reading moves the holder's position, so each width starts with a new holder.
      ImageHolder h = HolderOf(ReadFile(path));
      HICON icon = DecodeIconFromStream(&h, width);
      if (want < 0) {
        EXPECT_EQ(icon, nullptr) << file << " width " << width;
      } else {
        ASSERT_NE(icon, nullptr) << file << " width " << width;
        // GetIconInfo creates two bitmaps that belong to the caller, hence the two DeleteObject
        // calls.
        ICONINFO info{};
        ASSERT_TRUE(GetIconInfo(icon, &info));
        BITMAP bm{};
        GetObjectA(info.hbmColor, sizeof bm, &bm);
        EXPECT_EQ(bm.bmWidth, listed[static_cast<size_t>(want)].width) << file << " width " << width;
        // The pictures are one solid colour, so a single pixel tells which entry was decoded.
        EXPECT_EQ(PixelOf(info.hbmColor, 2, 2), pixels[static_cast<size_t>(want)]) << file << " width " << width;
        DeleteObject(info.hbmColor);
        DeleteObject(info.hbmMask);
      }
      ImageHolderFree(&h);
    }
  }
}

TEST(ImageStreamPeer, BmpHeadersGiveIdentifysSize) {
  QORHS_NEED_PROGRAMS("convert", "identify");
  const struct {
    const char* name;
    const char* make;
    DWORD headerBytes;  // as written in the file
  } cases[] = {{"core.bmp", "-size 7x5 xc:'#336699' -type Palette BMP2:", 12},
               {"info.bmp", "-size 9x4 xc:'#336699' -type TrueColor BMP3:", 40}};
  for (const auto& c : cases) {
    const std::string path = TestFile(c.name);
    ASSERT_EQ(RunProgram("convert " + std::string(c.make) + "'" + path + "' && echo made"), "made\n");
    const std::string size = RunProgram("identify -format '%w %h' '" + path + "'");
    int w = 0, h = 0;
    ASSERT_EQ(std::sscanf(size.c_str(), "%d %d", &w, &h), 2) << size;
    const auto bytes = ReadFile(path);
    // The checks below read the offset at bytes 10 to 13 and the header size at byte 14.
    ASSERT_GT(bytes.size(), 18u);
    // The information header follows the 14-byte file header and begins with its own size, low
    // byte first; 12 and 40 both fit in that byte.
    EXPECT_EQ(bytes[14], c.headerBytes) << c.name;
    ImageHolder holder = HolderOf(bytes);
    BITMAPINFO* info = ReadDIBHeaderFromStream(&holder);
    ASSERT_NE(info, nullptr) << c.name;
    EXPECT_EQ(info->bmiHeader.biWidth, w) << c.name;
    EXPECT_EQ(info->bmiHeader.biHeight, h) << c.name;
    DWORD offBits = 0;
    // The file header keeps the offset of the pixel bits at byte 10, which is not aligned for a
    // DWORD, so it is copied out.
    std::memcpy(&offBits, bytes.data() + 10, 4);
    // After the header and any colour table, the stream must stand at the first pixel byte, ready
    // for the caller to read on.
    EXPECT_EQ(holder.position, offBits) << c.name;
    LocalFree(info);
    ImageHolderFree(&holder);
  }
}

}  // namespace image_stream_peertest
