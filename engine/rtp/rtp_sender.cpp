/*
 * Sends one RTP stream, audio or video, from raw frames to the transport. SendOutgoingData checks
 * the payload type and hands the frame to the audio or video sender; OutgoingPacket stores a built
 * packet in the history, then sends it or queues it for ProcessSendToNetwork. NACKs are answered
 * from that same history, under a bitrate limit. sendLock_ guards the stream state and counters,
 * transportLock_ guards the transport pointer, and sendLock_ is released before a packet goes to
 * the transport. Nested calls take sendLock_ again on the same thread, so it has to be re-entrant.
 */
#include "engine/rtp/rtp_sender.h"

#include <plat/rand.h>

#include <cstring>
#include <new>

#include "engine/rtp/rtp_random.h"
#include "engine/rtp/rtp_sender_audio.h"
#include "engine/rtp/rtp_sender_video.h"
#include "engine/rtp/rtp_utility.h"
#include "engine/rtp/ssrc_database.h"
#include "engine/voice/critical_section.h"
#include "engine/voice/fragmentation_header.h"
#include "engine/voice/trace.h"
#include "engine/voice/transport.h"

namespace vox {

namespace {

// Keeps the low 16 bits of the random word, since RTP sequence numbers are 16 bits wide.
uint16_t RandomSequenceNumber() { return static_cast<uint16_t>(RtpRandom32()); }

}  // namespace

RTPSender::RTPSender(int32_t id, bool audio, Clock* clock)
    : clock_(clock),
      totalBitrate_(clock),
      id_(id),
      audio_(audio),
      sendLock_(CriticalSection::Create()),
      transportLock_(CriticalSection::Create()),
      nackBitrate_(clock),
      packetHistory_(clock),
      sendBucket_(clock),
      timeLastSendToNetworkUpdate_(clock->NowMs()),
      ssrcDatabase_(SSRCDatabase::GetSSRCDatabase()) {
  // The SSRC and sequence number are set before the media sender is created, because that sender
  // receives this object while the constructor is still running.
  ssrc_ = ssrcDatabase_->CreateSSRC();
  // The first sequence number is random (RFC 3550 section 5.1).
  sequenceNumber_ = RandomSequenceNumber();
  // Exactly one media sender is created. The forwarding methods further down test audio_ or the
  // pointer before they use either one.
  if (audio_)
    audioSender_ = new RTPSenderAudio(id, clock, this);
  else
    videoSender_ = new RTPSenderVideo(id, clock, this);
  Trace::Write(kTraceMemory, kTraceRtpRtcp, id_, "%s created", "vox::RTPSender::RTPSender");
}

RTPSender::~RTPSender() {
  // The SSRCs go back while the database reference is still held; ReturnSSRCDatabase gives that
  // reference up. An RTX SSRC supplied by the caller was not drawn from the database, so it is not
  // handed back.
  ssrcDatabase_->RemoveSSRC(ssrc_);
  if (rtxSsrcDrawn_) ssrcDatabase_->RemoveSSRC(rtxSsrc_);
  SSRCDatabase::ReturnSSRCDatabase();
  delete audioSender_;
  delete videoSender_;
  // The registry owns its Payload objects, so whatever DeRegisterSendPayload has not deleted is
  // freed here.
  for (auto& [pt, payload] : payloads_) delete payload;
  payloads_.clear();
  sendBucket_.Reset();
  extensionMap_.Erase();
  delete sendLock_;
  delete transportLock_;
  Trace::Write(kTraceMemory, kTraceRtpRtcp, id_, "%s deleted", "vox::RTPSender::~RTPSender");
}

// ---- configuration ----

int32_t RTPSender::RegisterSendTransport(Transport* transport) {
  // Sends hold this lock during SendPacket, so a swap waits for a send in progress and the old
  // transport is no longer called once this returns. The pointer is not owned. With null, sends
  // count as failed.
  ScopedLock guard(transportLock_);
  transport_ = transport;
  return 0;
}

int32_t RTPSender::SetMaxPayloadLength(uint16_t length, uint16_t packetOverHead) {
  // The upper bound matches the fixed packet buffers that stored packets are read back into when
  // they are resent or paced.
  if (length < 100 || length > kRtpPacketBufferSize) {
    Trace::Write(kTraceError, kTraceRtpRtcp, id_, "%s invalid argument", "vox::RTPSender::SetMaxPayloadLength");
    return -1;
  }
  ScopedLock guard(sendLock_);
  maxPayloadLength_ = length;
  packetOverHead_ = packetOverHead;
  Trace::Write(kTraceInfo, kTraceRtpRtcp, id_, "SetMaxPayloadLength to %d.", length);
  return 0;
}

uint16_t RTPSender::MaxPayloadLength() const {
  ScopedLock guard(sendLock_);
  return maxPayloadLength_;
}

uint16_t RTPSender::PacketOverHead() const {
  ScopedLock guard(sendLock_);
  return packetOverHead_;
}

uint16_t RTPSender::MaxDataPayloadLength() const {
  // RTPHeaderLength takes sendLock_ itself. The sums below use a signed 32-bit value so that
  // overheads larger than the maximum end as 0 and do not wrap.
  const uint16_t header = RTPHeaderLength();
  ScopedLock guard(sendLock_);
  int32_t length = maxPayloadLength_ - header;
  if (!audio_) {
    // RTX puts the 2-byte original sequence number in front of the payload. With a maximum of 1200
    // and a 12-byte header, 1186 bytes are left before the FEC overhead comes off.
    if (rtx_) length -= 2;
    length -= videoSender_->FECPacketOverhead();
  }
  return static_cast<uint16_t>(length > 0 ? length : 0);
}

uint16_t RTPSender::RTPHeaderLength() const {
  ScopedLock guard(sendLock_);
  // The fixed RTP header is 12 bytes and each CSRC adds 4, so two CSRCs give 20 before the
  // extensions.
  uint16_t length = 12;
  if (includeCSRCs_) length = static_cast<uint16_t>(length + 4 * csrcCount_);
  return static_cast<uint16_t>(length + extensionMap_.GetTotalLengthInBytes());
}

void RTPSender::SetTargetSendBitrate(uint32_t bits) {
  ScopedLock guard(sendLock_);
  // Stored in whole kbit/s with the fraction dropped, so 64500 becomes 64. A target of 0 turns off
  // the NACK limit in ProcessNACKBitRate and yields no padding in SendPaddingForTargetBitrate.
  targetSendBitrate_ = static_cast<uint16_t>(bits / 1000);
}

uint16_t RTPSender::TargetSendBitrateKbit() const {
  ScopedLock guard(sendLock_);
  return targetSendBitrate_;
}

uint16_t RTPSender::BitrateSentKbit() const {
  ScopedLock guard(sendLock_);
  return static_cast<uint16_t>(totalBitrate_.CurrentBitrate() / 1000);
}

int32_t RTPSender::SetSendingMediaStatus(bool enabled) {
  ScopedLock guard(sendLock_);
  sendingMedia_ = enabled;
  return 0;
}

bool RTPSender::SendingMedia() const {
  ScopedLock guard(sendLock_);
  return sendingMedia_;
}

// Starting picks a start timestamp from the clock at the media rate. Stopping draws a new SSRC and
// sequence number, so the next start looks like a new stream. Values forced by the caller survive
// both.
void RTPSender::SetSendingStatus(bool enabled) {
  if (enabled) {
    uint32_t rate = 90000;
    if (audio_) {
      rate = audioSender_->AudioFrequency();
      // An audio rate outside this list leaves the start timestamp as it was.
      if (rate != 8000 && rate != 12000 && rate != 16000 && rate != 24000 && rate != 32000 && rate != 48000) return;
    }
    const uint32_t ts = CurrentRtpTimestamp(clock_, rate);
    ScopedLock guard(sendLock_);
    if (!startTimestampForced_) startTimestamp_ = ts;
    return;
  }
  ScopedLock guard(sendLock_);
  if (!ssrcForced_) {
    ssrcDatabase_->RemoveSSRC(ssrc_);
    ssrc_ = ssrcDatabase_->CreateSSRC();
  }
  // A forced SSRC keeps the numbering going too: the stream keeps its identity, so its sequence
  // must not jump.
  if (!sequenceNumberForced_ && !ssrcForced_) sequenceNumber_ = RandomSequenceNumber();
}

void RTPSender::SetStartTimestamp(uint32_t timestamp, bool force) {
  ScopedLock guard(sendLock_);
  // Once a timestamp has been forced, later unforced calls are ignored, including the one
  // SetSendingStatus would make on start. Another forced call still replaces it.
  if (force) {
    startTimestampForced_ = true;
    startTimestamp_ = timestamp;
  } else if (!startTimestampForced_) {
    startTimestamp_ = timestamp;
  }
}

uint32_t RTPSender::StartTimestamp() const {
  ScopedLock guard(sendLock_);
  return startTimestamp_;
}

uint32_t RTPSender::Timestamp() const {
  ScopedLock guard(sendLock_);
  return timestamp_;
}

void RTPSender::SetSequenceNumber(uint16_t seq) {
  ScopedLock guard(sendLock_);
  sequenceNumberForced_ = true;
  sequenceNumber_ = seq;
}

uint16_t RTPSender::SequenceNumber() const {
  ScopedLock guard(sendLock_);
  return sequenceNumber_;
}

uint16_t RTPSender::IncreaseSequenceNumber() {
  ScopedLock guard(sendLock_);
  // Returns the number to use now and leaves the next one in the member. The 16-bit counter wraps
  // from 65535 to 0.
  return sequenceNumber_++;
}

uint32_t RTPSender::SSRC() const {
  ScopedLock guard(sendLock_);
  return ssrc_;
}

int32_t RTPSender::SetSSRC(uint32_t ssrc) {
  ScopedLock guard(sendLock_);
  // Repeating the same forced SSRC must not restart the sequence numbers. If the value matches but
  // was drawn at random, the code goes on so that it becomes forced.
  if (ssrc_ == ssrc && ssrcForced_) return 0;
  ssrcForced_ = true;
  ssrcDatabase_->RemoveSSRC(ssrc_);
  ssrcDatabase_->RegisterSSRC(ssrc);
  ssrc_ = ssrc;
  if (!sequenceNumberForced_) sequenceNumber_ = RandomSequenceNumber();
  return 0;
}

uint32_t RTPSender::GenerateNewSSRC() {
  ScopedLock guard(sendLock_);
  // A return of 0 means the caller's own SSRC stays in force and nothing was drawn.
  if (ssrcForced_) return 0;
  ssrc_ = ssrcDatabase_->CreateSSRC();
  return ssrc_;
}

int32_t RTPSender::SetCSRCs(const uint32_t* arr, uint8_t count) {
  // A null array is accepted when count is 0, which clears the list.
  if (count > kRtpCsrcSize || (count && !arr)) return -1;
  ScopedLock guard(sendLock_);
  for (int i = 0; i < count; ++i) csrcs_[i] = arr[i];
  csrcCount_ = count;
  return 0;
}

int32_t RTPSender::CSRCs(uint32_t* arr) const {
  // Returns the number of CSRCs. The caller's array must have room for that many, as no size is
  // passed in.
  if (!arr) return -1;
  ScopedLock guard(sendLock_);
  for (int i = 0; i < csrcCount_ && i < kRtpCsrcSize; ++i) arr[i] = csrcs_[i];
  return csrcCount_;
}

void RTPSender::SetCSRCStatus(bool include) {
  ScopedLock guard(sendLock_);
  includeCSRCs_ = include;
}

int32_t RTPSender::SetRTXStatus(bool enable, bool setSsrc, uint32_t ssrc) {
  ScopedLock guard(sendLock_);
  rtx_ = enable;
  if (enable) {
    // Enabling again first returns the SSRC drawn last time, while rtxSsrc_ still holds it.
    // rtxSsrcDrawn_ then records whether the new one came from the database, which the destructor
    // relies on. Disabling leaves the SSRC in place.
    if (rtxSsrcDrawn_) ssrcDatabase_->RemoveSSRC(rtxSsrc_);
    rtxSsrcDrawn_ = !setSsrc;
    rtxSsrc_ = setSsrc ? ssrc : ssrcDatabase_->CreateSSRC();
  }
  return 0;
}

void RTPSender::RTXStatus(bool* enable, uint32_t* ssrc) const {
  ScopedLock guard(sendLock_);
  *enable = rtx_;
  *ssrc = rtxSsrc_;
}

int32_t RTPSender::RegisterRtpHeaderExtension(RTPExtensionType type, uint8_t id) {
  ScopedLock guard(sendLock_);
  return extensionMap_.Register(type, id);
}

int32_t RTPSender::DeregisterRtpHeaderExtension(RTPExtensionType type) {
  ScopedLock guard(sendLock_);
  return extensionMap_.Deregister(type);
}

void RTPSender::SetTransmissionTimeOffset(int32_t offset) {
  ScopedLock guard(sendLock_);
  transmissionTimeOffset_ = offset;
}

int32_t RTPSender::SetStorePacketsStatus(bool enable, uint16_t numberToStore) {
  // Pacing depends on this setting: queued packets are read back from the history, so
  // OutgoingPacket sends directly while storing is off.
  return packetHistory_.SetStorePacketsStatus(enable, numberToStore);
}

bool RTPSender::StorePackets() const { return packetHistory_.StorePackets(); }

// ---- payload registry ----

int32_t RTPSender::RegisterPayload(const char* name, int8_t payloadType, uint32_t frequency, uint8_t channels,
                                   uint32_t rate) {
  // A payload type that clashes with RTCP is refused, because the byte holding the marker bit and
  // payload type sits where RTCP carries its packet type, and a receiver could confuse the two.
  if (!name || payloadType < 0 || PayloadTypeClashesWithRtcp(payloadType)) {
    Trace::Write(kTraceError, kTraceRtpRtcp, id_, "%s invalid argument", "vox::RTPSender::RegisterPayload");
    return -1;
  }
  ScopedLock guard(sendLock_);
  auto it = payloads_.find(payloadType);
  if (it != payloads_.end()) {
    Payload* existing = it->second;
    // A type number can be registered again under the same name, but a different name needs
    // DeRegisterSendPayload first.
    if (!EqualPayloadName(existing->name, name, 31)) return -1;
    // For audio the frequency must match as well, and a rate of 0 on either side matches any rate.
    // The channel count is not compared.
    if (audio_ && existing->audio && existing->typeSpecific.audio.frequency == frequency &&
        (existing->typeSpecific.audio.rate == rate || existing->typeSpecific.audio.rate == 0 || rate == 0)) {
      existing->typeSpecific.audio.rate = rate;
      return 0;
    }
    if (!audio_ && !existing->audio) return 0;
    return -1;
  }
  Payload* payload = nullptr;
  int32_t result;
  if (audio_)
    result = audioSender_->RegisterAudioPayload(name, payloadType, frequency, channels, rate, &payload);
  else
    result = videoSender_->RegisterVideoPayload(name, payloadType, rate, &payload);
  // The media sender allocates the Payload and the map takes ownership. If it leaves the pointer
  // null, nothing is registered and the caller still gets its result code.
  if (payload) payloads_[payloadType] = payload;
  return result;
}

int32_t RTPSender::DeRegisterSendPayload(int8_t payloadType) {
  ScopedLock guard(sendLock_);
  auto it = payloads_.find(payloadType);
  if (it == payloads_.end()) return -1;
  delete it->second;
  payloads_.erase(it);
  return 0;
}

int8_t RTPSender::SendPayloadType() const {
  ScopedLock guard(sendLock_);
  return payloadType_;
}

// Makes payloadType current and returns a negative value if it is unknown. For video the result is
// the codec type, which SendOutgoingData passes on to SendVideo; for audio it is 0.
int32_t RTPSender::CheckPayloadType(int8_t payloadType) {
  if (payloadType < 0) {
    Trace::Write(kTraceError, kTraceRtpRtcp, id_, "\tinvalid payloadType (%d)", static_cast<uint8_t>(payloadType));
    return -1;
  }
  int8_t red = -1;
  // The RED type is set through SetRED and need not be in payloads_. It is accepted without
  // replacing the current payload type.
  if (audio_ && audioSender_->RED(&red) == 0 && red == payloadType) return 0;
  char name[32] = {};
  uint32_t frequency = 0;
  {
    ScopedLock guard(sendLock_);
    // The usual case, since consecutive frames mostly share a type: no lookup and no codec change.
    if (payloadType == payloadType_) {
      return audio_ ? 0 : videoSender_->VideoCodecType();
    }
    auto it = payloads_.find(payloadType);
    if (it == payloads_.end()) {
      Trace::Write(kTraceError, kTraceRtpRtcp, id_, "\tpayloadType:%d not registered", payloadType);
      return -1;
    }
    payloadType_ = payloadType;
    const Payload* payload = it->second;
    if (!audio_) {
      if (!payload->audio) {
        videoSender_->SetVideoCodecType(payload->typeSpecific.video.videoCodecType);
        videoSender_->SetMaxConfiguredBitrate(payload->typeSpecific.video.maxRate);
      }
      return videoSender_->VideoCodecType();
    }
    // Copied to locals because DeRegisterSendPayload can delete the Payload as soon as sendLock_
    // is released.
    std::memcpy(name, payload->name, sizeof name);
    frequency = payload->typeSpecific.audio.frequency;
  }
  // Outside sendLock: the audio sender's lock is only ever taken after it.
  audioSender_->SetSendCodec(payloadType, name, frequency);
  return 0;
}

// ---- sending ----

int32_t RTPSender::SendOutgoingData(FrameType frameType, int8_t payloadType, uint32_t captureTimestamp,
                                    int64_t captureTimeMs, const uint8_t* data, uint32_t size,
                                    const FragmentationHeader* fragmentation, const RTPVideoHeader* videoHeader) {
  {
    ScopedLock guard(sendLock_);
    // While media is off, frames are dropped and reported as success.
    if (!sendingMedia_) return 0;
  }
  const int32_t videoType = CheckPayloadType(payloadType);
  if (videoType < 0) {
    Trace::Write(kTraceError, kTraceRtpRtcp, id_, "%s invalid argument failed to find payloadType:%d",
                 "vox::RTPSender::SendOutgoingData", payloadType);
    return -1;
  }
  if (audio_) return audioSender_->SendAudio(frameType, payloadType, captureTimestamp, data, size, fragmentation);
  // An empty video frame carries no media; it is the cue to fill the gap up to the target bitrate
  // with padding.
  if (frameType == kFrameEmpty) return SendPaddingForTargetBitrate(payloadType, captureTimestamp, captureTimeMs);
  return videoSender_->SendVideo(static_cast<RtpVideoCodecType>(videoType), frameType, payloadType,
                                 captureTimestamp, captureTimeMs, data, size, fragmentation, videoHeader);
}

// Writes the header into buffer and returns its length, which is where the payload starts. It also
// advances the stream's timestamp and, if asked, its sequence number, so each call changes state
// even if the packet is never sent.
int32_t RTPSender::BuildRTPheader(uint8_t* buffer, int8_t payloadType, bool markerBit, uint32_t captureTimestamp,
                                  bool timestampProvided, bool incSequenceNumber) {
  ScopedLock guard(sendLock_);
  // 0x80 is RTP version 2 with no padding, extension or CSRCs. Those bits are added below and, for
  // padding, in SendPadData.
  buffer[0] = 0x80;
  buffer[1] = static_cast<uint8_t>((payloadType & 0x7F) | (markerBit ? 0x80 : 0));
  // A supplied timestamp is relative to startTimestamp_. Without one, the previous value moves on
  // by a single tick.
  if (timestampProvided)
    timestamp_ = startTimestamp_ + captureTimestamp;
  else
    timestamp_ += 1;
  AssignUWord16ToBuffer(buffer + 2, sequenceNumber_);
  AssignUWord32ToBuffer(buffer + 4, timestamp_);
  AssignUWord32ToBuffer(buffer + 8, ssrc_);
  int32_t length = 12;
  if (includeCSRCs_ && csrcCount_ > 0) {
    if (csrcCount_ > kRtpCsrcSize) return -1;
    for (int i = 0; i < csrcCount_; ++i) AssignUWord32ToBuffer(buffer + 12 + 4 * i, csrcs_[i]);
    // The CSRC count occupies the low four bits of the first byte, so two CSRCs turn 0x80 into
    // 0x82 and the header into 20 bytes.
    buffer[0] = static_cast<uint8_t>(buffer[0] | csrcCount_);
    length += 4 * csrcCount_;
  }
  if (incSequenceNumber) ++sequenceNumber_;
  const int32_t extension = BuildRTPHeaderExtension(buffer + length);
  if (extension > 0) {
    buffer[0] |= 0x10;
    length += extension;
  }
  return length;
}

// Writes a one-byte-header extension block and returns its size, or 0 if there is nothing to
// write. The transmission time offset is the one element written here; other registered types are
// skipped.
int32_t RTPSender::BuildRTPHeaderExtension(uint8_t* buffer) const {
  ScopedLock guard(sendLock_);
  if (extensionMap_.Size() == 0) return 0;
  AssignUWord16ToBuffer(buffer, kRtpOneByteHeaderExtensionId);
  uint16_t written = 0;
  for (RTPExtensionType type = extensionMap_.First(); type != kRtpExtensionNone; type = extensionMap_.Next(type)) {
    if (type != kRtpExtensionTransmissionTimeOffset) continue;
    uint8_t id = 0;
    if (extensionMap_.GetId(type, &id) != 0) continue;
    uint8_t* element = buffer + 4 + written;
    // The high four bits hold the id and the low four the data length minus one. Three bytes of
    // offset with id 3 give 0x32.
    element[0] = static_cast<uint8_t>((id << 4) + 2);
    AssignUWord24ToBuffer(element + 1, static_cast<uint32_t>(transmissionTimeOffset_));
    written = static_cast<uint16_t>(written + kRtpTransmissionTimeOffsetLength);
  }
  // The block id is already in the buffer, but with a length of 0 the caller leaves the extension
  // bit clear and those bytes do not count as header.
  if (written == 0) return 0;
  // The length field counts 32-bit words and leaves out the 4-byte block header, which the return
  // value includes.
  AssignUWord16ToBuffer(buffer + 2, static_cast<uint16_t>(written / 4));
  return written + 4;
}

// Overwrites the offset in a finished packet just before it leaves, so that it covers the time
// spent since capture. Each check confirms that the element really is where the current extension
// map puts it; on a mismatch the packet stays untouched.
void RTPSender::UpdateTransmissionTimeOffset(uint8_t* packet, uint16_t packetLength, const RTPHeader& header,
                                             int64_t msSinceCapture) const {
  ScopedLock guard(sendLock_);
  const int32_t pos = extensionMap_.GetLengthUntilBlockStartInBytes(kRtpExtensionTransmissionTimeOffset);
  if (pos < 0) {
    Trace::Write(kTraceStream, kTraceRtpRtcp, id_, "Failed to update transmission time offset, not registered.");
    return;
  }
  const int32_t blockStart = 12 + 4 * header.numCSRCs;
  const int32_t element = blockStart + pos;
  // The element takes 4 bytes, one for id and length and three for the value, and must lie inside
  // the header so the write cannot reach the payload.
  if (packetLength < element + 4 || header.headerLength < element + 4) {
    Trace::Write(kTraceStream, kTraceRtpRtcp, id_, "Failed to update transmission time offset, invalid length.");
    return;
  }
  // 0xBEDE marks a one-byte-header extension block.
  if (packet[blockStart] != 0xBE || packet[blockStart + 1] != 0xDE) {
    Trace::Write(kTraceStream, kTraceRtpRtcp, id_,
                 "Failed to update transmission time offset, hdr extension not found.");
    return;
  }
  uint8_t id = 0;
  if (extensionMap_.GetId(kRtpExtensionTransmissionTimeOffset, &id) != 0) {
    Trace::Write(kTraceStream, kTraceRtpRtcp, id_, "Failed to update transmission time offset, no id.");
    return;
  }
  if (packet[element] != static_cast<uint8_t>((id << 4) + 2)) {
    Trace::Write(kTraceStream, kTraceRtpRtcp, id_, "Failed to update transmission time offset.");
    return;
  }
  // The offset is in 90 kHz ticks, 90 to the millisecond, so 10 ms becomes 900.
  AssignUWord24ToBuffer(packet + element + 1, static_cast<uint32_t>(msSinceCapture * 90));
}

int32_t RTPSender::OutgoingPacket(uint8_t* buffer, uint16_t payloadLength, uint16_t headerLength,
                                  int64_t captureTimeMs, PacketStorageKind storage) {
  // Added in 32 bits so that two large 16-bit lengths cannot wrap and pass the size check.
  const uint32_t total = static_cast<uint32_t>(payloadLength) + headerLength;
  if (total > kRtpPacketBufferSize) return -1;
  const uint16_t length = static_cast<uint16_t>(total);
  // Storing comes first because both pacing and NACK replies read the packet back from the
  // history.
  if (packetHistory_.StorePacket(buffer, length, MaxPayloadLength(), captureTimeMs, storage) != 0) return -1;
  bool pacing;
  {
    ScopedLock guard(sendLock_);
    pacing = pacing_;
  }
  // Paced packets wait in the history; without one they go out at once
  // rather than be lost.
  if (pacing && packetHistory_.StorePackets()) {
    // The bucket gets the sequence number, timestamp and length, not the data. The 0 returned here
    // means queued; the counters change when ProcessSendToNetwork sends the packet.
    sendBucket_.Fill(BufferToUWord16(buffer + 2), BufferToUWord32(buffer + 4), length);
    return 0;
  }
  if (captureTimeMs > 0) {
    RTPHeader header;
    if (RTPHeaderParser(buffer, length).Parse(header))
      UpdateTransmissionTimeOffset(buffer, length, header, clock_->NowMs() - captureTimeMs);
  }
  int32_t sent = -1;
  {
    ScopedLock guard(transportLock_);
    if (transport_) sent = transport_->SendPacket(id_, buffer, length);
  }
  if (sent <= 0) return -1;
  ScopedLock guard(sendLock_);
  totalBitrate_.Update(static_cast<uint32_t>(sent));
  packetsSent_ += 1;
  // Payload bytes exclude the header: 172 bytes sent with a 12-byte header add 160.
  if (sent > headerLength) payloadBytesSent_ += static_cast<uint32_t>(sent - headerLength);
  return 0;
}

// Sends a retransmission. It counts towards the bitrate and packet total but not the payload
// bytes, and the transport's result goes back to the caller, or -1 with no transport.
int32_t RTPSender::SendPacketToNetwork(const uint8_t* packet, uint16_t length) {
  int32_t sent = -1;
  {
    ScopedLock guard(transportLock_);
    if (transport_) sent = transport_->SendPacket(id_, packet, length);
  }
  if (sent > 0) {
    ScopedLock guard(sendLock_);
    totalBitrate_.Update(static_cast<uint32_t>(sent));
    packetsSent_ += 1;
  }
  return sent;
}

// ---- NACK ----

void RTPSender::HandleNackRequest(uint16_t count, const uint16_t* list, uint16_t avgRtt) {
  const int64_t now = clock_->NowMs();
  const uint16_t target = TargetSendBitrateKbit();
  if (!ProcessNACKBitRate(static_cast<uint32_t>(now))) {
    Trace::Write(kTraceStream, kTraceRtpRtcp, id_, "NACK bitrate reached. Skip sending NACK response. Target %d",
                 target);
    return;
  }
  // With a target of 800 kbit/s and a 100 ms round trip the budget is 10000 bytes. The check
  // follows each send, so with 1200-byte packets the ninth takes the sum to 10800 and ends the
  // loop.
  uint32_t bytesResent = 0;
  for (uint16_t i = 0; i < count; ++i) {
    // The round trip plus 5 ms is passed as the minimum interval between resends, as a repeated
    // NACK may have crossed with a reply on its way. A result of 0 means nothing was sent, and the
    // loop goes on to the next number.
    const int32_t bytes = ResendPacket(list[i], avgRtt + 5u);
    if (bytes > 0) {
      bytesResent += static_cast<uint32_t>(bytes);
      // One round trip's worth at the target rate: kbit/s x ms / 8 = bytes.
      if (target != 0 && avgRtt != 0 && bytesResent > static_cast<uint32_t>(target) * avgRtt / 8) break;
    } else if (bytes < 0) {
      Trace::Write(kTraceWarning, kTraceRtpRtcp, id_, "Failed resending RTP packet %d, Discard rest of packets",
                   list[i]);
      break;
    }
  }
  if (bytesResent > 0) {
    // The whole batch is booked as one entry under the time taken at the start.
    UpdateNACKBitRate(bytesResent, static_cast<uint32_t>(now));
    ScopedLock guard(sendLock_);
    nackBitrate_.Update(bytesResent);
  }
}

// Returns the bytes sent, 0 if the packet is not available or must not be resent, and -1 if the
// transport fails.
int32_t RTPSender::ResendPacket(uint16_t sequenceNumber, uint32_t minResendIntervalMs) {
  uint8_t stored[kRtpPacketBufferSize];
  uint16_t length = kRtpPacketBufferSize;
  int64_t storedTimeMs = 0;
  PacketStorageKind type = kDontStore;
  if (!packetHistory_.GetPacket(sequenceNumber, minResendIntervalMs, stored, &length, &storedTimeMs, &type))
    return 0;
  // Padding from SendPadData is stored as kDontRetransmit, so a NACK for it is ignored.
  if (length == 0 || type == kDontRetransmit) return 0;

  uint8_t rtxPacket[kRtpPacketBufferSize + 2];
  const uint8_t* out = stored;
  uint16_t outLength = length;
  {
    ScopedLock guard(sendLock_);
    if (rtx_) {
      RTPHeader header;
      if (!RTPHeaderParser(stored, length).Parse(header) || header.headerLength > length) return 0;
      // Stored packets are at most maxPayloadLength (<= 1500) bytes; the RTX
      // copy is 2 bytes longer, which rtxPacket leaves room for.
      std::memcpy(rtxPacket, stored, header.headerLength);
      AssignUWord16ToBuffer(rtxPacket + 2, rtxSequenceNumber_++);
      AssignUWord32ToBuffer(rtxPacket + 8, rtxSsrc_);
      AssignUWord16ToBuffer(rtxPacket + header.headerLength, sequenceNumber);
      std::memcpy(rtxPacket + header.headerLength + 2, stored + header.headerLength, length - header.headerLength);
      out = rtxPacket;
      outLength = static_cast<uint16_t>(length + 2);
    }
  }
  const int32_t sent = SendPacketToNetwork(out, outLength);
  if (sent <= 0) {
    Trace::Write(kTraceWarning, kTraceRtpRtcp, id_, "Transport failed to resend packet_id %u", sequenceNumber);
    return -1;
  }
  // Marked after a successful send and under the original number, which is what later NACKs ask
  // for, even if the packet went out as RTX.
  packetHistory_.UpdateResendTime(sequenceNumber);
  return sent;
}

// Tells whether resends over the last second are still below the target bitrate. A target of 0
// means no limit.
bool RTPSender::ProcessNACKBitRate(uint32_t now) {
  ScopedLock guard(sendLock_);
  if (targetSendBitrate_ == 0) return true;
  uint32_t sum = 0;
  int i = 0;
  for (; i < kNackByteCountSize; ++i) {
    // Entries run from newest to oldest, so the first one older than a second ends the sum. The
    // unsigned subtraction stays correct when the 32-bit millisecond clock wraps.
    if (now - nackByteCountTimes_[i] > 1000) break;
    sum += nackByteCount_[i];
  }
  int64_t interval = 1000;
  if (i == kNackByteCountSize) {
    // If every slot falls within the last second, the table may not reach back a full second, so
    // the sum is compared over the age of the oldest entry. A negative result comes from a clock
    // wrap and falls back to 1000.
    interval = static_cast<int64_t>(now) - nackByteCountTimes_[kNackByteCountSize - 1];
    if (interval < 0) interval = 1000;
  }
  // Bytes times 8 are bits, and kbit/s times ms are bits too. A target of 500 over 1000 ms allows
  // 500000 bits, so resending is refused from 62500 bytes on.
  return static_cast<int64_t>(sum) * 8 < static_cast<int64_t>(targetSendBitrate_) * interval;
}

void RTPSender::UpdateNACKBitRate(uint32_t bytes, uint32_t now) {
  ScopedLock guard(sendLock_);
  if (bytes == 0) return;
  // A time of 0 marks an empty slot, so bytes booked at time 0 are added to the newest entry and
  // no time is stored.
  if (now == 0) {
    nackByteCount_[0] += bytes;
    return;
  }
  if (nackByteCountTimes_[0] != 0) {
    // Shifts from the end so that each entry is copied before it is overwritten. The oldest drops
    // out and slot 0 is free for the new one.
    for (int i = kNackByteCountSize - 1; i > 0; --i) {
      nackByteCount_[i] = nackByteCount_[i - 1];
      nackByteCountTimes_[i] = nackByteCountTimes_[i - 1];
    }
  }
  nackByteCount_[0] = bytes;
  nackByteCountTimes_[0] = now;
}

// ---- pacing and statistics ----

void RTPSender::SetPacedSending(bool enable) {
  ScopedLock guard(sendLock_);
  pacing_ = enable;
  // Restarts the interval so that the first pass does not credit the time before pacing was
  // switched.
  timeLastSendToNetworkUpdate_ = clock_->NowMs();
}

bool RTPSender::PacedSending() const {
  ScopedLock guard(sendLock_);
  return pacing_;
}

// Releases queued packets at the pace of the target bitrate. Meant to be called regularly: each
// pass gives the bucket an allowance for the time since the last one.
void RTPSender::ProcessSendToNetwork() {
  uint32_t elapsed;
  uint16_t target;
  if (!pacing_) return;
  {
    // The values are copied out under the lock so that sendLock_ is free again while the transport
    // is called.
    ScopedLock guard(sendLock_);
    if (!pacing_) return;
    const int64_t now = clock_->NowMs();
    elapsed = static_cast<uint32_t>(now - timeLastSendToNetworkUpdate_);
    timeLastSendToNetworkUpdate_ = now;
    target = targetSendBitrate_;
  }
  sendBucket_.UpdateBytesPerInterval(elapsed, target);
  while (!sendBucket_.Empty()) {
    // A negative number ends the pass even though the bucket is not empty; what remains waits for
    // a later one.
    const int32_t seq = sendBucket_.GetNextPacket();
    if (seq < 0) return;
    uint8_t packet[kRtpPacketBufferSize];
    uint16_t length = kRtpPacketBufferSize;
    int64_t captureTimeMs = 0;
    PacketStorageKind type;
    if (!packetHistory_.GetPacket(static_cast<uint16_t>(seq), 0, packet, &length, &captureTimeMs, &type) ||
        length == 0)
      return;
    RTPHeader header;
    if (!RTPHeaderParser(packet, length).Parse(header)) return;
    // Stamped here and not when the packet was queued, so that the offset includes the wait in the
    // bucket.
    UpdateTransmissionTimeOffset(packet, length, header, clock_->NowMs() - captureTimeMs);
    int32_t sent = -1;
    {
      ScopedLock guard(transportLock_);
      if (transport_) sent = transport_->SendPacket(id_, packet, length);
    }
    if (sent > 0) {
      ScopedLock guard(sendLock_);
      totalBitrate_.Update(static_cast<uint32_t>(sent));
      packetsSent_ += 1;
      if (sent > header.headerLength) payloadBytesSent_ += static_cast<uint32_t>(sent - header.headerLength);
    }
  }
}

void RTPSender::ProcessBitrate() {
  // The meters close a period every 100 ms; the 10 ms passes between take
  // no lock. A video sender decides for its own meters.
  if (!videoSender_ && !totalBitrate_.Due() && !nackBitrate_.Due()) return;
  ScopedLock guard(sendLock_);
  totalBitrate_.Process();
  nackBitrate_.Process();
  if (videoSender_) videoSender_->ProcessBitrate();
}

uint32_t RTPSender::Packets() const {
  ScopedLock guard(sendLock_);
  // Includes retransmissions, which Bytes leaves out.
  return packetsSent_;
}

uint32_t RTPSender::Bytes() const {
  ScopedLock guard(sendLock_);
  return payloadBytesSent_;
}

uint32_t RTPSender::NackBitrateSent() const {
  ScopedLock guard(sendLock_);
  return nackBitrate_.BitrateLast();
}

// Tests the pointer because an audio stream has no video sender; it reports 0.
uint32_t RTPSender::VideoBitrateSent() const { return videoSender_ ? videoSender_->VideoBitrateSent() : 0; }

uint32_t RTPSender::FecBitrateSent() const { return videoSender_ ? videoSender_->FecOverheadRate() : 0; }

void RTPSender::ResetDataCounters() {
  ScopedLock guard(sendLock_);
  // Resets the packet and payload byte totals. The bitrate meters keep their values.
  packetsSent_ = 0;
  payloadBytesSent_ = 0;
}

// ---- video forwards ----

int32_t RTPSender::SetSelectiveRetransmissions(uint8_t settings) {
  // The video settings return -1 on an audio stream. The test must come first, since videoSender_
  // is not created there.
  if (audio_) return -1;
  videoSender_->SetSelectiveRetransmissions(settings);
  return 0;
}

int32_t RTPSender::SelectiveRetransmissions() const {
  return audio_ ? -1 : videoSender_->SelectiveRetransmissions();
}

int32_t RTPSender::SetGenericFECStatus(bool enable, uint8_t payloadTypeRED, uint8_t payloadTypeFEC) {
  return audio_ ? -1 : videoSender_->SetGenericFECStatus(enable, payloadTypeRED, payloadTypeFEC);
}

int32_t RTPSender::GenericFECStatus(bool& enable, uint8_t& payloadTypeRED, uint8_t& payloadTypeFEC) const {
  return audio_ ? -1 : videoSender_->GenericFECStatus(enable, payloadTypeRED, payloadTypeFEC);
}

int32_t RTPSender::SetFecParameters(const FecParameters* deltaParams, const FecParameters* keyParams) {
  return audio_ ? -1 : videoSender_->SetFecParameters(deltaParams, keyParams);
}

uint32_t RTPSender::MaxConfiguredBitrateVideo() const { return audio_ ? 0 : videoSender_->MaxConfiguredBitrate(); }

RtpVideoCodecType RTPSender::VideoCodecType() const {
  return audio_ ? kRtpGenericVideo : videoSender_->VideoCodecType();
}

int32_t RTPSender::SendRTPIntraRequest() { return audio_ ? -1 : videoSender_->SendRTPIntraRequest(); }

// ---- padding ----

int32_t RTPSender::SendPaddingForTargetBitrate(int8_t payloadType, uint32_t captureTimestamp,
                                               int64_t captureTimeMs) {
  int32_t bytes;
  {
    ScopedLock guard(sendLock_);
    const uint32_t current = totalBitrate_.CurrentBitrate();
    // Both sides are in bits per second. The signed 64-bit difference lets a rate above the target
    // come out negative and end the call.
    const int64_t deficit = static_cast<int64_t>(targetSendBitrate_) * 1000 - current;
    if (deficit <= 0) return 0;
    if (current > 0) {
      const int64_t cap = static_cast<int64_t>(targetSendBitrate_) * 25;  // 200 ms at the target rate
      // With a target of 300 kbit/s and 100000 bit/s being sent, the deficit is 25000 bytes and
      // the cap cuts it to 7500. With nothing sent yet, the branch below gives 300000 / 240 = 1250
      // bytes.
      bytes = static_cast<int32_t>(deficit / 8 < cap ? deficit / 8 : cap);
    } else {
      bytes = static_cast<int32_t>(deficit / 240);  // one frame at 30 frames/s
    }
  }
  return SendPadData(payloadType, captureTimestamp, captureTimeMs, bytes);
}

int32_t RTPSender::SendPadData(int8_t payloadType, uint32_t captureTimestamp, int64_t captureTimeMs,
                               int32_t bytes) {
  if (!SendingMedia()) return 0;
  // 224 is a multiple of 32 and fits the single byte in which RTP carries the padding length.
  constexpr int32_t kMaxPadding = 224;
  while (bytes > 0) {
    int32_t padding = kMaxPadding;
    if (bytes < kMaxPadding) {
      // 100 bytes round to 96 and 16 round up to 32, while 15 round to 0 and end the loop. For
      // 1250 bytes this makes five packets of 224 and a last one of 128.
      padding = (bytes + 16) & ~31;  // the nearest multiple of 32
      if (padding < 32) break;
    }
    uint8_t packet[kRtpPacketBufferSize];
    const int32_t header = BuildRTPheader(packet, payloadType, false, captureTimestamp);
    if (header <= 0) return -1;
    // Sets the padding bit, which tells the receiver to read the padding length from the last byte
    // of the packet.
    packet[0] |= 0x20;
    for (int32_t i = 0; i < padding; ++i) packet[header + i] = static_cast<uint8_t>(plat::rand());
    // Must follow the random fill, which also covers this byte. The count includes the byte
    // itself.
    packet[header + padding - 1] = static_cast<uint8_t>(padding);
    if (OutgoingPacket(packet, static_cast<uint16_t>(padding), static_cast<uint16_t>(header), captureTimeMs,
                       kDontRetransmit) < 0)
      break;
    bytes -= kMaxPadding;
  }
  return bytes < 32 ? 0 : -1;
}

// ---- audio forwards ----

int32_t RTPSender::SendTelephoneEvent(uint8_t key, uint16_t durationMs, uint8_t level) {
  // The audio calls mirror the video ones: on a video stream there is no audio sender, so they
  // return -1, false or 0 without touching their output arguments.
  return audio_ ? audioSender_->SendTelephoneEvent(key, durationMs, level) : -1;
}

bool RTPSender::SendTelephoneEventActive(int8_t* key) const {
  return audio_ ? audioSender_->SendTelephoneEventActive(key) : false;
}

int32_t RTPSender::SetAudioPacketSize(uint16_t packetSizeSamples) {
  return audio_ ? audioSender_->SetAudioPacketSize(packetSizeSamples) : -1;
}

int32_t RTPSender::SetAudioLevelIndicationStatus(bool enable, uint8_t id) {
  return audio_ ? audioSender_->SetAudioLevelIndicationStatus(enable, id) : -1;
}

int32_t RTPSender::AudioLevelIndicationStatus(bool* enable, uint8_t* id) const {
  return audio_ ? audioSender_->AudioLevelIndicationStatus(enable, id) : -1;
}

int32_t RTPSender::SetAudioLevel(uint8_t level) { return audio_ ? audioSender_->SetAudioLevel(level) : -1; }

int32_t RTPSender::SetRED(int8_t payloadType) {
  // The type bypasses RegisterPayload, so the RTCP clash is checked here as well. CheckPayloadType
  // later accepts it by asking the audio sender.
  if (!audio_ || PayloadTypeClashesWithRtcp(payloadType)) return -1;
  return audioSender_->SetRED(payloadType);
}

int32_t RTPSender::RED(int8_t* payloadType) const { return audio_ ? audioSender_->RED(payloadType) : -1; }

int32_t RTPSender::RegisterAudioCallback(RtpAudioFeedbackCallback* callback) {
  return audio_ ? audioSender_->RegisterAudioCallback(callback) : -1;
}

uint32_t RTPSender::AudioFrequency() const { return audio_ ? audioSender_->AudioFrequency() : 0; }

}  // namespace vox
