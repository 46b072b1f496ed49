// Connectivity watchers for page script: a host monitor that pings hosts
// at an interval and reports availability and a quality level from the
// round-trip time, and a network monitor that reports IPv4 address changes.
// Both run a thread of their own; the probes they use are here too.
#pragma once
#include <plat/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Test flags of the probes: every probe fails; the host monitor reports
// unavailability at once.
constexpr DWORD kProbeFailAll = 1;
constexpr DWORD kProbeReportUnavailable = 2;
void SetNetworkProbeTestFlags(DWORD flags);
DWORD GetNetworkProbeTestFlags();

// Round-trip time in ms of one ICMP echo through the open ICMP handle, or
// -1. An empty payload sends the 32-byte default text.
int PingHost(const std::string& payload, HANDLE icmp, const char* host, DWORD timeoutMs);
// Up to three echoes, each on a new handle with a 1000 ms time-out and a
// 1000 ms pause after a failure; true when one was answered.
bool PingHostRetry(const char* host, const std::string& payload);
// True when an A query for a random name under probeDomain (empty: a DNS
// root server's name) reaches a DNS server (an answer or "no such name");
// false for any other outcome and without the DNS functions.
bool NCMEnsureInternetConnection(const std::string& probeDomain);
// The address of this host's name when the address table holds it, else
// 127.0.0.1 (network order); 0 when the table cannot be read. list receives
// the table's addresses as text.
DWORD GetLocalIPAddresses(std::vector<std::string>* list);
// 5 for q <= 100, 4 <= 150, 3 <= 200, 2 <= 250, 1 <= 300, else 0, with
// q = average * 100 / reference; -1 for a reference below 1.
int HostQualityLevel(int averageMs, int referenceMs);

class HostMonitorEvents {
 public:
  virtual ~HostMonitorEvents() = default;
  virtual void OnInitialize() = 0;
  virtual void OnConnectionAvaliable() = 0;
  virtual void OnConnectionUnavaliable() = 0;
  virtual void OnConnectionQualityReport(int averageMs, int level) = 0;
  virtual void OnFinalize() = 0;
};

struct HostMonitorSettings {
  std::vector<std::string> hosts;  // empty: the default list
  DWORD intervalMs = 1000;
  DWORD timeoutMs = 1000;
  int samples = 10;     // probes per quality report, at most 1000; 0: 5 without reports
  int retries = 15;     // failures before the availability check
  int referenceMs = 100;
  std::string payload;
  bool qualityReports = false;
};

// The hosts pinged when a monitor names none, in place of the built-in list
// (a public web site and DNS root servers by name and address).
void SetDefaultMonitorHosts(std::vector<std::string> hosts);

class HostMonitor : public std::enable_shared_from_this<HostMonitor> {
 public:
  static std::shared_ptr<HostMonitor> Create(std::shared_ptr<HostMonitorEvents> events, HostMonitorSettings settings);
  // 2, as script sees it; the thread starts once.
  int Start();
  // The availability check on the caller's thread: 0 available, 2 not (or no thread).
  int Ensure();
  // 0 with the stop flag set, 104 without a thread.
  int Finalize();
  bool WaitEnded(DWORD ms);

 private:
  HostMonitor(std::shared_ptr<HostMonitorEvents> events, HostMonitorSettings settings);
  static DWORD Thread(LPVOID param);
  void Run();
  bool EnsureCheck(bool initial);
  std::string CurrentHost();

  std::shared_ptr<HostMonitorEvents> events_;
  HostMonitorSettings settings_;
  std::mutex mu_;  // the fields below the events
  bool available_ = false;
  bool quality_ = false;
  int retriesLeft_ = 0;
  size_t hostIndex_ = 0;
  bool started_ = false;
  std::atomic<bool> stop_{false};
  HANDLE ended_ = nullptr;
};

class NetworkMonitorEvents {
 public:
  virtual ~NetworkMonitorEvents() = default;
  virtual void OnInitialize() = 0;
  virtual void OnChange(const std::string& current, const std::vector<std::string>& addresses) = 0;
  virtual void OnError(DWORD code) = 0;
  virtual void OnFinalize() = 0;
};

class NetworkMonitor : public std::enable_shared_from_this<NetworkMonitor> {
 public:
  // probeDomain: the DNS name under which IsInternetAvailable asks (a setting; empty: no probe).
  static std::shared_ptr<NetworkMonitor> Create(std::shared_ptr<NetworkMonitorEvents> events, std::string probeDomain);
  int Start();
  // 0 reachable, 2 not.
  int IsInternetAvailable();
  // Sets the stop flag and releases the address-change wait: 0, or 104 without a thread.
  int Finalize();
  bool WaitEnded(DWORD ms);
  std::vector<std::string> Addresses();

 private:
  NetworkMonitor(std::shared_ptr<NetworkMonitorEvents> events, std::string probeDomain);
  static DWORD Thread(LPVOID param);
  void Run();

  std::shared_ptr<NetworkMonitorEvents> events_;
  const std::string probeDomain_;
  std::mutex mu_;
  std::vector<std::string> addresses_;
  bool started_ = false;
  DWORD threadId_ = 0;
  std::atomic<bool> stop_{false};
  HANDLE ended_ = nullptr;
};
