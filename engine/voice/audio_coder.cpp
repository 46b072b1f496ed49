/*
 * Wraps an AudioCodingModule as a simple encoder and decoder working in 10 ms steps. Encode lends
 * the caller's buffer to SendData, the transport callback through which the module hands over its
 * packet, and takes the buffer back before returning. Each direction keeps its own running
 * timestamp.
 */
#include "engine/voice/audio_coder.h"

#include <cstring>

namespace vox {

AudioCoder::AudioCoder(uint32_t instanceId) : acm_(AudioCodingModule::Create(static_cast<int32_t>(instanceId))) {
  if (!acm_) return;
  acm_->InitializeReceiver();
  acm_->InitializeSender();
  acm_->RegisterTransportCallback(this);
}

AudioCoder::~AudioCoder() {
  // Unhooks this object first, so the module holds no callback to it while being destroyed.
  if (acm_) acm_->RegisterTransportCallback(nullptr);
  AudioCodingModule::Destroy(acm_);
}

int32_t AudioCoder::SetEncodeCodec(const CodecInst& codecInst) {
  if (!acm_ || acm_->RegisterSendCodec(codecInst) == -1) return -1;
  return 0;
}

int32_t AudioCoder::SetDecodeCodec(const CodecInst& codecInst) {
  if (!acm_ || acm_->RegisterReceiveCodec(codecInst) == -1) return -1;
  receiveCodec_ = codecInst;
  return 0;
}

int32_t AudioCoder::Decode(AudioFrame& decodedAudio, uint32_t sampFreqHz, const int8_t* incomingPayload,
                           uint32_t payloadLength) {
  if (!acm_) return -1;
  // An empty payload inserts nothing and leaves the timestamp alone, but 10 ms of audio is still
  // requested.
  if (payloadLength > 0) {
    decodeTimestamp_ += static_cast<uint32_t>(receiveCodec_.pacsize);
    if (acm_->IncomingPayload(reinterpret_cast<const uint8_t*>(incomingPayload), static_cast<int32_t>(payloadLength),
                              static_cast<uint8_t>(receiveCodec_.pltype), decodeTimestamp_) == -1) {
      return -1;
    }
  }
  return acm_->PlayoutData10Ms(static_cast<int32_t>(sampFreqHz), decodedAudio);
}

int32_t AudioCoder::Encode(const AudioFrame& audio, int8_t* encodedData, uint32_t capacity,
                           uint32_t& encodedLengthInBytes) {
  if (!acm_) return -1;
  encodeFrame_ = audio;
  encodeFrame_.timestamp = encodeTimestamp_;
  encodeTimestamp_ += static_cast<uint32_t>(encodeFrame_.samplesPerChannel);
  encodedData_ = encodedData;
  encodedCapacity_ = capacity;
  encodedLengthInBytes_ = 0;
  encodeOverflow_ = false;
  // Success with length 0 means that no packet was delivered during this call.
  const bool failed = acm_->Add10MsData(encodeFrame_) == -1 || acm_->Process() < 0 || encodeOverflow_;
  encodedData_ = nullptr;
  encodedLengthInBytes = failed ? 0 : encodedLengthInBytes_;
  return failed ? -1 : 0;
}

int32_t AudioCoder::SendData(int32_t, uint8_t, uint32_t, const uint8_t* payloadData, uint16_t payloadSize,
                             const FragmentationHeader*) {
  // A packet outside Encode or larger than the buffer is refused, and the flag makes Encode fail
  // even if the module ignores the -1.
  if (!encodedData_ || payloadSize > encodedCapacity_) {
    encodeOverflow_ = true;
    return -1;
  }
  std::memcpy(encodedData_, payloadData, payloadSize);
  encodedLengthInBytes_ = payloadSize;
  return 0;
}

}  // namespace vox
