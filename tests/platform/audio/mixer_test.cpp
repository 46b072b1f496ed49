/*
 * Drives the multimedia mixer calls against simulated audio devices and checks both the results
 * and the error codes. Each test first installs scoped endpoints or hand-built topologies, which
 * decide how many mixers exist and which index each one has; the mixer calls are then made while
 * that scope is alive. The usual path runs from a destination line to its controls by line ID, and
 * from a control to its values by control ID. The query helpers record a failed call themselves,
 * while SetValue hands the result back so that refusals can be tested too.
 */
#include <gtest/gtest.h>
#include <plat/mixer.h>
#include <plat/testing/audio.h>
#include <plat/testing/mixer.h>
#include <plat/wave.h>

#include <string>
#include <vector>
#include "tests/platform/audio/narrow.h"

namespace {

using plat::testing::MixerPreset;
using plat::testing::MixerTopology;
using plat::testing::PresetTopology;
using plat::testing::ScopedAudioEndpoints;
using plat::testing::ScopedMixerTopology;

using audio_test::Narrow;

// Mixer calls accept a device index in the same argument as a handle, and the MIXER_OBJECTF flags
// say how to read it. Going through uintptr_t widens the index to pointer size before the cast.
HANDLE Mx(UINT i) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(i)); }

// A failed query is recorded but does not stop the test, so the caller still gets the structure
// back and its own checks run on whatever the call left there.
MIXERLINEW Destination(UINT mixer, DWORD d) {
  MIXERLINEW l{};
  l.cbStruct = sizeof l;
  l.dwDestination = d;
  EXPECT_EQ(mixerGetLineInfoW(Mx(mixer), &l, MIXER_OBJECTF_MIXER | MIXER_GETLINEINFOF_DESTINATION), MMSYSERR_NOERROR);
  return l;
}

// The line must come from the same mixer, since its ID and control count are reused here. The
// array is sized to exactly cControls because a request for all controls is refused on any smaller
// count, as the large-line test shows with 20 of 31.
std::vector<MIXERCONTROLW> Controls(UINT mixer, const MIXERLINEW& line) {
  std::vector<MIXERCONTROLW> c(line.cControls);
  MIXERLINECONTROLSW lc{};
  lc.cbStruct = sizeof lc;
  lc.dwLineID = line.dwLineID;
  lc.cControls = line.cControls;
  lc.cbmxctrl = sizeof(MIXERCONTROLW);
  lc.pamxctrl = c.data();
  EXPECT_EQ(mixerGetLineControlsW(Mx(mixer), &lc, MIXER_GETLINECONTROLSF_ALL), MMSYSERR_NOERROR);
  return c;
}

std::vector<LONG> Values(HANDLE obj, DWORD flags, const MIXERCONTROLW& c, DWORD channels = 1) {
  // One value per channel and item, with a plain control counting as one item: a three-item MUX on
  // one channel gives 3 values, a volume control on two channels gives 2. The -7 filler makes a
  // value the call did not write stand out in a comparison.
  std::vector<LONG> v(channels * std::max<DWORD>(c.cMultipleItems, 1), -7);
  MIXERCONTROLDETAILS d{};
  d.cbStruct = sizeof d;
  d.dwControlID = c.dwControlID;
  d.cChannels = channels;
  // This stays 0 for a control without items. Only the buffer size above rounds 0 up to 1.
  d.cMultipleItems = c.cMultipleItems;
  d.cbDetails = sizeof(LONG);
  d.paDetails = v.data();
  EXPECT_EQ(mixerGetControlDetailsW(obj, &d, flags | MIXER_GETCONTROLDETAILSF_VALUE), MMSYSERR_NOERROR);
  return v;
}

// Sends a single value with an item count of 0, so it suits volume and switch controls but not a
// MUX. The value is a by-value parameter, so its address is good for the length of the call.
MMRESULT SetValue(HANDLE obj, DWORD flags, const MIXERCONTROLW& c, LONG value) {
  MIXERCONTROLDETAILS d{};
  d.cbStruct = sizeof d;
  d.dwControlID = c.dwControlID;
  d.cChannels = 1;
  d.cbDetails = sizeof(LONG);
  d.paDetails = &value;
  return mixerSetControlDetails(obj, &d, flags | MIXER_SETCONTROLDETAILSF_VALUE);
}

TEST(Mixer, SpeakerVolumeAndMuteAreTheEndpoints) {
  const std::string config = "render:Speakers=null;capture:Mic=null";
  ScopedAudioEndpoints eps(config);
  // The IDs come in the order of the config text, so ids[0] is the Speakers endpoint behind mixer
  // 0.
  const auto ids = plat::testing::AudioEndpointIds(config);
  ASSERT_EQ(mixerGetNumDevs(), 2u);
  const MIXERLINEW spk = Destination(0, 0);
  EXPECT_EQ(spk.dwComponentType, MIXERLINE_COMPONENTTYPE_DST_SPEAKERS);
  EXPECT_EQ(spk.fdwLine & MIXERLINE_LINEF_ACTIVE, MIXERLINE_LINEF_ACTIVE);
  const auto c = Controls(0, spk);
  ASSERT_EQ(c.size(), 2u);
  ASSERT_EQ(c[0].dwControlType, MIXERCONTROL_CONTROLTYPE_VOLUME);
  ASSERT_EQ(c[1].dwControlType, MIXERCONTROL_CONTROLTYPE_MUTE);
  HMIXER h = nullptr;
  ASSERT_EQ(mixerOpen(&h, 0, 0, 0, MIXER_OBJECTF_MIXER), MMSYSERR_NOERROR);
  const HANDLE obj = reinterpret_cast<HANDLE>(h);
  // Through the mixer to the endpoint and back.
  ASSERT_EQ(SetValue(obj, MIXER_OBJECTF_HMIXER, c[0], 0), MMSYSERR_NOERROR);
  // Starts at a value the check below would reject, so a call that wrote nothing could not pass.
  // Mixer volume 0 must arrive at the endpoint as -65.25 dB, and 0 dB set on the endpoint must
  // read back as 65535 on both channels.
  float db = 1;
  ASSERT_EQ(plat::audio::GetVolumeDb(ids[0], &db), S_OK);
  EXPECT_FLOAT_EQ(db, -65.25f);
  ASSERT_EQ(plat::audio::SetVolumeDb(ids[0], 0.0f), S_OK);
  EXPECT_EQ(Values(obj, MIXER_OBJECTF_HMIXER, c[0], 2), (std::vector<LONG>{65535, 65535}));
  // Mute is tested in both directions as well: set through the mixer and read at the endpoint,
  // then cleared at the endpoint and read through the mixer.
  ASSERT_EQ(SetValue(obj, MIXER_OBJECTF_HMIXER, c[1], 1), MMSYSERR_NOERROR);
  bool mute = false;
  ASSERT_EQ(plat::audio::GetMute(ids[0], &mute), S_OK);
  EXPECT_TRUE(mute);
  ASSERT_EQ(plat::audio::SetMute(ids[0], false), S_OK);
  EXPECT_EQ(Values(obj, MIXER_OBJECTF_HMIXER, c[1])[0], 0);
  // A mute control takes 0 or 1; any other value is refused instead of being treated as true.
  EXPECT_EQ(SetValue(obj, MIXER_OBJECTF_HMIXER, c[1], 2), MIXERR_INVALVALUE);
  EXPECT_EQ(mixerClose(h), MMSYSERR_NOERROR);
  EXPECT_EQ(mixerClose(h), MMSYSERR_INVALHANDLE);

  // A wave handle names its mixer.
  const WAVEFORMATEX f{WAVE_FORMAT_PCM, 1, 48000, 96000, 2, 16, 0};
  HWAVEIN in = nullptr;
  ASSERT_EQ(waveInOpen(&in, 0, &f, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  // 9 is no valid index here, so the check proves that the call wrote the result.
  UINT id = 9;
  ASSERT_EQ(mixerGetID(reinterpret_cast<HANDLE>(in), &id, MIXER_OBJECTF_HWAVEIN), MMSYSERR_NOERROR);
  // The microphone is wave input 0 but mixer 1, because the speakers already hold mixer 0. Wave
  // and mixer indices must therefore not be mixed up.
  EXPECT_EQ(id, 1u);
  ASSERT_EQ(waveInClose(in), MMSYSERR_NOERROR);
  ASSERT_EQ(mixerGetID(Mx(0), &id, MIXER_OBJECTF_WAVEOUT), MMSYSERR_NOERROR);
  EXPECT_EQ(id, 0u);
  // There is one wave output, so output index 1 is out of range even though a mixer 1 exists.
  EXPECT_EQ(mixerGetID(Mx(1), &id, MIXER_OBJECTF_WAVEOUT), MMSYSERR_BADDEVICEID);
}

TEST(Mixer, PresetsShowTheirTopology) {
  // Mixer indices follow the list order: "A" is mixer 0 and "D" is mixer 3.
  ScopedMixerTopology topo({PresetTopology(MixerPreset::kWaveInNoControls, "A"),
                            PresetTopology(MixerPreset::kWaveInMux, "B"),
                            PresetTopology(MixerPreset::kWaveInLineIn, "C"),
                            PresetTopology(MixerPreset::kWaveInSeveralSourcesNoMux, "D")});
  ASSERT_EQ(mixerGetNumDevs(), 4u);
  // No controls, two microphones.
  MIXERLINEW a = Destination(0, 0);
  EXPECT_EQ(a.dwComponentType, MIXERLINE_COMPONENTTYPE_DST_WAVEIN);
  EXPECT_EQ(a.cControls, 0u);
  EXPECT_EQ(a.cConnections, 2u);
  // A source is addressed by destination and source index together; source 1 is the second of the
  // two.
  MIXERLINEW src{};
  src.cbStruct = sizeof src;
  src.dwDestination = 0;
  src.dwSource = 1;
  ASSERT_EQ(mixerGetLineInfoW(Mx(0), &src, MIXER_GETLINEINFOF_SOURCE), MMSYSERR_NOERROR);
  EXPECT_EQ(src.dwComponentType, MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE);
  EXPECT_EQ(Narrow(src.szName), "Rear Microphone");
  EXPECT_EQ(src.cControls, 3u);
  // One MUX; item 0 is selected and names the last source.
  MIXERLINEW b = Destination(1, 0);
  const auto mux = Controls(1, b);
  ASSERT_EQ(mux.size(), 1u);
  ASSERT_EQ(mux[0].dwControlType, MIXERCONTROL_CONTROLTYPE_MUX);
  ASSERT_EQ(mux[0].cMultipleItems, 3u);
  EXPECT_EQ(Values(Mx(1), MIXER_OBJECTF_MIXER, mux[0]), (std::vector<LONG>{1, 0, 0}));
  // List texts come back as one structure per item, so cbDetails below is the size of a single
  // entry and not of the whole array.
  std::vector<MIXERCONTROLDETAILS_LISTTEXTW> texts(3);
  MIXERCONTROLDETAILS d{};
  d.cbStruct = sizeof d;
  d.dwControlID = mux[0].dwControlID;
  d.cChannels = 1;
  d.cMultipleItems = 3;
  d.cbDetails = sizeof(MIXERCONTROLDETAILS_LISTTEXTW);
  d.paDetails = texts.data();
  ASSERT_EQ(mixerGetControlDetailsW(Mx(1), &d, MIXER_GETCONTROLDETAILSF_LISTTEXT), MMSYSERR_NOERROR);
  EXPECT_EQ(Narrow(texts[0].szName), "Microphone");
  // For a MUX item, dwParam1 holds the line ID of the source it selects. Item 0 leads to source 2,
  // so item order and source order differ and a caller has to map them by line ID.
  MIXERLINEW byId{};
  byId.cbStruct = sizeof byId;
  byId.dwLineID = texts[0].dwParam1;
  ASSERT_EQ(mixerGetLineInfoW(Mx(1), &byId, MIXER_GETLINEINFOF_LINEID), MMSYSERR_NOERROR);
  EXPECT_EQ(byId.dwSource, 2u);
  // One line-in source; the controls sit on the destination.
  MIXERLINEW c = Destination(2, 0);
  EXPECT_EQ(c.cConnections, 1u);
  // A lookup by type returns one control, so a single structure with a count of 1 is enough.
  MIXERCONTROLW one{};
  MIXERLINECONTROLSW lc{};
  lc.cbStruct = sizeof lc;
  lc.dwLineID = c.dwLineID;
  lc.dwControlType = MIXERCONTROL_CONTROLTYPE_BOOLEAN;
  lc.cControls = 1;
  lc.cbmxctrl = sizeof one;
  lc.pamxctrl = &one;
  ASSERT_EQ(mixerGetLineControlsW(Mx(2), &lc, MIXER_GETLINECONTROLSF_ONEBYTYPE), MMSYSERR_NOERROR);
  EXPECT_EQ(Narrow(one.szName), "Recording Boost");
  ASSERT_EQ(SetValue(Mx(2), MIXER_OBJECTF_MIXER, one, 1), MMSYSERR_NOERROR);
  EXPECT_EQ(Values(Mx(2), MIXER_OBJECTF_MIXER, one)[0], 1);
  // The type has to match exactly: ONOFF is a switch much like BOOLEAN, yet the line has no
  // control of that type and the lookup fails.
  lc.dwControlType = MIXERCONTROL_CONTROLTYPE_ONOFF;
  EXPECT_EQ(mixerGetLineControlsW(Mx(2), &lc, MIXER_GETLINECONTROLSF_ONEBYTYPE), MIXERR_INVALCONTROL);
  // Several sources, no MUX.
  MIXERLINEW dd = Destination(3, 0);
  EXPECT_EQ(dd.cConnections, 2u);
  EXPECT_EQ(Controls(3, dd)[0].dwControlType, MIXERCONTROL_CONTROLTYPE_VOLUME);
}

TEST(Mixer, LargeLinesAndMuxesAreReadWhole) {
  MixerTopology t;
  t.name = "A mixer with a product name longer than thirty-one";
  plat::testing::MixerLineLayout d;
  d.componentType = MIXERLINE_COMPONENTTYPE_DST_WAVEIN;
  d.name = "A destination line name that runs well past the sixty-three characters a line name holds";
  // These 30 controls keep the layout's default type and range. With the MUX added after them the
  // line has 31 controls, and the MUX is at index 30.
  for (int i = 0; i < 30; ++i) {
    plat::testing::MixerControlLayout v;
    v.name = "v" + std::to_string(i);
    d.controls.push_back(v);
  }
  plat::testing::MixerControlLayout mux;
  mux.type = MIXERCONTROL_CONTROLTYPE_MUX;
  mux.name = "Mux";
  mux.maximum = 1;
  mux.steps = 2;
  for (int i = 0; i < 25; ++i) {
    mux.items.push_back("item" + std::to_string(i));
    // Only the last item is selected, so a reader that stopped early would miss the single 1 in
    // the list.
    mux.values.push_back(i == 24);
    plat::testing::MixerLineLayout src;
    src.componentType = MIXERLINE_COMPONENTTYPE_SRC_LINE;
    src.name = "s" + std::to_string(i);
    d.sources.push_back(src);
  }
  d.controls.push_back(mux);
  t.destinations.push_back(d);
  // 41 copies of the same topology give valid indices 0 to 40, which the capability queries below
  // probe on both sides of the limit.
  ScopedMixerTopology topo(std::vector<MixerTopology>(41, t));
  EXPECT_EQ(mixerGetNumDevs(), 41u);
  MIXERCAPSW caps{};
  ASSERT_EQ(mixerGetDevCapsW(40, &caps, sizeof caps), MMSYSERR_NOERROR);
  // The name fields hold 32, 64 and 16 characters including the terminator, so the long names are
  // cut to 31, 63 and 15.
  EXPECT_EQ(Narrow(caps.szPname), t.name.substr(0, 31));
  EXPECT_EQ(mixerGetDevCapsW(41, &caps, sizeof caps), MMSYSERR_BADDEVICEID);
  const MIXERLINEW line = Destination(0, 0);
  EXPECT_EQ(Narrow(line.szName), d.name.substr(0, 63));
  EXPECT_EQ(Narrow(line.szShortName), d.name.substr(0, 15));
  ASSERT_EQ(line.cControls, 31u);
  // A caller's array must match the line's control count.
  std::vector<MIXERCONTROLW> twenty(20);
  MIXERLINECONTROLSW lc{};
  lc.cbStruct = sizeof lc;
  lc.dwLineID = line.dwLineID;
  lc.cControls = 20;
  lc.cbmxctrl = sizeof(MIXERCONTROLW);
  lc.pamxctrl = twenty.data();
  EXPECT_EQ(mixerGetLineControlsW(Mx(0), &lc, MIXER_GETLINECONTROLSF_ALL), MMSYSERR_INVALPARAM);
  const auto all = Controls(0, line);
  ASSERT_EQ(all.size(), 31u);
  // Controls are listed in layout order, so index 29 is the last plain control.
  EXPECT_EQ(Narrow(all[29].szName), "v29");
  ASSERT_EQ(all[30].cMultipleItems, 25u);
  const auto v = Values(Mx(0), MIXER_OBJECTF_MIXER, all[30]);
  ASSERT_EQ(v.size(), 25u);
  EXPECT_EQ(v[24], 1);
  EXPECT_EQ(v[0], 0);
  // The item count must be the control's.
  MIXERCONTROLDETAILS det{};
  // 20 entries against the MUX's 25 items: a short count is refused, not answered with the first
  // 20.
  std::vector<LONG> small(20);
  det.cbStruct = sizeof det;
  det.dwControlID = all[30].dwControlID;
  det.cChannels = 1;
  det.cMultipleItems = 20;
  det.cbDetails = sizeof(LONG);
  det.paDetails = small.data();
  EXPECT_EQ(mixerGetControlDetailsW(Mx(0), &det, MIXER_GETCONTROLDETAILSF_VALUE), MMSYSERR_INVALPARAM);
}

// mixerMessage answers the interface path of the mixer's endpoint, the same
// text the wave device of that endpoint answers, by index or by handle.
TEST(Mixer, MessageAnswersTheEndpointsInterfacePath) {
  ScopedAudioEndpoints eps("render:Front=null;capture:Mic=silence");
  ASSERT_EQ(mixerGetNumDevs(), 2u);
  WCHAR wave[256] = {}, mixer[256] = {};
  ASSERT_EQ(waveOutMessage(reinterpret_cast<HWAVEOUT>(0), DRV_QUERYDEVICEINTERFACE,
                           reinterpret_cast<DWORD_PTR>(wave), sizeof wave),
            MMSYSERR_NOERROR);
  ASSERT_EQ(mixerMessage(reinterpret_cast<HMIXER>(0), DRV_QUERYDEVICEINTERFACE, reinterpret_cast<DWORD_PTR>(mixer),
                         sizeof mixer),
            MMSYSERR_NOERROR);
  EXPECT_EQ(std::u16string(mixer), std::u16string(wave));
  // Searching backwards from position 0 is a starts-with test. The prefix is that of a render
  // endpoint's interface path.
  EXPECT_EQ(std::u16string(mixer).rfind(u"\\\\?\\SWD#MMDEVAPI#{0.0.0.00000000}.", 0), 0u);
  ULONG bytes = 0;
  ASSERT_EQ(mixerMessage(reinterpret_cast<HMIXER>(1), DRV_QUERYDEVICEINTERFACESIZE, reinterpret_cast<DWORD_PTR>(&bytes), 0),
            MMSYSERR_NOERROR);
  WCHAR in[256] = {};
  ASSERT_EQ(waveInMessage(reinterpret_cast<HWAVEIN>(0), DRV_QUERYDEVICEINTERFACE, reinterpret_cast<DWORD_PTR>(in),
                          sizeof in),
            MMSYSERR_NOERROR);
  // The size is in bytes and includes the terminator, hence one extra character and the factor of
  // the character width.
  EXPECT_EQ(bytes, (std::u16string(in).size() + 1) * sizeof(WCHAR));
  HMIXER h = nullptr;
  ASSERT_EQ(mixerOpen(&h, 1, 0, 0, 0), MMSYSERR_NOERROR);
  // Clears the speaker path left from the index query, so the next comparison can pass only on
  // text written through the handle.
  std::fill(std::begin(mixer), std::end(mixer), 0);
  ASSERT_EQ(mixerMessage(h, DRV_QUERYDEVICEINTERFACE, reinterpret_cast<DWORD_PTR>(mixer), bytes), MMSYSERR_NOERROR);
  EXPECT_EQ(std::u16string(mixer), std::u16string(in));
  // Two bytes less is one character short, which is refused; a null buffer is refused with the
  // same code.
  EXPECT_EQ(mixerMessage(h, DRV_QUERYDEVICEINTERFACE, reinterpret_cast<DWORD_PTR>(mixer), bytes - 2),
            MMSYSERR_INVALPARAM);
  EXPECT_EQ(mixerMessage(h, DRV_QUERYDEVICEINTERFACE, 0, bytes), MMSYSERR_INVALPARAM);
  // The wave devices answer this ID query, but the mixer supports only the interface path.
  EXPECT_EQ(mixerMessage(h, DRV_QUERYFUNCTIONINSTANCEID, reinterpret_cast<DWORD_PTR>(mixer), bytes),
            MMSYSERR_NOTSUPPORTED);
  EXPECT_EQ(mixerClose(h), MMSYSERR_NOERROR);
  // A closed handle and an index past the last mixer give different errors, INVALHANDLE here and
  // BADDEVICEID below.
  EXPECT_EQ(mixerMessage(h, DRV_QUERYDEVICEINTERFACESIZE, reinterpret_cast<DWORD_PTR>(&bytes), 0), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(mixerMessage(reinterpret_cast<HMIXER>(2), DRV_QUERYDEVICEINTERFACESIZE, reinterpret_cast<DWORD_PTR>(&bytes), 0),
            MMSYSERR_BADDEVICEID);
  // A replaced topology without an endpoint has no path.
  ScopedMixerTopology only({plat::testing::PresetTopology(plat::testing::MixerPreset::kSpeakers, "Loose")});
  // The endpoints are still in scope, but index 0 now means the preset mixer. That mixer exists,
  // so the answer is NOTSUPPORTED and not BADDEVICEID.
  EXPECT_EQ(mixerMessage(reinterpret_cast<HMIXER>(0), DRV_QUERYDEVICEINTERFACESIZE, reinterpret_cast<DWORD_PTR>(&bytes), 0),
            MMSYSERR_NOTSUPPORTED);
}

}  // namespace
