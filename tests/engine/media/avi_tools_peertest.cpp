// AVI files beside ffmpeg, ffprobe and file: what the module writes reads
// right in the tools (streams, frame counts, every frame and sample), and
// what ffmpeg writes reads right in the module, chunk by chunk.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "core/crypto.h"
#include "engine/media/avi_file.h"
#include "engine/media/avi_test_util.h"
#include "engine/media/media_file.h"
#include "engine/media/media_test_util.h"
#include "testing/needs.h"

namespace avi_tools_peertest {

using avi_testing::Bytes;
using media_testing::Codec;
using media_testing::ReadBytes;
using media_testing::TestFolder;
using media_testing::TraceLines;
using media_testing::WriteBytes;

// Compares the module's AVI handling with external tools in both directions. MakeInput has ffmpeg
// build a one-second clip, PlayAll reads it through the module, and the result is matched against
// ffmpeg's hashes of the packets and its raw audio. The other way, the module records known frames
// and sound, and ffprobe, file, ffmpeg and cmp judge the result. Commands go through Run, which
// turns a failing exit code into a test failure, and their files live in the fixture's folder. The
// module has to stop recording before a tool opens its file.
struct ModuleDeleter {
  void operator()(vox::MediaFile* m) const { delete m; }
};
using Module = std::unique_ptr<vox::MediaFile, ModuleDeleter>;

std::string Md5(const Bytes& b) {
  // An MD5 digest is 32 hex digits, and the last of the 33 bytes keeps the string terminated.
  char hex[33] = {};
  MD5Hex(static_cast<DWORD>(b.size()), b.data(), hex);
  return hex;
}

// The MD5 column of ffmpeg's framemd5 lines.
std::vector<std::string> Md5Column(const std::string& framemd5) {
  std::vector<std::string> hashes;
  std::istringstream lines(framemd5);
  std::string line;
  while (std::getline(lines, line)) {
    // Lines starting with '#' are framemd5's header and describe the streams, so they carry no
    // hash.
    if (line.empty() || line[0] == '#') continue;
    // The hash is the last comma-separated field, so searching from the right works whatever the
    // number of columns before it. The padding spaces after the comma are removed below, since Md5
    // returns bare digits.
    const size_t comma = line.rfind(',');
    if (comma == std::string::npos) continue;
    std::string hash = line.substr(comma + 1);
    while (!hash.empty() && hash.front() == ' ') hash.erase(hash.begin());
    hashes.push_back(hash);
  }
  return hashes;
}

vox::VideoCodec Video(const char* name, uint8_t rate = 15) {
  vox::VideoCodec codec;
  std::snprintf(codec.plName, sizeof(codec.plName), "%s", name);
  codec.width = 176;
  codec.height = 144;
  codec.maxFramerate = rate;
  return codec;
}

class AviToolsPeer : public ::testing::Test {
 protected:
  void SetUp() override { QORHS_NEED_PROGRAMS("ffmpeg", "ffprobe", "file", "cmp"); }

  // Runs a command, bounded in time; its standard output in *output.
  bool Run(const std::string& command, std::string* output = nullptr) {
    const std::string out = folder_.File("command.out");
    const std::string err = folder_.File("command.err");
    // The timeout ends a hung tool with a non-zero exit code, so it fails the test instead of
    // blocking it. Both output streams go to fixed file names, which the next command overwrites.
    // That is why they are read back before returning.
    const int rc = std::system(("timeout 60 " + command + " >" + out + " 2>" + err).c_str());
    std::ifstream in(out), errors(err);
    std::stringstream text, errorText;
    text << in.rdbuf();
    errorText << errors.rdbuf();
    if (output) *output = text.str();
    // The tool's own error text is put in the failure message, because the file that holds it is
    // replaced by the next command.
    EXPECT_EQ(0, rc) << command << "\n" << errorText.str();
    return rc == 0;
  }

  // A failed command has already been reported by Run. The caller still gets whatever was printed,
  // and its own checks go on from there.
  std::string Output(const std::string& command) {
    std::string out;
    Run(command, &out);
    return out;
  }

  // testsrc at 176 x 144, 15 frames per second, with a 16 kHz sine.
  std::string MakeInput(const std::string& name, const std::string& codecs, bool bitexact = true) {
    const std::string path = folder_.File(name);
    // One second at 15 frames per second gives the 15 video packets the tests count on. The
    // bitexact and map_metadata options keep ffmpeg from writing its encoder tag. Without them the
    // file carries an INFO list, which is what the refusal test asks for by passing false.
    Run("ffmpeg -v error -y -f lavfi -i testsrc=size=176x144:rate=15:duration=1 -f lavfi "
        "-i sine=frequency=440:sample_rate=16000:duration=1 " +
        codecs + (bitexact ? " -fflags +bitexact -map_metadata -1 " : " ") + path);
    return path;
  }

  TestFolder folder_;
  TraceLines traces_;
};

// Every chunk the module plays from the file, video and audio.
struct Played {
  // Video is kept chunk by chunk, because each chunk is hashed alone. Audio is joined into one run
  // of bytes, because it is compared with a raw dump that has no chunk borders.
  std::vector<Bytes> video;
  Bytes audio;
  vox::VideoCodec videoCodec;
  vox::CodecInst audioCodec{};
};

// Plays the file twice on the same module, first for the audio and then for the video. A start
// that fails is reported and yields an empty result, so the caller's checks on names and sizes
// fail as well.
Played PlayAll(const std::string& path) {
  Played played;
  Module m(vox::MediaFile::CreateMediaFile(1));
  if (m->StartPlayingVideoFile(path.c_str(), false, false, vox::kFileFormatAviFile) != 0) {
    ADD_FAILURE() << "not played: " << path;
    return played;
  }
  EXPECT_EQ(0, m->VideoCodecInst(played.videoCodec));
  EXPECT_EQ(0, m->codec_info(played.audioCodec));
  // Large enough for a raw I420 frame at this size, which is 176 * 144 * 3 / 2 = 38016 bytes.
  Bytes buffer(200000);
  // The end is a successful call that sets the length to 0. The fixed bound keeps the test finite
  // if that end never comes.
  for (int i = 0; i < 10000; ++i) {
    uint32_t length = static_cast<uint32_t>(buffer.size());
    EXPECT_EQ(0, m->PlayoutAudioData(reinterpret_cast<int8_t*>(buffer.data()), length));
    if (length == 0) break;
    played.audio.insert(played.audio.end(), buffer.begin(), buffer.begin() + length);
  }
  // The end of the audio ended the play; the video is read on its own.
  EXPECT_FALSE(m->IsPlaying());
  EXPECT_EQ(0, m->StartPlayingVideoFile(path.c_str(), false, true, vox::kFileFormatAviFile));
  for (int i = 0; i < 10000; ++i) {
    uint32_t length = static_cast<uint32_t>(buffer.size());
    EXPECT_EQ(0, m->PlayoutAVIVideoData(reinterpret_cast<int8_t*>(buffer.data()), length));
    if (length == 0) break;
    played.video.emplace_back(buffer.begin(), buffer.begin() + length);
  }
  return played;
}

TEST_F(AviToolsPeer, ToolFilesReadChunkByChunk) {
  struct Case {
    const char* name;
    const char* codecs;
    const char* plName;
    const char* audio;
    int32_t plfreq;
  };
  const Case cases[] = {
      {"i420.avi", "-c:v rawvideo -pix_fmt yuv420p -vtag I420 -c:a pcm_s16le", "I420", "L16", 16000},
      {"vp8.avi", "-c:v libvpx -vtag VP80 -c:a pcm_s16le", "VP8", "L16", 16000},
      {"mulaw.avi", "-c:v libvpx -vtag VP80 -c:a pcm_mulaw -ar 8000", "VP8", "PCMU", 8000},
      {"alaw.avi", "-c:v rawvideo -pix_fmt yuv420p -vtag I420 -c:a pcm_alaw -ar 8000", "I420", "PCMA", 8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = MakeInput(c.name, c.codecs);
    // With -c copy ffmpeg hashes the stored packets without decoding them, so each hash can be
    // compared with one chunk from the module.
    const auto want = Md5Column(Output("ffmpeg -v error -i " + path + " -map 0:v -c copy -f framemd5 -"));
    ASSERT_EQ(15u, want.size());
    const std::string raw = folder_.File("audio.raw");
    // The 16 kHz case is linear and is settled first. For the 8 kHz names the fourth letter
    // decides: PCMU gives mulaw and PCMA gives alaw.
    const char* audioFormat = c.plfreq == 16000 ? "s16le" : c.audio[3] == 'U' ? "mulaw" : "alaw";
    ASSERT_TRUE(Run("ffmpeg -v error -y -i " + path + " -map 0:a -c copy -f " + audioFormat + " " + raw));
    const Bytes wantAudio = ReadBytes(raw);
    ASSERT_FALSE(wantAudio.empty());

    const Played played = PlayAll(path);
    EXPECT_STREQ(c.plName, played.videoCodec.plName);
    EXPECT_EQ(176, played.videoCodec.width);
    EXPECT_EQ(144, played.videoCodec.height);
    EXPECT_EQ(15, played.videoCodec.maxFramerate);
    EXPECT_STREQ(c.audio, played.audioCodec.plname);
    EXPECT_EQ(c.plfreq, played.audioCodec.plfreq);
    // The counts must agree before the loop below indexes both lists with the same i.
    ASSERT_EQ(want.size(), played.video.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(want[i], Md5(played.video[i])) << i;
    EXPECT_TRUE(wantAudio == played.audio) << wantAudio.size() << " / " << played.audio.size();
  }
}

TEST_F(AviToolsPeer, ToolDefaultFileWithInfoListIsRefused) {
  const std::string path = MakeInput("info.avi", "-c:v rawvideo -pix_fmt yuv420p -vtag I420 -c:a pcm_s16le", false);
  Module m(vox::MediaFile::CreateMediaFile(1));
  // The input differs from the accepted I420 case only in the missing bitexact and metadata
  // options, so the refusal comes from what ffmpeg adds by default.
  EXPECT_EQ(-1, m->StartPlayingVideoFile(path.c_str(), false, true, vox::kFileFormatAviFile));
  EXPECT_EQ(1, traces_.Count("Unsupported or corrupt AVI format"));
}

TEST_F(AviToolsPeer, RecordingsReadInTools) {
  // Real VP8 frames: taken from a file ffmpeg encoded.
  const std::string source = MakeInput("source.avi", "-c:v libvpx -vtag VP80 -c:a pcm_s16le");
  // The packets are read with AviFile directly, and they serve below as known input for the
  // recordings.
  std::vector<Bytes> vp8Frames;
  {
    vox::AviFile in;
    ASSERT_EQ(0, in.Open(vox::AviFile::kVideo, source.c_str(), false));
    Bytes buffer(100000);
    int32_t size = static_cast<int32_t>(buffer.size());
    while (in.ReadVideo(buffer.data(), size) == 0) {
      vp8Frames.emplace_back(buffer.begin(), buffer.begin() + size);
      // ReadVideo has replaced the size with the frame's length. Without this reset a larger frame
      // after a small one would be offered too little room.
      size = static_cast<int32_t>(buffer.size());
    }
  }
  ASSERT_EQ(15u, vp8Frames.size());

  struct Case {
    const char* name;
    const char* video;
    vox::CodecInst audio;
    const char* probe;  // ffprobe's lines
    const char* rawFormat;
  };
  // The number in the first bracket is the wave format tag from the stream header: 1 for linear
  // PCM, 7 for mu-law and 6 for A-law. The 15 that ends the video line is the frame count.
  const Case cases[] = {
      {"i420_l16.avi", "I420", Codec("L16", 16000, 160), "rawvideo,I420,15\npcm_s16le,[1][0][0][0],16000", nullptr},
      {"vp8_pcmu.avi", "VP8", Codec("PCMU", 8000, 80, 1, 0), "vp8,VP80,15\npcm_mulaw,[7][0][0][0],8000", "mulaw"},
      {"vp8_pcma.avi", "VP8", Codec("PCMA", 8000, 80, 1, 8), "vp8,VP80,15\npcm_alaw,[6][0][0][0],8000", "alaw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool vp8 = c.video[0] == 'V';
    // Linear sound has 160 samples of two bytes in 10 ms at 16 kHz, so 320 bytes. The G.711 codecs
    // have 80 samples of one byte at 8 kHz.
    const uint32_t audioBytes = c.audio.plfreq == 16000 ? 320 : 80;  // 10 ms
    std::vector<Bytes> frames;
    Bytes sound;
    const std::string path = folder_.File(c.name);
    {
      Module m(vox::MediaFile::CreateMediaFile(1));
      ASSERT_EQ(0, m->StartRecordingVideoFile(path.c_str(), vox::kFileFormatAviFile, c.audio, Video(c.video)));
      for (int i = 0; i < 15; ++i) {
        frames.push_back(vp8 ? vp8Frames[static_cast<size_t>(i)] : avi_testing::Payload(176 * 144 * 3 / 2, i));
        ASSERT_EQ(0, m->IncomingAVIVideoData(reinterpret_cast<const int8_t*>(frames.back().data()),
                                             static_cast<uint32_t>(frames.back().size())));
        for (int k = 0; k < 6; ++k) {  // 60 ms of sound per frame of 66 ms
          // The seeds run from 100 to 189 without repeating, so a swapped or repeated piece
          // changes the byte stream.
          const Bytes piece = avi_testing::Payload(audioBytes, 100 + 6 * i + k);
          sound.insert(sound.end(), piece.begin(), piece.end());
          ASSERT_EQ(0, m->IncomingAudioData(reinterpret_cast<const int8_t*>(piece.data()), audioBytes));
        }
      }
      // The recording is closed here, and the module destroyed just after, before any tool reads
      // the path.
      ASSERT_EQ(0, m->StopRecording());
    }

    std::string probe = Output("ffprobe -v error -show_entries stream=codec_name,codec_tag_string,nb_frames,"
                               "sample_rate -of csv=p=0 " + path);
    // The expected text must stand at the very start of the output. Anything after it, such as the
    // audio stream's own frame count, is left unchecked.
    EXPECT_EQ(0u, probe.find(c.probe)) << probe;
    EXPECT_NE(std::string::npos, Output("file -b " + path).find("AVI, 176 x 144")) << Output("file -b " + path);

    // Every frame as given: decoded raw frames, or the VP8 packets.
    const auto hashes = Md5Column(Output("ffmpeg -v error -i " + path + " -map 0:v " + (vp8 ? "-c copy " : "") +
                                         "-f framemd5 -"));
    // Raw frames go through ffmpeg's decoder, which hands I420 data back unchanged, so their
    // hashes still equal those of the payloads. VP8 has to be copied, since decoding would give
    // pictures instead of packets.
    ASSERT_EQ(frames.size(), hashes.size());
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(Md5(frames[i]), hashes[i]) << i;
    if (vp8) {
      // ffmpeg decodes them all.
      const auto decoded = Md5Column(Output("ffmpeg -v error -i " + path + " -map 0:v -f framemd5 -"));
      EXPECT_EQ(frames.size(), decoded.size());
    }

    // The samples as given, decoded to 16-bit linear by ffmpeg.
    const std::string got = folder_.File("got.s16");
    ASSERT_TRUE(Run("ffmpeg -v error -y -i " + path + " -map 0:a -f s16le " + got));
    const std::string wantPath = folder_.File("want.s16");
    // A null rawFormat marks the linear case, whose sound is already 16-bit and is written as it
    // is. The G.711 sound is first expanded by ffmpeg, so both sides of the comparison come from
    // the same decoder.
    if (c.rawFormat) {
      const std::string given = folder_.File("given.raw");
      WriteBytes(given, sound);
      ASSERT_TRUE(Run(std::string("ffmpeg -v error -y -f ") + c.rawFormat + " -ar 8000 -ac 1 -i " + given +
                      " -f s16le " + wantPath));
      // Each one-byte sample becomes two bytes: 15 * 6 * 80 = 7200 bytes in, 14400 out.
      ASSERT_EQ(sound.size() * 2, ReadBytes(wantPath).size());
    } else {
      WriteBytes(wantPath, sound);
    }
    // cmp exits with a non-zero code on a differing byte and also when one file is shorter, so
    // this covers the length too.
    EXPECT_TRUE(Run("cmp " + got + " " + wantPath));
  }
}

}  // namespace avi_tools_peertest
