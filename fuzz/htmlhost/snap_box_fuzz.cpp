// Snap placement on any "SnapPosition" text and any boxes: the first 40
// bytes give the target box, padding and expansion, the rest is the text.
// The words are at most 16 characters each and the result is computed
// without overflow (the sanitizers watch the arithmetic).
#include "htmlhost/behaviors/behavior_snap.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
int32_t Word(const uint8_t* p) {
  uint32_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return static_cast<int32_t>(v);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 40 || size > 4096) return 0;
  ElementOffsetSums target;
  target.left = Word(data);
  target.top = Word(data + 4);
  target.width = Word(data + 8);
  target.height = Word(data + 12);
  int padding[4], expand[4];
  for (int i = 0; i < 4; ++i) {
    padding[i] = Word(data + 16 + 4 * i) >> 8;
    expand[i] = Word(data + 32 + 4 * (i % 2)) >> (8 + i);
  }
  std::string text(reinterpret_cast<const char*>(data + 40), size - 40);
  text = text.c_str();
  std::string words[4];
  ParseSnapPositionWords(text.c_str(), words);
  for (const std::string& w : words) Check(!w.empty() && w.size() <= 16);
  (void)ComputeSnapBox(target, padding, expand, words);
  return 0;
}
