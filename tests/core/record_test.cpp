// Typed records: stamping, pointer checks and tag checks.
#include "core/record.h"

#include "core/heap.h"

#include <gtest/gtest.h>
#include <plat/heap.h>
#include <plat/records.h>
#include <plat/testing/heap.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

struct SampleRecord {
  QORRecordHeader header;
  int payload[8];
};

SampleRecord* NewSample(const char* tag) {
  auto* r = static_cast<SampleRecord*>(HeapAllocZero(sizeof(SampleRecord)));
  QORRecordConstruct(r, tag, nullptr, false, sizeof(SampleRecord));
  return r;
}

TEST(ValidPointer, RangesAgainstHeapBlocksAndRegions) {
  auto* block = static_cast<char*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 64));
  alignas(16) static char rw[256], ro[256], reserved[256];
  plat::testing::ScopedRegion rwRegion(rw, sizeof(rw), MEM_COMMIT, PAGE_READWRITE);
  plat::testing::ScopedRegion roRegion(ro, sizeof(ro), MEM_COMMIT, PAGE_READONLY);
  plat::testing::ScopedRegion resRegion(reserved, sizeof(reserved), MEM_RESERVE, PAGE_NOACCESS);
  char unknown[32];

  struct Case {
    const char* what;
    const void* address;
    size_t size;
    bool valid;
  } cases[] = {
      {"null", nullptr, 4, false},
      {"heap block, exact size", block, 64, true},
      {"heap block, one byte too many", block, 65, false},
      {"interior, range ending at the block end", block + 10, 54, true},
      {"interior, crossing the end by one", block + 10, 55, false},
      {"registered read-write region", rw, sizeof(rw), true},
      {"read-only region", ro, 8, false},
      {"reserved region", reserved, 8, false},
      {"unknown stack memory", unknown, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(QORIsValidPointer(c.address, c.size), c.valid);
  }
  HeapFree(GetProcessHeap(), 0, block);
  EXPECT_FALSE(QORIsValidPointer(block, 1));
}

TEST(CheckTag, PrefixRuleAndLengthCap) {
  auto* r = static_cast<char*>(HeapAllocZero(128));
  struct Case {
    const char* stored;
    const char* tag;
    bool match;
  } cases[] = {
      {"+LLITEM", "+LLITEM", true},
      {"+LLITEMS", "+LLITEM", true},
      {"+LLITEN", "+LLITEM", false},
      {"+LLITEM", "+LLITEMS", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " vs " + c.tag);
    std::memset(r, 0, 128);
    std::strcpy(r, c.stored);
    EXPECT_EQ(QORCheckTag(c.tag, r), c.match);
  }
  // A 70-character tag is compared on its first 64 characters only.
  const std::string longTag = "+" + std::string(69, 'T');
  std::memset(r, 0, 128);
  std::memcpy(r, longTag.data(), 64);
  r[64] = 'X';
  EXPECT_TRUE(QORCheckTag(longTag.c_str(), r));
  r[63] = 'X';
  EXPECT_FALSE(QORCheckTag(longTag.c_str(), r));

  EXPECT_FALSE(QORCheckTag(nullptr, r));
  EXPECT_FALSE(QORCheckTag("+LLITEM", nullptr));
  HeapFree(GetProcessHeap(), 0, r);
}

TEST(CheckTag, UnreadableMemoryFailsWithoutFaulting) {
  const long page = sysconf(_SC_PAGESIZE);
  void* p = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  {
    plat::testing::ScopedRegion region(p, page, MEM_COMMIT, PAGE_NOACCESS);
    EXPECT_FALSE(QORCheckTag("+LLITEM", p));
  }
  EXPECT_FALSE(QORCheckTag("+LLITEM", p));  // not known to the platform at all
  munmap(p, page);
}

TEST(RecordStamp, InstanceCounterAndTagArea) {
  auto* r = static_cast<SampleRecord*>(HeapAllocZero(sizeof(SampleRecord)));
  volatile LONG counter = 41;
  QORRecordStamp(r, "+SAMPLE", &counter, sizeof(SampleRecord));
  EXPECT_EQ(QORRecordInstance(r), 42);
  EXPECT_EQ(counter, 42);
  EXPECT_STREQ(r->header.tag, "+SAMPLE");

  const std::string longTag = "+" + std::string(69, 'L');
  std::memset(r->header.tag, 'Z', sizeof(r->header.tag));
  QORRecordStamp(r, longTag.c_str(), nullptr, sizeof(SampleRecord));
  EXPECT_EQ(std::strlen(r->header.tag), 64u);
  EXPECT_EQ(QORRecordInstance(r), 42);  // no counter: the instance stays
  EXPECT_TRUE(QORIsTypedRecord(r, sizeof(SampleRecord), longTag.c_str()));
  HeapFree(GetProcessHeap(), 0, r);
  EXPECT_EQ(QORRecordInstance(nullptr), 0);
}

TEST(RecordStamp, ConstructCountsReferences) {
  auto* r = static_cast<SampleRecord*>(HeapAllocZero(sizeof(SampleRecord)));
  r->header.instance = 9;
  r->header.refCount = 5;
  QORRecordConstruct(r, "+SAMPLE", nullptr, true, sizeof(SampleRecord));
  EXPECT_EQ(r->header.instance, 0);
  EXPECT_EQ(r->header.refCount, 1);
  QORRecordConstruct(r, "+SAMPLE", nullptr, false, sizeof(SampleRecord));
  EXPECT_EQ(r->header.refCount, 0);
  HeapFree(GetProcessHeap(), 0, r);
}

TEST(TypedRecordCheck, RejectsEverythingButALiveRecordOfTheType) {
  SampleRecord* live = NewSample("+SAMPLE");
  SampleRecord* other = NewSample("+OTHER");
  SampleRecord* destroyed = NewSample("+SAMPLE");
  QORRecordUnstamp(destroyed);
  SampleRecord* freed = NewSample("+SAMPLE");
  HeapFree(GetProcessHeap(), 0, freed);
  // Memory that looks right but was never registered.
  auto* forged = static_cast<SampleRecord*>(HeapAllocZero(sizeof(SampleRecord)));
  std::strcpy(forged->header.tag, "+SAMPLE");

  struct Case {
    const char* what;
    const void* record;
    size_t size;
    bool live;
  } cases[] = {
      {"live record", live, sizeof(SampleRecord), true},
      {"null", nullptr, sizeof(SampleRecord), false},
      {"unregistered address", forged, sizeof(SampleRecord), false},
      {"registered record with another tag", other, sizeof(SampleRecord), false},
      {"destroyed record", destroyed, sizeof(SampleRecord), false},
      {"freed record", freed, sizeof(SampleRecord), false},
      {"size larger than registered", live, sizeof(SampleRecord) + 1, false},
      {"interior address", &live->payload[0], 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(QORIsTypedRecord(c.record, c.size, "+SAMPLE"), c.live);
  }
  EXPECT_FALSE(QORIsTypedRecord(live, sizeof(SampleRecord), nullptr));
  EXPECT_EQ(destroyed->header.tag[0], 0);  // the tag is cleared as well

  HeapFree(GetProcessHeap(), 0, live);
  HeapFree(GetProcessHeap(), 0, other);
  HeapFree(GetProcessHeap(), 0, destroyed);
  HeapFree(GetProcessHeap(), 0, forged);
}

}  // namespace
