// The file-system group as page script of a real container uses it: a text
// file written and read back, a stream read in parts and closed through its
// handle object, and a folder listing.
#include "tests/htmlhost/container_fixture.h"

#include "core/pathurl.h"
#include "core/text.h"
#include "startup/protocol.h"

#include <plat/testing/files.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

class FileSystemPageTest : public BrowserContainerTest {
 protected:
  void SetUp() override {
    BrowserContainerTest::SetUp();
  }
  // C: on a fresh folder once the page is open.
  void UseTemporaryDrive() {
    char tmpl[] = "/tmp/qorhs-fspage-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    drive_ = std::make_unique<plat::testing::ScopedDriveRoot>(root_);
  }
  void TearDown() override {
    drive_.reset();
    if (!root_.empty()) (void)std::system(("rm -rf '" + root_ + "'").c_str());
    BrowserContainerTest::TearDown();
  }
  std::string root_;
  std::unique_ptr<plat::testing::ScopedDriveRoot> drive_;
};

TEST_F(FileSystemPageTest, PageScriptWritesReadsAndLists) {
  HWND w = Open("<html><body></body></html>");
  ASSERT_NE(w, nullptr);
  UseTemporaryDrive();
  EXPECT_EQ(Eval(w, u"typeof external.QORCreateDirectory"), "function");
  auto eval = [&](const char16_t* code) { return Eval(w, code); };
  EXPECT_EQ(eval(u"new VBArray(external.QORCreateDirectory('C:\\\\pages')).toArray().join('|')"), "0");
  EXPECT_EQ(eval(u"new VBArray(external.QORWriteTextFile('C:\\\\pages\\\\a.txt', 'hello page', 2)).toArray().join('|')"),
            "0");
  EXPECT_EQ(eval(u"new VBArray(external.QORReadTextFile('C:\\\\pages\\\\a.txt', 1)).toArray().join('|')"),
            "0|hello page|0");
  EXPECT_EQ(eval(u"var s = new VBArray(external.QOROpenFSStream('C:\\\\pages\\\\a.txt', 1)).toArray();"
                 u"[s[0], typeof s[1]].join('|')"),
            "0|object");
  EXPECT_EQ(eval(u"new VBArray(external.QORReadFSStream(s[1], 5)).toArray().join('|')"), "0|hello");
  EXPECT_EQ(eval(u"new VBArray(external.QORReadFSStream(s[1], -1)).toArray().join('|')"), "0| page");
  EXPECT_EQ(eval(u"new VBArray(external.QORReadFSStream(s[1], -1)).toArray().join('|')"), "107");
  EXPECT_EQ(eval(u"new VBArray(s[1].Close()).toArray().join('|')"), "0");
  EXPECT_EQ(eval(u"external.QORCloseFSStream(s[1])"), "2");
  EXPECT_EQ(eval(u"new VBArray(external.QOREnumFSChildren('C:/pages', 1)).toArray().join('|')"),
            "0|file://C:\\pages\\a.txt");
  EXPECT_EQ(eval(u"try { external.QORIsFSFile(); 'ran' } catch (e) { e.number }"), "-2147352562");
}

TEST_F(FileSystemPageTest, FileNamesAreCheckedAsNamesNotAsPaths) {
  HWND w = Open("<html><body></body></html>");
  ASSERT_NE(w, nullptr);
  // Paths resolve against the loader folder, as start-up has them; a name
  // stays a name.
  QORCopyText(QORHSProcess()->loaderFolder, sizeof QORHSProcess()->loaderFolder, "C:\\app\\");
  const QORPathResolver previous = QORSetPathResolver([](char** path, DWORD* capacity) {
    return ResolveLoaderPath(path, capacity, QORHSProcess()->loaderFolder);
  });
  EXPECT_EQ(Eval(w, u"var names = ['a.txt', 'notes', 'a/b.txt', 'a\\\\b.txt', 'c:a.txt', 'a?.txt'], r = [];"
                    u"for (var i = 0; i < names.length; ++i) r.push(external.QORValidateFSFileName(names[i]));"
                    u"r.join(',')"),
            "0,0,2,2,2,2");
  // Paths are still resolved for the path members.
  EXPECT_EQ(Eval(w, u"external.QORValidateFSPathName('a.txt')"), "0");
  QORSetPathResolver(previous);
  DestroyWindow(w);
}

}  // namespace
