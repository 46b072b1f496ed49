// A full repaint of a 1000-element page (backgrounds, borders, text and a
// list, all inside the 1024 x 768 view): the engine's paint (clip, scroll
// origin and zoom around the walk) against litehtml's own draw of the same
// laid-out document through the same container into the same DIB. Goal:
// within 1.3 times litehtml's own.
#include "platform/browser/dom.h"
#include "platform/browser/layout.h"
#include "platform/browser/paint.h"
#include "tests/testing/dib.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

constexpr int kWidth = 1024, kHeight = 768;

// 960 coloured inline blocks with a border and two letters, 40 to a row,
// then a list of 39 items: 1000 elements under the body.
const std::string& PaintPageText() {
  static const std::string page = [] {
    std::string p = "<html><head><style>\n"
                    "body { margin: 4px; background: #f0f0f0; font-size: 10px }\n"
                    ".b { display: inline-block; width: 20px; height: 14px; border: 1px solid #204080 }\n";
    for (int i = 0; i < 8; ++i)
      p += ".c" + std::to_string(i) + " { background: #" + std::to_string(100000 + i * 111111).substr(0, 6) + " }\n";
    p += "li { display: inline; margin-right: 4px }\n</style></head><body>\n";
    for (int i = 0; i < 960; ++i) p += "<div class=\"b c" + std::to_string(i % 8) + "\">ab</div>";
    p += "<ul>";
    for (int i = 0; i < 39; ++i) p += "<li>item " + std::to_string(i) + "</li>";
    p += "</ul></body></html>";
    return p;
  }();
  return page;
}

struct ParsedPaintPage {
  ParsedPaintPage() {
    const std::u16string text = plat::browser::FromUtf8(PaintPageText().data(), PaintPageText().size());
    doc.root = new plat::browser::Node(&doc, plat::browser::Node::kDocument, u"");
    doc.parsing = true;
    plat::browser::ParseDocument(doc, text);
    doc.parsing = false;
    plat::browser::SetLayoutView(doc, kWidth, kHeight, 100);
    plat::browser::EnsureLayout(doc);
  }
  ~ParsedPaintPage() {
    doc.closed = true;
    doc.root->Release();
  }
  plat::browser::DocState doc;
};

void BM_LitehtmlDraw1000(benchmark::State& state) {
  ParsedPaintPage page;
  qorhs::testing::DibCanvas canvas(kWidth, kHeight, 0xFFFFFFFFu);
  for (auto _ : state) {
    plat::browser::DrawLayoutAlone(page.doc, canvas.dc);
    benchmark::DoNotOptimize(canvas.bits[0]);
  }
}
BENCHMARK(BM_LitehtmlDraw1000)->Unit(benchmark::kMillisecond);

void BM_EnginePaint1000(benchmark::State& state) {
  ParsedPaintPage page;
  qorhs::testing::DibCanvas canvas(kWidth, kHeight, 0xFFFFFFFFu);
  for (auto _ : state) {
    plat::browser::PaintPage(page.doc, canvas.dc, POINT{0, 0}, RECT{0, 0, kWidth, kHeight});
    benchmark::DoNotOptimize(canvas.bits[0]);
  }
}
BENCHMARK(BM_EnginePaint1000)->Unit(benchmark::kMillisecond);

}  // namespace
