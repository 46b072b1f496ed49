// Printing pages: how a document is cut into sheets, and tall documents
// drawn through a printer DC into PDF files of that many pages.
#include "browser/paint_pages.h"
#include "testing/test_dir.h"

#include <fstream>
#include <regex>
#include <sstream>

namespace print_test {

using namespace paint_pages;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The page objects of a PDF file ("/Type /Page", not "/Pages").
int PdfPages(const std::string& pdf) {
  static const std::regex page("/Type\\s*/Page(?![a-zA-Z])");
  return static_cast<int>(std::distance(std::sregex_iterator(pdf.begin(), pdf.end(), page), std::sregex_iterator()));
}

TEST(PrintCut, ScalesDownToTheAreaWidthAndCutsAtItsHeight) {
  struct Case {
    long long width, height;
    LONG zoom;
    long long pageHeight;
    int pages;
  } cases[] = {
      {600, 0, 100, 1000, 1},          // an empty document is one sheet
      {600, 1000, 100, 1000, 1},       // exactly one page
      {600, 1001, 100, 1000, 2},       // one row more starts the second
      {698, 5000, 100, 1000, 5},       // as wide as the area: not scaled
      {1396, 5000, 50, 2000, 3},       // twice as wide: half size, pages twice as tall
      {100000, 10, 10, 10000, 1},      // never below 10 %
      {600, 1LL << 40, 100, 1000, kMaxPrintPages},  // bounded
  };
  for (const Case& c : cases) {
    const PrintCut cut = CutPrintPages(c.width, c.height, 698, 1000);
    EXPECT_EQ(cut.zoom, c.zoom) << c.width << " x " << c.height;
    EXPECT_EQ(cut.pageHeight, c.pageHeight) << c.width << " x " << c.height;
    EXPECT_EQ(cut.pages, c.pages) << c.width << " x " << c.height;
  }
}

// A document of `height` CSS pixels printed to a file: the pages reported
// and the pages in the file.
struct Printed {
  int pages = 0;
  int filePages = 0;
  std::string pdf;
};
Printed PrintToFile(Page& page, const std::string& path) {
  Printed p;
  HDC dc = CreateDCA("WINSPOOL", "file", nullptr, nullptr);
  EXPECT_NE(dc, nullptr);
  if (!dc) return p;
  DOCINFOA info{static_cast<int>(sizeof(DOCINFOA)), "tall", path.c_str(), nullptr, 0};
  EXPECT_GT(StartDocA(dc, &info), 0);
  const RECT area{48, 48, GetDeviceCaps(dc, HORZRES) - 48, GetDeviceCaps(dc, VERTRES) - 48};
  p.pages = PrintPages(page.doc, dc, area);
  EXPECT_GT(EndDoc(dc), 0);
  EXPECT_TRUE(DeleteDC(dc));
  p.pdf = ReadAll(path);
  p.filePages = PdfPages(p.pdf);
  return p;
}

TEST(PrintPages, ATallDocumentFillsAsManySheetsAsItsHeightNeeds) {
  // The A4 sheet less half-inch margins: 698 x 1027 pixels.
  struct Case {
    int height;
    int pages;
  } cases[] = {{10, 1}, {1027, 1}, {1028, 2}, {5000, 5}};
  for (const Case& c : cases) {
    Page page("<html><body style='margin:0'><div style='height:" + std::to_string(c.height) +
                  "px; background:#c0c0ff'>top</div></body></html>",
              600, 400);
    const Printed p = PrintToFile(page, qorhs::testing::TestDir() + "/tall.pdf");
    EXPECT_EQ(p.pages, c.pages) << c.height;
    EXPECT_EQ(p.filePages, c.pages) << c.height;
    EXPECT_EQ(p.pdf.compare(0, 5, "%PDF-"), 0);
  }
}

TEST(PrintPages, AWideDocumentIsScaledIntoTheSheet) {
  // 1396 pixels wide: half size, so 4000 pixels take two sheets of 2054.
  Page page("<html><body style='margin:0'><div style='width:1396px; height:4000px'>wide</div></body></html>", 600,
            400);
  const Printed p = PrintToFile(page, qorhs::testing::TestDir() + "/wide.pdf");
  EXPECT_EQ(p.pages, 2);
  EXPECT_EQ(p.filePages, 2);
}

TEST(PrintPages, TheSheetsLayoutLeavesTheViewsAsItWas) {
  // A paragraph that wraps in the 120-pixel view and not on the sheet.
  Page page("<html><body style='margin:0'><p id=p style='margin:0'>one two three four five six seven eight nine "
            "ten eleven twelve</p><div style='height:1500px'></div></body></html>",
            120, 400);
  Node* p = nullptr;
  for (Node* n : page.doc.root->kids.back()->kids.back()->kids)
    if (n->type == Node::kElement && n->tag == u"p") p = n;
  ASSERT_NE(p, nullptr);
  ElementGeometry before, after;
  ASSERT_TRUE(ReadGeometry(page.doc, p, &before));
  const Printed printed = PrintToFile(page, qorhs::testing::TestDir() + "/view.pdf");
  // On the sheet: 18 + 1500 pixels, two pages of 1027.
  EXPECT_EQ(printed.pages, 2);
  ASSERT_TRUE(ReadGeometry(page.doc, p, &after));
  EXPECT_EQ(after.offsetHeight, before.offsetHeight);
  EXPECT_EQ(after.offsetWidth, 120);
  EXPECT_GT(before.offsetHeight, 40);  // wrapped in the view
}

}  // namespace print_test
