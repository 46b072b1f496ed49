// Codec database: lookups, validation codes and messages, mirror ids, the
// wrapper factory and the module's static codec queries.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <typeinfo>

#include "engine/coding/acm_codec_db.h"
#include "engine/coding/acm_codecs.h"
#include "engine/coding/acm_g729.h"
#include "tests/engine/voice/trace_capture.h"

namespace vox {
namespace {

// Gives hand-made codec descriptions to the codec database and the module's static queries, and
// pins the row numbers, error codes, messages and wrapper types that come back. Make builds each
// description from zeroed memory and copies at most one byte less than the name field holds, so
// the name stays terminated. A row number is the codec's identity throughout; the mirror id is the
// row whose wrapper serves it, so both iSAC rows lead to row 0. Inserting or moving a row
// therefore changes expectations in nearly every test here.
CodecInst Make(const char* name, int freq, int pacsize, int channels, int rate, int pltype = 100) {
  CodecInst c{};
  c.pltype = pltype;
  std::strncpy(c.plname, name, sizeof(c.plname) - 1);
  c.plfreq = freq;
  c.pacsize = pacsize;
  c.channels = channels;
  c.rate = rate;
  return c;
}

TEST(AcmCodecDb, RowsAndTerminator) {
  EXPECT_EQ(AudioCodingModule::NumberOfCodecs(), 23);
  CodecInst c;
  ASSERT_EQ(AudioCodingModule::Codec(22, c), 0);
  EXPECT_STREQ(c.plname, "red");
  EXPECT_EQ(c.pltype, 127);
  // Row 23 is the terminator: it can be read in the raw table below, but the query refuses it like
  // an index below zero.
  EXPECT_EQ(AudioCodingModule::Codec(23, c), -1);
  EXPECT_EQ(ACMCodecDB::Codec(-1, &c), -1);
  const CodecInst* db = ACMCodecDB::Database();
  EXPECT_STREQ(db[23].plname, "Null");
  EXPECT_EQ(db[23].pltype, -1);
  EXPECT_EQ(db[23].rate, -1);
  EXPECT_EQ(db[24].pltype, 0);
  // Linear PCM takes the first six dynamic payload types.
  const int l16[6] = {105, 107, 108, 109, 111, 112};
  // L16 holds rows 2 to 7, the mono rates first and then the stereo ones.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(db[2 + i].pltype, l16[i]);
  // Indexed by row, so the ids are not in order: PCMU in row 8 has decoder 1, Opus in row 16 has
  // 33, and the four comfort noise rows 17 to 20 share 19.
  const int32_t decoders[23] = {6, 7, 8, 9, 10, 12, 13, 14, 1, 2, 3, 4, 5, 15, 16, 21, 33, 19, 19, 19, 19, 18, 17};
  for (int i = 0; i < 23; ++i) EXPECT_EQ(ACMCodecDB::JbufDecoders()[i], decoders[i]) << i;
  EXPECT_EQ(ACMCodecDB::CodecFreq(16), 48000);
  EXPECT_EQ(ACMCodecDB::CodecFreq(23), -1);
  EXPECT_EQ(ACMCodecDB::BasicCodingBlock(18), 480);
  // Zero is a valid answer for a row that has no basic block, which keeps it apart from the -1 for
  // a bad index.
  EXPECT_EQ(ACMCodecDB::BasicCodingBlock(8), 0);
  EXPECT_EQ(ACMCodecDB::BasicCodingBlock(-5), -1);
  EXPECT_EQ(ACMCodecDB::MirrorID(1), 0);
  EXPECT_EQ(ACMCodecDB::MirrorID(13), 13);
}

TEST(AcmCodecDb, CodecIdLookups) {
  struct Case { const char* name; int freq; int channels; int expected; };
  // Names match in either case and a frequency of -1 matches any rate, so "isac" finds row 0
  // first. Channels count as well: PCMU with two channels is row 10, and Opus has no stereo row to
  // find.
  const Case cases[] = {
      {"isac", -1, 1, 0}, {"ISAC", 32000, 1, 1}, {"L16", 8000, 2, 5}, {"opus", 48000, 2, -1},
      {"G722", 8000, 1, -1}, {"pcmu", 8000, 2, 10}, {"CN", 48000, 1, 20}, {"nothing", -1, 1, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(ACMCodecDB::CodecId(c.name, c.freq, c.channels), c.expected) << c.name;
}

TEST(AcmCodecDb, CodecNumberCases) {
  struct Case { CodecInst codec; int expected; int mirror; };
  // The codes tell which check failed: -10 for no matching row, -30 for the payload type, -40 for
  // the packet size and -50 for the rate. The mirror id is written before the rate is judged, so a
  // -50 still delivers it, while the other failures leave it alone. Comfort noise accepts a packet
  // size of 7 and a rate of 12345.
  const Case cases[] = {
      {Make("G722", 8000, 320, 1, 64000), -10, -99},
      {Make("ISAC", 32000, 480, 1, -1), -40, -99},
      {Make("ISAC", 32000, 960, 1, -1), 1, 0},
      {Make("isac", 16000, 480, 1, 9999), -50, 0},
      {Make("ILBC", 8000, 240, 1, 15200), -50, 12},
      {Make("ILBC", 8000, 160, 1, 15200), 12, 12},
      {Make("PCMU", 8000, 160, 1, 56000), -50, 8},
      {Make("PCMU", 8000, 170, 1, 64000), -40, -99},
      {Make("CN", 16000, 7, 1, 12345), 18, 18},
      {Make("opus", 48000, 960, 1, 510000), 16, 16},
      {Make("opus", 48000, 960, 1, 5999), -50, 16},
      {Make("PCMA", 8000, 160, 1, 64000, 128), -30, -99},
      {Make("PCMA", 8000, 160, 1, 64000, -1), -30, -99},
      {Make("red", 8000, 0, 1, 0), 22, 22},
  };
  for (const Case& c : cases) {
    // Reset for each case to a number that is no mirror id, so that an untouched output shows.
    int mirror = -99;
    EXPECT_EQ(ACMCodecDB::CodecNumber(c.codec, &mirror, nullptr, 0), c.expected) << c.codec.plname;
    EXPECT_EQ(mirror, c.mirror) << c.codec.plname << " " << c.expected;
  }
}

TEST(AcmCodecDb, MessagesAreCutIntoTheBuffer) {
  int mirror = 0;
  char buf[500];
  EXPECT_EQ(ACMCodecDB::CodecNumber(Make("PCMU", 8000, 160, 1, 56000), &mirror, buf, sizeof(buf)), -50);
  EXPECT_STREQ(buf, "Call to ACMCodecDB::CodecNumber failed, rate=56000 is not a valid rate for PCMU");
  EXPECT_EQ(ACMCodecDB::CodecNumber(Make("PCMU", 8000, 160, 1, 64000, 200), &mirror, buf, sizeof(buf)), -30);
  EXPECT_STREQ(buf, "Call to ACMCodecDB::CodecNumber failed, payload number 200 is out of range for PCMU");
  EXPECT_EQ(ACMCodecDB::CodecNumber(Make("G722", 16000, 100, 1, 64000), &mirror, buf, sizeof(buf)), -40);
  EXPECT_STREQ(buf, "Call to ACMCodecDB::CodecNumber failed, Packet size is out of range for G722");
  EXPECT_EQ(ACMCodecDB::CodecNumber(Make("xyz", 8000, 160, 1, 0), &mirror, buf, sizeof(buf)), -10);
  EXPECT_STREQ(buf, "Call to ACMCodecDB::CodecNumber failed, Codec not found");
  // A short buffer gets the first maxMessageLength - 1 characters and a NUL;
  // the byte after it is untouched.
  char small[12];
  std::memset(small, 'x', sizeof(small));
  // A length of 11 leaves room for ten characters and the NUL at index 10, one byte short of the
  // real array, so index 11 shows a write past the limit.
  ACMCodecDB::CodecNumber(Make("xyz", 8000, 160, 1, 0), &mirror, small, 11);
  EXPECT_STREQ(small, "Call to AC");
  EXPECT_EQ(small[11], 'x');
  // A name without its terminating NUL is read within its field only.
  CodecInst unterminated = Make("PCMU", 8000, 160, 1, 1);
  std::memset(unterminated.plname, 'A', sizeof(unterminated.plname));
  EXPECT_EQ(ACMCodecDB::CodecNumber(unterminated, &mirror, buf, sizeof(buf)), -10);
}

TEST(AcmCodecDb, ReceiverNumberAndPayloadTypes) {
  int mirror = -1;
  // The receiver lookup goes by name, frequency and channels. The packet size and rate of 1 given
  // here would be refused by CodecNumber.
  EXPECT_EQ(ACMCodecDB::ReceiverCodecNumber(Make("isac", 32000, 1, 1, 1), &mirror), 1);
  EXPECT_EQ(mirror, 0);
  EXPECT_EQ(ACMCodecDB::ReceiverCodecNumber(Make("G729", 8000, 1, 1, 1), &mirror), 15);
  EXPECT_EQ(mirror, 15);
  EXPECT_TRUE(ACMCodecDB::ValidPayloadType(0));
  EXPECT_TRUE(ACMCodecDB::ValidPayloadType(127));
  // RTP carries the payload type in seven bits, hence the limit of 127.
  EXPECT_FALSE(ACMCodecDB::ValidPayloadType(128));
  EXPECT_FALSE(ACMCodecDB::ValidPayloadType(-1));
}

TEST(AcmCodecDb, CodecByNameAndValidity) {
  CodecInst c = Make("junk", 1, 2, 2, 4);
  EXPECT_EQ(AudioCodingModule::CodecByName("G729", c, 8000, 1), 0);
  EXPECT_EQ(c.pltype, 18);
  EXPECT_EQ(c.pacsize, 240);
  // Filled with junk again so that the cleared fields are seen to be written by the failed lookup.
  // The channel count of 2 is the same in the description and in the call, so it does not tell
  // which one is kept.
  c = Make("junk", 1, 2, 2, 4);
  EXPECT_EQ(AudioCodingModule::CodecByName("opus", c, 48000, 2), -1);
  EXPECT_EQ(c.pltype, -1);
  EXPECT_STREQ(c.plname, "");
  EXPECT_EQ(c.plfreq, 0);
  EXPECT_EQ(c.pacsize, 0);
  EXPECT_EQ(c.rate, 0);
  EXPECT_EQ(c.channels, 2);

  testing::ScopedTraceCapture trace;
  EXPECT_TRUE(AudioCodingModule::IsCodecValid(Make("PCMA", 8000, 240, 1, 64000, 8)));
  // 241 samples is not a whole number of 10 ms blocks of 80. The validity query returns only a
  // bool, so the reason is read from the trace.
  EXPECT_FALSE(AudioCodingModule::IsCodecValid(Make("PCMA", 8000, 241, 1, 64000, 8)));
  EXPECT_EQ(trace.Count("Packet size is out of range for PCMA"), 1);
}

TEST(AcmCodecDb, FactoryGivesTheWrapperPerRow) {
  struct Case { CodecInst codec; const std::type_info* type; int codecId; };
  // The expected id is the mirror row, so 32 kHz iSAC gives 0 and not 1. Packet size and rate may
  // be zero because the factory picks by name, frequency and channels.
  const Case cases[] = {
      {Make("ISAC", 32000, 960, 1, -1), &typeid(ACMISAC), 0},
      {Make("PCMU", 8000, 160, 1, 0), &typeid(ACMPCMU), 8},
      {Make("pcmu", 8000, 160, 2, 0), &typeid(ACMPCMU), 10},
      {Make("PCMA", 8000, 160, 1, 0), &typeid(ACMPCMA), 9},
      {Make("PCMA", 8000, 160, 2, 0), &typeid(ACMPCMA), 11},
      {Make("ILBC", 8000, 240, 1, 0), &typeid(ACMILBC), 12},
      {Make("G722", 16000, 320, 1, 0), &typeid(ACMG722), 13},
      {Make("G722", 16000, 320, 2, 0), &typeid(ACMG722), 14},
      {Make("G729", 8000, 240, 1, 0), &typeid(ACMG729), 15},
      {Make("OPUS", 48000, 960, 1, 0), &typeid(ACMOpus), 16},
      {Make("CN", 8000, 0, 1, 0), &typeid(ACMCNG), 17},
      {Make("CN", 48000, 0, 1, 0), &typeid(ACMCNG), 20},
      {Make("L16", 8000, 80, 1, 0), &typeid(ACMPCM16B), 2},
      {Make("L16", 32000, 80, 2, 0), &typeid(ACMPCM16B), 7},
      {Make("telephone-event", 8000, 0, 1, 0), &typeid(ACMDTMFPlayout), 21},
      {Make("RED", 8000, 0, 1, 0), &typeid(ACMRED), 22},
  };
  for (const Case& c : cases) {
    std::unique_ptr<ACMGenericCodec> w(ACMCodecDB::CreateCodecInstance(c.codec));
    ASSERT_NE(w, nullptr) << c.codec.plname;
    // typeid needs the object itself to report the derived class; applied to a pointer it would
    // give only the declared base type.
    const ACMGenericCodec& made = *w;
    EXPECT_EQ(typeid(made), *c.type) << c.codec.plname;
    EXPECT_EQ(w->CodecId(), c.codecId) << c.codec.plname;
    EXPECT_EQ(w->NewInstance(), nullptr);
    EXPECT_FALSE(w->SharesStereoDecoder());
  }
  for (const char* name : {"AMR", "AMR-WB", "CELT", "G7221", "G7291", "speex", "other"})
    EXPECT_EQ(ACMCodecDB::CreateCodecInstance(Make(name, 8000, 160, 1, 0)), nullptr) << name;
  EXPECT_EQ(ACMCodecDB::CreateCodecInstance(Make("CN", 22050, 0, 1, 0)), nullptr);
  EXPECT_EQ(ACMCodecDB::CreateCodecInstance(Make("L16", 48000, 0, 1, 0)), nullptr);
}

}  // namespace
}  // namespace vox
