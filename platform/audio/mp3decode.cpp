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
// Named (not anonymous): the stream state below holds these types.
namespace decode_detail {

#define QORHS_LIBAV_FUNCTIONS(X)                                                                                \
  X(av_log_set_level) X(av_dict_set) X(av_dict_free) X(av_frame_alloc) X(av_frame_free)                       \
  X(av_channel_layout_default) X(swr_alloc_set_opts2) X(swr_init) X(swr_get_out_samples) X(swr_convert)       \
  X(swr_free) X(avcodec_find_decoder) X(av_parser_init) X(av_parser_parse2) X(av_parser_close)                \
  X(avcodec_alloc_context3) X(avcodec_open2) X(avcodec_send_packet) X(avcodec_receive_frame)                  \
  X(avcodec_free_context) X(avcodec_parameters_to_context) X(av_packet_alloc) X(av_packet_free)               \
  X(av_packet_unref) X(avformat_open_input) X(avformat_find_stream_info) X(av_find_best_stream)               \
  X(av_read_frame) X(avformat_close_input) X(avformat_alloc_context) X(avio_alloc_context)              \
  X(avio_context_free) X(av_malloc) X(av_free) X(av_freep)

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

// Sample rates and channel counts a real recording has. A damaged or made-up
// header can claim a rate of billions, for which the resampler would build
// filter tables of gigabytes; such a stream or frame is refused.
constexpr int kMinSourceRate = 1000;
constexpr int kMaxSourceRate = 768000;
constexpr int kMaxSourceChannels = 64;

bool PlausibleLayout(int rate, int channels) {
  return rate >= kMinSourceRate && rate <= kMaxSourceRate && channels > 0 && channels <= kMaxSourceChannels;
}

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

// Appends a decoded frame converted to the given layout. A frame whose
// layout differs from the first one's is skipped (the converter reads as
// many planes as it was set up for).
bool ConvertTo(Converter* c, const AVFrame* f, uint16_t channels, uint32_t rate, std::vector<int16_t>* out) {
  const Libav* av = c->av;
  if (f->nb_samples <= 0) return true;
  if (!c->swr) {
    if (!PlausibleLayout(f->sample_rate, f->ch_layout.nb_channels)) return true;
    AVChannelLayout outLayout;
    av->av_channel_layout_default(&outLayout, channels);
    AVChannelLayout inLayout = f->ch_layout;
    if (av->swr_alloc_set_opts2(&c->swr, &outLayout, AV_SAMPLE_FMT_S16, static_cast<int>(rate), &inLayout,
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
  const size_t at = out->size();
  out->resize(at + static_cast<size_t>(room) * channels);
  uint8_t* dst = reinterpret_cast<uint8_t*>(out->data() + at);
  const int made = av->swr_convert(c->swr, &dst, room, const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
  if (made < 0) return false;
  out->resize(at + static_cast<size_t>(made) * channels);
  return true;
}

// Appends a decoded frame to a whole-file decode, in the first frame's
// layout (at most two channels, an accepted rate).
bool Convert(Converter* c, const AVFrame* f, Pcm* out) {
  if (f->nb_samples <= 0 || out->samples.size() >= kMaxSamples) return true;
  if (!c->swr) {
    if (!PlausibleLayout(f->sample_rate, f->ch_layout.nb_channels)) return true;
    out->channels = static_cast<uint16_t>(std::min(f->ch_layout.nb_channels, 2));
    out->rate = AcceptedRate(f->sample_rate);
  }
  return ConvertTo(c, f, out->channels, out->rate, &out->samples);
}

int ReadSource(void* opaque, uint8_t* to, int size) {
  const int n = static_cast<ByteSource*>(opaque)->Read(to, size);
  if (n == 0) return AVERROR_EOF;
  return n < 0 ? AVERROR(EIO) : n;
}

// The source cannot seek; only its length can be asked (for the duration).
int64_t SeekSource(void* opaque, int64_t, int whence) {
  if (whence & AVSEEK_SIZE) return static_cast<ByteSource*>(opaque)->Size();
  return -1;
}

}  // namespace decode_detail

using namespace decode_detail;

struct MediaStream::State {
  const Libav* av = nullptr;
  std::unique_ptr<ByteSource> source;
  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  Converter converter;
  int stream = -1;
  bool drained = false;  // the demuxer is at its end and the decoder flushed
  ~State() {
    av->av_frame_free(&frame);
    av->av_packet_free(&packet);
    av->avcodec_free_context(&codec);
    av->avformat_close_input(&format);
    if (io) {
      av->av_freep(&io->buffer);
      av->avio_context_free(&io);
    }
  }
};

MediaStream::~MediaStream() = default;

std::unique_ptr<MediaStream> MediaStream::Open(std::unique_ptr<ByteSource> source, bool mp3Only) {
  const Libav* av = Av();
  if (av == nullptr || !source) return nullptr;
  auto st = std::make_unique<State>();
  st->av = av;
  st->converter.av = av;
  st->source = std::move(source);
  constexpr int kIoBytes = 16384;
  auto* buffer = static_cast<unsigned char*>(av->av_malloc(kIoBytes));
  if (!buffer) return nullptr;
  st->io = av->avio_alloc_context(buffer, kIoBytes, 0, st->source.get(), ReadSource, nullptr, SeekSource);
  if (!st->io) {
    av->av_free(buffer);
    return nullptr;
  }
  st->io->seekable = 0;
  st->format = av->avformat_alloc_context();
  if (!st->format) return nullptr;
  st->format->pb = st->io;
  st->format->flags |= AVFMT_FLAG_CUSTOM_IO;
  // Only the start is read to learn the format: a few packets, not seconds.
  st->format->probesize = 65536;
  st->format->format_probesize = 65536;
  st->format->max_analyze_duration = 500000;
  if (av->avformat_open_input(&st->format, nullptr, nullptr, nullptr) < 0) return nullptr;  // freed by the call
  const AVCodec* codec = nullptr;
  if (av->avformat_find_stream_info(st->format, nullptr) < 0) return nullptr;
  st->stream = av->av_find_best_stream(st->format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (st->stream < 0 || !codec) return nullptr;
  const AVCodecParameters* par = st->format->streams[st->stream]->codecpar;
  if (mp3Only && par->codec_id != AV_CODEC_ID_MP3) return nullptr;
  if (!PlausibleLayout(par->sample_rate, par->ch_layout.nb_channels)) return nullptr;
  st->codec = av->avcodec_alloc_context3(codec);
  st->packet = av->av_packet_alloc();
  st->frame = av->av_frame_alloc();
  if (!st->codec || !st->packet || !st->frame || av->avcodec_parameters_to_context(st->codec, par) < 0 ||
      av->avcodec_open2(st->codec, codec, nullptr) < 0)
    return nullptr;
  std::unique_ptr<MediaStream> out(new MediaStream);
  out->channels_ = static_cast<uint16_t>(std::min(par->ch_layout.nb_channels, 2));
  out->rate_ = AcceptedRate(par->sample_rate);
  if (st->format->duration != AV_NOPTS_VALUE && st->format->duration > 0)
    out->frames_ = static_cast<uint64_t>(st->format->duration) * out->rate_ / AV_TIME_BASE;
  out->state_ = std::move(st);
  return out;
}

bool MediaStream::Next(std::vector<int16_t>* out) {
  State& s = *state_;
  const Libav* av = s.av;
  const size_t before = out->size();
  while (out->size() == before) {
    const int r = av->avcodec_receive_frame(s.codec, s.frame);
    if (r >= 0) {
      if (!ConvertTo(&s.converter, s.frame, channels_, rate_, out)) {
        out->resize(before);
        return false;
      }
      continue;
    }
    if (r != AVERROR(EAGAIN) || s.drained) return false;
    if (av->av_read_frame(s.format, s.packet) < 0) {
      s.drained = true;
      av->avcodec_send_packet(s.codec, nullptr);
      continue;
    }
    // A damaged packet is skipped, as players do.
    if (s.packet->stream_index == s.stream) av->avcodec_send_packet(s.codec, s.packet);
    av->av_packet_unref(s.packet);
  }
  return true;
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
