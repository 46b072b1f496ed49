// The text members and the INI file object next to standard tools: md5sum
// for file digests, openssl for Blowfish, python3 csv for CSV rows and python3
// configparser for the INI files written by Set and Delete.
#include "script/ini_file.h"
#include "script/qorhs.h"
#include "script/qorhs_text.h"

#include "result_values.h"
#include "script_fakes.h"
#include "testing/needs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// Runs the same job through the script object and through a command-line program and compares the
// two answers as plain text. The fixture creates the object behind a probe that accepts the
// container, and a temporary directory holds the inputs. Call renders an InvokeEx answer as a
// string, RunCommand collects a program's output, and the expected strings take the rendered form
// with its leading 0. The INI test works the other way round: the object edits a file and Python
// then reads it.
bool UsableContainer(HWND, QORHSContainerState* state) {
  *state = QORHSContainerState{true, true, 0x100000};
  return true;
}

// The standard output of a shell command (bounded in time by the command).
std::string RunCommand(const std::string& command) {
  // The exit status is dropped, so a program that cannot start or fails shows up as empty or short
  // output, which the callers have to check.
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Two digits a byte, high half first, as openssl's -K option takes them: the character '0' is 0x30
// and gives "30".
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

class TextPeerTest : public ComFixture {
 protected:
  void SetUp() override {
    ComFixture::SetUp();
    // The setter hands back the probe it replaces; TearDown puts that one back for the tests that
    // follow.
    previousProbe_ = QORHSSetContainerProbe(UsableContainer);
    object_ = QORHSCreateObject(nullptr);
    ASSERT_NE(object_, nullptr);
    char tmpl[] = "/tmp/qortextpeer_XXXXXX";
    // mkdtemp writes the final name over the X's, so the template must be a writable array and is
    // copied afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    object_->Release();
    QORHSSetContainerProbe(previousProbe_);
    EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
    ComFixture::TearDown();
  }
  std::string Call(DISPID id, std::vector<VARIANT> args) {
    Args a(std::move(args));
    VARIANT r;
    VariantInit(&r);
    // No expected value looks like this text, so a failed call appears as a plain mismatch in the
    // test that made it.
    if (object_->InvokeEx(id, 0, DISPATCH_METHOD, a.Method(), &r, nullptr, nullptr) != S_OK) return "<failed>";
    std::string s = Render(r);
    VariantClear(&r);
    return s;
  }
  static VARIANT S(const std::string& ascii) {
    std::u16string w(ascii.begin(), ascii.end());
    return VStr(w.c_str());
  }
  // The temporary stream closes at the end of the statement, so a program started next finds all
  // the bytes on disk.
  void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }

  CQORDispatchEx* object_ = nullptr;
  QORHSContainerProbe previousProbe_ = nullptr;
  std::string dir_;
};

TEST_F(TextPeerTest, FileDigestEqualsMd5sum) {
  QORHS_NEED_PROGRAMS("md5sum");
  const std::string path = dir_ + "/big.bin";
  {
    // The inner scope closes this stream before md5sum opens the file; otherwise the last bytes
    // could still sit in the buffer.
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    // A fixed seed gives the same bytes on each run. The state carries on from block to block, so
    // the blocks are not copies of one another.
    uint32_t x = 12345;
    for (int m = 0; m < 100; ++m) {
      for (char& c : block) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    out.write("tail", 4);  // not a whole number of read steps
  }
  // md5sum prints the digest first and then the file name, so the first 32 characters are the
  // digest.
  const std::string expected = RunCommand("timeout 60 md5sum '" + path + "'").substr(0, 32);
  ASSERT_EQ(expected.size(), 32u);
  EXPECT_EQ(Call(DISPID_QORHS_MD5, {S(path), VInt(1)}), "[0,\"" + expected + "\"]");
}

TEST_F(TextPeerTest, EncipherEqualsOpensslBlowfish) {
  QORHS_NEED_PROGRAMS("openssl", "base64");
  const std::string key = "0123456789abcdef";
  struct Case {
    std::string text;
    LONG options;
    const char* cipher;
  } cases[] = {
      {"abcdefgh", 0, "bf-cbc"}, {"a", 0, "bf-cbc"}, {"The quick brown fox", 0, "bf-cbc"},
      {"abcdefgh", 1, "bf-ecb"}, {"a", 1, "bf-ecb"}, {"The quick brown fox", 1, "bf-ecb"},
  };
  for (const Case& c : cases) {
    // The text padded with zeros to the next multiple of 8 (a whole block more when it is one).
    std::string padded = c.text;
    // Between 1 and 8 zeros are added: "a" grows to 8 bytes, the 19 characters of the fox text to
    // 24, and "abcdefgh" to 16.
    padded.append(8 - c.text.size() % 8, '\0');
    const std::string input = dir_ + "/plain.bin";
    WriteFile(input, padded);
    const std::string iv = std::string(c.cipher) == "bf-cbc" ? " -iv 0000000000000000" : "";
    // The padding is already in the file, hence -nopad. Blowfish sits in OpenSSL's legacy
    // provider, and naming one provider stops the default one from loading by itself, so both are
    // named. With -w0 the Base64 text stays on one line.
    const std::string command = "timeout 20 openssl enc -" + std::string(c.cipher) + " -K " + Hex(key) + iv +
                                " -nopad -provider legacy -provider default -in '" + input +
                                "' | timeout 20 base64 -w0";
    const std::string expected = RunCommand(command);
    ASSERT_FALSE(expected.empty()) << command;
    // Catches cut-off cipher output: 8 bytes make 12 Base64 characters, 16 make 24 and 24 make 32.
    EXPECT_EQ(expected.size(), padded.size() / 3 * 4 + (padded.size() % 3 ? 4 : 0));
    EXPECT_EQ(Call(DISPID_QORHS_ENCRYPTBUFFER, {S(c.text), S(key), VInt(c.options)}), "[0,\"" + expected + "\"]")
        << c.cipher << " " << c.text;
    // Deciphers the text that openssl made, and expects the padding zeros to be gone from the
    // answer.
    EXPECT_EQ(Call(DISPID_QORHS_DECRYPTBUFFER, {S(expected), S(key), VInt(c.options)}), "[0,\"" + c.text + "\"]");
  }
}

TEST_F(TextPeerTest, CsvRowsEqualPythonCsv) {
  QORHS_NEED_PROGRAMS("python3");
  const char* samples[] = {
      "aaa,bbb,ccc\r\nzzz,yyy,xxx\r\n",
      "aaa,bbb,ccc\r\nzzz,yyy,xxx",
      "field_name,field_name,field_name\r\naaa,bbb,ccc\r\nzzz,yyy,xxx\r\n",
      "\"aaa\",\"bbb\",\"ccc\"\r\nzzz,yyy,xxx\r\n",
      "\"aaa\",\"b\r\nbb\",\"ccc\"\r\nzzz,yyy,xxx\r\n",
      "\"aaa\",\"b\"\"bb\",\"ccc\"\r\n",
      ",,\r\n\"\",x,\r\n",
      "one\ntwo,\"three, four\"\n",
  };
  // Prints the rows in the form Render gives an array, so the last sample becomes
  // [0,["one"],["two","three, four"]]. Opening with newline='' keeps a CR LF inside a quoted field
  // as it is.
  const std::string script =
      "import csv,sys\n"
      "def q(s):\n"
      "  return '\"' + ''.join(c if 32 <= ord(c) < 128 else '\\\\u%04X' % ord(c) for c in s) + '\"'\n"
      "rows = list(csv.reader(open(sys.argv[1], newline='')))\n"
      "sys.stdout.write('[0' + ''.join(',[' + ','.join(q(f) for f in r) + ']' for r in rows) + ']')\n";
  const std::string scriptPath = dir_ + "/rows.py";
  WriteFile(scriptPath, script);
  for (const char* sample : samples) {
    const std::string input = dir_ + "/sample.csv";
    WriteFile(input, sample);
    const std::string expected = RunCommand("timeout 20 python3 '" + scriptPath + "' '" + input + "'");
    // Even a file without rows prints [0], so empty output means that the script itself failed.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(Call(DISPID_QORHS_SPLIT, {S(sample), S(","), VBool(true), S("ascsv")}), expected) << sample;
  }
}

TEST_F(TextPeerTest, IniFilesWrittenBySetAndDeleteReadInConfigparser) {
  QORHS_NEED_PROGRAMS("python3");
  for (const char* ends : {"\r\n", "\n"}) {
    const std::string path = dir_ + "/app.ini";
    // Written afresh for each kind of line end, so the edits of the first pass do not reach the
    // second.
    WriteFile(path, std::string("[Main]") + ends + "keep=1" + ends + "drop=2" + ends + "[Other]" + ends + "z=9" +
                        ends);
    CQORDispatchEx* cls =
        CQORDispatchEx::New(u"QORINIFile", nullptr, QORINIFile::LookupName, QORINIFile::Invoke, 0);
    ASSERT_NE(cls, nullptr);
    Args ctor({S(path)});
    VARIANT o;
    VariantInit(&o);
    // DISPATCH_CONSTRUCT on DISPID_VALUE is what "new" does in script; the instance comes back in
    // o.
    ASSERT_EQ(cls->InvokeEx(DISPID_VALUE, 0, DISPATCH_CONSTRUCT, ctor.Method(), &o, nullptr, nullptr), S_OK);
    ASSERT_EQ(o.vt, VT_DISPATCH);
    auto call = [&](DISPID id, std::vector<VARIANT> args) {
      Args a(std::move(args));
      VARIANT r;
      VariantInit(&r);
      EXPECT_EQ(o.pdispVal->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, a.Method(), &r, nullptr, nullptr), S_OK);
      // The type is tested first, so pdispVal is not read from an answer that holds no object.
      EXPECT_TRUE(r.vt == VT_DISPATCH && NamedBool(r.pdispVal, u"Success"));
      VariantClear(&r);
    };
    call(DISPID_QORINIFILE_SET, {S("Main"), S("added"), S("new value")});
    call(DISPID_QORINIFILE_SET, {S("Other"), S("z"), S("10")});
    call(DISPID_QORINIFILE_SET, {S("Third"), S("k"), S("v")});
    call(DISPID_QORINIFILE_DELETE, {S("Main"), S("drop")});
    VariantClear(&o);
    cls->Release();
    const std::string out = RunCommand(
        "timeout 20 python3 -c \"import configparser,sys\n"
        "c = configparser.RawConfigParser()\n"
        "c.read(sys.argv[1])\n"
        "sys.stdout.write(';'.join(s + ':' + ','.join(k + '=' + v for k, v in c.items(s)) for s in c.sections()))\" '" +
        path + "'");
    // Shows that "drop" is gone, z was replaced rather than added twice, and the missing section
    // Third was created after the others.
    EXPECT_EQ(out, "Main:keep=1,added=new value;Other:z=10;Third:k=v") << "line ends " << (ends[0] == '\r' ? "CR LF" : "LF");
  }
}

}  // namespace
