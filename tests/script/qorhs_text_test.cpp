// The text members of the QORHS object: encodings, digests, encipherment,
// splitting, bit fields, formatters and macros, called by DISPID the way
// page script calls them.
#include "script/qorhs_text.h"

#include "core/list.h"
#include "core/vars.h"
#include "result_values.h"
#include "script/qorhs.h"
#include "script_fakes.h"

#include <plat/env.h>
#include <plat/heap.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// Calls the text members through InvokeEx with fixed inputs and compares the rendered answers with
// known ones. The fixture installs a probe that accepts the container, creates one object per test
// and puts the old probe back at the end. Most tests are tables run through Call, which gives one
// string for the whole answer; TextOf takes out just the text where a length or a comparison
// matters. The answers share a pattern: an array that starts with 0 on success, an empty array
// when the input cannot be used, and a failed HRESULT for a wrong argument count. The macro test
// also changes the setter, the variable list and the environment, which outlive the object.
bool UsableContainer(HWND, QORHSContainerState* state) {
  *state = QORHSContainerState{true, true, 0x100000};
  return true;
}

class TextMembersTest : public ComFixture {
 protected:
  void SetUp() override {
    ComFixture::SetUp();
    // Kept so that TearDown can restore it; the probe is not part of the object and would
    // otherwise stay in place for later tests.
    previousProbe_ = QORHSSetContainerProbe(UsableContainer);
    object_ = QORHSCreateObject(nullptr);
    ASSERT_NE(object_, nullptr);
  }
  void TearDown() override {
    object_->Release();
    QORHSSetContainerProbe(previousProbe_);
    ComFixture::TearDown();
  }
  // The member's answer rendered (see result_values.h); "hr <x>" for a failed call.
  std::string Call(DISPID id, std::vector<VARIANT> args) {
    Args a(std::move(args));
    VARIANT r;
    VariantInit(&r);
    const HRESULT hr = object_->InvokeEx(id, 0, DISPATCH_METHOD, a.Method(), &r, nullptr, nullptr);
    if (hr != S_OK) {
      char buf[32];
      // The code is put into the string so that a test can compare it like any other answer, as
      // the argument count test does with "hr 8002000E".
      std::snprintf(buf, sizeof buf, "hr %08X", static_cast<unsigned>(hr));
      return buf;
    }
    std::string s = Render(r);
    VariantClear(&r);
    return s;
  }
  // The text element of a [0, text] answer, or "" when there is none.
  std::u16string TextOf(DISPID id, std::vector<VARIANT> args) {
    Args a(std::move(args));
    VARIANT r;
    VariantInit(&r);
    // The HRESULT is not looked at: a failed call leaves r without a usable array, and the caller
    // sees an empty text.
    object_->InvokeEx(id, 0, DISPATCH_METHOD, a.Method(), &r, nullptr, nullptr);
    std::vector<VARIANT> items = ArrayItems(r);
    std::u16string text;
    // The length comes from SysStringLen and not from a terminator, so a text with a null
    // character inside is taken whole.
    if (items.size() >= 2 && items[1].vt == VT_BSTR) text.assign(items[1].bstrVal, SysStringLen(items[1].bstrVal));
    // The items are cleared one by one as well as the array, since the test treats them as values
    // of its own. The text was copied out before this point.
    for (VARIANT& v : items) VariantClear(&v);
    VariantClear(&r);
    return text;
  }
  // Widens byte by byte, which is right for ASCII alone. Tests with accented letters pass a
  // char16_t literal to VStr instead.
  static VARIANT S(const char* ascii) {
    std::u16string w(ascii, ascii + std::strlen(ascii));
    return VStr(w.c_str());
  }

  CQORDispatchEx* object_ = nullptr;
  QORHSContainerProbe previousProbe_ = nullptr;
};

TEST_F(TextMembersTest, NamesResolveToTheirIds) {
  struct Name {
    const char16_t* name;
    DISPID id;
  } names[] = {{u"QORSplit", DISPID_QORHS_SPLIT},
               {u"QORMD5", DISPID_QORHS_MD5},
               {u"QOREncryptBuffer", DISPID_QORHS_ENCRYPTBUFFER},
               {u"QORGetBits", DISPID_QORHS_GETBITS}};
  for (const Name& n : names) {
    Bstr b(n.name);
    DISPID id = 0;
    // Looks names up the way a script engine does before its first call, so this ties the names to
    // the DISPIDs that the other tests use directly.
    EXPECT_EQ(object_->GetDispID(b, fdexNameCaseSensitive, &id), S_OK);
    EXPECT_EQ(id, n.id);
  }
}

TEST_F(TextMembersTest, Base64Rfc4648Vectors) {
  // The lengths 1 to 6 go through each padding case twice: "f" ends in two equal signs, "fo" in
  // one and "foo" in none.
  const char* vectors[][2] = {{"f", "Zg=="},     {"fo", "Zm8="},         {"foo", "Zm9v"},
                              {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (auto& v : vectors) {
    EXPECT_EQ(Call(DISPID_QORHS_CONVERTTOBASE64, {S(v[0]), VInt(0)}), std::string("[0,\"") + v[1] + "\"]");
    EXPECT_EQ(Call(DISPID_QORHS_CONVERTFROMBASE64, {S(v[1])}), std::string("[0,\"") + v[0] + "\"]");
  }
  // Empty input counts as unusable and gives the empty array, not a 0 followed by an empty text.
  EXPECT_EQ(Call(DISPID_QORHS_CONVERTTOBASE64, {S(""), VInt(0)}), "[]");
  EXPECT_EQ(Call(DISPID_QORHS_CONVERTFROMBASE64, {S("")}), "[]");
  // Nothing is left once the characters outside the alphabet are dropped, so this ends like empty
  // input.
  EXPECT_EQ(Call(DISPID_QORHS_CONVERTFROMBASE64, {S("!!")}), "[]");
  // Characters outside the alphabet are skipped.
  EXPECT_EQ(Call(DISPID_QORHS_CONVERTFROMBASE64, {S("Zm9v\r\nYm Fy")}), "[0,\"foobar\"]");
  // Flag 2 breaks the lines after 76 characters.
  const std::string longText(100, 'x');
  // 100 bytes encode to 136 characters, enough for one full line of 76 and a second, shorter one.
  const std::u16string encoded = TextOf(DISPID_QORHS_CONVERTTOBASE64, {S(longText.c_str()), VInt(2)});
  EXPECT_EQ(encoded.find(u"\r\n"), 76u);
  EXPECT_EQ(TextOf(DISPID_QORHS_CONVERTTOBASE64, {S(longText.c_str()), VInt(0)}).find(u"\r\n"),
            std::u16string::npos);
}

TEST_F(TextMembersTest, Md5Rfc1321Vectors) {
  const char* vectors[][2] = {
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (auto& v : vectors) {
    EXPECT_EQ(Call(DISPID_QORHS_MD5, {S(v[0])}), std::string("[0,\"") + v[1] + "\"]") << v[0];
  }
  // MD5 does define a digest for empty input, but the member answers with the empty array here.
  EXPECT_EQ(Call(DISPID_QORHS_MD5, {S("")}), "[]");
  // Flag 1: the text names a file.
  char path[] = "/tmp/qormd5_XXXXXX";
  // mkstemp fills in the name and creates the file, so path is valid for the call below as soon as
  // the descriptor is closed.
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "abc", 3), 3);
  close(fd);
  EXPECT_EQ(Call(DISPID_QORHS_MD5, {S(path), VInt(1)}), "[0,\"900150983cd24fb0d6963f7d28e17f72\"]");
  unlink(path);
  // The file is gone now: a name that cannot be opened gives the empty array, and the name itself
  // is not digested as text.
  EXPECT_EQ(Call(DISPID_QORHS_MD5, {S(path), VInt(1)}), "[]");
}

TEST_F(TextMembersTest, EncipherLengthsAndRoundTrip) {
  struct Case {
    const char* text;
    const char* password;
    LONG options;
    // Follows from padding to the next multiple of 8, with a whole block added when the text
    // already fits. The 8 characters of "abcdefgh" become 16 bytes and so 24 Base64 characters;
    // the 7 of "seven c" become 8 bytes and so 12.
    size_t base64Length;
  } cases[] = {
      {"abcdefgh", "0123456789abcdef", 0, 24}, {"a", "0123456789abcdef", 0, 12},
      {"abcdefgh", "0123456789abcdef", 1, 24}, {"hello, world", "", 0, 24},
      {"built-in key", "ignored", 2, 24},      {"seven c", "k", 1, 12},
  };
  for (const Case& c : cases) {
    const std::u16string cipher = TextOf(DISPID_QORHS_ENCRYPTBUFFER, {S(c.text), S(c.password), VInt(c.options)});
    EXPECT_EQ(cipher.size(), c.base64Length) << c.text;
    // Base64 uses ASCII characters alone, so cutting each unit to a char loses nothing.
    const std::string narrow(cipher.begin(), cipher.end());
    // The way back needs the same password and options. It also shows that the padding zeros do
    // not stay on the end of the text.
    EXPECT_EQ(Call(DISPID_QORHS_DECRYPTBUFFER, {S(narrow.c_str()), S(c.password), VInt(c.options)}),
              std::string("[0,\"") + c.text + "\"]")
        << c.text;
  }
  // CBC and ECB differ for a text of two equal blocks; ECB repeats the block.
  const std::u16string cbc = TextOf(DISPID_QORHS_ENCRYPTBUFFER, {S("12345678123456781"), S("pw"), VInt(0)});
  const std::u16string ecb = TextOf(DISPID_QORHS_ENCRYPTBUFFER, {S("12345678123456781"), S("pw"), VInt(1)});
  EXPECT_NE(cbc, ecb);
  // The built-in key does not depend on the password.
  EXPECT_EQ(TextOf(DISPID_QORHS_ENCRYPTBUFFER, {S("x"), S("one"), VInt(2)}),
            TextOf(DISPID_QORHS_ENCRYPTBUFFER, {S("x"), S("two"), VInt(2)}));
  // Blowfish takes keys of up to 448 bits, which is 56 bytes; 57 is the first length beyond that.
  // The call still returns S_OK, with an empty array.
  const std::string longKey(57, 'k');
  EXPECT_EQ(Call(DISPID_QORHS_ENCRYPTBUFFER, {S("x"), S(longKey.c_str()), VInt(0)}), "[]");
  const std::string tooLong(600, 'k');
  EXPECT_EQ(Call(DISPID_QORHS_ENCRYPTBUFFER, {S("x"), S(tooLong.c_str()), VInt(0)}), "[]");
  EXPECT_EQ(Call(DISPID_QORHS_ENCRYPTBUFFER, {S(""), S("pw"), VInt(0)}), "[]");
  EXPECT_EQ(Call(DISPID_QORHS_DECRYPTBUFFER, {S(""), S("pw"), VInt(0)}), "[]");
  // Not a whole number of blocks.
  EXPECT_EQ(Call(DISPID_QORHS_DECRYPTBUFFER, {S("Zm9v"), S("pw"), VInt(0)}), "[]");
}

TEST_F(TextMembersTest, SplitCases) {
  // Pairs of rows differ in one setting, so a failing row points at the option that changed. The
  // order of the fields is the order of the member's arguments.
  struct Case {
    const char* name;
    const char16_t* text;
    // How several characters are read depends on the options. By default "::" must match as a
    // whole, with "tokenarray" each of " ;," separates on its own, and with "ascsv" the first one
    // alone counts, so "a;b,c" split by ";," gives "a" and "b,c".
    const char16_t* delimiter;
    // Decides whether the quotes around a piece are removed; with "ascsv" it also turns a doubled
    // quote into a single one, so the field comes out as say "hi".
    bool strip;
    const char* options;
    // Quotes inside a text are not escaped when rendered, so a piece that kept its quotes reads
    // ""b::c"". An empty text is a success without pieces, [0], while an empty delimiter gives [].
    // An empty field in the middle is kept, as in "a,b,,d", yet a delimiter at the very end adds
    // no field unless "ascsv" is set, where "2," gives "2" and "".
    const char* expected;
  } cases[] = {
      {"four fields, third empty", u"a,b,,d", u",", false, "", R"([0,"a","b","","d"])"},
      {"csv of the same", u"a,b,,d", u",", false, "ascsv", R"([0,["a","b","","d"]])"},
      {"lines by LF", u"one\r\ntwo\r\n\r\nthree\r\n", u"\n", false, "", R"([0,"one","two","three"])"},
      {"empty delimiter", u"a,b", u"", false, "", "[]"},
      {"empty text", u"", u",", false, "", "[0]"},
      {"whole delimiter", u"a::b::c", u"::", false, "", R"([0,"a","b","c"])"},
      {"whole delimiter, case folded", u"aXYbxyc", u"xy", false, "", R"([0,"a","b","c"])"},
      {"whole delimiter, case kept", u"aXYbxyc", u"xy", false, "case", R"([0,"aXYb","c"])"},
      {"whole delimiter in quotes", u"a::\"b::c\"::d", u"::", false, "quotes", R"([0,"a",""b::c"","d"])"},
      {"quotes stripped", u"a::\"b::c\"::d", u"::", true, "quotes", R"([0,"a","b::c","d"])"},
      {"one char outside quotes", u"x,\"y,z\",w", u",", false, "quotes", R"([0,"x",""y,z"","w"])"},
      {"one char ignoring quotes", u"x,\"y,z\"", u",", false, "", R"([0,"x",""y","z""])"},
      {"token array", u"a b;c,d", u" ;,", false, "tokenarray", R"([0,"a","b","c","d"])"},
      {"token array, single quotes", u"a 'b c' d", u" ", false, "tokenarray singlequotes",
       R"([0,"a","'b c'","d"])"},
      {"case-insensitive char", u"aXbxc", u"x", false, "", R"([0,"a","b","c"])"},
      {"case-sensitive char", u"aXbxc", u"x", false, "case", R"([0,"aXb","c"])"},
      {"trailing delimiter", u"a,b,", u",", false, "", R"([0,"a","b"])"},
      {"csv rows", u"a,b\r\nc,d\r\n", u",", false, "ascsv", R"([0,["a","b"],["c","d"]])"},
      {"csv quoted, stripped", u"\"x,1\",\"say \"\"hi\"\"\"\n2,", u",", true, "ascsv",
       R"([0,["x,1","say "hi""],["2",""]])"},
      {"csv quoted, kept", u"\"x,1\",y", u",", false, "ascsv", R"([0,[""x,1"","y"]])"},
      {"csv line end in quotes", u"\"a\r\nb\",c", u";,", true, "ascsv", R"([0,["a\u000D\u000Ab,c"]])"},
      {"csv first delimiter char only", u"a;b,c", u";,", false, "ascsv", R"([0,["a","b,c"]])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Call(DISPID_QORHS_SPLIT, {VStr(c.text), VStr(c.delimiter), VBool(c.strip), S(c.options)}),
              c.expected)
        << c.name;
  }
  // Non-text arguments read as empty texts.
  EXPECT_EQ(Call(DISPID_QORHS_SPLIT, {VInt(5), VInt(1), VBool(false), S("")}), "[]");
}

TEST_F(TextMembersTest, BitFields) {
  // The index counts fields of the given width from the low end. 171 is 0xAB, so with width 4
  // field 1 is 0xA, or 10, and field 0 is 0xB, or 11. A negative index reads field 0, and width 32
  // returns the whole value with its sign.
  struct Case {
    LONG value, width, index;
    const char* expected;
  } gets[] = {
      {171, 4, 1, "[0,10]"}, {171, 4, 0, "[0,11]"}, {171, 4, -3, "[0,11]"},
      {-1, 32, 0, "[0,-1]"}, {0x12345678, 8, 3, "[0,18]"}, {0x12345678, 8, 4, "[0,120]"},  // shift 32 -> 0
  };
  for (const Case& c : gets) {
    EXPECT_EQ(Call(DISPID_QORHS_GETBITS, {VInt(c.value), VInt(c.width), VInt(c.index)}), c.expected)
        << c.value << "/" << c.width << "/" << c.index;
  }
  // The old field is cleared before the new one is put in: 0xFF with field 1 of width 4 set to 0
  // leaves 0x0F, or 15. Index -1 works on field 0, so 0xFF with a 1 there gives 0xF1, or 241.
  struct SetCase {
    LONG value, width, index, field;
    const char* expected;
  } sets[] = {
      {0, 2, 1, 3, "[0,12]"},
      {0xFF, 4, 1, 0, "[0,15]"},
      {0xFF, 4, -1, 1, "[0,241]"},
      {0, 2, 0, 7, "[0,7]"},  // the new field is not masked
  };
  for (const SetCase& c : sets) {
    EXPECT_EQ(Call(DISPID_QORHS_SETBITS, {VInt(c.value), VInt(c.width), VInt(c.index), VInt(c.field)}),
              c.expected);
  }
}

TEST_F(TextMembersTest, Formatters) {
  // 3661 is 3600 + 60 + 1, one of each unit. The next line shows that units with nothing in them
  // are left out.
  EXPECT_EQ(Call(DISPID_QORHS_GETFORMATEDTIME, {VInt(3661)}), R"([0,"01 hr 01 min 01 seg"])");
  EXPECT_EQ(Call(DISPID_QORHS_GETFORMATEDTIME, {VInt(60)}), R"([0,"01 min"])");
  EXPECT_EQ(Call(DISPID_QORHS_GETFORMATEDNUMBER, {VInt(1234567)}), R"([0,"1.234.567"])");
  // The number is read as unsigned 32-bit, so -1 appears as 4294967295.
  EXPECT_EQ(Call(DISPID_QORHS_GETFORMATEDNUMBER, {VInt(-1)}), R"([0,"4.294.967.295"])");
  // 1023 is the last size below one kilobyte, so it is still given in plain bytes.
  EXPECT_EQ(Call(DISPID_QORHS_GETFORMATEDFILESIZE, {VInt(1023)}), R"([0,"1023 bytes"])");
  VARIANT big;
  VariantInit(&big);
  // 5 GB is 5368709120, more than a 32-bit VT_I4 can hold, so the size travels as a double.
  big.vt = VT_R8;
  big.dblVal = 5.0 * 1024 * 1024 * 1024;
  EXPECT_EQ(Call(DISPID_QORHS_GETFORMATEDFILESIZE, {big}), R"([0,"5.00 GB"])");
}

TEST_F(TextMembersTest, WildcardsAccentsAndCodePages) {
  // The pattern is a list split at commas, and one match is enough. A match answers [0] and no
  // match [], with no text in either case.
  EXPECT_EQ(Call(DISPID_QORHS_MATCHWILDCARD, {S("report.txt"), S("*.doc,*.txt"), VInt(0)}), "[0]");
  EXPECT_EQ(Call(DISPID_QORHS_MATCHWILDCARD, {S("report.txt"), S("*.doc"), VInt(0)}), "[]");
  // Letters lose their accents and keep their case, so the capital E stays a capital; the space is
  // untouched.
  EXPECT_EQ(Call(DISPID_QORHS_REMOVESTRINGACCENTS, {VStr(u"a\u00E7\u00E3o \u00C9")}), R"([0,"acao E"])");
  // ANSI to UTF-8: the bytes come back as characters; kind 0 for ANSI input.
  EXPECT_EQ(Call(DISPID_QORHS_ANSITOUTF8, {VStr(u"\u00E9"), VInt(0)}), R"([0,"\u00C3\u00A9",0])");
  // UTF-8 with its mark to UTF-16.
  EXPECT_EQ(Call(DISPID_QORHS_UTF8TOUTF16, {VStr(u"\u00EF\u00BB\u00BF\u00C3\u00A9"), VInt(0)}),
            R"([0,"\u00E9",2147483650])");
  // UTF-8 to ANSI: an array of byte values.
  EXPECT_EQ(Call(DISPID_QORHS_UTF8TOANSI, {VStr(u"\u00EF\u00BB\u00BF\u00C3\u00A9"), VInt(0)}).substr(0, 3), "[0,");
}

std::string g_lastMacro;
// Keeps the pair in a global because a plain function has nowhere else to leave it for the test. A
// result of 0 is a refusal, which the name "bad" brings about so that one setter covers both
// outcomes.
LONG RecordingSetter(const char* name, const char* value) {
  g_lastMacro = std::string(name) + "=" + value;
  return std::strcmp(name, "bad") == 0 ? 0 : 1;
}

TEST_F(TextMembersTest, Macros) {
  // Without a setter, and with one that refuses, the definition fails with 105.
  QORHSMacroSetter previous = QORHSSetMacroSetter(nullptr);
  VARIANT r;
  VariantInit(&r);
  Args a({S("%x%"), S("1")});
  ASSERT_EQ(object_->InvokeEx(DISPID_QORHS_REGISTERMACRO, 0, DISPATCH_METHOD, a.Method(), &r, nullptr, nullptr), S_OK);
  EXPECT_EQ(r.vt, VT_I4);
  // This member answers with a bare number instead of an array, which is why the test reads r
  // directly.
  EXPECT_EQ(r.lVal, 105);
  QORHSSetMacroSetter(RecordingSetter);
  Args ok({S("%name%"), S("value")});
  // r is used again without clearing, which is fine for a VT_I4 because it owns nothing.
  ASSERT_EQ(object_->InvokeEx(DISPID_QORHS_REGISTERMACRO, 0, DISPATCH_METHOD, ok.Method(), &r, nullptr, nullptr),
            S_OK);
  EXPECT_EQ(r.lVal, 0);
  EXPECT_EQ(g_lastMacro, "%name%=value");
  Args bad({S("bad"), S("v")});
  ASSERT_EQ(object_->InvokeEx(DISPID_QORHS_REGISTERMACRO, 0, DISPATCH_METHOD, bad.Method(), &r, nullptr, nullptr),
            S_OK);
  EXPECT_EQ(r.lVal, 105);
  // Put back before the expansion checks, so later tests do not call into RecordingSetter.
  QORHSSetMacroSetter(previous);

  // Expansion uses the container's variable list.
  LLList* vars = GlobalVariableList();
  // Six bytes are the five letters and the terminating null. The block comes from the process heap
  // to agree with LLITEM_PARAM_HEAP, and the test does not free it after handing it over.
  char* value = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, 6));
  std::memcpy(value, "World", 6);
  LLListInsertString(vars, "%who%", -1, value, nullptr, LLITEM_PARAM_HEAP);
  EXPECT_EQ(Call(DISPID_QORHS_PROCESSMACRO, {S("Hello %who%!")}), R"([0,"Hello World!"])");
  // The position is looked up by name, since the list may hold other variables and the place of
  // the new entry is not assumed.
  const LONG at = LLListFindText(vars, "%who%");
  ASSERT_GE(at, 0);
  // The list is shared beyond this test, so the entry must not stay behind.
  LLListRemoveAt(vars, at);

  // This member reads the environment of the process and not the variable list, so the variable is
  // set there. The square brackets show that the text around a macro is kept.
  ASSERT_TRUE(SetEnvironmentVariableA("QORTEXTTEST", "abc"));
  EXPECT_EQ(Call(DISPID_QORHS_PROCESSSYSTEMMACRO, {S("[%QORTEXTTEST%]")}), R"([0,"[abc]"])");
}

TEST_F(TextMembersTest, ArgumentCountsAndCallForms) {
  // The counts lie just outside what each member takes: QORSplit is called with four arguments
  // elsewhere, so 3 and 5 are tried here, and the digest takes one or two, so 0 and 3 are.
  struct Case {
    DISPID id;
    int count;
  } cases[] = {
      {DISPID_QORHS_SPLIT, 3},         {DISPID_QORHS_SPLIT, 5},         {DISPID_QORHS_MD5, 0},
      {DISPID_QORHS_MD5, 3},           {DISPID_QORHS_GETBITS, 2},       {DISPID_QORHS_SETBITS, 3},
      {DISPID_QORHS_ENCRYPTBUFFER, 2}, {DISPID_QORHS_CONVERTTOBASE64, 1}, {DISPID_QORHS_GETFORMATEDTIME, 0},
  };
  for (const Case& c : cases) {
    std::vector<VARIANT> args;
    for (int i = 0; i < c.count; ++i) args.push_back(VInt(1));
    // 8002000E is DISP_E_BADPARAMCOUNT. The arguments are all the number 1, because the count
    // alone should be enough for the refusal.
    EXPECT_EQ(Call(c.id, std::move(args)), "hr 8002000E") << c.id << "/" << c.count;
  }
  // Read as a property, a member is not found.
  Args none;
  VARIANT r;
  VariantInit(&r);
  // The same id answers when called as a method; the PROPERTYGET flag alone makes the difference.
  EXPECT_EQ(object_->InvokeEx(DISPID_QORHS_GETFORMATEDTIME, 0, DISPATCH_PROPERTYGET, none.Method(), &r, nullptr,
                              nullptr),
            DISP_E_MEMBERNOTFOUND);
}

}  // namespace
