// What a test needs from outside itself: programs, Python modules, data files.
// Where a need is missing, a local run skips the test and says what is
// missing; a run where every need must be met fails the test instead, so a
// missing peer never passes quietly. Every need must be met when the
// environment has QORHS_REQUIRE_NEEDS=1 or CI=true (.ci/run and
// scripts/test.sh set the first).
//
//   QORHS_NEED_PROGRAMS("sox", "ffmpeg");          // in a test or SetUp()
//   QORHS_NEED_PYTHON_MODULES("cryptography");
//   QORHS_NEED(!table.empty(), "G.729 table LsfCosineTable");
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

namespace qorhs::testing {

inline bool NeedsAreRequired() {
  const char* required = std::getenv("QORHS_REQUIRE_NEEDS");
  if (required != nullptr && std::strcmp(required, "1") == 0) return true;
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

inline bool HaveProgram(const std::string& name) {
  return std::system(("command -v '" + name + "' >/dev/null 2>&1").c_str()) == 0;
}

inline bool HavePythonModule(const std::string& module) {
  return std::system(("timeout 60 python3 -c 'import " + module + "' >/dev/null 2>&1").c_str()) == 0;
}

// The programs among `names` that are not installed, separated by ", ".
inline std::string MissingPrograms(std::initializer_list<const char*> names) {
  std::string missing;
  for (const char* name : names) {
    if (HaveProgram(name)) continue;
    if (!missing.empty()) missing += ", ";
    missing += name;
  }
  return missing;
}

// The Python modules among `names` that python3 cannot import (python3
// itself when it is not installed), separated by ", ".
inline std::string MissingPythonModules(std::initializer_list<const char*> names) {
  if (!HaveProgram("python3")) return "python3";
  std::string missing;
  for (const char* name : names) {
    if (HavePythonModule(name)) continue;
    if (!missing.empty()) missing += ", ";
    missing += std::string("python3 module ") + name;
  }
  return missing;
}

}  // namespace qorhs::testing

// Skips (locally) or fails (where needs are required) the running test when
// `available` is false; `what` names what is missing. Use in a test body or
// in SetUp().
#define QORHS_NEED(available, what)                                \
  do {                                                             \
    if (!(available)) {                                            \
      if (::qorhs::testing::NeedsAreRequired()) {                  \
        GTEST_FAIL() << "missing: " << (what);                     \
      } else {                                                     \
        GTEST_SKIP() << "missing: " << (what);                     \
      }                                                            \
    }                                                              \
  } while (0)

#define QORHS_NEED_PROGRAMS(...)                                                        \
  do {                                                                                  \
    const std::string qorhs_missing_ = ::qorhs::testing::MissingPrograms({__VA_ARGS__}); \
    QORHS_NEED(qorhs_missing_.empty(), qorhs_missing_);                                 \
  } while (0)

#define QORHS_NEED_PYTHON_MODULES(...)                                                        \
  do {                                                                                        \
    const std::string qorhs_missing_ = ::qorhs::testing::MissingPythonModules({__VA_ARGS__}); \
    QORHS_NEED(qorhs_missing_.empty(), qorhs_missing_);                                       \
  } while (0)
