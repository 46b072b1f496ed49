// A channel's network settings beyond its receiver and destination (source,
// filters, IPv6, marking and QoS, raw sends) and its RTP identity, RTCP and
// statistics.
#include <plat/crt.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "engine/rtp/rtcp_receiver.h"
#include "engine/rtp/rtcp_types.h"
#include "engine/rtp/rtp_rtcp_module.h"
#include "engine/voice/channel.h"
#include "engine/voice/critical_section.h"
#include "engine/voice/voe_errors.h"

namespace vox {

// Network, RTP and RTCP controls of a channel, mostly thin wrappers that check the channel's
// state, call the UDP transport or the RTP/RTCP module, and turn a nonzero result into SetError
// plus a -1 return. Some getters and statistics calls instead report a failure as zeros or -1
// values and still return 0. Order matters: IPv6 must be enabled before any socket exists, QoS
// needs both socket sides initialized, the local SSRC can change only while not sending, and raw
// UDP or application-defined RTCP packets need the channel to be sending. SocketError traces the
// transport's last-error value after SetError has recorded the channel's own code.
void Channel::SocketError(const char* operation) {
  Trace::Write(kTraceError, kTraceVoice, moduleId_, "UdpTransport::LastError() => %d", socketTransport_->LastError());
  (void)operation;
}

// Reads the address and ports of the last packet's source into locals first, so on failure the
// caller's outputs keep their old values. ipAddr must have room for 64 bytes, terminator included.
int32_t Channel::GetSourceInfo(int32_t& rtpPort, int32_t& rtcpPort, char ipAddr[64]) {
  char address[64] = {};
  uint16_t rtp = 0;
  uint16_t rtcp = 0;
  if (socketTransport_->RemoteSocketInformation(address, rtp, rtcp) != 0) {
    SetError(VE_SOCKET_TRANSPORT_MODULE_ERROR, kTraceError,
             "GetSourceInfo() failed to retrieve remote socket information");
    return -1;
  }
  rtpPort = rtp;
  rtcpPort = rtcp;
  std::snprintf(ipAddr, 64, "%s", address);
  Trace::Write(kTraceStateInfo, kTraceVoice, moduleId_, "GetSourceInfo() => rtpPort=%d, rtcpPort=%d, ipAddr=%s",
               rtpPort, rtcpPort, ipAddr);
  return 0;
}

int32_t Channel::EnableIPv6() {
  // One initialized side is enough to refuse: the switch to IPv6 has to come before
  // InitializeReceiveSockets and InitializeSendSockets.
  if (socketTransport_->ReceiveSocketsInitialized() || socketTransport_->SendSocketsInitialized()) {
    SetError(VE_INVALID_OPERATION, kTraceError, "EnableIPv6() socket layer is already initialized");
    return -1;
  }
  if (socketTransport_->EnableIpV6() != 0) {
    SetError(VE_SOCKET_ERROR, kTraceError, "EnableIPv6() failed to enable IPv6");
    SocketError("EnableIPv6");
    return -1;
  }
  return 0;
}

bool Channel::IPv6IsEnabled() const {
  const bool enabled = socketTransport_->IpV6Enabled();
  Trace::Write(kTraceStateInfo, kTraceVoice, moduleId_, "IPv6IsEnabled() => %d", enabled);
  return enabled;
}

// Sets the ports first and the address second, as two separate transport calls. If the address is
// refused, the port filter set just before stays in place although the method returns -1.
int32_t Channel::SetSourceFilter(int32_t rtpPort, int32_t rtcpPort, const char* ipAddr) {
  // The casts keep only the low 16 bits, so callers must pass ports in 0 to 65535.
  if (socketTransport_->SetFilterPorts(static_cast<uint16_t>(rtpPort), static_cast<uint16_t>(rtcpPort)) != 0) {
    SetError(VE_SOCKET_TRANSPORT_MODULE_ERROR, kTraceError, "SetSourceFilter() failed to set filter ports");
    SocketError("SetSourceFilter");
    return -1;
  }
  if (socketTransport_->SetFilterIP(ipAddr) != 0) {
    SetError(VE_INVALID_IP_ADDRESS, kTraceError, "SetSourceFilter() failed to set filter IP address");
    SocketError("SetSourceFilter");
    return -1;
  }
  return 0;
}

// Returns 0 in every case. An unreadable port filter is recorded as a warning and reported as
// ports 0 and 0, and an unreadable address comes back as an empty string.
int32_t Channel::GetSourceFilter(int32_t& rtpPort, int32_t& rtcpPort, char ipAddr[64]) {
  uint16_t rtp = 0;
  uint16_t rtcp = 0;
  if (socketTransport_->FilterPorts(rtp, rtcp) != 0) {
    SetError(VE_SOCKET_TRANSPORT_MODULE_ERROR, kTraceWarning, "GetSourceFilter() failed to retrieve filter ports");
    // Clears both, since the failed call may have written one of them.
    rtp = rtcp = 0;
  }
  rtpPort = rtp;
  rtcpPort = rtcp;
  char address[64] = {};
  // Ends the string at its first byte in case the failed call left part of an address in the
  // buffer.
  if (socketTransport_->FilterIP(address) != 0) address[0] = '\0';
  std::snprintf(ipAddr, 64, "%s", address);
  Trace::Write(kTraceStateInfo, kTraceVoice, moduleId_, "GetSourceFilter() => rtpPort=%d, rtcpPort=%d, ipAddr=%s",
               rtpPort, rtcpPort, ipAddr);
  return 0;
}

// Applies the DSCP marking and then, unless priority is -1, the PCP priority. The two steps are
// not undone together: when the priority is refused the method returns -1 with the new DSCP
// already set.
int32_t Channel::SetSendTOS(int32_t dscp, int32_t priority, bool useSetSockopt) {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_, "Channel::SetSendTOS(DSCP=%d, useSetSockopt=%d)", dscp,
               useSetSockopt);
  if (socketTransport_->SetToS(dscp, useSetSockopt) != 0) {
    // Maps the transport's last-error value to a channel error. It has to be read before another
    // transport call can replace it; a value with no case of its own becomes VE_TOS_ERROR.
    switch (socketTransport_->LastError()) {
      case 4: SetError(VE_SOCKET_ERROR, kTraceError, "SetSendTOS() invalid Socket"); break;
      case 6: SetError(VE_TOS_INVALID, kTraceError, "SetSendTOS() invalid TOS"); break;
      case 8: SetError(VE_QOS_ERROR, kTraceError, "SetSendTOS() GQOS error"); break;
      default: SetError(VE_TOS_ERROR, kTraceError, "SetSendTOS() TOS error"); break;
    }
    Trace::Write(kTraceError, kTraceVoice, moduleId_, "UdpTransport =>  lastError = %d",
                 socketTransport_->LastError());
    return -1;
  }
  // A priority of -1 means leave the PCP setting alone, so SetPCP is not called and the DSCP
  // result alone decides.
  if (priority != -1 && socketTransport_->SetPCP(priority) != 0) {
    // A priority the system refuses (above 6 needs network administration
    // rights) is reported, never dropped silently.
    switch (socketTransport_->LastError()) {
      case 4: SetError(VE_SOCKET_ERROR, kTraceError, "SetSendTOS() invalid Socket"); break;
      case 8: SetError(VE_QOS_ERROR, kTraceError, "SetSendTOS() GQOS conflict"); break;
      default: SetError(VE_TOS_ERROR, kTraceError, "SetSendTOS() PCP error"); break;
    }
    Trace::Write(kTraceError, kTraceVoice, moduleId_, "UdpTransport =>  lastError = %d",
                 socketTransport_->LastError());
    return -1;
  }
  return 0;
}

// Fills the outputs straight from the transport. If ToS succeeds and PCP fails, dscp and
// useSetSockopt are already written although the result is -1, so callers should use the values
// only after a 0.
int32_t Channel::GetSendTOS(int32_t& dscp, int32_t& priority, bool& useSetSockopt) {
  if (socketTransport_->ToS(dscp, useSetSockopt) != 0) {
    SetError(VE_SOCKET_TRANSPORT_MODULE_ERROR, kTraceError, "GetSendTOS() failed to get TOS info");
    return -1;
  }
  if (socketTransport_->PCP(priority) != 0) {
    SetError(VE_SOCKET_TRANSPORT_MODULE_ERROR, kTraceError, "GetSendTOS() failed to get PCP info");
    return -1;
  }
  Trace::Write(kTraceStateInfo, kTraceVoice, moduleId_, "GetSendTOS() => DSCP=%d, priority=%d, useSetSockopt=%d",
               dscp, priority, useSetSockopt);
  return 0;
}

// Turns QoS on or off for the sending side. The checks run from cheap to costly: sockets present,
// arguments valid, current state compatible, and only then is the transport changed, so a refused
// call leaves the QoS state as it was.
int32_t Channel::SetSendGQoS(bool enable, int32_t serviceType, int32_t overrideDscp) {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_,
               "Channel::SetSendGQoS(enable=%d, serviceType=%d, overrideDSCP=%d)", enable, serviceType,
               overrideDscp);
  if (!socketTransport_->ReceiveSocketsInitialized()) {
    SetError(VE_SOCKETS_NOT_INITED, kTraceError, "SetSendGQoS() GQoS state must be set after sockets are created");
    return -1;
  }
  if (!socketTransport_->SendSocketsInitialized()) {
    SetError(VE_DESTINATION_NOT_INITED, kTraceError,
             "SetSendGQoS() GQoS state must be set after sending side is initialized");
    return -1;
  }
  // The service type and DSCP are checked only when enabling; a disabling call passes both on
  // unchecked.
  if (enable) {
    if (serviceType != 1 && serviceType != 2 && serviceType != 3 && serviceType != 13) {
      SetError(VE_INVALID_ARGUMENT, kTraceError, "SetSendGQoS() Invalid service type");
      return -1;
    }
    // DSCP is a 6-bit field, hence 0 to 63: 46 is accepted, 64 is refused.
    if (overrideDscp < 0 || overrideDscp > 63) {
      SetError(VE_INVALID_ARGUMENT, kTraceError, "SetSendGQoS() Invalid overrideDSCP value");
      return -1;
    }
  }
  // The current state is fetched because the next check depends on it; if it can't be read, the
  // request is refused rather than applied blindly.
  bool qosOn = false;
  int32_t currentService = 0;
  int32_t currentOverride = 0;
  if (socketTransport_->QoS(qosOn, currentService, currentOverride) != 0) {
    SetError(VE_SOCKET_TRANSPORT_MODULE_ERROR, kTraceError, "SetSendGQoS() failed to get QOS info");
    return -1;
  }
  // While QoS is on without an override, a nonzero override is refused, whatever enable says. For
  // example, on with override 0 and a request for 46 gives VE_QOS_ERROR, while on with 46 and a
  // request for 46 goes through.
  if (qosOn && currentOverride == 0 && overrideDscp != 0) {
    SetError(VE_QOS_ERROR, kTraceError,
             "SetSendGQoS() QOS is already enabled and overrideDSCP differs, not allowed");
    return -1;
  }
  if (socketTransport_->SetQoS(enable, serviceType, 0, overrideDscp, true) != 0) {
    if (socketTransport_->LastError() == 8) {
      SetError(VE_GQOS_ERROR, kTraceError, "SetSendGQoS() QOS error");
    } else {
      SetError(VE_SOCKET_ERROR, kTraceError, "SetSendGQoS() Socket error");
    }
    Trace::Write(kTraceError, kTraceVoice, moduleId_, "UdpTransport() => lastError = %d",
                 socketTransport_->LastError());
    return -1;
  }
  return 0;
}

int32_t Channel::GetSendGQoS(bool& enabled, int32_t& serviceType, int32_t& overrideDscp) {
  socketTransport_->QoS(enabled, serviceType, overrideDscp);
  Trace::Write(kTraceStateInfo, kTraceVoice, moduleId_, "GetSendGQoS() => enabled=%d, serviceType=%d, overrideDSCP=%d",
               enabled, serviceType, overrideDscp);
  return 0;
}

// Sends caller data as it is, on the RTP socket or, with useRtcpSocket, on the RTCP socket. The
// early refusals leave transmittedBytes untouched; once a send is tried it holds the number of
// bytes sent, or 0 on failure.
int32_t Channel::SendUDPPacket(const void* data, uint32_t length, int32_t& transmittedBytes, bool useRtcpSocket) {
  // With an external transport the channel's own sockets are not the way out, so a raw UDP send is
  // refused.
  if (externalTransport_) {
    SetError(VE_EXTERNAL_TRANSPORT_ENABLED, kTraceError, "SendUDPPacket() external transport is enabled");
    return -1;
  }
  // Only the RTCP socket depends on the RTCP mode; raw sends on the RTP socket work with RTCP off.
  if (useRtcpSocket && rtpRtcpModule_->RTCP() == kRtcpOff) {
    SetError(VE_RTCP_ERROR, kTraceError, "SendUDPPacket() RTCP is disabled");
    return -1;
  }
  if (!Sending()) {
    SetError(VE_NOT_SENDING, kTraceError, "SendUDPPacket() not sending");
    return -1;
  }
  std::vector<uint8_t> copy;
  // The payload is copied into a buffer of the channel's own before sending. An allocation failure
  // is caught here so that it reaches the caller as VE_NO_MEMORY and -1, not as an exception.
  try {
    copy.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
  } catch (const std::bad_alloc&) {
    SetError(VE_NO_MEMORY, kTraceError, "SendUDPPacket() memory allocation failed");
    return -1;
  }
  const int32_t sent = SendPacketRaw(copy.data(), static_cast<int32_t>(length), useRtcpSocket);
  // A result of 0 counts as failure just like a negative one, so success always means at least one
  // byte was sent.
  if (sent > 0) {
    transmittedBytes = sent;
    Trace::Write(kTraceInfo, kTraceVoice, moduleId_, "SendUDPPacket() => transmittedBytes=%d", transmittedBytes);
    return 0;
  }
  transmittedBytes = 0;
  SetError(VE_TRANSMISSION_FAILED, kTraceError, "SendUDPPacket() transmission failed");
  return -1;
}

// The SSRC identifies the RTP stream to the other side, so it may not change in the middle of one;
// callers stop sending first.
int32_t Channel::SetLocalSSRC(uint32_t ssrc) {
  if (Sending()) {
    SetError(VE_ALREADY_SENDING, kTraceError, "SetLocalSSRC() already sending");
    return -1;
  }
  if (rtpRtcpModule_->SetSSRC(ssrc) != 0) {
    SetError(VE_RTP_RTCP_MODULE_ERROR, kTraceError, "SetLocalSSRC() failed to set SSRC");
    return -1;
  }
  return 0;
}

int32_t Channel::GetLocalSSRC(uint32_t& ssrc) {
  ssrc = rtpRtcpModule_->SSRC();
  Trace::Write(kTraceStateInfo, kTraceVoice, moduleId_, "GetLocalSSRC() => ssrc=%lu", static_cast<unsigned long>(ssrc));
  return 0;
}

int32_t Channel::GetRemoteSSRC(uint32_t& ssrc) {
  ssrc = rtpRtcpModule_->RemoteSSRC();
  Trace::Write(kTraceStateInfo, kTraceVoice, moduleId_, "GetRemoteSSRC() => ssrc=%lu",
               static_cast<unsigned long>(ssrc));
  return 0;
}

// Copies the contributing sources of the remote stream into the caller's array, which must hold 15
// entries, the most an RTP header can carry. Returns the count; for an empty list or a failed
// query it returns 0 and leaves the array untouched.
int32_t Channel::GetRemoteCSRCs(uint32_t arrCSRC[15]) {
  if (!arrCSRC) {
    SetError(VE_INVALID_ARGUMENT, kTraceError, "GetRemoteCSRCs() invalid array argument");
    return -1;
  }
  uint32_t csrcs[kRtpCsrcSize] = {};
  const int32_t count = rtpRtcpModule_->RemoteCSRCs(csrcs);
  if (count <= 0) {
    Trace::Write(kTraceStateInfo, kTraceVoice, moduleId_, "GetRemoteCSRCs() => list is empty!");
    return 0;
  }
  // The second bound keeps the writes inside the caller's 15 entries whatever count the module
  // returns.
  for (int32_t i = 0; i < count && i < 15; ++i) {
    arrCSRC[i] = csrcs[i];
    Trace::Write(kTraceStateInfo, kTraceVoice, moduleId_, "GetRemoteCSRCs() => arrCSRC[%d]=%lu", i,
                 static_cast<unsigned long>(csrcs[i]));
  }
  return count;
}

int32_t Channel::SetRTCPStatus(bool enable) {
  // Enabling always selects compound RTCP; there is no way to ask for another mode through this
  // call.
  if (rtpRtcpModule_->SetRTCPStatus(enable ? kRtcpCompound : kRtcpOff) != 0) {
    SetError(VE_RTP_RTCP_MODULE_ERROR, kTraceError, "SetRTCPStatus() failed to set RTCP status");
    return -1;
  }
  return 0;
}

int32_t Channel::GetRTCPStatus(bool& enabled) {
  // Every mode except off counts as enabled, not just the compound one that SetRTCPStatus selects.
  enabled = rtpRtcpModule_->RTCP() != kRtcpOff;
  Trace::Write(kTraceStateInfo, kTraceVoice, moduleId_, "GetRTCPStatus() => enabled=%d", enabled);
  return 0;
}

int32_t Channel::SetRTCP_CNAME(const char cName[256]) {
  if (rtpRtcpModule_->SetCNAME(cName) != 0) {
    SetError(VE_RTP_RTCP_MODULE_ERROR, kTraceError, "SetRTCP_CNAME() failed to set RTCP CNAME");
    return -1;
  }
  return 0;
}

// The module writes directly into the caller's buffer, which must therefore be a valid one of 256
// bytes. GetRemoteRTCP_CNAME goes through a local copy instead.
int32_t Channel::GetRTCP_CNAME(char cName[256]) {
  if (rtpRtcpModule_->CNAME(cName) != 0) {
    SetError(VE_RTP_RTCP_MODULE_ERROR, kTraceError, "GetRTCP_CNAME() failed to retrieve RTCP CNAME");
    return -1;
  }
  Trace::Write(kTraceStateInfo, kTraceVoice, moduleId_, "GetRTCP_CNAME() => cName=%s", cName);
  return 0;
}

int32_t Channel::GetRemoteRTCP_CNAME(char cName[256]) {
  if (!cName) {
    SetError(VE_INVALID_ARGUMENT, kTraceError, "GetRemoteRTCP_CNAME() invalid CNAME input buffer");
    return -1;
  }
  char remote[256] = {};
  // The CNAME is looked up by the SSRC of the current remote stream, so the lookup depends on what
  // the module has received so far. Reading into a local leaves cName unchanged on failure.
  if (rtpRtcpModule_->RemoteCNAME(rtpRtcpModule_->RemoteSSRC(), remote) != 0) {
    SetError(VE_GET_REMOTE_CNAME_FAILED, kTraceError, "GetRemoteRTCP_CNAME() failed to retrieve remote RTCP CNAME");
    return -1;
  }
  std::snprintf(cName, 256, "%s", remote);
  Trace::Write(kTraceStateInfo, kTraceVoice, moduleId_, "GetRemoteRTCP_CNAME() => cName=%s", cName);
  return 0;
}

// Combines the sender info of the remote side with the channel's own RTCP playout timestamp and,
// on request, loss and jitter from a report block. jitter and fractionLost are optional and may be
// null. A -1 for lack of report blocks comes after the first four outputs were written, so these
// are filled even then.
int32_t Channel::GetRemoteRTCPData(uint32_t& NTPHigh, uint32_t& NTPLow, uint32_t& timestamp,
                                   uint32_t& playoutTimestamp, uint32_t* jitter, uint16_t* fractionLost) {
  RTCPSenderInfo senderInfo;
  if (rtpRtcpModule_->RemoteRTCPStat(&senderInfo) != 0) {
    SetError(VE_RTP_RTCP_MODULE_ERROR, kTraceError,
             "GetRemoteRTCPData() failed to retrieve sender info for remote side");
    return -1;
  }
  NTPHigh = senderInfo.NTPseconds;
  NTPLow = senderInfo.NTPfraction;
  timestamp = senderInfo.RTPtimeStamp;
  Trace::Write(kTraceStateInfo, kTraceVoice, moduleId_, "GetRemoteRTCPData() => NTPHigh=%lu, NTPLow=%lu, timestamp=%lu",
               static_cast<unsigned long>(NTPHigh), static_cast<unsigned long>(NTPLow),
               static_cast<unsigned long>(timestamp));
  // This value comes from the channel itself, not from the remote side's report.
  playoutTimestamp = playoutTimeStampRTCP_;
  Trace::Write(kTraceStateInfo, kTraceVoice, moduleId_, "GetRemoteRTCPData() => playoutTimestamp=%lu",
               static_cast<unsigned long>(playoutTimestamp));
  // With neither statistic requested, missing report blocks are no error, so the call succeeds on
  // sender info alone.
  if (!jitter && !fractionLost) return 0;
  std::vector<RTCPReportBlock> blocks;
  if (rtpRtcpModule_->RemoteRTCPStat(&blocks) != 0 || blocks.empty()) {
    Trace::Write(kTraceWarning, kTraceVoice, moduleId_,
                 "GetRemoteRTCPData() failed to measure statistics due to lack of received RTP and/or RTCP packets");
    return -1;
  }
  const uint32_t remoteSSRC = rtpRtcpModule_->RemoteSSRC();
  // Starts with the first block as the fallback and replaces it with the first one whose
  // remoteSSRC matches the current remote stream. With blocks from 10 and 20 and a remote SSRC of
  // 20 the second is used; with 30 it stays the first. blocks is not empty here, so front() is
  // valid.
  const RTCPReportBlock* chosen = &blocks.front();
  for (const RTCPReportBlock& block : blocks) {
    if (block.remoteSSRC == remoteSSRC) {
      chosen = &block;
      break;
    }
  }
  if (jitter) {
    *jitter = chosen->jitter;
    Trace::Write(kTraceStateInfo, kTraceVoice, moduleId_, "GetRemoteRTCPData() => jitter = %lu",
                 static_cast<unsigned long>(*jitter));
  }
  if (fractionLost) {
    *fractionLost = chosen->fractionLost;
    Trace::Write(kTraceStateInfo, kTraceVoice, moduleId_, "GetRemoteRTCPData() => fractionLost = %lu",
                 static_cast<unsigned long>(*fractionLost));
  }
  return 0;
}

// Hands an RTCP APP packet to the module. data must not be null, even with a length of 0.
int32_t Channel::SendApplicationDefinedRTCPPacket(uint8_t subType, uint32_t name, const char* data,
                                                  uint16_t dataLengthInBytes) {
  if (!Sending()) {
    SetError(VE_NOT_SENDING, kTraceError, "SendApplicationDefinedRTCPPacket() not sending");
    return -1;
  }
  if (!data) {
    SetError(VE_INVALID_ARGUMENT, kTraceError, "SendApplicationDefinedRTCPPacket() invalid data value");
    return -1;
  }
  // RTCP packets are made of 32-bit words, so the data must fill whole words: 8 bytes pass, 6 are
  // refused, 0 passes.
  if (dataLengthInBytes % 4 != 0) {
    SetError(VE_INVALID_ARGUMENT, kTraceError, "SendApplicationDefinedRTCPPacket() invalid length value");
    return -1;
  }
  if (rtpRtcpModule_->RTCP() == kRtcpOff) {
    SetError(VE_RTCP_ERROR, kTraceError, "SendApplicationDefinedRTCPPacket() RTCP is disabled");
    return -1;
  }
  if (rtpRtcpModule_->SetRTCPApplicationSpecificData(subType, name, reinterpret_cast<const uint8_t*>(data),
                                                     dataLengthInBytes) != 0) {
    SetError(VE_TRANSMISSION_FAILED, kTraceError, "SendApplicationDefinedRTCPPacket() failed to send RTCP packet");
    return -1;
  }
  return 0;
}

// Resets the round-trip data kept for the current remote SSRC. The module's result is returned as
// it is, with no SetError on failure.
int32_t Channel::ResetRTCPStatistics() { return rtpRtcpModule_->ResetRTT(rtpRtcpModule_->RemoteSSRC()); }

// Gives the jitter in milliseconds plus the channel's count of discarded packets. Unreadable
// statistics are recorded as a warning and counted as zero jitter; the method still returns 0.
int32_t Channel::GetRTPStatistics(uint32_t& averageJitterMs, uint32_t& maxJitterMs, uint32_t& discardedPackets) {
  uint8_t fractionLost = 0;
  uint32_t cumulativeLost = 0;
  uint32_t extendedMax = 0;
  uint32_t jitter = 0;
  uint32_t maxJitter = 0;
  if (rtpRtcpModule_->StatisticsRTP(&fractionLost, &cumulativeLost, &extendedMax, &jitter, &maxJitter) != 0) {
    SetError(VE_CANNOT_RETRIEVE_RTP_STAT, kTraceWarning,
             "GetRTPStatistics() failed to read RTP statistics from the RTP/RTCP module");
    jitter = maxJitter = 0;
  }
  const int32_t frequency = audioCodingModule_->PlayoutFrequency();
  // Jitter is measured in RTP timestamp units, so dividing by units per millisecond gives
  // milliseconds: at 16000 Hz, 320 / 16 = 20 ms. The test avoids a division by zero and covers the
  // -1 of a coding module without a playout frequency, as -1 / 1000 is 0.
  if (frequency / 1000 > 0) {
    maxJitterMs = maxJitter / static_cast<uint32_t>(frequency / 1000);
    averageJitterMs = jitter / static_cast<uint32_t>(frequency / 1000);
  }
  discardedPackets = numberOfDiscardedPackets_;
  Trace::Write(kTraceStateInfo, kTraceVoice, moduleId_,
               "GetRTPStatistics() => averageJitterMs = %lu, maxJitterMs = %lu, discardedPackets = %lu)",
               static_cast<unsigned long>(averageJitterMs), static_cast<unsigned long>(maxJitterMs),
               static_cast<unsigned long>(discardedPackets));
  return 0;
}

// Fills the whole structure from three independent sources: RTP reception statistics, round-trip
// time and data counters. A source that fails contributes zeros and a warning while the others are
// still reported, and the method returns 0. Unlike the other overload it leaves jitter in
// timestamp units.
int32_t Channel::GetRTPStatistics(CallStatistics& stats) {
  uint8_t fractionLost = 0;
  uint32_t cumulativeLost = 0;
  uint32_t extendedMax = 0;
  uint32_t jitter = 0;
  uint32_t maxJitter = 0;
  if (rtpRtcpModule_->StatisticsRTP(&fractionLost, &cumulativeLost, &extendedMax, &jitter, &maxJitter) != 0) {
    SetError(VE_CANNOT_RETRIEVE_RTP_STAT, kTraceWarning,
             "GetRTPStatistics() failed to read RTP statistics from the RTP/RTCP module");
    fractionLost = 0;
    cumulativeLost = extendedMax = jitter = 0;
  }
  stats.fractionLost = fractionLost;
  stats.cumulativeLost = cumulativeLost;
  stats.extendedMax = extendedMax;
  stats.jitterSamples = jitter;
  Trace::Write(kTraceStateInfo, kTraceVoice, moduleId_,
               "GetRTPStatistics() => fractionLost=%lu, cumulativeLost=%lu, extendedMax=%lu, jitterSamples=%li)",
               static_cast<unsigned long>(stats.fractionLost), static_cast<unsigned long>(stats.cumulativeLost),
               static_cast<unsigned long>(stats.extendedMax), static_cast<long>(stats.jitterSamples));

  // Stays 0 on each path that yields no measurement, so an rttMs of 0 can mean unknown as well as
  // very short.
  uint16_t rtt = 0;
  const uint32_t remoteSSRC = rtpRtcpModule_->RemoteSSRC();
  if (rtpRtcpModule_->RTCP() == kRtcpOff) {
    Trace::Write(kTraceWarning, kTraceVoice, moduleId_,
                 "GetRTPStatistics() RTCP is disabled => valid RTT measurements cannot be retrieved");
  } else if (remoteSSRC == 0) {
    Trace::Write(kTraceWarning, kTraceVoice, moduleId_,
                 "GetRTPStatistics() failed to measure RTT since no RTP packets have been received yet");
  } else {
    // Required by the module's call, but only the latest value is used here;
    // GetRoundTripTimeSummary reports these three.
    uint16_t avg = 0, min = 0, max = 0;
    if (rtpRtcpModule_->RTT(remoteSSRC, &rtt, &avg, &min, &max) != 0) {
      rtt = 0;
      Trace::Write(kTraceWarning, kTraceVoice, moduleId_,
                   "GetRTPStatistics() failed to retrieve RTT from the RTP/RTCP module");
    }
  }
  stats.rttMs = rtt;
  Trace::Write(kTraceStateInfo, kTraceVoice, moduleId_, "GetRTPStatistics() => rttMs=%d", stats.rttMs);

  uint32_t bytesSent = 0, packetsSent = 0, bytesReceived = 0, packetsReceived = 0;
  if (rtpRtcpModule_->DataCountersRTP(&bytesSent, &packetsSent, &bytesReceived, &packetsReceived) != 0) {
    Trace::Write(kTraceWarning, kTraceVoice, moduleId_,
                 "GetRTPStatistics() failed to retrieve RTP datacounters => output will not be complete");
    // Clears all four so that a partly filled result is never reported as real traffic.
    bytesSent = packetsSent = bytesReceived = packetsReceived = 0;
  }
  stats.bytesSent = static_cast<int32_t>(bytesSent);
  stats.packetsSent = static_cast<int32_t>(packetsSent);
  stats.bytesReceived = static_cast<int32_t>(bytesReceived);
  stats.packetsReceived = static_cast<int32_t>(packetsReceived);
  Trace::Write(kTraceStateInfo, kTraceVoice, moduleId_,
               "GetRTPStatistics() => bytesSent=%d, packetsSent=%d, bytesReceived=%d, packetsReceived=%d)",
               stats.bytesSent, stats.packetsSent, stats.bytesReceived, stats.packetsReceived);
  return 0;
}

// Reports the minimum, maximum and average round-trip time. When RTCP is off or the module has no
// values, all three are set to -1 and the method still returns 0, so callers must test for -1 and
// not rely on the result.
int32_t Channel::GetRoundTripTimeSummary(StatVal& delaysMs) {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_, "Channel::GetRoundTripTimeSummary()");
  if (rtpRtcpModule_->RTCP() == kRtcpOff) {
    delaysMs.min = delaysMs.max = delaysMs.average = -1;
    Trace::Write(kTraceWarning, kTraceVoice, moduleId_,
                 "Channel::GetRoundTripTimeSummary() RTCP is disabled => valid RTT measurements cannot be retrieved");
    return 0;
  }
  const uint32_t remoteSSRC = rtpRtcpModule_->RemoteSSRC();
  if (remoteSSRC == 0) {
    Trace::Write(kTraceWarning, kTraceVoice, moduleId_,
                 "Channel::GetRoundTripTimeSummary() unable to measure RTT since no RTP packet has been received yet");
  }
  uint16_t rtt = 0, avg = 0, min = 0, max = 0;
  if (rtpRtcpModule_->RTT(remoteSSRC, &rtt, &avg, &min, &max) != 0) {
    delaysMs.min = delaysMs.max = delaysMs.average = -1;
    Trace::Write(kTraceWarning, kTraceVoice, moduleId_,
                 "GetRoundTripTimeSummary unable to retrieve RTT values from the RTCP layer");
    return 0;
  }
  delaysMs.min = min;
  delaysMs.max = max;
  delaysMs.average = avg;
  return 0;
}

// Copies the sender info of the last report into the public structure field by field. The
// structure is written only after the module call succeeded, so on failure it keeps its old
// content.
int32_t Channel::GetRemoteRTCPSenderInfo(SenderInfo* senderInfo) {
  if (!senderInfo) {
    SetError(VE_INVALID_ARGUMENT, kTraceError, "GetRemoteRTCPSenderInfo() invalid sender_info.");
    return -1;
  }
  RTCPSenderInfo received;
  if (rtpRtcpModule_->RemoteRTCPStat(&received) != 0) {
    SetError(VE_RTP_RTCP_MODULE_ERROR, kTraceError, "GetRemoteRTCPSenderInfo() failed to read RTCP SR sender info.");
    return -1;
  }
  senderInfo->NTP_timestamp_high = received.NTPseconds;
  senderInfo->NTP_timestamp_low = received.NTPfraction;
  senderInfo->RTP_timestamp = received.RTPtimeStamp;
  senderInfo->sender_packet_count = received.sendPacketCount;
  senderInfo->sender_octet_count = received.sendOctetCount;
  return 0;
}

// Translates the module's report blocks into the public type. No blocks is a success that adds
// nothing.
int32_t Channel::GetRemoteRTCPReportBlocks(std::vector<ReportBlock>* reportBlocks) {
  if (!reportBlocks) {
    SetError(VE_INVALID_ARGUMENT, kTraceError, "GetRemoteRTCPReportBlock()s invalid report_blocks.");
    return -1;
  }
  std::vector<RTCPReportBlock> blocks;
  if (rtpRtcpModule_->RemoteRTCPStat(&blocks) != 0) {
    SetError(VE_RTP_RTCP_MODULE_ERROR, kTraceError, "GetRemoteRTCPReportBlocks() failed to read RTCP SR/RR report block.");
    return -1;
  }
  for (const RTCPReportBlock& block : blocks) {
    ReportBlock out;
    // The block's remoteSSRC is the party that sent the report; sourceSSRC is the stream the
    // report is about.
    out.sender_SSRC = block.remoteSSRC;
    out.source_SSRC = block.sourceSSRC;
    out.fraction_lost = block.fractionLost;
    out.cumulative_num_packets_lost = block.cumulativeLost;
    out.extended_highest_sequence_number = block.extendedHighSeqNum;
    out.interarrival_jitter = block.jitter;
    out.last_SR_timestamp = block.lastSR;
    out.delay_since_last_SR = block.delaySinceLastSR;
    // Blocks are appended and the vector is not cleared first, so a caller that reuses one has to
    // empty it before the call.
    reportBlocks->push_back(out);
  }
  return 0;
}

}  // namespace vox
