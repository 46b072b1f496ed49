// The document engine end to end: script order, events, timers, named
// globals, errors and unload.
#include "browser/harness.h"

#include <gtest/gtest.h>

using browser_test::BrowserHarness;

namespace {

TEST(Document, ScriptsRunInOrderAndSeeTheNodesBeforeThem) {
  BrowserHarness h;
  h.Load(uR"(<html><head><script>var log = []; log.push('head:' + document.getElementById('a'));</script></head>
<body><div id="a">x</div>
<script>log.push('body:' + document.getElementById('a').tagName);</script>
<script defer>log.push('deferred');</script>
<script>log.push('inline2:' + document.readyState);</script>
</body></html>)");
  EXPECT_EQ(h.Eval(u"log.join(',')"), "head:null,body:DIV,inline2:loading,deferred");
  EXPECT_EQ(h.Eval(u"document.readyState"), "complete");
  EXPECT_TRUE(h.ScriptErrors().empty());
}

}  // namespace
