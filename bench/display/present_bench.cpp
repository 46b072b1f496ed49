// Presenting a full 1920 x 1080 damage through MIT-SHM and through
// XPutImage, on an Xvfb of the benchmark's own (skipped when Xvfb is
// missing).
#include <benchmark/benchmark.h>
#include <plat/display.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/testing/child_process.h"

namespace {

using plat::display::Rect;

struct Server {
  std::unique_ptr<qorhs::testing::ChildProcess> process;
  std::string name;
};

// Started on first use, stopped when the program ends; -noreset keeps it
// taking clients after the last one leaves.
Server& TheServer() {
  static Server server = [] {
    Server s;
    s.process = std::make_unique<qorhs::testing::ChildProcess>(std::vector<std::string>{
        "Xvfb", "-displayfd", "1", "-noreset", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"});
    const std::string number = s.process->ReadLine();
    if (!number.empty()) s.name = ":" + number;
    return s;
  }();
  return server;
}

void Present(benchmark::State& state, bool sharedMemory) {
  Server& server = TheServer();
  if (server.name.empty()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  std::string error;
  auto display = plat::display::MakeX11(server.name.c_str(), &error, sharedMemory);
  if (!display) {
    state.SkipWithError(error.c_str());
    return;
  }
  const Rect full{0, 0, 1920, 1080};
  const auto surface = display->CreateSurface(plat::display::SurfaceParams{full, plat::display::SurfaceKind::kBare, ""});
  display->SetVisible(surface, true);
  std::vector<uint32_t> pixels(1920u * 1080u);
  uint32_t colour = 0xFF000000u;
  for (auto _ : state) {
    std::fill(pixels.begin(), pixels.end(), colour);
    colour += 0x010203u;
    // Each present waits for the server (a round trip), so the time covers
    // the whole transfer.
    display->Present(surface, pixels.data(), 1920, 1080, 1920 * 4, full);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1920 * 1080 * 4);
  display->DestroySurface(surface);
}

void BM_PresentFullHdShm(benchmark::State& state) { Present(state, true); }
void BM_PresentFullHdPutImage(benchmark::State& state) { Present(state, false); }
BENCHMARK(BM_PresentFullHdShm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PresentFullHdPutImage)->Unit(benchmark::kMillisecond);

}  // namespace
