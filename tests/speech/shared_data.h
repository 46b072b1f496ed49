// Reads a table of the ITU-T G.729 data (tests/data/g729/<name>.txt):
// whitespace-separated integers, '#' lines are comments. Empty when the file
// is not there, so a test can skip.
#pragma once
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qorhs::speech::testing {

inline std::vector<int> LoadSharedTable(const std::string& name) {
  std::ifstream in(std::string(QORHS_DATA_DIR) + "/g729/" + name + ".txt");
  std::vector<int> values;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    int v;
    while (fields >> v) values.push_back(v);
  }
  return values;
}

}  // namespace qorhs::speech::testing
