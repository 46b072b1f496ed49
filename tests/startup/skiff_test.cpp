// Class-definition files: visibility across files, bases and parents,
// references, removal lines, extensions, imports and the file-time cache.
#include "startup/skiff.h"

#include "core/heap.h"
#include "core/list.h"
#include "core/proplist.h"
#include "startup/dict.h"

#include <gtest/gtest.h>
#include <plat/heap.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace skiff_test {

// The path is pasted together without checking that the file exists; ImportNofailAndFailure relies
// on this to name a file that is not there.
std::string Fixture(const char* name) {
  return std::string(QORHS_SOURCE_DIR) + "/tests/startup/fixtures/loader/" + name;
}

// Class names in the order the skin load procedure received them. It is global, so SetUp clears it
// to keep one test's loads out of the next.
std::vector<std::string> g_loaded;
// Returning TRUE lets the load go on; a procedure that returns FALSE makes ParseSkiffClasses fail,
// as FailingReferencesAndSkinLoadFailTheLoad checks.
BOOL CountingSkinLoad(QORBASESKIN* record) {
  g_loaded.push_back(record->className);
  return TRUE;
}

// Two different marker texts keep a class that was not found apart from a class that lacks the
// key. The found flag decides, not the text, so a key stored with an empty value gives an empty
// string and not "<missing>".
std::string Value(const SkinClassHandle& h, const char* key) {
  if (!h.HasObject() || !h->store) return "<no class>";
  LONG found = 0;
  void* v = PropListGetValue(h->store, "#class", key, nullptr, &found);
  return found ? static_cast<const char*>(v) : "<missing>";
}

class SkiffTest : public ::testing::Test {
 protected:
  // Definition state and the class table outlive a single test, so both are emptied first;
  // otherwise an earlier public class would win over one defined here under the same name.
  void SetUp() override {
    ResetDefinitionState();
    ResetSkinClasses();
    g_loaded.clear();
    previous_ = SetSkinLoadClassProc(CountingSkinLoad);
  }
  // Putting the saved procedure back also undoes a replacement made inside a test body, such as
  // the one that rejects each class.
  void TearDown() override {
    SetSkinLoadClassProc(previous_);
    ResetSkinClasses();
    ResetDefinitionState();
  }
  // The handle comes back empty when the name is unknown or private to a file, so callers test
  // HasObject() before they use it.
  SkinClassHandle Find(const std::string& name) {
    SkinClassHandle h;
    FindSkinClass(name.c_str(), &h, owner_);
    return h;
  }
  // No test sets this, so each lookup through Find is made with a null owner and cannot succeed by
  // owner.
  void* owner_ = nullptr;
  SkinLoadClassProc previous_ = nullptr;
};

TEST_F(SkiffTest, BaseParentReferencesAndRemoval) {
  char normalized[MAX_PATH + 1] = {};
  // A length of 0 means the second argument is a file path; the tests that pass definition text
  // give its length instead. The normalized path comes back in the last argument.
  ASSERT_EQ(1, ParseSkiffClasses(nullptr, Fixture("inherit.hdc").c_str(), 0, normalized));
  EXPECT_NE(std::string(normalized).find("inherit.hdc"), std::string::npos);

  SkinClassHandle button = Find("#button");
  ASSERT_TRUE(button.HasObject());
  ASSERT_TRUE(button->baseLink.HasObject());
  EXPECT_STREQ("#base", button->baseLink->className);
  EXPECT_EQ("red", Value(button, "color"));       // inherited from the base
  EXPECT_EQ("Arial", Value(button, "font.face"));
  EXPECT_EQ("1", Value(button, "border"));
  EXPECT_EQ("Segoe UI", Value(button, "label"));  // @system.font.face

  // #item#list is private: only its file-qualified key reaches it.
  EXPECT_FALSE(Find("#item#list").HasObject());
  // A file-qualified key is the normalized path followed directly by the class name, with no
  // separator; the name includes the parent part, here "#item#list".
  SkinClassHandle item = Find(std::string(normalized) + "#item#list");
  ASSERT_TRUE(item.HasObject());
  ASSERT_TRUE(item->parentLink.HasObject());
  EXPECT_STREQ("#list", item->parentLink->className);
  EXPECT_EQ("blue bold", Value(item, "text"));  // @#parent.color plus the text after the blank
  // "--font" removed the base's font keys and everything below them.
  EXPECT_EQ("<missing>", Value(item, "font"));
  EXPECT_EQ("<missing>", Value(item, "font.face"));
  EXPECT_EQ("<missing>", Value(item, "font.size"));
  EXPECT_EQ("red", Value(item, "color"));  // base after parent: later keys win
  // Each class reaches the load procedure once, and after the classes it builds on: "#base" before
  // "#button", "#list" before "#item#list".
  EXPECT_EQ((std::vector<std::string>{"#base", "#list", "#item#list", "#button"}), g_loaded);
}

TEST_F(SkiffTest, PublicAndPrivateAcrossFiles) {
  // The order of the two loads matters: a.hdc must come first for its #shared to be the one that
  // stays.
  ASSERT_EQ(1, ParseSkiffClasses(nullptr, Fixture("a.hdc").c_str(), 0, nullptr));
  char bPath[MAX_PATH + 1] = {};
  ASSERT_EQ(1, ParseSkiffClasses(nullptr, Fixture("b.hdc").c_str(), 0, bPath));
  // The first public #shared stays; b.hdc's second definition is ignored.
  EXPECT_EQ("green", Value(Find("#shared"), "color"));
  SkinClassHandle fromShared = Find(std::string(bPath) + "#fromShared");
  ASSERT_TRUE(fromShared.HasObject());
  EXPECT_EQ("green", Value(fromShared, "color"));
  EXPECT_EQ("2", Value(fromShared, "width"));
  // a.hdc's private #secret cannot be found from b.hdc: the define fails.
  EXPECT_FALSE(Find(std::string(bPath) + "#fromSecret").HasObject());
  // The bare name misses a private class even though it is in the table; the next line reaches it
  // by its file-qualified key.
  EXPECT_FALSE(Find("#secret").HasObject());
  EXPECT_TRUE(Find(Fixture("a.hdc") + "#secret").HasObject());
}

TEST_F(SkiffTest, CanUseBaseClassRules) {
  // Both hold 0 because only their addresses serve as owner identities.
  int ownerA = 0, ownerB = 0;
  auto* priv = new QORBASESKIN();
  priv->owner = &ownerA;
  // Eight bytes are enough for the six characters of "/a.hdc" and the closing null; the later
  // snprintf calls reuse the same buffer size.
  priv->definingFile = static_cast<char*>(HeapAllocZero(8));
  std::snprintf(priv->definingFile, 8, "/a.hdc");
  SkinClassHandle base(priv);
  QORBASESKIN other;
  other.owner = &ownerB;
  other.definingFile = static_cast<char*>(HeapAllocZero(8));
  std::snprintf(other.definingFile, 8, "/b.hdc");
  // Owner, file and visibility all speak against the use here. Each of the next three checks
  // changes one of them, so each is shown to be enough alone.
  EXPECT_EQ(0, CanUseBaseClass(&ownerB, &other, &base));
  EXPECT_EQ(1, CanUseBaseClass(&ownerA, &other, &base));  // same owner
  std::snprintf(other.definingFile, 8, "/a.hdc");
  EXPECT_EQ(1, CanUseBaseClass(&ownerB, &other, &base));  // same file
  // The file is set back to a different one so that only the public flag can explain the next
  // result.
  std::snprintf(other.definingFile, 8, "/b.hdc");
  priv->isPublic = 1;
  EXPECT_EQ(1, CanUseBaseClass(&ownerB, &other, &base));
  // An empty handle is refused even for ownerA, which was accepted above.
  SkinClassHandle empty;
  EXPECT_EQ(0, CanUseBaseClass(&ownerA, &other, &empty));
}

TEST_F(SkiffTest, ExtendBeforeDefine) {
  ASSERT_EQ(1, ParseSkiffClasses(nullptr, Fixture("late.hdc").c_str(), 0, nullptr));
  SkinClassHandle late = Find("#late");
  EXPECT_EQ("gray", Value(late, "color"));
  EXPECT_EQ("3", Value(late, "shadow"));
}

TEST_F(SkiffTest, ExtendByFileQualifiedKey) {
  std::string text = "@extend " + Fixture("inherit.hdc") + "#button\n\tglow: 5\n";
  // The extension is accepted while #button does not exist yet; it is kept and takes effect when
  // the next call loads the file that defines the class.
  ASSERT_EQ(1, ParseSkiffClasses(nullptr, text.c_str(), static_cast<DWORD>(text.size()), nullptr));
  ASSERT_EQ(1, ParseSkiffClasses(nullptr, Fixture("inherit.hdc").c_str(), 0, nullptr));
  EXPECT_EQ("5", Value(Find("#button"), "glow"));
}

TEST_F(SkiffTest, ImportNofailAndFailure) {
  ASSERT_EQ(1, ParseSkiffClasses(nullptr, Fixture("nofail.hdc").c_str(), 0, nullptr));
  EXPECT_EQ("white", Value(Find("#survivor"), "color"));
  // The successful load above may have left names here, and the check below must see only what
  // fails.hdc causes.
  g_loaded.clear();
  EXPECT_EQ(0, ParseSkiffClasses(nullptr, Fixture("fails.hdc").c_str(), 0, nullptr));
  EXPECT_TRUE(g_loaded.empty());               // the skin engine read none of its classes
  EXPECT_FALSE(Find("#doomed").HasObject());   // and none stays in the table
  EXPECT_EQ(0, ParseSkiffClasses(nullptr, Fixture("no-such-file.hdc").c_str(), 0, nullptr));
}

TEST_F(SkiffTest, ImportCycleEndsCleanly) {
  // Only cycle_a.hdc is passed in, so finding #cycB as well shows that the import was followed
  // before the cycle was cut.
  ASSERT_EQ(1, ParseSkiffClasses(nullptr, Fixture("cycle_a.hdc").c_str(), 0, nullptr));
  EXPECT_TRUE(Find("#cycA").HasObject());
  EXPECT_TRUE(Find("#cycB").HasObject());
}

TEST_F(SkiffTest, UnchangedFileCompiledOnce) {
  // The process id keeps test runs going on at the same time out of each other's folder.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("skiff_once_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string file = (dir / "once.hdc").string();
  // The temporary stream is destroyed at the end of this statement, so the text is on file before
  // the first parse reads it.
  std::ofstream(file) << "@define #once as public\n\tcolor: red\n";
  ASSERT_EQ(1, ParseSkiffClasses(nullptr, file.c_str(), 0, nullptr));
  ASSERT_EQ(1, ParseSkiffClasses(nullptr, file.c_str(), 0, nullptr));
  EXPECT_EQ(1u, g_loaded.size());
  // Setting the time forward by hand makes the change visible whatever the resolution of the file
  // system's clock; the content stays the same.
  std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + std::chrono::seconds(5));
  ASSERT_EQ(1, ParseSkiffClasses(nullptr, file.c_str(), 0, nullptr));  // changed: read again
  EXPECT_EQ(1u, g_loaded.size());  // #once already exists: the first definition stays
  std::filesystem::remove_all(dir);
}

TEST_F(SkiffTest, FailingReferencesAndSkinLoadFailTheLoad) {
  const char* missingClass = "@define #r1 as public\n\tcolor: @#nosuch.color\n";
  EXPECT_EQ(0, ParseSkiffClasses(nullptr, missingClass, static_cast<DWORD>(std::strlen(missingClass)), nullptr));
  // #r2 is valid by itself, but the missing key in #r3 fails the whole text, and #r2 is taken out
  // of the table with it.
  const char* missingKey = "@define #r2 as public\n\tcolor: red\n@define #r3 as public\n\tx: @#r2.nokey\n";
  EXPECT_EQ(0, ParseSkiffClasses(nullptr, missingKey, static_cast<DWORD>(std::strlen(missingKey)), nullptr));
  EXPECT_FALSE(Find("#r2").HasObject());
  SetSkinLoadClassProc([](QORBASESKIN*) -> BOOL { return FALSE; });
  const char* ok = "@define #r4 as public\n\tcolor: red\n";
  EXPECT_EQ(0, ParseSkiffClasses(nullptr, ok, static_cast<DWORD>(std::strlen(ok)), nullptr));
  EXPECT_FALSE(Find("#r4").HasObject());
}

TEST_F(SkiffTest, CompileSkiffClassLines) {
  // The rows run in order and share the class table: the last one fails only because the second
  // has already defined #c2. isPublic is not looked at in rows that define nothing.
  struct Case {
    const char* line;
    bool defines;
    LONG isPublic;
  } cases[] = {
      {"#c1", true, 0},
      {"#c2   as\tPUBLIC", true, 1},
      {"#c3 as private", true, 0},
      {"#c4 as friend", false, 0},
      {"c5 as public", false, 0},
      {"#c6 based #nosuch", false, 0},
      {"#c7#nosuch", false, 0},
      {"#c2 as public", false, 0},  // already defined
  };
  for (const Case& c : cases) {
    // The handle goes away after each row, yet the class stays known, because the table keeps it
    // too.
    SkinClassHandle h;
    char name[64] = {};
    CompileSkiffClass(name, sizeof name, c.line, &h, nullptr, "/x.hdc");
    EXPECT_EQ(c.defines, h.HasObject()) << c.line;
    if (h.HasObject()) {
      EXPECT_EQ(c.isPublic, h->isPublic) << c.line;
    }
  }
  SkinClassHandle base, parentSame;
  // The base is defined first so that the refusal below cannot come from an unknown name. The name
  // buffer may be null with size 0.
  CompileSkiffClass(nullptr, 0, "#p as public", &base, nullptr, "/x.hdc");
  // A parent that is also the base defines nothing.
  CompileSkiffClass(nullptr, 0, "#q#p based #p", &parentSame, nullptr, "/x.hdc");
  EXPECT_FALSE(parentSame.HasObject());
}

TEST_F(SkiffTest, MergeStoreItemsRemovesMarkedKeys) {
  LLListHolder* target = NewClassStore();
  LLListHolder* source = NewClassStore();
  StoreClassValue("#class.font", target, "", nullptr, FALSE);
  StoreClassValue("#class.font.face", target, "Arial", nullptr, FALSE);
  StoreClassValue("#class.fontsize", target, "9", nullptr, FALSE);
  StoreClassValue("#class.color", target, "red", nullptr, FALSE);
  // The byte 1 before "--font" marks a removal. The hex escape ends at the first dash, since a
  // dash is not a hex digit.
  StoreClassValue("#class.\x01--font", source, "", nullptr, FALSE);
  StoreClassValue("#class.color", source, "blue", "note", TRUE);
  // Both source items count, the removal mark as well as the changed color.
  EXPECT_EQ(2, MergeStoreItems(target, source));
  EXPECT_FALSE(PropListHasKey(target, "#class", "font"));
  EXPECT_FALSE(PropListHasKey(target, "#class", "font.face"));
  EXPECT_TRUE(PropListHasKey(target, "#class", "fontsize"));  // a longer name is not below "font"
  EXPECT_STREQ("blue", static_cast<const char*>(PropListGetValue(target, "#class", "color", nullptr, nullptr)));
  // The key length includes the closing null: "#class.color" has 12 characters, so 13 is passed.
  LONG at = LLListFindKey(target->list, "#class.color", 13, LLCMP_CASE, nullptr);
  ASSERT_GE(at, 0);
  EXPECT_EQ(1u, LLListGetItemRecord(target->list, at)->userWord1);  // shared flag copied
  LLListHolder* copy = NewClassStore();
  EXPECT_EQ(2, CopyStoreItems(copy, source));  // the mark is copied as is
  ReleaseDefinitionStore(copy);
  ReleaseDefinitionStore(source);
  ReleaseDefinitionStore(target);
}

TEST_F(SkiffTest, DisabledDefineClosesClassAndBlocksWork) {
  const char* text =
      "@define #blk as public\n\tscript: #begin\n\tline one\n\t#end script\n-@define #off as public\n\tcolor: red\n"
      "\tcount\n\t\t: a\n\t\t: b\n";
  ASSERT_EQ(1, ParseSkiffClasses(nullptr, text, static_cast<DWORD>(std::strlen(text)), nullptr));
  SkinClassHandle blk = Find("#blk");
  EXPECT_NE(Value(blk, "script").find("line one"), std::string::npos);
  EXPECT_EQ("<missing>", Value(blk, "color"));  // lines under the disabled define are ignored
  EXPECT_FALSE(Find("#off").HasObject());
  // A block opened with #begin and never ended fails the whole load.
  const char* unclosed = "@define #u as public\n\tx: #begin\n";
  EXPECT_EQ(0, ParseSkiffClasses(nullptr, unclosed, static_cast<DWORD>(std::strlen(unclosed)), nullptr));
}

// Values are UTF-8 whether the definitions were written in ANSI or in UTF-8.
TEST_F(SkiffTest, AnsiDefinitionsReadAsUtf8) {
  // The same word in both encodings. In the first, E7 would open a three-byte UTF-8 sequence, but
  // E3 is no continuation byte, so the text cannot be UTF-8 and is converted.
  for (const char* text : {"@define #ansi as public\n\ttitle: a\xE7\xE3o\n",
                           "@define #ansi as public\n\ttitle: a\xC3\xA7\xC3\xA3o\n"}) {
    // Both passes define the public class #ansi; without this reset the first definition would
    // stay and the second text would never be checked.
    ResetSkinClasses();
    ASSERT_EQ(1, ParseSkiffClasses(nullptr, text, static_cast<DWORD>(std::strlen(text)), nullptr));
    EXPECT_EQ("a\xC3\xA7\xC3\xA3o", Value(Find("#ansi"), "title"));
  }
}

TEST_F(SkiffTest, SharedScopeMarksValuesAndCopiesSections) {
  const char* text = "@define #sh as public\n\t%look%\n\t\tedge: 2\n\tplain: 1\n";
  ASSERT_EQ(1, ParseSkiffClasses(nullptr, text, static_cast<DWORD>(std::strlen(text)), nullptr));
  SkinClassHandle sh = Find("#sh");
  ASSERT_TRUE(sh.HasObject());
  // Borrowed from the store of the class, so it is used only while sh holds that class.
  LLList* list = sh->store->list;
  // Lengths count the closing null again: 16 characters and 1 make 17 here, 12 and 1 make 13
  // below.
  LONG edge = LLListFindKey(list, "#class.look.edge", 17, LLCMP_CASE, nullptr);
  LONG plain = LLListFindKey(list, "#class.plain", 13, LLCMP_CASE, nullptr);
  ASSERT_GE(edge, 0);
  ASSERT_GE(plain, 0);
  EXPECT_EQ(1u, LLListGetItemRecord(list, edge)->userWord1);
  EXPECT_EQ(0u, LLListGetItemRecord(list, plain)->userWord1);
  // The shared scope's section item reaches the shared store; its values do not.
  EXPECT_TRUE(PropListHasKey(SharedDefinitionStore(), "#class", "look"));
  EXPECT_FALSE(PropListHasKey(SharedDefinitionStore(), "#class.look", "edge"));
}

TEST_F(SkiffTest, DictionaryImportOfClassFile) {
  const std::string def = "@import inherit.hdc\nname: x\n";
  LLListHolder* store = NewDefinitionStore();
  // With no class loader installed the import cannot be carried out, and that fails the whole
  // dictionary. The path passed in tells where inherit.hdc, named without a folder, is looked for.
  EXPECT_FALSE(DefParseText(def.c_str(), def.size(), Fixture("app.def").c_str(), store, FALSE, 0));
  InstallSkiffClassDefinitionLoader();
  EXPECT_TRUE(DefParseText(def.c_str(), def.size(), Fixture("app.def").c_str(), store, FALSE, 0));
  // The loader is a process-wide setting that TearDown does not touch; left in place, it would
  // make the first parse above succeed when the test is repeated.
  SetClassDefinitionLoader(nullptr);
  EXPECT_TRUE(Find("#button").HasObject());
  ReleaseDefinitionStore(store);
}

}  // namespace skiff_test
