/*
 * Joins the encoder, the decoders, the jitter-buffering receivers and the media optimiser into one
 * module. Raw frames enter through AddVideoFrame, pass the optimiser's drop decision and reach the
 * encoder; packets enter through IncomingPacket, wait in the main or dual receiver and leave
 * through Decode or DecodeDualFrame. sendLock_ guards the encoder side and receiveLock_ the
 * decoder side. Process, paced by TimeUntilNextProcess, delivers statistics, NACK lists and
 * postponed key frame requests. A codec has to be registered before frames flow, and Decode also
 * needs InitializeReceiver first.
 */
#include "engine/video/video_coding_impl.h"

#include <plat/file.h>
#include <plat/handles.h>

#include <algorithm>
#include <new>

#include "engine/video/jitter_buffer.h"
#include "engine/voice/trace.h"

namespace vox {

namespace {

// Sizes the array that Process hands to NackList; taking the jitter buffer's own constant keeps
// the two from drifting apart.
constexpr uint16_t kNackListLength = JitterBuffer::kNackListSize;

}  // namespace

// Returns 0 once the period has run out. With a last run at 1000 and a period of 500, the answer
// at 1200 is 300; at 1700 the signed difference is -200, which would become a huge wait if it were
// cast without the test.
uint32_t ProcessTimer::TimeUntilProcess() const {
  const int64_t left = latestMs_ + periodMs_ - clock_->NowMs();
  return left > 0 ? static_cast<uint32_t>(left) : 0;
}

// ---- statics ----

VideoCodingModule* VideoCodingModule::Create(int32_t id) {
  // The module takes ownership of the clock through its last argument. Until it exists nobody owns
  // the clock, so a failed module allocation has to delete it here. Either failure gives null.
  auto* clock = new (std::nothrow) VideoCodingClock();
  if (clock == nullptr) return nullptr;
  auto* module = new (std::nothrow) VideoCodingModuleImpl(id, clock, true);
  if (module == nullptr) delete clock;
  return module;
}

int32_t VideoCodingModule::NumberOfCodecs() { return VideoCodecDatabase::kNumberOfCodecs; }

int32_t VideoCodingModule::Codec(uint8_t listId, VideoCodec* codec) {
  if (codec == nullptr) return kVcmParameterError;
  return VideoCodecDatabase::Codec(listId, codec) ? kVcmOk : kVcmGeneralError;
}

// ---- life cycle ----

VideoCodingModuleImpl::VideoCodingModuleImpl(int32_t id, VideoCodingClock* clock, bool ownsClock)
    : ownedClock_(ownsClock ? clock : nullptr),
      id_(id),
      clock_(clock),
      receiveLock_(CriticalSection::Create()),
      timing_(clock, id, 1),
      dualTiming_(clock, id, 2, &timing_),
      receiver_(&timing_, clock, id, 1, true),
      dualReceiver_(&dualTiming_, clock, id, 2, false),
      decodedFrameCallback_(&timing_, clock),
      dualDecodedFrameCallback_(&dualTiming_, clock),
      sendLock_(CriticalSection::Create()),
      nextFrameTypes_(1, kVideoFrameDelta),
      mediaOpt_(id, clock),
      mediaOptSink_(mediaOpt_),
      debugFile_(INVALID_HANDLE_VALUE),
      codecDb_(id),
      receiveStatsTimer_(1000, clock),
      sendStatsTimer_(1000, clock),
      retransmissionTimer_(10, clock),
      keyRequestTimer_(500, clock) {}

// The dual decoder was made by codecDb_ and has to go back to it while the database still exists,
// so this is done in the body, before the members are destroyed.
VideoCodingModuleImpl::~VideoCodingModuleImpl() {
  if (dualDecoder_ != nullptr) codecDb_.ReleaseDecoder(dualDecoder_);
  dualDecoder_ = nullptr;
  CloseDebugFile();
}

// The id is used for traces on both sides, hence both locks. Code that needs to hold both has to
// take them in this same order, receive before send, or two threads could block each other.
int32_t VideoCodingModuleImpl::ChangeUniqueId(int32_t id) {
  ScopedLock receive(receiveLock_.get());
  ScopedLock send(sendLock_.get());
  id_ = id;
  codecDb_.SetId(id);
  return kVcmOk;
}

// ---- periodic work ----

int32_t VideoCodingModuleImpl::TimeUntilNextProcess() {
  uint32_t t = std::min(receiveStatsTimer_.TimeUntilProcess(), sendStatsTimer_.TimeUntilProcess());
  // The 10 ms retransmission timer counts only while a receiver may have a NACK list to send;
  // otherwise it would wake the caller a hundred times a second for nothing. The key request timer
  // then bounds the wait at 500 ms.
  if (receiver_.GetNackMode() != kNackNone || dualReceiver_.State() != kPassive)
    t = std::min(t, retransmissionTimer_.TimeUntilProcess());
  t = std::min(t, keyRequestTimer_.TimeUntilProcess());
  return static_cast<int32_t>(t);
}

// Runs each job whose timer is due. An error does not stop the later jobs; the first one met is
// kept and returned at the end.
int32_t VideoCodingModuleImpl::Process() {
  int32_t result = kVcmOk;
  if (receiveStatsTimer_.TimeUntilProcess() == 0) {
    // The timer is restarted before the callback is looked at. If it were restarted only with a
    // callback registered, it would stay due and TimeUntilNextProcess would keep answering 0.
    receiveStatsTimer_.Processed();
    if (receiveStatsCallback_ != nullptr) {
      uint32_t bitRate = 0;
      uint32_t frameRate = 0;
      receiver_.ReceiveStatistics(&bitRate, &frameRate);
      receiveStatsCallback_->ReceiveStatistics(bitRate, frameRate);
    }
  }
  if (sendStatsTimer_.TimeUntilProcess() == 0) {
    sendStatsTimer_.Processed();
    if (sendStatsCallback_ != nullptr) {
      uint32_t bitRate = 0;
      uint32_t frameRate = 0;
      {
        // The lock covers only the reading of the rates and is released before the client's
        // callback runs. Adding 0.5 rounds to the nearest whole number, so 29.6 frames per second
        // are reported as 30.
        ScopedLock send(sendLock_.get());
        bitRate = static_cast<uint32_t>(mediaOpt_.SentBitRate() + 0.5f);
        frameRate = static_cast<uint32_t>(mediaOpt_.SentFrameRate() + 0.5f);
      }
      sendStatsCallback_->SendStatistics(bitRate, frameRate);
    }
  }
  if (retransmissionTimer_.TimeUntilProcess() == 0) {
    retransmissionTimer_.Processed();
    if (packetRequestCallback_ != nullptr) {
      uint16_t list[kNackListLength];
      // Goes in as the capacity of the array and comes back as the number of sequence numbers in
      // it.
      uint16_t length = kNackListLength;
      const int32_t ret = NackList(list, &length);
      if (ret != kVcmOk && result == kVcmOk) result = ret;
      if (length > 0) packetRequestCallback_->ResendPackets(list, length);
    }
  }
  if (keyRequestTimer_.TimeUntilProcess() == 0) {
    keyRequestTimer_.Processed();
    // DecodeLocked sets the flag and a successful RequestKeyFrame clears it, so a request that
    // fails stays pending and is tried again at the next 500 ms tick.
    if (scheduleKeyRequest_ && frameTypeCallback_ != nullptr) {
      const int32_t ret = RequestKeyFrame();
      if (ret != kVcmOk && result == kVcmOk) result = ret;
    }
  }
  return result;
}

int32_t VideoCodingModuleImpl::RequestKeyFrame() {
  if (frameTypeCallback_ == nullptr) {
    Trace::Write(kTraceWarning, kTraceVideoCoding, TraceId(), "No frame type request callback registered");
    return kVcmMissingCallback;
  }
  const int32_t ret = frameTypeCallback_->RequestKeyFrame();
  if (ret < 0) {
    Trace::Write(kTraceError, kTraceVideoCoding, TraceId(), "Failed to request key frame");
    return ret;
  }
  // Reached only when the callback accepted the request; the early returns above leave a scheduled
  // request in place.
  scheduleKeyRequest_ = false;
  return kVcmOk;
}

// Works like RequestKeyFrame but leaves scheduleKeyRequest_ alone: reporting a lost slice does not
// stand in for a key frame that is still owed.
int32_t VideoCodingModuleImpl::RequestSliceLossIndication(uint64_t pictureId) {
  if (frameTypeCallback_ == nullptr) {
    Trace::Write(kTraceWarning, kTraceVideoCoding, TraceId(), "No frame type request callback registered");
    return kVcmMissingCallback;
  }
  const int32_t ret = frameTypeCallback_->SliceLossIndicationRequest(pictureId);
  if (ret < 0) {
    Trace::Write(kTraceError, kTraceVideoCoding, TraceId(), "Failed to request key frame");
    return ret;
  }
  return kVcmOk;
}

int32_t VideoCodingModuleImpl::NackList(uint16_t* list, uint16_t* size) {
  int32_t answer = 0;
  // The main receiver has precedence; the dual one is asked only while NACK is off in the main
  // one. With neither in use the list is empty, which keeps Process from calling the packet
  // request callback.
  if (receiver_.GetNackMode() != kNackNone) {
    answer = receiver_.NackList(list, size);
  } else if (dualReceiver_.State() != kPassive) {
    answer = dualReceiver_.NackList(list, size);
  } else {
    *size = 0;
  }
  if (answer == 1) {
    Trace::Write(kTraceError, kTraceVideoCoding, TraceId(), "Out of memory");
    return kVcmMemory;
  }
  // Here a key frame is requested in place of retransmissions, and the outcome of that request
  // becomes the result. Without a frame type callback the caller therefore sees
  // kVcmMissingCallback.
  if (answer == 2) {
    ScopedLock receive(receiveLock_.get());
    Trace::Write(kTraceWarning, kTraceVideoCoding, TraceId(), "Failed to get NACK list, requesting key frame");
    return RequestKeyFrame();
  }
  return kVcmOk;
}

// ---- send side ----

int32_t VideoCodingModuleImpl::InitializeSender() {
  ScopedLock send(sendLock_.get());
  // The encoder pointer comes from codecDb_ and is dropped together with the database's sender
  // state. Until RegisterSendCodec succeeds again, AddVideoFrame answers kVcmUninitialized; the
  // transport callback also has to be registered anew.
  codecDb_.ResetSender();
  encoder_ = nullptr;
  encodedFrameCallback_.SetTransportCallback(nullptr);
  mediaOpt_.SetEncodingData(kVideoCodecUnknown, 0, 0, 0, 0, 0, 0);
  mediaOpt_.Reset();
  return kVcmOk;
}

int32_t VideoCodingModuleImpl::RegisterSendCodec(const VideoCodec* codec, uint32_t numberOfCores,
                                                 uint32_t maxPayloadSize) {
  ScopedLock send(sendLock_.get());
  if (codec == nullptr) return kVcmParameterError;
  // The database takes signed values. A core count beyond the signed range is cut to its maximum,
  // while a payload size beyond it becomes 0.
  const int32_t cores = numberOfCores > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(numberOfCores);
  const int32_t payload = maxPayloadSize > 0x7FFFFFFFu ? 0 : static_cast<int32_t>(maxPayloadSize);
  if (!codecDb_.SetSendCodec(codec, cores, payload)) return kVcmGeneralError;
  GenericEncoder* encoder = codecDb_.GetEncoder(codec, &encodedFrameCallback_);
  if (encoder == nullptr) {
    Trace::Write(kTraceError, kTraceVideoCoding, TraceId(), "Failed to initialize encoder");
    return kVcmCodecError;
  }
  encoder_ = encoder;
  sendCodecType_ = static_cast<VideoCodecType>(codec->codecType);
  // Only VP8 carries a temporal layer count in its specific settings; for another codec that part
  // of the structure must not be read, so one layer is assumed.
  const int32_t layers = codec->codecType == kVideoCodecVP8 ? codec->codecSpecific.VP8.numberOfTemporalLayers : 1;
  // One entry for each simulcast stream, but at least one even when the codec says 0, because
  // AddVideoFrame reads the first entry without checking the size.
  nextFrameTypes_.assign(std::max<size_t>(codec->numberOfSimulcastStreams, 1), kVideoFrameDelta);
  // The optimiser is given the settings as the database now holds them, not the caller's
  // structure.
  VideoCodec stored;
  codecDb_.SendCodec(&stored);
  mediaOpt_.SetEncodingData(sendCodecType_, static_cast<int32_t>(stored.maxBitrate), stored.maxFramerate,
                            stored.startBitrate, stored.width, stored.height, layers);
  mediaOpt_.SetMaxPayloadSize(static_cast<int32_t>(maxPayloadSize));
  return kVcmOk;
}

VideoCodecType VideoCodingModuleImpl::SendCodecType() {
  ScopedLock send(sendLock_.get());
  return codecDb_.SendCodecType();
}

int32_t VideoCodingModuleImpl::SendCodec(VideoCodec* out) {
  ScopedLock send(sendLock_.get());
  if (out == nullptr) return kVcmParameterError;
  return codecDb_.SendCodec(out) ? kVcmOk : kVcmGeneralError;
}

// A null encoder removes the registration. If the removed encoder was the one in use, encoder_ is
// cleared so that no later call reaches it. Registering one does not put it to use: encoder_
// changes only when RegisterSendCodec is called afterwards.
int32_t VideoCodingModuleImpl::RegisterExternalEncoder(VideoEncoder* encoder, uint8_t payloadType,
                                                       bool internalSource) {
  ScopedLock send(sendLock_.get());
  if (encoder == nullptr) {
    bool wasSendCodec = false;
    if (!codecDb_.DeregisterExternalEncoder(payloadType, &wasSendCodec)) return kVcmGeneralError;
    if (wasSendCodec) encoder_ = nullptr;
    return kVcmOk;
  }
  codecDb_.RegisterExternalEncoder(encoder, payloadType, internalSource);
  return kVcmOk;
}

int32_t VideoCodingModuleImpl::CodecConfigParameters(uint8_t* buffer, int32_t size) {
  ScopedLock send(sendLock_.get());
  if (encoder_ == nullptr) return kVcmUninitialized;
  return encoder_->CodecConfigParameters(buffer, size);
}

int32_t VideoCodingModuleImpl::Bitrate(uint32_t* bitrate) {
  ScopedLock send(sendLock_.get());
  if (encoder_ == nullptr) return kVcmUninitialized;
  if (bitrate == nullptr) return kVcmParameterError;
  *bitrate = encoder_->BitRate();
  return kVcmOk;
}

int32_t VideoCodingModuleImpl::FrameRate(uint32_t* frameRate) {
  ScopedLock send(sendLock_.get());
  if (encoder_ == nullptr) return kVcmUninitialized;
  if (frameRate == nullptr) return kVcmParameterError;
  *frameRate = encoder_->FrameRate();
  return kVcmOk;
}

int32_t VideoCodingModuleImpl::SetChannelParameters(uint32_t targetBitrateKbit, uint8_t lossRate, uint32_t rttMs) {
  ScopedLock send(sendLock_.get());
  // The optimiser gets the new targets even while there is no encoder. It receives the loss rate
  // by address, so the encoder below is given whatever value it leaves there, and the encoder's
  // bitrate is the one returned here, not the total target.
  const uint32_t videoRate = mediaOpt_.SetTargetRates(targetBitrateKbit, &lossRate, rttMs);
  if (encoder_ == nullptr) return kVcmUninitialized;
  int32_t ret = encoder_->SetChannelParameters(lossRate, static_cast<int32_t>(std::min<uint32_t>(rttMs, 0x7FFFFFFF)));
  if (ret < 0) return ret;
  ret = encoder_->SetRates(videoRate, mediaOpt_.InputFrameRate());
  if (ret < 0) return ret;
  return kVcmOk;
}

int32_t VideoCodingModuleImpl::SetReceiveChannelParameters(uint32_t rttMs) {
  ScopedLock receive(receiveLock_.get());
  receiver_.UpdateRtt(rttMs);
  return kVcmOk;
}

int32_t VideoCodingModuleImpl::RegisterTransportCallback(VideoPacketizationCallback* transport) {
  ScopedLock send(sendLock_.get());
  // Connects the encoder's output to the optimiser as well as to the transport, through the sink
  // built around mediaOpt_.
  encodedFrameCallback_.SetMediaOpt(&mediaOptSink_);
  encodedFrameCallback_.SetTransportCallback(transport);
  return kVcmOk;
}

int32_t VideoCodingModuleImpl::RegisterSendStatisticsCallback(SendStatisticsCallback* callback) {
  ScopedLock send(sendLock_.get());
  sendStatsCallback_ = callback;
  return kVcmOk;
}

int32_t VideoCodingModuleImpl::RegisterVideoQMCallback(QMSettingsCallback* callback) {
  ScopedLock send(sendLock_.get());
  mediaOpt_.RegisterVideoQMCallback(callback);
  return kVcmOk;
}

int32_t VideoCodingModuleImpl::RegisterProtectionCallback(ProtectionCallback* callback) {
  ScopedLock send(sendLock_.get());
  mediaOpt_.RegisterProtectionCallback(callback);
  return kVcmOk;
}

// Translates a protection setting into optimiser methods on the send side and NACK or key request
// modes on the receive side. Each case takes only the lock of the side it changes. Plain NACK is
// split into its sender and receiver halves by calling this method again, before any lock is held.
int32_t VideoCodingModuleImpl::SetVideoProtection(int32_t protection, bool enable) {
  // Protection methods of the media optimisation: 0 NACK, 1 FEC, 2 both.
  constexpr int32_t kMethodNack = 0;
  constexpr int32_t kMethodFec = 1;
  constexpr int32_t kMethodNackFec = 2;
  switch (protection) {
    case kProtectionNack: {
      const int32_t sender = SetVideoProtection(kProtectionNackSender, enable);
      if (sender < 0) return sender;
      return SetVideoProtection(kProtectionNackReceiver, enable);
    }
    case kProtectionNackSender: {
      ScopedLock send(sendLock_.get());
      mediaOpt_.EnableProtectionMethod(enable, kMethodNack);
      return kVcmOk;
    }
    case kProtectionNackReceiver: {
      ScopedLock receive(receiveLock_.get());
      receiver_.SetNackMode(enable ? kNackInfinite : kNackNone);
      return kVcmOk;
    }
    case kProtectionDualDecoder: {
      ScopedLock receive(receiveLock_.get());
      if (enable) {
        // NACK is turned off in the main receiver because NackList would otherwise ask that one
        // and never reach the dual receiver. Switching the dual decoder off later does not turn
        // the main receiver's NACK back on.
        receiver_.SetNackMode(kNackNone);
        dualReceiver_.SetNackMode(kNackInfinite);
      } else {
        dualReceiver_.SetNackMode(kNackNone);
      }
      return kVcmOk;
    }
    case kProtectionFEC: {
      ScopedLock send(sendLock_.get());
      mediaOpt_.EnableProtectionMethod(enable, kMethodFec);
      return kVcmOk;
    }
    case kProtectionNackFEC: {
      {
        // The inner block ends the hold on the receive lock before the send lock is taken, so the
        // two are not held together.
        ScopedLock receive(receiveLock_.get());
        receiver_.SetNackMode(enable ? kNackHybrid : kNackNone);
      }
      ScopedLock send(sendLock_.get());
      mediaOpt_.EnableProtectionMethod(enable, kMethodNackFec);
      return kVcmOk;
    }
    case kProtectionKeyOnLoss:
    case kProtectionKeyOnKeyLoss: {
      const int32_t mode = protection == kProtectionKeyOnLoss ? 2 : 1;
      ScopedLock receive(receiveLock_.get());
      if (enable) {
        keyRequestMode_ = mode;
        return kVcmOk;
      }
      // Only the mode that is active can be switched off. With mode 2 set, disabling
      // key-on-key-loss, which is mode 1, gives kVcmParameterError and leaves mode 2 running.
      if (keyRequestMode_ != mode) return kVcmParameterError;
      keyRequestMode_ = 0;
      return kVcmOk;
    }
    case kProtectionPeriodicKeyFrames: {
      ScopedLock send(sendLock_.get());
      return codecDb_.SetPeriodicKeyFrames(enable) ? kVcmOk : kVcmGeneralError;
    }
    default:
      return kVcmOk;
  }
}

int32_t VideoCodingModuleImpl::AddVideoFrame(const I420Frame& frame, const ContentMetrics* metrics,
                                             const CodecSpecificInfo* info) {
  ScopedLock send(sendLock_.get());
  if (encoder_ == nullptr) return kVcmUninitialized;
  // An empty type for the first stream skips the picture entirely, before it is counted in the
  // incoming frame rate.
  if (nextFrameTypes_[0] == kFrameEmpty) return kVcmOk;
  // Counted before the drop decision, so the measured input rate includes frames that are then
  // dropped.
  mediaOpt_.UpdateIncomingFrameRate();
  // A dropped frame is not an error. The return leaves nextFrameTypes_ untouched, so a key frame
  // asked for by IntraFrameRequest is carried over to the next frame that is encoded.
  if (mediaOpt_.DropFrame()) {
    Trace::Write(kTraceStream, kTraceVideoCoding, TraceId(), "Drop frame due to bitrate");
    return kVcmOk;
  }
  mediaOpt_.UpdateContentData(metrics);
  const int32_t ret = encoder_->Encode(frame, info, nextFrameTypes_);
  if (debugFile_ != INVALID_HANDLE_VALUE && !RecordFrame(frame)) return kVcmGeneralError;
  if (ret < 0) {
    Trace::Write(kTraceError, kTraceVideoCoding, TraceId(), "Encode error: %d", ret);
    return ret;
  }
  // The requested types are used up only by a successful encode; after an encoder error a pending
  // key frame request is still there for the next frame.
  std::fill(nextFrameTypes_.begin(), nextFrameTypes_.end(), kVideoFrameDelta);
  return kVcmOk;
}

int32_t VideoCodingModuleImpl::IntraFrameRequest(int32_t streamIndex) {
  ScopedLock send(sendLock_.get());
  if (streamIndex < 0 || static_cast<size_t>(streamIndex) >= nextFrameTypes_.size()) return kVcmGeneralError;
  nextFrameTypes_[static_cast<size_t>(streamIndex)] = kVideoFrameKey;
  // An encoder with its own picture source is asked for the key frame at once instead of waiting
  // for AddVideoFrame. If it accepts, the entry returns to delta so that the request is not served
  // twice; if not, the entry stays set.
  if (encoder_ != nullptr && encoder_->InternalSource()) {
    if (encoder_->RequestFrame(nextFrameTypes_) == kVcmOk)
      nextFrameTypes_[static_cast<size_t>(streamIndex)] = kVideoFrameDelta;
  }
  return kVcmOk;
}

int32_t VideoCodingModuleImpl::EnableFrameDropper(bool enable) {
  ScopedLock send(sendLock_.get());
  mediaOpt_.EnableFrameDropper(enable);
  return kVcmOk;
}

int32_t VideoCodingModuleImpl::SentFrameCount(FrameCount& out) {
  ScopedLock send(sendLock_.get());
  return mediaOpt_.SentFrameCount(out) < 0 ? kVcmGeneralError : kVcmOk;
}

// ---- debug recording ----

int32_t VideoCodingModuleImpl::StartDebugRecording(const char* fileName) {
  ScopedLock send(sendLock_.get());
  if (fileName == nullptr) return kVcmGeneralError;
  // The old file is closed first: it was opened without sharing, so opening the same name again
  // would fail while its handle is held.
  CloseDebugFile();
  debugFile_ = CreateFileA(fileName, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (debugFile_ == INVALID_HANDLE_VALUE) return kVcmGeneralError;
  debugFileBytes_ = 0;
  return kVcmOk;
}

int32_t VideoCodingModuleImpl::StopDebugRecording() {
  ScopedLock send(sendLock_.get());
  CloseDebugFile();
  return kVcmOk;
}

// May be called with no file open; the destructor and StartDebugRecording both rely on that. The
// invalid handle it leaves behind is what AddVideoFrame tests to see whether recording is on.
void VideoCodingModuleImpl::CloseDebugFile() {
  if (debugFile_ != INVALID_HANDLE_VALUE) CloseHandle(debugFile_);
  debugFile_ = INVALID_HANDLE_VALUE;
  debugFileBytes_ = 0;
}

// Appends one frame as raw I420, for example 460800 bytes at 640 by 480. A negative size or an
// incomplete extraction counts as a failure, while a size of 0 writes nothing and succeeds. The
// caller holds sendLock_ and has checked that the file is open.
bool VideoCodingModuleImpl::RecordFrame(const I420Frame& frame) {
  const int32_t bytes = CalcBufferSize(kVideoI420, frame.width(), frame.height());
  bool ok = bytes >= 0;
  if (ok) {
    debugFrame_.resize(static_cast<size_t>(bytes));
    ok = ExtractBuffer(frame, bytes, debugFrame_.data()) == bytes;
  }
  if (ok && bytes > 0) {
    DWORD written = 0;
    // WriteFile can report success with fewer bytes written, so the count is compared too.
    ok = WriteFile(debugFile_, debugFrame_.data(), static_cast<DWORD>(bytes), &written, nullptr) &&
         written == static_cast<DWORD>(bytes);
  }
  if (ok) {
    // Advanced only after a complete write, so it marks the end of the last whole frame. If the
    // third 460800-byte frame fails, the file is cut back to 921600 bytes.
    debugFileBytes_ += bytes;
    return true;
  }
  // Cut what was written of this frame, so the file ends on a whole frame.
  LARGE_INTEGER end;
  end.QuadPart = debugFileBytes_;
  if (SetFilePointerEx(debugFile_, end, nullptr, FILE_BEGIN)) SetEndOfFile(debugFile_);
  Trace::Write(kTraceError, kTraceVideoCoding, TraceId(), "Debug recording stopped: frame write failed");
  // Closing ends the recording, so only this one AddVideoFrame call reports the failure and later
  // frames are encoded without being recorded.
  CloseDebugFile();
  return false;
}

// ---- receive side ----

int32_t VideoCodingModuleImpl::InitializeReceiver() {
  // Puts the receive side back to its starting state. The decoder and the receive callbacks are
  // dropped too, so clients have to register their callbacks after this call, not before it.
  ScopedLock receive(receiveLock_.get());
  int32_t ret = receiver_.Initialize();
  if (ret < 0) return ret;
  ret = dualReceiver_.Initialize();
  if (ret < 0) return ret;
  codecDb_.ResetReceiver();
  timing_.Reset();
  decoder_ = nullptr;
  decodedFrameCallback_.SetUserReceiveCallback(nullptr);
  receiverInitialised_ = true;
  frameTypeCallback_ = nullptr;
  frameStorageCallback_ = nullptr;
  receiveStatsCallback_ = nullptr;
  packetRequestCallback_ = nullptr;
  keyRequestMode_ = 0;
  scheduleKeyRequest_ = false;
  return kVcmOk;
}

int32_t VideoCodingModuleImpl::RegisterReceiveCodec(const VideoCodec* codec, int32_t numberOfCores,
                                                    bool requireKeyFrame) {
  ScopedLock receive(receiveLock_.get());
  if (codec == nullptr) return kVcmParameterError;
  return codecDb_.RegisterReceiveCodec(codec, numberOfCores, requireKeyFrame) ? kVcmOk : kVcmGeneralError;
}

int32_t VideoCodingModuleImpl::RegisterExternalDecoder(VideoDecoder* decoder, uint8_t payloadType,
                                                       bool internalRenderTiming) {
  ScopedLock receive(receiveLock_.get());
  if (decoder == nullptr) {
    // The decoder in use may be the one being removed, so the pointer is dropped before the
    // database is changed. DecodeLocked fetches a decoder again for the next frame.
    decoder_ = nullptr;
    return codecDb_.DeregisterExternalDecoder(payloadType) ? kVcmOk : kVcmGeneralError;
  }
  return codecDb_.RegisterExternalDecoder(decoder, payloadType, internalRenderTiming) ? kVcmOk : kVcmGeneralError;
}

int32_t VideoCodingModuleImpl::RegisterReceiveCallback(VideoReceiveCallback* callback) {
  ScopedLock receive(receiveLock_.get());
  decodedFrameCallback_.SetUserReceiveCallback(callback);
  return kVcmOk;
}

int32_t VideoCodingModuleImpl::RegisterReceiveStatisticsCallback(ReceiveStatisticsCallback* callback) {
  ScopedLock receive(receiveLock_.get());
  receiveStatsCallback_ = callback;
  return kVcmOk;
}

int32_t VideoCodingModuleImpl::RegisterFrameTypeCallback(FrameTypeCallback* callback) {
  ScopedLock receive(receiveLock_.get());
  frameTypeCallback_ = callback;
  return kVcmOk;
}

int32_t VideoCodingModuleImpl::RegisterFrameStorageCallback(FrameStorageCallback* callback) {
  ScopedLock receive(receiveLock_.get());
  frameStorageCallback_ = callback;
  return kVcmOk;
}

int32_t VideoCodingModuleImpl::RegisterPacketRequestCallback(PacketRequestCallback* callback) {
  ScopedLock receive(receiveLock_.get());
  packetRequestCallback_ = callback;
  return kVcmOk;
}

int32_t VideoCodingModuleImpl::Decode(uint16_t maxWaitTimeMs) {
  bool supportsRenderScheduling = true;
  {
    // Held only for the checks. FrameForDecoding can wait up to maxWaitTimeMs, and keeping the
    // lock that long would stall the other receive-side calls; it is taken again for decoding.
    ScopedLock receive(receiveLock_.get());
    if (!receiverInitialised_) return kVcmUninitialized;
    if (!codecDb_.DecoderRegistered()) return kVcmNoCodecRegistered;
    supportsRenderScheduling = codecDb_.SupportsRenderScheduling();
  }
  // Read before the wait because FrameForDecoding is given the dual receiver and may start it.
  // Comparing the state before and after shows whether that happened in this call.
  const bool dualWasIdle = dualReceiver_.State() != kReceiving && dualReceiver_.GetNackMode() == kNackInfinite;
  int64_t nextRenderTimeMs = -1;
  EncodedFrame* frame =
      receiver_.FrameForDecoding(maxWaitTimeMs, &nextRenderTimeMs, supportsRenderScheduling, &dualReceiver_);
  if (dualWasIdle && dualReceiver_.State() == kReceiving) {
    // The dual path takes over the frames the main path skips: it starts
    // from a copy of the main decoder's state.
    ScopedLock receive(receiveLock_.get());
    // A copy left from an earlier takeover is released first. If no new copy can be made, the dual
    // receiver is reset, since nothing could decode its frames.
    if (dualDecoder_ != nullptr) codecDb_.ReleaseDecoder(dualDecoder_);
    dualDecoder_ = codecDb_.CreateDecoderCopy();
    if (dualDecoder_ != nullptr)
      dualDecoder_->RegisterDecodeCompleteCallback(&dualDecodedFrameCallback_);
    else
      dualReceiver_.Reset();
  }
  // Tested after the takeover above, because the dual receiver can have started even when the main
  // path has no frame to give.
  if (frame == nullptr) return kVcmFrameNotReady;

  ScopedLock receive(receiveLock_.get());
  timing_.UpdateCurrentDelay(frame->renderTimeMs, clock_->NowMs());
  // From here on the frame belongs to this call and has to go back to the receiver on each way
  // out, including a failed store.
  if (frameStorageCallback_ != nullptr) {
    const int32_t ret = frame->Store(*frameStorageCallback_);
    if (ret < 0) {
      receiver_.ReleaseFrame(frame);
      return ret;
    }
  }
  const int32_t ret = DecodeLocked(*frame);
  receiver_.ReleaseFrame(frame);
  return ret;
}

// Shared by Decode and DecodeFromStorage, which both hold receiveLock_ when they call it. The
// payload type selects the decoder, so it can change from one frame to the next.
int32_t VideoCodingModuleImpl::DecodeLocked(const EncodedFrame& frame) {
  const bool renderSchedulingBefore = codecDb_.SupportsRenderScheduling();
  decoder_ = codecDb_.GetDecoder(frame.payloadType, &decodedFrameCallback_);
  // The decoder just chosen may handle render timing differently from the one before, in which
  // case the decode times collected so far no longer apply.
  if (renderSchedulingBefore != codecDb_.SupportsRenderScheduling()) timing_.ResetDecodeTime();
  if (decoder_ == nullptr) return kVcmNoCodecRegistered;

  int32_t ret = decoder_->Decode(frame, clock_->NowMs());
  // This result leaves at once, before the key request modes are considered, whereas
  // kVideoCodecRequestSli below goes on to them. Both name the picture after the last one
  // received: with 41 received, the indication is for 42.
  if (ret == -12) return RequestSliceLossIndication(decodedFrameCallback_.LastReceivedPictureId() + 1);
  if (ret < 0) {
    Trace::Write(kTraceError, kTraceVideoCoding, TraceId(), "Failed to decode frame %u, requesting key frame",
                 frame.timestamp);
    // The decoder's error is replaced by the outcome of the request, so a failed decode followed
    // by an accepted key frame request returns kVcmOk.
    ret = RequestKeyFrame();
  } else if (ret == kVideoCodecRequestSli) {
    ret = RequestSliceLossIndication(decodedFrameCallback_.LastReceivedPictureId() + 1);
  }
  // Only an incomplete frame, or one with a frame missing before it, goes on to the modes. Mode 1
  // reacts to damaged key frames and mode 2 to any damaged frame. They just set the flag; Process
  // sends the request later, and the decode result is replaced by kVcmOk.
  if (frame.completeFrame && !frame.missingFrame) return ret;
  if (keyRequestMode_ == 1 && frame.frameType == kKeyFrame) {
    scheduleKeyRequest_ = true;
    return kVcmOk;
  }
  if (keyRequestMode_ == 2) {
    scheduleKeyRequest_ = true;
    return kVcmOk;
  }
  return ret;
}

// Decodes one frame with the dual decoder and returns 1 if it did, or kVcmOk when there was
// nothing to do. Unlike Decode, it keeps receiveLock_ during the wait for a frame.
int32_t VideoCodingModuleImpl::DecodeDualFrame(uint16_t maxWaitTimeMs) {
  ScopedLock receive(receiveLock_.get());
  if (dualReceiver_.State() != kReceiving || dualReceiver_.GetNackMode() != kNackInfinite) return kVcmOk;
  int64_t dummy = -1;
  EncodedFrame* frame = dualReceiver_.FrameForDecoding(maxWaitTimeMs, &dummy, true, nullptr);
  int32_t ret = kVcmOk;
  if (frame != nullptr && dualDecoder_ != nullptr) {
    Trace::Write(kTraceStream, kTraceVideoCoding, TraceId(), "Decoding frame %u with dual decoder",
                 frame->timestamp);
    ret = dualDecoder_->Decode(*frame, clock_->NowMs());
    if (ret != kVcmOk) {
      Trace::Write(kTraceWarning, kTraceVideoCoding, TraceId(), "Failed to decode frame with dual decoder");
      dualReceiver_.ReleaseFrame(frame);
      return kVcmCodecError;
    }
    // Once the dual path has caught up, a copy of its decoder replaces the main one, and the dual
    // decoder is given back. If the copy fails, the main decoder carries on as it was.
    if (receiver_.DualDecoderCaughtUp(frame, dualReceiver_)) {
      Trace::Write(kTraceStream, kTraceVideoCoding, TraceId(), "Dual decoder caught up");
      GenericDecoder* adopted = codecDb_.CopyDecoder(*dualDecoder_);
      if (adopted != nullptr) decoder_ = adopted;
      codecDb_.ReleaseDecoder(dualDecoder_);
      dualDecoder_ = nullptr;
    }
    ret = 1;
  }
  if (frame != nullptr) dualReceiver_.ReleaseFrame(frame);
  return ret;
}

int32_t VideoCodingModuleImpl::DecodeFromStorage(const EncodedVideoData& frame) {
  ScopedLock receive(receiveLock_.get());
  const int32_t ret = frameFromStorage_.ExtractFromStorage(frame);
  if (ret < 0) return ret;
  // The frame lives in a member of the module and not in a receiver, so there is nothing to
  // release afterwards.
  return DecodeLocked(frameFromStorage_);
}

int32_t VideoCodingModuleImpl::ResetDecoder() {
  ScopedLock receive(receiveLock_.get());
  // Without a decoder the main receiver and its timing are left as they are. The dual part is
  // cleared either way, because its decoder copy no longer matches a main path that starts over.
  if (decoder_ != nullptr) {
    receiver_.Initialize();
    timing_.Reset();
    scheduleKeyRequest_ = false;
    decoder_->Reset();
  }
  if (dualReceiver_.State() != kPassive) dualReceiver_.Initialize();
  if (dualDecoder_ != nullptr) {
    codecDb_.ReleaseDecoder(dualDecoder_);
    dualDecoder_ = nullptr;
  }
  return kVcmOk;
}

VideoCodecType VideoCodingModuleImpl::ReceiveCodecType() {
  ScopedLock receive(receiveLock_.get());
  return codecDb_.ReceiveCodecType();
}

int32_t VideoCodingModuleImpl::ReceiveCodec(VideoCodec* out) {
  ScopedLock receive(receiveLock_.get());
  if (out == nullptr) return kVcmParameterError;
  return codecDb_.ReceiveCodec(out) ? kVcmOk : kVcmGeneralError;
}

int32_t VideoCodingModuleImpl::IncomingPacket(const uint8_t* payload, uint32_t length, const RTPHeader& rtpInfo) {
  // A null payload is given length 0, whatever length the caller passed.
  const VideoPacket packet(payload, payload != nullptr ? length : 0, rtpInfo);
  if (dualReceiver_.State() != kPassive) {
    const int32_t ret =
        dualReceiver_.InsertPacket(packet, rtpInfo.type.video.width, rtpInfo.type.video.height);
    // After a flush in the dual receiver the packet still goes on to the main receiver, while an
    // error there ends the call before the main one sees it. The result of the key frame request
    // is ignored, so a missing callback does not make the packet fail.
    if (ret == kJitterFlushed) {
      RequestKeyFrame();
      ResetDecoder();
    } else if (ret < 0) {
      return ret;
    }
  }
  const int32_t ret = receiver_.InsertPacket(packet, rtpInfo.type.video.width, rtpInfo.type.video.height);
  if (ret == kJitterFlushed) {
    RequestKeyFrame();
    ResetDecoder();
    return kVcmOk;
  }
  if (ret < 0) return ret;
  return kVcmOk;
}

int32_t VideoCodingModuleImpl::SetMinimumPlayoutDelay(uint32_t ms) {
  timing_.SetMinimumTotalDelay(ms);
  return kVcmOk;
}

int32_t VideoCodingModuleImpl::SetRenderDelay(uint32_t ms) {
  timing_.SetRenderDelay(ms);
  return kVcmOk;
}

int32_t VideoCodingModuleImpl::Delay() { return static_cast<int32_t>(timing_.TargetVideoDelay()); }

int32_t VideoCodingModuleImpl::ReceivedFrameCount(FrameCount& out) {
  receiver_.Jitter().FrameStatistics(out.numDeltaFrames, out.numKeyFrames);
  return kVcmOk;
}

uint32_t VideoCodingModuleImpl::DiscardedPackets() { return receiver_.Jitter().DiscardedPackets(); }

// ---- robustness ----

int32_t VideoCodingModuleImpl::SetSenderNackMode(int32_t mode) {
  ScopedLock send(sendLock_.get());
  // Method 0 is NACK, as in SetVideoProtection. Modes other than 0, 1 and 2 change nothing and
  // return kVcmOk.
  if (mode == 0) mediaOpt_.EnableProtectionMethod(false, 0);
  if (mode == 1) mediaOpt_.EnableProtectionMethod(true, 0);
  if (mode == 2) return kVcmNotImplemented;
  return kVcmOk;
}

int32_t VideoCodingModuleImpl::SetSenderReferenceSelection(bool) { return kVcmNotImplemented; }

int32_t VideoCodingModuleImpl::SetSenderFEC(bool enable) {
  ScopedLock send(sendLock_.get());
  mediaOpt_.EnableProtectionMethod(enable, 1);
  return kVcmOk;
}

int32_t VideoCodingModuleImpl::SetSenderKeyFramePeriod(int32_t) { return kVcmNotImplemented; }

// Sets the NACK modes of both receivers and the key request mode together, so that at most one
// receiver asks for retransmissions. Combinations that are refused are tested before anything is
// changed, and the earlier settings then stay in force.
int32_t VideoCodingModuleImpl::SetReceiverRobustnessMode(int32_t mode, int32_t errorMode) {
  ScopedLock receive(receiveLock_.get());
  switch (mode) {
    case kRobustnessNone:
      receiver_.SetNackMode(kNackNone);
      dualReceiver_.SetNackMode(kNackNone);
      // Without NACK, error mode 0 asks for a key frame after any damaged frame, and other error
      // modes accept the damage.
      keyRequestMode_ = errorMode == 0 ? 2 : 0;
      return kVcmOk;
    case kRobustnessHardNack:
      if (errorMode == 1) return kVcmParameterError;
      receiver_.SetNackMode(kNackInfinite);
      dualReceiver_.SetNackMode(kNackNone);
      keyRequestMode_ = 0;
      return kVcmOk;
    case kRobustnessSoftNack:
    case kRobustnessReferenceSelection:
      return kVcmNotImplemented;
    case kRobustnessDualDecoder:
      if (errorMode == 0) return kVcmParameterError;
      receiver_.SetNackMode(kNackNone);
      dualReceiver_.SetNackMode(kNackInfinite);
      keyRequestMode_ = 0;
      return kVcmOk;
    default:
      return kVcmOk;
  }
}

}  // namespace vox
