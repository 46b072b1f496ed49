// Test helper: the index of a processor level in per-level tables and arrays
// (the variant tables of the speech primitives, per-level results).
#pragma once
#include <cstddef>

#include "speech/primitive.h"

namespace speechtest {

constexpr size_t I(qorhs::speech::Level L) { return static_cast<size_t>(L); }

}  // namespace speechtest
