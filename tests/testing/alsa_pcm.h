// A libasound `file` PCM for tests of the ALSA backend: playback writes raw
// frames to one file (and to `null`), capture reads them from another. The
// PCM is defined in the .asoundrc of a temporary HOME; the machine's own ALSA
// setup is never touched.
#pragma once
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace qorhs::testing {

// The PCM name of a file PCM writing `out` and reading `in`. libasound reads
// its configuration once per process, so the HOME holding the definition is
// set up once for the process and the files are passed as arguments.
inline std::string FilePcm(const std::string& out, const std::string& in) {
  // The folder goes with the process.
  struct Home {
    std::string dir;
    ~Home() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  };
  static const Home home{[] {
    const std::string dir =
        (std::filesystem::temp_directory_path() / ("alsa_home_" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/.asoundrc") << "pcm.qtest {\n  @args [ OUT IN ]\n  @args.OUT { type string }\n"
                                         "  @args.IN { type string }\n  type file\n  slave.pcm null\n"
                                         "  file $OUT\n  infile $IN\n  format raw\n}\n";
    ::setenv("HOME", dir.c_str(), 1);
    return dir;
  }()};
  (void)home;
  return "qtest:OUT=\"" + out + "\",IN=\"" + in + "\"";
}

}  // namespace qorhs::testing
