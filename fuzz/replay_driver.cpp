// Replays a fuzz target without libFuzzer: every file of the corpus folder
// given on the command line, then a fixed series of pseudo-random inputs and
// byte-flipped corpus entries. Used where the compiler has no libFuzzer, so
// every parser's target still runs in the unit tests.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {
uint64_t g_state = 0x9E3779B97F4A7C15ull;
uint32_t Next() {
  g_state ^= g_state << 13;
  g_state ^= g_state >> 7;
  g_state ^= g_state << 17;
  return static_cast<uint32_t>(g_state);
}
void Run(const std::vector<uint8_t>& in) {
  // Copy into an exact-size heap block so ASan sees reads past the end.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[in.size() ? in.size() : 1]);
  if (!in.empty()) std::memcpy(copy.get(), in.data(), in.size());
  LLVMFuzzerTestOneInput(copy.get(), in.size());
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::vector<uint8_t>> corpus;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    if (!std::filesystem::is_directory(argv[i], ec)) continue;
    for (auto& e : std::filesystem::directory_iterator(argv[i])) {
      if (!e.is_regular_file()) continue;
      std::ifstream f(e.path(), std::ios::binary);
      corpus.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
  }
  size_t runs = 0;
  for (auto& c : corpus) { Run(c); ++runs; }
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> in;
    if (!corpus.empty() && (i & 1)) {
      in = corpus[Next() % corpus.size()];
      int flips = 1 + Next() % 8;
      for (int k = 0; k < flips && !in.empty(); ++k) in[Next() % in.size()] ^= uint8_t(1u << (Next() % 8));
      if (Next() % 4 == 0 && !in.empty()) in.resize(Next() % in.size());
    } else {
      in.resize(Next() % 512);
      for (auto& b : in) b = static_cast<uint8_t>(Next());
    }
    Run(in);
    ++runs;
  }
  std::printf("replayed %zu inputs\n", runs);
  return 0;
}
