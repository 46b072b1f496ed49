// Debian's jQuery (libjs-jquery), a large real script: the pre-processor
// passes it unchanged and the engine compiles it.
#include "script/utf8_file.h"

#include <gtest/gtest.h>
#include <plat/ccpre.h>
#include <plat/ole.h>
#include <plat/script.h>

#include <string>

namespace {

std::u16string ReadUtf8(const char* path) {
  return script_test::Utf8ToUtf16(script_test::ReadFileBytes(path));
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
