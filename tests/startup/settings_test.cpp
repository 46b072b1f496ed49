// The settings file.
#include "startup/settings.h"

#include "core/heap.h"
#include "core/list.h"
#include "core/text.h"
#include "core/log.h"
#include "core/vars.h"
#include "startup/cmdline.h"
#include "startup/dict.h"
#include "startup/macros.h"
#include "startup/protocol.h"

#include <gtest/gtest.h>
#include <plat/heap.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace settings_test {

// Joins onto the source directory macro, so the path does not depend on where the test binary is
// started.
std::string Fixture(const char* name) { return std::string(QORHS_SOURCE_DIR) + "/tests/startup/fixtures/" + name; }

// Works on a heap copy because ExpandVariables may hand back another block. The result replaces t,
// and only that last pointer is read and freed.
std::string Expand(const char* text) {
  char* t = StrDupEx(text, 0);
  LONG length = static_cast<LONG>(std::strlen(t)), growth = 0;
  t = ExpandVariables(nullptr, t, &length, &growth, kExpandGrow);
  std::string r = t;
  HeapFree(GetProcessHeap(), 0, t);
  return r;
}

// The readers under test write to process-wide state: settings, definition state, language, global
// variables, command line and protocols. Cleaning before and after each test keeps one test's
// values out of the next, and out of other suites in the same binary. New process-wide state
// touched here belongs in Clean.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { Clean(); }
  void TearDown() override { Clean(); }
  static void Clean() {
    ResetSettings();
    ResetDefinitionState();
    ResetApplicationLanguage();
    LLListClear(GlobalVariableList(), TRUE);
    SetProcessCommandLine(nullptr);
    ClearProtocols();
  }
};

// An empty store is not an error: both readers return 1. The log(x.log) option on the command line
// does not switch logging on here, and the line itself stays as it was.
TEST_F(SettingsTest, AbsentKeysKeepTheDefaults) {
  LLListHolder* store = NewDefinitionStore();
  SetProcessCommandLine("log(x.log) page.html");
  EXPECT_EQ(ReadStartupSettings(store), 1);
  EXPECT_STREQ(ProcessCommandLine(), "log(x.log) page.html");
  EXPECT_EQ(StartupSettings()->logEnabled, 0);
  EXPECT_STREQ(StartupSettings()->logPath, "");
  EXPECT_EQ(ReadApplicationSettings(store), 1);
  QORApplicationSettings* s = ApplicationSettings();
  char exe[MAX_PATH + 1];
  GetExecutableApplicationName(exe, sizeof exe);
  // The default application name comes from the running executable, so renaming the test binary
  // breaks this test.
  EXPECT_STREQ(exe, "tests_startup");
  EXPECT_STREQ(s->name, exe);
  EXPECT_STREQ(s->version, "");
  EXPECT_STREQ(s->loader, "");
  EXPECT_EQ(s->id, 0);
  EXPECT_EQ(s->vfsRawAccess, 0);
  EXPECT_EQ(s->memoryManagement, 0);
  EXPECT_EQ(s->memoryMaxPerContainer, 32768);
  EXPECT_EQ(s->memoryRecycleInterval, -1);
  EXPECT_EQ(GetApplicationLanguageId(), kLanguageEnglishUS);
  ReleaseDefinitionStore(store);
}

// A null store is accepted like an empty one, but the version differs: "0.0.0000.0000" here, an
// empty string there.
TEST_F(SettingsTest, NullStores) {
  SetProcessCommandLine("keep me");
  EXPECT_EQ(ReadStartupSettings(nullptr), 1);
  EXPECT_STREQ(ProcessCommandLine(), "keep me");
  EXPECT_EQ(ReadApplicationSettings(nullptr), 1);
  EXPECT_STREQ(ApplicationSettings()->name, "tests_startup");
  EXPECT_STREQ(ApplicationSettings()->version, "0.0.0000.0000");  // cut by the language choice
  char name[32];
  GetApplicationVersionName(name, sizeof name);
  EXPECT_STREQ(name, "(DEBUG)");
}

TEST_F(SettingsTest, FixtureSettingsAreApplied) {
  LLListHolder* store = ParseSkiffDictionary(nullptr, Fixture("settings.def").c_str(), nullptr, nullptr, FALSE);
  ASSERT_NE(store, nullptr);
  SetProcessDefinitionStore(store);
  SetProcessCommandLine("log(a) other.html");
  EXPECT_EQ(ReadStartupSettings(store), 1);
  EXPECT_STREQ(ProcessCommandLine(), "opt(naked)  page.html");
  QORStartupSettings* st = StartupSettings();
  EXPECT_EQ(st->logEnabled, 1);
  EXPECT_EQ(st->logIgnoreErrors, 0);
  std::string logPath = st->logPath;
  // The next check takes the last eight characters, the length of "\app.log", so the path has to
  // be longer than that.
  EXPECT_GT(logPath.size(), 8u);
  EXPECT_EQ(logPath.substr(logPath.size() - 8), "\\app.log");
  EXPECT_EQ(logPath.find('"'), std::string::npos);
  std::string core = st->coreScript;
  EXPECT_EQ(core.substr(core.size() - 8), "\\core.js");

  char value[kOptionValueSize];
  // The text compared above shows no log option, yet the lookup gives b, not the a set before the
  // read.
  EXPECT_TRUE(GetCommandLineOption(value, "log", ProcessCommandLine()));
  EXPECT_STREQ(value, "b");

  EXPECT_EQ(ReadApplicationSettings(store), 1);
  QORApplicationSettings* s = ApplicationSettings();
  EXPECT_STREQ(s->loader, "loader.html");
  EXPECT_STREQ(s->name, "Demo");
  EXPECT_STREQ(s->version, "2.1.7");
  EXPECT_EQ(s->id, 16);
  EXPECT_EQ(s->platformId, 7);
  EXPECT_EQ(s->imageId, 8);
  EXPECT_STREQ(s->audioLayer, "wave");
  EXPECT_STREQ(s->publisherName, "Talvane");
  EXPECT_EQ(s->publisherId, -1);
  EXPECT_EQ(s->vfsRawAccess, 1);
  EXPECT_EQ(s->memoryManagement, 0);
  EXPECT_EQ(s->memoryMaxPerContainer, 65536);
  EXPECT_EQ(s->memoryRecycleInterval, -1);
  EXPECT_EQ(GetApplicationLanguageId(), kLanguagePortugueseBR);
  EXPECT_EQ(Expand("%company%|%title%|%applicationname%|%applicationversionname%"),
            "Demo Co|Demo Co App|Demo|Beta 3");
  // Detached before the release, so the process never points at a released store.
  SetProcessDefinitionStore(nullptr);
  ReleaseDefinitionStore(store);
}

// The part of the key after "protocols." becomes the protocol name, and the value its base folder.
TEST_F(SettingsTest, ProtocolsAreRegistered) {
  LLListHolder* store = NewDefinitionStore();
  DefSetValue(store, "protocols", "", nullptr, kDefValueType);
  DefSetValue(store, "protocols.img", "C:\\images", nullptr, kDefValueType);
  ReadApplicationSettings(store);
  char base[MAX_PATH];
  EXPECT_TRUE(GetProtocolBase("img", base, nullptr));
  EXPECT_STREQ(base, "C:\\images");
  ReleaseDefinitionStore(store);
}

// The context must point to a vector of strings. Each line is copied, so the sink keeps no pointer
// into the logger's buffer.
void Capture(const char* line, void* context) { static_cast<std::vector<std::string>*>(context)->push_back(line); }

TEST_F(SettingsTest, PackageSettingsAndThePasswordStaysOutOfTheLog) {
  std::vector<std::string> lines;
  void* previousContext = nullptr;
  // Installed before the dictionary is parsed, so lines logged by the parser are searched for the
  // password too.
  LogSink previous = SetLogSink(Capture, &lines, &previousContext);
  LLListHolder* store = ParseSkiffDictionary(nullptr, Fixture("settings.def").c_str(), nullptr, nullptr, FALSE);
  ASSERT_NE(store, nullptr);
  ReadStartupSettings(store);
  ReadApplicationSettings(store);
  QORPackageSettings package{};
  ReadPackageSettings(store, &package);
  SetLogSink(previous, previousContext);
  EXPECT_STREQ(package.password, "s3cr3t-Pa55");
  EXPECT_EQ(package.compress, 1);
  EXPECT_EQ(package.encrypt, 0);
  for (const std::string& l : lines) EXPECT_EQ(l.find("s3cr3t"), std::string::npos) << l;
  WipePackageSettings(&package);
  const char* bytes = reinterpret_cast<const char*>(&package);
  // Looks at the raw bytes of the whole structure, so text left behind a terminating zero would
  // also be found.
  for (size_t i = 0; i < sizeof package; ++i) ASSERT_EQ(bytes[i], 0);
  ReleaseDefinitionStore(store);
}

TEST_F(SettingsTest, OnlyOwnLogsMayBeTruncated) {
  // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/qorhs-settings-XXXXXX";
  std::string folder = mkdtemp(pattern);
  auto write = [&](const char* name, const std::string& text) {
    std::string p = folder + "/" + name;
    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // the path is returned. Binary mode keeps the line ends as given.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  };
  // A missing or empty file may be truncated, and so may one that begins with an indented
  // [STARTED] or [RESTARTED] line. The marker on a second line does not count, and a folder is
  // refused. The binary literal is split after \x7f because the E would otherwise be read as
  // another hex digit.
  struct Case {
    std::string path;
    BOOL safe;
  } cases[] = {
      {folder + "/missing.log", TRUE},
      {write("empty.log", ""), TRUE},
      {write("own.log", "       [STARTED] 12/12/2026 10:00:00\r\n       QORHS 1.0\r\n"), TRUE},
      {write("restarted.log", "       [RESTARTED] 12/12/2026 10:00:00\r\n"), TRUE},
      {write("notes.txt", "Important notes\n[STARTED] not at the start\n"), FALSE},
      {write("binary.dat", std::string("\x7f" "ELF\x02\x01", 6)), FALSE},
      {folder, FALSE},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLogFileSafeToTruncate(c.path.c_str()), c.safe) << c.path;
  std::filesystem::remove_all(folder);
}

}  // namespace settings_test
