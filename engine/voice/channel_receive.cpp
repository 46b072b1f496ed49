// The receive path of a channel: packets from the sockets or from the
// application through decryption to the RTP module, the module's reports
// back, the jitter buffer feed and the delay estimate, and the receive-side
// settings.
#include <plat/crt.h>

#include <cstdio>
#include <cstring>

#include "engine/device/audio_device.h"
#include "engine/rtp/rtp_header.h"
#include "engine/rtp/rtp_rtcp_module.h"
#include "engine/voice/channel.h"
#include "engine/voice/critical_section.h"
#include "engine/voice/voe_errors.h"
#include "engine/voice/voe_statistics.h"

namespace vox {

// Entry point for an RTP packet from the sockets, and through ReceivedRTPPacket from the
// application. The address and port are used for the trace alone. Nothing is returned: a packet
// that fails decryption or that the RTP module refuses shows up through SetError.
void Channel::IncomingRTPPacket(const int8_t* packet, int32_t length, const char* fromIP, uint16_t fromPort) {
  Trace::Write(kTraceStream, kTraceVoice, moduleId_,
               "Channel::IncomingRTPPacket(rtpPacketLength=%d, fromIP=%s, fromPort=%u)", length,
               fromIP ? fromIP : "", fromPort);
  // The RTP module takes a 16-bit length, so anything above 65535 must stop here: 65536 would be
  // cast to 0.
  if (!packet || length <= 0 || length > 0xFFFF) return;
  uint32_t playoutTimestamp = 0;
  // Refreshed before the packet reaches the RTP module, because UpdatePacketDelay measures the
  // packet's timestamp against this value. If the playout position can't be read, the previous
  // value stays in use.
  if (GetPlayoutTimeStamp(playoutTimestamp) == 0) playoutTimeStampRTP_ = playoutTimestamp;

  const uint8_t* data = reinterpret_cast<const uint8_t*>(packet);
  // Without decryption the caller's bytes go straight to the RTP module. The channel's buffer is
  // not touched, so this path does not take the callback lock.
  if (!decrypting_) {
    DumpPacket(rtpDumpIn_, data, length, "Channel::IncomingRTPPacket() RTP dump to input file failed");
    if (rtpRtcpModule_->IncomingPacket(data, static_cast<uint16_t>(length)) == -1) {
      SetError(VE_SOCKET_TRANSPORT_MODULE_ERROR, kTraceWarning, "Channel::IncomingRTPPacket() RTP packet is invalid");
    }
    return;
  }
  // The decrypted packet lives in the channel's buffer, which the lock
  // keeps for this packet until the RTP module is done with it.
  ScopedLock guard(callbackCritSect_);
  int32_t dataLength = length;
  if (encryptionPtr_ && decryptionRTPBuffer_) {
    // The callback writes into the fixed buffer: a longer packet is dropped
    // before it is handed over.
    if (length > kCryptoBufferSize) {
      SetError(VE_DECRYPTION_FAILED, kTraceError, "Channel::IncomingRTPPacket() packet longer than the decryption buffer");
      return;
    }
    // Starts at 0 so that a callback which reports no length is treated as a failed decryption.
    int32_t decryptedLength = 0;
    encryptionPtr_->Decrypt(channelId_, data, decryptionRTPBuffer_, length, &decryptedLength);
    if (decryptedLength <= 0 || decryptedLength > kCryptoBufferSize) {
      SetError(VE_DECRYPTION_FAILED, kTraceError, "Channel::IncomingRTPPacket() decryption failed");
      return;
    }
    // From here on the dump and the RTP module both work on the decrypted bytes and their length,
    // so the input dump holds the packet in its decrypted form.
    data = decryptionRTPBuffer_;
    dataLength = decryptedLength;
  }
  DumpPacket(rtpDumpIn_, data, dataLength, "Channel::IncomingRTPPacket() RTP dump to input file failed");
  if (rtpRtcpModule_->IncomingPacket(data, static_cast<uint16_t>(dataLength)) == -1) {
    SetError(VE_SOCKET_TRANSPORT_MODULE_ERROR, kTraceWarning, "Channel::IncomingRTPPacket() RTP packet is invalid");
  }
}

// The RTCP twin of IncomingRTPPacket, with its own playout timestamp and its own decryption
// buffer. Both kinds of packet go to the same dump and to the same IncomingPacket call of the RTP
// module.
void Channel::IncomingRTCPPacket(const int8_t* packet, int32_t length, const char* fromIP, uint16_t fromPort) {
  Trace::Write(kTraceStream, kTraceVoice, moduleId_,
               "Channel::IncomingRTCPPacket(rtcpPacketLength=%d, fromIP=%s, fromPort=%u)", length,
               fromIP ? fromIP : "", fromPort);
  if (!packet || length <= 0 || length > 0xFFFF) return;
  uint32_t playoutTimestamp = 0;
  // Kept apart from the RTP value: the delay estimate reads only playoutTimeStampRTP_, so an RTCP
  // packet does not shift the reference it measures against.
  if (GetPlayoutTimeStamp(playoutTimestamp) == 0) playoutTimeStampRTCP_ = playoutTimestamp;

  const uint8_t* data = reinterpret_cast<const uint8_t*>(packet);
  if (!decrypting_) {
    DumpPacket(rtpDumpIn_, data, length, "Channel::IncomingRTCPPacket() RTCP dump to input file failed");
    if (rtpRtcpModule_->IncomingPacket(data, static_cast<uint16_t>(length)) == -1) {
      SetError(VE_SOCKET_TRANSPORT_MODULE_ERROR, kTraceWarning, "Channel::IncomingRTCPPacket() RTCP packet is invalid");
    }
    return;
  }
  // The decrypted packet lives in the channel's buffer, which the lock
  // keeps for this packet until the RTP module is done with it.
  ScopedLock guard(callbackCritSect_);
  int32_t dataLength = length;
  if (encryptionPtr_ && decryptionRTCPBuffer_) {
    // The callback writes into the fixed buffer: a longer packet is dropped
    // before it is handed over.
    if (length > kCryptoBufferSize) {
      SetError(VE_DECRYPTION_FAILED, kTraceError, "Channel::IncomingRTCPPacket() packet longer than the decryption buffer");
      return;
    }
    // As for RTP, a length that the callback leaves at 0 counts as a failure.
    int32_t decryptedLength = 0;
    encryptionPtr_->DecryptRTCP(channelId_, data, decryptionRTCPBuffer_, length, &decryptedLength);
    if (decryptedLength <= 0 || decryptedLength > kCryptoBufferSize) {
      SetError(VE_DECRYPTION_FAILED, kTraceError, "Channel::IncomingRTCPPacket() decryption failed");
      return;
    }
    data = decryptionRTCPBuffer_;
    dataLength = decryptedLength;
  }
  DumpPacket(rtpDumpIn_, data, dataLength, "Channel::IncomingRTCPPacket() RTCP dump to input file failed");
  if (rtpRtcpModule_->IncomingPacket(data, static_cast<uint16_t>(dataLength)) == -1) {
    SetError(VE_SOCKET_TRANSPORT_MODULE_ERROR, kTraceWarning, "Channel::IncomingRTCPPacket() RTCP packet is invalid");
  }
}

// Feeds a packet from the application into the same path as one from a socket, with a loopback
// address and port 0 to fill the trace. The result is 0 even for a packet that is dropped; the
// reason then has to be read from the last error.
int32_t Channel::ReceivedRTPPacket(const int8_t* data, int32_t length) {
  Trace::Write(kTraceStream, kTraceVoice, moduleId_, "Channel::ReceivedRTPPacket()");
  IncomingRTPPacket(data, length, "127.0.0.1", 0);
  return 0;
}

// Same as ReceivedRTPPacket, for RTCP: 0 says that the packet was passed on, not that it was
// accepted.
int32_t Channel::ReceivedRTCPPacket(const int8_t* data, int32_t length) {
  Trace::Write(kTraceStream, kTraceVoice, moduleId_, "Channel::ReceivedRTCPPacket()");
  IncomingRTCPPacket(data, length, "127.0.0.1", 0);
  return 0;
}

// Takes the payload that the RTP module has unpacked and puts it in the jitter buffer of the
// coding module. The delay estimate is updated only for payloads the coding module accepted, and a
// failure of that update does not change the result.
int32_t Channel::OnReceivedPayloadData(const uint8_t* payloadData, uint16_t payloadSize,
                                       const RTPHeader* rtpHeader) {
  if (!rtpHeader) return -1;
  Trace::Write(kTraceStream, kTraceVoice, moduleId_,
               "Channel::OnReceivedPayloadData(payloadSize=%d, payloadType=%u, audioChannel=%u)", payloadSize,
               rtpHeader->payloadType, rtpHeader->type.audio.channel);
  // A channel that is not playing has nobody to drain the jitter buffer, so the payload is counted
  // and dropped. Returning 0 keeps this from looking like an error to the caller.
  if (!playing_) {
    Trace::Write(kTraceStream, kTraceVoice, moduleId_, "received packet is discarded since playing is not activated");
    ++numberOfDiscardedPackets_;
    return 0;
  }
  if (audioCodingModule_->IncomingPacket(payloadData, payloadSize, *rtpHeader) != 0) {
    SetError(VE_AUDIO_CODING_MODULE_ERROR, kTraceWarning,
             "Channel::OnReceivedPayloadData() unable to push data to the ACM");
    return -1;
  }
  UpdatePacketDelay(rtpHeader->timestamp, rtpHeader->sequenceNumber);
  return 0;
}

// Registers the codec of an incoming payload type with the coding module, from the values the
// caller gives. A null name becomes an empty one, and the name is cut to 31 characters.
int32_t Channel::OnInitializeDecoder(int32_t, int8_t payloadType, const char* payloadName, int32_t frequency,
                                     uint8_t channels, uint32_t rate) {
  CodecInst codec = {};
  codec.pltype = payloadType;
  std::snprintf(codec.plname, sizeof(codec.plname), "%.31s", payloadName ? payloadName : "");
  codec.plfreq = frequency;
  codec.channels = channels;
  codec.rate = static_cast<int32_t>(rate);
  CodecInst entry;
  // The caller gives no packet size, so it is taken from the coding module's own table. If the
  // table has no such codec the size stays 0 and the registration below decides whether the codec
  // is usable.
  if (AudioCodingModule::CodecByName(codec.plname, entry, frequency, channels) == 0) codec.pacsize = entry.pacsize;
  if (audioCodingModule_->RegisterReceiveCodec(codec) == -1) {
    Trace::Write(kTraceWarning, kTraceVoice, moduleId_,
                 "Channel::OnInitializeDecoder() invalid codec (pt=%d, name=%s) received - 1", payloadType,
                 codec.plname);
    if (engineStatistics_) engineStatistics_->SetLastError(VE_AUDIO_CODING_MODULE_ERROR);
    return -1;
  }
  return 0;
}

// Reports that packets have stopped arriving, provided that an observer is set and the channel is
// receiving or uses an external transport. The flag is set only together with a report, so
// OnReceivedPacket announces a restart only after a timeout the observer has heard of.
void Channel::OnPacketTimeout(int32_t id) {
  if (!engineCallbackCritSect_) return;
  ScopedLock guard(engineCallbackCritSect_);
  if (voiceEngineObserver_ && (receiving_ || externalTransport_)) {
    rtpPacketTimedOut_ = true;
    Trace::Write(kTraceInfo, kTraceVoice, moduleId_,
                 "Channel::OnPacketTimeout() => CallbackOnError(VE_RECEIVE_PACKET_TIMEOUT)");
    // The low 16 bits of the id are the channel number that observers expect: 0x00020005 is
    // reported as 5.
    voiceEngineObserver_->CallbackOnError(id & 0xFFFF, VE_RECEIVE_PACKET_TIMEOUT);
  }
}

// The counterpart of OnPacketTimeout. RTCP packets do not end a timeout, and clearing the flag
// before the callback gives one restart report per timeout, however many packets follow.
void Channel::OnReceivedPacket(int32_t id, RtpPacketKind packetType) {
  if (packetType != kPacketRtp || !engineCallbackCritSect_) return;
  ScopedLock guard(engineCallbackCritSect_);
  if (rtpPacketTimedOut_ && voiceEngineObserver_) {
    rtpPacketTimedOut_ = false;
    voiceEngineObserver_->CallbackOnError(id & 0xFFFF, VE_PACKET_RECEIPT_RESTARTED);
  }
}

// Turns the RTP module's periodic verdict into alive or dead, counts it and tells the observer.
// With no observer flagged it returns before counting, so the counters stand still as well.
void Channel::OnPeriodicDeadOrAlive(int32_t id, RTPAliveType alive) {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_, "Channel::OnPeriodicDeadOrAlive(id=%d, alive=%d)", id, alive);
  if (!connectionObserver_) return;
  bool isAlive = true;
  if (alive == kRtpDead) {
    isAlive = false;
  } else if (alive == kRtpNoRtp && playing_) {
    // Without RTP the verdict is open, so a playing channel goes by the speech type that
    // GetAudioFrame stored from its last frame: 3 means dead, anything else alive. A channel that
    // is not playing counts as alive in this case.
    isAlive = outputSpeechType_ != 3;
  }
  if (isAlive) {
    ++countAliveDetections_;
  } else {
    ++countDeadDetections_;
  }
  ScopedLock guard(callbackCritSect_);
  // The flag was read before the lock was taken, so the pointer is checked again under it; the
  // observer may have gone in between.
  if (connectionObserverPtr_) connectionObserverPtr_->OnPeriodicDeadOrAlive(id & 0xFFFF, isAlive);
}

// A new SSRC means a new stream, so the receive counters and statistics start again. This comes
// before the observer check because it must happen whether or not anyone is listening.
void Channel::OnIncomingSSRCChanged(int32_t id, uint32_t ssrc) {
  rtpRtcpModule_->ResetReceiveDataCountersRTP();
  rtpRtcpModule_->ResetStatisticsRTP();
  if (!rtpObserver_) return;
  ScopedLock guard(callbackCritSect_);
  if (rtpObserverPtr_) rtpObserverPtr_->OnIncomingSSRCChanged(id & 0xFFFF, ssrc);
}

// A change in the contributing sources leaves the stream itself the same, so no statistics are
// reset here.
void Channel::OnIncomingCSRCChanged(int32_t id, uint32_t csrc, bool added) {
  if (!rtpObserver_) return;
  ScopedLock guard(callbackCritSect_);
  if (rtpObserverPtr_) rtpObserverPtr_->OnIncomingCSRCChanged(id & 0xFFFF, csrc, added);
}

void Channel::OnApplicationDataReceived(int32_t id, uint8_t subType, uint32_t name, uint16_t length,
                                        const uint8_t* data) {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_,
               "Channel::OnApplicationDataReceived(id=%d, subType=%u, name=%u, length=%u)", id, subType, name,
               length);
  if (!rtcpObserver_) return;
  ScopedLock guard(callbackCritSect_);
  // The observer takes data before length, the reverse of this method's own parameter order.
  if (rtcpObserverPtr_) rtcpObserverPtr_->OnApplicationDataReceived(id & 0xFFFF, subType, name, data, length);
}

// Received telephone events are only traced here; nothing is played or reported.
void Channel::OnReceivedTelephoneEvent(int32_t id, uint8_t event, bool endOfEvent) {
  Trace::Write(kTraceStream, kTraceVoice, moduleId_,
               "Channel::OnReceivedTelephoneEvent(id=%d, event=%u, endOfEvent=%d)", id, event, endOfEvent);
}

// Gives the clock that RTP timestamps count in, which for two codecs is not the sampling rate.
// G.722 samples at 16000 Hz but its RTP clock is 8000, and Opus timestamps run at 48000 whatever
// the decoder's rate. Other codecs, or a failure to read the codec, give back the frequency passed
// in.
int32_t Channel::RtpClockOfReceiveCodec(int32_t frequency) {
  CodecInst codec;
  if (audioCodingModule_->ReceiveCodec(codec) == 0) {
    if (_stricmp(codec.plname, "G722") == 0) return 8000;
    if (_stricmp(codec.plname, "opus") == 0) return 48000;
  }
  return frequency;
}

// Works out the RTP timestamp of the sound leaving the loudspeaker now: the coding module's
// playout timestamp less what the audio device still holds. On failure it returns -1 and leaves
// the output untouched, which lets callers keep their last value.
int32_t Channel::GetPlayoutTimeStamp(uint32_t& playoutTimestamp) {
  uint32_t timestamp = 0;
  if (audioCodingModule_->PlayoutTimestamp(timestamp) != 0) {
    Trace::Write(kTraceWarning, kTraceVoice, moduleId_,
                 "Channel::GetPlayoutTimeStamp() failed to read playout timestamp from the ACM");
    return -1;
  }
  uint16_t delayMs = 0;
  if (!audioDeviceModule_ || audioDeviceModule_->PlayoutDelay(delayMs) != 0) {
    Trace::Write(kTraceWarning, kTraceVoice, moduleId_,
                 "Channel::GetPlayoutTimeStamp() failed to read playout delay from the ADM");
    return -1;
  }
  const int32_t frequency = RtpClockOfReceiveCodec(audioCodingModule_->PlayoutFrequency());
  // The delay is converted to timestamp units before the subtraction: 60 ms at a clock of 8000 is
  // 60 * 8 = 480 units. Unsigned arithmetic keeps the result right when the timestamp wraps past
  // 0.
  playoutTimestamp = timestamp - static_cast<uint32_t>(delayMs) * static_cast<uint32_t>(frequency / 1000);
  Trace::Write(kTraceStream, kTraceVoice, moduleId_, "Channel::GetPlayoutTimeStamp() => playoutTimestamp = %lu",
               static_cast<unsigned long>(playoutTimestamp));
  return 0;
}

namespace {

// Timestamp units to milliseconds at one of the RTP clocks the channel
// knows; false for any other clock.
bool TimestampToMs(uint32_t diff, int32_t frequency, uint32_t& ms) {
  // A 20 ms step comes out as 20 at each clock: 160 >> 3, 320 >> 4, 640 >> 5 and 960 / 48. For an
  // unknown clock ms is not written, so the result must be checked first.
  switch (frequency) {
    case 8000: ms = diff >> 3; return true;
    case 16000: ms = diff >> 4; return true;
    case 32000: ms = diff >> 5; return true;
    case 48000: ms = diff / 48; return true;
    default: return false;
  }
}

}  // namespace

// Keeps the two values that GetDelayEstimate adds up: a running average of how far arriving
// packets are ahead of playout, and the length of audio in one packet. Both come from RTP
// timestamps, so the RTP clock of the codec is needed, not its sampling rate.
int32_t Channel::UpdatePacketDelay(uint32_t timestamp, uint16_t sequenceNumber) {
  Trace::Write(kTraceStream, kTraceVoice, moduleId_, "Channel::UpdatePacketDelay(timestamp=%lu, sequenceNumber=%u)",
               static_cast<unsigned long>(timestamp), sequenceNumber);
  const int32_t frequency = RtpClockOfReceiveCodec(audioCodingModule_->ReceiveFrequency());
  const uint32_t lastPlayout = playoutTimeStampRTP_;
  if (timestamp != lastPlayout) {
    uint32_t diffMs = 0;
    if (!TimestampToMs(timestamp - lastPlayout, frequency, diffMs)) {
      Trace::Write(kTraceWarning, kTraceVoice, moduleId_, "Channel::UpdatePacketDelay() invalid sample rate");
      return -1;
    }
    // A packet behind the playout point makes the unsigned difference wrap to a huge number: 80
    // units late at 8000 Hz gives 536870902 ms. That, and any lead above five seconds, is counted
    // as no delay.
    if (diffMs > 5000) diffMs = 0;
    const uint32_t average = averageDelayMs_;
    // The average is held in tenths of a millisecond, with 7/8 of the old value and 1/8 of the
    // new, and 4 added to round the shift. A first lead of 60 ms gives 600; a next one of 80 ms
    // gives (4200 + 800 + 4) >> 3 = 625, or 62.5 ms. An average of 0 means no history, so the next
    // value is taken whole.
    averageDelayMs_ = average == 0 ? diffMs * 10 : (average * 7 + diffMs * 10 + 4) >> 3;
    // Only neighbouring packets tell the packet length. The cast keeps the test right at the wrap,
    // where 0 follows 65535 and the difference still comes out as 1.
    if (static_cast<uint16_t>(sequenceNumber - previousSequenceNumber_) == 1) {
      uint32_t packetDelayMs = 0;
      // Steps outside 10 to 60 ms, such as a timestamp jump after a pause, are not taken as a
      // packet length, and the previous length stays.
      if (TimestampToMs(timestamp - previousTimestamp_, frequency, packetDelayMs) && packetDelayMs >= 10 &&
          packetDelayMs <= 60) {
        recPacketDelayMs_ = static_cast<uint16_t>(packetDelayMs);
      }
    }
  }
  // Stored even when the timestamp equals the playout point and no estimate was made, so that the
  // next packet is compared with its true predecessor.
  previousTimestamp_ = timestamp;
  previousSequenceNumber_ = sequenceNumber;
  return 0;
}

// The engine numbers the playout modes 0 normal, 1 streaming, 2 fax; the
// coding module numbers them 0 normal, 1 fax, 2 streaming.
int32_t Channel::SetJbufPlayoutMode(int32_t mode) {
  // Streaming and fax swap numbers, so 1 becomes 2 and 2 becomes 1; a value outside the three
  // modes falls back to normal.
  const int32_t moduleMode = mode == 1 ? 2 : (mode == 2 ? 1 : 0);
  if (audioCodingModule_->SetPlayoutMode(moduleMode) != 0) {
    SetError(VE_AUDIO_CODING_MODULE_ERROR, kTraceError, "SetJbufPlayoutMode() failed to set playout mode");
    return -1;
  }
  return 0;
}

// Undoes the renumbering of SetJbufPlayoutMode. A module mode outside 0 to 2 leaves the caller's
// variable as it was, still with a result of 0.
int32_t Channel::GetJbufPlayoutMode(int32_t& mode) {
  int32_t moduleMode = -1;
  if (audioCodingModule_->PlayoutMode(moduleMode) != 0) return -1;
  if (moduleMode == 0)
    mode = 0;
  else if (moduleMode == 1)
    mode = 2;
  else if (moduleMode == 2)
    mode = 1;
  Trace::Write(kTraceStateInfo, kTraceVoice, moduleId_, "Channel::GetJbufPlayoutMode() => mode=%u",
               static_cast<uint32_t>(mode));
  return 0;
}

// The noise modes have the same numbers in the engine and the coding module, so unlike the playout
// mode they pass through unchanged. Values other than 1 and 2 become 0.
int32_t Channel::SetJbufBGNMode(int32_t mode) {
  if (audioCodingModule_->SetBackgroundNoiseMode(mode == 1 || mode == 2 ? mode : 0) != 0) {
    SetError(VE_AUDIO_CODING_MODULE_ERROR, kTraceError, "SetBackgroundNoiseMode() failed to set noise mode");
    return -1;
  }
  return 0;
}

int32_t Channel::GetJbufBGNMode(int32_t& mode) {
  int32_t moduleMode = -1;
  if (audioCodingModule_->BackgroundNoiseMode(moduleMode) != 0) return -1;
  // An unknown module mode is not passed on, and the caller's variable keeps its value.
  if (moduleMode >= 0 && moduleMode <= 2) mode = moduleMode;
  Trace::Write(kTraceStateInfo, kTraceVoice, moduleId_, "Channel::GetJbufBGNMode() => mode=%u",
               static_cast<uint32_t>(mode));
  return 0;
}

int32_t Channel::GetNetworkStatistics(ACMNetworkStatistics& statistics) {
  return audioCodingModule_->NetworkStatistics(statistics);
}

// Accepts 0 to 1000 ms. The range is checked before the cast to a signed value, and a refused
// delay leaves the coding module's setting alone.
int32_t Channel::SetMinimumPlayoutDelay(uint32_t delayMs) {
  if (delayMs > 1000) {
    SetError(VE_INVALID_ARGUMENT, kTraceError, "SetMinimumPlayoutDelay() invalid min delay");
    return -1;
  }
  if (audioCodingModule_->SetMinimumPlayoutDelay(static_cast<int32_t>(delayMs)) != 0) {
    SetError(VE_AUDIO_CODING_MODULE_ERROR, kTraceError, "SetMinimumPlayoutDelay() failed to set min playout delay");
    return -1;
  }
  return 0;
}

int32_t Channel::GetDelayEstimate(int32_t& delayMs) const {
  // Rounds the average from tenths to whole milliseconds and adds one packet length: an average of
  // 625 with 20 ms packets gives 630 / 10 + 20 = 83 ms.
  delayMs = static_cast<int32_t>((averageDelayMs_ + 5) / 10 + recPacketDelayMs_);
  return 0;
}

// The form of GetPlayoutTimeStamp that sets the last error; the two names differ only in one
// capital letter. The caller's variable is written only on success.
int32_t Channel::GetPlayoutTimestamp(uint32_t& timestamp) {
  uint32_t playoutTimestamp = 0;
  if (GetPlayoutTimeStamp(playoutTimestamp) != 0) {
    SetError(VE_CANNOT_RETRIEVE_VALUE, kTraceError, "GetPlayoutTimestamp() failed to retrieve timestamp");
    return -1;
  }
  timestamp = playoutTimestamp;
  Trace::Write(kTraceStateInfo, kTraceVoice, moduleId_, "GetPlayoutTimestamp() => timestamp=%u", timestamp);
  return 0;
}

// The RTP module counts in milliseconds, so 5 seconds is handed over as 5000, and a timeout of 0
// switches the check off. The members keep the setting in seconds for
// GetPacketTimeoutNotification.
int32_t Channel::SetPacketTimeoutNotification(bool enable, int32_t timeoutSeconds) {
  if (enable) {
    rtpRtcpModule_->SetPacketTimeout(static_cast<uint32_t>(timeoutSeconds) * 1000, 0);
    rtpPacketTimeOutIsEnabled_ = true;
    rtpTimeOutSeconds_ = timeoutSeconds;
  } else {
    rtpRtcpModule_->SetPacketTimeout(0, 0);
    rtpPacketTimeOutIsEnabled_ = false;
    rtpTimeOutSeconds_ = 0;
  }
  return 0;
}

int32_t Channel::GetPacketTimeoutNotification(bool& enabled, int32_t& timeoutSeconds) {
  enabled = rtpPacketTimeOutIsEnabled_;
  // When the notification is off, the caller's timeout variable is not written.
  if (enabled) timeoutSeconds = rtpTimeOutSeconds_;
  Trace::Write(kTraceStateInfo, kTraceVoice, moduleId_,
               "GetPacketTimeoutNotification() => enabled=%d, timeoutSeconds=%d", enabled, timeoutSeconds);
  return 0;
}

// A missing observer only draws a warning, so the periodic check can be enabled before one is
// registered. Enabling also sets both counters back to 0, even if the check was already running.
int32_t Channel::SetPeriodicDeadOrAliveStatus(bool enable, int32_t sampleTimeSeconds) {
  if (!connectionObserverPtr_) {
    Trace::Write(kTraceWarning, kTraceVoice, moduleId_,
                 "SetPeriodicDeadOrAliveStatus() connection observer has not been registered");
  }
  if (enable) ResetDeadOrAliveCounters();
  bool enabled = false;
  uint8_t currentSampleTime = 0;
  // Read first because a disable has to hand the module the sample time it already has.
  rtpRtcpModule_->PeriodicDeadOrAliveStatus(enabled, currentSampleTime);
  // A disable keeps the sample time that was set before, whatever time the
  // caller gives with it (the module takes no time of 0).
  const uint8_t sampleTime = enable ? static_cast<uint8_t>(sampleTimeSeconds) : currentSampleTime;
  if (!enable && sampleTime == 0) return 0;  // never enabled: already off
  if (rtpRtcpModule_->SetPeriodicDeadOrAliveStatus(enable, sampleTime) != 0) {
    SetError(VE_RTP_RTCP_MODULE_ERROR, kTraceError,
             "SetPeriodicDeadOrAliveStatus() failed to set dead-or-alive status");
    return -1;
  }
  return 0;
}

int32_t Channel::GetPeriodicDeadOrAliveStatus(bool& enabled, int32_t& sampleTimeSeconds) {
  uint8_t sampleTime = 0;
  rtpRtcpModule_->PeriodicDeadOrAliveStatus(enabled, sampleTime);
  sampleTimeSeconds = sampleTime;
  Trace::Write(kTraceStateInfo, kTraceVoice, moduleId_,
               "GetPeriodicDeadOrAliveStatus() => enabled=%d, sampleTimeSeconds=%d", enabled, sampleTimeSeconds);
  return 0;
}

// The counters are given out only while the periodic check is enabled; otherwise the result is -1
// and both outputs stay untouched.
int32_t Channel::GetDeadOrAliveCounters(int32_t& countDead, int32_t& countAlive) {
  bool enabled = false;
  uint8_t sampleTime = 0;
  rtpRtcpModule_->PeriodicDeadOrAliveStatus(enabled, sampleTime);
  if (!enabled) return -1;
  countDead = static_cast<int32_t>(countDeadDetections_.load());
  countAlive = static_cast<int32_t>(countAliveDetections_.load());
  return 0;
}

void Channel::ResetDeadOrAliveCounters() {
  countDeadDetections_ = 0;
  countAliveDetections_ = 0;
}

}  // namespace vox
