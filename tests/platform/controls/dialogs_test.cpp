// Dialogs from templates over the standard controls: reading templates,
// creation, the modal loop (EndDialog, WM_QUIT) and the dialog manager's
// Enter, Escape and Tab.
#include <gtest/gtest.h>
#include <plat/dialog.h>
#include <plat/stdctl.h>
#include <plat/testing/user.h>

#include <cstring>
#include <string>
#include <vector>

namespace dialogs_test {

// Builds an extended template, as a resource compiler lays it out.
class TemplateBuilder {
 public:
  // The header of an extended template is a version word of 1, the 0xFFFF signature, a help id,
  // then the extended style ahead of the style, the reverse of the plain DLGTEMPLATE. The item
  // count comes next and starts at 0; its offset is kept in countAt_ so that Item() can patch it
  // later.
  TemplateBuilder(DWORD style, DWORD exStyle, short cx, short cy, const char* face, WORD points) {
    Word(1);
    Word(0xFFFF);
    Dword(0);
    Dword(exStyle);
    Dword(style);
    countAt_ = bytes_.size();
    Word(0);
    Word(0);
    Word(0);
    Word(static_cast<WORD>(cx));
    Word(static_cast<WORD>(cy));
    Word(0);  // no menu
    Word(0);  // dialog class
    Word(0);  // no title
    // The reader takes these font fields to be present exactly when DS_SETFONT is set, so they are
    // written under the same condition. Without the flag, face and points are ignored. The order
    // is size, weight, an italic byte, a charset byte, then the face name.
    if (style & DS_SETFONT) {
      Word(points);
      Word(400);
      bytes_.push_back(0);
      bytes_.push_back(1);
      Str(face);
    }
  }
  // Widens the title one byte to one UTF-16 unit and passes it to the other overload. Going
  // through unsigned char keeps a byte above 0x7F from being sign-extended into a different unit.
  TemplateBuilder& Item(WORD classOrdinal, DWORD id, DWORD style, short x, short y, short cx, short cy,
                        const char* title) {
    std::u16string wide;
    for (; *title; ++title) wide += static_cast<char16_t>(static_cast<unsigned char>(*title));
    return Item(classOrdinal, id, style, x, y, cx, cy, wide);
  }
  // The title as UTF-16 code units, written as they stand (a lone surrogate too).
  TemplateBuilder& Item(WORD classOrdinal, DWORD id, DWORD style, short x, short y, short cx, short cy,
                        const std::u16string& title) {
    while (bytes_.size() % 4) bytes_.push_back(0);
    // An item record begins on a DWORD boundary counted from the template's start, which the
    // padding above has just ensured. Its order is help id, extended style, style, position and
    // size, id, class, title, and a final word for the length of creation data, here 0.
    Dword(0);
    Dword(0);
    Dword(style);
    for (short v : {x, y, cx, cy}) Word(static_cast<WORD>(v));
    Dword(id);
    // 0xFFFF announces that the class is given as an ordinal instead of a name string.
    Word(0xFFFF);
    Word(classOrdinal);
    for (char16_t u : title) Word(u);
    Word(0);
    Word(0);
    ++count_;
    // Patches the low byte of the count in the header, so the template is complete after every
    // Item() call. The high byte stays 0, which limits a template to 255 items.
    bytes_[countAt_] = static_cast<BYTE>(count_);
    return *this;
  }
  // Copies the bytes into DWORD storage, because a template has to be DWORD-aligned and a byte
  // vector does not promise that. The size is rounded up: 66 bytes become 17 DWORDs with two zero
  // bytes at the end. The pointer belongs to the builder and holds until the next Get() or the
  // builder's end.
  const DLGTEMPLATE* Get() {
    aligned_.assign((bytes_.size() + 3) / 4, 0);
    std::memcpy(aligned_.data(), bytes_.data(), bytes_.size());
    return reinterpret_cast<const DLGTEMPLATE*>(aligned_.data());
  }
  // The length without the padding that Get() adds, so a reader given this size has no spare bytes
  // to run into.
  size_t Size() const { return bytes_.size(); }

 private:
  // Low byte first, as templates are little-endian; Dword() builds on this by writing its low word
  // first.
  void Word(WORD w) {
    bytes_.push_back(static_cast<BYTE>(w));
    bytes_.push_back(static_cast<BYTE>(w >> 8));
  }
  void Dword(DWORD d) {
    Word(static_cast<WORD>(d));
    Word(static_cast<WORD>(d >> 16));
  }
  void Str(const char* s) {
    for (; *s; ++s) Word(static_cast<unsigned char>(*s));
    Word(0);
  }
  std::vector<BYTE> bytes_;
  std::vector<DWORD> aligned_;
  size_t countAt_ = 0;
  int count_ = 0;
};

// The details pane's layout: a "Fechar" button and a text.
TemplateBuilder Pane(DWORD visible = 0) {
  TemplateBuilder b(WS_POPUP | DS_SETFONT | visible, 0x80u /* WS_EX_TOOLWINDOW */, 61, 38, "Tahoma", 8);
  // The one control with WS_TABSTOP, so the initial focus must land here. Ordinal 0x80 is BUTTON
  // and 0x82 below is STATIC.
  b.Item(0x80, 5100, WS_CHILD | WS_VISIBLE | WS_TABSTOP, 27, 19, 27, 14, "");
  b.Item(0x82, 5000, WS_CHILD | WS_VISIBLE | WS_GROUP, 5, 6, 8, 8, "");
  return b;
}

// A dialog procedure is a plain function without access to the fixture, so it records through this
// pointer. It is null between tests, and RecordingProc checks for that.
std::vector<std::pair<UINT, WPARAM>>* g_seen = nullptr;
LPARAM g_initParam = 0;
INT_PTR g_endOn = 0;  // EndDialog with this id's command

// TRUE for WM_INITDIALOG lets the dialog manager set the initial focus itself. FALSE at the end
// passes the message on to default handling.
INT_PTR RecordingProc(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_INITDIALOG) {
    g_initParam = lParam;
    return TRUE;
  }
  if (msg == WM_COMMAND) {
    // Buttons and keys (code 0), not the fields' focus and change notes.
    if (g_seen != nullptr && HIWORD(wParam) == 0) g_seen->push_back({msg, LOWORD(wParam)});
    // The offset of 40 makes the result differ from the bare id: command 5100 ends the dialog with
    // 5140.
    if (g_endOn != 0 && LOWORD(wParam) == g_endOn) EndDialog(dialog, 40 + LOWORD(wParam));
    return TRUE;
  }
  return FALSE;
}

class DialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plat::RegisterStandardControlClasses());
    g_seen = &seen_;
    g_initParam = 0;
    g_endOn = 0;
  }
  void TearDown() override { g_seen = nullptr; }
  // Hands the key straight to the dialog manager, past the message queue, and expects it to be
  // consumed. That holds even for a key the focused control handles itself.
  void Key(HWND dialog, HWND target, WPARAM vk) {
    MSG m{};
    m.hwnd = target;
    m.message = WM_KEYDOWN;
    m.wParam = vk;
    EXPECT_TRUE(IsDialogMessageA(dialog, &m));
  }
  std::vector<std::pair<UINT, WPARAM>> seen_;
};

// The pane takes 116 bytes: 52 for the header with its font and 32 for each of the two items.
// Every length from 0 to 115 must be refused, so the reader has to check its bounds before each
// field, down to the last item's creation data length.
TEST_F(DialogsTest, ReadsTheTemplateAndRefusesEveryCutShortCopy) {
  TemplateBuilder b = Pane();
  plat::DialogTemplate t;
  ASSERT_TRUE(plat::ReadDialogTemplate(b.Get(), b.Size(), &t));
  EXPECT_EQ(t.style, WS_POPUP | DS_SETFONT);
  EXPECT_EQ(t.exStyle, 0x80u);
  EXPECT_EQ(t.cx, 61);
  EXPECT_EQ(t.cy, 38);
  EXPECT_EQ(t.face, "Tahoma");
  EXPECT_EQ(t.points, 8);
  ASSERT_EQ(t.items.size(), 2u);
  EXPECT_EQ(t.items[0].className, "BUTTON");
  EXPECT_EQ(t.items[0].id, 5100u);
  EXPECT_EQ(t.items[0].x, 27);
  EXPECT_EQ(t.items[1].className, "STATIC");
  EXPECT_EQ(t.items[1].style, WS_CHILD | WS_VISIBLE | WS_GROUP);
  for (size_t n = 0; n < b.Size(); ++n) EXPECT_FALSE(plat::ReadDialogTemplate(b.Get(), n, &t)) << n;
}

// Titles are UTF-16 in the template and UTF-8 once read: a pair is one
// character, a lone low surrogate becomes U+FFFD, and a high surrogate that
// no low one follows makes the template unreadable.
TEST_F(DialogsTest, ReadsTitlesAsUtf8) {
  struct Case {
    std::u16string title;
    bool ok;
    std::string utf8;
  };
  // The pair D83D DE00 is U+1F600, four bytes in UTF-8. Some literals are split because a hex
  // escape takes in all hex digits that follow: in "\xB5es" the e would become part of the escape.
  const Case kCases[] = {
      {u"Fechar", true, "Fechar"},
      {u"Op\u00E7\u00F5es \u20AC", true, "Op\xC3\xA7\xC3\xB5" "es \xE2\x82\xAC"},
      {{u'a', 0xD83D, 0xDE00, u'b'}, true, "a\xF0\x9F\x98\x80" "b"},
      {{u'a', 0xDE00, u'b'}, true, "a\xEF\xBF\xBD" "b"},
      {{u'a', 0xD83D, u'b'}, false, ""},
      {{u'a', 0xD83D}, false, ""},
  };
  for (const Case& k : kCases) {
    TemplateBuilder b(WS_POPUP, 0, 40, 20, "", 0);
    b.Item(0x82, 7, WS_CHILD, 0, 0, 10, 10, k.title);
    plat::DialogTemplate t;
    ASSERT_EQ(plat::ReadDialogTemplate(b.Get(), b.Size(), &t), k.ok) << k.utf8;
    // After a refusal the contents of t are not looked at, so the utf8 of those cases is just a
    // placeholder.
    if (!k.ok) continue;
    ASSERT_EQ(t.items.size(), 1u);
    EXPECT_EQ(t.items[0].title, k.utf8);
  }
}

TEST_F(DialogsTest, CreatesControlsInDialogUnitsOfItsFont) {
  plat::testing::DesktopScope scope;
  TemplateBuilder b = Pane();
  HWND dialog = CreateDialogIndirectParamA(nullptr, b.Get(), nullptr, RecordingProc, 1234);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(g_initParam, 1234);
  EXPECT_FALSE(IsWindowVisible(dialog));  // the template is not WS_VISIBLE
  HWND button = GetDlgItem(dialog, 5100);
  HWND text = GetDlgItem(dialog, 5000);
  ASSERT_NE(button, nullptr);
  ASSERT_NE(text, nullptr);
  char cls[16] = {};
  GetClassNameA(dialog, cls, sizeof cls);
  EXPECT_STREQ(cls, "#32770");
  EXPECT_EQ(GetFocus(), button);  // the first tab stop
  // Sizes follow the font's base units: a dialog twice as wide in units is
  // twice as wide in pixels, give or take rounding.
  RECT d{};
  RECT c{};
  GetWindowRect(dialog, &d);
  GetWindowRect(button, &c);
  // The button is 27 of the dialog's 61 units wide. A dialog of 122 pixels would call for a button
  // of 54, and one pixel either way is allowed because the two widths are rounded separately.
  EXPECT_NEAR((d.right - d.left) * 27.0 / 61.0, c.right - c.left, 1.0);
  EXPECT_GT(c.right - c.left, 27);  // units are wider than pixels
  HANDLE font = reinterpret_cast<HANDLE>(SendMessageA(dialog, WM_GETFONT, 0, 0));
  EXPECT_NE(font, nullptr);
  EXPECT_EQ(reinterpret_cast<HANDLE>(SendMessageA(button, WM_GETFONT, 0, 0)), font);
  DestroyWindow(dialog);
  EXPECT_EQ(scope.Leaks(), "");
}

TEST_F(DialogsTest, ModalLoopEndsWithEndDialogAndReenablesTheOwner) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "DialogsTestOwner";
  RegisterClassExA(&wc);
  HWND owner = CreateWindowExA(0, "DialogsTestOwner", "owner", WS_POPUP | WS_VISIBLE, 0, 0, 300, 200, nullptr,
                               nullptr, nullptr, nullptr);
  ASSERT_NE(owner, nullptr);
  g_endOn = 5100;
  TemplateBuilder b = Pane(WS_VISIBLE);
  // The button's command arrives once the loop runs.
  struct Poster {
    static INT_PTR Proc(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam) {
      if (msg == WM_INITDIALOG) {
        PostMessageA(GetDlgItem(dialog, 5100), BM_CLICK, 0, 0);
        return TRUE;
      }
      // The owner has to be disabled while the loop runs. If it were not, the command would be
      // ignored here, nothing would call EndDialog and the test would hang instead of passing.
      if (msg == WM_COMMAND && !IsWindowEnabled(GetParent(dialog))) return RecordingProc(dialog, msg, wParam, lParam);
      return FALSE;
    }
  };
  EXPECT_EQ(DialogBoxIndirectParamA(nullptr, b.Get(), owner, Poster::Proc, 0), 40 + 5100);
  EXPECT_TRUE(IsWindowEnabled(owner));
  DestroyWindow(owner);
}

// The quit message is posted during WM_INITDIALOG, before the loop starts. The loop must give up
// with result 0, destroy the dialog and post WM_QUIT again with its exit code, or an outer message
// loop would never learn of it.
TEST_F(DialogsTest, ModalLoopEndsOnQuitAndPostsItAgain) {
  plat::testing::DesktopScope scope;
  struct Quitter {
    static INT_PTR Proc(HWND, UINT msg, WPARAM, LPARAM) {
      if (msg == WM_INITDIALOG) PostQuitMessage(7);
      return msg == WM_INITDIALOG ? TRUE : FALSE;
    }
  };
  TemplateBuilder b = Pane();
  EXPECT_EQ(DialogBoxIndirectParamA(nullptr, b.Get(), nullptr, Quitter::Proc, 0), 0);
  EXPECT_EQ(scope.Leaks(), "");  // the dialog is gone
  MSG m{};
  ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, WM_QUIT);
  EXPECT_EQ(m.wParam, 7u);
}

TEST_F(DialogsTest, EnterEscapeAndTab) {
  TemplateBuilder b(WS_POPUP | DS_SETFONT, 0, 200, 100, "Tahoma", 8);
  b.Item(0x81, 10, WS_CHILD | WS_VISIBLE | WS_TABSTOP, 5, 5, 100, 12, "");
  b.Item(0x81, 11, WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_MULTILINE | ES_WANTRETURN, 5, 20, 100, 30, "");
  b.Item(0x80, 12, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 5, 60, 40, 14, "Outro");
  b.Item(0x80, 13, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 50, 60, 40, 14, "OK");
  HWND dialog = CreateDialogIndirectParamA(nullptr, b.Get(), nullptr, RecordingProc, 0);
  ASSERT_NE(dialog, nullptr);
  HWND edit = GetDlgItem(dialog, 10);
  HWND multi = GetDlgItem(dialog, 11);
  HWND other = GetDlgItem(dialog, 12);
  EXPECT_EQ(GetFocus(), edit);
  EXPECT_EQ(SendMessageA(dialog, DM_GETDEFID, 0, 0), MAKELONG(13, DC_HASDEFID));

  Key(dialog, edit, VK_RETURN);  // from the field: the default button
  Key(dialog, edit, VK_TAB);
  EXPECT_EQ(GetFocus(), multi);
  Key(dialog, multi, VK_RETURN);  // the field takes it
  // Nothing pumps the queue in this test, so the character is sent by hand. The field stores a
  // line break as CR LF, hence the length of 2.
  SendMessageA(multi, WM_CHAR, '\r', 0);
  EXPECT_EQ(GetWindowTextLengthA(multi), 2);
  Key(dialog, multi, VK_TAB);
  EXPECT_EQ(GetFocus(), other);
  Key(dialog, other, VK_RETURN);  // on a push button: that button
  Key(dialog, other, VK_ESCAPE);
  // A WM_KEYDOWN for Tab says nothing about Shift; the dialog manager reads the key state. It is
  // released straight after so that later keys are not affected.
  plat::testing::SetKeyDown(VK_SHIFT, true);
  Key(dialog, other, VK_TAB);
  plat::testing::SetKeyDown(VK_SHIFT, false);
  EXPECT_EQ(GetFocus(), multi);
  // Three commands for four Enter and Escape keys, since the multiline field keeps its own Enter.
  // Escape yields IDCANCEL although the dialog has no control with that id.
  const std::vector<std::pair<UINT, WPARAM>> expected = {{WM_COMMAND, 13}, {WM_COMMAND, 12}, {WM_COMMAND, IDCANCEL}};
  EXPECT_EQ(seen_, expected);

  // Changing the default id also has to move the button style: 12 gains the default look and 13
  // loses it, so two buttons never show as default together.
  SendMessageA(dialog, DM_SETDEFID, 12, 0);
  EXPECT_EQ(GetWindowLongPtrA(other, GWL_STYLE) & BS_TYPEMASK, static_cast<LONG_PTR>(BS_DEFPUSHBUTTON));
  EXPECT_EQ(GetWindowLongPtrA(GetDlgItem(dialog, 13), GWL_STYLE) & BS_TYPEMASK, static_cast<LONG_PTR>(BS_PUSHBUTTON));
  // A message for no window of this dialog must come back unhandled, so that the caller's loop
  // dispatches it itself.
  MSG foreign{};
  foreign.hwnd = nullptr;
  foreign.message = WM_KEYDOWN;
  EXPECT_FALSE(IsDialogMessageA(dialog, &foreign));
  DestroyWindow(dialog);
}

}  // namespace dialogs_test
