// A trace callback that keeps every delivered line, for tests.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "engine/voice/trace.h"

namespace vox::testing {

struct CapturedLine {
  int32_t level;
  std::string text;
  int32_t length;
};

class TraceCapture : public TraceCallback {
 public:
  TraceCapture() = default;
  void Print(int32_t level, const char* line, int32_t length) override {
    std::lock_guard<std::mutex> lock(*mutex_);
    Append(level, line, length);
  }
  std::vector<CapturedLine> Lines() {
    std::lock_guard<std::mutex> lock(*mutex_);
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(*mutex_);
    lines_.clear();
  }
  // Lines whose text contains the fragment.
  int Count(const std::string& fragment) {
    std::lock_guard<std::mutex> lock(*mutex_);
    int n = 0;
    for (const auto& l : lines_)
      if (l.text.find(fragment) != std::string::npos) ++n;
    return n;
  }
  // Adds a line; the caller holds the lock that guards the lines.
  void Append(int32_t level, const char* line, int32_t length) { lines_.push_back({level, line, length}); }

 protected:
  // A capture whose lines another object's lock guards.
  explicit TraceCapture(std::mutex* mutex) : mutex_(mutex) {}

 private:
  std::mutex ownMutex_;
  std::mutex* mutex_ = &ownMutex_;
  std::vector<CapturedLine> lines_;
};

// The engine may still be inside Print on another thread after its callback
// is replaced, so the callback a scoped capture installs is one object that
// lives for the whole process. It hands each line to the capture in scope
// under its own lock, which also guards the lines of the scoped captures (one
// lock, so a line never takes a second lock inside the first), and a capture
// leaving scope waits for a line under way.
class TraceForwarder : public TraceCallback {
 public:
  static TraceForwarder& Instance() {
    static TraceForwarder* forwarder = new TraceForwarder;
    return *forwarder;
  }
  void Print(int32_t level, const char* line, int32_t length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (target_) target_->Append(level, line, length);
  }
  // Returns the capture it replaced.
  TraceCapture* SetTarget(TraceCapture* target) {
    std::lock_guard<std::mutex> lock(mutex_);
    TraceCapture* previous = target_;
    target_ = target;
    return previous;
  }
  std::mutex* Lock() { return &mutex_; }

 private:
  std::mutex mutex_;
  TraceCapture* target_ = nullptr;
};

// Holds a trace reference with the capture installed and every level on.
class ScopedTraceCapture : public TraceCapture {
 public:
  explicit ScopedTraceCapture(uint32_t filter = 0xFFFF) : TraceCapture(TraceForwarder::Instance().Lock()) {
    Trace::LevelFilter(savedFilter_);
    Trace::Create();
    previous_ = TraceForwarder::Instance().SetTarget(this);
    Trace::SetCallback(&TraceForwarder::Instance());
    Trace::SetLevelFilter(filter);
  }
  ~ScopedTraceCapture() override {
    TraceForwarder::Instance().SetTarget(previous_);
    if (!previous_) Trace::SetCallback(nullptr);
    Trace::Release();
    Trace::SetLevelFilter(savedFilter_);
  }

 private:
  uint32_t savedFilter_ = 0xFF;
  TraceCapture* previous_ = nullptr;
};

}  // namespace vox::testing
