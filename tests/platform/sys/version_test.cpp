// Version blocks: building, parsing, queries and reading them from files.
#include <gtest/gtest.h>
#include <plat/resource.h>
#include <plat/testing/resource.h>
#include <plat/version.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Builds one known version block in memory and checks it at three levels: the parsed tree, the
// refusal of damaged bytes, and the file queries that find the block among an executable's
// resources. Sample joins the fixed info, where file and product version are equal, to a short
// string table. The file tests compare what they read with a second call to it, byte for byte.
VS_FIXEDFILEINFO Fixed(DWORD ms, DWORD ls) {
  VS_FIXEDFILEINFO f{};
  f.dwSignature = VS_FFI_SIGNATURE;
  f.dwStrucVersion = VS_FFI_STRUCVERSION;
  f.dwFileVersionMS = f.dwProductVersionMS = ms;
  f.dwFileVersionLS = f.dwProductVersionLS = ls;
  f.dwFileOS = 4;
  f.dwFileType = 1;
  return f;
}

std::vector<uint8_t> Sample(size_t spare = 64) {
  return plat::ver::MakeBlock(Fixed(0x00030007, 0x00840000), "040904B0",
                              {{"CompanyName", "Qorhs Ltd"}, {"ProductName", "Caf\xC3\xA9"}, {"FileVersion", "3.7.132.0"}},
                              spare);
}

// Gives the first direct child with this key, or null; deeper levels are not searched. The pointer
// leads into n's own children and lasts only as long as they do.
const plat::ver::Node* Child(const plat::ver::Node& n, const std::u16string& key) {
  for (const auto& c : n.children)
    if (c.key == key) return &c;
  return nullptr;
}

TEST(VersionBlock, BuildsAndParsesTheLayout) {
  std::vector<uint8_t> block = Sample();
  ASSERT_EQ(block.size() % 4, 0u);
  EXPECT_EQ(block[0] | (block[1] << 8), static_cast<int>(block.size()));
  EXPECT_EQ(block[2] | (block[3] << 8), 52);  // the fixed info
  plat::ver::Node root;
  ASSERT_TRUE(plat::ver::ParseBlock(block.data(), block.size(), &root));
  EXPECT_EQ(root.key, u"VS_VERSION_INFO");
  VS_FIXEDFILEINFO f{};
  ASSERT_TRUE(plat::ver::GetFixed(root, &f));
  EXPECT_EQ(f.dwFileVersionMS, 0x00030007u);
  EXPECT_EQ(f.dwProductVersionLS, 0x00840000u);
  const plat::ver::Node* sfi = Child(root, u"StringFileInfo");
  ASSERT_NE(sfi, nullptr);
  ASSERT_EQ(sfi->children.size(), 1u);
  const plat::ver::Node& table = sfi->children[0];
  EXPECT_EQ(table.key, u"040904B0");
  const plat::ver::Node* product = Child(table, u"ProductName");
  ASSERT_NE(product, nullptr);
  // The five UTF-8 bytes of the name become four UTF-16 units, so the stored value is 2 * (4 + 1 +
  // 64) = 138 bytes, while ValueText gives only the text before the NUL.
  EXPECT_EQ(plat::ver::ValueText(*product), u"Caf\u00e9");
  // Text plus NUL plus 64 spare characters.
  EXPECT_EQ(product->value.size(), 2u * (4 + 1 + 64));
  // A rebuild of the parsed tree gives the same bytes.
  EXPECT_EQ(plat::ver::BuildBlock(root), block);
}

TEST(VersionBlock, RefusesDamagedBlocks) {
  std::vector<uint8_t> good = Sample(0);
  struct Case {
    const char* what;
    size_t at;
    uint8_t value;
    size_t cut;  // bytes to keep, 0 = all
  } cases[] = {
      {"length beyond the data", 1, 0xFF, 0},
      {"length below a header", 0, 4, 0},
      {"unknown type", 4, 7, 0},
      {"truncated", 0, static_cast<uint8_t>(good[0]), good.size() - 8},
      {"binary value beyond the node", 2, 0xF0, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = good;
    bad[c.at] = c.value;
    // The truncated case writes back the byte that is already there, so the lost eight bytes are
    // its only damage.
    if (c.cut) bad.resize(c.cut);
    plat::ver::Node root;
    EXPECT_FALSE(plat::ver::ParseBlock(bad.data(), bad.size(), &root)) << c.what;
  }
  // A key that never ends.
  std::vector<uint8_t> key = {14, 0, 0, 0, 1, 0, 'A', 0, 'B', 0, 'C', 0, 'D', 0};
  // Six header bytes and four two-byte letters make exactly the stated 14, so the data ends where
  // the key's NUL would have to be.
  plat::ver::Node root;
  EXPECT_FALSE(plat::ver::ParseBlock(key.data(), key.size(), &root));
}

class VersionFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qorhs-ver-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string dir_;
};

TEST_F(VersionFileTest, ReadsAndQueriesTheBlockOfAFile) {
  std::string exe = dir_ + "/app";
  ASSERT_TRUE(plat::testing::MakeFixtureExecutable(exe, {{"#16", "#1", 0, Sample()}}));
  // Starts at 7 so that the check for 0 proves the call wrote to it.
  DWORD zero = 7;
  DWORD size = GetFileVersionInfoSizeA(exe.c_str(), &zero);
  EXPECT_EQ(zero, 0u);
  ASSERT_EQ(size, Sample().size());
  std::vector<uint8_t> buf(size);
  ASSERT_TRUE(GetFileVersionInfoA(exe.c_str(), 0, size, buf.data()));
  EXPECT_EQ(buf, Sample());
  void* p = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueA(buf.data(), "\\", &p, &len));
  ASSERT_EQ(len, 52u);
  auto* f = static_cast<VS_FIXEDFILEINFO*>(p);
  EXPECT_EQ(f->dwSignature, VS_FFI_SIGNATURE);
  EXPECT_EQ(f->dwFileVersionMS, 0x00030007u);
  ASSERT_TRUE(VerQueryValueA(buf.data(), "\\VarFileInfo\\Translation", &p, &len));
  ASSERT_EQ(len, 4u);
  const uint8_t* t = static_cast<const uint8_t*>(p);
  EXPECT_EQ(t[0] | (t[1] << 8), 0x0409);
  EXPECT_EQ(t[2] | (t[3] << 8), 0x04B0);
  EXPECT_FALSE(VerQueryValueA(buf.data(), "\\Other", &p, &len));
}

TEST_F(VersionFileTest, MissingBlock) {
  std::string exe = dir_ + "/app";
  // A file without a version resource and, further down, a file with no resources at all both give
  // size 0; only the last error tells them apart.
  ASSERT_TRUE(plat::testing::MakeFixtureExecutable(exe, {{"#24", "#1", 0, {'x'}}}));
  EXPECT_EQ(GetFileVersionInfoSizeA(exe.c_str(), nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
  ASSERT_TRUE(plat::testing::MakeFixtureExecutable(exe, {}));
  EXPECT_EQ(GetFileVersionInfoSizeA(exe.c_str(), nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_DATA_NOT_FOUND);
}

}  // namespace
