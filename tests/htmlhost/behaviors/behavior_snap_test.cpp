// Snap layout on pages in real containers: an element with a "QORSnap"
// behaviour follows the inner box of the element it names.
#include "htmlhost/behaviors/behavior.h"
#include "htmlhost/behaviors/behavior_snap.h"
#include "tests/htmlhost/container_fixture.h"

#include "ui/container_record.h"

namespace {

class BehaviorSnapTest : public BehaviorPageHostTest {
 protected:
  BehaviorSnapTest() : BehaviorPageHostTest("qbsn", false) {}
  // Lays the page out (a geometry read) and lets the move and resize events
  // of that pass run.
  static void Settle(HWND w) {
    Eval(w, u"document.body.offsetWidth");
    Pump();
  }
  static std::string Place(HWND w, const char16_t* id) {
    std::u16string code = u"var s = document.getElementById('";
    code += id;
    code += u"').style; [s.pixelLeft, s.pixelTop, s.pixelWidth, s.pixelHeight].join()";
    return Eval(w, code.c_str());
  }
};

constexpr char kSnapTarget[] =
    "<div id=t style='position:absolute;left:100px;top:50px;width:200px;height:100px' SnapPadding='%s'></div>";

std::string SnapPage(const char* padding, const char* owner) {
  char target[256];
  std::snprintf(target, sizeof target, kSnapTarget, padding);
  return std::string("<html><body>") + target + owner + "</body></html>";
}

// Position words against the padded box of the target (100, 50, 200 x 100;
// padding 5, 6, 7, 8): the box starts at 105, 56 and is 193 x 92.
TEST_F(BehaviorSnapTest, PositionWordsPlaceTheOwnerInThePaddedBox) {
  struct Case {
    const char* padding;
    const char* position;
    const char* expected;  // pixelLeft, pixelTop, pixelWidth, pixelHeight
  } cases[] = {
      // 10 right of the padded left edge, at the padded top, half the
      // width, reaching down to the padded bottom (150 - 8).
      {"5,6,7,8", "10 auto 50% auto", "115,56,96,86"},
      // 20 left of the right edge; the width shrinks by the moved left edge.
      {"0,0,0,0", "-20", "280,50,20,100"},
      // The automatic width and height end at the padded right and bottom edges.
      {"5,6,7,8", "auto auto auto auto", "105,56,188,86"},
      {"0,0,0,0", "0;-10;30;10%", "100,140,30,10"},
      // Page values beyond 32 bits are clamped, not wrapped (2^32 + 100 and
      // -2^32 + 100 would wrap to 100); the style keeps its own pixel range.
      {"0,0,0,0", "0 0 4294967396 -4294967196", "100,50,214748364,-214748364"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string owner = std::string("<div id=o style='behavior:url(#default#QORSnap);position:absolute' "
                                          "Snap=t SnapPosition='") + c.position + "'></div>";
    HWND w = OpenPage("bsn", WritePage(SnapPage(c.padding, owner.c_str()), "p" + std::to_string(++n) + ".html"));
    ASSERT_NE(w, nullptr);
    Settle(w);
    EXPECT_EQ(Place(w, u"o"), c.expected) << c.position;
    StopBrowser();
    ASSERT_TRUE(InitBrowserHost());
  }
}

// The owner follows its target when the target moves or resizes; an
// expansion widens the box after placing; with "SnapNoSize" only the
// position is written.
TEST_F(BehaviorSnapTest, TheOwnerFollowsItsTarget) {
  HWND w = OpenPage("bsn", WritePage(SnapPage(
                               "0,0,0,0",
                               "<div id=o style='behavior:url(#default#QORSnap);position:absolute' Snap=t "
                               "SnapExpand='2,3,4,5'></div>"
                               "<div id=t2 style='position:absolute;left:400px;top:50px;width:200px;height:100px'></div>"
                               "<div id=n style='behavior:url(#default#QORSnap);position:absolute' Snap=t2 "
                               "SnapNoSize=true SnapPosition='10 20'></div>")));
  ASSERT_NE(w, nullptr);
  Settle(w);
  EXPECT_EQ(Place(w, u"o"), "98,47,204,105");
  EXPECT_EQ(Eval(w, u"var n = document.getElementById('n').style; [n.pixelLeft, n.pixelTop, n.width, n.height].join()"),
            "410,70,,");
  Eval(w, u"var t = document.getElementById('t').style; t.pixelLeft = 300; t.pixelWidth = 50;"
          u"document.getElementById('t2').style.pixelLeft = 500; 1");
  Settle(w);
  EXPECT_EQ(Place(w, u"o"), "298,47,54,105");
  EXPECT_EQ(Eval(w, u"[n.pixelLeft, n.pixelTop, n.width, n.height].join()"), "510,70,,");
}

// A chain of snapped elements follows its first element's move; elements
// snapped to each other stop after one round instead of rewriting their
// styles at every layout pass (each widens the other here).
TEST_F(BehaviorSnapTest, ChainsFollowAndCyclesStop) {
  HWND w = OpenPage("bsn", WritePage(SnapPage(
                               "0,0,0,0",
                               "<div id=c1 style='behavior:url(#default#QORSnap);position:absolute' Snap=t "
                               "SnapPosition='10 10 50 50'></div>"
                               "<div id=c2 style='behavior:url(#default#QORSnap);position:absolute' Snap=c1 "
                               "SnapPosition='5 5 20 20'></div>"
                               "<div id=a style='behavior:url(#default#QORSnap);position:absolute;left:0;top:300px;"
                               "width:10px;height:10px' Snap=b SnapExpand='0,0,5,0'></div>"
                               "<div id=b style='behavior:url(#default#QORSnap);position:absolute;left:0;top:300px;"
                               "width:10px;height:10px' Snap=a SnapExpand='0,0,5,0'></div>")));
  ASSERT_NE(w, nullptr);
  Settle(w);
  EXPECT_EQ(Place(w, u"c1"), "110,60,50,50");
  EXPECT_EQ(Place(w, u"c2"), "115,65,20,20");
  Eval(w, u"document.getElementById('t').style.pixelTop = 150; 1");
  for (int i = 0; i < 4; ++i) Settle(w);
  EXPECT_EQ(Place(w, u"c1"), "110,160,50,50");
  EXPECT_EQ(Place(w, u"c2"), "115,165,20,20");

  for (int i = 0; i < 10; ++i) Settle(w);
  const std::string a = Place(w, u"a"), b = Place(w, u"b");
  for (int i = 0; i < 10; ++i) Settle(w);
  EXPECT_EQ(Place(w, u"a"), a);
  EXPECT_EQ(Place(w, u"b"), b);
}

}  // namespace

namespace {

// Autosize: a label change sizes the element to its label, within the bounds.
TEST_F(BehaviorSnapTest, AutosizeFollowsTheLabelWithinItsBounds) {
  HWND w = OpenPage("bsn", WritePage(
                               "<html><body>"
                               "<div id=capped style='behavior:url(#default#QORButton#big)' -qor-big-autosize=true "
                               "-qor-big-autosize-width-max=100></div>"
                               "<div id=free style='behavior:url(#default#QORButton#big)' -qor-big-autosize=true></div>"
                               "<div id=small style='behavior:url(#default#QORButton#big)' -qor-big-autosize=true "
                               "-qor-big-autosize-width-min=60 -qor-big-autosize-height-max=5></div>"
                               "<div id=off style='behavior:url(#default#QORButton#big)'></div>"
                               "<script>var long = 'a label much longer than one hundred pixels of any font';"
                               "function size(id) { var e = document.getElementById(id); e.qorLabel = id == 'small' ?"
                               " 'ok' : long; return [e.style.pixelWidth, e.style.pixelHeight].join(); }"
                               "</script></body></html>"));
  ASSERT_NE(w, nullptr);
  Pump();
  const std::string capped = Eval(w, u"size('capped')");
  EXPECT_EQ(capped.substr(0, 4), "100,");
  EXPECT_GT(std::atoi(capped.substr(4).c_str()), 0);  // the text's height
  EXPECT_GT(std::atoi(Eval(w, u"size('free')").c_str()), 100);
  EXPECT_EQ(Eval(w, u"size('small')"), "60,5");
  EXPECT_EQ(Eval(w, u"size('off')"), "0,0");  // without autosize nothing is written
}

}  // namespace
