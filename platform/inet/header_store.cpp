// Header store of the internet face: parsing bounded peer header blocks and
// HttpQueryInfoA's answers from them.
#include "platform/inet/header_store.h"

#include <plat/errors.h>
#include <plat/inet.h>

#include <cstring>

namespace plat::inet {

namespace {

// Folds only ASCII letters, so the answer does not depend on the locale and bytes above 127 must
// match exactly. "Content-Length" equals "CONTENT-LENGTH"; names of different length fail before a
// byte is compared.
bool SameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Blanks and tabs go from both ends, CR and LF only from the back, where a line end can remain.
// The result is a view into the argument and must not outlive that string.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Field names of the numbered query levels.
const char* LevelName(DWORD level) {
  switch (level) {
    case HTTP_QUERY_CONTENT_TYPE: return "Content-Type";
    case 2: return "Content-Transfer-Encoding";
    case 3: return "Content-ID";
    case 4: return "Content-Description";
    case HTTP_QUERY_CONTENT_LENGTH: return "Content-Length";
    case 6: return "Content-Language";
    case 7: return "Allow";
    case 8: return "Public";
    case HTTP_QUERY_DATE: return "Date";
    case 10: return "Expires";
    case HTTP_QUERY_LAST_MODIFIED: return "Last-Modified";
    case 17: return "Pragma";
    case HTTP_QUERY_CONNECTION: return "Connection";
    case 24: return "Accept";
    case 25: return "Accept-Charset";
    case 26: return "Accept-Encoding";
    case 27: return "Accept-Language";
    case 28: return "Authorization";
    case HTTP_QUERY_CONTENT_ENCODING: return "Content-Encoding";
    case 31: return "From";
    case 32: return "If-Modified-Since";
    case HTTP_QUERY_LOCATION: return "Location";
    case 35: return "Referer";
    case 36: return "Retry-After";
    case HTTP_QUERY_SERVER: return "Server";
    case HTTP_QUERY_USER_AGENT: return "User-Agent";
    case HTTP_QUERY_WWW_AUTHENTICATE: return "WWW-Authenticate";
    case HTTP_QUERY_PROXY_AUTHENTICATE: return "Proxy-Authenticate";
    case 42: return "Accept-Ranges";
    case HTTP_QUERY_SET_COOKIE: return "Set-Cookie";
    case 44: return "Cookie";
    case 47: return "Content-Disposition";
    // A null tells QueryHeaderStore that the level has no field name, which it reports as an
    // invalid query and not as an absent header.
    default: return nullptr;
  }
}

BOOL QueryFail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Copies text with its terminator; 122 with the needed byte count when short.
BOOL PutText(const std::string& text, LPVOID buffer, DWORD* bufferLength) {
  // For "200" the need is 4: a 3-byte buffer fails and gets 4 back, while a 4-byte buffer succeeds
  // and gets 3, the length without the terminator.
  const std::size_t need = text.size() + 1;
  if (need > 0xFFFFFFFFu) return QueryFail(ERROR_INSUFFICIENT_BUFFER);
  if (buffer == nullptr || *bufferLength < need) {
    *bufferLength = static_cast<DWORD>(need);
    return QueryFail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(buffer, text.data(), text.size());
  static_cast<char*>(buffer)[text.size()] = '\0';
  *bufferLength = static_cast<DWORD>(text.size());
  return TRUE;
}

// The raw form may hold NULs, so its length is given, not found.
BOOL PutBytes(const std::string& bytes, LPVOID buffer, DWORD* bufferLength) {
  if (bytes.size() > 0xFFFFFFFEu) return QueryFail(ERROR_INSUFFICIENT_BUFFER);
  // No terminator is added, so success and failure report the same count, unlike PutText.
  if (buffer == nullptr || *bufferLength < bytes.size()) {
    *bufferLength = static_cast<DWORD>(bytes.size());
    return QueryFail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(buffer, bytes.data(), bytes.size());
  *bufferLength = static_cast<DWORD>(bytes.size());
  return TRUE;
}

}  // namespace

void HeaderStore::Clear() {
  startLine_.clear();
  fields_.clear();
  lines_.clear();
  bytes_ = 0;
}

void HeaderStore::AddLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) return;
  // Checked before anything is stored, so a line is kept whole or dropped whole. A folded
  // continuation adds to the byte count but not to the number of lines, since it is joined to the
  // last one.
  if (bytes_ + line.size() > kMaxBytes || lines_.size() >= kMaxFields) return;
  // A NUL would end the value early in the caller's text; it is not part of
  // any field.
  std::string clean(line);
  for (char& c : clean)
    if (c == '\0') c = ' ';
  bytes_ += clean.size();
  // The first line after a Clear becomes the start line whatever it looks like. It also goes into
  // lines_ so that Raw can return it, but not into fields_, so Find cannot see it.
  if (startLine_.empty() && fields_.empty() && lines_.empty()) {
    startLine_ = clean;
    lines_.push_back(std::move(clean));
    return;
  }
  if ((clean[0] == ' ' || clean[0] == '\t') && !fields_.empty()) {
    // Obsolete line folding: the line continues the previous value.
    std::string_view more = Trim(clean);
    if (!more.empty()) {
      fields_.back().second += ' ';
      fields_.back().second += more;
    }
    // The raw line keeps the blanks that the field value loses: "A: b" followed by "  c" gives the
    // value "b c" and the raw line "A: b  c".
    lines_.back() += clean;
    return;
  }
  // Stored before the name is checked, so a line without a usable name still shows up in Raw
  // although no field is made from it.
  lines_.push_back(clean);
  std::size_t colon = clean.find(':');
  if (colon == std::string::npos || colon == 0) return;
  std::string_view name = Trim(std::string_view(clean).substr(0, colon));
  if (name.empty()) return;
  // A repeated name gets an entry of its own instead of being merged, because the index of Find
  // counts entries in arrival order. Nothing after the colon gives an empty value, which is still
  // a field.
  fields_.emplace_back(std::string(name), std::string(Trim(std::string_view(clean).substr(colon + 1))));
}

void HeaderStore::SetBlock(std::string_view block) {
  Clear();
  while (!block.empty()) {
    std::size_t end = block.find('\n');
    // Without a further LF, end is npos and substr takes the whole rest, so a last line that lacks
    // its line end is still added.
    std::string_view line = block.substr(0, end);
    if (line.empty() || line == "\r") {
      if (end == std::string_view::npos) break;
      block.remove_prefix(end + 1);
      if (!startLine_.empty()) break;  // the empty line ends the block
      // Empty lines ahead of the start line are skipped, so they do not end the block early.
      continue;
    }
    AddLine(line);
    if (end == std::string_view::npos) break;
    block.remove_prefix(end + 1);
  }
}

std::string HeaderStore::Version() const {
  // A start line shorter than five characters simply does not match. "HTTP/1.1 200 OK" gives
  // "HTTP/1.1"; with no blank in it the whole line is the version.
  if (startLine_.compare(0, 5, "HTTP/") != 0) return {};
  return startLine_.substr(0, startLine_.find(' '));
}

std::string HeaderStore::StatusCode() const {
  if (startLine_.compare(0, 5, "HTTP/") != 0) return {};
  std::size_t sp = startLine_.find(' ');
  if (sp == std::string::npos) return {};
  std::size_t begin = sp + 1, end = begin;
  while (end < startLine_.size() && startLine_[end] >= '0' && startLine_[end] <= '9') ++end;
  // Exactly three digits must follow the first blank, so "HTTP/1.1 20 OK" gives no code.
  // StatusText relies on this for its fixed offset.
  if (end - begin != 3) return {};
  return startLine_.substr(begin, 3);
}

std::string HeaderStore::StatusText() const {
  if (StatusCode().empty()) return {};
  std::size_t sp = startLine_.find(' ');
  // In "HTTP/1.1 200 OK" the blank is at 8, so the text begins at 12, right after the code, and
  // Trim takes off the blank before "OK".
  std::size_t text = sp + 4;
  if (text >= startLine_.size()) return {};
  return std::string(Trim(std::string_view(startLine_).substr(text)));
}

bool HeaderStore::Find(std::string_view name, DWORD index, std::string* value) const {
  DWORD seen = 0;
  for (const auto& field : fields_) {
    if (!SameNoCase(field.first, name)) continue;
    // The counter moves on matching names only, so index 1 is the second value of that name
    // however many other fields lie between. When nothing matches, *value keeps what it held.
    if (seen++ == index) {
      *value = field.second;
      return true;
    }
  }
  return false;
}

std::string HeaderStore::Raw(bool crlf) const {
  std::string out;
  for (const std::string& line : lines_) {
    out += line;
    // The NUL needs its explicit length of 1; a view built from the literal alone would stop at
    // the NUL and append nothing.
    out += crlf ? std::string_view("\r\n") : std::string_view("\0", 1);
  }
  out += crlf ? std::string_view("\r\n") : std::string_view("\0", 1);
  return out;
}

BOOL QueryHeaderStore(const HeaderStore& store, DWORD level, LPVOID buffer, DWORD* bufferLength, DWORD* index) {
  if (bufferLength == nullptr) return QueryFail(ERROR_INVALID_PARAMETER);
  const DWORD info = level & ~HTTP_QUERY_MODIFIER_FLAGS_MASK;
  const DWORD modifiers = level & HTTP_QUERY_MODIFIER_FLAGS_MASK;
  // The request-headers flag passes but selects nothing here, as the caller has already picked the
  // store. Any other modifier besides the number flag is refused.
  if (modifiers & ~(HTTP_QUERY_FLAG_NUMBER | HTTP_QUERY_FLAG_REQUEST_HEADERS))
    return QueryFail(ERROR_HTTP_INVALID_QUERY_REQUEST);
  const bool number = (modifiers & HTTP_QUERY_FLAG_NUMBER) != 0;
  if (store.empty()) return QueryFail(ERROR_HTTP_HEADER_NOT_FOUND);
  const DWORD wanted = index ? *index : 0;

  std::string value;
  bool indexed = false;
  switch (info) {
    case HTTP_QUERY_RAW_HEADERS:
    case HTTP_QUERY_RAW_HEADERS_CRLF:
      if (number) return QueryFail(ERROR_HTTP_INVALID_QUERY_REQUEST);
      if (info == HTTP_QUERY_RAW_HEADERS) return PutBytes(store.Raw(false), buffer, bufferLength);
      return PutText(store.Raw(true), buffer, bufferLength);
    case HTTP_QUERY_VERSION: value = store.Version(); break;
    case HTTP_QUERY_STATUS_CODE: value = store.StatusCode(); break;
    case HTTP_QUERY_STATUS_TEXT: value = store.StatusText(); break;
    case HTTP_QUERY_CUSTOM: {
      // The buffer is input and output at once: the field name is copied out of it before the
      // answer overwrites it. strnlen keeps the read inside the given length when the name has no
      // terminator.
      if (buffer == nullptr || *bufferLength == 0) return QueryFail(ERROR_INVALID_PARAMETER);
      const char* in = static_cast<const char*>(buffer);
      std::string name(in, strnlen(in, *bufferLength));
      if (name.empty()) return QueryFail(ERROR_HTTP_HEADER_NOT_FOUND);
      if (!store.Find(name, wanted, &value)) return QueryFail(ERROR_HTTP_HEADER_NOT_FOUND);
      indexed = true;
      break;
    }
    default: {
      const char* name = LevelName(info);
      if (name == nullptr) return QueryFail(ERROR_HTTP_INVALID_QUERY_REQUEST);
      if (!store.Find(name, wanted, &value)) return QueryFail(ERROR_HTTP_HEADER_NOT_FOUND);
      indexed = true;
      break;
    }
  }
  // The parts of the start line have one value each, so an index other than 0 finds nothing, and
  // an empty part counts as absent. A named field with an empty value is a valid text answer.
  if (!indexed && (value.empty() || wanted != 0)) return QueryFail(ERROR_HTTP_HEADER_NOT_FOUND);
  if (number) {
    std::size_t i = 0;
    unsigned long long n = 0;
    // The range is tested before each further digit, so n stays below about 43 thousand million
    // and cannot overflow its 64 bits. "4294967296" stops one past the DWORD range and is refused
    // below.
    while (i < value.size() && value[i] >= '0' && value[i] <= '9' && n <= 0xFFFFFFFFull) {
      n = n * 10 + static_cast<unsigned>(value[i] - '0');
      ++i;
    }
    // At least one leading digit is required; text after the digits is ignored, so "12; x" answers
    // 12.
    if (i == 0 || n > 0xFFFFFFFFull) return QueryFail(ERROR_HTTP_INVALID_QUERY_REQUEST);
    if (buffer == nullptr || *bufferLength < sizeof(DWORD)) {
      *bufferLength = sizeof(DWORD);
      return QueryFail(ERROR_INSUFFICIENT_BUFFER);
    }
    const DWORD out = static_cast<DWORD>(n);
    std::memcpy(buffer, &out, sizeof out);
    *bufferLength = sizeof(DWORD);
  } else if (!PutText(value, buffer, bufferLength)) {
    return FALSE;
  }
  // Moved on only after the value was delivered. A short buffer leaves the index alone, so the
  // repeated call gets the same value, and a caller can walk repeated fields from 0 until the
  // header is not found.
  if (index && indexed) *index = wanted + 1;
  return TRUE;
}

}  // namespace plat::inet
