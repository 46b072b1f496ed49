// The level meter of an element behaviour: its sound source, its refresh
// timer and the level handed to the behaviour's painter.
#include "sound/meter_behavior.h"

#include "htmlhost/behavior.h"
#include "htmlhost/behavior_scope.h"
#include "core/wndtimer.h"

#include <algorithm>
#include <cstring>
#include <mutex>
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

void StartLevelMeter(CQORElementBehavior* behavior, IDispatch* element) {
  auto* record = new LevelMeterRecord(behavior);
  AudioLevelReadSource(&record->meter, element);
  record->meter.lastLevel = AudioLevelBehavior(&record->meter);
  behavior->SetMeterLevel(record->meter.lastLevel);
  AudioLevelTimer(&record->meter, element);
  behavior->SetTypeState(record, [](void* state) { delete static_cast<LevelMeterRecord*>(state); });
}

// A colour of the scope's settings (0x00BBGGRR, -1 none) as the painter
// takes it (opaque 0xAARRGGBB); none keeps the painter's default.
DWORD PainterColor(COLORREF color, DWORD none) {
  if (color == static_cast<COLORREF>(-1)) return none;
  return 0xFF000000u | ((color & 0xFFu) << 16) | (color & 0xFF00u) | ((color >> 16) & 0xFFu);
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
    }
    NamedLockLeave(s->lock);
    ScopeStateCreate(painter);
  }

  // "QORPlay": with a sound source and an element, the scope is measured
  // and bound again, then its timer runs at the source's interval.
  bool Play() {
    if (data_.ASSourceData.vt == VT_EMPTY) return false;
    IDispatch* element = Element();
    if (!element) return false;
    AudioSpectrumAttach(element, this);
    element->Release();
    NamedLockEnter(data_.lock);
    const LONG interval = data_.ASRefreshInterval > 0 ? data_.ASRefreshInterval : 40;
    NamedLockLeave(data_.lock);
    KillWindowTimerRef(&timer_, nullptr);
    timer_ = SetWindowTimer(nullptr, 0, static_cast<UINT>(interval), &AudioSpectrumTick,
                            static_cast<SoundMeterBehavior*>(this));
    if (timer_ == 0) return false;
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
  CQORElementBehavior* behavior_;
  AudioScope data_;
  UINT_PTR timer_ = 0;
  LONG viewers_ = 0;
};

void StartScope(CQORElementBehavior* behavior, IDispatch* element) {
  auto* record = new ScopeRecord(behavior);
  behavior->SetTypeState(record, [](void* state) { delete static_cast<ScopeRecord*>(state); });
  AudioSpectrumAttach(element, record);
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
  SetBehaviorScopeControl(&ControlScope);
}

void QORSoundRemoveMeterBehaviors() {
  SetBehaviorTypeStart(kBehaviorAudioMeter, nullptr);
  SetBehaviorTypeStart(kBehaviorAudioScope, nullptr);
  SetBehaviorScopeControl(nullptr);
}
