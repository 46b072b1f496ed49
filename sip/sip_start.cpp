/*
 * Brings an account online: SIPStartListener launches one worker thread and waits only until that
 * thread has built the server list. The worker then claims the account's key and tries the servers
 * in turn: resolve, bind a socket, send a REGISTER, sleep on the wake event. A nonzero Registered
 * ends the loop with the connection kept; otherwise the connection is closed and the next entry
 * follows. Caller and worker share the root's transport block, where the result must be stored
 * before the start event is signalled. A mutex-guarded map of keys refuses a second account with
 * the same user and registrar.
 */
#include "sip/sip_start.h"

#include <plat/handles.h>
#include <plat/module.h>
#include <plat/ole.h>
#include <plat/thread.h>
#include <plat/wait.h>
#include <plat/winsock.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "core/log.h"
#include "core/msgloop.h"
#include "sip/sip_call.h"
#include "services/httptext.h"
#include "services/sockhelp.h"
#include "sip/sip_destroy.h"
#include "sip/sip_events.h"
#include "sip/sip_match.h"
#include "sip/sip_options.h"
#include "sip/sip_register.h"
#include "sip/sip_refer.h"
#include "sip/sip_socket.h"
#include "sip/sip_stun.h"
#include "sip/sip_subscribe.h"
#include "sip/sip_text.h"
#include "sip/sip_trace.h"
#include "sip/sip_uri.h"

namespace {

// Both values count as "no handle", because Windows calls differ in which one they return on
// failure.
bool HandleValid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

uint32_t StatusOf(const SIPHandle& h) { return __atomic_load_n(&h->Status, __ATOMIC_SEQ_CST); }

// The running accounts by "user@registrar": the registry id of the root.
std::mutex g_keysMu;
// Allocated once and never freed, so the map stays usable while other statics are destroyed at
// exit. Hold g_keysMu around every use.
std::map<std::string, DWORD>& Keys() {
  static auto* m = new std::map<std::string, DWORD>();
  return *m;
}

DWORD RegistryIdOf(const SIPHandle& h) {
  SIPHandle copy = h;
  return copy.GetRegistryId();
}

std::string KeyOf(const SIPHandle& root) {
  SIPAccountSettings* s = SIPGetRootSettings(root.get());
  return SIPEscapeUser(s ? s->User : "") + "@" + SIPGetRegistrarHost(root);
}

// Erases the entry only if it carries this root's id. A second account with the same user and
// registrar builds the same key and must not free the entry of the one that is running.
void RemoveKey(const std::string& key, const SIPHandle& root) {
  std::lock_guard<std::mutex> g(g_keysMu);
  auto it = Keys().find(key);
  if (it != Keys().end() && it->second == RegistryIdOf(root)) Keys().erase(it);
}

using DnsQueryFn = DNS_STATUS (*)(const char*, WORD, DWORD, void*, PDNS_RECORD*, void*);
using DnsFreeFn = void (*)(PDNS_RECORD, DNS_FREE_TYPE);

// Orders by priority number, then by text without regard to case. Two entries that differ only in
// case compare as equal, which is what lets the map drop duplicates.
struct TextLess {
  bool operator()(const std::pair<int, std::string>& a, const std::pair<int, std::string>& b) const {
    if (a.first != b.first) return a.first < b.first;
    const std::string& x = a.second;
    const std::string& y = b.second;
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
      char cx = SIPLower(x[i]), cy = SIPLower(y[i]);
      // The cast makes bytes above 127 sort after ASCII whether or not plain char is signed.
      if (cx != cy) return static_cast<unsigned char>(cx) < static_cast<unsigned char>(cy);
    }
    return x.size() < y.size();
  }
};

const char* OutboundWord(const SIPAccountSettings* s) { return s && s->Outbound == 2 ? "PROXY URL" : "DOMAIN URL"; }

// detailFormat must contain exactly two %s, filled with the outbound word and the server in that
// order. Longer results are cut to the buffer.
void DnsTrace(const SIPHandle& root, const char* detailFormat, DWORD code, const char* direction) {
  SIPAccountSettings* s = SIPGetRootSettings(root.get());
  char detail[512];
  snprintf(detail, sizeof detail, detailFormat, OutboundWord(s), root->transport.server);
  std::string attributes = std::string("Label=\"QOROnDNSResolver\", Direction=\"") + direction + "\"";
  SIPTraceLog("SIP:Event", "", detail, code, "", attributes.c_str(), "", 0, 0, root, SIPHandle());
}

int DnsFail(const SIPHandle& root, int error) {
  DnsTrace(root, "ERROR Resolving: Outbound=\"%s\", URL=\"%s\"", static_cast<DWORD>(error), "OUT");
  return error;
}

// The exchange hands the handle to one caller only, so it is closed once. Closing it does not stop
// the thread; clearing it lets SIPStartListener accept the account again.
void EndListener(const SIPHandle& root) {
  HANDLE self = root->transport.listenerThread.exchange(nullptr);
  if (HandleValid(self)) CloseHandle(self);
}

}  // namespace

// A port is no part of a DNS name, so it is cut: "example.org:5070" over UDP gives
// "_sip._udp.example.org". A null host leaves just the prefix.
std::string SIPSRVQueryName(const char* host, bool tcp) {
  std::string h = host ? host : "";
  size_t colon = h.rfind(':');
  if (colon != std::string::npos) h.resize(colon);
  return std::string("_sip.") + (tcp ? "_tcp" : "_udp") + "." + h;
}

// The map sorts and removes duplicates in one go. Priorities 20 "b", 10 "z" and 10 "a" come out as
// a, z, b. Ports compare as text too, so on one host ":10000" comes before ":5060".
int SIPServerListFromSRV(const DNS_RECORD* list, char (*servers)[130], int capacity) {
  std::map<std::pair<int, std::string>, bool, TextLess> ordered;
  for (const DNS_RECORD* r = list; r; r = r->pNext) {
    if (r->wType != DNS_TYPE_SRV || !r->Data.SRV.pNameTarget) continue;
    char text[400];
    // The name is limited to 255 characters, so with the colon and a port of up to five digits it
    // always fits in text.
    snprintf(text, sizeof text, "%.255s:%d", r->Data.SRV.pNameTarget, r->Data.SRV.wPort);
    ordered.emplace(std::make_pair(static_cast<int>(r->Data.SRV.wPriority), std::string(text)), true);
  }
  int n = 0;
  for (const auto& e : ordered) {
    // Entries beyond the capacity are dropped; these are the last in order, thus the least
    // preferred.
    if (n >= capacity) break;
    SIPCopy(servers[n], e.first.second);
    ++n;
  }
  return n;
}

int SIPPrepareServersList(const SIPHandle& root) {
  SIPAccountSettings* s = SIPGetRootSettings(root.get());
  SIPTransportBlock* tb = &root->transport;
  SIPCopy(tb->server, SIPGetRegistrarHost(root));
  DnsTrace(root, "Outbound=\"%s\", URL=\"%s\"", 0, "IN");
  // Slot 0 gets the registrar host before the query, so the list has a server even when no SRV
  // record is found.
  SIPCopy(s->servers[0], tb->server);
  LogPrint("SIPPrepareServersList: [START] SIP: %08X, Host: %s", SIPWeakId(root), tb->server);
  HMODULE dns = LoadLibraryA("DNSAPI.DLL");
  auto query = dns ? reinterpret_cast<DnsQueryFn>(GetProcAddress(dns, "DnsQuery_A")) : nullptr;
  auto release = dns ? reinterpret_cast<DnsFreeFn>(GetProcAddress(dns, "DnsRecordListFree")) : nullptr;
  // Both entry points are needed: a record list that could not be released again is not requested
  // at all.
  if (!query || !release) return DnsFail(root, 2);
  std::string name = SIPSRVQueryName(tb->server, tb->kind == 2);
  LogPrint("SIPPrepareServersList: [DNS SRV] SIP: %08X, Host: %s", SIPWeakId(root), name.c_str());
  PDNS_RECORD records = nullptr;
  DNS_STATUS status = query(name.c_str(), DNS_TYPE_SRV, DNS_QUERY_BYPASS_CACHE, nullptr, &records, nullptr);
  if (status != 0) {
    LogPrint("SIPPrepareServersList: [ERROR] SIP: %08X, Error %d (%d) executing DNSSRV \"%s\"", SIPWeakId(root),
             static_cast<int>(status), static_cast<int>(GetLastError()), name.c_str());
    int port = 0;
    // A failed SRV query is no error by itself, since many domains have no such records. The start
    // fails with 501 only if the host in slot 0 has no address either.
    if (GetHostIP(&port, tb->server, true) == 0xFFFFFFFFu) return DnsFail(root, 501);
    LogPrint("SIPPrepareServersList: SIP: %08X, Try %s \"%s\"", SIPWeakId(root), OutboundWord(s), tb->server);
  } else {
    int n = SIPServerListFromSRV(records, s->servers, 16);
    // The targets have been copied into the server list, so the records can go.
    release(records, DnsFreeRecordList);
    for (int i = 0; i < n; ++i)
      LogPrint("SIPPrepareServersList: [FOUND] SIP: %08X, Host: %s", SIPWeakId(root), s->servers[i]);
  }
  DnsTrace(root, "Success Resolving: Outbound=\"%s\", URL=\"%s\"", 0, "OUT");
  return 0;
}

// Returns once the server list is ready, not once the account is registered: 0 means that the
// worker has servers to try. What happens after that is not in the return value.
int SIPStartListener(const SIPHandle& root) {
  if (!root) return 2;
  SIPTransportBlock* tb = &root->transport;
  if (HandleValid(tb->listenerThread) || tb->Registered != 0) return 105;
  if (tb->kind == 0) tb->kind = 1;
  if (tb->kind != 1 && tb->kind != 2) {
    // Only UDP and TCP are built; a TLS account would go out in clear text.
    LogPrint("SIPStartListener: SIP: %08X - [TRANSPORT NOT AVAILABLE] %s", SIPWeakId(root),
             SIPGetTransportName(tb->kind));
    return 501;
  }
  tb->Registered = 0;
  tb->startError = 0;
  tb->startEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!tb->startEvent) return 2;
  // The thread gets its own handle on the heap, which keeps the root alive until it runs. The
  // thread deletes it; if no thread was created, it is deleted here.
  auto* param = new SIPHandle(root);
  HANDLE thread = CreateThread(nullptr, 0, thSIPStartListener, param, CREATE_SUSPENDED, nullptr);
  if (!thread) {
    delete param;
    CloseHandle(tb->startEvent);
    tb->startEvent = nullptr;
    return 2;
  }
  // The thread was created suspended so that this store comes first. A worker that failed at once
  // would otherwise clear the field too early, and the stale handle stored afterwards would make
  // later starts return 105.
  tb->listenerThread = thread;
  ResumeThread(thread);
  // The wait pumps the caller's messages, so its page paints and takes input
  // during the look-up, and ends early when the program shuts down (the DNS
  // query may hang).
  // The thread still signals the event then, so it stays open.
  if (!WaitForHandleExt(&tb->startEvent, INFINITE, nullptr, QORWAIT_ALLINPUT)) {
    LogPrint("SIPStartListener: SIP: %08X - [SHUTDOWN] the server list was not awaited", SIPWeakId(root));
    return 2;
  }
  CloseHandle(tb->startEvent);
  tb->startEvent = nullptr;
  return tb->startResult;
}

DWORD thSIPStartListener(LPVOID param) {
  SIPHandle root = *static_cast<SIPHandle*>(param);
  delete static_cast<SIPHandle*>(param);
  SIPTransportBlock* tb = &root->transport;
  SIPAccountSettings* s = &root->settings;
  LogPrint("-thSIPStartListener: [ENTER] SIP: %08X", SIPWeakId(root));
  int prepared = SIPPrepareServersList(root);
  // Stored before the signal, because the starter reads it as soon as it wakes. After SetEvent the
  // starter may close the event, so the thread does not touch it again.
  tb->startResult = prepared;
  SetEvent(tb->startEvent);
  if (prepared != 0) {
    LogPrint("thSIPStartListener: [EXIT] ERROR %d, SIP: %08X", prepared, SIPWeakId(root));
    EndListener(root);
    return static_cast<DWORD>(prepared);
  }
  {
    // Look-up and insertion share one lock, so two accounts with the same key cannot both pass.
    std::lock_guard<std::mutex> g(g_keysMu);
    std::string key = KeyOf(root);
    if (!key.empty() && Keys().count(key)) {
      LogPrint("thSIPStartListener: [[ALREADY EXISTS] SIP: %08X, Key: %s, Proxy: %s:%d", SIPWeakId(root), key.c_str(),
               tb->server, tb->proxyPort);
      EndListener(root);
      return 105;
    }
    if (!key.empty()) Keys()[key] = RegistryIdOf(root);
  }
  // The early returns lie above this call, so each path from here reaches the matching
  // OleUninitialize.
  OleInitialize(nullptr);
  s->serverIndex = -1;
  for (;;) {
    // Each pass gets a fresh event, so a late signal for the previous server cannot end the wait
    // for this one.
    HANDLE old = tb->wakeEvent.exchange(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    if (HandleValid(old)) CloseHandle(old);
    int index = ++s->serverIndex;
    // The list ends at the first empty slot or after 16 entries, the capacity used when it was
    // filled.
    if (index >= 16 || !s->servers[index][0]) {
      if (SIPSetTransactionStatus(1, false, root)) tb->startError = 906;
      break;
    }
    const int defaultPort = s->ProxyRemotePort > 0 ? s->ProxyRemotePort : 5060;
    int port = defaultPort;
    // The split writes the host back into its buffer, so it works on a copy and the stored list
    // keeps its ports.
    char entry[sizeof s->servers[0]];
    SIPCopy(entry, s->servers[index]);
    SplitHostPort(entry, entry, &port, defaultPort);
    if (port <= 0 || port > 65535) port = defaultPort;  // "host:" or a port out of range
    SIPCopy(tb->server, entry);
    tb->proxyPort = port;
    int ignored = 0;
    tb->proxyAddress = GetHostIP(&ignored, tb->server, true);
    in_addr a;
    a.s_addr = tb->proxyAddress;
    SIPCopy(tb->proxyAddressText, ws::inet_ntoa(a));
    LogPrint("thSIPStartListener: [TRY #%d] SIP: %08X, HOST: %s:%d", index, SIPWeakId(root), tb->server,
             tb->proxyPort);
    if (tb->proxyAddress == 0xFFFFFFFFu) {
      LogPrint("thSIPStartListener: [FAILED TO RESOLVE URL] SIP: %08X, Proxy: %s:%d - Error: %d", SIPWeakId(root),
               tb->server, tb->proxyPort, ws::WSAGetLastError());
      tb->statusBits &= ~1u;
      SIPSetTransactionStatus(1, false, root);
      tb->startError = 503;
      SIPTraceLog("SIP:Message", "Code: 503", "", 503, "",
                  "Label=\"Network Connection Failure\", Direction=\"OUT\"", tb->server, tb->proxyPort, 0, root,
                  SIPHandle());
      continue;
    }
    if (!SIPIsTransactionLive(root)) {
      LogPrint("thSIPStartListener: [DISCONNECTED] SIP: %08X, Proxy: %s:%d", SIPWeakId(root), tb->server,
               tb->proxyPort);
      continue;
    }
    LogPrint("thSIPStartListener: [RESOLVED #%d] SIP: %08X, URL: %s to %s:%d - Proxy Local Port: %d", index,
             SIPWeakId(root), tb->server, tb->proxyAddressText, tb->proxyPort, s->localPort);
    SIPGetSTUNInfo(root);
    SIPSocketHandle sock = SIPCreateSocket(root);
    if (!sock || !SIPBindSocketToAddrAny(s->localPort, sock)) {
      LogPrint("thSIPStartListener: [FAILED TO BIND] SIP: %08X, Proxy: %s:%d", SIPWeakId(root), tb->server,
               tb->proxyPort);
      continue;
    }
    DWORD localAddress = 0;
    int localPort = 0;
    if (SIPGetListenetSocketLocalInfo(sock, root, &localAddress, &localPort))
      SIPSetListenerLocalAddress(localAddress, localPort, root);
    // The proxy resolved to this account's own listening address and port; a REGISTER would come
    // straight back, so the entry is skipped. The listener address must be set before this test.
    if (SIPEqualsNoCase(tb->proxyAddressText, tb->listenerAddress) && tb->proxyPort == tb->listenerPort) {
      LogPrint("thSIPStartListener: [LISTENER LOOPBACK] SIP: %08X, HOST: %s:%d, LISTENER: %s:%d", SIPWeakId(root),
               tb->server, tb->proxyPort, tb->listenerAddress, tb->listenerPort);
      continue;
    }
    SIPREGISTERSendAndWait(root, sock);
    SIPInvokeEvent(root, "!QOROnSIPLocalConnect", "", 0, SIPEventArgs(), 0x200);
    SIPListenerAcceptConnections(tb->proxyAddress, tb->proxyPort, root, sock);
    SIPREGISTERSendRequest(0, root);
    HANDLE wake = tb->wakeEvent;
    // There is no time limit here: whatever settles the REGISTER, good or bad, has to signal
    // wakeEvent, or the thread sleeps on.
    WaitForSingleObject(wake, INFINITE);
    if (tb->Registered != 0) break;
    SIPSignalToClose(root);
    // An account that is being closed tries no further server.
    if (StatusOf(root) == 4 || !SIPIsTransactionLive(root)) break;
  }
  if (tb->Registered != 0) {
    LogPrint("thSIPStartListener: [OK] SIP: %08X, HOST: %s:%d connected successfully...", SIPWeakId(root),
             tb->proxyAddressText, tb->proxyPort);
  } else {
    // The last REGISTER tried ends with the start-up: no timer of it runs on.
    SIPPopTransaction(root);
    SIPReportAccountClosed(root);
    // Frees the key so that the account can be started again. After a success the key stays and
    // blocks duplicates.
    RemoveKey(KeyOf(root), root);
  }
  EndListener(root);
  OleUninitialize();
  LogPrint("-thSIPStartListener: [LEAVE] SIP: %08X", SIPWeakId(root));
  return 0;
}

int SIPListenerKeyCount() {
  std::lock_guard<std::mutex> g(g_keysMu);
  return static_cast<int>(Keys().size());
}

void SIPInstallStartHooks() {
  SIPServiceHooks& h = SIPGetServiceHooks();
  // Lets other modules give up a key through the hook without access to the map.
  h.removeListenerKey = RemoveKey;
  SIPInstallRegistrationHandlers();
  SIPInstallOptionsHandlers();
  SIPInstallCallHandlers();
  SIPInstallSubscriptionHandlers();
  SIPInstallReferHandlers();
}
