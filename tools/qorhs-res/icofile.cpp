/*
 * Turns the bytes of an icon file into a group directory and one byte block per image. Header,
 * count and entries are checked against the file size before use, and the result is built in a
 * local set, so a failure fills *why and leaves *out untouched.
 */
#include "tools/qorhs-res/icofile.h"

namespace qorhs_res {
namespace {
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
}  // namespace

bool ParseIco(const std::vector<uint8_t>& file, uint16_t firstId, IconSet* out, std::string* why) {
  if (file.size() < 6 || Get16(file.data()) != 0 || Get16(file.data() + 2) != 1) {
    *why = "not an icon file";
    return false;
  }
  size_t count = Get16(file.data() + 4);
  if (count == 0 || count > kMaxIcons) {
    *why = "icon count out of range";
    return false;
  }
  if (6 + 16 * count > file.size()) {
    *why = "icon directory cut short";
    return false;
  }
  IconSet set;
  set.group.assign(file.begin(), file.begin() + 6);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* e = file.data() + 6 + 16 * i;
    uint32_t size = Get32(e + 8);
    uint32_t offset = Get32(e + 12);
    // The offset is checked first, so the subtraction cannot wrap.
    if (size == 0 || offset > file.size() || size > file.size() - offset) {
      *why = "icon image outside the file";
      return false;
    }
    // A 16-byte file entry becomes 14 bytes: the 4-byte offset gives way to a 2-byte id, low byte
    // first. With firstId 5 the third image gets 7.
    set.group.insert(set.group.end(), e, e + 12);
    uint16_t id = static_cast<uint16_t>(firstId + i);
    set.group.push_back(static_cast<uint8_t>(id));
    set.group.push_back(static_cast<uint8_t>(id >> 8));
    set.images.emplace_back(file.begin() + offset, file.begin() + offset + size);
  }
  *out = std::move(set);
  return true;
}

}  // namespace qorhs_res
