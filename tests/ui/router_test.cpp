// The container window message router: every routed registered message
// reaches the handler its owner installed, on the window's own thread; the
// router's own messages (destroy, timers, notification-area clicks); windows
// that are gone or carry no record.
#include "ui/router.h"

#include "core/handle.h"
#include "core/sharedhandle.h"
#include "script/return_data.h"
#include "ui/container_record.h"
#include "ui/registered_messages.h"
#include "ui/router_standard.h"
#include "ui/window_events.h"
#include "ui/window_records.h"

#include <plat/gdi.h>
#include <plat/heap.h>
#include <plat/thread.h>
#include <plat/user.h>

#include <gtest/gtest.h>

#include "tests/testing/dib.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace router_test {

// What a fake handler saw.
struct Seen {
  QORMsg message;
  DWORD thread;
  WPARAM wParam;
  LPARAM lParam;
  HWND window;
};
std::mutex g_seenLock;
std::vector<Seen> g_seen;

template <int I>
LRESULT Fake(HWND window, WPARAM wParam, LPARAM lParam) {
  std::lock_guard<std::mutex> g(g_seenLock);
  g_seen.push_back({static_cast<QORMsg>(I), GetCurrentThreadId(), wParam, lParam, window});
  return 0x100 + I;
}
template <int... I>
std::vector<QORMessageHandler> FakeTable(std::integer_sequence<int, I...>) {
  return {&Fake<I>...};
}

// The messages the router hands to their owners.
const QORMsg kRouted[] = {
    QORMsg::SipTcpEvent,       QORMsg::HttpServerEvent,   QORMsg::Blink,
    QORMsg::RedrawBehavior,    QORMsg::IBCZoom,           QORMsg::WebBrowserScrollTo,
    QORMsg::IBCPrint,          QORMsg::IBCPrintPreview,   QORMsg::IBCShowPageSetup,
    QORMsg::PlaySoundFinalize, QORMsg::ExecuteAsynchScript, QORMsg::FireBehaviorEvent,
    QORMsg::AttachContainer,   QORMsg::AttachedContainer, QORMsg::WBHistory,
    QORMsg::NavigateAsynch,    QORMsg::InvokeEx,          QORMsg::InvokeInterface,
    QORMsg::AdjustRelatedScroll, QORMsg::NotificationArea,
};

// A window subclassed to the router, as container windows and their controls are.
HWND MakeRoutedWindow() {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "RouterTestWindow";
  RegisterClassExA(&wc);
  HWND w = CreateWindowExA(0, "RouterTestWindow", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  if (w == nullptr) return nullptr;
  QORWINDOWPARAM* param = GetWindowParam(w);
  param->previousProc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrA(w, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(ContainerWindowRouter)));
  return w;
}

// Events the fake delivery received.
struct Event {
  HWND target;
  std::u16string name;
  std::vector<std::string> args;
  DWORD flags;
};
std::vector<Event> g_events;

std::string VariantText(const VARIANT* v) {
  if (v->vt == VT_UI4) return std::to_string(v->ulVal);
  if (v->vt == VT_I4) return std::to_string(v->lVal);
  if (v->vt == VT_BSTR) {
    std::string out;
    for (const WCHAR* p = v->bstrVal; p && *p; ++p) out += static_cast<char>(*p);
    return out;
  }
  if (v->vt == VT_DISPATCH) {
    SharedHandle<QORHANDLE> handle;
    QORHandleFromVariant(&handle, *v);
    if (handle.HasObject())
      return "handle " + std::to_string(handle->kind) + ":" + std::to_string(handle->nativeValue);
  }
  return "?";
}

LONG FakeDelivery(HWND target, const WCHAR* name, JSARRAY* args, VARIANT*, DWORD flags) {
  Event e{target, name, {}, flags};
  for (LONG i = 0; args != nullptr && i < QORArgListCount(args); ++i) e.args.push_back(VariantText(QORArgListAt(args, i)));
  g_events.push_back(e);
  return 0;
}

class Router : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen.clear();
    g_events.clear();
    const auto fakes = FakeTable(std::make_integer_sequence<int, kQORMessageCount>());
    for (QORMsg m : kRouted) previous_.push_back(QORSetMessageHandler(m, fakes[static_cast<size_t>(m)]));
    previousDelivery_ = QORSetWindowEventProc(FakeDelivery);
  }
  void TearDown() override {
    for (size_t i = 0; i < previous_.size(); ++i) QORSetMessageHandler(kRouted[i], previous_[i]);
    QORSetWindowEventProc(previousDelivery_);
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
    }
  }
  std::vector<QORMessageHandler> previous_;
  QORWindowEventProc previousDelivery_ = nullptr;
};

// Posted from another thread, each routed message reaches its own handler on
// the window's thread, with its parameters; the destroy request, posted
// last, destroys the window on its thread.
TEST_F(Router, EveryRoutedMessageReachesItsHandlerOnTheWindowsThread) {
  std::atomic<HWND> window{nullptr};
  std::atomic<DWORD> windowThread{0};
  std::thread owner([&] {
    HWND w = MakeRoutedWindow();
    windowThread = GetCurrentThreadId();
    window = w;
    MSG m;
    while (w != nullptr && IsWindow(w) && GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
  });
  while (window.load() == nullptr) std::this_thread::yield();
  HWND w = window.load();
  int n = 0;
  for (QORMsg m : kRouted) {
    ++n;
    ASSERT_TRUE(PostMessageA(w, QORMessageId(m), static_cast<WPARAM>(n), static_cast<LPARAM>(1000 + n)));
  }
  ASSERT_TRUE(PostMessageA(w, QORMessageId(QORMsg::DestroyWnd), 0, 0));
  owner.join();
  EXPECT_FALSE(IsWindow(w));
  ASSERT_EQ(g_seen.size(), std::size(kRouted));
  for (size_t i = 0; i < g_seen.size(); ++i) {
    EXPECT_EQ(g_seen[i].message, kRouted[i]) << QORMessageName(kRouted[i]);
    EXPECT_EQ(g_seen[i].thread, windowThread.load()) << QORMessageName(kRouted[i]);
    EXPECT_EQ(g_seen[i].window, w);
    EXPECT_EQ(g_seen[i].wParam, i + 1);
    EXPECT_EQ(g_seen[i].lParam, static_cast<LPARAM>(1001 + i));
  }
}

// A handler's answer is the message's; on the own thread the router is a
// direct call. Messages outside the table go to the replaced procedure.
TEST_F(Router, AnswersComeFromTheHandlerAndOtherMessagesPassOn) {
  HWND w = MakeRoutedWindow();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(SendMessageA(w, QORMessageId(QORMsg::IBCZoom), 0, 0), 0x100 + static_cast<int>(QORMsg::IBCZoom));
  // Registered but not routed: the default procedure answers.
  EXPECT_EQ(SendMessageA(w, QORMessageId(QORMsg::SleepWML), 0, 0), 0);
  EXPECT_TRUE(g_seen.size() == 1u);
  SetWindowTextA(w, "text");
  char text[16] = {};
  GetWindowTextA(w, text, sizeof text);
  EXPECT_STREQ(text, "text");
  DestroyWindow(w);
}

// A window without its record (never subclassed through the record, or
// already gone) gets 0 and reaches no handler.
TEST_F(Router, AWindowWithoutItsRecordGetsNothing) {
  HWND w = MakeRoutedWindow();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(ContainerWindowRouter(w, QORMessageId(QORMsg::IBCPrint), 0, 0), 0x100 + static_cast<int>(QORMsg::IBCPrint));
  DestroyWindow(w);
  g_seen.clear();
  EXPECT_EQ(ContainerWindowRouter(w, QORMessageId(QORMsg::IBCPrint), 0, 0), 0);
  EXPECT_TRUE(g_seen.empty());
  // A live window with no record.
  HWND bare = CreateWindowExA(0, "RouterTestWindow", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(ContainerWindowRouter(bare, QORMessageId(QORMsg::IBCPrint), 0, 0), 0);
  EXPECT_TRUE(g_seen.empty());
  DestroyWindow(bare);
}

// The destroy request from the window's own thread destroys it when handled;
// from another thread the window's own thread destroys it.
TEST_F(Router, DestroyRequestActsOnlyOnTheOwnThread) {
  HWND w = MakeRoutedWindow();
  ASSERT_NE(w, nullptr);
  // Handled on another thread than the window's: passed on, not acted on.
  std::thread other([&] {
    LRESULT r = 1;
    EXPECT_TRUE(QORRouteRegisteredMessage(w, QORMessageId(QORMsg::DestroyWnd), 0, 0, &r));
    EXPECT_EQ(r, 0);
  });
  other.join();
  EXPECT_TRUE(IsWindow(w));
  MSG m;
  ASSERT_TRUE(PeekMessageA(&m, w, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, QORMessageId(QORMsg::DestroyWnd));
  DispatchMessageA(&m);
  EXPECT_FALSE(IsWindow(w));
}

// Without an owner, a script text handed over with flag 0x01 is freed by the
// router; with 0x04 the parameter is a cookie and nothing is freed.
// A print command that nobody carries out answers failure, never success.
TEST_F(Router, UnownedPrintCommandsAnswerFailure) {
  HWND w = MakeRoutedWindow();
  ASSERT_NE(w, nullptr);
  for (QORMsg m : {QORMsg::IBCPrint, QORMsg::IBCPrintPreview, QORMsg::IBCShowPageSetup}) {
    QORSetMessageHandler(m, nullptr);
    EXPECT_EQ(static_cast<HRESULT>(SendMessageA(w, QORMessageId(m), 0, 0)), E_FAIL) << QORMessageName(m);
  }
  DestroyWindow(w);
}

TEST_F(Router, UnownedAsynchronousScriptFreesOnlyHandedOverTexts) {
  QORSetMessageHandler(QORMsg::ExecuteAsynchScript, nullptr);
  HWND w = MakeRoutedWindow();
  ASSERT_NE(w, nullptr);
  auto* text = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, 16));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(SendMessageA(w, QORMessageId(QORMsg::ExecuteAsynchScript), reinterpret_cast<WPARAM>(text), 0x01), 0);
  // Freed above (a leak or a double free shows under AddressSanitizer).
  auto* kept = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, 16));
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(SendMessageA(w, QORMessageId(QORMsg::ExecuteAsynchScript), reinterpret_cast<WPARAM>(kept), 0x05), 0);
  EXPECT_EQ(SendMessageA(w, QORMessageId(QORMsg::ExecuteAsynchScript), reinterpret_cast<WPARAM>(kept), 0x00), 0);
  kept[0] = 'x';  // still ours
  HeapFree(GetProcessHeap(), 0, kept);
  EXPECT_TRUE(g_seen.empty());
  DestroyWindow(w);
}

// The seven notification-area mouse messages raise their events in the
// container with the icon's handle (kind 18), the cursor and the button
// text; others raise none.
TEST_F(Router, NotificationAreaMessagesGiveTheirEvents) {
  QORSetMessageHandler(QORMsg::NotificationArea, nullptr);
  HWND w = MakeRoutedWindow();
  ASSERT_NE(w, nullptr);
  SharedHandle<QORBASECONTAINER> c(new QORBASECONTAINER);
  c->id = c.GetRegistryId();
  c->window = w;
  c->eventWindow = w;
  QORSetWindowContainer(w, c, false);
  SetCursorPos(40, 30);
  const struct {
    UINT mouse;
    const char16_t* event;
    const char* button;
  } kCases[] = {
      {WM_MOUSEMOVE, u"QOROnNAMouseMove", "undefined"}, {WM_LBUTTONDBLCLK, u"QOROnNADoubleClick", "any"},
      {WM_LBUTTONDOWN, u"QOROnNAMouseDown", "left"},    {WM_LBUTTONUP, u"QOROnNAMouseUp", "left"},
      {WM_RBUTTONDOWN, u"QOROnNAMouseDown", "right"},   {WM_RBUTTONUP, u"QOROnNAMouseUp", "right"},
      {WM_CONTEXTMENU, u"QOROnNAContextMenu", "undefined"}, {0x400, u"QOROnNAContextMenu", "undefined"},
      {0x401, u"QOROnNAContextMenu", "undefined"},
  };
  for (const auto& k : kCases) {
    g_events.clear();
    EXPECT_EQ(SendMessageA(w, QORMessageId(QORMsg::NotificationArea), 7, static_cast<LPARAM>(0x50000 | k.mouse)), 0);
    ASSERT_EQ(g_events.size(), 1u) << k.mouse;
    EXPECT_EQ(g_events[0].name, k.event);
    EXPECT_EQ(g_events[0].target, w);
    EXPECT_EQ(g_events[0].flags, QOREVENT_QUEUED);
    EXPECT_EQ(g_events[0].args, (std::vector<std::string>{"handle 18:7", "40", "30", k.button})) << k.mouse;
  }
  // Any other mouse message fires nothing but still answers 0.
  for (UINT other : {0x206u, 0x207u, 0x20Au, 0x402u, 0u}) {
    g_events.clear();
    EXPECT_EQ(SendMessageA(w, QORMessageId(QORMsg::NotificationArea), 7, static_cast<LPARAM>(other)), 0);
    EXPECT_TRUE(g_events.empty()) << other;
  }
  QORRemoveWindowContainer(w);
  c.Release();
  SetCursorPos(0, 0);
  DestroyWindow(w);
}

// A frozen window erases to its snapshot, stretched over the client area;
// disabled painting, and a window without a snapshot, keep their own erase.
TEST_F(Router, AFrozenWindowErasesToItsSnapshot) {
  HWND w = MakeRoutedWindow();
  ASSERT_NE(w, nullptr);
  HBITMAP snapshot = qorhs::testing::FilledDib(2, 2, 0xFF00FF00u);
  auto erase = [&](uint32_t* corner, uint32_t* middle) {
    qorhs::testing::DibCanvas canvas(10, 10, 0xFF123456u);
    const LRESULT answer = ContainerWindowRouter(w, WM_ERASEBKGND, reinterpret_cast<WPARAM>(canvas.dc), 0);
    *corner = canvas.At(9, 9);
    *middle = canvas.At(4, 5);
    return answer;
  };
  uint32_t corner = 0, middle = 0;
  EXPECT_EQ(erase(&corner, &middle), 0);
  EXPECT_EQ(middle, 0xFF123456u);
  SetPropA(w, kQORFrozenPaintingProperty, snapshot);
  EXPECT_EQ(erase(&corner, &middle), 1);
  EXPECT_EQ(corner, 0xFF00FF00u);
  EXPECT_EQ(middle, 0xFF00FF00u);
  // Painting disabled: erased without drawing anything.
  SetPropA(w, "PAINT:DISABLED", reinterpret_cast<HANDLE>(1));
  EXPECT_EQ(erase(&corner, &middle), 1);
  EXPECT_EQ(middle, 0xFF123456u);
  RemovePropA(w, "PAINT:DISABLED");
  RemovePropA(w, kQORFrozenPaintingProperty);
  DeleteObject(snapshot);
  DestroyWindow(w);
}

}  // namespace router_test
