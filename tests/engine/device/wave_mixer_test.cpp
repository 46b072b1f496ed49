// The mixer manager's scans over the mixer presets and oversized lines, and
// the wave device's volume, mute and boost through it.
#include <gtest/gtest.h>
#include <plat/audio.h>
#include <plat/mixer.h>
#include <plat/testing/audio.h>
#include <plat/testing/mixer.h>
#include <plat/testing/wave.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/device/audio_mixer_manager_win.h"
#include "tests/engine/device/wave_rig.h"
#include "tests/engine/voice/trace_capture.h"

namespace vox {
namespace {

using plat::audio::Flow;
using plat::testing::AudioScope;
using plat::testing::MixerControlLayout;
using plat::testing::MixerLineLayout;
using plat::testing::MixerPreset;
using plat::testing::MixerTopology;
using plat::testing::PresetTopology;
using plat::testing::ScopedAudioEndpoints;
using plat::testing::ScopedMixerTopology;
using testing::ScopedTraceCapture;
using namespace wave_test;
using core_audio_test::DefaultId;

// The control ids of a destination line or of one of its sources.
std::vector<DWORD> ControlIds(UINT mixer, DWORD destination, std::optional<DWORD> source = std::nullopt) {
  // Works in two queries, because the line information supplies both the line id and the number of
  // controls that the second query needs. The mixer index travels in the handle parameter, and
  // MIXER_OBJECTF_MIXER tells the API to read it as an index.
  MIXERLINEW line{};
  line.cbStruct = sizeof line;
  line.dwDestination = destination;
  // A destination query does not use the source number, so 0 serves as filler there.
  line.dwSource = source.value_or(0);
  const DWORD how = source ? MIXER_GETLINEINFOF_SOURCE : MIXER_GETLINEINFOF_DESTINATION;
  EXPECT_EQ(mixerGetLineInfoW(reinterpret_cast<HANDLE>(uintptr_t{mixer}), &line, MIXER_OBJECTF_MIXER | how),
            MMSYSERR_NOERROR);
  std::vector<MIXERCONTROLW> controls(line.cControls);
  // A line without controls ends here, before a query with an empty array. The result is then
  // empty, so callers that index it rely on the line having controls.
  if (controls.empty()) return {};
  MIXERLINECONTROLSW lc{};
  lc.cbStruct = sizeof lc;
  lc.dwLineID = line.dwLineID;
  lc.cControls = line.cControls;
  lc.cbmxctrl = sizeof(MIXERCONTROLW);
  lc.pamxctrl = controls.data();
  // With no further flag the call fetches every control of the line, which is why the array is
  // sized from cControls. The ids keep the order of the line's controls, and the tests below
  // depend on those positions.
  EXPECT_EQ(mixerGetLineControlsW(reinterpret_cast<HANDLE>(uintptr_t{mixer}), &lc, MIXER_OBJECTF_MIXER), MMSYSERR_NOERROR);
  std::vector<DWORD> ids;
  for (const auto& c : controls) ids.push_back(c.dwControlID);
  return ids;
}

MixerControlLayout Control(DWORD type, const std::string& name) {
  MixerControlLayout c;
  c.type = type;
  c.name = name;
  // Anything but a volume control becomes a switch with the range 0 to 1 in two steps. A volume
  // control keeps the default range of the layout.
  if (type != MIXERCONTROL_CONTROLTYPE_VOLUME) {
    c.maximum = 1;
    c.steps = 2;
  }
  return c;
}

// Builds a line without sources; callers that need some append them afterwards.
MixerLineLayout Line(DWORD type, const std::string& name, std::vector<MixerControlLayout> controls) {
  MixerLineLayout l;
  l.componentType = type;
  l.name = name;
  l.controls = std::move(controls);
  return l;
}

// The manager is built on the default mixers of the endpoints, and each test installs its own
// topology afterwards. A scan therefore has to run after the topology is in place, and a second
// scan replaces the result of the first. The member order matters as well: the manager is
// destroyed before the endpoints and the audio scope.
class WaveMixer : public ::testing::Test {
 protected:
  AudioScope scope_;
  ScopedAudioEndpoints eps_{"render:Speakers=null;capture:Mic=null"};
  AudioMixerManager mixer_{5};
};

TEST_F(WaveMixer, NoControlsAndTwoMicrophonesTakeTheSecondMicrophone) {
  ScopedMixerTopology t({PresetTopology(MixerPreset::kWaveInNoControls, "Card")});
  ScopedTraceCapture trace;
  ASSERT_EQ(mixer_.EnumerateMicrophones(), 0);
  const auto& e = mixer_.MicrophoneLine(0);
  // Source 1 of destination 0 is the second microphone. Its controls come in the order volume,
  // mute, loudness, and the size is checked first because the positions are used as indexes below.
  const std::vector<DWORD> second = ControlIds(0, 0, 1);
  ASSERT_EQ(second.size(), 3u);
  EXPECT_TRUE(e.microphoneValid && e.volumeValid && e.muteValid && e.onOffValid);
  EXPECT_EQ(e.volumeControlId, second[0]);
  EXPECT_EQ(e.muteControlId, second[1]);
  EXPECT_EQ(e.onOffControlId, second[2]) << "loudness serves as boost";
  EXPECT_EQ(trace.Count("this destination has no controls => must control source"), 1);
  EXPECT_EQ(trace.Count("found microphone source ( name: Rear Microphone, ID: 1)"), 1);
}

TEST_F(WaveMixer, ASingleMuxControlsTheSelectedSource) {
  {
    // The preset selects its first item, which is the last source.
    ScopedMixerTopology t({PresetTopology(MixerPreset::kWaveInMux, "Card")});
    ScopedTraceCapture trace;
    ASSERT_EQ(mixer_.EnumerateMicrophones(), 0);
    // The MUX items run opposite to the sources, so with three of them item 0 stands for source 2
    // and item 2 for source 0. The selection in the trace is the source number.
    EXPECT_EQ(trace.Count("MUX selection is 2 [0,2]"), 1);
    const std::vector<DWORD> mic = ControlIds(0, 0, 2);
    EXPECT_EQ(mixer_.MicrophoneLine(0).volumeControlId, mic[0]);
    EXPECT_EQ(mixer_.MicrophoneLine(0).onOffControlId, mic[2]);
  }
  // The last of three items selected is source 0.
  MixerTopology mux = PresetTopology(MixerPreset::kWaveInMux, "Card");
  // There is one value per item, and the 1 marks the selected one. Item 2 is chosen here, which
  // gives source 2 - 2 = 0.
  mux.destinations[0].controls[0].values = {0, 0, 1};
  // Source 0 gets a volume control and nothing else, so the scan has a volume to report but must
  // leave mute marked as absent.
  mux.destinations[0].sources[0].controls = {Control(MIXERCONTROL_CONTROLTYPE_VOLUME, "Line Volume")};
  ScopedMixerTopology t({mux});
  ScopedTraceCapture trace;
  ASSERT_EQ(mixer_.EnumerateMicrophones(), 0);
  EXPECT_EQ(trace.Count("MUX selection is 0 [0,2]"), 1);
  EXPECT_EQ(trace.Count("component type         : 0x1002 (SRC_LINE)"), 1);
  EXPECT_EQ(trace.Count("the selected (to be controlled) source is not a microphone type"), 1);
  EXPECT_EQ(mixer_.MicrophoneLine(0).volumeControlId, ControlIds(0, 0, 0)[0]);
  EXPECT_FALSE(mixer_.MicrophoneLine(0).muteValid);
}

TEST_F(WaveMixer, ASingleLineInUsesTheDestinationControlsWithBooleanAsBoost) {
  ScopedMixerTopology t({PresetTopology(MixerPreset::kWaveInLineIn, "Card")});
  ScopedTraceCapture trace;
  ASSERT_EQ(mixer_.EnumerateMicrophones(), 0);
  EXPECT_EQ(trace.Count("component type         : 0x1002 (SRC_LINE)"), 1);
  EXPECT_EQ(trace.Count("the connected (to be controlled) source is not a microphone type"), 1);
  // The ids are taken from the destination and not from its source: the first is the volume, the
  // second the mute, and the third the boolean that stands in for boost.
  const std::vector<DWORD> dest = ControlIds(0, 0);
  const auto& e = mixer_.MicrophoneLine(0);
  EXPECT_EQ(e.volumeControlId, dest[0]);
  EXPECT_EQ(e.muteControlId, dest[1]);
  ASSERT_TRUE(e.onOffValid);
  EXPECT_EQ(e.onOffControlId, dest[2]);
}

TEST_F(WaveMixer, SeveralSourcesWithoutAMuxAreRefusedAndFortyOneMixersAreTooMany) {
  {
    ScopedMixerTopology t({PresetTopology(MixerPreset::kWaveInSeveralSourcesNoMux, "Card")});
    ScopedTraceCapture trace;
    // One mixer without usable controls does not fail the whole scan. Its entry still says that a
    // microphone exists, but with no valid volume, so a caller has to test each flag on its own.
    EXPECT_EQ(mixer_.EnumerateMicrophones(), 0);
    EXPECT_EQ(trace.Count("failed to locate valid microphone controls for this mixer"), 1);
    EXPECT_TRUE(mixer_.MicrophoneLine(0).microphoneValid);
    EXPECT_FALSE(mixer_.MicrophoneLine(0).volumeValid);
  }
  // Both scans refuse this many mixers before they look at a single one, which is why neither the
  // per-mixer line nor the device count appears in the trace.
  std::vector<MixerTopology> many(41, PresetTopology(MixerPreset::kSpeakers, "Card"));
  ScopedMixerTopology t(many);
  ScopedTraceCapture trace;
  EXPECT_EQ(mixer_.EnumerateSpeakers(), -1);
  EXPECT_EQ(mixer_.EnumerateMicrophones(), -1);
  EXPECT_EQ(trace.Count("[mixerID="), 0);
  EXPECT_EQ(trace.Count("#mixer devices"), 0);
}

// Lines with more controls or items than the system was first built for are
// read whole: a 30-control destination and a 25-item MUX.
TEST_F(WaveMixer, LongLinesAndLongMuxesAreReadWhole) {
  MixerLineLayout wide = Line(MIXERLINE_COMPONENTTYPE_DST_WAVEIN, "Wide", {});
  // The switches take positions 0 to 28 and the volume control position 29, so the volume is found
  // only if the whole line is read. The microphone source has no controls, which leaves the
  // destination's own to be used.
  for (int i = 0; i < 29; ++i) wide.controls.push_back(Control(MIXERCONTROL_CONTROLTYPE_BOOLEAN, "Switch " + std::to_string(i)));
  wide.controls.push_back(Control(MIXERCONTROL_CONTROLTYPE_VOLUME, "Wide Volume"));
  wide.sources.push_back(Line(MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE, "Mic", {}));
  MixerTopology wideMixer{"Wide", {wide}};

  MixerLineLayout longMux = Line(MIXERLINE_COMPONENTTYPE_DST_WAVEIN, "Long", {});
  MixerControlLayout mux = Control(MIXERCONTROL_CONTROLTYPE_MUX, "Source");
  for (int i = 0; i < 25; ++i) {
    mux.items.push_back("Item " + std::to_string(i));
    // Only item 0 is selected. With 25 items in reverse order that means source 24, the last one.
    mux.values.push_back(i == 0 ? 1 : 0);
    // The microphone is source 24 and the only source with a control, so a scan that stopped early
    // or mapped the item wrongly would find no volume.
    longMux.sources.push_back(i == 24 ? Line(MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE, "Mic",
                                             {Control(MIXERCONTROL_CONTROLTYPE_VOLUME, "Mic Volume")})
                                      : Line(MIXERLINE_COMPONENTTYPE_SRC_LINE, "Line " + std::to_string(i), {}));
  }
  longMux.controls = {mux};
  MixerTopology muxMixer{"Long", {longMux}};

  // The order sets the mixer ids: the wide mixer is 0 and the one with the long MUX is 1.
  ScopedMixerTopology t({wideMixer, muxMixer});
  ScopedTraceCapture trace;
  ASSERT_EQ(mixer_.EnumerateMicrophones(), 0);
  const std::vector<DWORD> wideIds = ControlIds(0, 0);
  ASSERT_EQ(wideIds.size(), 30u);
  EXPECT_EQ(mixer_.MicrophoneLine(0).volumeControlId, wideIds[29]);
  EXPECT_EQ(mixer_.MicrophoneLine(0).onOffControlId, wideIds[28]) << "the last boolean";
  EXPECT_EQ(trace.Count("MUX selection is 24 [0,24]"), 1);
  EXPECT_EQ(mixer_.MicrophoneLine(1).volumeControlId, ControlIds(1, 0, 24)[0]);
  // The trace covers both scans, so a count of 1 below means that the long item list is reported
  // once in total. The wide line has many controls but no item list, so it adds nothing to these
  // counts.
  EXPECT_EQ(mixer_.EnumerateAll(), 0);
  EXPECT_EQ(trace.Count("cMultipleItems > 20"), 1);
  EXPECT_EQ(trace.Count("cMultipleItems         : 25"), 1);
  EXPECT_EQ(trace.Count("(CONTROLTYPE_MUX)"), 1);
}

TEST_F(WaveMixer, OpeningNeedsTheScanEntryOfTheDevicesMixer) {
  // Wave-out 0 maps to mixer 0, which has no speaker line.
  ScopedMixerTopology t({PresetTopology(MixerPreset::kWaveInLineIn, "In"), PresetTopology(MixerPreset::kSpeakers, "Out")});
  // The scan succeeds although mixer 0 has no speaker line, because mixer 1 has one. Opening does
  // not move on to mixer 1, though: the device is tied to its own mixer, and the call fails.
  ASSERT_EQ(mixer_.EnumerateSpeakers(), 0);
  ScopedTraceCapture trace;
  EXPECT_EQ(mixer_.OpenSpeaker(kDefaultDevice), -1);
  EXPECT_EQ(trace.Count("specified output device <=> mixer ID 0"), 1);
  EXPECT_EQ(trace.Count("it is not possible to control the speaker volume for this mixer device"), 1);
  EXPECT_FALSE(mixer_.SpeakerIsInitialized());
  uint32_t v = 0;
  // The failed open leaves no mixer selected, so a volume request is refused too.
  EXPECT_EQ(mixer_.SpeakerVolume(v), -1);
  EXPECT_EQ(trace.Count("no avaliable output mixer exists"), 1);
}

// ---- through the wave device ----

TEST(WaveDeviceMixer, SpeakerVolumeAndMuteAreTheEndpoints) {
  AudioScope scope;
  ScopedAudioEndpoints eps("render:Speakers=null;capture:Mic=null");
  WaveRig rig;
  AudioDeviceWindowsWave& d = rig.dev;
  ASSERT_EQ(d.SetPlayoutDeviceType(kDefaultDevice), 0);
  bool available = false;
  // The question opens the speaker mixer to find the answer and closes it again, so InitSpeaker is
  // still needed before the volume can be read or set.
  EXPECT_EQ(d.SpeakerVolumeIsAvailable(available), 0);
  EXPECT_TRUE(available);
  EXPECT_FALSE(d.SpeakerIsInitialized()) << "closed after the question";
  ASSERT_EQ(d.InitSpeaker(), 0);
  ASSERT_TRUE(d.SpeakerIsInitialized());
  // The start values differ from the expected limits, so a call that succeeds without writing its
  // result is noticed.
  uint32_t maxVol = 0, minVol = 9, vol = 0;
  EXPECT_EQ(d.MaxSpeakerVolume(maxVol), 0);
  EXPECT_EQ(d.MinSpeakerVolume(minVol), 0);
  EXPECT_EQ(maxVol, 65535u);
  EXPECT_EQ(minVol, 0u);
  ASSERT_EQ(d.SetSpeakerVolume(0), 0);
  float db = 0;
  // Reads the level from the endpoint itself and not through the device, which shows that the
  // mixer control moves the real volume. Setting 0 gives the endpoint's lowest level, -65.25 dB.
  ASSERT_EQ(plat::audio::GetVolumeDb(DefaultId(Flow::kRender), &db), S_OK);
  EXPECT_FLOAT_EQ(db, -65.25f);
  ASSERT_EQ(d.SetSpeakerVolume(65535), 0);
  EXPECT_EQ(d.SpeakerVolume(vol), 0);
  EXPECT_EQ(vol, 65535u);
  ScopedTraceCapture trace;
  ASSERT_EQ(d.SetSpeakerMute(true), 0);
  // The control id between these two fragments is assigned at run time, so the line is matched in
  // two parts around it.
  EXPECT_EQ(trace.Count("SetBooleanControlValue(mixId=0, dwControlID="), 1);
  EXPECT_EQ(trace.Count(", value=1)"), 1);
  bool mute = false;
  ASSERT_EQ(plat::audio::GetMute(DefaultId(Flow::kRender), &mute), S_OK);
  EXPECT_TRUE(mute);
  EXPECT_EQ(d.SpeakerMute(mute), 0);
  EXPECT_TRUE(mute);
  ASSERT_EQ(d.SetSpeakerMute(false), 0);
  EXPECT_EQ(d.SpeakerMute(mute), 0);
  EXPECT_FALSE(mute);
}

TEST(WaveDeviceMixer, MicrophoneVolumeMuteAndBoostRoundTrip) {
  AudioScope scope;
  ScopedAudioEndpoints eps("render:Speakers=null;capture:Mic=null");
  WaveRig rig;
  AudioDeviceWindowsWave& d = rig.dev;
  ASSERT_EQ(d.SetRecordingDevice(0), 0);
  uint32_t maxVol = 0;
  EXPECT_EQ(d.MaxMicrophoneVolume(maxVol), -1) << "before InitMicrophone";
  // Pointers to members let the three questions share one set of checks. Each must answer yes and
  // leave the microphone closed, so that none of them affects the next.
  for (auto question : {&AudioDeviceWindowsWave::MicrophoneVolumeIsAvailable,
                        &AudioDeviceWindowsWave::MicrophoneMuteIsAvailable,
                        &AudioDeviceWindowsWave::MicrophoneBoostIsAvailable}) {
    bool available = false;
    EXPECT_EQ((d.*question)(available), 0);
    EXPECT_TRUE(available);
    EXPECT_FALSE(d.MicrophoneIsInitialized());
  }
  ASSERT_EQ(d.InitMicrophone(), 0);
  EXPECT_EQ(d.MaxMicrophoneVolume(maxVol), 0);
  EXPECT_EQ(maxVol, 65535u);
  uint32_t vol = 0;
  // The control has the same range of 0 to 65535 as the interface, so a value in between comes
  // back without rounding.
  ASSERT_EQ(d.SetMicrophoneVolume(1234), 0);
  EXPECT_EQ(d.MicrophoneVolume(vol), 0);
  EXPECT_EQ(vol, 1234u);
  for (bool on : {true, false}) {
    // Starting from the opposite value makes the check fail if the getter leaves its argument
    // alone. The loop ends with false, which leaves mute and boost switched off.
    bool got = !on;
    ASSERT_EQ(d.SetMicrophoneMute(on), 0);
    EXPECT_EQ(d.MicrophoneMute(got), 0);
    EXPECT_EQ(got, on);
    got = !on;
    ASSERT_EQ(d.SetMicrophoneBoost(on), 0);
    EXPECT_EQ(d.MicrophoneBoost(got), 0);
    EXPECT_EQ(got, on);
  }
}

TEST(WaveDeviceMixer, BoostNeedsAnOnOffControl) {
  AudioScope scope;
  ScopedAudioEndpoints eps("render:Speakers=null;capture:Mic=null");
  MixerLineLayout in = Line(MIXERLINE_COMPONENTTYPE_DST_WAVEIN, "Recording", {});
  // The microphone has a volume control and nothing else. That is enough for InitMicrophone to
  // succeed, while boost and mute each fail later with a trace of their own.
  in.sources.push_back(Line(MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE, "Mic",
                            {Control(MIXERCONTROL_CONTROLTYPE_VOLUME, "Mic Volume")}));
  ScopedMixerTopology t({PresetTopology(MixerPreset::kSpeakers, "Out"), MixerTopology{"In", {in}}});
  WaveRig rig;
  ASSERT_EQ(rig.dev.SetRecordingDeviceType(kDefaultDevice), 0);
  ASSERT_EQ(rig.dev.InitMicrophone(), 0);
  ScopedTraceCapture trace;
  EXPECT_EQ(rig.dev.SetMicrophoneBoost(true), -1);
  EXPECT_EQ(trace.Count("no boost control exists for this wave-in line"), 1);
  bool muted = false;
  EXPECT_EQ(rig.dev.MicrophoneMute(muted), -1);
  EXPECT_EQ(trace.Count("it is not possible to mute this microphone line"), 1);
}

TEST(WaveDeviceMixer, WaveOutVolumeFollowsTheDeviceCapabilities) {
  AudioScope scope;
  ScopedAudioEndpoints eps("render:Speakers=null;capture:Mic=null");
  WaveRig rig;
  AudioDeviceWindowsWave& d = rig.dev;
  ScopedTraceCapture trace;
  // No open device: device 0 stands in.
  ASSERT_EQ(d.SetWaveOutVolume(0x1111, 0x2222), 0);
  EXPECT_EQ(trace.Count("no open playout device exists => using default"), 1);
  ASSERT_EQ(d.SetPlayoutDeviceType(kDefaultDevice), 0);
  ASSERT_EQ(d.InitPlayout(), 0);
  uint16_t left = 0, right = 0;
  ASSERT_EQ(d.WaveOutVolume(left, right), 0);
  EXPECT_EQ(left, 0x1111);
  EXPECT_EQ(right, 0x2222);
  {
    // The capabilities change while the device is open, and the next call must already follow
    // them. Without WAVECAPS_LRVOLUME the device only reports the limit; the call still succeeds
    // and the right value reads back as 0x4444.
    plat::testing::ScopedWaveOutSupport one(DefaultId(Flow::kRender), WAVECAPS_VOLUME);
    trace.Clear();
    EXPECT_EQ(d.SetWaveOutVolume(0x3333, 0x4444), 0);
    EXPECT_EQ(trace.Count("device does not support volume control on both channels"), 1);
    ASSERT_EQ(d.WaveOutVolume(left, right), 0);
    EXPECT_EQ(right, 0x4444);
  }
  {
    // With no volume flag at all, setting and reading both fail. Each logs the same line, hence
    // the count of 2 after the trace was cleared.
    plat::testing::ScopedWaveOutSupport none(DefaultId(Flow::kRender), 0);
    trace.Clear();
    EXPECT_EQ(d.SetWaveOutVolume(1, 1), -1);
    EXPECT_EQ(d.WaveOutVolume(left, right), -1);
    EXPECT_EQ(trace.Count("device does not support volume control using the Wave API"), 2);
  }
  EXPECT_EQ(d.StopPlayout(), 0);
}

}  // namespace
}  // namespace vox
