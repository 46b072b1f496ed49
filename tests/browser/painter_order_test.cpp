// Behaviour painters around litehtml's walk: each z-order at its place
// (replace-all, replace-background and replace-content in place of the
// element's own drawing, above-flow and above-content right after the
// element's descendants, window-top last),
// the clip widened by rcExpand unless NOPHYSICALCLIP, NODC painters and
// empty boxes never drawn, GetPainterInfo asked again only after
// InvalidatePainterInfo, and a paint site's requests reaching the host.
#include "browser/harness.h"
#include "testing/dib.h"

#include <plat/painter.h>
#include <plat/testing/gdi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace painter_order_test {

using browser_test::Narrow;
using browser_test::SiteElementId;
using qorhs::testing::DibCanvas;

std::vector<std::string> g_log;

struct PainterSetup {
  LONG zOrder = HTMLPAINT_ZORDER_NONE;
  LONG flags = 0;
  RECT expand{0, 0, 0, 0};
  // What Draw fills green: its bounds' left half and 5 pixels left of
  // them, or with `reach` its bounds and 10 pixels right of them.
  bool reach = false;
};
std::map<std::string, PainterSetup> g_setup;  // by element id
std::map<std::string, IHTMLPaintSite*> g_paintSites;
std::function<void(const std::string&)> g_onDraw;  // run at the start of each Draw

std::string Text(const RECT& r) {
  return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
         std::to_string(r.bottom);
}

class LoggingPainter final : public IElementBehavior, public IHTMLPainter, public IHTMLPainterOverlay {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == IID_IElementBehavior) {
      *out = static_cast<IElementBehavior*>(this);
    } else if (riid == IID_IHTMLPainter) {
      *out = static_cast<IHTMLPainter*>(this);
    } else if (riid == IID_IHTMLPainterOverlay) {
      *out = static_cast<IHTMLPainterOverlay*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return static_cast<ULONG>(++refs_); }
  ULONG Release() override {
    const LONG left = --refs_;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }
  HRESULT Init(IElementBehaviorSite* site) override {
    id_ = SiteElementId(site);
    IHTMLPaintSite* paint = nullptr;
    if (SUCCEEDED(site->QueryInterface(IID_IHTMLPaintSite, reinterpret_cast<void**>(&paint)))) {
      paintSite_ = paint;
      g_paintSites[id_] = paint;
    }
    return S_OK;
  }
  HRESULT Notify(LONG, VARIANT*) override { return S_OK; }
  HRESULT Detach() override {
    if (paintSite_) paintSite_->Release();
    paintSite_ = nullptr;
    g_paintSites.erase(id_);
    return S_OK;
  }

  HRESULT Draw(RECT bounds, RECT update, LONG flags, HDC dc, void* object) override {
    if (g_onDraw) g_onDraw(id_);
    RECT clip{};
    GetClipBox(dc, &clip);
    g_log.push_back(id_ + " draw bounds=" + Text(bounds) + " update=" + Text(update) + " clip=" + Text(clip) +
                    " flags=" + std::to_string(flags) + (object ? " object" : ""));
    const PainterSetup& s = g_setup[id_];
    const RECT fill = s.reach ? RECT{bounds.left, bounds.top, bounds.right + 10, bounds.bottom}
                              : RECT{bounds.left - 5, bounds.top, (bounds.left + bounds.right) / 2, bounds.bottom};
    HBRUSH green = CreateSolidBrush(0x00FF00);
    FillRect(dc, &fill, green);
    DeleteObject(green);
    return S_OK;
  }
  HRESULT OnResize(SIZE) override { return S_OK; }
  HRESULT OnMove(RECT device) override {
    g_log.push_back(id_ + " move " + Text(device));
    return S_OK;
  }
  HRESULT GetPainterInfo(HTML_PAINTER_INFO* info) override {
    g_log.push_back(id_ + " info");
    const PainterSetup& s = g_setup[id_];
    *info = HTML_PAINTER_INFO{s.flags, s.zOrder, IID_NULL, s.expand};
    return S_OK;
  }
  // Hits only the element's left half (points in element coordinates).
  HRESULT HitTestPoint(POINT point, BOOL* hit, LONG* part) override {
    g_log.push_back(id_ + " hit " + std::to_string(point.x) + "," + std::to_string(point.y));
    *hit = point.x < 20;
    *part = 0;
    return S_OK;
  }

 private:
  ~LoggingPainter() {
    if (paintSite_) paintSite_->Release();
  }
  std::atomic<LONG> refs_{1};
  std::string id_;
  IHTMLPaintSite* paintSite_ = nullptr;
};

class PainterFactory final : public IElementBehaviorFactory, public IServiceProvider {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == IID_IElementBehaviorFactory) {
      *out = static_cast<IElementBehaviorFactory*>(this);
    } else if (riid == IID_IServiceProvider) {
      *out = static_cast<IServiceProvider*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }  // lives on the test's stack
  HRESULT QueryService(REFGUID service, REFIID riid, void** out) override {
    if (service != IID_IElementBehaviorFactory) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    return QueryInterface(riid, out);
  }
  HRESULT FindBehavior(const WCHAR* name, const WCHAR*, IElementBehaviorSite*, IElementBehavior** behavior) override {
    *behavior = nullptr;
    if (Narrow(name) != "Pnt") return E_NOINTERFACE;
    *behavior = new LoggingPainter();
    return S_OK;
  }
};

class PainterHost final : public browser_test::TestSite {
 public:
  IServiceProvider* CallerContext() override {
    factory.AddRef();
    return &factory;
  }
  void OnRepaint() override { ++repaints; }
  PainterFactory factory;
  int repaints = 0;
};

class PainterOrder : public ::testing::Test {
 protected:
  PainterOrder() : doc(&host) {}
  void SetUp() override {
    g_log.clear();
    g_setup.clear();
    g_paintSites.clear();
  }
  void TearDown() override {
    g_onDraw = nullptr;
    doc.Unload();
    g_paintSites.clear();
  }
  void Load(const std::u16string& html) { doc.LoadText(html, u"qor://test/page.htm"); }
  // The painters' log entries of one paint into a fresh white canvas.
  std::vector<std::string> Paint(DibCanvas& c, const RECT& update) {
    g_log.clear();
    doc.Paint(c.dc, POINT{0, 0}, update);
    return g_log;
  }

  plat::testing::UseTestFont font;
  PainterHost host;
  plat::browser::Document doc;
};

uint32_t Rgb(uint32_t pixel) { return pixel & 0xFFFFFFu; }

// Six painted divs, 40 x 20 at y = 10, 40, ... (with a 1 px top border
// giving each a 40 x 21 border box), red with black text; e first in the
// document but painted last (window-top); g is empty.
constexpr char16_t kPainted[] =
    u"<body style='margin:0; background:#ffffff'>"
    u"<div id=e style='behavior:url(#default#Pnt); position:absolute; left:100px; top:10px; width:40px;"
    u" height:20px; background:#ff0000'>EE</div>"
    u"<div id=a style='behavior:url(#default#Pnt); position:absolute; left:10px; top:10px; width:40px;"
    u" height:20px; background:#ff0000'>AA</div>"
    u"<div id=b style='behavior:url(#default#Pnt); position:absolute; left:10px; top:40px; width:40px;"
    u" height:20px; background:#ff0000'>BB</div>"
    u"<div id=c style='behavior:url(#default#Pnt); position:absolute; left:10px; top:70px; width:40px;"
    u" height:20px; background:#ff0000'>CC</div>"
    u"<div id=d style='behavior:url(#default#Pnt); position:absolute; left:100px; top:40px; width:40px;"
    u" height:20px; background:#ff0000'>DD</div>"
    u"<div id=f style='behavior:url(#default#Pnt); position:absolute; left:100px; top:70px; width:40px;"
    u" height:20px; background:#ff0000'>FF</div>"
    u"<div id=g style='behavior:url(#default#Pnt); position:absolute; left:160px; top:10px; width:0;"
    u" height:0'></div>"
    u"</body>";

TEST_F(PainterOrder, EachZOrderPaintsAtItsPlaceWithItsClip) {
  g_setup["a"] = {HTMLPAINT_ZORDER_REPLACE_ALL, 0, {0, 0, 0, 0}, false};
  g_setup["b"] = {HTMLPAINT_ZORDER_REPLACE_BACKGROUND, 0, {0, 0, 0, 0}, false};
  g_setup["c"] = {HTMLPAINT_ZORDER_REPLACE_CONTENT, 0, {0, 0, 0, 0}, false};
  g_setup["d"] = {HTMLPAINT_ZORDER_ABOVE_CONTENT, 0, {0, 0, 10, 0}, true};
  g_setup["e"] = {HTMLPAINT_ZORDER_WINDOW_TOP, HTMLPAINTER_NOPHYSICALCLIP, {0, 0, 0, 0}, false};
  g_setup["f"] = {HTMLPAINT_ZORDER_ABOVE_CONTENT, HTMLPAINTER_NODC, {0, 0, 0, 0}, false};
  g_setup["g"] = {HTMLPAINT_ZORDER_ABOVE_CONTENT, 0, {0, 0, 0, 0}, false};
  Load(kPainted);
  DibCanvas c(200, 100, 0xFFFFFFFFu);
  const std::vector<std::string> log = Paint(c, RECT{0, 0, 200, 100});
  const std::string update = " update=0,0,200,100";
  EXPECT_EQ(log, (std::vector<std::string>{
                     "e info", "a info", "a draw bounds=10,10,50,30" + update + " clip=10,10,50,30 flags=0",
                     "b info", "b draw bounds=10,40,50,60" + update + " clip=10,40,50,60 flags=0",
                     "c info", "c draw bounds=10,70,50,90" + update + " clip=10,70,50,90 flags=0",
                     "d info", "d draw bounds=100,40,140,60" + update + " clip=100,40,150,60 flags=0",
                     "f info", "g info",
                     "e draw bounds=100,10,140,30" + update + " clip=0,0,200,100 flags=0"}));
  // Replace-all: neither the background nor the text (right half white).
  EXPECT_EQ(Rgb(c.At(12, 20)), 0x00FF00u);
  EXPECT_EQ(Rgb(c.At(45, 20)), 0xFFFFFFu);
  EXPECT_EQ(Rgb(c.At(8, 20)), 0xFFFFFFu);  // the clip holds the overhang
  // Replace-background: no red, the text drawn (its second glyph at 18..24).
  EXPECT_EQ(Rgb(c.At(45, 50)), 0xFFFFFFu);
  EXPECT_EQ(Rgb(c.At(20, 48)), 0x000000u);
  // Replace-content: the red background, no text.
  EXPECT_EQ(Rgb(c.At(45, 80)), 0xFF0000u);
  EXPECT_EQ(Rgb(c.At(30, 78)), 0xFF0000u);
  // Above-content: over the element's text, and 10 px right of it through rcExpand.
  EXPECT_EQ(Rgb(c.At(104, 48)), 0x00FF00u);
  EXPECT_EQ(Rgb(c.At(145, 50)), 0x00FF00u);
  // Window-top without a physical clip: its overhang left of the element shows.
  EXPECT_EQ(Rgb(c.At(97, 20)), 0x00FF00u);
  // NODC: the element drawn as it is.
  EXPECT_EQ(Rgb(c.At(130, 80)), 0xFF0000u);

  // A second paint asks no painter information; InvalidatePainterInfo makes
  // the next ask again, and the request reaches the host as a repaint.
  DibCanvas again(200, 100, 0xFFFFFFFFu);
  std::vector<std::string> second = Paint(again, RECT{0, 0, 200, 100});
  EXPECT_EQ(std::count_if(second.begin(), second.end(), [](const std::string& s) { return s.find("info") != s.npos; }),
            0);
  const int before = host.repaints;
  ASSERT_TRUE(g_paintSites.count("b"));
  EXPECT_EQ(g_paintSites["b"]->InvalidatePainterInfo(), S_OK);
  EXPECT_EQ(g_paintSites["b"]->InvalidateRect(nullptr), S_OK);
  EXPECT_EQ(host.repaints, before + 2);
  g_setup["b"].zOrder = HTMLPAINT_ZORDER_ABOVE_CONTENT;
  DibCanvas third(200, 100, 0xFFFFFFFFu);
  std::vector<std::string> log3 = Paint(third, RECT{0, 0, 200, 100});
  EXPECT_EQ(std::count(log3.begin(), log3.end(), "b info"), 1);
  EXPECT_EQ(std::count(log3.begin(), log3.end(), "a info"), 0);
  // b now paints above its own red background and text.
  EXPECT_EQ(Rgb(third.At(45, 50)), 0xFF0000u);
}

TEST_F(PainterOrder, TheUpdateRectangleLimitsTheClip) {
  g_setup["a"] = {HTMLPAINT_ZORDER_ABOVE_FLOW, 0, {2, 2, 2, 2}, false};
  Load(u"<body style='margin:0'><div id=a style='behavior:url(#default#Pnt); position:absolute; left:10px;"
       u" top:10px; width:40px; height:20px'></div></body>");
  DibCanvas c(100, 60, 0xFFFFFFFFu);
  EXPECT_EQ(Paint(c, RECT{20, 0, 100, 60}),
            (std::vector<std::string>{"a info", "a draw bounds=10,10,50,30 update=20,0,100,60 clip=20,8,52,32 flags=0"}));
  // Outside the update rectangle nothing is painted.
  EXPECT_EQ(Rgb(c.At(15, 20)), 0xFFFFFFu);
  EXPECT_EQ(Rgb(c.At(22, 20)), 0x00FF00u);
}

TEST_F(PainterOrder, HitTestingAsksPaintersThatTestHitsAndWidensByTheirExpand) {
  g_setup["top"] = {HTMLPAINT_ZORDER_NONE, HTMLPAINTER_HITTEST, {0, 0, 0, 0}, false};
  g_setup["wide"] = {HTMLPAINT_ZORDER_NONE, 0, {0, 0, 10, 0}, false};
  Load(u"<body style='margin:0'>"
       u"<div id=under style='position:absolute; left:0; top:0; width:100px; height:100px'></div>"
       u"<div id=top style='behavior:url(#default#Pnt); position:absolute; left:10px; top:10px; width:40px;"
       u" height:20px'></div>"
       u"<div id=wide style='behavior:url(#default#Pnt); position:absolute; left:10px; top:60px; width:40px;"
       u" height:20px'></div></body>");
  auto idAt = [&](int x, int y) {
    const std::string code = "var e = document.elementFromPoint(" + std::to_string(x) + "," + std::to_string(y) +
                             "); e ? e.id : 'none'";
    VARIANT r;
    VariantInit(&r);
    std::string out = "?";
    if (SUCCEEDED(doc.Eval(std::u16string(code.begin(), code.end()), &r)) && r.vt == VT_BSTR)
      out = Narrow(std::u16string(r.bstrVal, SysStringLen(r.bstrVal)));
    VariantClear(&r);
    return out;
  };
  g_log.clear();
  // The painter takes its left half and passes the right half beneath
  // (topmost boxes are asked first).
  EXPECT_EQ(idAt(15, 15), "top");
  EXPECT_EQ(idAt(45, 15), "under");
  EXPECT_EQ(g_log, (std::vector<std::string>{"wide info", "top info", "top hit 5,5", "top hit 35,5"}));
  // rcExpand widens the element by 10 on the right; without HITTEST no ask.
  EXPECT_EQ(idAt(55, 65), "wide");
  EXPECT_EQ(idAt(62, 65), "under");
}

TEST_F(PainterOrder, APainterThatChangesThePageEndsThePaintersOfThatPaint) {
  for (const char* id : {"a", "b", "c", "d", "e", "f"})
    g_setup[id] = {HTMLPAINT_ZORDER_NONE, 0, {0, 0, 0, 0}, false};
  g_setup["d"].zOrder = HTMLPAINT_ZORDER_WINDOW_TOP;
  Load(kPainted);
  // a's Draw removes c from the page; the painters after it (b, c, f and
  // the window-top d) are not asked in this paint.
  g_onDraw = [this](const std::string& id) {
    if (id != "a") return;
    VARIANT r;
    VariantInit(&r);
    doc.Eval(u"var c = document.getElementById('c'); c.parentNode.removeChild(c); c = null;", &r);
    VariantClear(&r);
  };
  DibCanvas c(200, 100, 0xFFFFFFFFu);
  std::vector<std::string> draws;
  for (const std::string& line : Paint(c, RECT{0, 0, 200, 100}))
    if (line.find(" draw ") != std::string::npos) draws.push_back(line.substr(0, line.find(' ')));
  EXPECT_EQ(draws, (std::vector<std::string>{"e", "a"}));
  // The next paint lays the page out again and draws the rest.
  g_onDraw = nullptr;
  draws.clear();
  for (const std::string& line : Paint(c, RECT{0, 0, 200, 100}))
    if (line.find(" draw ") != std::string::npos) draws.push_back(line.substr(0, line.find(' ')));
  EXPECT_EQ(draws, (std::vector<std::string>{"e", "a", "b", "f", "d"}));
}

// An overlay painter hears where its element is, once per change: at the
// first paint and after its scrolling box scrolls; other painters never.
TEST_F(PainterOrder, OverlayPaintersHearTheirElementMoveWithScrolling) {
  g_setup["o"] = {HTMLPAINT_ZORDER_NONE, HTMLPAINTER_OVERLAY, {0, 0, 0, 0}, false};
  g_setup["p"] = {HTMLPAINT_ZORDER_NONE, 0, {0, 0, 0, 0}, false};
  Load(u"<body style='margin:0'><div id=box style='position:absolute; left:0; top:0; overflow:auto;"
       u" width:100px; height:60px'><div style='height:20px'></div>"
       u"<div id=o style='behavior:url(#default#Pnt); width:40px; height:20px'></div>"
       u"<div id=p style='behavior:url(#default#Pnt); width:40px; height:20px'></div>"
       u"<div style='height:300px'></div></div></body>");
  auto moves = [&] {
    DibCanvas c(200, 100, 0xFFFFFFFFu);
    std::vector<std::string> out;
    for (const std::string& line : Paint(c, RECT{0, 0, 200, 100}))
      if (line.find(" move ") != std::string::npos) out.push_back(line);
    return out;
  };
  EXPECT_EQ(moves(), (std::vector<std::string>{"o move 0,20,40,40"}));
  EXPECT_TRUE(moves().empty());
  VARIANT r;
  VariantInit(&r);
  ASSERT_EQ(doc.Eval(u"document.getElementById('box').scrollTop = 15; 0", &r), S_OK);
  VariantClear(&r);
  EXPECT_EQ(moves(), (std::vector<std::string>{"o move 0,5,40,25"}));
  EXPECT_TRUE(moves().empty());
}

TEST_F(PainterOrder, AbovePaintersRunRightAfterTheirElementsDescendants) {
  g_setup["p"] = {HTMLPAINT_ZORDER_ABOVE_CONTENT, 0, {0, 0, 0, 0}, true};
  g_setup["q"] = {HTMLPAINT_ZORDER_ABOVE_FLOW, 0, {0, 0, 0, 0}, true};
  g_setup["child"] = {HTMLPAINT_ZORDER_NONE, 0, {0, 0, 0, 0}, false};
  // p in the flow holds child; q opens a stacking context of its own; a
  // later positioned box lies over both painters' areas.
  Load(u"<body style='margin:0; background:#ffffff'>"
       u"<div id=p style='behavior:url(#default#Pnt); width:40px; height:20px'>"
       u"<div id=child style='behavior:url(#default#Pnt); width:20px; height:10px'></div></div>"
       u"<div id=q style='behavior:url(#default#Pnt); position:absolute; left:100px; top:0; width:40px;"
       u" height:20px'><div id=inq style='position:relative; height:10px'>QQ</div></div>"
       u"<div id=after style='position:absolute; left:30px; top:0; width:100px;"
       u" height:20px; z-index:1; background:#ff0000'></div></body>");
  DibCanvas c(200, 40, 0xFFFFFFFFu);
  std::vector<std::string> draws;
  for (const std::string& line : Paint(c, RECT{0, 0, 200, 40}))
    if (line.find(" draw ") != std::string::npos) draws.push_back(line.substr(0, line.find(' ')));
  EXPECT_EQ(draws, (std::vector<std::string>{"child", "p", "q"}));
  // The later box covers what p and q painted beneath it (before, both
  // painted over it after the whole walk).
  EXPECT_EQ(Rgb(c.At(35, 5)), 0xFF0000u);
  EXPECT_EQ(Rgb(c.At(120, 5)), 0xFF0000u);
  EXPECT_EQ(Rgb(c.At(25, 5)), 0x00FF00u);
  EXPECT_EQ(Rgb(c.At(135, 5)), 0x00FF00u);
}

// The dark pixels of a rectangle (text drawn black on light fills).
int DarkPixels(DibCanvas& c, int left, int top, int right, int bottom) {
  int n = 0;
  for (int y = top; y < bottom; ++y)
    for (int x = left; x < right; ++x) {
      const uint32_t p = Rgb(c.At(x, y));
      n += ((p & 0xFF) < 0x40 && ((p >> 8) & 0xFF) < 0x40 && ((p >> 16) & 0xFF) < 0x40) ? 1 : 0;
    }
  return n;
}

TEST_F(PainterOrder, ReplacingPaintersHideOnlyTheElementsOwnText) {
  struct Case {
    LONG zOrder;
    const char16_t* content;
    bool textShows;
  };
  const Case cases[] = {
      {HTMLPAINT_ZORDER_REPLACE_ALL, u"AA", false},
      {HTMLPAINT_ZORDER_REPLACE_CONTENT, u"AA", false},
      {HTMLPAINT_ZORDER_REPLACE_ALL, u"<div>BB</div>", true},
      {HTMLPAINT_ZORDER_REPLACE_ALL, u"<span>BB</span>", true},
      {HTMLPAINT_ZORDER_REPLACE_ALL, u"<p style='margin:0'>BB</p>", true},
      {HTMLPAINT_ZORDER_REPLACE_CONTENT, u"<b>BB</b>", true},
      {HTMLPAINT_ZORDER_REPLACE_ALL, u"<table><tr><td>BB</td></tr></table>", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(Narrow(k.content));
    g_setup["a"] = {k.zOrder, 0, {0, 0, 0, 0}, false};
    Load(std::u16string(u"<body style='margin:0; background:#ffffff'><div id=a style='behavior:url(#default#Pnt);"
                        u" position:absolute; left:10px; top:10px; width:100px; height:40px'>") +
         k.content + u"</div></body>");
    DibCanvas c(200, 60, 0xFFFFFFFFu);
    Paint(c, RECT{0, 0, 200, 60});
    EXPECT_EQ(DarkPixels(c, 10, 10, 110, 50) > 0, k.textShows);
    doc.Unload();
  }
}

}  // namespace painter_order_test
