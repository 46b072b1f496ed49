// Conversions between ANSI, UTF-16 and UTF-8, byte-order marks, accent
// folding and C escapes.
#include "core/textenc.h"

#include "core/heap.h"
#include "core/text.h"

#include <plat/codepage.h>
#include <plat/heap.h>

#include <climits>
#include <cstring>
#include <limits>
#include <string>

namespace {

// Longest input the int-sized conversion calls take safely.
constexpr size_t kMaxUnits = INT_MAX / 4;

// Counts 16-bit units up to the terminator, so a surrogate pair counts as two. The conversion
// calls expect this number, which is not a count of visible characters.
size_t WideLen(const WCHAR* w) {
  size_t n = 0;
  while (w[n]) ++n;
  return n;
}

// n bytes of code page cp into a new heap wide text with spare characters.
WCHAR* BytesToWide(UINT cp, const char* src, size_t n, size_t spare, size_t* outLen) {
  // The cap keeps the casts to int below from overflowing. On this path *outLen is not written, so
  // callers start theirs at 0.
  if (n > kMaxUnits) return nullptr;
  // The first call has no output buffer and only measures; the second fills a block of that size.
  // An empty input skips both, because the API treats a length of 0 as an error, and still yields
  // an allocated empty text.
  int need = n ? MultiByteToWideChar(cp, 0, src, static_cast<int>(n), nullptr, 0) : 0;
  if (need < 0) need = 0;
  WCHAR* w = HeapAllocWide(static_cast<size_t>(need) + spare);
  if (need) MultiByteToWideChar(cp, 0, src, static_cast<int>(n), w, need);
  if (outLen) *outLen = static_cast<size_t>(need);
  return w;
}

// n UTF-16 units into a new heap text of code page cp with spare bytes.
char* WideToBytes(UINT cp, const WCHAR* src, size_t n, size_t spare, size_t* outLen) {
  if (n > kMaxUnits) return nullptr;
  int need = n ? WideCharToMultiByte(cp, 0, src, static_cast<int>(n), nullptr, 0, nullptr, nullptr) : 0;
  if (need < 0) need = 0;
  // With an explicit input length the API writes no terminator; the extra zeroed byte supplies it.
  // For example, U+00E9 to UTF-8 needs 2 bytes, so with no spare the block has 3.
  auto* s = static_cast<char*>(HeapAllocZero(static_cast<size_t>(need) + spare + 1));
  if (need) WideCharToMultiByte(cp, 0, src, static_cast<int>(n), s, need, nullptr, nullptr);
  if (outLen) *outLen = static_cast<size_t>(need);
  return s;
}

void SetLen(LONG* out, size_t n) {
  // LONG is 32-bit here, so the C LONG_MAX (64-bit) would not bound it.
  constexpr LONG kMax = std::numeric_limits<LONG>::max();
  // Lengths beyond the range of LONG saturate instead of wrapping to a negative number.
  if (out) *out = n > static_cast<size_t>(kMax) ? kMax : static_cast<LONG>(n);
}

// UTF-16 units read from bytes in the given byte order (an odd last byte is dropped).
std::u16string UnitsFromBytes(const BYTE* b, size_t n, bool bigEndian) {
  // Units are assembled byte by byte, so the source needs no alignment. Big-endian bytes 00 41 are
  // swapped to lo = 41 and hi = 00, giving 0x0041.
  std::u16string w(n / 2, u'\0');
  for (size_t i = 0; i < w.size(); ++i) {
    BYTE lo = b[2 * i], hi = b[2 * i + 1];
    if (bigEndian) std::swap(lo, hi);
    w[i] = static_cast<char16_t>(lo | (hi << 8));
  }
  return w;
}

// Takes ownership of block and frees the old one, so any pointer into the old bytes is dead
// afterwards. Callers must have finished reading their source. The length excludes the terminator.
void Replace(BYTE** buffer, DWORD* size, void* block, size_t length) {
  HeapFree(GetProcessHeap(), 0, *buffer);
  *buffer = static_cast<BYTE*>(block);
  *size = static_cast<DWORD>(length);
}

// Replaces the block with the wide text converted to code page cp.
bool ReplaceWithBytes(BYTE** buffer, DWORD* size, const std::u16string& w, UINT cp) {
  size_t len = 0;
  char* out = WideToBytes(cp, w.data(), w.size(), 0, &len);
  // On failure the caller still owns the old block, and *size is unchanged.
  if (!out) return false;
  Replace(buffer, size, out, len);
  return true;
}

// *size becomes the byte count, or the character count with inCharacters.
bool ReplaceWithWide(BYTE** buffer, DWORD* size, const std::u16string& w, bool inCharacters = false) {
  if (w.size() > kMaxUnits) return false;
  WCHAR* out = HeapAllocWide(w.size());
  std::memcpy(out, w.data(), w.size() * sizeof(WCHAR));
  Replace(buffer, size, out, inCharacters ? w.size() : w.size() * sizeof(WCHAR));
  return true;
}

// Returns an independent copy, so the source block may be freed by Replace while the units are
// still in use.
std::u16string BytesToUnits(UINT cp, const BYTE* b, size_t n) {
  size_t len = 0;
  WCHAR* w = BytesToWide(cp, reinterpret_cast<const char*>(b), n, 0, &len);
  if (!w) return std::u16string();
  std::u16string s(w, len);
  HeapFree(GetProcessHeap(), 0, w);
  return s;
}

// Tests the length before each byte, so it also works on blocks that are shorter than a mark or
// lack a terminator, unlike DetectBOM.
DWORD DetectMark(const BYTE* b, size_t n) {
  if (n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) return kBomUtf8;
  if (n >= 2 && b[0] == 0xFE && b[1] == 0xFF) return kBomUtf16BE;
  if (n >= 2 && b[0] == 0xFF && b[1] == 0xFE) return kBomUtf16LE;
  return kBomNone;
}

bool LooksUtf16(const BYTE* b, size_t n) {
  // This variable goes both ways: it selects the tests to run and receives their results, so it
  // must be set afresh for each call.
  int tests = IS_TEXT_UNICODE_STATISTICS | IS_TEXT_UNICODE_SIGNATURE;
  return n <= static_cast<size_t>(INT_MAX) && IsTextUnicode(b, static_cast<int>(n), &tests);
}

// The text after a mark of k bytes, or the whole when there is none.
enum class Target { Utf8, Ansi, Wide };

// Decides in a fixed order: a byte-order mark first, then the UTF-16 guess, then ANSI. A marked
// text returns its code with kBomFound, a guessed one the bare kBomUtf16LE. Zero covers ANSI as
// well as empty input and failed conversions of marked or guessed text, so it does not prove that
// the block was left alone.
DWORD Convert(BYTE** buffer, DWORD* size, Target target) {
  if (!buffer || !*buffer || !size || *size == 0) return 0;
  const BYTE* b = *buffer;
  size_t n = *size;
  UINT outCp = target == Target::Ansi ? CP_ACP : CP_UTF8;
  switch (DetectMark(b, n)) {
    case kBomUtf8:
      if (target == Target::Utf8) {
        // The ranges overlap, hence memmove. The three bytes gained leave room for the terminator:
        // EF BB BF 68 69 with size 5 becomes 68 69 with size 2 and a zero at index 2. The block
        // keeps its address.
        std::memmove(*buffer, b + 3, n - 3);
        *size -= 3;
        (*buffer)[*size] = 0;
        return kBomFound | kBomUtf8;
      }
      if (target == Target::Ansi) {
        // Goes through UTF-16, since the API converts only between UTF-16 and a code page.
        std::u16string w = BytesToUnits(CP_UTF8, b + 3, n - 3);
        return ReplaceWithBytes(buffer, size, w, CP_ACP) ? (kBomFound | kBomUtf8) : 0;
      }
      // The only call that asks for a character count: a five-character text sets *size to 5,
      // where the other wide results would set 10.
      return ReplaceWithWide(buffer, size, BytesToUnits(CP_UTF8, b + 3, n - 3), true) ? (kBomFound | kBomUtf8) : 0;
    case kBomUtf16BE: {
      // The mark is skipped before pairing bytes, so it never reaches the output. The units are
      // copied out before the replacement frees the block that b points into.
      std::u16string w = UnitsFromBytes(b + 2, n - 2, true);
      bool ok = target == Target::Wide ? ReplaceWithWide(buffer, size, w) : ReplaceWithBytes(buffer, size, w, outCp);
      return ok ? (kBomFound | kBomUtf16BE) : 0;
    }
    case kBomUtf16LE: {
      std::u16string w = UnitsFromBytes(b + 2, n - 2, false);
      bool ok = target == Target::Wide ? ReplaceWithWide(buffer, size, w) : ReplaceWithBytes(buffer, size, w, outCp);
      return ok ? (kBomFound | kBomUtf16LE) : 0;
    }
    default:
      break;
  }
  if (LooksUtf16(b, n)) {
    // *size stays in bytes here, and the missing kBomFound tells the caller that the encoding was
    // guessed.
    if (target == Target::Wide) return kBomUtf16LE;  // already UTF-16: unchanged
    return ReplaceWithBytes(buffer, size, UnitsFromBytes(b, n, false), outCp) ? kBomUtf16LE : 0;
  }
  if (target == Target::Utf8) {
    // A text without NUL bytes converts as one ANSI text; one with them
    // keeps every byte (a text call would stop at the first NUL).
    if (std::memchr(b, 0, n) == nullptr) {
      // AnsiToUtf8 reads up to a terminator, which the block need not have; the string copy adds
      // one.
      const std::string text(reinterpret_cast<const char*>(b), n);
      LONG length = 0;
      if (char* utf8 = AnsiToUtf8(text.c_str(), &length, 0)) Replace(buffer, size, utf8, static_cast<size_t>(length));
    } else {
      // The explicit length carries the zeros through: 41 00 42 stays three bytes in UTF-8.
      ReplaceWithBytes(buffer, size, BytesToUnits(CP_ACP, b, n), CP_UTF8);
    }
  }
  else if (target == Target::Wide) ReplaceWithWide(buffer, size, BytesToUnits(CP_ACP, b, n));
  // The ANSI target arrives here with its block untouched, as unmarked bytes already count as
  // ANSI.
  return kBomNone;
}

}  // namespace

WCHAR* AnsiToWide(const char* text, size_t spare) {
  if (!text) return nullptr;
  return BytesToWide(CP_ACP, text, std::strlen(text), spare, nullptr);
}

// The length reported leaves out the spare bytes. If the text is too long to convert, the result
// is null and *length becomes 0.
char* WideToAnsiLen(const WCHAR* wide, LONG* length, size_t spare) {
  if (!wide) return nullptr;
  size_t len = 0;
  char* s = WideToBytes(CP_ACP, wide, WideLen(wide), spare, &len);
  SetLen(length, len);
  return s;
}

char* WideToAnsi(const WCHAR* wide, size_t spare) { return WideToAnsiLen(wide, nullptr, spare); }

char* WideToAnsiBuffer(size_t size, const WCHAR* wide, char* buffer) {
  if (!buffer || size == 0) return buffer;
  std::memset(buffer, 0, size);
  if (!wide || !*wide) return buffer;
  size_t len = 0;
  char* s = WideToBytes(CP_ACP, wide, WideLen(wide), 0, &len);
  if (!s) return buffer;
  // The buffer was zeroed, so leaving its last byte alone terminates the text. With size 4, a
  // 3-byte text fits whole and a 4-byte one is cut to 3.
  std::memcpy(buffer, s, len < size ? len : size - 1);
  HeapFree(GetProcessHeap(), 0, s);
  return buffer;
}

WCHAR* Utf8ToWide(const char* text, LONG* length) {
  if (!text) return nullptr;
  size_t len = 0;
  WCHAR* w = BytesToWide(CP_UTF8, text, std::strlen(text), 0, &len);
  SetLen(length, len);
  return w;
}

char* WideToUtf8(const WCHAR* wide, LONG* length, size_t spare) {
  if (!wide) return nullptr;
  size_t len = 0;
  char* s = WideToBytes(CP_UTF8, wide, WideLen(wide), spare, &len);
  SetLen(length, len);
  return s;
}

// Converts by way of a temporary wide text, which is freed here; the caller owns only the returned
// text.
char* Utf8ToAnsi(const char* text, LONG* length) {
  if (!text) return nullptr;
  WCHAR* w = Utf8ToWide(text, nullptr);
  if (!w) return nullptr;
  char* s = WideToAnsiLen(w, length, 0);
  HeapFree(GetProcessHeap(), 0, w);
  return s;
}

char* AnsiToUtf8(const char* text, LONG* length, size_t spare) {
  if (!text) return nullptr;
  WCHAR* w = AnsiToWide(text, 0);
  if (!w) return nullptr;
  char* s = WideToUtf8(w, length, spare);
  HeapFree(GetProcessHeap(), 0, w);
  return s;
}

WCHAR* AnsiToWideCoTask(const char* text) {
  if (!text) return nullptr;
  size_t n = std::strlen(text);
  if (n > kMaxUnits) return nullptr;
  // No measuring call is needed, as each ANSI byte gives at most one unit. For "abc" the block has
  // 14 bytes, or 7 units: three are written and the zeroed rest terminates the text.
  size_t bytes = n * 4 + 2;
  auto* w = static_cast<WCHAR*>(CoTaskMemAlloc(bytes));
  if (!w) return nullptr;
  std::memset(w, 0, bytes);
  if (n) MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(n), w, static_cast<int>(n));
  return w;
}

DWORD DetectBOM(const BYTE* text) {
  if (!text) return kBomNone;
  // Each comparison stops at the first mismatch, so on a text shorter than a mark the terminator
  // ends the test before anything past it is read.
  if (text[0] == 0xEF && text[1] == 0xBB && text[2] == 0xBF) return kBomUtf8;
  if (text[0] == 0xFE && text[1] == 0xFF) return kBomUtf16BE;
  if (text[0] == 0xFF && text[1] == 0xFE) return kBomUtf16LE;
  return kBomNone;
}

DWORD TextToUtf8(BYTE** buffer, DWORD* size) { return Convert(buffer, size, Target::Utf8); }

BOOL IsUtf8Text(const BYTE* p, DWORD size) {
  if (!p) return FALSE;
  if (size == 0) return TRUE;
  // A zero byte is valid UTF-8 but is refused here, which keeps UTF-16 such as 41 00 from passing
  // as UTF-8.
  if (size > static_cast<DWORD>(INT_MAX) || std::memchr(p, 0, size) != nullptr) return FALSE;
  // The strict decoder refuses overlong forms, surrogates and code points
  // beyond U+10FFFF.
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, reinterpret_cast<const char*>(p), static_cast<int>(size),
                             nullptr, 0) > 0
             ? TRUE
             : FALSE;
}

DWORD FileTextToUtf8(BYTE** buffer, DWORD* size) {
  if (!buffer || !*buffer || !size) return 0;
  // The mark has to be ruled out separately: EF BB BF is itself well-formed UTF-8, so a marked
  // text would otherwise return here with its mark still in place. Plain ASCII and empty blocks
  // also stop here.
  if (DetectMark(*buffer, *size) == kBomNone && IsUtf8Text(*buffer, *size)) return 0;
  return TextToUtf8(buffer, size);
}
DWORD TextToAnsi(BYTE** buffer, DWORD* size) { return Convert(buffer, size, Target::Ansi); }
DWORD ConvertTextBufferToUnicode(BYTE** buffer, DWORD* size) { return Convert(buffer, size, Target::Wide); }

DWORD ConvertTextEncoding(DWORD* size, BYTE** buffer, DWORD flags) {
  // The lowest flag wins: 3 converts to ANSI and 6 to UTF-8, while 12 does nothing.
  if (flags & 1) return TextToAnsi(buffer, size);
  if (flags & 2) return TextToUtf8(buffer, size);
  if ((flags & 4) && !(flags & 8)) return ConvertTextBufferToUnicode(buffer, size);
  return 0;
}

// Works on single-byte text and swaps one byte for one, so the length never changes. UTF-8 input
// would have its multi-byte sequences damaged.
char* FoldAccents(char* text) {
  if (!text) return text;
  static const struct {
    const char* from;
    char to;
  } kFolds[] = {
      {"\xC0\xC1\xC2\xC3\xC4\xC5", 'A'}, {"\xE0\xE1\xE2\xE3\xE4\xE5", 'a'}, {"\xD2\xD3\xD4\xD5\xD6\xD8", 'O'},
      {"\xF2\xF3\xF4\xF5\xF6\xF8", 'o'}, {"\xC8\xC9\xCA\xCB", 'E'},         {"\xE8\xE9\xEA\xEB\xF0", 'e'},
      {"\xC7", 'C'},                     {"\xE7", 'c'},                     {"\xD0", 'D'},
      {"\xCC\xCD\xCE\xCF", 'I'},         {"\xEC\xED\xEE\xEF", 'i'},         {"\xD9\xDA\xDB\xDC", 'U'},
      {"\xF9\xFA\xFB\xFC", 'u'},         {"\xD1", 'N'},                     {"\xF1", 'n'},
      {"\xFF\xFD", 'y'},
  };
  for (char* p = text; *p; ++p) {
    // Every byte in the table is 0xC0 or above, so this skips the search for plain text. The cast
    // matters where char is signed, as accented letters would compare as negative.
    if (static_cast<unsigned char>(*p) < 0xC0) continue;
    for (const auto& f : kFolds) {
      if (std::strchr(f.from, *p)) {
        *p = f.to;
        break;
      }
    }
  }
  return text;
}

// An empty buffer passes. So do control and zero bytes, since only bytes from 0x80 up are looked
// up.
BOOL IsPlainTextBuffer(DWORD length, const BYTE* bytes) {
  if (!bytes) return FALSE;
  static const BYTE kAllowed[] = {0xA9, 0xAE, 0xC1, 0xC3, 0xC9, 0xCA, 0xCD, 0xD3, 0xD4, 0xDA, 0xE0,
                                  0xE1, 0xE2, 0xE3, 0xE7, 0xE9, 0xEA, 0xED, 0xF3, 0xF4, 0xF5, 0xFA};
  for (DWORD i = 0; i < length; ++i) {
    if (bytes[i] < 0x80) continue;
    if (!std::memchr(kAllowed, bytes[i], sizeof kAllowed)) return FALSE;
  }
  return TRUE;
}

int StrEscapeC(char* text, BOOL count) {
  if (!text) return 0;
  // Entries pair by index with kReplace, and the backslash must stay first. If it came after the
  // tab, the backslash of a fresh \t would itself be doubled.
  static const char kFind[] = {'\\', '\r', '\n', '\t', '"', '\''};
  static const char* const kReplace[] = {"\\\\", "\\r", "\\n", "\\t", "\\\"", "\\'"};
  if (count) {
    int total = 0;
    // Each occurrence grows the text by one character, so the total is the extra room needed
    // before the escaping call. A text with one quote and one line feed gives 2.
    for (char c : kFind) total += StrCountChar(text, c, TRUE);
    return total;
  }
  for (size_t i = 0; i < sizeof kFind; ++i) {
    const char find[2] = {kFind[i], '\0'};
    StrReplaceAll(text, find, kReplace[i], TRUE);
  }
  return 0;
}
