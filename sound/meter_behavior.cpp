// The level meter of an element behaviour: its sound source, its refresh
// timer and the level handed to the behaviour's painter.
#include "sound/meter_behavior.h"

#include "htmlhost/behavior.h"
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

}  // namespace

void QORSoundInstallMeterBehaviors() { SetBehaviorTypeStart(kBehaviorAudioMeter, &StartLevelMeter); }

void QORSoundRemoveMeterBehaviors() { SetBehaviorTypeStart(kBehaviorAudioMeter, nullptr); }
