// VP8 encoding speed (frames per second, CPU speed -6, one thread, real-time
// deadline, CBR at 300 kbit/s for CIF and 600 kbit/s for VGA) of our wrapper
// and, beside it, of ffmpeg's libvpx encoder with the same settings on the
// same pictures.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "engine/video/vp8_codec.h"

#if QORHS_BENCH_FFMPEG
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}
#endif

namespace {

using namespace vox;

// Encodes 30 generated pictures over and over, one per iteration, with the VP8Encoder wrapper and,
// where QORHS_BENCH_FFMPEG is on, with ffmpeg's libvpx encoder. Both benchmarks take width, height
// and bitrate from their arguments and build the pictures and the encoder ahead of the timed loop.
// Timestamps keep rising when the pictures start over, so the encoder sees one long stream. The
// coded bytes are added up to show the bitrate reached beside the speed.
constexpr int kPictures = 30;

// Moving pictures with texture, so that every frame has work in it.
std::vector<std::vector<uint8_t>> MakePictures(int w, int h) {
  std::vector<std::vector<uint8_t>> pictures;
  // Rounded up, so that an odd width or height still has chroma for its last column or row. The
  // same rounding is repeated where the planes are located, and the two must agree.
  const int cw = (w + 1) / 2;
  const int ch = (h + 1) / 2;
  for (int i = 0; i < kPictures; ++i) {
    std::vector<uint8_t> p(static_cast<size_t>(w * h + 2 * cw * ch));
    uint32_t noise = 12345u + static_cast<uint32_t>(i);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        noise = noise * 1664525u + 1013904223u;
        // The mask repeats the 48 x 48 boxes every 128 pixels and keeps negative values in 0..127,
        // so a box that leaves on one side comes back on the other.
        const bool box = ((x - i * 4) & 127) < 48 && ((y + i * 2) & 127) < 48;
        // The largest value is 200 + 7 = 207, so the cast to a byte does not wrap.
        p[static_cast<size_t>(y * w + x)] =
            static_cast<uint8_t>((box ? 200 : ((x * 3 + y * 5 + i * 2) & 0xFF) / 2 + 40) + (noise >> 29));
      }
    for (int j = 0; j < cw * ch; ++j) {
      p[static_cast<size_t>(w * h + j)] = static_cast<uint8_t>(128 + ((j + i) & 15));
      p[static_cast<size_t>(w * h + cw * ch + j)] = static_cast<uint8_t>(128 - ((j / cw + i) & 15));
    }
    pictures.push_back(std::move(p));
  }
  return pictures;
}

// Adds up the size of the coded images, from which the kbit/s counter is worked out.
class CountingSink : public EncodedImageCallback {
 public:
  int32_t Encoded(EncodedImage& image, const CodecSpecificInfo*, const FragmentationHeader*) override {
    bytes += image.length;
    return 0;
  }
  uint64_t bytes = 0;
};

void BM_Vp8EncodeOurs(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  const auto kbit = static_cast<uint32_t>(state.range(2));
  const auto pictures = MakePictures(w, h);
  std::vector<I420Frame> frames(kPictures);
  const int ySize = w * h;
  // For 352 x 288 this is 176 * 144 = 25344 bytes. The second chroma plane therefore starts at
  // 101376 + 25344 = 126720.
  const int cSize = ((w + 1) / 2) * ((h + 1) / 2);
  for (int i = 0; i < kPictures; ++i) {
    const uint8_t* p = pictures[static_cast<size_t>(i)].data();
    frames[static_cast<size_t>(i)].CreateFrame(ySize, p, cSize, p + ySize, cSize, p + ySize + cSize, w, h, w,
                                               (w + 1) / 2, (w + 1) / 2);
  }
  VP8Encoder enc;
  CountingSink sink;
  enc.RegisterEncodeCompleteCallback(&sink);
  VideoCodec settings;
  settings.codecType = kVideoCodecVP8;
  settings.width = static_cast<uint16_t>(w);
  settings.height = static_cast<uint16_t>(h);
  settings.startBitrate = kbit;
  settings.maxFramerate = 30;
  if (enc.InitEncode(&settings, 1, 1400) != 0) {
    state.SkipWithError("InitEncode failed");
    return;
  }
  size_t n = 0;
  uint32_t ts = 0;
  for (auto _ : state) {
    I420Frame& f = frames[n++ % kPictures];
    // Raised before use, so the first picture gets 3000. The frame objects come round again every
    // 30 iterations and need a new timestamp each time, or time would run backwards for the
    // encoder.
    f.set_timestamp(ts += 3000);
    if (enc.Encode(f, nullptr, nullptr) != 0) {
      state.SkipWithError("Encode failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
  // The divisor is stream time at 30 frames per second, not time spent. 30 iterations that give
  // 37500 bytes are 300 kbit in one second, so the counter reads 300 however fast they were coded.
  state.counters["kbit/s"] = benchmark::Counter(double(sink.bytes) * 8.0 / 1000.0 / (double(state.iterations()) / 30.0));
}
BENCHMARK(BM_Vp8EncodeOurs)->Args({352, 288, 300})->Args({640, 480, 600})->Unit(benchmark::kMillisecond);

#if QORHS_BENCH_FFMPEG
void BM_Vp8EncodeFfmpeg(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  const auto kbit = static_cast<int64_t>(state.range(2));
  const auto pictures = MakePictures(w, h);
  av_log_set_level(AV_LOG_ERROR);
  // Returns null when ffmpeg was built without libvpx; the benchmark is then skipped.
  const AVCodec* codec = avcodec_find_encoder_by_name("libvpx");
  if (codec == nullptr) {
    state.SkipWithError("ffmpeg has no libvpx encoder");
    return;
  }
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->width = w;
  ctx->height = h;
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  // Ticks of 1/90000 s let pts rise by the same 3000 per picture as in the wrapper's benchmark.
  ctx->time_base = AVRational{1, 90000};
  ctx->framerate = AVRational{30, 1};
  ctx->bit_rate = kbit * 1000;
  ctx->rc_min_rate = ctx->rc_max_rate = ctx->bit_rate;  // CBR
  // The size is in bits, so a value equal to the bitrate holds one second: 300000 bits at 300
  // kbit/s. The initial fill below is half of that, 500 ms.
  ctx->rc_buffer_size = static_cast<int>(ctx->bit_rate);  // 1000 ms
  ctx->rc_initial_buffer_occupancy = static_cast<int>(ctx->bit_rate / 2);
  ctx->qmin = 2;
  ctx->qmax = 56;
  ctx->thread_count = 1;
  ctx->gop_size = 3000;
  // These options belong to the libvpx wrapper and not to the general context, hence priv_data.
  // They have to be set before avcodec_open2, which configures the encoder from them.
  av_opt_set(ctx->priv_data, "deadline", "realtime", 0);
  av_opt_set_int(ctx->priv_data, "cpu-used", -6, 0);
  // Without lag the encoder does not hold pictures back to look ahead, so an iteration pays for
  // its own picture.
  av_opt_set_int(ctx->priv_data, "lag-in-frames", 0, 0);
  av_opt_set_int(ctx->priv_data, "static-thresh", 1, 0);
  av_opt_set_int(ctx->priv_data, "max-intra-rate", 900, 0);
  av_opt_set_int(ctx->priv_data, "undershoot-pct", 100, 0);
  av_opt_set_int(ctx->priv_data, "overshoot-pct", 15, 0);
  av_opt_set_int(ctx->priv_data, "auto-alt-ref", 0, 0);
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    state.SkipWithError("avcodec_open2 failed");
    return;
  }
  AVFrame* frame = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = w;
  frame->height = h;
  const int ySize = w * h;
  const int cSize = ((w + 1) / 2) * ((h + 1) / 2);
  size_t n = 0;
  int64_t pts = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    // AVFrame wants pointers to non-const data, though encoding only reads the picture. The planes
    // are set by hand without a buffer reference, so av_frame_free leaves this memory to pictures.
    uint8_t* p = const_cast<uint8_t*>(pictures[n++ % kPictures].data());
    frame->data[0] = p;
    frame->data[1] = p + ySize;
    frame->data[2] = p + ySize + cSize;
    frame->linesize[0] = w;
    frame->linesize[1] = frame->linesize[2] = (w + 1) / 2;
    frame->pts = pts += 3000;
    if (avcodec_send_frame(ctx, frame) < 0) {
      state.SkipWithError("avcodec_send_frame failed");
      // Leaves the loop instead of returning, so that the packet, frame and context below are
      // still freed.
      break;
    }
    // One picture may give no packet or several, so the encoder is emptied until it has no more.
    // Each packet is unreferenced before pkt is filled again.
    while (avcodec_receive_packet(ctx, pkt) == 0) {
      bytes += static_cast<uint64_t>(pkt->size);
      av_packet_unref(pkt);
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["kbit/s"] = benchmark::Counter(double(bytes) * 8.0 / 1000.0 / (double(state.iterations()) / 30.0));
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
}
BENCHMARK(BM_Vp8EncodeFfmpeg)->Args({352, 288, 300})->Args({640, 480, 600})->Unit(benchmark::kMillisecond);
#endif

}  // namespace
