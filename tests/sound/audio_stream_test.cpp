// Sound streams: records, cursor arithmetic on the virtual clock, level
// analysis, the sample helpers and the device mapping.
#include "sound/audio_stream.h"

#include <gtest/gtest.h>
#include <plat/audio.h>
#include <plat/testing/audio.h>
#include <plat/testing/clock.h>
#include <plat/testing/dsound.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "platform/audio/wavfile.h"
#include "testing/test_dir.h"

namespace {

using plat::testing::ScopedAudioEndpoints;
using plat::testing::VirtualClock;

// Builds stream records from channels, rate, bits and byte count alone. Nothing is opened here, so
// every expected number follows from the format.
TEST(SoundStream, RecordsOfTwoFormats) {
  struct Case {
    // A byte count of -1 lets the record choose its own size, which comes out as two seconds: 8000
    // * 2 = 16000 bytes a second, so 32000. The explicit 88200 at 176400 bytes a second is half a
    // second.
    LONG channels, rate, bytes;
    WORD align;
    DWORD perSecond, ringBytes, bufferBytes;
    float seconds;
  } cases[] = {{1, 8000, -1, 2, 16000, 160, 32000, 2.0f}, {2, 44100, 88200, 4, 176400, 1764, 88200, 0.5f}};
  for (const Case& c : cases) {
    QORAUDIO s(c.channels, c.rate, 16, c.bytes, 1.0);
    EXPECT_EQ(s.format->nBlockAlign, c.align);
    EXPECT_EQ(s.format->nAvgBytesPerSec, c.perSecond);
    EXPECT_EQ(s.format->wFormatTag, WAVE_FORMAT_PCM);
    // The scope ring holds 10 ms of sound: 16000 / 100 = 160 bytes and 176400 / 100 = 1764.
    EXPECT_EQ(s.scopeRing->capacity, static_cast<LONG>(c.ringBytes));
    EXPECT_EQ(s.bufferBytes, c.bufferBytes);
    EXPECT_FLOAT_EQ(s.bufferSeconds, c.seconds);
    EXPECT_EQ(s.bytesPerSample, 2);
    // Until a create call succeeds the record has no device and does not count as created.
    EXPECT_EQ(s.device, -1);
    EXPECT_EQ(s.created.load(), 0);
  }
  QORAUDIO s(1, 8000, 16, -1, 1.0);
  const AudioLevelControl& c = *s.levelControl;
  EXPECT_EQ(c.hangTime, 2000);
  // The stream lowers this to 32, while a control made on its own starts at 10^-2.25 * 32767, cut
  // to 184.
  EXPECT_EQ(c.voxThreshold, 32);
  EXPECT_EQ(c.threshold1, static_cast<LONG>(std::pow(10.0, -0.5) * 32767));
  // The exponent goes through float, as -1.2f widened to double is not exactly -1.2. Both
  // thresholds are cut to whole samples, 10361 and 2067.
  EXPECT_EQ(c.threshold2, static_cast<LONG>(std::pow(10.0, static_cast<double>(-1.2f)) * 32767));
  EXPECT_EQ(AudioLevelControl().voxThreshold, static_cast<LONG>(std::pow(10.0, -2.25) * 32767));
  EXPECT_EQ(c.minDb, -90.0);
  EXPECT_EQ(c.referencePercent, 100.0);
}

// At 8000 Hz, mono, 16 bits, one millisecond is 16 bytes, and the ring of 32000 bytes lasts 2 s.
// The play starts 1000 bytes before the end so that a single update has to cross the wrap.
TEST(SoundStream, PlayCursorsAcrossTheWrap) {
  plat::testing::AudioScope scope;
  VirtualClock clock;
  ScopedAudioEndpoints eps("render:Speakers=null");
  {
    QORAUDIO s(1, 8000, 16, -1, 1.0);
    ASSERT_TRUE(QORAudioCreatePlayBuffer(&s, nullptr, -1));
    ASSERT_TRUE(QORAudioPlayFrom(&s, 31000, TRUE));
    EXPECT_EQ(s.lastPlayPosition, 31000u);
    // The total counts from the start offset, not from zero, so it begins at 31000.
    EXPECT_EQ(s.playedTotal, 31000u);
    // Set to where the play cursor will land: 31000 + 2000 - 32000 = 1000. Equal cursors could
    // mean an empty or a full ring, and the update has to take them as all free.
    s.writeCursor = 1000;
    clock.Advance(125);  // 2000 bytes
    ASSERT_TRUE(QORAudioUpdatePlayPosition(&s));
    EXPECT_EQ(s.playPosition, 1000u);
    EXPECT_EQ(s.playedSinceUpdate, 2000u);
    EXPECT_EQ(s.playedTotal, 33000u);
    EXPECT_EQ(s.freeBytes, 32000u);  // the write cursor at the play position: the whole ring
    EXPECT_EQ(s.safeGap, 160u);      // the write position 10 ms ahead
    // This is the way forward round the ring from the write position, 1160, to the write cursor,
    // 1000: 31840 bytes.
    EXPECT_EQ(s.queuedBytes, 32000u - 160u);
    // The block just played reads back.
    std::vector<uint8_t> back(2000);
    EXPECT_EQ(QORAudioReadPlayed(&s, 2000, back.data()), 2000u);
    // One byte more than was played since the last update gives nothing at all, not a shortened
    // read.
    EXPECT_EQ(QORAudioReadPlayed(&s, 2001, back.data()), 0u);
    EXPECT_TRUE(QORAudioMute(&s, TRUE));
    EXPECT_EQ(s.muted.load(), 1);
    EXPECT_TRUE(QORAudioStopAndRewind(&s));
    EXPECT_EQ(s.playing.load(), 0);
  }
  // The inner block has ended, so the stream is destroyed before leaks are counted.
  EXPECT_EQ(scope.Leaks(), "");
  // Equal positions are a distance of 0 here, so the whole ring reported as free above is a
  // decision of the update, not of this helper.
  EXPECT_EQ(RingDistance(32000, 5, 5), 0u);
  // Going forward over the wrap: 32000 - 31000 + 1000 = 2000.
  EXPECT_EQ(RingDistance(32000, 31000, 1000), 2000u);
}

// A play that does not loop counts its end even when the whole rest of the
// ring played between two looks at the cursors (the cursor is back at the
// start then), and counts it once; a pause is no end.
TEST(SoundStream, PlayEndSeenAfterTheCursorCameBack) {
  plat::testing::AudioScope scope;
  VirtualClock clock;
  ScopedAudioEndpoints eps("render:Speakers=null");
  struct Case {
    DWORD from;
    DWORD firstMs;  // played before the first look (0: none)
  } cases[] = {{0, 0}, {0, 500}, {8000, 0}, {30000, 0}};
  // Each case gets a fresh stream, while the virtual clock runs on across them. Only the time
  // since a play began may count.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    SCOPED_TRACE(c.firstMs);
    QORAUDIO s(1, 8000, 16, -1, 1.0);  // 32000 bytes, 2 s
    ASSERT_TRUE(QORAudioCreatePlayBuffer(&s, nullptr, -1));
    ASSERT_TRUE(QORAudioPlayFrom(&s, c.from, FALSE));
    if (c.firstMs) {
      clock.Advance(c.firstMs);
      ASSERT_TRUE(QORAudioUpdatePlayPosition(&s));
      // 500 ms is 500 * 16 = 8000 bytes, added to the start offset.
      EXPECT_EQ(s.playedTotal, c.from + c.firstMs * 16);
    }
    // 3000 ms would be 48000 bytes, more than the ring. In the case from 0 without a first look,
    // the cursor stands at 0 before and after, so the cursor distance alone would say that nothing
    // played.
    clock.Advance(3000);  // well past the end
    ASSERT_TRUE(QORAudioUpdatePlayPosition(&s));
    EXPECT_EQ(s.playPosition, 0u);
    EXPECT_EQ(s.playedTotal, 32000u);
    // A second look at the stopped stream must add nothing to the total.
    clock.Advance(1000);
    ASSERT_TRUE(QORAudioUpdatePlayPosition(&s));
    EXPECT_EQ(s.playedTotal, 32000u);
    // Played again from the start, it ends again.
    ASSERT_TRUE(QORAudioPlayFrom(&s, 0, FALSE));
    clock.Advance(2500);
    ASSERT_TRUE(QORAudioUpdatePlayPosition(&s));
    // Starting again resets the total to the new offset, so it reads 32000 and not 64000.
    EXPECT_EQ(s.playedTotal, 32000u);
  }
  {
    QORAUDIO s(1, 8000, 16, -1, 1.0);
    ASSERT_TRUE(QORAudioCreatePlayBuffer(&s, nullptr, -1));
    ASSERT_TRUE(QORAudioPlayFrom(&s, 0, FALSE));
    // 250 ms * 16 = 4000 bytes are played before the pause. The 3000 ms that follow would reach
    // the end if the paused stream were still running or its stop were taken for an end.
    clock.Advance(250);
    ASSERT_TRUE(QORAudioPause(&s));
    clock.Advance(3000);
    ASSERT_TRUE(QORAudioUpdatePlayPosition(&s));
    EXPECT_EQ(s.playedTotal, 4000u);
  }
  EXPECT_EQ(scope.Leaks(), "");
}

TEST(SoundStream, WrittenBlocksReachTheRenderWavAndALostBufferRestores) {
  plat::testing::AudioScope scope;
  VirtualClock clock;
  const std::string path = qorhs::testing::TestFile("stream.wav");
  {
    ScopedAudioEndpoints eps("render:Speakers=wav:" + path);
    // The ring of 1600 bytes is 100 ms, ten blocks of 160. The 25 rounds go round it two and a
    // half times, so blocks written across laps must not disturb sound still to be played.
    QORAUDIO s(1, 8000, 16, 1600, 1.0);
    ASSERT_TRUE(QORAudioCreatePlayBuffer(&s, nullptr, -1));
    s.looping = 1;
    ASSERT_TRUE(QORAudioStartPlay(&s));
    ASSERT_TRUE(QORAudioUpdatePlayPosition(&s));
    // Writing starts at the device's write position, 10 ms ahead of the play cursor. That lead is
    // the 80 samples of silence expected at the head of the file.
    s.writeCursor = s.writePosition;
    // Each round: one 10 ms block at the write cursor, as a play job writes.
    for (int k = 0; k < 25; ++k) {
      if (k == 7) plat::testing::LoseDirectSoundBuffers();  // the write restores it once
      std::vector<int16_t> block(80);
      // Values run on from block to block, block k starting at 1000 + 80k, so a lost, doubled or
      // shifted block shows as a break. The highest is 2999, well inside 16 bits.
      for (int i = 0; i < 80; ++i) block[static_cast<size_t>(i)] = static_cast<int16_t>(1000 + k * 80 + i);
      ASSERT_TRUE(QORAudioWritePlay(&s, 160, block.data()));
      clock.Advance(10);
      ASSERT_TRUE(QORAudioUpdatePlayPosition(&s));
      EXPECT_EQ(s.playedSinceUpdate, 160u);
    }
    EXPECT_EQ(s.playedTotal, 25u * 160);
    ASSERT_TRUE(QORAudioStopAndRewind(&s));
  }
  plat::audio::WavData wav;
  std::string error;
  // Read only after the stream and the endpoint have gone out of scope.
  ASSERT_TRUE(plat::audio::ReadWavFile(path, &wav, &error)) << error;
  ASSERT_EQ(wav.samples.size(), 25u * 80);
  for (size_t i = 0; i < 80; ++i) ASSERT_EQ(wav.samples[i], 0) << i;
  // Sample 80 is the first one written, 920 + 80 = 1000. The file's 2000 samples are 80 of silence
  // and 24 blocks. The 25th block is still ahead of the cursor when the play stops.
  for (size_t i = 80; i < wav.samples.size(); ++i) ASSERT_EQ(wav.samples[i], static_cast<int16_t>(920 + i)) << i;
  EXPECT_EQ(scope.Leaks(), "");
}

// After a stall longer than the device's buffer (silence went out meanwhile)
// the play goes on with the samples due at its cursor.
TEST(SoundStream, PlayGoesOnInTimeAfterAStall) {
  plat::testing::AudioScope scope;
  VirtualClock clock;
  const std::string path = qorhs::testing::TestFile("stall.wav");
  {
    ScopedAudioEndpoints eps("render:Speakers=wav:" + path);
    QORAUDIO s(1, 8000, 16, 16000, 1.0);  // 1 s
    ASSERT_TRUE(QORAudioCreatePlayBuffer(&s, nullptr, -1));
    std::vector<int16_t> ramp(8000);
    // The ramp starts at 1 and never holds 0, so silence cannot pass for a sample of it.
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(1 + i);
    ASSERT_TRUE(QORAudioWritePlay(&s, 16000, ramp.data()));
    ASSERT_TRUE(QORAudioPlayFrom(&s, 0, FALSE));
    // 20 steps of 10 ms play the first 200 ms, which is 1600 samples.
    for (int k = 0; k < 20; ++k) {
      clock.Advance(10);
      ASSERT_TRUE(QORAudioUpdatePlayPosition(&s));
    }
    // No update runs for 400 ms, or 3200 samples, so the cursor stands at sample 4800 when the
    // loop below looks again.
    clock.Advance(400);
    // 50 more steps bring the clock to 1100 ms, past the end of the 1 s buffer, so the total must
    // stop at 16000.
    for (int k = 0; k < 50; ++k) {
      ASSERT_TRUE(QORAudioUpdatePlayPosition(&s));
      clock.Advance(10);
    }
    ASSERT_TRUE(QORAudioUpdatePlayPosition(&s));
    EXPECT_EQ(s.playedTotal, 16000u);
  }
  plat::audio::WavData wav;
  std::string error;
  ASSERT_TRUE(plat::audio::ReadWavFile(path, &wav, &error)) << error;
  ASSERT_GE(wav.samples.size(), 8000u);
  for (size_t i = 0; i < 1600; ++i) ASSERT_EQ(wav.samples[i], static_cast<int16_t>(1 + i)) << i;
  // After the stall the file again has each sample at its own time: number 4800 holds 4801, not
  // the 1601 at which sound broke off. Samples 1600 to 4799 are not checked, as silence may fall
  // anywhere among them.
  for (size_t i = 4800; i < 8000; ++i) ASSERT_EQ(wav.samples[i], static_cast<int16_t>(1 + i)) << i;
  EXPECT_EQ(scope.Leaks(), "");
}

TEST(SoundStream, WaveIndicesFindTheirDevices) {
  plat::testing::AudioScope scope;
  ScopedAudioEndpoints eps("capture:Mic=silence;capture:Line=tone:440");
  const auto capture = plat::audio::Endpoints(plat::audio::Flow::kCapture, DEVICE_STATE_ACTIVE);
  GUID g{};
  ASSERT_TRUE(DirectSoundDeviceGuid(1, 1, &g));
  // A GUID in text form is 38 characters with its braces, so 40 leaves room for the terminating
  // null.
  OLECHAR text[40];
  StringFromGUID2(g, text, 40);
  std::string found;
  for (OLECHAR* p = text; *p; ++p) found += static_cast<char>(std::tolower(*p));
  // The endpoint id ends in the same GUID in lower case, hence the lowering above and the last 38
  // characters here.
  EXPECT_EQ(capture[1].id.substr(capture[1].id.size() - 38), found);
  // Two capture devices take indices 0 and 1, so 2 is out of range. The next call asks for a
  // render device, and none is set up.
  EXPECT_FALSE(DirectSoundDeviceGuid(1, 2, &g));
  EXPECT_FALSE(DirectSoundDeviceGuid(0, 0, &g));
  // An index without a device takes the default one.
  QORAUDIO s(1, 8000, 16, -1, 1.0);
  EXPECT_TRUE(QORAudioCreateCaptureBuffer(&s, 7));
}

TEST(SoundLevel, GainLimitsAndSilence) {
  struct Case {
    // A gain that would overflow is cut to fit the peak: 20000 * 2 is too much, so 32767 / 20000
    // is used. A negative gain divides: -4 means 1/4, and 20000 becomes 5000. With a peak of 0
    // there is nothing to limit and 3.0 stays.
    double gain;
    int16_t in;
    double used;
    int16_t out;
  } cases[] = {{2.0, 20000, 32767.0 / 20000, 32767}, {-4.0, 20000, 0.25, 5000}, {1.0, 20000, 1.0, 20000},
               {0.0, 20000, 0.0, 0},                {3.0, 0, 3.0, 0}};
  for (const Case& c : cases) {
    AudioLevelControl control;
    // The output starts at 7 so that a block left unwritten fails where 0 is expected.
    std::vector<int16_t> block(160, c.in), out(160, 7);
    block[3] = static_cast<int16_t>(-c.in);
    ASSERT_TRUE(AudioLevelAnalyse(block.data(), out.data(), 320, 16, c.gain, 0, &control));
    EXPECT_NEAR(control.gainUsed, c.used, 1e-12) << c.gain;
    EXPECT_EQ(out[0], c.out) << c.gain;
    EXPECT_EQ(control.peak, c.in);
    EXPECT_EQ(control.minNegative, -c.in);
  }
  AudioLevelControl zero;
  std::vector<int16_t> silent(160, 0);
  ASSERT_TRUE(AudioLevelAnalyse(silent.data(), nullptr, 320, 16, 1.0, kLevelEnergy, &zero));
  EXPECT_EQ(zero.levelDb, -90.0);
  // The percentage is derived from the floor of -90 dB, 10^(-90/20) * 100, and so is small but not
  // 0, while the scaled level is exactly 0.
  EXPECT_DOUBLE_EQ(zero.levelPercent, std::pow(10.0, -4.5) * 100);
  EXPECT_EQ(zero.peak, 0);
  EXPECT_EQ(zero.levelScaled, 0.0);
  // 8-bit: 0x80 is silence; gain in place.
  std::vector<uint8_t> eight(100, 0x80);
  // The gain works on the distance from 0x80, so 100 above the middle becomes 50 above it. The
  // same pointer serves as input and output, and no control is passed.
  eight[0] = 0x80 + 100;
  ASSERT_TRUE(AudioLevelAnalyse(eight.data(), eight.data(), 100, 8, 0.5, 0, nullptr));
  EXPECT_EQ(eight[0], 0x80 + 50);
  EXPECT_EQ(eight[1], 0x80);
  uint8_t byteSilence[4] = {1, 2, 3, 4};
  PCMSilence(byteSilence, 4, 8);
  EXPECT_EQ(std::vector<uint8_t>(byteSilence, byteSilence + 4), std::vector<uint8_t>(4, 0x80));
}

TEST(SoundLevel, FullScaleLevelAndEnergy) {
  AudioLevelControl c;
  std::vector<int16_t> block(100, 3276);  // a tenth of full scale
  ASSERT_TRUE(AudioLevelAnalyse(block.data(), nullptr, 200, 16, 1.0, kLevelEnergy | kLevelAnalyseOnly, &c));
  EXPECT_EQ(c.level, 3276.0);
  EXPECT_NEAR(c.levelDb, 20 * std::log10(3276.0 / 32767), 1e-9);
  EXPECT_NEAR(c.levelPercent, 3276.0 / 32767 * 100, 1e-9);
  // The scale maps -90..0 dB to 0..100. About -20 dB gives 100 * 70 / 90, or 77.8.
  EXPECT_NEAR(c.levelScaled, 100 * (c.levelDb + 90) / 90, 1e-9);
  // Energy is the root of the sum of squares, not of their mean: 10 * 3276 = 32760.
  EXPECT_NEAR(c.energy, std::sqrt(100.0 * 3276 * 3276), 1e-6);
  EXPECT_EQ(c.overCount2, 100);  // every sample at or over 2067
  // The upper threshold is 10361, far over 3276.
  EXPECT_EQ(c.overCount1, 0);
}

TEST(SoundLevel, VoiceActivityHangsOn) {
  // One control is passed to every call, as the average and the hang count carry over from block
  // to block.
  AudioLevelControl c;
  c.voxThreshold = 32;
  std::vector<int16_t> loud(160, 10000), quiet(160, 0);
  ASSERT_TRUE(AudioLevelAnalyse(loud.data(), nullptr, 320, 16, 1.0, kLevelVoice, &c));
  EXPECT_EQ(c.voiceActive, 1);
  // The level's average keeps the loud block for four more blocks; then
  // 2000 samples of quiet (13 blocks of 160) are tolerated.
  int firstQuiet = 0;
  for (int q = 1; q <= 30 && !firstQuiet; ++q) {
    ASSERT_TRUE(AudioLevelAnalyse(quiet.data(), nullptr, 320, 16, 1.0, kLevelVoice, &c));
    if (!c.voiceActive) firstQuiet = q;
  }
  // 4 blocks of average and 13 of hang time keep the voice active through block 17. A voice that
  // never ended would leave 0 here.
  EXPECT_EQ(firstQuiet, 18);
}

TEST(SoundSamples, ToneMixAndMono) {
  std::vector<int16_t> tone(8);
  // The length is in bytes: 16 bytes are 8 samples, one full period of 1000 Hz at 8000 Hz.
  PCMTone(tone.data(), 16, 8000, 1000);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(tone[static_cast<size_t>(i)], static_cast<int16_t>(std::sin(i * 6.2832 / 8000 * 1000) * 8192));
  const int16_t src[] = {30000, -30000, 5, -5};
  int16_t dst[] = {10000, -10000, 10, 10};
  // The length here is in samples. 30000 + 10000 is held at 32767, and its negative at -32768.
  PCMMixSaturate(4, src, dst);
  EXPECT_EQ(std::vector<int16_t>(dst, dst + 4), (std::vector<int16_t>{32767, -32768, 15, 5}));
  const int16_t stereo[] = {100, 201, -3, -4};
  int16_t mono[2] = {};
  // The length is in bytes again: 8 bytes are two stereo frames. (100 + 201) >> 1 = 150, and -7 >>
  // 1 = -4, where a division would give -3.
  PCMStereoToMono(8, stereo, mono);
  EXPECT_EQ(mono[0], 150);
  EXPECT_EQ(mono[1], -4);  // arithmetic shift of -7
}

}  // namespace
