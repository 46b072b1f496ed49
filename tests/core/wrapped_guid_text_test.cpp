// New GUID texts in their braced form.
#include "core/bstr_helpers.h"

#include <gtest/gtest.h>
#include <plat/heap.h>

#include <cctype>
#include <cstring>
#include <string>

namespace {

// Makes two GUID strings and checks the first one's layout character by character, then that the
// two differ and that CLSIDFromString accepts the text. Both are process heap blocks which the
// caller frees.
TEST(NewGuidText, BracedUpperCaseAndNewEachTime) {
  char* a = NewGuidString();
  char* b = NewGuidString();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_GE(HeapSize(GetProcessHeap(), 0, a), 39u);
  ASSERT_EQ(std::strlen(a), 38u);
  EXPECT_EQ(a[0], '{');
  EXPECT_EQ(a[37], '}');
  for (int i = 1; i < 37; ++i) {
    SCOPED_TRACE(i);
    // Eight digits fill 1 to 8, three groups of four follow, and twelve digits fill 25 to 36.
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      EXPECT_EQ(a[i], '-');
    } else {
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(a[i])));
      EXPECT_FALSE(std::islower(static_cast<unsigned char>(a[i])));
    }
  }
  EXPECT_NE(std::string(a), std::string(b));
  // A GUID, as the parser reads it back.
  GUID g{};
  WCHAR wide[39];
  // Index 38 is the NUL, so it is copied too.
  for (int i = 0; i < 39; ++i) wide[i] = static_cast<WCHAR>(a[i]);
  EXPECT_EQ(CLSIDFromString(wide, &g), S_OK);
  HeapFree(GetProcessHeap(), 0, a);
  HeapFree(GetProcessHeap(), 0, b);
}

}  // namespace
