// Script injection against the real document engine: execScript, SCRIPT
// element insertion by flags, namespace writes, and the directive prefixes.
#include "script/injection.h"

#include "core/list.h"
#include "core/proplist.h"

#include <gtest/gtest.h>
#include <plat/browser.h>
#include <plat/ccpre.h>

#include <cstring>
#include <string>

namespace injection_test {

// Copies each UTF-16 unit into one char, so the text survives intact only while it is ASCII, as
// the scripts and expected values here are.
std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// Gives a test a loaded page with one anchor element and a global array named log, which the
// inserted scripts push to so that a test can see whether and when they ran.
class Injection : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::browser::SetSchemeFetcher(u"qor", [](const std::u16string& url, std::string& bytes, std::string& mime) {
      if (url != u"qor://app/lib.js") return false;
      bytes = "log.push('file');";
      mime = "application/javascript";
      return true;
    });
    doc.LoadText(u"<body><div id=anchor></div><script>var log = [];</script></body>", u"qor://app/page.htm");
    ASSERT_EQ(doc.GetDocument(&document), S_OK);
    anchor = doc.GetElementById(u"anchor");
    ASSERT_NE(anchor, nullptr);
  }
  // Runs even when an ASSERT in SetUp stopped early, hence the null checks. The fetcher is
  // registered by scheme name and not on doc, so it has to be taken out here or it would outlive
  // the test.
  void TearDown() override {
    if (anchor) anchor->Release();
    if (document) document->Release();
    plat::browser::SetSchemeFetcher(u"qor", nullptr);
  }
  // Turns a script result into text to compare. VT_EMPTY and VT_NULL are named rather than
  // converted, which keeps them apart from an empty string result. A failed evaluation gives
  // "error".
  std::string Eval(const std::u16string& js) {
    VARIANT r;
    if (FAILED(doc.Eval(js, &r))) return "error";
    VARIANT t;
    VariantInit(&t);
    std::string out = r.vt == VT_EMPTY ? "undefined" : r.vt == VT_NULL ? "null" : "";
    if (out.empty() && SUCCEEDED(VariantChangeType(&t, &r, 0, VT_BSTR)))
      out = Narrow(std::u16string(t.bstrVal, SysStringLen(t.bstrVal)));
    VariantClear(&t);
    VariantClear(&r);
    return out;
  }
  plat::browser::Document doc;
  IDispatchEx* document = nullptr;
  IDispatchEx* anchor = nullptr;
};

TEST_F(Injection, ExecScript) {
  // An empty BSTR and a null one are both refused with 2, so callers need not tell them apart.
  BSTR empty = SysAllocString(u"");
  EXPECT_EQ(QORExecScript(empty, document), 2);
  EXPECT_EQ(QORExecScript(nullptr, document), 2);
  SysFreeString(empty);
  BSTR code = SysAllocString(u"x=1");
  // The same code fails without a document and runs with one. Reading x back afterwards shows that
  // it ran in the page's global scope.
  EXPECT_EQ(QORExecScript(code, nullptr), 2);
  EXPECT_EQ(QORExecScript(code, document), 0);
  EXPECT_EQ(Eval(u"x"), "1");
  // A document whose window went with its page answers 2.
  plat::browser::Document other;
  other.LoadText(u"<p>", u"about:blank");
  IDispatchEx* gone = nullptr;
  // The reference is taken before Unload, so the pointer stays valid after the page is gone and
  // still has to be released here.
  ASSERT_EQ(other.GetDocument(&gone), S_OK);
  other.Unload();
  EXPECT_EQ(QORExecScript(code, gone), 2);
  gone->Release();
  SysFreeString(code);
  BSTR bad = SysAllocString(u"var = ;");
  EXPECT_EQ(QORExecScript(bad, document), 2);
  SysFreeString(bad);
  // The syntax error is the single recorded entry: the refusals for empty code and for a missing
  // document added none.
  EXPECT_EQ(doc.Errors().size(), 1u);
}

TEST_F(Injection, InjectScriptByFlags) {
  // One insertion for each row. The rows show that kInjectInline puts the text into the element,
  // kInjectSource puts it into src, kInjectErrorHandler ties the element to window and onerror(),
  // and with no flags the text is dropped.
  struct Case {
    DWORD flags;
    BOOL defer;
    const char16_t* text;
    const char* log;      // log after the insertion
    const char* element;  // type|htmlFor|event|defer|src|text of the inserted element
  } cases[] = {
      {kInjectInline, FALSE, u"log.push('inline')", "inline", "text/jscript|||false||log.push('inline')"},
      {kInjectSource, FALSE, u"lib.js", "file", "text/jscript|||false|lib.js|"},
      {kInjectErrorHandler | kInjectInline, FALSE, u"log.push('handler')", "",
       "text/jscript|window|onerror()|false||log.push('handler')"},
      {0, TRUE, u"ignored", "", "text/jscript|||true||"},
  };
  for (const Case& c : cases) {
    // Emptied for each row, so the log read below can hold nothing but what this insertion ran.
    Eval(u"log = []");
    ASSERT_EQ(QORInjectScript(anchor, c.text, u"JScript", c.defer, c.flags), 1) << c.element;
    // Read straight after the call, so inline code and the fetched file must both have run by the
    // time it returned. The handler row stays empty because its code waits for an error.
    EXPECT_EQ(Eval(u"log.join()"), c.log) << c.element;
    // The new element goes directly before the anchor, so previousSibling is the one from this row
    // even though the earlier ones are still in the tree.
    EXPECT_EQ(Eval(u"var s = anchor.previousSibling; [s.type, s.htmlFor, s.event, s.defer, s.src, s.text].join('|')"),
              c.element)
        << c.flags;
    EXPECT_EQ(Eval(u"anchor.previousSibling.language"), "JScript");
  }
  // Left behind by the error handler row: its element became the window's onerror function.
  EXPECT_EQ(Eval(u"typeof onerror"), "function");
  EXPECT_EQ(QORInjectScript(nullptr, u"x", u"JScript", FALSE, kInjectInline), 0);
  // An anchor outside the tree has no parent to insert into.
  VARIANT loose;
  ASSERT_EQ(doc.Eval(u"document.createElement('div')", &loose), S_OK);
  ASSERT_EQ(loose.vt, VT_DISPATCH);
  EXPECT_EQ(QORInjectScript(loose.pdispVal, u"log.push(1)", u"JScript", FALSE, kInjectInline), 0);
  VariantClear(&loose);
  EXPECT_TRUE(doc.Errors().empty());
}

TEST_F(Injection, InjectDocumentScriptLoadsTheFile) {
  EXPECT_EQ(QORInjectDocumentScript(anchor, u"lib.js", u"JScript", FALSE, nullptr), 1);
  // The file's own push is what proves the load, since the return value of 1 alone would not show
  // that the script ran.
  EXPECT_EQ(Eval(u"log.join()"), "file");
  EXPECT_EQ(QORInjectDocumentScript(nullptr, u"lib.js", u"JScript", FALSE, nullptr), 0);
}

TEST_F(Injection, GlobalWritesThroughWindowAndScriptObjectAreOneNamespace) {
  IDispatchEx* window = nullptr;
  ASSERT_EQ(doc.GetWindow(&window), S_OK);
  // Both names are written through the window here and read back further down beside those written
  // through the script object.
  EXPECT_EQ(QORGlobalAddInt(window, u"QORERROR_NOTFOUND", 104), 1);
  EXPECT_EQ(QORGlobalAddString(window, u"Greeting", "hello"), 1);
  // document.Script is the same global object.
  VARIANT script;
  BSTR name = SysAllocString(u"Script");
  DISPID id = 0;
  ASSERT_EQ(document->GetDispID(name, fdexNameCaseSensitive, &id), S_OK);
  SysFreeString(name);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  ASSERT_EQ(document->InvokeEx(id, 0, DISPATCH_PROPERTYGET, &none, &script, nullptr, nullptr), S_OK);
  ASSERT_EQ(script.vt, VT_DISPATCH);
  IDispatchEx* ns = nullptr;
  // The property value is a plain IDispatch, while the writers are called with IDispatchEx. The
  // query adds a second reference, so ns is released apart from the VariantClear of script.
  ASSERT_EQ(script.pdispVal->QueryInterface(IID_IDispatchEx, reinterpret_cast<void**>(&ns)), S_OK);
  // The return value is the object that was written, or the namespace itself when the object is
  // null. A null namespace gives nullptr, so success can be told from failure in both cases.
  EXPECT_EQ(QORGlobalAddObject(ns, anchor, u"TheAnchor"), static_cast<void*>(anchor));
  EXPECT_EQ(QORGlobalAddObject(ns, nullptr, u"Nothing"), static_cast<void*>(ns));
  EXPECT_EQ(QORGlobalAddInt(ns, u"greeting", 7), 1);  // names are case-sensitive
  // join() renders a null or undefined item as nothing, which is why the expected text ends in a
  // comma. The name Nothing must still exist, or the script would throw and Eval would give
  // "error".
  EXPECT_EQ(Eval(u"[QORERROR_NOTFOUND, Greeting, greeting, TheAnchor === anchor, Nothing].join()"),
            "104,hello,7,true,");
  EXPECT_EQ(Eval(u"window.QORERROR_NOTFOUND + window.TheAnchor.id"), "104anchor");
  EXPECT_EQ(QORGlobalAddInt(nullptr, u"x", 1), 0);
  EXPECT_EQ(QORGlobalAddObject(nullptr, anchor, u"x"), nullptr);
  ns->Release();
  VariantClear(&script);
  window->Release();
}

// Each test starts with an empty list, and the property values it sets go away with the holder.
class Directives : public ::testing::Test {
 protected:
  void SetUp() override { LLListCreate(&holder); }
  void TearDown() override { LLListHolderDestroy(&holder); }
  LLListHolder holder{};
};

TEST_F(Directives, Texts) {
  // Starts with old text to show that the output is replaced, not appended to, even when there is
  // nothing to write.
  std::string text = "stale";
  EXPECT_EQ(QORCompileVarDirectives(&holder, &text), 1);
  EXPECT_EQ(text, "");  // a missing section gives an empty text
  EXPECT_EQ(QORCompileVarDirectives(nullptr, &text), 0);
  PropListSetValue(&holder, "compiler.directives.var.alpha", "1");
  PropListSetValue(&holder, "compiler.directives.var.beta", "'two'");
  // An entry with an empty value yields no piece at all, so "var empty=;" never reaches the
  // script.
  PropListSetValue(&holder, "compiler.directives.var.empty", "");
  PropListSetValue(&holder, "compiler.directives.cc.qordebug", "true");
  PropListSetValue(&holder, "compiler.other", "x");
  EXPECT_EQ(QORCompileVarDirectives(&holder, &text), 1);
  EXPECT_EQ(text, "var alpha=1;var beta='two';");
  EXPECT_EQ(QORCompileCCDirectives(&holder, &text), 1);
  EXPECT_EQ(text, "@set qordebug=true");  // one piece, no trailing ';'
  // Added after qordebug but written before it: the order follows the names, not the calls. With
  // two pieces a ';' stands between them and none at the end.
  PropListSetValue(&holder, "compiler.directives.cc.level", "3");
  EXPECT_EQ(QORCompileCCDirectives(&holder, &text), 1);
  EXPECT_EQ(text, "@set level=3;@set qordebug=true");
  // Key tails are cut at 512 characters.
  const std::string longName(600, 'n');
  PropListSetValue(&holder, ("compiler.directives.var." + longName).c_str(), "0");
  EXPECT_EQ(QORCompileVarDirectives(&holder, &text), 1);
  // The 600-character name comes out with 512 characters and keeps its value. The limit covers the
  // part after the section prefix, not the whole key.
  EXPECT_EQ(text, "var alpha=1;var beta='two';var " + std::string(512, 'n') + "=0;");
}

TEST_F(Directives, TheConditionalTextCompiles) {
  PropListSetValue(&holder, "compiler.directives.cc.qordebug", "true");
  PropListSetValue(&holder, "compiler.directives.cc.level", "3");
  std::string cc;
  ASSERT_EQ(QORCompileCCDirectives(&holder, &cc), 1);
  // @cc_on has to come before the @set statements. The newline after cc ends the last one, because
  // the generated text has no closing ';'.
  const std::string script = "/*@cc_on\n" + cc + "\n@if (@qordebug) var v = @level; @end @*/";
  plat::script::CcPreprocessor pre;
  std::u16string out, error;
  ASSERT_TRUE(pre.Process(std::u16string(script.begin(), script.end()), out, error)) << Narrow(error);
  // qordebug is true, so the @if branch is kept, and @level has become 3. The search ignores
  // whatever white space the pre-processor leaves around it.
  EXPECT_NE(Narrow(out).find("var v = 3;"), std::string::npos) << Narrow(out);
}

}  // namespace injection_test
