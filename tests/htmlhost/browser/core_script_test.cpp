// The Core script: read once from the configured file behind its header,
// kept while the file goes away, and nothing cached when there is no source.
#include "htmlhost/browser/core_script.h"

#include "startup/dict.h"
#include "startup/macros.h"
#include "startup/settings.h"
#include "startup/skiff.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {
namespace core_script_test {

class CoreScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qcoreXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    FreeCoreScript();
  }
  void TearDown() override {
    FreeCoreScript();
    SetProcessDefinitionStore(nullptr);
    if (store_ != nullptr) ReleaseDefinitionStore(store_);
    ResetDefinitionState();
    EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
  }
  void UseSettings(const std::string& text) {
    std::ofstream(dir_ + "/settings.def", std::ios::binary) << text;
    store_ = ParseSkiffDictionary(nullptr, (dir_ + "/settings.def").c_str(), nullptr, nullptr, FALSE);
    ASSERT_NE(store_, nullptr);
    SetProcessDefinitionStore(store_);
  }
  std::string dir_;
  LLListHolder* store_ = nullptr;
};

TEST_F(CoreScriptTest, ConfiguredFileIsReadOnceBehindTheHeader) {
  std::ofstream(dir_ + "/core.js", std::ios::binary) << "var core = 1;";
  UseSettings("qorhs\r\n\tcore script: C:" + dir_ + "/core.js\r\n");
  ASSERT_TRUE(LoadCoreScript());
  const std::string text = CoreScriptText();
  EXPECT_EQ(text.rfind("@cc_on;@set @qorhstype=0;@set @qorhslang=1033;@set @qorhswin32pe=0;", 0), 0u) << text;
  EXPECT_NE(text.find("@set @qorhssigned=false;\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 13), "var core = 1;");
  // Prepared once: the cached text stays when the file goes away.
  std::remove((dir_ + "/core.js").c_str());
  EXPECT_TRUE(LoadCoreScript());
  EXPECT_EQ(CoreScriptText(), text);
  // Freed, with the file gone: nothing to prepare from.
  FreeCoreScript();
  EXPECT_FALSE(LoadCoreScript());
  EXPECT_EQ(CoreScriptText(), "");
}

// A later change of the application language reaches the cached header.
TEST_F(CoreScriptTest, HeaderFollowsTheApplicationLanguage) {
  std::ofstream(dir_ + "/core.js", std::ios::binary) << "var lang = '@qorhslang=1;';";
  UseSettings("qorhs\r\n\tcore script: C:" + dir_ + "/core.js\r\n");
  ASSERT_TRUE(LoadCoreScript());
  const std::string before = CoreScriptText();
  SetLanguageChangeHook(CoreScriptLanguageChanged);
  char version[32] = "1.0 pt-BR";
  SelectApplicationLanguageFrom(version, "x");
  std::string expected = before;
  expected.replace(expected.find("@qorhslang=1033;"), 16, "@qorhslang=1046;");
  EXPECT_EQ(CoreScriptText(), expected);  // the script's own text is left alone
  std::strcpy(version, "1.0 en-US");
  SelectApplicationLanguageFrom(version, "x");
  EXPECT_EQ(CoreScriptText(), before);
  SetLanguageChangeHook(nullptr);
  ResetApplicationLanguage();
  // Nothing cached: nothing to change.
  FreeCoreScript();
  CoreScriptLanguageChanged(1046);
  EXPECT_EQ(CoreScriptText(), "");
}

TEST_F(CoreScriptTest, NoFileAndNoResourceCachesNothing) {
  UseSettings("log\r\n\tenable: 0\r\n");
  EXPECT_FALSE(LoadCoreScript());  // the test program carries no Core script resource
  EXPECT_EQ(CoreScriptText(), "");
}

}  // namespace core_script_test
}  // namespace
