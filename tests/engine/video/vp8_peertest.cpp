// The VP8 wrapper beside real peers: ffmpeg and vpxdec decode what we
// encode, and we decode what ffmpeg's libvpx encoder makes exactly as
// vpxdec does (per-frame MD5 with the same post-processing).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "core/crypto.h"
#include "engine/video/video_test_util.h"
#include "engine/video/vp8_codec.h"
#include "testing/needs.h"

namespace {

using namespace vox;
using namespace videotest;

constexpr int kWidth = 352;
constexpr int kHeight = 288;
// I420 holds a full-size Y plane and two quarter-size chroma planes, so one picture is 101376 + 2
// * 25344 = 152064 bytes.
constexpr size_t kFrameBytes = kWidth * kHeight * 3 / 2;

// A folder of this test's own, removed with its contents.
class TempFolder {
 public:
  // mkdtemp fills in the six X characters in place, which is why the pattern is a mutable string.
  // If it fails, path_ stays empty, and the fixture's SetUp turns that into a test failure.
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qorhs_vp8_XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    // The error_code overload reports a failed removal through ec instead of a filesystem
    // exception, which must not leave a destructor.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The string goes through the shell, so callers can use cd, && and redirection. A result of 0
// means the command succeeded.
int RunCommand(const std::string& cmd) { return std::system(cmd.c_str()); }

// A file that can't be opened gives an empty vector rather than an error, so callers check the
// size of what they get.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Appends the low bytes of v, least significant first: 352 (0x160) in 2 bytes becomes 0x60, 0x01.
// Higher bytes are dropped.
void PutLe(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Inverse of PutLe. Starting at the highest byte lets each shift move the earlier ones up; the
// caller makes sure that many bytes are readable.
uint64_t GetLe(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Builds the 32-byte IVF file header. The second 16-bit field is the header's own length, which
// IvfFrames uses to find the first frame. The rate is stored as the fraction fps / 1, so frame
// timestamps count whole frames.
std::vector<uint8_t> IvfHeader(int w, int h, int fps, uint32_t frames) {
  std::vector<uint8_t> out = {'D', 'K', 'I', 'F'};
  PutLe(out, 0, 2);
  PutLe(out, 32, 2);
  out.insert(out.end(), {'V', 'P', '8', '0'});
  PutLe(out, static_cast<uint64_t>(w), 2);
  PutLe(out, static_cast<uint64_t>(h), 2);
  PutLe(out, static_cast<uint64_t>(fps), 4);
  PutLe(out, 1, 4);
  PutLe(out, frames, 4);
  PutLe(out, 0, 4);
  return out;
}

// The frames of an IVF file (bounded by the file's length).
std::vector<std::vector<uint8_t>> IvfFrames(const std::vector<uint8_t>& file) {
  std::vector<std::vector<uint8_t>> frames;
  if (file.size() < 32) return frames;
  // The first frame's position comes from the header length stored at byte 6, not from an assumed
  // 32.
  size_t pos = GetLe(&file[6], 2);
  // Each frame has a 12-byte header: a 4-byte size, then an 8-byte timestamp that is skipped here.
  while (pos + 12 <= file.size()) {
    const size_t size = GetLe(&file[pos], 4);
    pos += 12;
    // pos is at most file.size() here, so the subtraction can't wrap, whereas adding size to pos
    // would need its own overflow check. A frame cut short by the end of the file is dropped and
    // ends the list.
    if (size > file.size() - pos) break;
    frames.emplace_back(file.begin() + static_cast<ptrdiff_t>(pos), file.begin() + static_cast<ptrdiff_t>(pos + size));
    pos += size;
  }
  return frames;
}

std::string Md5Hex(const std::vector<uint8_t>& data) {
  // 32 hex digits and the terminating zero.
  char hex[33] = {};
  MD5Hex(static_cast<DWORD>(data.size()), data.data(), hex);
  std::string s(hex);
  // Lower case makes the digest comparable as text with the one vpxdec prints. The cast to
  // unsigned char matters because tolower is undefined for negative values other than EOF.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// GoogleTest builds a new fixture object for each test, so each one works in its own folder, which
// is deleted with the fixture.
class Vp8Peer : public ::testing::Test {
 protected:
  void SetUp() override {
    QORHS_NEED_PROGRAMS("ffmpeg", "vpxdec");
    ASSERT_FALSE(dir_.path().empty());
  }
  // testsrc pictures as raw I420.
  std::vector<uint8_t> TestSource(int frames) {
    const std::string file = dir_ / "src.yuv";
    // ASSERT_EQ needs a function returning void, so a failed command is only recorded here and the
    // file is read anyway. The caller has to check the returned size before indexing into it.
    EXPECT_EQ(
        RunCommand("timeout 60 ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc=size=352x288:rate=30 "
                   "-frames:v " +
                   std::to_string(frames) + " -pix_fmt yuv420p -f rawvideo -y " + file),
        0);
    return ReadFile(file);
  }
  TempFolder dir_;
};

// Average PSNR over all frames of two raw I420 streams, and their frame counts.
double StreamPsnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, double* minPsnr) {
  // Only whole frames present in both streams are compared, so a short stream can still score
  // well; the caller checks the sizes separately. With no common frame the average is 0 and the
  // minimum stays at 99.
  const size_t frames = std::min(a.size(), b.size()) / kFrameBytes;
  double sum = 0;
  *minPsnr = 99;
  for (size_t i = 0; i < frames; ++i) {
    const double p = Psnr(a.data() + i * kFrameBytes, b.data() + i * kFrameBytes, kFrameBytes);
    sum += p;
    *minPsnr = std::min(*minPsnr, p);
  }
  return frames ? sum / double(frames) : 0;
}

// Encodes 300 generated pictures, wraps the result in an IVF file, and lets both peers decode it
// back to raw pictures that are compared with the source and with each other.
TEST_F(Vp8Peer, PeersDecodeOurStream) {
  constexpr int kFrames = 300;
  constexpr uint32_t kKbit = 300;
  const std::vector<uint8_t> source = TestSource(kFrames);
  // The encode loop computes plane pointers from the frame index, so the source must hold all 300
  // frames.
  ASSERT_EQ(source.size(), kFrameBytes * kFrames);

  VP8Encoder enc;
  RecordingEncodeCallback out;
  enc.RegisterEncodeCompleteCallback(&out);
  VideoCodec settings = Vp8Settings(kWidth, kHeight, kKbit);
  ASSERT_EQ(enc.InitEncode(&settings, 1, 1400), 0);
  for (int i = 0; i < kFrames; ++i) {
    I420Frame f;
    const uint8_t* y = source.data() + static_cast<size_t>(i) * kFrameBytes;
    const int ySize = kWidth * kHeight;
    const int cSize = ySize / 4;
    // The planes lie back to back: U starts ySize bytes after Y, and V starts cSize bytes after U.
    // Chroma rows are half as wide.
    ASSERT_EQ(f.CreateFrame(ySize, y, cSize, y + ySize, cSize, y + ySize + cSize, kWidth, kHeight, kWidth, kWidth / 2,
                            kWidth / 2),
              0);
    // 3000 ticks a frame at 30 frames a second make 90000 ticks a second, the usual RTP video
    // clock.
    f.set_timestamp(static_cast<uint32_t>(i * 3000));
    ASSERT_EQ(enc.Encode(f, nullptr, nullptr), 0);
  }
  ASSERT_EQ(out.frames.size(), static_cast<size_t>(kFrames));  // no frame dropped

  std::vector<uint8_t> ivf = IvfHeader(kWidth, kHeight, 30, kFrames);
  uint64_t bytes = 0;
  for (size_t i = 0; i < out.frames.size(); ++i) {
    PutLe(ivf, out.frames[i].bytes.size(), 4);
    // The timestamp is the frame index, in the 1/30 second units the file header declares.
    PutLe(ivf, i, 8);
    ivf.insert(ivf.end(), out.frames[i].bytes.begin(), out.frames[i].bytes.end());
    // Only the encoded payload counts towards the bitrate, not the IVF headers.
    bytes += out.frames[i].bytes.size();
  }
  const std::string ivfFile = dir_ / "ours.ivf";
  {
    // The inner scope closes the stream, so all data is flushed before the peers open the file.
    std::ofstream o(ivfFile, std::ios::binary);
    o.write(reinterpret_cast<const char*>(ivf.data()), static_cast<std::streamsize>(ivf.size()));
  }
  // 300 frames at 30 per second: 10 seconds.
  const double kbit = double(bytes) * 8.0 / 10.0 / 1000.0;
  RecordProperty("bitrate_kbit", std::to_string(kbit));
  // Accepts 240 to 360 kbit/s.
  EXPECT_NEAR(kbit, kKbit, 0.2 * kKbit);

  ASSERT_EQ(RunCommand("timeout 120 ffmpeg -nostdin -hide_banner -loglevel error -i " + ivfFile +
                       " -f rawvideo -pix_fmt yuv420p -y " + (dir_ / "ffmpeg.yuv")),
            0);
  ASSERT_EQ(RunCommand("timeout 120 vpxdec --i420 -o " + (dir_ / "vpxdec.yuv") + " " + ivfFile), 0);
  const std::vector<uint8_t> byFfmpeg = ReadFile(dir_ / "ffmpeg.yuv");
  const std::vector<uint8_t> byVpxdec = ReadFile(dir_ / "vpxdec.yuv");
  EXPECT_EQ(byFfmpeg.size(), source.size());
  EXPECT_EQ(byVpxdec.size(), source.size());
  double minFfmpeg = 0, minVpxdec = 0;
  const double psnrFfmpeg = StreamPsnr(source, byFfmpeg, &minFfmpeg);
  const double psnrVpxdec = StreamPsnr(source, byVpxdec, &minVpxdec);
  std::printf("VP8 352x288 @ %u kbit/s: %.1f kbit/s sent; PSNR ffmpeg %.2f dB (min %.2f), vpxdec %.2f dB (min %.2f)\n",
              kKbit, kbit, psnrFfmpeg, minFfmpeg, psnrVpxdec, minVpxdec);
  // The limit applies to the average; the minimum of a single frame is only printed.
  EXPECT_GE(psnrFfmpeg, 30.0);
  EXPECT_GE(psnrVpxdec, 30.0);
  // vpxdec runs without post-processing options here, so its output is the plain decoded picture.
  EXPECT_TRUE(byFfmpeg == byVpxdec);  // both decoders are exact
}

TEST_F(Vp8Peer, OurDecoderMatchesVpxdecPerFrame) {
  constexpr int kFrames = 60;
  const std::string ivfFile = dir_ / "ffmpeg.ivf";
  ASSERT_EQ(
      RunCommand("timeout 120 ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc=size=352x288:rate=30 "
                 "-frames:v " +
                 std::to_string(kFrames) +
                 " -c:v libvpx -b:v 300k -deadline realtime -cpu-used 8 -lag-in-frames 0 -threads 1 "
                 "-f ivf -y " +
                 ivfFile),
      0);
  // vpxdec with the post-processing our decoder uses (deblock and
  // demacroblock at level 3), one MD5 per frame.
  const std::string md5File = dir_ / "md5.txt";
  // With the frame number pattern in the output name, vpxdec treats each frame as a separate
  // output and prints one line for it: digest, then name. The cd keeps relative names inside the
  // temporary folder.
  ASSERT_EQ(
      RunCommand("cd " + dir_.path() + " && timeout 120 vpxdec --md5 --i420 --deblock --demacroblock-level=3 -o " +
                 "frame-%4.i420 " + ivfFile + " > " + md5File),
      0);
  std::vector<std::string> expected;
  std::istringstream lines(ReadText(md5File));
  std::string digest, name;
  while (lines >> digest >> name) expected.push_back(digest);
  ASSERT_EQ(expected.size(), static_cast<size_t>(kFrames));

  std::vector<std::vector<uint8_t>> frames = IvfFrames(ReadFile(ivfFile));
  ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
  VP8Decoder dec;
  RecordingDecodeCallback got;
  dec.RegisterDecodeCompleteCallback(&got);
  VideoCodec settings = Vp8Settings(kWidth, kHeight, 300);
  ASSERT_EQ(dec.InitDecode(&settings, 1), 0);
  for (size_t i = 0; i < frames.size(); ++i) {
    EncodedImage img;
    // The image only points into frames, which therefore has to stay alive and unchanged during
    // Decode.
    img.buffer = frames[i].data();
    img.length = static_cast<uint32_t>(frames[i].size());
    // In VP8, bit 0 of a frame's first byte is 0 for a key frame and 1 for an inter frame.
    img.frameType = (frames[i][0] & 1) == 0 ? kKeyFrame : kDeltaFrame;
    img.completeFrame = true;
    img.timestamp = static_cast<uint32_t>(i * 3000);
    ASSERT_EQ(dec.Decode(img, false, nullptr, nullptr, 0), 0) << i;
  }
  ASSERT_EQ(got.pictures.size(), expected.size());
  // The digests agree only if the recorded picture has the layout vpxdec writes: the Y, U and V
  // planes in that order, without row padding.
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(Md5Hex(got.pictures[i]), expected[i]) << "frame " << i;
}

}  // namespace
