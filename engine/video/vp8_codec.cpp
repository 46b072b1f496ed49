/*
 * Wraps the libvpx VP8 encoder and decoder behind the engine's codec interface. On the sending
 * side InitEncode builds the libvpx configuration, Encode picks the frame flags, and
 * GetEncodedPartitions joins the output partitions into one buffer for the callback. On the
 * receiving side Decode passes the data to libvpx and ReturnFrame delivers the picture; error
 * codes tell the caller that the stream needs repair. Both need their init call and a registered
 * callback before the first frame. The decoder also keeps its last key frame, from which Copy
 * builds a second decoder in the same state.
 */
#include "engine/video/vp8_codec.h"

#include <plat/rand.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/rtp/rtp_utility.h"
#include "engine/voice/trace.h"

namespace vox {

namespace {
constexpr int32_t kDeblockingLevel = 3;
// Counted in frames: 100 seconds at 30 fps.
constexpr uint32_t kKfMaxDistance = 3000;
}  // namespace

// Null when memory runs out; otherwise the caller owns the encoder.
VP8Encoder* VP8Encoder::Create() { return new (std::nothrow) VP8Encoder(); }

VP8Encoder::VP8Encoder() : rps_(std::make_unique<ReferencePictureSelection>()) {
  // The seed feeds the random first picture id and the random start of the temporal layers in
  // InitEncode.
  plat::srand(static_cast<uint32_t>(GetTickTimeMs64()));
}

VP8Encoder::~VP8Encoder() { Release(); }

// Also the first step of InitEncode, so it has to cope with members that are already null. The
// callback and the reference selection are kept, which lets a registered callback survive a new
// InitEncode. If libvpx refuses to destroy its context, the method stops there and keeps the
// context, the configuration and the image.
int32_t VP8Encoder::Release() {
  delete[] encodedImage_.buffer;
  encodedImage_.buffer = nullptr;
  encodedImage_.size = 0;
  encodedImage_.length = 0;
  if (encoder_ != nullptr) {
    // A context that InitEncode left before libvpx started it has nothing
    // to destroy (libvpx would refuse it, and the rest would leak).
    if (encoder_->iface != nullptr && vpx_codec_destroy(encoder_) != VPX_CODEC_OK) return kVideoCodecMemory;
    delete encoder_;
    encoder_ = nullptr;
  }
  delete config_;
  config_ = nullptr;
  if (raw_ != nullptr) {
    vpx_img_free(raw_);
    raw_ = nullptr;
  }
  temporalLayers_.reset();
  inited_ = false;
  return kVideoCodecOk;
}

// Only grows the buffer. The first `length` bytes are carried over because GetEncodedPartitions
// may call this in the middle of a frame; when memory runs out the old buffer stays valid.
bool VP8Encoder::EnsureOutputBuffer(uint32_t bytes) {
  if (encodedImage_.size >= bytes) return true;
  auto* grown = new (std::nothrow) uint8_t[bytes];
  if (grown == nullptr) return false;
  if (encodedImage_.buffer != nullptr && encodedImage_.length > 0)
    std::memcpy(grown, encodedImage_.buffer, encodedImage_.length);
  delete[] encodedImage_.buffer;
  encodedImage_.buffer = grown;
  encodedImage_.size = bytes;
  return true;
}

int32_t VP8Encoder::InitEncode(const VideoCodec* codec, int32_t numberOfCores, uint32_t) {
  // These checks run before any member changes, so a refused call leaves a working encoder as it
  // was. The frame rate may not be 0 because Encode divides by it.
  if (codec == nullptr || codec->maxFramerate == 0) return kVideoCodecErrParameter;
  // A maxBitrate of 0 means no upper limit, here and in SetRates.
  if (codec->maxBitrate > 0 && codec->startBitrate > codec->maxBitrate) return kVideoCodecErrParameter;
  if (codec->width == 0 || codec->height == 0 || numberOfCores < 1) return kVideoCodecErrParameter;
  const VideoCodecVP8& vp8 = codec->codecSpecific.VP8;
  feedbackMode_ = vp8.feedbackModeOn;
  const int32_t released = Release();
  if (released < 0) return released;
  // Zeroed, so iface stays null until libvpx has opened the context; Release relies on that.
  if (encoder_ == nullptr) encoder_ = new vpx_codec_ctx_t{};
  if (config_ == nullptr) config_ = new vpx_codec_enc_cfg_t{};
  timestamp_ = 0;
  codec_ = *codec;
  if (vp8.numberOfTemporalLayers > 1)
    temporalLayers_ = std::make_unique<TemporalLayers>(vp8.numberOfTemporalLayers, static_cast<uint8_t>(plat::rand()));
  // Picture ids have 15 bits, 0 to 32767, and start at a random one.
  pictureId_ = static_cast<uint16_t>(plat::rand() & 0x7FFF);

  // The size of a raw picture is the starting guess for the output: 460800 bytes for 640x480.
  const int32_t rawSize = CalcBufferSize(kVideoI420, codec->width, codec->height);
  if (!EnsureOutputBuffer(static_cast<uint32_t>(rawSize))) return kVideoCodecMemory;
  encodedImage_.completeFrame = true;

  const unsigned align = codec->width % 32 == 0 ? 32 : 1;
  raw_ = vpx_img_alloc(nullptr, VPX_IMG_FMT_I420, codec->width, codec->height, align);
  if (raw_ == nullptr) return kVideoCodecMemory;
  // Fills the whole configuration with defaults, so the settings of this encoder have to come
  // after it.
  if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), config_, 0) != VPX_CODEC_OK) return kVideoCodecError;

  config_->g_w = codec->width;
  config_->g_h = codec->height;
  config_->rc_target_bitrate = codec->startBitrate;
  if (temporalLayers_) temporalLayers_->ConfigureBitrates(codec->startBitrate, config_);
  // Ticks of 1/90000 s, the unit in which Encode counts timestamp_ and the frame duration.
  config_->g_timebase.num = 1;
  config_->g_timebase.den = 90000;
  switch (vp8.resilience) {
    case kResilienceOff:
      // Temporal layers need error resilience even when it is switched off, because a receiver may
      // be given only some of the layers.
      config_->g_error_resilient = temporalLayers_ ? 1 : 0;
      break;
    case kResilientStream:
      config_->g_error_resilient = 1;
      break;
    case kResilientFrames:
      return kVideoCodecErrParameter;  // not supported by libvpx
    default:
      break;
  }
  // Without lookahead libvpx holds no frame back, so GetEncodedPartitions can fetch the output
  // right after the encode call.
  config_->g_lag_in_frames = 0;
  // A second thread is used only above 405504 pixels and with more than one core: 1280x720 on two
  // cores gets 2, 640x480 gets 1.
  config_->g_threads = (codec->width * codec->height <= 704 * 576 || numberOfCores <= 1) ? 1 : 2;
  config_->rc_dropframe_thresh = vp8.frameDroppingOn ? 30 : 0;
  config_->rc_end_usage = VPX_CBR;
  config_->g_pass = VPX_RC_ONE_PASS;
  config_->rc_resize_allowed = vp8.automaticResizeOn ? 1 : 0;
  config_->rc_min_quantizer = 2;
  config_->rc_max_quantizer = 56;
  config_->rc_undershoot_pct = 100;
  config_->rc_overshoot_pct = 15;
  // The three buffer sizes are milliseconds of data at the target bitrate.
  config_->rc_buf_initial_sz = 500;
  config_->rc_buf_optimal_sz = 600;
  config_->rc_buf_sz = 1000;
  // Limits a key frame to a percentage of the average frame size. At 30 fps 600 * 0.5 * 30 / 10
  // gives 900, so a key frame may use nine frames' worth of bits, which is half of the 600 ms
  // buffer; at 5 fps the formula gives 150 and the floor of 300 applies.
  rcMaxIntraTarget_ =
      std::max<uint32_t>(300, static_cast<uint32_t>(config_->rc_buf_optimal_sz * 0.5 * codec->maxFramerate / 10));
  // In feedback mode libvpx places no key frames on its own after the first; Encode forces one
  // when the caller asks, and other losses are repaired through the choice of reference frames.
  if (feedbackMode_) {
    config_->kf_mode = VPX_KF_DISABLED;
  } else {
    config_->kf_mode = VPX_KF_AUTO;
    config_->kf_max_dist = kKfMaxDistance;
  }
  // In realtime mode a larger magnitude trades quality for speed, so the default of -6 is the
  // fastest setting here and -3 the slowest.
  switch (vp8.complexity) {
    case kComplexityHigh:
      cpuSpeed_ = -5;
      break;
    case kComplexityHigher:
      cpuSpeed_ = -4;
      break;
    case kComplexityMax:
      cpuSpeed_ = -3;
      break;
    default:
      cpuSpeed_ = -6;
      break;
  }
  rps_->Init();

  // Output by partition is what GetEncodedPartitions depends on: libvpx then returns a frame as
  // several packets and marks those that are followed by more.
  if (vpx_codec_enc_init(encoder_, vpx_codec_vp8_cx(), config_, VPX_CODEC_USE_OUTPUT_PARTITION) != VPX_CODEC_OK) {
    // A context that failed to start has nothing to destroy.
    delete encoder_;
    encoder_ = nullptr;
    return kVideoCodecUninitialized;
  }
  // Controls act on an open context, so they come after the init call.
  vpx_codec_control(encoder_, VP8E_SET_STATIC_THRESHOLD, 1u);
  vpx_codec_control(encoder_, VP8E_SET_CPUUSED, cpuSpeed_);
  vpx_codec_control(encoder_, VP8E_SET_TOKEN_PARTITIONS, tokenPartitions_);
  vpx_codec_control(encoder_, VP8E_SET_NOISE_SENSITIVITY, vp8.denoisingOn ? 1u : 0u);
  vpx_codec_control(encoder_, VP8E_SET_MAX_INTRA_BITRATE_PCT, rcMaxIntraTarget_);
  inited_ = true;
  return kVideoCodecOk;
}

// Changes the rates of a running encoder without a restart. A bitrate above the codec's maximum is
// lowered to it rather than refused.
int32_t VP8Encoder::SetRates(uint32_t newBitrateKbit, uint32_t frameRate) {
  if (!inited_) return kVideoCodecUninitialized;
  if (encoder_->err != VPX_CODEC_OK) return kVideoCodecError;
  if (frameRate == 0) return kVideoCodecErrParameter;
  if (codec_.maxBitrate > 0 && newBitrateKbit > codec_.maxBitrate) newBitrateKbit = codec_.maxBitrate;
  config_->rc_target_bitrate = newBitrateKbit;
  // The bitrate is split over the layers again, since the configuration holds a rate for each of
  // them.
  if (temporalLayers_) temporalLayers_->ConfigureBitrates(newBitrateKbit, config_);
  codec_.maxFramerate = static_cast<uint8_t>(frameRate);
  if (vpx_codec_enc_config_set(encoder_, config_) != VPX_CODEC_OK) return kVideoCodecError;
  return kVideoCodecOk;
}

// The first argument is ignored; the round-trip time goes to the reference selection.
int32_t VP8Encoder::SetChannelParameters(uint32_t, int32_t rttMs) {
  rps_->SetRtt(rttMs);
  return kVideoCodecOk;
}

// The callback is not owned and has to stay valid while frames are encoded. Encode refuses to run
// without one.
int32_t VP8Encoder::RegisterEncodeCompleteCallback(EncodedImageCallback* callback) {
  encodedCompleteCallback_ = callback;
  return kVideoCodecOk;
}

int32_t VP8Encoder::last_pattern_entry() const { return temporalLayers_ ? temporalLayers_->CurrentPatternEntry() : -1; }

// Adjusts the image description without allocating pixels, because Encode points the planes at the
// caller's frame anyway. Encode calls this only after checking that both sides fit in 16 bits.
int32_t VP8Encoder::ChangeFrameSize(int32_t width, int32_t height) {
  codec_.width = static_cast<uint16_t>(width);
  codec_.height = static_cast<uint16_t>(height);
  raw_->w = raw_->d_w = static_cast<unsigned>(width);
  raw_->h = raw_->d_h = static_cast<unsigned>(height);
  raw_->stride[VPX_PLANE_Y] = width;
  // Rounded up for odd widths: 641 luma pixels need 321 chroma pixels.
  raw_->stride[VPX_PLANE_U] = raw_->stride[VPX_PLANE_V] = (width + 1) / 2;
  // libvpx checks the rectangle against w and h, so those had to be set above first.
  vpx_img_set_rect(raw_, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
  config_->g_w = static_cast<unsigned>(width);
  config_->g_h = static_cast<unsigned>(height);
  if (vpx_codec_enc_config_set(encoder_, config_) != VPX_CODEC_OK) return kVideoCodecError;
  return kVideoCodecOk;
}

int32_t VP8Encoder::Encode(const I420Frame& frame, const CodecSpecificInfo* info,
                           const std::vector<VideoFrameType>* frameTypes) {
  if (!inited_) return kVideoCodecUninitialized;
  if (frame.IsZeroSize() || !PlanesCoverPicture(frame)) return kVideoCodecErrParameter;
  if (encodedCompleteCallback_ == nullptr) return kVideoCodecUninitialized;
  // Only the first entry counts; without one the frame is a delta frame.
  const VideoFrameType requested = (frameTypes && !frameTypes->empty()) ? (*frameTypes)[0] : kDeltaFrame;

  if (frame.width() != codec_.width || frame.height() != codec_.height) {
    // codec_ stores the size in 16 bits, so a larger one would be cut off by the cast.
    if (frame.width() > 0xFFFF || frame.height() > 0xFFFF) return kVideoCodecErrParameter;
    const int32_t changed = ChangeFrameSize(frame.width(), frame.height());
    if (changed < 0) return changed;
  }
  // The output buffer follows the size of the picture being encoded.
  if (!EnsureOutputBuffer(static_cast<uint32_t>(CalcBufferSize(kVideoI420, frame.width(), frame.height()))))
    return kVideoCodecMemory;

  // libvpx reads the planes in place, with the frame's own strides.
  raw_->planes[VPX_PLANE_Y] = const_cast<uint8_t*>(frame.buffer(kYPlane));
  // The const_cast only satisfies the libvpx type. vpx_img_free releases the buffer from
  // vpx_img_alloc through a separate pointer, so the caller's planes are never freed by Release.
  raw_->planes[VPX_PLANE_U] = const_cast<uint8_t*>(frame.buffer(kUPlane));
  raw_->planes[VPX_PLANE_V] = const_cast<uint8_t*>(frame.buffer(kVPlane));
  raw_->stride[VPX_PLANE_Y] = frame.stride(kYPlane);
  raw_->stride[VPX_PLANE_U] = frame.stride(kUPlane);
  raw_->stride[VPX_PLANE_V] = frame.stride(kVPlane);

  // The flags have an order of precedence: a key frame request replaces everything, feedback mode
  // with codec info replaces the flags of the temporal layers, and otherwise the layer flags
  // stand.
  int32_t flags = temporalLayers_ ? temporalLayers_->EncodeFlags() : 0;
  if (requested == kKeyFrame) {
    flags = VPX_EFLAG_FORCE_KF;
  } else if (feedbackMode_ && info != nullptr) {
    bool sendRefresh = false;
    if (info->codecType == kVideoCodecVP8) {
      // Feedback has to be taken in before EncodeFlags, so that it already affects the references
      // of this frame. The picture id passed there is the one this frame will carry, since it
      // advances only after encoding.
      if (info->vp8.hasReceivedRpsi) rps_->ReceivedRpsi(static_cast<int32_t>(info->vp8.pictureIdRpsi));
      if (info->vp8.hasReceivedSli) sendRefresh = rps_->ReceivedSli(frame.timestamp());
    }
    flags = rps_->EncodeFlags(pictureId_, sendRefresh, frame.timestamp());
  }
  lastFlags_ = flags;

  // At 30 fps each frame lasts 3000 ticks. The encoder gets this steady clock of its own instead
  // of the capture timestamps, so irregular capture times do not reach its rate control.
  const uint32_t duration = 90000 / codec_.maxFramerate;
  if (vpx_codec_encode(encoder_, raw_, timestamp_, duration, static_cast<vpx_enc_frame_flags_t>(flags),
                       VPX_DL_REALTIME) != VPX_CODEC_OK)
    return kVideoCodecError;
  timestamp_ += duration;
  return GetEncodedPartitions(frame);
}

// Called once per finished frame, because it also moves pictureId_ on.
void VP8Encoder::PopulateCodecSpecific(CodecSpecificInfo* info, uint32_t packetFlags, uint32_t timestamp) {
  info->codecType = kVideoCodecVP8;
  CodecSpecificInfoVP8& vp8 = info->vp8;
  vp8.pictureId = static_cast<int16_t>(pictureId_);
  vp8.simulcastIdx = 0;
  vp8.keyIdx = -1;
  vp8.nonReference = (packetFlags & VPX_FRAME_IS_DROPPABLE) != 0;
  if (temporalLayers_) {
    temporalLayers_->PopulateCodecSpecific((packetFlags & VPX_FRAME_IS_KEY) != 0, &vp8, timestamp);
  } else {
    // Without temporal layers, 255 and -1 stand for fields that are not in use.
    vp8.temporalIdx = 255;
    vp8.layerSync = false;
    vp8.tl0PicIdx = -1;
  }
  // After 32767 the id returns to 0. It therefore stays non-negative as int16_t, which the decoder
  // reads as a present id.
  pictureId_ = static_cast<uint16_t>((pictureId_ + 1) & 0x7FFF);
}

// Collects the packets of one frame. Each packet holds a partition, and the first packet without
// the fragment flag ends the frame; only there are the key frame flag and the codec info
// evaluated.
int32_t VP8Encoder::GetEncodedPartitions(const I420Frame& frame) {
  FragmentationHeader fragmentation;
  // One entry for the first partition plus one for each of the 2^tokenPartitions_ token
  // partitions: 2 entries for a setting of 0, 9 for 3.
  fragmentation.Resize(static_cast<uint16_t>((1 << tokenPartitions_) + 1));
  uint16_t partition = 0;
  encodedImage_.length = 0;
  encodedImage_.frameType = kDeltaFrame;
  CodecSpecificInfo info;
  vpx_codec_iter_t iter = nullptr;
  const vpx_codec_cx_pkt_t* pkt;
  while ((pkt = vpx_codec_get_cx_data(encoder_, &iter)) != nullptr) {
    // libvpx can also return packets that hold no frame data, such as statistics.
    if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
    const uint32_t bytes = static_cast<uint32_t>(pkt->data.frame.sz);
    // Partitions never run past the buffer: it grows to hold them.
    if (!EnsureOutputBuffer(encodedImage_.length + bytes)) return kVideoCodecMemory;
    if (partition >= fragmentation.count) fragmentation.Resize(static_cast<uint16_t>(partition + 1));
    std::memcpy(encodedImage_.buffer + encodedImage_.length, pkt->data.frame.buf, bytes);
    // Offsets are stored rather than pointers, since the buffer may move while it grows.
    // Partitions of 100 and 250 bytes get the offsets 0 and 100 and a total length of 350.
    fragmentation.offsets[partition] = encodedImage_.length;
    fragmentation.lengths[partition] = bytes;
    fragmentation.payloadTypes[partition] = 0;
    fragmentation.timeDiffs[partition] = 0;
    ++partition;
    encodedImage_.length += bytes;
    if (pkt->data.frame.flags & VPX_FRAME_IS_FRAGMENT) continue;
    if (pkt->data.frame.flags & VPX_FRAME_IS_KEY) {
      encodedImage_.frameType = kKeyFrame;
      // Has to come before PopulateCodecSpecific, which advances pictureId_ to the id of the next
      // frame.
      rps_->EncodedKeyFrame(pictureId_);
    }
    PopulateCodecSpecific(&info, pkt->data.frame.flags, frame.timestamp());
    break;
  }
  // When the encoder drops a frame there is no output: the callback is not called, the picture id
  // stays unused and the result is still success.
  if (encodedImage_.length > 0) {
    encodedImage_.timestamp = frame.timestamp();
    encodedImage_.captureTimeMs = frame.render_time_ms();
    encodedImage_.encodedWidth = raw_->w;
    encodedImage_.encodedHeight = raw_->h;
    // The image points into encodedImage_, which the next Encode overwrites, so a receiver that
    // needs the data for longer has to copy it.
    encodedCompleteCallback_->Encoded(encodedImage_, &info, &fragmentation);
  }
  return kVideoCodecOk;
}

// ---- decoder ----

VP8Decoder* VP8Decoder::Create() { return new (std::nothrow) VP8Decoder(); }

VP8Decoder::~VP8Decoder() {
  inited_ = true;  // so that Release runs whole
  Release();
}

// codec_ and the callback are kept, which Reset relies on to reopen the decoder with the same
// settings.
int32_t VP8Decoder::Release() {
  delete[] lastKeyFrame_.buffer;
  lastKeyFrame_ = EncodedImage{};
  if (decoder_ != nullptr) {
    if (vpx_codec_destroy(decoder_) != VPX_CODEC_OK) return kVideoCodecMemory;
    delete decoder_;
    decoder_ = nullptr;
  }
  if (refFrame_ != nullptr) {
    // The image is embedded in the record, so vpx_img_free releases only its pixels and the record
    // needs its own delete.
    vpx_img_free(&refFrame_->img);
    delete refFrame_;
    refFrame_ = nullptr;
  }
  inited_ = false;
  return kVideoCodecOk;
}

// Each call replaces the whole set of filters, so callers pass every flag they want to keep. The
// context has to be open with postprocessing enabled, as InitDecode does.
int32_t VP8Decoder::SetPostProcessing(int32_t flags) {
  vp8_postproc_cfg_t ppcfg{};
  ppcfg.post_proc_flag = flags;
  ppcfg.deblocking_level = kDeblockingLevel;
  return vpx_codec_control(decoder_, VP8_SET_POSTPROC, &ppcfg) == VPX_CODEC_OK ? 0 : -1;
}

int32_t VP8Decoder::InitDecode(const VideoCodec* codec, int32_t) {
  if (codec == nullptr) return kVideoCodecErrParameter;
  // `codec` may be this decoder's own settings (Reset).
  const VideoCodec settings = *codec;
  const int32_t released = Release();
  if (released < 0) return released;
  if (decoder_ == nullptr) decoder_ = new vpx_codec_ctx_t{};
  // Settings for another codec type leave the feedback mode unchanged.
  if (settings.codecType == kVideoCodecVP8) feedbackMode_ = settings.codecSpecific.VP8.feedbackModeOn;
  vpx_codec_dec_cfg_t cfg{};
  cfg.threads = 1;
  // A size of 0 leaves it to libvpx to read the dimensions from the stream.
  cfg.w = 0;
  cfg.h = 0;
  const bool wantConcealment = settings.codecSpecific.VP8.errorConcealmentOn;
  vpx_codec_flags_t flags = VPX_CODEC_USE_POSTPROC;
  if (wantConcealment) flags |= VPX_CODEC_USE_ERROR_CONCEALMENT;
  vpx_codec_err_t err = vpx_codec_dec_init(decoder_, vpx_codec_vp8_dx(), &cfg, flags);
  concealmentActive_ = wantConcealment && err == VPX_CODEC_OK;
  if (err == VPX_CODEC_INCAPABLE && wantConcealment) {
    // This libvpx lacks error concealment: decode without it.
    if (!concealmentTraced_) {
      Trace::Write(kTraceWarning, kTraceVideoCoding, -1,
                   "VP8Decoder: error concealment not available in libvpx; decoding without it");
      // Limits the warning to one per decoder, even if it is initialised again and again.
      concealmentTraced_ = true;
    }
    *decoder_ = vpx_codec_ctx_t{};
    err = vpx_codec_dec_init(decoder_, vpx_codec_vp8_dx(), &cfg, VPX_CODEC_USE_POSTPROC);
  }
  if (err != VPX_CODEC_OK) {
    // The context never opened, so it is freed without vpx_codec_destroy; the null pointer keeps
    // Release from trying.
    delete decoder_;
    decoder_ = nullptr;
    return kVideoCodecMemory;
  }
  SetPostProcessing(VP8_DEBLOCK | VP8_DEMACROBLOCK);
  codec_ = settings;
  propagationCnt_ = -1;
  latestKeyFrameComplete_ = false;
  inited_ = true;
  return kVideoCodecOk;
}

// Reopens libvpx with the stored settings, which discards all reference frames.
int32_t VP8Decoder::Reset() {
  if (!inited_) return kVideoCodecUninitialized;
  InitDecode(&codec_, 1);
  propagationCnt_ = -1;
  latestKeyFrameComplete_ = false;
  // InitDecode has set the filters without VP8_MFQE, so the flag is cleared to let Decode switch
  // it on again.
  mfqeEnabled_ = false;
  return kVideoCodecOk;
}

int32_t VP8Decoder::RegisterDecodeCompleteCallback(DecodedImageCallback* callback) {
  decodeCompleteCallback_ = callback;
  return kVideoCodecOk;
}

// Delivers one picture to the callback. A null image means that libvpx had nothing to show and
// gives kVideoCodecNoOutput; a non-zero answer from the callback is passed up to Decode.
int32_t VP8Decoder::ReturnFrame(const vpx_image* img, uint32_t timestamp) {
  if (img == nullptr) return kVideoCodecNoOutput;
  const int32_t h = static_cast<int32_t>(img->d_h);
  // Chroma rows are rounded up: 481 luma rows need 241.
  const int32_t ch = (h + 1) / 2;
  const int32_t sizeY = img->stride[VPX_PLANE_Y] * h;
  const int32_t sizeU = img->stride[VPX_PLANE_U] * ch;
  const int32_t sizeV = img->stride[VPX_PLANE_V] * ch;
  if (decodedImage_.CreateFrame(sizeY, img->planes[VPX_PLANE_Y], sizeU, img->planes[VPX_PLANE_U], sizeV,
                                img->planes[VPX_PLANE_V], static_cast<int32_t>(img->d_w), h, img->stride[VPX_PLANE_Y],
                                img->stride[VPX_PLANE_U], img->stride[VPX_PLANE_V]) < 0)
    return kVideoCodecMemory;
  decodedImage_.set_timestamp(timestamp);
  const int32_t result = decodeCompleteCallback_->Decoded(decodedImage_);
  if (result != 0) return result;
  // Remembered for Copy, which allocates its reference image in this format.
  imageFormat_ = static_cast<int32_t>(img->fmt);
  return kVideoCodecOk;
}

int32_t VP8Decoder::Decode(const EncodedImage& image, bool missingFrames, const FragmentationHeader*,
                           const CodecSpecificInfo* info, int64_t) {
  if (!inited_ || decodeCompleteCallback_ == nullptr) return kVideoCodecUninitialized;
  // Only a missing buffer with a length is an error; an empty image is allowed and goes to libvpx
  // as null data below.
  if (image.buffer == nullptr && image.length > 0) {
    ResetPropagation();
    return kVideoCodecErrParameter;
  }
  // Multi-frame enhancement starts with the first frame whose temporalIdx is above 0 and stays on
  // until Reset.
  if (!mfqeEnabled_ && info != nullptr && info->codecType == kVideoCodecVP8 && info->vp8.temporalIdx > 0) {
    mfqeEnabled_ = true;
    SetPostProcessing(VP8_DEBLOCK | VP8_DEMACROBLOCK | VP8_MFQE);
  }
  // Counts how long an error may have been spreading when there is no feedback channel. A value of
  // -1 means no known damage; the first loss sets 0 and is itself counted as 1, and only a
  // complete key frame stops the count here.
  if (!feedbackMode_) {
    if (image.frameType == kKeyFrame && image.completeFrame) {
      propagationCnt_ = -1;
    } else if ((!image.completeFrame || missingFrames) && propagationCnt_ == -1) {
      propagationCnt_ = 0;
    }
    if (propagationCnt_ >= 0) ++propagationCnt_;
  }
  if (missingFrames) {
    // A call without data stands in for the missing frame. The picture it may yield is fetched and
    // dropped, so that the fetch further down returns the one for this image.
    if (vpx_codec_decode(decoder_, nullptr, 0, nullptr, VPX_DL_REALTIME) != VPX_CODEC_OK) {
      ResetPropagation();
      return kVideoCodecError;
    }
    vpx_codec_iter_t lossIter = nullptr;
    vpx_codec_get_frame(decoder_, &lossIter);
  }
  const uint8_t* data = image.length == 0 ? nullptr : image.buffer;
  if (vpx_codec_decode(decoder_, data, image.length, nullptr, VPX_DL_REALTIME) != VPX_CODEC_OK) {
    ResetPropagation();
    return kVideoCodecError;
  }
  // Kept only after libvpx has accepted the data, for later use by Copy. The buffer is reused
  // while it is large enough.
  if (image.frameType == kKeyFrame && image.buffer != nullptr && image.length > 0) {
    if (lastKeyFrame_.size < image.length) {
      delete[] lastKeyFrame_.buffer;
      lastKeyFrame_.buffer = new uint8_t[image.length];
      lastKeyFrame_.size = image.length;
    }
    // Copying the struct overwrites the pointer and size with those of the caller's image. Both
    // are saved and put back, or this decoder would later delete memory it does not own.
    uint8_t* kept = lastKeyFrame_.buffer;
    const uint32_t keptSize = lastKeyFrame_.size;
    lastKeyFrame_ = image;
    lastKeyFrame_.buffer = kept;
    lastKeyFrame_.size = keptSize;
    std::memcpy(kept, image.buffer, image.length);
  }
  vpx_codec_iter_t iter = nullptr;
  const vpx_image_t* img = vpx_codec_get_frame(decoder_, &iter);
  const int32_t returned = ReturnFrame(img, image.timestamp);
  if (returned != 0) {
    if (returned < 0) ResetPropagation();
    return returned;
  }
  if (feedbackMode_) {
    // After an incomplete key frame each following frame is answered with an error, although its
    // picture was delivered, until a complete key frame arrives.
    if (image.frameType == kKeyFrame) latestKeyFrameComplete_ = image.completeFrame;
    if (!latestKeyFrameComplete_) return kVideoCodecError;
    int lastRefUpdates = 0;
    int corrupted = 0;
    if (vpx_codec_control(decoder_, VP8D_GET_LAST_REF_UPDATES, &lastRefUpdates) != VPX_CODEC_OK ||
        vpx_codec_control(decoder_, VP8D_GET_FRAME_CORRUPTED, &corrupted) != VPX_CODEC_OK) {
      ResetPropagation();
      return kVideoCodecError;
    }
    if (info != nullptr && info->codecType == kVideoCodecVP8 && info->vp8.pictureId >= 0) {
      const uint64_t pictureId = static_cast<uint64_t>(info->vp8.pictureId);
      // The sender may predict from a golden or altref frame once it is acknowledged, so only an
      // undamaged update of one is reported as a reference. ReceivedDecodedFrame is called for
      // damaged frames too.
      if ((lastRefUpdates & (VP8_GOLD_FRAME | VP8_ALTR_FRAME)) && !corrupted)
        decodeCompleteCallback_->ReceivedDecodedReferenceFrame(pictureId);
      decodeCompleteCallback_->ReceivedDecodedFrame(pictureId);
    }
    if (corrupted) return kVideoCodecRequestSli;
  }
  // The frame with the loss counts as 1, so the thirtieth frame after it reaches 31 and returns an
  // error, a sign to the caller that a key frame is needed. Counting then restarts from 0, and the
  // error returns after another 31 frames if none has come.
  if (propagationCnt_ > 30) {
    propagationCnt_ = 0;
    return kVideoCodecError;
  }
  return kVideoCodecOk;
}

// Builds an independent decoder that can continue the stream from the present point. It needs a
// picture already decoded and a kept key frame, and returns null if any step fails. The caller
// owns the result and has to register a callback on it, as this decoder's is not passed on.
VideoDecoder* VP8Decoder::Copy() {
  if (!inited_ || decodedImage_.IsZeroSize() || lastKeyFrame_.buffer == nullptr) return nullptr;
  // The smart pointer frees the half-built copy on each early return.
  std::unique_ptr<VP8Decoder> copy(new (std::nothrow) VP8Decoder());
  if (!copy || copy->InitDecode(&codec_, 1) != kVideoCodecOk) return nullptr;
  // The copy decodes the kept key frame, then takes this decoder's references.
  if (vpx_codec_decode(copy->decoder_, lastKeyFrame_.buffer, lastKeyFrame_.length, nullptr, VPX_DL_REALTIME) !=
      VPX_CODEC_OK)
    return nullptr;
  const auto w = static_cast<unsigned>(decodedImage_.width());
  const auto h = static_cast<unsigned>(decodedImage_.height());
  // Both decoders must hold references of the picture's size: the kept
  // frame gave the copy a picture of it, and this decoder's stream has it.
  vpx_codec_iter_t iter = nullptr;
  const vpx_image_t* first = vpx_codec_get_frame(copy->decoder_, &iter);
  if (first == nullptr || first->d_w != w || first->d_h != h) return nullptr;
  vpx_codec_stream_info_t info{};
  // libvpx reads this field to recognise the struct, so it has to be set before the call.
  info.sz = sizeof info;
  if (vpx_codec_get_stream_info(decoder_, &info) != VPX_CODEC_OK || info.w != w || info.h != h) return nullptr;
  // libvpx keeps its references at the picture size rounded up to 16 and
  // takes or gives a reference only in exactly that size; any other size
  // makes it fail through a stale jump buffer. The record is sized so.
  const unsigned refW = (w + 15) & ~15u;
  // A height of 481 becomes 496, while 480 is already a multiple of 16 and stays.
  const unsigned refH = (h + 15) & ~15u;
  // The record is kept between calls and replaced only when the size or format of the picture has
  // changed.
  if (refFrame_ != nullptr && (refFrame_->img.d_w != refW || refFrame_->img.d_h != refH ||
                               static_cast<int32_t>(refFrame_->img.fmt) != imageFormat_)) {
    vpx_img_free(&refFrame_->img);
    delete refFrame_;
    refFrame_ = nullptr;
  }
  if (refFrame_ == nullptr) {
    refFrame_ = new vpx_ref_frame_t{};
    const unsigned align = w % 32 == 0 ? 32 : 1;
    if (vpx_img_alloc(&refFrame_->img, static_cast<vpx_img_fmt_t>(imageFormat_), refW, refH, align) == nullptr) {
      delete refFrame_;
      refFrame_ = nullptr;
      return nullptr;
    }
  }
  const vpx_ref_frame_type_t refs[] = {VP8_LAST_FRAME, VP8_GOLD_FRAME, VP8_ALTR_FRAME};
  // Later frames may predict from any of the three references, so each is read out of this decoder
  // and written into the copy through the same record.
  for (vpx_ref_frame_type_t ref : refs) {
    refFrame_->frame_type = ref;
    if (vpx_codec_control(decoder_, VP8_COPY_REFERENCE, refFrame_) != VPX_CODEC_OK) return nullptr;
    if (vpx_codec_control(copy->decoder_, VP8_SET_REFERENCE, refFrame_) != VPX_CODEC_OK) return nullptr;
  }
  copy->feedbackMode_ = feedbackMode_;
  copy->imageFormat_ = imageFormat_;
  copy->lastKeyFrame_ = lastKeyFrame_;
  // The assignment above copied the pointer as well. The copy needs a buffer of its own at once,
  // or both decoders would delete the same one.
  copy->lastKeyFrame_.buffer = new uint8_t[lastKeyFrame_.size];
  std::memcpy(copy->lastKeyFrame_.buffer, lastKeyFrame_.buffer, lastKeyFrame_.length);
  return copy.release();
}

}  // namespace vox
