/*
 * Gathers call statistics from an engine's channels and audio processing, hands them out singly
 * and writes them together as a text file. Channel figures are read by looking the channel up at
 * the time of the call, and echo figures come from the engine's audio processing, so the object
 * caches no statistics. The report writer reuses the same summary calls for detections and echo,
 * so the file and the API agree on placeholder values. An object is born in GetInterface with a
 * counted engine reference and ends in Release, after which it must not be used. The lock covers
 * report writing only, since that is where the file is shared.
 */
#include <atomic>

#include "engine/voice/audio_processing.h"
#include "engine/voice/critical_section.h"
#include "engine/voice/file_wrapper.h"
#include "engine/voice/trace.h"
#include "engine/voice/voe_call_report.h"
#include "engine/voice/voe_channel_call.h"
#include "engine/voice/voe_errors.h"
#include "engine/voice/voice_engine_impl.h"

namespace vox {

namespace {

// The value of every echo metric that the audio processing cannot give.
constexpr int32_t kNoEchoMetric = -100;

// One object per GetInterface: it holds its own engine reference and its own
// report file, and goes with the Release that drops the reference.
class VoECallReportImpl final : public VoECallReport {
 public:
  // The reference taken in the body is the one Release gives back, so the engine stays alive as
  // long as this object does.
  explicit VoECallReportImpl(VoiceEngineImpl* engine)
      : engine_(engine), file_(FileWrapper::Create()), lock_(CriticalSection::Create()) {
    engine_->AddRef();
  }

  int32_t Release() override {
    // The count is kept in a local because the members are gone after the delete. This may have
    // been the last engine reference, so nothing after this line, the destructor included, may
    // touch engine_.
    const int32_t left = engine_->Release();
    delete this;
    return left;
  }

  int32_t ResetCallReportStatistics(int32_t channel) override {
    Trace::Write(kTraceApiCall, kTraceVoice, ApiId(), "ResetCallReportStatistics(channel=%d)", channel);
    if (!CheckInitialized(engine_)) return -1;
    AudioProcessing* apm = engine_->audio_processing();
    // Read before the switch below, which overwrites the state that has to be restored.
    const bool metricsOn = apm->EchoMetricsEnabled();
    Trace::Write(kTraceInfo, kTraceVoice, ApiId(), "  current AudioProcessingModule echo metric state %d)",
                 metricsOn);
    // Switching the metrics on and back restarts them. An audio processing
    // that keeps no echo metrics has nothing to restart: the channels are
    // still reset.
    const int32_t switched = apm->EchoEnableMetrics(true);
    if (switched == AudioProcessing::kUnsupportedFunctionError) {
      // The exchange returns the old value, so only the first call on this object writes the
      // trace, even when several threads arrive at once.
      if (!metricsSkipTraced_.exchange(true)) {
        Trace::Write(kTraceInfo, kTraceVoice, ApiId(),
                     "ResetCallReportStatistics() the AudioProcessingModule keeps no echo metrics");
      }
    } else if (switched != 0) {
      // Any other failure ends the call here, before a channel is touched: the counters keep their
      // values.
      engine_->SetLastError(VE_APM_ERROR, kTraceError,
                            "ResetCallReportStatistics() unable to set the AudioProcessingModule echo metrics state");
      return -1;
    } else {
      apm->EchoEnableMetrics(metricsOn);
    }

    // With -1 the ids are copied first and each channel is then looked up again. One deleted in
    // between gives a null pointer and is skipped, so this branch returns 0 even when no channel
    // is left.
    if (channel == -1) {
      int32_t ids[ChannelManager::kMaxNumberOfItems];
      int32_t count = ChannelManager::kMaxNumberOfItems;
      engine_->channel_manager().GetChannelIds(ids, count);
      for (int32_t i = 0; i < count; ++i) {
        ScopedChannel sc(engine_->channel_manager(), ids[i]);
        if (Channel* ch = sc.ChannelPtr()) ResetChannel(*ch);
      }
      return 0;
    }
    return CallOnChannel(engine_, channel, "ResetCallReportStatistics", [&](Channel& ch) {
      ResetChannel(ch);
      return 0;
    });
  }

  int32_t GetEchoMetricSummary(EchoStatistics& stats) override {
    Trace::Write(kTraceApiCall, kTraceVoice, ApiId(), "GetEchoMetricSummary()");
    if (!CheckInitialized(engine_)) return -1;
    return EchoMetricSummary(stats);
  }

  int32_t GetRoundTripTimeSummary(int32_t channel, StatVal& delaysMs) override {
    Trace::Write(kTraceApiCall, kTraceVoice, ApiId(), "GetRoundTripTimeSummary(channel=%d)", channel);
    return CallOnChannel(engine_, channel, "GetRoundTripTimeSummary",
                         [&](Channel& ch) { return ch.GetRoundTripTimeSummary(delaysMs); });
  }

  int32_t GetDeadOrAliveSummary(int32_t channel, int32_t& numOfDeadDetections,
                                int32_t& numOfAliveDetections) override {
    Trace::Write(kTraceApiCall, kTraceVoice, ApiId(), "GetDeadOrAliveSummary(channel=%d)", channel);
    return CallOnChannel(engine_, channel, "GetDeadOrAliveSummary", [&](Channel& ch) {
      return ch.GetDeadOrAliveCounters(numOfDeadDetections, numOfAliveDetections);
    });
  }

  int32_t WriteReportToFile(const char* fileNameUTF8) override {
    Trace::Write(kTraceApiCall, kTraceVoice, ApiId(), "WriteReportToFile(fileNameUTF8=%s)",
                 fileNameUTF8 ? fileNameUTF8 : "(null)");
    if (!CheckInitialized(engine_)) return -1;
    if (!fileNameUTF8) {
      engine_->SetLastError(VE_INVALID_ARGUMENT, kTraceError, "WriteReportToFile() invalid filename");
      return -1;
    }
    // Held until the method returns, so two calls on the same object cannot mix their lines in one
    // file. Other objects have their own lock and file and are not held up.
    ScopedLock guard(lock_);
    if (!file_) {
      engine_->SetLastError(VE_BAD_FILE, kTraceError, "WriteReportToFile() unable to open the file");
      return -1;
    }
    // The wrapper is reused for each report, so a file still open is closed before the next name
    // is opened.
    if (file_->Open()) file_->CloseFile();
    if (file_->OpenFile(fileNameUTF8, false, false, true) != 0) {
      engine_->SetLastError(VE_BAD_FILE, kTraceError, "WriteReportToFile() unable to open the file");
      return -1;
    }
    WriteReport();
    // A failed write closes the file; the last lines may still sit in its
    // buffer, so the flush decides as well.
    const bool written = file_->Open() && file_->Flush() == 0;
    // Closed whether or not the writing worked, and only after the result was taken, since the
    // check above needs the file still open.
    file_->CloseFile();
    if (!written) {
      engine_->SetLastError(VE_BAD_FILE, kTraceError, "WriteReportToFile() unable to write the report");
      return -1;
    }
    return 0;
  }

 private:
  // Private, so that an object can only go through Release, which also drops the engine reference.
  ~VoECallReportImpl() override {
    delete file_;
    delete lock_;
  }
  // Traces carry the engine instance with -1 in the channel place, even for calls on one channel;
  // there the channel number is in the message text.
  int32_t ApiId() const { return VoEId(engine_->instance_id(), -1); }

  static void ResetChannel(Channel& ch) {
    ch.ResetDeadOrAliveCounters();
    ch.ResetRTCPStatistics();
  }

  // Succeeds even without metrics: disabled metrics or a failed read give -100 throughout and a
  // return of 0, so callers must look at the values. A measured erl of 12 comes back as min 12,
  // max 12 and average 12.
  int32_t EchoMetricSummary(EchoStatistics& stats) {
    AudioProcessing* apm = engine_->audio_processing();
    int32_t erl = 0, erle = 0, rerl = 0, aNlp = 0;
    bool have = false;
    if (!apm->EchoMetricsEnabled()) {
      Trace::Write(kTraceWarning, kTraceVoice, ApiId(), "  AudioProcessingModule echo metrics is not enabled");
    } else if (apm->EchoGetMetrics(erl, erle, rerl, aNlp) != 0) {
      Trace::Write(kTraceWarning, kTraceVoice, ApiId(), "  AudioProcessingModule GetMetrics() => error");
    } else {
      have = true;
    }
    if (!have) {
      Trace::Write(kTraceWarning, kTraceVoice, ApiId(),
                   "  unable to retrieve echo metrics from the AudioProcessingModule");
      erl = erle = rerl = aNlp = kNoEchoMetric;
    }
    // The audio processing gives one value per metric: it stands for the
    // minimum, the maximum and the average alike.
    const auto fill = [](StatVal& v, int32_t value) { v.min = v.max = v.average = value; };
    fill(stats.erl, erl);
    fill(stats.erle, erle);
    fill(stats.rerl, rerl);
    fill(stats.a_nlp, aNlp);
    if (have) {
      Trace::Write(kTraceStateInfo, kTraceVoice, ApiId(), "  erl: min=%d, max=%d, avg=%d", stats.erl.min,
                   stats.erl.max, stats.erl.average);
      Trace::Write(kTraceStateInfo, kTraceVoice, ApiId(), "  erle: min=%d, max=%d, avg=%d", stats.erle.min,
                   stats.erle.max, stats.erle.average);
      Trace::Write(kTraceStateInfo, kTraceVoice, ApiId(), "  rerl: min=%d, max=%d, avg=%d", stats.rerl.min,
                   stats.rerl.max, stats.rerl.average);
      Trace::Write(kTraceStateInfo, kTraceVoice, ApiId(), "  a_nlp: min=%d, max=%d, avg=%d", stats.a_nlp.min,
                   stats.a_nlp.max, stats.a_nlp.average);
    }
    return 0;
  }

  // Numbers are right-aligned to five places so the columns line up: 12 is padded with three
  // spaces and -100 with one.
  void WriteStat(const StatVal& v, const char* unit) {
    file_->WriteText("  min:%5d [%s]\n", v.min, unit);
    file_->WriteText("  max:%5d [%s]\n", v.max, unit);
    file_->WriteText("  avg:%5d [%s]\n", v.average, unit);
  }

  // The whole report; channels are numbered by their position in id order.
  void WriteReport() {
    int32_t ids[ChannelManager::kMaxNumberOfItems];
    // Goes in as the capacity of ids and is used afterwards as the number of ids filled in. With
    // ids 0, 2 and 5 the loops below print channels 0, 1 and 2.
    int32_t count = ChannelManager::kMaxNumberOfItems;
    engine_->channel_manager().GetChannelIds(ids, count);

    file_->WriteText("Vox VoiceEngine Call Report\n");
    file_->WriteText("==============================\n");
    file_->WriteText("\nNetwork Packet Round Trip Time (RTT)\n");
    file_->WriteText("------------------------------------\n\n");
    for (int32_t n = 0; n < count; ++n) {
      StatVal rtt;
      rtt.min = rtt.max = rtt.average = -1;
      {
        // The inner block ends the channel's scope before the file is written. A channel that has
        // gone since the listing leaves the -1 values in place.
        ScopedChannel sc(engine_->channel_manager(), ids[n]);
        if (Channel* ch = sc.ChannelPtr()) ch->GetRoundTripTimeSummary(rtt);
      }
      file_->WriteText("channel %d:\n", n);
      WriteStat(rtt, "ms");
    }

    file_->WriteText("\nDead-or-Alive Connection Detections\n");
    file_->WriteText("------------------------------------\n\n");
    for (int32_t n = 0; n < count; ++n) {
      // The return value is not looked at, so counters the call leaves untouched are printed as 0.
      int32_t dead = 0, alive = 0;
      GetDeadOrAliveSummary(ids[n], dead, alive);
      file_->WriteText("channel %d:\n", n);
      file_->WriteText("  #dead :%6d\n", dead);
      file_->WriteText("  #alive:%6d\n", alive);
    }

    EchoStatistics echo;
    // The public method is used, so the initialized check and the API trace run again here.
    GetEchoMetricSummary(echo);
    file_->WriteText("\nEcho Metrics\n");
    file_->WriteText("------------\n\n");
    file_->WriteText("erl:\n");
    WriteStat(echo.erl, "dB");
    file_->WriteText("\nerle:\n");
    WriteStat(echo.erle, "dB");
    file_->WriteText("rerl:\n");
    WriteStat(echo.rerl, "dB");
    file_->WriteText("a_nlp:\n");
    WriteStat(echo.a_nlp, "dB");
    file_->WriteText("\n<END>");
  }

  VoiceEngineImpl* engine_;
  // May be null if creation failed; WriteReportToFile checks this before use, and deleting null is
  // harmless.
  FileWrapper* file_;
  CriticalSection* lock_;
  std::atomic<bool> metricsSkipTraced_{false};
};

}  // namespace

// Each call makes a new object, so each result needs its own Release. The cast is not checked at
// run time: the pointer must really refer to a VoiceEngineImpl.
VoECallReport* VoECallReport::GetInterface(VoiceEngine* voiceEngine) {
  if (!voiceEngine) return nullptr;
  return new VoECallReportImpl(static_cast<VoiceEngineImpl*>(voiceEngine));
}

}  // namespace vox
