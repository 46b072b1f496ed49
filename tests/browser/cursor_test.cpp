// The cursor a page shows: the CSS "cursor" of the element under the point,
// and for "auto" the hand over links and the I-beam over text fields.
#include "browser/harness.h"

#include <gtest/gtest.h>

namespace cursor_test {

using browser_test::BrowserHarness;

TEST(PageCursor, FollowsTheElementUnderThePoint) {
  BrowserHarness h;
  h.Load(u"<body style='margin:0'>"
         u"<a id=link href='#x' style='position:absolute; left:10px; top:10px; width:80px; height:20px;"
         u" display:block'>link</a>"
         u"<a id=name style='position:absolute; left:10px; top:40px; width:80px; height:20px; display:block'>n</a>"
         u"<input id=field style='position:absolute; left:10px; top:70px; width:80px; height:20px'>"
         u"<input id=box type=checkbox style='position:absolute; left:10px; top:100px; width:20px; height:20px'>"
         u"<div style='position:absolute; left:100px; top:10px; width:80px; height:20px; cursor:wait'>"
         u"<span>w</span></div>"
         u"<div style='position:absolute; left:100px; top:40px; width:80px; height:20px; cursor:Pointer'>p</div>"
         u"<div style='position:absolute; left:100px; top:70px; width:80px; height:20px; cursor:nwse-resize'>r</div>"
         u"<a href='#y' style='position:absolute; left:100px; top:100px; width:80px; height:20px; display:block;"
         u" cursor:default'>d</a>"
         u"</body>");
  const struct {
    LONG x, y;
    unsigned id;
  } kCases[] = {
      {20, 15, 32649},   // a link: the hand
      {20, 45, 0},       // an anchor without href: nothing of its own
      {20, 75, 32513},   // a text field: the I-beam
      {15, 105, 0},      // a check box
      {150, 15, 32514},  // cursor:wait
      {150, 45, 32649},  // cursor:pointer, in any case
      {150, 75, 32642},  // a sizing arrow
      {150, 105, 32512}, // cursor:default beats the link
      {400, 300, 0},     // the plain page
  };
  for (const auto& c : kCases) EXPECT_EQ(h.doc.CursorAt(c.x, c.y), c.id) << c.x << "," << c.y;
}

}  // namespace cursor_test
