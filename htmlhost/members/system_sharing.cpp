// System members for coordination (see system_sharing.h).
#include "htmlhost/members/system_sharing.h"

#include "core/comptr.h"
#include "core/handle.h"
#include "core/identity.h"
#include "core/msgloop.h"
#include "core/profiler.h"
#include "core/record.h"
#include "core/textenc.h"
#include "core/variant.h"
#include "script/handle_object.h"
#include "script/qorhs.h"
#include "services/recordname.h"
#include "services/recupload.h"
#include "services/sockhelp.h"
#include "htmlhost/calls/apc.h"
#include "htmlhost/browser_container.h"
#include "htmlhost/members/member_helpers.h"
#include "startup/globals.h"
#include "script/return_data.h"

#include <plat/errors.h>
#include <plat/handles.h>
#include <plat/heap.h>
#include <plat/ole.h>
#include <plat/strfmt.h>
#include <plat/thread.h>
#include <plat/wait.h>
#include <plat/winsock.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace {

// Serves script calls for messages to other instances, named events, profilers and the recording
// service. SystemMembers receives each call, lets CheckTableCall judge it against kMembers, then
// passes it to a handler that writes either a plain code or a list into the result. Events and
// profilers reach script as QORHANDLE objects whose nativeValue is a record's address; a set of
// live records, guarded by its own mutex, decides whether that address may still be used.
// QORInstallSystemSharingMembers has to run before script can reach any of this, since it adds the
// dispatcher and sets the procedures that destroy each handle kind.
constexpr DISPID DISPID_QORHS_SENDIPCMESSAGE = 1019;
constexpr DISPID DISPID_QORHS_CREATEEVENTOBJECT = 1600;
constexpr DISPID DISPID_QORHS_OPENEVENTOBJECT = 1601;
constexpr DISPID DISPID_QORHS_WAITEVENTOBJECT = 1602;
constexpr DISPID DISPID_QORHS_SIGNALEVENTOBJECT = 1603;
constexpr DISPID DISPID_QORHS_RESETEVENTOBJECT = 1604;
constexpr DISPID DISPID_QORHS_DESTROYEVENTOBJECT = 1605;
constexpr DISPID DISPID_QORHS_CREATEPROFILER = 60100;
constexpr DISPID DISPID_QORHS_RESETPROFILER = 60101;
constexpr DISPID DISPID_QORHS_GETPROFILERINFO = 60102;
constexpr DISPID DISPID_QORHS_STARTSIPRECORDSERVER = 60308;
constexpr DISPID DISPID_QORHS_STARTSIPRECORDCLIENT = 60309;
constexpr DISPID DISPID_QORHS_STOPSIPRECORDCLIENT = 60310;
constexpr DISPID DISPID_QORHS_EVALUATESIPRECORDFILTER = 60311;

// Result codes for the message, event and profiler members, where 0 means success. The recording
// members answer the other way round, with 1 for yes and 0 for no.
constexpr LONG kNoError = 0;
constexpr LONG kFailure = 2;
constexpr LONG kNotFound = 104;
constexpr LONG kTimeout = 201;
constexpr LONG kNotPrepared = 309;
constexpr LONG kNotApplicable = 502;
constexpr LONG kReading = 603;
constexpr LONG kWriting = 604;
constexpr LONG kNoData = 701;
// Used when script passes port 0. StartRecordClient spells the same number in its ":3261" text, so
// the two have to change together.
constexpr WORD kRecordPort = 3261;
constexpr std::size_t kRecordNameMax = 259;

constexpr char kEventTag[] = "+QORTHUNKDATA";

bool Method(WORD flags) { return (flags & DISPATCH_METHOD) != 0; }

using qor_member::Int;
using qor_member::Text;
using qor_member::WriteList;

// Takes ownership of a process-heap string: the text is copied, then the block is freed, so the
// caller must not touch the pointer again. Null gives an empty string.
std::string HeapText(char* text) {
  std::string out = text != nullptr ? text : "";
  if (text != nullptr) HeapFree(GetProcessHeap(), 0, text);
  return out;
}

void ReturnCodeList(VARIANT* result, LONG code) {
  JSARRAY list;
  QORArgListAddInt(&list, code, QORARG_END);
  WriteList(result, &list);
}

// Consumes the caller's reference to the handle, releasing it only after the list has been given
// the object. Success yields the list [0, handle]; a null handle yields an empty list, so script
// has to test the length before it reads a code.
void ReturnHandle(VARIANT* result, CQORDispatchEx* handle) {
  JSARRAY list;
  if (handle != nullptr) {
    QORArgListAddInt(&list, kNoError, QORARG_END);
    QORArgListAddDispatch(&list, static_cast<IDispatchEx*>(handle), QORARG_END);
    handle->Release();
  }
  WriteList(result, &list);
}

// Keeps the low 32 bits of the window handle. Nothing is lost on 64-bit Windows, where window
// handles have only 32 significant bits.
DWORD WindowWord(HWND window) { return static_cast<DWORD>(reinterpret_cast<UINT_PTR>(window)); }

// Shared by events and profilers, and raised before use, so the first identity given out is 1.
std::atomic<DWORD> g_nextIdentity{0};

// ---- the instance channel ----

std::atomic<QORInstanceSendProc> g_channel{nullptr};

HRESULT SendIpcMessage(CQORDispatchEx* object, DISPPARAMS* params, VARIANT* result) {
  // Loaded once into a local, so a QORSetInstanceChannel call on another thread between the null
  // test and the send cannot change the pointer being called.
  const QORInstanceSendProc send = g_channel.load();
  if (send == nullptr) {
    QORHSReturnInt(result, kFailure);
    return S_OK;
  }
  const std::string target = Text(QORHSArg(params, 0));
  std::string message;
  if (const VARIANT* m = QORHSArg(params, 1)) {
    // A string argument is converted to UTF-8 directly; other types go through Text for their
    // textual form.
    if (m->vt == VT_BSTR && m->bstrVal != nullptr) {
      char* utf8 = WideToUtf8(m->bstrVal, nullptr, 0);
      message = HeapText(utf8);
    } else {
      message = Text(m);
    }
  }
  DWORD cookie = 0;
  const VARIANT* callback = QORHSArg(params, 2);
  if (callback != nullptr && callback->vt == VT_DISPATCH && callback->pdispVal != nullptr) {
    // The callback is held in the interface table from here on, so each later way out that expects
    // no reply has to revoke the cookie.
    cookie = GITRegisterInterface(callback->pdispVal);
  }
  // Packs the cookie into the upper 32 bits and the owner window into the lower 32. Cookie 0x12
  // with window 0x50A4 gives 0x00000012000050A4; without a callback the whole value is 0.
  const uint64_t reply = cookie != 0 ? (static_cast<uint64_t>(cookie) << 32) | WindowWord(object->owner()) : 0;
  if (message.empty()) {
    // Nothing is sent: the callback's cookie would never be used.
    if (cookie != 0) RevokeGITCookie(cookie);
    QORHSReturnInt(result, kFailure);
    return S_OK;
  }
  const LONG sent = send(target.c_str(), "Message", message.c_str(), reply);
  // Starts as failure, so a send result without a case of its own, such as 3, is reported as 2.
  LONG code = kFailure;
  switch (sent) {
    case 0: code = kNoError; break;
    case 1: code = kNotFound; break;
    case 2: code = kNotPrepared; break;
    case 4: code = kWriting; break;
    case 5: code = kReading; break;
    case 6: code = kNoData; break;
    default: break;
  }
  // After a failed send the callback is withdrawn. After a successful one the cookie stays
  // registered, because the reply value just sent refers to it.
  if (code != kNoError && cookie != 0) RevokeGITCookie(cookie);
  QORHSReturnInt(result, code);
  return S_OK;
}

// ---- event objects ----

struct EventRecord {
  // First in the struct, so it lies at the very address that the constructor and destructor pass
  // to the record functions.
  QORRecordHeader header;
  HANDLE event = nullptr;
  EventRecord() { QORRecordConstruct(this, kEventTag, nullptr, false, sizeof(EventRecord)); }
  ~EventRecord() {
    if (event != nullptr) CloseHandle(event);
    QORRecordUnstamp(this);
  }
  // A copy would close the same kernel event a second time when it was destroyed.
  EventRecord(const EventRecord&) = delete;
  EventRecord& operator=(const EventRecord&) = delete;
};

// A hand-over record with its named event (not signalled), or null when
// the event cannot be made.
EventRecord* NewThunkData(const char* eventName, BOOL manualReset) {
  auto* r = new EventRecord;
  // If a kernel event of this name exists already, CreateEventA opens it instead, and its existing
  // reset mode and signal state stand whatever is passed here.
  r->event = CreateEventA(nullptr, manualReset, FALSE, eventName);
  if (r->event == nullptr) {
    delete r;
    return nullptr;
  }
  return r;
}

// Guards named-handle lookups and the data texts of event handles.
std::mutex g_eventLock;
// Allocated on first use and never freed, so handles destroyed late in process exit still find a
// valid set. Callers hold g_eventLock.
std::set<const EventRecord*>& EventRecords() {
  static auto* s = new std::set<const EventRecord*>;
  return *s;
}

// Compares the address with the live set before anyone dereferences it, so a zero or outdated
// value gives null instead of a read of freed memory. The caller holds g_eventLock.
EventRecord* LiveEvent(UINT_PTR value) {
  auto* r = reinterpret_cast<EventRecord*>(value);
  return EventRecords().count(r) != 0 ? r : nullptr;
}

// A socket handed to script closes with its handle.
void DestroySocketHandle(QORHANDLE* handle) {
  SOCKET s = static_cast<SOCKET>(handle->nativeValue);
  CloseSocketExt(&s);
  handle->nativeValue = 0;
}

// The destroy procedure for event handles. The record leaves the live set under the lock and is
// deleted after it, so lookups stop finding it before its event closes. If the record is no longer
// listed, the delete acts on null and does nothing.
void DestroyEvent(QORHANDLE* handle) {
  EventRecord* r = nullptr;
  {
    std::lock_guard<std::mutex> g(g_eventLock);
    r = LiveEvent(handle->nativeValue);
    if (r != nullptr) EventRecords().erase(r);
  }
  delete r;
  handle->nativeValue = 0;
}

// The handle behind a script argument and its kind (0 when it is none).
LONG HandleArg(const VARIANT* arg, SharedHandle<QORHANDLE>* handle) {
  if (arg == nullptr) return 0;
  QORHandleFromVariant(handle, *arg);
  return handle->HasObject() ? (*handle)->kind : 0;
}

// A new handle object for a listed handle (same owner, kind, name and value).
CQORDispatchEx* SecondHandle(const SharedHandle<QORHANDLE>& listed) {
  SharedHandle<DispatchMemberTable> noTable;
  // A copy: naming the new handle rewrites the name of the record it shares.
  std::string name;
  QORHandleReadTexts(listed.get(), &name, nullptr);
  // Passes on the listed identity instead of drawing a new one from g_nextIdentity, because the
  // new object stands for the same record.
  return QORCreateHandleObject(name.c_str(), listed->extra, listed->kind, listed->nativeValue, listed->identity,
                               noTable);
}

// Whether a live event is listed under the kernel name; *handle is then a
// second handle object for it. The caller holds g_eventLock.
bool ListedEvent(const std::string& kernel, CQORDispatchEx** handle) {
  SharedHandle<QORHANDLE> listed;
  FindNamedQORHandle(kernel.c_str(), &listed);
  // Finding the name is not enough: the handle must also be of the event kind, and its record must
  // still be in the live set.
  if (!listed.HasObject() || listed->kind != kQORHandleKindHandleAndValue || !LiveEvent(listed->nativeValue)) {
    return false;
  }
  *handle = SecondHandle(listed);
  // True even if no second handle object could be made. CreateEventObject then returns an empty
  // list and does not add another record under a name already in use.
  return true;
}

HRESULT CreateEventObject(CQORDispatchEx* object, DISPPARAMS* params, VARIANT* result) {
  std::string name = Text(QORHSArg(params, 0));
  // An event without a name gets a fresh UUID as its name, so two unnamed calls do not end up
  // sharing one event.
  if (name.empty()) {
    GUID guid{};
    UuidCreate(&guid);
    RPC_CSTR text = nullptr;
    UuidToStringA(&guid, &text);
    name = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    RpcStringFreeA(&text);
  }
  const VARIANT* manualArg = QORHSArg(params, 1);
  // Manual reset is the default when the argument is absent. The choice matters only for a new
  // event; when the name is already listed, the argument is ignored.
  const BOOL manual = manualArg != nullptr ? VariantToBool(*manualArg) : TRUE;
  const std::string kernel = HeapText(MakeQORHSObjectName("QOREVENT", name.c_str()));
  CQORDispatchEx* handle = nullptr;
  {
    // The lock covers both lookup and creation. Were it released in between, two threads asking
    // for the same name could each add a record.
    std::lock_guard<std::mutex> g(g_eventLock);
    if (!ListedEvent(kernel, &handle)) {
      EventRecord* r = NewThunkData(kernel.c_str(), manual);
      if (r != nullptr) {
        // Listed before the handle object exists, so the record already counts as live when the
        // handle appears. If creating the handle fails, both the entry and the record are taken
        // back.
        EventRecords().insert(r);
        SharedHandle<DispatchMemberTable> noTable;
        handle = QORCreateHandleObject(kernel.c_str(), WindowWord(object->owner()), kQORHandleKindHandleAndValue,
                                       reinterpret_cast<UINT_PTR>(r), ++g_nextIdentity, noTable);
        if (handle == nullptr) {
          EventRecords().erase(r);
          delete r;
        }
      }
    }
  }
  ReturnHandle(result, handle);
  return S_OK;
}

HRESULT OpenEventObject(DISPPARAMS* params, VARIANT* result) {
  const std::string kernel = HeapText(MakeQORHSObjectName("QOREVENT", Text(QORHSArg(params, 0)).c_str()));
  CQORDispatchEx* handle = nullptr;
  {
    std::lock_guard<std::mutex> g(g_eventLock);
    ListedEvent(kernel, &handle);
  }
  // A missing event answers with the one-element list [104], unlike CreateEventObject, whose
  // failure is an empty list.
  if (handle == nullptr) {
    ReturnCodeList(result, kNotFound);
  } else {
    ReturnHandle(result, handle);
  }
  return S_OK;
}

// The event of a kind-5 handle argument (null otherwise); kind receives the
// handle's kind.
HANDLE EventOf(const VARIANT* arg, SharedHandle<QORHANDLE>* handle, LONG* kind) {
  *kind = HandleArg(arg, handle);
  if (*kind != kQORHandleKindHandleAndValue) return nullptr;
  std::lock_guard<std::mutex> g(g_eventLock);
  EventRecord* r = LiveEvent((*handle)->nativeValue);
  return r != nullptr ? r->event : nullptr;
}

HRESULT WaitEventObject(CQORDispatchEx* object, DISPPARAMS* params, VARIANT* result) {
  SharedHandle<QORHANDLE> handle;
  LONG kind = 0;
  HANDLE event = EventOf(QORHSArg(params, 0), &handle, &kind);
  LONG code = kFailure;
  if (kind == kQORHandleKindSocket) {
    code = kNotApplicable;
  } else if (event != nullptr) {
    // An odd third argument asks for a plain wait with no flags; an even one, 0 included, adds
    // QORWAIT_ALLINPUT.
    const DWORD waitFlags = (Int(params, 2) & 1) != 0 ? 0 : QORWAIT_ALLINPUT;
    HANDLE h = event;
    // A return of 1 counts as signalled. Otherwise the last error tells a timeout (201) from other
    // failures (2), so no call may come between the wait and that check. A timeout argument of -1
    // becomes 0xFFFFFFFF, the Windows value for waiting without limit.
    if (WaitForHandleExt(&h, static_cast<DWORD>(Int(params, 1)), object->owner(), waitFlags) == 1) {
      code = kNoError;
    } else if (GetLastError() == WAIT_TIMEOUT) {
      code = kTimeout;
    }
  }
  QORHSReturnInt(result, code);
  return S_OK;
}

HRESULT SignalOrResetEventObject(DISPID id, DISPPARAMS* params, VARIANT* result) {
  SharedHandle<QORHANDLE> handle;
  LONG kind = 0;
  HANDLE event = EventOf(QORHSArg(params, 0), &handle, &kind);
  LONG code = kFailure;
  if (event != nullptr && id == DISPID_QORHS_SIGNALEVENTOBJECT) {
    const std::string data = Text(QORHSArg(params, 1));
    // Empty data leaves the text of an earlier signal in place. New text is stored before
    // SetEvent, so a thread woken by this signal finds it already there.
    if (!data.empty()) {
      std::lock_guard<std::mutex> g(g_eventLock);
      // Readers on other threads copy the text under the record text lock.
      QORHandleSetText(handle.get(), data.c_str());
    }
    // The outcome is reported: 0 when the event was signalled.
    code = SetEvent(event) ? kNoError : kFailure;
  } else if (event != nullptr) {
    // Resetting clears only the signal; the data text stays on the handle.
    code = ResetEvent(event) ? kNoError : kFailure;
  }
  QORHSReturnInt(result, code);
  return S_OK;
}

HRESULT DestroyEventObject(DISPPARAMS* params, VARIANT* result) {
  SharedHandle<QORHANDLE> handle;
  LONG kind = 0;
  const VARIANT* arg = QORHSArg(params, 0);
  HANDLE event = EventOf(arg, &handle, &kind);
  LONG code = kFailure;
  if (event != nullptr) {
    // The argument's own count goes: its later release takes nothing more.
    CQORDispatchEx* object = QORVariantToDispatchEx(*arg);
    if (object != nullptr) {
      // A nonzero result means the handle was destroyed. If EventOf finds no live event, as on a
      // second destroy, this point is not reached and script gets 2.
      if (QORHandleObjectDestroy(FALSE, object) != 0) code = kNoError;
      object->Release();
    }
  }
  QORHSReturnInt(result, code);
  return S_OK;
}

// ---- profilers ----

std::mutex g_profilerLock;
std::set<const QORProfiler*>& Profilers() {
  static auto* s = new std::set<const QORProfiler*>;
  return *s;
}

// The handle object of the process profiler (one reference for the process).
CQORDispatchEx* g_processProfilerHandle = nullptr;

// The destroy procedure for profiler handles. Erasing from the live set decides who frees: only
// the call that really removes the entry goes on, so several handles to one profiler cannot free
// it twice.
void DestroyProfiler(QORHANDLE* handle) {
  auto* p = reinterpret_cast<QORProfiler*>(handle->nativeValue);
  {
    std::lock_guard<std::mutex> g(g_profilerLock);
    if (Profilers().erase(p) == 0) return;
  }
  // The process profiler belongs to start-up, which frees it.
  if (p == QORGlobalProfiler()) {
    // The process profiler only leaves the live set here; its memory is left alone.
    handle->nativeValue = 0;
    return;
  }
  QORProfilerFree(p);
  HeapFree(GetProcessHeap(), 0, p);
  handle->nativeValue = 0;
}

// Returns null for a handle of another kind and for a profiler already taken out of the live set,
// so callers need a single null test.
QORProfiler* ProfilerOf(const VARIANT* arg, SharedHandle<QORHANDLE>* handle) {
  if (HandleArg(arg, handle) != kQORHandleKindProfiler) return nullptr;
  auto* p = reinterpret_cast<QORProfiler*>((*handle)->nativeValue);
  std::lock_guard<std::mutex> g(g_profilerLock);
  return Profilers().count(p) != 0 ? p : nullptr;
}

HRESULT CreateProfiler(CQORDispatchEx* object, DISPPARAMS* params, VARIANT* result) {
  const std::string name = Text(QORHSArg(params, 0));
  CQORDispatchEx* handle = nullptr;
  // An empty name creates nothing, and ReturnHandle then answers with an empty list.
  if (!name.empty()) {
    // The name "QORHS" forms the same listed name as in QORRegisterProcessProfiler, so script
    // asking for it gets a second handle to the process profiler while that is registered.
    const std::string listedName = HeapText(MakeQORHSObjectName("PROFILER", name.c_str()));
    std::lock_guard<std::mutex> g(g_profilerLock);
    SharedHandle<QORHANDLE> listed;
    FindNamedQORHandle(listedName.c_str(), &listed);
    if (listed.HasObject() && listed->kind == kQORHandleKindProfiler &&
        Profilers().count(reinterpret_cast<QORProfiler*>(listed->nativeValue)) != 0) {
      handle = SecondHandle(listed);
    } else if (auto* p = static_cast<QORProfiler*>(
                   HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(QORProfiler)))) {
      // The block is raw zeroed heap memory, so it has to be given up in two steps,
      // QORProfilerFree and then HeapFree, as both the failure path below and DestroyProfiler do.
      QORProfilerInit(p, listedName.c_str());
      Profilers().insert(p);
      SharedHandle<DispatchMemberTable> noTable;
      handle = QORCreateHandleObject(listedName.c_str(), WindowWord(object->owner()), kQORHandleKindProfiler,
                                     reinterpret_cast<UINT_PTR>(p), ++g_nextIdentity, noTable);
      if (handle == nullptr) {
        Profilers().erase(p);
        QORProfilerFree(p);
        HeapFree(GetProcessHeap(), 0, p);
      }
    }
  }
  ReturnHandle(result, handle);
  return S_OK;
}

HRESULT ProfilerCall(DISPID id, DISPPARAMS* params, VARIANT* result) {
  SharedHandle<QORHANDLE> handle;
  QORProfiler* p = ProfilerOf(QORHSArg(params, 0), &handle);
  if (id == DISPID_QORHS_RESETPROFILER) {
    if (p != nullptr) QORProfilerReset(p);
    QORHSReturnInt(result, p != nullptr ? kNoError : kFailure);
    return S_OK;
  }
  JSARRAY list;
  if (p != nullptr) {
    // Only the low 16 bits count: -1 becomes 65535 and is true, while 65536 becomes 0 and is
    // false.
    const BOOL newMark = Int(params, 1) & 0xFFFF;
    QORArgListAddInt(&list, kNoError, QORARG_END);
    // Script receives [0, lap value]. For an unknown profiler the list stays empty, whereas a
    // reset reports 2.
    QORArgListAddDouble(&list, QORARG_END, QORProfilerLap(p, newMark));
  }
  WriteList(result, &list);
  return S_OK;
}

// ---- the recording service ----

// The application folder and the main container window receive what the
// recording server stores and reports.
void RecordServerEvent(const char* function, const std::vector<std::string>& args, void*) {
  HWND window = QORIBCMainContainerWindow();
  // With no main container window there is nobody to tell, and the event is dropped.
  if (window == nullptr) return;
  std::u16string name;
  // Widens one byte at a time, which is right for ASCII names only.
  for (const char* p = function; *p; ++p) name += static_cast<char16_t>(*p);
  JSARRAY list;
  for (const std::string& a : args) QORArgListAddString(&list, a.c_str());
  QORInvokeEvent(window, name.c_str(), &list, nullptr, 0, nullptr, 0, nullptr, {});
}

// Guards g_server and g_allowedPeers. The server is started and closed outside it, so status
// queries do not wait for that work.
std::mutex g_recordLock;
std::shared_ptr<RecServerRecord> g_server;
std::vector<DWORD> g_allowedPeers;

HRESULT StartRecordServer(DISPPARAMS* params, VARIANT* result) {
  LONG port = Int(params, 0);
  if (port == 0) port = kRecordPort;
  std::shared_ptr<RecServerRecord> old;
  std::vector<DWORD> allowed;
  {
    std::lock_guard<std::mutex> g(g_recordLock);
    old.swap(g_server);
    // The server gets a copy of the peer list, so a later QORSetRecordServerPeers takes effect at
    // the next start.
    allowed = g_allowedPeers;
  }
  // The old server is closed before the new one is initialized, so a restart on the same port does
  // not compete with it. This also happens for an invalid port: 70000 stops the running server,
  // starts none and returns 0.
  QORHSRECServerClose(old);
  std::shared_ptr<RecServerRecord> server;
  if (port > 0 && port <= 0xFFFF) {
    // Winsock 2.2 is started once per process, on the first valid port. The outcome is kept, so
    // after a failure later calls start no server either.
    static const int started = [] {
      WSADATA data;
      return ws::WSAStartup(0x0202, &data);
    }();
    RecServerHost host;
    host.folder = QORHSProcess()->executableFolder;
    host.allowedPeers = allowed;
    host.event = RecordServerEvent;
    if (started == 0) server = QORHSRECServerInitialize(static_cast<int>(port), host);
  }
  {
    std::lock_guard<std::mutex> g(g_recordLock);
    g_server = server;
  }
  QORHSReturnInt(result, server != nullptr ? 1 : 0);
  return S_OK;
}

HRESULT StartRecordClient(DISPPARAMS* params, VARIANT* result) {
  const std::string folder = Text(QORHSArg(params, 0));
  std::string address = Text(QORHSArg(params, 1));
  if (address.find(':') == std::string::npos) address += ":3261";
  bool serverHeld = false;
  {
    std::lock_guard<std::mutex> g(g_recordLock);
    // The value returned to script is this one, read before the client is started: whether this
    // process held a server at that moment.
    serverHeld = g_server != nullptr;
  }
  QORHSRECClientStart(folder.c_str(), address.c_str());
  QORHSReturnInt(result, serverHeld ? 1 : 0);
  return S_OK;
}

HRESULT StopRecordClient(VARIANT* result) {
  QORHSReturnInt(result, QORHSRECClientStop() ? 1 : 0);
  return S_OK;
}

HRESULT EvaluateRecordFilter(DISPPARAMS* params, VARIANT* result) {
  const std::string path = Text(QORHSArg(params, 0));
  const std::size_t slash = path.find_last_of("\\/");
  // Only the part after the last slash or backslash is matched: "C:\\rec\\a.wav" is tested as
  // "a.wav". A path ending in a separator leaves an empty name, which never passes.
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.size() > kRecordNameMax) name.resize(kRecordNameMax);
  const bool passes = !name.empty() && QORRecordFileMatches(name.c_str(), Text(QORHSArg(params, 1)).c_str(),
                                                           static_cast<DWORD>(Int(params, 2)));
  QORHSReturnInt(result, passes ? 1 : 0);
  return S_OK;
}

constexpr qor_member::Method kMembers[] = {
    {u"QORHSSendIPCMessage", DISPID_QORHS_SENDIPCMESSAGE, 3, 3},
    {u"QORCreateEventObject", DISPID_QORHS_CREATEEVENTOBJECT, 1, 2},
    {u"QOROpenEventObject", DISPID_QORHS_OPENEVENTOBJECT, 1, 1},
    {u"QORWaitEventObject", DISPID_QORHS_WAITEVENTOBJECT, 3, 3},
    {u"QORSignalEventObject", DISPID_QORHS_SIGNALEVENTOBJECT, 2, 2},
    {u"QORResetEventObject", DISPID_QORHS_RESETEVENTOBJECT, 1, 1},
    {u"QORDestroyEventObject", DISPID_QORHS_DESTROYEVENTOBJECT, 1, 1},
    {u"QORCreateProfiler", DISPID_QORHS_CREATEPROFILER, 1, 1},
    {u"QORResetProfiler", DISPID_QORHS_RESETPROFILER, 1, 1},
    {u"QORGetProfilerInfo", DISPID_QORHS_GETPROFILERINFO, 2, 2},
    {u"QORStartSIPRecordServer", DISPID_QORHS_STARTSIPRECORDSERVER, 1, 1},
    {u"QORStartSIPRecordClient", DISPID_QORHS_STARTSIPRECORDCLIENT, 2, 2},
    {u"QORStopSIPRecordClient", DISPID_QORHS_STOPSIPRECORDCLIENT, 0, 0},
    {u"QOREvaluateSIPRecordFilter", DISPID_QORHS_EVALUATESIPRECORDFILTER, 3, 3},
};

HRESULT SystemMembers(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                      EXCEPINFO*, IServiceProvider*) {
  // The record client starts only as a method call.
  const bool constructing = object->inCallback() == QORDISPEX_CONSTRUCTING;
  // Any other access, such as a property read, is refused before the table check, except while the
  // object is in its constructing state.
  if (!constructing && id == DISPID_QORHS_STARTSIPRECORDCLIENT && !Method(flags)) return DISP_E_TYPEMISMATCH;
  bool registered = false;
  const HRESULT hr = qor_member::CheckTableCall(object, kMembers, id, flags, params, &registered);
  // Either an error or a call that CheckTableCall has already dealt with ends here, so the
  // handlers below run only for calls still to be carried out.
  if (hr != S_OK || registered) return hr;
  switch (id) {
    case DISPID_QORHS_SENDIPCMESSAGE: return SendIpcMessage(object, params, result);
    case DISPID_QORHS_CREATEEVENTOBJECT: return CreateEventObject(object, params, result);
    case DISPID_QORHS_OPENEVENTOBJECT: return OpenEventObject(params, result);
    case DISPID_QORHS_WAITEVENTOBJECT: return WaitEventObject(object, params, result);
    case DISPID_QORHS_SIGNALEVENTOBJECT:
    case DISPID_QORHS_RESETEVENTOBJECT: return SignalOrResetEventObject(id, params, result);
    case DISPID_QORHS_DESTROYEVENTOBJECT: return DestroyEventObject(params, result);
    case DISPID_QORHS_CREATEPROFILER: return CreateProfiler(object, params, result);
    case DISPID_QORHS_RESETPROFILER:
    case DISPID_QORHS_GETPROFILERINFO: return ProfilerCall(id, params, result);
    case DISPID_QORHS_STARTSIPRECORDSERVER: return StartRecordServer(params, result);
    case DISPID_QORHS_STARTSIPRECORDCLIENT: return StartRecordClient(params, result);
    case DISPID_QORHS_STOPSIPRECORDCLIENT: return StopRecordClient(result);
    // Takes the one table entry without a case of its own, the record filter. A new row in
    // kMembers needs its own case, or its calls would end up here.
    default: return EvaluateRecordFilter(params, result);
  }
}

}  // namespace

// Returns the previous channel so that a caller can put it back. Passing null makes SendIpcMessage
// answer 2.
QORInstanceSendProc QORSetInstanceChannel(QORInstanceSendProc send) { return g_channel.exchange(send); }

bool QORRegisterProcessProfiler() {
  QORProfiler* p = QORGlobalProfiler();
  if (p == nullptr) return false;
  const std::string name = HeapText(MakeQORHSObjectName("PROFILER", "QORHS"));
  std::lock_guard<std::mutex> g(g_profilerLock);
  // A repeated call succeeds without making a second handle, so one release undoes any number of
  // registrations.
  if (g_processProfilerHandle != nullptr) return true;
  Profilers().insert(p);
  SharedHandle<DispatchMemberTable> noTable;
  g_processProfilerHandle =
      QORCreateHandleObject(name.c_str(), 0, kQORHandleKindProfiler, reinterpret_cast<UINT_PTR>(p), ++g_nextIdentity,
                            noTable);
  // Without a handle nothing would ever take the profiler out of the live set, so the entry is
  // removed at once.
  if (g_processProfilerHandle == nullptr) Profilers().erase(p);
  return g_processProfilerHandle != nullptr;
}

void QORReleaseProcessProfiler() {
  CQORDispatchEx* handle = nullptr;
  {
    std::lock_guard<std::mutex> g(g_profilerLock);
    // The handle is taken out under the lock but released after it. The release may lead to
    // DestroyProfiler, which takes the same non-recursive mutex and would deadlock. A second call
    // finds null and does nothing.
    std::swap(handle, g_processProfilerHandle);
  }
  if (handle != nullptr) handle->Release();
}

void QORInstallSystemSharingMembers() {
  QORHandleKindProcs events;
  events.destroy = DestroyEvent;
  QORHandleSetKindProcs(kQORHandleKindHandleAndValue, events);
  QORHandleKindProcs profilers;
  profilers.destroy = DestroyProfiler;
  QORHandleSetKindProcs(kQORHandleKindProfiler, profilers);
  QORHandleKindProcs sockets;
  sockets.destroy = DestroySocketHandle;
  QORHandleSetKindProcs(kQORHandleKindSocket, sockets);
  // Comes after the destroy procedures are set, so script cannot create a handle whose kind has
  // none yet.
  QORHSAddSystemPart(SystemMembers);
}

bool QORRecordServerRunning() {
  std::lock_guard<std::mutex> g(g_recordLock);
  return g_server != nullptr;
}

WORD QORRecordServerPort() {
  std::lock_guard<std::mutex> g(g_recordLock);
  return static_cast<WORD>(QORHSRECServerPort(g_server));
}

std::string QORRecordClientAddress() { return QORHSRECClientServer(); }

bool QORRecordClientThreadRunning() { return QORHSRECClientRunning() > 0; }

void QORSetRecordServerPeers(const std::vector<DWORD>& peers) {
  std::lock_guard<std::mutex> g(g_recordLock);
  g_allowedPeers = peers;
}

void QORStopRecordService() {
  std::shared_ptr<RecServerRecord> server;
  {
    std::lock_guard<std::mutex> g(g_recordLock);
    // g_server is null before the closing starts, so QORRecordServerRunning already answers false
    // while the server shuts down. The client is stopped first, then the server, both outside the
    // lock.
    server.swap(g_server);
  }
  QORHSRECClientStop();
  QORHSRECServerClose(server);
}
