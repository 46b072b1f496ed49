// The two per-frame steering schemes of the VP8 encoder: fixed temporal
// layer patterns, and reference picture selection driven by the receiver's
// feedback (RPSI and SLI).
#pragma once
#include <cstdint>

#include "engine/video/encoded_frame.h"

struct vpx_codec_enc_cfg;

namespace vox {

// libvpx encode flags of one temporal pattern entry (0 for an unknown one).
int32_t TemporalPatternFlags(int32_t entry);

class TemporalLayers {
 public:
  // tl0PicIdx starts at `initialTl0PicIdx` (random in the encoder).
  TemporalLayers(int32_t numberOfLayers, uint8_t initialTl0PicIdx);

  // Sets the layer rates for a target of `bitrateKbit`; false for more than
  // four layers (the configuration is left as it was).
  bool ConfigureBitrates(uint32_t bitrateKbit, vpx_codec_enc_cfg* cfg);
  // The encode flags of the next frame.
  int32_t EncodeFlags();
  // The pattern entry that the last EncodeFlags used.
  int32_t CurrentPatternEntry() const;
  void PopulateCodecSpecific(bool baseLayerSync, CodecSpecificInfoVP8* info, uint32_t timestamp);

 private:
  int32_t numberOfLayers_;
  int32_t temporalIdsLength_ = 0;
  int32_t temporalIds_[8] = {};
  int32_t temporalPatternLength_ = 0;
  int32_t temporalPattern_[16] = {};
  uint8_t tl0PicIdx_;
  uint8_t patternIdx_ = 255;
  uint32_t lastTimestamp_ = 0;
  bool lastBaseLayerSync_ = false;
};

// Times are RTP 90 kHz ticks.
class ReferencePictureSelection {
 public:
  ReferencePictureSelection() { Init(); }
  void Init();
  void ReceivedRpsi(int32_t pictureId);
  bool ReceivedSli(uint32_t nowTs);
  void EncodedKeyFrame(int32_t pictureId);
  void SetRtt(int32_t rttMs);
  int32_t EncodeFlags(int32_t pictureId, bool sendRefresh, uint32_t nowTs);

 private:
  double rttConfidence_ = 1.33;
  bool updateGoldenNext_ = true;
  bool establishedGolden_ = false;
  bool receivedAck_ = false;
  int32_t lastSentRefPictureId_ = 0;
  uint32_t lastSentRefUpdateTime_ = 0;
  int32_t establishedRefPictureId_ = 0;
  uint32_t lastRefreshTime_ = 0;
  uint32_t rtt_ = 0;
};

}  // namespace vox
