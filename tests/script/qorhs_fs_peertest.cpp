// File-system group beside real programs: `file` and `iconv` on written
// texts, `openssl` on enciphered files, coreutils `base64` on base64 files,
// `lnkinfo` on shortcuts, and `find`/`du` on listings and counts.
#include "fs_group_fixture.h"
#include "testing/needs.h"

#include <plat/file.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

namespace {

using Strings = std::vector<std::string>;

// Runs a shell command (bounded in time) and answers its standard output.
std::string Shell(const std::string& command, int* status = nullptr) {
  // The time limit wraps the first command of the line, so in "find ... | wc -l" it bounds find
  // and not wc. Standard error is not captured unless the command adds 2>&1.
  FILE* p = popen(("timeout 60 " + command).c_str(), "r");
  if (p == nullptr) return "<popen failed>";
  std::string out;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  // This is the wait status from pclose, not a bare exit code: 0 means the command succeeded. When
  // popen fails, *status stays as the caller set it, so callers start it at -1.
  const int rc = pclose(p);
  if (status) *status = rc;
  return out;
}

// The string must hold no single quote itself, since that would end the quoting early.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

// Gives the same bytes for the same size and seed, so a failure can be repeated. With seed 7, byte
// 0 is 7 >> 13 = 0 and byte 1 is the low byte of 2654435768 >> 13 = 324027, which is 0xBB.
std::string Patterned(size_t size, unsigned seed) {
  std::string s(size, 0);
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 2654435761u + seed) >> 13);
  return s;
}

class FsPeers : public FsGroupFixture {};

TEST_F(FsPeers, TextEncodingsAsFileAndIconvSeeThem) {
  QORHS_NEED_PROGRAMS("file", "iconv");
  // Each character here exists in CP1252, so the ANSI file loses nothing and can be compared byte
  // for byte with iconv's output.
  const std::u16string text = u"Ol\u00e1 a\u00e7\u00e3o \u20ac";
  ASSERT_EQ(Call(u"QORWriteTextFile", {"C:\\u16.txt", text, 0x80000004u}), (Strings{"0"}));
  EXPECT_NE(Shell("file -b " + Quote(Host("u16.txt"))).find("UTF-16, little-endian"), std::string::npos);
  ASSERT_EQ(Call(u"QORWriteTextFile", {"C:\\u8.txt", text, 0x80000002u}), (Strings{"0"}));
  EXPECT_NE(Shell("file -b " + Quote(Host("u8.txt"))).find("UTF-8 (with BOM)"), std::string::npos);
  ASSERT_EQ(Call(u"QORWriteTextFile", {"C:\\ansi.txt", text, 3}), (Strings{"0"}));
  // The same text as UTF-8 (without its mark) through iconv to CP1252.
  const std::string u8 = ReadHost("u8.txt").substr(3);
  // The mark has to go first: CP1252 has no character for it, so iconv would stop with an error.
  WriteHost("u8plain.txt", u8);
  EXPECT_EQ(ReadHost("ansi.txt"), Shell("iconv -f UTF-8 -t CP1252 " + Quote(Host("u8plain.txt"))));
  // And back: the UTF-16 file decodes to the same text.
  EXPECT_EQ(Shell("iconv -f UTF-16 -t UTF-8 " + Quote(Host("u16.txt"))), u8);
}

TEST_F(FsPeers, EncipheredFilesAreChunkedBlowfishBehindASizeHeader) {
  QORHS_NEED_PROGRAMS("openssl");
  const std::string key = "0123456789abcdef";  // 16 characters: openssl's Blowfish key length
  // The ASCII codes of key in hex, as openssl's -K wants them; change the two together.
  const std::string hexKey = "30313233343536373839616263646566";
  // A source with no chunk, one padded from 10 to 16 bytes, one of exactly one chunk, and one of
  // two full chunks plus 13 bytes, which comes to 4 + 131072 + 16 = 131092 enciphered bytes.
  for (size_t size : {0u, 10u, 65536u, 65536u * 2 + 13}) {
    const std::string plain = Patterned(size, static_cast<unsigned>(size));
    WriteHost("plain.bin", plain);
    ASSERT_EQ(Call(u"QOREncryptFile", {"C:\\plain.bin", "C:\\enc.bin", key, 0}), (Strings{"0"}));
    // The same construction: the 4-byte size, then each 65536-byte chunk
    // (the last padded with zeros to a multiple of 8) enciphered on its own.
    std::string expect;
    // Low byte first: a size of 10 gives 0A 00 00 00. It is the true size, before padding.
    for (int i = 0; i < 4; ++i) expect.push_back(static_cast<char>(size >> (8 * i)));
    for (size_t at = 0; at < size; at += 65536) {
      std::string chunk = plain.substr(at, 65536);
      chunk.resize((chunk.size() + 7) / 8 * 8, 0);
      WriteHost("chunk.bin", chunk);
      // With -nopad openssl adds no block of its own, as the chunk is already a multiple of 8.
      // Blowfish sits in the legacy provider of OpenSSL 3, and naming one provider stops the
      // default one from loading by itself, so both are named. Every run starts from the same IV,
      // so no chaining crosses a chunk border.
      expect += Shell("openssl enc -bf-cbc -nopad -provider legacy -provider default -K " + hexKey +
                    " -iv 0000000000000000 -in " + Quote(Host("chunk.bin")));
    }
    const std::string enc = ReadHost("enc.bin");
    EXPECT_EQ(enc.size(), expect.size()) << size;
    // Compared as a bool, so a mismatch does not print two long binary strings.
    EXPECT_TRUE(enc == expect) << size;
    ASSERT_EQ(Call(u"QORDecryptFile", {"C:\\enc.bin", "C:\\dec.bin", key, 0}), (Strings{"0"}));
    // For 10 bytes the cipher yields 16; equality here means the padding was cut back to the size
    // in the header.
    EXPECT_TRUE(ReadHost("dec.bin") == plain) << size;
  }
}

TEST_F(FsPeers, Base64FilesMatchCoreutils) {
  QORHS_NEED_PROGRAMS("base64", "cmp");
  for (size_t size : {0u, 1u, 100u, 65536u, 200001u}) {
    const std::string plain = Patterned(size, 7);
    WriteHost("p.bin", plain);
    for (int options : {0, 2}) {
      ASSERT_EQ(Call(u"QORConvertFileToBase64", {"C:\\p.bin", "C:\\p.b64", options}), (Strings{"0"}));
      std::string ours = ReadHost("p.b64");
      // With -w 0 base64 prints no line end at all, while -w 76 also ends the last line with LF.
      std::string theirs = Shell(std::string("base64 ") + (options == 2 ? "-w 76 " : "-w 0 ") + Quote(Host("p.bin")));
      // Line ends apart: ours are CR LF after every 76 characters, theirs LF.
      if (options == 2) {
        std::string lf;
        for (size_t i = 0; i < ours.size(); ++i)
          if (ours[i] != '\r') lf.push_back(ours[i]);
        ours = lf;
        // Supplies the final LF of base64 where ours lacks one. Empty output stays empty, since
        // base64 prints nothing for an empty file.
        if (!ours.empty() && ours.back() != '\n') ours.push_back('\n');
      }
      EXPECT_TRUE(ours == theirs) << size << " options " << options;
      ASSERT_EQ(Call(u"QORConvertFileFromBase64", {"C:\\p.b64", "C:\\back.bin", 0}), (Strings{"0"}));
      int status = -1;
      Shell("cmp -s " + Quote(Host("p.bin")) + " " + Quote(Host("back.bin")), &status);
      EXPECT_EQ(status, 0) << size << " options " << options;
    }
  }
  // Their output decodes here too.
  WriteHost("big.bin", Patterned(100000, 3));
  // The redirection sends the text to the file, so Shell returns nothing useful here. Without -w,
  // base64 breaks lines at 76 characters with a bare LF.
  Shell("base64 " + Quote(Host("big.bin")) + " > " + Quote(Host("theirs.b64")));
  ASSERT_EQ(Call(u"QORConvertFileFromBase64", {"C:\\theirs.b64", "C:\\big.out", 0}), (Strings{"0"}));
  EXPECT_TRUE(ReadHost("big.out") == ReadHost("big.bin"));
}

TEST_F(FsPeers, ShortcutsPassLnkinfo) {
  QORHS_NEED_PROGRAMS("lnkinfo");
  WriteHost("app.exe", "x");
  ASSERT_EQ(Call(u"QORCreateShortcut", {"C:\\s.lnk", "C:\\app.exe", "Start the app", "--fast -v", "C:\\app.ico", 2}),
            (Strings{"0"}));
  int status = -1;
  const std::string out = Shell("lnkinfo " + Quote(Host("s.lnk")) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("Start the app"), std::string::npos) << out;
  EXPECT_NE(out.find("--fast -v"), std::string::npos) << out;
  EXPECT_NE(out.find("C:\\app.ico"), std::string::npos) << out;
  EXPECT_NE(out.find("C:\\app.exe"), std::string::npos) << out;
  // Looks for the label alone; the index 2 passed above is not compared.
  EXPECT_NE(out.find("Icon index"), std::string::npos) << out;
}

TEST_F(FsPeers, ListingsAndCountsMatchFindAndDu) {
  QORHS_NEED_PROGRAMS("find", "du");
  // CreateDirectoryA makes one level at a time, so parents come before their children in this
  // list.
  for (const char* d : {"t", "t/a", "t/a/b", "t/c", "t/.dot"}) ASSERT_TRUE(CreateDirectoryA((std::string("C:\\") + d).c_str(), nullptr));
  WriteHost("t/one.txt", std::string(10, '1'));
  WriteHost("t/a/two.txt", std::string(20, '2'));
  WriteHost("t/a/b/three.bin", std::string(3000, '3'));
  WriteHost("t/c/four", "");
  WriteHost("t/.dot/hidden.txt", "hhh");
  FsReply list = Call(u"QOREnumFSChildren", {"C:\\t", 1});
  ASSERT_FALSE(list.items.empty());
  EXPECT_EQ(list.items[0], "0");
  std::set<std::string> ours;
  // Item 0 is the status; the entries follow it.
  for (size_t i = 1; i < list.items.size(); ++i) {
    std::string item = list.items[i];
    const bool folder = item.rfind("folder://", 0) == 0;
    item = item.substr(folder ? 9 : 7);
    for (char& c : item)
      if (c == '\\') c = '/';
    ours.insert((folder ? "d " : "f ") + Host(item.substr(3)));  // "C:/t/..." below the drive root
  }
  std::set<std::string> theirs;
  // The -path test sees the whole path, so the host folder of the drive must have no component
  // starting with a dot, or find would list nothing.
  std::istringstream found(Shell("find " + Quote(Host("t")) + " -mindepth 1 -not -path '*/.*' -printf '%y %p\\n'"));
  for (std::string line; std::getline(found, line);) theirs.insert(line);
  EXPECT_EQ(ours, theirs);

  FsReply info = Call(u"QORGetFSInfo", {"C:\\t", 1});
  ASSERT_EQ(info.items.size(), 11u);
  const std::string files = Shell("find " + Quote(Host("t")) + " -mindepth 1 -not -path '*/.*' -type f | wc -l");
  const std::string folders = Shell("find " + Quote(Host("t")) + " -mindepth 1 -not -path '*/.*' -type d | wc -l");
  // wc ends its number with a line feed, hence the one added here. The tree gives 3 folders and 4
  // files: t itself and what is in or under .dot do not count.
  EXPECT_EQ(info.items[3] + "\n", folders);
  EXPECT_EQ(info.items[4] + "\n", files);
  // du -b counts the folders' own sizes too; the group adds file sizes only.
  long long fileBytes = 0;
  std::istringstream du(Shell("du -b --exclude='.*' -a " + Quote(Host("t"))));
  for (std::string line; std::getline(du, line);) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string path = line.substr(tab + 1);
    if (std::filesystem::is_directory(path)) continue;
    // Adds 10 + 20 + 3000 + 0 = 3030; the 3 bytes in .dot are excluded.
    fileBytes += std::stoll(line.substr(0, tab));
  }
  EXPECT_EQ(info.items[2], std::to_string(fileBytes));
}

}  // namespace
