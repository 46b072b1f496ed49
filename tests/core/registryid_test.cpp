// Registry ids of a fresh process: the first is 1, then 2, ... and none is reused.
#include "core/sharedhandle.h"

#include <gtest/gtest.h>

TEST(ObjectRegistry, IdsCountFromOneAndAreNeverReused) {
  auto* first = new SharedHandle<int>(new int(1));
  EXPECT_EQ(first->GetRegistryId(), 1u);
  {
    SharedHandle<int> second(new int(2));
    EXPECT_EQ(second.GetRegistryId(), 2u);
  }
  delete first;
  SharedHandle<int> third(new int(3));
  EXPECT_EQ(third.GetRegistryId(), 3u);
  SharedHandle<int> gone = SharedHandle<int>::FromTemp(SharedHandleBase::FromRegistryId(1));
  EXPECT_FALSE(gone.HasObject());
}
