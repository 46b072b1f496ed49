// The classic 15-bit generator, per thread.
#include <plat/rand.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(Rand, ClassicSequenceForSeedOne) {
  plat::srand(1);
  std::vector<int> got;
  for (int i = 0; i < 5; ++i) got.push_back(plat::rand());
  // The expected values pin the exact sequence for seed 1, so a change to the generator's
  // arithmetic shows up here.
  EXPECT_EQ(got, (std::vector<int>{41, 18467, 6334, 26500, 19169}));
}

TEST(Rand, FifteenBitRange) {
  plat::srand(0xDEADBEEF);
  int max_seen = 0;
  for (int i = 0; i < 100000; ++i) {
    int r = plat::rand();
    ASSERT_GE(r, 0);
    ASSERT_LE(r, PLAT_RAND_MAX);
    max_seen = std::max(max_seen, r);
  }
  // The maximum itself must turn up within 100000 draws, so a generator with a narrower range
  // fails too.
  EXPECT_EQ(max_seen, PLAT_RAND_MAX);
}

TEST(Rand, EachThreadStartsAtSeedOneAndSeedsOnlyItself) {
  plat::srand(777);
  int here = plat::rand();
  int first_in_thread = -1, after_own_seed = -1;
  // Joined before the checks, so the captured ints are read without a race.
  std::thread([&] {
    first_in_thread = plat::rand();
    plat::srand(5);
    after_own_seed = plat::rand();
  }).join();
  EXPECT_EQ(first_in_thread, 41);
  plat::srand(5);
  EXPECT_EQ(plat::rand(), after_own_seed);
  plat::srand(777);
  EXPECT_EQ(plat::rand(), here);
}

}  // namespace
