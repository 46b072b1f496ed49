// The application group of window.external as page script of a real
// container calls it: system members, build information, heap recycling on
// the virtual clock, the safe-URL list, the main container, broadcasts and
// the packaging and virtual-file-system members.
#include "htmlhost/members/application_group.h"

#include <plat/netadmin.h>
#include <plat/registry.h>
#include <plat/resource.h>
#include <plat/testing/clock.h>
#include <plat/testing/netadmin.h>
#include <plat/testing/sysrec.h>
#include <plat/thread.h>
#include <plat/wait.h>

#include <atomic>
#include <ctime>
#include <sstream>

#include "core/crypto_key.h"
#include "core/identity.h"
#include "package/extract.h"
#include "package/package.h"
#include "package/vfstable.h"
#include "script/handle_object.h"
#include "script/return_data.h"
#include "startup/brand.h"
#include "startup/macros.h"
#include "startup/protocol.h"
#include "startup/settings.h"
#include "startup/signature.h"
#include "testing/place_program.h"
#include "tests/htmlhost/container_fixture.h"
#include "ui/window_procs.h"

namespace {

#ifndef WM_SETTINGCHANGE
#define WM_SETTINGCHANGE 0x001Au
#endif

const char kPage[] =
    "<html><script>\n"
    "function A(x) { return typeof x == 'unknown' || typeof x == 'object' ? new VBArray(x).toArray().join(',') : "
    "String(x); }\n"
    "var got = '';\n"
    "</script></html>";

std::atomic<int> g_recycleTicks{0};
std::atomic<int> g_settingChanges{0};

LRESULT TestMainWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_TIMER && wParam == kQORRecycleTimerId) {
    ++g_recycleTicks;
    return 0;
  }
  if (msg == WM_SETTINGCHANGE) ++g_settingChanges;
  return QORHSMainWindowProc(hwnd, msg, wParam, lParam);
}

class ApplicationGroupTest : public BrowserContainerTest {
 protected:
  void SetUp() override {
    BrowserContainerTest::SetUp();
    QORHSResetApplicationGroup();
    g_recycleTicks = 0;
    g_settingChanges = 0;
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = TestMainWindowProc;
    wc.lpszClassName = "QORHS Main Window";
    RegisterClassExA(&wc);
    main_ = CreateWindowExA(0, "QORHS Main Window", "QORHS Main Window", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                            nullptr);
    QORSetMainWindow(main_);
  }
  void TearDown() override {
    if (main_ != nullptr && IsWindow(main_)) DestroyWindow(main_);
    QORSetMainWindow(nullptr);
    UnregisterClassA("QORHS Main Window", nullptr);
    QORHSResetApplicationGroup();
    ResetSettings();
    BrowserContainerTest::TearDown();
  }
  // String(expr) of an expression in the page, or "throws <number>".
  static std::string Ev(HWND w, const std::string& expr) {
    return RunAndRead(w, u"try { window.__r = String(" + Wide(expr) +
                             u"); } catch (e) { window.__r = 'throws ' + e.number; }");
  }
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  HWND main_ = nullptr;
};

TEST_F(ApplicationGroupTest, SystemMembersAndTheirArgumentCounts) {
  HWND w = Open(kPage);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(Ev(w, "external.QORHSGetMode()"), "0");
  EXPECT_EQ(Ev(w, "external.QORHSHeapRecycle()"), "0");
  EXPECT_EQ(Ev(w, "external.QORHSDebugBreak()"), "0");
  // The document engine answers as major version 7.
  EXPECT_EQ(Ev(w, "external.IsIEAtLeastVersion(7)"), "true");
  EXPECT_EQ(Ev(w, "external.IsIEAtLeastVersion(8)"), "false");
  // The version is read afresh on each call: a newer engine in the registry
  // answers at once.
  {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Internet Explorer", 0, nullptr, 0, KEY_WRITE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const char version[] = "9.11.19041.0";
    RegSetValueExA(key, "Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(version), sizeof version);
    EXPECT_EQ(Ev(w, "external.IsIEAtLeastVersion(11)"), "true");
    RegDeleteValueA(key, "Version");
    RegCloseKey(key);
    EXPECT_EQ(Ev(w, "external.IsIEAtLeastVersion(8)"), "false");
  }
  char machine[261] = {};
  ASSERT_TRUE(GetMachineID(machine));
  EXPECT_EQ(Ev(w, "A(external.QORHSGetMachineID())"), std::string("0,") + machine);
  struct Case {
    const char* call;
  } wrong[] = {{"external.QORHSGetMode(1)"},
               {"external.IsIEAtLeastVersion()"},
               {"external.QORHSSetHeapRecycleInfo(1)"},
               {"external.QORHSBroadcastNotification(1, 2, 3)"},
               {"external.QORHSRegisterSafeURL('x')"},
               {"external.QORHSSetExitCode()"},
               {"external.QORHSVFSMount('a', 'b')"},
               {"external.QORHSGetVFSBasePath(1)"},
               {"external.QORHSChangeIcon('a')"}};
  for (const Case& c : wrong) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(Ev(w, c.call), "throws -2147352562");
  }
  EXPECT_EQ(Ev(w, "external.QORHSSetExitCode(3)"), "0");
  EXPECT_EQ(QORHSProcess()->exitCode, 3);
  DestroyWindow(w);
}

TEST_F(ApplicationGroupTest, ReadyLineNamesTheApplication) {
  QORCopyText(ApplicationSettings()->name, sizeof ApplicationSettings()->name, "Hello");
  HWND w = Open(kPage);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(Ev(w, "external.QORSetApplicationAsReady()"), "undefined");
  EXPECT_NE(LinesWith("*** Hello initialized in ").find(" seconds"), std::string::npos) << LinesWith("***");
  DestroyWindow(w);
}

TEST_F(ApplicationGroupTest, BuildInformationOfExecutables) {
  // A file stamped with a build text that lacks two keys: the later values move up.
  const std::string stamped = dir_ + "/stamped";
  const std::string info = dir_ + "/info.ini";
  std::ofstream(stamped, std::ios::binary) << "not a program";
  std::ofstream(info, std::ios::binary) << "[QORHS]\r\nversion=9\r\nRELEASE=8\r\nBUILDDAY=6\r\nBuildSecond=59\r\n";
  ASSERT_EQ(std::system(("'" QORHS_RES_PATH "' '" + stamped + "' --add QORHSVERSION IDR_QORHSVERSION 0 '" + info +
                         "' > /dev/null")
                            .c_str()),
            0);
  const std::string bare = dir_ + "/bare";
  std::ofstream(bare, std::ios::binary) << "no resources here";
  const std::string empty = dir_ + "/empty-info";
  std::ofstream(empty, std::ios::binary) << "x";
  std::ofstream(dir_ + "/zero.ini", std::ios::binary) << "";
  (void)std::system(("'" QORHS_RES_PATH "' '" + empty + "' --add QORHSVERSION IDR_QORHSVERSION 0 '" + dir_ +
                     "/zero.ini' > /dev/null 2>&1")
                        .c_str());
  HWND w = Open(kPage);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(Ev(w, "A(external.QORHSGetInfo('C:" + stamped + "'))"), "0,9,8,6,59");
  EXPECT_EQ(Ev(w, "A(external.QORHSGetInfo('C:" + bare + "'))"), "2");
  EXPECT_EQ(Ev(w, "A(external.QORHSGetInfo('C:" + empty + "'))"), "2");
  EXPECT_EQ(Ev(w, "A(external.QORHSGetInfo('C:" + dir_ + "/missing'))"), "2");
  // The container executable carries the build's own stamp.
  const std::string all = Ev(w, "A(external.QORHSGetInfo('C:" QORHS_BINARY_PATH "'))");
  ASSERT_EQ(all.rfind("0,3,7,132,", 0), 0u) << all;
  int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
  ASSERT_EQ(std::sscanf(all.c_str() + 10, "%d,%d,%d,%d,%d,%d", &day, &month, &year, &hour, &minute, &second), 6)
      << all;
  EXPECT_TRUE(day >= 1 && day <= 31 && month >= 1 && month <= 12 && hour < 24 && minute < 60 && second < 61) << all;
  EXPECT_GE(year, 2024);
  DestroyWindow(w);
}

TEST_F(ApplicationGroupTest, HeapRecycleTimerOnTheVirtualClock) {
  HWND w = Open(kPage);
  ASSERT_NE(w, nullptr);
  plat::testing::VirtualClock clock;
  EXPECT_EQ(Ev(w, "external.QORHSSetHeapRecycleInfo(0, 500)"), "0");
  QORHeapRecycleState s = QORHSHeapRecycleState();
  EXPECT_EQ(s.maximum, -1);
  EXPECT_EQ(s.interval, 1000);
  clock.Advance(999);
  Pump();
  EXPECT_EQ(g_recycleTicks.load(), 0);
  clock.Advance(1);
  Pump();
  EXPECT_EQ(g_recycleTicks.load(), 1);
  clock.Advance(1000);
  Pump();
  EXPECT_EQ(g_recycleTicks.load(), 2);
  // Interval 0 stops the timer; the maximum is kept in bytes.
  EXPECT_EQ(Ev(w, "external.QORHSSetHeapRecycleInfo(5, 0)"), "0");
  s = QORHSHeapRecycleState();
  EXPECT_EQ(s.maximum, 5 * 1024);
  EXPECT_EQ(s.interval, 0);
  clock.Advance(3000);
  Pump();
  EXPECT_EQ(g_recycleTicks.load(), 2);
  // The unit maximum: in bytes, 0x8000 for none; the maximum goes back to unset.
  EXPECT_EQ(Ev(w, "external.QORHSSetHeapRecycleUnitMaxUsage(4)"), "0");
  EXPECT_EQ(QORHSHeapRecycleState().unitMaximum, 4096);
  EXPECT_EQ(QORHSHeapRecycleState().maximum, -1);
  EXPECT_EQ(Ev(w, "external.QORHSSetHeapRecycleUnitMaxUsage(0)"), "0");
  EXPECT_EQ(QORHSHeapRecycleState().unitMaximum, 0x8000);
  // It restarts the timer with the stored interval.
  EXPECT_EQ(Ev(w, "external.QORHSSetHeapRecycleInfo(0, 2500)"), "0");
  EXPECT_EQ(Ev(w, "external.QORHSSetHeapRecycleUnitMaxUsage(1)"), "0");
  clock.Advance(2500);
  Pump();
  EXPECT_EQ(g_recycleTicks.load(), 3);
  EXPECT_EQ(Ev(w, "external.QORHSEnableHeapRecycle(true)"), "0");
  EXPECT_TRUE(QORHSHeapRecycleState().enabled);
  EXPECT_EQ(Ev(w, "external.QORHSSetHeapRecycleInfo(0, 0)"), "0");
  DestroyWindow(w);
}

TEST_F(ApplicationGroupTest, SafeURLList) {
  HWND w = Open(kPage);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(Ev(w, "external.QORHSRegisterSafeURL('qor:\\\\pages\\\\a.html', false)"), "0");
  EXPECT_FALSE(QORHSIsSafeURL("qor:\\pages\\a.html"));
  EXPECT_EQ(Ev(w, "external.QORHSRegisterSafeURL('qor:\\\\pages\\\\a.html', true)"), "0");
  EXPECT_TRUE(QORHSIsSafeURL("qor:\\pages\\a.html"));
  // Removing a text that is not listed changes nothing.
  EXPECT_EQ(Ev(w, "external.QORHSRegisterSafeURL('qor:\\\\pages\\\\b.html', false)"), "0");
  EXPECT_TRUE(QORHSIsSafeURL("qor:\\pages\\a.html"));
  EXPECT_EQ(Ev(w, "external.QORHSRegisterSafeURL('qor:\\\\pages\\\\a.html', false)"), "0");
  EXPECT_FALSE(QORHSIsSafeURL("qor:\\pages\\a.html"));
  DestroyWindow(w);
}

TEST_F(ApplicationGroupTest, MainContainerFollowsTheObjectsContainer) {
  HWND first = Open(kPage);
  ASSERT_NE(first, nullptr);
  HWND second = OpenPage("second", WritePage(kPage, "second.html"), kQor & ~WB_MAINWINDOW);
  ASSERT_NE(second, nullptr);
  // The main container window is the browser host control; its frame is
  // the window beside it.
  EXPECT_EQ(QORIBCMainContainerWindow(), GetBrowserControlWindow(first));
  EXPECT_EQ(Ev(second, "external.QORHSSetMainWindow(external)"), "0");
  EXPECT_EQ(QORIBCMainContainerWindow(), GetBrowserControlWindow(second));
  EXPECT_EQ(QORHSMainContainerParent(), second);
  // A page script object belongs to the calling container.
  EXPECT_EQ(Ev(first, "external.QORHSSetMainWindow({})"), "0");
  EXPECT_EQ(QORIBCMainContainerWindow(), GetBrowserControlWindow(first));
  // A value of no container clears the main container.
  EXPECT_EQ(Ev(first, "external.QORHSSetMainWindow(5)"), "0");
  EXPECT_EQ(QORIBCMainContainerWindow(), nullptr);
  EXPECT_EQ(Ev(first, "external.QORHSSetMainWindow(external)"), "0");
  EXPECT_EQ(QORIBCMainContainerWindow(), GetBrowserControlWindow(first));
  DestroyWindow(second);
  DestroyWindow(first);
}

TEST_F(ApplicationGroupTest, BroadcastNotificationReachesTheMainContainer) {
  HWND w = Open(kPage);
  ASSERT_NE(w, nullptr);
  HWND other = OpenPage("other", WritePage(kPage, "other.html"), kQor & ~WB_MAINWINDOW);
  ASSERT_NE(other, nullptr);
  // The event calls the page's function of that name.
  const char* handler = "window.QOROnQORHSBroadcastNotification = function (a, b) { got += a + ':' + b + ';'; }";
  EXPECT_EQ(Ev(w, "(" + std::string(handler) + ", typeof QOROnQORHSBroadcastNotification)"), "function");
  Ev(other, handler);
  EXPECT_EQ(Ev(other, "external.QORHSBroadcastNotification(1, 2)"), "0");
  Pump();
  EXPECT_EQ(Ev(w, "got"), "1:2;");
  // Only the main container fires the event.
  EXPECT_EQ(Ev(other, "got"), "");
  // The values travel as unsigned numbers.
  EXPECT_EQ(Ev(w, "external.QORHSBroadcastNotification(-1, 7)"), "0");
  Pump();
  EXPECT_EQ(Ev(w, "got"), "1:2;4294967295:7;");
  DestroyWindow(other);
  DestroyWindow(w);
}

// A top-level window on a thread that stops taking messages does not hold
// the setting-change broadcast; the others still get it.
TEST_F(ApplicationGroupTest, SystemChangeBroadcastSkipsAHungWindow) {
  HWND w = Open(kPage);
  ASSERT_NE(w, nullptr);
  HANDLE made = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  struct Ctx {
    HANDLE made, release;
    HWND window;
  } ctx{made, release, nullptr};
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        Ctx* c = static_cast<Ctx*>(p);
        c->window = CreateWindowExA(0, "QORHS Main Window", "hung", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
        SetEvent(c->made);
        WaitForSingleObject(c->release, INFINITE);  // no message is served meanwhile
        DestroyWindow(c->window);
        return 0;
      },
      &ctx, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(made, 10000), WAIT_OBJECT_0);
  // The main window (this thread) handles it; the hung one is skipped.
  EXPECT_EQ(Ev(w, "external.QORHSBroadcastSystemChange()"), "0");
  EXPECT_EQ(g_settingChanges.load(), 1);
  SetEvent(release);
  WaitForSingleObject(thread, 10000);
  CloseHandle(thread);
  CloseHandle(made);
  CloseHandle(release);
  DestroyWindow(w);
}

TEST(NetworkConnectFlags, WordsCountOnlyAtTheirBoundaries) {
  struct Case {
    const char* options;
    DWORD flags;
  } cases[] = {
      {"", 0},
      {"interactive", CONNECT_INTERACTIVE},
      {"prompt,redirect", CONNECT_PROMPT | CONNECT_REDIRECT},
      {"update-profile;interactive", CONNECT_UPDATE_PROFILE | CONNECT_INTERACTIVE},
      {"prompt=1 redirect:yes", CONNECT_PROMPT | CONNECT_REDIRECT},
      {"Prompt", 0},                 // compared with case
      {"noprompt", 0},               // must begin a word
      {"prompting", 0},              // must end a word
      {"x-prompt", 0},               // '-' does not begin a word
      {"prompt-", 0},
      {"a b,c;interactive", CONNECT_INTERACTIVE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QORHSNetworkConnectFlags(c.options), c.flags) << c.options;
  }
}

TEST_F(ApplicationGroupTest, NetworkConnectionErrorsAndTheFirewallRecorder) {
  plat::testing::ClearNetAdminRequests();
  HWND w = Open(kPage);
  ASSERT_NE(w, nullptr);
  // Requests refused before any server is asked: the system's code comes
  // back as the result (a named server is not looked up while the tests keep
  // to loopback).
  struct Case {
    const char* call;
    const char* code;
  } cases[] = {
      {"external.QORHSNetworkAddConnection('', '\\\\\\\\srv\\\\share', 'bob', 'pw', 'prompt,redirect')", "53"},
      {"external.QORHSNetworkAddConnection('ZZ', '\\\\\\\\127.0.0.1\\\\share', 'bob', 'pw', '')", "1200"},
      {"external.QORHSNetworkAddConnection('C:', '\\\\\\\\127.0.0.1\\\\share', 'bob', 'pw', '')", "85"},
      {"external.QORHSNetworkAddConnection('', 'share', 'bob', 'pw', '')", "67"},
      {"external.QORHSNetworkAddConnection('', '\\\\\\\\127.0.0.1\\\\share\\\\folder', 'bob', 'pw', '')", "67"},
  };
  for (const Case& c : cases) EXPECT_EQ(Ev(w, c.call), c.code) << c.call;
  // A firewall that cannot be reached fails the call before any change.
  EXPECT_EQ(Ev(w, "external.QORHSRegisterToSystemFirewall('C:\\\\apps\\\\hello', 'Hello', true)"),
            "throws -2147352573");
  EXPECT_TRUE(plat::testing::FirewallRequests().empty());
  {
    // A firewall found off is switched on, the program authorised under its
    // name and the web port opened.
    plat::testing::ScopedSystemRecorders recorders;
    recorders.EnableFirewallRecorder(false);
    EXPECT_EQ(Ev(w, "external.QORHSRegisterToSystemFirewall('C:\\\\apps\\\\hello', 'Hello', true)"), "0");
    EXPECT_TRUE(recorders.FirewallOn());
    EXPECT_EQ(recorders.AuthorizedPrograms(), std::vector<std::string>{"c:\\apps\\hello"});
    EXPECT_EQ(recorders.OpenPorts(), std::vector<std::string>{"80/6 WWW"});
    auto firewall = plat::testing::FirewallRequests();
    ASSERT_EQ(firewall.size(), 1u);
    EXPECT_EQ(firewall[0].program, "C:\\apps\\hello");
    EXPECT_EQ(firewall[0].name, "Hello");
    EXPECT_TRUE(firewall[0].add);
  }
  EXPECT_EQ(Ev(w, "external.QORHSNetworkAddConnection('', 'x', 'u', 'p')"), "throws -2147352562");
  plat::testing::ClearNetAdminRequests();
  DestroyWindow(w);
}

class ApplicationPackagingTest : public ApplicationGroupTest {
 protected:
  void SetUp() override {
    ApplicationGroupTest::SetUp();
    QORSetVFSBasePath("C:\\appvfs");
  }
  void TearDown() override {
    QORVirtualFiles()->Clear();
    // The packages mounts made the application package: a replaced one stays
    // allocated for script objects that may hold it.
    QORPackageFile* app = QORGetApplicationPackage();
    QORSetApplicationPackage(nullptr);
    for (QORPackageFile* p : replaced_) {
      if (p != app) QORPackageFile::Delete(p);
    }
    QORPackageFile::Delete(app);
    QORSetVFSBasePath("");
    SetPackagePasswordSource(nullptr);
    ClearProtocols();
    ApplicationGroupTest::TearDown();
  }
  // A package file on disk with one file item.
  void WritePackage(const std::string& path, DWORD flags, const char* item, const std::string& data = "data") {
    QORPackageFile* p = QORPackageCreate(flags, path.c_str(), QORPKG_TYPE_MULTIPLE, "");
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(QORPackageAddData(p, item, "1", data.data(), static_cast<DWORD>(data.size())));
    ASSERT_TRUE(QORPackageClose(p, nullptr, TRUE));
    QORPackageFile::Delete(p);
  }
  std::vector<QORPackageFile*> replaced_;
};

const char* g_password = nullptr;
const char* Password() { return g_password; }

TEST_F(ApplicationPackagingTest, MountingPackagesIntoTheVirtualFileSystem) {
  WritePackage(dir_ + "/one.pkg", QORPKG_TAGGED, "\\a.txt");
  WritePackage(dir_ + "/two.pkg", QORPKG_TAGGED, "\\b.txt");
  HWND w = Open(kPage);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(Ev(w, "external.QORHSGetVFSBasePath()"), "C:\\appvfs");
  EXPECT_EQ(Ev(w, "external.QORHSVFSMount('C:" + dir_ + "/missing.pkg', '', 0)"), "104");
  EXPECT_EQ(QORVirtualFiles()->Count(), 0);
  // One character: the items go under the base path itself.
  EXPECT_EQ(Ev(w, "external.QORHSVFSMount('C:" + dir_ + "/one.pkg', '/', 0)"), "0");
  EXPECT_TRUE(QORVirtualFiles()->Contains("C:\\appvfs\\a.txt"));
  replaced_.push_back(QORGetApplicationPackage());
  // Two leading slashes fail and change nothing.
  EXPECT_EQ(Ev(w, "external.QORHSVFSMount('C:" + dir_ + "/two.pkg', '//x', 1)"), "2");
  EXPECT_FALSE(QORVirtualFiles()->Contains("C:\\appvfs\\x\\b.txt"));
  // Flag 1 adds beside the current package under the folder.
  EXPECT_EQ(Ev(w, "external.QORHSVFSMount('C:" + dir_ + "/two.pkg', '/more', 1)"), "0");
  EXPECT_TRUE(QORVirtualFiles()->Contains("C:\\appvfs\\more\\b.txt"));
  EXPECT_TRUE(QORVirtualFiles()->Contains("C:\\appvfs\\a.txt"));
  // Without it the table is replaced.
  EXPECT_EQ(Ev(w, "external.QORHSVFSMount('C:" + dir_ + "/two.pkg', '', 0)"), "0");
  EXPECT_TRUE(QORVirtualFiles()->Contains("C:\\appvfs\\b.txt"));
  EXPECT_FALSE(QORVirtualFiles()->Contains("C:\\appvfs\\a.txt"));
  // While the settings set a package password a plain package is refused.
  g_password = "secret";
  SetPackagePasswordSource(&Password);
  EXPECT_EQ(Ev(w, "external.QORHSVFSMount('C:" + dir_ + "/one.pkg', '', 0)"), "2");
  EXPECT_TRUE(QORVirtualFiles()->Contains("C:\\appvfs\\b.txt"));
  DestroyWindow(w);
}

// A stamped program inside a mounted package: its build information is read
// from the virtual file.
TEST_F(ApplicationPackagingTest, BuildInformationOfAVirtualFile) {
  const std::string stamped = dir_ + "/tool";
  std::ofstream(stamped, std::ios::binary) << "program bytes";
  std::ofstream(dir_ + "/info.ini", std::ios::binary) << "[QORHS]\r\nVERSION=4\r\nBUILD=12\r\n";
  ASSERT_EQ(std::system(("'" QORHS_RES_PATH "' '" + stamped + "' --add QORHSVERSION IDR_QORHSVERSION 0 '" + dir_ +
                         "/info.ini' > /dev/null")
                            .c_str()),
            0);
  WritePackage(dir_ + "/tools.pkg", QORPKG_TAGGED, "\\bin\\tool", ReadAll(stamped));
  std::remove(stamped.c_str());
  HWND w = Open(kPage);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(Ev(w, "external.QORHSVFSMount('C:" + dir_ + "/tools.pkg', '', 0)"), "0");
  replaced_.push_back(QORGetApplicationPackage());
  EXPECT_EQ(Ev(w, "A(external.QORHSGetInfo('C:\\\\appvfs\\\\bin\\\\tool'))"), "0,4,12");
  EXPECT_EQ(Ev(w, "A(external.QORHSGetInfo('C:\\\\appvfs\\\\bin\\\\none'))"), "2");
  DestroyWindow(w);
}

TEST_F(ApplicationPackagingTest, ProtocolsFromScript) {
  HWND w = Open(kPage);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(Ev(w, "external.QORHSRegisterFSProtocol('', 'C:\\\\x', true)"), "throws -2147352573");
  EXPECT_EQ(Ev(w, "external.QORHSRegisterFSProtocol('docs', 'C:\\\\data\\\\docs', true)"), "0");
  char base[MAX_PATH + 1] = {};
  BOOL keep = FALSE;
  ASSERT_TRUE(GetProtocolBase("docs", base, &keep));
  EXPECT_EQ(std::string(base), "C:\\data\\docs");
  EXPECT_TRUE(keep);
  // A base path that names a protocol is mapped through it first.
  EXPECT_EQ(Ev(w, "external.QORHSRegisterFSProtocol('pics', 'docs:\\\\pics', false)"), "0");
  ASSERT_TRUE(GetProtocolBase("pics", base, &keep));
  EXPECT_EQ(std::string(base), "C:\\data\\docs\\pics");
  EXPECT_FALSE(keep);
  // The system protocols cannot be redefined: the call fails.
  EXPECT_EQ(Ev(w, "external.QORHSRegisterFSProtocol('qorhs', 'C:\\\\x', true)"), "throws -2147352573");
  DestroyWindow(w);
}

TEST_F(ApplicationPackagingTest, ManifestIconAndPackageOfAnExecutable) {
  const std::string exe = dir_ + "/app";
  ASSERT_TRUE(qorhs::testing::PlaceProgramCopy(QORHS_BINARY_PATH, exe));
  const std::string manifest = "<assembly manifestVersion=\"1.0\"/>";
  std::ofstream(dir_ + "/app.manifest", std::ios::binary) << manifest;
  std::ofstream(dir_ + "/icon.png", std::ios::binary) << "not an icon";
  WritePackage(dir_ + "/content.pkg", QORPKG_TAGGED, "\\index.html");
  HWND w = Open(kPage);
  ASSERT_NE(w, nullptr);
  auto manifestOf = [&]() -> std::string {
    HMODULE m = LoadLibraryExA(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (m == nullptr) return "<no module>";
    std::string out = "<none>";
    if (HRSRC r = FindResourceA(m, MAKEINTRESOURCEA(1), RT_MANIFEST)) {
      out.assign(static_cast<const char*>(LockResource(LoadResource(m, r))), SizeofResource(m, r));
    }
    FreeLibrary(m);
    return out;
  };
  EXPECT_EQ(Ev(w, "external.QORHSEmbedManifest('C:" + exe + "', 'C:" + dir_ + "/app.manifest', true)"), "0");
  EXPECT_EQ(manifestOf(), manifest);
  EXPECT_EQ(Ev(w, "external.QORHSEmbedManifest('C:" + exe + "', '<m/>', false)"), "0");
  EXPECT_EQ(manifestOf(), "<m/>");
  // A manifest file that cannot be read removes the manifest.
  EXPECT_EQ(Ev(w, "external.QORHSEmbedManifest('C:" + exe + "', 'C:" + dir_ + "/missing.manifest', true)"), "0");
  EXPECT_EQ(manifestOf(), "<none>");
  // Icons come from ".ico" or ".exe" files only.
  EXPECT_EQ(Ev(w, "external.QORHSChangeIcon('C:" + exe + "', 'C:" + dir_ + "/icon.png')"), "2");
  EXPECT_EQ(Ev(w, "external.QORHSChangeIcon('C:" + exe + "', 'C:" QORHS_ICON_PATH "')"), "0");
  // The signed copy carries the package, which opens.
  EXPECT_EQ(Ev(w, "external.QORHSEmbedPackage('C:" + exe + "', 'C:" + dir_ + "/content.pkg', 0)"), "0");
  QORPackageFile* attached = QORHSGetEmbededPackage(exe.c_str(), nullptr);
  ASSERT_NE(attached, nullptr);
  EXPECT_EQ(attached->header.itemCount, 1);
  QORPackageFile::Delete(attached);
  EXPECT_EQ(Ev(w, "external.QORHSEmbedPackage('C:" + dir_ + "/nothing', 'C:" + dir_ + "/content.pkg', 0)"), "2");
  DestroyWindow(w);
}

// A record from another instance whose texts fill their fields without a
// terminator: each text is cut at its field and none runs into the next.
TEST(IdentityRecord, TextsAreCutAtTheirFields) {
  std::vector<BYTE> record(kQORIdentityRecordSize, 'A');
  JSARRAY list;
  ASSERT_TRUE(QORHSIdentityToList(record.data(), record.size(), &list));
  ASSERT_EQ(QORArgListCount(&list), 10);
  const struct {
    LONG index;
    UINT length;
  } texts[] = {{1, 1024}, {2, 512}, {3, 513}, {7, 64}, {8, 260}, {9, 65}};
  for (const auto& t : texts) {
    const VARIANT* v = QORArgListAt(&list, t.index);
    ASSERT_EQ(v->vt, VT_BSTR) << t.index;
    EXPECT_EQ(SysStringLen(v->bstrVal), t.length) << t.index;
  }
  EXPECT_EQ(QORArgListAt(&list, 0)->vt == VT_BSTR, false);
  JSARRAY none;
  EXPECT_FALSE(QORHSIdentityToList(record.data(), record.size() - 1, &none));
  EXPECT_EQ(QORArgListCount(&none), 0);
}

// ---- instance identity within one process ----

class InstanceIdentityTest : public ApplicationGroupTest {
 protected:
  void SetUp() override {
    ApplicationGroupTest::SetUp();
    QORCopyText(ApplicationSettings()->name, sizeof ApplicationSettings()->name, "Hello");
    QORCopyText(ApplicationSettings()->version, sizeof ApplicationSettings()->version, "1.0.0 en-US");
    ApplicationSettings()->id = 7;
    ApplicationSettings()->publisherId = 3;
    QORCopyText(QORHSProcess()->executablePath, sizeof QORHSProcess()->executablePath, "C:\\apps\\hello");
    id_ = "test-" + std::to_string(GetCurrentProcessId());
  }
  void TearDown() override {
    QORHSReleaseInstanceId();
    ApplicationGroupTest::TearDown();
  }
  std::string Title() const {
    char title[512] = {};
    GetWindowTextA(main_, title, sizeof title);
    return title;
  }
  std::string Text() const {
    return "QORHS Instance Name: \"" + id_ + "\", QORHS GUID: \"{3D1F6A52-9C0E-4a7b-8E21-5B6C7D8E9F01}\"";
  }
  std::string id_;
};

TEST_F(InstanceIdentityTest, InstanceHandlesAreAKindOfTheirOwn) {
  HWND w = Open(kPage);
  ASSERT_NE(w, nullptr);
  RunAndRead(w, Wide("window.id = '" + id_ + "';"));
  ASSERT_EQ(Ev(w, "(window.own = new VBArray(external.QORHSCreateID(id)).toArray())[0]"), "0");
  CQORDispatchEx* file =
      QORCreateHandleObject(nullptr, 0, kQORHandleKindFileRecord, 0, 91, SharedHandle<DispatchMemberTable>());
  ASSERT_NE(file, nullptr);
  SetGlobal(w, u"fileRecord", file);
  file->Release();
  EXPECT_EQ(Ev(w, "new VBArray(external.QORGetIdInfo(own[1])).toArray()[1] + ',' +"
                  " new VBArray(external.QORGetIdInfo(fileRecord)).toArray()[1]"),
            "28,20");
  // A file record is no instance handle: the id stays held through its use and its end.
  EXPECT_EQ(Ev(w, "external.QORHSCloseID(fileRecord)"), "2");
  EXPECT_EQ(Ev(w, "A(external.QORHSSendMessage(fileRecord, 1, 'x', 1000, 1))"), "2");
  EXPECT_EQ(Ev(w, "A(fileRecord.Close())"), "0");
  EXPECT_TRUE(QORHSInstanceIdHeld());
  EXPECT_EQ(Ev(w, "external.QORHSCloseID(own[1])"), "0");
  EXPECT_FALSE(QORHSInstanceIdHeld());
  DestroyWindow(w);
}

TEST_F(InstanceIdentityTest, ClaimFindSendAndGiveUpAnId) {
  HWND w = Open(kPage);
  ASSERT_NE(w, nullptr);
  RunAndRead(w, Wide("window.id = '" + id_ +
                     "'; window.calls = 0; external.QOROnQORHSMessage = function (n, m) { calls++; return n == 1 ? 5 : m + '-ok'; };"));
  EXPECT_EQ(Ev(w, "(window.own = new VBArray(external.QORHSCreateID(id)).toArray()).length + ':' + own[0]"), "2:0");
  EXPECT_TRUE(QORHSInstanceIdHeld());
  EXPECT_EQ(Title(), Text());
  EXPECT_NE(LinesWith("QORHSCreateId: [OK] - QORHSID: \"" + Text() + "\""), "");
  // One id at a time; nothing is logged for the second claim.
  const size_t lines = lines_.size();
  EXPECT_EQ(Ev(w, "A(external.QORHSCreateID('other'))"), "2");
  EXPECT_EQ(lines_.size(), lines);
  // The own id finds the own main window and answers the own identity, with
  // the version name that the version text gave at start.
  char version[] = "1.0.0 en-US Beta 3";
  SelectApplicationLanguageFrom(version, "Hello");
  EXPECT_EQ(Ev(w, "(window.found = new VBArray(external.QORHSGetID(id, 0)).toArray()).slice(2).join('|')"),
            "7|Hello|1.0.0 en-US|Beta 3|3|0|0|3.7.132|C:\\apps\\hello|2.5.0");
  ResetApplicationLanguage();
  EXPECT_EQ(Ev(w, "found[0]"), "0");
  // Commands: a number and a text from the handler; -1 is never sent.
  EXPECT_EQ(Ev(w, "A(external.QORHSSendMessage(found[1], 1, 'x', 1000, 1))"), "0,5");
  EXPECT_EQ(Ev(w, "A(external.QORHSSendMessage(own[1], 2, 'ab', 1000, 1))"), "0,ab-ok");
  EXPECT_EQ(Ev(w, "calls"), "2");
  // Without the wait bit the sender marks the block done itself; a target on
  // this thread has answered before the notification returns.
  EXPECT_EQ(Ev(w, "A(external.QORHSSendMessage(found[1], 1, 'x', 1000, 0))"), "0,5");
  EXPECT_EQ(Ev(w, "calls"), "3");
  EXPECT_EQ(Ev(w, "A(external.QORHSSendMessage(found[1], -1, 'x', 1000, 1))"), "2");
  EXPECT_NE(LinesWith("QORHSSendMessage: [INVALID] Command Id"), "");
  EXPECT_EQ(Ev(w, "A(external.QORHSSendMessage(external, 1, 'x', 1000, 1))"), "2");
  // A text longer than the buffer is refused.
  EXPECT_EQ(Ev(w, "A(external.QORHSSendMessage(own[1], 2, new Array(70000).join('y'), 1000, 1))"), "2");
  // Handles of another kind, or no handle, leave the id held.
  CQORDispatchEx* other =
      QORCreateHandleObject(nullptr, 0, kQORHandleKindProfiler, 1, 77, SharedHandle<DispatchMemberTable>());
  ASSERT_NE(other, nullptr);
  SetGlobal(w, u"otherHandle", other);
  other->Release();
  EXPECT_EQ(Ev(w, "external.QORHSCloseID(otherHandle)"), "2");
  EXPECT_EQ(Ev(w, "external.QORHSCloseID(5)"), "2");
  EXPECT_TRUE(QORHSInstanceIdHeld());
  // Closing the handle of a found instance gives the own id up too: the
  // title goes back and the id can be claimed again.
  EXPECT_EQ(Ev(w, "external.QORHSCloseID(found[1])"), "0");
  EXPECT_EQ(Ev(w, "external.QORHSCloseID(found[1])"), "2");
  EXPECT_FALSE(QORHSInstanceIdHeld());
  EXPECT_EQ(Title(), "QORHS Main Window");
  EXPECT_NE(LinesWith("QORHSCloseId: [CLOSED] - QORHSID: \"" + Text() + "\""), "");
  EXPECT_EQ(Ev(w, "A(external.QORHSGetID(id, 0))"), "2");
  // The own handle still closes.
  EXPECT_EQ(Ev(w, "external.QORHSCloseID(own[1])"), "0");
  EXPECT_FALSE(QORHSInstanceIdHeld());
  EXPECT_EQ(Ev(w, "new VBArray(external.QORHSCreateID(id)).toArray()[0]"), "0");
  // The main window's end gives the id up.
  ASSERT_TRUE(QORHSInstanceIdHeld());
  DestroyWindow(main_);
  EXPECT_FALSE(QORHSInstanceIdHeld());
  EXPECT_EQ(Ev(w, "A(external.QORHSGetID(id, 0))"), "2");
  DestroyWindow(w);
}

}  // namespace
