// The voice channel of a call and the local RTP port it listens on.
#pragma once
#include "sip/sip_transaction.h"

// Makes the call's channel, finds its port in the call's RTP range and fixes
// the local media address (address, else the listener's, else SDPIP over both).
bool SIPSetRTP(const SIPHandle& h, const char* address = nullptr);
// The channel listens on a port of first..last (an even one with even set);
// first 0 means no range.
bool RTPAllocatePortRange(int first, int last, bool even, const SIPHandle& h);
