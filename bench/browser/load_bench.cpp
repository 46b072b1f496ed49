// Loading a page of 5000 elements and 2 MB of script: gumbo's parse alone,
// the engine's DOM building (gumbo included, no script), and the whole load
// with the script compiled and run. The goal for DOM building is at most
// twice gumbo's parse.
#include "platform/browser/dom.h"

#include <benchmark/benchmark.h>
#include <gumbo.h>

#include <string>

namespace {

const std::u16string& Page() {
  static const std::u16string page = [] {
    std::u16string p = u"<html><head><title>bench</title></head><body>\n";
    for (int i = 0; i < 1000; ++i) {
      const std::string digits = std::to_string(i);
      const std::u16string n(digits.begin(), digits.end());
      p += u"<div id=\"d" + n + u"\" class=\"row\"><span title=\"t\">cell " + n + u"</span><b>x</b><i>y</i>"
           u"<a href=\"#\">link</a></div>\n";
    }
    p += u"<script>\n";
    std::u16string script;
    for (int i = 0; script.size() < 2u * 1024 * 1024; ++i) {
      const std::string n = std::to_string(i);
      script += u"function f" + std::u16string(n.begin(), n.end()) + u"(a, b) { var s = 'text of the function'; return a + b + s.length; }\n";
    }
    p += script + u"</script></body></html>";
    return p;
  }();
  return page;
}

void BM_GumboParse(benchmark::State& state) {
  const std::string utf8 = plat::browser::Utf8(Page());
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  for (auto _ : state) {
    GumboOutput* out = gumbo_parse_with_options(&options, utf8.data(), utf8.size());
    benchmark::DoNotOptimize(out);
    gumbo_destroy_output(&options, out);
  }
}
BENCHMARK(BM_GumboParse)->Unit(benchmark::kMillisecond);

void BM_BuildDom(benchmark::State& state) {
  using namespace plat::browser;
  for (auto _ : state) {
    DocState doc;
    doc.root = new Node(&doc, Node::kDocument, u"");
    doc.parsing = true;
    ParseDocument(doc, Page());  // no realm: scripts do not run
    benchmark::DoNotOptimize(doc.root->kids.size());
    doc.closed = true;
    doc.root->Release();
  }
}
BENCHMARK(BM_BuildDom)->Unit(benchmark::kMillisecond);

void BM_LoadPageWithScript(benchmark::State& state) {
  plat::browser::Document doc;
  for (auto _ : state) {
    doc.LoadText(Page(), u"about:blank");
    benchmark::DoNotOptimize(doc.ReadyState());
  }
}
BENCHMARK(BM_LoadPageWithScript)->Unit(benchmark::kMillisecond);

}  // namespace
