// The checkout's location as the build configured it (see paths.h).
#include "testing/paths.h"

namespace qorhs::testing {

const char* SourceDir() { return QORHS_CHECKOUT_DIR; }
const char* DataDir() { return QORHS_CHECKOUT_DIR "/tests/data"; }

}  // namespace qorhs::testing
