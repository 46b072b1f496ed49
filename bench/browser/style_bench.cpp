// Styles of a 5000-element page with 300 rules: the engine's DOM, style
// tree and cascade (every element's style read once), against litehtml's
// own createFromString of the same text. The goal for the engine is within
// 1.5 times litehtml's own.
#include "platform/browser/dom.h"
#include "platform/browser/style_metrics.h"
#include "platform/browser/style_tree.h"

#include <benchmark/benchmark.h>
#include <litehtml/litehtml.h>

#include <string>

namespace {

const std::string& StylePage() {
  static const std::string page = [] {
    std::string p = "<html><head><title>bench</title><style>\n";
    for (int i = 0; i < 300; ++i) {
      const std::string n = std::to_string(i);
      switch (i % 5) {
        case 0: p += ".c" + n + " { color: #" + std::to_string(100000 + i) + " }\n"; break;
        case 1: p += "div.c" + n + " > span { margin-left: " + n + "px }\n"; break;
        case 2: p += "#d" + n + " { width: " + n + "px !important }\n"; break;
        case 3: p += "ul .c" + n + " b, p i { font-weight: bold }\n"; break;
        case 4: p += "[title=t" + n + "] { -qor-big-z-order: " + n + " }\n"; break;
      }
    }
    p += "</style></head><body>\n";
    for (int i = 0; i < 1000; ++i) {
      const std::string n = std::to_string(i), c = std::to_string(i % 300);
      p += "<div id=\"d" + n + "\" class=\"row c" + c + "\"><span title=\"t" + c + "\">cell " + n +
           "</span><b>x</b><i>y</i><a href=\"#\">link</a></div>\n";
    }
    p += "</body></html>";
    return p;
  }();
  return page;
}

// litehtml alone: parse, sheets and cascade (no render).
void BM_LitehtmlCreateFromString(benchmark::State& state) {
  plat::browser::FixedMetricsContainer container;
  litehtml::context context;
  context.load_master_stylesheet(plat::browser::UserAgentStyleSheet());
  for (auto _ : state) {
    litehtml::document::ptr doc = litehtml::document::createFromString(StylePage().c_str(), &container, &context);
    benchmark::DoNotOptimize(doc->root().get());
  }
}
BENCHMARK(BM_LitehtmlCreateFromString)->Unit(benchmark::kMillisecond);

// The engine: DOM, style tree and every element's cascaded colour.
void BM_EngineDomAndStyles(benchmark::State& state) {
  using namespace plat::browser;
  const std::u16string page = FromUtf8(StylePage().data(), StylePage().size());
  for (auto _ : state) {
    DocState doc;
    doc.root = new Node(&doc, Node::kDocument, u"");
    doc.parsing = true;
    ParseDocument(doc, page);
    std::vector<Node*> all;
    doc.root->Collect(u"*", all);
    std::u16string value;
    size_t found = 0;
    for (Node* n : all) found += CascadedValue(doc, n, u"color", &value);
    benchmark::DoNotOptimize(found);
    doc.closed = true;
    doc.root->Release();
  }
}
BENCHMARK(BM_EngineDomAndStyles)->Unit(benchmark::kMillisecond);

// Script inserting 1000 elements into the styled page, each read once
// after its insertion (as its behaviours are looked up): the tree follows
// each change in place.
void BM_EngineInsertAndRead(benchmark::State& state) {
  using namespace plat::browser;
  const std::u16string page = FromUtf8(StylePage().data(), StylePage().size());
  for (auto _ : state) {
    state.PauseTiming();
    DocState doc;
    doc.root = new Node(&doc, Node::kDocument, u"");
    doc.parsing = true;
    ParseDocument(doc, page);
    doc.parsing = false;
    std::vector<Node*> bodies;
    doc.root->Collect(u"body", bodies);
    std::u16string value;
    (void)CascadedValue(doc, bodies.front(), u"color", &value);
    state.ResumeTiming();
    for (int i = 0; i < 1000; ++i) {
      Node* n = doc.CreateElement(u"div");
      VARIANT v;
      SetText(&v, u"row c" + FromUtf8(std::to_string(i % 300).c_str(), std::to_string(i % 300).size()));
      n->SetSlot(u"class", &v, false);
      VariantClear(&v);
      bodies.front()->InsertBefore(n, nullptr);
      (void)CascadedValue(doc, n, u"color", &value);
      n->Release();
    }
    benchmark::DoNotOptimize(value);
    state.PauseTiming();
    doc.closed = true;
    doc.root->Release();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_EngineInsertAndRead)->Unit(benchmark::kMillisecond);

}  // namespace
