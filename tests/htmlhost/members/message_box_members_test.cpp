// Message boxes, echo and prompt shown by a real page and answered through
// the box window, with the results script sees.
#include "htmlhost/members/message_box_members.h"

#include "htmlhost/browser_host.h"
#include "ui/container_record.h"
#include "ui/message_box_layout.h"
#include "ui/message_box_record.h"
#include "ui/message_box_window.h"
#include "ui/stacked_windows.h"
#include "ui/skin/skin_window_hooks.h"
#include "ui/window_procs.h"

#include <plat/gdi.h>
#include <plat/gdiplus.h>
#include <plat/stdctl.h>
#include <plat/testing/display.h>
#include <plat/testing/user.h>
#include <plat/thread.h>
#include <plat/user.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "testing/test_dir.h"
#include "tests/htmlhost/container_fixture.h"

namespace {
namespace message_box_members_test {

const char kPage[] =
    "<html><QOR:Initialize /><script>\n"
    "var events = [];\n"
    "var refuseOpen = false;\n"

    "function onBox(box, what) { events.push(what + ':' + (box != null)); return !(refuseOpen && what == 'QORMessageBoxOpen'); }\n"
    "function box(type, body, check, callback) {\n"
    "  return new VBArray(external.QORMessageBox(null, 'Texto', 'Mais,detalhes', 'Titulo', type, body, check,\n"
    "      'nota', '', '', '', '', callback, 42)).toArray();\n"
    "}\n"
    "</script><body><p>boxes</p></body></html>";

// Registers the container's window classes (the message box, its
// controls), leaving the fixture's "QORHS Window" alone.
ATOM RegisterMissingClass(const WNDCLASSEXA* wc) {
  if (std::string(wc->lpszClassName) == "QORHS Window") return 1;
  return RegisterClassExA(wc);
}

// The box the modal loop waits for: the parent of the focused control.
HWND FocusedBox() {
  HWND focus = GetFocus();
  HWND box = focus != nullptr ? GetParent(focus) : nullptr;
  return box != nullptr && MessageBoxFromWindow(box) != nullptr ? box : nullptr;
}

std::string WindowText(HWND w) {
  char text[256] = {};
  GetWindowTextA(w, text, sizeof text);
  return text;
}

class MessageBoxMembersTest : public PageHostTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartHost("qmbox"));
    QORRegisterWindowClasses(nullptr, QORHSWindowProc, RegisterMissingClass);
    SetMacroVariable("!%applicationname%", "Caixas");
    alive_ = MessageBoxRecordsAlive();
    w_ = OpenPage("boxes", WritePage(kPage));
    ASSERT_NE(w_, nullptr);
  }
  void TearDown() override {
    if (w_ != nullptr) DestroyWindow(w_);
    StopBrowser();
    QORUnregisterWindowClasses(nullptr);
    StopHost();
    EXPECT_EQ(MessageBoxRecordsAlive(), alive_);
  }
  // String(expr) in the page; "threw <number>" when it throws.
  std::string Run(const std::string& expr) {
    return RunAndRead(w_, u"try { window.__r = String(" + Wide(expr) + u"); } catch (e) { window.__r = 'threw ' + e.number; }");
  }
  // Runs expr while a box is open: `act` gets the box once, when the box's
  // loop first waits; waiting again ends the loop and fails.
  std::string RunWithBox(const std::string& expr, std::function<void(HWND)> act) {
    bool done = false;
    plat::testing::IdleHook hook(GetCurrentThreadId(), [&](int) {
      if (done) {
        ADD_FAILURE() << "the box stayed open";
        PostQuitMessage(0);
        return;
      }
      done = true;
      HWND box = FocusedBox();
      EXPECT_NE(box, nullptr);
      if (box == nullptr) {
        PostQuitMessage(0);
        return;
      }
      seen_ = box;
      act(box);
    });
    const std::string out = Run(expr);
    EXPECT_TRUE(done) << expr;
    return out;
  }
  static void Press(HWND box, int id) { PostMessageA(GetDlgItem(box, id), BM_CLICK, 0, 0); }

  HWND w_ = nullptr;
  HWND seen_ = nullptr;
  LONG alive_ = 0;
};

TEST_F(MessageBoxMembersTest, ModalBoxGivesButtonInputAndCheckState) {
  const struct Case {
    const char* call;
    const char* input;  // typed into the body, when not null
    int button;
    const char* expected;
  } cases[] = {
      {"box(0, '', '', '')", nullptr, kMessageBoxFirstButtonId, "0,1,,false"},
      {"box(4, '', '', '')", nullptr, kMessageBoxFirstButtonId + 1, "0,6,,false"},
      {"box(1, 'EDIT, 100, 20, 0, \"\"', 'Lembrar, true', '')", "digitado", kMessageBoxFirstButtonId + 1,
       "0,1,digitado,true"},
      {"box(1, '', 'Lembrar', '')", nullptr, kMessageBoxFirstButtonId, "0,2,,false"},
  };
  for (const Case& c : cases) {
    const std::string out = RunWithBox(std::string(c.call) + ".join()", [&](HWND box) {
      EXPECT_EQ(WindowText(box), "Titulo");
      EXPECT_EQ(WindowText(GetDlgItem(box, kMessageBoxTextId)), "Texto");
      if (c.input != nullptr) SetWindowTextA(GetDlgItem(box, kMessageBoxBodyId), c.input);
      Press(box, c.button);
    });
    EXPECT_EQ(out, c.expected) << c.call;
    EXPECT_FALSE(IsWindow(seen_));
  }
}

// A modal box whose window cannot be made answers the failure code alone,
// not a closed box's answer list.
TEST_F(MessageBoxMembersTest, ModalBoxWithoutAWindowAnswersTwo) {
  ASSERT_TRUE(UnregisterClassA("QORHS MessageBox Window", nullptr));
  EXPECT_EQ(Run("external.QORMessageBox(null, 'a', '', '', 0, '', '', '', '', '', '', '', '', 0)"), "2");
  QORRegisterWindowClasses(nullptr, QORHSWindowProc, RegisterMissingClass);
}

TEST_F(MessageBoxMembersTest, ArgumentCountIsExactlyFourteen) {
  EXPECT_EQ(Run("external.QORMessageBox(null, 'a', '', '', 0, '', '', '', '', '', '', '', '')"),
            "threw " + std::to_string(static_cast<LONG>(DISP_E_BADPARAMCOUNT)));
  EXPECT_EQ(Run("external.QORGetMessageBoxInfo()"), "threw " + std::to_string(static_cast<LONG>(DISP_E_BADPARAMCOUNT)));
}

TEST_F(MessageBoxMembersTest, ModelessBoxHandleReadsAndSetsTheRecordUntilClosed) {
  EXPECT_EQ(Run("(m = box(0x2000, '', 'Lembrar, true', 'onBox')).length + ',' + m[0]"), "2,0");
  const std::string id = Run("(h = m[1]).Id");
  // The handle's Id is the base window's registry id, not an address.
  EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
  // The one box of the process.
  std::vector<HWND> boxes;
  EnumWindows(
      [](HWND w, LPARAM out) {
        if (MessageBoxFromWindow(w) != nullptr) reinterpret_cast<std::vector<HWND>*>(out)->push_back(w);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&boxes));
  ASSERT_EQ(boxes.size(), 1u);
  HWND box = boxes[0];
  EXPECT_FALSE(IsWindowVisible(box));
  EXPECT_EQ(Run("events.join()"), "QORMessageBoxOpen:true");

  EXPECT_EQ(Run("(i = new VBArray(external.QORGetMessageBoxInfo(h)).toArray()).length"), "15");
  EXPECT_EQ(Run("i[0] + '|' + i.slice(2).join('|')"),
            "0|Texto|Mais,detalhes|Titulo|8192||Lembrar, true|nota||||alert|42|onBox");
  EXPECT_EQ(Run("i[1] != null"), "true");
  EXPECT_EQ(Run("new VBArray(external.QORSetMessageBoxInfo(h, 'noimage', true)).toArray().join()"), "0");
  EXPECT_EQ(Run("new VBArray(external.QORGetMessageBoxInfo(h)).toArray()[5]"), std::to_string(0x2000 | 0xF0));
  EXPECT_EQ(Run("new VBArray(external.QORSetMessageBoxInfo(h, 'image', true)).toArray().join()"), "2");
  EXPECT_EQ(Run("new VBArray(external.QORGetMessageBoxReturnInfo(h)).toArray().slice(2).join('|')"), "0|1|");

  PostCloseWindow(TRUE, box, 0);
  Pump();
  EXPECT_FALSE(IsWindow(box));
  EXPECT_EQ(Run("events.join()"), "QORMessageBoxOpen:true,QORMessageBoxClose:true");
  for (const char* call : {"external.QORGetMessageBoxInfo(h)", "external.QORGetMessageBoxReturnInfo(h)",
                           "external.QORSetMessageBoxInfo(h, 'NoImage', true)", "external.QORGetMessageBoxInfo({})"}) {
    EXPECT_EQ(Run(std::string("new VBArray(") + call + ").toArray().join()"), "2") << call;
  }
}

TEST_F(MessageBoxMembersTest, CallbackSeesOpenAndCloseAndFalseRefusesTheOpen) {
  EXPECT_EQ(RunWithBox("box(0, '', '', 'onBox').join()", [](HWND box) { Press(box, kMessageBoxFirstButtonId); }),
            "0,1,,false");
  EXPECT_EQ(Run("events.join()"), "QORMessageBoxOpen:true,QORMessageBoxClose:true");
  // Refused at the open, the box closes without waiting: the close result.
  Run("(events = [], refuseOpen = true)");
  EXPECT_EQ(Run("box(0, '', '', 'onBox').join()"), "0,8,,false");
  EXPECT_EQ(Run("events.join()"), "QORMessageBoxOpen:true,QORMessageBoxClose:true");
}

TEST_F(MessageBoxMembersTest, EchoShowsTheTextUnderTheApplicationTitle) {
  EXPECT_EQ(RunWithBox("echo('x')",
                       [](HWND box) {
                         EXPECT_EQ(WindowText(box), "Caixas, QOR Alert");
                         EXPECT_EQ(WindowText(GetDlgItem(box, kMessageBoxTextId)), "x");
                         EXPECT_NE(GetPropA(GetDlgItem(box, kMessageBoxTextId), "PLAIN"), nullptr);
                         Press(box, kMessageBoxFirstButtonId);
                       }),
            "true");
  EXPECT_EQ(RunWithBox("echo('y')", [](HWND) { PostMessageA(GetFocus(), WM_KEYDOWN, VK_ESCAPE, 0); }), "false");
  const std::string badCount = "threw " + std::to_string(static_cast<LONG>(DISP_E_BADPARAMCOUNT));
  EXPECT_EQ(Run("echo('a', 'b')"), badCount);
  EXPECT_EQ(Run("echo()"), badCount);
  // The class answers no name at all (the page's bridge reads an unknown
  // name as undefined).
  VARIANT echo;
  ASSERT_EQ(ReadGlobal(w_, u"echo", &echo), S_OK);
  ASSERT_EQ(echo.vt, VT_DISPATCH);
  IDispatchEx* object = nullptr;
  ASSERT_EQ(echo.pdispVal->QueryInterface(IID_IDispatchEx, reinterpret_cast<void**>(&object)), S_OK);
  BSTR name = SysAllocString(u"x");
  DISPID id = 0;
  EXPECT_EQ(object->GetDispID(name, fdexNameCaseSensitive, &id), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(id, DISPID_UNKNOWN);
  SysFreeString(name);
  object->Release();
  VariantClear(&echo);
}

TEST_F(MessageBoxMembersTest, PromptShowsTheDefaultAndGivesTheTextOrNull) {
  const struct Case {
    const char* call;
    const char* shown;   // the edit's text when the box opens
    const char* typed;   // replaces it when not null
    bool ok;
    const char* result;
  } cases[] = {
      {"prompt('m', 42)", "42", nullptr, true, "42"},
      {"prompt('m', 'padrao')", "padrao", "outro", true, "outro"},
      {"prompt('m')", "", nullptr, true, ""},
      {"prompt()", "", "x", true, "x"},
      {"prompt('m', 'padrao')", "padrao", nullptr, false, "null"},
  };
  for (const Case& c : cases) {
    const std::string out = RunWithBox(c.call, [&](HWND box) {
      HWND edit = GetDlgItem(box, kMessageBoxBodyId);
      EXPECT_EQ(GetFocus(), edit) << c.call;
      EXPECT_EQ(WindowText(box), "QOR Prompt, QOR Prompt");
      EXPECT_EQ(WindowText(edit), c.shown) << c.call;
      if (c.typed != nullptr) SetWindowTextA(edit, c.typed);
      // OK is the default button (5014); Enter in the edit presses it.
      PostMessageA(edit, WM_KEYDOWN, c.ok ? VK_RETURN : VK_ESCAPE, 0);
    });
    EXPECT_EQ(out, c.result) << c.call;
  }
  EXPECT_EQ(Run("typeof prompt('m', 'a', 'b')"), "threw " + std::to_string(static_cast<LONG>(DISP_E_BADPARAMCOUNT)));
}

// The page's own alert and confirm open the container's box under the
// application's name; what the box answers is what page script gets.
TEST_F(MessageBoxMembersTest, PageAlertAndConfirmAreAnsweredThroughTheBox) {
  const struct Case {
    const char* call;
    const char* text;  // the box's text
    int key;           // a key posted to the focused button, or 0
    int button;        // else the button pressed
    const char* result;
  } cases[] = {
      {"alert('linha\\r\\nseguinte\\nfim')", "linha[br]seguinte[br]fim", 0, kMessageBoxFirstButtonId, "undefined"},
      {"confirm('Salvar?')", "Salvar?", 0, kMessageBoxFirstButtonId + 1, "true"},  // OK
      {"confirm('Salvar?')", "Salvar?", 0, kMessageBoxFirstButtonId, "false"},     // Cancel
      {"confirm('Salvar?')", "Salvar?", VK_RETURN, 0, "true"},                     // OK is the default
      {"confirm('Salvar?')", "Salvar?", VK_ESCAPE, 0, "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    const std::string out = RunWithBox(c.call, [&](HWND box) {
      EXPECT_EQ(WindowText(box), "Caixas");
      EXPECT_EQ(WindowText(GetDlgItem(box, kMessageBoxTextId)), c.text);
      if (c.key != 0) {
        PostMessageA(GetFocus(), WM_KEYDOWN, static_cast<WPARAM>(c.key), 0);
      } else {
        Press(box, c.button);
      }
    });
    EXPECT_EQ(out, c.result);
    EXPECT_FALSE(IsWindow(seen_));
  }
}

// A 32-bit top-down picture of a window's client area as its procedure
// prints it.
std::vector<uint32_t> PrintedClient(HWND w, int width, int height) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, bitmap);
  SendMessageA(w, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), PRF_CLIENT);
  std::vector<uint32_t> out(static_cast<const uint32_t*>(bits), static_cast<const uint32_t*>(bits) + width * height);
  for (uint32_t& p : out) p &= 0xFFFFFFu;
  SelectObject(dc, old);
  DeleteDC(dc);
  DeleteObject(bitmap);
  return out;
}

// End to end: the page's confirm shows the container's box on the screen
// with "OK" left of "Cancelar"; the screen dump holds the default button as
// it paints its label (the other buttons are owner-drawn and show their
// label through a skin, which this page has none of). A synthetic click on
// "Cancelar" makes confirm return false.
TEST_F(MessageBoxMembersTest, ConfirmOnTheScreenIsCancelledByAClick) {
  const std::string png = qorhs::testing::TestFile("screen.png");
  const std::string out = RunWithBox("confirm('Salvar?')", [&](HWND box) {
    EXPECT_TRUE(IsWindowVisible(box));
    HWND ok = GetDlgItem(box, kMessageBoxFirstButtonId + 1);
    HWND cancel = GetDlgItem(box, kMessageBoxFirstButtonId);
    ASSERT_NE(ok, nullptr);
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(WindowText(ok), "OK");
    EXPECT_EQ(WindowText(cancel), "Cancelar");
    EXPECT_TRUE(IsWindowVisible(ok));
    EXPECT_TRUE(IsWindowVisible(cancel));
    RECT okAt{}, cancelAt{}, boxAt{};
    GetWindowRect(ok, &okAt);
    GetWindowRect(cancel, &cancelAt);
    GetWindowRect(box, &boxAt);
    EXPECT_LT(okAt.right, cancelAt.left);
    EXPECT_LE(cancelAt.right, boxAt.right);
    UpdateWindow(box);
    for (HWND child = GetWindow(box, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT))
      UpdateWindow(child);
    ASSERT_TRUE(plat::testing::DumpScreenPng(png));
    const std::u16string wide(png.begin(), png.end());
    Gdiplus::Bitmap screen(reinterpret_cast<const WCHAR*>(wide.c_str()));
    const int width = okAt.right - okAt.left, height = okAt.bottom - okAt.top;
    ASSERT_GT(width, 0);
    const std::vector<uint32_t> printed = PrintedClient(ok, width, height);
    int differ = 0, dark = 0;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        Gdiplus::Color c;
        screen.GetPixel(okAt.left + x, okAt.top + y, &c);
        const uint32_t pixel = c.GetValue() & 0xFFFFFFu;
        differ += pixel != printed[static_cast<size_t>(y * width + x)];
        dark += ((pixel >> 16) & 0xFF) + ((pixel >> 8) & 0xFF) + (pixel & 0xFF) < 200;
      }
    }
    EXPECT_EQ(differ, 0);
    EXPECT_GT(dark, 10);  // the label's strokes
    // The click: press and release over the middle of "Cancelar".
    plat::testing::MouseMove((cancelAt.left + cancelAt.right) / 2, (cancelAt.top + cancelAt.bottom) / 2);
    plat::testing::MouseButton(VK_LBUTTON, true);
    plat::testing::MouseButton(VK_LBUTTON, false);
  });
  EXPECT_EQ(out, "false");
  EXPECT_FALSE(IsWindow(seen_));
}

// alert("a\nb") shows its text on two lines: with the container's text
// measure installed, the text is twice as high as one line's.
TEST_F(MessageBoxMembersTest, AlertWithALineBreakShowsTwoLines) {
  QORInstallSkinWindowHooks();
  auto textHeight = [&](const char* call) {
    LONG height = 0;
    RunWithBox(call, [&](HWND box) {
      RECT r{};
      GetClientRect(GetDlgItem(box, kMessageBoxTextId), &r);
      height = r.bottom - r.top;
      Press(box, kMessageBoxFirstButtonId);
    });
    return height;
  };
  const LONG one = textHeight("alert('a')");
  const LONG two = textHeight("alert('a\\nb')");
  ASSERT_GT(one, 0);
  EXPECT_EQ(two, 2 * one);
}

// Over a page that shows, the box is modal to the browser window alone: it
// becomes that window's child.
TEST_F(MessageBoxMembersTest, PageAlertOverAShownPageIsAChildOfTheBrowserWindow) {
  ShowWindow(w_, SW_SHOW);
  HWND server = FindIEServerWindow(w_);
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(IsWindowVisible(server));
  EXPECT_EQ(RunWithBox("confirm('x')",
                       [&](HWND box) {
                         EXPECT_EQ(GetParent(box), server);
                         EXPECT_EQ(GetPropA(server, "MESSAGEBOX::CHILDMODAL"), box);
                         Press(box, kMessageBoxFirstButtonId + 1);
                       }),
            "true");
  EXPECT_EQ(GetPropA(server, "MESSAGEBOX::CHILDMODAL"), nullptr);
}

// The engine's own long-running-script question is answered "no" without a
// box.
TEST_F(MessageBoxMembersTest, EnginePromptIsAnsweredNoWithoutABox) {
  SetEnginePromptText("A script on this page is causing your web browser to run slowly.");
  plat::testing::IdleHook hook(GetCurrentThreadId(), [](int) {
    if (FocusedBox() != nullptr) {
      ADD_FAILURE() << "a box opened";
      PostMessageA(GetFocus(), WM_KEYDOWN, VK_ESCAPE, 0);
    }
  });
  EXPECT_EQ(Run("confirm('A script on this page is causing the browser to run slowly')"), "false");
  SetEnginePromptText("");
}

}  // namespace message_box_members_test
}  // namespace
