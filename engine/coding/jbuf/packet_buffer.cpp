// Packet buffer over caller memory, the decoder table, the per-decoder split
// rules and buffer needs.
#include <cstring>

#include "engine/coding/jbuf/jbuf_internal.h"

namespace {

// Rounds a byte count up to 16-bit words, so 33 bytes take 17 words and the next payload still
// starts on a word boundary.
int Words(int bytes) { return (bytes + 1) >> 1; }

// Signed distance a - b of two RTP timestamps.
int32_t TsDiff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

// The bitmap holds one bit per slot, 64 to a word: slot 70 is bit 6 of word 1. It must agree with
// `lengths[slot] > 0`, because the searches read the bitmap while Extract and Drop test the
// length.
void MarkSlot(JbufPacketBuffer* pb, int slot, bool held) {
  const uint64_t bit = uint64_t{1} << (slot & 63);
  if (held)
    pb->occupied[slot >> 6] |= bit;
  else
    pb->occupied[slot >> 6] &= ~bit;
}

// Leaves `packets` and the payload words untouched, so the caller has to correct the count itself,
// as Extract and Flush do.
void EmptySlot(JbufPacketBuffer* pb, int slot) {
  MarkSlot(pb, slot, false);
  pb->payloadTypes[slot] = -1;
  pb->lengths[slot] = 0;
  pb->sequenceNumbers[slot] = 0;
  pb->timestamps[slot] = 0;
  pb->waitingTimes[slot] = 0;
  pb->offsets[slot] = 0;
}

// The first slot in [begin, end) that holds a packet, or -1.
int FirstOccupied(const JbufPacketBuffer* pb, int begin, int end) {
  // Scans resume at `s + 1`, which equals the slot count after a hit in the last slot. Returning
  // here keeps that from indexing past the bitmap.
  if (begin >= end) return -1;
  int word = begin >> 6;
  // Hides the bits below `begin` in the first word. With begin = 70, bits 0 to 5 of word 1 are
  // masked, so the search starts at bit 6.
  uint64_t bits = pb->occupied[word] & (~uint64_t{0} << (begin & 63));
  const int lastWord = (end - 1) >> 6;
  for (;;) {
    if (bits != 0) {
      const int s = (word << 6) + __builtin_ctzll(bits);
      // The last word may also cover slots at or beyond `end`. The lowest set bit is the nearest
      // hit, so if that one lies too far there is no hit in the range.
      return s < end ? s : -1;
    }
    if (++word > lastWord) return -1;
    bits = pb->occupied[word];
  }
}

// The first occupied slot at or after `from`, cyclically; -1 when none is.
int NextOccupied(const JbufPacketBuffer* pb, int from) {
  const int s = FirstOccupied(pb, from, pb->slots);
  return s >= 0 ? s : FirstOccupied(pb, 0, from);
}

}  // namespace

// Carves the per-slot arrays out of the caller's memory and leaves the rest for payloads. The
// memory stays the caller's, must outlive the buffer and must be aligned for 32-bit access. On
// error neither the buffer nor the memory is changed.
int JbufPb_Init(JbufPacketBuffer* pb, int slots, int16_t* memory, int words) {
  // The slot arrays must leave payload memory behind them.
  if (words < kJbufMinBufferWords || memory == nullptr || slots < kJbufMinSlots || slots > kJbufMaxSlots ||
      words <= (kJbufBytesPerSlot / 2) * slots)
    return -kJbufPbufferInitError;
  // This also zeroes `packetLengthSamples` and `discarded`, so a packet length set before Init is
  // lost.
  std::memset(pb, 0, sizeof(*pb));
  std::memset(memory, 0, static_cast<size_t>(words) * 2);
  uint8_t* p = reinterpret_cast<uint8_t*>(memory);
  const size_t n = static_cast<size_t>(slots);
  pb->timestamps = reinterpret_cast<uint32_t*>(p);
  p += 4 * n;
  pb->offsets = reinterpret_cast<int32_t*>(p);
  p += 4 * n;
  pb->sequenceNumbers = reinterpret_cast<uint16_t*>(p);
  p += 2 * n;
  pb->payloadTypes = reinterpret_cast<int16_t*>(p);
  p += 2 * n;
  pb->lengths = reinterpret_cast<int16_t*>(p);
  p += 2 * n;
  pb->redundancyCounters = reinterpret_cast<int16_t*>(p);
  p += 2 * n;
  // The four 16-bit arrays before this one take 8 bytes per slot together, so this 32-bit array
  // stays aligned for odd slot counts too.
  pb->waitingTimes = reinterpret_cast<int32_t*>(p);
  p += 4 * n;
  pb->memory = reinterpret_cast<int16_t*>(p);
  pb->memoryWords = words - (kJbufBytesPerSlot / 2) * slots;
  pb->slots = slots;
  // Zero is a valid payload type, so -1 marks a slot without one.
  for (int i = 0; i < slots; ++i) pb->payloadTypes[i] = -1;
  return 0;
}

// Empties the slots and restarts both ring positions, but keeps `discarded` and the packet length.
// A buffer without memory counts as already empty and gives success.
int JbufPb_Flush(JbufPacketBuffer* pb) {
  if (pb->memory == nullptr) return 0;
  for (int i = 0; i < pb->slots; ++i) EmptySlot(pb, i);
  pb->packets = 0;
  pb->position = 0;
  pb->insertSlot = 0;
  return 0;
}

// Slots and payload words are both used as rings. A packet goes into the slot after the last one
// written and its bytes follow the last payload. If either place is still in use, the whole buffer
// is flushed and the packet becomes its first entry; `flushed` then tells the caller that older
// packets are gone even though the result is 0.
int JbufPb_Insert(JbufPacketBuffer* pb, const JbufPacket* packet, int16_t* flushed) {
  *flushed = 0;
  if (pb->memory == nullptr) return -1;
  const int length = packet->lengthBytes;
  // Zero length has to be refused because a length of zero is how a slot is known to be empty.
  if (length <= 0 || length > 2 * pb->memoryWords || length > kJbufMaxPayloadBytes || packet->payload == nullptr)
    return -1;
  const int words = Words(length);
  if (pb->packets > 0) {
    // `insertSlot` names the slot last written, so it moves on before the write. An empty buffer
    // skips this and starts at slot 0.
    pb->insertSlot = (pb->insertSlot + 1) % pb->slots;
    int next = -1;
    if (pb->position + words <= pb->memoryWords) {
      // Slots are filled in ring order, so the next occupied slot holds the oldest packet, and its
      // payload is the first one the new bytes could run into.
      next = NextOccupied(pb, pb->insertSlot);
    } else {
      // A payload is kept in one piece. With 100 words of memory and position 90, a 20-word
      // payload starts over at 0, and the packet with the lowest offset becomes the one to check
      // against.
      pb->position = 0;
      for (int s = FirstOccupied(pb, 0, pb->slots); s >= 0; s = FirstOccupied(pb, s + 1, pb->slots))
        if (next < 0 || pb->offsets[s] < pb->offsets[next]) next = s;
      // Reached when the count says packets are held but the bitmap shows none; flushing brings
      // the two back into agreement.
      if (next < 0) {
        JbufPb_Flush(pb);
        *flushed = 1;
        return -1;
      }
    }
    bool flush = false;
    // With position 40 and 20 new words, a packet starting at word 50 would be overwritten and
    // forces a flush, while one starting at word 60 just fits.
    if (next >= 0 && pb->offsets[next] >= pb->position && pb->offsets[next] < pb->position + words) flush = true;
    // Many small packets can use up the slots before the payload words, so the slot has to be
    // checked apart from the memory.
    if (pb->lengths[pb->insertSlot] > 0) flush = true;
    if (flush) {
      JbufPb_Flush(pb);
      *flushed = 1;
    }
  }
  // Covers a flush just above as well as a buffer emptied by Extract or Drop; both restart at the
  // beginning of memory.
  if (pb->packets == 0) {
    pb->position = 0;
    pb->insertSlot = 0;
  }
  std::memcpy(pb->memory + pb->position, packet->payload, static_cast<size_t>(length));
  // Extract copies whole words, so the spare byte of an odd payload is set to a known value: for
  // 33 bytes, the byte at index 33.
  if (length & 1) reinterpret_cast<uint8_t*>(pb->memory + pb->position)[length] = 0;
  const int s = pb->insertSlot;
  pb->offsets[s] = pb->position;
  pb->lengths[s] = static_cast<int16_t>(length);
  MarkSlot(pb, s, true);
  pb->payloadTypes[s] = static_cast<int16_t>(packet->payloadType);
  pb->sequenceNumbers[s] = packet->sequenceNumber;
  pb->timestamps[s] = packet->timestamp;
  pb->redundancyCounters[s] = packet->redundancyCounter;
  pb->waitingTimes[s] = 0;
  pb->packets += 1;
  pb->position += words;
  return 0;
}

// Moves a packet out: the payload is copied to `packet->dest` and the slot is freed. `dest` needs
// room for the length rounded up to an even number of bytes. `waitingTime` is written on success
// only.
int JbufPb_Extract(JbufPacketBuffer* pb, JbufPacket* packet, int slot, int* waitingTime) {
  if (pb->memory == nullptr) return -kJbufPbufferNotInitialized;
  if (slot < 0 || slot >= pb->slots) return -1000;
  if (pb->lengths[slot] <= 0) {
    packet->lengthBytes = 0;
    return -kJbufPbufferNonexistingPacket;
  }
  const int length = pb->lengths[slot];
  std::memcpy(packet->dest, pb->memory + pb->offsets[slot], static_cast<size_t>(Words(length)) * 2);
  packet->lengthBytes = static_cast<int16_t>(length);
  packet->payloadType = pb->payloadTypes[slot];
  packet->sequenceNumber = pb->sequenceNumbers[slot];
  packet->timestamp = pb->timestamps[slot];
  packet->redundancyCounter = pb->redundancyCounters[slot];
  // The payload must point at the copy, since a later Insert may reuse the words inside the
  // buffer.
  packet->payload = packet->dest;
  *waitingTime = pb->waitingTimes[slot];
  EmptySlot(pb, slot);
  pb->packets -= 1;
  return 0;
}

// Picks the packet with the smallest signed distance from `current`; among equal timestamps the
// lower redundancy counter wins, so a primary payload beats a redundant copy. An empty buffer
// returns 0 with `slot` at -1, so callers have to look at the slot and not just the result.
int JbufPb_FindLowest(JbufPacketBuffer* pb, uint32_t current, uint32_t* timestamp, int* slot, int eraseOld,
                      int16_t* payloadType) {
  *timestamp = 0;
  *payloadType = -1;
  *slot = -1;
  if (pb->memory == nullptr) return -kJbufPbufferNotInitialized;
  if (pb->packets == 0) return 0;
  int32_t best = 0x7FFFFFFF;
  int16_t bestCounter = 32767;
  // Each held packet has a slot of its own: the scan ends at the last one.
  int left = pb->packets;
  // Counting down a copy of `packets` is necessary because Drop lowers the real count during the
  // scan.
  for (int s = FirstOccupied(pb, 0, pb->slots); s >= 0 && left > 0; s = FirstOccupied(pb, s + 1, pb->slots)) {
    --left;
    // The signed difference survives timestamp wrap: with current 0xFFFFFFF0, a packet at 0x10 is
    // 32 ahead.
    const int32_t diff = TsDiff(pb->timestamps[s], current);
    // Packets 1 to 29999 ticks late are dropped. One that is 30000 or more behind stays a
    // candidate, and its large negative distance makes it win over packets that lie ahead.
    if (eraseOld && diff >= -29999 && diff <= -1) {
      JbufPb_Drop(pb, s, true);
      continue;
    }
    if (diff < best || (diff == best && pb->redundancyCounters[s] < bestCounter)) {
      best = diff;
      bestCounter = pb->redundancyCounters[s];
      *slot = s;
    }
  }
  if (*slot >= 0) {
    *timestamp = pb->timestamps[*slot];
    *payloadType = pb->payloadTypes[*slot];
  }
  return 0;
}

// Frees a slot without copying the payload. An empty or out-of-range slot is ignored, so dropping
// the same slot twice cannot lower the count twice.
void JbufPb_Drop(JbufPacketBuffer* pb, int slot, bool counted) {
  if (pb->memory == nullptr || slot < 0 || slot >= pb->slots || pb->lengths[slot] <= 0) return;
  pb->payloadTypes[slot] = -1;
  pb->lengths[slot] = 0;
  MarkSlot(pb, slot, false);
  pb->packets -= 1;
  if (counted) pb->discarded = static_cast<uint16_t>(pb->discarded + 1);
}

int32_t JbufPb_SizeInSamples(const JbufPacketBuffer* pb) {
  if (pb->memory == nullptr) return 0;
  // Every held packet has a slot of its own (Insert, Extract and Drop keep
  // the count with the slots).
  const int32_t size = pb->packets * pb->packetLengthSamples;
  return size < 0 ? 0 : size;
}

// Waiting times count calls of this function since the insert, not milliseconds.
void JbufPb_IncrementWaitingTimes(JbufPacketBuffer* pb) {
  if (pb->memory == nullptr) return;
  int left = pb->packets;
  for (int s = FirstOccupied(pb, 0, pb->slots); s >= 0 && left > 0; s = FirstOccupied(pb, s + 1, pb->slots), --left)
    pb->waitingTimes[s] += 1;
}

void JbufWaits_Store(JbufWaitStore* w, int32_t value) {
  w->times[w->next] = value;
  // Once 100 values are stored the next one replaces the oldest, and `count` stays at 100.
  w->next = (w->next + 1) % 100;
  if (w->count < 100) w->count += 1;
}

void JbufWaits_Reset(JbufWaitStore* w) { std::memset(w, 0, sizeof(*w)); }

// ---------------------------------------------------------------------------
// Decoder table.
// ---------------------------------------------------------------------------

int JbufDb_Init(JbufCodecDb* db) {
  std::memset(db, 0, sizeof(*db));
  // Index 0 and payload type 0 are both valid, so the zeroed tables need -1 as their "none" value.
  for (auto& p : db->positions) p = -1;
  for (auto& p : db->payloadTypes) p = -1;
  for (auto& p : db->cnPayloadTypes) p = -1;
  return 0;
}

namespace {

void StoreEntry(JbufCodecDb* db, int e, const JbufCodecDef* def) {
  db->payloadTypes[e] = static_cast<int16_t>(def->payloadType);
  db->decode[e] = def->decode;
  db->decodeRedundant[e] = def->decodeRedundant;
  db->conceal[e] = def->conceal;
  db->reset[e] = def->reset;
  db->addLate[e] = def->addLatePacket;
  db->moreFrames[e] = def->moreFrames;
  db->pitch[e] = def->pitch;
  db->bandwidth[e] = def->bandwidthUpdate;
  db->errorQuery[e] = def->errorCode;
  db->states[e] = def->state;
  db->sampleRates[e] = def->sampleRate;
}

// Remove calls this for the last entry, which ShiftDown leaves behind as a duplicate.
void ClearEntry(JbufCodecDb* db, int e) {
  db->payloadTypes[e] = -1;
  db->decode[e] = nullptr;
  db->decodeRedundant[e] = nullptr;
  db->conceal[e] = nullptr;
  db->reset[e] = nullptr;
  db->addLate[e] = nullptr;
  db->moreFrames[e] = nullptr;
  db->pitch[e] = nullptr;
  db->bandwidth[e] = nullptr;
  db->errorQuery[e] = nullptr;
  db->states[e] = nullptr;
  db->sampleRates[e] = 0;
}

// With from = 2 and count = 5, entries 3 and 4 move to 2 and 3, and entry 4 keeps its old value.
template <typename T>
void ShiftDown(T* array, int from, int count) {
  for (int i = from; i + 1 < count; ++i) array[i] = array[i + 1];
}

}  // namespace

// Registers a decoder under a payload type. `positions` maps the decoder id to an index in the
// parallel arrays. Adding an id again replaces its old entry, but a payload type already in use is
// refused, even by the same decoder.
int JbufDb_Add(JbufCodecDb* db, const JbufCodecDef* def) {
  const int id = def->decoder;
  if (id < 1 || id > kJbufMaxDecoderId) return -kJbufCodecDbUnsupportedCodec;
  const int fs = def->sampleRate;
  if (fs != 8000 && fs != 16000 && fs != 32000 && fs != 48000) return -kJbufCodecDbUnsupportedFs;
  // These ids lie within the range but cannot be registered, although JbufDb_BufferNeeds has sizes
  // for them.
  if (id == 11 || (id >= 23 && id <= 26)) return -kJbufCodecDbUnsupportedCodec;
  if (JbufDb_GetDecoder(db, def->payloadType) > 0) return -kJbufCodecDbPayloadTaken;
  int reuse = -1;
  // Comfort noise has one table entry but a payload type per rate. Once the entry exists, a 16000
  // or 32000 Hz registration just records its type, while an 8000 Hz one overwrites the shared
  // entry in place.
  if (id == kJbufDecoderCng) {
    const int place = fs == 16000 ? 1 : (fs == 32000 ? 2 : 0);
    db->cnPayloadTypes[place] = static_cast<int16_t>(def->payloadType);
    if (db->positions[id] >= 0) {
      if (fs == 16000 || fs == 32000) return 0;
      reuse = db->positions[id];
    }
  }
  if (reuse < 0) {
    if (db->count >= kJbufDbEntries) return -kJbufCodecDbFull;
    if (db->positions[id] >= 0) JbufDb_Remove(db, id);
    // The index is read after the removal, which shortens the table by one.
    reuse = db->count;
    db->positions[id] = static_cast<int16_t>(reuse);
    db->count += 1;
  }
  StoreEntry(db, reuse, def);
  return 0;
}

// Closes the gap so that the entries in use stay at 0 to count - 1, which Add relies on when it
// appends at `count`.
int JbufDb_Remove(JbufCodecDb* db, int decoder) {
  if (decoder < 1 || decoder > kJbufMaxDecoderId) return -kJbufCodecDbUnsupportedCodec;
  const int e = db->positions[decoder];
  if (e < 0) return -kJbufCodecDbNotExist4;
  db->positions[decoder] = -1;
  const int n = db->count;
  ShiftDown(db->payloadTypes, e, n);
  ShiftDown(db->decode, e, n);
  ShiftDown(db->decodeRedundant, e, n);
  ShiftDown(db->conceal, e, n);
  ShiftDown(db->reset, e, n);
  ShiftDown(db->addLate, e, n);
  ShiftDown(db->moreFrames, e, n);
  ShiftDown(db->pitch, e, n);
  ShiftDown(db->bandwidth, e, n);
  ShiftDown(db->errorQuery, e, n);
  ShiftDown(db->states, e, n);
  ShiftDown(db->sampleRates, e, n);
  ClearEntry(db, n - 1);
  // Positions must follow their shifted entries: after removing entry 2, positions 3 and 4 become
  // 2 and 3. The removed decoder is already at -1 and is skipped.
  for (auto& p : db->positions)
    if (p >= e) p = static_cast<int16_t>(p - 1);
  db->count -= 1;
  // The rates share a single entry, so removing it withdraws their payload types together.
  if (decoder == kJbufDecoderCng)
    for (auto& p : db->cnPayloadTypes) p = -1;
  return 0;
}

int JbufDb_GetPointers(const JbufCodecDb* db, int decoder, JbufDecoderFns* fns) {
  // Cleared before the lookup, so a failed call leaves null functions and not stale ones.
  std::memset(fns, 0, sizeof(*fns));
  if (decoder < 1 || decoder > kJbufMaxDecoderId || db->positions[decoder] < 0) return -kJbufCodecDbNotExist1;
  const int e = db->positions[decoder];
  fns->decode = db->decode[e];
  fns->decodeRedundant = db->decodeRedundant[e];
  fns->conceal = db->conceal[e];
  fns->reset = db->reset[e];
  fns->addLate = db->addLate[e];
  fns->moreFrames = db->moreFrames[e];
  fns->bandwidth = db->bandwidth[e];
  fns->errorQuery = db->errorQuery[e];
  fns->state = db->states[e];
  fns->sampleRate = db->sampleRates[e];
  return 0;
}

int JbufDb_GetPayload(const JbufCodecDb* db, int decoder) {
  if (decoder < 1 || decoder > kJbufMaxDecoderId || db->positions[decoder] < 0) return -kJbufCodecDbNotExist2;
  return db->payloadTypes[db->positions[decoder]];
}

// Returns the decoder id, or a negative code for an unknown type. The comfort-noise list is needed
// as a fallback because the table entry stores a single type, while other rates may have their
// own.
int JbufDb_GetDecoder(const JbufCodecDb* db, int payloadType) {
  for (int id = 0; id <= kJbufMaxDecoderId; ++id) {
    const int e = db->positions[id];
    if (e >= 0 && db->payloadTypes[e] == payloadType) return id;
  }
  if (JbufDb_IsCnPayload(db, payloadType)) return kJbufDecoderCng;
  return -kJbufCodecDbNotExist3;
}

int JbufDb_GetSampleRate(const JbufCodecDb* db, int payloadType) {
  static const int kCnRates[3] = {8000, 16000, 32000};
  // Comfort-noise types come first because their shared entry has room for just one rate. The
  // place in the list gives the rate, so a type in place 1 means 16000. An unknown type returns 0.
  for (int i = 0; i < 3; ++i)
    if (db->cnPayloadTypes[i] != -1 && db->cnPayloadTypes[i] == payloadType) return kCnRates[i];
  for (int id = 0; id <= kJbufMaxDecoderId; ++id) {
    const int e = db->positions[id];
    if (e >= 0 && db->payloadTypes[e] == payloadType) return db->sampleRates[e];
  }
  return 0;
}

int JbufDb_IsCnPayload(const JbufCodecDb* db, int payloadType) {
  for (int16_t t : db->cnPayloadTypes)
    if (t != -1 && t == payloadType) return 1;
  return 0;
}

// Tells JbufSplitAndInsert how to cut a payload. A positive `splitBytes` is a fixed frame size and
// `splitTime` its timestamp step; -1 means keep it whole; values below -10 describe sample-based
// codecs, where `splitTime` is a shift. The payload length matters for decoder 5 alone.
int JbufDb_GetSplitInfo(int decoder, int lengthBytes, JbufSplitInfo* split) {
  auto set = [split](int bytes, int time) {
    split->splitBytes = static_cast<int16_t>(bytes);
    split->splitTime = static_cast<int16_t>(time);
    return 0;
  };
  switch (decoder) {
    // With -12 and 1 the splitter halves payloads of 320 bytes or more and counts one timestamp
    // tick per byte.
    case 1: case 2: case 3: case 4: return set(-12, 1);
    case 8: case 12: return set(-12, 2);
    case 9: case 13: return set(-14, 2);
    case 10: case 14: return set(-18, 2);
    case 15: case 16: return set(-14, 0);
    case 5:
      // The frame size is inferred from the length: 76 bytes are two 38-byte frames, 100 bytes two
      // 50-byte frames. The smallest common multiple of 38 and 50 is 950, above the largest length
      // tried, so no length fits both.
      for (int k = 1; k <= 12; ++k) {
        if (lengthBytes == 38 * k) return set(38, 160);
        if (lengthBytes == 50 * k) return set(50, 240);
      }
      return -kJbufAmbiguousIlbcFrameSize;
    case 21: return set(10, 80);
    case 27: return set(40, 320);
    case 28: return set(60, 320);
    case 29: return set(80, 320);
    case 30: return set(60, 640);
    case 31: return set(80, 640);
    case 32: return set(120, 640);
    case 38: return set(33, 160);
    case 6: case 7: case 20: case 22: case 33: case 34: case 35: case 36: case 37: case 39: case 40:
      // `splitTime` keeps its former value here; the splitter does not read it for whole payloads.
      split->splitBytes = -1;
      return 0;
    default:
      split->splitBytes = -1;
      return -kJbufCodecDbUnknownCodec;
  }
}

// Decoders 17 to 19 are known but need no space, so zero needs alone do not mean an unknown
// decoder; the return value tells them apart.
int JbufDb_BufferNeeds(int decoder, int* bytes, int* slots) {
  struct Need { int bytes, slots; };
  Need n{0, 0};
  switch (decoder) {
    case 1: case 2: case 3: case 4: n = {1680, 30}; break;
    case 5: n = {380, 10}; break;
    case 6: n = {960, 8}; break;
    case 7: n = {1560, 8}; break;
    case 8: case 12: n = {3360, 15}; break;
    case 9: case 13: case 20: n = {6720, 15}; break;
    case 10: case 14: n = {13440, 15}; break;
    case 11: n = {20160, 15}; break;
    case 15: case 16: n = {1680, 15}; break;
    case 17: case 18: case 19: n = {0, 0}; break;
    case 21: n = {210, 20}; break;
    case 22: case 29: case 31: n = {840, 10}; break;
    case 23: n = {400, 10}; break;
    case 24: n = {600, 10}; break;
    case 25: n = {800, 10}; break;
    case 26: n = {1000, 10}; break;
    case 27: n = {420, 10}; break;
    case 28: case 30: n = {630, 10}; break;
    case 32: n = {1260, 10}; break;
    case 33: n = {15300, 30}; break;
    case 34: case 35: case 36: case 37: n = {1250, 10}; break;
    case 38: n = {340, 10}; break;
    case 39: n = {384, 10}; break;
    case 40: n = {744, 10}; break;
    default:
      *bytes = 0;
      *slots = 0;
      return -kJbufCodecDbUnknownCodec;
  }
  *bytes = n.bytes;
  *slots = n.slots;
  return 0;
}
