// Destruction of a transaction: the end of its use, once, and for an account
// root the account-level reports.
#pragma once
#include "sip/sip_transaction.h"

int SIPDestroyTransaction(const SIPHandle& h);
int SIPReportAccountClosed(const SIPHandle& h);
LONG SIPFinishRecording(const SIPHandle& h);
