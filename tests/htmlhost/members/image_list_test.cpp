// The QORImageList class in a real page: cell sizes from the picture or as
// given, a missing file, wrong argument counts and member calls.
#include "ui/skin/image_list_object.h"

#include <plat/gdiplus.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/htmlhost/container_fixture.h"

namespace {
namespace image_list_test {

// Checks image lists made by script from both sides: the page evaluates code strings, and the test
// reads the native record behind the resulting global. SetUp writes strip.png and opens one page;
// the tests then create objects through Js and look them up by name with Record. The page's run
// uses an indirect eval, which works in global scope, so a var such as il outlives the call and
// can be found later. A script exception comes back as the text 'throw ' and its number.
const char kPage[] =
    "<html><QOR:Initialize /><script>\n"
    "function run(code) { try { return String((0, eval)(code)); } catch (e) { return 'throw ' + e.number; } }\n"
    "</script><body></body></html>";

class ImageListTest : public PageHostTest {
 protected:
  void SetUp() override {
    QORImageListInstallClass();
    ASSERT_NO_FATAL_FAILURE(StartHost("qimglist"));
    w_ = OpenPage("images", WritePage(kPage));
    ASSERT_NE(w_, nullptr);
    // A strip of ten 16 x 16 cells.
    Gdiplus::Bitmap strip(160, 16, Gdiplus::PixelFormat32bppARGB);
    // Every column gets its own colour. The largest value, 159 * 1000 = 159000 (0x26D18), stays
    // below the top byte, so alpha remains 0xFF.
    for (int x = 0; x < 160; ++x)
      for (int y = 0; y < 16; ++y) strip.SetPixel(x, y, Gdiplus::Color(0xFF000000u | static_cast<UINT>(x * 1000)));
    UINT count = 0, size = 0;
    Gdiplus::GetImageEncodersSize(&count, &size);
    std::vector<Gdiplus::ImageCodecInfo> list(count);
    Gdiplus::GetImageEncoders(count, size, list.data());
    for (const auto& c : list) {
      // Save takes the encoder's class id, so the PNG encoder is picked by its MIME type.
      if (std::u16string(c.MimeType) == u"image/png") {
        ASSERT_EQ(strip.Save(Wide(dir_ + "/strip.png").c_str(), &c.Clsid), Gdiplus::Ok);
      }
    }
  }
  // Runs even when SetUp stopped at a failed assertion, so w_ may still be null here.
  void TearDown() override {
    if (w_ != nullptr && IsWindow(w_)) DestroyWindow(w_);
    StopBrowser();
    QORSetProcessState(0);
    StopHost();
  }
  // The code travels inside a double-quoted script literal, so backslashes and double quotes are
  // escaped. Line breaks are not, so the code must be a single line.
  std::string Js(const std::string& code) {
    std::string quoted;
    for (char c : code) {
      if (c == '\\' || c == '"') quoted += '\\';
      quoted += c;
    }
    return Eval(w_, Wide("run(\"" + quoted + "\")").c_str());
  }
  // The record of the page's global image list of that name.
  const QORImageListRecord* Record(const char16_t* name) {
    VARIANT v;
    if (ReadGlobal(w_, name, &v) != S_OK || v.vt != VT_DISPATCH) return nullptr;
    const QORImageListRecord* r = QORImageListRecordOf(v.pdispVal);
    // This drops the reference taken here. The record is then used while the page's global still
    // holds the object, so read it before script assigns that name again.
    VariantClear(&v);
    return r;
  }
  std::string Strip() const { return dir_ + "/strip.png"; }
  HWND w_ = nullptr;
};

// A size of -1 or one left out comes from the picture: 16, -1 on the 160 x 16 strip gives 16 x 16,
// and no sizes give 160 x 16. When loading fails, the sizes stay as given, -1 included.
TEST_F(ImageListTest, CellSizesFromThePictureOrAsGiven) {
  struct Case {
    const char* args;
    bool success;
    LONG width, height;
    DWORD value;
  } cases[] = {
      {"'%s', 16, -1", true, 16, 16, 0},
      {"'%s'", true, 160, 16, 0},
      {"'%s', -1, 8, 77", true, 160, 8, 77},
      {"'%s.missing', 16, 20", false, 16, 20, 0},
      {"'%s.missing'", false, -1, -1, 0},
      {"'', 4, 4", false, 4, 4, 0},
  };
  for (const auto& c : cases) {
    std::string args = c.args;
    const size_t at = args.find("%s");
    if (at != std::string::npos) args.replace(at, 2, Strip());
    SCOPED_TRACE(args);
    ASSERT_EQ(Js("var il = new QORImageList(" + args + "); typeof il"), "object");
    EXPECT_EQ(Js("il.Success"), c.success ? "true" : "false");
    if (!c.success) {
      EXPECT_EQ(Js("il.ErrorCode"), "2");
    }
    const QORImageListRecord* r = Record(u"il");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->width, c.width);
    EXPECT_EQ(r->height, c.height);
    EXPECT_EQ(r->value, c.value);
    EXPECT_EQ(r->image.HasObject() && r->image->handle != nullptr, c.success);
  }
}

// -2147352562 is 0x8002000E, DISP_E_BADPARAMCOUNT. Zero, two and five arguments are refused, while
// the test above passes one, three and four.
TEST_F(ImageListTest, WrongCountsAndMemberCalls) {
  EXPECT_EQ(Js("new QORImageList('" + Strip() + "', 16)"), "throw -2147352562");
  EXPECT_EQ(Js("new QORImageList()"), "throw -2147352562");
  EXPECT_EQ(Js("new QORImageList(1, 2, 3, 4, 5)"), "throw -2147352562");
  ASSERT_EQ(Js("var il = new QORImageList('" + Strip() + "', 16, -1); il.Success"), "true");
  // A member call made on it answers DISP_E_MEMBERNOTFOUND.
  VARIANT v;
  ASSERT_EQ(ReadGlobal(w_, u"il", &v), S_OK);
  ASSERT_EQ(v.vt, VT_DISPATCH);
  IDispatchEx* object = nullptr;
  ASSERT_EQ(v.pdispVal->QueryInterface(IID_IDispatchEx, reinterpret_cast<void**>(&object)), S_OK);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VARIANT out;
  VariantInit(&out);
  for (DISPID id : {1, 5, 1000}) {
    EXPECT_EQ(object->InvokeEx(id, 0, DISPATCH_METHOD, &none, &out, nullptr, nullptr), DISP_E_MEMBERNOTFOUND) << id;
  }
  object->Release();
  VariantClear(&v);
  // The class object itself is no image list.
  ASSERT_EQ(Js("var cls = QORImageList; typeof cls"), "function");
  // The class is a dispatch object too, so it passes the type check in Record and the null comes
  // from QORImageListRecordOf.
  EXPECT_EQ(Record(u"cls"), nullptr);
  EXPECT_EQ(QORImageListRecordOf(nullptr), nullptr);
}

}  // namespace image_list_test
}  // namespace
