/*
 * Checks GUID text conversion in both directions and the creation of new GUIDs. A known interface
 * id is written out and parsed back, malformed text is refused, and generated values are tested
 * for their version bits, distinctness and repeatability under a seed.
 */
#include <gtest/gtest.h>
#include <plat/heap.h>
#include <plat/ole.h>
#include <plat/testing/com.h>

#include <cstring>
#include <string>

TEST(Guid, TextForms) {
  // 32 hex digits, 4 hyphens and 2 braces make 38 characters, plus the terminator. A buffer of 38
  // is therefore one short and gives 0.
  OLECHAR text[39];
  ASSERT_EQ(StringFromGUID2(IID_IDispatchEx, text, 39), 39);
  EXPECT_EQ(std::u16string(text), u"{A6EF9860-C720-11D0-9337-00A0C90DCAA9}");
  EXPECT_EQ(StringFromGUID2(IID_IDispatchEx, text, 38), 0);

  GUID back{};
  ASSERT_EQ(CLSIDFromString(text, &back), S_OK);
  EXPECT_TRUE(IsEqualGUID(back, IID_IDispatchEx));
  ASSERT_EQ(IIDFromString(u"{a6ef9860-c720-11d0-9337-00a0c90dcaa9}", &back), S_OK);
  EXPECT_TRUE(IsEqualIID(back, IID_IDispatchEx));

  const char16_t* bad[] = {u"A6EF9860-C720-11D0-9337-00A0C90DCAA9", u"{A6EF9860-C720-11D0-9337-00A0C90DCAA9",
                           u"{A6EF9860-C720-11D0-9337-00A0C90DCAAZ}", u"{A6EF9860-C720-11D0-9337-00A0C90DCAA9}x",
                           u""};
  for (const char16_t* b : bad) EXPECT_EQ(CLSIDFromString(b, &back), CO_E_CLASSSTRING);

  LPOLESTR alloc = nullptr;
  ASSERT_EQ(StringFromCLSID(IID_IUnknown, &alloc), S_OK);
  EXPECT_EQ(std::u16string(alloc), u"{00000000-0000-0000-C000-000000000046}");
  CoTaskMemFree(alloc);

  RPC_CSTR lower = nullptr;
  ASSERT_EQ(UuidToStringA(&IID_IDispatchEx, &lower), RPC_S_OK);
  EXPECT_STREQ(reinterpret_cast<char*>(lower), "a6ef9860-c720-11d0-9337-00a0c90dcaa9");
  // Takes the address of the pointer so that it can reset it to null.
  RpcStringFreeA(&lower);
  EXPECT_EQ(lower, nullptr);
}

TEST(Guid, CreatedGuidsAreVersion4AndDistinct) {
  GUID a{}, b{};
  ASSERT_EQ(CoCreateGuid(&a), S_OK);
  ASSERT_EQ(CoCreateGuid(&b), S_OK);
  EXPECT_FALSE(IsEqualGUID(a, b));
  // The version is the top four bits of Data3: 0x4ABC >> 12 is 4.
  EXPECT_EQ(a.Data3 >> 12, 4);
  // The variant is the top two bits, binary 10, so this byte lies between 0x80 and 0xBF.
  EXPECT_EQ(a.Data4[0] & 0xC0, 0x80);
  EXPECT_EQ(CoCreateGuid(nullptr), E_INVALIDARG);
}

TEST(Guid, DeterministicSequenceRepeats) {
  GUID first[3], second[3];
  {
    plat::testing::DeterministicGuids seq(7);
    for (GUID& g : first) CoCreateGuid(&g);
  }
  {
    // A new scope with the same seed starts the sequence over.
    plat::testing::DeterministicGuids seq(7);
    for (GUID& g : second) CoCreateGuid(&g);
  }
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(IsEqualGUID(first[i], second[i]));
  EXPECT_FALSE(IsEqualGUID(first[0], first[1]));
  EXPECT_EQ(first[0].Data3 >> 12, 4);
}
