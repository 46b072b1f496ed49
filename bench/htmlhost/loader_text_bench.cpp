// Preparing a 2 MB script with 1000 font placeholders (the pre-processor's
// marker and byte-order mark, then the fill-in when it is served) against
// copying it once. Goal: within 3x of the copy.
#include "htmlhost/browser/loader_text.h"

#include <plat/heap.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

namespace {

const std::string& Script() {
  static const std::string text = [] {
    constexpr size_t kSize = 2 << 20;
    constexpr int kPlaceholders = 1000;
    const std::string line = "var f = \"%qorsystemfontname%\"; var s = %qorsystemfontsize%;\r\n";
    const std::string filler(kSize / kPlaceholders - line.size(), ' ');
    std::string s;
    s.reserve(kSize + 64);
    for (int i = 0; i < kPlaceholders / 2; ++i) {
      s += line;
      s += filler;
      s += "/* ";
      s += filler.substr(0, filler.size() - 3);
    }
    return s;
  }();
  return text;
}

char* HeapCopy(const std::string& text) {
  char* block = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, text.size() + 1));
  std::memcpy(block, text.data(), text.size() + 1);
  return block;
}

void BM_CopyScriptOnce(benchmark::State& state) {
  const std::string& text = Script();
  for (auto _ : state) {
    char* block = HeapCopy(text);
    benchmark::DoNotOptimize(block);
    HeapFree(GetProcessHeap(), 0, block);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CopyScriptOnce);

// The marker and mark on the block the pre-processor hands over, then the
// fill-in when the text is served.
void BM_PrepareScript(benchmark::State& state) {
  const std::string& text = Script();
  for (auto _ : state) {
    // The pre-processor hands its own block over; making it is not timed.
    state.PauseTiming();
    char* block = HeapCopy(text);
    state.ResumeTiming();
    DWORD length = static_cast<DWORD>(text.size());
    PrepareLoaderText("C:\\app\\big.js", &block, &length, 0, 0);
    FillSystemFontPlaceholders("C:\\app\\big.js", &block, &length);
    benchmark::DoNotOptimize(block);
    HeapFree(GetProcessHeap(), 0, block);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PrepareScript);

}  // namespace
