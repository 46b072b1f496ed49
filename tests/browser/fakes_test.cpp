// The page-object fakes against real callers: the script injection entry
// points and page script through the script bridge.
#include "browser/fakes/html_fakes.h"
#include "script/injection.h"

#include <gtest/gtest.h>
#include <plat/script.h>

#include <cstring>
#include <string>
#include <vector>

using browser_fakes::FakeDispatch;
using browser_fakes::FakeEventObj;
using browser_fakes::FakeHtmlDocument;
using browser_fakes::FakeHtmlElement;

namespace {

// Runs the script injection calls and page script against fake page objects, then checks the call
// log the fakes write and the state they end in. SetUp builds a body holding one DIV, the anchor
// that scripts go in before, and points the fakes at the fixture's log. The log grows until
// cleared, so a test either clears it first or relies on SetUp leaving it empty. TearDown counts
// the references left on the document.
class PageFakes : public ::testing::Test {
 protected:
  void SetUp() override {
    doc = new FakeHtmlDocument(u"qor://app/page.htm");
    anchor = doc->MakeElement(u"div");
    anchor->SetText(u"id", u"anchor");
    doc->Body()->AddChild(anchor);
    doc->ShareLog(&log);
  }
  // The count is read after Close, when the fixture's own reference should be the one left, and
  // before the final Release, which may destroy the document.
  void TearDown() override {
    anchor->Release();
    doc->Close();
    EXPECT_EQ(doc->refs(), 1u);
    doc->Release();
  }
  std::vector<std::string> BodyTags() {
    std::vector<std::string> out;
    for (FakeHtmlElement* e : doc->Body()->Children()) out.push_back(browser_fakes::Narrow(e->Text(u"tagName")));
    return out;
  }
  std::vector<std::string> log;
  FakeHtmlDocument* doc = nullptr;
  FakeHtmlElement* anchor = nullptr;
};

TEST_F(PageFakes, InjectScriptRecordsTheElementItBuildsAndInserts) {
  struct Case {
    DWORD flags;
    std::vector<std::string> puts;  // after createElement, before insertBefore
  };
  // kInjectErrorHandler adds htmlFor and event, kInjectInline puts the code in text, and
  // kInjectSource puts the same string in src. With flags 0 neither text nor src is put, yet the
  // element is still inserted and the call returns 1.
  const Case cases[] = {
      {kInjectErrorHandler | kInjectInline,
       {"element.put language=BSTR:JScript", "element.put htmlFor=BSTR:window", "element.put event=BSTR:onerror()",
        "element.put defer=BOOL:false", "element.put type=BSTR:text/jscript", "element.put text=BSTR:x=1"}},
      {kInjectInline,
       {"element.put language=BSTR:JScript", "element.put defer=BOOL:false", "element.put type=BSTR:text/jscript",
        "element.put text=BSTR:x=1"}},
      {kInjectSource,
       {"element.put language=BSTR:JScript", "element.put defer=BOOL:false", "element.put type=BSTR:text/jscript",
        "element.put src=BSTR:x=1"}},
      {0, {"element.put language=BSTR:JScript", "element.put defer=BOOL:false", "element.put type=BSTR:text/jscript"}},
  };
  for (const Case& c : cases) {
    log.clear();
    EXPECT_EQ(QORInjectScript(anchor, u"x=1", u"JScript", FALSE, c.flags), 1) << c.flags;
    std::vector<std::string> want{"document.createElement(BSTR:SCRIPT)"};
    want.insert(want.end(), c.puts.begin(), c.puts.end());
    // Both arguments log only as element, so this entry can't show where the script went; the
    // BodyTags check after the loop does.
    want.push_back("element.insertBefore(DISPATCH:element,DISPATCH:element)");
    EXPECT_EQ(log, want) << c.flags;
  }
  // Each script went in just before the anchor.
  EXPECT_EQ(BodyTags(), (std::vector<std::string>{"SCRIPT", "SCRIPT", "SCRIPT", "SCRIPT", "DIV"}));
  // The index follows the cases: 0 is the error handler script, 2 the kInjectSource one. The
  // anchor from MakeElement isn't counted.
  EXPECT_EQ(browser_fakes::Narrow(doc->Created()[0]->Text(u"htmlFor")), "window");
  EXPECT_EQ(browser_fakes::Narrow(doc->Created()[2]->Text(u"src")), "x=1");
}

TEST_F(PageFakes, AnElementThatRefusesAPropertyIsNotInserted) {
  FakeHtmlElement* detached = doc->MakeElement(u"span");  // no parent: nowhere to insert
  EXPECT_EQ(QORInjectScript(detached, u"x=1", u"JScript", TRUE, kInjectInline), 0);
  detached->Release();
  // The next SCRIPT refuses its type.
  log.clear();
  doc->SetMethod(u"createElement", [this](browser_fakes::FakeCall& c) {
    FakeHtmlElement* e = doc->MakeElement(c.Text(0));
    e->FailPut(u"type", E_ACCESSDENIED);
    c.result->vt = VT_DISPATCH;
    c.result->pdispVal = e;  // the caller's reference
    return S_OK;
  });
  EXPECT_EQ(QORInjectScript(anchor, u"x=1", u"JScript", TRUE, kInjectInline), 0);
  // The refused put is itself logged; as the last entry it shows that neither the text put nor
  // insertBefore followed.
  EXPECT_EQ(log.back(), "element.put type=BSTR:text/jscript");
  EXPECT_EQ(BodyTags(), (std::vector<std::string>{"DIV"}));
}

TEST_F(PageFakes, ExecScriptGoesToTheWindowAndItsAnswerCounts) {
  std::u16string ran;
  doc->Window()->onExecScript = [&](const std::u16string& code, const std::u16string& language, VARIANT*) {
    ran = code + u"|" + language;
    return code == u"bad" ? DISP_E_EXCEPTION : S_OK;
  };
  BSTR good = SysAllocString(u"x=1");
  BSTR bad = SysAllocString(u"bad");
  BSTR empty = SysAllocString(u"");
  EXPECT_EQ(QORExecScript(good, doc), 0);
  EXPECT_EQ(browser_fakes::Narrow(ran), "x=1|JScript");
  EXPECT_EQ(QORExecScript(bad, doc), 2);
  // Empty code also gives 2, but without reaching the window: the log holds two calls for three
  // runs.
  EXPECT_EQ(QORExecScript(empty, doc), 2);
  EXPECT_EQ(log, (std::vector<std::string>{"window.execScript(BSTR:x=1,BSTR:JScript)",
                                           "window.execScript(BSTR:bad,BSTR:JScript)"}));
  SysFreeString(good);
  SysFreeString(bad);
  SysFreeString(empty);
}

TEST_F(PageFakes, PageScriptUsesTheFakesThroughTheBridge) {
  auto* event = new FakeEventObj;
  event->sharedLog = &log;
  event->SetLong(u"keyCode", 13);
  // Runs during fireEvent, so ev.QORReturnValue, read right after it in the script, is already
  // set. This SetText leaves no log entry.
  anchor->onFireEvent = [](const std::u16string& name, FakeDispatch* e) {
    e->SetText(u"QORReturnValue", name + u" handled");
  };
  anchor->fireResult = false;
  {
    plat::script::ScriptRealm realm;
    // Only lends its pointers and is never passed to VariantClear, which would release references
    // the test still needs.
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_DISPATCH;
    v.pdispVal = anchor;
    realm.SetGlobal(u"el", &v);
    v.pdispVal = event;
    realm.SetGlobal(u"ev", &v);
    v.pdispVal = doc;
    realm.SetGlobal(u"doc", &v);
    VARIANT r;
    EXCEPINFO ei;
    std::memset(&ei, 0, sizeof ei);
    // A second argument of 1 makes getAttribute match case: once Title is set, title finds x, but
    // title with 1 gives null. String() keeps that null visible, since join would turn it into an
    // empty string.
    ASSERT_EQ(realm.Eval(uR"(
      el.setAttribute('Title', 'x');
      var out = [el.getAttribute('title'), String(el.getAttribute('title', 1)), el.getAttribute('Title', 1),
                 doc.getElementById('anchor') === el, el.parentNode === doc.body, el.document === doc,
                 ev.keyCode, el.fireEvent('onclick', ev), ev.QORReturnValue];
      ev.cancelBubble = true;
      ev.myExpando = 5;
      out.join('|'))",
                         &r, &ei),
              S_OK);
    ASSERT_EQ(r.vt, VT_BSTR);
    EXPECT_EQ(browser_fakes::Narrow(std::u16string(r.bstrVal, SysStringLen(r.bstrVal))),
              "x|null|x|true|true|true|13|false|onclick handled");
    VariantClear(&r);
  }
  // Script's method calls and property writes are logged; its property reads, such as keyCode and
  // parentNode, are not.
  EXPECT_EQ(log, (std::vector<std::string>{"element.setAttribute(BSTR:Title,BSTR:x)", "element.getAttribute(BSTR:title)",
                                           "element.getAttribute(BSTR:title,I4:1)", "element.getAttribute(BSTR:Title,I4:1)",
                                           "document.getElementById(BSTR:anchor)",
                                           "element.fireEvent(BSTR:onclick,DISPATCH:event)", "event.put cancelBubble=BOOL:true",
                                           "event.put myExpando=I4:5"}));
  EXPECT_EQ(browser_fakes::Narrow(event->Text(u"type")), "click");
  event->Release();
}

}  // namespace
