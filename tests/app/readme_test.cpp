// The README and docs/ against the checkout and the built programs: the
// README's "Your first application" steps, run as they stand in a new home
// folder, make an application that runs; every path the texts name exists;
// every command they name answers --help.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/app_run.h"
#include "tests/testing/test_dir.h"

namespace readme_test {

namespace fs = std::filesystem;
using appcalls::Lines;
using appcalls::ReadFile;

std::string Source() { return std::string(QORHS_SOURCE_DIR); }

// The texts: README.md and every page of docs/.
std::vector<fs::path> Texts() {
  std::vector<fs::path> texts{fs::path(Source()) / "README.md"};
  for (const auto& e : fs::directory_iterator(fs::path(Source()) / "docs"))
    if (e.path().extension() == ".md") texts.push_back(e.path());
  return texts;
}

// The lines of a text's indented code blocks (the four spaces taken off),
// from the heading `from` to the next heading of its level (the whole text
// when `from` is empty).
std::vector<std::string> CodeLines(const std::string& text, const std::string& from = "") {
  std::vector<std::string> out;
  bool in = from.empty();
  std::string line;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    if (!from.empty() && line.rfind("## ", 0) == 0) in = line == from;
    if (in && line.rfind("    ", 0) == 0) out.push_back(line.substr(4));
  }
  return out;
}

// The texts between backticks, outside code blocks.
std::vector<std::string> Quoted(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& line : Lines(text)) {
    if (line.rfind("    ", 0) == 0) continue;
    for (size_t at = line.find('`'); at != std::string::npos;) {
      const size_t end = line.find('`', at + 1);
      if (end == std::string::npos) break;
      out.push_back(line.substr(at + 1, end - at - 1));
      at = line.find('`', end + 1);
    }
  }
  return out;
}

// A quoted text that names a file or folder of the checkout or the build: a
// path with a '/', no blanks, no placeholder and not in the user's home.
bool NamesPath(const std::string& q) {
  if (q.find('/') == std::string::npos || q.find_first_of(" <>$~:=(,'\"") != std::string::npos) return false;
  return q[0] != '/' && q[0] != '.' && q[0] != '-';
}

// Whether the path exists ("*" in its last part stands for any text;
// "build/" is the build folder).
bool Exists(const std::string& path) {
  std::string p = path;
  fs::path base = Source();
  if (p.rfind("build/", 0) == 0) {
    base = QORHS_BUILD_DIR;
    p = p.substr(6);
  }
  const fs::path full = base / p;
  const std::string name = full.filename().string();
  if (name.find('*') == std::string::npos) return fs::exists(full);
  std::string pattern;
  for (char c : name) pattern += c == '*' ? std::string(".*") : c == '.' ? std::string("\\.") : std::string(1, c);
  const std::regex matches(pattern);
  if (!fs::is_directory(full.parent_path())) return false;
  for (const auto& e : fs::directory_iterator(full.parent_path()))
    if (std::regex_match(e.path().filename().string(), matches)) return true;
  return false;
}

TEST(Readme, TheFirstApplicationStepsMakeAnApplicationThatRuns) {
  const std::vector<std::string> steps =
      CodeLines(ReadFile(Source() + "/README.md"), "## Your first application");
  ASSERT_GE(steps.size(), 5u) << "no steps under \"## Your first application\"";
  EXPECT_EQ(steps[0], "Q=$PWD/build");
  // A checkout-like folder whose build is this build, and a new home.
  const std::string dir = qorhs::testing::TestDir();
  fs::create_directories(dir + "/checkout");
  fs::create_directories(dir + "/user");
  fs::create_directory_symlink(QORHS_BUILD_DIR, dir + "/checkout/build");
  std::string script;
  for (const std::string& s : steps) script += s + "\n";
  appcalls::WriteFile(dir + "/steps.sh", script);
  std::string out;
  appcalls::Run("sh -c 'cd " + dir + "/checkout && HOME=" + dir + "/user XDG_RUNTIME_DIR=" + dir +
                    " QORHS_DISPLAY=headless bash " + dir + "/steps.sh'",
                &out);
  EXPECT_NE(out.find("Hello from MyApp"), std::string::npos) << out;
  EXPECT_NE(out.find("exit code 7"), std::string::npos) << out;
  for (const char* f : {"myapp", "myapp.def", "myapp.pkg", "app/Loader.html", "app/Loader.def"})
    EXPECT_TRUE(fs::exists(dir + "/user/myapp/" + f)) << f;
  EXPECT_NE(ReadFile(dir + "/user/myapp/myapp.log").find("QORHSMain"), std::string::npos) << "the log was written";
}

TEST(Readme, EveryPathTheTextsNameExists) {
  size_t checked = 0;
  for (const fs::path& text : Texts()) {
    const std::string body = ReadFile(text.string());
    for (const std::string& q : Quoted(body)) {
      if (!NamesPath(q)) continue;
      ++checked;
      EXPECT_TRUE(Exists(q)) << text.filename() << " names " << q;
    }
    // Links and pictures: relative to the text's folder.
    static const std::regex link(R"(\]\(([^)#: ]+)\))");
    for (std::sregex_iterator m(body.begin(), body.end(), link), end; m != end; ++m) {
      ++checked;
      EXPECT_TRUE(fs::exists(text.parent_path() / (*m)[1].str())) << text.filename() << " links " << (*m)[1];
    }
  }
  EXPECT_GT(checked, 100u);
}

TEST(Readme, EveryCommandTheTextsNameAnswersHelp) {
  std::set<std::string> scripts;
  std::set<std::string> programs;
  static const std::regex script(R"(bash (scripts/[A-Za-z0-9_.-]+\.sh))");
  static const std::regex program(R"(^(qorhs|qorhs-pack|qorhs-res)( |$))");
  for (const fs::path& text : Texts()) {
    const std::string body = ReadFile(text.string());
    for (std::sregex_iterator m(body.begin(), body.end(), script), end; m != end; ++m) scripts.insert((*m)[1]);
    std::vector<std::string> named = Quoted(body);
    for (const std::string& line : CodeLines(body)) named.push_back(line);
    for (const std::string& q : named) {
      std::smatch m;
      if (std::regex_search(q, m, program)) programs.insert(m[1]);
    }
  }
  EXPECT_TRUE(scripts.count("scripts/run.sh") && scripts.count("scripts/test.sh"));
  EXPECT_EQ(programs, (std::set<std::string>{"qorhs", "qorhs-pack", "qorhs-res"}));
  for (const std::string& s : scripts) {
    std::string out;
    EXPECT_TRUE(appcalls::Run("bash " + Source() + "/" + s + " --help", &out)) << s << ": " << out;
    EXPECT_NE(out.find(' '), std::string::npos) << s << " printed no description";
  }
  const std::map<std::string, std::string> built{
      {"qorhs", QORHS_BINARY_PATH}, {"qorhs-pack", QORHS_PACK_PATH}, {"qorhs-res", QORHS_RES_PATH}};
  for (const std::string& p : programs) {
    std::string out;
    EXPECT_TRUE(appcalls::Run(built.at(p) + " --help", &out)) << p << ": " << out;
    EXPECT_NE(out.find("sage"), std::string::npos) << p << " printed no usage: " << out;
  }
}

}  // namespace readme_test
