// An AVI recording fed from two threads at once, video from one and audio
// from the other, while a third asks for the state: every chunk lands whole,
// in each stream's order.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "engine/media/avi_file.h"
#include "engine/media/avi_test_util.h"
#include "engine/media/media_file.h"
#include "engine/media/media_test_util.h"

namespace avi_file_thread_test {

using avi_testing::Bytes;
using avi_testing::Payload;

// Records an AVI through one module, with video and audio fed by separate threads while a third
// polls the duration and the recording state. ReadStream then opens the finished file for one
// stream at a time and collects its chunks until a read returns non-zero, or gives back an empty
// list when the open fails. The comparison starts only after the threads have been joined and
// StopRecording has returned. Because it checks whole vectors, a lost, torn or reordered chunk in
// either stream fails the test.
std::vector<Bytes> ReadStream(const std::string& path, bool video) {
  std::vector<Bytes> chunks;
  vox::AviFile in;
  if (in.Open(video ? vox::AviFile::kVideo : vox::AviFile::kAudio, path.c_str(), false) != 0) return chunks;
  Bytes buffer(4096);
  int32_t size = static_cast<int32_t>(buffer.size());
  while ((video ? in.ReadVideo(buffer.data(), size) : in.ReadAudio(buffer.data(), size)) == 0) {
    chunks.emplace_back(buffer.begin(), buffer.begin() + size);
    // The size goes in as the room in the buffer and comes back as the chunk's length, so it must
    // be reset before the next read.
    size = static_cast<int32_t>(buffer.size());
  }
  return chunks;
}

TEST(MediaFileThreads, AviRecordingFedFromTwoThreads) {
  media_testing::TestFolder folder;
  const std::string path = folder.File("threads.avi");
  std::unique_ptr<vox::MediaFile> module(vox::MediaFile::CreateMediaFile(4));
  vox::VideoCodec video;
  std::snprintf(video.plName, sizeof(video.plName), "I420");
  video.width = 8;
  video.height = 8;
  video.maxFramerate = 30;
  ASSERT_EQ(0, module->StartRecordingVideoFile(path.c_str(), vox::kFileFormatAviFile,
                                               media_testing::Codec("PCMU", 8000, 80, 1, 0), video));
  constexpr int kChunks = 200;
  std::vector<Bytes> frames, sound;
  for (int i = 0; i < kChunks; ++i) {
    // An 8 x 8 I420 frame is 96 bytes. Every second payload is 95, so odd chunks, which RIFF pads
    // to an even length, are mixed with even ones.
    frames.push_back(Payload(96 - (i & 1), i));
    sound.push_back(Payload(80, 5000 + i));
  }
  std::thread videoThread([&] {
    for (const Bytes& f : frames)
      EXPECT_EQ(0, module->IncomingAVIVideoData(reinterpret_cast<const int8_t*>(f.data()),
                                                static_cast<uint32_t>(f.size())));
  });
  std::thread audioThread([&] {
    for (const Bytes& s : sound)
      EXPECT_EQ(0, module->IncomingAudioData(reinterpret_cast<const int8_t*>(s.data()),
                                             static_cast<uint32_t>(s.size())));
  });
  std::thread control([&] {
    for (int i = 0; i < 100; ++i) {
      uint32_t ms = 0;
      module->RecordDurationMs(ms);
      // This holds on each pass, because StopRecording is called only after this thread has been
      // joined.
      EXPECT_TRUE(module->IsRecording());
    }
  });
  videoThread.join();
  audioThread.join();
  control.join();
  ASSERT_EQ(0, module->StopRecording());

  EXPECT_EQ(frames, ReadStream(path, true));
  EXPECT_EQ(sound, ReadStream(path, false));
  const auto chunks = avi_testing::Chunks(media_testing::ReadBytes(path));
  const auto idx1 = avi_testing::Find(chunks, "idx1");
  ASSERT_EQ(1u, idx1.size());
  // An index entry is 16 bytes and each fed chunk has one: 16 * 2 * 200 = 6400.
  EXPECT_EQ(16u * 2 * kChunks, idx1[0].size);
}

}  // namespace avi_file_thread_test
