// AVI files: the layout as written, the reader on hand-made files (streams
// it passes over, chunk ids, looping, damaged and oversized headers), and
// recording and playing through the media file module.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "engine/media/avi_file.h"
#include "engine/media/avi_test_util.h"
#include "engine/media/media_file.h"
#include "engine/media/media_file_utility.h"
#include "engine/media/media_test_util.h"

namespace avi_file_test {

using avi_testing::AudioList;
using avi_testing::AviImage;
using avi_testing::Bytes;
using avi_testing::Chunk;
using avi_testing::Chunks;
using avi_testing::Find;
using avi_testing::FourCc;
using avi_testing::List;
using avi_testing::MainHeader;
using avi_testing::Payload;
using avi_testing::VideoList;
using media_testing::Codec;
using media_testing::Le16;
using media_testing::Le32;
using media_testing::ReadBytes;
using media_testing::TestFolder;
using media_testing::TraceLines;
using media_testing::WriteBytes;
using vox::AviFile;
using vox::ModuleFileUtility;

// Builds the codec settings handed to the writer. The defaults, 176 by 144 at 15 frames per
// second, are what the layout tests compute their expected header values from, so changing them
// breaks those numbers.
vox::VideoCodec Video(const char* name, uint16_t width = 176, uint16_t height = 144, uint8_t rate = 15) {
  vox::VideoCodec codec;
  std::snprintf(codec.plName, sizeof(codec.plName), "%s", name);
  codec.width = width;
  codec.height = height;
  codec.maxFramerate = rate;
  return codec;
}

// Reads every chunk of the reader's stream until it reports the end (at
// most `limit` reads).
std::vector<Bytes> ReadAll(AviFile& avi, bool video, int limit = 1000) {
  std::vector<Bytes> chunks;
  // Must be larger than the largest chunk a test writes. A chunk that does not fit makes the read
  // fail, and this loop would take that for the end of the stream.
  Bytes buffer(100000);
  for (int i = 0; i < limit; ++i) {
    // The size goes in as the room in the buffer and comes back as the bytes read, so it is set
    // again before each read. Left alone, a 20-byte chunk would leave room for only 20 bytes at
    // the next one.
    int32_t size = static_cast<int32_t>(buffer.size());
    const int32_t rc = video ? avi.ReadVideo(buffer.data(), size) : avi.ReadAudio(buffer.data(), size);
    if (rc != 0) {
      // A failed read must also set the size to 0, so a caller that looks only at the size never
      // uses stale bytes. Because this is an EXPECT, a wrong size is reported and the chunks
      // collected so far are still returned.
      EXPECT_EQ(0, size);
      break;
    }
    // Copies just the bytes the reader reported, so comparing with the written payload also checks
    // the length, without any pad byte.
    chunks.emplace_back(buffer.begin(), buffer.begin() + size);
  }
  return chunks;
}

// Gives each test its own folder and its own trace record, since gtest builds a new fixture object
// per test. Trace counts therefore start fresh in each test, but add up within one unless it
// clears them.
class AviFileTest : public ::testing::Test {
 protected:
  // Stores a hand-made image under the given name in the test's folder and returns the full path,
  // ready for Open. OpenRefusals reuses one name for all its cases, so the path holds the latest
  // image.
  std::string Write(const std::string& name, const Bytes& image) {
    const std::string path = folder_.File(name);
    WriteBytes(path, image);
    return path;
  }

  TestFolder folder_;
  TraceLines traces_;
};

// Writes one I420 frame without audio and checks the file at fixed byte offsets. The offsets
// before the stream list are literal; those inside a stream are taken from where its chunk was
// found.
TEST_F(AviFileTest, VideoOnlyI420Layout) {
  const std::string path = folder_.File("i420.avi");
  {
    ModuleFileUtility utility(1);
    ASSERT_EQ(0, utility.InitAviWriting(path.c_str(), Codec("L16", 16000, 160), Video("I420"), true));
    const Bytes frame = Payload(176 * 144 * 3 / 2, 1);
    // The write returns the bytes it added to the file, counting the 8-byte chunk header. The
    // frame is 176 * 144 * 3 / 2 = 38016 bytes, so 38024 is expected.
    EXPECT_EQ(8 + static_cast<int32_t>(frame.size()),
              utility.WriteAviVideoData(reinterpret_cast<const int8_t*>(frame.data()), frame.size()));
    // The file was set up as video only, so there is no audio stream to write to. The refusal must
    // leave the file usable: the close below still succeeds and no 01wb chunk is found at the end.
    EXPECT_EQ(-1, utility.WriteAviAudioData(reinterpret_cast<const int8_t*>(frame.data()), 10));
    ASSERT_EQ(0, utility.CloseAviFiles());
  }
  const Bytes b = ReadBytes(path);
  const auto chunks = Chunks(b);
  EXPECT_EQ("RIFF", FourCc(b, 0));
  // A RIFF size does not count its own id and size fields, hence the 8 bytes less than the file
  // length.
  EXPECT_EQ(b.size() - 8, Le32(b, 4));
  EXPECT_EQ("AVI ", FourCc(b, 8));
  EXPECT_EQ("hdrl", FourCc(b, 20));
  EXPECT_EQ("avih", FourCc(b, 24));
  EXPECT_EQ(56u, Le32(b, 28));
  // The first field of the main header is the time per frame in microseconds, by integer division:
  // 1000000 / 15 = 66666.
  EXPECT_EQ(1000000u / 15, Le32(b, 32));
  EXPECT_EQ(0x10810u, Le32(b, 44));
  EXPECT_EQ(1u, Le32(b, 48));  // total frames
  EXPECT_EQ(1u, Le32(b, 56));  // streams
  // The same 38016 as the frame size, written differently: 144 * 88 * 3 equals 176 * 144 * 3 / 2.
  EXPECT_EQ(144u * 88 * 3, Le32(b, 60));
  EXPECT_EQ(176u, Le32(b, 64));
  EXPECT_EQ(144u, Le32(b, 68));

  ASSERT_EQ(1u, Find(chunks, "LIST/strl").size());
  const auto strh = Find(chunks, "strh");
  ASSERT_EQ(1u, strh.size());
  // A found chunk's position is that of its id, so its data starts 8 bytes later, behind id and
  // size. The stream header fields below are offsets from there.
  const size_t h = strh[0].at + 8;
  EXPECT_EQ("vids", FourCc(b, h));
  EXPECT_EQ("I420", FourCc(b, h + 4));
  EXPECT_EQ(1u, Le32(b, h + 20));   // scale
  EXPECT_EQ(15u, Le32(b, h + 24));  // rate
  EXPECT_EQ(1u, Le32(b, h + 32));   // length
  EXPECT_EQ(0xFFFFFFFFu, Le32(b, h + 40));
  EXPECT_EQ(0u, Le32(b, h + 44));
  EXPECT_EQ(176, Le16(b, h + 52));
  EXPECT_EQ(144, Le16(b, h + 54));
  const auto strf = Find(chunks, "strf");
  ASSERT_EQ(1u, strf.size());
  const size_t f = strf[0].at + 8;
  EXPECT_EQ(40u, strf[0].size);
  EXPECT_EQ(40u, Le32(b, f));
  EXPECT_EQ(176u, Le32(b, f + 4));
  EXPECT_EQ(144u, Le32(b, f + 8));
  EXPECT_EQ(1, Le16(b, f + 12));
  EXPECT_EQ(12, Le16(b, f + 14));
  EXPECT_EQ("I420", FourCc(b, f + 16));
  // The image size follows from the 12 bits per pixel checked above: 176 * 144 * 12 / 8 = 38016
  // bytes.
  EXPECT_EQ(176u * 144 * 12 / 8, Le32(b, f + 20));
  const auto strn = Find(chunks, "strn");
  ASSERT_EQ(1u, strn.size());
  EXPECT_EQ(12u, strn[0].size);
  // The name is 8 characters, the last a space, followed by 4 zero bytes, which makes the 12 bytes
  // of the chunk. memcmp is needed because a string comparison would stop at the first zero.
  EXPECT_EQ(0, std::memcmp(&b[strn[0].at + 8], "Vox.avi \0\0\0\0", 12));

  const auto junk = Find(chunks, "JUNK");
  ASSERT_EQ(1u, junk.size());
  // The JUNK chunk fills whatever the headers leave free, so the movi list starts at 2036 whatever
  // their length. Its id and size take 8 bytes, which puts the movi tag at 2044, and the 4 bytes
  // of the tag put the first chunk at 2048.
  EXPECT_EQ(2036u, junk[0].at + 8 + junk[0].size);
  EXPECT_EQ("LIST", FourCc(b, 2036));
  EXPECT_EQ("movi", FourCc(b, 2044));
  EXPECT_EQ("00db", FourCc(b, 2048));
  EXPECT_EQ(1u, Find(chunks, "00db").size());
  EXPECT_TRUE(Find(chunks, "01wb").empty());
}

// Adds an audio stream and a compressed video codec to the layout. The fixed positions 2044 and
// 2048 must hold although the second stream makes the headers longer, because the JUNK chunk
// shrinks to match.
TEST_F(AviFileTest, Vp8WithLinearAudioLayout) {
  const std::string path = folder_.File("vp8.avi");
  {
    ModuleFileUtility utility(1);
    ASSERT_EQ(0, utility.InitAviWriting(path.c_str(), Codec("L16", 16000, 160), Video("VP8"), false));
    vox::CodecInst codec{};
    // The audio codec can be asked for while the file is still being written, not just when it is
    // read.
    ASSERT_EQ(0, utility.codec_info(codec));
    EXPECT_STREQ("L16", codec.plname);
    EXPECT_EQ(16000, codec.plfreq);
    const Bytes data = Payload(320, 2);
    const auto* p = reinterpret_cast<const int8_t*>(data.data());
    EXPECT_EQ(8 + 100, utility.WriteAviVideoData(p, 100));
    EXPECT_EQ(8 + 320, utility.WriteAviAudioData(p, 320));
    ASSERT_EQ(0, utility.CloseAviFiles());
  }
  const Bytes b = ReadBytes(path);
  const auto chunks = Chunks(b);
  // Differs from the 0x10810 of the video-only file by the bit 0x100, which the writer sets here
  // where there is an audio stream too.
  EXPECT_EQ(0x10910u, Le32(b, 44));
  EXPECT_EQ(2u, Le32(b, 56));
  const auto strh = Find(chunks, "strh");
  ASSERT_EQ(2u, strh.size());
  EXPECT_EQ("VP80", FourCc(b, strh[0].at + 12));
  const size_t a = strh[1].at + 8;
  EXPECT_EQ("auds", FourCc(b, a));
  EXPECT_EQ(0u, Le32(b, a + 4));
  EXPECT_EQ(16000u, Le32(b, a + 24));
  // The stream length counts chunks, not samples: one write of 320 bytes gives 1.
  EXPECT_EQ(1u, Le32(b, a + 32));
  // The suggested buffer holds 10 ms of sound: 16000 / 100 = 160 samples of 2 bytes make 320
  // bytes.
  EXPECT_EQ(320u, Le32(b, a + 36));
  EXPECT_EQ(2u, Le32(b, a + 44));
  const auto strf = Find(chunks, "strf");
  ASSERT_EQ(2u, strf.size());
  EXPECT_EQ("VP80", FourCc(b, strf[0].at + 8 + 16));
  const size_t w = strf[1].at + 8;
  // The 16 bytes of the basic wave format plus a 2-byte count of extra bytes, which is 0 and
  // checked last, at offset 16.
  EXPECT_EQ(18u, strf[1].size);
  EXPECT_EQ(1, Le16(b, w));
  EXPECT_EQ(1, Le16(b, w + 2));
  EXPECT_EQ(16000u, Le32(b, w + 4));
  EXPECT_EQ(32000u, Le32(b, w + 8));
  EXPECT_EQ(2, Le16(b, w + 12));
  EXPECT_EQ(16, Le16(b, w + 14));
  EXPECT_EQ(0, Le16(b, w + 16));
  EXPECT_EQ("movi", FourCc(b, 2044));
  EXPECT_EQ("00dc", FourCc(b, 2048));
  // The first chunk takes 8 + 100 bytes from 2048 on. Its length is even, so no pad byte follows
  // and the audio chunk starts at 2156.
  EXPECT_EQ("01wb", FourCc(b, 2048 + 108));
}

TEST_F(AviFileTest, AudioCodecsAndTheirHeaders) {
  struct Case {
    const char* name;
    int32_t plfreq;
    uint16_t tag;
    uint32_t rate, buffer, sampleSize, bytesPerSecond;
  };
  // The buffer column follows the sample rate and not the 160 passed to Codec for each case. It is
  // 10 ms of sound: 8000 / 100 * 1 = 80 bytes for PCMU and PCMA, and 32000 / 100 * 2 = 640 for
  // L16.
  const Case cases[] = {{"PCMU", 8000, 7, 8000, 80, 1, 8000},
                        {"PCMA", 8000, 6, 8000, 80, 1, 8000},
                        {"L16", 32000, 1, 32000, 640, 2, 64000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder_.File(std::string(c.name) + ".avi");
    {
      ModuleFileUtility utility(1);
      ASSERT_EQ(0, utility.InitAviWriting(path.c_str(), Codec(c.name, c.plfreq, 160), Video("I420"), false));
      // No chunk is written between set-up and close, so this also shows that an empty recording
      // closes without error and leaves complete stream headers.
      ASSERT_EQ(0, utility.CloseAviFiles());
    }
    const Bytes b = ReadBytes(path);
    const auto chunks = Chunks(b);
    const auto strh = Find(chunks, "strh");
    const auto strf = Find(chunks, "strf");
    ASSERT_EQ(2u, strh.size());
    ASSERT_EQ(2u, strf.size());
    EXPECT_EQ(c.rate, Le32(b, strh[1].at + 8 + 24));
    EXPECT_EQ(c.buffer, Le32(b, strh[1].at + 8 + 36));
    EXPECT_EQ(c.sampleSize, Le32(b, strh[1].at + 8 + 44));
    EXPECT_EQ(c.tag, Le16(b, strf[1].at + 8));
    EXPECT_EQ(c.bytesPerSecond, Le32(b, strf[1].at + 8 + 8));
    EXPECT_EQ(c.sampleSize * 8, Le16(b, strf[1].at + 8 + 14));
  }
}

// Chunks must start at even offsets, so data of odd length gets one zero byte behind it. That byte
// counts in the returned length and in the positions of later chunks, but not in the size field of
// the chunk or of its index entry.
TEST_F(AviFileTest, OddChunkIsPaddedAndIndexed) {
  const std::string path = folder_.File("odd.avi");
  {
    ModuleFileUtility utility(1);
    ASSERT_EQ(0, utility.InitAviWriting(path.c_str(), Codec("PCMU", 8000, 80, 1, 0), Video("VP8"), false));
    const int8_t three[3] = {1, 2, 3};
    // 8 header bytes, 3 data bytes and 1 pad byte make 12.
    EXPECT_EQ(12, utility.WriteAviVideoData(three, 3));
    EXPECT_EQ(12, utility.WriteAviAudioData(three, 3));
    ASSERT_EQ(0, utility.CloseAviFiles());
  }
  const Bytes b = ReadBytes(path);
  EXPECT_EQ("00dc", FourCc(b, 2048));
  EXPECT_EQ(3u, Le32(b, 2052));
  // The data lies at 2056 to 2058, so this is the pad byte, and the next chunk starts at 2060.
  EXPECT_EQ(0, b[2059]);
  EXPECT_EQ("01wb", FourCc(b, 2060));
  EXPECT_EQ("idx1", FourCc(b, 2072));
  // Two index entries of 16 bytes: id, flags, offset and size, 4 bytes each.
  EXPECT_EQ(32u, Le32(b, 2076));
  EXPECT_EQ("00dc", FourCc(b, 2080));
  EXPECT_EQ(0u, Le32(b, 2084));
  // Index offsets count from the movi tag at 2044, not from the start of the file. The first chunk
  // at 2048 gives 4, and the second at 2060 gives 16.
  EXPECT_EQ(4u, Le32(b, 2088));
  EXPECT_EQ(3u, Le32(b, 2092));
  EXPECT_EQ("01wb", FourCc(b, 2096));
  EXPECT_EQ(16u, Le32(b, 2104));
  EXPECT_EQ(3u, Le32(b, 2108));
  // The list size counts the 4-byte tag and two padded chunks of 12 bytes: 28. The index at 2072
  // lies outside the list.
  EXPECT_EQ(2072u - 2044u, Le32(b, 2040));  // movi list size: "movi" and the chunks
  EXPECT_EQ(b.size() - 8, Le32(b, 4));
}

TEST_F(AviFileTest, CountsAndIndexAfterManyChunks) {
  const std::string path = folder_.File("many.avi");
  std::vector<Bytes> video, audio;
  {
    ModuleFileUtility utility(1);
    ASSERT_EQ(0, utility.InitAviWriting(path.c_str(), Codec("L16", 16000, 160), Video("VP8"), false));
    for (int i = 0; i < 25; ++i) {
      // The lengths run from 101 to 125, alternating odd and even, so pad bytes keep shifting the
      // later offsets. Video payloads use the seeds 0 to 24 and audio 100 to 149, so a chunk
      // returned from the wrong place does not match.
      video.push_back(Payload(static_cast<size_t>(101 + i), i));
      ASSERT_GT(utility.WriteAviVideoData(reinterpret_cast<const int8_t*>(video.back().data()), video.back().size()),
                0);
      for (int k = 0; k < 2; ++k) {
        audio.push_back(Payload(320, 100 + 2 * i + k));
        ASSERT_EQ(328, utility.WriteAviAudioData(reinterpret_cast<const int8_t*>(audio.back().data()), 320));
      }
    }
    ASSERT_EQ(0, utility.CloseAviFiles());
  }
  const Bytes b = ReadBytes(path);
  const auto chunks = Chunks(b);
  EXPECT_EQ(25u, Le32(b, 48));
  const auto strh = Find(chunks, "strh");
  ASSERT_EQ(2u, strh.size());
  EXPECT_EQ(25u, Le32(b, strh[0].at + 8 + 32));
  EXPECT_EQ(50u, Le32(b, strh[1].at + 8 + 32));
  const auto idx1 = Find(chunks, "idx1");
  ASSERT_EQ(1u, idx1.size());
  // 25 video and 50 audio chunks give 75 entries of 16 bytes. The next check shows that the index
  // is the last thing in the file.
  EXPECT_EQ(1200u, idx1[0].size);
  EXPECT_EQ(b.size(), idx1[0].at + 8 + 1200);
  // Every index entry names its chunk, in the order written.
  size_t entry = idx1[0].at + 8;
  for (int i = 0; i < 75; ++i, entry += 16) {
    // Turns the index offset back into a file position. The bounds check comes first, and as an
    // ASSERT, because the id and size are then read from that position.
    const size_t at = 2044 + Le32(b, entry + 8);
    ASSERT_LT(at + 8, b.size());
    EXPECT_EQ(FourCc(b, entry), FourCc(b, at)) << i;
    EXPECT_EQ(Le32(b, entry + 12), Le32(b, at + 4)) << i;
  }

  // The reader returns each stream's chunks in order.
  AviFile videoIn, audioIn;
  // Two readers on one file, one per stream. Each keeps its own position, so draining the video
  // does not move the audio.
  ASSERT_EQ(0, videoIn.Open(AviFile::kVideo, path.c_str(), false));
  ASSERT_EQ(0, audioIn.Open(AviFile::kAudio, path.c_str(), false));
  EXPECT_EQ(video, ReadAll(videoIn, true));
  EXPECT_EQ(audio, ReadAll(audioIn, false));
  // Asking an audio reader for video fails on the first call, where ReadAll stops, so the trace
  // appears exactly once.
  EXPECT_TRUE(ReadAll(audioIn, true).empty());
  EXPECT_EQ(1, traces_.Count("File not open as video!"));
}

// Checks the order the writer insists on: streams first, then Create, then chunks. Once the file
// is created, neither a second Create, a new stream nor Open is accepted on the same object.
TEST_F(AviFileTest, WriterRefusals) {
  vox::AviStreamHeader header;
  header.type = vox::MakeFourCc('v', 'i', 'd', 's');
  header.handler = vox::MakeFourCc('I', '4', '2', '0');
  header.rate = 15;
  vox::AviBitmapHeader bitmap;
  const uint8_t data[4] = {};
  {
    AviFile avi;
    EXPECT_EQ(-1, avi.Create(folder_.File("nothing.avi").c_str()));  // no stream
    EXPECT_EQ(-1, avi.WriteVideoChunk(data, 4));
    // Accepted after the two refusals above, so a failed Create for want of a stream does not
    // spoil the object.
    ASSERT_EQ(0, avi.SetVideoStream(header, bitmap, nullptr, 0));
    EXPECT_EQ(-1, avi.WriteVideoChunk(data, 4));  // not created
    ASSERT_EQ(0, avi.Create(folder_.File("a.avi").c_str()));
    EXPECT_EQ(-1, avi.Create(folder_.File("b.avi").c_str()));
    EXPECT_EQ(-1, avi.SetVideoStream(header, bitmap, nullptr, 0));
    EXPECT_EQ(-1, avi.WriteAudioChunk(data, 4));  // no audio stream
    EXPECT_EQ(-1, avi.Open(AviFile::kVideo, folder_.File("a.avi").c_str(), false));
  }
  {
    // A frame rate below one frame per second has no time per frame.
    AviFile avi;
    vox::AviStreamHeader slow = header;
    slow.rate = 1;
    slow.scale = 2;
    ASSERT_EQ(0, avi.SetVideoStream(slow, bitmap, nullptr, 0));
    EXPECT_EQ(-1, avi.Create(folder_.File("slow.avi").c_str()));
    // The refusal must come before the file is opened, so that no empty file is left behind.
    EXPECT_FALSE(std::filesystem::exists(folder_.File("slow.avi")));
  }
  {
    // Stream headers that do not fit before offset 2036 are refused, not
    // written over with a negative JUNK size.
    AviFile avi;
    // One byte over the 1788 that fits below. With the pad byte the headers would need 2038 bytes,
    // and 2 bytes less than nothing would be left for the JUNK data.
    const Bytes config(1789, 0x55);  // 1790 with its pad byte
    ASSERT_EQ(0, avi.SetVideoStream(header, bitmap, config.data(), static_cast<int32_t>(config.size())));
    EXPECT_EQ(-1, avi.Create(folder_.File("big.avi").c_str()));
    EXPECT_FALSE(std::filesystem::exists(folder_.File("big.avi")));
    EXPECT_EQ(1, traces_.Count("do not fit"));
  }
  {
    // The largest configuration that fits (JUNK of 0 bytes) still puts the
    // data at 2048.
    AviFile avi;
    // The sum is exact: 12 for RIFF, 12 for the header list, 64 for the main header, 12 for the
    // stream list, 64 and 48 for the stream header and format, 1796 for the configuration, 20 for
    // the name and 8 for the JUNK header make 2036.
    const Bytes config(1788, 0x55);
    ASSERT_EQ(0, avi.SetVideoStream(header, bitmap, config.data(), static_cast<int32_t>(config.size())));
    ASSERT_EQ(0, avi.Create(folder_.File("fits.avi").c_str()));
    EXPECT_EQ(12, avi.WriteVideoChunk(data, 4));
    avi.Close();
    const Bytes b = ReadBytes(folder_.File("fits.avi"));
    EXPECT_EQ("movi", FourCc(b, 2044));
    EXPECT_EQ("00db", FourCc(b, 2048));
    // The configuration reads back (its first 64 bytes are kept).
    AviFile in;
    ASSERT_EQ(0, in.Open(AviFile::kVideo, folder_.File("fits.avi").c_str(), false));
    vox::AviStreamHeader h;
    vox::AviBitmapHeader f;
    uint8_t kept[64];
    int32_t keptSize = sizeof(kept);
    ASSERT_EQ(0, in.GetVideoFormat(h, f, kept, keptSize));
    EXPECT_EQ(64, keptSize);
    EXPECT_EQ(0x55, kept[63]);
    // With room for fewer bytes than were kept, the call still succeeds and returns the formats,
    // but reports 0 configuration bytes instead of a cut-off part.
    keptSize = 10;
    ASSERT_EQ(0, in.GetVideoFormat(h, f, kept, keptSize));
    EXPECT_EQ(0, keptSize);
  }

  ModuleFileUtility utility(1);
  const std::string path = folder_.File("refused.avi");
  // Four set-ups refused for an unknown video codec, a frame rate of 0, an unsupported audio codec
  // and an unsupported L16 rate. They share one path, so the single check behind them shows that
  // none of them created the file.
  EXPECT_EQ(-1, utility.InitAviWriting(path.c_str(), Codec("L16", 16000, 160), Video("H264"), false));
  EXPECT_EQ(1, traces_.Count("InitAviWriting() Codec not supported"));
  EXPECT_EQ(-1, utility.InitAviWriting(path.c_str(), Codec("L16", 16000, 160), Video("I420", 176, 144, 0), false));
  EXPECT_EQ(1, traces_.Count("video frame rate 0 not supported"));
  EXPECT_EQ(-1, utility.InitAviWriting(path.c_str(), Codec("G722", 16000, 320), Video("I420"), false));
  EXPECT_EQ(-1, utility.InitAviWriting(path.c_str(), Codec("L16", 12000, 120), Video("I420"), false));
  EXPECT_FALSE(std::filesystem::exists(path));
  vox::VideoCodec codec;
  // No file was ever set up, so there is no video codec to report.
  EXPECT_EQ(-1, utility.VideoCodecInst(codec));
}

TEST_F(AviFileTest, UnwritableFileFailsEveryChunk) {
  ModuleFileUtility utility(1);
  const std::string path = folder_.File("missing/folder/x.avi");
  // Set-up succeeds although the folder does not exist. The failure shows at each write instead,
  // and closing afterwards still returns 0, so callers must check the result of their writes.
  ASSERT_EQ(0, utility.InitAviWriting(path.c_str(), Codec("L16", 16000, 160), Video("I420"), false));
  const int8_t data[4] = {};
  EXPECT_EQ(-1, utility.WriteAviVideoData(data, 4));
  EXPECT_EQ(-1, utility.WriteAviAudioData(data, 4));
  EXPECT_EQ(0, utility.CloseAviFiles());
}

// Opens a table of damaged or unsupported images. Each must fail with its own trace and leave the
// reader closed for good.
TEST_F(AviFileTest, OpenRefusals) {
  const Bytes video = VideoList("I420", 2);
  const Bytes movi = Chunk("00db", Payload(8, 1));
  struct Case {
    const char* name;
    Bytes image;
    const char* trace;
  };
  Bytes wave = Chunk("RIFF", avi_testing::Text("WAVEfmt "));
  Bytes twoJunks = Chunk("JUNK", Bytes(4));
  avi_testing::Append(twoJunks, Chunk("JUNK", Bytes(4)));
  Bytes truncated = AviImage(MainHeader(0x10, 1), video, movi);
  // Cuts the file inside the stream list, which starts at byte 88, so the sizes in the headers
  // promise more than the file holds.
  truncated.resize(200);
  Bytes listTooLong = AviImage(MainHeader(0x10, 1), video, movi);
  // Byte 92 is the lowest byte of the stream list's size, as sizes are stored low byte first.
  listTooLong[92] = 0xFF;  // the stream list runs past the header list
  const Case cases[] = {
      {"not riff", Bytes{'R', 'I', 'F', 'X', 0, 0, 0, 0, 'A', 'V', 'I', ' '}, "Not a RIFF file!"},
      {"wave", wave, "Not an AVI file!"},
      {"index required", AviImage(MainHeader(0x20, 1), video, movi), "Unsupported or corrupt AVI format"},
      {"no stream", AviImage(MainHeader(0x10, 0), video, movi), "Unsupported or corrupt AVI format"},
      {"video length 0", AviImage(MainHeader(0x10, 1), VideoList("I420", 0), movi),
       "Unsupported or corrupt AVI format"},
      {"only a text stream",
       AviImage(MainHeader(0x10, 1), List("strl", avi_testing::StreamHeader("txts", nullptr, 1, 1)), movi),
       "Unsupported or corrupt AVI format"},
      {"more streams than lists", AviImage(MainHeader(0x10, 2), video, movi), "Unsupported or corrupt AVI format"},
      {"list info before movi",
       AviImage(MainHeader(0x10, 1), video, movi, List("INFO", Chunk("ISFT", avi_testing::Text("x")))),
       "Unsupported or corrupt AVI format"},
      {"two junk chunks before movi", AviImage(MainHeader(0x10, 1), video, movi, twoJunks),
       "Unsupported or corrupt AVI format"},
      {"truncated", truncated, "Unsupported or corrupt AVI format"},
      {"stream list too long", listTooLong, "Unsupported or corrupt AVI format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases expect the same text exactly once, so the traces of the case before must go.
    traces_.Clear();
    const std::string path = Write("refused.avi", c.image);
    AviFile avi;
    EXPECT_EQ(-1, avi.Open(AviFile::kVideo, path.c_str(), false));
    // Counted before the read and the second Open below, so that only the first Open can have
    // produced the trace.
    EXPECT_EQ(1, traces_.Count(c.trace));
    int32_t size = 8;
    uint8_t buffer[8];
    EXPECT_EQ(-1, avi.ReadVideo(buffer, size));
    EXPECT_EQ(-1, avi.Open(AviFile::kVideo, path.c_str(), false));  // not opened again
  }
  AviFile avi;
  EXPECT_EQ(-1, avi.Open(AviFile::kVideo, nullptr, false));
  EXPECT_EQ(1, traces_.Count("\tfileName not valid!"));
  AviFile missing;
  EXPECT_EQ(-1, missing.Open(AviFile::kVideo, folder_.File("none.avi").c_str(), false));
  EXPECT_EQ(1, traces_.Count("Could not open file!"));
}

// Chunk ids are built from the position among the streams the reader knows. Here the text stream
// gets no number, so audio is read from 01wb although it is third in the file.
TEST_F(AviFileTest, StreamsNumberedInFileOrderAndChunksFiltered) {
  // Video, then a text stream that is passed over, then audio: the audio
  // stream is number 1.
  Bytes streams = VideoList("I420", 3);
  avi_testing::Append(streams, List("strl", avi_testing::StreamHeader("txts", nullptr, 1, 1)));
  avi_testing::Append(streams, AudioList(1, 16000, 16));
  Bytes movi;
  avi_testing::Append(movi, Chunk("00dc", Payload(10, 1)));
  avi_testing::Append(movi, Chunk("01wb", Payload(7, 2)));   // odd: a pad byte follows
  avi_testing::Append(movi, Chunk("02wb", Payload(6, 3)));   // the text stream's number in the file
  avi_testing::Append(movi, List("rec ", Chunk("00dc", Payload(4, 4)) ));  // never returned
  avi_testing::Append(movi, Chunk("00db", Payload(12, 5)));
  avi_testing::Append(movi, Chunk("01wb", Payload(8, 6)));
  avi_testing::Append(movi, Chunk("00dc", Payload(14, 7)));
  const std::string path = Write("three.avi", AviImage(MainHeader(0x10, 3), streams, movi));

  AviFile video, audio;
  ASSERT_EQ(0, video.Open(AviFile::kVideo, path.c_str(), false));
  ASSERT_EQ(0, audio.Open(AviFile::kAudio, path.c_str(), false));
  // Both 00dc and 00db count as video. The chunk with seed 4 is missing because it sits inside a
  // nested list, which the reader steps over whole.
  EXPECT_EQ((std::vector<Bytes>{Payload(10, 1), Payload(12, 5), Payload(14, 7)}), ReadAll(video, true));
  EXPECT_EQ(1, traces_.Count("Reached end of AVI                             file!"));
  // The chunk after the 7-byte one is found only if the reader skips the pad byte. The 02wb chunk
  // is left out.
  EXPECT_EQ((std::vector<Bytes>{Payload(7, 2), Payload(8, 6)}), ReadAll(audio, false));
  // After the end, every read reports it again.
  int32_t size = 100;
  uint8_t buffer[100];
  EXPECT_EQ(-1, video.ReadVideo(buffer, size));
  EXPECT_EQ(0, size);
  size = 100;
  EXPECT_EQ(-1, audio.ReadVideo(buffer, size));
  EXPECT_EQ(0, size);
  EXPECT_EQ(1, traces_.Count("File not open as video!"));
  size = 100;
  EXPECT_EQ(-1, video.ReadAudio(buffer, size));
  EXPECT_EQ(1, traces_.Count("File not open as audio!"));

  vox::AviWaveFormat wave;
  ASSERT_EQ(0, audio.GetAudioFormat(wave));
  EXPECT_EQ(1, wave.formatTag);
  EXPECT_EQ(16000u, wave.samplesPerSec);
  EXPECT_EQ(16, wave.bitsPerSample);
}

// The opposite order: the audio list comes first and takes number 0, which makes video number 1.
// The 00dc chunk is a decoy that a reader with a fixed video id would return.
TEST_F(AviFileTest, AudioListedFirstIsStreamZero) {
  Bytes streams = AudioList(7, 8000, 8);
  avi_testing::Append(streams, VideoList("VP80", 2));
  Bytes movi;
  avi_testing::Append(movi, Chunk("00wb", Payload(80, 1)));
  avi_testing::Append(movi, Chunk("01dc", Payload(30, 2)));
  avi_testing::Append(movi, Chunk("00dc", Payload(31, 3)));  // not the video's id here
  avi_testing::Append(movi, Chunk("01db", Payload(32, 4)));
  const std::string path = Write("audiofirst.avi", AviImage(MainHeader(0x10, 2), streams, movi));
  AviFile video, audio;
  ASSERT_EQ(0, video.Open(AviFile::kVideo, path.c_str(), false));
  ASSERT_EQ(0, audio.Open(AviFile::kAudio, path.c_str(), false));
  EXPECT_EQ((std::vector<Bytes>{Payload(30, 2), Payload(32, 4)}), ReadAll(video, true));
  EXPECT_EQ(std::vector<Bytes>{Payload(80, 1)}, ReadAll(audio, false));
}

TEST_F(AviFileTest, LoopingReaderStartsAgainBehindMovi) {
  Bytes movi;
  for (int i = 0; i < 3; ++i) avi_testing::Append(movi, Chunk("00db", Payload(20, i)));
  const std::string path = Write("loop.avi", AviImage(MainHeader(0x10, 1), VideoList("I420", 3), movi));
  AviFile avi;
  ASSERT_EQ(0, avi.Open(AviFile::kVideo, path.c_str(), true));
  // A looping reader does not report an end, so the limit is what stops ReadAll. Eight reads over
  // three chunks give 0 1 2 0 1 2 0 1, which passes the end twice and so leaves two traces.
  const auto chunks = ReadAll(avi, true, 8);
  ASSERT_EQ(8u, chunks.size());
  for (size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(Payload(20, static_cast<int>(i % 3)), chunks[i]) << i;
  EXPECT_EQ(2, traces_.Count("starting from the beginning."));

  // A looping reader whose stream has no chunk in the file ends instead of
  // searching for ever.
  AviFile audio;
  Bytes streams = VideoList("I420", 3);
  avi_testing::Append(streams, AudioList(7, 8000, 8));
  const std::string noAudio = Write("noaudio.avi", AviImage(MainHeader(0x10, 2), streams, movi));
  ASSERT_EQ(0, audio.Open(AviFile::kAudio, noAudio.c_str(), true));
  int32_t size = 100;
  uint8_t buffer[100];
  EXPECT_EQ(-1, audio.ReadAudio(buffer, size));
  EXPECT_EQ(0, size);
  EXPECT_EQ(1, traces_.Count("No chunk of the stream"));
}

// A chunk of 50 bytes does not fit the buffer of 20. The read fails, but the reader moves on, so
// the next call returns the 9-byte chunk instead of failing on the same one again. Callers cannot
// take each failure for the end of the file.
TEST_F(AviFileTest, ChunkLargerThanTheBufferIsSkipped) {
  Bytes movi;
  avi_testing::Append(movi, Chunk("00db", Payload(50, 1)));
  avi_testing::Append(movi, Chunk("00db", Payload(9, 2)));
  const std::string path = Write("big.avi", AviImage(MainHeader(0x10, 1), VideoList("I420", 2), movi));
  AviFile avi;
  ASSERT_EQ(0, avi.Open(AviFile::kVideo, path.c_str(), false));
  uint8_t buffer[20];
  int32_t size = sizeof(buffer);
  EXPECT_EQ(-1, avi.ReadVideo(buffer, size));
  EXPECT_EQ(0, size);
  EXPECT_EQ(1, traces_.Count("AVI read buffer too small!"));
  size = sizeof(buffer);
  ASSERT_EQ(0, avi.ReadVideo(buffer, size));
  EXPECT_EQ(Payload(9, 2), Bytes(buffer, buffer + size));
}

// Header chunks longer than the structures they fill must be consumed by their stated size. If the
// reader advanced by the size of its own structure, it would look for the next chunk in the middle
// of the data.
TEST_F(AviFileTest, OversizedHeaderChunksAreReadBySize) {
  // A main header of 64 bytes, a stream name of 40, a configuration of 100
  // and an audio format with 100 extra bytes, each followed by what must
  // still be found.
  Bytes videoExtras = Chunk("strn", Bytes(40, 'n'));
  avi_testing::Append(videoExtras, Chunk("strd", Payload(100, 9)));
  avi_testing::Append(videoExtras, Chunk("vprp", Bytes(68, 0)));
  Bytes streams = VideoList("VP80", 1, videoExtras);
  Bytes audio = avi_testing::StreamHeader("auds", nullptr, 8000, 1);
  avi_testing::Append(audio, avi_testing::WaveFormat(6, 8000, 8, true, Payload(100, 3)));
  avi_testing::Append(audio, Chunk("strn", Bytes(33, 'a')));  // odd, padded
  avi_testing::Append(audio, Chunk("JUNK", Bytes(30, 0)));
  avi_testing::Append(streams, List("strl", audio));
  Bytes movi = Chunk("00dc", Payload(5, 1));
  avi_testing::Append(movi, Chunk("01wb", Payload(80, 2)));
  const std::string path = Write("oversized.avi", AviImage(MainHeader(0x10, 2, 64), streams, movi));

  ModuleFileUtility utility(1);
  ASSERT_EQ(0, utility.InitAviReading(path.c_str(), false, false));
  vox::VideoCodec codec;
  ASSERT_EQ(0, utility.VideoCodecInst(codec));
  EXPECT_STREQ("VP8", codec.plName);
  EXPECT_EQ(vox::kVideoCodecVP8, codec.codecType);
  EXPECT_EQ(176, codec.width);
  EXPECT_EQ(144, codec.height);
  EXPECT_EQ(15, codec.maxFramerate);
  vox::CodecInst audioCodec{};
  ASSERT_EQ(0, utility.codec_info(audioCodec));
  EXPECT_STREQ("PCMA", audioCodec.plname);
  int8_t buffer[200];
  // Reading returns the data length alone, unlike writing, where the returned length includes the
  // 8-byte chunk header.
  EXPECT_EQ(5, utility.ReadAviVideoData(buffer, sizeof(buffer)));
  EXPECT_EQ(80, utility.ReadAviAudioData(buffer, sizeof(buffer)));
  EXPECT_EQ(Payload(80, 2), Bytes(buffer, buffer + 80));

  AviFile avi;
  ASSERT_EQ(0, avi.Open(AviFile::kVideo, path.c_str(), false));
  vox::AviStreamHeader header;
  vox::AviBitmapHeader bitmap;
  uint8_t config[64];
  int32_t configSize = sizeof(config);
  ASSERT_EQ(0, avi.GetVideoFormat(header, bitmap, config, configSize));
  // Of the 100 configuration bytes the first 64 are kept, and the rest is skipped without an
  // error.
  ASSERT_EQ(64, configSize);
  EXPECT_EQ(0, std::memcmp(config, Payload(100, 9).data(), 64));
}

TEST_F(AviFileTest, ToolStyleHeaderListWithJunkInside) {
  // JUNK inside the stream lists and at the end of the header list, then the
  // padding JUNK before movi.
  Bytes streams = VideoList("I420", 1, Chunk("JUNK", Bytes(24, 0)));
  avi_testing::Append(streams, AudioList(1, 16000, 16, Chunk("JUNK", Bytes(24, 0))));
  avi_testing::Append(streams, Chunk("JUNK", Bytes(260, 0)));
  Bytes movi = Chunk("00dc", Payload(6, 1));
  avi_testing::Append(movi, Chunk("01wb", Payload(4, 2)));
  // A single JUNK chunk between the headers and movi is accepted. OpenRefusals shows that two in a
  // row are not.
  const std::string path = Write("tool.avi", AviImage(MainHeader(0x910, 2), streams, movi, Chunk("JUNK", Bytes(1016, 0))));
  AviFile video, audio;
  ASSERT_EQ(0, video.Open(AviFile::kVideo, path.c_str(), false));
  ASSERT_EQ(0, audio.Open(AviFile::kAudio, path.c_str(), false));
  EXPECT_EQ(std::vector<Bytes>{Payload(6, 1)}, ReadAll(video, true));
  EXPECT_EQ(std::vector<Bytes>{Payload(4, 2)}, ReadAll(audio, false));
}

// ---- through the media file module ----

struct ModuleDeleter {
  // Lets unique_ptr free the module at the end of its scope, also when a failed ASSERT leaves the
  // test early.
  void operator()(vox::MediaFile* m) const { delete m; }
};
using Module = std::unique_ptr<vox::MediaFile, ModuleDeleter>;

// Records through the module and plays the result back, for both video codecs and for a video-only
// file. The last case passes an audio codec too, to show that it does no harm when only video is
// recorded.
TEST_F(AviFileTest, RecordingPlaysBackChunkForChunk) {
  struct Case {
    const char* video;
    vox::CodecInst audio;
    bool videoOnly;
  };
  const Case cases[] = {{"I420", Codec("L16", 16000, 160), false},
                        {"VP8", Codec("PCMU", 8000, 80, 1, 0), false},
                        {"VP8", Codec("PCMA", 8000, 80, 1, 8), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.video);
    const std::string path = folder_.File("module.avi");
    const vox::VideoCodec videoCodec = Video(c.video, 32, 16, 30);
    std::vector<Bytes> frames, sound;
    {
      Module m(vox::MediaFile::CreateMediaFile(1));
      ASSERT_EQ(0, m->StartRecordingVideoFile(path.c_str(), vox::kFileFormatAviFile, c.audio, videoCodec,
                                              c.videoOnly));
      for (int i = 0; i < 6; ++i) {
        // A full frame is 32 * 16 * 3 / 2 = 768 bytes. Every second one is a byte shorter, so
        // padded and unpadded chunks alternate and the lengths must come back as 768, 767, 768 and
        // so on.
        frames.push_back(Payload(32 * 16 * 3 / 2 - (i % 2), i));
        ASSERT_EQ(0, m->IncomingAVIVideoData(reinterpret_cast<const int8_t*>(frames.back().data()),
                                             static_cast<uint32_t>(frames.back().size())));
        if (c.videoOnly) continue;
        for (int k = 0; k < 3; ++k) {
          sound.push_back(Payload(160, 50 + 3 * i + k));
          ASSERT_EQ(0, m->IncomingAudioData(reinterpret_cast<const int8_t*>(sound.back().data()), 160));
        }
      }
      ASSERT_EQ(0, m->StopRecording());
    }
    Module m(vox::MediaFile::CreateMediaFile(1));
    ASSERT_EQ(0, m->StartPlayingVideoFile(path.c_str(), false, c.videoOnly, vox::kFileFormatAviFile));
    vox::VideoCodec got;
    ASSERT_EQ(0, m->VideoCodecInst(got));
    // The name comes back as it was given, although the file stores VP8 as VP80.
    EXPECT_STREQ(c.video, got.plName);
    EXPECT_EQ(32, got.width);
    EXPECT_EQ(16, got.height);
    EXPECT_EQ(30, got.maxFramerate);
    if (!c.videoOnly) {
      vox::CodecInst codec{};
      ASSERT_EQ(0, m->codec_info(codec));
      EXPECT_STREQ(c.audio.plname, codec.plname);
      EXPECT_EQ(c.audio.plfreq, codec.plfreq);
    }
    Bytes buffer(4000);
    for (size_t i = 0; i < frames.size(); ++i) {
      // The length is the room in the buffer on the way in and the bytes delivered on the way out,
      // so it is set again for each call.
      uint32_t length = static_cast<uint32_t>(buffer.size());
      ASSERT_EQ(0, m->PlayoutAVIVideoData(reinterpret_cast<int8_t*>(buffer.data()), length));
      EXPECT_EQ(frames[i], Bytes(buffer.begin(), buffer.begin() + length)) << i;
    }
    // All the video was read before the first sound. This works because the two streams are read
    // independently, and reaching the last video chunk does not yet end the play; only a read
    // beyond it does.
    for (size_t i = 0; i < sound.size(); ++i) {
      uint32_t length = static_cast<uint32_t>(buffer.size());
      ASSERT_EQ(0, m->PlayoutAudioData(reinterpret_cast<int8_t*>(buffer.data()), length));
      EXPECT_EQ(sound[i], Bytes(buffer.begin(), buffer.begin() + length)) << i;
    }
    // The end of the file ends the play.
    uint32_t length = static_cast<uint32_t>(buffer.size());
    // At this level the end is not an error: the call returns 0 with length 0 and the module stops
    // playing. A caller has to look at the length or at IsPlaying, not at the result.
    EXPECT_EQ(0, m->PlayoutAVIVideoData(reinterpret_cast<int8_t*>(buffer.data()), length));
    EXPECT_EQ(0u, length);
    EXPECT_FALSE(m->IsPlaying());
  }
}

TEST_F(AviFileTest, ModuleLoopsAndRefusesWhatItCannotPlay) {
  const std::string path = folder_.File("loop.avi");
  {
    Module m(vox::MediaFile::CreateMediaFile(1));
    ASSERT_EQ(0, m->StartRecordingVideoFile(path.c_str(), vox::kFileFormatAviFile, Codec("L16", 16000, 160),
                                            Video("I420", 16, 16), true));
    const Bytes frame = Payload(384, 1);
    for (int i = 0; i < 2; ++i)
      ASSERT_EQ(0, m->IncomingAVIVideoData(reinterpret_cast<const int8_t*>(frame.data()), 384));
    ASSERT_EQ(0, m->StopRecording());
  }
  Module m(vox::MediaFile::CreateMediaFile(1));
  // A file without an audio stream plays only as video.
  EXPECT_EQ(-1, m->StartPlayingVideoFile(path.c_str(), true, false, vox::kFileFormatAviFile));
  EXPECT_EQ(1, traces_.Count("Not a valid AVI file!"));
  // The same module starts after the refusal above, so a failed start leaves it ready for another
  // try.
  ASSERT_EQ(0, m->StartPlayingVideoFile(path.c_str(), true, true, vox::kFileFormatAviFile));
  Bytes buffer(400);
  // Five reads from a file of two frames pass its end twice, so looping must work for each to
  // deliver 384 bytes, which is 16 * 16 * 3 / 2. Both frames have the same content, so only the
  // length is checked.
  for (int i = 0; i < 5; ++i) {
    uint32_t length = static_cast<uint32_t>(buffer.size());
    ASSERT_EQ(0, m->PlayoutAVIVideoData(reinterpret_cast<int8_t*>(buffer.data()), length));
    EXPECT_EQ(384u, length) << i;
  }
  // Audio of a video-only play: no reader, the play ends.
  uint32_t length = static_cast<uint32_t>(buffer.size());
  // Even a looping play is ended by this call, again with result 0 and length 0. The trace is what
  // tells it apart from an ordinary end of file.
  EXPECT_EQ(0, m->PlayoutAudioData(reinterpret_cast<int8_t*>(buffer.data()), length));
  EXPECT_EQ(0u, length);
  EXPECT_FALSE(m->IsPlaying());
  EXPECT_EQ(1, traces_.Count("AVI file not opened."));
}

}  // namespace avi_file_test
