/*
 * Wraps one or two jitter buffer instances, index 0 as master and index 1 as slave, so that mono
 * and stereo reception share one interface. RecIn pushes packets in, halving a stereo payload
 * between the instances, and RecOut pulls 10 ms of decoded audio, interleaves the channels and
 * labels the frame with speech type and voice activity. Init has to come first, since the other
 * operations refuse an uninitialised instance; AllocatePacketBuffer then gives each instance its
 * packet memory. AddSlave builds the second instance later and copies the master's settings to it.
 * jbufLock_ guards the shared state, and a pull also holds decodeLock_.
 */
#include "engine/coding/acm_jbuf.h"

#include <cstdlib>
#include <cstring>

#include "engine/rtp/rtp_header.h"
#include "engine/rtp/rtp_utility.h"
#include "engine/voice/audio_frame.h"
#include "engine/voice/critical_section.h"
#include "engine/voice/rw_lock.h"
#include "engine/voice/trace.h"

namespace vox {

namespace {

// 10 ms at 48 kHz per channel.
constexpr int kPullSamples = 480;

// These three adapt the typed VAD calls to the untyped function pointers that
// VoxJbuf_SetVADInstance takes; the state is the VadInstT registered along with them.
int VadInit(void* state) { return VoxVad_Init(static_cast<VadInstT*>(state)); }
int VadSetMode(void* state, int mode) { return VoxVad_SetMode(static_cast<VadInstT*>(state), mode); }
int VadProcess(void* state, int fs, int16_t* frame, int samples) {
  return VoxVad_Process(static_cast<VadInstT*>(state), fs, frame, samples);
}

// Holds the decode lock as writer for a scope, so the early returns inside RecOut release it too.
// A null lock means no locking.
class ExclusiveGuard {
 public:
  explicit ExclusiveGuard(RWLock* lock) : lock_(lock) {
    if (lock_) lock_->AcquireLockExclusive();
  }
  ~ExclusiveGuard() {
    if (lock_) lock_->ReleaseLockExclusive();
  }
  ExclusiveGuard(const ExclusiveGuard&) = delete;
  ExclusiveGuard& operator=(const ExclusiveGuard&) = delete;

 private:
  RWLock* lock_;
};

}  // namespace

// Reads the member id_, so it can be used only inside ACMJbuf's methods.
#define JBUF_TRACE(level, ...) Trace::Write(level, kTraceAudioCoding, id_, __VA_ARGS__)

ACMJbuf::ACMJbuf()
    : jbufLock_(CriticalSection::Create()), decodeLock_(RWLock::Create()), callbackLock_(CriticalSection::Create()) {}

// The inner scope gives up jbufLock_ before the locks are deleted. RemoveSlaves takes the lock for
// itself and also copes with there being no slave, as its pointers are then null.
ACMJbuf::~ACMJbuf() {
  {
    ScopedLock lock(jbufLock_);
    FreeInstanceSafe(0);
    if (vadInstance_[0] != nullptr) {
      VoxVad_Free(vadInstance_[0]);
      vadInstance_[0] = nullptr;
    }
  }
  RemoveSlaves();
  delete jbufLock_;
  delete decodeLock_;
  delete callbackLock_;
}

// Translates the module's mode number into the jitter buffer's constant. Numbers other than 0, 1
// and 2 fall back to playout off rather than being refused.
int ACMJbuf::JbufPlayoutMode(int32_t mode) {
  switch (mode) {
    case 0:
      return kJbufPlayoutOn;
    case 1:
      return kJbufPlayoutFax;
    case 2:
      return kJbufPlayoutStreaming;
    default:
      return kJbufPlayoutOff;
  }
}

// Releases one instance with its packet buffer and clears the pointers, so a second call is
// harmless. The VAD is not included; the destructor and RemoveSlaves free it separately. The
// caller holds jbufLock_.
void ACMJbuf::FreeInstanceSafe(int idx) {
  std::free(instanceMemory_[idx]);
  instanceMemory_[idx] = nullptr;
  instance_[idx] = nullptr;
  std::free(packetBuffer_[idx]);
  packetBuffer_[idx] = nullptr;
  isInitialized_[idx] = false;
}

// Reports the instance's last error by number and name, or code 0 when there is no instance. It
// must run before the instance memory is freed, because the code is read from there.
void ACMJbuf::LogError(const char* function, int16_t idx) const {
  const int code = instance_[idx] != nullptr ? VoxJbuf_GetErrorCode(instance_[idx]) : 0;
  char name[41] = {};
  VoxJbuf_GetErrorName(code, name, static_cast<int>(sizeof(name)));
  char fn[50] = {};
  // Copies at most 49 characters into the zeroed array, so the last byte remains a terminator even
  // for a longer name.
  std::strncpy(fn, function, sizeof(fn) - 1);
  JBUF_TRACE(kTraceError, "Jbuf-%d Error in function %s, error-code: %d, error-string: %s", idx, fn, code, name);
}

// Rebuilds the master and, if present, the slave. Each gets fresh memory with no packet buffer
// assigned, so AllocatePacketBuffer must be called again after every Init.
int32_t ACMJbuf::Init() {
  ScopedLock lock(jbufLock_);
  for (int idx = 0; idx <= numSlaves_; ++idx) {
    if (InitByIdxSafe(idx) < 0) return -1;
    // The old VAD goes after InitByIdxSafe has discarded the instance that pointed to it. The
    // rebuilt instance knows no VAD, so one is created and attached again below.
    if (vadInstance_[idx] != nullptr) {
      VoxVad_Free(vadInstance_[idx]);
      vadInstance_[idx] = nullptr;
    }
    if (vadStatus_ && EnableVADByIdxSafe(idx) < 0) {
      if (vadInstance_[idx] != nullptr) {
        VoxVad_Free(vadInstance_[idx]);
        vadInstance_[idx] = nullptr;
      }
      std::free(instanceMemory_[idx]);
      instanceMemory_[idx] = nullptr;
      instance_[idx] = nullptr;
      isInitialized_[idx] = false;
      return -1;
    }
    isInitialized_[idx] = true;
  }
  // On the first Init this switches the VAD on; on later ones vadStatus_ is already set and the
  // call returns at once, the loop having attached the VADs. It locks jbufLock_ while Init still
  // holds it, so that lock must be recursive.
  return SetVADStatus() < 0 ? -1 : 0;
}

// Sets up one instance in three steps: ask for the size, place the instance in memory allocated
// here, then initialise it at 8000 Hz. The memory is owned through instanceMemory_, while
// instance_ is the typed pointer into it, so the two must be replaced together.
int16_t ACMJbuf::InitByIdxSafe(int idx) {
  int size = 0;
  if (VoxJbuf_AssignSize(&size) != 0) {
    LogError("AssignSize", static_cast<int16_t>(idx));
    isInitialized_[idx] = false;
    return -1;
  }
  std::free(instanceMemory_[idx]);
  instance_[idx] = nullptr;
  instanceMemory_[idx] = std::malloc(static_cast<size_t>(size));
  if (instanceMemory_[idx] == nullptr) {
    JBUF_TRACE(kTraceError, "InitByIdxSafe: Jbuf Initialization error: could not allocate memory for Jbuf");
    isInitialized_[idx] = false;
    return -1;
  }
  if (VoxJbuf_Assign(&instance_[idx], instanceMemory_[idx]) != 0) {
    std::free(instanceMemory_[idx]);
    instanceMemory_[idx] = nullptr;
    LogError("Assign", static_cast<int16_t>(idx));
    instance_[idx] = nullptr;
    JBUF_TRACE(kTraceError, "InitByIdxSafe: Jbuf Initialization error: could not Assign");
    isInitialized_[idx] = false;
    return -1;
  }
  if (VoxJbuf_Init(instance_[idx], 8000) != 0) {
    LogError("Init", static_cast<int16_t>(idx));
    std::free(instanceMemory_[idx]);
    instanceMemory_[idx] = nullptr;
    instance_[idx] = nullptr;
    JBUF_TRACE(kTraceError, "InitByIdxSafe: Jbuf Initialization error: could not initialize Jbuf");
    isInitialized_[idx] = false;
    return -1;
  }
  isInitialized_[idx] = true;
  return 0;
}

// Attaches a VAD to one instance, reusing an existing one, and applies the stored vadMode_. On
// failure a VAD that was created stays in vadInstance_ for the caller to deal with, as Init does.
int16_t ACMJbuf::EnableVADByIdxSafe(int idx) {
  if (vadInstance_[idx] == nullptr && VoxVad_Create(&vadInstance_[idx]) != 0) {
    vadInstance_[idx] = nullptr;
    JBUF_TRACE(kTraceError, "EnableVADByIdxSafe: Jbuf Initialization error: could not create VAD");
    return -1;
  }
  if (VoxJbuf_SetVADInstance(instance_[idx], vadInstance_[idx], VadInit, VadSetMode, VadProcess) != 0) {
    LogError("setVADinstance", static_cast<int16_t>(idx));
    JBUF_TRACE(kTraceError, "EnableVADByIdxSafe: Jbuf Initialization error: could not set VAD instance");
    return -1;
  }
  if (VoxJbuf_SetVADMode(instance_[idx], vadMode_) != 0) {
    LogError("setVADmode", static_cast<int16_t>(idx));
    JBUF_TRACE(kTraceError, "EnableVADByIdxSafe: Jbuf Initialization error: could not set VAD mode");
    return -1;
  }
  return 0;
}

int32_t ACMJbuf::SetVADStatus() {
  ScopedLock lock(jbufLock_);
  if (vadStatus_) return 0;
  for (int idx = 0; idx <= numSlaves_; ++idx) {
    if (!isInitialized_[idx]) {
      JBUF_TRACE(kTraceError, "SetVADStatus: Jbuf is not initialized.");
      return -1;
    }
    if (EnableVADByIdxSafe(idx) < 0) return -1;
    previousAudioActivity_ = AudioFrame::kVadPassive;
  }
  // Set only once each instance has its VAD; after a failure it stays false, so the next call
  // tries again. RecOut reads this flag to decide how the output type is translated.
  vadStatus_ = true;
  return 0;
}

int32_t ACMJbuf::AllocatePacketBuffer(const int* usedCodecs, int16_t numCodecs) {
  ScopedLock lock(jbufLock_);
  for (int idx = 0; idx <= numSlaves_; ++idx) {
    if (AllocatePacketBufferByIdxSafe(usedCodecs, numCodecs, idx) < 0) return -1;
  }
  return 0;
}

// The jitter buffer recommends bytes and packet count for the given codecs, and both figures are
// handed back with the memory. The buffer is owned here and must stay allocated as long as the
// instance uses it. The caller holds jbufLock_.
int16_t ACMJbuf::AllocatePacketBufferByIdxSafe(const int* usedCodecs, int16_t numCodecs, int idx) {
  if (!isInitialized_[idx]) {
    JBUF_TRACE(kTraceError, "AllocatePacketBufferByIdxSafe: Jbuf is not initialized.");
    return -1;
  }
  int bytes = 0;
  int maxPackets = 0;
  if (VoxJbuf_GetRecommendedBufferSize(instance_[idx], usedCodecs, numCodecs, 3, &bytes, &maxPackets) != 0) {
    LogError("GetRecommendedBufferSize", static_cast<int16_t>(idx));
    return -1;
  }
  std::free(packetBuffer_[idx]);
  packetBuffer_[idx] = std::malloc(static_cast<size_t>(bytes));
  if (packetBuffer_[idx] == nullptr) {
    JBUF_TRACE(kTraceError,
               "AllocatePacketBufferByIdxSafe: Jbuf Initialization error: could not allocate memory for Jbuf Packet "
               "Buffer");
    return -1;
  }
  if (VoxJbuf_AssignBuffer(instance_[idx], maxPackets, packetBuffer_[idx], bytes) != 0) {
    std::free(packetBuffer_[idx]);
    packetBuffer_[idx] = nullptr;
    LogError("AssignBuffer", static_cast<int16_t>(idx));
    return -1;
  }
  return 0;
}

int32_t ACMJbuf::SetExtraDelay(int32_t delayMs) {
  ScopedLock lock(jbufLock_);
  for (int idx = 0; idx <= numSlaves_; ++idx) {
    if (!isInitialized_[idx]) {
      JBUF_TRACE(kTraceError, "SetExtraDelay: Jbuf is not initialized.");
      return -1;
    }
    if (VoxJbuf_SetExtraDelay(instance_[idx], delayMs) < 0) {
      LogError("SetExtraDelay", static_cast<int16_t>(idx));
      return -1;
    }
  }
  // Remembered so that AddSlave can give a slave created later the same delay.
  extraDelay_ = delayMs;
  return 0;
}

int32_t ACMJbuf::SetAVTPlayout(bool enable) {
  ScopedLock lock(jbufLock_);
  // An unchanged value is skipped. The member is updated after the loop, so a call that failed
  // halfway is not mistaken for done and can be repeated with the same value.
  if (enable == avtPlayout_) return 0;
  for (int idx = 0; idx <= numSlaves_; ++idx) {
    if (!isInitialized_[idx]) {
      JBUF_TRACE(kTraceError, "SetAVTPlayout: Jbuf is not initialized.");
      return -1;
    }
    if (VoxJbuf_SetAVTPlayout(instance_[idx], enable ? 1 : 0) != 0) {
      LogError("SetAVTPlayout", static_cast<int16_t>(idx));
      return -1;
    }
  }
  avtPlayout_ = enable;
  return 0;
}

bool ACMJbuf::AVTPlayout() {
  ScopedLock lock(jbufLock_);
  return avtPlayout_;
}

int32_t ACMJbuf::SetPlayoutMode(int32_t mode) {
  ScopedLock lock(jbufLock_);
  if (mode == playoutMode_) return 0;
  for (int idx = 0; idx <= numSlaves_; ++idx) {
    if (!isInitialized_[idx]) {
      JBUF_TRACE(kTraceError, "SetPlayoutMode: Jbuf is not initialized.");
      return -1;
    }
    if (VoxJbuf_SetPlayoutMode(instance_[idx], JbufPlayoutMode(mode)) != 0) {
      LogError("SetPlayoutMode", static_cast<int16_t>(idx));
      return -1;
    }
  }
  // Keeps the module's number, not the translated constant; AddSlave runs it through
  // JbufPlayoutMode again.
  playoutMode_ = mode;
  return 0;
}

int32_t ACMJbuf::PlayoutMode() {
  ScopedLock lock(jbufLock_);
  return playoutMode_;
}

int32_t ACMJbuf::SetVADMode(int32_t mode) {
  ScopedLock lock(jbufLock_);
  if (mode < 0 || mode > 3) {
    JBUF_TRACE(kTraceError, "SetVADMode: Jbuf error: could not set VAD mode, mode is not supported");
    return -1;
  }
  for (int idx = 0; idx <= numSlaves_; ++idx) {
    if (!isInitialized_[idx]) {
      JBUF_TRACE(kTraceError, "SetVADMode: Jbuf is not initialized.");
      return -1;
    }
    if (VoxJbuf_SetVADMode(instance_[idx], mode) != 0) {
      LogError("SetVADmode", static_cast<int16_t>(idx));
      return -1;
    }
  }
  // Kept for EnableVADByIdxSafe, which applies it whenever a VAD is attached, including after a
  // new Init.
  vadMode_ = mode;
  return 0;
}

int32_t ACMJbuf::VADMode() {
  ScopedLock lock(jbufLock_);
  return vadMode_;
}

// The mode is not cached in this class. BackgroundNoiseMode and AddSlave read it back from the
// master instead.
int32_t ACMJbuf::SetBackgroundNoiseMode(int32_t mode) {
  ScopedLock lock(jbufLock_);
  for (int idx = 0; idx <= numSlaves_; ++idx) {
    if (!isInitialized_[idx]) {
      JBUF_TRACE(kTraceError, "SetBackgroundNoiseMode: Jbuf is not initialized.");
      return -1;
    }
    if (VoxJbuf_SetBGNMode(instance_[idx], mode) != 0) {
      LogError("SetBGNMode", static_cast<int16_t>(idx));
      return -1;
    }
  }
  return 0;
}

int32_t ACMJbuf::BackgroundNoiseMode(int32_t& mode) {
  ScopedLock lock(jbufLock_);
  if (!isInitialized_[0]) {
    JBUF_TRACE(kTraceError, "BackgroundNoiseMode: Jbuf is not initialized.");
    return -1;
  }
  // Read into a local first, so the caller's variable keeps its value when the query fails.
  int m = 0;
  if (VoxJbuf_GetBGNMode(instance_[0], &m) != 0) {
    LogError("VoxJbuf_GetBGNMode", 0);
    return -1;
  }
  mode = m;
  return 0;
}

int32_t ACMJbuf::FlushBuffers() {
  ScopedLock lock(jbufLock_);
  for (int idx = 0; idx <= numSlaves_; ++idx) {
    if (!isInitialized_[idx]) {
      JBUF_TRACE(kTraceError, "FlushBuffers: Jbuf is not initialized.");
      return -1;
    }
    if (VoxJbuf_FlushBuffers(instance_[idx]) != 0) {
      LogError("FlushBuffers", static_cast<int16_t>(idx));
      return -1;
    }
  }
  return 0;
}

int32_t ACMJbuf::CurrentSampFreqHz() {
  // Two atomic reads: the mixer asks every channel each 10 ms, and the lock
  // is the one the socket thread takes for every received packet.
  if (!isInitialized_[0]) {
    JBUF_TRACE(kTraceError, "CurrentSampFreqHz: Jbuf is not initialized.");
    return -1;
  }
  // The rate is the one RecOut derived from its latest pull, not a configured value: 16.0 kHz
  // gives 16000.
  return static_cast<int32_t>(currentSampFreqKhz_ * 1000);
}

// Asks the master alone: for stereo RecIn gives both instances the same timestamps, so one answer
// serves for both.
int32_t ACMJbuf::PlayoutTimestamp(uint32_t& timestamp) {
  ScopedLock lock(jbufLock_);
  if (!isInitialized_[0]) {
    JBUF_TRACE(kTraceError, "PlayoutTimestamp: Jbuf is not initialized.");
    return -1;
  }
  if (VoxJbuf_GetSpeechTimeStamp(instance_[0], &timestamp) != 0) {
    LogError("GetSpeechTimeStamp", 0);
    return -1;
  }
  return 0;
}

// Adds the decoder to one instance per call, the slave when toMaster is false. A stereo codec thus
// needs a call for each, and the slave must already have been made by AddSlave.
int32_t ACMJbuf::AddCodec(const JbufCodecDef* codecDef, bool toMaster) {
  if (codecDef == nullptr) {
    JBUF_TRACE(kTraceError, "ACMJbuf::AddCodec: error, codecDef is NULL");
    return -1;
  }
  ScopedLock lock(jbufLock_);
  const int idx = toMaster ? 0 : 1;
  if (!isInitialized_[idx]) {
    JBUF_TRACE(kTraceError, "ACMJbuf::AddCodec: Jbuf is not initialized.");
    return -1;
  }
  if (VoxJbuf_CodecDbAdd(instance_[idx], codecDef) != 0) {
    LogError("CodecDB_Add", static_cast<int16_t>(idx));
    JBUF_TRACE(kTraceError, "ACMJbuf::AddCodec: Jbuf, error in adding codec");
    return -1;
  }
  return 0;
}

// Removes from the master first and, for stereo, from the slave as well. If the slave's removal
// fails, the master's entry is already gone although the result is -1.
int32_t ACMJbuf::RemoveCodec(int decoderId, bool isStereo) {
  if (decoderId < 1 || decoderId > kJbufMaxDecoderId) {
    JBUF_TRACE(kTraceError, "RemoveCodec: Jbuf error: could not Remove Codec, codec index out of range");
    return -1;
  }
  ScopedLock lock(jbufLock_);
  if (!isInitialized_[0]) {
    JBUF_TRACE(kTraceError, "RemoveCodec: Jbuf is not initialized.");
    return -1;
  }
  if (VoxJbuf_CodecDbRemove(instance_[0], decoderId) != 0) {
    LogError("CodecDB_Remove", 0);
    return -1;
  }
  if (isStereo) {
    if (!isInitialized_[1]) {
      JBUF_TRACE(kTraceError, "RemoveCodec: Jbuf is not initialized.");
      return -1;
    }
    if (VoxJbuf_CodecDbRemove(instance_[1], decoderId) != 0) {
      LogError("CodecDB_Remove", 1);
      return -1;
    }
  }
  return 0;
}

// Stereo payloads must arrive with the whole left half before the right half. Both instances
// receive the same header fields and arrival time, which keeps their timing decisions based on the
// same input.
int32_t ACMJbuf::RecIn(const uint8_t* payload, int32_t lengthBytes, const RTPHeader& header) {
  const JbufRtpInfo info{header.payloadType, header.sequenceNumber, header.timestamp, header.ssrc,
                         header.markerBit};
  ScopedLock lock(jbufLock_);
  // Arrival time in samples at the current playout rate: tick 1000 ms at 16 kHz gives 16000. The
  // mask keeps the low 26 bits of the tick, so even at 48 kHz the product, about 3.2 billion, fits
  // into 32 bits.
  const uint32_t receiveTime =
      static_cast<uint32_t>(static_cast<float>(GetTickTimeMs64() & 67108863) * currentSampFreqKhz_);
  const bool stereo = header.type.audio.channel == 2;
  // 320 bytes become 160 for each channel, the right one starting at offset 160. With an odd
  // length the last byte is dropped.
  if (stereo) lengthBytes /= 2;
  if (!isInitialized_[0]) {
    JBUF_TRACE(kTraceError, "RecIn: Jbuf is not initialized.");
    return -1;
  }
  if (VoxJbuf_RecInRTPStruct(instance_[0], &info, payload, static_cast<int16_t>(lengthBytes), receiveTime) != 0) {
    LogError("RecInRTPStruct", 0);
    JBUF_TRACE(kTraceError, "RecIn: Jbuf, error in pushing in Master");
    return -1;
  }
  if (!stereo) return 0;
  if (!isInitialized_[1]) {
    JBUF_TRACE(kTraceError, "RecIn: Jbuf is not initialized.");
    return -1;
  }
  if (VoxJbuf_RecInRTPStruct(instance_[1], &info, payload + lengthBytes, static_cast<int16_t>(lengthBytes),
                             receiveTime) != 0) {
    LogError("RecInRTPStruct", 1);
    JBUF_TRACE(kTraceError, "RecIn: Jbuf, error in pushing in Slave");
    return -1;
  }
  return 0;
}

// Pulls one 10 ms block, then derives the sample rate from its length and the labels from the
// output type. jbufLock_ is taken before decodeLock_; code that needs both must keep this order to
// avoid a deadlock.
int32_t ACMJbuf::RecOut(AudioFrame& frame) {
  ScopedLock lock(jbufLock_);
  int16_t length = 0;
  int type = kJbufOutputNormal;
  if (receivedStereo_) {
    if (!isInitialized_[0] || !isInitialized_[1]) {
      JBUF_TRACE(kTraceError, "RecOut: Jbuf is not initialized.");
      return -1;
    }
    int16_t left[kPullSamples] = {};
    int16_t right[kPullSamples] = {};
    int16_t leftLength = 0;
    int16_t rightLength = 0;
    {
      // Covers just the pull, where the codec callbacks run, so the decoder state cannot be
      // changed by another holder of the lock in the meantime. Interleaving below works on local
      // arrays and does not need it.
      ExclusiveGuard decode(decodeLock_);
      bool fatal = false;
      if (VoxJbuf_RecOutMasterSlave(instance_[0], left, &leftLength, masterSlaveInfo_, 1) != 0) {
        LogError("RecOutMasterSlave", 0);
        JBUF_TRACE(kTraceError, "RecOut: Jbuf, error in pulling out for master");
        // An underrun is tolerated and playout goes on with what was delivered; other errors end
        // the pull. The slave is still pulled after a master underrun, so the two instances stay
        // in step.
        fatal = VoxJbuf_GetErrorCode(instance_[0]) != kJbufRecoutErrorSampleUnderrun;
      }
      if (!fatal && VoxJbuf_RecOutMasterSlave(instance_[1], right, &rightLength, masterSlaveInfo_, 0) != 0) {
        LogError("RecOutMasterSlave", 1);
        JBUF_TRACE(kTraceError, "RecOut: Jbuf, error in pulling out for slave");
        fatal = VoxJbuf_GetErrorCode(instance_[1]) != kJbufRecoutErrorSampleUnderrun;
      }
      if (fatal) return -1;
    }
    // An implausible length counts as no audio, which keeps the loop below within the 480-sample
    // arrays.
    if (leftLength < 0 || leftLength > kPullSamples) leftLength = 0;
    if (rightLength < 0 || rightLength > kPullSamples) rightLength = 0;
    if (leftLength != rightLength) {
      JBUF_TRACE(kTraceWarning,
                 "RecOut: mismatch between the lenght of the decoded audio by Master (%d samples) and Slave (%d "
                 "samples).",
                 leftLength, rightLength);
      // The arrays start zeroed, so a shorter right channel reads as padding.
    }
    // The left length decides how many sample pairs are written. With 160 left and 80 right
    // samples, pairs 80 to 159 get a zero on the right; a longer right channel is cut to 160.
    for (int n = 0; n < leftLength; ++n) {
      frame.data[2 * n] = left[n];
      frame.data[2 * n + 1] = right[n];
    }
    frame.numChannels = 2;
    int masterType = kJbufOutputNormal;
    int slaveType = kJbufOutputNormal;
    VoxJbuf_GetSpeechOutputType(instance_[0], &masterType);
    VoxJbuf_GetSpeechOutputType(instance_[1], &slaveType);
    // Normal speech on either channel makes the whole frame normal. When neither is, the master's
    // type stands for both.
    type = (masterType == kJbufOutputNormal || slaveType == kJbufOutputNormal) ? kJbufOutputNormal : masterType;
    length = leftLength;
  } else {
    if (!isInitialized_[0]) {
      JBUF_TRACE(kTraceError, "RecOut: Jbuf is not initialized.");
      return -1;
    }
    int16_t out[kPullSamples] = {};
    {
      ExclusiveGuard decode(decodeLock_);
      if (VoxJbuf_RecOut(instance_[0], out, &length) != 0) {
        LogError("RecOut", 0);
        JBUF_TRACE(kTraceError, "RecOut: Jbuf, error in pulling out for mono case");
        if (VoxJbuf_GetErrorCode(instance_[0]) != kJbufRecoutErrorSampleUnderrun) return -1;
      }
    }
    if (length < 0 || length > kPullSamples) length = 0;
    std::memcpy(frame.data, out, static_cast<size_t>(length) * sizeof(int16_t));
    VoxJbuf_GetSpeechOutputType(instance_[0], &type);
    frame.numChannels = 1;
  }

  frame.samplesPerChannel = length;
  // A block lasts 10 ms, so its length gives the rate: 160 samples are 16.0 kHz, and the line
  // below yields 16000 Hz. RecIn uses this value for the arrival time of later packets.
  currentSampFreqKhz_ = static_cast<float>(length) / 10.0f;
  frame.sampleRateHz = length * 100;

  int32_t activity = AudioFrame::kVadUnknown;
  int32_t speech = AudioFrame::kNormalSpeech;
  if (!vadStatus_) {
    if (type == kJbufOutputVadPassive) {
      JBUF_TRACE(kTraceWarning, "RecOut: Jbuf returned kVadPassive while _vadStatus is false.");
    } else {
      // Without VAD the jitter buffer's type is passed on unmapped and the activity stays unknown.
      speech = type;
    }
  } else {
    switch (type) {
      case kJbufOutputVadPassive:
        activity = AudioFrame::kVadPassive;
        break;
      case kJbufOutputNormal:
        activity = AudioFrame::kVadActive;
        break;
      case kJbufOutputConceal:
        // Concealed audio replaces a missing frame, so it says nothing about activity itself and
        // inherits the value from the previous pull.
        activity = previousAudioActivity_;
        speech = AudioFrame::kPLC;
        break;
      case kJbufOutputComfortNoise:
        activity = AudioFrame::kVadPassive;
        speech = AudioFrame::kCNG;
        break;
      case kJbufOutputBackgroundNoise:
        activity = AudioFrame::kVadPassive;
        speech = AudioFrame::kPLCCNG;
        break;
      default:
        break;
    }
  }
  frame.speechType = speech;
  frame.vadActivity = activity;
  previousAudioActivity_ = activity;
  return 0;
}

// Reports the master's figures. The pointer is written without a check and must not be null. The
// general figures are filled in before the waiting times are fetched, so a failure there leaves
// statistics partly updated.
int32_t ACMJbuf::NetworkStatistics(ACMNetworkStatistics* statistics) {
  ScopedLock lock(jbufLock_);
  if (!isInitialized_[0]) {
    JBUF_TRACE(kTraceError, "NetworkStatistics: Jbuf is not initialized.");
    return -1;
  }
  JbufNetworkStatistics stats{};
  if (VoxJbuf_GetNetworkStatistics(instance_[0], &stats) != 0) {
    LogError("getNetworkStatistics", 0);
    return -1;
  }
  statistics->currentBufferMs = stats.currentBufferSize;
  statistics->preferredBufferMs = stats.preferredBufferSize;
  statistics->jitterPeaksFound = stats.jitterPeaksFound != 0;
  statistics->packetLossRate = stats.packetLossRate;
  statistics->discardRate = stats.discardRate;
  statistics->expandRate = stats.expandRate;
  statistics->preemptiveRate = stats.preemptiveRate;
  statistics->accelerateRate = stats.accelerateRate;
  statistics->clockDriftPpm = stats.clockDriftPpm;

  int16_t times[100];
  const int n = VoxJbuf_GetRawFrameWaitingTimes(instance_[0], 100, times);
  if (n < 0) {
    LogError("getRawFrameWaitingTimes", 0);
    return -1;
  }
  if (n == 0) {
    // With no frames to measure, -1 marks the waiting times as unavailable, and the return avoids
    // dividing by zero below.
    statistics->meanWaitingMs = statistics->medianWaitingMs = statistics->minWaitingMs =
        statistics->maxWaitingMs = -1;
    return 0;
  }
  // Insertion sort of at most 100 values keeps the pull free of allocation.
  double sum = 0;
  for (int i = 0; i < n; ++i) {
    const int16_t v = times[i];
    sum += v;
    int j = i;
    for (; j > 0 && times[j - 1] > v; --j) times[j] = times[j - 1];
    times[j] = v;
  }
  // For an even count the two middle values are averaged with integer division: 5, 9, 12, 20 gives
  // 21 / 2 = 10. For 5, 9, 12 the middle value 9 is taken. Minimum and maximum also rely on the
  // sorted order.
  statistics->medianWaitingMs = (n & 1) ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
  statistics->minWaitingMs = times[0];
  statistics->maxWaitingMs = times[n - 1];
  // The fraction is cut off: a sum of 46 over 4 values gives 11.
  statistics->meanWaitingMs = static_cast<int32_t>(sum / n);
  return 0;
}

// Needs an initialised master, whose background noise mode is read further down. An existing slave
// makes the call a successful no-op, so it may be repeated for each stereo codec.
int32_t ACMJbuf::AddSlave(const int* usedCodecs, int16_t numCodecs) {
  ScopedLock lock(jbufLock_);
  if (numSlaves_ != 0) return 0;
  if (InitByIdxSafe(1) < 0) {
    JBUF_TRACE(kTraceError, "AddSlave: AddSlave Failed, Could not Initialize");
    return -1;
  }
  if (AllocatePacketBufferByIdxSafe(usedCodecs, numCodecs, 1) < 0) {
    JBUF_TRACE(kTraceError, "AddSlave: AddSlave Failed, Could not Allocate Packet Buffer");
    return -1;
  }
  std::free(masterSlaveInfo_);
  // Passed to both pulls in RecOut, master first, to carry information from one instance to the
  // other. The size comes from the library because it is not known here, and calloc makes the
  // block start zeroed.
  masterSlaveInfo_ = static_cast<JbufMasterSlaveInfo*>(std::calloc(1, static_cast<size_t>(
                                                                          VoxJbuf_GetMasterSlaveInfoSize())));
  if (masterSlaveInfo_ == nullptr) {
    JBUF_TRACE(kTraceError, "AddSlave: AddSlave Failed, Could not Allocate memory for Master-Slave Info");
    return -1;
  }
  // From here on the loops over 0 to numSlaves_ include the slave. The count is raised only after
  // instance, packet buffer and shared info exist, so those loops do not meet a half-built one.
  numSlaves_ = 1;
  isInitialized_[1] = true;

  if (VoxJbuf_SetExtraDelay(instance_[1], extraDelay_) < 0) {
    LogError("SetExtraDelay", 1);
    JBUF_TRACE(kTraceError, "AddSlave: AddSlave Failed, Could not set delay");
    return -1;
  }
  if (VoxJbuf_SetAVTPlayout(instance_[1], avtPlayout_ ? 1 : 0) < 0) {
    LogError("SetAVTPlayout", 1);
    JBUF_TRACE(kTraceError, "AddSlave: AddSlave Failed, Could not set AVT playout.");
    return -1;
  }
  // The noise mode has no cached copy in this class, so it is fetched from the master, whereas
  // delay, AVT playout and playout mode come from members.
  int bgnMode = 0;
  if (VoxJbuf_GetBGNMode(instance_[0], &bgnMode) < 0) {
    LogError("GetBGNMode", 0);
    JBUF_TRACE(kTraceError, "AAddSlave: AddSlave Failed, Could not Get BGN form Master.");
    return -1;
  }
  if (VoxJbuf_SetBGNMode(instance_[1], bgnMode) < 0) {
    LogError("SetBGNMode", 1);
    JBUF_TRACE(kTraceError, "AddSlave: AddSlave Failed, Could not set BGN mode.");
    return -1;
  }
  if (VoxJbuf_SetPlayoutMode(instance_[1], JbufPlayoutMode(playoutMode_)) < 0) {
    LogError("SetPlayoutMode", 1);
    JBUF_TRACE(kTraceError, "AddSlave: AddSlave Failed, Could not Set Playout Mode.");
    return -1;
  }
  return 0;
}

// Selects the branch RecOut takes. The stereo branch fails unless both instances are initialised,
// so AddSlave should have succeeded before this is set to true.
void ACMJbuf::SetReceivedStereo(bool stereo) {
  ScopedLock lock(jbufLock_);
  receivedStereo_ = stereo;
}

// Frees instance 1, its VAD and the shared info, whether or not a slave was added. Setting the
// count to 0 takes the slave out of the loops and lets AddSlave build a new one.
void ACMJbuf::RemoveSlaves() {
  ScopedLock lock(jbufLock_);
  FreeInstanceSafe(1);
  if (vadInstance_[1] != nullptr) {
    VoxVad_Free(vadInstance_[1]);
    vadInstance_[1] = nullptr;
  }
  std::free(masterSlaveInfo_);
  masterSlaveInfo_ = nullptr;
  numSlaves_ = 0;
}

void ACMJbuf::SetUniqueId(int32_t id) {
  ScopedLock lock(jbufLock_);
  id_ = id;
}

uint8_t ACMJbuf::NumSlaves() {
  ScopedLock lock(jbufLock_);
  return numSlaves_;
}

bool ACMJbuf::IsInitialized(int idx) {
  ScopedLock lock(jbufLock_);
  // The index is tested first, so a value other than 0 or 1 returns false without touching the
  // array.
  return (idx == 0 || idx == 1) && isInitialized_[idx];
}

}  // namespace vox
