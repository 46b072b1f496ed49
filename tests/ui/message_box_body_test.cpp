// Body controls of message boxes and the input a closing box collects: a
// password edit's text, a multi-line edit's every line, a list's selected
// index, the check box.
#include "ui/message_box_body.h"
#include "ui/router.h"
#include "ui/window_records.h"

#include <gtest/gtest.h>
#include <plat/gdi.h>
#include <plat/stdctl.h>
#include <plat/testing/gdi.h>
#include <plat/trackbar.h>

#include <string>

namespace message_box_body_test {

// Gives each test a never-shown popup standing in for a message box, with a heap record attached
// to it as a window property. A test builds one control from a description through Make, then
// calls CollectMessageBoxInput, which reads the box's children and writes the result into the
// record.
class MessageBoxBodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plat::RegisterStandardControlClasses());
    ASSERT_TRUE(plat::RegisterTrackBarClass());
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "MessageBoxBodyTestBox";
    // The class stays registered after a test, so a repeat in the same process fails because the
    // name is taken. The result is ignored for that reason; the check on box_ below catches a
    // class that is really absent.
    RegisterClassExA(&wc);
    box_ = CreateWindowExA(0, "MessageBoxBodyTestBox", "", WS_POPUP, 0, 0, 300, 200, nullptr, nullptr, nullptr,
                           nullptr);
    ASSERT_NE(box_, nullptr);
    record_ = new QORMESSAGEBOX;
    // This property ties the record to the box. Collecting into a record the box does not carry
    // changes nothing, so without this line the collecting tests would see no input.
    SetPropA(box_, "MESSAGEBOX::DATA", record_);
  }
  void TearDown() override {
    // The window goes first because its property still points at the record; its child controls
    // are destroyed with it.
    DestroyWindow(box_);
    delete record_;
  }
  // Uses EXPECT rather than ASSERT because a fatal assertion cannot return from a function that
  // yields a value. A failed creation is therefore reported and the test runs on with a null
  // control.
  MessageBoxBodyControl Make(const char* desc) {
    const MessageBoxBody body = ParseMessageBoxBody(desc);
    MessageBoxBodyControl c = CreateMessageBoxBodyControl(box_, body);
    EXPECT_NE(c.control, nullptr) << desc;
    if (c.control != nullptr) {
      EXPECT_EQ(GetDlgCtrlID(c.control), kMessageBoxBodyId);
    }
    return c;
  }
  HWND box_ = nullptr;
  QORMESSAGEBOX* record_ = nullptr;
};

TEST_F(MessageBoxBodyTest, PasswordEditGivesItsText) {
  // The fields are kind, width, height, style and content. Style 32 is ES_PASSWORD, and the quotes
  // around the content are not part of the text.
  MessageBoxBodyControl c = Make("EDIT,-1,20,32,\"segredo\"");
  EXPECT_EQ(c.width, -1);
  EXPECT_EQ(c.height, 20);
  EXPECT_TRUE(GetWindowLongPtrA(c.control, GWL_STYLE) & ES_PASSWORD);
  EXPECT_TRUE(GetWindowLongPtrA(c.control, GWL_EXSTYLE) & WS_EX_CLIENTEDGE);
  // Both start at 9 so that a message which writes nothing cannot pass; the seven letters of the
  // text give 0 and 7.
  DWORD lo = 9;
  DWORD hi = 9;
  SendMessageA(c.control, EM_GETSEL, reinterpret_cast<WPARAM>(&lo), reinterpret_cast<LPARAM>(&hi));
  EXPECT_EQ(lo, 0u);  // selected whole
  EXPECT_EQ(hi, 7u);
  CollectMessageBoxInput(box_, record_);
  EXPECT_EQ(record_->input, "segredo");
  EXPECT_EQ(GetPropA(c.control, "PASSWORDMAGICNUMBER"), nullptr);  // only while it is read
}

TEST_F(MessageBoxBodyTest, RoutedPasswordEditGivesItsTextOnlyToTheBox) {
  MessageBoxBodyControl c = Make("EDIT,-1,20,32,\"segredo\"");
  // Behind the container's router, as the box's controls are.
  QORWINDOWPARAM* p = GetWindowParam(c.control);
  ASSERT_NE(p, nullptr);
  p->previousProc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrA(c.control, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(ContainerWindowRouter)));
  char text[32] = {};
  // Once the router is in front, an ordinary read copies no characters, although the edit still
  // holds its text.
  EXPECT_EQ(GetWindowTextA(c.control, text, sizeof text), 0);
  CollectMessageBoxInput(box_, record_);
  EXPECT_EQ(record_->input, "segredo");
  // Reading again after the collection shows that the box's access ended with it and did not leave
  // the text open to later callers.
  EXPECT_EQ(GetWindowTextA(c.control, text, sizeof text), 0);
  RemoveWindowParam(c.control);
}

TEST_F(MessageBoxBodyTest, MultiLineEditGivesEveryLine) {
  // Style 4 is ES_MULTILINE. The trailing comma supplies an empty content field, since a
  // description with only three fields yields no kind.
  MessageBoxBodyControl c = Make("EDIT,200,60,4,");
  SetWindowTextA(c.control, "primeira\r\nsegunda linha\r\nfim");
  CollectMessageBoxInput(box_, record_);
  EXPECT_EQ(record_->input, "primeira\r\nsegunda linha\r\nfim");
}

TEST_F(MessageBoxBodyTest, ListIsItsWidestItemPlus30AndGivesTheIndex) {
  plat::testing::UseTestFont font;
  // Width -2 asks for a width taken from the items. The \"true\" after \"dois\" selects that item
  // and is not part of its label, so the index collected below is 1.
  MessageBoxBodyControl c = Make("COMBOBOX,-2,22,0,\"um\",\"dois,true\",\"cinco\"");
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
  SIZE widest{};
  SIZE other{};
  GetTextExtentPoint32A(dc, "cinco", 5, &widest);
  GetTextExtentPoint32A(dc, "dois", 4, &other);
  SelectObject(dc, old);
  DeleteDC(dc);
  // If \"dois\" were as wide as \"cinco\", the width check below could not tell the widest item
  // from the selected one.
  ASSERT_GT(widest.cx, other.cx);
  EXPECT_EQ(c.width, widest.cx + 30);
  EXPECT_EQ(SendMessageA(c.control, CB_GETCOUNT, 0, 0), 3);
  CollectMessageBoxInput(box_, record_);
  EXPECT_EQ(record_->input, "1");
  // An index of -1 clears the selection, and the collected input is then the text \"-1\" rather
  // than an empty string.
  SendMessageA(c.control, CB_SETCURSEL, static_cast<WPARAM>(-1), 0);
  CollectMessageBoxInput(box_, record_);
  EXPECT_EQ(record_->input, "-1");
}

TEST_F(MessageBoxBodyTest, SliderHasItsFixedValuesAndGivesNoInput) {
  // Neither the style 99 nor the content affects the slider's values; position, range, page size
  // and selection end come out fixed.
  MessageBoxBodyControl c = Make("TRACKBAR,200,30,99,ignored");
  EXPECT_EQ(SendMessageA(c.control, TBM_GETPOS, 0, 0), 10);
  EXPECT_EQ(SendMessageA(c.control, TBM_GETRANGEMAX, 0, 0), 100);
  EXPECT_EQ(SendMessageA(c.control, TBM_GETPAGESIZE, 0, 0), 4);
  EXPECT_EQ(SendMessageA(c.control, TBM_GETSELEND, 0, 0), 40);
  // A leftover value shows that collecting clears the input when the body has none to give,
  // instead of leaving the earlier answer in place.
  record_->input = "stale";
  CollectMessageBoxInput(box_, record_);
  EXPECT_EQ(record_->input, "");
}

TEST_F(MessageBoxBodyTest, CheckBoxStateAndForeignRecords) {
  HWND check = CreateWindowExA(0, WC_BUTTONA, "Lembrar", WS_CHILD | BS_OWNERDRAW, 0, 0, 0, 0, box_,
                               reinterpret_cast<HMENU>(static_cast<UINT_PTR>(kMessageBoxCheckBoxId)), nullptr, nullptr);
  ASSERT_NE(check, nullptr);
  CollectMessageBoxInput(box_, record_);
  EXPECT_EQ(record_->checkState, 0);
  // The state is read from this property. An owner-drawn button keeps no check state of its own
  // that BM_GETCHECK could return.
  SetPropA(check, "checked", reinterpret_cast<HANDLE>(1));
  CollectMessageBoxInput(box_, record_);
  EXPECT_EQ(record_->checkState, 1);
  // A record the box does not carry is left alone.
  QORMESSAGEBOX other;
  // 5 is a value collecting never gave above, so finding it unchanged proves that the record was
  // not written.
  other.checkState = 5;
  CollectMessageBoxInput(box_, &other);
  EXPECT_EQ(other.checkState, 5);
  EXPECT_EQ(CreateMessageBoxBodyControl(box_, ParseMessageBoxBody("IMAGE,100,100,0,x")).control, nullptr);
}

}  // namespace message_box_body_test
