// The AVI recorder and its companions: the frame queue, the frame scaler,
// the video coder, and the recorder's thread paced on the virtual clock.
#include "engine/voice/avi_recorder.h"

#include <gtest/gtest.h>
#include <plat/testing/clock.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "engine/rtp/rtp_utility.h"
#include "engine/voice/audio_frame.h"
#include "engine/voice/frame_scaler.h"
#include "engine/voice/trace_capture.h"
#include "engine/voice/video_coder.h"
#include "engine/voice/video_frames_queue.h"
#include "engine/voice/avi_test_frames.h"

namespace vox {
namespace avi_recorder_test {

using namespace avi_testing;
using plat::testing::VirtualClock;

TEST(VideoFramesQueue, DueFramesGiveTheNewestAndRecycleTheRest) {
  VirtualClock clock(10000);
  VideoFramesQueue queue;
  EXPECT_EQ(queue.FrameToRecord(), nullptr);
  const int64_t now = GetTickTimeMs64();
  // Render times: two due, one due within the 10 ms render delay, one later.
  const int64_t times[] = {now - 40, now - 20, now + 10, now + 11};
  for (int i = 0; i < 4; ++i) {
    I420Frame f;
    MakeFrame(f, 16, 16, i);
    f.set_render_time_ms(times[i]);
    f.set_timestamp(100 + static_cast<uint32_t>(i));
    ASSERT_EQ(queue.AddFrame(f), 0);
  }
  // Frames 0, 1 and 2 are due; the newest of them wins, and the two older ones go to the empty
  // list without being recorded.
  I420Frame* frame = queue.FrameToRecord();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->timestamp(), 102u);
  EXPECT_EQ(Packed(*frame), PackedFrame(16, 16, 2));
  // The frame handed out still counts as queued, together with the one that is not due yet.
  EXPECT_EQ(queue.QueuedFrames(), 2u);
  EXPECT_EQ(queue.EmptyFrames(), 2u);
  // Asked again, the same frame: it stays until a later one is due.
  EXPECT_EQ(queue.FrameToRecord(), frame);
  // One millisecond brings the last frame, at now + 11, within the 10 ms render delay. The frame
  // handed out before is then recycled, which makes three empty ones. Its pointer should not be
  // used beyond this point, as AddFrame may fill it with a new picture.
  clock.Advance(1);
  I420Frame* next = queue.FrameToRecord();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->timestamp(), 103u);
  EXPECT_EQ(queue.EmptyFrames(), 3u);

  // A new frame reuses an empty one.
  I420Frame f;
  MakeFrame(f, 16, 16, 9);
  f.set_render_time_ms(now + 500);
  ASSERT_EQ(queue.AddFrame(f), 0);
  EXPECT_EQ(queue.EmptyFrames(), 2u);
  EXPECT_EQ(queue.QueuedFrames(), 2u);
}

TEST(VideoFramesQueue, ThreeHundredFramesAtMost) {
  VirtualClock clock;
  testing::ScopedTraceCapture traces;
  VideoFramesQueue queue;
  I420Frame f;
  MakeFrame(f, 8, 8, 1);
  for (uint32_t i = 0; i < VideoFramesQueue::kMaxNumberOfFrames; ++i) ASSERT_EQ(queue.AddFrame(f), 0) << i;
  EXPECT_EQ(queue.AddFrame(f), -1);
  EXPECT_EQ(traces.Count("vox::VideoFramesQueue::AddFrame: too many frames, limit: 300"), 1);
  // Frames passed over are reused, so the count of frames stays at 300.
  f.set_render_time_ms(GetTickTimeMs64());
  // All 300 are due, so 299 are recycled and only the newest stays queued. The next AddFrame takes
  // one of those and needs no 301st frame.
  ASSERT_NE(queue.FrameToRecord(), nullptr);
  EXPECT_EQ(queue.EmptyFrames(), 299u);
  EXPECT_EQ(queue.AddFrame(f), 0);
}

TEST(FrameScaler, ScalesOnlyWhenTheSizeDiffers) {
  FrameScaler scaler;
  I420Frame empty;
  EXPECT_EQ(scaler.ResizeFrameIfNeeded(empty, 16, 16), -1);

  I420Frame f;
  MakeFrame(f, 176, 144, 3);
  f.set_render_time_ms(1234);
  f.set_timestamp(5678);
  const Bytes before = Packed(f);
  // With the size already right the frame is left as it is, byte for byte.
  EXPECT_EQ(scaler.ResizeFrameIfNeeded(f, 176, 144), 0);
  EXPECT_EQ(Packed(f), before);

  ASSERT_EQ(scaler.ResizeFrameIfNeeded(f, 352, 288), 0);
  EXPECT_EQ(f.width(), 352);
  EXPECT_EQ(f.height(), 288);
  // Both times must survive the scaling: the picture changes, but not its place in the recording.
  EXPECT_EQ(f.render_time_ms(), 1234);
  EXPECT_EQ(f.timestamp(), 5678u);
  // Bilinear doubling keeps a flat area flat: the chroma rows are ramps.
  EXPECT_EQ(Packed(f).size(), static_cast<size_t>(352 * 288 * 3 / 2));
  EXPECT_EQ(scaler.ResizeFrameIfNeeded(f, 0, 288), -1);
}

TEST(VideoCoder, RawFramesRoundTripAndCodecsAreFoundByName) {
  // The odd size, 33 x 17, makes the halved chroma planes uneven, so a slip in the plane
  // arithmetic would show up in the round trip.
  VideoCoder coder(1);
  ASSERT_TRUE(coder.Valid());
  VideoCodec raw = Video("I420", 33, 17, 15);
  VideoCodec unknown = Video("H263", 33, 17, 15);
  EXPECT_EQ(coder.SetDecodeCodec(unknown), -1);
  // The codec is passed by reference and filled in from the one found by name, which is how the
  // payload type gets into raw. The encoder is then set up with the same structure.
  ASSERT_EQ(coder.SetDecodeCodec(raw), 0);
  EXPECT_EQ(raw.plType, 124);  // the module's I420 codec
  raw.codecType = kVideoCodecI420;
  ASSERT_EQ(coder.SetEncodeCodec(raw), 0);

  EncodedVideoData encoded;
  I420Frame decoded;
  // No frame has been encoded yet, so the payload is empty and is refused.
  EXPECT_EQ(coder.Decode(decoded, encoded), -1);  // nothing to decode
  for (int i = 0; i < 3; ++i) {
    I420Frame f;
    MakeFrame(f, 33, 17, i);
    f.set_timestamp(3000 * static_cast<uint32_t>(i + 1));
    ASSERT_EQ(coder.Encode(f, encoded), 0);
    ASSERT_EQ(encoded.payloadSize, static_cast<uint32_t>(CalcBufferSize(kVideoI420, 33, 17)));
    EXPECT_EQ(encoded.payloadType, 124);
    // Each raw picture stands on its own, so each one is a key frame.
    EXPECT_EQ(encoded.frameType, kVideoFrameKey);
    // The test supplies the picture's size and marks the frame complete before decoding, as the
    // stored bytes of a raw picture do not carry its dimensions.
    encoded.encodedWidth = 33;
    encoded.encodedHeight = 17;
    encoded.completeFrame = true;
    ASSERT_EQ(coder.Decode(decoded, encoded), 0);
    EXPECT_EQ(Packed(decoded), PackedFrame(33, 17, i));
  }
  // A stored frame shorter than its picture does not decode.
  encoded.payloadSize = 100;
  EXPECT_EQ(coder.Decode(decoded, encoded), -1);
}

TEST(GrowEncodedBuffer, KeepsThePayload) {
  EncodedVideoData data;
  ASSERT_EQ(GrowEncodedBuffer(data, 4), 0);
  std::memcpy(data.payloadData, "abcd", 4);
  data.payloadSize = 4;
  // Growing may move the data to a new buffer, so the four bytes written before must come along.
  ASSERT_EQ(GrowEncodedBuffer(data, 4000), 0);
  EXPECT_EQ(data.bufferSize, 4000u);
  EXPECT_EQ(std::memcmp(data.payloadData, "abcd", 4), 0);
  ASSERT_EQ(GrowEncodedBuffer(data, 10), 0);  // never shrinks
  EXPECT_EQ(data.bufferSize, 4000u);
}

// A recorder driven on the virtual clock.
class AviRecorderTest : public ::testing::Test {
 protected:
  AviRecorderTest() : clock_(100000) {}

  // Adds frame `index` (render time now), then lets one timer period pass
  // and waits until the recorder thread has handled it.
  void TickVideoOnly(AviRecorder& recorder, int w, int h, int index, uint32_t periodMs) {
    // The index determines the picture's content, so the tests can tell from a stored chunk which
    // frame it was.
    I420Frame f;
    MakeFrame(f, w, h, index);
    f.set_render_time_ms(GetTickTimeMs64());
    ASSERT_EQ(recorder.RecordVideoToFile(f), 0) << index;
    // The thread has to be waiting on its timer before the clock moves; otherwise the period could
    // pass unseen. The wait after Advance returns when the thread is blocked again, that is, when
    // it is done with this tick. Both waits count on the recorder's thread being the only one
    // blocked on the clock.
    ASSERT_TRUE(clock_.WaitForBlocked(1));
    clock_.Advance(periodMs);
    ASSERT_TRUE(clock_.WaitForBlocked(1));
  }

  // 10 ms of audio whose samples all hold `value`, played out now.
  static void AudioTenMs(AviRecorder& recorder, int16_t value, int64_t playoutMs, int32_t expected = 0) {
    AudioFrame audio;
    // 160 samples at 16 kHz are 10 ms, or 320 bytes in the file. The value serves as a label by
    // which a test can recognise the block.
    std::vector<int16_t> samples(160, value);
    audio.UpdateFrame(1, 0, samples.data(), 160, 16000, AudioFrame::kNormalSpeech, AudioFrame::kVadActive, 1);
    EXPECT_EQ(recorder.RecordAudioToFile(audio, &playoutMs), expected);
  }

  // Waits until the recorder thread has handled what woke it.
  void Settle() { ASSERT_TRUE(clock_.WaitForBlocked(1)); }

  // A member of the fixture, so it outlives the recorders, which are locals of the tests.
  VirtualClock clock_;
};

TEST_F(AviRecorderTest, VideoOnlyAtTwentyFiveFramesWritesEveryFrame) {
  const std::string path = Path("video25.avi");
  Recorder recorder = NewRecorder();
  // The audio codec can stay empty, as the final true asks for video only.
  ASSERT_EQ(recorder->StartRecordingVideoFile(path.c_str(), CodecInst{}, Video("I420", 176, 144, 25), 2, true), 0);
  EXPECT_TRUE(recorder->IsRecording());
  for (int i = 0; i < 50; ++i) TickVideoOnly(*recorder, 176, 144, i, 40);
  EXPECT_EQ(recorder->StopRecording(), 0);
  EXPECT_FALSE(recorder->IsRecording());
  const std::vector<Bytes> chunks = VideoChunks(path);
  ASSERT_EQ(chunks.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(chunks[static_cast<size_t>(i)], PackedFrame(176, 144, i)) << i;
}

TEST_F(AviRecorderTest, VideoOnlyAtThirtyFramesSkipsEveryNinetyNinth) {
  const std::string path = Path("video30.avi");
  Recorder recorder = NewRecorder();
  ASSERT_EQ(recorder->StartRecordingVideoFile(path.c_str(), CodecInst{}, Video("I420", 32, 24, 30), 2, true), 0);
  // The timer ticks every 33 ms; the 99th and 198th frames are left out.
  constexpr int kTicks = 200;
  // 33 ms is a little short of the 33.33 ms a frame should last. 99 ticks take 3267 ms, in which
  // 30 frames per second make only 98, so one tick in 99 must write nothing. Of 200 frames,
  // numbers 98 and 197, counted from zero, are left out and 198 remain.
  for (int i = 0; i < kTicks; ++i) TickVideoOnly(*recorder, 32, 24, i, 33);
  ASSERT_EQ(recorder->StopRecording(), 0);
  const std::vector<Bytes> chunks = VideoChunks(path);
  std::vector<int> expected;
  for (int i = 0; i < kTicks; ++i)
    if ((i + 1) % 99 != 0) expected.push_back(i);
  ASSERT_EQ(chunks.size(), expected.size());
  for (size_t k = 0; k < expected.size(); ++k) EXPECT_EQ(chunks[k], PackedFrame(32, 24, expected[k])) << k;
}

TEST_F(AviRecorderTest, FramesOfAnotherSizeAreScaledToTheCodec) {
  const std::string path = Path("scaled.avi");
  Recorder recorder = NewRecorder();
  ASSERT_EQ(recorder->StartRecordingVideoFile(path.c_str(), CodecInst{}, Video("I420", 88, 72, 25), 2, true), 0);
  for (int i = 0; i < 3; ++i) TickVideoOnly(*recorder, 176, 144, i, 40);
  ASSERT_EQ(recorder->StopRecording(), 0);
  const std::vector<Bytes> chunks = VideoChunks(path);
  ASSERT_EQ(chunks.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    I420Frame f;
    MakeFrame(f, 176, 144, i);
    FrameScaler scaler;
    // The expected picture is made by the same scaler, so the chunk must match it byte for byte.
    ASSERT_EQ(scaler.ResizeFrameIfNeeded(f, 88, 72), 0);
    EXPECT_EQ(chunks[static_cast<size_t>(i)], Packed(f)) << i;
  }
}

TEST_F(AviRecorderTest, AudioAndVideoAdvanceTogether) {
  const std::string path = Path("av.avi");
  Recorder recorder = NewRecorder();
  // The final false makes this a recording with audio, in which the audio written decides how much
  // video is due.
  ASSERT_EQ(recorder->StartRecordingVideoFile(path.c_str(), L16(), Video("I420", 32, 24, 25), 2, false), 0);
  // Video without audio: nothing is written, however long it waits.
  I420Frame f;
  MakeFrame(f, 32, 24, 0);
  f.set_render_time_ms(GetTickTimeMs64());
  ASSERT_EQ(recorder->RecordVideoToFile(f), 0);
  ASSERT_TRUE(clock_.WaitForBlocked(1));
  // Well over a second passes in which a recorder paced by its timer alone would have written
  // frames.
  clock_.Advance(1200);
  Settle();

  // Audio from before that frame is dropped; then 2 s of audio every 10 ms
  // and a new frame every 40 ms.
  const int64_t start = GetTickTimeMs64();
  // Frame 0 carries the render time start - 1200, and these three blocks lie 30, 20 and 10 ms
  // before it. They hold negative values, so one that was wrongly kept would show in the audio
  // check below.
  for (int old = 3; old >= 1; --old) {
    AudioTenMs(*recorder, static_cast<int16_t>(-old), start - 1200 - 10 * old);
    Settle();
  }
  // Frame 0 is already queued; steps 4, 8 and so on up to 196 add 49 more, which makes 50 frames
  // for 2000 ms of audio.
  for (int i = 0; i < 200; ++i) {
    if (i > 0 && i % 4 == 0) {
      MakeFrame(f, 32, 24, i / 4);
      f.set_render_time_ms(GetTickTimeMs64());
      ASSERT_EQ(recorder->RecordVideoToFile(f), 0);
    }
    AudioTenMs(*recorder, static_cast<int16_t>(i), GetTickTimeMs64());
    // The thread takes each block before time moves on, so the blocks do not pile up in the queue
    // and the order of writing is the same on each run.
    Settle();
    clock_.Advance(10);
  }
  ASSERT_EQ(recorder->StopRecording(), 0);

  const std::vector<Bytes> audio = AudioChunks(path);
  ASSERT_EQ(audio.size(), 200u);
  for (size_t i = 0; i < audio.size(); ++i) {
    ASSERT_EQ(audio[i].size(), 320u);
    int16_t first;
    std::memcpy(&first, audio[i].data(), 2);
    // Block i was filled with the value i, so the first sample proves that no block is missing,
    // doubled or out of order.
    EXPECT_EQ(first, static_cast<int16_t>(i)) << i;
  }
  const std::vector<Bytes> video = VideoChunks(path);
  ASSERT_EQ(video.size(), 50u);  // 2000 ms at 40 ms a frame
  for (size_t k = 0; k < video.size(); ++k) EXPECT_EQ(video[k], PackedFrame(32, 24, static_cast<int>(k))) << k;

  // The first chunk behind "movi" is audio: no video before the first audio.
  const Bytes file = avi_testing::ReadAll(path);
  // Checked first, because the next line reads four bytes at that offset.
  ASSERT_GT(file.size(), static_cast<size_t>(AviFile::kMoviDataOffset + 4));
  // In AVI, 01 is the stream number and wb marks audio data.
  EXPECT_EQ(std::string(file.begin() + AviFile::kMoviDataOffset, file.begin() + AviFile::kMoviDataOffset + 4), "01wb");
}

TEST_F(AviRecorderTest, QueueLimitsAndVideoOnlyAudioStopOrRefuse) {
  testing::ScopedTraceCapture traces;
  {
    Recorder recorder = NewRecorder();
    ASSERT_EQ(recorder->StartRecordingVideoFile(Path("full.avi").c_str(), L16(), Video("I420", 8, 8, 25), 2, false), 0);
    // Without audio no frame is taken: the 301st does not fit.
    I420Frame f;
    MakeFrame(f, 8, 8, 0);
    f.set_render_time_ms(GetTickTimeMs64());
    for (int i = 0; i < 300; ++i) ASSERT_EQ(recorder->RecordVideoToFile(f), 0) << i;
    // A full queue does more than refuse the frame: it ends the recording, so later frames are
    // turned away too.
    EXPECT_EQ(recorder->RecordVideoToFile(f), -1);
    EXPECT_FALSE(recorder->IsRecording());
    EXPECT_EQ(recorder->RecordVideoToFile(f), -1);
    I420Frame empty;
    EXPECT_EQ(recorder->RecordVideoToFile(empty), -1);
  }
  {
    // Audio records with a playout time far ahead are never written: the
    // 102nd does not fit.
    Recorder recorder = NewRecorder();
    ASSERT_EQ(recorder->StartRecordingVideoFile(Path("audiofull.avi").c_str(), L16(), Video("I420", 8, 8, 25), 2,
                                                false),
              0);
    const int8_t bytes[320] = {};
    // 1000 s ahead, and the clock stands still here, so no block ever comes due and the queue can
    // only fill up.
    const int64_t later = GetTickTimeMs64() + 1000000;
    // The loop includes 100, so 101 blocks are accepted before the refusal.
    for (int i = 0; i <= 100; ++i) ASSERT_EQ(recorder->WriteEncodedAudioData(bytes, 320, 10, &later), 0) << i;
    EXPECT_EQ(recorder->WriteEncodedAudioData(bytes, 320, 10, &later), -1);
    EXPECT_FALSE(recorder->IsRecording());
  }
  {
    Recorder recorder = NewRecorder();
    ASSERT_EQ(recorder->StartRecordingVideoFile(Path("vonly.avi").c_str(), L16(), Video("I420", 8, 8, 25), 2, true), 0);
    const int8_t bytes[3841] = {};
    // Audio sent to a video-only recording is refused, but unlike a full queue this leaves the
    // recording running.
    EXPECT_EQ(recorder->WriteEncodedAudioData(bytes, 320, 10, nullptr), -1);
    EXPECT_TRUE(recorder->IsRecording());
    ASSERT_EQ(recorder->StopRecording(), 0);
  }
  {
    Recorder recorder = NewRecorder();
    ASSERT_EQ(recorder->StartRecordingVideoFile(Path("long.avi").c_str(), L16(), Video("I420", 8, 8, 25), 2, false), 0);
    const int8_t bytes[3841] = {};
    // 3840 bytes is the most one block may hold. The next call succeeding shows that the refusal
    // did not stop the recording; a null playout time is accepted.
    EXPECT_EQ(recorder->WriteEncodedAudioData(bytes, 3841, 10, nullptr), -1);
    EXPECT_EQ(recorder->WriteEncodedAudioData(bytes, 3840, 10, nullptr), 0);
  }
}

TEST_F(AviRecorderTest, StartIsRefusedWithoutFrameRateAndARecorderRecordsOnce) {
  Recorder recorder = NewRecorder();
  const std::string path = Path("once.avi");
  // The frame rate sets the timer's period, so a recording cannot start with a rate of 0. An
  // unknown codec name is refused as well, and after either failure the recorder reports that it
  // is not recording.
  EXPECT_EQ(recorder->StartRecordingVideoFile(path.c_str(), L16(), Video("I420", 32, 24, 0), 2, true), -1);
  EXPECT_FALSE(recorder->IsRecording());
  EXPECT_EQ(recorder->StartRecordingVideoFile(path.c_str(), L16(), Video("H263", 32, 24, 25), 2, true), -1);
  EXPECT_FALSE(recorder->IsRecording());

  Recorder second = NewRecorder();
  ASSERT_EQ(second->StartRecordingVideoFile(path.c_str(), L16(), Video("I420", 32, 24, 25), 2, true), 0);
  TickVideoOnly(*second, 32, 24, 1, 40);
  ASSERT_EQ(second->StopRecording(), 0);
  // A recorder that has recorded and stopped cannot be started again; each recording needs a new
  // one. The refused start must also leave the finished file alone, which the chunk count below
  // confirms.
  EXPECT_EQ(second->StartRecordingVideoFile(Path("again.avi").c_str(), L16(), Video("I420", 32, 24, 25), 2, true),
            -1);
  EXPECT_FALSE(second->IsRecording());
  EXPECT_EQ(VideoChunks(path).size(), 1u);
}

TEST_F(AviRecorderTest, AFailedWriteEndsTheRecording) {
  testing::ScopedTraceCapture traces;
  // A file that cannot be created fails at the first chunk written.
  const std::string path = Path("no-such-folder/video.avi");
  Recorder recorder = NewRecorder();
  // Starting succeeds even though the folder does not exist, since the file is only created when
  // there is something to write.
  ASSERT_EQ(recorder->StartRecordingVideoFile(path.c_str(), CodecInst{}, Video("I420", 16, 16, 25), 2, true), 0);
  I420Frame f;
  MakeFrame(f, 16, 16, 0);
  f.set_render_time_ms(GetTickTimeMs64());
  ASSERT_EQ(recorder->RecordVideoToFile(f), 0);
  ASSERT_TRUE(clock_.WaitForBlocked(1));
  // No WaitForBlocked follows as in the other tests: the thread ends on the error and would never
  // block on the clock again.
  clock_.Advance(40);
  // The recorder thread reports the failure and ends; waited for in real
  // time, bounded only against a hang.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The trace is written by the recorder's thread, so the test has to poll for it in real time;
  // the virtual clock gives no signal here.
  while (traces.Count("AviRecorder::Process() error writing to file.") == 0 &&
         std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(traces.Count("AviRecorder::Process() error writing to file."), 1);
  EXPECT_EQ(traces.Count("Error writing AVI file"), 1);
  EXPECT_FALSE(recorder->IsRecording());
  EXPECT_EQ(recorder->RecordVideoToFile(f), -1);
  // Stopping after the failure must still return and not hang on a thread that has already ended.
  // Its result is not checked.
  recorder->StopRecording();
}

TEST_F(AviRecorderTest, AudioRecorderTakesNoVideo) {
  // The factory hands out a raw pointer, which has to be given back through DestroyFileRecorder.
  FileRecorder* wav = FileRecorder::CreateFileRecorder(1, kFileFormatWavFile);
  ASSERT_NE(wav, nullptr);
  I420Frame f;
  MakeFrame(f, 8, 8, 0);
  // The video calls belong to the common recorder interface, so a WAV recorder has them too but
  // answers with -1.
  EXPECT_EQ(wav->StartRecordingVideoFile(Path("x.avi").c_str(), L16(), Video("I420", 8, 8, 25)), -1);
  EXPECT_EQ(wav->RecordVideoToFile(f), -1);
  FileRecorder::DestroyFileRecorder(wav);
}

TEST_F(AviRecorderTest, EncoderDropsAreTracedAndSkipped) {
  testing::ScopedTraceCapture traces;
  const std::string path = Path("drops.avi");
  Recorder recorder = NewRecorder();
  // 30 kbit/s for 352 x 288 noise: the encoder's frame dropper must drop.
  VideoCodec vp8 = Video("VP8", 352, 288, 25, 30);
  // Without this the encoder would have to encode every frame and overshoot its rate. At 25 frames
  // per second, 30 kbit/s leave 150 bytes for a frame of noise.
  vp8.codecSpecific.VP8.frameDroppingOn = true;
  ASSERT_EQ(recorder->StartRecordingVideoFile(path.c_str(), L16(), vp8, 2, true), 0);
  uint32_t seed = 1;
  constexpr int kFrames = 40;
  for (int i = 0; i < kFrames; ++i) {
    I420Frame f;
    ASSERT_EQ(f.CreateEmptyFrame(352, 288, 352, 176, 176), 0);
    for (PlaneType p : {kYPlane, kUPlane, kVPlane})
      for (int32_t k = 0; k < f.allocated_size(p); ++k) {
        // A linear congruential generator with a fixed seed, so each run encodes the same noise.
        // The top byte is used because the low bits of such a generator repeat after a short
        // period.
        seed = seed * 1103515245u + 12345u;
        f.buffer(p)[k] = static_cast<uint8_t>(seed >> 24);
      }
    f.set_render_time_ms(GetTickTimeMs64());
    ASSERT_EQ(recorder->RecordVideoToFile(f), 0);
    ASSERT_TRUE(clock_.WaitForBlocked(1));
    clock_.Advance(40);
    ASSERT_TRUE(clock_.WaitForBlocked(1));
  }
  // A dropped frame is not a write error, so unlike a failed write it does not end the recording.
  EXPECT_TRUE(recorder->IsRecording());
  ASSERT_EQ(recorder->StopRecording(), 0);
  const int drops = traces.Count("frame dropped by encoder bitrate likely to low.");
  EXPECT_GT(drops, 0);
  // Each drop leaves one trace and one missing chunk: with 10 drops, for example, the file would
  // hold 30 chunks.
  EXPECT_EQ(VideoChunks(path).size(), static_cast<size_t>(kFrames - drops));
}

}  // namespace avi_recorder_test
}  // namespace vox
