// Engine files beside sox, soxi, ffprobe, xxd and a python3 rtpdump reader:
// files that sox makes play right, recordings read right in the tools, and
// the packet dumps of a call parse record by record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "engine/voice/file_player.h"
#include "engine/voice/file_recorder.h"
#include "engine/voice/file_test_util.h"
#include "engine/voice/transmit_mixer.h"
#include "testing/needs.h"
#include "testing/paths.h"
#include "testing/tone_measure.h"
#include "tests/engine/voice/voice_call_fixture.h"

namespace vox::testing {
namespace {

using namespace file_testing;
using qorhs::testing::GoertzelAmplitude;

// Runs a command, bounded in time; its output (both streams) in *output.
bool RunTool(const std::string& command, std::string* output = nullptr) {
  const std::string log = Path("command.txt");
  const int rc = std::system(("timeout 60 " + command + " >" + log + " 2>&1").c_str());
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  if (output) *output = text.str();
  EXPECT_EQ(0, rc) << command << "\n" << text.str();
  return rc == 0;
}

std::string ToolOutput(const std::string& command) {
  std::string out;
  RunTool(command, &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

struct PlayerDeleter {
  void operator()(FilePlayer* p) const { FilePlayer::DestroyFilePlayer(p); }
};
struct RecorderDeleter {
  void operator()(FileRecorder* r) const { FileRecorder::DestroyFileRecorder(r); }
};

class VoiceFilesPeer : public ::testing::Test {
 protected:
  void SetUp() override { QORHS_NEED_PROGRAMS("sox", "soxi", "ffprobe"); }
};

// One second of a 1000 Hz tone made by sox in each format plays at 16 kHz
// as 100 blocks of 160 samples that carry the tone.
TEST_F(VoiceFilesPeer, FilesMadeBySoxPlay) {
  const struct {
    const char* name;
    const char* soxOptions;
    int32_t format;
    bool linear;
  } cases[] = {
      {"l16.wav", "-r 16000 -b 16 -e signed -c 1", kFileFormatWavFile, true},
      {"l16_8k.wav", "-r 8000 -b 16 -e signed -c 1", kFileFormatWavFile, true},
      {"pcmu.wav", "-r 8000 -e u-law -c 1", kFileFormatWavFile, false},
      {"pcma.wav", "-r 8000 -e a-law -c 1", kFileFormatWavFile, false},
      {"raw16k.pcm", "-r 16000 -b 16 -e signed -c 1 -t raw", kFileFormatPcm16kHzFile, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = Path(c.name);
    ASSERT_TRUE(RunTool("sox -n " + std::string(c.soxOptions) + " " + file + " synth 1 sine 1000 vol 0.4"));
    std::unique_ptr<FilePlayer, PlayerDeleter> player(FilePlayer::CreateFilePlayer(1, c.format));
    ASSERT_EQ(player->StartPlayingFile(file.c_str(), false, 0, 1.0f, 0, 0, nullptr), 0);
    std::vector<int16_t> all;
    int16_t out[FilePlayer::kMaxOutSamples];
    for (int call = 0; call < 100; ++call) {
      uint32_t length = 0;
      ASSERT_EQ(player->Get10msAudioFromFile(out, length, 16000), 0) << call;
      ASSERT_EQ(length, 160u) << call;
      all.insert(all.end(), out, out + length);
    }
    if (c.linear) {
      // The end: no more samples.
      uint32_t length = 99;
      ASSERT_EQ(player->Get10msAudioFromFile(out, length, 16000), 0);
      EXPECT_EQ(length, 0u);
    }
    const std::vector<int16_t> middle(all.begin() + 4000, all.begin() + 12000);
    EXPECT_EQ(qorhs::testing::StrongestFrequency(middle, 16000, 300, 3000), 1000);
    EXPECT_GT(GoertzelAmplitude(middle.data(), middle.size(), 16000, 1000), 10000);
  }
}

// Recordings in L16, u-law and A-law WAV read with the right rate, channel
// count and length in soxi and ffprobe, and sox decodes them back to the
// frames that were recorded.
TEST_F(VoiceFilesPeer, RecordedWavsReadInTools) {
  const struct {
    const char* name;
    CodecInst codec;
    const char* ffprobeCodec;
    int tolerance;
  } cases[] = {
      {"rec_l16.wav", Codec(100, "L16", 8000, 160, 1, 128000), "pcm_s16le", 0},
      {"rec_pcmu.wav", Codec(0, "PCMU", 8000, 160, 1, 64000), "pcm_mulaw", 300},
      {"rec_pcma.wav", Codec(8, "PCMA", 8000, 160, 1, 64000), "pcm_alaw", 300},
  };
  const std::vector<int16_t> tone = Tone(700, 8000, 16000, 9000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = Path(c.name);
    {
      std::unique_ptr<FileRecorder, RecorderDeleter> recorder(FileRecorder::CreateFileRecorder(1, kFileFormatWavFile));
      ASSERT_EQ(recorder->StartRecordingAudioFile(file.c_str(), c.codec, 0), 0);
      for (size_t at = 0; at < tone.size(); at += 80) {
        AudioFrame frame;
        frame.UpdateFrame(0, 0, tone.data() + at, 80, 8000, 0, 2, 1);
        ASSERT_EQ(recorder->RecordAudioToFile(frame), 0);
      }
      ASSERT_EQ(recorder->StopRecording(), 0);
    }
    EXPECT_EQ(ToolOutput("soxi -r " + file), "8000");
    EXPECT_EQ(ToolOutput("soxi -c " + file), "1");
    EXPECT_EQ(ToolOutput("soxi -s " + file), "16000");
    EXPECT_EQ(ToolOutput("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,duration -of "
                         "default=noprint_wrappers=1 " +
                         file),
              "codec_name=" + std::string(c.ffprobeCodec) + "\nsample_rate=8000\nchannels=1\nduration=2.000000");
    const std::string raw = Path("decoded.raw");
    ASSERT_TRUE(RunTool("sox " + file + " -t raw -e signed -b 16 " + raw));
    const std::vector<int16_t> decoded = file_testing::Samples(file_testing::ReadAll(raw));
    ASSERT_EQ(decoded.size(), tone.size());
    for (size_t i = 0; i < tone.size(); ++i) ASSERT_NEAR(decoded[i], tone[i], c.tolerance) << i;
  }
}

class VoiceCallFilesPeer : public VoiceCallTest {
 protected:
  void SetUp() override {
    QORHS_NEED_PROGRAMS("sox", "soxi", "xxd", "python3");
    VoiceCallTest::SetUp();
  }
};

// Both dumps of a call through the RTP/RTCP interface: xxd shows the file
// start, the python3 reader parses every record with rising offsets.
TEST_F(VoiceCallFilesPeer, CallDumpsParse) {
  const std::string in = Path("in.rtp"), out = Path("out.rtp");
  ASSERT_EQ(a.rtp->StartRTPDump(a.channel, in.c_str(), kRtpIncoming), 0);
  ASSERT_EQ(a.rtp->StartRTPDump(a.channel, out.c_str(), kRtpOutgoing), 0);
  a.device->SetCaptureSine(500, 6000);
  b.device->SetCaptureSine(800, 6000);
  a.StartAll();
  b.StartAll();
  Run(200);
  ASSERT_EQ(a.rtp->StopRTPDump(a.channel, kRtpIncoming), 0);
  ASSERT_EQ(a.rtp->StopRTPDump(a.channel, kRtpOutgoing), 0);
  EXPECT_EQ(ToolOutput("xxd -l 30 -p -c 30 " + out), "2321727470706c6179312e30200a" + std::string(32, '0'));
  const std::string reader = std::string(QORHS_SOURCE_DIR) + "/tests/engine/voice/rtpdump_reader.py";
  for (const auto& [file, wire] : {std::pair<std::string, QueueTransport*>{out, &a.wire}, {in, &b.wire}}) {
    SCOPED_TRACE(file);
    std::string report;
    ASSERT_TRUE(RunTool("/usr/bin/python3 " + reader + " " + file, &report));
    const std::vector<QueueTransport::Packet> log = wire->Log();
    EXPECT_NE(report.find("records " + std::to_string(log.size()) + "\n"), std::string::npos) << report;
    EXPECT_GE(log.size(), 100u);
    // The last record lies about two seconds after the start.
    std::istringstream lines(report);
    std::string kind, last;
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("rtp ", 0) == 0) last = line;
    std::istringstream fields(last);
    size_t length = 0;
    uint32_t offset = 0;
    fields >> kind >> length >> offset;
    EXPECT_GE(offset, 1900u) << last;
    EXPECT_LE(offset, 2000u) << last;
  }
}

// The microphone recorded without a codec is raw 16 kHz PCM: sox reads one
// second of the captured tone from it.
TEST_F(VoiceCallFilesPeer, MicrophoneRawPcmInSox) {
  const std::string file = Path("mic.pcm");
  TransmitMixer* transmit = static_cast<VoiceEngineImpl*>(a.engine)->transmit_mixer();
  ASSERT_EQ(transmit->StartRecordingMicrophone(file.c_str(), nullptr), 0);
  a.device->SetCaptureSine(400, 6000);
  a.StartAll();
  Run(100);
  ASSERT_EQ(transmit->StopRecordingMicrophone(), 0);
  std::string stat;
  RunTool("sox -t raw -r 16000 -e signed -b 16 -c 1 " + file + " -n stat", &stat);
  EXPECT_NE(stat.find("Length (seconds):      1.000000"), std::string::npos) << stat;
  const std::string wav = Path("mic.wav");
  ASSERT_TRUE(RunTool("sox -t raw -r 16000 -e signed -b 16 -c 1 " + file + " " + wav));
  EXPECT_NEAR(qorhs::testing::StrongestFrequency(file_testing::Samples(file_testing::ReadAll(wav), 44), 16000, 200, 2000), 400, 2);
}

// The playout recorded with a two-channel codec: a stereo WAV in soxi.
TEST_F(VoiceCallFilesPeer, StereoPlayoutRecordingInSoxi) {
  const std::string file = Path("playout.wav");
  const CodecInst stereo = Codec(100, "L16", 16000, 320, 2, 512000);
  ASSERT_EQ(a.Chan()->StartRecordingPlayout(file.c_str(), &stereo), 0);
  b.device->SetCaptureSine(600, 6000);
  a.StartAll();
  b.StartAll();
  Run(100);
  ASSERT_EQ(a.Chan()->StopRecordingPlayout(), 0);
  EXPECT_EQ(ToolOutput("soxi -c " + file), "2");
  EXPECT_EQ(ToolOutput("soxi -r " + file), "16000");
  EXPECT_EQ(ToolOutput("soxi -s " + file), "16000");
}

}  // namespace
}  // namespace vox::testing
