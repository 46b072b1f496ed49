// The dictionary class as page script of a real container sees it: a store
// of its own over a dictionary file, the process settings, the loader
// definitions and the shared language store.
#include "tests/htmlhost/container_fixture.h"

#include "core/list.h"
#include "core/proplist.h"
#include "startup/dict.h"
#include "htmlhost/members/dictionary_object.h"
#include "startup/macros.h"
#include "startup/settings.h"

#include <fstream>
#include <string>

namespace {

// Tabs give the depth, and a key's full name joins the levels with dots, as in
// application.publisher.name. The entries under values each stand for one reading rule: prefix,
// sign, fraction, empty text or a word.
const char kDictionary[] =
    "application\r\n"
    "\tname: Hello\r\n"
    "\tversion: 1.2\r\n"
    "\tpublisher\r\n"
    "\t\tname: Acme\r\n"
    "values\r\n"
    "\tyes: Yes\r\n"
    "\toff: Off\r\n"
    "\tunchecked: unchecked\r\n"
    "\tempty:\r\n"
    "\tnegativehex: -0x10\r\n"
    "\toctal: 010\r\n"
    "\treal: 3.9\r\n"
    "\tdecimal: -42\r\n"
    "\txhex: X1f\r\n";

// The package section has two entries, but page script is meant to see only compress; the password
// is the one that stays hidden.
const char kSettings[] =
    "log\r\n"
    "\tenable: 1\r\n"
    "package\r\n"
    "\tpassword: top secret\r\n"
    "\tcompress: 1\r\n";

// Holds a process settings store next to the page, so tests can compare what script sees with what
// the native store contains.
class DictionaryObjectTest : public BrowserContainerTest {
 protected:
  void SetUp() override {
    BrowserContainerTest::SetUp();
    // The settings as start-up parses them.
    WriteFile("settings.def", kSettings);
    settings_ = ParseSkiffDictionary(nullptr, (dir_ + "/settings.def").c_str(), nullptr, nullptr, FALSE);
    ASSERT_NE(settings_, nullptr);
    // The process only points at the store; the fixture still owns it and releases it in TearDown.
    SetProcessDefinitionStore(settings_);
  }
  // The browser goes first, because page objects may still use the settings. The process pointer
  // is cleared before the store is released, so it never points at freed memory.
  void TearDown() override {
    BrowserContainerTest::TearDown();
    SetProcessDefinitionStore(nullptr);
    ReleaseDefinitionStore(settings_);
    ResetDefinitionState();
  }
  // Binary mode keeps the \r\n line ends exactly as the test wrote them.
  void WriteFile(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
  }
  // A page whose script runs the body with `dir` set to the test folder and
  // leaves its answers in the global `trace`.
  HWND Page(const std::string& body) {
    // show puts the type before the value, so the text 1 and the number 1 differ as string:1 and
    // number:1. fails gives the error number of a call that throws. trace is set last, so a script
    // that throws halfway leaves it unset.
    return Open("<html><QOR:Initialize /><body><script>\nvar dir = '" + dir_ + "', r = [];\n"
                "function show(v) { return v === null ? 'null' : (typeof v) + ':' + v; }\n"
                "function fails(f) { try { f(); return 'ran'; } catch (e) { return e.number; } }\n" +
                body + "\nvar trace = r.join(',');\n</script></body></html>");
  }
  // Reads the native store directly, past the script object and its rule about the password. The
  // found flag tells a missing key from one that is there; the text belongs to the store.
  static const char* StoreValue(LLListHolder* store, const char* key) {
    LONG found = 0;
    void* value = PropListGetValue(store, nullptr, key, nullptr, &found);
    return found ? static_cast<const char*>(value) : nullptr;
  }

  LLListHolder* settings_ = nullptr;
};

TEST_F(DictionaryObjectTest, ReadsAFileStore) {
  WriteFile("d.def", kDictionary);
  // A fallback is used only for a missing key, and it goes through the same reading as a stored
  // value: 'NONE' gives false and '0x10' gives 16. Without a fallback a missing key is null. Off
  // reads as true because it is not among the words that mean false, and X1f is hexadecimal even
  // without a leading zero, so 31.
  HWND w = Page(
      "var d = new QORDictionary(dir + '/d.def');\n"
      "r.push(d.Success, show(d.Get('application.name')), show(d.Get('application.missing')));\n"
      "r.push(show(d.Get('application.missing', 'fallback')), show(d.Get('application.name', 'fallback')));\n"
      "r.push(show(d.GetBoolean('values.yes')), show(d.GetBoolean('values.off')));\n"
      "r.push(show(d.GetBoolean('values.unchecked')), show(d.GetBoolean('values.empty')));\n"
      "r.push(show(d.GetBoolean('values.missing')), show(d.GetBoolean('values.missing', 'NONE')));\n"
      "r.push(show(d.GetNumber('values.negativehex')), show(d.GetNumber('values.octal')));\n"
      "r.push(show(d.GetNumber('values.real')), show(d.GetNumber('values.decimal')));\n"
      "r.push(show(d.GetNumber('values.xhex')), show(d.GetNumber('values.missing', '0x10')));\n"
      "r.push(show(d.GetNumber('application.version')));\n");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(Global(w, u"trace"),
            "true,string:Hello,null,string:fallback,string:Hello,boolean:true,boolean:true,boolean:false,"
            "boolean:false,null,boolean:false,number:-16,number:8,number:3.9,number:-42,number:31,number:16,"
            "number:1.2");
}

TEST_F(DictionaryObjectTest, EnumeratesSetsAndDeletes) {
  WriteFile("d.def", kDictionary);
  // The second argument of Enum is either the recursion flag or a pattern with the flag after it.
  // A leading '-' keeps what does not match, and a pattern may stand in double quotes.
  HWND w = Page(
      "var d = new QORDictionary(dir + '/d.def');\n"
      "function keys(a) { var k = []; for (var i = 0; i < a.length; ++i) k.push(a[i][0] + '=' + a[i][1]);"
      " return k.join('|'); }\n"
      "r.push(keys(d.Enum('application')));\n"
      "r.push(keys(d.Enum('application', true)));\n"
      "r.push(keys(d.Enum('application', '*.name', true)));\n"
      "r.push(keys(d.Enum('application', '-*.version', false)));\n"
      "r.push(keys(d.Enum('application', '\"*.version\"', false)));\n"
      "r.push(d.Enum('nosuchsection').length);\n"
      "r.push(d.Set('a.b', 1), show(d.Get('a.b')));\n"
      "r.push(d.Set('a.b', 'two'), show(d.Get('a.b')));\n"
      "r.push(d.Delete('a.b'), show(d.Get('a.b')), d.Delete('a.b'));\n"
      "r.push(d.Delete('application'), show(d.Get('application.name')));\n");
  ASSERT_NE(w, nullptr);
  // Entries come sorted by name, not in file order: publisher precedes version. Numbers are stored
  // as text, so Set with 1 reads back as string:1. Delete answers 1 for an existing entry and 0
  // the second time. It removes only the named entry: deleting application answers 1, yet
  // application.name is still there.
  EXPECT_EQ(Global(w, u"trace"),
            "application.name=Hello|application.publisher=|application.version=1.2,"
            "application.name=Hello|application.publisher=|application.publisher.name=Acme|"
            "application.version=1.2,"
            "application.name=Hello|application.publisher.name=Acme,"
            "application.name=Hello|application.publisher=,"
            "application.version=1.2,"
            "0,1,string:1,1,string:two,1,null,0,1,string:Hello");
}

TEST_F(DictionaryObjectTest, CallFormsAndMissingFiles) {
  WriteFile("d.def", kDictionary);
  // An object whose file is missing still exists, with Success false. Its reads give null even
  // when a fallback is passed, Set answers 0 and Enum is empty, until a Load succeeds and answers
  // 1.
  HWND w = Page(
      "r.push(fails(function () { new QORDictionary(); }));\n"
      "r.push(fails(function () { new QORDictionary('a', 'b'); }));\n"
      "var d = new QORDictionary(dir + '/missing.def');\n"
      "r.push(d.Success, show(d.Get('application.name', 'x')), show(d.GetNumber('x', 5)), d.Set('a.b', 1));\n"
      "r.push(d.Enum('application').length, d.Load(dir + '/missing.def'), d.Load(dir + '/d.def'));\n"
      "r.push(show(d.Get('application.name')));\n"
      "r.push(fails(function () { d.Get(); }), fails(function () { d.Set('a'); }));\n"
      "r.push(fails(function () { d.Enum('a', 'b', true, 4); }));\n");
  ASSERT_NE(w, nullptr);
  // -2147352562 is 0x8002000E, DISP_E_BADPARAMCOUNT, raised for too few and too many arguments
  // alike, by the constructor as well as by members.
  EXPECT_EQ(Global(w, u"trace"), "-2147352562,-2147352562,false,null,null,0,0,0,1,string:Hello,"
                                 "-2147352562,-2147352562,-2147352562");
}

// A source or a Load path is a path like any other from script: its
// variables are expanded before the file is opened.
TEST_F(DictionaryObjectTest, PathsGoThroughThePathMapping) {
  WriteFile("d.def", kDictionary);
  SetMacroVariable("!%dictionaryfolder%", dir_.c_str());
  // A failed constructor does not spoil the object: e loads the file afterwards. The path of 2049
  // characters is refused by both the constructor and Load.
  HWND w = Page(
      "var d = new QORDictionary('%dictionaryfolder%/d.def');\n"
      "r.push(d.Success, show(d.Get('application.name')));\n"
      "var e = new QORDictionary('nothing');\n"
      "r.push(e.Success, e.Load('%dictionaryfolder%/d.def'), show(e.Get('application.publisher.name')));\n"
      "var long = ''; while (long.length < 2049) long += 'a';\n"
      "r.push(new QORDictionary(long).Success, e.Load(long));\n");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(Global(w, u"trace"), "true,string:Hello,false,1,string:Acme,false,0");
  SetMacroVariable("!%dictionaryfolder%", "");
}

TEST_F(DictionaryObjectTest, ProcessSettingsAreSharedAndKeepTheirSecret) {
  // The name of the shared store is matched without regard to case. Script gets null or its own
  // fallback for the password, its Set answers 0, and Enum lists one of the two package entries.
  // The collection drops the first object, so custom.key can be read again only because it went
  // into the shared store.
  HWND w = Page(
      "var s = new QORDictionary('@system.qorhs');\n"
      "r.push(s.Success, show(s.Get('log.enable')), show(s.Get('log.missing')));\n"
      "r.push(show(s.Get('package.password')), show(s.Get('package.password', 'none')));\n"
      "r.push(s.Set('package.password', 'changed'), s.Enum('package').length, s.Enum('package')[0][0]);\n"
      "r.push(s.Set('custom.key', 'seen'));\n"
      "s = null; Duktape.gc();\n"
      "var again = new QORDictionary('@SYSTEM.QORHS');\n"
      "r.push(show(again.Get('custom.key')), show(again.GetBoolean('log.enable')));\n");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(Global(w, u"trace"),
            "true,string:1,null,null,string:none,0,1,package.compress,1,string:seen,boolean:true");
  // The settings kept their password and hold what script set, after the
  // page's objects are gone.
  StopBrowser();
  // Read natively, the password is intact: null was what script was shown, not what the store
  // holds.
  EXPECT_STREQ(StoreValue(settings_, "package.password"), "top secret");
  EXPECT_STREQ(StoreValue(settings_, "custom.key"), "seen");
  EXPECT_STREQ(StoreValue(settings_, "log.enable"), "1");
}

TEST_F(DictionaryObjectTest, LoaderAndLanguageStores) {
  WriteFile("loader.def", "loader\r\n\tpage: start.html\r\n");
  LLListHolder* loader = ParseSkiffDictionary(nullptr, (dir_ + "/loader.def").c_str(), nullptr, nullptr, FALSE);
  ASSERT_NE(loader, nullptr);
  // The process borrows the store; the test keeps ownership and has to take the pointer back
  // before releasing it.
  QORHSProcess()->loaderDefinitions = loader;
  WriteFile("lang.def", "strings\r\n\thello: Ola\r\n");
  // A file name before @system.language loads that file into the shared language store. The
  // attempt with nolang.def fails and leaves the store alone: after all three objects are
  // collected, a new one still finds the entry that t had set.
  HWND w = Page(
      "var l = new QORDictionary('@system.loader');\n"
      "r.push(l.Success, show(l.Get('loader.page')));\n"
      "var t = new QORDictionary(dir + '/lang.def@system.language');\n"
      "r.push(t.Success, show(t.Get('strings.hello')), t.Set('strings.bye', 'Tchau'));\n"
      "var bad = new QORDictionary(dir + '/nolang.def@system.language');\n"
      "r.push(bad.Success);\n"
      "l = null; t = null; bad = null; Duktape.gc();\n"
      "var same = new QORDictionary('@system.language');\n"
      "r.push(same.Success, show(same.Get('strings.bye')));\n");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(Global(w, u"trace"), "true,string:start.html,true,string:Ola,1,false,true,string:Tchau");
  StopBrowser();
  // Still readable with the browser stopped, so the script object did not release a store it had
  // only borrowed.
  EXPECT_STREQ(StoreValue(loader, "loader.page"), "start.html");
  EXPECT_STREQ(StoreValue(SharedDefinitionStore(), "strings.hello"), "Ola");
  // Taken back before the release, so the process never holds a freed store.
  QORHSProcess()->loaderDefinitions = nullptr;
  ReleaseDefinitionStore(loader);
}

// GetNumber and GetBoolean rules on their own, including the ends of the ranges.
TEST(DictionaryReading, NumbersAndBooleans) {
  // The text decides the type. Plain decimals are VT_I4, a 0 or x prefix gives VT_UI4 unless a
  // sign stands before it, and a fraction gives VT_R8. -0x80000000 is the lowest value VT_I4 can
  // hold, so -0xFFFFFFFF becomes VT_R8. Octal reading stops at the first wrong digit, so 09 is 0.
  struct Case {
    const char* text;
    VARTYPE type;
    double value;
  } cases[] = {{"-0x10", VT_I4, -16},     {"010", VT_UI4, 8},           {"3.9", VT_R8, 3.9},
               {"+7", VT_I4, 7},          {"0xFFFFFFFF", VT_UI4, 4294967295.0}, {"-0x80000000", VT_I4, -2147483648.0},
               {"-0xFFFFFFFF", VT_R8, -4294967295.0}, {"x", VT_UI4, 0}, {"", VT_I4, 0}, {"abc", VT_I4, 0},
               {"-.5", VT_R8, -0.5},      {"09", VT_UI4, 0}};
  for (const Case& c : cases) {
    VARIANT v;
    QORDictionaryReadNumber(c.text, &v);
    EXPECT_EQ(v.vt, c.type) << c.text;
    // A double holds each 32-bit integer exactly, so one comparison serves all three types.
    double got = v.vt == VT_R8 ? v.dblVal : v.vt == VT_UI4 ? static_cast<double>(v.ulVal) : v.lVal;
    EXPECT_EQ(got, c.value) << c.text;
  }
  // Words count as a whole and in any case: no is false, but nope in the next list is true.
  for (const char* f : {"", "0", "-", "no", "Negative", "NONE", "disabled", "False", "uncheck", "UNCHECKED"})
    EXPECT_FALSE(QORDictionaryReadBoolean(f)) << f;
  // Only a single 0 or a single minus sign is false; doubled, as 00 or --, they are ordinary text
  // and read as true.
  for (const char* t : {"Yes", "Off", "1", "true", "00", "--", "nope"}) EXPECT_TRUE(QORDictionaryReadBoolean(t)) << t;
}

}  // namespace
