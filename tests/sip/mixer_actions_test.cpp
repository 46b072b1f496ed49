// Mixer actions on the virtual mixer presets: volume, mute through the
// recording selection, microphone boost found by the words in its name.
#include <gtest/gtest.h>
#include <plat/mixer.h>
#include <plat/testing/audio.h>
#include <plat/testing/mixer.h>

#include <string>
#include <vector>

#include "sip/mixer_actions.h"

namespace {

using plat::testing::MixerControlLayout;
using plat::testing::MixerLineLayout;
using plat::testing::MixerPreset;
using plat::testing::MixerTopology;
using plat::testing::PresetTopology;
using plat::testing::ScopedMixerTopology;

// The tests install virtual mixers or endpoints, open one through Mixer and drive it with Act.
// Where it matters which control was reached, Mixer::Control reads the value straight from the
// mixer API, so an action that both sets and gets the wrong control is still caught. The virtual
// devices are declared before the Mixer that opens them, and since locals are destroyed in reverse
// order, the handle is closed while its device still exists.
constexpr DWORD kWaveIn = MIXERLINE_COMPONENTTYPE_DST_WAVEIN;
constexpr DWORD kMic = MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE;

// Widens one char to one UTF-16 unit without decoding, so it is right for ASCII names only, which
// is what the tests here pass.
std::u16string Wide(const char* s) { return std::u16string(s, s + std::char_traits<char>::length(s)); }

class Mixer {
 public:
  // EXPECT rather than ASSERT, because a fatal assertion needs to return and cannot be used in a
  // constructor. A failed open is recorded, but the test runs on.
  explicit Mixer(UINT index = 0) { EXPECT_EQ(MMSYSERR_NOERROR, mixerOpen(&h_, index, 0, 0, MIXER_OBJECTF_MIXER)); }
  ~Mixer() { mixerClose(h_); }
  HMIXER get() const { return h_; }
  // The value of the first control of that name, read past the actions.
  LONG Control(const std::string& name) const {
    // The number of destinations is not asked for: the index counts up until the query returns an
    // error, which ends the search.
    for (DWORD d = 0;; ++d) {
      MIXERLINEW dst{};
      dst.cbStruct = sizeof dst;
      dst.dwDestination = d;
      if (mixerGetLineInfoW(Obj(), &dst, MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_DESTINATION)) break;
      // The destination goes in front of its sources, so when both have a control of the wanted
      // name, the destination's is the one read.
      std::vector<MIXERLINEW> lines{dst};
      for (DWORD s = 0; s < dst.cConnections; ++s) {
        MIXERLINEW src{};
        src.cbStruct = sizeof src;
        src.dwDestination = d;
        src.dwSource = s;
        if (mixerGetLineInfoW(Obj(), &src, MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_SOURCE) == 0) lines.push_back(src);
      }
      for (const auto& l : lines) {
        if (l.cControls == 0) continue;
        std::vector<MIXERCONTROLW> c(l.cControls);
        MIXERLINECONTROLSW lc{};
        lc.cbStruct = sizeof lc;
        lc.dwLineID = l.dwLineID;
        lc.cControls = l.cControls;
        lc.cbmxctrl = sizeof(MIXERCONTROLW);
        lc.pamxctrl = c.data();
        if (mixerGetLineControlsW(Obj(), &lc, MIXER_OBJECTF_HMIXER)) continue;
        for (const auto& ctl : c) {
          if (std::u16string(ctl.szName) != Wide(name.c_str())) continue;
          // Plain controls report zero items but still have one value, hence the minimum of one. A
          // list of three items gets three LONGs, of which the caller sees the first.
          std::vector<LONG> v(std::max<DWORD>(ctl.cMultipleItems, 1));
          MIXERCONTROLDETAILS d{};
          d.cbStruct = sizeof d;
          d.dwControlID = ctl.dwControlID;
          // One channel asks for a single value covering the whole control, so the buffer needs no
          // factor for stereo.
          d.cChannels = 1;
          d.cMultipleItems = ctl.cMultipleItems;
          d.cbDetails = sizeof(LONG);
          d.paDetails = v.data();
          EXPECT_EQ(MMSYSERR_NOERROR, mixerGetControlDetailsW(Obj(), &d, MIXER_OBJECTF_HMIXER));
          return v[0];
        }
      }
    }
    ADD_FAILURE() << "no control " << name;
    // No test here expects -1, so the caller's comparison fails along with the failure recorded
    // above.
    return -1;
  }

 private:
  // The mixer functions take a device index or a handle through the same parameter. The cast goes
  // together with MIXER_OBJECTF_HMIXER in the calls, which says that this is an open handle.
  HANDLE Obj() const { return reinterpret_cast<HANDLE>(h_); }
  HMIXER h_ = nullptr;
};

// The value is input for the set operations and output for the get operations. The result is 1
// when a line answered and 0 when none did; it is no count, as two matching microphones also give
// 1.
int Act(const Mixer& m, int32_t* value, DWORD dst, DWORD src, int op) {
  return MixerPerformAction(m.get(), value, dst, src, op);
}

MixerControlLayout Ctl(DWORD type, const std::string& name, DWORD maximum = 1) {
  MixerControlLayout c;
  c.type = type;
  c.name = name;
  c.maximum = maximum;
  // Steps count both ends of the range from 0: a maximum of 65535 gives 65536 steps, the default
  // of 1 gives the two states of a switch.
  c.steps = maximum + 1;
  return c;
}

// A recording destination without a list control over one microphone with
// these controls.
MixerTopology MicWith(std::vector<MixerControlLayout> controls) {
  MixerLineLayout mic;
  mic.componentType = kMic;
  mic.name = "Microphone";
  mic.controls = std::move(controls);
  MixerLineLayout d;
  d.componentType = kWaveIn;
  d.name = "Recording Control";
  // The braces copy mic, so its controls must be filled in before this point.
  d.sources = {mic};
  return MixerTopology{"Card", {d}};
}

// Every candidate is an on/off control, even "Mic Volume", so its name alone decides whether the
// action accepts it.
TEST(MixerBoost, FoundByWordsInItsName) {
  struct Case {
    const char* name;
    bool boost;
  } cases[] = {{"Microphone Boost", true}, {"Ganho do microfone", true}, {"+20 dB Boost", true},
               {"Mic Volume", false},      {"AGC", true},                {"Sensibilidade", true},
               {"Aumentar", true},         {"Amplificador", true},       {"Mute", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.boost, MixerIsBoostName(Wide(c.name).c_str()));
    // The boost is one of the line's controls, after a plain volume.
    ScopedMixerTopology topology(
        {MicWith({Ctl(MIXERCONTROL_CONTROLTYPE_VOLUME, "Level", 65535), Ctl(MIXERCONTROL_CONTROLTYPE_ONOFF, c.name)})});
    Mixer m;
    int32_t v = 1;
    EXPECT_EQ(c.boost ? 1 : 0, Act(m, &v, kWaveIn, kMic, kMixerSetBoost));
    EXPECT_EQ(c.boost ? 1 : 0, m.Control(c.name));
    EXPECT_EQ(0, m.Control("Level"));
    // 7 is neither switch state. For "Mute" the get answers 0 and leaves the 7, while for "AGC" it
    // must be replaced by the 1 set above.
    v = 7;
    EXPECT_EQ(c.boost ? 1 : 0, Act(m, &v, kWaveIn, kMic, kMixerGetBoost));
    EXPECT_EQ(c.boost ? 1 : 7, v);
  }
}

// "Mic Volume" is passed over for want of a boost word. "Ganho" and "Microphone Boost" both
// qualify, and the earlier one takes the value alone.
TEST(MixerBoost, FirstMatchingControlInDriverOrderIsUsed) {
  ScopedMixerTopology topology({MicWith({Ctl(MIXERCONTROL_CONTROLTYPE_VOLUME, "Mic Volume", 65535),
                                         Ctl(MIXERCONTROL_CONTROLTYPE_ONOFF, "Ganho"),
                                         Ctl(MIXERCONTROL_CONTROLTYPE_ONOFF, "Microphone Boost")})});
  Mixer m;
  int32_t v = 1;
  ASSERT_EQ(1, Act(m, &v, kWaveIn, kMic, kMixerSetBoost));
  EXPECT_EQ(1, m.Control("Ganho"));
  EXPECT_EQ(0, m.Control("Microphone Boost"));
}

TEST(MixerMute, MicrophoneMuteChangesTheRecordingSelection) {
  ScopedMixerTopology topology({PresetTopology(MixerPreset::kWaveInMux, "Card")});
  Mixer m;
  // Starts at -1 so that the answer must really be written. The return value only says that the
  // question could be answered; the selection itself arrives here.
  int32_t selected = -1;
  ASSERT_EQ(1, MixerIsSourceSelected(m.get(), kWaveIn, kMic, &selected));
  EXPECT_EQ(1, selected);
  int32_t v = 1;
  // Mute is the inverse of the selection: 1 deselects the microphone, and the get below reports 1
  // because it is deselected.
  ASSERT_EQ(1, Act(m, &v, kWaveIn, kMic, kMixerSetMute));
  // Another source is recorded instead; the mute control stays as it was.
  ASSERT_EQ(1, MixerIsSourceSelected(m.get(), kWaveIn, kMic, &selected));
  EXPECT_EQ(0, selected);
  EXPECT_EQ(1, MixerIsSourceSelected(m.get(), kWaveIn, MIXERLINE_COMPONENTTYPE_SRC_COMPACTDISC, &selected));
  EXPECT_EQ(1, selected);
  EXPECT_EQ(0, m.Control("Microphone Mute"));
  v = -1;
  ASSERT_EQ(1, Act(m, &v, kWaveIn, kMic, kMixerGetMute));
  EXPECT_EQ(1, v);

  v = 0;
  ASSERT_EQ(1, Act(m, &v, kWaveIn, kMic, kMixerSetMute));
  ASSERT_EQ(1, MixerIsSourceSelected(m.get(), kWaveIn, kMic, &selected));
  EXPECT_EQ(1, selected);
  // A single-select control keeps only the microphone.
  EXPECT_EQ(1, MixerIsSourceSelected(m.get(), kWaveIn, MIXERLINE_COMPONENTTYPE_SRC_COMPACTDISC, &selected));
  EXPECT_EQ(0, selected);
  EXPECT_EQ(1, MixerIsSourceSelected(m.get(), kWaveIn, MIXERLINE_COMPONENTTYPE_SRC_LINE, &selected));
  EXPECT_EQ(0, selected);
  v = -1;
  ASSERT_EQ(1, Act(m, &v, kWaveIn, kMic, kMixerGetMute));
  EXPECT_EQ(0, v);
}

TEST(MixerMute, WithoutListControlTheMicrophoneMuteControlIsUsed) {
  ScopedMixerTopology topology({PresetTopology(MixerPreset::kWaveInNoControls, "Card")});
  Mixer m;
  int32_t selected = 0;
  // Both selection calls answer 0 here, which is what makes the set below turn to the lines' own
  // mute controls.
  EXPECT_EQ(0, MixerIsSourceSelected(m.get(), kWaveIn, kMic, &selected));
  EXPECT_EQ(0, MixerSelectSource(m.get(), kWaveIn, kMic, false));
  int32_t v = 1;
  ASSERT_EQ(1, Act(m, &v, kWaveIn, kMic, kMixerSetMute));
  // Both microphones of the destination match.
  EXPECT_EQ(1, m.Control("Microphone Mute"));
  EXPECT_EQ(1, m.Control("Rear Microphone Mute"));
  v = 0;
  ASSERT_EQ(1, Act(m, &v, kWaveIn, kMic, kMixerGetMute));
  EXPECT_EQ(1, v);
}

TEST(MixerVolume, SourceVolumeAndTheLastOfSeveralMatchingLines) {
  ScopedMixerTopology topology({PresetTopology(MixerPreset::kWaveInNoControls, "Card")});
  Mixer m;
  // A set goes to every matching line, so both microphones get 30000. A get visits them in the
  // same way and each overwrites the value, so the last one stays.
  int32_t v = 30000;
  ASSERT_EQ(1, Act(m, &v, kWaveIn, kMic, kMixerSetVolume));
  EXPECT_EQ(30000, m.Control("Microphone Volume"));
  EXPECT_EQ(30000, m.Control("Rear Microphone Volume"));
  // Only the rear microphone's volume changes; a get leaves the last line's.
  {
    MIXERLINEW src{};
    src.cbStruct = sizeof src;
    src.dwDestination = 0;
    // Source index 1 is the rear microphone. Handing its line straight to MixerLineAction skips
    // the search, which would have changed both, and leaves 30000 on the first and 12345 on the
    // second.
    src.dwSource = 1;
    ASSERT_EQ(0u, mixerGetLineInfoW(reinterpret_cast<HANDLE>(m.get()), &src,
                                    MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_SOURCE));
    int32_t rearValue = 12345;
    ASSERT_EQ(1, MixerLineAction(src, &rearValue, m.get(), kWaveIn, kMic, kMixerSetVolume));
  }
  v = 0;
  ASSERT_EQ(1, Act(m, &v, kWaveIn, kMic, kMixerGetVolume));
  EXPECT_EQ(12345, v);
}

TEST(MixerVolume, SpeakerVolumeAndMuteReachTheEndpoint) {
  plat::testing::ScopedAudioEndpoints eps("render:Speakers=null;capture:Mic=silence");
  Mixer m(0);
  constexpr DWORD kSpk = MIXERLINE_COMPONENTTYPE_DST_SPEAKERS;
  int32_t v = 40000;
  ASSERT_EQ(1, Act(m, &v, kSpk, kSpk, kMixerSetVolume));
  v = 0;
  ASSERT_EQ(1, Act(m, &v, kSpk, kSpk, kMixerGetVolume));
  // The endpoint's volume may come back one off from what was set, whereas the virtual presets are
  // compared exactly.
  EXPECT_NEAR(40000, v, 1);
  v = 1;
  ASSERT_EQ(1, Act(m, &v, kSpk, kSpk, kMixerSetMute));
  v = 0;
  ASSERT_EQ(1, Act(m, &v, kSpk, kSpk, kMixerGetMute));
  EXPECT_EQ(1, v);
  // The speakers have no boost and no microphone.
  EXPECT_EQ(0, Act(m, &v, kSpk, kSpk, kMixerGetBoost));
  EXPECT_EQ(0, Act(m, &v, kSpk, kMic, kMixerGetVolume));
  // The capture endpoint's mixer: its microphone's boost is found by name.
  Mixer capture(1);
  // Index 1 is the capture device; index 0, opened above, is the speakers. Each endpoint has a
  // mixer of its own.
  v = 1;
  EXPECT_EQ(1, Act(capture, &v, kWaveIn, kMic, kMixerSetBoost));
  v = 0;
  EXPECT_EQ(1, Act(capture, &v, kWaveIn, kMic, kMixerGetBoost));
  EXPECT_EQ(1, v);
}

// A source type equal to the destination type names the destination line:
// without a list control its own mute and boost controls answer.
TEST(MixerAction, DestinationLineItself) {
  ScopedMixerTopology topology({PresetTopology(MixerPreset::kWaveInLineIn, "Card")});
  Mixer m;
  int32_t v = 1;
  ASSERT_EQ(1, Act(m, &v, kWaveIn, kWaveIn, kMixerSetMute));
  EXPECT_EQ(1, m.Control("Recording Mute"));
  // v still holds the 1 from the mute call, since a set leaves it alone.
  ASSERT_EQ(1, Act(m, &v, kWaveIn, kWaveIn, kMixerSetBoost));
  EXPECT_EQ(1, m.Control("Recording Boost"));
  v = 20000;
  ASSERT_EQ(1, Act(m, &v, kWaveIn, kWaveIn, kMixerSetVolume));
  v = 0;
  ASSERT_EQ(1, Act(m, &v, kWaveIn, kWaveIn, kMixerGetVolume));
  EXPECT_EQ(20000, v);
  // Its line-in source has no controls.
  EXPECT_EQ(0, Act(m, &v, kWaveIn, MIXERLINE_COMPONENTTYPE_SRC_LINE, kMixerGetMute));
}

TEST(MixerAction, UnknownOperationNullHandleAndAbsentLinesAnswerZero) {
  ScopedMixerTopology topology({PresetTopology(MixerPreset::kWaveInMux, "Card")});
  Mixer m;
  int32_t v = 5;
  // 6 and -1 lie outside the known operations. They must be refused without touching v, which is
  // why it is checked against 5 afterwards.
  EXPECT_EQ(0, Act(m, &v, kWaveIn, kMic, 6));
  EXPECT_EQ(0, Act(m, &v, kWaveIn, kMic, -1));
  EXPECT_EQ(5, v);
  EXPECT_EQ(0, MixerPerformAction(nullptr, &v, kWaveIn, kMic, kMixerGetVolume));
  EXPECT_EQ(0, Act(m, &v, MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, kMic, kMixerGetVolume));
  // "Line In" has no controls, so it is no line for an action.
  EXPECT_EQ(0, Act(m, &v, kWaveIn, MIXERLINE_COMPONENTTYPE_SRC_LINE, kMixerGetVolume));
  EXPECT_EQ(5, v);
  // A closed handle.
  HMIXER closed = nullptr;
  // Opened by hand instead of through Mixer, whose destructor would close the handle a second
  // time.
  ASSERT_EQ(MMSYSERR_NOERROR, mixerOpen(&closed, 0, 0, 0, MIXER_OBJECTF_MIXER));
  mixerClose(closed);
  EXPECT_EQ(0, MixerPerformAction(closed, &v, kWaveIn, kMic, kMixerGetVolume));
}

}  // namespace
