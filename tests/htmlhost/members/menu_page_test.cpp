// Menus built and tracked by page script in a real container: the page's
// oncontextmenu builds a menu with a sub-menu and a script item and tracks
// it; keys choose an item; Track answers the chosen id, the page's menu
// functions hear every step, and a script item is handed to the container.
#include "ui/menu_object.h"
#include "ui/menu_records.h"
#include "ui/registered_messages.h"
#include "ui/window_events.h"
#include "ui/window_procs.h"

#include <plat/stdctl.h>
#include <plat/user.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/htmlhost/container_fixture.h"

namespace {
namespace menu_page_test {

struct PostedScript {
  HWND window = nullptr;
  std::string text;
  LPARAM flags = 0;
};
std::vector<PostedScript>* g_posted = nullptr;

// Notes the scripts posted to containers (and frees the handed-over text).
LRESULT NoteScript(HWND window, WPARAM wParam, LPARAM lParam) {
  if (g_posted != nullptr && wParam != 0) g_posted->push_back({window, reinterpret_cast<const char*>(wParam), lParam});
  if ((lParam & 1) != 0 && wParam != 0) HeapFree(GetProcessHeap(), 0, reinterpret_cast<void*>(wParam));
  return 0;
}

const char kPage[] =
    "<html><QOR:Initialize /><script>\n"
    "var steps = [], ran = 0, answer = '';\n"
    "var refuse = false;\n"
    "function QOROnBeforeTrackMenu(id, alignment, data) { steps.push('before ' + id); if (refuse) return false; }\n"
    "function QOROnTrackMenu() { steps.push('track'); }\n"
    "function QOROnAfterTrackMenu(command, data, reason) { steps.push('after ' + command + ' ' + reason); }\n"
    "function QOROnCallbackMenu(menu, id, data) {\n"
    "  steps.push('callback ' + id + ' ' + data);\n"
    "  late = new QORMenu('late');\n"
    "  late.AppendString('late one', 80);\n"
    "  return late;\n"
    "}\n"
    "function showMenu() {\n"
    "  var sub = new QORMenu('more');\n"
    "  sub.AppendString('deep', 70, 'deep data', '');\n"
    "  var menu = new QORMenu('main');\n"
    "  menu.AppendString('first', 10);\n"
    "  menu.AppendString('more', sub, 'sub data', 'sub-menu');\n"
    "  scriptId = menu.AppendScript('run', 'ran = ran + 1');\n"
    "  menu.AppendString('later', 90, 'cb data', 'callback');\n"
    "  answer = new VBArray(menu.Track(-1, -1, 0, 0, '')).toArray().join(',');\n"
    "  menu.Destroy();\n"
    "  sub.Destroy();\n"
    "  if (typeof late == 'object') late.Destroy();\n"
    "  return false;\n"
    "}\n"
    "</script><body oncontextmenu='return showMenu()'><div id='d'>menus</div></body></html>";

class MenuPageTest : public PageHostTest {
 protected:
  void SetUp() override {
    QORMenuInstallClass();
    ASSERT_NO_FATAL_FAILURE(StartHost("qmenupage"));
    QORRegisterWindowClasses(nullptr, nullptr, nullptr);  // the menu window's class among them
    plat::RegisterStandardControlClasses();
    w_ = OpenPage("menus", WritePage(kPage));
    ASSERT_NE(w_, nullptr);
    records_ = MenuRecordCount();
  }
  void TearDown() override {
    EXPECT_EQ(MenuRecordCount(), records_);
    if (w_ != nullptr && IsWindow(w_)) DestroyWindow(w_);
    StopBrowser();
    QORSetProcessState(0);
    // The container's classes go, so later cases of this process find none.
    QORUnregisterWindowClasses(nullptr);
    StopHost();
  }
  // Keys for the tracking loop, queued before the menu opens.
  void QueueKeys(std::initializer_list<int> keys) {
    for (int vk : keys) PostMessageA(w_, WM_KEYDOWN, static_cast<WPARAM>(vk), 0);
  }
  void OpenContextMenu() {
    RunAndRead(w_, u"document.body.fireEvent('oncontextmenu'); window.__r = '';");
    Pump();
  }
  HWND w_ = nullptr;
  size_t records_ = 0;
};

TEST_F(MenuPageTest, AKeyPathThroughTheSubMenuAnswersItsId) {
  QueueKeys({VK_DOWN, VK_DOWN, VK_RIGHT, VK_DOWN, VK_RETURN});
  OpenContextMenu();
  EXPECT_EQ(Eval(w_, u"answer"), "0,70");
  // The sub-menu's own events come between its parent's: the sub-menu's
  // tracking ends first and hands its choice up.
  EXPECT_EQ(Eval(w_, u"steps.length"), "6");
  EXPECT_EQ(Eval(w_, u"steps.slice(0, 2).join('|')"), "before -1|track");
  EXPECT_EQ(Eval(w_, u"steps.slice(3).join('|')"), "track|after 70 4|after 70 4");
  EXPECT_EQ(Eval(w_, u"ran"), "0");
}

TEST_F(MenuPageTest, AScriptItemGoesToTheContainerAndTrackAnswersItsId) {
  std::vector<PostedScript> posted;
  g_posted = &posted;
  const QORMessageHandler previous = QORSetMessageHandler(QORMsg::ExecuteAsynchScript, NoteScript);
  QueueKeys({VK_DOWN, VK_DOWN, VK_DOWN, VK_RETURN});
  OpenContextMenu();
  QORSetMessageHandler(QORMsg::ExecuteAsynchScript, previous);
  g_posted = nullptr;
  const std::string id = Eval(w_, u"scriptId");
  EXPECT_EQ(Eval(w_, u"answer"), "0," + id);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].window, GetBrowserControlWindow(w_));  // the container of the page that built the menu
  EXPECT_EQ(posted[0].text, "ran = ran + 1");
  EXPECT_EQ(posted[0].flags, 1);  // a heap text the receiver frees
}

TEST_F(MenuPageTest, ACallbackItemOpensTheMenuThePageAnswers) {
  QueueKeys({VK_DOWN, VK_DOWN, VK_DOWN, VK_DOWN, VK_RIGHT, VK_DOWN, VK_RETURN});
  OpenContextMenu();
  EXPECT_EQ(Eval(w_, u"answer"), "0,80");
  EXPECT_EQ(Eval(w_, u"steps[2]"), "callback 90 cb data");
}

TEST_F(MenuPageTest, FalseFromBeforeTrackKeepsTheMenuShut) {
  Eval(w_, u"refuse = true");
  QueueKeys({VK_ESCAPE});  // not taken by a menu: the window has it
  OpenContextMenu();
  EXPECT_EQ(Eval(w_, u"answer"), "0,-1");
  EXPECT_EQ(Eval(w_, u"steps.join('|')"), "before -1");
}

TEST_F(MenuPageTest, EscapeAnswersMinusOne) {
  QueueKeys({VK_DOWN, VK_ESCAPE});
  OpenContextMenu();
  EXPECT_EQ(Eval(w_, u"answer"), "0,-1");
  EXPECT_EQ(Eval(w_, u"steps.join('|')"), "before -1|track|after -1 2");
}

}  // namespace menu_page_test
}  // namespace
