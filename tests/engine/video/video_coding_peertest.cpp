// The video coding module beside real peers: what its transport gets,
// stored as IVF, decodes in ffmpeg and vpxdec frame for frame, and an IVF
// made by ffmpeg's libvpx encoder, given back frame by frame to
// DecodeFromStorage, renders the same pictures (MD5 per frame) as vpxdec
// with the module decoder's post-processing.
#include <gtest/gtest.h>
#include <plat/testing/clock.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "engine/video/video_coding_module.h"
#include "engine/video/video_test_util.h"
#include "testing/needs.h"
#include "testing/test_dir.h"

namespace vox {
namespace video_coding_peertest {

using namespace videotest;
using qorhs::testing::TestFile;

// Both sizes are written out again as 352x288 in the ffmpeg commands below, so a change here must
// be made there too.
constexpr int kWidth = 352;
constexpr int kHeight = 288;
// One packed I420 picture: 101376 luma bytes plus two chroma planes of 25344 bytes, 152064 in all.
constexpr size_t kFrameBytes = kWidth * kHeight * 3 / 2;

// Callers compare the raw status with 0. Commands run under timeout, so a hung program gives a
// nonzero status instead of blocking the test.
int Shell(const std::string& cmd) { return std::system(cmd.c_str()); }

// A file that cannot be opened gives an empty vector, so callers notice it by the size they
// expect.
std::vector<uint8_t> Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Appends the low bytes of v, least significant first: 352 in two bytes becomes 0x60, 0x01.
void Le(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The reverse of Le. It starts at the last byte and shifts upwards; the caller must make sure that
// many bytes are readable.
uint64_t FromLe(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The frames of an IVF file, bounded by the file's length.
std::vector<std::vector<uint8_t>> ReadIvf(const std::vector<uint8_t>& file) {
  std::vector<std::vector<uint8_t>> frames;
  if (file.size() < 32) return frames;
  // The header states its own length at offset 6, so frames are found even if it is not 32 bytes
  // long.
  size_t pos = FromLe(&file[6], 2);
  while (pos + 12 <= file.size()) {
    const size_t size = FromLe(&file[pos], 4);
    // The frame header is a 4-byte size and an 8-byte timestamp; the timestamp is skipped.
    pos += 12;
    // A last frame cut short is left out. The loop condition keeps pos within the file, so this
    // subtraction cannot wrap.
    if (size > file.size() - pos) break;
    frames.emplace_back(file.begin() + static_cast<ptrdiff_t>(pos), file.begin() + static_cast<ptrdiff_t>(pos + size));
    pos += size;
  }
  return frames;
}

std::string Md5Of(const std::vector<uint8_t>& data) {
  char hex[33] = {};
  MD5Hex(static_cast<DWORD>(data.size()), data.data(), hex);
  std::string s(hex);
  // Digests are compared as text with those of vpxdec, which prints lower-case hex.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Keeps every frame the module sends, with the index of the picture.
class IvfTransport : public VideoPacketizationCallback {
 public:
  int32_t SendData(FrameType frameType, uint8_t, uint32_t timestamp, int64_t, const uint8_t* payload,
                   uint32_t length, const FragmentationHeader*, const RTPVideoHeader*) override {
    frames.emplace_back(payload, payload + length);
    keys.push_back(frameType == kVideoFrameKey);
    timestamps.push_back(timestamp);
    return 0;
  }
  // Entry i of these three vectors belongs to the same sent frame.
  std::vector<std::vector<uint8_t>> frames;
  std::vector<bool> keys;
  std::vector<uint32_t> timestamps;
};

class Md5Renderer : public VideoReceiveCallback {
 public:
  int32_t FrameToRender(I420Frame& frame) override {
    // Hashing the packed rows leaves stride padding out of the digest, as in the raw pictures
    // vpxdec hashes.
    md5s.push_back(Md5Of(Packed(frame)));
    return 0;
  }
  std::vector<std::string> md5s;
};

class VideoCodingPeer : public ::testing::Test {
 protected:
  void SetUp() override { QORHS_NEED_PROGRAMS("ffmpeg", "vpxdec"); }
};

TEST_F(VideoCodingPeer, TransportFramesDecodeInFfmpegAndVpxdec) {
  constexpr int kFrames = 90;
  const std::string source = TestFile("src.yuv");
  ASSERT_EQ(Shell("timeout 60 ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc=size=352x288:rate=30 "
                "-frames:v " + std::to_string(kFrames) + " -pix_fmt yuv420p -f rawvideo -y " + source),
            0);
  const std::vector<uint8_t> pictures = Slurp(source);
  ASSERT_EQ(pictures.size(), kFrameBytes * kFrames);

  // Pictures arrive at 30 per second on the module's clock.
  plat::testing::VirtualClock clock(100000);
  std::unique_ptr<VideoCodingModule> module(VideoCodingModule::Create(1));
  ASSERT_NE(module, nullptr);
  IvfTransport transport;
  Md5Renderer renderer;
  ASSERT_EQ(module->InitializeSender(), 0);
  ASSERT_EQ(module->InitializeReceiver(), 0);
  ASSERT_EQ(module->RegisterTransportCallback(&transport), 0);
  ASSERT_EQ(module->RegisterReceiveCallback(&renderer), 0);
  VideoCodec vp8;
  // Apart from the lookup nothing is set here, so the codec runs with the settings the module
  // itself offers.
  ASSERT_EQ(VideoCodingModule::Codec(0, &vp8), 0);
  ASSERT_EQ(module->RegisterSendCodec(&vp8, 1, 1440), 0);
  for (int i = 0; i < kFrames; ++i) {
    // The planes follow each other in the source file: for each picture Y starts at 0, U at 101376
    // and V at 126720.
    const uint8_t* y = pictures.data() + static_cast<size_t>(i) * kFrameBytes;
    const int ySize = kWidth * kHeight;
    I420Frame frame;
    ASSERT_EQ(frame.CreateFrame(ySize, y, ySize / 4, y + ySize, ySize / 4, y + ySize + ySize / 4, kWidth, kHeight,
                                kWidth, kWidth / 2, kWidth / 2),
              0);
    // 3000 ticks of the 90 kHz clock are one picture at 30 per second. Dividing by 3000 later
    // gives back the picture's index.
    frame.set_timestamp(static_cast<uint32_t>(i) * 3000u);
    ASSERT_EQ(module->AddVideoFrame(frame), 0);
    clock.Advance(33);
  }
  const size_t sent = transport.frames.size();
  // The frame dropper is not switched off here, so fewer than 90 frames may come out. More than 45
  // are required, and later checks count with sent.
  ASSERT_GT(sent, static_cast<size_t>(kFrames / 2));
  ASSERT_TRUE(transport.keys[0]);

  // The IVF header fields add up to 32 bytes, the length written in its third field. The sizes and
  // order here must match what ReadIvf and the decoders expect.
  std::vector<uint8_t> ivf = {'D', 'K', 'I', 'F'};
  Le(ivf, 0, 2);
  Le(ivf, 32, 2);
  ivf.insert(ivf.end(), {'V', 'P', '8', '0'});
  Le(ivf, kWidth, 2);
  Le(ivf, kHeight, 2);
  Le(ivf, 90000, 4);  // the time base: RTP timestamps
  Le(ivf, 1, 4);
  Le(ivf, sent, 4);
  Le(ivf, 0, 4);
  for (size_t i = 0; i < sent; ++i) {
    Le(ivf, transport.frames[i].size(), 4);
    Le(ivf, transport.timestamps[i], 8);
    ivf.insert(ivf.end(), transport.frames[i].begin(), transport.frames[i].end());
  }
  const std::string ivfFile = TestFile("module.ivf");
  {
    // The inner scope closes the stream, so the whole file is written before the decoders open it.
    std::ofstream o(ivfFile, std::ios::binary);
    o.write(reinterpret_cast<const char*>(ivf.data()), static_cast<std::streamsize>(ivf.size()));
  }
  // With passthrough ffmpeg neither repeats nor drops pictures to even out timestamp gaps, so the
  // output holds one picture per sent frame.
  ASSERT_EQ(Shell("timeout 120 ffmpeg -nostdin -hide_banner -loglevel error -i " + ivfFile +
                " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -y " + TestFile("ffmpeg.yuv")),
            0);
  ASSERT_EQ(Shell("timeout 120 vpxdec --i420 -o " + TestFile("vpxdec.yuv") + " " + ivfFile), 0);
  const std::vector<uint8_t> byFfmpeg = Slurp(TestFile("ffmpeg.yuv"));
  const std::vector<uint8_t> byVpxdec = Slurp(TestFile("vpxdec.yuv"));
  EXPECT_EQ(byFfmpeg.size(), sent * kFrameBytes);
  EXPECT_EQ(byVpxdec.size(), sent * kFrameBytes);
  // VP8 decoding is exact to the bit, so two decoders must agree on every byte. Comparing inside
  // EXPECT_TRUE keeps gtest from printing megabytes on a mismatch.
  EXPECT_TRUE(byFfmpeg == byVpxdec);
  // Each decoded frame is the picture it was coded from.
  double minPsnr = 99;
  // The size checks above do not stop the test, so the second condition keeps the loop inside a
  // short output.
  for (size_t i = 0; i < sent && (i + 1) * kFrameBytes <= byVpxdec.size(); ++i) {
    // Frame i need not be picture i once one was dropped: timestamp 27000 is picture 9 whatever
    // its place in the stream.
    const size_t picture = transport.timestamps[i] / 3000u;
    minPsnr = std::min(minPsnr, Psnr(byVpxdec.data() + i * kFrameBytes, pictures.data() + picture * kFrameBytes,
                                     kFrameBytes));
  }
  std::printf("module VP8 defaults: %zu of %d frames sent, minimum PSNR %.2f dB in vpxdec\n", sent, kFrames, minPsnr);
  // 30 dB in the worst frame means a mean squared error of about 65 per byte.
  EXPECT_GE(minPsnr, 30.0);
}

TEST_F(VideoCodingPeer, FfmpegIvfDecodesFromStorageLikeVpxdec) {
  constexpr int kFrames = 60;
  const std::string ivfFile = TestFile("ffmpeg.ivf");
  // With no lag the encoder cannot build hidden frames from later pictures, so each IVF frame
  // yields one picture and the counts below can be equal.
  ASSERT_EQ(Shell("timeout 120 ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc=size=352x288:rate=30 "
                "-frames:v " + std::to_string(kFrames) +
                " -c:v libvpx -b:v 300k -deadline realtime -cpu-used 8 -lag-in-frames 0 -threads 1 -f ivf -y " +
                ivfFile),
            0);
  const std::string md5File = TestFile("md5.txt");
  // The numbered output pattern makes vpxdec print a digest for each frame instead of one for the
  // whole stream.
  ASSERT_EQ(Shell("cd " + qorhs::testing::TestDir() +
                " && timeout 120 vpxdec --md5 --i420 --deblock --demacroblock-level=3 -o frame-%4.i420 " + ivfFile +
                " > " + md5File),
            0);
  std::vector<std::string> expected;
  {
    std::ifstream in(md5File);
    // Each line holds a digest and a file name; the name is read only to get past it.
    std::string digest, name;
    while (in >> digest >> name) expected.push_back(digest);
  }
  ASSERT_EQ(expected.size(), static_cast<size_t>(kFrames));

  const std::vector<std::vector<uint8_t>> frames = ReadIvf(Slurp(ivfFile));
  ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
  std::unique_ptr<VideoCodingModule> module(VideoCodingModule::Create(1));
  ASSERT_NE(module, nullptr);
  Md5Renderer renderer;
  ASSERT_EQ(module->InitializeReceiver(), 0);
  ASSERT_EQ(module->RegisterReceiveCallback(&renderer), 0);
  VideoCodec vp8;
  ASSERT_EQ(VideoCodingModule::Codec(0, &vp8), 0);
  ASSERT_EQ(module->RegisterReceiveCodec(&vp8, 1), 0);
  for (size_t i = 0; i < frames.size(); ++i) {
    EncodedVideoData stored;
    stored.payloadType = vp8.plType;
    stored.timeStamp = static_cast<uint32_t>(i) * 3000u;
    stored.renderTimeMs = static_cast<int64_t>(i) * 33;
    stored.encodedWidth = kWidth;
    stored.encodedHeight = kHeight;
    stored.completeFrame = true;
    // The lowest bit of a VP8 frame's first byte is 0 for a key frame: 0x10 would be a key frame,
    // 0x11 a delta frame.
    stored.frameType = (frames[i][0] & 1) == 0 ? kVideoFrameKey : kVideoFrameDelta;
    stored.payloadSize = static_cast<uint32_t>(frames[i].size());
    stored.bufferSize = stored.payloadSize;
    stored.payloadData = new uint8_t[stored.payloadSize];
    std::memcpy(stored.payloadData, frames[i].data(), frames[i].size());
    ASSERT_EQ(module->DecodeFromStorage(stored), 0) << i;
  }
  // The digests are read without waiting, so each picture must have been rendered by the time
  // DecodeFromStorage returned. Equal counts also keep the next loop in range.
  ASSERT_EQ(renderer.md5s.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(renderer.md5s[i], expected[i]) << "frame " << i;
}

}  // namespace video_coding_peertest
}  // namespace vox
