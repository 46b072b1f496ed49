// The record a folder-tree removal carries for its caller: it starts empty,
// goes through the removal unread and frees both of its texts.
#include "services/folders.h"

#include <plat/heap.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "testing/test_dir.h"

namespace {
namespace directory_tree_args_test {

TEST(DirectoryTreeArgs, StartsEmptyAndFreesBothTexts) {
  auto* args = new DirectoryTreeCallbackArgs;
  EXPECT_EQ(args->value, 0u);
  EXPECT_EQ(args->window, nullptr);
  EXPECT_EQ(args->text.length, 0);
  EXPECT_EQ(args->text.data, nullptr);
  EXPECT_EQ(args->argument.length, 0);
  EXPECT_EQ(args->argument.data, nullptr);
  std::memcpy(args->text.Alloc(5), "first", 5);
  std::memcpy(args->argument.Alloc(6), "second", 6);
  EXPECT_NE(HeapBlockSize(args->text.data), static_cast<SIZE_T>(-1));
  EXPECT_NE(HeapBlockSize(args->argument.data), static_cast<SIZE_T>(-1));
  // Both blocks go with the record (the sanitizer build reports a leak otherwise).
  delete args;
}

TEST(DirectoryTreeArgs, TheRemovalLeavesTheRecordAlone) {
  const std::string root = qorhs::testing::TestDir() + "/tree";
  ASSERT_EQ(std::system(("mkdir -p '" + root + "/a/b' && touch '" + root + "/a/b/f.txt'").c_str()), 0);
  DirectoryTreeCallbackArgs args;
  args.value = 7;
  std::memcpy(args.argument.Alloc(3), "arg", 3);
  BYTE* kept = args.argument.data;
  EXPECT_TRUE(RemoveDirectoryTree((root + "/a").c_str(), "", &args));
  EXPECT_NE(std::system(("test -e '" + root + "/a'").c_str()), 0);
  EXPECT_EQ(args.value, 7u);
  EXPECT_EQ(args.argument.data, kept);
  EXPECT_STREQ(args.argument.text(), "arg");
  EXPECT_FALSE(RemoveDirectoryTree("", "", &args));
}

}  // namespace directory_tree_args_test
}  // namespace
