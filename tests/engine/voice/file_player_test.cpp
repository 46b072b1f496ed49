// The engine's file player: 10 ms blocks of a file at the rate asked for,
// its rate choice, level scaling, encoded files and refused formats.
#include "engine/voice/file_player.h"

#include <gtest/gtest.h>

#include <memory>

#include "engine/voice/file_test_util.h"
#include "engine/voice/trace_capture.h"
#include "testing/tone_measure.h"

namespace vox {
namespace {

using namespace file_testing;

// Hands a player back through DestroyFilePlayer, the counterpart of the factory call, so a test
// that leaves early on a failed ASSERT still releases its player. unique_ptr skips the deleter
// when it holds null.
struct PlayerDeleter {
  void operator()(FilePlayer* p) const { FilePlayer::DestroyFilePlayer(p); }
};
using PlayerPtr = std::unique_ptr<FilePlayer, PlayerDeleter>;

// A null from the factory becomes an empty PlayerPtr, which is why several tests assert the
// pointer before they use it.
PlayerPtr MakePlayer(int32_t format) { return PlayerPtr(FilePlayer::CreateFilePlayer(7, format)); }

TEST(FilePlayerTest, ReadingBeforeStartFails) {
  PlayerPtr player = MakePlayer(kFileFormatWavFile);
  ASSERT_TRUE(player);
  int16_t out[FilePlayer::kMaxOutSamples];
  uint32_t length = 99;
  EXPECT_EQ(player->Get10msAudioFromFile(out, length, 16000), -1);
  EXPECT_EQ(player->Frequency(), -1);
  EXPECT_FALSE(player->IsPlayingFile());
}

// One second of 16 kHz L16 read at three rates: 10 ms per call, 100 calls,
// then the end; at the file's own rate the samples come out unchanged.
TEST(FilePlayerTest, OneSecondWavAtEachRate) {
  // Neighbouring ramp values differ (-10000, -9963, -9926, ...), so a dropped, repeated or shifted
  // sample shows up in the comparison below.
  const std::vector<int16_t> samples = Ramp(16000);
  const std::string file = Path("ramp16k.wav");
  WriteL16Wav(file, 16000, samples);
  for (uint32_t rate : {8000u, 16000u, 32000u}) {
    SCOPED_TRACE(rate);
    PlayerPtr player = MakePlayer(kFileFormatWavFile);
    ASSERT_TRUE(player);
    ASSERT_EQ(player->StartPlayingFile(file.c_str(), false, 0, 1.0f, 0, 0, nullptr), 0);
    EXPECT_EQ(player->Frequency(), 16000);
    std::vector<int16_t> all;
    int16_t out[FilePlayer::kMaxOutSamples];
    int calls = 0;
    // The end of the file is a successful call with length 0, not an error, so the return value is
    // asserted first and the length then ends the loop. The break skips the increment: calls
    // counts full blocks only, 16000 / 160 = 100 at the file's own rate.
    for (;; ++calls) {
      uint32_t length = 0;
      ASSERT_EQ(player->Get10msAudioFromFile(out, length, rate), 0) << "call " << calls;
      if (length == 0) break;
      ASSERT_EQ(length, rate / 100) << "call " << calls;
      all.insert(all.end(), out, out + length);
      // Twice the expected count; it keeps the loop finite if the end is never reported.
      ASSERT_LT(calls, 200);
    }
    EXPECT_EQ(calls, 100);
    // Only this rate equals the file's own, so only here can the output be compared sample by
    // sample.
    if (rate == 16000) {
      EXPECT_EQ(all, samples);
    }
  }
}

TEST(FilePlayerTest, FrequencyOfFileRates) {
  // The player reports 8000, 16000 or 32000 for the rates listed. 11025 and 22050 go up to the
  // next of these, while 44100 and 48000 come down to 32000.
  const struct {
    uint32_t fileRate;
    int32_t frequency;
  } cases[] = {{8000, 8000}, {16000, 16000}, {32000, 32000}, {11025, 16000},
               {22050, 32000}, {44100, 32000}, {48000, 32000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fileRate);
    const std::string file = Path("rate.wav");
    // A tenth of a second, for example 1102 samples at 11025 Hz, is more than the single 10 ms
    // block read below.
    WriteL16Wav(file, c.fileRate, Tone(440, static_cast<int>(c.fileRate), c.fileRate / 10));
    PlayerPtr player = MakePlayer(kFileFormatWavFile);
    ASSERT_EQ(player->StartPlayingFile(file.c_str(), false, 0, 1.0f, 0, 0, nullptr), 0);
    EXPECT_EQ(player->Frequency(), c.frequency);
    // The file plays at the rate it reports.
    int16_t out[FilePlayer::kMaxOutSamples];
    uint32_t length = 0;
    ASSERT_EQ(player->Get10msAudioFromFile(out, length, static_cast<uint32_t>(c.frequency)), 0);
    EXPECT_EQ(length, static_cast<uint32_t>(c.frequency / 100));
  }
}

TEST(FilePlayerTest, ScalingLimitsSilencesAndSaturates) {
  std::vector<int16_t> samples(1600);
  // Even positions hold -1000 and odd ones 20000, so out[0] and out[1] show one value that fits
  // when doubled and one that does not.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = i % 2 ? int16_t{20000} : int16_t{-1000};
  const std::string file = Path("levels.wav");
  WriteL16Wav(file, 16000, samples);
  PlayerPtr player = MakePlayer(kFileFormatWavFile);
  ASSERT_EQ(player->StartPlayingFile(file.c_str(), true, 0, 1.0f, 0, 0, nullptr), 0);
  int16_t out[FilePlayer::kMaxOutSamples];
  uint32_t length = 0;

  // The order matters: 2.0 is accepted, then two factors just outside the range are refused, and
  // the block read afterwards shows that the refusals left 2.0 in force.
  ASSERT_EQ(player->SetAudioScaling(2.0f), 0);
  EXPECT_EQ(player->SetAudioScaling(2.5f), -1);
  EXPECT_EQ(player->SetAudioScaling(-0.1f), -1);
  ASSERT_EQ(player->Get10msAudioFromFile(out, length, 16000), 0);
  ASSERT_EQ(length, 160u);
  // 2.0 kept: 20000 saturates at the top instead of wrapping, -1000 doubles.
  EXPECT_EQ(out[1], 32767);
  EXPECT_EQ(out[0], -2000);

  ASSERT_EQ(player->SetAudioScaling(0.0f), 0);
  ASSERT_EQ(player->Get10msAudioFromFile(out, length, 16000), 0);
  for (uint32_t i = 0; i < length; ++i) ASSERT_EQ(out[i], 0) << i;

  // A start with a factor out of range keeps the one set before.
  PlayerPtr second = MakePlayer(kFileFormatWavFile);
  ASSERT_EQ(second->SetAudioScaling(0.5f), 0);
  // The start succeeds although 3.0 is refused. 20000 * 0.5 = 10000 proves that the earlier factor
  // survived; the default of the other tests, 1.0, would give 20000.
  ASSERT_EQ(second->StartPlayingFile(file.c_str(), false, 0, 3.0f, 0, 0, nullptr), 0);
  ASSERT_EQ(second->Get10msAudioFromFile(out, length, 16000), 0);
  EXPECT_EQ(out[1], 10000);
}

// u-law packets of 240 samples: one read of the stream every third call,
// and the decoded audio carries the file's tone.
TEST(FilePlayerTest, PreEncodedPacketEveryThirdCall) {
  const std::vector<int16_t> tone = Tone(1000, 8000, 8000);
  // The player reads from this stream during later calls, so it must outlive the player. Declared
  // first, it is destroyed last.
  MemoryInStream stream(PreEncodedMuLaw(tone, 240));
  PlayerPtr player = MakePlayer(kFileFormatPreencodedFile);
  // The packet size matches the 240 samples written per packet: 30 ms at 8 kHz, or three blocks of
  // 80.
  const CodecInst pcmu = Codec(0, "PCMU", 8000, 240, 1, 64000);
  ASSERT_EQ(player->StartPlayingFile(stream, 0, 1.0f, 0, 0, &pcmu), 0);
  EXPECT_EQ(player->Frequency(), 8000);
  int16_t out[FilePlayer::kMaxOutSamples];
  std::vector<int16_t> decoded;
  std::vector<int> readCalls;
  // Sixty calls take 4800 samples, or 20 packets. The file holds 33 whole packets (7920 samples),
  // so the end is not reached.
  for (int call = 1; call <= 60; ++call) {
    // Taken anew before each call, so reads made during the start are not counted and each read is
    // tied to the call that caused it.
    const int before = stream.reads_;
    uint32_t length = 0;
    ASSERT_EQ(player->Get10msAudioFromFile(out, length, 8000), 0) << call;
    ASSERT_EQ(length, 80u);
    if (stream.reads_ != before) readCalls.push_back(call);
    decoded.insert(decoded.end(), out, out + length);
  }
  ASSERT_EQ(readCalls.size(), 20u);
  // Reads fall in calls 3, 6, ... 60: the first two calls of each group of three leave the stream
  // alone.
  for (size_t i = 0; i < readCalls.size(); ++i) EXPECT_EQ(readCalls[i], static_cast<int>(3 * (i + 1))) << i;
  // u-law is lossy, so the tone is checked by its frequency instead of sample by sample, over the
  // last 200 ms of output.
  const std::vector<int16_t> tail(decoded.end() - 1600, decoded.end());
  EXPECT_EQ(qorhs::testing::StrongestFrequency(tail, 8000, 300, 3000), 1000);
}

// Raw files carry no header, so the format alone tells the player the rate. Each file holds 200
// ms.
TEST(FilePlayerTest, RawPcmFormatsUseTheirRate) {
  const struct {
    int32_t format;
    int rate;
  } cases[] = {{kFileFormatPcm8kHzFile, 8000}, {kFileFormatPcm16kHzFile, 16000}, {kFileFormatPcm32kHzFile, 32000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    const std::string file = Path("raw.pcm");
    WriteAll(file, Bytes(Tone(500, c.rate, static_cast<size_t>(c.rate) / 5)));
    PlayerPtr player = MakePlayer(c.format);
    ASSERT_EQ(player->StartPlayingFile(file.c_str(), false, 0, 1.0f, 0, 0, nullptr), 0);
    EXPECT_EQ(player->Frequency(), c.rate);
    std::vector<int16_t> all;
    int16_t out[FilePlayer::kMaxOutSamples];
    uint32_t length = 0;
    // Each file is read at 16 kHz whatever its own rate, so 200 ms gives 20 blocks of 160, or 3200
    // samples. The final pass has length 0 and appends nothing; the size bound stops a player that
    // never ends.
    do {
      ASSERT_EQ(player->Get10msAudioFromFile(out, length, 16000), 0);
      all.insert(all.end(), out, out + length);
    } while (length > 0 && all.size() < 10000);
    EXPECT_EQ(all.size(), 3200u);
    EXPECT_EQ(qorhs::testing::StrongestFrequency(all, 16000, 200, 2000), 500);
  }
}

// iLBC has no codec here: the start fails and leaves nothing playing.
TEST(FilePlayerTest, CompressedFileFailsAtStart) {
  std::vector<uint8_t> bytes;
  const char header[] = "#!iLBC30\n";
  // The array's terminating zero is left out, since it is not part of the file's header.
  bytes.insert(bytes.end(), header, header + sizeof(header) - 1);
  bytes.resize(bytes.size() + 50 * 10, 0x55);
  const std::string file = Path("speech.lbc");
  WriteAll(file, bytes);
  // Must exist before the start, whose message it captures. That message shows that the codec was
  // refused, not that the file was unreadable.
  testing::ScopedTraceCapture trace;
  PlayerPtr player = MakePlayer(kFileFormatCompressedFile);
  ASSERT_TRUE(player);
  EXPECT_EQ(player->StartPlayingFile(file.c_str(), false, 0, 1.0f, 0, 0, nullptr), -1);
  EXPECT_EQ(trace.Count("FilePlayerImpl::StartPlayingFile() codec ilbc not supported"), 1);
  EXPECT_FALSE(player->IsPlayingFile());
  EXPECT_EQ(player->Frequency(), -1);
  int16_t out[FilePlayer::kMaxOutSamples];
  uint32_t length = 0;
  EXPECT_EQ(player->Get10msAudioFromFile(out, length, 8000), -1);
}

// One player goes through two failed starts in a row, a file that does not exist and one without a
// RIFF header.
TEST(FilePlayerTest, StartFailuresLeaveItStopped) {
  PlayerPtr player = MakePlayer(kFileFormatWavFile);
  EXPECT_EQ(player->StartPlayingFile(Path("missing.wav").c_str(), false, 0, 1.0f, 0, 0, nullptr), -1);
  EXPECT_EQ(player->Frequency(), -1);
  const std::string text = Path("text.wav");
  WriteAll(text, {'n', 'o', 't', ' ', 'a', ' ', 'w', 'a', 'v'});
  EXPECT_EQ(player->StartPlayingFile(text.c_str(), false, 0, 1.0f, 0, 0, nullptr), -1);
  PlayerPtr preencoded = MakePlayer(kFileFormatPreencodedFile);
  // The first byte is the codec id. PreEncodedMuLaw writes 7 for u-law, so 8 does not match the
  // PCMU codec passed to the start.
  MemoryInStream wrongId(std::vector<uint8_t>{8, 0, 0});
  const CodecInst pcmu = Codec(0, "PCMU", 8000, 160, 1, 64000);
  EXPECT_EQ(preencoded->StartPlayingFile(wrongId, 0, 1.0f, 0, 0, &pcmu), -1);
  EXPECT_FALSE(preencoded->IsPlayingFile());
}

TEST(FilePlayerTest, FactoryFormats) {
  for (int32_t format : {0, 5, 6, 10, -1}) {
    EXPECT_EQ(FilePlayer::CreateFilePlayer(1, format), nullptr) << format;
  }
  // 3: the video file player.
  for (int32_t format : {1, 2, 3, 4, 7, 8, 9}) {
    FilePlayer* player = FilePlayer::CreateFilePlayer(1, format);
    // EXPECT lets the loop go on to the other formats after a failure; the destroy call that
    // follows also takes null, as the last line of the test checks.
    EXPECT_NE(player, nullptr) << format;
    FilePlayer::DestroyFilePlayer(player);
  }
  FilePlayer::DestroyFilePlayer(nullptr);
}

TEST(FilePlayerTest, StopPositionEndsThePlay) {
  const std::string file = Path("long.wav");
  WriteL16Wav(file, 8000, Tone(300, 8000, 8000));
  PlayerPtr player = MakePlayer(kFileFormatWavFile);
  // Play runs from 100 ms to 300 ms of a one-second file: 200 ms, so 20 blocks instead of 100.
  ASSERT_EQ(player->StartPlayingFile(file.c_str(), false, 100, 1.0f, 0, 300, nullptr), 0);
  int16_t out[FilePlayer::kMaxOutSamples];
  int blocks = 0;
  // The length starts at 1 only to enter the loop. The block that reports length 0 is not counted.
  for (uint32_t length = 1; length > 0 && blocks < 100;) {
    ASSERT_EQ(player->Get10msAudioFromFile(out, length, 8000), 0);
    if (length > 0) ++blocks;
  }
  EXPECT_EQ(blocks, 20);
  // The media file has stopped itself; the stop still clears the codec.
  EXPECT_FALSE(player->IsPlayingFile());
  player->StopPlayingFile();
  EXPECT_EQ(player->Frequency(), -1);
}

}  // namespace
}  // namespace vox
