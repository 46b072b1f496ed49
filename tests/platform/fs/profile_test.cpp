// Listing the sections and keys of an INI file, with the buffer rules of the
// list forms: NUL-separated names, a final NUL, and a cut list that ends
// with two NULs and answers size - 2.
#include <plat/file.h>
#include <plat/profile.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/fs/fs_fixture.h"

namespace profile_test {

class ProfileLists : public DriveFixture {
 protected:
  void SetUp() override {
    DriveFixture::SetUp();
    // A second [FIRST] continues the first one; lines without "=" and blank
    // lines name no key.
    WriteHost("app.ini",
              "[First]\r\nalpha=1\r\nBeta = two\r\n\r\nnot a key\r\n[ second ]\nk=v\n[FIRST]\r\nALPHA=dup\r\n"
              "gamma=3\r\n[empty]\r\n");
  }
  // The answer and the bytes written into a buffer of `size` bytes inside a
  // larger one filled with 'X' (so writes past size show).
  struct Listing {
    DWORD answer;
    std::string bytes;  // the first size bytes
    bool overrun;       // a byte at or after size changed
  };
  static Listing List(const char* section, DWORD size, const char* path = "C:\\app.ini") {
    char buffer[64];
    std::memset(buffer, 'X', sizeof buffer);
    Listing l;
    l.answer = GetPrivateProfileStringA(section, nullptr, "default", buffer, size, path);
    l.bytes.assign(buffer, size);
    l.overrun = false;
    for (size_t i = size; i < sizeof buffer; ++i) l.overrun |= buffer[i] != 'X';
    return l;
  }
  static std::string Bytes(const char* text, size_t n) { return std::string(text, n); }
};

TEST_F(ProfileLists, SectionsAndKeysWithTheirBufferRules) {
  struct Case {
    const char* section;  // null: list the sections
    DWORD size;
    DWORD answer;
    std::string bytes;
  };
  const Case cases[] = {
      // Sections: each once, first spelling, trimmed.
      {nullptr, 64, 19, Bytes("First\0second\0empty\0\0", 20)},
      {nullptr, 20, 19, Bytes("First\0second\0empty\0\0", 20)},  // exactly the room needed
      {nullptr, 19, 17, Bytes("First\0second\0empt\0\0", 19)},   // one short: cut, two NULs
      {nullptr, 8, 6, Bytes("First\0\0\0", 8)},
      {nullptr, 5, 3, Bytes("Fir\0\0", 5)},
      {nullptr, 2, 0, Bytes("\0\0", 2)},
      {nullptr, 1, 0, Bytes("\0", 1)},
      // Keys of a section named in another case; the second [FIRST] adds gamma.
      {"first", 64, 17, Bytes("alpha\0Beta\0gamma\0\0", 18)},
      {"first", 12, 10, Bytes("alpha\0Beta\0\0\0", 12)},
      {"  second", 64, 2, Bytes("k\0\0", 3)},
      // A section without keys, and a missing one: an empty list, no default.
      {"empty", 8, 0, Bytes("\0\0XXXXXX", 8)},
      {"missing", 8, 0, Bytes("\0\0XXXXXX", 8)},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.section ? c.section : "(sections)") + " size " + std::to_string(c.size);
    Listing l = List(c.section, c.size);
    EXPECT_EQ(l.answer, c.answer) << what;
    EXPECT_EQ(l.bytes.substr(0, c.bytes.size()), c.bytes) << what;
    EXPECT_FALSE(l.overrun) << what;
  }
}

TEST_F(ProfileLists, MissingFileListsNothingAndValuesStillRead) {
  Listing l = List(nullptr, 8, "C:\\none.ini");
  EXPECT_EQ(l.answer, 0u);
  EXPECT_EQ(l.bytes.substr(0, 2), Bytes("\0\0", 2));
  char value[16];
  EXPECT_EQ(GetPrivateProfileStringA("First", "beta", "d", value, sizeof value, "C:\\app.ini"), 3u);
  EXPECT_STREQ(value, "two");
  // A key's value still follows the single-value rule: cut to size - 1.
  EXPECT_EQ(GetPrivateProfileStringA("First", "beta", "d", value, 3, "C:\\app.ini"), 2u);
  EXPECT_STREQ(value, "tw");
  // Keys written afterwards show in the list, deleted ones go.
  ASSERT_TRUE(WritePrivateProfileStringA("empty", "new", "1", "C:\\app.ini"));
  ASSERT_TRUE(WritePrivateProfileStringA("First", "Beta", nullptr, "C:\\app.ini"));
  EXPECT_EQ(List("empty", 8).bytes.substr(0, 5), Bytes("new\0\0", 5));
  EXPECT_EQ(List("First", 32).bytes.substr(0, 13), Bytes("alpha\0gamma\0\0", 13));
}

}  // namespace profile_test
