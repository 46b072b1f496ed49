// The label-edit hooks: script cancels with false, fills the edit window
// with a text (which routes the edit window), or lets editing go on; at the
// end its answer decides whether the new text is taken.
#include "ui/label_edit.h"

#include <gtest/gtest.h>
#include <plat/user.h>

#include <string>

#include "script/result_values.h"
#include "script/return_data.h"
#include "script/script_fakes.h"
#include "ui/control_notify.h"
#include "ui/router.h"
#include "ui/window_records.h"

namespace label_edit_test {

// Plays the script side of the label-edit hooks: AnswerSink records each synchronous event as text
// in its log and replies with a preset answer. The fixture supplies a control window with a child
// edit window reading "old". Tests set the answer, call LabelEditStart or LabelEditEnd, then check
// the return value, the edit text and the log. The sink owns its answer, so a test clears the old
// one before storing another.
class AnswerSink final : public ControlEventSink {
 public:
  bool FireSync(HWND, const WCHAR* event, JSARRAY* data, VARIANT* result) override {
    VARIANT v;
    VariantInit(&v);
    // The argument list is turned into one variant so that Render can print it whole, as in
    // [3,"cust"].
    QORArgListToVariant(&v, data);
    log += std::string(event, event + std::char_traits<WCHAR>::length(event)) + " " + Render(v) + "; ";
    VariantClear(&v);
    // The caller gets its own copy, so it can clear the result while the answer stays for the next
    // event.
    VariantCopy(result, &answer);
    return true;
  }
  // These tests check synchronous events alone; posted and element events are dropped and leave no
  // trace in the log.
  void Post(HWND, const WCHAR*, JSARRAY*) override {}
  void FireElement(HWND, const WCHAR*, JSARRAY*) override {}
  ~AnswerSink() override { VariantClear(&answer); }
  VARIANT answer{};
  std::string log;
};

LRESULT EditProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcA(h, m, w, l); }

class LabelEditTest : public ComFixture {
 protected:
  void SetUp() override {
    ComFixture::SetUp();
    // The static runs the registration once per process, as a second one for the same class name
    // would fail.
    static const bool registered = [] {
      WNDCLASSEXA wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = EditProc;
      wc.lpszClassName = "LabelEditBox";
      return RegisterClassExA(&wc) != 0;
    }();
    ASSERT_TRUE(registered);
    VariantInit(&sink_.answer);
    control_ = CreateWindowExA(0, "LabelEditBox", "", WS_POPUP, 0, 0, 200, 100, nullptr, nullptr, nullptr, nullptr);
    edit_ = CreateWindowExA(0, "LabelEditBox", "old", WS_CHILD, 0, 0, 100, 20, control_, nullptr, nullptr, nullptr);
    ASSERT_NE(edit_, nullptr);
  }
  void TearDown() override {
    // Runs while the edit window still exists; destroying the control then takes the child with
    // it.
    RemoveWindowParam(edit_);
    DestroyWindow(control_);
    ComFixture::TearDown();
  }
  std::string EditText() {
    char buf[64] = {};
    GetWindowTextA(edit_, buf, sizeof buf);
    return buf;
  }
  AnswerSink sink_;
  HWND control_ = nullptr;
  HWND edit_ = nullptr;
};

TEST_F(LabelEditTest, StartAnswers) {
  // Just a boolean false cancels and returns 1. The integer 0 and an empty answer let editing go
  // on, and a string also replaces the edit text.
  struct Case {
    VARIANT answer;
    LRESULT want;
    const char* text;
  } cases[] = {
      {VBool(false), 1, "old"},
      {VBool(true), 0, "old"},
      {VInt(0), 0, "old"},
      {VARIANT{}, 0, "old"},
      {VStr(u"from script"), 0, "from script"},
  };
  for (Case& c : cases) {
    VariantClear(&sink_.answer);
    // A plain assignment hands the string over to the sink, so the table entry must not be cleared
    // as well.
    sink_.answer = c.answer;
    // Puts the start text back, so text set by one row cannot satisfy the next.
    SetWindowTextA(edit_, "old");
    EXPECT_EQ(LabelEditStart(&sink_, edit_, control_, LabelOwner::ListRow, 3, "cust"), c.want) << c.text;
    EXPECT_EQ(EditText(), c.text);
  }
  const std::string one = "onbeforelabeledit [3,\"cust\"]; ";
  // The event and its arguments are the same five times, whatever the answer was.
  EXPECT_EQ(sink_.log, one + one + one + one + one);
  // The text answer routed the edit window.
  EXPECT_EQ(reinterpret_cast<WNDPROC>(GetWindowLongPtrA(edit_, GWLP_WNDPROC)), ContainerWindowRouter);
  // Without a behaviour nothing is asked.
  sink_.log.clear();
  EXPECT_EQ(LabelEditStart(nullptr, edit_, control_, LabelOwner::ListRow, 3, "cust"), 0);
  EXPECT_EQ(sink_.log, "");
}

TEST_F(LabelEditTest, EndAnswerDecidesAndCarriesTheText) {
  sink_.answer = VBool(true);
  // The top bit is set in this item id. The log shows 2147483649, so it travels as an unsigned
  // number and does not turn negative.
  EXPECT_EQ(LabelEditEnd(&sink_, "new", "c", control_, LabelOwner::TreeItem, 0x80000001u), 1);
  VariantClear(&sink_.answer);
  sink_.answer = VBool(false);
  // A null text reaches script as a null variant, shown as <vt 1> in the log.
  EXPECT_EQ(LabelEditEnd(&sink_, nullptr, "c", control_, LabelOwner::ListRow, 2), 0);
  VariantClear(&sink_.answer);
  EXPECT_EQ(LabelEditEnd(&sink_, "x", "", control_, LabelOwner::ListRow, 0), 0);  // no value: refused
  EXPECT_EQ(sink_.log,
            "onafterlabeledit [2147483649,\"c\",\"new\"]; onafterlabeledit [2,\"c\",<vt 1>]; onafterlabeledit "
            "[0,\"\",\"x\"]; ");
  EXPECT_EQ(LabelEditEnd(nullptr, "x", "", control_, LabelOwner::ListRow, 0), 0);
}

}  // namespace label_edit_test
