// The browser-container record: its look-ups from any window, the creation
// rules that need no browser, the remembered windows and the teardown.
#include "ui/container_record.h"

#include "core/msgloop.h"
#include "core/wbflags.h"
#include "ui/subclass.h"
#include "ui/window_helpers.h"

#include <gtest/gtest.h>
#include <plat/testing/user.h>
#include <plat/user.h>

#include <vector>

namespace {

// Exercises the container records and the window helpers around them on plain windows, with no
// browser behind them. The fixture installs CountClose as the host's close entry, so g_closed
// tells how many records have been closed when their last handle went. Tests hold their handles in
// inner blocks for that reason: the records must be gone before the count is read. After each test
// the fixture takes the entry away and checks that the number of records is back at its starting
// value and that nothing on the desktop was left over.
int g_closed = 0;
void CountClose(QORBASECONTAINER*) { ++g_closed; }

// Registering a class name a second time fails, which is harmless here because the first
// registration stays in use and the result is not checked. For a WS_CHILD window the menu argument
// carries the control id, which is how a test makes a window that counts as the browser host.
HWND MakeRecordWindow(DWORD style, HWND parent, const char* cls = "ContainerRecordTest", LONG_PTR id = 0) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = cls;
  RegisterClassExA(&wc);
  return CreateWindowExA(0, cls, "", style, 0, 0, 10, 10, parent, reinterpret_cast<HMENU>(id), nullptr, nullptr);
}

// The handle is made first because the record stores the id that the registry gave it. This only
// notes the window in the record; finding the record from the window needs QORSetWindowContainer
// as well.
SharedHandle<QORBASECONTAINER> NewContainer(HWND window, DWORD flags) {
  SharedHandle<QORBASECONTAINER> h(new QORBASECONTAINER);
  h->id = h.GetRegistryId();
  h->window = window;
  h->eventWindow = window;
  h->flags = flags;
  return h;
}

class ContainerRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    // The count is taken as a baseline, so records that live outside this test do not disturb the
    // check in TearDown.
    instances_ = QORBaseContainerInstances();
    g_closed = 0;
    QORContainerHostEntries entries;
    entries.close = CountClose;
    QORSetContainerHostEntries(entries);
  }
  void TearDown() override {
    QORSetContainerHostEntries(QORContainerHostEntries{});
    // The main container window is global to the process, so it is cleared even if a test stopped
    // early; otherwise the next test would find a window that is gone.
    QORIBCSetMainContainerWindow(nullptr);
    EXPECT_EQ(QORBaseContainerInstances(), instances_);
    EXPECT_EQ(scope_.Leaks(), "");
  }
  LONG instances_ = 0;
  plat::testing::DesktopScope scope_;
};

TEST_F(ContainerRecord, WindowsFindTheirContainers) {
  HWND main = MakeRecordWindow(WS_POPUP, nullptr);
  HWND frame = MakeRecordWindow(WS_POPUP, nullptr);
  // The control id marks this child as the browser host of the frame. The inner window below it
  // stands in for the content of the browser.
  HWND host = MakeRecordWindow(WS_CHILD, frame, "ContainerRecordTest", kBrowserHostControlId);
  HWND inner = MakeRecordWindow(WS_CHILD, host);
  HWND unrelated = MakeRecordWindow(WS_POPUP, nullptr);
  {
    SharedHandle<QORBASECONTAINER> top = NewContainer(main, WB_QORLOADERWINDOW);
    SharedHandle<QORBASECONTAINER> child = NewContainer(host, 0);
    // This link is the only way from the frame's windows to main, as the two window trees are not
    // related.
    child->baseContainer = top;
    QORSetWindowContainer(main, top, true);
    QORSetWindowContainer(host, child, false);
    QORIBCSetMainContainerWindow(main);
    // The host carries the container, but only the top carries the top mark.
    EXPECT_EQ(GetWindowContainer(host).get(), child.get());
    EXPECT_EQ(GetPropA(host, "QORTOPCONTAINER"), nullptr);
    // This look-up begins at the parent, so the host does not find itself, while
    // FindBaseContainerWindow accepts the window it is given.
    EXPECT_EQ(GetBaseContainerOfWindow(inner), host);
    EXPECT_EQ(GetBaseContainerOfWindow(host), nullptr);
    EXPECT_EQ(FindBaseContainerWindow(host), host);
    EXPECT_EQ(GetBrowserControlWindow(inner), host);
    // From the frame through its browser host's base container.
    EXPECT_EQ(FindTopContainerWindow(inner), main);
    EXPECT_EQ(FindTopContainerWindow(main), main);
    // A window inside no container answers the main container window.
    EXPECT_EQ(FindTopContainerWindow(unrelated), main);
    QORIBCSetMainContainerWindow(nullptr);
    EXPECT_EQ(FindTopContainerWindow(unrelated), nullptr);
    EXPECT_FALSE(HasBrowserContainer(frame));
    // The frame counts as having a browser container only once its host's record carries the
    // loader flag; the record alone was not enough in the check above.
    child->flags |= WB_QORLOADERWINDOW;
    EXPECT_TRUE(HasBrowserContainer(frame));
    EXPECT_TRUE(QORBaseContainerIsUsable(child));
    child->state |= QORIBC_CLOSING;
    EXPECT_FALSE(QORBaseContainerIsUsable(child));
    // Each window holds a handle of its own. Both are dropped here, so the end of the block
    // releases the last ones and both records close.
    QORRemoveWindowContainer(host);
    QORRemoveWindowContainer(main);
    EXPECT_FALSE(GetWindowContainer(host).HasObject());
  }
  DestroyWindow(frame);
  DestroyWindow(main);
  DestroyWindow(unrelated);
  EXPECT_EQ(g_closed, 2);
  // Asking a destroyed window gives an empty handle and no stale record.
  EXPECT_FALSE(GetWindowContainer(main).HasObject());
}

TEST_F(ContainerRecord, TheServerWindowIsMarkedActivatingOnce) {
  HWND host = MakeRecordWindow(WS_POPUP, nullptr);
  HWND embedding = MakeRecordWindow(WS_CHILD, host, "Shell Embedding");
  HWND server = MakeRecordWindow(WS_CHILD, embedding, "Internet Explorer_Server");
  EXPECT_EQ(FindIEServerWindow(host), server);
  EXPECT_EQ(FindShellEmbeddingWindow(host), embedding);
  EXPECT_FALSE(IsIEServerActivating(host));
  // Marking works only when the server window already has the property. The first call after it is
  // set answers true and the next one false, so a caller can act on the change once.
  EXPECT_FALSE(MarkIEServerActivating(host));
  SetPropA(server, "IESERVERACTIVATING", reinterpret_cast<HANDLE>(1));
  EXPECT_TRUE(IsIEServerActivating(host));
  EXPECT_TRUE(MarkIEServerActivating(host));
  EXPECT_FALSE(MarkIEServerActivating(host));
  DestroyWindow(host);
}

TEST_F(ContainerRecord, EventsOfForeignContentGoToTheTopContainer) {
  HWND top = MakeRecordWindow(WS_POPUP, nullptr);
  HWND other = MakeRecordWindow(WS_POPUP, nullptr);
  {
    SharedHandle<QORBASECONTAINER> t = NewContainer(top, WB_ALLOWSQOR);
    SharedHandle<QORBASECONTAINER> web = NewContainer(other, 0);
    SharedHandle<QORBASECONTAINER> own = NewContainer(other, WB_ALLOWSQOR);
    // The two records differ only in WB_ALLOWSQOR. The one without it gets flag 0x100 and has its
    // events sent to the top container's window; the other keeps its own event window.
    web->topContainer = t;
    own->topContainer = t;
    LinkHostContainerWindow(web.get());
    LinkHostContainerWindow(own.get());
    EXPECT_EQ(web->secondFlags & 0x100, 0x100u);
    EXPECT_EQ(web->eventWindow, top);
    EXPECT_EQ(own->secondFlags & 0x100, 0u);
    EXPECT_EQ(own->eventWindow, other);
  }
  DestroyWindow(top);
  DestroyWindow(other);
}

TEST_F(ContainerRecord, CreationFlagsAndPlacement) {
  // WB_SEPARATEDTHREAD passed alone is taken away, while 0x40 without it has it added.
  EXPECT_EQ(QORIBCCreateFlags(WB_SEPARATEDTHREAD), 0u);
  EXPECT_EQ(QORIBCCreateFlags(0x40), 0x40u | WB_SEPARATEDTHREAD);
  EXPECT_EQ(QORIBCCreateFlags(0x4611B880), 0x4611B880u);
  // The four fields are the thickness of each side, not a rectangle. With
  // WB_SIZERELATIVETOCONTAINER they are added to the size asked for: 100 + 4 + 4 = 108 wide and 50
  // + 27 + 4 = 81 high.
  const RECT frame{4, 27, 4, 4};
  struct Case {
    DWORD flags;
    bool hasRect;
    int x, y, w, h;
    QORIBCPlacement expected;
  };
  // The expected numbers fit an area of 1920 by 1040. A width of 800 is centred at (1920 - 800) /
  // 2 = 560 and a height of 600 at (1040 - 600) / 2 = 220; odd sizes round down, so 801 starts at
  // 559. Without a rectangle, or with WB_CENTERONDESKTOP, the window fills the area less 100 on
  // each side, giving 1720 by 840.
  for (const Case& c : std::vector<Case>{
           {0, true, -1, -1, 800, 600, {true, 560, 220, 800, 600}},
           {0, true, -1, -1, 801, 601, {true, 559, 219, 801, 601}},
           {WB_CENTERONDESKTOP, true, 5, 5, 10, 10, {true, 100, 100, 1720, 840}},
           {0, false, 0, 0, 0, 0, {true, 100, 100, 1720, 840}},
           {WB_SIZERELATIVETOCONTAINER, true, 30, 40, 100, 50, {true, 30, 40, 108, 81}},
           {0, true, 30, 40, 100, 50, {true, 30, 40, 100, 50}},
           // Only both -1 centres: one -1 is a coordinate like any other.
           {0, true, -1, 7, 100, 50, {true, -1, 7, 100, 50}},
           {0, true, 7, -1, 100, 50, {true, 7, -1, 100, 50}},
           {0, true, -10, -20, 100, 50, {true, -10, -20, 100, 50}},
           {0, true, 0, 0, 100, 50, {true, 0, 0, 100, 50}},
       }) {
    QORIBCPlacement p = QORIBCPlaceWindow(c.flags, c.hasRect, c.x, c.y, c.w, c.h, frame);
    EXPECT_EQ(p.move, c.expected.move) << c.flags << " " << c.w;
    EXPECT_EQ(p.x, c.expected.x) << c.flags << " " << c.w;
    EXPECT_EQ(p.y, c.expected.y) << c.flags << " " << c.w;
    EXPECT_EQ(p.width, c.expected.width);
    EXPECT_EQ(p.height, c.expected.height);
  }
}

TEST_F(ContainerRecord, RememberedWindowsNeverAnswerAGoneWindow) {
  HWND a = MakeRecordWindow(WS_POPUP, nullptr);
  HWND b = MakeRecordWindow(WS_POPUP, nullptr);
  {
    SharedHandle<QORBASECONTAINER> ca = NewContainer(a, 0);
    SharedHandle<QORBASECONTAINER> cb = NewContainer(b, 0);
    QORSetWindowContainer(a, ca, true);
    QORSetWindowContainer(b, cb, true);
  }
  // Compared with the count at the end, so entries from elsewhere do not matter.
  const size_t before = QORRememberedWindowCount();
  QORRememberWindow("k", "qor:/a.html", a);
  QORRememberWindow("k", "qor:/b.html", b);
  EXPECT_EQ(QORFindRememberedWindow("k", "qor:/a.html"), a);
  EXPECT_EQ(QORFindRememberedWindow("k", "qor:/b.html"), b);
  // The key and the address must both match.
  EXPECT_EQ(QORFindRememberedWindow("k2", "qor:/a.html"), nullptr);
  // Forgotten at its destruction.
  QORRemoveWindowContainer(a);
  QORForgetWindow(a);
  DestroyWindow(a);
  EXPECT_EQ(QORFindRememberedWindow("k", "qor:/a.html"), nullptr);
  // Destroyed on a path that did not forget it: never answered, and dropped.
  QORRemoveWindowContainer(b);
  DestroyWindow(b);
  // A new window may be given the handle value that b had. The look-up must answer null even then,
  // and it drops the dead entry, which brings the count back to its start.
  HWND c = MakeRecordWindow(WS_POPUP, nullptr);
  EXPECT_EQ(QORFindRememberedWindow("k", "qor:/b.html"), nullptr);
  EXPECT_EQ(QORRememberedWindowCount(), before);
  DestroyWindow(c);
}

TEST_F(ContainerRecord, TeardownFreesTheVoiceEngineUsers) {
  // The destroy function below captures nothing, so it can only reach a static variable. That
  // keeps its value if the test is repeated in one process, hence the reset.
  static int freed = 0;
  freed = 0;
  {
    SharedHandle<QORBASECONTAINER> c = NewContainer(nullptr, 0);
    auto* copy = new SharedHandle<QORBASECONTAINER>(c);  // a call holding its container
    (void)copy;
    // The list knows its users only by their base type, so this function casts back to the real
    // handle type before deleting.
    auto destroy = [](SharedHandleBase* h) {
      ++freed;
      delete static_cast<SharedHandle<QORBASECONTAINER>*>(h);
    };
    EnterCriticalSection(&c->voiceEngineLock);
    // The record now owns a handle to itself through its own list. Without the explicit drop its
    // use count could not reach zero.
    c->voiceEngineUsers.emplace_back(copy, copy, destroy);
    // This slot refers to the same copy without owning it, so it must be cleared when the copy is
    // deleted.
    c->conference[0] = copy;
    c->conferenceCount = 1;
    LeaveCriticalSection(&c->voiceEngineLock);
    // The user's copy keeps the record alive; dropping the users lets the
    // last handle go.
    QORContainerDropVoiceEngineUsers(c.get());
    EXPECT_EQ(freed, 1);
    EXPECT_EQ(c->conferenceCount, 0);
    EXPECT_EQ(c->conference[0], nullptr);
  }
  EXPECT_EQ(g_closed, 1);
}

}  // namespace

namespace {

// The browser's window chain is marked as painting nothing and subclassed,
// down to the windows inside the server window; a second pass changes
// nothing, and destroying the host frees every record.
TEST_F(ContainerRecord, BrowserWindowsPaintNothingOfTheirOwn) {
  // The nesting follows the chain of class names that the helper walks, from the host down to the
  // server window.
  HWND host = MakeRecordWindow(WS_POPUP, nullptr);
  HWND embedding = MakeRecordWindow(WS_CHILD, host, "Shell Embedding");
  HWND view = MakeRecordWindow(WS_CHILD, embedding, "Shell DocObject View");
  HWND server = MakeRecordWindow(WS_CHILD, view, "Internet Explorer_Server");
  HWND inner = MakeRecordWindow(WS_CHILD, server, "ContainerRecordInner");
  SetBrowserPaintingMode(host);
  for (HWND w : {embedding, view, server}) {
    EXPECT_EQ(GetPropA(w, "PAINTING::NO"), reinterpret_cast<HANDLE>(1));
    EXPECT_EQ(reinterpret_cast<WNDPROC>(GetWindowLongPtrA(w, GWLP_WNDPROC)), ContainerWindowRouter);
  }
  EXPECT_EQ(GetPropA(inner, "PAINTING::NO"), nullptr);
  EXPECT_EQ(reinterpret_cast<WNDPROC>(GetWindowLongPtrA(inner, GWLP_WNDPROC)), ContainerWindowRouter);
  EXPECT_EQ(GetPropA(host, "PAINTING::NO"), nullptr);
  // The style is read after the first pass, so the comparison shows that a second pass leaves it
  // alone.
  const LONG_PTR style = GetWindowLongPtrA(server, GWL_STYLE);
  SetBrowserPaintingMode(host);
  EXPECT_EQ(GetWindowLongPtrA(server, GWL_STYLE), style);
  DestroyWindow(host);
}

// A window joins its owner's UI-thread window list once, and leaves it when
// it is destroyed (a subclassed control through the router).
TEST_F(ContainerRecord, WindowsShareTheirOwnersThreadList) {
  HWND owner = MakeRecordWindow(WS_POPUP, nullptr);
  HWND control = MakeRecordWindow(WS_CHILD, owner, "ContainerRecordInner");
  HWND stranger = MakeRecordWindow(WS_POPUP, nullptr);
  LLListHolder windows{};
  LLListCreate(&windows);
  // The owner is entered by hand, and the property then lets other windows find the list through
  // it. The list holder is a local, so no window may keep the property beyond this test.
  LLListHolderInsertAt(&windows, owner, -1, nullptr, nullptr, 0);
  SetPropA(owner, kQORUIThreadProperty, &windows);
  EXPECT_FALSE(SetUIThreadObject(control, stranger));  // the stranger has no list
  ASSERT_TRUE(SetUIThreadObject(control, owner));
  // A second join is refused, so the count stays at two: the owner and the control.
  EXPECT_FALSE(SetUIThreadObject(control, owner));
  EXPECT_EQ(LLListCount(windows.list), 2);
  EXPECT_EQ(GetPropA(control, kQORUIThreadProperty), &windows);
  SubclassChildWindows(control, 0);
  DestroyWindow(control);
  EXPECT_EQ(LLListCount(windows.list), 1);
  // The owner was not subclassed, so it has to leave the list by an explicit call, which removes
  // its property too.
  QORLeaveUIThreadList(owner);
  EXPECT_EQ(LLListCount(windows.list), 0);
  EXPECT_EQ(GetPropA(owner, kQORUIThreadProperty), nullptr);
  DestroyWindow(owner);
  DestroyWindow(stranger);
  LLListDelete(windows.list);
  MSG m;
  // Messages still queued on this thread are thrown away, so that none reaches a later test.
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
  }
}

}  // namespace
