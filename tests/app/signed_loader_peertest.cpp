// Signed executables through the built container: an application signs copies
// of the container with a package, a loader script and a loader page through
// its own signing member; each copy starts and runs what it carries. A copy
// whose record or attachment was changed after signing is refused at start.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <plat/module.h>
#include <plat/resource.h>

#include "app/app_run.h"
#include "testing/place_program.h"

namespace appcalls {
namespace signed_loader_peertest {

namespace fs = std::filesystem;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The folder of the executable as page script names it, with its separator.
constexpr const char* kHome =
    "function homeFolder() {\n"
    "  var h = String(new QORHSGlobal().QORHSPath);\n"
    "  var last = h.charAt(h.length - 1);\n"
    "  return last == '\\\\' || last == '/' ? h : h + '\\\\';\n"
    "}\n";

// Writes `text` into the file `name` beside the executable.
std::string WriteBeside(const std::string& name, const std::string& text) {
  return "external.QORWriteTextFile(homeFolder() + '" + name + "', '" + text + "\\n', 2);\n";
}

constexpr const char* kLog = "log\n\tenable: Yes\n";

class SignedLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/qorhs-signed-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (HasFailure())
      std::fprintf(stderr, "run folder kept: %s\n", dir_.c_str());
    else
      fs::remove_all(dir_);
  }

  std::string At(const std::string& name) const { return dir_ + "/" + name; }

  // Runs the executable `name` of the folder headless; its exit code.
  int RunCopy(const std::string& name) {
    Process run("./" + name, dir_, At(name + ".run"),
                {{"QORHS_DISPLAY", "headless"},
                 {"XDG_RUNTIME_DIR", dir_},
                 {"QORHS_AUDIO", "render:Out=null;capture:Mic=null"}});
    const int code = run.Wait(90000);
    output_ = run.Output();
    return code;
  }

  // The signature resource of an executable of the folder.
  std::vector<uint8_t> Signature(const std::string& name) {
    std::vector<uint8_t> out;
    HMODULE m = LoadLibraryExA(At(name).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (m == nullptr) return out;
    if (HRSRC r = FindResourceA(m, "IDR_QORHSBASE", "QORSIGNATURE")) {
      const auto* p = static_cast<const uint8_t*>(LockResource(LoadResource(m, r)));
      out.assign(p, p + SizeofResource(m, r));
    }
    FreeLibrary(m);
    return out;
  }

  // A copy of an executable of the folder carrying `data` as its signature
  // resource, written through the resource functions (checksums stay right).
  bool PutSignatureCopy(const std::string& from, const std::string& to, std::vector<uint8_t> data) {
    if (!qorhs::testing::PlaceProgramCopy(At(from), At(to))) return false;
    HANDLE h = BeginUpdateResourceA(At(to).c_str(), FALSE);
    return h != nullptr && UpdateResourceA(h, "QORSIGNATURE", "IDR_QORHSBASE", 0, data.data(),
                                           static_cast<DWORD>(data.size())) &&
           EndUpdateResourceA(h, FALSE);
  }

  // The signing application, with `extra` settings in its settings file
  // (its own settings go into each copy's record), and what the copies
  // carry: each writes a file beside itself. Runs it to sign `copies`
  // (name and attached file) and checks that each was signed.
  void Sign(const std::string& extra, const std::vector<std::pair<std::string, std::string>>& copies) {
    ASSERT_TRUE(qorhs::testing::PlaceProgram(QORHS_BINARY_PATH, At("signer")));
    const std::string settings =
        "application\n\tname: Signed App\n\tversion: 1.2.3.4\n\tid: 31\n\tpublisher\n\t\tname: QORHS tests\n"
        "\t\tid: 1\n";
    WriteFile(At("signer.def"), std::string(kLog) + settings + extra);
    WriteFile(At("Loader.def"), settings);
    std::string list, expected;
    for (const auto& [name, file] : copies) {
      list += std::string(list.empty() ? "" : ", ") + "['" + name + "', '" + file + "']";
      expected += name + " 0\n";
    }
    WriteFile(At("Loader.html"),
              std::string("<html><QOR:Initialize /><head><script>\n") + kHome +
                  "function sign() {\n"
                  "  var out = [];\n"
                  "  var copies = [" + list + "];\n"
                  "  for (var i = 0; i < copies.length; ++i)\n"
                  "    out.push(copies[i][0] + ' ' + external.QORHSEmbedPackage(homeFolder() + copies[i][0],"
                  " homeFolder() + copies[i][1], 1));\n"
                  "  external.QORWriteTextFile(homeFolder() + 'signed.out', out.join('\\n') + '\\n', 2);\n"
                  "  external.QORHSSetExitCode(42);\n"
                  "  window.close();\n"
                  "}\n"
                  "</script></head><body onload=\"sign()\"></body></html>\n");
    fs::create_directories(At("pkg"));
    WriteFile(At("pkg/Loader.def"), settings);
    WriteFile(At("pkg/Loader.html"), std::string("<html><QOR:Initialize /><head><script>\n") + kHome +
                                         "function run() {\n" + WriteBeside("package.out", "package ran") +
                                         "  external.QORHSSetExitCode(7);\n  window.close();\n}\n"
                                         "</script></head><body onload=\"run()\"></body></html>\n");
    std::string packed;
    ASSERT_TRUE(appcalls::Run(std::string(QORHS_PACK_PATH) + " --compress " + At("app.pkg") + " " + At("pkg") +
                                  " signed.tests",
                              &packed))
        << packed;
    WriteFile(At("start.js"), std::string(kHome) + WriteBeside("script.out", "script ran"));
    WriteFile(At("start.html"), std::string("<html><QOR:Initialize /><head><script>\n") + kHome +
                                    "function run() {\n" + WriteBeside("page.out", "page ran") +
                                    "  external.QORHSSetExitCode(7);\n  window.close();\n}\n"
                                    "</script></head><body onload=\"run()\"></body></html>\n");
    ASSERT_EQ(RunCopy("signer"), 42) << output_ << ReadFile(At("signer.log"));
    ASSERT_EQ(ReadFile(At("signed.out")), expected) << ReadFile(At("signer.log"));
  }

  std::string dir_;
  std::string output_;
};

TEST_F(SignedLoader, SignedCopiesRunWhatTheyCarryAndChangedOnesAreRefused) {
  ASSERT_NO_FATAL_FAILURE(Sign("", {{"bypackage", "app.pkg"}, {"byscript", "start.js"}, {"bypage", "start.html"}}));

  // Each copy runs with a settings file that only opens its log; its
  // signature is kept and the copy removed (each is a whole container).
  std::map<std::string, std::vector<uint8_t>> signatures;
  struct Copy {
    const char* name;
    const char* file;
    const char* wrote;
    int code;
  } copies[] = {
      {"bypackage", "package.out", "package ran\n", 7},
      {"byscript", "script.out", "script ran\n", 0},
      {"bypage", "page.out", "page ran\n", 7},
  };
  for (const Copy& c : copies) {
    WriteFile(At(std::string(c.name) + ".def"), kLog);
    EXPECT_EQ(RunCopy(c.name), c.code) << c.name << output_ << ReadFile(At(std::string(c.name) + ".log"));
    EXPECT_EQ(ReadFile(At(c.file)), c.wrote) << c.name << ReadFile(At(std::string(c.name) + ".log"));
    EXPECT_TRUE(Has(ReadFile(At(std::string(c.name) + ".log")), "QORHSCheckSignature: Signed for "))
        << ReadFile(At(std::string(c.name) + ".log"));
    fs::remove(At(c.file));
    signatures[c.name] = Signature(c.name);
    fs::remove(At(c.name));
  }

  // Copies carrying a signature changed after signing: the record's
  // settings, the page's text, the script's text. None runs what it carries;
  // start-up stops with the signature error (0x80000012).
  const std::vector<uint8_t> page = signatures["bypage"], script = signatures["byscript"];
  ASSERT_GT(page.size(), 16552u);
  ASSERT_GT(script.size(), 16552u);
  auto replaced = [](std::vector<uint8_t> data, const std::string& from, const std::string& to) {
    auto at = std::search(data.begin(), data.end(), from.begin(), from.end());
    if (at != data.end()) std::copy(to.begin(), to.end(), at);
    return data;
  };
  std::vector<uint8_t> record = page;
  record[record.size() - 16552 + 64 + 24] ^= 0x55;  // inside the enciphered loader field
  struct Changed {
    const char* name;
    const std::vector<uint8_t>& from;
    std::vector<uint8_t> data;
    const char* file;
    const char* logged;
  } changed[] = {
      {"changedrecord", page, record, "page.out", "QORHSCheckSignature: Invalid password"},
      {"changedpage", page, replaced(page, "page ran", "page RAN"), "page.out",
       "QORHSCheckSignature: the signed content does not match its seal"},
      {"changedscript", script, replaced(script, "script ran", "script RAN"), "script.out",
       "QORHSCheckSignature: the signed content does not match its seal"},
  };
  for (const Changed& c : changed) {
    ASSERT_NE(c.data, c.from) << c.name;
    ASSERT_TRUE(PutSignatureCopy("signer", c.name, c.data)) << c.name;
    WriteFile(At(std::string(c.name) + ".def"), kLog);
    const std::string log = At(std::string(c.name) + ".log");
    EXPECT_EQ(RunCopy(c.name), 0x12) << c.name << output_ << ReadFile(log);
    EXPECT_FALSE(fs::exists(At(c.file))) << c.name << ReadFile(At(c.file));
    EXPECT_TRUE(Has(ReadFile(log), c.logged)) << c.name << ReadFile(log);
    fs::remove(At(c.name));
  }
}

// A deployment names its own built-in key in the settings file: the copies
// it signs read their record only where their settings file names it too.
TEST_F(SignedLoader, BuiltInKeyOfTheSettingsFile) {
  const std::string key = "package\n\tbuilt-in key: deployment key 7\n";
  ASSERT_NO_FATAL_FAILURE(Sign(key, {{"bypage", "start.html"}}));
  WriteFile(At("bypage.def"), std::string(kLog) + key);
  EXPECT_EQ(RunCopy("bypage"), 7) << output_ << ReadFile(At("bypage.log"));
  EXPECT_EQ(ReadFile(At("page.out")), "page ran\n") << ReadFile(At("bypage.log"));
  fs::remove(At("page.out"));
  WriteFile(At("bypage.def"), kLog);
  EXPECT_EQ(RunCopy("bypage"), 0x12) << output_ << ReadFile(At("bypage.log"));
  EXPECT_FALSE(fs::exists(At("page.out")));
  EXPECT_TRUE(Has(ReadFile(At("bypage.log")), "QORHSCheckSignature: Invalid password")) << ReadFile(At("bypage.log"));
}

}  // namespace signed_loader_peertest
}  // namespace appcalls
