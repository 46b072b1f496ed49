// A temporary folder that "C:" maps to for the length of a test.
#pragma once
#include <plat/testing/files.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

class DriveFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qorhs-fs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    drive_ = std::make_unique<plat::testing::ScopedDriveRoot>(root_);
  }
  void TearDown() override {
    drive_.reset();
    std::string cmd = "chmod -R u+w '" + root_ + "' 2>/dev/null; rm -rf '" + root_ + "'";
    (void)std::system(cmd.c_str());
  }
  // Host path of a path below the drive root ("a/b.txt").
  std::string Host(const std::string& rel) const { return root_ + "/" + rel; }
  void WriteHost(const std::string& rel, const std::string& data) const {
    std::ofstream(Host(rel), std::ios::binary) << data;
  }
  std::string ReadHost(const std::string& rel) const {
    std::ifstream in(Host(rel), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::string root_;
  std::unique_ptr<plat::testing::ScopedDriveRoot> drive_;
};
