/*
 * Steers libvpx's VP8 encoder one frame at a time by choosing which reference buffers a frame may
 * read and write. With temporal layers, ConfigureBitrates fills the id and pattern tables,
 * EncodeFlags advances a shared index, and PopulateCodecSpecific reads that same index, so it must
 * follow the EncodeFlags of its frame. With receiver feedback, golden and altref take turns as
 * long-term reference: the acknowledged one stays intact while the other is rewritten until the
 * receiver confirms it.
 */
#include "engine/video/vp8_layers.h"

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>

namespace vox {

// NO_REF flags bar a buffer from prediction and NO_UPD flags keep its content. Entry 9, for
// example, predicts from last and altref and writes only golden.
int32_t TemporalPatternFlags(int32_t entry) {
  switch (entry) {
    case 0:
      return VP8_EFLAG_NO_REF_GF | VP8_EFLAG_NO_REF_ARF | VP8_EFLAG_NO_UPD_GF | VP8_EFLAG_NO_UPD_ARF;
    case 1:
      return VP8_EFLAG_NO_REF_GF | VP8_EFLAG_NO_UPD_LAST | VP8_EFLAG_NO_REF_ARF | VP8_EFLAG_NO_UPD_ARF;
    case 2:
      return VP8_EFLAG_NO_UPD_LAST | VP8_EFLAG_NO_REF_ARF | VP8_EFLAG_NO_UPD_ARF;
    case 3:
      return VP8_EFLAG_NO_REF_GF | VP8_EFLAG_NO_UPD_LAST | VP8_EFLAG_NO_REF_ARF | VP8_EFLAG_NO_UPD_GF;
    case 4:
      return VP8_EFLAG_NO_UPD_LAST | VP8_EFLAG_NO_UPD_GF;
    case 5:
      // With these flags the frame leaves no buffer or entropy state behind, so later frames do
      // not depend on it.
      return VP8_EFLAG_NO_UPD_LAST | VP8_EFLAG_NO_UPD_ENTROPY | VP8_EFLAG_NO_UPD_GF | VP8_EFLAG_NO_UPD_ARF;
    case 6:
      return VP8_EFLAG_NO_UPD_LAST | VP8_EFLAG_NO_UPD_ENTROPY | VP8_EFLAG_NO_REF_ARF | VP8_EFLAG_NO_UPD_GF |
             VP8_EFLAG_NO_UPD_ARF;
    case 7:
      return VP8_EFLAG_NO_REF_GF | VP8_EFLAG_NO_UPD_LAST | VP8_EFLAG_NO_UPD_ENTROPY | VP8_EFLAG_NO_UPD_GF |
             VP8_EFLAG_NO_UPD_ARF;
    case 8:
      return VP8_EFLAG_NO_REF_GF | VP8_EFLAG_NO_UPD_GF | VP8_EFLAG_NO_UPD_ARF;
    case 9:
      return VP8_EFLAG_NO_REF_GF | VP8_EFLAG_NO_UPD_LAST | VP8_EFLAG_NO_UPD_ARF;
    case 10:
      return VP8_EFLAG_NO_UPD_LAST | VP8_EFLAG_NO_UPD_ARF;
    case 11:
      return VP8_EFLAG_NO_REF_GF | VP8_EFLAG_NO_UPD_ARF;
    default:
      return 0;
  }
}

TemporalLayers::TemporalLayers(int32_t numberOfLayers, uint8_t initialTl0PicIdx)
    : numberOfLayers_(numberOfLayers), tl0PicIdx_(initialTl0PicIdx) {}

bool TemporalLayers::ConfigureBitrates(uint32_t bitrateKbit, vpx_codec_enc_cfg* cfg) {
  const auto scaled = [bitrateKbit](float share) {
    return static_cast<unsigned int>(static_cast<float>(bitrateKbit) * share);
  };
  switch (numberOfLayers_) {
    case 0:
    case 1:
      return true;
    case 2: {
      static const int32_t ids[] = {0, 1};
      // The pattern length is a multiple of the id length, so one index can address both tables.
      static const int32_t pattern[] = {11, 9, 8, 10, 8, 10, 8, 5};
      temporalIdsLength_ = 2;
      std::copy(std::begin(ids), std::end(ids), temporalIds_);
      temporalPatternLength_ = 8;
      std::copy(std::begin(pattern), std::end(pattern), temporalPattern_);
      cfg->ts_number_layers = 2;
      cfg->ts_periodicity = 2;
      cfg->ts_rate_decimator[0] = 2;
      cfg->ts_rate_decimator[1] = 1;
      cfg->ts_target_bitrate[0] = scaled(0.6f);
      cfg->ts_target_bitrate[1] = bitrateKbit;
      break;
    }
    case 3: {
      static const int32_t ids[] = {0, 2, 1, 2};
      static const int32_t pattern[] = {11, 7, 9, 5, 8, 5, 10, 5};
      temporalIdsLength_ = 4;
      std::copy(std::begin(ids), std::end(ids), temporalIds_);
      temporalPatternLength_ = 8;
      std::copy(std::begin(pattern), std::end(pattern), temporalPattern_);
      cfg->ts_number_layers = 3;
      cfg->ts_periodicity = 4;
      cfg->ts_rate_decimator[0] = 4;
      cfg->ts_rate_decimator[1] = 2;
      cfg->ts_rate_decimator[2] = 1;
      // Targets are cumulative: for 1000 kbit, layer 0 gets 400, layers 0 and 1 together 600, and
      // all three 1000.
      cfg->ts_target_bitrate[0] = scaled(0.4f);
      cfg->ts_target_bitrate[1] = scaled(0.6f);
      cfg->ts_target_bitrate[2] = bitrateKbit;
      break;
    }
    case 4: {
      static const int32_t ids[] = {0, 3, 2, 3, 1, 3, 2, 3};
      static const int32_t pattern[] = {0, 5, 3, 5, 1, 5, 4, 5, 0, 5, 4, 5, 2, 5, 4, 5};
      temporalIdsLength_ = 8;
      std::copy(std::begin(ids), std::end(ids), temporalIds_);
      temporalPatternLength_ = 16;
      std::copy(std::begin(pattern), std::end(pattern), temporalPattern_);
      cfg->ts_number_layers = 4;
      cfg->ts_periodicity = 8;
      cfg->ts_rate_decimator[0] = 8;
      cfg->ts_rate_decimator[1] = 4;
      cfg->ts_rate_decimator[2] = 2;
      cfg->ts_rate_decimator[3] = 1;
      cfg->ts_target_bitrate[0] = scaled(0.25f);
      cfg->ts_target_bitrate[1] = scaled(0.4f);
      cfg->ts_target_bitrate[2] = scaled(0.6f);
      cfg->ts_target_bitrate[3] = bitrateKbit;
      break;
    }
    default:
      return false;
  }
  for (int32_t i = 0; i < temporalIdsLength_; ++i) cfg->ts_layer_id[i] = static_cast<unsigned int>(temporalIds_[i]);
  return true;
}

int32_t TemporalLayers::CurrentPatternEntry() const {
  if (temporalPatternLength_ <= 0) return -1;
  return temporalPattern_[patternIdx_ % temporalPatternLength_];
}

int32_t TemporalLayers::EncodeFlags() {
  // The index starts at 255, so the first step wraps it to 0. Later wraps are seamless because 256
  // is a multiple of each table length.
  ++patternIdx_;
  const int32_t entry = CurrentPatternEntry();
  return entry < 0 ? 0 : TemporalPatternFlags(entry);
}

void TemporalLayers::PopulateCodecSpecific(bool baseLayerSync, CodecSpecificInfoVP8* info, uint32_t timestamp) {
  if (baseLayerSync) {
    info->temporalIdx = 0;
    info->layerSync = true;
  } else {
    info->temporalIdx =
        temporalIdsLength_ > 0 ? static_cast<uint8_t>(temporalIds_[patternIdx_ % temporalIdsLength_]) : 0;
    const int32_t entry = CurrentPatternEntry();
    // Entries 1, 3, 7 and 9 do not predict from golden, which can hold a higher-layer frame. With
    // three layers, indices 1 and 2 hold entries 7 and 9 and are marked; index 3 holds entry 5 and
    // is not.
    info->layerSync = entry == 1 || entry == 3 || entry == 7 || entry == 9 || (entry == 5 && numberOfLayers_ == 4);
  }
  if (lastBaseLayerSync_ && info->temporalIdx != 0) info->layerSync = true;
  // The counter moves once per base-layer timestamp, so a repeated call for one picture keeps it,
  // and higher-layer frames carry the value of the base frame before them.
  if (info->temporalIdx == 0 && timestamp != lastTimestamp_) {
    ++tl0PicIdx_;
    lastTimestamp_ = timestamp;
  }
  lastBaseLayerSync_ = baseLayerSync;
  info->tl0PicIdx = tl0PicIdx_;
}

void ReferencePictureSelection::Init() {
  updateGoldenNext_ = true;
  establishedGolden_ = false;
  receivedAck_ = false;
  lastSentRefPictureId_ = 0;
  lastSentRefUpdateTime_ = 0;
  establishedRefPictureId_ = 0;
  lastRefreshTime_ = 0;
  rtt_ = 0;
}

void ReferencePictureSelection::ReceivedRpsi(int32_t pictureId) {
  // Only the low 14 bits count, so 0x4001 matches 1. Other ids change nothing.
  if ((pictureId & 0x3FFF) != (lastSentRefPictureId_ & 0x3FFF)) return;
  receivedAck_ = true;
  // The confirmed buffer becomes the established one and the other is rewritten next, so these two
  // flags stay opposite.
  establishedGolden_ = updateGoldenNext_;
  updateGoldenNext_ = !updateGoldenNext_;
  establishedRefPictureId_ = lastSentRefPictureId_;
}

bool ReferencePictureSelection::ReceivedSli(uint32_t nowTs) {
  // Grants at most one refresh per round trip; unsigned subtraction stays right when the timestamp
  // wraps.
  if (nowTs - lastRefreshTime_ > rtt_) {
    lastRefreshTime_ = nowTs;
    return true;
  }
  return false;
}

void ReferencePictureSelection::EncodedKeyFrame(int32_t pictureId) {
  lastSentRefPictureId_ = pictureId;
  // Until the key frame is acknowledged, EncodeFlags neither honours a refresh nor starts a new
  // reference.
  receivedAck_ = false;
}

void ReferencePictureSelection::SetRtt(int32_t rttMs) { rtt_ = static_cast<uint32_t>(rttMs) * 90u; }

int32_t ReferencePictureSelection::EncodeFlags(int32_t pictureId, bool sendRefresh, uint32_t nowTs) {
  int32_t flags = 0;
  if (sendRefresh && receivedAck_) {
    flags = establishedGolden_ ? (VP8_EFLAG_NO_REF_LAST | VP8_EFLAG_NO_REF_ARF)
                               : (VP8_EFLAG_NO_REF_LAST | VP8_EFLAG_NO_REF_GF);
  }
  // At least 10 ms, otherwise 1.33 round trips: 100 ms is 9000 ticks, giving about 11970.
  const uint32_t interval = std::max<uint32_t>(900, static_cast<uint32_t>(rtt_ * rttConfidence_));
  if (receivedAck_ && nowTs - lastSentRefUpdateTime_ > interval) {
    lastSentRefUpdateTime_ = nowTs;
    lastSentRefPictureId_ = pictureId;
    // Predicts only from the established buffer and overwrites the other, which agrees with the
    // refresh flags above.
    if (updateGoldenNext_)
      flags |= VP8_EFLAG_NO_REF_LAST | VP8_EFLAG_NO_REF_GF | VP8_EFLAG_FORCE_GF | VP8_EFLAG_NO_UPD_ARF;
    else
      flags |= VP8_EFLAG_NO_REF_LAST | VP8_EFLAG_NO_REF_ARF | VP8_EFLAG_NO_UPD_GF | VP8_EFLAG_FORCE_ARF;
  } else if (establishedGolden_) {
    flags |= VP8_EFLAG_NO_REF_ARF | VP8_EFLAG_NO_UPD_GF | VP8_EFLAG_NO_UPD_ARF;
  } else {
    flags |= VP8_EFLAG_NO_REF_GF | VP8_EFLAG_NO_UPD_GF | VP8_EFLAG_NO_UPD_ARF;
  }
  return flags;
}

}  // namespace vox
