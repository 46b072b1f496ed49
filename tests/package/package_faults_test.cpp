// Package writing, images, changed items, extraction in its forms and
// mounting, with every allocation and file call failing in turn: a clean
// error, no leaked block or handle, the old package file untouched, no
// temporary file left, and no extracted file cut short.
#include <gtest/gtest.h>
#include <plat/heap.h>
#include <plat/testing/clock.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"
#include "package/extract.h"
#include "package/extract_internal.h"
#include "package/package.h"
#include "package/vfs.h"
#include "package/vfstable.h"
#include "testing/fault_loop.h"

namespace fs = std::filesystem;

namespace {

// The walk's own result, before a wildcard walk that wrote anything counts as
// success: these loops check that each failure is reported and leaves no file
// cut short.
LONG StrictExtract(QORPackageFile* package, QORVFSTable* vfs, const char* target, const char* pattern,
                   const char* encodePattern, const char* password, DWORD options) {
  // The walk needs somewhere to put its count of written items. The count is dropped here, because
  // a walk that wrote two files and then failed must still count as failed; only the returned code
  // matters, with 0 meaning success.
  int extracted = 0;
  return extract_detail::ExtractItems(package, nullptr, vfs, target, pattern, encodePattern, password, options,
                                      &extracted);
}

// Gives a test a private folder holding src/page.html, a virtual clock and a silent log. The tests
// build their packages in that folder and hand lambdas to RunFaultLoop, which runs them with
// failures injected. The log sink is process-wide, so it is saved in SetUp and put back in
// TearDown.
class PackageFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep parallel test processes, and tests within one
    // process, out of each other's folders.
    dir_ = fs::temp_directory_path() / ("qorhs_pkgfault_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder of the same name may remain from a run that ended before TearDown, and its files
    // would disturb the checks that list the folder.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "src");
    // The page is exactly 32 bytes long, and HoldsTwoItems counts on that number; changing this
    // text means changing the sum there.
    std::ofstream(dir_ / "src" / "page.html", std::ios::binary) << "<html><body>a page</body></html>";
    clock_.set_sleep_advances(true);  // retries of failing file calls take no real time
    previousSink_ = SetLogSink([](const char*, void*) {}, nullptr, &previousContext_);
    // Lines held for a log file that never opens would count as leaked blocks.
    LogGlobalFree();
  }
  void TearDown() override {
    SetLogSink(previousSink_, previousContext_);
    fs::remove_all(dir_);
  }
  std::string P(const std::string& name) const { return (dir_ / name).string(); }
  // Writes a package of a text item and the page at path, and closes it.
  bool WriteTwoItems(DWORD flags, const std::string& path) const {
    // The record goes also when an exhausted heap throws.
    std::unique_ptr<QORPackageFile, void (*)(QORPackageFile*)> p(
        QORPackageCreate(flags, path.c_str(), QORPKG_TYPE_MULTIPLE, "pw"), &QORPackageFile::Delete);
    if (!p) return false;
    // The calls are chained, so a failed add skips the close: the record is then deleted without
    // QORPackageClose having been called, and the caller sees false. The last argument of the
    // first add is the length of "some data", 9 bytes.
    return QORPackageAddData(p.get(), "\\data.txt", "1", "some data", 9) &&
           QORPackageAddFile(p.get(), "\\page.html", P("src/page.html").c_str()) &&
           QORPackageClose(p.get(), nullptr, 0);
  }
  // Whether the package at path holds both items of WriteTwoItems whole.
  static bool HoldsTwoItems(const std::string& path) {
    QORPackageFile* r = QORPackageOpen(path.c_str(), "pw", nullptr, 0);
    // Both items are judged by count and total size, not byte by byte: 9 bytes of text plus the 32
    // bytes of src/page.html make 41. A package that lost an item or part of one fails here, and
    // so does a null record from the open.
    const bool whole = r && r->header.itemCount == 2 && r->header.totalSize == 9 + 32;
    if (r) QORPackageFile::Delete(r);
    return whole;
  }

  fs::path dir_;
  plat::testing::VirtualClock clock_{1000};
  LogSink previousSink_ = nullptr;
  void* previousContext_ = nullptr;
};

TEST_F(PackageFaults, WriteReplacesThePackageWholeOrNotAtAll) {
  const std::string path = P("app.pkg");
  // The plain and the compressed, enciphered form are both written, so that failures also land in
  // the steps the second form adds.
  const DWORD encodings[] = {QORPKG_TAGGED, QORPKG_COMPRESS | QORPKG_ENCRYPT | QORPKG_TAGGED};
  for (DWORD flags : encodings) {
    SCOPED_TRACE("flags " + std::to_string(flags));
    qorhs_testing::FaultCase c;
    c.countHandles = true;
    c.countFromSetup = true;
    c.setup = [&] {
      // The old content is laid down afresh for an attempt, since a successful run replaces it. It
      // is not a package, so HoldsTwoItems can't mistake it for the new file.
      std::ofstream(path, std::ios::binary | std::ios::trunc) << "the previous package";
    };
    c.run = [&] { return WriteTwoItems(flags, path); };
    c.verify = [&] { return HoldsTwoItems(path); };
    // The file at path must still read "the previous package" after a failed write, and the folder
    // listing must not have gained a leftover temporary file. This is the difference from
    // PackageOnItsFileClosesCleanly, where the target itself may be damaged.
    c.unchangedFiles = {path};
    c.unchangedFolders = {dir_.string()};
    c.pathPattern = dir_.string() + "/*";
    qorhs_testing::FaultReport r = qorhs_testing::RunFaultLoop(c);
    // These counts guard the test itself: a loop that met no write, or in which no failure came
    // back as false, would otherwise pass without having tested the error paths.
    EXPECT_GT(r.fileCalls["write"], 0);
    // One move per run; the clean run may run twice when its first pass fills a cache.
    EXPECT_GE(r.fileCalls["move"], 1);
    EXPECT_GT(r.reportedFailure, 0);
    std::printf("package write (flags %lu): %d file calls, %d failure points\n",
                static_cast<unsigned long>(flags), r.TotalFileCalls(), r.attempts);
  }
}

TEST_F(PackageFaults, ReadingAPackageFileFailsCleanly) {
  const std::string path = P("read.pkg");
  {
    // The package is written once, outside the loop, so only the opening is exposed to failures.
    QORPackageFile* p = QORPackageCreate(QORPKG_COMPRESS | QORPKG_ENCRYPT, path.c_str(), QORPKG_TYPE_MULTIPLE, "pw");
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(QORPackageAddData(p, "\\data.txt", "1", "some data", 9));
    ASSERT_TRUE(QORPackageClose(p, nullptr, 0));
    QORPackageFile::Delete(p);
  }
  // Shared by the lambdas: run fills it, verify reads it and teardown deletes it. It lives outside
  // them because the record must outlast run, and teardown resets it so that no later step sees a
  // deleted record.
  QORPackageFile* r = nullptr;
  qorhs_testing::FaultCase c;
  c.countHandles = true;
  c.countFromSetup = true;
  c.run = [&] {
    r = QORPackageOpen(path.c_str(), "pw", nullptr, 0);
    return r != nullptr;
  };
  // One item of 9 bytes, the length of "some data". This reads r without a null check, so it
  // relies on being called only after run returned true.
  c.verify = [&] { return r->header.itemCount == 1 && r->header.totalSize == 9; };
  c.teardown = [&] {
    if (r) QORPackageFile::Delete(r);
    r = nullptr;
  };
  // Opening is a pure read, so the package file has to stay as it was whichever call fails.
  c.unchangedFiles = {path};
  c.pathPattern = dir_.string() + "/*";
  qorhs_testing::FaultReport rep = qorhs_testing::RunFaultLoop(c);
  EXPECT_GT(rep.fileCalls["read"], 0);
  EXPECT_GT(rep.reportedFailure, 0);
}

TEST_F(PackageFaults, ExtractionLeavesNoFileCutShort) {
  // Keys are output paths relative to the target folder, with forward slashes. The binary item is
  // given its length, 3, because a string built from the bare literal would end at its leading
  // zero byte and be empty.
  const std::map<std::string, std::string> items = {
      {"a.txt", "first item"}, {"sub/b.txt", std::string(3000, 'b')}, {"sub/c.bin", std::string("\0\1\2", 3)}};
  const fs::path out = dir_ / "out";
  QORPackageFile* p = nullptr;
  qorhs_testing::FaultCase c;
  c.countHandles = true;
  c.countFromSetup = true;
  c.setup = [&] {
    // Output from an earlier attempt would let a run that wrote nothing look complete. The folder
    // is not created again here, so making it is part of what the extraction does under failure.
    fs::remove_all(out);
    p = QORPackageCreate(QORPKG_TAGGED | QORPKG_COMPRESS, P("x.pkg").c_str(), QORPKG_TYPE_MULTIPLE, "");
    for (const auto& [name, data] : items) {
      // Turns an output path into an item path: "sub/b.txt" becomes "\sub\b.txt". Only the copy is
      // changed, as the map's keys are needed with forward slashes when the output is checked.
      std::string path = "\\" + name;
      for (char& ch : path)
        if (ch == '/') ch = '\\';
      QORPackageAddData(p, path.c_str(), "1", data.data(), static_cast<DWORD>(data.size()));
    }
    p->dirty = 0;
  };
  c.run = [&] { return StrictExtract(p, nullptr, out.c_str(), "*", nullptr, "", 0) == 0; };
  // With all set, a missing file is an error; without it, a missing file is skipped. A file that
  // exists must match in both cases. After a failure, a.txt whole and sub/b.txt absent is
  // therefore accepted, while sub/b.txt with 1000 of its 3000 bytes is not.
  auto whole = [&](bool all) {
    for (const auto& [name, data] : items) {
      std::error_code ec;
      if (!fs::exists(out / name, ec)) {
        if (all) return false;
        continue;
      }
      if (qorhs_testing::fault_detail::FileState((out / name).string()) != data) return false;
    }
    return true;
  };
  c.verify = [&] { return whole(true); };
  c.afterFailure = [&] { return whole(false); };
  c.teardown = [&] {
    if (p) QORPackageFile::Delete(p);
    p = nullptr;
  };
  // No slash stands before the star, so the pattern takes in the output folder itself as well as
  // the paths below it.
  c.pathPattern = out.string() + "*";
  qorhs_testing::FaultReport r = qorhs_testing::RunFaultLoop(c);
  EXPECT_GT(r.fileCalls["write"], 0);
  EXPECT_GT(r.reportedFailure, 0);
  std::printf("extraction: %d file calls, %d failure points, %d reported failures\n", r.TotalFileCalls(), r.attempts,
              r.reportedFailure);
}

// ---- Further writers: a package on its own file, images, changed items ----

TEST_F(PackageFaults, PackageOnItsFileClosesCleanly) {
  const std::string path = P("onfile.pkg");
  for (DWORD flags : {DWORD{QORPKG_TAGGED}, DWORD{QORPKG_COMPRESS | QORPKG_ENCRYPT}}) {
    SCOPED_TRACE("flags " + std::to_string(flags));
    qorhs_testing::FaultCase c;
    c.countHandles = true;
    c.countFromSetup = true;
    // A file from the previous attempt, whole or partial, must not be there when the next one
    // starts, or HoldsTwoItems could be answered by old content.
    c.setup = [&] { fs::remove(path); };
    // The extra flag makes the package work on its own file from the start. The same helper, and
    // so the same 41 bytes of content, serve both ways of writing.
    c.run = [&] { return WriteTwoItems(flags | kPackageOnFile, path); };
    c.verify = [&] { return HoldsTwoItems(path); };
    // A package written straight onto its file may be left as the failing
    // write left it; nothing else appears beside it.
    c.afterFailure = [&] {
      for (const auto& entry : fs::directory_iterator(dir_))
        if (entry.path() != dir_ / "src" && entry.path() != fs::path(path)) return false;
      return true;
    };
    c.pathPattern = dir_.string() + "/*";
    qorhs_testing::FaultReport r = qorhs_testing::RunFaultLoop(c);
    EXPECT_GT(r.reportedFailure, 0);
    std::printf("package on its file (flags %lu): %d file calls, %d failure points\n",
                static_cast<unsigned long>(flags), r.TotalFileCalls(), r.attempts);
  }
}

TEST_F(PackageFaults, AddingAFolderTreeFailsCleanly) {
  // Adds a second level to the source tree, so that the recursive walk has a folder to descend
  // into and can fail after some items have already been appended.
  fs::create_directories(dir_ / "src" / "sub");
  std::ofstream(dir_ / "src" / "sub" / "deep.txt", std::ios::binary) << std::string(700, 'd');
  QORPackageFile* p = nullptr;
  std::string before;
  qorhs_testing::FaultCase c;
  c.countHandles = true;
  c.countFromSetup = true;
  c.setup = [&] {
    p = QORPackageCreate(QORPKG_TAGGED, P("tree.pkg").c_str(), QORPKG_TYPE_MULTIPLE, "");
    QORPackageAddData(p, "\\first.txt", "1", "first", 5);
    // The snapshot is taken after the first item went in, because a failed folder add must fall
    // back to that state and not to an empty package.
    before.assign(reinterpret_cast<char*>(p->body), p->size);
  };
  c.run = [&] {
    return QORPackageAddFolder(p, "\\app", P("src").c_str(), "*", QORPKG_FOLDER_RECURSIVE) != 0;
  };
  // The first item, the folder items \app and \app\sub, and both files.
  c.verify = [&] { return p->header.itemCount == 3 && p->size > before.size(); };
  // A failed append leaves the package exactly as it was.
  c.afterFailure = [&] {
    // Body and count are both compared: a rollback that cut the body back but left the count
    // raised, or the reverse, would leave a package that disagrees with itself.
    return std::string(reinterpret_cast<char*>(p->body), p->size) == before && p->header.itemCount == 1;
  };
  c.teardown = [&] {
    QORPackageFile::Delete(p);
    p = nullptr;
  };
  c.pathPattern = dir_.string() + "/*";
  qorhs_testing::FaultReport r = qorhs_testing::RunFaultLoop(c);
  EXPECT_GT(r.reportedFailure, 0);
}

TEST_F(PackageFaults, ImagesBuildOrFailCleanly) {
  struct Row {
    LONG type;
    DWORD flags;
  };
  // The rows cover both package types. Multiple packages hold named items, single ones hold one
  // body with no item path, which is why the setup fills them through different calls.
  const Row rows[] = {{QORPKG_TYPE_MULTIPLE, QORPKG_TAGGED},
                      {QORPKG_TYPE_MULTIPLE, QORPKG_COMPRESS | QORPKG_ENCRYPT},
                      {QORPKG_TYPE_SINGLE, QORPKG_COMPRESS},
                      {QORPKG_TYPE_SINGLE, QORPKG_ENCRYPT}};
  const std::string data(5000, 'x');
  for (const Row& row : rows) {
    SCOPED_TRACE("type " + std::to_string(row.type) + " flags " + std::to_string(row.flags));
    QORPackageFile* p = nullptr;
    BYTE* image = nullptr;
    DWORD size = 0;
    qorhs_testing::FaultCase c;
    c.countHandles = true;
    c.countFromSetup = true;
    c.setup = [&] {
      p = QORPackageCreate(row.flags, P("image.pkg").c_str(), row.type, "pw");
      if (row.type == QORPKG_TYPE_MULTIPLE) {
        QORPackageAddData(p, "\\data.txt", "1", data.data(), static_cast<DWORD>(data.size()));
      } else {
        QORPackageWriteFile(static_cast<DWORD>(data.size()), p, data.data());
      }
    };
    c.run = [&] {
      // The image is a separate block from the process heap and belongs to the caller, so teardown
      // has to free it besides deleting the package.
      image = QORPackageBuildImage(p, &size);
      return image != nullptr;
    };
    c.verify = [&] {
      // The image reads back: header check and body load as an opened package.
      std::unique_ptr<QORPackageFile, void (*)(QORPackageFile*)> r(QORPackageFile::Create(kPackageTypeOpening, 0),
                                                                  &QORPackageFile::Delete);
      // The size check comes first for two reasons: the copy below reads a full header from the
      // image, and size is unsigned, so subtracting the header size from a smaller value would
      // wrap to a huge length. The key must also be set before the header check, which takes it.
      if (!r || size < kPackageHeaderSize || !QORPackageSetKey(r.get(), "pw", 0)) return false;
      std::memcpy(&r->header, image, kPackageHeaderSize);
      // The order matters: the header copied above is what gets checked, and its flags then tell
      // QORPackagePrepareContents how to decode the rest of the image.
      if (!QORPackageCheckHeader(r.get(), r->key) ||
          !QORPackagePrepareContents(r.get(), image + kPackageHeaderSize, r->header.flags, size - kPackageHeaderSize,
                                     nullptr))
        return false;
      // The decoded body must equal the one the image was built from, byte for byte. Comparing
      // sizes first keeps memcmp within both buffers.
      return r->size == p->size && std::memcmp(r->body, p->body, p->size) == 0;
    };
    c.teardown = [&] {
      // After a failed build image is null and only the package is left to delete. Resetting both
      // pointers keeps the next attempt from meeting freed blocks.
      if (image) HeapFree(GetProcessHeap(), 0, image);
      image = nullptr;
      QORPackageFile::Delete(p);
      p = nullptr;
    };
    // File calls are left working; only the other failures are injected, as the image is produced
    // in memory.
    c.failFiles = false;
    qorhs_testing::FaultReport r = qorhs_testing::RunFaultLoop(c);
    EXPECT_GT(r.reportedFailure, 0);
  }
}

TEST_F(PackageFaults, ChangingANestedItemKeepsThePackageOnFailure) {
  // An outer package holding an enciphered nested package and a plain item.
  std::string nested;
  {
    QORPackageFile* inner = QORPackageCreate(QORPKG_COMPRESS | QORPKG_ENCRYPT, P("inner.pkg").c_str(),
                                             QORPKG_TYPE_MULTIPLE, "pw");
    ASSERT_TRUE(QORPackageAddData(inner, "\\a.txt", "1", "old a", 5));
    ASSERT_TRUE(QORPackageAddData(inner, "\\b.txt", "1", "old b", 5));
    DWORD size = 0;
    BYTE* image = QORPackageBuildImage(inner, &size);
    ASSERT_NE(image, nullptr);
    // The image is copied into a string so that it can be added to a fresh outer package in each
    // setup, and the heap block is released before the loop starts counting.
    nested.assign(reinterpret_cast<char*>(image), size);
    HeapFree(GetProcessHeap(), 0, image);
    QORPackageFile::Delete(inner);
  }
  QORPackageFile* p = nullptr;
  std::string before;
  qorhs_testing::FaultCase c;
  c.countHandles = true;
  c.countFromSetup = true;
  c.setup = [&] {
    p = QORPackageCreate(QORPKG_TAGGED, P("outer.pkg").c_str(), QORPKG_TYPE_MULTIPLE, "pw");
    // To the outer package the nested one is plain data: a single item whose bytes happen to be a
    // package image.
    QORPackageAddData(p, "\\inner.pkg", "1", nested.data(), static_cast<DWORD>(nested.size()));
    QORPackageAddData(p, "\\c.txt", "1", "old c", 5);
    before.assign(reinterpret_cast<char*>(p->body), p->size);
  };
  c.run = [&] {
    // The path runs through the nested package: \inner.pkg is the outer item and \a.txt the item
    // inside it. The change therefore has to reach into the nested image and store the result back
    // in the outer body. Success is 0 here, unlike the add calls, which return true.
    return QORPackageChangeEntry(p, "\\inner.pkg\\a.txt", "new a", 5, kPackageChangeRecursive) == 0;
  };
  // An item's data, read through extraction (nested packages included).
  auto item = [&](QORPackageFile* package, const char* name) {
    // Without a target the data ends up in the package's own extracted buffer, from which it is
    // copied out. Failure gives "<missing>", which equals no expected content, so the comparisons
    // in verify come out false instead of reading a null buffer.
    if (QORPackageExtract(package, nullptr, nullptr, nullptr, name, nullptr, "pw", QORPKG_OPT_RECURSIVE) != 0 ||
        !package->extracted)
      return std::string("<missing>");
    return std::string(reinterpret_cast<char*>(package->extracted), package->extractedSize);
  };
  c.verify = [&] {
    // The neighbours are checked as well as the changed item, since rewriting the nested image and
    // the outer body could damage both. The count stays 2, as inner.pkg and c.txt are the outer
    // items; those inside the nested package are not counted.
    return item(p, "\\inner.pkg\\a.txt") == "new a" && item(p, "\\inner.pkg\\b.txt") == "old b" &&
           item(p, "\\c.txt") == "old c" && p->header.itemCount == 2;
  };
  // A change that fails leaves every item where it was.
  c.afterFailure = [&] {
    return std::string(reinterpret_cast<char*>(p->body), p->size) == before && p->header.itemCount == 2;
  };
  c.teardown = [&] {
    QORPackageFile::Delete(p);
    p = nullptr;
  };
  c.failFiles = false;
  qorhs_testing::FaultReport r = qorhs_testing::RunFaultLoop(c);
  EXPECT_GT(r.reportedFailure, 0);
}

// ---- Extraction in its other forms ----

// Items of one extraction case and what the output folder must hold.
struct ExtractCase {
  const char* name;
  DWORD flags;           // package flags
  std::vector<std::pair<std::string, std::string>> items;  // item path (with directives), data
  // Picks the items to be wrapped as packages of their own: "*" in the wrapped case, null where
  // files are written as they are.
  const char* encodePattern;
  DWORD options;
  // Relative output path, expected content; wrapped outputs are single
  // packages under the password "pw" holding the content.
  std::vector<std::pair<std::string, std::string>> outputs;
  bool wrapped;
  // A nested package is unpacked by a wildcard extraction of its own, which
  // succeeds once it wrote anything: success then promises whole files, not
  // all of them.
  bool allOnSuccess = true;
};

// Builds a package in memory and returns its image, without closing it to a file. An empty result
// means the image could not be built.
std::string PackageImage(const std::vector<std::pair<std::string, std::string>>& items, DWORD flags,
                         const char* password) {
  QORPackageFile* p = QORPackageCreate(flags, "image.pkg", QORPKG_TYPE_MULTIPLE, password);
  for (const auto& [path, data] : items)
    QORPackageAddData(p, path.c_str(), "1", data.data(), static_cast<DWORD>(data.size()));
  DWORD size = 0;
  BYTE* image = QORPackageBuildImage(p, &size);
  std::string out = image ? std::string(reinterpret_cast<char*>(image), size) : std::string();
  if (image) HeapFree(GetProcessHeap(), 0, image);
  QORPackageFile::Delete(p);
  return out;
}

// The extraction loop over one form: every file the output folder holds is
// one of the expected outputs and whole, and after success all are there.
void ExtractLoop(const fs::path& dir, const ExtractCase& row) {
  // Relative references name drive paths: "C:" is the test's folder.
  plat::testing::ScopedDriveRoot drive(dir.string());
  // The same folder seen from the test's side: with the drive root set above, "C:\out" and this
  // path name one place.
  const fs::path out = dir / "out";
  QORPackageFile* p = nullptr;
  qorhs_testing::FaultCase c;
  c.countHandles = true;
  c.countFromSetup = true;
  c.setup = [&] {
    std::error_code ec;
    // A read-only file from the previous attempt is removed with its folder.
    fs::remove_all(out, ec);
    // The package is placed in the drive's root because relative references in its items are
    // looked up from there: "extra.txt" is found as "C:\extra.txt", a file in the test's folder.
    p = QORPackageCreate(row.flags, "C:\\x.pkg", QORPKG_TYPE_MULTIPLE, "");
    for (const auto& [path, data] : row.items)
      QORPackageAddData(p, path.c_str(), "1", data.data(), static_cast<DWORD>(data.size()));
    p->dirty = 0;
  };
  c.run = [&] {
    return StrictExtract(p, nullptr, "C:\\out", "*", row.encodePattern, "pw", row.options) == 0;
  };
  // For plain outputs this is the file's bytes; for wrapped ones the file is opened as a package
  // and its decoded body returned. The relative path is taken by value because its slashes are
  // turned round: "sub/b.txt" is opened as "C:\out\sub\b.txt".
  auto content = [&](const fs::path& file, std::string relative) {
    if (!row.wrapped) return qorhs_testing::fault_detail::FileState(file.string());
    for (char& ch : relative)
      if (ch == '/') ch = '\\';
    QORPackageFile* r = QORPackageOpen(("C:\\out\\" + relative).c_str(), "pw", nullptr, 0);
    // A file that won't open gives a text matching no expected output, so a half-written package
    // is reported as not whole.
    std::string body = r && r->body ? std::string(reinterpret_cast<char*>(r->body), r->size) : "<not a package>";
    if (r) QORPackageFile::Delete(r);
    return body;
  };
  // Every file in the output folder is one of the expected outputs, whole;
  // after success all of them are there.
  auto whole = [&](bool all) {
    std::error_code ec;
    size_t files = 0;
    // If the output folder does not exist, the iterator sets ec and the loop is skipped with files
    // at 0. That is fine after a failure, when nothing need have been written, but not after a
    // success that promises outputs.
    for (auto it = fs::recursive_directory_iterator(out, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      ++files;
      std::string relative = fs::relative(it->path(), out).string();
      bool expected = false;
      for (const auto& [name, data] : row.outputs) {
        if (name != relative) continue;
        expected = true;
        if (content(it->path(), relative) != data) {
          // Printed, not recorded: a test failure's text would count as a leaked block.
          std::fprintf(stderr, "%s is not whole\n", relative.c_str());
          return false;
        }
      }
      if (!expected) {
        std::fprintf(stderr, "%s is not an output\n", relative.c_str());
        return false;
      }
    }
    // The files found have distinct names and each was matched to an expected output above, so
    // equal counts mean that none is missing.
    return !all || files == row.outputs.size();
  };
  c.verify = [&] { return whole(row.allOnSuccess); };
  c.afterFailure = [&] { return whole(false); };
  c.teardown = [&] {
    if (p) QORPackageFile::Delete(p);
    p = nullptr;
  };
  c.pathPattern = out.string() + "*";
  qorhs_testing::FaultReport r = qorhs_testing::RunFaultLoop(c);
  EXPECT_GT(r.reportedFailure, 0);
  std::printf("extraction, %s: %d file calls, %d failure points, %d reported failures\n", row.name,
              r.TotalFileCalls(), r.attempts, r.reportedFailure);
}

TEST_F(PackageFaults, WrappedExtractionLeavesNoFileCutShort) {
  ExtractLoop(dir_, {"wrapped as single packages",
                     QORPKG_TAGGED,
                     {{"\\a.txt", "first item"}, {"\\sub\\b.txt", std::string(3000, 'b')}},
                     "*",
                     QORPKG_OPT_ENCRYPT | QORPKG_OPT_COMPRESS,
                     {{"a.txt", "first item"}, {"sub/b.txt", std::string(3000, 'b')}},
                     true});
}

TEST_F(PackageFaults, UnpackedNestedPackagesLeaveNoFileCutShort) {
  // Built once before the loop, so its own allocations are outside the failures being tested.
  const std::string nested =
      PackageImage({{"\\bin\\a.txt", "nested a"}, {"\\bin\\b.txt", std::string(2000, 'n')}}, QORPKG_COMPRESS, "");
  // The unpacked package turns into a folder named after its item: \bin\a.txt inside \inner.pkg
  // ends up at inner.pkg/bin/a.txt. The last value turns allOnSuccess off, so a successful run may
  // lack some of the three files.
  ExtractLoop(dir_, {"nested packages unpacked",
                     QORPKG_TAGGED | QORPKG_COMPRESS,
                     {{"\\c.txt", "plain"}, {"\\inner.pkg:file(unpack)", nested}},
                     nullptr,
                     0,
                     {{"c.txt", "plain"},
                      {"inner.pkg/bin/a.txt", "nested a"},
                      {"inner.pkg/bin/b.txt", std::string(2000, 'n')}},
                     false,
                     false});
}

TEST_F(PackageFaults, ReferencedAndRenamedItemsLeaveNoFileCutShort) {
  std::ofstream(dir_ / "extra.txt", std::ios::binary) << "referenced file";
  {
    // This package has to be closed to disk before the loop, because the \js item below refers
    // into it by file name.
    QORPackageFile* shared = QORPackageCreate(QORPKG_TAGGED, P("shared.pkg").c_str(), QORPKG_TYPE_MULTIPLE, "");
    ASSERT_TRUE(QORPackageAddData(shared, "\\js\\lib.js", "1", "lib()", 5));
    ASSERT_TRUE(QORPackageClose(shared, nullptr, 0));
    QORPackageFile::Delete(shared);
  }
  // A referenced file lands below its item's path under its own name, so \conf with extra.txt
  // gives conf/extra.txt. The name directive replaces only the last part, so \docs\raw.txt becomes
  // docs/report.txt. The +r item leaves a read-only file, which the next setup has to be able to
  // remove.
  ExtractLoop(dir_, {"references, names and attributes",
                     0,
                     {{"\\conf:ref(extra.txt)", ""},
                      {"\\js:ref(shared.pkg \\js\\lib.js)", ""},
                      {"\\docs\\raw.txt:file(name report.txt)", "report"},
                      {"\\ro.txt:file(+r)", "read only"}},
                     nullptr,
                     0,
                     {{"conf/extra.txt", "referenced file"}, {"js/lib.js", "lib()"}, {"docs/report.txt", "report"},
                      {"ro.txt", "read only"}},
                     false});
}

TEST_F(PackageFaults, SinglePackagesAndTheVirtualFilesExportWhole) {
  const std::string data(4000, 's');
  const fs::path out = dir_ / "out";
  // A single package extracts to the file its target names.
  {
    QORPackageFile* p = nullptr;
    qorhs_testing::FaultCase c;
    c.countHandles = true;
    c.countFromSetup = true;
    c.setup = [&] {
      std::error_code ec;
      fs::remove_all(out, ec);
      // The target names a file and not a folder, so the folder it goes into is made beforehand.
      fs::create_directories(out);
      p = QORPackageCreate(QORPKG_COMPRESS, P("single.pkg").c_str(), QORPKG_TYPE_SINGLE, "");
      QORPackageWriteFile(static_cast<DWORD>(data.size()), p, data.data());
      p->dirty = 0;
    };
    c.run = [&] {
      // With "*" and the encrypt option the copy is itself an enciphered package under "pw", which
      // is why whole opens it instead of comparing raw bytes.
      return StrictExtract(p, nullptr, (out / "copy.txt").c_str(), "*", "*", "pw", QORPKG_OPT_ENCRYPT) == 0;
    };
    auto whole = [&] {
      QORPackageFile* r = QORPackageOpen((out / "copy.txt").c_str(), "pw", nullptr, 0);
      bool ok = r && std::string(reinterpret_cast<char*>(r->body), r->size) == data;
      QORPackageFile::Delete(r);
      return ok;
    };
    c.verify = whole;
    c.afterFailure = [&] {
      // A failed export may leave no file or a complete one; a file that exists but does not open
      // to the full 4000 bytes is a failure.
      return qorhs_testing::fault_detail::FileState((out / "copy.txt").string()) == "<absent>" || whole();
    };
    c.teardown = [&] {
      QORPackageFile::Delete(p);
      p = nullptr;
    };
    c.pathPattern = out.string() + "*";
    qorhs_testing::FaultReport r = qorhs_testing::RunFaultLoop(c);
    EXPECT_GT(r.reportedFailure, 0);
  }
  // The virtual files of the application package go back to disk, each
  // under its path below the base path.
  {
    // The base path is global, so the old value is kept and put back after the loop.
    const std::string base = QORGetVFSBasePath();
    QORSetVFSBasePath("C:\\v");
    QORPackageFile* app = nullptr;
    qorhs_testing::FaultCase c;
    c.countHandles = true;
    c.countFromSetup = true;
    c.setup = [&] {
      std::error_code ec;
      fs::remove_all(out, ec);
      app = QORPackageCreate(0, P("app.pkg").c_str(), QORPKG_TYPE_MULTIPLE, "");
      QORSetApplicationPackage(app);
      // The files lie below the base path, and only the part after it is kept: C:\v\sub\b.txt is
      // written to sub/b.txt in the output folder. The package itself has no items, so whatever
      // appears there came from the virtual files.
      QORVirtualFiles()->Put("C:\\v\\a.txt", data.data(), static_cast<DWORD>(data.size()));
      QORVirtualFiles()->Put("C:\\v\\sub\\b.txt", "bee", 3);
    };
    c.run = [&] {
      return StrictExtract(app, nullptr, out.c_str(), "*", nullptr, "", QORPKG_OPT_RAWVFS) == 0;
    };
    auto whole = [&](bool all) {
      size_t files = 0;
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(out, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        ++files;
        std::string content = qorhs_testing::fault_detail::FileState(it->path().string());
        // Contents are matched against the two known texts without regard to the file name; a
        // partial write of either equals neither.
        if (content != data && content != "bee") return false;
      }
      return !all || files >= 1;
    };
    // The last entry written decides the export's result: after success
    // every file there is whole and one at least was written.
    c.verify = [&] { return whole(true); };
    c.afterFailure = [&] { return whole(false); };
    c.teardown = [&] {
      // The table and the application package are global. They are cleared before app is deleted,
      // so that the global pointer never refers to a deleted record.
      QORVirtualFiles()->Clear();
      QORSetApplicationPackage(nullptr);
      QORPackageFile::Delete(app);
      app = nullptr;
    };
    c.pathPattern = out.string() + "*";
    qorhs_testing::FaultReport r = qorhs_testing::RunFaultLoop(c);
    EXPECT_GT(r.reportedFailure, 0);
    QORSetVFSBasePath(base.c_str());
  }
}

TEST_F(PackageFaults, ExtractionIntoVirtualFilesFailsCleanly) {
  QORPackageFile* p = nullptr;
  QORVFSTable* table = nullptr;
  const fs::path out = dir_ / "out";
  qorhs_testing::FaultCase c;
  c.countHandles = true;
  c.countFromSetup = true;
  c.setup = [&] {
    p = QORPackageCreate(QORPKG_TAGGED, P("v.pkg").c_str(), QORPKG_TYPE_MULTIPLE, "");
    QORPackageAddData(p, "\\index.html", "1", "<p>", 3);
    QORPackageAddData(p, "\\secret.txt", "1", "hidden", 6);
    // The forcedump directive sends this item to disk although the others go into the table, so
    // one run covers both destinations.
    QORPackageAddData(p, "\\dump.txt:file(forcedump)", "1", "on disk", 7);
    p->dirty = 0;
    table = new QORVFSTable();
  };
  c.run = [&] {
    return StrictExtract(p, table, out.c_str(), "*", "*secret*", "pw", QORPKG_OPT_ENCRYPT) == 0;
  };
  c.verify = [&] {
    // Three items go in and two reach the table, index.html and secret.txt; dump.txt is found on
    // disk instead.
    return table->Count() == 2 && qorhs_testing::fault_detail::FileState((out / "dump.txt").string()) == "on disk";
  };
  c.afterFailure = [&] {
    // Only the dumped file is checked after a failure. The table may hold part of the items, and
    // teardown discards it.
    std::string dumped = qorhs_testing::fault_detail::FileState((out / "dump.txt").string());
    return dumped == "<absent>" || dumped == "on disk";
  };
  c.teardown = [&] {
    delete table;
    table = nullptr;
    QORPackageFile::Delete(p);
    p = nullptr;
    std::error_code ec;
    fs::remove_all(out, ec);
  };
  c.pathPattern = out.string() + "*";
  qorhs_testing::FaultReport r = qorhs_testing::RunFaultLoop(c);
  EXPECT_GT(r.reportedFailure, 0);
}

TEST_F(PackageFaults, MountChangesNothingWhenItFails) {
  QORPackageFile* p = nullptr;
  qorhs_testing::FaultCase c;
  c.countHandles = true;
  c.countFromSetup = true;
  c.setup = [&] {
    p = QORPackageCreate(QORPKG_COMPRESS, P("app.pkg").c_str(), QORPKG_TYPE_MULTIPLE, "");
    QORPackageAddData(p, "\\index.html", "1", "<html>mounted</html>", 20);
    QORPackageAddData(p, "\\js\\app.js", "1", "app", 3);
    p->dirty = 0;
  };
  c.run = [&] { return MountPackageToVFS(p, nullptr, QORPKG_MOUNT_RAWACCESS) != FALSE; };
  // A mount has two visible effects, the global application package and the virtual files, here
  // one per item. Success needs both; the check after a failure needs neither, so a mount that
  // filled the table and then failed must have undone that.
  c.verify = [&] { return QORGetApplicationPackage() == p && QORVirtualFiles()->Count() == 2; };
  c.afterFailure = [&] { return QORGetApplicationPackage() == nullptr && QORVirtualFiles()->Count() == 0; };
  c.teardown = [&] {
    // After a successful run the global pointer refers to p, so it is reset before p is deleted,
    // and the next attempt starts from the empty state that afterFailure expects.
    QORVirtualFiles()->Clear();
    QORSetApplicationPackage(nullptr);
    QORPackageFile::Delete(p);
    p = nullptr;
  };
  c.failFiles = false;
  qorhs_testing::FaultReport r = qorhs_testing::RunFaultLoop(c);
  EXPECT_GT(r.reportedFailure, 0);
}

}  // namespace
