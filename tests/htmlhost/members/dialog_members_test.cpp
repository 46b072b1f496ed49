// The dialog members called by a real page: the open, save and folder
// dialogs run on their own threads (driven here with messages) and hand the
// choice to the page's callback; Cancel hands nothing and keeps nothing;
// the colour picker, the debug output window's lines and the test method.
#include "htmlhost/members/dialog_members.h"

#include "services/netmonitor.h"

#include <plat/boxes.h>
#include <plat/commdlg.h>
#include <plat/listview.h>
#include <plat/stdctl.h>
#include <plat/testing/com.h>
#include <plat/testing/commdlg.h>
#include <plat/user.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "testing/eventually.h"
#include "tests/htmlhost/container_fixture.h"

namespace {
namespace dialog_members_test {

// Choices pile up in the global got for the life of the page; tests read its length to wait and
// its joined text to compare.
const char kPage[] =
    "<html><script>\n"
    "var got = [];\n"
    "function onChoice(p) { got.push(p); }\n"
    "</script><body></body></html>";

// Returns the first column of each row in list order. The zeroed LVITEMA selects subitem 0, and
// the buffer cuts a name after 511 characters.
std::vector<std::string> Rows(HWND dialog) {
  HWND list = GetDlgItem(dialog, QOR_DLG_LIST);
  std::vector<std::string> rows;
  const int n = static_cast<int>(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0));
  for (int i = 0; i < n; ++i) {
    char buf[512] = {};
    LVITEMA item{};
    item.pszText = buf;
    item.cchTextMax = sizeof buf;
    SendMessageA(list, LVM_GETITEMTEXTA, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&item));
    rows.emplace_back(buf);
  }
  return rows;
}

// Adds a row to the selection rather than replacing it: the state mask touches only this row's
// selected bit. Two calls therefore select two files where the list allows it.
void Select(HWND dialog, const std::string& text) {
  const std::vector<std::string> rows = Rows(dialog);
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i] == text) {
      LVITEMA item{};
      item.state = LVIS_SELECTED;
      item.stateMask = LVIS_SELECTED;
      SendMessageA(GetDlgItem(dialog, QOR_DLG_LIST), LVM_SETITEMSTATE, i, reinterpret_cast<LPARAM>(&item));
      return;
    }
  // Reported as a failure, since pressing OK afterwards would otherwise test some other selection.
  ADD_FAILURE() << "no row " << text;
}

std::string Text(HWND hwnd) {
  char buf[1024] = {};
  const int n = static_cast<int>(SendMessageA(hwnd, WM_GETTEXT, sizeof buf, reinterpret_cast<LPARAM>(buf)));
  return std::string(buf, static_cast<size_t>(n > 0 ? n : 0));
}

// The dialogs run on threads of their own, so a test starts one from the page, takes its window
// from watch_.Next(), drives it with messages, and then pumps the page's thread until the callback
// has run. watch_ is a member and so exists before the first dialog opens.
class DialogMembersTest : public PageHostTest {
 protected:
  void SetUp() override {
    // A fatal failure inside StartHost only leaves that function; the wrapper makes SetUp stop as
    // well.
    ASSERT_NO_FATAL_FAILURE(StartHost("qdialogs"));
    w_ = OpenPage("dialogs", WritePage(kPage));
    ASSERT_NE(w_, nullptr);
    // Also creates the parent folder, files, which the loop below writes into.
    std::filesystem::create_directories(dir_ + "/files/sub");
    for (const char* f : {"a.txt", "b.log", "c.bin"}) std::ofstream(dir_ + "/files/" + f) << "x";
    files_ = dir_ + "/files";
  }
  void TearDown() override {
    // Every dialog thread ended before the page goes.
    EXPECT_TRUE(qorhs::testing::StepUntil([] { return QORDialogThreadsRunning() == 0; }, [] { Pump(); }));
    // The page window goes first, then the browser and the host it was running in.
    if (w_ != nullptr) DestroyWindow(w_);
    StopBrowser();
    StopHost();
  }
  // The marker is stored before the expression runs. If the expression throws, the second
  // assignment never happens and 'threw' is read back; otherwise the result comes back as text,
  // such as "0".
  std::string Run(const std::string& expr) {
    return RunAndRead(w_, u"window.__r = 'threw'; window.__r = String(" + Wide(expr) + u");");
  }
  // Pumps the page until its callback has run n times; the texts it got.
  std::string Got(size_t n) {
    // The count is compared as text because Run answers strings. The joined text holds every
    // choice since the page opened, not just the newest.
    const std::string count = std::to_string(n);
    EXPECT_TRUE(qorhs::testing::StepUntil([&] { return Run("got.length") == count; }, [] { Pump(); }));
    return Run("got.join('|')");
  }
  // The dialog's thread ends, and nothing reached the page.
  void ExpectNothingDelivered() {
    // The owner's thread pumps: the ending dialog gives its owner back.
    EXPECT_TRUE(qorhs::testing::StepUntil([] { return QORDialogThreadsRunning() == 0; }, [] { Pump(); }));
    // One more round handles anything the dialog thread posted just before it ended, so that a
    // late delivery would be counted below.
    Pump();
    EXPECT_EQ(Run("got.length"), "0");
  }
  // Nothing is escaped, so the text must not contain an apostrophe or a backslash.
  static std::string Quoted(const std::string& text) { return "'" + text + "'"; }

  HWND w_ = nullptr;
  std::string files_;
  plat::commdlg::ScopedDialogWatch watch_;
};

TEST_F(DialogMembersTest, OneFileReachesTheCallbackQuotedThroughTheScriptFilter) {
  // The call answers 0 as soon as the dialog is started; the choice comes later through the
  // callback. In the filter text a semicolon separates entries and a comma separates the patterns
  // of one entry.
  EXPECT_EQ(Run("external.QORSelectOpenFileName('onChoice', 'Escolha', 'Text:*.txt,*.log;All:*', 1, " +
                Quoted(files_ + "/") + ", 0)"),
            "0");
  HWND d = watch_.Next();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(Text(d), "Escolha");
  HWND combo = GetDlgItem(d, QOR_DLG_FILTER);
  ASSERT_EQ(SendMessageA(combo, CB_GETCOUNT, 0, 0), 2);
  char entry[64] = {};
  SendMessageA(combo, CB_GETLBTEXT, 0, reinterpret_cast<LPARAM>(entry));
  EXPECT_STREQ(entry, "Text");
  // The first entry matches both of its patterns and nothing else.
  EXPECT_EQ(Rows(d), (std::vector<std::string>{"..", "sub/", "a.txt", "b.log"}));
  Select(d, "a.txt");
  // Sent to the dialog as the OK command, as a click on its button would be.
  SendMessageA(d, WM_COMMAND, IDOK, 0);
  EXPECT_EQ(Got(1), "\"" + files_ + "/a.txt\"");
}

TEST_F(DialogMembersTest, SeveralFilesArriveInDialogOrderOnlyWithOptionOne) {
  const struct {
    int option;
    std::string expected;
  } cases[] = {
      {1, "\"" + files_ + "/a.txt\",\"" + files_ + "/b.log\""},
      {0, "\"" + files_ + "/a.txt\""},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(Run("external.QORSelectOpenFileName('onChoice', 'T', 'All:*', 1, " + Quoted(files_) + ", " +
                  std::to_string(c.option) + ")"),
              "0");
    HWND d = watch_.Next();
    ASSERT_NE(d, nullptr);
    // Selected in reverse on purpose: the expected answer has a.txt first, so the order comes from
    // the list and not from the clicks.
    Select(d, "b.log");
    Select(d, "a.txt");
    SendMessageA(d, WM_COMMAND, IDOK, 0);
    ++n;
    const std::string all = Got(n);
    // got still holds the first round's text, so the second round skips that text and the '|'
    // after it. With n of 1 there is nothing to skip.
    EXPECT_EQ(all.substr(n == 1 ? 0 : cases[0].expected.size() + 1), c.expected) << c.option;
  }
}

TEST_F(DialogMembersTest, ALongSelectionArrivesWhole) {
  std::string typed, expected;
  // Each name is 110 equal letters, 'a' to 'y', plus ".txt", so 114 characters. With quotes, a
  // slash and 24 commas the answer is 2949 characters plus 25 times the folder's length.
  for (int i = 0; i < 25; ++i) {
    const std::string name = std::string(110, static_cast<char>('a' + i)) + ".txt";
    std::ofstream(files_ + "/" + name) << "x";
    typed += "\"" + name + "\" ";
    expected += (expected.empty() ? "" : ",") + ("\"" + files_ + "/" + name + "\"");
  }
  // Guards the test itself: a shorter answer would not show that long selections survive.
  ASSERT_GT(expected.size(), 3000u);
  EXPECT_EQ(Run("external.QORSelectOpenFileName('onChoice', 'T', 'All:*', 1, " + Quoted(files_) + ", 1)"), "0");
  HWND d = watch_.Next();
  ASSERT_NE(d, nullptr);
  // Typing the quoted names, separated by spaces and without a folder, stands in for selecting 25
  // rows.
  SendMessageA(GetDlgItem(d, QOR_DLG_NAME), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(typed.c_str()));
  SendMessageA(d, WM_COMMAND, IDOK, 0);
  EXPECT_EQ(Got(1), expected);
}

TEST_F(DialogMembersTest, SaveStartsAtTheScriptPathAndAnswersTheTypedName) {
  EXPECT_EQ(Run("external.QORSelectSaveFileName('onChoice', 'Salvar', 'All:*', 1, " + Quoted(files_ + "/sub/new.txt") +
                ", 7)"),
            "0");
  HWND d = watch_.Next();
  ASSERT_NE(d, nullptr);
  // The script path is split at its last slash: the folder is opened and the rest becomes the
  // proposed name. new.txt does not exist yet, which a save dialog accepts.
  EXPECT_EQ(Text(GetDlgItem(d, QOR_DLG_FOLDERTEXT)), files_ + "/sub");
  EXPECT_EQ(Text(GetDlgItem(d, QOR_DLG_NAME)), "new.txt");
  SendMessageA(d, WM_COMMAND, IDOK, 0);
  EXPECT_EQ(Got(1), "\"" + files_ + "/sub/new.txt\"");
}

TEST_F(DialogMembersTest, AFunctionObjectIsReachedThroughItsCookieWhichIsThenGone) {
  // A function object has to cross to the dialog's thread, so it is parked in the global interface
  // table. The entry count taken here must be the same after the callback, or an entry was left
  // behind.
  const size_t entries = plat::testing::GitEntryCount();
  EXPECT_EQ(Run("external.QORSelectOpenFolderName(function(p) { got.push('fn:' + p); }, 'Pasta', 'Escolha uma', 0)"),
            "0");
  HWND d = watch_.Next();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(Text(d), "Pasta");
  EXPECT_EQ(Text(GetDlgItem(d, QOR_DLG_INSTRUCTION)), "Escolha uma");
  // The folder is typed into the name field instead of being picked from the list.
  SendMessageA(GetDlgItem(d, QOR_DLG_NAME), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(files_.c_str()));
  SendMessageA(d, WM_COMMAND, IDOK, 0);
  // A folder arrives bare, while the file dialogs put quotes around each path.
  EXPECT_EQ(Got(1), "fn:" + files_);
  EXPECT_EQ(plat::testing::GitEntryCount(), entries);
}

TEST_F(DialogMembersTest, AnEmptyCaptionLeavesTheFolderDialogsOwnTitle) {
  EXPECT_EQ(Run("external.QORSelectOpenFolderName(function(p) { got.push(p); }, '', 'Escolha uma', 0)"), "0");
  HWND d = watch_.Next();
  ASSERT_NE(d, nullptr);
  // With no caption from script the dialog shows its built-in title, and the instruction text does
  // not take its place.
  EXPECT_EQ(Text(d), "Procurar pasta");
  SendMessageA(d, WM_COMMAND, IDCANCEL, 0);
}

TEST_F(DialogMembersTest, CancelDeliversNothingAndGivesTheCookieBack) {
  // Taken once before all four calls, so an entry left behind by any of them shows in the final
  // comparison.
  const size_t entries = plat::testing::GitEntryCount();
  const char* calls[] = {
      "external.QORSelectOpenFileName(function(p) { got.push(p); }, 'T', 'All:*', 1, '', 0)",
      "external.QORSelectSaveFileName(function(p) { got.push(p); }, 'T', 'All:*', 1, '', 0)",
      "external.QORSelectOpenFolderName(function(p) { got.push(p); }, 'C', 'I', 1)",
      "external.QORSelectOpenFolderName('onChoice', 'C', 'I', 0)",
  };
  for (const char* call : calls) {
    EXPECT_EQ(Run(call), "0") << call;
    HWND d = watch_.Next();
    ASSERT_NE(d, nullptr) << call;
    // Posted to the list, where the focus would be, instead of sending IDCANCEL. A posted key
    // passes through the dialog thread's message loop, which has to turn Escape into a cancel; a
    // sent one would go straight to the control.
    PostMessageA(GetDlgItem(d, QOR_DLG_LIST), WM_KEYDOWN, VK_ESCAPE, 0);
    ExpectNothingDelivered();
  }
  EXPECT_EQ(plat::testing::GitEntryCount(), entries);
}

TEST_F(DialogMembersTest, WrongArgumentCountsThrow) {
  // Each call has too few or too many arguments, and the exception reaches the page as 'threw'
  // instead of a result code.
  for (const char* call : {"external.QORSelectOpenFileName('onChoice', 'T', 'All:*', 1, '')",
                           "external.QORSelectSaveFileName()", "external.QORSelectOpenFolderName('a', 'b', 'c')",
                           "external.QORShowColorPicker()", "external.QOROutputDebugString(1, 2)",
                           "external.QORSetTestMethod()", "external.QORShowDebugWindow(1)"}) {
    EXPECT_EQ(Run(call), "threw") << call;
  }
  // The refused calls must not have started a dialog thread before they noticed the count.
  EXPECT_EQ(QORDialogThreadsRunning(), 0);
}

TEST_F(DialogMembersTest, ColourPickerAnswersItsColourAndTheTestMethodReachesTheMonitors) {
  // The colour given comes back unchanged, in decimal: 0x123456 is read as "1193046".
  EXPECT_EQ(Run("external.QORShowColorPicker(0x123456)"), std::to_string(0x123456));
  // The value 3 turns on both probe flags, and 0 clears them again so that they do not outlast the
  // test.
  EXPECT_EQ(Run("external.QORSetTestMethod(3)"), "0");
  EXPECT_EQ(GetNetworkProbeTestFlags(), kProbeFailAll | kProbeReportUnavailable);
  EXPECT_EQ(Run("external.QORSetTestMethod(0)"), "0");
  EXPECT_EQ(GetNetworkProbeTestFlags(), 0u);
}

// The window procedure has no other way to reach the test's list. It is null while no test
// collects lines.
std::vector<std::pair<WPARAM, std::string>>* g_lines = nullptr;
// The receiver owns the posted text: it is copied into the list first, then freed from the process
// heap, even when nobody collects.
LRESULT DebugProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_USER) {
    auto* text = reinterpret_cast<char*>(lParam);
    if (g_lines != nullptr) g_lines->emplace_back(wParam, text);
    HeapFree(GetProcessHeap(), 0, text);
    return 0;
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}
HWND g_debug = nullptr;
// Handed to the host as the creator of the debug window. The window is made without WS_VISIBLE, so
// the visibility check in the test proves that showing it was the host's work.
HWND MakeDebugWindow() {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DebugProc;
  wc.lpszClassName = "DialogMembersDebug";
  RegisterClassExA(&wc);
  g_debug = CreateWindowExA(0, "DialogMembersDebug", "", WS_POPUP, 10, 10, 100, 50, nullptr, nullptr, nullptr, nullptr);
  return g_debug;
}

TEST_F(DialogMembersTest, DebugLinesGoToTheDebugWindowOnceItIsShown) {
  std::vector<std::pair<WPARAM, std::string>> lines;
  g_lines = &lines;
  QORSetDebugWindowCreator(MakeDebugWindow);
  // No window yet: nothing is posted.
  EXPECT_EQ(Run("external.QOROutputDebugString(1, 2, 'early')"), "0");
  EXPECT_EQ(Run("external.QORShowDebugWindow()"), "0");
  ASSERT_NE(g_debug, nullptr);
  EXPECT_EQ(QORDebugWindow(), g_debug);
  EXPECT_TRUE(IsWindowVisible(g_debug));
  // The percent sign must arrive as written: the text is data and not a format.
  EXPECT_EQ(Run("external.QOROutputDebugString(1, 2, 'plain %d')"), "0");
  EXPECT_EQ(Run("external.QOROutputDebugString(3, 0x12345, '#marked')"), "0");
  // A null text is answered with 2 and posts nothing, so it has no line in the expected list.
  EXPECT_EQ(Run("external.QOROutputDebugString(1, 2, null)"), "2");
  // The lines are posted, not sent, so they reach DebugProc only when this thread pumps.
  Pump();
  // The first number is the high word and the low 16 bits of the second the low word: 1 and 2 give
  // 0x10002, while 3 and 0x12345 give 0x32345. Text starting with '#' goes out without the "[QOR]
  // " prefix. 'early' is absent because no window existed.
  const std::vector<std::pair<WPARAM, std::string>> expected = {{0x10002, "[QOR] plain %d"},
                                                                {0x32345, "#marked"}};
  EXPECT_EQ(lines, expected);
  // Shown again: the same window.
  EXPECT_EQ(Run("external.QORShowDebugWindow()"), "0");
  EXPECT_EQ(QORDebugWindow(), g_debug);
  // Cleared before lines goes out of scope, since DebugProc would otherwise write to a dead
  // vector.
  g_lines = nullptr;
  QORSetDebugWindowCreator(nullptr);
  DestroyWindow(g_debug);
  // A class can be unregistered only once its windows are gone, so this follows DestroyWindow.
  UnregisterClassA("DialogMembersDebug", nullptr);
  EXPECT_EQ(QORDebugWindow(), nullptr);
}

}  // namespace dialog_members_test
}  // namespace
