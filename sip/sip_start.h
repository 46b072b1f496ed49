// Listener start-up of an account: the server list (the registrar host or
// the targets of its DNS SRV records), one start-up thread per account that
// tries the servers in turn until one answers the REGISTER with 200, and the
// process-wide list of running "user@registrar" keys.
#pragma once
#include <plat/windns.h>

#include <string>

#include "sip/sip_transaction.h"

// 0 started; 2 thread not created; 105 already running or registered; 501
// the transport is not available (TLS) or the host does not resolve.
int SIPStartListener(const SIPHandle& root);
DWORD thSIPStartListener(LPVOID param);
int SIPPrepareServersList(const SIPHandle& root);
// Writes the SRV records of list, ordered by priority and then by the text of
// target and port (case-insensitive, duplicates once), into servers; the
// number of entries written (at most 16).
int SIPServerListFromSRV(const DNS_RECORD* list, char (*servers)[130], int capacity);
// "_sip._udp.<host>" or "_sip._tcp.<host>" (anything from the last ':' cut).
std::string SIPSRVQueryName(const char* host, bool tcp);
// Number of running keys (tests).
int SIPListenerKeyCount();
// Fills the hooks and dispatch entries of start-up and registration.
void SIPInstallStartHooks();
