// The resource update writer with every allocation, file call and the final
// write failing in turn: the executable stays as it was, no temporary copy is
// left beside it, and a reported success carries the new resources.
#include <gtest/gtest.h>
#include <plat/module.h>
#include <plat/resource.h>
#include <plat/testing/resource.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/fault_loop.h"

namespace {

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

class ResourceFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qorhs-resfault-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    exe_ = dir_ + "/app";
    // A small program keeps the loop quick: every failure point copies it.
    std::string program = ::access("/bin/true", R_OK) == 0 ? "/bin/true" : "";
    ASSERT_TRUE(plat::testing::MakeFixtureExecutable(
        exe_, {{"QORSIGNATURE", "IDR_QORHSBASE", 0, Bytes("signature")}, {"#16", "#1", 0, Bytes("version")}},
        program));
    original_ = qorhs_testing::fault_detail::FileState(exe_);
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  void Restore() {
    std::ofstream f(exe_, std::ios::binary | std::ios::trunc);
    f << original_;
  }
  std::string Resource(const char* type, const char* name) {
    HMODULE m = LoadLibraryExA(exe_.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!m) return "<no module>";
    std::string out = "<none>";
    if (HRSRC r = FindResourceA(m, name, type))
      out.assign(static_cast<const char*>(LockResource(LoadResource(m, r))), SizeofResource(m, r));
    FreeLibrary(m);
    return out;
  }

  std::string dir_, exe_, original_;
};

TEST_F(ResourceFaults, UpdateWritesAllOrNothing) {
  qorhs_testing::FaultCase c;
  c.setup = [&] { Restore(); };
  c.run = [&] {
    HANDLE h = BeginUpdateResourceA(exe_.c_str(), FALSE);
    if (!h) return false;
    bool ok = UpdateResourceA(h, RT_MANIFEST, MAKEINTRESOURCEA(1), 0, const_cast<char*>("<manifest/>"), 11) &&
              UpdateResourceA(h, "#16", "#1", 0, nullptr, 0);
    if (ok && EndUpdateResourceA(h, FALSE)) return true;
    EndUpdateResourceA(h, TRUE);
    return false;
  };
  c.verify = [&] {
    return Resource(RT_MANIFEST, MAKEINTRESOURCEA(1)) == "<manifest/>" && Resource("#16", "#1") == "<none>" &&
           Resource("QORSIGNATURE", "IDR_QORHSBASE") == "signature";
  };
  c.unchangedFiles = {exe_};
  c.unchangedFolders = {dir_};
  c.pathPattern = dir_ + "/*";
  qorhs_testing::FaultReport r = qorhs_testing::RunFaultLoop(c);
  EXPECT_GT(r.fileCalls["open"], 0);
  EXPECT_GT(r.fileCalls["write"], 0);
  // One move per run; the clean run may run twice when its first pass fills a cache.
  EXPECT_GE(r.fileCalls["move"], 1);
  EXPECT_GT(r.reportedFailure, 0);
  std::printf("resource update: %d allocations, %d file calls, %d failure points\n", r.allocations,
              r.TotalFileCalls(), r.attempts);

  // The write-time fault of the update functions themselves.
  Restore();
  const std::string tree = qorhs_testing::fault_detail::TreeState(dir_);
  {
    plat::testing::InjectUpdateFault fault(ERROR_SHARING_VIOLATION, 1);
    EXPECT_FALSE(c.run());
  }
  EXPECT_TRUE(qorhs_testing::fault_detail::FileState(exe_) == original_);
  EXPECT_EQ(qorhs_testing::fault_detail::TreeState(dir_), tree);
}

}  // namespace
