// File-system group: streams, whole text files and file conversions, on a
// temporary drive.
#include "fs_group_fixture.h"
#include "tests/package/vfs_fakes.h"

#include <plat/file.h>

#include <unistd.h>

#include <string>

namespace {

using Strings = std::vector<std::string>;

class FsStreams : public FsGroupFixture {
 protected:
  // Opens a file as a stream with the given mode.
  FsReply Open(const std::string& path, int mode) { return Call(u"QOROpenFSStream", {path, mode}); }
};

TEST_F(FsStreams, NegativeCountReadsTheRestThenOutOfRange) {
  WriteHost("hundred.bin", std::string(40, 'a') + std::string(60, 'b'));
  FsReply s = Open("C:\\hundred.bin", 1);
  ASSERT_EQ(s.items, (Strings{"0", "<object>"}));
  // Skips the 40 'a' bytes, so the read below must return exactly the 60 'b' bytes.
  EXPECT_EQ(Call(u"QORSetFSStreamPointer", {s.object, 40, 0}), (Strings{"0", "40"}));
  EXPECT_EQ(Call(u"QORReadFSStream", {s.object, -1}), (Strings{"0", std::string(60, 'b')}));
  // The position is now at the end: the reply is a lone 107, not a success with empty text.
  EXPECT_EQ(Call(u"QORReadFSStream", {s.object, -1}), (Strings{"107"}));
  // A count far above the file's size reads what there is.
  Call(u"QORSetFSStreamPointer", {s.object, 0, 0});
  EXPECT_EQ(Call(u"QORReadFSStream", {s.object, 0x7FFFFFFF}).items.at(1).size(), 100u);
}

TEST_F(FsStreams, ReadStopsAtTheFirstZeroByte) {
  // The explicit length 5 keeps the bytes after the zero; built from the literal alone, the string
  // would end at "AB" and the test would prove nothing.
  WriteHost("zero.bin", std::string("AB\0CD", 5));
  FsReply s = Open("C:\\zero.bin", 1);
  EXPECT_EQ(Call(u"QORReadFSStream", {s.object, -1}), (Strings{"0", "AB"}));
}

TEST_F(FsStreams, OriginsOutsideTheTableMoveFromTheCurrentPosition) {
  WriteHost("p.bin", std::string(50, 'x'));
  FsReply s = Open("C:\\p.bin", 1);
  EXPECT_EQ(Call(u"QORSetFSStreamPointer", {s.object, 10, 0}), (Strings{"0", "10"}));
  // Origin 7 acts as a move from the current position: 10 + 5 = 15. A move from the start would
  // have answered 5.
  EXPECT_EQ(Call(u"QORSetFSStreamPointer", {s.object, 5, 7}), (Strings{"0", "15"}));
  // Origin 2 counts from the end, and the offset is added: 50 - 5 = 45.
  EXPECT_EQ(Call(u"QORSetFSStreamPointer", {s.object, -5, 2}), (Strings{"0", "45"}));
  // A target before the start of the file is refused.
  EXPECT_EQ(Call(u"QORSetFSStreamPointer", {s.object, -100, 0}).items.at(0), "2");
}

TEST_F(FsStreams, CloseTwiceAnswersZeroThenTwo) {
  FsReply s = Call(u"QORCreateEmptyFSStream", {"C:\\c.bin"});
  ASSERT_EQ(s.items.at(0), "0");
  EXPECT_EQ(Call(u"QORCloseFSStream", {s.object}), (Strings{"0"}));
  EXPECT_EQ(Call(u"QORCloseFSStream", {s.object}), (Strings{"2"}));
  // A closed stream is no stream; the file stays.
  EXPECT_EQ(Call(u"QORReadFSStream", {s.object, 1}), (Strings{"2"}));
  // A number in place of a stream gets the same answer as a closed stream.
  EXPECT_EQ(Call(u"QORCloseFSStream", {7}), (Strings{"2"}));
  EXPECT_NE(GetFileAttributesA("C:\\c.bin"), INVALID_FILE_ATTRIBUTES);
}

TEST_F(FsStreams, CreateEmptiesAnExistingFileAndRefusesEmptyOrLongNames) {
  WriteHost("full.txt", "old contents");
  FsReply s = Call(u"QORCreateEmptyFSStream", {"C:\\full.txt"});
  ASSERT_EQ(s.items.at(0), "0");
  // Read while the stream is still open: the old contents go at creation, not at the first write
  // or at close.
  EXPECT_EQ(ReadHost("full.txt"), "");
  EXPECT_EQ(Call(u"QORWriteFSStream", {s.object, "new"}), (Strings{"0"}));
  // Sets the end at the current position, which is 3 after writing "new", so nothing is cut off.
  EXPECT_EQ(Call(u"QORSetEndOfFSStream", {s.object}), (Strings{"0"}));
  EXPECT_EQ(Call(u"QORFlushFSStream", {s.object}), (Strings{"0"}));
  Call(u"QORCloseFSStream", {s.object});
  EXPECT_EQ(ReadHost("full.txt"), "new");

  EXPECT_EQ(Call(u"QORCreateEmptyFSStream", {""}), (Strings{"2"}));
  // The path has 303 characters, above the Windows MAX_PATH of 260.
  EXPECT_EQ(Call(u"QORCreateEmptyFSStream", {"C:\\" + std::string(300, 'n')}), (Strings{"2"}));
  // Without an argument: a new temporary file.
  FsReply t = Call(u"QORCreateEmptyFSStream");
  EXPECT_EQ(t.items, (Strings{"0", "<object>"}));
}

TEST_F(FsStreams, StreamByContentsIsPositionedAfterTheText) {
  FsReply s = Call(u"QORCreateFSStreamByContents", {"hello"});
  ASSERT_EQ(s.items.size(), 3u);
  EXPECT_EQ(s.items[0], "0");
  // The third item is the path of the file behind the stream, needed below to check and delete it.
  const std::string path = s.items[2];
  EXPECT_NE(path.find("QOR"), std::string::npos);
  // No move comes first, so this text lands after "hello". The position must then be set back to
  // 0, or the read would start at the end.
  EXPECT_EQ(Call(u"QORWriteFSStream", {s.object, " world"}), (Strings{"0"}));
  EXPECT_EQ(Call(u"QORSetFSStreamPointer", {s.object, 0, 0}), (Strings{"0", "0"}));
  EXPECT_EQ(Call(u"QORReadFSStream", {s.object, -1}), (Strings{"0", "hello world"}));
  Call(u"QORCloseFSStream", {s.object});
  EXPECT_NE(GetFileAttributesA(path.c_str()), INVALID_FILE_ATTRIBUTES);  // kept after close
  // Closing does not remove the file, so the test has to.
  DeleteFileA(path.c_str());
}

TEST_F(FsStreams, VirtualFilesReadButRefuseWrites) {
  FakeVirtualFileTable table;
  // The table entry has the plain path; the "qor:" prefix appears only in the name given to the
  // open call.
  table.Put("C:\\vfs\\entry.txt", "virtual text");
  FsReply s = Open("qor:C:\\vfs\\entry.txt", 1);
  ASSERT_EQ(s.items.at(0), "0");
  // The refused write must leave the position at 0, because the next read expects the whole text.
  EXPECT_EQ(Call(u"QORWriteFSStream", {s.object, "x"}), (Strings{"2", "6"}));
  EXPECT_EQ(Call(u"QORReadFSStream", {s.object, -1}), (Strings{"0", "virtual text"}));
  // A positive offset goes backwards here: 12 - 4 = 8. On the ordinary file above, going back from
  // the end took a negative offset.
  EXPECT_EQ(Call(u"QORSetFSStreamPointer", {s.object, 4, 2}), (Strings{"0", "8"}));  // back from the end
  EXPECT_EQ(Call(u"QORFlushFSStream", {s.object}), (Strings{"2", "6"}));
  EXPECT_EQ(Call(u"QORSetEndOfFSStream", {s.object}), (Strings{"2", "6"}));
  EXPECT_EQ(Call(u"QORCloseFSStream", {s.object}), (Strings{"0"}));
}

TEST_F(FsStreams, OpenModesAndMissingFiles) {
  // The second item is the Windows error code, here 2 for file not found.
  EXPECT_EQ(Open("C:\\missing.txt", 1), (Strings{"2", "2"}));
  WriteHost("m.txt", "abc");
  FsReply readOnly = Open("C:\\m.txt", 1);
  EXPECT_EQ(Call(u"QORWriteFSStream", {readOnly.object, "x"}).items.at(0), "2");
  // Not shared: a second open fails with a sharing violation.
  EXPECT_EQ(Open("C:\\m.txt", 1), (Strings{"2", "32"}));
  // Needed before the next open: the unshared stream would make that one fail as well.
  Call(u"QORCloseFSStream", {readOnly.object});
  // Adding 2 to the mode shares the file. The reply is kept in a variable so that the first stream
  // is still open when the second open is tried.
  FsReply shared = Open("C:\\m.txt", 1 | 2);
  EXPECT_EQ(Open("C:\\m.txt", 1 | 2).items.at(0), "0");
}

TEST_F(FsStreams, CallConventions) {
  // A wrong number of arguments fails the call itself through its HRESULT, unlike a refused value,
  // which gives a normal reply starting with "2".
  EXPECT_EQ(Call(u"QOROpenFSStream", {"C:\\x"}).hr, DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(Call(u"QORCreateEmptyFSStream", {"a", "b"}).hr, DISP_E_BADPARAMCOUNT);
  // The member exists as a method only, so asking for it as a property does not find it.
  EXPECT_EQ(Call(u"QORCloseFSStream", {1}, DISPATCH_PROPERTYGET).hr, DISP_E_MEMBERNOTFOUND);
}

// ---- text files ----

class FsTextFiles : public FsGroupFixture {};

TEST_F(FsTextFiles, EncodingsAndMarks) {
  const std::u16string text = u"a\u00e7\u00e3o \u20ac";  // "ação €"
  // The top bit of flags asks for a mark; the low bits choose the encoding: 4 for UTF-16, 2 for
  // UTF-8, 1 for ANSI, which is also what 0 and 0x40 give. With 0x80000003 the mark is the UTF-8
  // one although the text is ANSI. Strings with zero bytes carry their length (2 for the mark + 6
  // characters of 2 bytes = 14), and literals are split after \xBF because a following "a" would
  // be read as part of the hex number.
  struct Case {
    unsigned flags;
    std::string bytes;
  } cases[] = {
      {0x80000004u, std::string("\xFF\xFE" "a\0\xE7\0\xE3\0o\0 \0\xAC\x20", 14)},
      {4u, std::string("a\0\xE7\0\xE3\0o\0 \0\xAC\x20", 12)},
      {0x80000002u, "\xEF\xBB\xBF" "a\xC3\xA7\xC3\xA3o \xE2\x82\xAC"},
      {2u, "a\xC3\xA7\xC3\xA3o \xE2\x82\xAC"},
      {3u, "a\xE7\xE3o \x80"},          // ANSI decides over UTF-8
      {0x80000003u, "\xEF\xBB\xBF" "a\xE7\xE3o \x80"},
      {0u, "a\xE7\xE3o \x80"},
      {0x40u, "a\xE7\xE3o \x80"},
  };
  for (const Case& c : cases) {
    // The same file is written again for each case, so a shorter result after a longer one, such
    // as 12 bytes after 14, also shows that the old contents are cut.
    EXPECT_EQ(Call(u"QORWriteTextFile", {"C:\\t.txt", text, c.flags}), (Strings{"0"})) << c.flags;
    EXPECT_EQ(ReadHost("t.txt"), c.bytes) << std::hex << c.flags;
  }
}

// The file is made before the text is encoded: a refused encoding, no text
// or a number where the text goes answers [2] and leaves the file empty.
TEST_F(FsTextFiles, RefusedEncodingsLeaveAnEmptyFile) {
  // 0x8000000C holds the UTF-16 bit too, yet is refused: bit 8 outweighs it.
  for (unsigned flags : {8u, 0x10u, 0x20u, 0x8000000Cu}) {
    // Old contents are put back before each call, so an empty file afterwards is the work of that
    // call.
    WriteHost("t.txt", "earlier");
    EXPECT_EQ(Call(u"QORWriteTextFile", {"C:\\t.txt", "new", flags}), (Strings{"2"})) << flags;
    EXPECT_EQ(access(Host("t.txt").c_str(), F_OK), 0) << flags;
    EXPECT_EQ(ReadHost("t.txt"), "") << flags;
  }
  WriteHost("t.txt", "earlier");
  EXPECT_EQ(Call(u"QORWriteTextFile", {"C:\\t.txt", "", 2}), (Strings{"2"}));
  EXPECT_EQ(ReadHost("t.txt"), "");
  WriteHost("t.txt", "earlier");
  EXPECT_EQ(Call(u"QORWriteTextFile", {"C:\\t.txt", 5, 2}), (Strings{"2"}));
  EXPECT_EQ(ReadHost("t.txt"), "");
}

TEST_F(FsTextFiles, ByteArraysAreWrittenUnchanged) {
  // An array of VARIANTs holding one number each, not an array of bytes. The 0x00 at its start
  // shows that a zero does not end the data.
  SAFEARRAY* a = SafeArrayCreateVector(VT_VARIANT, 0, 3);
  VARIANT* data = nullptr;
  ASSERT_TRUE(SUCCEEDED(SafeArrayAccessData(a, reinterpret_cast<void**>(&data))));
  const int bytes[] = {0x00, 0xFF, 0x41};
  for (int i = 0; i < 3; ++i) {
    data[i].vt = VT_I4;
    data[i].lVal = bytes[i];
  }
  // The lock must be released before VariantClear, which cannot destroy a locked array.
  SafeArrayUnaccessData(a);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_VARIANT;
  // From here v owns the array; VariantClear at the end frees it with its elements.
  v.parray = a;
  // Bit 8 is refused for text but accepted with an array, and the mark bit adds no bytes in front.
  EXPECT_EQ(Call(u"QORWriteTextFile", {"C:\\b.bin", FsArg::Raw(v), 0x80000008u}), (Strings{"0"}));
  EXPECT_EQ(ReadHost("b.bin"), std::string("\x00\xFF\x41", 3));
  VariantClear(&v);
}

TEST_F(FsTextFiles, ReadAnswersTheEncodingCode) {
  WriteHost("u8.txt", "\xEF\xBB\xBF" "a\xC3\xA7");
  // The mark in the file decides, not the 1 passed in. 2147483650 is 0x80000002, the same code
  // that writes UTF-8 with a mark.
  EXPECT_EQ(Call(u"QORReadTextFile", {"C:\\u8.txt", 1}), (Strings{"0", "a\xE7", "2147483650"}));
  WriteHost("u16.txt", std::string("\xFF\xFE" "h\0\xAC\x20", 6));
  FsReply wide = Call(u"QORReadTextFile", {"C:\\u16.txt", 4});
  ASSERT_EQ(wide.items.size(), 3u);
  EXPECT_EQ(wide.items[1], "h?");  // the euro sign arrives as UTF-16 (shown as '?')
  EXPECT_EQ(wide.items[2], "2147483652");
  WriteHost("plain.txt", "plain");
  EXPECT_EQ(Call(u"QORReadTextFile", {"C:\\plain.txt", 2}), (Strings{"0", "plain", "0"}));
  // Without a mark the code is 0 whichever encoding was asked for, and asking for UTF-16 does not
  // turn the plain bytes into wide characters.
  EXPECT_EQ(Call(u"QORReadTextFile", {"C:\\plain.txt", 4}), (Strings{"0", "plain", "0"}));
  EXPECT_EQ(Call(u"QORReadTextFile", {"C:\\none.txt", 2}), (Strings{"2", "2"}));
}

// ---- conversions ----

class FsConversions : public FsGroupFixture {};

TEST_F(FsConversions, EncipherSizesAndRoundTrips) {
  const std::string key = "0123456789abcdef";
  // The enciphered size is 4 for the header plus the source rounded up to a multiple of 8: 65537
  // gives 65544 + 4 = 65548, and 200001 gives 200008 + 4 = 200012.
  struct Case {
    size_t size;
    size_t enciphered;
  } cases[] = {{0, 4}, {10, 20}, {16, 20}, {65536, 65540}, {65537, 65548}, {200000, 200004}, {200001, 200012}};
  for (const Case& c : cases) {
    std::string plain(c.size, 0);
    // The i / 300 term keeps the bytes from repeating every 256, so swapped or repeated chunks
    // would show.
    for (size_t i = 0; i < c.size; ++i) plain[i] = static_cast<char>(i * 7 + i / 300);
    WriteHost("plain.bin", plain);
    for (int options : {0, 1}) {
      EXPECT_EQ(Call(u"QOREncryptFile", {"C:\\plain.bin", "C:\\enc.bin", key, options}), (Strings{"0"}));
      const std::string enc = ReadHost("enc.bin");
      ASSERT_EQ(enc.size(), c.enciphered) << c.size;
      // Three bytes of the header are enough for these sizes: 200001 is stored as 41 0D 03, low
      // byte first, with a zero after it.
      EXPECT_EQ(static_cast<unsigned char>(enc[0]) | static_cast<unsigned char>(enc[1]) << 8 |
                    static_cast<unsigned char>(enc[2]) << 16,
                static_cast<int>(c.size));
      // The first cipher block starts after the 4-byte header; with fewer than 8 source bytes
      // there is no full block to compare.
      if (c.size >= 8) {
        EXPECT_NE(enc.substr(4, 8), plain.substr(0, 8));
      }
      EXPECT_EQ(Call(u"QORDecryptFile", {"C:\\enc.bin", "C:\\dec.bin", key, options}), (Strings{"0"}));
      EXPECT_EQ(ReadHost("dec.bin"), plain) << c.size << " options " << options;
    }
  }
  // A wrong key gives other bytes, not an error.
  WriteHost("plain.bin", "sixteen bytes!!!");
  Call(u"QOREncryptFile", {"C:\\plain.bin", "C:\\enc.bin", key, 0});
  // The format has no check value for the key, so success here says nothing about whether the key
  // was right.
  EXPECT_EQ(Call(u"QORDecryptFile", {"C:\\enc.bin", "C:\\dec.bin", "another key", 0}), (Strings{"0"}));
  EXPECT_NE(ReadHost("dec.bin"), "sixteen bytes!!!");
}

TEST_F(FsConversions, RefusalsLeaveTargetAndSourceUntouched) {
  WriteHost("src.bin", "source data");
  WriteHost("dst.bin", "existing target");
  // A key longer than 56 characters is refused before the target is made.
  EXPECT_EQ(Call(u"QOREncryptFile", {"C:\\src.bin", "C:\\dst.bin", std::string(57, 'k'), 0}), (Strings{"2"}));
  EXPECT_EQ(Call(u"QORDecryptFile", {"C:\\src.bin", "C:\\dst.bin", std::string(300, 'k'), 0}), (Strings{"2"}));
  EXPECT_EQ(ReadHost("dst.bin"), "existing target");
  // The source itself as target, under its own name or another.
  for (const char* target : {"C:\\src.bin", "C:/x/../src.bin"}) {
    EXPECT_EQ(Call(u"QOREncryptFile", {"C:\\src.bin", target, "key", 0}), (Strings{"2"})) << target;
    EXPECT_EQ(Call(u"QORConvertFileToBase64", {"C:\\src.bin", target, 0}), (Strings{"2"})) << target;
    EXPECT_EQ(Call(u"QORConvertFileFromBase64", {"C:\\src.bin", target, 0}), (Strings{"2"})) << target;
    EXPECT_EQ(Call(u"QORDecryptFile", {"C:\\src.bin", target, "key", 0}), (Strings{"2"})) << target;
  }
  EXPECT_EQ(ReadHost("src.bin"), "source data");
  // A source of 4 GiB does not fit the 32-bit size of the header.
  WriteHost("huge.bin", "");
  // Growing the file by truncate avoids writing 4 GiB of data. The size is 4294967296, one more
  // than 32 bits can hold, and the LL keeps the shift from overflowing an int.
  ASSERT_EQ(::truncate(Host("huge.bin").c_str(), 4LL << 30), 0);
  EXPECT_EQ(Call(u"QOREncryptFile", {"C:\\huge.bin", "C:\\dst.bin", "key", 0}), (Strings{"2"}));
  EXPECT_EQ(ReadHost("dst.bin"), "existing target");
  // A missing source makes no target.
  EXPECT_EQ(Call(u"QOREncryptFile", {"C:\\none.bin", "C:\\new.bin", "key", 0}), (Strings{"2"}));
  // Checks that no target was created, where the refusals above check that an existing one kept
  // its contents.
  EXPECT_EQ(GetFileAttributesA("C:\\new.bin"), INVALID_FILE_ATTRIBUTES);
}

TEST_F(FsConversions, Base64RoundTripsWithAndWithoutBreaks) {
  // 57 bytes make exactly one line of 76 characters and 58 go over it. 65535 is a multiple of 3,
  // so the two sizes after it leave one and two bytes over and need padding.
  for (size_t size : {0u, 1u, 2u, 3u, 57u, 58u, 65535u, 65536u, 65537u, 300000u}) {
    std::string plain(size, 0);
    for (size_t i = 0; i < size; ++i) plain[i] = static_cast<char>(i * 31 + i / 256);
    WriteHost("p.bin", plain);
    for (int options : {0, 2}) {
      EXPECT_EQ(Call(u"QORConvertFileToBase64", {"C:\\p.bin", "C:\\p.b64", options}), (Strings{"0"})) << size;
      const std::string text = ReadHost("p.b64");
      EXPECT_EQ(text.size() == 0, size == 0);
      if (options == 2) {
        // CR LF after every 76 characters.
        for (size_t at = 76; at < text.size(); at += 78) EXPECT_EQ(text.substr(at, 2), "\r\n") << size << " " << at;
      } else {
        EXPECT_EQ(text.find('\r'), std::string::npos);
        // Each started group of 3 bytes takes 4 characters: 58 bytes give 60 / 3 * 4 = 80.
        EXPECT_EQ(text.size(), (size + 2) / 3 * 4);
      }
      // Decoding takes option 0 for both forms, so line breaks must be skipped without being
      // announced.
      EXPECT_EQ(Call(u"QORConvertFileFromBase64", {"C:\\p.b64", "C:\\back.bin", 0}), (Strings{"0"})) << size;
      EXPECT_EQ(ReadHost("back.bin"), plain) << size << " options " << options;
    }
  }
}

TEST_F(FsConversions, Base64DecodingSkipsForeignCharactersAndRefusesNoise) {
  // The four groups decode to "Hel", "lo ", "wor" and "ld", with CR LF, a bare LF and spaces
  // between them.
  WriteHost("in.b64", "SGVs\r\nbG8g\n d29y bGQ=\r\n");
  EXPECT_EQ(Call(u"QORConvertFileFromBase64", {"C:\\in.b64", "C:\\out.txt", 0}), (Strings{"0"}));
  EXPECT_EQ(ReadHost("out.txt"), "Hello world");
  WriteHost("noise.b64", "!!!!\r\n");
  // Text without a single base64 character is refused, while the empty file in the round trips
  // above decodes with success.
  EXPECT_EQ(Call(u"QORConvertFileFromBase64", {"C:\\noise.b64", "C:\\out.txt", 0}), (Strings{"2"}));
}

}  // namespace
