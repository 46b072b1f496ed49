// Costs of the skin engine: a 15-layer class read and its images loaded, cold
// (every picture decoded) and through the image cache; 50 skins showing one
// picture (one decode, 49 copies).
#include "startup/dict.h"
#include "startup/skiff.h"
#include "tests/ui/skin/skin_pictures.h"
#include "ui/skin/skin.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <random>

namespace {

// A temporary directory that exists as long as the object does. The random number in its name
// keeps runs at the same time out of each other's files.
struct Folder {
  std::string path;
  Folder() {
    path = (std::filesystem::temp_directory_path() / ("qorhs-skin-bench-" + std::to_string(std::random_device{}()))).string();
    std::filesystem::create_directories(path);
  }
  ~Folder() {
    // With an error_code, remove_all reports a failed removal instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Writes the fifteen pictures on the first call and returns the same folder afterwards, so the
// benchmarks share one set of files.
Folder& Files() {
  static Folder* folder = [] {
    auto* f = new Folder();
    for (int n = 1; n <= 15; ++n)
      skin_pictures::WriteFile(f->path + "/layer" + std::to_string(n) + ".png",
                               skin_pictures::MakePng(90, 30, [n](int x, int y) {
                                 // The top byte stays 0x80, the next is x * n modulo 256 and the
                                 // third is y, so each layer gets different pixels. For n = 15 and
                                 // x = 20 the product 300 wraps to 44.
                                 return 0x80000000u | static_cast<uint32_t>((x * n) & 0xFF) << 16 |
                                        static_cast<uint32_t>(y) << 8;
                               }));
    return f;
  }();
  return *folder;
}

// Builds the class definition as tab-indented text, where the depth of the tabs gives the nesting.
// All fifteen layers have the same mesh and differ only in name and picture file.
std::string ClassText() {
  std::string text = "@define #bench as public\n";
  for (int n = 1; n <= 15; ++n) {
    std::string k = "\tlayer" + std::to_string(n) + "\n";
    text += k + "\t\tname: layer " + std::to_string(n) + "\n\t\ttype: mesh\n\t\tmesh\n\t\t\tvertex\n"
            "\t\t\t\thorizontal: 0,10,20,30\n\t\t\t\tvertical: 0,10,20,30\n"
            "\t\timage\n\t\t\tfile: " + Files().path + "/layer" + std::to_string(n) + ".png\n"
            "\t\tstate\n\t\t\tdefault\n\t\t\t\tcolor\n\t\t\t\t\tfore: #102030\n";
  }
  text += "\tstateset\n\t\tdefault\n\t\t\tlayer1\n\t\t\t\tproperty: text\n";
  return text;
}

// Each iteration drops the classes, parses the text again, and loads the images of the class
// found. The text is built before the loop and is not timed.
void BM_LoadFifteenLayerClass(benchmark::State& state) {
  const bool cold = state.range(0) != 0;
  const std::string text = ClassText();
  SetSkinLoadClassProc(SkinLoadClass);
  // Both variants start from an empty cache, so the warm one decodes its pictures in its first
  // iteration.
  SkinImageCacheClear();
  for (auto _ : state) {
    if (cold) SkinImageCacheClear();
    ResetSkinClasses();
    ParseSkiffClasses(nullptr, text.c_str(), static_cast<DWORD>(text.size()), nullptr);
    SkinClassHandle h;
    FindSkinClass("#bench", &h, nullptr);
    SkinLoadImages(h.get());
    // Index 14 is the fifteenth and last layer.
    benchmark::DoNotOptimize(h->layers[14].stateFrames);
  }
  ResetSkinClasses();
  SkinImageCacheClear();
  // The load procedure and the image cache are shared by the whole process, so they are put back
  // for the benchmarks that follow.
  SetSkinLoadClassProc(nullptr);
  state.SetLabel(cold ? "every picture decoded" : "pictures from the cache");
}
BENCHMARK(BM_LoadFifteenLayerClass)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_FiftySkinsShareOnePng(benchmark::State& state) {
  const std::string pic = Files().path + "/layer1.png";
  for (auto _ : state) {
    SkinImageCacheClear();
    for (int i = 0; i < 50; ++i) {
      SharedHandle<SkinImage> image;
      SKINLoadImage(pic.c_str(), &image, 0, nullptr, nullptr);
      benchmark::DoNotOptimize(image->handle);
    }
  }
  // Has to be read before the cache is cleared on the next line.
  state.counters["cached_pictures"] = static_cast<double>(SkinImageCacheCount());
  SkinImageCacheClear();
  // Counts each of the 50 loads as an item, so the reported rate is per load and not per
  // iteration.
  state.SetItemsProcessed(state.iterations() * 50);
}
BENCHMARK(BM_FiftySkinsShareOnePng)->Unit(benchmark::kMicrosecond);

// The cost of one load with an empty cache. Taking it from the time for fifty skins and dividing
// by 49 estimates a load served from the cache.
void BM_DecodeOnePng(benchmark::State& state) {
  const std::string pic = Files().path + "/layer1.png";
  for (auto _ : state) {
    SkinImageCacheClear();
    SharedHandle<SkinImage> image;
    SKINLoadImage(pic.c_str(), &image, 0, nullptr, nullptr);
    benchmark::DoNotOptimize(image->handle);
  }
  SkinImageCacheClear();
}
BENCHMARK(BM_DecodeOnePng)->Unit(benchmark::kMicrosecond);

}  // namespace
