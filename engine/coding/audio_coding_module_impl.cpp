// The audio coding module: construction, send configuration, the encode
// path and the receive path.
#include "engine/coding/audio_coding_module_impl.h"

#include <plat/crt.h>
#include <plat/rand.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "engine/coding/acm_generic_codec.h"
#include "engine/rtp/rtp_header.h"
#include "engine/voice/audio_frame.h"
#include "engine/voice/critical_section.h"
#include "engine/voice/fragmentation_header.h"
#include "engine/voice/trace.h"

namespace vox {
namespace {
// Runs a step when the scope it was made in ends, before a lock taken
// earlier in that scope is released.
template <class F>
class AtScopeEnd {
 public:
  // Declare the guard after the ScopedLock it relies on: locals are destroyed in reverse order, so
  // f_ runs on each way out of the scope, early returns included, while the lock is still held.
  explicit AtScopeEnd(F f) : f_(std::move(f)) {}
  ~AtScopeEnd() { f_(); }
  AtScopeEnd(const AtScopeEnd&) = delete;
  AtScopeEnd& operator=(const AtScopeEnd&) = delete;

 private:
  F f_;
};
}  // namespace

#define ACM_TRACE(level, ...) Trace::Write(level, kTraceAudioCoding, id_, __VA_ARGS__)

namespace {

// Process places the kept redundant block at this offset of the outgoing stream, behind the
// largest primary payload, so the two blocks cannot overlap whatever the primary's length.
constexpr uint32_t kRedKeptOffset = kAcmMaxPayloadBytes;  // 7680

// Samples per channel of 10 ms at 48 kHz: the largest block either path holds.
constexpr int kMax10MsSamples = 480;

bool SameName(const char* a, const char* b) { return _stricmp(a, b) == 0; }

const CodecInst& Row(int row) { return ACMCodecDB::Database()[row]; }

}  // namespace

// ---------------------------------------------------------------------------
// Creation and destruction.
// ---------------------------------------------------------------------------
AudioCodingModule* AudioCodingModule::Create(int32_t id) { return new (std::nothrow) AudioCodingModuleImpl(id); }

void AudioCodingModule::Destroy(AudioCodingModule* module) { delete module; }

AudioCodingModuleImpl::AudioCodingModuleImpl(int32_t id)
    : id_(id),
      acmLock_(CriticalSection::Create()),
      callbackLock_(CriticalSection::Create()),
      audioFrame_(new AudioFrame) {
  for (int i = 0; i < kMaxRows; ++i) {
    mirrorIndex_[i] = -1;
    registeredPayloadTypes_[i] = -1;
  }
  std::strncpy(sendCodecInst_.plname, "noCodecRegistered", 31);
  sendCodecInst_.pltype = -1;
  jbuf_.SetUniqueId(id_);

  redBuffer_ = new uint8_t[kAcmMaxPayloadBytes]();
  fragmentation_ = new FragmentationHeader;
  fragmentation_->Resize(2);
  ResetFragmentation();

  // The catalogue is walked from the end so that the first row wins where several share a name and
  // rate: its payload type is written last.
  for (int row = kRows - 1; row >= 0; --row) {
    const CodecInst& c = Row(row);
    if (SameName(c.plname, "RED")) {
      redPayloadType_ = static_cast<uint8_t>(c.pltype);
    } else if (SameName(c.plname, "CN")) {
      switch (c.plfreq) {
        case 8000: cnPayloadType8k_ = static_cast<uint8_t>(c.pltype); break;
        case 16000: cnPayloadType16k_ = static_cast<uint8_t>(c.pltype); break;
        case 32000: cnPayloadType32k_ = static_cast<uint8_t>(c.pltype); break;
        case 48000: cnPayloadType48k_ = static_cast<uint8_t>(c.pltype); break;
        default: break;
      }
    }
  }

  // No lock is needed, since no other thread can have the object yet. A failure is just traced;
  // RegisterReceiveCodec tries again while receiverInitialized_ is false.
  if (InitializeReceiverSafe() < 0) ACM_TRACE(kTraceError, "Cannot initialize reciever");
  ACM_TRACE(kTraceMemory, "Created");
}

AudioCodingModuleImpl::~AudioCodingModuleImpl() {
  {
    ScopedLock lock(acmLock_);
    currentSendCodecIndex_ = -1;
    // Rows that share a mirror, and a slave that shares its master's object,
    // point to one wrapper: each object is deleted once.
    for (int i = 0; i < kMaxRows; ++i) {
      ACMGenericCodec* w = codecs_[i];
      if (w == nullptr) continue;
      for (int j = 0; j < kMaxRows; ++j) {
        // Clearing each alias in both tables before the delete leaves the slave pass below with
        // the objects that slaveCodecs_ alone owns.
        if (codecs_[j] == w) codecs_[j] = nullptr;
        if (slaveCodecs_[j] == w) slaveCodecs_[j] = nullptr;
      }
      delete w;
    }
    for (int i = 0; i < kMaxRows; ++i) {
      ACMGenericCodec* w = slaveCodecs_[i];
      if (w == nullptr) continue;
      for (int j = 0; j < kMaxRows; ++j)
        if (slaveCodecs_[j] == w) slaveCodecs_[j] = nullptr;
      delete w;
    }
    delete dummyRtpHeader_;
    dummyRtpHeader_ = nullptr;
    delete[] redBuffer_;
    redBuffer_ = nullptr;
    delete fragmentation_;
    fragmentation_ = nullptr;
  }
  delete acmLock_;
  delete callbackLock_;
  ACM_TRACE(kTraceMemory, "Destroyed");
  delete audioFrame_;
}

int32_t AudioCodingModuleImpl::ChangeUniqueId(int32_t id) {
  {
    ScopedLock lock(acmLock_);
    id_ = id;
    for (ACMGenericCodec* w : codecs_)
      if (w != nullptr) w->SetUniqueId(static_cast<uint32_t>(id));
  }
  jbuf_.SetUniqueId(id);
  return 0;
}

// The range check comes before the lookup, so a spare row from kRows up, which has no catalogue
// entry, gives false instead of reading past the table.
bool AudioCodingModuleImpl::IsRow(int16_t row, const char* name) {
  return row >= 0 && row < kRows && SameName(Row(row).plname, name);
}

// Call with acmLock_ held: true means that codecs_[currentSendCodecIndex_] can be dereferenced,
// and that holds just as long as the lock does.
bool AudioCodingModuleImpl::HaveValidEncoder(const char* caller) const {
  if (!sendCodecRegistered_ || currentSendCodecIndex_ < 0 || currentSendCodecIndex_ >= kRows) {
    ACM_TRACE(kTraceError, "%s failed: No send codec is registered.", caller);
    return false;
  }
  if (codecs_[currentSendCodecIndex_] == nullptr) {
    ACM_TRACE(kTraceError, "%s failed: Send codec is NULL pointer.", caller);
    return false;
  }
  return true;
}

// Each wrapper gets the jitter buffer's decode lock here, because a codec holds it shared while
// encoding and RecOut holds it exclusive while decoding. A wrapper made by another route would
// lack that exclusion.
ACMGenericCodec* AudioCodingModuleImpl::CreateCodec(const CodecInst& codec) {
  ACMGenericCodec* w = ACMCodecDB::CreateCodecInstance(codec);
  if (w == nullptr) {
    ACM_TRACE(kTraceError, "ACMCodecDB::CreateCodecInstance() failed in CreateCodec()");
    return nullptr;
  }
  w->SetUniqueId(static_cast<uint32_t>(id_));
  w->SetJbufDecodeLock(&jbuf_.DecodeLock());
  return w;
}

// Empties the kept block by zeroing both lengths and restores the fixed offsets. timeDiffs[1] and
// payloadTypes[1] are left alone, since Process writes both before it sends a redundant block.
void AudioCodingModuleImpl::ResetFragmentation() {
  std::memset(redBuffer_, 0, kAcmMaxPayloadBytes);
  fragmentation_->offsets[0] = 0;
  fragmentation_->offsets[1] = kRedKeptOffset;
  fragmentation_->lengths[0] = 0;
  fragmentation_->lengths[1] = 0;
  fragmentation_->timeDiffs[0] = 0;
  fragmentation_->payloadTypes[0] = 0;
}

// ---------------------------------------------------------------------------
// Send configuration.
// ---------------------------------------------------------------------------
int32_t AudioCodingModuleImpl::InitializeSender() {
  // The FEC switch, the VAD settings and the RED and CN payload types survive; the codec choice,
  // the encoders and the RED history do not. Encoding is refused until RegisterSendCodec succeeds
  // again.
  ScopedLock lock(acmLock_);
  const AtScopeEnd publish([this] { PublishSendFormatSafe(); });
  sendCodecRegistered_ = false;
  currentSendCodecIndex_ = -1;
  sendCodecInst_.plname[0] = '\0';
  for (ACMGenericCodec* w : codecs_)
    if (w != nullptr) w->ReleaseEncoder();
  isFirstRed_ = true;
  if (fecEnabled_) ResetFragmentation();
  return 0;
}

int32_t AudioCodingModuleImpl::ResetEncoder() {
  ScopedLock lock(acmLock_);
  if (!HaveValidEncoder("ResetEncoder")) return -1;
  return codecs_[currentSendCodecIndex_]->ResetEncoder();
}

// RED and CN just store a payload type, the codec already in use is adjusted in place, and a
// different codec gets an initialised encoder before it replaces the current one. A rejected call
// leaves sendCodecRegistered_ as it was.
int32_t AudioCodingModuleImpl::RegisterSendCodec(const CodecInst& codec) {
  if (codec.channels != 1 && codec.channels != 2) {
    ACM_TRACE(kTraceError,
              "Registering Send codec failed due to wrong number of channels, %d. Only mono codecs are supported, "
              "i.e. channels=1.",
              codec.channels);
    return -1;
  }
  char message[500];
  int mirror = -1;
  // The lookup yields two rows: index for the requested codec and mirror for the row that owns its
  // wrapper. They are equal when the codec has a wrapper of its own.
  const int index = ACMCodecDB::CodecNumber(codec, &mirror, message, sizeof(message));
  ScopedLock lock(acmLock_);
  // A mirror row takes its master's codec object, which can answer for a
  // received payload type as well.
  const AtScopeEnd publish([this] {
    PublishSendFormatSafe();
    PublishReceiveFrequencySafe();
  });
  if (index < 0) {
    if (!sendCodecRegistered_) currentSendCodecIndex_ = -1;
    ACM_TRACE(kTraceError, "%s", message);
    return -1;
  }
  if (SameName(codec.plname, "telephone-event")) {
    ACM_TRACE(kTraceError, "telephone-event cannot be registered as send codec");
    return -1;
  }
  if (SameName(codec.plname, "RED")) {
    if (!ACMCodecDB::ValidPayloadType(codec.pltype)) {
      ACM_TRACE(kTraceError, "Invalid payload-type %d for %s.", codec.pltype, codec.plname);
      return -1;
    }
    redPayloadType_ = static_cast<uint8_t>(codec.pltype);
    return 0;
  }
  if (SameName(codec.plname, "CN")) {
    switch (codec.plfreq) {
      case 8000: cnPayloadType8k_ = static_cast<uint8_t>(codec.pltype); return 0;
      case 16000: cnPayloadType16k_ = static_cast<uint8_t>(codec.pltype); return 0;
      case 32000: cnPayloadType32k_ = static_cast<uint8_t>(codec.pltype); return 0;
      case 48000: cnPayloadType48k_ = static_cast<uint8_t>(codec.pltype); return 0;
      default:
        ACM_TRACE(kTraceError, "RegisterSendCodec() failed, invalid frequency for CNG registration");
        return -1;
    }
  }
  if (!ACMCodecDB::ValidPayloadType(codec.pltype)) {
    ACM_TRACE(kTraceError, "Invalid payload-type %d for %s.", codec.pltype, codec.plname);
    return -1;
  }
  if (codec.channels > ACMCodecDB::Settings()[index].maxChannels) {
    ACM_TRACE(kTraceError, "%d number of channels not supportedn for %s.", codec.channels, codec.plname);
    return -1;
  }
  // Stereo excludes VAD and DTX: they are switched off here, and SetVAD refuses to enable them
  // while stereoSend_ is true. Going back to mono does not switch them on again.
  if (codec.channels == 2) {
    stereoSend_ = true;
    if (vadEnabled_ || dtxEnabled_)
      ACM_TRACE(kTraceWarning, "VAD/DTX is turned off, not supported when sending stereo.");
    vadEnabled_ = false;
    dtxEnabled_ = false;
  } else {
    stereoSend_ = false;
  }

  // The same codec again: new packet size, rate or payload type.
  if (sendCodecRegistered_ &&
      (index == currentSendCodecIndex_ || mirror == ACMCodecDB::MirrorID(currentSendCodecIndex_))) {
    // Two rows with one mirror count as the same codec. The new row is pointed at the shared
    // wrapper, while currentSendCodecIndex_ keeps its old row, which leads to the same object.
    if (index != mirror) {
      codecs_[index] = codecs_[mirror];
      mirrorIndex_[index] = static_cast<int16_t>(mirror);
    }
    if (!ACMCodecDB::ValidPayloadType(codec.pltype)) {
      ACM_TRACE(kTraceError, "Out of range payload type");
      return -1;
    }
    // A new sampling rate or packet size re-initialises the encoder with force set, a new channel
    // count alone does so without it, and a new bit rate or payload type needs no InitEncoder
    // call.
    bool force = false;
    if (sendCodecInst_.plfreq != codec.plfreq) {
      force = true;
      // The kept redundant block was encoded at the old sampling rate and must not travel with a
      // payload of the new one.
      isFirstRed_ = true;
    }
    if (sendCodecInst_.pacsize != codec.pacsize) force = true;
    if (force || sendCodecInst_.channels != codec.channels) {
      CodecParams p{codec, dtxEnabled_, vadEnabled_, vadMode_};
      if (codecs_[currentSendCodecIndex_]->InitEncoder(&p, force) < 0) {
        ACM_TRACE(kTraceError, "Could not change the codec packet-size.");
        return -1;
      }
      sendCodecInst_.plfreq = codec.plfreq;
      sendCodecInst_.pacsize = codec.pacsize;
      sendCodecInst_.channels = codec.channels;
    }
    sendCodecInst_.pltype = codec.pltype;
    if (sendCodecInst_.rate != codec.rate) {
      if (codecs_[index]->SetBitRate(codec.rate) < 0) {
        ACM_TRACE(kTraceError, "Could not change the codec rate.");
        return -1;
      }
      sendCodecInst_.rate = codec.rate;
    }
    previousPayloadType_ = static_cast<uint8_t>(sendCodecInst_.pltype);
    return 0;
  }

  // A different codec, or the first.
  if (codecs_[mirror] == nullptr) {
    // The wrapper may exist already because the receive side made it: codecs_ serves both
    // directions, so one object can hold the encoder and the master's decoder.
    codecs_[mirror] = CreateCodec(codec);
    if (codecs_[mirror] == nullptr) {
      ACM_TRACE(kTraceError, "Cannot Create the codec");
      return -1;
    }
    mirrorIndex_[mirror] = static_cast<int16_t>(mirror);
  }
  if (index != mirror) {
    codecs_[index] = codecs_[mirror];
    mirrorIndex_[index] = static_cast<int16_t>(mirror);
  }
  CodecParams p{codec, dtxEnabled_, vadEnabled_, vadMode_};
  const int16_t status = codecs_[index]->InitEncoder(&p, false);
  // A status of 1 reports that VAD is on in the encoder, so the module's flag has to follow.
  if (status == 1) vadEnabled_ = true;
  // currentSendCodecIndex_ and sendCodecInst_ have not been touched yet, so a failed start leaves
  // the earlier codec in use.
  if (status < 0) {
    if (sendCodecRegistered_) {
      ACM_TRACE(kTraceError,
                "Cannot Initialize the encoder, continue encoding with the previously registered codec");
    } else {
      currentSendCodecIndex_ = -1;
      ACM_TRACE(kTraceError, "Cannot Initialize the encoder No Encoder is registered");
    }
    return -1;
  }
  if (sendCodecRegistered_) {
    // The block kept for RED came from the previous codec; the next speech payload starts a new
    // pair.
    isFirstRed_ = true;
    if (codecs_[index]->SetVAD(dtxEnabled_, vadEnabled_, vadMode_) < 0) {
      vadEnabled_ = false;
      dtxEnabled_ = false;
    }
  }
  currentSendCodecIndex_ = index;
  sendCodecRegistered_ = true;
  sendCodecInst_ = codec;
  previousPayloadType_ = static_cast<uint8_t>(sendCodecInst_.pltype);
  return 0;
}

int32_t AudioCodingModuleImpl::SendCodec(CodecInst& codec) {
  ACM_TRACE(kTraceStream, "SendCodec()");
  ScopedLock lock(acmLock_);
  if (!sendCodecRegistered_ || currentSendCodecIndex_ < 0 || codecs_[currentSendCodecIndex_] == nullptr) {
    ACM_TRACE(kTraceStream, "SendCodec Failed, no codec is registered");
    return -1;
  }
  CodecParams p{};
  codecs_[currentSendCodecIndex_]->EncoderParams(&p);
  codec = p.codecInst;
  // Registering the same codec under a new payload type updates sendCodecInst_ without an
  // InitEncoder call, so the number is taken from there and not from the encoder.
  codec.pltype = sendCodecInst_.pltype;
  return 0;
}

int32_t AudioCodingModuleImpl::SendFormat(int32_t& frequencyHz, int32_t& channels) {
  // The frequency is loaded first and the channel count second, the reverse of the order in
  // PublishSendFormatSafe. A positive frequency therefore comes with a channel count at least as
  // recent; zero means no usable send codec.
  const int32_t hz = sendFrequency_.load(std::memory_order_acquire);
  if (hz <= 0) return -1;
  frequencyHz = hz;
  channels = sendChannels_.load(std::memory_order_acquire);
  return 0;
}

// Call with acmLock_ held after a change of the send codec. The channel count goes first, and the
// release store of the frequency makes it visible to a reader that acquires that frequency.
void AudioCodingModuleImpl::PublishSendFormatSafe() {
  const bool have = sendCodecRegistered_ && currentSendCodecIndex_ >= 0 && codecs_[currentSendCodecIndex_] != nullptr;
  sendChannels_.store(have ? sendCodecInst_.channels : 0, std::memory_order_release);
  sendFrequency_.store(have ? sendCodecInst_.plfreq : 0, std::memory_order_release);
}

int32_t AudioCodingModuleImpl::SendFrequency() {
  ACM_TRACE(kTraceStream, "SendFrequency()");
  ScopedLock lock(acmLock_);
  if (!sendCodecRegistered_ || currentSendCodecIndex_ < 0 || codecs_[currentSendCodecIndex_] == nullptr) {
    ACM_TRACE(kTraceStream, "SendFrequency Failed, no codec is registered");
    return -1;
  }
  return sendCodecInst_.plfreq;
}

int32_t AudioCodingModuleImpl::SendBitrate() {
  ScopedLock lock(acmLock_);
  if (!sendCodecRegistered_ || currentSendCodecIndex_ < 0 || codecs_[currentSendCodecIndex_] == nullptr) {
    ACM_TRACE(kTraceStream, "SendBitrate Failed, no codec is registered");
    return -1;
  }
  CodecParams p{};
  codecs_[currentSendCodecIndex_]->EncoderParams(&p);
  return p.codecInst.rate;
}

int32_t AudioCodingModuleImpl::SetReceivedEstimatedBandwidth(int32_t bps) {
  // The wrapper's own lock guards the estimate; acmLock_ is not taken.
  ACMGenericCodec* w = nullptr;
  {
    // The lock covers picking the pointer and is released before the estimate is applied. Wrappers
    // are deleted in the destructor alone, so the pointer stays valid while the module lives.
    ScopedLock lock(acmLock_);
    if (sendCodecRegistered_ && currentSendCodecIndex_ >= 0 && currentSendCodecIndex_ < kRows)
      w = codecs_[currentSendCodecIndex_];
  }
  return w == nullptr ? -1 : w->ApplyBandwidthEstimate(bps);
}

int32_t AudioCodingModuleImpl::RegisterTransportCallback(AudioPacketizationCallback* callback) {
  // Process holds callbackLock_ during SendData, so when another thread's call here returns, the
  // previous callback is no longer running and its owner may delete it. Null stops delivery while
  // encoding goes on.
  ScopedLock lock(callbackLock_);
  packetizationCallback_ = callback;
  return 0;
}

int32_t AudioCodingModuleImpl::RegisterVADCallback(VadCallback* callback) {
  ACM_TRACE(kTraceDebug, "RegisterVADCallback()");
  ScopedLock lock(callbackLock_);
  vadCallback_ = callback;
  return 0;
}

int32_t AudioCodingModuleImpl::SetFECStatus(bool enable) {
  ScopedLock lock(acmLock_);
  // The buffer is cleared just on a real change, but isFirstRed_ is set on each call, so even a
  // repeated enable makes the next speech payload start a new pair.
  if (enable != fecEnabled_) {
    ResetFragmentation();
    fecEnabled_ = enable;
  }
  isFirstRed_ = true;
  return 0;
}

bool AudioCodingModuleImpl::FECStatus() {
  ScopedLock lock(acmLock_);
  return fecEnabled_;
}

int32_t AudioCodingModuleImpl::SetVAD(bool enableDtx, bool enableVad, int mode) {
  ScopedLock lock(acmLock_);
  if (mode < 0 || mode > 3) {
    ACM_TRACE(kTraceError, "Invalid VAD Mode %d, no change is made to VAD/DTX status", mode);
    return -1;
  }
  if ((enableDtx || enableVad) && stereoSend_) {
    ACM_TRACE(kTraceError, "VAD/DTX not supported for stereo sending");
    return -1;
  }
  if (HaveValidEncoder("SetVAD")) {
    // A result of 1 means VAD is on whatever enableVad said, a negative one switches both VAD and
    // DTX off, and other values fall through to store the request as given.
    const int16_t status = codecs_[currentSendCodecIndex_]->SetVAD(enableDtx, enableVad, mode);
    if (status == 1) {
      vadEnabled_ = true;
      dtxEnabled_ = enableDtx;
      vadMode_ = mode;
      return 0;
    }
    if (status < 0) {
      ACM_TRACE(kTraceError, "SetVAD failed");
      vadEnabled_ = false;
      dtxEnabled_ = false;
      return -1;
    }
  }
  // Kept for the next send codec as well.
  vadEnabled_ = enableVad;
  dtxEnabled_ = enableDtx;
  vadMode_ = mode;
  return 0;
}

int32_t AudioCodingModuleImpl::VAD(bool& dtxEnabled, bool& vadEnabled, int& mode) {
  ScopedLock lock(acmLock_);
  dtxEnabled = dtxEnabled_;
  vadEnabled = vadEnabled_;
  mode = vadMode_;
  return 0;
}

int32_t AudioCodingModuleImpl::ReplaceInternalDTXWithVox(bool replace) {
  ScopedLock lock(acmLock_);
  if (!HaveValidEncoder("ReplaceInternalDTXWithVox")) {
    ACM_TRACE(kTraceError, "Cannot replace codec internal DTX when no send codec is registered.");
    return -1;
  }
  const int16_t status = codecs_[currentSendCodecIndex_]->ReplaceInternalDtx(replace);
  if (status == 1) vadEnabled_ = true;
  if (status < 0) {
    ACM_TRACE(kTraceError, "Failed to set ReplaceInternalDTXWithVox(%d)", replace ? 1 : 0);
    return status;
  }
  return 0;
}

int32_t AudioCodingModuleImpl::IsInternalDTXReplacedWithVox(bool& replaced) {
  ScopedLock lock(acmLock_);
  if (!HaveValidEncoder("IsInternalDTXReplacedWithVox")) return -1;
  return codecs_[currentSendCodecIndex_]->InternalDtxReplaced(&replaced) < 0 ? -1 : 0;
}

int32_t AudioCodingModuleImpl::SetISACMaxRate(int rateBps) {
  ScopedLock lock(acmLock_);
  if (!HaveValidEncoder("SetISACMaxRate")) return -1;
  return codecs_[currentSendCodecIndex_]->SetISACMaxRate(static_cast<uint32_t>(rateBps));
}

int32_t AudioCodingModuleImpl::SetISACMaxPayloadSize(int bytes) {
  ScopedLock lock(acmLock_);
  if (!HaveValidEncoder("SetISACMaxPayloadSize")) return -1;
  return codecs_[currentSendCodecIndex_]->SetISACMaxPayloadSize(static_cast<uint16_t>(bytes));
}

int32_t AudioCodingModuleImpl::ConfigISACBandwidthEstimator(uint8_t frameSizeMs, uint16_t rateBps,
                                                            bool enforceFrameSize) {
  ScopedLock lock(acmLock_);
  if (!HaveValidEncoder("ConfigISACBandwidthEstimator")) return -1;
  return codecs_[currentSendCodecIndex_]->ConfigISACBandwidthEstimator(frameSizeMs, rateBps, enforceFrameSize);
}

int32_t AudioCodingModuleImpl::RegisterToneDetectionCallback(void* /*callback*/, void* /*context*/) { return -1; }

// ---------------------------------------------------------------------------
// Encode path.
// ---------------------------------------------------------------------------
int32_t AudioCodingModuleImpl::TimeUntilNextProcess() {
  // Turns the missing samples into milliseconds, rounding down: 160 missing at 16000 Hz gives 160
  // / 16 = 10 ms. A rate under 1000 Hz would make the divisor zero and gives -1 instead.
  ScopedLock lock(acmLock_);
  if (!HaveValidEncoder("TimeUntilNextProcess")) return -1;
  const int32_t perMs = sendCodecInst_.plfreq / 1000;
  if (perMs <= 0) return -1;
  return codecs_[currentSendCodecIndex_]->SamplesMissing() / perMs;
}

// Matches the frame's channel count and rate to the send codec and hands the block to the wrapper
// for a later Process call to encode. acmLock_ is held throughout, so the codec cannot change
// between the checks and the hand-over.
int32_t AudioCodingModuleImpl::Add10MsData(const AudioFrame& frame) {
  ScopedLock lock(acmLock_);
  if (!HaveValidEncoder("Add10MsData")) return -1;
  if (frame.samplesPerChannel == 0) {
    ACM_TRACE(kTraceError, "Cannot Add 10 ms audio, payload length is zero");
    return -1;
  }
  const int32_t rate = frame.sampleRateHz;
  if (rate != 8000 && rate != 16000 && rate != 32000 && rate != 48000) {
    ACM_TRACE(kTraceError, "Cannot Add 10 ms audio, input frequency not valid");
    return -1;
  }
  // Together with the list of rates this bounds n at 480, which keeps the stack buffers of 960
  // samples large enough for two channels.
  if (frame.samplesPerChannel != rate / 100) {
    ACM_TRACE(kTraceError, "Cannot Add 10 ms audio, input frequency and length doesn't match");
    return -1;
  }
  if (frame.numChannels != 1 && frame.numChannels != 2) {
    ACM_TRACE(kTraceError, "Cannot Add 10 ms audio, invalid number of channels");
    return -1;
  }
  const int n = frame.samplesPerChannel;
  const int outChannels = sendCodecInst_.channels;
  int16_t buffer[2 * kMax10MsSamples];
  if (frame.numChannels == outChannels) {
    std::memcpy(buffer, frame.data, sizeof(int16_t) * static_cast<size_t>(n * outChannels));
  } else if (frame.numChannels == 1) {
    for (int i = 0; i < n; ++i) buffer[2 * i] = buffer[2 * i + 1] = frame.data[i];
  } else {
    // Stereo input for a mono codec: the pair is summed in 32 bits, so full-scale samples cannot
    // overflow, and then halved; 100 and 103 give 203 >> 1 = 101.
    for (int i = 0; i < n; ++i)
      buffer[i] = static_cast<int16_t>((static_cast<int32_t>(frame.data[2 * i]) + frame.data[2 * i + 1]) >> 1);
  }

  uint32_t codecTimestamp = frame.timestamp;
  const int16_t* samples = buffer;
  int16_t samplesPerChannel = static_cast<int16_t>(n);
  int16_t resampled[2 * kMax10MsSamples];
  if (rate != sendCodecInst_.plfreq) {
    // The codec's timestamps must run at its own rate, so the step since the last frame is scaled
    // and added to the last output: from 8000 to 16000 Hz a step of 80 becomes 160. The unsigned
    // difference stays right when the input timestamp wraps.
    const uint32_t d = frame.timestamp - lastInTimestamp_;
    const double scaled = static_cast<double>(d) * (static_cast<double>(sendCodecInst_.plfreq) / rate);
    codecTimestamp = lastOutTimestamp_ + static_cast<uint32_t>(scaled);
    const int16_t got = inputResampler_.Resample10Msec(buffer, rate, resampled, sendCodecInst_.plfreq,
                                                       static_cast<uint8_t>(outChannels));
    if (got < 0) {
      ACM_TRACE(kTraceError, "Cannot add 10 ms audio, resmapling failed");
      return -1;
    }
    samples = resampled;
    samplesPerChannel = got;
  }
  const int32_t result = codecs_[currentSendCodecIndex_]->Add10MsData(
      codecTimestamp, samples, static_cast<uint16_t>(samplesPerChannel), static_cast<uint8_t>(outChannels));
  // Both are saved even when the rates match, so that a later change of rate continues from the
  // last timestamp given to the encoder.
  lastInTimestamp_ = frame.timestamp;
  lastOutTimestamp_ = codecTimestamp;
  return result;
}

// Encodes under acmLock_, then calls out with just callbackLock_ held, so a slow callback does not
// hold up threads that need acmLock_. The payload stays intact meanwhile because stream is on this
// call's stack. Returns the payload length, 0 when there is nothing to send, or -1.
int32_t AudioCodingModuleImpl::Process() {
  uint8_t stream[kStreamBytes];
  int16_t lengthBytes = 0;
  uint32_t timestamp = 0;
  ACMEncodingType encodingType = kNoEncoding;
  int32_t frameType = 0;
  uint8_t payloadType = 0;
  int32_t length = 0;
  int16_t redLength = 0;
  bool sendNow = true;
  bool red = false;
  {
    ScopedLock lock(acmLock_);
    if (!HaveValidEncoder("Process")) return -1;
    ACMGenericCodec* codec = codecs_[currentSendCodecIndex_];
    if (codec->Encode(stream, &lengthBytes, &timestamp, &encodingType) < 0) {
      ACM_TRACE(kTraceError, "Process(): Encoding Failed");
      return -1;
    }
    // The encoder had no output; leaving here keeps the RED history and the previous payload type
    // unchanged.
    if (lengthBytes == 0) return 0;
    length = lengthBytes;
    switch (encodingType) {
      case kNoEncoding:
        frameType = 0;
        payloadType = previousPayloadType_;
        length = 0;
        break;
      case kActiveNormalEncoded:
      case kPassiveNormalEncoded:
        frameType = 1;
        payloadType = static_cast<uint8_t>(sendCodecInst_.pltype);
        break;
      case kPassiveDTXNB:
        frameType = 2;
        payloadType = cnPayloadType8k_;
        // Comfort noise breaks the run of speech: the block kept before it must not be paired with
        // the speech after the pause.
        isFirstRed_ = true;
        break;
      case kPassiveDTXWB:
        frameType = 2;
        payloadType = cnPayloadType16k_;
        isFirstRed_ = true;
        break;
      case kPassiveDTXSWB:
        frameType = 2;
        payloadType = cnPayloadType32k_;
        isFirstRed_ = true;
        break;
      case kPassiveDTXFB:
        frameType = 2;
        payloadType = cnPayloadType48k_;
        isFirstRed_ = true;
        break;
    }
    // Taken before RED is applied, so it holds the number of the codec or of comfort noise, and a
    // later empty frame does not go out under the RED type.
    previousPayloadType_ = payloadType;

    if (fecEnabled_ && (encodingType == kActiveNormalEncoded || encodingType == kPassiveNormalEncoded)) {
      red = true;
      // RED sends each speech payload together with the one before it. The first after a restart
      // has no predecessor, so it is kept back and goes out as the redundant block of the next
      // packet. The callbacks are not called this time, though a positive length is returned.
      sendNow = false;
      if (!isFirstRed_) {
        // The kept block goes behind the primary with the length stored by the previous call.
        // payloadTypes[0] still describes the previous payload here and has to be moved before it
        // is overwritten below.
        std::memcpy(stream + fragmentation_->offsets[1], redBuffer_, fragmentation_->lengths[1]);
        fragmentation_->payloadTypes[1] = fragmentation_->payloadTypes[0];
        // The distance between the two blocks in timestamp units, for example 320 for 20 ms at
        // 16000 Hz.
        fragmentation_->timeDiffs[1] = static_cast<uint16_t>(timestamp - lastFecTimestamp_);
        sendNow = true;
      }
      fragmentation_->lengths[0] = static_cast<uint32_t>(length);
      fragmentation_->payloadTypes[0] = payloadType;
      redLength = static_cast<int16_t>(length);
      lastFecTimestamp_ = timestamp;
      // The total counts both blocks but not the gap between them in stream. Blocks of 60 and 50
      // bytes give 110, yet the second starts at 7680, so the callback must go by the offsets in
      // the fragmentation header.
      length = static_cast<int32_t>(fragmentation_->lengths[0] + fragmentation_->lengths[1]);
      // Prepares the block for the next packet: the codec may supply its own redundant version,
      // and otherwise the primary is copied. redBuffer_ can be overwritten now, since any old
      // block to be sent is already in stream.
      if (codec->RedundantPayload(redBuffer_, &redLength) < 0) {
        redLength = static_cast<int16_t>(fragmentation_->lengths[0]);
        std::memcpy(redBuffer_, stream, static_cast<size_t>(redLength));
      }
      payloadType = redPayloadType_;
      isFirstRed_ = false;
    }
  }

  if (sendNow) {
    ScopedLock lock(callbackLock_);
    if (packetizationCallback_ != nullptr)
      packetizationCallback_->SendData(frameType, payloadType, timestamp, stream, static_cast<uint16_t>(length),
                                       red ? fragmentation_ : nullptr);
    if (vadCallback_ != nullptr) vadCallback_->InFrameType(static_cast<int16_t>(encodingType));
  }
  if (red) {
    ScopedLock lock(acmLock_);
    // Stored after the send because SendData reads lengths[1] for the old block, the one in this
    // packet. Set earlier, it would give that block the size of the next one.
    fragmentation_->lengths[1] = static_cast<uint32_t>(redLength);
  }
  return length;
}

// ---------------------------------------------------------------------------
// Receive registration.
// ---------------------------------------------------------------------------
int32_t AudioCodingModuleImpl::InitializeReceiver() {
  ScopedLock lock(acmLock_);
  const AtScopeEnd publish([this] { PublishReceiveFrequencySafe(); });
  return InitializeReceiverSafe();
}

// Brings the receiver to its base state: an initialised jitter buffer with packet memory, and RED
// and comfort noise registered on the master under their catalogue payload types. A repeated call
// first unregisters the rows, which also takes down a slave.
int32_t AudioCodingModuleImpl::InitializeReceiverSafe() {
  if (receiverInitialized_) {
    for (int16_t row = 0; row < kRows; ++row) {
      if (UnregisterReceiveCodecSafe(row) < 0) {
        ACM_TRACE(kTraceError, "InitializeReceiver() failed, Could not unregister codec");
        return -1;
      }
    }
  }
  if (jbuf_.Init() < 0) {
    ACM_TRACE(kTraceError, "InitializeReceiver() failed, Could not initialize Jbuf");
    return -1;
  }
  jbuf_.SetUniqueId(id_);
  if (jbuf_.AllocatePacketBuffer(ACMCodecDB::JbufDecoders(), kRows) < 0) {
    ACM_TRACE(kTraceError, "Jbuf cannot allocatePacket Buffer");
    return -1;
  }
  for (int16_t row = 0; row < kRows; ++row) {
    if (!IsRow(row, "RED") && !IsRow(row, "CN")) continue;
    if (RegisterReceiveCodecMSSafe(Row(row), row, row, kMaster) < 0) {
      ACM_TRACE(kTraceError, "Cannot register master codec.");
      return -1;
    }
    registeredPayloadTypes_[row] = static_cast<int16_t>(Row(row).pltype);
    if (IsRow(row, "RED")) receiveRedPayloadType_ = static_cast<uint8_t>(Row(row).pltype);
  }
  receiverInitialized_ = true;
  return 0;
}

// Puts one row into the master's or the slave's table, makes sure its decoder is initialised and
// adds it to the jitter buffer. Call with acmLock_ held, and for the master before the slave,
// since the master's wrapper is asked whether one decoder serves both sides.
int32_t AudioCodingModuleImpl::RegisterReceiveCodecMSSafe(const CodecInst& codec, int16_t index, int16_t mirror,
                                                          int jitterBuffer) {
  if (jitterBuffer != kMaster && jitterBuffer != kSlave) {
    ACM_TRACE(kTraceError, "RegisterReceiveCodecMSSafe failed, jitter_buffer is neither master or slave ");
    return -1;
  }
  ACMGenericCodec** table = jitterBuffer == kMaster ? codecs_ : slaveCodecs_;
  // Such a codec uses the master's wrapper for the slave too, so no second one is created; this is
  // why the destructor clears aliases in both tables.
  if (jitterBuffer == kSlave && codecs_[index] != nullptr && codecs_[index]->SharesStereoDecoder())
    table[mirror] = codecs_[mirror];
  if (table[mirror] == nullptr) {
    table[mirror] = CreateCodec(codec);
    if (table[mirror] == nullptr) {
      ACM_TRACE(kTraceError, "Cannot create codec to register as receive codec");
      return -1;
    }
    mirrorIndex_[mirror] = mirror;
  }
  if (index != mirror) {
    table[index] = table[mirror];
    mirrorIndex_[index] = mirror;
  }
  ACMGenericCodec* w = table[index];
  w->SetIsMaster(jitterBuffer == kMaster);
  CodecParams p{codec, false, false, 0};
  int32_t status = 0;
  // A wrapper shared by several rows can have a running decoder already. It is then not
  // initialised again, so its state survives the adding of a further row.
  if (w->DecoderInitialized()) {
    if (index != mirror) w->SaveDecoderParam(&p);
  } else {
    status = w->InitDecoder(&p, true);
    if (status < 0) {
      ACM_TRACE(kTraceError, "could not initialize the receive codec, codec not registered");
      return -1;
    }
  }
  if (w->RegisterInJbuf(&jbuf_, codec) < 0) {
    ACM_TRACE(kTraceError, "Receive codec could not be registered in Jbuf");
    return -1;
  }
  w->SaveDecoderParam(&p);
  return status;
}

// Adds or replaces the codec of one catalogue row: an earlier registration is removed, the master
// is set up, and a stereo codec gets a slave as well. The payload type is recorded last, after the
// steps that can fail.
int32_t AudioCodingModuleImpl::RegisterReceiveCodec(const CodecInst& codec) {
  if (codec.channels > 2) {
    ACM_TRACE(kTraceError, "More than 2 audio channel is not supported.");
    return -1;
  }
  int mirrorId = -1;
  const int found = ACMCodecDB::ReceiverCodecNumber(codec, &mirrorId);
  if (found < 0 || found >= kRows) {
    ACM_TRACE(kTraceError, "Wrong codec params to be registered as receive codec");
    return -1;
  }
  const int16_t index = static_cast<int16_t>(found);
  const int16_t mirror = static_cast<int16_t>(mirrorId);
  if (!ACMCodecDB::ValidPayloadType(codec.pltype)) {
    ACM_TRACE(kTraceError, "Invalid payload-type %d for %s.", codec.pltype, codec.plname);
    return -1;
  }
  ScopedLock lock(acmLock_);
  const AtScopeEnd publish([this] { PublishReceiveFrequencySafe(); });
  if (!receiverInitialized_ && InitializeReceiverSafe() < 0) {
    ACM_TRACE(kTraceError, "Cannot initialize reciver, so failed registering a codec.");
    return -1;
  }
  const bool isCn = IsRow(index, "CN");
  const bool isRed = IsRow(index, "RED");
  // Unregistering one comfort-noise row clears them all, so a repeat with the same payload type
  // returns before it can disturb the other rates.
  if (isCn && registeredPayloadTypes_[index] == codec.pltype) return 0;
  const bool wasStereo = stereoReceive_[index];
  const bool wasRegistered = registeredPayloadTypes_[index] >= 0;
  if ((wasRegistered && UnregisterReceiveCodecSafe(index) < 0) ||
      RegisterReceiveCodecMSSafe(codec, index, mirror, kMaster) < 0) {
    ACM_TRACE(kTraceError, "Cannot register master codec.");
    return -1;
  }
  // stereoReceiveRegistered_ is read after the unregistering, which may have just removed the last
  // stereo codec and the slave with it; the flag is then false and a new slave is added below.
  if (codec.channels == 2 || (stereoReceiveRegistered_ && (isCn || isRed))) {
    if (!stereoReceiveRegistered_) {
      if (jbuf_.AddSlave(ACMCodecDB::JbufDecoders(), kRows) < 0) {
        ACM_TRACE(kTraceError, "Cannot add slave jitter buffer to Jbuf.");
        return -1;
      }
      for (int16_t row = 0; row < kRows; ++row) {
        // The new slave needs the master's RED and comfort noise too, under the payload types now
        // in use and not the catalogue's.
        if (registeredPayloadTypes_[row] < 0 || (!IsRow(row, "RED") && !IsRow(row, "CN"))) continue;
        stereoReceive_[row] = true;
        CodecInst c = Row(row);
        c.pltype = registeredPayloadTypes_[row];
        if (RegisterReceiveCodecMSSafe(c, row, row, kSlave) < 0) {
          ACM_TRACE(kTraceError, "Cannot register slave codec.");
          return -1;
        }
      }
    }
    if (RegisterReceiveCodecMSSafe(codec, index, mirror, kSlave) < 0) {
      ACM_TRACE(kTraceError, "Cannot register slave codec.");
      return -1;
    }
    // The row went from mono to stereo under the payload type now arriving. 255 lies outside RTP's
    // 7-bit range, so the next packet looks like a new type and IncomingPacket runs
    // SwitchReceiveCodec, which brings the slave into playout.
    if (wasRegistered && !wasStereo && codec.pltype == lastReceivedPayloadType_) lastReceivedPayloadType_ = 255;
    stereoReceive_[index] = true;
    stereoReceiveRegistered_ = true;
  } else {
    stereoReceive_[index] = false;
  }
  registeredPayloadTypes_[index] = static_cast<int16_t>(codec.pltype);
  if (isRed) receiveRedPayloadType_ = static_cast<uint8_t>(codec.pltype);
  return 0;
}

int32_t AudioCodingModuleImpl::UnregisterReceiveCodec(int16_t payloadType) {
  ScopedLock lock(acmLock_);
  const AtScopeEnd publish([this] { PublishReceiveFrequencySafe(); });
  int16_t row = 0;
  while (row < kMaxRows && registeredPayloadTypes_[row] != payloadType) ++row;
  // A payload type that no row holds counts as already unregistered.
  if (row >= kRows) return 0;
  return UnregisterReceiveCodecSafe(row);
}

// Call with acmLock_ held. A row without a payload type passes through unharmed, so
// InitializeReceiverSafe can call this for each row. The wrapper object stays in its table, also
// because it may hold the encoder.
int32_t AudioCodingModuleImpl::UnregisterReceiveCodecSafe(int16_t row) {
  // Kept in a local because the comfort-noise branch overwrites the table before the RED check
  // below needs the number.
  const int16_t pt = registeredPayloadTypes_[row];
  if (codecs_[row] != nullptr && pt >= 0) {
    const bool wasStereo = stereoReceive_[row];
    if (jbuf_.RemoveCodec(ACMCodecDB::JbufDecoders()[row], wasStereo) < 0) {
      ACM_TRACE(kTraceError, "Unregistering %s-%d from Jbuf failed.", Row(row).plname, Row(row).plfreq);
      return -1;
    }
    if (IsRow(row, "CN")) {
      // One comfort-noise decoder serves every rate.
      for (int16_t r = 0; r < kRows; ++r) {
        if (!IsRow(r, "CN")) continue;
        registeredPayloadTypes_[r] = -1;
        stereoReceive_[r] = false;
      }
    } else if (mirrorIndex_[row] == row) {
      // The decoder is released for the owning row alone; a row that borrows its wrapper from a
      // mirror leaves it running, since the owner may still be registered.
      codecs_[row]->ReleaseDecoder();
      if (wasStereo && slaveCodecs_[row] != nullptr) slaveCodecs_[row]->ReleaseDecoder();
      stereoReceive_[row] = false;
    }
    if (wasStereo) {
      stereoReceive_[row] = false;
      // Comfort noise and RED follow the stereo codecs into the slave; once
      // the last stereo codec is gone they leave it with the slave itself.
      bool anyStereo = false;
      for (int16_t r = 0; r < kRows; ++r)
        anyStereo = anyStereo || (stereoReceive_[r] && !IsRow(r, "CN") && !IsRow(r, "RED"));
      if (!anyStereo) {
        for (int16_t r = 0; r < kRows; ++r) stereoReceive_[r] = false;
        // Playout goes back to the master alone before the slave is freed.
        jbuf_.SetReceivedStereo(false);
        jbuf_.RemoveSlaves();
        stereoReceiveRegistered_ = false;
      }
    }
  }
  // 255 matches no 7-bit payload type, so without RED registered IncomingPacket does not read a
  // block header from the payload.
  if (pt >= 0 && pt == receiveRedPayloadType_) receiveRedPayloadType_ = 255;
  registeredPayloadTypes_[row] = -1;
  return 0;
}

// Takes the first master wrapper with an initialised decoder that accepts the payload type. On a
// miss params is cleared and its pltype set to -1, so no old values reach the caller. Call with
// acmLock_ held.
int32_t AudioCodingModuleImpl::DecoderParamByPayloadTypeSafe(uint8_t payloadType, CodecParams& params) {
  for (int row = 0; row < kMaxRows; ++row) {
    ACMGenericCodec* w = codecs_[row];
    if (w != nullptr && w->DecoderInitialized() && w->QueryDecoderParams(&params, payloadType)) return 0;
  }
  params = CodecParams{};
  params.codecInst.pltype = -1;
  return -1;
}

int32_t AudioCodingModuleImpl::DecoderParamByPayloadType(uint8_t payloadType, CodecParams& params) {
  ScopedLock lock(acmLock_);
  return DecoderParamByPayloadTypeSafe(payloadType, params);
}

int32_t AudioCodingModuleImpl::ReceiveCodec(CodecInst& codec) {
  ScopedLock lock(acmLock_);
  CodecParams p{};
  if (DecoderParamByPayloadTypeSafe(lastReceivedPayloadType_, p) == 0) {
    codec = p.codecInst;
    return 0;
  }
  codec.pltype = -1;
  return -1;
}

int32_t AudioCodingModuleImpl::ResetDecoder() {
  {
    ScopedLock lock(acmLock_);
    for (int row = 0; row < kMaxRows; ++row) {
      if (codecs_[row] == nullptr || registeredPayloadTypes_[row] < 0) continue;
      if (codecs_[row]->ResetDecoder(registeredPayloadTypes_[row]) < 0) {
        ACM_TRACE(kTraceError, "ResetDecoder failed:");
        return -1;
      }
    }
  }
  return jbuf_.FlushBuffers();
}

// Call with acmLock_ held after a change to lastReceivedPayloadType_ or the decoders, so that
// ReceiveFrequency can answer without that lock. A 48000 Hz codec is published as 32000; an
// unknown payload type gives kNoReceiveFrequency, which makes ReceiveFrequency ask the jitter
// buffer.
void AudioCodingModuleImpl::PublishReceiveFrequencySafe() {
  CodecParams p{};
  int32_t hz = kNoReceiveFrequency;
  if (DecoderParamByPayloadTypeSafe(lastReceivedPayloadType_, p) == 0)
    hz = p.codecInst.plfreq == 48000 ? 32000 : p.codecInst.plfreq;
  receiveFrequency_.store(hz, std::memory_order_release);
}

int32_t AudioCodingModuleImpl::ReceiveFrequency() {
  ACM_TRACE(kTraceStream, "ReceiveFrequency()");
  const int32_t hz = receiveFrequency_.load(std::memory_order_acquire);
  if (hz != kNoReceiveFrequency) return hz;
  return jbuf_.CurrentSampFreqHz();
}

int32_t AudioCodingModuleImpl::PlayoutFrequency() {
  ACM_TRACE(kTraceStream, "PlayoutFrequency()");
  return jbuf_.CurrentSampFreqHz();
}

int32_t AudioCodingModuleImpl::DecoderEstimatedBandwidth() {
  ScopedLock lock(acmLock_);
  int row = 0;
  while (row < kRows && !SameName(Row(row).plname, "isac")) ++row;
  if (row >= kRows) {
    ACM_TRACE(kTraceError, "DecoderEstimatedBandwidth failed");
    return -1;
  }
  // The first isac row and the one straight after it are treated as a pair, so they must stay
  // adjacent in the catalogue. An estimate is given when the last received payload type is one of
  // the two.
  const int pt1 = Row(row).pltype;
  const int pt2 = row + 1 < kRows ? Row(row + 1).pltype : -1;
  if (lastReceivedPayloadType_ != pt1 && lastReceivedPayloadType_ != pt2) return -1;
  ACMGenericCodec* w = codecs_[row];
  return w == nullptr ? -1 : w->EstimatedBandwidth();
}

// ---------------------------------------------------------------------------
// Packets in.
// ---------------------------------------------------------------------------
int32_t AudioCodingModuleImpl::SwitchReceiveCodec(int16_t entry) {
  ACMGenericCodec* w = codecs_[entry];
  if (w == nullptr) {
    ACM_TRACE(kTraceError, "IncomingPacket() error: payload type found but corresponding codec is NULL");
    return -1;
  }
  w->UpdateDecoderSampFreq(entry);
  const bool stereo = stereoReceive_[entry];
  currentReceiveCodecIndex_ = entry;
  // Playout reads the slave only once it is complete: switching to mono takes
  // the slave out of playout first, switching to stereo brings it in last.
  if (!stereo) jbuf_.SetReceivedStereo(false);
  // The channel count changes: packets queued under the old layout must not mix with the new one,
  // so they are flushed and the decoder is reset. Between codecs of equal channel count the queue
  // is kept.
  if (stereo != (expectedChannels_ == 2)) {
    jbuf_.FlushBuffers();
    w->ResetDecoder(registeredPayloadTypes_[entry]);
  }
  if (stereo && expectedChannels_ == 1 && RebuildSlave() < 0) return -1;
  if (stereo) jbuf_.SetReceivedStereo(true);
  // Set last: if RebuildSlave fails, expectedChannels_ stays at 1 and IncomingPacket does not
  // record the payload type, so the next packet of this type tries the switch again.
  expectedChannels_ = stereo ? 2 : 1;
  return 0;
}

int32_t AudioCodingModuleImpl::RebuildSlave() {
  // Starts from an empty slave and registers each row marked stereo, RED and comfort noise
  // included, with the parameters the master's decoder holds, so that both sides know the same
  // payload types for these rows.
  jbuf_.RemoveSlaves();
  if (jbuf_.AddSlave(ACMCodecDB::JbufDecoders(), kRows) < 0) {
    ACM_TRACE(kTraceError, "Cannot add slave jitter buffer to Jbuf.");
    return -1;
  }
  for (int16_t row = 0; row < kRows; ++row) {
    if (codecs_[row] == nullptr || registeredPayloadTypes_[row] < 0 || !stereoReceive_[row]) continue;
    CodecParams p{};
    if (!codecs_[row]->QueryDecoderParams(&p, static_cast<uint8_t>(registeredPayloadTypes_[row]))) continue;
    if (RegisterReceiveCodecMSSafe(p.codecInst, row, static_cast<int16_t>(ACMCodecDB::MirrorID(row)), kSlave) < 0) {
      ACM_TRACE(kTraceError, "Cannot register slave codec.");
      return -1;
    }
  }
  return 0;
}

// Finds the codec under acmLock_, switching if the payload type changed, then inserts the packet
// without that lock. Mono payloads go in as they came; stereo ones are first rearranged in a copy.
int32_t AudioCodingModuleImpl::IncomingPacket(const uint8_t* payload, int32_t length, const RTPHeader& header) {
  if (length < 0) {
    ACM_TRACE(kTraceError, "IncomingPacket() Error, payload-length cannot be negative");
    return -1;
  }
  int16_t receiveIndex = -1;
  int32_t channels = 1;
  {
    ScopedLock lock(acmLock_);
    uint8_t type = header.payloadType;
    if (type == receiveRedPayloadType_) {
      if (length < 1 || payload == nullptr) {
        ACM_TRACE(kTraceError, "IncomingPacket() Error, empty RED payload");
        return -1;
      }
      // In a RED payload the low 7 bits of the first byte are the first block's payload type, and
      // the top bit says whether another block header follows. A byte of 0xE7 gives 0x67, that is
      // 103.
      type = payload[0] & 0x7F;
    }
    // Comfort noise does not switch codecs, so the speech codec stays current through a pause and
    // resumes without a flush.
    if (!header.type.audio.isCNG && type != lastReceivedPayloadType_) {
      // The switch can change the decoder's rate even when it fails.
      const AtScopeEnd publish([this] { PublishReceiveFrequencySafe(); });
      for (int16_t row = 0; row < kMaxRows; ++row) {
        if (registeredPayloadTypes_[row] != type) continue;
        if (SwitchReceiveCodec(row) < 0) return -1;
        break;
      }
      // Also recorded when no row matches: the packet then goes on under the current channel
      // setting, and the next one of that type does not repeat the search.
      lastReceivedPayloadType_ = type;
    }
    channels = expectedChannels_;
    receiveIndex = static_cast<int16_t>(currentReceiveCodecIndex_);
  }

  if (channels != 2) return jbuf_.RecIn(payload, length, header);

  // In stereo, comfort-noise packets are dropped and reported as success.
  if (header.type.audio.isCNG) return 0;
  if (length > kStereoWorkBytes) {
    ACM_TRACE(kTraceError, "IncomingPacket() Error, stereo payload of %d bytes is longer than %d", length,
              kStereoWorkBytes);
    return -1;
  }
  // The payload is rearranged in place and its length can change, while the caller's buffer is
  // const. The limit above keeps the copy inside the array.
  uint8_t work[kStereoWorkBytes];
  if (length > 0) std::memcpy(work, payload, static_cast<size_t>(length));
  int32_t workLength = length;
  {
    ScopedLock lock(acmLock_);
    if (receiveIndex >= 0 && receiveIndex < kMaxRows && codecs_[receiveIndex] != nullptr)
      codecs_[receiveIndex]->DeinterleavePayload(work, &workLength);
  }
  RTPHeader stereoHeader = header;
  stereoHeader.type.audio.channel = 2;
  return jbuf_.RecIn(work, workLength, stereoHeader);
}

// Builds the RTP fields that the caller lacks. One stored header continues across calls: for each
// accepted payload the sequence number rises by one and the timestamp by one packet's samples, so
// payloads must come in order from a single stream.
int32_t AudioCodingModuleImpl::IncomingPayload(const uint8_t* payload, int32_t length, uint8_t payloadType,
                                               uint32_t timestamp) {
  if (length < 0) {
    ACM_TRACE(kTraceError, "IncomingPacket() Error, payload-length cannot be negative");
    return -1;
  }
  RTPHeader header;
  {
    // The stored header and the last payload type are shared with the other
    // receive operations: read and written under acmLock_ only (the lock is
    // recursive, so the decoder-parameter lookup takes it again).
    ScopedLock lock(acmLock_);
    if (dummyRtpHeader_ == nullptr) {
      dummyRtpHeader_ = new (std::nothrow) RTPHeader{};
      if (dummyRtpHeader_ == nullptr) {
        ACM_TRACE(kTraceError, "IncomingPacket() Error, out of memory");
        return -1;
      }
      dummyRtpHeader_->payloadType = payloadType;
      dummyRtpHeader_->markerBit = 0;
      dummyRtpHeader_->ssrc = 0;
      dummyRtpHeader_->sequenceNumber = static_cast<uint16_t>(plat::rand());
      dummyRtpHeader_->timestamp = (static_cast<uint32_t>(plat::rand()) << 16) + static_cast<uint32_t>(plat::rand());
      dummyRtpHeader_->type.audio.channel = 1;
      CodecParams p{};
      if (DecoderParamByPayloadType(payloadType, p) < 0) {
        // If the header stayed, the next call would skip this first-time branch and go on without
        // a valid timestamp step.
        delete dummyRtpHeader_;
        dummyRtpHeader_ = nullptr;
        return -1;
      }
      // One packet's length in samples, for example 160 for 20 ms at 8000 Hz.
      payloadTimestampStep_ = static_cast<int16_t>(p.codecInst.pacsize);
    } else if (dummyRtpHeader_->payloadType != payloadType) {
      CodecParams p{};
      if (DecoderParamByPayloadType(payloadType, p) < 0) return -1;
      payloadTimestampStep_ = static_cast<int16_t>(p.codecInst.pacsize);
      dummyRtpHeader_->payloadType = payloadType;
    }
    if (timestamp != 0) dummyRtpHeader_->timestamp = timestamp;
    if (lastReceivedPayloadType_ != payloadType) {
      lastReceivedPayloadType_ = payloadType;
      PublishReceiveFrequencySafe();
    }
    header = *dummyRtpHeader_;
  }
  if (jbuf_.RecIn(payload, length, header) < 0) return -1;
  // Advanced after RecIn has accepted the payload, so a rejected one leaves no gap in the sequence
  // numbers.
  ScopedLock lock(acmLock_);
  if (dummyRtpHeader_ != nullptr) {
    ++dummyRtpHeader_->sequenceNumber;
    dummyRtpHeader_->timestamp += static_cast<uint32_t>(payloadTimestampStep_);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Audio out, and the settings that go straight to the jitter buffer.
// ---------------------------------------------------------------------------
int32_t AudioCodingModuleImpl::PlayoutData10Ms(int32_t desiredFreqHz, AudioFrame& frame) {
  // Pulls 10 ms at the jitter buffer's own rate into the member audioFrame_, then copies or
  // resamples it into the caller's frame. audioFrame_ is filled before acmLock_ is taken, so calls
  // must not overlap.
  if (jbuf_.RecOut(*audioFrame_) < 0) {
    ACM_TRACE(kTraceError, "PlayoutData failed, RecOut Failed");
    return -1;
  }
  frame.numChannels = audioFrame_->numChannels;
  frame.vadActivity = audioFrame_->vadActivity;
  frame.speechType = audioFrame_->speechType;
  {
    ScopedLock lock(acmLock_);
    const int32_t receiveRate = audioFrame_->sampleRateHz;
    // A rate of -1 or one equal to the decoded rate needs a plain copy. Otherwise frame.data must
    // hold 10 ms at the desired rate: going from 32000 to 48000 Hz turns 320 samples per channel
    // into 480.
    if (desiredFreqHz == receiveRate || desiredFreqHz == -1) {
      std::memcpy(frame.data, audioFrame_->data,
                  sizeof(int16_t) * static_cast<size_t>(audioFrame_->samplesPerChannel * audioFrame_->numChannels));
      frame.samplesPerChannel = audioFrame_->samplesPerChannel;
      frame.sampleRateHz = receiveRate;
    } else {
      const int16_t got = outputResampler_.Resample10Msec(audioFrame_->data, receiveRate, frame.data, desiredFreqHz,
                                                          static_cast<uint8_t>(audioFrame_->numChannels));
      if (got < 0) {
        ACM_TRACE(kTraceError, "PlayoutData failed, resampler failed");
        return -1;
      }
      frame.samplesPerChannel = got;
      frame.sampleRateHz = desiredFreqHz;
    }
    frame.id = id_;
  }
  // The caller may reuse a frame from an earlier block, so its old energy is marked as not
  // computed and its old timestamp cleared; the playout position comes from PlayoutTimestamp.
  frame.energy = AudioFrame::kEnergyNotComputed;
  frame.timestamp = 0;
  return 0;
}

int32_t AudioCodingModuleImpl::SetMinimumPlayoutDelay(int32_t timeMs) {
  if (timeMs < 0 || timeMs > 1000) {
    ACM_TRACE(kTraceError, "Delay must be in the range of 0-1000 milliseconds.");
    return -1;
  }
  return jbuf_.SetExtraDelay(timeMs);
}

int32_t AudioCodingModuleImpl::SetDtmfPlayoutStatus(bool enable) { return jbuf_.SetAVTPlayout(enable); }

bool AudioCodingModuleImpl::DtmfPlayoutStatus() { return jbuf_.AVTPlayout(); }

int32_t AudioCodingModuleImpl::SetBackgroundNoiseMode(int mode) {
  if (mode < 0 || mode > 2) {
    ACM_TRACE(kTraceError, "The specified background noise is out of range.\n");
    return -1;
  }
  return jbuf_.SetBackgroundNoiseMode(mode);
}

int32_t AudioCodingModuleImpl::BackgroundNoiseMode(int& mode) { return jbuf_.BackgroundNoiseMode(mode); }

int32_t AudioCodingModuleImpl::PlayoutTimestamp(uint32_t& timestamp) {
  ACM_TRACE(kTraceStream, "PlayoutTimestamp()");
  return jbuf_.PlayoutTimestamp(timestamp);
}

int32_t AudioCodingModuleImpl::SetPlayoutMode(int mode) {
  if (mode < 0 || mode > 2) {
    ACM_TRACE(kTraceError, "Invalid playout mode.");
    return -1;
  }
  // The mode is in the module's own numbering, which ACMJbuf maps to that of Jbuf.
  return jbuf_.SetPlayoutMode(mode);
}

int32_t AudioCodingModuleImpl::PlayoutMode() { return jbuf_.PlayoutMode(); }

int32_t AudioCodingModuleImpl::SetReceiveVADMode(int mode) { return jbuf_.SetVADMode(mode); }

int32_t AudioCodingModuleImpl::ReceiveVADMode() { return jbuf_.VADMode(); }

int32_t AudioCodingModuleImpl::NetworkStatistics(ACMNetworkStatistics& statistics) {
  return jbuf_.NetworkStatistics(&statistics);
}

// ---------------------------------------------------------------------------
// Views for tests.
// ---------------------------------------------------------------------------
int32_t AudioCodingModuleImpl::ExpectedChannels() {
  ScopedLock lock(acmLock_);
  return expectedChannels_;
}

bool AudioCodingModuleImpl::StereoReceiveRegistered() {
  ScopedLock lock(acmLock_);
  return stereoReceiveRegistered_;
}

uint8_t AudioCodingModuleImpl::LastReceivedPayloadType() {
  ScopedLock lock(acmLock_);
  return lastReceivedPayloadType_;
}

// True while the next speech payload would be kept without a redundant partner; Process clears it
// once RED has stored one.
bool AudioCodingModuleImpl::IsFirstRed() {
  ScopedLock lock(acmLock_);
  return isFirstRed_;
}

}  // namespace vox
