// Byte ring buffer, named locks, the section guard and the moving average.
#include "core/ringbuffer.h"

#include "core/lock.h"
#include "core/movingaverage.h"

#include <gtest/gtest.h>
#include <plat/heap.h>

#include <atomic>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

std::vector<BYTE> Seq(int from, int count) {
  std::vector<BYTE> v(count);
  std::iota(v.begin(), v.end(), static_cast<BYTE>(from));
  return v;
}

class RingTest : public ::testing::Test {
 protected:
  void SetUp() override { QORCBufferInit(&buffer, 10); }
  void TearDown() override { QORCBufferFree(&buffer); }
  QORCBUFFER buffer{};
};

TEST_F(RingTest, InitStampsAndEmpties) {
  EXPECT_TRUE(IsQORCBuffer(&buffer));
  EXPECT_STREQ(buffer.header.tag, "+QORCBUFFER");
  EXPECT_EQ(buffer.header.refCount, 1);
  EXPECT_EQ(HeapSize(GetProcessHeap(), 0, buffer.storage), 13u);
  EXPECT_STREQ(buffer.lock->name, "QORCBUFFER");
  EXPECT_EQ(buffer.lock->spinCount, 4000u);
  EXPECT_EQ(buffer.fill, 0);
}

TEST_F(RingTest, WrapKeepsByteOrder) {
  const auto first = Seq(1, 6);
  const auto second = Seq(7, 6);
  EXPECT_EQ(QORCBufferWrite(&buffer, first.data(), 6), 0);
  BYTE out[12] = {};
  EXPECT_EQ(QORCBufferRead(&buffer, out, 4), 1);
  EXPECT_EQ(std::vector<BYTE>(out, out + 4), Seq(1, 4));
  EXPECT_EQ(QORCBufferWrite(&buffer, second.data(), 6), 0);
  EXPECT_EQ(buffer.writePos, 2);
  EXPECT_EQ(buffer.fill, 8);
  EXPECT_EQ(QORCBufferRead(&buffer, out, 8), 1);
  EXPECT_EQ(std::vector<BYTE>(out, out + 8), Seq(5, 8));
  EXPECT_EQ(buffer.fill, 0);
}

TEST_F(RingTest, OverflowKeepsTheNewestBytes) {
  struct Case {
    int length;
    int prefill;
  } cases[] = {{15, 0}, {25, 0}, {4, 8}, {10, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    QORCBufferReset(&buffer);
    const auto pre = Seq(100, c.prefill);
    if (c.prefill) {
      ASSERT_EQ(QORCBufferWrite(&buffer, pre.data(), c.prefill), 0);
    }
    const auto data = Seq(1, c.length);
    EXPECT_LT(QORCBufferWrite(&buffer, data.data(), c.length), 0);
    EXPECT_EQ(buffer.fill, 10);
    // The newest 10 bytes of prefill followed by data.
    std::vector<BYTE> all(pre);
    all.insert(all.end(), data.begin(), data.end());
    BYTE out[10];
    EXPECT_EQ(QORCBufferRead(&buffer, out, 10), 1);
    EXPECT_EQ(std::vector<BYTE>(out, out + 10), std::vector<BYTE>(all.end() - 10, all.end()));
  }
}

TEST_F(RingTest, UnderrunZeroesTheDestinationAndConsumesNothing) {
  const auto data = Seq(1, 3);
  QORCBufferWrite(&buffer, data.data(), 3);
  BYTE out[4] = {9, 9, 9, 9};
  EXPECT_EQ(QORCBufferRead(&buffer, out, 4), 0);
  EXPECT_EQ(std::vector<BYTE>(out, out + 4), std::vector<BYTE>(4, 0));
  EXPECT_EQ(buffer.fill, 3);
  EXPECT_EQ(QORCBufferRead(&buffer, nullptr, 4), 0);
  // A null destination discards.
  EXPECT_EQ(QORCBufferRead(&buffer, nullptr, 2), 1);
  EXPECT_EQ(buffer.fill, 1);
  EXPECT_EQ(QORCBufferRead(&buffer, out, 1), 1);
  EXPECT_EQ(out[0], 3);
}

TEST_F(RingTest, SkipCountAnswersReadsWithoutData) {
  const auto data = Seq(1, 8);
  QORCBufferWrite(&buffer, data.data(), 8);
  QORCBufferLock(&buffer);
  buffer.skipCount = 2;
  QORCBufferUnlock(&buffer);
  BYTE out[2] = {7, 7};
  EXPECT_EQ(QORCBufferRead(&buffer, out, 2), 0);
  EXPECT_EQ(QORCBufferRead(&buffer, out, 2), 0);
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(out[1], 7);
  EXPECT_EQ(buffer.fill, 8);
  EXPECT_EQ(QORCBufferRead(&buffer, out, 2), 1);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 2);
}

TEST_F(RingTest, ResizeAndResetEmptyTheBuffer) {
  const auto data = Seq(1, 5);
  QORCBufferWrite(&buffer, data.data(), 5);
  buffer.skipCount = 1;
  QORCBufferResize(&buffer, 20);
  EXPECT_EQ(buffer.capacity, 20);
  EXPECT_EQ(buffer.fill, 0);
  EXPECT_EQ(buffer.skipCount, 0);
  EXPECT_EQ(HeapSize(GetProcessHeap(), 0, buffer.storage), 23u);
  const auto big = Seq(1, 18);
  EXPECT_EQ(QORCBufferWrite(&buffer, big.data(), 18), 0);
  QORCBufferReset(&buffer);
  EXPECT_EQ(buffer.fill, 0);
  EXPECT_EQ(buffer.readPos, 0);
  EXPECT_EQ(buffer.writePos, 0);
}

TEST(RingEdge, ZeroCapacityAndBadArgumentsDoNotHang) {
  QORCBUFFER b{};
  QORCBufferInit(&b, 0);
  BYTE data[4] = {1, 2, 3, 4};
  EXPECT_LT(QORCBufferWrite(&b, data, 4), 0);
  EXPECT_EQ(QORCBufferRead(&b, data, 4), 0);
  EXPECT_EQ(data[0], 0);
  EXPECT_EQ(QORCBufferWrite(&b, nullptr, 4), 0);
  EXPECT_EQ(QORCBufferWrite(&b, data, -1), 0);
  EXPECT_EQ(QORCBufferRead(&b, data, -1), 0);
  QORCBufferFree(&b);
  EXPECT_FALSE(IsQORCBuffer(&b));
}

TEST(RingRelease, DeletesWhenTheLastReferenceGoes) {
  QORCBUFFER* b = QORCBufferNew(16);
  ASSERT_TRUE(IsQORCBuffer(b));
  InterlockedIncrement(&b->header.refCount);
  EXPECT_EQ(QORCBufferRelease(b), 1);
  EXPECT_TRUE(IsQORCBuffer(b));
  EXPECT_EQ(QORCBufferRelease(b), 0);
  EXPECT_FALSE(IsQORCBuffer(b));
  EXPECT_FALSE(plat::mem::IsHeapBlock(b));
  EXPECT_EQ(QORCBufferRelease(nullptr), 0);
}

// One producer and one consumer, each taking the buffer lock around its check
// of the fill and the transfer: every byte arrives, in order.
TEST(RingThreads, ProducerConsumerKeepsByteOrder) {
  QORCBUFFER* b = QORCBufferNew(97);
  constexpr int kTotal = 200000;
  std::atomic<bool> dropped{false};
  std::thread producer([&] {
    BYTE chunk[13];
    int next = 0;
    while (next < kTotal) {
      const int n = std::min<int>(1 + next % 13, kTotal - next);
      for (int i = 0; i < n; ++i) chunk[i] = static_cast<BYTE>((next + i) * 7);
      QORCBufferLock(b);
      const bool room = b->capacity - b->fill >= n;
      if (room && QORCBufferWrite(b, chunk, n) != 0) dropped = true;
      QORCBufferUnlock(b);
      if (room)
        next += n;
      else
        std::this_thread::yield();
    }
  });
  int received = 0;
  bool inOrder = true;
  BYTE chunk[11];
  while (received < kTotal) {
    const int n = std::min<int>(1 + received % 11, kTotal - received);
    QORCBufferLock(b);
    const bool ready = b->fill >= n;
    const LONG got = ready ? QORCBufferRead(b, chunk, n) : 0;
    QORCBufferUnlock(b);
    if (!got) {
      std::this_thread::yield();
      continue;
    }
    for (int i = 0; i < n; ++i)
      if (chunk[i] != static_cast<BYTE>((received + i) * 7)) inOrder = false;
    received += n;
  }
  producer.join();
  EXPECT_TRUE(inOrder);
  EXPECT_FALSE(dropped);
  EXPECT_EQ(b->fill, 0);
  EXPECT_EQ(QORCBufferRelease(b), 0);
}

TEST(NamedLockTest, InitEnterTryAndDelete) {
  NamedLock* lock = NamedLockNew("QORSOCKET");
  EXPECT_EQ(lock->spinCount, 4000u);
  EXPECT_STREQ(lock->name, "QORSOCKET");
  EXPECT_EQ(NamedLockGetSection(lock), &lock->section);
  NamedLockEnter(lock);
  NamedLockEnter(lock);  // re-entrant
  BOOL otherGot = TRUE;
  std::thread([&] { otherGot = NamedLockTryEnter(lock); }).join();
  EXPECT_FALSE(otherGot);
  NamedLockLeave(lock);
  NamedLockLeave(lock);
  std::thread([&] {
    otherGot = NamedLockTryEnter(lock);
    if (otherGot) NamedLockLeave(lock);
  }).join();
  EXPECT_TRUE(otherGot);
  NamedLockFree(lock);

  // A long name is cut to the field; a null name leaves it empty.
  NamedLock* unnamed = NamedLockNew(nullptr);
  EXPECT_STREQ(unnamed->name, "");
  NamedLockFree(unnamed);
  std::string longName(200, 'N');
  NamedLock* cut = NamedLockNew(longName.c_str());
  EXPECT_EQ(std::strlen(cut->name), 131u);
  NamedLockFree(cut);
}

TEST(SectionGuard, LeavesOnUnlockScopeEndAndException) {
  CRITICAL_SECTION cs{};
  InitializeCriticalSection(&cs);
  {
    CriticalSectionGuard guard(&cs);
    EXPECT_EQ(guard.locked, 1);
    EXPECT_TRUE(plat::IsCriticalSectionOwned(&cs));
    guard.Unlock();
    EXPECT_EQ(guard.locked, 0);
    EXPECT_EQ(guard.section, nullptr);
    EXPECT_FALSE(plat::IsCriticalSectionOwned(&cs));
    guard.Unlock();  // a second unlock does nothing
  }
  try {
    CriticalSectionGuard guard(&cs);
    throw std::runtime_error("leave");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(plat::IsCriticalSectionOwned(&cs));
  { CriticalSectionGuard nothing(nullptr); }
  DeleteCriticalSection(&cs);
}

TEST(MovingAverageTest, Sequence) {
  struct Case {
    bool startFull;
    std::vector<double> inputs;
    std::vector<double> averages;
  } cases[] = {
      {false, {3, 6, 9, 12}, {3, 4.5, 6, 9}},
      {true, {3, 6, 9, 12}, {1, 3, 6, 9}},
      {false, {0, 0, 4}, {0, 0, 4.0 / 3}},
  };
  for (const Case& c : cases) {
    MovingAverage ring{};
    MovingAverageInit(&ring, 3);
    if (c.startFull) {
      ring.startFull = 1;
      MovingAverageReset(&ring);
      EXPECT_EQ(ring.filled, 3);
    }
    for (size_t i = 0; i < c.inputs.size(); ++i) EXPECT_DOUBLE_EQ(MovingAverageAdd(&ring, c.inputs[i]), c.averages[i]);
    MovingAverageFree(&ring);
  }
}

TEST(MovingAverageTest, LastDroppedAndReset) {
  MovingAverage ring{};
  MovingAverageInit(&ring, 2);
  MovingAverageAdd(&ring, 5);
  MovingAverageAdd(&ring, 7);
  EXPECT_DOUBLE_EQ(ring.lastDropped, 0);
  MovingAverageAdd(&ring, 9);
  EXPECT_DOUBLE_EQ(ring.lastDropped, 5);
  EXPECT_EQ(ring.position, 1);
  MovingAverageReset(&ring);
  EXPECT_EQ(ring.filled, 0);
  EXPECT_EQ(ring.position, 0);
  EXPECT_DOUBLE_EQ(ring.average, 0);
  EXPECT_DOUBLE_EQ(MovingAverageAdd(&ring, 4), 4);
  MovingAverageFree(&ring);

  MovingAverage none{};
  MovingAverageInit(&none, 0);
  EXPECT_DOUBLE_EQ(MovingAverageAdd(&none, 4), 0);
  MovingAverageFree(&none);
}

}  // namespace
