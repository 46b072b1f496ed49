// The process's own modules: a shared library loaded from a folder with
// LoadLibrary is listed by Module32First/Next beside the executable, with the
// base and size the dynamic loader gives it; GetModuleInformation answers the
// same; a process handle without the rights a call needs is refused.
#include <plat/errors.h>
#include <plat/module.h>
#include <plat/path.h>
#include <plat/process.h>
#include <plat/sysinfo.h>
#include <plat/thread.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace images_test {

// Its address lies inside the test executable, so LoaderSpan can find that object's base and size
// from it.
int InTheExecutable() { return 1; }

// Base and size of the loaded object holding addr, from the dynamic loader:
// its first loaded page and the span of its loaded segments in whole pages.
struct Span {
  uintptr_t base = 0;
  // Stays 0 when no loaded object matched, so the test asserts it is not 0 before comparing
  // anything with it.
  size_t size = 0;
};
// Works in two steps: dladdr names the base of the object that holds addr, then dl_iterate_phdr
// walks the loaded objects until one has that base as its lowest page. The result does not come
// from the module calls under test, so the two can be checked against each other.
Span LoaderSpan(const void* addr) {
  Dl_info info{};
  EXPECT_NE(::dladdr(addr, &info), 0);
  struct Find {
    uintptr_t fbase;
    Span span;
  } find{reinterpret_cast<uintptr_t>(info.dli_fbase), {}};
  ::dl_iterate_phdr(
      [](struct dl_phdr_info* i, size_t, void* data) -> int {
        // The callback is a plain C function pointer, so the lambda can capture nothing; the base
        // sought and the result travel through data.
        auto* f = static_cast<Find*>(data);
        const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
        uintptr_t low = UINTPTR_MAX, high = 0;
        for (int k = 0; k < i->dlpi_phnum; ++k) {
          const ElfW(Phdr)& p = i->dlpi_phdr[k];
          if (p.p_type != PT_LOAD) continue;
          // Rounds the segment start down to its page: with 4096-byte pages, 0x1234 becomes
          // 0x1000. Adding dlpi_addr turns the file's own address into the one in memory.
          low = std::min<uintptr_t>(low, (i->dlpi_addr + p.p_vaddr) & ~(page - 1));
          // Rounds the end up: a segment ending at 0x5010 counts to 0x6000. p_memsz is used
          // because it includes zero-filled data that the file does not hold.
          high = std::max<uintptr_t>(high, (i->dlpi_addr + p.p_vaddr + p.p_memsz + page - 1) & ~(page - 1));
        }
        // Returning 0 goes on to the next object and 1 ends the walk. An object with no PT_LOAD
        // segment keeps low at UINTPTR_MAX and so does not match.
        if (low != f->fbase) return 0;
        f->span = Span{low, high - low};
        return 1;
      },
      &find);
  return find.span;
}

// Collects the process's module list in the order the snapshot gives it, which the caller relies
// on to find the executable at index 0.
std::vector<MODULEENTRY32> Modules() {
  std::vector<MODULEENTRY32> out;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
  EXPECT_NE(snap, nullptr);
  MODULEENTRY32 e{};
  // The size must be set before Module32First, which refuses an entry whose dwSize is too small.
  e.dwSize = sizeof e;
  for (BOOL ok = Module32First(snap, &e); ok; ok = Module32Next(snap, &e)) out.push_back(e);
  // Tells a list that ran out from a walk that failed midway. It is read before CloseHandle, which
  // could change the last error.
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  CloseHandle(snap);
  return out;
}

// Puts two copies of one plugin under different names in a folder of its own, so one can be loaded
// as code and the other as data.
class OwnModules : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folders.
    root_ = fs::temp_directory_path() / ("qorhs_images_" + std::to_string(::getpid()));
    fs::create_directories(root_ / "plugins");
    fs::copy_file(QORHS_TEST_PLUGIN, root_ / "plugins" / "modplug.so", fs::copy_options::overwrite_existing);
    fs::copy_file(QORHS_TEST_PLUGIN, root_ / "plugins" / "asdata.so", fs::copy_options::overwrite_existing);
    // Resolves symlinks in the temporary path, so that the paths built by Windows() can equal the
    // szExePath of a module. It needs an existing folder, hence its place after the creation.
    root_ = fs::canonical(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string Windows(const std::string& file) const {
    return plat::fs::ToWindowsPath((root_ / "plugins" / file).string());
  }
  fs::path root_;
};

TEST_F(OwnModules, LoadedLibraryAndExecutableWithTheirBaseAndSize) {
  HMODULE h = LoadLibraryA(Windows("modplug.so").c_str());
  ASSERT_NE(h, nullptr) << GetLastError();
  // A file loaded only as data is no module of the process.
  HMODULE data = LoadLibraryExA(Windows("asdata.so").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(data, nullptr);
  auto fn = reinterpret_cast<int (*)(int)>(GetProcAddress(h, "QorhsPluginAnswer"));
  ASSERT_NE(fn, nullptr);
  // An address inside the plugin's code is enough to find the whole library's span.
  const Span lib = LoaderSpan(reinterpret_cast<const void*>(fn));
  const Span exe = LoaderSpan(reinterpret_cast<const void*>(&InTheExecutable));
  ASSERT_NE(lib.size, 0u);
  ASSERT_NE(exe.size, 0u);

  const std::vector<MODULEENTRY32> mods = Modules();
  ASSERT_GE(mods.size(), 2u);
  // The executable comes first.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(mods[0].modBaseAddr), exe.base);
  EXPECT_EQ(mods[0].modBaseSize, exe.size);
  EXPECT_EQ(mods[0].hModule, GetModuleHandleA(nullptr));
  EXPECT_STREQ(mods[0].szModule, fs::canonical("/proc/self/exe").filename().c_str());
  EXPECT_EQ(mods[0].th32ProcessID, GetCurrentProcessId());
  // Counts matches, so that a library listed twice fails as well as one not listed.
  int found = 0;
  for (const MODULEENTRY32& m : mods) {
    EXPECT_STRNE(m.szModule, "asdata.so");
    // Compares the full path, not the short name, so a module of the same name from another folder
    // would not be taken for this one.
    if (std::string(m.szExePath) != Windows("modplug.so")) continue;
    ++found;
    EXPECT_STREQ(m.szModule, "modplug.so");
    EXPECT_EQ(reinterpret_cast<uintptr_t>(m.modBaseAddr), lib.base);
    EXPECT_EQ(m.modBaseSize, lib.size);
    EXPECT_EQ(m.hModule, h);
    const auto at = reinterpret_cast<uintptr_t>(fn);
    EXPECT_TRUE(at >= lib.base && at < lib.base + m.modBaseSize);
  }
  EXPECT_EQ(found, 1);

  MODULEINFO info{};
  ASSERT_TRUE(GetModuleInformation(GetCurrentProcess(), h, &info, sizeof info)) << GetLastError();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(info.lpBaseOfDll), lib.base);
  EXPECT_EQ(info.SizeOfImage, lib.size);
  // A null module means the executable, as it does for GetModuleHandleA.
  ASSERT_TRUE(GetModuleInformation(GetCurrentProcess(), nullptr, &info, sizeof info));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(info.lpBaseOfDll), exe.base);
  EXPECT_EQ(info.SizeOfImage, exe.size);
  // AT_ENTRY is the program's entry address as the kernel passed it at start, a source independent
  // of the module code.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(info.EntryPoint), ::getauxval(AT_ENTRY));

  FreeLibrary(data);
  // This drops the only reference taken on modplug.so, so the fresh list below must no longer hold
  // it.
  EXPECT_TRUE(FreeLibrary(h));
  for (const MODULEENTRY32& m : Modules()) EXPECT_STRNE(m.szModule, "modplug.so") << "listed after FreeLibrary";
}

TEST_F(OwnModules, ErrorsAndAccessRights) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, GetCurrentProcessId());
  MODULEENTRY32 e{};
  // One byte short is refused; the same snapshot then works with the right size, so a refused call
  // does not spoil it.
  e.dwSize = sizeof e - 1;
  EXPECT_FALSE(Module32First(snap, &e));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  e.dwSize = sizeof e;
  EXPECT_TRUE(Module32First(snap, &e));
  CloseHandle(snap);

  MODULEINFO info{};
  EXPECT_FALSE(GetModuleInformation(GetCurrentProcess(), nullptr, &info, sizeof info - 1));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_FALSE(GetModuleInformation(GetCurrentProcess(), LoadLibraryA("kernel32.dll"), &info, sizeof info));
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);  // a built-in module has no image

  // Query and read rights are each refused alone and pass only together, which shows that both are
  // needed. PROCESS_ALL_ACCESS contains both.
  struct Case {
    DWORD access;
    bool granted;
  };
  const Case cases[] = {
      {PROCESS_QUERY_LIMITED_INFORMATION, false},
      {PROCESS_QUERY_INFORMATION, false},
      {PROCESS_VM_READ, false},
      {PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, true},
      {PROCESS_ALL_ACCESS, true},
  };
  for (const Case& c : cases) {
    HANDLE self = OpenProcess(c.access, FALSE, GetCurrentProcessId());
    // Opening succeeds even with too few rights; the refusal comes when the handle is used.
    ASSERT_NE(self, nullptr);
    // Cleared so that the code read below can only come from this round's call.
    SetLastError(0);
    EXPECT_EQ(GetModuleInformation(self, nullptr, &info, sizeof info) != FALSE, c.granted) << c.access;
    if (!c.granted) {
      EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << c.access;
    }
    CloseHandle(self);
  }
}

}  // namespace images_test
