// URL monikers against a python3 server on loopback: the callback order on
// the binding thread, the data through the stream, the response headers
// through IWinInetHttpInfo, Abort from the callback and from another thread,
// and a missing resource.
#include <plat/errors.h>
#include <plat/thread.h>
#include <plat/urlmon.h>
#include <plat/user.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "inet_peer.h"
#include "testing/eventually.h"
#include "testing/needs.h"
#include "testing/pattern_http_server.h"

namespace {
namespace moniker_peertest {

// Binds URL monikers asynchronously to a Python HTTP server and checks what the binding reports
// back. The peer tests start a server, hand a Recorder on the stack to Bind, and pump messages
// until OnStopBinding sets its stopped flag. The Recorder logs events as short texts, collects the
// stream's bytes, and holds the IBinding from start to stop so that a test can abort through it.
// It must outlive the binding, since its Release frees nothing.
void PumpMessages() {
  MSG m;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
}

// Records what the binding tells it, as short texts, and the data.
class Recorder final : public IBindStatusCallback {
 public:
  // Anything but the two interfaces gets a null pointer and E_NOINTERFACE, so the binding has to
  // manage without optional callbacks.
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == IID_IBindStatusCallback) {
      *out = static_cast<IBindStatusCallback*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }  // lives on the test's stack

  HRESULT OnStartBinding(DWORD, IBinding* b) override {
    Note("start");
    binding = b;
    // The pointer is used after this call returns, so a reference is held until OnStopBinding
    // gives it back.
    binding->AddRef();
    return S_OK;
  }
  HRESULT GetPriority(LONG*) override { return E_NOTIMPL; }
  HRESULT OnLowResource(DWORD) override { return E_NOTIMPL; }
  HRESULT OnProgress(ULONG progress, ULONG maximum, ULONG status, LPCWSTR text) override {
    // These notices are counted, not logged: how many come depends on how the data arrives, and
    // the log must match a fixed list.
    if (status == BINDSTATUS_DOWNLOADINGDATA) {
      lastProgress = progress;
      ++downloading;
      return S_OK;
    }
    Note("progress " + std::to_string(status));
    if (status == BINDSTATUS_BEGINDOWNLOADDATA) {
      beginMaximum = maximum;
      // Narrows one unit at a time, which is right for the ASCII URLs used here; a null text adds
      // nothing.
      for (const WCHAR* c = text; c != nullptr && *c != 0; ++c) beginText += static_cast<char>(*c);
      IWinInetHttpInfo* info = nullptr;
      // The response headers are reached through the binding itself. Without the field,
      // disposition stays empty.
      if (SUCCEEDED(binding->QueryInterface(IID_IWinInetHttpInfo, reinterpret_cast<void**>(&info)))) {
        char buffer[256] = {};
        DWORD size = sizeof buffer;
        if (info->QueryInfo(HTTP_QUERY_CONTENT_DISPOSITION, buffer, &size, nullptr, nullptr) == S_OK)
          disposition = buffer;
        info->Release();
      }
      if (abortAtBegin) binding->Abort();
    }
    return S_OK;
  }
  HRESULT OnStopBinding(HRESULT result, LPCWSTR) override {
    Note("stop");
    stopResult = result;
    binding->Release();
    binding = nullptr;
    // Set last, so a test that sees stopped finds the result stored and the binding released.
    stopped = true;
    return S_OK;
  }
  HRESULT GetBindInfo(DWORD* flags, BINDINFO* info) override {
    *flags = BINDF_ASYNCHRONOUS | BINDF_ASYNCSTORAGE | BINDF_PULLDATA;
    *info = BINDINFO{};
    return S_OK;
  }
  HRESULT OnDataAvailable(DWORD flags, DWORD, FORMATETC*, STGMEDIUM* medium) override {
    // Logs the first call and the last; those between only add data. A body that came in a single
    // call with both flags would be logged as "data 5" (1 + 4).
    if (data.empty() || (flags & BSCF_LASTDATANOTIFICATION) != 0)
      Note("data " + std::to_string(flags & (BSCF_FIRSTDATANOTIFICATION | BSCF_LASTDATANOTIFICATION)));
    char buffer[16384];
    // Reads until the stream has nothing more: S_FALSE is the end, E_PENDING means more will come
    // with a later notification.
    ULONG got = 0;
    HRESULT hr;
    while ((hr = medium->pstm->Read(buffer, sizeof buffer, &got)) == S_OK) data.append(buffer, got);
    if (hr != S_FALSE && hr != E_PENDING) Note("bad read");
    return S_OK;
  }
  HRESULT OnObjectAvailable(REFIID, IUnknown*) override { return E_NOTIMPL; }

  void Note(const std::string& what) {
    // The extra entry spoils the exact event list, so a call on a foreign thread fails the order
    // test. Construct the Recorder on the binding thread, as home is taken then.
    if (GetCurrentThreadId() != home) events.push_back("wrong thread");
    events.push_back(what);
  }

  std::atomic<ULONG> refs{1};
  DWORD home = GetCurrentThreadId();
  IBinding* binding = nullptr;
  bool abortAtBegin = false;
  std::vector<std::string> events;
  std::string data, disposition, beginText;
  ULONG beginMaximum = 0, lastProgress = 0;
  int downloading = 0;
  HRESULT stopResult = S_OK;
  std::atomic<bool> stopped{false};
};

class MonikerPeer : public ::testing::Test {
 protected:
  void StartServer(std::size_t size, double delay) {
    QORHS_NEED_PROGRAMS("/usr/bin/python3");
    server_ = std::make_unique<qorhs::testing::PatternHttpServer>(size, delay);
    ASSERT_GT(server_->port(), 0);
    base_ = "http://127.0.0.1:" + std::to_string(server_->port());
    MSG m;
    // Peeking without removing makes the system create this thread's message queue before a
    // binding can post to it.
    PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);
  }
  // Binds the URL with the recorder; the bind's answer.
  HRESULT Bind(const std::string& url, Recorder* recorder) {
    std::u16string wide(url.begin(), url.end());
    IMoniker* moniker = nullptr;
    HRESULT hr = CreateURLMonikerEx(nullptr, wide.c_str(), &moniker, URL_MK_UNIFORM);
    if (FAILED(hr)) return hr;
    IBindCtx* context = nullptr;
    hr = CreateAsyncBindCtx(0, recorder, nullptr, &context);
    if (SUCCEEDED(hr)) {
      IUnknown* stream = nullptr;
      hr = moniker->BindToStorage(context, nullptr, IID_IStream, reinterpret_cast<void**>(&stream));
      // An asynchronous bind returns no stream here; the data comes later through OnDataAvailable.
      EXPECT_EQ(stream, nullptr);
      // Context and moniker are released while the transfer may still run, so the binding must
      // keep what it needs itself.
      context->Release();
    }
    moniker->Release();
    return hr;
  }
  static bool WaitStopped(Recorder* r) {
    return qorhs::testing::StepUntil([r] { return r->stopped.load(); }, PumpMessages);
  }

  std::string base_;
  std::unique_ptr<qorhs::testing::PatternHttpServer> server_;
};

TEST_F(MonikerPeer, NotificationsComeInOrderOnTheBindingThreadWithAllTheData) {
  const std::size_t size = 1 << 20;
  StartServer(size, 0.02);
  Recorder r;
  const std::string url = base_ + "/named/get?x=1";
  ASSERT_EQ(Bind(url, &r), MK_S_ASYNCHRONOUS);
  ASSERT_TRUE(WaitStopped(&r));
  // "progress 4" is the begin of the download and "progress 6" its end; "data 1" is the first data
  // call and "data 4" the last.
  const std::vector<std::string> expected = {"start", "progress 1", "progress 2", "progress 11", "progress 13",
                                             "progress 4", "data 1", "progress 6", "data 4", "stop"};
  EXPECT_EQ(r.events, expected);
  EXPECT_EQ(r.stopResult, S_OK);
  EXPECT_EQ(r.data, inetpeer::Pattern(size));
  EXPECT_EQ(r.beginText, url);
  EXPECT_EQ(r.beginMaximum, size);
  EXPECT_EQ(r.lastProgress, size);
  EXPECT_GT(r.downloading, 1);
  EXPECT_EQ(r.disposition, "attachment; filename=\"report.pdf\"");
  EXPECT_EQ(r.refs.load(), 1u);  // the binding gave back every reference
}

TEST_F(MonikerPeer, WithoutTheHeaderTheHttpInfoAnswersNotFound) {
  StartServer(1000, 0);
  Recorder r;
  ASSERT_EQ(Bind(base_ + "/plain/a.bin", &r), MK_S_ASYNCHRONOUS);
  ASSERT_TRUE(WaitStopped(&r));
  EXPECT_EQ(r.disposition, "");
  EXPECT_EQ(r.data, inetpeer::Pattern(1000));
}

TEST_F(MonikerPeer, AbortInTheBeginNotificationEndsWithStopOnly) {
  StartServer(1 << 20, 0.02);
  Recorder r;
  r.abortAtBegin = true;
  ASSERT_EQ(Bind(base_ + "/named/x", &r), MK_S_ASYNCHRONOUS);
  ASSERT_TRUE(WaitStopped(&r));
  ASSERT_FALSE(r.events.empty());
  // The abort is made inside the begin notification, so nothing but the stop may follow it,
  // neither data nor an end of download.
  EXPECT_EQ(r.events[r.events.size() - 2], "progress 4");
  EXPECT_EQ(r.events.back(), "stop");
  EXPECT_EQ(r.stopResult, E_ABORT);
  EXPECT_TRUE(r.data.empty());
  EXPECT_EQ(r.refs.load(), 1u);
}

TEST_F(MonikerPeer, AbortFromAnotherThreadStopsARunningTransfer) {
  StartServer(64 << 20, 0.05);  // some three minutes if it ran to its end
  Recorder r;
  ASSERT_EQ(Bind(base_ + "/plain/big", &r), MK_S_ASYNCHRONOUS);
  // Waiting for more than 100000 of the 67108864 bytes makes sure that the abort hits a transfer
  // under way.
  ASSERT_TRUE(qorhs::testing::StepUntil([&] { return r.data.size() > 100000; }, PumpMessages));
  IBinding* binding = r.binding;
  // OnStopBinding drops the recorder's reference, so a second one keeps the binding alive for the
  // later Abort.
  binding->AddRef();
  // The join does not pump messages, so Abort must return without waiting for this thread to
  // handle any.
  std::thread([binding] { binding->Abort(); }).join();
  ASSERT_TRUE(WaitStopped(&r));
  EXPECT_EQ(r.stopResult, E_ABORT);
  EXPECT_EQ(binding->Abort(), S_FALSE);  // already stopped
  binding->Release();
  EXPECT_LT(r.data.size(), std::size_t{64} << 20);
}

TEST_F(MonikerPeer, MissingResourceStopsWithoutData) {
  StartServer(10, 0);
  Recorder r;
  ASSERT_EQ(Bind(base_ + "/missing", &r), MK_S_ASYNCHRONOUS);
  ASSERT_TRUE(WaitStopped(&r));
  EXPECT_EQ(r.stopResult, INET_E_RESOURCE_NOT_FOUND);
  // With no begin notification, the error page is not passed off as a download.
  for (const std::string& e : r.events) EXPECT_NE(e, "progress 4");
}

TEST(Moniker, ArgumentsAreChecked) {
  // Starts as a non-null value, so the null check below proves that the failing call cleared it.
  IMoniker* moniker = reinterpret_cast<IMoniker*>(1);
  EXPECT_EQ(CreateURLMonikerEx(nullptr, u"ftp://127.0.0.1/a", &moniker, URL_MK_UNIFORM), MK_E_SYNTAX);
  EXPECT_EQ(moniker, nullptr);
  EXPECT_EQ(CreateURLMonikerEx(nullptr, nullptr, &moniker, 0), E_INVALIDARG);
  EXPECT_EQ(CreateURLMonikerEx(nullptr, u"http://127.0.0.1/", nullptr, 0), E_INVALIDARG);
  IBindCtx* context = nullptr;
  EXPECT_EQ(CreateAsyncBindCtx(0, nullptr, nullptr, &context), E_INVALIDARG);
  ASSERT_EQ(CreateURLMonikerEx(nullptr, u"http://127.0.0.1:9/a", &moniker, 0), S_OK);
  Recorder r;
  ASSERT_EQ(CreateAsyncBindCtx(0, &r, nullptr, &context), S_OK);
  IUnknown* out = nullptr;
  // Only stream storage is offered.
  EXPECT_EQ(moniker->BindToStorage(context, nullptr, IID_IUnknown, reinterpret_cast<void**>(&out)), E_NOINTERFACE);
  context->Release();
  moniker->Release();
  EXPECT_EQ(r.refs.load(), 1u);
  // The refusal comes from BindToStorage itself, before the recorder is told of any start or stop.
  EXPECT_TRUE(r.events.empty());
}

}  // namespace moniker_peertest
}  // namespace
