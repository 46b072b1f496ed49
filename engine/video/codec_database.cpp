/*
 * Keeps codec settings for both directions and turns them into a wrapped encoder or decoder on
 * request. On the send side SetSendCodec stores the core count and payload size that GetEncoder
 * later passes on, so it comes first. On the receive side registration only fills maps keyed by
 * payload type, and GetDecoder builds from them when the payload type changes. Codecs supplied by
 * a client are borrowed and chosen by payload type, while built-in ones are made and freed here. A
 * zeroed settings record, with payload type 0, stands for no current codec.
 */
#include "engine/video/codec_database.h"

#include <cstring>
#include <new>
#include <utility>

#include "engine/video/i420_codec.h"
#include "engine/video/vp8_codec.h"
#include "engine/voice/trace.h"

namespace vox {

namespace {

// Every byte 0: codec type 0, payload type 0, empty name.
void ZeroCodec(VideoCodec& codec) { std::memset(static_cast<void*>(&codec), 0, sizeof(codec)); }

// An unsupported type and a failed allocation both give null, so callers handle them alike.
std::unique_ptr<VideoEncoder> MakeEncoder(int32_t codecType) {
  switch (codecType) {
    case kVideoCodecVP8:
      return std::unique_ptr<VideoEncoder>(new (std::nothrow) VP8Encoder());
    case kVideoCodecI420:
      return std::unique_ptr<VideoEncoder>(new (std::nothrow) I420Encoder());
    default:
      return nullptr;
  }
}

// The caller hands the result over to a GenericDecoder, which then owns it; a built-in encoder
// instead stays in builtinEncoder_ beside its wrapper.
std::unique_ptr<VideoDecoder> MakeDecoder(int32_t codecType) {
  switch (codecType) {
    case kVideoCodecVP8:
      return std::unique_ptr<VideoDecoder>(new (std::nothrow) VP8Decoder());
    case kVideoCodecI420:
      return std::unique_ptr<VideoDecoder>(new (std::nothrow) I420Decoder());
    default:
      return nullptr;
  }
}

}  // namespace

VideoCodecDatabase::VideoCodecDatabase(int32_t id) : id_(id) {
  ZeroCodec(sendCodec_);
  ZeroCodec(receiveCodec_);
}

// decoder_ is a raw pointer, so it has to be released explicitly through ResetReceiver.
VideoCodecDatabase::~VideoCodecDatabase() {
  DeleteEncoder();
  periodicKeyFrames_ = false;
  ResetReceiver();
}

bool VideoCodecDatabase::Codec(uint8_t listId, VideoCodec* out) {
  if (out == nullptr || listId >= kNumberOfCodecs) return false;
  ZeroCodec(*out);
  out->minBitrate = 30;
  out->maxFramerate = 30;
  out->width = 352;
  out->height = 288;
  if (listId == 0) {
    std::strcpy(out->plName, "VP8");
    out->codecType = kVideoCodecVP8;
    out->plType = 120;
    out->startBitrate = 100;
    // 0 lets SetSendCodec derive the maximum from the picture size and frame rate.
    out->maxBitrate = 0;
    out->codecSpecific.VP8.resilience = kResilientStream;
    out->codecSpecific.VP8.numberOfTemporalLayers = 1;
    out->codecSpecific.VP8.denoisingOn = true;
    out->codecSpecific.VP8.frameDroppingOn = true;
  } else {
    // 352 x 288 pictures at 12 bits per pixel, 30 per second.
    std::strcpy(out->plName, "I420");
    out->codecType = kVideoCodecI420;
    out->plType = 124;
    // 352 * 288 * 12 * 30 is 36495360 bit/s, or 36495 in whole kbit/s.
    out->startBitrate = 36495;
    out->maxBitrate = 36495;
  }
  return true;
}

// ---- send side ----

bool VideoCodecDatabase::SetSendCodec(const VideoCodec* codec, int32_t numberOfCores, int32_t maxPayloadSize) {
  if (maxPayloadSize <= 0) maxPayloadSize = kDefaultPayloadSize;
  // All checks come before the first assignment, so a refused call leaves the earlier settings in
  // place. Payload type 0 is refused because it marks an empty record.
  if (codec == nullptr || numberOfCores > 32 || codec->plType == 0 || codec->startBitrate > 1000000 ||
      codec->codecType == kVideoCodecUnknown)
    return false;
  numberOfCores_ = numberOfCores;
  maxPayloadSize_ = maxPayloadSize;
  sendCodec_ = *codec;
  if (sendCodec_.maxBitrate == 0) {
    // One bit per pixel, but never below the start bitrate: 352 x 288 at 30 frames gives 3041
    // kbit/s, while 176 x 144 at 15 gives 380, which a start bitrate of 500 raises to 500. The
    // product is taken in 64 bits because large pictures overflow 32.
    const uint32_t raw =
        static_cast<uint32_t>(uint64_t{sendCodec_.width} * sendCodec_.height * sendCodec_.maxFramerate / 1000);
    sendCodec_.maxBitrate = raw > sendCodec_.startBitrate ? raw : sendCodec_.startBitrate;
  }
  return true;
}

bool VideoCodecDatabase::SendCodec(VideoCodec* out) const {
  Trace::Write(kTraceApiCall, kTraceVideoCoding, TraceId(), "SendCodec");
  if (encoder_ == nullptr || out == nullptr) return false;
  *out = sendCodec_;
  return true;
}

// The encoder decides whether there is a send codec, not the record: a zeroed record has type 0,
// which equals kVideoCodecVP8.
VideoCodecType VideoCodecDatabase::SendCodecType() const {
  Trace::Write(kTraceApiCall, kTraceVideoCoding, TraceId(), "SendCodec type");
  if (encoder_ == nullptr) return kVideoCodecUnknown;
  return static_cast<VideoCodecType>(sendCodec_.codecType);
}

// Only records the encoder, in a single slot that a later call overwrites. It takes effect at the
// next GetEncoder for this payload type, and the client keeps ownership.
void VideoCodecDatabase::RegisterExternalEncoder(VideoEncoder* encoder, uint8_t payloadType, bool internalSource) {
  externalEncoder_ = encoder;
  externalPayloadType_ = payloadType;
  internalSource_ = internalSource;
}

bool VideoCodecDatabase::DeregisterExternalEncoder(uint8_t payloadType, bool* wasSendCodec) {
  if (wasSendCodec != nullptr) *wasSendCodec = false;
  if (payloadType != externalPayloadType_) return false;
  // The wrapper goes before the client's encoder is forgotten. The send settings are cleared too,
  // so SetSendCodec is needed again before sending.
  if (payloadType == sendCodec_.plType) {
    DeleteEncoder();
    ZeroCodec(sendCodec_);
    currentEncIsExternal_ = false;
    if (wasSendCodec != nullptr) *wasSendCodec = true;
  }
  externalPayloadType_ = 0;
  externalEncoder_ = nullptr;
  internalSource_ = false;
  return true;
}

// The wrapper refers to the built-in codec, so it must be released and destroyed first.
void VideoCodecDatabase::DeleteEncoder() {
  if (encoder_ != nullptr) encoder_->Release();
  encoder_.reset();
  builtinEncoder_.reset();
}

// The old encoder is destroyed before anything else, so a failure leaves none, and a null codec
// simply removes it. SendCodec reports the record stored by SetSendCodec, not the one passed here,
// so both should be the same settings.
GenericEncoder* VideoCodecDatabase::GetEncoder(const VideoCodec* codec, EncodedFrameCallback* callback) {
  DeleteEncoder();
  if (codec == nullptr) return nullptr;
  if (externalPayloadType_ != 0 && codec->plType == externalPayloadType_ && externalEncoder_ != nullptr) {
    encoder_.reset(new (std::nothrow) GenericEncoder(*externalEncoder_, internalSource_));
    currentEncIsExternal_ = true;
  } else {
    builtinEncoder_ = MakeEncoder(codec->codecType);
    if (builtinEncoder_ != nullptr) encoder_.reset(new (std::nothrow) GenericEncoder(*builtinEncoder_, false));
    // Without a wrapper the built-in codec has no user, so it is dropped as well.
    if (encoder_ == nullptr) builtinEncoder_.reset();
    currentEncIsExternal_ = false;
  }
  if (callback != nullptr) callback->SetPayloadType(codec->plType);
  if (encoder_ == nullptr) {
    Trace::Write(kTraceError, kTraceVideoCoding, TraceId(), "Failed to create encoder: %s.", codec->plName);
    return nullptr;
  }
  if (encoder_->InitEncode(codec, numberOfCores_, static_cast<uint32_t>(maxPayloadSize_)) < 0) {
    Trace::Write(kTraceError, kTraceVideoCoding, TraceId(), "Failed to initialize encoder: %s.", codec->plName);
    DeleteEncoder();
    return nullptr;
  }
  if (encoder_->RegisterEncodeCallback(callback) < 0) {
    DeleteEncoder();
    return nullptr;
  }
  // The setting outlives single encoders, so each new one has to be given it again.
  encoder_->SetPeriodicKeyFrames(periodicKeyFrames_);
  return encoder_.get();
}

// Without an encoder the value is just kept for the next GetEncoder, which counts as success.
bool VideoCodecDatabase::SetPeriodicKeyFrames(bool enable) {
  periodicKeyFrames_ = enable;
  if (encoder_ != nullptr) return encoder_->SetPeriodicKeyFrames(enable) == 0;
  return true;
}

// The send settings and the external encoder registration survive; only the encoder and the key
// frame setting are reset.
void VideoCodecDatabase::ResetSender() {
  DeleteEncoder();
  periodicKeyFrames_ = false;
}

// ---- receive side ----

bool VideoCodecDatabase::RegisterReceiveCodec(const VideoCodec* codec, int32_t numberOfCores, bool requireKeyFrame) {
  if (codec == nullptr || numberOfCores < 0) return false;
  Trace::Write(kTraceStateInfo, kTraceVideoCoding, TraceId(),
               "Codec: %s, Payload type %d, Height %d, Width %d, Bitrate %d,Framerate %d.", codec->plName,
               codec->plType, codec->height, codec->width, static_cast<int>(codec->startBitrate),
               codec->maxFramerate);
  // Removing the old entry also clears receiveCodec_ if this payload type is current, so the next
  // GetDecoder builds a decoder with the new settings. As this precedes the type check,
  // registering an unknown type just removes the entry.
  DeregisterReceiveCodec(codec->plType);
  if (codec->codecType == kVideoCodecUnknown) return false;
  DecoderItem item;
  item.settings = *codec;
  item.numberOfCores = numberOfCores;
  item.requireKeyFrame = requireKeyFrame;
  decoderMap_[codec->plType] = item;
  return true;
}

bool VideoCodecDatabase::DeregisterReceiveCodec(uint8_t payloadType) {
  auto it = decoderMap_.find(payloadType);
  if (it == decoderMap_.end()) return false;
  decoderMap_.erase(it);
  if (payloadType == receiveCodec_.plType) {
    // The decoder in use stays until a frame asks for another one.
    ZeroCodec(receiveCodec_);
    currentDecIsExternal_ = false;
  }
  return true;
}

bool VideoCodecDatabase::RegisterExternalDecoder(VideoDecoder* decoder, uint8_t payloadType,
                                                 bool internalRenderTiming) {
  ExternalDecoderItem item;
  item.payloadType = payloadType;
  item.decoder = decoder;
  item.internalRenderTiming = internalRenderTiming;
  // Replacing an earlier external decoder also drops the receive codec of this payload type, so
  // RegisterReceiveCodec has to follow.
  DeregisterExternalDecoder(payloadType);
  externalDecoderMap_[payloadType] = item;
  return true;
}

bool VideoCodecDatabase::DeregisterExternalDecoder(uint8_t payloadType) {
  auto it = externalDecoderMap_.find(payloadType);
  if (it == externalDecoderMap_.end()) return false;
  // For the current payload type the wrapper is released while the client's decoder is still
  // registered.
  if (payloadType == receiveCodec_.plType) {
    ReleaseDecoder(decoder_);
    decoder_ = nullptr;
  }
  DeregisterReceiveCodec(payloadType);
  externalDecoderMap_.erase(it);
  return true;
}

bool VideoCodecDatabase::ReceiveCodec(VideoCodec* out) const {
  if (decoder_ == nullptr || out == nullptr) return false;
  *out = receiveCodec_;
  return true;
}

VideoCodecType VideoCodecDatabase::ReceiveCodecType() const {
  if (decoder_ == nullptr) return kVideoCodecUnknown;
  return static_cast<VideoCodecType>(receiveCodec_.codecType);
}

GenericDecoder* VideoCodecDatabase::GetDecoder(uint8_t payloadType, DecodedFrameCallback* callback) {
  // The result may be null here, when no decoder has been made yet.
  if (payloadType == receiveCodec_.plType || payloadType == 0) return decoder_;
  ReleaseDecoder(decoder_);
  decoder_ = nullptr;
  // Cleared before the attempt, so that after a failure the payload type no longer matches and the
  // next frame tries again.
  ZeroCodec(receiveCodec_);
  VideoCodec newCodec;
  bool external = false;
  GenericDecoder* made = CreateAndInitDecoder(payloadType, &newCodec, &external);
  if (made == nullptr) return nullptr;
  receiveCodec_ = newCodec;
  currentDecIsExternal_ = external;
  if (made->RegisterDecodeCompleteCallback(callback) < 0) {
    ReleaseDecoder(made);
    ZeroCodec(receiveCodec_);
    return nullptr;
  }
  decoder_ = made;
  return decoder_;
}

// An entry in decoderMap_ is needed even for an external decoder, since it supplies the settings,
// core count and key frame flag for initialisation. The outputs are meaningful only when the
// result is not null.
GenericDecoder* VideoCodecDatabase::CreateAndInitDecoder(uint8_t payloadType, VideoCodec* newCodec,
                                                         bool* external) const {
  auto item = decoderMap_.find(payloadType);
  if (item == decoderMap_.end()) {
    Trace::Write(kTraceError, kTraceVideoCoding, TraceId(), "Unknown payload type: %u", payloadType);
    return nullptr;
  }
  GenericDecoder* made = nullptr;
  auto ext = externalDecoderMap_.find(payloadType);
  if (ext != externalDecoderMap_.end() && ext->second.decoder != nullptr) {
    made = new (std::nothrow) GenericDecoder(ext->second.decoder, id_, true);
    *external = true;
  } else {
    std::unique_ptr<VideoDecoder> codec = MakeDecoder(item->second.settings.codecType);
    if (codec != nullptr) made = new (std::nothrow) GenericDecoder(std::move(codec), id_, false);
    *external = false;
  }
  if (made == nullptr) return nullptr;
  if (made->InitDecode(&item->second.settings, item->second.numberOfCores, item->second.requireKeyFrame) < 0) {
    ReleaseDecoder(made);
    return nullptr;
  }
  *newCodec = item->second.settings;
  return made;
}

// The new wrapper has had neither InitDecode nor a callback registration; the caller sees to what
// it needs.
GenericDecoder* VideoCodecDatabase::CreateDecoderCopy() const {
  if (decoder_ == nullptr) return nullptr;
  std::unique_ptr<VideoDecoder> copy(decoder_->CopyCodec());
  if (copy == nullptr) return nullptr;
  return new (std::nothrow) GenericDecoder(std::move(copy), id_, decoder_->External());
}

GenericDecoder* VideoCodecDatabase::CopyDecoder(const GenericDecoder& other) {
  std::unique_ptr<VideoDecoder> copy(other.CopyCodec());
  if (copy == nullptr) return nullptr;
  // The copy belongs to its wrapper even when it was made from a client's
  // decoder, so that releasing it does not leak it.
  auto* made = new (std::nothrow) GenericDecoder(std::move(copy), id_, other.External());
  if (made == nullptr) return nullptr;
  // The callback is read before the release because the old wrapper holds it. The copy is also
  // complete by then, so other may be the current decoder itself. receiveCodec_ stays as it was.
  DecodedFrameCallback* kept = decoder_ != nullptr ? decoder_->DecodeCompleteCallback() : nullptr;
  ReleaseDecoder(decoder_);
  decoder_ = made;
  if (kept != nullptr) decoder_->RegisterDecodeCompleteCallback(kept);
  return decoder_;
}

void VideoCodecDatabase::ReleaseDecoder(GenericDecoder* decoder) const {
  if (decoder == nullptr) return;
  decoder->Release();
  delete decoder;  // deletes a codec the wrapper owns, never a client's
}

// Only an external decoder in use can say no, through the flag given at its registration.
bool VideoCodecDatabase::SupportsRenderScheduling() const {
  if (!currentDecIsExternal_) return true;
  auto it = externalDecoderMap_.find(receiveCodec_.plType);
  if (it == externalDecoderMap_.end()) return true;
  return it->second.internalRenderTiming;
}

// Unlike ResetSender this also forgets every registration, so receive codecs and external decoders
// must be registered anew. The decoder is released before the maps are emptied.
void VideoCodecDatabase::ResetReceiver() {
  ReleaseDecoder(decoder_);
  decoder_ = nullptr;
  ZeroCodec(receiveCodec_);
  decoderMap_.clear();
  externalDecoderMap_.clear();
  currentDecIsExternal_ = false;
}

}  // namespace vox
