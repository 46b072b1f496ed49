// Received RTP payloads into the audio coding module with playout between
// them, for every receive codec the module registers (mono and stereo G.711,
// L16, G.722, G.729, Opus, with comfort noise, RED and telephone events).
// The input is a list of records: a control byte (payload type pick, CNG
// flag, playout rate), a timestamp step byte, a length byte and the payload.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/coding/acm_codec_db.h"
#include "engine/coding/audio_coding_module.h"
#include "engine/rtp/rtp_header.h"
#include "engine/voice/audio_frame.h"

namespace {

using namespace vox;

const int kRows[] = {ACMCodecDB::kPCM16B,     ACMCodecDB::kPCM16Bwb,     ACMCodecDB::kPCM16Bswb32kHz,
                     ACMCodecDB::kPCM16B_2ch, ACMCodecDB::kPCM16Bwb_2ch, ACMCodecDB::kPCM16Bswb32kHz_2ch,
                     ACMCodecDB::kPCMU,       ACMCodecDB::kPCMA,         ACMCodecDB::kPCMU_2ch,
                     ACMCodecDB::kPCMA_2ch,   ACMCodecDB::kG722,         ACMCodecDB::kG722_2ch,
                     ACMCodecDB::kG729,       ACMCodecDB::kOpus,         ACMCodecDB::kAVT};
// Payload types the records pick from: the registered ones, comfort noise,
// RED, and one nobody registered.
const uint8_t kTypes[] = {105, 107, 108, 109, 111, 112, 0, 8, 110, 118, 9, 119, 18, 120, 106, 13, 98, 99, 100, 127, 77};
const int32_t kPlayoutRates[] = {-1, 8000, 16000, 32000};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AudioCodingModule* m = AudioCodingModule::Create(0);
  if (m == nullptr) return 0;
  for (int row : kRows) {
    CodecInst c{};
    ACMCodecDB::Codec(row, &c);
    m->RegisterReceiveCodec(c);
  }
  static AudioFrame frame;
  RTPHeader h{};
  h.ssrc = 0x1234;
  size_t pos = 0;
  while (pos + 3 <= size) {
    const uint8_t control = data[pos];
    const uint8_t step = data[pos + 1];
    size_t length = data[pos + 2];
    if (control & 0x80) length *= 12;  // long payloads reach the stereo work area's bound
    pos += 3;
    if (length > size - pos) length = size - pos;
    // Exact-size copy so that reads past the payload are caught.
    std::unique_ptr<uint8_t[]> payload(new uint8_t[length > 0 ? length : 1]);
    if (length > 0) std::memcpy(payload.get(), data + pos, length);
    pos += length;
    h.payloadType = kTypes[(control & 0x1F) % (sizeof kTypes)];
    h.sequenceNumber = static_cast<uint16_t>(h.sequenceNumber + 1);
    h.timestamp += static_cast<uint32_t>(step) * 40u;
    h.type.audio.isCNG = (control & 0x20) != 0;
    h.type.audio.channel = (h.payloadType == 110 || h.payloadType == 118 || h.payloadType == 119 ||
                            (h.payloadType >= 109 && h.payloadType <= 112))
                               ? 2
                               : 1;
    m->IncomingPacket(payload.get(), static_cast<int32_t>(length), h);
    m->PlayoutData10Ms(kPlayoutRates[(control >> 6) & 1 ? (step & 3) : 0], frame);
    if (control & 0x40) m->PlayoutData10Ms(-1, frame);
  }
  AudioCodingModule::Destroy(m);
  return 0;
}
