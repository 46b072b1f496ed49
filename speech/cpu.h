// Processor identification, the choice of the dispatch level and the
// processor and floating-point queries of the primitive library.
#pragma once
#include <cstdint>

namespace qorhs::speech {

// Feature-mask bits (cpuid leaf 1); bits 12..63 are always 0.
enum CpuFeatureBit : uint64_t {
  kFeatMmx = 1u << 0, kFeatSse = 1u << 1, kFeatSse2 = 1u << 2, kFeatSse3 = 1u << 3,
  kFeatSsse3 = 1u << 4, kFeatMovbe = 1u << 5, kFeatSse41 = 1u << 6, kFeatSse42 = 1u << 7,
  kFeatAvx = 1u << 8, kFeatOsAvx = 1u << 9, kFeatAes = 1u << 10, kFeatPclmul = 1u << 11,
};

// Status of InitCpuDispatch when the processor has no identification
// instruction or is not of the reference vendor (the level is set all the same).
inline constexpr int32_t kStatusCpuNotReferenceVendor = 20;

// The reference vendor's cpuid leaf-0 words, in the order EBX, EDX, ECX.
inline constexpr uint32_t kReferenceVendorWords[3] = {0x756E6547u, 0x49656E69u, 0x6C65746Eu};
// Status of SetCpuDispatchByType for an unknown processor-type code.
inline constexpr int32_t kStatusUnknownCpuType = 21;
// Status of QueryCpuFeatures without an identification instruction.
inline constexpr int32_t kStatusNoCpuid = 36;

// Sets CpuDispatchLevel from the processor's features; 0, or 20 for a
// processor without cpuid or of another vendor than the reference vendor.
int32_t InitCpuDispatch();
int32_t QueryCpuFeatures(uint64_t* mask, uint32_t* regs);
int32_t ReadCpuFeatureMask(uint64_t* mask);
int32_t CpuidSupported();
// 1 when cpuid leaf 0 returns kReferenceVendorWords, else 0.
int32_t IsReferenceVendor();
int32_t HasOsAvxSupport();
void ExecuteCpuid(uint32_t* regs, uint32_t leaf, uint32_t subleaf);

// Pure parts of the above, for the level choice and its tests.
uint64_t BuildFeatureMask(uint32_t ecx, uint32_t edx, bool osAvx);
int32_t ChooseDispatchLevel(uint64_t mask);
// The level a processor-type code selects, or -1 for an unknown code.
int32_t LevelForProcessorType(int32_t code);

// Explicit level setting by processor-type code: 0, or 21 (level unchanged).
int32_t SetCpuDispatchByType(int32_t code);

// Single cpuid tests.
int32_t MaxCpuidLeaf();
int32_t HasTsc();
int32_t HasMmx();
int32_t HasSse();
int32_t HasSse2();
int32_t HasHyperThreading();
int32_t HasSse3();
int32_t HasSsse3();
int32_t HasSse41();
int32_t HasSse42();
int32_t HasMovbe();
int32_t CoresPerPackage();
int32_t HasLongMode();

struct ProcessorDescription {
  int32_t family, stepping, model, processorType, featureFlags, leaf2Eax, leaf2Edx, mmx;
  int32_t unused;  // never written
  int32_t sse, sse2, hyperThreading, sse3, longMode, ssse3, coresPerPackage, sse41, sse42;
  int32_t extendedFamily, extendedModel, movbe, avx, osxsave;
};
static_assert(sizeof(ProcessorDescription) == 23 * 4);
void DescribeProcessor(ProcessorDescription* out);
uint64_t ReadTimeStampCounter();
// table: pairs (descriptor, value) ended by a pair whose descriptor is 0.
int32_t QueryCacheSize(const int32_t* table);

// Largest cache (bytes) reported by cpuid leaf-2 descriptors of 512 KiB and
// more on a processor of the reference vendor, or 0 for none. Used by the
// byte kernels.
int64_t LargestCacheSize();
// The same lookup on given cpuid results (leaf 2 registers EAX..EDX).
int64_t LargestCacheFromDescriptors(bool referenceVendor, const uint32_t* leaf2);

// Floating-point environment.
uint32_t ResetMxcsr();
int32_t SetX87ControlWordMasked(int32_t value, int32_t mask);
int32_t GetX87ControlWord();
int32_t GetX87StatusWord();
int32_t ClearX87Exceptions();
uint32_t SetMxcsrMasked(uint32_t value, uint32_t mask);
uint32_t GetMxcsr();
uint32_t ControlFpAbstract(uint32_t value, uint32_t mask);
uint32_t StatusFpAbstract();
uint32_t ClearFpAbstract();
int32_t IsNanDouble(uint32_t low, uint32_t high);
int32_t IsFiniteDouble(uint32_t low, uint32_t high);
void UpdateX87ControlWord(int32_t value, int32_t mask);
void LoadX87ControlWord(int32_t word);
uint32_t SetMxcsrRounding(uint32_t value);
void LoadMxcsr(uint32_t word);
int32_t HasDenormalsAreZeros();
// Conversions between the x87 control/status words and the abstract words.
uint32_t X87ControlToAbstract(uint32_t cw);
uint32_t AbstractToX87Control(uint32_t abstractWord, uint32_t oldCw);
uint32_t X87StatusToAbstract(uint32_t sw);

// Test seam: a stand-in processor for the identification instruction and
// XGETBV. Installing one (or null to return to the real processor) also
// forgets the cached feature mask.
struct CpuProbe {
  bool hasCpuid = true;
  void (*cpuid)(uint32_t* regs, uint32_t leaf, uint32_t subleaf) = nullptr;
  uint64_t (*xgetbv0)() = nullptr;
};
void SetCpuProbeForTesting(const CpuProbe* probe);

}  // namespace qorhs::speech
