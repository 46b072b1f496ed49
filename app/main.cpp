// Entry point of the container executable.
#include <cstdio>
#include <cstring>

#include "app/wiring.h"
#include "startup/qorhsmain.h"

// Looks through the whole command line for a help or version switch, and otherwise runs the
// application between installing and removing the services. The first switch found decides,
// wherever it stands: "page.html --version --help" prints the version. Either switch returns 0
// before a service is installed, so there is nothing to undo on that path.
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf(
          "Usage: %s [PAGE | PACKAGE.pkg] [option(value) ...]\n"
          "Runs an HTML/JavaScript application. Without a page or package it opens\n"
          "<name>.pkg beside the program, else Loader.html beside it; <name>.def holds\n"
          "the settings. Paths may be given as C:\\dir\\file or /dir/file.\n"
          "\n"
          "Options:\n"
          "  def(FILE)        settings file instead of <name>.def\n"
          "  log(FILE)        write the log to FILE (the settings' log section wins)\n"
          "  id(NAME)         instance name; a running instance of that name gets\n"
          "                   this command line instead\n"
          "  restart(true)    wait up to 10 s for a running instance to close\n"
          "  opt(naked noloader)  run without the loader window or loader page\n"
          "  ipcid(NAME)      name of this instance's command pipe\n"
          "  --version        print the version and exit\n"
          "  --help           print this text and exit\n"
          "\n"
          "The exit code is the application's, or the start-up error's code when\n"
          "start-up fails (its low byte where only 8 bits are kept).\n",
          argv[0]);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("QORHS %s\n", QORHS_VERSION_TEXT);
      return 0;
    }
  }
  // Every subsystem's services into start-up's host table and hooks.
  QORAppInstallServices();
  // Runs with the services in place, since start-up works through the hooks they fill. The result
  // is held in a variable so that the services are removed before it is returned, after a failed
  // start too.
  const int code = QORHSRunFromArgv(argc, argv);
  QORAppRemoveServices();
  return code;
}
