// ICMP echo over a ping socket (or a raw one), the IPv4 address table from
// getifaddrs, and address-change waits on a netlink socket.
#include <plat/iphelp.h>
#include <plat/testing/iphelp.h>

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <plat/errors.h>
#include <plat/module.h>
#include <plat/thread.h>
#include <plat/winsock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace {

// FileOf compares this value before a handle is used, and IcmpCloseHandle clears it before the
// delete.
constexpr uint32_t kIcmpMagic = 0x49434D50;

// The handle given to callers is the pointer to this record. raw decides whether received data
// begins with an IP header.
struct IcmpFile {
  uint32_t magic = kIcmpMagic;
  int fd = -1;
  bool raw = false;
  uint16_t id = 0;
  uint16_t sequence = 0;
};

// Adds big-endian 16-bit words, folds the carries back in and complements. The packet's checksum
// field must still be zero. With id 1, sequence 1 and no data, 0x0800 + 0x0001 + 0x0001 = 0x0802,
// which gives 0xF7FD.
uint16_t Checksum(const uint8_t* data, size_t length) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < length; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (length & 1) sum += static_cast<uint32_t>(data[length - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

IcmpFile* FileOf(HANDLE h) {
  auto* f = reinterpret_cast<IcmpFile*>(h);
  if (!f || h == INVALID_HANDLE_VALUE || f->magic != kIcmpMagic) return nullptr;
  return f;
}

// ---- address-change waits ----

struct Waiter {
  DWORD thread;
  int wake;  // eventfd
  // Both flags are written and read under ChangeState::mu. The eventfd only ends the poll; the
  // flags say why.
  bool changed = false;
  bool released = false;
};

struct ChangeState {
  std::mutex mu;
  std::list<Waiter*> waiters;
  // Threads released while they were not waiting. The next NotifyAddrChange on such a thread uses
  // up the entry and returns aborted.
  std::set<DWORD> releasedEarly;
  // Unset means the system's addresses are listed; a set but empty list yields a table without
  // rows.
  std::optional<std::vector<std::pair<DWORD, DWORD>>> interfaces;
};

ChangeState& State() {
  // Never deleted, so a thread still waiting during process exit does not lose the mutex and
  // lists.
  static ChangeState* s = new ChangeState;
  return *s;
}

// Call with mu held: the waiter sits on another thread's stack and leaves the list under that lock
// before its eventfd is closed.
void Wake(Waiter* w) {
  const uint64_t one = 1;
  if (write(w->wake, &one, sizeof one) < 0) {
    // The counter cannot overflow here; nothing else can fail.
  }
}

// One read can carry several netlink messages, so the whole batch is walked; NLMSG_NEXT reduces
// length as it advances.
bool IsAddressChange(const char* buffer, ssize_t length) {
  for (auto* h = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(h, static_cast<unsigned>(length));
       h = NLMSG_NEXT(h, length))
    if (h->nlmsg_type == RTM_NEWADDR || h->nlmsg_type == RTM_DELADDR) return true;
  return false;
}

}  // namespace

HANDLE IcmpCreateFile() {
  auto* f = new IcmpFile;
  f->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (f->fd < 0) {
    f->fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    f->raw = true;
  }
  if (f->fd < 0) {
    delete f;
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  // Starts at the low 16 bits of the process id and moves on by one per handle, so raw sockets can
  // tell their replies apart.
  static std::atomic<uint16_t> ids{static_cast<uint16_t>(getpid())};
  f->id = ids++;
  return reinterpret_cast<HANDLE>(f);
}

BOOL IcmpCloseHandle(HANDLE icmp) {
  IcmpFile* f = FileOf(icmp);
  if (!f) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  close(f->fd);
  f->magic = 0;
  delete f;
  return TRUE;
}

DWORD IcmpSendEcho(HANDLE icmp, IPAddr destination, void* request, WORD requestSize, IP_OPTION_INFORMATION*,
                   void* reply, DWORD replySize, DWORD timeout) {
  IcmpFile* f = FileOf(icmp);
  if (!f) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // Passing this check also keeps replySize - sizeof *r below from wrapping round.
  if (!reply || replySize < sizeof(ICMP_ECHO_REPLY) + requestSize + 8) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (plat::net::LoopbackOnly() && (ntohl(destination) >> 24) != 127) {
    fprintf(stderr, "qorhs-net: ICMP echo refused (loopback only)\n");
    SetLastError(WSAENETUNREACH);
    return 0;
  }
  // A new number per call makes a late reply to an earlier, timed-out echo fail the comparison
  // below.
  const uint16_t sequence = ++f->sequence;
  std::vector<uint8_t> packet(8 + requestSize);
  packet[0] = 8;  // echo request
  packet[4] = static_cast<uint8_t>(f->id >> 8);
  packet[5] = static_cast<uint8_t>(f->id);
  packet[6] = static_cast<uint8_t>(sequence >> 8);
  packet[7] = static_cast<uint8_t>(sequence);
  if (requestSize) memcpy(packet.data() + 8, request, requestSize);
  // Bytes 2 and 3 are still zero from the vector's initialisation, as the sum requires.
  const uint16_t sum = Checksum(packet.data(), packet.size());
  packet[2] = static_cast<uint8_t>(sum >> 8);
  packet[3] = static_cast<uint8_t>(sum);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = destination;
  const auto start = std::chrono::steady_clock::now();
  if (sendto(f->fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
    plat::SetLastErrorFromErrno(errno);
    return 0;
  }
  // Counted from before the send. A timeout of 0 leaves the loop before the first poll and reports
  // a timeout.
  const auto deadline = start + std::chrono::milliseconds(timeout);
  uint8_t buffer[65536];
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    pollfd p{f->fd, POLLIN, 0};
    // The cast rounds down, so 0.4 ms left would become 0 and spin; the extra millisecond makes
    // poll sleep.
    const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
    if (poll(&p, 1, left) <= 0) continue;
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = recvfrom(f->fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n <= 0) continue;
    size_t at = 0;
    if (f->raw) {
      // The low four bits give the IP header length in 32-bit words: 5 means 20 bytes.
      at = static_cast<size_t>(buffer[0] & 0x0F) * 4;
      if (static_cast<size_t>(n) < at + 8) continue;
    }
    const uint8_t* h = buffer + at;
    const size_t length = static_cast<size_t>(n) - at;
    // Only type 0, an echo reply, counts. A raw socket on loopback also sees the outgoing request,
    // type 8.
    if (length < 8 || h[0] != 0 || (h[6] << 8 | h[7]) != sequence) continue;
    // Raw sockets receive other programs' ICMP too. A ping socket is filtered by the kernel, which
    // puts its own identifier in the packet, so f->id is not compared there.
    if (f->raw && (h[4] << 8 | h[5]) != f->id) continue;
    auto* r = static_cast<ICMP_ECHO_REPLY*>(reply);
    memset(r, 0, sizeof *r);
    r->Address = from.sin_addr.s_addr;
    r->Status = IP_SUCCESS;
    r->RoundTripTime = static_cast<ULONG>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    // Data longer than the space behind the reply structure is cut off, and DataSize reports the
    // copied part.
    const size_t data = std::min<size_t>(length - 8, replySize - sizeof *r);
    r->DataSize = static_cast<USHORT>(data);
    r->Data = static_cast<uint8_t*>(reply) + sizeof *r;
    memcpy(r->Data, h + 8, data);
    // Byte 8 of the IP header is the TTL. A ping socket delivers no header, so a fixed 64 is
    // reported.
    r->Options.Ttl = f->raw ? buffer[8] : 64;
    return 1;
  }
  // A timeout still fills in the reply, so the caller can read the status although the count
  // returned is 0.
  auto* r = static_cast<ICMP_ECHO_REPLY*>(reply);
  memset(r, 0, sizeof *r);
  r->Status = IP_REQ_TIMED_OUT;
  SetLastError(IP_REQ_TIMED_OUT);
  return 0;
}

DWORD GetIpAddrTable(MIB_IPADDRTABLE* table, ULONG* size, BOOL) {
  if (!size) return ERROR_INVALID_PARAMETER;
  std::vector<MIB_IPADDRROW> rows;
  std::optional<std::vector<std::pair<DWORD, DWORD>>> hooked;
  {
    ChangeState& s = State();
    std::lock_guard<std::mutex> g(s.mu);
    // Copied so that the table is built without holding the lock.
    hooked = s.interfaces;
  }
  if (hooked) {
    DWORD index = 1;
    for (const auto& [address, mask] : *hooked) {
      MIB_IPADDRROW r{};
      r.dwAddr = address;
      r.dwMask = mask;
      r.dwIndex = index++;
      r.dwBCastAddr = 1;
      r.dwReasmSize = 65535;
      rows.push_back(r);
    }
  } else {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return plat::SetLastErrorFromErrno(errno);
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
      MIB_IPADDRROW r{};
      r.dwAddr = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
      if (a->ifa_netmask) r.dwMask = reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr;
      r.dwIndex = if_nametoindex(a->ifa_name);
      r.dwBCastAddr = 1;
      r.dwReasmSize = 65535;
      rows.push_back(r);
    }
    freeifaddrs(list);
  }
  // An empty list still asks for room for one row.
  const ULONG need = static_cast<ULONG>(sizeof(DWORD) + sizeof(MIB_IPADDRROW) * std::max<size_t>(rows.size(), 1));
  // Callers may pass a null table first to learn the size, then call again with a buffer.
  if (!table || *size < need) {
    *size = need;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  table->dwNumEntries = static_cast<DWORD>(rows.size());
  if (!rows.empty()) memcpy(table->table, rows.data(), rows.size() * sizeof(MIB_IPADDRROW));
  return NO_ERROR;
}

// Only the blocking form is supported: it returns NO_ERROR on a change and ERROR_OPERATION_ABORTED
// on a release.
DWORD NotifyAddrChange(HANDLE* handle, void* overlapped) {
  if (handle || overlapped) return ERROR_NOT_SUPPORTED;
  ChangeState& s = State();
  Waiter w{GetCurrentThreadId(), eventfd(0, EFD_CLOEXEC)};
  if (w.wake < 0) return plat::SetLastErrorFromErrno(errno);
  int link = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  // Without a netlink socket the wait goes on, ended only by a release or an injected change.
  if (link >= 0) {
    sockaddr_nl a{};
    a.nl_family = AF_NETLINK;
    a.nl_groups = RTMGRP_IPV4_IFADDR;
    if (bind(link, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(link);
      link = -1;
    }
  }
  {
    std::lock_guard<std::mutex> g(s.mu);
    // Checked under the same lock that adds the waiter, so a release either left its entry here or
    // finds the waiter in the list.
    if (s.releasedEarly.erase(w.thread)) w.released = true;
    s.waiters.push_back(&w);
  }
  DWORD result = NO_ERROR;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(s.mu);
      // Tested before every poll, including the first, and ahead of changed: a release wins when
      // both are set.
      if (w.released) {
        result = ERROR_OPERATION_ABORTED;
        break;
      }
      if (w.changed) break;
    }
    pollfd p[2] = {{w.wake, POLLIN, 0}, {link, POLLIN, 0}};
    // After EINTR the revents are still zero, so the loop just checks the flags and polls again.
    if (poll(p, link >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) {
      result = plat::SetLastErrorFromErrno(errno);
      break;
    }
    if (p[0].revents & POLLIN) {
      uint64_t v;
      // Resets the counter; left readable, it would make every later poll return at once.
      if (read(w.wake, &v, sizeof v) < 0) {
        // The flags below tell what woke the wait.
      }
    }
    if (link >= 0 && (p[1].revents & POLLIN)) {
      char buffer[8192];
      const ssize_t n = recv(link, buffer, sizeof buffer, 0);
      if (n > 0 && IsAddressChange(buffer, n)) break;
    }
  }
  {
    // w must leave the list before its eventfd is closed and its stack frame ends, since other
    // threads reach it through the list.
    std::lock_guard<std::mutex> g(s.mu);
    s.waiters.remove(&w);
  }
  if (link >= 0) close(link);
  close(w.wake);
  if (result != NO_ERROR) SetLastError(result);
  return result;
}

namespace plat::net {

// Thread 0 releases all current waiters. The result tells whether a wait was found.
bool ReleaseAddrChangeWait(DWORD threadId) {
  ChangeState& s = State();
  std::lock_guard<std::mutex> g(s.mu);
  bool any = false;
  for (Waiter* w : s.waiters) {
    if (threadId != 0 && w->thread != threadId) continue;
    w->released = true;
    Wake(w);
    any = true;
  }
  // A release for a named thread is kept for its next wait; one for thread 0 is not.
  if (!any && threadId != 0) s.releasedEarly.insert(threadId);
  return any;
}

// Drops a kept release, so that the thread's next wait does not end at once.
void ForgetAddrChangeRelease(DWORD threadId) {
  ChangeState& s = State();
  std::lock_guard<std::mutex> g(s.mu);
  s.releasedEarly.erase(threadId);
}

void RegisterIcmpExports() {
  static std::once_flag once;
  std::call_once(once, [] {
    plat::RegisterModuleExport("ICMP.DLL", "IcmpCreateFile", reinterpret_cast<FARPROC>(&IcmpCreateFile));
    plat::RegisterModuleExport("ICMP.DLL", "IcmpCloseHandle", reinterpret_cast<FARPROC>(&IcmpCloseHandle));
    plat::RegisterModuleExport("ICMP.DLL", "IcmpSendEcho", reinterpret_cast<FARPROC>(&IcmpSendEcho));
  });
}

}  // namespace plat::net

namespace plat::testing {

// Reaches only waits already in the list; unlike a release, nothing is kept for later ones.
void InjectAddrChange() {
  ChangeState& s = State();
  std::lock_guard<std::mutex> g(s.mu);
  for (Waiter* w : s.waiters) {
    w->changed = true;
    Wake(w);
  }
}

// A counted waiter may not have reached poll yet, but a change injected then still ends its wait
// through the flag.
unsigned AddrChangeWaiters() {
  ChangeState& s = State();
  std::lock_guard<std::mutex> g(s.mu);
  return static_cast<unsigned>(s.waiters.size());
}

// With clear set the list passed in is ignored and the system's addresses return. Waiters are not
// woken; that takes InjectAddrChange.
void SetInterfaces(const std::vector<std::pair<DWORD, DWORD>>& interfaces, bool clear) {
  ChangeState& s = State();
  std::lock_guard<std::mutex> g(s.mu);
  if (clear)
    s.interfaces.reset();
  else
    s.interfaces = interfaces;
}

}  // namespace plat::testing
