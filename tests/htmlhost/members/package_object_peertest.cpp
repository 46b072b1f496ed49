// Packages that page script wrote, read by the independent Python reader of
// the package tests (zlib and the Blowfish of python3-cryptography). Each run
// of the reader is bounded by `timeout`.
#include "tests/htmlhost/container_fixture.h"

#include "testing/needs.h"

#include <fstream>
#include <string>
#include <sys/wait.h>

namespace {

// The arguments go through a shell, so callers quote them. The result is the command's exit code,
// or -1 if it did not exit normally; running out of time also gives a nonzero code, so it cannot
// pass for success.
int RunReader(const std::string& args) {
  const std::string command =
      "timeout 60 /usr/bin/python3 " + std::string(QORHS_SOURCE_DIR) + "/tests/package/package_peer.py " + args;
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Bytes are read as unsigned because a negative value would index outside the digit table; '<'
// (0x3C) becomes "3c".
std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

class PackageObjectPeer : public BrowserContainerTest {
 protected:
  void SetUp() override {
    QORHS_NEED_PYTHON_MODULES("cryptography");
    BrowserContainerTest::SetUp();
    // The text must stay equal to the one hashed into the expected items as Hex("from a file").
    std::ofstream(dir_ + "/source.txt", std::ios::binary) << "from a file";
  }
  // Quotes an argument for the shell; the text itself must hold no single quote.
  std::string Q(const std::string& s) { return "'" + s + "'"; }
};

TEST_F(PackageObjectPeer, PythonReadsWhatPageScriptWrote) {
  // Each flag value yields two results, one for a package with items and one for a single-content
  // package, hence sixteen in the trace. The raw string hands doubled backslashes to the script,
  // which reads each pair as one.
  HWND w = Open("<html><QOR:Initialize /><body><script>\nvar dir = '" + dir_ + "', r = [];\n" + R"(
var combos = [0, 2, 4, 8, 6, 10, 12, 14];
for (var i = 0; i < combos.length; ++i) {
  var p = new QORPackage(dir + '/m' + combos[i] + '.pkg');
  var ok = p.Create('peer pass', combos[i]).Success;
  ok = p.AddData('\\pages\\main.html', QORPKG_CONTENT_TYPE_FILE, '<html>' + i + '</html>').Success && ok;
  ok = p.AddData('\\images', QORPKG_CONTENT_TYPE_FOLDER, '').Success && ok;
  ok = p.AddFile('\\files\\source.txt', dir + '/source.txt').Success && ok;
  ok = p.SetCustom('com.example.app').Success && ok;
  r.push(ok && p.Close().Success);
  var s = new QORPackage(dir + '/s' + combos[i] + '.pkg');
  ok = s.Create(QORPKG_TYPE_SINGLE, 'peer pass', combos[i]).Success;
  r.push(ok && s.SetContent('single ' + i).Success && s.Close().Success);
}
var trace = r.join(',');
</script></body></html>)");
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(Global(w, u"trace"), "true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true");
  // Must keep the order of the page's list, because the index is part of the content: flags 6 sits
  // at index 4, so its texts are "<html>4</html>" and "single 4".
  const int combos[] = {0, 2, 4, 8, 6, 10, 12, 14};
  for (int i = 0; i < 8; ++i) {
    const std::string flags = std::to_string(combos[i]);
    SCOPED_TRACE("flags " + flags);
    const std::string multiple =
        "{\"type\": 1, \"flags\": " + flags + ", \"custom\": \"com.example.app\", \"data\": \"\", \"items\": ["
        "{\"kind\": \"1\", \"path\": \"\\\\pages\\\\main.html\", \"data\": \"" +
        Hex("<html>" + std::to_string(i) + "</html>") +
        "\"}, {\"kind\": \"0\", \"path\": \"\\\\images\"}, "
        "{\"kind\": \"1\", \"path\": \"\\\\files\\\\source.txt\", \"data\": \"" + Hex("from a file") + "\"}]}";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // reader starts; every pass overwrites it.
    std::ofstream(dir_ + "/m.json", std::ios::binary) << multiple;
    EXPECT_EQ(RunReader("check " + Q(dir_ + "/m" + flags + ".pkg") + " 'peer pass' " + Q(dir_ + "/m.json")), 0);
    const std::string single = "{\"type\": 0, \"flags\": " + flags + ", \"custom\": \"\", \"data\": \"" +
                               Hex("single " + std::to_string(i)) + "\", \"items\": []}";
    std::ofstream(dir_ + "/s.json", std::ios::binary) << single;
    EXPECT_EQ(RunReader("check " + Q(dir_ + "/s" + flags + ".pkg") + " 'peer pass' " + Q(dir_ + "/s.json")), 0);
  }
}

}  // namespace
