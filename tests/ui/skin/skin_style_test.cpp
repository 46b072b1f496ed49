// "-qor" style readers over a recording element whose current style holds
// the property texts.
#include "ui/skin/skin.h"

#include "browser/fakes/html_fakes.h"

#include <gtest/gtest.h>
#include <plat/errors.h>
#include <plat/heap.h>

namespace skin_style_test {

using browser_fakes::FakeHtmlDocument;
using browser_fakes::FakeHtmlElement;

// Checks how the style readers report hits and misses. Each test gets a fresh element whose
// current style holds three properties, so "-qor-absent" and a null element exercise the miss
// path. The integer reader returns the caller's default on a miss and reports presence through the
// last error. The URL and text readers return null on a miss, otherwise a process-heap string that
// the caller frees.
class SkinStyleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    document_ = new FakeHtmlDocument();
    element_ = document_->MakeElement(u"DIV");
    element_->CurrentStyle()->SetText(u"-qor-size", u"42px");
    element_->CurrentStyle()->SetText(u"-qor-image", u"url(\"skins/back.png\")");
    element_->CurrentStyle()->SetText(u"-qor-label", u"Ol\u00e1");
  }
  void TearDown() override {
    element_->Release();
    document_->Close();
    document_->Release();
  }
  FakeHtmlDocument* document_ = nullptr;
  FakeHtmlElement* element_ = nullptr;
};

TEST_F(SkinStyleTest, IntegersTellAPresentPropertyByTheLastError) {
  // A stale error is planted so that the ERROR_SUCCESS below can only come from the reader
  // resetting it.
  SetLastError(ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetStyleInt(element_, 7, "-qor-absent"), 7);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(GetStyleInt(element_, 7, "-qor-size"), 42);
  // The nonzero code marks a property that was found, which tells a stored 7 from the default 7.
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  EXPECT_EQ(GetStyleInt(nullptr, 9, "-qor-size"), 9);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
}

TEST_F(SkinStyleTest, UrlsAndTexts) {
  char* url = GetStyleUrl(element_, "-qor-image");
  ASSERT_NE(url, nullptr);
  EXPECT_STREQ(url, "skins/back.png");
  HeapFree(GetProcessHeap(), 0, url);
  char* label = GetStyleText(element_, "-qor-label");
  ASSERT_NE(label, nullptr);
  // U+00E1 comes back as the single byte 0xE1; UTF-8 would give two bytes.
  EXPECT_STREQ(label, "Ol\xE1");
  HeapFree(GetProcessHeap(), 0, label);
  EXPECT_EQ(GetStyleText(element_, "-qor-absent"), nullptr);
  EXPECT_EQ(GetStyleUrl(nullptr, "-qor-image"), nullptr);
}

}  // namespace skin_style_test
