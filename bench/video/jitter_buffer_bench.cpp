// Receive-path speed: packets of a 1 Mbit/s, 30 frames-per-second VP8-like
// stream (about 4,200 bytes per frame in packets of up to 1,200 bytes)
// through the receiver's InsertPacket and FrameForDecoding, on a clock that
// follows the stream. "realtime" is seconds of stream handled per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "engine/rtp/rtp_receiver_video.h"
#include "engine/video/video_receiver.h"

namespace {

using namespace vox;

// Sends a made-up stream packet by packet into VideoReceiver and takes each frame out again once
// its last packet is in. An iteration is 30 frames, one second of stream. Sequence number,
// timestamp, picture id and clock carry on between iterations, so the receiver sees one unbroken
// stream. A frame is released before the next one starts.
class StreamClock : public VideoCodingClock {
 public:
  int64_t NowMs() const override { return nowMs; }
  int64_t nowMs = 10000;
};

void BM_ReceiverOneMegabit(benchmark::State& state) {
  constexpr int kFps = 30;
  // Integer division gives 4166 bytes, sent as three packets of 1200 and one of 566.
  constexpr uint32_t kFrameBytes = 1000000 / 8 / kFps;
  constexpr uint32_t kPacketBytes = 1200;
  std::vector<uint8_t> payload(kPacketBytes, 0x5A);
  StreamClock clock;
  VideoTiming timing(&clock, 1, 1);
  VideoReceiver receiver(&timing, &clock, 1, 1, true);
  receiver.Initialize();
  receiver.SetNackMode(kNackInfinite);

  uint16_t seq = 0;
  uint32_t timestamp = 0;
  uint16_t pictureId = 0;
  int64_t packets = 0;
  int64_t frames = 0;
  VideoPacket packet;
  packet.payloadType = 100;
  packet.codec = kVideoCodecVP8;
  InitRTPVideoHeaderVP8(packet.codecSpecificHeader.vp8);
  packet.codecSpecificHeader.codec = kRtpHeaderCodecVp8;
  for (auto _ : state) {
    for (int f = 0; f < kFps; ++f) {
      // A key frame comes every 300 frames, or 10 s. Its 12498 bytes take ten full packets and one
      // of 498.
      const bool key = frames % 300 == 0;
      uint32_t left = key ? kFrameBytes * 3 : kFrameBytes;
      bool first = true;
      while (left > 0) {
        const uint32_t bytes = left < kPacketBytes ? left : kPacketBytes;
        left -= bytes;
        // Wraps from 65535 to 0, as RTP sequence numbers do.
        packet.seqNum = seq++;
        packet.timestamp = timestamp;
        packet.isFirstPacket = first;
        // left has already been reduced, so zero marks the frame's last packet.
        packet.markerBit = left == 0;
        packet.frameType = key ? kVideoFrameKey : kVideoFrameDelta;
        packet.dataPtr = payload.data();
        packet.sizeBytes = bytes;
        packet.codecSpecificHeader.isFirstPacket = first;
        // Keeps the id to 15 bits: 32767 is followed by 0.
        packet.codecSpecificHeader.vp8.pictureId = static_cast<int16_t>(pictureId & 0x7FFF);
        packet.CopyCodecSpecifics(packet.codecSpecificHeader);
        first = false;
        if (receiver.InsertPacket(packet, 640, 480) != 0) state.SkipWithError("packet refused");
        ++packets;
      }
      int64_t renderMs = 0;
      EncodedFrame* frame = receiver.FrameForDecoding(0, &renderMs);
      if (frame == nullptr) {
        state.SkipWithError("no frame");
        return;
      }
      benchmark::DoNotOptimize(frame->buffer[0]);
      receiver.ReleaseFrame(frame);
      ++frames;
      ++pictureId;
      timestamp += 90000 / kFps;
      // Steps of 33, 33 and 34 ms add up to 100 ms per three frames, so the clock does not drift
      // from the timestamps.
      clock.nowMs += 1000 / kFps + (f % 3 == 2 ? 1 : 0);
    }
  }
  state.SetItemsProcessed(packets);
  state.counters["realtime"] = benchmark::Counter(static_cast<double>(frames) / kFps, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReceiverOneMegabit)->Unit(benchmark::kMillisecond);

}  // namespace
