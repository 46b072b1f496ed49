// File mappings over POSIX shared memory: sharing, existence, lifetime.
#include <plat/heap.h>
#include <plat/mapping.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Gives every test a fresh folder as XDG_RUNTIME_DIR, where named objects are looked up, and one
// object name to share within the test.
class MappingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qmapXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    // Unique names per run so parallel test runs do not meet.
    name_ = "Local\\qorhs-test-" + std::to_string(getpid());
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)system(cmd.c_str());
  }
  std::string dir_, name_;
};

TEST_F(MappingTest, SecondCreateFindsTheSameMemory) {
  // INVALID_HANDLE_VALUE asks for memory with no file behind it. The size comes as a high and a
  // low half, here 0 and 4096.
  HANDLE a = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name_.c_str());
  ASSERT_NE(a, nullptr);
  // Creating and finding both return a valid handle, so only the last error tells them apart; it
  // must be read before any other call.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // A length of 0 maps from the offset to the end of the object.
  auto* pa = static_cast<char*>(MapViewOfFile(a, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(pa, nullptr);
  EXPECT_EQ(pa[0], 0);  // zeroed
  std::strcpy(pa, "instance");
  HANDLE b = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name_.c_str());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  auto* pb = static_cast<char*>(MapViewOfFile(b, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(pb, nullptr);
  EXPECT_STREQ(pb, "instance");
  MEMORY_BASIC_INFORMATION info {};
  ASSERT_NE(VirtualQuery(pb, &info, sizeof info), 0u);
  EXPECT_EQ(info.RegionSize, 4096u);
  EXPECT_TRUE(UnmapViewOfFile(pb));
  // The first call ended this view, so the same address is no longer one. The view at pa is
  // separate and still has to be unmapped.
  EXPECT_FALSE(UnmapViewOfFile(pb));
  EXPECT_TRUE(UnmapViewOfFile(pa));
  // Both views are already gone, so these two handles are the last things that keep the name
  // alive.
  CloseHandle(a);
  CloseHandle(b);
  // Last holder gone: the name is free.
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name_.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Object namespaces follow XDG_RUNTIME_DIR: one name in two namespaces is
// two objects, and making it in one leaves the other's memory alone.
TEST_F(MappingTest, NamespacesDoNotShareOrUnlinkEachOthersObjects) {
  HANDLE a = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, name_.c_str());
  ASSERT_NE(a, nullptr);
  auto* pa = static_cast<char*>(MapViewOfFile(a, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(pa, nullptr);
  std::strcpy(pa, "first");
  const std::string other = dir_ + "/other";
  ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
  // From here the same name is looked up in the other folder, while the handle and view of the
  // first object stay open.
  setenv("XDG_RUNTIME_DIR", other.c_str(), 1);
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name_.c_str()), nullptr);
  HANDLE b = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, name_.c_str());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);  // a new object
  auto* pb = static_cast<char*>(MapViewOfFile(b, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(pb, nullptr);
  EXPECT_EQ(pb[0], 0);
  std::strcpy(pb, "second");
  // Back in the first namespace, the name must lead to the first object again, although the second
  // was created later and is still open.
  setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  HANDLE c = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name_.c_str());
  ASSERT_NE(c, nullptr);
  auto* pc = static_cast<char*>(MapViewOfFile(c, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(pc, nullptr);
  EXPECT_STREQ(pc, "first");
  // The old view must be unchanged too: had the second create reused or cleared the memory, pa
  // would not read "first".
  EXPECT_STREQ(pa, "first");
  UnmapViewOfFile(pc);
  UnmapViewOfFile(pb);
  UnmapViewOfFile(pa);
  CloseHandle(c);
  CloseHandle(b);
  CloseHandle(a);
}

TEST_F(MappingTest, ViewOutlivesItsHandle) {
  HANDLE a = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, name_.c_str());
  ASSERT_NE(a, nullptr);
  auto* p = static_cast<char*>(MapViewOfFile(a, FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(p, nullptr);
  // Only the view p holds the object now. The write that follows must still work, and the open by
  // name must find the same memory.
  CloseHandle(a);
  p[10] = 'x';
  HANDLE o = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name_.c_str());
  ASSERT_NE(o, nullptr);
  // A read-only view is enough here, as q is only used to see the byte written through p.
  auto* q = static_cast<char*>(MapViewOfFile(o, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q[10], 'x');
  UnmapViewOfFile(q);
  UnmapViewOfFile(p);
  CloseHandle(o);
}

TEST_F(MappingTest, AnotherProcessSeesTheData) {
  HANDLE a = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, name_.c_str());
  ASSERT_NE(a, nullptr);
  auto* p = static_cast<char*>(MapViewOfFile(a, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(p, nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child opens the object by name and does not use the view inherited through fork, so the
    // test covers the lookup from a second process.
    HANDLE o = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name_.c_str());
    auto* q = o != nullptr ? static_cast<char*>(MapViewOfFile(o, FILE_MAP_ALL_ACCESS, 0, 0, 0)) : nullptr;
    // _exit leaves at once, so the child never runs the fixture's TearDown or the rest of the test
    // program; the code 2 reaches the parent through waitpid.
    if (q == nullptr) _exit(2);
    std::strcpy(q, "from child");
    _exit(0);
  }
  int status = 0;
  // Waiting for the child also orders the accesses: its write is done before the parent reads p.
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_STREQ(p, "from child");
  UnmapViewOfFile(p);
  CloseHandle(a);
}

// The child ends without unmapping or closing, so nothing has removed the name. Its memory must
// count as gone for both opening and creating.
TEST_F(MappingTest, LeftoverOfDeadHolderIsMadeAnew) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    HANDLE o = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, name_.c_str());
    auto* q = o != nullptr ? static_cast<char*>(MapViewOfFile(o, FILE_MAP_ALL_ACCESS, 0, 0, 0)) : nullptr;
    if (q == nullptr) _exit(2);
    std::strcpy(q, "old");
    _exit(0);  // dies holding it
  }
  int status = 0;
  // The holder must be dead before the next calls; while it lived, the open would rightly find the
  // object.
  waitpid(pid, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name_.c_str()), nullptr);
  HANDLE a = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, name_.c_str());
  ASSERT_NE(a, nullptr);
  // ERROR_SUCCESS and not ERROR_ALREADY_EXISTS: the leftover is replaced, and the zero byte
  // checked below shows that "old" did not survive.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  auto* p = static_cast<char*>(MapViewOfFile(a, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0], 0);
  UnmapViewOfFile(p);
  CloseHandle(a);
}

TEST_F(MappingTest, RefusedRequests) {
  // With no file behind the mapping there is nothing to take a size from, so 0 is refused.
  EXPECT_EQ(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, name_.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  HANDLE anon = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 128, nullptr);
  ASSERT_NE(anon, nullptr);
  // Offset 64 lies within the 128 bytes, so size is not the reason for refusal: a view must start
  // at a multiple of the allocation granularity.
  EXPECT_EQ(MapViewOfFile(anon, FILE_MAP_ALL_ACCESS, 0, 64, 0), nullptr);
  // Asks for 4096 bytes of a 128-byte object. The whole-object view that follows shows that the
  // refusals left the mapping usable.
  EXPECT_EQ(MapViewOfFile(anon, FILE_MAP_ALL_ACCESS, 0, 0, 4096), nullptr);
  void* v = MapViewOfFile(anon, FILE_MAP_ALL_ACCESS, 0, 0, 0);
  EXPECT_NE(v, nullptr);
  UnmapViewOfFile(v);
  CloseHandle(anon);
}

}  // namespace
