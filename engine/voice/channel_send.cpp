// The send path of a channel: the capture frame through mute, the
// application's tap, in-band DTMF and the audio coding module to RTP packets
// on the channel's transport, and the settings that shape it.
#include <plat/crt.h>

#include <cstring>

#include "engine/coding/audio_coding_module.h"
#include "engine/rtp/rtp_rtcp_module.h"
#include "engine/voice/audio_frame_operations.h"
#include "engine/voice/audio_processing.h"
#include "engine/voice/channel.h"
#include "engine/voice/critical_section.h"
#include "engine/voice/output_mixer.h"
#include "engine/voice/voe_errors.h"

namespace vox {

// First step of the send path: copies the capture frame into the channel, so that the later steps
// can change it without touching the frame the caller passed in. PrepareEncodeAndSend,
// EncodeAndSend and UpdateLocalTimeStamp all work on this copy.
int32_t Channel::Demultiplex(const AudioFrame& audioFrame) {
  Trace::Write(kTraceStream, kTraceVoice, moduleId_, "Channel::Demultiplex()");
  audioFrame_ = audioFrame;
  audioFrame_.id = channelId_;
  return 0;
}

// Shapes the copied frame before encoding, in an order that matters. Mute follows the file step,
// so it silences the file as well as the microphone, and the application's tap then sees the muted
// frame. The DTMF tone comes after both and is therefore sent even on a muted channel. The level
// measurement comes last and covers what is really going to be encoded.
int32_t Channel::PrepareEncodeAndSend(int32_t mixingFrequency) {
  Trace::Write(kTraceStream, kTraceVoice, moduleId_, "Channel::PrepareEncodeAndSend()");
  // An empty frame means there is nothing to prepare, for instance because Demultiplex has not yet
  // supplied any audio.
  if (audioFrame_.samplesPerChannel == 0) {
    Trace::Write(kTraceWarning, kTraceVoice, moduleId_, "Channel::PrepareEncodeAndSend() invalid audio frame");
    return -1;
  }
  if (inputFilePlaying_) MixOrReplaceAudioWithFile(mixingFrequency);
  if (mute_) AudioFrameOperations::Mute(audioFrame_);
  if (inputExternalMedia_) {
    ScopedLock guard(callbackCritSect_);
    // The pointer is checked under the lock, since the flag alone was read outside it.
    if (inputExternalMediaCallbackPtr_) {
      inputExternalMediaCallbackPtr_->Process(channelId_, kRecordingPerChannel, audioFrame_.data,
                                              audioFrame_.samplesPerChannel, audioFrame_.sampleRateHz,
                                              audioFrame_.numChannels == 2);
    }
  }
  InsertInbandDtmfTone();
  if (includeAudioLevelIndication_ && rtpAudioProc_) {
    // The processing object must match the frame's rate and channel count before it can measure
    // it. They are set only when they differ, so a steady stream does not reconfigure it for every
    // frame.
    if (rtpAudioProc_->sample_rate_hz() != audioFrame_.sampleRateHz &&
        rtpAudioProc_->set_sample_rate_hz(audioFrame_.sampleRateHz) != 0) {
      Trace::Write(kTraceWarning, kTraceVoice, moduleId_, "Error setting AudioProcessing sample rate");
      return -1;
    }
    if (rtpAudioProc_->num_input_channels() != audioFrame_.numChannels &&
        rtpAudioProc_->set_num_channels(audioFrame_.numChannels, audioFrame_.numChannels) != 0) {
      Trace::Write(kTraceWarning, kTraceVoice, moduleId_, "Error setting AudioProcessing channels");
      return -1;
    }
    // Run for the level, which SendData later reads with LevelRms and attaches to the outgoing
    // packet.
    rtpAudioProc_->ProcessStream(&audioFrame_);
  }
  return 0;
}

// Starts a queued tone when the generator is free, then writes the next 10 ms of the current tone
// over the frame. It has to run for each frame, also when no tone is playing, because the idle
// calls are what move the delay between tones forward.
void Channel::InsertInbandDtmfTone() {
  // A new tone waits until the last one has ended and the generator's delay count has passed 100,
  // which keeps repeated digits apart for the receiver.
  if (inbandDtmfQueue_->PendingDtmf() && !inbandDtmfGenerator_.IsAddingTone() &&
      inbandDtmfGenerator_.DelaySinceLastTone() > 100) {
    uint16_t lengthMs = 0;
    uint8_t attenuationDb = 0;
    const int8_t eventCode = inbandDtmfQueue_->NextDtmf(&lengthMs, &attenuationDb);
    // A negative code means that the queue gave no event after all, so no tone is started.
    if (eventCode >= 0) {
      inbandDtmfGenerator_.AddTone(static_cast<uint8_t>(eventCode), lengthMs, attenuationDb);
      if (playInbandDtmfEvent_ && outputMixer_) {
        outputMixer_->PlayDtmfTone(static_cast<uint8_t>(eventCode), lengthMs - 80, attenuationDb);
      }
    }
  }
  // Checked again after the queue, so a tone started just above already sounds in this frame.
  if (!inbandDtmfGenerator_.IsAddingTone()) {
    inbandDtmfGenerator_.UpdateDelaySinceLastTone();
    return;
  }
  uint16_t generatorRate = 0;
  inbandDtmfGenerator_.GetSampleRate(generatorRate);
  // The tone must be generated at the frame's own rate, or its pitch and length would be wrong;
  // the generator is set up again after a change of rate.
  if (generatorRate != audioFrame_.sampleRateHz) {
    inbandDtmfGenerator_.SetSampleRate(static_cast<uint16_t>(audioFrame_.sampleRateHz));
    inbandDtmfGenerator_.ReInit();
  }
  int16_t tone[320];
  uint16_t toneSamples = 0;
  if (inbandDtmfGenerator_.Get10msTone(tone, toneSamples) == -1) {
    Trace::Write(kTraceWarning, kTraceVoice, moduleId_, "Channel::EncodeAndSend() inserting Dtmf failed");
    // The frame is left as it was, so the audio that was already in it is sent instead of the
    // tone.
    return;
  }
  // The tone replaces the microphone on every channel of the frame.
  const int32_t positions = std::min<int32_t>(audioFrame_.samplesPerChannel, toneSamples);
  const int32_t channels = audioFrame_.numChannels;
  for (int32_t i = 0; i < positions; ++i) {
    // Samples are interleaved, so in a stereo frame tone sample 3 goes to positions 6 and 7.
    for (int32_t c = 0; c < channels; ++c) audioFrame_.data[i * channels + c] = tone[i];
  }
}

// Stamps the prepared frame and gives it to the coding module. Process then does the encoding, and
// its result is the result of this method. Call it after PrepareEncodeAndSend, or the frame goes
// out without mute, tap or tone.
int32_t Channel::EncodeAndSend() {
  Trace::Write(kTraceStream, kTraceVoice, moduleId_, "Channel::EncodeAndSend()");
  if (audioFrame_.samplesPerChannel == 0) {
    Trace::Write(kTraceWarning, kTraceVoice, moduleId_, "Channel::EncodeAndSend() invalid audio frame");
    return -1;
  }
  audioFrame_.id = channelId_;
  audioFrame_.timestamp = timeStamp_;
  if (audioCodingModule_->Add10MsData(audioFrame_) != 0) {
    Trace::Write(kTraceError, kTraceVoice, moduleId_, "Channel::EncodeAndSend() ACM encoding failed");
    return -1;
  }
  // The timestamp counts samples per channel, so 10 ms at 16000 Hz adds 160, for mono and stereo
  // alike. It moves only once the coding module has taken the frame; after a refusal the next
  // frame gets the same timestamp.
  timeStamp_ += static_cast<uint32_t>(audioFrame_.samplesPerChannel);
  return audioCodingModule_->Process();
}

// Moves the send clock on by one frame without encoding anything. A frame that is not sent then
// shows up as a gap in the timestamps, instead of making later audio look as if it followed
// directly. The step is the size of the frame last copied by Demultiplex.
int32_t Channel::UpdateLocalTimeStamp() {
  timeStamp_ += static_cast<uint32_t>(audioFrame_.samplesPerChannel);
  return 0;
}

// Takes an encoded payload and passes it to the RTP module, which builds the packet around it.
int32_t Channel::SendData(int32_t frameType, uint8_t payloadType, uint32_t timeStamp, const uint8_t* payloadData,
                          uint16_t payloadSize, const FragmentationHeader* fragmentation) {
  Trace::Write(kTraceStream, kTraceVoice, moduleId_,
               "Channel::SendData(frameType=%u, payloadType=%u, timeStamp=%u, payloadSize=%u, fragmentation=0x%x)",
               frameType, payloadType, timeStamp, payloadSize, fragmentation != nullptr);
  if (includeAudioLevelIndication_ && rtpAudioProc_) {
    // The level has to be set before the payload is sent, because it belongs to the packet that
    // the RTP module is about to build.
    rtpRtcpModule_->SetAudioLevel(static_cast<uint8_t>(rtpAudioProc_->LevelRms()));
  }
  if (rtpRtcpModule_->SendOutgoingData(static_cast<FrameType>(frameType), static_cast<int8_t>(payloadType),
                                       timeStamp, -1, payloadData, payloadSize, fragmentation) == -1) {
    SetError(VE_RTP_RTCP_MODULE_ERROR, kTraceWarning, "Channel::SendData() failed to send data to RTP/RTCP module");
    return -1;
  }
  // Remembered for InsertExtraRTPPacket, which sends its payload under the timestamp and payload
  // type of the last regular one. A failed send does not get this far and leaves the old values.
  lastLocalTimeStamp_ = timeStamp;
  lastPayloadType_ = static_cast<int8_t>(payloadType);
  return 0;
}

int32_t Channel::InFrameType(int16_t frameType) {
  ScopedLock guard(callbackCritSect_);
  // Reduces the frame type to a flag, 1 for type 1 and 0 for the rest, which
  // VoiceActivityIndicator reads under the same lock.
  sendFrameType_ = frameType == 1 ? 1 : 0;
  return 0;
}

// Sends a finished RTP packet through the channel's transport, encrypted first if that is on. The
// callback lock is held throughout, so the transport, the encryption object and its buffer can't
// be changed halfway by code that takes the same lock. Returns what the transport returned, or -1.
int Channel::SendPacket(int channel, const void* data, int length) {
  // The id carries the channel in its low 16 bits: 0x00020005 becomes channel 5.
  channel &= 0xFFFF;
  Trace::Write(kTraceStream, kTraceVoice, moduleId_, "Channel::SendPacket(channel=%d, len=%d)", channel, length);
  ScopedLock guard(callbackCritSect_);
  if (!transportPtr_) {
    Trace::Write(kTraceError, kTraceVoice, moduleId_,
                 "Channel::SendPacket() failed to send RTP packet due to invalid transport object");
    return -1;
  }
  // The exchange reads and clears the request in one step, so a single packet is altered per
  // request and the next regular one keeps its own header.
  if (insertExtraRTPPacket_.exchange(false) && length >= 2) {
    // The RTP module built this packet from the extra payload; it goes out
    // with the marker and payload type that were asked for.
    uint8_t* bytes = static_cast<uint8_t*>(const_cast<void*>(data));
    // The second byte of an RTP header holds the marker in the top bit and the payload type in the
    // other seven: marker set with type 96 gives 0x80 + 0x60 = 0xE0.
    bytes[1] = static_cast<uint8_t>((extraMarkerBit_ ? 0x80 : 0) + (extraPayloadType_ & 0x7F));
  }
  const void* out = data;
  int outLength = length;
  if (encrypting_ && encryptionPtr_ && encryptionRTPBuffer_) {
    int32_t encryptedLength = 0;
    encryptionPtr_->Encrypt(channelId_, static_cast<const uint8_t*>(data), encryptionRTPBuffer_, length,
                            &encryptedLength);
    if (encryptedLength < 1 || encryptedLength > kCryptoBufferSize) {
      SetError(VE_ENCRYPTION_FAILED, kTraceError, "Channel::SendPacket() encryption failed");
      return -1;
    }
    // Only the outgoing pointer and length are switched. data still refers to the plain packet,
    // and that is what the dump below records.
    out = encryptionRTPBuffer_;
    outLength = encryptedLength;
  }
  DumpPacket(rtpDumpOut_, data, length, "Channel::SendPacket() RTP dump to output file failed");
  const int sent = transportPtr_->SendPacket(channel, out, outLength);
  if (sent < 0) {
    Trace::Write(kTraceError, kTraceVoice, moduleId_,
                 externalTransport_ ? "Channel::SendPacket() RTP transmission using external transport failed"
                                    : "Channel::SendPacket() RTP transmission using Vox sockets failed");
    return -1;
  }
  return sent;
}

// Works like SendPacket, but with the RTCP callback and buffer, and it leaves the extra packet
// request alone: an RTCP packet that goes out in between does not use it up.
int Channel::SendRTCPPacket(int channel, const void* data, int length) {
  channel &= 0xFFFF;
  Trace::Write(kTraceStream, kTraceVoice, moduleId_, "Channel::SendRTCPPacket(channel=%d, len=%d)", channel, length);
  ScopedLock guard(callbackCritSect_);
  if (!transportPtr_) {
    Trace::Write(kTraceError, kTraceVoice, moduleId_,
                 "Channel::SendRTCPPacket() failed to send RTCP packet due to invalid transport object");
    return -1;
  }
  const void* out = data;
  int outLength = length;
  if (encrypting_ && encryptionPtr_ && encryptionRTCPBuffer_) {
    int32_t encryptedLength = 0;
    encryptionPtr_->EncryptRTCP(channelId_, static_cast<const uint8_t*>(data), encryptionRTCPBuffer_, length,
                                &encryptedLength);
    if (encryptedLength < 1 || encryptedLength > kCryptoBufferSize) {
      SetError(VE_ENCRYPTION_FAILED, kTraceError, "Channel::SendRTCPPacket() encryption failed");
      return -1;
    }
    out = encryptionRTCPBuffer_;
    outLength = encryptedLength;
  }
  // As with RTP, the dump gets the packet before encryption, and RTP and RTCP share one output
  // dump.
  DumpPacket(rtpDumpOut_, data, length, "Channel::SendPacket() RTCP dump to output file failed");
  const int sent = transportPtr_->SendRTCPPacket(channel, out, outLength);
  if (sent < 0) {
    Trace::Write(kTraceInfo, kTraceVoice, moduleId_,
                 externalTransport_ ? "Channel::SendRTCPPacket() transmission using external transport failed"
                                    : "Channel::SendRTCPPacket() transmission using Vox sockets failed");
    return -1;
  }
  return sent;
}

// Hands the bytes to the transport as they are, with no encryption, dump or header change. A
// return of -1 can mean that no transport is set; otherwise the transport's own result is passed
// on.
int32_t Channel::SendPacketRaw(const void* data, int32_t length, bool rtcp) {
  ScopedLock guard(callbackCritSect_);
  if (!transportPtr_) return -1;
  return rtcp ? transportPtr_->SendRTCPPacket(channelId_, data, length)
              : transportPtr_->SendPacket(channelId_, data, length);
}

void Channel::OnPlayTelephoneEvent(int32_t id, uint8_t event, uint16_t lengthMs, uint8_t volume) {
  Trace::Write(kTraceStream, kTraceVoice, moduleId_,
               "Channel::OnPlayTelephoneEvent(id=%d, event=%u, lengthMs=%u, volume=%u)", id, event, lengthMs,
               volume);
  // Events 0 to 15 are the DTMF digits, the only ones that have a tone to play. This is local
  // feedback through the output mixer and does not change what is sent.
  if (playOutbandDtmfEvent_ && event <= 15 && outputMixer_) {
    outputMixer_->PlayDtmfTone(event, lengthMs - 80, volume);
  }
}

// The start timestamp can only be chosen before sending begins, since a jump in the middle of a
// stream would mislead the receiver's timing.
int32_t Channel::SetInitTimestamp(uint32_t timestamp) {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_, "Channel::SetInitTimestamp()");
  if (Sending()) {
    SetError(VE_SENDING, kTraceError, "SetInitTimestamp() already sending");
    return -1;
  }
  if (rtpRtcpModule_->SetStartTimestamp(timestamp) != 0) {
    SetError(VE_RTP_RTCP_MODULE_ERROR, kTraceError, "SetInitTimestamp() failed to set timestamp");
    return -1;
  }
  return 0;
}

// Follows the same rule as SetInitTimestamp: a sequence number changed while sending would look
// like lost or reordered packets at the other end.
int32_t Channel::SetInitSequenceNumber(uint16_t sequenceNumber) {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_, "Channel::SetInitSequenceNumber()");
  if (Sending()) {
    SetError(VE_SENDING, kTraceError, "SetInitSequenceNumber() already sending");
    return -1;
  }
  if (rtpRtcpModule_->SetSequenceNumber(sequenceNumber) != 0) {
    SetError(VE_RTP_RTCP_MODULE_ERROR, kTraceError, "SetInitSequenceNumber() failed to set sequence number");
    return -1;
  }
  return 0;
}

int32_t Channel::SetRTPAudioLevelIndicationStatus(bool enable, uint8_t id) {
  // Created on first use and then kept, so switching the indication off and on again reuses the
  // same object.
  if (!rtpAudioProc_) {
    rtpAudioProc_ = AudioProcessing::Create(moduleId_);
    if (!rtpAudioProc_) {
      SetError(VE_NO_MEMORY, kTraceCritical, "Failed to create AudioProcessing");
      return -1;
    }
  }
  if (rtpAudioProc_->LevelEnable(enable) != 0) {
    // Not fatal: the warning is recorded and the setting still goes on to the RTP module, whose
    // result is returned.
    SetError(VE_APM_ERROR, kTraceWarning, "Failed to enable AudioProcessing::level_estimator()");
  }
  includeAudioLevelIndication_ = enable;
  return rtpRtcpModule_->SetRTPAudioLevelIndicationStatus(enable, id);
}

int32_t Channel::GetRTPAudioLevelIndicationStatus(bool& enabled, uint8_t& id) {
  return rtpRtcpModule_->GetRTPAudioLevelIndicationStatus(enabled, id);
}

// Tells whether the last frame type given to InFrameType was 1. The inner block ends the lock
// before the trace is written.
int32_t Channel::VoiceActivityIndicator(int32_t& activity) {
  {
    ScopedLock guard(callbackCritSect_);
    activity = sendFrameType_;
  }
  Trace::Write(kTraceStateInfo, kTraceVoice, moduleId_, "Channel::VoiceActivityIndicator(indicator=%d)", activity);
  return 0;
}

// Sets up redundant coding in three steps: RED is registered as a send codec, its payload type is
// given to the RTP module, and then the coding module is switched. The first two also run for a
// disable. A failure returns at once and does not undo the steps already done.
int32_t Channel::SetFECStatus(bool enable, int32_t redPayloadtype) {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_, "Channel::SetFECStatus()");
  CodecInst codec = {};
  bool found = false;
  const int nCodecs = AudioCodingModule::NumberOfCodecs();
  // The loop ends as soon as RED is found, so codec still holds that entry afterwards and is not
  // overwritten by the next one.
  for (int idx = 0; idx < nCodecs && !found; ++idx) {
    found = AudioCodingModule::Codec(static_cast<uint8_t>(idx), codec) == 0 && _stricmp(codec.plname, "RED") == 0;
  }
  if (!found) {
    SetError(VE_CODEC_ERROR, kTraceError, "SetFECStatus() RED is not supported");
    return -1;
  }
  // -1 asks for the payload type from the codec table; another value replaces it in both modules.
  if (redPayloadtype != -1) codec.pltype = redPayloadtype;
  if (audioCodingModule_->RegisterSendCodec(codec) != 0) {
    SetError(VE_AUDIO_CODING_MODULE_ERROR, kTraceError, "SetFECStatus() RED registration in ACM module failed");
    return -1;
  }
  if (rtpRtcpModule_->SetSendREDPayloadType(static_cast<int8_t>(codec.pltype)) != 0) {
    SetError(VE_RTP_RTCP_MODULE_ERROR, kTraceError, "SetFECStatus() RED registration in RTP/RTCP module failed");
    return -1;
  }
  if (audioCodingModule_->SetFECStatus(enable) != 0) {
    SetError(VE_AUDIO_CODING_MODULE_ERROR, kTraceError, "SetFECStatus() failed to set FEC state in the ACM");
    return -1;
  }
  return 0;
}

// With FEC off the result is 0 and redPayloadtype is not written, so enabled has to be read first.
int32_t Channel::GetFECStatus(bool& enabled, int32_t& redPayloadtype) {
  enabled = audioCodingModule_->FECStatus();
  if (!enabled) {
    Trace::Write(kTraceStateInfo, kTraceVoice, moduleId_, "GetFECStatus() => enabled=%d", enabled);
    return 0;
  }
  int8_t payloadType = 0;
  if (rtpRtcpModule_->SendREDPayloadType(payloadType) != 0) {
    SetError(VE_RTP_RTCP_MODULE_ERROR, kTraceError, "GetFECStatus() failed to retrieve RED PT from RTP/RTCP module");
    return -1;
  }
  redPayloadtype = payloadType;
  Trace::Write(kTraceStateInfo, kTraceVoice, moduleId_, "GetFECStatus() => enabled=%d, redPayloadtype=%d", enabled,
               redPayloadtype);
  return 0;
}

// Sends one additional packet with the application's payload, marker and payload type. The RTP
// module is given the last regular type and timestamp, and SendPacket then rewrites the header
// byte on the way out.
int32_t Channel::InsertExtraRTPPacket(uint8_t payloadType, bool markerBit, const char* payloadData,
                                      uint16_t payloadSize) {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_, "Channel::InsertExtraRTPPacket(payloadType=%u, payloadSize=%u)",
               payloadType, payloadSize);
  if (payloadType > 127) {
    SetError(VE_INVALID_PLTYPE, kTraceError, "InsertExtraRTPPacket() invalid payload type");
    return -1;
  }
  if (!payloadData) {
    SetError(VE_INVALID_ARGUMENT, kTraceError, "InsertExtraRTPPacket() invalid payload data");
    return -1;
  }
  // The payload has to fit in one packet, because the marker and type are written into a single
  // packet only.
  if (payloadSize > rtpRtcpModule_->MaxDataPayloadLength()) {
    SetError(VE_INVALID_ARGUMENT, kTraceError, "InsertExtraRTPPacket() invalid payload size");
    return -1;
  }
  if (!Sending()) {
    SetError(VE_NOT_SENDING, kTraceError, "InsertExtraRTPPacket() not sending");
    return -1;
  }
  {
    ScopedLock guard(callbackCritSect_);
    // Stored before the request flag is raised, so that SendPacket finds the right values once it
    // sees the flag. The lock ends with this block, since SendPacket takes the same one.
    extraMarkerBit_ = markerBit;
    extraPayloadType_ = payloadType;
  }
  insertExtraRTPPacket_ = true;
  if (rtpRtcpModule_->SendOutgoingData(kAudioFrameSpeech, lastPayloadType_, lastLocalTimeStamp_, -1,
                                       reinterpret_cast<const uint8_t*>(payloadData), payloadSize, nullptr) != 0) {
    // Takes the request back, or the next regular packet would go out with the extra packet's
    // marker and payload type.
    insertExtraRTPPacket_ = false;
    SetError(VE_RTP_RTCP_MODULE_ERROR, kTraceError, "InsertExtraRTPPacket() failed to send extra RTP packet");
    return -1;
  }
  return 0;
}

}  // namespace vox
