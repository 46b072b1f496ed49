// Traffic control and QoS records: the calls of the system's traffic-control
// library and the flow records that they and SIO_SET_QOS take.
//
// Differences from Windows: there is no packet scheduler. A flow's DS-class
// object becomes the IP_TOS byte (DSCP << 2) and its traffic-class object the
// socket priority (SO_PRIORITY) of this process's own UDP sockets that a
// filter names (local IPv4 address, local port, protocol 17), as they are
// when the filter is added; deleting the filter sets both back to 0. Token
// rates and the other flow values are kept, not enforced. The interfaces are
// the host's IPv4 interfaces, loopback included.
#pragma once
#include <plat/types.h>

#define CURRENT_TCI_VERSION 0x0002u
#define QOS_NOT_SPECIFIED 0xFFFFFFFFu
#define POSITIVE_INFINITY_RATE 0xFFFFFFFEu

#define SERVICETYPE_NOTRAFFIC 0x00000000u
#define SERVICETYPE_BESTEFFORT 0x00000001u
#define SERVICETYPE_CONTROLLEDLOAD 0x00000002u
#define SERVICETYPE_GUARANTEED 0x00000003u
#define SERVICETYPE_NETWORK_UNAVAILABLE 0x00000004u
#define SERVICETYPE_GENERAL_INFORMATION 0x00000005u
#define SERVICETYPE_NOCHANGE 0x00000006u
#define SERVICETYPE_NONCONFORMING 0x00000009u
#define SERVICETYPE_NETWORK_CONTROL 0x0000000Au
#define SERVICETYPE_QUALITATIVE 0x0000000Du
#define SERVICE_NO_TRAFFIC_CONTROL 0x81000000u
#define SERVICE_NO_QOS_SIGNALING 0x40000000u

#define QOS_OBJECT_DESTADDR 0x000007D4u     // 2004
#define QOS_OBJECT_DS_CLASS 0x00000FA1u     // 4001
#define QOS_OBJECT_TRAFFIC_CLASS 0x00000FA2u  // 4002

#define NDIS_PROTOCOL_ID_TCP_IP 0x02u

#ifndef ERROR_NOT_FOUND
#define ERROR_NOT_FOUND 1168u
#endif
#define ERROR_INCOMPATIBLE_TCI_VERSION 7052u
#define ERROR_TC_SUPPORTED_OBJECTS_EXIST 7053u
#define ERROR_INVALID_SERVICE_TYPE 7042u
#define ERROR_INVALID_DIFFSERV_CODE_POINT 7069u
#define ERROR_INVALID_TRAFFIC_CLASS 7071u

struct FLOWSPEC {
  ULONG TokenRate;
  ULONG TokenBucketSize;
  ULONG PeakBandwidth;
  ULONG Latency;
  ULONG DelayVariation;
  ULONG ServiceType;
  ULONG MaxSduSize;
  ULONG MinimumPolicedSize;
};

struct QOS_OBJECT_HDR {
  ULONG ObjectType;
  ULONG ObjectLength;  // of the whole object, header included
};

struct QOS_DS_CLASS {
  QOS_OBJECT_HDR ObjectHdr;
  ULONG DSField;  // DSCP, 0..63
};

struct QOS_TRAFFIC_CLASS {
  QOS_OBJECT_HDR ObjectHdr;
  ULONG TrafficClass;  // 802.1p priority, 0..7
};

// The QoS record of SIO_SET_QOS: only the sending service type is applied.
struct QOS_BUFFER {
  ULONG len;
  char* buf;
};
struct QOS {
  FLOWSPEC SendingFlowspec;
  FLOWSPEC ReceivingFlowspec;
  QOS_BUFFER ProviderSpecific;
};

// A flow: the sending and receiving flow specs and TcObjectsLength bytes
// of objects.
struct TC_GEN_FLOW {
  FLOWSPEC SendingFlowspec;
  FLOWSPEC ReceivingFlowspec;
  ULONG TcObjectsLength;
  QOS_OBJECT_HDR TcObjects[1];
};

// A filter pattern and its mask (addresses in network order, ports too).
struct IP_PATTERN {
  ULONG Reserved1;
  ULONG Reserved2;
  ULONG SrcAddr;
  ULONG DstAddr;
  USHORT tcSrcPort;
  USHORT tcDstPort;
  UCHAR ProtocolId;
  UCHAR Reserved3[3];
};

struct TC_GEN_FILTER {
  USHORT AddressType;  // NDIS_PROTOCOL_ID_TCP_IP
  ULONG PatternSize;   // sizeof(IP_PATTERN)
  void* Pattern;
  void* Mask;
};

// Interface descriptors, each Length bytes, one after the other.
struct NETWORK_ADDRESS_IP {
  USHORT sin_port;
  ULONG in_addr;  // network order
  UCHAR sin_zero[8];
};
struct NETWORK_ADDRESS {
  USHORT AddressLength;  // bytes of Address
  USHORT AddressType;    // NDIS_PROTOCOL_ID_TCP_IP: a NETWORK_ADDRESS_IP
  UCHAR Address[1];
};
struct NETWORK_ADDRESS_LIST {
  LONG AddressCount;
  USHORT AddressType;
  NETWORK_ADDRESS Address[1];  // each takes 4 + AddressLength bytes, rounded up to 4
};
struct ADDRESS_LIST_DESCRIPTOR {
  ULONG MediaType;
  NETWORK_ADDRESS_LIST AddressList;
};
struct TC_IFC_DESCRIPTOR {
  ULONG Length;
  LPWSTR pInterfaceName;
  LPWSTR pInterfaceID;
  ADDRESS_LIST_DESCRIPTOR AddressListDesc;
};

// Notification handlers: kept, never called (nothing changes behind a flow).
struct TCI_CLIENT_FUNC_LIST {
  void* ClNotifyHandler;
  void* ClAddFlowCompleteHandler;
  void* ClModifyFlowCompleteHandler;
  void* ClDeleteFlowCompleteHandler;
};

// Each returns NO_ERROR (0) or a Windows error number.
ULONG TcRegisterClient(ULONG version, HANDLE clientContext, const TCI_CLIENT_FUNC_LIST* handlers, HANDLE* client);
// ERROR_TC_SUPPORTED_OBJECTS_EXIST while the client has flows.
ULONG TcDeregisterClient(HANDLE client);
// The descriptors of the IPv4 interfaces; ERROR_INSUFFICIENT_BUFFER with the
// size needed in *size when the buffer is short.
ULONG TcEnumerateInterfaces(HANDLE client, ULONG* size, TC_IFC_DESCRIPTOR* buffer);
ULONG TcOpenInterfaceW(const WCHAR* name, HANDLE client, HANDLE context, HANDLE* ifc);
ULONG TcCloseInterface(HANDLE ifc);
// The DS-class object is needed; DSCP above 63 is ERROR_INVALID_DIFFSERV_CODE_POINT,
// a traffic class above 7 ERROR_INVALID_TRAFFIC_CLASS.
ULONG TcAddFlow(HANDLE ifc, HANDLE context, ULONG flags, TC_GEN_FLOW* flow, HANDLE* flowHandle);
// ERROR_TC_SUPPORTED_OBJECTS_EXIST while the flow has filters.
ULONG TcDeleteFlow(HANDLE flow);
// Marks the sockets the filter names. The system refusing a marking (a
// priority above 6 needs the network-administration capability) gives
// ERROR_ACCESS_DENIED and leaves the sockets as they were.
ULONG TcAddFilter(HANDLE flow, TC_GEN_FILTER* filter, HANDLE* filterHandle);
ULONG TcDeleteFilter(HANDLE filter);
