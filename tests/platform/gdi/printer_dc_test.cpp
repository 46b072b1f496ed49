// Printer DCs: the order of document and page calls, what they refuse, and
// pages drawn with fills, pictures and text into a PDF file.
#include "testing/test_dir.h"

#include <plat/errors.h>
#include <plat/gdi.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int PdfPages(const std::string& pdf) {
  static const std::regex page("/Type\\s*/Page(?![a-zA-Z])");
  return static_cast<int>(std::distance(std::sregex_iterator(pdf.begin(), pdf.end(), page), std::sregex_iterator()));
}

TEST(PrinterDc, RefusesOtherDriversAndOutOfOrderCalls) {
  SetLastError(0);
  EXPECT_EQ(CreateDCA("DISPLAY", "x", nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateDCA("WINSPOOL", nullptr, nullptr, nullptr), nullptr);
  HDC dc = CreateDCA("winspool", "file", nullptr, nullptr);
  ASSERT_NE(dc, nullptr);
  // An A4 sheet at 96 pixels per inch.
  EXPECT_EQ(GetDeviceCaps(dc, HORZRES), 794);
  EXPECT_EQ(GetDeviceCaps(dc, VERTRES), 1123);
  EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSX), 96);
  EXPECT_LE(StartPage(dc), 0);  // no document yet
  const std::string path = qorhs::testing::TestDir() + "/none.pdf";
  DOCINFOA info{static_cast<int>(sizeof(DOCINFOA)), "none", path.c_str(), nullptr, 0};
  ASSERT_GT(StartDocA(dc, &info), 0);
  EXPECT_LE(StartDocA(dc, &info), 0);  // already started
  EXPECT_LE(EndPage(dc), 0);           // no page open
  EXPECT_LE(EndDoc(dc), 0);            // a document without pages prints nothing
  EXPECT_FALSE(std::ifstream(path).good());
  // An abandoned document writes nothing either.
  ASSERT_GT(StartDocA(dc, &info), 0);
  EXPECT_GT(StartPage(dc), 0);
  EXPECT_LE(StartPage(dc), 0);  // within a page
  EXPECT_GT(AbortDoc(dc), 0);
  EXPECT_FALSE(std::ifstream(path).good());
  // A bitmap cannot be selected into it.
  HBITMAP bitmap = CreateCompatibleBitmap(nullptr, 4, 4);
  EXPECT_EQ(SelectObject(dc, bitmap), nullptr);
  DeleteObject(bitmap);
  EXPECT_TRUE(DeleteDC(dc));
}

TEST(PrinterDc, PagesWithFillsPicturesAndTextBecomeAPdfFile) {
  HDC dc = CreateDCA("WINSPOOL", "file", nullptr, nullptr);
  ASSERT_NE(dc, nullptr);
  const std::string path = qorhs::testing::TestDir() + "/drawn.pdf";
  DOCINFOA info{static_cast<int>(sizeof(DOCINFOA)), "drawn", path.c_str(), nullptr, 0};
  ASSERT_GT(StartDocA(dc, &info), 0);
  HDC memory = CreateCompatibleDC(nullptr);
  HBITMAP picture = CreateCompatibleBitmap(nullptr, 8, 8);
  HGDIOBJ oldPicture = SelectObject(memory, picture);
  HBRUSH red = CreateSolidBrush(0x0000FF);
  HFONT font = CreateFontA(-24, 0, 0, 0, 400, 0, 0, 0, 0, 0, 0, 0, 0, "Arial");
  for (int page = 0; page < 3; ++page) {
    ASSERT_GT(StartPage(dc), 0);
    RECT box{48, 48, 200, 100};
    EXPECT_TRUE(FillRect(dc, &box, red));
    EXPECT_TRUE(BitBlt(dc, 300, 48, 8, 8, memory, 0, 0, SRCCOPY));
    EXPECT_TRUE(StretchBlt(dc, 300, 100, 32, 32, memory, 0, 0, 8, 8, SRCCOPY));
    HGDIOBJ old = SelectObject(dc, font);
    const std::u16string text = u"Printed text";
    // Clipped away entirely: drawing nothing is no failure.
    const int saved = SaveDC(dc);
    IntersectClipRect(dc, 0, 0, 1, 1);
    EXPECT_TRUE(TextOutW(dc, 48, 400, text.c_str(), static_cast<int>(text.size())));
    RestoreDC(dc, saved);
    EXPECT_TRUE(TextOutW(dc, 48, 200, text.c_str(), static_cast<int>(text.size())));
    SelectObject(dc, old);
    ASSERT_GT(EndPage(dc), 0);
  }
  ASSERT_GT(EndDoc(dc), 0);
  DeleteObject(font);
  DeleteObject(red);
  SelectObject(memory, oldPicture);
  DeleteObject(picture);
  DeleteDC(memory);
  EXPECT_TRUE(DeleteDC(dc));
  const std::string pdf = ReadAll(path);
  EXPECT_EQ(pdf.compare(0, 5, "%PDF-"), 0);
  EXPECT_EQ(PdfPages(pdf), 3);
  // The text went in as a font (the face every name maps to), once for all
  // pages, and the picture as one image.
  EXPECT_NE(pdf.find("DejaVuSans"), std::string::npos);
  static const std::regex image("/Subtype\\s*/Image");
  EXPECT_EQ(std::distance(std::sregex_iterator(pdf.begin(), pdf.end(), image), std::sregex_iterator()), 1);
}

}  // namespace
