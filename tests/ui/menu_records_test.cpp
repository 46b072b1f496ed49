// Popup-menu records: item keywords, insertion, separator tidying, automatic
// ids, registry ids and hiding the current popup menu.
#include "ui/menu_records.h"

#include <gtest/gtest.h>
#include <plat/testing/user.h>
#include <plat/thread.h>
#include <plat/user.h>

#include <string>
#include <vector>

namespace menu_records_test {

// Creates an empty record and frees it by id at scope exit, so an ASSERT that returns early from a
// test still frees it. The destructor reads record->id, so a test must not free the record itself.
struct RecordScope {
  MenuRecord* record;
  RecordScope() : record(MenuRecordCreate("test menu", "", nullptr, -1, -1)) {}
  ~RecordScope() { MenuRecordFree(record->id); }
};

// Flags of separate words are combined: "DISABLED;BOLD" is 0x2 | 0x4 = 0x6. The sort words are the
// exception, as descending replaces ascending in either order and gives 0x4000, not 0x6000.
TEST(MenuKeywords, Table) {
  struct Case {
    const char* text;
    DWORD flags;
  } cases[] = {
      {"title-separator", 0x20},
      {"DISABLED;BOLD", 0x6},
      {"ascending descending", 0x4000},
      {"descending,ascending", 0x4000},
      {"ascending", 0x2000},
      {"sub-menu callback", 0x240},
      {"color-item;checked;large-icon", 0x18100},
      {"no-icon-area no-mark-area no-margins title-description", 0x780000},
      {"unselectable", 0x1},
      {"separator", 0},                  // plain separators come from the insertion routine only
      {"boldly disabledness", 0},        // whole words only
      {"xbold", 0},
      {"", 0},
      {"sub-menu:callback", 0x240},      // a colon separates on both sides
      {"checked:", 0x8000},
      {"bold=1;disabled", 0x6},
      {"x:bold", 0x4},
      {"-bold", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(MenuParseItemKeywords(c.text), c.flags) << c.text;
  EXPECT_EQ(MenuParseItemKeywords(nullptr), 0u);
}

// The stored flags are the parsed ones plus what the insertion adds: a title separator goes in as
// 0x20 and is stored as 0x25, so it gains 0x1 (unselectable) and 0x4 (bold). A disabled item gains
// just the 0x1, from 0x6 to 0x7.
TEST(MenuRecords, InsertAddsImpliedFlags) {
  RecordScope scope;
  ASSERT_TRUE(MenuInsertItem(MenuParseItemKeywords("title-separator"), nullptr, scope.record, 1, "Caption", nullptr,
                             kMenuAtEnd, -1, nullptr));
  ASSERT_TRUE(MenuInsertItem(MenuParseItemKeywords("DISABLED;BOLD"), nullptr, scope.record, 2, "Off", nullptr,
                             kMenuAtEnd, -1, nullptr));
  ASSERT_TRUE(QORMenuInsertFlaggedItem(scope.record, "", kMenuAtEnd));
  ASSERT_EQ(scope.record->items.size(), 3u);
  EXPECT_EQ(scope.record->items[0]->flags, 0x25u);
  EXPECT_EQ(scope.record->items[1]->flags, 0x7u);
  EXPECT_EQ(scope.record->items[2]->flags, 0x11u);
  EXPECT_EQ(scope.record->items[2]->id, 0);
  EXPECT_EQ(scope.record->items[2]->iconIndex, -1);
}

// The items go in out of order and must end up sorted: 2, then 1 at position 0, then 4 at position
// 99, which is past the end and so appends, then 3 at position 2, which pushes 4 back.
TEST(MenuRecords, InsertPositions) {
  RecordScope scope;
  MenuAppendCommand("b", scope.record, 2);
  MenuInsertItem(0, nullptr, scope.record, 1, "a", nullptr, 0, -1, nullptr);
  MenuInsertItem(0, nullptr, scope.record, 4, "d", nullptr, 99, -1, nullptr);
  MenuInsertItem(0, nullptr, scope.record, 3, "c", "run()", 2, 5, "payload");
  std::vector<LONG> ids;
  for (auto& item : scope.record->items) ids.push_back(item->id);
  EXPECT_EQ(ids, (std::vector<LONG>{1, 2, 3, 4}));
  const MenuItem& c = *scope.record->items[2];
  EXPECT_EQ(c.text, "c");
  EXPECT_EQ(c.script, "run()");
  EXPECT_EQ(c.data, "payload");
  EXPECT_EQ(c.iconIndex, 5);
  EXPECT_FALSE(MenuInsertItem(0, nullptr, nullptr, 1, "x", nullptr, 0, -1, nullptr));
}

// Flags of the items after tidying, for the item kinds S (plain separator),
// T (title separator) and I (command).
std::vector<std::string> Tidied(const std::string& kinds) {
  RecordScope scope;
  int n = 0;
  for (char kind : kinds) {
    // The label holds the kind and the original position, so "ISTI" becomes I0, S1, T2, I3 and the
    // labels left after tidying show which item of a run survived.
    std::string label = std::string(1, kind) + std::to_string(n++);
    if (kind == 'S') QORMenuInsertFlaggedItem(scope.record, label.c_str(), kMenuAtEnd);
    if (kind == 'T') MenuInsertItem(kMenuTitleSeparator, nullptr, scope.record, 0, label.c_str(), nullptr, kMenuAtEnd,
                                    -1, nullptr);
    if (kind == 'I') MenuAppendCommand(label.c_str(), scope.record, n);
  }
  MenuTidySeparators(scope.record);
  // The texts are copied because the record and its items go when scope ends.
  std::vector<std::string> out;
  for (auto& item : scope.record->items) out.push_back(item->text);
  return out;
}

// Plain separators vanish at both ends, and a run of them keeps its first. A title separator beats
// a plain one on either side of it, the later of two titles stays, and a title may stand at an end
// or alone.
TEST(MenuRecords, TidySeparators) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Tidied("SSSIS"), (V{"I3"}));  // the leading plain separator goes as well
  EXPECT_EQ(Tidied("ISSSIS"), (V{"I0", "S1", "I4"}));
  EXPECT_EQ(Tidied("ISTI"), (V{"I0", "T2", "I3"}));
  EXPECT_EQ(Tidied("SSTI"), (V{"T2", "I3"}));
  EXPECT_EQ(Tidied("ITTI"), (V{"I0", "T2", "I3"}));
  EXPECT_EQ(Tidied("ITSI"), (V{"I0", "T1", "I3"}));
  EXPECT_EQ(Tidied("SSS"), (V{}));
  EXPECT_EQ(Tidied("T"), (V{"T0"}));
  EXPECT_EQ(Tidied(""), (V{}));
}

TEST(MenuRecords, AutoIdsAreSharedAndIncreasing) {
  // Other tests in the process may have drawn ids already, so just the lower bound and the step of
  // one can be checked.
  LONG first = MenuNextAutoId();
  LONG second = MenuNextAutoId();
  EXPECT_GE(first, 1);
  EXPECT_EQ(second, first + 1);
}

TEST(MenuRecords, RegistryIdsAndNameCut) {
  std::string longName(300, 'n');
  MenuRecord* record = MenuRecordCreate(longName.c_str(), longName.c_str(), nullptr, -1, -1);
  DWORD id = record->id;
  EXPECT_EQ(record->name.size(), kMenuNameMax);
  EXPECT_EQ(record->className.size(), kMenuNameMax);
  EXPECT_EQ(MenuRecordFromId(id), record);
  MenuRecord* other = MenuRecordCreate("other", nullptr, nullptr, -1, -1);
  EXPECT_NE(other->id, id);
  MenuRecordFree(id);
  EXPECT_EQ(MenuRecordFromId(id), nullptr);
  MenuRecordFree(id);  // a stale id does nothing
  // The second free with the stale id must not have hit the record that is still registered.
  EXPECT_EQ(MenuRecordFromId(other->id), other);
  MenuRecordFree(other->id);
}

HWND MakeTop(const char* className, HWND parent = nullptr) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = className;
  // Registering a name again fails and the result is ignored: the class from the earlier call then
  // serves, which lets the fixture call this for each test.
  RegisterClassExA(&wc);
  return CreateWindowExA(0, className, "", (parent ? WS_CHILD : WS_POPUP) | WS_VISIBLE, 0, 0, 50, 50, parent,
                         nullptr, nullptr, nullptr);
}

class HidePopup : public ::testing::Test {
 protected:
  void SetUp() override {
    menuWindow = MakeTop("MenuRecordsMenu");
    record = MenuRecordCreate("popup", "", nullptr, -1, -1);
    record->menuWindow = menuWindow;
    // The property holds the record's id, not its pointer. The hide routine can therefore notice a
    // record that is gone, as the stale id test below shows.
    SetPropA(menuWindow, "VMENUWINDOW", reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(record->id)));
    MenuSetCurrentPopup(menuWindow);
  }
  void TearDown() override {
    MenuSetCurrentPopup(nullptr);
    MenuRecordFree(record->id);
    DestroyWindow(menuWindow);
  }
  HWND menuWindow = nullptr;
  MenuRecord* record = nullptr;
};

TEST_F(HidePopup, HidesTheCurrentMenu) {
  EXPECT_EQ(HidePopupMenu(nullptr), 1);
  EXPECT_FALSE(IsWindowVisible(menuWindow));
  EXPECT_EQ(MenuCurrentPopup(), nullptr);
  EXPECT_EQ(HidePopupMenu(nullptr), 0);
}

TEST_F(HidePopup, IgnoredBelowAMarkedWindow) {
  HWND top = MakeTop("MenuRecordsTop");
  HWND child = MakeTop("MenuRecordsChild", top);
  // A window property must be non-null to be seen, as GetPropA returns null for a missing one.
  SetPropA(top, "IGNOREHIDEPOPUPMENU", reinterpret_cast<HANDLE>(1));
  EXPECT_EQ(HidePopupMenu(child), 0);
  EXPECT_TRUE(IsWindowVisible(menuWindow));
  EXPECT_EQ(MenuCurrentPopup(), menuWindow);
  RemovePropA(top, "IGNOREHIDEPOPUPMENU");
  EXPECT_EQ(HidePopupMenu(child), 1);
  EXPECT_FALSE(IsWindowVisible(menuWindow));
  // Destroying the parent takes the child window with it.
  DestroyWindow(top);
}

TEST_F(HidePopup, StickyMenuStaysShown) {
  record->sticky = 1;
  // The answer is 1 although the sticky menu stays visible and current, so 1 does not mean that
  // the window was hidden.
  EXPECT_EQ(HidePopupMenu(nullptr), 1);
  EXPECT_TRUE(IsWindowVisible(menuWindow));
  EXPECT_EQ(MenuCurrentPopup(), menuWindow);
}

TEST_F(HidePopup, StaleRecordOrForeignWindowIsNoMenu) {
  SetPropA(menuWindow, "VMENUWINDOW", reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(0x7FFFFFF0)));
  EXPECT_EQ(HidePopupMenu(nullptr), 0);
  EXPECT_TRUE(IsWindowVisible(menuWindow));
  // With the valid id back in place, the next refusal can come from the foreign process id alone.
  SetPropA(menuWindow, "VMENUWINDOW", reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(record->id)));
  plat::testing::SetWindowProcessId(menuWindow, GetCurrentProcessId() + 1);
  EXPECT_EQ(HidePopupMenu(nullptr), 0);
  EXPECT_TRUE(IsWindowVisible(menuWindow));
  plat::testing::SetWindowProcessId(menuWindow, GetCurrentProcessId());
}

}  // namespace menu_records_test
