// File-system group members over large inputs: enciphering and base64 of a
// large file (QORHS_BENCH_FS_MB megabytes, default 1024) with the peak memory
// growth reported, coreutils base64 on the same file for comparison, and
// listing and deleting a tree of 50000 files.
#include "core/comptr.h"
#include "script/dispatch.h"
#include "script/qorhs.h"
#include "script/qorhs_filesystem.h"

#include <benchmark/benchmark.h>
#include <plat/com.h>
#include <plat/guids.h>
#include <plat/ole.h>
#include <plat/testing/files.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

// A drive on a temporary folder and a QORHS object with the group.
class Drive {
 public:
  Drive() {
    // An array rather than a literal, because mkdtemp writes the final name over the X's.
    char tmpl[] = "/tmp/qorhs-fsbench-XXXXXX";
    root_ = ::mkdtemp(tmpl) ? tmpl : "/tmp";
    // The folder acts as drive C:, so Host("big.bin") and C:\big.bin name the same file.
    drive_ = std::make_unique<plat::testing::ScopedDriveRoot>(root_);
    CoInitialize(nullptr);
    IGlobalInterfaceTable* git = nullptr;
    CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IGlobalInterfaceTable,
                     reinterpret_cast<void**>(&git));
    QORSetGlobalInterfaceTable(git);
    if (git) git->Release();
    // The probe gives the same answer for whatever window it is asked about, as no real container
    // exists here.
    QORHSSetContainerProbe([](HWND, QORHSContainerState* state) {
      *state = QORHSContainerState{true, true, 0x100000};
      return true;
    });
    QORHSInstallFileSystemGroup();
    object_ = QORHSCreateObject(nullptr);
  }
  ~Drive() {
    if (object_) object_->Release();
    QORSetGlobalInterfaceTable(nullptr);
    CoUninitialize();
    // Reset by hand, because members are otherwise destroyed only after the destructor body, when
    // the folder is already gone.
    drive_.reset();
    std::system(("rm -rf '" + root_ + "'").c_str());
  }
  std::string Host(const std::string& rel) const { return root_ + "/" + rel; }

  // Calls a member with texts and numbers; answers the first item of its result.
  LONG Call(const char16_t* name, const std::vector<std::string>& texts, std::vector<LONG> numbers = {}) {
    // Starts as the unknown ID, so a failed lookup doesn't hand a stray number to InvokeEx.
    DISPID id = DISPID_UNKNOWN;
    BSTR b = SysAllocString(name);
    object_->GetDispID(b, fdexNameCaseSensitive, &id);
    SysFreeString(b);
    std::vector<VARIANT> args;
    for (const std::string& t : texts) {
      VARIANT v;
      VariantInit(&v);
      std::u16string w(t.begin(), t.end());
      v.vt = VT_BSTR;
      // The length is passed along, so an empty text still becomes an allocated BSTR of length 0
      // and not a null one.
      v.bstrVal = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
      args.push_back(v);
    }
    for (LONG n : numbers) {
      VARIANT v;
      VariantInit(&v);
      v.vt = VT_I4;
      v.lVal = n;
      args.push_back(v);
    }
    // COM takes arguments last first: texts a, b and number 2 go in as 2, b, a. The copy is
    // shallow and shares its strings with `args`, so only `args` is cleared below; clearing both
    // would free them twice.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    VARIANT result;
    VariantInit(&result);
    object_->InvokeEx(id, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
    // Stays -1 when the member fails or answers something other than an array, so callers can
    // treat anything but 0 as an error.
    LONG first = -1;
    if (result.vt == (VT_ARRAY | VT_VARIANT)) {
      VARIANT* data = nullptr;
      SafeArrayAccessData(result.parray, reinterpret_cast<void**>(&data));
      if (data) first = data[0].lVal;
      // The lock must go before VariantClear, as a locked array can't be destroyed.
      SafeArrayUnaccessData(result.parray);
    }
    VariantClear(&result);
    for (VARIANT& v : args) VariantClear(&v);
    return first;
  }

 private:
  std::string root_;
  std::unique_ptr<plat::testing::ScopedDriveRoot> drive_;
  CQORDispatchEx* object_ = nullptr;
};

size_t BigSize() {
  const char* mb = std::getenv("QORHS_BENCH_FS_MB");
  // Text that isn't a number, zero and negative values fall back to 1024. The cast comes before
  // the shift, so 2048 MB doesn't overflow an int: 1024 << 20 is 1073741824 bytes.
  return static_cast<size_t>(mb && std::atoi(mb) > 0 ? std::atoi(mb) : 1024) << 20;
}

void WriteBig(const std::string& path, size_t size) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  // Multiplying and shifting scatters the byte values, so the file isn't one repeated byte, yet
  // each run writes the same contents.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 11);
  // The last write is cut to what is left: 1.5 blocks go out as one whole and one half. The stream
  // closes on return, so the file is complete before it is timed.
  for (size_t done = 0; done < size; done += block.size()) out.write(block.data(), static_cast<long>(std::min(block.size(), size - done)));
}

long PeakKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // A high-water mark that never falls, in kilobytes on Linux.
  return u.ru_maxrss;
}

void Conversion(benchmark::State& state, const char16_t* member, bool withKey) {
  Drive drive;
  const size_t size = BigSize();
  WriteBig(drive.Host("big.bin"), size);
  // Taken after the file is written, so that the writing doesn't count as growth. The mark covers
  // the whole process: a conversion that needs less than an earlier benchmark's peak reports 0.
  const long before = PeakKb();
  for (auto _ : state) {
    const LONG code = withKey ? drive.Call(member, {"C:\\big.bin", "C:\\out.bin", "0123456789abcdef"}, {0})
                              : drive.Call(member, {"C:\\big.bin", "C:\\out.bin"}, {2});
    if (code != 0) state.SkipWithError("the member failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["peak_growth_kb"] = static_cast<double>(PeakKb() - before);
}

void BM_EncryptFile(benchmark::State& state) { Conversion(state, u"QOREncryptFile", true); }
void BM_ConvertFileToBase64(benchmark::State& state) { Conversion(state, u"QORConvertFileToBase64", false); }

void BM_CoreutilsBase64(benchmark::State& state) {
  Drive drive;
  const size_t size = BigSize();
  WriteBig(drive.Host("big.bin"), size);
  // The output goes to the same folder as the input, so both sides of the comparison use the same
  // file system.
  const std::string cmd = "base64 -w 76 '" + drive.Host("big.bin") + "' > '" + drive.Host("out.b64") + "'";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("base64 failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// 50000 files in 100 folders of 500.
void MakeTree(Drive& drive) {
  ::mkdir(drive.Host("tree").c_str(), 0755);
  ::mkdir(drive.Host("tree/top").c_str(), 0755);
  for (int d = 0; d < 100; ++d) {
    const std::string dir = drive.Host("tree/top/d" + std::to_string(d));
    ::mkdir(dir.c_str(), 0755);
    // The temporary stream closes at the end of the statement, so open files don't pile up.
    for (int f = 0; f < 500; ++f) std::ofstream(dir + "/f" + std::to_string(f) + ".txt") << "x";
  }
}

void BM_ListTree50000(benchmark::State& state) {
  Drive drive;
  // Listing leaves the tree as it was, so one tree serves all iterations.
  MakeTree(drive);
  for (auto _ : state)
    if (drive.Call(u"QOREnumFSChildren", {"C:\\tree\\top"}, {1}) != 0) state.SkipWithError("listing failed");
  // 50100 is the 50000 files plus their 100 folders.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 50100));
}

void BM_DeleteTree50000(benchmark::State& state) {
  Drive drive;
  for (auto _ : state) {
    // Each deletion uses up the tree, so a new one is made with the timer stopped.
    state.PauseTiming();
    MakeTree(drive);
    state.ResumeTiming();
    if (drive.Call(u"QORDeleteDirectory", {"C:\\tree\\top", "", ""}) != 0) state.SkipWithError("delete failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 50100));
}

// The count is fixed at one, since a single pass over a file this large is long enough to time.
BENCHMARK(BM_EncryptFile)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ConvertFileToBase64)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CoreutilsBase64)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ListTree50000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_DeleteTree50000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
