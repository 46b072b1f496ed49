// Loader text preparation (see loader_text.h).
#include "htmlhost/browser/loader_text.h"

#include "core/heap.h"
#include "core/textenc.h"
#include "ui/image_stream.h"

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
  const char* dot = std::strrchr(name, '.');
  if (dot == nullptr) return ext;
  for (const char* c = dot + 1; *c != '\0'; ++c) ext += (*c >= 'A' && *c <= 'Z') ? static_cast<char>(*c + 32) : *c;
  return ext;
}

bool IsScriptMarkerExtension(const std::string& ext) {
  return ext == "js" || ext == "qor" || ext == "json" || ext == "css";
}
bool IsHtmlMarkerExtension(const std::string& ext) { return ext == "htm" || ext == "html" || ext == "htc"; }

bool Contains(const char* text, DWORD length, std::string_view what) {
  return std::string_view(text, length).find(what) != std::string_view::npos;
}

// Replaces the wanted placeholders from the start of the block (the search
// goes on behind each inserted text); the block stays as it is when there
// is nothing to replace.
void ReplacePlaceholders(char** content, DWORD* size, bool name, bool fontSize) {
  char number[16];
  std::snprintf(number, sizeof number, "%d", GetDefaultFontSize());
  const std::string_view nameValue = GetDefaultFontName();
  const std::string_view sizeValue = number;
  const std::string_view namePlaceholder = kSystemFontNamePlaceholder;
  const std::string_view sizePlaceholder = kSystemFontSizePlaceholder;
  const char* const begin = *content;
  const char* const end = begin + *size;
  // The placeholder at p and its value, or null.
  auto match = [&](const char* p, size_t* length) -> const std::string_view* {
    const std::string_view rest(p, static_cast<size_t>(end - p));
    if (name && rest.starts_with(namePlaceholder)) {
      *length = namePlaceholder.size();
      return &nameValue;
    }
    if (fontSize && rest.starts_with(sizePlaceholder)) {
      *length = sizePlaceholder.size();
      return &sizeValue;
    }
    return nullptr;
  };
  // Values no longer than their placeholders are written over the text
  // itself in one pass (the writing never overtakes the reading); else a
  // pass counts the new size for a new block.
  const bool inPlace = nameValue.size() <= namePlaceholder.size() && sizeValue.size() <= sizePlaceholder.size();
  size_t newSize = *size;
  size_t found = inPlace ? 1 : 0;
  for (const char* p = begin; !inPlace && p < end;) {
    const char* percent = static_cast<const char*>(std::memchr(p, '%', static_cast<size_t>(end - p)));
    if (percent == nullptr) break;
    size_t length = 0;
    if (const std::string_view* value = match(percent, &length)) {
      newSize = newSize - length + value->size();
      ++found;
      p = percent + length;
    } else {
      p = percent + 1;
    }
  }
  if (found == 0) return;
  char* block = inPlace ? *content : static_cast<char*>(HeapAllocZero(newSize + 1));
  char* out = block;
  const char* copied = begin;
  for (const char* p = begin; p < end;) {
    const char* percent = static_cast<const char*>(std::memchr(p, '%', static_cast<size_t>(end - p)));
    if (percent == nullptr) break;
    size_t length = 0;
    const std::string_view* value = match(percent, &length);
    if (value == nullptr) {
      p = percent + 1;
      continue;
    }
    std::memmove(out, copied, static_cast<size_t>(percent - copied));
    out += percent - copied;
    std::memcpy(out, value->data(), value->size());
    out += value->size();
    copied = percent + length;
    p = copied;
  }
  if (inPlace && copied == begin) return;  // nothing replaced
  std::memmove(out, copied, static_cast<size_t>(end - copied));
  out += end - copied;
  newSize = static_cast<size_t>(out - block);
  block[newSize] = '\0';
  if (!inPlace) {
    HeapFree(GetProcessHeap(), 0, *content);
    *content = block;
  }
  *size = static_cast<DWORD>(newSize);
}

}  // namespace

BOOL IsTextContentFile(const char* name) {
  const std::string ext = ExtensionLower(name);
  return IsScriptMarkerExtension(ext) || IsHtmlMarkerExtension(ext) ? TRUE : FALSE;
}

BOOL IsSkiffDefinitionFile(const char* name) { return ExtensionLower(name) == "hdc" ? TRUE : FALSE; }

// The loader's placeholders take the UI font of the system version.
const char* GetDefaultFontName() { return GetDefaultUIFontName(); }
int GetDefaultFontSize() { return GetDefaultUIFontSize(); }

LONG PrepareLoaderText(const char* name, char** text, DWORD* length, DWORD encoding, DWORD flags) {
  if (text == nullptr || *text == nullptr || length == nullptr) return 1;
  const bool fontName = Contains(*text, *length, kSystemFontNamePlaceholder);
  const bool fontSize = Contains(*text, *length, kSystemFontSizePlaceholder);
  const std::string ext = ExtensionLower(name);
  const char* open = nullptr;
  const char* close = nullptr;
  if (IsScriptMarkerExtension(ext)) {
    open = "\r\n/**<3D1F6A52-9C0E-4a7b-8E21-5B6C7D8E9F01:RTINFO>";
    close = "**/\r\n";
  } else if (IsHtmlMarkerExtension(ext)) {
    open = "\r\n<!--<3D1F6A52-9C0E-4a7b-8E21-5B6C7D8E9F01:RTINFO>";
    close = "-->\r\n";
  }
  char marker[160] = "";
  size_t n = 0;
  if ((fontName || fontSize) && open != nullptr) {
    n = static_cast<size_t>(std::snprintf(marker, sizeof marker, "%s%c%c%s%s", open, fontName ? '1' : '0',
                                          fontSize ? '1' : '0', kRuntimeInfoClose, close));
  }
  const bool encode = (flags & 8) == 0;
  if (encode && ((encoding | 0x80000000u) & 4) == 0) {
    // The UTF-8 mark and the marker in one growth of the block.
    char* block = static_cast<char*>(HeapReAllocZero(*text, *length + n + 4));
    std::memmove(block + 3, block, *length);
    block[0] = '\xEF';
    block[1] = '\xBB';
    block[2] = '\xBF';
    std::memcpy(block + 3 + *length, marker, n);
    *length += static_cast<DWORD>(3 + n);
    block[*length] = '\0';
    *text = block;
    return 1;
  }
  if (n > 0) {
    const DWORD grown = *length + static_cast<DWORD>(n);
    char* block = static_cast<char*>(HeapReAllocZero(*text, grown + 1));
    std::memcpy(block + *length, marker, n);
    block[grown] = '\0';
    *text = block;
    *length = grown;
  }
  if (encode) EncodeLoaderText(text, length, encoding | 0x80000000u);
  return 1;
}

void EncodeLoaderText(char** text, DWORD* length, DWORD encoding) {
  if ((encoding & 4) != 0) {
    // Widen to UTF-16LE behind FF FE; the size leaves out the terminator.
    char* narrow = static_cast<char*>(HeapAllocZero(*length + 1));
    std::memcpy(narrow, *text, *length);
    LONG wideLength = 0;
    WCHAR* wide = Utf8ToWide(narrow, &wideLength);
    HeapFree(GetProcessHeap(), 0, narrow);
    const DWORD bytes = 2 + static_cast<DWORD>(wideLength) * 2;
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
  // Grown in place where the heap allows: a fresh block costs page faults.
  char* block = static_cast<char*>(HeapReAllocZero(*text, *length + 4));
  std::memmove(block + 3, block, *length);
  block[0] = '\xEF';
  block[1] = '\xBB';
  block[2] = '\xBF';
  *length += 3;
  block[*length] = '\0';
  *text = block;
}

void FillSystemFontPlaceholders(const char* name, char** content, DWORD* size) {
  constexpr DWORD kTail = 51;
  constexpr size_t kCloseLength = sizeof kRuntimeInfoClose - 1;
  if (content == nullptr || *content == nullptr || size == nullptr || *size < kTail) return;
  if (!IsTextContentFile(name)) return;
  const char* close = *content + *size - kTail;
  if (std::memcmp(close, kRuntimeInfoClose, kCloseLength) != 0) return;
  // The two marker characters follow the '>' in front of the closing tag.
  const char* p = close;
  while (p > *content && p[-1] != '>') --p;
  if (p == *content || close - p < 2) return;
  ReplacePlaceholders(content, size, p[0] != '0', p[1] != '0');
}
