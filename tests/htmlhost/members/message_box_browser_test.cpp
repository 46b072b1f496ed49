// A message box with an HTML body opened by a real page: the body shows its
// own container, and the page's "QOROnMessageBoxClosing" may keep the box
// open.
#include "htmlhost/members/message_box_browser.h"

#include "ui/container_record.h"
#include "ui/message_box_body.h"
#include "ui/message_box_layout.h"
#include "ui/message_box_record.h"
#include "ui/message_box_window.h"
#include "ui/window_procs.h"
#include "ui/window_records.h"

#include <plat/stdctl.h>
#include <plat/testing/user.h>
#include <plat/thread.h>
#include <plat/user.h>

#include <chrono>
#include <string>

#include "tests/htmlhost/container_fixture.h"

namespace {
namespace message_box_browser_test {

// Each refusal uses up one count of refusals, so with refusals = 1 the first close is refused and
// the second allowed, leaving closings at 2 and refusals at 0. box passes exactly fourteen
// arguments and joins the answer list into one string such as "0,1,,false".
const char kPage[] =
    "<html><script>\n"
    "var closings = 0, refusals = 0;\n"
    "function QOROnMessageBoxClosing() { closings++; if (refusals > 0) { refusals--; return false; } return true; }\n"
    "function box(body) {\n"
    "  return new VBArray(external.QORMessageBox(null, 'Texto', '', 'Titulo', 1, body, '', '', '', '', '', '',\n"
    "      '', 0)).toArray().join();\n"
    "}\n"
    "</script><body><p>boxes</p></body></html>";

// Answers 1 for "QORHS Window" without registering it, so the caller sees success while the
// fixture's own class stays in place; other classes are registered as usual.
ATOM RegisterBoxClasses(const WNDCLASSEXA* wc) {
  if (std::string(wc->lpszClassName) == "QORHS Window") return 1;
  return RegisterClassExA(wc);
}

// Climbs from the focused window through its parents, because the focus may sit several windows
// deep inside an HTML body. Gives null when there is no focus or no box above it.
HWND FocusedBox() {
  for (HWND w = GetFocus(); w != nullptr; w = GetParent(w))
    if (MessageBoxFromWindow(w) != nullptr) return w;
  return nullptr;
}

class MessageBoxBrowserTest : public PageHostTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartHost("qmbhtml"));
    QORRegisterWindowClasses(nullptr, QORHSWindowProc, RegisterBoxClasses);
    // Taken before any box opens, as the baseline for the count in TearDown.
    alive_ = MessageBoxRecordsAlive();
    body_ = WritePage("<html><body><p>corpo</p></body></html>", "body.html");
    w_ = OpenPage("boxes", WritePage(kPage));
    ASSERT_NE(w_, nullptr);
  }
  void TearDown() override {
    if (w_ != nullptr) DestroyWindow(w_);
    StopBrowser();
    QORUnregisterWindowClasses(nullptr);
    StopHost();
    // Compared only after the window, the browser and the host are gone, so a record still held by
    // then shows as a leak.
    EXPECT_EQ(MessageBoxRecordsAlive(), alive_);
  }
  // The text is pasted inside String(...), so it has to be a single expression; a throw comes back
  // as "threw" and the error number.
  std::string Run(const std::string& expr) {
    return RunAndRead(w_, u"try { window.__r = String(" + Wide(expr) + u"); } catch (e) { window.__r = 'threw ' + e.number; }");
  }

  HWND w_ = nullptr;
  std::string body_;
  LONG alive_ = 0;
};

TEST_F(MessageBoxBrowserTest, ClosingEventInTheOwnersPageMayRefuseTheClose) {
  Run("refusals = 1");
  int presses = 0;
  bool hadContainer = false;
  bool stillOpen = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Runs while the box's own loop waits inside Run, so the checks and clicks must happen here. The
  // quit message ends that loop when the box is missing or the deadline has passed.
  plat::testing::IdleHook hook(GetCurrentThreadId(), [&](int) {
    HWND box = FocusedBox();
    if (box == nullptr || std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "no box, or it stayed open";
      PostQuitMessage(0);
      return;
    }
    HWND body = GetDlgItem(box, kMessageBoxBodyId);
    SharedHandle<QORBASECONTAINER> c = GetWindowContainer(body);
    if (presses == 0) {
      SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(box);
      hadContainer = IsMessageBoxBrowserBody(body) && QORBaseContainerIsUsable(c) && IsWindowVisible(body) &&
                     Narrow(c->page).find("body.html") != std::string::npos;
      // The body's container wears the box's skin.
      EXPECT_TRUE(base.HasObject() && base->skin.HasObject() && c.HasObject() && c->skin.get() == base->skin.get());
    } else {
      stillOpen = true;  // the first press was refused
    }
    if (presses < 2) {
      ++presses;
      PostMessageA(GetDlgItem(box, kMessageBoxFirstButtonId + 1), BM_CLICK, 0, 0);
    } else {
      // With both clicks spent, an empty message wakes the loop, so the hook runs again and can
      // notice the deadline.
      PostMessageA(box, WM_NULL, 0, 0);
    }
  });
  std::string address;
  // Doubles each backslash so the path survives the script string literal: a\b is sent as a\\b.
  for (char ch : body_) address += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
  EXPECT_EQ(Run("box('WEBBROWSER,200,120,0,\"" + address + "\"')"), "0,1,,false");
  EXPECT_TRUE(hadContainer);
  EXPECT_TRUE(stillOpen);
  EXPECT_EQ(presses, 2);
  EXPECT_EQ(Run("closings + ',' + refusals"), "2,0");
}

TEST_F(MessageBoxBrowserTest, BoxWithoutHtmlBodyDoesNotAsk) {
  Run("refusals = 1");
  plat::testing::IdleHook hook(GetCurrentThreadId(), [&](int) {
    HWND box = FocusedBox();
    if (box == nullptr) {
      ADD_FAILURE() << "no box";
      PostQuitMessage(0);
      return;
    }
    // In a box of type 1 the first button answers 2, and the edit's text x follows it. With
    // refusals still at 1, a page that was asked would have counted the closing.
    PostMessageA(GetDlgItem(box, kMessageBoxFirstButtonId), BM_CLICK, 0, 0);
  });
  EXPECT_EQ(Run("box('EDIT,100,20,0,x')"), "0,2,x,false");
  EXPECT_EQ(Run("closings"), "0");
}

}  // namespace message_box_browser_test
}  // namespace
