// The standard controls: button clicks and checks, edit fields (typing,
// lines, password fields, limits), combo box lists and their drop-down list.
#include <gtest/gtest.h>
#include <plat/clipboard.h>
#include <plat/gdi.h>
#include <plat/heap.h>
#include <plat/stdctl.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/testing/dib.h"

namespace standard_controls_test {

// Set by the fixture to its own list for the length of one test. The window procedure is a plain
// function with no link to the fixture, and null makes it record nothing.
std::vector<std::pair<int, int>>* g_commands = nullptr;  // (id, code)
std::vector<UINT>* g_drawStates = nullptr;

// Records what the controls report and then lets the default procedure handle the message as
// usual. The item state is copied out at once because the DRAWITEMSTRUCT belongs to the sender and
// is only good during the call.
LRESULT ControlsParentProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_COMMAND && g_commands != nullptr) g_commands->push_back({LOWORD(wParam), HIWORD(wParam)});
  if (msg == WM_DRAWITEM && g_drawStates != nullptr)
    g_drawStates->push_back(reinterpret_cast<const DRAWITEMSTRUCT*>(lParam)->itemState);
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

// Packs client coordinates as mouse messages carry them, x in the low word and y in the high word.
// Each is cut to 16 bits, so a negative value such as -10 arrives intact only if the receiver
// reads the word as signed.
LPARAM At(int x, int y) { return MAKELONG(x, y); }

// Reads at most 255 bytes, the last place being kept for the terminator. The length comes from the
// call's result, so a longer text would be compared in its cut form.
std::string Text(HWND hwnd) {
  char buf[256] = {};
  const int n = GetWindowTextA(hwnd, buf, sizeof buf);
  return std::string(buf, static_cast<size_t>(n));
}

class StandardControlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plat::RegisterStandardControlClasses());
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = ControlsParentProc;
    wc.lpszClassName = "StandardControlsParent";
    // The class outlives a single test, so later tests in the same process find the name already
    // registered. The result is therefore not checked; creating the parent below shows whether the
    // class is usable.
    RegisterClassExA(&wc);
    // The lists are connected before the parent exists, so anything sent while windows are being
    // created is recorded as well.
    g_commands = &commands_;
    g_drawStates = &drawStates_;
    parent_ = CreateWindowExA(0, "StandardControlsParent", "p", WS_POPUP | WS_VISIBLE, 100, 100, 400, 300, nullptr,
                              nullptr, nullptr, nullptr);
    ASSERT_NE(parent_, nullptr);
  }
  void TearDown() override {
    // Destroying the parent takes its child controls along, which is why most tests leave theirs
    // alone. The pointers are cleared only afterwards, so that messages sent during destruction
    // still reach live lists.
    DestroyWindow(parent_);
    g_commands = nullptr;
    g_drawStates = nullptr;
  }
  // For a child window the menu argument carries the control id, which comes back in the low word
  // of WM_COMMAND's wParam. That is how Count tells controls apart; tests that pass no id look for
  // 5012.
  HWND Make(const char* cls, DWORD style, const char* text = "", int id = 5012, int w = 120, int h = 24) {
    HWND c = CreateWindowExA(0, cls, text, WS_CHILD | WS_VISIBLE | style, 10, 10, w, h, parent_,
                             reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id)), nullptr, nullptr);
    EXPECT_NE(c, nullptr);
    return c;
  }
  // Sends one WM_CHAR per byte, so a multi-byte UTF-8 character would go as several messages. The
  // cast keeps bytes above 0x7F from being sign-extended into a huge WPARAM.
  void Type(HWND edit, const std::string& chars) {
    for (char c : chars) SendMessageA(edit, WM_CHAR, static_cast<unsigned char>(c), 0);
  }
  // Counts from the start of the test, not since the last call, so expected numbers add up as a
  // test goes on.
  int Count(int id, int code) {
    int n = 0;
    for (auto& c : commands_) n += (c.first == id && c.second == code) ? 1 : 0;
    return n;
  }

  std::vector<std::pair<int, int>> commands_;
  std::vector<UINT> drawStates_;
  HWND parent_ = nullptr;
};

TEST_F(StandardControlsTest, ButtonClicksOnlyWhenReleasedOverIt) {
  HWND b = Make(WC_BUTTONA, BS_PUSHBUTTON, "OK", 5013, 80, 30);
  SendMessageA(b, WM_LBUTTONDOWN, MK_LBUTTON, At(5, 5));
  EXPECT_EQ(GetCapture(), b);
  EXPECT_EQ(GetFocus(), b);
  EXPECT_TRUE(SendMessageA(b, BM_GETSTATE, 0, 0) & BST_PUSHED);
  SendMessageA(b, WM_LBUTTONUP, 0, At(200, 5));  // released outside: no click
  EXPECT_EQ(Count(5013, BN_CLICKED), 0);
  EXPECT_EQ(GetCapture(), nullptr);
  SendMessageA(b, WM_LBUTTONDOWN, MK_LBUTTON, At(5, 5));
  // (79, 29) is the last pixel inside an 80 by 30 button, so this release still counts as a click.
  SendMessageA(b, WM_LBUTTONUP, 0, At(79, 29));
  EXPECT_EQ(Count(5013, BN_CLICKED), 1);
  // The space bar clicks once on its release and BM_CLICK clicks once more, which takes the count
  // from 1 to 3.
  SendMessageA(b, WM_KEYDOWN, VK_SPACE, 0);
  SendMessageA(b, WM_KEYUP, VK_SPACE, 0);
  SendMessageA(b, BM_CLICK, 0, 0);
  EXPECT_EQ(Count(5013, BN_CLICKED), 3);
  // A push button takes the check of nothing; BM_SETSTYLE makes it the default.
  SendMessageA(b, BM_SETCHECK, BST_CHECKED, 0);
  EXPECT_EQ(SendMessageA(b, BM_GETCHECK, 0, 0), static_cast<LRESULT>(BST_UNCHECKED));
  EXPECT_EQ(SendMessageA(b, WM_GETDLGCODE, 0, 0), static_cast<LRESULT>(DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON));
  SendMessageA(b, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
  EXPECT_EQ(SendMessageA(b, WM_GETDLGCODE, 0, 0), static_cast<LRESULT>(DLGC_BUTTON | DLGC_DEFPUSHBUTTON));
  // The style change must touch only the button's own style bits; if it overwrote the whole window
  // style, WS_VISIBLE would be lost.
  EXPECT_EQ(GetWindowLongPtrA(b, GWL_STYLE) & WS_VISIBLE, static_cast<LONG_PTR>(WS_VISIBLE));
}

TEST_F(StandardControlsTest, AutomaticChecksAndRadioGroups) {
  HWND check = Make(WC_BUTTONA, BS_AUTOCHECKBOX, "Lembrar", 5016);
  HWND plain = Make(WC_BUTTONA, BS_CHECKBOX, "x", 5017);
  // WS_GROUP opens a radio group that runs through the following siblings up to the next WS_GROUP.
  // Creation order therefore matters: r1, r2 and r3 form one group and the last button starts
  // another.
  HWND r1 = Make(WC_BUTTONA, BS_AUTORADIOBUTTON | WS_GROUP, "a", 1);
  HWND r2 = Make(WC_BUTTONA, BS_AUTORADIOBUTTON, "b", 2);
  HWND r3 = Make(WC_BUTTONA, BS_AUTORADIOBUTTON, "c", 3);
  HWND other = Make(WC_BUTTONA, BS_AUTORADIOBUTTON | WS_GROUP, "other group", 4);
  SendMessageA(check, BM_CLICK, 0, 0);
  EXPECT_EQ(SendMessageA(check, BM_GETCHECK, 0, 0), static_cast<LRESULT>(BST_CHECKED));
  SendMessageA(check, BM_CLICK, 0, 0);
  EXPECT_EQ(SendMessageA(check, BM_GETCHECK, 0, 0), static_cast<LRESULT>(BST_UNCHECKED));
  SendMessageA(plain, BM_CLICK, 0, 0);  // a plain check box leaves its check to the parent
  EXPECT_EQ(SendMessageA(plain, BM_GETCHECK, 0, 0), static_cast<LRESULT>(BST_UNCHECKED));
  EXPECT_EQ(Count(5017, BN_CLICKED), 1);

  // This one is checked before the clicks in the first group, so a click that cleared buttons
  // across the group boundary would show up in the last check.
  SendMessageA(other, BM_SETCHECK, BST_CHECKED, 0);
  SendMessageA(r1, BM_CLICK, 0, 0);
  SendMessageA(r3, BM_CLICK, 0, 0);
  EXPECT_EQ(SendMessageA(r1, BM_GETCHECK, 0, 0), static_cast<LRESULT>(BST_UNCHECKED));
  EXPECT_EQ(SendMessageA(r2, BM_GETCHECK, 0, 0), static_cast<LRESULT>(BST_UNCHECKED));
  EXPECT_EQ(SendMessageA(r3, BM_GETCHECK, 0, 0), static_cast<LRESULT>(BST_CHECKED));
  EXPECT_EQ(SendMessageA(other, BM_GETCHECK, 0, 0), static_cast<LRESULT>(BST_CHECKED));
}

TEST_F(StandardControlsTest, OwnerDrawnButtonAsksItsParentToPaint) {
  HWND b = Make(WC_BUTTONA, BS_OWNERDRAW, "Sim", 5015, 80, 30);
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP bmp = CreateCompatibleBitmap(dc, 80, 30);
  HGDIOBJ old = SelectObject(dc, bmp);
  // Painted once at rest and once while held down, which gives the two recorded states compared
  // below. WM_PRINTCLIENT paints straight into the given DC, so no message loop is needed.
  SendMessageA(b, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), 0);
  SendMessageA(b, WM_LBUTTONDOWN, MK_LBUTTON, At(5, 5));
  SendMessageA(b, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), 0);
  SendMessageA(b, WM_LBUTTONUP, 0, At(5, 5));
  SelectObject(dc, old);
  DeleteObject(bmp);
  DeleteDC(dc);
  // Exactly two requests: the press and the release must not themselves send a drawing request to
  // the parent.
  ASSERT_EQ(drawStates_.size(), 2u);
  EXPECT_EQ(drawStates_[0] & ODS_SELECTED, 0u);
  // The press also gives the button the focus, so the second state carries both flags.
  EXPECT_EQ(drawStates_[1] & (ODS_SELECTED | ODS_FOCUS), ODS_SELECTED | ODS_FOCUS);
  EXPECT_EQ(Count(5015, BN_CLICKED), 1);
}

// Keys and characters typed into a field, and what it then holds.
struct EditCase {
  // Added by Make to WS_CHILD and WS_VISIBLE; 0 gives a plain single-line field.
  DWORD style;
  std::vector<std::pair<UINT, WPARAM>> input;  // WM_CHAR or WM_KEYDOWN
  std::string text;
  // Offsets as EM_GETSEL reports them, where a line break counts as two because it is stored as CR
  // LF. Equal start and end mean a bare caret.
  DWORD selStart;
  DWORD selEnd;
};

TEST_F(StandardControlsTest, EditingKeys) {
  auto chars = [](const std::string& s) {
    std::vector<std::pair<UINT, WPARAM>> v;
    for (char c : s) v.push_back({WM_CHAR, static_cast<unsigned char>(c)});
    return v;
  };
  auto join = [](std::vector<std::pair<UINT, WPARAM>> a, const std::vector<std::pair<UINT, WPARAM>>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // In the first VK_LEFT case the caret goes from 3 to 1 and Delete removes "b", leaving "ac" with
  // the caret at 1. In the VK_UP case the caret sits after "c" in column 1 of the second line,
  // moves up to column 1 of "ab", End takes it to 2, and "Z" leaves it at 3.
  const std::vector<EditCase> cases = {
      {0, chars("abc\bd"), "abd", 3, 3},
      {0, join(chars("abc"), {{WM_KEYDOWN, VK_LEFT}, {WM_KEYDOWN, VK_LEFT}, {WM_KEYDOWN, VK_DELETE}}), "ac", 1, 1},
      {0, join(chars("abc"), {{WM_KEYDOWN, VK_HOME}, {WM_CHAR, 'x'}}), "xabc", 1, 1},
      {0, chars("one\rtwo"), "onetwo", 6, 6},  // a single line takes no break
      {ES_MULTILINE, chars("one\rtwo"), "one\r\ntwo", 8, 8},
      {ES_MULTILINE, join(chars("ab\rc"), {{WM_KEYDOWN, VK_UP}, {WM_KEYDOWN, VK_END}, {WM_CHAR, 'Z'}}),
       "abZ\r\nc", 3, 3},
      {ES_MULTILINE, join(chars("ab\r"), {{WM_CHAR, '\b'}}), "ab", 2, 2},  // CR LF goes whole
      {ES_NUMBER, chars("1a2"), "12", 2, 2},
      {ES_READONLY, chars("abc"), "", 0, 0},
  };
  for (const EditCase& c : cases) {
    HWND e = Make(WC_EDITA, c.style);
    for (auto [msg, w] : c.input) SendMessageA(e, msg, w, 0);
    EXPECT_EQ(Text(e), c.text) << "style " << c.style;
    // No case expects 99, so a call that failed to fill in the values would be noticed.
    DWORD lo = 99;
    DWORD hi = 99;
    SendMessageA(e, EM_GETSEL, reinterpret_cast<WPARAM>(&lo), reinterpret_cast<LPARAM>(&hi));
    EXPECT_EQ(lo, c.selStart) << c.text;
    EXPECT_EQ(hi, c.selEnd) << c.text;
    DestroyWindow(e);
  }
}

TEST_F(StandardControlsTest, EditLinesSelectionAndChangeNotes) {
  HWND e = Make(WC_EDITA, ES_MULTILINE, "first\r\nsecond line\r\n3", 5012);
  EXPECT_EQ(Count(5012, EN_CHANGE), 0);
  // 5 + 2 + 11 + 2 + 1 = 21, with each CR LF counted as two. The lines start at offsets 0, 7 and
  // 20.
  EXPECT_EQ(GetWindowTextLengthA(e), 21);
  EXPECT_EQ(Text(e), "first\r\nsecond line\r\n3");
  EXPECT_EQ(SendMessageA(e, EM_GETLINECOUNT, 0, 0), 3);
  EXPECT_EQ(SendMessageA(e, EM_LINELENGTH, 0, 0), 5);  // the first line only
  EXPECT_EQ(SendMessageA(e, EM_LINEINDEX, 1, 0), 7);
  // EM_LINELENGTH takes a character offset, not a line number: offset 8 lies in "second line",
  // which has 11 characters.
  EXPECT_EQ(SendMessageA(e, EM_LINELENGTH, 8, 0), 11);
  EXPECT_EQ(SendMessageA(e, EM_LINEINDEX, 3, 0), -1);
  // EM_GETLINE reads the buffer's capacity from its first WORD, so this has to be written before
  // the call. With room for 6 the line is cut to "second" and no terminator is added, hence the
  // explicit length in the comparison.
  char line[16] = {};
  *reinterpret_cast<WORD*>(line) = 6;
  EXPECT_EQ(SendMessageA(e, EM_GETLINE, 1, reinterpret_cast<LPARAM>(line)), 6);
  EXPECT_EQ(std::string(line, 6), "second");

  // Offsets 7 to 13 cover "second"; putting "2nd" there shortens the text from 21 to 18, the end
  // that select-all reports further down.
  SendMessageA(e, EM_SETSEL, 7, 13);
  SendMessageA(e, EM_REPLACESEL, 0, reinterpret_cast<LPARAM>("2nd"));
  EXPECT_EQ(Text(e), "first\r\n2nd line\r\n3");
  EXPECT_EQ(Count(5012, EN_CHANGE), 1);
  EXPECT_TRUE(SendMessageA(e, EM_GETMODIFY, 0, 0));
  SendMessageA(e, EM_SETSEL, 0, -1);
  DWORD lo = 0;
  DWORD hi = 0;
  SendMessageA(e, EM_GETSEL, reinterpret_cast<WPARAM>(&lo), reinterpret_cast<LPARAM>(&hi));
  EXPECT_EQ(lo, 0u);
  EXPECT_EQ(hi, 18u);
  // Setting the text from outside clears the modified flag but still sends a change notice, so the
  // count goes to 2.
  SetWindowTextA(e, "new");
  EXPECT_EQ(Text(e), "new");
  EXPECT_FALSE(SendMessageA(e, EM_GETMODIFY, 0, 0));
  EXPECT_EQ(Count(5012, EN_CHANGE), 2);

  // A single-line field keeps only what comes before the first line break.
  HWND single = Make(WC_EDITA, 0, "one\r\ntwo", 7);
  EXPECT_EQ(Text(single), "one");
  EXPECT_EQ(SendMessageA(single, EM_LINELENGTH, 0, 0), 3);
}

TEST_F(StandardControlsTest, PasswordFieldKeepsItsTextReadableAndPaintsStars) {
  HWND e = Make(WC_EDITA, ES_PASSWORD | ES_AUTOHSCROLL, "", 5012, 200, 24);
  Type(e, "s3cret");
  EXPECT_EQ(Text(e), "s3cret");
  EXPECT_EQ(SendMessageA(e, EM_GETPASSWORDCHAR, 0, 0), '*');
  HWND plain = Make(WC_EDITA, ES_AUTOHSCROLL, "", 5013, 200, 24);
  Type(plain, "s3cret");
  // Six stars, one for each character of "s3cret", so both fields have the same width of text to
  // paint.
  HWND stars = Make(WC_EDITA, ES_AUTOHSCROLL, "******", 5014, 200, 24);
  // The password field paints exactly what a field holding stars paints.
  auto paint = [](HWND w) {
    HDC dc = CreateCompatibleDC(nullptr);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = 200;
    // A negative height makes the bitmap top-down. All three fields are painted the same way into
    // 200 by 24 pixels, their own size.
    info.bmiHeader.biHeight = -24;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP bmp = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(dc, bmp);
    SendMessageA(w, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), 0);
    // The pixels must be copied before the bitmap is deleted, because the memory behind bits goes
    // with it. The old bitmap is selected back first, since one still selected into a DC should
    // not be deleted.
    std::vector<uint32_t> px(static_cast<const uint32_t*>(bits), static_cast<const uint32_t*>(bits) + 200 * 24);
    SelectObject(dc, old);
    DeleteObject(bmp);
    DeleteDC(dc);
    return px;
  };
  // Both carets go to the end, so that a difference in selection or scrolling cannot spoil the
  // pixel comparison.
  SendMessageA(e, EM_SETSEL, 6, 6);
  SendMessageA(stars, EM_SETSEL, 6, 6);
  const auto pe = paint(e);
  EXPECT_EQ(pe, paint(stars));
  // The same text unmasked has to look different; otherwise the equality above would also hold for
  // fields that paint no text at all.
  EXPECT_NE(pe, paint(plain));
}

TEST_F(StandardControlsTest, EditLimitCutsInsertedText) {
  HWND e = Make(WC_EDITA, 0, "", 5012);
  SendMessageA(e, EM_LIMITTEXT, 4, 0);
  Type(e, "abcdef");
  EXPECT_EQ(Text(e), "abcd");
  // Two of the six typed characters, "e" and "f", find the field full, and each refusal sends at
  // least one notice.
  EXPECT_GE(Count(5012, EN_MAXTEXT), 2);
  // Removing "bc" from "abcd" leaves two characters and room for two more under the limit of 4, so
  // "XYZ" is cut to "XY" and the result is "aXYd".
  SendMessageA(e, EM_SETSEL, 1, 3);
  SendMessageA(e, EM_REPLACESEL, 0, reinterpret_cast<LPARAM>("XYZ"));
  EXPECT_EQ(Text(e), "aXYd");
}

// Returns a marker text when the clipboard can't be opened or holds no text, so that a failed
// comparison tells the two apart. The block belongs to the clipboard, so its text is copied before
// closing. It is read up to a NUL, which the block must therefore contain.
std::string ClipboardTextOf() {
  std::string text = "<none>";
  if (!OpenClipboard(nullptr)) return "<held>";
  if (HANDLE block = GetClipboardData(CF_TEXT)) text = static_cast<const char*>(GlobalLock(block));
  CloseClipboard();
  return text;
}

// Puts bytes on the clipboard as CF_TEXT exactly as given (no terminator added).
void PutClipboardBytes(const std::string& bytes) {
  // SetClipboardData needs a movable block. Once it has taken the block the clipboard owns it,
  // which is why nothing is freed here.
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
  std::memcpy(GlobalLock(block), bytes.data(), bytes.size());
  GlobalUnlock(block);
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  SetClipboardData(CF_TEXT, block);
  CloseClipboard();
}

// Clipboard edits and undo: the steps sent to a field, what it then holds
// and what the clipboard holds.
struct ClipboardCase {
  // Printed when a check fails, to tell which row of the table it was.
  const char* name;
  DWORD style;
  const char* initial;
  std::vector<std::pair<UINT, WPARAM>> steps;  // messages; EM_SETSEL steps select (lo, hi) packed as lo | hi << 16
  std::string text;
  std::string clipboard;
};

TEST_F(StandardControlsTest, EditClipboardAndUndo) {
  // A step has room for one WPARAM only, so both ends share it: sel(1, 3) becomes 0x30001. The
  // loop below unpacks it into the two arguments of EM_SETSEL; either end must fit in 16 bits.
  auto sel = [](int lo, int hi) { return std::pair<UINT, WPARAM>{EM_SETSEL, static_cast<WPARAM>(lo | hi << 16)}; };
  auto ch = [](char c) { return std::pair<UINT, WPARAM>{WM_CHAR, static_cast<unsigned char>(c)}; };
  const std::pair<UINT, WPARAM> copy{WM_COPY, 0}, cut{WM_CUT, 0}, paste{WM_PASTE, 0}, clear{WM_CLEAR, 0},
      undo{WM_UNDO, 0}, left{WM_KEYDOWN, VK_LEFT};
  // Each case starts with "old" on the clipboard, so "old" at the end means nothing was copied.
  // Pasting over "ell" in "hello" gives "holdo". In the caret case "x" goes between "a" and "b",
  // and the undo takes back only that, leaving "ab". The control keys copy "a" (0x03), paste it at
  // the end to give "abca" (0x16) and undo that (0x1A).
  const std::vector<ClipboardCase> cases = {
      {"copy then paste at the end", 0, "hello", {sel(0, 2), copy, sel(5, 5), paste}, "hellohe", "he"},
      {"cut", 0, "hello", {sel(1, 3), cut}, "hlo", "el"},
      {"clear leaves the clipboard", 0, "hello", {sel(1, 3), clear}, "hlo", "old"},
      {"paste replaces the selection", 0, "hello", {sel(1, 4), paste}, "holdo", "old"},
      {"undo of a paste", 0, "hello", {sel(1, 4), paste, undo}, "hello", "old"},
      {"a second undo redoes", 0, "hello", {sel(1, 4), paste, undo, undo}, "holdo", "old"},
      {"typed run undone whole", 0, "", {ch('a'), ch('b'), ch('c'), undo}, "", "old"},
      {"a caret move ends the run", 0, "", {ch('a'), ch('b'), left, ch('x'), undo}, "ab", "old"},
      {"undo of a cut", 0, "hello", {sel(0, 5), cut, undo}, "hello", "hello"},
      {"control keys", 0, "abc", {sel(0, 1), ch(0x03), sel(3, 3), ch(0x16), ch(0x1A)}, "abc", "a"},
      {"ctrl+x", 0, "abc", {sel(0, 2), ch(0x18)}, "c", "ab"},
      {"a password is never copied", ES_PASSWORD, "secret", {sel(0, 6), copy, cut}, "secret", "old"},
      {"a password field takes a paste", ES_PASSWORD, "", {paste}, "old", "old"},
      {"read-only: copy only", ES_READONLY, "fixed", {sel(0, 3), copy, cut, clear, paste, undo}, "fixed", "fix"},
  };
  for (const ClipboardCase& c : cases) {
    // The terminator is added by hand because PutClipboardBytes stores just the bytes it is given.
    // Refilling for each case keeps one case's copy from reaching the next.
    PutClipboardBytes(std::string("old") + '\0');
    HWND e = Make(WC_EDITA, c.style, c.initial);
    for (auto [msg, w] : c.steps) {
      if (msg == EM_SETSEL)
        SendMessageA(e, EM_SETSEL, w & 0xFFFF, static_cast<LPARAM>(w >> 16));
      else
        SendMessageA(e, msg, w, 0);
    }
    EXPECT_EQ(Text(e), c.text) << c.name;
    EXPECT_EQ(ClipboardTextOf(), c.clipboard) << c.name;
    DestroyWindow(e);
  }
}

TEST_F(StandardControlsTest, EditPasteReadsNoFurtherThanTheBlockAndKeepsOneLine) {
  // With no terminator to stop at, the paste has to take its length from the size of the block.
  PutClipboardBytes("unterminated");  // no NUL inside the block
  HWND e = Make(WC_EDITA, 0, "");
  SendMessageA(e, WM_PASTE, 0, 0);
  EXPECT_EQ(Text(e), "unterminated");
  PutClipboardBytes(std::string("one\r\ntwo") + '\0');
  // The field is emptied first; otherwise the second paste would be added to "unterminated".
  SendMessageA(e, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(""));
  SendMessageA(e, WM_PASTE, 0, 0);
  EXPECT_EQ(Text(e), "one");
  HWND multi = Make(WC_EDITA, ES_MULTILINE, "");
  // Pasting leaves the clipboard as it was, so the same two-line block serves both fields: the
  // single-line one stops at the break, this one keeps it.
  SendMessageA(multi, WM_PASTE, 0, 0);
  EXPECT_EQ(Text(multi), "one\r\ntwo");
}

TEST_F(StandardControlsTest, EditUndoStateFollowsItsHistory) {
  HWND e = Make(WC_EDITA, 0, "start");
  // Text given at creation is the starting point and not an edit, so there is nothing to undo yet.
  EXPECT_EQ(SendMessageA(e, EM_CANUNDO, 0, 0), FALSE);
  EXPECT_EQ(SendMessageA(e, WM_UNDO, 0, 0), FALSE);
  Type(e, "x");
  EXPECT_EQ(SendMessageA(e, EM_CANUNDO, 0, 0), TRUE);
  // Typing has already sent notices, so the undo is measured against this count: it is an edit too
  // and reports exactly one change.
  const int changes = Count(5012, EN_CHANGE);
  EXPECT_EQ(SendMessageA(e, EM_UNDO, 0, 0), TRUE);
  EXPECT_EQ(Text(e), "start");
  EXPECT_EQ(Count(5012, EN_CHANGE), changes + 1);
  // New text starts a new history; so does emptying it.
  SendMessageA(e, WM_SETTEXT, 0, reinterpret_cast<LPARAM>("other"));
  EXPECT_EQ(SendMessageA(e, EM_CANUNDO, 0, 0), FALSE);
  Type(e, "y");
  SendMessageA(e, EM_EMPTYUNDO, 0, 0);
  EXPECT_EQ(SendMessageA(e, EM_CANUNDO, 0, 0), FALSE);
  // A replacement marked as not undoable leaves nothing to undo.
  SendMessageA(e, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>("z"));
  EXPECT_EQ(SendMessageA(e, EM_CANUNDO, 0, 0), FALSE);
  SendMessageA(e, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>("w"));
  EXPECT_EQ(SendMessageA(e, EM_CANUNDO, 0, 0), TRUE);
}

TEST_F(StandardControlsTest, ComboListSelectionAndNotifications) {
  HWND c = Make(WC_COMBOBOXA, CBS_DROPDOWNLIST | CBS_HASSTRINGS, "", 5012, 150, 24);
  for (const char* s : {"um", "dois", "três"}) SendMessageA(c, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
  EXPECT_EQ(SendMessageA(c, CB_GETCOUNT, 0, 0), 3);
  EXPECT_EQ(SendMessageA(c, CB_GETCURSEL, 0, 0), CB_ERR);
  EXPECT_EQ(Text(c), "");
  EXPECT_EQ(SendMessageA(c, CB_SETCURSEL, 1, 0), 1);
  EXPECT_EQ(Text(c), "dois");
  // An index past the end returns CB_ERR and also clears the selection that was there.
  EXPECT_EQ(SendMessageA(c, CB_SETCURSEL, 7, 0), CB_ERR);
  EXPECT_EQ(SendMessageA(c, CB_GETCURSEL, 0, 0), CB_ERR);
  // Selections made by message are not reported to the parent; only those made by the user, such
  // as the key presses below, are.
  EXPECT_EQ(Count(5012, CBN_SELCHANGE), 0);
  // From no selection the presses reach rows 0, 1 and 2. The fourth changes nothing and so sends
  // no notice, leaving three.
  for (int i = 0; i < 4; ++i) SendMessageA(c, WM_KEYDOWN, VK_DOWN, 0);  // the fourth: already the last
  EXPECT_EQ(SendMessageA(c, CB_GETCURSEL, 0, 0), 2);
  EXPECT_EQ(Count(5012, CBN_SELCHANGE), 3);
  // A start of -1 searches from the first item, and letter case is ignored.
  EXPECT_EQ(SendMessageA(c, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>("DOIS")), 1);
  // The search starts after the given row: row 2, "três", does not match, then it wraps round to
  // row 0, "um".
  EXPECT_EQ(SendMessageA(c, CB_FINDSTRING, 1, reinterpret_cast<LPARAM>("u")), 0);
  char buf[16] = {};
  EXPECT_EQ(SendMessageA(c, CB_GETLBTEXT, 2, reinterpret_cast<LPARAM>(buf)), 5);  // UTF-8 bytes
  EXPECT_STREQ(buf, "três");
  // Returns the number of items left. Row 2 was selected, and with row 0 gone the same item is now
  // row 1.
  EXPECT_EQ(SendMessageA(c, CB_DELETESTRING, 0, 0), 2);
  EXPECT_EQ(SendMessageA(c, CB_GETCURSEL, 0, 0), 1);  // the selection moved up with its item
  // Deleting the selected item itself leaves no selection instead of moving it to a neighbour.
  SendMessageA(c, CB_DELETESTRING, 1, 0);
  EXPECT_EQ(SendMessageA(c, CB_GETCURSEL, 0, 0), CB_ERR);

  HWND sorted = Make(WC_COMBOBOXA, CBS_DROPDOWNLIST | CBS_SORT, "", 5013);
  for (const char* s : {"b", "C", "a"}) SendMessageA(sorted, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
  // Row 1 is "b" only when sorting ignores case (a, b, C). Order by byte value would put "a"
  // there, and order of insertion "C".
  SendMessageA(sorted, CB_GETLBTEXT, 1, reinterpret_cast<LPARAM>(buf));
  EXPECT_STREQ(buf, "b");
}

TEST_F(StandardControlsTest, DropDownListChoosesAClickedRow) {
  HWND c = Make(WC_COMBOBOXA, CBS_DROPDOWNLIST, "", 5012, 150, 24);
  for (const char* s : {"um", "dois", "três"}) SendMessageA(c, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
  SendMessageA(c, WM_LBUTTONDOWN, MK_LBUTTON, At(20, 10));
  ASSERT_TRUE(SendMessageA(c, CB_GETDROPPEDSTATE, 0, 0));
  // The drop-down list is a window of its own that takes the mouse capture when it opens, so the
  // capture gives the test its handle.
  HWND list = GetCapture();
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(IsWindowVisible(list));
  RECT field{};
  RECT rows{};
  GetWindowRect(c, &field);
  GetWindowRect(list, &rows);
  EXPECT_EQ(rows.top, field.bottom);  // right below the field
  EXPECT_EQ(rows.left, field.left);
  // The list holds the capture: the release of the opening click comes to
  // it over the field, above its client area.
  SendMessageA(list, WM_LBUTTONUP, 0, At(20, -10));
  EXPECT_TRUE(SendMessageA(c, CB_GETDROPPEDSTATE, 0, 0));
  RECT client{};
  GetClientRect(list, &client);
  // The client area has a one-pixel border above and below three equal rows. A client height of 50
  // would give rows of 16, and the click at y = 35 falls in the third row, which begins at 33.
  const int rowHeight = (client.bottom - 2) / 3;
  SendMessageA(list, WM_LBUTTONDOWN, MK_LBUTTON, At(20, 1 + rowHeight * 2 + 2));
  SendMessageA(list, WM_LBUTTONUP, 0, At(20, 1 + rowHeight * 2 + 2));
  EXPECT_FALSE(SendMessageA(c, CB_GETDROPPEDSTATE, 0, 0));
  // Closing destroys the list window, so the handle is fetched again after the next opening.
  EXPECT_FALSE(IsWindow(list));
  EXPECT_EQ(SendMessageA(c, CB_GETCURSEL, 0, 0), 2);
  EXPECT_EQ(Count(5012, CBN_SELCHANGE), 1);
  EXPECT_EQ(Count(5012, CBN_CLOSEUP), 1);
  // A press outside the list closes it unchanged.
  SendMessageA(c, CB_SHOWDROPDOWN, TRUE, 0);
  list = GetCapture();
  ASSERT_NE(list, nullptr);
  SendMessageA(list, WM_LBUTTONDOWN, MK_LBUTTON, At(-50, -50));
  EXPECT_FALSE(SendMessageA(c, CB_GETDROPPEDSTATE, 0, 0));
  EXPECT_EQ(SendMessageA(c, CB_GETCURSEL, 0, 0), 2);
}

// A parent that colours its controls: blue text on a red brush, once
// asked; what it was asked is kept.
struct ColorAsk {
  UINT msg;
  HWND control;
};
std::vector<ColorAsk> g_colorAsks;
// When false the parent returns 0, and the control has to fall back on its own colours.
bool g_colorAnswers = true;
HBRUSH g_redBrush = nullptr;

LRESULT ColoringParentProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // The WM_CTLCOLOR messages have consecutive numbers from the message box one to the static one,
  // so one range check catches them all.
  if (msg >= WM_CTLCOLORMSGBOX && msg <= WM_CTLCOLORSTATIC) {
    // Recorded before the answer is chosen, so a refused request is counted as well.
    g_colorAsks.push_back(ColorAsk{msg, reinterpret_cast<HWND>(lParam)});
    if (!g_colorAnswers) return 0;
    SetTextColor(reinterpret_cast<HDC>(wParam), RGB(0, 0, 255));
    // Text is drawn without its own background, so the returned brush stays visible around the
    // letters.
    SetBkMode(reinterpret_cast<HDC>(wParam), TRANSPARENT);
    return reinterpret_cast<LRESULT>(g_redBrush);
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

TEST(ControlColors, ControlsAskTheirParentForBrushAndTextColour) {
  ASSERT_TRUE(plat::RegisterStandardControlClasses());
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = ColoringParentProc;
  wc.lpszClassName = "ColoringParent";
  RegisterClassExA(&wc);
  g_redBrush = CreateSolidBrush(RGB(255, 0, 0));
  HWND parent = CreateWindowExA(0, "ColoringParent", "p", WS_POPUP | WS_VISIBLE, 0, 0, 400, 300, nullptr, nullptr,
                                nullptr, nullptr);
  ASSERT_NE(parent, nullptr);
  // Pixels are 0xAARRGGBB, whereas a COLORREF keeps red in its lowest byte: RGB(255, 0, 0) shows
  // up in the canvas as 0xFFFF0000.
  constexpr uint32_t kRed = 0xFFFF0000u, kFacePixel = 0xFFF0F0F0u, kWhitePixel = 0xFFFFFFFFu;
  struct Case {
    const char* cls;
    DWORD style;
    // The message expected from the control. It does not simply follow the class: a read-only edit
    // field asks as a static control does, and so does a check box.
    UINT asks;
    uint32_t fill;     // the corner pixel when the parent answers
    uint32_t ownFill;  // the corner pixel when it answers 0
  } cases[] = {
      {"STATIC", SS_LEFT, WM_CTLCOLORSTATIC, kRed, kFacePixel},
      {"EDIT", 0, WM_CTLCOLOREDIT, kRed, kWhitePixel},
      {"EDIT", ES_READONLY, WM_CTLCOLORSTATIC, kRed, kFacePixel},
      {"BUTTON", BS_CHECKBOX, WM_CTLCOLORSTATIC, kRed, kFacePixel},
      // A push button paints its own face over the brush; only the text
      // colour shows.
      {"BUTTON", BS_PUSHBUTTON, WM_CTLCOLORBTN, 0xFF707070u, 0xFF707070u},
      {"LISTBOX", 0, WM_CTLCOLORLISTBOX, kRed, kWhitePixel},
  };
  for (const Case& c : cases) {
    HWND control = CreateWindowExA(0, c.cls, "WWW", WS_CHILD | WS_VISIBLE | c.style, 10, 10, 120, 40, parent, nullptr,
                                   nullptr, nullptr);
    ASSERT_NE(control, nullptr) << c.cls;
    // A list box does not show its window text, so it needs a row before there is any ink to look
    // for.
    if (std::strcmp(c.cls, "LISTBOX") == 0) SendMessageA(control, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("WWW"));
    for (bool answers : {true, false}) {
      g_colorAnswers = answers;
      // Cleared just before painting, so the single request expected below can only come from this
      // paint.
      g_colorAsks.clear();
      // The canvas is the size of the control and starts black, a colour no case expects, so a
      // corner left unpainted fails the fill check.
      qorhs::testing::DibCanvas canvas(120, 40, 0xFF000000u);
      SendMessageA(control, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(canvas.dc), 0);
      ASSERT_EQ(g_colorAsks.size(), 1u) << c.cls << " " << c.style;
      EXPECT_EQ(g_colorAsks[0].msg, c.asks) << c.cls << " " << c.style;
      EXPECT_EQ(g_colorAsks[0].control, control);
      // The bottom-left corner, chosen to show the background fill and not the text.
      EXPECT_EQ(canvas.At(0, 39), answers ? c.fill : c.ownFill) << c.cls << " " << c.style;
      // Blue ink: the blue channel well above the red (glyph edges blend
      // into the background).
      int blue = 0;
      for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 120; ++x) {
          const uint32_t p = canvas.At(x, y);
          // Blue must exceed red by more than 64. White, grey and black have equal channels and
          // the red fill has no blue, so only the parent's blue text counts; without its answer
          // the count has to be 0.
          blue += (p & 0xFF) > ((p >> 16) & 0xFF) + 64 ? 1 : 0;
        }
      if (answers)
        EXPECT_GT(blue, 10) << c.cls << " " << c.style << ": the text takes the parent's colour";
      else
        EXPECT_EQ(blue, 0) << c.cls << " " << c.style;
    }
    DestroyWindow(control);
  }
  DestroyWindow(parent);
  // The brush is still the test's own after being handed to the controls, and it is deleted only
  // once no window is left that could ask for it.
  DeleteObject(g_redBrush);
  g_colorAnswers = true;
}

}  // namespace standard_controls_test
