// Message-box records found from their window, and link activation: only
// the script and web prefixes act, script runs for the box's owner.
#include "ui/message_box_record.h"

#include "ui/text_out.h"
#include "ui/text_out_window.h"

#include <gtest/gtest.h>
#include <plat/testing/system.h>
#include <plat/user.h>

#include <string>
#include <vector>

namespace message_box_record_test {

// Checks how a message box's record is found from its window and what following a link does. A
// link address either runs as script, which ends up in the shared g_runs list, or goes to the
// shell, where a scoped recorder notes the call. The fixture installs the script recorder before
// each test and puts the earlier one back afterwards, while its helper builds a small item list
// and activates the link in it. The last test drives the same path through mouse messages sent to
// a real text window.
struct ScriptRun {
  HWND window;
  std::string script;
};
std::vector<ScriptRun> g_runs;
// Copies the script text into a std::string, so an entry stays readable after the caller's buffer
// is gone.
void RecordScript(HWND window, const char* script) { g_runs.push_back({window, script}); }

// Each call registers the class again; a repeat registration fails harmlessly and its result is
// ignored. A null parent gives a popup, since WS_CHILD needs a parent.
HWND MakeWindow(HWND parent) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "MessageBoxRecordTestClass";
  RegisterClassExA(&wc);
  return CreateWindowExA(0, "MessageBoxRecordTestClass", "", parent ? WS_CHILD : WS_POPUP, 0, 0, 50, 50, parent,
                         nullptr, nullptr, nullptr);
}

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_runs.clear();
    // The setter returns the procedure it replaces, which TearDown puts back so that later tests
    // are unaffected.
    previous_ = QORSetLinkScriptProc(RecordScript);
    TextOutRecordInit(&items_, nullptr);
    window_ = MakeWindow(nullptr);
  }
  void TearDown() override {
    QORSetLinkScriptProc(previous_);
    TimedItemFree(&items_);
    DestroyWindow(window_);
  }
  // Rebuilds the list on each call: plain text at index 0, the link at index 1. Without a window
  // argument, the fixture's own window is the one the link belongs to.
  int Activate(const char* address, HWND window = nullptr) {
    TimedItemFree(&items_);
    TextOutRecordInit(&items_, nullptr);
    TextOutAddItem(&items_, kTextItemPlain, 0, 0, 10, 10, 0, -1, nullptr);
    TextOutAddItem(&items_, kTextItemPlain, 10, 0, 10, 10, kTextItemLinkBox, 0, address);
    // The state is the index of the item under the cursor, so 1 picks the link.
    const int state = 1;
    return MessageBoxLinkActivate(&items_, window != nullptr ? window : window_, &state);
  }

  QORLinkScriptProc previous_ = nullptr;
  QORTextOutRecord items_{};
  HWND window_ = nullptr;
};

// The list holds one item, so the only valid index is 0: -1 means none, 1 is just past the end,
// and a null state counts as no item.
TEST_F(LinkTest, NoItemUnderTheCursor) {
  TextOutAddItem(&items_, kTextItemPlain, 0, 0, 10, 10, kTextItemLinkBox, 0, "js:x");
  const int none = -1;
  const int past = 1;
  EXPECT_EQ(MessageBoxLinkActivate(&items_, window_, &none), 0);
  EXPECT_EQ(MessageBoxLinkActivate(&items_, window_, &past), 0);
  EXPECT_EQ(MessageBoxLinkActivate(&items_, window_, nullptr), 0);
  EXPECT_TRUE(g_runs.empty());
}

TEST_F(LinkTest, OnlyTheKnownPrefixesAct) {
  plat::testing::ScopedShellRecorder shell;
  const struct {
    const char* address;
    const char* script;  // run, or null
    const char* opened;  // handed to the shell, or null
  } cases[] = {
      {"js:alert(1)", "alert(1)", nullptr},
      {"javascript:go()", "go()", nullptr},
      {"JS:alert(1)", nullptr, nullptr},  // case-sensitive
      {"http://exemplo.com.br/a b", nullptr, "http://exemplo.com.br/a b"},
      {"https://exemplo.com.br", nullptr, "https://exemplo.com.br"},
      {"mailto:a@b.c", nullptr, "mailto:a@b.c"},
      {"www.exemplo.com.br", nullptr, "http://www.exemplo.com.br"},
      {"file:///etc/passwd", nullptr, nullptr},
      {"ftp://exemplo.com.br", nullptr, nullptr},
      {"/usr/bin/xterm", nullptr, nullptr},
      {"$(touch x)", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  // The recorder keeps its calls across the whole loop, unlike g_runs, so the expected total is
  // carried along here.
  size_t calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    g_runs.clear();
    // The result is 1 even for addresses that are ignored, such as the ftp one: it tells that an
    // item was hit, not that anything ran.
    EXPECT_EQ(Activate(c.address), 1);
    if (c.script != nullptr) {
      ASSERT_EQ(g_runs.size(), 1u);
      EXPECT_EQ(g_runs[0].script, c.script);
      EXPECT_EQ(g_runs[0].window, window_);
    } else {
      EXPECT_TRUE(g_runs.empty());
    }
    const auto recorded = shell.Calls();
    if (c.opened != nullptr) {
      ASSERT_EQ(recorded.size(), calls + 1);
      EXPECT_EQ(recorded.back().file, c.opened);
      EXPECT_EQ(recorded.back().verb, "open");
      EXPECT_EQ(recorded.back().parameters, "");
      EXPECT_EQ(recorded.back().show, SW_SHOW);
      EXPECT_FALSE(recorded.back().direct);
      ++calls;
    } else {
      EXPECT_EQ(recorded.size(), calls);
    }
  }
}

TEST_F(LinkTest, ScriptOfABoxLinkRunsForTheBoxOwner) {
  HWND owner = MakeWindow(nullptr);
  HWND box = MakeWindow(nullptr);
  HWND linkLine = MakeWindow(box);
  auto* record = new QORMESSAGEBOX();
  record->box = box;
  record->owner = owner;
  SetPropA(box, "MESSAGEBOX::DATA", record);
  EXPECT_EQ(MessageBoxFromWindow(box), record);
  EXPECT_EQ(Activate("js:fim()", linkLine), 1);
  ASSERT_EQ(g_runs.size(), 1u);
  EXPECT_EQ(g_runs[0].window, owner);
  // A freed record is no longer found, nor is a value that is no record.
  delete record;
  // The property still holds the deleted record's address, so a non-null property is not enough
  // for a match.
  EXPECT_EQ(MessageBoxFromWindow(box), nullptr);
  std::string notRecord(200, 'x');
  SetPropA(box, "MESSAGEBOX::DATA", notRecord.data());
  EXPECT_EQ(MessageBoxFromWindow(box), nullptr);
  EXPECT_EQ(Activate("js:fim()", linkLine), 1);
  // With no record found, the script runs for the window passed in instead of an owner.
  EXPECT_EQ(g_runs.back().window, linkLine);
  RemovePropA(box, "MESSAGEBOX::DATA");
  DestroyWindow(linkLine);
  DestroyWindow(box);
  DestroyWindow(owner);
}

// A marked-up text window: moving onto its link hovers it (hand cursor,
// hovered marks), moving off ends the hover, and releasing the button on
// the link runs its script for the window; plain text does nothing.
TEST_F(LinkTest, TextWindowHoversAndActivatesItsLink) {
  HWND text = MakeWindow(window_);
  ASSERT_NE(text, nullptr);
  ASSERT_TRUE(QORMakeMarkupTextWindow(text));
  // A window that is already a markup text window is refused the second time.
  EXPECT_FALSE(QORMakeMarkupTextWindow(text));
  auto* record = static_cast<QORTextOutRecord*>(GetPropA(text, "WINDOW::QORTEXTOUT"));
  ASSERT_NE(record, nullptr);
  ASSERT_NE(GetTextOutManager(text), nullptr);
  TextOutAddItem(record, 1, 0, 0, 19, 15, 0, -1, nullptr);
  // The numbers are left, top, width and height: this link spans x from 20 to 60, so the points 30
  // and 45 used below hit it, while 5 falls on the plain item.
  TextOutAddItem(record, 1, 20, 0, 40, 15, kTextItemLinkBox, 3, "js:go(1)");
  record->rect = RECT{0, 0, 100, 20};
  const auto hovered = [&] { return record->items->next->data->hovered != FALSE; };

  SendMessageA(text, WM_MOUSEMOVE, 0, MAKELONG(30, 5));
  EXPECT_TRUE(hovered());
  EXPECT_NE(GetPropA(text, "HANDCURSOR"), nullptr);
  EXPECT_EQ(GetTextOutManager(text)->hoverRect.left, 20);
  SendMessageA(text, WM_MOUSEMOVE, 0, MAKELONG(5, 5));
  EXPECT_FALSE(hovered());
  EXPECT_EQ(GetPropA(text, "HANDCURSOR"), nullptr);

  SendMessageA(text, WM_LBUTTONUP, 0, MAKELONG(5, 5));
  EXPECT_TRUE(g_runs.empty());
  // The last move ended the hover, so the release has to find the link from its own coordinates.
  SendMessageA(text, WM_LBUTTONUP, 0, MAKELONG(45, 10));
  ASSERT_EQ(g_runs.size(), 1u);
  EXPECT_EQ(g_runs[0].window, text);
  EXPECT_EQ(g_runs[0].script, "go(1)");
  // New text, new items.
  SetWindowTextA(text, "other");
  // Changing the text drops the old items, but the record itself stays attached until the window
  // is destroyed.
  EXPECT_EQ(record->items, nullptr);
  DestroyWindow(text);
  EXPECT_EQ(GetPropA(text, "WINDOW::QORTEXTOUT"), nullptr);
}

}  // namespace message_box_record_test
