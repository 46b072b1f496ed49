// The main window of the container: its destruction ends the main loop.
#include "ui/window_procs.h"

#include "core/diag.h"
#include "core/log.h"
#include "core/msgloop.h"
#include "script/return_data.h"
#include "services/sockhelp.h"
#include "startup/globals.h"
#include "startup/settings.h"
#include "startup/skinrecord.h"
#include "ui/container_record.h"
#include "ui/desktop_appbar.h"
#include "ui/menu_records.h"
#include "ui/menu_window.h"
#include "ui/registered_messages.h"
#include "ui/router_standard.h"
#include "ui/window_events.h"
#include "ui/window_framework.h"
#include "ui/window_records.h"
#include "ui/window_state.h"

#include <plat/boxes.h>
#include <plat/dialog.h>
#include <plat/errors.h>
#include <plat/shellapi.h>
#include <plat/stdctl.h>
#include <plat/testing/shell.h>
#include <plat/testing/user.h>
#include <plat/thread.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/eventually.h"
#include "testing/test_dir.h"
#include <plat/user.h>

namespace {

constexpr UINT kProbe = WM_USER + 71;

// On kProbe, posted behind the close message: the quit must already be
// pending, else the probe ends the loop with code 77 (the test then fails
// instead of hanging).
LRESULT ProbeProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == kProbe) {
    MSG m;
    if (!PeekMessageA(&m, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE)) PostQuitMessage(77);
    return 0;
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

HWND MakeWindow(const char* className, WNDPROC proc) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = proc;
  wc.lpszClassName = className;
  RegisterClassExA(&wc);
  return CreateWindowExA(0, className, "", WS_POPUP, -1024, -1024, 10, 10, nullptr, nullptr, nullptr, nullptr);
}

class MainWindowTest : public ::testing::Test {
 protected:
  void TearDown() override {
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
    }
    QORSetProcessState(0);
    QORSetMainWindow(nullptr);
  }
};

TEST_F(MainWindowTest, ClosingTheMarkedMainWindowEndsTheMainLoop) {
  HWND main = MakeWindow("QORHS Main Window Test", QORHSMainWindowProc);
  HWND probe = MakeWindow("QORHS Probe Window Test", ProbeProc);
  ASSERT_NE(main, nullptr);
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(QORGetMainWindow(), main);
  // As the main container does when it closes.
  PostMessageA(main, QORMessageId(QORMsg::DestroyWnd), 0, 0);
  PostMessageA(probe, kProbe, 0, 0);
  EXPECT_EQ(RunWindowMessageLoop(main, nullptr), 1);
  EXPECT_FALSE(IsWindow(main));
  EXPECT_EQ(QORGetMainWindow(), nullptr);
  EXPECT_EQ(QORGetProcessState(), 0x80000000u);
  // The loop passes the quit on for an enclosing loop, with code 0.
  MSG m;
  ASSERT_TRUE(PeekMessageA(&m, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  EXPECT_EQ(m.wParam, 0u);
  DestroyWindow(probe);
}

TEST_F(MainWindowTest, AnUnmarkedMainWindowPostsNoQuit) {
  HWND main = MakeWindow("QORHS Main Window Test", QORHSMainWindowProc);
  ASSERT_NE(main, nullptr);
  EXPECT_TRUE(DestroyWindow(main));
  MSG m;
  EXPECT_FALSE(PeekMessageA(&m, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE));
  EXPECT_EQ(QORGetProcessState(), 0x80000000u);
}

// The main and menu window procedures run the common first step for every
// message and answer 1 for a message it handled.
std::vector<std::pair<HWND, UINT>> g_preprocessed;
constexpr UINT kTakenByPreprocess = WM_USER + 72;
LONG RecordPreprocess(LPARAM, HWND window, UINT msg) {
  g_preprocessed.emplace_back(window, msg);
  return msg == kTakenByPreprocess ? 1 : 0;
}

TEST_F(MainWindowTest, MainAndMenuWindowsRunTheCommonFirstStep) {
  QORRegisterWindowClasses(nullptr, nullptr, nullptr);
  QORWindowSkinProcs procs;
  procs.preprocess = RecordPreprocess;
  QORSetWindowSkinProcs(procs);
  g_preprocessed.clear();
  HWND main = MakeWindow("QORHS Main Window First Step", QORHSMainWindowProc);
  ASSERT_NE(main, nullptr);
  // Created with its base window and its tooltip window's frame styles.
  EXPECT_NE(std::find(g_preprocessed.begin(), g_preprocessed.end(), std::make_pair(main, static_cast<UINT>(WM_CREATE))),
            g_preprocessed.end());
  EXPECT_TRUE(GetWindowBaseWindow(main).HasObject());
  EXPECT_NE(GetWindowLongPtrA(main, GWL_STYLE) & 0x00080000, 0);  // WS_SYSMENU
  EXPECT_EQ(SendMessageA(main, kTakenByPreprocess, 0, 0), 1);
  HWND menu = CreateWindowExA(0, "QORHS Menu Window", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(menu, nullptr);
  EXPECT_NE(std::find(g_preprocessed.begin(), g_preprocessed.end(), std::make_pair(menu, static_cast<UINT>(WM_CREATE))),
            g_preprocessed.end());
  EXPECT_EQ(SendMessageA(menu, kTakenByPreprocess, 0, 0), 1);
  QORSetWindowSkinProcs(QORWindowSkinProcs{});
  DestroyWindow(menu);
  DestroyWindow(main);
}

// ---- events of the main window and the shared procedure ----

struct RaisedEvent {
  HWND target;
  std::u16string name;
  std::vector<std::string> args;
  DWORD flags;
};
std::vector<RaisedEvent> g_raised;

std::string ArgText(const VARIANT* v) {
  if (v->vt == VT_UI4) return std::to_string(v->ulVal);
  if (v->vt == VT_I4) return std::to_string(v->lVal);
  if (v->vt == VT_BSTR) {
    std::string out;
    for (const WCHAR* p = v->bstrVal; p && *p; ++p) out += static_cast<char>(*p);
    return out;
  }
  return "?";
}

LONG RecordEvent(HWND target, const WCHAR* name, JSARRAY* args, VARIANT*, DWORD flags) {
  RaisedEvent e{target, name, {}, flags};
  for (LONG i = 0; args != nullptr && i < QORArgListCount(args); ++i) e.args.push_back(ArgText(QORArgListAt(args, i)));
  g_raised.push_back(e);
  return 0;
}

int g_hotKeys = 0;
LRESULT CountHotKey(HWND, WPARAM, LPARAM) {
  ++g_hotKeys;
  return 0;
}

// A main window and an application window with a browser container whose
// events the fake delivery records.
class WindowEvents : public MainWindowTest {
 protected:
  void SetUp() override {
    g_raised.clear();
    previous_ = QORSetWindowEventProc(RecordEvent);
    main_ = MakeWindow("QORHS Main Window Test", QORHSMainWindowProc);
    app_ = MakeWindow("WindowEventsApp", CommonWindowProc);
    ASSERT_NE(main_, nullptr);
    ASSERT_NE(app_, nullptr);
    container_ = SharedHandle<QORBASECONTAINER>(new QORBASECONTAINER);
    container_->id = container_.GetRegistryId();
    container_->window = app_;
    container_->eventWindow = app_;
    QORSetWindowContainer(app_, container_, false);
    base_ = CreateBaseWindow(app_, "", "app", 0);
    ASSERT_TRUE(base_.HasObject());
    base_->container = container_;
    QORIBCSetMainContainerWindow(app_);
  }
  void TearDown() override {
    QORIBCSetMainContainerWindow(nullptr);
    base_.Release();
    if (IsWindow(app_)) {
      QORRemoveWindowContainer(app_);
      DestroyWindow(app_);
    }
    container_.Release();
    if (IsWindow(main_)) DestroyWindow(main_);
    QORSetWindowEventProc(previous_);
    MainWindowTest::TearDown();
  }
  std::vector<std::string> Args(size_t i) const { return i < g_raised.size() ? g_raised[i].args : std::vector<std::string>{}; }

  QORWindowEventProc previous_ = nullptr;
  HWND main_ = nullptr;
  HWND app_ = nullptr;
  SharedHandle<QORBASECONTAINER> container_;
  SharedHandle<QORBASEWINDOW> base_;
};

// The application-wide registered messages become events of the application window.
TEST_F(WindowEvents, MainWindowTurnsApplicationMessagesIntoEvents) {
  const struct {
    QORMsg message;
    WPARAM wParam;
    LPARAM lParam;
    const char16_t* event;
    std::vector<std::string> args;
    DWORD flags;
  } kCases[] = {
      {QORMsg::MicAccessDenied, 0, 5, u"QOROnMicrophoneAccessDenied", {"5"}, QOREVENT_ASYNC},
      {QORMsg::LastSessionNotClosed, 0, 0, u"QOROnQORHSLastSessionNotProperlyClosed", {"0"}, QOREVENT_ASYNC},
      {QORMsg::SystemBroadcast, 0xFFFFFFFFu, 7, u"QOROnQORHSBroadcastNotification", {"4294967295", "7"},
       QOREVENT_QUEUED},
  };
  for (const auto& k : kCases) {
    g_raised.clear();
    EXPECT_EQ(SendMessageA(main_, QORMessageId(k.message), k.wParam, k.lParam), 0);
    ASSERT_EQ(g_raised.size(), 1u) << QORMessageName(k.message);
    EXPECT_EQ(g_raised[0].target, app_);
    EXPECT_EQ(g_raised[0].name, k.event);
    EXPECT_EQ(g_raised[0].args, k.args);
    EXPECT_EQ(g_raised[0].flags, k.flags);
  }
  g_raised.clear();
  EXPECT_EQ(SendMessageA(main_, WM_CONTEXTMENU, 0, 0), 1);
  EXPECT_TRUE(g_raised.empty());
}

// Device arrivals and removals of interfaces and volumes raise their events;
// other device types raise none; every WM_DEVICECHANGE answers TRUE.
TEST_F(WindowEvents, DeviceChangesOfInterfacesAndVolumes) {
  struct {
    DEV_BROADCAST_HDR hdr;
    GUID guid;
    char name[16];
  } iface{};
  iface.hdr.dbch_size = sizeof iface;
  iface.hdr.dbch_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  std::snprintf(iface.name, sizeof iface.name, "usb-mic-1");
  EXPECT_EQ(SendMessageA(main_, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&iface)), 1);
  DEV_BROADCAST_VOLUME volume{sizeof(DEV_BROADCAST_VOLUME), DBT_DEVTYP_VOLUME, 0, 0x10, 2};
  EXPECT_EQ(SendMessageA(main_, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, reinterpret_cast<LPARAM>(&volume)), 1);
  // A port (type 3) and an unterminated name cut at the record's size.
  DEV_BROADCAST_HDR port{sizeof(DEV_BROADCAST_HDR), 3, 0};
  EXPECT_EQ(SendMessageA(main_, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&port)), 1);
  EXPECT_EQ(SendMessageA(main_, WM_DEVICECHANGE, 0x0007, 0), 1);
  std::memset(iface.name, 'x', sizeof iface.name);
  EXPECT_EQ(SendMessageA(main_, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&iface)), 1);
  ASSERT_EQ(g_raised.size(), 3u);
  EXPECT_EQ(g_raised[0].name, u"QOROnDeviceInsert");
  EXPECT_EQ(Args(0), (std::vector<std::string>{"0", "usb-mic-1"}));
  EXPECT_EQ(g_raised[1].name, u"QOROnDeviceRemove");
  EXPECT_EQ(Args(1), (std::vector<std::string>{"1", "16", "2"}));
  EXPECT_EQ(Args(2), (std::vector<std::string>{"0", std::string(16, 'x')}));
}

// A line another thread posts is written by the main window, on its thread.
TEST_F(WindowEvents, PostedLogLinesAreWrittenByTheMainWindow) {
  const std::string path = qorhs::testing::TestFile("posted.log");
  ASSERT_TRUE(LogOpen(LogGlobal(), path.c_str(), TRUE));
  std::thread poster([] { LogPost(LogGlobal(), "posted line %d", 5); });
  poster.join();
  MSG m;
  ASSERT_TRUE(PeekMessageA(&m, main_, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, QORMessageId(QORMsg::AsynchLog));
  DispatchMessageA(&m);
  LogClose(LogGlobal());
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("posted line 5"), std::string::npos) << text;
}

// The debug hot key reaches its owner only in an unsigned executable and with wParam 1.
TEST_F(WindowEvents, DebugHotKeyOnlyUnsigned) {
  g_hotKeys = 0;
  QORMessageHandler old = QORSetMessageHandler(QORMsg::HotKey, CountHotKey);
  SendMessageA(main_, QORMessageId(QORMsg::HotKey), 1, 0);
  SendMessageA(main_, QORMessageId(QORMsg::HotKey), 2, 0);
  // A signed executable.
  QORHSProcess()->signedBuild = TRUE;
  SendMessageA(main_, QORMessageId(QORMsg::HotKey), 1, 0);
  QORHSProcess()->signedBuild = FALSE;
  QORSetMessageHandler(QORMsg::HotKey, old);
  EXPECT_EQ(g_hotKeys, 1);
}

// Resuming from standby empties the host-address cache before the page hears
// of it; other power messages keep it.
TEST_F(WindowEvents, ResumeClearsTheHostAddressCache) {
  ClearHostIPCache();
  ASSERT_NE(GetHostIP(nullptr, "localhost", true), 0xFFFFFFFFu);
  ASSERT_GT(HostIPCacheSize(), 0u);
  SendMessageA(main_, WM_POWERBROADCAST, 0x0004 /* PBT_APMSUSPEND */, 0);
  EXPECT_GT(HostIPCacheSize(), 0u);
  EXPECT_TRUE(g_raised.empty());
  SendMessageA(main_, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0);
  EXPECT_EQ(HostIPCacheSize(), 0u);
  ASSERT_EQ(g_raised.size(), 1u);
  EXPECT_EQ(g_raised[0].name, u"QOROnSystemResume");
}

// The debug output window the diagnostics name, and the lines it was posted.
HWND g_diagnosticsWindow = nullptr;
int g_diagnosticsLines = 0;
HWND DiagnosticsWindow() { return g_diagnosticsWindow; }
LRESULT DiagnosticsLineProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_USER) {
    ++g_diagnosticsLines;
    HeapFree(GetProcessHeap(), 0, reinterpret_cast<void*>(lParam));
    return 0;
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

// The main window's timers: the diagnostics lines reach the debug output
// window while the main window lives, and not after; the heap-recycle timer
// runs with the period of the settings.
TEST_F(WindowEvents, MainWindowTimersPostDiagnosticsAndRecycle) {
  g_diagnosticsLines = 0;
  g_diagnosticsWindow = MakeWindow("DiagnosticsLinesTest", DiagnosticsLineProc);
  ASSERT_NE(g_diagnosticsWindow, nullptr);
  QORDiagnosticsSources sources{};
  sources.debugWindow = DiagnosticsWindow;
  const QORDiagnosticsSources oldSources = QORSetDiagnosticsSources(sources);
  auto pump = [] {
    MSG m;
    if (GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
  };
  EXPECT_TRUE(qorhs::testing::StepUntil([] { return g_diagnosticsLines > 0; }, pump));

  // A main window made with a recycle period gets its timer 220.
  DestroyWindow(main_);
  const LONG oldRecycle = ApplicationSettings()->memoryRecycleInterval;
  ApplicationSettings()->memoryRecycleInterval = 20;
  main_ = MakeWindow("QORHS Main Window Test", QORHSMainWindowProc);
  ApplicationSettings()->memoryRecycleInterval = oldRecycle;
  ASSERT_NE(main_, nullptr);
  bool recycled = false;
  EXPECT_TRUE(qorhs::testing::StepUntil([&] { return recycled; }, [&] {
    MSG m;
    if (GetMessageA(&m, nullptr, 0, 0) <= 0) return;
    if (m.hwnd == main_ && m.message == WM_TIMER && m.wParam == 220) recycled = true;
    DispatchMessageA(&m);
  }));
  DestroyWindow(main_);
  // No main window: its diagnostics timer is gone with it.
  MSG m;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
  g_diagnosticsLines = 0;
  Sleep(250);
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
  EXPECT_EQ(g_diagnosticsLines, 0);
  QORSetDiagnosticsSources(oldSources);
  DestroyWindow(g_diagnosticsWindow);
  g_diagnosticsWindow = nullptr;
}

// What the skin layer's share of the shared procedure was given.
std::vector<UINT> g_skinInput;
int RecordSkinInput(HWND, UINT msg, WPARAM) {
  g_skinInput.push_back(msg);
  return 0;
}
LPARAM g_tipAsked = 0;
bool AnswerTip(HWND, LPARAM info) {
  g_tipAsked = info;
  return info == 7;
}

// Clicks while user input is disabled beep and reach nothing: no skin
// input, no press point, no event; once enabled they go through.
TEST_F(WindowEvents, ClicksWhileInputIsDisabledOnlyBeep) {
  g_skinInput.clear();
  QORWindowSkinProcs procs;
  procs.mouseInput = RecordSkinInput;
  QORSetWindowSkinProcs(procs);
  SetCursorPos(40, 50);
  SetPropA(app_, "QORDISABLEUSERINPUT", reinterpret_cast<HANDLE>(1));
  const LONG beeps = plat::testing::MessageBeepCount();
  for (UINT msg : {WM_LBUTTONDOWN, WM_NCLBUTTONDOWN, WM_LBUTTONUP, WM_NCLBUTTONUP, WM_LBUTTONDBLCLK,
                   WM_NCLBUTTONDBLCLK, WM_RBUTTONDOWN, WM_NCRBUTTONDOWN})
    EXPECT_EQ(SendMessageA(app_, msg, 0, 0), 0) << msg;
  EXPECT_EQ(plat::testing::MessageBeepCount(), beeps + 8);
  EXPECT_EQ(plat::testing::LastMessageBeep(), static_cast<UINT>(MB_ICONASTERISK));
  EXPECT_TRUE(g_skinInput.empty());
  EXPECT_TRUE(g_raised.empty());
  EXPECT_EQ(base_->pressPoint.x, -1);

  RemovePropA(app_, "QORDISABLEUSERINPUT");
  SendMessageA(app_, WM_LBUTTONDOWN, 0, 0);
  SendMessageA(app_, WM_LBUTTONUP, 0, 0);
  SendMessageA(app_, WM_RBUTTONDOWN, 0, 0);
  SendMessageA(app_, WM_LBUTTONDBLCLK, 0, 0);
  EXPECT_EQ(plat::testing::MessageBeepCount(), beeps + 8);
  EXPECT_EQ(g_skinInput, (std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONUP}));
  EXPECT_EQ(base_->pressPoint.x, 40);
  EXPECT_EQ(base_->pressPoint.y, 50);
  EXPECT_EQ(base_->rightPressPoint.x, 40);
  ASSERT_EQ(g_raised.size(), 1u);
  EXPECT_EQ(g_raised[0].name, u"QOROnWindowDblClick");
  EXPECT_EQ(g_raised[0].flags, QOREVENT_ANSWER);
  QORSetWindowSkinProcs(QORWindowSkinProcs());
}

// The skin's caption buttons hear hit tests, focus changes and timers; the
// window's tooltip gets the tip text of the skin's layers; without the skin
// layer the messages take their default path.
TEST_F(WindowEvents, TheSkinLayerHearsItsMessages) {
  g_skinInput.clear();
  g_tipAsked = 0;
  QORWindowSkinProcs procs;
  procs.mouseInput = RecordSkinInput;
  procs.tipText = AnswerTip;
  QORSetWindowSkinProcs(procs);
  SendMessageA(app_, WM_NCHITTEST, 0, 0);
  SendMessageA(app_, WM_KILLFOCUS, 0, 0);
  SendMessageA(app_, WM_SETFOCUS, 0, 0);
  SendMessageA(app_, WM_TIMER, 60, 0);
  EXPECT_EQ(g_skinInput, (std::vector<UINT>{WM_NCHITTEST, WM_KILLFOCUS, WM_SETFOCUS, WM_TIMER}));
  EXPECT_EQ(SendMessageA(app_, WM_NOTIFY, 0, 7), 0);
  EXPECT_EQ(g_tipAsked, 7);
  QORSetWindowSkinProcs(QORWindowSkinProcs());
  g_skinInput.clear();
  SendMessageA(app_, WM_TIMER, 60, 0);
  EXPECT_TRUE(g_skinInput.empty());
}

// Focus and blur reach the page; a busy window keeps the focus away without
// an event; a "NOACTIVATE" window refuses caption activation.
TEST_F(WindowEvents, FocusBlurAndCaptionActivation) {
  EXPECT_EQ(SendMessageA(app_, WM_SETFOCUS, 0, 0), 1);
  EXPECT_EQ(SendMessageA(app_, WM_KILLFOCUS, 0, 0), 1);
  ASSERT_EQ(g_raised.size(), 2u);
  EXPECT_EQ(g_raised[0].name, u"QOROnWindowFocus");
  EXPECT_EQ(g_raised[0].flags, QOREVENT_ANSWER);
  EXPECT_EQ(g_raised[1].name, u"QOROnWindowBlur");
  g_raised.clear();
  WindowBusyStateChange(app_, QORBUSY_BEGIN | QORBUSY_WAIT);
  EXPECT_EQ(SendMessageA(app_, WM_SETFOCUS, 0, 0), 0);
  WindowBusyStateChange(app_, QORBUSY_END | QORBUSY_WAIT);
  EXPECT_TRUE(g_raised.empty());

  EXPECT_EQ(SendMessageA(app_, WM_NCACTIVATE, TRUE, 0), 1);
  SetPropA(app_, "NOACTIVATE", reinterpret_cast<HANDLE>(1));
  EXPECT_EQ(SendMessageA(app_, WM_NCACTIVATE, TRUE, 0), 0);
  RemovePropA(app_, "NOACTIVATE");
}

std::vector<HWND> g_drags;
void RecordDrag(HWND top) { g_drags.push_back(top); }

// A press held and moved beyond the drag distance moves the window; a short
// move, a released button, a fixed window or a press on a skin layer do not.
TEST_F(WindowEvents, PressAndMoveDragsTheWindow) {
  g_drags.clear();
  const QORStartWindowDragProc old = QORSetStartWindowDragProc(RecordDrag);
  auto press = [&](int x, int y) {
    SetCursorPos(x, y);
    SendMessageA(app_, WM_LBUTTONDOWN, MK_LBUTTON, 0);
  };
  auto move = [&](int x, int y) {
    SetCursorPos(x, y);
    SendMessageA(app_, WM_MOUSEMOVE, MK_LBUTTON, 0);
  };
  plat::testing::SetKeyDown(VK_LBUTTON, true);
  press(100, 100);
  move(101, 101);  // within the drag distance
  EXPECT_TRUE(g_drags.empty());
  move(120, 100);
  ASSERT_EQ(g_drags.size(), 1u);
  EXPECT_EQ(g_drags[0], app_);
  move(140, 100);  // the press was used
  EXPECT_EQ(g_drags.size(), 1u);

  base_->windowFlags |= QORWF_NOMOVESIZE;
  press(100, 100);
  move(140, 100);
  base_->windowFlags &= ~QORWF_NOMOVESIZE;
  base_->skin->hotLayer = 0;
  press(100, 100);
  move(140, 100);
  base_->skin->hotLayer = -1;
  plat::testing::SetKeyDown(VK_LBUTTON, false);
  press(100, 100);
  move(140, 100);
  EXPECT_EQ(g_drags.size(), 1u);
  QORSetStartWindowDragProc(old);
}

// The drag start of the window layer runs the move loop from the cursor: the
// window follows the mouse until the button is released.
TEST_F(WindowEvents, StartWindowDragRunsTheMoveLoop) {
  QORSetStartWindowDragProc(nullptr);
  SetWindowPos(app_, nullptr, 100, 100, 200, 150, SWP_NOZORDER | SWP_NOACTIVATE | SWP_SHOWWINDOW);
  plat::testing::MouseMove(110, 105);
  plat::testing::MouseButton(VK_LBUTTON, true);
  plat::testing::PumpUntilIdle();
  // While the loop waits: the mouse moves by (30, 20), then the button goes up.
  int step = 0;
  plat::testing::IdleHook hook(GetCurrentThreadId(), [&](int) {
    if (step++ == 0) {
      plat::testing::MouseMove(140, 125);
    } else if (step == 2) {
      plat::testing::MouseButton(VK_LBUTTON, false);
    } else {
      PostMessageA(app_, WM_CANCELMODE, 0, 0);  // the loop went on: end it
    }
  });
  StartWindowDrag(app_);
  EXPECT_EQ(step, 2);
  RECT after{};
  GetWindowRect(app_, &after);
  EXPECT_EQ(after.left, 130);
  EXPECT_EQ(after.top, 120);
  EXPECT_EQ(GetCapture(), nullptr);
  plat::testing::MouseButton(VK_LBUTTON, false);
  plat::testing::PumpUntilIdle();
  plat::testing::MouseMove(0, 0);
  plat::testing::PumpUntilIdle();
}

// The frame cell the fake skin layer finds: every side sizable, grip 5.
int g_frameCell = -1;
int FakeFrameGrid(QORBASESKIN*, HWND, POINT, DWORD* sides, LONG* grip) {
  *sides = 15;
  *grip = 5;
  return g_frameCell;
}

// Hit tests of a skinned window: the layer under the cursor names the part
// by its command code; else the frame decides, within an app bar's own edge;
// a fixed window is hit nowhere.
TEST_F(WindowEvents, SkinnedHitTests) {
  const QORFrameGridProc oldGrid = QORSetFrameGridProc(FakeFrameGrid);
  SetWindowPos(app_, nullptr, 100, 100, 200, 150, SWP_NOZORDER | SWP_NOACTIVATE);
  QORBASESKIN* skin = base_->skin.get();
  skin->layers[2].hitAction = 0xBu << 28;
  skin->layers[3].hitAction = 0x8u << 28;
  skin->layers[4].hitAction = 0;
  const struct {
    LONG hotLayer;
    DWORD flags;
    LRESULT expected;
  } kLayerCases[] = {
      {2, 0, HTCAPTION},       {2, QORWF_NOMOVESIZE, HTNOWHERE}, {3, 0, HTBOTTOMRIGHT},
      {3, QORWF_NOMOVESIZE, HTBOTTOMRIGHT},
      {4, 0, HTNOWHERE},  // no hit kind: the default (the platform answers nowhere off-client)
  };
  SetCursorPos(50, 50);  // outside the window: the default says HTNOWHERE
  for (const auto& c : kLayerCases) {
    skin->hotLayer = c.hotLayer;
    base_->windowFlags = c.flags;
    EXPECT_EQ(SendMessageA(app_, WM_NCHITTEST, 0, 0), c.expected) << c.hotLayer << " " << c.flags;
  }
  skin->hotLayer = -1;
  base_->windowFlags = 0;
  // The right edge of the frame (cell 6), then a corner (cell 9).
  SetCursorPos(298, 170);
  g_frameCell = 6;
  EXPECT_EQ(SendMessageA(app_, WM_NCHITTEST, 0, 0), HTRIGHT);
  base_->windowFlags = QORWF_NOMOVESIZE;
  EXPECT_EQ(SendMessageA(app_, WM_NCHITTEST, 0, 0), HTNOWHERE);
  base_->windowFlags = 0;
  // Docked on the left, a bar sizes only at its right edge.
  AppBarRecord* bar = AppBarRecordCreate();
  ASSERT_NE(bar, nullptr);
  bar->edge = ABE_LEFT;
  SetPropA(app_, kAppBarProperty, bar);
  base_->windowFlags = QORWF_NOMOVESIZE;
  EXPECT_EQ(SendMessageA(app_, WM_NCHITTEST, 0, 0), HTRIGHT);
  SetCursorPos(101, 170);
  g_frameCell = 4;
  EXPECT_EQ(SendMessageA(app_, WM_NCHITTEST, 0, 0), HTNOWHERE);
  bar->edge = ABE_RIGHT;
  EXPECT_EQ(SendMessageA(app_, WM_NCHITTEST, 0, 0), HTLEFT);
  RemovePropA(app_, kAppBarProperty);
  AppBarRecordFree(bar);
  base_->windowFlags = 0;
  g_frameCell = -1;
  QORSetFrameGridProc(oldGrid);
}

// A control reporting a state change (codes 1 and 8) is repainted; other
// notices leave it; the window's dialog code is that of its class.
TEST_F(WindowEvents, ControlNoticesRepaintTheControl) {
  HWND control = MakeWindow("ControlNoticeTest", DefWindowProcA);
  ASSERT_NE(control, nullptr);
  RECT r{};
  for (const auto& [code, repainted] : {std::pair{1, true}, std::pair{8, true}, std::pair{5, false}}) {
    ValidateRect(control, nullptr);
    SendMessageA(app_, WM_COMMAND, MAKELONG(100, code), reinterpret_cast<LPARAM>(control));
    EXPECT_EQ(GetUpdateRect(control, &r, FALSE) != FALSE, repainted) << code;
  }
  DestroyWindow(control);
  EXPECT_EQ(SendMessageA(app_, WM_GETDLGCODE, 0, 0), 0x4);
}

// A cancelled mode lets go of the mouse a control holds for its pressed look.
TEST_F(WindowEvents, CancelModeReleasesTheRecordedCapture) {
  SetCapture(app_);
  SetPropA(app_, "HWNDCAPTUREMOUSE", reinterpret_cast<HANDLE>(1));
  SendMessageA(app_, WM_CANCELMODE, 0, 0);
  EXPECT_EQ(GetCapture(), nullptr);
  EXPECT_EQ(GetPropA(app_, "HWNDCAPTUREMOUSE"), nullptr);
}

// The exit command and the end of the session end the main loop through the
// normal shutdown (the main window goes on its own thread).
TEST_F(WindowEvents, ExitCommandAndSessionEndCloseTheMainLoop) {
  for (UINT how : {0u, 1u}) {
    if (!IsWindow(main_)) {
      main_ = MakeWindow("QORHS Main Window Test", QORHSMainWindowProc);
      QORSetProcessState(0);
    }
    ASSERT_NE(main_, nullptr);
    if (how == 0) {
      PostMessageA(main_, WM_COMMAND, 1001, 0);
    } else {
      PostMessageA(main_, WM_QUERYENDSESSION, 0, 0);
    }
    EXPECT_EQ(RunWindowMessageLoop(main_, nullptr), 1);
    EXPECT_FALSE(IsWindow(main_));
    EXPECT_EQ(QORGetProcessState(), 0x80000000u);
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
    }
  }
}

// Losing the application window while the process runs closes the main window.
TEST_F(WindowEvents, LosingTheApplicationWindowEndsTheProcess) {
  QORRemoveWindowContainer(app_);
  DestroyWindow(app_);
  // On the main window's own thread it goes at once; the process then ends
  // through the main loop.
  MSG m;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
  EXPECT_FALSE(IsWindow(main_));
  EXPECT_EQ(QORGetProcessState(), 0x80000000u);
}

// Position, size and user sizing reach the container as events; sizing
// events always carry five arguments, the last "12345".
TEST_F(WindowEvents, MovingAndSizingEvents) {
  SendMessageA(app_, WM_MOVE, 0, static_cast<LPARAM>((20 << 16) | 10));
  SendMessageA(app_, WM_SIZE, 0, static_cast<LPARAM>((300 << 16) | 400));
  RECT r{1, 2, 401, 302};
  EXPECT_EQ(SendMessageA(app_, WM_SIZING, 8, reinterpret_cast<LPARAM>(&r)), 1);
  EXPECT_EQ(SendMessageA(app_, WM_SIZING, 8, reinterpret_cast<LPARAM>(&r)), 1);
  SendMessageA(app_, WM_EXITSIZEMOVE, 0, 0);
  ASSERT_EQ(g_raised.size(), 5u);
  EXPECT_EQ(g_raised[0].name, u"QOROnWindowMoved");
  EXPECT_EQ(Args(0), (std::vector<std::string>{"10", "20"}));
  EXPECT_EQ(g_raised[1].name, u"QOROnWindowSized");
  EXPECT_EQ(Args(1), (std::vector<std::string>{"400", "300", "0"}));
  EXPECT_EQ(g_raised[2].name, u"QOROnEnterUserWindowSizing");
  EXPECT_EQ(Args(2), (std::vector<std::string>{"401", "302"}));
  EXPECT_EQ(g_raised[3].name, u"QOROnWindowResizing");
  EXPECT_EQ(Args(3), (std::vector<std::string>{"1", "2", "401", "302", "12345"}));
  EXPECT_EQ(g_raised[4].name, u"QOROnLeaveUserWindowSizing");
  EXPECT_EQ(base_->sizing, 0u);
}

// A system command and the start of a user move or size close the open
// popup menu (hidden, and no longer the current one).
TEST_F(WindowEvents, SystemCommandsAndMoveStartCloseThePopupMenu) {
  QORRegisterWindowClasses(nullptr, nullptr, nullptr);
  base_->windowFlags = QORWF_NOCLOSE;
  for (const UINT msg : {static_cast<UINT>(WM_SYSCOMMAND), static_cast<UINT>(WM_ENTERSIZEMOVE)}) {
    MenuRecord* menu = MenuRecordCreate("popup", "", app_, -1, -1);
    ASSERT_NE(NewMenuWindow(menu), nullptr);
    MenuShowWindow(menu, true);
    MenuSetCurrentPopup(menu->menuWindow);
    const HWND window = menu->menuWindow;
    ASSERT_TRUE(IsWindowVisible(window));
    SendMessageA(app_, msg, msg == WM_SYSCOMMAND ? SC_CLOSE : 0, 0);
    EXPECT_FALSE(IsWindowVisible(window)) << msg;
    EXPECT_EQ(MenuCurrentPopup(), nullptr) << msg;
    MenuSetCurrentPopup(nullptr);
    MenuRecordFree(menu->id);
    if (IsWindow(window)) DestroyWindow(window);
  }
}

// A window marked "TOPMOST" goes above its siblings at every change of its
// z-order, whatever place was asked for, and a sibling raised later stays
// below it.
TEST_F(WindowEvents, TopMostWindowKeepsTheTop) {
  HWND other = MakeWindow("WindowEventsOther", DefWindowProcA);
  ASSERT_NE(other, nullptr);
  SetPropA(app_, "TOPMOST", reinterpret_cast<HANDLE>(1));
  SetWindowPos(app_, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  EXPECT_NE(GetWindowLongPtrA(app_, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
  SetWindowPos(other, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  // app_ lies above other in the z-order.
  bool above = false;
  for (HWND w = GetWindow(other, GW_HWNDPREV); w != nullptr && !above; w = GetWindow(w, GW_HWNDPREV))
    above = w == app_;
  EXPECT_TRUE(above);
  RemovePropA(app_, "TOPMOST");
  DestroyWindow(other);
}

// Erasing the background of a window without a skin: the system window
// colour once its page is complete; nothing before, nothing for a splash
// window, and the default answer for a window that paints by itself.
TEST_F(WindowEvents, BackgroundEraseFollowsThePageAndTheMarks) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = 4;
  info.bmiHeader.biHeight = -4;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  ASSERT_NE(bitmap, nullptr);
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, bitmap);
  const auto* pixel = static_cast<const uint32_t*>(bits);
  struct Case {
    const char* mark;
    bool complete;
    uint32_t colour;  // of the first pixel after the erase, from black
  } cases[] = {
      {nullptr, false, 0},
      {nullptr, true, 0xFFFFFFu},
      {"QORSPLASH", true, 0},
      {"PAINTING::DEFAULT", true, 0},
  };
  for (const Case& k : cases) {
    RECT all{0, 0, 4, 4};
    FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    if (k.complete) {
      container_->state.fetch_or(QORIBC_ANYDOCUMENTCOMPLETE);
    } else {
      container_->state.fetch_and(~QORIBC_ANYDOCUMENTCOMPLETE);
    }
    if (k.mark != nullptr) SetPropA(app_, k.mark, reinterpret_cast<HANDLE>(1));
    const LRESULT answer = SendMessageA(app_, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    if (k.mark != nullptr) RemovePropA(app_, k.mark);
    EXPECT_EQ(pixel[0] & 0xFFFFFFu, k.colour) << (k.mark ? k.mark : "") << k.complete;
    if (k.mark == nullptr || std::string(k.mark) == "QORSPLASH") {
      EXPECT_EQ(answer, 1);
    }
  }
  SelectObject(dc, old);
  DeleteDC(dc);
  DeleteObject(bitmap);
}

// The close and move rules of the window flags.
TEST_F(WindowEvents, CloseAndMoveRules) {
  // Without a skin, a window that may not be moved is hit nowhere.
  base_->windowFlags = QORWF_NOMOVESIZE | QORWF_NOCLOSE;
  EXPECT_EQ(SendMessageA(app_, WM_NCHITTEST, 0, 0), HTNOWHERE);
  EXPECT_EQ(SendMessageA(app_, WM_SYSCOMMAND, SC_CLOSE, 0), 1);
  EXPECT_EQ(SendMessageA(app_, WM_SYSCOMMAND, SC_MOVE, 0), 1);
  MSG m;
  EXPECT_FALSE(PeekMessageA(&m, app_, 0, 0, PM_NOREMOVE));
  EXPECT_TRUE(IsWindow(app_));
  // Close allowed: the close request is posted and destroys the window on its thread.
  base_->windowFlags = 0;
  SendMessageA(app_, WM_SYSCOMMAND, SC_CLOSE, 0);
  ASSERT_TRUE(PeekMessageA(&m, app_, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, QORMessageId(QORMsg::CloseWindow));
  QORIBCSetMainContainerWindow(nullptr);
  // The container window's own procedure drops its container at its end.
  QORRemoveWindowContainer(app_);
  DispatchMessageA(&m);
  // The closing went on: the destroy request follows on the window's thread.
  ASSERT_TRUE(PeekMessageA(&m, app_, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, QORMessageId(QORMsg::DestroyWnd));
  DispatchMessageA(&m);
  EXPECT_FALSE(IsWindow(app_));
}

// ---- window classes ----

int g_registerCalls = 0;
int g_failAt = -1;
DWORD g_failError = 0;
ATOM FakeRegistrar(const WNDCLASSEXA* wc) {
  if (g_registerCalls++ == g_failAt) {
    SetLastError(g_failError);
    return 0;
  }
  EXPECT_EQ(wc->cbClsExtra, 0);
  EXPECT_EQ(wc->cbWndExtra, 0);
  EXPECT_EQ(wc->hbrBackground, nullptr);
  EXPECT_EQ(wc->style, g_registerCalls == 1 ? CS_DBLCLKS : CS_DBLCLKS | CS_PARENTDC);
  return static_cast<ATOM>(0xC100 + g_registerCalls);
}

// ---- skin looks, limits, app bars, tips and focus ----

std::vector<std::string> g_stateSets;
LONG RecordStateSet(QORBASESKIN*, const char* name) {
  g_stateSets.push_back(name);
  return 1;
}
std::string g_maximizedLook;
bool AnswerLookName(HWND, bool maximized, std::string* name) {
  if (!maximized || g_maximizedLook.empty()) return false;
  *name = g_maximizedLook;
  return true;
}
std::vector<int> g_tipHides;
void RecordTipHide(int reason) { g_tipHides.push_back(reason); }
std::vector<HWND> g_forgotten;
void RecordForgotten(HWND window) { g_forgotten.push_back(window); }

// The event whose delivery answers "cancel" (empty: none).
std::u16string g_cancelled;
LONG RecordEventCancelling(HWND target, const WCHAR* name, JSARRAY* args, VARIANT* result, DWORD flags) {
  RecordEvent(target, name, args, result, flags);
  return g_cancelled == name ? QORANSWER_CANCEL : 0;
}

class WindowLooks : public WindowEvents {
 protected:
  void SetUp() override {
    WindowEvents::SetUp();
    g_stateSets.clear();
    g_tipHides.clear();
    g_forgotten.clear();
    g_maximizedLook.clear();
    g_cancelled.clear();
    QORSetWindowEventProc(RecordEventCancelling);
    QORWindowSkinProcs skin;
    skin.setStateSet = RecordStateSet;
    skin.forgetCreated = RecordForgotten;
    QORSetWindowSkinProcs(skin);
    QORWindowHostProcs host;
    host.lookName = AnswerLookName;
    host.hideTrackingTips = RecordTipHide;
    QORSetWindowHostProcs(host);
  }
  void TearDown() override {
    QORSetWindowSkinProcs(QORWindowSkinProcs());
    QORSetWindowHostProcs(QORWindowHostProcs());
    WindowEvents::TearDown();
  }
  void Place(int x, int y, int cx, int cy, UINT more = 0) {
    SetWindowPos(app_, nullptr, x, y, cx, cy, SWP_NOZORDER | SWP_NOACTIVATE | more);
  }
};

// A window filling the work area from an edge, zoomed or docked shows the
// maximised look; the container's name for it wins over "maximized"; a
// change that keeps the state switches nothing, a show always does.
TEST_F(WindowLooks, PlacesSwitchTheMaximisedAndNormalLooks) {
  Place(100, 100, 300, 200);
  EXPECT_TRUE(g_stateSets.empty());  // still normal
  Place(0, 0, 1920, 1040);
  Place(0, 0, 1920, 1040, SWP_NOMOVE);  // unchanged
  Place(10, 10, 1900, 1000);            // short of the work area
  g_maximizedLook = "wide";
  Place(0, 5, 1920, 1040);              // touches the left edge, reaches the far corner
  Place(200, 200, 300, 200, SWP_SHOWWINDOW);
  Place(200, 200, 300, 200, SWP_SHOWWINDOW);  // shown again: set again
  EXPECT_EQ(g_stateSets, (std::vector<std::string>{"maximized", "default", "wide", "default", "default"}));
  // The skin's maximum size replaces the work area.
  g_stateSets.clear();
  base_->skin->maxSize = POINT{800, 600};
  Place(0, 0, 800, 600);
  base_->skin->maxSize = POINT{-1, -1};
  Place(50, 50, 300, 200);
  // A docked bar counts as maximised wherever it is.
  AppBarRecord* bar = AppBarRecordCreate();
  ASSERT_NE(bar, nullptr);
  SetPropA(app_, kAppBarProperty, bar);
  Place(60, 60, 300, 200);
  RemovePropA(app_, kAppBarProperty);
  AppBarRecordFree(bar);
  EXPECT_EQ(g_stateSets, (std::vector<std::string>{"wide", "default", "wide"}));
}

// The size limits come from the skin where it sets them, else the work area;
// the tracking maximum stays within the system's; the least tracking size
// falls back to the frame's borders.
TEST_F(WindowLooks, MinMaxInfoFromTheSkin) {
  struct Case {
    const char* what;
    POINT maxSize, maxPosition, minTracking, maxTracking;
    MINMAXINFO expected;
  } cases[] = {
      {"nothing set", {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1},
       {{}, {1920, 1040}, {0, 0}, {30, 50}, {1000, 900}}},
      {"all set", {800, 600}, {10, 20}, {300, 200}, {900, 700},
       {{}, {800, 600}, {10, 20}, {300, 200}, {900, 700}}},
      {"tracking past the system's", {-1, 500}, {5, -1}, {-1, 40}, {99999, 99999},
       {{}, {1920, 500}, {5, 0}, {30, 40}, {GetSystemMetrics(SM_CXMAXTRACK), GetSystemMetrics(SM_CYMAXTRACK)}}},
  };
  QORBASESKIN* skin = base_->skin.get();
  skin->framePresent = 1;
  skin->frame.work.area = RECT{10, 30, 20, 20};
  for (const Case& c : cases) {
    skin->maxSize = c.maxSize;
    skin->maxPosition = c.maxPosition;
    skin->minTracking = c.minTracking;
    skin->maxTracking = c.maxTracking;
    MINMAXINFO mmi{};
    mmi.ptMaxTrackSize = POINT{1000, 900};
    EXPECT_EQ(SendMessageA(app_, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mmi)), 0) << c.what;
    EXPECT_EQ(mmi.ptMaxSize.x, c.expected.ptMaxSize.x) << c.what;
    EXPECT_EQ(mmi.ptMaxSize.y, c.expected.ptMaxSize.y) << c.what;
    EXPECT_EQ(mmi.ptMaxPosition.x, c.expected.ptMaxPosition.x) << c.what;
    EXPECT_EQ(mmi.ptMaxPosition.y, c.expected.ptMaxPosition.y) << c.what;
    EXPECT_EQ(mmi.ptMinTrackSize.x, c.expected.ptMinTrackSize.x) << c.what;
    EXPECT_EQ(mmi.ptMinTrackSize.y, c.expected.ptMinTrackSize.y) << c.what;
    EXPECT_EQ(mmi.ptMaxTrackSize.x, c.expected.ptMaxTrackSize.x) << c.what;
    EXPECT_EQ(mmi.ptMaxTrackSize.y, c.expected.ptMaxTrackSize.y) << c.what;
  }
}

// A docked window tells the shell of its activation and of each change of place.
TEST_F(WindowLooks, DockedWindowsTellTheShell) {
  plat::testing::ResetShellRecorders();
  AppBarRecord* bar = AppBarRecordCreate();
  ASSERT_NE(bar, nullptr);
  APPBARDATA d{};
  d.cbSize = sizeof d;
  d.hWnd = app_;
  ASSERT_TRUE(SHAppBarMessage(ABM_NEW, &d));
  // Not docked yet: the shell hears nothing.
  SendMessageA(app_, WM_ACTIVATE, WA_ACTIVE, 0);
  Place(10, 10, 100, 100);
  SetPropA(app_, kAppBarProperty, bar);
  SendMessageA(app_, WM_ACTIVATE, WA_ACTIVE, 0);
  SendMessageA(app_, WM_ACTIVATE, WA_INACTIVE, 0);
  Place(20, 20, 100, 100);
  const std::vector<plat::testing::AppBar> bars = plat::testing::AppBars();
  ASSERT_EQ(bars.size(), 1u);
  EXPECT_EQ(bars[0].activations, 2);
  EXPECT_EQ(bars[0].posChanges, 1);
  RemovePropA(app_, kAppBarProperty);
  AppBarRecordFree(bar);
  plat::testing::ResetShellRecorders();
}

// Presses, activation, moves, sizes, visibility changes and the destruction
// of a container window hide the tracking tips, each with its reason; a
// window without a container hides none.
TEST_F(WindowLooks, TrackingTipsHideWithTheirReasons) {
  SendMessageA(app_, WM_ACTIVATE, WA_ACTIVE, 0);
  SendMessageA(app_, WM_LBUTTONDOWN, 0, 0);
  SendMessageA(app_, WM_RBUTTONDOWN, 0, 0);
  RECT r{0, 0, 10, 10};
  SendMessageA(app_, WM_SIZING, WMSZ_RIGHT, reinterpret_cast<LPARAM>(&r));
  SendMessageA(app_, WM_MOVING, 0, reinterpret_cast<LPARAM>(&r));
  SendMessageA(app_, WM_EXITSIZEMOVE, 0, 0);
  Place(0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
  EXPECT_EQ(g_tipHides, (std::vector<int>{16, 128, 128, 4, 4, 8}));
  g_tipHides.clear();
  HWND plain = MakeWindow("WindowLooksPlain", CommonWindowProc);
  SharedHandle<QORBASEWINDOW> plainBase = CreateBaseWindow(plain, "", "plain", 0);
  SendMessageA(plain, WM_LBUTTONDOWN, 0, 0);
  DestroyWindow(plain);
  plainBase.Release();
  EXPECT_TRUE(g_tipHides.empty());
  // The destruction hides them and takes the window out of the created list.
  QORRemoveWindowContainer(app_);  // the fixture's record, as its tear-down would
  DestroyWindow(app_);
  EXPECT_EQ(g_tipHides, (std::vector<int>{-1}));
  EXPECT_NE(std::find(g_forgotten.begin(), g_forgotten.end(), app_), g_forgotten.end());
}

// A double click in the caption band toggles maximise and restore unless the
// page cancels it; one below the band does not.
TEST_F(WindowLooks, CaptionDoubleClickMaximises) {
  QORBASESKIN* skin = base_->skin.get();
  skin->framePresent = 1;
  skin->frame.work.area = RECT{4, 30, 4, 4};
  base_->windowFlags |= QORWF_MAXIMIZE;
  ShowWindow(app_, SW_SHOWNOACTIVATE);
  Place(100, 100, 400, 300);
  struct Case {
    POINT cursor;
    const char16_t* cancelled;
    bool zoomed;
  } cases[] = {
      {{200, 110}, u"", true},                        // in the band: maximised
      {{200, 10}, u"", false},                        // the band of the maximised window: restored
      {{200, 250}, u"", false},                       // below the band
      {{200, 110}, u"QOROnWindowDblClick", false},    // the page cancels
  };
  for (const Case& c : cases) {
    g_cancelled = c.cancelled;
    SetCursorPos(c.cursor.x, c.cursor.y);
    EXPECT_EQ(SendMessageA(app_, WM_NCLBUTTONDBLCLK, HTCAPTION, 0), 0);
    EXPECT_EQ(IsZoomed(app_) != FALSE, c.zoomed) << c.cursor.y << " " << (c.cancelled[0] != 0);
  }
  SetCursorPos(0, 0);
}

// The focus a container window takes goes on to its document window (an
// edit there has its text selected), unless the page's focus handler cancels.
TEST_F(WindowLooks, FocusGoesOnToTheDocumentWindow) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "Internet Explorer_Server";
  RegisterClassExA(&wc);
  HWND document = CreateWindowExA(0, "Internet Explorer_Server", "", WS_CHILD | WS_VISIBLE, 0, 0, 5, 5, app_,
                                  nullptr, nullptr, nullptr);
  ASSERT_NE(document, nullptr);
  ShowWindow(app_, SW_SHOWNOACTIVATE);
  g_raised.clear();
  SetFocus(app_);
  EXPECT_EQ(GetFocus(), document);
  // The window lost the focus to its document: the blur follows the focus event.
  ASSERT_GE(g_raised.size(), 2u);
  EXPECT_EQ(g_raised[0].name, u"QOROnWindowFocus");
  EXPECT_EQ(g_raised[1].name, u"QOROnWindowBlur");
  SetFocus(nullptr);
  g_cancelled = u"QOROnWindowFocus";
  SetFocus(app_);
  EXPECT_EQ(GetFocus(), app_);
  SetFocus(nullptr);
  DestroyWindow(document);
}

// A dialog whose procedure is the shared one, with a base window.
struct IconDialogTemplate {
  DLGTEMPLATE head;
  WORD menu = 0;
  WORD windowClass = 0;
  char16_t title[2] = u"D";
};

INT_PTR SharedDialogProc(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam) {
  return static_cast<INT_PTR>(CommonWindowProcEntry(dialog, msg, wParam, lParam));
}

// A window keeps the icons it was given, whether its class is a dialog's or not.
TEST(WindowIcons, DialogsAndWindowsKeepTheirIcons) {
  IconDialogTemplate t{};
  t.head.style = WS_POPUP;
  t.head.cx = 20;
  t.head.cy = 20;
  HWND dialog = CreateDialogIndirectParamA(nullptr, &t.head, nullptr, SharedDialogProc, 0);
  ASSERT_NE(dialog, nullptr);
  HWND plain = MakeWindow("WindowIconsPlain", CommonWindowProc);
  ASSERT_NE(plain, nullptr);
  for (HWND w : {dialog, plain}) {
    for (bool withBase : {false, true}) {
      SharedHandle<QORBASEWINDOW> base;
      if (withBase) base = CreateBaseWindow(w, "", "icons", 0);
      HICON small = reinterpret_cast<HICON>(static_cast<uintptr_t>(0x5100 + (withBase ? 1 : 0)));
      HICON big = reinterpret_cast<HICON>(static_cast<uintptr_t>(0x5200 + (withBase ? 1 : 0)));
      SendMessageA(w, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
      SendMessageA(w, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
      EXPECT_EQ(SendMessageA(w, WM_GETICON, ICON_SMALL, 0), reinterpret_cast<LRESULT>(small)) << withBase;
      EXPECT_EQ(SendMessageA(w, WM_GETICON, ICON_BIG, 0), reinterpret_cast<LRESULT>(big)) << withBase;
      if (withBase) RemoveWindowParam(w);
    }
  }
  DestroyWindow(dialog);
  DestroyWindow(plain);
}

TEST(WindowClasses, FailuresGiveTheirStartupCodes) {
  const struct {
    int failAt;
    DWORD error;
    DWORD code;
  } kCases[] = {
      {-1, 0, 0},          {0, 5, 0x8000000Fu}, {1, 8, 0x8000000Eu},
      {2, 5, 0x8000000Eu}, {4, 5, 0x8000000Eu}, {5, 5, 0x80000008u},
      // A class that exists already counts as registered.
      {0, ERROR_CLASS_ALREADY_EXISTS, 0}, {5, ERROR_CLASS_ALREADY_EXISTS, 0},
  };
  for (const auto& k : kCases) {
    g_registerCalls = 0;
    g_failAt = k.failAt;
    g_failError = k.error;
    EXPECT_EQ(QORRegisterWindowClasses(nullptr, DefWindowProcA, FakeRegistrar), k.code) << k.failAt;
  }
}

TEST(WindowClasses, TheSixClassesRegisterTwice) {
  EXPECT_EQ(QORRegisterWindowClasses(nullptr, DefWindowProcA), 0u);
  EXPECT_EQ(QORRegisterWindowClasses(nullptr, DefWindowProcA), 0u);
  for (const char* name : {"QORHS Dummy Window", "QORHS Ctrl Window", "QORHS Window", "QORHS Menu Window",
                           "QORHS MessageBox Window", "QORHS Main Window"}) {
    HWND w = CreateWindowExA(0, name, "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    EXPECT_NE(w, nullptr) << name;
    char cls[64] = {};
    GetClassNameA(w, cls, sizeof cls);
    EXPECT_STREQ(cls, name);
    DestroyWindow(w);
  }
  QORSetMainWindow(nullptr);
  QORSetProcessState(0);
  QORUnregisterWindowClasses(nullptr);
}

}  // namespace
