// Executable resources: lookup rules, loading, updates and the carrier checks.
#include <gtest/gtest.h>
#include <plat/file.h>
#include <plat/handles.h>
#include <plat/heap.h>
#include <plat/module.h>
#include <plat/resource.h>
#include <plat/testing/files.h>
#include <plat/testing/resource.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/sys/resource_format.h"

namespace {

// Takes the characters without a terminating zero, so "signature" becomes 9 bytes and the stored
// resource size equals the text length that Load compares.
std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Returns the file's raw bytes. A file that cannot be opened gives an empty vector rather than an
// error, so a comparison with expected content is what reveals it.
std::vector<uint8_t> ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}
// Truncates before writing, so no tail of a longer earlier file can remain behind the new bytes.
void WriteFile(const std::string& p, const std::vector<uint8_t>& d) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
}

// Gives each test its own temporary directory and a path for the program in it. The path names no
// file until the test calls MakeDefault or WriteFile.
class ResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so the template has to be a
    // writable array and not a pointer to a literal.
    char tmpl[] = "/tmp/qorhs-res-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    exe_ = dir_ + "/app";
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // Builds the program file with six resources, given as type, name, language and data. The
  // version has a neutral and a 0x0409 entry, while the icon group has languages 0x0407 and 0x0409
  // but no neutral one, which lets the tests tell the fallback rules apart. The icon's 13 bytes
  // are not a multiple of 8, for the alignment check. A second call restores the file after a test
  // has altered it.
  void MakeDefault() {
    ASSERT_TRUE(plat::testing::MakeFixtureExecutable(
        exe_, {{"QORSIGNATURE", "IDR_QORHSBASE", 0, Bytes("signature")},
               {"#16", "#1", 0, Bytes("version-neutral")},
               {"#16", "#1", 0x0409, Bytes("version-us")},
               {"#14", "QORHS_MAIN", 0x0407, Bytes("group-de")},
               {"#14", "QORHS_MAIN", 0x0409, Bytes("group-us")},
               {"#3", "#1", 0, Bytes("odd-size-icon")}}));
  }

  std::string Load(HMODULE m, HRSRC r) {
    const char* p = static_cast<const char*>(LockResource(LoadResource(m, r)));
    // A null pointer must not reach the string constructor; the marker text makes the failed
    // comparison readable instead.
    if (!p) return "<null>";
    // The data carries no terminator, so the length has to come from SizeofResource.
    return std::string(p, SizeofResource(m, r));
  }

  std::string dir_, exe_;
};

// Walks the lookup rules: text keys match in either case, and "#16" means the same as RT_VERSION.
// An exact language wins, then language 0. Version 0x0407 has no entry and yields the neutral one,
// but group 0x0411 has neither an exact nor a neutral entry and fails with the language error.
TEST_F(ResourceTest, FindsByIdTextAndLanguage) {
  MakeDefault();
  HMODULE m = LoadLibraryExA(exe_.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(m, nullptr);
  struct Case {
    LPCSTR type;
    LPCSTR name;
    int lang;  // -1: FindResourceA
    const char* data;
    DWORD error;
  } cases[] = {
      {"qorsignature", "idr_qorhsbase", -1, "signature", 0},
      {"QORSIGNATURE", "IDR_QORHSBASE", 0x0409, "signature", 0},  // falls back to language 0
      {RT_VERSION, MAKEINTRESOURCEA(1), -1, "version-neutral", 0},
      {"#16", "#1", 0x0409, "version-us", 0},
      {RT_VERSION, MAKEINTRESOURCEA(1), 0x0407, "version-neutral", 0},
      {RT_GROUP_ICON, "QORHS_MAIN", -1, "group-de", 0},  // no language 0: the lowest
      {RT_GROUP_ICON, "qorhs_main", 0x0409, "group-us", 0},
      {RT_GROUP_ICON, "QORHS_MAIN", 0x0411, nullptr, ERROR_RESOURCE_LANG_NOT_FOUND},
      {RT_MANIFEST, MAKEINTRESOURCEA(1), -1, nullptr, ERROR_RESOURCE_TYPE_NOT_FOUND},
      {RT_VERSION, MAKEINTRESOURCEA(2), -1, nullptr, ERROR_RESOURCE_NAME_NOT_FOUND},
      {"QORSIGNATURE", "OTHER", 0, nullptr, ERROR_RESOURCE_NAME_NOT_FOUND},
  };
  for (const Case& c : cases) {
    // Clears the error left by an earlier case, so that a lookup which fails without setting one
    // cannot pass.
    SetLastError(0);
    // FindResourceA takes the name before the type and FindResourceExA the type before the name,
    // hence the swapped arguments.
    HRSRC r = c.lang < 0 ? FindResourceA(m, c.name, c.type)
                         : FindResourceExA(m, c.type, c.name, static_cast<WORD>(c.lang));
    if (c.data) {
      ASSERT_NE(r, nullptr) << c.data;
      EXPECT_EQ(Load(m, r), c.data);
    } else {
      EXPECT_EQ(r, nullptr);
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  EXPECT_TRUE(FreeLibrary(m));
  // The first call ended the handle's life. Both a second free and a lookup through it must report
  // an invalid handle instead of touching unloaded data.
  EXPECT_FALSE(FreeLibrary(m));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(FindResourceA(m, "IDR_QORHSBASE", "QORSIGNATURE"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(ResourceTest, DataIsAlignedReadOnlyAndBoundToItsModule) {
  MakeDefault();
  // The same file is loaded twice, so the two modules have equal content and a refusal further
  // down can only come from the handle's owner, not from a missing resource.
  HMODULE a = LoadLibraryExA(exe_.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  HMODULE b = LoadLibraryExA(exe_.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_TRUE(a && b);
  HRSRC r = FindResourceA(a, MAKEINTRESOURCEA(1), RT_ICON);
  ASSERT_NE(r, nullptr);
  void* p = LockResource(LoadResource(a, r));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
  // Locking an address that is already locked gives it back unchanged.
  EXPECT_EQ(LockResource(p), p);
  MEMORY_BASIC_INFORMATION mbi{};
  // Reads the protection of the page that really holds the data, so the check does not rest on
  // what the loader claims.
  ASSERT_NE(VirtualQuery(p, &mbi, sizeof mbi), 0u);
  EXPECT_EQ(mbi.Protect, PAGE_READONLY);
  // A resource handle of one module is refused by another.
  EXPECT_EQ(LoadResource(b, r), nullptr);
  EXPECT_EQ(SizeofResource(b, r), 0u);
  // One past a real handle is refused too: a handle has to match an issued one exactly, not merely
  // lie close to it.
  EXPECT_EQ(LoadResource(a, reinterpret_cast<HRSRC>(reinterpret_cast<uintptr_t>(r) + 1)), nullptr);
  FreeLibrary(a);
  FreeLibrary(b);
}

// A file without resources still loads, and the lack shows at the first lookup. A missing file, by
// contrast, fails in the load itself.
TEST_F(ResourceTest, FileWithoutTrailerHasNoResources) {
  WriteFile(exe_, Bytes("plain file"));
  HMODULE m = LoadLibraryExA(exe_.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(FindResourceA(m, "X", "Y"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_DATA_NOT_FOUND);
  FreeLibrary(m);
  EXPECT_EQ(LoadLibraryExA((dir_ + "/missing").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // Without a data-file flag the file must be a shared object.
  EXPECT_EQ(LoadLibraryExA(exe_.c_str(), nullptr, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
}

// Changes one byte per case and expects the load to succeed but the lookup to find no resource
// data at all, even where the damage lies outside the entry looked up.
TEST_F(ResourceTest, DamagedCarrierReadsAsNoResources) {
  MakeDefault();
  const std::vector<uint8_t> good = ReadFile(exe_);
  const size_t n = good.size();
  uint64_t blobOffset = 0;
  // Reads eight bytes, lowest first: 00 10 followed by zeros gives 0x1000. The cast comes before
  // the shift because the shifts reach 56 bits, more than an int holds.
  for (int i = 0; i < 8; ++i) blobOffset |= static_cast<uint64_t>(good[n - 32 + i]) << (8 * i);
  // Positions count back from the end of the file, where a 48-byte trailer runs from the start
  // magic at n - 48 to the end magic's last byte at n - 1. The byte at n - 49 is therefore the
  // last one before the trailer. The directory case counts forward from the blob offset read
  // above.
  struct Case {
    const char* what;
    size_t at;  // byte to change
    uint8_t xorWith;
  } cases[] = {
      {"start magic", n - 48, 1},
      {"end magic", n - 1, 1},
      {"version", n - 40, 1},
      {"trailer size", n - 36, 1},
      {"blob offset", n - 32, 8},
      {"blob size", n - 24, 1},
      {"count", n - 16, 0x40},
      {"crc", n - 12, 1},
      {"data byte", n - 49, 1},
      {"directory data size", static_cast<size_t>(blobOffset) + 20, 0x80},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = good;
    // XOR with a nonzero value is certain to change the byte, whatever it held. Starting from a
    // fresh copy keeps the damage of one case out of the next.
    bad[c.at] ^= c.xorWith;
    WriteFile(exe_, bad);
    HMODULE m = LoadLibraryExA(exe_.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(m, nullptr) << c.what;
    EXPECT_EQ(FindResourceA(m, "IDR_QORHSBASE", "QORSIGNATURE"), nullptr) << c.what;
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_DATA_NOT_FOUND) << c.what;
    FreeLibrary(m);
  }
  // Cut short: the trailer no longer ends the file.
  std::vector<uint8_t> cut(good.begin(), good.end() - 1);
  WriteFile(exe_, cut);
  HMODULE m = LoadLibraryExA(exe_.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  EXPECT_EQ(FindResourceA(m, "IDR_QORHSBASE", "QORSIGNATURE"), nullptr);
  FreeLibrary(m);
}

TEST_F(ResourceTest, UpdateAddsReplacesDeletesAndKeepsTheRest) {
  MakeDefault();
  struct stat before {};
  ASSERT_EQ(::stat(exe_.c_str(), &before), 0);
  // FALSE keeps the existing resources. The changes below are queued on the handle and reach the
  // file when EndUpdateResourceA is called with FALSE, which means "do not discard".
  HANDLE h = BeginUpdateResourceA(exe_.c_str(), FALSE);
  ASSERT_NE(h, nullptr);
  std::string sig = "new signature";
  ASSERT_TRUE(UpdateResourceA(h, "QORSIGNATURE", "IDR_QORHSBASE", 0, sig.data(), static_cast<DWORD>(sig.size())));
  // Null data with size 0 deletes the entry.
  ASSERT_TRUE(UpdateResourceA(h, RT_ICON, MAKEINTRESOURCEA(1), 0, nullptr, 0));
  ASSERT_TRUE(UpdateResourceA(h, RT_ICON, MAKEINTRESOURCEA(7), 0, nullptr, 0));  // absent: fine
  std::string manifest = "<assembly/>";
  ASSERT_TRUE(UpdateResourceA(h, RT_MANIFEST, MAKEINTRESOURCEA(1), 0, manifest.data(), 11));
  ASSERT_TRUE(EndUpdateResourceA(h, FALSE));
  struct stat after {};
  ASSERT_EQ(::stat(exe_.c_str(), &after), 0);
  // The permission bits must survive the update; without the execute bit the file would no longer
  // run as a program.
  EXPECT_EQ(after.st_mode & 0777, before.st_mode & 0777);

  HMODULE m = LoadLibraryExA(exe_.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  EXPECT_EQ(Load(m, FindResourceA(m, "IDR_QORHSBASE", "QORSIGNATURE")), sig);
  EXPECT_EQ(Load(m, FindResourceA(m, MAKEINTRESOURCEA(1), RT_MANIFEST)), manifest);
  // This entry was not named in the update, so it has to come through with its language and data
  // intact.
  EXPECT_EQ(Load(m, FindResourceExA(m, RT_VERSION, MAKEINTRESOURCEA(1), 0x0409)), "version-us");
  EXPECT_EQ(FindResourceA(m, MAKEINTRESOURCEA(1), RT_ICON), nullptr);
  FreeLibrary(m);

  // Updating twice does not grow the image part, and deleting everything
  // leaves the plain program.
  h = BeginUpdateResourceA(exe_.c_str(), TRUE);
  // Begin was told to drop the existing resources and nothing was queued, so there is nothing left
  // to append.
  ASSERT_TRUE(EndUpdateResourceA(h, FALSE));
  std::vector<uint8_t> bare = ReadFile(exe_);
  // Byte equality with the program the fixture is built on also shows that the earlier update left
  // no padding or trailer behind.
  EXPECT_EQ(bare, ReadFile("/bin/true"));
  m = LoadLibraryExA(exe_.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  EXPECT_EQ(FindResourceA(m, "IDR_QORHSBASE", "QORSIGNATURE"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_DATA_NOT_FOUND);
  FreeLibrary(m);
}

TEST_F(ResourceTest, DiscardLeavesTheFileAlone) {
  MakeDefault();
  std::vector<uint8_t> before = ReadFile(exe_);
  HANDLE h = BeginUpdateResourceA(exe_.c_str(), TRUE);
  // Discarding cancels the deletion requested at Begin as well, and it ends the handle, so the
  // later call on it is refused.
  ASSERT_TRUE(EndUpdateResourceA(h, TRUE));
  EXPECT_EQ(ReadFile(exe_), before);
  EXPECT_FALSE(EndUpdateResourceA(h, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// A failed commit leaves the update handle open, so the caller can retry or discard. A successful
// commit or a discard closes it.
TEST_F(ResourceTest, EndUpdateFailures) {
  MakeDefault();
  EXPECT_EQ(BeginUpdateResourceA((dir_ + "/missing").c_str(), FALSE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(EndUpdateResourceA(nullptr, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(UpdateResourceA(reinterpret_cast<HANDLE>(uintptr_t{0x1234}), "A", "B", 0, nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  // The target changed after Begin.
  HANDLE h = BeginUpdateResourceA(exe_.c_str(), FALSE);
  ASSERT_NE(h, nullptr);
  { std::ofstream(exe_, std::ios::app) << "x"; }
  EXPECT_FALSE(EndUpdateResourceA(h, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_OPEN_FAILED);
  EXPECT_TRUE(EndUpdateResourceA(h, TRUE));

  // Loaded as a data file: 32 until it is freed.
  MakeDefault();
  HMODULE m = LoadLibraryExA(exe_.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  h = BeginUpdateResourceA(exe_.c_str(), FALSE);
  ASSERT_NE(h, nullptr);
  // Begin succeeds although the file is loaded; the conflict is reported at the commit.
  EXPECT_FALSE(EndUpdateResourceA(h, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  FreeLibrary(m);
  // The same update succeeds once the module is freed.
  EXPECT_TRUE(EndUpdateResourceA(h, FALSE));
  EXPECT_FALSE(EndUpdateResourceA(h, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  // Opened here without write sharing.
  HANDLE f = CreateFileA(exe_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  h = BeginUpdateResourceA(exe_.c_str(), FALSE);
  EXPECT_FALSE(EndUpdateResourceA(h, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  // Discarding writes nothing, so it succeeds while the other handle still blocks writers.
  EXPECT_TRUE(EndUpdateResourceA(h, TRUE));
  CloseHandle(f);
}

TEST_F(ResourceTest, InjectedFaultsFailThenClear) {
  MakeDefault();
  {
    // The first two commits fail with this error and the third goes through.
    plat::testing::InjectUpdateFault fault(ERROR_SHARING_VIOLATION, 2);
    HANDLE h = BeginUpdateResourceA(exe_.c_str(), FALSE);
    ASSERT_TRUE(UpdateResourceA(h, RT_MANIFEST, MAKEINTRESOURCEA(1), 0, const_cast<char*>("m"), 1));
    for (int i = 0; i < 2; ++i) {
      EXPECT_FALSE(EndUpdateResourceA(h, FALSE));
      EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    }
    // The manifest queued before the failures is still pending, so the retry writes it without
    // another UpdateResourceA.
    EXPECT_TRUE(EndUpdateResourceA(h, FALSE));
    HMODULE m = LoadLibraryExA(exe_.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    EXPECT_EQ(Load(m, FindResourceA(m, MAKEINTRESOURCEA(1), RT_MANIFEST)), "m");
    FreeLibrary(m);
  }
  {
    // None of the five faults is used up here. Leaving the block clears them, or the update below
    // would fail with a full disk.
    plat::testing::InjectUpdateFault fault(ERROR_DISK_FULL, 5);
  }
  HANDLE h = BeginUpdateResourceA(exe_.c_str(), FALSE);
  EXPECT_TRUE(EndUpdateResourceA(h, FALSE));
}

TEST_F(ResourceTest, RunningExecutableAndFixtureStillRuns) {
  MakeDefault();
  {
    // Makes the fixture file stand for the running executable while the object lives, so a null
    // module handle and the handle from GetModuleHandleA both read its resources.
    plat::testing::ScopedModulePath path(exe_);
    HMODULE self = GetModuleHandleA(nullptr);
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(Load(nullptr, FindResourceA(nullptr, "IDR_QORHSBASE", "QORSIGNATURE")), "signature");
    EXPECT_EQ(Load(self, FindResourceA(self, "IDR_QORHSBASE", "QORSIGNATURE")), "signature");
    // An update of the executable's file is seen on the next lookup.
    HANDLE h = BeginUpdateResourceA(exe_.c_str(), FALSE);
    ASSERT_TRUE(UpdateResourceA(h, "QORSIGNATURE", "IDR_QORHSBASE", 0, const_cast<char*>("two"), 3));
    // Unlike a data-file load, the executable's own module does not block the update.
    ASSERT_TRUE(EndUpdateResourceA(h, FALSE));
    EXPECT_EQ(Load(self, FindResourceA(self, "IDR_QORHSBASE", "QORSIGNATURE")), "two");
    EXPECT_TRUE(FreeLibrary(self));
  }
  EXPECT_EQ(GetModuleHandleA("other.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  // The copy with its resources appended is still a working program.
  std::string cmd = "'" + exe_ + "' >/dev/null 2>&1";
  int rc = std::system(cmd.c_str());
  // The exit status has a meaning only if the program ended normally, so this is checked first.
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), 0);
}

TEST(ResourceFormat, KeysFromArguments) {
  plat::res::Key k;
  // A "#" prefix makes the decimal digits an id, not a text key.
  ASSERT_TRUE(plat::res::KeyFromArg("#123", &k));
  EXPECT_FALSE(k.isText);
  EXPECT_EQ(k.id, 123u);
  // The id travels in the pointer value itself, so it must be recognised before anything is read
  // through the pointer.
  ASSERT_TRUE(plat::res::KeyFromArg(MAKEINTRESOURCEA(24), &k));
  EXPECT_EQ(k.id, 24u);
  ASSERT_TRUE(plat::res::KeyFromArg("Name", &k));
  EXPECT_TRUE(k.isText);
  EXPECT_FALSE(plat::res::KeyFromArg("", &k));
  // 70000 is above 65535, the largest value a 16-bit id can hold.
  EXPECT_FALSE(plat::res::KeyFromArg("#70000", &k));
  // Bytes above 0x7F are refused in a text key, as is the overlong name below.
  EXPECT_FALSE(plat::res::KeyFromArg("\xE9t\xE9", &k));
  EXPECT_FALSE(plat::res::KeyFromArg(std::string(300, 'a').c_str(), &k));
}

}  // namespace
