// Browser host start on a temporary registry: the engine feature values of
// the executable, the rebuilt option keys, and the engine version.
#include "htmlhost/browser_host.h"

#include "core/helpers.h"
#include "core/log.h"
#include "htmlhost/browser/core_script.h"
#include "package/package.h"
#include "startup/dict.h"
#include "startup/macros.h"
#include "startup/settings.h"
#include "startup/skiff.h"
#include "startup/globals.h"

#include <plat/ole.h>
#include <plat/script.h>
#include <plat/registry.h>
#include <plat/testing/system.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

// The engine's internal log writer (platform/script).
namespace plat::script {
void LogLine(const std::string& line);
}

namespace {
namespace browser_host_test {

// Points at a vector local to one test. Capture drops lines while it is null, so it has to be
// cleared before that vector goes out of scope.
std::vector<std::string>* g_lines = nullptr;
void Capture(const char* line, void*) {
  if (g_lines != nullptr) g_lines->push_back(line);
}

// Ends in a backslash, so a feature name can be appended directly to form the key path.
constexpr char kFeatures[] = "SOFTWARE\\Microsoft\\Internet Explorer\\Main\\FeatureControl\\";

// Creates the key with any parents it lacks. The ASSERT leaves only this helper, not the calling
// test. The size is written exactly as given, so a text passed with size 1 is stored without a
// terminating NUL.
void Put(const std::string& path, const char* name, const void* data, DWORD size, DWORD type) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size);
  RegCloseKey(key);
}

// The value's type and bytes; false when it is missing.
bool Get(HKEY root, const std::string& path, const char* name, DWORD* type, std::string* bytes) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  // A value longer than 512 bytes makes the query fail and is then reported as missing.
  char data[512] = {};
  DWORD size = sizeof data;
  const LSTATUS r = RegQueryValueExA(key, name, nullptr, type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(key);
  if (r != ERROR_SUCCESS) return false;
  // Keeps the exact stored byte count, so a stored terminating NUL would show up as an extra byte
  // when a test compares the text.
  bytes->assign(data, size);
  return true;
}

// Gives each test its own registry and a process record whose executable and application are both
// named "hostapp". That name is the value name under the feature keys and a part of the option key
// path, so the tests' literals depend on it.
class BrowserHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QORHSResetProcess();
    QORCopyText(QORHSProcess()->executableFileName, sizeof QORHSProcess()->executableFileName, "hostapp");
    QORCopyText(QORHSProcess()->applicationName, sizeof QORHSProcess()->applicationName, "hostapp");
  }
  void TearDown() override { QORHSResetProcess(); }
  // As a member it is built before SetUp and destroyed after TearDown, so the whole test body runs
  // inside it.
  plat::testing::ScopedRegistry registry_;
};

TEST_F(BrowserHostTest, StartLeavesEmulationAndRebuildsTheOptionKeys) {
  // Differs from the 11001 expected for browser emulation, so the check below can tell a rewritten
  // value from a leftover one.
  const DWORD old = 7000;
  for (const char* f : {"FEATURE_BROWSER_EMULATION", "FEATURE_GPU_RENDERING", "FEATURE_ZONE_ELEVATION"})
    Put(std::string(kFeatures) + f, "hostapp", &old, 4, REG_DWORD);
  // Shares a key with a value that has to go, which tells deleting one value apart from deleting
  // the whole feature key.
  Put(std::string(kFeatures) + "FEATURE_GPU_RENDERING", "otherapp", &old, 4, REG_DWORD);
  // One value lies in the key itself and one in a subkey, so the test also notices a rebuild that
  // clears values but leaves subkeys behind.
  Put("SOFTWARE\\Talvane\\hostapp\\MSHTML\\QOR\\Main", "ByHand", "x", 1, REG_SZ);
  Put("SOFTWARE\\Talvane\\hostapp\\MSHTML\\QOR\\Main\\Child", "Deep", "x", 1, REG_SZ);

  // COM has to be running on this thread before the host starts, and it is closed only after the
  // host has stopped. S_OK rather than S_FALSE also shows that no earlier initialization was left
  // open.
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  ASSERT_TRUE(InitBrowserHost());
  // The checks come after the stop, so they also show that what the start wrote outlives the host.
  ShutdownBrowserHost();
  CoUninitialize();

  DWORD type = 0;
  std::string bytes;
  ASSERT_TRUE(Get(HKEY_CURRENT_USER, std::string(kFeatures) + "FEATURE_BROWSER_EMULATION", "hostapp", &type, &bytes));
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  DWORD value = 0;
  std::memcpy(&value, bytes.data(), 4);
  EXPECT_EQ(value, 11001u);
  EXPECT_FALSE(Get(HKEY_CURRENT_USER, std::string(kFeatures) + "FEATURE_GPU_RENDERING", "hostapp", &type, &bytes));
  EXPECT_FALSE(Get(HKEY_CURRENT_USER, std::string(kFeatures) + "FEATURE_ZONE_ELEVATION", "hostapp", &type, &bytes));
  // Another executable's value stays.
  EXPECT_TRUE(Get(HKEY_CURRENT_USER, std::string(kFeatures) + "FEATURE_GPU_RENDERING", "otherapp", &type, &bytes));

  // The option keys are rebuilt: values added by hand are gone.
  const std::string qorMain = "SOFTWARE\\Talvane\\hostapp\\MSHTML\\QOR\\Main";
  EXPECT_FALSE(Get(HKEY_CURRENT_USER, qorMain, "ByHand", &type, &bytes));
  EXPECT_FALSE(Get(HKEY_CURRENT_USER, qorMain + "\\Child", "Deep", &type, &bytes));
  // The two branches differ on purpose: text is white (255,255,255) under QOR and black (0,0,0)
  // under WebBrowser, so a mix-up between them fails here.
  struct Text {
    const char* key;
    const char* name;
    const char* value;
  } texts[] = {
      {"QOR\\Settings", "Text Color", "255,255,255"},
      {"WebBrowser\\Settings", "Text Color", "0,0,0"},
      {"WebBrowser\\Settings", "Anchor Color", "0,0,255"},
      {"QOR\\Main", "Enable_Disk_Cache", "no"},
      {"WebBrowser\\Main", "Disable Script Debugger", "yes"},
  };
  for (const Text& t : texts) {
    ASSERT_TRUE(Get(HKEY_CURRENT_USER, std::string("SOFTWARE\\Talvane\\hostapp\\MSHTML\\") + t.key, t.name, &type,
                    &bytes))
        << t.key << " " << t.name;
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(bytes, t.value) << t.name;  // written without the terminating NUL
  }
  // For this value only the presence and the type are checked, not the number.
  ASSERT_TRUE(Get(HKEY_CURRENT_USER, qorMain, "SmoothScroll", &type, &bytes));
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  // This value and the next lie outside the application's own tree, and only their presence
  // matters.
  ASSERT_TRUE(Get(HKEY_CURRENT_USER, "SOFTWARE\\Microsoft\\Internet Explorer\\BrowserEmulation",
                  "MSCompatibilityMode", &type, &bytes));
  ASSERT_TRUE(Get(HKEY_CURRENT_USER, "SOFTWARE\\Microsoft\\Internet Explorer\\Main", "SuppressScriptDebuggerDialog",
                  &type, &bytes));
}

// The first check needs a registry without a Version value, so it has to come before the loop that
// writes one.
TEST_F(BrowserHostTest, EngineVersionFromTheRegistry) {
  // The platform reports Windows 10: the fallback is 7.
  EXPECT_EQ(GetIEVersion(), 7);
  struct Case {
    const char* version;
    LONG expected;
  } cases[] = {
      {"9.11.19041.0", 11}, {"9.10.9200.16384", 10}, {"9.0.8112.16421", 9}, {"8.0.6001.18702", 8},
      {"9.5.1.1", 7},       {"garbage", 7},
  };
  // Each row overwrites the same value and asks again, so an answer remembered from an earlier
  // call would fail here.
  for (const Case& c : cases) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Internet Explorer", 0, nullptr, 0, KEY_WRITE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The size includes the terminating NUL, as REG_SZ data should.
    RegSetValueExA(key, "Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(c.version),
                   static_cast<DWORD>(std::strlen(c.version) + 1));
    RegCloseKey(key);
    EXPECT_EQ(GetIEVersion(), c.expected) << c.version;
  }
  // The last row left "garbage" in the registry, so the version is the fallback 7 here: at least 7
  // holds, at least 8 does not.
  EXPECT_TRUE(IsIEAtLeastVersion(7));
  EXPECT_FALSE(IsIEAtLeastVersion(8));
}

TEST_F(BrowserHostTest, EngineLogLinesReachTheContainerLog) {
  std::vector<std::string> lines;
  g_lines = &lines;
  void* oldContext = nullptr;
  // The old sink and its context are kept as a pair, because both are needed to put the earlier
  // logging back.
  const LogSink oldSink = SetLogSink(Capture, nullptr, &oldContext);
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  ASSERT_TRUE(InitBrowserHost());
  plat::script::LogLine("engine line 41");
  // Searches for the text inside each line, so anything the log puts around it does not matter.
  bool seen = false;
  for (const std::string& l : lines) seen = seen || l.find("engine line 41") != std::string::npos;
  EXPECT_TRUE(seen);
  // The sink runs outside the engine's lock: one that replaces itself while
  // it is called does not deadlock.
  int calls = 0;
  // This is the engine's own sink, not the container log's function of the same name above. The
  // count is raised before the replacement, so the lambda does not touch its capture after giving
  // up its place.
  plat::script::SetLogSink([&calls](const std::string&) {
    ++calls;
    plat::script::SetLogSink(nullptr);
  });
  plat::script::LogLine("replaced");
  EXPECT_EQ(calls, 1);
  ShutdownBrowserHost();
  CoUninitialize();
  // The old sink returns before g_lines is cleared and the vector goes away.
  SetLogSink(oldSink, oldContext);
  g_lines = nullptr;
}

}  // namespace browser_host_test
}  // namespace

namespace {
namespace browser_host_stop_test {

// Between start and stop a language change reaches the Core script's
// header; the stop frees that text and closes and frees the application's
// package (its body wiped, the global cleared).
TEST(BrowserHostStop, LanguageHookAndApplicationPackage) {
  // This test has no fixture, so it sets up the registry and resets the process record itself.
  plat::testing::ScopedRegistry registry;
  QORHSResetProcess();
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
  char tmpl[] = "/tmp/qhoststopXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before the dictionary is parsed.
  std::ofstream(dir + "/core.js", std::ios::binary) << "var core;";
  std::ofstream(dir + "/settings.def", std::ios::binary) << "qorhs\r\n\tcore script: C:" + dir + "/core.js\r\n";
  LLListHolder* store = ParseSkiffDictionary(nullptr, (dir + "/settings.def").c_str(), nullptr, nullptr, FALSE);
  ASSERT_NE(store, nullptr);
  // The test still releases the store itself at the end, after detaching it from the process.
  SetProcessDefinitionStore(store);
  QORPackageFile* package = QORPackageCreate(QORPKG_TAGGED, (dir + "/app.pkg").c_str(), QORPKG_TYPE_MULTIPLE, "");
  ASSERT_NE(package, nullptr);
  QORSetApplicationPackage(package);

  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  ASSERT_TRUE(InitBrowserHost());
  ASSERT_TRUE(LoadCoreScript());
  // The language follows the version number in the text; pt-BR is language id 1046 (0x0416) and
  // en-US is 1033 (0x0409).
  char version[32] = "1.0 pt-BR";
  SelectApplicationLanguageFrom(version, "x");
  EXPECT_NE(CoreScriptText().find("@qorhslang=1046;"), std::string::npos);
  ShutdownBrowserHost();
  CoUninitialize();
  EXPECT_EQ(CoreScriptText(), "");
  EXPECT_EQ(QORGetApplicationPackage(), nullptr);
  // The hook went with the host.
  std::strcpy(version, "1.0 en-US");
  // Selecting a language no longer changes the script text by itself; the load that follows picks
  // up en-US.
  SelectApplicationLanguageFrom(version, "x");
  ASSERT_TRUE(LoadCoreScript());
  EXPECT_NE(CoreScriptText().find("@qorhslang=1033;"), std::string::npos);
  std::strcpy(version, "1.0 pt-BR");
  // With the text loaded and no hook, the switch to pt-BR leaves 1033 in the header.
  SelectApplicationLanguageFrom(version, "x");
  EXPECT_NE(CoreScriptText().find("@qorhslang=1033;"), std::string::npos);

  FreeCoreScript();
  ResetApplicationLanguage();
  // The process has to drop its pointer before the store is released in the next step.
  SetProcessDefinitionStore(nullptr);
  ReleaseDefinitionStore(store);
  ResetDefinitionState();
  QORHSResetProcess();
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace browser_host_stop_test
}  // namespace
