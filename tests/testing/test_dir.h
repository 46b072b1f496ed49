// Test helper: a folder of the running test's own for the files it writes.
//
// TestDir() makes the folder on first use within a test, under $TMPDIR (else
// /tmp), with a name no other test or other copy of the program can take,
// and removes it with everything in it when the test ends. Two copies of a
// test program running at once therefore never share a file.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <filesystem>
#include <mutex>
#include <string>

namespace qorhs::testing {

namespace test_dir_detail {

struct State {
  std::mutex lock;
  std::string dir;  // the running test's folder, empty until asked for
  bool listening = false;
};

inline State& Current() {
  static State* state = new State();
  return *state;
}

inline void RemoveCurrent() {
  State& s = Current();
  std::string dir;
  {
    std::lock_guard<std::mutex> g(s.lock);
    dir.swap(s.dir);
  }
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Removes the folder when its test ends (also when the test failed).
class Remover : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override { RemoveCurrent(); }
  void OnTestProgramEnd(const ::testing::UnitTest&) override { RemoveCurrent(); }
};

// The folder's name: the test's names with characters a path does not take
// made plain, cut to a sensible length.
inline std::string Tag() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string tag = info ? std::string(info->test_suite_name()) + "." + info->name() : "outside-tests";
  for (char& c : tag)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) c = '_';
  // Kept short: tests put socket paths (at most 107 bytes) in their folder.
  if (tag.size() > 24) tag.resize(24);
  return tag;
}

}  // namespace test_dir_detail

// The running test's own folder (no trailing separator).
inline std::string TestDir() {
  test_dir_detail::State& s = test_dir_detail::Current();
  std::lock_guard<std::mutex> g(s.lock);
  if (!s.dir.empty()) return s.dir;
  if (!s.listening) {
    ::testing::UnitTest::GetInstance()->listeners().Append(new test_dir_detail::Remover());
    s.listening = true;
  }
  const char* tmp = getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string pattern = base + "/qorhs-" + test_dir_detail::Tag() + "-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    ADD_FAILURE() << "cannot make a test folder under " << base;
    return base;
  }
  s.dir = pattern;
  return s.dir;
}

// Removes the running test's folder now: a death-test child ending with
// _Exit runs no listener, so it removes what it made itself.
inline void RemoveTestDir() { test_dir_detail::RemoveCurrent(); }

// A path in the running test's own folder.
inline std::string TestFile(const std::string& name) { return TestDir() + "/" + name; }

}  // namespace qorhs::testing
