// The process clipboard: one holder at a time, ownership of the blocks put
// on it, and the errors of calls made without holding it.
#include <gtest/gtest.h>
#include <plat/clipboard.h>
#include <plat/errors.h>
#include <plat/heap.h>

#include <cstring>
#include <string>
#include <thread>

namespace clipboard_test {

// Exercises the process clipboard through its Win32 calls, each test starting from an emptied and
// closed clipboard. One helper makes a movable global block holding a terminated string and the
// other reads such a block back, so a test can follow a block by its handle. A block that
// SetClipboardData accepts belongs to the clipboard, which frees it on replacement or emptying; a
// refused one stays with the caller.
HGLOBAL TextBlock(const std::string& text) {
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, text.size() + 1);
  std::memcpy(GlobalLock(block), text.c_str(), text.size() + 1);
  GlobalUnlock(block);
  return block;
}

std::string BlockText(HANDLE block) {
  // A block that cannot be locked gives "<dead>", so a comparison fails with a readable value
  // instead of reading through null.
  const auto* bytes = static_cast<const char*>(GlobalLock(block));
  std::string text = bytes != nullptr ? bytes : "<dead>";
  GlobalUnlock(block);
  return text;
}

class Clipboard : public ::testing::Test {
 protected:
  // What one test puts on the clipboard would still be there for the next, and emptying works only
  // between open and close.
  void SetUp() override {
    ASSERT_TRUE(OpenClipboard(nullptr));
    ASSERT_TRUE(EmptyClipboard());
    ASSERT_TRUE(CloseClipboard());
  }
};

TEST_F(Clipboard, TextPutOnItIsReadBackAndReplacedBlocksAreFreed) {
  ASSERT_TRUE(OpenClipboard(nullptr));
  HGLOBAL first = TextBlock("um");
  EXPECT_EQ(SetClipboardData(CF_TEXT, first), first);
  HGLOBAL second = TextBlock("dois");
  EXPECT_EQ(SetClipboardData(CF_TEXT, second), second);
  EXPECT_EQ(GlobalSize(first), 0u);  // the clipboard freed the block it replaced
  EXPECT_EQ(GetClipboardData(CF_TEXT), second);
  EXPECT_EQ(GetClipboardData(7), nullptr);
  EXPECT_TRUE(CloseClipboard());
  // Asking whether a format is present works without holding the clipboard, unlike reading its
  // data.
  EXPECT_TRUE(IsClipboardFormatAvailable(CF_TEXT));
  EXPECT_FALSE(IsClipboardFormatAvailable(7));
  ASSERT_TRUE(OpenClipboard(nullptr));
  EXPECT_EQ(BlockText(GetClipboardData(CF_TEXT)), "dois");
  EXPECT_TRUE(EmptyClipboard());
  EXPECT_EQ(GlobalSize(second), 0u);
  EXPECT_EQ(GetClipboardData(CF_TEXT), nullptr);
  EXPECT_TRUE(CloseClipboard());
  EXPECT_FALSE(IsClipboardFormatAvailable(CF_TEXT));
}

TEST_F(Clipboard, CallsWithoutHoldingItFail) {
  HGLOBAL block = TextBlock("x");
  SetLastError(0);
  EXPECT_EQ(SetClipboardData(CF_TEXT, block), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CLIPBOARD_NOT_OPEN);
  SetLastError(0);
  EXPECT_EQ(GetClipboardData(CF_TEXT), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CLIPBOARD_NOT_OPEN);
  EXPECT_FALSE(EmptyClipboard());
  EXPECT_FALSE(CloseClipboard());
  EXPECT_EQ(GetLastError(), ERROR_CLIPBOARD_NOT_OPEN);
  ASSERT_TRUE(OpenClipboard(nullptr));
  SetLastError(0);
  EXPECT_EQ(SetClipboardData(0, block), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SetClipboardData(CF_TEXT, nullptr), nullptr);
  EXPECT_TRUE(CloseClipboard());
  GlobalFree(block);  // never taken
}

TEST_F(Clipboard, OneThreadHoldsItAtATime) {
  ASSERT_TRUE(OpenClipboard(nullptr));
  EXPECT_TRUE(OpenClipboard(nullptr));  // the holder may open it again
  // The starting values are the opposite of what the thread should report, so results that were
  // never written fail the checks.
  BOOL opened = TRUE;
  DWORD error = 0;
  BOOL closed = TRUE;
  std::thread other([&] {
    opened = OpenClipboard(nullptr);
    error = GetLastError();
    closed = CloseClipboard();  // not the holder
  });
  other.join();
  EXPECT_FALSE(opened);
  EXPECT_EQ(error, ERROR_ACCESS_DENIED);
  EXPECT_FALSE(closed);
  // One close is enough after two opens: the holder's opens are not counted, and the next thread
  // gets in.
  ASSERT_TRUE(CloseClipboard());
  std::thread after([&] {
    opened = OpenClipboard(nullptr);
    closed = CloseClipboard();
  });
  after.join();
  EXPECT_TRUE(opened);
  EXPECT_TRUE(closed);
}

}  // namespace clipboard_test
