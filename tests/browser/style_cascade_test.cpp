// The cascade through litehtml, read as script reads it: currentStyle
// values for specificity, !important, inline style, inheritance, unknown
// names, the user-agent defaults, host-namespace selectors, media, linked
// and imported sheets and script changes.
#include "browser/harness.h"
#include "platform/browser/style_metrics.h"
#include "platform/browser/style_tree.h"

#include <gtest/gtest.h>
#include <litehtml/litehtml.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>

namespace style_cascade_test {

using browser_test::BrowserHarness;

// Fixture for reading the cascade as a page's script does. A test puts any external sheets into
// `files`, loads HTML into `h`, then asks for single values through Style, which runs a small
// script and compares its answer as text. googletest builds a new fixture for each test, so
// neither the sheets nor the page carry over from one test to the next.
class StyleCascade : public ::testing::Test {
 protected:
  // Serves the qor scheme from the `files` map, so linked and imported sheets need no disk or
  // network. The lambda keeps `this` and looks the map up at call time, so a test may fill `files`
  // after this has run, as long as it does so before the load that needs them.
  void SetUp() override {
    plat::browser::SetSchemeFetcher(u"qor", [this](const std::u16string& url, std::string& bytes, std::string& mime) {
      const auto it = files.find(browser_test::Narrow(url));
      if (it == files.end()) return false;
      bytes = it->second;
      mime = "text/css";
      return true;
    });
  }
  // The registered lambda points at this fixture, so it has to go before the fixture is destroyed;
  // a later qor load would otherwise call into a dead object.
  void TearDown() override { plat::browser::SetSchemeFetcher(u"qor", nullptr); }
  // currentStyle[name] of the element of that id.
  std::string Style(const char* id, const char* name) {
    // Both arguments are pasted into single-quoted script strings, so they must hold no quote or
    // backslash. The bracket form lets dashed names such as "-qor-big-z-order" through, which dot
    // access could not. The text is widened one char at a time, which is right for ASCII only. A
    // property with no value arrives as the text "null", and the tables expect it in that form.
    const std::string js = std::string("document.getElementById('") + id + "').currentStyle['" + name + "']";
    return h.Eval(std::u16string(js.begin(), js.end()));
  }

  // Sheet text by full address. Declared before `h`, so it outlives the harness when the fixture
  // is destroyed.
  std::map<std::string, std::string> files;
  BrowserHarness h;
};

// One expected reading: the element's id, the property name as script spells it, and the exact
// text currentStyle must give.
struct Case {
  const char* id;
  const char* name;
  const char* value;
};

// Each element isolates one contest. For `idwin` four rules compete: div (0,0,1), .c (0,1,0),
// div.c (0,1,1) and #idwin (1,0,0), so blue wins although olive is written later.
TEST_F(StyleCascade, SpecificityImportanceInlineAndInheritance) {
  h.Load(
      u"<style>"
      u"div { color: red } .c { color: green } #idwin { color: blue } div.c { color: olive }"
      u".imp { color: red !important } #imp { color: blue }"
      u"#inl { color: red } #inlimp { color: red !important }"
      u"#later { width: 1px } #later { width: 2px }"
      u"</style>"
      u"<div id=idwin class=c></div><div id=cls class=c></div>"
      u"<div id=imp class=imp></div>"
      u"<div id=inl style='color: blue'></div><div id=inlimp style='color: blue'></div>"
      u"<div id=later></div>"
      u"<div id=outer style='color: teal; width: 10px; font-size: 20px'><p><span id=inner></span></p></div>");
  // The last rows separate two kinds of absence: a known property that nobody declared reads as
  // its initial value, while a name the engine does not know reads as null.
  const Case cases[] = {
      {"idwin", "color", "blue"},        // id beats class and type
      {"cls", "color", "olive"},        // type+class beats class
      {"imp", "color", "red"},          // !important beats a higher specificity
      {"inl", "color", "blue"},         // inline beats the sheet
      {"inlimp", "color", "red"},       // a sheet's !important beats inline
      {"later", "width", "2px"},        // equal specificity: the later rule
      {"inner", "color", "teal"},       // inherited through two levels
      {"inner", "fontSize", "20px"},    // camelCase name
      {"inner", "font-size", "20px"},   // dashed name
      {"inner", "width", "auto"},       // not inherited: the initial value
      {"inner", "marginLeft", "0px"},   // initial value of a known property
      {"inner", "no-such-thing", "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(Style(c.id, c.name), c.value) << c.id << " " << c.name;
}

// Names outside the known CSS set keep their value as written and are found in any letter case.
// They stay on the element that declared them: the child reads null, where a known inherited
// property such as color would have come down.
TEST_F(StyleCascade, UnknownNamesMatchIgnoringCaseAndAreNotInherited) {
  h.Load(
      u"<style>.k { RoundRectLineColor: #123456; -qor-big-z-order: 5; behavior: url(#default#Nothing) }</style>"
      u"<div id=k class=k><span id=child></span></div>");
  const Case cases[] = {
      {"k", "RoundRectLineColor", "#123456"}, {"k", "roundrectlinecolor", "#123456"},
      {"k", "-qor-big-z-order", "5"},         {"k", "behavior", "url(#default#Nothing)"},
      {"child", "RoundRectLineColor", "null"}, {"child", "-qor-big-z-order", "null"},
      {"child", "behavior", "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(Style(c.id, c.name), c.value) << c.id << " " << c.name;
  // The getAttribute method of currentStyle must ignore case just as the bracket lookup does.
  EXPECT_EQ(h.Eval(u"document.getElementById('k').currentStyle.getAttribute('ROUNDRECTLINECOLOR')"), "#123456");
}

// No rule or inline style is given here, so the values come from the built-in sheet or are initial
// ones, as inline is for the span. Lengths are read as declared and not computed: the h1 answers
// 2em, not a pixel size.
TEST_F(StyleCascade, UserAgentSheetGivesTheDefaults) {
  h.Load(
      u"<head><title id=t>x</title></head><body id=body><div id=div></div><span id=span></span>"
      u"<ul><li id=li></li></ul><table id=table><tr id=tr><td id=td></td></tr></table>"
      u"<input id=input><button id=button></button><h1 id=h1></h1><p id=p></p><b id=b></b>"
      u"<script id=script></script><style id=style></style></body>");
  const Case cases[] = {
      {"div", "display", "block"},          {"span", "display", "inline"},
      {"li", "display", "list-item"},       {"table", "display", "table"},
      {"tr", "display", "table-row"},       {"td", "display", "table-cell"},
      {"input", "display", "inline-block"}, {"button", "display", "inline-block"},
      {"t", "display", "none"},             {"script", "display", "none"},
      {"style", "display", "none"},         {"h1", "font-weight", "bold"},
      {"h1", "font-size", "2em"},           {"body", "margin-top", "8px"},
      {"p", "margin-top", "1em"},           {"b", "fontWeight", "bold"},
  };
  for (const Case& c : cases) EXPECT_EQ(Style(c.id, c.name), c.value) << c.id << " " << c.name;
}

// In the C++ literal `\\:` is the CSS escape `\:`, so both the escaped colon and the bar form must
// reach a tag written with a colon. The plain button guards the other side: it must stay at the
// initial black, since a rule for the prefixed tag may not leak to the tag of the same local name.
// In `[lang|=en]` the bar is an attribute operator and has to survive the rewriting.
TEST_F(StyleCascade, HostNamespaceSelectorsMatchNamespacedTags) {
  h.Load(
      u"<style>QOR\\:BUTTON { color: red } qor|label { color: blue } qor\\:button.big { width: 9px }"
      u"[lang|=en] { height: 3px } a[title='x\\:y'] { color: green }</style>"
      u"<qor:button id=b class=big></qor:button><qor:label id=l></qor:label><button id=plain></button>"
      u"<div id=lang lang=en-GB></div>");
  const Case cases[] = {
      {"b", "color", "red"},         {"b", "width", "9px"},      {"l", "color", "blue"},
      {"plain", "color", "#000000"}, {"lang", "height", "3px"},
  };
  for (const Case& c : cases) EXPECT_EQ(Style(c.id, c.name), c.value) << c.id << " " << c.name;
}

// An escaped colon or a namespace bar in a selector becomes two underscores, with letter case
// kept. Attribute brackets, declaration blocks, strings and comments pass through unchanged, but
// the block of an @media rule is entered because it holds selectors of its own.
TEST_F(StyleCascade, RewritingTouchesSelectorsOnly) {
  using plat::browser::RewriteNamespacedSelectors;
  EXPECT_EQ(RewriteNamespacedSelectors("QOR\\:BUTTON{a:b}"), "QOR__BUTTON{a:b}");
  EXPECT_EQ(RewriteNamespacedSelectors("qor|x, y{}"), "qor__x, y{}");
  EXPECT_EQ(RewriteNamespacedSelectors("[lang|=en]{}"), "[lang|=en]{}");
  EXPECT_EQ(RewriteNamespacedSelectors("x{content:'a\\:b'; q: a|b}"), "x{content:'a\\:b'; q: a|b}");
  EXPECT_EQ(RewriteNamespacedSelectors("@media screen{qor|x{}}"), "@media screen{qor__x{}}");
  EXPECT_EQ(RewriteNamespacedSelectors("/* qor|x */ y{}"), "/* qor|x */ y{}");
  // Known script names turn into dashed CSS names, while an unknown one is only lower-cased:
  // RoundRectLineColor does not become round-rect-line-color. styleFloat is a special case, since
  // its CSS name is plain float.
  EXPECT_EQ(plat::browser::StylePropertyName(u"RoundRectLineColor"), "roundrectlinecolor");
  EXPECT_EQ(plat::browser::StylePropertyName(u"backgroundColor"), "background-color");
  EXPECT_EQ(plat::browser::StylePropertyName(u"styleFloat"), "float");
}

// The names map to thin 1px, medium 3px and thick 5px, in any letter case. They are replaced as
// whole words only, so "thickness" stays, and only in properties that can carry a width, so
// border-color is left alone. The input may be a full sheet or a bare declaration list as in a
// style attribute, and everything around the replaced word keeps its spacing and case.
TEST_F(StyleCascade, NamedBorderWidthsBecomeLengthsInBorderValuesOnly) {
  struct Case {
    const char* css;
    const char* want;
  } cases[] = {
      {".thick{border:thick solid}", ".thick{border:5px solid}"},
      {"border-left:thick solid red", "border-left:5px solid red"},
      {"x { BORDER-TOP : Medium dotted; color: thin }", "x { BORDER-TOP : 3px dotted; color: thin }"},
      {"x{border-width:thin medium thick 2px}", "x{border-width:1px 3px 5px 2px}"},
      {"div.border-left{color:red}", "div.border-left{color:red}"},
      {"x{border-color:thin;background:url(thick.png)}", "x{border-color:thin;background:url(thick.png)}"},
      {"x{border:thickness}", "x{border:thickness}"},
      {"width:1px;border-bottom:thin", "width:1px;border-bottom:1px"},
      {"no borders here", "no borders here"},
  };
  for (const Case& c : cases) EXPECT_EQ(plat::browser::NamedBorderWidthsAsLengths(c.css), c.want) << c.css;
}

// Two ways of limiting a sheet are covered: @media blocks inside it and the media attribute on the
// STYLE element. The print rules set color and top, and those two must read as initial values.
TEST_F(StyleCascade, MediaScreenAppliesAndPrintDoesNot) {
  h.Load(
      u"<style>@media print { #m { color: red } } @media screen { #m { width: 5px } }"
      u"@media all { #m { height: 6px } }</style><style media=print>#m { top: 1px }</style>"
      u"<div id=m></div>");
  const Case cases[] = {
      {"m", "color", "#000000"}, {"m", "width", "5px"}, {"m", "height", "6px"}, {"m", "top", "auto"}};
  for (const Case& c : cases) EXPECT_EQ(Style(c.id, c.name), c.value) << c.id << " " << c.name;
}

// Besides nesting, this covers two failures that must not harm the other sheets: loop.css imports
// itself, so loading has to end and still apply its own rule, and none.css is not in the map, so
// its fetch fails.
TEST_F(StyleCascade, LinkedSheetsAndImportsLoadThroughTheEngine) {
  files["qor://test/a.css"] = "@import url(\"sub/b.css\"); #x { color: red }";
  files["qor://test/sub/b.css"] = "@import 'c.css'; #x { width: 7px; color: blue }";
  files["qor://test/sub/c.css"] = "#x { height: 8px }";
  files["qor://test/loop.css"] = "@import 'loop.css'; #y { color: green }";
  h.Load(u"<link rel=stylesheet href=a.css><link rel=stylesheet href=loop.css><link rel=stylesheet href=none.css>"
         u"<div id=x></div><div id=y></div>");
  const Case cases[] = {
      {"x", "color", "red"},  // the importing sheet's rule comes after the import
      {"x", "width", "7px"},
      {"x", "height", "8px"},  // relative to the importing sheet
      {"y", "color", "green"},
  };
  for (const Case& c : cases) EXPECT_EQ(Style(c.id, c.name), c.value) << c.id << " " << c.name;
}

// The linked sheet itself does not count towards the limit: d0 comes from the LINK, then d1 to d8
// are the eight imports. d9.css does exist in the map, so its null shows that the import was cut
// off and not that the file was absent.
TEST_F(StyleCascade, ImportsStopEightDeep) {
  // d0 imports d1 ... each sets its own property; d9 is beyond the limit.
  for (int i = 0; i < 10; ++i)
    files["qor://test/d" + std::to_string(i) + ".css"] =
        "@import 'd" + std::to_string(i + 1) + ".css'; #z { -d" + std::to_string(i) + ": on }";
  h.Load(u"<link rel=stylesheet href=d0.css><div id=z></div>");
  EXPECT_EQ(Style("z", "-d0"), "on");
  EXPECT_EQ(Style("z", "-d8"), "on");
  EXPECT_EQ(Style("z", "-d9"), "null");
}

// The first reading makes the styles, so each later reading shows whether a script change reached
// styles that already existed.
TEST_F(StyleCascade, ScriptChangesRestyle) {
  h.Load(u"<style>.a { color: red } .b { color: blue } div > .b { width: 4px }</style>"
         u"<div id=host><span id=s class=a></span></div>");
  EXPECT_EQ(Style("s", "color"), "red");
  h.Eval(u"document.getElementById('s').className = 'b'");
  EXPECT_EQ(Style("s", "color"), "blue");
  // The span's parent is a DIV, so the new class also brings in the child rule.
  EXPECT_EQ(Style("s", "width"), "4px");
  h.Eval(u"document.getElementById('s').setAttribute('style', 'color: lime')");
  EXPECT_EQ(Style("s", "color"), "lime");
  // A sheet added by script applies; an element moved out of the DIV loses the child rule.
  h.Eval(u"var st = document.createElement('style'); st.appendChild(document.createTextNode('#s { height: 2px }'));"
         u"document.body.appendChild(st); document.body.appendChild(document.getElementById('s'))");
  EXPECT_EQ(Style("s", "height"), "2px");
  EXPECT_EQ(Style("s", "width"), "auto");
  // Elements made by script and not yet inserted have their inline style only.
  EXPECT_EQ(h.Eval(u"var n = document.createElement('div'); n.setAttribute('style', 'color: navy');"
                   u"n.currentStyle.color"),
            "navy");
}

// Covers both directions of the inline style object: what script writes must show in currentStyle,
// and what it reads from `style` must come from the inline declarations alone.
TEST_F(StyleCascade, StyleWritesOfAnyNameReachTheCascade) {
  h.Load(u"<style>#e { color: red; width: 3px }</style>"
         u"<div id=outer onpropertychange=\"log.push('outer')\">"
         u"<div id=e style='Width: 12.7px' onpropertychange=\"log.push(event.propertyName)\"></div></div>"
         u"<script>var log = []; var e = document.getElementById('e');</script>");
  // The sheet's red does not show in `e.style.color`, which is empty because nothing is declared
  // inline. pixelWidth drops the fraction, so 12.7px reads as 12.
  EXPECT_EQ(h.Eval(u"e.style.width + '|' + e.style.pixelWidth + '|' + e.style.color + '|'"), "12.7px|12||");
  h.Eval(u"e.style.color = 'lime'; e.style.qorLabel = 'Hello'; e.style.pixelLeft = 15; e.style.visibility = 'hidden'");
  const Case cases[] = {
      {"e", "color", "lime"},     {"e", "qorLabel", "Hello"}, {"e", "left", "15px"},
      {"e", "visibility", "hidden"}, {"e", "width", "12.7px"},
  };
  for (const Case& c : cases) EXPECT_EQ(Style(c.id, c.name), c.value) << c.id << " " << c.name;
  // The event carries the name script used, so a write through pixelLeft is reported as
  // style.pixelLeft although the declaration it makes is left. No 'outer' entry appears, so the
  // event does not bubble.
  EXPECT_EQ(h.Eval(u"log.join()"), "style.color,style.qorLabel,style.pixelLeft,style.visibility");
  EXPECT_EQ(h.Eval(u"e.style.pixelLeft + '|' + e.style.getAttribute('QORLABEL')"), "15|Hello");
  // An empty value removes the declaration; the sheet shows through again.
  h.Eval(u"e.style.color = ''; e.style.removeAttribute('width')");
  EXPECT_EQ(Style("e", "color"), "red");
  EXPECT_EQ(Style("e", "width"), "3px");
  h.Eval(u"e.style.cssText = 'height: 4px'");
  // Assigning cssText replaces the whole inline style and does not merge with it: left and
  // qorLabel, written earlier, are gone.
  EXPECT_EQ(h.Eval(u"e.getAttribute('style') + '|' + e.style.pixelHeight + '|' + e.style.left"), "height: 4px|4|");
  EXPECT_EQ(Style("e", "qorLabel"), "null");
}

// Runs the same page text through litehtml directly and through the engine, then compares every
// listed property of each element that has an id. Anything the engine adds around litehtml must
// not change a cascaded value.
TEST_F(StyleCascade, ValuesEqualLitehtmlAloneOnTheSameText) {
  const char* const pages[] = {
      "<html><head><style>div { color: red } .a { width: 5px !important } #x { width: 9px; text-align: right }"
      "div > p { margin-top: 3px } p span { -x-custom: yes } @media print { #x { color: blue } }</style></head>"
      "<body><div id=x class=a style='color: green'><p id=p><span id=s>t</span><b id=b>u</b></p></div>"
      "<ul id=u><li id=l><em id=e style='font-weight: bold'>v</em></li></ul>"
      "<table id=t><tr id=r><td id=d>w</td></tr></table></body></html>",
      "<html><head><style>* { margin-top: 1px } body * { text-align: center } [title] { color: teal }"
      "[title=big] { width: 20px } h1 + p { color: navy } .k { behavior: url(#default#X) }</style></head>"
      "<body><h1 id=h title=big>a</h1><p id=q>b</p><p id=q2 class=k>c</p><input id=i><button id=bt>d</button>"
      "</body></html>",
  };
  const char* const props[] = {"color", "display", "width", "font-weight", "margin-top", "text-align", "-x-custom",
                               "behavior"};
  // What currentStyle answers when no rule applies; litehtml returns no value in that case.
  // -x-custom and behavior are left out on purpose of the comparison, so their absence is expected
  // as "null".
  const std::map<std::string, std::string> initial = {{"color", "#000000"},     {"display", "inline"},
                                                      {"width", "auto"},        {"font-weight", "normal"},
                                                      {"margin-top", "0px"},    {"text-align", "left"}};
  // Properties for which litehtml is told to look at the ancestors too; the others are asked of
  // the element alone.
  const std::map<std::string, bool> inherited = {{"color", true}, {"font-weight", true}, {"text-align", true}};
  // litehtml on its own, with the engine's metrics: no layout is asked of it.
  plat::browser::FixedMetricsContainer container;
  // Declared outside the loop together with the container because each document made below keeps
  // using both. It gets the engine's own default sheet, so the two sides start from the same
  // rules.
  litehtml::context context;
  context.load_master_stylesheet(plat::browser::UserAgentStyleSheet());
  for (const char* page : pages) {
    litehtml::document::ptr alone = litehtml::document::createFromString(page, &container, &context);
    const std::string text(page);
    h.Load(std::u16string(text.begin(), text.end()));
    // The ids are collected by script from the engine's tree and joined with commas, so an id in
    // these pages must contain no comma and must be usable unescaped in a selector.
    const std::string ids = h.Eval(u"var all = document.getElementsByTagName('*'), r = [];"
                                   u"for (var i = 0; i < all.length; ++i) if (all[i].id) r.push(all[i].id); r.join()");
    std::stringstream list(ids);
    int compared = 0;
    for (std::string id; std::getline(list, id, ',');) {
      litehtml::element::ptr el = alone->root()->select_one("#" + id);
      ASSERT_TRUE(el) << id;
      for (const char* prop : props) {
        const char* v = el->get_style_property(prop, inherited.count(prop) > 0, nullptr);
        // Order of fallbacks: the value litehtml found, then the initial value, then "null" for a
        // name without one.
        const std::string theirs = v ? v : initial.count(prop) ? initial.at(prop) : "null";
        EXPECT_EQ(Style(id.c_str(), prop), theirs) << id << " " << prop;
        ++compared;
      }
    }
    // Without this an empty id list would pass with nothing compared. The second page has five
    // ids, which with eight properties gives exactly the minimum of 40; the first has ten and
    // gives 80.
    EXPECT_GE(compared, 5 * static_cast<int>(std::size(props)));  // the page's ids were all found
  }
}

// A site whose host supplies a sheet of its own, including a selector for a namespaced tag.
class HostSheetSite final : public browser_test::TestSite {
 public:
  std::u16string HostStyleSheet() override { return u"#h { color: red; width: 1px } QOR\\:BOX { height: 2px }"; }
};

// Both color rules use #h and so have equal specificity; blue can win only if the host sheet is
// ordered before the page's. Its width has no rival and stays. The box shows that host text gets
// the same namespace rewriting as page sheets.
TEST_F(StyleCascade, TheHostSheetIsTheLowestAuthorSheet) {
  HostSheetSite site;
  // A separate document is built on this site, and the fixture's harness takes no part. `site` is
  // declared first so that it outlives the page that points to it.
  plat::browser::Document page(&site);
  page.LoadText(u"<style>#h { color: blue }</style><div id=h></div><qor:box id=q></qor:box>", u"qor://test/p.htm");
  // Returns "?" when the script fails or its result is not a string, so a failure shows up as a
  // mismatch. The text is copied out before VariantClear frees it.
  auto read = [&](const char16_t* js) {
    VARIANT r;
    VariantInit(&r);
    std::string out = "?";
    if (SUCCEEDED(page.Eval(js, &r, nullptr)) && r.vt == VT_BSTR)
      out = browser_test::Narrow(std::u16string(r.bstrVal, SysStringLen(r.bstrVal)));
    VariantClear(&r);
    return out;
  };
  EXPECT_EQ(read(u"var h = document.getElementById('h').currentStyle; h.color + ' ' + h.width"), "blue 1px");
  EXPECT_EQ(read(u"document.getElementById('q').currentStyle.height"), "2px");
}

// After each script step the styles are dumped twice: once as updated in place, once after the
// whole tree was made again. Any difference means the in-place update missed an element. Sibling
// rules make this hard: inserting l0 before l1 gives l1 the `li + li` width although l1 itself was
// not touched.
TEST_F(StyleCascade, ScriptChangesFollowedInPlaceEqualAFullPass) {
  // Selectors looking at siblings before an element, then also after it.
  const std::u16string sheets[] = {u"li + li { width: 2px } li:first-child { height: 3px } li ~ p { -s: 1 }",
                                   u"li + li { width: 2px } li:last-child { height: 3px } li:only-child { -s: 1 }"};
  for (const std::u16string& sibling : sheets) {
    h.Load(u"<style>.a span { color: red } .b > i { color: blue } [data-x] { -q: 1 } ul li b { font-weight: bold }" +
           sibling +
           u"</style><ul id=u><li id=l1><b id=b1></b></li><li id=l2></li><li id=l3></li></ul>"
           u"<div id=d><span id=s></span><i id=i></i></div>"
           u"<script>var dump = function () {"
           u"  var all = document.getElementsByTagName('*'), r = [], names = ['color', 'width', 'height', '-q', '-s',"
           u"'fontWeight'];"
           u"  for (var k = 0; k < all.length; ++k) for (var j = 0; all[k].id && j < names.length; ++j)"
           u"    r.push(all[k].id + '.' + names[j] + '=' + all[k].currentStyle[names[j]]);"
           u"  return r.join(' ');"
           u"};</script>");
    // The steps build on each other and cannot be reordered freely: l0 is made by the first and
    // removed by the ninth, and the span moved into l1 leaves the DIV before its class is taken
    // away.
    const std::u16string steps[] = {
        u"var n = document.createElement('li'); n.id = 'l0'; n.innerHTML = '<b id=b0></b>';"
        u"document.getElementById('u').insertBefore(n, document.getElementById('l1'))",
        u"document.getElementById('d').className = 'a b'",
        u"document.getElementById('u').removeChild(document.getElementById('l2'))",
        u"document.getElementById('l1').appendChild(document.getElementById('s'))",
        u"document.getElementById('i').setAttribute('data-x', '')",
        u"document.getElementById('d').removeAttribute('class')",
        u"document.getElementById('l3').innerHTML = '<span id=s2></span><b id=b3></b>'",
        u"document.getElementById('u').removeChild(document.getElementById('l3'))",
        u"document.getElementById('u').removeChild(document.getElementById('l0'))",
        u"var p = document.createElement('p'); p.id = 'p1'; document.getElementById('u').appendChild(p)",
    };
    h.Eval(u"dump()");  // the tree is made; the steps change it in place
    for (const std::u16string& step : steps) {
      h.Eval(step);
      const std::string followed = h.Eval(u"dump()");
      // An empty sheet (no id: not in the dump) makes the whole tree again.
      h.Eval(u"document.body.appendChild(document.createElement('style'))");
      const std::string full = h.Eval(u"dump()");
      EXPECT_EQ(followed, full) << browser_test::Narrow(step);
    }
  }
  // The comparison above would also pass if both ways were wrong alike, so the final state is
  // checked against fixed values as well. By now l0 is gone, leaving no LI before l1, and the DIV
  // has lost its class, so both of its color rules no longer apply.
  const Case cases[] = {
      // The last page: l1 is followed by p1, so neither last nor only child.
      {"l1", "height", "auto"}, {"l1", "width", "auto"}, {"l1", "-s", "null"}, {"i", "-q", "1"},
      {"i", "color", "#000000"}, {"s", "color", "#000000"}, {"b1", "fontWeight", "bold"},
  };
  for (const Case& c : cases) EXPECT_EQ(Style(c.id, c.name), c.value) << c.id << " " << c.name;
}

// The log must hold one entry per write, in order, with the name as script spelled it, also for
// made-up names such as DrawEnabled. Writing id with the value it already has is reported too.
TEST_F(StyleCascade, PropertyChangeNamesWhatScriptWrote) {
  h.Load(u"<div id=outer onpropertychange=\"log.push('outer')\">"
         u"<div id=e onpropertychange=\"log.push(event.propertyName); e.title = 'again'\"></div></div>"
         u"<script>var log = []; var e = document.getElementById('e');</script>");
  h.Eval(u"e.className = 'a'; e.id = 'e'; e.title = 't'; e.innerText = 'x'; e.innerHTML = '<b></b>';"
         u"e.DrawEnabled = 1; e.setAttribute('Data-Y', 2); e.style.visibility = 'hidden'");
  // Not bubbling; the handler's own write of title fires nothing more.
  EXPECT_EQ(h.Eval(u"log.join()"),
            "className,id,title,innerText,innerHTML,DrawEnabled,Data-Y,style.visibility");
  EXPECT_EQ(h.Eval(u"e.title"), "again");
}

// Uses a bare DocState and no harness, so that the log can be read directly. Flex is declared
// twice, once in odd case and spacing, yet must appear once; the opacity inside the alpha filter
// counts as a filter, and the inline opacity as its own entry.
TEST(StyleTreeLog, WhatLitehtmlDoesNotLayOutIsLoggedOncePerFeature) {
  using namespace plat::browser;
  DocState doc;
  doc.url = u"qor://test/log.htm";
  doc.root = new Node(&doc, Node::kDocument, u"");
  ParseDocument(doc, u"<style>#a { DISPLAY : Flex } #b { filter: alpha(opacity=50) } .c { display: flex }"
                     u"@font-face { font-family: x }</style>"
                     u"<div id=a style='opacity: .5; transition: all 1s'></div><div id=b style='color: red'></div>");
  std::vector<Node*> all;
  doc.root->Collect(u"*", all);
  std::u16string value;
  // The values are thrown away; asking for one on each element is what makes the styles be worked
  // out and the log be filled.
  for (Node* n : all) (void)CascadedValue(doc, n, u"color", &value);
  std::vector<std::string> logged;
  for (const auto& l : doc.logged) logged.push_back(browser_test::Narrow(l));
  // Sorted because only the set of entries matters here, not the order in which they were found.
  std::sort(logged.begin(), logged.end());
  EXPECT_EQ(logged, (std::vector<std::string>{"CSS @font-face", "CSS filters", "CSS flex layout", "CSS opacity",
                                              "CSS transitions"}));
  doc.closed = true;
  // The root was made with new but is given up through Release. This has to happen while `doc`
  // still exists, since the nodes were created with a pointer to it.
  doc.root->Release();
}

// The 400 DIVs are left open, so the span sits below all of them and the color has to come down
// through every level. The second check shows that the span keeps its own display and does not
// take on the block of the DIVs around it.
TEST_F(StyleCascade, DeepNestingIsFlattenedAndStillInherits) {
  std::u16string page = u"<div id=top style='color: maroon'>";
  for (int i = 0; i < 400; ++i) page += u"<div>";
  page += u"<span id=deep></span>";
  h.Load(page);
  EXPECT_EQ(Style("deep", "color"), "maroon");
  EXPECT_EQ(Style("deep", "display"), "inline");
}

}  // namespace style_cascade_test
