// Bounding set of TMMBR tuples (RFC 5104 3.5.4.2).
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "engine/rtp/tmmbr_help.h"

namespace {

using namespace vox;
using Tuples = std::vector<std::tuple<uint32_t, uint32_t, uint32_t>>;  // kbit/s, overhead, SSRC

// Runs tables of bitrate and overhead tuples through TMMBRBoundingHelper and checks which ones
// remain as limits, then covers the minimum bitrate, the stored set to send and the tuple list
// itself. A case reserves the candidate set, fills the returned list and then computes the
// bounding set, which comes back through a reference. The expected entries are compared by index,
// so their order counts too.
struct Case {
  const char* name;
  Tuples candidates;
  int32_t count;
  Tuples bounding;
};

TEST(Tmmbr, BoundingSets) {
  // A tuple allows bitrate minus packet rate * overhead * 8. For 300/40 that reaches zero at
  // 300000 / 320 = 937.5 packets/s. The line of 500/60 crosses it at 200000 / 160 = 1250, too late
  // to limit anything, while 310/60 crosses at 10000 / 160 = 62.5 and stays.
  const Case cases[] = {
      {"one candidate", {{300, 40, 1}}, 1, {{300, 40, 1}}},
      {"less overhead than the lowest bitrate is dropped", {{300, 40, 1}, {500, 20, 2}}, 1, {{300, 40, 1}}},
      {"intersection beyond the first tuple's packet rate", {{300, 40, 1}, {500, 60, 2}}, 1, {{300, 40, 1}}},
      {"intersection below it", {{300, 40, 1}, {310, 60, 2}}, 2, {{300, 40, 1}, {310, 60, 2}}},
      {"same overhead keeps the lower bitrate", {{400, 40, 1}, {300, 40, 2}}, 1, {{300, 40, 2}}},
      {"empty entries are skipped", {{0, 0, 0}, {300, 40, 1}, {0, 0, 0}}, 1, {{300, 40, 1}}},
      // The third tuple allows less than the second at every packet rate, so
      // the second never limits and is taken out again.
      {"a later tuple displaces an earlier one", {{300, 40, 1}, {360, 60, 2}, {320, 60 + 1, 3}}, 2,
       {{300, 40, 1}, {320, 61, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TMMBRBoundingHelper helper;
    TMMBRTupleList* candidates = helper.ReserveCandidateSet(static_cast<uint32_t>(c.candidates.size()));
    // A zero bitrate stands for an unused entry, which is cleared at the current length instead of
    // added.
    for (const auto& [b, o, s] : c.candidates) {
      if (b == 0)
        candidates->ClearEntry(candidates->Length());
      else
        candidates->AddEntry(b, o, s);
    }
    TMMBRTupleList* bounding = nullptr;
    ASSERT_EQ(helper.ComputeBoundingSet(bounding), c.count);
    ASSERT_NE(bounding, nullptr);
    for (size_t i = 0; i < c.bounding.size(); ++i) {
      const auto& [b, o, s] = c.bounding[i];
      EXPECT_EQ(bounding->Bitrate(static_cast<uint32_t>(i)), b) << i;
      EXPECT_EQ(bounding->Overhead(static_cast<uint32_t>(i)), o) << i;
      EXPECT_EQ(bounding->Ssrc(static_cast<uint32_t>(i)), s) << i;
      EXPECT_TRUE(helper.InBoundingSet(s, static_cast<uint32_t>(c.count)));
    }
  }
}

TEST(Tmmbr, NoCandidatesGiveAnEmptySet) {
  TMMBRBoundingHelper helper;
  TMMBRTupleList* bounding = nullptr;
  EXPECT_EQ(helper.ComputeBoundingSet(bounding), 0);
  // Reserving room without adding entries must still count as having no candidates.
  helper.ReserveCandidateSet(2);
  EXPECT_EQ(helper.ComputeBoundingSet(bounding), 0);
  uint32_t min = 0;
  EXPECT_TRUE(helper.MinimumCandidateBitrate(min));  // a list of size 2, nothing in use
}

TEST(Tmmbr, MinimumCandidateBitrateIsAtLeastThirty) {
  TMMBRBoundingHelper helper;
  uint32_t min = 0;
  // Without a reserved set there is no minimum to give, so the call reports false.
  EXPECT_FALSE(helper.MinimumCandidateBitrate(min));
  TMMBRTupleList* c = helper.ReserveCandidateSet(2);
  c->AddEntry(10, 40, 1);
  c->AddEntry(50, 40, 2);
  ASSERT_TRUE(helper.MinimumCandidateBitrate(min));
  // The smallest candidate is 10, which is raised to the floor of 30.
  EXPECT_EQ(min, 30u);
}

TEST(Tmmbr, StoredSetToSendIsCapped) {
  TMMBRBoundingHelper helper;
  TMMBRTupleList set;
  set.Reserve(2);
  set.AddEntry(300, 40, 7);
  set.AddEntry(150, 60, 8);
  // The cap of 200 lowers the first bitrate from 300 and leaves 150 alone; order and SSRCs are
  // kept.
  ASSERT_EQ(helper.StoreBoundingSetToSend(&set, 200), 0);
  const TMMBRTupleList* send = helper.BoundingSetToSend();
  ASSERT_EQ(send->Length(), 2u);
  EXPECT_EQ(send->Bitrate(0), 200u);
  EXPECT_EQ(send->Bitrate(1), 150u);
  EXPECT_EQ(send->Ssrc(0), 7u);
  // A null set is valid input and empties what was stored before.
  ASSERT_EQ(helper.StoreBoundingSetToSend(nullptr, 0), 0);
  EXPECT_EQ(helper.BoundingSetToSend()->Length(), 0u);
}

TEST(Tmmbr, TupleListKeepsItsSize) {
  TMMBRTupleList list;
  list.Reserve(3);
  list.AddEntry(1, 1, 1);
  list.AddEntry(2, 2, 2);
  list.AddEntry(3, 3, 3);
  list.AddEntry(4, 4, 4);  // past the size: refused
  EXPECT_EQ(list.Length(), 3u);
  // Reading an index outside the list gives 0.
  EXPECT_EQ(list.Bitrate(3), 0u);
  // Removal moves later entries down: the list becomes 2, 3 and its last slot reads 0, while the
  // reserved size stays 3.
  list.RemoveEntry(0);
  EXPECT_EQ(list.Size(), 3u);
  EXPECT_EQ(list.Length(), 2u);
  EXPECT_EQ(list.Bitrate(0), 2u);
  EXPECT_EQ(list.Bitrate(2), 0u);
  // Growing must carry over the entries in use.
  list.Grow(5);
  EXPECT_EQ(list.Bitrate(1), 3u);
  EXPECT_EQ(list.Size(), 5u);
}

}  // namespace
