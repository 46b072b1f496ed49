/*
 * Checks that the system random source fills a buffer with bytes that look random, and that it
 * turns down argument sets it does not support. A last test sets, restores and misuses a thread's
 * affinity mask, reading the return value first and the last error after it.
 */
#include <plat/random.h>
#include <plat/thread.h>

#include <gtest/gtest.h>

#include <bitset>
#include <cstring>

namespace {

TEST(StrongRandom, FillsWholeBufferWithVaryingBytes) {
  unsigned char a[4096], b[4096];
  std::memset(a, 0, sizeof a);
  std::memset(b, 0, sizeof b);
  ASSERT_EQ(BCryptGenRandom(nullptr, a, sizeof a, BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_SUCCESS);
  ASSERT_EQ(BCryptGenRandom(nullptr, b, sizeof b, BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_SUCCESS);
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  // Every byte value turns up in 4096 random bytes (a stuck or partly filled
  // buffer would not); the chance of a miss is below 1e-5.
  std::bitset<256> seen;
  for (unsigned char c : a) seen.set(c);
  EXPECT_EQ(seen.count(), 256u);
  size_t ones = 0;
  for (unsigned char c : b) ones += std::bitset<8>(c).count();
  // There are 32768 bits in b, so the share of ones has a standard deviation near 0.0028; the 0.02
  // tolerance is about seven of those.
  EXPECT_NEAR(static_cast<double>(ones) / (8.0 * sizeof b), 0.5, 0.02);
}

TEST(StrongRandom, RefusesOtherGenerators) {
  unsigned char x[4];
  int dummy = 0;
  EXPECT_EQ(BCryptGenRandom(nullptr, x, sizeof x, 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(BCryptGenRandom(&dummy, x, sizeof x, BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(BCryptGenRandom(nullptr, nullptr, 4, BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_INVALID_PARAMETER);
  // A null buffer is accepted only because the length is zero; the same call with length 4 is
  // refused above.
  EXPECT_EQ(BCryptGenRandom(nullptr, nullptr, 0, BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_SUCCESS);
}

TEST(Affinity, ReturnsPreviousMaskAndRefusesEmptyMask) {
  DWORD_PTR old = SetThreadAffinityMask(GetCurrentThread(), 1);
  ASSERT_NE(old, 0u);
  // Restoring the old mask returns 1, which proves the first call took effect.
  EXPECT_EQ(SetThreadAffinityMask(GetCurrentThread(), old), 1u);
  SetLastError(0);
  EXPECT_EQ(SetThreadAffinityMask(GetCurrentThread(), 0), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(SetThreadAffinityMask(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x1234)), 1), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
