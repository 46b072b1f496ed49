// Common ground of the speech primitives: statuses, processor levels, the
// per-level variant tables and the dispatcher.
//
// Every primitive and kernel family is written once, as a function template
// over the processor level (`NameAt<Level::Sse2>`). A variant table lists, per
// level 0..5, the body that serves that level; where several levels share one
// body the table names the same instantiation more than once. A dispatcher
// reads the process-wide level at each call and jumps through its table.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>

namespace qorhs::speech {

// Result of every primitive: 0 success, positive warnings (outputs complete),
// negative errors (nothing written unless the primitive says otherwise).
using PrimitiveStatus = int32_t;
inline constexpr PrimitiveStatus StatusOk = 0;
inline constexpr PrimitiveStatus StatusOverflow = 12;
inline constexpr PrimitiveStatus StatusLsfClampedLow = 13;
inline constexpr PrimitiveStatus StatusLsfClampedHigh = 14;
inline constexpr PrimitiveStatus StatusLsfClampedBoth = 15;
inline constexpr PrimitiveStatus StatusBadArgument = -5;
inline constexpr PrimitiveStatus StatusBadSize = -6;
inline constexpr PrimitiveStatus StatusBadRange = -7;
inline constexpr PrimitiveStatus StatusNullPointer = -8;
inline constexpr PrimitiveStatus StatusBadIndex = -11;
inline constexpr PrimitiveStatus StatusBadLsf = -12;
inline constexpr PrimitiveStatus StatusBadScale = -13;
inline constexpr PrimitiveStatus StatusBadShift = -32;

// Processor levels in dispatch-table order.
enum class Level : int32_t { Generic = 0, Sse2 = 1, Sse3 = 2, Ssse3 = 3, Sse41 = 4, Avx = 5 };
inline constexpr int kLevelCount = 6;
inline constexpr std::array<Level, kLevelCount> kAllLevels = {Level::Generic, Level::Sse2, Level::Sse3,
                                                               Level::Ssse3, Level::Sse41, Level::Avx};
// Suffix of a level's variant names ("Generic", "SSE2", ... "AVX").
const char* LevelSuffix(Level level);

// The process-wide processor level, 0 at start; one aligned 32-bit word,
// always written whole.
extern std::atomic<int32_t> CpuDispatchLevel;

inline Level CurrentLevel() { return static_cast<Level>(CpuDispatchLevel.load(std::memory_order_relaxed)); }

// One body per level; Fn is a function type.
template <typename Fn>
using VariantTable = std::array<Fn*, kLevelCount>;

// The dispatcher: the level is read anew at every call.
template <typename Fn, typename... Args>
inline auto Dispatch(const VariantTable<Fn>& table, Args... args) {
  return table[static_cast<size_t>(CpuDispatchLevel.load(std::memory_order_relaxed))](args...);
}

// The level whose body serves `level`. No body or kernel treats AVX
// differently from SSE4.1, so the AVX entries of every table name the SSE4.1
// instantiation and no AVX copy is compiled.
constexpr Level BodyLevel(Level level) { return level == Level::Avx ? Level::Sse41 : level; }

}  // namespace qorhs::speech

// Table helpers. NAME##At must be a function template over Level.
// Six levels, each with its own body (AVX: the SSE4.1 body, see BodyLevel):
#define QORHS_SPEECH_TABLE_ALL(NAME)                                                      \
  {                                                                                       \
    &NAME##At<::qorhs::speech::Level::Generic>, &NAME##At<::qorhs::speech::Level::Sse2>,  \
        &NAME##At<::qorhs::speech::Level::Sse3>, &NAME##At<::qorhs::speech::Level::Ssse3>, \
        &NAME##At<::qorhs::speech::Level::Sse41>, &NAME##At<::qorhs::speech::Level::Sse41> \
  }
// Explicit per-level body choice (each argument a Level enumerator name; an
// AVX choice runs the SSE4.1 body).
#define QORHS_SPEECH_TABLE(NAME, L0, L1, L2, L3, L4, L5)                                                   \
  {                                                                                                        \
    &NAME##At<::qorhs::speech::BodyLevel(::qorhs::speech::Level::L0)>,                                     \
        &NAME##At<::qorhs::speech::BodyLevel(::qorhs::speech::Level::L1)>,                                 \
        &NAME##At<::qorhs::speech::BodyLevel(::qorhs::speech::Level::L2)>,                                 \
        &NAME##At<::qorhs::speech::BodyLevel(::qorhs::speech::Level::L3)>,                                 \
        &NAME##At<::qorhs::speech::BodyLevel(::qorhs::speech::Level::L4)>,                                 \
        &NAME##At<::qorhs::speech::BodyLevel(::qorhs::speech::Level::L5)>                                  \
  }
// Explicit instantiation of a body template for the five levels with a body
// of their own (in the .cpp that defines it). SIG is the parenthesised
// parameter list.
#define QORHS_SPEECH_INSTANTIATE(RET, NAME, SIG)                   \
  template RET NAME##At<::qorhs::speech::Level::Generic> SIG;      \
  template RET NAME##At<::qorhs::speech::Level::Sse2> SIG;         \
  template RET NAME##At<::qorhs::speech::Level::Sse3> SIG;         \
  template RET NAME##At<::qorhs::speech::Level::Ssse3> SIG;        \
  template RET NAME##At<::qorhs::speech::Level::Sse41> SIG;
