// The dialog fields that the in-dialog message builders read and write.
#pragma once
#include "sip/sip_uri.h"

struct SIPDialog {
  char callId[132];
  SIPURIRecord localUri;
  char localTag[132];
  char localDisplayName[129];
  SIPURIRecord remoteUri;
  char remoteTag[132];
  char remoteDisplayName[129];
  SIPURIRecord remoteTarget;
  SIPRouteEntry routes[kSIPMaxRoutes];
  int32_t localCSeq;   // 0 until first used
  int32_t remoteCSeq;  // last in-dialog request received; 0 while none
  char remoteCSeqMethod[36];
};
