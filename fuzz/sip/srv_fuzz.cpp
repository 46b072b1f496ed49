// DNS answers are outside input: arbitrary bytes as an SRV answer, and the
// records found into the server list of an account.
#include <plat/windns.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sip/sip_start.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (WORD type : {DNS_TYPE_SRV, DNS_TYPE_A}) {
    PDNS_RECORD list = nullptr;
    DNS_STATUS status = plat::net::DnsParseAnswer(data, size, type, &list);
    if (status != 0 && list) abort();
    char servers[16][130] = {};
    int n = SIPServerListFromSRV(list, servers, 16);
    if (n < 0 || n > 16) abort();
    for (int i = 0; i < n; ++i)
      if (!memchr(servers[i], 0, sizeof servers[i])) abort();
    DnsRecordListFree(list, DnsFreeRecordList);
  }
  return 0;
}
