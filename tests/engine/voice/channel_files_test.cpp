// Files in a call: played as a channel's or every channel's microphone,
// played into a channel's playout, the playout and the microphone recorded,
// and the refusals and failures of those operations. Two engines joined by
// external transports, their fake devices stepped by hand.
#include <gtest/gtest.h>

#include <memory>

#include "engine/voice/file_test_util.h"
#include "engine/voice/output_mixer.h"
#include "engine/voice/trace_capture.h"
#include "engine/voice/transmit_mixer.h"
#include "engine/voice/voe_errors.h"
#include "testing/tone_measure.h"
#include "tests/engine/voice/voice_call_fixture.h"

namespace vox::testing {
namespace {

using namespace file_testing;
using qorhs::testing::GoertzelAmplitude;

// The level of a tone in the last second a device played (8 kHz, its
// first channel).
double RenderedLevel(Endpoint& e, double frequency) {
  bool stereo = false;
  static_cast<AudioDeviceModule*>(e.device)->StereoPlayout(stereo);
  // Stereo samples are interleaved, so one second is 16000 values instead of 8000 and every second
  // value belongs to the first channel.
  const size_t stride = stereo ? 2 : 1;
  const std::vector<int16_t> rendered = e.device->Rendered();
  if (rendered.size() < 8000 * stride) {
    ADD_FAILURE() << "only " << rendered.size() << " samples played";
    return 0;
  }
  // Measures only the newest second, which keeps the silence and settling at the start of a call
  // out of the level.
  return GoertzelAmplitude(rendered.data() + rendered.size() - 8000 * stride, 8000 * stride, 8000, frequency,
                           stride);
}

// The u-law payloads a wire carried, decoded.
std::vector<int16_t> SentAudio(QueueTransport& wire) {
  std::vector<int16_t> out;
  for (const QueueTransport::Packet& p : wire.Log()) {
    // Keeps only RTP packets of payload type 0, which is PCMU. The mask drops the marker bit that
    // shares the byte, and 12 bytes is the fixed RTP header, so shorter packets cannot be parsed.
    if (p.rtcp || p.bytes.size() < 12 || (p.bytes[1] & 0x7F) != 0) continue;
    const RtpFields f = ParseRtp(p.bytes);
    for (size_t i = f.headerLength; i < p.bytes.size(); ++i) out.push_back(MuLawDecode(p.bytes[i]));
  }
  return out;
}

// Adds to the two-endpoint call a tone file and shortcuts to the mixers inside each engine. The
// mixers are reached by casting the engine to its implementation, since these tests check state
// that the public interfaces are not used for here.
class ChannelFilesTest : public VoiceCallTest {
 protected:
  void SetUp() override {
    VoiceCallTest::SetUp();
    toneFile = Path("tone1000.wav");
    // One second at 8 kHz holds exactly 1000 cycles of the tone, so a looped file joins its end to
    // its start without a phase jump.
    WriteL16Wav(toneFile, 8000, Tone(1000, 8000, 8000));
  }
  int32_t LastError(Endpoint& e) { return e.base->LastError(); }
  TransmitMixer* Transmit(Endpoint& e) { return static_cast<VoiceEngineImpl*>(e.engine)->transmit_mixer(); }
  OutputMixer* Output(Endpoint& e) { return static_cast<VoiceEngineImpl*>(e.engine)->output_mixer(); }
  bool Anonymous(Endpoint& e) {
    // Starts false, so a query that writes nothing reads as not anonymous.
    bool anonymous = false;
    Output(e)->ConferenceMixer()->AnonymousMixabilityStatus(*e.Chan(), anonymous);
    return anonymous;
  }

  // Path of the 1000 Hz WAV that SetUp writes anew for each test.
  std::string toneFile;
  // The wire of a second channel; outlives the engines, which TearDown ends.
  QueueTransport second;
};

// The file replaces channel A's microphone sine: B hears the file only;
// with mixing on, B hears both.
TEST_F(ChannelFilesTest, FileAsMicrophoneReplacesOrMixes) {
  for (bool mix : {false, true}) {
    SCOPED_TRACE(mix);
    // The framework has already called SetUp once and will call TearDown once more at the end, so
    // this pair stays balanced while giving each pass new engines and devices with no audio left
    // from the previous one.
    TearDown();
    SetUp();
    a.device->SetCaptureSine(400, 6000);
    a.Chan()->SetMixWithMicrophone(mix);
    ASSERT_EQ(a.Chan()->StartPlayingFileAsMicrophone(toneFile.c_str(), true, kFileFormatWavFile, 0, 1.0f, 0,
                                                     nullptr),
              0);
    EXPECT_TRUE(a.Chan()->IsPlayingFileAsMicrophone());
    a.StartAll();
    b.StartAll();
    // A step is 10 ms of audio, so 200 steps play two seconds and RenderedLevel measures the
    // second of them.
    Run(200);
    EXPECT_GT(RenderedLevel(b, 1000), 3000);
    if (mix) {
      EXPECT_GT(RenderedLevel(b, 400), 3000);
    } else {
      EXPECT_LT(RenderedLevel(b, 400), 200);
    }
    // Nothing of it reaches A's own speaker.
    EXPECT_LT(RenderedLevel(a, 1000), 200);
  }
}

// The transmit mixer's file is the microphone of every sending channel.
TEST_F(ChannelFilesTest, FileAsMicrophoneOfAllChannels) {
  const int32_t other = a.base->CreateChannel();
  ASSERT_GE(other, 0);
  // The second channel sends into its own queue, so the two channels' packets can be examined
  // separately.
  ASSERT_EQ(a.network->RegisterExternalTransport(other, second), 0);
  a.device->SetCaptureSine(400, 6000);
  ASSERT_EQ(Transmit(a)->StartPlayingFileAsMicrophone(toneFile.c_str(), true, kFileFormatWavFile, 0, 1.0f, 0,
                                                      nullptr),
            0);
  EXPECT_TRUE(Transmit(a)->IsPlayingFileAsMicrophone());
  a.StartAll();
  // StartAll is given no knowledge of this extra channel, so its sending is started by hand.
  ASSERT_EQ(a.base->StartSend(other), 0);
  Run(150);
  for (QueueTransport* wire : {&a.wire, &second}) {
    const std::vector<int16_t> sent = SentAudio(*wire);
    ASSERT_GE(sent.size(), 8000u);
    // The last 8000 decoded samples are one second at PCMU's 8 kHz. The ASSERT above keeps this
    // pointer inside the vector.
    const int16_t* last = sent.data() + sent.size() - 8000;
    EXPECT_GT(GoertzelAmplitude(last, 8000, 8000, 1000), 5000);
    // The 400 Hz microphone sine must be gone from both wires: here the file replaces the captured
    // audio and is not mixed with it.
    EXPECT_LT(GoertzelAmplitude(last, 8000, 8000, 400), 200);
  }
  EXPECT_EQ(Transmit(a)->StopPlayingFileAsMicrophone(), 0);
  EXPECT_FALSE(Transmit(a)->IsPlayingFileAsMicrophone());
}

// A local file plays into A's own speaker, not to the far end, and keeps
// the channel always mixed while it plays.
TEST_F(ChannelFilesTest, LocalFileReachesOwnRenderOnly) {
  a.StartAll();
  b.StartAll();
  ASSERT_EQ(a.Chan()->StartPlayingFileLocally(toneFile.c_str(), true, kFileFormatWavFile, 0, 1.0f, 0, nullptr), 0);
  EXPECT_TRUE(a.Chan()->IsPlayingFileLocally());
  EXPECT_TRUE(Anonymous(a));
  Run(150);
  EXPECT_GT(RenderedLevel(a, 1000), 3000);
  EXPECT_LT(RenderedLevel(b, 1000), 200);
  // Starts at -1 so that the check for a positive position can pass only if the call has written
  // one.
  int32_t position = -1;
  ASSERT_EQ(a.Chan()->GetLocalPlayoutPosition(position), 0);
  EXPECT_GT(position, 0);
  ASSERT_EQ(a.Chan()->StopPlayingFileLocally(), 0);
  EXPECT_FALSE(Anonymous(a));
  EXPECT_FALSE(a.Chan()->IsPlayingFileLocally());
}

// A file started before the playout makes the channel anonymous when the
// playout starts.
TEST_F(ChannelFilesTest, PlayoutStartedAfterLocalFile) {
  ASSERT_EQ(a.Chan()->StartPlayingFileLocally(toneFile.c_str(), true, kFileFormatWavFile, 0, 1.0f, 0, nullptr), 0);
  // The file is already playing, but the flag waits for the playout: both are needed before the
  // channel counts as anonymous.
  EXPECT_FALSE(Anonymous(a));
  ASSERT_EQ(a.base->StartPlayout(a.channel), 0);
  EXPECT_TRUE(Anonymous(a));
}

// An 8 kHz file in a 16 kHz playout is asked for 16 kHz audio, so the
// counts match and the file is heard; a 32 kHz file raises the rate the
// channel needs.
TEST_F(ChannelFilesTest, LocalFileFollowsThePlayoutRate) {
  ScopedTraceCapture trace;
  ASSERT_EQ(a.base->StartPlayout(a.channel), 0);
  ASSERT_EQ(a.Chan()->StartPlayingFileLocally(toneFile.c_str(), true, kFileFormatWavFile, 0, 1.0f, 0, nullptr), 0);
  std::vector<int16_t> played;
  for (int i = 0; i < 50; ++i) {
    AudioFrame frame;
    // Set on each new frame, since this is the rate at which the channel is asked to deliver; 160
    // samples are then 10 ms.
    frame.sampleRateHz = 16000;
    ASSERT_EQ(a.Chan()->GetAudioFrame(a.channel, frame), 0);
    ASSERT_EQ(frame.samplesPerChannel, 160);
    ASSERT_EQ(frame.numChannels, 1);
    played.insert(played.end(), frame.data, frame.data + 160);
  }
  // The trace text stands for a complaint about differing sample counts; none may appear while
  // file audio is combined with the 16 kHz playout.
  EXPECT_EQ(trace.Count("samples_per_channel_"), 0);
  // Fifty frames make 8000 samples. The first 1600, 100 ms, are skipped so that start-up does not
  // lower the measured level.
  EXPECT_GT(GoertzelAmplitude(played.data() + 1600, played.size() - 1600, 16000, 1000), 5000);
  ASSERT_EQ(a.Chan()->StopPlayingFileLocally(), 0);

  const std::string file32 = Path("tone32k.pcm");
  WriteAll(file32, Bytes(Tone(700, 32000, 32000)));
  ASSERT_EQ(a.Chan()->StartPlayingFileLocally(file32.c_str(), false, kFileFormatPcm32kHzFile, 0, 1.0f, 0, nullptr),
            0);
  // The playout begun at the top is still running, and the 32 kHz file alone lifts the needed rate
  // above the earlier 16 kHz.
  EXPECT_EQ(a.Chan()->NeededFrequency(a.channel), 32000);
}

// The refusals differ in their return value. A second microphone start, on the channel or the
// transmit mixer, returns 0 and leaves VE_ALREADY_PLAYING as a warning, while a second local start
// returns -1 with the same code. Callers that look only at the result will not notice the first
// kind. On the channel, the first player keeps running in both cases.
TEST_F(ChannelFilesTest, SecondStartsAreRefused) {
  ASSERT_EQ(a.Chan()->StartPlayingFileAsMicrophone(toneFile.c_str(), true, kFileFormatWavFile, 0, 1.0f, 0, nullptr),
            0);
  EXPECT_EQ(a.Chan()->StartPlayingFileAsMicrophone(toneFile.c_str(), true, kFileFormatWavFile, 0, 1.0f, 0, nullptr),
            0);
  EXPECT_EQ(LastError(a), VE_ALREADY_PLAYING);
  EXPECT_TRUE(a.Chan()->IsPlayingFileAsMicrophone());

  ASSERT_EQ(a.Chan()->StartPlayingFileLocally(toneFile.c_str(), true, kFileFormatWavFile, 0, 1.0f, 0, nullptr), 0);
  EXPECT_EQ(a.Chan()->StartPlayingFileLocally(toneFile.c_str(), true, kFileFormatWavFile, 0, 1.0f, 0, nullptr), -1);
  EXPECT_EQ(LastError(a), VE_ALREADY_PLAYING);
  EXPECT_TRUE(a.Chan()->IsPlayingFileLocally());

  ASSERT_EQ(Transmit(a)->StartPlayingFileAsMicrophone(toneFile.c_str(), true, kFileFormatWavFile, 0, 1.0f, 0,
                                                      nullptr),
            0);
  EXPECT_EQ(Transmit(a)->StartPlayingFileAsMicrophone(toneFile.c_str(), true, kFileFormatWavFile, 0, 1.0f, 0,
                                                      nullptr),
            0);
  EXPECT_EQ(LastError(a), VE_ALREADY_PLAYING);
}

// At its stop position the local file ends: the flag clears and a later
// stop answers with a warning and 0.
TEST_F(ChannelFilesTest, LocalFileEndsAtStopPosition) {
  a.StartAll();
  b.StartAll();
  ASSERT_EQ(a.Chan()->StartPlayingFileLocally(toneFile.c_str(), false, kFileFormatWavFile, 0, 1.0f, 200, nullptr),
            0);
  // Forty steps are 400 ms, past the stop position of 200 but well short of the file's one second,
  // so it is the stop position that ends the playback and not the end of the file.
  Run(40);
  EXPECT_FALSE(a.Chan()->IsPlayingFileLocally());
  EXPECT_EQ(a.Chan()->StopPlayingFileLocally(), 0);
  EXPECT_EQ(LastError(a), VE_INVALID_OPERATION);
  // A new start replaces the ended player.
  ASSERT_EQ(a.Chan()->StartPlayingFileLocally(toneFile.c_str(), false, kFileFormatWavFile, 0, 1.0f, 0, nullptr), 0);
  EXPECT_TRUE(a.Chan()->IsPlayingFileLocally());
}

// Scaling needs a running player: all three calls fail with VE_INVALID_OPERATION without one. With
// a player, a factor of 2.5 is out of range and gives VE_BAD_ARGUMENT, whereas 0 is accepted and
// mutes the file.
TEST_F(ChannelFilesTest, ScalingAPlayingFile) {
  EXPECT_EQ(a.Chan()->ScaleLocalFilePlayout(0.5f), -1);
  EXPECT_EQ(LastError(a), VE_INVALID_OPERATION);
  EXPECT_EQ(a.Chan()->ScaleFileAsMicrophonePlayout(0.5f), -1);
  EXPECT_EQ(LastError(a), VE_INVALID_OPERATION);
  EXPECT_EQ(Transmit(a)->ScaleFileAsMicrophonePlayout(0.5f), -1);
  EXPECT_EQ(LastError(a), VE_INVALID_OPERATION);
  ASSERT_EQ(a.base->StartPlayout(a.channel), 0);
  ASSERT_EQ(a.Chan()->StartPlayingFileLocally(toneFile.c_str(), true, kFileFormatWavFile, 0, 1.0f, 0, nullptr), 0);
  EXPECT_EQ(a.Chan()->ScaleLocalFilePlayout(2.5f), -1);
  EXPECT_EQ(LastError(a), VE_BAD_ARGUMENT);
  ASSERT_EQ(a.Chan()->ScaleLocalFilePlayout(0.0f), 0);
  AudioFrame frame;
  frame.sampleRateHz = 8000;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(a.Chan()->GetAudioFrame(a.channel, frame), 0);
  // The frame is reused, so only the fifth one is measured. Its 80 samples hold ten whole cycles
  // of 1000 Hz, enough for the tone to show if the scale had not been applied.
  EXPECT_LT(GoertzelAmplitude(frame.data, 80, 8000, 1000), 50);
}

// Every failed start leaves no player or recorder and reports why.
TEST_F(ChannelFilesTest, FailedStartsLeaveNothing) {
  Channel* ch = a.Chan();
  // A format the player does not accept gives VE_INVALID_ARGUMENT; a missing file of a good
  // format, next, gives VE_BAD_FILE.
  EXPECT_EQ(ch->StartPlayingFileLocally(toneFile.c_str(), false, 5, 0, 1.0f, 0, nullptr), -1);
  EXPECT_EQ(LastError(a), VE_INVALID_ARGUMENT);
  EXPECT_EQ(ch->StartPlayingFileLocally(Path("missing.wav").c_str(), false, kFileFormatWavFile, 0, 1.0f, 0, nullptr),
            -1);
  EXPECT_EQ(LastError(a), VE_BAD_FILE);
  EXPECT_FALSE(ch->IsPlayingFileLocally());
  int32_t position = 0;
  EXPECT_EQ(ch->GetLocalPlayoutPosition(position), -1);
  EXPECT_EQ(LastError(a), VE_INVALID_OPERATION);
  // The cast selects the overload that takes a stream rather than a file name.
  EXPECT_EQ(ch->StartPlayingFileAsMicrophone(static_cast<InStream*>(nullptr), kFileFormatWavFile, 0, 1.0f, 0,
                                             nullptr),
            -1);
  EXPECT_EQ(LastError(a), VE_BAD_FILE);
  // A hundred equal bytes carry no RIFF header, so the stream is readable but is not a WAV file.
  MemoryInStream junk(std::vector<uint8_t>(100, 0x11));
  EXPECT_EQ(ch->StartPlayingFileAsMicrophone(&junk, kFileFormatWavFile, 0, 1.0f, 0, nullptr), -1);
  EXPECT_FALSE(ch->IsPlayingFileAsMicrophone());
  // Stopping a microphone file that is not playing succeeds with 0 and only leaves a warning in
  // LastError.
  EXPECT_EQ(ch->StopPlayingFileAsMicrophone(), 0);
  EXPECT_EQ(LastError(a), VE_INVALID_OPERATION);

  const CodecInst threeChannels = Codec(100, "L16", 16000, 320, 3, 768000);
  EXPECT_EQ(ch->StartRecordingPlayout(Path("out.wav").c_str(), &threeChannels), -1);
  EXPECT_EQ(LastError(a), VE_BAD_ARGUMENT);
  EXPECT_EQ(ch->StartRecordingPlayout(Path("no/folder/out.pcm").c_str(), nullptr), -1);
  EXPECT_EQ(LastError(a), VE_BAD_FILE);
  EXPECT_FALSE(ch->IsRecordingPlayout());
  // Stopping a playout recording that never started is an error, both here and on the output mixer
  // below, while the microphone's stop returns 0 in the same situation.
  EXPECT_EQ(ch->StopRecordingPlayout(), -1);
  const CodecInst ilbc = Codec(102, "iLBC", 8000, 240, 1, 13300);
  EXPECT_EQ(Transmit(a)->StartRecordingMicrophone(Path("mic.lbc").c_str(), &ilbc), -1);
  EXPECT_EQ(LastError(a), VE_BAD_FILE);
  EXPECT_FALSE(Transmit(a)->IsRecordingMic());
  EXPECT_EQ(Transmit(a)->StopRecordingMicrophone(), 0);
  EXPECT_EQ(Output(a)->StopRecordingPlayout(), -1);
  EXPECT_FALSE(Output(a)->IsRecordingPlayout());
}

// A two-channel codec records the playout to a file, not to a stream.
TEST_F(ChannelFilesTest, StereoPlayoutRecordingToFileOnly) {
  const CodecInst stereo = Codec(100, "L16", 16000, 320, 2, 512000);
  MemoryOutStream stream;
  // The channel and the output mixer each refuse the two-channel stream on their own, so both are
  // checked.
  EXPECT_EQ(a.Chan()->StartRecordingPlayout(&stream, &stereo), -1);
  EXPECT_EQ(LastError(a), VE_BAD_ARGUMENT);
  EXPECT_EQ(Output(a)->StartRecordingPlayout(&stream, &stereo), -1);
  EXPECT_EQ(LastError(a), VE_BAD_ARGUMENT);

  const std::string file = Path("playout.wav");
  ASSERT_EQ(a.Chan()->StartRecordingPlayout(file.c_str(), &stereo), 0);
  EXPECT_TRUE(a.Chan()->IsRecordingPlayout());
  // A second start keeps the first recording.
  EXPECT_EQ(a.Chan()->StartRecordingPlayout(Path("other.wav").c_str(), &stereo), 0);
  a.device->SetCaptureSine(600, 6000);
  b.device->SetCaptureSine(600, 6000);
  a.StartAll();
  b.StartAll();
  Run(100);
  ASSERT_EQ(a.Chan()->StopRecordingPlayout(), 0);
  EXPECT_FALSE(a.Chan()->IsRecordingPlayout());
  const std::vector<uint8_t> bytes = ReadAll(file);
  ASSERT_GT(bytes.size(), 44u);
  // Offset 22 of a WAV header holds the channel count in little-endian order; reading its low byte
  // alone is enough for a count of 2.
  EXPECT_EQ(Be(bytes, 22, 1), 2u);
  const std::vector<int16_t> data = Samples(bytes, 44);
  // Each 10 ms step records 160 samples for each of two channels, 320 values, and the 44 header
  // bytes are not counted.
  EXPECT_EQ(data.size(), 100u * 320);
  std::vector<int16_t> left;
  // Half of the 32000 values is 16000, an even index, so the walk begins on a left sample and a
  // step of two stays on that channel. It covers the second half of the recording.
  for (size_t i = data.size() / 2; i + 1 < data.size(); i += 2) left.push_back(data[i]);
  EXPECT_GT(GoertzelAmplitude(left.data(), left.size(), 16000, 600), 2000);
  // The second start returned 0 without opening its file, so the return value alone does not show
  // which file is being written.
  EXPECT_FALSE(std::filesystem::exists(Path("other.wav")));
}

// Without a codec the microphone is recorded as raw 16 kHz linear PCM.
TEST_F(ChannelFilesTest, MicrophoneRecordedAsRawPcm) {
  const std::string file = Path("mic.pcm");
  ASSERT_EQ(Transmit(a)->StartRecordingMicrophone(file.c_str(), nullptr), 0);
  EXPECT_TRUE(Transmit(a)->IsRecordingMic());
  a.device->SetCaptureSine(400, 6000);
  a.StartAll();
  Run(100);
  ASSERT_EQ(Transmit(a)->StopRecordingMicrophone(), 0);
  const std::vector<int16_t> data = Samples(ReadAll(file));
  // Raw PCM has no header, so the whole file is samples: 160 for each of the 100 steps. The rate
  // is 16 kHz even though no codec was given.
  EXPECT_EQ(data.size(), 100u * 160);
  EXPECT_GT(GoertzelAmplitude(data.data() + 1600, data.size() - 1600, 16000, 400), 4000);
}

// The mixed playout recorded with the local tone of a DTMF key in it.
TEST_F(ChannelFilesTest, MixedPlayoutRecorded) {
  const std::string file = Path("mix.wav");
  const CodecInst pcmu = Codec(0, "PCMU", 8000, 160, 1, 64000);
  ASSERT_EQ(Output(a)->StartRecordingPlayout(file.c_str(), &pcmu), 0);
  // Starting again while recording returns 0, as it does on a channel.
  EXPECT_EQ(Output(a)->StartRecordingPlayout(file.c_str(), &pcmu), 0);
  b.device->SetCaptureSine(900, 6000);
  a.StartAll();
  b.StartAll();
  Run(150);
  ASSERT_EQ(Output(a)->StopRecordingPlayout(), 0);
  const std::vector<uint8_t> bytes = ReadAll(file);
  ASSERT_GT(bytes.size(), 8000u);
  std::vector<int16_t> decoded;
  // u-law stores one byte a sample, so the last 8000 bytes are the last second, and counting from
  // the end avoids parsing the WAV header.
  for (size_t i = bytes.size() - 8000; i < bytes.size(); ++i) decoded.push_back(MuLawDecode(bytes[i]));
  EXPECT_GT(GoertzelAmplitude(decoded.data(), decoded.size(), 8000, 900), 3000);
}

TEST_F(ChannelFilesTest, DumpDirectionsAreChecked) {
  const std::string file = Path("in.rtp");
  // The cast makes a direction that is neither incoming nor outgoing, which must be refused before
  // any dump becomes active.
  EXPECT_EQ(a.rtp->StartRTPDump(a.channel, file.c_str(), static_cast<RTPDirections>(2)), -1);
  EXPECT_EQ(LastError(a), VE_INVALID_ARGUMENT);
  EXPECT_EQ(a.rtp->RTPDumpIsActive(a.channel, kRtpIncoming), 0);
  ASSERT_EQ(a.rtp->StartRTPDump(a.channel, file.c_str(), kRtpIncoming), 0);
  EXPECT_EQ(a.rtp->RTPDumpIsActive(a.channel, kRtpIncoming), 1);
  EXPECT_EQ(a.rtp->RTPDumpIsActive(a.channel, kRtpOutgoing), 0);
  // The two directions are independent: this failed start for outgoing leaves the incoming dump
  // running, and stopping the outgoing one, which never began, still returns 0.
  EXPECT_EQ(a.rtp->StartRTPDump(a.channel, Path("no/folder/x.rtp").c_str(), kRtpOutgoing), -1);
  EXPECT_EQ(LastError(a), VE_BAD_FILE);
  EXPECT_EQ(a.rtp->StopRTPDump(a.channel, kRtpOutgoing), 0);
  EXPECT_EQ(a.rtp->StopRTPDump(a.channel, kRtpIncoming), 0);
  EXPECT_EQ(a.rtp->RTPDumpIsActive(a.channel, kRtpIncoming), 0);
  EXPECT_EQ(a.rtp->StartRTPDump(99, file.c_str(), kRtpIncoming), -1);
}

// Both dumps of a call hold every packet, each record whole.
TEST_F(ChannelFilesTest, DumpsOfBothDirections) {
  const std::string in = Path("in.rtp"), out = Path("out.rtp");
  // Both dumps start before any audio and stop only after the last step, so each can be compared
  // with the wire's full log from the first packet.
  ASSERT_EQ(a.rtp->StartRTPDump(a.channel, in.c_str(), kRtpIncoming), 0);
  ASSERT_EQ(a.rtp->StartRTPDump(a.channel, out.c_str(), kRtpOutgoing), 0);
  a.StartAll();
  b.StartAll();
  Run(100);
  ASSERT_EQ(a.rtp->StopRTPDump(a.channel, kRtpIncoming), 0);
  ASSERT_EQ(a.rtp->StopRTPDump(a.channel, kRtpOutgoing), 0);
  // What A sent, and what B sent and A received, in order.
  for (const auto& [dumpFile, wire] : {std::pair<std::string, QueueTransport*>{out, &a.wire}, {in, &b.wire}}) {
    SCOPED_TRACE(dumpFile);
    const std::vector<DumpRecord> records = DumpRecords(ReadAll(dumpFile));
    const std::vector<QueueTransport::Packet> log = wire->Log();
    ASSERT_GE(log.size(), 50u);
    // An ASSERT, because the loop indexes the log by record number and would run past its end if
    // the counts differed.
    ASSERT_EQ(records.size(), log.size());
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].packet, log[i].bytes) << i;
      // The rtpdump format marks RTCP with a packet length of 0, so the length field also tells
      // the two kinds of packet apart.
      EXPECT_EQ(records[i].packetLength, log[i].rtcp ? 0u : log[i].bytes.size()) << i;
      if (i > 0) {
        EXPECT_GE(records[i].offsetMs, records[i - 1].offsetMs) << i;
      }
    }
    // The 100 steps cover 1000 ms, so the last packet must be stamped near the end; offsets stuck
    // at 0 would pass the order check above but not this one.
    EXPECT_GE(records.back().offsetMs, 900u);
  }
}

}  // namespace
}  // namespace vox::testing
