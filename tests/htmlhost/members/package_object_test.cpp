// The package class as page script of a real container sees it: creating,
// reopening and reading packages of every flag combination, the members'
// result codes, extraction with its events, and the page's package constants.
#include "tests/htmlhost/container_fixture.h"

#include "package/package.h"
#include "package/vfstable.h"
#include "htmlhost/members/package_object.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Each test loads a page whose script drives package objects and joins their answers into one
// string, which is then compared with a literal, so a wrong code shows at its own place in the
// list. The fixture supplies the page frame, the source files and byte-exact file access for
// checking results on disk. Scripts normally run while the page loads; where event handlers must
// fire, the page only prepares its objects and a second script runs once it is up. One test
// installs a process-wide application package, so tear-down has to work out who still owns it.
class PackageObjectTest : public BrowserContainerTest {
 protected:
  // The base set-up runs first, since dir_ is used right after it. Tests depend on these exact
  // texts: "from a file" is 11 bytes, "top" 3 and "deep" 4, and all three go into the size total
  // that the round-trip test expects.
  void SetUp() override {
    BrowserContainerTest::SetUp();
    // One call makes both levels, so the recursive AddFolder has a file directly in the folder and
    // one a level below.
    fs::create_directories(dir_ + "/tree/sub");
    WriteFile("source.txt", "from a file");
    WriteFile("tree/top.txt", "top");
    WriteFile("tree/sub/deep.txt", "deep");
  }
  // Ownership is settled before the base tear-down, because the comparison needs the global as the
  // test left it. A package that was created but never installed, for example after a failed
  // assertion, is still owned here and is deleted at the end, once the global no longer refers to
  // anything.
  void TearDown() override {
    // The host closes and frees the application package when it stops.
    if (application_ != nullptr && QORGetApplicationPackage() == application_) application_ = nullptr;
    BrowserContainerTest::TearDown();
    QORSetApplicationPackage(nullptr);
    if (application_ != nullptr) QORPackageFile::Delete(application_);
  }
  // Binary mode keeps the byte counts exact. The stream is a temporary, so the file is flushed and
  // closed before the function returns and script can read it at once.
  void WriteFile(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
  }
  // A missing file reads as an empty string, just like an empty one. Tests that need to tell them
  // apart check fs::exists or assert that the text is not empty.
  std::string ReadFile(const std::string& name) {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // A page whose script runs the body with `dir` set to the test folder and
  // leaves its answers in the global `trace`.
  HWND Page(const std::string& body) {
    // The path goes into a single-quoted script literal without escaping, so dir_ must hold no
    // quote or backslash. In the answers, code() gives pairs such as "false/105", and fails()
    // gives the number of the thrown error or "ran" if nothing was thrown. If the body itself
    // throws, the assignment to trace is not reached.
    return Open("<html><QOR:Initialize /><body><script>\nvar dir = '" + dir_ + "', r = [];\n"
                "function fails(f) { try { f(); return 'ran'; } catch (e) { return e.number; } }\n"
                "function code(x) { return x.Success + '/' + x.ErrorCode; }\n" +
                body + "\nvar trace = r.join(',');\n</script></body></html>");
  }

  // Set only by the application package test; null means tear-down has nothing to free.
  QORPackageFile* application_ = nullptr;
};

// Each combination is written through one object and read back through a second one, so the
// answers come from the file and not from state kept by the writer. The wrong password is tried
// first: if it opens the package, the right one then finds it already open and answers 105.
TEST_F(PackageObjectTest, EveryFlagCombinationRoundTrips) {
  // In the raw literal, a doubled backslash reaches script as two characters and becomes one
  // there. The flags are masked with 14, which is 2 + 4 + 8, so only the three flags under test
  // are compared.
  HWND w = Page(R"(
var combos = [0, QORPKG_COMPRESS, QORPKG_ENCRYPT, QORPKG_TAGGED, QORPKG_COMPRESS | QORPKG_ENCRYPT,
              QORPKG_COMPRESS | QORPKG_TAGGED, QORPKG_ENCRYPT | QORPKG_TAGGED,
              QORPKG_COMPRESS | QORPKG_ENCRYPT | QORPKG_TAGGED];
for (var i = 0; i < combos.length; ++i) {
  var path = dir + '/p' + combos[i] + '.pkg';
  var p = new QORPackage(path);
  var s = [code(p.Create('secret', combos[i]))];
  s.push(code(p.AddData('\\data\\one.txt', QORPKG_CONTENT_TYPE_FILE, 'hello ' + i)));
  s.push(code(p.AddData('\\data\\empty', QORPKG_CONTENT_TYPE_FOLDER, '')));
  s.push(code(p.AddFile('\\files\\source.txt', dir + '/source.txt')));
  s.push(code(p.AddFolder('\\tree', dir + '/tree', '*', QORPKG_FOLDER_RECURSIVE)));
  s.push(code(p.SetCustom('custom ' + i)), code(p.Close()));
  var q = new QORPackage(path);
  s.push(code(q.Open('wrong')), code(q.Open('secret')));
  var info = q.GetInfo();
  s.push(info.Type, info.Flags & 14, info.Custom, info.FilesCount, info.FilesSize, info.FullPath == path);
  var one = q.GetData('\\data\\one.txt');
  s.push(code(one), one.Content, one.ContentLenght);
  s.push(q.GetData('\\files\\source.txt').Content, q.Get('\\tree\\top.txt').Content);
  s.push(q.GetData('\\tree\\sub\\deep.txt').Content, code(q.GetData('\\data\\missing.txt')));
  s.push(code(q.Close()));
  r.push(s.join(' '));
}
)");
  ASSERT_NE(w, nullptr);
  const std::string trace = Global(w, u"trace");
  // Must keep the order of the script's combos array: the loop below pairs the two by index.
  const int combos[] = {0, 2, 4, 8, 6, 10, 12, 14};
  std::string expected;
  for (int i = 0; i < 8; ++i) {
    // The index appears in both the custom text and the content of one.txt. "hello " plus one
    // digit is 7 bytes, so the fixed length 7 and total 25 hold only while there are at most ten
    // combinations. For i = 2 the flags are 4, so the part after the seven successes starts
    // "false/2 true/0 1 4 custom 2 4 25".
    const std::string n = std::to_string(i);
    // 4 files: one.txt (7 bytes), source.txt (11), top.txt (3), deep.txt (4).
    // Without encipherment any password opens the package.
    expected += (i ? "," : "") + std::string("true/0 true/0 true/0 true/0 true/0 true/0 true/0 ") +
                (combos[i] & 4 ? "false/2 true/0" : "true/0 false/105") + " 1 " + std::to_string(combos[i]) + " custom " + n + " 4 25 true true/0 hello " + n +
                " 7 from a file top deep false/104 true/0";
  }
  EXPECT_EQ(trace, expected);
}

// One object is taken through its states in order: nothing open, created, closed again. The same
// member can therefore appear more than once with different codes, and moving a call changes what
// it should answer.
TEST_F(PackageObjectTest, ResultCodesOfTheMembers) {
  // The string is grown to 65 characters and then cut by one, which pins the limit of the custom
  // text: 65 is refused with 107 and 64 is stored whole.
  HWND w = Page(R"(
r.push(fails(function () { new QORPackage(); }), fails(function () { new QORPackage('a', 'b'); }));
var p = new QORPackage(dir + '/codes.pkg');
r.push(code(p.GetInfo()), code(p.Close()), code(p.AddData('\\x', '1', 'x')), code(p.Extract(dir)));
r.push(code(p.SetPassword('a', 'b')), code(p.GetContent()), typeof p.onextracterror);
r.push(code(p.Create(QORPKG_TAGGED)), code(p.Create(0)), code(p.Open('')), code(p.SetPassword('a', 'b')));
var long = ''; while (long.length < 65) long += 'x';
r.push(code(p.SetCustom(long)), code(p.SetCustom(long.substr(1))), p.GetInfo().Custom.length);
r.push(code(p.SetContent('body')), code(p.GetContent()), code(p.AddData('\\x', '2', 'x')));
r.push(code(p.AddFile('\\f.txt', dir + '/nosuchfile.txt')), code(p.Change('\\x', dir + '/nosuchfile.txt', '')));
r.push(fails(function () { p.AddData('\\x', '1'); }), fails(function () { p.Extract(1, 2, 3, 4, 5, 6); }));
r.push(code(p.Close()), code(p.GetInfo()));
)");
  ASSERT_NE(w, nullptr);
  // The number -2147352562 is DISP_E_BADPARAMCOUNT, thrown as a script error, while the other
  // failures come back as result objects. GetInfo, Close, AddData, Extract and GetContent answer
  // 309 with nothing open. SetPassword answers 2 before the package is created and 309 after.
  // SetContent and GetContent answer 502 here because the package is not a single one.
  EXPECT_EQ(Global(w, u"trace"),
            "-2147352562,-2147352562,false/309,false/309,false/309,false/309,false/2,false/309,undefined,"
            "true/0,false/105,false/105,false/309,false/107,true/0,64,false/502,false/502,false/2,false/2,false/2,"
            "-2147352562,-2147352562,true/0,false/309");
}

// The third argument of Change decides how the second is read: with 'directcontent' it is the new
// content itself, otherwise it names a file to read. That is why \a.html becomes "changed" and
// \c.html takes the text of source.txt.
TEST_F(PackageObjectTest, RemoveChangeAndSinglePackages) {
  // Removing an item that exists lowers FilesCount by one, and removing one that does not still
  // answers success. For the single package the roles turn round: SetContent and GetContent work,
  // while Remove and Change answer 502.
  HWND w = Page(R"(
var p = new QORPackage(dir + '/items.pkg');
p.Create(QORPKG_COMPRESS | QORPKG_TAGGED);
p.AddData('\\a.html', '1', '<p>a</p>'); p.AddData('\\b.txt', '1', 'b'); p.AddData('\\c.html', '1', '<p>c</p>');
var before = p.GetInfo().FilesCount;
r.push(code(p.Remove('\\b.txt', '')), before - p.GetInfo().FilesCount, code(p.GetData('\\b.txt')));
r.push(code(p.RemoveData('\\nothere.txt', '')));
r.push(code(p.Change('\\a.html', 'changed', 'directcontent')), p.GetData('\\a.html').Content);
r.push(code(p.ChangeData('\\c.html', dir + '/source.txt', '')), p.GetData('\\c.html').Content);
var wide = p.GetData('\\a.html', 'utf-16');
r.push(typeof wide.Content, wide.Content, wide.ContentLenght > 0);
r.push(code(p.Extract(dir + '/html', '*.html')), p.GetData('*.html').Content);
r.push(code(p.Close()));
var s = new QORPackage(dir + '/single.pkg');
r.push(code(s.Create(QORPKG_TYPE_SINGLE, 'pw', QORPKG_ENCRYPT)), code(s.SetContent('single body')));
r.push(code(s.Remove('\\x', '')), code(s.Change('\\x', 'y', 'directcontent')), code(s.Close()));
var t = new QORPackage(dir + '/single.pkg');
r.push(code(t.Open('pw')), t.GetInfo().Type, t.GetContent().Content, t.GetContent('utf-16').Content);
)");
  ASSERT_NE(w, nullptr);
  // The wildcard read matches both html items and answers with the content of \c.html. The utf-16
  // reads still give script ordinary strings with the same text.
  EXPECT_EQ(Global(w, u"trace"),
            "true/0,1,false/104,true/0,true/0,changed,true/0,from a file,string,changed,true,true/0,from a file,true/0,"
            "true/0,true/0,false/502,false/502,true/0,true/0,0,single body,single body");
  // The files on disk show that extraction used the changed contents, and that the pattern was
  // applied.
  EXPECT_EQ(ReadFile("html/a.html"), "changed");
  EXPECT_EQ(ReadFile("html/c.html"), "from a file");
  EXPECT_FALSE(fs::exists(dir_ + "/html/b.txt"));
}

// The file is compared byte for byte around a session in which every add fails, so opening and
// closing with no successful change must not rewrite it either.
TEST_F(PackageObjectTest, FailedAddLeavesThePackageFileAsItWas) {
  HWND w = Page(R"(
var p = new QORPackage(dir + '/kept.pkg');
p.Create('pw', QORPKG_ENCRYPT | QORPKG_TAGGED); p.AddData('\\k.txt', '1', 'kept'); r.push(code(p.Close()));
)");
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(Global(w, u"trace"), "true/0");
  const std::string before = ReadFile("kept.pkg");
  // ReadFile gives an empty string for a missing file, so without this check the final comparison
  // could pass with no package at all.
  ASSERT_FALSE(before.empty());
  // The three adds fail for different reasons: a source file that does not exist, a colon in the
  // item name, and a source folder that does not exist.
  EXPECT_EQ(RunAndRead(w, uR"(
var q = new QORPackage(dir + '/kept.pkg'); var t = [code(q.Open('pw'))];
t.push(code(q.AddFile('\\f.txt', dir + '/nosuchfile.txt')), code(q.AddData('\\bad\\na:me', '1', 'x')));
t.push(code(q.AddFolder('\\t', dir + '/nosuchfolder', '*', 1)), code(q.Close()));
__r = t.join(',');
)"),
            "true/0,false/2,false/2,false/2,true/0");
  EXPECT_EQ(ReadFile("kept.pkg"), before);
}

// The item that climbs out of the target lies between two ordinary ones, so the presence of
// ok2.txt tells whether the walk went on after the error. Each extraction has a folder of its own
// to keep the outcomes apart.
TEST_F(PackageObjectTest, ExtractionEventsAndItemsThatLeaveTheTarget) {
  // The events array is a page global because handlers set by the later script add to it. The
  // order of the three adds matters to the checks on ok2.txt.
  HWND w = Page(R"(
var p = new QORPackage(dir + '/events.pkg');
p.Create(QORPKG_TAGGED);
p.AddData('\\ok1.txt', '1', 'one'); p.AddData('\\..\\evil.txt', '1', 'evil'); p.AddData('\\ok2.txt', '1', 'two');
p.Close(); p.Open('');
var events = [];
)");
  ASSERT_NE(w, nullptr);
  // Handlers are called once the page is up.
  EXPECT_EQ(RunAndRead(w, uR"(
r = [code(p.Extract(dir + '/stop'))];
p.onextracterror = function (a) { events.push(a[0] + ':' + a[2] + ':' + (a[3] === p)); return true; };
r.push(typeof p.onextracterror);
r.push(code(p.Extract(dir + '/goon')));
p.onextracterror = function (a) { events.push('no ' + a[0]); return false; };
r.push(code(p.Extract(dir + '/refused')));
r.push(events.join('|'));
// A handler given before the package is opened is the opened package's handler.
var later = new QORPackage(dir + '/events.pkg');
later.onextracterror = function (a) { events.push('later ' + a[0]); return QORACTION_CONTINUE; };
r.push(code(later.Open('')), code(later.Extract(dir + '/later')), events[events.length - 1]);
__r = r.join(',');
)"),
            "true/0,function,true/0,true/0,19:\\..\\evil.txt:true|no 19,true/0,true/0,later 19");
  // The walks that stopped at the item leaving the target had written
  // ok1.txt before it: a wildcard extraction that wrote anything succeeded.
  EXPECT_EQ(ReadFile("later/ok2.txt"), "two");
  // Without a handler the walk stops at the error. Returning true or QORACTION_CONTINUE from the
  // handler carries it on to ok2.txt, and returning false stops it again.
  EXPECT_EQ(ReadFile("stop/ok1.txt"), "one");
  EXPECT_FALSE(fs::exists(dir_ + "/stop/ok2.txt"));
  EXPECT_EQ(ReadFile("goon/ok1.txt"), "one");
  EXPECT_EQ(ReadFile("goon/ok2.txt"), "two");
  EXPECT_FALSE(fs::exists(dir_ + "/refused/ok2.txt"));
  // From dir_/stop or its siblings, the item's path would land exactly here. The next check makes
  // sure it was not written inside the target under its bare name instead.
  EXPECT_FALSE(fs::exists(dir_ + "/evil.txt"));
  EXPECT_FALSE(fs::exists(dir_ + "/goon/evil.txt"));
}

// Extraction into another package is allowed only with the application package as target: giving
// the package itself answers 501. The extracted item then appears among the virtual files under
// the base path.
TEST_F(PackageObjectTest, ApplicationPackageAndVirtualFiles) {
  // Created and filled before the page opens, because the page's script opens it during loading.
  // The length 13 counts the characters of the content without the terminating zero.
  application_ = QORPackageCreate(QORPKG_TAGGED, (dir_ + "/app.pkg").c_str(), QORPKG_TYPE_MULTIPLE, "");
  ASSERT_NE(application_, nullptr);
  ASSERT_TRUE(QORPackageAddData(application_, "\\index.html", "1", "<html></html>", 13));
  QORSetApplicationPackage(application_);
  QORSetVFSBasePath("C:\\vfsbase");
  HWND w = Page(R"(
var app = new QORPackage('');
r.push(code(app.Open('')));
var other = new QORPackage(dir + '/other.pkg');
other.Create(QORPKG_TAGGED); other.AddData('\\lib\\util.js', '1', 'var util = 1;');
r.push(code(other.Extract(other, 'mounted\\util.js', '*util.js', 0, 0)));
r.push(code(other.Extract(app, 'mounted\\util.js', '*util.js', 0, 0)));
r.push(code(other.Extract(app, '..\\outside.js', '*util.js', 0, 0)));
r.push(code(app.Close()));
)");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(Global(w, u"trace"), "true/0,false/501,true/0,false/3,true/0");
  // The key is the base path joined with the name given to Extract. For "..\outside.js" the same
  // joining would give C:\outside.js, so that is where the refused item is looked for.
  EXPECT_TRUE(QORVirtualFiles()->Contains("C:\\vfsbase\\mounted\\util.js"));
  EXPECT_FALSE(QORVirtualFiles()->Contains("C:\\outside.js"));
  // Closing the application package wipes its body and keeps the record.
  EXPECT_EQ(QORGetApplicationPackage(), application_);
  EXPECT_EQ(application_->size, 0u);
  // The virtual file table and its base path are global and tear-down does not reset them, so they
  // are cleared here for later tests.
  QORVirtualFiles()->Clear();
  QORSetVFSBasePath("");
}

// Every package constant of the page with its type and value, as script sees them.
TEST_F(PackageObjectTest, PackageConstantsOfThePage) {
  // Reading through this[...] gives undefined for a missing constant instead of throwing, so one
  // missing name spoils only its own entry.
  HWND w = Page(R"(
var names = ['TYPE_SINGLE', 'TYPE_MULTIPLE', 'COMPRESS', 'ENCRYPT', 'TAGGED', 'ENSUREQORRULES',
  'CONTENT_TYPE_FOLDER', 'CONTENT_TYPE_FILE', 'FOLDER_RECURSIVE', 'EXTRACT_EXECUTE', 'EXTRACT_ROOT',
  'EXTRACT_RAW_VFS', 'EXTRACT_ERROR_NOERROR', 'EXTRACT_ERROR_OPENTAG', 'EXTRACT_ERROR_CLOSETAG',
  'EXTRACT_ERROR_RELATIVEPATH', 'EXTRACT_ERROR_PARSEDIRECTIVES', 'EXTRACT_ERROR_CREATEFOLDER',
  'EXTRACT_ERROR_CONTENTLENGTH', 'EXTRACT_ERROR_ALLOCATEMEMORY', 'EXTRACT_ERROR_READDATA',
  'EXTRACT_ERROR_PREPAREDATA', 'EXTRACT_ERROR_SKIPDATA', 'EXTRACT_ERROR_WRITEDATA',
  'EXTRACT_ERROR_LOCATEREFERENCE', 'EXTRACT_ERROR_OPENREFERENCEDATA', 'EXTRACT_ERROR_READREFERENCEDATA',
  'EXTRACT_ERROR_PARSEREFERENCE', 'EXTRACT_ERROR_INVALIDTARGETFILE', 'EXTRACT_ERROR_INVALIDFILE',
  'EXTRACT_ERROR_UNABLETOEXECUTE', 'EXTRACT_ERROR_CREATEFILE'];
for (var i = 0; i < names.length; ++i) {
  var v = this['QORPKG_' + names[i]];
  r.push(names[i] + '=' + (typeof v) + ':' + v);
}
)");
  ASSERT_NE(w, nullptr);
  // The two content types are strings while the rest are numbers, and script that compares
  // strictly sees the difference. ENSUREQORRULES is 0x20000000, a single bit well above the other
  // flags. CREATEFILE, 19, is the code the extraction handlers receive for the item that leaves
  // the target.
  EXPECT_EQ(Global(w, u"trace"),
            "TYPE_SINGLE=number:0,TYPE_MULTIPLE=number:1,COMPRESS=number:2,ENCRYPT=number:4,TAGGED=number:8,"
            "ENSUREQORRULES=number:536870912,CONTENT_TYPE_FOLDER=string:0,CONTENT_TYPE_FILE=string:1,"
            "FOLDER_RECURSIVE=number:1,EXTRACT_EXECUTE=number:1,EXTRACT_ROOT=number:2,EXTRACT_RAW_VFS=number:4,"
            "EXTRACT_ERROR_NOERROR=number:0,EXTRACT_ERROR_OPENTAG=number:1,EXTRACT_ERROR_CLOSETAG=number:2,"
            "EXTRACT_ERROR_RELATIVEPATH=number:3,EXTRACT_ERROR_PARSEDIRECTIVES=number:4,"
            "EXTRACT_ERROR_CREATEFOLDER=number:5,EXTRACT_ERROR_CONTENTLENGTH=number:6,"
            "EXTRACT_ERROR_ALLOCATEMEMORY=number:7,EXTRACT_ERROR_READDATA=number:8,"
            "EXTRACT_ERROR_PREPAREDATA=number:9,EXTRACT_ERROR_SKIPDATA=number:10,"
            "EXTRACT_ERROR_WRITEDATA=number:11,EXTRACT_ERROR_LOCATEREFERENCE=number:12,"
            "EXTRACT_ERROR_OPENREFERENCEDATA=number:13,EXTRACT_ERROR_READREFERENCEDATA=number:14,"
            "EXTRACT_ERROR_PARSEREFERENCE=number:15,EXTRACT_ERROR_INVALIDTARGETFILE=number:16,"
            "EXTRACT_ERROR_INVALIDFILE=number:17,EXTRACT_ERROR_UNABLETOEXECUTE=number:18,"
            "EXTRACT_ERROR_CREATEFILE=number:19");
}

}  // namespace
