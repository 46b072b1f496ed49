// The header block of one HTTP message as HttpQueryInfoA answers from it: the
// start line, the named fields in arrival order (folded continuation lines
// joined), and the raw lines. The block comes from the peer, so its size and
// its number of fields are bounded.
#pragma once
#include <plat/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plat::inet {

class HeaderStore {
 public:
  static constexpr std::size_t kMaxBytes = 256 * 1024;
  static constexpr std::size_t kMaxFields = 1000;

  void Clear();
  // Adds one line (its line end may be present). The first line is the start
  // line. Lines past the bounds are dropped.
  void AddLine(std::string_view line);
  // Replaces the store with a whole block (lines ended by CRLF or LF).
  void SetBlock(std::string_view block);

  bool empty() const { return startLine_.empty() && fields_.empty(); }
  const std::string& startLine() const { return startLine_; }
  // Parts of a status line "HTTP/1.1 200 OK" (empty when not one).
  std::string Version() const;
  std::string StatusCode() const;
  std::string StatusText() const;
  // The index-th value of a field (names compared without case); false when
  // there is no such value.
  bool Find(std::string_view name, DWORD index, std::string* value) const;
  // Every line with CRLF after each and one more CRLF; or NUL after each and
  // one more NUL.
  std::string Raw(bool crlf) const;

 private:
  std::string startLine_;
  std::vector<std::pair<std::string, std::string>> fields_;
  std::vector<std::string> lines_;
  std::size_t bytes_ = 0;
};

// HttpQueryInfoA's answer from a store: the level, the caller's buffer
// (HTTP_QUERY_CUSTOM names the field in it), its length in bytes and the
// index. Sets the last error and answers FALSE on failure.
BOOL QueryHeaderStore(const HeaderStore& store, DWORD level, LPVOID buffer, DWORD* bufferLength, DWORD* index);

}  // namespace plat::inet
