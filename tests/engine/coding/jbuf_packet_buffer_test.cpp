// Jitter buffer: packet buffer over caller memory, decoder table and split rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/coding/jbuf/jbuf_internal.h"

namespace {

// Owns the caller memory that the packet buffer works in. Slot arrays and payload bytes both live
// in mem, so a copied Buffer would have a pb that still points into the original. The uint32_t
// elements give the memory four-byte alignment, and words / 2 + 1 rounds an odd word count up.
struct Buffer {
  std::vector<uint32_t> mem;
  JbufPacketBuffer pb{};
  Buffer(int slots, int words) : mem(static_cast<size_t>(words) / 2 + 1) {
    EXPECT_EQ(JbufPb_Init(&pb, slots, reinterpret_cast<int16_t*>(mem.data()), words), 0);
  }
  int Insert(uint32_t ts, int length, int16_t* flushed, int16_t rcu = 0, uint16_t seq = 0) {
    // Each payload byte is the low byte of the timestamp, so ts 5 stores fives, which the extract
    // test reads back. The vector has at least one element, so a zero-length insert still passes a
    // usable pointer. It dies on return, which means the buffer has to keep its own copy.
    std::vector<uint8_t> payload(static_cast<size_t>(length > 0 ? length : 1), static_cast<uint8_t>(ts));
    JbufPacket p{};
    p.timestamp = ts;
    p.sequenceNumber = seq;
    p.payloadType = 0;
    p.payload = payload.data();
    p.lengthBytes = static_cast<int16_t>(length);
    p.redundancyCounter = rcu;
    return JbufPb_Insert(&pb, &p, flushed);
  }
};

TEST(JbufPacketBuffer, InitLimits) {
  std::vector<uint32_t> mem(4000);
  auto* words = reinterpret_cast<int16_t*>(mem.data());
  JbufPacketBuffer pb{};
  // Limits tried here: 149 words are too few even for 2 slots, and the slot count must lie in 2 to
  // 600. Null memory gives the same error code.
  EXPECT_EQ(JbufPb_Init(&pb, 2, words, 149), -4001);
  EXPECT_EQ(JbufPb_Init(&pb, 601, words, 8000), -4001);
  EXPECT_EQ(JbufPb_Init(&pb, 1, words, 8000), -4001);
  EXPECT_EQ(JbufPb_Init(&pb, 2, nullptr, 8000), -4001);
  // Slot arrays that would leave no payload memory are refused.
  EXPECT_EQ(JbufPb_Init(&pb, 15, words, 150), -4001);
  EXPECT_EQ(JbufPb_Init(&pb, 600, words, 6000), -4001);
  ASSERT_EQ(JbufPb_Init(&pb, 2, words, 150), 0);
  // The slot arrays take 10 words per slot, so 150 - 2 * 10 = 130 words are left for payloads. By
  // the same sum 15 slots use up all 150 words and 600 slots all 6000, which is why both were
  // refused above.
  EXPECT_EQ(pb.memoryWords, 130);
  EXPECT_EQ(pb.packets, 0);
  for (int s = 0; s < 2; ++s) EXPECT_EQ(pb.payloadTypes[s], -1);
}

TEST(JbufPacketBuffer, FullNextSlotFlushes) {
  Buffer b(2, 400);
  // Starting at -1 shows that the flag is written on each insert, also when nothing was flushed.
  int16_t flushed = -1;
  ASSERT_EQ(b.Insert(100, 10, &flushed), 0);
  EXPECT_EQ(flushed, 0);
  ASSERT_EQ(b.Insert(200, 10, &flushed), 0);
  EXPECT_EQ(flushed, 0);
  EXPECT_EQ(b.pb.packets, 2);
  // Both slots are taken, so the third insert empties the whole buffer and stores its packet at
  // slot 0, offset 0. The call still returns 0: a flush is reported only through the flag, and the
  // new packet is kept.
  ASSERT_EQ(b.Insert(300, 10, &flushed), 0);
  EXPECT_EQ(flushed, 1);
  EXPECT_EQ(b.pb.packets, 1);
  EXPECT_EQ(b.pb.lengths[0], 10);
  EXPECT_EQ(b.pb.timestamps[0], 300u);
  EXPECT_EQ(b.pb.lengths[1], 0);
  EXPECT_EQ(b.pb.offsets[0], 0);
}

TEST(JbufPacketBuffer, RingWrapOverALivePayloadFlushes) {
  // 10 slots, 100 words of payload memory.
  Buffer b(10, 200);
  ASSERT_EQ(b.pb.memoryWords, 100);
  int16_t flushed = 0;
  ASSERT_EQ(b.Insert(1, 80, &flushed), 0);   // words 0..39
  ASSERT_EQ(b.Insert(2, 80, &flushed), 0);   // words 40..79
  // 80 bytes take 40 words, so this payload would need words 80 to 119 of 100 and goes back to
  // word 0. Seven slots are still free: it is the overlap in payload memory that forces the flush
  // here, not a lack of slots.
  ASSERT_EQ(b.Insert(3, 80, &flushed), 0);   // wraps to 0: overlaps the first payload
  EXPECT_EQ(flushed, 1);
  EXPECT_EQ(b.pb.packets, 1);
  // A payload longer than the whole memory is refused.
  EXPECT_EQ(b.Insert(4, 201, &flushed), -1);
  EXPECT_EQ(b.Insert(4, 0, &flushed), -1);
}

TEST(JbufPacketBuffer, ExtractCopiesAndEmptiesTheSlot) {
  Buffer b(4, 200);
  int16_t flushed = 0;
  ASSERT_EQ(b.Insert(5, 7, &flushed, 1, 42), 0);
  JbufPb_IncrementWaitingTimes(&b.pb);
  JbufPb_IncrementWaitingTimes(&b.pb);
  uint8_t out[8] = {};
  JbufPacket p{};
  p.dest = out;
  int waiting = -1;
  // Three failures have separate codes: slot 4 of 4 is out of range (-1000), slot 1 is in range
  // but empty (-4008), and a buffer that was not initialised gives -4009 further down.
  EXPECT_EQ(JbufPb_Extract(&b.pb, &p, 4, &waiting), -1000);
  EXPECT_EQ(JbufPb_Extract(&b.pb, &p, 1, &waiting), -4008);
  ASSERT_EQ(JbufPb_Extract(&b.pb, &p, 0, &waiting), 0);
  EXPECT_EQ(p.lengthBytes, 7);
  EXPECT_EQ(p.sequenceNumber, 42);
  EXPECT_EQ(p.redundancyCounter, 1);
  // The waiting time counts the increments since the packet was inserted, two here.
  EXPECT_EQ(waiting, 2);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(out[i], 5);
  EXPECT_EQ(b.pb.packets, 0);
  EXPECT_EQ(b.pb.payloadTypes[0], -1);
  JbufPacketBuffer none{};
  EXPECT_EQ(JbufPb_Extract(&none, &p, 0, &waiting), -4009);
}

TEST(JbufPacketBuffer, FindLowestErasesOnlyRecentlyOldPackets) {
  Buffer b(10, 400);
  int16_t flushed = 0;
  const uint32_t now = 100000;
  // With now at 100000 the packets sit at 99999, 70001, 70000 and 100010. Erasing removes those
  // less than 30000 samples old, the first two, and counts them as discarded. An age of exactly
  // 30000 is outside that window, so 70000 stays and is still reported as the lowest.
  for (uint32_t ts : {now - 1, now - 29999, now - 30000, now + 10}) ASSERT_EQ(b.Insert(ts, 4, &flushed), 0);
  uint32_t ts = 0;
  int slot = -1;
  int16_t type = -1;
  // Without erasing, the oldest is simply the lowest.
  ASSERT_EQ(JbufPb_FindLowest(&b.pb, now, &ts, &slot, 0, &type), 0);
  EXPECT_EQ(ts, now - 30000);
  EXPECT_EQ(b.pb.packets, 4);
  ASSERT_EQ(JbufPb_FindLowest(&b.pb, now, &ts, &slot, 1, &type), 0);
  EXPECT_EQ(b.pb.packets, 2);
  EXPECT_EQ(b.pb.discarded, 2);
  EXPECT_EQ(ts, now - 30000);
  EXPECT_EQ(type, 0);
}

TEST(JbufPacketBuffer, PrimaryBeforeRedundantOnEqualTimestamps) {
  Buffer b(10, 400);
  int16_t flushed = 0;
  // The copies go in with counters 2, 1, 0, so slot order and priority run in opposite directions.
  // A search that took the first match would return slot 0 rather than the primary in slot 2.
  ASSERT_EQ(b.Insert(500, 4, &flushed, 2), 0);
  ASSERT_EQ(b.Insert(500, 4, &flushed, 1), 0);
  ASSERT_EQ(b.Insert(500, 4, &flushed, 0), 0);
  uint32_t ts = 0;
  int slot = -1;
  int16_t type = -1;
  ASSERT_EQ(JbufPb_FindLowest(&b.pb, 0, &ts, &slot, 0, &type), 0);
  EXPECT_EQ(slot, 2);
  // Passing false drops the packet without counting it, which is why discarded is still 0 at the
  // end.
  JbufPb_Drop(&b.pb, slot, false);
  ASSERT_EQ(JbufPb_FindLowest(&b.pb, 0, &ts, &slot, 0, &type), 0);
  EXPECT_EQ(slot, 1);
  EXPECT_EQ(b.pb.discarded, 0);
}

// A few packets among two hundred slots, wherever they lie (inside a word of
// the occupied-slot bitmap, at its edges, in the last partial word): every
// scan sees each held packet once.
TEST(JbufPacketBuffer, ScansFindTheFewHeldPacketsAmongManySlots) {
  constexpr int kSlots = 200;
  const std::vector<std::vector<int>> cases = {{5},        {15, 16},          {31, 47, 99},    {0, 64, 98, 99},
                                               {96, 97},   {63, 64, 127, 128}, {65, 130, 199}, {199}};
  for (const std::vector<int>& keep : cases) {
    SCOPED_TRACE(::testing::PrintToString(keep));
    // The first term pays for the slot arrays and leaves 800 words for payloads. 200 packets of 4
    // bytes need 400 words, so filling the buffer neither wraps nor flushes, and packet i stays in
    // slot i.
    Buffer b(kSlots, kSlots * kJbufBytesPerSlot / 2 + 800);
    b.pb.packetLengthSamples = 80;
    int16_t flushed = 0;
    // Slot i holds timestamp 1000 + 80 (kSlots - 1 - i): the later slots hold the older ones.
    for (int i = 0; i < kSlots; ++i)
      ASSERT_EQ(b.Insert(1000u + 80u * static_cast<uint32_t>(kSlots - 1 - i), 4, &flushed), 0);
    uint8_t out[8];
    JbufPacket p{};
    p.dest = out;
    int waiting = 0;
    for (int s = 0; s < kSlots; ++s) {
      if (std::find(keep.begin(), keep.end(), s) != keep.end()) continue;
      ASSERT_EQ(JbufPb_Extract(&b.pb, &p, s, &waiting), 0);
    }
    ASSERT_EQ(b.pb.packets, static_cast<int>(keep.size()));
    // The size is the number of held packets times packetLengthSamples, so two kept packets make
    // 160 samples.
    EXPECT_EQ(JbufPb_SizeInSamples(&b.pb), 80 * static_cast<int32_t>(keep.size()));
    JbufPb_IncrementWaitingTimes(&b.pb);
    JbufPb_IncrementWaitingTimes(&b.pb);
    for (int s = 0; s < kSlots; ++s) {
      const bool kept = std::find(keep.begin(), keep.end(), s) != keep.end();
      EXPECT_EQ(b.pb.waitingTimes[s], kept ? 2 : 0) << "slot " << s;
    }
    uint32_t ts = 0;
    int slot = -1;
    int16_t type = -1;
    ASSERT_EQ(JbufPb_FindLowest(&b.pb, 0, &ts, &slot, 0, &type), 0);
    // Because timestamps fall as slots rise, the oldest kept packet is in the highest kept slot.
    // This needs each list in cases to be in ascending order. For {5} the timestamp is 1000 + 80 *
    // 194 = 16520.
    EXPECT_EQ(slot, keep.back());
    EXPECT_EQ(ts, 1000u + 80u * static_cast<uint32_t>(kSlots - 1 - keep.back()));
  }
}

// After the payload memory wrapped, a new packet that would overwrite the
// payload of the next held packet (found past runs of empty slots and across
// the slot ring's end) flushes the buffer.
TEST(JbufPacketBuffer, AWriteOverTheNextHeldPayloadFlushes) {
  Buffer b(40, 40 * kJbufBytesPerSlot / 2 + 100);
  ASSERT_EQ(b.pb.memoryWords, 100);
  int16_t flushed = 0;
  ASSERT_EQ(b.Insert(1, 80, &flushed), 0);  // slot 0, words 0..39
  ASSERT_EQ(b.Insert(2, 80, &flushed), 0);  // slot 1, words 40..79
  uint8_t out[80];
  JbufPacket p{};
  p.dest = out;
  int waiting = 0;
  // Taking out slot 0 frees words 0 to 39, so the next payload can wrap into them while slot 1
  // keeps words 40 to 79. Without this step that insert would already flush.
  ASSERT_EQ(JbufPb_Extract(&b.pb, &p, 0, &waiting), 0);
  ASSERT_EQ(b.Insert(3, 80, &flushed), 0);  // wraps: slot 2, words 0..39
  EXPECT_EQ(flushed, 0);
  EXPECT_EQ(b.pb.packets, 2);
  // This packet goes to slot 3. The next held one is slot 1, reached only after passing empty
  // slots 4 to 39 and slot 0.
  ASSERT_EQ(b.Insert(4, 80, &flushed), 0);  // words 40..79 hold slot 1's payload
  EXPECT_EQ(flushed, 1);
  EXPECT_EQ(b.pb.packets, 1);
}

// Leaves every function pointer null, which is enough here because the table tests register and
// look up entries but decode nothing.
JbufCodecDef Def(int decoder, int payloadType, uint16_t rate) {
  JbufCodecDef d{};
  d.decoder = decoder;
  d.payloadType = payloadType;
  d.sampleRate = rate;
  return d;
}

TEST(JbufCodecDb, ComfortNoiseTableByRate) {
  JbufCodecDb db;
  JbufDb_Init(&db);
  JbufCodecDef cn16 = Def(kJbufDecoderCng, 98, 16000);
  ASSERT_EQ(JbufDb_Add(&db, &cn16), 0);
  EXPECT_EQ(db.count, 1);
  // Comfort noise has one table entry for all rates plus a payload type per rate. Registering 16
  // kHz again overwrites 98 with 99 in cnPayloadTypes[1], and count stays 1.
  cn16.payloadType = 99;
  ASSERT_EQ(JbufDb_Add(&db, &cn16), 0);
  EXPECT_EQ(db.count, 1);
  EXPECT_EQ(db.cnPayloadTypes[1], 99);
  JbufCodecDef cn8 = Def(kJbufDecoderCng, 13, 8000);
  ASSERT_EQ(JbufDb_Add(&db, &cn8), 0);
  EXPECT_EQ(db.cnPayloadTypes[0], 13);
  // 48 kHz shares index 0 with 8 kHz: type 100 replaces 13, and looking up its sample rate gives
  // 8000.
  JbufCodecDef cn48 = Def(kJbufDecoderCng, 100, 48000);
  ASSERT_EQ(JbufDb_Add(&db, &cn48), 0);
  EXPECT_EQ(db.count, 1);
  EXPECT_EQ(db.cnPayloadTypes[0], 100);
  EXPECT_EQ(JbufDb_GetSampleRate(&db, 100), 8000);
  EXPECT_EQ(JbufDb_GetSampleRate(&db, 99), 16000);
  EXPECT_EQ(JbufDb_IsCnPayload(&db, 99), 1);
  // -1 marks an unused entry in the table, so it must not be recognised as a comfort-noise type.
  EXPECT_EQ(JbufDb_IsCnPayload(&db, -1), 0);
  EXPECT_EQ(JbufDb_GetDecoder(&db, 99), kJbufDecoderCng);
  ASSERT_EQ(JbufDb_Remove(&db, kJbufDecoderCng), 0);
  EXPECT_EQ(db.cnPayloadTypes[0], -1);
  EXPECT_EQ(db.cnPayloadTypes[1], -1);
  EXPECT_EQ(db.count, 0);
}

TEST(JbufCodecDb, RegistrationRules) {
  JbufCodecDb db;
  JbufDb_Init(&db);
  JbufCodecDef pcmu = Def(kJbufDecoderPcmu, 0, 8000);
  JbufCodecDef pcma = Def(kJbufDecoderPcma, 8, 8000);
  JbufCodecDef g722 = Def(kJbufDecoderG722, 9, 16000);
  ASSERT_EQ(JbufDb_Add(&db, &pcmu), 0);
  ASSERT_EQ(JbufDb_Add(&db, &pcma), 0);
  ASSERT_EQ(JbufDb_Add(&db, &g722), 0);
  // Payload type 8 already belongs to PCMA, and a second decoder may not take it over.
  JbufCodecDef taken = Def(kJbufDecoderPcm16b, 8, 8000);
  EXPECT_EQ(JbufDb_Add(&db, &taken), -5007);
  // Re-registering a decoder with a new payload type replaces its entry.
  pcmu.payloadType = 96;
  ASSERT_EQ(JbufDb_Add(&db, &pcmu), 0);
  EXPECT_EQ(db.count, 3);
  EXPECT_EQ(JbufDb_GetPayload(&db, kJbufDecoderPcmu), 96);
  // The old payload type 0 stops resolving once the decoder has moved to 96, so one decoder
  // answers to one type at a time.
  EXPECT_EQ(JbufDb_GetDecoder(&db, 0), -5004);
  EXPECT_EQ(JbufDb_GetDecoder(&db, 9), kJbufDecoderG722);
  EXPECT_EQ(JbufDb_GetSampleRate(&db, 9), 16000);

  JbufCodecDef bad = Def(0, 50, 8000);
  EXPECT_EQ(JbufDb_Add(&db, &bad), -5008);
  bad.decoder = 41;
  EXPECT_EQ(JbufDb_Add(&db, &bad), -5008);
  bad.decoder = 11;
  EXPECT_EQ(JbufDb_Add(&db, &bad), -5008);
  bad.decoder = 24;
  EXPECT_EQ(JbufDb_Add(&db, &bad), -5008);
  bad.decoder = kJbufDecoderPcm16b;
  bad.sampleRate = 44100;
  EXPECT_EQ(JbufDb_Add(&db, &bad), -5009);

  // Removal tells an id that can't exist (-5008) from a valid decoder that isn't registered
  // (-5005).
  EXPECT_EQ(JbufDb_Remove(&db, 41), -5008);
  EXPECT_EQ(JbufDb_Remove(&db, kJbufDecoderIsac), -5005);
  // Removing the middle entry moves the later ones down.
  ASSERT_EQ(JbufDb_Remove(&db, kJbufDecoderG722), 0);
  EXPECT_EQ(db.count, 2);
  EXPECT_EQ(JbufDb_GetPayload(&db, kJbufDecoderPcmu), 96);
  EXPECT_EQ(JbufDb_GetPayload(&db, kJbufDecoderPcma), 8);
  EXPECT_EQ(JbufDb_GetPayload(&db, kJbufDecoderG722), -5003);
  JbufDecoderFns fns;
  EXPECT_EQ(JbufDb_GetPointers(&db, kJbufDecoderG722, &fns), -5002);
  EXPECT_EQ(JbufDb_GetPointers(&db, kJbufDecoderPcma, &fns), 0);
  EXPECT_EQ(fns.sampleRate, 8000);
}

TEST(JbufCodecDb, EveryAcceptedIdGetsOneEntry) {
  JbufCodecDb db;
  JbufDb_Init(&db);
  // 35 distinct ids can be registered (1..40 without 11 and 23..26).
  int added = 0;
  for (int id = 1; id <= 40; ++id) {
    // id + 10 gives every decoder a payload type of its own, so a refusal can only be due to the
    // id and not to a type already in use.
    JbufCodecDef d = Def(id, id + 10, 8000);
    if (JbufDb_Add(&db, &d) == 0) ++added;
  }
  EXPECT_EQ(added, 35);
  EXPECT_EQ(db.count, 35);
}

TEST(JbufCodecDb, SplitRules) {
  struct Case {
    int decoder, length, result, bytes, time;
  };
  // iLBC returns the frame size that fits the length, but 38 * 13 = 494 bytes are refused although
  // they divide by 38. G.729 gives its 10-byte frame of 80 samples. A splitBytes of -1 goes with
  // codecs whose payload is kept whole, and the time is not checked for them. RED carries no audio
  // of its own and has no split rule.
  const Case cases[] = {
      {kJbufDecoderIlbc, 76, 0, 38, 160},  {kJbufDecoderIlbc, 100, 0, 50, 240}, {kJbufDecoderIlbc, 40, -4010, 0, 0},
      {kJbufDecoderIlbc, 38 * 13, -4010, 0, 0}, {kJbufDecoderPcmu, 1, 0, -12, 1},   {kJbufDecoderG722, 1, 0, -14, 0},
      {kJbufDecoderPcm16bSwb32, 1, 0, -18, 2},  {kJbufDecoderG729, 1, 0, 10, 80},   {kJbufDecoderOpus, 1, 0, -1, 0},
      {kJbufDecoderRed, 1, -5006, -1, 0},
  };
  for (const Case& t : cases) {
    JbufSplitInfo s{0, 0};
    EXPECT_EQ(JbufDb_GetSplitInfo(t.decoder, t.length, &s), t.result) << t.decoder << "/" << t.length;
    if (t.result == 0) {
      EXPECT_EQ(s.splitBytes, t.bytes) << t.decoder;
      if (t.bytes != -1) {
        EXPECT_EQ(s.splitTime, t.time) << t.decoder;
      }
    }
  }
}

}  // namespace
