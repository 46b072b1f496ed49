// Media files beside sox, soxi, ffmpeg, ffprobe and file: what the module
// writes reads right in the tools, and what the tools write reads right in
// the module.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "engine/media/media_file.h"
#include "engine/media/media_test_util.h"
#include "testing/needs.h"

namespace {

using media_testing::Codec;
using media_testing::ReadBytes;
using media_testing::TestFolder;
using media_testing::TraceLines;
using vox::MediaFile;

// Runs the media module against sox, ffmpeg and related command-line tools in both directions:
// files it records are read by the tools, and files the tools make are played by it. The fixture
// turns each shell command into a checked step with captured text, and drains a played file into
// one byte vector, so that most tests end in an exact comparison of bytes. Every module is held by
// a smart pointer with its own deleter, which frees it when a check leaves the test early.
struct PeerModuleDeleter {
  void operator()(MediaFile* m) const { delete m; }
};
using PeerModule = std::unique_ptr<MediaFile, PeerModuleDeleter>;

class MediaToolsPeer : public ::testing::Test {
 protected:
  void SetUp() override { QORHS_NEED_PROGRAMS("sox", "soxi", "ffmpeg", "ffprobe", "file"); }

  // Runs a command, bounded in time; its output (both streams) in *output.
  bool Run(const std::string& command, std::string* output = nullptr) {
    const std::string log = folder_.File("command.txt");
    // A command cut off by timeout exits with a nonzero status, so a hung tool shows up as a
    // failed run. The redirection truncates the log, so its text has to be read before the next
    // Run in the same folder.
    const int rc = std::system(("timeout 60 " + command + " >" + log + " 2>&1").c_str());
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    if (output) *output = text.str();
    // An EXPECT lets the function still return its result; a test that cannot go on without the
    // command's output file wraps the call in ASSERT_TRUE.
    EXPECT_EQ(0, rc) << command << "\n" << text.str();
    return rc == 0;
  }

  // Drops the result of Run, which has already recorded any failure, and strips the trailing
  // newlines and spaces so that a tool's answer can be compared as an exact string.
  std::string Trimmed(const std::string& command) {
    std::string out;
    Run(command, &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

  // Every byte the module hands out for the file, block by block.
  std::vector<uint8_t> PlayAll(const std::string& path, uint32_t* blockBytes, vox::CodecInst* codec = nullptr) {
    PeerModule m(MediaFile::CreateMediaFile(1));
    std::vector<uint8_t> all;
    if (m->StartPlayingAudioFile(path.c_str(), 0, false, vox::kFileFormatWavFile, nullptr) != 0) {
      ADD_FAILURE() << "not played: " << path;
      return all;
    }
    if (codec) m->codec_info(*codec);
    std::vector<int8_t> block(4000);
    *blockBytes = 0;
    // The cap on blocks ends the loop even if the module never reports the end of the file.
    for (int i = 0; i < 100000 && m->IsPlaying(); ++i) {
      // The length goes in as the room in the buffer and comes back as the bytes delivered, so it
      // has to be set again before each call. The 4000 bytes exceed the largest block expected
      // here, 960.
      uint32_t length = static_cast<uint32_t>(block.size());
      EXPECT_EQ(0, m->PlayoutAudioData(block.data(), length));
      if (length == 0) break;
      // The first block fixes the size that all later ones must have, so a short last block would
      // fail the test instead of passing unnoticed.
      if (*blockBytes == 0) *blockBytes = length;
      EXPECT_EQ(*blockBytes, length);
      all.insert(all.end(), block.begin(), block.begin() + length);
    }
    return all;
  }

  TestFolder folder_;
};

// Records 1234 bytes of one-byte samples, of which the header declares 1200, or 15 blocks of 80.
// The other 34 bytes are in the file but lie outside the declared data size, so the tools do not
// count them.
TEST_F(MediaToolsPeer, MuLawRecordingReadsAsTwelveHundredSamples) {
  const std::string path = folder_.File("mulaw.wav");
  PeerModule m(MediaFile::CreateMediaFile(1));
  ASSERT_EQ(0, m->StartRecordingAudioFile(path.c_str(), vox::kFileFormatWavFile, Codec("PCMU", 8000, 160, 1, 0)));
  std::vector<int8_t> data(1234);
  // Since 37 is odd, the pattern takes 256 different values before it repeats, so a lost or
  // shifted byte shows in the comparison below.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<int8_t>(i * 37);
  // The two pieces are deliberately no multiple of 80 bytes, so the declared size depends on the
  // sum and not on the single calls.
  ASSERT_EQ(0, m->IncomingAudioData(data.data(), 1000));
  ASSERT_EQ(0, m->IncomingAudioData(data.data() + 1000, 234));
  ASSERT_EQ(0, m->StopRecording());
  EXPECT_EQ(44u + 1234u, ReadBytes(path).size());

  EXPECT_NE(std::string::npos,
            Trimmed("file -b " + path).find("WAVE audio, ITU G.711 mu-law, mono 8000 Hz"));
  EXPECT_EQ("1200", Trimmed("soxi -s " + path));
  // For a WAV stream the time base is one sample, so duration_ts is a sample count.
  EXPECT_EQ("1200", Trimmed("ffprobe -v error -select_streams a:0 -show_entries stream=duration_ts -of csv=p=0 " + path));
  EXPECT_EQ("pcm_mulaw,8000,1",
            Trimmed("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 " + path));
  // ffmpeg copies out exactly the bytes recorded, up to the header's size.
  const std::string raw = folder_.File("mulaw.raw");
  ASSERT_TRUE(Run("ffmpeg -v error -y -i " + path + " -c:a copy -f mulaw " + raw));
  const auto back = ReadBytes(raw);
  // The size must hold before the memcmp, which would otherwise read past a shorter vector.
  ASSERT_EQ(1200u, back.size());
  EXPECT_EQ(0, std::memcmp(back.data(), data.data(), 1200));
}

TEST_F(MediaToolsPeer, LinearRecordingDecodesToTheSameSamples) {
  const std::string path = folder_.File("l16.wav");
  PeerModule m(MediaFile::CreateMediaFile(1));
  ASSERT_EQ(0, m->StartRecordingAudioFile(path.c_str(), vox::kFileFormatWavFile, Codec("L16", 16000, 160)));
  // 50 blocks of 160 samples make the 8000 that soxi must report. The ramp climbs by 7 from -20000
  // and wraps past 32767 near its end, so both signs and large values are covered.
  const auto samples = media_testing::Ramp(160 * 50, -20000);
  // The index counts samples while the module takes bytes: 160 samples are 320 bytes, 10 ms at
  // 16000 Hz.
  for (size_t at = 0; at < samples.size(); at += 160)
    ASSERT_EQ(0, m->IncomingAudioData(reinterpret_cast<const int8_t*>(samples.data() + at), 320));
  ASSERT_EQ(0, m->StopRecording());

  EXPECT_EQ("16000", Trimmed("soxi -r " + path));
  EXPECT_EQ("16", Trimmed("soxi -b " + path));
  EXPECT_EQ("8000", Trimmed("soxi -s " + path));
  EXPECT_NE(std::string::npos, Trimmed("file -b " + path).find("Microsoft PCM, 16 bit, mono 16000 Hz"));
  const std::string raw = folder_.File("l16.raw");
  ASSERT_TRUE(Run("sox " + path + " -t raw -e signed -b 16 " + raw));
  EXPECT_EQ(media_testing::SampleBytes(samples), ReadBytes(raw));
}

// One file to be made and what the module must report for it. The block size is 10 ms of mono
// output: 16000 Hz gives 160 samples of two bytes, 320, while mu-law at 8000 Hz gives 80 samples
// of one byte. The 44100 Hz file is reported as 44000 Hz, hence 440 samples and 880 bytes.
struct ToolInput {
  const char* name;
  const char* command;  // %s: the output file
  const char* plname;
  int32_t plfreq;
  int channels;
  uint32_t blockBytes;  // as played (mixed to mono)
};

TEST_F(MediaToolsPeer, ToolMadeFilesReadLikeSoxReadsThem) {
  const std::string sine = "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=8000:duration=1 ";
  const ToolInput inputs[] = {
      {"sox16k", "sox -n -r 16000 -b 16 -c 1 %s synth 1 sine 440", "L16", 16000, 1, 320},
      {"mulaw", "-c:a pcm_mulaw %s", "PCMU", 8000, 1, 80},
      {"alaw", "-c:a pcm_alaw %s", "PCMA", 8000, 1, 80},
      {"u8", "-c:a pcm_u8 %s", "L16", 8000, 1, 80},
      {"44k", "-ar 44100 %s", "L16", 44000, 1, 880},
      {"stereo48k", "-ac 2 -ar 48000 %s", "L16", 48000, 2, 960},
  };
  for (const ToolInput& input : inputs) {
    SCOPED_TRACE(input.name);
    const std::string path = folder_.File(std::string(input.name) + ".wav");
    std::string command = input.command;
    command.replace(command.find("%s"), 2, path);
    // Entries not starting with "sox" are only the output arguments of ffmpeg and need the sine
    // source in front.
    if (command.rfind("sox", 0) != 0) command = sine + command;
    ASSERT_TRUE(Run(command));
    // The file's own encoding and channels, as sox reads them.
    const std::string raw = folder_.File(std::string(input.name) + ".raw");
    ASSERT_TRUE(Run("sox " + path + " -t raw " + raw));
    std::vector<uint8_t> want = ReadBytes(raw);
    if (input.channels == 2) {
      std::vector<uint8_t> mixed;
      for (size_t i = 0; i + 3 < want.size(); i += 4) {
        // The cast to 16 bits restores the sign: bytes FF FF give 65535 and then -1.
        const int left = static_cast<int16_t>(want[i] | (want[i + 1] << 8));
        const int right = static_cast<int16_t>(want[i + 2] | (want[i + 3] << 8));
        // Adds in int so that two loud samples cannot overflow, and rounds halves up: 1 and 2 give
        // 2, -1 and -2 give -1. The module's mix is compared byte for byte, so the rounding has to
        // agree.
        const int16_t mono = static_cast<int16_t>((left + right + 1) >> 1);
        mixed.push_back(static_cast<uint8_t>(mono & 0xff));
        mixed.push_back(static_cast<uint8_t>((mono >> 8) & 0xff));
      }
      want = mixed;
    }
    uint32_t blockBytes = 0;
    vox::CodecInst codec{};
    const auto got = PlayAll(path, &blockBytes, &codec);
    EXPECT_STREQ(input.plname, codec.plname);
    EXPECT_EQ(input.plfreq, codec.plfreq);
    EXPECT_EQ(input.channels, codec.channels);
    EXPECT_EQ(input.blockBytes, blockBytes);
    // Whole blocks only: the tail shorter than a block is not played.
    want.resize(want.size() / input.blockBytes * input.blockBytes);
    // For example, 88200 bytes at 44100 Hz are cut to 100 blocks of 880, that is 88000.
    EXPECT_EQ(want.size(), got.size());
    EXPECT_TRUE(want == got);
  }
}

// Half a second at 16000 Hz is 8000 frames, exactly 50 blocks of 160, so no tail is left over and
// the call after the last block must report the end.
TEST_F(MediaToolsPeer, StereoSixteenKiloHertzPerChannel) {
  const std::string path = folder_.File("stereo.wav");
  ASSERT_TRUE(Run("sox -n -r 16000 -b 16 -c 2 " + path + " synth 0.5 sine 440 sine 1000"));
  const std::string raw = folder_.File("stereo.raw");
  ASSERT_TRUE(Run("sox " + path + " -t raw " + raw));
  const auto want = ReadBytes(raw);
  PeerModule m(MediaFile::CreateMediaFile(1));
  ASSERT_EQ(0, m->StartPlayingAudioFile(path.c_str(), 0, false, vox::kFileFormatWavFile, nullptr));
  ASSERT_TRUE(m->IsStereo());
  int8_t left[320], right[320];
  size_t frame = 0;
  for (int block = 0; block < 50; ++block) {
    uint32_t length = sizeof(left);
    ASSERT_EQ(0, m->PlayoutStereoData(left, right, length));
    ASSERT_EQ(320u, length) << block;
    for (int i = 0; i < 160; ++i, ++frame) {
      // A frame in the raw file is four bytes, left sample first: frame 160, the first of the
      // second block, has its left sample at byte 640 and its right one at 642.
      ASSERT_EQ(0, std::memcmp(left + 2 * i, want.data() + 4 * frame, 2)) << frame;
      ASSERT_EQ(0, std::memcmp(right + 2 * i, want.data() + 4 * frame + 2, 2)) << frame;
    }
  }
  uint32_t length = sizeof(left);
  // Reaching the end is no error: the call succeeds with a length of zero, and playing stops.
  ASSERT_EQ(0, m->PlayoutStereoData(left, right, length));
  EXPECT_EQ(0u, length);
  EXPECT_FALSE(m->IsPlaying());
}

TEST_F(MediaToolsPeer, UnsupportedToolMadeFilesAreRefused) {
  const std::string sine = "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=8000:duration=0.2 ";
  struct Refused {
    const char* name;
    std::string command;
    const char* trace;
  };
  const std::string s24 = folder_.File("s24.wav"), f24 = folder_.File("f24.wav"), ch3 = folder_.File("ch3.wav");
  const Refused cases[] = {
      // sox's plain PCM form keeps the tag 1 with 24 bits.
      {"sox 24 bit", "sox -n -r 8000 -b 24 -c 1 -t wavpcm " + s24 + " synth 0.2 sine 440", "nBitsPerSample value=24 not supported!"},
      // ffmpeg writes 24-bit and three-channel audio in the extensible format.
      {"ffmpeg 24 bit", sine + "-c:a pcm_s24le " + f24, "Coding formatTag value=65534 not supported!"},
      {"ffmpeg 3 channels", sine + "-ac 3 " + ch3, "Coding formatTag value=65534 not supported!"},
  };
  // Must keep the order of the cases above, as one index picks from both.
  const std::string paths[] = {s24, f24, ch3};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(Run(cases[i].command));
    // Made anew for each file, after the tool has run, so the count below covers this file alone.
    TraceLines traces;
    PeerModule m(MediaFile::CreateMediaFile(1));
    EXPECT_EQ(-1, m->StartPlayingAudioFile(paths[i].c_str(), 0, false, vox::kFileFormatWavFile, nullptr));
    // Counted before FileDurationMs opens the same file, whose own trace lines would otherwise be
    // added.
    EXPECT_EQ(1, traces.Count(cases[i].trace));
    uint32_t ms = 0;
    EXPECT_EQ(-1, m->FileDurationMs(paths[i].c_str(), ms, vox::kFileFormatWavFile, 8000));
  }
}

TEST_F(MediaToolsPeer, OddChunkWithPadReadsAsSoxReadsIt) {
  std::vector<uint8_t> list;
  media_testing::PutText(list, "LIST");
  // The 13 bytes are "INFOISFT", a four-byte size and one letter. The pad is not part of the size,
  // so a reader that fails to skip it looks for "data" one byte too early.
  media_testing::PutLe32(list, 13);
  media_testing::PutText(list, "INFOISFT");
  media_testing::PutLe32(list, 1);
  list.push_back('x');
  list.push_back(0);  // pad byte
  // 800 samples are 1600 bytes, ten whole blocks of 160, so playing drops nothing and the full raw
  // file can be compared.
  const auto samples = media_testing::Ramp(800, -3000);
  const std::string path = folder_.File("odd.wav");
  media_testing::WriteBytes(path, media_testing::WavImage(1, 1, 8000, 16, media_testing::SampleBytes(samples), list));
  const std::string raw = folder_.File("odd.raw");
  ASSERT_TRUE(Run("sox " + path + " -t raw -e signed -b 16 " + raw));
  EXPECT_EQ(media_testing::SampleBytes(samples), ReadBytes(raw));
  uint32_t blockBytes = 0;
  EXPECT_EQ(ReadBytes(raw), PlayAll(path, &blockBytes));
  EXPECT_EQ(160u, blockBytes);
  uint32_t ms = 0;
  PeerModule m(MediaFile::CreateMediaFile(1));
  ASSERT_EQ(0, m->FileDurationMs(path.c_str(), ms, vox::kFileFormatWavFile, 8000));
  // The duration comes from the file size less 44 bytes, at 16 bytes per millisecond, so the extra
  // chunk counts too: (1666 - 44) / 16 is 101, though the audio lasts 100 ms.
  EXPECT_EQ((ReadBytes(path).size() - 44) / 16, ms);
}

}  // namespace
