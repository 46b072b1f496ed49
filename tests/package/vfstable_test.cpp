// The virtual file table: keys, replacement under open handles, staged mounts.
#include "package/vfstable.h"

#include "core/file_fakes.h"
#include "package/vfs.h"

#include <plat/file.h>

#include <cstring>
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Tests the virtual file table: how paths become keys, what happens to entries already handed out
// when the table changes, staged mounts, and a reader running against a writer. ReadAll sizes a
// string from the entry and reads it through the table, which also works for an entry that can no
// longer be found by its path. The last two tests use process-wide state, the application path and
// the table behind CreateFileExt, and reset it themselves.
std::string ReadAll(QORVFSTable& t, QORVFSEntry* e) {
  std::string s(t.Size(e), '\0');
  EXPECT_EQ(t.Read(e, 0, s.data(), static_cast<DWORD>(s.size())), s.size());
  return s;
}

TEST(VFSTable, KeysAreNormalised) {
  struct Case {
    const char* path;
    const char* key;  // null: no key
  } cases[] = {
      {"qor:C:/app/x/../index.html", "C:\\app\\index.html"},
      {"QOR:c:\\app\\.\\a.js", "c:\\app\\a.js"},
      {"C:\\app\\..\\..\\..\\b", "C:\\b"},
      {"", nullptr},
      {"file:///C:/x", "C:\\x"},
  };
  // Keys keep the drive letter's case as given, and .. steps beyond the root stop there:
  // C:\app\..\..\..\b becomes C:\b.
  for (const Case& c : cases) {
    std::string key;
    bool ok = QORVFSTable::MakeKey(c.path, &key);
    EXPECT_EQ(ok, c.key != nullptr) << c.path;
    if (c.key) {
      EXPECT_EQ(key, c.key) << c.path;
    }
  }
  std::string key;
  // The drive part and MAX_PATH letters together are too long for a key, so none is made.
  EXPECT_FALSE(QORVFSTable::MakeKey(("C:\\" + std::string(MAX_PATH, 'a')).c_str(), &key));
}

TEST(VFSTable, ReplacedAndClearedEntriesStayReadableThroughHandedOutLookups) {
  QORVFSTable t;
  ASSERT_TRUE(t.Put("C:/v/a.txt", "first", 5));
  QORVFSEntry* e = t.Find("C:\\v\\a.txt");
  ASSERT_NE(e, nullptr);
  // The first Put used forward slashes, but this is the same key, so the entry is replaced while e
  // is still held.
  ASSERT_TRUE(t.Put("C:\\v\\a.txt", "second!", 7));
  EXPECT_EQ(ReadAll(t, e), "first");  // the handle's entry is kept as it was
  QORVFSEntry* f = t.Find("C:\\v\\a.txt");
  EXPECT_EQ(ReadAll(t, f), "second!");
  t.Clear();
  EXPECT_EQ(t.Find("C:\\v\\a.txt"), nullptr);
  EXPECT_EQ(ReadAll(t, f), "second!");
  char byte = 0;
  // The text has 7 bytes, so offset 7 gives nothing and offset 6 gives 1 byte although 10 are
  // asked for; the single char is not overrun.
  EXPECT_EQ(t.Read(f, 7, &byte, 1), 0u);
  EXPECT_EQ(t.Read(f, 6, &byte, 10), 1u);
  EXPECT_EQ(byte, '!');
}

TEST(VFSTable, StagesAreSeenWhileSetAndLeaveTheTableWhenDiscarded) {
  QORVFSTable t;
  ASSERT_TRUE(t.Put("C:\\v\\old.txt", "old", 3));
  {
    QORVFSTable stage;
    ASSERT_TRUE(stage.Put("C:\\v\\new.txt", "new", 3));
    // The table reads through the stage while it is set, so the stage is discarded before the end
    // of this block destroys it.
    t.BeginStage(&stage, true);
    EXPECT_NE(t.Find("C:\\v\\new.txt"), nullptr);
    EXPECT_EQ(t.Find("C:\\v\\old.txt"), nullptr);  // hidden: the mount replaces the table
    t.DiscardStage();
  }
  EXPECT_EQ(t.Count(), 1);
  EXPECT_NE(t.Find("C:\\v\\old.txt"), nullptr);
  EXPECT_EQ(t.Find("C:\\v\\new.txt"), nullptr);

  QORVFSTable stage;
  ASSERT_TRUE(stage.Put("C:\\v\\new.txt", "new", 3));
  t.BeginStage(&stage, false);
  EXPECT_NE(t.Find("C:\\v\\old.txt"), nullptr);  // an added mount keeps the table in view
  // Committing moves the staged entry over, giving 1 + 1 = 2 entries and an empty stage.
  t.CommitStage(false);
  EXPECT_EQ(t.Count(), 2);
  EXPECT_EQ(stage.Count(), 0);
}

TEST(VFSTable, ReadersNeverSeeFreedContentsWhileTheTableChanges) {
  QORVFSTable t;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    char buffer[16];
    while (!done.load()) {
      // Null is a normal result here, as the writer clears the table now and then; an entry that
      // is found must stay readable even if it is replaced before the read.
      if (QORVFSEntry* e = t.Find("C:\\v\\f.txt")) {
        DWORD n = t.Read(e, 0, buffer, sizeof buffer);
        // The two contents differ in length and text, so a length from one with bytes from the
        // other would be caught.
        ASSERT_TRUE(n == 4 || n == 5);
        ASSERT_TRUE(std::memcmp(buffer, n == 4 ? "four" : "five5", n) == 0);
      }
    }
  });
  for (int i = 0; i < 2000; ++i) {
    t.Put("C:\\v\\f.txt", i % 2 ? "four" : "five5", i % 2 ? 4 : 5);
    if (i % 7 == 0) t.Clear();
  }
  // The reader loops until it sees this flag, so it is set before the join.
  done.store(true);
  reader.join();
}

TEST(VFSTable, ApplicationPathPrefix) {
  QORSetApplicationPath(nullptr);
  EXPECT_EQ(QORStripAppPathPrefix("C:\\app\\appid.5.ic\\page.html"), nullptr);
  QORSetApplicationPath("C:\\app\\appid.5.ic");
  // The prefix matches without regard to case once the scheme is dropped, and the rest keeps its
  // leading backslash.
  EXPECT_STREQ(QORStripAppPathPrefix("qor:c:\\APP\\appid.5.ic\\page.html"), "\\page.html");
  EXPECT_EQ(QORStripAppPathPrefix("C:\\other\\page.html"), nullptr);
  EXPECT_EQ(QORStripAppPathPrefix(nullptr), nullptr);
  QORSetApplicationPath(nullptr);
  // A result of 0 from rfind with position 0 means the root begins with this text.
  EXPECT_EQ(QORMakeDefaultVFSRoot().rfind("C:\\QORCVFS\\PID.", 0), 0u);
}

TEST(VFSTable, ProcessTableServesCreateFileExt) {
  QORVFSTable* t = QORVirtualFiles();
  EXPECT_EQ(QORGetVirtualFileTable(), t);
  ASSERT_TRUE(t->Put("C:\\QORCVFS\\x\\f.txt", "data", 4));
  HANDLE h = CreateFileExt("qor:C:/QORCVFS/x/f.txt", GENERIC_READ, 0, OPEN_EXISTING, 0, FALSE);
  ASSERT_TRUE(IsVFSHandle(h));
  t->Clear();  // the open handle keeps its file
  char buffer[8] = {};
  DWORD got = 0;
  ASSERT_TRUE(VFSReadFile(8, h, buffer, &got));
  EXPECT_EQ(std::string(buffer, got), "data");
  VFSCloseHandle(&h);
}

}  // namespace
