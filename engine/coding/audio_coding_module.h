// The audio coding module of one voice channel: 10 ms frames of PCM in,
// encoded packets out through the packetisation callback; received payloads
// in, 10 ms of decoded audio out for playout. Passive: it runs on the
// threads of its callers and on the process thread (as a Module).
#pragma once
#include <cstdint>

#include "engine/voice/codec_inst.h"
#include "engine/voice/module.h"

namespace vox {

class AudioFrame;
class FragmentationHeader;
struct ACMNetworkStatistics;
struct RTPHeader;

// Implemented by the voice channel: takes every encoded payload.
class AudioPacketizationCallback {
 public:
  virtual ~AudioPacketizationCallback() = default;
  // frameType: 0 empty, 1 audio speech, 2 audio comfort noise. fragmentation
  // describes the two blocks of a RED packet, null otherwise. The module
  // ignores the result.
  virtual int32_t SendData(int32_t frameType, uint8_t payloadType, uint32_t timestamp, const uint8_t* payloadData,
                           uint16_t payloadSize, const FragmentationHeader* fragmentation) = 0;
};

// Implemented by the voice channel: told the encoding type (0..6) of every
// payload handed to the packetisation callback. The result is ignored.
class VadCallback {
 public:
  virtual ~VadCallback() = default;
  virtual int32_t InFrameType(int16_t frameType) = 0;
};

class AudioCodingModule : public Module {
 public:
  // A new module, or null when memory runs out.
  static AudioCodingModule* Create(int32_t id);
  // Deletes the module; null is ignored.
  static void Destroy(AudioCodingModule* module);

  // The codec catalogue.
  static uint8_t NumberOfCodecs();
  static int32_t Codec(uint8_t index, CodecInst& out);
  static int32_t CodecByName(const char* name, CodecInst& out, int samplingFreqHz, int channels);
  static bool IsCodecValid(const CodecInst& codec);

  // Module: ChangeUniqueId, TimeUntilNextProcess, Process.
  ~AudioCodingModule() override = default;

  // --- Send side ---
  virtual int32_t InitializeSender() = 0;
  virtual int32_t ResetEncoder() = 0;
  virtual int32_t RegisterSendCodec(const CodecInst& codec) = 0;
  virtual int32_t SendCodec(CodecInst& codec) = 0;
  virtual int32_t SendFrequency() = 0;
  // The send codec's rate and channel count without taking the module's
  // lock (for per-block checks); -1 when no send codec is registered.
  virtual int32_t SendFormat(int32_t& frequencyHz, int32_t& channels) = 0;
  virtual int32_t SendBitrate() = 0;
  virtual int32_t SetReceivedEstimatedBandwidth(int32_t bps) = 0;
  virtual int32_t RegisterTransportCallback(AudioPacketizationCallback* callback) = 0;
  // 0, minus the values dropped on overflow, or -1.
  virtual int32_t Add10MsData(const AudioFrame& frame) = 0;
  virtual int32_t SetFECStatus(bool enable) = 0;
  virtual bool FECStatus() = 0;
  virtual int32_t SetVAD(bool enableDtx, bool enableVad, int mode) = 0;
  virtual int32_t VAD(bool& dtxEnabled, bool& vadEnabled, int& mode) = 0;
  virtual int32_t ReplaceInternalDTXWithVox(bool replace) = 0;
  virtual int32_t IsInternalDTXReplacedWithVox(bool& replaced) = 0;
  virtual int32_t RegisterVADCallback(VadCallback* callback) = 0;

  // --- Receive side ---
  virtual int32_t InitializeReceiver() = 0;
  virtual int32_t ResetDecoder() = 0;
  virtual int32_t ReceiveFrequency() = 0;
  virtual int32_t PlayoutFrequency() = 0;
  virtual int32_t RegisterReceiveCodec(const CodecInst& codec) = 0;
  virtual int32_t UnregisterReceiveCodec(int16_t payloadType) = 0;
  virtual int32_t ReceiveCodec(CodecInst& codec) = 0;
  virtual int32_t IncomingPacket(const uint8_t* payload, int32_t length, const RTPHeader& header) = 0;
  // For callers without an RTP header; timestamp 0 continues the module's own.
  virtual int32_t IncomingPayload(const uint8_t* payload, int32_t length, uint8_t payloadType,
                                  uint32_t timestamp) = 0;
  virtual int32_t SetMinimumPlayoutDelay(int32_t timeMs) = 0;
  // Always -1: the module detects no tones in received audio.
  virtual int32_t RegisterToneDetectionCallback(void* callback, void* context) = 0;
  virtual int32_t SetDtmfPlayoutStatus(bool enable) = 0;
  virtual bool DtmfPlayoutStatus() = 0;
  virtual int32_t SetBackgroundNoiseMode(int mode) = 0;
  virtual int32_t BackgroundNoiseMode(int& mode) = 0;
  virtual int32_t PlayoutTimestamp(uint32_t& timestamp) = 0;
  virtual int32_t DecoderEstimatedBandwidth() = 0;
  // 0 voice, 1 fax, 2 streaming.
  virtual int32_t SetPlayoutMode(int mode) = 0;
  virtual int32_t PlayoutMode() = 0;
  // desiredFreqHz -1 plays out at the jitter buffer's own rate.
  virtual int32_t PlayoutData10Ms(int32_t desiredFreqHz, AudioFrame& frame) = 0;
  virtual int32_t SetReceiveVADMode(int mode) = 0;
  virtual int32_t ReceiveVADMode() = 0;
  virtual int32_t SetISACMaxRate(int rateBps) = 0;
  virtual int32_t SetISACMaxPayloadSize(int bytes) = 0;
  virtual int32_t ConfigISACBandwidthEstimator(uint8_t frameSizeMs, uint16_t rateBps, bool enforceFrameSize) = 0;
  virtual int32_t NetworkStatistics(ACMNetworkStatistics& statistics) = 0;

 protected:
  AudioCodingModule() = default;
};

}  // namespace vox
