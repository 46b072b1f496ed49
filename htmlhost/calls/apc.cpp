// Call delivery onto window threads (see apc.h).
#include "htmlhost/calls/apc.h"

#include "core/comptr.h"
#include "core/log.h"
#include "core/marshal.h"
#include "core/msgloop.h"
#include "core/textenc.h"
#include "core/variant.h"
#include "core/wndtimer.h"
#include "htmlhost/container_browser.h"
#include "htmlhost/calls/dispatch_property.h"
#include "htmlhost/browser_container.h"
#include "script/dispatch.h"
#include "script/member_table.h"
#include "script/return_data.h"
#include "script/variant_bridge.h"
#include "ui/skin/skin.h"
#include "ui/variant_handle.h"

#include <plat/errors.h>
#include <plat/heap.h>
#include <plat/sync.h>
#include <plat/thread.h>
#include <plat/clock.h>
#include <plat/wait.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace {

// Counts the call records that exist: the constructor raises it and the destructor lowers it, so a
// call kept by a timer, a posted message or the pending table still counts.
volatile LONG g_liveCalls = 0;
volatile LONG g_sequence = 0;

// The pending-call table: key -> marshal block of the newest held call (null: none held).
std::mutex g_pendingLock;
// Hold g_pendingLock around each use. The state is in the entry: no key means the next coalesced
// call goes straight out, a key with null means a call is out and nothing is held behind it, and a
// key with a block means a newer call waits there. The map is allocated once and not deleted, so
// it outlives static destruction.
std::map<std::u16string, QORHSMARSHAL*>& Pending() {
  static auto* table = new std::map<std::u16string, QORHSMARSHAL*>;
  return *table;
}

// The call-timer name table: timer name -> delay timer id. Recursive: a call
// released under the lock may be destroyed there and remove its own name.
std::recursive_mutex g_timerLock;
std::map<std::string, UINT_PTR>& TimerNames() {
  static auto* table = new std::map<std::string, UINT_PTR>;
  return *table;
}

// WideToAnsi hands back a process-heap buffer that must be freed here; a null result becomes an
// empty string, so the log calls can use c_str() directly.
std::string Ansi(const std::u16string& s) {
  char* a = WideToAnsi(s.c_str(), 0);
  std::string out = a != nullptr ? a : "";
  if (a != nullptr) HeapFree(GetProcessHeap(), 0, a);
  return out;
}

// Null and blank-only text both give an empty name. Spaces and tabs alone are cut, and only at the
// ends: " a b " becomes "a b".
std::u16string Trimmed(const WCHAR* text) {
  std::u16string s = text != nullptr ? text : u"";
  const std::size_t first = s.find_first_not_of(u" \t");
  if (first == std::u16string::npos) return u"";
  const std::size_t last = s.find_last_not_of(u" \t");
  return s.substr(first, last - first + 1);
}

// A leading digit marks a global interface table cookie instead of a function name. A script
// identifier cannot start with a digit, so the two forms do not collide.
bool IsCookieName(const std::u16string& name) { return !name.empty() && name[0] >= u'0' && name[0] <= u'9'; }

// Reading stops at the first character that is not a digit, so "57:onDone" gives 57; this lets the
// same function read both a bare cookie and a cookie used as a scope prefix.
DWORD CookieOf(const std::u16string& name) {
  DWORD v = 0;
  for (char16_t c : name) {
    if (c < u'0' || c > u'9') break;
    v = v * 10 + static_cast<DWORD>(c - u'0');
  }
  return v;
}

// A cookie given as name or callback is used up by the delivery unless its own keep flag is set.
// The early refusals in QORDeliverAPC call this directly; once a record exists, its destructor
// does.
void RevokeNameCookies(const std::u16string& name, const std::u16string& callback, DWORD flags) {
  if (IsCookieName(name) && !(flags & QORAPC_KEEPNAMECOOKIE)) RevokeGITCookie(CookieOf(name));
  if (IsCookieName(callback) && !(flags & QORAPC_KEEPCALLBACKCOOKIE)) RevokeGITCookie(CookieOf(callback));
}

bool ProcessRunsCalls() { return QORGlobalInterfaceTable() != nullptr && QORGetProcessState() <= 1; }

unsigned WindowId(HWND w) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(w)); }

// The second VariantInit leaves the caller with an empty VARIANT, so clearing it again afterwards
// does no harm.
void ClearArgument(VARIANT* argument) {
  if (argument != nullptr) {
    VariantClear(argument);
    VariantInit(argument);
  }
}

// A copy of the argument for another thread: objects travel as cookies; an
// array's object elements become prefixed cookie texts whose indexes are
// recorded, so that only these turn back into objects.
VariantHolder* CrossThreadCopy(const VARIANT& value, std::vector<std::pair<LONG, DWORD>>* minted) {
  // Only a one-dimensional array of VARIANTs is searched for objects; any other value is
  // duplicated whole.
  if (value.vt != (VT_ARRAY | VT_VARIANT) || value.parray == nullptr || SafeArrayGetDim(value.parray) != 1) {
    return VariantDupHeap(value);
  }
  VARIANT copy;
  VariantInit(&copy);
  if (FAILED(VariantCopy(&copy, &value))) return VariantDupHeap(value);
  LONG lo = 0, hi = -1;
  SafeArrayGetLBound(copy.parray, 1, &lo);
  SafeArrayGetUBound(copy.parray, 1, &hi);
  for (LONG i = lo; i <= hi; ++i) {
    VARIANT element;
    VariantInit(&element);
    // SafeArrayGetElement returns an owned copy, which is why the element is cleared at the end of
    // each pass.
    if (FAILED(SafeArrayGetElement(copy.parray, &i, &element))) continue;
    if (element.vt == VT_DISPATCH && element.pdispVal != nullptr) {
      const DWORD cookie = GITRegisterInterface(element.pdispVal);
      if (cookie != 0) {
        char text[96];
        std::snprintf(text, sizeof text, "%s%u", kQORGITArgumentPrefix, cookie);
        VARIANT marker;
        VariantFromString(text, &marker);
        SafeArrayPutElement(copy.parray, &i, &marker);
        VariantClear(&marker);
        // The position is stored relative to the lower bound, the same way
        // VariantArgsFromSafeArray compares it. With a lower bound of 1, an object at index 3
        // registered as cookie 57 is recorded as (2, 57).
        minted->emplace_back(i - lo, cookie);
      }
    }
    VariantClear(&element);
  }
  VariantHolder* holder = VariantDupHeap(copy);
  VariantClear(&copy);
  return holder;
}

// The call held by a marshal block (an empty handle for a stale block); the block stays.
SharedHandle<QORAPCCall> CallOfBlock(QORHSMARSHAL* block) {
  SharedHandle<QORAPCCall> call;
  if (block != nullptr) call.AttachMarshal(block);
  return call;
}

// Ends the wait of a sender whose call will never run, with the reason.
void ReleaseWaiter(QORAPCCall* rec, LONG code) {
  // The code is written before the event is set, because the sender reads it as soon as it wakes.
  // The lock keeps the handle valid meanwhile: the sender closes and nulls it under the same lock.
  // Without an event nobody waits, and nothing is changed.
  if (rec == nullptr) return;
  std::lock_guard<std::mutex> g(rec->doneLock);
  if (rec->done == nullptr || rec->done == INVALID_HANDLE_VALUE) return;
  rec->code = code;
  SetEvent(rec->done);
}

// Cancels the call of a marshal block (the sender, when it waits, is
// released with 104) and frees the block.
void CancelBlockedCall(QORHSMARSHAL* block) {
  if (block == nullptr) return;
  // The handle is taken before the block is freed, so the record is still there while its sender
  // is released.
  SharedHandle<QORAPCCall> call = CallOfBlock(block);
  ReleaseWaiter(call.get(), QORAPC_NOTFOUND);
  FreeMarshalBlock(block);
}

// Two threads may both find 0 and register; the system gives the same number for the same name, so
// the double store is harmless. A failed registration stores 0 and is tried again at the next use.
UINT RegisteredMessage(const char* name, std::atomic<UINT>* slot) {
  UINT m = slot->load();
  if (m == 0) {
    m = RegisterWindowMessageA(name);
    slot->store(m);
  }
  return m;
}

// Runs once for each waiting period. The block is read before the timer is killed, and freed only
// after the call has a handle of its own; the re-post then makes a new block.
void RetryTimerProc(HWND, UINT, UINT_PTR id, DWORD) {
  auto* block = static_cast<QORHSMARSHAL*>(GetWindowTimerData(nullptr, id));
  KillWindowTimer(id, nullptr);
  if (block == nullptr) return;
  SharedHandle<QORAPCCall> call = CallOfBlock(block);
  FreeMarshalBlock(block);
  if (call.HasObject()) QORPostAPCCall(call);
}

}  // namespace

// ---- the record ----

QORAPCCall::QORAPCCall() {
  QORRecordConstruct(this, QOR_TAG_II, nullptr, false, sizeof(QORRecordHeader));
  // InterlockedIncrement returns the new value, so the first record gets 1.
  sequence = static_cast<DWORD>(InterlockedIncrement(&g_sequence));
  InterlockedIncrement(&g_liveCalls);
  VariantInit(&result);
}

// Runs when the last handle or block lets go of the call, and frees what the call still owns:
// arguments, results, cookies, the event and the timer name. It can run inside any
// FreeMarshalBlock, so callers must expect g_timerLock to be taken and objects to be released
// there.
QORAPCCall::~QORAPCCall() {
  if (argument != nullptr) {
    VariantClear(argument);
    delete argument;
  }
  VariantHolderFree(argumentCopy);
  // The cookies made for array elements live as long as the record, so a repeating call can turn
  // them back into objects on each run.
  for (const auto& m : minted) RevokeGITCookie(m.second);
  RevokeNameCookies(name, callback, flags);
  VariantClear(&result);
  VariantHolderFree(resultCopy);
  {
    std::lock_guard<std::mutex> g(doneLock);
    if (done != nullptr) CloseHandle(done);
    done = nullptr;
  }
  if (!timerName.empty()) {
    std::lock_guard<std::recursive_mutex> g(g_timerLock);
    auto it = TimerNames().find(timerName);
    // The name is removed only while it still maps to this record's timer; an entry that has since
    // been given another id belongs to a later call.
    if (it != TimerNames().end() && it->second == timerId) TimerNames().erase(it);
  }
  InterlockedDecrement(&g_liveCalls);
  QORRecordUnstamp(this);
}

LONG QORAPCLiveCount() { return g_liveCalls; }

UINT QORInvokeInterfaceMessage() {
  static std::atomic<UINT> m{0};
  return RegisteredMessage("CMSG_QORINVOKEINTERFACE", &m);
}

UINT QORFireBehaviorEventMessage() {
  static std::atomic<UINT> m{0};
  return RegisteredMessage("CMSG_FIREBEHAVIOREVENT", &m);
}

// ---- the pending-call table ----

std::u16string QORPendingKey(const WCHAR* name, DWORD containerId) {
  // The id is written as eight hex digits after a colon: name "OnData" and container 0x1A give
  // "OnData:0000001A". QORDiscardWindowCalls finds a container's entries by this ending, so both
  // places must keep the same form.
  char tail[16];
  std::snprintf(tail, sizeof tail, ":%08X", containerId);
  std::u16string key = name != nullptr ? name : u"";
  for (const char* p = tail; *p; ++p) key += static_cast<char16_t>(*p);
  return key;
}

void QORPendingEnsure(const std::u16string& key) {
  // emplace leaves an existing entry alone, so a call already held under the key is not lost.
  std::lock_guard<std::mutex> g(g_pendingLock);
  Pending().emplace(key, nullptr);
}

// Removes the entry and hands over the held call. True means the key was there, even when nothing
// was held; *call is then left as it was, so the caller has to test the handle as well.
bool QORPendingTake(const std::u16string& key, SharedHandle<QORAPCCall>* call, bool recreate) {
  QORHSMARSHAL* block = nullptr;
  {
    std::lock_guard<std::mutex> g(g_pendingLock);
    auto it = Pending().find(key);
    if (it == Pending().end()) return false;
    block = it->second;
    Pending().erase(it);
    if (block != nullptr) {
      *call = CallOfBlock(block);
      // A call that itself asks for an entry gets an empty one back at once, under the same lock,
      // so that calls arriving while it runs are held again instead of going out beside it.
      if (recreate && call->HasObject() && ((*call)->flags & QORAPC_CREATEPENDING)) Pending().emplace(key, nullptr);
    }
  }
  // The block's reference goes after the lock is released (the call may end here).
  if (block != nullptr) FreeMarshalBlock(block);
  return true;
}

std::size_t QORPendingCount() {
  // The count includes entries that hold no call.
  std::lock_guard<std::mutex> g(g_pendingLock);
  return Pending().size();
}

// ---- delivery ----

LONG QORDeliverAPC(HWND target, const WCHAR* name, const WCHAR* callback, SharedHandle<QORBASECONTAINER> source,
                   VARIANT* argument, VARIANT* result, DWORD flags, HWND reply, DWORD delay, const char* timerName) {
  // A refused delivery consumes the same things as a successful one, the name cookies and the
  // argument, so callers need no separate clean-up for failures.
  if (!ProcessRunsCalls()) {
    RevokeNameCookies(Trimmed(name), Trimmed(callback), flags);
    ClearArgument(argument);
    LogPrint("*** QORDeliverAPC: [INVALID TO INVOKE] - HWND: %08X, Interface: \"%s\", Callback: \"%s\"",
             WindowId(target), Ansi(Trimmed(name)).c_str(), Ansi(Trimmed(callback)).c_str());
    return QORAPC_FALSE;
  }
  SharedHandle<QORBASECONTAINER> container = GetWindowContainer(target);
  if (!QORBaseContainerIsUsable(container)) {
    // Containers are named by their registry ids, never by addresses.
    char from[32] = "Unespecified";
    if (source.HasObject()) std::snprintf(from, sizeof from, "%08X", source.GetRegistryId());
    LogPrint("*** QORDeliverAPC: [INVALID TARGET IBC] - Target IBC: %08X, From IBC: %s, HWND: %08X, "
             "Interface: \"%s\", Callback: \"%s\"",
             container.HasObject() ? container->id : 0u, from, WindowId(target), Ansi(Trimmed(name)).c_str(),
             Ansi(Trimmed(callback)).c_str());
    RevokeNameCookies(Trimmed(name), Trimmed(callback), flags);
    ClearArgument(argument);
    return QORAPC_NOTFOUND;
  }
  // Stays the answer when something below throws.
  LONG code = QORAPC_NOTFOUND;
  try {
    SharedHandle<QORAPCCall> call(new QORAPCCall);
    QORAPCCall* rec = call.get();
    // The record keeps the container's own window, not the handle passed in; posting, the thread
    // comparison and the later lookup all use this one.
    rec->target = container->window;
    rec->reply = reply != nullptr ? reply : container->window;
    // From here the record answers for cookies in the name and callback, and its destructor
    // revokes them. Revoking them again further down would hit cookies already given back.
    rec->name = Trimmed(name);
    if (callback != nullptr) rec->callback = Trimmed(callback);
    // The source is kept by id, not by handle, so a waiting call does not keep its container
    // alive; QORDeliverAPCDirect looks the id up again when the call runs.
    rec->sourceId = source.HasObject() ? source.GetRegistryId() : 0;
    rec->flags = flags;
    rec->delay = delay;
    if (timerName != nullptr) rec->timerName = timerName;
    rec->targetThread = GetWindowThreadProcessId(rec->target, nullptr);
    rec->replyThread = GetWindowThreadProcessId(rec->reply, nullptr);
    const bool sameThread = rec->targetThread == GetCurrentThreadId();
    if (argument != nullptr) {
      // On the same thread a plain VariantCopy is enough, since object pointers stay valid there.
      // The same-thread flag is set or cleared to match the real case, whatever the caller passed,
      // because it decides later whether recorded cookies are looked at.
      if (sameThread) {
        rec->argument = new VARIANT;
        VariantInit(rec->argument);
        VariantCopy(rec->argument, argument);
        rec->flags |= QORAPC_SAMETHREAD;
      } else {
        rec->argumentCopy = CrossThreadCopy(*argument, &rec->minted);
        rec->flags &= ~QORAPC_SAMETHREAD;
      }
    }
    // Coalescing keeps only the newest waiting call. With the create flag, three quick calls of
    // one name go like this: the first adds an empty entry and is queued, the second is held in
    // the entry, the third replaces the second, which is dropped without running. A held call
    // reports QORAPC_OK although it has not run yet.
    if (rec->flags & QORAPC_COALESCE) {
      rec->flags = (rec->flags & ~QORAPC_COALESCE) | QORAPC_COALESCED;
      const std::u16string key = QORPendingKey(rec->name.c_str(), container->id);
      QORHSMARSHAL* dropped = nullptr;
      bool held = false;
      {
        std::lock_guard<std::mutex> g(g_pendingLock);
        auto it = Pending().find(key);
        if (it != Pending().end()) {
          dropped = it->second;
          it->second = call.Marshal(FALSE);
          held = true;
        } else if (rec->flags & QORAPC_CREATEPENDING) {
          Pending().emplace(key, nullptr);
        }
      }
      // Freed outside the lock because the dropped call may end here; its destructor releases
      // objects, and g_pendingLock is not recursive.
      if (dropped != nullptr) FreeMarshalBlock(dropped);
      code = held ? QORAPC_OK : QORDeliverAPCQueued(call, result, false);
    } else {
      // On the target's own thread the function runs at once inside this call, with no message and
      // no event.
      if (sameThread) {
        code = QORDeliverAPCDirect(call);
        if (result != nullptr) {
          // The caller's VARIANT must be initialised, since it is cleared here. The queued path
          // overwrites it with VariantInit instead, which would leak a value already in it;
          // passing an empty VARIANT suits both.
          VariantClear(result);
          VariantCopy(result, &rec->result);
        }
      } else {
        code = QORDeliverAPCQueued(call, result, true);
      }
      if (code == QORAPC_FORBIDDEN) {
        LogPrint("*** Forbidden Interface: \"%s\", Target Thread: %08X - Trying Message Yielding",
                 Ansi(rec->name).c_str(), rec->targetThread);
      }
    }
  } catch (...) {
    LogPrint("!QORDeliverAPC: unexpected exception");
  }
  // The argument is consumed on every path, so callers such as QORInvokeSZInterface and
  // QORInvokeEvent do not free what they pass.
  ClearArgument(argument);
  return code;
}

LONG QORDeliverAPCNoArgs(HWND target, const WCHAR* name, SharedHandle<QORBASECONTAINER> source, DWORD flags) {
  return QORDeliverAPC(target, name, nullptr, source, nullptr, nullptr, flags, nullptr, 0, nullptr);
}

LONG QORInvokeSZInterface(HWND target, const WCHAR* name, const char* text, DWORD flags,
                          SharedHandle<QORBASECONTAINER> source) {
  VARIANT arg;
  // Null text is sent as an empty string, so the function still receives one argument.
  VariantFromString(text != nullptr ? text : "", &arg);
  return QORDeliverAPC(target, name, nullptr, source, &arg, nullptr, flags, nullptr, 0, nullptr);
}

LONG QORInvokeEvent(HWND target, const WCHAR* name, JSARRAY* args, VARIANT* result, DWORD flags, HWND reply,
                    DWORD delay, const char* timerName, SharedHandle<QORBASECONTAINER> source) {
  VARIANT array;
  VariantInit(&array);
  // A list, even an empty one, is one argument (an empty list an empty one);
  // no list is no argument.
  VARIANT* argument = nullptr;
  if (args != nullptr) {
    // With an empty list the VARIANT stays VT_EMPTY. Under QORAPC_EXPAND it then adds no script
    // argument at all; without that flag the function gets one empty argument.
    if (QORArgListCount(args) > 0) QORArgListToSafeArray(args, &array);
    argument = &array;
  }
  return QORDeliverAPC(target, name, nullptr, source, argument, result, flags, reply, delay, timerName);
}

LONG QORDeliverAPCQueued(SharedHandle<QORAPCCall> call, VARIANT* result, bool wait) {
  if (result != nullptr) VariantInit(result);
  QORAPCCall* rec = call.get();
  if (rec == nullptr) return 0;
  if (wait) {
    std::lock_guard<std::mutex> g(rec->doneLock);
    // The event must exist before the call is posted: QORReceiveAPCCall takes a non-null event as
    // the sign that a sender waits and wants the result copied. It is manual-reset, so a call that
    // finishes before the wait begins is not missed.
    rec->done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  }
  rec->code = 0;
  // With both a delay and the immediate flag the call is posted now and again when the timer
  // fires. The post has to come before the timer is set up, because QORPostAPCCall stops the
  // record's timer for a call that does not repeat.
  if (rec->delay == 0 || (rec->flags & QORAPC_IMMEDIATE)) {
    rec->flags &= ~QORAPC_IMMEDIATE;
    QORPostAPCCall(call);
  }
  if (rec->delay != 0) {
    std::lock_guard<std::recursive_mutex> g(g_timerLock);
    if (!rec->timerName.empty()) {
      auto it = TimerNames().find(rec->timerName);
      if (it != TimerNames().end()) rec->timerId = it->second;
    }
    // A timer already known is restarted: the call it held is dropped.
    if (rec->timerId != 0) {
      if (auto* old = static_cast<QORHSMARSHAL*>(GetWindowTimerData(nullptr, rec->timerId))) FreeMarshalBlock(old);
    }
    QORHSMARSHAL* block = call.Marshal(FALSE);
    // On success the timer owns the block, which QORAPCStopTimer or a restart under the same name
    // frees later; on failure it is freed at once.
    const UINT_PTR id = SetWindowTimer(nullptr, rec->timerId, rec->delay, QORAPCTimerProc, block);
    if (id == 0) FreeMarshalBlock(block);
    rec->timerId = id;
    // For a delayed call the result first carries the timer id; a waiting sender has it replaced
    // by the function's result when one was copied.
    if (result != nullptr) VariantSetUInt(result, static_cast<ULONG>(id));
    // Stored after the old block was freed, because the destructor of the old call may have just
    // erased this very name.
    if (!rec->timerName.empty() && id != 0) TimerNames()[rec->timerName] = id;
  }
  LONG code = 0;
  if (wait) {
    HANDLE event = nullptr;
    {
      std::lock_guard<std::mutex> g(rec->doneLock);
      event = rec->done;
    }
    // No time-out. The thread keeps dispatching its posted messages (calls
    // delivered to its own windows among them) and serving sent messages and
    // COM calls, so two threads delivering to each other both finish; the
    // COM-only wait would serve no posted call and leave both waiting.
    if (event != nullptr) WaitForHandleExt(&event, INFINITE, nullptr, QORWAIT_ALLINPUT);
    {
      std::lock_guard<std::mutex> g(rec->doneLock);
      // Closing and clearing under the lock means a later ReleaseWaiter, or another run of a
      // repeating call, finds null and does not signal a closed handle.
      if (rec->done != nullptr) CloseHandle(rec->done);
      rec->done = nullptr;
      code = rec->code;
      if (rec->resultCopy != nullptr) {
        // The result crossed threads as a heap copy; it is turned back into a VARIANT here on the
        // sender's thread.
        if (result != nullptr) VariantCopyFromHandle(result, rec->resultCopy);
        VariantHolderFree(rec->resultCopy);
        rec->resultCopy = nullptr;
      }
    }
  }
  return code;
}

void QORPostAPCCall(SharedHandle<QORAPCCall> call) {
  QORAPCCall* rec = call.get();
  if (rec == nullptr) return;
  const bool alive = rec->target != nullptr && IsWindow(rec->target);
  // Unless the call repeats, its timer ends with the first post. Stopping it frees the timer's
  // block, and the handle passed in keeps the record alive through this. A repeating timer goes on
  // and posts the same record at each tick, until the target window is gone.
  if (!alive || !(rec->flags & QORAPC_REPEAT)) QORAPCStopTimer(rec->timerId), rec->timerId = 0;
  if (!alive) {
    // The target is gone: the call is dropped and a waiting sender released.
    ReleaseWaiter(rec, QORAPC_NOTFOUND);
    return;
  }
  QORHSMARSHAL* block = call.Marshal(TRUE);
  // Once posted, the block belongs to the message. When posting fails it is freed here and the
  // sender released, since its wait has no time-out.
  if (!PostMessageA(rec->target, QORInvokeInterfaceMessage(), 0, reinterpret_cast<LPARAM>(block))) {
    FreeMarshalBlock(block);
    ReleaseWaiter(rec, QORAPC_NOTFOUND);
  }
}

void QORInstallAPCWindowHooks() {
  QORAPCWindowHooks hooks;
  // The thread id is renewed together with the target, so the two always describe the same window.
  hooks.post = [](SharedHandle<QORAPCCall> call, HWND target) {
    QORAPCCall* rec = call.get();
    if (rec == nullptr) return;
    if (target != nullptr) {
      rec->target = target;
      rec->targetThread = GetWindowThreadProcessId(target, nullptr);
    }
    QORPostAPCCall(call);
  };
  // Cancelling only stops the timer. A call already in the target's message queue still arrives,
  // and the answer is 1 in either case.
  hooks.cancel = [](SharedHandle<QORAPCCall> call) -> LONG {
    if (QORAPCCall* rec = call.get(); rec != nullptr && rec->timerId != 0) {
      QORAPCStopTimer(rec->timerId);
      rec->timerId = 0;
    }
    return 1;
  };
  QORSetAPCWindowHooks(hooks);
}

// The timer is not stopped here when it holds a call; QORPostAPCCall decides that from the repeat
// flag. The handle is taken first because the post may free the timer's block. A timer without a
// block has nothing to deliver and is killed.
void QORAPCTimerProc(HWND, UINT, UINT_PTR id, DWORD) {
  auto* block = static_cast<QORHSMARSHAL*>(GetWindowTimerData(nullptr, id));
  if (block == nullptr) {
    KillWindowTimer(id, nullptr);
    return;
  }
  SharedHandle<QORAPCCall> call = CallOfBlock(block);
  if (call.HasObject()) QORPostAPCCall(call);
}

// True only when the timer still held a call. Freeing the block can end that call, so a caller
// that goes on using the record needs its own handle.
bool QORAPCStopTimer(UINT_PTR id) {
  if (id == 0) return false;
  auto* block = static_cast<QORHSMARSHAL*>(GetWindowTimerData(nullptr, id));
  KillWindowTimer(id, nullptr);
  if (block == nullptr) return false;
  FreeMarshalBlock(block);
  return true;
}

// The same block is given back to the timer, so its ownership does not change and the held call
// stays the same; only the waiting time starts anew.
bool QORAPCRestartTimer(UINT_PTR id, DWORD delay) {
  if (id == 0) return false;
  void* block = GetWindowTimerData(nullptr, id);
  if (block == nullptr) return false;
  return SetWindowTimer(nullptr, id, delay, QORAPCTimerProc, block) != 0;
}

void QORReceiveAPCCall(HWND window, LPARAM lParam) {
  SharedHandle<QORAPCCall> call;
  call.AttachMarshal(reinterpret_cast<QORHSMARSHAL*>(lParam));
  QORAPCCall* rec = call.get();
  if (rec == nullptr) return;
  SharedHandle<QORBASECONTAINER> container = GetBaseContainer(rec->target != nullptr ? rec->target : window);
  // A container that is usable but not yet ready makes the call wait and come back; the other
  // cases go on to the direct call below.
  if (container.HasObject() && !(container->state.load() & QORIBC_READYFORCALLS) &&
      QORBaseContainerIsUsable(container)) {
    // The count lives in the record and goes up before the test. With a limit of 3, the first
    // three early arrivals are re-posted and the fourth is rejected.
    if (++rec->retries > kQORAPCMaxRetries) {
      LogPrint("*** APC: HWND( Source: %08X, Target: %08X), [POST REJECTED - TOO MANY RETRIES] - Interface: "
               "\"%s\", Callback: \"%s\", Queued: %d",
               WindowId(rec->reply), WindowId(rec->target), Ansi(rec->name).c_str(), Ansi(rec->callback).c_str(),
               static_cast<int>(rec->retries));
      // A sender waiting for the call is released with the failure.
      ReleaseWaiter(rec, QORAPC_NOTPREPARED);
      return;
    }
    // Re-posted after a short timer rather than at once, so a container that
    // is still loading is not kept busy by its own queue.
    rec->lastPost = GetTickCount();
    QORHSMARSHAL* block = call.Marshal(FALSE);
    if (SetWindowTimer(nullptr, 0, kQORAPCRetryDelay, RetryTimerProc, block) == 0) {
      FreeMarshalBlock(block);
      ReleaseWaiter(rec, QORAPC_NOTPREPARED);
    }
    return;
  }
  rec->code = QORDeliverAPCDirect(call);
  std::lock_guard<std::mutex> g(rec->doneLock);
  // Someone waits on another thread, so the result moves into a heap copy and the record's own
  // VARIANT is emptied. The event is set last, when code and copy are both in place.
  if (rec->done != nullptr) {
    VariantHolderFree(rec->resultCopy);
    rec->resultCopy = VariantDupHeap(rec->result);
    VariantClear(&rec->result);
    VariantInit(&rec->result);
    SetEvent(rec->done);
  }
}

LONG QORDeliverAPCDirect(SharedHandle<QORAPCCall> call) {
  QORAPCCall* rec = call.get();
  if (rec == nullptr) return 0;
  // The same record can arrive again while its function still runs, for example a repeating call
  // inside a nested message loop. With the exclusive flag that second arrival returns 0 without
  // running.
  if ((rec->flags & QORAPC_EXCLUSIVE) && rec->running) return 0;
  rec->running = 1;
  // The name stays as given: the call runs here on the target window's
  // thread, where the document's script object is found by name.
  LONG code = QORAPC_NOSOURCE;
  BOOL valid = TRUE;
  SharedHandle<QORBASECONTAINER> source =
      SharedHandle<QORBASECONTAINER>::FromTemp(SharedHandleBase::FromRegistryIdEx(rec->sourceId, &valid));
  // Id 0 means no source was named and the call runs without one. A source that was named but is
  // gone stops the call with QORAPC_NOSOURCE.
  if (rec->sourceId == 0 || (valid && source.HasObject())) {
    // The function works on a copy, so the record keeps its argument for further runs of a
    // repeating call.
    VARIANT argument;
    VariantInit(&argument);
    VARIANT* arg = nullptr;
    if (rec->argument != nullptr) {
      VariantCopy(&argument, rec->argument);
      arg = &argument;
    } else if (rec->argumentCopy != nullptr) {
      VariantCopyFromHandle(&argument, rec->argumentCopy);
      arg = &argument;
    }
    // Frees the value of an earlier run; QORCallInterface starts with VariantInit, which would
    // lose it.
    VariantClear(&rec->result);
    code = QORCallInterface(rec->reply, rec->target, rec->name.c_str(), rec->callback.c_str(), arg, &rec->result,
                            rec->flags | (rec->argument != nullptr ? QORAPC_SAMETHREAD : 0), nullptr, source,
                            &rec->minted);
    VariantClear(&argument);
  }
  rec->running = 0;
  rec->finished = 1;
  return code;
}

// Runs the function in the target's page and, when a callback is named and the call succeeded,
// delivers the value to the reply window. The returned code is then that of the callback's
// delivery, not the function's own.
LONG QORCallInterface(HWND reply, HWND target, const WCHAR* name, const WCHAR* callback, VARIANT* argument,
                      VARIANT* result, DWORD flags, HRESULT* hrOut, SharedHandle<QORBASECONTAINER> source,
                      const std::vector<std::pair<LONG, DWORD>>* minted) {
  if (!ProcessRunsCalls()) return QORAPC_FALSE;
  LONG code = QORAPC_TRUE;
  HRESULT hr = E_UNEXPECTED;
  if (result != nullptr) VariantInit(result);
  VARIANT local;
  VariantInit(&local);
  SharedHandle<QORBASECONTAINER> container = GetWindowContainer(target);
  if (QORBaseContainerIsUsable(container)) {
    if (!(container->state.load() & QORIBC_READYFORCALLS)) return QORAPC_NOTFOUND;
    if (IBCGetWebBrowser(container) == nullptr) {
      code = QORAPC_NOTFOUND;
    } else {
      // Numbers the calls of this container from 1; QORCallScriptFunction builds the variable name
      // for inline code from it.
      const DWORD sequence = static_cast<DWORD>(container->callCounter.fetch_add(1) + 1);
      code = QORCallScriptFunction(name, container, argument, flags, &local, &hr, sequence, source, minted);
      if (hrOut != nullptr) *hrOut = hr;
      // A function that returned nothing, or only a code, yields that code as its value, so
      // callback and caller receive a number instead of an empty VARIANT.
      if (local.vt == VT_EMPTY) VariantSetUInt(&local, static_cast<ULONG>(code));
      if (hr == S_OK && callback != nullptr && *callback != 0) {
        SharedHandle<QORBASECONTAINER> replyContainer = GetWindowContainer(reply);
        if (QORBaseContainerIsUsable(replyContainer)) {
          if (!(replyContainer->state.load() & QORIBC_READYFORCALLS)) {
            VariantClear(&local);
            return QORAPC_NOTPREPARED;
          }
          VARIANT copy;
          VariantInit(&copy);
          // QORDeliverAPC clears the argument it is given, and the value is still needed below for
          // the caller's result. The callback goes out with no callback of its own, so the chain
          // ends there.
          VariantCopy(&copy, &local);
          code = QORDeliverAPC(reply, callback, nullptr, SharedHandle<QORBASECONTAINER>(), &copy, nullptr, 0x301,
                               nullptr, 0, nullptr);
        } else {
          VariantClear(&local);
          return QORAPC_NOTFOUND;
        }
      }
    }
  }
  if (result != nullptr) VariantCopy(result, &local);
  VariantClear(&local);
  return code;
}

namespace {

// The arguments of a call in DISPPARAMS order (the last one first), with
// DISPID_THIS for function objects.
struct CallArgs {
  std::vector<VARIANT> values;  // script order
  ~CallArgs() {
    for (VARIANT& v : values) VariantClear(&v);
  }
  // The slot is added and initialised before the copy, so the destructor can clear it even when
  // the copy fails.
  void AddCopy(const VARIANT& v) {
    values.emplace_back();
    VariantInit(&values.back());
    VariantCopy(&values.back(), const_cast<VARIANT*>(&v));
  }
  // The list takes its own reference; callers release theirs right after adding.
  void AddDispatch(IDispatch* d) {
    values.emplace_back();
    VariantInit(&values.back());
    VariantSetDispatch(&values.back(), d);
  }
};

// The elements of a SAFEARRAY of VARIANTs as separate arguments; elements
// whose cookies the container minted for this argument turn back into objects.
bool VariantArgsFromSafeArray(const VARIANT& array, CallArgs* args,
                              const std::vector<std::pair<LONG, DWORD>>* minted) {
  if (array.vt != (VT_ARRAY | VT_VARIANT) || array.parray == nullptr) return false;
  LONG lo = 0, hi = -1;
  SafeArrayGetLBound(array.parray, 1, &lo);
  SafeArrayGetUBound(array.parray, 1, &hi);
  for (LONG i = lo; i <= hi; ++i) {
    VARIANT element;
    VariantInit(&element);
    SafeArrayGetElement(array.parray, &i, &element);
    DWORD cookie = 0;
    // The match goes by position and not by the text, so a page string that merely looks like a
    // marker stays a string. With (2, 57) recorded, the third element becomes the object behind
    // cookie 57.
    if (minted != nullptr && element.vt == VT_BSTR) {
      for (const auto& m : *minted) {
        if (m.first == i - lo) cookie = m.second;
      }
    }
    if (cookie != 0) {
      IDispatch* d = GITGetDispatch(cookie);
      args->AddDispatch(d);
      if (d != nullptr) d->Release();
    } else {
      // The element moves into the list as it is, which then owns its contents; the continue skips
      // the VariantClear below, which would free them a second time.
      args->values.push_back(element);
      continue;
    }
    VariantClear(&element);
  }
  return true;
}

// Only a denied access is told apart. Every other failure, a missing name or a function that
// threw, comes out as not found.
LONG MapFailure(HRESULT hr) { return hr == E_ACCESSDENIED ? QORAPC_FORBIDDEN : QORAPC_NOTFOUND; }

}  // namespace

bool QORGetScriptObjectPropertyByDispID(IDispatch* object, DISPID id, VARIANT* out) {
  // Initialised before any return, since QORCallScriptFunction looks at the type of the value
  // after a failure too.
  VariantInit(out);
  if (object == nullptr) return false;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  return SUCCEEDED(object->Invoke(id, IID_NULL, 0x409, DISPATCH_PROPERTYGET, &none, out, nullptr, nullptr));
}

// Finds the function in one of several ways. A plain name is looked up in the document's script
// object, digits are the cookie of a function object, and "JS:" starts inline code. Digits and a
// colon in front name another object as the scope: "57:onDone" calls onDone of the object behind
// cookie 57. Afterwards the outcome becomes a code and, depending on the flags, a value.
LONG QORCallScriptFunction(const WCHAR* name, SharedHandle<QORBASECONTAINER> target, VARIANT* argument, DWORD flags,
                           VARIANT* result, HRESULT* hrOut, DWORD sequence, SharedHandle<QORBASECONTAINER> source,
                           const std::vector<std::pair<LONG, DWORD>>* minted) {
  if (!ProcessRunsCalls()) return QORAPC_FALSE;
  ContainerBrowser* browser = IBCGetWebBrowser(target);
  if (name == nullptr || *name == 0 || browser == nullptr) return QORAPC_NOTFOUND;
  HRESULT hr = E_UNEXPECTED;
  LONG code = QORAPC_NOTFOUND;
  if (result != nullptr) VariantInit(result);
  VARIANT local;
  VariantInit(&local);
  std::u16string fn = name;
  IDispatchEx* scope = nullptr;
  IDispatchEx* function = nullptr;
  DISPID id = DISPID_UNKNOWN;
  // Taken from the name before any scope prefix is cut off, and accepted in either letter case.
  const bool inline_code = fn.size() >= 3 && (fn[0] == u'J' || fn[0] == u'j') && (fn[1] == u'S' || fn[1] == u's') &&
                           fn[2] == u':';
  const std::size_t colon = fn.find(u':');
  if (IsCookieName(fn) && colon != std::u16string::npos) {
    scope = GITGetDispatchEx(CookieOf(fn));
    if (scope == nullptr) return QORAPC_UNEXPECTED;
    fn = fn.substr(colon + 1);
  } else {
    scope = GetDocumentScriptDispatch(browser);
    if (scope == nullptr) return QORAPC_NOTFOUND;
  }
  if (IsCookieName(fn)) {
    function = GITGetDispatchEx(CookieOf(fn));
    if (function == nullptr) {
      scope->Release();
      return QORAPC_UNEXPECTED;
    }
    hr = S_OK;
  } else if (!inline_code) {
    BSTR b = SysAllocString(fn.c_str());
    // A name that is not found leaves a failed hr, which skips the branches below and ends in
    // MapFailure.
    hr = scope->GetDispID(b, fdexNameCaseSensitive, &id);
    SysFreeString(b);
  }
  // Executing script text gives no value back, so the code is wrapped in a function whose result
  // goes into a variable that is read afterwards. For "JS:return 2+3" and variable v the text is
  // "v=v_Function(); function v_Function(){ return 2+3 }", and v then holds 5. The call may stand
  // before the declaration because script hoists functions. The sequence number in the name keeps
  // a nested run from overwriting the variable of an outer one.
  if (inline_code) {
    char variable[64];
    std::snprintf(variable, sizeof variable, "QORHS3D1F6A529C0E4a7b8E215B6C7D8E9F01%X", sequence);
    WCHAR* wideVar = AnsiToWide(variable, 0);
    BSTR varName = SysAllocString(wideVar);
    DISPID varId = DISPID_UNKNOWN;
    // The ensure flag creates the variable if it is not there yet; the put below starts it off
    // empty.
    hr = scope->GetDispID(varName, fdexNameCaseSensitive | fdexNameEnsure, &varId);
    if (SUCCEEDED(hr)) {
      DISPID put = DISPID_PROPERTYPUT;
      DISPPARAMS p{&local, &put, 1, 1};
      hr = InvokeExEnglish(scope, varId, DISPATCH_PROPERTYPUT, &p, nullptr, nullptr, nullptr);
    }
    if (SUCCEEDED(hr)) {
      const std::u16string v = wideVar != nullptr ? wideVar : u"";
      const std::u16string text = v + u"=" + v + u"_Function(); function " + v + u"_Function(){ " + fn.substr(3) + u" }";
      hr = ExecScriptInWindow(scope, text);
      if (SUCCEEDED(hr)) {
        // Assumes failure until the variable has been read, so a missing value is not reported as
        // success.
        hr = E_FAIL;
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        if (scope->GetDispID(varName, fdexNameCaseSensitive, &varId) == S_OK &&
            SUCCEEDED(InvokeExEnglish(scope, varId, DISPATCH_PROPERTYGET, &none, &local, nullptr, nullptr))) {
          hr = S_OK;
        }
      }
    }
    SysFreeString(varName);
    if (wideVar != nullptr) HeapFree(GetProcessHeap(), 0, wideVar);
  } else if (SUCCEEDED(hr) && (flags & QORAPC_RESOLVEONLY)) {
    // Finding the name is enough here and the function is not run; QORFireOnHTTPAuthenticate asks
    // this way whether a page has a handler.
    hr = S_OK;
  } else if (SUCCEEDED(hr)) {
    CallArgs args;
    IDispatch* ibc = nullptr;
    if (!(flags & QORAPC_NOIBC) && source.HasObject()) ibc = NewQORIBCObject(source);
    // With expansion the elements become separate arguments, otherwise the array is one. For ["a",
    // 5] and a source, the function sees (ibc, "a", 5) in the first case and (ibc, ["a", 5]) in
    // the second.
    if (flags & QORAPC_EXPAND) {
      if (ibc != nullptr) args.AddDispatch(ibc);
      if (argument != nullptr) VariantArgsFromSafeArray(*argument, &args, (flags & QORAPC_SAMETHREAD) ? nullptr : minted);
    } else {
      if (ibc != nullptr) args.AddDispatch(ibc);
      if (argument != nullptr) args.AddCopy(*argument);
    }
    if (ibc != nullptr) ibc->Release();
    // DISPPARAMS wants the last argument first. These are bare copies that share their contents
    // with args, which stays the owner: args must outlive the call, and reversed must not be
    // cleared.
    std::vector<VARIANT> reversed(args.values.rbegin(), args.values.rend());
    if (function != nullptr) {
      VARIANT self;
      VariantInit(&self);
      self.vt = VT_DISPATCH;
      self.pdispVal = function;
      // Named arguments come before the positional ones, so the this value goes to the front: (a,
      // b) is passed as {self, b, a} with one named argument. Its pointer is borrowed from
      // function and not released through this VARIANT.
      reversed.insert(reversed.begin(), self);
      DISPID thisId = DISPID_THIS;
      DISPPARAMS p{reversed.data(), &thisId, static_cast<UINT>(reversed.size()), 1};
      hr = function->InvokeEx(DISPID_VALUE, 0x409, DISPATCH_METHOD, &p, &local, nullptr, nullptr);
    } else {
      DISPPARAMS p{reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
      hr = scope->InvokeEx(id, 0x800, DISPATCH_METHOD, &p, &local, nullptr, nullptr);
    }
  }
  if (FAILED(hr)) {
    code = MapFailure(hr);
  } else if (flags & QORAPC_RESOLVEONLY) {
    code = QORAPC_OK;
  } else if (!(flags & QORAPC_RESULTCODE)) {
    code = QORAPC_OK;
    if (result != nullptr) VariantCopy(result, &local);
  } else if (local.vt == VT_DISPATCH) {
    VARIANT array;
    // An object answer must give an array through this property, with the code as its first
    // element. [8193, "user\\password"] yields code 8193, which is the 0x2001 the Authenticator
    // waits for, and the whole array becomes the result, so AnswerText finds the text in the
    // element after the code.
    if (!QORGetScriptObjectPropertyByDispID(local.pdispVal, -2700, &array) ||
        array.vt != (VT_ARRAY | VT_VARIANT)) {
      code = array.vt == VT_EMPTY ? QORAPC_NOTACCEPTABLE : QORAPC_UNEXPECTED;
      hr = E_UNEXPECTED;
    } else {
      LONG lo = 0, hi = -1;
      SafeArrayGetLBound(array.parray, 1, &lo);
      SafeArrayGetUBound(array.parray, 1, &hi);
      VARIANT first;
      VariantInit(&first);
      // An empty array has no code to read and counts as unexpected.
      if (hi < lo || FAILED(SafeArrayGetElement(array.parray, &lo, &first))) {
        code = QORAPC_UNEXPECTED;
        hr = E_UNEXPECTED;
      } else if (IsNumericVariantType(first.vt)) {
        code = VariantToInt(first);
      } else {
        code = QORAPC_NOTALLOWED;
        hr = E_UNEXPECTED;
      }
      VariantClear(&first);
      if (hr == S_OK && result != nullptr) VariantCopy(result, &array);
    }
    VariantClear(&array);
  } else if (local.vt == VT_BOOL) {
    code = local.boolVal ? QORAPC_TRUE : QORAPC_FALSE;
  } else if (IsNumericVariantType(local.vt)) {
    code = VariantToInt(local);
  } else {
    // Any other type, a string or no value for instance, is refused. The failed hr also keeps
    // QORCallInterface from sending the callback.
    code = QORAPC_NOTALLOWED;
    hr = E_UNEXPECTED;
  }
  if (hrOut != nullptr) *hrOut = hr;
  VariantClear(&local);
  if (function != nullptr) function->Release();
  scope->Release();
  return code;
}

// ---- window destruction ----

void QORCancelPostedCall(HWND, LPARAM call) { CancelBlockedCall(reinterpret_cast<QORHSMARSHAL*>(call)); }

// Run this on the window's own thread, since PeekMessage sees only messages of the calling thread.
// Each removed call releases its sender, which would otherwise wait without a time-out for a
// window that no longer answers.
void QORDiscardWindowCalls(HWND window) {
  MSG m;
  const UINT msg = QORInvokeInterfaceMessage();
  while (PeekMessageA(&m, window, msg, msg, PM_REMOVE | PM_NOYIELD)) {
    CancelBlockedCall(reinterpret_cast<QORHSMARSHAL*>(m.lParam));
  }
  SharedHandle<QORBASECONTAINER> c = GetBaseContainer(window);
  if (!c.HasObject()) return;
  char tail[16];
  // The same ending that QORPendingKey writes, so the entries of this container are found whatever
  // the function name before it.
  std::snprintf(tail, sizeof tail, ":%08X", c->id);
  std::u16string suffix;
  for (const char* p = tail; *p; ++p) suffix += static_cast<char16_t>(*p);
  // Collected under the lock and cancelled after it, because cancelling can end a call and run its
  // destructor.
  std::vector<QORHSMARSHAL*> dropped;
  {
    std::lock_guard<std::mutex> g(g_pendingLock);
    for (auto it = Pending().begin(); it != Pending().end();) {
      const std::u16string& k = it->first;
      // The length is tested first; for a shorter key the unsigned subtraction would wrap to a
      // huge position.
      if (k.size() >= suffix.size() && k.compare(k.size() - suffix.size(), suffix.size(), suffix) == 0) {
        // Entries without a held call are erased as well, they just leave nothing to cancel.
        if (it->second != nullptr) dropped.push_back(it->second);
        it = Pending().erase(it);
      } else {
        ++it;
      }
    }
  }
  for (QORHSMARSHAL* b : dropped) CancelBlockedCall(b);
}
