// The video coding module used from several threads at once, as its locks
// allow: one thread encodes, a second decodes what the first stored, and a
// third runs the periodic work and changes protection settings meanwhile.
// Every stored frame must render unchanged. Meant for ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/video/video_coding_module.h"
#include "engine/video/video_test_util.h"

namespace vox {
namespace video_coding_threads_test {

using namespace videotest;

// A raw picture of this size is 4608 bytes: 3072 of luma and twice 768 of chroma.
constexpr int kW = 64;
constexpr int kH = 48;
constexpr int kFrames = 200;

// A sent frame owned by value, so the decoding thread does not depend on the encoder's payload
// buffer.
struct Stored {
  std::vector<uint8_t> bytes;
  uint32_t timestamp = 0;
  FrameType type = kVideoFrameKey;
};

// Hands each sent frame to the decoding thread.
class QueueTransport : public VideoPacketizationCallback {
 public:
  int32_t SendData(FrameType frameType, uint8_t, uint32_t timestamp, int64_t, const uint8_t* payload,
                   uint32_t length, const FragmentationHeader*, const RTPVideoHeader*) override {
    std::lock_guard<std::mutex> g(lock);
    queue.push_back({std::vector<uint8_t>(payload, payload + length), timestamp, frameType});
    ready.notify_one();
    return 0;
  }
  // Guards queue, which the encoding side fills and the decoding thread empties.
  std::mutex lock;
  std::condition_variable ready;
  std::deque<Stored> queue;
};

class CheckingRenderer : public VideoReceiveCallback {
 public:
  int32_t FrameToRender(I420Frame& frame) override {
    I420Frame original;
    // The expected picture is rebuilt from the timestamp alone, 9000 giving picture 3, so the
    // threads need not share the originals.
    MakePicture(original, kW, kH, static_cast<int>(frame.timestamp() / 3000u));
    if (Packed(frame) != Packed(original)) ++mismatches;
    ++rendered;
    return 0;
  }
  int rendered = 0;  // written on the decoding thread only
  int mismatches = 0;
};

TEST(VideoCodingModuleThreads, EncodeDecodeAndProcessAtOnce) {
  std::unique_ptr<VideoCodingModule> module(VideoCodingModule::Create(1));
  ASSERT_NE(module, nullptr);
  QueueTransport transport;
  CheckingRenderer renderer;
  ASSERT_EQ(module->InitializeSender(), 0);
  ASSERT_EQ(module->InitializeReceiver(), 0);
  ASSERT_EQ(module->RegisterTransportCallback(&transport), 0);
  ASSERT_EQ(module->RegisterReceiveCallback(&renderer), 0);
  VideoCodec raw;
  ASSERT_EQ(VideoCodingModule::Codec(1, &raw), 0);
  raw.width = kW;
  raw.height = kH;
  ASSERT_EQ(module->RegisterSendCodec(&raw, 1, 1200), 0);
  ASSERT_EQ(module->RegisterReceiveCodec(&raw, 1), 0);
  // With the dropper on, frames could be left out and the final count of 200 would not hold.
  ASSERT_EQ(module->EnableFrameDropper(false), 0);

  std::atomic<bool> encoding{true};
  std::atomic<int> encodeFailures{0};
  std::atomic<int> decodeFailures{0};
  std::thread encoder([&] {
    for (int i = 0; i < kFrames; ++i) {
      I420Frame picture;
      MakePicture(picture, kW, kH, i);
      picture.set_timestamp(static_cast<uint32_t>(i) * 3000u);
      if (module->AddVideoFrame(picture) != 0) ++encodeFailures;
      // Asks for a key frame after pictures 0, 50, 100 and 150, while the other threads are busy.
      if (i % 50 == 0) module->IntraFrameRequest(0);
    }
    // Set only after the last picture was handed in, so the decoder cannot take a pause for the
    // end. It also ends the control loop.
    encoding = false;
    transport.ready.notify_all();
  });
  std::thread decoder([&] {
    for (;;) {
      Stored s;
      {
        std::unique_lock<std::mutex> g(transport.lock);
        transport.ready.wait(g, [&] { return !transport.queue.empty() || !encoding; });
        // Frames still queued after encoding has ended are decoded first; the thread leaves only
        // when both the queue is empty and encoding is over.
        if (transport.queue.empty()) return;
        // The frame is moved out under the lock and decoded after its release, so the module is
        // not entered with the lock held and the encoder can go on queueing.
        s = std::move(transport.queue.front());
        transport.queue.pop_front();
      }
      EncodedVideoData stored;
      stored.payloadType = raw.plType;
      stored.timeStamp = s.timestamp;
      stored.frameType = s.type;
      stored.completeFrame = true;
      stored.payloadSize = static_cast<uint32_t>(s.bytes.size());
      stored.bufferSize = stored.payloadSize;
      stored.payloadData = new uint8_t[stored.payloadSize];
      std::memcpy(stored.payloadData, s.bytes.data(), s.bytes.size());
      if (module->DecodeFromStorage(stored) != 0) ++decodeFailures;
    }
  });
  // Return values are ignored here, since these calls only have to overlap with encoding and
  // decoding.
  std::thread control([&] {
    int round = 0;
    while (encoding) {
      if (module->TimeUntilNextProcess() == 0) module->Process();
      // The two NACK settings pass through all four combinations: both on in round 0, both off in
      // round 1, receiver only in round 2, sender only in round 3.
      module->SetVideoProtection(kProtectionNackReceiver, round % 2 == 0);
      module->SetVideoProtection(kProtectionNackSender, round % 3 == 0);
      module->SetVideoProtection(kProtectionKeyOnLoss, true);
      module->SetVideoProtection(kProtectionKeyOnLoss, false);
      uint32_t rate = 0;
      module->Bitrate(&rate);
      FrameCount count;
      module->SentFrameCount(count);
      module->ChangeUniqueId(1 + round % 2);
      module->Delay();
      ++round;
      std::this_thread::yield();
    }
  });
  // The encoder's end lets the other two loops finish. The renderer's plain counters may be read
  // only after the decoder was joined.
  encoder.join();
  decoder.join();
  control.join();
  EXPECT_EQ(encodeFailures.load(), 0);
  EXPECT_EQ(decodeFailures.load(), 0);
  EXPECT_EQ(renderer.rendered, kFrames);
  EXPECT_EQ(renderer.mismatches, 0);
}

}  // namespace video_coding_threads_test
}  // namespace vox
