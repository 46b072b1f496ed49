// Feeds the SMTP reply reader, the body line splitter and the CRAM-MD5
// answer with arbitrary bytes.
#include <cstdint>
#include <cstring>
#include <string>

#include <plat/heap.h>

#include "services/smtp.h"

namespace {
// The input serves first as a stream of SMTP replies, pulled byte by byte through ReadByte until
// the reader returns zero, then, up to its first NUL, as a mail body and as a CRAM-MD5 challenge.
// Source keeps its position between calls, so each reply starts where the last one stopped.
struct Source {
  const uint8_t* data;
  size_t size;
  size_t at;
};
int ReadByte(void* context, char* byte) {
  auto* s = static_cast<Source*>(context);
  if (s->at >= s->size) return 0;
  *byte = static_cast<char>(s->data[s->at++]);
  return 1;
}
void Line(const char* text, size_t length, void*) {
  if (memchr(text, '\n', length) || memchr(text, '\r', length)) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) size = 16384;
  Source s{data, size, 0};
  char reply[80];
  while (SMTPReadReplyFrom(ReadByte, &s, reply))
    if (strlen(reply) > 79) __builtin_trap();
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();
  SMTPBodyLines(text.c_str(), Line, nullptr);
  if (char* r = CRAMMD5Response("secret", text.c_str(), "user")) HeapFree(GetProcessHeap(), 0, r);
  return 0;
}
