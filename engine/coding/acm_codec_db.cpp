// Codec catalogue, validation rules and wrapper factory.
#include "engine/coding/acm_codec_db.h"

#include <plat/crt.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>

#include "engine/coding/acm_codecs.h"
#include "engine/coding/acm_g729.h"
#include "engine/voice/trace.h"

namespace vox {

namespace {

// Holds the catalogue of audio codecs, checks codec settings against it and creates the matching
// wrapper objects. A row index is the common key: the codec rows, their settings and the
// jitter-buffer decoder numbers are parallel tables. CodecNumber finds the row by name, frequency
// and channels and then checks payload type, packet size and rate, giving a negative code for the
// first failure, which WriteMessage turns into text. The AudioCodingModule functions are thin
// wrappers over these lookups.
constexpr int kMessageScratch = 1000;

CodecInst Row(int32_t pltype, const char* name, int32_t freq, int32_t pacsize, int32_t channels, int32_t rate) {
  CodecInst c{};
  c.pltype = pltype;
  std::snprintf(c.plname, sizeof(c.plname), "%s", name);
  c.plfreq = freq;
  c.pacsize = pacsize;
  c.channels = channels;
  c.rate = rate;
  return c;
}

// Entry i of settings describes row i of db, so a row added or moved in one must be added or moved
// in the other.
struct Tables {
  std::array<CodecInst, ACMCodecDB::kMaxNumCodecs> db{};
  std::array<ACMCodecDB::CodecSettings, ACMCodecDB::kMaxNumCodecs> settings{};
};

// Rows 0 and 1 are fixed; the rest are filled once here. The linear-PCM rows
// take their payload types from the front of the dynamic list.
const Tables& TheTables() {
  static const Tables tables = [] {
    Tables t;
    static const int32_t kDynamicPayloadTypes[] = {105, 107, 108, 109, 111, 112};
    // Rows 2 to 7 take 105, 107, 108, 109, 111 and 112 in that order and use up the list;
    // reordering them changes their payload types, and one more dyn++ would read past its end.
    int dyn = 0;
    t.db[0] = Row(103, "ISAC", 16000, 480, 1, 32000);
    t.db[1] = Row(104, "ISAC", 32000, 960, 1, 56000);
    t.db[2] = Row(kDynamicPayloadTypes[dyn++], "L16", 8000, 80, 1, 128000);
    t.db[3] = Row(kDynamicPayloadTypes[dyn++], "L16", 16000, 160, 1, 256000);
    t.db[4] = Row(kDynamicPayloadTypes[dyn++], "L16", 32000, 320, 1, 512000);
    t.db[5] = Row(kDynamicPayloadTypes[dyn++], "L16", 8000, 80, 2, 128000);
    t.db[6] = Row(kDynamicPayloadTypes[dyn++], "L16", 16000, 160, 2, 256000);
    t.db[7] = Row(kDynamicPayloadTypes[dyn++], "L16", 32000, 320, 2, 512000);
    t.db[8] = Row(0, "PCMU", 8000, 160, 1, 64000);
    t.db[9] = Row(8, "PCMA", 8000, 160, 1, 64000);
    t.db[10] = Row(110, "PCMU", 8000, 160, 2, 64000);
    t.db[11] = Row(118, "PCMA", 8000, 160, 2, 64000);
    t.db[12] = Row(102, "ILBC", 8000, 240, 1, 13300);
    t.db[13] = Row(9, "G722", 16000, 320, 1, 64000);
    t.db[14] = Row(119, "G722", 16000, 320, 2, 64000);
    t.db[15] = Row(18, "G729", 8000, 240, 1, 8000);
    t.db[16] = Row(120, "opus", 48000, 960, 1, 32000);
    t.db[17] = Row(13, "CN", 8000, 240, 1, 0);
    t.db[18] = Row(98, "CN", 16000, 480, 1, 0);
    t.db[19] = Row(99, "CN", 32000, 960, 1, 0);
    t.db[20] = Row(100, "CN", 48000, 1440, 1, 0);
    t.db[21] = Row(106, "telephone-event", 8000, 240, 1, 0);
    t.db[22] = Row(127, "red", 8000, 0, 1, 0);
    t.db[23] = Row(-1, "Null", -1, -1, -1, -1);

    using S = ACMCodecDB::CodecSettings;
    // The leading count must equal the number of packet sizes listed, because CodecNumber compares
    // only that many.
    const S isac16{2, {480, 960}, 0, 1}, isac32{1, {960}, 0, 1};
    const S l16nb{4, {80, 160, 240, 320}, 0, 2}, l16wb{4, {160, 320, 480, 640}, 0, 2};
    const S l16swb{2, {320, 640}, 0, 2};
    const S g711{6, {80, 160, 240, 320, 400, 480}, 0, 2};
    const S ilbc{4, {160, 240, 320, 480}, 0, 1};
    const S g722{6, {160, 320, 480, 640, 800, 960}, 0, 2};
    const S g729{6, {80, 160, 240, 320, 400, 480}, 0, 1};
    const S opus{1, {960}, 0, 2};
    // Listed in the row order of db: two ISAC, six L16, four G.711, ILBC, two G722, G729, opus,
    // four CN, telephone-event and red. The Null row gets no entry here and keeps zeros.
    t.settings = {isac16, isac32, l16nb, l16wb, l16swb, l16nb, l16wb, l16swb, g711, g711, g711, g711, ilbc,
                  g722, g722, g729, opus,
                  S{1, {240}, 240, 1}, S{1, {480}, 480, 1}, S{1, {960}, 960, 1}, S{1, {1440}, 1440, 1},
                  S{1, {240}, 240, 1}, S{1, {0}, 0, 1}};
    return t;
  }();
  return tables;
}

// One decoder number per database row, in the same order; the four CN rows share 19.
constexpr int32_t kJbufDecoders[ACMCodecDB::kNumCodecs] = {6, 7, 8, 9, 10, 12, 13, 14, 1, 2, 3, 4,
                                                            5, 15, 16, 21, 33, 19, 19, 19, 19, 18, 17};

// Ignores case, which is why the "isac" tests below match the "ISAC" rows.
bool SameName(const char* a, const char* b) { return _stricmp(a, b) == 0; }

bool IsOneOf(int32_t v, std::initializer_list<int32_t> values) {
  for (int32_t x : values)
    if (x == v) return true;
  return false;
}

// Whether the rate suits the named codec (index: its database row).
bool RateOk(const CodecInst& c, int index) {
  const char* n = c.plname;
  const int32_t r = c.rate;
  // A rate of -1 is accepted for this codec only; the other branches need a real value.
  if (SameName(n, "isac")) return r == -1 || (r >= 10000 && r <= 56000);
  // Rate and packet size depend on each other: 13300 goes with 240 or 480, and 15200 with 160 or
  // 320. A packet of 240 at 15200 therefore passes the size check in CodecNumber and fails here.
  if (SameName(n, "ilbc"))
    return (r == 13300 && (c.pacsize == 240 || c.pacsize == 480)) ||
           (r == 15200 && (c.pacsize == 160 || c.pacsize == 320));
  if (SameName(n, "amr")) return IsOneOf(r, {4750, 5150, 5900, 6700, 7400, 7950, 10200, 12200});
  if (SameName(n, "amr-wb")) return IsOneOf(r, {7000, 9000, 12000, 14000, 16000, 18000, 20000, 23000, 24000});
  if (SameName(n, "g7291")) return r >= 8000 && r <= 32000 && r % 2000 == 0;
  if (SameName(n, "opus")) return r >= 6000 && r <= 510000;
  if (SameName(n, "speex")) return r > 2000;
  if (SameName(n, "celt")) return r >= 48000 && r <= 128000;
  // Codecs not named above have a single rate, the one in their row, such as 64000 for PCMU.
  return r == TheTables().db[index].rate;
}

void WriteMessage(int code, const CodecInst& c, char* out, int maxLength) {
  // Without a buffer the message is dropped, so callers that want only the code may pass null.
  if (out == nullptr || maxLength <= 0) return;
  char text[kMessageScratch];
  switch (code) {
    case -10:
      std::snprintf(text, sizeof(text), "Call to ACMCodecDB::CodecNumber failed, Codec not found");
      break;
    case -30:
      std::snprintf(text, sizeof(text), "Call to ACMCodecDB::CodecNumber failed, payload number %d is out of range for %s",
                    c.pltype, c.plname);
      break;
    case -40:
      std::snprintf(text, sizeof(text), "Call to ACMCodecDB::CodecNumber failed, Packet size is out of range for %s",
                    c.plname);
      break;
    case -50:
      std::snprintf(text, sizeof(text), "Call to ACMCodecDB::CodecNumber failed, rate=%d is not a valid rate for %s",
                    c.rate, c.plname);
      break;
    default:
      std::snprintf(text, sizeof(text), "invalid codec parameters to be registered, ACMCodecDB::CodecNumber failed");
      break;
  }
  // The text is built in full first and then cut to the caller's length, terminator included.
  std::snprintf(out, static_cast<size_t>(maxLength), "%s", text);
}

// The name as a bounded string (a caller's record may lack its NUL).
void BoundedName(const CodecInst& c, char* out) {
  // out must have room for the whole plname field; a name that fills the field loses its last
  // character to the terminator.
  std::memcpy(out, c.plname, sizeof(c.plname));
  out[sizeof(c.plname) - 1] = '\0';
}

}  // namespace

const CodecInst* ACMCodecDB::Database() { return TheTables().db.data(); }
const ACMCodecDB::CodecSettings* ACMCodecDB::Settings() { return TheTables().settings.data(); }

int ACMCodecDB::Codec(int index, CodecInst* out) {
  // The unsigned cast turns a negative index into a huge one, so a single comparison covers both
  // ends of the range.
  if (static_cast<unsigned>(index) >= static_cast<unsigned>(kNumCodecs) || out == nullptr) return -1;
  *out = TheTables().db[index];
  return 0;
}

int ACMCodecDB::CodecId(const char* name, int frequency, int channels) {
  if (name == nullptr) return -1;
  const Tables& t = TheTables();
  for (int i = 0; i < kNumCodecs; ++i) {
    const CodecInst& c = t.db[i];
    // A frequency of -1 fits each row, and the lowest matching row wins: "L16" with -1 and 2
    // channels gives row 5, the 8000 Hz one. The channel count has no such wildcard.
    if (SameName(c.plname, name) && (frequency == -1 || c.plfreq == frequency) && c.channels == channels) return i;
  }
  return -1;
}

int ACMCodecDB::CodecNumber(const CodecInst& codec, int* mirrorId, char* errorMessage, int maxMessageLength) {
  const int result = CodecNumber(codec, mirrorId);
  if (result < 0) {
    // The message prints the name with %s, so it works on a copy whose name is sure to be
    // terminated.
    CodecInst named = codec;
    BoundedName(codec, named.plname);
    WriteMessage(result, named, errorMessage, maxMessageLength);
  }
  return result;
}

int ACMCodecDB::CodecNumber(const CodecInst& codec, int* mirrorId) {
  char name[sizeof(codec.plname)];
  BoundedName(codec, name);
  const int index = CodecId(name, codec.plfreq, codec.channels);
  if (index < 0) return -10;
  if (!ValidPayloadType(codec.pltype)) return -30;
  // Comfort noise and red are accepted without a look at packet size or rate.
  if (SameName(TheTables().db[index].plname, "CN") || SameName(TheTables().db[index].plname, "red")) {
    if (mirrorId != nullptr) *mirrorId = index;
    return index;
  }
  const CodecSettings& s = TheTables().settings[index];
  bool sizeOk = false;
  for (int i = 0; i < s.packetSizeCount; ++i)
    if (s.packetSizes[i] == codec.pacsize) sizeOk = true;
  if (!sizeOk || codec.pacsize < 1) return -40;
  // Written before the rate check, so *mirrorId is already set when -50 is returned, while -10,
  // -30 and -40 leave it untouched. Callers must go by the return value.
  if (mirrorId != nullptr) *mirrorId = index;
  CodecInst named = codec;
  std::memcpy(named.plname, name, sizeof(name));
  if (!RateOk(named, index)) return -50;
  // Both ISAC rows share one mirror id: the 32000 Hz row returns 1 but sets *mirrorId to 0.
  if (SameName(name, "isac") && mirrorId != nullptr) *mirrorId = 0;
  return index;
}

// A looser lookup than CodecNumber: payload type, packet size and rate are not checked. An unknown
// combination returns -1.
int ACMCodecDB::ReceiverCodecNumber(const CodecInst& codec, int* mirrorId) {
  char name[sizeof(codec.plname)];
  BoundedName(codec, name);
  const int index = CodecId(name, codec.plfreq, codec.channels);
  if (mirrorId != nullptr) *mirrorId = SameName(name, "ISAC") ? 0 : index;
  return index;
}

int ACMCodecDB::CodecFreq(int index) {
  if (static_cast<unsigned>(index) >= static_cast<unsigned>(kNumCodecs)) return -1;
  return TheTables().db[index].plfreq;
}

int ACMCodecDB::BasicCodingBlock(int index) {
  if (static_cast<unsigned>(index) >= static_cast<unsigned>(kNumCodecs)) return -1;
  return TheTables().settings[index].codingBlock;
}

const int32_t* ACMCodecDB::JbufDecoders() { return kJbufDecoders; }

int ACMCodecDB::MirrorID(int index) {
  if (static_cast<unsigned>(index) < static_cast<unsigned>(kNumCodecs) &&
      SameName(TheTables().db[index].plname, "isac"))
    return 0;
  // An index outside the table comes back unchanged, so the caller has to check the range.
  return index;
}

// RTP payload types have seven bits; the cast rejects negative values as well, such as the -1 of
// the Null row.
bool ACMCodecDB::ValidPayloadType(int payloadType) { return static_cast<unsigned>(payloadType) <= 127u; }

// Selects the wrapper by name and its id by channels or frequency, without running the checks of
// CodecNumber. Null means an unsupported name or frequency, or that the allocation failed, because
// new is used with nothrow.
ACMGenericCodec* ACMCodecDB::CreateCodecInstance(const CodecInst& codec) {
  char name[sizeof(codec.plname)];
  BoundedName(codec, name);
  // Only a count of exactly 1 is mono; other counts lead to the 2ch ids where a codec has them.
  const bool mono = codec.channels == 1;
  // One wrapper id serves both ISAC frequencies, in line with the shared mirror id 0.
  if (SameName(name, "ISAC")) return new (std::nothrow) ACMISAC(kISAC);
  if (SameName(name, "PCMU")) return new (std::nothrow) ACMPCMU(mono ? kPCMU : kPCMU_2ch);
  if (SameName(name, "PCMA")) return new (std::nothrow) ACMPCMA(mono ? kPCMA : kPCMA_2ch);
  if (SameName(name, "ILBC")) return new (std::nothrow) ACMILBC(kILBC);
  if (SameName(name, "G722")) return new (std::nothrow) ACMG722(mono ? kG722 : kG722_2ch);
  if (SameName(name, "G729")) return new (std::nothrow) ACMG729(kG729);
  if (SameName(name, "opus")) return new (std::nothrow) ACMOpus(kOpus);
  if (SameName(name, "CN")) {
    // Each comfort noise frequency has its own id, and other frequencies have no wrapper.
    switch (codec.plfreq) {
      case 8000: return new (std::nothrow) ACMCNG(kCNNB);
      case 16000: return new (std::nothrow) ACMCNG(kCNWB);
      case 32000: return new (std::nothrow) ACMCNG(kCNSWB);
      case 48000: return new (std::nothrow) ACMCNG(kCNFB);
      default: return nullptr;
    }
  }
  if (SameName(name, "L16")) {
    int id;
    switch (codec.plfreq) {
      case 8000: id = mono ? kPCM16B : kPCM16B_2ch; break;
      case 16000: id = mono ? kPCM16Bwb : kPCM16Bwb_2ch; break;
      case 32000: id = mono ? kPCM16Bswb32kHz : kPCM16Bswb32kHz_2ch; break;
      default: return nullptr;
    }
    return new (std::nothrow) ACMPCM16B(static_cast<int16_t>(id));
  }
  if (SameName(name, "telephone-event")) return new (std::nothrow) ACMDTMFPlayout(kAVT);
  if (SameName(name, "red")) return new (std::nothrow) ACMRED(kRED);
  return nullptr;
}

uint8_t AudioCodingModule::NumberOfCodecs() { return static_cast<uint8_t>(ACMCodecDB::kNumCodecs); }

int32_t AudioCodingModule::Codec(uint8_t index, CodecInst& out) { return ACMCodecDB::Codec(index, &out); }

int32_t AudioCodingModule::CodecByName(const char* name, CodecInst& out, int samplingFreqHz, int channels) {
  const int index = ACMCodecDB::CodecId(name, samplingFreqHz, channels);
  if (index < 0) {
    // Marks the record as unusable, since -1 is no valid payload type; out.channels keeps its old
    // value.
    out.pltype = -1;
    out.plname[0] = '\0';
    out.plfreq = 0;
    out.pacsize = 0;
    out.rate = 0;
    return -1;
  }
  ACMCodecDB::Codec(index, &out);
  return 0;
}

bool AudioCodingModule::IsCodecValid(const CodecInst& codec) {
  char message[500];
  int mirrorId = 0;
  // Each negative result fills message, so it is initialised whenever the trace below reads it;
  // longer texts are cut to 499 characters.
  if (ACMCodecDB::CodecNumber(codec, &mirrorId, message, sizeof(message)) >= 0) return true;
  // Passed through "%s" because the message may contain the caller's codec name, in which a
  // percent sign must not act as a format.
  Trace::Write(kTraceError, kTraceAudioCoding, -1, "%s", message);
  return false;
}

}  // namespace vox
