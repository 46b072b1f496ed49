/*
 * Converts between a list of resources and the checksummed blob and trailer stored behind an
 * executable image. A reader passes the file's last 48 bytes to ParseTrailer, then gives the
 * resulting trailer and the blob's bytes to ParseBlob, which hands out entries after all its
 * checks have passed. BuildBlob goes the other way and produces blob and trailer together. Both
 * directions share the key rules: CompareKeys sets the sort order and equality, and KeyFromArg
 * turns a caller's argument into a key that can be compared with stored ones.
 */
#include "platform/sys/resource_format.h"

#include <algorithm>
#include <cstring>

namespace plat::res {
namespace {
// Exactly eight characters without a terminator, so these are compared with memcmp. The end mark
// is the same text reversed.
const char kMagic[8] = {'Q', 'O', 'R', 'H', 'S', 'R', 'S', 'C'};
const char kEndMagic[8] = {'C', 'S', 'R', 'S', 'H', 'R', 'O', 'Q'};

// Values are put together byte by byte, so neither the host's byte order nor the alignment of p
// matters: bytes 34 12 give 0x1234.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t Get64(const uint8_t* p) { return static_cast<uint64_t>(Get32(p)) | (static_cast<uint64_t>(Get32(p + 4)) << 32); }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Decodes one directory key. With three entries the names start at 72, so raw 0x80000010 means the
// name at 72 + 16 = 88. The length field is checked before it is read, and the text before it is
// copied. On failure the key may be partly filled and must be dropped.
bool ReadKey(const uint8_t* blob, size_t size, uint64_t namesStart, uint32_t raw, Key* key, std::string* why) {
  if (!(raw & kNameFlag)) {
    key->isText = false;
    key->id = raw;
    return true;
  }
  uint64_t at = namesStart + (raw & ~kNameFlag);
  if (at + 2 > size) {
    *why = "name offset outside the blob";
    return false;
  }
  uint16_t len = Get16(blob + at);
  if (len == 0 || len > kMaxNameLength || at + 2 + len > size) {
    *why = "name length outside the blob";
    return false;
  }
  key->isText = true;
  key->text.assign(reinterpret_cast<const char*>(blob + at + 2), len);
  // The unsigned type matters: as a signed char, a byte from 0x80 up would be negative and pass
  // the test.
  for (unsigned char c : key->text) {
    if (c == 0 || c >= 0x80) {
      *why = "name is not ASCII text";
      return false;
    }
  }
  return true;
}
}  // namespace

// The common reflected CRC-32: the text "123456789" gives 0xCBF43926, and empty input gives 0. The
// table is built once, on the first call.
uint32_t Crc32(const uint8_t* data, size_t size) {
  static const auto table = [] {
    std::vector<uint32_t> t(256);
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

bool ParseTrailer(const uint8_t* tail, uint64_t fileSize, Trailer* out, std::string* why) {
  if (fileSize < kTrailerSize) {
    *why = "file shorter than a trailer";
    return false;
  }
  if (std::memcmp(tail, kMagic, 8) != 0 || std::memcmp(tail + 40, kEndMagic, 8) != 0) {
    *why = "no trailer magic";
    return false;
  }
  if (Get32(tail + 8) != 1 || Get32(tail + 12) != kTrailerSize) {
    *why = "unknown trailer version or size";
    return false;
  }
  Trailer t;
  t.blobOffset = Get64(tail + 16);
  t.blobSize = Get64(tail + 24);
  t.count = Get32(tail + 32);
  t.crc = Get32(tail + 36);
  uint64_t room = fileSize - kTrailerSize;
  // Subtracting avoids the overflow that adding two 64-bit values from the file could cause. A
  // file of 10000 bytes has room 9952, so offset 9000 demands size 952 exactly.
  if (t.blobOffset > room || t.blobSize != room - t.blobOffset) {
    *why = "blob offset and size do not end at the trailer";
    return false;
  }
  // The product is formed in 64 bits so that a huge count cannot wrap. The limit also bounds what
  // ParseBlob reserves.
  if (static_cast<uint64_t>(t.count) * kEntrySize > t.blobSize) {
    *why = "entry count exceeds the blob";
    return false;
  }
  *out = t;
  return true;
}

bool ParseBlob(const uint8_t* blob, size_t size, const Trailer& trailer, std::vector<Entry>* out, std::string* why) {
  if (size != trailer.blobSize || static_cast<uint64_t>(trailer.count) * kEntrySize > size) {
    *why = "blob size mismatch";
    return false;
  }
  if (Crc32(blob, size) != trailer.crc) {
    *why = "blob checksum mismatch";
    return false;
  }
  uint64_t namesStart = static_cast<uint64_t>(trailer.count) * kEntrySize;
  std::vector<Entry> entries;
  entries.reserve(trailer.count);
  for (uint32_t i = 0; i < trailer.count; ++i) {
    const uint8_t* p = blob + static_cast<size_t>(i) * kEntrySize;
    Entry e;
    if (!ReadKey(blob, size, namesStart, Get32(p), &e.type, why)) return false;
    if (!ReadKey(blob, size, namesStart, Get32(p + 4), &e.name, why)) return false;
    e.language = Get16(p + 8);
    e.offset = Get64(p + 12);
    e.size = Get32(p + 20);
    // The order of the tests counts: size - e.offset cannot wrap once the offset is known to be
    // within the blob. In a blob of 200 bytes, offset 192 allows 8 bytes and refuses 9.
    if ((e.offset & 7) != 0 || e.offset < namesStart || e.offset > size || e.size > size - e.offset) {
      *why = "data range outside the blob";
      return false;
    }
    entries.push_back(std::move(e));
  }
  *out = std::move(entries);
  return true;
}

// A text that is the start of another sorts first, so "Icon" comes before "ICONS", while "icon"
// and "ICON" are equal. Id 5 and text "5" are different keys.
int CompareKeys(const Key& a, const Key& b) {
  if (a.isText != b.isText) return a.isText ? 1 : -1;
  if (!a.isText) return a.id < b.id ? -1 : (a.id > b.id ? 1 : 0);
  size_t n = std::min(a.text.size(), b.text.size());
  for (size_t i = 0; i < n; ++i) {
    char x = Lower(a.text[i]), y = Lower(b.text[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.text.size() < b.text.size() ? -1 : (a.text.size() > b.text.size() ? 1 : 0);
}

bool KeyEquals(const Key& a, const Key& b) { return CompareKeys(a, b) == 0; }

// Takes the items by value, so sorting leaves the caller's list as it was.
void BuildBlob(std::vector<Item> items, uint64_t blobOffset, std::vector<uint8_t>* blob, uint8_t trailer[kTrailerSize]) {
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    int c = CompareKeys(a.type, b.type);
    if (c) return c < 0;
    c = CompareKeys(a.name, b.name);
    if (c) return c < 0;
    return a.language < b.language;
  });
  // Name table.
  std::vector<uint8_t> names;
  // Appends a text to the name table and returns its flagged offset. "AB" as the first name takes
  // four bytes, two for the length, so the next name gets offset 4.
  auto keyValue = [&names](const Key& k) -> uint32_t {
    if (!k.isText) return k.id & ~kNameFlag;
    uint32_t at = static_cast<uint32_t>(names.size());
    uint16_t len = static_cast<uint16_t>(k.text.size());
    names.push_back(static_cast<uint8_t>(len));
    names.push_back(static_cast<uint8_t>(len >> 8));
    names.insert(names.end(), k.text.begin(), k.text.end());
    return kNameFlag | at;
  };
  std::vector<uint8_t>& b = *blob;
  // The directory's space is set aside first, so that names start at count * 24, where ReadKey
  // looks for them. Its entries are filled in once their data offsets are known.
  size_t dirSize = items.size() * kEntrySize;
  b.assign(dirSize, 0);
  std::vector<uint32_t> typeKeys, nameKeys;
  for (const Item& it : items) {
    typeKeys.push_back(keyValue(it.type));
    nameKeys.push_back(keyValue(it.name));
  }
  b.insert(b.end(), names.begin(), names.end());
  for (size_t i = 0; i < items.size(); ++i) {
    while (b.size() % 8) b.push_back(0);
    uint64_t off = b.size();
    b.insert(b.end(), items[i].data.begin(), items[i].data.end());
    // Fetched after the insert, which may move the vector's storage and make an earlier pointer
    // invalid.
    uint8_t* p = b.data() + i * kEntrySize;
    Put32(p, typeKeys[i]);
    Put32(p + 4, nameKeys[i]);
    Put16(p + 8, items[i].language);
    Put16(p + 10, 0);
    Put64(p + 12, off);
    Put32(p + 20, static_cast<uint32_t>(items[i].data.size()));
  }
  std::memcpy(trailer, kMagic, 8);
  Put32(trailer + 8, 1);
  Put32(trailer + 12, kTrailerSize);
  Put64(trailer + 16, blobOffset);
  Put64(trailer + 24, b.size());
  Put32(trailer + 32, static_cast<uint32_t>(items.size()));
  // Computed last, because the checksum also covers the directory entries written in the loop
  // above.
  Put32(trailer + 36, Crc32(b.data(), b.size()));
  std::memcpy(trailer + 40, kEndMagic, 8);
}

// A pointer value below 65536 is itself the id, so a null pointer would give id 0; Find and
// UpdateImpl refuse null before calling.
bool KeyFromArg(const char* arg, Key* out) {
  uintptr_t v = reinterpret_cast<uintptr_t>(arg);
  if ((v >> 16) == 0) {
    out->isText = false;
    out->id = static_cast<uint32_t>(v);
    return true;
  }
  size_t len = std::strlen(arg);
  if (len == 0 || len > kMaxNameLength) return false;
  // "#123" grows as 1, 12, 123. "#12a" is refused and not taken as text, while a lone "#" stays
  // text.
  if (arg[0] == '#' && len > 1) {
    uint32_t id = 0;
    for (size_t i = 1; i < len; ++i) {
      if (arg[i] < '0' || arg[i] > '9') return false;
      id = id * 10 + static_cast<uint32_t>(arg[i] - '0');
      // Tested after each digit, so id stays below 655360 and cannot overflow.
      if (id > 0xFFFF) return false;
    }
    out->isText = false;
    out->id = id;
    return true;
  }
  for (size_t i = 0; i < len; ++i)
    if (static_cast<unsigned char>(arg[i]) >= 0x80) return false;
  out->isText = true;
  out->id = 0;
  out->text.assign(arg, len);
  return true;
}

}  // namespace plat::res
