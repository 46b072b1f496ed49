// Speed of the video coding module against the codec under it:
// DecodeFromStorage of a 352 x 288 VP8 stream next to vpxdec --noblit
// decoding the same stream from an IVF file (plain, and with the module
// decoder's post-processing: deblock and demacroblock at level 3), and
// AddVideoFrame next to the VP8 wrapper alone encoding the same pictures
// with the same settings. "frames_per_second" is the figure to compare.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/video/video_coding_impl.h"
#include "engine/video/vp8_codec.h"

namespace {

using namespace vox;

// Times the coding module and the VP8 codec under it on the same generated pictures. MakePictures
// feeds both Stream, which codes 300 pictures once and keeps the result, and the two encoding
// benchmarks, which cycle through 30. The decoding benchmarks share that one stream, handed to the
// module from memory and to vpxdec as an IVF file. On the module and wrapper side callbacks count
// the frames that come out, while a vpxdec run counts as the whole stream. The stream and its file
// are built on first use, before a timed loop starts.
constexpr int kWidth = 352;
constexpr int kHeight = 288;
constexpr int kPictures = 300;

// Time stands still until a benchmark moves nowMs, so the module sees the stream's pace and not
// the speed of the machine.
class StepClock : public VideoCodingClock {
 public:
  int64_t NowMs() const override { return nowMs; }
  int64_t nowMs = 100000;
};

// Moving pictures with texture, so that every frame has work in it.
std::vector<I420Frame> MakePictures(int count) {
  std::vector<I420Frame> frames(static_cast<size_t>(count));
  // Chroma sides are rounded up so that odd sizes would still be covered. Here they are 176 x 144,
  // which makes a picture 101376 + 2 * 25344 = 152064 bytes.
  const int cw = (kWidth + 1) / 2;
  const int ch = (kHeight + 1) / 2;
  std::vector<uint8_t> p(static_cast<size_t>(kWidth * kHeight + 2 * cw * ch));
  for (int i = 0; i < count; ++i) {
    // The noise restarts from the picture's index, so picture i is the same in every run and for
    // every count, while neighbouring pictures get different noise.
    uint32_t noise = 12345u + static_cast<uint32_t>(i);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        noise = noise * 1664525u + 1013904223u;
        // Boxes of 48 x 48 repeat every 128 pixels and move 4 to the right and 2 up per picture.
        // The mask also wraps negative values: x = 0 in picture 1 gives -4 & 127 = 124, which is
        // outside the box.
        const bool box = ((x - i * 4) & 127) < 48 && ((y + i * 2) & 127) < 48;
        // The noise adds 0 to 7, so boxes lie in 200..207 and the background in 40..174. The sum
        // stays below 256 and the cast loses nothing.
        p[static_cast<size_t>(y * kWidth + x)] =
            static_cast<uint8_t>((box ? 200 : ((x * 3 + y * 5 + i * 2) & 0xFF) / 2 + 40) + (noise >> 29));
      }
    for (int j = 0; j < cw * ch; ++j) {
      // The first chroma plane stays in 128..143 and varies along the row; the second stays in
      // 113..128 and varies from row to row. Both shift by one step per picture.
      p[static_cast<size_t>(kWidth * kHeight + j)] = static_cast<uint8_t>(128 + ((j + i) & 15));
      p[static_cast<size_t>(kWidth * kHeight + cw * ch + j)] = static_cast<uint8_t>(128 - ((j / cw + i) & 15));
    }
    const int ySize = kWidth * kHeight;
    frames[static_cast<size_t>(i)].CreateFrame(ySize, p.data(), cw * ch, p.data() + ySize, cw * ch,
                                               p.data() + ySize + cw * ch, kWidth, kHeight, kWidth, cw, cw);
    // 3000 ticks of the 90 kHz video clock are one picture at 30 frames per second, so picture 2
    // carries 6000.
    frames[static_cast<size_t>(i)].set_timestamp(static_cast<uint32_t>(i) * 3000u);
  }
  return frames;
}

// The module's VP8 defaults at 300 kbit/s, without frame dropping so that
// both sides code every picture.
VideoCodec BenchSettings() {
  // The stream's sender, the decoding module and both encoding benchmarks take their settings from
  // here, so a change moves all of them together and they stay comparable.
  VideoCodec c;
  VideoCodingModule::Codec(0, &c);
  c.startBitrate = 300;
  c.codecSpecific.VP8.frameDroppingOn = false;
  return c;
}

// One payload as SendData received it, with the key flag that the decoding benchmark needs to set
// the frame type again.
struct StoredFrame {
  std::vector<uint8_t> bytes;
  bool key = false;
};

// Takes the place of the network. Each call is counted, but the bytes are copied only with keep
// set, so the encoding benchmark neither pays for the copies nor grows in memory as it runs.
class StoreTransport : public VideoPacketizationCallback {
 public:
  int32_t SendData(FrameType frameType, uint8_t, uint32_t, int64_t, const uint8_t* payload, uint32_t length,
                   const FragmentationHeader*, const RTPVideoHeader*) override {
    ++sent;
    if (keep) frames.push_back({std::vector<uint8_t>(payload, payload + length), frameType == kVideoFrameKey});
    return 0;
  }
  bool keep = false;
  int64_t sent = 0;
  std::vector<StoredFrame> frames;
};

// Counts the frames that come out of the decoder, so the decoding figure rests on delivered
// pictures and not on the number of calls made.
class NullRenderer : public VideoReceiveCallback {
 public:
  int32_t FrameToRender(I420Frame&) override {
    ++rendered;
    return 0;
  }
  int64_t rendered = 0;
};

// The 300 frames of the stream, coded once per process.
const std::vector<StoredFrame>& Stream() {
  // The lambda runs on the first call, and later calls return the same frames, so the module and
  // vpxdec decode identical data.
  static const std::vector<StoredFrame> stream = [] {
    StepClock clock;
    std::unique_ptr<VideoCodingModule> module(new VideoCodingModuleImpl(1, &clock, false));
    StoreTransport transport;
    // Has to be set before the first picture goes in, as frames sent earlier would be counted but
    // not stored.
    transport.keep = true;
    module->InitializeSender();
    module->RegisterTransportCallback(&transport);
    module->EnableFrameDropper(false);
    const VideoCodec settings = BenchSettings();
    module->RegisterSendCodec(&settings, 1, 1440);
    for (const I420Frame& f : MakePictures(kPictures)) {
      module->AddVideoFrame(f);
      // 33 ms per picture keeps the clock close to the 30 frames per second of the timestamps; the
      // 300 pictures span 9.9 s.
      clock.nowMs += 33;
    }
    return transport.frames;
  }();
  return stream;
}

// A folder of this process's own, removed at exit.
struct BenchFolder {
  BenchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qorhs_coding_bench_XXXXXX").string();
    // mkdtemp replaces the X characters in the string's own buffer and creates the folder. On
    // failure path stays empty, which leads to a skipped vpxdec benchmark and leaves nothing to
    // remove.
    if (mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~BenchFolder() {
    // With an error code remove_all reports a failure instead of throwing, which must not happen
    // in a destructor.
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

// The stream as an IVF file in that folder.
const std::string& StreamFile() {
  // Declared before path because the lambda below reads it. The folder lives until the process
  // exits, so the file is there for every vpxdec run.
  static const BenchFolder folder;
  static const std::string path = [] {
    const std::string& dir = folder.path;
    if (dir.empty()) return std::string();
    // Start of the IVF file header: signature, version 0, header length 32 and codec tag. These 12
    // bytes and the 20 appended below make up the 32 it announces.
    std::vector<uint8_t> out = {'D', 'K', 'I', 'F', 0, 0, 32, 0, 'V', 'P', '8', '0'};
    // Writes the lowest byte first, as IVF wants it: 352 in two bytes becomes 0x60, 0x01.
    auto le = [&out](uint64_t v, int bytes) {
      for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    le(kWidth, 2);
    le(kHeight, 2);
    // Rate 30 over scale 1 makes one pts step 1/30 s, which is why pts below counts frames and not
    // 90 kHz ticks.
    le(30, 4);
    le(1, 4);
    le(Stream().size(), 4);
    le(0, 4);
    uint64_t pts = 0;
    for (const StoredFrame& f : Stream()) {
      // A 12-byte header goes before each payload: its size in 4 bytes, then its pts in 8. The
      // size must leave the header itself out.
      le(f.bytes.size(), 4);
      le(pts++, 8);
      out.insert(out.end(), f.bytes.begin(), f.bytes.end());
    }
    const std::string file = dir + "/stream.ivf";
    // The stream object ends with the lambda, which flushes and closes the file before a caller
    // can get its path.
    std::ofstream o(file, std::ios::binary);
    o.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return file;
  }();
  return path;
}

void BM_DecodeFromStorage(benchmark::State& state) {
  const std::vector<StoredFrame>& stream = Stream();
  std::vector<std::unique_ptr<EncodedVideoData>> stored;
  // The stored frames are prepared ahead of the timed loop, so copying the payloads does not count
  // as decoding time.
  for (size_t i = 0; i < stream.size(); ++i) {
    auto d = std::make_unique<EncodedVideoData>();
    d->payloadType = 120;
    // Rebuilds the timestamps MakePictures gave the pictures, from the index alone; this fits as
    // long as every picture was coded.
    d->timeStamp = static_cast<uint32_t>(i) * 3000u;
    d->encodedWidth = kWidth;
    d->encodedHeight = kHeight;
    d->completeFrame = true;
    d->frameType = stream[i].key ? kVideoFrameKey : kVideoFrameDelta;
    d->payloadSize = static_cast<uint32_t>(stream[i].bytes.size());
    d->bufferSize = d->payloadSize;
    d->payloadData = new uint8_t[d->payloadSize];
    std::memcpy(d->payloadData, stream[i].bytes.data(), d->payloadSize);
    stored.push_back(std::move(d));
  }
  StepClock clock;
  std::unique_ptr<VideoCodingModule> module(new VideoCodingModuleImpl(1, &clock, false));
  NullRenderer renderer;
  module->InitializeReceiver();
  module->RegisterReceiveCallback(&renderer);
  const VideoCodec settings = BenchSettings();
  module->RegisterReceiveCodec(&settings, 1);
  for (auto _ : state) {
    // One iteration is the whole stream in order. Delta frames build on the frames before them, so
    // a pass has to start over at the first frame.
    for (const auto& d : stored)
      if (module->DecodeFromStorage(*d) != 0) state.SkipWithError("decode failed");
  }
  state.counters["frames_per_second"] =
      benchmark::Counter(static_cast<double>(renderer.rendered), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeFromStorage)->Unit(benchmark::kMillisecond);

void Vpxdec(benchmark::State& state, const std::string& flags) {
  const std::string& file = StreamFile();
  // The shell's own lookup finds out whether vpxdec can be run. An empty file name means that
  // there was no folder to write the stream to.
  if (file.empty() || std::system("command -v vpxdec >/dev/null 2>&1") != 0) {
    state.SkipWithError("vpxdec is not installed");
    return;
  }
  const std::string cmd = "vpxdec --noblit " + flags + " " + file + " >/dev/null 2>&1";
  int64_t frames = 0;
  for (auto _ : state) {
    // The work happens in a child process, whose CPU time the benchmark's own thread does not
    // show, so the wall time is taken by hand. It includes starting the program and reading the
    // file.
    const auto start = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("vpxdec failed");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    frames += static_cast<int64_t>(Stream().size());
  }
  state.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

void BM_VpxdecNoblit(benchmark::State& state) { Vpxdec(state, ""); }
BENCHMARK(BM_VpxdecNoblit)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_VpxdecNoblitPostprocessed(benchmark::State& state) { Vpxdec(state, "--deblock --demacroblock-level=3"); }
BENCHMARK(BM_VpxdecNoblitPostprocessed)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_AddVideoFrame(benchmark::State& state) {
  // One pass over these 30 pictures is an iteration. The module is set up once, so its encoder
  // state and the clock carry on from pass to pass.
  const std::vector<I420Frame> pictures = MakePictures(30);
  StepClock clock;
  std::unique_ptr<VideoCodingModule> module(new VideoCodingModuleImpl(1, &clock, false));
  StoreTransport transport;
  module->InitializeSender();
  module->RegisterTransportCallback(&transport);
  module->EnableFrameDropper(false);
  const VideoCodec settings = BenchSettings();
  module->RegisterSendCodec(&settings, 1, 1440);
  for (auto _ : state) {
    for (const I420Frame& f : pictures) {
      module->AddVideoFrame(f);
      clock.nowMs += 33;
    }
  }
  state.counters["frames_per_second"] =
      benchmark::Counter(static_cast<double>(transport.sent), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AddVideoFrame)->Unit(benchmark::kMillisecond);

// Counts the coded images the encoder hands back instead of the calls to Encode, to match how the
// transport counts for the module.
class CountingSink : public EncodedImageCallback {
 public:
  int32_t Encoded(EncodedImage&, const CodecSpecificInfo*, const FragmentationHeader*) override {
    ++frames;
    return 0;
  }
  int64_t frames = 0;
};

void BM_Vp8WrapperEncode(benchmark::State& state) {
  const std::vector<I420Frame> pictures = MakePictures(30);
  VP8Encoder encoder;
  CountingSink sink;
  encoder.RegisterEncodeCompleteCallback(&sink);
  const VideoCodec settings = BenchSettings();
  encoder.InitEncode(&settings, 1, 1440);
  // One entry asking for a delta frame, built ahead of the loop so that making it is not timed.
  const std::vector<VideoFrameType> delta(1, kDeltaFrame);
  for (auto _ : state) {
    for (const I420Frame& f : pictures) encoder.Encode(f, nullptr, &delta);
  }
  state.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(sink.frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Vp8WrapperEncode)->Unit(benchmark::kMillisecond);

}  // namespace
