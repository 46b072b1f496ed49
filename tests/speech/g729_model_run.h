// Runs one of the independent G.729 model scripts of this folder over files
// written by a test, and returns what it reported.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace qorhs::speech::testing {

// One input file of a model run.
struct ModelFile {
  std::string name;
  const void* data;
  size_t bytes;
};

struct ModelRun {
  int status = -1;
  std::string report;
};

// Writes the files into a fresh temporary folder and runs
// tests/speech/<script> with the shared data folder and the files' paths, in
// order, then the options (bounded in time); returns its exit status and what
// it printed.
inline ModelRun RunModel(const std::string& script, const std::vector<ModelFile>& files,
                         const std::vector<std::string>& options = {}) {
  ModelRun run;
  char dir[] = "/tmp/g729modelXXXXXX";
  if (mkdtemp(dir) == nullptr) return run;
  const std::string d = dir;
  std::string cmd = "timeout 300 python3 " + std::string(QORHS_SOURCE_DIR) + "/tests/speech/" + script + " " + QORHS_DATA_DIR;
  bool written = true;
  for (const ModelFile& file : files) {
    FILE* out = std::fopen((d + "/" + file.name).c_str(), "wb");
    written = written && out != nullptr && std::fwrite(file.data, 1, file.bytes, out) == file.bytes;
    if (out != nullptr) written = std::fclose(out) == 0 && written;
    cmd += " " + d + "/" + file.name;
  }
  for (const std::string& option : options) cmd += " " + option;
  if (written) {
    run.status = std::system((cmd + " > " + d + "/report.txt 2>&1").c_str());
    if (FILE* r = std::fopen((d + "/report.txt").c_str(), "r")) {
      char line[512];
      while (std::fgets(line, sizeof line, r) != nullptr) run.report += line;
      std::fclose(r);
    }
  }
  std::system(("rm -rf " + d).c_str());
  return run;
}

}  // namespace qorhs::speech::testing
