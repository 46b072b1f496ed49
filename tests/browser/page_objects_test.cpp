// Page objects beyond the tree: inserted scripts' posted events, location,
// screen, navigator, the page's cookies and form fields.
#include "browser/harness.h"

#include <gtest/gtest.h>

#include <string>

using browser_test::BrowserHarness;

namespace {

// A script inserted with text runs inside appendChild itself, while its readystatechange and load
// events are posted and wait for the queue to be drained. That gap is why handlers attached after
// the insertion still count.
TEST(PageObjects, InsertedScriptsPostReadyStateAndLoad) {
  BrowserHarness h;
  h.Load(uR"~(<body><script id=parsed>var log = [];</script><script>
    var s = document.createElement('script');
    s.text = "log.push('ran')";
    document.body.appendChild(s);
    log.push('state:' + s.readyState);
    // Handlers attached after the insertion still fire.
    s.onreadystatechange = function () { log.push('readystatechange:' + s.readyState + ':' + event.type); };
    s.attachEvent('onload', function () { log.push('load'); });
    var bad = document.createElement('script');
    bad.src = 'missing.js';
    bad.onerror = function () { log.push('error'); };
    bad.onload = function () { log.push('bad load'); };
    document.body.appendChild(bad);
    document.getElementById('parsed').onload = function () { log.push('parsed load'); };
    log.push('inserted');
  </script></body>)~");
  // Taken before the queue is drained: "ran" precedes "state:complete" because the text has
  // already executed when appendChild returns, and no event has reached a handler yet.
  EXPECT_EQ(h.Eval(u"log.join(',')"), "ran,state:complete,inserted");
  h.RunUntilIdle();
  // Events arrive in insertion order, the text script's two before the failed file's error. The
  // entries that are absent matter as well: "bad load" must not follow a failed fetch, and the
  // script that came from the markup logs no "parsed load".
  EXPECT_EQ(h.Eval(u"log.join(',')"), "ran,state:complete,inserted,readystatechange:complete:readystatechange,load,error");
  // Posted events of a page that unloaded before they ran go nowhere.
  h.Eval(u"var t = document.createElement('script'); t.text = 'x = 1'; t.onload = function () { alert('late'); };"
         u"document.body.appendChild(t);");
  h.doc.Unload();
  // Draining the queue after the unload gives the pending load event its chance to run; without
  // this call the check below would pass trivially.
  h.RunUntilIdle();
  EXPECT_TRUE(h.site.messages.empty());
}

TEST(PageObjects, LocationPartsAndNavigation) {
  BrowserHarness h;
  h.doc.LoadText(u"<p>x</p>", u"qor://app:81/dir/page.htm?a=1#top");
  // The separators stay with their parts: protocol keeps its colon, search its "?" and hash its
  // "#". Only host includes the port.
  const std::pair<const char16_t*, const char*> cases[] = {
      {u"location.href", "qor://app:81/dir/page.htm?a=1#top"},
      {u"String(location)", "qor://app:81/dir/page.htm?a=1#top"},
      {u"location.protocol", "qor:"},
      {u"location.host", "app:81"},
      {u"location.hostname", "app"},
      {u"location.port", "81"},
      {u"location.pathname", "/dir/page.htm"},
      {u"location.search", "?a=1"},
      {u"location.hash", "#top"},
      {u"document.location === window.location", "true"},
  };
  for (const auto& [js, want] : cases) EXPECT_EQ(h.Eval(js), want) << browser_test::Narrow(js);
  // Each target is resolved against the loaded page's address, not the previous request. So
  // '#frag' keeps /dir/page.htm?a=1 and replaces only "#top", although '/root.htm' was requested
  // just before it.
  h.Eval(u"location.href = 'other.htm'");
  h.Eval(u"window.location = '/root.htm'");
  h.Eval(u"document.location = '#frag'");
  h.Eval(u"location.reload()");
  h.Eval(u"location.replace('qor://x/y.htm')");
  EXPECT_EQ(h.site.navigations,
            (std::vector<std::string>{"qor://app:81/dir/other.htm", "qor://app:81/root.htm",
                                      "qor://app:81/dir/page.htm?a=1#frag", "qor://app:81/dir/page.htm?a=1#top",
                                      "qor://x/y.htm"}));
  EXPECT_EQ(h.Eval(u"location.href"), "qor://app:81/dir/page.htm?a=1#top");  // the host decides when to go
}

TEST(PageObjects, ScreenAndNavigator) {
  BrowserHarness h;
  h.Load(u"<p>x</p>");
  EXPECT_EQ(h.Eval(u"[screen.width, screen.height, screen.availWidth, screen.availHeight].join('x')"),
            "1920x1080x1920x1040");
  EXPECT_EQ(h.Eval(u"navigator.userAgent"), "Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 6.1)");
  // The expected value is the userAgent string above without its leading "Mozilla/".
  EXPECT_EQ(h.Eval(u"navigator.appVersion"), "4.0 (compatible; MSIE 7.0; Windows NT 6.1)");
  h.site.userAgent = u"QORHS test agent";
  h.Load(u"<p>y</p>");
  EXPECT_EQ(h.Eval(u"navigator.userAgent"), "QORHS test agent");
}

TEST(PageObjects, CookiesLiveWithThePageOnly) {
  BrowserHarness h;
  h.Load(u"<p>x</p>");
  // The steps build on one another, so their order matters: each expectation is the whole cookie
  // string so far. Setting a again replaces it in place with blanks trimmed, a past expiry or
  // max-age=0 removes the cookie, an unreadable date leaves it stored, and empty text adds
  // nothing.
  const std::pair<const char16_t*, const char*> steps[] = {
      {u"a=1", "a=1"},
      {u"b=2; path=/; domain=app", "a=1; b=2"},
      {u" a = 3 ", "a=3; b=2"},
      {u"b=; expires=Thu, 01 Jan 1970 00:00:00 GMT", "a=3"},
      {u"c=1; expires=Fri, 01-Jan-2100 00:00:00 GMT", "a=3; c=1"},
      {u"a=x; max-age=0", "c=1"},
      {u"d=1; expires=not a date", "c=1; d=1"},
      {u"plain", "c=1; d=1; plain"},
      {u"", "c=1; d=1; plain"},
  };
  for (const auto& [text, want] : steps) {
    // The text is pasted into a single-quoted script literal, so a step holding a quote or a
    // backslash would need escaping.
    h.Eval(u"document.cookie = '" + std::u16string(text) + u"'");
    EXPECT_EQ(h.Eval(u"document.cookie"), want) << browser_test::Narrow(text);
  }
  h.Load(u"<p>y</p>");
  EXPECT_EQ(h.Eval(u"document.cookie"), "");
}

TEST(PageObjects, FormFields) {
  BrowserHarness h;
  h.Load(uR"~(<form id=f><input id=t name=user value=bob><input type=checkbox id=c checked>
    <input type=radio name=r id=r1 checked><input type=radio name=r id=r2><textarea id=ta>hello</textarea>
    <select id=s><option value=a>A</option><option selected>B</option></select></form>
    <div id=d value=v></div><input id=outside>)~");
  // The cases share one page and change it, so order matters: s starts at index 1, goes to 0 by
  // value 'a', back to 1, then to 0 through options[0].selected. The six elements are t, c, r1,
  // r2, ta and s; options and the input outside the form are not counted.
  const std::pair<const char16_t*, const char*> cases[] = {
      {u"document.forms.length", "1"},
      {u"document.forms[0] === f", "true"},
      {u"f.elements.length", "6"},
      {u"t.form === f && outside.form === null", "true"},
      {u"t.value + '/' + t.name", "bob/user"},
      {u"t.value = 'amy'; t.value + '/' + t.getAttribute('value')", "amy/amy"},
      {u"c.checked + '/' + c.value", "true/on"},
      {u"c.checked = false; c.checked", "false"},
      {u"r2.checked = true; r1.checked + '/' + r2.checked", "false/true"},
      {u"ta.value", "hello"},
      {u"ta.value = 'bye'; ta.innerText", "bye"},
      {u"s.selectedIndex + '/' + s.value + '/' + s.options.length", "1/B/2"},
      {u"s.value = 'a'; s.selectedIndex + '/' + s.options[0].selected + '/' + s.options[1].selected",
       "0/true/false"},
      {u"s.selectedIndex = 1; s.value", "B"},
      {u"s.options[0].selected = true; s.selectedIndex", "0"},
      {u"typeof d.elements + '/' + d.value", "undefined/v"},
      {u"try { f.submit(); 'submitted' } catch (e) { e.message }", "submitted"},
  };
  // A case with several statements is compared by the value of its last one, which is how a single
  // entry can assign and then read back.
  for (const auto& [js, want] : cases) EXPECT_EQ(h.Eval(js), want) << browser_test::Narrow(js);
}

}  // namespace
