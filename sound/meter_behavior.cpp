// The level meter of an element behaviour: its sound source, its refresh
// timer and the level handed to the behaviour's painter.
#include "sound/meter_behavior.h"

#include "htmlhost/behaviors/behavior.h"
#include "htmlhost/behaviors/behavior_scope.h"
#include "core/wndtimer.h"

#include <plat/gdi.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>
#include "sound/meter.h"

namespace {

// The meter as the sound side sees its behaviour. The behaviour keeps this
// record as its type state and releases it at Detach, so the behaviour
// outlives it.
class LevelMeterRecord final : public SoundMeterBehavior {
 public:
  explicit LevelMeterRecord(CQORElementBehavior* behavior) : behavior_(behavior) { meter.behavior = this; }
  ~LevelMeterRecord() { AudioLevelStop(&meter); }
  LevelMeterRecord(const LevelMeterRecord&) = delete;
  LevelMeterRecord& operator=(const LevelMeterRecord&) = delete;

  IDispatch* Element() override { return behavior_->Element(); }
  // A changed level: the painter shows the meter's latest one.
  void Invalidate() override { behavior_->SetMeterLevel(meter.lastLevel); }

  AudioLevelMeter meter;

 private:
  CQORElementBehavior* behavior_;
};

// Reads the meter's source and interval, shows the source's level now and
// (re)starts the refresh timer.
void ReadLevelMeter(LevelMeterRecord* record, CQORElementBehavior* behavior, IDispatch* element) {
  AudioLevelReadSource(&record->meter, element);
  record->meter.lastLevel = AudioLevelBehavior(&record->meter);
  behavior->SetMeterLevel(record->meter.lastLevel);
  AudioLevelTimer(&record->meter, element);
}

void StartLevelMeter(CQORElementBehavior* behavior, IDispatch* element) {
  // A start run again (a class change) keeps the meter it has.
  if (auto* kept = static_cast<LevelMeterRecord*>(behavior->TypeState())) {
    ReadLevelMeter(kept, behavior, element);
    return;
  }
  auto* record = new LevelMeterRecord(behavior);
  behavior->SetTypeState(record, [](void* state) { delete static_cast<LevelMeterRecord*>(state); });
  ReadLevelMeter(record, behavior, element);
}

// A changed element: "SourceData", "SourceType" and "Interval" are read again,
// so a source that script sets after the start is the one measured.
void RestyleLevelMeter(CQORElementBehavior* behavior, IDispatch* element) {
  auto* record = static_cast<LevelMeterRecord*>(behavior->TypeState());
  if (record) ReadLevelMeter(record, behavior, element);
}

// A colour of the scope's settings (0x00BBGGRR, -1 none) as the painter
// takes it (opaque 0xAARRGGBB); none keeps the painter's default.
DWORD PainterColor(COLORREF color, DWORD none) {
  if (color == static_cast<COLORREF>(-1)) return none;
  return 0xFF000000u | ((color & 0xFFu) << 16) | (color & 0xFF00u) | ((color >> 16) & 0xFFu);
}

// A copy of a scope image's bitmap for the painter (null without one).
HBITMAP CopyScopeImage(const SharedHandle<SkinImage>& image) {
  if (!image.HasObject() || !image->handle) return nullptr;
  return static_cast<HBITMAP>(CopyImage(image->handle, IMAGE_BITMAP, 0, 0, 0));
}

// The element's box (0, 0, offsetWidth, offsetHeight).
RECT ElementBox(IDispatch* element) {
  RECT box{0, 0, 0, 0};
  const std::pair<const char16_t*, LONG*> sides[] = {{u"offsetWidth", &box.right}, {u"offsetHeight", &box.bottom}};
  for (const auto& [name, side] : sides) {
    LPOLESTR names[1] = {const_cast<LPOLESTR>(name)};
    DISPID id = DISPID_UNKNOWN;
    VARIANT v;
    VariantInit(&v);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    if (element && SUCCEEDED(element->GetIDsOfNames(IID_NULL, names, 1, 0, &id)) &&
        SUCCEEDED(element->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &v, nullptr, nullptr)) &&
        SUCCEEDED(VariantChangeType(&v, &v, 0, VT_I4)))
      *side = v.lVal;
    VariantClear(&v);
  }
  return box;
}

// The audio scope: its sound record (settings, source, samples), its
// refresh timer and its viewers; the painter's record gets the settings and
// each fetch of samples.
class ScopeRecord final : public SoundMeterBehavior {
 public:
  explicit ScopeRecord(CQORElementBehavior* behavior) : behavior_(behavior) { scope = &data_; }
  ~ScopeRecord() { KillWindowTimerRef(&timer_, nullptr); }
  ScopeRecord(const ScopeRecord&) = delete;
  ScopeRecord& operator=(const ScopeRecord&) = delete;

  IDispatch* Element() override { return behavior_->Element(); }
  // Samples arrived: the painter takes a copy and the element repaints.
  void Invalidate() override {
    if (ScopeState* painter = behavior_->PainterScope()) {
      NamedLockEnter(data_.lock);
      std::lock_guard<std::mutex> guard(painter->lock);
      const size_t n = std::min(painter->samples.size(), data_.samples.size());
      if (n > 0) std::memcpy(painter->samples.data(), data_.samples.data(), n);
      painter->dataCount = static_cast<LONG>(n);
      NamedLockLeave(data_.lock);
    }
    behavior_->Invalidate();
  }
  void FreeDrawingCache() override { behavior_->ResetPaintCache(); }
  // The settings read from the element become the painter's.
  void CreateScopeState(AudioScope* s) override {
    ScopeState* painter = behavior_->PainterScope();
    if (!painter || !s) return;
    NamedLockEnter(s->lock);
    {
      std::lock_guard<std::mutex> guard(painter->lock);
      ScopeSettings& p = painter->settings;
      p.mode = s->ASMode;
      p.subMode = s->ASSubMode;
      p.sampleRate = s->ASSampleRate;
      p.bitsPerSample = s->ASBitsPerSample;
      p.channels = s->ASChannels;
      p.refreshInterval = s->ASRefreshInterval;
      p.sampleWidth = s->ASSampleWidth;
      p.sampleWidthToProcess = s->ASSampleWidthToProcess;
      p.bandCount = s->ASWidth;
      p.bandScale = s->ASSensibility;
      p.freqDivisor = s->ASFreqDivisor;
      p.signalDivisor = s->ASSignalDivisor;
      p.gain = s->ASGain;
      p.powerDecay = s->ASPowerDecay;
      p.peakHeight = s->ASPeakHeight;
      p.peakSeparation = s->ASPeakSeparation;
      p.peakFall = s->ASPeakSensibility;
      p.lineSize = s->ASLineSize;
      p.barWidth = s->ASBarWidth;
      p.barHeight = s->ASBarHeight;
      p.barSeparation = s->ASBarSeparation;
      p.paintPeaks = s->ASPaintPeaks != 0;
      p.onlyPeaks = s->ASOnlyPaintPeaks != 0;
      p.flip = s->ASFlip;
      p.lineColor = PainterColor(s->ASLineColor, p.lineColor);
      p.barColor = PainterColor(s->ASBarColor, p.barColor);
      p.peakColor = PainterColor(s->ASPeakColor, p.peakColor);
      // The painter draws copies of the scope's images.
      ScopeReleaseImages(painter);
      painter->backImage = CopyScopeImage(s->backImage);
      painter->powerImage = CopyScopeImage(s->powerImage);
      painter->peakImage = CopyScopeImage(s->peakImage);
    }
    NamedLockLeave(s->lock);
    ScopeStateCreate(painter);
  }

  // The element changed: every setting is read again (images, sizes,
  // colours, source) and the painter takes them.
  void Restyle(IDispatch* element) {
    settingsChanged = 1;
    AudioSpectrumBehavior(this, element, ElementBox(element));
    CreateScopeState(scope);
    // A running scope fetches at the interval read now.
    if (timer_ != 0) StartTimer();
  }

  // "QORPlay": with a sound source and an element, the scope is measured
  // and bound again, then its timer runs at the source's interval.
  bool Play() {
    IDispatch* element = Element();
    if (!element) return false;
    // Settings changed since they were read (a source set by script after
    // the start) are read now, before the source is looked at.
    AudioSpectrumBehavior(this, element, ElementBox(element));
    if (data_.ASSourceData.vt == VT_EMPTY) {
      element->Release();
      return false;
    }
    AudioSpectrumAttach(element, this);
    element->Release();
    if (!StartTimer()) return false;
    ++viewers_;
    return true;
  }
  // "QORStop": one viewer less; the last stops the timer.
  bool Stop() {
    if (data_.ASSourceData.vt == VT_EMPTY) return false;
    if (viewers_ > 0) --viewers_;
    if (viewers_ == 0) KillWindowTimerRef(&timer_, nullptr);
    return true;
  }

 private:
  bool StartTimer() {
    NamedLockEnter(data_.lock);
    const LONG interval = data_.ASRefreshInterval > 0 ? data_.ASRefreshInterval : 40;
    NamedLockLeave(data_.lock);
    KillWindowTimerRef(&timer_, nullptr);
    timer_ = SetWindowTimer(nullptr, 0, static_cast<UINT>(interval), &AudioSpectrumTick,
                            static_cast<SoundMeterBehavior*>(this));
    return timer_ != 0;
  }

  CQORElementBehavior* behavior_;
  AudioScope data_;
  UINT_PTR timer_ = 0;
  LONG viewers_ = 0;
};

void StartScope(CQORElementBehavior* behavior, IDispatch* element) {
  // A start run again (a class change) keeps the scope, and its timer.
  if (auto* kept = static_cast<ScopeRecord*>(behavior->TypeState())) {
    kept->Restyle(element);
    return;
  }
  auto* record = new ScopeRecord(behavior);
  behavior->SetTypeState(record, [](void* state) { delete static_cast<ScopeRecord*>(state); });
  AudioSpectrumAttach(element, record);
}

void RestyleScope(CQORElementBehavior* behavior, IDispatch* element) {
  if (auto* record = static_cast<ScopeRecord*>(behavior->TypeState())) record->Restyle(element);
}

bool ControlScope(CQORElementBehavior* behavior, bool play) {
  if (!behavior || behavior->TypeId() != kBehaviorAudioScope) return false;
  auto* record = static_cast<ScopeRecord*>(behavior->TypeState());
  if (!record) return false;
  return play ? record->Play() : record->Stop();
}

}  // namespace

void QORSoundInstallMeterBehaviors() {
  SetBehaviorTypeStart(kBehaviorAudioMeter, &StartLevelMeter);
  SetBehaviorTypeStart(kBehaviorAudioScope, &StartScope);
  SetBehaviorTypeRestyle(kBehaviorAudioMeter, &RestyleLevelMeter);
  SetBehaviorTypeRestyle(kBehaviorAudioScope, &RestyleScope);
  SetBehaviorScopeControl(&ControlScope);
}

void QORSoundRemoveMeterBehaviors() {
  SetBehaviorTypeStart(kBehaviorAudioMeter, nullptr);
  SetBehaviorTypeStart(kBehaviorAudioScope, nullptr);
  SetBehaviorTypeRestyle(kBehaviorAudioMeter, nullptr);
  SetBehaviorTypeRestyle(kBehaviorAudioScope, nullptr);
  SetBehaviorScopeControl(nullptr);
}
