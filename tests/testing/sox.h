// Test helpers for tests that measure or make audio files with sox: a
// per-test file name, a bounded run of a command, and a number from its report.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace qorhs::testing {

// A file in the temporary folder named after the running test: CTest runs
// the test cases of a file side by side, so no two may share a file.
inline std::string TestFile(const std::string& name) {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return ::testing::TempDir() + "/" + info->test_suite_name() + "_" + info->name() + "_" + name;
}

// Runs a command (bounded) and gives what it wrote to both streams.
inline bool RunSox(const std::string& command, std::string* output) {
  const std::string out = TestFile("sox_output.txt");
  const int rc = std::system(("timeout 60 " + command + " >" + out + " 2>&1").c_str());
  std::ifstream in(out);
  std::stringstream ss;
  ss << in.rdbuf();
  *output = ss.str();
  return rc == 0;
}

// A number that sox prints after `label` (the first one).
inline double SoxValue(const std::string& text, const std::string& label) {
  const std::regex re(label + R"(\s+(-?[0-9.]+))");
  std::smatch m;
  if (!std::regex_search(text, m, re)) {
    ADD_FAILURE() << "no \"" << label << "\" in:\n" << text;
    return 0;
  }
  return std::stod(m[1]);
}

}  // namespace qorhs::testing
