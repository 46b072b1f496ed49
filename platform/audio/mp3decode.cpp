// MP3 and media file decoding through libavformat, libavcodec and
// libswresample.
#include "platform/audio/mp3decode.h"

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
#include <mutex>

namespace plat::audio {
namespace {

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
  SwrContext* swr = nullptr;
  int inRate = 0, inFormat = -1, inChannels = 0;
  ~Converter() { swr_free(&swr); }
};

// Appends a decoded frame, converted. A frame whose layout differs from the
// first one's is skipped (the converter reads as many planes as it was set
// up for).
bool Convert(Converter* c, const AVFrame* f, Pcm* out) {
  if (f->nb_samples <= 0 || out->samples.size() >= kMaxSamples) return true;
  if (!c->swr) {
    if (f->ch_layout.nb_channels <= 0 || f->sample_rate <= 0) return true;
    out->channels = static_cast<uint16_t>(std::min(f->ch_layout.nb_channels, 2));
    out->rate = AcceptedRate(f->sample_rate);
    AVChannelLayout outLayout;
    av_channel_layout_default(&outLayout, out->channels);
    AVChannelLayout inLayout = f->ch_layout;
    if (swr_alloc_set_opts2(&c->swr, &outLayout, AV_SAMPLE_FMT_S16, static_cast<int>(out->rate), &inLayout,
                            static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr) < 0 ||
        swr_init(c->swr) < 0)
      return false;
    c->inRate = f->sample_rate;
    c->inFormat = f->format;
    c->inChannels = f->ch_layout.nb_channels;
  }
  if (f->sample_rate != c->inRate || f->format != c->inFormat || f->ch_layout.nb_channels != c->inChannels)
    return true;
  const int room = swr_get_out_samples(c->swr, f->nb_samples);
  if (room < 0) return false;
  const size_t at = out->samples.size();
  out->samples.resize(at + static_cast<size_t>(room) * out->channels);
  uint8_t* dst = reinterpret_cast<uint8_t*>(out->samples.data() + at);
  const int made = swr_convert(c->swr, &dst, room, const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
  if (made < 0) return false;
  out->samples.resize(at + static_cast<size_t>(made) * out->channels);
  return true;
}

}  // namespace

void Quiet() {
  // The library's own messages about damaged frames stay out of stderr.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
}

bool DecodeMediaFile(const std::string& path, Pcm* out) {
  *out = Pcm{};
  Quiet();
  if (path.empty()) return false;
  AVFormatContext* format = nullptr;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  const int opened = avformat_open_input(&format, ("file:" + path).c_str(), nullptr, &options);
  av_dict_free(&options);
  if (opened < 0) return false;
  AVCodecContext* context = nullptr;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  Converter converter;
  const AVCodec* codec = nullptr;
  int stream = -1;
  bool ok = packet && frame && avformat_find_stream_info(format, nullptr) >= 0 &&
            (stream = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0)) >= 0 && codec &&
            (context = avcodec_alloc_context3(codec)) != nullptr &&
            avcodec_parameters_to_context(context, format->streams[stream]->codecpar) >= 0 &&
            avcodec_open2(context, codec, nullptr) >= 0;
  auto drain = [&] {
    while (ok) {
      const int r = avcodec_receive_frame(context, frame);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      if (r < 0 || !Convert(&converter, frame, out)) ok = false;
    }
  };
  while (ok && out->samples.size() < kMaxSamples && av_read_frame(format, packet) >= 0) {
    // A damaged packet is skipped, as players do.
    if (packet->stream_index == stream && avcodec_send_packet(context, packet) >= 0) drain();
    av_packet_unref(packet);
  }
  if (ok && avcodec_send_packet(context, nullptr) >= 0) drain();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  avformat_close_input(&format);
  return ok && out->Frames() > 0;
}

bool DecodeMp3(const uint8_t* bytes, size_t size, Pcm* out) {
  *out = Pcm{};
  Quiet();
  if (!bytes || size == 0 || size > static_cast<size_t>(INT32_MAX) - AV_INPUT_BUFFER_PADDING_SIZE) return false;
  // The parser reads a little past the end: a padded copy.
  std::vector<uint8_t> data(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  std::memcpy(data.data(), bytes, size);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MP3);
  if (!codec) return false;
  AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_MP3);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  Converter converter;
  bool ok = parser && context && packet && frame && avcodec_open2(context, codec, nullptr) >= 0;
  auto drain = [&] {
    while (ok) {
      const int r = avcodec_receive_frame(context, frame);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      if (r < 0 || !Convert(&converter, frame, out)) ok = false;
    }
  };
  const uint8_t* p = data.data();
  size_t left = static_cast<size_t>(size);
  while (ok) {
    uint8_t* chunk = nullptr;
    int chunkSize = 0;
    const int used = av_parser_parse2(parser, context, &chunk, &chunkSize, p, static_cast<int>(left), AV_NOPTS_VALUE,
                                      AV_NOPTS_VALUE, 0);
    if (used < 0) break;
    p += used;
    left -= static_cast<size_t>(used);
    if (chunkSize > 0) {
      packet->data = chunk;
      packet->size = chunkSize;
      // A damaged frame is skipped, as players do.
      if (avcodec_send_packet(context, packet) >= 0) drain();
    } else if (left == 0) {
      break;
    }
  }
  if (ok && avcodec_send_packet(context, nullptr) >= 0) drain();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  if (parser) av_parser_close(parser);
  return ok && out->Frames() > 0;
}

}  // namespace plat::audio
