// Processor identification and level selection; processor and
// floating-point queries.
#include "speech/cpu.h"

#include <atomic>
#include <cstring>

#include "speech/primitive.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#define QORHS_SPEECH_X86 1
#endif

namespace qorhs::speech {

std::atomic<int32_t> CpuDispatchLevel{0};

const char* LevelSuffix(Level level) {
  switch (level) {
    case Level::Generic: return "Generic";
    case Level::Sse2: return "SSE2";
    case Level::Sse3: return "SSE3";
    case Level::Ssse3: return "SSSE3";
    case Level::Sse41: return "SSE41";
    case Level::Avx: return "AVX";
  }
  return "?";
}

namespace {

// The probe is not owned and is read again by every query, so it must stay alive until another
// pointer replaces it.
std::atomic<const CpuProbe*> g_probe{nullptr};
std::atomic<uint64_t> g_mask{0};
std::atomic<bool> g_maskKnown{false};

void RealCpuid(uint32_t* regs, uint32_t leaf, uint32_t subleaf) {
#ifdef QORHS_SPEECH_X86
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid_count(leaf, subleaf, a, b, c, d);
  regs[0] = a; regs[1] = b; regs[2] = c; regs[3] = d;
#else
  (void)leaf; (void)subleaf;
  regs[0] = regs[1] = regs[2] = regs[3] = 0;
#endif
}

uint64_t RealXgetbv0() {
#ifdef QORHS_SPEECH_X86
  uint32_t lo = 0, hi = 0;
  // XGETBV with ECX 0 reads XCR0. It raises an invalid-opcode fault unless the system has enabled
  // XSAVE, so HasOsAvxSupport tests that bit first.
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<uint64_t>(hi) << 32) | lo;
#else
  return 0;
#endif
}

uint32_t Leaf(uint32_t leaf, int reg, uint32_t subleaf = 0) {
  uint32_t r[4];
  ExecuteCpuid(r, leaf, subleaf);
  return r[reg];
}
constexpr int EAX = 0, EBX = 1, ECX = 2, EDX = 3;
int32_t Bit(uint32_t v, int b) { return static_cast<int32_t>((v >> b) & 1u); }

}  // namespace

// Clearing the known flag makes the next ReadCpuFeatureMask ask the new probe. CpuDispatchLevel
// keeps its value, so InitCpuDispatch has to run again before the level follows.
void SetCpuProbeForTesting(const CpuProbe* probe) {
  g_probe.store(probe);
  g_maskKnown.store(false);
  g_mask.store(0);
}

int32_t CpuidSupported() {
  if (const CpuProbe* p = g_probe.load()) return p->hasCpuid ? 1 : 0;
#ifdef QORHS_SPEECH_X86
  // Every x86-64 processor has the identification instruction (the ID flag
  // of the flags register is always writable in 64-bit mode).
  return 1;
#else
  return 0;
#endif
}

void ExecuteCpuid(uint32_t* regs, uint32_t leaf, uint32_t subleaf) {
  if (const CpuProbe* p = g_probe.load(); p && p->cpuid) {
    p->cpuid(regs, leaf, subleaf);
    return;
  }
  RealCpuid(regs, leaf, subleaf);
}

int32_t IsReferenceVendor() {
  if (!CpuidSupported()) return 0;
  uint32_t r[4];
  ExecuteCpuid(r, 0, 0);
  return (r[EBX] == kReferenceVendorWords[0] && r[EDX] == kReferenceVendorWords[1] &&
          r[ECX] == kReferenceVendorWords[2])
             ? 1
             : 0;
}

int32_t HasOsAvxSupport() {
  if (!CpuidSupported()) return 0;
  const uint32_t ecx = Leaf(1, ECX);
  if (((ecx >> 27) & 1u) == 0 || ((ecx >> 28) & 1u) == 0) return 0;
  const CpuProbe* p = g_probe.load();
  const uint64_t xcr0 = (p && p->xgetbv0) ? p->xgetbv0() : RealXgetbv0();
  // XCR0 bits 1 and 2 say that the system saves the XMM and YMM state. Both are needed: 7 passes,
  // 3 does not.
  return (xcr0 & 6u) == 6u ? 1 : 0;
}

// kFeatAvx records the processor bit alone, while kFeatOsAvx also needs OSXSAVE and osAvx, so a
// mask can hold the first without the second.
uint64_t BuildFeatureMask(uint32_t ecx, uint32_t edx, bool osAvx) {
  uint64_t m = 0;
  auto set = [&](bool on, uint64_t bit) { if (on) m |= bit; };
  set((edx >> 23) & 1u, kFeatMmx);
  set((edx >> 25) & 1u, kFeatSse);
  set((edx >> 26) & 1u, kFeatSse2);
  set(ecx & 1u, kFeatSse3);
  set((ecx >> 9) & 1u, kFeatSsse3);
  set((ecx >> 22) & 1u, kFeatMovbe);
  set((ecx >> 19) & 1u, kFeatSse41);
  set((ecx >> 20) & 1u, kFeatSse42);
  set((ecx >> 28) & 1u, kFeatAvx);
  set(((ecx >> 27) & 1u) && ((ecx >> 28) & 1u) && osAvx, kFeatOsAvx);
  set((ecx >> 25) & 1u, kFeatAes);
  set((ecx >> 1) & 1u, kFeatPclmul);
  return m;
}

// Tests run from the highest level down, and the lower instruction sets are taken for granted. A
// mask of 0x35F gives 5; 0x15F has AVX without system support and falls to 4.
int32_t ChooseDispatchLevel(uint64_t mask) {
  if ((mask & kFeatAvx) && (mask & kFeatOsAvx)) return 5;
  if (mask & kFeatSse41) return 4;
  if (mask & kFeatSsse3) return 3;
  if (mask & kFeatSse3) return 2;
  if (mask & kFeatSse2) return 1;
  return 0;
}

// Without cpuid this returns 0, leaves *mask untouched and caches nothing. Threads racing on the
// first call may each compute the mask and store the same value.
int32_t ReadCpuFeatureMask(uint64_t* mask) {
  if (g_maskKnown.load(std::memory_order_acquire)) {
    *mask = g_mask.load(std::memory_order_relaxed);
    return 1;
  }
  if (!CpuidSupported()) return 0;
  uint32_t r[4];
  ExecuteCpuid(r, 1, 0);
  const bool avxBits = ((r[ECX] >> 27) & 1u) && ((r[ECX] >> 28) & 1u);
  const uint64_t m = BuildFeatureMask(r[ECX], r[EDX], avxBits && HasOsAvxSupport() == 1);
  // The mask is stored before the flag, and the release store pairs with the acquire load above,
  // so a thread that sees the flag also sees the mask.
  g_mask.store(m, std::memory_order_relaxed);
  g_maskKnown.store(true, std::memory_order_release);
  *mask = m;
  return 1;
}

// regs is input and output. If the 8 bytes at mask spell getinfoa on entry, regs[0] and regs[2]
// select leaf and subleaf; otherwise leaf 1 is read. So *mask must be initialized whenever regs is
// given, and success overwrites it with the feature mask.
int32_t QueryCpuFeatures(uint64_t* mask, uint32_t* regs) {
  if (!CpuidSupported()) return kStatusNoCpuid;
  if (mask == nullptr) return StatusNullPointer;
  bool custom = false;
  if (regs != nullptr) {
    char text[8];
    std::memcpy(text, mask, 8);
    custom = std::memcmp(text, "getinfoa", 8) == 0;
  }
  if (regs != nullptr) {
    const uint32_t leaf = custom ? regs[0] : 1u;
    const uint32_t sub = custom ? regs[2] : 0u;
    ExecuteCpuid(regs, leaf, sub);
  }
  uint64_t m = 0;
  ReadCpuFeatureMask(&m);
  *mask = m;
  return StatusOk;
}

// The level depends on the features alone; the vendor only affects the returned status. If the
// query fails, level 0 is stored.
int32_t InitCpuDispatch() {
  uint64_t mask = 0;
  int32_t level = 0;
  if (QueryCpuFeatures(&mask, nullptr) == StatusOk) level = ChooseDispatchLevel(mask);
  CpuDispatchLevel.store(level, std::memory_order_relaxed);
  return (CpuidSupported() == 1 && IsReferenceVendor() == 1) ? 0 : kStatusCpuNotReferenceVendor;
}

int32_t LevelForProcessorType(int32_t code) {
  switch (code) {
    case -1: case 0: case 1: case 2: case 3: case 4: case 5: case 16: case 64: case 96: return 0;
    case 6: case 7: case 9: case 17: case 65: return 1;
    case 8: case 10: case 11: case 32: case 66: return 2;
    case 33: case 34: case 36: case 67: return 3;
    case 35: case 37: case 38: case 68: case 69: return 4;
    case 70: return 5;
    default: return -1;
  }
}

// The processor is not asked: code 70 selects level 5 even where AVX is missing, so the caller
// must pass a code that the machine can run.
int32_t SetCpuDispatchByType(int32_t code) {
  const int32_t level = LevelForProcessorType(code);
  if (level < 0) return kStatusUnknownCpuType;
  CpuDispatchLevel.store(level, std::memory_order_relaxed);
  return 0;
}

// --- single tests --------------------------------------------------------

int32_t MaxCpuidLeaf() { return static_cast<int32_t>(Leaf(0, EAX)); }
int32_t HasTsc() { return Bit(Leaf(1, EDX), 4); }
int32_t HasMmx() { return Bit(Leaf(1, EDX), 23); }
int32_t HasSse() { return Bit(Leaf(1, EDX), 25); }
int32_t HasSse2() { return Bit(Leaf(1, EDX), 26); }
// Bit 28 alone is not enough: the logical processor count in EBX bits 16..23 must exceed 1. EBX
// 0x00100800 gives 16, hence 1.
int32_t HasHyperThreading() {
  uint32_t r[4];
  ExecuteCpuid(r, 1, 0);
  return (((r[EDX] >> 28) & 1u) && ((r[EBX] >> 16) & 0xFFu) > 1) ? 1 : 0;
}
int32_t HasSse3() { return Bit(Leaf(1, ECX), 0); }
int32_t HasSsse3() { return Bit(Leaf(1, ECX), 9); }
int32_t HasSse41() { return Bit(Leaf(1, ECX), 19); }
int32_t HasSse42() { return Bit(Leaf(1, ECX), 20); }
int32_t HasMovbe() { return Bit(Leaf(1, ECX), 22); }
// Bits 26..31 of leaf 4 EAX hold the core count less one: 0x1C004121 gives 7, so 8 cores. A
// highest leaf below 4 counts as one core.
int32_t CoresPerPackage() {
  if (Leaf(0, EAX) < 4) return 1;
  return static_cast<int32_t>((Leaf(4, EAX, 0) >> 26) & 0x3Fu) + 1;
}
// Leaf 0x80000000 returns the highest extended leaf, which must reach 0x80000001 before bit 29
// there means anything.
int32_t HasLongMode() {
  if (Leaf(0x80000000u, EAX) < 0x80000001u) return 0;
  return Bit(Leaf(0x80000001u, EDX), 29);
}

// Family and model are stored as raw bit groups, not combined with their extensions: signature
// 0x000906EA gives family 6, model 14, stepping 10 and extendedModel 9.
void DescribeProcessor(ProcessorDescription* out) {
  if (out == nullptr) return;
  uint32_t r1[4], r2[4];
  ExecuteCpuid(r1, 1, 0);
  ExecuteCpuid(r2, 2, 0);
  const uint32_t a = r1[EAX], c = r1[ECX], d = r1[EDX];
  out->family = static_cast<int32_t>((a >> 8) & 0xF);
  out->stepping = static_cast<int32_t>(a & 0xF);
  out->model = static_cast<int32_t>((a >> 4) & 0xF);
  out->processorType = static_cast<int32_t>((a >> 12) & 0x3);
  out->featureFlags = static_cast<int32_t>(d);
  out->leaf2Eax = static_cast<int32_t>(r2[EAX]);
  out->leaf2Edx = static_cast<int32_t>(r2[EDX]);
  out->mmx = Bit(d, 23);
  out->sse = Bit(d, 25);
  out->sse2 = Bit(d, 26);
  out->hyperThreading = (Bit(d, 28) && ((r1[EBX] >> 16) & 0xFFu) > 1) ? 1 : 0;
  out->sse3 = Bit(c, 0);
  out->longMode = HasLongMode();
  out->ssse3 = Bit(c, 9);
  out->coresPerPackage = CoresPerPackage();
  out->sse41 = Bit(c, 19);
  out->sse42 = Bit(c, 20);
  out->extendedFamily = static_cast<int32_t>((a >> 20) & 0xFF);
  out->extendedModel = static_cast<int32_t>((a >> 16) & 0xF);
  out->movbe = Bit(c, 22);
  out->avx = Bit(c, 28);
  out->osxsave = Bit(c, 27);
}

uint64_t ReadTimeStampCounter() {
#ifdef QORHS_SPEECH_X86
  return __rdtsc();
#else
  return 0;
#endif
}

namespace {
// Descriptor bytes of a leaf-2 result; returns their count (0..15).
int CollectDescriptors(const uint32_t* regs, uint8_t* bytes) {
  int n = 0;
  uint32_t r[4];
  // Bit 31 set means that the register carries no descriptors, so it is treated like a zero one.
  for (int i = 0; i < 4; ++i) r[i] = (regs[i] & 0x80000000u) ? 0u : regs[i];
  // The low byte of EAX is a repeat count, not a descriptor, so this register adds at most 3
  // bytes.
  if (r[0] != 0)
    for (int b = 1; b < 4; ++b) bytes[n++] = static_cast<uint8_t>(r[0] >> (8 * b));
  for (int i = 1; i < 4; ++i)
    if (r[i] != 0)
      for (int b = 0; b < 4; ++b) bytes[n++] = static_cast<uint8_t>(r[i] >> (8 * b));
  return n;
}
bool Contains(const uint8_t* bytes, int n, uint8_t v) {
  for (int i = 0; i < n; ++i)
    if (bytes[i] == v) return true;
  return false;
}

// Cache descriptor bytes of 512 KiB and more, largest first, with their
// size codes: bytes = (code / 16) * 2^((code % 16) + 18).
struct CacheDescriptor { uint8_t descriptor; uint8_t sizeCode; };
// Both arguments must fit in 4 bits. Code(3, 5) is 0x35, which decodes to 3 << 23, or 24 MiB.
constexpr uint8_t Code(int units, int pow) { return static_cast<uint8_t>(units * 16 + pow); }
constexpr CacheDescriptor kCacheDescriptorTable[] = {
    {0xEC, Code(3, 5)},                                                          // 24 MiB
    {0xEB, Code(9, 3)},                                                          // 18 MiB
    {0x4D, Code(1, 6)},                                                          // 16 MiB
    {0xEA, Code(3, 4)}, {0x4C, Code(3, 4)},                                      // 12 MiB
    {0xE4, Code(1, 5)}, {0xDE, Code(1, 5)}, {0x4B, Code(1, 5)}, {0x47, Code(1, 5)},  // 8 MiB
    {0x4E, Code(3, 3)}, {0x4A, Code(3, 3)},                                      // 6 MiB
    {0xE3, Code(1, 4)}, {0xDD, Code(1, 4)}, {0xD8, Code(1, 4)}, {0x49, Code(1, 4)},
    {0x29, Code(1, 4)}, {0x46, Code(1, 4)},                                      // 4 MiB
    {0x48, Code(3, 2)},                                                          // 3 MiB
    {0xE2, Code(1, 3)}, {0xDC, Code(1, 3)}, {0xD7, Code(1, 3)}, {0xD2, Code(1, 3)},
    {0x25, Code(1, 3)}, {0x7D, Code(1, 3)}, {0x85, Code(1, 3)}, {0x45, Code(1, 3)},  // 2 MiB
    {0xD6, Code(1, 2)}, {0xD1, Code(1, 2)}, {0x23, Code(1, 2)}, {0x87, Code(1, 2)},
    {0x7C, Code(1, 2)}, {0x78, Code(1, 2)}, {0x84, Code(1, 2)}, {0x44, Code(1, 2)},  // 1 MiB
    {0xD0, Code(1, 1)}, {0x22, Code(1, 1)}, {0x7B, Code(1, 1)}, {0x80, Code(1, 1)},
    {0x86, Code(1, 1)}, {0x3E, Code(1, 1)}, {0x7F, Code(1, 1)}, {0x83, Code(1, 1)},
    {0x43, Code(1, 1)},                                                          // 512 KiB
};
static_assert(sizeof(kCacheDescriptorTable) / sizeof(kCacheDescriptorTable[0]) == 43);
}  // namespace

int64_t LargestCacheFromDescriptors(bool referenceVendor, const uint32_t* leaf2) {
  // The low byte of EAX tells how often leaf 2 must run for the full list; only a count of 1 is
  // handled.
  if (!referenceVendor || (leaf2[0] & 0xFFu) != 1u) return 0;
  uint8_t bytes[16];
  // Unlike QueryCacheSize, a zero register is not skipped here, and bit 31
  // marks a register without descriptors.
  int n = 0;
  for (int i = 0; i < 4; ++i) {
    if (leaf2[i] & 0x80000000u) continue;
    for (int b = (i == 0 ? 1 : 0); b < 4; ++b) bytes[n++] = static_cast<uint8_t>(leaf2[i] >> (8 * b));
  }
  // Walking the table rather than the bytes lets the table order decide: with both 0x7D and 0x4D
  // present, 0x4D is met first and gives 16 MiB. New entries must keep that order.
  for (const CacheDescriptor& d : kCacheDescriptorTable) {
    if (d.descriptor != 0 && Contains(bytes, n, d.descriptor))
      return static_cast<int64_t>(d.sizeCode / 16) << ((d.sizeCode % 16) + 18);
  }
  return 0;
}

int64_t LargestCacheSize() {
  if (!CpuidSupported()) return 0;
  const bool reference = IsReferenceVendor() == 1;
  if (!reference) return 0;
  uint32_t r[4];
  ExecuteCpuid(r, 2, 0);
  return LargestCacheFromDescriptors(reference, r);
}

// The first pair in table order whose descriptor is present wins, so the caller's order sets the
// priority. The result is -1 for a null table, a repeat count other than 1, no descriptors or no
// match.
int32_t QueryCacheSize(const int32_t* table) {
  if (table == nullptr) return -1;
  uint32_t r[4];
  ExecuteCpuid(r, 2, 0);
  if ((r[EAX] & 0xFFu) != 1u) return -1;
  uint8_t bytes[16];
  const int n = CollectDescriptors(r, bytes);
  if (n == 0) return -1;
  for (const int32_t* p = table; p[0] != 0; p += 2) {
    if (Contains(bytes, n, static_cast<uint8_t>(p[0] & 0xFF))) return p[1];
  }
  return -1;
}

// --- floating-point environment -------------------------------------------

namespace {
#ifdef QORHS_SPEECH_X86
uint16_t ReadCw() { uint16_t cw; __asm__ volatile("fnstcw %0" : "=m"(cw)); return cw; }
void WriteCw(uint16_t cw) { __asm__ volatile("fldcw %0" : : "m"(cw)); }
uint16_t ReadSw() { uint16_t sw; __asm__ volatile("fnstsw %0" : "=m"(sw)); return sw; }
void ClearEx() { __asm__ volatile("fnclex"); }
#else
uint16_t ReadCw() { return 0x37F; }
void WriteCw(uint16_t) {}
uint16_t ReadSw() { return 0; }
void ClearEx() {}
#endif
struct BitPair { uint32_t abstractBit; uint32_t x87Bit; };
// Exception masks in the control word and flags in the status word sit at the same bits, so one
// table serves both.
constexpr BitPair kExceptionBits[] = {{0x10, 0x0001}, {0x08, 0x0004}, {0x04, 0x0008},
                                      {0x02, 0x0010}, {0x01, 0x0020}, {0x80000, 0x0002}};
}  // namespace

// For 0x27F the six exception masks give 0x8001F and 53-bit precision adds 0x10000, so the result
// is 0x9001F.
uint32_t X87ControlToAbstract(uint32_t cw) {
  uint32_t a = 0;
  for (const BitPair& b : kExceptionBits)
    if (cw & b.x87Bit) a |= b.abstractBit;
  a |= ((cw & 0xC00u) >> 10) << 8;  // rounding 0, 0x400, 0x800, 0xC00 -> 0, 0x100, 0x200, 0x300
  switch (cw & 0x300u) {
    case 0x300: break;             // 64 bits
    case 0x200: a |= 0x10000; break;  // 53 bits
    case 0x000: a |= 0x20000; break;  // 24 bits
    default: break;                // 0x100 maps to nothing
  }
  if (cw & 0x1000u) a |= 0x40000;
  return a;
}

// From 0x9001F and an old word of 0x37F, bit 0x40 is kept, the exception masks add 0x3F and the
// precision 0x200, giving 0x27F.
uint32_t AbstractToX87Control(uint32_t a, uint32_t oldCw) {
  uint32_t cw = oldCw & ~0x1F3Fu;  // keep bits that no abstract bit describes
  for (const BitPair& b : kExceptionBits)
    if (a & b.abstractBit) cw |= b.x87Bit;
  cw |= ((a >> 8) & 3u) << 10;
  switch (a & 0x30000u) {
    case 0x00000: cw |= 0x300; break;
    case 0x10000: cw |= 0x200; break;
    default: break;  // 0x20000 is 24 bits (field 0); 0x30000 maps to nothing
  }
  if (a & 0x40000u) cw |= 0x1000;
  return cw;
}

uint32_t X87StatusToAbstract(uint32_t sw) {
  uint32_t a = 0;
  for (const BitPair& b : kExceptionBits)
    if (sw & b.x87Bit) a |= b.abstractBit;
  return a;
}

uint32_t GetMxcsr() {
#ifdef QORHS_SPEECH_X86
  return _mm_getcsr();
#else
  return 0x1F80;
#endif
}
// Setting a reserved bit raises a fault, so check HasDenormalsAreZeros before loading a word with
// bit 6 set.
void LoadMxcsr(uint32_t word) {
#ifdef QORHS_SPEECH_X86
  _mm_setcsr(word);
#else
  (void)word;
#endif
}
// 0x1F80 masks all six exceptions, rounds to nearest and clears the sticky flags. The old word is
// returned so that the caller can restore it with LoadMxcsr.
uint32_t ResetMxcsr() { const uint32_t old = GetMxcsr(); LoadMxcsr(0x1F80); return old; }
uint32_t SetMxcsrMasked(uint32_t value, uint32_t mask) {
  const uint32_t old = GetMxcsr();
  LoadMxcsr((value & mask) | (old & ~mask));
  return old;
}
// value must already sit in bits 13 and 14, for example 0x6000 for truncation. The write is
// skipped when the mode already matches.
uint32_t SetMxcsrRounding(uint32_t value) {
  const uint32_t old = GetMxcsr();
  if ((old & 0x6000u) != value) LoadMxcsr((old & ~0x6000u) | value);
  return old;
}
int32_t GetX87ControlWord() { return ReadCw(); }
int32_t GetX87StatusWord() { return ReadSw(); }
int32_t ClearX87Exceptions() { const uint16_t sw = ReadSw(); ClearEx(); return sw; }
int32_t SetX87ControlWordMasked(int32_t value, int32_t mask) {
  const uint16_t old = ReadCw();
  WriteCw(static_cast<uint16_t>((value & mask) | (old & ~mask)));
  return old;
}
void LoadX87ControlWord(int32_t word) { WriteCw(static_cast<uint16_t>(word)); }
// value must lie within mask. SetX87ControlWordMasked drops outside bits, but here they would be
// ORed into the word.
void UpdateX87ControlWord(int32_t value, int32_t mask) {
  const uint16_t old = ReadCw();
  if ((old & mask) != value) WriteCw(static_cast<uint16_t>((old & ~mask) | value));
}
// Returns the merged abstract word, not the previous one. With a control word of 0x27F, value and
// mask 0x300 give 0x9031F, which is loaded as 0xE7F.
uint32_t ControlFpAbstract(uint32_t value, uint32_t mask) {
  const uint16_t oldCw = ReadCw();
  const uint32_t a = (value & mask) | (X87ControlToAbstract(oldCw) & ~mask);
  WriteCw(static_cast<uint16_t>(AbstractToX87Control(a, oldCw)));
  return a;
}
uint32_t StatusFpAbstract() { return X87StatusToAbstract(ReadSw()); }
uint32_t ClearFpAbstract() { const uint32_t a = X87StatusToAbstract(ReadSw()); ClearEx(); return a; }
// With an exponent of all ones, a fraction bit set in either half makes a NaN: high 0x7FF00000
// gives 0 with low 0, an infinity, and 1 with low 1.
int32_t IsNanDouble(uint32_t low, uint32_t high) {
  return ((high & 0x7FF00000u) == 0x7FF00000u && (((high & 0xFFFFFu) | low) != 0)) ? 1 : 0;
}
int32_t IsFiniteDouble(uint32_t, uint32_t high) { return (high & 0x7FF00000u) != 0x7FF00000u ? 1 : 0; }

int32_t HasDenormalsAreZeros() {
#ifdef QORHS_SPEECH_X86
  alignas(16) uint8_t area[512];
  std::memset(area, 0, sizeof area);
  __asm__ volatile("fxsave %0" : "=m"(area));
  uint32_t mxcsrMask;
  std::memcpy(&mxcsrMask, area + 28, 4);
  // Bytes 28..31 hold the MXCSR bits the processor accepts, and bit 6 is denormals-are-zeros. A
  // field of 0 stands for the default mask, which lacks that bit.
  return (mxcsrMask != 0 && (mxcsrMask & 0x40u)) ? 1 : 0;
#else
  return 0;
#endif
}

}  // namespace qorhs::speech
