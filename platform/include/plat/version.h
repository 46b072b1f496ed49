// Version information blocks (RT_VERSION 1), read and written with explicit
// little-endian serialisers.
#pragma once
#include <plat/errors.h>
#include <plat/types.h>

#include <cstdint>
#include <string>
#include <vector>

#define VS_FFI_SIGNATURE 0xFEEF04BDu
#define VS_FFI_STRUCVERSION 0x00010000u

struct VS_FIXEDFILEINFO {
  DWORD dwSignature;
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;
  DWORD dwFileVersionLS;
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
};

// The size of RT_VERSION 1 of the file (0 with 1812/1813 when absent); handle
// is set to 0 when given.
DWORD GetFileVersionInfoSizeA(LPCSTR path, LPDWORD handle);
// Copies at most len bytes of the block.
BOOL GetFileVersionInfoA(LPCSTR path, DWORD handle, DWORD len, LPVOID data);
// "\\" (the fixed info) and "\\VarFileInfo\\Translation"; other queries fail
// with 1813. The result points into block.
BOOL VerQueryValueA(LPCVOID block, LPCSTR subBlock, LPVOID* value, UINT* len);

namespace plat::ver {
// One node of a version block: key, type (0 binary, 1 text), value bytes
// (for text: UTF-16LE with its NUL and any spare space), children.
struct Node {
  std::u16string key;
  uint16_t type = 0;
  std::vector<uint8_t> value;
  std::vector<Node> children;
};

// Parses a whole block; false when any length or key is out of range.
bool ParseBlock(const uint8_t* data, size_t size, Node* root);
// Serialises a tree (lengths and padding recomputed).
std::vector<uint8_t> BuildBlock(const Node& root);

// Fixed info of the root (false when missing or without the signature).
bool GetFixed(const Node& root, VS_FIXEDFILEINFO* fixed);
void SetFixed(Node* root, const VS_FIXEDFILEINFO& fixed);

// A text value: UTF-16 text, its NUL, then spare NULs.
std::vector<uint8_t> TextValue(const std::u16string& text, size_t spare);
// UTF-8 to UTF-16 (invalid bytes become U+FFFD).
std::u16string Utf8ToUtf16(const std::string& text);
// The text of a text value (up to its first NUL).
std::u16string ValueText(const Node& node);

struct StringEntry {
  std::string key;    // ASCII
  std::string value;  // UTF-8
};
// A whole block: fixed info, one string table (key e.g. "040904B0") and its
// translation; each value gets spare characters for rewriting in place.
std::vector<uint8_t> MakeBlock(const VS_FIXEDFILEINFO& fixed, const std::string& tableKey,
                               const std::vector<StringEntry>& strings, size_t spare);
}  // namespace plat::ver
