// Entry point of the container executable.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("QORHS %s\n", QORHS_VERSION_TEXT);
      return 0;
    }
  }
  std::fprintf(stderr, "QORHS %s: the container start is not built yet; try --version\n", QORHS_VERSION_TEXT);
  return 1;
}
