// PATH edits, text search and delimited fields.
#include "services/system_functions.h"

#include <plat/clock.h>
#include <plat/heap.h>
#include <plat/env.h>
#include <plat/testing/clock.h>
#include <plat/testing/user.h>
#include <plat/user.h>
#include <plat/testing/system.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {
namespace system_functions_test {

// Checks PATH edits, text search, field reading, the sleep that a key can end, the record check
// and the child window search against fixed expectations. Each test sets up its own environment,
// clock, heap blocks or windows, so none depends on another. Path reads the variable back after an
// edit. The sleep test runs on a virtual clock that the sleeping call itself moves, and the window
// test works inside its own desktop scope.
std::string Path() {
  char buffer[4096] = {};
  const DWORD n = GetEnvironmentVariableA("PATH", buffer, sizeof buffer);
  // When the buffer is too small the call returns the size it needs, which is why n is compared
  // before it is used as a length. An unset variable gives 0 and an empty string.
  return n < sizeof buffer ? std::string(buffer, n) : "(too long)";
}

TEST(UpdatePathEnvironment, AddsOnceAndRemovesWholeEntries) {
  // The folder of the file is what gets added or removed: C:\App\bin\tool.exe becomes /App/bin,
  // without drive and with forward slashes. Entries are compared whole, so /App/bin2 is no match,
  // and removal takes every copy.
  struct Case {
    const char* before;
    const char* path;
    bool add;
    const char* after;
  } cases[] = {
      {"/usr/bin:/bin", "C:\\App\\bin\\tool.exe", true, "/usr/bin:/bin:/App/bin"},
      {"/usr/bin:/App/bin", "C:\\App\\bin\\tool.exe", true, "/usr/bin:/App/bin"},     // already there
      {"/App/bin/:/usr/bin", "C:\\App\\bin\\tool.exe", true, "/App/bin/:/usr/bin"},   // trailing slash
      {"/usr/bin:/App/bin2", "C:\\App\\bin\\tool.exe", true, "/usr/bin:/App/bin2:/App/bin"},
      {"/usr/bin:/App/bin:/bin", "C:\\App\\bin\\tool.exe", false, "/usr/bin:/bin"},
      {"/App/bin:/usr/bin", "C:\\App\\bin\\tool.exe", false, "/usr/bin"},  // the first entry too
      {"/App/bin:/usr/bin:/App/bin", "/App/bin/tool", false, "/usr/bin"},
      {"/usr/bin:/App/bin2", "C:\\App\\bin\\tool.exe", false, "/usr/bin:/App/bin2"},
      {"", "C:\\App\\bin\\tool.exe", true, "/App/bin"},
      {"/usr/bin", "tool.exe", true, "/usr/bin"},  // no folder: nothing to do
  };
  for (const Case& c : cases) {
    plat::testing::ScopedEnvironmentVariable path("PATH", c.before);
    // The result is 1 even when there was nothing to change, so the variable itself has to be
    // checked.
    EXPECT_EQ(UpdatePathEnvironment(c.path, c.add), 1);
    EXPECT_EQ(Path(), c.after) << c.before << " " << c.path << " " << c.add;
  }
  plat::testing::ScopedEnvironmentVariable path("PATH", "/usr/bin");
  // Added twice and removed once: the second call must not leave a copy behind that survives the
  // removal.
  UpdatePathEnvironment("C:\\App\\bin\\tool.exe", true);
  UpdatePathEnvironment("C:\\App\\bin\\tool.exe", true);
  EXPECT_EQ(Path(), "/usr/bin:/App/bin");
  UpdatePathEnvironment("C:\\App\\bin\\tool.exe", false);
  EXPECT_EQ(Path(), "/usr/bin");
}

TEST(FindTextW, PlainIgnoringCaseAndOutsideQuotes) {
  const char16_t* text = u"say \"Hello\" then hello \\\"Hello\\\" HÉLLO";
  // Turns the returned pointer into an offset from the start of the text, with -1 for no match.
  auto at = [&](const char16_t* what, bool outside, bool cs) -> long {
    const WCHAR* p = FindTextW(text, what, outside, cs);
    return p == nullptr ? -1 : static_cast<long>(p - text);
  };
  EXPECT_EQ(at(u"Hello", false, true), 5);
  EXPECT_EQ(at(u"hello", false, true), 17);
  EXPECT_EQ(at(u"HELLO", false, false), 5);
  // Ignoring case must also work beyond ASCII, with é matching É.
  EXPECT_EQ(at(u"héllo", false, false), 33);
  // The match at 5 lies inside quotes and is passed over. The quote at 24 follows a backslash, so
  // the text from 25 still counts as outside.
  EXPECT_EQ(at(u"Hello", true, true), 25) << "a quote after a backslash opens nothing";
  EXPECT_EQ(at(u"HELLO", true, false), 17);
  EXPECT_EQ(FindTextW(u"only \"inside\" here", u"inside", true, true), nullptr);
  EXPECT_EQ(FindTextW(text, u"", false, true), nullptr);
  EXPECT_EQ(FindTextW(text, u"absent", false, false), nullptr);
}

TEST(ReadDelimitedField, QuotedFieldsLineEndsAndTheEnd) {
  std::u16string field;
  const char16_t* text = u"\"a \"\"quoted\"\" text\",plain;x\r\nnext";
  const WCHAR* end = ReadDelimitedField(&field, text, u',');
  EXPECT_EQ(field, u"a \"quoted\" text");
  ASSERT_NE(end, nullptr);
  // The closing quote is at 18, so the returned pointer stands on the comma at 19, not after it.
  // Callers have to step over it themselves.
  EXPECT_EQ(end - text, 19) << "the delimiter after the closing quote";
  end = ReadDelimitedField(&field, end + 1, u',');
  EXPECT_EQ(field, u"plain;x");
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(*end, u'\r');
  // The pointer stops on the carriage return, so 2 is added here to pass both characters of the
  // line end.
  end = ReadDelimitedField(&field, end + 2, u',');
  EXPECT_EQ(field, u"next");
  EXPECT_EQ(end, nullptr);

  // A line end inside quotes belongs to the field; an unclosed quote runs to the end.
  end = ReadDelimitedField(&field, u"\"two\nlines\";z", u';');
  EXPECT_EQ(field, u"two\nlines");
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(*end, u';');
  // Null means the text ended, not that reading failed: the field is filled all the same.
  EXPECT_EQ(ReadDelimitedField(&field, u"\"open, never closed", u','), nullptr);
  EXPECT_EQ(field, u"open, never closed");
  end = ReadDelimitedField(&field, u",x", u',');
  EXPECT_EQ(field, u"");
  // An empty field before a delimiter gives a pointer, whereas empty text gives null, which is how
  // a caller tells them apart.
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(ReadDelimitedField(&field, u"", u','), nullptr);
}

}  // namespace system_functions_test
}  // namespace

namespace {
namespace system_functions_sleep_test {

TEST(SleepUntilKeyOrTimeout, EndsAtTheTimeAcrossTheWrapOrOnTheKey) {
  // The start is 128 ms before the 32-bit tick counter wraps, so a wait of 250 ms ends near tick
  // 122.
  plat::testing::VirtualClock clock(0xFFFFFF80u);
  // Sleeping moves the clock by itself, so the call can finish on this one thread.
  clock.set_sleep_advances(true);
  DWORD start = GetTickCount();
  EXPECT_EQ(SleepUntilKeyOrTimeout(0, 250), 1);
  // Unsigned subtraction gives the right span even though the end tick is smaller than the start
  // tick.
  DWORD waited = GetTickCount() - start;
  EXPECT_GE(waited, 250u);
  EXPECT_LT(waited, 260u) << "polls every 10 ms";
  // The counter wrapped on the way.
  EXPECT_LT(GetTickCount(), 0x100u);

  plat::testing::SetKeyDown(0x1B, true);
  start = GetTickCount();
  EXPECT_EQ(SleepUntilKeyOrTimeout(0x1B, 100000), 1);
  // A key that is already down must end the 100000 ms wait almost at once. The result is 1 here as
  // well as after a full wait, so the time is what tells them apart.
  EXPECT_LT(GetTickCount() - start, 20u);
  plat::testing::SetKeyDown(0x1B, false);
  start = GetTickCount();
  EXPECT_EQ(SleepUntilKeyOrTimeout(0x1B, 100), 1);
  EXPECT_GE(GetTickCount() - start, 100u);
}

}  // namespace system_functions_sleep_test
}  // namespace

namespace {
namespace system_functions_window_test {

LRESULT PlainProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcA(h, m, w, l); }

HWND Make(const char* cls, const char* text, HWND parent) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = PlainProc;
  wc.lpszClassName = cls;
  // A second window of the same class makes this registration fail, which does no harm because the
  // class from the first call is still there.
  RegisterClassExA(&wc);
  return CreateWindowExA(0, cls, text, parent != nullptr ? WS_CHILD : WS_POPUP, 0, 0, 10, 10, parent, nullptr,
                         nullptr, nullptr);
}

TEST(IsQORReturnData, TaggedCommittedRecordsOnly) {
  // 100 bytes of live memory that begin with the tag; a shorter block, an
  // other tag, memory the platform does not know and null are refused.
  auto* record = static_cast<char*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 100));
  // The tag takes 14 characters and fits in 40 bytes, so this block is refused for its size and
  // not for its text.
  auto* shortBlock = static_cast<char*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 40));
  auto* other = static_cast<char*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 100));
  ASSERT_TRUE(record && shortBlock && other);
  std::strcpy(record, "+QORRETURNDATA");
  std::strcpy(shortBlock, "+QORRETURNDATA");
  std::strcpy(other, "+QORHANDLE");
  char stack[100] = "+QORRETURNDATA";
  EXPECT_TRUE(IsQORReturnData(record));
  EXPECT_FALSE(IsQORReturnData(shortBlock));
  EXPECT_FALSE(IsQORReturnData(other));
  EXPECT_FALSE(IsQORReturnData(stack));
  EXPECT_FALSE(IsQORReturnData(nullptr));
  HeapFree(GetProcessHeap(), 0, record);
  HeapFree(GetProcessHeap(), 0, shortBlock);
  HeapFree(GetProcessHeap(), 0, other);
}

TEST(FindChildWindow, ClassAndTextIgnoringCaseAtAnyDepth) {
  plat::testing::DesktopScope desktop;
  HWND top = Make("FinderTop", "top", nullptr);
  HWND panel = Make("FinderPanel", "Panel", top);
  // This edit sits two levels below the top window and the next one directly below it, so the
  // search must go through the panel to return this one first.
  HWND first = Make("FinderEdit", "Name", panel);
  HWND second = Make("FinderEdit", "Phone", top);
  ASSERT_NE(second, nullptr);
  // A null text matches any window text, just as the empty class name further down matches any
  // class.
  EXPECT_EQ(FindChildWindow(top, "finderedit", nullptr), first);
  EXPECT_EQ(FindChildWindow(top, "FINDEREDIT", "phone"), second);
  EXPECT_EQ(FindChildWindow(top, "", "PANEL"), panel);
  EXPECT_EQ(FindChildWindow(top, "FinderEdit", "Address"), nullptr);
  // The starting window has the right class itself but is not a candidate, and it has no children.
  EXPECT_EQ(FindChildWindow(first, "FinderEdit", nullptr), nullptr) << "children only";
  DestroyWindow(top);
  // Destroying the top window took its children along, so a search from the dead handle must
  // return null.
  EXPECT_EQ(FindChildWindow(top, "FinderEdit", nullptr), nullptr);
  EXPECT_EQ(desktop.Leaks(), "");
}

}  // namespace system_functions_window_test
}  // namespace
