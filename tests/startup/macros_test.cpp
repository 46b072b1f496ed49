// Macro table and application language.
#include "startup/macros.h"

#include "core/heap.h"
#include "core/list.h"
#include "core/text.h"
#include "core/vars.h"

#include <gtest/gtest.h>
#include <plat/heap.h>

#include <cstring>
#include <string>

namespace {

// Checks the process-wide macro list and the application language that is read from the version
// text. Macros go in through SetMacroVariable or, for the application's own ones, through
// SelectApplicationLanguageFrom; Table shows the list in order and Expand shows what a text
// becomes. The list and the language outlive a test, so the fixture clears the list before and
// after and resets the language at the end.
class MacrosTest : public ::testing::Test {
 protected:
  void SetUp() override { LLListClear(GlobalVariableList(), TRUE); }
  void TearDown() override {
    LLListClear(GlobalVariableList(), TRUE);
    ResetApplicationLanguage();
  }
  // "key=value[*]" for every macro in order; * marks the built-in ones.
  static std::string Table() {
    std::string out;
    LLList* list = GlobalVariableList();
    for (LONG i = 0; i < LLListCount(list); ++i) {
      LLITEM* item = LLListGetItemRecord(list, i);
      out += static_cast<const char*>(item->data);
      out += "=";
      out += static_cast<const char*>(item->param);
      if (item->type & kVariableSelected) out += "*";
      out += " ";
    }
    return out;
  }
  static std::string Expand(const char* text, DWORD flags) {
    char* t = StrDupEx(text, 0);
    LONG length = static_cast<LONG>(std::strlen(t)), growth = 0;
    // Only the returned pointer is used and freed from here on, because the text may need a larger
    // block than the copy made above.
    t = ExpandVariables(nullptr, t, &length, &growth, flags | kExpandGrow);
    std::string r = t;
    HeapFree(GetProcessHeap(), 0, t);
    return r;
  }
};

TEST_F(MacrosTest, DefineRemoveRedefineOrder) {
  EXPECT_EQ(SetMacroVariable("a", "1"), 1);
  // The leading "!" marks the macro as built-in and is not part of the name. Percent signs are
  // added where the caller left them out, and blanks around the name are dropped.
  EXPECT_EQ(SetMacroVariable("!%b%", "2"), 1);
  EXPECT_EQ(SetMacroVariable(" c ", "3"), 1);
  EXPECT_EQ(Table(), "%a%=1 %b%=2* %c%=3 ");
  SetMacroVariable("%a%", "one");  // a redefinition moves to the end
  EXPECT_EQ(Table(), "%b%=2* %c%=3 %a%=one ");
  // A leading "-" removes the macro; removing a name that is not in the list changes nothing.
  SetMacroVariable("-%c%", nullptr);
  EXPECT_EQ(Table(), "%b%=2* %a%=one ");
  SetMacroVariable("-%nothere%", nullptr);
  EXPECT_EQ(Table(), "%b%=2* %a%=one ");
  EXPECT_EQ(SetMacroVariable("", "x"), 0);
  EXPECT_EQ(SetMacroVariable(nullptr, "x"), 0);
  // Two percent signs with nothing between them count as an empty name and are refused.
  EXPECT_EQ(SetMacroVariable("%%", "x"), 0);
  EXPECT_EQ(Table(), "%b%=2* %a%=one ");
}

TEST_F(MacrosTest, BuiltInMarkSelectsForRestrictedExpansion) {
  SetMacroVariable("!qorhsname", "QORHS");
  SetMacroVariable("user", "U");
  EXPECT_EQ(Expand("%qorhsname%/%user%", 0), "QORHS/U");
  // With kExpandSelected an unmarked macro stays in the text as written, percent signs included.
  EXPECT_EQ(Expand("%qorhsname%/%user%", kExpandSelected), "QORHS/%user%");
}

TEST_F(MacrosTest, LanguageFromVersionText) {
  struct Case {
    const char* version;
    const char* cut;
    const char* language;
    DWORD id;
    const char* name;
    const char* number;
    const char* release;
  } cases[] = {
      {"2.1.7 pt-BR Beta 3", "2.1.7", "pt-BR", 1046, "Beta 3", "2", "1"},
      {"0.0.0000.0000 en-US (DEBUG)", "0.0.0000.0000", "en-US", 1033, "(DEBUG)", "0", "0"},
      {"3.4", "3.4", "en-US", 1033, "", "3", "0"},
      {"1", "1", "en-US", 1033, "", "0", "0"},
      {"5.6.7 PT-br", "5.6.7", "pt-BR", 1046, "", "5", "6"},
  };
  for (const Case& c : cases) {
    // The call cuts the text at the first blank, so it needs a writable copy. "2.1.7 pt-BR Beta 3"
    // becomes "2.1.7", and language and version name are taken from the rest.
    char version[64];
    std::strcpy(version, c.version);
    EXPECT_EQ(SelectApplicationLanguageFrom(version, "Demo"), 1);
    EXPECT_STREQ(version, c.cut) << c.version;
    char language[16], name[32];
    GetApplicationLanguage(language, sizeof language);
    GetApplicationVersionName(name, sizeof name);
    EXPECT_STREQ(language, c.language) << c.version;
    EXPECT_EQ(GetApplicationLanguageId(), c.id) << c.version;
    EXPECT_STREQ(name, c.name) << c.version;
    // A part counts here only when a dot follows it: "5.6.7" gives 5 and 6, "3.4" gives 3 and 0,
    // and "1" gives 0 and 0.
    EXPECT_EQ(Expand("%applicationversionnumber%.%applicationversionrelease%", kExpandSelected),
              std::string(c.number) + "." + c.release)
        << c.version;
    EXPECT_EQ(Expand("%applicationname% %applicationversion% %applicationlanguage% [%applicationversionname%]",
                     kExpandSelected),
              std::string("Demo ") + c.cut + " " + c.language + " [" + c.name + "]");
  }
}

TEST_F(MacrosTest, ScriptHeaderFollowsTheLanguage) {
  char header[128] = "@cc_on;@set @qorhstype=1;@set @qorhslang=1033;@set @qorhsmode=0;";
  // Registers the buffer itself, so a later language choice rewrites the number inside it, here
  // 1033 to 1046, and leaves the other settings alone.
  SetCoreScriptHeader(header, sizeof header);
  char version[32] = "1.0 pt-BR";
  SelectApplicationLanguageFrom(version, "x");
  EXPECT_STREQ(header, "@cc_on;@set @qorhstype=1;@set @qorhslang=1046;@set @qorhsmode=0;");
  std::strcpy(version, "1.0 en-US");
  SelectApplicationLanguageFrom(version, "x");
  EXPECT_STREQ(header, "@cc_on;@set @qorhstype=1;@set @qorhslang=1033;@set @qorhsmode=0;");
  // The buffer is local to this test and must be unregistered before it goes out of scope.
  SetCoreScriptHeader(nullptr, 0);

  // Without the closing semicolon the end of the number is unknown, so the text is refused and
  // left as it is.
  char noSemicolon[32] = "@set @qorhslang=1033";
  EXPECT_FALSE(RewriteScriptHeaderLanguage(noSemicolon, sizeof noSemicolon, 1046));
  EXPECT_STREQ(noSemicolon, "@set @qorhslang=1033");
  // The array holds exactly this text and its terminator; 1046 needs three more characters than 1.
  char tight[] = "@qorhslang=1;";
  EXPECT_FALSE(RewriteScriptHeaderLanguage(tight, sizeof tight, 1046));  // no room: unchanged
  EXPECT_STREQ(tight, "@qorhslang=1;");
}

}  // namespace
