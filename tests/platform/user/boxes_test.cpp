// Headless message boxes: scripted answers, default buttons, record.
#include <plat/boxes.h>
#include <plat/testing/boxes.h>

#include <gtest/gtest.h>

namespace {

// Checks that message boxes shown under a script take their answers from it in order, then fall
// back to the default button that the type bits select, and that the script keeps a record of the
// boxes shown.
TEST(BoxesTest, DefaultButtonAnswers) {
  struct Case {
    UINT type;
    int answer;
  } cases[] = {
      {MB_OK | MB_ICONHAND | MB_SYSTEMMODAL, IDOK},
      {MB_OKCANCEL, IDOK},
      {MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL},
      {MB_YESNO, IDYES},
      {MB_YESNO | MB_DEFBUTTON2, IDNO},
      {MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},
      {MB_ABORTRETRYIGNORE | MB_DEFBUTTON3, IDIGNORE},
      {MB_RETRYCANCEL, IDRETRY},
  };
  plat::boxes::ScopedBoxScript script;
  for (const auto& c : cases) {
    EXPECT_EQ(MessageBoxA(nullptr, "t", "c", c.type), c.answer) << std::hex << c.type;
  }
}

TEST(BoxesTest, ScriptedAnswersThenDefaultAndRecord) {
  plat::boxes::ScopedBoxScript script({IDCANCEL});
  EXPECT_EQ(MessageBoxA(nullptr, "first", "Cap", MB_OKCANCEL), IDCANCEL);
  // The one scripted answer went to the first box, so this one gets IDOK, its first button; its
  // null caption is recorded as "Error".
  EXPECT_EQ(MessageBoxA(nullptr, "second", nullptr, MB_OKCANCEL), IDOK);
  auto boxes = script.Boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].caption, "Cap");
  EXPECT_EQ(boxes[0].text, "first");
  EXPECT_EQ(boxes[0].answer, IDCANCEL);
  EXPECT_EQ(boxes[1].caption, "Error");
  EXPECT_EQ(boxes[1].type, MB_OKCANCEL);
}

}  // namespace
