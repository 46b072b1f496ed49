/*
 * Creates, links, lists and destroys the reference-counted SIP transaction records. A record is
 * built in zeroed heap memory, stamped with its ids, registered as live and wrapped in a handle;
 * the last release brings it back to Delete. The pushed and kept lists hold handles of their own
 * and are guarded by one lock, which the methods enter in nested fashion. Account settings and
 * transport are not copied into each record but found by walking the based-on chain to its root.
 * The rest derives method and direction from the type code and makes random tags, branches and
 * Call-IDs.
 */
#include "sip/sip_transaction.h"

#include <plat/clock.h>
#include <plat/heap.h>
#include <plat/ids.h>
#include <plat/random.h>
#include <plat/records.h>
#include <plat/thread.h>

#include <atomic>
#include <mutex>
#include <string>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/crypto.h"
#include "core/log.h"
#include "sip/sip_match.h"
#include "sip/sip_parser.h"
#include "sip/sip_text.h"

namespace {

volatile LONG g_serial = 0;
// Counts full records alone: CreateBasedOn adds one, and Delete subtracts one unless the record is
// bare.
volatile LONG g_allocated = 0;
std::atomic<int> g_pushed{0};        // entries of the pushed list, read without its lock
std::atomic<bool> g_compactDue{false};  // a transaction was pushed since the heap was last compacted
thread_local int t_deleting = 0;       // depth of record deletions on this thread (a record frees its related ones)
CRITICAL_SECTION g_listLock = {};
CRITICAL_SECTION g_dialogLock = {};
// Named for the lock-order witness before any thread can take them.
[[maybe_unused]] const bool g_locksNamed = [] {
  plat::InitializeNamedCriticalSection(&g_listLock, "SIPTransactionList");
  plat::InitializeNamedCriticalSection(&g_dialogLock, "SIPDialogList");
  return true;
}();
// Never destroyed: handles left in the lists at exit stay reachable.
std::vector<SIPHandle>& PushedList() {
  static auto* list = new std::vector<SIPHandle>();
  return *list;
}
std::vector<SIPHandle>& KeptList() {
  static auto* list = new std::vector<SIPHandle>();
  return *list;
}
plat::IdTable<SIPTransaction*>& WeakIds() {
  static auto* table = new plat::IdTable<SIPTransaction*>(0x10000, 0x7FFFFFFF);
  return *table;
}

// A critical section may be entered again by its owner. The code relies on this: a push holds it
// while setting the type, which pops, which removes from the list.
struct ListGuard {
  ListGuard() { EnterCriticalSection(&g_listLock); }
  ~ListGuard() { LeaveCriticalSection(&g_listLock); }
};

struct MethodRow {
  const char* text;
  int id;
};
// Row order follows the type codes, two to a row, and not the ids: codes 1 and 2 are REGISTER, 3
// and 4 INVITE, 23 and 24 the empty row. Moving a row changes the meaning of its codes.
const MethodRow kMethods[12] = {{"REGISTER", 1}, {"INVITE", 2},  {"CANCEL", 5},    {"BYE", 4},
                                {"MESSAGE", 12}, {"NOTIFY", 6},  {"OPTIONS", 7},   {"SUBSCRIBE", 9},
                                {"REFER", 10},   {"INFO", 8},    {"ACK", 3},       {"", 11}};

SIPHandle Wrap(SIPTransaction* t) { return SIPHandle::Own(t); }

std::mutex g_userAgentLock;
std::string g_userAgent = "QORHS 3.7";

}  // namespace

void SIPSetApplicationIdentity(const char* name, const char* version) {
  std::string text = "QORHS 3.7";
  // A null version still leaves the separating space at the end of the text.
  if (name != nullptr && name[0] != '\0') text = std::string(name) + " " + (version != nullptr ? version : "");
  // A header line holds no line end of its own.
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  std::lock_guard<std::mutex> g(g_userAgentLock);
  g_userAgent = text;
}

std::string SIPUserAgentText() {
  // The copy is made while the lock is held, so a change of identity on another thread cannot tear
  // it.
  std::lock_guard<std::mutex> g(g_userAgentLock);
  return g_userAgent;
}

void SharedHandleTraits<SIPTransaction>::Destroy(void* object) {
  SIPTransaction::Delete(static_cast<SIPTransaction*>(object));
}

SIPHooks& SIPGetHooks() {
  static SIPHooks hooks;
  return hooks;
}

CRITICAL_SECTION* SIPTransactionListLock() { return &g_listLock; }
CRITICAL_SECTION* SIPDialogListLock() { return &g_dialogLock; }

// Only defaults other than zero are set here. The remaining plain fields rely on the record's
// memory having been zeroed before construction.
SIPAccountSettings::SIPAccountSettings() {
  ProxyRemotePort = 5060;
  localPort = 0;
  DTMFPayload = 101;
  DTMFType = 1;
  NATKeepAlive = 0;
  RTPFrameSize = -10;
  RegisterExpiration = 3600;
  MaxForwards = 70;
  RegisterTimeout = 32;
  CallingTimeout = 256;
}

SIPAccountSettings::~SIPAccountSettings() { AuthenticationPassword.SecureFree(); }

void SIPAccountSettings::SetPassword(const char* text) {
  AttachPassword(text ? static_cast<char*>(MemDup(text, strlen(text))) : nullptr);
}

// The length is taken with strlen, so the block must end in a zero byte.
void SIPAccountSettings::AttachPassword(char* block) {
  AuthenticationPassword.SecureAttach(block);
  AuthenticationPassword.length = block ? static_cast<LONG>(strlen(block)) : 0;
}

SIPTransaction::SIPTransaction() { call.owner = this; }

SIPTransaction::~SIPTransaction() {
  // Writes through a volatile pointer are kept by the compiler, which could otherwise drop stores
  // to an object that is about to end.
  volatile char* u = msg.credentials.user;
  for (size_t i = 0; i < sizeof(msg.credentials.user); ++i) u[i] = 0;
  volatile char* p = msg.credentials.password;
  for (size_t i = 0; i < sizeof(msg.credentials.password); ++i) p[i] = 0;
}

uint32_t SIPWeakId(const SIPTransaction* t) { return t ? t->weakId : 0; }

// Gives a record what SIPIsLiveTransactionPointer tests: the live text and the registration under
// its address, size and tag. Registration comes last, so a record found there already has its text
// and ids.
static void StampRecord(SIPTransaction* t) {
  SIPCopy(t->tag, SIP_TAG);
  t->serial = static_cast<uint32_t>(InterlockedIncrement(&g_serial));
  SIPCopy(t->live, "TRUE");
  t->weakId = WeakIds().Add(t);
  plat::RegisterRecord(t, sizeof(SIPTransaction), SIP_TAG);
}

// The memory must be zeroed. Delete later reads the bare mark to know that this record was never
// counted.
SIPTransaction* SIPTransaction::Create(void* memory) {
  auto* t = new (memory) SIPTransaction();
  // Type code and message kind stay 0: a bare record counts as local.
  t->bare = 1;
  StampRecord(t);
  LogPrint("SIPTransaction::Create - SIP: %08X", t->weakId);
  return t;
}

SIPTransaction* SIPTransaction::CreateBasedOn(void* memory, const SIPHandle& base) {
  auto* t = new (memory) SIPTransaction();
  InterlockedIncrement(&g_allocated);
  StampRecord(t);
  // -1 means that no type is set yet, so the direction is taken from messageKind until
  // SIPSetTransactionType stores a code.
  t->typeCode = -1;
  t->messageKind = -1;
  t->state = 0;
  t->mediaUsers = 0;
  DWORD tick = GetTickCount();
  uint32_t mix = static_cast<uint32_t>(tick + static_cast<uint32_t>(reinterpret_cast<uintptr_t>(t)) +
                                       GetCurrentProcessId());
  // The upper half varies with time, address and process, the lower carries the serial: a mix of
  // 12345678 hex and serial 5 give 12340005. While serials stay below 65536, the low halves of two
  // records differ.
  t->instanceId = (mix & 0xFFFF0000u) | t->serial;
  t->sdpSessionId = t->instanceId;
  // Joins the upper half of the tick with the lower half of the instance id: tick 00ABCDEF and id
  // 12340005, both hex, give 00AB0005.
  t->sdpSessionVersion = (tick & 0xFFFF0000u) + (t->instanceId & 0xFFFFu);
  SIPCopy(t->msg.userAgent, SIPUserAgentText().c_str());
  t->retransmission.reserve(8195);
  LogPrint("SIPTransaction::Create - SIP: %08X Based on %08X", t->weakId, SIPWeakId(base));
  // The base must be linked first, because SIPSetLocalFrom looks up user and domain through the
  // chain. With an empty base the new record is its own root, has no user yet, and gets no From.
  SetBased(base, t);
  SIPSetLocalFrom(t);
  return t;
}

int SIPTransaction::SetBased(const SIPHandle& base, SIPTransaction* t) {
  if (base) {
    LogPrint("SIPTransaction::SetBased - SIP: %08X, Based: %08X", t->weakId, base->weakId);
    // This handle keeps the base alive for as long as the record is based on it. An empty base
    // leaves the present link alone.
    t->basedOn = base;
  }
  return 1;
}

void SIPTransaction::Delete(SIPTransaction* t) {
  if (!t) return;
  // The destructor releases the handles the record holds, which can bring further records through
  // here on the same thread. The depth lets only the outermost call compact the heap.
  ++t_deleting;
  // Read now, since the memory is zeroed before the count is adjusted.
  const bool counted = !t->bare;
  LogPrint("SIPTransaction::Delete - SIP: %08X", t->weakId);
  // The id and the registration go before the destructor runs, so a lookup or live test no longer
  // accepts a record that is being taken apart.
  WeakIds().Remove(t->weakId);
  plat::UnregisterRecord(t);
  t->~SIPTransaction();
  memset(static_cast<void*>(t), 0, sizeof(SIPTransaction));
  HeapFree(GetProcessHeap(), 0, t);
  // Counted out only once gone: its members (the call's voice channel, the
  // records it holds) are released above, and a caller that waits for the
  // count to fall may then free what they use.
  if (counted) InterlockedDecrement(&g_allocated);
  // A call's records outlive it by their timers: once none is pushed any
  // more and the last of them is freed, the calls are over. What they freed
  // then goes back to the system instead of staying in the allocator's
  // pools between the blocks still in use.
  if (--t_deleting == 0 && g_pushed.load(std::memory_order_relaxed) == 0 &&
      g_compactDue.exchange(false, std::memory_order_relaxed))
    HeapCompact(GetProcessHeap(), 0);
}

// The zero fill is a requirement: the constructors leave most plain fields alone, and a bare
// record takes its type code 0 from it.
static void* AllocRecord() {
  void* m = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY | HEAP_GENERATE_EXCEPTIONS, sizeof(SIPTransaction));
  if (!m) throw std::bad_alloc();
  return m;
}

// Makes a bare record with a copy of base's parsed message. An empty base gives a blank one.
SIPHandle SIPNewTransaction(const SIPHandle& base) {
  void* m = AllocRecord();
  SIPHandle h = Wrap(SIPTransaction::Create(m));
  SIPInitFromBase(h, base);
  return h;
}

SIPHandle SIPNewTransactionBasedOn(const SIPHandle& base, const SIPHandle& related1, const SIPHandle& related2) {
  void* m = AllocRecord();
  SIPTransaction* t;
  try {
    t = SIPTransaction::CreateBasedOn(m, base);
  } catch (...) {
    HeapFree(GetProcessHeap(), 0, m);
    throw;
  }
  // From here on the handle owns the record, and its release frees the memory.
  SIPHandle h = Wrap(t);
  SIPMakeCallId(h);
  SIPMakeBranch(h);
  if (related1) h->related1 = related1;
  if (related2) h->related2 = related2;
  return h;
}

// Makes t a sibling of base and not its child: if base is based on an account, t is based on that
// same account. Passing the same record twice changes nothing.
void SIPInitFromBase(const SIPHandle& t, const SIPHandle& base) {
  if (!t || !base || t == base) return;
  t->basedOn = base->basedOn;
  SIPCopyParsedMessage(t, base);
}

int SIPSetTransactionType(const SIPHandle& t, int code) {
  if (!t) return 0;
  ListGuard g;
  t->typeCode = code;
  t->state = 0;
  t->Status = 0;
  // Setting a type also takes a pushed transaction off the list and ends its timers. Its
  // authentication attempts and last error then survive; for one that was not pushed they are
  // cleared.
  if (!SIPPopTransaction(t)) {
    t->authAttempts = 0;
    t->LastError = 0;
  }
  return 1;
}

const char* SIPMethodTextForType(int code) {
  // Covers 0 and -1 too, the codes of bare and of untyped records.
  if (code < 1 || code > 24) return "";
  return kMethods[(code - 1) / 2].text;
}

int SIPSetTransactionMethod(const SIPHandle& t, const SIPHandle& related1, const SIPHandle& related2, int code) {
  if (!t) return 0;
  SIPSetTransactionType(t, code);
  SIPCopy(t->msg.method, SIPMethodTextForType(code));
  if (SIPGetTransactionDirection(t) != 0) {
    // Type codes with direction 0, the odd ones, have a companion; for others it is dropped.
    t->companion.reset();
  } else if (!SIPIsTransactionLive(t->companion)) {
    // The companion copies t's parsed message at this moment, after the method was written above.
    // A companion that is still live is kept as it is.
    t->companion = SIPNewTransaction(t);
  }
  // Empty handles leave the present links in place, so this call cannot clear them.
  if (related1) t->related1 = related1;
  if (related2) t->related2 = related2;
  return 1;
}

bool SIPIsTransactionPushed(const SIPHandle& t) {
  ListGuard g;
  for (auto& e : PushedList())
    if (e.get() == t.get()) return true;
  return false;
}

bool SIPRemovePushedTransaction(const SIPHandle& t) {
  SIPHandle removed;  // released after the lock
  {
    ListGuard g;
    auto& l = PushedList();
    for (size_t i = 0; i < l.size(); ++i) {
      if (l[i].get() == t.get()) {
        removed = std::move(l[i]);
        l.erase(l.begin() + static_cast<ptrdiff_t>(i));
        // Each change of the list updates this mirror under the lock, because Delete reads it
        // without taking the lock.
        g_pushed.store(static_cast<int>(l.size()), std::memory_order_relaxed);
        return true;
      }
    }
  }
  return false;
}

SIPHandle SIPPushTransaction(const SIPHandle& t, const SIPHandle& related1, const SIPHandle& related2, int code) {
  if (!t) return t;
  ListGuard g;
  // This pops a transaction that is already pushed. Pushing again therefore ends its timers and
  // moves it to the end of the list, without a second entry.
  SIPSetTransactionMethod(t, related1, related2, code);
  if (!SIPIsTransactionPushed(t)) {
    PushedList().push_back(t);
    g_pushed.store(static_cast<int>(PushedList().size()), std::memory_order_relaxed);
    // Arms the heap compaction that Delete performs once the list is empty again.
    g_compactDue.store(true, std::memory_order_relaxed);
    LogPrint("SIPPushTransaction: SIP: %08X - Transactions: %d", t->weakId, static_cast<int>(PushedList().size()));
  }
  return t;
}

// The caller's handle keeps the record alive here, since the list's own has gone by the time the
// hook and the log line use t.
bool SIPPopTransaction(const SIPHandle& t) {
  if (!t) return false;
  ListGuard g;
  bool was = SIPRemovePushedTransaction(t);
  if (was) {
    // Runs with the list lock held, and only if the transaction was on the list.
    if (SIPGetHooks().destroyTimers) SIPGetHooks().destroyTimers(t);
    LogPrint("SIPPopTransaction: SIP: %08X - Remaining Transactions: %d", t->weakId,
             static_cast<int>(PushedList().size()));
  }
  return was;
}

// Keeping a transaction twice stores one entry, so a single SIPUnkeepTransaction undoes it.
void SIPKeepTransaction(const SIPHandle& t) {
  if (!t) return;
  ListGuard g;
  for (auto& e : KeptList())
    if (e.get() == t.get()) return;
  KeptList().push_back(t);
}

SIPHandle SIPFindKeptTransaction(const SIPHandle& t) {
  ListGuard g;
  for (auto& e : KeptList())
    if (e.get() == t.get()) return e;
  // Not found gives an empty handle; a hit returns a handle of the caller's own, which stays valid
  // if the entry is then removed.
  return SIPHandle();
}

void SIPUnkeepTransaction(const SIPHandle& t) {
  // Declared before the guard and so destroyed after it: this function leaves the lock before the
  // release, which may be the last one and run Delete.
  SIPHandle removed;
  ListGuard g;
  auto& l = KeptList();
  for (size_t i = 0; i < l.size(); ++i) {
    if (l[i].get() == t.get()) {
      removed = std::move(l[i]);
      l.erase(l.begin() + static_cast<ptrdiff_t>(i));
      break;
    }
  }
}

int SIPCountPushedTransactions() {
  ListGuard g;
  return static_cast<int>(PushedList().size());
}
int SIPCountKeptTransactions() {
  ListGuard g;
  return static_cast<int>(KeptList().size());
}
LONG SIPAllocatedTransactions() { return g_allocated; }

std::vector<SIPHandle> SIPPushedTransactions() {
  ListGuard g;
  // The copied handles keep the records alive while the caller walks them, though any may be
  // popped in the meantime.
  return PushedList();
}

bool SIPIsLiveTransactionPointer(const SIPTransaction* p) {
  if (!p) return false;
  // The registration is checked before the record is read, so a pointer to freed memory is turned
  // down without touching it.
  if (!plat::IsLiveRecord(p, sizeof(SIPTransaction), SIP_TAG)) return false;
  // The flag is read and written a byte at a time with atomic accesses:
  // threads of an account (listener, keep-alive) test it while another
  // thread ends the record.
  static const char kTrue[] = "TRUE";
  // The terminating zero is compared as well, five bytes in all.
  for (size_t i = 0; i < sizeof kTrue; ++i)
    if (__atomic_load_n(&p->live[i], __ATOMIC_ACQUIRE) != kTrue[i]) return false;
  return true;
}

// The record stays registered and allocated; only the live test changes. The first byte written, F
// for T, already makes that test fail, so a reader in the middle of the write sees no live record.
void SIPMarkTransactionDead(SIPTransaction* t) {
  static const char kFalse[] = "FALSE";
  for (size_t i = 0; i < sizeof kFalse; ++i) __atomic_store_n(&t->live[i], kFalse[i], __ATOMIC_RELEASE);
  // A session loop of the call sees the end at once.
  t->call.session.Wake();
}

bool SIPIsTransactionLive(const SIPHandle& t) { return SIPIsLiveTransactionPointer(t.get()); }

static SIPTransaction* RootOf(SIPTransaction* t) {
  if (!t) return nullptr;
  SIPTransaction* cur = t->basedOn.get();
  // The direct base needs only to be registered, while those further up must also carry the live
  // text. So a transaction whose account was marked dead still reaches that account's settings.
  if (!cur || !plat::IsLiveRecord(cur, sizeof(SIPTransaction), SIP_TAG)) return t;
  // Bounded walk: a chain can never be longer than the live records.
  for (int guard = 0; guard < 1 << 20; ++guard) {
    SIPTransaction* up = cur->basedOn.get();
    if (!SIPIsLiveTransactionPointer(up)) return cur;
    cur = up;
  }
  return cur;
}

// A transaction without a registered base is its own root and gets its own settings. The pointer
// lies inside the root record and holds no reference, so the root must outlive its use.
SIPAccountSettings* SIPGetRootSettings(SIPTransaction* t) {
  SIPTransaction* r = RootOf(t);
  return r ? &r->settings : nullptr;
}

SIPTransportBlock* SIPGetRootTransport(SIPTransaction* t) {
  SIPTransaction* r = RootOf(t);
  return r ? &r->transport : nullptr;
}

bool SIPIsReliableTransport(SIPTransaction* t) {
  SIPTransportBlock* b = SIPGetRootTransport(t);
  return b && b->kind == 2;
}

// The search starts at the base, so t's own hold flags play no part. It ends at the first held
// ancestor or where the live chain stops.
bool SIPIsHeldAboveTransaction(SIPTransaction* t) {
  SIPTransaction* cur = t;
  for (int guard = 0; cur && guard < 1 << 20; ++guard) {
    SIPTransaction* up = cur->basedOn.get();
    if (!SIPIsLiveTransactionPointer(up)) return false;
    cur = up;
    if (cur->localHold || cur->remoteHold) return true;
  }
  return false;
}

bool SIPIsTransactionHeld(const SIPHandle& t, bool ancestors) {
  if (!t) return false;
  if (t->localHold || t->remoteHold) return true;
  return ancestors && SIPIsHeldAboveTransaction(t.get());
}

int SIPGetTransactionDirection(const SIPHandle& t) {
  if (!t) return -1;
  if (t->typeCode == -1) {
    if (t->messageKind == 1 || t->messageKind == 3) return 1;
    if (t->messageKind == 0 || t->messageKind == 2) return 0;
    return -1;
  }
  // Even codes give 1 and odd ones 0: code 3 gives 0, code 4 gives 1. A bare record's code 0
  // therefore gives 1.
  return (t->typeCode % 2 == 0) ? 1 : 0;
}

int SIPMethodIdForType(int code) {
  if (code < 1 || code > 24) return 0;
  // The id is not the row number: codes 5 and 6 share row 2, CANCEL, whose id is 5.
  return kMethods[(code - 1) / 2].id;
}

int SIPGetTransactionMethodId(const SIPHandle& t) { return t ? SIPMethodIdForType(t->typeCode) : 0; }

const char* SIPGetTransportName(int kind) {
  switch (kind) {
    case 2:
      return "TCP";
    case 3:
      return "TLS";
    default:
      return "UDP";
  }
}

int SIPGetTransactionState(SIPTransaction* t) {
  // SIPSetTransactionType writes the state under this same lock.
  ListGuard g;
  return t ? t->state : 0;
}

SIPHandle SIPGetRelatedTransaction(const SIPHandle& t) {
  if (t && SIPIsTransactionLive(t->related1)) return t->related1;
  return SIPHandle();
}

bool SIPRandomBytes(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    // Large requests are filled in pieces of at most 65536 bytes: 98304 bytes take one full piece
    // and one of 32768. If a piece fails, the earlier ones stay in the buffer.
    ULONG chunk = n > 0x10000 ? 0x10000u : static_cast<ULONG>(n);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
    p += chunk;
    n -= chunk;
  }
  return true;
}

// A version-4 GUID in its text form, from the strong random source.
static bool MakeGuidText(char out[37]) {
  unsigned char b[16];
  if (!SIPRandomBytes(b, sizeof b)) return false;
  // The upper four bits become the version, 4, so AB hex turns into 4B. In byte 8 the top two bits
  // become binary 10, so FF turns into BF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // 32 digits, four dashes and the closing zero fill the 37 bytes exactly.
  snprintf(out, 37, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3],
           b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return true;
}

static bool GuidDigestHex(char hex[33]) {
  char guid[37];
  if (!MakeGuidText(guid)) return false;
  MD5Hex(static_cast<DWORD>(strlen(guid)), guid, hex);
  hex[32] = 0;
  return true;
}

bool SIPMakeHex16(char out[17]) {
  char hex[33];
  if (!GuidDigestHex(hex)) return false;
  // Takes the first half of the 32 digits, which leaves 64 bits of the digest.
  memcpy(out, hex, 16);
  out[16] = 0;
  return true;
}

bool SIPMakeCallIdOrTag(char* buffer, size_t capacity) {
  char hex[17];
  if (!buffer || capacity == 0 || !SIPMakeHex16(hex)) return false;
  SIPCopyBounded(buffer, capacity, hex, 16);
  return true;
}

bool SIPMakeBranch(const SIPHandle& t) {
  char hex[33];
  if (!t || !GuidDigestHex(hex)) return false;
  // SIP requires this fixed prefix on branches of RFC 3261 senders. With the 32 digits the branch
  // has 39 characters.
  std::string b = std::string("z9hG4bK") + hex;
  SIPCopy(t->msg.via[0].branch, b);
  return true;
}

bool SIPMakeCallId(const SIPHandle& t) {
  char guid[37];
  if (!t || !MakeGuidText(guid)) return false;
  // Dropping the four dashes leaves a Call-ID of 32 digits.
  std::string id;
  for (const char* p = guid; *p; ++p)
    if (*p != '-') id += *p;
  SIPCopy(t->msg.callId, id);
  return true;
}

bool SIPSetLocalFrom(SIPTransaction* t) {
  char tag[17];
  if (!SIPMakeCallIdOrTag(tag, sizeof tag)) return false;
  SIPAccountSettings* s = SIPGetRootSettings(t);
  // Without a user and a domain at the root, From stays untouched.
  if (!s || !s->User[0] || !s->Domain[0]) return false;
  std::string v = std::string("\"") + s->DisplayName + "\"<sip:" + SIPEscapeUser(s->User) + "@" + s->Domain + ">";
  SIPParseNameAddrHeader(&t->msg.from, v);
  // The text parsed above carries no tag, so the new one is stored after the parse.
  SIPCopy(t->msg.from.tag, tag);
  return true;
}
