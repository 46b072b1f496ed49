// A fuzz input written to a file of its own, for readers that take a path.
// One per process, under the temporary folder, removed at the exit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

class FuzzInputFile {
 public:
  // prefix names the target; extension includes its dot.
  FuzzInputFile(const std::string& prefix, const std::string& extension) {
    std::random_device device;
    std::error_code ec;
    path_ = (std::filesystem::temp_directory_path(ec) /
             ("qorhs-" + prefix + "-fuzz-" + std::to_string(device()) + "-" + std::to_string(device()) + extension))
                .string();
  }
  ~FuzzInputFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  FuzzInputFile(const FuzzInputFile&) = delete;
  FuzzInputFile& operator=(const FuzzInputFile&) = delete;
  bool Write(const uint8_t* data, size_t size) {
    std::FILE* f = std::fopen(path_.c_str(), "wb");
    if (!f) return false;
    const bool whole = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && whole;
  }
  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
};
