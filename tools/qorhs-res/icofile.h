// ".ico" files turned into an icon group directory and its images.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace qorhs_res {

constexpr size_t kMaxIcons = 64;

struct IconSet {
  std::vector<uint8_t> group;                // 6 + 14 * count bytes
  std::vector<std::vector<uint8_t>> images;  // image i has resource id firstId + i
};

// Parses the bytes of an ".ico" file; every entry's image must lie inside the
// file and at most kMaxIcons images are accepted. False with why set otherwise.
bool ParseIco(const std::vector<uint8_t>& file, uint16_t firstId, IconSet* out, std::string* why);

}  // namespace qorhs_res
