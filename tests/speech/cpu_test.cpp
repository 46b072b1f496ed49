// Processor level choice, forced levels, processor queries and the
// floating-point environment.
#include "speech/cpu.h"

#include <gtest/gtest.h>

#include <cstring>

#include "speech/primitive.h"
#include "speech/vector.h"

namespace {
using namespace qorhs::speech;

// Runs first in this process: nothing has set the level yet.
TEST(SpeechCpu, ProcessStartsAtGenericLevel) { EXPECT_EQ(CpuDispatchLevel.load(), 0); }

// Treats ChooseDispatchLevel and BuildFeatureMask as plain functions of their arguments, so no
// processor, probe or global level is involved. The best feature in the mask decides the level.
TEST(SpeechCpu, LevelRules) {
  EXPECT_EQ(ChooseDispatchLevel(0), 0);
  EXPECT_EQ(ChooseDispatchLevel(kFeatMmx | kFeatSse), 0);
  EXPECT_EQ(ChooseDispatchLevel(kFeatSse2), 1);
  EXPECT_EQ(ChooseDispatchLevel(kFeatSse2 | kFeatSse3 | kFeatMovbe), 2);  // MOVBE never matters
  // The SSSE3 bit alone gives 3, with no SSE2 or SSE3 bit beside it. The choice does not ask for
  // the lower features.
  EXPECT_EQ(ChooseDispatchLevel(kFeatSsse3), 3);
  EXPECT_EQ(ChooseDispatchLevel(kFeatSse41 | kFeatAvx), 4);  // AVX without OS support
  EXPECT_EQ(ChooseDispatchLevel(kFeatSse41 | kFeatAvx | kFeatOsAvx), 5);
  // The operating system bit only qualifies AVX. On its own it earns no level.
  EXPECT_EQ(ChooseDispatchLevel(kFeatOsAvx), 0);
  // Feature bits from cpuid leaf 1.
  const uint32_t ecx = (1u << 0) | (1u << 9) | (1u << 19) | (1u << 27) | (1u << 28) | (1u << 22);
  const uint32_t edx = (1u << 23) | (1u << 25) | (1u << 26);
  // ECX bits 0, 9, 19, 22 and 28 and the three EDX bits each become one feature flag. Bit 27 has
  // no flag of its own here: together with the true third argument it yields kFeatOsAvx.
  EXPECT_EQ(BuildFeatureMask(ecx, edx, true), uint64_t{kFeatMmx | kFeatSse | kFeatSse2 | kFeatSse3 | kFeatSsse3 | kFeatMovbe |
                                                       kFeatSse41 | kFeatAvx | kFeatOsAvx});
  // Both conditions are needed for kFeatOsAvx. This line drops bit 27 while the argument stays
  // true, and the next keeps the bit but passes false.
  EXPECT_EQ(BuildFeatureMask(ecx & ~(1u << 27), edx, true) & kFeatOsAvx, 0u);
  EXPECT_EQ(BuildFeatureMask(ecx, edx, false) & kFeatOsAvx, 0u);
}

#if defined(__x86_64__)
// Works on the real processor and leaves the process-wide level at whatever InitCpuDispatch chose.
// A test that expects the starting level of 0 therefore has to run before this one.
TEST(SpeechCpu, InitSelectsThisMachinesLevel) {
  __builtin_cpu_init();
  // Independent reading of the features through the compiler's own cpuid code.
  uint32_t xcr0 = 0, hi = 0;
  // XGETBV raises an invalid-opcode fault unless the operating system has enabled it, which leaf 1
  // reports in ECX bit 27. The bit must be read before the instruction is issued.
  const bool osxsave = [] { uint32_t r[4]; ExecuteCpuid(r, 1, 0); return ((r[2] >> 27) & 1u) != 0; }();
  // ECX = 0 selects XCR0. The instruction returns it in EDX:EAX, so hi is there only to receive
  // the upper half.
  if (osxsave) __asm__ volatile("xgetbv" : "=a"(xcr0), "=d"(hi) : "c"(0));
  int expected = 0;
  // XCR0 bits 1 and 2 (mask 6) say that the XMM and YMM registers are saved on a context switch,
  // and both must be set. The chain runs from the highest level down, so the first match is the
  // best one.
  if (__builtin_cpu_supports("avx") && osxsave && (xcr0 & 6u) == 6u) expected = 5;
  else if (__builtin_cpu_supports("sse4.1")) expected = 4;
  else if (__builtin_cpu_supports("ssse3")) expected = 3;
  else if (__builtin_cpu_supports("sse3")) expected = 2;
  else if (__builtin_cpu_supports("sse2")) expected = 1;
  const int32_t status = InitCpuDispatch();
  EXPECT_EQ(CpuDispatchLevel.load(), expected);
  // The status speaks of the vendor, not of success. The level checked just above is set in either
  // case.
  EXPECT_EQ(status, IsReferenceVendor() ? 0 : kStatusCpuNotReferenceVendor);
  uint64_t mask = 0;
  EXPECT_EQ(ReadCpuFeatureMask(&mask), 1);
  EXPECT_EQ(ChooseDispatchLevel(mask), expected);
  // The known feature flags fit in the low 12 bits, so anything at bit 12 or above would be a
  // stray flag.
  EXPECT_EQ(mask >> 12, 0u);
}
#endif

TEST(SpeechCpu, ForcedLevelIsHonouredByDispatchers) {
  // A table of recording bodies shows which level the dispatcher ran.
  static int ran = -1;
  using Fn = int(int);
  // The entries are indexed by level, 0 to 5. A lambda without captures converts to a plain
  // function pointer, which is why ran has to be static: the bodies can reach it without capturing
  // it.
  static constexpr VariantTable<Fn> table = {
      [](int x) { ran = 0; return x; }, [](int x) { ran = 1; return x; }, [](int x) { ran = 2; return x; },
      [](int x) { ran = 3; return x; }, [](int x) { ran = 4; return x; }, [](int x) { ran = 5; return x; }};
  // The level is shared by the whole process, so it is kept here and put back at the end for the
  // tests that follow.
  const int32_t saved = CpuDispatchLevel.load();
  // The type codes are not ordered like the levels: 66 gives level 2 but 33 gives level 3. Both -1
  // and 96 select the generic level.
  const struct { int32_t code; int level; } kCodes[] = {{-1, 0}, {96, 0}, {7, 1}, {66, 2}, {33, 3}, {38, 4}, {70, 5}};
  for (auto c : kCodes) {
    ASSERT_EQ(SetCpuDispatchByType(c.code), 0);
    EXPECT_EQ(CpuDispatchLevel.load(), c.level);
    EXPECT_EQ(Dispatch(table, 9), 9);
    EXPECT_EQ(ran, c.level) << c.code;
    // A real dispatcher at the forced level gives the generic results.
    int16_t v[3] = {1, -32768, 7};
    EXPECT_EQ(AbsVectorInPlaceSat16(v, 3), StatusOk);
    // The magnitude of -32768 is 32768, which does not fit in 16 bits, so it saturates to 32767 at
    // every forced level.
    EXPECT_EQ(v[1], 32767);
  }
  // Starts from level 5 so that a rejected code which reset the level to 0, or to some other
  // default, would show up in the check below.
  ASSERT_EQ(SetCpuDispatchByType(70), 0);
  EXPECT_EQ(SetCpuDispatchByType(12), kStatusUnknownCpuType);
  EXPECT_EQ(SetCpuDispatchByType(97), kStatusUnknownCpuType);
  EXPECT_EQ(CpuDispatchLevel.load(), 5);  // unchanged
  CpuDispatchLevel.store(saved);
}

// Compares table entries as function pointers, which shows which levels share one body. Giving a
// level its own body, or merging two, means changing the expectations here as well.
TEST(SpeechCpu, SharedBodiesInTables) {
  // Levels 3, 4 and 5 run the same addition body, while level 2 has a different one.
  EXPECT_EQ(AddVectorSat16Variants[4], AddVectorSat16Variants[3]);
  EXPECT_EQ(AddVectorSat16Variants[5], AddVectorSat16Variants[3]);
  EXPECT_NE(AddVectorSat16Variants[2], AddVectorSat16Variants[3]);
  EXPECT_EQ(AddConstantInPlaceSat16Variants[2], AddConstantInPlaceSat16Variants[1]);
  // AVX has no body of its own: its entry is the SSE4.1 instantiation.
  EXPECT_EQ(ZeroVector16Variants[5], ZeroVector16Variants[4]);
  EXPECT_NE(ZeroVector16Variants[4], ZeroVector16Variants[3]);
}

// A stand-in processor for the identification instruction.
struct FakeCpu {
  // Leaf-0 vendor words in the order EBX, EDX, ECX.
  static inline uint32_t vendor[3] = {kReferenceVendorWords[0], kReferenceVendorWords[1],
                                      kReferenceVendorWords[2]};
  // The arguments follow the order EBX, EDX, ECX, in which the vendor words are stored. This is
  // not the EAX, EBX, ECX, EDX order of the register array.
  static void SetVendor(uint32_t ebx, uint32_t edx, uint32_t ecx) {
    vendor[0] = ebx; vendor[1] = edx; vendor[2] = ecx;
  }
  static void SetReferenceVendor() {
    SetVendor(kReferenceVendorWords[0], kReferenceVendorWords[1], kReferenceVendorWords[2]);
  }
  static void SetOtherVendor() { SetVendor(0x12345678u, 0x9ABCDEF0u, 0x0F1E2D3Cu); }
  // A highest extended leaf of 0x80000008 makes leaf 0x80000001 available, where extEdx bit 29
  // reports long mode.
  static inline uint32_t ecx1 = 0, edx1 = 0, maxExt = 0x80000008u, extEdx = 1u << 29;
  static inline uint32_t leaf2[4] = {0x00000001u, 0, 0, 0};
  static inline uint64_t xcr0 = 7;
  // Leaves that are not listed answer with zeros, and the sub-leaf is ignored. Results go out as
  // r[0] to r[3] = EAX, EBX, ECX, EDX.
  static void Cpuid(uint32_t* r, uint32_t leaf, uint32_t) {
    r[0] = r[1] = r[2] = r[3] = 0;
    // The second vendor word goes to r[3] and the third to r[2], because the words are kept in the
    // order EBX, EDX, ECX.
    if (leaf == 0) { r[0] = 13; r[1] = vendor[0]; r[3] = vendor[1]; r[2] = vendor[2]; }
    if (leaf == 1) { r[0] = 0x000306A9; r[1] = 0x00100800; r[2] = ecx1; r[3] = edx1; }
    if (leaf == 2) std::memcpy(r, leaf2, 16);
    // Bits 26 and up of EAX hold the number of cores less one, so 3 here makes CoresPerPackage
    // return 4.
    if (leaf == 4) r[0] = 3u << 26;
    if (leaf == 0x80000000u) r[0] = maxExt;
    if (leaf == 0x80000001u) r[3] = extEdx;
  }
  static uint64_t Xgetbv() { return xcr0; }
};

// The fake processor's registers are static and outlive each test, so SetUp puts back the values
// the tests change and then installs the probe. TearDown removes the probe and restores the level
// saved at the start.
class SpeechFakeCpu : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = CpuDispatchLevel.load();
    FakeCpu::SetReferenceVendor();
    // MMX, SSE and SSE2 are present by default, so a test that sets only ECX bits still describes
    // a processor with SSE2.
    FakeCpu::ecx1 = 0; FakeCpu::edx1 = (1u << 23) | (1u << 25) | (1u << 26);
    FakeCpu::xcr0 = 7; FakeCpu::maxExt = 0x80000008u;
    FakeCpu::leaf2[0] = 1; FakeCpu::leaf2[1] = FakeCpu::leaf2[2] = FakeCpu::leaf2[3] = 0;
    probe_.cpuid = &FakeCpu::Cpuid;
    probe_.xgetbv0 = &FakeCpu::Xgetbv;
    SetCpuProbeForTesting(&probe_);
  }
  void TearDown() override {
    // The probe is taken away before probe_ is destroyed along with the fixture.
    SetCpuProbeForTesting(nullptr);
    CpuDispatchLevel.store(saved_);
  }
  // Installing the probe again drops the cached feature mask. Call it after changing ecx1, edx1,
  // xcr0 or hasCpuid when the next check goes through the mask; without it the old features would
  // still be seen.
  void Reprobe() { SetCpuProbeForTesting(&probe_); }
  CpuProbe probe_;
  int32_t saved_ = 0;
};

TEST_F(SpeechFakeCpu, LevelAndStatusByVendorAndFeatures) {
  const uint32_t avx = (1u << 0) | (1u << 9) | (1u << 19) | (1u << 27) | (1u << 28);
  // No Reprobe is needed yet: SetUp has just installed the probe and nothing has read the mask
  // since.
  FakeCpu::ecx1 = avx;
  EXPECT_EQ(InitCpuDispatch(), 0);
  EXPECT_EQ(CpuDispatchLevel.load(), 5);
  // AVX with the YMM state left off by the operating system: SSE4.1 decides.
  FakeCpu::xcr0 = 3;
  // An XCR0 of 3 lacks bit 2, the YMM state. The AVX bit stays set in ECX, yet the level falls
  // from 5 to 4.
  Reprobe();
  EXPECT_EQ(InitCpuDispatch(), 0);
  EXPECT_EQ(CpuDispatchLevel.load(), 4);
  // MOVBE and SSE3 without SSSE3.
  FakeCpu::ecx1 = (1u << 0) | (1u << 22);
  Reprobe();
  InitCpuDispatch();
  EXPECT_EQ(CpuDispatchLevel.load(), 2);
  // Another vendor with SSE4.1: its level, status 20.
  FakeCpu::SetOtherVendor();
  FakeCpu::ecx1 = (1u << 19);
  Reprobe();
  EXPECT_EQ(InitCpuDispatch(), kStatusCpuNotReferenceVendor);
  EXPECT_EQ(CpuDispatchLevel.load(), 4);
}

TEST_F(SpeechFakeCpu, VendorIsComparedWordByWord) {
  const uint32_t* w = kReferenceVendorWords;
  // The fake processor copies its vendor words from the same constants, so it would agree even
  // with wrong ones. Comparing them with literals closes that circle.
  EXPECT_EQ(w[0], 0x756E6547u);
  EXPECT_EQ(w[1], 0x49656E69u);
  EXPECT_EQ(w[2], 0x6C65746Eu);
  FakeCpu::ecx1 = 1u << 9;  // SSSE3
  Reprobe();
  EXPECT_EQ(IsReferenceVendor(), 1);
  EXPECT_EQ(InitCpuDispatch(), 0);
  EXPECT_EQ(CpuDispatchLevel.load(), 3);
  // One word off in any position makes another vendor; the level still
  // follows the features.
  const uint32_t cases[][3] = {
      {w[0] ^ 1u, w[1], w[2]}, {w[0], w[1] ^ 0x80000000u, w[2]}, {w[0], w[1], w[2] + 1},
      {w[0], w[2], w[1]},  // the words in the wrong registers
      {0, 0, 0},
  };
  for (const auto& c : cases) {
    // There is no Reprobe in this loop. The vendor words are read afresh on each call, while the
    // mask cached above keeps its SSSE3 bit.
    FakeCpu::SetVendor(c[0], c[1], c[2]);
    // Clearing the level proves that InitCpuDispatch writes 3 for this vendor, rather than leaving
    // the 3 from the previous round.
    CpuDispatchLevel.store(0);
    EXPECT_EQ(IsReferenceVendor(), 0);
    EXPECT_EQ(InitCpuDispatch(), kStatusCpuNotReferenceVendor);
    EXPECT_EQ(CpuDispatchLevel.load(), 3);
  }
}

TEST_F(SpeechFakeCpu, MaskIsCachedOnceKnown) {
  FakeCpu::ecx1 = 1u << 9;
  uint64_t m = 0;
  ASSERT_EQ(ReadCpuFeatureMask(&m), 1);
  EXPECT_TRUE(m & kFeatSsse3);
  FakeCpu::ecx1 = 0;  // the processor "changes": the cached mask stays
  ASSERT_EQ(ReadCpuFeatureMask(&m), 1);
  EXPECT_TRUE(m & kFeatSsse3);
}

TEST_F(SpeechFakeCpu, NoIdentificationInstruction) {
  probe_.hasCpuid = false;
  Reprobe();
  // Begins at a level other than 0, so the 0 below shows that InitCpuDispatch actively falls back
  // to generic.
  CpuDispatchLevel.store(3);
  EXPECT_EQ(InitCpuDispatch(), kStatusCpuNotReferenceVendor);
  EXPECT_EQ(CpuDispatchLevel.load(), 0);
  // The value 99 is a marker: a failed read returns 0 and must leave the caller's variable
  // untouched.
  uint64_t m = 99;
  EXPECT_EQ(QueryCpuFeatures(nullptr, nullptr), kStatusNoCpuid);  // before the null test
  EXPECT_EQ(ReadCpuFeatureMask(&m), 0);
  EXPECT_EQ(m, 99u);
}

TEST_F(SpeechFakeCpu, QueryCpuFeaturesRegisters) {
  FakeCpu::ecx1 = 1u << 19;
  uint32_t regs[4] = {0, 0, 0, 0};
  uint64_t mask = 0;
  EXPECT_EQ(QueryCpuFeatures(nullptr, regs), StatusNullPointer);
  // With a mask of 0 the call takes its ordinary path: regs receives the four registers of leaf 1,
  // and mask is replaced by the feature flags.
  EXPECT_EQ(QueryCpuFeatures(&mask, regs), 0);
  EXPECT_EQ(regs[2], FakeCpu::ecx1);
  EXPECT_TRUE(mask & kFeatSse41);
  // "getinfoa" in the mask selects the leaf and sub-leaf named by regs.
  std::memcpy(&mask, "getinfoa", 8);
  // Here regs is input as well as output: EAX carries the leaf and ECX the sub-leaf, and the
  // answer then overwrites them.
  regs[0] = 0x80000000u; regs[2] = 0;
  EXPECT_EQ(QueryCpuFeatures(&mask, regs), 0);
  EXPECT_EQ(regs[0], 0x80000008u);
}

// Each single test reads its own feature bit and no other.
TEST_F(SpeechFakeCpu, EachSingleTestReadsItsBit) {
  struct Case {
    const char* name;
    int32_t (*test)();
    bool inEcx;  // leaf 1 ECX, else EDX
    int bit;
  };
  const Case cases[] = {
      {"tsc", &HasTsc, false, 4},      {"mmx", &HasMmx, false, 23},    {"sse", &HasSse, false, 25},
      {"sse2", &HasSse2, false, 26},   {"ht", &HasHyperThreading, false, 28},
      {"sse3", &HasSse3, true, 0},     {"ssse3", &HasSsse3, true, 9},  {"sse41", &HasSse41, true, 19},
      {"sse42", &HasSse42, true, 20},  {"movbe", &HasMovbe, true, 22},
  };
  // Each test sees three states: no bits, its bit alone, and every bit of that register but its
  // own. For SSE2, bit 26, EDX is 0, then 0x04000000, then 0xFBFFFFFF. The tests follow these
  // changes without a Reprobe, so they do not go through the cached mask.
  for (const Case& c : cases) {
    FakeCpu::ecx1 = 0;
    FakeCpu::edx1 = 0;
    EXPECT_EQ(c.test(), 0) << c.name;
    (c.inEcx ? FakeCpu::ecx1 : FakeCpu::edx1) = 1u << c.bit;
    EXPECT_EQ(c.test(), 1) << c.name;
    (c.inEcx ? FakeCpu::ecx1 : FakeCpu::edx1) = ~(1u << c.bit);
    EXPECT_EQ(c.test(), 0) << c.name;
  }
}

TEST_F(SpeechFakeCpu, SingleTestsAndDescription) {
  FakeCpu::ecx1 = (1u << 22) | (1u << 28) | (1u << 27);
  EXPECT_EQ(HasMovbe(), 1);
  EXPECT_EQ(HasSse41(), 0);
  EXPECT_EQ(HasSse2(), 1);
  EXPECT_EQ(MaxCpuidLeaf(), 13);
  EXPECT_EQ(CoresPerPackage(), 4);
  EXPECT_EQ(HasLongMode(), 1);
  // The long mode bit is still set, but leaf 0x80000001 now lies beyond the highest extended leaf
  // and must not be consulted. The description below reports longMode 0 for the same reason.
  FakeCpu::maxExt = 0x80000000u;
  EXPECT_EQ(HasLongMode(), 0);
  ProcessorDescription d;
  // The fill makes a field that DescribeProcessor skips recognisable afterwards.
  std::memset(&d, 0x55, sizeof d);
  DescribeProcessor(&d);
  // The leaf 1 signature 0x000306A9 splits by hex digit from the right: stepping 9, model 0xA,
  // family 6, and extended model 3 in bits 16 to 19.
  EXPECT_EQ(d.family, 6);
  EXPECT_EQ(d.model, 0xA);
  EXPECT_EQ(d.stepping, 9);
  EXPECT_EQ(d.extendedModel, 3);
  EXPECT_EQ(d.longMode, 0);
  EXPECT_EQ(d.avx, 1);
  EXPECT_EQ(d.osxsave, 1);
  EXPECT_EQ(d.unused, 0x55555555);  // never written
}

TEST_F(SpeechFakeCpu, CacheSizes) {
  // Pairs of descriptor and size in kilobytes, closed by a pair of zeros. LargestCacheSize takes
  // no table and answers in bytes, hence the factor 1024 below.
  const int32_t table[] = {0x43, 512, 0x4D, 16384, 0x2C, 32, 0, 0};
  // The lowest byte of EAX is the number of queries needed, 1 here, and not a descriptor.
  FakeCpu::leaf2[0] = 0x43000001u;  // descriptor 0x43 in EAX's upper bytes
  EXPECT_EQ(QueryCacheSize(table), 512);
  EXPECT_EQ(LargestCacheSize(), 512 * 1024);
  FakeCpu::leaf2[3] = 0x0000004Du;
  EXPECT_EQ(LargestCacheSize(), 16 * 1024 * 1024);  // the largest listed wins
  FakeCpu::leaf2[3] = 0x8000004Du;                  // bit 31: no descriptors
  EXPECT_EQ(LargestCacheSize(), 512 * 1024);
  // A count other than 1 is not followed up: one function answers -1 and the other 0, although
  // descriptor 0x43 is still present.
  FakeCpu::leaf2[0] = 0x43000002u;                  // two queries needed
  EXPECT_EQ(QueryCacheSize(table), -1);
  EXPECT_EQ(LargestCacheSize(), 0);
  FakeCpu::leaf2[0] = 0x01u;
  FakeCpu::leaf2[1] = 0x00000099u;
  EXPECT_EQ(QueryCacheSize(table), -1);  // no entry matches
  FakeCpu::SetOtherVendor();
  FakeCpu::leaf2[1] = 0x43u;
  EXPECT_EQ(LargestCacheSize(), 0);  // only the reference vendor's descriptors count
  FakeCpu::SetReferenceVendor();
  EXPECT_EQ(LargestCacheSize(), 512 * 1024);
}

TEST(SpeechFpEnv, AbstractControlWordMapping) {
  EXPECT_EQ(X87ControlToAbstract(0x037F), 0x8001Fu);  // default: all masked, nearest, 64-bit
  // Control word 0x027F selects 53-bit precision, which the abstract form marks with 0x10000.
  EXPECT_EQ(X87ControlToAbstract(0x027F), 0x8001Fu | 0x10000u);
  EXPECT_EQ(X87ControlToAbstract(0x0C7F) & 0x300u, 0x300u);
  EXPECT_EQ(AbstractToX87Control(0x8001Fu, 0x037F), 0x037Fu);
  // 0x20000 asks for 24-bit precision, which clears bits 8 and 9, and 0x100 asks for rounding
  // down, which sets bit 10. So 0x037F becomes 0x047F.
  EXPECT_EQ(AbstractToX87Control(0x8001Fu | 0x20000u | 0x100u, 0x037F), 0x047Fu);
  // Status bits 0 (invalid) and 5 (inexact) map to 0x10 and 0x01.
  EXPECT_EQ(X87StatusToAbstract(0x0021), 0x11u);
  // The arguments are the low word, then the high word. With all exponent bits set, any nonzero
  // fraction bit in either word makes a NaN.
  EXPECT_EQ(IsNanDouble(0, 0x7FF80000u), 1);
  EXPECT_EQ(IsNanDouble(1, 0x7FF00000u), 1);
  EXPECT_EQ(IsNanDouble(0, 0x7FF00000u), 0);  // infinity
  EXPECT_EQ(IsFiniteDouble(0, 0x7FF00000u), 0);
  EXPECT_EQ(IsFiniteDouble(0, 0x3FF00000u), 1);
}

#if defined(__x86_64__)
TEST(SpeechFpEnv, ControlAndStatusRoundTrip) {
  // Both control registers belong to the running thread, so they are saved here and loaded back
  // once their checks are done. Otherwise later floating-point code would round differently.
  const uint32_t mx = GetMxcsr();
  const int32_t cw = GetX87ControlWord();
  // The setters return the register as it was before the change, so each expectation also confirms
  // the step before it.
  EXPECT_EQ(SetMxcsrRounding(0x6000), mx);
  EXPECT_EQ(GetMxcsr() & 0x6000u, 0x6000u);
  EXPECT_EQ(ResetMxcsr() & 0x6000u, 0x6000u);
  EXPECT_EQ(GetMxcsr(), 0x1F80u);
  // Only the bits in the second argument change: 0x1F80 with 0x2000 placed in field 0x6000 becomes
  // 0x3F80.
  EXPECT_EQ(SetMxcsrMasked(0x2000, 0x6000), 0x1F80u);
  EXPECT_EQ(GetMxcsr(), 0x3F80u);
  LoadMxcsr(mx);
  // Rounding up is 0x200 in the abstract word and 0x800 in the x87 control word.
  const uint32_t abs = ControlFpAbstract(0x200, 0x300);  // round up
  EXPECT_EQ(abs & 0x300u, 0x200u);
  EXPECT_EQ(GetX87ControlWord() & 0xC00, 0x800);
  EXPECT_EQ(SetX87ControlWordMasked(0, 0xC00) & 0xC00, 0x800);
  EXPECT_EQ(GetX87ControlWord() & 0xC00, 0);
  UpdateX87ControlWord(0x400, 0xC00);
  EXPECT_EQ(GetX87ControlWord() & 0xC00, 0x400);
  LoadX87ControlWord(cw);
  EXPECT_EQ(GetX87ControlWord(), cw);
  // Flags are reported as they were before clearing.
  volatile double zero = 0.0;
  // The volatile operand keeps the compiler from folding the division, so it runs on the x87 unit
  // and raises the zero-divide flag, bit 2 of the status word.
  volatile long double r = 1.0L / static_cast<long double>(zero);  // x87 zero divide
  (void)r;
  const int32_t before = ClearX87Exceptions();
  EXPECT_NE(before & 0x4, 0);
  EXPECT_EQ(GetX87StatusWord() & 0x3F, 0);
  EXPECT_EQ(StatusFpAbstract(), 0u);
  EXPECT_EQ(ClearFpAbstract(), 0u);
  // Whether denormals-are-zeros is supported depends on the processor, so only a non-negative
  // answer is required.
  EXPECT_GE(HasDenormalsAreZeros(), 0);
  EXPECT_NE(ReadTimeStampCounter(), 0u);
}
#endif

}  // namespace
