// Layout, geometry and hit testing against litehtml alone: the same page
// text given to litehtml's createFromString with the same container and
// sheet gives the boxes the engine's members must report; hand-computed
// cases pin the formulas; scroll offsets, clips, hidden boxes, the painter
// hook, zoom and lazy passes after changes.
#include "browser/harness.h"
#include "platform/browser/layout.h"
#include "platform/browser/style_metrics.h"
#include "platform/browser/style_tree.h"

#include <gtest/gtest.h>
#include <litehtml/litehtml.h>
#include <plat/testing/gdi.h>

#include <climits>
#include <functional>
#include <string>

namespace layout_test {

using namespace plat::browser;

// A page parsed into the engine's DOM, without a window or a site; text is
// measured in the fixed-metric test font.
class Page {
  plat::testing::UseTestFont font_;

 public:
  explicit Page(const std::string& html) {
    doc.url = u"qor://test/page.htm";
    doc.root = new Node(&doc, Node::kDocument, u"");
    doc.parsing = true;
    ParseDocument(doc, FromUtf8(html.data(), html.size()));
    doc.parsing = false;
  }
  ~Page() {
    doc.closed = true;
    doc.root->Release();
  }
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;
  Node* Id(const char* id) { return doc.root->FindById(FromUtf8(id, std::strlen(id))); }
  ElementGeometry Geometry(const char* id) {
    ElementGeometry g;
    EXPECT_TRUE(ReadGeometry(doc, Id(id), &g)) << id;
    return g;
  }
  std::string HitId(LONG x, LONG y) {
    Node* n = ElementFromPoint(doc, x, y);
    if (!n) return "null";
    const std::u16string id = n->Id();
    return id.empty() ? "<" + Utf8(n->tag) + ">" : Utf8(id);
  }
  DocState doc;
};

// litehtml alone on the same text, at 800 px.
class Alone {
 public:
  explicit Alone(const std::string& html, int width = 800) {
    context_.load_master_stylesheet(UserAgentStyleSheet());
    doc_ = litehtml::document::createFromString(html.c_str(), &container_, &context_);
    doc_->render(width);
  }
  litehtml::element::ptr Find(const std::string& id) const { return FindIn(doc_->root(), id); }
  // Border box in document coordinates.
  static RECT Border(const litehtml::element::ptr& el) {
    const litehtml::position c = el->get_placement();
    return {c.x - el->padding_left() - el->border_left(), c.y - el->padding_top() - el->border_top(),
            c.x + c.width + el->padding_right() + el->border_right(),
            c.y + c.height + el->padding_bottom() + el->border_bottom()};
  }
  std::string HitId(int x, int y) const {
    const litehtml::element::ptr el = doc_->root()->get_element_by_point(x, y, x, y);
    if (!el) return "null";
    const char* id = el->get_attr("id");
    return id ? id : std::string("<") + el->get_tagName() + ">";
  }

 private:
  static litehtml::element::ptr FindIn(const litehtml::element::ptr& el, const std::string& id) {
    const char* mine = el->get_attr("id");
    if (mine && id == mine) return el;
    for (size_t i = 0; i < el->get_children_count(); ++i)
      if (litehtml::element::ptr hit = FindIn(el->get_child(static_cast<int>(i)), id)) return hit;
    return nullptr;
  }
  FixedMetricsContainer container_;
  litehtml::context context_;
  litehtml::document::ptr doc_;
};

struct GeometryPage {
  const char* name;
  const char* html;
  std::vector<const char*> ids;  // block-level elements to compare
};

const GeometryPage kGeometryPages[] = {
    {"flowed",
     "<html><body><div id=a style='margin:5px;padding:3px;border:2px solid'>hello world</div>"
     "<p id=p style='width:200px'>text that wraps over several lines of the paragraph box</p>"
     "<div id=b style='height:40px;border-left:7px solid;padding:1px 4px'><div id=c style='margin:0 10px'>x</div>"
     "</div></body></html>",
     {"a", "p", "b", "c"}},
    {"positioned",
     "<html><body><div id=rel style='position:relative;left:10px;top:20px;margin:30px;border:1px solid;"
     "padding:5px'><div id=abs style='position:absolute;left:40px;top:15px;width:50px;height:25px;"
     "border:3px solid'></div><div id=inner style='margin-left:9px'>in</div></div>"
     "<div id=fix style='position:fixed;right:0;bottom:0;width:60px;height:10px'></div></body></html>",
     {"rel", "abs", "inner", "fix"}},
    {"floated",
     "<html><body><div id=l style='float:left;width:100px;height:50px;margin:4px'></div>"
     "<div id=r style='float:right;width:70px;height:20px;padding:2px'></div>"
     "<div id=flow style='border:1px solid'>next to floats</div>"
     "<div id=clr style='clear:both;height:10px'></div></body></html>",
     {"l", "r", "flow", "clr"}},
    {"table",
     "<html><body><table id=t style='border:2px solid' cellspacing=0><tr id=r1><td id=c1 style='height:30px'>a</td>"
     "<td id=c2 style='padding:6px'>bbbb</td></tr><tr id=r2><td id=c3 colspan=2>cc</td></tr></table></body>"
     "</html>",
     {"t", "c1", "c2", "c3"}},
    {"scrolling",
     "<html><body><div id=s style='overflow:auto;width:120px;height:40px;border:4px solid;padding:3px'>"
     "<div id=in style='width:300px;height:90px;margin:2px'></div></div>"
     "<div id=h style='overflow:hidden;width:50px;height:10px'><p id=hp>hidden overflow text</p></div></body></html>",
     {"s", "in", "h", "hp"}},
};

// The members as the litehtml-alone boxes give them: offsets against the
// padding edge of the nearest positioned ancestor, else against the
// document inside the body's border.
TEST(Layout, GeometryEqualsLitehtmlAlone) {
  for (const GeometryPage& page : kGeometryPages) {
    SCOPED_TRACE(page.name);
    Page engine(page.html);
    Alone alone(page.html);
    for (const char* id : page.ids) {
      SCOPED_TRACE(id);
      const litehtml::element::ptr el = alone.Find(id);
      ASSERT_TRUE(el);
      const RECT border = Alone::Border(el);
      const ElementGeometry g = engine.Geometry(id);
      EXPECT_EQ(g.offsetWidth, border.right - border.left);
      EXPECT_EQ(g.offsetHeight, border.bottom - border.top);
      EXPECT_EQ(g.client.left, border.left);
      EXPECT_EQ(g.client.top, border.top);
      EXPECT_EQ(g.client.right, border.right);
      EXPECT_EQ(g.client.bottom, border.bottom);
      EXPECT_EQ(g.clientLeft, el->border_left());
      EXPECT_EQ(g.clientTop, el->border_top());
      // The scrolling box "s" overflows both ways: its two scroll bars take
      // 17 pixels each from its client area.
      const int bar = std::string(id) == "s" ? 17 : 0;
      EXPECT_EQ(g.clientWidth, el->get_position().width + el->padding_left() + el->padding_right() - bar);
      EXPECT_EQ(g.clientHeight, el->get_position().height + el->padding_top() + el->padding_bottom() - bar);
      litehtml::element::ptr op;
      for (litehtml::element::ptr up = el->parent(); up && !op; up = up->parent())
        if (up->is_positioned()) op = up;
      int originX = 0, originY = 0;
      if (op) {
        ASSERT_TRUE(g.offsetParent);
        EXPECT_EQ(Utf8(g.offsetParent->Id()), op->get_attr("id"));
        const RECT ob = Alone::Border(op);
        originX = ob.left + op->border_left();
        originY = ob.top + op->border_top();
      } else if (el->get_element_position() != litehtml::element_position_fixed) {
        // The body's children measure from the document, inside the body's
        // border.
        ASSERT_TRUE(g.offsetParent);
        EXPECT_EQ(g.offsetParent->tag, u"body");
        for (litehtml::element::ptr up = el->parent(); up && !op; up = up->parent())
          if (up->is_body()) op = up;
        if (op) {
          originX = op->border_left();
          originY = op->border_top();
        }
      }
      EXPECT_EQ(g.offsetLeft, border.left - originX);
      EXPECT_EQ(g.offsetTop, border.top - originY);
    }
  }
}

TEST(Layout, HandComputedBoxes) {
  Page p(
      "<html><body><div id=a style='margin:5px;padding:3px;border:2px solid;width:100px;height:50px'>"
      "<div id=abs style='position:absolute;left:7px;top:9px;width:10px;height:10px'></div></div>"
      "<div id=rel style='position:relative;left:4px;top:6px;border:5px solid;padding:1px;width:200px'>"
      "<div id=inrel style='position:absolute;left:12px;top:3px;width:1px;height:1px;border:2px solid'></div>"
      "<span id=sp style='padding:0 2px;border:1px solid'>abcd</span></div></body></html>");
  // The body's 8 px margin collapses with the div's 5 px: the top is at 8,
  // the body's top edge.
  ElementGeometry a = p.Geometry("a");
  EXPECT_EQ(a.client.left, 13);
  EXPECT_EQ(a.client.top, 8);
  EXPECT_EQ(a.offsetLeft, 13);
  EXPECT_EQ(a.offsetTop, 8);
  EXPECT_EQ(a.offsetWidth, 110);
  EXPECT_EQ(a.offsetHeight, 60);
  EXPECT_EQ(a.clientLeft, 2);
  EXPECT_EQ(a.clientWidth, 106);
  EXPECT_EQ(a.clientHeight, 56);
  EXPECT_EQ(a.scrollWidth, 106);
  EXPECT_EQ(a.offsetParent->tag, u"body");
  // Absolute without a positioned ancestor: placed and measured against the
  // document.
  ElementGeometry abs = p.Geometry("abs");
  EXPECT_EQ(abs.client.left, 7);
  EXPECT_EQ(abs.offsetLeft, 7);
  EXPECT_EQ(abs.offsetTop, 9);
  // Relative box: 8 + 4 across; 8 + 60 + 5 (a's bottom margin) + 6 down.
  ElementGeometry rel = p.Geometry("rel");
  EXPECT_EQ(rel.client.left, 12);
  EXPECT_EQ(rel.client.top, 79);
  EXPECT_EQ(rel.offsetLeft, 12);
  EXPECT_EQ(rel.offsetTop, 79);
  EXPECT_EQ(rel.offsetWidth, 212);
  ElementGeometry inrel = p.Geometry("inrel");
  EXPECT_EQ(Utf8(inrel.offsetParent->Id()), "rel");
  EXPECT_EQ(inrel.offsetLeft, 12);
  EXPECT_EQ(inrel.offsetTop, 3);
  EXPECT_EQ(inrel.offsetWidth, 5);
  EXPECT_EQ(inrel.client.left, 12 + 5 + 12);
  // An inline box: its line box, no client area.
  ElementGeometry sp = p.Geometry("sp");
  EXPECT_EQ(sp.offsetWidth, 4 * 8 + 2 * 2 + 2);
  EXPECT_EQ(sp.clientWidth, 0);
  EXPECT_EQ(Utf8(sp.offsetParent->Id()), "rel");
  // The body and root have no offset parent; the root's client area is the view.
  ElementGeometry root;
  ASSERT_TRUE(ReadGeometry(p.doc, p.doc.root->kids[0], &root));
  EXPECT_EQ(root.offsetParent, nullptr);
  EXPECT_EQ(root.clientWidth, 800);
  EXPECT_EQ(root.clientHeight, 600);
}

// A box with a vertical scroll bar lays its content out in the width the
// bar leaves; its own box keeps its size whatever sets it. Content wider
// than that width brings the horizontal bar too.
TEST(Layout, ScrollingBoxesLayTheirContentOutBesideTheBar) {
  const std::string tall = "<div id=in>x</div><div style='height:100px'></div>";
  struct Case {
    const char* box;  // the box's style
    std::string content;
    int boxWidth, clientWidth, clientHeight, innerWidth;
  };
  const Case cases[] = {
      {"overflow:auto; width:100px; height:40px", tall, 100, 83, 40, 83},
      {"overflow:scroll; width:100px; height:400px", tall, 100, 83, 383, 83},
      {"overflow:hidden; width:100px; height:40px", tall, 100, 100, 40, 100},
      {"overflow:auto; width:100px; min-width:100px; height:40px", tall, 100, 83, 40, 83},
      {"overflow:auto; width:100px; max-width:90px; height:40px", tall, 90, 73, 40, 73},
      {"overflow:auto; width:100px; padding:0 5px; box-sizing:border-box; height:40px", tall, 100, 83, 40, 73},
      {"overflow:auto; height:40px; border:2px solid", tall, 200, 179, 40, 179},
      {"overflow:auto; position:absolute; left:300px; width:50%; height:40px", tall, 100, 83, 40, 83},
      {"overflow:auto; width:100px; height:40px", "<div id=in style='width:90px; height:100px'></div>", 100, 83, 23,
       90},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.box) + " " + c.content);
    Page p(std::string("<html><body style='margin:0'><div style='position:relative; width:200px'><div id=box style='") +
           c.box + "'>" + c.content + "</div></div></body></html>");
    const ElementGeometry box = p.Geometry("box"), in = p.Geometry("in");
    EXPECT_EQ(box.offsetWidth, c.boxWidth);
    EXPECT_EQ(box.clientWidth, c.clientWidth);
    EXPECT_EQ(box.clientHeight, c.clientHeight);
    EXPECT_EQ(in.offsetWidth, c.innerWidth);
  }
}

TEST(Layout, ScrollOffsetsAreKeptClampedAndMoveTheViewportPosition) {
  Page p(
      "<html><body style='margin:0'><div id=box style='overflow:auto;width:100px;height:50px;padding:5px'>"
      "<div id=big style='width:300px;height:200px'></div></div>"
      "<div id=plain style='width:100px;height:50px'><div style='height:500px'></div></div></body></html>");
  // The content overflows both ways: two scroll bars of 17 pixels take
  // their room from the 110 x 60 padding box.
  ElementGeometry box = p.Geometry("box");
  EXPECT_EQ(box.clientWidth, 110 - 17);
  EXPECT_EQ(box.clientHeight, 60 - 17);
  EXPECT_EQ(box.scrollWidth, 310);
  EXPECT_EQ(box.scrollHeight, 210);
  EXPECT_EQ(SetScrollOffset(p.doc, p.Id("box"), false, 1000), 167);  // 210 - 43
  EXPECT_EQ(SetScrollOffset(p.doc, p.Id("box"), true, -5), 0);
  EXPECT_EQ(SetScrollOffset(p.doc, p.Id("box"), true, 30), 30);
  box = p.Geometry("box");
  EXPECT_EQ(box.scrollTop, 167);
  EXPECT_EQ(box.scrollLeft, 30);
  // The child keeps its offsets but shows at its viewport position: the
  // box litehtml alone gives it, less the scroll offsets.
  const ElementGeometry big = p.Geometry("big");
  EXPECT_EQ(big.offsetTop, 5);
  EXPECT_EQ(big.client.top, 5 - 167);
  EXPECT_EQ(big.client.left, 5 - 30);
  {
    Alone alone(
        "<html><body style='margin:0'><div id=box style='overflow:auto;width:100px;height:50px;padding:5px'>"
        "<div id=big style='width:300px;height:200px'></div></div></body></html>");
    const RECT border = Alone::Border(alone.Find("big"));
    EXPECT_EQ(big.client.top, border.top - 167);
    EXPECT_EQ(big.client.left, border.left - 30);
  }
  // A box that does not scroll keeps 0.
  EXPECT_EQ(SetScrollOffset(p.doc, p.Id("plain"), false, 20), 0);
  EXPECT_EQ(p.Geometry("plain").scrollTop, 0);
  // A shrinking content clamps what was kept.
  p.Id("big")->SetSlot(u"style", nullptr, false);
  VARIANT v;
  SetText(&v, u"width:300px;height:100px");
  p.Id("big")->SetSlot(u"style", &v, false);
  VariantClear(&v);
  EXPECT_EQ(p.Geometry("box").scrollTop, 110 - 43);
}

// The host's walk up the offset parents (offset plus client edge, less the
// scroll offset, of the element and each offset parent) gives an element's
// client area in the viewport, also inside a scrolled container.
TEST(Layout, OffsetParentWalkGivesTheViewportPosition) {
  Page p(
      "<html><body style='border:3px solid'><div style='height:17px'></div>"
      "<div id=box style='position:relative;overflow:auto;width:100px;height:50px;margin-left:6px;"
      "border:2px solid;padding:4px'><div style='height:30px'></div><div id=kid style='border:1px solid;height:100px'>"
      "</div></div></body></html>");
  ASSERT_EQ(SetScrollOffset(p.doc, p.Id("box"), false, 25), 25);
  long long x = 0, y = 0;
  for (Node* n = p.Id("kid"); n;) {
    ElementGeometry g;
    ASSERT_TRUE(ReadGeometry(p.doc, n, &g));
    x += g.offsetLeft + g.clientLeft - g.scrollLeft;
    y += g.offsetTop + g.clientTop - g.scrollTop;
    n = g.offsetParent;
  }
  const ElementGeometry kid = p.Geometry("kid");
  EXPECT_EQ(x, kid.client.left + kid.clientLeft);
  EXPECT_EQ(y, kid.client.top + kid.clientTop);
  // 8 + 3 + 17 + 2 + 4 + 30 - 25 (+ 1, the kid's own border).
  EXPECT_EQ(kid.client.top, 39);
}

// The element under each point of a grid equals litehtml's own answer on
// pages without scrolling or clips.
TEST(Layout, ElementFromPointEqualsLitehtmlAlone) {
  const char* pages[] = {
      kGeometryPages[0].html, kGeometryPages[1].html, kGeometryPages[2].html, kGeometryPages[3].html,
      "<html><body><div id=under style='position:absolute;left:0;top:0;width:200px;height:100px'></div>"
      "<div id=over style='position:absolute;left:50px;top:20px;width:200px;height:100px'></div>"
      "<p id=p>some <b id=b>bold <i id=i>text</i></b> here</p></body></html>",
  };
  for (const char* html : pages) {
    SCOPED_TRACE(html);
    Page engine(html);
    Alone alone(html);
    for (int y = 0; y < 220; y += 3)
      for (int x = 0; x < 820; x += 7) ASSERT_EQ(engine.HitId(x, y), alone.HitId(x, y)) << x << "," << y;
  }
}

// Overlapping positioned boxes: the higher z-index is on top, as they are
// painted (litehtml's own hit test takes the first box in document order).
TEST(Layout, PositionedBoxesAreHitByZIndex) {
  Page p(
      "<html><body style='margin:0'><div id=under style='position:absolute;left:0;top:0;width:200px;height:100px'>"
      "</div><div id=over style='position:absolute;left:50px;top:20px;width:200px;height:100px;z-index:2'></div>"
      "<div id=low style='position:absolute;left:100px;top:40px;width:200px;height:100px;z-index:1'></div>"
      "<div id=neg style='position:absolute;left:0;top:150px;width:50px;height:50px;z-index:-1'></div>"
      "<div id=flow style='margin-top:160px;height:20px'></div></body></html>");
  EXPECT_EQ(p.HitId(10, 10), "under");
  EXPECT_EQ(p.HitId(56, 21), "over");
  EXPECT_EQ(p.HitId(120, 50), "over");
  EXPECT_EQ(p.HitId(280, 130), "low");
  EXPECT_EQ(p.HitId(10, 170), "flow");  // a negative z-index lies under the flow
  EXPECT_EQ(p.HitId(10, 155), "neg");
}

TEST(Layout, HiddenBoxesAndClipsAreSkipped) {
  Page p(
      "<html><body style='margin:0'><div id=back style='width:400px;height:300px'>"
      "<div id=hid style='visibility:hidden;width:100px;height:100px'></div>"
      "<div id=clip style='overflow:hidden;width:100px;height:50px'><div id=wide style='width:300px;height:80px'>"
      "</div></div>"
      "<div id=scr style='overflow:scroll;width:100px;height:40px'><div id=s1 style='height:40px'></div>"
      "<div id=s2 style='height:40px'></div></div>"
      "<div id=none style='display:none;width:50px;height:50px'></div></div></body></html>");
  EXPECT_EQ(p.HitId(10, 10), "back");   // under the hidden box
  EXPECT_EQ(p.HitId(50, 120), "wide");  // inside the clip
  EXPECT_EQ(p.HitId(200, 120), "back"); // the child outside its clipping box
  EXPECT_EQ(p.HitId(50, 160), "s1");
  SetScrollOffset(p.doc, p.Id("scr"), false, 40);
  EXPECT_EQ(p.HitId(50, 160), "s2");
  EXPECT_EQ(p.HitId(50, 195), "back");  // s2's unscrolled place, outside the scrolled box
  ElementGeometry g;
  EXPECT_FALSE(ReadGeometry(p.doc, p.Id("none"), &g));
  EXPECT_EQ(g.offsetWidth, 0);
}

class RecordingHook final : public HitTestHook {
 public:
  RECT Expand(Node* element) override { return element->Id() == u"small" ? RECT{10, 10, 10, 10} : RECT{}; }
  PainterHit HitTestPoint(Node* element, POINT local) override {
    asked.push_back(Utf8(element->Id()) + "@" + std::to_string(local.x) + "," + std::to_string(local.y));
    return element->Id() == u"ghost" ? PainterHit::kMiss : PainterHit::kNotAsked;
  }
  std::vector<std::string> asked;
};

TEST(Layout, PainterHookWidensBoxesAndPassesPointsThrough) {
  Page p(
      "<html><body style='margin:0'><div id=back style='width:400px;height:300px'>"
      "<div id=small style='position:absolute;left:100px;top:100px;width:10px;height:10px'></div>"
      "<div id=ghost style='position:absolute;left:200px;top:0;width:100px;height:100px'></div></div></body></html>");
  EXPECT_EQ(p.HitId(95, 95), "back");
  EXPECT_EQ(p.HitId(250, 50), "ghost");
  RecordingHook hook;
  SetHitTestHook(p.doc, &hook);
  EXPECT_EQ(p.HitId(95, 95), "small");
  EXPECT_EQ(hook.asked.back(), "small@-5,-5");
  EXPECT_EQ(p.HitId(250, 50), "back");  // the painter says no hit: what lies beneath
  EXPECT_EQ(p.HitId(89, 89), "back");
  SetHitTestHook(p.doc, nullptr);
}

// A painter that takes its element out of the page while asked: the test
// runs again over the new boxes.
class RemovingHook final : public HitTestHook {
 public:
  RECT Expand(Node*) override { return RECT{}; }
  PainterHit HitTestPoint(Node* element, POINT) override {
    ++asked;
    if (element->Id() == u"gone" && element->parent) element->parent->Remove(element);
    return PainterHit::kNotAsked;
  }
  int asked = 0;
};

TEST(Layout, APainterChangingThePageRestartsTheHitTest) {
  Page p(
      "<html><body style='margin:0'><div id=back style='width:400px;height:300px'>"
      "<div id=gone style='position:absolute;left:0;top:0;width:50px;height:50px'></div></div></body></html>");
  RemovingHook hook;
  SetHitTestHook(p.doc, &hook);
  EXPECT_EQ(p.HitId(10, 10), "back");
  EXPECT_EQ(hook.asked, 2);
  EXPECT_EQ(p.Id("gone"), nullptr);
  SetHitTestHook(p.doc, nullptr);
}

TEST(Layout, LaidOutAgainAfterChangesViewAndZoom) {
  Page p("<html><body style='margin:0'><div id=d>abc</div><span id=s>xy</span></body></html>");
  EXPECT_EQ(p.Geometry("d").offsetWidth, 800);
  EXPECT_EQ(p.Geometry("s").offsetWidth, 16);
  p.Id("s")->SetInnerText(u"wxyz");
  EXPECT_EQ(p.Geometry("s").offsetWidth, 32);
  VARIANT v;
  SetText(&v, u"width:120px;height:7px");
  p.Id("d")->SetSlot(u"style", &v, false);
  VariantClear(&v);
  EXPECT_EQ(p.Geometry("d").offsetWidth, 120);
  EXPECT_EQ(p.Geometry("d").offsetHeight, 7);
  p.Id("d")->RemoveSlot(u"style", false);
  SetLayoutView(p.doc, 300, 200, 100);
  EXPECT_EQ(p.Geometry("d").offsetWidth, 300);
  // 200 %: 150 CSS pixels across, device points halved.
  SetLayoutView(p.doc, 300, 200, 200);
  EXPECT_EQ(p.Geometry("d").offsetWidth, 150);
  EXPECT_EQ(Utf8(ElementFromDevicePoint(p.doc, 280, 10)->Id()), "d");
  EXPECT_EQ(Utf8(ElementFromDevicePoint(p.doc, 10, 40)->Id()), "s");
  // A removed element has no box any more.
  Node* d = p.Id("d");
  d->AddRef();
  d->parent->Remove(d);
  ElementGeometry g;
  EXPECT_FALSE(ReadGeometry(p.doc, d, &g));
  d->Release();
}

TEST(Layout, HugeSizesStayInThePixelRange) {
  Page p(
      "<html><body><div id=w style='width:2147483647px;height:2147483647px;padding:2147483647px;"
      "border:2147483647px solid;margin:-2147483647px'>x</div><div id=n style='width:1e30px'>y</div>"
      "</body></html>");
  SetLayoutView(p.doc, INT_MAX, INT_MAX, 10);
  ElementGeometry g;
  EXPECT_TRUE(ReadGeometry(p.doc, p.Id("w"), &g));
  EXPECT_TRUE(ReadGeometry(p.doc, p.Id("n"), &g));
  // The view is cut to 2^20 device pixels: 2^20 * 100 / 10 CSS pixels.
  ASSERT_TRUE(ReadGeometry(p.doc, p.doc.root->kids[0], &g));
  EXPECT_EQ(g.clientWidth, (1 << 20) * 10);
  (void)ElementFromPoint(p.doc, INT_MAX, INT_MIN);
  (void)SetScrollOffset(p.doc, p.doc.root->kids[0], false, INT_MAX);
}

TEST(Layout, PageLengthsAreBoundedBeforeLitehtml) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"width:99999999999px", "width:16777216px"},
      {"margin:-1e30px 5px", "margin:-16777216px 5px"},
      {"height:16777216px;top:.5em", "height:16777216px;top:.5em"},
      {"background:url(x99999999999.png) #123456789", "background:url(x99999999999.png) #123456789"},
      {"font-family:'a 99999999999'; z-index:2147483647", "font-family:'a 99999999999'; z-index:16777216"},
      {"c99999999999:1e3", "c99999999999:1e3"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClampLengths(c.in), c.out) << c.in;
  Page p("<html><body style='margin:0'><div id=w style='width:99999999999px;height:1e30px'>x</div></body></html>");
  const ElementGeometry g = p.Geometry("w");
  EXPECT_EQ(g.offsetWidth, 1 << 24);
  EXPECT_EQ(g.offsetHeight, 1 << 24);
}

TEST(Layout, TableSpansKeepTheirHtmlBounds) {
  const struct {
    const char* name;
    const char* in;
    const char* out;
  } cases[] = {
      {"colspan", "1000000", "1000"}, {"colspan", " +99999999999999999999x", "1000"},
      {"colspan", "1000", "1000"},    {"colspan", " 12px", "12"},
      {"colspan", "-5", "1"},         {"colspan", "x7", "1"},
      {"colspan", "0", "1"},          {"colspan", "", "1"},
      {"rowspan", "65535", "65534"},  {"rowspan", "-1000000", "1"},
      {"rowspan", "0", "0"},          {"width", "-1000000", "-1000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(SpanAttributeText(c.name, c.in), c.out) << c.name << "=" << c.in;
  // A cell spanning "a million" columns spans 1000: the 1001st cell of the
  // next row lies beside it, not under it.
  std::string html = "<html><body style='margin:0'><table cellspacing=0><tr><td id=a colspan=1000000>x</td></tr><tr>";
  for (int i = 0; i < 1000; ++i) html += "<td>y</td>";
  html += "<td id=last>z</td></tr><tr><td rowspan=-1000000 colspan=-1000000>w</td></tr></table></body></html>";
  Page p(html);
  const ElementGeometry a = p.Geometry("a");
  const ElementGeometry last = p.Geometry("last");
  EXPECT_GT(last.offsetWidth, 0);
  EXPECT_LE(a.offsetLeft + a.offsetWidth, last.offsetLeft);
}

// Separated-borders tables as CSS lays them out: a cell's `width` and
// `height` are its content box, so its column and row add its padding and
// borders; the table is its columns (rows) with one spacing before, between
// and after them, inside its own border and padding; a cell spanning columns
// also spans the spacings between them. The body's margin is 8 px; the view
// is smaller than the page, so the document's scroll size is the extent a
// window showing the whole table needs. Boxes are border boxes in the view.
TEST(Layout, SeparatedTableBordersAndSpacing) {
  struct Box {
    const char* id;
    LONG left, top, width, height;
  };
  struct Case {
    const char* name;
    const char* table;
    std::vector<Box> boxes;
    LONG scrollWidth, scrollHeight;
  } cases[] = {
      // Cells get 1 px padding from the default sheet. a: 50+2+2 by 20+2+2;
      // b: 30+4 by 24; c spans both: 54+4+34. Table: 4+54+4+34+4 across,
      // 4+24+4+24+4 down.
      {"bordered cells with width and a colspan row",
       "<table id=t style='border-spacing:4px'><tr>"
       "<td id=a style='border:1px solid;width:50px;height:20px'></td>"
       "<td id=b style='border:1px solid;width:30px;height:20px'></td></tr>"
       "<tr><td id=c colspan=2 style='border:1px solid;height:20px'></td></tr></table>",
       {{"t", 8, 8, 100, 60}, {"a", 12, 12, 54, 24}, {"b", 70, 12, 34, 24}, {"c", 12, 40, 92, 24}},
       8 + 100, 8 + 60 + 8},
      // a: 40 + 2*5 + 2*2 across (0.5em is 8 px at 16 px: 40+16+4), 10+2*5+2*2
      // down; b stretches to the row's 24. Table: 4+60+4+20+4 by 4+24+4.
      {"padding in pixels and ems",
       "<table id=t style='border-spacing:4px'><tr>"
       "<td id=a style='border:2px solid;padding:5px 0.5em;width:40px;height:10px'></td>"
       "<td id=b style='padding:0;width:20px;height:10px'></td></tr></table>",
       {{"t", 8, 8, 92, 32}, {"a", 12, 12, 60, 24}, {"b", 76, 12, 20, 24}},
       8 + 92, 8 + 32 + 8},
      // cellspacing=6 is border-spacing:6px. a: 30+4 by 10+4; b: 10+4;
      // c: 34+6+14. Table: 6+34+6+14+6 by 6+14+6+14+6.
      {"the cellspacing attribute",
       "<table id=t cellspacing=6><tr>"
       "<td id=a style='border:1px solid;width:30px;height:10px'></td>"
       "<td id=b style='border:1px solid;width:10px;height:10px'></td></tr>"
       "<tr><td id=c colspan=2 style='border:1px solid;height:10px'></td></tr></table>",
       {{"t", 8, 8, 66, 46}, {"a", 14, 14, 34, 14}, {"b", 54, 14, 14, 14}, {"c", 14, 34, 54, 14}},
       8 + 66, 8 + 46 + 8},
      // 6 px across, 2 px down, inside a 3 px border and 2 px padding.
      // a: 40+4 by 30+4; b: 10+2, the row's 34 down; c: 44+6+12 by 10+4.
      // Table: 3+2+6+44+6+12+6+2+3 across, 3+2+2+34+2+14+2+2+3 down; a's
      // corner at 8+3+2+6, 8+3+2+2.
      {"border-spacing with two values",
       "<table id=t style='border-spacing:6px 2px;border:3px solid;padding:2px'><tr>"
       "<td id=a style='border:1px solid;width:40px;height:30px'></td>"
       "<td id=b style='width:10px;height:5px'></td></tr>"
       "<tr><td id=c colspan=2 style='border:1px solid;height:10px'></td></tr></table>",
       {{"t", 8, 8, 84, 64}, {"a", 19, 15, 44, 34}, {"b", 69, 15, 12, 34}, {"c", 19, 51, 62, 14}},
       8 + 84, 8 + 64 + 8},
      // The spanning cell's text is 21 characters of 8 px: 168+4 across,
      // 16+4 down. The columns share 172-4 between them; the table is
      // 4+172+4 by 4+20+4+20+4.
      {"a spanning cell wider than its columns",
       "<table id=t style='border-spacing:4px'><tr>"
       "<td id=a style='border:1px solid'>ab</td><td id=b style='border:1px solid'>cde</td></tr>"
       "<tr><td id=c colspan=2 style='border:1px solid'>xxxxxxxxxxxxxxxxxxxxx</td></tr></table>",
       {{"t", 8, 8, 180, 52}, {"a", 12, 12, -1, 20}, {"c", 12, 36, 172, 20}},
       8 + 180, 8 + 52 + 8},
      // c's width is its content: 100+4 across; the table 4+104+4.
      {"a spanning cell with a width",
       "<table id=t style='border-spacing:4px'><tr>"
       "<td id=a style='border:1px solid;width:10px;height:10px'></td>"
       "<td id=b style='border:1px solid;width:10px;height:10px'></td></tr>"
       "<tr><td id=c colspan=2 style='border:1px solid;width:100px;height:10px'></td></tr></table>",
       {{"t", 8, 8, 112, 40}, {"c", 12, 30, 104, 14}},
       8 + 112, 8 + 40 + 8},
      // The width and height attributes are the cell's content size:
      // 30+4 by 20+4; box-sizing:border-box makes b's width its whole box.
      // Table: 2+34+2+40+2 by 2+24+2.
      {"cell attributes and border-box cells",
       "<table id=t cellspacing=2><tr><td id=a width=30 height=20 style='border:1px solid'></td>"
       "<td id=b style='box-sizing:border-box;width:40px;border:1px solid;padding:3px'></td></tr></table>",
       {{"t", 8, 8, 80, 28}, {"a", 10, 10, 34, 24}, {"b", 46, 10, 40, 24}},
       8 + 80, 8 + 28 + 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Page p(std::string("<html><body>") + c.table + "</body></html>");
    SetLayoutView(p.doc, 20, 20, 100);
    for (const Box& want : c.boxes) {
      SCOPED_TRACE(want.id);
      const ElementGeometry g = p.Geometry(want.id);
      EXPECT_EQ(g.client.left, want.left);
      EXPECT_EQ(g.client.top, want.top);
      if (want.width >= 0) {
        EXPECT_EQ(g.offsetWidth, want.width);
      }
      EXPECT_EQ(g.offsetHeight, want.height);
    }
    ElementGeometry root;
    ASSERT_TRUE(ReadGeometry(p.doc, p.doc.root->kids[0], &root));
    EXPECT_EQ(root.scrollWidth, c.scrollWidth);
    EXPECT_EQ(root.scrollHeight, c.scrollHeight);
  }
}

// Named border widths are 1, 3 and 5 px, as browsers draw them, on every
// kind of element; a border whose style is none or hidden has none.
TEST(Layout, NamedBorderWidthsAreLengths) {
  struct Case {
    const char* markup;
    LONG width, height;
  } cases[] = {
      {"<div id=x style='border:thin solid;width:10px;height:10px'></div>", 12, 12},
      {"<div id=x style='border-style:solid;width:10px;height:10px'></div>", 16, 16},  // medium
      {"<div id=x style='border:thick dotted;width:10px;height:10px'></div>", 20, 20},
      {"<div id=x style='border:thick none;width:10px;height:10px'></div>", 10, 10},
      {"<div id=x style='border:4px hidden;width:10px;height:10px'></div>", 10, 10},
      {"<div id=x style='border-style:solid;border-left-width:thick;border-top-width:thin;width:10px;height:10px'>"
       "</div>",
       18, 14},
      {"<div id=x style='border-left:thick solid;border-top:thin solid;width:10px;height:10px'></div>", 15, 11},
      {"<p id=x style='margin:0;border:thick solid;width:10px;height:10px'></p>", 20, 20},
      {"<span id=x style='display:inline-block;border:thick solid;width:10px;height:10px'></span>", 20, 20},
      {"<img id=x width=10 height=10 style='border:thick solid'>", 20, 20},
      // 10+2 padding+2*5 border across; 10+2+10 down.
      {"<table cellspacing=0><tr><td id=x style='border:thick solid;width:10px;height:10px'></td></tr></table>",
       22, 22},
      // The cell (10+2 by 10+2) inside 0 spacing and a 1 px border.
      {"<table id=x cellspacing=0 style='border:thin solid'><tr><td style='width:10px;height:10px'></td></tr></table>",
       14, 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.markup);
    Page p(std::string("<html><body>") + c.markup + "</body></html>");
    SetLayoutView(p.doc, 20, 20, 100);
    const ElementGeometry g = p.Geometry("x");
    EXPECT_EQ(g.offsetWidth, c.width);
    EXPECT_EQ(g.offsetHeight, c.height);
  }
}

// The members as script reads them.
TEST(Layout, ScriptReadsGeometryAndHitTests) {
  browser_test::BrowserHarness h;
  h.Load(
      u"<html><body style='margin:0'><div id=box style='overflow:auto;width:100px;height:50px'>"
      u"<div id=kid style='height:120px'></div></div>"
      u"<div id=pos style='position:absolute;left:300px;top:200px;width:20px;height:20px'>"
      u"<b id=in>x</b></div></body></html>");
  EXPECT_EQ(h.Eval(u"document.getElementById('box').offsetWidth"), "100");
  EXPECT_EQ(h.Eval(u"document.getElementById('box').scrollHeight"), "120");
  EXPECT_EQ(h.Eval(u"document.getElementById('box').scrollTop = 999; document.getElementById('box').scrollTop"),
            "70");
  EXPECT_EQ(h.Eval(u"document.getElementById('kid').getBoundingClientRect().top"), "-70");
  EXPECT_EQ(h.Eval(u"document.getElementById('in').offsetParent.id"), "pos");
  EXPECT_EQ(h.Eval(u"document.elementFromPoint(305, 205).id"), "in");
  EXPECT_EQ(h.Eval(u"document.elementFromPoint(315, 215).id"), "pos");
  EXPECT_EQ(h.Eval(u"document.elementFromPoint(50, 20).id"), "kid");
  EXPECT_EQ(h.Eval(u"document.body.offsetParent"), "null");
  EXPECT_TRUE(h.ScriptErrors().empty());
}

// Boxes that moved or resized in a pass get onmove and onresize on a later
// turn; a handler's style change is laid out at the next read only.
TEST(Layout, MovedAndResizedBoxesGetEventsAfterThePass) {
  browser_test::BrowserHarness h;
  h.Load(
      u"<html><body style='margin:0'><div id=a style='height:10px'></div>"
      u"<div id=b style='height:10px' onmove='log.push(\"move b \" + this.offsetTop)'></div>"
      u"<div id=c style='width:50px'>c</div></body></html>");
  h.Eval(u"var log = []; var a = document.getElementById('a'), c = document.getElementById('c');"
         u"c.attachEvent('onresize', function() { log.push('resize c ' + c.offsetWidth);"
         u" c.style.width = (c.offsetWidth + 5) + 'px'; });"
         u"a.offsetHeight");
  h.RunUntilIdle();
  EXPECT_EQ(h.Eval(u"log.join('|')"), "");  // the first pass moves nothing
  h.Eval(u"a.style.height = '30px'; c.style.width = '60px'; a.offsetHeight");
  EXPECT_EQ(h.Eval(u"log.join('|')"), "");  // not inside the pass
  h.RunUntilIdle();
  // c's handler widened it; that is laid out at the next read, which
  // reports one more resize on a later turn.
  EXPECT_EQ(h.Eval(u"log.join('|')"), "move b 30|resize c 60");
  EXPECT_EQ(h.Eval(u"c.offsetWidth"), "65");
  h.RunUntilIdle();
  EXPECT_EQ(h.Eval(u"log.join('|')"), "move b 30|resize c 60|resize c 65");
  EXPECT_TRUE(h.ScriptErrors().empty());
}

TEST(Layout, ScrollWritesFireOnscrollWhenTheOffsetMoves) {
  browser_test::BrowserHarness h;
  h.Load(
      u"<html><body style='margin:0'><div id=box style='overflow:auto;width:100px;height:50px'>"
      u"<div style='height:120px'></div></div></body></html>");
  h.Eval(u"var box = document.getElementById('box'), seen = [];"
         u"box.onscroll = function() { seen.push(box.scrollTop); box.scrollTop = box.scrollTop + 1; }");
  h.Eval(u"box.scrollTop = 30; box.scrollTop = 30; box.scrollTop = 500; box.scrollTop = 500");
  // The handler's own write moves the box without another event.
  EXPECT_EQ(h.Eval(u"seen.join()"), "30,30,70");
  EXPECT_EQ(h.Eval(u"box.scrollTop"), "70");
  EXPECT_TRUE(h.ScriptErrors().empty());
}

// scrollIntoView of a named anchor: an anchor with a box, and an empty one,
// which scrolls to where it stands in the flow (the top of what follows it,
// or the end of its parent when nothing follows).
TEST(Layout, EmptyAnchorsScrollToTheirPlaceInTheFlow) {
  struct Case {
    const char16_t* body;
    const char* top;
  } cases[] = {
      {u"<div style='height:1500px'></div><a name=x style='display:block;height:30px'></a>"
       u"<div style='height:1500px'></div>",
       "1500"},
      {u"<div style='height:1500px'></div><a name=x></a><div style='height:1500px'></div>", "1500"},
      {u"<div style='height:700px'></div><p style='margin:0'><a name=x></a><b>text</b></p>"
       u"<div style='height:1500px'></div>",
       "700"},
      {u"<div style='height:900px'></div><div><div style='height:40px'></div><a name=x></a></div>"
       u"<div style='height:1500px'></div>",
       "940"},
  };
  for (const Case& c : cases) {
    browser_test::BrowserHarness h;
    h.Load(std::u16string(u"<html><body style='margin:0'>") + c.body + u"</body></html>");
    SCOPED_TRACE(::testing::PrintToString(std::string(c.top)));
    EXPECT_EQ(h.Eval(u"document.anchors.item('x').scrollIntoView(true); document.documentElement.scrollTop"), c.top);
  }
}

}  // namespace layout_test

namespace layout_input_test {

using browser_test::BrowserHarness;

// Mouse messages as the server window hands them to the page.
class MouseInputTest : public ::testing::Test {
 protected:
  plat::testing::UseTestFont font_;
  void Load(const std::u16string& html) {
    h.Load(html);
    h.Eval(
        u"var log = []; function rec(e) { var t = e.srcElement; log.push(e.type + ':' + (t ? t.id : '') +"
        u" (e.type == 'mouseover' || e.type == 'mouseout' ? '<' + (e.fromElement ? e.fromElement.id : '-') +"
        u" '>' + (e.toElement ? e.toElement.id : '-') : '')); }"
        u"var names = ['mouseover','mouseout','mousedown','mouseup','click','dblclick','mousemove','contextmenu'];"
        u"for (var i = 0; i < names.length; ++i) document.attachEvent('on' + names[i], rec);");
  }
  void Send(UINT message, LONG x, LONG y, WPARAM keys = 0) { h.doc.MouseInput(message, x, y, x + 100, y + 50, keys); }
  std::string Log() {
    const std::string out = h.Eval(u"log.join(' ')");
    h.Eval(u"log = []");
    return out;
  }
  BrowserHarness h;
};

TEST_F(MouseInputTest, SyntheticClickGivesOverDownUpClickOnceEach) {
  Load(u"<html><body style='margin:0'><div id=a style='height:50px'><b id=b>bold</b></div>"
       u"<div id=c style='height:50px'></div></body></html>");
  Send(WM_LBUTTONDOWN, 5, 5, MK_LBUTTON);
  Send(WM_LBUTTONUP, 5, 5);
  EXPECT_EQ(Log(), "mouseover:b<->b mousedown:b mouseup:b click:b");
  // Moving within the element: only mousemove; out of it: out, then over.
  Send(WM_MOUSEMOVE, 6, 6);
  Send(WM_MOUSEMOVE, 5, 70);
  EXPECT_EQ(Log(), "mousemove:b mouseout:b<b>c mouseover:c<b>c mousemove:c");
  // Down on one element and up on another: no click.
  Send(WM_LBUTTONDOWN, 5, 70, MK_LBUTTON);
  Send(WM_LBUTTONUP, 5, 20);
  EXPECT_EQ(Log(), "mousedown:c mouseout:c<c>a mouseover:a<c>a mouseup:a");
  Send(WM_LBUTTONDBLCLK, 5, 20, MK_LBUTTON);
  Send(WM_RBUTTONUP, 5, 20);
  EXPECT_EQ(Log(), "dblclick:a mouseup:a contextmenu:a");
  Send(0x02A3, 0, 0);  // WM_MOUSELEAVE
  EXPECT_EQ(Log(), "mouseout:a<a>-");
  EXPECT_TRUE(h.ScriptErrors().empty());
}

TEST_F(MouseInputTest, EventCarriesPositionsButtonsAndKeys) {
  Load(u"<html><body style='margin:0'><div id=a style='margin-left:20px;border:3px solid;height:40px'></div>"
       u"</body></html>");
  h.Eval(u"var seen; document.getElementById('a').onmousedown = function() { var e = window.event;"
         u" seen = [e.clientX, e.clientY, e.offsetX, e.offsetY, e.screenX, e.screenY, e.button, e.ctrlKey,"
         u" e.shiftKey].join(','); }");
  Send(WM_LBUTTONDOWN, 30, 10, MK_LBUTTON | MK_SHIFT);
  EXPECT_EQ(h.Eval(u"seen"), "30,10,7,7,130,60,1,false,true");
}

TEST_F(MouseInputTest, DefaultActionsOfCheckBoxesRadioButtonsAndLinks) {
  Load(u"<html><body style='margin:0'>"
       u"<div><input id=cb type=checkbox style='width:10px;height:10px'></div>"
       u"<div><input id=r1 type=radio name=g checked style='width:10px;height:10px'></div>"
       u"<div><input id=r2 type=radio name=g style='width:10px;height:10px'></div>"
       u"<div><input id=no type=checkbox style='width:10px;height:10px' onclick='return false'></div>"
       u"<div style='height:20px'><a id=l href='javascript:window.went = 1'>go</a></div></body></html>");
  auto click = [&](LONG x, LONG y) {
    Send(WM_LBUTTONDOWN, x, y, MK_LBUTTON);
    Send(WM_LBUTTONUP, x, y);
  };
  const std::string cb = h.Eval(u"document.getElementById('cb').offsetTop");
  const std::string r2 = h.Eval(u"document.getElementById('r2').offsetTop");
  const std::string no = h.Eval(u"document.getElementById('no').offsetTop");
  const std::string link = h.Eval(u"document.getElementById('l').offsetTop");
  click(3, std::stol(cb) + 3);
  EXPECT_EQ(h.Eval(u"document.getElementById('cb').checked"), "true");
  click(3, std::stol(cb) + 3);
  EXPECT_EQ(h.Eval(u"document.getElementById('cb').checked"), "false");
  click(3, std::stol(r2) + 3);
  EXPECT_EQ(h.Eval(u"document.getElementById('r2').checked + ',' + document.getElementById('r1').checked"),
            "true,false");
  click(3, std::stol(no) + 3);  // a handler that returns false keeps the box as it is
  EXPECT_EQ(h.Eval(u"document.getElementById('no').checked"), "false");
  click(3, std::stol(link) + 3);
  EXPECT_EQ(h.Eval(u"window.went"), "1");
  EXPECT_TRUE(h.ScriptErrors().empty());
}

// An open list box takes the list keys: the highlight moves without a
// change, Return chooses it (one onchange) and closes the list, Escape
// closes it unchanged; a closed list box's Down chooses at once.
TEST_F(MouseInputTest, OpenListTakesReturnAndEscape) {
  Load(u"<html><body style='margin:0'><select id=s onchange='++changes'><option>a</option><option>b</option>"
       u"<option>c</option></select></body></html>");
  h.Eval(u"var changes = 0");
  auto state = [&] { return h.Eval(u"document.getElementById('s').selectedIndex + ',' + changes"); };
  auto open = [&] {
    Send(WM_LBUTTONDOWN, 5, 5, MK_LBUTTON);
    Send(WM_LBUTTONUP, 5, 5);
  };
  auto key = [&](WPARAM vk) { h.doc.KeyInput(WM_KEYDOWN, vk, 0); };
  open();
  key(VK_DOWN);
  key(VK_DOWN);
  EXPECT_EQ(state(), "0,0");
  key(VK_ESCAPE);
  EXPECT_EQ(state(), "0,0");
  key(VK_DOWN);  // closed
  EXPECT_EQ(state(), "1,1");
  open();
  key(VK_END);
  key(VK_UP);
  key(VK_DOWN);
  EXPECT_EQ(state(), "1,1");
  key(VK_RETURN);
  EXPECT_EQ(state(), "2,2");
  key(VK_UP);  // closed
  EXPECT_EQ(state(), "1,3");
  // Return on the option already chosen closes the list without a change.
  open();
  key(VK_RETURN);
  key(VK_HOME);
  EXPECT_EQ(state(), "0,4");
  EXPECT_TRUE(h.ScriptErrors().empty());
}

TEST_F(MouseInputTest, HoverRestylesThroughLitehtml) {
  Load(u"<html><head><style>#a { height: 20px } #a:hover { height: 80px }</style></head>"
       u"<body style='margin:0'><div id=a></div><div id=b></div></body></html>");
  EXPECT_EQ(h.Eval(u"document.getElementById('a').offsetHeight"), "20");
  Send(WM_MOUSEMOVE, 5, 5);
  EXPECT_EQ(h.Eval(u"document.getElementById('a').offsetHeight"), "80");
  Send(0x02A3, 0, 0);
  EXPECT_EQ(h.Eval(u"document.getElementById('a').offsetHeight"), "20");
}

TEST_F(MouseInputTest, WheelScrollsTheInnermostBoxThatCanMoveThreeLinesANotch) {
  Load(u"<html><body style='margin:0'><div id=box style='overflow:auto;height:50px;width:100px'>"
       u"<div style='height:130px'></div></div><div style='height:2000px'></div></body></html>");
  h.Eval(u"var scrolls = []; document.getElementById('box').onscroll = function() { scrolls.push('box'); };"
         u"window.onscroll = function() { scrolls.push('window'); }");
  const WPARAM down = static_cast<WPARAM>(static_cast<WORD>(-120)) << 16;
  Send(WM_MOUSEWHEEL, 10, 10, down);
  EXPECT_EQ(h.Eval(u"document.getElementById('box').scrollTop"), "48");
  Send(WM_MOUSEWHEEL, 10, 10, down);
  EXPECT_EQ(h.Eval(u"document.getElementById('box').scrollTop"), "80");  // clamped to 130 - 50
  // The box can move no further down: the document scrolls.
  Send(WM_MOUSEWHEEL, 10, 10, down);
  EXPECT_EQ(h.Eval(u"document.documentElement.scrollTop"), "48");
  // The point now lies below the scrolled-away box: up scrolls the document.
  Send(WM_MOUSEWHEEL, 10, 10, static_cast<WPARAM>(120) << 16);
  EXPECT_EQ(h.Eval(u"document.documentElement.scrollTop"), "0");
  Send(WM_MOUSEWHEEL, 10, 10, static_cast<WPARAM>(240) << 16);  // two notches up, over the box again
  EXPECT_EQ(h.Eval(u"document.getElementById('box').scrollTop"), "0");
  EXPECT_EQ(h.Eval(u"scrolls.join()"), "box,box,window,window,box");
}

TEST_F(MouseInputTest, CaptureSendsEventsToItsElementUntilReleased) {
  Load(u"<html><body style='margin:0'><div id=a style='height:30px'></div><div id=b style='height:30px'></div>"
       u"</body></html>");
  h.Eval(u"var a = document.getElementById('a'); a.onlosecapture = function() { log.push('lost:a'); };"
         u"a.setCapture()");
  Send(WM_LBUTTONDOWN, 5, 40, MK_LBUTTON);
  Send(WM_LBUTTONUP, 5, 40);
  EXPECT_EQ(Log(), "mouseover:a<->a mousedown:a mouseup:a click:a");
  h.Eval(u"document.getElementById('b').releaseCapture()");  // not the capture: nothing changes
  Send(WM_MOUSEMOVE, 5, 45);
  EXPECT_EQ(Log(), "mousemove:a");
  h.Eval(u"a.releaseCapture()");
  Send(WM_MOUSEMOVE, 5, 45);
  EXPECT_EQ(Log(), "lost:a mouseout:a<a>b mouseover:b<a>b mousemove:b");
}

}  // namespace layout_input_test

