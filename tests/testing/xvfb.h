// An X server of the test's own: Xvfb with one screen of the given size
// ("WIDTHxHEIGHTxDEPTH"), no TCP, on a free display number it picks and
// prints once it accepts connections (-displayfd). Stopped with the object.
#pragma once
#include <string>

#include "tests/testing/child_process.h"

namespace qorhs::testing {

class Xvfb {
 public:
  explicit Xvfb(const std::string& screen)
      : server_({"Xvfb", "-displayfd", "1", "-noreset", "-screen", "0", screen, "-nolisten", "tcp"}) {
    // The server ends, closing the pipe, when it cannot start.
    const std::string number = server_.ReadLine();
    if (!number.empty()) display_ = ":" + number;
  }

  // ":N", or empty when the server did not start.
  const std::string& display() const { return display_; }

 private:
  ChildProcess server_;
  std::string display_;
};

}  // namespace qorhs::testing
