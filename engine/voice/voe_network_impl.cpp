/*
 * Implements the engine's per-channel network calls as checked wrappers: a call is traced, its
 * arguments are tested where they have limits, and a lambda then runs on the Channel that
 * OnChannel supplies. Calls that concern the engine's own sockets go through OnOwnSockets, which
 * refuses them while an external transport is in use. Feeding in received packets needs the
 * opposite state, so RegisterExternalTransport has to come first. A check that fails here stores
 * its reason as the last error in the shared state and returns the failure value. GetLocalIP works
 * without a channel and uses a short-lived socket transport instead.
 */
#include "engine/voice/voe_network_impl.h"

#include <cstdio>

#include "engine/voice/channel.h"
#include "engine/voice/trace.h"
#include "engine/voice/udp_transport.h"
#include "engine/voice/voe_channel_op.h"
#include "engine/voice/voe_errors.h"
#include "engine/voice/voice_engine_impl.h"

namespace vox {

// Expands to an expression on shared_, so it works only inside member functions. The -1 stands
// where a channel would go; the channel number is printed in the message text instead.
#define API_ID VoEId(shared_->instance_id(), -1)

namespace {

// The largest RTP packet the engine takes from an external transport, and
// the largest RTCP compound packet (one Ethernet payload).
constexpr uint32_t kMinRtpPacket = 12;
constexpr uint32_t kMaxRtpPacket = 807;
// Four bytes is the length of the common header that starts an RTCP packet, so anything shorter
// cannot be parsed.
constexpr uint32_t kMinRtcpPacket = 4;
constexpr uint32_t kMaxRtcpPacket = 1500;

}  // namespace

// The static_cast is unchecked and relies on every VoiceEngine being a VoiceEngineImpl. The return
// converts the engine to its VoENetwork base, so the caller holds the engine itself and not a
// separate object, and owes one Release() for the reference taken.
VoENetwork* VoENetwork::GetInterface(VoiceEngine* voiceEngine) {
  if (!voiceEngine) return nullptr;
  VoiceEngineImpl* engine = static_cast<VoiceEngineImpl*>(voiceEngine);
  engine->AddRef();
  return engine;
}

// shared_ is set in the initializer list because API_ID in the body already reads it; the pointer
// must not be null.
VoENetworkImpl::VoENetworkImpl(SharedData* shared) : shared_(shared) {
  Trace::Write(kTraceMemory, kTraceVoice, API_ID, "VoENetworkImpl() - ctor");
}

// The trace still reads shared_, so the shared state has to outlive this part of the engine.
VoENetworkImpl::~VoENetworkImpl() { Trace::Write(kTraceMemory, kTraceVoice, API_ID, "~VoENetworkImpl() - dtor"); }

// Wraps op in one more test and passes it to OnChannel. The failure value is a template parameter
// type so that the same helper serves calls returning int32_t (-1) and the bool call IPv6IsEnabled
// (false).
template <class Result, class Op>
Result VoENetworkImpl::OnOwnSockets(int32_t channel, const char* name, Result failure, Op op) {
  // The explicit return type makes both returns agree even if op yields a type that merely
  // converts to Result.
  return OnChannel(shared_, channel, name, failure, [&](Channel& ch) -> Result {
    // The test sits inside the lambda because the state belongs to the channel, which is known
    // only once OnChannel has supplied it.
    if (ch.ExternalTransport()) {
      char text[128];
      // name is the public method's name, so the stored error reads, for example, "EnableIPv6()
      // external transport is enabled". snprintf cuts off a longer text instead of overrunning the
      // buffer.
      std::snprintf(text, sizeof(text), "%s() external transport is enabled", name);
      shared_->SetLastError(VE_EXTERNAL_TRANSPORT_ENABLED, kTraceError, text);
      return failure;
    }
    return op(ch);
  });
}

// The transport is taken by reference and handed on to the channel. From then on OnOwnSockets
// rejects the socket calls for this channel, and the two Received calls become usable, as long as
// ch.ExternalTransport() reports true.
int32_t VoENetworkImpl::RegisterExternalTransport(int32_t channel, Transport& transport) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetExternalTransport(channel=%d, transport=0x%p)", channel,
               static_cast<void*>(&transport));
  return OnChannel(shared_, channel, "RegisterExternalTransport", -1,
                       [&](Channel& ch) { return ch.RegisterExternalTransport(transport); });
}

// Goes through plain OnChannel, since OnOwnSockets would refuse the call in the very state it is
// meant to end.
int32_t VoENetworkImpl::DeRegisterExternalTransport(int32_t channel) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "DeRegisterExternalTransport(channel=%d)", channel);
  return OnChannel(shared_, channel, "DeRegisterExternalTransport", -1,
                       [&](Channel& ch) { return ch.DeRegisterExternalTransport(); });
}

// Entry point for a host that receives RTP itself. The checks run from general to specific: engine
// state, length, pointer, then the channel's transport mode, so the last error names the first one
// that failed.
int32_t VoENetworkImpl::ReceivedRTPPacket(int32_t channel, const void* data, int32_t length) {
  Trace::Write(kTraceStream, kTraceVoice, API_ID, "ReceivedRTPPacket(channel=%d, length=%u)", channel, length);
  // Tested before the arguments, so that an engine that is not initialized reports VE_NOT_INITED
  // even when the arguments are bad too. The other methods here that check arguments keep the same
  // order.
  if (!shared_->statistics().Initialized()) {
    shared_->SetLastError(VE_NOT_INITED, kTraceError);
    return -1;
  }
  // The cast folds the negative case into the upper bound: -1 becomes 4294967295 and is rejected.
  // Both limits are inclusive, so a bare 12-byte RTP header passes and 11 bytes do not.
  if (static_cast<uint32_t>(length) < kMinRtpPacket || static_cast<uint32_t>(length) > kMaxRtpPacket) {
    shared_->SetLastError(VE_INVALID_PACKET, kTraceError, "ReceivedRTPPacket() invalid packet length");
    return -1;
  }
  if (!data) {
    shared_->SetLastError(VE_INVALID_ARGUMENT, kTraceError, "ReceivedRTPPacket() invalid data vector");
    return -1;
  }
  return OnChannel(shared_, channel, "ReceivedRTPPacket", -1, [&](Channel& ch) {
    // Packets are accepted from the host only when an external transport has replaced the sockets;
    // otherwise the channel would get packets from two sources.
    if (!ch.ExternalTransport()) {
      shared_->SetLastError(VE_INVALID_OPERATION, kTraceError, "ReceivedRTPPacket() external transport is not enabled");
      return -1;
    }
    return ch.ReceivedRTPPacket(static_cast<const int8_t*>(data), length);
  });
}

// The RTCP twin of ReceivedRTPPacket, with the same order of checks but its own length limits of 4
// to 1500 bytes inclusive.
int32_t VoENetworkImpl::ReceivedRTCPPacket(int32_t channel, const void* data, int32_t length) {
  Trace::Write(kTraceStream, kTraceVoice, API_ID, "ReceivedRTCPPacket(channel=%d, length=%u)", channel, length);
  if (!shared_->statistics().Initialized()) {
    shared_->SetLastError(VE_NOT_INITED, kTraceError);
    return -1;
  }
  // The upper bound keeps a host's packet within what a transport would
  // have delivered.
  if (static_cast<uint32_t>(length) < kMinRtcpPacket || static_cast<uint32_t>(length) > kMaxRtcpPacket) {
    shared_->SetLastError(VE_INVALID_PACKET, kTraceError, "ReceivedRTCPPacket() invalid packet length");
    return -1;
  }
  if (!data) {
    shared_->SetLastError(VE_INVALID_ARGUMENT, kTraceError, "ReceivedRTCPPacket() invalid data vector");
    return -1;
  }
  return OnChannel(shared_, channel, "ReceivedRTCPPacket", -1, [&](Channel& ch) {
    // Same rule as for RTP: without an external transport the packet is refused and never reaches
    // the channel.
    if (!ch.ExternalTransport()) {
      shared_->SetLastError(VE_INVALID_OPERATION, kTraceError,
                            "ReceivedRTCPPacket() external transport is not enabled");
      return -1;
    }
    return ch.ReceivedRTCPPacket(static_cast<const int8_t*>(data), length);
  });
}

// Only the buffer needs a null check, as the ports are references. When a check fails before the
// channel is reached, the three outputs keep the caller's values.
int32_t VoENetworkImpl::GetSourceInfo(int32_t channel, int32_t& rtpPort, int32_t& rtcpPort, char ipAddr[64]) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetSourceInfo(channel=%d, rtpPort=?, rtcpPort=?, ipAddr[]=?)",
               channel);
  if (!shared_->statistics().Initialized()) {
    shared_->SetLastError(VE_NOT_INITED, kTraceError);
    return -1;
  }
  if (!ipAddr) {
    shared_->SetLastError(VE_INVALID_ARGUMENT, kTraceError, "GetSourceInfo() invalid IP-address buffer");
    return -1;
  }
  // A source address is known only from the engine's own sockets, so with an external transport
  // this fails instead of returning stale or empty data.
  return OnOwnSockets(channel, "GetSourceInfo", -1,
                      [&](Channel& ch) { return ch.GetSourceInfo(rtpPort, rtcpPort, ipAddr); });
}

// Writes the machine's own address as text, dotted IPv4 or full-length IPv6. The text is built in
// a local buffer and copied at the end, so ipAddr is untouched on every failure path.
int32_t VoENetworkImpl::GetLocalIP(char ipAddr[64], bool ipv6) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetLocalIP(ipAddr[]=?, ipv6=%d)", ipv6);
  if (!shared_->statistics().Initialized()) {
    shared_->SetLastError(VE_NOT_INITED, kTraceError);
    return -1;
  }
  if (!ipAddr) {
    shared_->SetLastError(VE_INVALID_ARGUMENT, kTraceError, "GetLocalIP() invalid IP-address buffer");
    return -1;
  }
  // A named variable rather than a literal, which allows Create to take the thread count by
  // reference.
  uint8_t threads = 1;
  // The transport is made with -1 for its id because no channel is involved. It must be destroyed
  // on each path from here on, including the two error returns below.
  UdpTransport* transport = UdpTransport::Create(-1, threads);
  if (!transport) {
    shared_->SetLastError(VE_SOCKET_TRANSPORT_MODULE_ERROR, kTraceError, "GetLocalIP() failed to create socket module");
    return -1;
  }
  char text[64] = {};
  if (ipv6) {
    uint8_t ip[16] = {};
    if (UdpTransport::LocalHostAddressIPV6(ip) != 0) {
      shared_->SetLastError(VE_INVALID_IP_ADDRESS, kTraceError, "GetLocalIP() failed to retrieve local IP - 1");
      UdpTransport::Destroy(transport);
      return -1;
    }
    // Prints sixteen bytes as eight groups of four hex digits without shortening runs of zeros, so
    // the loopback address becomes 0000:0000:0000:0000:0000:0000:0000:0001. That is always 39
    // characters plus the terminator, which fits in 64.
    std::snprintf(text, sizeof(text), "%.2x%.2x:%.2x%.2x:%.2x%.2x:%.2x%.2x:%.2x%.2x:%.2x%.2x:%.2x%.2x:%.2x%.2x", ip[0],
                  ip[1], ip[2], ip[3], ip[4], ip[5], ip[6], ip[7], ip[8], ip[9], ip[10], ip[11], ip[12], ip[13], ip[14],
                  ip[15]);
  } else {
    uint32_t ip = 0;
    if (UdpTransport::LocalHostAddress(ip) != 0) {
      shared_->SetLastError(VE_INVALID_IP_ADDRESS, kTraceError, "GetLocalIP() failed to retrieve local IP - 2");
      UdpTransport::Destroy(transport);
      return -1;
    }
    // The first number comes from the highest byte, so ip has to be in host order: 0xC0A80001
    // gives 192.168.0.1.
    std::snprintf(text, sizeof(text), "%d.%d.%d.%d", static_cast<int>((ip >> 24) & 0xFF),
                  static_cast<int>((ip >> 16) & 0xFF), static_cast<int>((ip >> 8) & 0xFF), static_cast<int>(ip & 0xFF));
  }
  // The size is written out because ipAddr is a pointer here and sizeof would give the pointer's
  // size; the caller must provide 64 bytes.
  std::snprintf(ipAddr, 64, "%s", text);
  UdpTransport::Destroy(transport);
  Trace::Write(kTraceStateInfo, kTraceVoice, API_ID, "GetLocalIP() => ipAddr=%s", ipAddr);
  return 0;
}

// Goes through OnOwnSockets because the IP version is a property of sockets that an external
// transport replaces.
int32_t VoENetworkImpl::EnableIPv6(int32_t channel) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "EnableIPv6(channel=%d)", channel);
  return OnOwnSockets(channel, "EnableIPv6", -1, [](Channel& ch) { return ch.EnableIPv6(); });
}

// A false result has two meanings: IPv6 is off, or the call failed, for example because an
// external transport is in use. The last error tells the failure apart.
bool VoENetworkImpl::IPv6IsEnabled(int32_t channel) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "IPv6IsEnabled(channel=%d)", channel);
  return OnOwnSockets(channel, "IPv6IsEnabled", false, [](Channel& ch) { return ch.IPv6IsEnabled(); });
}

// Passes the ports and the address to the channel after range checks on the ports only; the
// address text is not examined at this level.
int32_t VoENetworkImpl::SetSourceFilter(int32_t channel, int32_t rtpPort, int32_t rtcpPort, const char ipAddr[64]) {
  // A null address is a legal argument, being the default, but must not reach a %s conversion,
  // hence the two trace calls.
  if (ipAddr) {
    Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetSourceFilter(channel=%d, rtpPort=%d, rtcpPort=%d, ipAddr=%s)",
                 channel, rtpPort, rtcpPort, ipAddr);
  } else {
    Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetSourceFilter(channel=%d, rtpPort=%d, rtcpPort=%d)", channel,
                 rtpPort, rtcpPort);
  }
  if (!shared_->statistics().Initialized()) {
    shared_->SetLastError(VE_NOT_INITED, kTraceError);
    return -1;
  }
  // The unsigned comparison rejects negative ports together with those above 65535, while 0
  // passes; rtcpPort even defaults to 0.
  if (static_cast<uint32_t>(rtpPort) > 65535) {
    shared_->SetLastError(VE_INVALID_PORT_NMBR, kTraceError, "SetSourceFilter() invalid RTP port");
    return -1;
  }
  if (static_cast<uint32_t>(rtcpPort) > 65535) {
    shared_->SetLastError(VE_INVALID_PORT_NMBR, kTraceError, "SetSourceFilter() invalid RTCP port");
    return -1;
  }
  return OnOwnSockets(channel, "SetSourceFilter", -1,
                      [&](Channel& ch) { return ch.SetSourceFilter(rtpPort, rtcpPort, ipAddr); });
}

// Reads back through the channel what SetSourceFilter handed to it. The address buffer is required
// here, although the address is optional when setting.
int32_t VoENetworkImpl::GetSourceFilter(int32_t channel, int32_t& rtpPort, int32_t& rtcpPort, char ipAddr[64]) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetSourceFilter(channel=%d, rtpPort=?, rtcpPort=?, ipAddr[]=?)",
               channel);
  if (!shared_->statistics().Initialized()) {
    shared_->SetLastError(VE_NOT_INITED, kTraceError);
    return -1;
  }
  if (!ipAddr) {
    shared_->SetLastError(VE_INVALID_ARGUMENT, kTraceError, "GetSourceFilter() invalid IP-address buffer");
    return -1;
  }
  return OnOwnSockets(channel, "GetSourceFilter", -1,
                      [&](Channel& ch) { return ch.GetSourceFilter(rtpPort, rtcpPort, ipAddr); });
}

// Marks outgoing packets through the channel. DSCP and priority are range-checked first, then
// their combination with useSetSockopt, so a bad value is reported before a conflict.
int32_t VoENetworkImpl::SetSendTOS(int32_t channel, int32_t DSCP, int32_t priority, bool useSetSockopt) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetSendTOS(channel=%d, DSCP=%d, useSetSockopt=%d)", channel, DSCP,
               useSetSockopt);
  if (!shared_->statistics().Initialized()) {
    shared_->SetLastError(VE_NOT_INITED, kTraceError);
    return -1;
  }
  // DSCP is a six-bit field, so 0 to 63 are valid; the cast turns negative values into large ones
  // that fail the same test.
  if (static_cast<uint32_t>(DSCP) > 63) {
    shared_->SetLastError(VE_INVALID_ARGUMENT, kTraceError, "SetSendTOS() Invalid DSCP value");
    return -1;
  }
  // The value -1 means no priority was given; 0 to 7 are real priorities.
  if (priority < -1 || priority > 7) {
    shared_->SetLastError(VE_INVALID_ARGUMENT, kTraceError, "SetSendTOS() Invalid priority value");
    return -1;
  }
  // A priority cannot be combined with setsockopt marking. Since 0 counts as a priority, a caller
  // who wants useSetSockopt must leave it at -1.
  if (priority >= 0 && useSetSockopt) {
    shared_->SetLastError(VE_INVALID_ARGUMENT, kTraceError, "SetSendTOS() priority and useSetSockopt conflict");
    return -1;
  }
  return OnOwnSockets(channel, "SetSendTOS", -1,
                      [&](Channel& ch) { return ch.SetSendTOS(DSCP, priority, useSetSockopt); });
}

// Has no arguments to check, so it goes straight to OnOwnSockets; the results arrive through the
// captured references.
int32_t VoENetworkImpl::GetSendTOS(int32_t channel, int32_t& DSCP, int32_t& priority, bool& useSetSockopt) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetSendTOS(channel=%d)", channel);
  return OnOwnSockets(channel, "GetSendTOS", -1,
                      [&](Channel& ch) { return ch.GetSendTOS(DSCP, priority, useSetSockopt); });
}

// The service type and the DSCP override are not range-checked at this level but passed to the
// channel as they are.
int32_t VoENetworkImpl::SetSendGQoS(int32_t channel, bool enable, int32_t serviceType, int32_t overrideDSCP) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetSendGQOS(channel=%d, enable=%d, serviceType=%d, overrideDSCP=%d)",
               channel, enable, serviceType, overrideDSCP);
  return OnOwnSockets(channel, "SetSendGQOS", -1,
                      [&](Channel& ch) { return ch.SetSendGQoS(enable, serviceType, overrideDSCP); });
}

int32_t VoENetworkImpl::GetSendGQoS(int32_t channel, bool& enabled, int32_t& serviceType, int32_t& overrideDSCP) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetSendGQOS(channel=%d)", channel);
  return OnOwnSockets(channel, "GetSendGQOS", -1,
                      [&](Channel& ch) { return ch.GetSendGQoS(enabled, serviceType, overrideDSCP); });
}

// Uses OnChannel rather than OnOwnSockets, so an external transport does not block the time-out
// setting at this level.
int32_t VoENetworkImpl::SetPacketTimeoutNotification(int32_t channel, bool enable, int32_t timeoutSeconds) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID,
               "SetPacketTimeoutNotification(channel=%d, enable=%d, timeoutSeconds=%d)", channel, enable,
               timeoutSeconds);
  if (!shared_->statistics().Initialized()) {
    shared_->SetLastError(VE_NOT_INITED, kTraceError);
    return -1;
  }
  // The time is checked only when switching on: enabling accepts 1 to 150 seconds, while disabling
  // with 0 or any other value passes.
  if (enable && (timeoutSeconds <= 0 || timeoutSeconds > 150)) {
    shared_->SetLastError(VE_INVALID_ARGUMENT, kTraceError, "SetPacketTimeoutNotification() invalid timeout size");
    return -1;
  }
  return OnChannel(shared_, channel, "SetPacketTimeoutNotification", -1,
                       [&](Channel& ch) { return ch.SetPacketTimeoutNotification(enable, timeoutSeconds); });
}

int32_t VoENetworkImpl::GetPacketTimeoutNotification(int32_t channel, bool& enabled, int32_t& timeoutSeconds) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetPacketTimeoutNotification(channel=%d)", channel);
  return OnChannel(shared_, channel, "GetPacketTimeoutNotification", -1,
                       [&](Channel& ch) { return ch.GetPacketTimeoutNotification(enabled, timeoutSeconds); });
}

// The observer is handed on by reference, so the caller keeps ownership; this method neither
// copies nor stores it.
int32_t VoENetworkImpl::RegisterDeadOrAliveObserver(int32_t channel, DeadOrAliveObserver& observer) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "RegisterDeadOrAliveObserver(channel=%d)", channel);
  return OnChannel(shared_, channel, "RegisterDeadOrAliveObserver", -1,
                       [&](Channel& ch) { return ch.RegisterDeadOrAliveObserver(observer); });
}

int32_t VoENetworkImpl::DeRegisterDeadOrAliveObserver(int32_t channel) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "DeRegisterDeadOrAliveObserver(channel=%d)", channel);
  return OnChannel(shared_, channel, "DeRegisterDeadOrAliveObserver", -1,
                       [&](Channel& ch) { return ch.DeRegisterDeadOrAliveObserver(); });
}

// Follows the same pattern as SetPacketTimeoutNotification, including its 1 to 150 second range
// that applies only when enabling.
int32_t VoENetworkImpl::SetPeriodicDeadOrAliveStatus(int32_t channel, bool enable, int32_t sampleTimeSeconds) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID,
               "SetPeriodicDeadOrAliveStatus(channel=%d, enable=%d, sampleTimeSeconds=%d)", channel, enable,
               sampleTimeSeconds);
  if (!shared_->statistics().Initialized()) {
    shared_->SetLastError(VE_NOT_INITED, kTraceError);
    return -1;
  }
  if (enable && (sampleTimeSeconds <= 0 || sampleTimeSeconds > 150)) {
    shared_->SetLastError(VE_INVALID_ARGUMENT, kTraceError, "SetPeriodicDeadOrAliveStatus() invalid sample time");
    return -1;
  }
  return OnChannel(shared_, channel, "SetPeriodicDeadOrAliveStatus", -1,
                       [&](Channel& ch) { return ch.SetPeriodicDeadOrAliveStatus(enable, sampleTimeSeconds); });
}

// Both outputs are filled by the channel through the captured references, with no check of their
// own in this method.
int32_t VoENetworkImpl::GetPeriodicDeadOrAliveStatus(int32_t channel, bool& enabled, int32_t& sampleTimeSeconds) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetPeriodicDeadOrAliveStatus(channel=%d)", channel);
  return OnChannel(shared_, channel, "GetPeriodicDeadOrAliveStatus", -1,
                       [&](Channel& ch) { return ch.GetPeriodicDeadOrAliveStatus(enabled, sampleTimeSeconds); });
}

// Sends the caller's bytes as they are through the channel, on the RTP or the RTCP socket.
// transmittedBytes is not written when one of the checks here fails, so read it only after
// success.
int32_t VoENetworkImpl::SendUDPPacket(int32_t channel, const void* data, uint32_t length, int32_t& transmittedBytes,
                                      bool useRtcpSocket) {
  // The pointer is cut to 32 bits to match %x; on a 64-bit system the trace shows only the low
  // half of the address.
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SendUDPPacket(channel=%d, data=0x%x, length=%u, useRTCP=%d)",
               channel, static_cast<unsigned>(reinterpret_cast<uintptr_t>(data)), length, useRtcpSocket);
  if (!shared_->statistics().Initialized()) {
    shared_->SetLastError(VE_NOT_INITED, kTraceError);
    return -1;
  }
  if (!data) {
    shared_->SetLastError(VE_INVALID_ARGUMENT, kTraceError, "SendUDPPacket() invalid data buffer");
    return -1;
  }
  // The length is unsigned, so zero is the only value refused here; no upper limit is applied
  // before the channel.
  if (length == 0) {
    shared_->SetLastError(VE_INVALID_PACKET, kTraceError, "SendUDPPacket() invalid packet size");
    return -1;
  }
  return OnChannel(shared_, channel, "SendUDPPacket", -1, [&](Channel& ch) {
    return ch.SendUDPPacket(data, length, transmittedBytes, useRtcpSocket);
  });
}

}  // namespace vox
