// Helpers shared by the codec and signal tests: tone synthesis, Goertzel
// level measurement, SNR with delay search, and running outside programs
// (sox, ffmpeg, espeak-ng) in a private temporary folder with a time limit.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace coding_test {

inline std::vector<int16_t> Tone(double freq, int rate, int n, double amplitude) {
  std::vector<int16_t> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    v[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2.0 * M_PI * freq * i / rate)));
  return v;
}

// Amplitude of the component at freq (Goertzel over the given range).
inline double GoertzelAmplitude(const int16_t* x, int n, double freq, int rate) {
  const double w = 2.0 * M_PI * freq / rate;
  const double coeff = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (int i = 0; i < n; ++i) {
    const double s0 = x[i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return 2.0 * std::sqrt(std::max(power, 0.0)) / n;
}

// Frequency of the strongest component: coarse scan, then fine scan.
inline double PeakFrequency(const int16_t* x, int n, int rate, double lo, double hi) {
  double best_f = lo, best_a = -1;
  for (double f = lo; f <= hi; f += 10.0) {
    const double a = GoertzelAmplitude(x, n, f, rate);
    if (a > best_a) { best_a = a; best_f = f; }
  }
  const double c = best_f;
  for (double f = c - 10.0; f <= c + 10.0; f += 0.25) {
    const double a = GoertzelAmplitude(x, n, f, rate);
    if (a > best_a) { best_a = a; best_f = f; }
  }
  return best_f;
}

// Best SNR (dB) of y against x over delays 0..max_delay of y, skipping the
// first `skip` samples of x.
inline double SnrWithDelay(const std::vector<int16_t>& x, const std::vector<int16_t>& y, int max_delay,
                           int skip, int* delay_out = nullptr) {
  double best = -1e9;
  for (int d = 0; d <= max_delay; ++d) {
    double sx = 0, se = 0;
    for (size_t i = static_cast<size_t>(skip); i + static_cast<size_t>(d) < y.size() && i < x.size(); ++i) {
      const double a = x[i], b = y[i + static_cast<size_t>(d)];
      sx += a * a;
      se += (a - b) * (a - b);
    }
    const double snr = 10.0 * std::log10(sx / std::max(se, 1.0));
    if (snr > best) {
      best = snr;
      if (delay_out) *delay_out = d;
    }
  }
  return best;
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const void* data, size_t size) {
  std::ofstream f(path, std::ios::binary);
  f.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

inline std::vector<int16_t> ReadPcm(const std::string& path) {
  const std::vector<uint8_t> b = ReadFile(path);
  std::vector<int16_t> v(b.size() / 2);
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<int16_t>(static_cast<uint16_t>(b[2 * i] | (b[2 * i + 1] << 8)));
  return v;
}

inline void WritePcm(const std::string& path, const std::vector<int16_t>& v) {
  std::vector<uint8_t> b(v.size() * 2);
  for (size_t i = 0; i < v.size(); ++i) {
    const uint16_t u = static_cast<uint16_t>(v[i]);
    b[2 * i] = static_cast<uint8_t>(u & 0xFF);
    b[2 * i + 1] = static_cast<uint8_t>(u >> 8);
  }
  WriteFile(path, b.data(), b.size());
}

// Runs a shell command bounded to 60 seconds; true on exit status 0.
inline bool RunBounded(const std::string& cmd) {
  const std::string bounded = "timeout 60 " + cmd + " >/dev/null 2>&1";
  return std::system(bounded.c_str()) == 0;
}

// A private folder removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qorhs-coding-XXXXXX";
    const char* p = mkdtemp(tmpl);
    path_ = p ? p : "/tmp";
  }
  ~TempDir() {
    std::error_code ec;
    if (path_ != "/tmp") std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace coding_test
