// Mixer devices over the virtual audio system's endpoints.
#include <plat/audio.h>
#include <plat/mixer.h>
#include <plat/testing/mixer.h>
#include <plat/wave.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using plat::testing::MixerControlLayout;
using plat::testing::MixerLineLayout;
using plat::testing::MixerPreset;
using plat::testing::MixerTopology;

// Handles are numbered from here up, so mixerGetDevCapsW and mixerMessage can take either a handle
// or a device index in one parameter: a value below 0x20000 is read as an index.
constexpr uint32_t kFirstHandle = 0x20000;

struct Control {
  MixerControlLayout layout;
  // Unique within one mixer only, counted from 1 in the order Build adds the lines.
  DWORD id = 0;
  std::vector<LONG> values;  // one per item, or one
  // When set, reads and writes go to the endpoint's own volume or mute, and values serves only as
  // a fallback for reads.
  bool linkedVolume = false, linkedMute = false;
};

struct Line {
  // Build turns each nested source into a Line of its own, so keeping the nested list here would
  // duplicate it.
  MixerLineLayout layout;  // sources cleared
  DWORD id = 0;
  // For a source line, this is the index of the destination it feeds.
  DWORD destination = 0;
  // Empty for a destination line; code here tests this to tell the two kinds apart.
  std::optional<DWORD> source;
  // Stays 0 on source lines.
  DWORD sourceCount = 0;
  std::vector<Control> controls;
};

struct Mixer {
  std::string name;
  std::string endpoint;  // the speakers follow it when set
  std::string device;    // the endpoint the mixer belongs to (its interface path), may be empty
  // mixerGetLineInfoW indexes this vector directly by destination number, so the destinations must
  // stay at the front and in order.
  std::vector<Line> lines;  // destinations first, then every source
  DWORD destinations = 0;
};

// State shared by all the mixer functions. The mutex guards every other field, and it is not
// recursive, so the helpers ending in Locked expect it held and must not take it again.
struct State {
  std::mutex m;
  std::string builtFor;  // endpoint ids the default mixers were made for
  std::vector<Mixer> mixers;
  // While true, RefreshLocked leaves the mixers alone, so a test topology survives endpoint
  // changes.
  bool overridden = false;
  // Maps an open handle to a mixer index, not to a Mixer object, because the vector is cleared and
  // refilled on a rebuild.
  std::map<uint32_t, UINT> handles;
  uint32_t next = kFirstHandle;
};
// A function-local static is constructed on first use, and C++ makes that construction
// thread-safe, so callers may lock St().m straight away.
State& St() {
  static State s;
  return s;
}

// Flattens a nested topology into one list of lines, assigning line and control ids. The result
// depends only on the arguments, so the same topology yields the same ids after a rebuild. An
// empty endpoint gives a mixer whose controls all live in memory.
Mixer Build(const MixerTopology& t, const std::string& endpoint) {
  Mixer mx;
  mx.name = t.name;
  mx.endpoint = endpoint;
  mx.device = endpoint;
  mx.destinations = static_cast<DWORD>(t.destinations.size());
  DWORD nextControl = 1;
  auto add = [&](const MixerLineLayout& layout, DWORD d, std::optional<DWORD> s) {
    Line l;
    l.layout = layout;
    l.layout.sources.clear();
    l.destination = d;
    l.source = s;
    // A destination's id is its index, and a source puts its index plus one in the high word.
    // Source 2 of destination 0 gets 0x30000, and source 0 gets 0x10000. Without the plus one,
    // source 0 would share its destination's id.
    l.id = s ? (((*s + 1) << 16) | d) : d;
    l.sourceCount = s ? 0 : static_cast<DWORD>(layout.sources.size());
    // Only a speakers destination that has an endpoint is linked; volume and mute controls on
    // source lines keep their own values.
    const bool speakers = !s && !endpoint.empty() && layout.componentType == MIXERLINE_COMPONENTTYPE_DST_SPEAKERS;
    for (const auto& control : layout.controls) {
      Control c;
      c.layout = control;
      c.id = nextControl++;
      c.values = control.values;
      // Guarantees one value per item, or a single value for a plain control, padding with 0.
      // ReadValue indexes this vector without a bounds check and relies on that size.
      c.values.resize(std::max<size_t>(control.items.size(), 1), 0);
      c.linkedVolume = speakers && control.type == MIXERCONTROL_CONTROLTYPE_VOLUME;
      c.linkedMute = speakers && control.type == MIXERCONTROL_CONTROLTYPE_MUTE;
      l.controls.push_back(std::move(c));
    }
    mx.lines.push_back(std::move(l));
  };
  // Two passes put all destinations ahead of any source. This also numbers the controls: in the
  // mux preset the mux is 1 and the microphone's volume, mute and boost are 2, 3 and 4.
  for (DWORD d = 0; d < t.destinations.size(); ++d) add(t.destinations[d], d, std::nullopt);
  for (DWORD d = 0; d < t.destinations.size(); ++d)
    for (DWORD s = 0; s < t.destinations[d].sources.size(); ++s) add(t.destinations[d].sources[s], d, s);
  return mx;
}

MixerControlLayout Ctl(DWORD type, const std::string& name) {
  MixerControlLayout c;
  c.type = type;
  c.name = name;
  // Anything but a volume is made two-state, with values up to 1 in 2 steps. Volume controls keep
  // the layout's default range.
  if (type != MIXERCONTROL_CONTROLTYPE_VOLUME) {
    c.maximum = 1;
    c.steps = 2;
  }
  return c;
}

MixerLineLayout Source(DWORD type, const std::string& name, std::vector<MixerControlLayout> controls) {
  MixerLineLayout l;
  l.componentType = type;
  l.name = name;
  l.controls = std::move(controls);
  return l;
}

MixerLineLayout WaveIn() {
  MixerLineLayout d;
  d.componentType = MIXERLINE_COMPONENTTYPE_DST_WAVEIN;
  d.name = "Recording Control";
  return d;
}

// Rebuilds the default mixers when the endpoints changed; caller holds the lock.
void RefreshLocked() {
  State& s = St();
  // This must come before the endpoint comparison, or a test topology would be replaced on the
  // next call.
  if (s.overridden) return;
  const auto render = plat::audio::Endpoints(plat::audio::Flow::kRender, DEVICE_STATE_ACTIVE);
  const auto capture = plat::audio::Endpoints(plat::audio::Flow::kCapture, DEVICE_STATE_ACTIVE);
  // The key joins the ids in enumeration order, so a reordering also triggers a rebuild, as it
  // must because mixer indexes follow that order. Names are not part of the key.
  std::string key;
  for (const auto& e : render) key += e.id + ";";
  for (const auto& e : capture) key += e.id + ";";
  // The empty check forces a build on first use and after a test topology has been torn down.
  if (key == s.builtFor && !s.mixers.empty()) return;
  s.builtFor = key;
  s.mixers.clear();
  // Render endpoints come first, then capture endpoints. ResolveLocked depends on this when it
  // maps wave-out device n to mixer n and wave-in device n to the mixer n places after the last
  // output.
  for (const auto& e : render)
    s.mixers.push_back(Build(plat::testing::PresetTopology(MixerPreset::kSpeakers, e.name), e.id));
  for (const auto& e : capture) {
    MixerTopology t;
    t.name = e.name;
    MixerLineLayout d = WaveIn();
    d.sources.push_back(Source(MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE, "Microphone",
                               {Ctl(MIXERCONTROL_CONTROLTYPE_VOLUME, "Microphone Volume"),
                                Ctl(MIXERCONTROL_CONTROLTYPE_MUTE, "Microphone Mute"),
                                Ctl(MIXERCONTROL_CONTROLTYPE_ONOFF, "Microphone Boost")}));
    t.destinations.push_back(d);
    // A capture mixer is built with no endpoint, so its controls hold values in memory. Its device
    // is filled in afterwards so that mixerMessage can still report an interface path.
    s.mixers.push_back(Build(t, ""));
    s.mixers.back().device = e.id;
  }
}

// Copies at most chars - 1 characters and always terminates, so chars must be at least 1 or the
// subtraction wraps. With 16 characters of room, "Recording Control" becomes "Recording Contr".
// The cast to unsigned char keeps bytes above 0x7F from being sign-extended.
void CopyWide(const std::string& text, WCHAR* out, size_t chars) {
  const size_t n = std::min(text.size(), chars - 1);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(text[i]);
  out[n] = 0;
}

// The mixer an object names; caller holds the lock.
MMRESULT ResolveLocked(HANDLE object, DWORD flags, UINT* out) {
  State& s = St();
  // Refreshing here means every lookup sees the current endpoints. It may replace the whole mixer
  // vector, so callers must take references into it only after this function returns.
  RefreshLocked();
  const auto v = reinterpret_cast<uintptr_t>(object);
  UINT index;
  // Each case turns its kind of object into a mixer index. Wave devices go through the ordering
  // set in RefreshLocked: with two outputs, wave-in device 1 is mixer 3.
  switch (flags & MIXER_OBJECTF_TYPEMASK) {
    case MIXER_OBJECTF_MIXER:
      index = static_cast<UINT>(v);
      break;
    case MIXER_OBJECTF_HMIXER: {
      auto it = s.handles.find(static_cast<uint32_t>(v));
      if (it == s.handles.end()) return MMSYSERR_INVALHANDLE;
      index = it->second;
      break;
    }
    case MIXER_OBJECTF_WAVEOUT:
      if (v >= waveOutGetNumDevs()) return MMSYSERR_BADDEVICEID;
      index = static_cast<UINT>(v);
      break;
    case MIXER_OBJECTF_HWAVEOUT: {
      UINT id = 0;
      if (waveOutGetID(reinterpret_cast<HWAVEOUT>(object), &id) != MMSYSERR_NOERROR) return MMSYSERR_INVALHANDLE;
      index = id;
      break;
    }
    case MIXER_OBJECTF_WAVEIN:
      if (v >= waveInGetNumDevs()) return MMSYSERR_BADDEVICEID;
      index = waveOutGetNumDevs() + static_cast<UINT>(v);
      break;
    case MIXER_OBJECTF_HWAVEIN: {
      UINT id = 0;
      if (waveInGetID(reinterpret_cast<HWAVEIN>(object), &id) != MMSYSERR_NOERROR) return MMSYSERR_INVALHANDLE;
      index = waveOutGetNumDevs() + id;
      break;
    }
    default:
      return MMSYSERR_INVALFLAG;
  }
  // One bounds check serves every path, including a handle whose stored index is past the end
  // after a rebuild left fewer mixers. The output is written only on success.
  if (index >= s.mixers.size()) return MMSYSERR_BADDEVICEID;
  *out = index;
  return MMSYSERR_NOERROR;
}

void FillLine(const Mixer& mx, UINT mixerIndex, const Line& l, MIXERLINEW* out) {
  // The caller's size is saved because the memset below clears the whole structure, including
  // cbStruct.
  const DWORD cb = out->cbStruct;
  std::memset(out, 0, sizeof *out);
  out->cbStruct = cb;
  out->dwDestination = l.destination;
  out->dwSource = l.source.value_or(0);
  out->dwLineID = l.id;
  out->fdwLine = l.layout.flags | (l.source ? MIXERLINE_LINEF_SOURCE : 0);
  out->dwComponentType = l.layout.componentType;
  out->cChannels = l.layout.componentType == MIXERLINE_COMPONENTTYPE_DST_SPEAKERS ? 2 : 1;
  out->cConnections = l.sourceCount;
  out->cControls = static_cast<DWORD>(l.controls.size());
  CopyWide(l.layout.name, out->szShortName, 16);
  CopyWide(l.layout.name, out->szName, 64);
  // Only destinations describe a target wave device; for sources the Target block stays zeroed.
  if (!l.source) {
    if (l.layout.componentType == MIXERLINE_COMPONENTTYPE_DST_WAVEIN) {
      out->Target.dwType = MIXERLINE_TARGETTYPE_WAVEIN;
      // Reverses the wave-in offset used by ResolveLocked: with two outputs, mixer 3 reports
      // device 1. A test topology can place a recording mixer among the output indexes, where the
      // subtraction would wrap, so that case reports 0.
      out->Target.dwDeviceID = mixerIndex >= waveOutGetNumDevs() ? mixerIndex - waveOutGetNumDevs() : 0;
    } else {
      out->Target.dwType = MIXERLINE_TARGETTYPE_WAVEOUT;
      out->Target.dwDeviceID = mixerIndex;
    }
    CopyWide(mx.name, out->Target.szPname, MAXPNAMELEN);
  }
}

void FillControl(const Control& c, MIXERCONTROLW* out) {
  std::memset(out, 0, sizeof *out);
  out->cbStruct = sizeof *out;
  out->dwControlID = c.id;
  out->dwControlType = c.layout.type;
  // Only controls with a list of items, such as a mux, report a multiple-item count. Uniform tells
  // the caller that one set of values covers all channels.
  if (!c.layout.items.empty()) {
    out->fdwControl = MIXERCONTROL_CONTROLF_MULTIPLE | MIXERCONTROL_CONTROLF_UNIFORM;
    out->cMultipleItems = static_cast<DWORD>(c.layout.items.size());
  }
  CopyWide(c.layout.name, out->szShortName, 16);
  CopyWide(c.layout.name, out->szName, 64);
  out->Bounds.s2.dwMinimum = c.layout.minimum;
  out->Bounds.s2.dwMaximum = c.layout.maximum;
  out->Metrics.cSteps = c.layout.steps;
}

// Searches every line, which is enough because control ids are unique across the mixer. The
// returned pointers point into the mixer and are valid only while the lock is held. Pass null for
// line when the owner is not needed.
bool FindControlLocked(const Mixer& mx, DWORD id, const Control** c, const Line** line) {
  for (const auto& l : mx.lines)
    for (const auto& ctl : l.controls)
      if (ctl.id == id) {
        *c = &ctl;
        if (line) *line = &l;
        return true;
      }
  return false;
}

// Returns the live endpoint state for linked controls and the stored value otherwise. If the
// endpoint can't be found or queried, it falls back to the stored value, so a read never fails.
// item must be below the control's value count.
LONG ReadValue(const Mixer& mx, const Control& c, size_t item) {
  if (c.linkedVolume) {
    plat::audio::EndpointInfo info;
    float db = 0;
    if (plat::audio::FindEndpoint(mx.endpoint, &info) && plat::audio::GetVolumeDb(mx.endpoint, &db) == S_OK &&
        info.maxDb > info.minDb) {
      // Position is linear in decibels. With an endpoint range of -60 to 0 dB, -15 dB gives 0.75,
      // which on a control running from 0 to 100 reads as 75. The check above for maxDb greater
      // than minDb prevents division by zero.
      const double scalar = (db - info.minDb) / (info.maxDb - info.minDb);
      return static_cast<LONG>(c.layout.minimum + std::lround(scalar * (c.layout.maximum - c.layout.minimum)));
    }
  }
  if (c.linkedMute) {
    bool mute = false;
    if (plat::audio::GetMute(mx.endpoint, &mute) == S_OK) return mute ? 1 : 0;
  }
  return c.values[item];
}

}  // namespace

UINT mixerGetNumDevs() {
  std::lock_guard g(St().m);
  RefreshLocked();
  return static_cast<UINT>(St().mixers.size());
}

MMRESULT mixerGetDevCapsW(UINT_PTR mixer, MIXERCAPSW* caps, UINT size) {
  if (!caps || size < sizeof(MIXERCAPSW)) return MMSYSERR_INVALPARAM;
  std::lock_guard g(St().m);
  UINT index;
  const DWORD flags = mixer >= kFirstHandle ? MIXER_OBJECTF_HMIXER : MIXER_OBJECTF_MIXER;
  // MMSYSERR_NOERROR is 0, so any nonzero result is an error to pass on. The same pattern is used
  // throughout.
  if (MMRESULT r = ResolveLocked(reinterpret_cast<HANDLE>(mixer), flags, &index)) return r;
  const Mixer& mx = St().mixers[index];
  std::memset(caps, 0, sizeof *caps);
  caps->wMid = 1;
  caps->wPid = 104;
  caps->vDriverVersion = 0x0600;
  CopyWide(mx.name, caps->szPname, MAXPNAMELEN);
  caps->cDestinations = mx.destinations;
  return MMSYSERR_NOERROR;
}

MMRESULT mixerOpen(LPHMIXER out, UINT mixer, DWORD_PTR callback, DWORD_PTR, DWORD flags) {
  if (!out) return MMSYSERR_INVALPARAM;
  const DWORD cb = flags & CALLBACK_TYPEMASK;
  // Only window callbacks or none are accepted, and a window callback needs a non-null window.
  // These checks come before the lock and the lookup, so a bad flag is reported ahead of a bad
  // device.
  if (cb != CALLBACK_NULL && cb != CALLBACK_WINDOW) return MMSYSERR_INVALFLAG;
  if (cb == CALLBACK_WINDOW && !callback) return MMSYSERR_INVALPARAM;
  std::lock_guard g(St().m);
  UINT index;
  if (MMRESULT r = ResolveLocked(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(mixer)),
                                 flags & MIXER_OBJECTF_TYPEMASK, &index))
    return r;
  State& s = St();
  const uint32_t id = s.next++;
  // After 0xFFFFFFFF the counter wraps to 0. Restarting at kFirstHandle keeps handles non-null and
  // out of the range read as device indexes.
  if (s.next == 0) s.next = kFirstHandle;
  s.handles[id] = index;
  *out = reinterpret_cast<HMIXER>(static_cast<uintptr_t>(id));
  return MMSYSERR_NOERROR;
}

MMRESULT mixerClose(HMIXER h) {
  std::lock_guard g(St().m);
  // erase returns the number of entries removed, so closing an unknown or already closed handle
  // reports an invalid handle.
  return St().handles.erase(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h))) ? MMSYSERR_NOERROR
                                                                                     : MMSYSERR_INVALHANDLE;
}

MMRESULT mixerGetID(HANDLE object, UINT* mixer, DWORD flags) {
  if (!mixer) return MMSYSERR_INVALPARAM;
  std::lock_guard g(St().m);
  // Flags go in unmasked because ResolveLocked masks them itself. On failure the caller's variable
  // is left untouched.
  return ResolveLocked(object, flags, mixer);
}

MMRESULT mixerMessage(HMIXER h, UINT msg, DWORD_PTR p1, DWORD_PTR p2) {
  if (msg != DRV_QUERYDEVICEINTERFACE && msg != DRV_QUERYDEVICEINTERFACESIZE) return MMSYSERR_NOTSUPPORTED;
  // The path is built as a copy inside the locked block, since the device string belongs to the
  // mixer and may go away once the lock is released. The caller's memory is written afterwards,
  // without the lock.
  std::string text;
  {
    std::lock_guard g(St().m);
    const auto v = reinterpret_cast<uintptr_t>(h);
    UINT index;
    if (MMRESULT r = ResolveLocked(h, v >= kFirstHandle ? MIXER_OBJECTF_HMIXER : MIXER_OBJECTF_MIXER, &index)) return r;
    const std::string& device = St().mixers[index].device;
    // Mixers with no endpoint behind them, such as test mixers given none, have no interface path
    // to report.
    if (device.empty()) return MMSYSERR_NOTSUPPORTED;
    text = "\\\\?\\SWD#MMDEVAPI#" + device;
  }
  // The size is in bytes and includes the terminator. The prefix is 17 characters, so a
  // 10-character device id needs 28 characters, or 56 bytes with a two-byte WCHAR.
  const size_t bytes = (text.size() + 1) * sizeof(WCHAR);
  if (!p1) return MMSYSERR_INVALPARAM;
  if (msg == DRV_QUERYDEVICEINTERFACESIZE) {
    *reinterpret_cast<ULONG*>(p1) = static_cast<ULONG>(bytes);
    return MMSYSERR_NOERROR;
  }
  // Here p2 is the buffer size in bytes. A short buffer is refused rather than given a truncated
  // path.
  if (p2 < bytes) return MMSYSERR_INVALPARAM;
  CopyWide(text, reinterpret_cast<WCHAR*>(p1), p2 / sizeof(WCHAR));
  return MMSYSERR_NOERROR;
}

MMRESULT mixerGetLineInfoW(HANDLE object, MIXERLINEW* line, DWORD flags) {
  if (!line || line->cbStruct < sizeof(MIXERLINEW)) return MMSYSERR_INVALPARAM;
  std::lock_guard g(St().m);
  UINT index;
  if (MMRESULT r = ResolveLocked(object, flags & MIXER_OBJECTF_TYPEMASK, &index)) return r;
  const Mixer& mx = St().mixers[index];
  const Line* found = nullptr;
  // The query type decides which fields of line are input. They are read before FillLine
  // overwrites the structure, and on an error the structure is left as it was.
  switch (flags & MIXER_GETLINEINFOF_QUERYMASK) {
    case MIXER_GETLINEINFOF_DESTINATION:
      if (line->dwDestination >= mx.destinations) return MMSYSERR_INVALPARAM;
      // Works as a direct index because destinations lead the list; the check above keeps it from
      // reaching a source line.
      found = &mx.lines[line->dwDestination];
      break;
    case MIXER_GETLINEINFOF_SOURCE:
      for (const auto& l : mx.lines)
        if (l.source && l.destination == line->dwDestination && *l.source == line->dwSource) found = &l;
      if (!found) return MMSYSERR_INVALPARAM;
      break;
    case MIXER_GETLINEINFOF_LINEID:
      for (const auto& l : mx.lines)
        if (l.id == line->dwLineID) found = &l;
      if (!found) return MIXERR_INVALLINE;
      break;
    // The first match wins, so destinations are considered before sources, and of several
    // microphones the first one listed is returned.
    case MIXER_GETLINEINFOF_COMPONENTTYPE:
      for (const auto& l : mx.lines)
        if (!found && l.layout.componentType == line->dwComponentType) found = &l;
      if (!found) return MIXERR_INVALLINE;
      break;
    default:
      return MMSYSERR_INVALFLAG;
  }
  FillLine(mx, index, *found, line);
  return MMSYSERR_NOERROR;
}

MMRESULT mixerGetLineControlsW(HANDLE object, MIXERLINECONTROLSW* lc, DWORD flags) {
  if (!lc || lc->cbStruct < sizeof(MIXERLINECONTROLSW) || !lc->pamxctrl || lc->cbmxctrl < sizeof(MIXERCONTROLW))
    return MMSYSERR_INVALPARAM;
  std::lock_guard g(St().m);
  UINT index;
  if (MMRESULT r = ResolveLocked(object, flags & MIXER_OBJECTF_TYPEMASK, &index)) return r;
  const Mixer& mx = St().mixers[index];
  auto lineById = [&](DWORD id) -> const Line* {
    for (const auto& l : mx.lines)
      if (l.id == id) return &l;
    return nullptr;
  };
  // Steps by the caller's cbmxctrl rather than by sizeof, so callers may use larger entries.
  // Widening i to size_t first keeps a 64-bit build from doing the product in 32 bits.
  auto at = [&](DWORD i) {
    return reinterpret_cast<MIXERCONTROLW*>(reinterpret_cast<BYTE*>(lc->pamxctrl) + size_t{i} * lc->cbmxctrl);
  };
  switch (flags & MIXER_GETLINECONTROLSF_QUERYMASK) {
    case MIXER_GETLINECONTROLSF_ALL: {
      const Line* l = lineById(lc->dwLineID);
      if (!l) return MIXERR_INVALLINE;
      // The array must have exactly the line's control count.
      if (l->controls.empty() || lc->cControls != l->controls.size()) return MMSYSERR_INVALPARAM;
      for (DWORD i = 0; i < lc->cControls; ++i) FillControl(l->controls[i], at(i));
      return MMSYSERR_NOERROR;
    }
    case MIXER_GETLINECONTROLSF_ONEBYID: {
      const Control* c = nullptr;
      const Line* l = nullptr;
      if (!FindControlLocked(mx, lc->dwControlID, &c, &l)) return MIXERR_INVALCONTROL;
      // The caller supplied only a control id, so the owning line's id is handed back too.
      lc->dwLineID = l->id;
      FillControl(*c, at(0));
      return MMSYSERR_NOERROR;
    }
    case MIXER_GETLINECONTROLSF_ONEBYTYPE: {
      const Line* l = lineById(lc->dwLineID);
      if (!l) return MIXERR_INVALLINE;
      // Looks only at the named line and returns its first control of the type; later ones of the
      // same type need the all or by-id query.
      for (const auto& c : l->controls)
        if (c.layout.type == lc->dwControlType) {
          FillControl(c, at(0));
          return MMSYSERR_NOERROR;
        }
      return MIXERR_INVALCONTROL;
    }
    default:
      return MMSYSERR_INVALFLAG;
  }
}

MMRESULT mixerGetControlDetailsW(HANDLE object, MIXERCONTROLDETAILS* d, DWORD flags) {
  if (!d || d->cbStruct < sizeof(MIXERCONTROLDETAILS) || !d->paDetails || d->cChannels == 0)
    return MMSYSERR_INVALPARAM;
  std::lock_guard g(St().m);
  UINT index;
  if (MMRESULT r = ResolveLocked(object, flags & MIXER_OBJECTF_TYPEMASK, &index)) return r;
  const Mixer& mx = St().mixers[index];
  const Control* c = nullptr;
  const Line* line = nullptr;
  if (!FindControlLocked(mx, d->dwControlID, &c, &line)) return MIXERR_INVALCONTROL;
  const size_t items = c->layout.items.size();
  // The item count must match exactly, as it fixes the layout of the caller's buffer. For plain
  // controls cMultipleItems is ignored.
  if (items > 0 && d->cMultipleItems != items) return MMSYSERR_INVALPARAM;
  const size_t perChannel = std::max<size_t>(items, 1);
  BYTE* out = static_cast<BYTE*>(d->paDetails);
  switch (flags & MIXER_GETCONTROLDETAILSF_QUERYMASK) {
    case MIXER_GETCONTROLDETAILSF_VALUE:
      if (d->cbDetails < sizeof(DWORD)) return MMSYSERR_INVALPARAM;
      for (DWORD ch = 0; ch < d->cChannels; ++ch)
        for (size_t i = 0; i < perChannel; ++i) {
          const LONG v = ReadValue(mx, *c, i);
          // Entries are grouped by channel: with 3 items, channel 1 item 2 is entry 5. Channels
          // all get the same values because controls store none per channel. memcpy is used since
          // a caller's cbDetails need not keep entries aligned for a LONG.
          std::memcpy(out + (ch * perChannel + i) * d->cbDetails, &v, sizeof v);
        }
      return MMSYSERR_NOERROR;
    case MIXER_GETCONTROLDETAILSF_LISTTEXT: {
      if (items == 0) return MMSYSERR_INVALPARAM;
      if (d->cbDetails < sizeof(MIXERCONTROLDETAILS_LISTTEXTW)) return MMSYSERR_INVALPARAM;
      // Items run in the reverse order of the destination's sources.
      std::vector<DWORD> sourceIds;
      // Collected in layout order, because Build appends a destination's sources in sequence.
      for (const auto& l : mx.lines)
        if (l.source && l.destination == line->destination) sourceIds.push_back(l.id);
      for (DWORD ch = 0; ch < d->cChannels; ++ch)
        for (size_t i = 0; i < items; ++i) {
          MIXERCONTROLDETAILS_LISTTEXTW t{};
          // In the mux preset the source ids are 0x10000, 0x20000 and 0x30000, so item 0,
          // "Microphone", gets 0x30000. Callers use this id to get from an item to its source
          // line. Items beyond the number of sources get 0.
          t.dwParam1 = i < sourceIds.size() ? sourceIds[sourceIds.size() - 1 - i] : 0;
          CopyWide(c->layout.items[i], t.szName, 64);
          std::memcpy(out + (ch * items + i) * d->cbDetails, &t, sizeof t);
        }
      return MMSYSERR_NOERROR;
    }
    default:
      return MMSYSERR_INVALFLAG;
  }
}

MMRESULT mixerSetControlDetails(HANDLE object, MIXERCONTROLDETAILS* d, DWORD flags) {
  if (!d || d->cbStruct < sizeof(MIXERCONTROLDETAILS) || !d->paDetails || d->cChannels == 0 ||
      d->cbDetails < sizeof(DWORD))
    return MMSYSERR_INVALPARAM;
  if ((flags & MIXER_SETCONTROLDETAILSF_QUERYMASK) != MIXER_SETCONTROLDETAILSF_VALUE) return MMSYSERR_INVALFLAG;
  std::lock_guard g(St().m);
  UINT index;
  if (MMRESULT r = ResolveLocked(object, flags & MIXER_OBJECTF_TYPEMASK, &index)) return r;
  Mixer& mx = St().mixers[index];
  const Control* found = nullptr;
  if (!FindControlLocked(mx, d->dwControlID, &found, nullptr)) return MIXERR_INVALCONTROL;
  // FindControlLocked hands out const pointers, but the mixer here is not const, so casting that
  // away to modify the control is well defined.
  Control& c = const_cast<Control&>(*found);
  const size_t items = c.layout.items.size();
  if (items > 0 && d->cMultipleItems != items) return MMSYSERR_INVALPARAM;
  const size_t perChannel = std::max<size_t>(items, 1);
  const BYTE* in = static_cast<const BYTE*>(d->paDetails);
  // Values are gathered and checked in a temporary first, so one bad item rejects the whole call
  // and leaves the control unchanged.
  std::vector<LONG> values(perChannel);
  // Every channel takes the first channel's values.
  for (size_t i = 0; i < perChannel; ++i) {
    std::memcpy(&values[i], in + i * d->cbDetails, sizeof(LONG));
    // Compared as unsigned, so a negative input such as -1 becomes 0xFFFFFFFF and is refused by a
    // control whose maximum is 1.
    if (static_cast<DWORD>(values[i]) < c.layout.minimum || static_cast<DWORD>(values[i]) > c.layout.maximum)
      return MIXERR_INVALVALUE;
  }
  if (c.linkedVolume) {
    plat::audio::EndpointInfo info;
    if (!plat::audio::FindEndpoint(mx.endpoint, &info)) return MMSYSERR_NODRIVER;
    // The inverse of the mapping in ReadValue: 25 on a control from 0 to 100 gives 0.25, which on
    // an endpoint range of -60 to 0 dB sets -45 dB. A control whose range is a single value would
    // divide by zero, so it counts as full volume.
    const double scalar =
        c.layout.maximum > c.layout.minimum
            ? static_cast<double>(static_cast<DWORD>(values[0]) - c.layout.minimum) / (c.layout.maximum - c.layout.minimum)
            : 1.0;
    if (plat::audio::SetVolumeDb(mx.endpoint, static_cast<float>(info.minDb + scalar * (info.maxDb - info.minDb))) !=
        S_OK)
      return MMSYSERR_ERROR;
    return MMSYSERR_NOERROR;
  }
  if (c.linkedMute) return plat::audio::SetMute(mx.endpoint, values[0] != 0) == S_OK ? MMSYSERR_NOERROR : MMSYSERR_ERROR;
  // Reached only by controls that are not linked; linked ones returned above without touching
  // their stored values.
  c.values = values;
  return MMSYSERR_NOERROR;
}

namespace plat::testing {

// Builds a fresh description without touching the shared state, which lets RefreshLocked call it
// while holding the lock.
MixerTopology PresetTopology(MixerPreset preset, const std::string& name) {
  MixerTopology t;
  t.name = name;
  switch (preset) {
    case MixerPreset::kSpeakers: {
      MixerLineLayout d;
      d.componentType = MIXERLINE_COMPONENTTYPE_DST_SPEAKERS;
      d.name = "Master Volume";
      d.controls = {Ctl(MIXERCONTROL_CONTROLTYPE_VOLUME, "Master Volume"),
                    Ctl(MIXERCONTROL_CONTROLTYPE_MUTE, "Master Mute")};
      d.sources.push_back(Source(0x1008u /* wave out */, "Wave", {}));
      t.destinations.push_back(d);
      break;
    }
    case MixerPreset::kWaveInNoControls: {
      // The destination itself has no controls, so asking for all of its controls fails. Each
      // microphone source carries its own three, with ids 1 to 3 and 4 to 6.
      MixerLineLayout d = WaveIn();
      for (const char* mic : {"Microphone", "Rear Microphone"})
        d.sources.push_back(Source(MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE, mic,
                                   {Ctl(MIXERCONTROL_CONTROLTYPE_VOLUME, std::string(mic) + " Volume"),
                                    Ctl(MIXERCONTROL_CONTROLTYPE_MUTE, std::string(mic) + " Mute"),
                                    Ctl(MIXERCONTROL_CONTROLTYPE_LOUDNESS, std::string(mic) + " Boost")}));
      t.destinations.push_back(d);
      break;
    }
    case MixerPreset::kWaveInMux: {
      MixerLineLayout d = WaveIn();
      MixerControlLayout mux = Ctl(MIXERCONTROL_CONTROLTYPE_MUX, "Recording Source");
      d.sources = {Source(MIXERLINE_COMPONENTTYPE_SRC_LINE, "Line In", {}),
                   Source(MIXERLINE_COMPONENTTYPE_SRC_COMPACTDISC, "CD Audio", {}),
                   Source(MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE, "Microphone",
                          {Ctl(MIXERCONTROL_CONTROLTYPE_VOLUME, "Microphone Volume"),
                           Ctl(MIXERCONTROL_CONTROLTYPE_MUTE, "Microphone Mute"),
                           Ctl(MIXERCONTROL_CONTROLTYPE_ONOFF, "Microphone Boost")})};
      // Items run in the reverse order of the sources: item 0 is the last source.
      mux.items = {"Microphone", "CD Audio", "Line In"};
      // Selects item 0, the microphone, which is the third source. Reordering the sources means
      // reordering both items and values, or the list text query would pair names with the wrong
      // lines.
      mux.values = {1, 0, 0};
      d.controls = {mux};
      t.destinations.push_back(d);
      break;
    }
    case MixerPreset::kWaveInLineIn: {
      MixerLineLayout d = WaveIn();
      // The reverse arrangement: all controls sit on the destination, and its one source has none.
      d.controls = {Ctl(MIXERCONTROL_CONTROLTYPE_VOLUME, "Recording Volume"),
                    Ctl(MIXERCONTROL_CONTROLTYPE_MUTE, "Recording Mute"),
                    Ctl(MIXERCONTROL_CONTROLTYPE_BOOLEAN, "Recording Boost")};
      d.sources = {Source(MIXERLINE_COMPONENTTYPE_SRC_LINE, "Line In", {})};
      t.destinations.push_back(d);
      break;
    }
    case MixerPreset::kWaveInSeveralSourcesNoMux: {
      MixerLineLayout d = WaveIn();
      // Volumes exist on both the destination (id 1) and the microphone (id 2), with no mux to
      // tell which source is recorded.
      d.controls = {Ctl(MIXERCONTROL_CONTROLTYPE_VOLUME, "Recording Volume")};
      d.sources = {Source(MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE, "Microphone",
                          {Ctl(MIXERCONTROL_CONTROLTYPE_VOLUME, "Microphone Volume")}),
                   Source(MIXERLINE_COMPONENTTYPE_SRC_LINE, "Line In", {})};
      t.destinations.push_back(d);
      break;
    }
  }
  return t;
}

// Replaces the mixers for the lifetime of the object. Endpoints are matched to mixers by position,
// and a mixer past the end of that list gets none, so its volume and mute are held in memory.
ScopedMixerTopology::ScopedMixerTopology(std::vector<MixerTopology> mixers, std::vector<std::string> endpoints) {
  std::lock_guard g(St().m);
  State& s = St();
  s.mixers.clear();
  for (size_t i = 0; i < mixers.size(); ++i) {
    s.mixers.push_back(Build(mixers[i], i < endpoints.size() ? endpoints[i] : ""));
    s.mixers.back().device = s.mixers.back().endpoint;
  }
  s.overridden = true;
}

// Returns to the default mixers, not to an earlier override, so these objects must not be nested.
// Clearing the key and the mixers makes the next refresh rebuild from the endpoints.
ScopedMixerTopology::~ScopedMixerTopology() {
  std::lock_guard g(St().m);
  St().overridden = false;
  St().builtFor.clear();
  St().mixers.clear();
  // Open handles refer to positions in the discarded list, so they are dropped and later use
  // reports an invalid handle. The counter is not reset, so new handles do not start over at
  // values a test may still hold.
  St().handles.clear();
}

}  // namespace plat::testing
