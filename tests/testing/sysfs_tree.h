// Pieces of a folder laid out like the kernel's device tree (sysfs), for the
// tests of device lists: attribute files, links, and bus devices with their
// subsystem link.
#pragma once
#include <filesystem>
#include <fstream>
#include <string>

namespace qorhs::testing::sysfs {

// An attribute file holding one line.
inline void Put(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text << "\n";
}

inline void Link(const std::string& target, const std::string& at) {
  std::filesystem::create_directories(std::filesystem::path(at).parent_path());
  std::filesystem::create_directory_symlink(target, at);
}

// A bus device's folder under the tree at root, with its subsystem link.
inline void Device(const std::string& root, const std::string& dir, const std::string& subsystem) {
  std::filesystem::create_directories(root + "/bus/" + subsystem);
  std::filesystem::create_directories(dir);
  Link(root + "/bus/" + subsystem, dir + "/subsystem");
}

}  // namespace qorhs::testing::sysfs
