/*
 * Checks the Windows environment calls: reading, setting, deleting, expanding %NAME% text and
 * listing the whole block. Names are matched without regard to case, and the tests pin down the
 * two ways a length is reported, with and without the terminator. Get and Expand wrap the narrow
 * calls with a fixed buffer and turn the result into a string. Most tests first set or clear their
 * names through ScopedEnvironmentVariable, so the result does not hang on what the machine has
 * set. The last test runs the same calls from four threads at once.
 */
#include <plat/env.h>
#include <plat/errors.h>
#include <plat/file.h>
#include <plat/heap.h>
#include <plat/testing/system.h>
#include <plat/thread.h>
#include <plat/wait.h>

#include <gtest/gtest.h>

#include <string>

using plat::testing::ScopedEnvironmentVariable;

namespace {

// On success the call returns the length without the terminator; for a short buffer it returns the
// size needed, which is at least sizeof buf. An empty value also has length 0 and so comes back as
// <missing>.
std::string Get(const char* name) {
  char buf[1024];
  DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
  return n && n < sizeof buf ? std::string(buf, n) : std::string("<missing>");
}

std::string Expand(const char* text) {
  char buf[1024];
  DWORD n = ExpandEnvironmentStringsA(text, buf, sizeof buf);
  // The count includes the terminator, so even empty text gives 1 and 0 means failure.
  EXPECT_GT(n, 0u);
  return std::string(buf);
}

TEST(Environment, NamesIgnoreCaseAndMissingNamesFailWith203) {
  ScopedEnvironmentVariable v("QorhsProbe", "valor");
  EXPECT_EQ(Get("QORHSPROBE"), "valor");
  EXPECT_EQ(Get("qorhsprobe"), "valor");
  ScopedEnvironmentVariable gone("QorhsMissing", nullptr);
  char buf[8];
  // Clears the old error, so that 203 can only come from the call below.
  SetLastError(0);
  EXPECT_EQ(GetEnvironmentVariableA("QORHSMISSING", buf, sizeof buf), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
}

TEST(Environment, ShortBufferAnswersSizeWithTerminator) {
  ScopedEnvironmentVariable v("QORHS_LONG", "0123456789");
  char buf[4] = {'x', 'x', 'x', 0};
  // Ten characters plus the terminator make 11, and the buffer stays untouched. With enough room,
  // as in the wide call below, the answer is 10.
  EXPECT_EQ(GetEnvironmentVariableA("QORHS_LONG", buf, sizeof buf), 11u);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(GetEnvironmentVariableA("QORHS_LONG", nullptr, 0), 11u);
  WCHAR w[16];
  EXPECT_EQ(GetEnvironmentVariableW(u"qorhs_long", w, 16), 10u);
  EXPECT_EQ(std::u16string(w), u"0123456789");
}

TEST(Environment, SetAndDelete) {
  ScopedEnvironmentVariable guard("QORHS_SET", nullptr);
  EXPECT_TRUE(SetEnvironmentVariableA("QORHS_SET", "1"));
  EXPECT_EQ(Get("qorhs_set"), "1");
  EXPECT_TRUE(SetEnvironmentVariableA("Qorhs_Set", nullptr));
  EXPECT_EQ(Get("QORHS_SET"), "<missing>");
  // Deleting a name that is already gone still succeeds.
  EXPECT_TRUE(SetEnvironmentVariableA("QORHS_SET", nullptr));
  EXPECT_FALSE(SetEnvironmentVariableA("A=B", "x"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Environment, WindowsNamesAreInDriveForm) {
  for (const char* name : {"TEMP", "TMP", "USERPROFILE", "APPDATA", "LOCALAPPDATA", "windir", "SystemRoot"}) {
    std::string v = Get(name);
    ASSERT_GE(v.size(), 3u) << name;
    // Characters 1 and 2 must be a colon and a backslash, as in a path that starts with a drive
    // letter.
    EXPECT_EQ(v.substr(1, 2), ":\\") << name << " = " << v;
    EXPECT_EQ(v.find('/'), std::string::npos) << name << " = " << v;
  }
  char temp[MAX_PATH];
  DWORD n = GetTempPathA(sizeof temp, temp);
  ASSERT_GT(n, 1u);
  // GetTempPathA ends its path with a backslash, which the variable itself does not have.
  EXPECT_EQ(Get("TEMP") + "\\", std::string(temp, n));
  EXPECT_NE(Get("COMPUTERNAME"), "<missing>");
  EXPECT_NE(Get("USERNAME"), "<missing>");
}

TEST(Environment, ExpansionRules) {
  ScopedEnvironmentVariable a("QA", "alpha");
  // Set but empty, so it expands to nothing, whereas an unknown name stays in the text with its
  // percent signs.
  ScopedEnvironmentVariable b("QB", "");
  ScopedEnvironmentVariable none("QORHS_NONE", nullptr);
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"%QA%\\x", "alpha\\x"},
      {"%qa%%QA%", "alphaalpha"},
      {"[%QB%]", "[]"},
      {"%QORHS_NONE%\\x", "%QORHS_NONE%\\x"},
      {"%QORHS_NONE%QA%", "%QORHS_NONEalpha"},  // scanning goes on at the closing '%'
      {"100%", "100%"},
      {"%%", "%%"},
      {"a%%QA%", "a%alpha"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Expand(c.in), c.out) << c.in;
}

TEST(Environment, ExpandReportsSizeAndWritesNothingWhenShort) {
  ScopedEnvironmentVariable a("QA", "alpha");
  char buf[4] = "zz";
  // "alpha!" has 6 characters, and the terminator makes 7.
  EXPECT_EQ(ExpandEnvironmentStringsA("%QA%!", buf, sizeof buf), 7u);
  EXPECT_STREQ(buf, "zz");
  EXPECT_EQ(ExpandEnvironmentStringsA("%QA%!", nullptr, 0), 7u);
  WCHAR w[16];
  EXPECT_EQ(ExpandEnvironmentStringsW(u"%qa%!", w, 16), 7u);
  EXPECT_EQ(std::u16string(w), u"alpha!");
}

TEST(Environment, BlockIsSortedAndDoubleTerminated) {
  ScopedEnvironmentVariable a("QORHS_BLOCK", "v\xE9");  // 1252 e-acute
  LPWSTR block = GetEnvironmentStringsW();
  ASSERT_NE(block, nullptr);
  bool found = false;
  std::u16string previous;
  // Entries are NAME=value strings, one after another; an empty string, seen as a zero at p, ends
  // the block.
  for (LPWSTR p = block; *p;) {
    std::u16string entry(p);
    if (entry == u"QORHS_BLOCK=v\u00E9") found = true;
    std::u16string name = entry.substr(0, entry.find(u'='));
    for (char16_t& c : name)
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    // Names are compared in lower case, where the order differs from upper case: '_' comes before
    // 'a' but after 'A'. The strict comparison also rules out two names that differ only in case.
    EXPECT_LT(previous, name);
    previous = name;
    p += entry.size() + 1;
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(FreeEnvironmentStringsW(block));
}

// Each thread works on a name built from its own number, so every read must return what it has
// just written. The exit code tells which step failed: 1 set, 2 read, 3 expand.
DWORD Churn(LPVOID param) {
  std::string name = "QORHS_CHURN_" + std::to_string(reinterpret_cast<uintptr_t>(param));
  for (int i = 0; i < 500; ++i) {
    std::string value = std::to_string(i);
    if (!SetEnvironmentVariableA(name.c_str(), value.c_str())) return 1;
    if (Get(name.c_str()) != value) return 2;
    if (Expand(("%" + name + "%").c_str()) != value) return 3;
    // Copies the whole block while the other threads are changing their entries; the content is
    // not checked.
    LPWSTR block = GetEnvironmentStringsW();
    FreeEnvironmentStringsW(block);
  }
  SetEnvironmentVariableA(name.c_str(), nullptr);
  return 0;
}

TEST(Environment, ThreadsSetAndReadTheirOwnNames) {
  HANDLE threads[4];
  for (uintptr_t i = 0; i < 4; ++i) {
    threads[i] = CreateThread(nullptr, 0, Churn, reinterpret_cast<LPVOID>(i), 0, nullptr);
    ASSERT_NE(threads[i], nullptr);
  }
  EXPECT_EQ(WaitForMultipleObjects(4, threads, TRUE, 60000), WAIT_OBJECT_0);
  for (HANDLE h : threads) {
    // Starts at a value Churn does not return, so a failed GetExitCodeThread cannot look like
    // success.
    DWORD code = 99;
    GetExitCodeThread(h, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(h);
  }
}

}  // namespace
