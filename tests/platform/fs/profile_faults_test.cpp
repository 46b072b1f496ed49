// The profile writer under failing file calls: each write either completes
// or leaves the file as it was, with no new file left beside it.
#include <plat/profile.h>

#include "testing/fault_loop.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

class ProfileFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qorprofile_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/app.ini";
  }
  void TearDown() override { EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0); }
  std::string Read() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir_, path_;
};

TEST_F(ProfileFaults, WritesAreAllOrNothing) {
  const std::string original = "[Main]\r\na=1\r\n[Other]\r\nz=9\r\n";
  struct Step {
    const char* key;
    const char* value;
    const char* expected;
  } steps[] = {
      {"b", "2", "[Main]\r\na=1\r\nb=2\r\n[Other]\r\nz=9\r\n"},
      {"a", nullptr, "[Main]\r\n[Other]\r\nz=9\r\n"},
  };
  for (const Step& s : steps) {
    qorhs_testing::FaultCase c;
    // The original is written back by each setup, so the delete step does not see the b=2 that the
    // first step added.
    c.setup = [&] { std::ofstream(path_, std::ios::binary) << original; };
    // A null value deletes the key, which is why the second step expects [Main] to stay with no
    // a=1 below it. The lambdas hold references to s, original and the members, all of which
    // outlive the loop run below.
    c.run = [&] { return WritePrivateProfileStringA("Main", s.key, s.value, path_.c_str()) != FALSE; };
    c.verify = [&] { return Read() == s.expected; };
    // The file must keep its old content, and its folder its old entries, whenever a write does
    // not complete.
    c.unchangedFiles = {path_};
    c.unchangedFolders = {dir_};
    c.pathPattern = dir_ + "/*";
    qorhs_testing::FaultReport r = qorhs_testing::RunFaultLoop(c);
    // These counts keep the test from passing emptily: the writer has to have opened, written and
    // moved files, and at least one failure has to have been reported.
    EXPECT_GT(r.fileCalls["open"], 0);
    EXPECT_GT(r.fileCalls["write"], 0);
    EXPECT_GE(r.fileCalls["move"], 1);
    EXPECT_GT(r.reportedFailure, 0);
  }
}

}  // namespace
