// Element queries on a real page, and the small text helpers.
#include "htmlhost/behaviors/behavior_queries.h"
#include "htmlhost/behaviors/behavior_style.h"
#include "tests/htmlhost/container_fixture.h"

#include "ui/container_record.h"

namespace {

// Each test gets a freshly started page host. TearDown stops the browser, sets the process state
// to 0 and only then stops the host, so tests must release their script objects before returning.
class BehaviorQueriesTest : public PageHostTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartHost("qbqu")); }
  void TearDown() override {
    StopBrowser();
    QORSetProcessState(0);
    StopHost();
  }
  // A script global holding an object, with a reference.
  static IDispatch* Global(HWND w, const char16_t* name) {
    VARIANT v;
    if (ReadGlobal(w, name, &v) != S_OK || v.vt != VT_DISPATCH || !v.pdispVal) {
      VariantClear(&v);
      return nullptr;
    }
    // The extra reference is taken before VariantClear drops the variant's own, so the pointer
    // stays valid. The caller owns it and must Release it.
    IDispatch* d = v.pdispVal;
    d->AddRef();
    VariantClear(&v);
    return d;
  }
};

// An element inside a scrolled box reports its viewport position; the
// texts come from the element; names find the first element that has them.
TEST_F(BehaviorQueriesTest, ElementsAnswerTheirViewportPlaceTextsAndNames) {
  // The box content is 80 + 60 = 140 high in a 100 high box, so it can scroll by up to 40 and the
  // scrollTop of 30 is reached in full. Both elements with the id twice lie outside the box, which
  // the scoped search below relies on.
  HWND w = OpenPage("bqu", WritePage("<html><body style='margin:0'>"
                                     "<div id=box style='position:absolute;left:5px;top:10px;width:200px;height:100px;"
                                     "overflow:auto'><div style='height:80px'></div>"
                                     "<div id=e class='c1 c2' style='width:50px;height:60px'></div></div>"
                                     "<span id=twice>first</span><p id=twice>second</p>"
                                     "<script>var e = document.getElementById('e'); var doc = document;"
                                     "var box = document.getElementById('box');"
                                     "document.getElementById('box').scrollTop = 30;</script></body></html>"));
  ASSERT_NE(w, nullptr);
  Pump();
  IDispatch* e = Global(w, u"e");
  IDispatch* doc = Global(w, u"doc");
  ASSERT_NE(e, nullptr);
  ASSERT_NE(doc, nullptr);
  const ElementGeometry g = GetElementGeometry(e);
  EXPECT_EQ(g.clientWidth, 50);
  EXPECT_EQ(g.clientHeight, 60);
  // The element itself is not scrolled; the 30 comes from the box around it and has to be taken
  // off its place: 10 + 80 - 30 = 60.
  EXPECT_EQ(g.scrollY, 30);
  EXPECT_EQ(g.x, 5);
  EXPECT_EQ(g.y, 10 + 80 - 30);
  // The engine's own answer, compared as text, guards against an error shared by the sum above and
  // the helper.
  EXPECT_EQ(Eval(w, u"e.getBoundingClientRect().top"), std::to_string(g.y));
  // A size of 70 replaces the element's width, while -1 keeps its own height of 60.
  const RECT r = GetElementRect(e, 70, -1);
  EXPECT_EQ(r.right - r.left, 70);
  EXPECT_EQ(r.bottom - r.top, 60);

  EXPECT_EQ(GetElementIdString(e), "e");
  EXPECT_EQ(GetElementTagName(e), "DIV");
  EXPECT_EQ(GetElementClassName(e), "c1 c2");
  // The page sets no such value, so only its presence can be checked.
  EXPECT_FALSE(GetElementUniqueID(e).empty());
  EXPECT_NE(GetElementDocumentUrl(e).find("page.html"), std::string::npos);
  EXPECT_EQ(GetElementIdString(nullptr), "");

  // The page sets only ids, so this lookup must match them too. With a duplicate id the span wins
  // because it comes first in the document. A found element carries a reference to release.
  IDispatch* first = FindElementByNameInDocument(doc, u"twice");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetElementTagName(first), "SPAN");
  first->Release();
  EXPECT_EQ(FindElementByNameInDocument(doc, u"nobody"), nullptr);
  // Inside an element only its own descendants count.
  IDispatch* box = Global(w, u"box");
  ASSERT_NE(box, nullptr);
  IDispatch* inner = FindElementByNameInElement(box, u"e");
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(GetElementClassName(inner), "c1 c2");
  inner->Release();
  // The document search finds this id, but neither holder is a descendant of the box.
  EXPECT_EQ(FindElementByNameInElement(box, u"twice"), nullptr);
  box->Release();
  e->Release();
  doc->Release();
}

// An attribute holding a container's script object leads to that
// container; the name is case-sensitive, and a missing attribute, a text or
// an engine object lead nowhere.
TEST_F(BehaviorQueriesTest, AttributeObjectsLeadToTheirContainer) {
  HWND w = OpenPage("bqc", WritePage("<html><body><div id=e></div>"
                                     "<script>var e = document.getElementById('e');"
                                     "e.setAttribute('Parent', window.external);"
                                     "e.setAttribute('Text', 'words'); e.setAttribute('Doc', document);"
                                     "</script></body></html>"));
  ASSERT_NE(w, nullptr);
  Pump();
  IDispatch* e = Global(w, u"e");
  ASSERT_NE(e, nullptr);
  const SharedHandle<QORBASECONTAINER> page = GetWindowContainer(w);
  ASSERT_TRUE(page.HasObject());
  // Comparing the raw pointers proves it is the very same container.
  EXPECT_EQ(GetContainerOfObjectArgs(e, u"Parent").get(), page.get());
  // One name for each way to fail: wrong case, a text, an engine object and no attribute. The
  // printed character code tells them apart, for example 112 for parent and 84 for Text.
  for (const char16_t* name : {u"parent", u"Text", u"Doc", u"Missing"})
    EXPECT_FALSE(GetContainerOfObjectArgs(e, name).HasObject()) << static_cast<int>(name[0]);
  EXPECT_FALSE(GetContainerOfObjectArgs(nullptr, u"Parent").HasObject());
  e->Release();
}

TEST(BehaviorQueryTexts, HelpersTrimQuoteReplaceAndFind) {
  // Two words yield a mask with three bits set, 0x01, 0x10 and 0x20; ANY yields -1, which has all
  // bits set.
  EXPECT_EQ(ParseEventsMask("over out"), 0x31);
  EXPECT_EQ(ParseEventsMask("ANY"), -1);
  // Outer blanks go first, then quotes of either kind; blanks between words stay. A lone quote
  // leaves an empty text, and unquoted or empty input comes back unchanged.
  struct Quote {
    const char16_t* in;
    const char16_t* out;
  } quotes[] = {{u"  'text'  ", u"text"}, {u"\t\"a b\"", u"a b"}, {u"'", u""}, {u"plain", u"plain"}, {u"", u""}};
  for (const Quote& q : quotes) {
    std::u16string t = q.in;
    StripQuotesW(&t);
    EXPECT_EQ(t, q.out);
  }
  EXPECT_TRUE(HasWildcards(u"a*b"));
  EXPECT_TRUE(HasWildcards(u"?"));
  EXPECT_FALSE(HasWildcards(u""));
  EXPECT_FALSE(HasWildcards(nullptr));
  const char16_t* set = u"abcX";
  // The flag asks for an exact case match. Without it x finds the X at index 3, and the result
  // points into the searched set.
  EXPECT_EQ(FindCharNoCaseW(u'x', false, set), set + 3);
  EXPECT_EQ(FindCharNoCaseW(u'x', true, set), nullptr);
  EXPECT_EQ(FindCharNoCaseW(u'B', false, set), set + 1);
  std::u16string text = u"a,b,,c";
  ReplaceCharW(u',', u';', &text);
  EXPECT_EQ(text, u"a;b;;c");
  // A zero replacement deletes the character instead of storing a terminator, so the two adjacent
  // separators vanish as well.
  ReplaceCharW(u';', 0, &text);
  EXPECT_EQ(text, u"abc");
  std::string words;
  AppendWordA(&words, "one");
  AppendWordA(&words, "two");
  // A space already at the end is not doubled by the next append, and the first word got none in
  // front.
  words += ' ';
  AppendWordA(&words, "three");
  EXPECT_EQ(words, "one two three");
  // The result holds alpha, blue, green, red from the high byte down, so 11 22 33 turns into 33 22
  // 11. Six digits mean opaque, FF; eight digits start with the alpha; transparent is 0
  // throughout.
  EXPECT_EQ(ParseColorWToColorRef(u"#112233"), 0xFF332211u);
  EXPECT_EQ(ParseColorWToColorRef(u"#80112233"), 0x80332211u);
  EXPECT_EQ(ParseColorWToColorRef(u"transparent"), 0u);
}

}  // namespace
