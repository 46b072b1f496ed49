// The codec database of the video coding module: the send settings and the
// one encoder made from them, the receive codecs registered by payload
// type, the decoder in use, and any encoder or decoders a client supplies.
// It knows the two built-in codecs, VP8 and raw I420, and their default
// settings. No lock of its own: the module calls it under its send or
// receive lock.
#pragma once
#include <cstdint>
#include <map>
#include <memory>

#include "engine/video/generic_decoder.h"
#include "engine/video/generic_encoder.h"

namespace vox {

class VideoCodecDatabase {
 public:
  static constexpr int32_t kNumberOfCodecs = 2;
  static constexpr int32_t kDefaultPayloadSize = 1440;

  explicit VideoCodecDatabase(int32_t id = 0);
  ~VideoCodecDatabase();
  VideoCodecDatabase(const VideoCodecDatabase&) = delete;
  VideoCodecDatabase& operator=(const VideoCodecDatabase&) = delete;

  // Default settings of built-in codec listId (0 VP8, 1 I420); false for a
  // null record or another listId.
  static bool Codec(uint8_t listId, VideoCodec* out);

  void SetId(int32_t id) { id_ = id; }

  // ---- send side ----
  // Checks and stores the settings (the encoder is not touched).
  bool SetSendCodec(const VideoCodec* codec, int32_t numberOfCores, int32_t maxPayloadSize);
  bool SendCodec(VideoCodec* out) const;
  VideoCodecType SendCodecType() const;
  void RegisterExternalEncoder(VideoEncoder* encoder, uint8_t payloadType, bool internalSource);
  bool DeregisterExternalEncoder(uint8_t payloadType, bool* wasSendCodec);
  // A new encoder for the settings, initialised and given the callback; the
  // database owns it. Null when it cannot be made or initialised.
  GenericEncoder* GetEncoder(const VideoCodec* codec, EncodedFrameCallback* callback);
  bool SetPeriodicKeyFrames(bool enable);
  void ResetSender();

  // ---- receive side ----
  bool RegisterReceiveCodec(const VideoCodec* codec, int32_t numberOfCores, bool requireKeyFrame);
  bool DeregisterReceiveCodec(uint8_t payloadType);
  bool RegisterExternalDecoder(VideoDecoder* decoder, uint8_t payloadType, bool internalRenderTiming);
  bool DeregisterExternalDecoder(uint8_t payloadType);
  bool ReceiveCodec(VideoCodec* out) const;
  VideoCodecType ReceiveCodecType() const;
  bool DecoderRegistered() const { return !decoderMap_.empty(); }
  // The decoder for frames of payloadType, made on a change of payload type;
  // the database owns it. Payload type 0 keeps the current one.
  GenericDecoder* GetDecoder(uint8_t payloadType, DecodedFrameCallback* callback);
  // A new wrapper around a copy of the current decoder's codec, or null;
  // the caller gives it back through ReleaseDecoder.
  GenericDecoder* CreateDecoderCopy() const;
  // Makes a copy of other's codec the current decoder; null (nothing
  // changed) when the codec cannot copy itself.
  GenericDecoder* CopyDecoder(const GenericDecoder& other);
  void ReleaseDecoder(GenericDecoder* decoder) const;
  bool SupportsRenderScheduling() const;
  void ResetReceiver();

  // The current encoder and decoder (null when there is none).
  GenericEncoder* CurrentEncoder() const { return encoder_.get(); }
  GenericDecoder* CurrentDecoder() const { return decoder_; }

 private:
  struct DecoderItem {
    VideoCodec settings;
    int32_t numberOfCores = 0;
    bool requireKeyFrame = false;
  };
  struct ExternalDecoderItem {
    uint8_t payloadType = 0;
    VideoDecoder* decoder = nullptr;  // not owned
    bool internalRenderTiming = false;
  };

  void DeleteEncoder();
  GenericDecoder* CreateAndInitDecoder(uint8_t payloadType, VideoCodec* newCodec, bool* external) const;
  int32_t TraceId() const { return id_ << 16; }

  int32_t id_;
  int32_t numberOfCores_ = 0;
  int32_t maxPayloadSize_ = kDefaultPayloadSize;
  bool periodicKeyFrames_ = false;
  bool currentEncIsExternal_ = false;
  VideoCodec sendCodec_;
  VideoCodec receiveCodec_;
  uint8_t externalPayloadType_ = 0;
  VideoEncoder* externalEncoder_ = nullptr;
  bool internalSource_ = false;
  std::unique_ptr<VideoEncoder> builtinEncoder_;  // the codec the encoder wraps, when built in
  std::unique_ptr<GenericEncoder> encoder_;
  GenericDecoder* decoder_ = nullptr;
  bool currentDecIsExternal_ = false;
  std::map<uint8_t, DecoderItem> decoderMap_;
  std::map<uint8_t, ExternalDecoderItem> externalDecoderMap_;
};

}  // namespace vox
