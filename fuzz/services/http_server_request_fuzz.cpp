// Feeds the HTTP server's request-line and header-line readers and its
// answer builder with arbitrary text; checks what they promise.
#include <cstdint>
#include <string>
#include <string_view>

#include "services/httpserver.h"

namespace {

// The input, capped at 64 KiB, is used three ways: as a request whose first line is taken, as
// header lines read with and without the skip flag, and, cut in half, as the body and header text
// of a built answer. A broken promise traps, which ends the run as a crash. Trimmed serves the
// header check: an empty text passes, otherwise neither end may be a space or a tab.
bool Trimmed(const std::string& v) {
  return v.empty() || (v.front() != ' ' && v.front() != '\t' && v.back() != ' ' && v.back() != '\t');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) size = 65536;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string_view line = HTTPRequestLine(text);
  if (line.find("\r\n") != std::string_view::npos) __builtin_trap();
  IsHTTPEventsRequest(line);
  size_t lines = 0;
  // The number of CRLF pairs is the upper bound for headers read below, so a text without one must
  // give empty lists.
  for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) ++lines;
  for (bool skip : {true, false}) {
    HTTPHeaderList trimmed, written;
    ParseHeaderLines(skip, text, &trimmed, &written);
    if (trimmed.size() != written.size() || trimmed.size() > lines) __builtin_trap();
    for (size_t i = 0; i < trimmed.size(); ++i) {
      if (!Trimmed(trimmed[i].first) || !Trimmed(trimmed[i].second)) __builtin_trap();
      if (trimmed[i].second != written[i].second) __builtin_trap();
      if (written[i].first.find(':') != std::string::npos) __builtin_trap();
    }
  }
  // The handler's header text and body go into an answer: the head stays
  // one block of lines with a correct length.
  const size_t split = size / 2;
  const std::string body = text.substr(0, split);
  const std::string answer = BuildHTTPServerAnswer(body, text.substr(split), "App");
  const size_t end = answer.find("\r\n\r\n");
  // The first empty line must be the one before the body. If the header text let another one
  // through, more than body.size() bytes would follow it.
  if (end == std::string::npos || answer.size() - end - 4 != body.size()) __builtin_trap();
  const std::string head = answer.substr(0, end + 2);
  if (head.find('\t') != std::string::npos) __builtin_trap();
  if (head.find("Content-Length: " + std::to_string(body.size()) + "\r\n") != 17) __builtin_trap();
  for (size_t at = 0; at < head.size();) {
    const size_t eol = head.find("\r\n", at);
    if (eol == std::string::npos) __builtin_trap();
    const std::string_view l(head.data() + at, eol - at);
    if (l.empty() || l.find('\r') != std::string_view::npos || l.find('\n') != std::string_view::npos) __builtin_trap();
    at = eol + 2;
  }
  return 0;
}
