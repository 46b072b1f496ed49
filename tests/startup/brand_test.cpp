// Version texts, manifest and icon group of an executable.
#include "startup/brand.h"

#include "core/log.h"
#include "startup/signature.h"

#include <plat/module.h>
#include <plat/resource.h>
#include <plat/testing/clock.h>
#include <plat/testing/resource.h>
#include <plat/version.h>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Checks the functions that rebrand an executable by building a fixture program with a few chosen
// resources, calling the function on it, and reading the changed file back through the resource
// API. Helpers produce the inputs (a version block, an icon file) and the fixture gives each test
// its own folder. Log lines count as results too: a capture object installs itself as the log sink
// and puts the former sink back when it goes out of scope, so captures must end in reverse order
// of creation.
struct LogCapture {
  std::vector<std::string> lines;
  LogSink previous;
  void* previousContext = nullptr;
  LogCapture() {
    // The sink is a plain function pointer, so the lambda captures nothing and gets the object
    // back through the context argument. The object must therefore stay at its address while
    // installed.
    previous = SetLogSink([](const char* line, void* c) { static_cast<LogCapture*>(c)->lines.emplace_back(line); },
                          this, &previousContext);
  }
  ~LogCapture() { SetLogSink(previous, previousContext); }
  bool Has(const std::string& text) const {
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

// The fixed version starts as 3.7 (0x0003 and 0x0007 in the high and low half), so a rewrite to
// other numbers shows. "Comments" is a text the version change must carry over untouched.
std::vector<uint8_t> VersionBlock(size_t spare) {
  VS_FIXEDFILEINFO f{};
  f.dwSignature = VS_FFI_SIGNATURE;
  f.dwStrucVersion = VS_FFI_STRUCVERSION;
  f.dwFileVersionMS = 0x00030007;
  return plat::ver::MakeBlock(f, "040904B0",
                              {{"CompanyName", "Q"}, {"ProductName", "P"}, {"FileVersion", "3"}, {"Comments", "keep me"}},
                              spare);
}

// An ".ico" file with count images of the given sizes (count field may lie).
std::vector<uint8_t> Ico(const std::vector<uint32_t>& sizes, uint16_t countField) {
  std::vector<uint8_t> f = {0, 0, 1, 0, static_cast<uint8_t>(countField), static_cast<uint8_t>(countField >> 8)};
  // Image data starts behind the 6-byte header and one 16-byte entry per image. For sizes {40, 70}
  // the offsets are 38 and 78, and the file is 148 bytes long.
  uint32_t offset = static_cast<uint32_t>(6 + 16 * sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    uint8_t e[16] = {static_cast<uint8_t>(16 * (i + 1)), static_cast<uint8_t>(16 * (i + 1)), 0, 0, 1, 0, 32, 0};
    // Size and offset are stored little-endian, lowest byte first, at bytes 8 and 12 of the entry.
    for (int k = 0; k < 4; ++k) e[8 + k] = static_cast<uint8_t>(sizes[i] >> (8 * k));
    for (int k = 0; k < 4; ++k) e[12 + k] = static_cast<uint8_t>(offset >> (8 * k));
    f.insert(f.end(), e, e + 16);
    offset += sizes[i];
  }
  // Image i is filled with the letter 'a' + i, so a test can tell from the bytes alone which image
  // landed under which id.
  for (size_t i = 0; i < sizes.size(); ++i) f.insert(f.end(), sizes[i], static_cast<uint8_t>('a' + i));
  return f;
}

class BrandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test programs that run side by side out of each other's
    // folders; a leftover folder of the same name is emptied first.
    dir = fs::temp_directory_path() / ("qorhs_brand_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    exe = (dir / "app.exe").string();
    clock.set_sleep_advances(true);
  }
  void TearDown() override { fs::remove_all(dir); }

  void Write(const fs::path& p, const std::vector<uint8_t>& d) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
  }
  // An absent resource gives an empty vector, the same as one without bytes. The bytes are copied
  // before FreeLibrary, because the locked pointer leads into the loaded module.
  std::vector<uint8_t> Get(const std::string& file, LPCSTR type, LPCSTR name) {
    HMODULE m = LoadLibraryExA(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    HRSRC r = FindResourceExA(m, type, name, 0);
    std::vector<uint8_t> out;
    if (r) {
      const uint8_t* p = static_cast<const uint8_t*>(LockResource(LoadResource(m, r)));
      out.assign(p, p + SizeofResource(m, r));
    }
    FreeLibrary(m);
    return out;
  }
  plat::ver::Node Version() {
    std::vector<uint8_t> b = Get(exe, RT_VERSION, MAKEINTRESOURCEA(1));
    plat::ver::Node root;
    EXPECT_TRUE(plat::ver::ParseBlock(b.data(), b.size(), &root));
    return root;
  }
  // Walks three levels: the StringFileInfo node, its language tables, then their strings. The
  // marker text keeps an absent key distinct from an empty value.
  std::u16string Text(const plat::ver::Node& root, const std::u16string& key) {
    for (const auto& c : root.children)
      if (c.key == u"StringFileInfo")
        for (const auto& t : c.children)
          for (const auto& s : t.children)
            if (s.key == key) return plat::ver::ValueText(s);
    return u"<missing>";
  }

  plat::testing::VirtualClock clock;
  fs::path dir;
  std::string exe;
};

TEST_F(BrandTest, ChangeVersionNeedsFourNumbersAndRewritesTexts) {
  // No spare room at all: longer texts still fit because the block is rebuilt.
  ASSERT_TRUE(plat::testing::MakeFixtureExecutable(exe, {{"#16", "#1", 0, VersionBlock(0)}}));
  BYTE settings[kSettingsBlockSize] = {};
  SettingsSetText(settings, sigfield::kVersion, sigfield::kVersionSize, "1.2.3");
  // The two bytes C3 A9 are UTF-8 for one character, U+00E9. The check on ProductName below
  // expects that single UTF-16 unit, so the settings text has to be converted and not widened byte
  // by byte.
  SettingsSetText(settings, sigfield::kName, sigfield::kNameSize, "A considerably longer product name \xC3\xA9");
  SettingsSetText(settings, sigfield::kPublisherName, sigfield::kPublisherNameSize, "Publisher Ltd");
  LogCapture log;
  EXPECT_FALSE(QORHSChangeVersion(exe.c_str(), settings, nullptr));
  EXPECT_TRUE(log.Has("Incomplete version info \"1.2.3\" - Version info MUST be in format \"x.x.x.x\""));

  SettingsSetText(settings, sigfield::kVersion, sigfield::kVersionSize, "1.2.3.4");
  ASSERT_TRUE(QORHSChangeVersion(exe.c_str(), settings, nullptr));
  plat::ver::Node root = Version();
  VS_FIXEDFILEINFO f{};
  ASSERT_TRUE(plat::ver::GetFixed(root, &f));
  // Two numbers share a DWORD, the first in the high half: 1.2 gives 0x00010002 and 3.4 gives
  // 0x00030004.
  EXPECT_EQ(f.dwFileVersionMS, 0x00010002u);
  EXPECT_EQ(f.dwFileVersionLS, 0x00030004u);
  EXPECT_EQ(f.dwProductVersionMS, 0x00010002u);
  EXPECT_EQ(f.dwProductVersionLS, 0x00030004u);
  EXPECT_EQ(Text(root, u"ProductName"), u"A considerably longer product name \u00e9");
  EXPECT_EQ(Text(root, u"CompanyName"), u"Publisher Ltd");
  EXPECT_EQ(Text(root, u"FileVersion"), u"1.2.3.4");
  EXPECT_EQ(Text(root, u"Comments"), u"keep me");

  // No number at all: every part stays 0xFFFFFFFF.
  SettingsSetText(settings, sigfield::kVersion, sigfield::kVersionSize, "");
  ASSERT_TRUE(QORHSChangeVersion(exe.c_str(), settings, nullptr));
  ASSERT_TRUE(plat::ver::GetFixed(Version(), &f));
  // The halves are added, not or-ed: 0xFFFFFFFF shifted left by 16 is 0xFFFF0000, and adding
  // 0xFFFFFFFF wraps to 0xFFFEFFFF. An or would give 0xFFFFFFFF.
  EXPECT_EQ(f.dwFileVersionMS, 0xFFFEFFFFu);
}

TEST_F(BrandTest, ManifestReplacedOrRemoved) {
  ASSERT_TRUE(plat::testing::MakeFixtureExecutable(exe, {{"#24", "#1", 0, {'o', 'l', 'd'}}}));
  const std::string m = "<assembly manifestVersion=\"1.0\"/>";
  ASSERT_TRUE(QORHSEmbedManifest(exe.c_str(), m.c_str(), static_cast<DWORD>(m.size())));
  std::vector<uint8_t> got = Get(exe, RT_MANIFEST, MAKEINTRESOURCEA(1));
  EXPECT_EQ(std::string(got.begin(), got.end()), m);
  LogCapture log;
  // Empty contents are no error: the call succeeds, logs the fact and deletes the manifest, so the
  // read below finds nothing.
  ASSERT_TRUE(QORHSEmbedManifest(exe.c_str(), "", 0));
  EXPECT_TRUE(log.Has("QORHSEmbedManifest: #2 - Contents is Empty"));
  EXPECT_TRUE(Get(exe, RT_MANIFEST, MAKEINTRESOURCEA(1)).empty());
}

// The fixture holds a manifest but no icon group. The whole file is compared before and after,
// since a refused change must not leave a half-written executable.
TEST_F(BrandTest, IconNeedsAMainGroup) {
  ASSERT_TRUE(plat::testing::MakeFixtureExecutable(exe, {{"#24", "#1", 0, {'m'}}}));
  Write(dir / "new.ico", Ico({40, 70}, 2));
  std::ifstream before(exe, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(before)), {});
  EXPECT_FALSE(QORHSChangeIcon((dir / "new.ico").c_str(), exe.c_str()));
  std::ifstream after(exe, std::ios::binary);
  std::vector<uint8_t> a((std::istreambuf_iterator<char>(after)), {});
  EXPECT_EQ(a, b);
  EXPECT_FALSE(QORHSChangeIcon((dir / "new.png").c_str(), exe.c_str()));
}

TEST_F(BrandTest, IconFromIcoAndFromExe) {
  // Type #14 is a group icon and #3 a single icon. The group names one image with id 1, whose only
  // byte is 'z', so the new icon has to replace an id already in use.
  ASSERT_TRUE(plat::testing::MakeFixtureExecutable(
      exe, {{"#14", "QORHS_MAIN", 0, {0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0, 1, 0, 0, 0, 1, 0}},
            {"#3", "#1", 0, {'z'}}}));
  Write(dir / "new.ico", Ico({40, 70}, 2));
  ASSERT_TRUE(QORHSChangeIcon((dir / "new.ico").c_str(), exe.c_str()));
  std::vector<uint8_t> group = Get(exe, RT_GROUP_ICON, "QORHS_MAIN");
  // A group entry takes 14 bytes instead of the 16 in an icon file, as a 2-byte id stands in place
  // of the 4-byte file offset.
  ASSERT_EQ(group.size(), 6u + 14 * 2);
  EXPECT_EQ(group[4], 2);
  EXPECT_EQ(group[6 + 8], 40);       // size of image 1
  EXPECT_EQ(group[6 + 12], 1);       // id 1
  EXPECT_EQ(group[6 + 14 + 12], 2);  // id 2
  EXPECT_EQ(Get(exe, RT_ICON, MAKEINTRESOURCEA(1)), std::vector<uint8_t>(40, 'a'));
  EXPECT_EQ(Get(exe, RT_ICON, MAKEINTRESOURCEA(2)), std::vector<uint8_t>(70, 'b'));

  // Another executable takes the group over from this one.
  std::string other = (dir / "other.exe").string();
  // This group refers to id 9. After the copy it must equal the source group byte for byte, so its
  // images have to be stored under ids 1 and 2 here as well.
  ASSERT_TRUE(plat::testing::MakeFixtureExecutable(
      other, {{"#14", "QORHS_MAIN", 0, {0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0, 1, 0, 0, 0, 9, 0}},
              {"#3", "#9", 0, {'z'}}}));
  ASSERT_TRUE(QORHSChangeIcon(exe.c_str(), other.c_str()));
  EXPECT_EQ(Get(other, RT_GROUP_ICON, "QORHS_MAIN"), group);
  EXPECT_EQ(Get(other, RT_ICON, MAKEINTRESOURCEA(2)), std::vector<uint8_t>(70, 'b'));

  // The branded copy is still a working program.
  int rc = std::system(("'" + other + "' >/dev/null 2>&1").c_str());
  // The exit status has a meaning only if the program ended by itself and not by a signal, so that
  // is asserted first.
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), 0);
}

TEST_F(BrandTest, IcoFilesAreBounded) {
  QORHSIconImages images{};
  QORHSIconGroup group{};
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
  } cases[] = {
      {"more than 64 images", Ico(std::vector<uint32_t>(65, 4), 65)},
      {"count beyond the entries", Ico({4}, 3)},
      {"image beyond the file", [] {
         auto f = Ico({8}, 1);
         f.resize(f.size() - 4);
         return f;
       }()},
      {"not an icon", {1, 2, 3}},
  };
  for (const Case& c : cases) {
    Write(dir / "bad.ico", c.file);
    EXPECT_FALSE(ReadIconGroupFromIco((dir / "bad.ico").c_str(), &images, &group)) << c.what;
    // A failed read must leave the image count at zero, also for files whose header looked right.
    EXPECT_EQ(images.count, 0u) << c.what;
  }
  // Exactly 64 images is the largest accepted count, the other side of the 65-image case.
  Write(dir / "ok.ico", Ico(std::vector<uint32_t>(64, 4), 64));
  ASSERT_TRUE(ReadIconGroupFromIco((dir / "ok.ico").c_str(), &images, &group));
  EXPECT_EQ(group.count, 64u);
  EXPECT_EQ(group.size(), 6u + 14 * 64);
  FreeIconImages(&images);
}

}  // namespace
