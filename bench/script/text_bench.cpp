// Text members: QORMD5 of a 1 GB file next to md5sum on the same file,
// QORSplit of CSV rows and tokens, and the INI text parser.
#include "core/list.h"
#include "script/ini_file.h"
#include "script/qorhs.h"
#include "script/qorhs_text.h"

#include <benchmark/benchmark.h>
#include <plat/ole.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// Inputs are built before the timed loops, so file creation and text assembly stay out of the
// figures. The MD5 case installs this probe and then goes through the script object's InvokeEx,
// while the splitter and the INI parser are called directly on text in memory. Both 1 GB cases
// read the file that BigFile writes on its first call. Results are released inside the loops, so
// the time covers freeing them as well as making them.
bool UsableContainer(HWND, QORHSContainerState* state) {
  *state = QORHSContainerState{true, true, 0x100000};
  return true;
}

// A 1 GB file of pseudo-random bytes, made once.
const std::string& BigFile() {
  // The lambda runs on the first call only; later calls in the same process return the stored path
  // without writing again.
  static const std::string path = [] {
    std::string p = "/tmp/qorhs_md5_bench.bin";
    std::ofstream out(p, std::ios::binary);
    std::string block(1 << 20, '\0');
    uint32_t x = 7;
    for (char& c : block) {
      // The unsigned product wraps modulo 2^32 by design. The top byte is taken because the low
      // bits of such a generator repeat after very short periods.
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 24);
    }
    // 1024 blocks of 1 MiB give 2^30 bytes, the figure both benchmarks report per iteration.
    // Changing the first byte makes neighbouring blocks differ.
    for (int m = 0; m < 1024; ++m) {
      block[0] = static_cast<char>(m);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return p;
  }();
  return path;
}

void BM_QORMD5File1GB(benchmark::State& state) {
  QORHSSetContainerProbe(UsableContainer);
  CQORDispatchEx* object = QORHSCreateObject(nullptr);
  const std::string& path = BigFile();
  // Widening char by char is correct only because the path is plain ASCII.
  std::u16string wide(path.begin(), path.end());
  VARIANT args[2];
  VariantInit(&args[0]);
  args[0].vt = VT_I4;
  args[0].lVal = 1;  // reversed: flags last
  VariantInit(&args[1]);
  args[1].vt = VT_BSTR;
  args[1].bstrVal = SysAllocString(wide.c_str());
  DISPPARAMS params{args, nullptr, 2, 0};
  for (auto _ : state) {
    VARIANT r;
    VariantInit(&r);
    object->InvokeEx(DISPID_QORHS_MD5, 0, DISPATCH_METHOD, &params, &r, nullptr, nullptr);
    VariantClear(&r);
  }
  // Frees the BSTR; args[0] holds an integer and owns nothing.
  VariantClear(&args[1]);
  object->Release();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1LL << 30));
}
BENCHMARK(BM_QORMD5File1GB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// md5sum on the same file, for comparison.
void BM_Md5sumFile1GB(benchmark::State& state) {
  const std::string command = "md5sum '" + BigFile() + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("md5sum failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1LL << 30));
}
// Wall time is needed here: md5sum works in a child process, whose CPU time is not charged to the
// benchmark thread.
BENCHMARK(BM_Md5sumFile1GB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

std::u16string CsvText(int rows) {
  std::u16string text;
  for (int i = 0; i < rows; ++i) text += u"1234,\"name, with comma\",plain field,\"quote \"\"in\"\" it\"\r\n";
  return text;
}

void BM_QORSplitCsv10000Rows(benchmark::State& state) {
  const std::u16string text = CsvText(10000);
  for (auto _ : state) {
    VARIANT r;
    VariantInit(&r);
    QORSplitText(text.c_str(), u",", true, "ascsv", &r);
    VariantClear(&r);
  }
  // Each char16_t counts as two bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size() * 2));
}
BENCHMARK(BM_QORSplitCsv10000Rows)->Unit(benchmark::kMillisecond);

void BM_QORSplitTokens(benchmark::State& state) {
  std::u16string text;
  for (int i = 0; i < 50000; ++i) text += u"token;";
  for (auto _ : state) {
    VARIANT r;
    VariantInit(&r);
    QORSplitText(text.c_str(), u";", false, "", &r);
    VariantClear(&r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 50000);
}
BENCHMARK(BM_QORSplitTokens)->Unit(benchmark::kMillisecond);

void BM_INIParse2000Keys(benchmark::State& state) {
  std::string text;
  for (int s = 0; s < 20; ++s) {
    text += "[Section" + std::to_string(s) + "]\r\n";
    for (int k = 0; k < 100; ++k) text += "key" + std::to_string(k) + " = value " + std::to_string(k) + "\r\n";
  }
  for (auto _ : state) {
    LLList* entries = QORINIFileParse(text.c_str(), 0, FALSE);
    benchmark::DoNotOptimize(entries);
    LLListDelete(entries);
  }
  // 20 sections of 100 keys make the 2000 items.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2000);
}
BENCHMARK(BM_INIParse2000Keys)->Unit(benchmark::kMicrosecond);

}  // namespace
