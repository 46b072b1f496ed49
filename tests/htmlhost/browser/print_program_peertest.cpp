// The built container on a page of its own, headless: what page script sees
// of printing. Without a print destination Print answers false and the log
// says why; print preview and page setup throw "not supported".
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/place_program.h"
#include "tests/testing/test_dir.h"

namespace {

std::string RunProgram(const std::string& dir, const std::string& command) {
  std::string out;
  FILE* pipe = popen(("cd '" + dir + "' && " + command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  pclose(pipe);
  return out;
}

TEST(PrintProgram, APageSeesThatNothingWasPrinted) {
  const std::string dir = qorhs::testing::TestDir();
  ASSERT_TRUE(qorhs::testing::PlaceProgram(QORHS_BINARY_PATH, dir + "/pr"));
  std::ofstream(dir + "/pr.def") << "log\n\tenable: Yes\n\tname: \"pr.log\"\napplication\n\tname: Pr\n\tid: 1\n";
  std::ofstream(dir + "/Loader.def") << "application\n\tname: Pr\n\tid: 1\n";
  std::ofstream(dir + "/Loader.html")
      << "<html><head><script>\n"
         "function start() {\n"
         "  var ibc = new VBArray(external.QORGetWindow()).toArray()[1];\n"
         "  var printed = ibc.Print();\n"
         "  var outcome = [];\n"
         "  var names = ['ShowPrintPreview', 'ShowPageSetup', 'ShowPrintPreview', 'ShowPageSetup'];\n"
         "  for (var i = 0; i < names.length; i++) {\n"
         "    try { outcome.push(ibc[names[i]]()); } catch (e) { outcome.push('throw ' + e.number); }\n"
         "  }\n"
         "  external.QOROutputToConsole('print=' + printed + ' others=' + outcome.join());\n"
         "  window.close();\n"
         "}\n"
         "</script></head><body onload=\"start()\">page text</body></html>\n";
  // No print destination: the container's print system has no printer.
  const std::string out =
      RunProgram(dir, "env -u DISPLAY -u QORHS_DISPLAY -u CUPS_SERVER XDG_RUNTIME_DIR=. timeout 60 ./pr; echo exit=$?");
  // Preview and page setup are not shown: they answer false, and the log
  // says so once each however often a page asks.
  EXPECT_NE(out.find("print=false others=false,false,false,false"), std::string::npos) << out;
  EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
  std::ifstream log(dir + "/pr.log");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("*** Print: the document was not printed"), std::string::npos) << text.str();
  for (const std::string line : {"*** ShowPrintPreview: nothing was shown", "*** ShowPageSetup: nothing was shown"}) {
    const size_t first = text.str().find(line);
    EXPECT_NE(first, std::string::npos) << text.str();
    EXPECT_EQ(text.str().find(line, first + 1), std::string::npos) << text.str();
  }
}

}  // namespace
