/*
 * Reads and sets volume, mute, boost and recording-source selection through the Windows mixer API.
 * A request names a destination type, a source type and an operation; the entry point walks the
 * mixer's destinations and their source lines, and hands each matching line to the per-line
 * action. That action works on a control of the line itself, except that muting a recording source
 * first goes through the destination's list control, which holds the selection. Results are 1 for
 * success and 0 for failure.
 */
#include "sip/mixer_actions.h"

#include <vector>

namespace {

#define MIXERCONTROL_CT_CLASS_MASK 0xF0000000u
#define MIXERCONTROL_CT_CLASS_LIST 0x70000000u
#define MIXERCONTROL_CONTROLTYPE_SINGLESELECT_ 0x70010000u

HANDLE Object(HMIXER mixer) { return reinterpret_cast<HANDLE>(mixer); }
// Goes with every Object() cast: the flag tells the API that the value is an open mixer handle and
// not a device number.
constexpr DWORD kByHandle = MIXER_OBJECTF_HMIXER;

// Folds ASCII letters only; accented letters pass unchanged.
WCHAR Lower(WCHAR c) { return (c >= u'A' && c <= u'Z') ? static_cast<WCHAR>(c - u'A' + u'a') : c; }

// Only the text is folded, so word must already be in lower case. An empty text contains nothing.
bool Contains(const WCHAR* text, const char* word) {
  for (const WCHAR* start = text; *start; ++start) {
    size_t i = 0;
    while (word[i] && start[i] && Lower(start[i]) == static_cast<WCHAR>(word[i])) ++i;
    if (!word[i]) return true;
  }
  return false;
}

// Fetches all controls of a line in one call. The array must have exactly the line's control
// count, and a line without controls fails before the call.
bool ReadControls(HMIXER mixer, const MIXERLINEW& line, std::vector<MIXERCONTROLW>* out) {
  if (line.cControls == 0) return false;
  out->assign(line.cControls, MIXERCONTROLW{});
  MIXERLINECONTROLSW lc{};
  lc.cbStruct = sizeof lc;
  lc.dwLineID = line.dwLineID;
  lc.cControls = line.cControls;
  lc.cbmxctrl = sizeof(MIXERCONTROLW);
  lc.pamxctrl = out->data();
  return mixerGetLineControlsW(Object(mixer), &lc, kByHandle | MIXER_GETLINECONTROLSF_ALL) == MMSYSERR_NOERROR;
}

// Asks the mixer for the line's one control of this type; false when the line has none.
bool ControlByType(HMIXER mixer, const MIXERLINEW& line, DWORD type, MIXERCONTROLW* out) {
  *out = MIXERCONTROLW{};
  MIXERLINECONTROLSW lc{};
  lc.cbStruct = sizeof lc;
  lc.dwLineID = line.dwLineID;
  lc.dwControlType = type;
  lc.cControls = 1;
  lc.cbmxctrl = sizeof(MIXERCONTROLW);
  lc.pamxctrl = out;
  return mixerGetLineControlsW(Object(mixer), &lc, kByHandle | MIXER_GETLINECONTROLSF_ONEBYTYPE) ==
         MMSYSERR_NOERROR;
}

// One channel, one 4-byte value.
int GetOrSet(HMIXER mixer, const MIXERCONTROLW& control, int32_t* value, bool set) {
  // *value is read only when setting, so a caller may pass it uninitialised for a get; a failed
  // get leaves it unchanged.
  LONG v = set ? *value : 0;
  MIXERCONTROLDETAILS d{};
  d.cbStruct = sizeof d;
  d.dwControlID = control.dwControlID;
  // A channel count of 1 makes the mixer treat all channels alike, so a set reaches left and right
  // together.
  d.cChannels = 1;
  d.cbDetails = sizeof(LONG);
  d.paDetails = &v;
  if (set) return mixerSetControlDetails(Object(mixer), &d, kByHandle | MIXER_SETCONTROLDETAILSF_VALUE) == 0 ? 1 : 0;
  if (mixerGetControlDetailsW(Object(mixer), &d, kByHandle | MIXER_GETCONTROLDETAILSF_VALUE) != MMSYSERR_NOERROR)
    return 0;
  *value = v;
  return 1;
}

// The destination's list control with its items' source lines and values.
struct SourceList {
  MIXERCONTROLW control{};
  DWORD channels = 1;
  DWORD items = 0;
  std::vector<MIXERCONTROLDETAILS_LISTTEXTW> texts;
  // Laid out like texts, item by item with one entry per channel: with 2 channels, item 1 occupies
  // entries 2 and 3.
  std::vector<LONG> values;
  bool singleSelect = false;
};

// Finds the destination line, takes its first list-class control, then reads the item texts and
// the current values. False if any step fails or the list has no items.
bool ReadSourceList(HMIXER mixer, DWORD destinationType, SourceList* out) {
  MIXERLINEW line{};
  line.cbStruct = sizeof line;
  line.dwComponentType = destinationType;
  if (mixerGetLineInfoW(Object(mixer), &line, kByHandle | MIXER_GETLINEINFOF_COMPONENTTYPE) != MMSYSERR_NOERROR)
    return false;
  std::vector<MIXERCONTROLW> controls;
  if (!ReadControls(mixer, line, &controls)) return false;
  const MIXERCONTROLW* list = nullptr;
  for (const auto& c : controls)
    if ((c.dwControlType & MIXERCONTROL_CT_CLASS_MASK) == MIXERCONTROL_CT_CLASS_LIST) {
      list = &c;
      break;
    }
  if (!list) return false;
  // Copied because list points into the local vector, which ends with this function.
  out->control = *list;
  // A uniform control has one value for all channels; otherwise there is one per channel of the
  // line.
  out->channels = (list->fdwControl & MIXERCONTROL_CONTROLF_UNIFORM) ? 1 : line.cChannels;
  if (out->channels == 0) out->channels = 1;
  out->items = (list->fdwControl & MIXERCONTROL_CONTROLF_MULTIPLE) ? list->cMultipleItems : 0;
  out->singleSelect = list->dwControlType == MIXERCONTROL_CONTROLTYPE_MUX ||
                      list->dwControlType == MIXERCONTROL_CONTROLTYPE_SINGLESELECT_;
  // Entries in both arrays: 2 channels with 3 items need 6.
  const size_t n = size_t{out->channels} * out->items;
  if (n == 0) return false;
  out->texts.assign(n, MIXERCONTROLDETAILS_LISTTEXTW{});
  out->values.assign(n, 0);
  MIXERCONTROLDETAILS d{};
  d.cbStruct = sizeof d;
  d.dwControlID = list->dwControlID;
  d.cChannels = out->channels;
  d.cMultipleItems = out->items;
  d.cbDetails = sizeof(MIXERCONTROLDETAILS_LISTTEXTW);
  d.paDetails = out->texts.data();
  if (mixerGetControlDetailsW(Object(mixer), &d, kByHandle | MIXER_GETCONTROLDETAILSF_LISTTEXT) != MMSYSERR_NOERROR)
    return false;
  // The same request is reused for the values; only the entry size and the buffer change.
  d.cbDetails = sizeof(LONG);
  d.paDetails = out->values.data();
  return mixerGetControlDetailsW(Object(mixer), &d, kByHandle | MIXER_GETCONTROLDETAILSF_VALUE) == MMSYSERR_NOERROR;
}

// The component type of the source line an item names; false when unreadable.
bool ItemType(HMIXER mixer, const MIXERCONTROLDETAILS_LISTTEXTW& item, DWORD* type) {
  // For a list of sources, dwParam1 of an item's text holds the line ID of that source.
  MIXERLINEW line{};
  line.cbStruct = sizeof line;
  line.dwLineID = item.dwParam1;
  if (mixerGetLineInfoW(Object(mixer), &line, kByHandle | MIXER_GETLINEINFOF_LINEID) != MMSYSERR_NOERROR)
    return false;
  *type = line.dwComponentType;
  return true;
}

// Writes the whole value array back in the layout in which ReadSourceList read it, so channels,
// items and values must still agree.
bool Apply(HMIXER mixer, SourceList& s) {
  MIXERCONTROLDETAILS d{};
  d.cbStruct = sizeof d;
  d.dwControlID = s.control.dwControlID;
  d.cChannels = s.channels;
  d.cMultipleItems = s.items;
  d.cbDetails = sizeof(LONG);
  d.paDetails = s.values.data();
  return mixerSetControlDetails(Object(mixer), &d, kByHandle | MIXER_SETCONTROLDETAILSF_VALUE) == MMSYSERR_NOERROR;
}

// Sets the first and last channel value of every item (items step by the
// channel count).
void Mark(SourceList& s, size_t k, LONG v) {
  // With 2 channels and k = 2 this sets entries 2 and 3; with 1 channel both lines hit the same
  // entry.
  s.values[k] = v;
  s.values[k + s.channels - 1] = v;
}
void ClearAll(SourceList& s) {
  for (size_t k = 0; k < s.values.size(); k += s.channels) Mark(s, k, 0);
}

}  // namespace

// Matches driver-supplied control names by substring, in English and Portuguese or Spanish
// wording: "Mic Boost" is found through "boost". The words must stay in lower case.
bool MixerIsBoostName(const WCHAR* name) {
  static const char* const kWords[] = {"db", "sensib", "boost", "gain", "ganh", "agc", "cag", "aument", "amplific"};
  for (const char* w : kWords)
    if (Contains(name, w)) return true;
  return false;
}

// Reports the first channel's value of the first item with this source type. On 0, *selected is
// left unchanged.
int MixerIsSourceSelected(HMIXER mixer, DWORD destinationType, DWORD sourceType, int32_t* selected) {
  SourceList s;
  if (!ReadSourceList(mixer, destinationType, &s)) return 0;
  for (size_t k = 0; k < s.values.size(); k += s.channels) {
    DWORD type = 0;
    if (ItemType(mixer, s.texts[k], &type) && type == sourceType) {
      *selected = s.values[k];
      return 1;
    }
  }
  return 0;
}

// Works in two writes. With items microphone, line and CD, selecting line first writes 1,0,0 and
// then 0,1,0. Deselecting line stops after the first write, which leaves the microphone selected.
int MixerSelectSource(HMIXER mixer, DWORD destinationType, DWORD sourceType, bool select) {
  SourceList s;
  if (!ReadSourceList(mixer, destinationType, &s)) return 0;
  std::vector<DWORD> types(s.values.size(), 0);
  // Kept apart from types, since an unread type stays 0 and would otherwise pass for a source of
  // another type.
  std::vector<bool> readable(s.values.size(), false);
  for (size_t k = 0; k < s.values.size(); k += s.channels) readable[k] = ItemType(mixer, s.texts[k], &types[k]);
  // Another source first: a single-select control cannot go without one.
  ClearAll(s);
  for (size_t k = 0; k < s.values.size(); k += s.channels)
    if (readable[k] && types[k] != sourceType) {
      Mark(s, k, 1);
      break;
    }
  if (!Apply(mixer, s)) return 0;
  ClearAll(s);
  if (!select) return 1;
  for (size_t k = 0; k < s.values.size(); k += s.channels)
    if (readable[k] && types[k] == sourceType) {
      Mark(s, k, 1);
      // A single-select list takes one item; otherwise every item of the source type is marked.
      if (s.singleSelect) break;
    }
  return Apply(mixer, s) ? 1 : 0;
}

int MixerLineAction(const MIXERLINEW& line, int32_t* value, HMIXER mixer, DWORD destinationType, DWORD sourceType,
                    int operation) {
  if ((operation == kMixerSetMute || operation == kMixerGetMute) &&
      destinationType == MIXERLINE_COMPONENTTYPE_DST_WAVEIN) {
    // A recording source is muted by leaving it out of the recording selection.
    if (operation == kMixerSetMute) {
      // Mute and selection are opposites: value 0 selects the source, any other value deselects
      // it. If the list can't be used, control falls through to the line's own mute control.
      if (MixerSelectSource(mixer, MIXERLINE_COMPONENTTYPE_DST_WAVEIN, sourceType, *value == 0)) return 1;
    } else {
      int32_t selected = 0;
      if (MixerIsSourceSelected(mixer, MIXERLINE_COMPONENTTYPE_DST_WAVEIN, sourceType, &selected)) {
        *value = selected ? 0 : 1;
        return 1;
      }
    }
  }
  switch (operation) {
    case kMixerSetBoost:
    case kMixerGetBoost: {
      std::vector<MIXERCONTROLW> controls;
      if (!ReadControls(mixer, line, &controls)) return 0;
      // The first control whose name matches decides the result, even if access to it fails.
      for (const auto& c : controls)
        if (MixerIsBoostName(c.szName)) return GetOrSet(mixer, c, value, operation == kMixerSetBoost);
      return 0;
    }
    case kMixerSetVolume:
    case kMixerGetVolume:
    case kMixerSetMute:
    case kMixerGetMute: {
      // Relies on the operation numbering: both volume operations must be at or below
      // kMixerGetVolume and both mute operations above it.
      const DWORD type = operation <= kMixerGetVolume ? MIXERCONTROL_CONTROLTYPE_VOLUME : MIXERCONTROL_CONTROLTYPE_MUTE;
      MIXERCONTROLW c;
      if (!ControlByType(mixer, line, type, &c)) return 0;
      return GetOrSet(mixer, c, value, operation == kMixerSetVolume || operation == kMixerSetMute);
    }
    default:
      return 0;
  }
}

int MixerPerformAction(HMIXER mixer, int32_t* value, DWORD destinationType, DWORD sourceType, int operation) {
  if (!mixer || !value) return 0;
  MIXERCAPSW caps{};
  // The API also accepts an open mixer handle in place of the device number.
  if (mixerGetDevCapsW(reinterpret_cast<UINT_PTR>(mixer), &caps, sizeof caps) != MMSYSERR_NOERROR) return 0;
  if (caps.cDestinations == 0) return 0;
  int result = 0;
  for (DWORD d = 0; d < caps.cDestinations; ++d) {
    MIXERLINEW dst{};
    dst.cbStruct = sizeof dst;
    dst.dwDestination = d;
    if (mixerGetLineInfoW(Object(mixer), &dst, kByHandle | MIXER_GETLINEINFOF_DESTINATION) != MMSYSERR_NOERROR ||
        dst.dwComponentType != destinationType)
      continue;
    // Equal types mean the destination's own line, such as the master volume, so its sources
    // aren't searched.
    if (destinationType == sourceType) {
      result |= MixerLineAction(dst, value, mixer, destinationType, sourceType, operation);
      continue;
    }
    for (DWORD s = 0; s < dst.cConnections; ++s) {
      MIXERLINEW src{};
      src.cbStruct = sizeof src;
      src.dwDestination = d;
      src.dwSource = s;
      if (mixerGetLineInfoW(Object(mixer), &src, kByHandle | MIXER_GETLINEINFOF_SOURCE) != MMSYSERR_NOERROR ||
          src.cControls == 0 || src.dwComponentType != sourceType)
        continue;
      // The walk goes on after a match, so a set reaches every matching line, and one success is
      // enough for 1. After a get, *value comes from the last line that succeeded.
      result |= MixerLineAction(src, value, mixer, destinationType, sourceType, operation);
    }
  }
  return result;
}
