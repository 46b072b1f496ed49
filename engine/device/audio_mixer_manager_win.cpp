/*
 * Controls volume, mute and on/off switches of speaker and microphone lines through the Windows
 * mixer API, and can trace a full listing of the mixers. The two scans fill one record per mixer
 * with line and control ids. An open call then maps a wave device to a mixer id and refuses a
 * mixer whose record is not valid, so the matching scan has to run first. Getters and setters
 * combine the open handle, the stored mixer id and that mixer's record. Opening, closing, the
 * setters and MicrophoneVolume hold mixerLock_; the other getters rely on the handle and the id
 * being atomic.
 */
#include "engine/device/audio_mixer_manager_win.h"

#include <plat/codepage.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/device/wave_default_open.h"
#include "engine/voice/trace.h"

namespace vox {

namespace {

// Caps how many item values TraceControls prints for one control; the array it reads them into is
// still sized for the full item count.
constexpr size_t kMaxListedItems = 20;

// The mixer functions take either a device id or an open handle in the same parameter. This form
// goes with MIXER_OBJECTF_MIXER and works without opening the mixer, which is why the scans and
// the listing use it.
HANDLE MixerObject(UINT mixerId) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(mixerId)); }
// The counterpart for an open mixer; it has to be paired with MIXER_OBJECTF_HMIXER, otherwise the
// handle would be taken for a device id.
HANDLE HandleObject(HMIXER h) { return reinterpret_cast<HANDLE>(h); }
// For traces only: a 64-bit handle is cut to its low 32 bits to suit the %x format, so the result
// must not be turned back into a handle.
unsigned HandleValue(const void* h) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(h)); }

// One row of the tables below, pairing a numeric constant with the text that NameOf returns for
// it.
struct Named {
  DWORD value;
  const char* name;
};

// Destination types count up from 0 and source types from 0x1000, so one table can serve both
// kinds of line.
constexpr Named kComponentTypes[] = {
    {0, "DST_UNDEFINED"},          {1, "DST_DIGITAL"},         {2, "DST_LINE"},         {3, "DST_MONITOR"},
    {4, "DST_SPEAKERS"},           {5, "DST_HEADPHONES"},      {6, "DST_TELEPHONE"},    {7, "DST_WAVEIN"},
    {8, "DST_VOICEIN"},            {0x1000, "SRC_UNDEFINED"},  {0x1001, "SRC_DIGITAL"}, {0x1002, "SRC_LINE"},
    {0x1003, "SRC_MICROPHONE"},    {0x1004, "SRC_SYNTHESIZER"}, {0x1005, "SRC_COMPACTDISC"},
    {0x1006, "SRC_TELEPHONE"},     {0x1007, "SRC_PCSPEAKER"},  {0x1008, "SRC_WAVEOUT"}, {0x1009, "SRC_AUXILIARY"},
    {0x100A, "SRC_ANALOG"},
};
constexpr Named kTargetTypes[] = {{0, "UNDEFINED"}, {1, "WAVEOUT"}, {2, "WAVEIN"},
                                  {3, "MIDIOUT"},   {4, "MIDIIN"},  {5, "AUX"}};
// Keys hold only the top four bits of a control type, so the value has to be masked with
// kClassMask before it is looked up here.
constexpr Named kControlClasses[] = {{0x00000000, "CT_CLASS_CUSTOM"}, {0x10000000, "CT_CLASS_METER"},
                                     {0x20000000, "CT_CLASS_SWITCH"}, {0x30000000, "CT_CLASS_NUMBER"},
                                     {0x40000000, "CT_CLASS_SLIDER"}, {0x50000000, "CT_CLASS_FADER"},
                                     {0x60000000, "CT_CLASS_TIME"},   {0x70000000, "CT_CLASS_LIST"}};
// Keys are complete control types, compared unmasked. The units and class masks below pick fields
// out of the same kind of value.
constexpr Named kControlTypes[] = {
    {0x00000000, "CONTROLTYPE_CUSTOM"},       {0x10010000, "CONTROLTYPE_BOOLEANMETER"},
    {0x10020000, "CONTROLTYPE_SIGNEDMETER"},  {0x10020001, "CONTROLTYPE_PEAKMETER"},
    {0x10030000, "CONTROLTYPE_UNSIGNEDMETER"}, {0x20010000, "CONTROLTYPE_BOOLEAN"},
    {0x20010001, "CONTROLTYPE_ONOFF"},        {0x20010002, "CONTROLTYPE_MUTE"},
    {0x20010003, "CONTROLTYPE_MONO"},         {0x20010004, "CONTROLTYPE_LOUDNESS"},
    {0x20010005, "CONTROLTYPE_STEREOENH"},    {0x20012277, "CONTROLTYPE_BASS_BOOST"},
    {0x21010000, "CONTROLTYPE_BUTTON"},       {0x30040000, "CONTROLTYPE_DECIBELS"},
    {0x30020000, "CONTROLTYPE_SIGNED"},       {0x30030000, "CONTROLTYPE_UNSIGNED"},
    {0x30050000, "CONTROLTYPE_PERCENT"},      {0x40020000, "CONTROLTYPE_SLIDER"},
    {0x40020001, "CONTROLTYPE_PAN"},          {0x40020002, "CONTROLTYPE_QSOUNDPAN"},
    {0x50030000, "CONTROLTYPE_FADER"},        {0x50030001, "CONTROLTYPE_VOLUME"},
    {0x50030002, "CONTROLTYPE_BASS"},         {0x50030003, "CONTROLTYPE_TREBLE"},
    {0x50030004, "CONTROLTYPE_EQUALIZER"},    {0x70010000, "CONTROLTYPE_SINGLESELECT"},
    {0x70010001, "CONTROLTYPE_MUX"},          {0x71010000, "CONTROLTYPE_MULTIPLESELECT"},
    {0x71010001, "CONTROLTYPE_MIXER"},        {0x61030000, "CONTROLTYPE_MICROTIME"},
    {0x61030001, "CONTROLTYPE_MILLITIME"},
};

// Linear search for an exact match. The array is taken by reference so that its length comes from
// the type, and the result points to a string literal, so it needs no freeing and stays valid.
template <size_t N>
const char* NameOf(const Named (&table)[N], DWORD value) {
  for (const Named& n : table)
    if (n.value == value) return n.name;
  return "INVALID";
}

// Compares the whole flag word rather than single bits, so a combination that is not listed, such
// as 0x80008000, gives INVALID. The scans do not use this; they test the individual flag bits.
const char* LineStatus(DWORD flags) {
  switch (flags) {
    case 0x1: return "ACTIVE DESTINATION";
    case 0x8000: return "DISCONNECTED";
    case 0x80000000: return "INACTIVE SOURCE";
    case 0x80000001: return "ACTIVE SOURCE";
    default: return "INVALID";
  }
}

// The units field of a control type tells whether its bounds and values are signed, unsigned or
// boolean. For example 0x50030001 (CONTROLTYPE_VOLUME) masked with this gives 0x00030000, which is
// kUnitsUnsigned.
constexpr DWORD kUnitsMask = 0x00FF0000;
constexpr DWORD kUnitsBoolean = 0x00010000;
constexpr DWORD kUnitsSigned = 0x00020000;
constexpr DWORD kUnitsUnsigned = 0x00030000;
constexpr DWORD kUnitsDecibels = 0x00040000;
constexpr DWORD kUnitsPercent = 0x00050000;
// Keeps the top four bits: 0x50030001 becomes 0x50000000, the key of CT_CLASS_FADER.
constexpr DWORD kClassMask = 0xF0000000;

const std::string kEqualsLine(63, '=');
const std::string kDashLine(63, '-');
const std::string kDotLine(63, '.');
// Builds 32 pairs of dash and space, 64 characters in all, as a lighter separator than the solid
// lines above.
std::string PairLine() {
  std::string s;
  for (int i = 0; i < 32; ++i) s += "- ";
  return s;
}

}  // namespace

AudioMixerManager::AudioMixerManager(int32_t id) : id_(id) {
  Trace::Write(kTraceMemory, kTraceAudioDevice, id_, "%s constructed", "vox::AudioMixerManager::AudioMixerManager");
}

// Close takes mixerLock_ itself and skips a side that has no open mixer, so destruction works
// whether or not anything was opened.
AudioMixerManager::~AudioMixerManager() {
  Trace::Write(kTraceMemory, kTraceAudioDevice, id_, "%s destructed", "vox::AudioMixerManager::~AudioMixerManager");
  Close();
}

// UTF-8 of a system text for a trace; empty when it does not fit 256 bytes.
std::string AudioMixerManager::Utf8(const WCHAR* text) const {
  char buffer[256];
  // The length -1 makes the call read up to the terminator and convert that too, so the input must
  // be terminated; the line, control and caps readers force this. A 64-unit name needs at most 63
  // * 3 + 1 = 190 bytes, which fits the buffer.
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer, sizeof buffer, nullptr, nullptr);
  if (n <= 0) return {};
  buffer[sizeof buffer - 1] = 0;
  return buffer;
}

// ---- scans ----

int32_t AudioMixerManager::ScanPrologue(const char* name, UINT& mixers) {
  // Shared start of both scans. It runs before they clear their records, so a failure here leaves
  // the records of the previous scan in place.
  Trace::Write(kTraceInfo, kTraceAudioDevice, id_, "%s", name);
  mixers = mixerGetNumDevs();
  // The scans use the mixer id directly as an index into the per-mixer records. Refusing a larger
  // count keeps each id below kMaxMixers.
  if (mixers > kMaxMixers) return -1;
  Trace::Write(kTraceInfo, kTraceAudioDevice, id_, "#mixer devices: %u", mixers);
  return 0;
}

bool AudioMixerManager::ReadMixerCaps(UINT mixerId, MIXERCAPSW& caps) {
  const MMRESULT res = mixerGetDevCapsW(mixerId, &caps, sizeof caps);
  if (res != MMSYSERR_NOERROR) {
    Trace::Write(kTraceWarning, kTraceAudioDevice, id_, "mixerGetDevCaps() failed (err=%d)", static_cast<int>(res));
    return false;
  }
  // Forces a terminator, because Utf8 reads until it meets one.
  caps.szPname[MAXPNAMELEN - 1] = 0;
  // Only traced: the caps still count as read, and the callers' destination loops simply run zero
  // times.
  if (caps.cDestinations == 0)
    Trace::Write(kTraceError, kTraceAudioDevice, id_, "invalid number of mixer destinations");
  return true;
}

// Reads a destination by its index within the mixer, not by its line id. Callers pass an
// uninitialised structure and may use it only when this returns true.
bool AudioMixerManager::GetDestinationLine(UINT mixerId, DWORD destination, MIXERLINEW& line) {
  // Clears the fields that are not inputs to the query; cbStruct then has to carry the structure
  // size, or the mixer API rejects the call.
  std::memset(&line, 0, sizeof line);
  line.cbStruct = sizeof line;
  line.dwDestination = destination;
  const MMRESULT res = mixerGetLineInfoW(MixerObject(mixerId), &line, MIXER_OBJECTF_MIXER | MIXER_GETLINEINFOF_DESTINATION);
  if (res != MMSYSERR_NOERROR) {
    Trace::Write(kTraceWarning, kTraceAudioDevice, id_, "mixerGetLineInfo(MIXER_GETLINEINFOF_DESTINATION) failed (err=%d)",
                 static_cast<int>(res));
    return false;
  }
  // The three names are terminated by hand, since they are later handed to Utf8, which has no
  // length limit of its own.
  line.szName[63] = 0;
  line.szShortName[15] = 0;
  line.Target.szPname[MAXPNAMELEN - 1] = 0;
  return true;
}

// Same pattern as GetDestinationLine, but a source is addressed by a pair: the destination index
// and the source's position among that destination's connections, which runs from 0 to
// cConnections - 1.
bool AudioMixerManager::GetSourceLine(UINT mixerId, DWORD destination, DWORD source, MIXERLINEW& line) {
  std::memset(&line, 0, sizeof line);
  line.cbStruct = sizeof line;
  line.dwDestination = destination;
  line.dwSource = source;
  const MMRESULT res = mixerGetLineInfoW(MixerObject(mixerId), &line, MIXER_OBJECTF_MIXER | MIXER_GETLINEINFOF_SOURCE);
  if (res != MMSYSERR_NOERROR) {
    Trace::Write(kTraceWarning, kTraceAudioDevice, id_, "mixerGetLineInfo(MIXER_GETLINEINFOF_SOURCE) failed (err=%d)",
                 static_cast<int>(res));
    return false;
  }
  line.szName[63] = 0;
  line.szShortName[15] = 0;
  line.Target.szPname[MAXPNAMELEN - 1] = 0;
  return true;
}

// The array holds as many records as the line reports, however many that is.
bool AudioMixerManager::GetLineControls(UINT mixerId, const MIXERLINEW& line, std::vector<MIXERCONTROLW>& controls,
                                        bool trace) {
  // False means either that the line has no controls or that the query failed, and the vector is
  // empty in both cases. Only the failure is traced, and only when trace is set.
  // ScanWaveInDestination treats the two alike.
  controls.clear();
  if (line.cControls == 0) return false;
  controls.resize(line.cControls);
  MIXERLINECONTROLSW lc{};
  lc.cbStruct = sizeof lc;
  lc.dwLineID = line.dwLineID;
  // With MIXER_GETLINECONTROLSF_ALL the count has to equal the line's own control count, and
  // cbmxctrl gives the size of one record. Both must agree with the vector, because the call
  // writes straight into it.
  lc.cControls = line.cControls;
  lc.cbmxctrl = sizeof(MIXERCONTROLW);
  lc.pamxctrl = controls.data();
  const MMRESULT res = mixerGetLineControlsW(MixerObject(mixerId), &lc, MIXER_OBJECTF_MIXER | MIXER_GETLINECONTROLSF_ALL);
  if (res != MMSYSERR_NOERROR) {
    if (trace)
      Trace::Write(kTraceWarning, kTraceAudioDevice, id_, "mixerGetLineControls(MIXER_GETLINECONTROLSF_ALL) failed  (err=%d)",
                   static_cast<int>(res));
    // Drops the zeroed records, so a caller that ignores the result, as the MUX branch does, loops
    // over nothing.
    controls.clear();
    return false;
  }
  for (MIXERCONTROLW& c : controls) {
    c.szName[63] = 0;
    c.szShortName[15] = 0;
  }
  return true;
}

// The MUX items are read into an array of the control's own item count.
bool AudioMixerManager::GetSelectedMuxSource(UINT mixerId, DWORD controlId, DWORD items, UINT& index) {
  // Holds at least one element even for zero items, so paDetails points to real storage.
  std::vector<MIXERCONTROLDETAILS_BOOLEAN> values(std::max<DWORD>(items, 1));
  MIXERCONTROLDETAILS d{};
  d.cbStruct = sizeof d;
  d.dwControlID = controlId;
  d.cChannels = 1;
  d.cMultipleItems = items;
  d.cbDetails = sizeof(MIXERCONTROLDETAILS_BOOLEAN);
  d.paDetails = values.data();
  const MMRESULT res = mixerGetControlDetailsW(MixerObject(mixerId), &d, MIXER_OBJECTF_MIXER | MIXER_GETCONTROLDETAILSF_VALUE);
  if (res != MMSYSERR_NOERROR) {
    Trace::Write(kTraceWarning, kTraceAudioDevice, id_, "mixerGetControlDetails(MIXER_GETCONTROLDETAILSF_VALUE) failed (err=%d)",
                 static_cast<int>(res));
    return false;
  }
  // Index 0 is the answer when no item is set; the function still returns true in that case.
  index = 0;
  for (DWORD i = 0; i < items; ++i)
    if (values[i].fValue > 0) {
      // Item positions are mapped to source indexes in reverse order. With 4 items and the first
      // set one at i = 1, the result is (4 - 1) - 1 = 2. Since i is below items, the subtraction
      // cannot wrap.
      index = (items - 1) - i;
      break;
    }
  return true;
}

void AudioMixerManager::TraceComponentType(DWORD type) {
  Trace::Write(kTraceInfo, kTraceAudioDevice, id_, "component type         : 0x%x (%s)", type,
               NameOf(kComponentTypes, type));
}

// For each mixer, takes the first destination that is an active, connected speaker or headphone
// line with controls and sources, then records its volume and mute controls. Returns 0 as soon as
// one mixer has such a line, even if neither control was found on it; the separate valid flags
// tell which ones exist.
int32_t AudioMixerManager::EnumerateSpeakers() {
  UINT mixers = 0;
  if (ScanPrologue("vox::AudioMixerManager::EnumerateSpeakers", mixers) == -1) return -1;
  // Records are reset first, so ids from an earlier scan cannot survive for a mixer that has since
  // changed or gone away.
  for (SpeakerLineState& s : speakerLines_) s = SpeakerLineState{};
  for (UINT m = 0; m < mixers; ++m) {
    MIXERCAPSW caps;
    if (!ReadMixerCaps(m, caps)) continue;
    Trace::Write(kTraceInfo, kTraceAudioDevice, id_, "[mixerID=%d] %s: ", static_cast<int>(m), Utf8(caps.szPname).c_str());
    bool found = false;
    for (DWORD d = 0; d < caps.cDestinations && !found; ++d) {
      MIXERLINEW line;
      if (!GetDestinationLine(m, d, line)) continue;
      const bool speakers = line.dwComponentType == MIXERLINE_COMPONENTTYPE_DST_SPEAKERS ||
                            line.dwComponentType == MIXERLINE_COMPONENTTYPE_DST_HEADPHONES;
      // All conditions must hold together. The flags are tested bit by bit because a line can
      // carry several at once.
      if (line.cControls == 0 || line.cConnections == 0 || (line.fdwLine & MIXERLINE_LINEF_DISCONNECTED) ||
          !(line.fdwLine & MIXERLINE_LINEF_ACTIVE) || !speakers)
        continue;
      // Ends the destination loop after this pass, so a later matching destination cannot
      // overwrite the record, even if reading the controls fails below.
      found = true;
      Trace::Write(kTraceInfo, kTraceAudioDevice, id_, "found valid speaker/headphone (name: %s, ID: %u)",
                   Utf8(line.szName).c_str(), line.dwLineID);
      SpeakerLineState& entry = speakerLines_[m];
      entry.lineId = line.dwLineID;
      entry.speakerValid = true;
      std::vector<MIXERCONTROLW> controls;
      if (!GetLineControls(m, line, controls)) continue;
      // If a line lists several controls of one type, the last one wins, because each match
      // overwrites the stored id.
      for (const MIXERCONTROLW& c : controls) {
        if (c.dwControlType == MIXERCONTROL_CONTROLTYPE_VOLUME) {
          Trace::Write(kTraceInfo, kTraceAudioDevice, id_, "found volume control (name: %s, ID: %u)",
                       Utf8(c.szName).c_str(), c.dwControlID);
          entry.volumeControlId = c.dwControlID;
          entry.volumeValid = true;
        } else if (c.dwControlType == MIXERCONTROL_CONTROLTYPE_MUTE) {
          Trace::Write(kTraceInfo, kTraceAudioDevice, id_, "found mute control (name: %s, ID: %u)",
                       Utf8(c.szName).c_str(), c.dwControlID);
          entry.muteControlId = c.dwControlID;
          entry.muteValid = true;
        }
      }
    }
    if (!found) Trace::Write(kTraceInfo, kTraceAudioDevice, id_, "unable to find a valid speaker destination line");
  }
  for (const SpeakerLineState& s : speakerLines_)
    if (s.speakerValid) return 0;
  Trace::Write(kTraceWarning, kTraceAudioDevice, id_, "failed to locate any valid speaker line");
  return -1;
}

// Shared by the three ways ScanWaveInDestination finds its controls: sources of a destination
// without controls, the source selected by a MUX, and the destination's own controls. It only adds
// to the record, so an empty list changes nothing and a repeated type keeps the last id.
void AudioMixerManager::RecordMicrophoneControls(UINT mixerId, const std::vector<MIXERCONTROLW>& controls,
                                                 bool booleanIsOnOff) {
  MicrophoneLineState& entry = microphoneLines_[mixerId];
  for (const MIXERCONTROLW& c : controls) {
    const DWORD t = c.dwControlType;
    if (t == MIXERCONTROL_CONTROLTYPE_VOLUME) {
      Trace::Write(kTraceInfo, kTraceAudioDevice, id_, "found volume control (name: %s, ID: %u)", Utf8(c.szName).c_str(),
                   c.dwControlID);
      entry.volumeControlId = c.dwControlID;
      entry.volumeValid = true;
    } else if (t == MIXERCONTROL_CONTROLTYPE_MUTE) {
      Trace::Write(kTraceInfo, kTraceAudioDevice, id_, "found mute control (name: %s, ID: %u)", Utf8(c.szName).c_str(),
                   c.dwControlID);
      entry.muteControlId = c.dwControlID;
      entry.muteValid = true;
    } else if (t == MIXERCONTROL_CONTROLTYPE_ONOFF || t == MIXERCONTROL_CONTROLTYPE_LOUDNESS ||
               (booleanIsOnOff && t == MIXERCONTROL_CONTROLTYPE_BOOLEAN)) {
      Trace::Write(kTraceInfo, kTraceAudioDevice, id_, "found on/off control (name: %s, ID: %u)", Utf8(c.szName).c_str(),
                   c.dwControlID);
      entry.onOffControlId = c.dwControlID;
      entry.onOffValid = true;
    }
  }
}

// Decides where the microphone controls live: on the sources, behind a MUX, or on the destination
// itself. Returning true ends the search on this mixer, even when nothing usable was recorded.
// False comes only from a MUX whose selected source cannot be used, and lets EnumerateMicrophones
// try the next destination.
bool AudioMixerManager::ScanWaveInDestination(UINT m, const MIXERLINEW& dest) {
  std::vector<MIXERCONTROLW> controls;
  if (!GetLineControls(m, dest, controls)) {
    Trace::Write(kTraceInfo, kTraceAudioDevice, id_, "this destination has no controls => must control source");
    // Goes through all sources without stopping at the first microphone, so with several of them a
    // later one replaces the ids of the same control types.
    for (DWORD s = 0; s < dest.cConnections; ++s) {
      MIXERLINEW src;
      if (!GetSourceLine(m, dest.dwDestination, s, src)) continue;
      if (src.dwComponentType != MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE) continue;
      Trace::Write(kTraceInfo, kTraceAudioDevice, id_, "found microphone source ( name: %s, ID: %u)",
                   Utf8(src.szName).c_str(), s);
      std::vector<MIXERCONTROLW> sourceControls;
      if (GetLineControls(m, src, sourceControls)) RecordMicrophoneControls(m, sourceControls, false);
    }
    return true;
  }
  // A destination whose only control is a MUX has no volume of its own, so the control to use
  // belongs to whichever source the MUX has selected. The choice is read once during the scan; a
  // later change of selection needs a new scan to be picked up.
  if (controls.size() == 1 && controls[0].dwControlType == MIXERCONTROL_CONTROLTYPE_MUX) {
    UINT index = 0;
    const DWORD items = controls[0].cMultipleItems;
    if (!GetSelectedMuxSource(m, controls[0].dwControlID, items, index)) {
      Trace::Write(kTraceError, kTraceAudioDevice, id_, "failed to detect which source to control");
      return true;
    }
    MIXERLINEW src;
    // The selected source must pass the same connected and active tests as a destination, and must
    // have controls.
    if (!GetSourceLine(m, dest.dwDestination, index, src) || src.cControls == 0 ||
        (src.fdwLine & MIXERLINE_LINEF_DISCONNECTED) || !(src.fdwLine & MIXERLINE_LINEF_ACTIVE))
      return false;
    // A warning only: the controls of the selected source are recorded whatever its type.
    if (src.dwComponentType != MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE) {
      TraceComponentType(src.dwComponentType);
      Trace::Write(kTraceWarning, kTraceAudioDevice, id_, "the selected (to be controlled) source is not a microphone type");
    }
    std::vector<MIXERCONTROLW> sourceControls;
    GetLineControls(m, src, sourceControls);
    // The guard on items avoids 0 - 1, which would wrap to 4294967295 in the trace.
    Trace::Write(kTraceInfo, kTraceAudioDevice, id_, "MUX selection is %u [0,%u]", index, items > 0 ? items - 1 : 0);
    RecordMicrophoneControls(m, sourceControls, false);
    return true;
  }
  if (dest.cConnections == 1) {
    MIXERLINEW src;
    // The source is read here just for the traces. The controls recorded below are the
    // destination's own, whatever this lookup finds.
    if (GetSourceLine(m, dest.dwDestination, 0, src)) {
      if (src.dwComponentType == MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE) {
        Trace::Write(kTraceInfo, kTraceAudioDevice, id_,
                     src.cControls > 0 ? "microphone source controls will not be controlled"
                                       : "microphone source has no controls => use master controls instead");
      } else {
        TraceComponentType(src.dwComponentType);
        Trace::Write(kTraceWarning, kTraceAudioDevice, id_,
                     "the connected (to be controlled) source is not a microphone type");
      }
    }
    // Here plain boolean controls are accepted as the on/off control, unlike in the two
    // source-based branches.
    RecordMicrophoneControls(m, controls, true);
    return true;
  }
  // Reached with several sources and controls other than a lone MUX. Nothing is recorded, so the
  // line stays marked as a valid microphone while this destination adds no volume, mute or on/off
  // control.
  Trace::Write(kTraceError, kTraceAudioDevice, id_, "failed to locate valid microphone controls for this mixer");
  return true;
}

// Mirrors EnumerateSpeakers for Wave In destinations, but a destination without controls of its
// own is accepted, since ScanWaveInDestination can turn to its sources instead.
int32_t AudioMixerManager::EnumerateMicrophones() {
  UINT mixers = 0;
  if (ScanPrologue("vox::AudioMixerManager::EnumerateMicrophones", mixers) == -1) return -1;
  for (MicrophoneLineState& s : microphoneLines_) s = MicrophoneLineState{};
  for (UINT m = 0; m < mixers; ++m) {
    MIXERCAPSW caps;
    if (!ReadMixerCaps(m, caps)) continue;
    Trace::Write(kTraceInfo, kTraceAudioDevice, id_, "[mixerID=%d] %s: ", static_cast<int>(m), Utf8(caps.szPname).c_str());
    // Two flags are needed: found records that some destination qualified, for the trace below,
    // while done stops the loop only once ScanWaveInDestination has settled on one.
    bool found = false, done = false;
    for (DWORD d = 0; d < caps.cDestinations && !done; ++d) {
      MIXERLINEW line;
      if (!GetDestinationLine(m, d, line)) continue;
      if (line.cConnections == 0 || (line.fdwLine & MIXERLINE_LINEF_DISCONNECTED) ||
          !(line.fdwLine & MIXERLINE_LINEF_ACTIVE) || line.dwComponentType != MIXERLINE_COMPONENTTYPE_DST_WAVEIN)
        continue;
      found = true;
      Trace::Write(kTraceInfo, kTraceAudioDevice, id_, "found valid Wave In destination (name: %s, ID: %u)",
                   Utf8(line.szName).c_str(), line.dwLineID);
      MicrophoneLineState& entry = microphoneLines_[m];
      // Marked valid before the controls are examined. If the loop moves on, a later qualifying
      // destination replaces this line id.
      entry.lineId = line.dwLineID;
      entry.microphoneValid = true;
      done = ScanWaveInDestination(m, line);
    }
    if (!found) Trace::Write(kTraceInfo, kTraceAudioDevice, id_, "unable to find a valid microphone destination line");
  }
  for (const MicrophoneLineState& s : microphoneLines_)
    if (s.microphoneValid) return 0;
  Trace::Write(kTraceWarning, kTraceAudioDevice, id_, "failed to locate any valid microphone line");
  return -1;
}

// ---- opening ----

namespace {

// Turns a wave error code into text, asking the output or input half of the API according to the
// side that failed.
void TraceWaveDetails(int32_t id, bool output, MMRESULT res) {
  WCHAR text[MAXERRORLENGTH] = {};
  if (output)
    waveOutGetErrorTextW(res, text, MAXERRORLENGTH);
  else
    waveInGetErrorTextW(res, text, MAXERRORLENGTH);
  text[MAXERRORLENGTH - 1] = 0;
  // UTF-8 needs at most 3 bytes per UTF-16 unit, so four times the source length holds the whole
  // text with its terminator.
  char utf8[4 * MAXERRORLENGTH] = {};
  if (WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, nullptr, nullptr) <= 0) utf8[0] = 0;
  utf8[sizeof utf8 - 1] = 0;
  Trace::Write(kTraceInfo, kTraceAudioDevice, id, "Error details: %s", utf8);
}

}  // namespace

// Opens the mixer behind a wave device in steps: close the side's old mixer, open the wave device
// briefly, ask which mixer it belongs to, close the wave device, check the scan record, then open
// that mixer. The parameter device is ignored when byIndex is set, and index is ignored otherwise.
int32_t AudioMixerManager::OpenWave(bool output, bool byIndex, DefaultDeviceKind device, uint16_t index) {
  const char* side = output ? "Speaker" : "Microphone";
  if (byIndex)
    Trace::Write(kTraceInfo, kTraceAudioDevice, id_, "AudioMixerManager::Open%s(index=%d)", side, static_cast<int>(index));
  else if (device == kDefaultDevice)
    Trace::Write(kTraceInfo, kTraceAudioDevice, id_, "AudioMixerManager::Open%s(kDefaultDevice)", side);
  else if (device == kDefaultCommunicationDevice)
    Trace::Write(kTraceInfo, kTraceAudioDevice, id_, "AudioMixerManager::Open%s(kDefaultCommunicationDevice)", side);

  // Held to the end, so the setters and the close methods cannot meet a half-finished switch from
  // one mixer to another.
  std::lock_guard<std::mutex> lock(mixerLock_);
  std::atomic<HMIXER>& mixer = output ? speakerMixer_ : microphoneMixer_;
  // The old handle is taken out before it is closed, so no new reader can load it afterwards. If a
  // later step fails, the side stays closed rather than going back to the previous mixer.
  if (HMIXER old = mixer.exchange(nullptr)) mixerClose(old);

  // An ordinary 16-bit PCM format at 48 kHz, used just to get a wave handle; no audio is played or
  // recorded through it. Stereo output gives a block of 2 * 2 = 4 bytes and 192000 bytes per
  // second, mono input 2 bytes and 96000.
  WAVEFORMATEX probe{};
  probe.wFormatTag = WAVE_FORMAT_PCM;
  probe.nChannels = output ? 2 : 1;
  probe.nSamplesPerSec = 48000;
  probe.wBitsPerSample = 16;
  probe.nBlockAlign = static_cast<WORD>(probe.nChannels * 2);
  probe.nAvgBytesPerSec = 48000u * probe.nBlockAlign;
  probe.cbSize = 0;

  // Hides the choice between waveOutOpen and waveInOpen behind one signature, so the three opening
  // paths, including OpenDefaultCommunicationDevice, can share it.
  auto open = [&](HANDLE* h, UINT dev, DWORD flags) -> MMRESULT {
    if (output) return waveOutOpen(reinterpret_cast<LPHWAVEOUT>(h), dev, &probe, 0, 0, flags);
    return waveInOpen(reinterpret_cast<LPHWAVEIN>(h), dev, &probe, 0, 0, flags);
  };
  HANDLE wave = nullptr;
  MMRESULT res = MMSYSERR_NOERROR;
  // Controls the common failure trace below. The index path clears it because it has already
  // traced the error together with the device id.
  bool attempted = true;
  if (byIndex) {
    // A 16-bit index can never equal WAVE_MAPPER, which is the UINT value of -1, so this path
    // always names one specific device.
    res = open(&wave, index, 0);
    if (res != MMSYSERR_NOERROR) {
      Trace::Write(kTraceWarning, kTraceAudioDevice, id_,
                   output ? "waveOutOpen(deviceID=%u) failed (err=%d)" : "waveInOpen(deviceID=%u) failed (err=%d)",
                   static_cast<unsigned>(index), static_cast<int>(res));
      TraceWaveDetails(id_, output, res);
    }
    attempted = false;
  } else if (device == kDefaultCommunicationDevice) {
    res = OpenDefaultCommunicationDevice(open, &wave, id_);
  } else if (device == kDefaultDevice) {
    // WAVE_MAPPER leaves the choice of device to Windows.
    res = open(&wave, WAVE_MAPPER, 0);
    Trace::Write(kTraceInfo, kTraceAudioDevice, id_, output ? "opening default output device" : "opening default input device");
  } else {
    attempted = false;
  }
  if (attempted && res != MMSYSERR_NOERROR) {
    Trace::Write(kTraceWarning, kTraceAudioDevice, id_, output ? "waveOutOpen() failed (err=%d)" : "waveInOpen() failed (err=%d)",
                 static_cast<int>(res));
    TraceWaveDetails(id_, output, res);
  }
  // Keeps a handle from a failed open out of the lookup and the close below.
  if (res != MMSYSERR_NOERROR) wave = nullptr;

  UINT mixerId = 0;
  // The object flag has to match the kind of wave handle, output or input. If the lookup fails,
  // mixer 0 is used, and the scan record of that mixer then decides whether the open goes on.
  const MMRESULT idRes = mixerGetID(wave, &mixerId, output ? MIXER_OBJECTF_HWAVEOUT : MIXER_OBJECTF_HWAVEIN);
  if (idRes != MMSYSERR_NOERROR) {
    Trace::Write(kTraceWarning, kTraceAudioDevice, id_,
                 output ? "mixerGetID(MIXER_OBJECTF_HWAVEOUT) failed (err=%d)" : "mixerGetID(MIXER_OBJECTF_HWAVEIN) failed (err=%d)",
                 static_cast<int>(idRes));
    mixerId = 0;
  }
  Trace::Write(kTraceInfo, kTraceAudioDevice, id_,
               output ? "specified output device <=> mixer ID %u" : "specified input device <=> mixer ID %u", mixerId);
  // The wave device was needed only to find the mixer id. It is released before mixerOpen, which
  // works from the id alone.
  if (wave) {
    if (output)
      waveOutClose(reinterpret_cast<HWAVEOUT>(wave));
    else
      waveInClose(reinterpret_cast<HWAVEIN>(wave));
  }

  // The range test comes first, so the records are never indexed with an id outside them. The
  // valid flag is set by the scans, so opening without a prior scan of this side is refused here.
  const bool valid = mixerId < kMaxMixers &&
                     (output ? speakerLines_[mixerId].speakerValid : microphoneLines_[mixerId].microphoneValid);
  if (!valid) {
    Trace::Write(kTraceWarning, kTraceAudioDevice, id_,
                 output ? "it is not possible to control the speaker volume for this mixer device"
                        : "it is not possible to control the microphone volume for this mixer device");
    return -1;
  }
  HMIXER h = nullptr;
  const MMRESULT openRes = mixerOpen(&h, mixerId, 0, 0, 0);
  if (openRes != MMSYSERR_NOERROR) {
    Trace::Write(kTraceWarning, kTraceAudioDevice, id_, "mixerOpen() failed (err=%d)", static_cast<int>(openRes));
    h = nullptr;
  }
  (output ? speakerMixerId_ : microphoneMixerId_) = mixerId;
  // The mixer id is stored before the handle. A getter that runs without the lock loads the handle
  // first and the id second, so once it sees this handle it also finds the id that belongs to it;
  // swapping the two stores would allow a new handle with an old id.
  mixer = h;
  if (h)
    Trace::Write(kTraceInfo, kTraceAudioDevice, id_,
                 output ? "the output mixer device is now open (0x%x)" : "the input mixer device is now open (0x%x)",
                 HandleValue(h));
  return 0;
}

// These four only choose the side and the way of addressing the device; the argument that OpenWave
// does not use is filled with a placeholder.
int32_t AudioMixerManager::OpenSpeaker(DefaultDeviceKind device) { return OpenWave(true, false, device, 0); }
int32_t AudioMixerManager::OpenSpeaker(uint16_t index) { return OpenWave(true, true, kDefaultDevice, index); }
int32_t AudioMixerManager::OpenMicrophone(DefaultDeviceKind device) { return OpenWave(false, false, device, 0); }
int32_t AudioMixerManager::OpenMicrophone(uint16_t index) { return OpenWave(false, true, kDefaultDevice, index); }

// A momentary answer read without the lock: another thread may open or close the speaker mixer
// right after it.
bool AudioMixerManager::SpeakerIsInitialized() const {
  Trace::Write(kTraceMemory, kTraceAudioDevice, id_, "%s", "vox::AudioMixerManager::SpeakerIsInitialized");
  return speakerMixer_.load() != nullptr;
}

bool AudioMixerManager::MicrophoneIsInitialized() const {
  Trace::Write(kTraceMemory, kTraceAudioDevice, id_, "%s", "vox::AudioMixerManager::MicrophoneIsInitialized");
  return microphoneMixer_.load() != nullptr;
}

// ---- controls ----

// The open mixer of one side; a warning where that side has none.
HMIXER AudioMixerManager::OpenedMixer(bool output) {
  // Does not take mixerLock_, because the setters call it while already holding that mutex, and
  // std::mutex cannot be locked twice by one thread.
  HMIXER h = (output ? speakerMixer_ : microphoneMixer_).load();
  if (!h)
    Trace::Write(kTraceWarning, kTraceAudioDevice, id_,
                 output ? "no avaliable output mixer exists" : "no avaliable input mixer exists");
  return h;
}

// Call only after OpenedMixer has returned a handle: OpenWave stores an id only after checking it
// against kMaxMixers, so the index is then in range. The volumeValid flag is not consulted;
// callers learn about it from the volume availability methods.
DWORD AudioMixerManager::VolumeControlId(bool output) const {
  return output ? speakerLines_[speakerMixerId_.load()].volumeControlId
                : microphoneLines_[microphoneMixerId_.load()].volumeControlId;
}

// Declares h in the calling method and makes that method return -1 when the side has no open
// mixer. It cannot be wrapped in a block of its own, since h must stay visible to the statements
// after it.
#define REQUIRE_MIXER(h, output) \
  HMIXER h = OpenedMixer(output); \
  if (!h) return -1

// The availability methods answer from the scan record without querying the device. The mixer has
// to be open because the record is picked by the id stored on opening; on -1 the output argument
// is left untouched.
int32_t AudioMixerManager::SpeakerVolumeIsAvailable(bool& available) {
  REQUIRE_MIXER(h, true);
  available = speakerLines_[speakerMixerId_.load()].volumeValid;
  return 0;
}

int32_t AudioMixerManager::SpeakerMuteIsAvailable(bool& available) {
  REQUIRE_MIXER(h, true);
  available = speakerLines_[speakerMixerId_.load()].muteValid;
  return 0;
}

int32_t AudioMixerManager::MicrophoneVolumeIsAvailable(bool& available) {
  REQUIRE_MIXER(h, false);
  available = microphoneLines_[microphoneMixerId_.load()].volumeValid;
  return 0;
}

int32_t AudioMixerManager::MicrophoneMuteIsAvailable(bool& available) {
  REQUIRE_MIXER(h, false);
  available = microphoneLines_[microphoneMixerId_.load()].muteValid;
  return 0;
}

// Boost stands for the on/off slot of the record, which may hold an on/off, a loudness or, for a
// destination's own controls, a plain boolean control.
int32_t AudioMixerManager::MicrophoneBoostIsAvailable(bool& available) {
  REQUIRE_MIXER(h, false);
  available = microphoneLines_[microphoneMixerId_.load()].onOffValid;
  return 0;
}

// The handle and the control id select the target; mixerId appears only in the trace. The value is
// passed on without a range check, so the caller should keep it between the minimum and maximum
// that ReadVolumeBound reports.
int32_t AudioMixerManager::SetUnsigned(HMIXER mixer, UINT mixerId, DWORD controlId, DWORD value) {
  Trace::Write(kTraceStream, kTraceAudioDevice, id_,
               "AudioMixerManager::SetUnsignedControlValue(mixId=%u, dwControlID=%d, dwValue=%d)", mixerId,
               static_cast<int>(controlId), static_cast<int>(value));
  MIXERCONTROLDETAILS_UNSIGNED v{value};
  MIXERCONTROLDETAILS d{};
  d.cbStruct = sizeof d;
  d.dwControlID = controlId;
  // One channel means that all channels of the line are treated as one, so a single value is
  // enough.
  d.cChannels = 1;
  d.cMultipleItems = 0;
  d.cbDetails = sizeof v;
  d.paDetails = &v;
  const MMRESULT res = mixerSetControlDetails(HandleObject(mixer), &d, MIXER_OBJECTF_HMIXER | MIXER_SETCONTROLDETAILSF_VALUE);
  if (res != MMSYSERR_NOERROR) {
    Trace::Write(kTraceWarning, kTraceAudioDevice, id_, "mixerSetControlDetails(MIXER_GETCONTROLDETAILSF_VALUE) failed (err=%d)",
                 static_cast<int>(res));
    return -1;
  }
  return 0;
}

// Same call as SetUnsigned but with the boolean detail structure, whose value is written as
// exactly 0 or 1.
int32_t AudioMixerManager::SetBoolean(HMIXER mixer, UINT mixerId, DWORD controlId, bool value) {
  Trace::Write(kTraceInfo, kTraceAudioDevice, id_,
               "AudioMixerManager::SetBooleanControlValue(mixId=%u, dwControlID=%d, value=%d)", mixerId,
               static_cast<int>(controlId), value ? 1 : 0);
  MIXERCONTROLDETAILS_BOOLEAN v{value ? 1 : 0};
  MIXERCONTROLDETAILS d{};
  d.cbStruct = sizeof d;
  d.dwControlID = controlId;
  d.cChannels = 1;
  d.cMultipleItems = 0;
  d.cbDetails = sizeof v;
  d.paDetails = &v;
  const MMRESULT res = mixerSetControlDetails(HandleObject(mixer), &d, MIXER_OBJECTF_HMIXER | MIXER_SETCONTROLDETAILSF_VALUE);
  if (res != MMSYSERR_NOERROR) {
    Trace::Write(kTraceWarning, kTraceAudioDevice, id_, "mixerSetControlDetails(MIXER_GETCONTROLDETAILSF_VALUE) failed (err=%d)",
                 static_cast<int>(res));
    return -1;
  }
  return 0;
}

// The output is written only on success, so a caller's variable keeps its old content when -1
// comes back.
int32_t AudioMixerManager::GetUnsigned(HMIXER mixer, DWORD controlId, DWORD& value) {
  MIXERCONTROLDETAILS_UNSIGNED v{};
  MIXERCONTROLDETAILS d{};
  d.cbStruct = sizeof d;
  d.dwControlID = controlId;
  d.cChannels = 1;
  d.cMultipleItems = 0;
  d.cbDetails = sizeof v;
  d.paDetails = &v;
  const MMRESULT res = mixerGetControlDetailsW(HandleObject(mixer), &d, MIXER_OBJECTF_HMIXER | MIXER_GETCONTROLDETAILSF_VALUE);
  if (res != MMSYSERR_NOERROR) {
    Trace::Write(kTraceWarning, kTraceAudioDevice, id_, "mixerGetControlDetails(MIXER_GETCONTROLDETAILSF_VALUE) failed (err=%d)",
                 static_cast<int>(res));
    return -1;
  }
  value = v.dwValue;
  return 0;
}

int32_t AudioMixerManager::GetBoolean(HMIXER mixer, DWORD controlId, bool& value) {
  DWORD v = 0;
  // Reading through GetUnsigned works because the boolean and unsigned detail structures are both
  // a single 32-bit value. Any non-zero value counts as true.
  if (GetUnsigned(mixer, controlId, v) == -1) return -1;
  value = v != 0;
  return 0;
}

// Fetches the description of one control, with its bounds and step count, rather than its current
// value. With ONEBYID the control id alone identifies it, so the line id stays zero.
int32_t AudioMixerManager::GetControl(HMIXER mixer, DWORD controlId, MIXERCONTROLW& control) {
  std::memset(&control, 0, sizeof control);
  MIXERLINECONTROLSW lc{};
  lc.cbStruct = sizeof lc;
  lc.dwControlID = controlId;
  lc.cControls = 1;
  lc.cbmxctrl = sizeof control;
  lc.pamxctrl = &control;
  const MMRESULT res = mixerGetLineControlsW(HandleObject(mixer), &lc, MIXER_OBJECTF_HMIXER | MIXER_GETLINECONTROLSF_ONEBYID);
  if (res != MMSYSERR_NOERROR) {
    Trace::Write(kTraceWarning, kTraceAudioDevice, id_, "mixerGetLineControls(MIXER_GETLINECONTROLSF_ONEBYID) failed (err=%d)",
                 static_cast<int>(res));
    return -1;
  }
  return 0;
}

// Takes no lock itself, which lets MicrophoneVolume call it with mixerLock_ held.
int32_t AudioMixerManager::ReadVolume(bool output, uint32_t& volume) {
  REQUIRE_MIXER(h, output);
  DWORD v = 0;
  if (GetUnsigned(h, VolumeControlId(output), v) == -1) return -1;
  volume = v;
  return 0;
}

// The three limits come from the same control description, so each call queries the mixer afresh
// and picks one field. Minimum and maximum are read as unsigned, matching the units of the volume
// control type.
int32_t AudioMixerManager::ReadVolumeBound(bool output, VolumeBound bound, uint32_t& value) {
  REQUIRE_MIXER(h, output);
  MIXERCONTROLW c;
  if (GetControl(h, VolumeControlId(output), c) == -1) return -1;
  switch (bound) {
    case VolumeBound::kMaximum:
      value = c.Bounds.s2.dwMaximum;
      break;
    case VolumeBound::kMinimum:
      value = c.Bounds.s2.dwMinimum;
      break;
    case VolumeBound::kStepSize:
      // Keeps the low 16 bits, so the cast to uint16_t in ReadStepSize loses nothing further. What
      // comes back is the number of steps in the range, not the size of one step.
      value = c.Metrics.cSteps & 0xFFFF;
      break;
  }
  return 0;
}

int32_t AudioMixerManager::ReadStepSize(bool output, uint16_t& stepSize) {
  uint32_t steps = 0;
  if (ReadVolumeBound(output, VolumeBound::kStepSize, steps) == -1) return -1;
  stepSize = static_cast<uint16_t>(steps);
  return 0;
}

// Sets or reads an on/off control of a line; `refusal` is the warning where
// the line has no such control.
int32_t AudioMixerManager::SetSwitch(HMIXER h, UINT mixerId, bool valid, DWORD controlId, bool enable,
                                     const char* refusal) {
  // The caller passes the flag and the id from its own record, so mute and boost can share this
  // code. A missing control is refused before the mixer is called, because its id would mean
  // nothing.
  if (!valid) {
    Trace::Write(kTraceWarning, kTraceAudioDevice, id_, "%s", refusal);
    return -1;
  }
  return SetBoolean(h, mixerId, controlId, enable);
}

// The reading counterpart of SetSwitch; enabled is left unchanged when the control is missing or
// the query fails.
int32_t AudioMixerManager::ReadSwitch(HMIXER h, bool valid, DWORD controlId, bool& enabled, const char* refusal) {
  if (!valid) {
    Trace::Write(kTraceWarning, kTraceAudioDevice, id_, "%s", refusal);
    return -1;
  }
  return GetBoolean(h, controlId, enabled);
}

int32_t AudioMixerManager::SetSpeakerVolume(uint32_t volume) {
  Trace::Write(kTraceInfo, kTraceAudioDevice, id_, "AudioMixerManager::SetSpeakerVolume(volume=%u)", volume);
  // The lock is taken before the handle is fetched, so CloseSpeaker or a new open cannot close the
  // mixer between the check and the write. The other setters follow the same order.
  std::lock_guard<std::mutex> lock(mixerLock_);
  REQUIRE_MIXER(h, true);
  return SetUnsigned(h, speakerMixerId_.load(), VolumeControlId(true), volume);
}

int32_t AudioMixerManager::SpeakerVolume(uint32_t& volume) { return ReadVolume(true, volume); }

int32_t AudioMixerManager::MaxSpeakerVolume(uint32_t& maxVolume) {
  return ReadVolumeBound(true, VolumeBound::kMaximum, maxVolume);
}

int32_t AudioMixerManager::MinSpeakerVolume(uint32_t& minVolume) {
  return ReadVolumeBound(true, VolumeBound::kMinimum, minVolume);
}

int32_t AudioMixerManager::SpeakerVolumeStepSize(uint16_t& stepSize) { return ReadStepSize(true, stepSize); }

int32_t AudioMixerManager::SetSpeakerMute(bool enable) {
  Trace::Write(kTraceInfo, kTraceAudioDevice, id_, "AudioMixerManager::SetSpeakerMute(enable=%u)", enable ? 1u : 0u);
  std::lock_guard<std::mutex> lock(mixerLock_);
  REQUIRE_MIXER(h, true);
  // Loaded once so that the flag and the control id come from the same record.
  const UINT m = speakerMixerId_.load();
  return SetSwitch(h, m, speakerLines_[m].muteValid, speakerLines_[m].muteControlId, enable,
                   "it is not possible to mute this speaker line");
}

int32_t AudioMixerManager::SpeakerMute(bool& enabled) {
  REQUIRE_MIXER(h, true);
  const SpeakerLineState& line = speakerLines_[speakerMixerId_.load()];
  return ReadSwitch(h, line.muteValid, line.muteControlId, enabled, "it is not possible to mute this speaker line");
}

int32_t AudioMixerManager::SetMicrophoneVolume(uint32_t volume) {
  std::lock_guard<std::mutex> lock(mixerLock_);
  REQUIRE_MIXER(h, false);
  return SetUnsigned(h, microphoneMixerId_.load(), VolumeControlId(false), volume);
}

// Holds the lock while reading, unlike SpeakerVolume, so the microphone mixer cannot be closed
// during the query.
int32_t AudioMixerManager::MicrophoneVolume(uint32_t& volume) {
  std::lock_guard<std::mutex> lock(mixerLock_);
  return ReadVolume(false, volume);
}

int32_t AudioMixerManager::MaxMicrophoneVolume(uint32_t& maxVolume) {
  Trace::Write(kTraceStream, kTraceAudioDevice, id_, "%s", "vox::AudioMixerManager::MaxMicrophoneVolume");
  return ReadVolumeBound(false, VolumeBound::kMaximum, maxVolume);
}

int32_t AudioMixerManager::MinMicrophoneVolume(uint32_t& minVolume) {
  return ReadVolumeBound(false, VolumeBound::kMinimum, minVolume);
}

int32_t AudioMixerManager::MicrophoneVolumeStepSize(uint16_t& stepSize) { return ReadStepSize(false, stepSize); }

int32_t AudioMixerManager::SetMicrophoneMute(bool enable) {
  Trace::Write(kTraceInfo, kTraceAudioDevice, id_, "AudioMixerManager::SetMicrophoneMute(enable=%u)", enable ? 1u : 0u);
  std::lock_guard<std::mutex> lock(mixerLock_);
  REQUIRE_MIXER(h, false);
  const UINT m = microphoneMixerId_.load();
  return SetSwitch(h, m, microphoneLines_[m].muteValid, microphoneLines_[m].muteControlId, enable,
                   "it is not possible to mute this microphone line");
}

int32_t AudioMixerManager::MicrophoneMute(bool& enabled) {
  REQUIRE_MIXER(h, false);
  const MicrophoneLineState& line = microphoneLines_[microphoneMixerId_.load()];
  return ReadSwitch(h, line.muteValid, line.muteControlId, enabled, "it is not possible to mute this microphone line");
}

// Switches whatever control the microphone scan put into the on/off slot, not the microphone
// volume. Fails with -1 when the scan found none.
int32_t AudioMixerManager::SetMicrophoneBoost(bool enable) {
  Trace::Write(kTraceInfo, kTraceAudioDevice, id_, "AudioMixerManager::SetMicrophoneBoost(enable=%u)", enable ? 1u : 0u);
  std::lock_guard<std::mutex> lock(mixerLock_);
  REQUIRE_MIXER(h, false);
  const UINT m = microphoneMixerId_.load();
  return SetSwitch(h, m, microphoneLines_[m].onOffValid, microphoneLines_[m].onOffControlId, enable,
                   "no boost control exists for this wave-in line");
}

int32_t AudioMixerManager::MicrophoneBoost(bool& enabled) {
  REQUIRE_MIXER(h, false);
  const MicrophoneLineState& line = microphoneLines_[microphoneMixerId_.load()];
  return ReadSwitch(h, line.onOffValid, line.onOffControlId, enabled, "no boost control exists for this wave-in line");
}

#undef REQUIRE_MIXER

// ---- closing ----

int32_t AudioMixerManager::Close() {
  Trace::Write(kTraceInfo, kTraceAudioDevice, id_, "%s", "vox::AudioMixerManager::Close");
  std::lock_guard<std::mutex> lock(mixerLock_);
  if (HMIXER h = speakerMixer_.exchange(nullptr)) mixerClose(h);
  if (HMIXER h = microphoneMixer_.exchange(nullptr)) mixerClose(h);
  return 0;
}

int32_t AudioMixerManager::CloseSpeaker() {
  Trace::Write(kTraceInfo, kTraceAudioDevice, id_, "%s", "vox::AudioMixerManager::CloseSpeaker");
  std::lock_guard<std::mutex> lock(mixerLock_);
  // Swapping in null first means the handle is closed exactly once, even if two threads call this;
  // the second one gets null and returns -1.
  HMIXER h = speakerMixer_.exchange(nullptr);
  if (!h) return -1;
  // Forgets the scanned line of this mixer, so opening it again is refused until EnumerateSpeakers
  // has run. The stored mixer id still names the right record here because OpenWave changes it
  // only under the same lock.
  speakerLines_[speakerMixerId_.load()] = SpeakerLineState{};
  mixerClose(h);
  return 0;
}

int32_t AudioMixerManager::CloseMicrophone() {
  Trace::Write(kTraceInfo, kTraceAudioDevice, id_, "%s", "vox::AudioMixerManager::CloseMicrophone");
  std::lock_guard<std::mutex> lock(mixerLock_);
  HMIXER h = microphoneMixer_.exchange(nullptr);
  if (!h) return -1;
  // As on the speaker side, the record is dropped, and EnumerateMicrophones has to run before this
  // mixer can be opened for the microphone again.
  microphoneLines_[microphoneMixerId_.load()] = MicrophoneLineState{};
  mixerClose(h);
  return 0;
}

// ---- the full listing ----

#define LIST_TRACE(...) Trace::Write(kTraceInfo, kTraceAudioDevice, id_, __VA_ARGS__)


// Prints one line of the listing. Destinations get the longer form, with channel and source
// counts, short name and target device details; sources show their own index beside that of their
// destination.
void AudioMixerManager::TraceLine(UINT mixerId, const MIXERLINEW& line, bool destination) {
  (void)mixerId;
  if (destination) {
    LIST_TRACE("> Destination Line ID %u:", line.dwDestination);
    LIST_TRACE("%s", PairLine().c_str());
    LIST_TRACE("destination line index : %u", line.dwDestination);
    LIST_TRACE("dwLineID               : %lu (unique)", static_cast<unsigned long>(line.dwLineID));
  } else {
    LIST_TRACE(" >> Source Line ID %u:", line.dwSource);
    LIST_TRACE("destination line index : %u", line.dwDestination);
    LIST_TRACE("dwSource               : %u", line.dwSource);
    LIST_TRACE("dwLineID               : %lu (unique)", static_cast<unsigned long>(line.dwLineID));
  }
  LIST_TRACE("status & support flags : 0x%x (%s)", line.fdwLine, LineStatus(line.fdwLine));
  LIST_TRACE("component type         : 0x%x (%s)", line.dwComponentType, NameOf(kComponentTypes, line.dwComponentType));
  if (destination) {
    LIST_TRACE("count of channels      : %u", line.cChannels);
    LIST_TRACE("# audio source lines   : %u (+)", line.cConnections);
  }
  LIST_TRACE("# controls             : %u (*)", line.cControls);
  if (destination) LIST_TRACE("short name             : %s", Utf8(line.szShortName).c_str());
  LIST_TRACE("full name              : %s", Utf8(line.szName).c_str());
  LIST_TRACE("%s", PairLine().c_str());
  LIST_TRACE("media device type      : 0x%x (%s)", line.Target.dwType, NameOf(kTargetTypes, line.Target.dwType));
  if (destination) {
    LIST_TRACE("target device ID       : %lu", static_cast<unsigned long>(line.Target.dwDeviceID));
    LIST_TRACE("manufacturer ID        : %u", static_cast<unsigned>(line.Target.wMid));
    LIST_TRACE("product ID             : %u", static_cast<unsigned>(line.Target.wPid));
    LIST_TRACE("driver version         : %u", line.Target.vDriverVersion);
    LIST_TRACE("product name           : %s", Utf8(line.Target.szPname).c_str());
  }
  LIST_TRACE("%s", kDashLine.c_str());
}

// Prints each control of a line with its description and current values. It addresses the mixer by
// id, so no mixer has to be open, and a line without controls prints nothing.
void AudioMixerManager::TraceControls(UINT mixerId, const MIXERLINEW& line) {
  std::vector<MIXERCONTROLW> controls;
  if (!GetLineControls(mixerId, line, controls)) return;
  for (size_t c = 0; c < controls.size(); ++c) {
    const MIXERCONTROLW& ctl = controls[c];
    // The number in this heading is just the position in the list; dwControlID below is the value
    // the mixer calls expect.
    LIST_TRACE(" >> Control ID %u:", static_cast<unsigned>(c));
    LIST_TRACE("dwControlID            : %u (unique)", ctl.dwControlID);
    LIST_TRACE("class type             : 0x%x (%s)", ctl.dwControlType & kClassMask,
      NameOf(kControlClasses, ctl.dwControlType & kClassMask));
    LIST_TRACE("control type           : 0x%x (%s)", ctl.dwControlType, NameOf(kControlTypes, ctl.dwControlType));
    std::string flags = "control support flags  : 0x" + [&] {
      char b[16];
      // Sixteen bytes are ample: at most 8 hex digits, a space and the terminator.
      snprintf(b, sizeof b, "%x ", ctl.fdwControl);
      return std::string(b);
    }();
    if (ctl.fdwControl & 0x80000000u) flags += "(CONTROLF_DISABLED)";
    if (ctl.fdwControl & MIXERCONTROL_CONTROLF_MULTIPLE) flags += "(CONTROLF_MULTIPLE)";
    if (ctl.fdwControl & MIXERCONTROL_CONTROLF_UNIFORM) flags += "(CONTROLF_UNIFORM)";
    LIST_TRACE("%s", flags.c_str());
    LIST_TRACE("cMultipleItems         : %u", ctl.cMultipleItems);
    LIST_TRACE("short name             : %s", Utf8(ctl.szShortName).c_str());
    LIST_TRACE("full name              : %s", Utf8(ctl.szName).c_str());
    const DWORD units = ctl.dwControlType & kUnitsMask;
    // Decibel values are signed as well, so 0x30040000 prints its bounds and values as signed
    // numbers although its units differ from kUnitsSigned.
    const bool isSigned = units == kUnitsSigned || units == kUnitsDecibels;
    // The bounds are a union, so the units decide which member is meaningful. Units outside the
    // listed ones print no maximum at all.
    if (isSigned)
      LIST_TRACE("max signed value       : %d", static_cast<int>(ctl.Bounds.s1.lMaximum));
    else if (units == kUnitsUnsigned || units == kUnitsPercent || units == kUnitsBoolean)
      LIST_TRACE("max unsigned value     : %u", ctl.Bounds.s2.dwMaximum);
    // Type 0 is a custom control, for which no step count is printed.
    if (ctl.dwControlType != 0) LIST_TRACE("cSteps                 : %u", ctl.Metrics.cSteps);
    LIST_TRACE("%s", kDotLine.c_str());
    // The values: one per item, read into an array of the control's size.
    const DWORD items = (ctl.fdwControl & MIXERCONTROL_CONTROLF_MULTIPLE) ? ctl.cMultipleItems : 0;
    std::vector<LONG> values(std::max<DWORD>(items, 1));
    MIXERCONTROLDETAILS d{};
    d.cbStruct = sizeof d;
    d.dwControlID = ctl.dwControlID;
    d.cChannels = 1;
    d.cMultipleItems = items;
    // Signed, unsigned and boolean details are each one 32-bit value, so a vector of LONG can
    // receive any of them and the cast at printing restores the meaning.
    d.cbDetails = sizeof(LONG);
    d.paDetails = values.data();
    if (mixerGetControlDetailsW(MixerObject(mixerId), &d, MIXER_OBJECTF_MIXER | MIXER_GETCONTROLDETAILSF_VALUE) ==
        MMSYSERR_NOERROR) {
      if (items > kMaxListedItems)
        Trace::Write(kTraceWarning, kTraceAudioDevice, id_, "cMultipleItems > %d", static_cast<int>(kMaxListedItems));
      // All items are read but at most 20 are printed: a control with 25 items gives the warning
      // and then its first 20 values, and a control without items prints one.
      const size_t shown = std::min<size_t>(values.size(), kMaxListedItems);
      for (size_t i = 0; i < shown; ++i) {
        if (isSigned)
          LIST_TRACE("signed value           : %d", static_cast<int>(values[i]));
        else if (units == kUnitsBoolean)
          LIST_TRACE("boolean value          : %u", static_cast<unsigned>(values[i]));
        else
          LIST_TRACE("unsigned value         : %u", static_cast<unsigned>(values[i]));
      }
    }
    LIST_TRACE("%s", kDotLine.c_str());
  }
}

// Purely diagnostic: it walks mixers, destinations and sources, and changes neither the scan
// records nor the open handles, so it can run before or after the scans. Entries that cannot be
// read are skipped and the result is 0 regardless.
int32_t AudioMixerManager::EnumerateAll() {
  LIST_TRACE("%s", "vox::AudioMixerManager::EnumerateAll");
  // No check against kMaxMixers is needed here, unlike in ScanPrologue, because the ids are not
  // used to index the records.
  const UINT mixers = mixerGetNumDevs();
  LIST_TRACE("#mixer devices: %u", mixers);
  for (UINT m = 0; m < mixers; ++m) {
    MIXERCAPSW caps;
    if (mixerGetDevCapsW(m, &caps, sizeof caps) != MMSYSERR_NOERROR) continue;
    caps.szPname[MAXPNAMELEN - 1] = 0;
    LIST_TRACE("%s", kEqualsLine.c_str());
    LIST_TRACE("Mixer ID %u:", m);
    LIST_TRACE("manufacturer ID      : %u", static_cast<unsigned>(caps.wMid));
    LIST_TRACE("product ID           : %u", static_cast<unsigned>(caps.wPid));
    LIST_TRACE("version of driver    : %u", caps.vDriverVersion);
    LIST_TRACE("product name         : %s", Utf8(caps.szPname).c_str());
    LIST_TRACE("misc. support bits   : %u", caps.fdwSupport);
    LIST_TRACE("count of destinations: %u (+)", caps.cDestinations);
    LIST_TRACE("%s", kEqualsLine.c_str());
    for (DWORD d = 0; d < caps.cDestinations; ++d) {
      MIXERLINEW dest;
      if (!GetDestinationLine(m, d, dest)) continue;
      TraceLine(m, dest, true);
      TraceControls(m, dest);
      // Sources are numbered within their destination, so the listing prints them directly below
      // it, each followed by its own controls.
      for (DWORD s = 0; s < dest.cConnections; ++s) {
        MIXERLINEW src;
        if (!GetSourceLine(m, d, s, src)) continue;
        TraceLine(m, src, false);
        TraceControls(m, src);
      }
    }
  }
  return 0;
}

#undef LIST_TRACE

}  // namespace vox
