/*
 * Keeps the process-wide lists of dialogs and subscriptions, each under a lock. A dialog is built
 * from a transaction's Call-ID, tags, URIs and CSeq, and later transactions find it by Call-ID and
 * tags. A subscription passes through an update step that arms its expiry timer or takes it off
 * the list; the timer brings it back to that step as terminated. The lists hold shared handles, so
 * an unlisted record lives on while another handle refers to it.
 */
#include "sip/sip_dialogs.h"

#include <algorithm>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/log.h"
#include "sip/sip_builder.h"
#include "sip/sip_state.h"
#include "sip/sip_subscribe.h"
#include "sip/sip_text.h"

namespace {

volatile LONG g_dialogs = 0;
CRITICAL_SECTION g_subscriptionLock = {};
// Sets up the lock during static initialisation. Subscription functions must not run from another
// file's static initialiser, as the order between files is not fixed.
[[maybe_unused]] const bool g_named = [] {
  plat::InitializeNamedCriticalSection(&g_subscriptionLock, "SIPSubscriptionList");
  return true;
}();

// Never destroyed: handles left in the lists at exit stay reachable.
std::vector<SIPDialogHandle>& Dialogs() {
  static auto* list = new std::vector<SIPDialogHandle>();
  return *list;
}
std::vector<SIPSubscriptionHandle>& Subscriptions() {
  static auto* list = new std::vector<SIPSubscriptionHandle>();
  return *list;
}

struct SubscriptionGuard {
  SubscriptionGuard() { EnterCriticalSection(&g_subscriptionLock); }
  ~SubscriptionGuard() { LeaveCriticalSection(&g_subscriptionLock); }
};

bool Same(const char* a, const char* b) { return SIPEqualsNoCase(a ? a : "", b ? b : ""); }

// The timer's data is a registry id and not owned memory, so there is nothing to free.
void NoDestroy(QORTIMER*) {}

// The id is killed only while it still names a timer, and is zeroed either way so that it is not
// used again.
void KillTimerIfListed(DWORD* id) {
  if (*id && QORTimerFromId(*id)) QORKillTimer(id);
  *id = 0;
}

}  // namespace

SIPDialogCount::SIPDialogCount() { InterlockedIncrement(&g_dialogs); }
SIPDialogCount::~SIPDialogCount() { InterlockedDecrement(&g_dialogs); }
// SIPDialog{} zero-fills the base, so texts start empty and both CSeq values start at 0.
SIPDialogRecord::SIPDialogRecord() : SIPDialog{}, method{} {}
SIPDialogRecord::~SIPDialogRecord() = default;

LONG SIPAllocatedDialogs() { return InterlockedCompareExchange(&g_dialogs, 0, 0); }

CRITICAL_SECTION* SIPSubscriptionListLock() { return &g_subscriptionLock; }

// tagA is the To tag and tagB the From tag. On direction 0, the called side, To is the local end;
// otherwise it is the remote end. With To tag a and From tag b, direction 0 needs localTag a and
// remoteTag b, direction 1 the reverse. Null texts compare as empty.
bool SIPDialogMatches(const SIPDialogRecord* d, int direction, const char* callId, const char* tagA,
                      const char* tagB) {
  if (!d || !Same(callId, d->callId)) return false;
  if (direction == 0) return Same(tagA, d->localTag) && Same(tagB, d->remoteTag);
  return Same(tagA, d->remoteTag) && Same(tagB, d->localTag);
}

SIPDialogHandle SIPLookupDialog(int direction, const char* callId, const char* tagA, const char* tagB) {
  SIPDialogLock g;
  for (const SIPDialogHandle& d : Dialogs())
    if (SIPDialogMatches(d.get(), direction, callId, tagA, tagB)) return d;
  return SIPDialogHandle();
}

SIPDialogHandle SIPFindDialog(const SIPHandle& h) {
  if (!h) return SIPDialogHandle();
  return SIPLookupDialog(SIPGetTransactionDirection(h), h->msg.callId, h->msg.to.tag, h->msg.from.tag);
}

bool SIPIsDialogListed(const SIPDialogHandle& d) {
  SIPDialogLock g;
  for (const SIPDialogHandle& e : Dialogs())
    if (e.get() == d.get()) return true;
  return false;
}

// Duplicates are judged by record pointer, not by Call-ID and tags. The check takes the lock again
// on the same thread, so the lock has to be re-entrant.
int SIPPushDialog(const SIPDialogHandle& d) {
  if (!d.get()) return 1;
  SIPDialogLock g;
  if (!SIPIsDialogListed(d)) Dialogs().push_back(d);
  return 1;
}

bool SIPRemoveListedDialog(const SIPDialogHandle& d) {
  SIPDialogHandle removed;  // released after the lock
  {
    SIPDialogLock g;
    auto& l = Dialogs();
    for (size_t i = 0; i < l.size(); ++i) {
      if (l[i].get() == d.get()) {
        removed = l[i];
        l.erase(l.begin() + static_cast<ptrdiff_t>(i));
        break;
      }
    }
  }
  return removed.get() != nullptr;
}

int SIPRemoveDialog(const SIPDialogHandle& d) {
  SIPRemoveListedDialog(d);
  return 1;
}

std::vector<SIPDialogHandle> SIPListedDialogs() {
  SIPDialogLock g;
  return Dialogs();
}

int SIPCountListedDialogs() {
  SIPDialogLock g;
  return static_cast<int>(Dialogs().size());
}

// Needs a To tag; without one the result is an empty handle. An existing dialog with the same
// Call-ID and tags is not looked for, so a second call for one transaction lists a second record.
SIPDialogHandle SIPCreateDialog(const SIPHandle& h) {
  if (!h || !h->msg.to.tag[0]) return SIPDialogHandle();
  SIPDialogLock g;
  SIPDialogHandle d(new SIPDialogRecord());
  SIPDialogRecord* r = d.get();
  r->transaction = h;
  SIPCopy(r->method, h->msg.cseqMethod);
  const SIPNameAddr& local = SIPGetTransactionDirection(h) == 1 ? h->msg.from : h->msg.to;
  const SIPNameAddr& remote = SIPGetTransactionDirection(h) == 1 ? h->msg.to : h->msg.from;
  // The caller keeps the Record-Route entries reversed, the callee in order;
  // only used entries, packed from the first slot.
  SIPBuildDialogRouteSet(r, h);
  r->localUri = local.uri;
  SIPCopy(r->localDisplayName, local.uri.displayName);
  SIPCopy(r->localTag, local.tag);
  r->remoteUri = remote.uri;
  SIPCopy(r->remoteDisplayName, remote.uri.displayName);
  SIPCopy(r->remoteTag, remote.tag);
  // Only the side that sent the request has a number so far: a sent request with CSeq 5 gives
  // local 5 and remote 0, a received one local 0 and remote 5.
  if (SIPGetTransactionDirection(h) == 1) {
    r->localCSeq = h->msg.cseq;
    r->remoteCSeq = 0;
  } else {
    r->localCSeq = 0;
    r->remoteCSeq = h->msg.cseq;
  }
  SIPCopy(r->callId, h->msg.callId);
  // Without a Contact host the remote target stays zeroed.
  if (h->msg.contact.uri.host[0]) r->remoteTarget = h->msg.contact.uri;
  SIPPushDialog(d);
  return d;
}

void SIPRemoveTransactionDialogs(const SIPHandle& h) {
  if (!h || !h->msg.to.tag[0]) return;
  std::vector<SIPDialogHandle> removed;  // released after the lock
  {
    SIPDialogLock g;
    int direction = SIPGetTransactionDirection(h);
    auto& l = Dialogs();
    for (size_t i = 0; i < l.size();) {
      SIPDialogRecord* d = l[i].get();
      // A dialog that another transaction created stays listed, even with the same Call-ID and
      // tags.
      if (d && d->transaction.get() == h.get() &&
          SIPDialogMatches(d, direction, h->msg.callId, h->msg.to.tag, h->msg.from.tag)) {
        removed.push_back(l[i]);
        // The handle passed is the copy in removed, since the erase shifts the list entries. That
        // copy also keeps the record alive until the lock is released.
        SIPRemoveDialog(removed.back());
        continue;  // the next entry moved into this position
      }
      ++i;
    }
  }
}

bool SIPDialogHasPendingRequest(const char* method, const SIPDialogHandle& d, const SIPHandle& h) {
  if (!d.get() || !h) return false;
  SIPListLock g;
  int direction = SIPGetTransactionDirection(h);
  for (const SIPHandle& t : SIPPushedTransactions()) {
    // A request without a To tag belongs to no dialog yet, and a completed one no longer counts as
    // pending.
    if (!SIPIsTransactionLive(t) || !Same(t->msg.cseqMethod, method) || !t->msg.to.tag[0]) continue;
    if (SIPFindDialog(t).get() != d.get() || SIPIsTransactionCompleted(t)) continue;
    if (SIPGetTransactionDirection(d->transaction) == direction) return true;
  }
  return false;
}

// ---- Subscriptions ----

bool SIPSubscriptionIsListed(const SIPSubscriptionHandle& s) {
  SubscriptionGuard g;
  for (const SIPSubscriptionHandle& e : Subscriptions())
    if (e.get() == s.get()) return true;
  return false;
}

int SIPSubscriptionPush(const SIPSubscriptionHandle& s) {
  if (!s.get()) return 1;
  SubscriptionGuard g;
  if (!SIPSubscriptionIsListed(s)) Subscriptions().push_back(s);
  return 1;
}

bool SIPSubscriptionUnlist(const SIPSubscriptionHandle& s) {
  if (!s.get()) return false;
  SIPSubscriptionHandle removed;  // released after the lock
  {
    SubscriptionGuard g;
    auto& l = Subscriptions();
    for (size_t i = 0; i < l.size(); ++i) {
      if (l[i].get() == s.get()) {
        removed = l[i];
        l.erase(l.begin() + static_cast<ptrdiff_t>(i));
        break;
      }
    }
    // Both timers are stopped even when the subscription was not listed.
    KillTimerIfListed(&s->expiryTimer);
    KillTimerIfListed(&s->refreshTimer);
  }
  return removed.get() != nullptr;
}

int SIPSubscriptionRemove(const SIPSubscriptionHandle& s) {
  SIPSubscriptionUnlist(s);
  return 1;
}

std::vector<SIPSubscriptionHandle> SIPListedSubscriptions() {
  SubscriptionGuard g;
  return Subscriptions();
}

int SIPCountSubscriptions() {
  SubscriptionGuard g;
  return static_cast<int>(Subscriptions().size());
}

// Blanks around the digits are allowed: " 3600 " gives 3600, while "3600s", "-5" and "" give -1.
// The cut is applied after each digit, so a long number can't overflow: 4294968 becomes 4294967,
// and further digits keep it there.
int32_t SIPExpiresSeconds(const char* text) {
  if (text == nullptr) return -1;
  while (*text == ' ' || *text == '\t') ++text;
  const char* p = text;
  int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) value = std::min<int64_t>(value * 10 + (*p - '0'), kSIPMaxExpiresSeconds);
  if (p == text) return -1;
  while (*p == ' ' || *p == '\t') ++p;
  return *p == 0 ? static_cast<int32_t>(value) : -1;
}

// The cut keeps the product in range: 4294967 gives 4294967000, below 2^32. A negative value gives
// 0.
UINT SIPExpiresPeriodMs(int32_t expires) {
  return static_cast<UINT>(std::clamp<int32_t>(expires, 0, kSIPMaxExpiresSeconds)) * 1000u;
}

// State 4 or expires 0 takes the subscription off the list; otherwise a positive value arms the
// expiry timer, and a negative one does neither.
SIPSubscriptionHandle SIPSubscriptionUpdate(const SIPSubscriptionHandle& s) {
  SIPSubscription* r = s.get();
  if (!r) return s;
  SubscriptionGuard g;
  if (r->state == 4 || r->expires == 0) {
    SIPSubscriptionRemove(s);
  } else if (r->expires > 0) {
    SIPSubscriptionHandle copy = s;
    // The timer carries the id and not a pointer, so a late callback looks the record up again
    // instead of touching freed memory.
    DWORD id = copy.GetRegistryId();
    const UINT period = SIPExpiresPeriodMs(r->expires);
    r->expiryTimer = QORSetTimer(nullptr, r->expiryTimer, period, SIPSubscriptionExpiryTimer, NoDestroy,
                                 reinterpret_cast<void*>(static_cast<uintptr_t>(id)), 0);
  }
  return s;
}

unsigned SIPSubscriptionExpiryTimer(QORTIMER* timer) {
  DWORD id = timer ? static_cast<DWORD>(reinterpret_cast<uintptr_t>(timer->data)) : 0;
  if (!id) return 0;
  SIPSubscriptionHandle s = SIPSubscriptionHandle::FromTemp(SharedHandleBase::FromRegistryId(id));
  if (!s.get()) return 0;
  {
    SubscriptionGuard g;
    s->state = 4;
  }
  SIPSubscriptionUpdate(s);
  return 0;
}

// Returns an empty handle unless h is live. With state 4 or expires 0 the update removes the new
// record at once, so the caller gets a subscription that is not listed.
SIPSubscriptionHandle SIPSubscriptionCreate(const char* method, int state, const char* package, const char* id,
                                            int expires, const SIPHandle& h, const SIPDialogHandle& dialog) {
  if (!SIPIsTransactionLive(h)) return SIPSubscriptionHandle();
  SIPSubscriptionHandle s;
  {
    SubscriptionGuard g;
    s = SIPSubscriptionHandle(new SIPSubscription());
    SIPSubscription* r = s.get();
    SIPCopy(r->method, method);
    r->transaction = h;
    r->dialog = dialog;
    r->inDialog = dialog.get() ? 1 : 0;
    r->state = state;
    SIPCopy(r->eventPackage, package);
    SIPCopy(r->eventId, id);
    r->expires = expires;
    r->cseq = h->msg.cseq;
    SIPCopy(r->cseqMethod, h->msg.cseqMethod);
    SIPCopy(r->callId, h->msg.callId);
    SIPCopy(r->fromTag, h->msg.from.tag);
    SIPSubscriptionPush(s);
    SIPSubscriptionUpdate(s);
  }
  return s;
}
