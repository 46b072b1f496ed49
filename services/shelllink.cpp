// Shortcut files (see shelllink.h).
#include "services/shelllink.h"

#include "core/text.h"

#include <plat/errors.h>
#include <plat/file.h>
#include <plat/handles.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Writes and parses shell link files byte by byte. The writer collects a 76-byte header, an
// optional location block and counted texts in memory, then stores them with one write. The file
// reader loads a size-limited file and hands it to the parser, which follows the header flags in
// the same order and checks each block's bounds before using it. The flag constants and the order
// of the texts must therefore stay the same on both sides.
constexpr uint32_t kHeaderSize = 0x4C;
constexpr uint8_t kLinkClsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                    0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
// Only the parser handles this flag, to step over the list; the writer leaves it unset. The same
// goes for the relative path and Unicode flags.
constexpr uint32_t kHasTargetIdList = 0x1;
constexpr uint32_t kHasLinkInfo = 0x2;
constexpr uint32_t kHasName = 0x4;
constexpr uint32_t kHasRelativePath = 0x8;
constexpr uint32_t kHasWorkingDir = 0x10;
constexpr uint32_t kHasArguments = 0x20;
constexpr uint32_t kHasIconLocation = 0x40;
constexpr uint32_t kIsUnicode = 0x80;
constexpr uint32_t kVolumeAndLocalPath = 0x1;
constexpr uint32_t kNetworkLinkAndSuffix = 0x2;
constexpr DWORD kMaxFileSize = 1u << 20;  // far beyond any shortcut

// Writes the low byte first whatever the host's byte order; Put32 builds on this with the low half
// first.
void Put16(std::vector<uint8_t>* out, uint32_t v) {
  out->push_back(static_cast<uint8_t>(v));
  out->push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>* out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}
// A counted ANSI text of the string-data section.
void PutCounted(std::vector<uint8_t>* out, const char* text) {
  const size_t n = std::strlen(text);
  Put16(out, static_cast<uint32_t>(n));
  out->insert(out->end(), text, text + n);
}

// True when a NUL lies within the field, so later strlen calls stay inside it. A 261-byte field
// thus holds at most 260 characters.
bool Fits(const char* text, size_t field) { return std::memchr(text, 0, field) != nullptr; }

// The location block: a fixed-drive volume without a label and the local path.
void PutLinkInfo(std::vector<uint8_t>* out, const char* target) {
  const uint32_t volumeSize = 16 + 1;
  const uint32_t headerSize = 0x1C;
  const uint32_t localOffset = headerSize + volumeSize;
  const uint32_t suffixOffset = localOffset + static_cast<uint32_t>(std::strlen(target)) + 1;
  const uint32_t total = suffixOffset + 1;
  Put32(out, total);
  Put32(out, headerSize);
  Put32(out, kVolumeAndLocalPath);
  Put32(out, headerSize);  // volume id offset
  Put32(out, localOffset);
  Put32(out, 0);           // no network location
  Put32(out, suffixOffset);
  Put32(out, volumeSize);
  Put32(out, 3);           // DRIVE_FIXED
  Put32(out, 0);           // serial
  Put32(out, 0x10);        // label offset: the empty label after the fields
  out->push_back(0);
  out->insert(out->end(), target, target + std::strlen(target) + 1);
  out->push_back(0);  // empty common path suffix
}

// Bounds-aware view of bytes it does not own. U16, U32 and At do no checking, so callers must call
// Has for the range first; Text checks for itself.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  // Comparing n with the remaining size, after at is known to be in range, avoids an overflow that
  // at + n could have.
  bool Has(size_t at, size_t n) const { return at <= size_ && n <= size_ - at; }
  uint16_t U16(size_t at) const { return static_cast<uint16_t>(data_[at] | data_[at + 1] << 8); }
  uint32_t U32(size_t at) const { return static_cast<uint32_t>(U16(at)) | static_cast<uint32_t>(U16(at + 2)) << 16; }
  // A NUL-terminated ANSI text at [at, end): false when unterminated.
  bool Text(size_t at, size_t end, std::string* out) const {
    if (end > size_ || at >= end) return false;
    const void* nul = std::memchr(data_ + at, 0, end - at);
    if (nul == nullptr) return false;
    out->assign(reinterpret_cast<const char*>(data_ + at), static_cast<const uint8_t*>(nul) - (data_ + at));
    return true;
  }
  const uint8_t* At(size_t at) const { return data_ + at; }

 private:
  const uint8_t* data_;
  size_t size_;
};

// UTF-16 text to Windows-1252, '?' for characters it lacks.
std::string WideToAnsiText(const uint8_t* p, size_t count) {
  static const uint16_t kHigh[32] = {0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
                                     0x2039, 0x0152, 0, 0x017D, 0, 0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
                                     0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178};
  std::string out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const uint16_t c = static_cast<uint16_t>(p[2 * i] | p[2 * i + 1] << 8);
    char a = '?';
    // These ranges have the same codes in both sets. The remaining bytes come from the table,
    // where the index is the offset from 0x80: 0x20AC at index 0 gives 0x80.
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      a = static_cast<char>(c);
    } else {
      // The zero entries mark unused codes and cannot match, since a zero character took the
      // branch above.
      for (int k = 0; k < 32; ++k)
        if (kHigh[k] == c) a = static_cast<char>(0x80 + k);
    }
    out.push_back(a);
  }
  return out;
}

}  // namespace

BOOL WriteShellLink(const char* shortcutPath, const QORSHORTCUT* link) {
  // Checked before the file is opened, so invalid arguments leave an existing shortcut untouched.
  if (shortcutPath == nullptr || *shortcutPath == 0 || link == nullptr || !Fits(link->target, 261) ||
      !Fits(link->description, 513) || !Fits(link->iconPath, 261) || !Fits(link->workingFolder, 261) ||
      !Fits(link->arguments, 516)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The flags announce which blocks follow, so each test here must agree with the matching write
  // below. The Unicode flag stays clear because the texts are stored as single bytes.
  uint32_t flags = 0;
  if (link->target[0]) flags |= kHasLinkInfo;
  if (link->description[0]) flags |= kHasName;
  if (link->workingFolder[0]) flags |= kHasWorkingDir;
  if (link->arguments[0]) flags |= kHasArguments;
  if (link->iconPath[0]) flags |= kHasIconLocation;

  std::vector<uint8_t> out;
  Put32(&out, kHeaderSize);
  out.insert(out.end(), kLinkClsid, kLinkClsid + 16);
  Put32(&out, flags);
  Put32(&out, 0);                      // file attributes of the target
  for (int i = 0; i < 6; ++i) Put32(&out, 0);  // creation, access and write times
  Put32(&out, 0);                      // target size
  // The fixed fields must add up to 76 bytes. The parser relies on their positions: flags at 20,
  // icon index at 56, show command at 60, hot key at 64.
  Put32(&out, (flags & kHasIconLocation) ? static_cast<uint32_t>(link->iconIndex) : 0u);
  Put32(&out, link->showCommand != 0 ? static_cast<uint32_t>(link->showCommand) : 1u);
  Put16(&out, link->hotKey);
  Put16(&out, 0);
  Put32(&out, 0);
  Put32(&out, 0);
  if (flags & kHasLinkInfo) PutLinkInfo(&out, link->target);
  // The texts carry no tags, only counts, so this order is what tells them apart.
  if (flags & kHasName) PutCounted(&out, link->description);
  if (flags & kHasWorkingDir) PutCounted(&out, link->workingFolder);
  if (flags & kHasArguments) PutCounted(&out, link->arguments);
  if (flags & kHasIconLocation) PutCounted(&out, link->iconPath);
  Put32(&out, 0);  // end of the extra data

  HANDLE file = CreateFileA(shortcutPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return FALSE;
  DWORD written = 0;
  // A short write counts as failure even if the call itself succeeds.
  const BOOL ok = WriteFile(file, out.data(), static_cast<DWORD>(out.size()), &written, nullptr) &&
                  written == out.size();
  plat::LastErrorKeeper keep;
  CloseHandle(file);
  return ok;
}

BOOL ParseShellLink(const uint8_t* data, size_t size, QORSHORTCUT* link) {
  if (link == nullptr) return FALSE;
  // Cleared at once and filled only at the very end from a local copy, so a failed parse leaves
  // link all zero rather than half filled.
  std::memset(link, 0, sizeof *link);
  const Reader r(data, size);
  // The order matters: the null and length tests must pass before any header byte is read.
  if (data == nullptr || !r.Has(0, kHeaderSize) || r.U32(0) != kHeaderSize ||
      std::memcmp(r.At(4), kLinkClsid, 16) != 0) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  const uint32_t flags = r.U32(20);
  const bool unicode = (flags & kIsUnicode) != 0;
  QORSHORTCUT read{};
  read.iconIndex = static_cast<int32_t>(r.U32(56));
  read.showCommand = static_cast<int32_t>(r.U32(60));
  read.hotKey = r.U16(64);
  size_t at = kHeaderSize;
  auto bad = [] {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  };
  if (flags & kHasTargetIdList) {
    if (!r.Has(at, 2)) return bad();
    const size_t n = r.U16(at);
    if (!r.Has(at + 2, n)) return bad();
    // Skips the 2-byte count and the list itself: with n = 20 the position moves from 76 to 98.
    at += 2 + n;
  }
  if (flags & kHasLinkInfo) {
    if (!r.Has(at, 0x1C)) return bad();
    const size_t total = r.U32(at);
    const size_t headerSize = r.U32(at + 4);
    // The block must hold its own minimum header and lie inside the data. Otherwise the offsets
    // read next could point outside it.
    if (total < 0x1C || headerSize < 0x1C || headerSize > total || !r.Has(at, total)) return bad();
    const uint32_t infoFlags = r.U32(at + 8);
    // Offsets in the block are relative to at, whereas end is an absolute position that stops its
    // texts from running into the next block.
    const size_t end = at + total;
    std::string base, suffix;
    const size_t suffixOffset = r.U32(at + 24);
    // Offset 0 means no suffix. Any other offset must lead to a terminated text inside the block.
    if (suffixOffset != 0 && !r.Text(at + suffixOffset, end, &suffix)) return bad();
    if (infoFlags & kNetworkLinkAndSuffix) {
      // A network location is preferred, as the shell's own reader does.
      const size_t net = r.U32(at + 20);
      if (net < headerSize || !r.Has(at + net, 20) || net + 20 > total) return bad();
      const size_t netName = r.U32(at + net + 8);
      if (!r.Text(at + net + netName, end, &base)) return bad();
      // A share name needs a separator before the suffix: "\\srv\share" and "a.txt" give
      // "\\srv\share\a.txt". The local branch joins the two parts directly.
      if (!suffix.empty()) base += "\\";
    } else if (infoFlags & kVolumeAndLocalPath) {
      const size_t local = r.U32(at + 16);
      if (local < headerSize || !r.Text(at + local, end, &base)) return bad();
    }
    StrCopyCut(read.target, 261, base + suffix);
    // Moves on by the declared size, whichever parts were used, so the texts are found even after
    // unread fields.
    at = end;
  }
  struct Field {
    uint32_t flag;
    char* out;
    size_t capacity;
  };
  // The relative path is decoded only to get past it; its text does not reach the result.
  char relativeBuffer[261];
  // Listed in file order, which the loop depends on to assign each counted text to its field.
  const Field fields[] = {{kHasName, read.description, 513},
                          {kHasRelativePath, relativeBuffer, sizeof relativeBuffer},
                          {kHasWorkingDir, read.workingFolder, 261},
                          {kHasArguments, read.arguments, 516},
                          {kHasIconLocation, read.iconPath, 261}};
  for (const Field& f : fields) {
    if (!(flags & f.flag)) continue;
    if (!r.Has(at, 2)) return bad();
    const size_t count = r.U16(at);
    // The count is in characters: 5 characters take 10 bytes in a Unicode link, and the position
    // then advances by 12.
    const size_t bytes = count * (unicode ? 2 : 1);
    if (!r.Has(at + 2, bytes)) return bad();
    const std::string text = unicode ? WideToAnsiText(r.At(at + 2), count)
                                     : std::string(reinterpret_cast<const char*>(r.At(at + 2)), count);
    // Ends the text at an embedded NUL; without one, find gives npos and substr keeps it all.
    StrCopyCut(f.out, f.capacity, text.substr(0, text.find('\0')));
    at += 2 + bytes;
  }
  *link = read;
  // Data after the texts is not examined, so a missing or longer extra-data list does not cause
  // failure.
  SetLastError(0);
  return TRUE;
}

BOOL ReadShellLink(const char* shortcutPath, QORSHORTCUT* link) {
  if (link == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Cleared before the path is looked at, so the early failures below also leave an empty result.
  std::memset(link, 0, sizeof *link);
  if (shortcutPath == nullptr || *shortcutPath == 0) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  HANDLE file = CreateFileA(shortcutPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return FALSE;
  DWORD high = 0;
  const DWORD size = GetFileSize(file, &high);
  std::vector<uint8_t> data;
  // Bounds the allocation below to 1 MiB. An empty file passes this test and is turned down by the
  // parser's header check.
  BOOL ok = size != INVALID_FILE_SIZE && high == 0 && size <= kMaxFileSize;
  if (!ok) SetLastError(ERROR_INVALID_DATA);
  if (ok) {
    data.resize(size);
    DWORD read = 0;
    // Requires the full size, so the parser does not take unread zero bytes for file content.
    ok = ReadFile(file, data.data(), size, &read, nullptr) && read == size;
  }
  {
    plat::LastErrorKeeper keep;
    CloseHandle(file);
  }
  return ok && ParseShellLink(data.data(), data.size(), link);
}
