// The application's wiring fills every entry of start-up's host table and
// puts the HTML host's preparer behind the loader pre-processor.
#include "app/voicehost.h"
#include "app/wiring.h"

#include "htmlhost/browser/downloads.h"
#include "htmlhost/members/contacts_query.h"
#include "htmlhost/members/qoribc_object.h"
#include "htmlhost/members/system_sharing.h"
#include "startup/host.h"
#include "startup/preproc.h"

#include <plat/heap.h>
#include <plat/boxes.h>
#include <plat/stdctl.h>
#include <plat/user.h>

#include "core/msgloop.h"

#include "script/server_objects.h"
#include "sip/sip_transaction.h"
#include "startup/settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {
namespace wiring_test {

// SetUp and TearDown bracket each test with QORAppInstallServices and QORAppRemoveServices, so a
// test body sees the hooks as the application leaves them. A test that swaps a hook or edits the
// live settings puts the earlier value back itself before it ends.
class WiringTest : public ::testing::Test {
 protected:
  void SetUp() override { QORAppInstallServices(); }
  void TearDown() override { QORAppRemoveServices(); }
};

TEST_F(WiringTest, EveryHostEntryIsInstalled) {
  const QORHostServices& s = QORHost();
  const void* entries[] = {
      reinterpret_cast<const void*>(s.initBrowserHost), reinterpret_cast<const void*>(s.shutdownBrowserHost),
      reinterpret_cast<const void*>(s.createContainer), reinterpret_cast<const void*>(s.mainContainerExists),
      reinterpret_cast<const void*>(s.mainWindowProc), reinterpret_cast<const void*>(s.ctrlWindowProc),
      reinterpret_cast<const void*>(s.containerWindowProc), reinterpret_cast<const void*>(s.menuWindowProc),
      reinterpret_cast<const void*>(s.messageBoxWindowProc), reinterpret_cast<const void*>(s.createVoiceEngineHost),
      reinterpret_cast<const void*>(s.registerWindowClasses), reinterpret_cast<const void*>(s.applicationSettingsRead),
  };
  // The two sizes agree only while the table holds as many pointers as the list above: twelve of
  // them, 96 bytes with 8-byte pointers. A thirteenth member in QORHostServices stops the build
  // until it is listed here, so a new entry cannot escape the null check.
  static_assert(sizeof(QORHostServices) == sizeof entries, "a host entry is not checked here");
  for (size_t i = 0; i < sizeof entries / sizeof entries[0]; ++i) EXPECT_NE(entries[i], nullptr) << "entry " << i;
}

// Once the settings are read, the application's name and version reach the
// SIP user agent and the HTTP servers, and its probe name the internet check.
TEST_F(WiringTest, ApplicationSettingsReachSipAndServers) {
  QORApplicationSettings* app = ApplicationSettings();
  // A copy by value, because app points at the live settings and the strcpy calls below overwrite
  // them. The server settings are copied the same way, and both copies are written back at the
  // end.
  const QORApplicationSettings saved = *app;
  const QORServerClassSettings servers = QORGetServerClassSettings();
  std::strcpy(app->name, "Probe");
  std::strcpy(app->version, "2.0.1");
  std::strcpy(app->dnsProbeName, "probe.test");
  // Called through the host table, as start-up would reach it, and only after the three fields are
  // set. Name and version are joined by one space, "Probe" and "2.0.1" giving "Probe 2.0.1", while
  // the not-found name takes the name alone.
  QORHost().applicationSettingsRead();
  EXPECT_EQ(SIPUserAgentText(), "Probe 2.0.1");
  EXPECT_EQ(QORGetServerClassSettings().http.serverName, "Probe 2.0.1");
  EXPECT_EQ(QORGetServerClassSettings().http.notFoundName, "Probe");
  EXPECT_EQ(QORGetServerClassSettings().dnsProbeDomain, "probe.test");
  *app = saved;
  // With an empty name and an empty version the user agent answers its built-in text, which the
  // next line pins.
  SIPSetApplicationIdentity("", "");
  EXPECT_EQ(SIPUserAgentText(), "QORHS 3.7");
  QORSetServerClassSettings(servers);
}

TEST_F(WiringTest, InstanceSenderIsInstalled) {
  // Installed, it answers for the process's channel: none here, a general failure.
  const QORInstanceSendProc send = QORSetInstanceChannel(nullptr);
  // The setter answers the procedure that was installed before, so passing null is how the test
  // gets hold of it. That also leaves the channel empty until the same procedure is set again
  // below.
  ASSERT_NE(send, nullptr);
  EXPECT_EQ(send("nobody", "Message", "x", 0), 3);
  QORSetInstanceChannel(send);
}

TEST_F(WiringTest, ContainerObjectServicesAreDownloadsAndContactQueries) {
  // Setting an empty table answers the installed one, which is the way to read it here. The empty
  // table stays in force until the restore at the end of the test.
  const QORIBCServices installed = QORIBCSetServices(QORIBCServices());
  EXPECT_EQ(installed.downloadFileAsync, &DownloadFileAsyncService);
  EXPECT_EQ(installed.queryLDAPContacts, &QueryLDAPContactsService);
  EXPECT_EQ(installed.openAudioHost, &OpenContainerAudioHost);
  EXPECT_EQ(installed.sharedAudioHost, &SharedContainerAudioHost);
  // An empty address starts nothing.
  EXPECT_FALSE(DownloadFileAsyncService(SharedHandle<QORBASECONTAINER>(), ""));
  QORIBCSetServices(installed);
}

TEST_F(WiringTest, PreprocessedTextGetsMarkerAndByteOrderMark) {
  const std::string source = "var size = \"%qorsystemfontsize%\";";
  // The preprocessor takes the address of the pointer and of the length, so both may differ after
  // the call; the buffer therefore comes from the process heap and whatever pointer is left is
  // freed there. The extra zeroed byte terminates the text and is not counted in length.
  char* text = static_cast<char*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, source.size() + 1));
  std::memcpy(text, source.data(), source.size());
  DWORD length = static_cast<DWORD>(source.size());
  ASSERT_EQ(ExpandLoaderDirectives("C:\\app\\size.js", &text, &length, kPreprocGivenText), 1);
  const std::string out(text, length);
  HeapFree(GetProcessHeap(), 0, text);
  // Searching backwards from position 0 can match only at the very start, so this tests a prefix:
  // the three bytes of the mark come first. The marker is compared with the tail of the same
  // output.
  EXPECT_EQ(out.rfind("\xEF\xBB\xBF", 0), 0u) << out;
  const std::string marker =
      "\r\n/**<3D1F6A52-9C0E-4a7b-8E21-5B6C7D8E9F01:RTINFO>01</3D1F6A52-9C0E-4a7b-8E21-5B6C7D8E9F01:RTINFO>**/\r\n";
  ASSERT_GE(out.size(), marker.size());
  EXPECT_EQ(out.substr(out.size() - marker.size()), marker);
}

// The commands a dialog window received, and the keys its page-like child
// took.
std::vector<WPARAM> g_dialogCommands;
std::vector<WPARAM> g_pageKeys;

LRESULT DialogWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // The low word of wParam is the command's identifier; the high word, which carries a
  // notification code, is masked off so that the list compares with plain IDCANCEL.
  if (msg == WM_COMMAND) g_dialogCommands.push_back(wParam & 0xFFFF);
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

LRESULT PageWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // Dialog navigation asks a control for this code before it uses a key. The answer claims Tab and
  // the other keys, so they arrive here as WM_KEYDOWN instead of moving the focus or cancelling.
  if (msg == WM_GETDLGCODE) return DLGC_WANTALLKEYS | DLGC_WANTTAB;
  if (msg == WM_KEYDOWN) g_pageKeys.push_back(wParam);
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

// The loops' pre-translation gives a dialog window's keys to dialog
// navigation: Tab moves between its native controls, Escape on one cancels
// (a container window closes on that), and a child that wants the keys (the
// page's browser window) keeps them.
TEST_F(WiringTest, DialogKeysMoveBetweenControlsAndCancel) {
  WNDCLASSEXA dialogClass{};
  dialogClass.cbSize = sizeof dialogClass;
  dialogClass.lpfnWndProc = DialogWindowProc;
  dialogClass.lpszClassName = "WiringDialogKeys";
  RegisterClassExA(&dialogClass);
  WNDCLASSEXA pageClass = dialogClass;
  pageClass.lpfnWndProc = PageWindowProc;
  pageClass.lpszClassName = "WiringDialogPage";
  RegisterClassExA(&pageClass);
  WNDCLASSEXA controlClass = dialogClass;
  controlClass.lpfnWndProc = DefWindowProcA;
  controlClass.lpszClassName = "WiringDialogControl";
  RegisterClassExA(&controlClass);
  g_dialogCommands.clear();
  g_pageKeys.clear();
  HWND dialog = CreateWindowExA(0, "WiringDialogKeys", "", WS_POPUP | WS_VISIBLE, 0, 0, 200, 100, nullptr, nullptr,
                                nullptr, nullptr);
  ASSERT_NE(dialog, nullptr);
  const DWORD control = WS_CHILD | WS_VISIBLE | WS_TABSTOP;
  HWND first = CreateWindowExA(0, "WiringDialogControl", "", control, 0, 0, 50, 20, dialog, nullptr, nullptr, nullptr);
  HWND second = CreateWindowExA(0, "WiringDialogControl", "", control, 60, 0, 50, 20, dialog, nullptr, nullptr, nullptr);
  HWND page = CreateWindowExA(0, "WiringDialogPage", "", WS_CHILD | WS_VISIBLE, 0, 30, 200, 70, dialog, nullptr,
                              nullptr, nullptr);
  ASSERT_TRUE(first != nullptr && second != nullptr && page != nullptr);
  // Builds the message a loop would have fetched and hands it to the pre-translation directly,
  // with the control's parent as the container. Nothing is posted, so the effects can be checked
  // as soon as the call returns; 0 is the expected answer for a key that navigation used up.
  auto key = [](HWND to, WPARAM vk) {
    MSG m{};
    m.hwnd = to;
    m.message = WM_KEYDOWN;
    m.wParam = vk;
    m.lParam = 1;
    return PreTranslateContainerMessage(GetParent(to), &m);
  };
  SetFocus(first);
  EXPECT_EQ(key(first, VK_TAB), 0);
  EXPECT_EQ(GetFocus(), second);
  EXPECT_EQ(key(second, VK_ESCAPE), 0);
  EXPECT_EQ(g_dialogCommands, std::vector<WPARAM>{static_cast<WPARAM>(IDCANCEL)});
  SetFocus(page);
  key(page, VK_TAB);
  key(page, VK_ESCAPE);
  EXPECT_EQ(GetFocus(), page);
  EXPECT_EQ(g_pageKeys, (std::vector<WPARAM>{VK_TAB, VK_ESCAPE}));
  // Still the one command from the Escape sent to the second control: the page's Escape added
  // none.
  EXPECT_EQ(g_dialogCommands.size(), 1u);
  DestroyWindow(dialog);
}

}  // namespace wiring_test
}  // namespace
