// Call report interface of the engine: summaries of round-trip times,
// dead-or-alive detections and echo metrics, and a text report of them all.
#pragma once
#include <cstdint>

#include "engine/voice/voe_callbacks.h"

namespace vox {

class VoiceEngine;

class VoECallReport {
 public:
  // Null for a null engine; otherwise adds one reference to the engine,
  // dropped again by Release. Each object keeps its own report file.
  static VoECallReport* GetInterface(VoiceEngine* voiceEngine);

  virtual int32_t Release() = 0;
  // Restarts the echo metrics (where the audio processing keeps any) and
  // zeroes the dead-or-alive counters and RTCP statistics of one channel,
  // or of every channel for -1.
  virtual int32_t ResetCallReportStatistics(int32_t channel) = 0;
  // Minimum, maximum and average of each echo metric in dB; -100 in all
  // twelve values when the audio processing has none.
  virtual int32_t GetEchoMetricSummary(EchoStatistics& stats) = 0;
  // Round-trip times in ms; -1 in all three when none were measured.
  virtual int32_t GetRoundTripTimeSummary(int32_t channel, StatVal& delaysMs) = 0;
  // The detections since the periodic check was switched on; -1 while it
  // is off.
  virtual int32_t GetDeadOrAliveSummary(int32_t channel, int32_t& numOfDeadDetections,
                                        int32_t& numOfAliveDetections) = 0;
  // Writes the whole report as text; the file is closed afterwards.
  virtual int32_t WriteReportToFile(const char* fileNameUTF8) = 0;

 protected:
  virtual ~VoECallReport() = default;
};

}  // namespace vox
