// Dialog and tip texts (see dialog_texts.h).
#include "script/dialog_texts.h"

#include <cctype>
#include <cstring>

// Option bits above the low three are ignored, and the base set stays on. Options 3 gives 0x881808
// | 0x200 | 0x100000 = 0x981A08.
DWORD QOROpenDialogFlags(LONG options) {
  DWORD flags = kQOROpenDialogFlags;
  if (options & 1) flags |= 0x200;
  if (options & 2) flags |= 0x100000;
  if (options & 4) flags |= 0x4;
  return flags;
}

UINT QORFolderDialogFlags(LONG options) {
  UINT flags = 0x51;
  if (options & 1) flags |= 0x4000;
  if (options & 2) flags |= 0x80;
  if (options & 4) flags |= 0x8;
  return flags;
}

std::string QORDialogFilterList(const std::string& script) {
  // Entries end with ";" (the last one too), the colon ends a description,
  // the patterns within an entry are joined with ";" as the dialog expects.
  std::string list;
  // Two characters more than the input: the semicolon added to end the last entry and the NUL that
  // closes the list.
  list.reserve(script.size() + 2);
  for (char c : script + ";") {
    if (c == ',') list += ';';
    else if (c == ';' || c == ':') list += '\0';
    else list += c;
  }
  list += '\0';
  return list;
}

namespace {

// The length of the NUL-ended text at buffer, read no further than size.
size_t BoundedLength(const char* buffer, size_t size) {
  // With no NUL in range the length is size itself, so a full, unterminated buffer is still read
  // within its bounds.
  const void* end = std::memchr(buffer, 0, size);
  return end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - buffer) : size;
}

}  // namespace

std::string QORFileChoiceText(const char* buffer, size_t size, WORD extensionOffset) {
  if (buffer == nullptr || size == 0) return "";
  const size_t first = BoundedLength(buffer, size);
  const std::string folder(buffer, first);
  // One file: the buffer holds its path and no list follows it.
  const bool listFollows = first + 1 < size && buffer[first + 1] != 0;
  if (extensionOffset != 0 || !listFollows) return folder.empty() ? "" : "\"" + folder + "\"";
  const bool backslashes = folder.find('\\') != std::string::npos && folder.find('/') == std::string::npos;
  const bool ends = !folder.empty() && (folder.back() == '/' || folder.back() == '\\');
  // A folder such as "C:\" already ends in a separator and must not get a second one. Otherwise
  // the separator follows the folder's own style, and "/" is used when it has neither kind or
  // both.
  const std::string joined = ends ? folder : folder + (backslashes ? '\\' : '/');
  std::string text;
  // Each step passes one name and its NUL; an empty name ends the list. With the folder "C:\d"
  // first is 4, so the names start at 5, and after "a.txt" the next one starts at 11.
  for (size_t at = first + 1; at < size && buffer[at] != 0;) {
    const size_t length = BoundedLength(buffer + at, size - at);
    if (!text.empty()) text += ',';
    text += '"';
    text += joined;
    text.append(buffer + at, length);
    text += '"';
    at += length + 1;
  }
  return text;
}

namespace {

std::string Trimmed(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

// Only word is lowered, so name must be given in lower case. The cast keeps bytes above 127 from
// reaching tolower as negative values.
bool SameWord(const std::string& word, const char* name) {
  if (word.size() != std::strlen(name)) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(word[i])) != name[i]) return false;
  }
  return true;
}

}  // namespace

void QORTipHeading(const std::string& text, int* icon, std::string* title) {
  *icon = 0;
  *title = text;
  // A comma between double quotes belongs to the title, so the scan flips this at each quote and
  // stops at the first comma outside them.
  bool quoted = false;
  size_t comma = std::string::npos;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') quoted = !quoted;
    else if (text[i] == ',' && !quoted) {
      comma = i;
      break;
    }
  }
  if (comma == std::string::npos) return;
  // For "Warning, Disk full" the word is "Warning", which gives icon 2 and the title "Disk full".
  // An unknown word leaves the defaults set at the top: icon 0 and the whole text, untrimmed.
  const std::string word = Trimmed(text.substr(0, comma));
  static const char* const kIcons[] = {"info", "warning", "error"};
  for (int i = 0; i < 3; ++i) {
    if (SameWord(word, kIcons[i])) {
      *icon = i + 1;
      *title = Trimmed(text.substr(comma + 1));
      return;
    }
  }
}
