// A layout pass of a 5000-element page: the engine's pass (its boxes made
// from the DOM, litehtml's cascade and render, the geometry table) against
// litehtml's own createFromString and render of the same text. Goal: within
// 1.3 times litehtml's own. Then 1000 elementFromPoint calls against 1000
// get_element_by_point calls on the laid-out page (goal: within 2 times).
#include "platform/browser/dom.h"
#include "platform/browser/layout.h"
#include "platform/browser/style_metrics.h"
#include "platform/browser/style_tree.h"

#include <benchmark/benchmark.h>
#include <litehtml/litehtml.h>

#include <string>

namespace {

// 1000 rows of five elements: blocks, inline text, a float and a
// positioned box in every tenth row, with a sheet of 50 rules.
const std::string& LayoutPage() {
  static const std::string page = [] {
    std::string p = "<html><head><style>\n";
    for (int i = 0; i < 50; ++i) {
      const std::string n = std::to_string(i);
      p += ".c" + n + " { padding: " + std::to_string(i % 5) + "px; margin-left: " + n + "px }\n";
    }
    p += ".f { float: left; width: 40px; height: 10px } .p { position: relative; left: 3px }\n";
    p += "</style></head><body>\n";
    for (int i = 0; i < 1000; ++i) {
      const std::string n = std::to_string(i), c = std::to_string(i % 50);
      p += "<div id=\"d" + n + "\" class=\"c" + c + (i % 10 == 0 ? " p" : "") + "\"><span>row " + n +
           " text</span><b>bold</b>" + (i % 7 == 0 ? "<i class=\"f\">f</i>" : "<i>it</i>") +
           "<a href=\"#\">link</a></div>\n";
    }
    p += "</body></html>";
    return p;
  }();
  return page;
}

// litehtml alone: parse, cascade and render.
void BM_LitehtmlRender(benchmark::State& state) {
  plat::browser::FixedMetricsContainer container;
  litehtml::context context;
  context.load_master_stylesheet(plat::browser::UserAgentStyleSheet());
  for (auto _ : state) {
    litehtml::document::ptr doc = litehtml::document::createFromString(LayoutPage().c_str(), &container, &context);
    doc->render(800);
    benchmark::DoNotOptimize(doc->height());
  }
}
BENCHMARK(BM_LitehtmlRender)->Unit(benchmark::kMillisecond);

struct ParsedPage {
  ParsedPage() {
    const std::u16string text = plat::browser::FromUtf8(LayoutPage().data(), LayoutPage().size());
    doc.root = new plat::browser::Node(&doc, plat::browser::Node::kDocument, u"");
    doc.parsing = true;
    plat::browser::ParseDocument(doc, text);
    doc.parsing = false;
  }
  ~ParsedPage() {
    doc.closed = true;
    doc.root->Release();
  }
  plat::browser::DocState doc;
};

// The engine's pass over the parsed page, made dirty before each.
void BM_EngineLayoutPass(benchmark::State& state) {
  using namespace plat::browser;
  ParsedPage page;
  for (auto _ : state) {
    MarkLayoutDirty(page.doc);
    EnsureLayout(page.doc);
    benchmark::DoNotOptimize(LayoutRoot(page.doc).get());
  }
}
BENCHMARK(BM_EngineLayoutPass)->Unit(benchmark::kMillisecond);

// Points spread over the page's first 600 pixels of height.
LONG PointX(int i) { return (i * 37) % 800; }
LONG PointY(int i) { return (i * 53) % 600; }

void BM_LitehtmlElementByPoint1000(benchmark::State& state) {
  plat::browser::FixedMetricsContainer container;
  litehtml::context context;
  context.load_master_stylesheet(plat::browser::UserAgentStyleSheet());
  litehtml::document::ptr doc = litehtml::document::createFromString(LayoutPage().c_str(), &container, &context);
  doc->render(800);
  for (auto _ : state)
    for (int i = 0; i < 1000; ++i)
      benchmark::DoNotOptimize(doc->root()->get_element_by_point(PointX(i), PointY(i), PointX(i), PointY(i)).get());
}
BENCHMARK(BM_LitehtmlElementByPoint1000)->Unit(benchmark::kMillisecond);

void BM_EngineElementFromPoint1000(benchmark::State& state) {
  using namespace plat::browser;
  ParsedPage page;
  EnsureLayout(page.doc);
  for (auto _ : state)
    for (int i = 0; i < 1000; ++i) benchmark::DoNotOptimize(ElementFromPoint(page.doc, PointX(i), PointY(i)));
}
BENCHMARK(BM_EngineElementFromPoint1000)->Unit(benchmark::kMillisecond);

}  // namespace
