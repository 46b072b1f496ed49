// STUN answers are outside input: parse arbitrary bytes; a message that
// parses encodes and parses again to the same attributes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sip/sip_stun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  STUNMessage m;
  if (!STUNParseMessage(data, size, &m)) return 0;
  uint8_t buffer[2048];
  size_t n = STUNEncodeMessage(m, buffer, sizeof buffer);
  if (n > sizeof buffer) abort();
  STUNMessage back;
  if (n >= 20 && STUNParseMessage(buffer, n, &back)) {
    if (back.hasMapped != m.hasMapped || (m.hasMapped && (back.mapped.address != m.mapped.address ||
                                                          back.mapped.port != m.mapped.port)))
      abort();
    if (memcmp(back.id, m.id, 16) != 0) abort();
  }
  return 0;
}
