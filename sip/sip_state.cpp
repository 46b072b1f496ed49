/*
 * Runs the state machine of SIP transactions and the timers that drive it. SIPSetTransactionState
 * accepts a change only if direction, typeCode and old state allow it, and arms or kills timer
 * slots to match. The timer callbacks come back later to resend the kept message, to fail the
 * transaction, or to move it to state 6, which pops it and may destroy it. State and slots change
 * under the transaction list lock. Sending and destruction are noted while a list lock is held and
 * run when the thread has released its last one.
 */
#include "sip/sip_state.h"

#include <plat/sync.h>

#include <cstdint>
#include <deque>

#include "core/log.h"
#include "core/msgloop.h"
#include "sip/sip_destroy.h"
#include "sip/sip_events.h"
#include "sip/sip_match.h"
#include "sip/sip_trace.h"

namespace {

// One queue per thread, created on first use and deleted when drained, so an idle thread holds
// nothing.
thread_local std::deque<std::function<void()>>* t_noted = nullptr;
// Set while noted work runs. Work that takes and releases a list lock comes back into
// SIPRunNotedWork, which then returns at once and leaves the queue to the outer loop.
thread_local bool t_running = false;

// Indexed by slot number, so the order must match the slot constants.
const char* const kTimerNames[kSIPTimerSlots] = {
    "Timer A (RETRY)",     "Timer B (TIMEOUT)",   "Timer C (?)",          "Timer D (TERMINATE)",
    "Timer E (RETRY)",     "Timer F (TIMEOUT)",   "Timer G (RETRY)",      "Timer H (TIMEOUT)",
    "Timer I (TERMINATE)", "Timer J (TERMINATE)", "Timer K (TERMINATE)",  "Timer L (TIMEOUT)",
    "Timer CANCEL (RETRY)", "Timer 2xx (RETRY)",  "Timer HOLD (RETRY)"};

// Popping a transaction kills its timers.
[[maybe_unused]] const bool g_hooked = [] {
  // Set by a static initialiser, so no install call is needed.
  SIPGetHooks().destroyTimers = [](const SIPHandle& t) { SIPTransactionDestroyTimer(kSIPAllTimers, t); };
  return true;
}();

// The data is a registry id stored in a pointer, not memory to free. Once it is cleared,
// SIPTransactionFromTimer yields an empty handle.
void DestroyTimerData(QORTIMER* timer) { timer->data = nullptr; }

DWORD RegistryIdOf(const SIPHandle& h) {
  SIPHandle copy = h;
  return copy.GetRegistryId();
}

int SlotOf(const SIPTransaction* t, DWORD id) {
  // Id 0 is turned away because an empty slot holds 0 and would match.
  if (!t || !id) return -1;
  for (int s = 0; s < kSIPTimerSlots; ++s)
    if (t->timers[s] == id) return s;
  return -1;
}

// 500 x 2^n ms, saturated at the largest period a timer holds.
UINT Backoff(int n) {
  if (n < 0) n = 0;
  // 500 x 2^23 is 4,194,304,000 and still fits in 32 bits; 2^24 would not.
  if (n >= 24) return 0xFFFFFFFFu;
  uint64_t v = 500ull << n;
  return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<UINT>(v);
}

// Gives 500, 1000, 2000, 4000 and then stays at 4000.
UINT CappedBackoff(int n) {
  UINT v = Backoff(n);
  return v > 4000 ? 4000 : v;
}

// Without a line break the whole text is kept, since find_first_of then returns npos.
std::string FirstLine(const std::string& text) {
  size_t end = text.find_first_of("\r\n");
  return text.substr(0, end) + "...";
}

// The application's shutdown stage: the process state word (0 running, 1
// closing windows, 3 closed, 4 finalising, 0x80000000 ending now), compared
// unsigned so that a fatal exit counts as later than every other stage.
DWORD ShutdownStage() {
  auto f = SIPGetServiceHooks().shutdownStage;
  return f ? static_cast<DWORD>(f()) : QORGetProcessState();
}

// Settings hold seconds. An account without settings gets 256 s, that is 256000 ms; zero or a
// negative value gives a period of 0.
UINT CallingTimeoutMs(SIPTransaction* t) {
  SIPAccountSettings* s = SIPGetRootSettings(t);
  int32_t v = s ? s->CallingTimeout : 256;
  return v > 0 ? static_cast<UINT>(v) * 1000u : 0u;
}

UINT RegisterTimeoutMs(SIPTransaction* t) {
  SIPAccountSettings* s = SIPGetRootSettings(t);
  int32_t v = s ? s->RegisterTimeout : 32;
  return v > 0 ? static_cast<UINT>(v) * 1000u : 0u;
}

// Stores 0 when the timer is refused, as for resends over a reliable transport, so a later Kill of
// that slot does nothing. Call it with the list lock held.
void Arm(const SIPHandle& h, int slot, UINT period, QORTIMERPROC callback) {
  h->timers[slot] = SIPTransactionCreateTimer(slot, period, callback, 0, h);
  SIPLogTimer("SIPTransactionCreateTimer", h, h->timers[slot]);
}

void Kill(const SIPHandle& h, int slot) {
  SIPListLock g;
  if (h->timers[slot]) SIPTransactionDestroyTimer(h->timers[slot], h);
}

void LogStep(const char* machine, const SIPHandle& h, const char* name) {
  LogPrint("SIPSetTransactionState: %s Transaction: SIP: %08X - [%s]", machine, SIPWeakId(h), name);
}

}  // namespace

// ---- Locked steps ----

SIPListLock::SIPListLock() { EnterCriticalSection(SIPTransactionListLock()); }
// The lock is released first, as noted work must run without it. If this was a nested hold, or the
// dialog lock is still held, SIPRunNotedWork leaves the work for a later release.
SIPListLock::~SIPListLock() {
  LeaveCriticalSection(SIPTransactionListLock());
  SIPRunNotedWork();
}
SIPDialogLock::SIPDialogLock() { EnterCriticalSection(SIPDialogListLock()); }
SIPDialogLock::~SIPDialogLock() {
  LeaveCriticalSection(SIPDialogListLock());
  SIPRunNotedWork();
}

bool SIPHoldsListLocks() {
  return plat::IsCriticalSectionOwned(SIPTransactionListLock()) || plat::IsCriticalSectionOwned(SIPDialogListLock());
}

// Runs the work at once if this thread holds neither lock, otherwise when the last one is
// released. That can be after the caller has returned, so capture handles and texts by value.
void SIPAfterListLocks(std::function<void()> work) {
  if (!work) return;
  if (!SIPHoldsListLocks()) {
    work();
    return;
  }
  if (!t_noted) t_noted = new std::deque<std::function<void()>>();
  t_noted->push_back(std::move(work));
}

void SIPRunNotedWork() {
  if (t_running || !t_noted || SIPHoldsListLocks()) return;
  t_running = true;
  // Work may note more work; it runs in turn.
  while (!t_noted->empty() && !SIPHoldsListLocks()) {
    // Taken off the queue before it runs, because the work may append to the same queue.
    std::function<void()> work = std::move(t_noted->front());
    t_noted->pop_front();
    // Called from the lock destructors, where an escaping exception would end the program.
    // Catching it also lets the remaining work run and t_running be reset.
    try {
      work();
    } catch (...) {
      LogPrint("!SIPRunNotedWork: Unexpected exception...");
    }
  }
  t_running = false;
  // Work that returned with a list lock held stops the loop early; the queue then stays for the
  // next release.
  if (t_noted->empty()) {
    delete t_noted;
    t_noted = nullptr;
  }
}

// ---- Names ----

bool SIPGetTimerName(DWORD id, const SIPHandle& h, std::string* out) {
  int slot = SlotOf(h.get(), id);
  if (slot < 0) {
    if (out) *out = "Unknown Timer";
    return false;
  }
  if (out) *out = kTimerNames[slot];
  return true;
}

// Produces text such as "CALLING, 4, UAC". State 1 reads CALLING for method id 2 and TRYING for
// the others, and a direction other than 1 reads UAS.
void SIPGetTransactionStateName(std::string* out, const SIPHandle& h) {
  if (!out) return;
  out->clear();
  if (!h) return;
  int state = h->state;
  switch (state) {
    case 0: *out = "READY"; break;
    case 1: *out = SIPGetTransactionMethodId(h) == 2 ? "CALLING" : "TRYING"; break;
    case 2: *out = "PROCEEDING"; break;
    case 3: *out = "COMPLETED"; break;
    case 4: *out = "CONFIRMED"; break;
    case 5: *out = "ACCEPTED"; break;
    case 6: *out = "TERMINATED"; break;
    default: *out = "STATUS: " + std::to_string(state); break;
  }
  *out += ", " + std::to_string(h->typeCode) + ", " + (SIPGetTransactionDirection(h) == 1 ? "UAC" : "UAS");
}

void SIPLogTimer(const char* label, const SIPHandle& h, DWORD id) {
  if (!id) return;
  std::string name;
  SIPGetTimerName(id, h, &name);
  QORTIMER* t = QORTimerFromId(id);
  LogPrint("%s: SIP: %08X - %s - Id: %08X, Fire: %dms", label, SIPWeakId(h), name.c_str(), id,
           t ? static_cast<int>(t->interval) : 0);
}

bool SIPIsTransactionCompleted(const SIPHandle& h) {
  if (!h) return false;
  SIPListLock g;
  int s = h->state;
  // Covers completed, confirmed, accepted and terminated. A transaction in state 0 is neither
  // completed nor pending.
  return s >= 3 && s <= 6;
}

bool SIPIsTransactionPending(const SIPHandle& h) {
  if (!h) return false;
  SIPListLock g;
  return h->state == 1 || h->state == 2;
}

bool SIPShouldTerminateExpiredCalling(const SIPHandle& h) {
  uint32_t code = (h && (h->typeCode & 1)) ? 1 : 2;
  LONG r = SIPInvokeEvent(h, "QOROnSIPShouldTerminateExpiredCalling", "", code, SIPEventArgs(), 512);
  // Script keeps the call ringing by cancelling the event; other results let it be terminated.
  return r != QORACTION_CANCEL;
}

// ---- Timers ----

DWORD SIPTransactionCreateTimer(int slot, UINT period, QORTIMERPROC callback, int flags, const SIPHandle& h) {
  if (!h || slot < 0 || slot >= kSIPTimerSlots) return 0;
  SIPListLock g;
  SIPLogTimer("SIPTransactionCreateTimer: [BEFORE]", h, h->timers[slot]);
  // A reliable transport delivers the message itself, so no resend timer is made and the caller
  // gets 0.
  if (SIPIsReliableTransport(h.get()) && callback == SIPTransactionRetransmitTimer) return 0;
  // Popping kills a transaction's timers, so one that is not in the list may not get new ones.
  // Only slots L and HOLD are exempt.
  if (slot != kSIPTimerL && slot != kSIPTimerHold && !SIPIsTransactionPushed(h)) {
    LogPrint("*** SIPTransactionCreateTimer: SIP: %08X, Id: %08X - Invalid state", SIPWeakId(h), h->timers[slot]);
    return 0;
  }
  // The timer carries the registry id rather than a handle. It neither keeps the transaction alive
  // nor points at freed memory if the transaction goes first.
  DWORD id = RegistryIdOf(h);
  return QORSetTimer(nullptr, h->timers[slot], period, callback, DestroyTimerData,
                     reinterpret_cast<void*>(static_cast<uintptr_t>(id)), flags);
}

int SIPTransactionDestroyTimer(DWORD id, const SIPHandle& h) {
  if (!h) return 1;
  SIPListLock g;
  LogPrint("SIPTransactionDestroyTimer: [ENTER] SIP: %08X, Id: %08X", SIPWeakId(h), id);
  // Destroying all timers also means that nothing will be resent, so the kept message is dropped.
  // A single id leaves it in place.
  if (id == kSIPAllTimers) {
    SIPUnkeepTransaction(h);
    h->retransmission.clear();
  }
  for (int slot = 0; slot < kSIPTimerSlots; ++slot) {
    // The HOLD timer survives even a request to destroy all.
    if (slot == kSIPTimerHold) continue;
    DWORD cur = h->timers[slot];
    if (!cur || !QORTimerFromId(cur)) continue;
    if (id != kSIPAllTimers && id != cur) continue;
    SIPLogTimer("QORKillTimer", h, cur);
    // Takes the slot's address rather than the id, as a killed timer must not stay in its slot:
    // SIPTransactionRetransmitTimer looks there to see whether it is still wanted.
    QORKillTimer(&h->timers[slot]);
  }
  LogPrint("SIPTransactionDestroyTimer: [LEAVE] SIP: %08X, Id: %08X", SIPWeakId(h), id);
  return 1;
}

SIPHandle SIPTransactionFromTimer(QORTIMER* timer) {
  if (!timer) return SIPHandle();
  DWORD id = static_cast<DWORD>(reinterpret_cast<uintptr_t>(timer->data));
  if (!id) return SIPHandle();
  SIPHandle h;
  h.AssignTemp(SharedHandleBase::FromRegistryId(id));
  // An id can still resolve after the transaction has ended, so callbacks get an empty handle for
  // one that is no longer live.
  if (!SIPIsTransactionLive(h)) return SIPHandle();
  return h;
}

unsigned SIPTransactionRetransmitTimer(QORTIMER* timer) {
  SIPHandle h = SIPTransactionFromTimer(timer);
  if (!h) return 0;
  SIPListLock g;
  // The timer may have been destroyed (a hang-up, an answer) while this
  // call waited for the lock: resending or re-arming it would go on for ever.
  if (SlotOf(h.get(), timer->id) < 0) return 0;
  std::string name, state;
  SIPGetTimerName(timer->id, h, &name);
  SIPGetTransactionStateName(&state, h);
  int n = QORTimerFireCount(timer);
  LogPrint("SIPTransactionRetransmitTimer: SIP: %08X, %s - Id: %08X, Retry: %d ( \"%s\" ) - Current Transaction "
           "Status: [%s]",
           SIPWeakId(h), name.c_str(), timer->id, n, FirstLine(h->retransmission).c_str(), state.c_str());
  int direction = SIPGetTransactionDirection(h);
  UINT period = 0;
  bool set = false;
  if (direction == 1 && h->typeCode == 4) {
    // An unanswered INVITE doubles its interval without a cap: fire count 1 gives 1000 ms, 3 gives
    // 4000 ms, 4 gives 8000 ms. Timer B sets the limit.
    if (h->state == 1) period = Backoff(n), set = true;
  } else if (direction == 1) {
    // Other requests back off to at most 4000 ms, and use a flat 4000 ms once a provisional answer
    // has come.
    if (h->state == 1) period = CappedBackoff(n), set = true;
    else if (h->state == 2) period = 4000, set = true;
  } else if (direction == 0 && h->typeCode == 3) {
    // An INVITE server repeats its final answer, failure (3) or success (5), until the state moves
    // on.
    if (h->state == 3 || h->state == 5) period = CappedBackoff(n), set = true;
  } else if (direction == -1) {
    LogPrint("SIPTransactionRetransmitTimer: SIP: %08X - Invalid UA Mode - Timer: %d, Current Transaction Status: %d",
             SIPWeakId(h), static_cast<int>(timer->id), h->state);
  }
  // A state that matches no case above has outlived the need to resend: no new period is set and
  // nothing is sent.
  if (set) {
    QORResetTimer(timer->id, period);
    SIPLogTimer("QORResetTimer", h, timer->id);
    if (!h->retransmission.empty()) {
      // Copied, because the kept message may be cleared before the send runs. Sending waits for
      // the release so that network work does not hold up the list.
      std::string text = h->retransmission;
      SIPAfterListLocks([h, text] {
        if (auto send = SIPGetServiceHooks().send) send(h, text);
      });
    }
  }
  return 0;
}

unsigned SIPTransactionTerminateTimer(QORTIMER* timer) {
  SIPHandle h = SIPTransactionFromTimer(timer);
  if (!h) return 0;
  SIPListLock g;
  std::string name, state;
  SIPGetTimerName(timer->id, h, &name);
  SIPGetTransactionStateName(&state, h);
  LogPrint("SIPTransactionTerminateTimer: SIP: %08X - %s - Id: %08X, Current Transaction Status: [%s] ( %s )",
           SIPWeakId(h), name.c_str(), timer->id, state.c_str(), FirstLine(h->retransmission).c_str());
  int direction = SIPGetTransactionDirection(h);
  if (direction == 1) {
    if (h->state == 3) SIPSetTransactionState(h, 6);
  } else if (direction == 0) {
    // An INVITE server lingers in state 4, after the ACK; the other server transactions linger in
    // state 3. A timer that fires in another state changes nothing.
    if ((h->typeCode == 3 && h->state == 4) || (h->typeCode != 3 && h->state == 3)) SIPSetTransactionState(h, 6);
  } else {
    LogPrint("SIPTransactionTerminateTimer: SIP: %08X - Invalid UA Mode - Timer: %d, Current Transaction Status: %d",
             SIPWeakId(h), static_cast<int>(timer->id), h->state);
  }
  return 0;
}

unsigned SIPTransactionTimeoutTimer(QORTIMER* timer) {
  SIPHandle h = SIPTransactionFromTimer(timer);
  if (!h) return 0;
  // Copied because the timer is destroyed below; from there on only the id is used.
  DWORD id = timer->id;
  int state;
  bool cancelSlot;
  std::string name, stateText;
  {
    // The lock covers just this snapshot, as the code below calls script and fires events. The
    // slot must be looked up here, before the timer is destroyed and its slot emptied.
    SIPListLock g;
    state = h->state;
    SIPGetTimerName(id, h, &name);
    SIPGetTransactionStateName(&stateText, h);
    cancelSlot = SlotOf(h.get(), id) == kSIPTimerCancel;
  }
  LogPrint("SIPTransactionTimeoutTimer: [ENTER] SIP: %08X - %s - Id: %08X, Current Transaction Status: [%s]",
           SIPWeakId(h), name.c_str(), id, stateText.c_str());
  SIPTransactionDestroyTimer(id, h);
  int direction = SIPGetTransactionDirection(h);
  // A code of 0 ends the transaction without an error event, 504 ends it with one.
  int code = -1;  // -1: no failure
  if (direction == 1 && h->typeCode == 4) {
    if (cancelSlot) {
      // The wait after a CANCEL ran out: the caller gave up the call, so its end is not reported
      // as an error.
      code = 0;
    } else if (state == 1) {
      Kill(h, kSIPTimerA);
      code = 504;
    } else if (state == 2) {
      if (SIPShouldTerminateExpiredCalling(h)) {
        code = 504;
      } else {
        // Script keeps the call ringing: a new calling time-out follows, so
        // the INVITE cannot ring for ever.
        Kill(h, kSIPTimerA);
        {
          SIPListLock g;
          // The state is read again because script ran without the lock and an answer may have
          // arrived meanwhile.
          if (h->state == 2) Arm(h, kSIPTimerB, CallingTimeoutMs(h.get()), SIPTransactionTimeoutTimer);
        }
        LogPrint("SIPTransactionTimeoutTimer: [CANCELLED] SIP: %08X - Timer: %d, Current Transaction Status: %d",
                 SIPWeakId(h), static_cast<int>(id), state);
        return 0;
      }
    } else if (state == 3) {
      code = 504;
    }
  } else if (direction == 1) {
    if (state == 1) {
      Kill(h, kSIPTimerE);
      code = 504;
    } else if (state == 2) {
      code = 504;
    }
  } else if (direction == 0 && h->typeCode == 3) {
    if (state == 3) {
      // No ACK came for the failure answer, so its repeats stop. State 5 does the same for a 2xx
      // answer.
      Kill(h, kSIPTimerG);
      code = 504;
    } else if (state == 5) {
      Kill(h, kSIPTimer2xx);
      code = 504;
    }
  }
  // The transaction moved on before the timer was handled, so there is nothing to fail.
  if (code < 0) {
    if (direction == -1)
      LogPrint("SIPTransactionTimeoutTimer: SIP: %08X - Invalid UA Mode - Timer: %d, Current Transaction Status: %d",
               SIPWeakId(h), static_cast<int>(id), state);
    LogPrint("SIPTransactionTimeoutTimer: [LEAVE - INVALID STATE] SIP: %08X - Timer: %d, Current Transaction Status: "
             "%d",
             SIPWeakId(h), static_cast<int>(id), state);
    return 0;
  }
  SIPSetTransactionStatus(16, true, h);
  if (code != 0) SIPFireErrorEvent(h, code, 0);
  QORInvokeSIPDestroyTransactionEvent(h, nullptr, false, 512);
  LogPrint("SIPTransactionTimeoutTimer: [LEAVE] SIP: %08X - Timer: %d, Current Transaction Status: %d", SIPWeakId(h),
           static_cast<int>(id), SIPGetTransactionState(h.get()));
  return 0;
}

// ---- The state machine ----

bool SIPSetTransactionState(const SIPHandle& h, int to) {
  // Moves h to state "to" and starts the timers of that state. A pair of states not listed for the
  // transaction's kind returns false and leaves state and timers as they were, e.g. 3 to 2.
  if (!h) return false;
  SIPListLock g;
  int from = h->state;
  bool ok = false;
  int direction = SIPGetTransactionDirection(h);
  bool tcp = SIPIsReliableTransport(h.get());
  if (to == 6) {
    // State 6 can be reached from every other state, whatever the direction. A second request for
    // it is refused, so destruction is queued only once here.
    if (from != 6) {
      h->state = 6;
      LogPrint("SIPSetTransactionState: SIP: %08X - [TERMINATED] - User Handled: %d", SIPWeakId(h), h->userHandled);
      // Popping kills the remaining timers through the hook set above.
      SIPPopTransaction(h);
      // A transaction handled by the user is kept after it ends, unless the application is already
      // shutting down.
      if (h->userHandled == 0 || ShutdownStage() >= 2) {
        LogPrint("SIPSetTransactionState: SIP: %08X - [TERMINATED] - Destroying...", SIPWeakId(h));
        LogPrint("SIPDestroyTransaction %08X: Called from SIPSetTransactionState( TERMINATED )", SIPWeakId(h));
        // Destruction reports to script: it runs once the lock is released.
        SIPAfterListLocks([h] { SIPDestroyTransaction(h); });
      }
      return true;
    }
  } else if (direction == 1 && h->typeCode == 4) {
    const char* m = "INVITE Client";
    if (to == 1 && from == 0) {
      h->state = 1;
      LogStep(m, h, "CALLING");
      // The first resend comes after 500 ms. Over TCP slot A stays empty and only timer B runs.
      Arm(h, kSIPTimerA, 500, SIPTransactionRetransmitTimer);
      Arm(h, kSIPTimerB, CallingTimeoutMs(h.get()), SIPTransactionTimeoutTimer);
      ok = true;
    } else if (to == 2 && from == 1) {
      h->state = 2;
      LogStep(m, h, "PROCEEDING");
      // A provisional answer proves that the INVITE arrived, so resending stops. Timer B runs on
      // and limits the ringing.
      Kill(h, kSIPTimerA);
      ok = true;
    } else if (to == 3 && (from == 1 || from == 2)) {
      h->state = 3;
      Kill(h, kSIPTimerA);
      Kill(h, kSIPTimerB);
      // A final answer ends the wait that a CANCEL armed.
      Kill(h, kSIPTimerCancel);
      LogStep(m, h, "COMPLETED");
      // Over UDP the transaction stays for 32 s to absorb repeated final answers. TCP does not
      // repeat them, so the period is 0.
      Arm(h, kSIPTimerD, tcp ? 0 : 32000, SIPTransactionTerminateTimer);
      ok = true;
    }
  } else if (direction == 1) {
    const char* m = "Regular Client";
    if (to == 1 && from == 0) {
      LogStep(m, h, "TRYING");
      h->state = 1;
      Arm(h, kSIPTimerE, 500, SIPTransactionRetransmitTimer);
      // typeCode 2 takes the account's register time-out, 32 s without settings; the others get a
      // fixed 32 s.
      Arm(h, kSIPTimerF, h->typeCode == 2 ? RegisterTimeoutMs(h.get()) : 32000, SIPTransactionTimeoutTimer);
      ok = true;
    } else if (to == 2 && from == 1) {
      LogStep(m, h, "PROCEEDING");
      // Timer E stays armed here, unlike timer A of an INVITE: the retransmit callback slows it to
      // 4000 ms.
      h->state = 2;
      ok = true;
    } else if (to == 3 && (from == 1 || from == 2)) {
      LogStep(m, h, "COMPLETED");
      h->state = 3;
      // Timer F is left armed; if it fires in state 3, the time-out callback finds nothing to
      // fail.
      Kill(h, kSIPTimerE);
      Arm(h, kSIPTimerK, tcp ? 0 : 5000, SIPTransactionTerminateTimer);
      ok = true;
    }
  } else if (direction == 0 && h->typeCode == 3) {
    const char* m = "INVITE Server";
    if (to == 2 && from == 0) {
      LogStep(m, h, "PROCEEDING");
      h->state = 2;
      ok = true;
    } else if (to == 3 && from == 2) {
      LogStep(m, h, "COMPLETED");
      h->state = 3;
      // G repeats the failure answer until the ACK arrives, and H gives up after 32 s.
      Arm(h, kSIPTimerG, 500, SIPTransactionRetransmitTimer);
      Arm(h, kSIPTimerH, 32000, SIPTransactionTimeoutTimer);
      ok = true;
    } else if (to == 4 && (from == 3 || from == 5)) {
      LogStep(m, h, "CONFIRMED");
      h->state = 4;
      Kill(h, kSIPTimerG);
      // Absorbs repeated ACKs for 5 s over UDP. Timers still armed from state 3 or 5 find state 4
      // and do nothing.
      Arm(h, kSIPTimerI, tcp ? 0 : 5000, SIPTransactionTerminateTimer);
      ok = true;
    } else if (to == 5 && from == 2) {
      LogStep(m, h, "ACCEPTED");
      h->state = 5;
      Kill(h, kSIPTimerG);
      // Slot L bounds the wait for the ACK to 32 s, while the 2xx slot repeats the success answer
      // from 500 ms on.
      Arm(h, kSIPTimerL, 32000, SIPTransactionTimeoutTimer);
      Arm(h, kSIPTimer2xx, 500, SIPTransactionRetransmitTimer);
      ok = true;
    }
  } else if (direction == 0) {
    const char* m = "Regular Server";
    if (to == 1 && from == 0) {
      LogStep(m, h, "TRYING");
      h->state = 1;
      ok = true;
    } else if (to == 2 && from == 1) {
      LogStep(m, h, "PROCEEDING");
      h->state = 2;
      ok = true;
    } else if (to == 3 && (from == 1 || from == 2)) {
      LogStep(m, h, "COMPLETED");
      h->state = 3;
      // Over UDP the client may repeat its request, so the transaction stays for 32 s to recognise
      // it.
      Arm(h, kSIPTimerJ, tcp ? 0 : 32000, SIPTransactionTerminateTimer);
      ok = true;
    }
  }
  if (ok) return true;
  // Reached when no rule matched; from still holds the unchanged state for the log and the trace.
  LogPrint("SIPSetTransactionState: SIP: %08X - Invalid State - Current: %d to New: %d", SIPWeakId(h), from, to);
  std::string text = "Invalid State - Current: " + std::to_string(from) + " to New: " + std::to_string(to);
  SIPTraceLog("SIP:Alert", text.c_str(), "", 0, "", "Label=\"Invalid Status\"", "", 0, 0, h, SIPHandle());
  return false;
}
