// Test helper: where the checkout and the tests' data files are.
// QORHS_SOURCE_DIR and QORHS_DATA_DIR give them to every test source (this
// header is part of the tests' precompiled header). The paths are compiled
// into the tests' entry library only, so no other test object carries the
// checkout's location and the compiler cache serves a clone at another path.
#pragma once

namespace qorhs::testing {

const char* SourceDir();  // the repository root
const char* DataDir();    // tests/data under it

}  // namespace qorhs::testing

#define QORHS_SOURCE_DIR (::qorhs::testing::SourceDir())
#define QORHS_DATA_DIR (::qorhs::testing::DataDir())
