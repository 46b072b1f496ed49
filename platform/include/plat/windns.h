// DNS queries in the form of the Windows DNS API: DnsQuery_A for A and SRV
// records answers a DNS_RECORD list freed with DnsRecordListFree. The
// resolver is private to each query; $QORHS_DNS_SERVER (ip[:port]) names the
// server when set, else the system's resolver configuration applies.
#pragma once
#include <plat/errors.h>
#include <plat/types.h>

#include <cstddef>
#include <cstdint>

using DNS_STATUS = LONG;
using IP4_ADDRESS = DWORD;

constexpr WORD DNS_TYPE_A = 1;
constexpr WORD DNS_TYPE_SRV = 33;

constexpr DWORD DNS_QUERY_STANDARD = 0;
constexpr DWORD DNS_QUERY_BYPASS_CACHE = 8;

constexpr DNS_STATUS DNS_ERROR_RCODE_FORMAT_ERROR = 9001;
constexpr DNS_STATUS DNS_ERROR_RCODE_SERVER_FAILURE = 9002;
constexpr DNS_STATUS DNS_ERROR_RCODE_NAME_ERROR = 9003;
constexpr DNS_STATUS DNS_ERROR_RCODE_NOT_IMPLEMENTED = 9004;
constexpr DNS_STATUS DNS_ERROR_RCODE_REFUSED = 9005;
constexpr DNS_STATUS DNS_ERROR_BAD_PACKET = 9502;
constexpr DNS_STATUS DNS_INFO_NO_RECORDS = 9501;

enum DNS_FREE_TYPE { DnsFreeFlat = 0, DnsFreeRecordList = 1, DnsFreeParsedMessageFields = 2 };

struct DNS_A_DATA {
  IP4_ADDRESS IpAddress;  // network order
};
struct DNS_SRV_DATAA {
  char* pNameTarget;
  WORD wPriority;
  WORD wWeight;
  WORD wPort;
  WORD Pad;
};

struct DNS_RECORDA {
  DNS_RECORDA* pNext;
  char* pName;
  WORD wType;
  WORD wDataLength;
  DWORD Flags;
  DWORD dwTtl;
  DWORD dwReserved;
  union {
    DNS_A_DATA A;
    DNS_SRV_DATAA SRV;
  } Data;
};
using PDNS_RECORD = DNS_RECORDA*;
using DNS_RECORD = DNS_RECORDA;

// Answers the records of the given type (A or SRV) in the answer section;
// 0 with *results set, or a DNS_ERROR_* / DNS_INFO_NO_RECORDS / ERROR_TIMEOUT
// status (also the last error). Under the loopback-only guard a server
// outside 127.0.0.0/8, or none named, is refused with 10051.
DNS_STATUS DnsQuery_A(const char* name, WORD type, DWORD options, void* extra, PDNS_RECORD* results,
                      void* reserved);
void DnsRecordListFree(PDNS_RECORD list, DNS_FREE_TYPE freeType);

namespace plat::net {
// The records of the given type in a DNS answer message (outside input).
DNS_STATUS DnsParseAnswer(const unsigned char* message, size_t length, WORD type, PDNS_RECORD* results);
// Puts DnsQuery_A and DnsRecordListFree in the built-in "DNSAPI" module
// (done by WSAStartup).
void RegisterDnsExports();
}  // namespace plat::net
