/*
 * Checks conversions between ANSI, UTF-8 and UTF-16, the detection of byte order marks, and the
 * converters that work on a whole file's bytes. Those converters take the addresses of a data
 * pointer and a size and may put a new block in place of the old one; FileBytes supplies such a
 * block and frees whichever is left. They return a code: 2 for UTF-8, 4 for little-endian and 8
 * for big-endian UTF-16, with the top bit added when a mark was present, and 0 for unmarked text
 * not taken as UTF-16. Expected ANSI bytes follow code page 1252.
 */
#include "core/textenc.h"

#include "core/heap.h"

#include <plat/heap.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

template <typename T>
struct Owned {
  T* p;
  explicit Owned(T* t) : p(t) {}
  ~Owned() {
    if (p) HeapFree(GetProcessHeap(), 0, p);
  }
};

// A process-heap copy of the bytes, as a file reader would hand it over.
struct FileBytes {
  BYTE* data = nullptr;
  DWORD size = 0;
  explicit FileBytes(const std::string& bytes) {
    // One byte more than the text, zeroed, so that even an empty text has a block and a
    // terminator.
    data = static_cast<BYTE*>(HeapAllocZero(bytes.size() + 1));
    std::memcpy(data, bytes.data(), bytes.size());
    size = static_cast<DWORD>(bytes.size());
  }
  // Reads data at the end of the scope, so a block put there by a converter is freed, not the
  // original one.
  ~FileBytes() { HeapFree(GetProcessHeap(), 0, data); }
  // Built from size and not up to the first zero, so NUL bytes within the text take part in
  // comparisons.
  std::string str() const { return std::string(reinterpret_cast<char*>(data), size); }
};

std::string Utf16LE(const std::u16string& w) {
  std::string s;
  for (char16_t c : w) {
    // Low byte first: U+20AC becomes AC 20. Utf16BE below writes 20 AC.
    s += static_cast<char>(c & 0xFF);
    s += static_cast<char>(c >> 8);
  }
  return s;
}

std::string Utf16BE(const std::u16string& w) {
  std::string s;
  for (char16_t c : w) {
    s += static_cast<char>(c >> 8);
    s += static_cast<char>(c & 0xFF);
  }
  return s;
}

TEST(TextConvert, RoundTrips) {
  // Byte 0x80 is the euro sign in code page 1252, but not in Latin-1, so it shows which table is
  // used.
  Owned<WCHAR> w(AnsiToWide("Ol\xE1 \x80", 2));
  EXPECT_EQ(std::u16string(w.p), u"Ol\u00E1 \u20AC");
  LONG len = 0;
  Owned<char> u8(WideToUtf8(w.p, &len, 0));
  EXPECT_STREQ(u8.p, "Ol\xC3\xA1 \xE2\x82\xAC");
  // Two letters, two bytes for the accent, a blank and three bytes for the euro sign make 8. The
  // same text in ANSI has 5.
  EXPECT_EQ(len, 8);
  Owned<char> back(Utf8ToAnsi(u8.p, &len));
  EXPECT_STREQ(back.p, "Ol\xE1 \x80");
  EXPECT_EQ(len, 5);
  Owned<char> again(AnsiToUtf8(back.p, &len, 4));
  EXPECT_STREQ(again.p, u8.p);
  Owned<WCHAR> fromUtf8(Utf8ToWide("\xF0\x9F\x98\x80", &len));
  // Lengths count UTF-16 units, so one character outside the basic plane counts 2. In ANSI the
  // pair becomes a single question mark.
  EXPECT_EQ(len, 2);
  Owned<char> lossy(WideToAnsiLen(fromUtf8.p, &len, 0));
  EXPECT_STREQ(lossy.p, "?");
  EXPECT_EQ(AnsiToWide(nullptr, 0), nullptr);
  EXPECT_EQ(Utf8ToWide(nullptr, &len), nullptr);
  EXPECT_EQ(WideToUtf8(nullptr, &len, 0), nullptr);
  Owned<char> empty(WideToAnsi(u"", 0));
  EXPECT_STREQ(empty.p, "");
}

TEST(TextConvert, InvalidUtf8BecomesQuestionMarksInAnsi) {
  // The lead byte 0xC3 lacks its continuation, so it alone becomes a question mark and the
  // parenthesis after it is kept. A null length pointer is accepted.
  Owned<char> a(Utf8ToAnsi("a\xC3(b\xFF", nullptr));
  EXPECT_STREQ(a.p, "a?(b?");
}

TEST(TextConvert, WideToAnsiBufferCuts) {
  char buf[5];
  std::memset(buf, 'z', sizeof buf);
  // Five bytes hold four characters and the terminator. A null text, as next, empties the buffer.
  EXPECT_STREQ(WideToAnsiBuffer(sizeof buf, u"abcdefgh", buf), "abcd");
  EXPECT_STREQ(WideToAnsiBuffer(sizeof buf, nullptr, buf), "");
  EXPECT_STREQ(WideToAnsiBuffer(sizeof buf, u"\u00E9", buf), "\xE9");
}

TEST(TextConvert, CoTaskCopy) {
  WCHAR* w = AnsiToWideCoTask("abc");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(std::u16string(w), u"abc");
  // This copy comes from the COM task allocator, so HeapFree and the Owned wrapper are not for it.
  CoTaskMemFree(w);
}

TEST(TextBom, Detect) {
  EXPECT_EQ(DetectBOM(reinterpret_cast<const BYTE*>("\xEF\xBB\xBFx")), 2u);
  EXPECT_EQ(DetectBOM(reinterpret_cast<const BYTE*>("\xFE\xFFx")), 8u);
  EXPECT_EQ(DetectBOM(reinterpret_cast<const BYTE*>("\xFF\xFEx")), 4u);
  EXPECT_EQ(DetectBOM(reinterpret_cast<const BYTE*>("abc")), 0u);
  EXPECT_EQ(DetectBOM(reinterpret_cast<const BYTE*>("")), 0u);
  EXPECT_EQ(DetectBOM(nullptr), 0u);
}

TEST(TextBom, ToUtf8) {
  const std::u16string text = u"Ol\u00E1 \u20AC";
  const std::string utf8 = "Ol\xC3\xA1 \xE2\x82\xAC";
  // Unmarked UTF-16 is recognized from its content and returns 4 without the top bit. A mark with
  // nothing after it leaves an empty text of size 0.
  struct Case {
    std::string in;
    DWORD code;
    std::string out;
  } cases[] = {
      {"\xEF\xBB\xBF" + utf8, 0x80000002u, utf8},
      {"\xFF\xFE" + Utf16LE(text), 0x80000004u, utf8},
      {"\xFE\xFF" + Utf16BE(text), 0x80000008u, utf8},  // big-endian is converted too
      {Utf16LE(u"Hello world"), 4u, "Hello world"},
      {"Ol\xE1 \x80", 0u, utf8},
      {"\xEF\xBB\xBF", 0x80000002u, ""},
  };
  for (auto& c : cases) {
    FileBytes f(c.in);
    EXPECT_EQ(TextToUtf8(&f.data, &f.size), c.code) << c.out;
    EXPECT_EQ(f.str(), c.out);
    EXPECT_EQ(f.data[f.size], 0) << "terminated";
  }
}

// A file's text is UTF-8 afterwards, whatever it was: unmarked UTF-8 stays
// in its block, ANSI (bytes that are not UTF-8) and marked texts are
// converted; NUL bytes inside an ANSI text keep the bytes after them.
TEST(TextBom, FileTextBecomesUtf8) {
  // In "a\xC3(" the byte C3 is not followed by a continuation, so the text is taken as ANSI and C3
  // becomes C3 83. In the last row E7 and E3 grow to two bytes each around the NUL, so 3 bytes
  // become 5.
  struct Case {
    std::string in;
    DWORD code;
    std::string out;
    bool sameBlock;
  } cases[] = {
      {"a\xC3\xA7\xC3\xA3o", 0u, "a\xC3\xA7\xC3\xA3o", true},
      {"plain", 0u, "plain", true},
      {"a\xE7\xE3o!", 0u, "a\xC3\xA7\xC3\xA3o!", false},
      {"a\xC3(", 0u, "a\xC3\x83(", false},  // a broken sequence is ANSI text
      {"\xEF\xBB\xBF" "a\xC3\xA7", 0x80000002u, "a\xC3\xA7", true},
      {"\xFF\xFE" + Utf16LE(u"a\u00E7"), 0x80000004u, "a\xC3\xA7", false},
      {std::string("\xE7\0\xE3", 3), 0u, std::string("\xC3\xA7\0\xC3\xA3", 5), false},
  };
  for (auto& c : cases) {
    FileBytes f(c.in);
    // Taken before the call, which may change f.data; comparing the two tells whether the text
    // stayed in its block.
    BYTE* before = f.data;
    EXPECT_EQ(FileTextToUtf8(&f.data, &f.size), c.code) << c.out;
    EXPECT_EQ(f.str(), c.out);
    EXPECT_EQ(f.data == before, c.sameBlock) << c.out;
    EXPECT_EQ(f.data[f.size], 0) << "terminated";
  }
  // These bytes would decode to U+D800, which UTF-8 does not allow. The next three spell zero in
  // more bytes than it needs.
  EXPECT_FALSE(IsUtf8Text(reinterpret_cast<const BYTE*>("\xED\xA0\x80"), 3)) << "a surrogate";
  EXPECT_FALSE(IsUtf8Text(reinterpret_cast<const BYTE*>("\xE0\x80\x80"), 3)) << "an overlong form";
  EXPECT_TRUE(IsUtf8Text(reinterpret_cast<const BYTE*>("\xF0\x9F\x98\x80"), 4));
}

TEST(TextBom, Utf8MarkRemovedInPlace) {
  FileBytes f("\xEF\xBB\xBFline one\nline two");
  BYTE* before = f.data;
  EXPECT_EQ(TextToUtf8(&f.data, &f.size), 0x80000002u);
  EXPECT_EQ(f.data, before);
  // The input has 20 bytes: 3 for the mark, 8 for each line and 1 for the line break. Without the
  // mark 17 are left.
  EXPECT_EQ(f.size, 17u);
  EXPECT_EQ(f.str(), "line one\nline two");
}

TEST(TextBom, ToAnsi) {
  const std::u16string text = u"a\u00E7\u00E3o \u20AC";
  const std::string ansi = "a\xE7\xE3o \x80";
  // In the last row the character has no place in code page 1252 and becomes a question mark, and
  // the single byte after it does not make a full unit.
  struct Case {
    std::string in;
    DWORD code;
    std::string out;
  } cases[] = {
      {"\xEF\xBB\xBF" "a\xC3\xA7\xC3\xA3o \xE2\x82\xAC", 0x80000002u, ansi},
      {"\xFF\xFE" + Utf16LE(text), 0x80000004u, ansi},
      {"\xFE\xFF" + Utf16BE(text), 0x80000008u, ansi},
      {Utf16LE(u"plain text"), 4u, "plain text"},
      {ansi, 0u, ansi},
      {"\xFF\xFE" + Utf16LE(u"\u4E2D") + "\x41", 0x80000004u, "?"},  // odd last byte dropped
  };
  for (auto& c : cases) {
    FileBytes f(c.in);
    EXPECT_EQ(TextToAnsi(&f.data, &f.size), c.code) << c.out;
    EXPECT_EQ(f.str(), c.out);
  }
}

TEST(TextBom, ToUnicodeAndDispatch) {
  const std::u16string text = u"x\u00E9";
  // The size counts characters after a UTF-8 text, bytes after the others.
  struct Case {
    std::string in;
    DWORD code;
    DWORD size;
  } cases[] = {
      {"\xEF\xBB\xBFx\xC3\xA9", 0x80000002u, 2},
      {"\xFF\xFE" + Utf16LE(text), 0x80000004u, 4},
      {"\xFE\xFF" + Utf16BE(text), 0x80000008u, 4},
      {"x\xE9", 0u, 4},
  };
  for (auto& c : cases) {
    FileBytes f(c.in);
    EXPECT_EQ(ConvertTextEncoding(&f.size, &f.data, 4), c.code);
    // Has to hold before the buffer is read as two characters and a terminator, which is itself
    // two bytes wide.
    ASSERT_EQ(f.size, c.size);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(f.data), 2), text);
    EXPECT_EQ(reinterpret_cast<const char16_t*>(f.data)[2], 0);
  }
  FileBytes ab("\xEF\xBB\xBF" "AB");
  EXPECT_EQ(ConvertTextBufferToUnicode(&ab.data, &ab.size), 0x80000002u);
  ASSERT_EQ(ab.size, 2u);
  // With a size of 2 characters, the third one read here is the terminator.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(ab.data), 3), std::u16string(u"AB\0", 3));
  // The literal is split because A is a hex digit and would otherwise become part of the escape
  // before it. The zero byte is appended as a string, since a literal would end there.
  FileBytes a("\xFF\xFE" "A" + std::string(1, '\0'));
  EXPECT_EQ(ConvertTextBufferToUnicode(&a.data, &a.size), 0x80000004u);
  ASSERT_EQ(a.size, 2u);
  EXPECT_EQ(reinterpret_cast<const char16_t*>(a.data)[0], u'A');
  FileBytes same(Utf16LE(u"Hi there"));
  EXPECT_EQ(ConvertTextEncoding(&same.size, &same.data, 4), 4u);
  EXPECT_EQ(same.str(), Utf16LE(u"Hi there"));
  FileBytes none("abc");
  // Flag 4 alone widened the unmarked text in the table above; with 8 added, unmarked text stays
  // as it is.
  EXPECT_EQ(ConvertTextEncoding(&none.size, &none.data, 4 | 8), 0u);
  EXPECT_EQ(none.str(), "abc");
  FileBytes first("\xEF\xBB\xBF\xC3\xA9");
  EXPECT_EQ(ConvertTextEncoding(&first.size, &first.data, 1 | 2), 0x80000002u);  // flag 1 wins: ANSI
  EXPECT_EQ(first.str(), "\xE9");
  DWORD size = 0;
  BYTE* nothing = nullptr;
  // A null block is accepted and reported as 0.
  EXPECT_EQ(TextToUtf8(&nothing, &size), 0u);
}

TEST(TextLatin1, FoldAccents) {
  // An array and not a literal pointer, because the folding overwrites the text. Each byte gives
  // one byte, so the length stays the same; 0xDD and 0xDE have no replacement and pass through.
  char t[] = "\xC0\xC5\xE0\xE5\xD2\xD8\xF2\xF8\xC8\xCB\xE8\xF0\xC7\xE7\xD0\xCC\xEC\xD9\xFC\xD1\xF1\xFF\xFD\xDD\xDE!";
  EXPECT_STREQ(FoldAccents(t), "AAaaOOooEEeeCcDIiUuNnyy\xDD\xDE!");
  EXPECT_EQ(FoldAccents(nullptr), nullptr);
}

TEST(TextLatin1, PlainTextBuffer) {
  const BYTE cedillaUpper[] = {'a', 0xC7};
  const BYTE cedillaLower[] = {'a', 0xE7, 0xE3, 0xA9};
  // The arrays have no terminator, so the size decides where reading stops. Byte 0xC7 alone makes
  // a text fail while 0xE7 does not, and a null buffer fails whatever the size.
  EXPECT_FALSE(IsPlainTextBuffer(sizeof cedillaUpper, cedillaUpper));
  EXPECT_TRUE(IsPlainTextBuffer(sizeof cedillaLower, cedillaLower));
  EXPECT_TRUE(IsPlainTextBuffer(0, cedillaLower));
  EXPECT_FALSE(IsPlainTextBuffer(1, nullptr));
}

TEST(TextEscape, CountAndEscape) {
  char t[64] = "a\tb\"c";
  EXPECT_EQ(StrEscapeC(t, TRUE), 2);
  EXPECT_STREQ(t, "a\tb\"c");
  char all[64] = "\\ \r \n \t \" '";
  // TRUE only counts, so a caller can check the room first: each of the 6 characters gains one
  // backslash, and 11 characters become 17. FALSE does the rewriting and returns 0.
  EXPECT_EQ(StrEscapeC(all, TRUE), 6);
  EXPECT_EQ(StrEscapeC(all, FALSE), 0);
  EXPECT_STREQ(all, "\\\\ \\r \\n \\t \\\" \\'");
  EXPECT_EQ(StrEscapeC(nullptr, TRUE), 0);
}

}  // namespace
