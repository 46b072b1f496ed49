// Traffic control over socket options: flows carry a DSCP and an 802.1p
// class, filters put them on the process's own UDP sockets as IP_TOS and
// SO_PRIORITY (plat/traffic.h).
#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <plat/errors.h>
#include <plat/traffic.h>
#include <plat/winsock.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "net_internal.h"

namespace plat::net {

// Puts DSCP and priority marks on UDP sockets in two ways: ApplyQos marks one socket directly from
// a QOS record, and the Tc calls build a chain of client, interface, flow and filter, where
// sockets are touched when a filter is added or deleted. Both end in MarkSocket. The Tc objects
// live in one process-wide State, whose mutex guards the maps, the handle counter and the counts
// that tie the objects together. Those counts force teardown from the bottom up: a flow with
// filters and a client with flows refuse to go.
int MarkSocket(int fd, int dscp, int priority) {
  // Setting IP_TOS also sets the socket's priority from the TOS bits: a
  // priority that is to stay is put back afterwards.
  if (priority < 0) {
    // A negative priority means keep the present one; it has to be read before IP_TOS is set,
    // since that call overwrites it.
    socklen_t len = sizeof priority;
    if (::getsockopt(fd, SOL_SOCKET, SO_PRIORITY, &priority, &len) != 0) return errno;
  }
  // The DSCP fills the upper six bits of the TOS byte and the two ECN bits below stay zero: DSCP
  // 40 becomes 160.
  const int tos = dscp << 2;
  if (::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0) return errno;
  if (::setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &priority, sizeof priority) != 0) return errno;
  return 0;
}

namespace {

// The marking a service type stands for: the DSCP and 802.1p values the
// system's packet scheduler gives conforming traffic by default. False for
// a type that names no marking.
bool ServiceMarking(ULONG serviceType, int* dscp, int* priority) {
  switch (serviceType) {
    case SERVICETYPE_NOTRAFFIC:
    case SERVICETYPE_BESTEFFORT:
    case SERVICETYPE_QUALITATIVE:
      *dscp = 0;
      *priority = 0;
      return true;
    case SERVICETYPE_CONTROLLEDLOAD:
      *dscp = 24;
      *priority = 4;
      return true;
    case SERVICETYPE_GUARANTEED:
      *dscp = 40;
      *priority = 5;
      return true;
    case SERVICETYPE_NETWORK_CONTROL:
      *dscp = 48;
      *priority = 7;
      return true;
    default:
      return false;
  }
}

}  // namespace

// Turns the sending half of a QOS record into a mark on one datagram socket and returns a WSA
// code, 0 for success. The receiving half is not looked at.
int ApplyQos(const SocketRef& r, const void* qos, DWORD length) {
  if (!qos || length < sizeof(QOS)) return WSAEFAULT;
  if (r->type != SOCK_DGRAM) return WSAEOPNOTSUPP;
  QOS record;
  memcpy(&record, qos, sizeof record);
  // The high bits are requests to the signalling layer, not service types.
  const ULONG service = record.SendingFlowspec.ServiceType & 0x0000FFFFu;
  // No change leaves the socket's marks as they are; this is decided before ServiceMarking, which
  // would reject the type.
  if (service == SERVICETYPE_NOCHANGE) return 0;
  int dscp = 0, priority = 0;
  if (!ServiceMarking(service, &dscp, &priority)) return WSAEINVAL;
  const int err = MarkSocket(r->fd, dscp, priority);
  if (err == EPERM || err == EACCES) return WSAEACCES;
  return err ? WsaErrorFromErrno(err) : 0;
}

namespace {

// A flow copies its client's id rather than its interface's, so it outlives TcCloseInterface. The
// filters field counts the filters that still point at it and blocks deletion while above zero.
struct Flow {
  uintptr_t client = 0;
  int dscp = 0;
  int priority = -1;  // no traffic-class object
  int filters = 0;
};

// Keeps the address and port the filter was added with, so that deletion can look up the sockets
// bound there again.
struct Filter {
  uintptr_t flow = 0;
  uint32_t addr = 0;  // network order
  uint16_t port = 0;  // network order
};

struct Interface {
  std::string name;
  uintptr_t client = 0;
};

struct State {
  std::mutex mu;
  // One counter numbers clients, interfaces, flows and filters alike, so a handle of one kind is
  // not found in the map of another.
  uintptr_t next = 0x7C00;
  std::map<uintptr_t, int> clients;  // flows per client
  std::map<uintptr_t, Interface> interfaces;
  std::map<uintptr_t, Flow> flows;
  std::map<uintptr_t, Filter> filters;
};

State& S() {
  static State* s = new State();
  return *s;
}

HANDLE ToHandle(uintptr_t id) { return reinterpret_cast<HANDLE>(id); }
uintptr_t FromHandle(HANDLE h) { return reinterpret_cast<uintptr_t>(h); }

// The host's IPv4 interfaces and their addresses (network order).
std::map<std::string, std::vector<uint32_t>> Interfaces() {
  std::map<std::string, std::vector<uint32_t>> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface that is down or has no IPv4 address gets no entry; one with several addresses
    // arrives once per address and collects them under its name.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
    out[i->ifa_name].push_back(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
  }
  freeifaddrs(list);
  return out;
}

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

constexpr size_t Align4(size_t n) { return (n + 3) & ~size_t{3}; }

// Bytes of one descriptor: the fixed part, the addresses after the first,
// then the name twice (as name and as id).
size_t DescriptorSize(const std::string& name, size_t addresses) {
  const size_t entry = Align4(offsetof(NETWORK_ADDRESS, Address) + sizeof(NETWORK_ADDRESS_IP));
  const size_t list = offsetof(TC_IFC_DESCRIPTOR, AddressListDesc) + offsetof(ADDRESS_LIST_DESCRIPTOR, AddressList) +
                      offsetof(NETWORK_ADDRESS_LIST, Address) + entry * addresses;
  // With a two-byte WCHAR, "eth0" takes (4 + 1) * 2 = 10 bytes, padded to 12, and the two copies
  // 24.
  const size_t text = (name.size() + 1) * sizeof(WCHAR);
  size_t size = Align4(list);
  size = (size + alignof(WCHAR*) - 1) & ~(alignof(WCHAR*) - 1);
  size += 2 * Align4(text);
  // Descriptors stand back to back, so each length is rounded up to keep the next one aligned.
  size = (size + alignof(TC_IFC_DESCRIPTOR) - 1) & ~(alignof(TC_IFC_DESCRIPTOR) - 1);
  return size < sizeof(TC_IFC_DESCRIPTOR) ? sizeof(TC_IFC_DESCRIPTOR) : size;
}

}  // namespace
}  // namespace plat::net

using plat::net::FromHandle;
using plat::net::S;
using plat::net::ToHandle;

ULONG TcRegisterClient(ULONG version, HANDLE, const TCI_CLIENT_FUNC_LIST* handlers, HANDLE* client) {
  if (!handlers || !client) return ERROR_INVALID_PARAMETER;
  if (version != CURRENT_TCI_VERSION) return ERROR_INCOMPATIBLE_TCI_VERSION;
  auto& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  const uintptr_t id = ++s.next;
  s.clients[id] = 0;
  *client = ToHandle(id);
  return NO_ERROR;
}

ULONG TcDeregisterClient(HANDLE client) {
  auto& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  auto it = s.clients.find(FromHandle(client));
  if (it == s.clients.end()) return ERROR_INVALID_HANDLE;
  // Only flows hold a client; open interfaces do not, and TcAddFlow then rejects them because
  // their client is gone.
  if (it->second > 0) return ERROR_TC_SUPPORTED_OBJECTS_EXIST;
  s.clients.erase(it);
  return NO_ERROR;
}

// Works in two rounds: a null or short buffer yields the needed size in *size, and a second call
// with that much room gets the descriptors packed one after another. Interfaces are read afresh
// each time, so the need can grow between the calls and a caller should be ready to repeat.
ULONG TcEnumerateInterfaces(HANDLE client, ULONG* size, TC_IFC_DESCRIPTOR* buffer) {
  if (!size) return ERROR_INVALID_PARAMETER;
  {
    auto& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    if (!s.clients.count(FromHandle(client))) return ERROR_INVALID_HANDLE;
  }
  const auto interfaces = plat::net::Interfaces();
  size_t need = 0;
  for (const auto& [name, addrs] : interfaces) need += plat::net::DescriptorSize(name, addrs.size());
  if (need > 0xFFFFFFFFu) return ERROR_NOT_ENOUGH_MEMORY;
  if (!buffer || *size < need) {
    const bool none = need == 0;
    *size = static_cast<ULONG>(need);
    return none ? NO_ERROR : ERROR_INSUFFICIENT_BUFFER;
  }
  memset(buffer, 0, need);
  auto* at = reinterpret_cast<unsigned char*>(buffer);
  const size_t entry = plat::net::Align4(offsetof(NETWORK_ADDRESS, Address) + sizeof(NETWORK_ADDRESS_IP));
  for (const auto& [name, addrs] : interfaces) {
    const size_t length = plat::net::DescriptorSize(name, addrs.size());
    auto* d = reinterpret_cast<TC_IFC_DESCRIPTOR*>(at);
    d->Length = static_cast<ULONG>(length);
    NETWORK_ADDRESS_LIST& list = d->AddressListDesc.AddressList;
    list.AddressCount = static_cast<LONG>(addrs.size());
    list.AddressType = NDIS_PROTOCOL_ID_TCP_IP;
    auto* a = reinterpret_cast<unsigned char*>(&list.Address[0]);
    for (uint32_t addr : addrs) {
      auto* na = reinterpret_cast<NETWORK_ADDRESS*>(a);
      na->AddressLength = sizeof(NETWORK_ADDRESS_IP);
      na->AddressType = NDIS_PROTOCOL_ID_TCP_IP;
      NETWORK_ADDRESS_IP ip{};
      ip.in_addr = addr;
      memcpy(na->Address, &ip, sizeof ip);
      a += entry;
    }
    // The names go at the end of the descriptor.
    const std::u16string wide = plat::net::Wide(name);
    const size_t text = plat::net::Align4((wide.size() + 1) * sizeof(WCHAR));
    // Counted back from the end, so rounding slack in the length falls between addresses and
    // names. For a text of 12 bytes the name starts 24 before the end and the id 12.
    auto* nameAt = reinterpret_cast<WCHAR*>(at + length - 2 * text);
    auto* idAt = reinterpret_cast<WCHAR*>(at + length - text);
    memcpy(nameAt, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
    memcpy(idAt, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
    d->pInterfaceName = nameAt;
    d->pInterfaceID = idAt;
    at += length;
  }
  *size = static_cast<ULONG>(need);
  return NO_ERROR;
}

ULONG TcOpenInterfaceW(const WCHAR* name, HANDLE client, HANDLE, HANDLE* ifc) {
  if (!name || !ifc) return ERROR_INVALID_PARAMETER;
  std::string narrow;
  for (const WCHAR* p = name; *p; ++p) narrow += static_cast<char>(*p);
  // Read before the lock is taken, which keeps the system query out of the time other Tc calls
  // have to wait.
  const auto interfaces = plat::net::Interfaces();
  auto& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  if (!s.clients.count(FromHandle(client))) return ERROR_INVALID_HANDLE;
  if (!interfaces.count(narrow)) return ERROR_NOT_FOUND;
  const uintptr_t id = ++s.next;
  s.interfaces[id] = plat::net::Interface{narrow, FromHandle(client)};
  *ifc = ToHandle(id);
  return NO_ERROR;
}

ULONG TcCloseInterface(HANDLE ifc) {
  auto& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  return s.interfaces.erase(FromHandle(ifc)) ? NO_ERROR : ERROR_INVALID_HANDLE;
}

ULONG TcAddFlow(HANDLE ifc, HANDLE, ULONG, TC_GEN_FLOW* flow, HANDLE* flowHandle) {
  if (!flow || !flowHandle) return ERROR_INVALID_PARAMETER;
  plat::net::Flow f;
  bool haveDscp = false;
  const auto* objects = reinterpret_cast<const unsigned char*>(flow->TcObjects);
  // Walks variable-length objects, each led by a header with its type and full length. Other types
  // are stepped over, and if a type comes twice the later one wins.
  for (size_t at = 0; at + sizeof(QOS_OBJECT_HDR) <= flow->TcObjectsLength;) {
    QOS_OBJECT_HDR h;
    memcpy(&h, objects + at, sizeof h);
    // A length below the header's could let the loop stand still on the same bytes, and one past
    // the end would read beyond the caller's buffer.
    if (h.ObjectLength < sizeof h || at + h.ObjectLength > flow->TcObjectsLength) return ERROR_INVALID_PARAMETER;
    if (h.ObjectType == QOS_OBJECT_DS_CLASS && h.ObjectLength >= sizeof(QOS_DS_CLASS)) {
      QOS_DS_CLASS ds;
      memcpy(&ds, objects + at, sizeof ds);
      if (ds.DSField > 63) return ERROR_INVALID_DIFFSERV_CODE_POINT;
      f.dscp = static_cast<int>(ds.DSField);
      haveDscp = true;
    } else if (h.ObjectType == QOS_OBJECT_TRAFFIC_CLASS && h.ObjectLength >= sizeof(QOS_TRAFFIC_CLASS)) {
      QOS_TRAFFIC_CLASS tc;
      memcpy(&tc, objects + at, sizeof tc);
      if (tc.TrafficClass > 7) return ERROR_INVALID_TRAFFIC_CLASS;
      f.priority = static_cast<int>(tc.TrafficClass);
    }
    at += h.ObjectLength;
  }
  // The DSCP object is required, the traffic class is optional: without it priority stays -1 and
  // the sockets keep theirs.
  if (!haveDscp) return ERROR_INVALID_PARAMETER;
  auto& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  auto in = s.interfaces.find(FromHandle(ifc));
  if (in == s.interfaces.end()) return ERROR_INVALID_HANDLE;
  // The flow belongs to the client the interface was opened for.
  auto owner = s.clients.find(in->second.client);
  if (owner == s.clients.end()) return ERROR_INVALID_HANDLE;
  ++owner->second;
  const uintptr_t id = ++s.next;
  f.client = owner->first;
  s.flows[id] = f;
  *flowHandle = ToHandle(id);
  return NO_ERROR;
}

ULONG TcDeleteFlow(HANDLE flow) {
  auto& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  auto it = s.flows.find(FromHandle(flow));
  if (it == s.flows.end()) return ERROR_INVALID_HANDLE;
  if (it->second.filters > 0) return ERROR_TC_SUPPORTED_OBJECTS_EXIST;
  auto owner = s.clients.find(it->second.client);
  if (owner != s.clients.end() && owner->second > 0) --owner->second;
  s.flows.erase(it);
  return NO_ERROR;
}

// Checks the pattern, marks the matching sockets and only then records the filter, so a refused
// filter leaves no entry behind. The State mutex is held from the flow lookup on, marking
// included, which also keeps the reference to the flow valid.
ULONG TcAddFilter(HANDLE flow, TC_GEN_FILTER* filter, HANDLE* filterHandle) {
  if (!filter || !filterHandle || filter->AddressType != NDIS_PROTOCOL_ID_TCP_IP ||
      filter->PatternSize != sizeof(IP_PATTERN) || !filter->Pattern || !filter->Mask)
    return ERROR_INVALID_PARAMETER;
  IP_PATTERN pattern, mask;
  memcpy(&pattern, filter->Pattern, sizeof pattern);
  memcpy(&mask, filter->Mask, sizeof mask);
  // Only a socket's own address, port and protocol can be matched here.
  if (pattern.ProtocolId != IPPROTO_UDP || mask.SrcAddr != 0xFFFFFFFFu || mask.tcSrcPort != 0xFFFFu ||
      mask.DstAddr != 0 || mask.tcDstPort != 0)
    return ERROR_INVALID_PARAMETER;
  auto& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  auto it = s.flows.find(FromHandle(flow));
  if (it == s.flows.end()) return ERROR_INVALID_HANDLE;
  const plat::net::Flow& f = it->second;
  // Marks every socket or none: a refusal sets them back.
  const int err = plat::net::ForUdpSocketsBoundTo(pattern.SrcAddr, pattern.tcSrcPort,
                                                  [&](const plat::net::SocketRef&, int fd) {
                                                    return plat::net::MarkSocket(fd, f.dscp, f.priority);
                                                  });
  if (err != 0) {
    plat::net::ForUdpSocketsBoundTo(pattern.SrcAddr, pattern.tcSrcPort, [&](const plat::net::SocketRef&, int fd) {
      // DSCP goes back to 0. Priority goes to 0 only if the flow set one; -1 makes MarkSocket
      // leave it, since adding did not change it.
      plat::net::MarkSocket(fd, 0, f.priority >= 0 ? 0 : -1);
      return 0;
    });
    return err == EPERM || err == EACCES ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER;
  }
  const uintptr_t id = ++s.next;
  s.filters[id] = plat::net::Filter{it->first, pattern.SrcAddr, pattern.tcSrcPort};
  ++it->second.filters;
  *filterHandle = ToHandle(id);
  return NO_ERROR;
}

ULONG TcDeleteFilter(HANDLE filter) {
  auto& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  auto it = s.filters.find(FromHandle(filter));
  if (it == s.filters.end()) return ERROR_INVALID_HANDLE;
  // Copied because erase destroys the entry, and the flow, address and port are needed afterwards.
  const plat::net::Filter f = it->second;
  s.filters.erase(it);
  auto flow = s.flows.find(f.flow);
  int priority = -1;
  if (flow != s.flows.end()) {
    --flow->second.filters;
    priority = flow->second.priority >= 0 ? 0 : -1;
  }
  plat::net::ForUdpSocketsBoundTo(f.addr, f.port, [&](const plat::net::SocketRef&, int fd) {
    plat::net::MarkSocket(fd, 0, priority);
    return 0;
  });
  return NO_ERROR;
}
