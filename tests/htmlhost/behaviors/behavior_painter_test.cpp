// The behaviour painter over a recording element and site: painter
// information, the drawing pass and its common properties, the colour fill,
// rounded rectangle, scroll bar and meter painters (checked by pixel in a
// DIB), the resize rule and the blink list.
#include "htmlhost/behaviors/behavior_painter.h"

#include <gtest/gtest.h>
#include <plat/testing/clock.h>
#include <plat/heap.h>
#include <plat/user.h>

#include <fstream>
#include <string>
#include <vector>

#include "browser/fakes/html_fakes.h"
#include "core/timer.h"
#include "testing/dib.h"
#include "testing/test_dir.h"
#include "ui/container_record.h"
#include "ui/window_records.h"
#include "ui/window_state.h"
#include "ui/skin/skin.h"
#include "ui/skin/skin_pictures.h"
#include "tests/htmlhost/script_fakes.h"

namespace behavior_painter_test {

using browser_fakes::FakeHtmlDocument;
using browser_fakes::FakeHtmlElement;
using qorhs::testing::DibCanvas;
using script_fakes::FakeBehaviorSite;

// Pixels read as 0xAARRGGBB, so a comparison with one of these constants checks the alpha byte
// too. Where the drawing under test does not promise an opaque alpha, the tests mask with 0xFFFFFF
// before they compare.
constexpr uint32_t kWhite = 0xFFFFFFFFu;
constexpr uint32_t kRed = 0xFFFF0000u;
constexpr uint32_t kGreen = 0xFF00FF00u;
constexpr uint32_t kBlue = 0xFF0000FFu;

// The element face a site hands a behaviour, over a recording element.
class HtmlElementFace final : public IHTMLElement {
 public:
  // The face takes its own reference on the recording element and gives it back in its destructor,
  // so the element outlives the face whatever order the holders let go in.
  explicit HtmlElementFace(FakeHtmlElement* element) : element_(element) { element_->AddRef(); }
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    // Only this interface is answered by the face itself. A query for another one, IUnknown
    // included, goes to the recording element, and a pointer gained that way is counted on the
    // element and not in refs_.
    if (riid == IID_IHTMLElement) {
      *out = static_cast<IHTMLElement*>(this);
      AddRef();
      return S_OK;
    }
    return element_->QueryInterface(riid, out);
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The count is copied before the delete, because refs_ is gone with the object and the return
    // value still needs it.
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT GetTypeInfoCount(UINT* c) override { return element_->GetTypeInfoCount(c); }
  HRESULT GetTypeInfo(UINT i, LCID l, ITypeInfo** t) override { return element_->GetTypeInfo(i, l, t); }
  HRESULT GetIDsOfNames(REFIID r, LPOLESTR* n, UINT c, LCID l, DISPID* ids) override {
    return element_->GetIDsOfNames(r, n, c, l, ids);
  }
  HRESULT Invoke(DISPID id, REFIID r, LCID l, WORD f, DISPPARAMS* p, VARIANT* v, EXCEPINFO* e, UINT* a) override {
    return element_->Invoke(id, r, l, f, p, v, e, a);
  }

 private:
  // Private, so a face can end only through Release and cannot be placed on the stack or deleted
  // by hand.
  ~HtmlElementFace() { element_->Release(); }
  FakeHtmlElement* element_;
  // Starts at 1: whoever writes new owns that reference and must release it, as TearDown does.
  ULONG refs_ = 1;
};

// The objects build on each other: the document makes the element, the face wraps the element, the
// site hands out the face, and painters are made over the site. Nothing is painted until a test
// calls Paint or Draw, so attributes and styles set before the first draw are what that draw
// reads.
class PainterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    document_ = new FakeHtmlDocument();
    element_ = document_->MakeElement(u"DIV");
    face_ = new HtmlElementFace(element_);
    // The site is given the face rather than the element, so a painter that asks the site for its
    // element works through a separate COM object, not through the recording element directly.
    site_ = new FakeBehaviorSite(static_cast<IUnknown*>(face_));
  }
  void TearDown() override {
    // Painters go first because they were built over the site, then the objects go in the reverse
    // order of SetUp. A test that releases its painters early must empty painters_, or they are
    // released twice here.
    for (CQORBehaviorPainter* p : painters_) p->Release();
    site_->Release();
    face_->Release();
    element_->Release();
    document_->Close();
    document_->Release();
  }
  // Finds the type by its behaviour name and makes a painter with the fixture's site in both
  // roles, as behaviour site and as paint site. The variant is the part after the type name: "big"
  // makes the painter read "-qor-big-label" instead of "-qor-label".
  CQORBehaviorPainter* Make(const char* typeName, const std::string& variant = "") {
    const BehaviorTypeInfo* type = FindBehaviorType(typeName, true);
    EXPECT_NE(type, nullptr) << typeName;
    auto* p = new CQORBehaviorPainter(*type, variant, site_, static_cast<IHTMLPaintSite*>(site_));
    // The vector takes over the reference that new created, so tests use the returned pointer
    // without releasing it.
    painters_.push_back(p);
    return p;
  }
  // Sets an attribute of the element itself; Style below sets a property of its current style. The
  // painter is not told of either change, so a value it has already read stays in use until
  // SetStylesDirty.
  void Attribute(const char16_t* name, const char16_t* text) {
    VARIANT v;
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(text);
    element_->SetAttribute(name, v);
    // Frees the BSTR allocated above, which this helper owns.
    VariantClear(&v);
  }
  // Writes into the current style object, where the tests put the "-qor-" properties. A variant
  // stands in the middle of the name, as in "-qor-thin-width".
  void Style(const char16_t* name, const char16_t* text) { element_->CurrentStyle()->SetText(name, text); }
  // Paints the element at bounds (the update rectangle the same).
  static void Paint(CQORBehaviorPainter* p, DibCanvas* canvas, RECT bounds) {
    // The bounds are in canvas pixels with right and bottom excluded. With the update rectangle
    // equal to the bounds the whole element is drawn; tests of partial drawing call Draw
    // themselves.
    EXPECT_EQ(p->Draw(bounds, bounds, 0, canvas->dc, nullptr), S_OK);
  }
  // Counts entries equal to the whole text, so "InvalidateRect(all)" does not count an
  // invalidation logged with other text.
  static int Count(const std::vector<std::string>& log, const std::string& entry) {
    int n = 0;
    for (const std::string& e : log) n += e == entry ? 1 : 0;
    return n;
  }
  // Compares the four bytes of a pixel one by one, alpha included. With tolerance 2, 0x7E and 0x80
  // are near and 0x7D and 0x80 are not.
  static bool Near(uint32_t pixel, uint32_t want, int tolerance) {
    for (int shift = 0; shift < 32; shift += 8) {
      const int a = static_cast<int>((pixel >> shift) & 0xFF), b = static_cast<int>((want >> shift) & 0xFF);
      if (std::abs(a - b) > tolerance) return false;
    }
    return true;
  }

  FakeHtmlDocument* document_ = nullptr;
  FakeHtmlElement* element_ = nullptr;
  HtmlElementFace* face_ = nullptr;
  FakeBehaviorSite* site_ = nullptr;
  // Holds one reference per painter that Make created or a test pushed, until TearDown releases
  // them.
  std::vector<CQORBehaviorPainter*> painters_;
};

// The flags and the z-order must come straight from the type's table entry. No draw happens here,
// so this is the information a painter gives before it has read a style.
TEST_F(PainterTest, PainterInfoPerType) {
  for (const char* name : {"QORBkColor", "QORText", "QORButton", "QORRoundRect", "QORAudioMeter", "QORAudioScope",
                           "QORImage", "QORProgress", "QORScrollBar"}) {
    const BehaviorTypeInfo* type = FindBehaviorType(name, true);
    ASSERT_NE(type, nullptr);
    CQORBehaviorPainter* p = Make(name);
    HTML_PAINTER_INFO info;
    // Fills the structure with a non-zero pattern, so a field that GetPainterInfo leaves unwritten
    // fails its check instead of passing as a zero.
    std::memset(&info, 0x5A, sizeof info);
    ASSERT_EQ(p->GetPainterInfo(&info), S_OK);
    EXPECT_EQ(info.lFlags, type->painterFlags) << name;
    EXPECT_EQ(info.lZOrder, type->zOrder) << name;
    EXPECT_EQ(info.iidDrawObject, IID{}) << name;
    // The scroll bar reaches beyond its element by its own width less the
    // system's, plus 3.
    const LONG right = std::string(name) == "QORScrollBar" ? 4 : 0;
    EXPECT_EQ(info.rcExpand.left, 0) << name;
    EXPECT_EQ(info.rcExpand.top, 0) << name;
    // The 4 is 1 + 3: before any style is read, the bar counts as one pixel wider than the
    // system's.
    EXPECT_EQ(info.rcExpand.right, right) << name;
    EXPECT_EQ(info.rcExpand.bottom, 0) << name;
  }
  // A null structure is accepted and still answers S_OK.
  EXPECT_EQ(Make("QORBkColor")->GetPainterInfo(nullptr), S_OK);
}

// The four numbers are left, top, right and bottom, so the 10 in third place widens the right side
// alone. The value counts although no draw has come before GetPainterInfo.
TEST_F(PainterTest, ExpandAreaWidensTheRightSide) {
  Attribute(u"QORBehaviorExpandArea", u"0,0,10,0");
  HTML_PAINTER_INFO info{};
  ASSERT_EQ(Make("QORBkColor")->GetPainterInfo(&info), S_OK);
  EXPECT_EQ(info.rcExpand.left, 0);
  EXPECT_EQ(info.rcExpand.top, 0);
  EXPECT_EQ(info.rcExpand.right, 10);
  EXPECT_EQ(info.rcExpand.bottom, 0);
}

// An empty draw must leave the painter as if it had not been drawn, so that the first draw with a
// real size still reads the styles. Draw answers S_OK all the same, which Paint checks.
TEST_F(PainterTest, ZeroSizeElementsAreNeitherPaintedNorRead) {
  Style(u"-qor-color", u"#FF0000");
  CQORBehaviorPainter* p = Make("QORBkColor");
  DibCanvas canvas(60, 40, kWhite);
  // Cleared after the painter is made, so the list holds only what the draws ask of the element.
  element_->calls.clear();
  // No width, no height, and a right edge left of the left edge (0 against 10): a negative width
  // is treated like an empty one.
  for (RECT bounds : {RECT{10, 5, 10, 25}, RECT{10, 5, 50, 5}, RECT{10, 5, 0, 25}}) {
    Paint(p, &canvas, bounds);
    EXPECT_FALSE(p->Painted());
    EXPECT_FALSE(p->CommonStylesRead());
  }
  for (const std::string& call : element_->calls) EXPECT_EQ(call.find("getAttribute"), 0u + std::string::npos) << call;
  for (int i = 0; i < 60 * 40; ++i) ASSERT_EQ(canvas.bits[i], kWhite);
}

// DrawEnabled=false stops the pixels, not the pass: the draw counts as painted and the common
// properties are read, so the disabled state and the empty text are up to date afterwards.
TEST_F(PainterTest, DrawDisabledPaintsNothingButAppliesCommonStyles) {
  Style(u"-qor-color", u"#FF0000");
  Attribute(u"DrawEnabled", u"false");
  Attribute(u"QORDisabled", u"true");
  Attribute(u"EmptyText", u"nada");
  CQORBehaviorPainter* p = Make("QORBkColor");
  // The forced state 2 must survive beside the disabled bit: 0x10000000 and 2 give the 0x10000002
  // checked below.
  p->SetForcedState(2);
  DibCanvas canvas(60, 40, kWhite);
  Paint(p, &canvas, RECT{10, 5, 50, 25});
  EXPECT_TRUE(p->Painted());
  EXPECT_FALSE(p->DrawEnabled());
  EXPECT_TRUE(p->Disabled());
  EXPECT_EQ(p->MouseState(), 0x10000002u) << "disabled bit and the forced state";
  EXPECT_EQ(p->EmptyText(), "nada");
  for (int i = 0; i < 60 * 40; ++i) ASSERT_EQ(canvas.bits[i], kWhite);
  // Both start with values that differ from the expected ones, so the checks show that the hit
  // test writes them.
  BOOL hit = TRUE;
  LONG part = 7;
  EXPECT_EQ(p->HitTestPoint(POINT{1, 1}, &hit, &part), S_OK);
  EXPECT_FALSE(hit) << "a disabled element reports no hit";
  EXPECT_EQ(part, 0);
}

// The box runs from 10, 5 to 50, 25 with right and bottom excluded: column 49 and row 24 are the
// last red ones, column 50 and row 25 stay white.
TEST_F(PainterTest, SolidFillCoversTheElementBoxOnly) {
  Style(u"-qor-color", u"#FF0000");
  CQORBehaviorPainter* p = Make("QORBkColor");
  DibCanvas canvas(60, 40, kWhite);
  Paint(p, &canvas, RECT{10, 5, 50, 25});
  EXPECT_EQ(canvas.At(10, 5), kRed);
  EXPECT_EQ(canvas.At(49, 24), kRed);
  EXPECT_EQ(canvas.At(9, 5), kWhite);
  EXPECT_EQ(canvas.At(50, 24), kWhite);
  EXPECT_EQ(canvas.At(10, 25), kWhite);
  EXPECT_EQ(canvas.At(10, 4), kWhite);
  // Draw may move the viewport origin to paint in element coordinates. If it did not put the
  // origin back, whatever the caller drew next into the same DC would be displaced.
  POINT origin{};
  GetViewportOrgEx(canvas.dc, &origin);
  EXPECT_EQ(origin.x, 0) << "the caller's origin is given back";
  EXPECT_EQ(origin.y, 0);
}

// The box covers columns 10 to 49 and rows 5 to 34. With a radius of 12 its outermost corner pixel
// stays open, and so does 48, 33, one pixel in from the opposite corner.
TEST_F(PainterTest, RoundedFillLeavesItsCornersOpen) {
  Style(u"-qor-color", u"#FF0000");
  Style(u"-qor-corners", u"12,12,12,12");
  CQORBehaviorPainter* p = Make("QORBkColor");
  DibCanvas canvas(60, 40, kWhite);
  Paint(p, &canvas, RECT{10, 5, 50, 35});
  EXPECT_EQ(canvas.At(10, 5), kWhite);
  EXPECT_EQ(canvas.At(48, 33), kWhite);
  EXPECT_EQ(canvas.At(30, 20), kRed);
  EXPECT_EQ(canvas.At(30, 6), kRed) << "the middle of the top edge";
}

// The colours run from black to white, so the low byte alone tells how far the gradient has come:
// under 0x20 near the start and over 0xE0 near the end. The check across the other direction shows
// that it runs one way only.
TEST_F(PainterTest, GradientRunsAcrossOrDownWhenVertical) {
  Style(u"-qor-color", u"#000000");
  Style(u"-qor-color2", u"#FFFFFF");
  {
    CQORBehaviorPainter* p = Make("QORBkColor");
    DibCanvas canvas(60, 40, kBlue);
    Paint(p, &canvas, RECT{0, 0, 60, 40});
    const uint32_t left = canvas.At(1, 20), right = canvas.At(58, 20);
    EXPECT_LT(left & 0xFF, 0x20u);
    EXPECT_GT(right & 0xFF, 0xE0u);
    EXPECT_TRUE(Near(canvas.At(30, 1), canvas.At(30, 38), 2)) << "the same down a column";
  }
  Style(u"-qor-direction", u"vertical");
  // A new painter is made because the first one has already read its styles and would keep the old
  // direction.
  CQORBehaviorPainter* p = Make("QORBkColor");
  DibCanvas canvas(60, 40, kBlue);
  Paint(p, &canvas, RECT{0, 0, 60, 40});
  EXPECT_LT(canvas.At(30, 1) & 0xFF, 0x20u);
  EXPECT_GT(canvas.At(30, 38) & 0xFF, 0xE0u);
  EXPECT_TRUE(Near(canvas.At(1, 20), canvas.At(58, 20), 2)) << "the same along a row";
}

// The label sits on the frame's top line: the frame starts half a label height down and its line
// is interrupted where the text stands.
TEST_F(PainterTest, RoundRectWithALabelDrawsItsFrameLower) {
  Attribute(u"RoundRectBkColor", u"#00FF00");
  Attribute(u"RoundRectLineColor", u"#0000FF");
  Attribute(u"RoundRectLineWidth", u"1");
  Attribute(u"RoundRectLabel", u"Grupo");
  Attribute(u"RoundRectLabelFontColor", u"#FF0000");
  Attribute(u"RoundRectLabelFontSize", u"12");
  CQORBehaviorPainter* p = Make("QORRoundRect");
  DibCanvas canvas(120, 60, kWhite);
  Paint(p, &canvas, RECT{0, 0, 120, 60});
  // The frame's top line runs at half the label's height; above it the
  // element stays unpainted, below it the background fills.
  int top = -1;
  // Column 100 lies right of the label, so the first pixel there that is not white belongs to the
  // frame and not to a letter.
  for (int y = 0; y < 60 && top < 0; ++y) {
    if (canvas.At(100, y) != kWhite) top = y;
  }
  EXPECT_GT(top, 2) << "the frame moved down by half the label height";
  EXPECT_LT(top, 15);
  EXPECT_EQ(canvas.At(100, 40), kGreen);
  bool labelInk = false;
  // The frame line lies at half the label's height, so twice that row, plus a small margin,
  // reaches the bottom of the text.
  for (int y = 0; y < 2 * top + 2; ++y) {
    for (int x = 0; x < 80; ++x) {
      const uint32_t px = canvas.At(x, y);
      // Strong red with little blue: white paper has strong red too but fails on its blue, and the
      // green fill and the blue line fail on their red.
      labelInk = labelInk || ((px & 0x00FF0000u) > 0x00800000u && (px & 0xFFu) < 0x80u);
    }
  }
  EXPECT_TRUE(labelInk) << "the label is drawn in its colour";
  // The frame's top line does not run through the label.
  int blueOnTopLine = 0;
  for (int x = 0; x < 120; ++x) blueOnTopLine += canvas.At(x, top) == kBlue ? 1 : 0;
  // Of 120 columns at least 11 must not be line, which is the gap for the label, and at least 11
  // must be, so the row found really is the frame's line.
  EXPECT_LT(blueOnTopLine, 110);
  EXPECT_GT(blueOnTopLine, 10);
}

// The mask's digits go to the corners in order and act as divisors of the radius: with radius 8,
// "1020" gives 8/1 = 8, then 0, 8/2 = 4 and 0. The colours checked are those used when the element
// names none.
TEST_F(PainterTest, BadgeCornerMask1020GivesRZeroHalfZero) {
  Attribute(u"BadgeRoundedCorners", u"8");
  Attribute(u"BadgeRoundedCornersMask", u"1020");
  CQORBehaviorPainter* p = Make("QORBkColor");
  DibCanvas canvas(10, 10, kWhite);
  Paint(p, &canvas, RECT{0, 0, 10, 10});
  const CQORBehaviorPainter::Badge& b = p->BadgeFields();
  EXPECT_EQ(b.radius, 8);
  EXPECT_EQ(b.corners[0], 8);
  EXPECT_EQ(b.corners[1], 0);
  EXPECT_EQ(b.corners[2], 4);
  EXPECT_EQ(b.corners[3], 0);
  EXPECT_EQ(b.backColor, 0xFFFF0000u);
  EXPECT_EQ(b.foreColor, 0xFFE0E0E0u);
  int corners[4] = {9, 9, 9, 9};
  // A character that is not a digit is passed over and takes no corner: with radius 12, "3x4"
  // gives 12/3 = 4 and 12/4 = 3 to the first two, and the others keep what the caller put in.
  ParseBadgeCornerMask("3x4", 12, corners);
  EXPECT_EQ(corners[0], 4);
  EXPECT_EQ(corners[1], 3);
  EXPECT_EQ(corners[2], 9) << "a mask of two digits sets two corners";
}

// An element that sizes itself causes resizes of its own. SkipResizes(1) lets the next one pass
// without effect, and only the one after it releases the cache and asks for a repaint.
TEST_F(PainterTest, SecondResizeAfterOneAutosizeStepReleasesTheCache) {
  CQORBehaviorPainter* p = Make("QORRoundRect");
  DibCanvas canvas(20, 20, kWhite);
  Paint(p, &canvas, RECT{0, 0, 20, 20});
  EXPECT_FALSE(p->StylesChanged());
  p->SkipResizes(1);
  // Remembers the length of the log, so that invalidations from before the resizes are left out of
  // the count.
  const size_t before = site_->Log().size();
  EXPECT_EQ(p->OnResize(SIZE{30, 20}), S_OK);
  EXPECT_EQ(p->CacheReleases(), 0);
  EXPECT_FALSE(p->StylesChanged());
  EXPECT_EQ(p->OnResize(SIZE{40, 20}), S_OK);
  EXPECT_EQ(p->CacheReleases(), 1);
  EXPECT_TRUE(p->StylesChanged()) << "a rounded rectangle reads its sizes again";
  // Taken once into a local, so that both iterators below belong to the same vector. The stretch
  // covers both resizes, so a count of 1 also shows that the skipped one invalidated nothing.
  const std::vector<std::string> log = site_->Log();
  EXPECT_EQ(Count(std::vector<std::string>(log.begin() + static_cast<long>(before), log.end()),
                  "InvalidateRect(all)"),
            1);
}

// After the first draw the common styles are kept, and a changed attribute has no effect until
// SetStylesDirty. That call drops the cache and the painted state, and the next draw reads the
// styles afresh.
TEST_F(PainterTest, StylesDirtyRereadsCommonStylesAndInvalidates) {
  Attribute(u"EmptyText", u"um");
  CQORBehaviorPainter* p = Make("QORBkColor");
  DibCanvas canvas(10, 10, kWhite);
  Paint(p, &canvas, RECT{0, 0, 10, 10});
  EXPECT_EQ(p->EmptyText(), "um");
  Attribute(u"EmptyText", u"dois");
  Paint(p, &canvas, RECT{0, 0, 10, 10});
  EXPECT_EQ(p->EmptyText(), "um") << "read once per dirty cycle";
  // With true as the second argument the call also asks the site for a full repaint. The other
  // tests pass false and draw again themselves.
  p->SetStylesDirty(1, true);
  EXPECT_FALSE(p->Painted());
  EXPECT_EQ(p->CacheReleases(), 1);
  EXPECT_EQ(Count(site_->Log(), "InvalidateRect(all)"), 1);
  Paint(p, &canvas, RECT{0, 0, 10, 10});
  EXPECT_EQ(p->EmptyText(), "dois");
}

// The windows here only have to exist. Blink messages are taken from the queue by the test and are
// not dispatched to this procedure.
LRESULT PainterTestWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  return DefWindowProcA(hwnd, msg, wp, lp);
}

// Reading blink=true a second time must not enter the painter in the blink list again. A second
// entry would show as two messages in the same run of ticks, and would hold a second reference to
// the painter.
TEST_F(PainterTest, BlinkSetTwiceKeepsOneListEntry) {
  // Must live for the whole test: it stands in for the real clock, so the result does not depend
  // on how fast the loop runs.
  plat::testing::VirtualClock clock;
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = PainterTestWindowProc;
  wc.lpszClassName = "PainterTestBlinkOwner";
  RegisterClassExA(&wc);
  HWND owner = CreateWindowExA(0, "PainterTestBlinkOwner", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr,
                               nullptr);
  ASSERT_NE(owner, nullptr);
  Attribute(u"blink", u"true");
  CQORBehaviorPainter* p = Make("QORBkColor");
  // The window must be set before the first draw reads the blink attribute, since the blink
  // messages are posted to it.
  p->SetWindow(owner);
  DibCanvas canvas(10, 10, kWhite);
  Paint(p, &canvas, RECT{0, 0, 10, 10});
  // Makes the next draw read blink=true again, which is the second setting that the test is about.
  p->SetStylesDirty(1, false);
  Paint(p, &canvas, RECT{0, 0, 10, 10});
  EXPECT_TRUE(p->Blink());
  int messages = 0;
  // 41 ticks are enough for one message from a list entry and not enough for two, so the number of
  // messages equals the number of entries.
  for (int tick = 0; tick < 41; ++tick) {
    QORTimerTick();
    MSG m;
    while (PeekMessageA(&m, owner, CMsgQORBlink(), CMsgQORBlink(), PM_REMOVE)) {
      EXPECT_EQ(m.lParam, reinterpret_cast<LPARAM>(p));
      // The reference was taken for the message when it was posted. Whoever removes a blink
      // message from the queue must release it, or the painter stays alive.
      p->Release();  // each message holds a reference
      ++messages;
    }
  }
  EXPECT_EQ(messages, 1) << "one list entry";
  // Off again: the entry and its reference go, the phase is shown again.
  Attribute(u"blink", u"false");
  // Puts the painter into the hidden half of the blink before blinking is turned off, the state in
  // which an element could otherwise stay invisible.
  p->SetBlinkPhase(true);
  p->SetStylesDirty(1, false);
  Paint(p, &canvas, RECT{0, 0, 10, 10});
  EXPECT_FALSE(p->Blink());
  for (int tick = 0; tick < 41; ++tick) QORTimerTick();
  MSG m;
  EXPECT_FALSE(PeekMessageA(&m, owner, CMsgQORBlink(), CMsgQORBlink(), PM_REMOVE));
  DestroyWindow(owner);
  UnregisterClassA("PainterTestBlinkOwner", nullptr);
}

// With the phase set, the draw leaves out the type's own painting. Changing the phase takes effect
// on the next draw and needs no SetStylesDirty.
TEST_F(PainterTest, BlinkPhaseHidesTheTypePainter) {
  Style(u"-qor-color", u"#FF0000");
  CQORBehaviorPainter* p = Make("QORBkColor");
  p->SetBlinkPhase(true);
  DibCanvas canvas(10, 10, kWhite);
  Paint(p, &canvas, RECT{0, 0, 10, 10});
  EXPECT_EQ(canvas.At(5, 5), kWhite);
  p->SetBlinkPhase(false);
  Paint(p, &canvas, RECT{0, 0, 10, 10});
  EXPECT_EQ(canvas.At(5, 5), kRed);
}

// A thumb in proportion would be 100 * 100 / 100000 = 0.1 pixel high, so the lower limit of 10
// pixels applies. The bar is 8 wide and stands at the right edge of a box 60 wide, in columns 52
// to 59: column 56 is inside it and column 51 just outside.
TEST_F(PainterTest, LongDocumentGetsATenPixelThumb) {
  Style(u"-qor-width", u"8");
  Style(u"-qor-color-scroll-back", u"#0000FF");
  Style(u"-qor-color-scroll-thumb", u"#FF0000 #00FF00");
  element_->SetLong(u"clientHeight", 100);
  element_->SetLong(u"scrollHeight", 100000);
  element_->SetLong(u"scrollTop", 0);
  CQORBehaviorPainter* p = Make("QORScrollBar");
  DibCanvas canvas(60, 100, kWhite);
  Paint(p, &canvas, RECT{0, 0, 60, 100});
  EXPECT_EQ(p->ScrollBarWidth(), 8);
  // The width read from the style differs from the one the painter started with, so the reserved
  // area at the right changes and the site must be told to fetch the painter information again.
  EXPECT_EQ(Count(site_->Log(), "InvalidatePainterInfo"), 1);
  HTML_PAINTER_INFO info{};
  p->GetPainterInfo(&info);
  EXPECT_EQ(info.rcExpand.right, 8 - GetSystemMetrics(SM_CXVSCROLL) + 3);
  // The shapes are smoothed: their outer pixel rows blend half with what
  // lies below, so rows are counted where the thumb's red outweighs blue.
  auto thumbRows = [](const DibCanvas& c) {
    std::vector<int> rows;
    for (int y = 0; y < c.h; ++y) {
      const uint32_t px = c.At(56, y);
      if (((px >> 16) & 0xFF) > (px & 0xFF)) rows.push_back(y);
    }
    return rows;
  };
  const std::vector<int> rows = thumbRows(canvas);
  ASSERT_FALSE(rows.empty());
  // The frame's outline spans its size less one pixel.
  EXPECT_EQ(rows.front(), 0);
  // 9 or 10 rows for a thumb of 10 pixels, because a half blended outer row may fall on either
  // side of the red against blue test.
  EXPECT_GE(rows.size(), 9u);
  EXPECT_LE(rows.size(), 10u);
  EXPECT_EQ(canvas.At(56, 5), kRed) << "the thumb's first colour";
  EXPECT_EQ(canvas.At(56, 50), kBlue);
  EXPECT_EQ(canvas.At(51, 50), kWhite) << "left of the strip";
  BOOL hit = FALSE;
  p->HitTestPoint(POINT{0, 0}, &hit, nullptr);
  EXPECT_TRUE(hit);

  // Scrolled to the end: the whole thumb shows at the bottom of the track.
  element_->SetLong(u"scrollTop", 100000 - 100);
  // scrollTop is now at its greatest value, the document height less the visible height: 100000 -
  // 100 = 99900. The same painter is used without SetStylesDirty, so the scroll values are read on
  // each draw.
  DibCanvas end(60, 100, kWhite);
  Paint(p, &end, RECT{0, 0, 60, 100});
  const std::vector<int> endRows = thumbRows(end);
  ASSERT_FALSE(endRows.empty());
  EXPECT_GE(endRows.size(), 9u);
  EXPECT_GE(endRows.back(), 98);
  EXPECT_EQ(end.At(56, 95), kRed);
  EXPECT_EQ(end.At(56, 80), kBlue);

  // Nothing to scroll: no bar.
  element_->SetLong(u"scrollHeight", 100);
  // The document is now as high as the view, so even the track is left out and the canvas must
  // stay white throughout.
  DibCanvas none(60, 100, kWhite);
  Paint(p, &none, RECT{0, 0, 60, 100});
  for (int i = 0; i < 60 * 100; ++i) ASSERT_EQ(none.bits[i], kWhite);
}

// The filled part grows from the bottom: in a box 40 high, level 50 fills 20 rows and the first
// green one is row 20. A level of -1 shows like 0. The level is set between draws without
// SetStylesDirty.
TEST_F(PainterTest, MeterFillsToItsLevel) {
  Attribute(u"BarColor", u"#00FF00");
  Attribute(u"Orientation", u"BottomTop");
  CQORBehaviorPainter* p = Make("QORAudioMeter");
  struct Case {
    LONG level;
    int firstRow;  // first green row, 40 for none
  } cases[] = {{-1, 40}, {0, 40}, {50, 20}, {100, 0}};
  for (const Case& c : cases) {
    p->SetMeterLevel(c.level);
    // A fresh canvas for each level, since the meter leaves the part above its level unpainted and
    // an earlier, higher bar would still show there.
    DibCanvas canvas(30, 50, kWhite);
    Paint(p, &canvas, RECT{5, 10, 25, 50});
    for (int y = 0; y < 40; ++y) {
      EXPECT_EQ(canvas.At(15, 10 + y), y >= c.firstRow ? kGreen : kWhite) << "level " << c.level << " row " << y;
    }
    EXPECT_EQ(canvas.At(15, 5), kWhite) << "above the element";
    EXPECT_EQ(canvas.At(2, 45), kWhite) << "left of the element";
  }
  // In a 40 x 10 box, 25 percent is 10 columns: from the left they end at 10, from the right they
  // begin at 30. Downwards it is 2.5 rows, cut to 2. An orientation that is none of the known ones
  // gives an empty part.
  EXPECT_EQ(MeterFilledPart(kMeterLeftRight, 25, 40, 10).right, 10);
  EXPECT_EQ(MeterFilledPart(kMeterRightLeft, 25, 40, 10).left, 30);
  EXPECT_EQ(MeterFilledPart(kMeterTopBottom, 25, 40, 10).bottom, 2);
  const RECT other = MeterFilledPart(0, 50, 40, 10);
  EXPECT_EQ(other.right - other.left, 0);
}

TEST_F(PainterTest, RoundedMeterBarTakesTheBarColour) {
  Attribute(u"BarColor", u"#00FF00");
  Attribute(u"BarRoundCorners", u"6");
  Attribute(u"Orientation", u"leftright");
  CQORBehaviorPainter* p = Make("QORAudioMeter");
  p->SetMeterLevel(100);
  DibCanvas canvas(40, 20, kWhite);
  // A red brush is selected into the DC before the draw. A bar filled with whatever brush the DC
  // holds would come out red, so green shows that the painter selects its own.
  HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
  HGDIOBJ oldBrush = SelectObject(canvas.dc, red);
  Paint(p, &canvas, RECT{0, 0, 40, 20});
  // The old brush goes back first, because GDI does not properly delete an object that is still
  // selected into a DC.
  SelectObject(canvas.dc, oldBrush);
  DeleteObject(red);
  EXPECT_EQ(canvas.At(20, 10), kGreen);
  EXPECT_EQ(canvas.At(0, 0), kWhite) << "the rounded corner";
  // Half of 40 columns is 20: column 10 lies inside the bar and column 25 beyond its end.
  p->SetMeterLevel(50);
  DibCanvas half(40, 20, kWhite);
  Paint(p, &half, RECT{0, 0, 40, 20});
  EXPECT_EQ(half.At(10, 10), kGreen);
  EXPECT_EQ(half.At(25, 10), kWhite) << "beyond the level";
}

// The scope's settings are filled in for the element's size of 40 x 30 before ScopeStateCreate
// runs, and the samples follow after it. The checks are that a bar reaches the element's last row
// and that the rows just above and below the element stay untouched.
TEST_F(PainterTest, ScopeBarsPaintInElementCoordinates) {
  CQORBehaviorPainter* p = Make("QORAudioScope");
  ScopeState* scope = p->Scope();
  ASSERT_NE(scope, nullptr);
  scope->settings = ScopeDefaultSettings(40, 30);
  scope->settings.sampleWidth = scope->settings.sampleWidthToProcess = 256;
  scope->settings.barColor = 0xFF00FF00u;
  scope->settings.paintPeaks = false;
  ASSERT_TRUE(ScopeStateCreate(scope));
  plat::testing::VirtualClock clock;
  {
    // The lock guards the samples and their count together. It is held only inside this block and
    // is free again when the draw starts.
    std::lock_guard<std::mutex> g(scope->lock);
    // The buffer holds bytes: 256 of them are 128 samples of 16 bits, low byte first. Four samples
    // high and four low make one period of 8.
    for (size_t i = 0; i + 1 < 256; i += 2) {
      const int v = (i / 2) % 8 < 4 ? 20000 : -20000;  // 1 kHz square wave
      scope->samples[i] = static_cast<uint8_t>(v & 0xFF);
      scope->samples[i + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
    }
    scope->dataCount = 256;
  }
  DibCanvas canvas(60, 50, kWhite);
  Paint(p, &canvas, RECT{10, 10, 50, 40});
  bool green = false;
  for (int x = 10; x < 50; ++x) green = green || canvas.At(x, 39) == kGreen;
  EXPECT_TRUE(green) << "a bar stands on the element's bottom row";
  for (int x = 0; x < 60; ++x) {
    EXPECT_EQ(canvas.At(x, 40), kWhite) << x;
    EXPECT_EQ(canvas.At(x, 9), kWhite) << x;
  }
}

// A strip of four 10 x 10 frames, red, green, blue, black, side by side or
// stacked, written as a BMP file; its path.
std::string WriteStrip(const std::string& name, bool horizontal) {
  // The frame order that the tests rely on: frame 0 is red, 1 green, 2 blue and 3 black.
  const uint32_t colours[4] = {kRed, kGreen, kBlue, 0xFF000000u};
  uint32_t* bits = nullptr;
  const int w = horizontal ? 40 : 10, h = horizontal ? 10 : 40;
  HBITMAP strip = qorhs::testing::Dib32(w, h, &bits);
  for (int y = 0; y < h; ++y) {
    // Integer division gives the frame: x = 0 to 9 is frame 0, and x = 25 in the horizontal strip
    // is frame 2, blue.
    for (int x = 0; x < w; ++x) bits[y * w + x] = colours[horizontal ? x / 10 : y / 10];
  }
  const std::string path = qorhs::testing::TestFile(name);
  // The pixels belong to the bitmap, so the file must be written before DeleteObject.
  EXPECT_TRUE(SaveBitmapFile(strip, path.c_str()));
  DeleteObject(strip);
  return path;
}

// Frames are counted from 0, so frame 2 is the third cell, the blue one. The count comes from the
// strip: 40 pixels in cells of 10 give 4.
TEST_F(PainterTest, AnimatedImageShowsOneFrameOfItsStrip) {
  const std::string path = WriteStrip("strip_h.bmp", true);
  // Widens byte by byte, which gives the right text as long as the path is ASCII.
  const std::u16string wide(path.begin(), path.end());
  Attribute(u"QORMotionImagePath", wide.c_str());
  Attribute(u"QORMotionFrameSize", u"10,10");
  Attribute(u"QORMotionOrientation", u"Horizontal");
  Attribute(u"QORMotionFrame", u"2");
  CQORBehaviorPainter* p = Make("QORAnimatedImage");
  DibCanvas canvas(30, 30, kWhite);
  Paint(p, &canvas, RECT{10, 10, 20, 20});
  EXPECT_EQ(canvas.At(10, 10), kBlue);
  EXPECT_EQ(canvas.At(19, 19), kBlue);
  EXPECT_EQ(canvas.At(20, 19), kWhite);
  EXPECT_EQ(p->Motion()->frameCount, 4);
  EXPECT_EQ(p->Motion()->vertical, 0u);

  // Only the update rectangle is drawn, from the same place in the cell.
  p->Motion()->currentFrame = 1;
  DibCanvas part(30, 30, kWhite);
  const RECT bounds{10, 10, 20, 20};
  const RECT update{15, 10, 20, 20};
  ASSERT_EQ(p->Draw(bounds, update, 0, part.dc, nullptr), S_OK);
  EXPECT_EQ(part.At(14, 15), kWhite);
  EXPECT_EQ(part.At(15, 15), kGreen);
  EXPECT_EQ(part.At(19, 15), kGreen);
}

// Playing backwards without a named frame begins at the last one, count less one: 4 - 1 = 3, the
// black cell. No orientation is set here, so the stacked strip is read as the default.
TEST_F(PainterTest, InversePlayWithoutAFrameStartsAtTheLast) {
  const std::string path = WriteStrip("strip_v.bmp", false);
  const std::u16string wide(path.begin(), path.end());
  Attribute(u"QORMotionImagePath", wide.c_str());
  Attribute(u"QORMotionFrameSize", u"10,10");
  Attribute(u"QORMotionInversePlay", u"true");
  CQORBehaviorPainter* p = Make("QORAnimatedImage");
  DibCanvas canvas(10, 10, kWhite);
  Paint(p, &canvas, RECT{0, 0, 10, 10});
  EXPECT_EQ(p->Motion()->currentFrame, 3);
  EXPECT_EQ(canvas.At(5, 5), 0xFF000000u);
}

// Both draws go onto the same canvas, which must still be white at the end: a missing path, and
// then a path without a cell size, each show nothing and do not fail the draw.
TEST_F(PainterTest, AnimatedImageWithoutFrameSizeOrPathShowsNothing) {
  const std::string path = WriteStrip("strip_n.bmp", true);
  const std::u16string wide(path.begin(), path.end());
  CQORBehaviorPainter* noPath = Make("QORAnimatedImage");
  DibCanvas canvas(10, 10, kWhite);
  Paint(noPath, &canvas, RECT{0, 0, 10, 10});
  Attribute(u"QORMotionImagePath", wide.c_str());
  CQORBehaviorPainter* noSize = Make("QORAnimatedImage");
  Paint(noSize, &canvas, RECT{0, 0, 10, 10});
  EXPECT_EQ(noSize->Motion()->frameCount, 0);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(canvas.bits[i], kWhite);
}

}  // namespace behavior_painter_test

namespace behavior_painter_test {

// A skin of two vector layers: a blue track and a green bar.
SharedHandle<QORBASESKIN> TwoLayerSkin() {
  // The handle owns the skin from here on; the raw pointer is only for filling it in.
  SharedHandle<QORBASESKIN> held(new QORBASESKIN());
  QORBASESKIN* skin = held.get();
  skin->layerCount = 2;
  for (int i = 0; i < 2; ++i) {
    // A layer without the present mark is not part of the skin, even when it lies below
    // layerCount.
    skin->layers[i].present = 1;
    skin->layers[i].type = 3;
  }
  skin->Colors(0, 0).back = kBlue;
  skin->Colors(1, 0).back = kGreen;
  return held;
}

// The upper layer, number 1, is the one cut to the percentage, while the lower one stays whole. 25
// percent of 40 columns is 10, columns 0 to 9. The value is read on each draw, so no
// SetStylesDirty is needed between the cases.
TEST_F(PainterTest, ProgressShowsItsPercentLayerToThePercentage) {
  SharedHandle<QORBASESKIN> skin = TwoLayerSkin();
  CQORBehaviorPainter* p = Make("QORProgress");
  p->SetSkin(skin);
  // The layers are smoothed at their edges, so pixels inside are checked.
  struct Case {
    const char16_t* percent;
    int lastGreen;  // last column inside the bar, -1 for none
  } cases[] = {{u"0", -1}, {u"25", 8}, {u"100", 38}};
  for (const Case& c : cases) {
    Attribute(u"QORProgressPercentValue", c.percent);
    DibCanvas canvas(40, 10, kWhite);
    Paint(p, &canvas, RECT{0, 0, 40, 10});
    const std::string percent(c.percent, c.percent + std::char_traits<char16_t>::length(c.percent));
    for (int x = 1; x < 39; ++x) {
      // The two columns after the last sure green one are left unchecked, because the smoothed
      // edge of the bar falls there: for 25 percent, columns 9 and 10.
      if (x <= c.lastGreen) {
        EXPECT_EQ(canvas.At(x, 5), kGreen) << "percent " << percent << " column " << x;
      } else if (x > c.lastGreen + 2) {
        EXPECT_EQ(canvas.At(x, 5), kBlue) << "percent " << percent << " column " << x;
      }
    }
    // The bar is shortened by a right padding on its layer during the draw, 30 pixels at 25
    // percent. The skin can be shared, so the padding must be back at 0 afterwards or the next
    // user would draw with it.
    EXPECT_EQ(skin->defaultSet.paddings[1].right, 0) << "the inset is put back";
  }
}

// A skin of two layers has the numbers 0 and 1. The number 3 stops the whole draw, while 2, equal
// to the layer count, is let through and cuts no layer, so green reaches the right end without a
// percentage.
TEST_F(PainterTest, ProgressLayerBeyondTheSkinLeavesTheElementUnpainted) {
  SharedHandle<QORBASESKIN> skin = TwoLayerSkin();
  Style(u"-qor-percent-layer", u"3");
  CQORBehaviorPainter* p = Make("QORProgress");
  p->SetSkin(skin);
  DibCanvas canvas(40, 10, kWhite);
  Paint(p, &canvas, RECT{0, 0, 40, 10});
  for (int i = 0; i < 400; ++i) ASSERT_EQ(canvas.bits[i], kWhite);
  // Layer 2 (the layer count): no such layer, nothing shifted, both drawn.
  Style(u"-qor-percent-layer", u"2");
  p->SetStylesDirty(1, false);
  Paint(p, &canvas, RECT{0, 0, 40, 10});
  EXPECT_EQ(canvas.At(38, 5), kGreen);
}

// The attribute is asked first and the style property with the variant in its name second. The
// chosen text is also handed to the skin as its owner text, which is what the skin draws.
TEST_F(PainterTest, QorLabelWinsOverTheLabelProperty) {
  SharedHandle<QORBASESKIN> skin = TwoLayerSkin();
  Style(u"-qor-big-label", u"Propriedade");
  Attribute(u"qorLabel", u"Atributo");
  CQORBehaviorPainter* p = Make("QORFrame", "big");
  p->SetSkin(skin);
  DibCanvas canvas(40, 10, kWhite);
  Paint(p, &canvas, RECT{0, 0, 40, 10});
  EXPECT_EQ(p->Label(), "Atributo");
  EXPECT_STREQ(skin->ownerText.c_str(), "Atributo");
  EXPECT_EQ(canvas.At(1, 1), kGreen) << "the skin's top layer";
  // An empty attribute counts as a missing one. SetStylesDirty is needed, since the label was read
  // in the first draw.
  Attribute(u"qorLabel", u"");
  p->SetStylesDirty(1, false);
  Paint(p, &canvas, RECT{0, 0, 40, 10});
  EXPECT_EQ(p->Label(), "Propriedade") << "an empty qorLabel falls back";
}

}  // namespace behavior_painter_test

namespace behavior_painter_test {

// Whether any pixel of the rectangle is dark (text ink).
bool HasInk(const DibCanvas& canvas, RECT r, uint32_t ink) {
  // Right and bottom are excluded, and the first match ends the search.
  for (int y = r.top; y < r.bottom; ++y) {
    for (int x = r.left; x < r.right; ++x) {
      const uint32_t px = canvas.At(x, y);
      bool near = true;
      for (int shift = 0; shift < 24; shift += 8) {
        const int a = static_cast<int>((px >> shift) & 0xFF), b = static_cast<int>((ink >> shift) & 0xFF);
        // The wide tolerance of 0x60 takes in the blended edge pixels of letters. Paper is still
        // told from ink: white against red is off by 0xFF in green and blue. The alpha byte is not
        // compared.
        near = near && std::abs(a - b) <= 0x60;
      }
      if (near) return true;
    }
  }
  return false;
}

TEST_F(PainterTest, TextIsDrawnWithPrefixAndSuffixInItsColour) {
  element_->SetText(u"innerText", u"Olá");
  // The recording element has no layout of its own, so the client size the text is laid out in
  // must be given to it.
  element_->SetLong(u"clientWidth", 100);
  element_->SetLong(u"clientHeight", 30);
  Attribute(u"color", u"#FF0000");
  Attribute(u"fontSize", u"14");
  CQORBehaviorPainter* p = Make("QORText");
  DibCanvas canvas(100, 30, kWhite);
  Paint(p, &canvas, RECT{0, 0, 100, 30});
  EXPECT_TRUE(HasInk(canvas, RECT{0, 0, 60, 30}, kRed));
  EXPECT_FALSE(HasInk(canvas, RECT{70, 0, 100, 30}, kRed)) << "three letters stay on the left";
  // The attribute's name is spelled with one f, and the painter reads it so.
  Attribute(u"textSufix", u" mundo, tudo bem por aqui");
  p->SetStylesDirty(1, false);
  DibCanvas longer(100, 30, kWhite);
  Paint(p, &longer, RECT{0, 0, 100, 30});
  EXPECT_TRUE(HasInk(longer, RECT{70, 0, 100, 30}, kRed)) << "the suffix runs on";

  element_->SetText(u"innerText", u"");
  // The suffix is still set here, yet nothing may be drawn: the prefix and suffix only accompany a
  // text and do not appear on their own. The inner text is read on each draw.
  DibCanvas empty(100, 30, kWhite);
  Paint(p, &empty, RECT{0, 0, 100, 30});
  for (int i = 0; i < 100 * 30; ++i) ASSERT_EQ(empty.bits[i], kWhite);
}

// The empty text comes on top of the type's own painting and only while the element has no inner
// text. The green fill does not count as ink, because its green of 0xFF is too far from black.
TEST_F(PainterTest, EmptyTextShowsCentredOverTheTypePainter) {
  element_->SetText(u"innerText", u"");
  element_->SetLong(u"clientWidth", 120);
  element_->SetLong(u"clientHeight", 40);
  Style(u"-qor-color", u"#00FF00");
  Attribute(u"EmptyText", u"Vazio");
  Attribute(u"EmptyTextEnabled", u"true");
  CQORBehaviorPainter* p = Make("QORBkColor");
  DibCanvas canvas(120, 40, kWhite);
  Paint(p, &canvas, RECT{0, 0, 120, 40});
  EXPECT_EQ(canvas.At(2, 2), kGreen) << "the fill below";
  EXPECT_TRUE(HasInk(canvas, RECT{40, 10, 80, 30}, 0xFF000000u)) << "dark text in the middle";
  EXPECT_FALSE(HasInk(canvas, RECT{0, 0, 20, 40}, 0xFF000000u)) << "nothing at the left edge";
  element_->SetText(u"innerText", u"algo");
  DibCanvas filled(120, 40, kWhite);
  Paint(p, &filled, RECT{0, 0, 120, 40});
  EXPECT_FALSE(HasInk(filled, RECT{0, 0, 120, 40}, 0xFF000000u)) << "an element with text shows no empty text";
}

}  // namespace behavior_painter_test

namespace behavior_painter_test {

// Makes painters the way a page does, from a behaviour that the factory created, instead of from a
// type entry. Type, variant, site and the ready state then come from the behaviour.
TEST_F(PainterTest, PainterOfABehaviourTakesItsTypeVariantSiteAndReadiness) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = PainterTestWindowProc;
  wc.lpszClassName = "PainterTestContainer";
  RegisterClassExA(&wc);
  HWND window = CreateWindowExA(0, "PainterTestContainer", "", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  {
    SharedHandle<QORBASECONTAINER> container(new QORBASECONTAINER);
    container->id = container.GetRegistryId();
    container->window = window;
    container->eventWindow = window;
    container->flags = QORWB_ALLOWSQOR;
    auto* factory = new CQORRendererFactory(container);
    IElementBehavior* made = nullptr;
    // The text before "#" names the type and the text after it the variant, which the painter puts
    // into its property names: "thin" makes it read "-qor-thin-width".
    ASSERT_EQ(factory->FindBehavior(u"QORScrollBar#thin", nullptr, nullptr, &made), S_OK);
    CQORElementBehavior* behavior = factory->LastBehavior();
    // Init hands the behaviour its site and must come before the painter is made for it.
    ASSERT_EQ(behavior->Init(site_), S_OK);
    CQORBehaviorPainter* p = CQORBehaviorPainter::ForBehavior(behavior, site_);
    ASSERT_NE(p, nullptr);
    // The painter's reference passes to the fixture, so it is released even if a later assertion
    // ends the test early.
    painters_.push_back(p);

    HTML_PAINTER_INFO info{};
    p->GetPainterInfo(&info);
    EXPECT_EQ(info.lZOrder, behavior->ZOrder());
    EXPECT_EQ(info.lFlags, behavior->PainterFlags());
    Style(u"-qor-thin-width", u"12");
    element_->SetLong(u"clientHeight", 10);
    // 100 high in a view of 10, so there is something to scroll; with equal heights no bar would
    // be drawn.
    element_->SetLong(u"scrollHeight", 100);
    DibCanvas canvas(40, 10, kWhite);
    Paint(p, &canvas, RECT{0, 0, 40, 10});
    EXPECT_EQ(p->ScrollBarWidth(), 12) << "the variant's name";
    EXPECT_EQ(Count(site_->Log(), "InvalidatePainterInfo"), 1) << "the site's paint site";

    // Before the document is ready the engine's hit value stands.
    IElementBehavior* second = nullptr;
    ASSERT_EQ(factory->FindBehavior(u"QORBkColor", nullptr, nullptr, &second), S_OK);
    CQORElementBehavior* plain = factory->LastBehavior();
    ASSERT_EQ(plain->Init(site_), S_OK);
    CQORBehaviorPainter* q = CQORBehaviorPainter::ForBehavior(plain, site_);
    painters_.push_back(q);
    BOOL hit = FALSE;
    q->HitTestPoint(POINT{1, 1}, &hit, nullptr);
    EXPECT_FALSE(hit);
    // Notify(1) marks the document as ready. The painter sees it through its behaviour, so the
    // next hit test answers without being told separately.
    plain->Notify(1, nullptr);
    q->HitTestPoint(POINT{1, 1}, &hit, nullptr);
    EXPECT_TRUE(hit) << "every point hits an element without a skin";
    Attribute(u"HITDisabled", u"true");
    // HITDisabled works at once: it is read in the hit test itself, as this painter has not been
    // drawn at all.
    q->HitTestPoint(POINT{1, 1}, &hit, nullptr);
    EXPECT_FALSE(hit);

    // The painters are let go before the behaviours they were made for are detached and released.
    // The list is then emptied so that TearDown does not release them again.
    for (CQORBehaviorPainter* painter : painters_) painter->Release();
    painters_.clear();
    plain->Detach();
    behavior->Detach();
    second->Release();
    made->Release();
    factory->Release();
  }
  // The first behaviours leave this property on the container's window. Window properties should
  // be removed before the window is destroyed.
  RemovePropA(window, kBehaviorInitializeProperty);
  DestroyWindow(window);
  UnregisterClassA("PainterTestContainer", nullptr);
}

}  // namespace behavior_painter_test

namespace behavior_painter_test {

// One image record is passed through several reads to show that a read changes only what the
// element names. Without a file name the reader answers false and leaves the record alone.
TEST_F(PainterTest, ImagePositionOverridesTheAlignmentKeyword) {
  SkinImageRef image;
  image.offsetLeft = 3;
  EXPECT_FALSE(ReadBehaviorImage(element_, "", &image)) << "no image file";
  EXPECT_EQ(image.offsetLeft, 3);
  Style(u"-qor-image-file", u"pic.png");
  Style(u"-qor-image-alignment", u"bogus");
  ASSERT_TRUE(ReadBehaviorImage(element_, "", &image));
  // The value has its top bit set, so the signed field is compared as a DWORD.
  EXPECT_EQ(static_cast<DWORD>(image.alignment), 0x80900000u) << "an unknown keyword";
  EXPECT_EQ(image.offsetLeft, 3) << "unchanged without a value";
  Style(u"-qor-image-alignment", u"center");
  Style(u"-qor-image-position", u"5,7");
  Style(u"-qor-image-offsetleft", u"9");
  ASSERT_TRUE(ReadBehaviorImage(element_, "", &image));
  // An explicit position sets the alignment to 0 although the style still says "center", and the
  // point 5, 7 takes over.
  EXPECT_EQ(image.alignment, 0);
  EXPECT_EQ(image.position.x, 5);
  EXPECT_EQ(image.position.y, 7);
  EXPECT_EQ(image.offsetLeft, 9);
  const std::string file = image.file.c_str();
  // The reader may put a folder before the name, so only the last 7 characters are compared.
  EXPECT_EQ(file.substr(file.size() - 7), "pic.png");
}

// An animated GIF is not drawn by the painter: its path is put into the element's src, and the
// painter moves below the content so as not to cover it. That changes the painter information, so
// the site must ask for it again.
TEST_F(PainterTest, GifImageIsShownByTheElementBelowItsContent) {
  element_->SetText(u"src", u"");
  Style(u"-qor-image-file", u"anim.gif");
  CQORBehaviorPainter* p = Make("QORImage");
  p->SetSkin(TwoLayerSkin());
  DibCanvas canvas(20, 20, kWhite);
  Paint(p, &canvas, RECT{0, 0, 20, 20});
  bool put = false;
  for (const std::string& call : element_->calls) {
    // The entry must begin with "put src=", which is 8 characters, and end in the file name. The
    // length is tested first, so that size() - 8 cannot wrap round and make substr throw.
    put = put || (call.rfind("put src=", 0) == 0 && call.size() > 12 && call.substr(call.size() - 8) == "anim.gif");
  }
  EXPECT_TRUE(put);
  HTML_PAINTER_INFO info{};
  p->GetPainterInfo(&info);
  EXPECT_EQ(info.lZOrder, HTMLPAINT_ZORDER_BELOW_CONTENT);
  EXPECT_EQ(Count(site_->Log(), "InvalidatePainterInfo"), 1);

  // A picture the skin draws stays with the skin.
  Style(u"-qor-image-file", u"pic.png");
  element_->calls.clear();
  // A new painter, because the first one has already moved below the content and would keep that
  // z-order.
  CQORBehaviorPainter* png = Make("QORImage");
  png->SetSkin(TwoLayerSkin());
  Paint(png, &canvas, RECT{0, 0, 20, 20});
  for (const std::string& call : element_->calls) EXPECT_NE(call.rfind("put src=", 0), 0u) << call;
  png->GetPainterInfo(&info);
  EXPECT_EQ(info.lZOrder, FindBehaviorType("QORImage", true)->zOrder);
}

LRESULT BackgroundTestProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

// The painter shows what the skin of the top window has behind the browser. Skin coordinates
// belong to the top window, so the browser's offset is taken off: the layer starts at 30, the
// browser at 20, and red begins at column 10 of the element.
TEST_F(PainterTest, WindowBackgroundShowsTheWindowsSkinBehindTheBrowser) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = BackgroundTestProc;
  wc.lpszClassName = "PainterBackgroundTestWindow";
  RegisterClassExA(&wc);
  HWND top = CreateWindowExA(0, wc.lpszClassName, "", WS_POPUP | WS_VISIBLE, 100, 100, 100, 60, nullptr, nullptr,
                             nullptr, nullptr);
  ASSERT_NE(top, nullptr);
  HWND browser = CreateWindowExA(0, wc.lpszClassName, "", WS_CHILD | WS_VISIBLE, 20, 10, 60, 40, top, nullptr,
                                 nullptr, nullptr);
  ASSERT_NE(browser, nullptr);
  SharedHandle<QORBASEWINDOW> base = CreateBaseWindow(top, "", "painted", 0);
  ASSERT_TRUE(base.HasObject());
  // One red layer over the window from x = 30 on.
  SharedHandle<QORBASESKIN> skin(new QORBASESKIN());
  skin->layerCount = 1;
  skin->layers[0].present = 1;
  skin->layers[0].type = 3;
  skin->layers[0].stateFrames = 1;
  skin->Colors(0, 0).back = 0xFFFF0000u;
  skin->defaultSet.flags[0] = kSetListed;
  // Only the left padding is set, so the layer covers the window from column 30 to its right edge.
  skin->defaultSet.paddings[0] = RECT{30, 0, 0, 0};
  base->skin = skin;

  CQORBehaviorPainter* p = Make("QORWindowBackground");
  DibCanvas none(40, 20, kWhite);
  Paint(p, &none, RECT{0, 0, 40, 20});
  EXPECT_EQ(none.At(20, 5), kWhite) << "no browser window: nothing behind";
  // Takes effect on the next draw without SetStylesDirty.
  p->SetBrowserWindow(browser);
  DibCanvas canvas(40, 20, kWhite);
  Paint(p, &canvas, RECT{0, 0, 40, 20});
  // The browser lies 20 pixels into the window: the layer starts 10 in.
  EXPECT_EQ(canvas.At(5, 5), kWhite);
  EXPECT_EQ(canvas.At(15, 5) & 0xFFFFFFu, 0xFF0000u);
  EXPECT_EQ(canvas.At(35, 15) & 0xFFFFFFu, 0xFF0000u);
  // Only the update rectangle is painted.
  DibCanvas part(40, 20, kWhite);
  EXPECT_EQ(p->Draw(RECT{0, 0, 40, 20}, RECT{0, 0, 20, 20}, 0, part.dc, nullptr), S_OK);
  // Column 15 lies in the update rectangle and in the red layer. Column 25 lies in the layer too
  // but outside the rectangle, which ends at 20.
  EXPECT_EQ(part.At(15, 5) & 0xFFFFFFu, 0xFF0000u);
  EXPECT_EQ(part.At(25, 5), kWhite);

  // The child goes before its parent, and the record of each window is removed while its handle is
  // still valid.
  RemoveWindowParam(browser);
  DestroyWindow(browser);
  RemoveWindowParam(top);
  DestroyWindow(top);
}

TEST_F(PainterTest, HitTestAsksTheSkinsLayers) {
  auto hitAt = [](CQORBehaviorPainter* p) {
    // 2 is neither TRUE nor FALSE, so a hit test that returns without writing a result is noticed.
    BOOL hit = 2;
    LONG part = -1;
    EXPECT_EQ(p->HitTestPoint(POINT{5, 5}, &hit, &part), S_OK);
    return hit;
  };
  CQORBehaviorPainter* bare = Make("QORButton");
  // Before the document is ready a hit test leaves the caller's value as it is, which would be the
  // 2 from above.
  bare->SetDocumentReady(true);
  EXPECT_EQ(hitAt(bare), TRUE) << "without a skin every point hits";
  // A skin whose only layer has no picture to test: no layer is touched.
  SharedHandle<QORBASESKIN> blank(new QORBASESKIN());
  blank->layerCount = 1;
  blank->layers[0].present = 1;
  CQORBehaviorPainter* p = Make("QORButton");
  p->SetDocumentReady(true);
  // A skin can be given or replaced at any time: the next hit test asks the new one, without a
  // draw in between.
  p->SetSkin(blank);
  EXPECT_EQ(hitAt(p), FALSE);
  // Vector layers cover the box.
  p->SetSkin(TwoLayerSkin());
  EXPECT_EQ(hitAt(p), TRUE);
}

// A skinned button whose static layer shows a one-frame picture (no hit
// frame after it) is hit where the picture is opaque and missed where it is
// clear or absent, as the loader reads the picture from its PNG file.
TEST_F(PainterTest, SkinnedButtonIsHitWhereItsPictureShows) {
  // Opaque but for its clear left quarter.
  const std::string path = qorhs::testing::TestFile("button_face.png");
  // The picture is 20 x 10 with columns 0 to 4 fully transparent, a quarter of its width.
  skin_pictures::WriteFile(path, skin_pictures::MakePng(20, 10, [](int x, int) { return x < 5 ? 0u : 0xFF2050A0u; }));

  SharedHandle<QORBASESKIN> held(new QORBASESKIN());
  QORBASESKIN* skin = held.get();
  skin->layerCount = 1;
  SkinLayer& l = skin->layers[0];
  l.present = 1;
  l.type = 1;
  l.staticAlignment = static_cast<LONG>(0x80700000u);  // lefttop
  // The last lines of the mesh are set to the picture's own size, 20 x 10.
  l.mesh.horizontal[3] = 20;
  l.mesh.vertical[3] = 10;
  l.image.file.Assign(path.c_str());
  skin->defaultSet.flags[0] = kSetListed | kSetHit;
  // Exactly one picture must load. If it did not, the misses below would pass for the wrong
  // reason.
  ASSERT_EQ(SkinLoadImages(skin), 1);
  ASSERT_EQ(l.stateFrames, 1);

  CQORBehaviorPainter* p = Make("QORButton");
  p->SetSkin(held);
  p->SetDocumentReady(true);
  DibCanvas canvas(40, 20, kWhite);
  // The box of 40 x 20 is larger than the picture, which lies unstretched at its left top. That
  // leaves points inside the element but beside the picture.
  Paint(p, &canvas, RECT{0, 0, 40, 20});
  struct Case {
    LONG x, y;
    BOOL hit;
  } cases[] = {{10, 5, TRUE}, {19, 9, TRUE}, {2, 5, FALSE}, {25, 5, FALSE}, {10, 15, FALSE}};
  for (const Case& c : cases) {
    BOOL hit = 2;
    EXPECT_EQ(p->HitTestPoint(POINT{c.x, c.y}, &hit, nullptr), S_OK);
    EXPECT_EQ(hit, c.hit) << c.x << "," << c.y;
  }
}

// The ending "#system.icon" asks for the icon that the shell shows for the file. The small icon of
// 16 is used only while the box is no larger than that: one more pixel of width switches to 32,
// and a box of 40 gets no more than 32.
TEST_F(PainterTest, SystemIconPathShowsTheFilesShellIconBySize) {
  Style(u"-qor-image-file", u"notes.txt#system.icon");
  struct Case {
    RECT bounds;
    LONG side;
  } cases[] = {{{0, 0, 16, 16}, 16}, {{0, 0, 17, 16}, 32}, {{0, 0, 40, 40}, 32}};
  for (const Case& k : cases) {
    // A new skin for each case, because the loaded icon is kept in the skin's main image and would
    // otherwise carry over.
    SharedHandle<QORBASESKIN> skin = TwoLayerSkin();
    CQORBehaviorPainter* p = Make("QORImage");
    p->SetSkin(skin);
    element_->calls.clear();
    DibCanvas canvas(40, 40, kWhite);
    Paint(p, &canvas, k.bounds);
    ASSERT_TRUE(skin->mainImage.image.HasObject()) << k.bounds.right;
    EXPECT_EQ(skin->mainImage.image->type, kSkinIcon);
    EXPECT_EQ(skin->mainImage.image->width, k.side);
    EXPECT_EQ(skin->mainImage.image->height, k.side);
    // Not handed to the element as its picture.
    for (const std::string& call : element_->calls) EXPECT_NE(call.rfind("put src=", 0), 0u) << call;
  }
}

}  // namespace behavior_painter_test

namespace behavior_painter_test {

// The numbers after the file name are left, top, width and height of the part to use. The draw
// fills the empty skin with three layers and gives each the next part of the strip: the tops are
// 0, 20 and 40 while the other numbers stay the same.
TEST_F(PainterTest, ThreeLayersOfAStripLieOneElementHeightApart) {
  Style(u"-qor-image-file", u"strip.bmp, 0, 0, 30, 20");
  Style(u"-qor-layers", u"3");
  SharedHandle<QORBASESKIN> skin(new QORBASESKIN());
  CQORBehaviorPainter* p = Make("QORFrame");
  p->SetSkin(skin);
  DibCanvas canvas(30, 20, kWhite);
  Paint(p, &canvas, RECT{0, 0, 30, 20});
  ASSERT_EQ(skin->layerCount, 3);
  const LONG tops[3] = {0, 20, 40};
  for (int k = 0; k < 3; ++k) {
    char* file = nullptr;
    // Starts at -1, so a number that the parser does not find is not mistaken for a 0.
    RECT crop{-1, -1, -1, -1};
    ParseMotionImageRef(&file, skin->layers[k].image.file.c_str(), &crop, nullptr, nullptr);
    ASSERT_NE(file, nullptr);
    const std::string name = file;
    // The parser allocates the name on the process heap and the caller must free it, so the text
    // is copied into a string first.
    HeapFree(GetProcessHeap(), 0, file);
    EXPECT_EQ(name.substr(name.size() - 9), "strip.bmp") << "layer " << k;
    EXPECT_EQ(crop.left, 0) << "layer " << k;
    EXPECT_EQ(crop.top, tops[k]) << "layer " << k;
    EXPECT_EQ(crop.right, 30) << "layer " << k << ": the width";
    EXPECT_EQ(crop.bottom, 20) << "layer " << k << ": the height";
    EXPECT_EQ(skin->layers[k].present, 1);
  }
}

}  // namespace behavior_painter_test

namespace behavior_painter_test {

// A 24-bit BMP file of one colour (0xRRGGBB).
void WriteOneColourBmp(const std::string& path, int w, int h, uint32_t color) {
  // BMP rows are padded to a multiple of 4 bytes: 20 pixels take 60 bytes and need none, while 10
  // pixels take 30 and are padded to 32.
  const int stride = (w * 3 + 3) & ~3;
  std::string data(static_cast<size_t>(stride) * h, '\0');
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      char* p = &data[static_cast<size_t>(y) * stride + x * 3];
      // The file stores blue, green, red: 0x64C80A is written as 0A, C8, 64.
      p[0] = static_cast<char>(color & 0xFF);
      p[1] = static_cast<char>((color >> 8) & 0xFF);
      p[2] = static_cast<char>((color >> 16) & 0xFF);
    }
  std::string file = "BM";
  auto put = [&](uint32_t v, int bytes) {
    // Writes the low byte first, as the format requires: 54 in four bytes is 36 00 00 00.
    for (int i = 0; i < bytes; ++i) file.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  // The file header takes 14 bytes and the info header 40, so the pixels start at 54. The positive
  // height means rows from bottom to top, which makes no difference in a picture of one colour.
  for (uint32_t v : {static_cast<uint32_t>(54 + data.size()), 0u, 54u, 40u, static_cast<uint32_t>(w),
                     static_cast<uint32_t>(h)})
    put(v, 4);
  // One plane and 24 bits a pixel are two-byte fields, which is why they stand apart from the
  // four-byte ones around them.
  put(1, 2);
  put(24, 2);
  for (uint32_t v : {0u, static_cast<uint32_t>(data.size()), 2835u, 2835u, 0u, 0u}) put(v, 4);
  std::ofstream(path, std::ios::binary) << file << data;
}

// The image reader takes the effect the element names for its picture; a
// later read without an effect type keeps it.
TEST_F(PainterTest, ImageReaderTakesTheElementsImageEffect) {
  Style(u"-qor-image-file", u"pic.png");
  const struct {
    const char16_t* type;
    const char16_t* alpha;
    LONG flags;
    LONG first;
  } rows[] = {{u"gcb", u"", 1, 0}, {u"acb", u"50", 2, 127}, {u"acb", u"", 2, 255}, {u"mcb", u"", 4, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.flags);
    Style(u"-qor-image-effect-type", row.type);
    Style(u"-qor-image-effect-acb-alpha", row.alpha);
    // A fresh record for each row, since a read keeps the effect it finds when the element names
    // none.
    SkinImageRef image;
    ASSERT_TRUE(ReadBehaviorImage(element_, "", &image));
    EXPECT_EQ(image.effect.type, row.flags);
    EXPECT_EQ(image.effect.alphaOrFore, row.first);
  }
  Style(u"-qor-image-effect-type", u"");
  SkinImageRef kept;
  kept.effect.type = 1;
  ASSERT_TRUE(ReadBehaviorImage(element_, "", &kept));
  EXPECT_EQ(kept.effect.type, 1);
}

// An image behaviour whose element names the "gcb" effect loads its picture
// with that effect, which the skin's drawing applies (grey pixels).
TEST_F(PainterTest, ImageBehaviourLoadsItsPictureWithTheElementsEffect) {
  const std::string file = qorhs::testing::TestDir() + "/solid.bmp";
  WriteOneColourBmp(file, 20, 20, 0x64C80Au);
  Style(u"-qor-image-file", std::u16string(file.begin(), file.end()).c_str());
  const struct {
    const char16_t* type;
    LONG flags;
  } rows[] = {{u"", 0}, {u"gcb", 1}, {u"dlb", 8}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.flags);
    Style(u"-qor-image-effect-type", row.type);
    // Painter and skin are new in each row, because the effect is applied when the picture is
    // loaded and a picture already held by a skin would keep the earlier one.
    CQORBehaviorPainter* p = Make("QORImage");
    SharedHandle<QORBASESKIN> skin(new QORBASESKIN());
    p->SetSkin(skin);
    DibCanvas canvas(20, 20, kWhite);
    Paint(p, &canvas, RECT{0, 0, 20, 20});
    // The picture is reachable both as the first layer's image and as the skin's main image, and
    // both must carry the effect whichever of them is drawn.
    for (SkinImageRef* image : {&skin->layers[0].image, &skin->mainImage}) {
      ASSERT_TRUE(image->image.HasObject());
      EXPECT_EQ(image->image->effect.type, row.flags);
    }
  }
}

}  // namespace behavior_painter_test
