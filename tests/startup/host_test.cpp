// Start-up's host table: an empty entry answers its default, an installed
// one is called.
#include "startup/host.h"

#include <gtest/gtest.h>

namespace {
namespace host_test {

// Checks the host table from both sides: a default-built table must give the fallback answers, and
// a table with one function filled in must pass the matching call to it. The table belongs to the
// whole process, so both tests swap in their own and put the previous one back at the end.
BOOL g_created = FALSE;
BOOL FakeCreate(const char*, const char* title, const char*, int, int, int, int, HWND, DWORD flags) {
  // Turns true only when the title and the caller's flags value, 7, arrive in their own places.
  g_created = title != nullptr && flags == 7;
  return TRUE;
}

TEST(HostTable, EmptyEntriesAnswerTheirDefaults) {
  const QORHostServices previous = QORSetHostServices(QORHostServices());
  EXPECT_EQ(HostInitBrowserHost(), TRUE);
  EXPECT_EQ(HostCreateContainer("", "t", "page.html", 0, 0, 0, 0, nullptr, 0), FALSE);
  EXPECT_EQ(HostMainContainerExists(), FALSE);
  EXPECT_EQ(HostCreateVoiceEngineHost(), nullptr);
  EXPECT_EQ(HostWindowProc(QORHost().mainWindowProc), &DefWindowProcA);
  QORSetHostServices(previous);
}

TEST(HostTable, InstalledEntryIsCalled) {
  QORHostServices s;
  s.createContainer = FakeCreate;
  const QORHostServices previous = QORSetHostServices(s);
  g_created = FALSE;
  EXPECT_EQ(HostCreateContainer("", "t", "page.html", 0, 0, 0, 0, nullptr, 7), TRUE);
  EXPECT_TRUE(g_created);
  QORSetHostServices(previous);
}

}  // namespace host_test
}  // namespace
