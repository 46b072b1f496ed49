// Packages: format, round trips, reading checks and writing.
#include "package/package.h"
#include "package/package_walk.h"

#include "core/crypto.h"
#include "core/list.h"
#include "core/log.h"
#include "package/packagekey.h"

#include <plat/file.h>
#include <plat/handles.h>
#include <plat/heap.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace package_test_file {

using package_test::Item;
using package_test::Walk;



struct LogCapture {
  std::vector<std::string> lines;
  LogSink previous;
  void* previousContext = nullptr;
  LogCapture() {
    previous = SetLogSink(
        [](const char* line, void* c) { static_cast<LogCapture*>(c)->lines.emplace_back(line); }, this,
        &previousContext);
  }
  ~LogCapture() { SetLogSink(previous, previousContext); }
  bool Has(const std::string& text) const {
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

std::string ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

void WriteAll(const fs::path& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary);
  f << s;
}

class PackageTest : public ::testing::Test {
 protected:
  fs::path dir;
  void SetUp() override {
    dir = fs::temp_directory_path() / ("qorhs_pkg_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string P(const std::string& name) { return (dir / name).string(); }
};

std::string KeyOf(const char* password) {
  char key[kKeyTextSize] = {};
  MakePackageKey(password, key);
  return key;
}

TEST(PackageFormat, HeaderLayout) {
  EXPECT_EQ(offsetof(QORPackageHeader, uuid), 11u);
  EXPECT_EQ(offsetof(QORPackageHeader, custom), 75u);
  EXPECT_EQ(offsetof(QORPackageHeader, version), 144u);
  EXPECT_EQ(offsetof(QORPackageHeader, type), 156u);
  EXPECT_EQ(offsetof(QORPackageHeader, flags), 160u);
  EXPECT_EQ(offsetof(QORPackageHeader, itemCount), 164u);
  EXPECT_EQ(offsetof(QORPackageHeader, totalSize), 168u);
  QORPackageFile* p = QORPackageFile::Create(QORPKG_TYPE_MULTIPLE, 0);
  EXPECT_STREQ(p->header.magic, "QORPACKAGE");
  EXPECT_EQ(std::strlen(p->header.uuid), 36u);
  for (char c : std::string(p->header.uuid)) EXPECT_TRUE(c == '-' || isdigit(c) || (c >= 'a' && c <= 'f'));
  EXPECT_EQ(p->header.version, 3);
  EXPECT_EQ(p->header.release, 7);
  EXPECT_EQ(p->header.build, 132);
  QORPackageFile::Delete(p);
}

TEST(PackageFormat, EncipheredBlockSizes) {
  // 16 and 17 plain bytes both become 4 + 24 bytes, with their length in front.
  for (DWORD n : {16u, 17u, 1u, 0u}) {
    BYTE* body = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, n + 1));
    std::memset(body, 'x', n);
    DWORD length = n;
    std::string key = KeyOf("pw");
    BYTE* block = QORPackageEncryptData(body, &length, nullptr, key.c_str());
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(length, 4 + (n / 8 + 1) * 8) << n;
    uint32_t stored;
    std::memcpy(&stored, block, 4);
    EXPECT_EQ(stored, n);
    BYTE* back = QORPackageDecompressData(key.c_str(), block, &length, nullptr);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(length, n);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), n), std::string(n, 'x'));
    HeapFree(GetProcessHeap(), 0, back);
  }
}

TEST(PackageFormat, CompressedBlockIsLengthAndZlibStream) {
  std::string plain(5000, 'a');
  BYTE* body = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), 0, plain.size()));
  std::memcpy(body, plain.data(), plain.size());
  DWORD length = static_cast<DWORD>(plain.size());
  BYTE* block = QORPackageCompressData(body, &length, nullptr, "");
  ASSERT_NE(block, nullptr);
  uint32_t stored;
  std::memcpy(&stored, block, 4);
  EXPECT_EQ(stored, plain.size());
  std::string out(plain.size(), 0);
  uLongf outLength = out.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &outLength, block + 4, length - 4), Z_OK);
  EXPECT_EQ(out, plain);
  HeapFree(GetProcessHeap(), 0, block);
}

TEST(PackageFormat, BadBlocksAreRefused) {
  LogCapture log;
  std::string key = KeyOf("pw");
  // A cipher block whose length minus 4 is not a multiple of 8.
  {
    DWORD length = 4 + 13;
    BYTE* block = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, length));
    EXPECT_EQ(QORPackageDecompressData(key.c_str(), block, &length, nullptr), nullptr);
  }
  // A plain length larger than the deciphered bytes.
  {
    DWORD length = 4 + 8;
    BYTE* block = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, length));
    uint32_t big = 9;
    std::memcpy(block, &big, 4);
    EXPECT_EQ(QORPackageDecompressData(key.c_str(), block, &length, nullptr), nullptr);
  }
  // A stream that inflates to more than its length word.
  {
    std::string plain(1000, 'b');
    uLongf n = compressBound(plain.size());
    std::vector<Bytef> z(n);
    compress2(z.data(), &n, reinterpret_cast<const Bytef*>(plain.data()), plain.size(), 8);
    DWORD length = static_cast<DWORD>(n + 4);
    BYTE* block = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), 0, length));
    uint32_t shortLength = 999;
    std::memcpy(block, &shortLength, 4);
    std::memcpy(block + 4, z.data(), n);
    EXPECT_EQ(QORPackageInflateData(&length, nullptr, block), nullptr);
    EXPECT_TRUE(log.Has("Unable to decompress"));
  }
  // A length word of nearly 4 GB over a few bytes of stream: refused before allocating.
  {
    DWORD length = 4 + 16;
    BYTE* block = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, length));
    uint32_t huge = 0xFFFFFF00u;
    std::memcpy(block, &huge, 4);
    EXPECT_EQ(QORPackageInflateData(&length, nullptr, block), nullptr);
    EXPECT_TRUE(log.Has("Invalid size"));
  }
}

TEST(PackageFormat, CursorOperations) {
  QORPackageFile* p = QORPackageFile::Create(QORPKG_TYPE_MULTIPLE, 0);
  std::vector<BYTE> data(100, 7);
  ASSERT_TRUE(QORPackageWriteFile(100, p, data.data()));
  EXPECT_EQ(p->Seek(2, 4), 100u);
  EXPECT_EQ(p->position, 96u);
  BYTE buf[16];
  p->Seek(0, 95);
  EXPECT_FALSE(QORPackageReadFile(buf, nullptr, p, 10));
  EXPECT_EQ(p->position, 95u);
  EXPECT_FALSE(QORPackageReadFile(buf, nullptr, p, 0xFFFFFFF0u));
  p->Seek(0, 10);
  EXPECT_FALSE(p->Skip(0xFFFFFFF0u));
  EXPECT_EQ(p->position, 100u);  // never past the end, never wrapped
  EXPECT_FALSE(QORPackageReadFile(buf, nullptr, p, 1));
  p->Seek(0, 40);
  EXPECT_TRUE(p->Truncate());
  EXPECT_EQ(p->size, 40u);
  QORPackageFile::Delete(p);
}

TEST(PackageFormat, PathRecords) {
  struct Case {
    std::string record;
    char type;
    const char* path;
  } cases[] = {{"0\\images", '0', "\\images"}, {"1/a.txt", '1', "\\a.txt"}, {"1b.txt", '1', "\\b.txt"}};
  for (const auto& c : cases) {
    QORPackageFile* p = QORPackageFile::Create(QORPKG_TYPE_MULTIPLE, 0);
    uint32_t n = static_cast<uint32_t>(c.record.size());
    QORPackageWriteFile(4, p, &n);
    QORPackageWriteFile(n, p, c.record.data());
    p->Seek(0, 0);
    char* path = nullptr;
    char type[2];
    ASSERT_TRUE(QORPackageReadPathRecord(p, &path, type, nullptr));
    EXPECT_EQ(type[0], c.type);
    EXPECT_STREQ(path, c.path);
    HeapFree(GetProcessHeap(), 0, path);
    QORPackageFile::Delete(p);
  }
  // A record length beyond the body fails without allocating it.
  QORPackageFile* p = QORPackageFile::Create(QORPKG_TYPE_MULTIPLE, 0);
  uint32_t n = 0xFFFFFFF0u;
  QORPackageWriteFile(4, p, &n);
  QORPackageWriteFile(4, p, "1abc");
  p->Seek(0, 0);
  char* path = nullptr;
  char type[2];
  EXPECT_FALSE(QORPackageReadPathRecord(p, &path, type, nullptr));
  QORPackageFile::Delete(p);
}

// Every combination of single/multiple x plain/compressed/enciphered/tagged,
// in memory and on file: create, add, close, open, walk.
TEST_F(PackageTest, RoundTrips) {
  fs::create_directories(dir / "src" / "sub" / "deep");
  WriteAll(dir / "src" / "one.txt", "first file");
  WriteAll(dir / "src" / "sub" / "two.bin", std::string("\0\1\2\3", 4));
  WriteAll(dir / "src" / "sub" / "deep" / "three.txt", "");
  const DWORD encodings[] = {0, QORPKG_COMPRESS, QORPKG_ENCRYPT, QORPKG_COMPRESS | QORPKG_ENCRYPT};
  int n = 0;
  for (bool onFile : {false, true})
    for (DWORD enc : encodings)
      for (bool tagged : {false, true}) {
        DWORD flags = enc | (tagged ? QORPKG_TAGGED : 0) | (onFile ? kPackageOnFile : 0);
        SCOPED_TRACE("flags " + std::to_string(flags));
        std::string path = P("m" + std::to_string(n++) + ".pkg");
        QORPackageFile* p = QORPackageCreate(flags, path.c_str(), QORPKG_TYPE_MULTIPLE, "secret");
        ASSERT_NE(p, nullptr);
        std::strcpy(p->custom, "app.id");
        ASSERT_TRUE(QORPackageAddData(p, "\\pages\\main.html", "1", "<html/>", 7));
        ASSERT_TRUE(QORPackageAddFolderItem(p, "\\empty"));
        ASSERT_TRUE(QORPackageAddFile(p, "\\one.txt", (dir / "src" / "one.txt").c_str()));
        ASSERT_TRUE(QORPackageAddFolder(p, "\\tree", (dir / "src" / "sub").c_str(), "*", QORPKG_FOLDER_RECURSIVE));
        ASSERT_TRUE(QORPackageClose(p, nullptr, 0));
        QORPackageFile::Delete(p);

        QORPackageFile* r = QORPackageOpen(path.c_str(), "secret", nullptr, 0);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->header.type, QORPKG_TYPE_MULTIPLE);
        EXPECT_EQ(r->header.flags, enc | (tagged ? QORPKG_TAGGED : 0));
        EXPECT_STREQ(r->custom, "app.id");
        EXPECT_EQ(r->header.itemCount, 4);
        EXPECT_EQ(r->header.totalSize, 7 + 10 + 4 + 0);
        std::vector<Item> items;
        ASSERT_TRUE(Walk(r, &items));
        ASSERT_EQ(items.size(), 7u);
        EXPECT_EQ(items[0], (Item{'1', "\\pages\\main.html", "<html/>"}));
        EXPECT_EQ(items[1], (Item{'0', "\\empty", ""}));
        EXPECT_EQ(items[2], (Item{'1', "\\one.txt", "first file"}));
        EXPECT_EQ(items[3], (Item{'0', "\\tree", ""}));
        std::vector<Item> rest(items.begin() + 4, items.end());
        auto has = [&](const Item& it) { return std::find(rest.begin(), rest.end(), it) != rest.end(); };
        EXPECT_TRUE(has(Item{'1', "\\tree\\two.bin", std::string("\0\1\2\3", 4)}));
        EXPECT_TRUE(has(Item{'0', "\\tree\\deep", ""}));
        EXPECT_TRUE(has(Item{'1', "\\tree\\deep\\three.txt", ""}));
        QORPackageFile::Delete(r);
      }
  for (DWORD enc : encodings) {
    std::string path = P("s" + std::to_string(enc) + ".pkg");
    QORPackageFile* p = QORPackageCreate(enc | QORPKG_TAGGED, path.c_str(), QORPKG_TYPE_SINGLE, "pw");
    ASSERT_TRUE(QORPackageWriteFile(11, p, "single data"));
    ASSERT_TRUE(QORPackageClose(p, nullptr, 0));
    QORPackageFile::Delete(p);
    QORPackageFile* r = QORPackageOpen(path.c_str(), "pw", nullptr, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->header.flags, enc);  // flag 8 is dropped for a single package
    EXPECT_EQ(r->header.itemCount, 1);
    EXPECT_EQ(r->header.totalSize, 11);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r->body), r->size), "single data");
    QORPackageFile::Delete(r);
  }
}

TEST_F(PackageTest, TaggedByteLayout) {
  std::string path = P("t.pkg");
  QORPackageFile* p = QORPackageCreate(QORPKG_TAGGED, path.c_str(), QORPKG_TYPE_MULTIPLE, "");
  ASSERT_TRUE(QORPackageAddData(p, "\\a.txt", "1", "xy", 2));
  ASSERT_TRUE(QORPackageClose(p, nullptr, 0));
  QORPackageFile::Delete(p);
  std::string raw = ReadAll(path);
  std::string expected = std::string("//{") + std::string("\x07\0\0\0", 4) + "1\\a.txt" +
                         std::string("\x02\0\0\0", 4) + "//(" + "xy" + ")//" + "}//";
  ASSERT_EQ(raw.size(), kPackageHeaderSize + expected.size());
  EXPECT_EQ(raw.substr(kPackageHeaderSize), expected);
  EXPECT_EQ(raw.substr(0, 11), std::string("QORPACKAGE\0", 11));
}

TEST_F(PackageTest, CompressedEncipheredLayout) {
  std::string path = P("ce.pkg");
  QORPackageFile* p = QORPackageCreate(QORPKG_COMPRESS | QORPKG_ENCRYPT, path.c_str(), QORPKG_TYPE_MULTIPLE, "pw");
  ASSERT_TRUE(QORPackageAddData(p, "\\a.txt", "1", "hello hello hello", 17));
  DWORD plain = p->size;
  ASSERT_TRUE(QORPackageClose(p, nullptr, 0));
  QORPackageFile::Delete(p);
  std::string raw = ReadAll(path);
  std::string key = KeyOf("pw");
  uint32_t encLength;
  std::memcpy(&encLength, raw.data() + kPackageHeaderSize, 4);
  std::string cipher = raw.substr(kPackageHeaderSize + 4);
  ASSERT_EQ(cipher.size() % 8, 0u);
  ASSERT_TRUE(BlowfishDecryptWithKey(32, cipher.size(), key.c_str(), cipher.data(), cipher.data(), 1));
  uint32_t plainLength;
  std::memcpy(&plainLength, cipher.data(), 4);
  EXPECT_EQ(plainLength, plain);
  EXPECT_EQ(cipher.size(), (encLength / 8 + 1) * 8u);
  std::string out(plain, 0);
  uLongf outLength = plain;
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &outLength,
                       reinterpret_cast<const Bytef*>(cipher.data() + 4), encLength - 4),
            Z_OK);
  EXPECT_NE(out.find("hello hello hello"), std::string::npos);
  // The Custom field is enciphered: 64 bytes that decipher to zeros.
  std::string custom = raw.substr(75, 64);
  ASSERT_TRUE(BlowfishDecryptWithKey(32, 64, key.c_str(), custom.data(), custom.data(), 1));
  EXPECT_EQ(custom, std::string(64, '\0'));
}

TEST_F(PackageTest, WrongPasswordAndBadHeader) {
  std::string path = P("w.pkg");
  QORPackageFile* p = QORPackageCreate(QORPKG_ENCRYPT, path.c_str(), QORPKG_TYPE_MULTIPLE, "right");
  std::strcpy(p->custom, "my application");
  QORPackageAddData(p, "\\x", "1", "1", 1);
  ASSERT_TRUE(QORPackageClose(p, nullptr, 0));
  QORPackageFile::Delete(p);
  {
    LogCapture log;
    EXPECT_EQ(QORPackageOpen(path.c_str(), "wrong", nullptr, 0), nullptr);
    EXPECT_TRUE(log.Has("QORPackageCheckHeader: [FAILED] \"" + path + "\" - Invalid Password"));
    EXPECT_TRUE(log.Has("Unable to validate package header"));
  }
  QORPackageFile* r = QORPackageOpen(path.c_str(), "right", nullptr, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->custom, "my application");
  QORPackageFile::Delete(r);
  // A key text given as is (negative length) opens it too.
  std::string key = KeyOf("right");
  r = QORPackageOpen(path.c_str(), key.c_str(), nullptr, -1);
  ASSERT_NE(r, nullptr);
  QORPackageFile::Delete(r);
  // A key text longer than 64 characters is refused.
  EXPECT_EQ(QORPackageOpen(path.c_str(), std::string(65, 'k').c_str(), nullptr, -1), nullptr);
  // Created with the password already a key text: readers use the password.
  std::string keyed = P("keyed.pkg");
  p = QORPackageCreate(QORPKG_ENCRYPT | QORPKG_COMPRESS | kPackagePasswordIsKey, keyed.c_str(),
                       QORPKG_TYPE_MULTIPLE, key.c_str());
  ASSERT_NE(p, nullptr);
  QORPackageAddData(p, "\\x", "1", "1", 1);
  ASSERT_TRUE(QORPackageClose(p, nullptr, 0));
  QORPackageFile::Delete(p);
  r = QORPackageOpen(keyed.c_str(), "right", nullptr, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->header.flags, QORPKG_ENCRYPT | QORPKG_COMPRESS);
  QORPackageFile::Delete(r);

  std::string raw = ReadAll(path);
  raw[0] = 'q';
  WriteAll(P("bad.pkg"), raw);
  LogCapture log;
  EXPECT_EQ(QORPackageOpen(P("bad.pkg").c_str(), "right", nullptr, 0), nullptr);
  EXPECT_TRUE(log.Has("Invalid Header"));
  EXPECT_EQ(QORPackageOpen(P("missing.pkg").c_str(), "", nullptr, 0), nullptr);
  EXPECT_TRUE(log.Has("Unable to open package"));
  WriteAll(P("short.pkg"), raw.substr(0, 100));
  EXPECT_EQ(QORPackageOpen(P("short.pkg").c_str(), "", nullptr, 0), nullptr);
  EXPECT_TRUE(log.Has("size does not match"));
}

TEST_F(PackageTest, TruncatedBodiesDoNotOpen) {
  std::string path = P("c.pkg");
  QORPackageFile* p = QORPackageCreate(QORPKG_ENCRYPT | QORPKG_COMPRESS, path.c_str(), QORPKG_TYPE_MULTIPLE, "k");
  std::string big(3000, 'z');
  QORPackageAddData(p, "\\big", "1", big.data(), big.size());
  ASSERT_TRUE(QORPackageClose(p, nullptr, 0));
  QORPackageFile::Delete(p);
  std::string raw = ReadAll(path);
  WriteAll(P("cut.pkg"), raw.substr(0, raw.size() - 3));
  LogCapture log;
  EXPECT_EQ(QORPackageOpen(P("cut.pkg").c_str(), "k", nullptr, 0), nullptr);
  EXPECT_TRUE(log.Has("Unable to decrypt"));
  EXPECT_TRUE(log.Has("Unable to prepare contents"));
}

TEST_F(PackageTest, EmptyPackages) {
  // A file of exactly the header opens with an empty body.
  std::string path = P("e.pkg");
  QORPackageFile* p = QORPackageCreate(kPackageOnFile | QORPKG_ENCRYPT, path.c_str(), QORPKG_TYPE_MULTIPLE, "pw");
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(QORPackageClose(p, nullptr, 0));
  QORPackageFile::Delete(p);
  EXPECT_EQ(fs::file_size(path), kPackageHeaderSize);
  LogCapture log;
  QORPackageFile* r = QORPackageOpen(path.c_str(), "pw", nullptr, 0);
  ASSERT_NE(r, nullptr) << "an enciphered package closed with no items opens again";
  EXPECT_EQ(r->size, 0u);
  EXPECT_TRUE(log.Has("Package is empty"));
  std::vector<Item> items;
  EXPECT_TRUE(Walk(r, &items));
  EXPECT_TRUE(items.empty());
  QORPackageFile::Delete(r);
  // The same in memory, with compression too.
  p = QORPackageCreate(QORPKG_ENCRYPT | QORPKG_COMPRESS, P("em.pkg").c_str(), QORPKG_TYPE_MULTIPLE, "pw");
  ASSERT_TRUE(QORPackageClose(p, nullptr, 1));
  QORPackageFile::Delete(p);
  r = QORPackageOpen(P("em.pkg").c_str(), "pw", nullptr, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->size, 0u);
  QORPackageFile::Delete(r);
}

TEST_F(PackageTest, CustomTextWrittenBackLeavesNoTail) {
  std::string path = P("c.pkg");
  QORPackageFile* p = QORPackageCreate(0, path.c_str(), QORPKG_TYPE_MULTIPLE, "");
  std::memset(p->custom, 'A', 64);  // 64 characters fill the field
  QORPackageAddData(p, "\\x", "1", "1", 1);
  ASSERT_TRUE(QORPackageClose(p, nullptr, 0));
  QORPackageFile::Delete(p);
  std::string raw = ReadAll(path);
  EXPECT_EQ(raw.substr(75, 64), std::string(64, 'A'));
  EXPECT_EQ(raw[139], '\0');

  QORPackageFile* r = QORPackageOpen(path.c_str(), "", nullptr, 0);
  ASSERT_NE(r, nullptr);
  std::memset(r->custom, 0, sizeof(r->custom));
  std::strcpy(r->custom, "short");
  ASSERT_TRUE(QORPackageClose(r, nullptr, 1));
  QORPackageFile::Delete(r);
  raw = ReadAll(path);
  EXPECT_EQ(raw.substr(75, 64), std::string("short") + std::string(59, '\0'));
}

TEST_F(PackageTest, HighFlagsNeverReachTheFile) {
  std::string path = P("h.pkg");
  QORPackageFile* p =
      QORPackageCreate(kPackageOnFile | QORPKG_ENSUREQORRULES | 0x10 | 0x100, path.c_str(), QORPKG_TYPE_MULTIPLE, "");
  QORPackageAddData(p, "\\x.png", "1", "1", 1);
  ASSERT_TRUE(QORPackageClose(p, nullptr, 0));
  QORPackageFile::Delete(p);
  QORPackageFile* r = QORPackageOpen(path.c_str(), "", nullptr, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->header.flags, 0x100u);  // other low bits are kept unchanged
  QORPackageFile::Delete(r);
}

TEST_F(PackageTest, AppendFailuresLeaveThePackageUnchanged) {
  WriteAll(dir / "style.css", "body{}");
  WriteAll(dir / "image.png", "PNG");
  WriteAll(dir / "ok.js", "\xEF\xBB\xBFvar a;");
  for (bool onFile : {false, true}) {
    std::string path = P(onFile ? "f.pkg" : "m.pkg");
    QORPackageFile* p = QORPackageCreate(QORPKG_ENSUREQORRULES | QORPKG_TAGGED | (onFile ? kPackageOnFile : 0),
                                         path.c_str(), QORPKG_TYPE_MULTIPLE, "");
    ASSERT_TRUE(QORPackageAddData(p, "\\first", "1", "abc", 3));
    auto snapshot = [&] {
      if (!onFile) return std::string(reinterpret_cast<char*>(p->body), p->size);
      return ReadAll(path);
    };
    std::string before = snapshot();
    LogCapture log;
    EXPECT_FALSE(QORPackageAddData(p, "\\x", "2", "1", 1));
    EXPECT_TRUE(log.Has("Invalid Type"));
    EXPECT_FALSE(QORPackageAddFile(p, "\\style.css", (dir / "style.css").c_str()));
    EXPECT_TRUE(log.Has("Due to QOR Rules - UTF-8 File Code Page Expected"));
    EXPECT_FALSE(QORPackageAddFile(p, "\\nothing", (dir / "nothing").c_str()));
    EXPECT_TRUE(log.Has("Unable to open source"));
    EXPECT_FALSE(QORPackageAddFile(p, "\\bad|name", (dir / "image.png").c_str()));
    EXPECT_FALSE(QORPackageAddFolder(p, "\\dir", (dir / "nowhere").c_str(), "*", 1));
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(p->header.itemCount, 1);
    EXPECT_TRUE(QORPackageAddFile(p, "\\image.png", (dir / "image.png").c_str()));
    EXPECT_TRUE(QORPackageAddFile(p, "\\ok.js", (dir / "ok.js").c_str()));
    EXPECT_TRUE(QORPackageAddFile(p, "\\tool.exe :exec(immediate wait)", (dir / "image.png").c_str()));
    ASSERT_TRUE(QORPackageClose(p, nullptr, 0));
    QORPackageFile::Delete(p);
    QORPackageFile* r = QORPackageOpen(path.c_str(), "", nullptr, 0);
    ASSERT_NE(r, nullptr);
    std::vector<Item> items;
    ASSERT_TRUE(Walk(r, &items));
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[3].path, "\\tool.exe :exec(immediate wait)");
    QORPackageFile::Delete(r);
  }
}

TEST_F(PackageTest, ChangeEntry) {
  for (bool tagged : {false, true}) {
    QORPackageFile* p =
        QORPackageCreate(tagged ? QORPKG_TAGGED : 0, P("c.pkg").c_str(), QORPKG_TYPE_MULTIPLE, "");
    QORPackageAddData(p, "\\a.txt", "1", "AAA", 3);
    QORPackageAddFolderItem(p, "\\dir");
    QORPackageAddData(p, "\\b.txt", "1", "BB", 2);
    QORPackageAddData(p, "\\c.txt", "1", "C", 1);
    std::string before(reinterpret_cast<char*>(p->body), p->size);
    EXPECT_EQ(QORPackageChangeEntry(p, "\\missing.txt", nullptr, 0, 0), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p->body), p->size), before);

    EXPECT_EQ(QORPackageChangeEntry(p, "\\a.txt", "new a", 5, 0), 0);
    std::vector<Item> items;
    ASSERT_TRUE(Walk(p, &items));
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].path, "\\dir");
    EXPECT_EQ(items[1], (Item{'1', "\\b.txt", "BB"}));
    EXPECT_EQ(items[3], (Item{'1', "\\a.txt", "new a"}));
    EXPECT_EQ(p->header.itemCount, 3);
    EXPECT_EQ(p->header.totalSize, 2 + 1 + 5);

    EXPECT_EQ(QORPackageChangeEntry(p, "\\b.txt", nullptr, 0, 0), 0);
    items.clear();
    ASSERT_TRUE(Walk(p, &items));
    EXPECT_EQ(items.size(), 3u);
    EXPECT_EQ(p->header.itemCount, 2);
    QORPackageFile::Delete(p);
  }
  QORPackageFile* f = QORPackageCreate(kPackageOnFile, P("f.pkg").c_str(), QORPKG_TYPE_MULTIPLE, "");
  EXPECT_EQ(QORPackageChangeEntry(f, "\\x", nullptr, 0, 0), 21);
  QORPackageClose(f, nullptr, 0);
  QORPackageFile::Delete(f);
}

TEST_F(PackageTest, ChangeEntryInNestedPackage) {
  QORPackageFile* inner = QORPackageCreate(QORPKG_COMPRESS | QORPKG_ENCRYPT, P("inner.pkg").c_str(),
                                           QORPKG_TYPE_MULTIPLE, "pw");
  QORPackageAddData(inner, "\\js\\app.js", "1", "old", 3);
  QORPackageAddData(inner, "\\js\\keep.js", "1", "keep", 4);
  ASSERT_TRUE(QORPackageClose(inner, nullptr, 0));
  QORPackageFile::Delete(inner);
  std::string image = ReadAll(P("inner.pkg"));

  QORPackageFile* outer = QORPackageCreate(QORPKG_TAGGED, P("outer.pkg").c_str(), QORPKG_TYPE_MULTIPLE, "pw");
  QORPackageAddData(outer, "\\lib.pkg", "1", image.data(), image.size());
  QORPackageAddData(outer, "\\other", "1", "o", 1);
  EXPECT_EQ(QORPackageChangeEntry(outer, "\\lib.pkg\\js\\app.js", "new!", 4, kPackageChangeRecursive), 0);
  std::vector<Item> items;
  ASSERT_TRUE(Walk(outer, &items));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].path, "\\other");
  EXPECT_EQ(items[1].path, "\\lib.pkg");
  WriteAll(P("nested.pkg"), items[1].data);
  QORPackageFile::Delete(outer);

  QORPackageFile* r = QORPackageOpen(P("nested.pkg").c_str(), "pw", nullptr, 0);
  ASSERT_NE(r, nullptr);
  std::vector<Item> nested;
  ASSERT_TRUE(Walk(r, &nested));
  ASSERT_EQ(nested.size(), 2u);
  EXPECT_EQ(nested[0], (Item{'1', "\\js\\keep.js", "keep"}));
  EXPECT_EQ(nested[1], (Item{'1', "\\js\\app.js", "new!"}));
  QORPackageFile::Delete(r);
}

TEST_F(PackageTest, CloseWritesOnlyWhenChanged) {
  std::string path = P("u.pkg");
  QORPackageFile* p = QORPackageCreate(0, path.c_str(), QORPKG_TYPE_MULTIPLE, "");
  QORPackageAddData(p, "\\a", "1", "a", 1);
  ASSERT_TRUE(QORPackageClose(p, nullptr, 0));
  QORPackageFile::Delete(p);
  QORPackageFile* r = QORPackageOpen(path.c_str(), "", nullptr, 0);
  fs::remove(path);
  ASSERT_TRUE(QORPackageClose(r, nullptr, 0));
  EXPECT_FALSE(fs::exists(path));  // unchanged without force: nothing written
  // Writing into a longer existing file through an output handle leaves no old tail.
  WriteAll(path, std::string(5000, 'x'));
  HANDLE out = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_TRUE(QORPackageClose(r, out, 1));
  CloseHandle(out);
  QORPackageFile::Delete(r);
  r = QORPackageOpen(path.c_str(), "", nullptr, 0);
  ASSERT_NE(r, nullptr);
  std::vector<Item> items;
  EXPECT_TRUE(Walk(r, &items));
  EXPECT_EQ(items.size(), 1u);
  QORPackageFile::Delete(r);
}

TEST_F(PackageTest, TemporaryFilesGoAtClose) {
  WriteAll(dir / "tmp.txt", "t");
  fs::create_directories(dir / "tmpdir");
  QORPackageFile* p = QORPackageCreate(0, P("x.pkg").c_str(), QORPKG_TYPE_MULTIPLE, "");
  LLListInsertString(p->temporaryFiles, (dir / "tmp.txt").c_str(), 0x7FFFFFFF, nullptr, nullptr, 0);
  LLListInsertString(p->temporaryFiles, (dir / "tmpdir").c_str(), 0x7FFFFFFF, nullptr, nullptr, 0);
  ASSERT_TRUE(QORPackageClose(p, nullptr, 0));
  EXPECT_FALSE(fs::exists(dir / "tmp.txt"));
  EXPECT_FALSE(fs::exists(dir / "tmpdir"));
  QORPackageFile::Delete(p);
}

TEST_F(PackageTest, ApplicationPackageAndExecutables) {
  QORPackageFile* app = QORPackageFile::Create(QORPKG_TYPE_MULTIPLE, 0);
  QORSetApplicationPackage(app);
  EXPECT_EQ(QORPackageOpen("", "", nullptr, 0), app);
  LogCapture log;
  EXPECT_EQ(QORPackageOpen(P("tool.EXE").c_str(), "", nullptr, 0), nullptr);
  EXPECT_TRUE(log.Has("Unable to retieve embeded package"));
  // Closing the application package wipes it and keeps the record.
  ASSERT_TRUE(QORPackageAddData(app, "\\a", "1", "abc", 3));
  std::strcpy(app->key, "key");
  EXPECT_TRUE(QORPackageClose(app, nullptr, 0));
  EXPECT_EQ(app->body, nullptr);
  EXPECT_EQ(app->size, 0u);
  EXPECT_EQ(app->dirty, 0);
  EXPECT_STREQ(app->key, "");
  QORSetApplicationPackage(nullptr);
  QORPackageFile::Delete(app);
}

TEST_F(PackageTest, AddFolderAtTheRootAndByPattern) {
  fs::create_directories(dir / "src" / "js");
  WriteAll(dir / "src" / "index.html", "i");
  WriteAll(dir / "src" / "notes.txt", "n");
  WriteAll(dir / "src" / ".hidden", "h");
  WriteAll(dir / "src" / "js" / "app.js", "a");
  QORPackageFile* p = QORPackageCreate(0, P("r.pkg").c_str(), QORPKG_TYPE_MULTIPLE, "");
  ASSERT_TRUE(QORPackageAddFolder(p, "", (dir / "src").c_str(), "*", 0));  // not recursive
  std::vector<Item> items;
  ASSERT_TRUE(Walk(p, &items));
  std::vector<std::string> paths;
  for (const auto& it : items) paths.push_back(it.path);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"\\index.html", "\\notes.txt"}));
  QORPackageFile::Delete(p);

  p = QORPackageCreate(0, P("r2.pkg").c_str(), QORPKG_TYPE_MULTIPLE, "");
  ASSERT_TRUE(QORPackageAddFolder(p, "\\site\\", (dir / "src").c_str(), "*.html,*.js", QORPKG_FOLDER_RECURSIVE));
  items.clear();
  ASSERT_TRUE(Walk(p, &items));
  paths.clear();
  for (const auto& it : items) paths.push_back(std::string(1, it.kind) + it.path);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"1\\site\\index.html", "1\\site\\js\\app.js"}));
  EXPECT_EQ(p->header.itemCount, 2);
  QORPackageFile::Delete(p);
}

}  // namespace package_test_file
