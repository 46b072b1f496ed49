/*
 * Two watchers each work on a thread of their own and report to a listener object. The host
 * monitor pings one host at a time, moves to the next after a failure and runs a fuller check
 * after a set number of failures in a row; answered pings feed an average graded against a
 * reference time. The network monitor blocks until an address changes, then reads the address
 * table again. Both start once, stop by a flag that their loops test, and signal an event when the
 * thread is done. Listeners are called with no lock held.
 */
#include "services/netmonitor.h"

#include <plat/clock.h>
#include <plat/errors.h>
#include <plat/handles.h>
#include <plat/iphelp.h>
#include <plat/module.h>
#include <plat/thread.h>
#include <plat/wait.h>
#include <plat/windns.h>
#include <plat/winsock.h>

#include <cstdio>
#include <cstring>

#include "core/bstr_helpers.h"
#include "core/log.h"
#include "services/sockhelp.h"

namespace netmonitor_detail {

std::atomic<DWORD> g_testFlags{0};
std::mutex g_defaultsMu;
// A large public web site, then DNS root servers by name and by address.
std::vector<std::string> g_defaultHosts = {
    "www.wikipedia.org", "a.root-servers.net", "198.41.0.4",     "b.root-servers.net",
    "170.247.170.2",     "c.root-servers.net", "192.33.4.12",    "d.root-servers.net",
    "199.7.91.13",       "e.root-servers.net", "192.203.230.10",
};
// The root server the internet check asks under when none is set.
constexpr char kDefaultProbeDomain[] = "a.root-servers.net";

constexpr char kDefaultPayload[] = "abcdefghijklmnopqrstuvwabcdefghi";
constexpr int kMaxSamples = 1000;

using IcmpCreateFileFn = HANDLE (*)();
using IcmpCloseHandleFn = BOOL (*)(HANDLE);
using IcmpSendEchoFn = DWORD (*)(HANDLE, IPAddr, void*, WORD, IP_OPTION_INFORMATION*, void*, DWORD, DWORD);
using DnsQueryFn = DNS_STATUS (*)(const char*, WORD, DWORD, void*, PDNS_RECORD*, void*);
using DnsFreeFn = void (*)(PDNS_RECORD, DNS_FREE_TYPE);

// The ICMP and DNS entries of the dynamic module table.
struct Probes {
  IcmpCreateFileFn create = nullptr;
  IcmpCloseHandleFn close = nullptr;
  IcmpSendEchoFn echo = nullptr;
  DnsQueryFn query = nullptr;
  DnsFreeFn free = nullptr;
};

// GetModuleHandleA finds only modules that are already loaded, so the sockets must be up before
// this runs. An absent module or entry leaves its pointer null, which callers have to test before
// use.
Probes LoadProbes() {
  Probes p;
  if (HMODULE icmp = GetModuleHandleA("ICMP.DLL")) {
    p.create = reinterpret_cast<IcmpCreateFileFn>(GetProcAddress(icmp, "IcmpCreateFile"));
    p.close = reinterpret_cast<IcmpCloseHandleFn>(GetProcAddress(icmp, "IcmpCloseHandle"));
    p.echo = reinterpret_cast<IcmpSendEchoFn>(GetProcAddress(icmp, "IcmpSendEcho"));
  }
  if (HMODULE dns = GetModuleHandleA("DNSAPI.DLL")) {
    p.query = reinterpret_cast<DnsQueryFn>(GetProcAddress(dns, "DnsQuery_A"));
    p.free = reinterpret_cast<DnsFreeFn>(GetProcAddress(dns, "DnsRecordListFree"));
  }
  return p;
}

// The socket layer registers the entries when it starts.
class SocketsUp {
 public:
  SocketsUp() {
    WSADATA data;
    ok_ = ws::WSAStartup(0x0202, &data) == 0;
  }
  ~SocketsUp() {
    if (ok_) ws::WSACleanup();
  }

 private:
  bool ok_ = false;
};

std::string AddressText(DWORD networkOrder) {
  in_addr a{};
  a.s_addr = networkOrder;
  return ws::inet_ntoa(a);
}

}  // namespace netmonitor_detail

using namespace netmonitor_detail;

void SetNetworkProbeTestFlags(DWORD flags) { g_testFlags = flags; }
DWORD GetNetworkProbeTestFlags() { return g_testFlags.load(); }

void SetDefaultMonitorHosts(std::vector<std::string> hosts) {
  std::lock_guard<std::mutex> g(g_defaultsMu);
  g_defaultHosts = std::move(hosts);
}

int PingHost(const std::string& payload, HANDLE icmp, const char* host, DWORD timeoutMs) {
  const Probes p = LoadProbes();
  if (!p.echo || !host || !*host || !icmp || icmp == INVALID_HANDLE_VALUE) return -1;
  const DWORD address = GetHostIP(nullptr, host, true);
  if (address == 0xFFFFFFFFu) return -1;
  std::string data = payload.empty() ? std::string(kDefaultPayload) : payload;
  // The send length is a WORD, which holds at most 65535; the cut keeps the cast below from
  // wrapping.
  if (data.size() > 65000) data.resize(65000);
  // Room for the reply record, the echoed data and its header.
  std::vector<char> reply(sizeof(ICMP_ECHO_REPLY) + data.size() + 8);
  // The call returns the number of replies, so 0 is a failure or time-out. A reply can still carry
  // an error such as an unreachable host, hence the separate status test below.
  if (p.echo(icmp, address, data.data(), static_cast<WORD>(data.size()), nullptr, reply.data(),
             static_cast<DWORD>(reply.size()), timeoutMs) == 0)
    return -1;
  const auto* r = reinterpret_cast<const ICMP_ECHO_REPLY*>(reply.data());
  if (r->Status != IP_SUCCESS) return -1;
  return static_cast<int>(r->RoundTripTime);
}

bool PingHostRetry(const char* host, const std::string& payload) {
  const Probes p = LoadProbes();
  if (!p.create || !p.close) return false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A handle that could not be opened needs no test here, as PingHost refuses it with -1. The
    // pause follows the third failure too, so a silent host can hold the caller for about 6
    // seconds, 3 x (1000 + 1000) ms, name lookup aside.
    HANDLE icmp = p.create();
    const int rtt = PingHost(payload, icmp, host, 1000);
    if (icmp != INVALID_HANDLE_VALUE) p.close(icmp);
    if (rtt >= 0) return true;
    Sleep(1000);
  }
  return false;
}

bool NCMEnsureInternetConnection(const std::string& probeDomain) {
  const Probes p = LoadProbes();
  if (!p.query || !p.free) return false;
  char guid[40] = {};
  if (!CreateGuidString(guid)) return false;
  // The fresh GUID without its hyphens makes a label no resolver has cached, so an answer has to
  // come from a server and not from local memory.
  std::string name;
  for (const char* c = guid; *c; ++c)
    if (*c != '-') name += *c;
  name += "." + (probeDomain.empty() ? std::string(kDefaultProbeDomain) : probeDomain);
  PDNS_RECORD records = nullptr;
  const DNS_STATUS rc = p.query(name.c_str(), DNS_TYPE_A, 0, nullptr, &records, nullptr);
  if (rc == 0) {
    p.free(records, DnsFreeRecordList);
    return true;
  }
  if (rc == DNS_ERROR_RCODE_NAME_ERROR) return true;
  LogPrint("NetworkConnectionMonitor - NCMEnsureInternetConnection failed with Error: %d to host %s",
           static_cast<int>(rc), name.c_str());
  return false;
}

DWORD GetLocalIPAddresses(std::vector<std::string>* list) {
  const DWORD own = GetHostIP(nullptr, nullptr, false);
  ULONG size = sizeof(MIB_IPADDRTABLE);
  std::vector<char> buffer(size);
  DWORD rc = GetIpAddrTable(reinterpret_cast<MIB_IPADDRTABLE*>(buffer.data()), &size, FALSE);
  if (rc == ERROR_INSUFFICIENT_BUFFER) {
    buffer.assign(size, 0);
    rc = GetIpAddrTable(reinterpret_cast<MIB_IPADDRTABLE*>(buffer.data()), &size, FALSE);
  }
  // This return comes before list is cleared, so on failure the caller's old addresses stay in
  // place.
  if (rc != NO_ERROR) return 0;
  const auto* table = reinterpret_cast<const MIB_IPADDRTABLE*>(buffer.data());
  bool found = false;
  if (list) list->clear();
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    if (list) list->push_back(AddressText(table->table[i].dwAddr));
    if (table->table[i].dwAddr == own) found = true;
  }
  return found ? own : htonl(INADDR_LOOPBACK);
}

int HostQualityLevel(int averageMs, int referenceMs) {
  if (referenceMs < 1) return -1;
  // Multiplied before dividing to keep the percentage, in 64 bits so that a large average does not
  // overflow. An average of 180 ms against a reference of 100 gives 180, which is level 3.
  const long long q = static_cast<long long>(averageMs) * 100 / referenceMs;
  if (q <= 100) return 5;
  if (q <= 150) return 4;
  if (q <= 200) return 3;
  if (q <= 250) return 2;
  if (q <= 300) return 1;
  return 0;
}

// ---- host monitor ----

HostMonitor::HostMonitor(std::shared_ptr<HostMonitorEvents> events, HostMonitorSettings settings)
    : events_(std::move(events)), settings_(std::move(settings)) {
  ended_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (settings_.samples > kMaxSamples) settings_.samples = kMaxSamples;
  if (settings_.samples < 0) settings_.samples = 0;
  if (settings_.hosts.empty()) {
    std::lock_guard<std::mutex> g(g_defaultsMu);
    settings_.hosts = g_defaultHosts;
  }
  for (std::string& h : settings_.hosts)
    if (h.size() > 63) h.resize(63);
}

std::shared_ptr<HostMonitor> HostMonitor::Create(std::shared_ptr<HostMonitorEvents> events,
                                                 HostMonitorSettings settings) {
  return std::shared_ptr<HostMonitor>(new HostMonitor(std::move(events), std::move(settings)));
}

int HostMonitor::Start() {
  std::lock_guard<std::mutex> g(mu_);
  if (started_ || stop_ || !ended_) return 2;
  // The thread gets its own shared_ptr through the heap, so the monitor lives until the thread
  // ends even if callers drop theirs. Thread copies and deletes it; if no thread was created, it
  // is deleted here.
  auto* keep = new std::shared_ptr<HostMonitor>(shared_from_this());
  HANDLE t = CreateThread(nullptr, 0, Thread, keep, 0, nullptr);
  if (!t) {
    delete keep;
    return 2;
  }
  CloseHandle(t);
  started_ = true;
  return 2;
}

// The lock is held only for the test, because EnsureCheck takes the same mutex and would deadlock.
// The check can take seconds, and its events arrive on the caller's thread.
int HostMonitor::Ensure() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!started_ || WaitForSingleObject(ended_, 0) == WAIT_OBJECT_0) return 2;
  }
  return EnsureCheck(false) ? 0 : 2;
}

int HostMonitor::Finalize() {
  std::lock_guard<std::mutex> g(mu_);
  if (!started_) return 104;
  stop_ = true;
  return 0;
}

bool HostMonitor::WaitEnded(DWORD ms) { return ended_ && WaitForSingleObject(ended_, ms) == WAIT_OBJECT_0; }

DWORD HostMonitor::Thread(LPVOID param) {
  std::shared_ptr<HostMonitor> self = *static_cast<std::shared_ptr<HostMonitor>*>(param);
  delete static_cast<std::shared_ptr<HostMonitor>*>(param);
  {
    SocketsUp sockets;
    self->Run();
  }
  // Set after OnFinalize has returned and the sockets are released, so a waiter finds the work
  // finished; self still holds the object here.
  SetEvent(self->ended_);
  return 0;
}

std::string HostMonitor::CurrentHost() {
  std::lock_guard<std::mutex> g(mu_);
  if (settings_.hosts.empty()) return std::string();
  if (hostIndex_ >= settings_.hosts.size()) hostIndex_ = 0;
  return settings_.hosts[hostIndex_];
}

// Pings the current host up to three times and brings available_ in line with the outcome.
// Availability events go out only on a change of state. The decisions are made under the lock and
// kept in local flags until it is released.
bool HostMonitor::EnsureCheck(bool initial) {
  const std::string host = CurrentHost();
  bool ok = PingHostRetry(host.c_str(), settings_.payload);
  if (!ok)
    LogPrint("NetworkConnectionMonitor - IcmpSendEcho Error: %u to host \"%s\"", static_cast<unsigned>(GetLastError()),
             host.c_str());
  const DWORD flags = GetNetworkProbeTestFlags();
  if (flags & kProbeFailAll) ok = false;
  bool becameUnavailable = false, becameAvailable = false, qualityOff = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!ok || (flags & kProbeReportUnavailable)) {
      ok = false;
      if (available_) {
        available_ = false;
        becameUnavailable = true;
      }
    } else {
      if (!available_) {
        available_ = true;
        becameAvailable = true;
      }
      // Success in any check but the first ends the quality reports, since quality_ is set only at
      // the start of Run; the listener is told once with -1, -1.
      if (!initial && quality_) {
        quality_ = false;
        qualityOff = true;
      }
    }
    retriesLeft_ = settings_.retries;
  }
  // mu_ is not recursive: a listener that called Finalize or Ensure from its event would deadlock
  // if the lock were still held.
  if (becameUnavailable) {
    events_->OnConnectionUnavaliable();
    LogPrint("HostMonitor: [ENSURE] OnConnectionUnavaliable");
  }
  if (becameAvailable) {
    events_->OnConnectionAvaliable();
    LogPrint("HostMonitor: [ENSURE] OnConnectionAvaliable");
  }
  if (qualityOff) {
    events_->OnConnectionQualityReport(-1, -1);
    LogPrint("HostMonitor: [ENSURE] OnConnectionQualityReport");
  }
  return ok;
}

void HostMonitor::Run() {
  std::vector<int> samples(kMaxSamples, 0);
  int wanted = settings_.samples;
  {
    std::lock_guard<std::mutex> g(mu_);
    retriesLeft_ = settings_.retries;
    available_ = false;
    quality_ = settings_.qualityReports;
    if (wanted == 0) {
      wanted = 5;
      quality_ = false;
    }
  }
  events_->OnInitialize();
  LogPrint("HostMonitor: OnInitialize");
  const Probes p = LoadProbes();
  if (settings_.hosts.empty()) {
    // Nothing to watch unless hosts are configured.
    LogPrint("HostMonitor: no host to watch");
    while (!stop_) Sleep(10);
  } else {
    // available_ starts as false, so a host that answers gives the first OnConnectionAvaliable and
    // one that does not gives no event.
    EnsureCheck(true);
  }
  HANDLE icmp = nullptr;
  int taken = 0;
  while (!stop_) {
    // The interval is measured from before the ping: with 1000 ms and a ping of 300 ms, about 700
    // ms are slept. The unsigned subtraction stays right when the tick count wraps. Sleeping in
    // steps of 10 ms lets the stop flag end the wait early.
    const DWORD start = GetTickCount();
    if ((!icmp || icmp == INVALID_HANDLE_VALUE) && p.create) icmp = p.create();
    const std::string host = CurrentHost();
    int rtt = PingHost(settings_.payload, icmp, host.c_str(), settings_.timeoutMs);
    int left;
    {
      std::lock_guard<std::mutex> g(mu_);
      left = retriesLeft_;
    }
    // Logging only some failures keeps a long outage from filling the log. With 15 retries the
    // lines come at left 15, 10 and 1, shown as retry 0, 5 and 14.
    if (rtt < 0 && (left == 1 || left % 10 == 0 || left == settings_.retries))
      LogPrint("NetworkConnectionMonitor - IcmpSendEcho Error: %u to host \"%s\" - Retry: %d",
               static_cast<unsigned>(GetLastError()), host.c_str(), settings_.retries - left);
    const DWORD flags = GetNetworkProbeTestFlags();
    if (flags & kProbeFailAll) rtt = -1;
    if (rtt < 0 || (flags & kProbeReportUnavailable)) {
      bool ensure = false;
      {
        std::lock_guard<std::mutex> g(mu_);
        // before is the count ahead of this failure, so with 15 retries the 15th failure in a row
        // finds 1 and triggers the check. EnsureCheck then refills the counter.
        const int before = retriesLeft_--;
        if (flags & kProbeReportUnavailable) {
          retriesLeft_ = 0;
          ensure = true;
        } else {
          ensure = before == 1;
        }
      }
      // Runs before the index moves on, so the check pings the host that has just failed, and
      // after the block above has released mu_, which it locks itself.
      if (ensure) EnsureCheck(false);
      if (icmp && icmp != INVALID_HANDLE_VALUE && p.close) p.close(icmp);
      icmp = nullptr;
      std::lock_guard<std::mutex> g(mu_);
      ++hostIndex_;
      if (hostIndex_ >= settings_.hosts.size()) hostIndex_ = 0;
    } else {
      bool becameAvailable = false, report = false;
      {
        std::lock_guard<std::mutex> g(mu_);
        // One answer refills the counter, so only failures in a row lead to the check.
        retriesLeft_ = settings_.retries;
        if (!available_) {
          available_ = true;
          becameAvailable = true;
        }
        report = quality_;
      }
      if (becameAvailable) {
        events_->OnConnectionAvaliable();
        LogPrint("HostMonitor: [RETRY] OnConnectionAvaliable");
      }
      samples[static_cast<size_t>(taken++)] = rtt;
      // wanted is from 1 to 1000 and taken restarts at 0 here, so the index stays inside the
      // buffer. Failed pings store no sample and do not count in the average.
      if (taken >= wanted) {
        long long sum = 0;
        for (int i = 0; i < taken; ++i) sum += samples[static_cast<size_t>(i)];
        const int average = static_cast<int>(sum / taken);
        const int level = HostQualityLevel(average, settings_.referenceMs);
        if (report) {
          events_->OnConnectionQualityReport(average, level);
          LogPrint("HostMonitor: OnConnectionQualityReport");
        }
        taken = 0;
      }
    }
    while (!stop_ && GetTickCount() - start < settings_.intervalMs) Sleep(10);
  }
  if (icmp && icmp != INVALID_HANDLE_VALUE && p.close) p.close(icmp);
  events_->OnFinalize();
  LogPrint("HostMonitor: OnFinalize");
}

// ---- network monitor ----

NetworkMonitor::NetworkMonitor(std::shared_ptr<NetworkMonitorEvents> events, std::string probeDomain)
    : events_(std::move(events)), probeDomain_(std::move(probeDomain)) {
  ended_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

std::shared_ptr<NetworkMonitor> NetworkMonitor::Create(std::shared_ptr<NetworkMonitorEvents> events,
                                                       std::string probeDomain) {
  return std::shared_ptr<NetworkMonitor>(new NetworkMonitor(std::move(events), std::move(probeDomain)));
}

int NetworkMonitor::Start() {
  std::lock_guard<std::mutex> g(mu_);
  if (started_ || stop_ || !ended_) return 2;
  auto* keep = new std::shared_ptr<NetworkMonitor>(shared_from_this());
  DWORD id = 0;
  HANDLE t = CreateThread(nullptr, 0, Thread, keep, 0, &id);
  if (!t) {
    delete keep;
    return 2;
  }
  CloseHandle(t);
  // Kept for Finalize, which has to name the thread whose wait it releases. Holding mu_ since
  // before CreateThread keeps Finalize from seeing a started thread without its id.
  threadId_ = id;
  started_ = true;
  return 2;
}

int NetworkMonitor::IsInternetAvailable() {
  SocketsUp sockets;
  return NCMEnsureInternetConnection(probeDomain_) ? 0 : 2;
}

int NetworkMonitor::Finalize() {
  std::lock_guard<std::mutex> g(mu_);
  if (!started_) return 104;
  // The flag is set before the release, so the woken thread finds it and leaves. Once the thread
  // has ended there is nothing to release, and its id could belong to another thread.
  stop_ = true;
  if (WaitForSingleObject(ended_, 0) != WAIT_OBJECT_0) plat::net::ReleaseAddrChangeWait(threadId_);
  return 0;
}

bool NetworkMonitor::WaitEnded(DWORD ms) { return ended_ && WaitForSingleObject(ended_, ms) == WAIT_OBJECT_0; }

std::vector<std::string> NetworkMonitor::Addresses() {
  std::lock_guard<std::mutex> g(mu_);
  return addresses_;
}

DWORD NetworkMonitor::Thread(LPVOID param) {
  std::shared_ptr<NetworkMonitor> self = *static_cast<std::shared_ptr<NetworkMonitor>*>(param);
  delete static_cast<std::shared_ptr<NetworkMonitor>*>(param);
  {
    SocketsUp sockets;
    self->Run();
  }
  SetEvent(self->ended_);
  return 0;
}

void NetworkMonitor::Run() {
  events_->OnInitialize();
  LogPrint("NetworkMonitor: OnInitialize");
  std::vector<std::string> list;
  GetLocalIPAddresses(&list);
  {
    std::lock_guard<std::mutex> g(mu_);
    addresses_ = list;
  }
  while (!stop_) {
    // With both arguments null the call blocks until an IPv4 address changes or the wait is
    // released, so the flag has to be tested again before the result is used.
    const DWORD rc = NotifyAddrChange(nullptr, nullptr);
    if (stop_) break;
    if (rc != NO_ERROR) {
      LogPrint("NetworkMonitor: OnError: %u", static_cast<unsigned>(rc));
      events_->OnError(rc);
      if (rc == ERROR_OPERATION_ABORTED) break;  // released at shutdown
      Sleep(1000);
      continue;
    }
    ClearHostIPCache();
    const DWORD current = GetLocalIPAddresses(&list);
    {
      std::lock_guard<std::mutex> g(mu_);
      addresses_ = list;
    }
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&current);
    char text[20];
    snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    LogPrint("NetworkMonitor: OnChange: Current IP: %s", text);
    events_->OnChange(text, list);
  }
  // A release that came after the last wait must not reach a later thread of the same id.
  plat::net::ForgetAddrChangeRelease(GetCurrentThreadId());
  events_->OnFinalize();
  LogPrint("NetworkMonitor: OnFinalize");
}
