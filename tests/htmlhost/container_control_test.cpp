// The container-control members of the QORHS object, called by pages of
// real containers: showing, enabling and measuring the container window,
// the page cursor, the browser control's registrations, behaviour repaints,
// user input, thread-input joins, script text, menus and the splash window.
#include "htmlhost/container_control.h"

#include "core/comptr.h"
#include "core/list.h"
#include "core/wbflags.h"
#include "htmlhost/calls/apc.h"
#include "htmlhost/browser_container.h"
#include "htmlhost/container_browser.h"
#include "htmlhost/members/qoribc_object.h"
#include "script/dispatch.h"
#include "startup/skinrecord.h"
#include "ui/input_checks.h"
#include "ui/container_record.h"
#include "ui/router.h"
#include "ui/skin/desktop_splash.h"
#include "ui/skin/skin.h"
#include "ui/window_helpers.h"
#include "ui/window_records.h"

#include <plat/behavior.h>
#include <plat/gdi.h>
#include <plat/thread.h>
#include <plat/user.h>
#include <plat/wait.h>
#include <plat/webbrowser.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "container_fixture.h"
#include "script_fakes.h"
#include "tests/testing/eventually.h"

namespace {
namespace container_control_test {

// The page defines no x, y or clicks, so a test that later reads "undefined" for x knows that no
// script text ran in this page.
const char kPage[] = "<html><script>var log = [];</script><body><p>hi</p></body></html>";

// WM_WINDOWPOSCHANGING flags that reach the spied window.
std::vector<UINT>* g_posFlags = nullptr;
WNDPROC g_spiedProc = nullptr;
// Notes the flags before passing the message on, so the vector holds what the caller of
// SetWindowPos asked for, not what the window's own procedure makes of it. With g_posFlags null it
// only forwards.
LRESULT SpyProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_WINDOWPOSCHANGING && g_posFlags != nullptr) {
    g_posFlags->push_back(reinterpret_cast<WINDOWPOS*>(lParam)->flags);
  }
  return CallWindowProcA(g_spiedProc, hwnd, msg, wParam, lParam);
}

// The tests drive the members from script in a real page through Run, compare the text of the
// answer, and then look at windows, properties and records from the native side. A local handle or
// reference that outlives its test would show up in the record count at tear-down.
class ContainerControlTest : public PageHostTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartHost("qctl"));
    records_ = QORBaseContainerInstances();
  }
  void TearDown() override {
    StopBrowser();
    QORSetProcessState(0);
    StopHost();
    // Compared after the host has stopped, so records let go during the stop count as gone. The
    // baseline was likewise taken after the start, so records existing by then are not held
    // against the test.
    EXPECT_EQ(QORBaseContainerInstances(), records_);
  }

  HWND Open(DWORD flags = kQor, const char* name = "page.html") {
    return OpenPage("ctl", WritePage(kPage, name), flags);
  }
  // Runs script in the page and answers String(expr).
  static std::string Run(HWND w, const std::string& expr) {
    // The text must be one expression, since it becomes the argument of String(). Numbers come
    // back as digits, an array as its elements joined by commas, and an assignment as the value
    // assigned. The answer passes through the page global __r, which the next call overwrites.
    return RunAndRead(w, u"window.__r = String(" + Wide(expr) + u");");
  }
  // Gives the page of w a global holding the container object of other.
  static void ShareContainer(HWND w, const char16_t* name, HWND other) {
    // The new object's reference belongs to this function. The page takes its own when the
    // property is put, so both references are released at the end. A failed ASSERT here returns
    // from this helper alone; the calling test carries on, marked as failed.
    CQORDispatchEx* ibc = NewQORIBCObject(GetWindowContainer(other));
    ASSERT_NE(ibc, nullptr);
    IDispatchEx* window = GetDocumentScriptDispatch(IBCGetWebBrowser(GetWindowContainer(w)));
    ASSERT_NE(window, nullptr);
    BSTR b = SysAllocString(name);
    DISPID id = 0;
    // fdexNameEnsure makes the global when the page has no such name yet, and the case-sensitive
    // flag matches the way script looks names up.
    ASSERT_EQ(window->GetDispID(b, fdexNameEnsure | fdexNameCaseSensitive, &id), S_OK);
    SysFreeString(b);
    // The variant borrows the reference held by ibc. It is not cleared afterwards, because
    // VariantClear would release that reference a second time, on top of the Release below.
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_DISPATCH;
    v.pdispVal = static_cast<IDispatch*>(static_cast<IDispatchEx*>(ibc));
    // A property put has to pass its value as a named argument with the id DISPID_PROPERTYPUT,
    // hence one argument and one named argument in the parameters.
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS p{&v, &put, 1, 1};
    EXPECT_EQ(window->InvokeEx(id, 0, DISPATCH_PROPERTYPUT, &p, nullptr, nullptr, nullptr), S_OK);
    window->Release();
    ibc->Release();
  }
  // Asks the browser control itself rather than the container's state bits, so a test can check
  // the two against each other. A container without a browser answers false, the same as an
  // unregistered one.
  static bool Registered(HWND w, bool asBrowser) {
    IWebBrowser2* browser = QORContainerWebBrowser(GetWindowContainer(w));
    if (browser == nullptr) return false;
    VARIANT_BOOL v = VARIANT_FALSE;
    if (asBrowser) browser->get_RegisterAsBrowser(&v);
    else browser->get_RegisterAsDropTarget(&v);
    browser->Release();
    return v == VARIANT_TRUE;
  }
  // Gives the container a skin whose splash is a strip of four 40 x 40
  // frames, one above the other.
  static void GiveSplashSkin(const SharedHandle<QORBASECONTAINER>& c) {
    SharedHandle<QORBASESKIN> skin(new QORBASESKIN());
    HDC screen = GetDC(nullptr);
    // Four frames of 40 rows make the height of 160. Nothing is drawn into the bitmap: the tests
    // look at the splash's windows, properties and threads, not at its pixels.
    HBITMAP strip = CreateCompatibleBitmap(screen, 40, 160);
    ReleaseDC(nullptr, screen);
    auto* image = new SkinImage();
    image->type = kSkinBitmap;
    image->handle = strip;
    // Nothing here deletes the strip, so the image has to be marked as the owner of the bitmap.
    image->ownsHandle = 1;
    skin->splashImage.image.AttachNew(image);
    skin->splashPosition = POINT{-1, -1};
    skin->splashSize = POINT{40, 40};
    skin->splashFrameRate = 10;
    skin->splashOrientation = 1;
    c->skin = skin;
  }
  // Pumps this thread until the condition holds (bounded in real time).
  static bool PumpUntil(const std::function<bool()>& condition) {
    return qorhs::testing::StepUntil(condition, [] { Pump(); });
  }
  // Closes a container window and waits, pumping, until the container
  // thread serving it has ended.
  static void CloseAndJoin(HWND w) {
    // The thread handle has to be fetched while the window still exists, since the record is found
    // through the window.
    SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(w);
    // The record closes its handle when the thread ends: the wait holds a copy.
    HANDLE thread = CopyThreadHandle(base.HasObject() ? base->threadHandle : nullptr);
    // Given up before the close, so that this function does not keep the record alive past its
    // window.
    base.Release();
    // Posted rather than destroyed directly: DestroyWindow works only on the calling thread's
    // windows, and this one may belong to a container thread. Without a thread handle there is
    // nothing to wait for, and the Pump at the end lets this thread handle the close.
    PostMessageA(w, WM_CLOSE, 0, 0);
    if (thread != nullptr) {
      EXPECT_TRUE(PumpUntilEnded(thread));
      CloseHandle(thread);
    }
    Pump();
  }

  LONG records_ = 0;
};

// A container window joins the created-window list when it is made, and the
// names script gives its looks are the ones its skin switches to.
TEST_F(ContainerControlTest, CreatedListAndLookNames) {
  HWND w = Open();
  ASSERT_NE(w, nullptr);
  auto listed = [](HWND window) {
    LLList* list = QORCreatedWindowList();
    for (LONG i = 0; i < LLListCount(list); ++i)
      if (LLListGetValue(list, i) == window) return true;
    return false;
  };
  EXPECT_TRUE(listed(w));
  std::string name;
  EXPECT_FALSE(QORIBCLookName(w, true, &name));
  ShareContainer(w, u"self", w);
  // The answer "wide" is just the value of the assignment expression and would appear even if the
  // property were ignored. The native lookup that follows shows that the name was kept.
  EXPECT_EQ(Run(w, "self.SetMaximizedStateSet = 'wide'"), "wide");
  EXPECT_TRUE(QORIBCLookName(w, true, &name));
  EXPECT_EQ(name, "wide");
  EXPECT_FALSE(QORIBCLookName(w, false, &name));  // no normal look named
  DestroyWindow(w);
  EXPECT_FALSE(listed(w));
}

TEST_F(ContainerControlTest, HidingLeavesPlaceSizeAndActivationAlone) {
  HWND w = Open();
  ASSERT_NE(w, nullptr);
  SetWindowPos(w, nullptr, 40, 50, 300, 200, SWP_NOZORDER | SWP_SHOWWINDOW);
  RECT before{};
  GetWindowRect(w, &before);
  std::vector<UINT> flags;
  g_posFlags = &flags;
  // Installed after the window was placed and shown, so the vector starts empty. The size checks
  // of 1 and then 2 therefore prove that each call makes exactly one position change.
  g_spiedProc = reinterpret_cast<WNDPROC>(SetWindowLongPtrA(w, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(SpyProc)));
  EXPECT_EQ(Run(w, "external.QORShowContainer(false)"), "0");
  EXPECT_FALSE(IsWindowVisible(w));
  ASSERT_EQ(flags.size(), 1u);
  const UINT kept = SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE;
  EXPECT_EQ(flags[0] & kept, kept);
  // Masking with both bits and expecting one shows that the hide flag is set and the show flag is
  // not.
  EXPECT_EQ(flags[0] & (SWP_HIDEWINDOW | SWP_SHOWWINDOW), SWP_HIDEWINDOW);
  RECT after{};
  GetWindowRect(w, &after);
  EXPECT_EQ(std::vector<LONG>({after.left, after.top, after.right, after.bottom}),
            std::vector<LONG>({before.left, before.top, before.right, before.bottom}));
  EXPECT_EQ(Run(w, "external.QORShowContainer(1, window)"), "0");
  EXPECT_TRUE(IsWindowVisible(w));
  ASSERT_EQ(flags.size(), 2u);
  EXPECT_EQ(flags[1] & (kept | SWP_SHOWWINDOW), kept | SWP_SHOWWINDOW);
  // Both steps must come before the test ends: g_posFlags points to a vector on this stack, and
  // the window still receives messages while it is being destroyed.
  SetWindowLongPtrA(w, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(g_spiedProc));
  g_posFlags = nullptr;

  EXPECT_EQ(Run(w, "external.QOREnableContainer(false)"), "0");
  EXPECT_FALSE(IsWindowEnabled(w));
  EXPECT_EQ(Run(w, "external.QOREnableContainer(true)"), "0");
  EXPECT_TRUE(IsWindowEnabled(w));
  // The leading 0 is the success code, followed by left, top, width and height. The window placed
  // at 40, 50 with size 300 x 200 gives 300 and 200, not the right and bottom edges 340 and 250.
  EXPECT_EQ(Run(w, "external.QORGetContainerRect()"), "0,40,50,300,200");
  EXPECT_EQ(Run(w, "external.QORGetContainerRect(window)"), "0,40,50,300,200");
  DestroyWindow(w);
}

TEST_F(ContainerControlTest, AnObjectWithoutAContainerGivesTwo) {
  HWND w = Open();
  ASSERT_NE(w, nullptr);
  // A plain {} is a script object with no container behind it. The arguments are chosen so that
  // wrongly falling back to the calling container could leave a trace, such as a hidden or
  // disabled window or a global x. QORForceInterfaceUpdate is not listed because it does fall
  // back.
  const struct {
    const char* call;
    const char* result;
  } cases[] = {
      {"external.QORShowContainer(false, {})", "2"},
      {"external.QOREnableContainer(0, {})", "2"},
      {"external.QORGetContainerRect({})", "2"},
      {"external.QORSetContainerCursor(1, {})", "2"},
      {"external.QORSetContainerEventHandler({})", "2"},
      {"external.QORRegisterContainerAsBrowser({})", "2"},
      {"external.QORRegisterContainerAsDropTarget(1, {})", "2"},
      {"external.QORShowSplash({}, true)", "2"},
      {"external.QOREnableUserInput({}, false)", "2"},
      {"external.QORAttachInput({}, true)", "2"},
      {"external.QORExecScript('x=1', {})", "2"},
  };
  const BOOL visible = IsWindowVisible(w);
  for (const auto& c : cases) EXPECT_EQ(Run(w, c.call), c.result) << c.call;
  EXPECT_EQ(IsWindowVisible(w), visible);
  EXPECT_TRUE(IsWindowEnabled(w));
  EXPECT_EQ(GetPropA(w, "QORDISABLEUSERINPUT"), nullptr);
  EXPECT_EQ(Run(w, "typeof x"), "undefined");
  DestroyWindow(w);
}

TEST_F(ContainerControlTest, CursorKindsSetAndClearTheServerProperties) {
  HWND w = Open();
  ASSERT_NE(w, nullptr);
  HWND server = FindIEServerWindow(w);
  ASSERT_NE(server, nullptr);
  // One digit for each property in the order hand, wait, arrow, so "110" means that hand and wait
  // are set and arrow is not.
  auto props = [&] {
    std::string out;
    for (const char* name : {"HANDCURSOR", "WAITCURSOR", "ARROWCURSOR"}) out += GetPropA(server, name) ? "1" : "0";
    return out;
  };
  // The steps build on each other, so their order matters. Kind 1 gives "100", 2 adds wait for
  // "110", 7 and -1 change nothing yet still answer 0, 3 adds arrow for "111", and 0 clears the
  // three. The string '2' then works like the number and leaves "010", so the refused clearing
  // below has something it could wrongly remove.
  const struct {
    const char* kind;
    const char* after;
  } steps[] = {
      {"1", "100"}, {"2", "110"}, {"7", "110"}, {"-1", "110"}, {"3", "111"}, {"0", "000"}, {"'2'", "010"},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(Run(w, std::string("external.QORSetContainerCursor(") + s.kind + ")"), "0") << s.kind;
    EXPECT_EQ(props(), s.after) << s.kind;
  }
  // Without a window record the member gives 2 and changes nothing.
  ASSERT_TRUE(GetWindowBaseWindow(w).HasObject());
  // Taking the property off hides the record from lookups without ending it. The value is kept and
  // put back before DestroyWindow, so that the window ends with its record in place.
  HANDLE record = RemovePropA(w, "QORWINDOWPARAM");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(Run(w, "external.QORSetContainerCursor(0)"), "2");
  EXPECT_EQ(props(), "010");
  SetPropA(w, "QORWINDOWPARAM", record);
  DestroyWindow(w);
}

TEST_F(ContainerControlTest, RegisteringAsBrowserOnlyWithoutTheNativeInterface) {
  HWND w = Open();
  ASSERT_NE(w, nullptr);
  HWND web = Open(WB_MAINWINDOW, "web.html");
  ASSERT_NE(web, nullptr);
  ShareContainer(w, u"webContainer", web);
  // The page's own container allows the native interface: refused, unchanged.
  EXPECT_EQ(Run(w, "external.QORRegisterContainerAsBrowser(window)"), "2");
  EXPECT_FALSE(Registered(w, true));
  // The refusal must leave both the browser's own setting and the container's state bit untouched;
  // the accepted call below must change both.
  EXPECT_EQ(GetWindowContainer(w)->state.load() & QORIBC_REGISTEREDASBROWSER, 0u);
  EXPECT_EQ(Run(w, "external.QORRegisterContainerAsBrowser(webContainer)"), "0");
  EXPECT_TRUE(Registered(web, true));
  EXPECT_NE(GetWindowContainer(web)->state.load() & QORIBC_REGISTEREDASBROWSER, 0u);
  // Drop target: by the raw flag, on the calling container or the object's.
  EXPECT_EQ(Run(w, "external.QORRegisterContainerAsDropTarget(1)"), "0");
  EXPECT_TRUE(Registered(w, false));
  EXPECT_EQ(Run(w, "external.QORRegisterContainerAsDropTarget(0)"), "0");
  EXPECT_FALSE(Registered(w, false));
  EXPECT_EQ(Run(w, "external.QORRegisterContainerAsDropTarget(true, webContainer)"), "0");
  EXPECT_TRUE(Registered(web, false));
  EXPECT_FALSE(Registered(w, false));
  EXPECT_EQ(Run(w, "external.QORSetContainerEventHandler(webContainer)"), "0");
  // The handler becomes the browser host control of the given container, not its top-level window.
  EXPECT_EQ(GetWindowContainer(w)->eventWindow, GetBrowserControlWindow(web));
  DestroyWindow(web);
  DestroyWindow(w);
}

// A paint site that writes what it is asked into a shared sequence.
class RecordingPaintSite final : public QORBehaviorPaintSite {
 public:
  // The log is borrowed, so the vector has to outlive every behaviour that holds a site writing to
  // it.
  RecordingPaintSite(std::vector<std::string>* log, std::string name) : log_(log), name_(std::move(name)) {}
  void InvalidateRect(const RECT* rect) override { log_->push_back(name_ + (rect ? ":rect" : ":all")); }
  void InvalidatePainterInfo() override { log_->push_back(name_ + ":painter"); }
  void InvalidateElement() override { log_->push_back(name_ + ":element"); }

 private:
  std::vector<std::string>* log_;
  std::string name_;
};

TEST_F(ContainerControlTest, InterfaceUpdateVisitsBehavioursInListOrder) {
  HWND w = Open();
  ASSERT_NE(w, nullptr);
  SharedHandle<QORBASECONTAINER> c = GetWindowContainer(w);
  std::vector<std::string> log;
  std::vector<std::shared_ptr<CQORBehavior>> added;
  for (const char* name : {"a", "b"}) {
    auto* element = new script_fakes::FakeScriptElement;
    auto* site = new script_fakes::FakeBehaviorSite(element);
    auto* behavior = new script_fakes::FakeBehavior(w);
    LONG cookie = 0;
    ASSERT_EQ(static_cast<IElementBehaviorSiteOM*>(site)->RegisterEvent(u"QOROnInterfaceUpdate", 0, &cookie), S_OK);
    const std::string n = name;
    // The name is captured by value because the callback runs after this loop iteration has ended;
    // the log lives for the whole test.
    site->onFire = [&log, n](const std::u16string& event, IDispatch*) {
      log.push_back(n + ":fire:" + script_fakes::Narrow(event));
      return S_OK;
    };
    auto b = std::make_shared<CQORBehavior>(static_cast<IElementBehavior*>(behavior),
                                            static_cast<IElementBehaviorSiteOM*>(site),
                                            std::make_shared<RecordingPaintSite>(&log, n), nullptr);
    // The cache and the paint state start out filled, so that the checks after the update can see
    // them being cleared.
    b->SetDrawCache(std::vector<BYTE>(64, 1));
    b->SetPaintState(5);
    QORContainerAddBehavior(c, b);
    added.push_back(b);
    // The list keeps its own references.
    static_cast<IElementBehavior*>(behavior)->Release();
    static_cast<IElementBehaviorSiteOM*>(site)->Release();
    element->Release();
  }
  EXPECT_EQ(Run(w, "external.QORForceInterfaceUpdate()"), "0");
  const std::vector<std::string> expected = {
      "a:fire:QOROnInterfaceUpdate", "a:all", "a:painter", "a:element",
      "b:fire:QOROnInterfaceUpdate", "b:all", "b:painter", "b:element",
  };
  // The exact order counts: the event fires before the repaint requests, and "a" finishes its four
  // entries before "b" begins.
  EXPECT_EQ(log, expected);
  for (const auto& b : added) {
    EXPECT_FALSE(b->HasDrawCache());
    EXPECT_EQ(b->PaintState(), 0u);
    EXPECT_TRUE(b->FullRepaint());
  }
  // An object without a container repaints the calling container.
  log.clear();
  EXPECT_EQ(Run(w, "external.QORForceInterfaceUpdate({})"), "0");
  EXPECT_EQ(log.size(), expected.size());
  for (const auto& b : added) QORContainerRemoveBehavior(c, b.get());
  EXPECT_TRUE(QORContainerBehaviors(c).empty());
  added.clear();
  c.Release();
  DestroyWindow(w);
}

TEST_F(ContainerControlTest, UserInputPropertyComesAndGoes) {
  HWND w = Open();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(Run(w, "external.QOREnableUserInput(window, false)"), "0");
  // The mark is on the container window, the window's browser host control.
  HWND host = GetBrowserControlWindow(w);
  EXPECT_EQ(GetPropA(host, "QORDISABLEUSERINPUT"), reinterpret_cast<HANDLE>(1));
  // Asked about the top-level window, the check still finds the mark on the host control inside
  // it.
  EXPECT_TRUE(IsUserInputDisabled(w));
  EXPECT_EQ(Run(w, "external.QOREnableUserInput(window, true)"), "0");
  EXPECT_EQ(GetPropA(host, "QORDISABLEUSERINPUT"), nullptr);
  EXPECT_FALSE(IsUserInputDisabled(w));
  DestroyWindow(w);
}

// Stands in for the page engine behind the browser window: a released
// primary button or the space key clicks the element under the pointer or
// focus (g_engineClick). The space key is 0x20, the primary button 1.
std::function<void()> g_engineClick;
LRESULT ClickingEngineProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // Acting on the release and not on the press gives one click for a down and up pair. The message
  // then goes on to default handling either way.
  if ((msg == WM_LBUTTONUP || (msg == WM_KEYDOWN && wParam == 0x20)) && g_engineClick) g_engineClick();
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

TEST_F(ContainerControlTest, NoClickReachesAnElementWhileUserInputIsDisabled) {
  HWND w = Open();
  ASSERT_NE(w, nullptr);
  HWND server = FindIEServerWindow(w);
  ASSERT_NE(server, nullptr);
  // The fake engine goes in as the router's previous procedure. Had the window another procedure,
  // replacing previousProc would not put the fake behind the input filter, and the test would
  // prove nothing.
  ASSERT_EQ(reinterpret_cast<WNDPROC>(GetWindowLongPtrA(server, GWLP_WNDPROC)), ContainerWindowRouter);
  QORWINDOWPARAM* param = GetWindowParam(server);
  ASSERT_NE(param, nullptr);
  const WNDPROC engine = param->previousProc;
  param->previousProc = ClickingEngineProc;
  // The element is looked up at click time, so this can be set before the page has made it.
  g_engineClick = [w] { RunAndRead(w, u"document.getElementById('d').fireEvent('onclick'); window.__r = '';"); };
  // Run takes a single expression, so the statements are wrapped in a function that is called at
  // once.
  EXPECT_EQ(Run(w, "(function () { var d = document.createElement('div'); d.id = 'd';"
                   " document.body.appendChild(d); window.clicks = 0;"
                   " d.attachEvent('onclick', function () { clicks++; }); return 'ok'; })()"),
            "ok");
  auto click = [server] {
    SendMessageA(server, WM_LBUTTONDOWN, 1, 0x00050005);
    SendMessageA(server, WM_LBUTTONUP, 0, 0x00050005);
  };
  auto press = [server] { SendMessageA(server, WM_KEYDOWN, 0x20, 0); };
  // One click and one key press make 2. The same pair while input is disabled leaves it at 2, and
  // a single click after enabling makes 3. Script keeps running meanwhile, which is how input can
  // be enabled again from the page.
  click();
  press();
  EXPECT_EQ(Run(w, "clicks"), "2");
  EXPECT_EQ(Run(w, "external.QOREnableUserInput(window, false)"), "0");
  click();
  press();
  EXPECT_EQ(Run(w, "clicks"), "2");
  EXPECT_EQ(Run(w, "external.QOREnableUserInput(window, true)"), "0");
  click();
  EXPECT_EQ(Run(w, "clicks"), "3");
  g_engineClick = nullptr;
  // The real procedure goes back before the window is destroyed, so that its last messages reach
  // the engine they belong to.
  param->previousProc = engine;
  DestroyWindow(w);
}

TEST_F(ContainerControlTest, ScriptTextMenusAndSplash) {
  HWND w = Open();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(Run(w, "external.QORExecScript('')"), "2");
  EXPECT_EQ(Run(w, "external.QORExecScript(5)"), "2");
  EXPECT_EQ(Run(w, "typeof x"), "undefined");
  EXPECT_EQ(Run(w, "external.QORExecScript('x=1')"), "0");
  // The text runs in the page's global scope, so its x can be read by a later, separate script.
  EXPECT_EQ(Run(w, "x"), "1");
  EXPECT_EQ(Run(w, "external.QORExecScript('y=2', window)"), "0");
  EXPECT_EQ(Run(w, "y"), "2");
  EXPECT_EQ(Run(w, "external.QORHideMenus()"), "2");

  // The splash covers the window from a thread of its own and hides the
  // browser while it shows; hiding it ends that thread.
  SharedHandle<QORBASECONTAINER> c = GetWindowContainer(w);
  GiveSplashSkin(c);
  const LONG threads = SplashThreadsRunning();
  EXPECT_EQ(QORSplashWindow(c), nullptr);
  EXPECT_EQ(Run(w, "external.QORShowSplash(window, true)"), "0");
  // The splash thread makes the cover, then marks it and adds its image.
  ASSERT_TRUE(PumpUntil([&] {
    HWND cover = QORSplashWindow(c);
    return cover != nullptr && GetPropA(cover, "QORSPLASH") != nullptr && GetDlgItem(cover, kSplashImageId) != nullptr;
  }));
  HWND splash = QORSplashWindow(c);
  EXPECT_NE(GetPropA(c->window, "QORSPLASH"), nullptr);
  EXPECT_NE(GetPropA(splash, "QORSPLASH"), nullptr);
  EXPECT_NE(GetDlgItem(splash, kSplashImageId), nullptr);
  EXPECT_NE(GetWindowThreadProcessId(splash, nullptr), GetCurrentThreadId());
  EXPECT_EQ(SplashThreadsRunning(), threads + 1);
  // The browser's own visible style (the container window is not shown).
  HWND browser = FindWindowExA(c->window, nullptr, "Shell Embedding", nullptr);
  ASSERT_NE(browser, nullptr);
  // IsWindowVisible would not do here: it also needs every parent to be visible, so it would
  // answer false with or without a splash.
  auto browserShown = [&] { return (GetWindowLongPtrA(browser, GWL_STYLE) & WS_VISIBLE) != 0; };
  EXPECT_FALSE(browserShown());
  // A second request shows no second splash.
  EXPECT_EQ(Run(w, "external.QORShowSplash(window, true)"), "0");
  EXPECT_EQ(SplashThreadsRunning(), threads + 1);
  EXPECT_EQ(Run(w, "external.QORShowSplash(window, false)"), "0");
  // Both conditions are needed, since a thread can still be running for a moment after its window
  // has gone.
  EXPECT_TRUE(PumpUntil([&] { return !IsWindow(splash) && SplashThreadsRunning() == threads; }));
  EXPECT_EQ(QORSplashWindow(c), nullptr);
  EXPECT_EQ(GetPropA(w, "QORSPLASH"), nullptr);
  EXPECT_TRUE(browserShown());
  // Hiding again finds nothing to hide and still answers 0.
  EXPECT_EQ(Run(w, "external.QORShowSplash(window, false)"), "0");
  c.Release();
  DestroyWindow(w);
}

TEST_F(ContainerControlTest, SplashAndBehavioursEndWithTheContainerWindow) {
  HWND w = Open();
  ASSERT_NE(w, nullptr);
  SharedHandle<QORBASECONTAINER> c = GetWindowContainer(w);
  std::vector<std::string> log;
  auto* element = new script_fakes::FakeScriptElement;
  auto* site = new script_fakes::FakeBehaviorSite(element);
  auto* behavior = new script_fakes::FakeBehavior(w);
  std::weak_ptr<CQORBehavior> watched;
  {
    auto b = std::make_shared<CQORBehavior>(static_cast<IElementBehavior*>(behavior),
                                            static_cast<IElementBehaviorSiteOM*>(site),
                                            std::make_shared<RecordingPaintSite>(&log, "a"), nullptr);
    // The strong reference moves into the container and this block ends, so from here the weak
    // pointer expires as soon as the container lets the behaviour go.
    watched = b;
    QORContainerAddBehavior(c, std::move(b));
  }
  static_cast<IElementBehavior*>(behavior)->Release();
  static_cast<IElementBehaviorSiteOM*>(site)->Release();
  element->Release();
  GiveSplashSkin(c);
  const LONG threads = SplashThreadsRunning();
  EXPECT_EQ(Run(w, "external.QORShowSplash(window, true)"), "0");
  // Waits for the cover alone, not for its mark or image, so the window may be destroyed while the
  // splash thread is still setting up.
  ASSERT_TRUE(PumpUntil([&] { return QORSplashWindow(c) != nullptr; }));
  HWND splash = QORSplashWindow(c);
  ASSERT_FALSE(watched.expired());

  // The window's end waits for the splash cover to go.
  DestroyWindow(w);
  EXPECT_FALSE(IsWindow(splash));
  EXPECT_TRUE(qorhs::testing::Eventually([&] { return SplashThreadsRunning() == threads; }));
  // The handle held by the test keeps the record alive past its window, which is why it can still
  // be asked here.
  EXPECT_EQ(QORSplashWindow(c), nullptr);
  EXPECT_TRUE(QORContainerBehaviors(c).empty());
  EXPECT_TRUE(watched.expired());
  c.Release();
}

TEST_F(ContainerControlTest, AttachInputJoinsAndSeparatesTwoThreads) {
  HWND w = Open();
  ASSERT_NE(w, nullptr);
  HWND other = Open(kQor | 0x40, "other.html");
  ASSERT_NE(other, nullptr);
  ASSERT_NE(GetWindowThreadProcessId(other, nullptr), GetCurrentThreadId());
  ShareContainer(w, u"otherContainer", other);
  // The join is recorded between the top-level windows, although script names the containers.
  HWND top = GetTopLevelWindow(w);
  HWND otherTop = GetTopLevelWindow(other);
  // Separate threads: the other thread's window cannot take this thread's focus.
  EXPECT_EQ(SetFocus(otherTop), nullptr);
  EXPECT_NE(GetFocus(), otherTop);

  EXPECT_EQ(Run(w, "external.QORAttachInput(otherContainer, true)"), "0");
  EXPECT_EQ(GetWindowBaseWindow(top)->inputPartner, otherTop);
  SetFocus(otherTop);
  // The window hands the focus on to its document window.
  EXPECT_TRUE(GetFocus() == otherTop || IsChild(otherTop, GetFocus()));
  EXPECT_NE(GetFocus(), nullptr);

  // With two objects the pair is named in full; with one, as above, the calling container is the
  // other side. A last argument of 0 separates them.
  EXPECT_EQ(Run(w, "external.QORAttachInput(window, otherContainer, 0)"), "0");
  EXPECT_EQ(GetWindowBaseWindow(top)->inputPartner, nullptr);
  // Clears the focus left over from the joined state, so that the next checks see just what the
  // separated threads allow.
  SetFocus(nullptr);
  EXPECT_EQ(SetFocus(otherTop), nullptr);
  EXPECT_NE(GetFocus(), otherTop);
  CloseAndJoin(other);
  DestroyWindow(w);
}

TEST_F(ContainerControlTest, AWindowThatEndsJoinedIsSeparated) {
  HWND w = Open();
  ASSERT_NE(w, nullptr);
  HWND other = Open(kQor | 0x40, "other.html");
  ASSERT_NE(other, nullptr);
  const DWORD own = GetCurrentThreadId();
  const DWORD otherThread = GetWindowThreadProcessId(other, nullptr);
  ASSERT_NE(otherThread, own);
  ShareContainer(w, u"otherContainer", other);
  EXPECT_EQ(Run(w, "external.QORAttachInput(otherContainer, true)"), "0");
  // Asks the platform whether the threads are joined instead of trusting the window record, which
  // goes away with the window.
  ASSERT_TRUE(plat::user::ThreadInputAttached(own, otherThread));
  // Destroyed without separating first. The check comes before the other window is closed, so it
  // is this window's end that has to undo the join.
  DestroyWindow(GetTopLevelWindow(w));
  EXPECT_FALSE(plat::user::ThreadInputAttached(own, otherThread));
  CloseAndJoin(other);
}

}  // namespace container_control_test
}  // namespace
