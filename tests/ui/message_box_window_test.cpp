// The message box window: its buttons and their results, Enter and Escape
// through the dialog keys, the input it gives back, the modal loop ending on
// WM_QUIT and a modeless box freeing its record once.
#include "ui/message_box_window.h"
#include "ui/container_record.h"
#include "ui/window_events.h"
#include "core/list.h"
#include "core/text.h"
#include "core/vars.h"
#include "startup/dict.h"
#include "startup/skiff.h"
#include "ui/message_box_body.h"
#include "ui/message_box_details.h"
#include "ui/message_box_layout.h"
#include "ui/registered_messages.h"
#include "ui/stacked_windows.h"
#include "ui/window_procs.h"
#include "ui/window_records.h"
#include "ui/window_skin.h"

#include <gtest/gtest.h>
#include <utility>
#include <vector>
#include <plat/boxes.h>
#include <plat/stdctl.h>
#include <plat/testing/shell.h>
#include <plat/testing/user.h>
#include <plat/thread.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace message_box_window_test {

class MessageBoxWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QORRegisterWindowClasses(nullptr, DefWindowProcA);
    alive_ = MessageBoxRecordsAlive();
  }
  void TearDown() override {
    EXPECT_EQ(MessageBoxRecordsAlive(), alive_);
    EXPECT_EQ(scope_.Leaks(), "");
  }

  // The box the modal loop is waiting for: the parent of the focused control.
  static HWND OpenBox() {
    HWND focus = GetFocus();
    HWND box = focus != nullptr ? GetParent(focus) : nullptr;
    return box != nullptr && MessageBoxFromWindow(box) != nullptr ? box : nullptr;
  }

  // Runs a modal box; `act` is called once, when the loop first waits, with
  // the box window.
  LONG_PTR RunModal(DWORD type, const char* labels[3], const char* body, std::function<void(HWND)> act,
                    char** input = nullptr, HWND owner = nullptr) {
    bool done = false;
    plat::testing::IdleHook hook(GetCurrentThreadId(), [&](int) {
      if (done) {
        // Waiting again means the action did not close the box.
        ADD_FAILURE() << "the box stayed open";
        PostQuitMessage(0);
        return;
      }
      done = true;
      HWND box = OpenBox();
      EXPECT_NE(box, nullptr);
      if (box != nullptr) {
        seen_ = box;
        act(box);
      } else {
        PostQuitMessage(0);
      }
    });
    return CreateMessageBoxWindow(owner, "Continuar?", "", "Caixa", type, 0, labels[0], labels[1], labels[2], body,
                                  "", "", "", nullptr, input, nullptr, "");
  }

  static void Key(int vk) {
    PostMessageA(GetFocus(), WM_KEYDOWN, static_cast<WPARAM>(vk), 0);
  }
  static void Click(HWND box, int id) { PostMessageA(GetDlgItem(box, id), BM_CLICK, 0, 0); }
  static std::string Text(HWND w) {
    char buffer[64] = {};
    GetWindowTextA(w, buffer, sizeof buffer);
    return buffer;
  }

  plat::testing::DesktopScope scope_;
  LONG alive_ = 0;
  HWND seen_ = nullptr;
};

TEST_F(MessageBoxWindowTest, ButtonsKeysAndResults) {
  const char* none[3] = {"", "", ""};
  const struct Case {
    const char* name;
    DWORD type;
    std::function<void(HWND)> act;
    LONG_PTR result;
  } cases[] = {
      {"Sim", 4, [](HWND b) { Click(b, 5014); }, IDYES},
      {"Nao", 4, [](HWND b) { Click(b, 5013); }, IDNO},
      {"Escape", 4, [](HWND) { Key(VK_ESCAPE); }, kMessageBoxClosedResult},
      {"Enter on the default", 0x104, [](HWND) { Key(VK_RETURN); }, IDYES},
      {"Enter on another button",
       0x104,
       [](HWND b) {
         SetFocus(GetDlgItem(b, 5013));
         Key(VK_RETURN);
       },
       IDNO},
      {"closed by the window manager", 1, [](HWND b) { PostMessageA(b, WM_CLOSE, 0, 0); }, kMessageBoxClosedResult},
      {"unknown set", 7, [](HWND b) { Click(b, 5013); }, kMessageBoxClosedResult},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunModal(c.type, none, "", c.act), c.result) << c.name;
    EXPECT_FALSE(IsWindow(seen_)) << c.name;
  }
}

TEST_F(MessageBoxWindowTest, ButtonsAreLaidOutRightToLeft) {
  const char* none[3] = {"", "", ""};
  const char* three[3] = {"Um", "Dois", "Tres"};
  const struct Case {
    DWORD type;
    const char** labels;
    std::vector<std::string> shown;  // 5013, 5014, 5015
  } cases[] = {
      {4, none, {"N\xE3o", "Sim"}},
      {0x21, three, {"Um", "Dois"}},
      {7, none, {"OK"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> shown;
    std::vector<LONG> lefts;
    RunModal(c.type, c.labels, "", [&](HWND box) {
      for (int id = 5013; id <= 5015; ++id) {
        HWND b = GetDlgItem(box, id);
        if (b == nullptr) continue;
        EXPECT_TRUE(IsWindowVisible(b));
        shown.push_back(Text(b));
        RECT r{};
        GetWindowRect(b, &r);
        lefts.push_back(r.left);
      }
      Key(VK_ESCAPE);
    });
    EXPECT_EQ(shown, c.shown) << c.type;
    for (size_t i = 1; i < lefts.size(); ++i) EXPECT_LT(lefts[i], lefts[i - 1]) << c.type;
  }
}

TEST_F(MessageBoxWindowTest, OneWordStillGivesAHundredPixelBox) {
  const char* none[3] = {"", "", ""};
  RECT client{};
  RunModal(0, none, "", [&](HWND box) {
    GetClientRect(box, &client);
    EXPECT_TRUE(IsWindowVisible(box));
    Key(VK_ESCAPE);
  });
  EXPECT_GE(client.right - client.left, 100);
}

TEST_F(MessageBoxWindowTest, WideTextGivesAnEightyPercentBox) {
  const int screen = GetSystemMetrics(SM_CXSCREEN);
  ASSERT_GT(screen, 0);
  const std::string wide(static_cast<size_t>(screen), 'W');
  bool done = false;
  RECT client{};
  RECT text{};
  plat::testing::IdleHook hook(GetCurrentThreadId(), [&](int) {
    if (done) {
      ADD_FAILURE() << "the box stayed open";
      PostQuitMessage(0);
      return;
    }
    done = true;
    HWND box = OpenBox();
    ASSERT_NE(box, nullptr);
    GetClientRect(box, &client);
    GetClientRect(GetDlgItem(box, kMessageBoxTextId), &text);
    Key(VK_ESCAPE);
  });
  EXPECT_EQ(CreateMessageBoxWindow(nullptr, wide.c_str(), "", "", 0, 0, "", "", "", "", "", "", "", nullptr, nullptr,
                                   nullptr, ""),
            kMessageBoxClosedResult);
  // 80 % of the screen plus the 4-pixel margins; the text shrinks to fit.
  EXPECT_EQ(client.right - client.left, screen - screen / 5 + 8);
  EXPECT_EQ(text.right - text.left, screen - screen / 5);
}

TEST_F(MessageBoxWindowTest, EnterInTheBodyEditPressesTheDefaultAndGivesTheText) {
  const char* none[3] = {"", "", ""};
  char* input = nullptr;
  // OK and Cancel, default 5014 ("OK"), focus on the body.
  const LONG_PTR result = RunModal(
      0x20101, none, "EDIT,-1,20,0,\"padr\xE3o\"",
      [](HWND box) {
        EXPECT_EQ(GetFocus(), GetDlgItem(box, kMessageBoxBodyId));
        SetWindowTextA(GetDlgItem(box, kMessageBoxBodyId), "escrito");
        Key(VK_RETURN);
      },
      &input);
  EXPECT_EQ(result, IDOK);
  ASSERT_NE(input, nullptr);
  EXPECT_STREQ(input, "escrito");
  delete[] input;
}

TEST_F(MessageBoxWindowTest, MultiLineEditGivesItsWholeText) {
  const char* none[3] = {"", "", ""};
  char* input = nullptr;
  const LONG_PTR result = RunModal(
      1, none, "EDIT,-1,40,4,\"\"",
      [](HWND box) {
        SetWindowTextA(GetDlgItem(box, kMessageBoxBodyId), "primeira\r\nsegunda");
        Click(box, 5014);
      },
      &input);
  EXPECT_EQ(result, IDOK);
  ASSERT_NE(input, nullptr);
  EXPECT_STREQ(input, "primeira\r\nsegunda");
  delete[] input;
}

TEST_F(MessageBoxWindowTest, PressGoesThroughTheCloseRequestThenTheWindowGoes) {
  const char* none[3] = {"", "", ""};
  plat::testing::Spy spy;
  EXPECT_EQ(RunModal(4, none, "", [](HWND b) { Click(b, 5014); }), IDYES);
  const UINT close = QORMessageId(QORMsg::CloseWindow);
  // The spy lists calls as they return: the destruction runs inside the
  // close request, which the command posted.
  int command = -1, request = -1, destroy = -1;
  const std::vector<plat::testing::SpyEntry> entries = spy.Entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (e.hwnd != seen_) continue;
    if (e.message == WM_COMMAND && (e.wParam & 0xFFFF) == 5014 && command < 0) command = static_cast<int>(i);
    if (e.message == close && request < 0) {
      request = static_cast<int>(i);
      EXPECT_EQ(e.wParam, static_cast<WPARAM>(IDYES));
      EXPECT_EQ(e.kind, plat::testing::SpyEntry::kPosted);
    }
    if (e.message == WM_DESTROY) destroy = static_cast<int>(i);
  }
  ASSERT_GE(command, 0);
  ASSERT_GE(request, 0);
  ASSERT_GE(destroy, 0);
  EXPECT_GT(request, command);
  EXPECT_GT(destroy, command);
  EXPECT_LT(destroy, request);
  EXPECT_GT(entries[static_cast<size_t>(destroy)].depth, entries[static_cast<size_t>(request)].depth);
}

TEST_F(MessageBoxWindowTest, QuitEndsTheWaitDestroysTheBoxThenFreesTheRecord) {
  const char* none[3] = {"", "", ""};
  EXPECT_EQ(RunModal(4, none, "", [](HWND) { PostQuitMessage(5); }), kMessageBoxClosedResult);
  EXPECT_FALSE(IsWindow(seen_));
  // The quit is still there for the loop outside.
  MSG msg{};
  ASSERT_TRUE(PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  EXPECT_EQ(msg.wParam, 5u);
}

TEST_F(MessageBoxWindowTest, ModelessBoxIsHiddenAndFreesItsRecordOnce) {
  auto* r = new QORMESSAGEBOX;
  r->text = "Sem espera";
  r->type = 0x2000;
  r->options = kMessageBoxOptionModeless;
  const LONG before = MessageBoxRecordsAlive();
  HWND box = OpenMessageBoxWindow(r);
  ASSERT_NE(box, nullptr);
  EXPECT_FALSE(IsWindowVisible(box));
  EXPECT_EQ(MessageBoxFromWindow(box), r);
  // Closing through the request, twice: the second finds no window.
  PostCloseWindow(TRUE, box, 0);
  PostCloseWindow(TRUE, box, 0);
  plat::testing::PumpUntilIdle();
  EXPECT_FALSE(IsWindow(box));
  EXPECT_EQ(MessageBoxRecordsAlive(), before - 1);

  // Through the public entry: nothing to wait for, the window keeps the record.
  HWND made = nullptr;
  {
    plat::testing::Spy spy;
    const LONG_PTR answer = CreateMessageBoxWindow(nullptr, "x", "", "", 0x2000, kMessageBoxOptionModeless, "", "",
                                                   "", "", "", "", "", nullptr, nullptr, nullptr, "");
    ASSERT_NE(answer, 0);
    for (const auto& e : spy.Entries())
      if (e.message == WM_CREATE && MessageBoxFromWindow(e.hwnd) != nullptr) made = e.hwnd;
    // The answer carries the box's base window.
    SharedHandle<QORBASEWINDOW> base = SharedHandle<QORBASEWINDOW>::FromMarshal(reinterpret_cast<QORHSMARSHAL*>(answer));
    ASSERT_TRUE(base.HasObject());
    EXPECT_EQ(base->window, made);
    EXPECT_EQ(base->name, "MessageBox");
    // The box shows the program's icons, which its base window keeps.
    ASSERT_TRUE(base->largeIcon.HasObject());
    ASSERT_TRUE(base->smallIcon.HasObject());
    EXPECT_EQ(base->largeIcon->type, kSkinIcon);
    EXPECT_NE(base->largeIcon->handle, nullptr);
    EXPECT_NE(base->smallIcon->handle, nullptr);
    std::vector<std::pair<WPARAM, LPARAM>> icons;
    for (const auto& e : spy.Entries())
      if (e.hwnd == made && e.message == WM_SETICON) icons.emplace_back(e.wParam, e.lParam);
    EXPECT_EQ(icons, (std::vector<std::pair<WPARAM, LPARAM>>{
                         {ICON_BIG, reinterpret_cast<LPARAM>(base->largeIcon->handle)},
                         {ICON_SMALL, reinterpret_cast<LPARAM>(base->smallIcon->handle)}}));
    // The box answers with the icons it keeps.
    EXPECT_EQ(SendMessageA(made, WM_GETICON, ICON_SMALL, 0), reinterpret_cast<LRESULT>(base->smallIcon->handle));
    EXPECT_EQ(SendMessageA(made, WM_GETICON, ICON_BIG, 0), reinterpret_cast<LRESULT>(base->largeIcon->handle));
  }
  ASSERT_NE(made, nullptr);
  EXPECT_FALSE(IsWindowVisible(made));
  EXPECT_EQ(MessageBoxRecordsAlive(), before);
  DestroyWindow(made);
  EXPECT_EQ(MessageBoxRecordsAlive(), before - 1);
}

// An owner window with a base window, as container windows have.
struct Owner {
  HWND window = nullptr;
  SharedHandle<QORBASEWINDOW> base;
  Owner() {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = CommonWindowProc;
    wc.lpszClassName = "MessageBoxWindowTestOwner";
    RegisterClassExA(&wc);
    window = CreateWindowExA(0, "MessageBoxWindowTestOwner", "", WS_POPUP | WS_VISIBLE, 10, 10, 400, 300, nullptr,
                             nullptr, nullptr, nullptr);
    base = CreateBaseWindow(window, "", "w", 0);
  }
  ~Owner() {
    if (IsWindow(window)) DestroyWindow(window);
    base.Release();
  }
};

TEST_F(MessageBoxWindowTest, OwnerIsBusyOnlyForBoxesThatHoldIt) {
  const char* none[3] = {"", "", ""};
  const struct Case {
    DWORD type;
    LONG busyWhileOpen;
  } cases[] = {{4, 1}, {0x2004, 0}, {0x3004, 0}, {0x1004, 1}};
  for (const Case& c : cases) {
    Owner owner;
    ASSERT_TRUE(owner.base.HasObject());
    LONG during = -1;
    HWND blocker = nullptr;
    RunModal(
        c.type, none, "",
        [&](HWND box) {
          during = owner.base->busyCount;
          blocker = owner.base->busyOwner;
          EXPECT_EQ(blocker == box, c.busyWhileOpen == 1) << c.type;
          Key(VK_ESCAPE);
        },
        nullptr, owner.window);
    EXPECT_EQ(during, c.busyWhileOpen) << c.type;
    EXPECT_EQ(owner.base->busyCount, 0) << c.type;
    EXPECT_EQ(owner.base->waitCount, 0) << c.type;
  }
}

TEST_F(MessageBoxWindowTest, ClosingTheBusyOwnerClosesTheBoxFirst) {
  const char* none[3] = {"", "", ""};
  Owner owner;
  plat::testing::Spy spy;
  const UINT close = QORMessageId(QORMsg::CloseWindow);
  // While the box keeps it busy the owner may not close, but its box goes.
  const LONG_PTR result = RunModal(
      4, none, "", [&](HWND) { EXPECT_EQ(CloseMessageBoxWindow(owner.window), 0); }, nullptr, owner.window);
  EXPECT_EQ(result, kMessageBoxClosedResult);
  EXPECT_FALSE(IsWindow(seen_));
  EXPECT_TRUE(IsWindow(owner.window));
  EXPECT_EQ(CloseMessageBoxWindow(owner.window), 1);
  EXPECT_FALSE(IsWindow(owner.window));
  bool asked = false;
  for (const auto& e : spy.Entries())
    if (e.hwnd == seen_ && e.message == close) asked = true;
  EXPECT_TRUE(asked);  // the box was asked to close before its owner went
}

TEST(MessageBoxClose, WindowThatMayNotCloseStays) {
  Owner owner;
  owner.base->windowFlags |= QORWF_NOCLOSE;
  EXPECT_EQ(CloseMessageBoxWindow(owner.window), 0);
  EXPECT_TRUE(IsWindow(owner.window));
  EXPECT_EQ(CloseMessageBoxWindow(nullptr), 0);
}


// Runs a modal box through CreateMessageBoxWindow; each time the loops wait
// the next step runs (one more wait than steps fails the test and ends it).
LONG_PTR RunSteps(HWND owner, DWORD type, DWORD options, const char* details, const char* callback,
                  std::vector<std::function<void()>> steps) {
  size_t next = 0;
  plat::testing::IdleHook hook(GetCurrentThreadId(), [&](int) {
    if (next >= steps.size()) {
      ADD_FAILURE() << "the box stayed open";
      PostQuitMessage(0);
      return;
    }
    steps[next++]();
  });
  const LONG_PTR result = CreateMessageBoxWindow(owner, "Texto", details, "Caixa", type, options, "", "", "", "", "",
                                                 "", "", nullptr, nullptr, nullptr, callback);
  EXPECT_EQ(next, steps.size()) << "steps left";
  return result;
}

// Script events as the HTML host would see them.
struct EventLog {
  std::vector<std::string> seen;
  LONG openAnswer = 0;
};
EventLog* g_eventLog = nullptr;
LONG LogEvent(QORMESSAGEBOX* r, QORMessageBoxEvent event) {
  g_eventLog->seen.push_back(r->callback + (event == QORMessageBoxEvent::kOpen ? ":open" : ":close"));
  return event == QORMessageBoxEvent::kOpen ? g_eventLog->openAnswer : 0;
}
struct EventScope {
  EventLog log;
  QORMessageBoxEventProc previous;
  EventScope() : previous(QORSetMessageBoxEventProc(LogEvent)) { g_eventLog = &log; }
  ~EventScope() {
    QORSetMessageBoxEventProc(previous);
    g_eventLog = nullptr;
  }
};

TEST_F(MessageBoxWindowTest, CallbackSeesOpenAndCloseAndMayRefuseTheOpen) {
  const struct Case {
    bool owner;
    const char* callback;
    LONG openAnswer;
    std::vector<std::string> seen;
    bool waits;  // the box shows and waits for a key
  } cases[] = {
      {true, "cb", 0, {"cb:open", "cb:close"}, true},
      {true, "cb", kMessageBoxActionCancel, {"cb:open", "cb:close"}, false},
      {true, "", 0, {}, true},
      {false, "cb", 0, {}, true},
  };
  for (const Case& c : cases) {
    Owner owner;
    EventScope events;
    events.log.openAnswer = c.openAnswer;
    std::vector<std::function<void()>> steps;
    if (c.waits) steps.push_back([] { Key(VK_ESCAPE); });
    const LONG_PTR result = RunSteps(c.owner ? owner.window : nullptr, 0, 0, "", c.callback, steps);
    EXPECT_EQ(result, kMessageBoxClosedResult) << c.callback;
    EXPECT_EQ(events.log.seen, c.seen) << c.callback << " " << c.owner;
    EXPECT_EQ(owner.base->busyCount, 0);
    EXPECT_EQ(owner.base->waitCount, 0);
  }
}

TEST_F(MessageBoxWindowTest, SystemModalBoxDisablesOtherWindowsAndEnablesOnlyThose) {
  Owner enabled;
  Owner disabledBefore;
  EnableWindow(disabledBefore.window, FALSE);
  for (DWORD type : {0x1000u, 0x3000u}) {
    HWND box = nullptr;
    RunSteps(nullptr, type, 0, "", "", {[&] {
               box = OpenBox();
               EXPECT_FALSE(IsWindowEnabled(enabled.window)) << type;
               EXPECT_FALSE(IsWindowEnabled(disabledBefore.window)) << type;
               EXPECT_TRUE(IsWindowEnabled(box)) << type;
               Key(VK_ESCAPE);
             }});
    EXPECT_TRUE(IsWindowEnabled(enabled.window)) << type;
    EXPECT_FALSE(IsWindowEnabled(disabledBefore.window)) << type;
  }
  // A plain box leaves the other windows alone.
  RunSteps(nullptr, 0, 0, "", "", {[&] {
             EXPECT_TRUE(IsWindowEnabled(enabled.window));
             Key(VK_ESCAPE);
           }});
}

TEST_F(MessageBoxWindowTest, ChildModalBoxLocksItsOwnersInputInsteadOfBusy) {
  Owner owner;
  // An owner that may not close still lets its child-modal box close.
  owner.base->windowFlags |= QORWF_NOCLOSE;
  // A child of the owner's made before the box stays below it.
  HWND before = CreateWindowExA(0, WC_STATICA, "", WS_CHILD | WS_VISIBLE, 0, 0, 400, 300, owner.window, nullptr,
                                nullptr, nullptr);
  ASSERT_NE(before, nullptr);
  HWND box = nullptr;
  RunSteps(owner.window, 0, kMessageBoxOptionChildModal, "", "", {[&] {
             box = OpenBox();
             ASSERT_NE(box, nullptr);
             EXPECT_EQ(GetParent(box), owner.window);
             EXPECT_EQ(GetWindow(owner.window, GW_CHILD), box);
             EXPECT_NE(GetWindowLongPtrA(box, GWL_STYLE) & WS_CHILD, 0);
             EXPECT_EQ(GetPropA(owner.window, "MESSAGEBOX::CHILDMODAL"), box);
             EXPECT_NE(GetPropA(owner.window, "QORDISABLEUSERINPUT"), nullptr);
             EXPECT_EQ(owner.base->busyCount, 0);
             // Placed inside the owner, in its coordinates.
             RECT r{};
             GetWindowRect(box, &r);
             EXPECT_GE(r.left, 10);
             EXPECT_GE(r.top, 10);
             EXPECT_TRUE(IsWindowVisible(box));
             Key(VK_ESCAPE);
           }});
  EXPECT_FALSE(IsWindow(box));
  EXPECT_EQ(GetPropA(owner.window, "MESSAGEBOX::CHILDMODAL"), nullptr);
  EXPECT_EQ(GetPropA(owner.window, "QORDISABLEUSERINPUT"), nullptr);
  EXPECT_EQ(owner.base->busyCount, 0);
}

// A child-modal box inside a child of its owner's window (as a page's alert
// inside the page's view) has a base window and skin of its own, which its
// controls find; the owner's window and its child keep theirs. It asks for
// attention only while its owner's window is not in the foreground.
TEST_F(MessageBoxWindowTest, ChildModalBoxHasABaseWindowAndSkinOfItsOwn) {
  const std::string text = "@define #messagebox as public\n";
  ASSERT_EQ(1, ParseSkiffClasses(nullptr, text.c_str(), static_cast<DWORD>(text.size()), nullptr));
  Owner owner, other;
  HWND view = CreateWindowExA(0, "MessageBoxWindowTestOwner", "", WS_CHILD | WS_VISIBLE, 0, 0, 300, 200, owner.window,
                              nullptr, nullptr, nullptr);
  ASSERT_NE(view, nullptr);
  const LONG records = QORBaseWindowInstances();
  // In the foreground window the box does not ask for attention.
  SetForegroundWindow(owner.window);
  plat::testing::ResetTaskbarRecorders();
  RunSteps(view, 0, kMessageBoxOptionChildModal, "", "", {[&] {
             HWND box = OpenBox();
             ASSERT_NE(box, nullptr);
             EXPECT_EQ(GetParent(box), view);
             SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(box);
             ASSERT_TRUE(base.HasObject());
             EXPECT_EQ(base->window, box);
             EXPECT_EQ(base->name, "MessageBox");
             const char* cls = base->skin.HasObject() ? base->skin->className : nullptr;
             EXPECT_EQ(cls != nullptr ? std::string(cls) : std::string(), "#messagebox");
             EXPECT_EQ(GetWindowBaseWindow(GetDlgItem(box, kMessageBoxFirstButtonId)).get(), base.get());
             // Skinned: no standard caption.
             EXPECT_EQ(GetWindowLongPtrA(box, GWL_STYLE) & WS_CAPTION, 0);
             EXPECT_EQ(GetWindowBaseWindow(view).get(), owner.base.get());
             EXPECT_EQ(GetWindowBaseWindow(owner.window).get(), owner.base.get());
             EXPECT_EQ(base->flashCount, 0);
             EXPECT_TRUE(plat::testing::FlashCalls().empty());
             Key(VK_ESCAPE);
           }});
  // Out of the foreground it flashes once.
  SetForegroundWindow(other.window);
  RunSteps(view, 0, kMessageBoxOptionChildModal, "", "", {[&] {
             HWND box = OpenBox();
             ASSERT_NE(box, nullptr);
             size_t mine = 0;
             for (const auto& call : plat::testing::FlashCalls()) mine += call.hwnd == box ? 1 : 0;
             EXPECT_EQ(mine, 2u);
             SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(box);
             ASSERT_TRUE(base.HasObject());
             EXPECT_EQ(base->flashCount, 1);
             Key(VK_ESCAPE);
           }});
  plat::testing::ResetTaskbarRecorders();
  // The box's record went with it.
  EXPECT_EQ(QORBaseWindowInstances(), records);
  EXPECT_EQ(GetWindowBaseWindow(view).get(), owner.base.get());
  EXPECT_EQ(GetWindowBaseWindow(owner.window).get(), owner.base.get());
  DestroyWindow(view);
  ResetSkinClasses();
  ResetDefinitionState();
}

// The details pane: a visible window of the thread whose button is "Fechar".
BOOL FindPane(HWND window, LPARAM out) {
  HWND close = GetDlgItem(window, kMessageBoxDetailsCloseId);
  char text[16] = {};
  if (close != nullptr && IsWindowVisible(window)) GetWindowTextA(close, text, sizeof text);
  if (std::string(text) == "Fechar") *reinterpret_cast<HWND*>(out) = window;
  return TRUE;
}

TEST_F(MessageBoxWindowTest, DetailsPaneOpensBelowItsButtonAndAnOutsideClickClosesIt) {
  HWND box = nullptr;
  HWND pane = nullptr;
  const LONG_PTR result = RunSteps(
      nullptr, 0, 0, "Detalhes,\"Mais texto\"", "",
      {[&] {
         box = OpenBox();
         ASSERT_NE(box, nullptr);
         Click(box, kMessageBoxDetailsButtonId);
       },
       [&] {
         EnumWindows(FindPane, reinterpret_cast<LPARAM>(&pane));
         ASSERT_NE(pane, nullptr);
         EXPECT_EQ(Text(GetDlgItem(pane, kMessageBoxDetailsTextId)), "Mais texto");
         RECT p{}, b{};
         GetWindowRect(pane, &p);
         GetWindowRect(GetDlgItem(box, kMessageBoxDetailsButtonId), &b);
         EXPECT_EQ(p.left, b.left);
         EXPECT_EQ(p.top, b.bottom);
         EXPECT_GE(p.right - p.left, 68);
         // The pane has a base window of its own.
         SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(pane);
         ASSERT_TRUE(base.HasObject());
         EXPECT_EQ(base->window, pane);
         EXPECT_EQ(base->name, "MessageBoxDetails");
         EXPECT_EQ(base->windowFlags, 0x408u);
         EXPECT_NE(base.get(), GetWindowBaseWindow(box).get());
         // A press on the box's button, outside the pane.
         PostMessageA(GetDlgItem(box, kMessageBoxFirstButtonId), WM_LBUTTONDOWN, MK_LBUTTON, 0);
       },
       [&] {
         EXPECT_FALSE(IsWindow(pane));
         // The press went on to the button it was aimed at.
         EXPECT_EQ(GetCapture(), GetDlgItem(box, kMessageBoxFirstButtonId));
         ReleaseCapture();
         Key(VK_ESCAPE);
       }});
  EXPECT_EQ(result, kMessageBoxClosedResult);
}

// A skinned box draws its details button pressed while the pane is open.
TEST_F(MessageBoxWindowTest, SkinnedDetailsButtonIsPressedWhileThePaneIsOpen) {
  const std::string text = "@define #messagebox as public\n";
  ASSERT_EQ(1, ParseSkiffClasses(nullptr, text.c_str(), static_cast<DWORD>(text.size()), nullptr));
  HWND box = nullptr;
  HWND pane = nullptr;
  RunSteps(nullptr, 0, 0, "Detalhes,\"Mais texto\"", "",
           {[&] {
              box = OpenBox();
              ASSERT_NE(box, nullptr);
              EXPECT_EQ(SendMessageA(GetDlgItem(box, kMessageBoxDetailsButtonId), BM_GETCHECK, 0, 0), 0);
              Click(box, kMessageBoxDetailsButtonId);
            },
            [&] {
              EnumWindows(FindPane, reinterpret_cast<LPARAM>(&pane));
              ASSERT_NE(pane, nullptr);
              EXPECT_EQ(SendMessageA(GetDlgItem(box, kMessageBoxDetailsButtonId), BM_GETCHECK, 0, 0), 1);
              PostMessageA(GetDlgItem(box, kMessageBoxFirstButtonId), WM_LBUTTONDOWN, MK_LBUTTON, 0);
            },
            [&] {
              EXPECT_FALSE(IsWindow(pane));
              EXPECT_EQ(SendMessageA(GetDlgItem(box, kMessageBoxDetailsButtonId), BM_GETCHECK, 0, 0), 0);
              ReleaseCapture();
              Key(VK_ESCAPE);
            }});
  ResetSkinClasses();
  ResetDefinitionState();
}

TEST_F(MessageBoxWindowTest, BoxSkinReplacesTheStandardCaption) {
  for (bool defined : {false, true}) {
    if (defined) {
      const std::string text = "@define #messagebox as public\n";
      ASSERT_EQ(1, ParseSkiffClasses(nullptr, text.c_str(), static_cast<DWORD>(text.size()), nullptr));
    }
    RunSteps(nullptr, 0, 0, "", "", {[&] {
               HWND box = OpenBox();
               ASSERT_NE(box, nullptr);
               SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(box);
               ASSERT_TRUE(base.HasObject());
               EXPECT_EQ(base->window, box);
               EXPECT_EQ(base->name, "MessageBox");
               const char* cls = base->skin.HasObject() ? base->skin->className : nullptr;
               EXPECT_EQ(cls != nullptr ? std::string(cls) : std::string(), defined ? "#messagebox" : "");
               EXPECT_EQ((GetWindowLongPtrA(box, GWL_STYLE) & WS_CAPTION) == WS_CAPTION, !defined);
               // Only a box without a skin turns its default button into a
               // default push button; a skinned one stays owner-drawn.
               const LONG_PTR type = GetWindowLongPtrA(GetDlgItem(box, kMessageBoxFirstButtonId), GWL_STYLE) & 0xF;
               EXPECT_EQ(type == BS_DEFPUSHBUTTON, !defined) << type;
               Key(VK_ESCAPE);
             }});
  }
  ResetSkinClasses();
  ResetDefinitionState();
}

// Window images as the skin layer would load them: each name asked for is
// noted; names ending in ".png" load as a 32 x 90 picture.
std::vector<std::string>* g_imagesAsked = nullptr;
BOOL FakeWindowImage(HWND, const char* image, int* width, int* height) {
  g_imagesAsked->push_back(image);
  const std::string name = image;
  if (name.size() < 4 || name.compare(name.size() - 4, 4, ".png") != 0) return FALSE;
  *width = 32;
  *height = 90;
  return TRUE;
}

// Runs a box with the given type and icon field and hands its window to the
// check before Escape closes it.
void RunIconBox(DWORD type, const char* icon, const std::function<void(HWND)>& check) {
  plat::testing::IdleHook hook(GetCurrentThreadId(), [&](int) {
    HWND focus = GetFocus();
    HWND box = focus != nullptr ? GetParent(focus) : nullptr;
    if (box == nullptr || MessageBoxFromWindow(box) == nullptr) {
      ADD_FAILURE() << "no box";
      PostQuitMessage(0);
      return;
    }
    check(box);
    PostMessageA(box, WM_COMMAND, IDCANCEL, 0);
  });
  CreateMessageBoxWindow(nullptr, "Texto", "", "Caixa", type, 0, "", "", "", "", "", "", icon, nullptr, nullptr,
                         nullptr, "");
}

// The box that holds the focus (the focus or one of its parents), or null.
HWND FocusedBox() {
  for (HWND focus = GetFocus(); focus != nullptr; focus = GetParent(focus))
    if (MessageBoxFromWindow(focus) != nullptr) return focus;
  return nullptr;
}

RECT ChildRect(HWND box, int id) {
  RECT r{0, 0, 0, 0};
  HWND child = GetDlgItem(box, id);
  if (child == nullptr) return r;
  GetWindowRect(child, &r);
  MapWindowPoints(nullptr, box, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

TEST_F(MessageBoxWindowTest, SkinnedBoxShowsTheIconOfItsTypeBeforeTheText) {
  const std::string text =
      "@define #messagebox as public\n\timage\n\t\tquestion: \"q.png\"\n\t\talert: a.png\n"
      "\t\terror: e.gif\n";
  ASSERT_EQ(1, ParseSkiffClasses(nullptr, text.c_str(), static_cast<DWORD>(text.size()), nullptr));
  std::vector<std::string> asked;
  g_imagesAsked = &asked;
  const QORWindowImageProc previous = QORSetWindowImageProc(FakeWindowImage);
  const struct Case {
    DWORD type;
    const char* icon;
    std::vector<std::string> asked;
    bool shown;
  } cases[] = {
      {4, "", {"q.png"}, true},              // the set's default icon from the skin
      {0, "", {"a.png"}, true},
      {0, "question", {"q.png"}, true},     // a name given by the caller
      {0, "C:\\icons\\big.png", {"C:\\icons\\big.png"}, true},  // a path as it is
      {0xF4, "", {}, false},                 // icon bits 0xF0: none
      {0, "nosuch", {}, false},              // a name the skin does not know
      {2, "", {"e.gif"}, false},             // a picture that does not load
  };
  for (const Case& c : cases) {
    asked.clear();
    RunIconBox(c.type, c.icon, [&](HWND box) {
      const RECT icon = ChildRect(box, kMessageBoxIconId);
      const RECT label = ChildRect(box, kMessageBoxTextId);
      EXPECT_EQ(GetDlgItem(box, kMessageBoxIconId) != nullptr, c.shown) << c.type << " " << c.icon;
      if (c.shown) {
        EXPECT_EQ(icon.left, 4);
        EXPECT_EQ(icon.top, 4);
        EXPECT_EQ(icon.right - icon.left, 32);
        EXPECT_EQ(icon.bottom - icon.top, 90);
        EXPECT_EQ(label.left, 4 + 32 + 4);
        RECT client{};
        GetClientRect(box, &client);
        EXPECT_GE(client.bottom, 4 + 90 + 4);
      } else {
        EXPECT_EQ(label.left, 4);
      }
    });
    EXPECT_EQ(asked, c.asked) << c.type << " " << c.icon;
  }
  QORSetWindowImageProc(previous);
  g_imagesAsked = nullptr;
  ResetSkinClasses();
  ResetDefinitionState();
}

TEST_F(MessageBoxWindowTest, BoxWithoutSkinShowsNoIcon) {
  std::vector<std::string> asked;
  g_imagesAsked = &asked;
  const QORWindowImageProc previous = QORSetWindowImageProc(FakeWindowImage);
  RunIconBox(4, "C:\\icons\\big.png", [](HWND box) {
    EXPECT_EQ(GetDlgItem(box, kMessageBoxIconId), nullptr);
    EXPECT_EQ(ChildRect(box, kMessageBoxTextId).left, 4);
  });
  EXPECT_TRUE(asked.empty());
  QORSetWindowImageProc(previous);
  g_imagesAsked = nullptr;
}

TEST_F(MessageBoxWindowTest, SizeVariablesWidenAndHeightenTheText) {
  RECT plain{};
  RunIconBox(0, "", [&](HWND box) { plain = ChildRect(box, kMessageBoxTextId); });
  ASSERT_LT(plain.right - plain.left, 500);
  ASSERT_LT(plain.bottom - plain.top, 200);
  for (const auto& [name, value] : {std::pair{"%qormbwidth%", "500"}, std::pair{"%qormbheight%", "200"}})
    ASSERT_NE(LLListInsertString(GlobalVariableList(), name, 0x7FFFFFFF, StrDupEx(value, 0), nullptr,
                                 LLITEM_PARAM_HEAP),
              nullptr);
  RunIconBox(0, "", [](HWND box) {
    const RECT text = ChildRect(box, kMessageBoxTextId);
    EXPECT_EQ(text.right - text.left, 500);
    EXPECT_EQ(text.bottom - text.top, 200);
  });
  LLListClear(GlobalVariableList(), TRUE);
}

// HTML bodies as the HTML host would attach them: each address and option
// word noted; `attaches` says whether a browser could be attached.
struct BrowserLog {
  std::vector<std::string> addresses;
  std::vector<DWORD> options;
  bool attaches = true;
  int closings = 0;
  int refusals = 0;  // closings answered with the cancel action
};
BrowserLog* g_browserLog = nullptr;
bool FakeAttachBrowser(HWND, QORMESSAGEBOX*, const char* address, DWORD options) {
  g_browserLog->addresses.push_back(address);
  g_browserLog->options.push_back(options);
  return g_browserLog->attaches;
}
LONG FakeClosing(QORMESSAGEBOX*, HWND) {
  ++g_browserLog->closings;
  if (g_browserLog->refusals == 0) return 0;
  --g_browserLog->refusals;
  return kMessageBoxActionCancel;
}
struct BrowserScope {
  BrowserLog log;
  QORMessageBoxBrowserProc previousAttach;
  QORMessageBoxClosingProc previousClosing;
  BrowserScope()
      : previousAttach(QORSetMessageBoxBrowserProc(FakeAttachBrowser)),
        previousClosing(QORSetMessageBoxClosingProc(FakeClosing)) {
    g_browserLog = &log;
  }
  ~BrowserScope() {
    QORSetMessageBoxBrowserProc(previousAttach);
    QORSetMessageBoxClosingProc(previousClosing);
    g_browserLog = nullptr;
  }
};

// A modal box with a body, run through the steps (one per wait of its loop).
LONG_PTR RunBodySteps(HWND owner, const char* body, std::vector<std::function<void(HWND)>> steps) {
  size_t next = 0;
  plat::testing::IdleHook hook(GetCurrentThreadId(), [&](int) {
    HWND box = FocusedBox();
    if (next >= steps.size() || box == nullptr) {
      ADD_FAILURE() << (box == nullptr ? "no box" : "the box stayed open");
      PostQuitMessage(0);
      return;
    }
    steps[next++](box);
  });
  const LONG_PTR result = CreateMessageBoxWindow(owner, "Texto", "", "Caixa", 1, 0, "", "", "", body, "", "", "",
                                                 nullptr, nullptr, nullptr, "");
  EXPECT_EQ(next, steps.size()) << "steps left";
  return result;
}

TEST_F(MessageBoxWindowTest, HtmlBodyIsAStaticWithTheBrowserAttached) {
  for (bool attaches : {true, false}) {
    BrowserScope browser;
    browser.log.attaches = attaches;
    RunBodySteps(nullptr, "WebBrowser,200,100,4,\"qor://app/nota.html\"", {[&](HWND box) {
                   HWND body = GetDlgItem(box, kMessageBoxBodyId);
                   ASSERT_NE(body, nullptr);
                   EXPECT_TRUE(IsMessageBoxBrowserBody(body));
                   EXPECT_FALSE(IsMessageBoxBrowserBody(GetDlgItem(box, kMessageBoxTextId)));
                   char cls[32] = {};
                   GetClassNameA(body, cls, sizeof cls);
                   EXPECT_STREQ(cls, "STATIC");
                   EXPECT_EQ(IsWindowVisible(body) != FALSE, attaches);
                   const RECT r = ChildRect(box, kMessageBoxBodyId);
                   EXPECT_EQ(r.right - r.left, 200);
                   EXPECT_EQ(r.bottom - r.top, 100);
                   PostMessageA(box, WM_COMMAND, IDCANCEL, 0);
                 }});
    EXPECT_EQ(browser.log.addresses, std::vector<std::string>{"qor://app/nota.html"});
    EXPECT_EQ(browser.log.options, std::vector<DWORD>{0x1000006u});
  }
}

TEST_F(MessageBoxWindowTest, ClosingEventOfAnHtmlBodyMayKeepTheBoxOpen) {
  Owner owner;
  {
    // Refused once: the first press leaves the box open, the second closes it.
    BrowserScope browser;
    browser.log.refusals = 1;
    const LONG_PTR result = RunBodySteps(owner.window, "WEBBROWSER,100,50,0,x.html",
                                         {[](HWND box) { Click(box, kMessageBoxFirstButtonId + 1); },
                                          [](HWND box) { Click(box, kMessageBoxFirstButtonId + 1); }});
    EXPECT_EQ(result, 1);
    EXPECT_EQ(browser.log.closings, 2);
  }
  const struct Case {
    bool owner;
    const char* body;
  } asked[] = {{false, "WEBBROWSER,100,50,0,x.html"}, {true, "EDIT,100,20,0,x"}, {true, ""}};
  for (const Case& c : asked) {
    // Without an owner or an HTML body nobody is asked.
    BrowserScope browser;
    browser.log.refusals = 1;
    const LONG_PTR result = RunBodySteps(c.owner ? owner.window : nullptr, c.body,
                                         {[](HWND box) { Click(box, kMessageBoxFirstButtonId); }});
    EXPECT_EQ(result, 2) << c.body;
    EXPECT_EQ(browser.log.closings, 0) << c.body;
  }
  EXPECT_EQ(owner.base->busyCount, 0);
}

// Box texts as the skin layer's measurer sees them: each text and width
// limit noted; every text is 10 pixels a character, wrapped into lines of
// 16 pixels within a limit.
std::vector<std::pair<std::string, int>>* g_measured = nullptr;
SIZE FakeMeasure(const char* text, int maxWidth) {
  g_measured->emplace_back(text, maxWidth);
  const int width = static_cast<int>(std::strlen(text)) * 10;
  if (maxWidth <= 0 || width <= maxWidth) return SIZE{width, 16};
  return SIZE{maxWidth, 16 * ((width + maxWidth - 1) / maxWidth)};
}

TEST_F(MessageBoxWindowTest, TextsAreMeasuredByTheInstalledMeasurerWithTheirLimits) {
  std::vector<std::pair<std::string, int>> measured;
  g_measured = &measured;
  const QORMessageBoxMeasureProc previous = QORSetMessageBoxMeasureProc(FakeMeasure);
  const std::string text(60, 'x');  // 600 pixels
  Owner owner;
  const struct Case {
    DWORD type;
    DWORD options;
    bool owned;
    int limit;
    SIZE size;
  } cases[] = {
      {0, 0, false, 0, {600, 16}},
      {kMessageBoxNarrowText, 0, false, 400, {400, 32}},
      // Child-modal: the owner's width (400) less 50.
      {0, kMessageBoxOptionChildModal, true, 350, {350, 32}},
  };
  for (const Case& c : cases) {
    measured.clear();
    RECT seen{};
    plat::testing::IdleHook hook(GetCurrentThreadId(), [&](int) {
      HWND box = nullptr;
      for (HWND w = GetFocus(); w != nullptr && box == nullptr; w = GetParent(w))
        if (MessageBoxFromWindow(w) != nullptr) box = w;
      if (box == nullptr) {
        ADD_FAILURE() << "no box";
        PostQuitMessage(0);
        return;
      }
      seen = ChildRect(box, kMessageBoxTextId);
      PostMessageA(box, WM_COMMAND, IDCANCEL, 0);
    });
    CreateMessageBoxWindow(c.owned ? owner.window : nullptr, text.c_str(), "", "Caixa", c.type, c.options, "Sim", "",
                           "", "", "", "", "", nullptr, nullptr, nullptr, "");
    // The label unbounded, the text with its limit.
    const std::vector<std::pair<std::string, int>> expected{{"Sim", 0}, {text, c.limit}};
    EXPECT_EQ(measured, expected) << c.type;
    EXPECT_EQ(seen.right - seen.left, c.size.cx) << c.type;
    EXPECT_EQ(seen.bottom - seen.top, c.size.cy) << c.type;
  }
  QORSetMessageBoxMeasureProc(previous);
  g_measured = nullptr;
}

// A hidden (modeless) box opened through its record; the caller destroys it.
HWND OpenHiddenBox(const char* text) {
  auto* r = new QORMESSAGEBOX;
  r->text = text;
  r->type = 0x2000;
  r->options = kMessageBoxOptionModeless;
  return OpenMessageBoxWindow(r);
}

TEST_F(MessageBoxWindowTest, BoxThatIsNotInTheForegroundFlashesOnce) {
  plat::testing::ResetTaskbarRecorders();
  HWND box = OpenHiddenBox("Aviso");
  ASSERT_NE(box, nullptr);
  ASSERT_NE(GetForegroundWindow(), box);
  std::vector<plat::testing::FlashCall> mine;
  for (const auto& call : plat::testing::FlashCalls())
    if (call.hwnd == box) mine.push_back(call);
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].invert, FALSE);
  EXPECT_EQ(mine[1].invert, TRUE);
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(box);
  ASSERT_TRUE(base.HasObject());
  EXPECT_EQ(base->flashCount, 1);
  base.Release();
  DestroyWindow(box);
  plat::testing::ResetTaskbarRecorders();
}

// The activation of the application changing stops a pending flash (the
// mark is read and cleared) and sets the focus switch while it is active.
TEST_F(MessageBoxWindowTest, ActivationChangeStopsTheFlashAndFollowsTheFocusSwitch) {
  plat::testing::ResetTaskbarRecorders();
  HWND box = OpenHiddenBox("Aviso");
  ASSERT_NE(box, nullptr);
  const HWND previousApp = QORIBCMainContainerWindow();
  QORIBCSetMainContainerWindow(box);
  SendMessageA(box, WM_ACTIVATEAPP, TRUE, 0);
  EXPECT_TRUE(QORFocusSwitch());
  const std::vector<plat::testing::FlashCall> calls = plat::testing::FlashCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().hwnd, box);
  EXPECT_EQ(calls.back().invert, FALSE);
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(box);
  ASSERT_TRUE(base.HasObject());
  EXPECT_EQ(base->flashCount, 0);
  // No flash pending: the next change calls nothing.
  const size_t before = plat::testing::FlashCalls().size();
  SendMessageA(box, WM_ACTIVATEAPP, FALSE, 0);
  EXPECT_FALSE(QORFocusSwitch());
  EXPECT_EQ(plat::testing::FlashCalls().size(), before);
  base.Release();
  QORIBCSetMainContainerWindow(previousApp);
  DestroyWindow(box);
  plat::testing::ResetTaskbarRecorders();
}

// Only the application's window stops its flash when the application's
// activation changes: another window's flash goes on.
TEST_F(MessageBoxWindowTest, ActivationChangeLeavesTheFlashOfAnotherWindow) {
  plat::testing::ResetTaskbarRecorders();
  HWND box = OpenHiddenBox("Aviso");
  ASSERT_NE(box, nullptr);
  ASSERT_NE(QORIBCMainContainerWindow(), box);
  const size_t before = plat::testing::FlashCalls().size();
  SendMessageA(box, WM_ACTIVATEAPP, TRUE, 0);
  EXPECT_EQ(plat::testing::FlashCalls().size(), before);
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(box);
  ASSERT_TRUE(base.HasObject());
  EXPECT_EQ(base->flashCount, 1);
  base.Release();
  DestroyWindow(box);
  plat::testing::ResetTaskbarRecorders();
}

TEST_F(MessageBoxWindowTest, ImageBodyShowsTheSkinPictureItNames) {
  const std::string text = "@define #messagebox as public\n\timage\n\t\talert: a.png\n\t\tbroken: b.gif\n";
  ASSERT_EQ(1, ParseSkiffClasses(nullptr, text.c_str(), static_cast<DWORD>(text.size()), nullptr));
  std::vector<std::string> asked;
  g_imagesAsked = &asked;
  const QORWindowImageProc previous = QORSetWindowImageProc(FakeWindowImage);
  const struct Case {
    const char* body;
    bool made;
    int height;  // of the body control
  } cases[] = {
      {"Image,50,-1,0,alert", true, 90},      // height -1: the picture's (90)
      {"IMAGE,50,40,0,\"alert\"", true, 40},
      {"image,50,-1,0,nosuch", false, 0},     // a name the skin does not know
      {"IMAGE,50,-1,0,broken", true, -1},     // a picture that does not load
  };
  for (const Case& c : cases) {
    RunBodySteps(nullptr, c.body, {[&](HWND box) {
                   HWND body = GetDlgItem(box, kMessageBoxBodyId);
                   EXPECT_EQ(body != nullptr, c.made) << c.body;
                   if (body != nullptr && c.height > 0) {
                     const RECT r = ChildRect(box, kMessageBoxBodyId);
                     EXPECT_EQ(r.right - r.left, 50) << c.body;
                     EXPECT_EQ(r.bottom - r.top, c.height) << c.body;
                   }
                   PostMessageA(box, WM_COMMAND, IDCANCEL, 0);
                 }});
  }
  // Each box asks for its body's picture, then for its icon ("alert").
  EXPECT_EQ(asked, (std::vector<std::string>{"a.png", "a.png", "a.png", "a.png", "a.png", "b.gif", "a.png"}));
  QORSetWindowImageProc(previous);
  g_imagesAsked = nullptr;
  ResetSkinClasses();
  ResetDefinitionState();
}


// Skin classes as the skin engine would read them: the box skin has a frame
// with content margins and a minimum text width, the control skins an extra
// label width.
BOOL FakeSkinLoad(QORBASESKIN* skin) {
  const std::string name = skin->className != nullptr ? skin->className : "";
  if (name == "#messagebox") {
    skin->framePresent = 1;
    skin->frame.work.area = RECT{10, 20, 12, 40};
    skin->minimumWidth = 300;
  } else if (name == "#messagebox.button") {
    skin->extraLabelWidth = 15;
  } else if (name == "#messagebox.checkbox") {
    skin->extraLabelWidth = 22;
  }
  return TRUE;
}

TEST_F(MessageBoxWindowTest, BoxSkinGivesMarginsMinimumWidthAndControlSkins) {
  const SkinLoadClassProc previousLoad = SetSkinLoadClassProc(FakeSkinLoad);
  const std::string text =
      "@define #messagebox as public\n@define #messagebox.button as public\n"
      "@define #messagebox.checkbox as public\n@define #messagebox.edit as public\n";
  ASSERT_EQ(1, ParseSkiffClasses(nullptr, text.c_str(), static_cast<DWORD>(text.size()), nullptr));
  int checkWidth = 0, buttonWidth = 0;
  {
  plat::testing::IdleHook hook(GetCurrentThreadId(), [&](int) {
    HWND box = FocusedBox();
    if (box == nullptr) {
      ADD_FAILURE() << "no box";
      PostQuitMessage(0);
      return;
    }
    RECT client{};
    GetClientRect(box, &client);
    const RECT label = ChildRect(box, kMessageBoxTextId);
    EXPECT_EQ(label.left, 10);
    EXPECT_EQ(label.top, 20);
    EXPECT_GE(label.right - label.left, 300);  // the skin's minimum text width
    // The bottom margin of 40 holds the buttons, 12 in from the right.
    const RECT ok = ChildRect(box, kMessageBoxFirstButtonId);
    EXPECT_EQ(ok.right, client.right - 12);
    EXPECT_GE(ok.top, client.bottom - 40);
    EXPECT_LE(ok.bottom, client.bottom);
    // Each control wears its class's skin; the extra widths widen them.
    auto skinOf = [&](int id) {
      SharedHandle<QORBASESKIN> skin = GetWindowBaseSkin(GetDlgItem(box, id));
      return std::string(skin.HasObject() && skin->className != nullptr ? skin->className : "");
    };
    EXPECT_EQ(skinOf(kMessageBoxFirstButtonId), "#messagebox.button");
    EXPECT_EQ(skinOf(kMessageBoxCheckBoxId), "#messagebox.checkbox");
    EXPECT_EQ(skinOf(kMessageBoxBodyId), "#messagebox.edit");
    EXPECT_EQ(skinOf(kMessageBoxTextId), "");
    const RECT check = ChildRect(box, kMessageBoxCheckBoxId);
    checkWidth = check.right - check.left;
    buttonWidth = ok.right - ok.left;
    PostMessageA(box, WM_COMMAND, IDCANCEL, 0);
  });
  CreateMessageBoxWindow(nullptr, "Texto", "", "Caixa", 1, 0, "Uma resposta bem longa", "", "",
                         "Edit,100,20,0,abc", "Lembrar", "", "", nullptr, nullptr, nullptr, "");
  }
  SetSkinLoadClassProc(previousLoad);
  ResetSkinClasses();
  ResetDefinitionState();
  // The same box without skins, for the widths.
  plat::testing::IdleHook plainHook(GetCurrentThreadId(), [&](int) {
    HWND box = GetParent(GetFocus());
    ASSERT_NE(box, nullptr);
    const RECT label = ChildRect(box, kMessageBoxTextId);
    EXPECT_EQ(label.left, 4);
    const RECT check = ChildRect(box, kMessageBoxCheckBoxId);
    EXPECT_EQ(checkWidth - (check.right - check.left), 22);
    // A label wider than the 80-pixel minimum: the extra width adds to it.
    const RECT ok = ChildRect(box, kMessageBoxFirstButtonId);
    EXPECT_EQ(buttonWidth - (ok.right - ok.left), 15);
    PostMessageA(box, WM_COMMAND, IDCANCEL, 0);
  });
  CreateMessageBoxWindow(nullptr, "Texto", "", "Caixa", 1, 0, "Uma resposta bem longa", "", "", "Edit,100,20,0,abc",
                         "Lembrar", "", "", nullptr, nullptr, nullptr, "");
}

// A box skin without a frame keeps the standard 4-pixel margins, too low
// to hold the buttons: they stand in the rows kept for them under the body
// and cover none of it.
BOOL FramelessSkinLoad(QORBASESKIN*) { return TRUE; }

TEST_F(MessageBoxWindowTest, FramelessBoxSkinKeepsTheButtonsBelowTheBody) {
  const SkinLoadClassProc previousLoad = SetSkinLoadClassProc(FramelessSkinLoad);
  const std::string text = "@define #messagebox as public\n";
  ASSERT_EQ(1, ParseSkiffClasses(nullptr, text.c_str(), static_cast<DWORD>(text.size()), nullptr));
  {
    plat::testing::IdleHook hook(GetCurrentThreadId(), [&](int) {
      HWND box = FocusedBox();
      if (box == nullptr) {
        ADD_FAILURE() << "no box";
        PostQuitMessage(0);
        return;
      }
      RECT client{};
      GetClientRect(box, &client);
      const RECT body = ChildRect(box, kMessageBoxBodyId), ok = ChildRect(box, kMessageBoxFirstButtonId);
      EXPECT_EQ(body.bottom - body.top, 20);
      EXPECT_GE(ok.top, body.bottom);
      EXPECT_EQ(ok.bottom, client.bottom - 4);
      PostMessageA(box, WM_COMMAND, IDCANCEL, 0);
    });
    CreateMessageBoxWindow(nullptr, "Texto", "", "Caixa", 1, 0, "", "", "", "Edit,100,20,0,abc", "", "", "", nullptr,
                           nullptr, nullptr, "");
  }
  SetSkinLoadClassProc(previousLoad);
  ResetSkinClasses();
  ResetDefinitionState();
}

}  // namespace message_box_window_test
