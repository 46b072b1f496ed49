// Start-up and host roads through the built container, run as a subprocess in
// a throw-away application folder: the notice of a last run that did not
// close its log, the application's own package read and extracted by page
// script, a package item run at start-up, a protocol path given with a macro,
// the opener type of a window a page opened and the size a page asks for a
// skinned window.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "package/package.h"
#include "testing/place_program.h"

namespace startup_roads_test {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

const char kSettings[] = "log\n\tenable: Yes\n\tname: \"roads.log\"\napplication\n\tname: Roads\n\tid: 1\n";
const char kLoaderSettings[] = "application\n\tname: Roads\n\tid: 1\n";

// Script of a page that ends the run with a code (the process's exit code).
const char kFinish[] =
    "function finish(code) { external.QORHSSetExitCode(code); window.close(); }\n"
    "function text(path) { var r = new VBArray(external.QORReadTextFile(path, 1)).toArray();"
    " return r[0] === 0 ? String(r[1]) : 'error ' + r[0]; }\n";

class StartupRoads : public ::testing::Test {
 protected:
  void SetUp() override {
    // $QORHS_BINARY runs another build of the container.
    const char* given = std::getenv("QORHS_BINARY");
    const std::string binary = given != nullptr ? given : QORHS_BINARY_PATH;
    struct stat st {};
    ASSERT_EQ(stat(binary.c_str(), &st), 0) << "qorhs executable not found at " << binary;
    char tmpl[] = "/tmp/qroadsXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_TRUE(qorhs::testing::PlaceProgram(binary, dir_ + "/roads"));
  }
  void TearDown() override {
    if (HasFailure()) {
      std::fprintf(stderr, "run folder kept: %s\n", dir_.c_str());
      return;
    }
    (void)std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  // Runs the container; its exit code (-1 when it did not end by itself).
  int Run() {
    const std::string cmd = "cd '" + dir_ + "' && env -u QORHS_BOX_ANSWERS XDG_RUNTIME_DIR='" + dir_ +
                            "' QORHS_DISPLAY=headless timeout 60 ./roads > out.txt 2>&1";
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Report() { return ReadAll(dir_ + "/out.txt") + ReadAll(dir_ + "/roads.log"); }
  // A loader page (beside the executable) running the script.
  void WriteLoader(const std::string& script, const std::string& settings = kSettings) {
    WriteAll(dir_ + "/roads.def", settings);
    WriteAll(dir_ + "/Loader.def", kLoaderSettings);
    WriteAll(dir_ + "/Loader.html", "<html><head><script>\n" + std::string(kFinish) + script +
                                        "\n</script></head><body></body></html>");
  }
  // The package beside the executable: the loader page with the script, its
  // settings and the further items (item path, content).
  void WritePackage(const std::string& script, std::initializer_list<std::pair<std::string, std::string>> items) {
    WriteAll(dir_ + "/roads.def", kSettings);
    QORPackageFile* p = QORPackageCreate(QORPKG_TAGGED, (dir_ + "/roads.pkg").c_str(), QORPKG_TYPE_MULTIPLE, "");
    ASSERT_NE(p, nullptr);
    std::strcpy(p->custom, "roads.app");
    const std::string page =
        "<html><QOR:Initialize /><head><script>\n" + std::string(kFinish) + script +
        "\n</script></head><body></body></html>";
    ASSERT_TRUE(QORPackageAddData(p, "\\Loader.html", "1", page.data(), static_cast<DWORD>(page.size())));
    ASSERT_TRUE(
        QORPackageAddData(p, "\\Loader.def", "1", kLoaderSettings, static_cast<DWORD>(std::strlen(kLoaderSettings))));
    for (const auto& [path, content] : items) {
      ASSERT_TRUE(QORPackageAddData(p, path.c_str(), "1", content.data(), static_cast<DWORD>(content.size())));
    }
    ASSERT_TRUE(QORPackageClose(p, nullptr, 0));
    QORPackageFile::Delete(p);
  }
  // A file in the run folder.
  std::string In(const std::string& name) const { return dir_ + "/" + name; }
  // Its path for a script string ("C:" form, backslashes escaped).
  std::string Script(const std::string& name) const {
    std::string out = "C:";
    for (char c : In(name)) out += c == '/' ? std::string("\\\\") : std::string(1, c);
    return out;
  }

  std::string dir_;
};

// A run whose log did not end with its closing mark leaves the next run's
// first page the notice, once; a run after a properly closed log hears
// nothing. The page ends half a second after the notice, or after five
// seconds without one, with 10 plus the notices it heard.
TEST_F(StartupRoads, PageOfARunAfterAnUnclosedLogHearsItOnce) {
  WriteLoader(
      "var notices = 0;\n"
      "function QOROnQORHSLastSessionNotProperlyClosed() {\n"
      "  if (++notices == 1) setTimeout(function () { finish(10 + notices); }, 500);\n"
      "}\n"
      "setTimeout(function () { finish(10 + notices); }, 5000);\n");
  // The log a killed run leaves: its lines end in CR LF, no closing mark.
  WriteAll(In("roads.log"), "       [STARTED] 2026-01-01 10:00:00\r\n       QORHS\r\nsome line\r\n");
  EXPECT_EQ(Run(), 11) << Report();
  const std::string log = ReadAll(In("roads.log"));
  ASSERT_NE(log.find("[CLOSED]"), std::string::npos) << log;
  EXPECT_EQ(Run(), 10) << Report();
}

// QORPackage("") is the running application's own package: its items are
// read and extracted although the mount has already dropped the package's
// body (the files live in the virtual file system).
TEST_F(StartupRoads, PageReadsAndExtractsTheApplicationsOwnPackage) {
  WritePackage("var p = new QORPackage('');\n"
               "var open = p.Open('');\n"
               "var data = p.GetData('*note.txt');\n"
               "var extracted = p.Extract('" + Script("out") + "', '*note.txt');\n"
               "external.QORWriteTextFile('" + Script("seen.txt") + "', 'open ' + open.ErrorCode + ' data ' +"
               " data.ErrorCode + ' ' + data.Content + ' extract ' + extracted.ErrorCode, 2);\n"
               "finish(5);\n",
               {{"\\data\\note.txt", "the note"}});
  ASSERT_EQ(Run(), 5) << Report();
  EXPECT_EQ(ReadAll(In("seen.txt")), "open 0 data 0 the note extract 0") << Report();
  EXPECT_EQ(ReadAll(In("out/data/note.txt")), "the note") << Report();
}

// A package item marked to run at once opens its page when the browser host
// runs: its script writes a file that the loader waits for.
TEST_F(StartupRoads, PackageItemMarkedToRunOpensAtStartUp) {
  WritePackage("var tries = 0;\n"
               "function poll() {\n"
               "  if (text('" + Script("ran.txt") + "') == 'ran') { finish(7); return; }\n"
               "  if (++tries > 400) { finish(8); return; }\n"
               "  setTimeout(poll, 50);\n"
               "}\n"
               "poll();\n",
               {{"\\boot.js:exec(immediate)", "external.QORWriteTextFile('" + Script("ran.txt") + "', 'ran', 2);"}});
  EXPECT_EQ(Run(), 7) << Report();
}

// An item marked to run and wait holds the loader until its page's window
// is gone; that page closes its own window once it has loaded, so the
// loader runs and its first line sees what the item wrote.
TEST_F(StartupRoads, PackageItemMarkedToWaitRunsBeforeTheLoader) {
  WritePackage("finish(text('" + Script("ran.txt") + "') == 'ran' ? 7 : 8);\n",
               {{"\\boot.js:exec(immediate wait)",
                 "external.QORWriteTextFile('" + Script("ran.txt") + "', 'ran', 2);"}});
  EXPECT_EQ(Run(), 7) << Report();
}

// A "protocols" path with the executable-folder macro names the folder the
// executable is in.
TEST_F(StartupRoads, ProtocolPathWithTheExecutableFolderMacro) {
  ASSERT_EQ(mkdir(In("pictures").c_str(), 0700), 0);
  WriteAll(In("pictures/caption.txt"), "beside the program");
  WriteLoader("var t = text('pics:\\\\caption.txt');\n"
              "finish(t == 'beside the program' ? 6 : 9);\n",
              std::string(kSettings) + "protocols\n\tpics: \"%qorhspath%\\pictures\"\n");
  EXPECT_EQ(Run(), 6) << Report();
}

// A window that a page's window.open put into a container answers "DHTML";
// the page's own window "QOR".
TEST_F(StartupRoads, WindowOpenedByThePageHasTheDhtmlOpenerType) {
  WriteAll(In("two.html"), "<html><head><title>Two</title></head><body></body></html>");
  WriteLoader(
      "var target = null;\n"
      "function QOROnWBNewWindow() { return target; }\n"
      "function kind(w) { var r = new VBArray(w ? external.QORGetWindowOpenerType(w)"
      " : external.QORGetWindowOpenerType()).toArray(); return r[0] + ' ' + r[1]; }\n"
      "function start() {\n"
      "  var me = new VBArray(external.QORGetWindow()).toArray()[1];\n"
      "  me.PopupBlocker = 0;\n"
      "  target = new VBArray(external.QORNewWindow(null, 'about:blank', 'W', -1, -1, 300, 200, 0, null,"
      " 'other', '', 0, '')).toArray()[1];\n"
      "  var before = kind(target);\n"
      "  var opened = window.open('two.html', '', 'width=300,height=200');\n"
      "  external.QORWriteTextFile('" + Script("seen.txt") + "', 'own ' + kind(null) + ' before ' + before +"
      " ' opened ' + typeof opened + ' after ' + kind(target), 2);\n"
      "  finish(4);\n"
      "}\n"
      "setTimeout(start, 0);\n");
  ASSERT_EQ(Run(), 4) << Report();
  EXPECT_EQ(ReadAll(In("seen.txt")), "own 0 QOR before 0 QOR opened object after 0 DHTML") << Report();
}

// A window whose page gave it a skin class with a frame (6, 30, 10, 4) and
// that a page's window.open then sizes to 400 x 250 is that size plus the
// frame: 416 x 284.
TEST_F(StartupRoads, WindowSizedByAPageGrowsByItsSkinsFrame) {
  WriteAll(In("framed.hdc"), "@define #framed as public\n\tframe\n\t\twork\n\t\t\tarea: 6,30,10,4\n");
  WriteAll(In("framed.html"),
           "<html><head><script>\n"
           "function start() {\n"
           "  var here = String(document.URL);\n"
           "  var folder = here.substring(0, Math.max(here.lastIndexOf('/'), here.lastIndexOf('\\\\')) + 1);\n"
           "  var init = document.createElement('div');\n"
           "  init.id = 'QORInitialize';\n"
           "  init.setAttribute('qorWindowClass', folder + 'framed.hdc#framed');\n"
           "  document.body.appendChild(init);\n"
           "  init.addBehavior('#default#QORBase');\n"
           "}\n"
           "</script></head><body onload='start()'></body></html>\n");
  WriteAll(In("two.html"), "<html><head><title>Two</title></head><body></body></html>");
  WriteLoader(
      "var target = null, tries = 0, before = '';\n"
      "function QOROnWBNewWindow() { return target; }\n"
      "function size(w) { var r = new VBArray(external.QORGetWindowRect(w)).toArray();"
      " return (r[3] - r[1]) + 'x' + (r[4] - r[2]); }\n"
      "function report(text, code) {\n"
      "  external.QORWriteTextFile('" + Script("seen.txt") + "', text, 2);\n"
      "  finish(code);\n"
      "}\n"
      "function sized() {\n"
      "  if (size(target) != '416x284' && ++tries < 200) { setTimeout(sized, 50); return; }\n"
      "  report('before ' + before + ' after ' + size(target), 4);\n"
      "}\n"
      "function skinned() {\n"
      "  if (external.QORGetWindowSkiffClass(target) == null) {\n"
      "    if (++tries > 400) report('no skin class', 9); else setTimeout(skinned, 50);\n"
      "    return;\n"
      "  }\n"
      "  tries = 0;\n"
      "  before = size(target);\n"
      "  window.open('two.html', '', 'width=400,height=250');\n"
      "  sized();\n"
      "}\n"
      "function start() {\n"
      "  var here = String(document.URL);\n"
      "  var folder = here.substring(0, Math.max(here.lastIndexOf('/'), here.lastIndexOf('\\\\')) + 1);\n"
      "  var me = new VBArray(external.QORGetWindow()).toArray()[1];\n"
      "  me.PopupBlocker = 0;\n"
      "  target = new VBArray(external.QORNewWindow(null, folder + 'framed.html', 'W', -1, -1, 300, 200, 0, null,"
      " 'framed', '', 0, '')).toArray()[1];\n"
      "  skinned();\n"
      "}\n"
      "setTimeout(start, 0);\n");
  ASSERT_EQ(Run(), 4) << Report();
  const std::string seen = ReadAll(In("seen.txt"));
  EXPECT_NE(seen.find(" after 416x284"), std::string::npos) << seen << "\n" << Report();
  EXPECT_EQ(seen.find("before 416x284"), std::string::npos) << seen;
}

}  // namespace startup_roads_test
