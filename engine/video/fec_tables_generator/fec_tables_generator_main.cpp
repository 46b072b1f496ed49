// Prints one of the FEC tables' data files:
//   fec_tables_generator rate > engine/video/fec_tables_rate.inc
//   fec_tables_generator recovery > engine/video/fec_tables_recovery.inc
#include <cstdio>
#include <cstring>

#include "engine/video/fec_tables_generator/fec_tables_generator.h"

int main(int argc, char** argv) {
  using namespace vox::fec_tables_generator;
  std::string text;
  if (argc == 2 && std::strcmp(argv[1], "rate") == 0) {
    text = RateTableText();
  } else if (argc == 2 && std::strcmp(argv[1], "recovery") == 0) {
    text = RecoveryTableText();
  } else {
    std::fprintf(stderr, "usage: fec_tables_generator rate|recovery\n");
    return 2;
  }
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
}
