// Loader field taking: quotes group blanks, long fields are cut, never overrun.
#include "startup/globals.h"
#include "startup/launch.h"
#include "package/package.h"
#include "package/vfstable.h"
#include "startup/settings.h"

#include <plat/errors.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Checks how the loader's command line is split, how paths are formatted into fixed buffers, and
// which script text the package rules let in. The first tests work on local buffers, with guard
// bytes behind them where an overrun could happen. The last one works on process-wide state: the
// package password, the virtual files and the safe-URL check. It empties all three before it ends,
// so that later tests start without them.
TEST(LaunchTest, TakeFirstFieldTable) {
  struct Case {
    const char* line;
    const char* field;
    const char* rest;
  } cases[] = {
      {"C:\\Docs\\x.pkg", "C:\\Docs\\x.pkg", ""},
      {"  main.html  extra words ", "main.html", "extra words"},
      {"\"C:\\My Docs\\a.html\" b", "\"C:\\My Docs\\a.html\"", "b"},
      {"%1 C:\\a.qor", "%1", "C:\\a.qor"},
      {"\tone\ttwo", "one", "two"},
  };
  for (const auto& c : cases) {
    // TakeFirstField changes the line in place, so the literal is copied to writable memory first.
    // From "  main.html  extra words " it takes "main.html" and leaves "extra words", with the
    // blanks at both ends gone.
    char line[256];
    std::strcpy(line, c.line);
    char out[kQORLoaderPathSize];
    EXPECT_TRUE(TakeFirstField(line, out, sizeof out)) << c.line;
    EXPECT_STREQ(out, c.field) << c.line;
    EXPECT_STREQ(line, c.rest) << c.line;
  }
  // A line of blanks has no field: the call fails and still empties the output, so the old "x"
  // cannot pass for a result.
  char empty[4] = "  ";
  char out[8] = "x";
  EXPECT_FALSE(TakeFirstField(empty, out, sizeof out));
  EXPECT_STREQ(out, "");
}

TEST(LaunchTest, LongFieldIsCutToTheLoaderBuffer) {
  std::string field(1000, 'a');
  std::string line = field + " rest";
  std::vector<char> buf(line.begin(), line.end());
  buf.push_back('\0');
  // Guard bytes after the buffer show any overrun.
  struct {
    char loader[kQORLoaderPathSize];
    char guard[16];
  } out;
  std::memset(out.guard, 0x5A, sizeof out.guard);
  EXPECT_TRUE(TakeFirstField(buf.data(), out.loader, sizeof out.loader));
  EXPECT_EQ(std::strlen(out.loader), kQORLoaderPathSize - 1);
  for (char g : out.guard) EXPECT_EQ(g, 0x5A);
  // The cut field is consumed whole: what stays in the line is the next word, not the surplus
  // letters.
  EXPECT_STREQ(buf.data(), "rest");
}

TEST(LaunchTest, FormattedPathThatDoesNotFitIsLeftEmptyNeverCut) {
  // "\\a.def" has 6 characters, so folder and name together make kQORPathSize - 1 characters plus
  // the terminator. The name "ab" adds one more and must fail.
  const std::string folder(kQORPathSize - 1 - std::strlen("\\a.def"), 'f');  // exactly fills the buffer
  struct Case {
    const char* what;
    std::string folder;
    const char* name;
    bool fits;
  } cases[] = {
      {"short", "C:\\App", "a", true},
      {"exactly fills", folder, "a", true},
      {"one over", folder, "ab", false},
      {"far over", std::string(1000, 'f'), "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    struct {
      char path[kQORPathSize];
      char guard[16];
    } out;
    std::memset(out.path, 'x', sizeof out.path);
    std::memset(out.guard, 0x5A, sizeof out.guard);
    // Cleared first, so that the value read later can only come from this call: 0 after success,
    // the range error after a failure.
    SetLastError(0);
    const BOOL ok = QORFormatPath(out.path, sizeof out.path, "%s\\%s.def", c.folder.c_str(), c.name);
    if (c.fits) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(std::string(out.path), c.folder + "\\" + c.name + ".def");
      EXPECT_EQ(GetLastError(), 0u);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_STREQ(out.path, "");
      EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
    }
    for (char g : out.guard) EXPECT_EQ(g, 0x5A);
  }
}

}  // namespace

namespace {
namespace launch_content_test {

// Text from outside the application: any while no package password is set;
// with one, a virtual file or an enciphered package item only.
TEST(LaunchTest, TextContentAllowedByThePackageRules) {
  QORPackageHeader plain{};
  std::memcpy(plain.magic, "QORPACKAGE", 10);
  QORPackageHeader enciphered = plain;
  enciphered.flags = QORPKG_ENCRYPT;
  QORPackageHeader lower = enciphered;
  // The same header with its mark in small letters must be accepted too, so the comparison ignores
  // case.
  std::memcpy(lower.magic, "qorpackage", 10);
  const std::string text = "var a = 1;";
  // Only the name is looked up among the virtual files, which is why v.js passes with the same
  // bytes that are refused for a.js.
  ASSERT_TRUE(QORVirtualFiles()->Put("C:\\ctvfs\\v.js", text.data(), static_cast<DWORD>(text.size())));
  struct Case {
    const char* name;
    const void* content;
    DWORD size;
    BOOL withoutPassword;
    BOOL withPassword;
  } cases[] = {
      {"C:\\out\\a.js", text.data(), static_cast<DWORD>(text.size()), TRUE, FALSE},
      {"C:\\ctvfs\\v.js", text.data(), static_cast<DWORD>(text.size()), TRUE, TRUE},
      {"C:\\out\\p.js", &plain, sizeof plain, TRUE, FALSE},
      {"C:\\out\\e.js", &enciphered, sizeof enciphered, TRUE, TRUE},
      {"C:\\out\\l.js", &lower, sizeof lower, TRUE, TRUE},
      {"C:\\out\\short.js", &enciphered, sizeof enciphered - 1, TRUE, FALSE},
      {"C:\\out\\none.js", nullptr, 0, TRUE, FALSE},
  };
  // Points into the live settings, so writing here switches the rule: an empty text means no
  // password.
  char* password = QORHSPackageSettings()->password;
  for (const Case& c : cases) {
    password[0] = '\0';
    EXPECT_EQ(QORPackageContentAllowed(c.name, static_cast<const BYTE*>(c.content), c.size), c.withoutPassword)
        << c.name;
    std::strcpy(password, "secret");
    EXPECT_EQ(QORPackageContentAllowed(c.name, static_cast<const BYTE*>(c.content), c.size), c.withPassword) << c.name;
  }
  // A path on the safe-URL list passes with a password; the list is never
  // asked about an empty path.
  static int asked = 0;
  // The counter is static so that the lambda can use it without a capture. It keeps its value when
  // the test is repeated, hence the reset.
  asked = 0;
  QORSetSafeURLCheck([](const char* path) -> BOOL {
    ++asked;
    return std::strcmp(path, "C:\\out\\safe.html") == 0 || path[0] == '\0' ? TRUE : FALSE;
  });
  std::strcpy(password, "secret");
  EXPECT_TRUE(QORPackageContentAllowed("C:\\out\\safe.html", reinterpret_cast<const BYTE*>(text.data()),
                                       static_cast<DWORD>(text.size())));
  EXPECT_FALSE(QORPackageContentAllowed("C:\\out\\other.html", reinterpret_cast<const BYTE*>(text.data()),
                                        static_cast<DWORD>(text.size())));
  EXPECT_TRUE(QORPackageContentAllowed("qor:C:\\out\\safe.html", reinterpret_cast<const BYTE*>(text.data()),
                                       static_cast<DWORD>(text.size())));
  EXPECT_FALSE(QORPackageContentAllowed("", reinterpret_cast<const BYTE*>(text.data()),
                                        static_cast<DWORD>(text.size())));
  // The two plain paths cost one question each and the empty one none, which leaves two for the
  // "qor:" path. The check accepts the path only without its prefix.
  EXPECT_EQ(asked, 4);
  QORSetSafeURLCheck(nullptr);
  password[0] = '\0';
  QORVirtualFiles()->Clear();
}

}  // namespace launch_content_test
}  // namespace
