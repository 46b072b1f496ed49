// The media file formats one at a time: WAV headers as written and read,
// raw PCM, iLBC and pre-encoded files, looping and durations.
#include <gtest/gtest.h>

#include "engine/media/media_file.h"
#include "engine/media/media_file_utility.h"
#include "engine/media/media_test_util.h"

namespace {

using media_testing::Codec;
using media_testing::Le16;
using media_testing::Le32;
using media_testing::MemoryStream;
using media_testing::PutLe16;
using media_testing::PutLe32;
using media_testing::PutText;
using media_testing::Ramp;
using media_testing::SampleBytes;
using media_testing::TraceLines;
using media_testing::WavImage;
using vox::ModuleFileUtility;

// Writes 1234 bytes of 8 kHz mu-law, where a 10 ms frame is 80 bytes. That makes 15 whole frames,
// 1200 bytes, and 34 left over; the header must count only the 1200.
TEST(MediaFormatsWav, MuLawRecordingHeaderCoversWholeFrames) {
  ModuleFileUtility utility(1);
  MemoryStream out;
  out.writable = true;
  ASSERT_EQ(0, utility.InitWavWriting(out, Codec("PCMU", 8000, 160, 1, 0)));
  std::vector<int8_t> data(1234, 0x7f);
  EXPECT_EQ(1234, utility.WriteWavData(out, data.data(), 1234));
  // The final sizes are known only once the data is written, so the header is updated afterwards,
  // over the one that InitWavWriting put down.
  ASSERT_EQ(0, utility.UpdateWavHeader(out));
  const auto& b = out.bytes();
  ASSERT_EQ(44u + 1234u, b.size());  // the bytes beyond the last frame stay
  EXPECT_EQ(0, std::memcmp(b.data(), "RIFF", 4));
  // The RIFF size leaves out its own first 8 bytes: 1200 bytes of data plus the other 36 of the
  // 44-byte header.
  EXPECT_EQ(1236u, Le32(b, 4));
  EXPECT_EQ(7, Le16(b, 20));
  EXPECT_EQ(1, Le16(b, 22));
  EXPECT_EQ(8000u, Le32(b, 24));
  EXPECT_EQ(8000u, Le32(b, 28));
  EXPECT_EQ(1, Le16(b, 32));
  EXPECT_EQ(8, Le16(b, 34));
  EXPECT_EQ(0, std::memcmp(b.data() + 36, "data", 4));
  EXPECT_EQ(1200u, Le32(b, 40));
}

// With 16-bit mono each sample takes 2 bytes, so the block alignment is 2 and the byte rate 2 x
// 16000 = 32000. The lower-case "l16" shows that the codec name is matched without regard to case.
TEST(MediaFormatsWav, LinearRecordingHeaderAndRefusedRate) {
  TraceLines traces;
  ModuleFileUtility utility(1);
  MemoryStream out;
  ASSERT_EQ(0, utility.InitWavWriting(out, Codec("l16", 16000, 320)));
  const auto& b = out.bytes();
  ASSERT_EQ(44u, b.size());
  EXPECT_EQ(1, Le16(b, 20));
  EXPECT_EQ(16000u, Le32(b, 24));
  EXPECT_EQ(32000u, Le32(b, 28));
  EXPECT_EQ(2, Le16(b, 32));
  EXPECT_EQ(16, Le16(b, 34));

  ModuleFileUtility refused(2);
  MemoryStream other;
  EXPECT_EQ(-1, refused.InitWavWriting(other, Codec("L16", 48000, 480)));
  EXPECT_EQ(1, traces.Count("codecInst identifies unsupported codec!"));
  // The refusal comes before any header byte is written, so the stream stays empty.
  EXPECT_TRUE(other.bytes().empty());
  // A codec the file codec table knows but a WAV file cannot hold.
  EXPECT_EQ(-1, refused.InitWavWriting(other, Codec("G722", 16000, 320)));
  // Neither of the two expected texts contains the other, so each count of one belongs to its own
  // refusal.
  EXPECT_EQ(1, traces.Count("codecInst identifies unsupported codec for WAV file!"));
}

// The file holds 530 samples: three blocks of 160 and 50 more. The fourth read finds less than a
// block, hands out none of it and returns 0.
TEST(MediaFormatsWav, ReadsMonoBlocksAndDropsTheShortTail) {
  const auto samples = Ramp(160 * 3 + 50);
  MemoryStream in(WavImage(1, 1, 16000, 16, SampleBytes(samples)));
  ModuleFileUtility utility(1);
  ASSERT_EQ(0, utility.InitWavReading(in));
  vox::CodecInst codec{};
  ASSERT_EQ(0, utility.codec_info(codec));
  EXPECT_STREQ("L16", codec.plname);
  EXPECT_EQ(16000, codec.plfreq);
  EXPECT_EQ(320, codec.pacsize);  // bits x samples per 10 ms / 8
  std::vector<int16_t> got;
  int16_t block[160];
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(320, utility.ReadWavDataAsMono(in, reinterpret_cast<int8_t*>(block), sizeof(block)));
    got.insert(got.end(), block, block + 160);
  }
  EXPECT_EQ(std::vector<int16_t>(samples.begin(), samples.begin() + 480), got);
  // Three blocks of 10 ms each; the short tail adds nothing to the position.
  EXPECT_EQ(30u, utility.PlayoutPosition());
  EXPECT_EQ(0, utility.ReadWavDataAsMono(in, reinterpret_cast<int8_t*>(block), sizeof(block)));
}

TEST(MediaFormatsWav, StereoReadsAsMixedMonoAndAsTwoChannels) {
  // Left ramps up, right is a fixed offset: both views are known exactly.
  std::vector<int16_t> frames;
  // Left is 3i - 500 and right is 1001 - 5i, so their sum is 501 - 2i. It is odd for every frame,
  // which makes the rounding of the mix matter each time.
  for (int i = 0; i < 320; ++i) {
    frames.push_back(static_cast<int16_t>(i * 3 - 500));
    frames.push_back(static_cast<int16_t>(-i * 5 + 1001));
  }
  const auto image = WavImage(1, 2, 16000, 16, SampleBytes(frames));
  {
    // Each view gets its own stream and utility, because the first read moves both on by 10 ms.
    MemoryStream in(image);
    ModuleFileUtility utility(1);
    ASSERT_EQ(0, utility.InitWavReading(in));
    int16_t mono[160];
    ASSERT_EQ(320, utility.ReadWavDataAsMono(in, reinterpret_cast<int8_t*>(mono), sizeof(mono)));
    // The mix rounds halves up: frame 0 gives (-500 + 1001 + 1) >> 1 = 251, where plain truncation
    // would give 250.
    for (int i = 0; i < 160; ++i) ASSERT_EQ((frames[2 * i] + frames[2 * i + 1] + 1) >> 1, mono[i]) << i;
  }
  MemoryStream in(image);
  ModuleFileUtility utility(1);
  ASSERT_EQ(0, utility.InitWavReading(in));
  int16_t left[160], right[160];
  // The returned 320 is the byte count for one channel; 640 bytes of the file are used.
  ASSERT_EQ(320, utility.ReadWavDataAsStereo(in, reinterpret_cast<int8_t*>(left), reinterpret_cast<int8_t*>(right),
                                             sizeof(left)));
  for (int i = 0; i < 160; ++i) {
    ASSERT_EQ(frames[2 * i], left[i]);
    ASSERT_EQ(frames[2 * i + 1], right[i]);
  }
}

// Bytes of 8-bit WAV data are unsigned. For i = 0 the mix is (250 + 0 + 1) >> 1 = 125, but read as
// signed the 250 would be -6 and the result wrong.
TEST(MediaFormatsWav, EightBitStereoMixesUnsignedBytes) {
  std::vector<uint8_t> data;
  for (int i = 0; i < 80; ++i) {
    data.push_back(static_cast<uint8_t>(250 - i));
    data.push_back(static_cast<uint8_t>(i * 3));
  }
  MemoryStream in(WavImage(1, 2, 8000, 8, data));
  ModuleFileUtility utility(1);
  ASSERT_EQ(0, utility.InitWavReading(in));
  uint8_t mono[80];
  ASSERT_EQ(80, utility.ReadWavDataAsMono(in, reinterpret_cast<int8_t*>(mono), sizeof(mono)));
  for (int i = 0; i < 80; ++i) ASSERT_EQ((data[2 * i] + data[2 * i + 1] + 1) >> 1, mono[i]) << i;
}

// 10 ms at 44.1 kHz is 441 samples, but the reader treats such a file as 44000 Hz and takes 440 at
// a time.
TEST(MediaFormatsWav, FortyFourKiloHertzReadsFourHundredFortySamples) {
  MemoryStream in(WavImage(1, 1, 44100, 16, SampleBytes(Ramp(44100 / 10))));
  ModuleFileUtility utility(1);
  ASSERT_EQ(0, utility.InitWavReading(in));
  vox::CodecInst codec{};
  ASSERT_EQ(0, utility.codec_info(codec));
  EXPECT_EQ(44000, codec.plfreq);
  // This is the number of samples in a block, half of the 880 bytes read below, while the 16 kHz
  // file above reports its block in bytes.
  EXPECT_EQ(440, codec.pacsize);
  int16_t block[480];
  // The result follows the block size and not the buffer, which has room for 960 bytes.
  EXPECT_EQ(880, utility.ReadWavDataAsMono(in, reinterpret_cast<int8_t*>(block), sizeof(block)));
}

// An odd-sized chunk before "data", with and without its pad byte.
std::vector<uint8_t> OddChunk(bool pad) {
  std::vector<uint8_t> list;
  PutText(list, "LIST");
  // The size field holds 5 in both variants, since RIFF does not count the pad byte. The chunk
  // takes 14 bytes with the pad and 13 without.
  PutLe32(list, 5);
  PutText(list, "INFOx");
  if (pad) list.push_back(0);
  return list;
}

TEST(MediaFormatsWav, OddChunkIsReadWithOrWithoutItsPadByte) {
  const auto samples = Ramp(160);
  for (bool pad : {true, false}) {
    // Without the pad byte the "data" chunk begins one byte earlier, so a reader that skipped by
    // the even size alone would miss its tag.
    MemoryStream in(WavImage(1, 1, 16000, 16, SampleBytes(samples), OddChunk(pad)));
    ModuleFileUtility utility(1);
    ASSERT_EQ(0, utility.InitWavReading(in)) << "pad " << pad;
    int16_t block[160];
    ASSERT_EQ(320, utility.ReadWavDataAsMono(in, reinterpret_cast<int8_t*>(block), sizeof(block)));
    // Comparing the samples, and not just the length, also catches a read that starts one byte
    // off.
    EXPECT_EQ(samples, std::vector<int16_t>(block, block + 160)) << "pad " << pad;
  }
}

// One header that must be refused: a label for failure messages, the bytes of the file, and a
// piece of the trace line that the refusal must leave.
struct RefusedHeader {
  const char* what;
  std::vector<uint8_t> image;
  const char* trace;
};

TEST(MediaFormatsWav, RefusedHeadersAreTracedAndHaveNoDuration) {
  const auto data = SampleBytes(Ramp(320));
  std::vector<uint8_t> beyond = WavImage(1, 1, 16000, 16, data);
  // The header still claims 640 bytes of data, but only 540 are left.
  beyond.resize(beyond.size() - 100);  // the data chunk says more than the file holds
  std::vector<uint8_t> shortFmt = WavImage(1, 1, 16000, 16, data);
  // Offset 16 is the low byte of the fmt chunk size, after 12 bytes of RIFF header and the 4-byte
  // chunk name. A PCM fmt chunk needs 16 bytes.
  shortFmt[16] = 12;
  const std::vector<RefusedHeader> cases = {
      {"24 bits", WavImage(1, 1, 16000, 24, data), "nBitsPerSample value=24 not supported!"},
      {"extensible", WavImage(65534, 3, 16000, 16, data), "Coding formatTag value=65534 not supported!"},
      {"no channels", WavImage(1, 0, 16000, 16, data, {}, 32000), "nChannels value=0 not supported!"},
      {"slow byte rate", WavImage(7, 1, 8000, 8, data, {}, 999), "nAvgBytesPerSec value=999 not supported!"},
      {"no alignment", WavImage(1, 1, 16000, 16, data, {}, 0, 0), "nBlockAlign value=0 not supported!"},
      {"data beyond file", beyond, "beyond the end of the file"},
      {"short fmt", shortFmt, "fmt chunk of 12 bytes"},
      {"not RIFF", std::vector<uint8_t>{'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'},
       "Not a wave file (does not have RIFF)"},
      {"too short", std::vector<uint8_t>{'R', 'I', 'F', 'F'}, "Not a wave file (too short)"},
  };
  media_testing::TestFolder folder;
  for (const auto& c : cases) {
    // A new collector for each case keeps the counts apart. The count is checked before the
    // duration is measured, as that parses the same header again and may trace again.
    TraceLines traces;
    MemoryStream in(c.image);
    ModuleFileUtility utility(1);
    // Set before the header is read, so that the size claimed by the data chunk can be compared
    // with the real length.
    utility.SetInputFileBytes(static_cast<int64_t>(c.image.size()));
    EXPECT_EQ(-1, utility.InitWavReading(in)) << c.what;
    EXPECT_EQ(1, traces.Count(c.trace)) << c.what;
    const std::string path = folder.File("refused.wav");
    media_testing::WriteBytes(path, c.image);
    ModuleFileUtility measure(1);
    EXPECT_EQ(-1, measure.FileDurationMs(path.c_str(), vox::kFileFormatWavFile)) << c.what;
  }
}

// The start point of 20 ms skips two blocks of 80 samples. Three blocks follow, and the fourth
// read drops the 30-sample tail and goes back to the start point, not to the beginning of the
// data.
TEST(MediaFormatsWav, LoopingFileDropsItsTailAndStartsAgainAtTheStartPoint) {
  const auto samples = Ramp(80 * 5 + 30);  // 8 kHz: five blocks and a tail
  // The second argument lets the stream rewind, which a looping play depends on.
  MemoryStream in(WavImage(1, 1, 8000, 16, SampleBytes(samples)), true);
  ModuleFileUtility utility(1);
  ASSERT_EQ(0, utility.InitWavReading(in, 20, 0));
  int16_t block[80];
  std::vector<int16_t> got;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(160, utility.ReadWavDataAsMono(in, reinterpret_cast<int8_t*>(block), sizeof(block)));
    got.insert(got.end(), block, block + 80);
  }
  std::vector<int16_t> want(samples.begin() + 160, samples.begin() + 400);  // blocks 2, 3, 4
  want.insert(want.end(), samples.begin() + 160, samples.begin() + 240);   // block 2 again
  EXPECT_EQ(want, got);
  // The position goes back to the 20 ms start point on the restart, and the block read after it
  // adds 10.
  EXPECT_EQ(30u, utility.PlayoutPosition());
}

// 50 samples are less than the 80 of one block, so going back to the start could never fill a
// read. The play must end even though the stream can rewind: first 0, then -1.
TEST(MediaFormatsWav, LoopingFileWithoutAWholeBlockEnds) {
  MemoryStream in(WavImage(1, 1, 8000, 16, SampleBytes(Ramp(50))), true);
  ModuleFileUtility utility(1);
  ASSERT_EQ(0, utility.InitWavReading(in));
  int16_t block[80];
  EXPECT_EQ(0, utility.ReadWavDataAsMono(in, reinterpret_cast<int8_t*>(block), sizeof(block)));
  EXPECT_EQ(-1, utility.ReadWavDataAsMono(in, reinterpret_cast<int8_t*>(block), sizeof(block)));
}

// Unlike a WAV file, looping raw PCM drops no tail. The second block takes the last 100 samples
// and fills up with the first 60.
TEST(MediaFormatsPcm, LoopingFileSplicesItsEndToItsStart) {
  const auto samples = Ramp(160 + 100);  // 16 kHz: one block and 100 samples
  MemoryStream in(SampleBytes(samples), true);
  ModuleFileUtility utility(1);
  ASSERT_EQ(0, utility.InitPCMReading(in, 0, 0, 16000));
  int16_t block[160];
  ASSERT_EQ(320, utility.ReadPCMData(in, reinterpret_cast<int8_t*>(block), sizeof(block)));
  ASSERT_EQ(320, utility.ReadPCMData(in, reinterpret_cast<int8_t*>(block), sizeof(block)));
  std::vector<int16_t> want(samples.begin() + 160, samples.end());
  want.insert(want.end(), samples.begin(), samples.begin() + 60);
  EXPECT_EQ(want, std::vector<int16_t>(block, block + 160));
}

// The file lasts 100 ms, so it is the stop point of 30 ms that ends the play, after three blocks.
TEST(MediaFormatsPcm, ThirtyTwoKiloHertzBlocksAndStopPointWithoutRewind) {
  MemoryStream in(SampleBytes(Ramp(320 * 10)));
  ModuleFileUtility utility(1);
  ASSERT_EQ(0, utility.InitPCMReading(in, 0, 30, 32000));
  vox::CodecInst codec{};
  ASSERT_EQ(0, utility.codec_info(codec));
  // Given in samples here; a block is 640 bytes.
  EXPECT_EQ(320, codec.pacsize);
  // 32000 samples a second x 16 bits.
  EXPECT_EQ(512000, codec.rate);
  int16_t block[320];
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(640, utility.ReadPCMData(in, reinterpret_cast<int8_t*>(block), sizeof(block))) << i;
  // The stream cannot rewind: the play ends at its stop point.
  EXPECT_EQ(-1, utility.ReadPCMData(in, reinterpret_cast<int8_t*>(block), sizeof(block)));
}

TEST(MediaFormatsPcm, ShortBufferAndEndOfFile) {
  TraceLines traces;
  MemoryStream in(SampleBytes(Ramp(80 + 20)));
  ModuleFileUtility utility(1);
  ASSERT_EQ(0, utility.InitPCMReading(in, 0, 0, 8000));
  int16_t block[80];
  // A 10 ms frame at 8 kHz is 160 bytes, so a buffer of 100 is refused. The refusal consumes no
  // data, as the full 160 bytes of the next read show.
  EXPECT_EQ(-1, utility.ReadPCMData(in, reinterpret_cast<int8_t*>(block), 100));
  EXPECT_EQ(1, traces.Count("ReadPCMData: buffer not long enough for a 10ms frame."));
  EXPECT_EQ(160, utility.ReadPCMData(in, reinterpret_cast<int8_t*>(block), sizeof(block)));
  // The last 20 samples are handed out as a short read of 40 bytes, where a WAV file would give 0.
  // Only the read after that returns -1.
  EXPECT_EQ(40, utility.ReadPCMData(in, reinterpret_cast<int8_t*>(block), sizeof(block)));
  EXPECT_EQ(-1, utility.ReadPCMData(in, reinterpret_cast<int8_t*>(block), sizeof(block)));
}

// Builds an iLBC file: a first line that names the frame length, then frames of 38 bytes for 20 ms
// or 50 bytes for 30 ms. Every byte of a frame holds the frame's index, so a test can tell which
// frame it was given.
std::vector<uint8_t> CompressedImage(int frameMs, int frames) {
  std::vector<uint8_t> b;
  PutText(b, frameMs == 20 ? "#!iLBC20\n" : "#!iLBC30\n");
  const int frameBytes = frameMs == 20 ? 38 : 50;
  for (int f = 0; f < frames; ++f)
    for (int i = 0; i < frameBytes; ++i) b.push_back(static_cast<uint8_t>(f));
  return b;
}

TEST(MediaFormatsCompressed, WritesHeaderAndFramesAndReadsThemBack) {
  ModuleFileUtility writer(1);
  MemoryStream out;
  // 240 samples at 8 kHz are 30 ms, which selects the "#!iLBC30" line and frames of 50 bytes.
  ASSERT_EQ(0, writer.InitCompressedWriting(out, Codec("iLBC", 8000, 240, 1, 102, 13300)));
  std::vector<int8_t> frame(50, 9);
  EXPECT_EQ(50, writer.WriteCompressedData(out, frame.data(), 50));
  // 9 bytes for the first line, newline included, plus one frame of 50.
  ASSERT_EQ(59u, out.bytes().size());
  EXPECT_EQ(0, std::memcmp(out.bytes().data(), "#!iLBC30\n", 9));

  MemoryStream in(out.bytes());
  ModuleFileUtility reader(1);
  ASSERT_EQ(0, reader.InitCompressedReading(in));
  vox::CodecInst codec{};
  ASSERT_EQ(0, reader.codec_info(codec));
  EXPECT_EQ(240, codec.pacsize);
  // The file stores only the first line and the frames, so the payload type must come from the
  // reader itself.
  EXPECT_EQ(102, codec.pltype);
  int8_t got[50];
  EXPECT_EQ(50, reader.ReadCompressedData(in, got, sizeof(got)));
  EXPECT_EQ(frame, std::vector<int8_t>(got, got + 50));
  EXPECT_EQ(-1, reader.ReadCompressedData(in, got, sizeof(got)));

  TraceLines traces;
  ModuleFileUtility refused(1);
  EXPECT_EQ(-1, refused.InitCompressedWriting(out, Codec("PCMU", 8000, 160, 2)));
  EXPECT_EQ(1, traces.Count("codecInst defines unsupported compression codec!"));
}

// With frames of 30 ms, a start point of 60 passes over frames 0, 1 and 2, not just the first two.
// The position is then 90 and the first frame read is number 3.
TEST(MediaFormatsCompressed, StartPointSkipsOneFrameMoreAndLoops) {
  MemoryStream in(CompressedImage(30, 5), true);
  ModuleFileUtility utility(1);
  ASSERT_EQ(0, utility.InitCompressedReading(in, 60, 0));
  EXPECT_EQ(90u, utility.PlayoutPosition());
  int8_t frame[50];
  ASSERT_EQ(50, utility.ReadCompressedData(in, frame, sizeof(frame)));
  EXPECT_EQ(3, frame[0]);
  EXPECT_EQ(120u, utility.PlayoutPosition());
  ASSERT_EQ(50, utility.ReadCompressedData(in, frame, sizeof(frame)));
  EXPECT_EQ(4, frame[0]);
  // The end: the loop starts over behind the start point.
  ASSERT_EQ(50, utility.ReadCompressedData(in, frame, sizeof(frame)));
  EXPECT_EQ(3, frame[0]);
  // The restart sets the position back to 90 and the frame read adds 30. Without the reset it
  // would stand at 180.
  EXPECT_EQ(120u, utility.PlayoutPosition());
}

TEST(MediaFormatsCompressed, UnknownFirstLineIsRefused) {
  // A frame length that does not exist, an empty file, and a valid name without its newline.
  for (const char* text : {"#!iLBC25\n", "", "#!iLBC20"}) {
    std::vector<uint8_t> b;
    PutText(b, text);
    MemoryStream in(b);
    ModuleFileUtility utility(1);
    EXPECT_EQ(-1, utility.InitCompressedReading(in)) << text;
  }
  // With no newline anywhere, the search for the end of the first line has to give up by itself.
  std::vector<uint8_t> noLine(100, 'x');
  MemoryStream in(noLine);
  ModuleFileUtility utility(1);
  EXPECT_EQ(-1, utility.InitCompressedReading(in));
}

// The file is one codec byte, then for each frame a 2-byte length and the payload. Two frames of
// 160 bytes give 1 + 2 x 162 = 325 bytes.
TEST(MediaFormatsPreEncoded, RecordingOfTwoPcmuFrames) {
  ModuleFileUtility utility(1);
  MemoryStream out;
  ASSERT_EQ(0, utility.InitPreEncodedWriting(out, Codec("PCMU", 8000, 160, 1, 0)));
  std::vector<int8_t> frame(160, 3);
  // The result counts the 2 length bytes as well as the payload.
  EXPECT_EQ(162, utility.WritePreEncodedData(out, frame.data(), 160));
  EXPECT_EQ(162, utility.WritePreEncodedData(out, frame.data(), 160));
  const auto& b = out.bytes();
  ASSERT_EQ(325u, b.size());
  EXPECT_EQ(7, b[0]);
  EXPECT_EQ(160, Le16(b, 1));
  // The second length field follows the codec byte and the first 162 bytes.
  EXPECT_EQ(160, Le16(b, 163));
  // 65536 is one more than the 16-bit length field can hold. It must be refused before anything is
  // written, which the unchanged size confirms.
  std::vector<int8_t> big(0x10000, 1);
  EXPECT_EQ(-1, utility.WritePreEncodedData(out, big.data(), 0x10000));
  EXPECT_EQ(325u, b.size());
}

// Lays out the codec byte and then each frame behind its little-endian length. An empty frame list
// leaves a file of one byte.
std::vector<uint8_t> PreEncodedImage(uint8_t id, const std::vector<std::vector<uint8_t>>& frames) {
  std::vector<uint8_t> b{id};
  for (const auto& f : frames) {
    PutLe16(b, static_cast<uint32_t>(f.size()));
    b.insert(b.end(), f.begin(), f.end());
  }
  return b;
}

TEST(MediaFormatsPreEncoded, LoopingFileGoesOnWithItsFirstFrame) {
  MemoryStream in(PreEncodedImage(8, {{1, 2, 3}, {4, 5}}), true);
  ModuleFileUtility utility(1);
  ASSERT_EQ(0, utility.InitPreEncodedReading(in, Codec("PCMA", 8000, 160, 1, 8)));
  int8_t frame[8];
  // Reading returns the payload alone, without the 2 length bytes that the writer counts.
  EXPECT_EQ(3, utility.ReadPreEncodedData(in, frame, sizeof(frame)));
  EXPECT_EQ(2, utility.ReadPreEncodedData(in, frame, sizeof(frame)));
  // The restart must pass over the codec byte again. Otherwise the 8 would be taken as the low
  // byte of a length.
  ASSERT_EQ(3, utility.ReadPreEncodedData(in, frame, sizeof(frame)));
  EXPECT_EQ(1, frame[0]);
}

// The codec passed in must fit the codec byte of the file, and every frame must fit the caller's
// buffer and be there in full.
TEST(MediaFormatsPreEncoded, BadFramesAndMismatchesAreRefused) {
  TraceLines traces;
  {
    MemoryStream in(PreEncodedImage(7, {{1, 2, 3}}));
    ModuleFileUtility utility(1);
    EXPECT_EQ(-1, utility.InitPreEncodedReading(in, Codec("PCMA", 8000, 160)));
    EXPECT_EQ(1, traces.Count("Pre-encoded file format codec mismatch!"));
    MemoryStream again(PreEncodedImage(7, {{1, 2, 3}}));
    // This codec is refused with a message of its own, so the two counts stay separate.
    EXPECT_EQ(-1, utility.InitPreEncodedReading(again, Codec("G7221", 16000, 320)));
    EXPECT_EQ(1, traces.Count("Pre-encoded file send codec mismatch!"));
  }
  {
    MemoryStream in(PreEncodedImage(7, {std::vector<uint8_t>(10, 1)}));
    ModuleFileUtility utility(1);
    ASSERT_EQ(0, utility.InitPreEncodedReading(in, Codec("PCMU", 8000, 160, 1, 0)));
    int8_t frame[8];
    EXPECT_EQ(-1, utility.ReadPreEncodedData(in, frame, sizeof(frame)));
    EXPECT_EQ(1, traces.Count("buffer not large enough to read 10 bytes of pre-encoded data!"));
  }
  // A frame cut short by the end of the file, and a looping file that holds
  // no frame, end instead of handing out part of a frame or spinning.
  std::vector<uint8_t> truncated = PreEncodedImage(7, {{1, 2, 3, 4, 5, 6}});
  // The length field still says 6, but only 4 payload bytes remain.
  truncated.resize(truncated.size() - 2);
  for (const auto& image : {truncated, std::vector<uint8_t>{7}}) {
    MemoryStream in(image, true);
    ModuleFileUtility utility(1);
    ASSERT_EQ(0, utility.InitPreEncodedReading(in, Codec("PCMU", 8000, 160, 1, 0)));
    int8_t frame[8];
    EXPECT_EQ(-1, utility.ReadPreEncodedData(in, frame, sizeof(frame)));
    // The end is lasting: asking again must not start the file over.
    EXPECT_EQ(-1, utility.ReadPreEncodedData(in, frame, sizeof(frame)));
  }
}

TEST(MediaFormatsDuration, FilesByFormat) {
  media_testing::TestFolder folder;
  const std::string ilbc = folder.File("speech.ilbc");
  const auto compressed = CompressedImage(20, 100);
  // 100 frames of 38 bytes and the 9-byte first line.
  ASSERT_EQ(3809u, compressed.size());
  media_testing::WriteBytes(ilbc, compressed);
  const std::string pcm = folder.File("speech.pcm");
  media_testing::WriteBytes(pcm, std::vector<uint8_t>(64000, 0));
  const std::string wav = folder.File("speech.wav");
  media_testing::WriteBytes(wav, WavImage(1, 1, 16000, 16, SampleBytes(Ramp(16000))));

  TraceLines traces;
  ModuleFileUtility utility(1);
  // The duration comes from the size of the whole file, first line included: 3809 x 20 / 38 =
  // 2004.7, cut to 2004. The frames alone would give 2000.
  EXPECT_EQ(2004, utility.FileDurationMs(ilbc.c_str(), vox::kFileFormatCompressedFile));
  // Raw PCM has no header, so the format passed in decides the result: the same 64000 bytes last 2
  // s at 32000 bytes a second and 4 s at 16000.
  EXPECT_EQ(2000, utility.FileDurationMs(pcm.c_str(), vox::kFileFormatPcm16kHzFile));
  EXPECT_EQ(4000, utility.FileDurationMs(pcm.c_str(), vox::kFileFormatPcm8kHzFile));
  EXPECT_EQ(1000, utility.FileDurationMs(wav.c_str(), vox::kFileFormatWavFile));
  // Raw PCM at 32 kHz can be read, as tested above, but has no duration here. The trace gives the
  // number of the format.
  EXPECT_EQ(-1, utility.FileDurationMs(pcm.c_str(), vox::kFileFormatPcm32kHzFile));
  EXPECT_EQ(1, traces.Count("unsupported file format 9!"));
  EXPECT_EQ(-1, utility.FileDurationMs(ilbc.c_str(), vox::kFileFormatPreencodedFile));
  EXPECT_EQ(-1, utility.FileDurationMs(folder.File("missing").c_str(), vox::kFileFormatWavFile));
  EXPECT_EQ(1, traces.Count("failed to retrieve file size with stat!"));
  // The zero bytes contain no iLBC first line, so no frame length can be found.
  EXPECT_EQ(-1, utility.FileDurationMs(pcm.c_str(), vox::kFileFormatCompressedFile));
}

// No AVI file is ever opened, so reading, writing and the codec query all return -1.
TEST(MediaFormatsAvi, EveryOperationRefuses) {
  TraceLines traces;
  ModuleFileUtility utility(1);
  int8_t buffer[16];
  vox::VideoCodec video;
  EXPECT_EQ(-1, utility.InitAviReading("x.avi", false, false));
  EXPECT_EQ(1, traces.Count("Unable to open AVI file (video)"));
  EXPECT_EQ(-1, utility.ReadAviAudioData(buffer, sizeof(buffer)));
  EXPECT_EQ(-1, utility.ReadAviVideoData(buffer, sizeof(buffer)));
  // One line from the audio read and one from the video read.
  EXPECT_EQ(2, traces.Count("AVI file not opened."));
  EXPECT_EQ(-1, utility.InitAviWriting("x.avi", Codec("L16", 16000, 160), video, false));
  EXPECT_EQ(1, traces.Count("InitAviWriting() Codec not supported"));
  EXPECT_EQ(-1, utility.WriteAviAudioData(buffer, sizeof(buffer)));
  EXPECT_EQ(-1, utility.VideoCodecInst(video));
}

}  // namespace
