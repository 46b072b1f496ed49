// ICMP echo and the IPv4 address table in the form of the Windows IP helper:
// IcmpCreateFile / IcmpSendEcho / IcmpCloseHandle over a ping socket (a raw
// socket where the group range does not allow one), GetIpAddrTable from the
// interfaces, and a blocking NotifyAddrChange over a netlink socket.
#pragma once
#include <plat/types.h>

using IPAddr = DWORD;  // network order

struct IP_OPTION_INFORMATION {
  UCHAR Ttl;
  UCHAR Tos;
  UCHAR Flags;
  UCHAR OptionsSize;
  UCHAR* OptionsData;
};

struct ICMP_ECHO_REPLY {
  IPAddr Address;
  ULONG Status;  // IP_SUCCESS or IP_REQ_TIMED_OUT
  ULONG RoundTripTime;
  USHORT DataSize;
  USHORT Reserved;
  void* Data;
  IP_OPTION_INFORMATION Options;
};

constexpr ULONG IP_SUCCESS = 0;
constexpr ULONG IP_REQ_TIMED_OUT = 11010;

// INVALID_HANDLE_VALUE with ERROR_ACCESS_DENIED when neither socket kind may be opened.
HANDLE IcmpCreateFile();
BOOL IcmpCloseHandle(HANDLE icmp);
// One echo of the request bytes to the destination; the replies received (0
// or 1). A reply buffer smaller than sizeof(ICMP_ECHO_REPLY) + requestSize + 8
// fails with ERROR_INSUFFICIENT_BUFFER; no answer within timeout ms gives 0
// with IP_REQ_TIMED_OUT. Under the loopback-only guard a destination outside
// 127.0.0.0/8 fails with 10051.
DWORD IcmpSendEcho(HANDLE icmp, IPAddr destination, void* request, WORD requestSize, IP_OPTION_INFORMATION* options,
                   void* reply, DWORD replySize, DWORD timeout);

struct MIB_IPADDRROW {
  DWORD dwAddr;  // network order
  DWORD dwIndex;
  DWORD dwMask;  // network order
  DWORD dwBCastAddr;
  DWORD dwReasmSize;
  unsigned short unused1;
  unsigned short wType;
};

struct MIB_IPADDRTABLE {
  DWORD dwNumEntries;
  MIB_IPADDRROW table[1];
};

// The IPv4 addresses of the interfaces; ERROR_INSUFFICIENT_BUFFER with *size
// set when the table does not fit.
DWORD GetIpAddrTable(MIB_IPADDRTABLE* table, ULONG* size, BOOL order);
// Blocks until an IPv4 address is added or removed (both arguments null):
// NO_ERROR; ERROR_OPERATION_ABORTED when released; other arguments give
// ERROR_NOT_SUPPORTED.
DWORD NotifyAddrChange(HANDLE* handle, void* overlapped);

namespace plat::net {
// Releases the NotifyAddrChange wait of one thread (by id), or of every
// thread for 0 (shutdown), with ERROR_OPERATION_ABORTED; a thread that is
// not waiting yet is released at its next wait. False when nothing was released.
bool ReleaseAddrChangeWait(DWORD threadId);
// Drops a release kept for a thread that will not wait again (its waits are over).
void ForgetAddrChangeRelease(DWORD threadId);
// Puts the ICMP entries in the built-in "ICMP" module (done by WSAStartup).
void RegisterIcmpExports();
}  // namespace plat::net
