// Dictionary text parser, definition stores and the parse caches.
#include "startup/dict.h"

#include "core/heap.h"
#include "core/list.h"
#include "core/proplist.h"
#include "core/text.h"

#include <gtest/gtest.h>
#include <plat/heap.h>
#include <plat/testing/clock.h>
#include <plat/user.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// Checks the parser that turns definition files into stores of dotted keys, together with the
// state it shares across parses: the shared store, the cache of parsed files and the cache of file
// times. Most tests parse a fixture or a file written on the spot, look up keys in the resulting
// store and release it. A parse that fails returns null. As the shared state belongs to the
// process, it is reset before and after each test.
std::string Fixture(const char* name) { return std::string(QORHS_SOURCE_DIR) + "/tests/startup/fixtures/" + name; }

// The value under key, or "<absent>".
std::string Get(LLListHolder* store, const char* key) {
  LONG found = 0;
  void* v = PropListGetValue(store, nullptr, key, nullptr, &found);
  if (!found) return "<absent>";
  // A key stored without a value reads as an empty string, so only a missing key gives the marker.
  return v ? static_cast<const char*>(v) : "";
}

// The text before "@@" replacement kept in the item, or "<none>".
std::string Unexpanded(LLListHolder* store, const char* key) {
  // The length includes the terminating zero, so a longer key that merely starts with this text is
  // no match.
  LONG at = LLListFindKey(store->list, key, static_cast<DWORD>(std::strlen(key) + 1), LLCMP_CASE, nullptr);
  if (at < 0) return "<absent>";
  // An item keeps two texts: param is the value with its references replaced, and value is the
  // text before that, null if nothing was replaced.
  void* v = LLListGetItemRecord(store->list, at)->value;
  return v ? static_cast<const char*>(v) : "<none>";
}

// Every key and value of a store, one "key=value" per line.
std::string Dump(LLListHolder* store) {
  std::string out;
  for (LONG i = 0; i < LLListCount(store->list); ++i) {
    LLITEM* item = LLListGetItemRecord(store->list, i);
    out += static_cast<const char*>(item->data);
    out += "=";
    out += item->param ? static_cast<const char*>(item->param) : "";
    out += "\n";
  }
  return out;
}

class DictTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetDefinitionState(); }
  void TearDown() override { ResetDefinitionState(); }

  // A file in a fresh temporary folder.
  std::string Temp(const char* name, const std::string& text) {
    // The folder is made at the first call only, so all files of one test lie side by side and can
    // import each other by bare name. mkdtemp writes the final name into the array, which
    // therefore has to be writable.
    if (folder_.empty()) {
      char pattern[] = "/tmp/qorhs-dict-XXXXXX";
      folder_ = mkdtemp(pattern);
    }
    std::string path = folder_ + "/" + name;
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before a parser opens it.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  ~DictTest() override {
    // Tests that wrote no file have no folder, and the empty path must not reach remove_all.
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }
  std::string folder_;
};

TEST_F(DictTest, NewStoreIsPreset) {
  LLListHolder* store = NewDefinitionStore();
  EXPECT_EQ(Get(store, "system.font.face"), "Segoe UI");
  EXPECT_EQ(Get(store, "system.font.height"), "12");
  EXPECT_EQ(Get(store, "system.font.weight"), "400");
  // The exact count shows that a new store holds these three font keys and nothing else, which
  // tests that count items rely on.
  EXPECT_EQ(LLListCount(store->list), 3);
  ReleaseDefinitionStore(store);
}

TEST_F(DictTest, BasicFixture) {
  LLListHolder* store = ParseSkiffDictionary(nullptr, Fixture("basic.def").c_str(), nullptr, nullptr, FALSE);
  ASSERT_NE(store, nullptr);
  struct Case {
    const char* key;
    const char* value;
  } cases[] = {
      {"application", ""},
      {"application.name", "Demo"},
      {"application.title", ""},
      {"application.url", "http://example.org/a:b"},
      {"application.-debug", "<absent>"},
      {"application.file", "basic.def"},
      {"application.folder", "fixtures"},
      {"application.greeting", "Hello Demo from @@nowhere.key."},
      {"application.banner", "[Demo]"},
      {"application.shared title", "Shared Demo"},
      {"section..name", "deep"},
      {"-old", "<absent>"},
      {"-old.key", "<absent>"},
      {"-old.child.key", "<absent>"},
      {"script.body", "var a = 1;\r\n\tif (a) { run(); }\r\n#end other\r\n"},
      {"script.after", "yes"},
      {"list.00000001", "a"},
      {"list.00000002", "b"},
      {"list.00000003", "c"},
      {"[meta].list", "3"},
      {"theme.colour", "blue"},
      {"theme.fonts.face", "Arial"},
      {"plain.colour", "red"},
  };
  for (const Case& c : cases) EXPECT_EQ(Get(store, c.key), c.value) << c.key;
  EXPECT_EQ(Unexpanded(store, "application.greeting"), "Hello @@application.name from @@nowhere.key.");
  EXPECT_EQ(Unexpanded(store, "application.name"), "<none>");

  // Shared scope and percent names reach the shared store; the scope ends at "plain".
  LLListHolder* shared = SharedDefinitionStore();
  EXPECT_EQ(Get(shared, "application.shared title"), "Shared Demo");
  EXPECT_EQ(Get(shared, "theme.colour"), "blue");
  EXPECT_EQ(Get(shared, "theme.fonts.face"), "Arial");
  EXPECT_EQ(Get(shared, "plain.colour"), "<absent>");
  EXPECT_EQ(Get(shared, "application.name"), "<absent>");
  ReleaseDefinitionStore(store);
}

TEST_F(DictTest, LineEndsOfEverySystemParseAlike) {
  std::string lf = "app\n\tname: Demo\n\tscript: #begin\n\tline 1\n\tline 2\n\t#end script\nlist\n\t:x\n";
  std::string crlf, cr;
  // The same text is written with the three line ends. A block body must not depend on them: its
  // lines are joined with CR LF in each case, which the first dump is searched for.
  for (char c : lf) {
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    cr += c == '\n' ? '\r' : c;
  }
  std::string dumps[3];
  const std::string* texts[3] = {&lf, &crlf, &cr};
  for (int i = 0; i < 3; ++i) {
    std::string path = Temp(("le" + std::to_string(i) + ".def").c_str(), *texts[i]);
    LLListHolder* store = ParseSkiffDictionary(nullptr, path.c_str(), nullptr, nullptr, FALSE);
    ASSERT_NE(store, nullptr) << i;
    dumps[i] = Dump(store);
    ReleaseDefinitionStore(store);
  }
  EXPECT_NE(dumps[0].find("app.script=line 1\r\nline 2\r\n"), std::string::npos) << dumps[0];
  EXPECT_NE(dumps[0].find("list.00000001=x"), std::string::npos);
  EXPECT_EQ(dumps[0], dumps[1]);
  EXPECT_EQ(dumps[0], dumps[2]);
}

TEST_F(DictTest, ImportsMergeFailAndStopAtCycles) {
  LLListHolder* store = ParseSkiffDictionary(nullptr, Fixture("import_ok.def").c_str(), nullptr, nullptr, FALSE);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(Get(store, "top.value"), "from top");
  EXPECT_EQ(Get(store, "child.value"), "from child");
  // Where the importing file and the imported one set the same key, the later line wins, so the
  // place of the import matters.
  EXPECT_EQ(Get(store, "top.after"), "from child");
  ReleaseDefinitionStore(store);

  EXPECT_EQ(ParseSkiffDictionary(nullptr, Fixture("import_fail.def").c_str(), nullptr, nullptr, FALSE), nullptr);
  EXPECT_EQ(ParseSkiffDictionary(nullptr, Fixture("cycle_a.def").c_str(), nullptr, nullptr, FALSE), nullptr);
  EXPECT_EQ(ParseSkiffDictionary(nullptr, Fixture("no-such-file.def").c_str(), nullptr, nullptr, FALSE), nullptr);

  // A disabled import does nothing.
  store = ParseSkiffDictionary(nullptr, Fixture("import_disabled.def").c_str(), nullptr, nullptr, FALSE);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(Get(store, "top.value"), "1");
  ReleaseDefinitionStore(store);

  // A failing import into a caller's store leaves the store to the caller.
  LLListHolder* target = NewDefinitionStore();
  EXPECT_EQ(ParseSkiffDictionary(nullptr, Fixture("import_fail.def").c_str(), nullptr, target, FALSE), nullptr);
  // The parse does not undo its work on failure: what was stored before the failing import stays
  // in the caller's store, which the caller still has to release.
  EXPECT_EQ(Get(target, "top.value"), "1");
  ReleaseDefinitionStore(target);
}

TEST_F(DictTest, SelfImportIsACycle) {
  // The import names a file without a folder, so it is resolved against the folder of the
  // importing file.
  std::string path = Temp("self.def", "a\n\tv: 1\n@import self.def\n");
  EXPECT_EQ(ParseSkiffDictionary(nullptr, path.c_str(), nullptr, nullptr, FALSE), nullptr);
  // A file imported twice side by side (no cycle) is fine.
  Temp("leaf.def", "leaf\n\tv: 2\n");
  // Importing leaf.def a second time is no cycle, because the first import is finished by then;
  // only a file still being read counts as one.
  path = Temp("twice.def", "@import leaf.def\n@import leaf.def\n");
  LLListHolder* store = ParseSkiffDictionary(nullptr, path.c_str(), nullptr, nullptr, FALSE);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(Get(store, "leaf.v"), "2");
  ReleaseDefinitionStore(store);
}

TEST_F(DictTest, ImportFanOutReadsEachFileOncePerParse) {
  // Each level imports the next one twice: without the once-per-parse rule
  // this is 2^22 parses of the last file.
  const int levels = 22;
  // fan0 to fan21 hold two imports each and fan22 holds the only value, so a parser that read each
  // import anew would not finish in reasonable time.
  for (int i = 0; i < levels; ++i) {
    std::string next = "fan" + std::to_string(i + 1) + ".def";
    Temp(("fan" + std::to_string(i) + ".def").c_str(), "@import " + next + "\n@import " + next + "\n");
  }
  Temp(("fan" + std::to_string(levels) + ".def").c_str(), "leaf\n\tv: 3\n");
  LLListHolder* store = ParseSkiffDictionary(nullptr, (folder_ + "/fan0.def").c_str(), nullptr, nullptr, FALSE);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(Get(store, "leaf.v"), "3");
  ReleaseDefinitionStore(store);
  // A new parse reads the files again.
  store = ParseSkiffDictionary(nullptr, (folder_ + "/fan" + std::to_string(levels - 1) + ".def").c_str(), nullptr,
                               nullptr, FALSE);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(Get(store, "leaf.v"), "3");
  ReleaseDefinitionStore(store);
}

TEST_F(DictTest, UnclosedBlockFails) {
  EXPECT_EQ(ParseSkiffDictionary(nullptr, Fixture("unclosed.def").c_str(), nullptr, nullptr, FALSE), nullptr);
}

TEST_F(DictTest, LanguageFileFeedsTheStringTable) {
  LLListHolder* store = ParseSkiffDictionary(nullptr, Fixture("uses_language.def").c_str(), nullptr, nullptr, FALSE);
  ASSERT_NE(store, nullptr);
  // The strings of a language file go to the shared store and not to the returned one, so they
  // outlive the release of that store and serve the next parse.
  EXPECT_EQ(Get(SharedDefinitionStore(), "lang.hello"), "Ol\xc3\xa1");
  ReleaseDefinitionStore(store);
  // The tokens of a file are replaced before it is parsed: the second parse sees the table.
  store = ParseSkiffDictionary(nullptr, Fixture("uses_language.def").c_str(), nullptr, nullptr, FALSE);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(Get(store, "text.greeting"), "Ol\xc3\xa1");
  ReleaseDefinitionStore(store);
}

TEST_F(DictTest, OverlongNamesAndValuesAreCut) {
  std::string name(3000, 'n'), value(20000, 'v');
  std::string path = Temp("long.def", "s\n\t" + name + ": " + value + "\n" + name + "\n\tk: 1\n");
  LLListHolder* store = ParseSkiffDictionary(nullptr, path.c_str(), nullptr, nullptr, FALSE);
  ASSERT_NE(store, nullptr);
  // Names and values over the limit lose their tail and the parse goes on. The lookup must use the
  // cut name, and the section's children hang under its cut name too.
  std::string key = "s." + std::string(kDefMaxName, 'n');
  EXPECT_EQ(Get(store, key.c_str()), std::string(kDefMaxValue, 'v'));
  std::string sectionKey = std::string(kDefMaxName, 'n') + ".k";
  EXPECT_EQ(Get(store, sectionKey.c_str()), "1");
  ReleaseDefinitionStore(store);
}

TEST_F(DictTest, ExpandVariablesInterface) {
  LLListHolder* store = NewDefinitionStore();
  DefSetValue(store, "a.b", "X", nullptr, kDefValueType);
  DefSetValue(store, "empty", "", nullptr, kDefValueType);
  struct Case {
    const char* in;
    LONG result;
    const char* out;
    bool changed;
  } cases[] = {
      {"no refs", 0, "no refs", false},
      {"@@a.b.", 0, "X.", true},
      {"(@@a.b)", 0, "(X)", true},
      {"@@a.b@@tail", 0, "Xtail", true},
      {"[@@empty@@@@empty]", 0, "[]", true},
      {"@@a.b and @@missing then @@a.b", 2, "X and @@missing then @@a.b", true},
      {"@@missing", 2, "@@missing", false},
  };
  for (const Case& c : cases) {
    DWORD capacity = 4;
    // The text lives on the process heap because the function may replace it with a larger block;
    // pointer and capacity are passed by address for that reason.
    char* text = static_cast<char*>(HeapAllocZero(capacity));
    std::strncpy(text, c.in, 3);
    text = static_cast<char*>(HeapReAllocZero(text, std::strlen(c.in) + 1));
    std::strcpy(text, c.in);
    capacity = static_cast<DWORD>(std::strlen(c.in) + 1);
    char* unexpanded = nullptr;
    EXPECT_EQ(DefExpandVariables(store, &text, &unexpanded, &capacity), c.result) << c.in;
    EXPECT_STREQ(text, c.out) << c.in;
    EXPECT_GE(capacity, std::strlen(text) + 1);
    // The original text is handed back only if something was replaced. A lone unknown reference
    // changes nothing, so the pointer stays null.
    if (c.changed) {
      ASSERT_NE(unexpanded, nullptr) << c.in;
      EXPECT_STREQ(unexpanded, c.in);
    } else {
      EXPECT_EQ(unexpanded, nullptr) << c.in;
    }
    // Both blocks belong to the caller after the call, whatever the result was.
    HeapFree(GetProcessHeap(), 0, text);
    if (unexpanded) HeapFree(GetProcessHeap(), 0, unexpanded);
  }
  ReleaseDefinitionStore(store);
}

TEST_F(DictTest, ParsedFileCacheHitsAndExpiresOnTheVirtualClock) {
  plat::testing::VirtualClock clock(1000);
  ResetDefinitionState();  // the sweep timer starts on this thread, on this clock
  std::string path = Fixture("child.def");
  LLListHolder* first = ParseSkiffDictionary(nullptr, path.c_str(), nullptr, nullptr, TRUE);
  ASSERT_NE(first, nullptr);
  LLListHolder* second = ParseSkiffDictionary(nullptr, path.c_str(), nullptr, nullptr, TRUE);
  // A hit returns the same store, not a copy. Each of the two calls still has to be matched by its
  // own release at the end.
  EXPECT_EQ(first, second);
  ASSERT_NE(DefCacheLookup(path.c_str()), nullptr);
  EXPECT_EQ(DefCacheLookup(path.c_str())->lifetime, -1);

  LLListHolder* timed = NewDefinitionStore();
  std::string timedPath = Fixture("basic.def");
  // The lifetime is 45000 ms from the last use, with the clock at 1000. Lookups at 31000 and 61000
  // each find an age of 30000 and restart it. No lookup follows at 91000, so at 121000 the age is
  // 60000 and the entry goes.
  ASSERT_TRUE(DefCacheInsert(timedPath.c_str(), timed, nullptr, 45000));
  ReleaseDefinitionStore(timed);  // the cache keeps its own reference

  // The sweep runs from a timer message, so moving the clock drops nothing until this thread
  // dispatches its messages.
  auto pump = [] {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
  };
  clock.Advance(30000);
  pump();
  ASSERT_NE(DefCacheLookup(timedPath.c_str()), nullptr);  // a hit refreshes its tick
  clock.Advance(30000);
  pump();
  EXPECT_NE(DefCacheLookup(timedPath.c_str()), nullptr) << "a refreshed entry is kept";
  clock.Advance(30000);
  pump();
  clock.Advance(30000);
  pump();
  EXPECT_EQ(DefCacheLookup(timedPath.c_str()), nullptr) << "an idle entry is dropped";
  EXPECT_NE(DefCacheLookup(path.c_str()), nullptr) << "parser entries never expire";
  ReleaseDefinitionStore(first);
  ReleaseDefinitionStore(second);
  // TearDown runs only after the local clock is gone, so the sweep timer that was started on it is
  // reset here, while the clock still exists.
  ResetDefinitionState();
}

TEST_F(DictTest, ParseIntoTargetBypassesTheCache) {
  std::string path = Fixture("child.def");
  LLListHolder* cached = ParseSkiffDictionary(nullptr, path.c_str(), nullptr, nullptr, TRUE);
  ASSERT_NE(cached, nullptr);
  LLListHolder* target = NewDefinitionStore();
  // The file is already cached and caching is asked for, yet the result is the caller's own store,
  // filled by the parse, and not the cached one.
  EXPECT_EQ(ParseSkiffDictionary(nullptr, path.c_str(), nullptr, target, TRUE), target);
  EXPECT_EQ(Get(target, "child.value"), "from child");
  ReleaseDefinitionStore(target);
  ReleaseDefinitionStore(cached);
}

TEST_F(DictTest, FileTimeCache) {
  std::string path = Temp("timed.def", "a\n\tb: 1\n");
  // A path not remembered so far counts as changed, which makes a caller read the file the first
  // time.
  EXPECT_FALSE(IsFileTimeUnchanged(path.c_str()));
  ASSERT_TRUE(RememberFileTime(path.c_str()));
  EXPECT_TRUE(IsFileTimeUnchanged(path.c_str()));
  auto t = std::filesystem::last_write_time(path);
  // The time is moved by hand, because rewriting the file at once could leave it within the
  // resolution of the same time stamp.
  std::filesystem::last_write_time(path, t + std::chrono::seconds(5));
  EXPECT_FALSE(IsFileTimeUnchanged(path.c_str()));
  ASSERT_TRUE(RememberFileTime(path.c_str()));
  EXPECT_TRUE(IsFileTimeUnchanged(path.c_str()));
  EXPECT_FALSE(RememberFileTime((folder_ + "/missing.def").c_str()));
}

// Stands in for the class parser: it stores the path it was given so the test can look at it, and
// returns TRUE so the import counts as done.
BOOL FakeClassLoader(const char* path, LLListHolder* store, BOOL) {
  DefSetValue(store, "class.loaded", path, nullptr, kDefValueType);
  return TRUE;
}

TEST_F(DictTest, ClassDefinitionImportsGoToTheLoader) {
  std::string path = Temp("classes.def", "@import skin.hdc\n");
  // The same import fails without a registered loader: it is an error, not a line that gets
  // skipped.
  EXPECT_EQ(ParseSkiffDictionary(nullptr, path.c_str(), nullptr, nullptr, FALSE), nullptr);  // no loader
  SetClassDefinitionLoader(FakeClassLoader);
  LLListHolder* store = ParseSkiffDictionary(nullptr, path.c_str(), nullptr, nullptr, FALSE);
  // The loader is removed before the assertion, since a failed ASSERT leaves the test at once and
  // would keep it registered for later tests.
  SetClassDefinitionLoader(nullptr);
  ASSERT_NE(store, nullptr);
  EXPECT_NE(Get(store, "class.loaded").find("skin.hdc"), std::string::npos);
  ReleaseDefinitionStore(store);
}

}  // namespace
