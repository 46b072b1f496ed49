// The notification-area balloon split and field copies, the rectangle text
// of the measuring member and the "width,height" answer of a page: no crash,
// no write past a field, every field ends with a NUL within its size and
// holds no more than its limit.
#include "script/qorhs_sys_input_text.h"
#include "startup/defaccess.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// A field with guard bytes after it; copies into it and checks the guards.
template <size_t N>
void CopyInto(const std::string& text, size_t max) {
  char buffer[N + 8];
  std::memset(buffer, 0x5A, sizeof buffer);
  const size_t n = QORCopyFieldText(buffer, N, text, max);
  Check(n <= max && n < N && n <= text.size());
  Check(buffer[n] == 0 && std::strlen(buffer) <= n);
  for (size_t i = N; i < sizeof buffer; ++i) Check(buffer[i] == 0x5A);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 14) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string title, body;
  QORSplitBalloonText(text, &title, &body);
  Check(title.size() + body.size() <= text.size());
  CopyInto<64>(title, 63);
  CopyInto<256>(body, 255);
  CopyInto<128>(text, 127);
  CopyInto<64>(text, 1000);  // a limit above the field: the field decides
  LONG w = 0, h = 0;
  if (QORParseExtentText(text, &w, &h)) Check(text.find(',') != std::string::npos);
  // The rectangle parser reads a NUL-terminated text.
  const std::string rectText(text.c_str());
  (void)ParseRectText(rectText.c_str());
  if (size >= 16) {
    LONG v[4];
    std::memcpy(v, data, sizeof v);
    LONG ow = 0, oh = 0;
    if (QORResizeTargetSize(v[0], v[1], v[2], v[3], (data[0] & 1) != 0, &ow, &oh))
      Check(ow >= 1 && oh >= 1 && ow <= kQORResizeMaxSide && oh <= kQORResizeMaxSide);
  }
  return 0;
}
