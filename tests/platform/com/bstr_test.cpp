/*
 * Checks the BSTR rules: the pointer addresses the text, a four-byte byte count sits just before
 * it, and lengths come from that count instead of a terminator. The cases cover null, embedded
 * zeros, odd byte lengths, reallocation and pointers that are not BSTRs.
 */
#include <gtest/gtest.h>
#include <plat/heap.h>
#include <plat/ole.h>

#include <cstring>

TEST(Bstr, LengthPrefixedHeapText) {
  BSTR b = SysAllocString(u"abc");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringLen(b), 3u);
  EXPECT_EQ(SysStringByteLen(b), 6u);
  EXPECT_EQ(b[3], 0);
  // The prefix is the byte count, the block lives on the platform heap.
  DWORD prefix;
  std::memcpy(&prefix, reinterpret_cast<BYTE*>(b) - 4, 4);
  EXPECT_EQ(prefix, 6u);
  EXPECT_TRUE(plat::mem::IsHeapBlock(reinterpret_cast<BYTE*>(b) - 4));
  SysFreeString(b);
}

TEST(Bstr, NullAndEmbeddedNuls) {
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);  // no-op

  const OLECHAR text[] = {u'a', 0, u'b'};
  // The explicit length keeps the zero in the middle; a scan for the terminator would stop at 1.
  BSTR b = SysAllocStringLen(text, 3);
  EXPECT_EQ(SysStringLen(b), 3u);
  EXPECT_EQ(b[1], 0);
  EXPECT_EQ(b[2], u'b');
  SysFreeString(b);

  BSTR zeros = SysAllocStringLen(nullptr, 4);
  EXPECT_EQ(SysStringLen(zeros), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(zeros[i], 0);
  SysFreeString(zeros);
}

TEST(Bstr, OddByteLengthKept) {
  BSTR b = SysAllocStringByteLen("abc", 3);
  EXPECT_EQ(SysStringByteLen(b), 3u);
  // Three bytes hold one whole two-byte character, 3 / 2 = 1.
  EXPECT_EQ(SysStringLen(b), 1u);
  EXPECT_EQ(std::memcmp(b, "abc", 3), 0);
  SysFreeString(b);
}

TEST(Bstr, ReAllocFromInsideItself) {
  BSTR b = SysAllocString(u"hello world");
  // The source lies inside the string being replaced, so its text must be copied out before the
  // old block is freed.
  ASSERT_TRUE(SysReAllocString(&b, b + 6));
  EXPECT_EQ(SysStringLen(b), 5u);
  EXPECT_EQ(std::u16string(b), u"world");
  ASSERT_TRUE(SysReAllocStringLen(&b, u"xy", 1));
  EXPECT_EQ(std::u16string(b), u"x");
  EXPECT_FALSE(SysReAllocString(nullptr, u"x"));
  SysFreeString(b);
}

TEST(Bstr, FreeingANonBstrIsIgnored) {
  OLECHAR local[8] = {u'x'};
  SysFreeString(local + 2);  // not a heap block: nothing happens
  SUCCEED();
}
