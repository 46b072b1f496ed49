/*
 * Drives the Windows wave device against simulated audio endpoints, from name lookup, selection
 * and opening to streams that are compared sample by sample. Where a test builds a WaveRig, it
 * first sets up the AudioScope and the endpoint list, because the rig's device has to find them in
 * place. The streaming tests follow one order: Init, wait for the virtual clock to settle, choose
 * a device, open it, start it while the clock is stepped, then stop and terminate. Failures and
 * fallbacks are checked through return codes together with counts of captured trace lines, so the
 * wording of those traces is part of what is tested.
 */
#include <gtest/gtest.h>
#include <plat/audio.h>
#include <plat/clock.h>
#include <plat/testing/audio.h>
#include <plat/testing/clock.h>
#include <plat/testing/mixer.h>
#include <plat/testing/wave.h>
#include <plat/wave.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/device/audio_device_impl.h"
#include "platform/audio/wavfile.h"
#include "tests/engine/device/wave_rig.h"
#include "tests/engine/voice/trace_capture.h"
#include "testing/test_dir.h"

namespace vox {
namespace {

using plat::audio::Flow;
using plat::testing::AudioScope;
using plat::testing::ScopedAudioEndpoints;
using plat::testing::VirtualClock;
using testing::ScopedTraceCapture;
using namespace wave_test;
using core_audio_test::DefaultId;
using A = WaveDeviceTestAccess;

std::string TestFile(const std::string& name) {
  return qorhs::testing::TestFile(name);
}

// ---- device table ----

TEST(WaveDevice, NamesAndFunctionInstanceIds) {
  AudioScope scope;
  ScopedAudioEndpoints eps("render:Speakers with a name well beyond thirty-one characters=null;render:Headset=null;"
                           "capture:Mic=null");
  const auto renders = plat::audio::Endpoints(Flow::kRender, DEVICE_STATE_ACTIVE);
  WaveRig rig;
  EXPECT_EQ(rig.dev.PlayoutDevices(), 2);
  EXPECT_EQ(rig.dev.RecordingDevices(), 1);
  char name[128], guid[128];
  // Filling both buffers with 0x7F leaves no terminator in them, so the string checks below pass
  // only if the device writes its own.
  std::memset(name, 0x7F, sizeof name);
  std::memset(guid, 0x7F, sizeof guid);
  // 0xFFFF answers for device 0; names are cut to 31 characters.
  ASSERT_EQ(rig.dev.PlayoutDeviceName(0xFFFF, name, guid), 0);
  // The cut falls after the fifth letter of "beyond", which is character 31. With the terminator
  // that fills the 32 characters the wave API has for a product name.
  EXPECT_STREQ(name, "Speakers with a name well beyon");
  EXPECT_EQ(guid, renders[0].id);
  // The guid may be null when only the name is wanted, but a null name is an error, as the last of
  // these calls shows. Index 2 equals the device count and is therefore the first one out of
  // range.
  ASSERT_EQ(rig.dev.PlayoutDeviceName(1, name, nullptr), 0);
  EXPECT_STREQ(name, "Headset");
  EXPECT_EQ(rig.dev.PlayoutDeviceName(2, name, guid), -1);
  EXPECT_EQ(rig.dev.PlayoutDeviceName(0, nullptr, guid), -1);
  {
    // A driver without function-instance ids gives the product name.
    plat::testing::ScopedWaveFailure noIds("waveOutMessage", MMSYSERR_NOTSUPPORTED);
    ScopedTraceCapture trace;
    ASSERT_EQ(rig.dev.PlayoutDeviceName(1, name, guid), 0);
    EXPECT_STREQ(guid, "Headset");
    EXPECT_EQ(trace.Count("waveOutMessage(DRV_QUERYFUNCTIONINSTANCEIDSIZE) failed (err=8)"), 1);
    EXPECT_EQ(trace.Count("Error details: This function is not supported."), 1);
  }
  ASSERT_EQ(rig.dev.RecordingDeviceName(0xFFFF, name, guid), 0);
  EXPECT_STREQ(name, "Mic");
  EXPECT_EQ(guid, plat::audio::Endpoints(Flow::kCapture, DEVICE_STATE_ACTIVE)[0].id);
}

// Operations neither Windows layer offers answer -1 with the common error line.
TEST(WaveDevice, BothWindowsLayersRefuseWhatTheyDoNotOffer) {
  AudioScope scope;
  ScopedAudioEndpoints eps("render:Speakers=null;capture:Mic=null");
  WaveRig wave;
  core_audio_test::Rig core;
  // Calling through the base class puts the same two requests to both layers. The trace is created
  // anew for each device, so a count of 1 means one line per layer.
  AudioDeviceGeneric* const devices[] = {&wave.dev, &core.dev};
  for (AudioDeviceGeneric* dev : devices) {
    ScopedTraceCapture trace;
    EXPECT_EQ(dev->SoundDeviceControl(1, 2, 3, 4), -1);
    EXPECT_EQ(dev->ResetAudioDevice(), -1);
    EXPECT_EQ(trace.Count("Sound device control not supported on this platform"), 1);
    EXPECT_EQ(trace.Count("Reset audio device not supported on this platform"), 1);
  }
}

TEST(WaveDevice, IndexSelectionIsBoundedByTheDeviceCount) {
  AudioScope scope;
  {
    ScopedAudioEndpoints eps("render:A=null;render:B=null;capture:Mic=null");
    WaveRig rig;
    ScopedTraceCapture trace;
    EXPECT_EQ(rig.dev.SetPlayoutDevice(2), -1);
    // The text has to match the device's trace letter for letter, including its spelling.
    EXPECT_EQ(trace.Count("number of availiable waveform-audio output devices is 2"), 1);
    EXPECT_EQ(trace.Count("device index is out of range [0,1]"), 1);
    EXPECT_EQ(rig.dev.SetPlayoutDevice(1), 0);
    EXPECT_EQ(rig.dev.SetRecordingDevice(1), -1);
    EXPECT_EQ(rig.dev.SetRecordingDevice(0), 0);
  }
  // The first rig and its endpoints went out of scope above, so this rig starts with an empty
  // device list. With no devices even 0 is out of range, and 0xFFFF gets no special treatment
  // either.
  ScopedAudioEndpoints none("");
  WaveRig rig;
  for (uint16_t i : {0, 1, 0xFFFF}) EXPECT_EQ(rig.dev.SetPlayoutDevice(i), -1) << i;
}

TEST(WaveDevice, OpeningNeedsAChoiceAndFallsBackToTheDefault) {
  AudioScope scope;
  VirtualClock clock;
  ScopedAudioEndpoints eps("render:Speakers=null;capture:Mic=null");
  WaveRig rig;
  EXPECT_EQ(rig.dev.Terminate(), 0) << "never initialised";
  EXPECT_EQ(rig.dev.InitPlayout(), -1) << "no device chosen";
  EXPECT_EQ(rig.dev.InitRecording(), -1);
  EXPECT_EQ(rig.dev.StartPlayout(), -1) << "not initialised for playout";

  // Removes only the communications default. Choosing that device type still succeeds, because the
  // fallback happens later, when InitPlayout opens the device.
  plat::testing::SetAudioDefault(Flow::kRender, plat::audio::kCommunications, "none");
  ASSERT_EQ(rig.dev.SetPlayoutDeviceType(kDefaultCommunicationDevice), 0);
  // Capture starts after the refused calls above, so the counts below cover the successful open
  // and what follows it.
  ScopedTraceCapture trace;
  ASSERT_EQ(rig.dev.InitPlayout(), 0);
  EXPECT_TRUE(rig.dev.PlayoutIsInitialized());
  EXPECT_EQ(trace.Count("unable to open default communication device => using default instead"), 2)
      << "the speaker mixer and the device";
  EXPECT_EQ(trace.Count("utilized device ID : 0"), 1);
  EXPECT_EQ(trace.Count("  48kHz,stereo,16bit : SUPPORTED"), 1);
  // The flags are the sum of WAVECAPS_VOLUME (0x4) and WAVECAPS_LRVOLUME (0x8), which gives 0xc.
  EXPECT_EQ(trace.Count("support flags        : 0xc (VOLUME)(LRVOLUME)"), 1);
  EXPECT_EQ(trace.Count("initial playout status: _playBufDelay=80, _minPlayBufDelay=25"), 1);
  // The device choice is fixed while playout is open. StopPlayout closes the stream, which the
  // live stream count of 0 confirms.
  EXPECT_EQ(rig.dev.SetPlayoutDeviceType(kDefaultDevice), -1) << "refused while open";
  EXPECT_EQ(rig.dev.StopPlayout(), 0);
  EXPECT_FALSE(rig.dev.PlayoutIsInitialized());
  EXPECT_EQ(plat::audio::LiveStreams(), 0u);

  // Availability leaves the device closed whatever the answer.
  bool available = false;
  // No new choice is made after StopPlayout, so this also shows that the earlier selection
  // outlives closing the device.
  EXPECT_EQ(rig.dev.PlayoutIsAvailable(available), 0);
  EXPECT_TRUE(available);
  EXPECT_FALSE(rig.dev.PlayoutIsInitialized());
  ASSERT_EQ(rig.dev.SetRecordingDevice(0), 0);
  EXPECT_EQ(rig.dev.RecordingIsAvailable(available), 0);
  EXPECT_TRUE(available);
  EXPECT_FALSE(rig.dev.RecordingIsInitialized());
  EXPECT_EQ(plat::audio::LiveStreams(), 0u);
}

TEST(WaveDevice, AFailingInitSpeakerDoesNotStopThePlayoutOpen) {
  AudioScope scope;
  ScopedAudioEndpoints eps("render:Speakers=null;capture:Mic=null");
  // This topology replaces the default mixers with a recording-only card, so there is no speaker
  // line to find. Playout must open all the same, since it does not depend on volume control.
  plat::testing::ScopedMixerTopology noSpeakers(
      {plat::testing::PresetTopology(plat::testing::MixerPreset::kWaveInLineIn, "Card")});
  WaveRig rig;
  ASSERT_EQ(rig.dev.SetPlayoutDevice(0), 0);
  ScopedTraceCapture trace;
  EXPECT_EQ(rig.dev.InitPlayout(), 0);
  EXPECT_EQ(trace.Count("InitSpeaker() failed"), 1);
  EXPECT_EQ(trace.Count("opening output device corresponding to device ID 0"), 1);
  EXPECT_EQ(rig.dev.StopPlayout(), 0);
}

TEST(WaveDevice, CoreAudioFailureFallsBackToTheWaveLayer) {
  AudioScope scope;
  ScopedAudioEndpoints eps("render:Speakers=null;render:Headset=null;capture:Mic=null");
  const auto renders = plat::audio::Endpoints(Flow::kRender, DEVICE_STATE_ACTIVE);
  // Only the second render endpoint fails to initialise. One bad endpoint is enough to make the
  // module give up Core Audio for the wave layer, although the first endpoint would work.
  plat::testing::ScopedFailInitialize fail(renders[1].id, E_FAIL);
  ScopedTraceCapture trace;
  AudioDeviceModule* adm = AudioDeviceModuleImpl::Create(1, kPlatformDefaultAudio);
  ASSERT_NE(adm, nullptr);
  adm->AddRef();
  // Starts from a layer that is not the expected one, so the check fails if the call leaves the
  // variable untouched.
  AudioLayer layer = kDummyAudio;
  EXPECT_EQ(adm->ActiveAudioLayer(layer), 0);
  EXPECT_EQ(layer, kWindowsWaveAudio);
  EXPECT_EQ(trace.Count("Windows Core Audio is *not* supported => Wave APIs will be utilized instead"), 1);
  // Count looks at the text alone, so the level of the fallback line is checked by walking the
  // captured lines.
  for (const auto& l : trace.Lines()) {
    if (l.text.find("Wave APIs will be utilized instead") != std::string::npos) {
      EXPECT_EQ(l.level, kTraceWarning);
    }
  }
  EXPECT_EQ(trace.Count("vox::AudioDeviceWindowsWave::AudioDeviceWindowsWave created"), 1);
  // Balances the single AddRef above; the 0 means that no reference is left.
  EXPECT_EQ(adm->Release(), 0);
}

// ---- streaming on the virtual clock ----

// Reads the endpoint's WAV file.
plat::audio::WavData ReadWav(const std::string& path) {
  plat::audio::WavData wav;
  std::string error;
  // EXPECT is used because gtest's ASSERT macros need a function that returns void. After a failed
  // read the caller still gets a WavData, so it has to check channels and rate before using the
  // samples.
  EXPECT_TRUE(plat::audio::ReadWavFile(path, &wav, &error)) << error;
  return wav;
}

// The render file holds exactly 30 ms of silence, then the transport's
// blocks in order, on both channels.
TEST(WaveStreaming, PlayoutStartsWithThirtyMillisecondsOfSilence) {
  AudioScope scope;
  const std::string path = TestFile("render.wav");
  {
    // The inner block makes sure that the device, the endpoints and the clock are destroyed before
    // the file is read back.
    VirtualClock clock;
    ScopedAudioEndpoints eps("render:Speakers=wav:" + path + ";capture:Mic=null");
    WaveRig rig;
    rig.transport.toneHz = 1000;
    ASSERT_EQ(rig.dev.Init(), 0);
    ASSERT_TRUE(clock.WaitForBlocked(kIdleBlocked));
    ASSERT_EQ(rig.dev.SetPlayoutDeviceType(kDefaultDevice), 0);
    ASSERT_EQ(rig.dev.InitPlayout(), 0);
    // Starting involves a handshake with the audio thread, which needs virtual time to move. The
    // clock is therefore stepped while the call waits; the second StartPlayout below needs no
    // stepping because it returns without a handshake.
    ASSERT_EQ(WhileStepping(clock, [&] { return rig.dev.StartPlayout(); }), 0);
    EXPECT_TRUE(rig.dev.Playing());
    EXPECT_EQ(rig.dev.StartPlayout(), 0) << "already playing: no second handshake";
    // Asking whether the speaker is there answers from the running playout
    // and leaves it running: the tone below goes on without a gap.
    bool available = false;
    EXPECT_EQ(rig.dev.PlayoutIsAvailable(available), 0);
    EXPECT_TRUE(available);
    EXPECT_TRUE(rig.dev.Playing());
    Step(clock, 250);
    // The odd start value shows that PlayoutDelay really writes its answer. With no recording
    // running, that answer is still 0.
    uint16_t delay = 99;
    EXPECT_EQ(rig.dev.PlayoutDelay(delay), 0);
    EXPECT_EQ(delay, 0) << "delays are measured in the recording step";
    EXPECT_EQ(plat::testing::Underruns(DefaultId(Flow::kRender)), 0u);
    ASSERT_EQ(rig.dev.StopPlayout(), 0);
    ASSERT_EQ(rig.dev.Terminate(), 0);
  }
  const plat::audio::WavData wav = ReadWav(path);
  ASSERT_EQ(wav.channels, 2u);
  ASSERT_EQ(wav.rate, 48000u);
  const size_t frames = wav.samples.size() / 2;
  // Requires 1440 frames of silence (30 ms at 48 frames per millisecond) and at least 20000 frames
  // of tone, so the loops below cannot pass on a nearly empty file.
  ASSERT_GE(frames, 1440u + 20000u);
  for (size_t i = 0; i < 1440; ++i) ASSERT_EQ(wav.samples[2 * i], 0) << i;
  // The tone in its blocks (sin(0) is the first sample).
  for (size_t i = 1440; i < frames; ++i) {
    // The phase counts from the first frame after the silence. At 48 kHz a 1000 Hz tone has 48
    // frames per period, so frame 1452 gives n = 12, a quarter period, and the expected sample is
    // 16000.
    const double n = static_cast<double>(i - 1440);
    const int16_t want = static_cast<int16_t>(std::lround(16000 * std::sin(2 * M_PI * 1000 * n / 48000)));
    ASSERT_EQ(wav.samples[2 * i], want) << i;
    ASSERT_EQ(wav.samples[2 * i + 1], want) << i;
  }
}

// Recorded blocks reach the transport sample-exact, mono and then stereo.
TEST(WaveStreaming, RecordedSamplesReachTheTransportExactly) {
  AudioScope scope;
  for (bool stereo : {false, true}) {
    SCOPED_TRACE(stereo ? "stereo" : "mono");
    VirtualClock clock;
    ScopedAudioEndpoints eps("render:Speakers=null;capture:Mic=null");
    const uint16_t ch = stereo ? 2 : 1;
    std::vector<int16_t> source(48000 * ch);
    // The values stay within -30000 to 29999 and so fit 16 bits: index 0 gives -30000, index 1
    // gives -22081. Because 7919 and 60000 share no factor, a value returns only after 60000
    // samples, which makes a lost, repeated or swapped sample show up.
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<int16_t>((i * 7919) % 60000 - 30000);
    // The buffer is in the endpoint's mix format.
    ASSERT_TRUE(plat::testing::SetEndpointFormats(DefaultId(Flow::kCapture),
                                                  {plat::audio::Format{48000, ch},
                                                   plat::audio::Format{48000, static_cast<uint16_t>(3 - ch)}}));
    ASSERT_TRUE(plat::testing::SetCaptureBuffer(DefaultId(Flow::kCapture), source, true));
    WaveRig rig;
    ASSERT_EQ(rig.dev.Init(), 0);
    ASSERT_TRUE(clock.WaitForBlocked(kIdleBlocked));
    // The channel count has to be set before InitRecording opens the device, and the rig's buffer
    // must be told the same count so that both sides agree on the block size.
    ASSERT_EQ(rig.dev.SetStereoRecording(stereo), 0);
    rig.buffer.SetRecordingChannels(static_cast<uint8_t>(ch));
    ASSERT_EQ(rig.dev.SetRecordingDeviceType(kDefaultDevice), 0);
    ASSERT_EQ(rig.dev.InitRecording(), 0);
    ASSERT_EQ(WhileStepping(clock, [&] { return rig.dev.StartRecording(); }), 0);
    Step(clock, 100);
    // Asking whether the microphone is there answers from the running
    // capture and leaves it running: the samples go on without a gap.
    bool available = false;
    EXPECT_EQ(rig.dev.RecordingIsAvailable(available), 0);
    EXPECT_TRUE(available);
    EXPECT_TRUE(rig.dev.Recording());
    Step(clock, 100);
    uint16_t delay = 0;
    EXPECT_EQ(rig.dev.RecordingDelay(delay), 0);
    EXPECT_LE(delay, 20);
    ASSERT_EQ(rig.dev.StopRecording(), 0);
    ASSERT_EQ(rig.dev.Terminate(), 0);
    // The recorded samples are guarded by the transport's mutex, so it is held for all the reads
    // below.
    std::lock_guard g(rig.transport.m);
    // Asks for at least 30 blocks of 480 frames, which is 14400 samples in mono and 28800 in
    // stereo.
    ASSERT_GE(rig.transport.recorded.size(), 30u * 480 * ch);
    // The comparison starts at source[0], so losing samples at the start fails too. The modulo
    // follows the source round again if the recording outlasts its one second.
    for (size_t i = 0; i < rig.transport.recorded.size(); ++i)
      ASSERT_EQ(rig.transport.recorded[i], source[i % source.size()]) << i;
    for (uint32_t rate : rig.transport.recordedRates) EXPECT_EQ(rate, 48000u);
  }
}

}  // namespace
}  // namespace vox
