// Test helper: a thread with its own apartment that pumps messages until it
// is ended; Run executes work on it and waits for the work to finish.
#pragma once
#include <gtest/gtest.h>
#include <plat/com.h>
#include <plat/ole.h>
#include <plat/testing/user.h>
#include <plat/thread.h>
#include <plat/user.h>
#include <plat/wait.h>

#include <functional>
#include <future>
#include <thread>

#include "platform/user/thread_calls.h"

namespace qorhs::testing {

class ApartmentThread {
 public:
  ApartmentThread() : stop_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
    std::promise<DWORD> ready;
    thread_ = std::thread([this, &ready] {
      CoInitialize(nullptr);
      MSG m;
      PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);
      ready.set_value(GetCurrentThreadId());
      HANDLE h = stop_;
      while (MsgWaitForMultipleObjectsEx(1, &h, INFINITE, QS_ALLINPUT, 0) != WAIT_OBJECT_0)
        while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
      plat::testing::PumpUntilIdle();
      CoUninitialize();
    });
    tid = ready.get_future().get();
  }
  ~ApartmentThread() {
    End();
    CloseHandle(stop_);
  }
  ApartmentThread(const ApartmentThread&) = delete;
  ApartmentThread& operator=(const ApartmentThread&) = delete;

  void Run(const std::function<void()>& fn) { ASSERT_EQ(plat::user::CallOnThread(tid, fn), S_OK); }
  // Ends the pump and joins the thread; the apartment's objects go with it.
  void End() {
    if (!thread_.joinable()) return;
    SetEvent(stop_);
    thread_.join();
  }
  DWORD tid = 0;

 private:
  HANDLE stop_;
  std::thread thread_;
};

}  // namespace qorhs::testing
