// Test helpers for tests that measure or make audio files with sox (their
// files go to the test's own folder, testing/test_dir.h): a bounded run of a
// command, a number from its report and the strongest tone of a stretch of a
// file.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/test_dir.h"
#include "testing/tone_measure.h"

namespace qorhs::testing {

// Runs a command (bounded) and gives what it wrote to both streams.
inline bool RunSox(const std::string& command, std::string* output) {
  const std::string out = TestFile("sox_output.txt");
  const int rc = std::system(("timeout 60 " + command + " >" + out + " 2>&1").c_str());
  std::ifstream in(out);
  std::stringstream ss;
  ss << in.rdbuf();
  *output = ss.str();
  return rc == 0;
}

// A number that sox prints after `label` (the first one).
inline double SoxValue(const std::string& text, const std::string& label) {
  const std::regex re(label + R"(\s+(-?[0-9.]+))");
  std::smatch m;
  if (!std::regex_search(text, m, re)) {
    ADD_FAILURE() << "no \"" << label << "\" in:\n" << text;
    return 0;
  }
  return std::stod(m[1]);
}

// The strongest frequency (1 Hz steps in [low, high]) of `seconds` of the
// file's first channel from `start`, resampled to 8 kHz: a peak of power over frequency, so
// a short gap or a concealed packet does not move it (sox's "rough
// frequency" counts zero crossings, which such a glitch does). 0 with a
// test failure when sox fails or the stretch is shorter than half asked.
inline double StrongestFrequencyOf(const std::string& path, double start, double seconds = 1, double low = 100,
                                   double high = 2000) {
  const std::string raw = TestFile("tone.raw");
  std::string out;
  if (!RunSox("sox " + path + " -t raw -e signed -b 16 -r 8000 " + raw + " remix 1 trim " + std::to_string(start) +
                  " " + std::to_string(seconds),
              &out)) {
    ADD_FAILURE() << out;
    return 0;
  }
  std::ifstream in(raw, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples(bytes.size() / 2);
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  if (samples.size() < static_cast<size_t>(seconds * 4000)) {
    ADD_FAILURE() << path << " holds " << samples.size() << " samples from " << start << " s";
    return 0;
  }
  return StrongestFrequency(samples, 8000, low, high);
}

}  // namespace qorhs::testing
