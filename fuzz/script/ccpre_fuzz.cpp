// Conditional compilation of script text (page script is outside input): no
// crash, line breaks kept, and the output never longer than the input plus
// the substituted literals.
#include <plat/ccpre.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  // Two bytes a unit, so surrogates and any unit can appear; a leading
  // "@cc_on" in half of the runs reaches the directives.
  std::u16string text = (size & 1) ? u"@cc_on " : u"";
  for (size_t i = 0; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  size_t ats = 0, breaks = 0;
  for (char16_t c : text) {
    ats += c == u'@';
    breaks += c == u'\n';
  }
  plat::script::CcPreprocessor cc;
  std::u16string out, error;
  if (!cc.Process(text, out, error)) {
    Check(!error.empty());
    return 0;
  }
  // The longest literal is a parenthesised negative number: 24 units.
  Check(out.size() <= text.size() + 24 * ats);
  size_t outBreaks = 0;
  for (char16_t c : out) outBreaks += c == u'\n';
  Check(outBreaks == breaks);
  // The same text again in the state it left gives an answer too.
  cc.Process(text, out, error);
  return 0;
}
