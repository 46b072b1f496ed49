// Container window services: the first message step, the alert box, the
// call-delivery hooks and the destroy callback of class definitions.
#include "ui/skin/skin.h"

#include "core/list.h"

#include <gtest/gtest.h>
#include <plat/heap.h>
#include <plat/testing/boxes.h>
#include <plat/user.h>

#include <string>

namespace skin_window_test {

// Exercises window services that need no real window: handles are made-up numbers, and message
// boxes are captured by a script instead of waiting for a user. The created-window list and the
// delivery hooks outlive a single call, so the tests compare against a starting count or put the
// empty hooks back. The last test runs the callback that releases a list held as an item's value.
TEST(SkinWindow, MeasureItemAnswersOnlyComboBoxes) {
  struct Case {
    UINT type;
    LONG handled;
    UINT height;
  } cases[] = {{ODT_COMBOBOX, 1, 15}, {ODT_LISTBOX, 0, 99}, {ODT_MENU, 0, 99}};
  for (const Case& c : cases) {
    MEASUREITEMSTRUCT mis{};
    mis.CtlType = c.type;
    // 99 is a sentinel: a list box or menu must leave it untouched, while a combo box gets 15.
    mis.itemHeight = 99;
    EXPECT_EQ(PreprocessWindowMessage(reinterpret_cast<LPARAM>(&mis), nullptr, WM_MEASUREITEM), c.handled);
    EXPECT_EQ(mis.itemHeight, c.height);
  }
  // A zero lParam carries no structure to fill, so the message counts as not handled.
  EXPECT_EQ(PreprocessWindowMessage(0, nullptr, WM_MEASUREITEM), 0);
}

TEST(SkinWindow, CreatedWindowsJoinTheList) {
  HWND a = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x4242));
  // The list is shared and may already hold entries, hence the relative count.
  const LONG before = LLListCount(QORCreatedWindowList());
  EXPECT_EQ(PreprocessWindowMessage(0, a, WM_CREATE), 0);
  EXPECT_EQ(PreprocessWindowMessage(0, a, WM_INITDIALOG), 0);
  EXPECT_EQ(PreprocessWindowMessage(0, a, WM_SIZE), 0);
  // WM_CREATE and WM_INITDIALOG add one entry apiece, even for the same handle, and WM_SIZE adds
  // none. New entries go to the end, so the second one sits at index before + 1.
  ASSERT_EQ(LLListCount(QORCreatedWindowList()), before + 2);
  EXPECT_EQ(LLListGetValue(QORCreatedWindowList(), before + 1), a);
}

TEST(SkinWindow, AlertBoxDropsTabsAndCutsLongText) {
  plat::boxes::ScopedBoxScript script;
  EXPECT_EQ(ShowAlertBox("Skin\t#main", "bad\tvalue %s\t%d", "x\ty", 7), 1);
  EXPECT_EQ(ShowAlertBox(nullptr, "%s", std::string(3000, 'a').c_str()), 1);
  // A text that looks like a format is shown as it is.
  EXPECT_EQ(ShowAlertBox(nullptr, "%s", "100%s %n"), 1);
  const auto boxes = script.Boxes();
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].caption, "Alert");
  // Tabs vanish from the title, the format and the string argument alike: "x\ty" becomes "xy", and
  // the tab before %d goes too, giving "badvalue xy7".
  EXPECT_EQ(boxes[0].text, "Skin#main\r\n\r\nbadvalue xy7");
  EXPECT_EQ(boxes[0].type, MB_OK);
  // A null title leaves its line empty but keeps both line breaks. The 3000 characters are cut to
  // 1023, and the breaks are not counted in that limit.
  EXPECT_EQ(boxes[1].text, "\r\n\r\n" + std::string(1023, 'a'));
  EXPECT_EQ(boxes[2].text, "\r\n\r\n100%s %n");
}

// The hooks the HTML host installs receive the call and the target.
HWND g_postedTo = nullptr;
int g_cancels = 0;
void RecordPost(SharedHandle<QORAPCCall>, HWND target) { g_postedTo = target; }
LONG RecordCancel(SharedHandle<QORAPCCall>) {
  ++g_cancels;
  return 1;
}

TEST(SkinWindow, CallDeliveryGoesThroughTheInstalledHooks) {
  SharedHandle<QORAPCCall> none;
  QORAPCPostToWindow(none, reinterpret_cast<HWND>(static_cast<uintptr_t>(7)));  // no hooks: nothing
  // Without a hook the answer is 1, the same as RecordCancel gives, so only g_cancels shows
  // whether the hook ran.
  EXPECT_EQ(QORAPCCancelTimeout(none), 1);
  QORAPCWindowHooks hooks;
  hooks.post = RecordPost;
  hooks.cancel = RecordCancel;
  QORSetAPCWindowHooks(hooks);
  QORAPCPostToWindow(none, reinterpret_cast<HWND>(static_cast<uintptr_t>(9)));
  EXPECT_EQ(QORAPCCancelTimeout(none), 1);
  // Empty hooks go back in before the checks, so later tests do not call these recorders.
  QORSetAPCWindowHooks(QORAPCWindowHooks{});
  EXPECT_EQ(g_postedTo, reinterpret_cast<HWND>(static_cast<uintptr_t>(9)));
  EXPECT_EQ(g_cancels, 1);
}

TEST(SkinWindow, DefinitionItemsFreeTheirLists) {
  LLList* cache = LLListCreate(nullptr);
  auto* holder = static_cast<LLListHolder*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(LLListHolder)));
  LLListCreate(holder);
  LLITEM* item = LLListInsert(cache, "k", 1, 0, nullptr, holder, 0);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(SkinFreeDefinitionItem(item, nullptr), 1);
  // The callback clears the value after freeing the list, which is what makes the second call
  // harmless.
  EXPECT_EQ(item->value, nullptr);
  EXPECT_EQ(SkinFreeDefinitionItem(item, nullptr), 1);  // nothing left to free
  // Zeroed memory is not recognised as a list item and gets 0, like a null pointer.
  int notAnItem[64] = {};
  EXPECT_EQ(SkinFreeDefinitionItem(reinterpret_cast<LLITEM*>(notAnItem), nullptr), 0);
  EXPECT_EQ(SkinFreeDefinitionItem(nullptr, nullptr), 0);
  LLListDelete(cache);
}

}  // namespace skin_window_test
