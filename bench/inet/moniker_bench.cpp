// A 100 MB download over loopback from a python3 HTTP server into a file
// through a URL moniker (the transfer thread hands the data to the binding
// thread, which writes it in 16 KiB pieces) beside curl -o from the same
// server.
#include <benchmark/benchmark.h>
#include <plat/urlmon.h>
#include <plat/user.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "bench/inet/download_common.h"

namespace {

using inet_bench::kDownloadBytes;
constexpr char kTargetStem[] = "qorhs-moniker-bench";

// Writes what arrives to a file and notes the end.
class FileSink final : public IBindStatusCallback {
 public:
  // The FILE is borrowed: the caller opens it, keeps it open until the binding has stopped, and
  // closes it.
  explicit FileSink(FILE* out) : out_(out) {}
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == IID_IBindStatusCallback) {
      *out = static_cast<IBindStatusCallback*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  // Reaching zero deletes nothing, because the sink is a local variable of the benchmark loop. The
  // count starts at 1 for that owner.
  ULONG Release() override { return --refs_; }
  HRESULT OnStartBinding(DWORD, IBinding*) override { return S_OK; }
  HRESULT GetPriority(LONG*) override { return E_NOTIMPL; }
  HRESULT OnLowResource(DWORD) override { return E_NOTIMPL; }
  HRESULT OnProgress(ULONG, ULONG, ULONG, LPCWSTR) override { return S_OK; }
  // The benchmark loop polls stopped_ and then reads result_ and total_. These are plain members,
  // which relies on the callbacks running on the thread that pumps messages there.
  HRESULT OnStopBinding(HRESULT result, LPCWSTR) override {
    result_ = result;
    stopped_ = true;
    return S_OK;
  }
  // The flags let the bind return before the data is in, make stream reads report "pending"
  // instead of blocking, and leave it to the sink to pull the data. The zeroed BINDINFO means a
  // plain GET.
  HRESULT GetBindInfo(DWORD* flags, BINDINFO* info) override {
    *flags = BINDF_ASYNCHRONOUS | BINDF_ASYNCSTORAGE | BINDF_PULLDATA;
    *info = BINDINFO{};
    return S_OK;
  }
  // Reads until the stream has nothing more to give for now; a later notification carries on from
  // there. total_ adds up what fwrite accepted, so a failed write also ends in "short download".
  HRESULT OnDataAvailable(DWORD, DWORD, FORMATETC*, STGMEDIUM* medium) override {
    char buffer[16384];
    ULONG got = 0;
    while (medium->pstm->Read(buffer, sizeof buffer, &got) == S_OK)
      total_ += static_cast<long>(std::fwrite(buffer, 1, got, out_));
    return S_OK;
  }
  HRESULT OnObjectAvailable(REFIID, IUnknown*) override { return E_NOTIMPL; }

  bool stopped() const { return stopped_; }
  HRESULT result() const { return result_; }
  long total() const { return total_; }

 private:
  std::atomic<ULONG> refs_{1};
  FILE* out_;
  bool stopped_ = false;
  // Starts as a failure, so a transfer that never reaches OnStopBinding before the deadline is not
  // taken for a success.
  HRESULT result_ = E_FAIL;
  long total_ = 0;
};

void BM_DownloadMoniker(benchmark::State& state) {
  inet_bench::DownloadServer server;
  if (server.port() <= 0) {
    state.SkipWithError("no python3 server");
    return;
  }
  MSG m;
  // Makes this thread's message queue before any binding starts; PM_NOREMOVE leaves whatever is in
  // it.
  PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);
  const std::string target = inet_bench::DownloadTarget(kTargetStem);
  // Widening char by char is enough because the URL is plain ASCII.
  const std::u16string url = [&] {
    const std::string u = "http://127.0.0.1:" + std::to_string(server.port()) + "/data";
    return std::u16string(u.begin(), u.end());
  }();
  for (auto _ : state) {
    FILE* out = std::fopen(target.c_str(), "wb");
    // A new sink for each iteration resets the byte count, the result and the stop flag.
    FileSink sink(out);
    IMoniker* moniker = nullptr;
    IBindCtx* context = nullptr;
    CreateURLMonikerEx(nullptr, url.c_str(), &moniker, URL_MK_UNIFORM);
    // The sink travels inside the bind context, which is how BindToStorage below finds the
    // callbacks to use.
    CreateAsyncBindCtx(0, &sink, nullptr, &context);
    IUnknown* stream = nullptr;
    moniker->BindToStorage(context, nullptr, IID_IStream, reinterpret_cast<void**>(&stream));
    context->Release();
    moniker->Release();
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    // Dispatching messages is what lets the callbacks run, so a plain sleep here would stall the
    // transfer. The wait wakes at least every 100 ms, so the five-minute deadline is checked even
    // when no message comes.
    while (!sink.stopped() && std::chrono::steady_clock::now() < end) {
      MsgWaitForMultipleObjectsEx(0, nullptr, 100, QS_ALLINPUT, 0);
      while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
    }
    std::fclose(out);
    if (sink.result() != S_OK || sink.total() != kDownloadBytes) state.SkipWithError("short download");
  }
  std::remove(target.c_str());
  state.SetBytesProcessed(state.iterations() * kDownloadBytes);
}

void BM_DownloadMonikerCurl(benchmark::State& state) { inet_bench::DownloadWithCurl(state, kTargetStem); }

BENCHMARK(BM_DownloadMoniker)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_DownloadMonikerCurl)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
