// Desktop bus datagrams from other processes: requests are parsed and served
// (no window here, so nothing is posted), and what parses encodes back to the
// same bytes; replies are parsed for each kind of request.
#include <plat/bus.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t* body = data + 1;
  const size_t n = size - 1;
  if ((data[0] & 1) == 0) {
    plat::bus::Request r;
    if (plat::bus::ParseRequest(body, n, &r)) {
      if (plat::bus::EncodeRequest(r) != std::string(reinterpret_cast<const char*>(body), n)) std::abort();
    }
    const std::string reply = plat::bus::ServeRequest(body, n);
    if (reply.size() > plat::bus::kMaxDatagram) std::abort();
    return 0;
  }
  uint32_t serial = n >= 5 ? static_cast<uint32_t>(body[1] | body[2] << 8 | body[3] << 16 | static_cast<uint32_t>(body[4]) << 24) : 0;
  for (plat::bus::Op op : {plat::bus::kFind, plat::bus::kPost, plat::bus::kNotify, plat::bus::kAlive}) {
    std::vector<plat::bus::Found> found;
    uint32_t value = 0;
    if (plat::bus::ParseReply(body, n, op, serial, &found, &value) && found.size() > plat::bus::kMaxFound) std::abort();
  }
  return 0;
}
