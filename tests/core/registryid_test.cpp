// Registry ids: 1 is the first of a fresh process, then each new id is the
// next number and none is reused during the run. Other tests of the same
// executable may have taken ids already, so the sequence is checked from the
// first id this test gets, and the start at 1 in a freshly started child.
#include "core/sharedhandle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

TEST(ObjectRegistry, IdsCountUpAndAreNeverReused) {
  auto* first = new SharedHandle<int>(new int(1));
  const DWORD base = first->GetRegistryId();
  ASSERT_GE(base, 1u);
  {
    SharedHandle<int> second(new int(2));
    EXPECT_EQ(second.GetRegistryId(), base + 1);
  }
  delete first;
  SharedHandle<int> third(new int(3));
  EXPECT_EQ(third.GetRegistryId(), base + 2);
  SharedHandle<int> gone = SharedHandle<int>::FromTemp(SharedHandleBase::FromRegistryId(base));
  EXPECT_FALSE(gone.HasObject());
  SharedHandle<int> goneToo = SharedHandle<int>::FromTemp(SharedHandleBase::FromRegistryId(base + 1));
  EXPECT_FALSE(goneToo.HasObject());
}

// The "threadsafe" style runs the statement in a newly started copy of this
// executable that runs nothing else first, so its registry is untouched.
TEST(ObjectRegistryDeathTest, FirstIdOfAFreshProcessIsOne) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SharedHandle<int> handle(new int(1));
        std::_Exit(handle.GetRegistryId() == 1 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}
