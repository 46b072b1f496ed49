// Command-line options.
#include "startup/cmdline.h"

#include "startup/dict.h"
#include "startup/settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Checks how options of the form name(value) are taken out of a command line, how stored settings
// override them, and how the process command line is trimmed and cut. Most tests go through one
// helper that runs the reader on a private copy of the line and returns three things together:
// whether the option was found, its value, and what is left of the line.
struct Result {
  BOOL found;
  std::string value;
  std::string rest;
};

// The reader edits the line in place, so it gets a zero-filled copy that stays terminated even
// when cut.
Result Read(const char* name, const char* commandLine) {
  char line[kCommandLineSize] = {};
  std::strncpy(line, commandLine, sizeof line - 1);
  char out[kOptionValueSize];
  // Filling the buffer with 'z' proves that the reader writes an empty string itself when the
  // option is absent.
  std::memset(out, 'z', sizeof out);
  Result r;
  r.found = GetCommandLineOption(out, name, line);
  r.value = out;
  r.rest = line;
  return r;
}

// A name counts only at the start of a word or right after a closing parenthesis, and in exact
// case. Repeated options are joined with a blank, quoted parentheses do not end a value, and an
// unclosed option stays in the line.
TEST(CommandLineTest, OptionsAreReadAndRemoved) {
  struct Case {
    const char* name;
    const char* line;
    BOOL found;
    const char* value;
    const char* rest;
  } cases[] = {
      {"log", "log(C:\\temp\\app.log) loader.html", TRUE, "C:\\temp\\app.log", "loader.html"},
      {"opt", "opt(naked) x.html opt(noloader)", TRUE, "naked noloader", "x.html"},
      {"log", "log( \"C:\\a(1)\\b.log\" ) doc", TRUE, "\"C:\\a(1)\\b.log\"", "doc"},
      {"id", "xid(5) rest", FALSE, "", "xid(5) rest"},
      {"id", "xid(5) id(7)", TRUE, "7", "xid(5)"},
      {"id", "opt(a)id(9)", TRUE, "9", "opt(a)"},
      {"log", "log(unclosed", FALSE, "", "log(unclosed"},
      {"log", "nothing here", FALSE, "", "nothing here"},
      {"Log", "log(a)", FALSE, "", "log(a)"},
  };
  for (const Case& c : cases) {
    Result r = Read(c.name, c.line);
    EXPECT_EQ(r.found, c.found) << c.line;
    EXPECT_EQ(r.value, c.value) << c.line;
    EXPECT_EQ(r.rest, c.rest) << c.line;
  }
}

TEST(CommandLineTest, JoinedValuesAreCutToTheBuffer) {
  std::string line;
  // Six values of 100 characters and five blanks make 605, more than the buffer takes. All six
  // options still leave the line.
  for (int i = 0; i < 6; ++i) line += "opt(" + std::string(100, static_cast<char>('a' + i)) + ") ";
  Result r = Read("opt", line.c_str());
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.value.size(), kOptionValueSize - 1);
  EXPECT_EQ(r.value.substr(0, 101), std::string(100, 'a') + " ");
  EXPECT_EQ(r.rest, "");
}

TEST(CommandLineTest, SettingsOverrideTheCommandLine) {
  LLListHolder* store = NewDefinitionStore();
  DefSetValue(store, "arguments.log", "b", nullptr, kDefValueType);
  SetProcessDefinitionStore(store);
  Result r = Read("log", "log(a) page.html");
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.value, "b");
  EXPECT_EQ(r.rest, "page.html");  // the option is still removed
  r = Read("log", "page.html");
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.value, "b");
  // The store is detached from the process before it is released, so no later lookup reaches a
  // freed store.
  SetProcessDefinitionStore(nullptr);
  ReleaseDefinitionStore(store);
}

TEST(CommandLineTest, OptWordsAndSmallPredicates) {
  BOOL naked = FALSE, loader = TRUE;
  Result r = Read("opt", "opt(naked) opt(noloader)");
  ParseOptOption(r.value.c_str(), &naked, &loader);
  EXPECT_TRUE(naked);
  EXPECT_FALSE(loader);
  naked = FALSE;
  loader = TRUE;
  // Words match in any case, and a flag whose word is absent keeps the value the caller gave it.
  ParseOptOption("NAKED", &naked, &loader);
  EXPECT_TRUE(naked);
  EXPECT_TRUE(loader);
  EXPECT_TRUE(IsRestartOption("TRUE"));
  EXPECT_FALSE(IsRestartOption("1"));
  EXPECT_TRUE(IpcIdNamesWatchedInstance("app.QOR{1234}.pipe"));
  EXPECT_FALSE(IpcIdNamesWatchedInstance("app.pipe"));
}

TEST(CommandLineTest, ProcessCommandLineIsBounded) {
  std::string huge(5000, 'c');
  SetProcessCommandLine(("  " + huge).c_str());
  // The text is cut to the buffer first and trimmed afterwards, so the two leading blanks still
  // use up two places.
  EXPECT_EQ(std::strlen(ProcessCommandLine()), kCommandLineSize - 1 - 2);
  SetProcessCommandLine(" a b ");
  EXPECT_STREQ(ProcessCommandLine(), "a b");
  SetProcessCommandLine(nullptr);
}

}  // namespace
