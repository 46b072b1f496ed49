// RTP port allocation: the call's voice channel and the local port it listens on.
#include "sip/sip_rtp.h"

#include "core/log.h"
#include "sip/sip_qorsip.h"
#include "sip/sip_text.h"

bool RTPAllocatePortRange(int first, int last, bool even, const SIPHandle& h) {
  if (!h) return false;
  SIPVOICEENGINE& v = h->call.voice;
  const int channel = v.Channel();
  const char* evenText = even ? "TRUE" : "FALSE";
  if (channel < 0) {
    LogPrint("RTPAllocatePortRange: [INVALID CHANNEL] - Channel: %d, Start: %d, End: %d, Even: %s", channel, first,
             last, evenText);
    return false;
  }
  LogPrint("RTPAllocatePortRange: [START] - Channel: %d, Start: %d, End: %d, Even: %s", channel, first, last,
           evenText);
  if (first == 0) {
    first = UDPGetValidListenPort(0, last, even);
    if (first == 0) {
      SIPAccountSettings* s = SIPGetRootSettings(h.get());
      first = (s ? s->localPort : 0) - 2;
      if (first < 1) first = 1;
    }
    last = 65534;
  }
  for (int port = first;; ++port) {
    if (even && (port & 1)) ++port;
    if (port > 65534) {
      LogPrint("RTPAllocatePortRange: [OVERFLOW] - Channel: %d, Error: %d", channel, v.LastError());
      return false;
    }
    if (port > last) {
      LogPrint("RTPAllocatePortRange: [INVALID RANGE] - Channel: %d, Error: %d", channel, v.LastError());
      return false;
    }
    if (v.SetLocalReceiver(port) != 0) {
      LogPrint("RTPAllocatePortRange: [SET PORTS FAILED] - Channel: %d, Port: %d, Error: %d", channel,
               h->call.localRtpPort, v.LastError());
      continue;
    }
    int32_t rtp = 0, rtcp = 0;
    char address[64] = {};
    if (v.GetLocalReceiver(rtp, rtcp, address) != 0) {
      LogPrint("RTPAllocatePortRange: [QUERY PORTS FAILED] - Channel: %d, Port: %d, Error: %d", channel, rtp,
               v.LastError());
      continue;
    }
    h->call.localRtpPort = rtp;
    h->call.localRtcpPort = rtcp;
    if (even && (rtp & 1)) {
      LogPrint("RTPAllocatePortRange: [NOT EVEN] - Channel: %d, Port: %d", channel, rtp);
      continue;
    }
    return true;
  }
}

bool SIPSetRTP(const SIPHandle& h, const char* address) {
  if (!h) return false;
  SIPVOICEENGINE& v = h->call.voice;
  if (v.Initialize() != 1) {
    LogPrint("SIPSetRTP: [ERROR] Initialize -  Error: %d", v.LastError());
    return false;
  }
  if (!RTPAllocatePortRange(h->call.rtpFirst, h->call.rtpLast, true, h)) {
    LogPrint("SIPSetRTP: [FAILED] RTPAllocatePortRange - Channel: %d, Error: %d", v.Channel(), v.LastError());
    return false;
  }
  if (address && address[0]) {
    SIPCopy(h->call.localAddress, address);
  } else {
    SIPTransportBlock* tb = SIPGetRootTransport(h.get());
    SIPCopy(h->call.localAddress, tb ? tb->listenerAddress : "");
  }
  SIPAccountSettings* s = SIPGetRootSettings(h.get());
  if (s && s->SDPIP[0]) SIPCopy(h->call.localAddress, s->SDPIP);
  return true;
}
