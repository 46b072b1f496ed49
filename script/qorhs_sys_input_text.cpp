// Text and size rules of the system group's input and image members (see
// qorhs_sys_input_text.h).
#include "script/qorhs_sys_input_text.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Pure text and number helpers without shared state: they split and unquote balloon texts, fill
// fixed-size fields, compute resize targets and parse a size pair. The two functions that answer
// bool write their outputs only on success.
std::string TrimQuotes(const std::string& s) {
  size_t begin = 0, end = s.size();
  while (begin < end && s[begin] == '"') ++begin;
  while (end > begin && s[end - 1] == '"') --end;
  return s.substr(begin, end - begin);
}

}  // namespace

void QORSplitBalloonText(const std::string& balloon, std::string* title, std::string* text) {
  // Only the first comma splits: "Hi","a,b" gives the title Hi and the text a,b.
  const size_t comma = balloon.find(',');
  if (comma == std::string::npos) {
    *title = TrimQuotes(balloon);
    text->clear();
    return;
  }
  *title = TrimQuotes(balloon.substr(0, comma));
  *text = TrimQuotes(balloon.substr(comma + 1));
}

size_t QORCopyFieldText(char* field, size_t size, const std::string& text, size_t max) {
  if (field == nullptr || size == 0) return 0;
  // With size 8, max 20 and ten characters, 7 are copied and field[7] is the NUL.
  const size_t n = std::min({text.size(), max, size - 1});
  std::memcpy(field, text.data(), n);
  field[n] = 0;
  return n;
}

bool QORResizeTargetSize(LONG sourceWidth, LONG sourceHeight, LONG width, LONG height, bool keepAspect,
                         LONG* outWidth, LONG* outHeight) {
  if (sourceWidth <= 0 || sourceHeight <= 0) return false;
  if (keepAspect) {
    // Width 200 for an 800 x 600 source gives 150; double keeps the product from overflowing LONG.
    const double h = std::trunc(static_cast<double>(width) * sourceHeight / sourceWidth);
    // Checked before the cast, since converting an out-of-range double is undefined.
    if (!(h >= 1 && h <= kQORResizeMaxSide)) return false;
    height = static_cast<LONG>(h);
  }
  if (width < 1 || height < 1 || width > kQORResizeMaxSide || height > kQORResizeMaxSide) return false;
  *outWidth = width;
  *outHeight = height;
  return true;
}

namespace {

// atoi's reading of the number, held to the 32-bit range.
LONG Number(const char* text) {
  const long long v = std::strtoll(text, nullptr, 10);
  // 99999999999 becomes 2147483647.
  return static_cast<LONG>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

bool QORParseExtentText(const std::string& text, LONG* width, LONG* height) {
  const size_t comma = text.find(',');
  if (comma == std::string::npos) return false;
  *width = Number(text.substr(0, comma).c_str());
  *height = Number(text.c_str() + comma + 1);
  return true;
}
