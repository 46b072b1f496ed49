// A second UI thread for container tests: it runs COM, pumps its messages
// and runs tasks handed to it; the caller pumps its own messages while it
// waits, so calls between the two threads can be served both ways.
#pragma once
#include <plat/ole.h>
#include <plat/user.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "testing/eventually.h"

class UiThread {
 public:
  UiThread()
      : thread_([this] {
          CoInitialize(nullptr);
          while (!stop_) {
            std::function<void()> task;
            {
              std::lock_guard<std::mutex> g(lock_);
              if (!tasks_.empty()) {
                task = std::move(tasks_.front());
                tasks_.pop_front();
              }
            }
            if (task) task();
            PumpAll();
            std::this_thread::yield();
          }
          CoUninitialize();
        }) {}
  ~UiThread() {
    stop_ = true;
    thread_.join();
  }
  UiThread(const UiThread&) = delete;
  UiThread& operator=(const UiThread&) = delete;

  // Runs the task on this thread and waits for it, pumping the caller's
  // messages meanwhile; false when it did not finish in time.
  bool Run(std::function<void()> task) {
    std::atomic<bool> done{false};
    {
      std::lock_guard<std::mutex> g(lock_);
      tasks_.push_back([&] {
        task();
        done = true;
      });
    }
    return qorhs::testing::StepUntil([&] { return done.load(); }, [] { PumpAll(); });
  }

  static void PumpAll() {
    MSG m;
    for (int guard = 0; guard < 10000 && PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE); ++guard) {
      TranslateMessage(&m);
      DispatchMessageA(&m);
    }
  }

 private:
  std::mutex lock_;
  std::deque<std::function<void()>> tasks_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
