// Debian's jQuery (libjs-jquery), a large real script: the pre-processor
// passes it unchanged and the engine compiles it.
#include <gtest/gtest.h>
#include <plat/ccpre.h>
#include <plat/ole.h>
#include <plat/script.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

std::u16string ReadUtf8(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string s = ss.str();
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    unsigned cp = c;
    size_t n = 1;
    if (c >= 0xF0) cp = c & 0x07, n = 4;
    else if (c >= 0xE0) cp = c & 0x0F, n = 3;
    else if (c >= 0xC0) cp = c & 0x1F, n = 2;
    for (size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

TEST(JQueryPeer, PassesThePreprocessorUnchangedAndCompiles) {
  for (const char* path : {"/usr/share/javascript/jquery/jquery.js", "/usr/share/javascript/jquery/jquery.min.js"}) {
    const std::u16string text = ReadUtf8(path);
    ASSERT_GT(text.size(), 10000u) << path << " (package libjs-jquery)";
    plat::script::CcPreprocessor cc;
    std::u16string out, error;
    ASSERT_TRUE(cc.Process(text, out, error)) << path;
    EXPECT_TRUE(out == text) << path;
    // Compiled as a function body that is not called (it expects a document).
    plat::script::ScriptRealm realm;
    VARIANT r;
    EXCEPINFO ei{};
    const HRESULT hr = realm.Eval(u"typeof function () {\n" + text + u"\n}", &r, &ei);
    EXPECT_EQ(hr, S_OK) << path << ": "
                        << std::string(ei.bstrDescription ? "compile error" : "");
    SysFreeString(ei.bstrDescription);
    VariantClear(&r);
  }
}

}  // namespace
