/*
 * Carries per-frame times across the codec. GenericDecoder::Decode fills a FrameInfo slot and maps
 * it by RTP timestamp before calling the codec; DecodedFrameCallback::Decoded takes the record
 * back out when the picture arrives, stops the decode timer and hands the picture to the client.
 * Both sides must share one callback object, which RegisterDecodeCompleteCallback arranges. The
 * map holds bare pointers into the decoder's slots, so the decoder must outlive its mapped
 * records.
 */
#include "engine/video/generic_decoder.h"

#include <utility>

#include "engine/voice/trace.h"

namespace vox {

DecodedFrameCallback::DecodedFrameCallback(VideoTiming* timing, VideoCodingClock* clock)
    : lock_(CriticalSection::Create()), clock_(clock), timing_(timing) {}

DecodedFrameCallback::~DecodedFrameCallback() = default;

void DecodedFrameCallback::SetUserReceiveCallback(VideoReceiveCallback* callback) {
  ScopedLock guard(lock_.get());
  receiveCallback_ = callback;
}

int32_t DecodedFrameCallback::Map(uint32_t timestamp, FrameInfo* info) {
  ScopedLock guard(lock_.get());
  return timestampMap_.Add(timestamp, info);
}

FrameInfo* DecodedFrameCallback::Pop(uint32_t timestamp) {
  ScopedLock guard(lock_.get());
  return static_cast<FrameInfo*>(timestampMap_.Pop(timestamp));
}

// The client is called with the lock held, so once SetUserReceiveCallback returns on another
// thread, the previous client gets no further pictures.
int32_t DecodedFrameCallback::Decoded(I420Frame& decodedImage) {
  ScopedLock guard(lock_.get());
  auto* info = static_cast<FrameInfo*>(timestampMap_.Pop(decodedImage.timestamp()));
  if (info == nullptr) return -1;
  if (timing_ != nullptr) timing_->StopDecodeTimer(decodedImage.timestamp(), info->decodeStartTimeMs, clock_->NowMs());
  if (receiveCallback_ != nullptr) {
    // The codec gets the previous picture's buffers back for its next one.
    frame_.SwapFrame(decodedImage);
    // Must follow the swap, since only then does frame_ hold the new picture.
    frame_.set_render_time_ms(info->renderTimeMs);
    const int32_t ret = receiveCallback_->FrameToRender(frame_);
    if (ret < 0) Trace::Write(kTraceDebug, kTraceVideoCoding, -1, "Render callback returned error: %d", ret);
  }
  return 0;
}

int32_t DecodedFrameCallback::ReceivedDecodedReferenceFrame(uint64_t pictureId) {
  ScopedLock guard(lock_.get());
  if (receiveCallback_ == nullptr) return -1;
  return receiveCallback_->ReceivedDecodedReferenceFrame(pictureId);
}

int32_t DecodedFrameCallback::ReceivedDecodedFrame(uint64_t pictureId) {
  lastReceivedPictureId_ = pictureId;
  return 0;
}

GenericDecoder::GenericDecoder(VideoDecoder* codec, int32_t id, bool isExternal)
    : id_(id), codec_(codec), isExternal_(isExternal) {}

// ownedCodec_ is declared before codec_ and so initialised first; reversing the declarations would
// make get() read an unconstructed pointer.
GenericDecoder::GenericDecoder(std::unique_ptr<VideoDecoder> codec, int32_t id, bool isExternal)
    : id_(id), ownedCodec_(std::move(codec)), codec_(ownedCodec_.get()), isExternal_(isExternal) {}

int32_t GenericDecoder::InitDecode(const VideoCodec* settings, int32_t numberOfCores, bool requireKeyFrame) {
  requireKeyFrame_ = requireKeyFrame;
  keyFrameDecoded_ = false;
  // Null settings keep the codec type of an earlier call.
  if (settings != nullptr) codecType_ = settings->codecType;
  return codec_->InitDecode(settings, numberOfCores);
}

int32_t GenericDecoder::Decode(const EncodedFrame& frame, int64_t nowMs) {
  const bool keyOrGolden = frame.frameType == kKeyFrame || frame.frameType == kGoldenFrame;
  // A refused frame uses no slot and leaves no record.
  if (requireKeyFrame_ && !keyFrameDecoded_ && !keyOrGolden) return kVideoCodecNeedKeyFrame;

  FrameInfo& info = frameInfos_[nextFrameInfoIdx_];
  info.decodeStartTimeMs = nowMs;
  info.renderTimeMs = frame.renderTimeMs;
  // Mapped before the codec runs, so that a picture delivered before its Decode returns finds its
  // record.
  if (callback_ != nullptr) callback_->Map(frame.timestamp, &info);
  Trace::Write(kTraceDebug, kTraceVideoCoding, id_ << 16, "Decoding timestamp %u", frame.timestamp);
  // The slots are reused in turn, as many as the map is created for; the eleventh frame overwrites
  // the first one's times.
  nextFrameInfoIdx_ = (nextFrameInfoIdx_ + 1) % kFrameInfos;

  const int32_t ret =
      codec_->Decode(frame, frame.missingFrame, &frame.fragmentation, &frame.codecSpecificInfo, frame.renderTimeMs);
  if (ret < 0) {
    Trace::Write(kTraceError, kTraceVideoCoding, id_ << 16, "Decoder error: %d\n", ret);
    // An error also returns before the key frame flag is set, so after a failed first key frame
    // delta frames are still refused when a key frame is required.
    if (callback_ != nullptr) callback_->Pop(frame.timestamp);
    return ret;
  }
  if ((ret == kVideoCodecNoOutput || ret == kVideoCodecRequestSli) && callback_ != nullptr)
    callback_->Pop(frame.timestamp);  // no picture will come for it
  // The flag records that a key frame has been decoded since the last
  // InitDecode, Release or Reset; a later delta frame does not clear it.
  if (keyOrGolden) keyFrameDecoded_ = true;
  return ret;
}

int32_t GenericDecoder::Release() {
  // requireKeyFrame_ keeps its value, so a decoder set up with it waits for a key or golden frame
  // again.
  keyFrameDecoded_ = false;
  return codec_->Release();
}

int32_t GenericDecoder::Reset() {
  keyFrameDecoded_ = false;
  return codec_->Reset();
}

int32_t GenericDecoder::RegisterDecodeCompleteCallback(DecodedFrameCallback* callback) {
  callback_ = callback;
  return codec_->RegisterDecodeCompleteCallback(callback);
}

int32_t GenericDecoder::SetCodecConfigParameters(const uint8_t* buffer, int32_t size) {
  return codec_->SetCodecConfigParameters(buffer, size);
}

}  // namespace vox
