// Packet input: stream restarts, RFC 2198 redundancy, timestamp scaling,
// RFC 4733 telephone events, comfort noise and speech payloads cut into
// frame-sized buffer entries, and the inter-arrival statistics.
#include <cstring>

#include "engine/coding/jbuf/jbuf_internal.h"
#include "engine/coding/signal/signal_processing.h"

namespace {

// Most payloads one RTP packet yields: the primary and three redundant blocks.
constexpr int kMaxPayloads = 4;

// Chooses how RTP timestamps are converted for this payload type and stores the choice in `c`. An
// unknown type returns a negative code and leaves the factor as it was.
int ScalingFactor(JbufControl* c, int payloadType) {
  const int decoder = JbufDb_GetDecoder(&c->db, payloadType);
  if (decoder < 0) return decoder;
  switch (decoder) {
    // The RTP clock of G.722 runs at 8000 Hz although the codec samples at 16000 Hz, so its
    // timestamps have to be doubled.
    case kJbufDecoderG722:
    case kJbufDecoderG722Stereo:
      c->scalingFactor = 1;
      break;
    case kJbufDecoderOpus:
      // Opus uses a 48000 Hz RTP clock; factor 2 turns that into 32000 Hz, so 960 ticks become
      // 640.
      c->scalingFactor = 2;
      break;
    case kJbufDecoderAvt:
    case kJbufDecoderCng:
      // Events and comfort noise otherwise keep the factor already in force, so they stay on the
      // same time line as the speech around them.
      if (JbufDb_GetSampleRate(&c->db, payloadType) == 48000) c->scalingFactor = 2;
      break;
    default:
      c->scalingFactor = 0;
      break;
  }
  return 0;
}

// Scales the distance from the last anchor pair, not the timestamp itself, which keeps the result
// continuous across a 32-bit wrap. With factor 2, a packet 960 ticks after `externalTs` lands 640
// after `internalTs`.
uint32_t ExternalToInternal(const JbufControl* c, uint32_t ts) {
  const int32_t d = static_cast<int32_t>(ts - c->externalTs);
  int32_t scaled = d;
  switch (c->scalingFactor) {
    case 1:
      // Multiplying as unsigned avoids signed overflow; the cast back restores the sign for
      // packets older than the anchor.
      scaled = static_cast<int32_t>(static_cast<uint32_t>(d) * 2u);
      break;
    case 2:
      scaled = VoxSpl_DivW32W16(static_cast<int32_t>(static_cast<uint32_t>(d) * 2u), 3);
      break;
    case 3:
      scaled = VoxSpl_DivW32W16(static_cast<int32_t>(static_cast<uint32_t>(d) * 4u), 3);
      break;
    default:
      break;
  }
  return c->internalTs + static_cast<uint32_t>(scaled);
}

}  // namespace

uint32_t JbufInternalToExternal(const JbufControl* c, uint32_t ts);
// Undoes the scaling with the inverse ratio from the same anchor pair: with factor 2, 640 internal
// ticks become 640 * 3 / 2 = 960. The anchors are read but not moved.
uint32_t JbufInternalToExternal(const JbufControl* c, uint32_t ts) {
  const int32_t d = static_cast<int32_t>(ts - c->internalTs);
  int32_t scaled = d;
  switch (c->scalingFactor) {
    case 1:
      scaled = d >> 1;
      break;
    case 2:
      scaled = static_cast<int32_t>(static_cast<uint32_t>(d) * 3u) >> 1;
      break;
    case 3:
      scaled = static_cast<int32_t>(static_cast<uint32_t>(d) * 3u) >> 2;
      break;
    default:
      break;
  }
  return c->externalTs + static_cast<uint32_t>(scaled);
}

// Splits a redundant payload in place. `records[0]` brings in the whole packet and leaves as the
// primary, with older blocks in the records behind it. The payload pointers refer to the original
// bytes, so those must stay valid while the records are in use.
int JbufRed_Split(JbufPacket* records, int max, int* count) {
  JbufPacket& primary = records[0];
  const uint8_t* b = primary.payload;
  const int length = primary.lengthBytes;
  for (int k = 1; k < max; ++k) {
    records[k].payloadType = -1;
    records[k].lengthBytes = 0;
  }
  *count = 0;
  if (b == nullptr || length < 1 || max < 1) return -kJbufRedSplitError2;
  // Block headers: 4 bytes each while the F bit is set, then one final byte
  // with the primary's type. Every header must leave room for the next byte.
  int headers = 0;
  int pos = 0;
  int dataTotal = 0;
  while (b[pos] & 0x80) {
    // The strict bound leaves the byte after this header readable, which the loop condition and
    // the final type byte both need.
    if (pos + 4 >= length) return -kJbufRedSplitError2;
    // A block length has 10 bits: bytes 0x01 and 0x40 give 256 + 64 = 320.
    dataTotal += ((b[pos + 2] & 3) << 8) | b[pos + 3];
    pos += 4;
    ++headers;
  }
  const int primaryType = b[pos] & 0x7F;
  pos += 1;
  // Equality passes and yields a primary of zero bytes.
  if (dataTotal > length - pos) return -kJbufRedSplitError2;
  const uint32_t ts = primary.timestamp;
  // Block data follow the headers in header order; the primary comes last.
  // The most recent blocks (the last headers) are kept when there are more
  // than there is room for; the last block becomes redundant payload 1.
  const int keep = headers < max - 1 ? headers : max - 1;
  int data = pos;
  for (int i = 0; i < headers; ++i) {
    const uint8_t* h = b + 4 * i;
    const int blockLength = ((h[2] & 3) << 8) | h[3];
    if (i >= headers - keep) {
      // With five headers and room for three redundant blocks, headers 2, 3 and 4 go to records 3,
      // 2 and 1.
      JbufPacket& r = records[headers - i];
      // Copies the fields shared by the blocks, such as the sequence number. It has to happen
      // before the primary's own type, payload and length are rewritten below.
      r = primary;
      r.payloadType = h[0] & 0x7F;
      r.payload = b + data;
      r.lengthBytes = static_cast<int16_t>(blockLength);
      // The block header holds a 14-bit offset back from the packet's timestamp: bytes 0x05 and
      // 0x00 mean 320 ticks earlier.
      r.timestamp = ts - static_cast<uint32_t>((h[1] << 6) | (h[2] >> 2));
    }
    // Skipped blocks must advance the position too, or the later ones would point at the wrong
    // bytes.
    data += blockLength;
  }
  primary.payloadType = primaryType;
  primary.payload = b + pos + dataTotal;
  primary.lengthBytes = static_cast<int16_t>(length - pos - dataTotal);
  *count = 1 + keep;
  return 0;
}

// Stores a payload as one or more buffer entries, working on a copy so that the caller's packet
// keeps its values. `flushed` collects the flag over the pieces, since one of them can trigger a
// flush. After an error the pieces already stored remain in the buffer.
int JbufSplitAndInsert(JbufPacket* packet, JbufPacketBuffer* pb, const JbufSplitInfo* split, int16_t* flushed) {
  *flushed = 0;
  int16_t f = 0;
  JbufPacket piece = *packet;
  int length = packet->lengthBytes;
  const int splitBytes = split->splitBytes;
  if (splitBytes == -1 || (splitBytes <= 0 && splitBytes >= -10)) {
    const int r = JbufPb_Insert(pb, &piece, &f);
    *flushed |= f;
    return r != 0 ? -kJbufPbufferInsertError5 : 0;
  }
  if (splitBytes < -10) {
    // For sample-based codecs the chunk is halved until it is below a limit. With -12 and shift 1
    // the limit is 160 * 2 = 320 bytes, so 480 bytes become two pieces of 240.
    const int m = -splitBytes - 10;
    const int s = split->splitTime;
    int chunk = length;
    while (chunk > 0 && chunk >= (80 << s) * m) chunk >>= 1;
    // Keeps chunks even, so that a two-byte sample is not cut apart. With a limit of 320, 350
    // bytes halve to 175, then 174, giving pieces of 174 and 176.
    if (chunk > 1) chunk &= ~1;
    // Stops while fewer than two chunks are left, so the remainder goes out as one larger piece
    // and not as a tiny extra one.
    while (chunk > 0 && length >= 2 * chunk) {
      piece.lengthBytes = static_cast<int16_t>(chunk);
      const int r = JbufPb_Insert(pb, &piece, &f);
      *flushed |= f;
      if (r != 0) return -kJbufPbufferInsertError1;
      // The shift turns bytes into ticks: 0 gives two per byte, 1 gives one, and 2 gives one for
      // two bytes.
      piece.timestamp += static_cast<uint32_t>((2 * chunk) >> s);
      piece.payload += chunk;
      length -= chunk;
    }
    piece.lengthBytes = static_cast<int16_t>(length);
    const int r = JbufPb_Insert(pb, &piece, &f);
    *flushed |= f;
    return r != 0 ? -kJbufPbufferInsertError2 : 0;
  }
  // Fixed-size frames: 20 bytes with a frame of 10 bytes and a step of 80 become two entries, 80
  // ticks apart.
  while (length >= splitBytes) {
    piece.lengthBytes = static_cast<int16_t>(splitBytes);
    const int r = JbufPb_Insert(pb, &piece, &f);
    *flushed |= f;
    if (r != 0) return -kJbufPbufferInsertError3;
    piece.timestamp += static_cast<uint32_t>(split->splitTime);
    piece.payload += splitBytes;
    length -= splitBytes;
  }
  // A shorter tail is stored as an entry of its own: 22 bytes in 10-byte frames leave one of 2
  // bytes.
  if (length > 0) {
    piece.lengthBytes = static_cast<int16_t>(length);
    const int r = JbufPb_Insert(pb, &piece, &f);
    *flushed |= f;
    if (r != 0) return -kJbufPbufferInsertError4;
  }
  return 0;
}

// Takes one RTP packet through restart check, redundancy split, timestamp scaling, storage and
// statistics. Errors return at once, so state changed by earlier steps and records already stored
// stay in place.
int JbufControl_Input(JbufControl* c, const JbufPacket* packet, uint32_t arrival) {
  const int packetsBefore = c->pb.packets;
  JbufPacket records[kMaxPayloads];
  std::memset(records, 0, sizeof(records));
  records[0] = *packet;
  int count = 1;

  // A new source has unrelated timestamps, so buffered packets are dropped and the scaling anchor
  // is given up; the next packet that needs scaling sets a new one.
  if (packet->ssrc != c->ssrc || c->firstPacket) {
    c->firstPacket = 0;
    JbufPb_Flush(&c->pb);
    c->ssrc = packet->ssrc;
    c->timestamp = packet->timestamp;
    c->currentPayloadType = static_cast<int16_t>(packet->payloadType);
    c->newDecoder = 1;
    c->scalingActive = 0;
  }

  const int redType = JbufDb_GetPayload(&c->db, kJbufDecoderRed);
  const bool isRed = redType >= 0 && packet->payloadType == redType;
  if (isRed) {
    const int r = JbufRed_Split(records, kMaxPayloads, &count);
    if (r != 0) return r;
    // Only redundancy of the same codec, telephone events and comfort noise is kept.
    const int avtType = JbufDb_GetPayload(&c->db, kJbufDecoderAvt);
    const auto special = [&](int t) { return t == avtType || JbufDb_IsCnPayload(&c->db, t); };
    int n = 1;
    for (int k = 1; k < count; ++k) {
      const int t = records[k].payloadType;
      if (t != records[0].payloadType && !special(t) && !special(records[0].payloadType)) continue;
      // An empty block would be refused by JbufPb_Insert and would fail the whole packet.
      if (records[k].lengthBytes <= 0) continue;
      // `n` does not run ahead of `k`, so closing up the list overwrites no record still to be
      // examined.
      records[n++] = records[k];
    }
    count = n;
  }

  // Carried over between packets: 1 after an event or comfort noise, -1 once speech follows, and 0
  // in plain speech. It keeps pauses and events out of the arrival statistics.
  int16_t& mark = c->bs.am.specialMark;
  for (int k = 0; k < count; ++k) {
    JbufPacket& p = records[k];
    // The primary gets 0 and older copies higher numbers, which JbufPb_FindLowest uses to prefer
    // the primary when timestamps are equal.
    p.redundancyCounter = static_cast<int16_t>(isRed ? k : 0);
    const int ilbcType = JbufDb_GetPayload(&c->db, kJbufDecoderIlbc);
    if (ilbcType >= 0 && p.payloadType == ilbcType) {
      // The iLBC frame size follows from the payload length and can change within a stream, so it
      // is looked up per payload; other codecs get their rule when the decoder changes.
      const int r = JbufDb_GetSplitInfo(kJbufDecoderIlbc, p.lengthBytes, &c->split);
      if (r != 0) return r;
    }
    if (ScalingFactor(c, p.payloadType) == 0) {
      if (!c->scalingActive && c->scalingFactor != 0) {
        // The first scaled packet maps to itself, so the internal time line starts at its RTP
        // timestamp.
        c->externalTs = c->internalTs = p.timestamp;
        c->scalingActive = 1;
      }
      if (c->scalingActive) {
        const uint32_t external = p.timestamp;
        p.timestamp = ExternalToInternal(c, external);
        // Moving the anchor to the latest payload keeps distances small, and a later change of
        // factor affects just the time after it.
        c->externalTs = external;
        c->internalTs = p.timestamp;
      }
    }
    int16_t flushed = 0;
    const int avtType = JbufDb_GetPayload(&c->db, kJbufDecoderAvt);
    if (avtType >= 0 && p.payloadType == avtType) {
      // With event playout off the event is not queued, but its packet can still mark the
      // statistics below.
      if (c->avtPlayout) {
        const int r = JbufEvents_Insert(&c->events, p.payload, p.lengthBytes, p.timestamp);
        if (r != 0) return r;
      }
      if (!c->stereo) mark = 1;
    } else if (JbufDb_IsCnPayload(&c->db, p.payloadType)) {
      int rate = JbufDb_GetSampleRate(&c->db, p.payloadType);
      if (rate > 32000) rate = 32000;
      // Comfort noise above 8000 Hz at another rate than the current one forces a restart. Setting
      // the decoder to -1 makes the next speech payload go through the full decoder change.
      if (rate != c->fs && rate > 8000) {
        JbufPb_Flush(&c->pb);
        c->newDecoder = 1;
        c->currentDecoder = -1;
      }
      if (JbufPb_Insert(&c->pb, &p, &flushed) != 0) return -kJbufRecinCngError;
      mark = 1;
    } else {
      const int decoder = JbufDb_GetDecoder(&c->db, p.payloadType);
      if (decoder != c->currentDecoder) {
        // An unknown type is rejected before the current decoder and the buffer are touched.
        if (decoder < 0) return -kJbufRecinUnknownPayload;
        c->currentDecoder = static_cast<int16_t>(decoder);
        c->currentPayloadType = static_cast<int16_t>(p.payloadType);
        const int r = JbufDb_GetSplitInfo(decoder, p.lengthBytes, &c->split);
        if (r != 0) return r;
        // What is buffered was meant for the previous decoder, so it is dropped before the new
        // codec's first payload goes in.
        JbufPb_Flush(&c->pb);
        c->newDecoder = 1;
      }
      const int r = JbufSplitAndInsert(&p, &c->pb, &c->split, &flushed);
      if (r != 0) return r;
      if (mark != 0) mark = -1;
    }
    // Insert may have emptied the buffer by itself, and decoding then has to start afresh just as
    // after a codec change.
    if (flushed) c->newDecoder = 1;
  }

  // Bandwidth estimation of the primary payload's decoder.
  const int primaryDecoder = JbufDb_GetDecoder(&c->db, records[0].payloadType);
  // The decoder gets the primary payload without its redundancy, and with the timestamp already
  // scaled.
  if (primaryDecoder > 0) {
    JbufDecoderFns fns;
    if (JbufDb_GetPointers(&c->db, primaryDecoder, &fns) == 0 && fns.bandwidth != nullptr)
      fns.bandwidth(fns.state, records[0].payload, records[0].lengthBytes, records[0].sequenceNumber,
                    records[0].timestamp, arrival);
  }

  JbufAutoMode& am = c->bs.am;
  if (mark == 0) {
    // The packet duration is measured by how many entries were added: two new entries of 160
    // samples mean 320. After a flush the count may have shrunk, and a result of zero or less is
    // ignored.
    const int32_t newSamples = static_cast<int32_t>(c->pb.packetLengthSamples) * (c->pb.packets - packetsBefore);
    if (newSamples > 0 && newSamples != am.packetLength) JbufAuto_SetPacketLength(&am, newSamples, c->fs);
    // Packets older than the playout timestamp and those around a decoder restart say nothing
    // useful about regular arrival, so they are left out.
    if (static_cast<int32_t>(records[0].timestamp - c->timestamp) >= 0 && !c->newDecoder)
      JbufAuto_UpdateIat(&am, c->pb.slots, records[0].sequenceNumber, records[0].timestamp, c->fs, 0,
                         c->playoutMode == kJbufPlayoutStreaming);
  } else if (mark == -1) {
    // The first speech after an event or comfort noise restarts the interval count, so the pause
    // is not taken for network delay.
    mark = 0;
    am.packetIatCount = 0;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Telephone-event queue.
// ---------------------------------------------------------------------------

int JbufEvents_Init(JbufEventQueue* q, int fs, int16_t holdTime) {
  int16_t frame;
  switch (fs) {
    // A frame is 10 ms at each rate, for example 8000 / 100 = 80 samples.
    case 8000: frame = 80; break;
    case 16000: frame = 160; break;
    case 32000: frame = 320; break;
    case 48000: frame = 480; break;
    default: return -kJbufDtmfDecParameterError;
  }
  if (holdTime < 0) return -kJbufDtmfDecParameterError;
  std::memset(q, 0, sizeof(*q));
  q->frameLength = frame;
  q->holdTime = holdTime;
  // Event 0 is a valid digit, so free places hold -1.
  for (auto& e : q->events) e = -1;
  return 0;
}

// Merges an event packet into the queue. A sender repeats an event with growing duration, so a
// match updates the existing entry. Events above 15 and volumes above 36 are skipped with success;
// a payload not exactly 4 bytes long is an error.
int JbufEvents_Insert(JbufEventQueue* q, const uint8_t* p, int lengthBytes, uint32_t t) {
  if (lengthBytes != 4 || p == nullptr) return -kJbufDtmfInsertError;
  const int16_t event = p[0];
  if (event > 15) return 0;
  const int16_t volume = p[1] & 0x3F;
  if (volume > 36) return 0;
  const int16_t end = p[1] >> 7;
  const uint32_t duration = (static_cast<uint32_t>(p[2]) << 8) | p[3];
  int match = -1;
  // An ended entry matches just another end packet, which covers repeated ends. The same digit
  // without the end bit is a new key press and gets its own entry.
  for (int i = 0; i < q->count; ++i)
    if (q->events[i] == event && (!q->ended[i] || end)) match = i;
  if (match >= 0) {
    q->volumes[match] = volume;
    // The end moves forward but not back: start 1000 with durations 320 and then 480 gives ends
    // 1320 and 1480, and a late packet with 320 changes nothing.
    if (q->endTimes[match] < t + duration) q->endTimes[match] = q->startTimes[match] + duration;
    if (end) q->ended[match] = 1;
    return 0;
  }
  // When the four places are taken, the newest entry is replaced and the older three keep their
  // turn.
  const int i = q->count < 4 ? q->count : 3;
  q->events[i] = event;
  q->volumes[i] = volume;
  q->ended[i] = end;
  q->startTimes[i] = t;
  q->endTimes[i] = t + duration;
  if (q->count < 4) q->count += 1;
  return 0;
}

// Moves the queue up by one and is harmless on an empty queue. `currentHold` is not reset here, so
// callers that end a hold do it themselves.
void JbufEvents_RemoveFirst(JbufEventQueue* q) {
  for (int i = 0; i < 3; ++i) {
    q->events[i] = q->events[i + 1];
    q->volumes[i] = q->volumes[i + 1];
    q->ended[i] = q->ended[i + 1];
    q->startTimes[i] = q->startTimes[i + 1];
    q->endTimes[i] = q->endTimes[i + 1];
  }
  if (q->count > 0) q->count -= 1;
  q->events[3] = -1;
  q->volumes[3] = 0;
  q->ended[3] = 0;
  q->startTimes[3] = 0;
  q->endTimes[3] = 0;
}

// Reports the event to play at `now` and returns the frame length, or 0 if none is due. The
// outputs are copied before a removal, so an event leaving the queue still sounds for this frame.
int JbufEvents_Decode(JbufEventQueue* q, uint32_t now, int16_t* event, int16_t* volume) {
  if (q->count == 0 || q->events[0] == -1 || now < q->startTimes[0]) return 0;
  *event = q->events[0];
  *volume = q->volumes[0];
  const uint32_t frame = static_cast<uint32_t>(q->frameLength);
  // The event fills the frame. With now 1000 and frame 80, an end of 1080 removes the entry if its
  // end packet has arrived; otherwise it stays and may still be extended.
  if (q->endTimes[0] >= now + frame) {
    q->currentHold = 0;
    if (q->endTimes[0] == now + frame && q->ended[0]) JbufEvents_RemoveFirst(q);
    return q->frameLength;
  }
  // The event stops within this frame or earlier, and either its end is confirmed or another event
  // is waiting, so there is nothing to hold for.
  if (q->ended[0] || q->count > 1) {
    JbufEvents_RemoveFirst(q);
    q->currentHold = 0;
    return q->frameLength;
  }
  // Without an end packet the tone is held in case updates are late. With end 1000, hold time 240
  // and 80-sample frames, the frame at 1240 still holds, and the one at 1320 is the last before
  // removal.
  q->currentHold = static_cast<int16_t>(now - q->endTimes[0]);
  if (q->currentHold > q->holdTime || q->currentHold < -q->holdTime) {
    JbufEvents_RemoveFirst(q);
    q->currentHold = 0;
  }
  if (q->count > 1 && q->startTimes[1] >= now + frame) {
    JbufEvents_RemoveFirst(q);
    q->currentHold = 0;
  }
  return q->frameLength;
}
