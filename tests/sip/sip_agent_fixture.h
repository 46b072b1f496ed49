// Shared pieces of the tests of the running agent: a recording script
// container with a document thread of its own, a main-window thread that runs
// the transaction timers on the virtual clock, log capture, the send hook and
// the lock-order check over the whole test program.
#pragma once
#include <gtest/gtest.h>
#include <plat/clock.h>
#include <plat/testing/clock.h>
#include <plat/testing/sync.h>
#include <plat/thread.h>
#include <plat/user.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/msgloop.h"
#include "core/timer.h"
#include "sip/sip_events.h"
#include "sip/sip_state.h"
#include "sip_test_util.h"

namespace sipagent {

// A script container: handlers run on its own document thread; a caller on
// another thread waits for the result; a call made on that thread runs at once.
class FakeContainer : public SIPScriptTarget {
 public:
  struct Call {
    std::string name;
    uint32_t code = 0;
    DWORD flags = 0;
    SIPEventArgs args;  // as delivered (object and code first)
    DWORD thread = 0;
  };
  using Handler = std::function<LONG(const Call&)>;

  FakeContainer() {
    std::promise<DWORD> started;
    thread_ = std::thread([this, &started] {
      started.set_value(GetCurrentThreadId());
      std::unique_lock<std::mutex> lk(mu_);
      for (;;) {
        cv_.wait(lk, [this] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;
        Job job = std::move(queue_.front());
        queue_.pop_front();
        lk.unlock();
        job.result.set_value(Run(job.call));
        lk.lock();
      }
    });
    documentThread_ = started.get_future().get();
  }
  ~FakeContainer() override {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  LONG InvokeEvent(const char* name, const SIPEventArgs& args, DWORD flags) override {
    Call c;
    c.name = name;
    c.args = args;
    c.flags = flags;
    if (args.size() >= 2) c.code = args[1].number;
    if (GetCurrentThreadId() == documentThread_) return Run(c);
    std::future<LONG> f;
    {
      std::lock_guard<std::mutex> g(mu_);
      queue_.push_back(Job{c, {}});
      f = queue_.back().result.get_future();
    }
    cv_.notify_all();
    return f.get();
  }

  void SetHandler(Handler h) {
    std::lock_guard<std::mutex> g(mu_);
    handler_ = std::move(h);
  }
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const Call& c : Calls()) out.push_back(c.name);
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mu_);
    calls_.clear();
  }
  DWORD DocumentThread() const { return documentThread_; }

 private:
  struct Job {
    Call call;
    std::promise<LONG> result;
  };
  LONG Run(Call c) {
    c.thread = GetCurrentThreadId();
    Handler h;
    {
      std::lock_guard<std::mutex> g(mu_);
      calls_.push_back(c);
      h = handler_;
    }
    return h ? h(c) : 0;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::vector<Call> calls_;
  Handler handler_;
  bool stop_ = false;
  DWORD documentThread_ = 0;
  std::thread thread_;
};

// The application's main window on a thread of the test. Tick() runs one walk
// of the timer list on that thread, so every due transaction timer fires there
// before Tick returns.
class MainWindowThread {
 public:
  static constexpr UINT kTick = 0x8001;  // WM_APP + 1
  MainWindowThread() {
    std::promise<HWND> ready;
    thread_ = std::thread([&ready] {
      static bool registered = [] {
        WNDCLASSEXA wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = Proc;
        wc.lpszClassName = "SIPTestMainWindow";
        return RegisterClassExA(&wc) != 0;
      }();
      (void)registered;
      HWND h = CreateWindowExA(0, "SIPTestMainWindow", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
      ready.set_value(h);
      MSG m;
      while (GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
      DestroyWindow(h);
    });
    window_ = ready.get_future().get();
    threadId_ = GetWindowThreadProcessId(window_, nullptr);
    QORSetMainWindow(window_);
  }
  ~MainWindowThread() {
    QORSetMainWindow(nullptr);
    PostThreadMessageA(threadId_, WM_QUIT, 0, 0);
    thread_.join();
  }
  void Tick() { SendMessageA(window_, kTick, 0, 0); }
  DWORD ThreadId() const { return threadId_; }

 private:
  static LRESULT Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == CMsgQORTimer()) return QORTimerDispatch(l);
    if (m == kTick) {
      QORTimerTick();
      return 0;
    }
    return DefWindowProcA(h, m, w, l);
  }
  std::thread thread_;
  HWND window_ = nullptr;
  DWORD threadId_ = 0;
};

struct LogCapture {
  static void Sink(const char* line, void* ctx) {
    auto* self = static_cast<LogCapture*>(ctx);
    std::lock_guard<std::mutex> g(self->mu);
    self->lines.push_back(line);
  }
  std::mutex mu;
  std::vector<std::string> lines;
  LogSink prev;
  void* prevCtx = nullptr;
  LogCapture() { prev = SetLogSink(Sink, this, &prevCtx); }
  ~LogCapture() { SetLogSink(prev, prevCtx); }
  int Count(const std::string& part) {
    std::lock_guard<std::mutex> g(mu);
    int n = 0;
    for (const std::string& l : lines)
      if (l.find(part) != std::string::npos) ++n;
    return n;
  }
};

// Messages handed to the send hook, with the tick count they left at.
struct SentMessage {
  DWORD tick;
  std::string text;
  bool underListLock;
};
inline std::mutex& SentLock() {
  static std::mutex m;
  return m;
}
inline std::vector<SentMessage>& Sent() {
  static std::vector<SentMessage> v;
  return v;
}
inline void RecordSend(const SIPHandle&, const std::string& text) {
  std::lock_guard<std::mutex> g(SentLock());
  Sent().push_back({GetTickCount(), text, SIPHoldsListLocks()});
}

// The application log opened on a file of the test, so trace records can be read back.
class LogFile {
 public:
  LogFile() {
    static int serial = 0;
    path_ = (std::filesystem::temp_directory_path() /
             ("qorhs_sip_trace_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(++serial) + ".log"))
                .string();
    LogOpen(LogGlobal(), path_.c_str(), TRUE);
  }
  ~LogFile() {
    LogClose(LogGlobal());
    std::remove(path_.c_str());
  }
  std::string Read() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static int CountOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + part.size())) ++n;
    return n;
  }

 private:
  std::string path_;
};

// Every test program of the agent runs under the lock-order witness and
// fails when it saw an inversion.
class LockOrderEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { witness_ = new plat::testing::LockOrderWitness(); }
  void TearDown() override {
    for (const auto& r : witness_->Reports())
      ADD_FAILURE() << "lock-order inversion: " << r.acquiring << " taken while holding " << r.held;
    delete witness_;
  }

 private:
  plat::testing::LockOrderWitness* witness_ = nullptr;
};

// A registered account whose script handles its events, and a transaction of it.
struct Account {
  std::shared_ptr<FakeContainer> container = std::make_shared<FakeContainer>();
  SIPHandle root;
  explicit Account(int transport = 1) {
    root = MakeAccount("alice", "example.com", "Alice", transport);
    root->settings.container = container;
    root->userHandled = 1;
    root->transport.Registered = 1;
  }
  ~Account() {
    root->settings.container.reset();
  }
  // A pushed transaction of the given type code, handled by script.
  SIPHandle Transaction(int typeCode, bool userHandled = true) {
    SIPHandle t = SIPNewTransactionBasedOn(root, SIPHandle(), SIPHandle());
    t->userHandled = userHandled ? 1 : 0;
    SIPPushTransaction(t, SIPHandle(), SIPHandle(), typeCode);
    return t;
  }
};

// Pops every pushed transaction (and so kills its timers).
inline void PopAll() {
  for (const SIPHandle& t : SIPPushedTransactions()) SIPPopTransaction(t);
}

}  // namespace sipagent
