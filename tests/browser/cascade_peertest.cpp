// Selector matching through the style tree against an independent selector
// engine (python3-cssselect over an lxml tree): on each page, the elements a
// rule's selector reaches in the engine (read through currentStyle) are
// exactly those cssselect finds, host-namespace selectors included.
#include "browser/harness.h"
#include "testing/test_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace cascade_peertest {

// Pages are well-formed markup that an HTML parser and an XML parser read
// into the same tree; host-namespace tags are declared for the XML side.
const char* const kPages[] = {
    "<html xmlns:qor=\"urn:qor\"><head><title>t</title></head><body id=\"body\">"
    "<div id=\"a\" class=\"x y\"><qor:button id=\"b\" class=\"x\"></qor:button>"
    "<p id=\"c\" lang=\"en-GB\"><span id=\"d\" title=\"t\">1</span><b id=\"e\">2</b></p></div>"
    "<ul id=\"f\"><li id=\"g\" class=\"y\"><qor:label id=\"h\"></qor:label></li><li id=\"i\"></li></ul>"
    "</body></html>",
    "<html xmlns:qor=\"urn:qor\"><head><title>t</title></head><body id=\"body\">"
    "<qor:group id=\"a\" title=\"x\"><qor:button id=\"b\"><span id=\"c\" class=\"z\"></span></qor:button>"
    "<qor:button id=\"d\" class=\"big z\"></qor:button></qor:group>"
    "<div id=\"e\" title=\"x y\"><div id=\"f\" class=\"z\"><div id=\"g\"><span id=\"h\" lang=\"en\"></span></div>"
    "</div></div></body></html>",
};

// One selector in two spellings. Both are used by the same index, so the line the Python side
// prints for a selector is compared with the engine's result for that same entry.
struct Selector {
  const char* ours;    // as the page writes it
  const char* theirs;  // the same selector for cssselect
};

// The page side mixes the escaped colon, the bar and upper case for host-namespace tags. The
// cssselect side keeps to the bar and lower case, since names in an XML tree are case-sensitive
// and the prefix is resolved through the namespaces map.
const Selector kSelectors[] = {
    {"div", "div"},
    {"*", "*"},
    {".x", ".x"},
    {".x.y", ".x.y"},
    {"#c", "#c"},
    {"[title]", "[title]"},
    {"[title=x]", "[title=x]"},
    {"[lang|=en]", "[lang|=en]"},
    {"[title~=y]", "[title~=y]"},
    {"div span", "div span"},
    {"div > span", "div > span"},
    {"p > *", "p > *"},
    {"li + li", "li + li"},
    {"ul li, p b", "ul li, p b"},
    {"div div span", "div div span"},
    {"QOR\\:BUTTON", "qor|button"},
    {"qor|button", "qor|button"},
    {"qor\\:button.big", "qor|button.big"},
    {"QOR\\:GROUP > QOR\\:BUTTON span", "qor|group > qor|button span"},
    {"qor|label, qor|group", "qor|label, qor|group"},
    {"li qor|label", "li qor|label"},
    {".z", ".z"},
};

// Prints one line for each pair, page by page and selector by selector within a page, with the ids
// in document order. Page 0 with selector 7, [lang|=en], gives "0 7:c"; a selector that finds
// nothing still prints its line, as "0 6:" for [title=x].
constexpr char kMatcher[] = R"PY(
import sys, cssselect
from lxml import etree
pages = open(sys.argv[1], encoding='utf-8').read().split('\n\f\n')
selectors = open(sys.argv[2], encoding='utf-8').read().split('\n')
tr = cssselect.GenericTranslator()
for p, page in enumerate(pages):
    root = etree.fromstring(page.encode('utf-8'))
    for s, sel in enumerate(selectors):
        found = root.xpath(tr.css_to_xpath(sel), namespaces={'qor': 'urn:qor'})
        ids = [e.get('id') for e in found if e.get('id')]
        print('%d %d:%s' % (p, s, ' '.join(ids)))
)PY";

// Answers what the command wrote to standard output and drops its exit status. A command that
// could not start gives an empty text, so callers judge by the output.
std::string RunShell(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

TEST(CascadePeer, SelectorsMatchWhatCssselectFinds) {
  if (RunShell("/usr/bin/python3 -c 'import cssselect, lxml; print(1)' 2>/dev/null") != "1\n") {
    if (std::getenv("CI")) FAIL() << "python3-cssselect and python3-lxml are required in CI";
    GTEST_SKIP() << "python3-cssselect or python3-lxml missing";
  }
  const std::string dir = qorhs::testing::TestDir();
  {
    // The unnamed stream closes at the end of this statement and the two named ones at the end of
    // the block, so the three files are flushed before the command below reads them.
    std::ofstream(dir + "/match.py") << kMatcher;
    std::ofstream pages(dir + "/pages.txt");
    // The separator goes before each page but the first and is the same text the script splits on.
    // A trailing one would make the script see an extra, empty page.
    for (size_t i = 0; i < std::size(kPages); ++i) pages << (i ? "\n\f\n" : "") << kPages[i];
    std::ofstream selectors(dir + "/selectors.txt");
    for (size_t i = 0; i < std::size(kSelectors); ++i) selectors << (i ? "\n" : "") << kSelectors[i].theirs;
  }
  std::istringstream theirs(RunShell("timeout 60 /usr/bin/python3 " + dir + "/match.py " + dir + "/pages.txt " +
                                     dir + "/selectors.txt"));
  std::vector<std::string> expected;
  for (std::string line; std::getline(theirs, line);) expected.push_back(line);
  // Results are matched by position, so a short output must stop the test here, before expected is
  // indexed: 2 pages by 22 selectors make 44 lines.
  ASSERT_EQ(expected.size(), std::size(kPages) * std::size(kSelectors));

  size_t at = 0;
  for (size_t p = 0; p < std::size(kPages); ++p) {
    for (size_t s = 0; s < std::size(kSelectors); ++s, ++at) {
      std::string page = kPages[p];
      const std::string rule = std::string("<style>") + kSelectors[s].ours + " { -qor-hit: yes }</style>";
      // The rule goes into the head, and its style element has no id, so it does not show up in
      // the lists of ids. Its private property marks a match without touching layout; a new
      // harness for each pair keeps one selector's rule away from the next.
      page.insert(page.find("<title>"), rule);
      browser_test::BrowserHarness h;
      h.Load(std::u16string(page.begin(), page.end()));
      const std::string ours =
          std::to_string(p) + " " + std::to_string(s) + ":" +
          h.Eval(u"var all = document.getElementsByTagName('*'), r = [];"
                 u"for (var i = 0; i < all.length; ++i)"
                 u"  if (all[i].id && all[i].currentStyle['-qor-hit'] == 'yes') r.push(all[i].id);"
                 u"r.join(' ')");
      EXPECT_EQ(ours, expected[at]) << kSelectors[s].ours;
    }
  }
}

}  // namespace cascade_peertest
