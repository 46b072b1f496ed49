/*
 * Implements the two interfaces of voe_video_sync.h as small forwarding objects over one engine. A
 * caller gets an object from GetInterface, uses it and finishes with Release, after which the
 * pointer is dead. Requests about a channel are traced and handed to CallOnChannel with a lambda
 * that makes the one Channel call, and its result is returned. The playout buffer size is asked of
 * the audio device instead, so that method checks for initialisation and records its error itself.
 */
#include "engine/device/audio_device.h"
#include "engine/voice/trace.h"
#include "engine/voice/voe_channel_call.h"
#include "engine/voice/voe_errors.h"
#include "engine/voice/voe_video_sync.h"
#include "engine/voice/voice_engine_impl.h"

namespace vox {

namespace {

// One object per GetInterface: it holds its own engine reference and goes
// with the Release that drops it.
class VoEVideoSyncImpl final : public VoEVideoSync {
 public:
  explicit VoEVideoSyncImpl(VoiceEngineImpl* engine) : engine_(engine) { engine_->AddRef(); }

  int32_t Release() override {
    // The count is kept in a local because it has to outlive this object. Nothing may touch
    // engine_ after this line, since the reference that kept the engine alive for this object is
    // gone; the defaulted destructor does not.
    const int32_t left = engine_->Release();
    delete this;
    return left;
  }

  int32_t GetPlayoutBufferSize(int32_t& bufferMs) override {
    Trace::Write(kTraceApiCall, kTraceVoice, ApiId(), "GetPlayoutBufferSize(bufferMs=?)");
    if (!CheckInitialized(engine_)) return -1;
    PlayoutBufferMode mode{};
    // The device reports into a 16-bit local, and bufferMs is assigned only after success, so a
    // failed call leaves the caller's value as it was.
    uint16_t sizeMs = 0;
    if (engine_->audio_device()->PlayoutBuffer(mode, sizeMs) != 0) {
      engine_->SetLastError(VE_AUDIO_DEVICE_MODULE_ERROR, kTraceError,
                            "GetPlayoutBufferSize() failed to read buffer size");
      return -1;
    }
    bufferMs = sizeMs;
    Trace::Write(kTraceStateInfo, kTraceVoice, ApiId(), "GetPlayoutBufferSize() => bufferMs=%d", bufferMs);
    return 0;
  }

  // The cast turns a negative delay into a large unsigned one: -1 reaches the channel as
  // 4294967295.
  int32_t SetMinimumPlayoutDelay(int32_t channel, int32_t delayMs) override {
    Trace::Write(kTraceApiCall, kTraceVoice, ApiId(), "SetMinimumPlayoutDelay(channel=%d, delayMs=%d)", channel,
                 delayMs);
    return CallOnChannel(engine_, channel, "SetMinimumPlayoutDelay",
                         [&](Channel& ch) { return ch.SetMinimumPlayoutDelay(static_cast<uint32_t>(delayMs)); });
  }

  int32_t GetDelayEstimate(int32_t channel, int32_t& delayMs) override {
    Trace::Write(kTraceApiCall, kTraceVoice, ApiId(), "GetDelayEstimate(channel=%d, delayMs=?)", channel);
    return CallOnChannel(engine_, channel, "GetDelayEstimate",
                         [&](Channel& ch) { return ch.GetDelayEstimate(delayMs); });
  }

  int32_t SetInitTimestamp(int32_t channel, uint32_t timestamp) override {
    Trace::Write(kTraceApiCall, kTraceVoice, ApiId(), "SetInitTimestamp(channel=%d, timestamp=%lu)", channel,
                 static_cast<unsigned long>(timestamp));
    return CallOnChannel(engine_, channel, "SetInitTimestamp",
                         [&](Channel& ch) { return ch.SetInitTimestamp(timestamp); });
  }

  int32_t SetInitSequenceNumber(int32_t channel, int16_t sequenceNumber) override {
    Trace::Write(kTraceApiCall, kTraceVoice, ApiId(), "SetInitSequenceNumber(channel=%d, sequenceNumber=%hd)",
                 channel, sequenceNumber);
    return CallOnChannel(engine_, channel, "SetInitSequenceNumber", [&](Channel& ch) {
      // The interface takes a signed 16-bit number but the channel an unsigned one; the cast keeps
      // the bits, so -1 becomes 65535 and -32768 becomes 32768.
      return ch.SetInitSequenceNumber(static_cast<uint16_t>(sequenceNumber));
    });
  }

  int32_t GetPlayoutTimestamp(int32_t channel, uint32_t& timestamp) override {
    Trace::Write(kTraceApiCall, kTraceVoice, ApiId(), "GetPlayoutTimestamp(channel=%d, timestamp=?)", channel);
    return CallOnChannel(engine_, channel, "GetPlayoutTimestamp",
                         [&](Channel& ch) { return ch.GetPlayoutTimestamp(timestamp); });
  }

  int32_t GetRtpRtcp(int32_t channel, ModuleRtpRtcpImpl*& rtpRtcpModule) override {
    Trace::Write(kTraceApiCall, kTraceVoice, ApiId(), "GetRtpRtcp(channel=%i)", channel);
    return CallOnChannel(engine_, channel, "GetRtpRtcp", [&](Channel& ch) { return ch.GetRtpRtcp(rtpRtcpModule); });
  }

 private:
  // Private, so Release is the only way for a caller to destroy the object, and it has to live on
  // the heap.
  ~VoEVideoSyncImpl() override = default;
  int32_t ApiId() const { return VoEId(engine_->instance_id(), -1); }

  VoiceEngineImpl* engine_;
};

// Follows the same lifetime rules as VoEVideoSyncImpl: one engine reference per object, dropped
// together with the object in Release.
class VoEJbufStatsImpl final : public VoEJbufStats {
 public:
  explicit VoEJbufStatsImpl(VoiceEngineImpl* engine) : engine_(engine) { engine_->AddRef(); }

  int32_t Release() override {
    const int32_t left = engine_->Release();
    delete this;
    return left;
  }

  int32_t GetNetworkStatistics(int32_t channel, ACMNetworkStatistics& statistics) override {
    Trace::Write(kTraceApiCall, kTraceVoice, VoEId(engine_->instance_id(), -1),
                 "GetNetworkStatistics(channel=%d, stats=?)", channel);
    return CallOnChannel(engine_, channel, "GetNetworkStatistics",
                         [&](Channel& ch) { return ch.GetNetworkStatistics(statistics); });
  }

 private:
  ~VoEJbufStatsImpl() override = default;
  VoiceEngineImpl* engine_;
};

}  // namespace

VoEVideoSync* VoEVideoSync::GetInterface(VoiceEngine* voiceEngine) {
  if (!voiceEngine) return nullptr;
  // The downcast is unchecked and relies on every VoiceEngine being a VoiceEngineImpl. Each call
  // makes a new object, so each returned pointer needs its own Release.
  return new VoEVideoSyncImpl(static_cast<VoiceEngineImpl*>(voiceEngine));
}

VoEJbufStats* VoEJbufStats::GetInterface(VoiceEngine* voiceEngine) {
  if (!voiceEngine) return nullptr;
  return new VoEJbufStatsImpl(static_cast<VoiceEngineImpl*>(voiceEngine));
}

}  // namespace vox
