// Test hooks of the mixer face. For tests only.
#pragma once
#include <plat/mixer.h>

#include <string>
#include <vector>

namespace plat::testing {

struct MixerControlLayout {
  DWORD type = MIXERCONTROL_CONTROLTYPE_VOLUME;
  std::string name;
  DWORD minimum = 0, maximum = 65535, steps = 65536;
  std::vector<std::string> items;  // MUX item names
  std::vector<LONG> values;        // one per item (MUX) or one value; empty: 0
};

struct MixerLineLayout {
  DWORD componentType = MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE;
  std::string name;
  DWORD flags = MIXERLINE_LINEF_ACTIVE;
  std::vector<MixerControlLayout> controls;
  std::vector<MixerLineLayout> sources;  // destinations only
};

// A mixer: its product name and destination lines. A destination of type
// speakers whose controls are named "Master Volume"/"Master Mute" follows the
// endpoint's volume and mute.
struct MixerTopology {
  std::string name;
  std::vector<MixerLineLayout> destinations;
};

enum class MixerPreset {
  kSpeakers,                 // speakers with volume and mute
  kWaveInNoControls,         // wave-in without controls, two microphone sources
  kWaveInMux,                // wave-in with one MUX over three sources, the last selected
  kWaveInLineIn,             // wave-in with one line-in source, controls on the destination
  kWaveInSeveralSourcesNoMux,
};
MixerTopology PresetTopology(MixerPreset preset, const std::string& name);

// Replaces the mixers (an index is no longer tied to an endpoint unless the
// entry's speakers follow one: `endpoints[i]`, may be empty) and restores
// the endpoint mixers at the end.
class ScopedMixerTopology {
 public:
  explicit ScopedMixerTopology(std::vector<MixerTopology> mixers, std::vector<std::string> endpoints = {});
  ~ScopedMixerTopology();
  ScopedMixerTopology(const ScopedMixerTopology&) = delete;
  ScopedMixerTopology& operator=(const ScopedMixerTopology&) = delete;
};

}  // namespace plat::testing
