// RTP port allocation: the call's voice channel and the local port it listens on.
#include "sip/sip_rtp.h"

#include <plat/winsock.h>

#include "core/log.h"
#include "sip/sip_qorsip.h"
#include "sip/sip_text.h"

namespace {

// A free UDP port as the system assigns one; 0 when none.
int SystemUdpPort() {
  SOCKET s = ws::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return 0;
  // The port is left at 0, so bind lets the system choose one and getsockname reads it back. The
  // socket is closed before the return: the number is a starting point to try, not a reserved
  // port.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  int port = 0;
  if (ws::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    int len = sizeof a;
    if (ws::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) port = ntohs(a.sin_port);
  }
  ws::closesocket(s);
  return port;
}

}  // namespace

// Walks upward from first until the channel accepts a port and the engine reports it back. Each
// refused port ends in continue, and so in ++port; the loop ends with success, above last, or
// above 65534.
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
  // Without a range the search starts at the system's port or, failing that, two below the
  // listener's: 5060 gives 5058, and no listener gives 1024. The upper limit then becomes 65534.
  if (first == 0) {
    first = SystemUdpPort();
    if (first == 0) {
      SIPAccountSettings* s = SIPGetRootSettings(h.get());
      SIPTransportBlock* tb = SIPGetRootTransport(h.get());
      int listener = s && s->localPort ? s->localPort : (tb ? tb->listenerPort : 0);
      first = listener - 2;
      if (first < 1024) first = 1024;
    }
    last = 65534;
  }
  for (int port = first;; ++port) {
    // With even set an odd candidate moves up by one, so after a failure at 10000 the next try is
    // 10002. The limit checks follow this step because it can pass last.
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
    // The port the engine reports is tested, not the requested one. The call's fields are already
    // set, so a rejected odd port stays in them until a later try overwrites it.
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
  // Initialize comes first because RTPAllocatePortRange refuses a call whose channel is negative.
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
