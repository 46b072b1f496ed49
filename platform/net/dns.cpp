// DnsQuery_A over the C resolver: each query builds its own resolver state
// (res_ninit), optionally pointed at $QORHS_DNS_SERVER, sends with res_nsend
// and walks the answer with the ns_ parser, so the status can tell a missing
// name, a server failure, an empty answer and a time-out apart.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>
#include <string.h>
#include <plat/env.h>
#include <plat/errors.h>
#include <plat/module.h>
#include <plat/windns.h>
#include <plat/winsock.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>

namespace {

// One record and its texts in a single allocation, freed with free().
PDNS_RECORD NewRecord(const char* owner, const char* target, WORD type) {
  // The block holds the record, then the owner name, then the target, each with its terminator.
  // For owner "a.b" and target "c.d" that is the record's size plus 4 plus 4 bytes.
  size_t ownerLen = strlen(owner) + 1;
  size_t targetLen = target ? strlen(target) + 1 : 0;
  // Zeroed memory leaves pNext null, so each new record already ends a list.
  char* block = static_cast<char*>(calloc(1, sizeof(DNS_RECORDA) + ownerLen + targetLen));
  if (!block) return nullptr;
  auto* r = reinterpret_cast<DNS_RECORDA*>(block);
  r->pName = block + sizeof(DNS_RECORDA);
  memcpy(r->pName, owner, ownerLen);
  r->wType = type;
  if (target) {
    r->Data.SRV.pNameTarget = r->pName + ownerLen;
    memcpy(r->Data.SRV.pNameTarget, target, targetLen);
  }
  return r;
}

DNS_STATUS StatusOfRcode(int rcode) {
  switch (rcode) {
    case ns_r_noerror: return 0;
    case ns_r_formerr: return DNS_ERROR_RCODE_FORMAT_ERROR;
    case ns_r_servfail: return DNS_ERROR_RCODE_SERVER_FAILURE;
    case ns_r_nxdomain: return DNS_ERROR_RCODE_NAME_ERROR;
    case ns_r_notimpl: return DNS_ERROR_RCODE_NOT_IMPLEMENTED;
    case ns_r_refused: return DNS_ERROR_RCODE_REFUSED;
    // Codes without a match of their own are reported as a server failure.
    default: return DNS_ERROR_RCODE_SERVER_FAILURE;
  }
}

// "ip" or "ip:port" into an IPv4 socket address (port 53 by default).
bool ParseServer(const char* text, sockaddr_in* out) {
  std::string s = text;
  int port = 53;
  size_t colon = s.rfind(':');
  if (colon != std::string::npos) {
    char* end = nullptr;
    long p = strtol(s.c_str() + colon + 1, &end, 10);
    if (!end || *end || p < 1 || p > 65535) return false;
    port = static_cast<int>(p);
    s.resize(colon);
  }
  memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<uint16_t>(port));
  return inet_pton(AF_INET, s.c_str(), &out->sin_addr) == 1;
}

DNS_STATUS Fail(DNS_STATUS status) {
  ::SetLastError(static_cast<DWORD>(status));
  return status;
}

}  // namespace

namespace plat::net {

// Turns a raw DNS message into a list of records of one type, in the order of the answer section.
// The caller owns the list and frees it with DnsRecordListFree. On any status but 0 the list stays
// null.
DNS_STATUS DnsParseAnswer(const unsigned char* message, size_t length, WORD type, PDNS_RECORD* results) {
  if (!results) return DNS_ERROR_BAD_PACKET;
  *results = nullptr;
  if (!message || length > 65535) return DNS_ERROR_BAD_PACKET;
  ns_msg handle;
  if (ns_initparse(message, static_cast<int>(length), &handle) != 0) return DNS_ERROR_BAD_PACKET;
  DNS_STATUS rc = StatusOfRcode(ns_msg_getflag(handle, ns_f_rcode));
  if (rc != 0) return rc;
  PDNS_RECORD head = nullptr;
  // Points at the link to fill next, first head and then the pNext of the last record, so
  // appending needs no special case.
  PDNS_RECORD* tail = &head;
  int count = ns_msg_count(handle, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr rr;
    // A damaged record ends the walk, but the records read before it are still returned.
    if (ns_parserr(&handle, ns_s_an, i, &rr) != 0) break;
    // Answers may carry other types, such as the aliases that lead to an address; they are passed
    // over.
    if (ns_rr_type(rr) != type || ns_rr_class(rr) != ns_c_in) continue;
    const unsigned char* data = ns_rr_rdata(rr);
    unsigned dataLen = ns_rr_rdlen(rr);
    PDNS_RECORD r = nullptr;
    if (type == DNS_TYPE_A) {
      if (dataLen != 4) continue;
      r = NewRecord(ns_rr_name(rr), nullptr, type);
      if (!r) break;
      // Copied as received, so the address stays in network byte order.
      memcpy(&r->Data.A.IpAddress, data, 4);
      r->wDataLength = sizeof(DNS_A_DATA);
    } else if (type == DNS_TYPE_SRV) {
      // Three 16-bit numbers take 6 bytes and the shortest name, the root, takes one more.
      if (dataLen < 7) continue;
      char target[NS_MAXDNAME];
      int used = ns_name_uncompress(ns_msg_base(handle), ns_msg_end(handle), data + 6, target, sizeof target);
      // The count is the space the name takes in the message, not its expanded length, and it must
      // fit in the record's data.
      if (used < 0 || static_cast<unsigned>(used) + 6 > dataLen) continue;
      r = NewRecord(ns_rr_name(rr), target, type);
      if (!r) break;
      r->Data.SRV.wPriority = static_cast<WORD>(ns_get16(data));
      r->Data.SRV.wWeight = static_cast<WORD>(ns_get16(data + 2));
      r->Data.SRV.wPort = static_cast<WORD>(ns_get16(data + 4));
      r->wDataLength = sizeof(DNS_SRV_DATAA);
    } else {
      continue;
    }
    r->dwTtl = ns_rr_ttl(rr);
    *tail = r;
    tail = &r->pNext;
  }
  if (!head) return DNS_INFO_NO_RECORDS;
  *results = head;
  return 0;
}

void RegisterDnsExports() {
  static std::once_flag once;
  std::call_once(once, [] {
    plat::RegisterModuleExport("DNSAPI.DLL", "DnsQuery_A", reinterpret_cast<FARPROC>(&DnsQuery_A));
    plat::RegisterModuleExport("DNSAPI.DLL", "DnsRecordListFree", reinterpret_cast<FARPROC>(&DnsRecordListFree));
  });
}

}  // namespace plat::net

DNS_STATUS DnsQuery_A(const char* name, WORD type, DWORD, void*, PDNS_RECORD* results, void*) {
  if (results) *results = nullptr;
  // Only the first checks can run without a result pointer, so the list was cleared above under a
  // test.
  if (!name || !*name || !results) return Fail(static_cast<DNS_STATUS>(ERROR_INVALID_PARAMETER));
  if (type != DNS_TYPE_A && type != DNS_TYPE_SRV) return Fail(DNS_ERROR_RCODE_NOT_IMPLEMENTED);
  char serverText[64] = {};
  bool haveServer = GetEnvironmentVariableA("QORHS_DNS_SERVER", serverText, sizeof serverText) > 0;
  sockaddr_in server{};
  if (haveServer && !ParseServer(serverText, &server)) {
    fprintf(stderr, "qorhs-net: QORHS_DNS_SERVER \"%s\" is not ip[:port]\n", serverText);
    return Fail(static_cast<DNS_STATUS>(ERROR_INVALID_PARAMETER));
  }
  // In loopback-only mode a query needs a configured server in 127.x.x.x; the system's servers are
  // refused without looking at them.
  if (plat::net::LoopbackOnly() && (!haveServer || (ntohl(server.sin_addr.s_addr) >> 24) != 127)) {
    fprintf(stderr, "qorhs-net: DNS query for \"%s\" refused (loopback only)\n", name);
    return Fail(WSAENETUNREACH);
  }
  struct __res_state state;
  // The resolver expects a cleared state before its first initialisation.
  memset(&state, 0, sizeof state);
  if (res_ninit(&state) != 0) return Fail(DNS_ERROR_RCODE_SERVER_FAILURE);
  if (haveServer) {
    // Placed after res_ninit, which fills in the system's servers and would overwrite this one.
    state.nsaddr_list[0] = server;
    state.nscount = 1;
  }
  // A retransmission interval of 2 seconds and 2 tries keep a silent server from holding the
  // caller for long.
  state.retrans = 2;
  state.retry = 2;
  unsigned char query[NS_PACKETSZ];
  // Builds the query for the name exactly as given; search domains are not applied.
  int qlen = res_nmkquery(&state, ns_o_query, name, ns_c_in, type, nullptr, 0, nullptr, query, sizeof query);
  if (qlen < 0) {
    res_nclose(&state);
    return Fail(static_cast<DNS_STATUS>(ERROR_INVALID_PARAMETER));
  }
  // As large as the longest message DnsParseAnswer accepts, so no answer is cut for lack of room.
  unsigned char answer[65535];
  errno = 0;
  int alen = res_nsend(&state, query, qlen, answer, sizeof answer);
  res_nclose(&state);
  // Every failure to get an answer is reported as a time-out; error codes sent by a server are
  // sorted out by the parser.
  if (alen < 0) return Fail(static_cast<DNS_STATUS>(ERROR_TIMEOUT));
  DNS_STATUS rc = plat::net::DnsParseAnswer(answer, static_cast<size_t>(alen), type, results);
  if (rc != 0) return Fail(rc);
  return 0;
}

void DnsRecordListFree(PDNS_RECORD list, DNS_FREE_TYPE) {
  while (list) {
    // Read before the free, since the link is part of the block. The names go with it, as
    // NewRecord put them in the same allocation.
    PDNS_RECORD next = list->pNext;
    free(list);
    list = next;
  }
}
