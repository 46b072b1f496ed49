// Tracking menus from end to end on synthetic input: the events page script
// sees and what their answers do, keys and the hover opening sub-menus (on
// the virtual clock), commands reaching their target window, script items
// posted to the container, presses outside handed back, the area and
// "nomodal" modes, and QORMenu's Track answers.
#include "ui/menu_track.h"

#include "script/return_data.h"
#include "script/script_fakes.h"
#include "ui/container_record.h"
#include "ui/menu_edit_context.h"
#include "ui/menu_object.h"
#include "ui/menu_records.h"
#include "ui/menu_tracking.h"
#include "ui/menu_window.h"
#include "ui/registered_messages.h"
#include "ui/router_standard.h"
#include "ui/window_procs.h"
#include "ui/window_records.h"
#include "core/comptr.h"

#include <gtest/gtest.h>
#include <plat/clock.h>
#include <plat/stdctl.h>
#include <plat/testing/clock.h>
#include <plat/testing/user.h>
#include <plat/user.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace menu_track_test {

// The value of WM_COPY. It serves as the id of a message item and as the message expected at the
// target, since a message item sends its id as the message.
constexpr UINT kWmCopy = 0x0301;

// The arguments are turned into text while the event is being delivered, so a test can compare
// them after the tracking has returned.
struct SeenEvent {
  std::string name;
  std::vector<std::string> args;  // numbers and texts as text, objects as "[object]"
};

// For a posted script wParam is left 0 and the text is in script; for the other recorded messages
// script is empty.
struct Received {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  std::string script;  // the text of a posted script
};

class MenuTrackTest;
// Lets the callbacks that get no object pointer, such as RecordEvent, PostKey and RunFixtureStep,
// reach the running test. SetUp sets it and TearDown clears it.
MenuTrackTest* g_fixture = nullptr;
// While this is null ReceiverProc notes nothing, which is the case when TearDown destroys the
// windows.
std::vector<Received>* g_received = nullptr;

std::string VariantText(const VARIANT& v) {
  switch (v.vt) {
    case VT_I4: return std::to_string(v.lVal);
    case VT_UI4: return std::to_string(v.ulVal);
    case VT_BOOL: return v.boolVal ? "true" : "false";
    case VT_DISPATCH: return "[object]";
    case VT_BSTR: {
      std::string s;
      // The length comes from SysStringLen and a null BSTR reads as empty. Characters are cut to
      // one byte, so the test texts have to be ASCII.
      for (UINT i = 0; v.bstrVal != nullptr && i < SysStringLen(v.bstrVal); ++i) s += static_cast<char>(v.bstrVal[i]);
      return s;
    }
    // A type not listed above turns into "?", so an argument of an unexpected type shows up as a
    // failed comparison.
    default: return "?";
  }
}

// Asks the window procedure to run the next queued step. Whichever message loop dispatches it, the
// top menu's or that of a nested sub-menu, the step runs inside that loop.
constexpr UINT kRunStep = WM_APP + 7;
void RunFixtureStep();

LRESULT ReceiverProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == kRunStep) {
    RunFixtureStep();
    return 0;
  }
  if (g_received != nullptr) {
    if (msg == QORMessageId(QORMsg::ExecuteAsynchScript)) {
      // wParam is a pointer to the script's text. It is copied here, before the buffer may be
      // freed on the next line.
      g_received->push_back({hwnd, msg, 0, reinterpret_cast<const char*>(wParam)});
      // Bit 0 of lParam hands the buffer over to the receiver, which then has to free it on the
      // process heap.
      if (lParam & 1) HeapFree(GetProcessHeap(), 0, reinterpret_cast<void*>(wParam));
      return 0;
    }
    const bool editMessage = msg >= 0x300 && msg <= 0x304;  // WM_CUT .. WM_UNDO
    // The message is noted and still goes on to DefWindowProcA.
    if (msg == WM_COMMAND || editMessage || msg == WM_LBUTTONDOWN) g_received->push_back({hwnd, msg, wParam, ""});
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

// Gives a tracking a container window to report to, a target window to command, and RecordEvent in
// place of the default event delivery. A test either queues its input before QORTrackMenu, whose
// loop then reads it from the thread's queue, or passes steps to RunWhenIdle when it must look at
// the menu while it is open. Results are read from three places: the returned id, events_ for what
// page script would see, and received_ for what reached the windows.
class MenuTrackTest : public ComFixture {
  friend void RunFixtureStep();

 protected:
  void SetUp() override {
    ComFixture::SetUp();
    QORRegisterWindowClasses(nullptr, nullptr, nullptr);
    plat::RegisterStandardControlClasses();
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = ReceiverProc;
    wc.lpszClassName = "MenuTrackTestReceiver";
    RegisterClassExA(&wc);
    containerWindow_ = CreateWindowExA(0, "MenuTrackTestReceiver", "", WS_POPUP | WS_VISIBLE, 1600, 0, 100, 100, nullptr,
                                       nullptr, nullptr, nullptr);
    target_ = CreateWindowExA(0, "MenuTrackTestReceiver", "", WS_POPUP | WS_VISIBLE, 1400, 700, 300, 300, nullptr,
                              nullptr, nullptr, nullptr);
    // Counted before the container is made, so that TearDown can tell whether it has gone again.
    instances_ = QORBaseContainerInstances();
    {
      // The block ends this local handle before the test starts. What then keeps the container is
      // its link to the window, which TearDown removes.
      SharedHandle<QORBASECONTAINER> container(new QORBASECONTAINER);
      container->id = container.GetRegistryId();
      container->window = containerWindow_;
      container->eventWindow = containerWindow_;
      QORSetWindowContainer(containerWindow_, container, true);
    }
    records_ = MenuRecordCount();
    g_fixture = this;
    g_received = &received_;
    previousProc_ = MenuSetEventProc(&MenuTrackTest::RecordEvent);
    // Moves the cursor away from where the tests open their menus, so that a position left by an
    // earlier test does not select an entry by hovering.
    plat::testing::MouseMove(5, 5);
  }
  // The order matters. Posted destroys must run while the records they belong to still exist, and
  // freeing the records may post more of them, hence the second pump. The container is taken off
  // its window before that window goes, and the counts are compared last, when everything the test
  // made should be gone.
  void TearDown() override {
    MenuSetEventProc(previousProc_);
    plat::testing::PumpUntilIdle();  // the posted destroys of menu windows
    // Ids are kept instead of pointers, since freeing an id whose record has already gone does
    // nothing.
    for (DWORD id : made_) MenuRecordFree(id);
    plat::testing::PumpUntilIdle();
    MenuSetCurrentPopup(nullptr);
    g_fixture = nullptr;
    g_received = nullptr;
    QORRemoveWindowContainer(containerWindow_);
    DestroyWindow(containerWindow_);
    DestroyWindow(target_);
    EXPECT_EQ(MenuRecordCount(), records_);
    EXPECT_EQ(QORBaseContainerInstances(), instances_);
    EXPECT_EQ(desktop_.Leaks(), "");
    ComFixture::TearDown();
  }

  // Stands in for page script. The event is noted before the hook runs, so a cancelled event
  // appears in events_ too. The hook's return value is the answer to the tracking, and an event
  // without a hook is answered with "continue".
  static LONG RecordEvent(HWND container, const MenuEvent& event) {
    MenuTrackTest* self = g_fixture;
    SeenEvent seen{event.name, {}};
    for (UINT i = 0; i < event.count; ++i) seen.args.push_back(VariantText(event.args[i]));
    self->events_.push_back(seen);
    EXPECT_EQ(container, self->containerWindow_);
    if (auto hook = self->onEvent_.find(event.name); hook != self->onEvent_.end()) return hook->second(event);
    return kMenuActionContinue;
  }

  // A menu of the container with items of the kinds: C command (ids from
  // the given start), S separator, M message item kWmCopy, X script item.
  MenuRecord* Menu(const std::string& kinds, LONG firstId = 1) {
    MenuRecord* record = MenuRecordCreate("m", "", containerWindow_, -1, -1);
    made_.push_back(record->id);
    // Commands and script items use up an id, separators and message items do not: "CSCC" from 7
    // gives 7, a separator, 8 and 9.
    LONG id = firstId;
    for (char kind : kinds) {
      switch (kind) {
        case 'C': MenuAppendCommand("command", record, id++); break;
        case 'S': QORMenuInsertFlaggedItem(record, "", kMenuAtEnd); break;
        case 'M':
          MenuInsertItem(kMenuMessageItem, nullptr, record, kWmCopy, "copy", nullptr, kMenuAtEnd, -1, nullptr);
          break;
        case 'X': MenuInsertItem(0, nullptr, record, id++, "run", "ran = 1", kMenuAtEnd, -1, "x"); break;
        default: break;
      }
    }
    return record;
  }
  void AddSubMenu(MenuRecord* parent, MenuRecord* sub, LONG position = kMenuAtEnd) {
    // The item's id is the registry id of the sub-menu's record. That is the link between the two,
    // so the sub-menu must be created before this call.
    MenuInsertItem(kMenuSubMenu, nullptr, parent, static_cast<LONG>(sub->id), "sub", nullptr, position, -1, "s");
  }
  static void PostKey(int vk) {
    // The key is addressed to the container, not to the menu. The tracking loop still takes it, so
    // keys can be queued before the menu's window exists.
    PostMessageA(g_fixture->containerWindow_, WM_KEYDOWN, static_cast<WPARAM>(vk), 0);
  }
  // Answers a screen point 5 pixels inside the left edge of the entry and half way down it. It
  // asks the list box, so it can be used only while the menu has its window. This is why the tests
  // call it within steps and not before the tracking.
  static POINT EntryPoint(const MenuRecord* record, int entry) {
    HWND list = MenuListBox(record);
    RECT r{};
    SendMessageA(list, LB_GETITEMRECT, static_cast<WPARAM>(entry), reinterpret_cast<LPARAM>(&r));
    POINT p{r.left + 5, (r.top + r.bottom) / 2};
    ClientToScreen(list, &p);
    return p;
  }
  // Moves first, because the press and the release carry no position of their own and happen where
  // the cursor is.
  static void Click(POINT p) {
    plat::testing::MouseMove(p.x, p.y);
    plat::testing::MouseButton(VK_LBUTTON, true);
    plat::testing::MouseButton(VK_LBUTTON, false);
  }
  std::vector<std::string> EventNames() const {
    std::vector<std::string> names;
    for (const auto& e : events_) names.push_back(e.name);
    return names;
  }
  // Searches from the newest event back, so with nested menus it finds the one reported last. The
  // pointer refers into events_ and is invalid once another event is added or the list is cleared.
  const SeenEvent* Last(const std::string& name) const {
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if (it->name == name) return &*it;
    }
    return nullptr;
  }
  // Runs the steps one by one whenever the thread would wait (each from a
  // message of its own, outside the wait); a tracking that outlives its
  // steps is ended by a quit (and fails the test).
  void RunWhenIdle(std::deque<std::function<void()>> steps, const std::function<void()>& track) {
    steps_ = std::move(steps);
    int extra = 0;
    // The hook runs when the thread is about to wait, so the input of the previous step has been
    // worked off before the next step is posted.
    plat::testing::IdleHook hook(GetCurrentThreadId(), [&](int) {
      if (!steps_.empty()) {
        PostMessageA(containerWindow_, kRunStep, 0, 0);
        return;
      }
      // Two more waits are allowed after the last step, for a menu that is still closing. The
      // third counts as a tracking that hangs, and the quit gets the test out of its loop.
      // Comparing with == posts that quit once.
      if (++extra == 3) {
        ADD_FAILURE() << "the tracking did not end after its steps";
        PostQuitMessage(0);
      }
    });
    track();
    MSG quit{};
    // Takes out a quit that is still queued. Otherwise it would end the next loop on this thread
    // at once.
    PeekMessageA(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
    steps_.clear();
  }
  void RunNextStep() {
    if (steps_.empty()) return;
    // The step leaves the queue before it runs, so a step that dispatches messages itself cannot
    // be started a second time.
    auto step = std::move(steps_.front());
    steps_.pop_front();
    step();
  }

  plat::testing::DesktopScope desktop_;
  HWND containerWindow_ = nullptr;
  HWND target_ = nullptr;
  LONG instances_ = 0;
  size_t records_ = 0;
  MenuEventProc previousProc_ = nullptr;
  std::vector<DWORD> made_;
  std::vector<SeenEvent> events_;
  std::map<std::string, std::function<LONG(const MenuEvent&)>> onEvent_;
  std::vector<Received> received_;
  std::deque<std::function<void()>> steps_;
};

void RunFixtureStep() {
  if (g_fixture != nullptr) g_fixture->RunNextStep();
}

TEST_F(MenuTrackTest, WithoutAContainerNothingIsTracked) {
  MenuRecord* record = Menu("CC");
  // The target window has no container attached, so the tracking has nowhere to send its events
  // and gives up before the first one and before making a window.
  record->eventWindow = target_;  // no container there
  EXPECT_EQ(QORTrackMenu(record, 100, 100, MenuNoTarget(), 0, kMenuTrackVisible, nullptr, nullptr), -1);
  EXPECT_EQ(record->menuWindow, nullptr);
  EXPECT_TRUE(events_.empty());
}

TEST_F(MenuTrackTest, CancelBeforeTrackShowsNothingAndCancelOnTrackCloses) {
  MenuRecord* record = Menu("CC");
  onEvent_["QOROnBeforeTrackMenu"] = [](const MenuEvent&) { return kMenuActionCancel; };
  EXPECT_EQ(QORTrackMenu(record, 100, 100, MenuNoTarget(), 0, kMenuTrackVisible, nullptr, nullptr), -1);
  EXPECT_EQ(record->menuWindow, nullptr);
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"QOROnBeforeTrackMenu"}));

  events_.clear();
  onEvent_.clear();
  // At this event the window already exists and its class has been asked for, unlike with the
  // first cancel. The close must therefore remove it, and no after event follows because the menu
  // was never tracked.
  onEvent_["QOROnTrackMenu"] = [](const MenuEvent&) { return kMenuActionCancel; };
  EXPECT_EQ(QORTrackMenu(record, 100, 100, MenuNoTarget(), 0, kMenuTrackVisible, nullptr, nullptr), -1);
  EXPECT_EQ(EventNames(),
            (std::vector<std::string>{"QOROnBeforeTrackMenu", "QOROnQueryMenuClass", "QOROnTrackMenu"}));
  EXPECT_EQ(record->menuWindow, nullptr);  // its window goes again
}

TEST_F(MenuTrackTest, KeysChooseACommandAndTheEventsTellTheWay) {
  MenuRecord* record = Menu("CSCC", 7);
  record->items[2]->data = "eight";
  // From no current item the first Down goes to id 7 at index 0. The second skips the separator
  // and lands on id 8 at index 2.
  PostKey(VK_DOWN);
  PostKey(VK_DOWN);
  PostKey(VK_RETURN);
  EXPECT_EQ(QORTrackMenu(record, 100, 120, MenuNoTarget(), 0, kMenuTrackVisible, nullptr, nullptr), 8);
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"QOROnBeforeTrackMenu", "QOROnQueryMenuClass", "QOROnTrackMenu",
                                                     "QOROnAfterTrackMenu"}));
  const SeenEvent* query = Last("QOROnQueryMenuClass");
  ASSERT_NE(query, nullptr);
  EXPECT_EQ(query->args, (std::vector<std::string>{"m"}));  // the menu's name
  const SeenEvent* track = Last("QOROnTrackMenu");
  ASSERT_NE(track, nullptr);
  // Asserted, not just expected, because the lines below index into the list.
  ASSERT_EQ(track->args.size(), 10u);
  EXPECT_EQ(track->args[0], "-1");                                       // no parent item
  EXPECT_EQ(track->args[1], "100");                                      // window x
  EXPECT_EQ(track->args[2], "120");                                      // window y
  EXPECT_EQ(track->args[3], "100");                                      // anchor
  EXPECT_EQ(track->args[7], "false");                                    // no arrows
  EXPECT_EQ(track->args[8], "12");                                       // right of and below the anchor: 4 | 8
  const SeenEvent* after = Last("QOROnAfterTrackMenu");
  ASSERT_NE(after, nullptr);
  // The first value is the chosen id. The third is the end reason, 4, because a choice ends the
  // loop by hiding the menu. The last is the chosen item's data.
  EXPECT_EQ(after->args, (std::vector<std::string>{"8", "", "4", "12", "eight"}));
  EXPECT_TRUE(received_.empty());  // no target: the answer alone carries the choice
  EXPECT_EQ(record->menuWindow, nullptr);  // its window goes (posted)
}

TEST_F(MenuTrackTest, TheMenuWindowIsPreparedOnceWithTheSkinOfItsClass) {
  MenuRecord* record = Menu("CC");
  record->className = "#no such menu class";
  std::string answeredFor;
  onEvent_["QOROnQueryMenuClass"] = [&](const MenuEvent& e) {
    answeredFor = e.count == 1 && e.args[0].vt == VT_BSTR ? "name" : "?";
    if (e.result != nullptr) {
      e.result->vt = VT_BSTR;  // read as text and not used
      e.result->bstrVal = SysAllocString(u"#other");
    }
    return kMenuActionContinue;
  };
  // Taken inside the event, when the window is sure to exist, and compared after the tracking has
  // returned.
  HWND window = nullptr;
  onEvent_["QOROnTrackMenu"] = [&](const MenuEvent&) {
    window = record->menuWindow;
    return kMenuActionContinue;
  };
  // A "nomodal" tracking runs no loop of its own. It answers -1 at once and leaves the window
  // open, which lets the test examine it here.
  EXPECT_EQ(QORTrackMenu(record, 100, 100, MenuNoTarget(), 0, kMenuTrackNoModal | kMenuTrackVisible, nullptr,
                         nullptr),
            -1);
  EXPECT_EQ(answeredFor, "name");
  ASSERT_NE(window, nullptr);
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(window);
  ASSERT_TRUE(base.HasObject());
  EXPECT_EQ(base->window, window);
  EXPECT_EQ(base->name, "PopupMenu");
  EXPECT_EQ(base->windowFlags, 72u);
  ASSERT_TRUE(base->skin.HasObject());  // an unknown class gives an empty skin
  EXPECT_EQ(base->skin->className, nullptr);
  EXPECT_TRUE(GetWindowBaseSkin(window).HasObject());
  // Gives up the test's own reference to the window's base record before the window is tracked
  // again and destroyed.
  base.Release();
  // The window stays (nomodal): a second tracking asks no more.
  events_.clear();
  // The class is asked for while a new window is being prepared. This call reuses the existing
  // window, so the event must not appear again.
  QORTrackMenu(record, 100, 100, MenuNoTarget(), 0, kMenuTrackNoModal | kMenuTrackVisible, nullptr, nullptr);
  EXPECT_EQ(record->menuWindow, window);
  EXPECT_EQ(Last("QOROnQueryMenuClass"), nullptr);
  MenuShowWindow(record, false);
  DestroyWindow(window);
}

// The element form of the menu events: "oncontextmenu" on the element with
// "QOREventData" holding the event's name and arguments.
struct FiredOnElement {
  // A plain pointer without a reference, good for comparing as long as the test holds the element.
  IDispatch* element;
  std::string event, attribute;
  std::vector<std::string> data;
};
std::vector<FiredOnElement>* g_fired = nullptr;
// The name of the event that the fake below answers with "cancel".
std::string g_cancelOnElement;

VARIANT_BOOL FakeFireElementEvent(IDispatch* element, const WCHAR* event, const WCHAR* attribute, JSARRAY* list,
                                  VARIANT* result) {
  auto narrow = [](const WCHAR* w) {
    std::string out;
    for (; w != nullptr && *w; ++w) out += static_cast<char>(*w);
    return out;
  };
  FiredOnElement fired{element, narrow(event), narrow(attribute), {}};
  for (LONG i = 0; i < QORArgListCount(list); ++i) fired.data.push_back(VariantText(*QORArgListAt(list, i)));
  // The result is optional. When there is one it is initialised first, so an event that is not to
  // be cancelled returns an empty variant.
  if (result != nullptr) {
    VariantInit(result);
    // The first argument in the list is the event's name, so one fake can let some events pass and
    // cancel another.
    if (!fired.data.empty() && fired.data[0] == g_cancelOnElement) {
      result->vt = VT_I4;
      result->lVal = kMenuActionCancel;
    }
  }
  if (g_fired != nullptr) g_fired->push_back(fired);
  return VARIANT_TRUE;
}

TEST_F(MenuTrackTest, AMenuTrackedForAnElementFiresItsEventsThere) {
  std::vector<FiredOnElement> fired;
  g_fired = &fired;
  g_cancelOnElement = "QOROnTrackMenu";
  // Without an event procedure of the test the built-in delivery runs, and that is the part which
  // chooses the element as receiver.
  MenuSetEventProc(nullptr);  // the default delivery
  MenuElementEventProc previous = MenuSetElementEventProc(FakeFireElementEvent);
  CQORDispatchEx* element = QORCreateReturnObject(nullptr, 0, 0, 0, 0);
  ASSERT_NE(element, nullptr);
  MenuRecord* record = Menu("CC");
  EXPECT_EQ(QORTrackMenu(record, 100, 120, MenuNoTarget(), 0, kMenuTrackVisible, nullptr,
                         static_cast<IDispatchEx*>(element)),
            -1);  // the element's answer closes the menu
  EXPECT_TRUE(ComIsSameObject(record->element, static_cast<IDispatchEx*>(element)));
  // Before, class query and track. The cancel on the third closes the menu, so there is no after
  // event.
  ASSERT_EQ(fired.size(), 3u);
  for (const FiredOnElement& f : fired) {
    EXPECT_TRUE(ComIsSameObject(f.element, static_cast<IDispatchEx*>(element)));
    EXPECT_EQ(f.event, "oncontextmenu");
    EXPECT_EQ(f.attribute, "QOREventData");
  }
  EXPECT_EQ(fired[0].data, (std::vector<std::string>{"QOROnBeforeTrackMenu", "-1", "0", ""}));
  EXPECT_EQ(fired[1].data, (std::vector<std::string>{"QOROnQueryMenuClass", "m"}));
  // The event's name and the ten arguments that the same event has when it goes to the container.
  ASSERT_EQ(fired[2].data.size(), 11u);
  EXPECT_EQ(fired[2].data[0], "QOROnTrackMenu");
  // The record keeps the element: later trackings without one still use it.
  fired.clear();
  g_cancelOnElement = "QOROnBeforeTrackMenu";
  // No element is passed this time. That the event still arrives at the fake shows that the
  // record's own element was used.
  EXPECT_EQ(QORTrackMenu(record, 100, 120, MenuNoTarget(), 0, kMenuTrackVisible, nullptr, nullptr), -1);
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].data[0], "QOROnBeforeTrackMenu");
  MenuSetElementEventProc(previous);
  // From here on the globals must not refer to this test's locals: g_fired points to a vector that
  // ends with the test.
  MenuSetEventProc(&MenuTrackTest::RecordEvent);
  g_fired = nullptr;
  element->Release();  // the record holds its own reference until it goes
}

TEST_F(MenuTrackTest, CommandsReachTheTargetAsCommandsOrAsTheirMessage) {
  MenuRecord* record = Menu("CM", 31);
  PostKey(VK_DOWN);
  PostKey(VK_RETURN);
  EXPECT_EQ(QORTrackMenu(record, 100, 100, target_, 0, kMenuTrackVisible, nullptr, nullptr), 31);
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0].hwnd, target_);
  EXPECT_EQ(received_[0].message, static_cast<UINT>(WM_COMMAND));
  EXPECT_EQ(received_[0].wParam, 31u);

  received_.clear();
  plat::testing::VirtualClock clock(100000);
  PostKey(VK_DOWN);
  PostKey(VK_DOWN);
  PostKey(VK_RETURN);
  // For a message item the answer is the message number itself, and the target receives that
  // message in place of a WM_COMMAND.
  EXPECT_EQ(QORTrackMenu(record, 100, 100, target_, 0, kMenuTrackVisible, nullptr, nullptr),
            static_cast<LONG>(kWmCopy));
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0].hwnd, target_);
  EXPECT_EQ(received_[0].message, static_cast<UINT>(kWmCopy));
}

TEST_F(MenuTrackTest, AScriptItemRunsInTheContainer) {
  MenuRecord* record = Menu("CX", 40);
  PostKey(VK_DOWN);
  PostKey(VK_DOWN);
  PostKey(VK_RETURN);
  EXPECT_EQ(QORTrackMenu(record, 100, 100, target_, 0, kMenuTrackVisible, nullptr, nullptr), 41);
  // The script is posted, so it is still in the queue when the tracking returns and arrives only
  // by pumping.
  plat::testing::PumpUntilIdle();
  ASSERT_EQ(received_.size(), 1u);
  // A target was given, yet the script goes to the container. As exactly one message was recorded,
  // the target was told nothing.
  EXPECT_EQ(received_[0].hwnd, containerWindow_);
  EXPECT_EQ(received_[0].script, "ran = 1");
}

TEST_F(MenuTrackTest, RightOpensASubMenuWhoseChoiceIsTheAnswer) {
  MenuRecord* sub = Menu("CC", 50);
  MenuRecord* top = Menu("C", 1);
  AddSubMenu(top, sub);
  // The six keys are queued up front and shared by two loops. The top menu's loop takes the first
  // three, and handling Right starts the sub-menu's loop inside it, which reads on from the same
  // queue. There two Downs reach id 51, and Return ends both menus.
  PostKey(VK_DOWN);
  PostKey(VK_DOWN);
  PostKey(VK_RIGHT);  // opens the sub-menu, tracked inside
  PostKey(VK_DOWN);
  PostKey(VK_DOWN);
  PostKey(VK_RETURN);
  EXPECT_EQ(QORTrackMenu(top, 100, 100, MenuNoTarget(), 0, kMenuTrackVisible, nullptr, nullptr), 51);
  std::vector<std::string> afters;
  for (const auto& e : events_) {
    // The first event belongs to the top menu, which has no parent item. A later one must name the
    // item it was opened from, whose id is the sub-menu's record id.
    if (e.name == "QOROnBeforeTrackMenu" && &e != &events_.front()) {
      EXPECT_EQ(e.args[0], std::to_string(sub->id));
    }
    if (e.name == "QOROnAfterTrackMenu") afters.push_back(e.args[0] + "/" + e.args[2]);
  }
  EXPECT_EQ(afters, (std::vector<std::string>{"51/4", "51/4"}));  // the sub-menu, then its parent
  // Both links between the menus are taken back when the sub-menu ends, so either can be tracked
  // on its own afterwards.
  EXPECT_EQ(sub->parentMenu, 0u);
  EXPECT_EQ(top->openSubMenu, 0u);
}

TEST_F(MenuTrackTest, LeftGoesBackToTheParentAndEscapeEndsIt) {
  MenuRecord* sub = Menu("CC", 50);
  MenuRecord* top = Menu("", 1);
  AddSubMenu(top, sub);
  MenuAppendCommand("after", top, 2);
  PostKey(VK_DOWN);
  PostKey(VK_RIGHT);
  PostKey(VK_LEFT);    // ends the sub-menu (16)
  PostKey(VK_ESCAPE);  // ends the top menu (2)
  // Left ends the inner loop alone. The Escape behind it is read by the outer loop again, so the
  // reasons arrive as 16 for the sub-menu and then 2 for the top menu.
  EXPECT_EQ(QORTrackMenu(top, 100, 100, MenuNoTarget(), 0, kMenuTrackVisible, nullptr, nullptr), -1);
  std::vector<std::string> reasons;
  for (const auto& e : events_) {
    if (e.name == "QOROnAfterTrackMenu") reasons.push_back(e.args[2]);
  }
  EXPECT_EQ(reasons, (std::vector<std::string>{"16", "2"}));
}

TEST_F(MenuTrackTest, HoverOpensASubMenuAfterHalfASecond) {
  // Time stands still unless a step advances it, so the hover delay does not depend on how fast
  // the test runs.
  plat::testing::VirtualClock clock(100000);
  MenuRecord* sub = Menu("CC", 50);
  MenuRecord* top = Menu("C", 1);
  AddSubMenu(top, sub);
  bool closedAt450 = false, openAt500 = false;
  std::deque<std::function<void()>> steps;
  steps.push_back([&] {
    const POINT p = EntryPoint(top, 1);
    plat::testing::MouseMove(p.x, p.y);
  });
  steps.push_back([&] { clock.Advance(450); });
  steps.push_back([&] {
    closedAt450 = top->openSubMenu == 0;
    // 450 + 60 = 510 ms since the cursor came to the entry, just past the half second.
    clock.Advance(60);
  });
  steps.push_back([&] {
    openAt500 = top->openSubMenu == sub->id && sub->menuWindow != nullptr && IsWindowVisible(sub->menuWindow);
    PostKey(VK_ESCAPE);  // the sub-menu
  });
  // A second Escape is needed because the first ends the sub-menu's loop and leaves the top menu
  // open.
  steps.push_back([&] { PostKey(VK_ESCAPE); });  // the top menu
  RunWhenIdle(std::move(steps), [&] {
    EXPECT_EQ(QORTrackMenu(top, 100, 100, MenuNoTarget(), 0, kMenuTrackVisible, nullptr, nullptr), -1);
  });
  EXPECT_TRUE(closedAt450);
  EXPECT_TRUE(openAt500);

}

TEST_F(MenuTrackTest, AHiddenMenuStopsItsHoverTimer) {
  MenuRecord* record = Menu("CC", 1);
  bool timing = false;
  std::deque<std::function<void()>> steps;
  steps.push_back([&] {
    const POINT p = EntryPoint(record, 0);
    plat::testing::MouseMove(p.x, p.y);
  });
  steps.push_back([&] {
    // Shows that a timer really was running. Without this the checks after the tracking would pass
    // for a menu that never started one.
    timing = record->hoverTimer != 0;
    PostKey(VK_ESCAPE);
  });
  // Taken before the tracking, so that timers belonging to something else do not disturb the
  // comparison.
  const size_t timers = plat::testing::LiveTimerCount();
  RunWhenIdle(std::move(steps), [&] {
    EXPECT_EQ(QORTrackMenu(record, 100, 100, MenuNoTarget(), 0, kMenuTrackVisible, nullptr, nullptr), -1);
  });
  EXPECT_TRUE(timing);
  EXPECT_EQ(record->hoverTimer, 0u);
  EXPECT_EQ(plat::testing::LiveTimerCount(), timers);  // before its window goes
}

TEST_F(MenuTrackTest, DiagonalMovementKeepsTheSubMenuAndMovingAwayHidesIt) {
  plat::testing::VirtualClock clock(100000);
  MenuRecord* sub = Menu("CCCCCC", 50);
  MenuRecord* top = Menu("", 1);
  AddSubMenu(top, sub);
  MenuAppendCommand("c2", top, 2);
  MenuAppendCommand("c3", top, 3);
  bool kept = false, hidden = false;
  std::deque<std::function<void()>> steps;
  steps.push_back([&] { Click(EntryPoint(top, 0)); });  // a press opens it at once
  steps.push_back([&] {
    // Towards the sub-menu (right and down) across the next item.
    const POINT p = EntryPoint(top, 1);
    RECT subWindow{};
    GetWindowRect(sub->menuWindow, &subWindow);
    // Two pixels short of the sub-menu at the height of the second item: the cursor is over
    // another entry, but it has moved right, towards the open sub-menu.
    plat::testing::MouseMove(subWindow.left - 2, p.y);
  });
  steps.push_back([&] {
    kept = top->openSubMenu == sub->id && IsWindowVisible(sub->menuWindow);
    // The third item, near its left edge. This movement leads away from the sub-menu, so it no
    // longer protects it.
    const POINT p = EntryPoint(top, 2);
    plat::testing::MouseMove(p.x, p.y);  // back to the left: away from it
  });
  steps.push_back([&] { clock.Advance(60); });  // the hover timer hides it
  steps.push_back([&] {
    hidden = top->openSubMenu == 0;
    PostKey(VK_ESCAPE);
  });
  RunWhenIdle(std::move(steps), [&] {
    EXPECT_EQ(QORTrackMenu(top, 100, 100, MenuNoTarget(), 0, kMenuTrackVisible, nullptr, nullptr), -1);
  });
  EXPECT_TRUE(kept);
  EXPECT_TRUE(hidden);
}

TEST_F(MenuTrackTest, APressOutsideReachesTheClickedWindowUnlessCancelled) {
  MenuRecord* record = Menu("CC");
  // The round without cancel comes first because the hook set in the second round is not taken out
  // again.
  for (bool cancel : {false, true}) {
    received_.clear();
    if (cancel) onEvent_["QOROnAfterTrackMenu"] = [](const MenuEvent&) { return kMenuActionCancel; };
    std::deque<std::function<void()>> steps;
    steps.push_back([&] {
      // The target covers 1400 to 1700 across and 700 to 1000 down, so this point is on it and
      // well away from the menu at 100, 100.
      plat::testing::MouseMove(1500, 800);  // on the target window
      plat::testing::MouseButton(VK_LBUTTON, true);
      plat::testing::MouseButton(VK_LBUTTON, false);
    });
    RunWhenIdle(std::move(steps), [&] {
      EXPECT_EQ(QORTrackMenu(record, 100, 100, MenuNoTarget(), 0, kMenuTrackVisible, nullptr, nullptr), -1);
    });
    // The press that ended the menu is handed on to the window under it, and pumping lets it
    // arrive before the presses are counted.
    plat::testing::PumpUntilIdle();
    EXPECT_EQ(Last("QOROnAfterTrackMenu")->args[2], "1");
    size_t presses = 0;
    for (const Received& r : received_) presses += r.hwnd == target_ && r.message == WM_LBUTTONDOWN ? 1 : 0;
    EXPECT_EQ(presses, cancel ? 0u : 1u) << cancel;
    if (cancel && record->menuWindow != nullptr) DestroyWindow(record->menuWindow);  // kept when cancelled
    // Leaves no handle of a destroyed window in the record for the next round or for TearDown.
    record->menuWindow = nullptr;
  }
}

TEST_F(MenuTrackTest, CallbackItemsTakeTheSubMenuPageScriptAnswers) {
  MenuRecord* sub = Menu("CC", 60);
  MenuRecord* top = Menu("", 1);
  MenuInsertItem(kMenuCallback, nullptr, top, 9, "later", nullptr, kMenuAtEnd, -1, "cb");
  // Plays a page script that builds the sub-menu when asked: it answers a menu object for an
  // existing record, and the tracking opens that record as the item's sub-menu.
  onEvent_["QOROnCallbackMenu"] = [&](const MenuEvent& event) {
    EXPECT_EQ(event.count, 3u);
    CQORDispatchEx* object = QORMenuObjectForRecord(sub->id, containerWindow_);
    event.result->vt = VT_DISPATCH;
    event.result->pdispVal = static_cast<IDispatchEx*>(object);
    return kMenuActionContinue;
  };
  PostKey(VK_DOWN);
  // On a callback item Return opens instead of choosing. The two keys behind it are read by the
  // sub-menu's loop and choose id 60.
  PostKey(VK_RETURN);  // opens the callback's sub-menu
  PostKey(VK_DOWN);
  PostKey(VK_RETURN);
  EXPECT_EQ(QORTrackMenu(top, 100, 100, MenuNoTarget(), 0, kMenuTrackVisible, nullptr, nullptr), 60);
  const SeenEvent* callback = Last("QOROnCallbackMenu");
  ASSERT_NE(callback, nullptr);
  EXPECT_EQ(callback->args, (std::vector<std::string>{"[object]", "9", "cb"}));
  // The placeholder id 9 has been replaced by the id of the answered record.
  EXPECT_EQ(top->items[0]->id, static_cast<LONG>(sub->id));  // the item now names its sub-menu
  EXPECT_EQ(sub->madeByCallback, 1u);
}

TEST_F(MenuTrackTest, ACallbackHandlerThatEmptiesTheMenuEndsItsTracking) {
  MenuRecord* top = Menu("C", 1);
  MenuInsertItem(kMenuCallback, nullptr, top, 9, "later", nullptr, kMenuAtEnd, -1, "cb");
  MenuRecord* sub = Menu("CC", 60);
  onEvent_["QOROnCallbackMenu"] = [&](const MenuEvent& event) {
    // The items the tracking is working on disappear during its own call to the handler, so
    // nothing it knew about the item holds when the call returns. The answered menu must not be
    // opened then, and the tracking ends.
    MenuClearItems(top);  // page script resets the menu it is asked about, and answers a menu
    event.result->vt = VT_DISPATCH;
    event.result->pdispVal = static_cast<IDispatchEx*>(QORMenuObjectForRecord(sub->id, containerWindow_));
    return kMenuActionContinue;
  };
  PostKey(VK_DOWN);
  PostKey(VK_DOWN);
  PostKey(VK_RETURN);
  EXPECT_EQ(QORTrackMenu(top, 100, 100, MenuNoTarget(), 0, kMenuTrackVisible, nullptr, nullptr), -1);
  EXPECT_EQ(Last("QOROnAfterTrackMenu")->args[2], "4");  // hidden by the reset
  EXPECT_EQ(top->openSubMenu, 0u);
}

TEST_F(MenuTrackTest, AMenuWithoutItsLoopTellsAClickedEntryAtOnce) {
  MenuRecord* record = Menu("CCC", 20);
  EXPECT_EQ(QORTrackMenu(record, 100, 100, MenuNoTarget(), 0, kMenuTrackNoModal | kMenuTrackVisible, nullptr,
                         nullptr),
            -1);
  ASSERT_NE(record->menuWindow, nullptr);
  EXPECT_TRUE(IsWindowVisible(record->menuWindow));  // shown and left open
  EXPECT_EQ(Last("QOROnAfterTrackMenu"), nullptr);
  Click(EntryPoint(record, 1));
  // With no loop of its own, the menu gets its click through the thread's ordinary message
  // handling, which the pump stands for.
  plat::testing::PumpUntilIdle();
  const SeenEvent* after = Last("QOROnAfterTrackMenu");
  ASSERT_NE(after, nullptr);
  // This mode reports the position in the list. The clicked item has the id 21, but 1 is what
  // arrives.
  EXPECT_EQ(after->args[0], "1");  // the entry's index
}

TEST_F(MenuTrackTest, RightPressOnAnItemTellsPageScript) {
  MenuRecord* record = Menu("CC", 70);
  record->items[1]->data = "second";
  std::deque<std::function<void()>> steps;
  steps.push_back([&] {
    const POINT p = EntryPoint(record, 1);
    plat::testing::MouseMove(p.x, p.y);
  });
  // The right press tells page script about the item and leaves the menu open, which is why an
  // Escape has to follow.
  steps.push_back([&] {
    plat::testing::MouseButton(VK_RBUTTON, true);
    plat::testing::MouseButton(VK_RBUTTON, false);
  });
  steps.push_back([&] { PostKey(VK_ESCAPE); });
  RunWhenIdle(std::move(steps), [&] {
    EXPECT_EQ(QORTrackMenu(record, 100, 100, MenuNoTarget(), 0, kMenuTrackVisible, nullptr, nullptr), -1);
  });
  const SeenEvent* context = Last("QOROnMenuContextMenu");
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->args, (std::vector<std::string>{"[object]", "71", "second"}));
}

// An item inserted into a shown menu: separators that come to stand side by
// side show as one, and a scrolled list keeps showing the rows it showed.
TEST_F(MenuTrackTest, AnInsertIntoAShownMenuTidiesSeparatorsAndKeepsTheScrolledRows) {
  MenuRecord* record = Menu("CSC", 10);
  QORTrackMenu(record, 100, 100, MenuNoTarget(), 0, kMenuTrackNoModal | kMenuTrackVisible, nullptr, nullptr);
  HWND list = MenuListBox(record);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(SendMessageA(list, LB_GETCOUNT, 0, 0), 3);
  // A separator right after the separator.
  QORMenuInsertFlaggedItem(record, "", 2);
  EXPECT_EQ(SendMessageA(list, LB_GETCOUNT, 0, 0), 3);
  ASSERT_EQ(record->items.size(), 3u);
  EXPECT_EQ(record->items[0]->id, 10);
  EXPECT_NE(record->items[1]->flags & kMenuSeparator, 0u);
  EXPECT_EQ(record->items[2]->id, 11);
  MenuShowWindow(record, false);

  // A long menu scrolled to its eleventh row takes an item at its top.
  MenuRecord* longer = Menu(std::string(60, 'C'), 100);
  QORTrackMenu(longer, 100, 100, MenuNoTarget(), 0, kMenuTrackNoModal | kMenuTrackVisible, nullptr, nullptr);
  list = MenuListBox(longer);
  ASSERT_NE(list, nullptr);
  SendMessageA(list, LB_SETTOPINDEX, 10, 0);
  const LRESULT top = SendMessageA(list, LB_GETTOPINDEX, 0, 0);
  ASSERT_GT(top, 0);  // the list does scroll
  // The row is remembered by its item's id, because its index changes. With row 10 on top that is
  // id 110, and after the insertion at 0 the same item is at 11, so the top index must have moved
  // along by one.
  const LONG shownId = longer->items[static_cast<size_t>(top)]->id;
  MenuInsertItem(0, nullptr, longer, 99, "new", nullptr, 0, -1, nullptr);
  const LRESULT after = SendMessageA(list, LB_GETTOPINDEX, 0, 0);
  EXPECT_EQ(after, top + 1);
  EXPECT_EQ(longer->items[static_cast<size_t>(after)]->id, shownId);
  MenuShowWindow(longer, false);
}

// How a press on the list answers the question whether it activates: never
// for a right press; a modal menu eats a left press on an entry, making it
// current and pressed (the release chooses it), and any press beside the
// entries; a menu without its loop lets the press through.
TEST_F(MenuTrackTest, PressesOnTheListDoNotActivateIt) {
  auto ask = [](const MenuRecord* record, int entry, UINT press) {
    HWND list = MenuListBox(record);
    // A point below the entries, used when entry is negative.
    POINT p{5, 5000};
    if (entry >= 0) p = EntryPoint(record, entry);
    // WM_MOUSEACTIVATE carries a hit test and a message but no coordinates, so the cursor itself
    // has to be put on the spot in question.
    plat::testing::MouseMove(p.x, p.y);
    return SendMessageA(list, WM_MOUSEACTIVATE, reinterpret_cast<WPARAM>(GetParent(list)),
                        static_cast<LPARAM>(MAKELONG(HTCLIENT, press)));
  };
  MenuRecord* loose = Menu("CC", 30);
  QORTrackMenu(loose, 100, 100, MenuNoTarget(), 0, kMenuTrackNoModal | kMenuTrackVisible, nullptr, nullptr);
  ASSERT_NE(loose->menuWindow, nullptr);
  EXPECT_EQ(ask(loose, 1, WM_RBUTTONDOWN), MA_NOACTIVATE);
  EXPECT_EQ(ask(loose, 1, WM_LBUTTONDOWN), MA_NOACTIVATE);
  EXPECT_EQ(Last("QOROnAfterTrackMenu"), nullptr);  // nothing chosen by the question
  MenuShowWindow(loose, false);

  MenuRecord* record = Menu("CC", 70);
  // Neither an index nor the -1 for no current item, so a step that did not run cannot pass for a
  // correct result.
  LONG current = -2, pressed = -2;
  LRESULT right = 0, left = 0, beside = 0;
  std::deque<std::function<void()>> steps;
  steps.push_back([&] { right = ask(record, 1, WM_RBUTTONDOWN); });
  steps.push_back([&] {
    left = ask(record, 1, WM_LBUTTONDOWN);
    // Read right after the question and before any release, since the press has marked the entry
    // but chosen nothing yet.
    current = record->currentIndex;
    pressed = static_cast<LONG>(record->buttonPressed);
  });
  steps.push_back([&] { beside = ask(record, -1, WM_LBUTTONDOWN); });
  steps.push_back([&] { PostKey(VK_ESCAPE); });
  RunWhenIdle(std::move(steps), [&] {
    EXPECT_EQ(QORTrackMenu(record, 100, 100, MenuNoTarget(), 0, kMenuTrackVisible, nullptr, nullptr), -1);
  });
  EXPECT_EQ(right, MA_NOACTIVATE);
  EXPECT_EQ(left, MA_NOACTIVATEANDEAT);
  EXPECT_EQ(current, 1);
  EXPECT_EQ(pressed, 1);
  EXPECT_EQ(beside, MA_NOACTIVATEANDEAT);
}

TEST_F(MenuTrackTest, TheEditContextMenuSendsTheChosenOperationToItsEdit) {
  HWND edit = CreateWindowExA(0, "MenuTrackTestReceiver", "", WS_CHILD | WS_VISIBLE, 0, 0, 50, 20, containerWindow_,
                              nullptr, nullptr, nullptr);
  const std::vector<UINT> items = EditContextMenuItems(true, true, true);  // undo, copy, cut, paste, clear
  struct Case {
    int downs;
    UINT message;
  } cases[] = {{1, 0x304}, {2, kWmCopy}, {3, 0x300}, {4, 0x302}, {5, 0x303}};
  // Needed for the jump at the end of each round.
  plat::testing::VirtualClock clock(100000);
  for (const Case& c : cases) {
    received_.clear();
    plat::testing::MouseMove(300, 300);
    // One Down for the first operation up to five for the last. The counts run on without gaps, so
    // every operation is a single key step from the one before.
    for (int i = 0; i < c.downs; ++i) PostKey(VK_DOWN);
    PostKey(VK_RETURN);
    const size_t before = MenuRecordCount();
    MenuTrackEditContextMenu(edit, items);
    EXPECT_EQ(MenuRecordCount(), before);  // the menu was freed
    ASSERT_EQ(received_.size(), 1u) << c.downs;
    EXPECT_EQ(received_[0].hwnd, edit);
    EXPECT_EQ(received_[0].message, c.message);
    EXPECT_EQ(received_[0].wParam, 0u);
    // Goes past the 2000 ms after a choice, the span in which the track loop ignores another
    // click.
    clock.Advance(2001);
  }
  plat::testing::PumpUntilIdle();
  DestroyWindow(edit);
}

// ---- QORMenu.Track ----

class MenuTrackScriptTest : public MenuTrackTest {
 protected:
  // Does what "new QORMenu('page')" does in page script, by calling the class object's default
  // member with the construct flag. The caller owns the returned reference and must release it;
  // null means that no object was made.
  IDispatch* NewMenu() {
    CQORDispatchEx* cls =
        CQORDispatchEx::New(u"QORMenu", containerWindow_, QORMenu::LookupName, QORMenu::Invoke, 0);
    Args a({VStr(u"page")});
    VARIANT r;
    VariantInit(&r);
    cls->InvokeEx(DISPID_VALUE, 0, DISPATCH_CONSTRUCT, a.Method(), &r, nullptr, nullptr);
    cls->Release();
    return r.vt == VT_DISPATCH ? r.pdispVal : nullptr;
  }
  static void Call(IDispatch* o, DISPID id, std::vector<VARIANT> args, VARIANT* out = nullptr) {
    Args a(std::move(args));
    VARIANT r;
    VariantInit(&r);
    EXPECT_EQ(o->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, a.Method(), &r, nullptr, nullptr), S_OK);
    if (out != nullptr) {
      *out = r;
    } else {
      VariantClear(&r);
    }
  }
  // The elements of a Track answer.
  static std::vector<VARIANT> Elements(VARIANT* answer) {
    std::vector<VARIANT> out;
    // An answer of another type gives an empty list, which the size checks of the callers then
    // report.
    if (answer->vt != (VT_ARRAY | VT_VARIANT)) return out;
    SAFEARRAY* array = answer->parray;
    // An upper bound below the lower one makes the loop run zero times if the bounds cannot be
    // read.
    LONG lower = 0, upper = -1;
    SafeArrayGetLBound(array, 1, &lower);
    SafeArrayGetUBound(array, 1, &upper);
    for (LONG i = lower; i <= upper; ++i) {
      VARIANT v;
      VariantInit(&v);
      // This copies the element, so a list holding objects owns references besides those of the
      // array, and both must be cleared.
      SafeArrayGetElement(array, &i, &v);
      out.push_back(v);
    }
    return out;
  }
};

TEST_F(MenuTrackScriptTest, TrackAnswersTheChosenIdAfterZero) {
  IDispatch* menu = NewMenu();
  ASSERT_NE(menu, nullptr);
  Call(menu, DISPID_QORMENU_APPENDSTRING, {VStr(u"one"), VInt(11)});
  Call(menu, DISPID_QORMENU_APPENDSTRING, {VStr(u"two"), VInt(12)});
  PostKey(VK_DOWN);
  PostKey(VK_DOWN);
  PostKey(VK_RETURN);
  VARIANT answer;
  Call(menu, DISPID_QORMENU_TRACK, {VInt(200), VInt(200), VInt(0), VInt(0), VStr(u"")}, &answer);
  std::vector<VARIANT> items = Elements(&answer);
  ASSERT_EQ(items.size(), 2u);
  // The chosen id is the second element, behind a leading 0.
  EXPECT_EQ(VariantText(items[0]), "0");
  EXPECT_EQ(VariantText(items[1]), "12");
  VariantClear(&answer);
  menu->Release();
}

TEST_F(MenuTrackScriptTest, SeparatorsOnlyAnswerMinusOne) {
  IDispatch* menu = NewMenu();
  ASSERT_NE(menu, nullptr);
  Call(menu, DISPID_QORMENU_APPENDSEPARATOR, {});
  Call(menu, DISPID_QORMENU_APPENDSEPARATOR, {});
  VARIANT answer;
  Call(menu, DISPID_QORMENU_TRACK, {}, &answer);
  std::vector<VARIANT> items = Elements(&answer);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(VariantText(items[1]), "-1");
  VariantClear(&answer);
  EXPECT_EQ(EventNames(), std::vector<std::string>{});  // nothing shown, nothing told
  // Four arguments are all ignored; more than six are refused.
  Call(menu, DISPID_QORMENU_TRACK, {VInt(1), VInt(2), VInt(3), VInt(4)}, &answer);
  EXPECT_EQ(Elements(&answer).size(), 2u);
  VariantClear(&answer);
  // Seven well-formed arguments, so the refusal comes from their number.
  Args seven({VInt(0), VInt(0), VInt(0), VInt(0), VInt(0), VInt(0), VStr(u"")});
  EXPECT_EQ(menu->Invoke(DISPID_QORMENU_TRACK, IID_NULL, 0, DISPATCH_METHOD, seven.Method(), nullptr, nullptr,
                         nullptr),
            DISP_E_BADPARAMCOUNT);
  menu->Release();
}

TEST_F(MenuTrackScriptTest, CalculateAreaAnswersTheAreaAndNoModalStaysOpen) {
  IDispatch* menu = NewMenu();
  ASSERT_NE(menu, nullptr);
  Call(menu, DISPID_QORMENU_APPENDSTRING, {VStr(u"one"), VInt(11)});
  VARIANT answer;
  Call(menu, DISPID_QORMENU_TRACK,
       {VInt(300), VInt(1070), VInt(0), VInt(0), VStr(u"calculatearea")}, &answer);
  std::vector<VARIANT> items = Elements(&answer);
  ASSERT_EQ(items.size(), 2u);
  ASSERT_EQ(items[1].vt, VT_DISPATCH);
  auto read = [&](const WCHAR* name) {
    DISPID id = 0;
    LPOLESTR n = const_cast<LPOLESTR>(name);
    // If the name is unknown, the first element of the answer is printed with the failure.
    EXPECT_EQ(items[1].pdispVal->GetIDsOfNames(IID_NULL, &n, 1, 0, &id), S_OK) << VariantText(items[0]);
    DISPPARAMS none{};
    VARIANT v;
    VariantInit(&v);
    items[1].pdispVal->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &v, nullptr, nullptr);
    std::string text = VariantText(v);
    VariantClear(&v);
    return text;
  };
  EXPECT_EQ(read(u"mouseX"), "300");
  EXPECT_EQ(read(u"Left"), "300");
  EXPECT_EQ(read(u"Alignment"), "6");  // near the bottom: above the point, right of it
  EXPECT_EQ(read(u"Arrows"), "false");
  EXPECT_LT(std::stol(read(u"Top")), 1070);
  // The copies are cleared as well as the array, since the second one is an object with a
  // reference of its own.
  for (VARIANT& v : items) VariantClear(&v);
  VariantClear(&answer);
  CQORDispatchEx* object = QueryQORDispatchEx(menu);
  // The record is fetched through its id, as the script object gives no pointer to it. The query's
  // reference to the object is then returned at once.
  MenuRecord* record = MenuRecordFromId(QORMenuRecordIdOf(object));
  object->Release();
  ASSERT_NE(record, nullptr);
  ASSERT_NE(record->menuWindow, nullptr);
  // Working out the area needs a real window, which stays behind hidden and is still there for the
  // next tracking.
  EXPECT_FALSE(IsWindowVisible(record->menuWindow));

  Call(menu, DISPID_QORMENU_TRACK, {VStr(u"nomodal visible")}, &answer);
  items = Elements(&answer);
  // The answer of a "nomodal" tracking has just the leading 0, with no second element, because
  // nothing has been chosen yet.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(VariantText(items[0]), "0");
  VariantClear(&answer);
  ASSERT_NE(record->menuWindow, nullptr);
  EXPECT_TRUE(IsWindowVisible(record->menuWindow));
  menu->Release();  // the record goes with its window
  // The script object's record is not listed in made_, so TearDown does not free it. The posted
  // work has to run here for the record count to match again.
  plat::testing::PumpUntilIdle();
}

}  // namespace menu_track_test
