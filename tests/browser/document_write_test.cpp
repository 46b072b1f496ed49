// document.write while the page parses, and the page's onbeforeunload answer.
#include "browser/harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using browser_test::BrowserHarness;

namespace document_write_test {

// The element children of an element as "tag#id" (or "tag"), comma separated.
constexpr char16_t kChildren[] = uR"JS(function kids(e) {
  var out = [];
  for (var i = 0; i < e.childNodes.length; ++i) {
    var k = e.childNodes[i];
    if (k.nodeType == 1) out.push(k.tagName.toLowerCase() + (k.id ? '#' + k.id : ''));
  }
  return out.join(',');
})JS";

// One row per page. The page is loaded first, and the probe is then evaluated as global code in
// it, so the probe can see globals that the page's scripts left behind, such as `seen` or `named`.
// The harness's string for the probe's value must equal `expected`.
struct WriteCase {
  const char* name;
  const char16_t* page;
  const char16_t* probe;  // global code after the load
  const char* expected;
};

class DocumentWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(DocumentWrite, PlacesTheTextAfterTheRunningScript) {
  const WriteCase& c = GetParam();
  BrowserHarness h;
  h.Load(c.page);
  // Defines `kids` after the load, so the probes can call it but the page's own scripts cannot.
  h.Eval(std::u16string(u"var kids = ") + kChildren);
  EXPECT_EQ(h.Eval(c.probe), c.expected);
  // A script could fail after it wrote the right nodes, so matching children are not enough to
  // pass.
  EXPECT_TRUE(h.ScriptErrors().empty());
}

// In WrittenScriptsRunAndTheirWritesComeFirst the first write adds a script that runs at once and
// writes i#inner, before the outer script goes on to write b#outer. That gives script, script,
// i#inner, b#outer. The `<\/script>` in the literal keeps the outer script from ending early. In
// UnclosedMarkupStillLands the open div keeps b#in, but the page's own p#after lands beside the
// div and not in it.
const WriteCase kWriteCases[] = {
    {"AfterTheScriptBeforeLaterMarkup",
     u"<body><div id=a></div><script>document.write('<p id=w1>one</p>');"
     u"document.write('<p id=w2>', 'two', '</p>');</script><div id=b></div></body>",
     u"kids(document.body)", "div#a,script,p#w1,p#w2,div#b"},
    {"ScriptSeesWrittenNodesAtOnce",
     u"<body><script>document.write('<span id=s>x</span>'); var seen = document.getElementById('s').innerText;"
     u"</script></body>",
     u"seen", "x"},
    {"WritelnEndsTheLine",
     u"<body><pre id=p><script>document.writeln('a'); document.write('b');</script></pre></body>",
     u"document.getElementById('p').innerText", "a\nb"},
    {"WrittenScriptsRunAndTheirWritesComeFirst",
     u"<body><script>document.write('<script>document.write(\"<i id=inner></i>\")<\\/script>');"
     u"document.write('<b id=outer></b>');</script></body>",
     u"kids(document.body)", "script,script,i#inner,b#outer"},
    {"WritesInTheHeadStayThere",
     u"<html><head><script>document.write('<meta id=m name=x>')</script></head><body></body></html>",
     u"kids(document.getElementsByTagName('head')[0])", "script,meta#m"},
    {"NestedParentKeepsTheNodes",
     u"<body><ul id=list><li id=one></li><script>document.write('<li id=two></li>')</script><li id=three></li>"
     u"</ul></body>",
     u"kids(document.getElementById('list'))", "li#one,script,li#two,li#three"},
    {"UnclosedMarkupStillLands",
     u"<body><script>document.write('<div id=open><b id=in>')</script><p id=after></p></body>",
     u"kids(document.body) + '/' + kids(document.getElementById('open'))", "script,div#open,p#after/b#in"},
    {"WrittenNamesBecomeGlobals",
     u"<body><script>document.write('<div id=named></div>')</script></body>",
     u"typeof named + ':' + named.tagName", "object:DIV"},
};

// The row's name becomes part of the test name, so a new row needs a unique one made of letters
// and digits.
INSTANTIATE_TEST_SUITE_P(Cases, DocumentWrite, ::testing::ValuesIn(kWriteCases),
                         [](const ::testing::TestParamInfo<WriteCase>& i) { return std::string(i.param.name); });

// The write is tried from a deferred script and again after the load has returned. `late()` turns
// the exception into its message, so a write that went through would answer 'written' instead.
TEST(DocumentWriteOutsideParsing, IsRefusedAndAddsNothing) {
  BrowserHarness h;
  h.Load(u"<body><script>function late() { try { document.write('<p id=late></p>'); return 'written'; }"
         u" catch (e) { return String(e.message); } }</script>"
         u"<script defer>var deferred = late();</script></body>");
  EXPECT_EQ(h.Eval(u"deferred"), "not supported: write");
  EXPECT_EQ(h.Eval(u"late()"), "not supported: write");
  EXPECT_EQ(h.Eval(u"document.getElementById('late')"), "null");
}

// The script removes itself from the tree before it writes, so there is no place after it for the
// text. The catch lets the write either throw or do nothing. What must hold is that no node
// appears and that parsing goes on to div#next.
TEST(DocumentWriteOutsideParsing, AScriptThatLeftThePageWritesNothing) {
  BrowserHarness h;
  h.Load(u"<body><script id=self>var me = document.getElementById('self'); me.parentNode.removeChild(me);"
         u"try { document.write('<p id=gone></p>'); } catch (e) {}</script><div id=next></div></body>");
  EXPECT_EQ(h.Eval(u"document.getElementById('gone')"), "null");
  EXPECT_EQ(h.Eval(u"document.getElementById('next').tagName"), "DIV");
}

// `asks` is the expected result of BeforeUnload and `message` the text it hands back. Each page
// must leave the global `ran` true, set by its handler or, in NoHandler, by the script itself.
struct UnloadCase {
  const char* name;
  const char16_t* page;
  bool asks;
  const char* message;
};

class BeforeUnload : public ::testing::TestWithParam<UnloadCase> {};

TEST_P(BeforeUnload, AnswersWhetherThePageAsks) {
  const UnloadCase& c = GetParam();
  BrowserHarness h;
  h.Load(c.page);
  // A non-empty start value shows that the call clears the message when the page does not ask.
  std::u16string message = u"stale";
  EXPECT_EQ(h.doc.BeforeUnload(&message), c.asks);
  EXPECT_EQ(browser_test::Narrow(message), c.message);
  // Asking unloads nothing: the page and its script stay.
  EXPECT_EQ(h.Eval(u"document.readyState"), "complete");
  // Shows that the handler really ran, so a false answer in HandlerAnswersNothing does not come
  // from a handler that was skipped.
  EXPECT_EQ(h.Eval(u"String(ran)"), "true");
}

// A page asks by returning text or by setting event.returnValue. A handler that returns nothing
// leaves the page free to go. The rows also set the handler in three ways: by assignment to the
// global, by the body attribute and by attachEvent.
const UnloadCase kUnloadCases[] = {
    {"NoHandler", u"<body><script>var ran = true;</script></body>", false, ""},
    {"HandlerAnswersText", u"<script>var ran; onbeforeunload = function () { ran = true; return 'Leave?'; };</script>",
     true, "Leave?"},
    {"HandlerAnswersNothing", u"<script>var ran; onbeforeunload = function () { ran = true; };</script>", false, ""},
    {"ReturnValueOnTheEvent",
     u"<script>var ran; onbeforeunload = function () { ran = true; event.returnValue = 'Unsaved'; };</script>", true,
     "Unsaved"},
    {"BodyAttribute", u"<body onbeforeunload=\"ran = true; return 'From body'\"><script>var ran;</script></body>", true,
     "From body"},
    {"AttachedHandler",
     u"<script>var ran; attachEvent('onbeforeunload', function () { ran = true; return 'Attached'; });</script>", true,
     "Attached"},
};

INSTANTIATE_TEST_SUITE_P(Cases, BeforeUnload, ::testing::ValuesIn(kUnloadCases),
                         [](const ::testing::TestParamInfo<UnloadCase>& i) { return std::string(i.param.name); });

// Nothing was loaded, so there is no handler to call, yet the message must still be emptied.
TEST(BeforeUnloadWithoutPage, AsksNothing) {
  BrowserHarness h;
  std::u16string message = u"stale";
  EXPECT_FALSE(h.doc.BeforeUnload(&message));
  EXPECT_TRUE(message.empty());
}

}  // namespace document_write_test
