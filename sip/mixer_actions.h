// Volume, mute and microphone boost of the lines of a mixer device, as page
// script reads and sets them. A line is named by the component type of a
// destination and of a source; a source equal to the destination names the
// destination line itself.
#pragma once
#include <plat/mixer.h>

#include <cstdint>

enum MixerOperation : int {
  kMixerSetVolume = 0,
  kMixerGetVolume = 1,
  kMixerSetMute = 2,
  kMixerGetMute = 3,
  kMixerSetBoost = 4,
  kMixerGetBoost = 5,
};

// 1 when at least one matching line answered 1, else 0 (also for an unknown
// operation). A get writes the value of the last matching line to *value.
int MixerPerformAction(HMIXER mixer, int32_t* value, DWORD destinationType, DWORD sourceType, int operation);
// The operation on one line reached through a destination of destinationType.
int MixerLineAction(const MIXERLINEW& line, int32_t* value, HMIXER mixer, DWORD destinationType, DWORD sourceType,
                    int operation);
// 1 when the destination has a list control with an item of the source type;
// *selected then holds that item's selection.
int MixerIsSourceSelected(HMIXER mixer, DWORD destinationType, DWORD sourceType, int32_t* selected);
// Selects the source in the destination's list control, or deselects it by
// selecting another source instead; 1 when the control took the values.
int MixerSelectSource(HMIXER mixer, DWORD destinationType, DWORD sourceType, bool select);
// True when a control name holds one of the words drivers use for a
// microphone boost (in several languages), without regard to case.
bool MixerIsBoostName(const WCHAR* name);
