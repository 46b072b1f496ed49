// Sent packet history, paced send queue, bitrate meter and SSRC database, on
// the virtual clock.
#include <gtest/gtest.h>
#include <plat/testing/clock.h>

#include <cstring>
#include <set>

#include "engine/rtp/bitrate_meter.h"
#include "engine/rtp/paced_send_queue.h"
#include "engine/rtp/rtp_utility.h"
#include "engine/rtp/sent_packet_history.h"
#include "engine/rtp/ssrc_database.h"
#include "rtp_test_util.h"

namespace {

using namespace vox;

class OnVirtualClock : public ::testing::Test {
 protected:
  plat::testing::VirtualClock vclock_{50000};
  DefaultClock clock_;
};

std::vector<uint8_t> RtpPacket(uint16_t seq, size_t length, uint32_t ts = 0) {
  std::vector<uint8_t> p(length, 0xAB);
  p[0] = 0x80;
  p[1] = 0;
  AssignUWord16ToBuffer(&p[2], seq);
  AssignUWord32ToBuffer(&p[4], ts);
  return p;
}

using History = OnVirtualClock;

TEST_F(History, RingOverwritesTheOldestSlot) {
  SentPacketHistory h(&clock_);
  ASSERT_EQ(h.SetStorePacketsStatus(true, 3), 0);
  for (uint16_t s = 10; s <= 13; ++s) {
    auto p = RtpPacket(s, 100);
    ASSERT_EQ(h.StorePacket(p.data(), 100, 1500, 0, kAllowRetransmission), 0);
  }
  uint8_t out[1500];
  uint16_t len = sizeof out;
  int64_t t;
  PacketStorageKind kind;
  EXPECT_FALSE(h.GetPacket(10, 0, out, &len, &t, &kind));
  for (uint16_t s = 11; s <= 13; ++s) {
    len = sizeof out;
    ASSERT_TRUE(h.GetPacket(s, 0, out, &len, &t, &kind)) << s;
    EXPECT_EQ(len, 100);
    EXPECT_EQ(BufferToUWord16(out + 2), s);
    EXPECT_EQ(kind, kAllowRetransmission);
  }
}

TEST_F(History, FindsPacketsAcrossTheSequenceWrap) {
  SentPacketHistory h(&clock_);
  ASSERT_EQ(h.SetStorePacketsStatus(true, 8), 0);
  for (uint32_t s = 0xFFFC; s <= 0x10003; ++s) {
    auto p = RtpPacket(static_cast<uint16_t>(s), 50);
    ASSERT_EQ(h.StorePacket(p.data(), 50, 1500, 0, kAllowRetransmission), 0);
  }
  for (uint32_t s = 0xFFFC; s <= 0x10003; ++s) {
    uint8_t out[1500];
    uint16_t len = sizeof out;
    ASSERT_TRUE(h.GetPacket(static_cast<uint16_t>(s), 0, out, &len, nullptr, nullptr)) << s;
    EXPECT_EQ(BufferToUWord16(out + 2), static_cast<uint16_t>(s));
  }
}

TEST_F(History, RecentResendsAreSkippedWithLengthZero) {
  SentPacketHistory h(&clock_);
  ASSERT_EQ(h.SetStorePacketsStatus(true, 4), 0);
  auto p = RtpPacket(7, 60);
  ASSERT_EQ(h.StorePacket(p.data(), 60, 1500, 0, kAllowRetransmission), 0);
  uint8_t out[1500];
  uint16_t len = sizeof out;
  ASSERT_TRUE(h.GetPacket(7, 50, out, &len, nullptr, nullptr));  // never resent: passes
  EXPECT_EQ(len, 60);
  h.UpdateResendTime(7);
  vclock_.Advance(20);
  len = sizeof out;
  ASSERT_TRUE(h.GetPacket(7, 50, out, &len, nullptr, nullptr));
  EXPECT_EQ(len, 0);
  vclock_.Advance(30);
  len = sizeof out;
  ASSERT_TRUE(h.GetPacket(7, 50, out, &len, nullptr, nullptr));
  EXPECT_EQ(len, 60);
}

TEST_F(History, StorageRules) {
  SentPacketHistory h(&clock_);
  auto p = RtpPacket(1, 200);
  uint8_t out[1500];
  uint16_t len = sizeof out;
  // Off: nothing stored, nothing found.
  EXPECT_EQ(h.StorePacket(p.data(), 200, 1500, 0, kAllowRetransmission), 0);
  EXPECT_FALSE(h.GetPacket(1, 0, out, &len, nullptr, nullptr));
  // Capacity 0 is refused and leaves storage off.
  EXPECT_EQ(h.SetStorePacketsStatus(true, 0), -1);
  EXPECT_FALSE(h.StorePackets());
  ASSERT_EQ(h.SetStorePacketsStatus(true, 2), 0);
  ASSERT_EQ(h.SetStorePacketsStatus(true, 50), 0);  // already on: keeps capacity 2
  for (uint16_t s = 1; s <= 3; ++s) {
    auto q = RtpPacket(s, 200);
    ASSERT_EQ(h.StorePacket(q.data(), 200, 1500, 0, kAllowRetransmission), 0);
  }
  len = sizeof out;
  EXPECT_FALSE(h.GetPacket(1, 0, out, &len, nullptr, nullptr));
  // Type 0 is not kept.
  auto skip = RtpPacket(9, 200);
  ASSERT_EQ(h.StorePacket(skip.data(), 200, 1500, 0, kDontStore), 0);
  len = sizeof out;
  EXPECT_FALSE(h.GetPacket(9, 0, out, &len, nullptr, nullptr));
  // Capture time 0 stores the current time; a positive one is kept.
  auto q = RtpPacket(4, 200);
  ASSERT_EQ(h.StorePacket(q.data(), 200, 1500, 0, kDontRetransmit), 0);
  auto r = RtpPacket(5, 200);
  ASSERT_EQ(h.StorePacket(r.data(), 200, 1500, 1234, kAllowRetransmission), 0);
  int64_t stored = 0;
  PacketStorageKind kind;
  len = sizeof out;
  ASSERT_TRUE(h.GetPacket(4, 0, out, &len, &stored, &kind));
  EXPECT_EQ(stored, clock_.NowMs());
  EXPECT_EQ(kind, kDontRetransmit);
  len = sizeof out;
  ASSERT_TRUE(h.GetPacket(5, 0, out, &len, &stored, &kind));
  EXPECT_EQ(stored, 1234);
  // A caller buffer shorter than the packet.
  len = 100;
  EXPECT_FALSE(h.GetPacket(5, 0, out, &len, &stored, &kind));
  // Longer than the slots may hold.
  auto big = RtpPacket(6, 1600);
  EXPECT_EQ(h.StorePacket(big.data(), 1600, 1500, 0, kAllowRetransmission), -1);
  // Off again drops everything.
  ASSERT_EQ(h.SetStorePacketsStatus(false, 0), 0);
  len = sizeof out;
  EXPECT_FALSE(h.GetPacket(5, 0, out, &len, nullptr, nullptr));
}

using Pacing = OnVirtualClock;

TEST_F(Pacing, BudgetOfEightHundredKbitInFiveMs) {
  PacedSendQueue q(&clock_);
  q.Fill(1, 100, 1000);
  q.Fill(2, 100, 1000);
  q.UpdateBytesPerInterval(5, 800);  // 500 bytes x 1.5 = 750
  EXPECT_EQ(q.GetNextPacket(), 1);   // budget 750 -> -250
  EXPECT_EQ(q.GetNextPacket(), -1);  // same frame, but not 4 ms overdue
  q.UpdateBytesPerInterval(5, 800);  // debt paid: 500
  EXPECT_EQ(q.GetNextPacket(), 2);
  EXPECT_TRUE(q.Empty());
  EXPECT_EQ(q.GetNextPacket(), -1);
}

TEST_F(Pacing, ZeroTargetReleasesOnlyOverduePackets) {
  PacedSendQueue q(&clock_);
  q.Fill(1, 100, 500);
  q.UpdateBytesPerInterval(5, 0);
  EXPECT_EQ(q.GetNextPacket(), -1);  // nothing released before: no overdue rule
  q.UpdateBytesPerInterval(5, 8);    // 5 x 8 / 8 = 5 bytes x 1.5 = 7
  EXPECT_EQ(q.GetNextPacket(), 1);   // budget now -493
  // A second frame queued 30 ms after the first.
  vclock_.Advance(30);
  q.Fill(2, 400, 500);
  q.Fill(3, 400, 500);
  EXPECT_EQ(q.GetNextPacket(), -1);  // 30 ms since the release < 1.2 x 30
  vclock_.Advance(5);
  EXPECT_EQ(q.GetNextPacket(), -1);
  vclock_.Advance(1);                // 36 >= 1.2 x 30
  EXPECT_EQ(q.GetNextPacket(), 2);
  vclock_.Advance(4);
  EXPECT_EQ(q.GetNextPacket(), -1);  // same frame needs more than 4 ms
  vclock_.Advance(1);
  EXPECT_EQ(q.GetNextPacket(), 3);
}

using Meter = OnVirtualClock;

TEST_F(Meter, AveragesClosedPeriods) {
  BitrateMeter m(&clock_);
  m.Process();  // starts the first period now (the first start is 0: a long pause)
  for (int i = 0; i < 10; ++i) m.Update(1250);
  vclock_.Advance(50);
  m.Process();  // too early: nothing changes
  EXPECT_EQ(m.BitrateLast(), 0u);
  vclock_.Advance(950);
  m.Process();
  EXPECT_EQ(m.BitrateLast(), 100000u);
  EXPECT_EQ(m.PacketRate(), 10u);
  EXPECT_EQ(m.CurrentBitrate(), 100000u);  // right after the period
  // A half-full second period: the average weighs both by their length.
  for (int i = 0; i < 5; ++i) m.Update(1250);
  vclock_.Advance(1000);
  m.Process();
  EXPECT_EQ(m.BitrateLast(), 75000u);
  EXPECT_EQ(m.PacketRate(), 7u);
  // A pause of more than 10 s drops the running counts and keeps the rates.
  m.Update(100000);
  vclock_.Advance(10001);
  m.Process();
  EXPECT_EQ(m.BitrateLast(), 75000u);
  vclock_.Advance(1000);
  m.Process();
  EXPECT_EQ(m.PacketRate(), 5u);  // (10 + 5 + 0) periods of 1 s each over 3 s
}

// Due tells, without the owner's lock, whether Process would close a period.
TEST_F(Meter, DueExactlyWhenProcessWouldClose) {
  BitrateMeter m(&clock_);
  EXPECT_TRUE(m.Due());  // the first start is 0: long past
  m.Process();
  EXPECT_FALSE(m.Due());
  m.Update(1250);
  vclock_.Advance(99);
  EXPECT_FALSE(m.Due());
  m.Process();  // not due: the period runs on
  EXPECT_EQ(m.BitrateLast(), 0u);
  vclock_.Advance(1);
  EXPECT_TRUE(m.Due());
  m.Process();
  EXPECT_EQ(m.BitrateLast(), 100000u);
  EXPECT_FALSE(m.Due());
}

TEST(SSRCDatabase, DrawsNeverRepeatOrHitReservedValues) {
  SSRCDatabase* db = SSRCDatabase::GetSSRCDatabase();
  ASSERT_EQ(db->RegisterSSRC(0x1234), 0);
  rtp_test::ScriptedRandom random({0, 0xFFFFFFFFu, 0x1234, 0x5678, 0x5678, 0x9ABC});
  rtp_test::RandomScope scope(&random);
  EXPECT_EQ(db->CreateSSRC(), 0x5678u);
  EXPECT_EQ(db->CreateSSRC(), 0x9ABCu);
  db->RemoveSSRC(0x1234);
  db->RemoveSSRC(0x5678);
  db->RemoveSSRC(0x9ABC);
  SSRCDatabase::ReturnSSRCDatabase();
}

TEST(SSRCDatabase, LastReturnGivesAFreshDatabase) {
  SSRCDatabase* db = SSRCDatabase::GetSSRCDatabase();
  db->RegisterSSRC(42);
  SSRCDatabase::ReturnSSRCDatabase();
  rtp_test::ScriptedRandom random({42});
  rtp_test::RandomScope scope(&random);
  db = SSRCDatabase::GetSSRCDatabase();
  EXPECT_EQ(db->CreateSSRC(), 42u);  // the old registration is gone
  SSRCDatabase::ReturnSSRCDatabase();
}

TEST(SSRCDatabase, StrongSourceGivesDistinctFullWidthValues) {
  SSRCDatabase* db = SSRCDatabase::GetSSRCDatabase();
  std::set<uint32_t> seen;
  bool highBit = false, bit15 = false;
  for (int i = 0; i < 200; ++i) {
    const uint32_t s = db->CreateSSRC();
    EXPECT_TRUE(seen.insert(s).second);
    highBit |= (s & 0x80000000u) != 0;
    bit15 |= (s & 0x8000u) != 0;
  }
  EXPECT_TRUE(highBit && bit15);  // not the 15-bit halves of a C rand()
  for (uint32_t s : seen) db->RemoveSSRC(s);
  SSRCDatabase::ReturnSSRCDatabase();
}

}  // namespace
