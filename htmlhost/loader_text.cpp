// Loader text preparation (see loader_text.h).
#include "htmlhost/loader_text.h"

#include "core/heap.h"
#include "core/textenc.h"

#include <plat/heap.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// The extension after the last '.', lower case; empty without one.
std::string ExtensionLower(const char* name) {
  std::string ext;
  if (name == nullptr) return ext;
  // The last dot counts, so "lib.min.JS" gives "js" and "name." gives an empty text. A null name
  // is treated like one without an extension.
  const char* dot = std::strrchr(name, '.');
  if (dot == nullptr) return ext;
  // Adding 32 turns an ASCII capital into its small letter, as 'J' (74) into 'j' (106); other
  // bytes stay as they are.
  for (const char* c = dot + 1; *c != '\0'; ++c) ext += (*c >= 'A' && *c <= 'Z') ? static_cast<char>(*c + 32) : *c;
  return ext;
}

bool IsScriptMarkerExtension(const std::string& ext) {
  return ext == "js" || ext == "qor" || ext == "json" || ext == "css";
}
bool IsHtmlMarkerExtension(const std::string& ext) { return ext == "htm" || ext == "html" || ext == "htc"; }

// Searches by length, so the text may contain zero bytes and needs no terminator.
bool Contains(const char* text, DWORD length, std::string_view what) {
  return std::string_view(text, length).find(what) != std::string_view::npos;
}

// Replaces the wanted placeholders in one pass from the start of the block
// into a new block (the search goes on behind each inserted text); the
// block stays as it is when nothing is replaced.
void ReplacePlaceholders(char** content, DWORD* size, bool name, bool fontSize) {
  // Sixteen characters hold any 32-bit number with its sign and terminator.
  char number[16];
  std::snprintf(number, sizeof number, "%d", GetDefaultFontSize());
  const std::string_view nameValue = GetDefaultFontName();
  const std::string_view sizeValue = number;
  const std::string_view namePlaceholder = kSystemFontNamePlaceholder;
  const std::string_view sizePlaceholder = kSystemFontSizePlaceholder;
  const char* const begin = *content;
  const char* const end = begin + *size;
  std::string out;
  const char* copied = begin;
  for (const char* p = begin; p < end;) {
    const char* percent = static_cast<const char*>(std::memchr(p, '%', static_cast<size_t>(end - p)));
    if (percent == nullptr) break;
    const std::string_view rest(percent, static_cast<size_t>(end - percent));
    const std::string_view* value = nullptr;
    size_t length = 0;
    if (name && rest.starts_with(namePlaceholder)) {
      value = &nameValue;
      length = namePlaceholder.size();
    } else if (fontSize && rest.starts_with(sizePlaceholder)) {
      value = &sizeValue;
      length = sizePlaceholder.size();
    }
    if (value == nullptr) {
      // Another use of '%' stays in the text. Only the search position moves; "copied" stays
      // behind, so the skipped stretch is appended with the next replacement or at the end.
      p = percent + 1;
      continue;
    }
    if (out.empty()) out.reserve(*size + 64);
    out.append(copied, percent);
    out.append(*value);
    copied = percent + length;
    p = copied;
  }
  // No replacement has moved "copied", so the caller keeps its block and size.
  if (copied == begin) return;
  out.append(copied, end);
  // The extra zero byte ends the text but is not counted in *size.
  char* block = static_cast<char*>(HeapAllocZero(out.size() + 1));
  std::memcpy(block, out.data(), out.size());
  // The old block is freed here, so the caller must pass a process heap block and keep no other
  // pointer into it.
  HeapFree(GetProcessHeap(), 0, *content);
  *content = block;
  *size = static_cast<DWORD>(out.size());
}

}  // namespace

BOOL IsTextContentFile(const char* name) {
  const std::string ext = ExtensionLower(name);
  // Exactly the kinds that PrepareLoaderText can mark, so FillSystemFontPlaceholders looks for a
  // marker in no others.
  return IsScriptMarkerExtension(ext) || IsHtmlMarkerExtension(ext) ? TRUE : FALSE;
}

BOOL IsSkiffDefinitionFile(const char* name) { return ExtensionLower(name) == "hdc" ? TRUE : FALSE; }

const char* GetDefaultFontName() { return "Segoe UI"; }
int GetDefaultFontSize() { return 12; }

// Notes at the end of the text which font placeholders it contains, then encodes it.
// FillSystemFontPlaceholders later reads the note and replaces only what is needed. The result is
// 1 on each path, also for null input.
LONG PrepareLoaderText(const char* name, char** text, DWORD* length, DWORD encoding, DWORD flags) {
  if (text == nullptr || *text == nullptr || length == nullptr) return 1;
  const bool fontName = Contains(*text, *length, kSystemFontNamePlaceholder);
  const bool fontSize = Contains(*text, *length, kSystemFontSizePlaceholder);
  const std::string ext = ExtensionLower(name);
  const char* open = nullptr;
  const char* close = nullptr;
  if (IsScriptMarkerExtension(ext)) {
    open = "\r\n/**<3D1F6A52-9C0E-4a7b-8E21-5B6C7D8E9F01:RTINFO>";
    // Both closings are five bytes long, which lets FillSystemFontPlaceholders find the closing
    // tag at one fixed distance from the end.
    close = "**/\r\n";
  } else if (IsHtmlMarkerExtension(ext)) {
    open = "\r\n<!--<3D1F6A52-9C0E-4a7b-8E21-5B6C7D8E9F01:RTINFO>";
    close = "-->\r\n";
  }
  // Text without placeholders, or of a kind without a known comment form, gets no marker.
  if ((fontName || fontSize) && open != nullptr) {
    char marker[160];
    // The two digits stand for name and size: a text with only the font name placeholder gets
    // "10".
    const int n = std::snprintf(marker, sizeof marker, "%s%c%c%s%s", open, fontName ? '1' : '0',
                                fontSize ? '1' : '0', kRuntimeInfoClose, close);
    const DWORD grown = *length + static_cast<DWORD>(n);
    // Room for one more byte than the new length, for the terminator. The block may move, so *text
    // is set again below.
    char* block = static_cast<char*>(HeapReAllocZero(*text, grown + 1));
    std::memcpy(block + *length, marker, static_cast<size_t>(n));
    block[grown] = '\0';
    *text = block;
    *length = grown;
  }
  // Flag 8 leaves the text without encoding or byte order mark. The marker must already be in
  // place here, so that it is encoded with the rest.
  if ((flags & 8) == 0) EncodeLoaderText(text, length, encoding | 0x80000000u);
  return 1;
}

// Replaces *text with a block that starts with a byte order mark: UTF-16LE when bit 4 is set,
// otherwise UTF-8. "AB" becomes FF FE 41 00 42 00 with length 6, or EF BB BF 41 42 with length 5.
void EncodeLoaderText(char** text, DWORD* length, DWORD encoding) {
  if ((encoding & 4) != 0) {
    // Widen to UTF-16LE behind FF FE; the size leaves out the terminator.
    char* narrow = static_cast<char*>(HeapAllocZero(*length + 1));
    // Works on a copy with a zero byte behind it, since the input is described by its length
    // alone.
    std::memcpy(narrow, *text, *length);
    LONG wideLength = 0;
    WCHAR* wide = Utf8ToWide(narrow, &wideLength);
    HeapFree(GetProcessHeap(), 0, narrow);
    const DWORD bytes = 2 + static_cast<DWORD>(wideLength) * 2;
    // The two extra zeroed bytes form the wide terminator.
    char* block = static_cast<char*>(HeapAllocZero(bytes + 2));
    block[0] = '\xFF';
    block[1] = '\xFE';
    if (wide != nullptr) {
      std::memcpy(block + 2, wide, static_cast<size_t>(wideLength) * 2);
      HeapFree(GetProcessHeap(), 0, wide);
    }
    HeapFree(GetProcessHeap(), 0, *text);
    *text = block;
    *length = bytes;
    return;
  }
  // Three bytes for the mark and one for the terminator.
  char* block = static_cast<char*>(HeapReAllocZero(*text, *length + 4));
  // Source and target overlap, so memcpy would not do here.
  std::memmove(block + 3, block, *length);
  block[0] = '\xEF';
  block[1] = '\xBB';
  block[2] = '\xBF';
  *length += 3;
  block[*length] = '\0';
  *text = block;
}

void FillSystemFontPlaceholders(const char* name, char** content, DWORD* size) {
  // Distance from the end of the content to the first byte of the closing tag, including the five
  // bytes that end the comment.
  constexpr DWORD kTail = 51;
  constexpr size_t kCloseLength = sizeof kRuntimeInfoClose - 1;
  // Shorter content cannot hold the marker, and the pointer below would fall in front of the
  // block.
  if (content == nullptr || *content == nullptr || size == nullptr || *size < kTail) return;
  if (!IsTextContentFile(name)) return;
  const char* close = *content + *size - kTail;
  // Without the tag at exactly this place nothing was marked, and the content stays as it is.
  if (std::memcmp(close, kRuntimeInfoClose, kCloseLength) != 0) return;
  // The two marker characters follow the '>' in front of the closing tag.
  const char* p = close;
  while (p > *content && p[-1] != '>') --p;
  // Either no '>' was found or fewer than two characters stand between it and the tag, so there
  // are no digits to read.
  if (p == *content || close - p < 2) return;
  // Any character but '0' asks for the replacement: "10" fills in the font name and leaves size
  // placeholders alone.
  ReplacePlaceholders(content, size, p[0] != '0', p[1] != '0');
}
