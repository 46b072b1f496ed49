// Protocol table and path mapping.
#include "startup/protocol.h"

#include "core/file_fakes.h"
#include "core/heap.h"
#include "core/list.h"
#include "core/proplist.h"

#include <plat/env.h>
#include <plat/heap.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {
// Checks how protocol prefixes, environment variables and relative paths become real folders, and
// which protocol names the settings may define. The protocol table and the environment outlive a
// single test, so each test starts from a cleared table holding "loader" and "data" plus the
// variable QORTEST_DIR, and tear-down removes them. The path tests go through Run, which hands the
// mapping function a heap buffer it may replace. The settings tests write entries and read the
// table back with GetProtocolBase.
class ProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearProtocols();
    // The last argument decides what happens to a leading "qor:": TRUE keeps it in front of the
    // mapped path, FALSE drops it.
    RegisterProtocol("C:\\App\\Loader", "loader", TRUE);
    RegisterProtocol("C:\\Data", "data", FALSE);
    SetEnvironmentVariableA("QORTEST_DIR", "C:\\Env");
  }
  void TearDown() override {
    ClearProtocols();
    // A null value deletes the variable instead of setting it to empty.
    SetEnvironmentVariableA("QORTEST_DIR", nullptr);
  }
  // Runs fn on a heap copy of text with a small capacity, so growth is exercised.
  template <class Fn>
  std::pair<BOOL, std::string> Run(const char* text, Fn fn) {
    // The capacity counts the terminator and leaves no spare byte: "plain" gets 6. A longer result
    // therefore has to enlarge the buffer.
    DWORD capacity = static_cast<DWORD>(std::strlen(text) + 1);
    char* buf = static_cast<char*>(HeapAllocZero(capacity));
    std::memcpy(buf, text, capacity);
    // Both addresses are passed because growth may move the buffer and raise the capacity; buf
    // must be read afresh afterwards.
    BOOL r = fn(&buf, &capacity);
    std::string out = buf;
    EXPECT_GE(capacity, out.size() + 1);
    // This frees whichever buffer the callee left in buf, so a replacement has to come from the
    // process heap too.
    HeapFree(GetProcessHeap(), 0, buf);
    return {r, out};
  }
};

// The base takes on the separator style that follows the prefix: "/img" gives "C:/App/Loader/img",
// and a doubled backslash doubles those in the base. A path without a matching protocol returns 0
// and stays unchanged.
TEST_F(ProtocolTest, MapProtocolPath) {
  struct {
    const char* in;
    BOOL result;
    const char* out;
  } cases[] = {
      {"loader:\\img\\a.png", 1, "C:\\App\\Loader\\img\\a.png"},
      {"qor:loader:\\img\\a.png", 1, "qor:C:\\App\\Loader\\img\\a.png"},
      {"loader:/img/a.png", 1, "C:/App/Loader/img/a.png"},
      {"loader:\\\\img", 1, "C:\\\\App\\\\Loader\\\\img"},
      {"loader:img\\.\\a.png", 1, "C:\\App\\Loader\\img\\a.png"},
      {"loader:\\x\\loader:y", 1, "C:\\App\\Loader\\x\\loader:y"},  // the prefix only
      {"qor:data:\\f.txt", 1, "C:\\Data\\f.txt"},                    // keep-prefix 0 drops "qor:"
      {"Loader:\\x", 0, "Loader:\\x"},                               // names are compared exactly
      {"nosuch:\\x", 0, "nosuch:\\x"},
      {"C:\\x", 0, "C:\\x"},
      {"plain", 0, "plain"},
  };
  for (auto& c : cases) {
    auto [r, out] = Run(c.in, [](char** b, DWORD* n) { return MapProtocolPath(b, n, FALSE); });
    EXPECT_EQ(r, c.result) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
  }
  // The result tells only whether a protocol was mapped: here it is 0 although expansion has
  // changed the text.
  auto [r, out] = Run("%QORTEST_DIR%\\x", [](char** b, DWORD* n) { return MapProtocolPath(b, n, TRUE); });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(out, "C:\\Env\\x");
}

TEST_F(ProtocolTest, ExpansionAgreesWithTheEnvironment) {
  for (const char* text : {"%TEMP%\\x", "%temp%\\y", "%QORHS_UNKNOWN_NAME%\\x", "%QORTEST_DIR%%TEMP%",
                           "100%", "%%", "a%QORHS_UNKNOWN_NAME%QORTEST_DIR%"}) {
    char expected[1024];
    DWORD n = ExpandEnvironmentStringsA(text, expected, sizeof expected);
    // The returned size includes the terminator and exceeds the buffer size when the text doesn't
    // fit, so both checks must pass before expected is read.
    ASSERT_GT(n, 0u);
    ASSERT_LE(n, sizeof expected);
    auto [r, out] = Run(text, [](char** b, DWORD* cap) { return MapProtocolPath(b, cap, TRUE); });
    EXPECT_EQ(out, expected) << text;
  }
  // These last checks compare with a literal and with the variable's own value, so they don't
  // depend on ExpandEnvironmentStringsA.
  auto [r, out] = Run("%QORHS_UNKNOWN_NAME%\\x", [](char** b, DWORD* cap) { return MapProtocolPath(b, cap, TRUE); });
  EXPECT_EQ(out, "%QORHS_UNKNOWN_NAME%\\x");  // unknown names stay as written
  char temp[MAX_PATH];
  ASSERT_GT(GetEnvironmentVariableA("TEMP", temp, sizeof temp), 0u);
  auto [r2, out2] = Run("%TEMP%\\x", [](char** b, DWORD* cap) { return MapProtocolPath(b, cap, TRUE); });
  EXPECT_EQ(out2, std::string(temp) + "\\x");
}

// Rooted paths go under the "loader" base, while relative ones need the given base and stay
// unchanged when it is null. With "C:\Exe\", "data/../y.txt" loses "data" to the "..", gains no
// second separator and ends as "C:\Exe\y.txt".
TEST_F(ProtocolTest, ResolveLoaderPath) {
  struct {
    const char* in;
    const char* base;
    BOOL result;
    const char* out;
  } cases[] = {
      {"loader:\\img\\a.png", nullptr, 1, "C:\\App\\Loader\\img\\a.png"},
      {"loader:/img/a.png", nullptr, 1, "C:/App/Loader/img/a.png"},
      {"qor:loader:\\x", nullptr, 1, "qor:C:\\App\\Loader\\x"},
      {"\\img\\a.png", nullptr, 1, "C:\\App\\Loader\\img\\a.png"},
      {"/img/a.png", nullptr, 1, "C:/App/Loader/img/a.png"},
      {"qor:\\img\\a.png", nullptr, 1, "qor:C:\\App\\Loader\\img\\a.png"},
      {"\\\\server\\share", "C:\\Exe", 0, "\\\\server\\share"},
      {"data\\x.txt", "C:\\Exe", 1, "C:\\Exe\\data\\x.txt"},
      {"data/../y.txt", "C:\\Exe\\", 1, "C:\\Exe\\y.txt"},
      {"data\\x.txt", nullptr, 0, "data\\x.txt"},
      {"%QORTEST_DIR%\\x", "C:\\Exe", 0, "C:\\Env\\x"},
      {"nosuch:\\x", "C:\\Exe", 0, "nosuch:\\x"},
      {"http://h/x", "C:\\Exe", 0, "http://h/x"},
  };
  for (auto& c : cases) {
    const char* base = c.base;
    auto [r, out] = Run(c.in, [base](char** b, DWORD* n) { return ResolveLoaderPath(b, n, base); });
    EXPECT_EQ(r, c.result) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST_F(ProtocolTest, SettingsCannotRedefineSystemProtocols) {
  RegisterProtocol("C:\\App\\Loader\\system", "system", TRUE);
  RegisterProtocol("C:\\Exe", "qorhs", TRUE);
  LogCapture log;
  // A refused definition still returns TRUE and shows only in the log. "Loader" and "QORHS" are
  // refused as well, so this check ignores case, unlike the lookup in MapProtocolPath.
  for (const char* name : {"loader", "Loader", "system", "QORHS"}) EXPECT_TRUE(ApplyProtocolSetting(name, "\"C:\\Evil\""));
  EXPECT_EQ(log.Count("is a system protocol and cannot be redefined."), 4u);
  EXPECT_EQ(log.Lines()[0],
            ">Definition of Protocol \"loader\" to \"C:\\Evil\" ignored because \"loader\" is a system protocol and "
            "cannot be redefined.");
  char base[MAX_PATH];
  ASSERT_TRUE(GetProtocolBase("system", base, nullptr));
  EXPECT_STREQ(base, "C:\\App\\Loader\\system");
  ASSERT_TRUE(GetProtocolBase("loader", base, nullptr));
  EXPECT_STREQ(base, "C:\\App\\Loader");
  // Direct registration, by contrast, reports the refusal in its result.
  EXPECT_FALSE(RegisterUserProtocol("C:\\Evil", "System", TRUE));

  // The value loses its quotes, is mapped through "loader" and then has "docs\.." folded away,
  // which leaves "C:\App\Loader\help".
  EXPECT_TRUE(ApplyProtocolSetting("docs", "\"loader:\\docs\\..\\help\""));
  // Starting from FALSE shows that the call itself wrote the flag.
  BOOL keep = FALSE;
  ASSERT_TRUE(GetProtocolBase("docs", base, &keep));
  EXPECT_STREQ(base, "C:\\App\\Loader\\help");
  EXPECT_TRUE(keep);
  EXPECT_TRUE(RegisterUserProtocol("C:\\Media", "media", FALSE));
  EXPECT_FALSE(RegisterProtocol("C:\\x", "", TRUE));
}
TEST_F(ProtocolTest, ReadsTheProtocolsSectionOfTheSettings) {
  LLListHolder store{};
  LLListCreate(&store);
  // "media" and "system.extension" are defined through "loader:", so values are mapped while the
  // section is read.
  for (auto [k, v] : {std::pair{"protocols", ""}, {"protocols.docs", "\"C:\\Docs\\.\\Manual\""},
                      {"protocols.loader", "C:\\Evil"}, {"protocols.media", "loader:\\media"},
                      {"protocols.system.extension", "loader:\\ext"}, {"protocols.group", ""},
                      {"protocols.group.one", "C:\\One"}, {"vfs.enable raw access", "1"}})
    ASSERT_EQ(PropListSetValue(&store, k, v), 1);
  LogCapture log;
  EXPECT_TRUE(ReadProtocolSettings(&store));
  char base[MAX_PATH];
  ASSERT_TRUE(GetProtocolBase("docs", base, nullptr));
  EXPECT_STREQ(base, "C:\\Docs\\Manual");
  ASSERT_TRUE(GetProtocolBase("media", base, nullptr));
  EXPECT_STREQ(base, "C:\\App\\Loader\\media");
  ASSERT_TRUE(GetProtocolBase("loader", base, nullptr));
  EXPECT_STREQ(base, "C:\\App\\Loader");
  EXPECT_EQ(log.Count("ignored because \"loader\" is a system protocol"), 1u);
  // Dotted names are protocols of their own; a section that only groups
  // entries names none.
  ASSERT_TRUE(GetProtocolBase("system.extension", base, nullptr));
  EXPECT_STREQ(base, "C:\\App\\Loader\\ext");
  ASSERT_TRUE(GetProtocolBase("group.one", base, nullptr));
  EXPECT_STREQ(base, "C:\\One");
  EXPECT_FALSE(GetProtocolBase("group", base, nullptr));
  EXPECT_FALSE(GetProtocolBase("vfs", base, nullptr));
  LLListHolderDestroy(&store);
  // Having no settings at all counts as success.
  EXPECT_TRUE(ReadProtocolSettings(nullptr));
}
}  // namespace
