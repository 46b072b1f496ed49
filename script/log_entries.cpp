// Parseable log entries (see log_entries.h).
#include "script/log_entries.h"

#include "core/textenc.h"
#include "package/vfsfile.h"
#include "script/return_data.h"

#include <plat/heap.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// The marker is three characters, since the backslash is escaped in the literal. Reading advances
// by the size of each marker, so the two may differ in length.
constexpr std::string_view kOpen = "<<\\";
constexpr std::string_view kClose = "/>>";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Position of the first c at or after pos outside double quotes, or npos.
size_t FindOutsideQuotes(std::string_view text, size_t pos, char c) {
  // The scan assumes that pos lies outside quotes, so callers must not start it inside a quoted
  // value. For a="x,y",b a search for the comma from position 2 skips the one at 4 and answers 7.
  // An unclosed quote hides the rest of the text and gives npos.
  bool quoted = false;
  for (size_t i = pos; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '"' && (i == 0 || text[i - 1] != '\\')) {
      quoted = !quoted;
      continue;
    }
    if (!quoted && ch == c) return i;
  }
  return std::string_view::npos;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Copies at most kLogAttributeMax characters.
std::string Bounded(std::string_view s) { return std::string(s.substr(0, kLogAttributeMax)); }

void AddAttribute(CQORDispatchEx* object, const std::string& name, const std::string& value) {
  if (name == "ResultCode") {
    // Base 16 needs no 0x prefix: "80070005" becomes 0x80070005. Text that does not begin with a
    // hexadecimal number is stored as 0.
    QORReturnAddUInt(object, u"ResultCode", static_cast<ULONG>(std::strtoul(value.c_str(), nullptr, 16)));
    return;
  }
  if (name == "HRCounter") {
    // Everything before the first digit is skipped, a minus sign included, so "HR 12" gives 12.
    // With no digit at all the conversion sees an empty string and stores 0.
    size_t i = 0;
    while (i < value.size() && (value[i] < '0' || value[i] > '9')) ++i;
    QORReturnAddInt(object, u"HRCounter", static_cast<LONG>(std::strtol(value.c_str() + i, nullptr, 10)));
    return;
  }
  // The wide copy of the name belongs to this function and is freed below; an attribute whose name
  // cannot be converted, or is empty, is dropped.
  WCHAR* wide = AnsiToWide(name.c_str(), 0);
  if (wide == nullptr) return;
  if (wide[0] != 0) QORReturnAddString(object, wide, value.c_str());
  HeapFree(GetProcessHeap(), 0, wide);
}

// One entry (the characters between the markers); false when it has no line end.
bool ParseEntry(std::string_view raw, HWND owner, CQORDispatchEx** made) {
  *made = nullptr;
  // Must come first: the size() - 1 below would wrap around on an empty entry.
  if (raw.empty()) return false;
  // Line ends inside the entry (its last character becomes the final line end).
  if (raw.substr(0, raw.size() - 1).find_first_of("\r\n") == std::string_view::npos) return false;
  std::string entry(raw);
  entry.back() = '\n';
  std::string normal;
  normal.reserve(entry.size());
  for (size_t i = 0; i < entry.size(); ++i) {
    // Only the carriage return of a CR LF pair is dropped, so the line splitting below can look
    // for a bare line feed. A lone carriage return stays in the text.
    if (entry[i] == '\r' && i + 1 < entry.size() && entry[i + 1] == '\n') continue;
    normal += entry[i];
  }
  const size_t headerEnd = normal.find('\n');
  const size_t last = normal.size() - 1;  // the final line end
  // Start of the last line, or 0 when the entry has a single line. For "A=1\ntext\nB=2\n"
  // headerEnd is 3, last is 12 and trailerStart is 9, which gives the contents "text" and the
  // trailer "B=2".
  const size_t trailerStart = normal.rfind('\n', last - 1) == std::string::npos ? 0 : normal.rfind('\n', last - 1) + 1;
  const std::string header = normal.substr(0, headerEnd);
  std::string trailer;
  std::string contents;
  // False for a single line, which is then the header alone. With exactly two lines trailerStart
  // is headerEnd + 1 and the contents stay empty.
  if (trailerStart > headerEnd) {
    trailer = normal.substr(trailerStart, last - trailerStart);
    if (trailerStart > headerEnd + 1) contents = normal.substr(headerEnd + 1, trailerStart - 1 - (headerEnd + 1));
  }
  CQORDispatchEx* object = QORCreateReturnObject(owner, 1, 1, 0, QORRESULT_NONZERO);
  // True with a null object makes the caller pass over this entry and go on, whereas false would
  // end the reading.
  if (object == nullptr) return true;
  QORReturnAddString(object, u"Contents", contents.c_str());
  ParseLogEntryAttributes(object, header.c_str());
  if (!trailer.empty()) ParseLogEntryAttributes(object, trailer.c_str());
  *made = object;
  return true;
}

}  // namespace

LONG ParseLogEntryAttributes(CQORDispatchEx* object, const char* text) {
  if (object == nullptr || text == nullptr) return 1;
  const std::string_view line(text);
  size_t pos = 0;
  // Each round takes one pair. In Type="a,b", Id=7 the first "=" is at 4 and the first unquoted
  // comma at 10, giving a,b; the next round starts at 11, skips the blank and gives 7.
  while (pos < line.size()) {
    while (pos < line.size() && IsBlank(line[pos])) ++pos;
    const size_t eq = FindOutsideQuotes(line, pos, '=');
    if (eq == std::string_view::npos) break;
    const size_t comma = FindOutsideQuotes(line, eq + 1, ',');
    const size_t valueEnd = comma == std::string_view::npos ? line.size() : comma;
    const std::string name = Bounded(TrimBlanks(line.substr(pos, eq - pos)));
    std::string_view value = TrimBlanks(line.substr(eq + 1, valueEnd - eq - 1));
    // At least two characters are needed, or a lone quote would count as both ends of a pair.
    // Blanks inside the quotes are kept, because trimming happened before.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    AddAttribute(object, name, Bounded(value));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return 1;
}

BOOL QORReadLogEntriesText(const char* text, size_t size, HWND owner, QORLogEntrySink sink, void* context) {
  if (text == nullptr) return FALSE;
  const std::string_view all(text, size);
  LONG count = 0;
  size_t pos = 0;
  for (;;) {
    const size_t open = all.find(kOpen, pos);
    if (open == std::string_view::npos) break;
    const size_t start = open + kOpen.size();
    const size_t close = all.find(kClose, start);
    if (close == std::string_view::npos) break;
    // Counted before parsing, so the result is TRUE for a framed entry even if it has no line end,
    // lacks Type or Id, or makes the sink stop.
    ++count;
    if (close - start > kLogEntryMax) {
      // Clearing the count turns the result to FALSE, although earlier entries may already have
      // gone to the sink.
      count = 0;
      break;
    }
    CQORDispatchEx* entry = nullptr;
    if (!ParseEntry(all.substr(start, close - start), owner, &entry)) break;
    bool go = true;
    if (entry != nullptr) {
      if (sink != nullptr && CQORDispatchEx::HasMember(entry, u"Type") && CQORDispatchEx::HasMember(entry, u"Id"))
        go = sink(entry, context);
      // Drops the reader's reference once the sink returns; a sink that wants to keep the entry
      // must take its own.
      entry->Release();
    }
    if (!go) break;
    pos = close + kClose.size();
  }
  return count > 0 ? TRUE : FALSE;
}

BOOL QORReadLogEntriesFile(const char* path, HWND owner, QORLogEntrySink sink, void* context) {
  BYTE* data = nullptr;
  DWORD size = 0;
  if (path == nullptr || !ReadFileToHeap(path, &data, &size) || data == nullptr) return FALSE;
  TextToAnsi(&data, &size);
  if (data == nullptr) return FALSE;
  const char* text = reinterpret_cast<const char*>(data);
  // The text ends at the first null byte or at size, whichever comes first.
  const BOOL found = QORReadLogEntriesText(text, strnlen(text, size), owner, sink, context);
  HeapFree(GetProcessHeap(), 0, data);
  return found;
}
