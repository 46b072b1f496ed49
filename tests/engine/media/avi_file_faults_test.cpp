// AVI recordings on a file that stops growing at every point of the
// recording: the write that cannot complete ends the recording, no chunk
// is reported written that is not in the file, and what was written plays.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <memory>

#include "engine/media/avi_file.h"
#include "engine/media/avi_test_util.h"
#include "engine/media/media_file.h"
#include "engine/media/media_test_util.h"

namespace avi_file_faults_test {

using avi_testing::Bytes;
using avi_testing::Payload;

struct ModuleDeleter {
  void operator()(vox::MediaFile* m) const { delete m; }
};
using Module = std::unique_ptr<vox::MediaFile, ModuleDeleter>;

// Files written by this process may not grow past `bytes` while it lives
// (writes beyond fail with EFBIG instead of raising SIGXFSZ).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_ = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ok_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, old_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  sighandler_t old_;
  bool ok_ = false;
};

struct Outcome {
  std::vector<Bytes> videoAccepted, audioAccepted;
  bool ended = false;  // a write was refused
};

Outcome Record(const std::string& path, rlim_t limit, int frames) {
  Outcome out;
  vox::CodecInst codec{};
  std::snprintf(codec.plname, sizeof(codec.plname), "L16");
  codec.plfreq = 16000;
  codec.pacsize = 160;
  codec.channels = 1;
  vox::VideoCodec video;
  std::snprintf(video.plName, sizeof(video.plName), "VP8");
  video.width = 16;
  video.height = 16;
  video.maxFramerate = 15;
  Module m(vox::MediaFile::CreateMediaFile(1));
  FileSizeLimit guard(limit);
  if (!guard.ok()) {
    ADD_FAILURE() << "file size limit not set";
    return out;
  }
  if (m->StartRecordingVideoFile(path.c_str(), vox::kFileFormatAviFile, codec, video) != 0) {
    ADD_FAILURE() << "recording not started";
    return out;
  }
  for (int i = 0; i < frames && !out.ended; ++i) {
    const Bytes frame = Payload(static_cast<size_t>(101 + i), i);
    if (m->IncomingAVIVideoData(reinterpret_cast<const int8_t*>(frame.data()),
                                static_cast<uint32_t>(frame.size())) != 0) {
      out.ended = true;
      break;
    }
    out.videoAccepted.push_back(frame);
    const Bytes sound = Payload(320, 1000 + i);
    if (m->IncomingAudioData(reinterpret_cast<const int8_t*>(sound.data()), 320) != 0) {
      out.ended = true;
      break;
    }
    out.audioAccepted.push_back(sound);
  }
  EXPECT_EQ(out.ended, !m->IsRecording());
  if (m->IsRecording()) m->StopRecording();
  return out;
}

std::vector<Bytes> ReadStream(const std::string& path, bool video) {
  std::vector<Bytes> chunks;
  vox::AviFile in;
  if (in.Open(video ? vox::AviFile::kVideo : vox::AviFile::kAudio, path.c_str(), false) != 0) return chunks;
  Bytes buffer(4096);
  int32_t size = static_cast<int32_t>(buffer.size());
  while ((video ? in.ReadVideo(buffer.data(), size) : in.ReadAudio(buffer.data(), size)) == 0) {
    chunks.emplace_back(buffer.begin(), buffer.begin() + size);
    size = static_cast<int32_t>(buffer.size());
  }
  return chunks;
}

TEST(AviFileFaults, EveryCutEndsTheRecordingAtTheChunkThatDidNotFit) {
  media_testing::TestFolder folder;
  const int frames = 6;
  const std::string whole = folder.File("whole.avi");
  const Outcome full = Record(whole, RLIM_INFINITY, frames);
  ASSERT_FALSE(full.ended);
  const auto fullSize = static_cast<rlim_t>(std::filesystem::file_size(whole));

  for (rlim_t limit = 0; limit < fullSize; limit += (limit < 2100 ? 7 : 29)) {
    SCOPED_TRACE(limit);
    const std::string path = folder.File("cut.avi");
    std::filesystem::remove(path);
    const Outcome cut = Record(path, limit, frames);
    const auto size = std::filesystem::exists(path) ? std::filesystem::file_size(path) : 0;
    EXPECT_LE(size, limit);
    // Headers that do not fit refuse the first chunk.
    if (limit < static_cast<rlim_t>(vox::AviFile::kMoviDataOffset)) {
      EXPECT_TRUE(cut.ended);
      EXPECT_TRUE(cut.videoAccepted.empty());
      continue;
    }
    // Every chunk reported written is in the file and reads back in order;
    // the chunk that did not fit ended the recording.
    size_t accepted = vox::AviFile::kMoviDataOffset;
    for (const Bytes& b : cut.videoAccepted) accepted += 8 + b.size() + (b.size() & 1);
    for (const Bytes& b : cut.audioAccepted) accepted += 8 + b.size();
    EXPECT_GE(size, accepted);
    const bool allFit = cut.videoAccepted.size() == static_cast<size_t>(frames) &&
                        cut.audioAccepted.size() == static_cast<size_t>(frames);
    EXPECT_EQ(!allFit, cut.ended);
    EXPECT_EQ(cut.videoAccepted, ReadStream(path, true));
    EXPECT_EQ(cut.audioAccepted, ReadStream(path, false));
  }
}

}  // namespace avi_file_faults_test
