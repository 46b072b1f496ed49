// Shortcut files: what the writer stores, and the reader on shortcuts made
// elsewhere (wide texts, network targets, item lists) and on broken bytes.
#include "services/shelllink.h"

#include "platform/fs/fs_fixture.h"

#include <plat/errors.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Low byte first, whatever the host's byte order: 0x0641 is stored as 41 06. Bits above the
// sixteenth are dropped.
void Put16(Bytes* b, uint32_t v) {
  b->push_back(static_cast<uint8_t>(v));
  b->push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(Bytes* b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}

// A header with the given flags and fields.
Bytes Header(uint32_t flags, int32_t iconIndex = 0, uint32_t show = 1, uint16_t hotKey = 0) {
  Bytes b;
  // The header states its own size, 0x4C or 76 bytes: 4 for this field, 16 class id, 4 flags, 32
  // zeros, 4 icon index, 4 show command, 2 hot key and 10 reserved. A field added or removed here
  // moves everything behind it.
  Put32(&b, 0x4C);
  const uint8_t clsid[16] = {0x01, 0x14, 0x02, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
  b.insert(b.end(), clsid, clsid + 16);
  Put32(&b, flags);
  for (int i = 0; i < 8; ++i) Put32(&b, 0);  // attributes, three times, size
  Put32(&b, static_cast<uint32_t>(iconIndex));
  Put32(&b, show);
  Put16(&b, hotKey);
  Put16(&b, 0);
  Put32(&b, 0);
  Put32(&b, 0);
  return b;
}

// The count is in 16-bit units, not bytes, and no terminator follows.
void PutWide(Bytes* b, const std::u16string& s) {
  Put16(b, static_cast<uint32_t>(s.size()));
  for (char16_t c : s) Put16(b, c);
}

class ShellLinkTest : public DriveFixture {};

TEST_F(ShellLinkTest, WrittenFieldsReadBack) {
  QORSHORTCUT in{};
  std::strcpy(in.target, "C:\\dir\\app.exe");
  // A byte above 0x7F checks that the description survives writing and reading unchanged.
  std::strcpy(in.description, "A \xE7 description");
  std::strcpy(in.arguments, "-a \"b c\"");
  std::strcpy(in.workingFolder, "C:\\dir");
  std::strcpy(in.iconPath, "C:\\dir\\app.ico");
  in.iconIndex = -3;
  in.showCommand = 7;
  in.hotKey = 0x0641;
  ASSERT_TRUE(WriteShellLink("C:\\a.lnk", &in));
  QORSHORTCUT out{};
  ASSERT_TRUE(ReadShellLink("C:\\a.lnk", &out));
  EXPECT_STREQ(out.target, in.target);
  EXPECT_STREQ(out.description, in.description);
  EXPECT_STREQ(out.arguments, in.arguments);
  EXPECT_STREQ(out.workingFolder, in.workingFolder);
  EXPECT_STREQ(out.iconPath, in.iconPath);
  EXPECT_EQ(out.iconIndex, -3);
  EXPECT_EQ(out.showCommand, 7);
  EXPECT_EQ(out.hotKey, 0x0641);
  // The header: its size, the class id, and the flags of what is present.
  const std::string raw = ReadHost("a.lnk");
  ASSERT_GE(raw.size(), 0x4Cu);
  EXPECT_EQ(raw[0], 0x4C);
  // Offset 20 is the low byte of the flags, after the size (4) and the class id (16). The bits
  // stand for location, description, working folder, arguments and icon. 0x80 is absent, so the
  // texts are stored as single bytes.
  EXPECT_EQ(static_cast<uint8_t>(raw[20]), 0x2 | 0x4 | 0x10 | 0x20 | 0x40);
  // Four zero bytes close the list of extra blocks at the end of the file.
  EXPECT_EQ(raw.substr(raw.size() - 4), std::string(4, '\0'));
}

TEST_F(ShellLinkTest, EmptyFieldsAreLeftOut) {
  QORSHORTCUT in{};
  std::strcpy(in.arguments, "x");
  in.iconIndex = 9;  // no icon path: no icon location
  ASSERT_TRUE(WriteShellLink("C:\\e.lnk", &in));
  const std::string raw = ReadHost("e.lnk");
  EXPECT_EQ(static_cast<uint8_t>(raw[20]), 0x20);
  QORSHORTCUT out{};
  ASSERT_TRUE(ReadShellLink("C:\\e.lnk", &out));
  EXPECT_EQ(out.iconIndex, 0);
  // The show command was 0 in the input and reads back as 1, the normal window.
  EXPECT_EQ(out.showCommand, 1);
  EXPECT_STREQ(out.target, "");
  // Unterminated fields are refused.
  std::memset(in.description, 'd', sizeof in.description);
  EXPECT_FALSE(WriteShellLink("C:\\bad.lnk", &in));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(ShellLinkTest, ReadsWideTextsItemListsAndNetworkTargets) {
  // 0x1 announces the item list and 0x80 the wide texts; the parts must follow in the fixed order
  // item list, location, description, arguments.
  Bytes b = Header(0x1 | 0x2 | 0x4 | 0x20 | 0x80, 4, 3, 0);
  Put16(&b, 6);  // an item list of 6 bytes, skipped
  // One item of 4 bytes, its size field included, then the two-byte zero that ends the list.
  b.insert(b.end(), {4, 0, 1, 2, 0, 0});
  // Location: a network share and a suffix.
  const std::string net = "\\\\server\\share";
  // Offsets count from the start of the location block. The share has 14 characters, so the
  // network part is 20 + 14 + 1 = 35 bytes, the suffix starts at 28 + 35 = 63, and its 6 bytes
  // make a total of 69.
  const uint32_t header = 0x1C, netOffset = header, netSize = 20 + static_cast<uint32_t>(net.size()) + 1;
  const uint32_t suffixOffset = netOffset + netSize;
  const uint32_t total = suffixOffset + 6;
  Put32(&b, total);
  Put32(&b, header);
  Put32(&b, 0x2);
  Put32(&b, 0);
  Put32(&b, 0);
  Put32(&b, netOffset);
  Put32(&b, suffixOffset);
  Put32(&b, netSize);
  Put32(&b, 0);
  Put32(&b, 20);  // name offset within the block
  Put32(&b, 0);
  Put32(&b, 0);
  b.insert(b.end(), net.begin(), net.end());
  b.push_back(0);
  for (char c : std::string("a.txt")) b.push_back(static_cast<uint8_t>(c));
  b.push_back(0);
  PutWide(&b, u"Caf\u00e9 \u20ac \u4e2d");
  PutWide(&b, u"/x");
  Put32(&b, 0);
  QORSHORTCUT out{};
  ASSERT_TRUE(ParseShellLink(b.data(), b.size(), &out));
  EXPECT_STREQ(out.target, "\\\\server\\share\\a.txt");
  // The wide text is turned into code page 1252: the euro sign becomes 0x80, and a character the
  // page lacks becomes a question mark.
  EXPECT_STREQ(out.description, "Caf\xE9 \x80 ?");
  EXPECT_STREQ(out.arguments, "/x");
  EXPECT_EQ(out.iconIndex, 4);
  EXPECT_EQ(out.showCommand, 3);
}

TEST_F(ShellLinkTest, BrokenBytesAreRefusedAndLongTextsCut) {
  const Bytes good = Header(0x4);
  QORSHORTCUT out{};
  // The flag promises a description, but the data ends with the header.
  EXPECT_FALSE(ParseShellLink(good.data(), good.size(), &out));  // the text is missing
  EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
  Bytes b = Header(0x4);
  // Without 0x80 the count is in bytes. The text is cut to 512 characters, and the missing end
  // block is accepted.
  Put16(&b, 2000);
  b.insert(b.end(), 2000, 'x');
  ASSERT_TRUE(ParseShellLink(b.data(), b.size(), &out));
  EXPECT_EQ(std::strlen(out.description), 512u);
  // Every cut of a good shortcut is refused, never read past.
  QORSHORTCUT in{};
  std::strcpy(in.target, "C:\\t.exe");
  std::strcpy(in.description, "d");
  ASSERT_TRUE(WriteShellLink("C:\\c.lnk", &in));
  const std::string raw = ReadHost("c.lnk");
  // The bound leaves out cuts that lose only bytes of the closing four zeros, since the parser
  // accepts data without them.
  for (size_t n = 0; n + 4 < raw.size(); ++n) {
    std::vector<uint8_t> cut(raw.begin(), raw.begin() + static_cast<long>(n));
    EXPECT_FALSE(ParseShellLink(cut.data(), cut.size(), &out)) << n;
  }
  Bytes wrongClass = Header(0);
  // Byte 4 is the first of the class id, right after the header size.
  wrongClass[4] = 0x02;
  EXPECT_FALSE(ParseShellLink(wrongClass.data(), wrongClass.size(), &out));
  EXPECT_FALSE(ReadShellLink("C:\\none.lnk", &out));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
