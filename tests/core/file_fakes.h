// Test support for the file code: a captured log.
#pragma once
#include "core/log.h"

#include <mutex>
#include <string>
#include <vector>

// Collects every LogPrint line while it lives.
class LogCapture {
 public:
  // The sink receives this object's address, so the object must stay in place while installed.
  // Nested captures must end in reverse order, because each one restores the sink it found.
  LogCapture() { previous_ = SetLogSink(&LogCapture::Sink, this, &previousContext_); }
  ~LogCapture() { SetLogSink(previous_, previousContext_); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(lock_);
    return lines_;
  }
  size_t Count(const std::string& needle) {
    std::lock_guard<std::mutex> g(lock_);
    size_t n = 0;
    // A line adds one at most, however often the needle occurs in it.
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  static void Sink(const char* line, void* self) {
    auto* c = static_cast<LogCapture*>(self);
    std::lock_guard<std::mutex> g(c->lock_);
    c->lines_.push_back(line);
  }
  std::mutex lock_;
  std::vector<std::string> lines_;
  LogSink previous_ = nullptr;
  void* previousContext_ = nullptr;
};
