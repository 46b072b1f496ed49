// Script handed to a container window with "CMSG_EXECUTEASYNCHSCRIPT" runs in
// its page on the window's thread: ANSI and UTF-16 texts, handed-over heap
// texts freed, function cookies called, and the waiting caption button reset.
#include "htmlhost/calls/async_script.h"

#include "tests/htmlhost/container_fixture.h"
#include "ui/registered_messages.h"
#include "ui/window_events.h"
#include "ui/window_records.h"

#include <plat/stdctl.h>

#include <cstring>

namespace {

const char kAsynchPage[] = "<html><script>var __r = 'none'; function mark() { __r = 'called'; }</script><body></body></html>";

class AsynchScriptTest : public PageHostTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartHost("qasynch"));
    previous_ = QORSetMessageHandler(QORMsg::ExecuteAsynchScript, nullptr);
    QORInstallAsynchScript();
  }
  void TearDown() override {
    QORSetMessageHandler(QORMsg::ExecuteAsynchScript, previous_);
    StopBrowser();
    StopHost();
  }
  static void Post(HWND w, WPARAM wParam, LPARAM flags) {
    ASSERT_TRUE(PostMessageA(w, QORMessageId(QORMsg::ExecuteAsynchScript), wParam, flags));
    Pump();
  }
  static char* HeapText(const char* text) {
    auto* copy = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, std::strlen(text) + 1));
    std::memcpy(copy, text, std::strlen(text) + 1);
    return copy;
  }
  QORMessageHandler previous_ = nullptr;
};

TEST_F(AsynchScriptTest, TextsRunInThePageInTheirEncoding) {
  HWND w = OpenPage("asynch", WritePage(kAsynchPage));
  ASSERT_NE(w, nullptr);
  // A handed-over ANSI (Windows-1252) text: run, then freed (a leak or a
  // double free shows under AddressSanitizer).
  Post(w, reinterpret_cast<WPARAM>(HeapText("__r = 'a\xE7\xE3o'.length + ':' + 'a\xE7\xE3o'.charCodeAt(1);")), 0x01);
  EXPECT_EQ(Global(w, u"__r"), "4:231");
  // A UTF-16 text the poster keeps.
  static const char16_t kWide[] = u"__r = '\u03A9'.charCodeAt(0) + ':wide';";
  Post(w, reinterpret_cast<WPARAM>(kWide), 0x02);
  EXPECT_EQ(Global(w, u"__r"), "937:wide");
  // An ANSI text the poster keeps: still readable afterwards.
  char kept[] = "__r = 'kept';";
  Post(w, reinterpret_cast<WPARAM>(kept), 0x00);
  EXPECT_EQ(Global(w, u"__r"), "kept");
  EXPECT_EQ(std::string(kept), "__r = 'kept';");
  // Nothing to run: an empty text and a null one change nothing.
  Post(w, reinterpret_cast<WPARAM>(HeapText("")), 0x01);
  Post(w, 0, 0x01);
  EXPECT_EQ(Global(w, u"__r"), "kept");
  DestroyWindow(w);
}

// With 0x04 wParam is a cookie: the function is called and, whatever the
// other flags say, nothing is freed.
TEST_F(AsynchScriptTest, AFunctionCookieIsCalledAndNeverFreed) {
  HWND w = OpenPage("asynch", WritePage(kAsynchPage));
  ASSERT_NE(w, nullptr);
  VARIANT fn;
  ASSERT_EQ(ReadGlobal(w, u"mark", &fn), S_OK);
  ASSERT_EQ(fn.vt, VT_DISPATCH);
  const DWORD cookie = GITRegisterInterface(fn.pdispVal);
  VariantClear(&fn);
  ASSERT_NE(cookie, 0u);
  Post(w, cookie, 0x04 | 0x01 | 0x02);
  EXPECT_EQ(Global(w, u"__r"), "called");
  // A stale cookie calls nothing.
  RevokeGITCookie(cookie);
  EXPECT_EQ(Eval(w, u"__r = 'again'"), "again");
  Post(w, cookie, 0x04);
  EXPECT_EQ(Global(w, u"__r"), "again");
  DestroyWindow(w);
}

// After the run the caption button whose script it was is drawn released
// again and the two properties go; while the button's window is gone they stay.
TEST_F(AsynchScriptTest, TheWaitingCaptionButtonIsReset) {
  HWND w = OpenPage("asynch", WritePage(kAsynchPage));
  ASSERT_NE(w, nullptr);
  auto* param = static_cast<QORWINDOWPARAM*>(GetPropA(w, "QORWINDOWPARAM"));
  ASSERT_NE(param, nullptr);
  ASSERT_TRUE(param->skin.HasObject());
  SkinLayer& layer = param->skin->layers[2];
  layer.forcedLayerState = 2;
  layer.mouseOverChanged = 0;
  SetPropA(w, "SKINSTATE::RELATEDSKINWINDOW", w);
  SetPropA(w, "SKINSTATE::RELATEDSKINLAYER", reinterpret_cast<HANDLE>(static_cast<intptr_t>(3)));
  Post(w, reinterpret_cast<WPARAM>(HeapText("__r = 'button';")), 0x01);
  EXPECT_EQ(Global(w, u"__r"), "button");
  EXPECT_EQ(layer.forcedLayerState, 0xFFFFFFFFu);
  EXPECT_EQ(layer.mouseOverChanged, 1);
  EXPECT_EQ(GetPropA(w, "SKINSTATE::RELATEDSKINWINDOW"), nullptr);
  EXPECT_EQ(GetPropA(w, "SKINSTATE::RELATEDSKINLAYER"), nullptr);

  // The button's window is gone: the properties stay.
  plat::RegisterStandardControlClasses();
  HWND gone = CreateWindowExA(0, "STATIC", "", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(gone, nullptr);
  DestroyWindow(gone);
  SetPropA(w, "SKINSTATE::RELATEDSKINWINDOW", gone);
  SetPropA(w, "SKINSTATE::RELATEDSKINLAYER", reinterpret_cast<HANDLE>(static_cast<intptr_t>(1)));
  Post(w, reinterpret_cast<WPARAM>(HeapText("__r = 'later';")), 0x01);
  EXPECT_EQ(Global(w, u"__r"), "later");
  EXPECT_EQ(GetPropA(w, "SKINSTATE::RELATEDSKINWINDOW"), gone);
  RemovePropA(w, "SKINSTATE::RELATEDSKINWINDOW");
  RemovePropA(w, "SKINSTATE::RELATEDSKINLAYER");
  DestroyWindow(w);
}

}  // namespace
