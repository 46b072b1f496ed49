// Frame documents: their own realms, the windows above them, the order the
// host hears of them, the nesting limit and their unload.
#include "browser/harness.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using browser_test::BrowserHarness;
using browser_test::Narrow;

namespace frames_test {

// Serves "qor://test/..." pages from a table for the duration of a test.
class FramePages {
 public:
  explicit FramePages(std::map<std::u16string, std::string> files) : files_(std::move(files)) {
    plat::browser::SetSchemeFetcher(u"qor", [this](const std::u16string& url, std::string& bytes, std::string& mime) {
      const auto it = files_.find(url);
      if (it == files_.end()) return false;
      bytes = it->second;
      mime = "text/html";
      return true;
    });
  }
  ~FramePages() { plat::browser::SetSchemeFetcher(u"qor", nullptr); }

 private:
  std::map<std::u16string, std::string> files_;
};

// The frames the page reports, "url" each, in the order given.
std::string FrameList(plat::browser::Document& doc) {
  std::string out;
  for (auto& f : doc.Frames()) {
    out += (out.empty() ? "" : " ") + Narrow(f.url);
    EXPECT_NE(f.browser, nullptr);
    if (f.browser) f.browser->Release();
  }
  return out;
}

TEST(Frames, AFrameHasItsOwnRealmAndSeesThePageAbove) {
  FramePages pages({{u"qor://test/inner.htm",
                     "<script>var who = 'inner'; parent.fromInner = who + ':' + (top === parent);</script>"}});
  BrowserHarness h;
  h.Load(u"<body><iframe id=f src=\"inner.htm\"></iframe><script>var seen = window.fromInner;</script></body>");
  // The frame loaded and ran before the script after it.
  EXPECT_EQ(h.Eval(u"seen"), "inner:true");
  EXPECT_EQ(h.Eval(u"typeof who"), "undefined");
  EXPECT_EQ(h.Eval(u"f.contentWindow.who"), "inner");
  EXPECT_EQ(h.Eval(u"f.contentWindow.parent === window && f.contentWindow !== window"), "true");
  EXPECT_EQ(h.Eval(u"f.contentWindow.document.URL"), "qor://test/inner.htm");
  EXPECT_EQ(h.Eval(u"document.createElement('div').contentWindow"), "undefined");
  EXPECT_EQ(FrameList(h.doc), "qor://test/inner.htm");
  EXPECT_TRUE(h.ScriptErrors().empty());
}

TEST(Frames, TheWindowListsItsFramesByIndexAndName) {
  FramePages pages({{u"qor://test/a.htm", "<script>var who = 'a';</script>"},
                    {u"qor://test/b.htm", "<script>var who = 'b'; var mine = window.name;</script>"}});
  BrowserHarness h;
  h.Load(u"<body><div id=box></div><iframe id=first src=\"a.htm\"></iframe>"
         u"<iframe name=second src=\"b.htm\"></iframe><script>var early = frames.length;</script></body>");
  EXPECT_EQ(h.Eval(u"early + ' ' + frames.length + ' ' + window.length + ' ' + (frames === window)"), "2 2 2 true");
  EXPECT_EQ(h.Eval(u"frames[0].who + frames[1].who + ' ' + (frames[0] === first.contentWindow) + ' ' + typeof frames[2]"),
            "ab true undefined");
  // A named frame is its window, as a global and through frames.
  EXPECT_EQ(h.Eval(u"second.who + ' ' + frames['second'].who + ' ' + (window.second === frames[1])"), "b b true");
  EXPECT_EQ(h.Eval(u"frames[1].mine + '|' + frames[0].name + '|' + (frames[1].parent === window)"), "second||true");
  // An element named like a frame's id stays an element; a frame inserted
  // later, before the others in the document, takes its place in the order.
  EXPECT_EQ(h.Eval(u"first.tagName"), "IFRAME");
  EXPECT_EQ(h.Eval(u"var e = document.createElement('iframe'); e.src = 'b.htm';"
                   u"document.body.insertBefore(e, document.body.firstChild);"
                   u"frames.length + ' ' + frames[0].who + frames[1].who + frames[2].who"),
            "3 bab");
  // A removed frame leaves the list.
  EXPECT_EQ(h.Eval(u"document.body.removeChild(e); frames.length + ' ' + frames[0].who + ' ' + typeof frames[2]"),
            "2 a undefined");
  EXPECT_TRUE(h.ScriptErrors().empty());
}

TEST(Frames, WindowNamesOutliveThePagesThatSetThem) {
  FramePages pages({{u"qor://test/one.htm", "<p>one</p>"},
                    {u"qor://test/two.htm", "<script>var seen = window.name;</script>"}});
  BrowserHarness h;
  h.Load(u"<iframe name=f src=\"one.htm\"></iframe><iframe src=\"one.htm\"></iframe>");
  EXPECT_EQ(h.Eval(u"frames[0].name + '|' + frames[1].name"), "f|");
  h.Eval(u"frames[0].name = 'renamed'; frames[0].location.href = 'two.htm'; frames[1].location.href = 'two.htm'");
  h.RunUntilIdle();
  EXPECT_EQ(h.Eval(u"frames[0].seen + '|' + frames[1].seen"), "renamed|");
  // The page's own window keeps its name into the next page.
  h.Eval(u"window.name = 'main'");
  h.Load(u"<script>var early = window.name;</script>");
  EXPECT_EQ(h.Eval(u"early"), "main");
}

TEST(Frames, NestedFramesReportInnerOnesFirstAndSeeTheTop) {
  FramePages pages({{u"qor://test/a.htm", "<iframe id=g src=\"c.htm\"></iframe>"},
                    {u"qor://test/b.htm", "<p>b</p>"},
                    {u"qor://test/c.htm", "<script>var mine = top.mark + '/' + (parent === top) + '/' + "
                                          "(parent.parent === top);</script>"}});
  BrowserHarness h;
  h.Load(u"<script>var mark = 'top';</script><frameset><frame id=f1 src=\"a.htm\"><frame id=f2 src=\"b.htm\">"
         u"</frameset>");
  EXPECT_EQ(FrameList(h.doc), "qor://test/c.htm qor://test/a.htm qor://test/b.htm");
  EXPECT_EQ(h.Eval(u"f1.contentWindow.g.contentWindow.mine"), "top/false/true");
}

TEST(Frames, InsertedFramesLoadAndMissingSourcesGiveEmptyDocuments) {
  FramePages pages({{u"qor://test/late.htm", "<script>var late = 1;</script>"}});
  BrowserHarness h;
  h.Load(u"<body><iframe id=blank></iframe><iframe id=missing src=\"nowhere.htm\"></iframe>"
         u"<script>document.write('<iframe id=written src=\"late.htm\"></iframe>');</script></body>");
  EXPECT_EQ(h.Eval(u"written.contentWindow.late"), "1");
  EXPECT_EQ(h.Eval(u"blank.contentWindow.document.URL"), "about:blank");
  EXPECT_EQ(h.Eval(u"missing.contentWindow.document.body.childNodes.length"), "0");
  EXPECT_EQ(h.Eval(u"var e = document.createElement('iframe'); e.src = 'late.htm'; document.body.appendChild(e);"
                   u"e.contentWindow.late"),
            "1");
  EXPECT_EQ(FrameList(h.doc), "about:blank about:blank qor://test/late.htm qor://test/late.htm");
}

TEST(Frames, FramesNestAtMostSixteenDeep) {
  // The page holds itself: without the limit it would never end.
  FramePages pages({{u"qor://test/self.htm", "<iframe id=next src=\"self.htm\"></iframe>"}});
  BrowserHarness h;
  h.doc.Navigate(u"qor://test/self.htm");
  const auto frames = h.doc.Frames();
  EXPECT_EQ(frames.size(), 16u);
  for (auto& f : frames) f.browser->Release();
  // The deepest frame's element stays empty.
  std::u16string walk = u"var w = window, n = 0; while (w.next && w.next.contentWindow) { w = w.next.contentWindow; ++n; } n";
  EXPECT_EQ(h.Eval(walk), "16");
}

TEST(Frames, FramesUnloadWithThePageAndTheirSiteQuestionsGoToThePages) {
  FramePages pages({{u"qor://test/inner.htm", "<script>alert('hello'); onunload = function () { alert('bye'); };</script>"}});
  BrowserHarness h;
  h.Load(u"<iframe src=\"inner.htm\"></iframe>");
  EXPECT_EQ(h.site.messages, (std::vector<std::string>{"hello/48"}));
  h.doc.Unload();
  EXPECT_EQ(h.site.messages, (std::vector<std::string>{"hello/48", "bye/48"}));
  EXPECT_TRUE(h.doc.Frames().empty());
}

TEST(Frames, AFrameNavigatesItselfOnALaterTurnAndLeavesThePage) {
  FramePages pages({{u"qor://test/one.htm", "<script>var n = 1;</script>"},
                    {u"qor://test/two.htm", "<script>var n = 2; parent.arrived = true;</script>"}});
  BrowserHarness h;
  h.Load(u"<iframe id=f src=\"one.htm\"></iframe><script>var keep = 'page';</script>");
  EXPECT_EQ(h.Eval(u"f.contentWindow.location.href = 'two.htm'; f.contentWindow.n"), "1");
  h.RunUntilIdle();
  EXPECT_EQ(h.Eval(u"f.contentWindow.n + ' ' + f.contentWindow.document.URL + ' ' + arrived + ' ' + keep"),
            "2 qor://test/two.htm true page");
  // The page itself was not asked to go anywhere.
  EXPECT_TRUE(h.site.navigations.empty());
  EXPECT_EQ(FrameList(h.doc), "qor://test/two.htm");
  // A frame navigation still waiting when the page unloads is dropped.
  h.Eval(u"f.contentWindow.location.href = 'one.htm'");
  h.Load(u"<p>next page</p>");
  h.RunUntilIdle();
  EXPECT_EQ(FrameList(h.doc), "");
}

}  // namespace frames_test
