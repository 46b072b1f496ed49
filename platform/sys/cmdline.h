// The Windows command-line rules, for the platform's process code.
#pragma once
#include <string>
#include <vector>

namespace plat {

// Splits a command line by the Windows rules: blanks and tabs separate
// outside quotes; 2n backslashes before '"' give n and toggle quoting; 2n+1
// give n and a literal '"'; "" inside quotes gives '"'; other backslashes
// stay. The first word ends at the next blank (or closing quote) with no
// backslash rules, as Windows reads program names.
std::vector<std::string> SplitCommandLine(const char* cmdline);

}  // namespace plat
