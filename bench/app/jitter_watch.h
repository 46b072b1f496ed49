// Follows the jitter-buffer lines of a container's diagnostics file (the
// QORHS_DIAGNOSTICS test setting) while a call runs: every pass rewrites the
// file, and each pass's lines give the buffer's current delay and its rates
// since the pass before; the audio device's line gives its render underruns
// so far.
#pragma once
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace appcalls {

class JitterWatch {
 public:
  struct Pass {
    double at = 0;  // seconds since the watch began
    unsigned currentMs = 0, preferredMs = 0;
    double lossPct = 0, expandPct = 0, acceleratePct = 0, preemptivePct = 0;
  };

  explicit JitterWatch(std::string file) : file_(std::move(file)), thread_([this] { Run(); }) {}
  ~JitterWatch() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // The passes of the call's middle: from two seconds after the first pass
  // that had a channel to one second before the last one.
  std::vector<Pass> Middle() const {
    if (passes_.empty()) return {};
    const double from = passes_.front().at + 2, to = passes_.back().at - 1;
    std::vector<Pass> out;
    for (const Pass& p : passes_)
      if (p.at >= from && p.at <= to) out.push_back(p);
    return out;
  }
  // Render underruns of the container's audio device up to the last pass
  // (-1 when no pass had the line).
  long RenderUnderruns() const { return underruns_; }
  static double MedianCurrentMs(std::vector<Pass> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end(), [](const Pass& a, const Pass& b) { return a.currentMs < b.currentMs; });
    return v[v.size() / 2].currentMs;
  }
  // Each pass covers about the same time, so the mean of their rates is the
  // rate over the span.
  template <typename F>
  static double Mean(const std::vector<Pass>& v, F field) {
    double sum = 0;
    for (const Pass& p : v) sum += field(p);
    return v.empty() ? 0 : sum / static_cast<double>(v.size());
  }

 private:
  void Run() {
    const auto begin = std::chrono::steady_clock::now();
    ino_t seen = 0;
    while (!stop_) {
      struct stat st {};
      if (::stat(file_.c_str(), &st) == 0 && st.st_ino != seen) {
        seen = st.st_ino;
        std::ifstream in(file_);
        std::string line;
        bool channelSeen = false;
        while (std::getline(in, line)) {
          unsigned underruns = 0;
          if (std::sscanf(line.c_str(), "Audio device: render underruns %u", &underruns) == 1) {
            underruns_ = underruns;
            continue;
          }
          if (channelSeen) continue;
          Pass p;
          int channel = 0;
          if (std::sscanf(line.c_str(),
                          "Jitter buffer: channel %d: current %u ms, preferred %u ms, loss %lf %%, discard %*f %%, "
                          "expand %lf %%, preemptive %lf %%, accelerate %lf %%",
                          &channel, &p.currentMs, &p.preferredMs, &p.lossPct, &p.expandPct, &p.preemptivePct,
                          &p.acceleratePct) != 7)
            continue;
          p.at = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
          passes_.push_back(p);
          channelSeen = true;  // one call: its channel
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
  }

  const std::string file_;
  std::atomic<bool> stop_{false};
  std::vector<Pass> passes_;  // the watch thread's until Stop
  std::atomic<long> underruns_{-1};
  std::thread thread_;
};

}  // namespace appcalls
