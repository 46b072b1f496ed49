// The transaction state machine and its timers, and the guard every locked
// step of the agent holds.
//
// Nothing is fired or sent while the transaction-list or dialog-list lock is
// held: a locked step notes its events and sends with SIPAfterListLocks, and
// they run, in the order noted, as soon as the thread holds neither lock.
#pragma once
#include <functional>
#include <string>

#include "core/timer.h"
#include "sip/sip_transaction.h"

// Timer slots of a transaction.
enum SIPTimerSlot {
  kSIPTimerA, kSIPTimerB, kSIPTimerC, kSIPTimerD, kSIPTimerE, kSIPTimerF, kSIPTimerG, kSIPTimerH,
  kSIPTimerI, kSIPTimerJ, kSIPTimerK, kSIPTimerL, kSIPTimerCancel, kSIPTimer2xx, kSIPTimerHold,
  kSIPTimerSlots
};

enum SIPTransactionStateCode {
  kSIPReady = 0, kSIPCalling = 1, kSIPTrying = 1, kSIPProceeding = 2, kSIPCompleted = 3,
  kSIPConfirmed = 4, kSIPAccepted = 5, kSIPTerminated = 6
};

// Holds the transaction-list lock for its scope; when the thread leaves the
// last list lock it holds, the work noted meanwhile runs.
class SIPListLock {
 public:
  SIPListLock();
  ~SIPListLock();
  SIPListLock(const SIPListLock&) = delete;
  SIPListLock& operator=(const SIPListLock&) = delete;
};
// The same for the dialog-list lock.
class SIPDialogLock {
 public:
  SIPDialogLock();
  ~SIPDialogLock();
  SIPDialogLock(const SIPDialogLock&) = delete;
  SIPDialogLock& operator=(const SIPDialogLock&) = delete;
};
// True while the calling thread holds the transaction-list or dialog-list lock.
bool SIPHoldsListLocks();
// Runs work at once when the thread holds no list lock, else notes it.
void SIPAfterListLocks(std::function<void()> work);
// Runs the noted work of this thread when it holds no list lock.
void SIPRunNotedWork();

bool SIPSetTransactionState(const SIPHandle& h, int newState);
DWORD SIPTransactionCreateTimer(int slot, UINT period, QORTIMERPROC callback, int flags, const SIPHandle& h);
int SIPTransactionDestroyTimer(DWORD id, const SIPHandle& h);
constexpr DWORD kSIPAllTimers = 0xFFFFFFFFu;
unsigned SIPTransactionRetransmitTimer(QORTIMER* timer);
unsigned SIPTransactionTimeoutTimer(QORTIMER* timer);
unsigned SIPTransactionTerminateTimer(QORTIMER* timer);
bool SIPGetTimerName(DWORD id, const SIPHandle& h, std::string* out);
void SIPGetTransactionStateName(std::string* out, const SIPHandle& h);
void SIPLogTimer(const char* label, const SIPHandle& h, DWORD id);
bool SIPIsTransactionCompleted(const SIPHandle& h);
bool SIPIsTransactionPending(const SIPHandle& h);
bool SIPShouldTerminateExpiredCalling(const SIPHandle& h);
// The transaction a timer's user data names, when it is live; else empty.
SIPHandle SIPTransactionFromTimer(QORTIMER* timer);
