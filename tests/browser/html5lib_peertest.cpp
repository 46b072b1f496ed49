// Element trees of varied pages equal those of an independent HTML parser
// (python3-html5lib): tag, id, class, order and text.
#include <gtest/gtest.h>
#include <plat/browser.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include "testing/test_dir.h"

namespace {

// Feeds the same page bytes to html5lib and to the document engine and compares the two trees as
// text. This script prints the html5lib side, so its layout must match DumpTree exactly: two
// spaces per level, tag, then #id and .class, with text in quotes. In the first page the second
// paragraph prints as p#x.c with "b" one level below. Comments are left out, but the text after
// one is kept.
constexpr char kDumper[] = R"PY(
import sys, html5lib
doc = html5lib.parse(open(sys.argv[1], encoding='utf-8').read(), namespaceHTMLElements=False)
out = []
def text(t, depth):
    if t:
        out.append('  ' * depth + '"' + t + '"')
def walk(e, depth):
    for k in e:
        if not isinstance(k.tag, str):  # comments
            text(k.tail, depth)
            continue
        line = '  ' * depth + k.tag
        if k.get('id'): line += '#' + k.get('id')
        if k.get('class'): line += '.' + k.get('class')
        out.append(line)
        text(k.text, depth + 1)
        walk(k, depth + 1)
        text(k.tail, depth)
out.append('html')
text(doc.text, 1)
walk(doc, 1)
sys.stdout.write('\n'.join(out) + '\n')
)PY";

// Returns standard output alone and drops the exit status, so a command that can't run shows up as
// an empty string.
std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

TEST(Html5libPeer, TreesMatch) {
  // The 1 is printed only if the import succeeded, so other output means the parser can't be used.
  if (Shell("/usr/bin/python3 -c 'import html5lib; print(1)' 2>/dev/null") != "1\n") {
    if (std::getenv("CI")) FAIL() << "python3-html5lib is required in CI";
    GTEST_SKIP() << "python3-html5lib missing";
  }
  const std::string dir = qorhs::testing::TestDir();
  {
    // The block closes the stream, so the script is fully on disk before Python opens it.
    std::ofstream f(dir + "/dump_tree.py");
    f << kDumper;
  }
  const char* pages[] = {
      "<title>t</title><p>a<p id=x class=c>b",
      "<table><tr><td>1<td>2<tr><td colspan=2>3</table>",
      "<table>lost<tr><td>cell</td></tr></table>after",
      "<b><i>x</b>y</i>z",
      "<p>one<div>two</div>three",
      "<!--a--><div><!--b-->t<!--c--></div>",
      "<ul><li>a<li class=k>b</ul><dl><dt>t<dd>d</dl>",
      "<select><option>a<option selected>b</select>",
      "<div id=a><span>1</span><span id=b>2</span></div><script>var x = '<p>';</script><style>p{}</style>",
      "<head><meta charset=utf-8></head><body><h1>H</h1>text<br>more</body><p>after body",
      "<a href=#>link<a>second</a>",
      "<form><input name=q><textarea>raw <b>text</b></textarea></form>",
  };
  for (const char* page : pages) {
    const std::string file = dir + "/peer_page.htm";
    {
      std::ofstream f(file, std::ios::binary);
      f << page;
    }
    // The time limit keeps a stuck parser from hanging the test; its cut-off output then fails the
    // comparison.
    const std::string theirs = Shell("timeout 60 /usr/bin/python3 " + dir + "/dump_tree.py " + file);
    plat::browser::Document doc;
    doc.LoadBytes(page, u"about:blank");
    const std::string ours = Narrow(doc.DumpTree());
    EXPECT_EQ(ours, theirs) << page;
  }
}

}  // namespace
