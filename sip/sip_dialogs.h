// Dialogs and subscriptions: the records, their process-wide lists, the
// lookup of a transaction's dialog and the dialog checks of calls.
#pragma once
#include <vector>

#include "core/sharedhandle.h"
#include "core/timer.h"
#include "sip/sip_dialog.h"
#include "sip/sip_transaction.h"

// A listed dialog: the fields the message builders use, the method of the
// transaction that created it and that transaction.
// Counts the dialog records alive. The first base of a record, so that it is
// destroyed last: a record is counted until its members (the transaction it
// holds) are released.
struct SIPDialogCount {
  SIPDialogCount();
  ~SIPDialogCount();
  SIPDialogCount(const SIPDialogCount&) = delete;
  SIPDialogCount& operator=(const SIPDialogCount&) = delete;
};

struct SIPDialogRecord : SIPDialogCount, SIPDialog {
  char method[36];
  SIPHandle transaction;
  SIPDialogRecord();
  ~SIPDialogRecord();
  SIPDialogRecord(const SIPDialogRecord&) = delete;
  SIPDialogRecord& operator=(const SIPDialogRecord&) = delete;
};
using SIPDialogHandle = SharedHandle<SIPDialogRecord>;

struct SIPSubscription {
  char method[36];  // "SUBSCRIBE" or "REFER"
  SIPHandle transaction;
  int32_t inDialog;
  SIPDialogHandle dialog;
  int32_t state;  // 4: terminated
  char reason[129];
  char retryAfter[9];
  char eventPackage[129];
  char eventId[129];
  int32_t expires;  // seconds; -1 no expiry, 0 ended
  int32_t cseq;
  char cseqMethod[36];
  char callId[129];
  char fromTag[129];
  DWORD expiryTimer;
  DWORD refreshTimer;
};
using SIPSubscriptionHandle = SharedHandle<SIPSubscription>;

SIPDialogHandle SIPCreateDialog(const SIPHandle& h);
SIPDialogHandle SIPFindDialog(const SIPHandle& h);
SIPDialogHandle SIPLookupDialog(int direction, const char* callId, const char* tagA, const char* tagB);
bool SIPDialogMatches(const SIPDialogRecord* d, int direction, const char* callId, const char* tagA,
                      const char* tagB);
int SIPPushDialog(const SIPDialogHandle& d);
int SIPRemoveDialog(const SIPDialogHandle& d);
bool SIPRemoveListedDialog(const SIPDialogHandle& d);
bool SIPIsDialogListed(const SIPDialogHandle& d);
void SIPRemoveTransactionDialogs(const SIPHandle& h);
bool SIPDialogHasPendingRequest(const char* method, const SIPDialogHandle& d, const SIPHandle& h);
inline bool SIPDialogHandleValid(const SIPDialogHandle& d) { return d.get() != nullptr; }
inline bool SIPSubscriptionHandleValid(const SIPSubscriptionHandle& s) { return s.get() != nullptr; }
// Dialogs constructed and not yet destroyed; dialogs listed.
LONG SIPAllocatedDialogs();
int SIPCountListedDialogs();
// Snapshot of the listed dialogs, in list order (taken under the lock).
std::vector<SIPDialogHandle> SIPListedDialogs();

// The longest grant (s) whose milliseconds fit a 32-bit timer period;
// longer Expires values are cut to it.
constexpr int32_t kSIPMaxExpiresSeconds = 4294967;
// An Expires text as delta-seconds (RFC 3261: a decimal number, nothing
// else): -1 when absent, signed, or not a number; cut at kSIPMaxExpiresSeconds.
int32_t SIPExpiresSeconds(const char* text);
// Expiry (expires >= 0) or refresh periods in milliseconds, the grant cut at
// kSIPMaxExpiresSeconds first.
UINT SIPExpiresPeriodMs(int32_t expires);

SIPSubscriptionHandle SIPSubscriptionCreate(const char* method, int state, const char* package, const char* id,
                                            int expires, const SIPHandle& h, const SIPDialogHandle& dialog);
int SIPSubscriptionPush(const SIPSubscriptionHandle& s);
int SIPSubscriptionRemove(const SIPSubscriptionHandle& s);
bool SIPSubscriptionIsListed(const SIPSubscriptionHandle& s);
SIPSubscriptionHandle SIPSubscriptionUpdate(const SIPSubscriptionHandle& s);
int SIPCountSubscriptions();
// Snapshot of the listed subscriptions, in list order (taken under the lock).
std::vector<SIPSubscriptionHandle> SIPListedSubscriptions();
// Expiry of a subscription: state 4, then SIPSubscriptionUpdate removes it.
unsigned SIPSubscriptionExpiryTimer(QORTIMER* timer);
CRITICAL_SECTION* SIPSubscriptionListLock();
