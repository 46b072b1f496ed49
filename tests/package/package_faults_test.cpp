// Package writing and extraction with every allocation and file call failing
// in turn: a clean error, no leaked block, the old package file untouched, no
// temporary file left, and no extracted file cut short.
#include <gtest/gtest.h>
#include <plat/heap.h>
#include <plat/testing/clock.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "core/log.h"
#include "package/extract.h"
#include "package/package.h"
#include "package/vfs.h"
#include "package/vfstable.h"
#include "testing/fault_loop.h"

namespace fs = std::filesystem;

namespace {

class PackageFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qorhs_pkgfault_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "src");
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

  fs::path dir_;
  plat::testing::VirtualClock clock_{1000};
  LogSink previousSink_ = nullptr;
  void* previousContext_ = nullptr;
};

TEST_F(PackageFaults, WriteReplacesThePackageWholeOrNotAtAll) {
  const std::string path = P("app.pkg");
  const DWORD encodings[] = {QORPKG_TAGGED, QORPKG_COMPRESS | QORPKG_ENCRYPT | QORPKG_TAGGED};
  for (DWORD flags : encodings) {
    SCOPED_TRACE("flags " + std::to_string(flags));
    qorhs_testing::FaultCase c;
    c.setup = [&] {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << "the previous package";
    };
    c.run = [&] {
      // The record goes also when an exhausted heap throws.
      std::unique_ptr<QORPackageFile, void (*)(QORPackageFile*)> p(
          QORPackageCreate(flags, path.c_str(), QORPKG_TYPE_MULTIPLE, "pw"), &QORPackageFile::Delete);
      if (!p) return false;
      return QORPackageAddData(p.get(), "\\data.txt", "1", "some data", 9) &&
             QORPackageAddFile(p.get(), "\\page.html", P("src/page.html").c_str()) &&
             QORPackageClose(p.get(), nullptr, 0);
    };
    c.verify = [&] {
      QORPackageFile* r = QORPackageOpen(path.c_str(), "pw", nullptr, 0);
      bool whole = r && r->header.itemCount == 2 && r->header.totalSize == 9 + 32;
      if (r) QORPackageFile::Delete(r);
      return whole;
    };
    c.unchangedFiles = {path};
    c.unchangedFolders = {dir_.string()};
    c.pathPattern = dir_.string() + "/*";
    qorhs_testing::FaultReport r = qorhs_testing::RunFaultLoop(c);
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
    QORPackageFile* p = QORPackageCreate(QORPKG_COMPRESS | QORPKG_ENCRYPT, path.c_str(), QORPKG_TYPE_MULTIPLE, "pw");
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(QORPackageAddData(p, "\\data.txt", "1", "some data", 9));
    ASSERT_TRUE(QORPackageClose(p, nullptr, 0));
    QORPackageFile::Delete(p);
  }
  QORPackageFile* r = nullptr;
  qorhs_testing::FaultCase c;
  c.run = [&] {
    r = QORPackageOpen(path.c_str(), "pw", nullptr, 0);
    return r != nullptr;
  };
  c.verify = [&] { return r->header.itemCount == 1 && r->header.totalSize == 9; };
  c.teardown = [&] {
    if (r) QORPackageFile::Delete(r);
    r = nullptr;
  };
  c.unchangedFiles = {path};
  c.pathPattern = dir_.string() + "/*";
  qorhs_testing::FaultReport rep = qorhs_testing::RunFaultLoop(c);
  EXPECT_GT(rep.fileCalls["read"], 0);
  EXPECT_GT(rep.reportedFailure, 0);
}

TEST_F(PackageFaults, ExtractionLeavesNoFileCutShort) {
  const std::map<std::string, std::string> items = {
      {"a.txt", "first item"}, {"sub/b.txt", std::string(3000, 'b')}, {"sub/c.bin", std::string("\0\1\2", 3)}};
  const fs::path out = dir_ / "out";
  QORPackageFile* p = nullptr;
  qorhs_testing::FaultCase c;
  c.setup = [&] {
    fs::remove_all(out);
    p = QORPackageCreate(QORPKG_TAGGED | QORPKG_COMPRESS, P("x.pkg").c_str(), QORPKG_TYPE_MULTIPLE, "");
    for (const auto& [name, data] : items) {
      std::string path = "\\" + name;
      for (char& ch : path)
        if (ch == '/') ch = '\\';
      QORPackageAddData(p, path.c_str(), "1", data.data(), static_cast<DWORD>(data.size()));
    }
    p->dirty = 0;
  };
  c.run = [&] { return QORPackageExtract(p, nullptr, nullptr, out.c_str(), "*", nullptr, "", 0) == 0; };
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
  c.pathPattern = out.string() + "*";
  qorhs_testing::FaultReport r = qorhs_testing::RunFaultLoop(c);
  EXPECT_GT(r.fileCalls["write"], 0);
  EXPECT_GT(r.reportedFailure, 0);
  std::printf("extraction: %d file calls, %d failure points, %d reported failures\n", r.TotalFileCalls(), r.attempts,
              r.reportedFailure);
}

}  // namespace
