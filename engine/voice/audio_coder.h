// The coding module of one file player or recorder: decodes a file's
// packets into 10 ms frames and encodes 10 ms frames into a caller's buffer.
#pragma once
#include <cstdint>

#include "engine/coding/audio_coding_module.h"
#include "engine/voice/audio_frame.h"
#include "engine/voice/codec_inst.h"

namespace vox {

class AudioCoder : public AudioPacketizationCallback {
 public:
  explicit AudioCoder(uint32_t instanceId);
  ~AudioCoder() override;
  AudioCoder(const AudioCoder&) = delete;
  AudioCoder& operator=(const AudioCoder&) = delete;

  // False when the coding module could not be made.
  bool Valid() const { return acm_ != nullptr; }
  int32_t SetEncodeCodec(const CodecInst& codecInst);
  int32_t SetDecodeCodec(const CodecInst& codecInst);
  // Gives a packet (length above 0) to the decoder, then takes 10 ms of
  // decoded audio at the given rate.
  int32_t Decode(AudioFrame& decodedAudio, uint32_t sampFreqHz, const int8_t* incomingPayload,
                 uint32_t payloadLength);
  // Encodes one frame; encodedLengthInBytes is 0 while the encoder gathers
  // a packet. The buffer has room for capacity bytes: a longer payload is
  // refused.
  int32_t Encode(const AudioFrame& audio, int8_t* encodedData, uint32_t capacity, uint32_t& encodedLengthInBytes);

  // AudioPacketizationCallback
  int32_t SendData(int32_t frameType, uint8_t payloadType, uint32_t timeStamp, const uint8_t* payloadData,
                   uint16_t payloadSize, const FragmentationHeader* fragmentation) override;

 private:
  AudioCodingModule* acm_;
  CodecInst receiveCodec_{};
  uint32_t encodeTimestamp_ = 0;
  uint32_t decodeTimestamp_ = 0;
  int8_t* encodedData_ = nullptr;
  uint32_t encodedCapacity_ = 0;
  uint32_t encodedLengthInBytes_ = 0;
  bool encodeOverflow_ = false;
  // Scratch copy of the frame being encoded, kept off the stack.
  AudioFrame encodeFrame_;
};

}  // namespace vox
