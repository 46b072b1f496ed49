// Runs the conformance scripts of js/: each file is one group of cases. A
// file may start with a page fixture in a /*html ... */ comment; the page
// loads first, then the file runs with assert helpers as globals.
#include "browser/harness.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace {

std::vector<std::string> Files() {
  std::vector<std::string> out;
  if (DIR* d = opendir(QORHS_BROWSER_JS_DIR)) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n.size() > 3 && n.compare(n.size() - 3, 3, ".js") == 0) out.push_back(n);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

constexpr char16_t kHelpers[] =
    u"var failures = [];"
    u"function assert(c, m) { if (!c) failures.push(m); }"
    u"function assertEq(a, b, m) { if (a !== b) failures.push(m + ': got ' + a + ', want ' + b); }";

class Conformance : public ::testing::TestWithParam<std::string> {};

TEST_P(Conformance, Runs) {
  std::ifstream f(std::string(QORHS_BROWSER_JS_DIR) + "/" + GetParam());
  std::stringstream ss;
  ss << f.rdbuf();
  std::string code = ss.str(), html;
  ASSERT_FALSE(code.empty());
  const size_t open = code.find("/*html");
  if (open != std::string::npos) {
    const size_t close = code.find("*/", open);
    html = code.substr(open + 6, close - open - 6);
  }
  browser_test::BrowserHarness h;
  h.Load(Widen(html));
  ASSERT_EQ(h.Eval(kHelpers), "undefined");
  const std::string result = h.Eval(Widen(code) + u"\n;failures.join('\\n')");
  EXPECT_EQ(result, "") << GetParam();
  EXPECT_TRUE(h.ScriptErrors().empty()) << h.ScriptErrors()[0];
}

INSTANTIATE_TEST_SUITE_P(Js, Conformance, ::testing::ValuesIn(Files()), [](const auto& info) {
  std::string n = info.param.substr(0, info.param.size() - 3);
  for (auto& c : n)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
});

}  // namespace
