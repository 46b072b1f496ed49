// MP3 and media file decoding through libavformat, libavcodec and
// libswresample. The libraries (and the long list of libraries they load in
// turn) are opened when the first file is decoded, not when the process
// starts: most processes never decode a file.
#include "platform/audio/mp3decode.h"

#include <dlfcn.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstring>
#include <string>

namespace plat::audio {
namespace {

#define QORHS_LIBAV_FUNCTIONS(X)                                                                                \
  X(av_log_set_level) X(av_dict_set) X(av_dict_free) X(av_frame_alloc) X(av_frame_free)                       \
  X(av_channel_layout_default) X(swr_alloc_set_opts2) X(swr_init) X(swr_get_out_samples) X(swr_convert)       \
  X(swr_free) X(avcodec_find_decoder) X(av_parser_init) X(av_parser_parse2) X(av_parser_close)                \
  X(avcodec_alloc_context3) X(avcodec_open2) X(avcodec_send_packet) X(avcodec_receive_frame)                  \
  X(avcodec_free_context) X(avcodec_parameters_to_context) X(av_packet_alloc) X(av_packet_free)               \
  X(av_packet_unref) X(avformat_open_input) X(avformat_find_stream_info) X(av_find_best_stream)               \
  X(av_read_frame) X(avformat_close_input)

// The entry points used here, with the types of the headers built against.
struct Libav {
#define QORHS_LIBAV_MEMBER(name) decltype(&::name) name = nullptr;
  QORHS_LIBAV_FUNCTIONS(QORHS_LIBAV_MEMBER)
#undef QORHS_LIBAV_MEMBER
};

#define QORHS_LIBAV_SONAME(lib, major) ("lib" lib ".so." + std::to_string(major))

// The libraries of the major versions the headers name, opened once; null
// when one is missing (every decode then fails).
const Libav* Av() {
  static const Libav* av = []() -> const Libav* {
    void* handles[] = {dlopen(QORHS_LIBAV_SONAME("avutil", LIBAVUTIL_VERSION_MAJOR).c_str(), RTLD_NOW | RTLD_LOCAL),
                       dlopen(QORHS_LIBAV_SONAME("swresample", LIBSWRESAMPLE_VERSION_MAJOR).c_str(),
                              RTLD_NOW | RTLD_LOCAL),
                       dlopen(QORHS_LIBAV_SONAME("avcodec", LIBAVCODEC_VERSION_MAJOR).c_str(), RTLD_NOW | RTLD_LOCAL),
                       dlopen(QORHS_LIBAV_SONAME("avformat", LIBAVFORMAT_VERSION_MAJOR).c_str(),
                              RTLD_NOW | RTLD_LOCAL)};
    for (void* h : handles)
      if (h == nullptr) return nullptr;
    auto find = [&](const char* name) -> void* {
      for (void* h : handles)
        if (void* f = dlsym(h, name)) return f;
      return nullptr;
    };
    static Libav lib;
#define QORHS_LIBAV_FIND(name)                                           \
  lib.name = reinterpret_cast<decltype(&::name)>(find(#name));          \
  if (lib.name == nullptr) return nullptr;
    QORHS_LIBAV_FUNCTIONS(QORHS_LIBAV_FIND)
#undef QORHS_LIBAV_FIND
    // The library's own messages about damaged frames stay out of stderr.
    lib.av_log_set_level(AV_LOG_QUIET);
    return &lib;
  }();
  return av;
}

// At most this many decoded samples are kept (about 46 minutes of 48 kHz
// stereo); the rest of a longer file is dropped.
constexpr size_t kMaxSamples = size_t{1} << 28;

uint32_t AcceptedRate(int rate) {
  for (int r : {48000, 44100, 32000, 16000, 8000})
    if (r == rate) return static_cast<uint32_t>(r);
  return 48000;
}

// The converter, set up for the first decoded frame's layout.
struct Converter {
  const Libav* av = nullptr;
  SwrContext* swr = nullptr;
  int inRate = 0, inFormat = -1, inChannels = 0;
  ~Converter() { av->swr_free(&swr); }
};

// Appends a decoded frame, converted. A frame whose layout differs from the
// first one's is skipped (the converter reads as many planes as it was set
// up for).
bool Convert(Converter* c, const AVFrame* f, Pcm* out) {
  const Libav* av = c->av;
  if (f->nb_samples <= 0 || out->samples.size() >= kMaxSamples) return true;
  if (!c->swr) {
    if (f->ch_layout.nb_channels <= 0 || f->sample_rate <= 0) return true;
    out->channels = static_cast<uint16_t>(std::min(f->ch_layout.nb_channels, 2));
    out->rate = AcceptedRate(f->sample_rate);
    AVChannelLayout outLayout;
    av->av_channel_layout_default(&outLayout, out->channels);
    AVChannelLayout inLayout = f->ch_layout;
    if (av->swr_alloc_set_opts2(&c->swr, &outLayout, AV_SAMPLE_FMT_S16, static_cast<int>(out->rate), &inLayout,
                            static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr) < 0 ||
        av->swr_init(c->swr) < 0)
      return false;
    c->inRate = f->sample_rate;
    c->inFormat = f->format;
    c->inChannels = f->ch_layout.nb_channels;
  }
  if (f->sample_rate != c->inRate || f->format != c->inFormat || f->ch_layout.nb_channels != c->inChannels)
    return true;
  const int room = av->swr_get_out_samples(c->swr, f->nb_samples);
  if (room < 0) return false;
  const size_t at = out->samples.size();
  out->samples.resize(at + static_cast<size_t>(room) * out->channels);
  uint8_t* dst = reinterpret_cast<uint8_t*>(out->samples.data() + at);
  const int made = av->swr_convert(c->swr, &dst, room, const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
  if (made < 0) return false;
  out->samples.resize(at + static_cast<size_t>(made) * out->channels);
  return true;
}

}  // namespace

bool DecodeMediaFile(const std::string& path, Pcm* out) {
  *out = Pcm{};
  const Libav* av = Av();
  if (path.empty() || av == nullptr) return false;
  AVFormatContext* format = nullptr;
  AVDictionary* options = nullptr;
  av->av_dict_set(&options, "protocol_whitelist", "file", 0);
  const int opened = av->avformat_open_input(&format, ("file:" + path).c_str(), nullptr, &options);
  av->av_dict_free(&options);
  if (opened < 0) return false;
  AVCodecContext* context = nullptr;
  AVPacket* packet = av->av_packet_alloc();
  AVFrame* frame = av->av_frame_alloc();
  Converter converter{av};
  const AVCodec* codec = nullptr;
  int stream = -1;
  bool ok = packet && frame && av->avformat_find_stream_info(format, nullptr) >= 0 &&
            (stream = av->av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0)) >= 0 && codec &&
            (context = av->avcodec_alloc_context3(codec)) != nullptr &&
            av->avcodec_parameters_to_context(context, format->streams[stream]->codecpar) >= 0 &&
            av->avcodec_open2(context, codec, nullptr) >= 0;
  auto drain = [&] {
    while (ok) {
      const int r = av->avcodec_receive_frame(context, frame);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      if (r < 0 || !Convert(&converter, frame, out)) ok = false;
    }
  };
  while (ok && out->samples.size() < kMaxSamples && av->av_read_frame(format, packet) >= 0) {
    // A damaged packet is skipped, as players do.
    if (packet->stream_index == stream && av->avcodec_send_packet(context, packet) >= 0) drain();
    av->av_packet_unref(packet);
  }
  if (ok && av->avcodec_send_packet(context, nullptr) >= 0) drain();
  av->av_frame_free(&frame);
  av->av_packet_free(&packet);
  av->avcodec_free_context(&context);
  av->avformat_close_input(&format);
  return ok && out->Frames() > 0;
}

bool DecodeMp3(const uint8_t* bytes, size_t size, Pcm* out) {
  *out = Pcm{};
  const Libav* av = Av();
  if (av == nullptr) return false;
  if (!bytes || size == 0 || size > static_cast<size_t>(INT32_MAX) - AV_INPUT_BUFFER_PADDING_SIZE) return false;
  // The parser reads a little past the end: a padded copy.
  std::vector<uint8_t> data(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  std::memcpy(data.data(), bytes, size);
  const AVCodec* codec = av->avcodec_find_decoder(AV_CODEC_ID_MP3);
  if (!codec) return false;
  AVCodecParserContext* parser = av->av_parser_init(AV_CODEC_ID_MP3);
  AVCodecContext* context = av->avcodec_alloc_context3(codec);
  AVPacket* packet = av->av_packet_alloc();
  AVFrame* frame = av->av_frame_alloc();
  Converter converter{av};
  bool ok = parser && context && packet && frame && av->avcodec_open2(context, codec, nullptr) >= 0;
  auto drain = [&] {
    while (ok) {
      const int r = av->avcodec_receive_frame(context, frame);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      if (r < 0 || !Convert(&converter, frame, out)) ok = false;
    }
  };
  const uint8_t* p = data.data();
  size_t left = static_cast<size_t>(size);
  while (ok) {
    uint8_t* chunk = nullptr;
    int chunkSize = 0;
    const int used = av->av_parser_parse2(parser, context, &chunk, &chunkSize, p, static_cast<int>(left), AV_NOPTS_VALUE,
                                      AV_NOPTS_VALUE, 0);
    if (used < 0) break;
    p += used;
    left -= static_cast<size_t>(used);
    if (chunkSize > 0) {
      packet->data = chunk;
      packet->size = chunkSize;
      // A damaged frame is skipped, as players do.
      if (av->avcodec_send_packet(context, packet) >= 0) drain();
    } else if (left == 0) {
      break;
    }
  }
  if (ok && av->avcodec_send_packet(context, nullptr) >= 0) drain();
  av->av_frame_free(&frame);
  av->av_packet_free(&packet);
  av->avcodec_free_context(&context);
  if (parser) av->av_parser_close(parser);
  return ok && out->Frames() > 0;
}

}  // namespace plat::audio
