/*
 * Checks the Windows-style registry calls against a store that the test owns. A ScopedRegistry
 * serves the calls while it is in scope, in memory by default or in a database file when given a
 * path, so the calls themselves never name a store. Most tests build keys through the fixture,
 * then read them back through separate handles or by enumeration. The last tests manage their
 * stores by hand to show what outlives one: data in a file does, open key handles don't.
 */
#include <plat/errors.h>
#include <plat/registry.h>
#include <plat/testing/system.h>
#include <plat/thread.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using plat::testing::ScopedRegistry;

namespace {

// The store is a member, so each test starts with an empty registry and leaves nothing for the
// next.
class RegistryTest : public ::testing::Test {
 protected:
  ScopedRegistry store_;

  // A failure is noted but doesn't stop the test, and the caller then gets a null key. The caller
  // closes the returned key.
  HKEY Create(HKEY root, const char* path, DWORD* disposition = nullptr) {
    HKEY k = nullptr;
    EXPECT_EQ(RegCreateKeyExA(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, disposition), ERROR_SUCCESS)
        << path;
    return k;
  }
  std::vector<std::string> SubKeys(HKEY k) {
    std::vector<std::string> out;
    char name[256];
    for (DWORD i = 0;; ++i) {
      // The length is both input and output: the call replaces the buffer size with the name's
      // length, so it is set again for every index.
      DWORD n = sizeof name;
      LSTATUS r = RegEnumKeyExA(k, i, name, &n, nullptr, nullptr, nullptr, nullptr);
      if (r == ERROR_NO_MORE_ITEMS) break;
      EXPECT_EQ(r, ERROR_SUCCESS);
      // Without this break an unexpected error would repeat for every index and the loop would
      // never end.
      if (r) break;
      out.push_back(name);
    }
    return out;
  }
};

TEST_F(RegistryTest, CreateOpensEveryLevelAndNamesIgnoreCase) {
  DWORD disp = 0;
  // One call makes all three levels, and the disposition speaks of the last one.
  HKEY k = Create(HKEY_CURRENT_USER, "Software\\QORHS\\App", &disp);
  EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
  HKEY again = Create(HKEY_CURRENT_USER, "SOFTWARE\\qorhs\\APP", &disp);
  EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
  HKEY opened = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "software\\Qorhs", 0, KEY_READ, &opened), ERROR_SUCCESS);
  EXPECT_EQ(SubKeys(opened), std::vector<std::string>{"App"});  // the case first written stays
  HKEY missing = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Nope", 0, KEY_READ, &missing), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(missing, nullptr);
  // The roots are separate trees.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\QORHS", 0, KEY_READ, &missing), ERROR_FILE_NOT_FOUND);
  // Only the backslash separates levels. A forward slash is an ordinary character, so this makes a
  // single sub-key named a/b.
  HKEY slash = Create(k, "a/b");
  EXPECT_EQ(SubKeys(k), std::vector<std::string>{"a/b"});
  // k and again name the same key but are separate handles, so each one needs its own close. A
  // second close of k is then refused.
  for (HKEY h : {k, again, opened, slash}) EXPECT_EQ(RegCloseKey(h), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(k), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, ValuesKeepTheirBytesAndQueryRules) {
  HKEY k = Create(HKEY_CURRENT_USER, "Software\\Q");
  const char text[] = "abc";  // stored without its terminator, as core writes it
  ASSERT_EQ(RegSetValueExA(k, "Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), 3), ERROR_SUCCESS);
  DWORD type = 0, size = 0;
  // With no data buffer the call only reports type and size, which is how a caller learns how much
  // room to provide.
  ASSERT_EQ(RegQueryValueExA(k, "NAME", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 3u);
  char buf[8];
  // The filling makes the terminator check meaningful: a zero after abc can only have been put
  // there by the query.
  std::memset(buf, 'x', sizeof buf);
  size = sizeof buf;
  ASSERT_EQ(RegQueryValueExA(k, "name", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 3u);
  EXPECT_STREQ(buf, "abc");  // a zero follows when there is room
  // Two bytes are too few for three, so the query fails and size is raised to the 3 that are
  // needed.
  size = 2;
  EXPECT_EQ(RegQueryValueExA(k, "name", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(RegQueryValueExA(k, "other", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);

  DWORD dw = 0x12345678;
  // A REG_DWORD must be exactly four bytes; three are refused.
  EXPECT_EQ(RegSetValueExA(k, "D", 0, REG_DWORD, reinterpret_cast<BYTE*>(&dw), 3), ERROR_INVALID_PARAMETER);
  ASSERT_EQ(RegSetValueExA(k, "D", 0, REG_DWORD, reinterpret_cast<BYTE*>(&dw), 4), ERROR_SUCCESS);
  DWORD back = 0;
  size = sizeof back;
  ASSERT_EQ(RegQueryValueExA(k, "d", nullptr, &type, reinterpret_cast<BYTE*>(&back), &size), ERROR_SUCCESS);
  EXPECT_EQ(back, dw);
  EXPECT_EQ(type, REG_DWORD);

  const BYTE bin[] = {0, 1, 0, 2};
  ASSERT_EQ(RegSetValueExA(k, nullptr, 0, REG_BINARY, bin, sizeof bin), ERROR_SUCCESS);
  BYTE out[4] = {};
  size = sizeof out;
  ASSERT_EQ(RegQueryValueExA(k, "", nullptr, &type, out, &size), ERROR_SUCCESS);  // null and "" are the default value
  // The data begins with a zero and holds another, so it is compared as bytes; a string comparison
  // would stop at once.
  EXPECT_EQ(std::memcmp(out, bin, 4), 0);

  EXPECT_EQ(RegDeleteValueA(k, "NAME"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(k, "NAME"), ERROR_FILE_NOT_FOUND);
  RegCloseKey(k);
}

TEST_F(RegistryTest, EnumerationOrders) {
  HKEY k = Create(HKEY_CURRENT_USER, "Software\\E");
  // Sub-keys are created out of order and must come back sorted, while the values below keep the
  // order in which they were first written.
  for (const char* n : {"zeta", "Alpha", "beta"}) RegCloseKey(Create(k, n));
  EXPECT_EQ(SubKeys(k), (std::vector<std::string>{"Alpha", "beta", "zeta"}));
  for (const char* n : {"z", "a", "m"}) RegSetValueExA(k, n, 0, REG_SZ, reinterpret_cast<const BYTE*>(n), 1);
  RegSetValueExA(k, "z", 0, REG_SZ, reinterpret_cast<const BYTE*>("zz"), 2);  // rewriting keeps the place
  std::vector<std::string> names;
  char name[16];
  BYTE data[16];
  for (DWORD i = 0;; ++i) {
    DWORD n = sizeof name, d = sizeof data, type = 0;
    LSTATUS r = RegEnumValueA(k, i, name, &n, nullptr, &type, data, &d);
    if (r == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(r, ERROR_SUCCESS);
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"z", "a", "m"}));
  // Zero-sized buffers must give ERROR_MORE_DATA and not a cut-off name.
  DWORD n = 0, d = 0;
  EXPECT_EQ(RegEnumValueA(k, 0, name, &n, nullptr, nullptr, data, &d), ERROR_MORE_DATA);
  DWORD subKeys = 0, values = 0, longest = 0;
  ASSERT_EQ(RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, &subKeys, &longest, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subKeys, 3u);
  EXPECT_EQ(values, 3u);
  // The longest sub-key name is Alpha, five characters, so the terminator isn't counted.
  EXPECT_EQ(longest, 5u);
  RegCloseKey(k);
}

// The rights asked for at opening decide whether a handle may change values. Asking for 0 counts
// as writable here, and a KEY_WRITE handle still answers the query at the end of its row.
TEST_F(RegistryTest, ReadAccessRefusesValueChanges) {
  HKEY full = Create(HKEY_CURRENT_USER, "Software\\Access");
  ASSERT_EQ(RegSetValueExA(full, "v", 0, REG_SZ, reinterpret_cast<const BYTE*>("old"), 4), ERROR_SUCCESS);
  struct Case {
    REGSAM sam;
    bool writable;
  } cases[] = {{KEY_READ, false}, {KEY_QUERY_VALUE, false}, {KEY_WRITE, true}, {KEY_ALL_ACCESS, true}, {0, true}};
  for (const Case& c : cases) {
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Access", 0, c.sam, &k), ERROR_SUCCESS);
    // Both changes are tried before anything is checked. On a writable handle the value is
    // replaced and then deleted, so the query finds nothing; on the others both are refused and
    // old must still be there.
    const LSTATUS set = RegSetValueExA(k, "v", 0, REG_SZ, reinterpret_cast<const BYTE*>("new"), 4);
    const LSTATUS del = RegDeleteValueA(k, "v");
    EXPECT_EQ(set, c.writable ? ERROR_SUCCESS : ERROR_ACCESS_DENIED) << c.sam;
    EXPECT_EQ(del, c.writable ? ERROR_SUCCESS : ERROR_ACCESS_DENIED) << c.sam;
    char data[8] = {};
    DWORD size = sizeof data;
    const LSTATUS query = RegQueryValueExA(k, "v", nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size);
    if (c.writable) {
      EXPECT_EQ(query, ERROR_FILE_NOT_FOUND) << c.sam;
      // Puts the value back through the full handle, so the next row starts from the same state.
      ASSERT_EQ(RegSetValueExA(full, "v", 0, REG_SZ, reinterpret_cast<const BYTE*>("old"), 4), ERROR_SUCCESS);
    } else {
      EXPECT_EQ(query, ERROR_SUCCESS) << c.sam;
      EXPECT_STREQ(data, "old") << c.sam;
    }
    RegCloseKey(k);
  }
  RegCloseKey(full);
}

TEST_F(RegistryTest, DeleteRulesAndDeletedWhileOpen) {
  HKEY k = Create(HKEY_CURRENT_USER, "Software\\D\\Child\\Grand");
  HKEY parent = Create(HKEY_CURRENT_USER, "Software\\D");
  EXPECT_EQ(RegDeleteKeyA(parent, "Child"), ERROR_ACCESS_DENIED);  // it has a sub-key
  EXPECT_EQ(RegDeleteKeyA(parent, "Missing"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyA(parent, "Child\\Grand"), ERROR_SUCCESS);
  // k still refers to Grand, which was just deleted through its parent. The handle stays closable,
  // but writing through it reports ERROR_KEY_DELETED.
  EXPECT_EQ(RegSetValueExA(k, "v", 0, REG_BINARY, reinterpret_cast<const BYTE*>("x"), 1), ERROR_KEY_DELETED);
  RegCloseKey(k);
  HKEY t = Create(parent, "Tree\\A\\B");
  RegSetValueExA(t, "v", 0, REG_BINARY, reinterpret_cast<const BYTE*>("x"), 1);
  RegCloseKey(t);
  EXPECT_EQ(RegDeleteTreeA(parent, "Tree"), ERROR_SUCCESS);
  // Child is still there because only its sub-key Grand was deleted earlier.
  EXPECT_EQ(SubKeys(parent), std::vector<std::string>{"Child"});
  EXPECT_EQ(RegDeleteTreeA(parent, nullptr), ERROR_SUCCESS);  // empties the key itself
  EXPECT_TRUE(SubKeys(parent).empty());
  EXPECT_EQ(RegDeleteTreeA(parent, "Gone"), ERROR_FILE_NOT_FOUND);
  RegCloseKey(parent);
}

TEST_F(RegistryTest, ScriptPathsStayInsideTheHive) {
  HKEY hive = Create(HKEY_CURRENT_USER, "Software\\QORHS\\Applications\\Demo");
  HKEY k = nullptr;
  // The flag asks for missing levels to be created. The next call passes false and must find
  // Settings by its lower-case name.
  ASSERT_EQ(plat::reg::OpenInsideHive(hive, "Settings\\Window", true, &k), ERROR_SUCCESS);
  RegCloseKey(k);
  ASSERT_EQ(plat::reg::OpenInsideHive(hive, "settings", false, &k), ERROR_SUCCESS);
  RegCloseKey(k);
  for (const char* path : {"\\Software", "HKEY_LOCAL_MACHINE\\Software", "hklm\\Software", "HKCU", "a\\..\\..\\b",
                           "..", ".", "a\\\\b", "a\\"}) {
    // Starting from a non-null value proves that a refusal clears the output and doesn't just
    // leave it alone.
    k = reinterpret_cast<HKEY>(uintptr_t{1});
    // Creation is allowed here, so a path that was wrongly accepted would leave a key behind for
    // the checks below to find.
    EXPECT_EQ(plat::reg::OpenInsideHive(hive, path, true, &k), ERROR_ACCESS_DENIED) << path;
    EXPECT_EQ(k, nullptr);
  }
  // Nothing was made outside the hive.
  HKEY probe = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &probe), ERROR_FILE_NOT_FOUND);
  HKEY demo = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\QORHS\\Applications\\Demo", 0, KEY_READ, &demo),
            ERROR_SUCCESS);
  // Settings alone also shows that a refused path such as a\..\..\b isn't carried out in part: no
  // key named a was made.
  EXPECT_EQ(SubKeys(demo), std::vector<std::string>{"Settings"});
  RegCloseKey(demo);
  RegCloseKey(hive);
}

TEST(RegistryFile, WritesSurviveReopeningTheDatabase) {
  fs::path file = fs::temp_directory_path() / ("qorhs_reg_" + std::to_string(GetCurrentProcessId()) + ".sqlite");
  // Removes a file left by an earlier run with the same process id, which would otherwise supply
  // old data.
  fs::remove(file);
  {
    // The block ends the first store before the second opens the same file, so the value read
    // later must come from disk.
    ScopedRegistry store(file.string());
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Internet Explorer", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    // Seven bytes are the six characters of 11.0.1 and the terminator.
    ASSERT_EQ(RegSetValueExA(k, "Version", 0, REG_SZ, reinterpret_cast<const BYTE*>("11.0.1"), 7), ERROR_SUCCESS);
    EXPECT_EQ(RegFlushKey(k), ERROR_SUCCESS);
    RegCloseKey(k);
  }
  {
    ScopedRegistry store(file.string());
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Internet Explorer", 0, KEY_READ, &k),
              ERROR_SUCCESS);
    char buf[16];
    DWORD size = sizeof buf;
    ASSERT_EQ(RegQueryValueExA(k, "version", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size), ERROR_SUCCESS);
    EXPECT_STREQ(buf, "11.0.1");
    RegCloseKey(k);
  }
  {
    ScopedRegistry fresh;  // a new in-memory store knows nothing of the file
    HKEY k = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  }
  fs::remove(file);
  // SQLite may keep these two files beside a database in write-ahead mode, so they are removed
  // with it.
  fs::remove(file.string() + "-wal");
  fs::remove(file.string() + "-shm");
}

TEST(RegistryFile, KeysOfAnotherStoreAreStale) {
  HKEY k = nullptr;
  {
    ScopedRegistry store;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
  }
  // k was opened in a store that has ended. The new store must reject it as invalid and not take
  // it for one of its own keys.
  ScopedRegistry other;
  EXPECT_EQ(RegSetValueExA(k, "x", 0, REG_BINARY, reinterpret_cast<const BYTE*>("x"), 1), ERROR_INVALID_HANDLE);
  RegCloseKey(k);
}

}  // namespace
