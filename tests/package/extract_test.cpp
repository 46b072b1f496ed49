// Package extraction, the item writer and mounting the virtual file system.
#include "package/extract.h"

#include "core/crypto_key.h"
#include "core/file_fakes.h"
#include "core/file.h"
#include "core/list.h"
#include "package/packagekey.h"
#include "package/package.h"
#include "package/vfs.h"
#include "package/vfstable.h"
#include "package/vfsfile.h"

#include <plat/file.h>
#include <plat/heap.h>
#include <plat/user.h>
#include <plat/testing/clock.h>
#include <plat/testing/files.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/fs/fs_fixture.h"

namespace {

// One entry for Make. The path may carry directives after the name, such as ":file(unpack)", and
// data may be the binary image of another package.
struct Item {
  std::string path;
  std::string data;  // files only
  bool folder = false;
};


// Records the extract-error events and answers from a script of answers.
struct ErrorEvents {
  // The texts are copied into strings, so the record stays usable after the event has returned.
  struct Call {
    DWORD cookie, code;
    std::string destination, item;
  };
  // The event is installed as a plain function pointer without an object, so its record and script
  // are static. They outlive a test and must be cleared in SetUp.
  static std::vector<Call> calls;
  static std::vector<DWORD> answers;
  static std::function<void()> onCall;
  // The call is recorded first, then the hook runs, then the next answer is taken. An exhausted
  // script answers 0, which stops the walk, so a handler cannot keep a failing item going for
  // ever.
  static DWORD Event(DWORD cookie, DWORD code, const char* destination, const char* item, void*) {
    calls.push_back({cookie, code, destination, item});
    // The hook runs before the answer is returned, so it can remove an obstacle in time for the
    // retry that the answer asks for.
    if (onCall) onCall();
    if (answers.empty()) return 0;
    DWORD a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
};
std::vector<ErrorEvents::Call> ErrorEvents::calls;
std::vector<DWORD> ErrorEvents::answers;
std::function<void()> ErrorEvents::onCall;

// Stands in for the page opener and keeps what it was given. It returns no window, so nothing is
// left for a waiting extraction to wait on.
struct PageOpens {
  static std::vector<std::string> html, names;
  static std::vector<DWORD> flags;
  static HWND Open(const char* page, const char* name, DWORD windowFlags) {
    html.push_back(page);
    names.push_back(name);
    flags.push_back(windowFlags);
    return nullptr;
  }
};
std::vector<std::string> PageOpens::html, PageOpens::names;
std::vector<DWORD> PageOpens::flags;

// Password reads this variable at each call, so a test can change the password without installing
// the source again.
const char* g_password = nullptr;
const char* Password() { return g_password; }

// Gives each test an empty virtual file table, recording handlers for errors and pages, and
// packages that are deleted at the end. The table, the handlers and the application package are
// shared by the whole process, so SetUp and TearDown must both reset them.
class ExtractTest : public DriveFixture {
 protected:
  void SetUp() override {
    DriveFixture::SetUp();
    clock_.set_sleep_advances(true);  // the retries of failing file operations take no real time
    QORVirtualFiles()->Clear();
    QORSetVFSBasePath("C:\\QORCVFS\\PID.1");
    QORSetExtractErrorEvent(&ErrorEvents::Event);
    QORSetExtractedPageOpener(&PageOpens::Open);
    ErrorEvents::calls.clear();
    ErrorEvents::answers.clear();
    ErrorEvents::onCall = nullptr;
    PageOpens::html.clear();
    PageOpens::names.clear();
    PageOpens::flags.clear();
    std::filesystem::create_directories(Host("pkg"));
  }
  void TearDown() override {
    // The application package is dropped before the packages are deleted, since a mounted one is
    // in packages_ and the global pointer would otherwise outlive it.
    QORSetApplicationPackage(nullptr);
    for (QORPackageFile* p : packages_) QORPackageFile::Delete(p);
    QORVirtualFiles()->Clear();
    SetPackagePasswordSource(nullptr);
    g_password = nullptr;
    QORSetExtractErrorEvent(nullptr);
    QORSetExtractedPageOpener(nullptr);
    // SetUp installs no program runner, so a test that sets one relies on this line to keep it
    // from the next test.
    QORSetExtractedProgramRunner(nullptr);
    DriveFixture::TearDown();
  }

  // A multiple package held in memory (flags 8: tagged).
  QORPackageFile* Make(const std::vector<Item>& items, DWORD flags = 0, const char* path = "C:\\pkg\\app.pkg") {
    QORPackageFile* p = QORPackageCreate(flags, path, QORPKG_TYPE_MULTIPLE, "");
    EXPECT_NE(p, nullptr);
    // Items are added in list order, which is the order an extraction walks them. Several tests
    // depend on that order to tell what was written before a failure.
    for (const Item& i : items) {
      if (i.folder)
        EXPECT_TRUE(QORPackageAddFolderItem(p, i.path.c_str())) << i.path;
      else
        EXPECT_TRUE(QORPackageAddData(p, i.path.c_str(), "1", i.data.data(), static_cast<DWORD>(i.data.size())))
            << i.path;
    }
    // Clears the mark left by adding items. A test that wants the package written to disk sets
    // dirty again before it calls QORPackageClose.
    p->dirty = 0;
    // The fixture owns the package from here on and TearDown deletes it. Packages that a test
    // creates or opens itself have to be pushed too.
    packages_.push_back(p);
    return p;
  }
  // Appends an untagged file item with any path text (the writer checks names).
  void AddRaw(QORPackageFile* p, const std::string& path, const std::string& data) {
    // The record is a 4-byte length, "1" followed by the path, a 4-byte data length and the data.
    // No tags are written, so this fits only a package made without QORPKG_TAGGED.
    std::string record = "1" + path;
    // The lengths are 32-bit variables because exactly four bytes are written from the address of
    // each.
    uint32_t n = static_cast<uint32_t>(record.size()), m = static_cast<uint32_t>(data.size());
    // Moves to the end of the package, so that the record follows the items already there.
    p->Seek(2, 0);
    ASSERT_TRUE(QORPackageWriteFile(4, p, &n));
    ASSERT_TRUE(QORPackageWriteFile(n, p, record.data()));
    ASSERT_TRUE(QORPackageWriteFile(4, p, &m));
    ASSERT_TRUE(QORPackageWriteFile(m, p, data.data()));
  }
  // The stored image of a package made of items.
  std::string Image(const std::vector<Item>& items, DWORD flags = 0) {
    // Builds the package only to take its bytes, which tests then use as the data of a nested
    // item. The source package stays with the fixture.
    QORPackageFile* p = Make(items, flags);
    DWORD size = 0;
    BYTE* image = QORPackageBuildImage(p, &size);
    EXPECT_NE(image, nullptr);
    // The string is built with the explicit size, as the image is binary and may hold zero bytes.
    // The buffer comes from the process heap and is the caller's to free.
    std::string s(reinterpret_cast<char*>(image), size);
    HeapFree(GetProcessHeap(), 0, image);
    return s;
  }
  std::string Extracted(QORPackageFile* p) {
    return p->extracted ? std::string(reinterpret_cast<char*>(p->extracted), p->extractedSize) : std::string("<none>");
  }
  bool Exists(const std::string& rel) { return std::filesystem::exists(Host(rel)); }

  std::vector<QORPackageFile*> packages_;
  plat::testing::VirtualClock clock_{1000};
  LogCapture log_;
};

TEST_F(ExtractTest, PlainPatternStopsAfterItsItemWhileWildcardSucceedsWithWhatItWrote) {
  QORPackageFile* p = Make({{"\\a.txt", "A"}, {"\\index.html", "<html>"}, {"\\c.txt", "C"}}, QORPKG_TAGGED);
  // A broken tail after the second item: reading the third item fails.
  p->Seek(2, 0);
  // These three bytes stand where the walk expects the next open tag "//{", so the walk fails
  // there and not inside an item.
  ASSERT_TRUE(QORPackageWriteFile(3, p, "XX{"));
  // An arbitrary cursor, set only so that the check below can see it come back unchanged.
  p->position = 7;
  EXPECT_EQ(QORPackageExtract(p, nullptr, nullptr, "C:\\out", "\\index.html", nullptr, "", 0), 0);
  EXPECT_EQ(ReadHost("out/index.html"), "<html>");
  EXPECT_FALSE(Exists("out/a.txt"));
  EXPECT_EQ(p->position, 7u);  // the caller's cursor is restored

  // The walk ends at the broken tag, but a wildcard walk that wrote items
  // succeeded.
  EXPECT_EQ(QORPackageExtract(p, nullptr, nullptr, "C:\\out2\\", "*", nullptr, "", 0), 0);
  EXPECT_EQ(ReadHost("out2/a.txt"), "A");
  EXPECT_EQ(ReadHost("out2/index.html"), "<html>");
  // Only the wildcard run reaches the broken tag. The run for "\index.html" ends at its item, so
  // one message is logged for the two extractions.
  EXPECT_EQ(log_.Count("Unable to read Open TAG"), 1u);
}

TEST_F(ExtractTest, WildcardWalkSucceedsOnceAnItemIsWrittenAndTheHandlerRetries) {
  QORPackageFile* p = Make({{"\\a.txt", "A"}, {"\\b.txt", "B"}, {"\\c.txt", "C"}});
  // Nothing written before the failing item: the walk reports it.
  std::filesystem::create_directories(Host("first/a.txt"));
  // A folder already has the name a.txt, so the first item cannot be created and the error is
  // returned, as no earlier item was written.
  EXPECT_EQ(QORPackageExtract(p, nullptr, nullptr, "C:\\first", "*", nullptr, "", 0),
            QORPKG_EXTRACT_ERROR_CREATEFILE);
  EXPECT_FALSE(Exists("first/b.txt"));
  // A file written before it: the wildcard walk succeeded, though it stopped
  // at the item that could not be created.
  std::filesystem::create_directories(Host("out/b.txt"));  // b.txt cannot be created
  EXPECT_EQ(QORPackageExtract(p, nullptr, nullptr, "C:\\out", "*", nullptr, "", 0), 0);
  EXPECT_EQ(ReadHost("out/a.txt"), "A");
  EXPECT_FALSE(Exists("out/c.txt"));
  EXPECT_TRUE(ErrorEvents::calls.empty());  // no handler set
  // Each of the two failed walks logged it once. The failing items were the first and the second
  // of the package, so the number in the text is not the item's position.
  EXPECT_EQ(log_.Count("Unable to create package file #2"), 2u);

  // With a handler that answers "go on" once and clears the obstacle, the same
  // item is written again and the walk completes.
  p->extractErrorHandler = 77;
  // One answer only: if the retry failed again, the script would be empty, the event would answer
  // 0 and the walk would stop before c.txt.
  ErrorEvents::answers = {1};
  // Removes the folder that blocks b.txt while the event is still running, so the second try can
  // succeed.
  ErrorEvents::onCall = [this] { std::filesystem::remove(Host("out/b.txt")); };
  EXPECT_EQ(QORPackageExtract(p, nullptr, nullptr, "C:\\out", "*", nullptr, "", 0), 0);
  // A single call shows that the retry worked, as another failure would have raised the event
  // again.
  ASSERT_EQ(ErrorEvents::calls.size(), 1u);
  EXPECT_EQ(ErrorEvents::calls[0].cookie, 77u);
  EXPECT_EQ(ErrorEvents::calls[0].code, static_cast<DWORD>(QORPKG_EXTRACT_ERROR_CREATEFILE));
  // The event gets the full destination path on disk, and separately the item's path as the
  // package stores it.
  EXPECT_EQ(ErrorEvents::calls[0].destination, "C:\\out\\b.txt");
  EXPECT_EQ(ErrorEvents::calls[0].item, "\\b.txt");
  EXPECT_EQ(ReadHost("out/b.txt"), "B");
  EXPECT_EQ(ReadHost("out/c.txt"), "C");
}

// An item whose path leaves the target fails the same way on every try: a
// handler that answers "go on" moves the walk to the next item instead of
// writing the same item again.
TEST_F(ExtractTest, HandlerGoingOnPassesOverAnItemThatLeavesTheTarget) {
  QORPackageFile* p = Make({{"\\a.txt", "A"}, {"\\..\\up.txt", "U"}, {"\\c.txt", "C"}}, QORPKG_TAGGED);
  p->extractErrorHandler = 77;
  // Three answers are scripted though one is needed. If the walk tried the same item again, the
  // spare answers would let it, and the call count would be above one.
  ErrorEvents::answers = {1, 1, 1};
  EXPECT_EQ(QORPackageExtract(p, nullptr, nullptr, "C:\\out\\in", "*", nullptr, "", 0), 0);
  ASSERT_EQ(ErrorEvents::calls.size(), 1u);
  EXPECT_EQ(ErrorEvents::calls[0].code, static_cast<DWORD>(QORPKG_EXTRACT_ERROR_CREATEFILE));
  EXPECT_EQ(ErrorEvents::calls[0].item, "\\..\\up.txt");
  EXPECT_EQ(ReadHost("out/in/a.txt"), "A");
  EXPECT_EQ(ReadHost("out/in/c.txt"), "C");
  EXPECT_FALSE(Exists("out/up.txt"));
  // Answered "stop", the walk ends at the item; a.txt was written before it,
  // so the wildcard walk succeeded.
  ErrorEvents::calls.clear();
  ErrorEvents::answers = {0};
  EXPECT_EQ(QORPackageExtract(p, nullptr, nullptr, "C:\\out\\two", "*", nullptr, "", 0), 0);
  EXPECT_EQ(ReadHost("out/two/a.txt"), "A");
  EXPECT_EQ(ErrorEvents::calls.size(), 1u);
  EXPECT_FALSE(Exists("out/two/c.txt"));
  EXPECT_FALSE(Exists("out/up.txt"));
}

TEST_F(ExtractTest, RecursivePatternFindsAnItemInsideANestedPackage) {
  // The wanted file is the second one in the nested package, so the inner search must also pass
  // over an item that does not match.
  std::string nested = Image({{"\\js\\util.js", "u"}, {"\\js\\app.js", "app()"}});
  QORPackageFile* p = Make({{"\\readme.txt", "r"}, {"\\lib.pkg", nested}, {"\\after.txt", "x"}});
  // The pattern joins the path of the package item, "\lib.pkg", and the path inside it,
  // "\js\app.js". With no target folder the content is kept in the package's extracted buffer
  // instead of being written.
  EXPECT_EQ(QORPackageExtract(p, nullptr, nullptr, nullptr, "\\lib.pkg\\js\\app.js", nullptr, "",
                              QORPKG_OPT_RECURSIVE),
            0);
  EXPECT_EQ(Extracted(p), "app()");
  // Without the word the nested item is not found.
  QORPackageFile* q = Make({{"\\lib.pkg", nested}});
  // A pattern that matches nothing is not an error: the result is 0, and only the empty buffer
  // shows that nothing was found.
  EXPECT_EQ(QORPackageExtract(q, nullptr, nullptr, nullptr, "\\lib.pkg\\js\\app.js", nullptr, "", 0), 0);
  EXPECT_EQ(Extracted(q), "<none>");
}

TEST_F(ExtractTest, EmptyPatternEndsAfterTheFirstFileAndTaggedSkipNeedsItsTag) {
  QORPackageFile* p = Make({{"\\d", "", true}, {"\\a.txt", "A"}, {"\\b.txt", "B"}});
  // The folder item "\d" comes first but does not count as the one item an empty pattern takes, so
  // the walk goes on to a.txt and ends there.
  EXPECT_EQ(QORPackageExtract(p, nullptr, nullptr, "C:\\out", "", nullptr, "", 0), 0);
  EXPECT_TRUE(Exists("out/a.txt"));
  EXPECT_FALSE(Exists("out/b.txt"));

  // A tagged item whose "//(" is broken ends an unselected walk with 2.
  QORPackageFile* t = Make({{"\\a.txt", "A"}, {"\\b.txt", "B"}}, QORPKG_TAGGED);
  // Layout: "//{" len(4) "1\a.txt"(7) len(4) "//(" ...
  t->body[3 + 4 + 7 + 4] = '#';
  // The changed byte is body[18]: the open tag takes bytes 0 to 2, the length 3 to 6, the seven
  // characters of "1\a.txt" 7 to 13, and the data length 14 to 17. The pattern selects b.txt, yet
  // passing over a.txt still checks its tags.
  EXPECT_EQ(QORPackageExtract(t, nullptr, nullptr, "C:\\out3", "\\b.txt", nullptr, "", 0),
            QORPKG_EXTRACT_ERROR_CLOSETAG);
}

TEST_F(ExtractTest, DirectivesOfTheWriter) {
  // Referenced file and package beside the package.
  WriteHost("pkg/extra.txt", "extra data");
  {
    QORPackageFile* shared = Make({{"\\js\\lib.js", "lib()"}, {"\\js\\other.js", "o"}}, 0, "C:\\pkg\\shared.pkg");
    // Make has cleared dirty. Setting it makes the close write shared.pkg to disk, where the
    // reference of the next package looks for it.
    shared->dirty = 1;
    ASSERT_TRUE(QORPackageClose(shared, nullptr, 0));
  }
  // One image serves three items below, so the place where a.txt turns up shows which form of
  // "unpack" put it there.
  std::string nested = Image({{"\\bin\\a.txt", "nested a"}});
  plat::testing::ForceAttributeTable attributes;
  QORPackageFile* p = Make({
      {"\\conf:ref(extra.txt)", ""},
      {"\\js:ref(shared.pkg \\js\\lib.js)", ""},
      {"\\docs\\raw.txt:file(name report.txt)", "report"},
      {"\\ro.txt:file(+r +h)", "read only"},
      {"\\tmp.txt:opt(provisional)", "temporary"},
      {"\\tools.pkg:file(unpack root)", nested},
      {"\\inner.pkg:file(unpack)", nested},
      {"\\C:\\Tools:file(unpack absolute)", nested},
      {"\\blocked\\x.txt:opt(nofail)", "never"},
      {"\\last.txt", "last"},
  });
  std::filesystem::create_directories(Host("out"));
  // A plain file named "blocked" prevents the folder for "\blocked\x.txt" from being made. That
  // item fails, and its nofail option has to keep the walk going to last.txt.
  WriteHost("out/blocked", "a file where a folder is needed");

  EXPECT_EQ(QORPackageExtract(p, nullptr, nullptr, "C:\\out", "*", nullptr, "", 0), 0);
  // For a reference the item's path acts as a folder: "\conf" with "extra.txt" gives
  // conf/extra.txt, and below, "\js" with the package item "\js\lib.js" gives js/lib.js.
  EXPECT_EQ(ReadHost("out/conf/extra.txt"), "extra data");
  EXPECT_EQ(ReadHost("out/js/lib.js"), "lib()");
  EXPECT_FALSE(Exists("out/js/other.js"));
  // The "name" word replaces only the last part of the path, so the file stays in docs and no
  // raw.txt appears.
  EXPECT_EQ(ReadHost("out/docs/report.txt"), "report");
  EXPECT_FALSE(Exists("out/docs/raw.txt"));
  DWORD a = GetFileAttributesA("C:\\out\\ro.txt");
  // The mask also includes the system attribute, so the check fails if an attribute that the item
  // did not ask for is set.
  EXPECT_EQ(a & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
            static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(ReadHost("out/bin/a.txt"), "nested a");             // unpack root
  EXPECT_EQ(ReadHost("out/inner.pkg/bin/a.txt"), "nested a");   // unpack: the destination is a folder
  // The item path "\C:\Tools" names the folder itself, so the content lands outside "C:\out". This
  // needs the "absolute" word; the same form of path without it is refused in
  // ItemPathsNeverLeaveTheDestination.
  EXPECT_EQ(ReadHost("Tools/bin/a.txt"), "nested a");           // unpack absolute
  EXPECT_EQ(ReadHost("out/last.txt"), "last");                  // nofail let the walk go on
  EXPECT_EQ(ReadHost("out/tmp.txt"), "temporary");

  // Provisional files go when the package is closed.
  ASSERT_TRUE(QORPackageClose(p, nullptr, 0));
  // The file was still there after the extraction and goes only with the close, so a provisional
  // file lives as long as its package is open.
  EXPECT_FALSE(Exists("out/tmp.txt"));
  EXPECT_TRUE(Exists("out/last.txt"));
}

TEST_F(ExtractTest, ReferenceFailuresAndMismatches) {
  // The first five rows fail at the first item, before anything is written, so the wildcard walk
  // returns the error itself and not 0. The row with "\js\.." gets the same code as an item that
  // is not in the package.
  struct Case {
    const char* item;
    const char* pattern;
    LONG code;
  } cases[] = {
      {"\\a:ref(missing.txt)", "*", QORPKG_EXTRACT_ERROR_LOCATEREFERENCE},
      {"\\a:ref(missing.pkg \\x.js)", "*", QORPKG_EXTRACT_ERROR_OPENREFERENCEDATA},
      {"\\a:ref(\"\")", "*", QORPKG_EXTRACT_ERROR_PARSEREFERENCE},
      {"\\a:ref(shared.pkg \\nothere.js)", "*", QORPKG_EXTRACT_ERROR_READREFERENCEDATA},
      {"\\a:ref(shared.pkg \\js\\..)", "*", QORPKG_EXTRACT_ERROR_READREFERENCEDATA},
      // A reference the pattern does not select is passed, on tagged packages too.
      {"\\a:ref(shared.pkg \\js\\lib.js)", "\\other.js", 0},
  };
  {
    // The referenced package must exist as a file, so it is marked dirty and closed before the
    // rows run.
    QORPackageFile* shared = Make({{"\\js\\lib.js", "lib()"}}, QORPKG_TAGGED, "C:\\pkg\\shared.pkg");
    shared->dirty = 1;
    ASSERT_TRUE(QORPackageClose(shared, nullptr, 0));
  }
  for (const Case& c : cases) {
    QORPackageFile* p = Make({{c.item, ""}, {"\\z.txt", "z"}}, QORPKG_TAGGED);
    EXPECT_EQ(QORPackageExtract(p, nullptr, nullptr, "C:\\out", c.pattern, nullptr, "", 0), c.code) << c.item;
  }
  // A failed reference must not leave behind the folder that would have held its file.
  EXPECT_FALSE(Exists("out/a"));
}

// Each path is tried to disk, to the virtual table and with the root option. The last matters
// because root keeps only the file name, so "\..\evil.txt" would end up inside the target, yet the
// whole path is checked and refused first.
TEST_F(ExtractTest, ItemPathsNeverLeaveTheDestination) {
  const char* paths[] = {"\\..\\evil.txt", "\\sub\\..\\..\\evil.txt", "/../evil.txt", "\\sub/../../evil.txt",
                         "\\C:\\evil.txt",  "\\\\host\\share\\evil.txt", "\\a\\b\\..\\..\\..\\evil.txt"};
  for (const char* path : paths) {
    QORPackageFile* p = Make({});
    // Written raw, so that the path reaches the extraction exactly as given and the refusal must
    // come from there.
    AddRaw(p, path, "evil");
    EXPECT_NE(QORPackageExtract(p, nullptr, nullptr, "C:\\base\\out", "*", nullptr, "", 0), 0) << path;
    EXPECT_NE(QORPackageExtract(p, nullptr, QORVirtualFiles(), "C:\\base\\out", "*", nullptr, "", 0), 0) << path;
    EXPECT_NE(QORPackageExtract(p, nullptr, nullptr, "C:\\base\\out", "*", nullptr, "", QORPKG_OPT_ROOT), 0) << path;
  }
  // A folder item that climbs out is refused as well, and ":file name" cannot climb.
  QORPackageFile* f = Make({{"\\..\\evilfolder", "", true}});
  // A refused folder item has its own code, different from the one for files.
  EXPECT_EQ(QORPackageExtract(f, nullptr, nullptr, "C:\\base\\out", "*", nullptr, "", 0),
            QORPKG_EXTRACT_ERROR_CREATEFOLDER);
  QORPackageFile* n = Make({{"\\x.txt:file(name ..)", "evil"}});
  // Here the item's path is fine and the replacement name ".." is at fault, which gives a code of
  // its own.
  EXPECT_EQ(QORPackageExtract(n, nullptr, nullptr, "C:\\base\\out", "*", nullptr, "", 0),
            QORPKG_EXTRACT_ERROR_INVALIDTARGETFILE);
  // Looks through the whole host tree below root_, not only the target, since an escaped file
  // could lie anywhere in it. The refused paths all carry "evil" in their last part for this
  // search.
  for (auto& e : std::filesystem::recursive_directory_iterator(root_))
    EXPECT_EQ(e.path().filename().string().find("evil"), std::string::npos) << e.path();
  // The runs with a virtual target must add no entry either.
  EXPECT_EQ(QORVirtualFiles()->Count(), 0);
}

// Extracted programs go to the installed runner with their destination.
struct ProgramRuns {
  // Static because the runner is a plain function pointer. SetUp does not clear these lists, so
  // the test clears them itself.
  static std::vector<std::string> paths;
  static std::vector<BOOL> waits;
  static BOOL Run(const char* path, BOOL wait) {
    paths.push_back(path);
    waits.push_back(wait);
    // Reports a failed start for a path containing "broken", after the call has been recorded.
    return std::strstr(path, "broken") == nullptr;
  }
};
std::vector<std::string> ProgramRuns::paths;
std::vector<BOOL> ProgramRuns::waits;

TEST_F(ExtractTest, ExecuteHandsTheProgramToTheRunner) {
  // The space in the file name, and in the folder below, shows that the runner gets the bare path
  // without quotes. The program runs only if the item says "exec" and the caller also passes
  // QORPKG_OPT_EXECUTE.
  QORPackageFile* p = Make({{"\\tools\\run me.exe:exec(immediate wait)", "program"}});
  // No runner installed: the program cannot run.
  EXPECT_EQ(QORPackageExtract(p, nullptr, nullptr, "C:\\my dir", "*", nullptr, "", QORPKG_OPT_EXECUTE),
            QORPKG_EXTRACT_ERROR_UNABLETOEXECUTE);
  QORSetExtractedProgramRunner(&ProgramRuns::Run);
  ProgramRuns::paths.clear();
  ProgramRuns::waits.clear();
  EXPECT_EQ(QORPackageExtract(p, nullptr, nullptr, "C:\\my dir", "*", nullptr, "", 0), 0);
  EXPECT_TRUE(ProgramRuns::paths.empty());  // without "execute" it is only written
  EXPECT_TRUE(Exists("my dir/tools/run me.exe"));

  EXPECT_EQ(QORPackageExtract(p, nullptr, nullptr, "C:\\my dir", "*", nullptr, "", QORPKG_OPT_EXECUTE), 0);
  EXPECT_EQ(ProgramRuns::paths, (std::vector<std::string>{"C:\\my dir\\tools\\run me.exe"}));
  // The second word of "exec(immediate wait)" becomes the wait argument. The item with only
  // "immediate" gives FALSE further down.
  EXPECT_EQ(ProgramRuns::waits, (std::vector<BOOL>{TRUE}));
  QORPackageFile* broken = Make({{"\\broken.exe:exec(immediate)", "program"}});
  // The runner was called and returned FALSE, which gives the same code as having no runner at
  // all.
  EXPECT_EQ(QORPackageExtract(broken, nullptr, nullptr, "C:\\out", "*", nullptr, "", QORPKG_OPT_EXECUTE),
            QORPKG_EXTRACT_ERROR_UNABLETOEXECUTE);
  EXPECT_EQ(ProgramRuns::waits.back(), FALSE);

  // A kind that cannot be run, or a program that cannot start, gives 18.
  QORPackageFile* q = Make({{"\\notes.txt:exec(immediate)", "x"}});
  EXPECT_EQ(QORPackageExtract(q, nullptr, nullptr, "C:\\out", "*", nullptr, "", QORPKG_OPT_EXECUTE),
            QORPKG_EXTRACT_ERROR_UNABLETOEXECUTE);
  EXPECT_EQ(log_.Count("Unable to execute package file"), 3u);  // no runner, a failed start, a kind not run
}

TEST_F(ExtractTest, ExecutedScriptIsOpenedAsAPage) {
  QORPackageFile* p = Make({{"\\setup.js:exec(immediate)", "var x = 1;"}});
  // Scripts do not go to the program runner: none is set here and the result is still 0. The
  // opener's null window does not count as a failure.
  EXPECT_EQ(QORPackageExtract(p, nullptr, nullptr, "C:\\out", "*", nullptr, "", QORPKG_OPT_EXECUTE), 0);
  ASSERT_EQ(PageOpens::html.size(), 1u);
  EXPECT_EQ(PageOpens::names[0], "C:\\out\\setup.js");
  EXPECT_EQ(PageOpens::flags[0], 0x0211B000u);
  const std::string& page = PageOpens::html[0];
  // A reverse search limited to position 0 returns 0 only if the page starts with this text.
  EXPECT_EQ(page.rfind("<!DOCTYPE HTML PUBLIC", 0), 0u);
  EXPECT_NE(page.find("<title>C:\\out\\setup.js</title>"), std::string::npos);
  // The script's source stands unchanged inside the generated page, between the loader label and
  // the closing tags.
  EXPECT_NE(page.find("QORLOADER: {\r\nvar x = 1;\r\n}\r\n\r\n</script></body></html>"), std::string::npos);
}

TEST_F(ExtractTest, WaitingForAPageRunsTheLoopUntilItsWindowIsGone) {
  // Static because the opener is converted to a plain function pointer, so its lambda can capture
  // nothing. It is reset by hand, as a static keeps its value if the test is repeated.
  static HWND opened;
  opened = nullptr;
  QORSetExtractedPageOpener([](const char*, const char*, DWORD) -> HWND {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "ExtractTestPage";
    RegisterClassExA(&wc);
    opened = CreateWindowExA(0, "ExtractTestPage", "page", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    // The page asks for its own window's closing once it has loaded.
    PostMessageA(opened, WM_CLOSE, 0, 0);
    return opened;
  });
  QORPackageFile* p = Make({{"\\setup.html:exec(immediate wait)", "<b>setup</b>"}});
  EXPECT_EQ(QORPackageExtract(p, nullptr, nullptr, "C:\\out", "*", nullptr, "", QORPKG_OPT_EXECUTE), 0);
  ASSERT_NE(opened, nullptr);
  // The close message is posted, not sent, so it is handled only when a message loop runs. The
  // window being gone shows that the extraction ran that loop before it returned.
  EXPECT_FALSE(IsWindow(opened));
}

TEST_F(ExtractTest, VirtualTargetAndForceDump) {
  QORPackageFile* p = Make({{"\\index.html", "<p>"}, {"\\dump.txt:file(forcedump)", "on disk"}, {"\\f", "", true}});
  // With a virtual target the items become table entries under the same paths they would have on
  // disk. Only the "forcedump" item is written to disk, and it gets no entry.
  EXPECT_EQ(QORPackageExtract(p, nullptr, QORVirtualFiles(), "C:\\v", "*", nullptr, "", 0), 0);
  EXPECT_TRUE(QORVirtualFiles()->Contains("C:\\v\\index.html"));
  EXPECT_FALSE(QORVirtualFiles()->Contains("C:\\v\\dump.txt"));
  EXPECT_EQ(ReadHost("v/dump.txt"), "on disk");
  EXPECT_FALSE(Exists("v/index.html"));
  EXPECT_FALSE(Exists("v/f"));  // folders are not made for a virtual target
}

TEST_F(ExtractTest, EncodePatternWrapsAndReadsBack) {
  QORPackageFile* p = Make({{"\\secret.txt", "hidden text"}, {"\\plain.txt", "plain"}});
  // The second pattern picks the items to encode. Only those matching "*secret*" are wrapped as
  // packages under the password "pw"; the others are written as they are, even though the options
  // ask for encryption.
  EXPECT_EQ(QORPackageExtract(p, nullptr, nullptr, "C:\\out", "*", "*secret*", "pw",
                              QORPKG_OPT_ENCRYPT | QORPKG_OPT_COMPRESS),
            0);
  EXPECT_EQ(ReadHost("out/plain.txt"), "plain");
  QORPackageFile* wrapped = QORPackageOpen("C:\\out\\secret.txt", "pw", nullptr, 0);
  ASSERT_NE(wrapped, nullptr);
  packages_.push_back(wrapped);
  // The encoded file is itself a package that holds one content without an item list, so its
  // opened body is the text itself.
  EXPECT_EQ(wrapped->header.type, QORPKG_TYPE_SINGLE);
  EXPECT_EQ(wrapped->header.flags & (QORPKG_ENCRYPT | QORPKG_COMPRESS), QORPKG_ENCRYPT | QORPKG_COMPRESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(wrapped->body), wrapped->size), "hidden text");
  // The single package extracts to the file the target names.
  EXPECT_EQ(QORPackageExtract(wrapped, nullptr, nullptr, "C:\\out\\copy.txt", "*", nullptr, "", 0), 0);
  // A single package has no item path to append, so the target is taken as the full file name and
  // not as a folder.
  EXPECT_EQ(ReadHost("out/copy.txt"), "hidden text");
}

TEST_F(ExtractTest, UpdatePasswordRekeysANestedPackage) {
  QORPackageFile* inner = QORPackageCreate(QORPKG_ENCRYPT | QORPKG_COMPRESS, "C:\\pkg\\in.pkg", QORPKG_TYPE_MULTIPLE,
                                           "old");
  packages_.push_back(inner);
  ASSERT_TRUE(QORPackageAddData(inner, "\\a.txt", "1", "abc", 3));
  DWORD size = 0;
  BYTE* image = QORPackageBuildImage(inner, &size);
  ASSERT_NE(image, nullptr);
  char oldKey[kKeyTextSize], newKey[kKeyTextSize], wrong[kKeyTextSize];
  MakePackageKey("old", oldKey);
  MakePackageKey("new", newKey);
  MakePackageKey("wrong", wrong);
  // The order is new key, size, image, old key. A refused call must leave image and size usable,
  // because the next call works on the same ones.
  EXPECT_FALSE(QORPackageUpdatePassword(newKey, &size, &image, wrong));
  // On success the image and its size are replaced through the pointers, so the bytes are copied
  // and freed only after this call.
  ASSERT_TRUE(QORPackageUpdatePassword(newKey, &size, &image, oldKey));
  std::string data(reinterpret_cast<char*>(image), size);
  HeapFree(GetProcessHeap(), 0, image);
  WriteHost("pkg/re.pkg", data);
  // Rekeying replaces the old password and does not add a second one.
  EXPECT_EQ(QORPackageOpen("C:\\pkg\\re.pkg", "old", nullptr, 0), nullptr);
  QORPackageFile* reopened = QORPackageOpen("C:\\pkg\\re.pkg", "new", nullptr, 0);
  ASSERT_NE(reopened, nullptr);
  packages_.push_back(reopened);
  EXPECT_EQ(QORPackageExtract(reopened, nullptr, nullptr, nullptr, "\\a.txt", nullptr, "", 0), 0);
  EXPECT_EQ(Extracted(reopened), "abc");
}

TEST_F(ExtractTest, MountServesFilesThroughCreateFileExt) {
  QORPackageFile* p = Make({{"\\index.html", "<html>mounted</html>"}, {"\\js\\app.js", "app"}});
  // Ten bytes are the nine characters of the id and its terminator.
  std::memcpy(p->custom, "my.app.id", 10);
  ASSERT_TRUE(MountPackageToVFS(p, nullptr, 0));
  EXPECT_EQ(QORGetApplicationPackage(), p);
  char id[65];
  QORGetMountedApplicationId(id, sizeof id);
  EXPECT_STREQ(id, "my.app.id");
  EXPECT_EQ(p->body, nullptr);  // raw access is off: the package body is wiped

  // The path is the base path set in SetUp plus the item path, with the "qor:" prefix in front.
  HANDLE h = CreateFileExt("qor:C:\\QORCVFS\\PID.1\\index.html", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0,
                           FALSE);
  ASSERT_TRUE(IsVFSHandle(h));
  char buffer[64] = {};
  DWORD got = 0;
  ASSERT_TRUE(VFSReadFile(sizeof buffer, h, buffer, &got));
  // The read returns a byte count and no terminator, so the text is built from that count.
  EXPECT_EQ(std::string(buffer, got), "<html>mounted</html>");

  // A later mount replaces the table; the open handle keeps the file it opened.
  QORPackageFile* q = Make({{"\\index.html", "second"}});
  // The folder is put between the base path and the item path, giving
  // "C:\QORCVFS\PID.1\sub\index.html".
  ASSERT_TRUE(MountPackageToVFS(q, "\\sub", 0));
  // One entry means that both files of the first mount are gone from the table.
  EXPECT_EQ(QORVirtualFiles()->Count(), 1);
  EXPECT_TRUE(QORVirtualFiles()->Contains("C:\\QORCVFS\\PID.1\\sub\\index.html"));
  // The first read left the position at the end of the file, so it is moved back to read the
  // content again.
  VFSSetFilePointer(h, 0, 0);
  ASSERT_TRUE(VFSReadFile(sizeof buffer, h, buffer, &got));
  EXPECT_EQ(std::string(buffer, got), "<html>mounted</html>");
  VFSCloseHandle(&h);
  EXPECT_EQ(QORGetApplicationPackage(), q);
  EXPECT_TRUE(p->body == nullptr && p->size == 0);  // the previous one is wiped, its record kept

  // Option bit 0 adds beside the current files and keeps the application package.
  QORPackageFile* r = Make({{"\\extra.txt", "e"}});
  // The folder "/" means the base path itself, so extra.txt lands directly below it.
  ASSERT_TRUE(MountPackageToVFS(r, "/", 1));
  EXPECT_EQ(QORVirtualFiles()->Count(), 2);
  EXPECT_TRUE(QORVirtualFiles()->Contains("C:\\QORCVFS\\PID.1\\extra.txt"));
  EXPECT_EQ(QORGetApplicationPackage(), q);
}

TEST_F(ExtractTest, FailedMountsChangeNothing) {
  QORPackageFile* first = Make({{"\\index.html", "first"}});
  // This mount is the state that every failed mount below must leave as it is, both the table and
  // the application package.
  ASSERT_TRUE(MountPackageToVFS(first, nullptr, 0));

  const char* badFolders[] = {"\\\\sub", "//sub", "sub", "\\..\\up"};
  for (const char* folder : badFolders) {
    QORPackageFile* p = Make({{"\\other.html", "o"}});
    EXPECT_FALSE(MountPackageToVFS(p, folder, 0)) << folder;
  }
  // A package whose extraction fails half-way.
  QORPackageFile* broken = Make({{"\\ok.html", "ok"}, {"\\x.txt", "x"}}, QORPKG_TAGGED);
  // Damages the last byte, so "\ok.html" is still read whole and only the last item fails. A
  // wildcard extraction may count such a partial walk as a success, but a mount must not.
  broken->body[broken->size - 1] = '#';
  EXPECT_FALSE(MountPackageToVFS(broken, nullptr, 0));
  // A plain package while a package password is set.
  g_password = "secret";
  SetPackagePasswordSource(&Password);
  QORPackageFile* plain = Make({{"\\plain.html", "p"}});
  EXPECT_FALSE(MountPackageToVFS(plain, nullptr, 0));
  QORPackageFile* enciphered = QORPackageCreate(QORPKG_ENCRYPT, "C:\\pkg\\e.pkg", QORPKG_TYPE_MULTIPLE, "");
  packages_.push_back(enciphered);
  ASSERT_TRUE(QORPackageAddData(enciphered, "\\e.html", "1", "e", 1));

  // Checked once after all the failures: a single entry shows that neither ok.html nor any other
  // file of a failed mount got into the table.
  EXPECT_EQ(QORVirtualFiles()->Count(), 1);
  EXPECT_TRUE(QORVirtualFiles()->Contains("C:\\QORCVFS\\PID.1\\index.html"));
  EXPECT_EQ(QORGetApplicationPackage(), first);

  // The password source is still set, so the enciphered package is accepted where the plain one
  // was refused. This mount also replaces the first.
  EXPECT_TRUE(MountPackageToVFS(enciphered, "\\", 0));
  EXPECT_TRUE(QORVirtualFiles()->Contains("C:\\QORCVFS\\PID.1\\e.html"));
}

TEST_F(ExtractTest, StagedFilesAreVisibleToPagesRunDuringTheMount) {
  // A page run while mounting reads the files mounted before it.
  QORPackageFile* p = Make({{"\\lib.js", "library"}, {"\\boot.js:exec(immediate)", "boot"}});
  std::string seen;
  // The opener cannot capture, so it reaches the local string through this static pointer, which
  // must be set before the mount starts.
  static std::string* seenPtr;
  seenPtr = &seen;
  QORSetExtractedPageOpener([](const char*, const char*, DWORD) -> HWND {
    BYTE* data = nullptr;
    DWORD size = 0;
    // Runs while the mount is still under way. lib.js stands before boot.js in the package, so its
    // entry must already be readable by its virtual path.
    if (ReadFileToHeap("C:\\QORCVFS\\PID.1\\lib.js", &data, &size)) {
      *seenPtr = std::string(reinterpret_cast<char*>(data), size);
      HeapFree(GetProcessHeap(), 0, data);
    }
    return nullptr;
  });
  ASSERT_TRUE(MountPackageToVFS(p, nullptr, 0));
  EXPECT_EQ(seen, "library");
}

TEST_F(ExtractTest, RawExportSucceedsWhenAnEntryWasWritten) {
  QORPackageFile* p = Make({{"\\a.txt", "A"}, {"\\b.txt", "B"}, {"\\c.txt", "C"}});
  ASSERT_TRUE(MountPackageToVFS(p, nullptr, 0));
  std::filesystem::create_directories(Host("export/a.txt"));  // a.txt cannot be written
  // The entries come from the mounted table, as the package body was wiped by the mount. Unlike an
  // ordinary wildcard walk, the export goes on after a.txt fails and still writes the two files
  // behind it.
  EXPECT_EQ(QORPackageExtract(p, nullptr, nullptr, "C:\\export", "*", nullptr, nullptr, QORPKG_OPT_RAWVFS), 0);
  EXPECT_EQ(ReadHost("export/b.txt"), "B");
  EXPECT_EQ(ReadHost("export/c.txt"), "C");
  // A pattern without wildcard whose one entry cannot be written fails.
  const std::string only = QORGetVFSBasePath() + "\\a.txt";
  // The pattern is compared with the entry's full virtual path, so the base path has to be in
  // front. Nothing is written in this run, so the error is returned.
  EXPECT_EQ(QORPackageExtract(p, nullptr, nullptr, "C:\\export", only.c_str(), nullptr, nullptr, QORPKG_OPT_RAWVFS),
            QORPKG_EXTRACT_ERROR_CREATEFILE);
  // Without a target the matching entry becomes the extracted content.
  EXPECT_EQ(QORPackageExtract(p, nullptr, nullptr, nullptr, "*b.txt", nullptr, nullptr, QORPKG_OPT_RAWVFS), 0);
  EXPECT_EQ(Extracted(p), "B");
  // Any other package exports nothing.
  QORPackageFile* other = Make({});
  // Only the application package can export the table. Another package gets 0, and the target
  // folder is not even created.
  EXPECT_EQ(QORPackageExtract(other, nullptr, nullptr, "C:\\export2", "*", nullptr, nullptr, QORPKG_OPT_RAWVFS), 0);
  EXPECT_FALSE(Exists("export2"));
}

// In "fileroot,root" the first "root" is the tail of a longer word, and the separate one after the
// comma is not looked at, so no bit is set. "file" fails too, as a letter follows it. Case does
// not matter, and "=1" after a word does not hide it.
TEST(ExtractOptions, WordsAreFoundOnlyAtTheirFirstOccurrence) {
  struct Case {
    const char* text;
    DWORD bits;
  } cases[] = {
      {"fileroot,root", 0},
      {"root, file", QORPKG_OPT_ROOT | QORPKG_OPT_FILE},
      {"Execute;RECURSIVE rawvfs", QORPKG_OPT_EXECUTE | QORPKG_OPT_RECURSIVE | QORPKG_OPT_RAWVFS},
      {"encrypt=1 compress", QORPKG_OPT_ENCRYPT | QORPKG_OPT_COMPRESS},
      {nullptr, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ParsePackageOptions(c.text), c.bits) << (c.text ? c.text : "null");
  EXPECT_EQ(ParseTextEncodingOptions("utf-8, ansi"), 3u);
  EXPECT_EQ(ParseTextEncodingOptions("utf-16"), 4u);
}

TEST(ExtractDirectives, FieldsAreParsedAndCutToTheirCapacity) {
  QORPackageFile* p = QORPackageCreate(0, "C:\\x.pkg", QORPKG_TYPE_MULTIPLE, "");
  ASSERT_NE(p, nullptr);
  auto d = std::make_unique<QORItemDirectives>();
  // The parser is given a zeroed record, here and again before the second parse, so that no text
  // from an earlier item remains.
  std::memset(d.get(), 0, sizeof *d);
  // A writable array, because the parser cuts the path in place where the directives begin,
  // including the space before the first colon.
  char path[] = "\\dir\\f.txt :opt(nofail spwd=\"a b\") :file(name \"new name.txt\" +r) :exec(immediate) :opt(provisional)";
  QORPackageParseItemDirectives(d.get(), p, path);
  EXPECT_STREQ(path, "\\dir\\f.txt");
  // The two ":opt" groups are joined with a space into one text, and the quotes inside are kept.
  EXPECT_STREQ(d->opt, "nofail spwd=\"a b\" provisional");
  EXPECT_STREQ(d->fileName, "new name.txt");
  EXPECT_STREQ(d->exec, "immediate");
  char key[kKeyTextSize];
  MakePackageKey("a b", key);
  // The "spwd" value gives the item its own key, made the same way as a package key. Quotes let it
  // contain a space.
  EXPECT_STREQ(d->key, key);

  std::string longPath = "\\x.txt:file(" + std::string(5000, 'w') + ")";
  std::memset(d.get(), 0, sizeof *d);
  std::vector<char> buffer(longPath.begin(), longPath.end());
  buffer.push_back(0);
  QORPackageParseItemDirectives(d.get(), p, buffer.data());
  // The 5000 characters exceed the fields, which keep one byte for the terminator. The text is cut
  // and the parse goes on, so the path in the buffer is still shortened correctly.
  EXPECT_EQ(std::strlen(d->path), sizeof d->path - 1);
  EXPECT_EQ(std::strlen(d->file), sizeof d->file - 1);
  EXPECT_STREQ(buffer.data(), "\\x.txt");
  // Without "spwd" the item takes over the key of its package.
  EXPECT_STREQ(d->key, p->key);
  QORPackageFile::Delete(p);
}

// The root option keeps the text from the last backslash on, so "\a\b.txt" gives "C:\t\b.txt"
// while "b.txt", having none, gives the target alone. The file option ignores the item path and
// uses the target as the file name.
TEST(ExtractPaths, DestinationsStayInsideTheTarget) {
  struct Case {
    const char* item;
    DWORD options;
    const char* expected;  // null: refused
  } cases[] = {
      {"\\a\\b.txt", 0, "C:\\t\\a\\b.txt"},
      {"\\a\\b.txt", QORPKG_OPT_ROOT, "C:\\t\\b.txt"},
      {"\\a\\b.txt", QORPKG_OPT_FILE, "C:\\t"},
      {"", 0, "C:\\t"},
      {"\\", 0, "C:\\t"},
      {"b.txt", QORPKG_OPT_ROOT, "C:\\t"},
      {"b.txt", 0, "C:\\t\\b.txt"},
      {"\\..\\b.txt", 0, nullptr},
      {"\\a\\..", QORPKG_OPT_ROOT, nullptr},
      {"C:\\b.txt", 0, nullptr},
      {"\\\\srv\\share\\b.txt", 0, nullptr},
      {"\\a:stream", 0, nullptr},
      {"qor:C:\\b", 0, nullptr},
  };
  for (const Case& c : cases) {
    // Filled beforehand, so that a refusal is seen to empty the buffer and not merely to leave it
    // alone.
    char destination[MAX_PATH + 1] = "unchanged";
    BOOL ok = QORPackageBuildExtractPath("C:\\t", c.item, destination, c.options);
    if (c.expected) {
      EXPECT_TRUE(ok) << c.item;
      EXPECT_STREQ(destination, c.expected) << c.item;
    } else {
      EXPECT_FALSE(ok) << c.item;
      EXPECT_STREQ(destination, "") << c.item;
    }
  }
  char destination[MAX_PATH + 1] = "kept";
  // With no target there is nothing to build: the call succeeds and does not touch the buffer.
  EXPECT_TRUE(QORPackageBuildExtractPath(nullptr, "\\a", destination, 0));
  EXPECT_STREQ(destination, "kept");
  // The item alone has 261 characters, already more than MAX_PATH before the target is added, so
  // it is refused and not cut short.
  std::string longItem = "\\" + std::string(MAX_PATH, 'x');
  EXPECT_FALSE(QORPackageBuildExtractPath("C:\\t", longItem.c_str(), destination, 0));
}

TEST(ExtractNoPackage, MissingOrOnFileGives21) {
  EXPECT_EQ(QORPackageExtract(nullptr, nullptr, nullptr, "C:\\t", "*", nullptr, "", 0), kExtractNoPackage);
  EXPECT_FALSE(MountPackageToVFS(nullptr, nullptr, 0));
}

}  // namespace
