// Entry point of the container executable.
#include <cstdio>
#include <cstring>

#include "startup/qorhsmain.h"

// Prints the version and returns 0 if "--version" is among the arguments, else hands over to
// QORHSRunFromArgv.
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("QORHS %s\n", QORHS_VERSION_TEXT);
      return 0;
    }
  }
  return QORHSRunFromArgv(argc, argv);
}
