// The fixed catalogue of codecs the audio coding module sends and receives:
// default parameters per row, packet-size and rate rules, the jitter buffer's
// decoder id per row, and the factory of codec wrappers. Read-only after
// start-up; every operation may run on any thread.
#pragma once
#include <cstdint>

#include "engine/coding/audio_coding_module.h"
#include "engine/voice/codec_inst.h"

namespace vox {

class ACMGenericCodec;

class ACMCodecDB {
 public:
  static constexpr int kNumCodecs = 23;
  static constexpr int kMaxNumCodecs = 50;
  static constexpr int kMaxNumPacketSize = 6;

  // Row indices.
  enum {
    kISAC = 0, kISACSWB = 1,
    kPCM16B = 2, kPCM16Bwb = 3, kPCM16Bswb32kHz = 4,
    kPCM16B_2ch = 5, kPCM16Bwb_2ch = 6, kPCM16Bswb32kHz_2ch = 7,
    kPCMU = 8, kPCMA = 9, kPCMU_2ch = 10, kPCMA_2ch = 11,
    kILBC = 12, kG722 = 13, kG722_2ch = 14, kG729 = 15, kOpus = 16,
    kCNNB = 17, kCNWB = 18, kCNSWB = 19, kCNFB = 20,
    kAVT = 21, kRED = 22,
  };

  struct CodecSettings {
    int32_t packetSizeCount;
    int32_t packetSizes[kMaxNumPacketSize];
    int32_t codingBlock;
    int32_t maxChannels;
  };

  // Copy of row 0..22; 0, or -1 for any other index.
  static int Codec(int index, CodecInst* out);
  // First row whose name matches ignoring case, whose rate matches (any rate
  // for frequency -1) and whose channel count matches; -1 when none.
  static int CodecId(const char* name, int frequency, int channels);
  // Validates a send codec: the row index, or -10 (not found), -30 (payload
  // type), -40 (packet size), -50 (rate). On a negative result the message is
  // cut into errorMessage (maxMessageLength bytes, always NUL-terminated).
  static int CodecNumber(const CodecInst& codec, int* mirrorId, char* errorMessage, int maxMessageLength);
  static int CodecNumber(const CodecInst& codec, int* mirrorId);
  // Row lookup for a receive codec, without checks; the mirror id is 0 for
  // "ISAC", else the row.
  static int ReceiverCodecNumber(const CodecInst& codec, int* mirrorId);
  static int CodecFreq(int index);
  static int BasicCodingBlock(int index);
  static const int32_t* JbufDecoders();
  static int MirrorID(int index);
  static bool ValidPayloadType(int payloadType);
  // A new wrapper for the codec (owned by the caller), or null.
  static ACMGenericCodec* CreateCodecInstance(const CodecInst& codec);

  // The tables (rows 0..49, rows 0..22 valid).
  static const CodecInst* Database();
  static const CodecSettings* Settings();
};

}  // namespace vox
