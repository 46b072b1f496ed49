// Property lists: qualified keys, set/get/remove, sections.
#include "core/proplist.h"

#include "core/heap.h"

#include <gtest/gtest.h>
#include <plat/heap.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

class PropListTest : public ::testing::Test {
 protected:
  void SetUp() override { LLListCreate(&holder); }
  void TearDown() override { LLListHolderDestroy(&holder); }

  void Set(std::initializer_list<const char*> keys) {
    for (const char* k : keys) ASSERT_EQ(PropListSetValue(&holder, k, (std::string("v:") + k).c_str()), 1);
  }

  static std::vector<std::string> Keys(LLList* list) {
    std::vector<std::string> out;
    for (LONG i = 0; i < LLListCount(list); ++i) out.emplace_back(static_cast<char*>(LLListGetItem(list, i, FALSE)));
    return out;
  }

  LLListHolder holder{};
};

using Strings = std::vector<std::string>;

TEST(QualifiedKey, Table) {
  struct Case {
    const char* key;
    const char* section;
    const char* expected;
  } cases[] = {
      {"face", "font", "font.face"},
      {"face", "", "face"},
      {"face", nullptr, "face"},
      {"alt", "button.font.face", "button.font.face.alt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    char* q = MakeQualifiedKey(c.key, c.section);
    EXPECT_STREQ(q, c.expected);
    EXPECT_EQ(HeapBlockSize(q), std::strlen(c.key) + (c.section ? std::strlen(c.section) : 0) + 5);
    HeapFree(GetProcessHeap(), 0, q);
  }
}

TEST_F(PropListTest, SetTwiceReplacesAndFreesTheOldValue) {
  ASSERT_EQ(PropListSetValue(&holder, "color", "red"), 1);
  void* first = PropListGetValue(&holder, nullptr, "color", nullptr, nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(LLListHolderCount(&holder), 1);
  EXPECT_EQ(holder.list->index[0]->type, 0x10000002u);
  ASSERT_EQ(PropListSetValue(&holder, "color", "blue"), 1);
  EXPECT_EQ(LLListHolderCount(&holder), 1);
  EXPECT_FALSE(plat::mem::IsHeapBlock(first));
  LONG found = -1;
  EXPECT_STREQ(static_cast<char*>(PropListGetValue(&holder, nullptr, "color", nullptr, &found)), "blue");
  EXPECT_EQ(found, 1);

  ASSERT_EQ(PropListSetValue(&holder, "empty", nullptr), 1);
  EXPECT_STREQ(static_cast<char*>(PropListGetValue(&holder, "", "empty", nullptr, nullptr)), "");
  EXPECT_EQ(PropListSetValue(&holder, "", "x"), 0);
  EXPECT_EQ(PropListSetValue(&holder, nullptr, "x"), 0);
  EXPECT_EQ(LLListHolderCount(&holder), 2);
}

TEST_F(PropListTest, MissingKeysAreNotErrors) {
  Set({"a.b"});
  static char fallback[] = "dflt";
  LONG found = -1;
  EXPECT_EQ(PropListGetValue(&holder, "a", "c", fallback, &found), fallback);
  EXPECT_EQ(found, 0);
  EXPECT_FALSE(PropListHasKey(&holder, "a", "c"));
  EXPECT_TRUE(PropListHasKey(&holder, "a", "b"));
  EXPECT_EQ(PropListRemoveKey(&holder, "a.c"), 0);
  EXPECT_EQ(PropListRemoveKey(&holder, "a.b"), 1);
  EXPECT_EQ(PropListRemoveKey(&holder, "a.b"), 0);
  LLListHolder empty{};
  EXPECT_EQ(PropListGetValue(&empty, "a", "b", fallback, &found), fallback);
  EXPECT_EQ(PropListSetValue(&empty, "a", "b"), 0);
}

TEST_F(PropListTest, CaseSensitiveKeysAndCaseInsensitiveParamLookup) {
  Set({"font.face"});
  EXPECT_FALSE(PropListHasKey(&holder, "Font", "face"));
  EXPECT_TRUE(PropListHasKey(&holder, "font", "face"));
  LONG found = 0;
  void* v = LLListGetParamByKey("FONT.FACE", holder.list, nullptr, &found);
  EXPECT_EQ(found, 1);
  EXPECT_STREQ(static_cast<char*>(v), "v:font.face");
  found = 7;
  EXPECT_EQ(LLListGetParamByKey("nothing", holder.list, nullptr, &found), nullptr);
  EXPECT_EQ(found, 0);
  found = 7;
  static char fallback[] = "d";
  EXPECT_EQ(LLListGetParamByKey("x", nullptr, fallback, &found), fallback);
  EXPECT_EQ(found, 7);  // a null list leaves the flag alone
}

TEST_F(PropListTest, KeysAreHeldInByteOrder) {
  Set({"fonts", "font.size", "font", "font0", "font-x", "font.face"});
  EXPECT_EQ(Keys(holder.list), (Strings{"font", "font-x", "font.face", "font.size", "font0", "fonts"}));
}

TEST_F(PropListTest, SectionChildren) {
  Set({"font", "font.face", "font.size", "font.face.alt", "fonts", "font-x"});
  struct Case {
    const char* filter;
    BOOL deep;
    Strings expected;
  } cases[] = {
      {nullptr, FALSE, {"font.face", "font.size"}},
      {nullptr, TRUE, {"font.face", "font.face.alt", "font.size"}},
      {"*", FALSE, {"font.face", "font.size"}},
      {"*.size", FALSE, {"font.size"}},
      {"\"*.FACE\"", TRUE, {"font.face"}},
      {"-*.size", TRUE, {"font.face", "font.face.alt"}},
      // No pattern matches font.size and the last one excludes: it is taken.
      {"*.alt, -*.face*", TRUE, {"font.face.alt", "font.size"}},
      {"*.alt, *.size", TRUE, {"font.face.alt", "font.size"}},
      {"*.nothing", TRUE, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.filter ? c.filter : "(none)") + (c.deep ? " deep" : ""));
    LLList* section = PropListGetSection(&holder, nullptr, "font", c.filter, c.deep);
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(Keys(section), c.expected);
    EXPECT_EQ(section->mode, 0u);
    for (LONG i = 0; i < section->count; ++i) {
      EXPECT_EQ(section->index[i]->type, LLITEM_TEXT);  // parameters stay owned by the source
      EXPECT_EQ(section->index[i]->param,
                PropListGetValue(&holder, nullptr, static_cast<char*>(section->index[i]->data), nullptr, nullptr));
    }
    LLListDelete(section);
  }
  // The section item itself must exist.
  LLListHolder other{};
  LLListCreate(&other);
  PropListSetValue(&other, "font.face", "x");
  EXPECT_EQ(PropListGetSection(&other, nullptr, "font", nullptr, FALSE), nullptr);
  LLListHolderDestroy(&other);
}

TEST_F(PropListTest, SectionKeepsSourceSequenceNumbers) {
  Set({"s", "s.z", "s.a", "s.m"});
  LLList* section = PropListGetSection(&holder, nullptr, "s", nullptr, FALSE);
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(Keys(section), (Strings{"s.a", "s.m", "s.z"}));
  LLListSort(section);
  EXPECT_EQ(Keys(section), (Strings{"s.z", "s.a", "s.m"}));
  LLListDelete(section);
}

}  // namespace
