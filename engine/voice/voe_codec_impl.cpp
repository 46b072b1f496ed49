/*
 * Gives a host the coding module's codec list and access to a channel's codec settings. Apart from
 * the AMR calls, which are refused outright, a per-channel call traces its arguments and goes
 * through CallOnChannel, which holds the channel while the lambda works on it. SetSendCodec
 * converts the host's record to the coding module's packet sizes on the way in; GetCodec,
 * GetSendCodec and GetRecCodec convert back on the way out. A failure detected here is stored as
 * the last error in the shared data and returned as -1.
 */
#include "engine/voice/voe_codec_impl.h"

#include <plat/crt.h>

#include "engine/coding/audio_coding_module.h"
#include "engine/voice/channel.h"
#include "engine/voice/shared_data.h"
#include "engine/voice/trace.h"
#include "engine/voice/voe_channel_call.h"
#include "engine/voice/voe_errors.h"
#include "engine/voice/voice_engine_impl.h"

namespace vox {

// Expands to code that uses shared_, so it works only inside member functions. The channel part is
// -1 even in per-channel calls, which is why their trace texts print the channel number
// themselves.
#define API_ID VoEId(shared_->instance_id(), -1)

namespace {

// The name is compared without regard to case, so "silk" and "SILK" both get the packet size
// conversion.
bool IsSilk(const CodecInst& codec) { return _stricmp(codec.plname, "SILK") == 0; }

// SILK packet sizes: the API counts them at a rate of 3/4 of the coding
// module's at 12000 and 24000 Hz.
int32_t SilkPacketSize(int32_t frequency, int32_t size, bool toApi) {
  // The tables are paired by position: entry i of one form corresponds to entry i of the other, so
  // a new size must be added to both tables of its rate and to the loop bound below. At 12000 Hz,
  // 320 in the coding module is 240 in the API (320 * 3/4); at 24000 Hz, 1280 is 960.
  static const int32_t k12Acm[] = {320, 640, 960};
  static const int32_t k12Api[] = {240, 480, 720};
  static const int32_t k24Acm[] = {640, 1280, 1920};
  static const int32_t k24Api[] = {480, 960, 1440};
  const int32_t* from = nullptr;
  const int32_t* to = nullptr;
  // The rate has to select the table because the same number means different things: a coding
  // module size of 640 becomes 480 at both rates, but 960 becomes 720 at 12000 Hz and is no coding
  // module size at 24000 Hz.
  if (frequency == 12000) {
    from = toApi ? k12Acm : k12Api;
    to = toApi ? k12Api : k12Acm;
  } else if (frequency == 24000) {
    from = toApi ? k24Acm : k24Api;
    to = toApi ? k24Api : k24Acm;
  } else {
    // At other rates both sides count alike, so the size passes through.
    return size;
  }
  for (int i = 0; i < 3; ++i)
    if (from[i] == size) return to[i];
  // A size missing from the table is returned unchanged and not reported. SetSendCodec therefore
  // still hands it to IsCodecValid, which has the final say.
  return size;
}

}  // namespace

// The cast is unchecked, so the pointer must really refer to a VoiceEngineImpl. That class also
// implements VoECodec, so the result is the engine itself seen through another base, not a
// separate object. The reference added here is the caller's to give back.
VoECodec* VoECodec::GetInterface(VoiceEngine* voiceEngine) {
  if (!voiceEngine) return nullptr;
  VoiceEngineImpl* engine = static_cast<VoiceEngineImpl*>(voiceEngine);
  engine->AddRef();
  return engine;
}

// Copies the whole record first, then overwrites only the packet size, so the other fields stay
// equal in both forms. A SILK record at 24000 Hz with pacsize 640 comes out with 480.
void VoECodecImpl::ACMToExternalCodecRepresentation(CodecInst& toInst, const CodecInst& fromInst) {
  toInst = fromInst;
  if (IsSilk(fromInst)) toInst.pacsize = SilkPacketSize(fromInst.plfreq, fromInst.pacsize, true);
}

// The inverse of the function above: a SILK record at 24000 Hz with pacsize 480 comes out with
// 640.
void VoECodecImpl::ExternalToACMCodecRepresentation(CodecInst& toInst, const CodecInst& fromInst) {
  toInst = fromInst;
  if (IsSilk(fromInst)) toInst.pacsize = SilkPacketSize(fromInst.plfreq, fromInst.pacsize, false);
}

// Needs no initialised engine, as the list belongs to the coding module and not to a channel.
// GetCodec is indexed against the same module.
int32_t VoECodecImpl::NumOfCodecs() {
  const int32_t count = AudioCodingModule::NumberOfCodecs();
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "NumOfCodecs()");
  Trace::Write(kTraceStateInfo, kTraceVoice, API_ID, "NumOfCodecs() => %u", static_cast<unsigned>(count));
  return count;
}

int32_t VoECodecImpl::GetCodec(int32_t index, CodecInst& codec) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetCodec(index=%d, codec=?)", index);
  CodecInst acmCodec{};
  // The range test must come before the cast to uint8_t: without it 256 would wrap to 0 and return
  // the first codec instead of an error. Indexes within 0 to 255 but past the list are left for
  // the coding module to reject with -1.
  if (index < 0 || index > 255 || AudioCodingModule::Codec(static_cast<uint8_t>(index), acmCodec) == -1) {
    shared_->SetLastError(VE_INVALID_LISTNR, kTraceError, "GetCodec() invalid index");
    return -1;
  }
  // Reached only on success, so the caller's record is untouched when the index is invalid.
  ACMToExternalCodecRepresentation(codec, acmCodec);
  Trace::Write(kTraceStateInfo, kTraceVoice, API_ID,
               "GetCodec() => plname=%s, pacsize=%d, plfreq=%d, pltype=%d, channels=%d, rate=%d", codec.plname,
               codec.pacsize, codec.plfreq, codec.pltype, codec.channels, codec.rate);
  return 0;
}

// Checks run from cheap to costly and decide which error the host sees: initialisation, then the
// record's own fields, then the channel, then the coding module's opinion, and last the channel's
// attempt to apply the codec.
int32_t VoECodecImpl::SetSendCodec(int32_t channel, const CodecInst& codec) {
  CodecInst copyCodec{};
  // Works on a converted copy because the caller's record is const and in API form. The traces
  // below print the original, so the log shows the packet size the host passed.
  ExternalToACMCodecRepresentation(copyCodec, codec);
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetSendCodec(channel=%d, codec)", channel);
  Trace::Write(kTraceInfo, kTraceVoice, API_ID,
               "codec: plname=%s, pacsize=%d, plfreq=%d, pltype=%d, channels=%d, rate=%d", codec.plname,
               codec.pacsize, codec.plfreq, codec.pltype, codec.channels, codec.rate);
  // CallOnChannel makes this test too, but only after the argument checks. Making it here means an
  // uninitialised engine reports VE_NOT_INITED even when the record is bad as well.
  if (!CheckInitialized(shared_)) return -1;
  // For L16 a packet size of 959 passes this test and 960 is refused; smaller sizes still have to
  // satisfy IsCodecValid.
  if (_stricmp(copyCodec.plname, "L16") == 0 && copyCodec.pacsize >= 960) {
    shared_->SetLastError(VE_INVALID_ARGUMENT, kTraceError, "SetSendCodec() invalid L16 packet size");
    return -1;
  }
  // Comfort noise, telephone events and redundancy are auxiliary RTP payload formats that
  // accompany a speech codec, so they cannot be chosen as the send codec itself. Comfort noise
  // payload types are set through SetSendCNPayloadType.
  if (_stricmp(copyCodec.plname, "CN") == 0 || _stricmp(copyCodec.plname, "TELEPHONE-EVENT") == 0 ||
      _stricmp(copyCodec.plname, "RED") == 0) {
    shared_->SetLastError(VE_INVALID_ARGUMENT, kTraceError, "SetSendCodec() invalid codec name");
    return -1;
  }
  if (copyCodec.channels != 1 && copyCodec.channels != 2) {
    shared_->SetLastError(VE_INVALID_ARGUMENT, kTraceError, "SetSendCodec() invalid number of channels");
    return -1;
  }
  // Capturing by reference is sound because CallOnChannel runs the lambda before it returns.
  return CallOnChannel(shared_, channel, "SetSendCodec", [&](Channel& ch) -> int32_t {
    // Must see the converted copy: a 24000 Hz SILK packet of 480 in the API is judged as 640, the
    // coding module's own size.
    if (!AudioCodingModule::IsCodecValid(copyCodec)) {
      shared_->SetLastError(VE_INVALID_ARGUMENT, kTraceError, "SetSendCodec() invalid codec");
      return -1;
    }
    if (ch.SetSendCodec(copyCodec) != 0) {
      shared_->SetLastError(VE_CANNOT_SET_SEND_CODEC, kTraceError, "SetSendCodec() failed to set send codec");
      return -1;
    }
    return 0;
  });
}

// The channel fills a local record in the coding module's form, which is converted into the
// caller's only after success. On failure the caller's record keeps its old contents.
int32_t VoECodecImpl::GetSendCodec(int32_t channel, CodecInst& codec) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetSendCodec(channel=%d, codec=?)", channel);
  return CallOnChannel(shared_, channel, "GetSendCodec", [&](Channel& ch) -> int32_t {
    CodecInst acmCodec{};
    if (ch.GetSendCodec(acmCodec) != 0) {
      shared_->SetLastError(VE_CANNOT_GET_SEND_CODEC, kTraceError, "GetSendCodec() failed to get send codec");
      return -1;
    }
    ACMToExternalCodecRepresentation(codec, acmCodec);
    Trace::Write(kTraceStateInfo, kTraceVoice, API_ID,
                 "GetSendCodec() => plname=%s, pacsize=%d, plfreq=%d, channels=%d, rate=%d", codec.plname,
                 codec.pacsize, codec.plfreq, codec.channels, codec.rate);
    return 0;
  });
}

// Same scheme as GetSendCodec, but for the codec being received, with its own error code.
int32_t VoECodecImpl::GetRecCodec(int32_t channel, CodecInst& codec) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetRecCodec(channel=%d, codec=?)", channel);
  return CallOnChannel(shared_, channel, "GetRecCodec", [&](Channel& ch) -> int32_t {
    CodecInst acmCodec{};
    if (ch.GetRecCodec(acmCodec) != 0) {
      shared_->SetLastError(VE_CANNOT_GET_REC_CODEC, kTraceError, "GetRecCodec() failed to get received codec");
      return -1;
    }
    ACMToExternalCodecRepresentation(codec, acmCodec);
    Trace::Write(kTraceStateInfo, kTraceVoice, API_ID,
                 "GetRecCodec() => plname=%s, pacsize=%d, plfreq=%d, channels=%d, rate=%d", codec.plname,
                 codec.pacsize, codec.plfreq, codec.channels, codec.rate);
    return 0;
  });
}

// No range check on the rate is made at this level; the value goes to the channel as given, and
// the channel's result is the return value. The two iSAC setters below work the same way.
int32_t VoECodecImpl::SetISACInitTargetRate(int32_t channel, int32_t rateBps, bool useFixedFrameSize) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetISACInitTargetRate(channel=%d, rateBps=%d, useFixedFrameSize=%d)",
               channel, rateBps, useFixedFrameSize);
  return CallOnChannel(shared_, channel, "SetISACInitTargetRate",
                       [&](Channel& ch) { return ch.SetISACInitTargetRate(rateBps, useFixedFrameSize); });
}

int32_t VoECodecImpl::SetISACMaxRate(int32_t channel, int32_t rateBps) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetISACMaxRate(channel=%d, rateBps=%d)", channel, rateBps);
  return CallOnChannel(shared_, channel, "SetISACMaxRate", [&](Channel& ch) { return ch.SetISACMaxRate(rateBps); });
}

int32_t VoECodecImpl::SetISACMaxPayloadSize(int32_t channel, int32_t sizeBytes) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetISACMaxPayloadSize(channel=%d, sizeBytes=%d)", channel,
               sizeBytes);
  return CallOnChannel(shared_, channel, "SetISACMaxPayloadSize",
                       [&](Channel& ch) { return ch.SetISACMaxPayloadSize(sizeBytes); });
}

int32_t VoECodecImpl::SetRecPayloadType(int32_t channel, const CodecInst& codec) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetRecPayloadType(channel=%d, codec)", channel);
  Trace::Write(kTraceInfo, kTraceVoice, API_ID,
               "codec: plname=%s, plfreq=%d, pltype=%d, channels=%u, pacsize=%d, rate=%d", codec.plname,
               codec.plfreq, codec.pltype, static_cast<unsigned>(codec.channels), codec.pacsize, codec.rate);
  return CallOnChannel(shared_, channel, "SetRecPayloadType",
                       [&](Channel& ch) { return ch.SetRecPayloadType(codec); });
}

// The record is both input and output space for the channel: it is passed by reference without a
// local copy, so what it holds after a failure is up to the channel.
int32_t VoECodecImpl::GetRecPayloadType(int32_t channel, CodecInst& codec) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetRecPayloadType(channel=%d, codec)", channel);
  return CallOnChannel(shared_, channel, "GetRecPayloadType",
                       [&](Channel& ch) { return ch.GetRecPayloadType(codec); });
}

int32_t VoECodecImpl::SetSendCNPayloadType(int32_t channel, int32_t type, int32_t frequency) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetSendCNPayloadType(channel=%d, type=%d, frequency=%d)",
               channel, type, frequency);
  // Tested ahead of the arguments so that the initialisation error takes precedence over a bad
  // type or frequency.
  if (!CheckInitialized(shared_)) return -1;
  // 96 to 127 is RTP's dynamic payload type range, so 95 and 128 are both refused.
  if (type < 96 || type > 127) {
    shared_->SetLastError(VE_INVALID_PLTYPE, kTraceError, "SetSendCNPayloadType() invalid payload type");
    return -1;
  }
  // Only the two wider bands are configurable; 8000 is refused, and RTP already assigns comfort
  // noise at that rate the static type 13.
  if (frequency != 16000 && frequency != 32000) {
    shared_->SetLastError(VE_INVALID_PLFREQ, kTraceError, "SetSendCNPayloadType() invalid payload frequency");
    return -1;
  }
  return CallOnChannel(shared_, channel, "SetSendCNPayloadType",
                       [&](Channel& ch) { return ch.SetSendCNPayloadType(type, frequency); });
}

// An unknown mode is not an error: 7 or -1 silently becomes 0, while 1, 2 and 3 pass unchanged.
// GetVADStatus then reports what the channel holds, not the number the host gave.
int32_t VoECodecImpl::SetVADStatus(int32_t channel, bool enable, int32_t mode, bool disableDTX) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetVADStatus(channel=%i, enable=%i, mode=%i, disableDTX=%i)",
               channel, enable, mode, disableDTX);
  // The coding module's detector knows four aggressiveness modes.
  const int32_t vadMode = (mode == 1 || mode == 2 || mode == 3) ? mode : 0;
  return CallOnChannel(shared_, channel, "SetVADStatus",
                       [&](Channel& ch) { return ch.SetVADStatus(enable, vadMode, disableDTX); });
}

int32_t VoECodecImpl::GetVADStatus(int32_t channel, bool& enabled, int32_t& mode, bool& disabledDTX) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetVADStatus(channel=%i)", channel);
  return CallOnChannel(shared_, channel, "GetVADStatus", [&](Channel& ch) -> int32_t {
    int32_t vadMode = 0;
    // The two flags are written directly by the channel, while the mode goes through a local and
    // reaches the caller only on success.
    if (ch.GetVADStatus(enabled, vadMode, disabledDTX) != 0) {
      shared_->SetLastError(VE_INVALID_OPERATION, kTraceError, "GetVADStatus failed to get VAD mode");
      return -1;
    }
    mode = vadMode;
    return 0;
  });
}

// The four AMR calls do not test initialisation or look up the channel, so they give
// VE_FUNC_NOT_SUPPORTED and -1 in any engine state and for any channel number.
int32_t VoECodecImpl::SetAMREncFormat(int32_t channel, int32_t mode) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetAMREncFormat(channel=%d, mode=%d)", channel, mode);
  shared_->SetLastError(VE_FUNC_NOT_SUPPORTED, kTraceError, "SetAMREncFormat() AMR codec is not supported");
  return -1;
}

int32_t VoECodecImpl::SetAMRDecFormat(int32_t channel, int32_t mode) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetAMRDecFormat(channel=%i, mode=%i)", channel, mode);
  shared_->SetLastError(VE_FUNC_NOT_SUPPORTED, kTraceError, "SetAMRDecFormat() AMR codec is not supported");
  return -1;
}

int32_t VoECodecImpl::SetAMRWbEncFormat(int32_t channel, int32_t mode) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetAMRWbEncFormat(channel=%d, mode=%d)", channel, mode);
  shared_->SetLastError(VE_FUNC_NOT_SUPPORTED, kTraceError, "SetAMRWbEncFormat() AMR-wb codec is not supported");
  return -1;
}

int32_t VoECodecImpl::SetAMRWbDecFormat(int32_t channel, int32_t mode) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetAMRWbDecFormat(channel=%i, mode=%i)", channel, mode);
  shared_->SetLastError(VE_FUNC_NOT_SUPPORTED, kTraceError, "SetAMRWbDecFormat() AMR-wb codec is not supported");
  return -1;
}

}  // namespace vox
