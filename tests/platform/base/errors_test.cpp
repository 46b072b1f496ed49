// errno mapping per scenario, last error keeping, and FormatMessage texts.
// Through the umbrella header, so it is compiled as a whole.
#include <plat/win32.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using plat::ErrOp;

TEST(LastError, PerThreadAndKeptByTheKeeper) {
  SetLastError(5);
  std::thread([] {
    // A new thread starts at 0 and does not inherit the 5 of its creator.
    EXPECT_EQ(GetLastError(), 0u);
    SetLastError(6);
  }).join();
  EXPECT_EQ(GetLastError(), 5u);
  {
    plat::LastErrorKeeper keep;
    // The keeper saved 5 when it was built and puts it back at the end of the scope, so the 87
    // must be gone below.
    SetLastError(87);
  }
  EXPECT_EQ(GetLastError(), 5u);
}

// The same errno gives different numbers by operation: EEXIST is 183 for a directory, 80 for a
// create and 145 for removing a directory. EPIPE is 109 on a pipe in general but 232 on a write.
// Callers therefore have to pass the ErrOp that matches their call.
TEST(ErrnoMap, NumbersDependOnTheKindOfCall) {
  struct Case {
    int err;
    ErrOp op;
    DWORD want;
  } cases[] = {
      {ENOENT, ErrOp::Open, 2},          {ENOENT, ErrOp::Directory, 3},
      {ENOTDIR, ErrOp::Open, 3},         {ENOTDIR, ErrOp::RemoveDirectory, 267},
      {EACCES, ErrOp::Open, 5},          {EPERM, ErrOp::Generic, 5},
      {EISDIR, ErrOp::Open, 5},          {EROFS, ErrOp::Create, 19},
      {EEXIST, ErrOp::Directory, 183},   {EEXIST, ErrOp::Create, 80},
      {EEXIST, ErrOp::RemoveDirectory, 145}, {ENOTEMPTY, ErrOp::RemoveDirectory, 145},
      {EBADF, ErrOp::Generic, 6},        {ENOMEM, ErrOp::Map, 8},
      {EMFILE, ErrOp::Open, 4},          {ENFILE, ErrOp::Open, 4},
      {ENOSPC, ErrOp::Generic, 112},     {EDQUOT, ErrOp::Generic, 112},
      {ENAMETOOLONG, ErrOp::Open, 206},  {EINVAL, ErrOp::Generic, 87},
      {ESRCH, ErrOp::Process, 87},       {EXDEV, ErrOp::Rename, 17},
      {EBUSY, ErrOp::Rename, 32},        {ETXTBSY, ErrOp::Open, 32},
      {EPIPE, ErrOp::Pipe, 109},         {EPIPE, ErrOp::PipeWrite, 232},
      {ECONNRESET, ErrOp::Pipe, 109},    {ECONNREFUSED, ErrOp::Pipe, 2},
      {ETIMEDOUT, ErrOp::Generic, 1460}, {ECHILD, ErrOp::Process, 128},
      {ENOEXEC, ErrOp::Process, 193},    {ELOOP, ErrOp::Open, 1921},
      {EFBIG, ErrOp::Generic, 223},      {EIO, ErrOp::Generic, 1117},
      {ENOSYS, ErrOp::Generic, 50},      {EOPNOTSUPP, ErrOp::Generic, 50},
      {EDOM, ErrOp::Generic, 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(plat::WinErrorFromErrno(c.err, c.op), c.want);
  }
  SetLastError(0);
  // The call both returns the mapped number and stores it as the last error, so the two are
  // checked separately.
  EXPECT_EQ(plat::SetLastErrorFromErrno(EACCES), 5u);
  EXPECT_EQ(GetLastError(), 5u);
}

TEST(ErrnoMap, MissingFileVersusMissingFolder) {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char dir_template[] = "/tmp/qorhs-errXXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string dir = dir_template;
  std::string missing_file = dir + "/nofile.txt";
  std::string missing_folder = dir + "/nofolder/file.txt";
  struct Case {
    std::string path;
    DWORD want;
  } cases[] = {{missing_file, 2}, {missing_folder, 3}};
  // Both opens fail with the same ENOENT. Only a look at the path can tell a missing file (2) from
  // a missing parent folder (3).
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    int fd = ::open(c.path.c_str(), O_RDONLY);
    ASSERT_LT(fd, 0);
    // errno is handed over before any other system call can change it.
    EXPECT_EQ(plat::WinErrorFromErrnoAt(errno, ErrOp::Open, c.path.c_str()), c.want);
  }
  // A file used as a folder on the way is a missing path too.
  std::string file = dir + "/plain";
  int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::string below = file + "/x";
  // Here open fails with ENOTDIR instead of ENOENT, because "plain" exists but is no directory.
  ASSERT_LT(::open(below.c_str(), O_RDONLY), 0);
  EXPECT_EQ(plat::WinErrorFromErrnoAt(errno, ErrOp::Open, below.c_str()), 3u);
  ::unlink(file.c_str());
  ::rmdir(dir.c_str());
}

TEST(FormatMessage, SystemTextsEndLikeWindows) {
  char buf[256];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 2, 0, buf,
                           sizeof buf, nullptr);
  // The returned count leaves out the terminator, so it serves directly as the string length.
  EXPECT_EQ(std::string(buf, n), "The system cannot find the file specified.\r\n");
  // The same Win32 text for its HRESULT form.
  char buf2[256];
  // HRESULT_FROM_WIN32(2) is 0x80070002, and the lookup must lead back to the text of error 2.
  DWORD n2 = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                            static_cast<DWORD>(HRESULT_FROM_WIN32(2)), 0, buf2, sizeof buf2, nullptr);
  EXPECT_EQ(std::string(buf2, n2), std::string(buf, n));
  // Every listed number has a text that ends in ".\r\n".
  for (DWORD id : {0u, 3u, 5u, 6u, 8u, 32u, 87u, 122u, 183u, 258u, 259u, 1460u, 1815u, 0x80004005u, 0x80020009u,
                   0x8000FFFFu, 0x800401F0u, 0x80070057u}) {
    SCOPED_TRACE(id);
    const char* t = plat::SystemMessageText(id);
    ASSERT_NE(t, nullptr);
    std::string s = t;
    // Checked first because size() - 3 would wrap around for a shorter text.
    ASSERT_GE(s.size(), 3u);
    EXPECT_EQ(s.substr(s.size() - 3), ".\r\n");
  }
}

TEST(FormatMessage, FailuresAndAllocatedBuffers) {
  char small[8];
  SetLastError(0);
  // The text for error 2 is far longer than 8 bytes. The call must return 0 instead of a shortened
  // text.
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 2, 0, small, sizeof small, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  SetLastError(0);
  char buf[64];
  // A number without a text is a failure with its own code, not an empty message.
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x12345u, 0, buf, sizeof buf, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
  SetLastError(0);
  // Message text from a caller's string is refused as a bad parameter; the system texts are the
  // source used in these tests.
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_STRING, "x", 0, 0, buf, sizeof buf, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  char* text = nullptr;
  // With the allocate flag the buffer argument is really the address of a pointer that receives
  // the new block, hence the cast. The size of 0 is then no limit.
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, 5, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text, n), "Access is denied.\r\n");
  // The caller owns the block and must return it with LocalFree, which gives null on success.
  EXPECT_EQ(LocalFree(text), nullptr);

  WCHAR* wide = nullptr;
  // The wide form follows the same rule: &wide receives a block that the caller frees.
  n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, 0x80004002u, 0,
                     reinterpret_cast<LPWSTR>(&wide), 0, nullptr);
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(std::u16string(wide, n), u"No such interface supported.\r\n");
  // The terminator stands just past the counted units, so the block holds at least n + 1 of them.
  EXPECT_EQ(wide[n], 0);
  LocalFree(wide);
}

}  // namespace
