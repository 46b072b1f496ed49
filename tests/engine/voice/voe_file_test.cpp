// The engine's file interface: the codes of every operation, the
// conversions between raw PCM, WAV and compressed files (files and
// streams), file durations, and the microphone recording that starts and
// stops the device's recording.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "engine/voice/file_test_util.h"
#include "engine/voice/output_mixer.h"
#include "engine/voice/transmit_mixer.h"
#include "engine/voice/voe_file.h"
#include "tests/engine/voice/trace_capture.h"
#include "tests/engine/voice/voice_engine_fixture.h"

namespace vox {
namespace {

using namespace file_testing;
using testing::FakeAudioDevice;
using testing::ScopedTraceCapture;

// An output stream that refuses its writes number `from` to `to` - 1
// (counted from 0) and takes every other.
class FlakyOutStream : public OutStream {
 public:
  FlakyOutStream(int from, int to) : from_(from), to_(to) {}
  bool Write(const void* buffer, int length) override {
    // Refused calls are counted too, so the refusals end after to - from further attempts. With 30
    // and 33, calls 30, 31 and 32 fail and call 33 is taken again.
    const int call = calls_++;
    if (call >= from_ && call < to_) return false;
    const auto* p = static_cast<const uint8_t*>(buffer);
    bytes_.insert(bytes_.end(), p, p + length);
    return true;
  }
  std::vector<uint8_t> bytes_;
  int calls_ = 0;

 private:
  int from_;
  int to_;
};

// Reads a little-endian number of up to 4 bytes at a byte offset; more would shift past the 32-bit
// result. The bytes 80 3E 00 00 give 0x80 + (0x3E << 8) = 16000. The at() call throws on a buffer
// that is too short instead of reading past its end.
uint32_t Le(const std::vector<uint8_t>& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(b.at(at + static_cast<size_t>(i))) << (8 * i);
  return v;
}

// SetUp takes the file interface but does not initialise the engine. Tests that need a running
// engine call InitEngine themselves, and the others rely on its absence.
class VoEFileTest : public testing::VoiceEngineFixture {
 protected:
  void SetUp() override {
    VoiceEngineFixture::SetUp();
    file = VoEFile::GetInterface(engine);
    ASSERT_NE(file, nullptr);
  }
  void TearDown() override {
    // The interface is released while the base fixture's engine still exists. The check covers a
    // SetUp that failed before file was set, since gtest calls TearDown then as well.
    if (file) file->Release();
    VoiceEngineFixture::TearDown();
  }
  // One second of 16 kHz raw PCM, every sample distinct from its neighbours.
  std::string WriteRawSecond(const std::string& name) {
    const std::string path = Path(name);
    WriteAll(path, Bytes(Ramp(16000)));
    return path;
  }
  VoEFile* file = nullptr;
};

TEST_F(VoEFileTest, NullEngineGivesNoInterface) { EXPECT_EQ(VoEFile::GetInterface(nullptr), nullptr); }

// Every channel operation: 8026 before Init, 8002 for a channel that does
// not exist; GetPlaybackPosition skips the first check.
TEST_F(VoEFileTest, ChannelOperationsRefuseBeforeInitAndMissingChannels) {
  const std::string wav = Path("tone.wav");
  // The file is a real, playable WAV, so the refusals below can only come from the engine's state
  // or the channel number, not from the input.
  WriteL16Wav(wav, 16000, Tone(1000, 16000, 1600));
  MemoryInStream in(ReadAll(wav));
  MemoryOutStream out;
  int32_t position = 0;
  // The lambdas capture by reference and are run twice, once before and once after InitEngine. The
  // same call with the same arguments must change only its error code. Channel 5 is never created.
  const std::vector<std::pair<const char*, std::function<int32_t()>>> ops = {
      {"StartPlayingFileLocally(stream)", [&] { return file->StartPlayingFileLocally(5, &in, 1); }},
      {"StartPlayingFileLocally(file)", [&] { return file->StartPlayingFileLocally(5, wav.c_str(), false, 1); }},
      {"StopPlayingFileLocally", [&] { return file->StopPlayingFileLocally(5); }},
      {"IsPlayingFileLocally", [&] { return file->IsPlayingFileLocally(5); }},
      {"ScaleLocalFilePlayout", [&] { return file->ScaleLocalFilePlayout(5, 0.5f); }},
      {"StartPlayingFileAsMicrophone(stream)", [&] { return file->StartPlayingFileAsMicrophone(5, &in, false, 1); }},
      {"StartPlayingFileAsMicrophone(file)",
       [&] { return file->StartPlayingFileAsMicrophone(5, wav.c_str(), false, false, 1); }},
      {"StopPlayingFileAsMicrophone", [&] { return file->StopPlayingFileAsMicrophone(5); }},
      {"IsPlayingFileAsMicrophone", [&] { return file->IsPlayingFileAsMicrophone(5); }},
      {"ScaleFileAsMicrophonePlayout", [&] { return file->ScaleFileAsMicrophonePlayout(5, 0.5f); }},
      {"StartRecordingPlayout(stream)", [&] { return file->StartRecordingPlayout(5, &out); }},
      {"StartRecordingPlayout(file)", [&] { return file->StartRecordingPlayout(5, Path("p.pcm").c_str()); }},
      {"StopRecordingPlayout", [&] { return file->StopRecordingPlayout(5); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    EXPECT_EQ(op(), -1);
    EXPECT_EQ(base->LastError(), VE_NOT_INITED);
  }
  // Microphone recording takes no channel number, so these calls stay out of the table: after Init
  // they would have no missing channel to report.
  EXPECT_EQ(file->StartRecordingMicrophone(&out), -1);
  EXPECT_EQ(base->LastError(), VE_NOT_INITED);
  EXPECT_EQ(file->StartRecordingMicrophone(Path("m.pcm").c_str()), -1);
  EXPECT_EQ(base->LastError(), VE_NOT_INITED);
  EXPECT_EQ(file->StopRecordingMicrophone(), -1);
  EXPECT_EQ(base->LastError(), VE_NOT_INITED);
  EXPECT_EQ(file->GetPlaybackPosition(5, position), -1);
  EXPECT_EQ(base->LastError(), VE_CHANNEL_NOT_VALID);

  InitEngine();
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    EXPECT_EQ(op(), -1);
    EXPECT_EQ(base->LastError(), VE_CHANNEL_NOT_VALID);
  }
  EXPECT_EQ(file->GetPlaybackPosition(5, position), -1);
  EXPECT_EQ(base->LastError(), VE_CHANNEL_NOT_VALID);
}

TEST_F(VoEFileTest, PcmToWavAndBackKeepsEverySample) {
  const std::string raw = WriteRawSecond("in.pcm");
  const std::string wav = Path("out.wav");
  const std::string back = Path("back.pcm");
  // The conversions work before Init.
  ASSERT_EQ(file->ConvertPCMToWAV(raw.c_str(), wav.c_str()), 0);
  const std::vector<uint8_t> w = ReadAll(wav);
  // The header checks below read up to offset 43 and the samples start at 44, so a shorter file
  // must end the test here.
  ASSERT_GE(w.size(), 44u);
  EXPECT_EQ(std::string(w.begin(), w.begin() + 4), "RIFF");
  EXPECT_EQ(Le(w, 22, 2), 1u);       // channels
  EXPECT_EQ(Le(w, 24, 4), 16000u);   // rate
  EXPECT_EQ(Le(w, 34, 2), 16u);      // bits
  EXPECT_EQ(Le(w, 40, 4), 32000u);   // 100 frames of 160 samples
  // The samples are compared from offset 44, just behind the header. Because neighbouring ramp
  // values differ, a dropped, doubled or shifted frame would break the equality.
  EXPECT_EQ(Samples(w, 44), Ramp(16000));
  ASSERT_EQ(file->ConvertWAVToPCM(wav.c_str(), back.c_str()), 0);
  // Equality with the raw input also shows that the 44 header bytes were left out of the PCM
  // output and that no padding was added.
  EXPECT_EQ(ReadAll(back), ReadAll(raw));
}

// The memory streams can rewind; a conversion still reads its input once.
TEST_F(VoEFileTest, StreamConversionsMatchTheFileForms) {
  const std::string raw = WriteRawSecond("s.pcm");
  const std::string wav = Path("s.wav");
  ASSERT_EQ(file->ConvertPCMToWAV(raw.c_str(), wav.c_str()), 0);
  MemoryInStream pcmIn(ReadAll(raw));
  MemoryOutStream wavOut;
  ASSERT_EQ(file->ConvertPCMToWAV(&pcmIn, &wavOut), 0);
  // Exact equality covers the length as well: a player that rewound the stream and read it again
  // would give more than 16000 samples.
  EXPECT_EQ(Samples(wavOut.bytes_, 44), Ramp(16000));
  MemoryInStream wavIn(ReadAll(wav));
  MemoryOutStream pcmOut;
  ASSERT_EQ(file->ConvertWAVToPCM(&wavIn, &pcmOut), 0);
  EXPECT_EQ(pcmOut.bytes_, ReadAll(raw));
}

// A missing stream is refused with a trace and no error code.
TEST_F(VoEFileTest, MissingStreamsAreRefusedWithoutACode) {
  ScopedTraceCapture trace;
  MemoryInStream in({});
  MemoryOutStream out;
  // The codec is a complete PCMU description, so the compressed conversion below has only its null
  // stream to object to.
  const CodecInst pcmu = file_testing::Codec(0, "PCMU", 8000, 160, 1, 64000);
  const std::vector<std::function<int32_t()>> ops = {
      [&] { return file->ConvertPCMToWAV(nullptr, &out); },
      [&] { return file->ConvertWAVToPCM(&in, nullptr); },
      [&] { return file->ConvertPCMToCompressed(static_cast<InStream*>(nullptr), &out, &pcmu); },
      [&] { return file->ConvertCompressedToPCM(&in, nullptr); },
  };
  for (const auto& op : ops) EXPECT_EQ(op(), -1);
  // No earlier call in this test sets an error, so 0 means that the refusals left the last error
  // untouched. A caller sees only the -1 and the trace.
  EXPECT_EQ(base->LastError(), 0);
  EXPECT_EQ(trace.Count("invalid stream handles"), 4);
}

TEST_F(VoEFileTest, ConversionFailuresNameTheirStep) {
  ScopedTraceCapture trace;
  const std::string raw = WriteRawSecond("c.pcm");
  // The input is opened first: with no such file the conversion stops at the player, and the trace
  // names that step and not the recorder.
  EXPECT_EQ(file->ConvertPCMToWAV(Path("absent.pcm").c_str(), Path("x.wav").c_str()), -1);
  EXPECT_EQ(base->LastError(), VE_BAD_FILE);
  EXPECT_EQ(trace.Count("ConvertPCMToWAV failed to create player object"), 1);
  // This engine has no iLBC coder, so no compressed recorder can start.
  const CodecInst ilbc = file_testing::Codec(102, "iLBC", 8000, 240, 1, 13300);
  // Here the input exists, so the player is created and the failure moves on to the recorder. The
  // error code is the same VE_BAD_FILE as for the absent input; only the trace tells the two steps
  // apart.
  EXPECT_EQ(file->ConvertPCMToCompressed(raw.c_str(), Path("x.ilbc").c_str(), &ilbc), -1);
  EXPECT_EQ(base->LastError(), VE_BAD_FILE);
  EXPECT_EQ(trace.Count("ConvertPCMToCompressed failed to create recorder object"), 1);
  EXPECT_EQ(trace.Count("  compression: plname=iLBC, plfreq=8000, pacsize=240"), 1);
  // A null codec fails at the same step. The capture has been counting since the start of the
  // test, so the expected count is 2 and not 1.
  EXPECT_EQ(file->ConvertPCMToCompressed(raw.c_str(), Path("y.ilbc").c_str(), nullptr), -1);
  EXPECT_EQ(trace.Count("ConvertPCMToCompressed failed to create recorder object"), 2);
}

// A write that fails half-way fails the conversion; the recording ends
// there, so every later frame fails too, yet only the first failure is
// traced, and what was written before it stays.
TEST_F(VoEFileTest, AFailedWriteFailsTheConversionAndIsTracedOnce) {
  ScopedTraceCapture trace;
  MemoryInStream in(Bytes(Ramp(16000)));
  // The stream takes writes again from call 33 on. If the conversion went on recording after the
  // refusal, later samples would land behind the gap and spoil the prefix comparison below.
  FlakyOutStream out(30, 33);
  EXPECT_EQ(file->ConvertPCMToWAV(&in, &out), -1);
  EXPECT_EQ(trace.Count("ConvertPCMToWAV failed during conversion (write frame)"), 1);
  const std::vector<int16_t> kept = Samples(out.bytes_, 44);
  const std::vector<int16_t> ramp = Ramp(16000);
  ASSERT_GT(kept.size(), 0u);
  // Fewer samples than the ramp shows that the output was really cut short. It also keeps the
  // three-argument std::equal below from running past the end of ramp.
  ASSERT_LT(kept.size(), ramp.size());
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), ramp.begin()));
}

TEST_F(VoEFileTest, FileDurationNeedsNoInitAndReportsBadFiles) {
  const std::string wav = Path("two.wav");
  WriteL16Wav(wav, 16000, Tone(500, 16000, 32000));
  int32_t duration = -1;
  ASSERT_EQ(file->GetFileDuration(wav.c_str(), duration, kFileFormatWavFile), 0);
  // 32000 samples at 16000 Hz are 2 s, given in milliseconds. The variable starts at -1, so the
  // value must have been written by the call.
  EXPECT_EQ(duration, 2000);
  ScopedTraceCapture trace;
  EXPECT_EQ(file->GetFileDuration(Path("none.wav").c_str(), duration, kFileFormatWavFile), -1);
  EXPECT_EQ(base->LastError(), VE_BAD_FILE);
  // A failed call leaves the output parameter alone, so the 2000 of the earlier success is still
  // there. Callers must look at the return value, not at the duration.
  EXPECT_EQ(duration, 2000);
  EXPECT_EQ(trace.Count("GetFileDuration() failed measure file duration"), 1);
}

TEST_F(VoEFileTest, MicrophoneRecordingStartsAndStopsTheDevice) {
  InitEngine();
  ASSERT_FALSE(device->Recording());
  ASSERT_EQ(file->StartRecordingMicrophone(Path("mic.pcm").c_str()), 0);
  EXPECT_TRUE(device->Recording());
  // Two separate states are checked: the device capturing and the mixer writing the microphone to
  // the file. Starting and stopping must change both.
  EXPECT_TRUE(Impl().transmit_mixer()->IsRecordingMic());
  ASSERT_EQ(file->StopRecordingMicrophone(), 0);
  EXPECT_FALSE(device->Recording());
  EXPECT_FALSE(Impl().transmit_mixer()->IsRecordingMic());

  // A sending channel keeps the device recording.
  ASSERT_EQ(base->CreateChannel(), 0);
  ASSERT_EQ(base->SetSendDestination(0, 5004, "127.0.0.1"), 0);
  ASSERT_EQ(base->StartSend(0), 0);
  MemoryOutStream out;
  // The device already records for the sending channel when this starts. Stopping the microphone
  // file must therefore leave it running, and only StopSend, which ends its last use, stops it.
  ASSERT_EQ(file->StartRecordingMicrophone(&out), 0);
  ASSERT_EQ(file->StopRecordingMicrophone(), 0);
  EXPECT_TRUE(device->Recording());
  ASSERT_EQ(base->StopSend(0), 0);
  EXPECT_FALSE(device->Recording());
}

TEST_F(VoEFileTest, DeviceFailuresOfTheMicrophoneRecording) {
  InitEngine();
  ScopedTraceCapture trace;
  device->Fail(FakeAudioDevice::Op::kStartRecording);
  EXPECT_EQ(file->StartRecordingMicrophone(Path("a.pcm").c_str()), -1);
  EXPECT_EQ(trace.Count("StartRecordingMicrophone() failed to start recording"), 1);
  device->Fail(FakeAudioDevice::Op::kStartRecording, false);
  // After the failed start a stop still succeeds, and with the fault cleared the next start works.
  // The failure leaves nothing behind that blocks a retry.
  ASSERT_EQ(file->StopRecordingMicrophone(), 0);
  ASSERT_EQ(file->StartRecordingMicrophone(Path("b.pcm").c_str()), 0);
  device->Fail(FakeAudioDevice::Op::kStopRecording);
  EXPECT_EQ(file->StopRecordingMicrophone(), -1);
  EXPECT_EQ(base->LastError(), VE_CANNOT_STOP_RECORDING);
  // The mixer's recording stopped all the same.
  EXPECT_FALSE(Impl().transmit_mixer()->IsRecordingMic());
  // The fault is cleared so that it does not also hit the stops made while the fixture is torn
  // down.
  device->Fail(FakeAudioDevice::Op::kStopRecording, false);
}

TEST_F(VoEFileTest, FilesPlayOnTheChannelAndOnEveryMicrophone) {
  InitEngine();
  ASSERT_EQ(base->CreateChannel(), 0);
  const std::string wav = Path("play.wav");
  WriteL16Wav(wav, 16000, Tone(1000, 16000, 16000));
  ASSERT_EQ(file->StartPlayingFileLocally(0, wav.c_str(), false, kFileFormatWavFile, 1.0f), 0);
  EXPECT_EQ(file->IsPlayingFileLocally(0), 1);
  EXPECT_EQ(file->ScaleLocalFilePlayout(0, 0.5f), 0);
  int32_t position = -1;
  // Nothing in this test drives the device, so no audio has been pulled from the file and the
  // position is 0. Starting from -1 shows that the call wrote it.
  EXPECT_EQ(file->GetPlaybackPosition(0, position), 0);
  EXPECT_EQ(position, 0);
  EXPECT_EQ(file->StopPlayingFileLocally(0), 0);
  EXPECT_EQ(file->IsPlayingFileLocally(0), 0);

  // Channel -1 stands for the microphone signal shared by all channels. Its player is separate
  // from a channel's own, which is why channel 0 still reports 0 below.
  ASSERT_EQ(file->StartPlayingFileAsMicrophone(-1, wav.c_str(), true, true, kFileFormatWavFile), 0);
  EXPECT_EQ(file->IsPlayingFileAsMicrophone(-1), 1);
  EXPECT_EQ(file->IsPlayingFileAsMicrophone(0), 0);
  EXPECT_EQ(file->ScaleFileAsMicrophonePlayout(-1, 0.5f), 0);
  EXPECT_EQ(file->StopPlayingFileAsMicrophone(-1), 0);
  EXPECT_EQ(file->IsPlayingFileAsMicrophone(-1), 0);

  MemoryInStream in(ReadAll(wav));
  ASSERT_EQ(file->StartPlayingFileAsMicrophone(0, &in, false, kFileFormatWavFile), 0);
  EXPECT_EQ(file->IsPlayingFileAsMicrophone(0), 1);
  EXPECT_EQ(file->StopPlayingFileAsMicrophone(0), 0);

  ScopedTraceCapture trace;
  // The shared microphone and a single channel take different paths but leave the same trace on an
  // absent file, so the count rises from 1 to 2.
  EXPECT_EQ(file->StartPlayingFileAsMicrophone(-1, Path("none.wav").c_str(), false, false, kFileFormatWavFile), -1);
  EXPECT_EQ(trace.Count("StartPlayingFileAsMicrophone() failed to start playing file"), 1);
  EXPECT_EQ(file->StartPlayingFileAsMicrophone(0, Path("none.wav").c_str(), false, false, kFileFormatWavFile), -1);
  EXPECT_EQ(trace.Count("StartPlayingFileAsMicrophone() failed to start playing file"), 2);
}

TEST_F(VoEFileTest, PlayoutRecordsOnTheChannelAndTheMix) {
  InitEngine();
  ASSERT_EQ(base->CreateChannel(), 0);
  // Channel -1 records the mixed output, so the state is read from the output mixer. For channel 0
  // below it is read from the channel itself.
  ASSERT_EQ(file->StartRecordingPlayout(-1, Path("mix.pcm").c_str(), nullptr, 1000), 0);
  EXPECT_TRUE(Impl().output_mixer()->IsRecordingPlayout());
  EXPECT_EQ(file->StopRecordingPlayout(-1), 0);
  EXPECT_FALSE(Impl().output_mixer()->IsRecordingPlayout());
  MemoryOutStream out;
  ASSERT_EQ(file->StartRecordingPlayout(0, &out), 0);
  EXPECT_TRUE(ChannelOf(0)->IsRecordingPlayout());
  EXPECT_EQ(file->StopRecordingPlayout(0), 0);
  EXPECT_FALSE(ChannelOf(0)->IsRecordingPlayout());
}

}  // namespace
}  // namespace vox
