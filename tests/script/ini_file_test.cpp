// INI files: the text parser, the QORINIFile object and the profile writer it
// uses.
#include "script/ini_file.h"

#include "core/list.h"
#include "result_values.h"
#include "script_fakes.h"

#include <plat/profile.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

std::string Value(LLList* entries, const char* section, const char* key) {
  const char* v = QORINIFileLookup(entries, section, key);
  return v != nullptr ? v : "<none>";
}

struct ParseCase {
  const char* name;
  const char* text;
  const char* section;
  const char* key;
  const char* expected;
};

TEST(INIParse, TextCases) {
  const ParseCase cases[] = {
      {"crlf", "[Main]\r\na=1\r\nb = two\r\n", "Main", "a", "1"},
      {"crlf, other case, trimmed", "[Main]\r\na=1\r\nb = two\r\n", "main", "B", "two"},
      {"lf only", "[Main]\na=1\nb = two\n", "Main", "b", "two"},
      {"cr only", "[Main]\ra=1\rb=2", "Main", "b", "2"},
      {"section trimmed", "[ \tMain \t]\r\nx=1\r\n", "Main", "x", "1"},
      {"section without closing bracket", "[Main\r\nx=1\r\n", "Main", "x", "1"},
      {"pair before any section", "x=1\r\n[Main]\r\n", "Main", "x", "<none>"},
      {"pair under blank brackets", "[Main]\r\n[  ]\r\nx=1\r\n", "Main", "x", "<none>"},
      {"blank brackets forget the section", "[Main]\r\n[ ]\r\nx=1\r\n", "", "x", "<none>"},
      {"empty value", "[Main]\r\nx=\r\n", "Main", "x", "<none>"},
      {"empty key name", "[Main]\r\n=v\r\n", "Main", "", "<none>"},
      {"later pair replaces", "[Main]\r\nx=1\r\nX=2\r\n", "Main", "x", "2"},
      {"value keeps its '='", "[Main]\r\nurl=a=b\r\n", "Main", "url", "a=b"},
      {"second section", "[A]\r\nx=1\r\n[B]\r\nx=2\r\n", "B", "x", "2"},
      {"brackets alone do not start a section", "[A]\r\n[]\r\nx=1\r\n", "A", "x", "1"},
  };
  for (const ParseCase& c : cases) {
    LLList* entries = QORINIFileParse(c.text, 0, FALSE);
    ASSERT_NE(entries, nullptr) << c.name;
    EXPECT_EQ(Value(entries, c.section, c.key), c.expected) << c.name;
    LLListDelete(entries);
  }
}

TEST(INIParse, SectionEntriesAndCaseSensitiveAtKeys) {
  LLList* entries = QORINIFileParse("[Main]\r\n@Id=1\r\n@id=2\r\n", kINIParseCaseAt, FALSE);
  ASSERT_NE(entries, nullptr);
  // The section itself and the two keys kept apart.
  EXPECT_EQ(LLListCount(entries), 3);
  LLListDelete(entries);
  entries = QORINIFileParse("[Main]\r\n@Id=1\r\n@id=2\r\n", 0, FALSE);
  EXPECT_EQ(LLListCount(entries), 2);
  EXPECT_EQ(Value(entries, "Main", "@ID"), "2");
  LLListDelete(entries);
}

TEST(INIParse, LongLinesAreCutToTheFieldSizes) {
  const std::string longName(3000, 's');
  const std::string longKey(3000, 'k');
  const std::string longValue(20000, 'v');
  const std::string text = "[" + longName + "]\r\n" + longKey + "=" + longValue + "\r\n";
  LLList* entries = QORINIFileParse(text.c_str(), 0, FALSE);
  ASSERT_NE(entries, nullptr);
  const std::string section(kININameMax, 's');
  const std::string key(kININameMax, 'k');
  EXPECT_EQ(Value(entries, section.c_str(), key.c_str()), std::string(kINIValueMax, 'v'));
  LLListDelete(entries);
}

TEST(INIParse, UnreadableFileGivesNull) {
  EXPECT_EQ(QORINIFileParse("/nonexistent/folder/x.ini", 0, TRUE), nullptr);
  EXPECT_EQ(QORINIFileParse(nullptr, 0, FALSE), nullptr);
}

class INIFileTest : public ComFixture {
 protected:
  void SetUp() override {
    ComFixture::SetUp();
    char tmpl[] = "/tmp/qorini_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/app.ini";
    classObject_ = CQORDispatchEx::New(u"QORINIFile", nullptr, QORINIFile::LookupName, QORINIFile::Invoke, 0);
    ASSERT_NE(classObject_, nullptr);
  }
  void TearDown() override {
    classObject_->Release();
    EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
    ComFixture::TearDown();
  }
  void WriteFile(const std::string& bytes) { std::ofstream(path_, std::ios::binary) << bytes; }
  std::string ReadFile() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::u16string WidePath() { return std::u16string(path_.begin(), path_.end()); }
  // new QORINIFile(path [, flags]); null when the construction failed.
  IDispatch* Open(LONG flags = -1, HRESULT* hrOut = nullptr) {
    std::vector<VARIANT> args{VStr(WidePath().c_str())};
    if (flags >= 0) args.push_back(VInt(flags));
    Args a(args);
    VARIANT r;
    VariantInit(&r);
    const HRESULT hr = classObject_->InvokeEx(DISPID_VALUE, 0, DISPATCH_CONSTRUCT, a.Method(), &r, nullptr, nullptr);
    if (hrOut != nullptr) *hrOut = hr;
    return r.vt == VT_DISPATCH ? r.pdispVal : nullptr;
  }
  static IDispatch* Call(IDispatch* o, DISPID id, std::vector<VARIANT> args, HRESULT* hrOut = nullptr) {
    Args a(std::move(args));
    VARIANT r;
    VariantInit(&r);
    const HRESULT hr = o->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, a.Method(), &r, nullptr, nullptr);
    if (hrOut != nullptr) *hrOut = hr;
    return r.vt == VT_DISPATCH ? r.pdispVal : nullptr;
  }
  std::u16string Get(IDispatch* o, const WCHAR* section, const WCHAR* key, bool* found = nullptr) {
    IDispatch* r = Call(o, DISPID_QORINIFILE_GET, {VStr(section), VStr(key), VStr(u"dflt")});
    if (r == nullptr) return u"<no result>";
    if (found != nullptr) *found = NamedBool(r, u"Success");
    std::u16string v = NamedText(r, u"Value");
    r->Release();
    return v;
  }

  std::string dir_;
  std::string path_;
  CQORDispatchEx* classObject_ = nullptr;
};

TEST_F(INIFileTest, GetAnswersFromTheFileAsRead) {
  WriteFile("[Main]\r\na=1\r\nb = two\r\nempty=\r\n");
  IDispatch* o = Open();
  ASSERT_NE(o, nullptr);
  EXPECT_TRUE(NamedBool(o, u"Success"));
  bool found = false;
  EXPECT_EQ(Get(o, u"Main", u"a", &found), u"1");
  EXPECT_TRUE(found);
  EXPECT_EQ(Get(o, u"main", u"B"), u"two");
  EXPECT_EQ(Get(o, u"Main", u"empty", &found), u"dflt");
  EXPECT_FALSE(found);
  // Later changes by others are not seen.
  WriteFile("[Main]\r\na=changed\r\n");
  EXPECT_EQ(Get(o, u"Main", u"a"), u"1");
  o->Release();
}

TEST_F(INIFileTest, SetAndDeleteChangeTheEntriesAndTheFile) {
  WriteFile("; settings\r\n[Main]\r\na=1\r\n\r\n[Other]\r\nz=9\r\n");
  IDispatch* o = Open();
  ASSERT_NE(o, nullptr);
  IDispatch* r = Call(o, DISPID_QORINIFILE_SET, {VStr(u"Main"), VStr(u"b"), VStr(u"2")});
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(NamedBool(r, u"Success"));
  r->Release();
  EXPECT_EQ(Get(o, u"Main", u"b"), u"2");
  EXPECT_EQ(ReadFile(), "; settings\r\n[Main]\r\na=1\r\nb=2\r\n\r\n[Other]\r\nz=9\r\n");
  r = Call(o, DISPID_QORINIFILE_SET, {VStr(u"New"), VStr(u"k"), VStr(u"v")});
  r->Release();
  r = Call(o, DISPID_QORINIFILE_DELETE, {VStr(u"MAIN"), VStr(u"A")});
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(NamedBool(r, u"Success"));
  r->Release();
  bool found = true;
  EXPECT_EQ(Get(o, u"Main", u"a", &found), u"dflt");
  EXPECT_FALSE(found);
  EXPECT_EQ(ReadFile(), "; settings\r\n[Main]\r\nb=2\r\n\r\n[Other]\r\nz=9\r\n[New]\r\nk=v\r\n");
  o->Release();
}

TEST_F(INIFileTest, ConstructionFlagsAndArgumentCounts) {
  // Without a file: no entries, Success false; flag 2 creates it.
  IDispatch* o = Open();
  ASSERT_NE(o, nullptr);
  EXPECT_FALSE(NamedBool(o, u"Success"));
  o->Release();
  o = Open(2);
  ASSERT_NE(o, nullptr);
  EXPECT_TRUE(NamedBool(o, u"Success"));
  EXPECT_EQ(access(path_.c_str(), F_OK), 0);
  o->Release();
  // Flag 1 empties an existing file.
  WriteFile("[Main]\r\na=1\r\n");
  o = Open(1);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(Get(o, u"Main", u"a"), u"dflt");
  EXPECT_EQ(ReadFile(), "");
  HRESULT hr = S_OK;
  EXPECT_EQ(Call(o, DISPID_QORINIFILE_GET, {VStr(u"a"), VStr(u"b")}, &hr), nullptr);
  EXPECT_EQ(hr, DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(Call(o, DISPID_QORINIFILE_DELETE, {VStr(u"a")}, &hr), nullptr);
  EXPECT_EQ(hr, DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(Call(o, DISPID_QORINIFILE_SET, {VStr(u"a"), VStr(u"b")}, &hr), nullptr);
  EXPECT_EQ(hr, DISP_E_BADPARAMCOUNT);
  o->Release();
  // No path, or too many arguments.
  Args none;
  VARIANT r;
  VariantInit(&r);
  EXPECT_EQ(classObject_->InvokeEx(DISPID_VALUE, 0, DISPATCH_CONSTRUCT, none.Method(), &r, nullptr, nullptr),
            DISP_E_BADPARAMCOUNT);
  Args three({VStr(u"x"), VInt(0), VInt(0)});
  EXPECT_EQ(classObject_->InvokeEx(DISPID_VALUE, 0, DISPATCH_CONSTRUCT, three.Method(), &r, nullptr, nullptr),
            DISP_E_BADPARAMCOUNT);
}

TEST_F(INIFileTest, ASetThatCannotBeWrittenFails) {
  path_ = dir_ + "/missing/app.ini";
  IDispatch* o = Open();
  ASSERT_NE(o, nullptr);
  IDispatch* r = Call(o, DISPID_QORINIFILE_SET, {VStr(u"Main"), VStr(u"a"), VStr(u"1")});
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(NamedBool(r, u"Success"));
  VARIANT code = NamedValue(r, u"SystemErrorCode");
  EXPECT_EQ(code.vt == VT_I4 ? code.lVal : (code.vt == VT_UI4 ? static_cast<LONG>(code.ulVal) : -1), 3);
  r->Release();
  o->Release();
}

// The profile writer's rules on files written elsewhere.
TEST_F(INIFileTest, ProfileWriterRules) {
  struct Case {
    const char* name;
    const char* before;
    const char* section;
    const char* key;
    const char* value;
    const char* after;
  } cases[] = {
      {"new file", nullptr, "S", "k", "v", "[S]\r\nk=v\r\n"},
      {"replace keeps other lines", "[S]\r\nk=1\r\nj=2\r\n", "s", "K", "3", "[S]\r\nK=3\r\nj=2\r\n"},
      {"lf file keeps its ends", "[S]\nk=1\n", "S", "n", "2", "[S]\nk=1\nn=2\r\n"},
      {"delete key", "[S]\r\nk=1\r\nj=2\r\n", "S", "k", nullptr, "[S]\r\nj=2\r\n"},
      {"delete missing key", "[S]\r\nj=2\r\n", "S", "k", nullptr, "[S]\r\nj=2\r\n"},
      {"delete section", "[A]\r\nx=1\r\n[S]\r\nk=1\r\n[B]\r\ny=2\r\n", "S", nullptr, nullptr,
       "[A]\r\nx=1\r\n[B]\r\ny=2\r\n"},
      {"new section at the end", "[A]\r\nx=1", "B", "y", "2", "[A]\r\nx=1\r\n[B]\r\ny=2\r\n"},
  };
  for (const Case& c : cases) {
    unlink(path_.c_str());
    if (c.before != nullptr) WriteFile(c.before);
    EXPECT_TRUE(WritePrivateProfileStringA(c.section, c.key, c.value, path_.c_str())) << c.name;
    EXPECT_EQ(ReadFile(), c.after) << c.name;
  }
  EXPECT_FALSE(WritePrivateProfileStringA(nullptr, "k", "v", path_.c_str()));
  // Nothing is left beside the file.
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1);
  char out[8];
  WriteFile("[S]\r\nk = \"quoted value\"\r\n");
  EXPECT_EQ(GetPrivateProfileStringA("s", "K", "d", out, sizeof out, path_.c_str()), 7u);
  EXPECT_STREQ(out, "quoted ");
  EXPECT_EQ(GetPrivateProfileStringA("S", "none", "d", out, sizeof out, path_.c_str()), 1u);
  EXPECT_STREQ(out, "d");
}

}  // namespace

namespace {

// Files are converted by their byte-order mark before they are parsed.
TEST_F(INIFileTest, FilesInUnicodeFormsReadAsAnsi) {
  const std::string utf8 = "\xEF\xBB\xBF[Main]\r\nname=Jos\xC3\xA9\r\n";
  std::string utf16 = "\xFF\xFE";
  for (char c : std::string("[Main]\r\nname=Jos")) utf16 += std::string(1, c) + std::string(1, '\0');
  utf16 += std::string("\xE9\0\r\0\n\0", 6);
  for (const std::string& bytes : {utf8, utf16}) {
    WriteFile(bytes);
    IDispatch* o = Open();
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(Get(o, u"Main", u"name"), u"Jos\u00E9");
    o->Release();
  }
}

}  // namespace
