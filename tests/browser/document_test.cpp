// The document engine end to end: script order, events, timers, named
// globals, errors and unload.
#include "browser/harness.h"

#include <plat/urlmon.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include "testing/test_dir.h"

using browser_test::BrowserHarness;
using plat::browser::LoadResult;

namespace document_test {

// Serves "qor:" URLs from a table for the duration of a test.
class QorFiles {
 public:
  // The fetcher captures this, so the object must stay put and alive until its destructor
  // unregisters it. The tests declare it before the harness, so the harness is destroyed first.
  explicit QorFiles(std::map<std::u16string, std::string> files) : files_(std::move(files)) {
    plat::browser::SetSchemeFetcher(u"qor", [this](const std::u16string& url, std::string& bytes, std::string& mime) {
      const auto it = files_.find(url);
      // A URL outside the table counts as a failed fetch, and bytes and mime are left as they
      // came.
      if (it == files_.end()) return false;
      bytes = it->second;
      mime = url.size() > 3 && url.compare(url.size() - 3, 3, u".js") == 0 ? "application/javascript" : "text/html";
      return true;
    });
  }
  // A null fetcher takes the scheme out again, so no later load can reach the destroyed table.
  ~QorFiles() { plat::browser::SetSchemeFetcher(u"qor", nullptr); }

 private:
  std::map<std::u16string, std::string> files_;
};

// Each script logs what it can see at the moment it runs. The head script gets null because the
// div is not parsed yet, and the file script counts two script elements, the first one and itself.
TEST(Document, ScriptsRunInOrderAndSeeTheNodesBeforeThem) {
  // The page names this file as lib/a.js, so the key also checks that a relative src is resolved
  // against the page's address.
  QorFiles files({{u"qor://test/lib/a.js", "log.push('src:' + document.scripts.length);"}});
  BrowserHarness h;
  h.Load(uR"~(<html><head><script>var log = []; log.push('head:' + document.getElementById('a'));</script>
<script src="lib/a.js"></script></head>
<body><div id="a">x</div>
<script>log.push('body:' + document.getElementById('a').tagName);</script>
<script defer>log.push('deferred:' + document.readyState);</script>
<script>
  var s = document.createElement('script');
  s.text = "log.push('inserted')";
  document.body.appendChild(s);
  log.push('after insert');
</script>
<script for="window" event="onerror()">log.push('not run');</script>
<script>log.push('last:' + document.readyState);</script>
</body></html>)~");
  // A script inserted with appendChild runs inside that call, so "inserted" precedes "after
  // insert". The deferred one waits for the end of parsing, which is why it comes after "last" and
  // sees "interactive".
  EXPECT_EQ(h.Eval(u"log.join(',')"),
            "head:null,src:2,body:DIV,inserted,after insert,last:loading,deferred:interactive");
  EXPECT_EQ(h.Eval(u"document.readyState"), "complete");
  EXPECT_EQ(h.Eval(u"typeof window.onerror"), "function");  // the htmlFor script became the handler
  EXPECT_TRUE(h.ScriptErrors().empty());
}

// A script that reads geometry while the page is parsed: the nodes parsed
// after it are laid out all the same (a box placed absolutely, a block in
// the flow, text in it).
TEST(Document, NodesParsedAfterAGeometryReadAreLaidOut) {
  BrowserHarness h;
  h.Load(u"<body style='margin:0'><div id=a style='height:10px'></div>"
         u"<script>var early = document.getElementById('a').offsetTop;</script>"
         u"<div id=b style='position:absolute; top:300px; width:5px; height:5px'></div>"
         u"<div id=c style='height:7px'></div><span id=d>text</span></body>");
  // b is out of the flow and sits at its own top of 300. c therefore follows a directly, at a's
  // height of 10; early is 0 because the body has no margin.
  EXPECT_EQ(h.Eval(u"var by = function (id) { return document.getElementById(id); };"
                   u"[early, by('b').offsetTop, by('c').offsetTop, by('d').offsetTop > 0,"
                   u" by('d').offsetWidth > 0].join(',')"),
            "0,300,10,true,true");
}

TEST(Document, ErrorLinesCountFromTheTopOfTheFile) {
  BrowserHarness h;
  h.Load(u"<html>\n<head>\n<script>\nvar a = 1;\nnoSuchFunction();\n</script>\n"
         u"<script language=\"VBScript\">MsgBox 1</script>\n"
         u"<script>\n\n  var x = ;\n</script></head></html>");
  // An ASSERT, because the lines below index three entries.
  ASSERT_EQ(h.ScriptErrors().size(), 3u);
  // Only the part from '@' on is compared, so the test does not depend on the script engine's
  // wording of the message.
  EXPECT_EQ(h.ScriptErrors()[0].substr(h.ScriptErrors()[0].find('@')), "@5");
  EXPECT_EQ(h.ScriptErrors()[1], "VBScript is not supported@7");
  EXPECT_EQ(h.ScriptErrors()[2].substr(h.ScriptErrors()[2].find('@')), "@10");
  EXPECT_EQ(h.site.errors, h.ScriptErrors());
}

TEST(Document, OnerrorTrueEndsTheReportAndTheSiteCanStopScript) {
  BrowserHarness h;
  // The handler returns true when the message lacks "keep". "handled" gives indexOf -1, hence
  // true, and its report ends there; "keep me" gives 0, hence false, and it goes on to the site.
  // Both are recorded in seen.
  h.Load(uR"~(<script>var seen = []; window.onerror = function (m, u, l) { seen.push(l); return m.indexOf('keep') < 0; };</script>
<script>throw new Error('handled');</script>
<script>throw new Error('keep me');</script>)~");
  EXPECT_EQ(h.Eval(u"seen.join(',')"), "2,3");
  ASSERT_EQ(h.site.errors.size(), 1u);
  EXPECT_EQ(h.site.errors[0], "keep me@3");

  // With keepRunning false, the first error closes the page to script: the second script does not
  // set n, and even Eval is refused. The error count is 2 because the site's list carries over
  // from the previous load.
  h.site.keepRunning = false;
  h.Load(u"<script>var n = 1; throw 1;</script><script>n = 2;</script>");
  EXPECT_EQ(h.Eval(u"n"), "error:script of a closed document");
  EXPECT_EQ(h.site.errors.size(), 2u);
}

TEST(Document, ExecScriptDefinesGlobalsAndRefusesVbscript) {
  BrowserHarness h;
  h.Load(u"<script>function f() { execScript('var g1 = 5; function g2() { return 7; }'); }</script>");
  // execScript is called from inside f, yet g1 and g2 become globals rather than locals of f, so
  // the outer expression can add 5 and 7.
  EXPECT_EQ(h.Eval(u"f(); g1 + g2()"), "12");
  EXPECT_EQ(h.Eval(u"execScript('x=1', 'JavaScript'); x"), "1");
  EXPECT_EQ(h.Eval(u"try { execScript('x=1', 'VBScript'); 'ran' } catch (e) { e.message }"),
            "VBScript is not supported");
  // An error thrown by the executed text travels out through execScript to the caller's catch with
  // its message unchanged.
  EXPECT_EQ(h.Eval(u"try { execScript('throw new Error(\"boom\")'); 'ran' } catch (e) { e.message }"), "boom");
  // Handed back to the calling script, which caught them: nothing to report.
  EXPECT_TRUE(h.ScriptErrors().empty());
  // Uncaught, the same error is reported once.
  EXPECT_EQ(h.Eval(u"execScript('throw new Error(\"loose\")')"), "error:loose");
  EXPECT_EQ(h.ScriptErrors(), (std::vector<std::string>{"loose@1"}));
}

TEST(Document, AHandlerErrorIsReportedWhenTheHostCallThatRanItReturns) {
  BrowserHarness h;
  h.Load(uR"~(<div id=d></div><script>
    var log = [];
    window.onerror = function (m, url, line) { log.push('onerror:' + m + '@' + line); return true; };
    d.attachEvent('onclick', function () { log.push('h1'); throw new Error('in handler'); });
    d.attachEvent('onclick', function () { log.push('h2'); });
    setTimeout(function () { log.push('timer'); throw new Error('in timer'); }, 10);
  </script>)~");
  // The first handler's error does not stop the second one. onerror hears of it once the handlers
  // are done but before fireEvent returns to the script, so its entry stands ahead of "after
  // fire". The throwing line is the fourth of the page text.
  EXPECT_EQ(h.Eval(u"d.fireEvent('onclick'); log.push('after fire'); log.join(',')"),
            "h1,h2,onerror:in handler@4,after fire");
  h.Advance(20);
  // The first four entries come from the click above, so slice(4) leaves what the timer added.
  // Here the host call that returns is the timer's own.
  EXPECT_EQ(h.Eval(u"log.slice(4).join(',')"), "timer,onerror:in timer@6");
  EXPECT_TRUE(h.ScriptErrors().empty());  // onerror ended both reports
}

TEST(Document, HandlersRunInTheLegacyOrder) {
  BrowserHarness h;
  // The handlers log their this value as well: the inline one runs on its element, and a function
  // added with attachEvent runs on window. In the inline one, event and window.event are the same
  // object.
  h.Load(uR"~(<body onclick="log.push('body attr ' + event.type)">
<div id="outer"><span id="inner" onclick="log.push('inline ' + (this === inner) + ' ' + (window.event === event))">t</span></div>
<script>
var log = [];
outer.onclick = function () { log.push('outer prop ' + (this === outer)); };
function a1(e) { log.push('a1 ' + (this === window) + ' ' + e.srcElement.id); }
function a2() { log.push('a2'); }
inner.attachEvent('onclick', a1);
inner.attachEvent('onclick', a2);
inner.attachEvent('onclick', a1);
</script></body>)~");
  // No handler returns false or cancels the event, so fireEvent yields true.
  EXPECT_EQ(h.Eval(u"inner.fireEvent('onclick')"), "true");
  // On one node the inline handler goes first, then the attached ones in the order they were
  // added. a1 was attached twice but runs once. After that the event bubbles to outer and then to
  // the body.
  EXPECT_EQ(h.Eval(u"log.join('|')"),
            "inline true true|a1 true inner|a2|outer prop true|body attr click");
  // The global event exists only during dispatch and is null again afterwards.
  EXPECT_EQ(h.Eval(u"window.event"), "null");
  // cancelBubble stops at the node that set it; detachEvent removes by identity.
  EXPECT_EQ(h.Eval(u"log = []; inner.detachEvent('onclick', a1);"
                   u"inner.attachEvent('onclick', function (e) { e.cancelBubble = true; }); inner.fireEvent('onclick');"
                   u"log.join('|')"),
            "inline true true|a2");
  EXPECT_TRUE(h.ScriptErrors().empty());
}

TEST(Document, FireEventWithAnEventObject) {
  BrowserHarness h;
  // onfocus must not bubble. If it did, the document's handler would throw, and the ScriptErrors
  // check at the end of the test would catch it.
  h.Load(uR"~(<div id="d"></div><script>
d.onclick = function () { event.setAttribute('QORReturnValue', 42); return event.getAttribute('QOREventData') == 'in'; };
d.onfocus = function () { return false; };
document.onfocus = function () { throw new Error('focus bubbled'); };
</script>)~");
  // The handler and the caller share attributes through the event object: the handler reads
  // QOREventData, and the QORReturnValue it sets is readable on e afterwards. fireEvent also fills
  // in srcElement and type.
  EXPECT_EQ(h.Eval(u"var e = document.createEventObject(); e.setAttribute('QOREventData', 'in');"
                   u"[d.fireEvent('onclick', e), e.getAttribute('QORReturnValue'), e.srcElement === d, e.type].join()"),
            "true,42,true,click");
  // The handler's false becomes the result of fireEvent, while an event name the engine does not
  // know makes the call throw.
  EXPECT_EQ(h.Eval(u"d.fireEvent('onfocus')"), "false");
  EXPECT_EQ(h.Eval(u"try { d.fireEvent('onbogus'); 'no' } catch (x) { 'refused' }"), "refused");
  // The template's fields are copied.
  EXPECT_EQ(h.Eval(u"var t = document.createEventObject(); t.keyCode = 13; document.createEventObject(t).keyCode"),
            "13");
  EXPECT_TRUE(h.ScriptErrors().empty());
}

TEST(Document, WindowLoadAndUnload) {
  BrowserHarness h;
  h.Load(uR"~(<body onload="loads.push('body')"><script>var loads = [];
window.attachEvent('onload', function () { loads.push('attached ' + document.readyState); });</script></body>)~");
  // The body's onload attribute runs before the handler attached to window, although both belong
  // to the window's load event. readyState is already "complete" by then.
  EXPECT_EQ(h.Eval(u"loads.join()"), "body,attached complete");
  h.Load(u"<script>window.onload = function () { seen = event.type; }; var seen;</script>");
  // Nothing advances the clock here, so load must have fired before Load returned.
  EXPECT_EQ(h.Eval(u"seen"), "load");
}

TEST(Document, TimersOnTheVirtualClock) {
  BrowserHarness h;
  h.Load(uR"~(<script>var log = [];
setTimeout(function () { log.push('f100'); }, 100);
setTimeout("log.push('text50')", 50);
var gone = setTimeout(function () { log.push('cleared'); }, 60);
clearTimeout(gone);
var n = 0, iv = setInterval(function () { log.push('i' + (++n)); if (n == 3) clearInterval(iv); }, 30);
</script>)~");
  // Four timers were set and the 60 ms one was cleared at once, which leaves the two timeouts and
  // the interval.
  EXPECT_EQ(h.doc.TimerCount(), 3u);
  h.Advance(40);
  EXPECT_EQ(h.Eval(u"log.join()"), "i1");
  // This moves the clock from 40 to 240. Due on the way are text50 at 50, i2 at 60, i3 at 90,
  // where the interval clears itself, and f100 at 100; they must run in order of due time within
  // one step.
  h.Advance(200);
  EXPECT_EQ(h.Eval(u"log.join()"), "i1,text50,i2,i3,f100");
  EXPECT_EQ(h.doc.TimerCount(), 0u);
  h.Advance(1000);
  EXPECT_EQ(h.Eval(u"log.join()"), "i1,text50,i2,i3,f100");
}

TEST(Document, UnloadLeavesNoTimersAndClosesEntries) {
  BrowserHarness h;
  h.Load(u"<div id=d></div><script>setInterval('x=1', 20); setTimeout(function(){}, 5000);"
         u"d.onclick = function () { ran = true; }; var ran = false;"
         u"</script>");
  // The reference obtained here is held across Unload and given back by the Release at the end of
  // the test.
  IDispatchEx* d = h.doc.GetElementById(u"d");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(h.doc.TimerCount(), 2u);
  h.doc.Unload();
  EXPECT_EQ(h.doc.TimerCount(), 0u);
  // The document's own count could drop while a platform timer stayed behind, so the platform's
  // count is checked as well.
  EXPECT_EQ(plat::testing::LiveTimerCount(), 0u);
  h.Advance(10000);
  // The element outlives its page: script entries through it are refused.
  BSTR name = SysAllocString(u"fireEvent");
  DISPID id = 0;
  // Looking up the name still works after the unload; it is the invocation that must fail.
  ASSERT_EQ(d->GetDispID(name, fdexNameCaseSensitive, &id), S_OK);
  SysFreeString(name);
  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_BSTR;
  arg.bstrVal = SysAllocString(u"onclick");
  // One positional argument and no named ones. The string belongs to arg, so VariantClear frees it
  // after the call.
  DISPPARAMS dp{&arg, nullptr, 1, 0};
  VARIANT r;
  VariantInit(&r);
  EXPECT_EQ(d->InvokeEx(id, 0, DISPATCH_METHOD, &dp, &r, nullptr, nullptr), E_FAIL);
  VariantClear(&arg);
  d->Release();
}

TEST(Document, AlertConfirmAndExternalGoThroughTheSite) {
  BrowserHarness h;
  h.site.answer = 2;
  h.Load(u"<script>alert('hi'); var c = confirm('sure?'); var e1 = external, e2 = external;</script>");
  // Each entry is the text and the number passed with it. The site's answer of 2 is what makes
  // confirm return false.
  EXPECT_EQ(h.site.messages, (std::vector<std::string>{"hi/48", "sure?/33"}));
  EXPECT_EQ(h.Eval(u"c"), "false");
  EXPECT_EQ(h.Eval(u"e1"), "null");
  // The script reads external twice but the site is asked once, so even a null answer is
  // remembered.
  EXPECT_EQ(h.site.externalAsked, 1);
}

TEST(Document, NavigateLoadsFilesAndRefusesUnknownSchemes) {
  BrowserHarness h;
  const std::string path = qorhs::testing::TestDir() + "/page_nav.htm";
  {
    std::ofstream f(path, std::ios::binary);
    f << "<meta charset=\"utf-8\"><title>T</title><p id=p>\xC3\xA9</p><script>var ok = p.innerText;</script>";
  }
  // The path is widened byte by byte, which is correct for ASCII paths only.
  EXPECT_EQ(h.doc.Navigate(u"file://" + std::u16string(path.begin(), path.end())), LoadResult::kOk);
  // The bytes C3 A9 are one UTF-8 character, U+00E9 or 233. Read as Windows-1252 they would be two
  // characters, the first of them 195.
  EXPECT_EQ(h.Eval(u"ok.charCodeAt(0) + ':' + document.title"), "233:T");
  EXPECT_EQ(h.doc.Navigate(u"gopher://example.com/"), LoadResult::kUnknownProtocol);
  // A refused navigation does not keep the earlier file's address; the document is at about:blank.
  EXPECT_EQ(h.doc.Url(), u"about:blank");
  EXPECT_EQ(h.doc.Navigate(u"file:///no/such/file.htm"), LoadResult::kNotFound);
  std::remove(path.c_str());
  // Without a meta charset the bytes are Windows-1252.
  h.doc.LoadBytes("<p id=p>\x80</p><script>var c = p.innerText.charCodeAt(0);</script>", u"about:blank");
  EXPECT_EQ(h.Eval(u"c"), "8364");
  // The MIME type names windows-1252 on purpose. Followed literally, the first character would be
  // 226 rather than the euro sign's 8364.
  h.doc.LoadBytes("\xEF\xBB\xBF<p id=p>\xE2\x82\xAC</p><script>var c = p.innerText.charCodeAt(0);</script>",
                  u"about:blank", "text/html; charset=windows-1252");
  EXPECT_EQ(h.Eval(u"c"), "8364");  // the BOM wins
}

// Charsets the server or the page names: one the C library converts, a byte
// it cannot read (U+FFFD, the rest still read), a name nobody knows
// (Windows-1252), and a text/plain document shown as its text.
TEST(Document, PagesDecodeByTheCharsetTheyNameAndPlainTextStaysText) {
  // The EUC-JP literal is split in two because a hex escape takes in every hex digit after it, and
  // the letter A is one. A1 opens a two-byte character that A cannot complete, so A must survive
  // as 65.
  BrowserHarness h;
  const struct {
    const char* bytes;
    const char* mime;
    const char* seen;
  } cases[] = {
      {"<p id=p>\xCF\xF0\xE8</p>", "text/html; charset=windows-1251", "1055,1088,1080"},
      {"<meta charset=koi8-r><p id=p>\xF0\xD2</p>", "text/html", "1055,1088"},
      {"<p id=p>\xA1" "A</p>", "text/html; charset=euc-jp", "65533,65"},
      {"<p id=p>\x80</p>", "text/html; charset=no-such-set", "8364"},
      {"<b id=p>a</b>", "text/plain", "60,98,32,105,100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    h.doc.LoadBytes(c.bytes, u"about:blank", c.mime);
    // In the plain-text case the markup makes no element with id p, so the script falls back to
    // the body. Its first five characters are "<b id", and the loop stops at five to keep the
    // expected string short.
    EXPECT_EQ(h.Eval(u"(function () { var t = (document.getElementById('p') || document.body).innerText, codes = [];"
                     u" for (var i = 0; i < t.length && i < 5; ++i) codes.push(t.charCodeAt(i));"
                     u" return codes.join(','); })()"),
              c.seen);
  }
}

TEST(Document, ScriptFilesLoadThroughTheSchemeFetcher) {
  QorFiles files({{u"qor://test/page.htm", "<script src='/x/b.js'></script><script src='missing.js'></script>"},
                  {u"qor://test/x/b.js", "var fromFile = location2();\nfunction location2() { return 'b'; }\nthrow new Error('in file');"}});
  BrowserHarness h;
  EXPECT_EQ(h.doc.Navigate(u"qor://test/page.htm"), LoadResult::kOk);
  EXPECT_EQ(h.Eval(u"fromFile"), "b");
  // One error in total: the missing file adds none to this list, and the page goes on loading. The
  // entry carries the script file's address and a line counted within that file.
  ASSERT_EQ(h.doc.Errors().size(), 1u);
  EXPECT_EQ(h.doc.Errors()[0].url, u"qor://test/x/b.js");
  EXPECT_EQ(h.doc.Errors()[0].line, 3);
}

TEST(Document, DeepNestingIsFlattenedAndDeepInsertionsRefused) {
  BrowserHarness h;
  std::u16string page;
  // The divs are left open, so each one nests in the one before until the parser's depth limit
  // takes over.
  for (int i = 0; i < 5000; ++i) page += u"<div>";
  page += u"<i id=last>deep</i><script>var ok = last.tagName;</script>";
  h.Load(page);
  EXPECT_EQ(h.Eval(u"ok"), "I");
  // The walk counts the i element itself and every ancestor up to the top, so the bound of 513
  // covers the whole chain rather than the divs alone.
  EXPECT_EQ(h.Eval(u"var n = 0; for (var e = last; e; e = e.parentNode) ++n; n <= 513"), "true");
  // This tree is built by script and not attached to the document, so the limit has to hold for
  // detached nodes too. The refusal is an exception that ends the loop early, leaving made below
  // 2000.
  EXPECT_EQ(h.Eval(u"var top = document.createElement('div'), cur = top, made = 0;"
                   u"try { for (var i = 0; i < 2000; ++i) { var c = document.createElement('div'); cur.appendChild(c); cur = c; ++made; } }"
                   u"catch (e) { } made < 2000"),
            "true");
}

TEST(Document, UnsupportedMembersThrowAndLogOnce) {
  BrowserHarness h;
  h.Load(u"<script>var m = []; try { document.execCommand('x'); } catch (e) { m.push(e.message); }"
         u"try { showModalDialog('a'); } catch (e) { m.push(e.message); }</script>");
  // These members exist and throw an error that names them, so a page can catch it. XMLHttpRequest
  // is absent altogether, so a page testing for it with typeof finds nothing.
  EXPECT_EQ(h.Eval(u"m.join()"), "not supported: execCommand,not supported: showModalDialog");
  EXPECT_EQ(h.Eval(u"typeof XMLHttpRequest"), "undefined");
}

namespace {

// Documents on two UI threads at once while the scheme fetchers change:
// each thread has its own script heap and timers; the fetcher table is shared.
TEST(DocumentThreads, PagesLoadOnTwoThreadsWhileFetchersChange) {
  auto serve = [](const std::u16string& url, std::string& bytes, std::string& mime) {
    if (url != u"qor2://app/lib.js") return false;
    bytes = "var fromLib = 'lib';";
    mime = "application/javascript";
    return true;
  };
  plat::browser::SetSchemeFetcher(u"qor2", serve);
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    // Odd rounds register "other" and even rounds replace "qor2" with the same function. qor2 is
    // not removed while pages load, so every lookup should still succeed.
    for (int i = 0; !stop; ++i) plat::browser::SetSchemeFetcher(i & 1 ? u"other" : u"qor2", serve);
  });
  std::atomic<int> good{0};
  // The threads just count successes in an atomic, and the main thread checks the sum: 2 threads
  // with 20 pages each give 40.
  auto ui = [&] {
    for (int i = 0; i < 20; ++i) {
      // The document is created, used and destroyed on the same thread, in keeping with the script
      // heap and timers being per thread.
      plat::browser::Document doc;
      doc.LoadText(u"<div id=d></div><script src='lib.js'></script><script>var v = fromLib + d.tagName;</script>",
                   u"qor2://app/page.htm");
      VARIANT r;
      if (SUCCEEDED(doc.Eval(u"v", &r)) && r.vt == VT_BSTR && std::u16string(r.bstrVal) == u"libDIV") ++good;
      VariantClear(&r);
    }
  };
  std::thread a(ui), b(ui);
  a.join();
  b.join();
  // The changer is stopped after both page threads have ended, so the table can keep changing
  // during their loads. The fetchers are removed once no thread uses them.
  stop = true;
  changer.join();
  plat::browser::SetSchemeFetcher(u"qor2", nullptr);
  plat::browser::SetSchemeFetcher(u"other", nullptr);
  EXPECT_EQ(good, 40);
}

}  // namespace

}  // namespace document_test

namespace document_test {

// A host whose security manager answers the script-run question with a
// fixed result and policy, and counts the pages it was asked about.
class SecuredSite final : public browser_test::TestSite, public IServiceProvider, public IInternetSecurityManager {
 public:
  SecuredSite(HRESULT answer, DWORD policy) : answer_(answer), policy_(policy) {}
  // Hands out a reference in the COM manner, with an AddRef the caller is expected to balance.
  IServiceProvider* CallerContext() override {
    AddRef();
    return this;
  }
  // Knows two interfaces and refuses the rest, IUnknown included. The casts matter because each
  // base has its own address within the object. No AddRef is needed, as the count is constant.
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (riid == IID_IServiceProvider) *out = static_cast<IServiceProvider*>(this);
    else if (riid == IID_IInternetSecurityManager) *out = static_cast<IInternetSecurityManager*>(this);
    else return E_NOINTERFACE;
    return S_OK;
  }
  // The object lives on the test's stack, so its lifetime does not follow the count and Release
  // must not delete it.
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT QueryService(REFGUID service, REFIID riid, void** out) override {
    // The security manager's service is asked for by the same GUID as its interface.
    if (service != IID_IInternetSecurityManager) return E_NOINTERFACE;
    return QueryInterface(riid, out);
  }
  HRESULT SetSecuritySite(IInternetSecurityMgrSite*) override { return E_NOTIMPL; }
  HRESULT GetSecuritySite(IInternetSecurityMgrSite**) override { return E_NOTIMPL; }
  HRESULT MapUrlToZone(LPCWSTR, DWORD*, DWORD) override { return INET_E_DEFAULT_ACTION; }
  HRESULT GetSecurityId(LPCWSTR, BYTE*, DWORD*, DWORD_PTR) override { return INET_E_DEFAULT_ACTION; }
  HRESULT ProcessUrlAction(LPCWSTR url, DWORD action, BYTE* policy, DWORD size, BYTE*, DWORD, DWORD,
                           DWORD) override {
    asked.push_back(browser_test::Narrow(url) + "/" + std::to_string(action));
    // The policy is written only with an S_OK answer and a buffer of at least four bytes. With
    // another answer the buffer stays untouched, so the caller has to go by the result code.
    if (answer_ == S_OK && policy != nullptr && size >= 4) std::memcpy(policy, &policy_, 4);
    return answer_;
  }
  HRESULT QueryCustomPolicy(LPCWSTR, REFGUID, BYTE**, DWORD*, BYTE*, DWORD, DWORD) override {
    return INET_E_DEFAULT_ACTION;
  }
  HRESULT SetZoneMapping(DWORD, LPCWSTR, DWORD) override { return E_NOTIMPL; }
  HRESULT GetZoneMappings(DWORD, IEnumString**, DWORD) override { return E_NOTIMPL; }
  std::vector<std::string> asked;

 private:
  HRESULT answer_;
  DWORD policy_;
};

// The application's own and local pages run script as the host's security
// manager decides (URLACTION_SCRIPT_RUN, 0x1400); web pages are not asked.
TEST(Document, TheHostsSecurityManagerDecidesScriptOfLocalPages) {
  constexpr DWORD kDisallow = 3;
  // The fifth row pairs a disallowing policy with INET_E_DEFAULT_ACTION: script still runs, as
  // that answer leaves the decision to the engine's default. A bare path counts as local like a
  // file URL, and the http row runs script despite the policy because nobody asks.
  const struct {
    const char16_t* url;
    HRESULT answer;
    DWORD policy;
    const char* ran;
    bool asked;
  } cases[] = {
      {u"qor://app/page.htm", S_OK, URLPOLICY_ALLOW, "1", true},
      {u"qor://app/page.htm", S_OK, kDisallow, "undefined", true},
      {u"file:///tmp/page.htm", S_OK, kDisallow, "undefined", true},
      {u"/tmp/page.htm", S_OK, kDisallow, "undefined", true},
      {u"qor://app/page.htm", INET_E_DEFAULT_ACTION, kDisallow, "1", true},
      {u"http://example.invalid/page.htm", S_OK, kDisallow, "1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(browser_test::Narrow(c.url) + " policy " + std::to_string(c.policy));
    // The site is declared before the document so that it outlives it; the document keeps using it
    // through the pointer.
    SecuredSite site(c.answer, c.policy);
    plat::browser::Document doc(&site);
    doc.LoadText(u"<html><body><script>var ran = 1;</script></body></html>", c.url);
    VARIANT r;
    VariantInit(&r);
    // Eval has to work even when the page's own script was refused. The typeof test avoids the
    // error that reading an undeclared ran would raise, and String makes the result a BSTR in both
    // cases.
    ASSERT_TRUE(SUCCEEDED(doc.Eval(u"String(typeof ran == 'number' ? ran : undefined)", &r, nullptr)));
    ASSERT_EQ(r.vt, VT_BSTR);
    EXPECT_EQ(browser_test::Narrow(std::u16string(r.bstrVal, SysStringLen(r.bstrVal))), c.ran);
    VariantClear(&r);
    if (c.asked) {
      // One question per page. 5120 is the decimal form of 0x1400.
      ASSERT_EQ(site.asked.size(), 1u);
      EXPECT_EQ(site.asked[0], browser_test::Narrow(c.url) + "/5120");
    } else {
      EXPECT_TRUE(site.asked.empty());
    }
  }
}

}  // namespace document_test
