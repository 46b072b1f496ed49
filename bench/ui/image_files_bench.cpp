// Writing a 1920 x 1080 screen capture in each image format, next to
// ImageMagick's convert writing the same pixels from a raw RGB file.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ui/desktop_capture.h"

namespace {

// Times saving one synthetic screen picture in five formats, in process and through the external
// convert program. Both sides get their pixels from the same function: one as a bitmap in memory,
// the other as a raw file written once before timing. The files go to a temporary folder that is
// made on first use and removed at normal exit.
constexpr int kWidth = 1920, kHeight = 1080;
// The benchmark argument indexes this list, so the ranges 0 to 4 below must change with it.
const char* const kExtensions[] = {"bmp", "jpg", "gif", "tif", "png"};

class BenchFolder {
 public:
  BenchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qorhs-image-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable string. On failure path_
    // stays empty and the destructor deletes nothing.
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~BenchFolder() {
    // With an error code, remove_all reports a failure there instead of throwing out of the
    // destructor.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

const BenchFolder& Folder() {
  static BenchFolder folder;
  return folder;
}

// Desktop-like content: flat panels, gradients and fine text-like detail.
uint32_t PixelAt(int x, int y) {
  const uint32_t r = static_cast<uint32_t>(x * 255 / kWidth);
  const uint32_t g = static_cast<uint32_t>(y * 255 / kHeight);
  // Tiles of 8 x 12 pixels: those whose column plus row is a multiple of 7 get the dark blue
  // value, which makes diagonal stripes.
  const uint32_t b = ((x / 8 + y / 12) % 7 == 0) ? 0x20u : 0xE0u;
  return 0xFF000000u | (r << 16) | (g << 8) | b;
}

Gdiplus::Bitmap& Capture() {
  // Built on first use and never deleted, so the reference stays valid until the program ends.
  static Gdiplus::Bitmap* picture = [] {
    auto* p = new Gdiplus::Bitmap(kWidth, kHeight, Gdiplus::PixelFormat24bppRGB);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) p->Pixels()[static_cast<size_t>(y) * kWidth + static_cast<size_t>(x)] = PixelAt(x, y);
    return p;
  }();
  return *picture;
}

std::string RawFile() {
  static const std::string path = [] {
    const std::string file = Folder().File("capture.rgb");
    // The stream is closed when the lambda returns, so the file of 1920 * 1080 * 3 = 6220800 bytes
    // is complete before convert reads it.
    std::ofstream out(file, std::ios::binary);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        const uint32_t p = PixelAt(x, y);
        const char rgb[3] = {static_cast<char>(p >> 16), static_cast<char>(p >> 8), static_cast<char>(p)};
        out.write(rgb, 3);
      }
    return file;
  }();
  return path;
}

void BM_WriteCapture(benchmark::State& state) {
  const std::string path = Folder().File(std::string("capture.") + kExtensions[state.range(0)]);
  GdipImageRecord record{&Capture()};
  for (auto _ : state) {
    if (GetImageEncoderForFile(path.c_str(), &record) != 1) {
      // SkipWithError does not leave the loop by itself, so the break is needed.
      state.SkipWithError("the image was not written");
      break;
    }
  }
  state.SetLabel(kExtensions[state.range(0)]);
}
BENCHMARK(BM_WriteCapture)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConvertWritesRaw(benchmark::State& state) {
  const std::string out = Folder().File(std::string("convert.") + kExtensions[state.range(0)]);
  // Raw RGB has no header, so the size and depth are given here and must match kWidth, kHeight and
  // the three bytes per pixel.
  const std::string command = "convert -size 1920x1080 -depth 8 rgb:" + RawFile() + " " + out + " >/dev/null 2>&1";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("convert failed or is not installed");
      break;
    }
  }
  state.SetLabel(kExtensions[state.range(0)]);
}
// The work happens in a child process, whose CPU time is not counted for this one, so wall-clock
// time is the measure that compares.
BENCHMARK(BM_ConvertWritesRaw)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
