// Opening a 50 MB compressed package (file read + inflate into the body),
// plain and enciphered, next to plain zlib uncompress of the same stream; and
// the decipher step alone over a block of the enciphered body's size.
#include "core/crypto.h"
#include "core/log.h"
#include "package/package.h"
#include "package/packagekey.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr size_t kPlainSize = 50u << 20;

struct Fixture {
  std::string compressedPath;
  std::string encipheredPath;
  std::vector<unsigned char> stream;  // the zlib stream of the compressed package's body
  DWORD plainBody = 0;

  Fixture() {
    SetLogSink([](const char*, void*) {}, nullptr);
    fs::path dir = fs::temp_directory_path() / ("qorhs_pkgbench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    compressedPath = (dir / "c.pkg").string();
    encipheredPath = (dir / "ce.pkg").string();
    // Text-like data: words from a small vocabulary with pseudo-random numbers.
    static const char* words[] = {"function ", "return ", "var ", "window.external.", "QORHS ", "div ",
                                  "class=\"item\" ", "0x", "\n", "{ ", "} ", "; "};
    std::string chunk;
    uint32_t x = 1;
    while (chunk.size() < (1u << 20)) {
      x = x * 1664525u + 1013904223u;
      chunk += words[(x >> 24) % 12];
      chunk += std::to_string(x % 10007);
    }
    chunk.resize(1u << 20);
    for (const auto& [path, flags] : {std::pair{compressedPath, QORPKG_COMPRESS},
                                      std::pair{encipheredPath, QORPKG_COMPRESS | QORPKG_ENCRYPT}}) {
      QORPackageFile* p = QORPackageCreate(flags, path.c_str(), QORPKG_TYPE_MULTIPLE, "bench");
      for (size_t i = 0; i < kPlainSize / chunk.size(); ++i) {
        std::string name = "\\data\\part" + std::to_string(i) + ".js";
        chunk[0] = static_cast<char>('a' + i % 26);
        QORPackageAddData(p, name.c_str(), "1", chunk.data(), static_cast<DWORD>(chunk.size()));
      }
      plainBody = p->size;
      QORPackageClose(p, nullptr, 0);
      QORPackageFile::Delete(p);
    }
    std::ifstream f(compressedPath, std::ios::binary);
    std::vector<unsigned char> raw((std::istreambuf_iterator<char>(f)), {});
    stream.assign(raw.begin() + kPackageHeaderSize + 4, raw.end());
  }
  ~Fixture() { fs::remove_all(fs::path(compressedPath).parent_path()); }
};

Fixture& Data() {
  static Fixture fixture;
  return fixture;
}

void BM_PackageOpenCompressed(benchmark::State& state) {
  Fixture& d = Data();
  for (auto _ : state) {
    QORPackageFile* p = QORPackageOpen(d.compressedPath.c_str(), "bench", nullptr, 0);
    if (!p || p->size != d.plainBody) state.SkipWithError("open failed");
    state.PauseTiming();
    QORPackageFile::Delete(p);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * d.plainBody);
}
BENCHMARK(BM_PackageOpenCompressed)->Unit(benchmark::kMillisecond);

// Plain zlib into a fresh output block each time, as a reader must make one.
void BM_ZlibUncompress(benchmark::State& state) {
  Fixture& d = Data();
  for (auto _ : state) {
    unsigned char* out = static_cast<unsigned char*>(std::malloc(d.plainBody));
    uLongf n = d.plainBody;
    if (uncompress(out, &n, d.stream.data(), d.stream.size()) != Z_OK) state.SkipWithError("zlib");
    benchmark::DoNotOptimize(out);
    state.PauseTiming();
    std::free(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * d.plainBody);
}
BENCHMARK(BM_ZlibUncompress)->Unit(benchmark::kMillisecond);

// The same into one output block reused (already faulted in): the lower bound.
void BM_ZlibUncompressReusedBuffer(benchmark::State& state) {
  Fixture& d = Data();
  std::vector<unsigned char> out(d.plainBody);
  for (auto _ : state) {
    uLongf n = out.size();
    if (uncompress(out.data(), &n, d.stream.data(), d.stream.size()) != Z_OK) state.SkipWithError("zlib");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * d.plainBody);
}
BENCHMARK(BM_ZlibUncompressReusedBuffer)->Unit(benchmark::kMillisecond);

void BM_PackageOpenCompressedEnciphered(benchmark::State& state) {
  Fixture& d = Data();
  for (auto _ : state) {
    QORPackageFile* p = QORPackageOpen(d.encipheredPath.c_str(), "bench", nullptr, 0);
    if (!p || p->size != d.plainBody) state.SkipWithError("open failed");
    state.PauseTiming();
    QORPackageFile::Delete(p);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * d.plainBody);
}
BENCHMARK(BM_PackageOpenCompressedEnciphered)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The CBC decipher of the enciphered body's bytes in place, as the reader
// runs it (key schedule included).
void BM_PackageDecipher(benchmark::State& state) {
  Fixture& d = Data();
  size_t length = (d.stream.size() + 7) & ~size_t{7};
  std::vector<unsigned char> block(length);
  char key[kKeyTextSize] = {};
  MakePackageKey("bench", key);
  for (auto _ : state) {
    if (!BlowfishDecryptWithKey(static_cast<DWORD>(std::strlen(key)), static_cast<DWORD>(length), key, block.data(),
                                block.data(), kBlowfishCBC))
      state.SkipWithError("decipher");
    benchmark::DoNotOptimize(block.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(length));
}
BENCHMARK(BM_PackageDecipher)->Unit(benchmark::kMillisecond);

}  // namespace
