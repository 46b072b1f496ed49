// The video coding module through its interface: result codes of a fresh
// module and of the requests it refuses, encoding through the transport,
// debug recording, stored frames decoded back, and the network receive
// path with NACK and key-frame requests on the virtual clock.
#include "engine/video/video_coding_module.h"

#include <gtest/gtest.h>
#include <plat/errors.h>
#include <plat/testing/clock.h>
#include <plat/testing/files.h>

#include <filesystem>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "engine/rtp/rtp_format_vp8.h"
#include "engine/rtp/rtp_receiver_video.h"
#include "engine/video/frame_buffer.h"
#include "engine/video/video_test_util.h"
#include "engine/voice/trace_capture.h"
#include "testing/fault_loop.h"
#include "testing/test_dir.h"

namespace vox {
namespace video_coding_module_test {

using plat::testing::VirtualClock;
using namespace videotest;

// One frame as the transport got it.
struct SentFrame {
  FrameType frameType = kFrameEmpty;
  uint8_t payloadType = 0;
  uint32_t timestamp = 0;
  std::vector<uint8_t> bytes;
  std::vector<std::pair<uint32_t, uint32_t>> partitions;
  bool hasVp8Header = false;
  int duringCall = -1;  // the AddVideoFrame that delivered it
};

// Copies each payload in SendData, so a frame can be stored, cut into packets or compared long
// after the encoder's call has returned.
class RecordingTransport : public VideoPacketizationCallback {
 public:
  int32_t SendData(FrameType frameType, uint8_t payloadType, uint32_t timestamp, int64_t, const uint8_t* payload,
                   uint32_t length, const FragmentationHeader* fragmentation,
                   const RTPVideoHeader* videoHeader) override {
    SentFrame f;
    f.frameType = frameType;
    f.payloadType = payloadType;
    f.timestamp = timestamp;
    f.bytes.assign(payload, payload + length);
    if (fragmentation != nullptr)
      for (uint16_t i = 0; i < fragmentation->count; ++i)
        f.partitions.emplace_back(fragmentation->offsets[i], fragmentation->lengths[i]);
    f.hasVp8Header = videoHeader != nullptr;
    // Encode sets inCall to the picture index around AddVideoFrame and back to -1 afterwards, so a
    // frame delivered late or from elsewhere is stamped -1 and shows up in the checks.
    f.duringCall = inCall;
    frames.push_back(std::move(f));
    return 0;
  }
  std::vector<SentFrame> frames;
  int inCall = -1;  // the AddVideoFrame under way, -1 outside one
};

struct Rendered {
  std::vector<uint8_t> picture;
  int width = 0;
  int height = 0;
  uint32_t timestamp = 0;
  int64_t renderTimeMs = 0;
};

// Keeps a packed copy of each picture instead of the I420Frame itself, so the comparisons don't
// depend on what the module does with the frame after the callback.
class RenderCollector : public VideoReceiveCallback {
 public:
  int32_t FrameToRender(I420Frame& frame) override {
    Rendered r;
    r.picture = Packed(frame);
    r.width = frame.width();
    r.height = frame.height();
    r.timestamp = frame.timestamp();
    r.renderTimeMs = frame.render_time_ms();
    frames.push_back(std::move(r));
    return 0;
  }
  std::vector<Rendered> frames;
};

// Counts requests and answers 0 to each. Registering it matters: without such a callback, a frame
// that fails to decode makes the module trace that nobody is there to ask.
class KeyRequests : public FrameTypeCallback {
 public:
  int32_t RequestKeyFrame() override {
    ++keyRequests;
    return 0;
  }
  int32_t SliceLossIndicationRequest(uint64_t) override {
    ++sliRequests;
    return 0;
  }
  int keyRequests = 0;
  int sliRequests = 0;
};

// Keeps one list per call. The tests clear the lists just before Process, so whatever is there
// afterwards was asked for by that one Process call.
class NackRecorder : public PacketRequestCallback {
 public:
  int32_t ResendPackets(const uint16_t* list, uint16_t length) override {
    lists.emplace_back(list, list + length);
    return 0;
  }
  std::vector<std::vector<uint16_t>> lists;
};

// A module on the virtual clock, set up as the video coder does it.
class ModuleTest : public ::testing::Test {
 protected:
  // Creates the module and stops there. FreshModuleIsNotInitialised depends on this, because it
  // checks the answers given before InitializeSender and InitializeReceiver; the other tests go on
  // to SetUpAsCoder.
  void SetUp() override {
    module_.reset(VideoCodingModule::Create(1));
    ASSERT_NE(module_, nullptr);
  }
  // May be called again on a module already in use: StoredFramesDecodeWithSizeAndRenderTime does
  // so for each codec, to start from a newly initialised sender and receiver.
  void SetUpAsCoder() {
    ASSERT_EQ(module_->InitializeSender(), 0);
    ASSERT_EQ(module_->InitializeReceiver(), 0);
    ASSERT_EQ(module_->RegisterTransportCallback(&transport_), 0);
    ASSERT_EQ(module_->RegisterReceiveCallback(&render_), 0);
  }
  // Uses EXPECT because gtest's ASSERT macros return without a value and so can't be used in a
  // function that returns a codec.
  VideoCodec Defaults(uint8_t listId) {
    VideoCodec c;
    EXPECT_EQ(VideoCodingModule::Codec(listId, &c), 0);
    return c;
  }
  // Encodes `count` pictures at 30 per second; unless the codec may drop
  // frames, the transport must get each before AddVideoFrame returns.
  void Encode(int count, int w, int h, int firstIndex = 0, bool mayDrop = false) {
    // The index fixes both the picture and its timestamp, so a test can make the same picture
    // again later as its reference. Calls that continue a stream must pass the next free index, or
    // timestamps would go backwards.
    for (int i = firstIndex; i < firstIndex + count; ++i) {
      I420Frame picture;
      MakePicture(picture, w, h, i);
      // RTP video time runs at 90 kHz, so 30 pictures per second are 90000 / 30 = 3000 ticks
      // apart; picture 10 gets 30000.
      picture.set_timestamp(static_cast<uint32_t>(i) * 3000u);
      const size_t before = transport_.frames.size();
      transport_.inCall = i;
      ASSERT_EQ(module_->AddVideoFrame(picture), 0) << i;
      transport_.inCall = -1;
      // One picture may give at most one frame, even when the codec is allowed to drop. This is
      // what lets duringCall identify a frame without doubt.
      ASSERT_LE(transport_.frames.size(), before + 1);
      if (!mayDrop) {
        ASSERT_EQ(transport_.frames.size(), before + 1) << "frame " << i << " did not reach the transport";
      }
      // The virtual clock moves only here, by 33 ms a picture, so the frame rate the module
      // measures is about 30.3 per second however fast the test runs.
      clock_.Advance(33);
    }
  }

  // Declared ahead of module_, so it exists before the module is created and, as members are
  // destroyed in reverse order, outlives it.
  VirtualClock clock_{100000};
  std::unique_ptr<VideoCodingModule> module_;
  RecordingTransport transport_;
  RenderCollector render_;
};

// The list order matters to the rest of the tests: Defaults(0) has to give VP8 and Defaults(1) raw
// I420. Valid ids are 0 and 1, so 2, the count itself, is the first one refused.
TEST(ModuleCodecsTest, TwoBuiltInCodecs) {
  EXPECT_EQ(VideoCodingModule::NumberOfCodecs(), 2);
  VideoCodec c;
  EXPECT_EQ(VideoCodingModule::Codec(2, &c), -1);
  EXPECT_EQ(VideoCodingModule::Codec(0, nullptr), -4);
  ASSERT_EQ(VideoCodingModule::Codec(0, &c), 0);
  EXPECT_STREQ(c.plName, "VP8");
  ASSERT_EQ(VideoCodingModule::Codec(1, &c), 0);
  EXPECT_STREQ(c.plName, "I420");
}

// Tells the result codes apart: -7 before initialisation, -4 for a null pointer, -8 for decoding
// with no codec registered and 3 for no frame ready. The null check comes first, as
// SendCodec(nullptr) gives -4 although a valid pointer gives -1 here.
TEST_F(ModuleTest, FreshModuleIsNotInitialised) {
  I420Frame picture;
  MakePicture(picture, 176, 144, 0);
  EXPECT_EQ(module_->AddVideoFrame(picture), -7);
  uint32_t value = 0;
  EXPECT_EQ(module_->Bitrate(&value), -7);
  EXPECT_EQ(module_->FrameRate(&value), -7);
  uint8_t buffer[16];
  EXPECT_EQ(module_->CodecConfigParameters(buffer, sizeof buffer), -7);
  EXPECT_EQ(module_->SetChannelParameters(300, 0, 100), -7);
  EXPECT_EQ(module_->SendCodecType(), kVideoCodecUnknown);
  VideoCodec c;
  EXPECT_EQ(module_->SendCodec(&c), -1);
  EXPECT_EQ(module_->SendCodec(nullptr), -4);
  EXPECT_EQ(module_->ReceiveCodec(nullptr), -4);
  EXPECT_EQ(module_->RegisterSendCodec(nullptr, 1, 1200), -4);
  EXPECT_EQ(module_->RegisterReceiveCodec(nullptr, 1), -4);

  // Decode's answer changes as each precondition is met: -7 at first, -8 once the receiver is
  // initialised, and 3 once a codec is registered but no packet has come.
  EXPECT_EQ(module_->Decode(0), -7);
  ASSERT_EQ(module_->InitializeReceiver(), 0);
  EXPECT_EQ(module_->Decode(0), -8);
  const VideoCodec vp8 = Defaults(0);
  ASSERT_EQ(module_->RegisterReceiveCodec(&vp8, 1), 0);
  EXPECT_EQ(module_->Decode(0), 3);
  // Nothing arrives while Decode waits 20 ms.
  int32_t waited = 0;
  // A waiting Decode blocks until the virtual clock moves, and this thread has to move it, so the
  // call needs a thread of its own.
  std::thread decoder([&] { waited = module_->Decode(20); });
  // The clock may advance only after the decoder is blocked on it. If it advanced earlier, the 20
  // ms would be over before the wait began, and join would hang.
  ASSERT_TRUE(clock_.WaitForBlocked(1));
  clock_.Advance(20);
  // Joining first also makes it valid to read waited, which the other thread writes.
  decoder.join();
  EXPECT_EQ(waited, 3);
}

TEST_F(ModuleTest, RefusedRequests) {
  SetUpAsCoder();
  // The argument is a stream index, and 0 is the only one of these three that is accepted.
  EXPECT_EQ(module_->IntraFrameRequest(1), -1);
  EXPECT_EQ(module_->IntraFrameRequest(-1), -1);
  EXPECT_EQ(module_->IntraFrameRequest(0), 0);

  // Switching off a mode that isn't on is an error (-4), so the calls below must keep this order:
  // each mode is switched on before its switch-off is expected to succeed.
  EXPECT_EQ(module_->SetVideoProtection(kProtectionKeyOnLoss, false), -4);
  EXPECT_EQ(module_->SetVideoProtection(kProtectionKeyOnLoss, true), 0);
  EXPECT_EQ(module_->SetVideoProtection(kProtectionKeyOnKeyLoss, false), -4);  // the other mode is on
  EXPECT_EQ(module_->SetVideoProtection(kProtectionKeyOnLoss, false), 0);
  EXPECT_EQ(module_->SetVideoProtection(kProtectionKeyOnKeyLoss, true), 0);
  EXPECT_EQ(module_->SetVideoProtection(kProtectionKeyOnKeyLoss, false), 0);
  // An unknown mode number is accepted with 0, unlike the mismatched switch-offs above.
  EXPECT_EQ(module_->SetVideoProtection(99, true), 0);

  struct Case {
    int32_t mode;
    int32_t errorMode;
    int32_t result;
  };
  // Modes 2 and 4 give -20 whatever the error mode. Modes 1 and 3 depend on the pairing: 1 goes
  // with error mode 0 and 3 with error mode 1, and the opposite pairings give -4.
  for (const Case& c : {Case{1, 1, -4}, Case{3, 0, -4}, Case{2, 0, -20}, Case{2, 1, -20}, Case{4, 0, -20},
                        Case{4, 1, -20}, Case{5, 0, 0}, Case{1, 0, 0}, Case{3, 1, 0}, Case{0, 0, 0}})
    EXPECT_EQ(module_->SetReceiverRobustnessMode(c.mode, c.errorMode), c.result) << c.mode << "/" << c.errorMode;

  EXPECT_EQ(module_->SetSenderNackMode(2), -20);
  EXPECT_EQ(module_->SetSenderNackMode(1), 0);
  EXPECT_EQ(module_->SetSenderReferenceSelection(true), -20);
  EXPECT_EQ(module_->SetSenderKeyFramePeriod(1000), -20);
}

TEST_F(ModuleTest, EncodedFramesReachTransportAndKeyFramesFollowRequests) {
  SetUpAsCoder();
  const VideoCodec vp8 = Defaults(0);
  ASSERT_EQ(module_->RegisterSendCodec(&vp8, 1, 1200), 0);
  EXPECT_EQ(module_->SendCodecType(), kVideoCodecVP8);
  VideoCodec stored;
  ASSERT_EQ(module_->SendCodec(&stored), 0);
  EXPECT_EQ(stored.maxBitrate, 3041u);
  uint32_t rate = 0;
  ASSERT_EQ(module_->Bitrate(&rate), 0);
  // The rate before any channel report; the checks after SetChannelParameters compare against this
  // 100.
  EXPECT_EQ(rate, 100u);

  // The codec drops frames of its own accord at this rate; every frame it
  // codes reaches the transport within the AddVideoFrame that gave it.
  Encode(10, 352, 288, 0, true);
  // Made between pictures 9 and 10, so the request has to take effect on the very next picture,
  // the one with index 10.
  ASSERT_EQ(module_->IntraFrameRequest(0), 0);
  Encode(12, 352, 288, 10, true);
  ASSERT_GE(transport_.frames.size(), 3u);
  EXPECT_EQ(transport_.frames[0].duringCall, 0);
  EXPECT_EQ(transport_.frames[0].frameType, kVideoFrameKey);
  uint32_t keys = 0;
  uint32_t deltas = 0;
  bool requestedKeySeen = false;
  bool deltaAfterIt = false;
  for (const SentFrame& f : transport_.frames) {
    ASSERT_GE(f.duringCall, 0) << "a frame reached the transport outside AddVideoFrame";
    // Compares with the call that delivered the frame, not with its position in the list: once the
    // codec drops a picture, position and index no longer agree.
    EXPECT_EQ(f.timestamp, static_cast<uint32_t>(f.duringCall) * 3000u);
    EXPECT_EQ(f.payloadType, 120);
    EXPECT_TRUE(f.hasVp8Header);
    const bool key = f.frameType == kVideoFrameKey;
    (key ? keys : deltas)++;
    // Only the first frame and the one asked for are key frames.
    EXPECT_EQ(key, f.duringCall == 0 || f.duringCall == 10) << f.duringCall;
    // Without this flag the loop would pass even if picture 10 had been dropped and no requested
    // key frame ever came.
    if (f.duringCall == 10) requestedKeySeen = true;
    // A delta frame after picture 10 shows that one request gives one key frame and doesn't leave
    // the encoder producing key frames.
    if (f.duringCall > 10 && !key) deltaAfterIt = true;
  }
  EXPECT_TRUE(requestedKeySeen);
  EXPECT_TRUE(deltaAfterIt);
  FrameCount sent;
  ASSERT_EQ(module_->SentFrameCount(sent), 0);
  // The module's counters must match what the transport received, so pictures the codec dropped
  // are not counted as sent.
  EXPECT_EQ(sent.numKeyFrames, keys);
  EXPECT_EQ(sent.numDeltaFrames, deltas);
  // The channel's rate reaches the encoder, less what protection takes.
  ASSERT_EQ(module_->SetChannelParameters(500, 0, 50), 0);
  ASSERT_EQ(module_->Bitrate(&rate), 0);
  EXPECT_GT(rate, 100u);
  EXPECT_LE(rate, 500u);
  uint32_t frameRate = 0;
  ASSERT_EQ(module_->FrameRate(&frameRate), 0);
  // Pictures came every 33 ms, which is about 30.3 per second; the tolerance takes up rounding and
  // the averaging window.
  EXPECT_NEAR(frameRate, 30u, 2u);
}

TEST_F(ModuleTest, DebugRecordingKeepsWholeFrames) {
  SetUpAsCoder();
  // An odd picture size: the chroma planes round up.
  constexpr int kW = 177;
  constexpr int kH = 145;
  // Luma is 177 * 145 = 25665 bytes. Each chroma plane is 89 * 73 = 6497, so a frame takes 25665 +
  // 2 * 6497 = 38659 bytes. Rounding chroma down would give a smaller size, and every size check
  // below would fail.
  constexpr int64_t kFrameBytes = kW * kH + 2 * ((kW + 1) / 2 * ((kH + 1) / 2));
  VideoCodec raw = Defaults(1);
  raw.width = kW;
  raw.height = kH;
  ASSERT_EQ(module_->RegisterSendCodec(&raw, 1, 1200), 0);

  const std::string missing = qorhs::testing::TestFile("no-such-folder/debug.yuv");
  EXPECT_EQ(module_->StartDebugRecording(missing.c_str()), -1);
  EXPECT_EQ(module_->StartDebugRecording(nullptr), -1);

  const std::string path = qorhs::testing::TestFile("debug.yuv");
  ASSERT_EQ(module_->StartDebugRecording(path.c_str()), 0);
  Encode(3, kW, kH);
  // The size is read while recording is still on, so each frame must be in the file by the time
  // its AddVideoFrame returns.
  EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(path)), 3 * kFrameBytes);
  {
    // A failed write stops the recording and leaves only whole frames.
    plat::testing::InjectFault fault(plat::testing::FileOp::Write, "*debug.yuv", ERROR_DISK_FULL, 1);
    I420Frame picture;
    MakePicture(picture, kW, kH, 3);
    // The failed write shows in the result of AddVideoFrame itself, which is why this picture is
    // added directly and not through Encode, where a result of 0 is required.
    EXPECT_EQ(module_->AddVideoFrame(picture), -1);
    EXPECT_EQ(fault.Hits(), 1);
  }
  EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(path)), 3 * kFrameBytes);
  // The injected fault ended with the block above, so a file that stays at three frames shows that
  // recording really stopped. Encode also checks that both pictures still reach the transport.
  Encode(2, kW, kH, 4);  // encoding goes on, unrecorded
  EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(path)), 3 * kFrameBytes);
  // The recorded frames are the pictures given, row by row.
  std::vector<uint8_t> file(static_cast<size_t>(3 * kFrameBytes));
  {
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fread(file.data(), 1, file.size(), f), file.size());
    std::fclose(f);
  }
  I420Frame second;
  // Made with two further arguments that Encode leaves at their defaults; the packed picture must
  // still equal the recorded one byte for byte.
  MakePicture(second, kW, kH, 1, 7, 3);
  const std::vector<uint8_t> expected = Packed(second);
  // The frame with index 1 starts one frame length, 38659 bytes, into the file.
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), file.begin() + kFrameBytes));

  // Opening the same path again must discard the old content: the final size is one frame, not
  // four, and the picture added after StopDebugRecording doesn't count either.
  ASSERT_EQ(module_->StartDebugRecording(path.c_str()), 0);  // starts the file afresh
  Encode(1, kW, kH, 6);
  ASSERT_EQ(module_->StopDebugRecording(), 0);
  Encode(1, kW, kH, 7);
  EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(path)), kFrameBytes);
}

TEST_F(ModuleTest, DebugRecordingUnderFileFaults) {
  constexpr int kW = 33;
  constexpr int kH = 17;
  // 33 * 17 = 561 luma bytes and two chroma planes of 17 * 9 = 153 make 867 bytes a frame, or 2601
  // for the three recorded.
  constexpr size_t kFrameBytes = kW * kH + 2 * ((kW + 1) / 2 * ((kH + 1) / 2));
  constexpr int kRecorded = 3;
  const std::string path = qorhs::testing::TestFile("debug.yuv");
  std::vector<uint8_t> expected;
  for (int i = 0; i < kRecorded; ++i) {
    I420Frame picture;
    MakePicture(picture, kW, kH, i);
    const std::vector<uint8_t> packed = Packed(picture);
    expected.insert(expected.end(), packed.begin(), packed.end());
  }
  // A file that can't be opened reads as empty, which afterFailure accepts as zero whole frames.
  // That is the expected state when the open itself was the call that failed.
  auto fileBytes = [&] {
    FILE* f = std::fopen(path.c_str(), "rb");
    std::vector<uint8_t> bytes;
    if (f == nullptr) return bytes;
    // Must be an int: as a char, the byte 0xFF could be taken for EOF and cut the comparison
    // short.
    int c;
    while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
    return bytes;
  };
  std::unique_ptr<VideoCodingModule> module;
  RecordingTransport transport;
  qorhs_testing::FaultCase fault;
  // Starts from a new module and no file, so bytes left by an earlier attempt can't pass for the
  // output of this one.
  fault.setup = [&] {
    std::remove(path.c_str());
    module.reset(VideoCodingModule::Create(1));
    module->InitializeSender();
    module->RegisterTransportCallback(&transport);
    VideoCodec raw;
    VideoCodingModule::Codec(1, &raw);
    raw.width = kW;
    raw.height = kH;
    module->RegisterSendCodec(&raw, 1, 1200);
    module->EnableFrameDropper(false);
  };
  // Returns true only if the start and every AddVideoFrame succeeded. A failure doesn't end the
  // loop, so the pictures after it also test that nothing more is written to a recording that has
  // stopped.
  fault.run = [&] {
    if (module->StartDebugRecording(path.c_str()) != 0) return false;
    bool ok = true;
    for (int i = 0; i < kRecorded; ++i) {
      I420Frame picture;
      MakePicture(picture, kW, kH, i);
      // The call stands to the left of &&, so it is made even when ok is already false.
      ok = module->AddVideoFrame(picture) == 0 && ok;
    }
    module->StopDebugRecording();
    return ok;
  };
  fault.teardown = [&] { module.reset(); };
  fault.verify = [&] { return fileBytes() == expected; };
  // What a failure leaves is the frames before it, whole.
  fault.afterFailure = [&] {
    // If the second write fails, for example, 867 bytes should be left: 867 % 867 is 0 and they
    // equal the start of expected. A partial frame would leave a remainder, and a frame written
    // after the failed one would break the match.
    const std::vector<uint8_t> left = fileBytes();
    return left.size() % kFrameBytes == 0 && std::equal(left.begin(), left.end(), expected.begin());
  };
  fault.pathPattern = "*debug.yuv";
  fault.failAllocations = false;
  fault.countHandles = true;
  const qorhs_testing::FaultReport report = qorhs_testing::RunFaultLoop(fault);
  EXPECT_EQ(report.fileCalls.at("open"), 1);
  // One write per frame is what makes whole frames possible: were a frame spread over several
  // writes, a failure between them would leave part of it in the file.
  EXPECT_EQ(report.fileCalls.at("write"), kRecorded);
  // Every injected failure has to come out of run as false; one that was swallowed would make
  // these two numbers differ.
  EXPECT_EQ(report.reportedFailure, report.attempts);
}

// A frame the transport got, as the video coder stores it.
void ToStored(const SentFrame& sent, uint32_t w, uint32_t h, int64_t renderTimeMs, EncodedVideoData& out) {
  out.payloadType = sent.payloadType;
  out.timeStamp = sent.timestamp;
  out.renderTimeMs = renderTimeMs;
  out.encodedWidth = w;
  out.encodedHeight = h;
  out.completeFrame = true;
  out.frameType = sent.frameType;
  // Frees the buffer out already holds, so the same object can be filled again. payloadData must
  // therefore be null or come from new[].
  delete[] out.payloadData;
  out.payloadData = new uint8_t[sent.bytes.size()];
  std::memcpy(out.payloadData, sent.bytes.data(), sent.bytes.size());
  out.payloadSize = static_cast<uint32_t>(sent.bytes.size());
  out.bufferSize = out.payloadSize;
}

TEST_F(ModuleTest, StoredFramesDecodeWithSizeAndRenderTime) {
  struct Case {
    uint8_t listId;
    int width;
    int height;
    uint32_t startKbit;
  };
  // Raw video is tried with an even and an odd size, the odd one to cover chroma planes that round
  // up. VP8 starts at 600 so that it drops no picture and keeps its quality; a startKbit of 0
  // leaves the codec's default.
  for (const Case& c : {Case{1, 176, 144, 0}, Case{1, 175, 143, 0}, Case{0, 352, 288, 600}}) {
    SCOPED_TRACE(c.width);
    // The loops below index both lists from 0, so frames of the previous case must go first.
    transport_.frames.clear();
    render_.frames.clear();
    SetUpAsCoder();
    VideoCodec codec = Defaults(c.listId);
    codec.width = static_cast<uint16_t>(c.width);
    codec.height = static_cast<uint16_t>(c.height);
    if (c.startKbit != 0) codec.startBitrate = c.startKbit;
    ASSERT_EQ(module_->RegisterSendCodec(&codec, 1, 1200), 0);
    ASSERT_EQ(module_->RegisterReceiveCodec(&codec, 1), 0);
    constexpr int kFrames = 30;
    Encode(kFrames, c.width, c.height);
    for (int i = 0; i < kFrames; ++i) {
      EncodedVideoData stored;
      // Frame i of the transport is picture i, because Encode insists here that no picture is
      // dropped. Render times run from 5000 to 5000 + 33 * 29 = 5957.
      ToStored(transport_.frames[static_cast<size_t>(i)], static_cast<uint32_t>(c.width),
               static_cast<uint32_t>(c.height), 5000 + 33 * i, stored);
      ASSERT_EQ(module_->DecodeFromStorage(stored), 0) << i;
    }
    ASSERT_EQ(render_.frames.size(), static_cast<size_t>(kFrames));
    double minPsnr = 99;
    for (int i = 0; i < kFrames; ++i) {
      const Rendered& r = render_.frames[static_cast<size_t>(i)];
      EXPECT_EQ(r.width, c.width);
      EXPECT_EQ(r.height, c.height);
      EXPECT_EQ(r.timestamp, static_cast<uint32_t>(i) * 3000u);
      EXPECT_EQ(r.renderTimeMs, 5000 + 33 * i);
      I420Frame original;
      MakePicture(original, c.width, c.height, i);
      const std::vector<uint8_t> expected = Packed(original);
      ASSERT_EQ(r.picture.size(), expected.size());
      // Raw frames must come back bit for bit. VP8 is lossy, so the worst frame's PSNR is held to
      // a floor instead; an average could hide a single broken picture.
      if (c.listId == 1) {
        EXPECT_TRUE(r.picture == expected) << "frame " << i;
      } else {
        minPsnr = std::min(minPsnr, Psnr(r.picture.data(), expected.data(), expected.size()));
      }
    }
    if (c.listId == 0) {
      RecordProperty("vp8_min_psnr_db", std::to_string(minPsnr));
      EXPECT_GE(minPsnr, 30.0);
    }
    // The list id is cast straight to VideoCodecType, so this also requires 0 to stand for VP8 and
    // 1 for I420 in that enum.
    EXPECT_EQ(module_->ReceiveCodecType(), static_cast<VideoCodecType>(c.listId));
  }
}

TEST_F(ModuleTest, StoredFrameOfUnknownPayloadTypeOrSizeIsRefused) {
  SetUpAsCoder();
  const VideoCodec raw = Defaults(1);
  ASSERT_EQ(module_->RegisterReceiveCodec(&raw, 1), 0);
  testing::ScopedTraceCapture traces;
  EncodedVideoData stored;
  stored.payloadType = 99;
  stored.payloadData = new uint8_t[16]();
  stored.payloadSize = 16;
  stored.bufferSize = 16;
  stored.frameType = kVideoFrameKey;
  // An unregistered payload type gives the same -8 as Decode with no codec registered at all.
  EXPECT_EQ(module_->DecodeFromStorage(stored), -8);
  EXPECT_EQ(traces.Count("Unknown payload type: 99"), 1);

  // Larger than any frame buffer may grow: refused before anything is copied.
  EncodedVideoData huge;
  huge.payloadType = 124;
  // One byte over the limit, the smallest size that must be refused. The array really is that
  // long, so the refusal comes from the size and not from a bad buffer.
  huge.payloadSize = FrameBuffer::kMaxFrameBytes + 1;
  huge.bufferSize = huge.payloadSize;
  huge.payloadData = new uint8_t[huge.payloadSize]();
  EXPECT_LT(module_->DecodeFromStorage(huge), 0);
  EXPECT_TRUE(render_.frames.empty());
  // A raw frame shorter than its picture is refused by the decoder, which
  // asks for a key frame; with nobody to ask, that gives 1.
  stored.payloadType = 124;
  // Only the payload type has changed since the first attempt. With the registered 124 the same 16
  // zero bytes now get as far as the decoder.
  EXPECT_EQ(module_->DecodeFromStorage(stored), 1);
  EXPECT_EQ(traces.Count("Failed to decode frame 0, requesting key frame"), 1);
  EXPECT_EQ(traces.Count("No frame type request callback registered"), 1);
  EXPECT_TRUE(render_.frames.empty());
}

// Cuts frames into RTP packets with the RTP module's VP8 packetiser and
// parses them back into headers for IncomingPacket.
class Network : public RTPReceiverVideo {
 public:
  explicit Network(VideoCodingModule& module) : RTPReceiverVideo(1), module_(module) {}
  struct Packet {
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    bool marker = false;
    std::vector<uint8_t> payload;
  };
  // The packets of one frame (at most 300 payload bytes each).
  std::vector<Packet> Packetize(const SentFrame& frame, int16_t pictureId) {
    RTPVideoHeaderVP8 vp8;
    InitRTPVideoHeaderVP8(vp8);
    vp8.pictureId = pictureId;
    VP8Packetizer packetizer(frame.bytes.data(), static_cast<uint32_t>(frame.bytes.size()), vp8, 300);
    std::vector<Packet> out;
    // As large as the payload limit given to the packetiser, so no packet can overrun it.
    uint8_t buffer[300];
    int bytes = 0;
    bool last = false;
    while (!last && packetizer.NextPayload(buffer, &bytes, &last) >= 0) {
      Packet p;
      // Starting from 65500, the first 36 packets take the numbers up to 65535 and the 37th gets 0
      // through unsigned wrap-around.
      p.seq = seq_++;
      p.timestamp = frame.timestamp;
      // The marker bit goes on the last packet of a frame, following the RTP convention for video.
      p.marker = last;
      p.payload.assign(buffer, buffer + bytes);
      out.push_back(std::move(p));
    }
    // The loop also ends when NextPayload fails; last is then still false, and this check reports
    // it.
    EXPECT_TRUE(last);
    return out;
  }
  // The parser reads the VP8 payload header and hands the rest to DeliverPayload, which passes it
  // to the module and leaves the answer in result_. So this returns IncomingPacket's own result,
  // not the parser's.
  int32_t Deliver(const Packet& p) {
    RTPHeader header{};
    header.sequenceNumber = p.seq;
    header.timestamp = p.timestamp;
    header.markerBit = p.marker;
    header.payloadType = 120;
    InitRTPVideoHeaderVP8(header.type.video.vp8);
    // Marks that nothing was delivered. If the parser succeeds without calling DeliverPayload, the
    // caller still gets -100 and not the result of the packet before.
    result_ = -100;
    if (ParseVideoCodecSpecificSwitch(&header, p.payload.data(), static_cast<uint16_t>(p.payload.size()),
                                      kRtpVp8Video) != 0)
      return -100;
    return result_;
  }
  int32_t DeliverPayload(const uint8_t* payload, uint16_t length, const RTPHeader* header) override {
    result_ = module_.IncomingPacket(payload, length, *header);
    return 0;
  }
  uint32_t LastTimestamp() const override { return 0; }
  uint16_t LastSequenceNumber() const override { return 0; }
  int32_t FindPayload(int8_t, Payload*&) override { return -1; }

 private:
  VideoCodingModule& module_;
  uint16_t seq_ = 65500;  // the sequence numbers wrap on the way
  int32_t result_ = 0;
};

// Encodes the whole stream on module_ before the receiver exists and keeps it as packets. Each
// test then chooses which packets arrive and when, and can lose or repeat them without touching
// the encoder.
class ReceivePathTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    SetUpAsCoder();
    vp8_ = Defaults(0);
    const VideoCodec vp8 = vp8_;
    VideoCodec send = vp8;
    send.width = 176;
    send.height = 144;
    send.startBitrate = 300;
    ASSERT_EQ(module_->RegisterSendCodec(&send, 1, 1200), 0);
    // Every picture must give a frame: Encode checks for it, and packets_[i] is taken to be
    // picture i throughout the tests below.
    ASSERT_EQ(module_->EnableFrameDropper(false), 0);
    Encode(kFrames, 176, 144);
    receiver_.reset(VideoCodingModule::Create(2));
    ASSERT_NE(receiver_, nullptr);
    ASSERT_EQ(receiver_->InitializeReceiver(), 0);
    ASSERT_EQ(receiver_->RegisterReceiveCallback(&received_), 0);
    // The receiver gets the default codec, not the sender's 176 by 144 settings, so the picture
    // size has to come from the stream.
    ASSERT_EQ(receiver_->RegisterReceiveCodec(&vp8, 1), 0);
    ASSERT_EQ(receiver_->RegisterFrameTypeCallback(&keys_), 0);
    ASSERT_EQ(receiver_->RegisterPacketRequestCallback(&nacks_), 0);
    network_ = std::make_unique<Network>(*receiver_);
    for (int i = 0; i < kFrames; ++i)
      packets_.push_back(network_->Packetize(transport_.frames[static_cast<size_t>(i)], static_cast<int16_t>(i)));
  }
  // Decodes whatever is ready without waiting.
  void DecodeReady() {
    for (int k = 0; k < 4; ++k) {
      // With a wait of 0, Decode returns at once; a longer one would block this thread on a clock
      // that only this thread moves. The answer 3 means no frame is ready.
      const int32_t r = receiver_->Decode(0);
      if (r == 3) break;
      EXPECT_GE(r, 0);
    }
  }
  static constexpr int kFrames = 20;
  VideoCodec vp8_;
  std::unique_ptr<VideoCodingModule> receiver_;
  RenderCollector received_;
  KeyRequests keys_;
  NackRecorder nacks_;
  std::unique_ptr<Network> network_;
  std::vector<std::vector<Network::Packet>> packets_;
};

TEST_F(ReceivePathTest, EveryFrameRenders) {
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_GE(packets_[static_cast<size_t>(i)].size(), 1u);
    for (const Network::Packet& p : packets_[static_cast<size_t>(i)]) {
      ASSERT_EQ(network_->Deliver(p), 0);
    }
    DecodeReady();
    clock_.Advance(33);
  }
  ASSERT_EQ(received_.frames.size(), static_cast<size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_EQ(received_.frames[static_cast<size_t>(i)].timestamp, static_cast<uint32_t>(i) * 3000u);
    I420Frame original;
    MakePicture(original, 176, 144, i);
    const std::vector<uint8_t> expected = Packed(original);
    // The reference is made again from the frame's index, so a good PSNR also shows that picture
    // and timestamp belong together.
    EXPECT_GE(Psnr(received_.frames[static_cast<size_t>(i)].picture.data(), expected.data(), expected.size()), 28.0)
        << i;
  }
  FrameCount count;
  ASSERT_EQ(receiver_->ReceivedFrameCount(count), 0);
  EXPECT_EQ(count.numKeyFrames, 1u);
  EXPECT_EQ(count.numDeltaFrames, static_cast<uint32_t>(kFrames - 1));
  EXPECT_EQ(keys_.keyRequests, 0);
}

TEST_F(ReceivePathTest, NackedPacketIsResentAndItsFrameRenders) {
  ASSERT_EQ(receiver_->SetVideoProtection(kProtectionNackReceiver, true), 0);
  constexpr int kLossFrame = 5;
  // The lost packet is the second one of its frame, so the frame needs at least two: the first
  // still arrives and the receiver can see the gap.
  ASSERT_GE(packets_[kLossFrame].size(), 2u);
  const Network::Packet& lost = packets_[kLossFrame][1];
  std::set<uint16_t> requested;
  bool resent = false;
  for (int i = 0; i < kFrames; ++i) {
    for (const Network::Packet& p : packets_[static_cast<size_t>(i)]) {
      // Compares addresses, which works because both references point into packets_, and packets_
      // doesn't change during the test.
      if (&p != &lost) {
        ASSERT_EQ(network_->Deliver(p), 0);
      }
    }
    DecodeReady();
    // The retransmission timer runs every 10 ms while NACK is on.
    EXPECT_LE(receiver_->TimeUntilNextProcess(), 10);
    // Three steps of 11 ms keep the stream at 33 ms a picture, and each is longer than the 10 ms
    // timer, so every Process call finds it due.
    for (int t = 0; t < 3; ++t) {
      clock_.Advance(11);
      nacks_.lists.clear();
      EXPECT_EQ(receiver_->Process(), 0);
      for (const auto& list : nacks_.lists) requested.insert(list.begin(), list.end());
    }
    // The packet is sent once, and only after the receiver has named it, so the frame can be
    // completed by the request alone.
    if (!resent && requested.count(lost.seq) != 0) {
      ASSERT_EQ(network_->Deliver(lost), 0);
      resent = true;
      DecodeReady();
    }
  }
  EXPECT_TRUE(resent) << "sequence number " << lost.seq << " was never asked for";
  // Repeated requests merge in the set; a request for any packet that did arrive would make it
  // larger and fail here.
  EXPECT_EQ(requested, std::set<uint16_t>{lost.seq});
  // All 20 frames render in order, the frames after the loss included, so the receiver held them
  // back until the gap was filled.
  ASSERT_EQ(received_.frames.size(), static_cast<size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i)
    EXPECT_EQ(received_.frames[static_cast<size_t>(i)].timestamp, static_cast<uint32_t>(i) * 3000u);
  EXPECT_EQ(keys_.keyRequests, 0);
}

TEST_F(ReceivePathTest, LossWithoutResendAsksForKeyFrame) {
  ASSERT_EQ(receiver_->SetVideoProtection(kProtectionKeyOnLoss, true), 0);
  constexpr int kLossFrame = 5;
  ASSERT_GE(packets_[kLossFrame].size(), 2u);
  for (int i = 0; i < kFrames; ++i) {
    for (size_t k = 0; k < packets_[static_cast<size_t>(i)].size(); ++k) {
      if (!(i == kLossFrame && k == 1)) {
        ASSERT_EQ(network_->Deliver(packets_[static_cast<size_t>(i)][k]), 0);
      }
    }
    clock_.Advance(33);
    for (int k = 0; k < 3; ++k) {
      // The result isn't checked, because after the loss a Decode call may report an error and the
      // stream is expected to go on.
      const int32_t r = receiver_->Decode(0);
      if (r == 3) break;
    }
    // This call restarts the key-request timer before the loss. Process isn't called again until
    // the loop is over, so a request raised by frame 5 stays pending until then.
    if (i == kLossFrame - 1) {
      // Before the loss, the key-request timer finds nothing to ask for.
      clock_.Advance(500);
      EXPECT_EQ(receiver_->Process(), 0);
      EXPECT_EQ(keys_.keyRequests, 0);
    }
  }
  EXPECT_LT(received_.frames.size(), static_cast<size_t>(kFrames + 1));
  EXPECT_EQ(keys_.keyRequests, 0);  // asked at the key-request timer's tick
  clock_.Advance(500);
  EXPECT_EQ(receiver_->Process(), 0);
  EXPECT_EQ(keys_.keyRequests, 1);
  clock_.Advance(500);
  EXPECT_EQ(receiver_->Process(), 0);
  EXPECT_EQ(keys_.keyRequests, 1);  // once per loss
}

TEST_F(ReceivePathTest, DualDecoderCatchesUpAfterResend) {
  ASSERT_EQ(receiver_->SetVideoProtection(kProtectionDualDecoder, true), 0);
  testing::ScopedTraceCapture traces;
  constexpr int kLossFrame = 5;
  ASSERT_GE(packets_[kLossFrame].size(), 2u);
  const Network::Packet& lost = packets_[kLossFrame][1];
  std::set<uint16_t> requested;
  bool resent = false;
  int dualDecoded = 0;
  for (int i = 0; i < kFrames; ++i) {
    for (const Network::Packet& p : packets_[static_cast<size_t>(i)]) {
      if (&p != &lost) {
        ASSERT_EQ(network_->Deliver(p), 0);
      }
    }
    clock_.Advance(33);
    // The main path goes on without waiting; the dual path waits for the
    // packet the main one skipped.
    for (int k = 0; k < 3; ++k) {
      const int32_t r = receiver_->Decode(0);
      if (r == 3) break;
      EXPECT_GE(r, 0);
    }
    for (int k = 0; k < 3; ++k) {
      // The answer 1 means the dual decoder decoded a frame; any other value that isn't negative
      // ends the round.
      const int32_t r = receiver_->DecodeDualFrame(0);
      ASSERT_GE(r, 0);
      if (r != 1) break;
      ++dualDecoded;
    }
    clock_.Advance(11);
    nacks_.lists.clear();
    receiver_->Process();
    for (const auto& list : nacks_.lists) requested.insert(list.begin(), list.end());
    // Holds the packet back until at least frame 7, so the main decoder is well past the gap and
    // the dual one has several frames to catch up on.
    if (!resent && i >= kLossFrame + 2 && requested.count(lost.seq) != 0) {
      ASSERT_EQ(network_->Deliver(lost), 0);
      resent = true;
    }
  }
  EXPECT_TRUE(resent) << "the dual path never asked for " << lost.seq;
  EXPECT_GT(dualDecoded, 0);
  // Exactly one, as there was one loss: catching up must not happen again once the decoders agree.
  EXPECT_EQ(traces.Count("Dual decoder caught up"), 1);
  // The main path rendered every frame it got, in order, without waiting.
  ASSERT_GE(received_.frames.size(), static_cast<size_t>(kFrames - 1));
  for (size_t i = 1; i < received_.frames.size(); ++i)
    EXPECT_LT(received_.frames[i - 1].timestamp, received_.frames[i].timestamp);
  // After catching up, the main decoder carries on from the repaired state.
  I420Frame last;
  MakePicture(last, 176, 144, kFrames - 1);
  const std::vector<uint8_t> expected = Packed(last);
  // Had the main decoder kept the state damaged at frame 5, the error would have carried through
  // the delta frames to this last picture.
  EXPECT_GE(Psnr(received_.frames.back().picture.data(), expected.data(), expected.size()), 28.0);
}

// Serves the sending and the receiving module at once, with a list for each. The pairs are bit
// rate in kbit/s, then frame rate.
class Statistics : public SendStatisticsCallback, public ReceiveStatisticsCallback {
 public:
  int32_t SendStatistics(uint32_t bitRateKbit, uint32_t frameRate) override {
    sent.emplace_back(bitRateKbit, frameRate);
    return 0;
  }
  int32_t ReceiveStatistics(uint32_t bitRateKbit, uint32_t frameRate) override {
    received.emplace_back(bitRateKbit, frameRate);
    return 0;
  }
  std::vector<std::pair<uint32_t, uint32_t>> sent;
  std::vector<std::pair<uint32_t, uint32_t>> received;
};

TEST_F(ReceivePathTest, ProcessReportsStatisticsOncePerSecond) {
  Statistics stats;
  ASSERT_EQ(module_->RegisterSendStatisticsCallback(&stats), 0);
  ASSERT_EQ(receiver_->RegisterReceiveStatisticsCallback(&stats), 0);
  // Two more seconds of pictures at 30 per second, with the periodic work
  // run whenever it is due.
  for (int i = kFrames; i < kFrames + 60; ++i) {
    Encode(1, 176, 144, i);
    if (module_->TimeUntilNextProcess() == 0) {
      EXPECT_EQ(module_->Process(), 0);
    }
  }
  ASSERT_EQ(stats.sent.size(), 2u);
  EXPECT_NEAR(stats.sent.back().first, 300u, 150u);  // kbit/s, at a target of 300
  EXPECT_NEAR(stats.sent.back().second, 30u, 3u);
  EXPECT_EQ(module_->Process(), 0);  // not yet due again
  EXPECT_EQ(stats.sent.size(), 2u);

  for (int i = 0; i < kFrames; ++i) {
    for (const Network::Packet& p : packets_[static_cast<size_t>(i)]) {
      ASSERT_EQ(network_->Deliver(p), 0);
    }
    DecodeReady();
    clock_.Advance(33);
    if (receiver_->TimeUntilNextProcess() == 0) receiver_->Process();
  }
  // Feeding the stream takes only 660 ms, so a full second is added to make a report due whatever
  // the timer's state.
  clock_.Advance(1000);
  EXPECT_EQ(receiver_->Process(), 0);
  ASSERT_FALSE(stats.received.empty());
  EXPECT_GT(stats.received.back().first, 0u);
  EXPECT_GT(stats.received.back().second, 0u);
}

// Answers with whatever result holds, so a test can have the storing fail, and copies the payload
// within the call.
class FrameStore : public FrameStorageCallback {
 public:
  int32_t StoreReceivedFrame(const EncodedVideoData& frame) override {
    timestamps.push_back(frame.timeStamp);
    payloads.emplace_back(frame.payloadData, frame.payloadData + frame.payloadSize);
    return result;
  }
  int32_t result = 0;
  std::vector<uint32_t> timestamps;
  std::vector<std::vector<uint8_t>> payloads;
};

// Each frame goes to the storage callback, whole, before it is decoded; what
// the callback answers does not stop the decoding.
TEST_F(ReceivePathTest, FramesReachStorageBeforeDecoding) {
  FrameStore store;
  store.result = -1;
  ASSERT_EQ(receiver_->RegisterFrameStorageCallback(&store), 0);
  for (int i = 0; i < kFrames; ++i) {
    for (const Network::Packet& p : packets_[static_cast<size_t>(i)]) ASSERT_EQ(network_->Deliver(p), 0);
    // One Decode per frame has to store and render it, and its 0 must not be affected by the -1
    // from the callback.
    EXPECT_EQ(receiver_->Decode(0), 0) << i;
    EXPECT_EQ(store.timestamps.size(), static_cast<size_t>(i + 1));
    EXPECT_EQ(received_.frames.size(), static_cast<size_t>(i + 1));
    clock_.Advance(33);
  }
  ASSERT_EQ(store.timestamps.size(), static_cast<size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_EQ(store.timestamps[static_cast<size_t>(i)], static_cast<uint32_t>(i) * 3000u);
    // Equal to the encoder's output byte for byte, so joining the packets must undo the cut into
    // 300-byte payloads exactly.
    EXPECT_EQ(store.payloads[static_cast<size_t>(i)], transport_.frames[static_cast<size_t>(i)].bytes) << i;
  }
  // The store is a local and is destroyed before the fixture's receiver, so the receiver must let
  // go of it first.
  ASSERT_EQ(receiver_->RegisterFrameStorageCallback(nullptr), 0);
}

// The round-trip time given to the receiver goes into its delay once frames
// have needed retransmissions: the same stream with the same losses renders
// later.
TEST_F(ReceivePathTest, ReceiveRoundTripTimeDelaysRenderingAfterResends) {
  // Feeds the same packets with the same losses to the module given, so two runs differ only in
  // the round-trip time. It returns a value, which rules out ASSERT inside.
  auto run = [&](VideoCodingModule& module, uint32_t rttMs) {
    RenderCollector rendered;
    NackRecorder nacks;
    KeyRequests keys;
    int resent = 0;
    Network network(module);
    EXPECT_EQ(module.RegisterFrameTypeCallback(&keys), 0);
    EXPECT_EQ(module.RegisterReceiveCallback(&rendered), 0);
    EXPECT_EQ(module.RegisterPacketRequestCallback(&nacks), 0);
    EXPECT_EQ(module.SetVideoProtection(kProtectionNackReceiver, true), 0);
    EXPECT_EQ(module.SetReceiveChannelParameters(rttMs), 0);
    // Render times are measured from here, because the second run starts later on the same clock.
    const int64_t start = static_cast<int64_t>(clock_.NowNs() / 1000000);
    std::vector<const Network::Packet*> lost;
    for (int i = 0; i < kFrames; ++i) {
      const auto& frame = packets_[static_cast<size_t>(i)];
      // Frames 2..7 each lose their middle packet until it is asked for.
      for (size_t k = 0; k < frame.size(); ++k) {
        // Packet 1 of six frames is withheld, which is where the minimum of 6 resends below comes
        // from.
        if (i >= 2 && i <= 7 && k == 1) {
          lost.push_back(&frame[k]);
        } else {
          EXPECT_EQ(network.Deliver(frame[k]), 0);
        }
      }
      for (int t = 0; t < 3; ++t) {
        clock_.Advance(11);
        nacks.lists.clear();
        EXPECT_EQ(module.Process(), 0);
        for (const auto& list : nacks.lists) {
          for (uint16_t seq : list) {
            for (auto& p : lost) {
              if (p != nullptr && p->seq == seq) {
                EXPECT_EQ(network.Deliver(*p), 0);
                // Clears the entry once it has been sent, so a repeated request neither delivers
                // the packet twice nor counts twice.
                p = nullptr;
                ++resent;
              }
            }
          }
        }
      }
      for (int k = 0; k < 4 && module.Decode(0) != 3; ++k) {
      }
    }
    EXPECT_FALSE(rendered.frames.empty());
    EXPECT_GE(resent, 6) << rttMs;
    // The last frame is used because by then the delay has had the whole stream in which to grow.
    return rendered.frames.empty() ? int64_t{0} : rendered.frames.back().renderTimeMs - start;
  };
  const int64_t without = run(*receiver_, 0);
  // A new module for the second run: the first one has already adapted its delay to the losses,
  // which would blur the comparison.
  std::unique_ptr<VideoCodingModule> other(VideoCodingModule::Create(3));
  ASSERT_EQ(other->InitializeReceiver(), 0);
  ASSERT_EQ(other->RegisterReceiveCodec(&vp8_, 1), 0);
  const int64_t with = run(*other, 300);
  // The delay moves toward the larger estimate step by step; identical runs
  // without the round-trip time render at the same moment.
  EXPECT_GE(with - without, 40) << without << " " << with;
}

// Records the FEC rates it is given and answers with a fixed split whose parts add up to 300000,
// in step with the 300 kbit/s channel of the test.
class ProtectionRequests : public ProtectionCallback {
 public:
  int32_t ProtectionRequest(const FecParameters& delta, const FecParameters& key, uint32_t* video, uint32_t* nack,
                            uint32_t* fec) override {
    keyFecRates.push_back(key.fecRate);
    deltaFecRates.push_back(delta.fecRate);
    *video = 250000;
    *nack = 0;
    *fec = 50000;
    return 0;
  }
  std::vector<int> keyFecRates, deltaFecRates;
};

// Sender FEC switches the media optimisation's FEC method: while it is on,
// each rate update asks the protection callback for FEC settings.
TEST_F(ModuleTest, SenderFecAsksForProtectionWhileOn) {
  SetUpAsCoder();
  VideoCodec send = Defaults(0);
  send.width = 176;
  send.height = 144;
  send.startBitrate = 300;
  ASSERT_EQ(module_->RegisterSendCodec(&send, 1, 1200), 0);
  Encode(10, 176, 144);
  ProtectionRequests protection;
  ASSERT_EQ(module_->RegisterProtectionCallback(&protection), 0);
  ASSERT_EQ(module_->SetChannelParameters(300, 26, 100), 0);
  // The callback alone isn't enough: with FEC off, a rate update doesn't ask it.
  EXPECT_TRUE(protection.keyFecRates.empty());
  ASSERT_EQ(module_->SetSenderFEC(true), 0);
  ASSERT_EQ(module_->SetChannelParameters(300, 26, 100), 0);
  ASSERT_EQ(protection.keyFecRates.size(), 1u);
  EXPECT_GT(protection.keyFecRates[0], 0);
  ASSERT_EQ(module_->SetSenderFEC(false), 0);
  ASSERT_EQ(module_->SetChannelParameters(300, 26, 100), 0);
  // Still one entry: the update after switching FEC off must not ask again.
  EXPECT_EQ(protection.keyFecRates.size(), 1u);
}

TEST_F(ModuleTest, TimeUntilNextProcessStaysWithinKeyRequestTimer) {
  SetUpAsCoder();
  std::vector<uint32_t> steps = {0, 1, 7, 99, 250, 499, 500, 501, 1000, 1500, 3};
  for (bool nack : {false, true}) {
    ASSERT_EQ(module_->SetVideoProtection(kProtectionNackReceiver, nack), 0);
    // Process runs only when due, so the steps add up. With NACK off, those up to 250 make 357 ms,
    // short of the 500 ms timer, and the next one, 499, takes it past.
    for (uint32_t step : steps) {
      clock_.Advance(step);
      const int32_t t = module_->TimeUntilNextProcess();
      EXPECT_GE(t, 0);
      // The longest wait allowed is the period of the shortest timer running, and switching NACK
      // on adds the 10 ms one.
      EXPECT_LE(t, nack ? 10 : 500) << step;
      if (t == 0) {
        EXPECT_EQ(module_->Process(), 0);
      }
    }
  }
  // Right after Process every timer has started over.
  clock_.Advance(1000);
  // The loop ended with NACK on; its 10 ms timer would otherwise set the answer expected to be 500
  // below.
  ASSERT_EQ(module_->SetVideoProtection(kProtectionNackReceiver, false), 0);
  // 1000 ms is well past the 500 ms timer, yet the answer stops at 0 and doesn't go negative.
  EXPECT_EQ(module_->TimeUntilNextProcess(), 0);
  EXPECT_EQ(module_->Process(), 0);
  EXPECT_EQ(module_->TimeUntilNextProcess(), 500);
}

}  // namespace video_coding_module_test
}  // namespace vox
