// Package key texts and keyed Blowfish calls.
#include "package/packagekey.h"

#include "core/crypto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace packagekey_test {
namespace {

// Checks how package key texts are chosen and made, and that the Blowfish calls taking a key text
// encrypt and decrypt in three modes. The fixture installs a password source that reads
// g_password, so a test changes the settings password by assigning that pointer. The source and
// the built-in key setting outlive a single test, so the fixture resets both before and after each
// one.
const char* g_password = nullptr;
const char* Password() { return g_password; }

class PackageKey : public ::testing::Test {
 protected:
  void SetUp() override {
    g_password = nullptr;
    SetPackagePasswordSource(&Password);
    SetBuiltInKeySetting(nullptr);
  }
  void TearDown() override {
    SetPackagePasswordSource(nullptr);
    SetBuiltInKeySetting(nullptr);
  }
  // Returns the key as a string, so tests can compare with the built-in key without spelling it
  // out.
  std::string BuiltIn() {
    char k[kKeyTextSize];
    GetBuiltInKeyText(k);
    return k;
  }
};

TEST_F(PackageKey, BuiltInKeyIsASettingWithA48CharacterDefault) {
  std::string def = BuiltIn();
  EXPECT_EQ(def.size(), 48u);
  EXPECT_EQ(BuiltIn(), def);  // built the same every time
  EXPECT_TRUE(SetBuiltInKeySetting("deployment key"));
  EXPECT_EQ(BuiltIn(), "deployment key");
  // A text of 65 characters is refused and the earlier setting stays in force, while the empty
  // text below is accepted and brings the default back.
  EXPECT_FALSE(SetBuiltInKeySetting(std::string(65, 'k').c_str()));
  EXPECT_EQ(BuiltIn(), "deployment key");
  EXPECT_TRUE(SetBuiltInKeySetting(""));
  EXPECT_EQ(BuiltIn(), def);
}

TEST_F(PackageKey, DefaultKeyPrefersTheSettingsPassword) {
  char k[kKeyTextSize];
  GetDefaultPackageKey(k, 0);
  EXPECT_EQ(std::string(k), BuiltIn());
  g_password = "settings password";
  GetDefaultPackageKey(k, 0);
  EXPECT_STREQ(k, "settings password");
  // With 1 the settings password is passed over although it is set; with 0 a null or empty
  // password also ends at the built-in key.
  GetDefaultPackageKey(k, 1);
  EXPECT_EQ(std::string(k), BuiltIn());
  g_password = "";
  GetDefaultPackageKey(k, 0);
  EXPECT_EQ(std::string(k), BuiltIn());
}

TEST_F(PackageKey, MakePackageKey) {
  char k[kKeyTextSize] = "unchanged";
  // A null password succeeds without touching the buffer, an empty one gives the built-in key, and
  // "password" becomes its MD5 as 32 lowercase hex digits.
  EXPECT_TRUE(MakePackageKey(nullptr, k));
  EXPECT_STREQ(k, "unchanged");
  EXPECT_TRUE(MakePackageKey("", k));
  EXPECT_EQ(std::string(k), BuiltIn());
  EXPECT_TRUE(MakePackageKey("password", k));
  EXPECT_STREQ(k, "5f4dcc3b5aa765d61d8327deb882cf99");
}

TEST_F(PackageKey, PrepareCipherKey) {
  char k[kKeyTextSize];
  int mode = -1;
  std::memset(k, 0, sizeof k);
  // Blowfish keys hold at most 56 bytes, so 57 characters are refused and mode keeps its -1. The
  // zero written at index 56 then leaves exactly 56, which pass.
  std::memset(k, 'a', 57);
  EXPECT_FALSE(PrepareCipherKey(k, &mode, 0));
  EXPECT_EQ(mode, -1);
  k[56] = 0;
  EXPECT_TRUE(PrepareCipherKey(k, &mode, 0));
  EXPECT_EQ(mode, kBlowfishCBC);
  EXPECT_EQ(std::string(k), std::string(56, 'a'));
  EXPECT_TRUE(PrepareCipherKey(k, &mode, 1));
  EXPECT_EQ(mode, kBlowfishECB);
  // The value 2 puts the built-in key over the text that was in the buffer.
  EXPECT_TRUE(PrepareCipherKey(k, &mode, 2));
  EXPECT_EQ(std::string(k), BuiltIn());
  // An empty key text is filled in place from the default key, here the settings password.
  k[0] = 0;
  g_password = "pw";
  EXPECT_TRUE(PrepareCipherKey(k, &mode, 0));
  EXPECT_STREQ(k, "pw");
}

TEST_F(PackageKey, BlowfishWithKey) {
  // Known answer: key bytes 01 23 45 67 89 AB CD EF as a key text.
  const char key[] = "\x01\x23\x45\x67\x89\xAB\xCD\xEF";
  uint8_t block[8] = {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11};
  // Input and output are the same array, so this also covers encrypting one 8-byte block in place.
  ASSERT_TRUE(BlowfishEncryptWithKey(8, 8, key, block, block, kBlowfishECB));
  const uint8_t expect[8] = {0x61, 0xF9, 0xC3, 0x80, 0x22, 0x81, 0xB0, 0x96};
  EXPECT_EQ(std::memcmp(block, expect, 8), 0);

  uint8_t data[24], out[24], back[24];
  for (int i = 0; i < 24; ++i) data[i] = static_cast<uint8_t>(i);
  for (int mode : {kBlowfishCBC, kBlowfishCFB, kBlowfishECB}) {
    ASSERT_TRUE(BlowfishEncryptWithKey(6, 24, "secret", data, out, mode));
    EXPECT_NE(std::memcmp(out, data, 24), 0);
    ASSERT_TRUE(BlowfishDecryptWithKey(6, 24, "secret", out, back, mode));
    EXPECT_EQ(std::memcmp(back, data, 24), 0) << mode;
  }
  // Each call starts a fresh chain: the same input gives the same output.
  uint8_t again[24];
  ASSERT_TRUE(BlowfishEncryptWithKey(6, 24, "secret", data, again, kBlowfishCBC));
  ASSERT_TRUE(BlowfishEncryptWithKey(6, 24, "secret", data, out, kBlowfishCBC));
  EXPECT_EQ(std::memcmp(again, out, 24), 0);
  // The length must be a nonzero multiple of the 8-byte block: 0, 12 and 20 are refused, while 24
  // passed above as three blocks.
  EXPECT_FALSE(BlowfishEncryptWithKey(6, 0, "secret", data, out, kBlowfishCBC));
  EXPECT_FALSE(BlowfishEncryptWithKey(6, 12, "secret", data, out, kBlowfishCBC));
  EXPECT_FALSE(BlowfishDecryptWithKey(6, 20, "secret", data, out, kBlowfishCBC));
}

}  // namespace
}  // namespace packagekey_test
