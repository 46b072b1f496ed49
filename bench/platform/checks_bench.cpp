// Cost of record checks, VirtualQuery and the heap against plain malloc.
#include <plat/heap.h>
#include <plat/records.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

namespace {

// The 65-byte tag is padded to 68 so that data is aligned, which makes the record 100 bytes. The
// benchmarks below use data as an address inside a record.
struct Rec {
  char tag[65];
  int data[8];
};

// A populated registry: many live records, checks hit random ones.
class Records : public benchmark::Fixture {
 public:
  // Even indices get "+QORTIMER" and odd ones "+LLITEM". IsLiveRecordHit works out the expected
  // tag from the index, so recs_ must keep this order.
  void SetUp(const benchmark::State&) override {
    for (int i = 0; i < 100000; ++i) {
      auto* r = static_cast<Rec*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(Rec)));
      plat::RegisterRecord(r, sizeof(Rec), i % 2 ? "+LLITEM" : "+QORTIMER");
      recs_.push_back(r);
    }
  }
  void TearDown(const benchmark::State&) override {
    for (Rec* r : recs_) HeapFree(GetProcessHeap(), 0, r);
    // The fixture object is used again for further runs, so freed pointers must not stay in front
    // of the new ones.
    recs_.clear();
  }

 protected:
  std::vector<Rec*> recs_;
};

BENCHMARK_F(Records, IsLiveRecordHit)(benchmark::State& st) {
  size_t i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(plat::IsLiveRecord(recs_[i], sizeof(Rec), (i & 1) ? "+LLITEM" : "+QORTIMER"));
    // 7919 shares no factor with 100000, so the walk visits each record once before repeating, in
    // jumps that defeat simple prefetching.
    i = (i + 7919) % recs_.size();
  }
}

BENCHMARK_F(Records, IsLiveRecordMiss)(benchmark::State& st) {
  size_t i = 0;
  for (auto _ : st) {
    // The address lies 68 bytes into a live record, so the memory is valid but no record starts
    // there.
    benchmark::DoNotOptimize(plat::IsLiveRecord(recs_[i]->data, sizeof(Rec), "+LLITEM"));
    i = (i + 7919) % recs_.size();
  }
}

BENCHMARK_F(Records, VirtualQueryInterior)(benchmark::State& st) {
  size_t i = 0;
  MEMORY_BASIC_INFORMATION mbi;
  for (auto _ : st) {
    benchmark::DoNotOptimize(VirtualQuery(&recs_[i]->data[3], &mbi, sizeof mbi));
    i = (i + 7919) % recs_.size();
  }
}

void BM_VirtualQueryGarbage(benchmark::State& st) {
  uintptr_t a = 0x13579bdf0;
  MEMORY_BASIC_INFORMATION mbi;
  for (auto _ : st) {
    benchmark::DoNotOptimize(VirtualQuery(reinterpret_cast<void*>(a), &mbi, sizeof mbi));
    // A generator step masked to 47 bits, which keeps the addresses in the usual user-space range.
    a = (a * 6364136223846793005ull + 1442695040888963407ull) & ((uintptr_t{1} << 47) - 1);
  }
}
BENCHMARK(BM_VirtualQueryGarbage);

// Allocation and free of 16-4096 bytes, a window of live blocks per thread.
template <bool kHeap>
void AllocFree(benchmark::State& st) {
  constexpr size_t kWindow = 256;
  void* live[kWindow] = {};
  size_t i = 0;
  // Seeding by thread index gives each thread its own sequence of sizes.
  uint32_t x = 12345 + static_cast<uint32_t>(st.thread_index());
  for (auto _ : st) {
    x = x * 1103515245u + 12345u;
    // The remainder is 0 to 4080, so n runs from 16 to 4096. The shift drops the low bits, which
    // vary least.
    size_t n = 16 + (x >> 8) % 4081;
    // The slots are used in a ring, so a block lives for 256 iterations before it is freed. The
    // first 256 iterations find null in their slot.
    size_t k = i++ % kWindow;
    if (kHeap) {
      HeapFree(GetProcessHeap(), 0, live[k]);
      live[k] = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, n);
    } else {
      std::free(live[k]);
      // calloc zeroes the block, to match HEAP_ZERO_MEMORY on the other side.
      live[k] = std::calloc(1, n);
    }
    benchmark::DoNotOptimize(live[k]);
  }
  for (void* p : live) {
    if (kHeap) {
      HeapFree(GetProcessHeap(), 0, p);
    } else {
      std::free(p);
    }
  }
}
void BM_HeapAllocFree(benchmark::State& st) { AllocFree<true>(st); }
void BM_MallocFree(benchmark::State& st) { AllocFree<false>(st); }
BENCHMARK(BM_HeapAllocFree)->Threads(1)->Threads(8);
BENCHMARK(BM_MallocFree)->Threads(1)->Threads(8);

}  // namespace
