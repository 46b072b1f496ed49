// The carrier format of executable resources: the ELF image unchanged, then the
// blob, then a 48-byte little-endian trailer ending the file:
//   "QORHSRSC", version 1 (u32), trailer size 48 (u32), blob offset (u64),
//   blob size (u64), entry count (u32), CRC-32 of the blob (u32), "CSRSHROQ".
// Blob: count directory entries of 24 bytes sorted by (type, name, language):
//   type key (u32), name key (u32) - an id, or with the high bit set an offset
//   into the name table -, language (u16), reserved (u16), data offset (u64
//   from the blob start, 8-aligned), data size (u32); then the name table
//   (u16 length + ASCII bytes), then the data.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plat::res {

constexpr size_t kTrailerSize = 48;
constexpr size_t kEntrySize = 24;
constexpr uint32_t kNameFlag = 0x80000000u;
constexpr uint32_t kMaxNameLength = 256;

struct Key {
  bool isText = false;
  uint32_t id = 0;
  std::string text;  // as stored; compared ignoring ASCII case
};

struct Trailer {
  uint64_t blobOffset = 0;
  uint64_t blobSize = 0;
  uint32_t count = 0;
  uint32_t crc = 0;
};

struct Entry {
  Key type;
  Key name;
  uint16_t language = 0;
  uint64_t offset = 0;  // from the blob start
  uint32_t size = 0;
};

// Checks the 48 trailer bytes against the file size. Why is set on failure.
bool ParseTrailer(const uint8_t* tail, uint64_t fileSize, Trailer* out, std::string* why);
// Checks the directory, every name and data range, and the CRC.
bool ParseBlob(const uint8_t* blob, size_t size, const Trailer& trailer, std::vector<Entry>* out, std::string* why);

uint32_t Crc32(const uint8_t* data, size_t size);

// Key order: ids first (ascending), then texts ignoring ASCII case.
int CompareKeys(const Key& a, const Key& b);
bool KeyEquals(const Key& a, const Key& b);

struct Item {
  Key type;
  Key name;
  uint16_t language = 0;
  std::vector<uint8_t> data;
};
// Serialises items (sorted here) as a blob and its trailer; blobOffset is
// where the blob will start in the file.
void BuildBlob(std::vector<Item> items, uint64_t blobOffset, std::vector<uint8_t>* blob, uint8_t trailer[kTrailerSize]);

// Turns a caller's LPCSTR-style key into a Key: integer ids in the pointer,
// "#123" as id 123, other texts as they stand. False for an empty or over-long
// text or a non-ASCII byte.
bool KeyFromArg(const char* arg, Key* out);

}  // namespace plat::res
