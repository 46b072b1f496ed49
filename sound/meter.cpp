// The data side of the audio meters: settings, sample fetch, levels, timers,
// images and the saturating PCM mix.
#include "sound/meter.h"

#include <plat/com.h>
#include <plat/crt.h>
#include <plat/errors.h>
#include <plat/heap.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "core/handle.h"
#include "core/heap.h"
#include "core/ringbuffer.h"
#include "core/textenc.h"
#include "core/variant.h"
#include "core/wndtimer.h"
#include "htmlhost/behaviors/behavior_style.h"
#include "sound/play_job.h"
#include "sound/record_job.h"
#include "ui/skin/skin.h"

namespace {

// Feeds a spectrum meter and a level meter from a call or a job stream and has the owning
// behaviour repaint them. The spectrum path copies the element's settings into an AudioScope,
// sizes the source's rings to match, then refills the scope's sample buffer on each timer tick.
// The level path keeps an AudioLevelMeter whose tick recomputes one number and invalidates when it
// changed. Calls are reached through an installed function table, jobs through their handle's
// stream. The scope's lock guards its settings and samples, so settings must be read before
// samples are fetched.
SoundMeterCallProcs g_meterCallProcs;
std::mutex g_meterProcsLock;

// Hands out a copy, so the mutex is not held while the table's functions run and one caller works
// with one consistent set.
SoundMeterCallProcs MeterProcs() {
  std::lock_guard<std::mutex> g(g_meterProcsLock);
  return g_meterCallProcs;
}

// A named member of a page object (property get or a method call with the
// arguments in script order).
bool CallMember(IDispatch* object, const char16_t* name, WORD flags, VARIANT* args, UINT count, VARIANT* out) {
  // Set before any exit, so callers may clear out whether or not the call succeeded.
  VariantInit(out);
  if (!object) return false;
  LPOLESTR names[1] = {const_cast<LPOLESTR>(name)};
  DISPID id = DISPID_UNKNOWN;
  if (FAILED(object->GetIDsOfNames(IID_NULL, names, 1, 0, &id))) return false;
  // DISPPARAMS holds the arguments last first.
  VARIANT reversed[2];
  // The array holds two entries while params passes count on unchanged, so callers must not give
  // more than two arguments. getAttribute(name, 0) is sent as {0, name}.
  for (UINT i = 0; i < count && i < 2; ++i) reversed[i] = args[count - 1 - i];
  DISPPARAMS params{count ? reversed : nullptr, nullptr, count, 0};
  return SUCCEEDED(object->Invoke(id, IID_NULL, 0, flags, &params, out, nullptr, nullptr));
}

// The element's attribute of that name (VT_EMPTY when it has none).
VARIANT ElementAttribute(IDispatch* element, const char* name) {
  VARIANT args[2];
  std::u16string wide(name, name + std::strlen(name));
  args[0].vt = VT_BSTR;
  args[0].bstrVal = SysAllocString(wide.c_str());
  // The second argument of getAttribute is its flags; 0 asks for a match that ignores case.
  args[1].vt = VT_I4;
  args[1].lVal = 0;
  VARIANT value;
  if (!CallMember(element, u"getAttribute", DISPATCH_METHOD, args, 2, &value)) VariantInit(&value);
  SysFreeString(args[0].bstrVal);
  // A null or empty attribute is folded into VT_EMPTY, so the callers need one test to decide
  // whether to fall back to the style.
  if (value.vt == VT_NULL || (value.vt == VT_BSTR && (!value.bstrVal || !value.bstrVal[0]))) {
    VariantClear(&value);
    VariantInit(&value);
  }
  return value;
}

// The attribute as an integer, else the style property of that name; the
// default when neither is present. found tells whether one was.
LONG ElementInt(IDispatch* element, const char* name, LONG defaultValue, bool* found = nullptr) {
  // An attribute that does not convert, such as "abc", does not end the search: control falls
  // through to the style property.
  VARIANT v = ElementAttribute(element, name);
  if (v.vt != VT_EMPTY) {
    const bool ok = SUCCEEDED(VariantChangeType(&v, &v, 0, VT_I4));
    // Taken out before the VariantClear below, which resets the variant.
    const LONG value = ok ? v.lVal : defaultValue;
    VariantClear(&v);
    if (found) *found = ok;
    if (ok) return value;
  }
  const LONG value = GetStyleInt(element, defaultValue, name);
  // Presence in the style is signalled through the thread's last error, so this test must directly
  // follow GetStyleInt, before another call can overwrite the code.
  if (found) *found = GetLastError() == ERROR_INVALID_FUNCTION;
  return value;
}

std::string StyleText(IDispatch* element, const char* name) {
  // The text is a process heap block owned by this function; it is copied and then freed, and null
  // becomes an empty string.
  char* text = GetStyleText(element, name);
  std::string out = text ? text : "";
  if (text) HeapFree(GetProcessHeap(), 0, text);
  return out;
}

bool StyleBool(IDispatch* element, const char* name, bool defaultValue) {
  const std::string t = StyleText(element, name);
  if (t.empty()) return defaultValue;
  // Text that is neither word goes through atoi: "2" is true, while "no", "false" and "0" give 0
  // and are false.
  return _stricmp(t.c_str(), "yes") == 0 || _stricmp(t.c_str(), "true") == 0 || std::atoi(t.c_str()) != 0;
}

COLORREF StyleColor(IDispatch* element, const char* name, COLORREF defaultValue) {
  const std::string t = StyleText(element, name);
  // Just the parsed colour is masked to 24 bits. The default passes unmasked, so -1 (no colour)
  // stays distinct from white, 0x00FFFFFF.
  return t.empty() ? defaultValue : ParseColorBGR(t.c_str()) & 0x00FFFFFFu;
}

// A fractional setting: the attribute, else the style text, as a number.
double ElementDouble(IDispatch* element, const char* name, double defaultValue) {
  VARIANT v = ElementAttribute(element, name);
  if (v.vt != VT_EMPTY) {
    const bool ok = SUCCEEDED(VariantChangeType(&v, &v, 0, VT_R8));
    const double value = v.dblVal;
    VariantClear(&v);
    if (ok) return value;
  }
  const std::string t = StyleText(element, name);
  if (t.empty()) return defaultValue;
  char* end = nullptr;
  const double value = std::strtod(t.c_str(), &end);
  // An unmoved end pointer means no number was found. Trailing text is tolerated: "1.5x" gives
  // 1.5.
  return end != t.c_str() ? value : defaultValue;
}

// An image path of the element: its attribute, else its style (url( ) and
// quotes removed, variables expanded, resolved as the loader resolves paths).
std::string StylePath(IDispatch* element, const char* name) { return GetStyleFilePath(element, name); }

// A sample width read from script: bounded before it is rounded.
DWORD SampleWidth(LONG value) {
  // Clamping first keeps a negative value from turning into a huge DWORD. -5 gives 0, 441 gives
  // 512 and 70000 gives 65536.
  return AudioScopeRoundUp(static_cast<DWORD>(std::clamp<LONG>(value, 0, kAudioScopeMaxSampleWidth)));
}

// False when no table is installed, in which case a call object is treated like other non-job
// sources and yields nothing.
bool IsCall(const SoundMeterCallProcs& procs, const VARIANT* source) {
  return procs.isCall && source->vt == VT_DISPATCH && procs.isCall(source);
}

// The stream of a play (kind 9) or recording (kind 22) job handle, or null.
std::shared_ptr<QORAUDIO> JobStream(const VARIANT* source) {
  SharedHandle<QORHANDLE> handle;
  QORHandleFromVariant(&handle, *source);
  if (!handle.HasObject() || !handle->ownsValue || !handle->nativeValue) return nullptr;
  auto* block = reinterpret_cast<QORHSMARSHAL*>(handle->nativeValue);
  if (QORHandleIsKind(kQORHandleKindPlaySound, handle)) {
    SharedHandle<PlaySoundData> kept;
    // The block still belongs to the handle: kept is attached just long enough to copy it into
    // job, then detached so that its destructor does not release the handle's share.
    kept.AttachMarshal(block);
    SharedHandle<PlaySoundData> job(kept);
    kept.DetachMarshal();
    // The atomic load takes a counted reference in one step, so the stream stays alive for the
    // caller even if another thread replaces the job's pointer.
    return job.HasObject() ? std::atomic_load(&job->stream) : nullptr;
  }
  if (QORHandleIsKind(kQORHandleKindRecordWave, handle)) {
    SharedHandle<RecordJobRef> kept;
    kept.AttachMarshal(block);
    SharedHandle<RecordJobRef> ref(kept);
    kept.DetachMarshal();
    if (!ref.HasObject() || !ref->job) return nullptr;
    return std::atomic_load(&ref->job->stream);
  }
  return nullptr;
}

// Side code of a side text: 0 input, 1 output, 2 both, -1 other.
int SideOf(const char* side) {
  // The -1 for null or unknown text matches no side in the callers, so such a meter sizes no call
  // ring, reads no samples and shows level 0.
  if (!side) return -1;
  if (_stricmp(side, "INPUT") == 0) return 0;
  if (_stricmp(side, "OUTPUT") == 0) return 1;
  if (_stricmp(side, "BOTH") == 0) return 2;
  return -1;
}

// Sizes the source's rings to the scope's sample width.
void SizeSourceRings(AudioScope* s) {
  const SoundMeterCallProcs procs = MeterProcs();
  if (IsCall(procs, &s->ASSourceData)) {
    const int side = SideOf(s->ASSourceType);
    if (!procs.resizeRing) return;
    // BOTH passes this test and the next one, giving the two rings equal sizes for the mix in
    // AudioMeterGetSamples.
    if (side == 0 || side == 2) procs.resizeRing(&s->ASSourceData, 0, s->ASSampleWidth);
    if (side == 1 || side == 2) procs.resizeRing(&s->ASSourceData, 1, s->ASSampleWidth);
    return;
  }
  std::shared_ptr<QORAUDIO> stream = JobStream(&s->ASSourceData);
  // The ring gets the same byte count as the sample buffer, since a fetch asks for a whole buffer
  // at once.
  if (stream && stream->scopeRing) QORCBufferResize(stream->scopeRing, s->ASSampleWidth);
}

// Keeps sizes derived from a small element usable: a height of 40 gives 40 / 50 = 0, raised to 1.
LONG AtLeastOne(LONG v) { return v < 1 ? 1 : v; }

void FreeMemoryDC(HDC* dc, HGDIOBJ* old) {
  if (!*dc) return;
  // The DC's first object goes back in before the DC is deleted, so the image's bitmap is no
  // longer selected and its owner can delete it.
  SelectObject(*dc, *old);
  DeleteDC(*dc);
  *dc = nullptr;
  *old = nullptr;
}

// Loads one image; for the power and peak images selects its bitmap into a
// new memory DC (the previous DC stays when nothing could be loaded).
void LoadScopeImage(const char* path, SharedHandle<SkinImage>* image, BITMAP* description, HDC* dc, HGDIOBJ* old) {
  if (!path || !*path) return;
  SKINLoadImage(path, image, 32, nullptr, nullptr);
  if (!image->HasObject()) return;
  auto bitmap = static_cast<HBITMAP>((*image)->handle);
  if (!bitmap) return;
  // Without a DC slot, as for the background, just the bitmap's dimensions are recorded.
  if (!dc) {
    GetObjectA(bitmap, sizeof *description, description);
    return;
  }
  FreeMemoryDC(dc, old);
  *dc = CreateCompatibleDC(nullptr);
  *old = SelectObject(*dc, bitmap);
  GetObjectA(bitmap, sizeof *description, description);
}

// The behaviour of a timer's data (a meter's window timer runs without window).
template <class T>
T* TimerData(HWND hwnd, UINT_PTR id) {
  // The cast is unchecked: the type must be exactly that of the pointer given when the timer was
  // set.
  return static_cast<T*>(GetWindowTimerData(hwnd, id));
}

}  // namespace

// The 1024 bytes match the default ASSampleWidth. ASSourceData needs VariantInit because later
// code clears it before the first assignment.
AudioScope::AudioScope() : lock(NamedLockNew("QORAUDIOSCOPE")), buffer(), samples(1024) {
  VariantInit(&ASSourceData);
}

AudioScope::~AudioScope() {
  // The DCs are released here, ahead of the image members that are destroyed after this body, so
  // no bitmap is still selected when its image goes.
  FreeMemoryDC(&powerDC, &powerDCOld);
  FreeMemoryDC(&peakDC, &peakDCOld);
  VariantClear(&ASSourceData);
  if (ASSourceType) HeapFree(GetProcessHeap(), 0, ASSourceType);
  NamedLockFree(lock);
}

DWORD AudioScopeRoundUp(DWORD v) {
  // Subtracting one lets an exact power map to itself; the shifts then copy the top bit into all
  // lower bits. 441 becomes 440, fills to 511 and returns 512. 0 wraps to all ones and back to 0,
  // and values above 2^31 also wrap to 0.
  v -= 1;
  v |= v >> 1;
  v |= v >> 2;
  v |= v >> 4;
  v |= v >> 8;
  v |= v >> 16;
  return v + 1;
}

LONG AudioSpectrumAttach(IDispatch* element, SoundMeterBehavior* behavior) {
  if (!behavior) return 0;
  behavior->FreeDrawingCache();
  RECT rect{};
  VARIANT v;
  // A failed read leaves the side at 0, and the size defaults derived from it then fall to 0 or 1.
  if (CallMember(element, u"offsetWidth", DISPATCH_PROPERTYGET, nullptr, 0, &v) &&
      SUCCEEDED(VariantChangeType(&v, &v, 0, VT_I4)))
    rect.right = v.lVal;
  VariantClear(&v);
  if (CallMember(element, u"offsetHeight", DISPATCH_PROPERTYGET, nullptr, 0, &v) &&
      SUCCEEDED(VariantChangeType(&v, &v, 0, VT_I4)))
    rect.bottom = v.lVal;
  VariantClear(&v);
  // Settings come first so the painter can build its state from the new values; the reset comes
  // last so it zeroes the vectors at their final sizes.
  AudioSpectrumBehavior(behavior, element, rect);
  behavior->CreateScopeState(behavior->scope);
  // The painter starts from empty buffers: no samples of an earlier source
  // or an earlier start remain.
  AudioScopeReset(behavior->scope);
  return 1;
}

LONG AudioSpectrumBehavior(SoundMeterBehavior* behavior, IDispatch* element, const RECT& rect) {
  if (!behavior) return 0;
  behavior->ReadCommonStyles();
  behavior->flags = 1;
  AudioScope* s = behavior->scope;
  // The flag starts at 1, so the first call reads everything and later ones stop here until it is
  // set again. Without a scope the flag stays set and the settings remain pending.
  if (!behavior->settingsChanged || !s) return 1;
  const LONG W = rect.right - rect.left, H = rect.bottom - rect.top;

  AudioScopeLoadBitmaps(s, StylePath(element, "ASBackBitmap").c_str(), StylePath(element, "ASPowerBitmap").c_str(),
                        StylePath(element, "ASPeakBitmap").c_str());
  // Held until the rings are sized, so a fetch cannot see a half-updated scope or a sample buffer
  // being reallocated.
  NamedLockEnter(s->lock);
  s->ASMode = ElementInt(element, "ASMode", 0);
  s->ASSubMode = ElementInt(element, "ASSubMode", 0);
  s->ASSampleRate = ElementInt(element, "ASSampleRate", 8000);
  s->ASBitsPerSample = static_cast<WORD>(ElementInt(element, "ASBitsPerSample", 16));
  s->ASChannels = ElementInt(element, "ASChannels", 1);
  s->ASRefreshInterval = ElementInt(element, "ASRefreshInterval", 40);
  // The default is a hundredth of the sample rate: 8000 gives 80, which is rounded up to 128 and
  // used as a byte count.
  const DWORD width = SampleWidth(ElementInt(element, "ASSampleWidth", s->ASSampleRate / 100));
  s->ASSampleWidth = static_cast<LONG>(width);
  // Buffer and ASSampleWidth change together, because SizeSourceRings uses one and
  // AudioMeterGetSamples the other.
  s->samples.assign(width, 0);
  s->ASSampleWidthToProcess =
      static_cast<LONG>(SampleWidth(ElementInt(element, "ASSampleWidthToProcess", static_cast<LONG>(width))));
  s->ASWidth = ElementInt(element, "ASWidth", W);
  // Depends on ASWidth having been read just above.
  s->ASSensibility = ElementInt(element, "ASSensibility", s->ASWidth / 2);
  s->ASFreqDivisor = static_cast<float>(ElementDouble(element, "ASFreqDivisor", 1.0));
  s->ASSignalDivisor = static_cast<float>(ElementDouble(element, "ASSignalDivisor", 1.0));
  // Passes through float, so the stored gain has single precision despite its double field.
  s->ASGain = static_cast<double>(static_cast<float>(ElementDouble(element, "ASGain", 0.0)));
  // Defaults scale with the height: 100 gives a decay of 10, a peak height of 2, a separation of
  // 10 and a sensibility of 20. The decay alone has no floor and is 0 below a height of 10.
  s->ASPowerDecay = ElementInt(element, "ASPowerDecay", H / 10);
  s->ASPeakHeight = ElementInt(element, "ASPeakHeight", AtLeastOne(H / 50));
  s->ASPeakSeparation = ElementInt(element, "ASPeakSeparation", AtLeastOne(H / 10));
  s->ASPeakSensibility = ElementInt(element, "ASPeakSensibility", AtLeastOne(H / 5));
  s->ASLineSize = ElementInt(element, "ASLineSize", 1);
  s->ASBarWidth = ElementInt(element, "ASBarWidth", AtLeastOne(H / 10));
  s->ASBarHeight = ElementInt(element, "ASBarHeight", AtLeastOne(H));
  s->ASBarSeparation = ElementInt(element, "ASBarSeparation", AtLeastOne(H / 50));
  s->ASBarGridHeight = ElementInt(element, "ASBarGridHeight", AtLeastOne(H / 50));
  s->ASBarGridSeparation = ElementInt(element, "ASBarGridSeparation", AtLeastOne(H / 50));
  s->ASPaintPeaks = StyleBool(element, "ASPaintPeaks", true) ? 1 : 0;
  s->ASOnlyPaintPeaks = StyleBool(element, "ASOnlyPaintPeaks", false) ? 1 : 0;
  s->ASFlip = ElementInt(element, "ASFlip", 0);
  s->ASUsesBlend = StyleBool(element, "ASUsesBlend", false) ? 1 : 0;
  // Read before the line, bar and peak colours, which fall back to it.
  s->ASColor = StyleColor(element, "ASColor", static_cast<COLORREF>(-1));
  s->ASLineColor = StyleColor(element, "ASLineColor", s->ASColor);
  s->ASBarColor = StyleColor(element, "ASBarColor", s->ASColor);
  s->ASPeakColor = StyleColor(element, "ASPeakColor", s->ASColor);
  // Releases the previous source before the variant is overwritten.
  VariantClear(&s->ASSourceData);
  s->ASSourceData = ElementAttribute(element, "ASSourceData");
  std::string side = StyleText(element, "ASSourceType");
  if (side.empty()) side = "BOTH";
  if (s->ASSourceType) HeapFree(GetProcessHeap(), 0, s->ASSourceType);
  // The extra zeroed byte terminates the text, since the memcpy below copies no terminator.
  s->ASSourceType = static_cast<char*>(HeapAllocZero(side.size() + 1));
  std::memcpy(s->ASSourceType, side.data(), side.size());
  // Must follow the width, the source and the side, all of which it reads from the scope.
  SizeSourceRings(s);
  NamedLockLeave(s->lock);
  behavior->settingsChanged = 0;
  return 1;
}

LONG AudioScopeLoadBitmaps(AudioScope* s, const char* backPath, const char* powerPath, const char* peakPath) {
  if (!s) return 0;
  NamedLockEnter(s->lock);
  LoadScopeImage(backPath, &s->backImage, &s->backBitmap, nullptr, nullptr);
  LoadScopeImage(powerPath, &s->powerImage, &s->powerBitmap, &s->powerDC, &s->powerDCOld);
  // powerDC may come from an earlier load when this one failed; powerBitmap then still describes
  // that earlier bitmap, so the two agree.
  if (powerPath && *powerPath && s->powerDC) {
    s->ASBarWidth = s->powerBitmap.bmWidth;
    s->ASBarHeight = s->powerBitmap.bmHeight;
  }
  LoadScopeImage(peakPath, &s->peakImage, &s->peakBitmap, &s->peakDC, &s->peakDCOld);
  NamedLockLeave(s->lock);
  return 1;
}

LONG AudioMeterGetSamples(AudioScope* s) {
  if (!s) return 0;
  NamedLockEnter(s->lock);
  // Clears the last tick's audio first, so a failed fetch does not show it again.
  std::fill(s->samples.begin(), s->samples.end(), 0);
  // Taken from the vector itself, so a read cannot run past the buffer.
  const LONG length = static_cast<LONG>(s->samples.size());
  bool read = false;
  const SoundMeterCallProcs procs = MeterProcs();
  if (IsCall(procs, &s->ASSourceData)) {
    const int side = SideOf(s->ASSourceType);
    if (procs.readRing && length > 0) {
      if (side == 0 || side == 1) {
        read = procs.readRing(&s->ASSourceData, side, s->samples.data(), length);
      } else if (side == 2) {
        std::vector<uint8_t> output(static_cast<size_t>(length)), input(static_cast<size_t>(length));
        // This read alone decides the result for BOTH; the input side's success is not checked
        // before mixing.
        read = procs.readRing(&s->ASSourceData, 1, output.data(), length);
        procs.readRing(&s->ASSourceData, 0, input.data(), length);
        MixPCMBuffers(static_cast<DWORD>(length), output.data(), s->samples.data(), input.data(),
                      s->ASBitsPerSample);
      }
    }
  } else if (std::shared_ptr<QORAUDIO> stream = JobStream(&s->ASSourceData); stream && stream->scopeRing) {
    // An empty buffer counts as no samples, and so does a ring that cannot deliver the full
    // length.
    read = length > 0 && QORCBufferRead(stream->scopeRing, s->samples.data(), length) == 1;
  }
  NamedLockLeave(s->lock);
  return read ? length : 0;
}

void AudioSpectrumTick(HWND hwnd, UINT, UINT_PTR id, DWORD) {
  auto* behavior = TimerData<SoundMeterBehavior>(hwnd, id);
  if (!behavior || !behavior->scope) return;
  // The result is ignored on purpose of display: without samples the zeroed buffer is painted, so
  // the meter does not freeze on old audio.
  AudioMeterGetSamples(behavior->scope);
  behavior->Invalidate();
}

void AudioScopeReset(AudioScope* s) {
  if (!s) return;
  // The values are zeroed under the lock and the vectors keep their sizes, so the painter's state
  // need not be built again.
  NamedLockEnter(s->lock);
  std::fill(s->samples.begin(), s->samples.end(), 0);
  std::fill(s->spectrum.begin(), s->spectrum.end(), 0.0);
  std::fill(s->peaks.begin(), s->peaks.end(), 0.0);
  std::fill(s->peakHold.begin(), s->peakHold.end(), 0);
  std::fill(std::begin(s->counters), std::end(s->counters), 0);
  NamedLockLeave(s->lock);
}

AudioLevelMeter::AudioLevelMeter() { VariantInit(&source); }

AudioLevelMeter::~AudioLevelMeter() {
  // The timer holds a pointer to this object, so it has to stop before the members go away.
  AudioLevelStop(this);
  VariantClear(&source);
}

void AudioLevelReadSource(AudioLevelMeter* state, IDispatch* element) {
  if (!state) return;
  VariantClear(&state->source);
  state->source = ElementAttribute(element, "SourceData");
  VARIANT v;
  std::string side = "BOTH";
  // The side is read as a property, unlike the source, which is an attribute. A missing, empty or
  // non-text value keeps "BOTH".
  if (CallMember(element, u"SourceType", DISPATCH_PROPERTYGET, nullptr, 0, &v) && v.vt == VT_BSTR && v.bstrVal &&
      v.bstrVal[0]) {
    char* text = WideToAnsi(v.bstrVal, 0);
    if (text) {
      side = text;
      HeapFree(GetProcessHeap(), 0, text);
    }
  }
  VariantClear(&v);
  // Cuts the text to 31 characters plus the terminator. Unknown text is stored as it is and
  // rejected later by SideOf.
  std::snprintf(state->side, sizeof state->side, "%s", side.c_str());
}

LONG AudioLevelTimer(AudioLevelMeter* state, IDispatch* element) {
  if (!state) return 0;
  if (state->behavior) state->behavior->FreeDrawingCache();
  LONG interval = ElementInt(element, "Interval", 100);
  // Zero and negative intervals are replaced, so the timer gets a positive period.
  if (interval <= 0) interval = 100;
  state->interval = interval;
  // The old timer must be stopped before its id is overwritten, or it would keep ticking with no
  // way to stop it.
  AudioLevelStop(state);
  state->timer = SetWindowTimer(nullptr, 0, static_cast<UINT>(interval), &AudioLevelTick, state);
  return 1;
}

void AudioLevelStop(AudioLevelMeter* state) {
  if (state) KillWindowTimerRef(&state->timer, nullptr);
}

void AudioLevelTick(HWND hwnd, UINT, UINT_PTR id, DWORD) {
  auto* state = TimerData<AudioLevelMeter>(hwnd, id);
  if (!state) return;
  const LONG level = AudioLevelBehavior(state);
  // Repaints on change only. lastLevel starts at 0, so a meter that begins silent causes no
  // repaint.
  if (level == state->lastLevel) return;
  state->lastLevel = level;
  if (state->behavior) state->behavior->Invalidate();
}

LONG AudioLevelBehavior(AudioLevelMeter* state) {
  if (!state || !state->behavior) return 0;
  // Element() returns a counted reference, so each path after the null check must reach the
  // Release at the end.
  IDispatch* element = state->behavior->Element();
  if (!element) return 0;
  LONG level = 0;
  const SoundMeterCallProcs procs = MeterProcs();
  if (IsCall(procs, &state->source)) {
    if (procs.speechLevel) {
      const int side = SideOf(state->side);
      const int32_t input = procs.speechLevel(&state->source, 0);
      const int32_t output = procs.speechLevel(&state->source, 1);
      // -1: the call has no voice engine.
      if (input >= 0 && output >= 0) {
        // Multiplying by 11 spreads 0 to 9 over 0 to 99. For BOTH the average is truncated first:
        // 9 and 4 give 13 / 2 = 6, hence 66.
        if (side == 0) level = 11 * input;
        if (side == 1) level = 11 * output;
        if (side == 2) level = 11 * ((output + input) / 2);
      }
    }
  } else if (std::shared_ptr<QORAUDIO> stream = JobStream(&state->source); stream && stream->levelControl) {
    // The fraction is dropped, so small movements within one unit do not trigger a repaint.
    level = static_cast<LONG>(stream->levelControl->levelScaled);
  }
  bool found = false;
  // Looked up on each tick, so a script can drive the meter by changing the attribute or style;
  // found separates a real setting from the default passed in.
  const LONG fixed = ElementInt(element, "Level", level, &found);
  if (found) level = fixed;
  element->Release();
  return level;
}

BOOL MixPCMBuffers(DWORD length, const void* first, void* destination, const void* second, WORD bits) {
  if (bits == 16) {
    // Counts whole samples; an odd last byte is left untouched in the destination.
    const DWORD n = length / 2;
    const auto* a = static_cast<const uint8_t*>(first);
    const auto* b = static_cast<const uint8_t*>(second);
    auto* d = static_cast<uint8_t*>(destination);
    for (DWORD i = 0; i < n; ++i) {
      int16_t x, y;
      // Copying bytewise allows buffers that are not aligned for 16-bit access.
      std::memcpy(&x, a + 2 * i, 2);
      std::memcpy(&y, b + 2 * i, 2);
      // The sum is formed in 32 bits so it cannot wrap: 30000 + 10000 = 40000 becomes 32767. The
      // lower limit is -32767, which keeps the range symmetric.
      const int16_t s = static_cast<int16_t>(std::clamp(static_cast<int32_t>(x) + y, -32767, 32767));
      std::memcpy(d + 2 * i, &s, 2);
    }
  } else if (bits == 8) {
    const auto* a = static_cast<const uint8_t*>(first);
    const auto* b = static_cast<const uint8_t*>(second);
    auto* d = static_cast<uint8_t*>(destination);
    for (DWORD i = 0; i < length; ++i) {
      // Both samples are centred on zero before adding: 200 and 220 give 72 + 92 = 164, limited to
      // 127 and stored as 255. The lowest result is 1, not 0.
      const int32_t s = std::clamp((a[i] - 128) + (b[i] - 128), -127, 127);
      d[i] = static_cast<uint8_t>(s + 128);
    }
  }
  return 1;
}

void QORSoundMeterSetCallProcs(const SoundMeterCallProcs& procs) {
  // Replaces the whole table at once. A meter that already took a copy finishes with the old
  // functions, so these must stay callable after the change.
  std::lock_guard<std::mutex> g(g_meterProcsLock);
  g_meterCallProcs = procs;
}
