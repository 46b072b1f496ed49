// The browser-helper script: run in completed documents of containers
// without the native interface and started with the container's name; not
// in "qor:" containers, and nothing without a system extension folder.
#include "htmlhost/browser/bho_script.h"

#include "tests/htmlhost/container_fixture.h"

#include "startup/protocol.h"
#include "ui/window_records.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {
namespace bho_script_test {

class BhoScriptTest : public BrowserContainerTest {
 protected:
  void TearDown() override {
    ClearProtocols();
    BrowserContainerTest::TearDown();
  }
  // The system extension folder with the script.
  void UseExtension(const std::string& script) {
    std::string folder = "C:" + dir_;
    for (char& c : folder) c = c == '/' ? '\\' : c;
    ASSERT_TRUE(RegisterProtocol(folder.c_str(), "system.extension", FALSE));
    std::ofstream(dir_ + "/BHOScript.js", std::ios::binary) << script;
  }
};

constexpr char kScript[] =
    "\xEF\xBB\xBFvar bhoRuns = (typeof bhoRuns == 'number' ? bhoRuns : 0) + 1;"
    "function KZBHO_Start(name) { bhoStarted = 'started ' + name; }";

TEST_F(BhoScriptTest, WebContainersRunItWhenTheirDocumentCompletes) {
  UseExtension(kScript);
  HWND w = Open("<html><body>web</body></html>", WB_MAINWINDOW);
  ASSERT_NE(w, nullptr);
  SharedHandle<QORBASEWINDOW> record = GetWindowBaseWindow(w);
  ASSERT_TRUE(record.HasObject());
  const std::string started = "started " + record->name;
  EXPECT_TRUE(qorhs::testing::Eventually([&] {
    Pump();
    return Global(w, u"bhoStarted") == started;
  })) << Global(w, u"bhoStarted");
  EXPECT_EQ(Eval(w, u"bhoRuns"), "1");
  // A direct call runs it again in the same document.
  EXPECT_TRUE(InjectBHOScript(GetWindowContainer(w)));
  EXPECT_EQ(Eval(w, u"bhoRuns"), "2");
  DestroyWindow(w);
  Pump();
}

TEST_F(BhoScriptTest, NotInQorContainersNorWithoutTheScript) {
  UseExtension(kScript);
  HWND q = Open("<html><body>app</body></html>", kQor);
  ASSERT_NE(q, nullptr);
  Pump();
  EXPECT_EQ(Eval(q, u"typeof bhoRuns"), "undefined");
  DestroyWindow(q);
  Pump();
  // A script that does not run, a missing script, an unknown folder.
  std::ofstream(dir_ + "/BHOScript.js", std::ios::binary) << "this is not script (";
  HWND w = Open("<html><body>web</body></html>", WB_MAINWINDOW);
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(InjectBHOScript(GetWindowContainer(w)));
  std::remove((dir_ + "/BHOScript.js").c_str());
  EXPECT_FALSE(InjectBHOScript(GetWindowContainer(w)));
  ClearProtocols();
  EXPECT_FALSE(InjectBHOScript(GetWindowContainer(w)));
  EXPECT_FALSE(InjectBHOScript(SharedHandle<QORBASECONTAINER>()));
  DestroyWindow(w);
  Pump();
}

}  // namespace bho_script_test
}  // namespace
