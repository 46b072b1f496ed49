// The engine's file recorder: channel adaptation, linear and encoded
// recordings, refused codecs and formats.
#include "engine/voice/file_recorder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "engine/voice/file_test_util.h"
#include "engine/voice/trace_capture.h"

namespace vox {
namespace {

using namespace file_testing;

// Recorders come from a factory and go back through its destroy function, also when a failed
// ASSERT ends a test early.
struct RecorderDeleter {
  void operator()(FileRecorder* r) const { FileRecorder::DestroyFileRecorder(r); }
};
using RecorderPtr = std::unique_ptr<FileRecorder, RecorderDeleter>;

RecorderPtr MakeRecorder(int32_t format) { return RecorderPtr(FileRecorder::CreateFileRecorder(9, format)); }

// Builds a frame from interleaved samples. UpdateFrame wants the count per channel, hence the
// division: 320 values in two channels are 160 per channel, 10 ms at 16 kHz.
AudioFrame Frame(int rate, int channels, const std::vector<int16_t>& interleaved) {
  AudioFrame frame;
  frame.UpdateFrame(0, 0, interleaved.data(), static_cast<int32_t>(interleaved.size()) / channels, rate,
                    AudioFrame::kNormalSpeech, AudioFrame::kVadUnknown, channels);
  return frame;
}

// The packet size is 320 samples, yet tests below record a single frame of 160 and find all of it
// in the output: a linear recording does not wait for a full packet.
const CodecInst kL16Raw16k = Codec(100, "L16", 16000, 320, 1, 320000);

TEST(FileRecorderTest, RecordingBeforeStartFails) {
  RecorderPtr recorder = MakeRecorder(kFileFormatPcm16kHzFile);
  ASSERT_TRUE(recorder);
  CodecInst codec;
  EXPECT_EQ(recorder->codec_info(codec), -1);
  EXPECT_EQ(recorder->RecordAudioToFile(Frame(16000, 1, std::vector<int16_t>(160, 1))), -1);
  // The format is known before any start, because it was given to the factory.
  EXPECT_EQ(recorder->RecordingFileFormat(), kFileFormatPcm16kHzFile);
}

// A stereo frame into a mono file: each pair becomes (l + r + 1) >> 1.
TEST(FileRecorderTest, StereoFrameIntoMonoFile) {
  const std::string file = Path("mono.pcm");
  RecorderPtr recorder = MakeRecorder(kFileFormatPcm16kHzFile);
  ASSERT_EQ(recorder->StartRecordingAudioFile(file.c_str(), kL16Raw16k, 0), 0);
  EXPECT_TRUE(recorder->IsRecording());
  std::vector<int16_t> pairs;
  // The pair 3, 4 tells rounding from truncation: (3 + 4 + 1) >> 1 = 4, while 7 >> 1 would be 3.
  for (int i = 0; i < 160; ++i) pairs.insert(pairs.end(), {3, 4});
  ASSERT_EQ(recorder->RecordAudioToFile(Frame(16000, 2, pairs)), 0);
  // The recording is stopped before the file is read back, so that the whole of it is on disk.
  ASSERT_EQ(recorder->StopRecording(), 0);
  const std::vector<int16_t> written = Samples(ReadAll(file));
  ASSERT_EQ(written.size(), 160u);
  for (int16_t s : written) ASSERT_EQ(s, 4);
}

// A mono frame into a stereo WAV: each sample on both sides; an 8 kHz
// frame into a 16 kHz file is resampled to 160 positions.
TEST(FileRecorderTest, MonoFrameIntoStereoWavAndResampling) {
  const std::string file = Path("stereo.wav");
  RecorderPtr recorder = MakeRecorder(kFileFormatWavFile);
  const CodecInst stereo = Codec(100, "L16", 16000, 320, 2, 512000);
  ASSERT_EQ(recorder->StartRecordingAudioFile(file.c_str(), stereo, 0), 0);
  // Each frame of 80 samples becomes 160 positions, so ten frames give 1600 positions and 3200
  // values over two channels. 400 Hz fits exactly four periods into 10 ms, so the repeated block
  // joins without a jump.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(recorder->RecordAudioToFile(Frame(8000, 1, Tone(400, 8000, 80))), 0);
  ASSERT_EQ(recorder->StopRecording(), 0);
  const std::vector<uint8_t> bytes = ReadAll(file);
  // The checks below index into the 44-byte header and skip it, so a shorter file has to end the
  // test here.
  ASSERT_GE(bytes.size(), 44u);
  EXPECT_EQ(Be(bytes, 22, 1), 2u);  // channels (low byte)
  const std::vector<int16_t> data = Samples(bytes, 44);
  ASSERT_EQ(data.size(), 2u * 1600);
  for (size_t i = 0; i < data.size(); i += 2) ASSERT_EQ(data[i], data[i + 1]) << i;
}

// u-law WAV: the encoder's packets reach the file, one byte per sample.
TEST(FileRecorderTest, MuLawWavIsEncoded) {
  const std::string file = Path("pcmu.wav");
  RecorderPtr recorder = MakeRecorder(kFileFormatWavFile);
  const CodecInst pcmu = Codec(0, "PCMU", 8000, 160, 1, 64000);
  ASSERT_EQ(recorder->StartRecordingAudioFile(file.c_str(), pcmu, 0), 0);
  const std::vector<int16_t> tone = Tone(700, 8000, 1600);
  // Frames of 80 samples are half the codec's packet of 160. The 1600 samples make exactly ten
  // packets, so no part of a packet is left over at the stop.
  for (size_t at = 0; at < tone.size(); at += 80) {
    ASSERT_EQ(recorder->RecordAudioToFile(Frame(8000, 1, std::vector<int16_t>(tone.begin() + static_cast<long>(at),
                                                                                tone.begin() + static_cast<long>(at) + 80))),
              0);
  }
  ASSERT_EQ(recorder->StopRecording(), 0);
  const std::vector<uint8_t> bytes = ReadAll(file);
  ASSERT_GT(bytes.size(), 1600u);
  // The encoded samples are taken as the last 1600 bytes, so the test does not depend on the
  // length of the header.
  const size_t data = bytes.size() - 1600;
  for (size_t i = 0; i < 1600; ++i) {
    // Near the tone's peak of 8000 one u-law code covers 256 values, so a decoded sample may be
    // off by up to 128. A shift by one sample would still fail, as the tone moves by thousands per
    // sample near zero.
    ASSERT_NEAR(MuLawDecode(bytes[data + i]), tone[i], 300) << i;
  }
}

TEST(FileRecorderTest, UnsupportedCodecFailsAtStart) {
  testing::ScopedTraceCapture trace;
  RecorderPtr recorder = MakeRecorder(kFileFormatCompressedFile);
  const CodecInst ilbc = Codec(102, "iLBC", 8000, 240, 1, 13300);
  // The refusal has to leave no trace of a recording: no recording state, no file on disk and no
  // codec to report, and later frames are turned away.
  EXPECT_NE(recorder->StartRecordingAudioFile(Path("speech.lbc").c_str(), ilbc, 0), 0);
  EXPECT_FALSE(recorder->IsRecording());
  EXPECT_FALSE(std::filesystem::exists(Path("speech.lbc")));
  EXPECT_EQ(trace.Count("FileRecorder::StartRecording() codec iLBC not supported"), 1);
  CodecInst codec;
  EXPECT_EQ(recorder->codec_info(codec), -1);
  EXPECT_EQ(recorder->RecordAudioToFile(Frame(8000, 1, std::vector<int16_t>(80, 1))), -1);
  EXPECT_GE(trace.Count("FileRecorder::StartRecording() failed to initialize file"), 1);

  // Here the codec is one the other tests record with, so the failure comes from the folder that
  // does not exist.
  RecorderPtr unwritable = MakeRecorder(kFileFormatPcm16kHzFile);
  EXPECT_NE(unwritable->StartRecordingAudioFile(Path("no/such/folder.pcm").c_str(), kL16Raw16k, 0), 0);
  EXPECT_FALSE(unwritable->IsRecording());
}

TEST(FileRecorderTest, StreamRecording) {
  // Declared before the recorder so that it is destroyed after it.
  MemoryOutStream out;
  RecorderPtr recorder = MakeRecorder(kFileFormatPcm16kHzFile);
  ASSERT_EQ(recorder->StartRecordingAudioFile(out, kL16Raw16k, 0), 0);
  const std::vector<int16_t> ramp = Ramp(160);
  ASSERT_EQ(recorder->RecordAudioToFile(Frame(16000, 1, ramp)), 0);
  ASSERT_EQ(recorder->StopRecording(), 0);
  // Raw PCM has no header, so the whole stream is sample data. A mono frame at the file's own rate
  // needs no adaptation and must arrive unchanged.
  EXPECT_EQ(Samples(out.bytes_), ramp);
}

// The refused formats must give null and not a recorder that fails later. The pointers are raw
// here, so each one is destroyed by hand.
TEST(FileRecorderTest, FactoryFormats) {
  for (int32_t format : {0, 5, 6, 10}) EXPECT_EQ(FileRecorder::CreateFileRecorder(1, format), nullptr) << format;
  // 3: the AVI recorder.
  for (int32_t format : {1, 2, 3, 4, 7, 8, 9}) {
    FileRecorder* recorder = FileRecorder::CreateFileRecorder(1, format);
    EXPECT_NE(recorder, nullptr) << format;
    FileRecorder::DestroyFileRecorder(recorder);
  }
}

}  // namespace
}  // namespace vox
