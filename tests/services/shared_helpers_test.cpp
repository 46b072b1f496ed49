// The shared helpers: attribute and option translations, the SQLite close
// and function registration (retries on the virtual clock), error codes.
#include "services/shared_helpers.h"

#include "core/wbflags.h"

#include <plat/clock.h>
#include <plat/file.h>
#include <plat/testing/clock.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace {
namespace shared_helpers_test {

// Script bits 0x02 and 0x04 together become archive (0x20) and read-only (0x01), that is 0x21, and
// the second check takes the same pair back.
TEST(SharedHelpers, AttributeTranslationsBothWays) {
  EXPECT_EQ(ScriptToFileAttributes(0x06), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(FileToScriptAttributes(0x21), 0x06u);
  EXPECT_EQ(ScriptToFileAttributes(0x100), 0u);  // only the low eight bits
  EXPECT_EQ(FileToScriptAttributes(FILE_ATTRIBUTE_DIRECTORY), 0u);
  // Going there and back over all 256 values shows that no two script bits share a file attribute;
  // one shared target would lose a bit here.
  for (DWORD bits = 0; bits < 0x100; ++bits) EXPECT_EQ(FileToScriptAttributes(ScriptToFileAttributes(bits)), bits);
}

TEST(SharedHelpers, ContainerFlagsToWindowOptions) {
  // Input flags and output options are separate number spaces: 0x2000000 is the result for
  // WB_MODAL in the first row, but as an input in the fifth it gives 0x80000. Combined flags give
  // the OR of their options, and flags without an option add nothing, as in the last row.
  struct Case {
    DWORD flags;
    DWORD options;
  } cases[] = {
      {WB_MODAL, 0x2000000},
      {WB_DONTMOVEFRAME | WB_DENYCLOSE, 0x48},
      {WB_ALLOWSMINIMIZE | WB_ALLOWSMAXIMIZE, 0x30},
      {WB_ALLOWSFULLSCREEN | WB_ALLOWSRESIZEGRIP | WB_ALLOWSTITLEICON, 0x404200},
      {0x2000000, 0x80000},
      {WB_ALLOWSQOR | WB_MAINWINDOW, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ContainerFlagsToWindowOptions(c.flags), c.options) << std::hex << c.flags;
}

TEST(SharedHelpers, ContainerErrorCodes) {
  for (DWORD code : {0x80000000u, 0x80000003u, 0x80000006u, 0x80000050u, 0x80000060u})
    EXPECT_TRUE(IsContainerErrorCode(code)) << std::hex << code;
  // These neighbours of accepted codes show that the test is a list of values, not a check of the
  // top bit alone.
  for (DWORD code : {0x80000007u, 0x8000004Fu, 0x80000051u, 0x7FFFFFFFu, 0u, 5u})
    EXPECT_FALSE(IsContainerErrorCode(code)) << std::hex << code;
  WCHAR text[1024];
  // The digits come out in lower case, without a prefix or leading zeros.
  FormatHexWide(0xBEEF01, text);
  EXPECT_EQ(std::u16string(text), u"beef01");
  EXPECT_EQ(PackageCreateContinue(), 1);
}

// Reads values[0] without looking at the count, so it must be registered with at least one
// argument.
void Identity(sqlite3_context* context, int, sqlite3_value** values) { sqlite3_result_value(context, values[0]); }

TEST(SharedHelpers, CloseFinalisesOpenStatements) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT 1", -1, &s, nullptr), SQLITE_OK);
  // The statement is left open on purpose: sqlite3_close alone would answer SQLITE_BUSY. The
  // helper finalises it, so s dangles afterwards and must not be finalised again.
  EXPECT_EQ(CloseSQLiteDatabase(&db), SQLITE_OK);
  EXPECT_EQ(db, nullptr);
  EXPECT_EQ(CloseSQLiteDatabase(&db), 1);
}

TEST(SharedHelpers, FunctionRedefinedWhileAStatementStepsIsBusyAfterTenRetries) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  ASSERT_EQ(CreateSQLiteFunctionWithRetry(db, Identity, "ident"), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT ident(1) UNION ALL SELECT ident(2)", -1, &s, nullptr), SQLITE_OK);
  // SQLite refuses to replace a function while a statement is running. The second SELECT still has
  // its row to give, so one step leaves the statement active.
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);  // the statement is active
  plat::testing::VirtualClock clock(5000);
  // Sleeping moves the virtual clock on, so the retries show up in GetTickCount without a real
  // wait.
  clock.set_sleep_advances(true);
  const DWORD start = GetTickCount();
  EXPECT_EQ(CreateSQLiteFunctionWithRetry(db, Identity, "ident"), SQLITE_BUSY);
  // The first attempt and ten retries, 10 ms apart.
  EXPECT_EQ(GetTickCount() - start, 100u);
  sqlite3_finalize(s);
  EXPECT_EQ(CreateSQLiteFunctionWithRetry(db, Identity, "ident"), SQLITE_OK);
  EXPECT_EQ(GetTickCount() - start, 100u);  // no wait when it goes through
  EXPECT_EQ(CloseSQLiteDatabase(&db), SQLITE_OK);
}

}  // namespace shared_helpers_test
}  // namespace
