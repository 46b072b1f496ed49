// Test hooks for threads. For tests only.
#pragma once
#include <cstddef>

namespace plat::testing {

// Threads started by CreateThread/_beginthreadex that have not ended yet.
size_t ThreadCount();

}  // namespace plat::testing
