// An INI file written by python3's configparser, read back through the
// profile functions: the section list, each section's key list and every
// value match what configparser holds.
#include <plat/profile.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/fs/fs_fixture.h"
#include "testing/needs.h"

namespace profile_peertest {

constexpr const char* kPython = "/usr/bin/python3";

// The NUL-separated names of a list answer.
std::vector<std::string> Names(const char* list, DWORD answer) {
  // The answer counts the characters of the list with each name's own NUL but without the final
  // one. For "a\0bc\0" it is 5, and i goes from 0 to 2 to 5, where the loop stops.
  std::vector<std::string> out;
  for (DWORD i = 0; i < answer;) {
    std::string name(list + i);
    i += static_cast<DWORD>(name.size()) + 1;
    out.push_back(name);
  }
  return out;
}

class ConfigParserIni : public DriveFixture {};

TEST_F(ConfigParserIni, ListsAndValuesMatchWhatPythonWrote) {
  QORHS_NEED(::access(kPython, X_OK) == 0, kPython);
  QORHS_NEED_PYTHON_MODULES("configparser");
  const std::string cmd = std::string("timeout 60 ") + kPython + " '" + QORHS_SOURCE_DIR +
                          "/tests/platform/fs/ini_writer.py' '" + Host("app.ini") + "'";
  FILE* peer = ::popen(cmd.c_str(), "r");
  ASSERT_NE(peer, nullptr);
  std::string text;
  char chunk[4096];
  while (size_t n = std::fread(chunk, 1, sizeof chunk, peer)) text.append(chunk, n);
  // pclose waits for the writer and gives its exit status, so a Python error or the 60 second
  // limit stops the test before any half-written output is parsed.
  ASSERT_EQ(::pclose(peer), 0) << cmd;

  std::vector<std::string> sections;
  // Both outer vectors grow together with sections, so index s means the same section in all
  // three, and index k the same key in keys[s] and values[s].
  std::vector<std::vector<std::string>> keys;  // per section
  std::vector<std::vector<std::string>> values;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
    // getline yields no field after a trailing tab. A key with an empty value, "K\ts\tk\t", would
    // split into three fields; the added empty string makes it four.
    if (!line.empty() && line.back() == '\t') f.push_back("");
    if (f.size() == 2 && f[0] == "S") {
      sections.push_back(f[1]);
      keys.emplace_back();
      values.emplace_back();
    } else if (f.size() == 4 && f[0] == "K" && !sections.empty() && f[1] == sections.back()) {
      keys.back().push_back(f[2]);
      values.back().push_back(f[3]);
    } else {
      // A key line is accepted just below its own section's line; anything else ends the test
      // rather than shifting the expected lists.
      FAIL() << "unexpected line from the writer: " << line;
    }
  }
  ASSERT_EQ(sections.size(), 4u) << text;

  char list[1024];
  // A null section asks for the section names; further down, a null key asks for the key names of
  // one section.
  DWORD n = GetPrivateProfileStringA(nullptr, nullptr, "", list, sizeof list, "C:\\app.ini");
  EXPECT_EQ(Names(list, n), sections);
  // The final NUL sits right after the counted characters, so index n is inside the list's storage
  // but not part of the answer.
  EXPECT_EQ(list[n], '\0');
  for (size_t s = 0; s < sections.size(); ++s) {
    n = GetPrivateProfileStringA(sections[s].c_str(), nullptr, "", list, sizeof list, "C:\\app.ini");
    EXPECT_EQ(Names(list, n), keys[s]) << sections[s];
    EXPECT_EQ(list[n], '\0');
    for (size_t k = 0; k < keys[s].size(); ++k) {
      char value[256];
      // The default differs from an empty string so that a key which is not found cannot pass for
      // one with an empty value.
      GetPrivateProfileStringA(sections[s].c_str(), keys[s][k].c_str(), "(missing)", value, sizeof value,
                               "C:\\app.ini");
      EXPECT_EQ(std::string(value), values[s][k]) << sections[s] << "/" << keys[s][k];
    }
  }
  // A buffer too small for the section list: cut, two NULs, size - 2.
  char small[10];
  // Ten bytes leave eight for text. The comparison relies on the first section name having at
  // least eight characters, as a shorter one would put its NUL among them.
  EXPECT_EQ(GetPrivateProfileStringA(nullptr, nullptr, "", small, sizeof small, "C:\\app.ini"), 8u);
  EXPECT_EQ(std::string(small, 10), sections[0].substr(0, 8) + std::string(2, '\0'));
}

}  // namespace profile_peertest
