// The system beeper: a sine tone rendered on the default render endpoint of
// the virtual audio system, returning once it has played.
#include <plat/audio.h>
#include <plat/beep.h>
#include <plat/errors.h>
#include <plat/testing/audio.h>
#include <plat/thread.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <vector>

namespace {

// The last calls, for tests; older ones are dropped.
constexpr size_t kKeptBeeps = 64;
std::mutex g_beepLock;
std::array<plat::testing::BeepCall, kKeptBeeps> g_beeps;
size_t g_beepCount = 0;  // calls since the last clearing

void Note(DWORD frequency, DWORD duration) {
  std::lock_guard<std::mutex> g(g_beepLock);
  g_beeps[g_beepCount % kKeptBeeps] = {frequency, duration};
  ++g_beepCount;
}

constexpr double kAmplitude = 16384.0;  // -6 dBFS
constexpr int64_t kBuffer100ns = 1000000;  // 100 ms

// Plays the tone on the endpoint; false when no stream could be opened.
bool RenderTone(DWORD frequency, DWORD duration) {
  std::string id;
  plat::audio::EndpointInfo info;
  if (FAILED(plat::audio::DefaultEndpoint(plat::audio::Flow::kRender, plat::audio::kConsole, &id)) ||
      !plat::audio::FindEndpoint(id, &info))
    return false;
  std::shared_ptr<plat::audio::Stream> stream;
  if (FAILED(plat::audio::OpenStream(id, info.mix, kBuffer100ns, &stream)) || !stream) return false;
  const plat::audio::Format format = stream->format();
  const uint64_t total = uint64_t{format.rate} * duration / 1000;
  const double step = 2.0 * M_PI * frequency / format.rate;
  const DWORD periodMs = std::max<DWORD>(1, stream->PeriodFrames() * 1000 / format.rate);
  std::vector<int16_t> block;
  uint64_t written = 0;
  bool started = false;
  for (;;) {
    uint32_t padding = 0;
    if (FAILED(stream->Padding(&padding))) break;
    const uint32_t space = stream->BufferFrames() - std::min(padding, stream->BufferFrames());
    const uint32_t frames = static_cast<uint32_t>(std::min<uint64_t>(space, total - written));
    if (frames > 0) {
      block.resize(size_t{frames} * format.channels);
      for (uint32_t f = 0; f < frames; ++f) {
        const auto v = static_cast<int16_t>(std::lround(kAmplitude * std::sin(step * static_cast<double>(written + f))));
        for (uint16_t c = 0; c < format.channels; ++c) block[size_t{f} * format.channels + c] = v;
      }
      if (FAILED(stream->Write(block.data(), frames, false))) break;
      written += frames;
    }
    if (!started) {
      if (FAILED(stream->Start())) break;
      started = true;
    }
    if (written >= total) {
      // The rest is queued: wait out exactly what is left, then stop before
      // the endpoint runs dry.
      uint32_t left = 0;
      if (FAILED(stream->Padding(&left)) || left == 0) break;
      Sleep(static_cast<DWORD>((uint64_t{left} * 1000 + format.rate - 1) / format.rate));
      continue;
    }
    Sleep(periodMs);
  }
  stream->Stop();
  return true;
}

}  // namespace

BOOL Beep(DWORD frequency, DWORD duration) {
  Note(frequency, duration);
  if (frequency < 37 || frequency > 32767) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (duration == 0) return TRUE;
  if (!RenderTone(frequency, duration)) {
    SetLastError(ERROR_IO_DEVICE);
    return FALSE;
  }
  return TRUE;
}

namespace plat::testing {

std::vector<BeepCall> Beeps() {
  std::lock_guard<std::mutex> g(g_beepLock);
  std::vector<BeepCall> out;
  const size_t kept = std::min(g_beepCount, kKeptBeeps);
  for (size_t i = g_beepCount - kept; i < g_beepCount; ++i) out.push_back(g_beeps[i % kKeptBeeps]);
  return out;
}

void ClearBeeps() {
  std::lock_guard<std::mutex> g(g_beepLock);
  g_beepCount = 0;
}

}  // namespace plat::testing
