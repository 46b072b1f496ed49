// The media file module: start rules, playing and recording through files
// and streams, callbacks, and the stop paths.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "engine/media/media_file.h"
#include "engine/media/media_test_util.h"

namespace {

using media_testing::Codec;
using media_testing::CountingCallback;
using media_testing::Le32;
using media_testing::MemoryStream;
using media_testing::Ramp;
using media_testing::SampleBytes;
using media_testing::TestFolder;
using media_testing::TraceLines;
using media_testing::WavImage;
using vox::MediaFile;

// Drives the media file module through its public calls, with files in a temporary folder or with
// in-memory streams. The usual path is a start call, a run of reads or writes, and then a stop or
// an end the module reaches by itself. Lengths are passed in as the room available and come back
// as the bytes delivered, so the tests set them again before each read. Refusals are checked by
// return value and often by the trace they leave, and CountingCallback records which notifications
// and ends were raised.
struct ModuleDeleter {
  void operator()(MediaFile* m) const { delete m; }
};
using Module = std::unique_ptr<MediaFile, ModuleDeleter>;

Module NewModule() { return Module(MediaFile::CreateMediaFile(7)); }

class MediaFileTest : public ::testing::Test {
 protected:
  // Writes a mono 16-bit PCM file and returns its path. The rate decides how long the samples
  // last: 160 of them are 10 ms at the default 16 kHz.
  std::string WriteWav(const std::string& name, const std::vector<int16_t>& samples, uint32_t rate = 16000) {
    const std::string path = folder_.File(name);
    media_testing::WriteBytes(path, WavImage(1, 1, rate, 16, SampleBytes(samples)));
    return path;
  }

  TestFolder folder_;
  TraceLines traces_;
};

TEST_F(MediaFileTest, PlayWindowRules) {
  // One second of sound, so the windows below lie inside the file and only the start rules can
  // refuse them.
  const std::string wav = WriteWav("a.wav", Ramp(16000));
  struct Case {
    uint32_t start, stop, notification;
    bool loop;
    int32_t result;
    const char* trace;
  };
  // Each refusal stands beside a case that just passes: 10 ms is too short but 20 ms is accepted.
  // From 50 to 100 ms only 50 ms are played, so a notification at 60 is refused unless the file
  // loops. Starting at 0, a notification beyond the stop point is accepted.
  const Case cases[] = {
      {0, 10, 0, false, -1, "minimum play duration for files is 20 ms!"},
      {0, 20, 0, false, 0, nullptr},
      {30, 30, 0, false, -1, "startPointMs must be less than stopPointMs!"},
      {0, 100, 200, false, 0, nullptr},
      {50, 100, 60, false, -1, "specified notification time is longer than amount of ms that will be played"},
      {50, 100, 60, true, 0, nullptr},
  };
  for (const Case& c : cases) {
    // Traces add up over the whole fixture, so they are cleared to let the count of 1 below refer
    // to this case alone.
    traces_.Clear();
    Module m = NewModule();
    EXPECT_EQ(c.result, m->StartPlayingAudioFile(wav.c_str(), c.notification, c.loop, vox::kFileFormatWavFile,
                                                 nullptr, c.start, c.stop))
        << c.start << "-" << c.stop;
    if (c.trace) {
      EXPECT_EQ(1, traces_.Count(c.trace)) << c.trace;
    }
    EXPECT_EQ(c.result == 0, m->IsPlaying());
  }
}

TEST_F(MediaFileTest, StartRefusals) {
  // One module takes all the refusals in turn, which shows that a failed start does not leave it
  // marked as playing.
  Module m = NewModule();
  EXPECT_EQ(-1, m->StartPlayingAudioFile("", 0, false, vox::kFileFormatWavFile, nullptr));
  EXPECT_EQ(1, traces_.Count("FileName not specified!"));
  const std::string pcm = folder_.File("a.pcm");
  media_testing::WriteBytes(pcm, SampleBytes(Ramp(1600)));
  // Raw PCM has no header to describe it, so a start without a codec cannot know the rate and is
  // refused.
  EXPECT_EQ(-1, m->StartPlayingAudioFile(pcm.c_str(), 0, false, vox::kFileFormatPcm16kHzFile, nullptr));
  EXPECT_EQ(1, traces_.Count("Codec info required for file format specified!"));
  const auto codec11k = Codec("L16", 11000, 110);
  EXPECT_EQ(-1, m->StartPlayingAudioFile(pcm.c_str(), 0, false, vox::kFileFormatPcm16kHzFile, &codec11k));
  EXPECT_EQ(1, traces_.Count("Frequency should be 8000, 16000 or 32000 (Hz)"));
  EXPECT_EQ(-1, m->StartPlayingAudioFile(folder_.File("missing.wav").c_str(), 0, false, vox::kFileFormatWavFile,
                                         nullptr));
  EXPECT_EQ(1, traces_.Count("Could not open input file"));
  EXPECT_EQ(-1, m->StartPlayingAudioFile(pcm.c_str(), 0, false, vox::kFileFormatWavFile, nullptr));
  EXPECT_EQ(1, traces_.Count("Not a valid WAV file!"));
  EXPECT_EQ(-1, m->StartPlayingAudioFile(pcm.c_str(), 0, false, vox::kFileFormatAviFile, nullptr));
  EXPECT_EQ(1, traces_.Count("Not a valid AVI file!"));
  EXPECT_EQ(-1, m->StartPlayingVideoFile(pcm.c_str(), false, true, vox::kFileFormatAviFile));
  EXPECT_FALSE(m->IsPlaying());
  // A WAV file whose data chunk runs past the end of the file.
  const std::string cut = folder_.File("cut.wav");
  auto image = WavImage(1, 1, 16000, 16, SampleBytes(Ramp(1600)));
  // The header still promises 3200 bytes of data, but only 3198 are left.
  image.resize(image.size() - 2);
  media_testing::WriteBytes(cut, image);
  EXPECT_EQ(-1, m->StartPlayingAudioFile(cut.c_str(), 0, false, vox::kFileFormatWavFile, nullptr));
  EXPECT_EQ(1, traces_.Count("beyond the end of the file"));
  // After the refusals the module still plays.
  const auto codec = Codec("L16", 16000, 160);
  EXPECT_EQ(0, m->StartPlayingAudioFile(pcm.c_str(), 0, false, vox::kFileFormatPcm16kHzFile, &codec));
}

TEST_F(MediaFileTest, RawPcmPlaysAtTheCodecsRate) {
  const std::string pcm = folder_.File("a.pcm");
  const auto samples = Ramp(320 * 3);
  media_testing::WriteBytes(pcm, SampleBytes(samples));
  Module m = NewModule();
  const auto codec = Codec("L16", 32000, 320);
  // The format names 8 kHz while the codec says 32 kHz, and the codec wins: a 10 ms block is 320
  // samples, or 640 bytes.
  ASSERT_EQ(0, m->StartPlayingAudioFile(pcm.c_str(), 0, false, vox::kFileFormatPcm8kHzFile, &codec));
  int16_t block[640];
  // The buffer has room for 1280 bytes, twice the block. The length that comes back is therefore
  // set by the block's duration and not by the room.
  uint32_t length = sizeof(block);
  ASSERT_EQ(0, m->PlayoutAudioData(reinterpret_cast<int8_t*>(block), length));
  EXPECT_EQ(640u, length);
  EXPECT_EQ(std::vector<int16_t>(samples.begin(), samples.begin() + 320), std::vector<int16_t>(block, block + 320));
  uint32_t position = 0;
  EXPECT_EQ(0, m->PlayoutPositionMs(position));
  EXPECT_EQ(10u, position);
}

TEST_F(MediaFileTest, NotificationAndEndFireOnceOutsideTheLock) {
  const std::string wav = WriteWav("a.wav", Ramp(160 * 5));
  Module m = NewModule();
  CountingCallback callback;
  // Another thread must get into the module while a callback runs.
  bool reachable = true;
  // Asks for the state from a second thread while the callback is still running. If the module
  // held its lock during callbacks, that thread could not get in and the wait would run out.
  callback.onEvent = [&] {
    auto other = std::async(std::launch::async, [&] { return m->IsPlaying(); });
    reachable = reachable && other.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  };
  m->SetModuleFileCallback(&callback);
  ASSERT_EQ(0, m->StartPlayingAudioFile(wav.c_str(), 30, false, vox::kFileFormatWavFile, nullptr));
  int16_t block[160];
  int reads = 0;
  // The count limits the loop in case the module never reports its end.
  while (m->IsPlaying() && reads < 100) {
    uint32_t length = sizeof(block);
    ASSERT_EQ(0, m->PlayoutAudioData(reinterpret_cast<int8_t*>(block), length));
    ++reads;
  }
  EXPECT_EQ(6, reads);  // five blocks, then the end
  // Blocks last 10 ms, so the 30 ms mark is reached with the third one. The later blocks must not
  // raise the notification again.
  EXPECT_EQ(1, callback.playNotifications);
  EXPECT_EQ(30u, callback.lastPlayMs);
  EXPECT_EQ(1, callback.playEnded);
  EXPECT_TRUE(reachable);
  uint32_t length = sizeof(block);
  // Reading after the end is an error, unlike the read that found the end, and it must not raise
  // the end callback a second time.
  EXPECT_EQ(-1, m->PlayoutAudioData(reinterpret_cast<int8_t*>(block), length));
  EXPECT_EQ(1, callback.playEnded);
}

TEST_F(MediaFileTest, CallbackMayStartTheNextPlay) {
  const std::string wav = WriteWav("a.wav", Ramp(160));
  Module m = NewModule();
  CountingCallback callback;
  int restarts = 0;
  callback.onEvent = [&] {
    // The handler runs on every event, so the counter limits it to one restart. Without that guard
    // a later event could start the file again.
    if (callback.playEnded == 1 && restarts == 0) {
      ++restarts;
      EXPECT_EQ(0, m->StartPlayingAudioFile(wav.c_str(), 0, false, vox::kFileFormatWavFile, nullptr));
    }
  };
  m->SetModuleFileCallback(&callback);
  ASSERT_EQ(0, m->StartPlayingAudioFile(wav.c_str(), 0, false, vox::kFileFormatWavFile, nullptr));
  int16_t block[160];
  // The four reads are the only block, the end with the restart inside it, the block again, and
  // the second end.
  for (int i = 0; i < 4; ++i) {
    uint32_t length = sizeof(block);
    m->PlayoutAudioData(reinterpret_cast<int8_t*>(block), length);
  }
  EXPECT_EQ(1, restarts);
  EXPECT_EQ(2, callback.playEnded);
  EXPECT_FALSE(m->IsPlaying());
}

TEST_F(MediaFileTest, PreEncodedFramesRaiseNoNotification) {
  // After one leading byte, each frame follows a two-byte length with the low byte first: 3, 0
  // before the bytes 1 2 3, then 2, 0 before 4 5.
  MemoryStream in(std::vector<uint8_t>{7, 3, 0, 1, 2, 3, 2, 0, 4, 5});
  Module m = NewModule();
  CountingCallback callback;
  m->SetModuleFileCallback(&callback);
  const auto codec = Codec("PCMU", 8000, 160, 1, 0);
  // A notification time of 1 ms is asked for, so the zero count below shows that this format
  // raises none, not that none was wanted.
  ASSERT_EQ(0, m->StartPlayingAudioStream(in, 1, vox::kFileFormatPreencodedFile, &codec));
  int8_t frame[16];
  uint32_t length = sizeof(frame);
  ASSERT_EQ(0, m->PlayoutAudioData(frame, length));
  EXPECT_EQ(3u, length);
  length = sizeof(frame);
  ASSERT_EQ(0, m->PlayoutAudioData(frame, length));
  EXPECT_EQ(2u, length);
  length = sizeof(frame);
  ASSERT_EQ(0, m->PlayoutAudioData(frame, length));
  // The end is a successful call with length 0, and it is this call that raises the end callback
  // and stops the play.
  EXPECT_EQ(0u, length);
  EXPECT_EQ(0, callback.playNotifications);
  EXPECT_EQ(1, callback.playEnded);
  EXPECT_FALSE(m->IsPlaying());
}

TEST_F(MediaFileTest, StereoWavPlaysMixedOrAsTwoChannels) {
  std::vector<int16_t> frames;
  // These 320 sample pairs are two blocks of 10 ms. The first is read mixed and the second as
  // separate channels.
  for (int i = 0; i < 160 * 2; ++i) {
    frames.push_back(static_cast<int16_t>(100 + i));
    frames.push_back(static_cast<int16_t>(-300 - i));
  }
  MemoryStream in(WavImage(1, 2, 16000, 16, SampleBytes(frames)));
  Module m = NewModule();
  ASSERT_EQ(0, m->StartPlayingAudioStream(in, 0, vox::kFileFormatWavFile, nullptr));
  EXPECT_TRUE(m->IsStereo());
  int16_t mono[160];
  uint32_t length = sizeof(mono);
  ASSERT_EQ(0, m->PlayoutAudioData(reinterpret_cast<int8_t*>(mono), length));
  EXPECT_EQ(320u, length);
  // The mix is the rounded mean of both channels: (100 - 300 + 1) >> 1 is -199 >> 1, which gives
  // -100.
  EXPECT_EQ((100 - 300 + 1) >> 1, mono[0]);
  int16_t left[160], right[160];
  length = sizeof(left);
  ASSERT_EQ(0, m->PlayoutStereoData(reinterpret_cast<int8_t*>(left), reinterpret_cast<int8_t*>(right), length));
  // The length counts the bytes of one channel, 160 samples of two bytes, although twice as many
  // were taken from the file.
  EXPECT_EQ(320u, length);
  // The mixed read used up the first 160 pairs, so this block begins at i = 160, with 260 on the
  // left and -460 on the right.
  EXPECT_EQ(100 + 160, left[0]);
  EXPECT_EQ(-300 - 160, right[0]);
  ASSERT_EQ(0, m->StopPlaying());

  MemoryStream monoFile(WavImage(1, 1, 16000, 16, SampleBytes(Ramp(320))));
  ASSERT_EQ(0, m->StartPlayingAudioStream(monoFile, 0, vox::kFileFormatWavFile, nullptr));
  EXPECT_FALSE(m->IsStereo());
  length = sizeof(left);
  EXPECT_EQ(-1, m->PlayoutStereoData(reinterpret_cast<int8_t*>(left), reinterpret_cast<int8_t*>(right), length));
  // The refused call also clears the length, so a caller that looks only at the length finds no
  // data.
  EXPECT_EQ(0u, length);
  EXPECT_EQ(1, traces_.Count("Not currently playing stereo!"));
}

TEST_F(MediaFileTest, RecordingRefusals) {
  Module m = NewModule();
  const std::string path = folder_.File("out.pcm");
  // This format is refused for recording even with a matching codec. The last part of the test
  // records the same codec under another format.
  EXPECT_EQ(-1, m->StartRecordingAudioFile(path.c_str(), vox::kFileFormatPcm32kHzFile, Codec("L16", 32000, 320)));
  EXPECT_EQ(1, traces_.Count("Invalid file format 9 specified!"));
  // The format is a valid one here, so the refusal comes from the codec's rate alone.
  EXPECT_EQ(-1, m->StartRecordingAudioFile(path.c_str(), vox::kFileFormatWavFile, Codec("PCMU", 500, 5)));
  EXPECT_EQ(1, traces_.Count("Codec frequency 500 Hz not supported for recording!"));
  EXPECT_EQ(-1, m->StartRecordingAudioFile(path.c_str(), vox::kFileFormatCompressedFile, Codec("PCMU", 8000, 160, 2)));
  EXPECT_EQ(1, traces_.Count("Failed to initialize Compressed file!"));
  EXPECT_EQ(-1, m->StartRecordingAudioFile(path.c_str(), vox::kFileFormatPreencodedFile, Codec("L16", 8000, 80, 2)));
  EXPECT_EQ(1, traces_.Count("Stereo is only allowed for WAV files"));
  EXPECT_FALSE(m->IsRecording());
  // Raw PCM at 32 kHz is recorded under the 16 kHz format.
  ASSERT_EQ(0, m->StartRecordingAudioFile(path.c_str(), vox::kFileFormatPcm16kHzFile, Codec("L16", 32000, 320)));
  std::vector<int8_t> block(640, 1);
  EXPECT_EQ(0, m->IncomingAudioData(block.data(), 640));
  uint32_t ms = 0;
  EXPECT_EQ(0, m->RecordDurationMs(ms));
  // 640 bytes are 320 samples, which is 10 ms at the codec's 32 kHz. Counted at the 16 kHz in the
  // format's name they would be 20 ms.
  EXPECT_EQ(10u, ms);
  EXPECT_EQ(0, m->StopRecording());
  // The file is exactly as long as the block, because raw PCM has no header.
  EXPECT_EQ(640u, media_testing::ReadBytes(path).size());
}

TEST_F(MediaFileTest, StereoLinearRecordingCountsPerChannel) {
  MemoryStream out;
  out.writable = true;
  Module m = NewModule();
  CountingCallback callback;
  m->SetModuleFileCallback(&callback);
  ASSERT_EQ(0, m->StartRecordingAudioStream(out, vox::kFileFormatWavFile, Codec("L16", 16000, 160, 2), 50));
  EXPECT_TRUE(m->IsStereo());
  std::vector<int8_t> block(640, 2);  // 10 ms of two channels
  for (int i = 0; i < 6; ++i) ASSERT_EQ(0, m->IncomingAudioData(block.data(), 640));
  uint32_t ms = 0;
  ASSERT_EQ(0, m->RecordDurationMs(ms));
  // Each block holds 160 samples per channel. Counting the samples of both channels together would
  // give 120 ms instead of 60.
  EXPECT_EQ(60u, ms);
  // The 50 ms mark is reached with the fifth block, and the sixth must not raise it again.
  EXPECT_EQ(1, callback.recordNotifications);
  EXPECT_EQ(50u, callback.lastRecordMs);
  ASSERT_EQ(0, m->StopRecording());
  // Offset 40 of the WAV header is the data size, 6 * 640 = 3840. Offset 28 is the byte rate,
  // 16000 * 2 channels * 2 bytes = 64000.
  EXPECT_EQ(3840u, Le32(out.bytes(), 40));
  EXPECT_EQ(64000u, Le32(out.bytes(), 28));
}

TEST_F(MediaFileTest, StopPlayingDuringRecordingKeepsTheRecording) {
  const std::string path = folder_.File("rec.wav");
  Module m = NewModule();
  ASSERT_EQ(0, m->StartRecordingAudioFile(path.c_str(), vox::kFileFormatWavFile, Codec("PCMU", 8000, 80, 1, 0)));
  std::vector<int8_t> block(80, 5);
  ASSERT_EQ(0, m->IncomingAudioData(block.data(), 80));
  // Nothing is being played, so the call fails. It must not touch the recording, which the next
  // write and the final file size confirm.
  EXPECT_EQ(-1, m->StopPlaying());
  EXPECT_TRUE(m->IsRecording());
  ASSERT_EQ(0, m->IncomingAudioData(block.data(), 80));
  vox::CodecInst codec{};
  // While recording, codec_info reports the codec that the recording was started with.
  EXPECT_EQ(0, m->codec_info(codec));
  EXPECT_STREQ("PCMU", codec.plname);
  ASSERT_EQ(0, m->StopRecording());
  const auto bytes = media_testing::ReadBytes(path);
  // The 44-byte header and two blocks of 80 bytes. The RIFF size at offset 4 leaves out the first
  // 8 bytes, so it is 204 - 8 = 196.
  ASSERT_EQ(44u + 160u, bytes.size());
  EXPECT_EQ(160u, Le32(bytes, 40));
  EXPECT_EQ(196u, Le32(bytes, 4));
}

TEST_F(MediaFileTest, FailedWriteEndsTheRecordingOnce) {
  struct Writer {
    int32_t format;
    vox::CodecInst codec;
    int headerBytes;  // written at the start
    uint32_t frameBytes;
    int framingBytes;  // added to each frame
  };
  // The last three numbers must match what each writer puts in the stream, since the failure point
  // is computed from them. The pre-encoded format writes 1 byte at the start and a 2-byte length
  // before each frame, so a frame of 160 takes 162 bytes.
  const Writer writers[] = {
      {vox::kFileFormatWavFile, Codec("L16", 16000, 160), 44, 320, 0},
      {vox::kFileFormatWavFile, Codec("PCMA", 8000, 80, 1, 8), 44, 80, 0},
      {vox::kFileFormatPcm8kHzFile, Codec("L16", 8000, 80), 0, 160, 0},
      {vox::kFileFormatCompressedFile, Codec("ilbc", 8000, 160, 1, 102), 9, 38, 0},
      {vox::kFileFormatPreencodedFile, Codec("PCMU", 8000, 160, 1, 0), 1, 160, 2},
  };
  for (const Writer& w : writers) {
    // The failing frame is moved from the first to the third. For 16 kHz linear WAV and failAt 2
    // the limit is 44 + 2 * 320 + 1 = 685 bytes, so two frames fit and the third is cut short.
    for (int failAt = 0; failAt < 3; ++failAt) {
      SCOPED_TRACE(std::string(w.codec.plname) + " frame " + std::to_string(failAt));
      MemoryStream out;
      out.writable = true;
      // Room for the header, failAt frames and part of the next one.
      out.failAfterBytes = w.headerBytes + failAt * static_cast<int>(w.frameBytes + w.framingBytes) + 1;
      Module m = NewModule();
      CountingCallback callback;
      m->SetModuleFileCallback(&callback);
      // The limit always lies past the header, so the start itself succeeds and the failure falls
      // on a frame.
      ASSERT_EQ(0, m->StartRecordingAudioStream(out, w.format, w.codec));
      std::vector<int8_t> frame(w.frameBytes, 1);
      int accepted = 0;
      while (accepted < 10 && m->IncomingAudioData(frame.data(), w.frameBytes) == 0) ++accepted;
      // The count covers complete frames only, because the write that runs out of room returns an
      // error.
      EXPECT_EQ(failAt, accepted);
      EXPECT_EQ(1, callback.recordEnded);
      EXPECT_FALSE(m->IsRecording());
      // The failed write has already ended the recording. Another one is refused and does not
      // raise the end callback again.
      EXPECT_EQ(-1, m->IncomingAudioData(frame.data(), w.frameBytes));
      EXPECT_EQ(1, callback.recordEnded);
      // A WAV header still tells what was written before the failure.
      if (w.format == vox::kFileFormatWavFile) {
        // The size field counts complete frames and leaves out the part of the failed one: with
        // failAt 2 and 320-byte frames it reads 640.
        EXPECT_EQ(static_cast<uint32_t>(failAt) * w.frameBytes, Le32(out.bytes(), 40));
      }
    }
  }
}

TEST_F(MediaFileTest, PlayAndRecordExcludeEachOther) {
  const std::string wav = WriteWav("a.wav", Ramp(1600));
  Module m = NewModule();
  ASSERT_EQ(0, m->StartPlayingAudioFile(wav.c_str(), 0, false, vox::kFileFormatWavFile, nullptr));
  MemoryStream out;
  // The refusal concerns the module's state: a single instance either plays or records. The play
  // goes on, as the codec query below shows.
  EXPECT_EQ(-1, m->StartRecordingAudioStream(out, vox::kFileFormatWavFile, Codec("L16", 16000, 160)));
  EXPECT_EQ(1, traces_.Count("StartRecording called, but already recording or playing file"));
  EXPECT_EQ(-1, m->StartPlayingAudioFile(wav.c_str(), 0, false, vox::kFileFormatWavFile, nullptr));
  EXPECT_EQ(1, traces_.Count("StartPlaying called, but already playing or recording file"));
  vox::CodecInst codec{};
  ASSERT_EQ(0, m->codec_info(codec));
  EXPECT_EQ(16000, codec.plfreq);
  EXPECT_EQ(0, m->StopPlaying());
  // The first stop ended the play, so a second one finds nothing to stop and fails. The codec
  // query then fails too.
  EXPECT_EQ(-1, m->StopPlaying());
  EXPECT_EQ(-1, m->codec_info(codec));
  EXPECT_EQ(1, traces_.Count("Neither playout nor recording has been initialized!"));
}

TEST_F(MediaFileTest, LoopingFilesThroughTheModule) {
  Module m = NewModule();
  // Raw PCM: the tail and the start share a block.
  const std::string pcm = folder_.File("loop.pcm");
  // 200 samples are one full block and a tail of 40, so the second read has to cross the end of
  // the file.
  const auto samples = Ramp(160 + 40);
  media_testing::WriteBytes(pcm, SampleBytes(samples));
  const auto codec16 = Codec("L16", 16000, 160);
  ASSERT_EQ(0, m->StartPlayingAudioFile(pcm.c_str(), 0, true, vox::kFileFormatPcm16kHzFile, &codec16));
  int16_t block[160];
  uint32_t length = sizeof(block);
  ASSERT_EQ(0, m->PlayoutAudioData(reinterpret_cast<int8_t*>(block), length));
  length = sizeof(block);
  ASSERT_EQ(0, m->PlayoutAudioData(reinterpret_cast<int8_t*>(block), length));
  ASSERT_EQ(320u, length);
  // The expected block is the 40 samples of the tail followed by the first 120 from the start, 160
  // in all.
  std::vector<int16_t> want(samples.begin() + 160, samples.end());
  want.insert(want.end(), samples.begin(), samples.begin() + 120);
  EXPECT_EQ(want, std::vector<int16_t>(block, block + 160));
  ASSERT_EQ(0, m->StopPlaying());

  // WAV: the tail is dropped, the next block is the first.
  const std::string wav = WriteWav("loop.wav", samples);
  ASSERT_EQ(0, m->StartPlayingAudioFile(wav.c_str(), 0, true, vox::kFileFormatWavFile, nullptr));
  for (int i = 0; i < 3; ++i) {
    length = sizeof(block);
    ASSERT_EQ(0, m->PlayoutAudioData(reinterpret_cast<int8_t*>(block), length));
    ASSERT_EQ(320u, length);
    // The 40 samples left after the first block cannot fill another, so each of the three reads
    // starts at the first sample again.
    EXPECT_EQ(samples[0], block[0]) << i;
  }
  ASSERT_EQ(0, m->StopPlaying());

  // iLBC, 30 ms frames, from 60 ms: three frames skipped.
  const std::string ilbc = folder_.File("loop.ilbc");
  std::vector<uint8_t> image;
  media_testing::PutText(image, "#!iLBC30\n");
  // Each 50-byte frame is filled with its own index, so a single byte tells which frame was read.
  for (int f = 0; f < 4; ++f) image.insert(image.end(), 50, static_cast<uint8_t>(f));
  media_testing::WriteBytes(ilbc, image);
  // The start point is 60 ms and the stop point 0. That zero is not taken as a stop before the
  // start, since the call succeeds.
  ASSERT_EQ(0, m->StartPlayingAudioFile(ilbc.c_str(), 0, true, vox::kFileFormatCompressedFile, nullptr, 60, 0));
  uint32_t position = 0;
  ASSERT_EQ(0, m->PlayoutPositionMs(position));
  // Three frames of 30 ms have been skipped, so the position is 90 ms before the first read, not
  // the 60 asked for.
  EXPECT_EQ(90u, position);
  int8_t frame[50];
  for (int i = 0; i < 2; ++i) {
    length = sizeof(frame);
    ASSERT_EQ(0, m->PlayoutAudioData(frame, length));
    ASSERT_EQ(50u, length);
    // Only frame 3 is left after the skip. The second read wraps around and skips again, so it
    // returns the same frame and not frame 0.
    EXPECT_EQ(3, frame[0]);
  }
  ASSERT_EQ(0, m->PlayoutPositionMs(position));
  // The wrap sets the position back as well: 90 plus one frame gives 120, where a running total
  // would show 150.
  EXPECT_EQ(120u, position);
  ASSERT_EQ(0, m->StopPlaying());

  // Pre-encoded: the first frame follows the last.
  const std::string pre = folder_.File("loop.pre");
  // The leading byte is followed by a frame of two bytes and a frame of one, each behind its
  // two-byte length.
  media_testing::WriteBytes(pre, std::vector<uint8_t>{7, 2, 0, 1, 2, 1, 0, 9});
  const auto pcmu = Codec("PCMU", 8000, 160, 1, 0);
  ASSERT_EQ(0, m->StartPlayingAudioFile(pre.c_str(), 0, true, vox::kFileFormatPreencodedFile, &pcmu));
  std::vector<uint32_t> lengths;
  for (int i = 0; i < 4; ++i) {
    length = sizeof(frame);
    ASSERT_EQ(0, m->PlayoutAudioData(frame, length));
    lengths.push_back(length);
  }
  // The wrap must land after the leading byte. If that byte were read as part of a length, the
  // third value would not be 2.
  EXPECT_EQ((std::vector<uint32_t>{2, 1, 2, 1}), lengths);
  EXPECT_TRUE(m->IsPlaying());
}

TEST_F(MediaFileTest, FileDurations) {
  const std::string pcm = folder_.File("a.pcm");
  media_testing::WriteBytes(pcm, std::vector<uint8_t>(64000, 0));
  Module m = NewModule();
  // Starts at a value no result uses, so a duration that was never written would show.
  uint32_t ms = 7;
  ASSERT_EQ(0, m->FileDurationMs(pcm.c_str(), ms, vox::kFileFormatPcm16kHzFile, 16000));
  // 64000 bytes are 32000 samples, which last 2000 ms at 16 kHz.
  EXPECT_EQ(2000u, ms);
  EXPECT_EQ(-1, m->FileDurationMs(pcm.c_str(), ms, vox::kFileFormatWavFile, 16000));
  // A failed query sets the duration to 0 and does not leave the 2000 from the call before.
  EXPECT_EQ(0u, ms);
  EXPECT_EQ(-1, m->FileDurationMs(pcm.c_str(), ms, vox::kFileFormatPcm16kHzFile, 44100));
  EXPECT_EQ(-1, m->TimeUntilNextProcess());
  EXPECT_EQ(-1, m->Process());
}

}  // namespace
