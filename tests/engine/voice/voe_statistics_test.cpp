// The engine's last-error holder: the three ways of storing a code and what
// each writes to the trace.
#include "engine/voice/voe_statistics.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/voice/trace.h"
#include "tests/engine/voice/trace_capture.h"

namespace vox {
namespace voe_statistics_test {
namespace {

using testing::ScopedTraceCapture;

TEST(LastErrorHolder, EachSetterStoresTheCodeWithItsOwnTrace) {
  uint32_t savedFilter = 0;
  Trace::LevelFilter(savedFilter);
  Trace::SetLevelFilter(kTraceAll);
  struct Case {
    const char* what;
    void (*set)(Statistics&);
    int32_t code;
    const char* line;  // null: no trace line at all
  };
  const Case cases[] = {
      {"code only", [](Statistics& s) { s.SetLastErrorCode(8002); }, 8002, nullptr},
      {"code", [](Statistics& s) { s.SetLastError(8026, kTraceWarning); }, 8026, "error code is set to 8026"},
      {"code and text", [](Statistics& s) { s.SetLastErrorWithText(8005, kTraceError, "Op() bad"); }, 8005,
       "Op() bad (error=8005)"},
  };
  for (const Case& c : cases) {
    Statistics statistics(3);
    ASSERT_EQ(statistics.LastError(), 0) << c.what;
    ScopedTraceCapture trace;
    c.set(statistics);
    EXPECT_EQ(statistics.LastError(), c.code) << c.what;
    if (c.line == nullptr) {
      EXPECT_TRUE(trace.Lines().empty()) << c.what;
    } else {
      EXPECT_EQ(trace.Count(c.line), 1) << c.what;
    }
    // Success never clears it; only the next code replaces it.
    statistics.SetLastErrorCode(9002);
    EXPECT_EQ(statistics.LastError(), 9002) << c.what;
  }
  Trace::SetLevelFilter(savedFilter);
}

}  // namespace
}  // namespace voe_statistics_test
}  // namespace vox
