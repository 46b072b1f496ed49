// The frame size and definition numbers of a behaviour's animation, read
// from a recording element: attribute first, then the current style.
#include "htmlhost/behaviors/desktop_motion_style.h"

#include "browser/fakes/html_fakes.h"

#include <gtest/gtest.h>
#include <plat/ole.h>

#include <string>

namespace desktop_motion_style_test {

using browser_fakes::FakeHtmlDocument;
using browser_fakes::FakeHtmlElement;

// Drives the two readers against a fake element that starts with neither source set. Each test
// adds the style text first and the attribute after it, never removing the earlier value, so the
// order of the steps is what shows which source wins.
class MotionStyleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    document_ = new FakeHtmlDocument();
    element_ = document_->MakeElement(u"DIV");
  }
  void TearDown() override {
    element_->Release();
    document_->Close();
    document_->Release();
  }
  void Attribute(const std::u16string& name, const std::u16string& text) {
    // VariantClear frees the string allocated here, so it must come after the SetAttribute call
    // that reads it.
    VARIANT v;
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(text.c_str());
    element_->SetAttribute(name, v);
    VariantClear(&v);
  }
  void Style(const std::u16string& name, const std::u16string& text) { element_->CurrentStyle()->SetText(name, text); }
  FakeHtmlDocument* document_ = nullptr;
  FakeHtmlElement* element_ = nullptr;
};

TEST_F(MotionStyleTest, FrameSizeFromTheStyleOrTheAttribute) {
  // The -1 start values reveal a write: a read that finds nothing returns 0 and leaves the width
  // as it was.
  SIZE size{-1, -1};
  EXPECT_EQ(MotionGetFrameSize(element_, &size), 0);
  EXPECT_EQ(size.cx, -1);
  Style(u"QORMotionFrameSize", u"100,40");
  ASSERT_EQ(MotionGetFrameSize(element_, &size), 1);
  EXPECT_EQ(size.cx, 100);
  EXPECT_EQ(size.cy, 40);
  // The style still says 100,40, so getting 24 and 16 proves the attribute wins, and that
  // enclosing quotes and the space after the comma are accepted.
  Attribute(u"QORMotionFrameSize", u"\"24, 16\"");
  ASSERT_EQ(MotionGetFrameSize(element_, &size), 1);
  EXPECT_EQ(size.cx, 24);
  EXPECT_EQ(size.cy, 16);
  EXPECT_EQ(MotionGetFrameSize(nullptr, &size), 0);
}

TEST_F(MotionStyleTest, DefinitionNumbers) {
  EXPECT_EQ(DefinitionGetDouble("QORMotionFPS", 12.5, element_), 12.5);
  Style(u"QORMotionFPS", u"3");
  EXPECT_EQ(DefinitionGetDouble("QORMotionFPS", 12.5, element_), 3.0);
  Attribute(u"QORMotionFPS", u"7.25");
  EXPECT_EQ(DefinitionGetDouble("QORMotionFPS", 12.5, element_), 7.25);
  // Text that is no number gives 0.0, neither the style's 3 nor the 12.5 default.
  Attribute(u"QORMotionFPS", u"fast");
  EXPECT_EQ(DefinitionGetDouble("QORMotionFPS", 12.5, element_), 0.0);  // an attribute that is there wins
  EXPECT_EQ(DefinitionGetDouble("QORMotionFPS", 12.5, nullptr), 12.5);
}

}  // namespace desktop_motion_style_test
