// Ring-tone texts come from page script: the parser must take any text
// without reading beyond it, and what it accepts must be notes the player
// can sound (table frequencies, lengths of at most a dotted whole note at
// one beat per minute).
#include "sound/rtttl.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<RTTTLNote> notes;
  const bool ok = RTTTLParse(text.c_str(), &notes);
  if (!ok && !notes.empty()) std::abort();
  for (const RTTTLNote& n : notes)
    if (n.frequency > 3951 || n.lengthMs > 360000) std::abort();
  return 0;
}
