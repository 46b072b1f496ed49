// Packages against an independent Python reader and writer (zlib and the
// Blowfish of python3-cryptography): what we write it reads, what it writes we
// read. Each run of the peer is bounded by `timeout`.
#include "package/package.h"
#include "package/package_walk.h"

#include <plat/heap.h>

#include <gtest/gtest.h>

#include "testing/needs.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace package_peertest {

using package_test::Item;
using package_test::Walk;

// Used on both sides: given to the package calls here and passed to the peer on its command line.
const char kPassword[] = "peer pass";


// Writes two digits a byte, so binary data fits into JSON text: the bytes 00 ff 80 become
// "00ff80". The loop variable is unsigned, because a negative char would index before the digit
// table.
std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Escapes backslashes and quotes only, which is enough for the printable paths and names used
// here: \images is written as "\\images". Binary data goes through Hex instead.
std::string JsonText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Describes a package as one JSON object for the peer, which checks a file against it or writes a
// file from it. Folder items get no data field. For single packages the content is in the
// top-level data and the item list is empty.
std::string Describe(LONG type, DWORD flags, const std::string& custom, const std::vector<Item>& items,
                 const std::string& single) {
  std::string s = "{\"type\": " + std::to_string(type) + ", \"flags\": " + std::to_string(flags) +
                  ", \"custom\": " + JsonText(custom) + ", \"data\": \"" + Hex(single) + "\", \"items\": [";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) s += ", ";
    s += "{\"kind\": \"" + std::string(1, items[i].kind) + "\", \"path\": " + JsonText(items[i].path);
    if (items[i].kind == '1') s += ", \"data\": \"" + Hex(items[i].data) + "\"";
    s += "}";
  }
  return s + "]}";
}

std::vector<Item> SampleItems() {
  std::string big;
  // A fixed seed and unsigned arithmetic, which wraps by definition, give the same 200000 bytes in
  // each run.
  uint32_t x = 12345;
  for (int i = 0; i < 200000; ++i) {
    x = x * 1103515245u + 12345u;
    // Every seventh byte is the top byte of x and the rest step through the letters a to m, so the
    // data compresses but is not trivial. For example, i = 15 gives 'c', as 15 % 13 is 2.
    big += static_cast<char>((i % 7 == 0) ? (x >> 24) : 'a' + (i % 13));
  }
  return {{'1', "\\pages\\main.html", "<html><body>hi</body></html>"},
          {'0', "\\images", ""},
          {'1', "\\images\\empty.png", ""},
          {'1', "\\bin\\data.bin", big},
          {'1', "\\setup\\tool.exe :exec(immediate wait)", std::string("\0\xff\x80", 3)}};
}

// Returns the peer's exit code, where 0 means success. If time runs out, timeout itself exits with
// a nonzero code, and a command that did not exit normally gives -1, so both count as failures.
int RunPeer(const std::string& args) {
  std::string command = "timeout 60 /usr/bin/python3 " + std::string(QORHS_SOURCE_DIR) + "/tests/package/package_peer.py " + args;
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Keeps the shell from splitting or expanding an argument such as the password, which has a space
// in it. The text must not contain a single quote.
std::string Quote(const std::string& s) { return "'" + s + "'"; }


class PackagePeer : public ::testing::Test {
 protected:
  fs::path dir;
  void SetUp() override {
    QORHS_NEED_PYTHON_MODULES("cryptography");
    dir = fs::temp_directory_path() / ("qorhs_pkgpeer_" + std::to_string(::getpid()));
    // The folder name has no test name in it, so tests in one process share it; clearing it first
    // keeps their files apart.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string P(const std::string& name) { return (dir / name).string(); }
  void WriteText(const std::string& name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary) << text;
  }
};

const DWORD kEncodings[] = {0, QORPKG_COMPRESS, QORPKG_ENCRYPT, QORPKG_COMPRESS | QORPKG_ENCRYPT};

TEST_F(PackagePeer, PythonReadsWhatWeWrite) {
  std::vector<Item> items = SampleItems();
  // Numbers the 16 packages in loop order. Those in memory come first, in untagged and tagged
  // pairs: 0 and 1 are plain, 2 and 3 compressed, 4 and 5 enciphered. The wrong-password check at
  // the end relies on this order.
  int n = 0;
  for (bool onFile : {false, true})
    for (DWORD enc : kEncodings)
      for (bool tagged : {false, true}) {
        DWORD flags = enc | (tagged ? QORPKG_TAGGED : 0);
        SCOPED_TRACE("flags " + std::to_string(flags) + (onFile ? " on file" : " in memory"));
        std::string path = P("ours" + std::to_string(n) + ".pkg");
        QORPackageFile* p =
            QORPackageCreate(flags | (onFile ? kPackageOnFile : 0), path.c_str(), QORPKG_TYPE_MULTIPLE, kPassword);
        ASSERT_NE(p, nullptr);
        std::strcpy(p->custom, "com.example.app");
        for (const Item& it : items) {
          if (it.kind == '1')
            ASSERT_TRUE(QORPackageAddData(p, it.path.c_str(), "1", it.data.data(), it.data.size()));
          else
            ASSERT_TRUE(QORPackageAddFolderItem(p, it.path.c_str()));
        }
        ASSERT_TRUE(QORPackageClose(p, nullptr, 0));
        QORPackageFile::Delete(p);
        std::string desc = "desc" + std::to_string(n++) + ".json";
        // The description carries flags without kPackageOnFile: working on the file is a way of
        // writing, and the result has to match the same description as a package built in memory.
        WriteText(desc, Describe(QORPKG_TYPE_MULTIPLE, flags, "com.example.app", items, ""));
        EXPECT_EQ(RunPeer("check " + Quote(path) + " " + Quote(kPassword) + " " + Quote(P(desc))), 0);
      }
  for (DWORD enc : kEncodings) {
    std::string path = P("single" + std::to_string(enc) + ".pkg");
    QORPackageFile* p = QORPackageCreate(enc | QORPKG_TAGGED, path.c_str(), QORPKG_TYPE_SINGLE, kPassword);
    std::string data = items[3].data;
    ASSERT_TRUE(QORPackageWriteFile(data.size(), p, data.data()));
    ASSERT_TRUE(QORPackageClose(p, nullptr, 0));
    QORPackageFile::Delete(p);
    std::string desc = "single" + std::to_string(enc) + ".json";
    WriteText(desc, Describe(QORPKG_TYPE_SINGLE, enc | QORPKG_TAGGED, "", {}, data));
    EXPECT_EQ(RunPeer("check " + Quote(path) + " " + Quote(kPassword) + " " + Quote(P(desc))), 0) << enc;
  }
  // The peer refuses a wrong password through the Custom field check.
  std::string path = P("ours4.pkg");  // enciphered, from the loop above
  // A nonzero exit is the expected outcome here, so the peer's output is discarded to keep its
  // error text out of the test log.
  EXPECT_NE(RunPeer("read " + Quote(path) + " 'not it' >/dev/null 2>&1"), 0);
}

TEST_F(PackagePeer, WeReadWhatPythonWrites) {
  std::vector<Item> items = SampleItems();
  int n = 0;
  for (DWORD enc : kEncodings)
    for (bool tagged : {false, true}) {
      DWORD flags = enc | (tagged ? QORPKG_TAGGED : 0);
      SCOPED_TRACE("flags " + std::to_string(flags));
      std::string desc = "theirs" + std::to_string(n) + ".json";
      std::string path = P("theirs" + std::to_string(n++) + ".pkg");
      WriteText(desc, Describe(QORPKG_TYPE_MULTIPLE, flags, "their app", items, ""));
      ASSERT_EQ(RunPeer("write " + Quote(path) + " " + Quote(kPassword) + " " + Quote(P(desc))), 0);
      QORPackageFile* r = QORPackageOpen(path.c_str(), kPassword, nullptr, 0);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->header.flags, flags);
      EXPECT_STREQ(r->custom, "their app");
      // The sample has five items, but the folder \images is not counted.
      EXPECT_EQ(r->header.itemCount, 4);
      std::vector<Item> got;
      ASSERT_TRUE(Walk(r, &got));
      // Must hold before the loop, which indexes got by the positions in items.
      ASSERT_EQ(got.size(), items.size());
      for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(got[i].kind, items[i].kind);
        EXPECT_EQ(got[i].path, items[i].path);
        EXPECT_EQ(got[i].data, items[i].data);
      }
      QORPackageFile::Delete(r);
      QORPackageFile* wrong = QORPackageOpen(path.c_str(), "wrong", nullptr, 0);
      // Only an enciphered package can tell a wrong password; the plain and the compressed ones
      // open with it just the same.
      EXPECT_EQ(wrong == nullptr, (enc & QORPKG_ENCRYPT) != 0);
      QORPackageFile::Delete(wrong);
    }
  for (DWORD enc : kEncodings) {
    std::string desc = "single" + std::to_string(enc) + ".json";
    std::string path = P("tsingle" + std::to_string(enc) + ".pkg");
    WriteText(desc, Describe(QORPKG_TYPE_SINGLE, enc, "", {}, items[3].data));
    ASSERT_EQ(RunPeer("write " + Quote(path) + " " + Quote(kPassword) + " " + Quote(P(desc))), 0);
    QORPackageFile* r = QORPackageOpen(path.c_str(), kPassword, nullptr, 0);
    ASSERT_NE(r, nullptr);
    // The string is built with an explicit size, since the data contains arbitrary bytes, zeros
    // possibly among them.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r->body), r->size), items[3].data);
    QORPackageFile::Delete(r);
  }
}

}  // namespace package_peertest
