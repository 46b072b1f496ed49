// The registry key class as page script uses it: construction that creates
// or opens, child keys, the information record, sub-key and value listings,
// values of every type, and deleting keys and values.
#include "script/regkey_object.h"

#include "class_realm.h"

#include <plat/env.h>
#include <plat/registry.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
namespace regkey_object_test {

// Drives the registry key class from script against a real registry branch under
// HKEY_CURRENT_USER. Each test runs short scripts whose last expression comes back as text, mostly
// several results joined by bars. Variables such as k live on from one Run to the next, so the
// order of the lines within a test matters. Value types that the scripts do not write themselves
// are put in through the native registry functions, which also confirm a deletion. The fixture
// deletes the branch before and after each test.
constexpr char kBadParamCount[] = "-2147352562";

class RegKeyTest : public script_test::ClassRealmFixture {
 protected:
  void SetUp() override {
    ClassRealmFixture::SetUp();
    // Clears what an interrupted run may have left. The result is ignored, as the branch is
    // normally not there.
    RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\QorRegTest");
    AddClass(u"QORRegKey", QORRegKey::LookupName, QORRegKey::Invoke);
    // num turns a thrown error into its number and a normal return into 'ok'; list makes a native
    // array printable through VBArray. The closing '' gives the script an empty result to compare
    // with.
    ASSERT_EQ(Run("function num(f) { try { f(); return 'ok'; } catch (e) { return String(e.number); } }"
                  "function list(a) { return a === undefined ? '(none)' : new VBArray(a).toArray().join(','); }"
                  "var HKCU = 0x80000001; ''"),
              "");
  }
  void TearDown() override {
    ClassRealmFixture::TearDown();
    RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\QorRegTest");
  }
};

TEST_F(RegKeyTest, TwoArgumentsCreateTheKey) {
  // The path has a space in front and a tab behind, and FullPath shows that both are trimmed.
  EXPECT_EQ(Run("var k = new QORRegKey(HKCU, ' Software\\\\QorRegTest\\\\Made\\t');"
                "var i = k.GetInfo();"
                "[k.Success, k.ErrorCode, i.Created, i.FullPath, i.SubKeys, i.Values].join('|')"),
            "true|0|true|Software\\QorRegTest\\Made|0|0");
  // The key exists by now, so the same constructor opens it and Created is false.
  EXPECT_EQ(Run("String(new QORRegKey(HKCU, 'Software\\\\QorRegTest\\\\Made').GetInfo().Created)"), "false");
  // A child's full path follows its parent's.
  EXPECT_EQ(Run("k.CreateKey('Child').GetInfo().FullPath"), "Software\\QorRegTest\\Made\\Child");
  // Error.number is a signed 32-bit value, so DISP_E_BADPARAMCOUNT, 0x8002000E, reads as
  // -2147352562. One argument is too few and four are too many.
  EXPECT_EQ(Run("num(function () { new QORRegKey(HKCU); })"), kBadParamCount);
  EXPECT_EQ(Run("num(function () { new QORRegKey(HKCU, 'a', 1, 2); })"), kBadParamCount);
}

TEST_F(RegKeyTest, AKeyThatCannotBeOpenedHasNoMethods) {
  // Failure to open is no exception: script gets an object with Success false and code 2, file not
  // found. The error comes when a method is called on it.
  EXPECT_EQ(Run("var k = new QORRegKey(HKCU, 'Software\\\\QorRegTest\\\\Base');"
                "var c = k.OpenKey('Missing');"
                "[c.Success, c.ErrorCode, num(function () { c.GetInfo(); }) != 'ok'].join('|')"),
            "false|2|true");
  // Opening (flags without the create bit) a missing key from the root.
  EXPECT_EQ(Run("String(new QORRegKey(HKCU, 'Software\\\\QorRegTest\\\\Nowhere', 0x10000000).ErrorCode)"), "2");
  // Script names roots by their predefined values only.
  EXPECT_EQ(Run("String(new QORRegKey(12345, 'Software').ErrorCode)"), "6");
}

TEST_F(RegKeyTest, EnumSubKeysListsEveryDepth) {
  // The keys in between are made on the way: 'Alpha\Gamma\Delta' also creates Gamma, which the
  // listing below contains.
  ASSERT_EQ(Run("var k = new QORRegKey(HKCU, 'Software\\\\QorRegTest\\\\Tree');"
                "k.CreateKey('Alpha\\\\Beta'); k.CreateKey('Alpha\\\\Gamma\\\\Delta'); k.CreateKey('Zeta'); ''"),
            "");
  // Paths are relative to k and start with a backslash, with a parent listed ahead of its
  // children.
  EXPECT_EQ(Run("list(k.EnumSubKeys().SubKeys)"), "\\Alpha,\\Alpha\\Beta,\\Alpha\\Gamma,\\Alpha\\Gamma\\Delta,\\Zeta");
  // A second argument of 0 keeps the walk to the direct children.
  EXPECT_EQ(Run("list(k.EnumSubKeys('*', 0).SubKeys)"), "\\Alpha,\\Zeta");
  // The filter picks names at every depth; the walk goes below names it skipped.
  EXPECT_EQ(Run("list(k.EnumSubKeys('D*,B*').SubKeys)"), "\\Alpha\\Beta,\\Alpha\\Gamma\\Delta");
  EXPECT_EQ(Run("num(function () { k.EnumSubKeys('*', 1, 2); })"), kBadParamCount);
}

TEST_F(RegKeyTest, ValuesByType) {
  // 4000000000 is above the signed 32-bit limit but below 2^32, so it must be stored and read as
  // unsigned. The name ' n ' is trimmed, as it is found again as 'n'.
  ASSERT_EQ(Run("var k = new QORRegKey(HKCU, 'Software\\\\QorRegTest\\\\Values');"
                "[k.SetValue(' n ', 4000000000).Success, k.SetValue('s', 'Olá').Success,"
                " k.SetValue('b', true).Success].join('|')"),
            "true|true|true");
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\QorRegTest\\Values", 0, KEY_ALL_ACCESS, &key), 0);
  const BYTE binary[] = {1, 0, 255};
  RegSetValueExA(key, "bin", 0, REG_BINARY, binary, sizeof binary);
  // The literal's own terminator adds the second null that ends a REG_MULTI_SZ list, so sizeof
  // gives 9 for the two words.
  const char multi[] = "one\0two\0";
  RegSetValueExA(key, "multi", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi), sizeof multi);
  const char expand[] = "%QORREGTEST%\\x";
  RegSetValueExA(key, "exp", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(expand), sizeof expand);
  const unsigned long long q = 1;
  RegSetValueExA(key, "q", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&q), sizeof q);
  std::vector<BYTE> big(40000, 7);
  RegCloseKey(key);
  // Must be set before 'exp' is read, because the variable is expanded at reading time and not
  // when the value is written.
  SetEnvironmentVariableA("QORREGTEST", "C:\\Exp");

  EXPECT_EQ(Run("String(k.GetValue('n').Value)"), "4000000000");
  EXPECT_EQ(Run("k.GetValue('s').Value"), "Olá");
  EXPECT_EQ(Run("String(k.GetValue('b').ErrorCode)"), "2") << "a boolean writes nothing";
  EXPECT_EQ(Run("list(k.GetValue('bin').Value)"), "1,0,255");
  EXPECT_EQ(Run("list(k.GetValue('multi').Value)"), "one,two");
  EXPECT_EQ(Run("k.GetValue('exp').Value"), "C:\\Exp\\x");
  // A REG_QWORD is not converted: the answer has code 13, invalid data, and no value.
  EXPECT_EQ(Run("var q = k.GetValue('q'); [q.ErrorCode, q.Value === undefined].join('|')"), "13|true");
  // In a listing the unconverted value is just absent, and the others still arrive.
  EXPECT_EQ(Run("var v = k.EnumValues().Values; [v.n, v.s, list(v.bin), v.q === undefined].join('|')"),
            "4000000000|Olá|1,0,255|true");
  EXPECT_EQ(Run("var v = k.EnumValues('m*').Values; [v.multi === undefined, v.n === undefined].join('|')"),
            "false|true");
  // The elements run from left to right, so the value is gone for the read and for the second
  // deletion, and both report 2.
  EXPECT_EQ(Run("[k.DeleteValue('s').Success, k.GetValue('s').ErrorCode, k.DeleteValue('s').ErrorCode].join('|')"),
            "true|2|2");

  // A value larger than the listing's buffer ends the listing with 234.
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\QorRegTest\\Values", 0, KEY_ALL_ACCESS, &key), 0);
  // Written this late because its 40000 bytes would cut short the listings tested above.
  RegSetValueExA(key, "big", 0, REG_BINARY, big.data(), static_cast<DWORD>(big.size()));
  RegCloseKey(key);
  // The listing reports the error but keeps what it had gathered so far, so n is still there.
  EXPECT_EQ(Run("var e = k.EnumValues(); [e.ErrorCode, e.Values.n].join('|')"), "234|4000000000");
  // A null value removes the variable from the process again.
  SetEnvironmentVariableA("QORREGTEST", nullptr);
}

TEST_F(RegKeyTest, DeleteRemovesKeysWithTheirSubKeys) {
  // A takes its child B along, and its sibling C stays.
  ASSERT_EQ(Run("var k = new QORRegKey(HKCU, 'Software\\\\QorRegTest\\\\Doomed');"
                "k.CreateKey('A\\\\B'); k.CreateKey('C');"
                "[k.Delete('A').Success, list(k.EnumSubKeys().SubKeys)].join('|')"),
            "true|\\C");
  // Without a name the object deletes its own key.
  EXPECT_EQ(Run("String(k.Delete().Success)"), "true");
  HKEY key = nullptr;
  // Asks the registry itself rather than the object; 2 means the key was not found.
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\QorRegTest\\Doomed", 0, KEY_READ, &key), 2);
  EXPECT_NE(Run("num(function () { k.GetInfo(); })"), "ok") << "the deleted key keeps no methods";
  EXPECT_NE(Run("num(function () { k.CreateKey('X'); })"), "ok");
  // A child's own key goes through its parent's handle, which the child keeps open.
  EXPECT_EQ(Run("var p = new QORRegKey(HKCU, 'Software\\\\QorRegTest\\\\Parent');"
                "var c = p.CreateKey('Kid'); p = null;"
                "String(c.Delete().Success)"),
            "true");
}

}  // namespace regkey_object_test
}  // namespace
