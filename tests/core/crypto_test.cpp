// MD5, HMAC-MD5, Blowfish and base64 against their published vectors.
#include "core/crypto.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <plat/file.h>
#include <plat/handles.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Takes two digits at a time, so "0F10" gives the bytes 0F and 10. An odd last digit is dropped,
// and text that isn't hex makes std::stoi throw.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Upper case digits, high half of the byte first, as the cipher tables below are written.
std::string ToHex(const uint8_t* p, size_t n) {
  static const char k[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += k[p[i] >> 4];
    s += k[p[i] & 15];
  }
  return s;
}

std::string Md5Hex(const std::string& s) {
  // 32 digits and the terminating zero.
  char hex[33];
  MD5Hex(static_cast<DWORD>(s.size()), s.data(), hex);
  return hex;
}

// Runs the HMAC in one call and turns the 16 byte tag into lower case hex, the form of the
// expected values.
std::string HmacHex(const std::vector<uint8_t>& key, const std::string& data) {
  uint8_t d[16];
  HMACMD5(static_cast<DWORD>(key.size()), key.data(), data.data(), static_cast<DWORD>(data.size()), d);
  char hex[33];
  DigestToHex(d, hex);
  return hex;
}

// The lengths matter too: the 62 character text fills a 64 byte block so far that its padding
// spills into a second one, and the 80 digits are longer than a block by themselves.
TEST(MD5, Rfc1321Suite) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(Md5Hex(c.in), c.out) << c.in;
}

TEST(MD5, OneCallOverSixtyFourKiB) {
  // A million bytes in one update: lengths are 32-bit.
  std::string a(1000000, 'a');
  MD5Context ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, a.data(), static_cast<DWORD>(a.size()));
  uint8_t d[16];
  MD5Final(d, &ctx);
  char hex[33];
  DigestToHex(d, hex);
  EXPECT_STREQ(hex, "7707d6ae4e027c70eea2a935c2296f21");
  // The final step clears the context.
  MD5Context zero{};
  // Nothing of the running state is left, so MD5Init has to come before the next update.
  EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0);
  // Split feeding gives the same digest.
  MD5Init(&ctx);
  // 777 is no multiple of the 64 byte block, so partial blocks are carried between calls. 1287
  // pieces cover 999999 bytes, and std::min cuts the last one to 1 byte.
  for (size_t off = 0; off < a.size(); off += 777)
    MD5Update(&ctx, a.data() + off, static_cast<DWORD>(std::min<size_t>(777, a.size() - off)));
  MD5Final(d, &ctx);
  DigestToHex(d, hex);
  EXPECT_STREQ(hex, "7707d6ae4e027c70eea2a935c2296f21");
}

// Covers keys shorter than the 64 byte block and keys of 80 bytes, which are hashed down before
// use.
TEST(HMACMD5, Rfc2202Suite) {
  struct {
    std::vector<uint8_t> key;
    std::string data;
    const char* out;
  } cases[] = {
      {std::vector<uint8_t>(16, 0x0b), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {{'J', 'e', 'f', 'e'}, "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {std::vector<uint8_t>(16, 0xaa), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
      {FromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "697eaf0aca3a3aea3a75164746ffaa79"},
      {std::vector<uint8_t>(16, 0x0c), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
      {std::vector<uint8_t>(80, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {std::vector<uint8_t>(80, 0xaa), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "6f630fad67cda0ee1fb1f562db3aa53e"},
  };
  for (const auto& c : cases) EXPECT_EQ(HmacHex(c.key, c.data), c.out) << c.data;
}

// Computes the tag over the pieces in order, as if they were one message, and returns it as lower
// case hex.
std::string HmacSha256Hex(const std::vector<uint8_t>& key, const std::vector<std::string>& pieces) {
  std::vector<DigestPiece> list;
  // The list holds pointers into pieces and copies no text, so the strings have to stay alive
  // until the call returns.
  for (const auto& p : pieces) list.push_back({p.data(), static_cast<DWORD>(p.size())});
  uint8_t d[kHMACSHA256Size];
  EXPECT_TRUE(HMACSHA256(static_cast<DWORD>(key.size()), key.data(), list.data(), static_cast<DWORD>(list.size()), d));
  std::string hex;
  for (uint8_t b : d) {
    // Two digits and the terminating zero that snprintf writes.
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

// RFC 4231 test cases 1 to 4, 6 and 7; the message split into pieces
// anywhere gives the same tag.
TEST(HMACSHA256, Rfc4231SuiteInPieces) {
  struct {
    std::vector<uint8_t> key;
    std::string data;
    const char* out;
  } cases[] = {
      {std::vector<uint8_t>(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::vector<uint8_t>(20, 0xaa), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {FromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::vector<uint8_t>(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::vector<uint8_t>(131, 0xaa),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HmacSha256Hex(c.key, {c.data}), c.out) << c.data;
    // A cut at 0 or at the full size leaves an outer piece empty, and the middle one is empty each
    // time, so pieces of length 0 must not alter the tag. Cut at 4, "Hi There" goes in as "Hi T",
    // "" and "here".
    for (size_t cut : {size_t{0}, size_t{1}, c.data.size() / 2, c.data.size()})
      EXPECT_EQ(HmacSha256Hex(c.key, {c.data.substr(0, cut), "", c.data.substr(cut)}), c.out) << c.data << " " << cut;
  }
}

TEST(HMACSHA256, MatchesOnlyItsOwnTag) {
  const std::string key = "key", data = "the signed text";
  const DigestPiece piece{data.data(), static_cast<DWORD>(data.size())};
  uint8_t tag[kHMACSHA256Size];
  ASSERT_TRUE(HMACSHA256(3, key.data(), &piece, 1, tag));
  EXPECT_TRUE(HMACSHA256Matches(3, key.data(), &piece, 1, tag));
  // The first and the last byte of the 32, so a comparison that misses either end is caught.
  for (size_t at : {size_t{0}, size_t{31}}) {
    uint8_t other[kHMACSHA256Size];
    std::memcpy(other, tag, sizeof other);
    // A single flipped bit is the smallest change a tag can have.
    other[at] ^= 0x01;
    EXPECT_FALSE(HMACSHA256Matches(3, key.data(), &piece, 1, other)) << at;
  }
  // The key and the text each differ in one letter here, with the tag left as it was.
  EXPECT_FALSE(HMACSHA256Matches(3, "kez", &piece, 1, tag));
  const std::string changed = "the signed texT";
  const DigestPiece changedPiece{changed.data(), static_cast<DWORD>(changed.size())};
  EXPECT_FALSE(HMACSHA256Matches(3, key.data(), &changedPiece, 1, tag));
}

TEST(HMACMD5, LongKeyEqualsItsDigestAndLongDataIsWhole) {
  // 100 bytes exceed the 64 byte block, so HMAC replaces the key by its MD5 digest. Passing that
  // digest as a 16 byte key must then give the same tag.
  std::vector<uint8_t> key(100);
  for (int i = 0; i < 100; ++i) key[i] = static_cast<uint8_t>(i);
  uint8_t keyDigest[16];
  MD5Context ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, key.data(), 100);
  MD5Final(keyDigest, &ctx);
  EXPECT_EQ(HmacHex(key, "data"), HmacHex(std::vector<uint8_t>(keyDigest, keyDigest + 16), "data"));
  EXPECT_EQ(HmacHex(key, "data"), "a572e779d6d3753ed6f011a551d83a89");
  // 100000 bytes of data (reference value from an independent HMAC-MD5).
  std::string data(100000, 0);
  // The pattern repeats after 256 bytes; at i = 37, for instance, 259 is cut to 3. The total of
  // 100000 doesn't fit in 16 bits, so a length cut to that size would change the tag.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7) & 0xff);
  EXPECT_EQ(HmacHex({'k', 'e', 'y'}, data), "18aef648c2d8491ae6787f3e1aa3ebf7");
}

// One block of known answers, each field the hex text of 8 bytes. The digits are upper case
// because the test compares them with ToHex as strings.
struct EcbVector {
  const char* key;
  const char* plain;
  const char* cipher;
};
const EcbVector kEcb[] = {
    {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
    {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
    {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
    {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
    {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
    {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
    {"07A1133E4A0B2686", "0248D43806F67172", "1730E5778BEA1DA4"},
    {"3849674C2602319E", "51454B582DDF440A", "A25E7856CF2651EB"},
    {"04B915BA43FEB5B6", "42FD443059577FA2", "353882B109CE8F1A"},
    {"0113B970FD34F2CE", "059B5E0851CF143A", "48F4D0884C379918"},
    {"0170F175468FB5E6", "0756D8E0774761D2", "432193B78951FC98"},
    {"43297FAD38E373FE", "762514B829BF486A", "13F04154D69D1AE5"},
    {"07A7137045DA2A16", "3BDD119049372802", "2EEDDA93FFD39C79"},
    {"04689104C2FD3B2F", "26955F6835AF609A", "D887E0393C2DA6E3"},
    {"37D06BB516CB7546", "164D5E404F275232", "5F99D04F5B163969"},
    {"1F08260D1AC2465E", "6B056E18759F5CCA", "4A057A3B24D3977B"},
    {"584023641ABA6176", "004BD6EF09176062", "452031C1E4FADA8E"},
    {"025816164629B007", "480D39006EE762F2", "7555AE39F59B87BD"},
    {"49793EBC79B3258F", "437540C8698F3CFA", "53C55F9CB49FC019"},
    {"4FB05E1515AB73A7", "072D43A077075292", "7A8E7BFA937E89A3"},
    {"49E95D6D4CA229BF", "02FE55778117F12A", "CF9C5D7A4986ADB5"},
    {"018310DC409B26D6", "1D9D5C5018F728C2", "D1ABB290658BC778"},
    {"1C587F1C13924FEF", "305532286D6F295A", "55CB3774D13EF201"},
    {"0101010101010101", "0123456789ABCDEF", "FA34EC4847B268B2"},
    {"1F1F1F1F0E0E0E0E", "0123456789ABCDEF", "A790795108EA3CAE"},
    {"E0FEE0FEF1FEF1FE", "0123456789ABCDEF", "C39E072D9FAC631D"},
    {"0000000000000000", "FFFFFFFFFFFFFFFF", "014933E0CDAFF6E4"},
    {"FFFFFFFFFFFFFFFF", "0000000000000000", "F21E9A77B71C49BC"},
    {"0123456789ABCDEF", "0000000000000000", "245946885754369A"},
    {"FEDCBA9876543210", "FFFFFFFFFFFFFFFF", "6B5C5A9C5D9E0A5A"},
};

TEST(Blowfish, KnownAnswerEcb) {
  for (const auto& v : kEcb) {
    auto key = FromHex(v.key);
    auto plain = FromHex(v.plain);
    BlowfishContext ctx;
    // Each vector has its own key and so needs a fresh key schedule. No starting value is given,
    // as ECB doesn't chain blocks.
    BlowfishInit(key.data(), &ctx, 8, nullptr);
    uint8_t out[8];
    ASSERT_TRUE(BlowfishEncryptBuffer(8, out, kBlowfishECB, &ctx, plain.data()));
    EXPECT_EQ(ToHex(out, 8), v.cipher) << v.key;
    uint8_t back[8];
    // The context can be used again as it is: ECB leaves no chaining state behind that would have
    // to be reset.
    ASSERT_TRUE(BlowfishDecryptBuffer(8, back, kBlowfishECB, &ctx, out));
    EXPECT_EQ(ToHex(back, 8), v.plain) << v.key;
  }
}

// The chained-mode vectors: 16-byte key, IV FEDCBA9876543210, plaintext
// "7654321 Now is the time for " and a terminating zero.
const char kChainKey[] = "0123456789ABCDEFF0E1D2C3B4A59687";

// The starting value as two 32-bit words, the first holding the first four bytes with the highest
// byte in front.
uint32_t ChainIv[2] = {0xFEDCBA98, 0x76543210};

TEST(Blowfish, KnownAnswerCbcAndCfb) {
  auto key = FromHex(kChainKey);
  // The text has 28 characters; the rest of the array is zero, which fills the last block up to 32
  // bytes.
  uint8_t plain[32] = "7654321 Now is the time for ";
  BlowfishContext ctx;
  BlowfishInit(key.data(), &ctx, 16, ChainIv);
  uint8_t out[32];
  ASSERT_TRUE(BlowfishEncryptBuffer(32, out, kBlowfishCBC, &ctx, plain));
  EXPECT_EQ(ToHex(out, 32), "6B77B4D63006DEE605B156E27403979358DEB9E7154616D959F1652BD5FF92CC");
  // Enciphering moved the chain in the context on to the last block, so deciphering must start
  // again from the same starting value.
  BlowfishInit(key.data(), &ctx, 16, ChainIv);
  // Writing over the input works only if each cipher block is kept until the block after it has
  // been chained with it.
  ASSERT_TRUE(BlowfishDecryptBuffer(32, out, kBlowfishCBC, &ctx, out));  // in place
  EXPECT_EQ(std::memcmp(out, plain, 32), 0);

  BlowfishInit(key.data(), &ctx, 16, ChainIv);
  ASSERT_TRUE(BlowfishEncryptBuffer(32, out, kBlowfishCFB, &ctx, plain));
  // 29 bytes are the text and its terminating zero; the three bytes after them come from the
  // filler and aren't compared here.
  EXPECT_EQ(ToHex(out, 29), "E73214A2822139CAF26ECF6D2EB9E76E3DA3DE04D1517200519D57A6C3");
  BlowfishInit(key.data(), &ctx, 16, ChainIv);
  ASSERT_TRUE(BlowfishDecryptBuffer(32, out, kBlowfishCFB, &ctx, out));
  EXPECT_EQ(std::memcmp(out, plain, 32), 0);
}

// The chain lives in the context, so a message may be fed in parts as long as each part is whole
// blocks and the same context is used.
TEST(Blowfish, TwoCbcCallsEqualOne) {
  const char key[] = "a key text";
  uint8_t data[16];
  for (int i = 0; i < 16; ++i) data[i] = static_cast<uint8_t>(i * 13);
  BlowfishContext one, two;
  BlowfishInit(key, &one, 10, nullptr);
  BlowfishInit(key, &two, 10, nullptr);
  uint8_t a[16], b[16];
  ASSERT_TRUE(BlowfishEncryptBuffer(16, a, kBlowfishCBC, &one, data));
  ASSERT_TRUE(BlowfishEncryptBuffer(8, b, kBlowfishCBC, &two, data));
  // Continues from the cipher block that the call before left in two. Starting over from the
  // initial chain would make bytes 8 to 15 differ from a.
  ASSERT_TRUE(BlowfishEncryptBuffer(8, b + 8, kBlowfishCBC, &two, data + 8));
  EXPECT_EQ(std::memcmp(a, b, 16), 0);
}

// CBC deciphering works on groups of blocks; every length and every split of
// the input across calls must give what one block at a time gives.
TEST(Blowfish, CbcDecipherMatchesBlockAtATimeForAnyLengthAndSplit) {
  const char key[] = "a longer key text for the schedule";
  std::vector<uint8_t> plain(200);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 29 + 7);
  // 25 lengths, from 1 block to 25, so both full groups and leftovers of different sizes occur.
  for (DWORD length = 8; length <= 200; length += 8) {
    BlowfishContext enc;
    // sizeof counts the terminating zero of the text, which isn't part of the key.
    BlowfishInit(key, &enc, sizeof key - 1, ChainIv);
    std::vector<uint8_t> cipher(length);
    ASSERT_TRUE(BlowfishEncryptBuffer(length, cipher.data(), kBlowfishCBC, &enc, plain.data()));
    // Reference: one block through the block function, chained by hand.
    std::vector<uint8_t> expect(length);
    BlowfishContext ref;
    // The block function is called directly and the chain is kept in a local, so this context
    // needs no starting value.
    BlowfishInit(key, &ref, sizeof key - 1, nullptr);
    uint32_t chain[2] = {ChainIv[0], ChainIv[1]};
    for (DWORD off = 0; off < length; off += 8) {
      // b is deciphered in place, so c keeps the cipher words that the next block is chained with.
      uint32_t c[2], b[2];
      for (int w = 0; w < 2; ++w) {
        const uint8_t* q = &cipher[off + 4 * w];
        // Words are read with the highest byte first: 01 02 03 04 becomes 0x01020304.
        c[w] = b[w] = uint32_t(q[0]) << 24 | uint32_t(q[1]) << 16 | uint32_t(q[2]) << 8 | q[3];
      }
      BlowfishDecryptBlock(&ref, b);
      for (int w = 0; w < 2; ++w) {
        uint32_t v = b[w] ^ chain[w];
        // The shifts are 24, 16, 8 and 0, which puts the word back in the same byte order.
        for (int k = 0; k < 4; ++k) expect[off + 4 * w + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
        // The next block is chained with this block's cipher text, not with its plain text.
        chain[w] = c[w];
      }
    }
    // The reference is checked against the plain text first, so a later mismatch comes from the
    // buffer function and not from this loop.
    ASSERT_EQ(std::memcmp(expect.data(), plain.data(), length), 0) << length;
    // 0 and the full length give a single call. The others cut after 1, 3 or 5 blocks, so that the
    // second call begins at different places.
    for (DWORD split : {DWORD(0), DWORD(8), DWORD(24), DWORD(40), length}) {
      if (split > length) continue;
      BlowfishContext dec;
      BlowfishInit(key, &dec, sizeof key - 1, ChainIv);
      std::vector<uint8_t> out = cipher;  // in place
      if (split) {
        ASSERT_TRUE(BlowfishDecryptBuffer(split, out.data(), kBlowfishCBC, &dec, out.data()));
      }
      if (length > split) {
        ASSERT_TRUE(BlowfishDecryptBuffer(length - split, out.data() + split, kBlowfishCBC, &dec, out.data() + split));
      }
      EXPECT_EQ(out, expect) << length << " split " << split;
      // The context must end with the last cipher block as its chain, however the input was split,
      // or a following call would go wrong.
      EXPECT_EQ(dec.chain[0], chain[0]);
      EXPECT_EQ(dec.chain[1], chain[1]);
    }
  }
}

TEST(Blowfish, LengthNotMultipleOfEightDoesNothing) {
  BlowfishContext ctx;
  BlowfishInit("k", &ctx, 1, nullptr);
  uint8_t in[12] = {1, 2, 3};
  uint8_t out[12];
  // A marker value, so that even a write of zeros would be noticed.
  std::memset(out, 0x5A, sizeof out);
  // 12 bytes are one and a half blocks. The whole call is refused, and the first 8 bytes aren't
  // processed either.
  EXPECT_FALSE(BlowfishEncryptBuffer(12, out, kBlowfishCBC, &ctx, in));
  EXPECT_FALSE(BlowfishDecryptBuffer(12, out, kBlowfishCBC, &ctx, in));
  for (uint8_t c : out) EXPECT_EQ(c, 0x5A);
}

TEST(Blowfish, OnlyFirst56KeyBytesCount) {
  // Both keys begin with the same 56 bytes, so the four extra ones must leave the key tables p and
  // s identical.
  std::string k56(56, 'x'), k60 = k56 + "yyyy";
  BlowfishContext a, b;
  BlowfishInit(k56.data(), &a, 56, nullptr);
  BlowfishInit(k60.data(), &b, 60, nullptr);
  EXPECT_EQ(std::memcmp(a.p, b.p, sizeof a.p), 0);
  EXPECT_EQ(std::memcmp(a.s, b.s, sizeof a.s), 0);
}

TEST(BlockPad, CountFillUnpad) {
  uint8_t n = 0;
  // A length that is already a multiple of 8 still gets a full block of padding, so the last byte
  // can be read as a count. 13 needs 3 to reach 16.
  EXPECT_EQ(BlockPadCount(16, &n), 8u);
  EXPECT_EQ(n, 8);
  EXPECT_EQ(BlockPadCount(13, nullptr), 3u);
  uint8_t buf[24] = {};
  // 24 is the length with padding, so the last 8 bytes are filled, each with the count 8.
  BlockPadFill(24, 8, buf);
  for (int i = 16; i < 24; ++i) EXPECT_EQ(buf[i], 8);
  EXPECT_EQ(buf[15], 0);
  // The last byte says 8, and 24 - 8 leaves 16. The buffer below claims 9 bytes of padding in a
  // length of 4 and gets 0.
  EXPECT_EQ(BlockUnpadLength(24, buf), 16u);
  uint8_t bad[4] = {0, 0, 0, 9};
  EXPECT_EQ(BlockUnpadLength(4, bad), 0u);  // never wraps below zero
}

std::string Encode(const std::string& in, DWORD flags = 0) {
  // Sized for line breaks whatever the flags are, so one calculation covers both forms, with a few
  // bytes to spare.
  std::vector<char> out(Base64EncodedLength(static_cast<DWORD>(in.size()), kBase64LineBreaks) + 8);
  Base64State st;
  Base64StateInit(&st);
  DWORD n = Base64EncodeBuffer(out.data(), in.data(), &st, static_cast<DWORD>(in.size()), flags);
  // Uses the returned count, so the result doesn't depend on a terminating zero.
  return std::string(out.data(), n);
}

std::string Decode(const std::string& text) {
  // Four characters give at most three bytes, so the length of the text is room enough.
  std::vector<uint8_t> out(text.size() + 3);
  Base64DecodeState st;
  DWORD n = Base64DecodeText(&st, text.c_str(), out.data());
  return std::string(out.begin(), out.begin() + n);
}

TEST(Base64, Rfc4648Vectors) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.in), c.out);
    EXPECT_EQ(Decode(c.out), c.in);
    // The '=' signs are taken into account: "Zg==" is 1 byte, not 3.
    EXPECT_EQ(Base64DecodedLength(c.out), std::strlen(c.in));
    EXPECT_EQ(Base64EncodedLength(static_cast<DWORD>(std::strlen(c.in)), 0), std::strlen(c.out));
  }
}

TEST(Base64, CarryAndFinish) {
  char out[16] = {};
  Base64State st;
  Base64StateInit(&st);
  const uint8_t one = 'f';
  // Without the carry flag the call closes the last group itself, padding one byte to four
  // characters.
  EXPECT_EQ(Base64EncodeBuffer(out, &one, &st, 1, 0), 4u);
  EXPECT_EQ(std::string(out, 4), "Zg==");

  std::memset(out, 0, sizeof out);
  Base64StateInit(&st);
  // With the flag an incomplete group is held in the state and nothing is written until
  // Base64EncodeFinish pads it.
  EXPECT_EQ(Base64EncodeBuffer(out, &one, &st, 1, kBase64Carry), 0u);
  EXPECT_EQ(Base64EncodeFinish(out, &st), 4u);
  EXPECT_EQ(std::string(out, 4), "Zg==");

  // A carry is completed by the next call's first bytes.
  Base64StateInit(&st);
  std::string all;
  const char* parts[] = {"fo", "ob", "a", "r"};
  for (const char* p : parts) {
    // The four calls write 0, 4, 0 and 4 characters: "fo" is held, "ob" completes "foo" and leaves
    // "b", "a" joins it, and "r" completes "bar".
    DWORD n = Base64EncodeBuffer(out, p, &st, static_cast<DWORD>(std::strlen(p)), kBase64Carry);
    all.append(out, n);
  }
  // Finish answers the output position after its own characters (none here).
  DWORD before = st.outputPos;
  DWORD n = Base64EncodeFinish(out, &st);
  EXPECT_EQ(n, before);
  // The position counts the output of the earlier calls as well, so only the difference is new
  // text.
  all.append(out + before, n - before);
  EXPECT_EQ(all, "Zm9vYmFy");
}

TEST(Base64, LineBreaksAfter76Characters) {
  // 57 bytes make 19 groups, exactly 76 characters, and a line that is just full still gets its
  // break: 76 + 2 = 78.
  std::string in(57, 'x');
  std::string enc = Encode(in, kBase64LineBreaks);
  EXPECT_EQ(enc.size(), 78u);
  EXPECT_EQ(enc.substr(76), "\r\n");
  std::string longer(200, 'y');
  std::string enc2 = Encode(longer, kBase64LineBreaks);
  EXPECT_EQ(enc2.substr(76, 2), "\r\n");
  // The second line starts at 78 and its 76 characters end at 154.
  EXPECT_EQ(enc2.substr(154, 2), "\r\n");
  EXPECT_EQ(Decode(enc2), longer);
  EXPECT_LE(enc2.size(), Base64EncodedLength(200, kBase64LineBreaks));
}

TEST(Base64, DecodeSkipsBlanksAndDropsPartialGroup) {
  // Blanks and line ends are skipped even inside a group of four, and between the '=' signs as
  // well.
  EXPECT_EQ(Decode("Zm9v\r\nYm Fy"), "foobar");
  EXPECT_EQ(Decode(" Z m 9 v\tYg = ="), "foob");
  // The two characters after "Zm9v" don't make up a group and have no '=' signs, so they add
  // nothing.
  EXPECT_EQ(Decode("Zm9vYm"), "foo");
}

TEST(Base64, InPlace) {
  char buf[16] = "foobar";
  // Six bytes become eight characters and a terminating zero. The size is checked before anything
  // is written, so the text survives a refusal.
  EXPECT_FALSE(Base64EncodeInPlace(buf, 8));  // needs 9
  EXPECT_STREQ(buf, "foobar");
  EXPECT_TRUE(Base64EncodeInPlace(buf, sizeof buf));
  EXPECT_STREQ(buf, "Zm9vYmFy");
  EXPECT_TRUE(Base64DecodeInPlace(buf, sizeof buf));
  EXPECT_STREQ(buf, "foobar");
  char zero[16] = "YQBi";  // "a", 0, "b": stops at the zero byte
  EXPECT_TRUE(Base64DecodeInPlace(zero, sizeof zero));
  EXPECT_STREQ(zero, "a");
  char small[16] = "Zm9vYmFy";
  // The decoded text needs 7 bytes with its zero, more than the 5 given, and the buffer must stay
  // as it was.
  EXPECT_FALSE(Base64DecodeInPlace(small, 5));
  EXPECT_STREQ(small, "Zm9vYmFy");
}

}  // namespace
