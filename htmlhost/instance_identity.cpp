// Instance identity and messages of the application group: claiming an
// instance id, finding another instance by id, sending it commands and giving
// the id up (see application_group.h).
//
// An id is held through a named mutex (machine-wide for this user) whose name
// is the instance text; the main window carries that text as its title while
// the id is held. Commands reach another process over a per-user pipe named
// after the instance text (both ends check that the peer is the same user);
// the serving thread hands each command to the main window, which answers
// the identity request itself and turns user commands into the script event
// "QOROnQORHSMessage" of the main container.
#include "htmlhost/application_group.h"

#include "core/heap.h"
#include "core/log.h"
#include "core/msgloop.h"
#include "core/variant.h"
#include "htmlhost/browser_container.h"
#include "script/handle_object.h"
#include "script/qorhs.h"
#include "script/return_data.h"
#include "startup/globals.h"
#include "startup/settings.h"
#include "startup/signature.h"

#include <plat/errors.h>
#include <plat/file.h>
#include <plat/heap.h>
#include <plat/pipe.h>
#include <plat/thread.h>
#include <plat/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr LONG kNoError = 0;
constexpr LONG kGeneralFailure = 2;
constexpr LONG kAlreadyExists = 105;
constexpr const char* kMainWindowTitle = "QORHS Main Window";
constexpr DWORD kGetInfoTimeoutMs = 5000;
constexpr DWORD kRequestHeader = 8;   // command, method
constexpr DWORD kReplyHeader = 8;     // result code, completion state
constexpr DWORD kStateDone = 1;

// ---- the process-wide state ----

struct InstanceEntry {
  HWND owner = nullptr;
  HWND target = nullptr;  // null: another process, reached by the instance text
  std::string text;
  bool own = false;
};

// A plain mutex that the same thread cannot take twice. DestroyInstance takes it, so code that
// creates or destroys handles must let go of it first.
std::mutex g_idLock;  // the values below (taken after the handle table lock)
std::map<DWORD, InstanceEntry> g_entries;
DWORD g_nextIdentity = 1;
HANDLE g_mutex = nullptr;
SharedHandle<QORHANDLE> g_own;  // its own lock (released under g_ownLock)
std::mutex g_ownLock;

// One command at a time leaves this process. A handler that sends again
// from inside a command (same thread) goes on; another thread waits at most
// its time-out, so two instances that command each other cannot lock up.
// The gate is held by a thread id, not by a system lock: script calls may
// end on another system thread than they began on.
class SendGate {
 public:
  // A thread already inside only raises the depth, so a handler that sends from within a command
  // takes it from 1 to 2 and back. Other threads wait for depth 0. With a time-out of 0 the gate
  // is entered only if it is free at once.
  bool Enter(DWORD timeoutMs) {
    const DWORD self = GetCurrentThreadId();
    std::unique_lock<std::mutex> lock(mu_);
    if (depth_ > 0 && owner_ == self) {
      ++depth_;
      return true;
    }
    if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return depth_ == 0; })) return false;
    owner_ = self;
    depth_ = 1;
    return true;
  }
  // Must be called once for each Enter that returned true, on any thread. Only the outermost call,
  // which brings the depth to 0, wakes a waiter.
  void Leave() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--depth_ == 0) cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  DWORD owner_ = 0;
  int depth_ = 0;
};
SendGate g_sendGate;

// Pairs Enter with Leave on each way out of a scope. The caller must test held, because a
// timed-out Enter still builds the object. Copying is disabled since a second destructor would
// leave the gate twice.
struct GateHold {
  bool held;
  explicit GateHold(DWORD timeoutMs) : held(g_sendGate.Enter(timeoutMs)) {}
  ~GateHold() {
    if (held) g_sendGate.Leave();
  }
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;
};

// The same text serves as mutex name, window title and source of the pipe name. CreateID and GetID
// both build it here, so a change of wording also cuts off running instances that use the old one.
std::string InstanceText(const char* id) {
  return std::string("QORHS Instance Name: \"") + id + "\", QORHS GUID: \"{3D1F6A52-9C0E-4a7b-8E21-5B6C7D8E9F01}\"";
}

// Hashes the text into 16 hex digits, so the pipe name has a fixed length whatever the id
// contains: 9 characters of prefix, 9 of "qorhs-id-" and 16 digits make 34, well within the
// 64-byte buffer. Both ends must compute the same hash to meet.
std::string PipePath(const std::string& text) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  char name[64];
  std::snprintf(name, sizeof name, "\\\\.\\pipe\\qorhs-id-%016llx", static_cast<unsigned long long>(h));
  return name;
}

UINT CommandMessage() {
  // Registering the same string yields the same message number throughout the session, and the
  // static keeps it after the first call.
  static const UINT message = RegisterWindowMessageA("QORHS Instance Command");
  return message;
}

// ---- the identity record ----

struct RecordField {
  size_t offset, size;
};
// The fields follow each other without gaps: the name starts at 4 and takes 1025 bytes, so the
// version starts at 1029. The last field ends at 2394 + 66 = 2460, and the record size must cover
// that. Both ends read by these offsets, so moving a field breaks the exchange with instances that
// use the old layout.
constexpr RecordField kAppId{0, 4}, kName{4, 1025}, kVersion{1029, 513}, kVersionName{1542, 514},
    kPublisherId{2056, 4}, kRunMode{2060, 4}, kSettingsWord{2064, 4}, kContainerVersion{2068, 65},
    kExecutable{2133, 261}, kProductVersion{2394, 66};
constexpr size_t kIdentitySize = kQORIdentityRecordSize;

void PutText(BYTE* record, RecordField f, const char* text) {
  // One byte is kept for the terminator, so the 65-byte container version field holds at most 64
  // characters and longer text is cut.
  const size_t n = std::min(std::strlen(text), f.size - 1);
  std::memcpy(record + f.offset, text, n);
  record[f.offset + n] = 0;
}
void PutWord(BYTE* record, RecordField f, DWORD v) { std::memcpy(record + f.offset, &v, 4); }
DWORD GetWord(const BYTE* record, RecordField f) {
  DWORD v = 0;
  std::memcpy(&v, record + f.offset, 4);
  return v;
}
// A text field of a record from elsewhere, cut to what its field holds
// with a terminator.
std::string GetText(const BYTE* record, RecordField f) {
  const char* p = reinterpret_cast<const char*>(record + f.offset);
  return std::string(p, strnlen(p, f.size - 1));
}

void FillIdentity(BYTE* record) {
  // Clearing first makes the bytes behind each short text zero, so nothing left in the buffer goes
  // out with the record.
  std::memset(record, 0, kIdentitySize);
  const QORApplicationSettings* app = ApplicationSettings();
  PutWord(record, kAppId, static_cast<DWORD>(app->id));
  PutText(record, kName, app->name);
  PutText(record, kVersion, app->version);
  PutText(record, kVersionName, app->version);
  PutWord(record, kPublisherId, static_cast<DWORD>(app->publisherId));
  PutWord(record, kRunMode, QORHSProcess()->signedBuild ? 1u : 0u);
  // The whole settings block is copied just to read one number from it. The copy is wiped before
  // its memory is freed, so the other settings do not linger on the heap.
  auto settings = std::make_unique<BYTE[]>(kSettingsBlockSize);
  SettingsFromCurrent(settings.get());
  PutWord(record, kSettingsWord, static_cast<DWORD>(SettingsNumber(settings.get(), sigfield::kFirstWord)));
  SecureZeroBlock(settings.get(), kSettingsBlockSize);
  PutText(record, kContainerVersion, "3.7.132");
  PutText(record, kExecutable, QORHSProcess()->executablePath);
  PutText(record, kProductVersion, "2.5.0");
}

// ---- one command ----

struct Command {
  // The state stays 0 until the command has really run. That lets a sender tell a handler that
  // answered 0 from an instance where nothing handled the command.
  LONG command = 0;
  std::vector<BYTE> data;  // the message text (zero-filled buffer), or the identity record
  DWORD resultCode = 0;
  DWORD state = 0;
};

// Runs on the main window's thread: -1 answers the identity record; a user
// command fires the main container's "QOROnQORHSMessage" with [id, message]
// and answers the handler's value (a text in the buffer, else a number).
void RunCommand(Command* c) {
  if (c->command == -1) {
    c->data.assign(kIdentitySize, 0);
    FillIdentity(c->data.data());
    c->resultCode = 0;
    c->state = kStateDone;
    return;
  }
  // Other negative numbers and, below, a missing or unusable main container return with state 0
  // and the data untouched.
  if (c->command < 0) return;
  const SharedHandle<QORBASECONTAINER> container = GetBaseContainer(QORIBCMainContainerWindow());
  if (!QORBaseContainerIsUsable(container) || container->external == nullptr) return;
  // The length is bounded by the buffer because data that came over the pipe need not end in a
  // zero byte.
  const std::string message(reinterpret_cast<const char*>(c->data.data()), strnlen(reinterpret_cast<const char*>(c->data.data()), c->data.size()));
  JSARRAY args;
  QORArgListAddInt(&args, c->command, QORARG_END);
  QORArgListAddString(&args, message.c_str());
  VARIANT answer;
  VariantInit(&answer);
  const LONG code = QORFireEventArgs(0, container->external, u"QOROnQORHSMessage", &args, &answer);
  // The request text shares this buffer with the answer. Without the clearing, a handler that
  // answers a number would seem to have answered with the message itself.
  std::fill(c->data.begin(), c->data.end(), 0);
  if (code == 0) {
    if (answer.vt == VT_BSTR) {
      char* text = VariantToAnsi(answer, 0);
      if (text != nullptr) {
        // The last byte stays zero as terminator, so a buffer of 65536 bytes takes 65535
        // characters of answer. An empty buffer takes none.
        const size_t n = std::min(std::strlen(text), c->data.empty() ? 0 : c->data.size() - 1);
        std::memcpy(c->data.data(), text, n);
        HeapFree(GetProcessHeap(), 0, text);
      }
    } else {
      // A number leaves the text empty, and SendMessageMember takes an empty text as the sign to
      // report the code. A handler that answers an empty string is therefore reported as 0.
      c->resultCode = static_cast<DWORD>(VariantToInt(answer));
    }
    c->state = kStateDone;
  }
  VariantClear(&answer);
}

// Hands a command to a main window and waits until it ran.
void RunOnMainWindow(HWND main, Command* c) {
  // Without a window the command keeps state 0, which the sender sees as not done.
  if (main == nullptr || !IsWindow(main)) return;
  // SendMessageA returns only after the window procedure has finished, so the pointer to the
  // caller's local Command stays valid while QORHSInstanceCommandHook uses it.
  SendMessageA(main, CommandMessage(), 0, reinterpret_cast<LPARAM>(c));
}

// ---- the serving end ----

struct Server {
  // Shared between the serving thread and whoever stops it. The event must outlive both the
  // thread's SetEvent and the wait in StopServer, so it is closed with the last reference.
  std::string path;
  HANDLE pipe = INVALID_HANDLE_VALUE;
  std::atomic<bool> stop{false};
  HANDLE closed = nullptr;  // set once the pipe is closed
  ~Server() {
    if (closed != nullptr) CloseHandle(closed);
  }
};
std::shared_ptr<Server> g_server;  // under g_idLock

// Serves one client after another: connect, read one request, run it on the main window, reply,
// disconnect. The thread takes over the heap-allocated shared_ptr it was started with and frees it
// on return.
DWORD ServeLoop(LPVOID p) {
  std::unique_ptr<std::shared_ptr<Server>> holder(static_cast<std::shared_ptr<Server>*>(p));
  std::shared_ptr<Server> s = *holder;
  std::vector<BYTE> buffer(kRequestHeader + 65536);
  while (!s->stop) {
    // ERROR_PIPE_CONNECTED means a client got in before this call, which is as good as a
    // connection. Other errors end the loop.
    if (!ConnectNamedPipe(s->pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) break;
    // Tested again because the connection may be the one StopServer makes just to end the wait.
    if (s->stop) break;
    DWORD n = 0;
    if (plat::pipe::Read(s->pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &n) && n >= kRequestHeader) {
      Command c;
      std::memcpy(&c.command, buffer.data(), 4);
      // The payload starts behind the 8 header bytes. The length test above keeps this range from
      // running backwards for a shorter request.
      c.data.assign(buffer.begin() + kRequestHeader, buffer.begin() + n);
      RunOnMainWindow(QORGetMainWindow(), &c);
      // Sized after the command ran, because an identity request replaces the data with a full
      // record whatever length the request had.
      std::vector<BYTE> reply(kReplyHeader + c.data.size());
      std::memcpy(reply.data(), &c.resultCode, 4);
      std::memcpy(reply.data() + 4, &c.state, 4);
      if (!c.data.empty()) std::memcpy(reply.data() + kReplyHeader, c.data.data(), c.data.size());
      DWORD written = 0;
      plat::pipe::Write(s->pipe, reply.data(), static_cast<DWORD>(reply.size()), &written);
      // The client closes when it has the answer.
      plat::pipe::Read(s->pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &n);
    }
    // Disconnecting discards what the client has not read yet, which is why the loop first waits
    // in a read for the client to close.
    DisconnectNamedPipe(s->pipe);
  }
  CloseHandle(s->pipe);
  // Signalled after the handle is closed, so a thread that waited for it can count on the pipe
  // being gone.
  SetEvent(s->closed);
  return 0;
}

std::shared_ptr<Server> StartServer(const std::string& text) {
  auto s = std::make_shared<Server>();
  s->path = PipePath(text);
  // Only one pipe instance is allowed. A second server for the same name fails here, and a second
  // client finds the pipe busy and has to try again, as ExchangeThread does.
  s->pipe = CreateNamedPipeA(s->path.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                             1, 65536, 65536, 0, nullptr);
  if (s->pipe == INVALID_HANDLE_VALUE) return nullptr;
  s->closed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (s->closed == nullptr) {
    CloseHandle(s->pipe);
    return nullptr;
  }
  // The thread gets a reference of its own on the heap. ServeLoop frees it, or the failure path
  // below does when no thread was started.
  auto* arg = new std::shared_ptr<Server>(s);
  HANDLE t = CreateThread(nullptr, 0, ServeLoop, arg, 0, nullptr);
  if (t == nullptr) {
    delete arg;
    CloseHandle(s->pipe);
    return nullptr;
  }
  CloseHandle(t);
  return s;
}

// Wakes the serving thread and waits (at most 5 s, serving this thread's
// messages: the thread may be handing a command to a window of ours) until
// it has closed the pipe, so that the id is no longer served.
void StopServer(std::shared_ptr<Server> s) {
  if (!s) return;
  // Set before the pipe is opened: the connection wakes ServeLoop, which must then find the flag
  // already true.
  s->stop = true;
  HANDLE h = plat::pipe::OpenClient(s->path.c_str(), GENERIC_READ | GENERIC_WRITE);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  HANDLE closed = s->closed;
  if (!WaitForHandlePumping(&closed, 5000, nullptr, QORWAIT_ALLINPUT)) {
    LogPrint("QORHSCloseId: command pipe \"%s\" still open after 5 s", s->path.c_str());
  }
}

// ---- the sending end ----

struct Exchange {
  // Shared by the sender and its thread, because Send may give up at its time-out while the thread
  // is still reading. The last of the two frees the buffers and the event.
  std::string path;
  std::vector<BYTE> request;
  bool wait = false;
  std::vector<BYTE> reply;
  bool answered = false;
  HANDLE done = nullptr;
  ~Exchange() {
    if (done != nullptr) CloseHandle(done);
  }
};

DWORD ExchangeThread(LPVOID p) {
  std::unique_ptr<std::shared_ptr<Exchange>> holder(static_cast<std::shared_ptr<Exchange>*>(p));
  std::shared_ptr<Exchange> x = *holder;
  HANDLE pipe = INVALID_HANDLE_VALUE;
  // A busy instance shows free on a later open.
  for (int attempt = 0; attempt < 500 && pipe == INVALID_HANDLE_VALUE; ++attempt) {
    pipe = plat::pipe::OpenClient(x->path.c_str(), GENERIC_READ | GENERIC_WRITE);
    // Only a busy pipe is worth waiting for. An error such as a missing pipe ends the attempts at
    // once, while 500 tries with 10 ms between them allow a busy one about 5 s.
    if (pipe == INVALID_HANDLE_VALUE && GetLastError() != ERROR_PIPE_BUSY) break;
    if (pipe == INVALID_HANDLE_VALUE) Sleep(10);
  }
  if (pipe != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    if (plat::pipe::Write(pipe, x->request.data(), static_cast<DWORD>(x->request.size()), &written) && x->wait) {
      std::vector<BYTE> reply(kReplyHeader + 65536);
      DWORD n = 0;
      if (plat::pipe::Read(pipe, reply.data(), static_cast<DWORD>(reply.size()), &n) && n >= kReplyHeader) {
        reply.resize(n);
        x->reply = std::move(reply);
        // The reply and this flag are written before the event is set, and Send reads them only
        // after its wait on the event succeeded.
        x->answered = true;
      }
    }
    CloseHandle(pipe);
  }
  // Reached on failure too, so a waiting sender does not sit out its time-out when the pipe could
  // not be opened.
  SetEvent(x->done);
  return 0;
}

// Sends a command with its data buffer to the instance of the entry; on an
// answer the buffer holds the answer. False when no answer came (or the
// method does not wait).
bool Send(const InstanceEntry& entry, LONG command, std::vector<BYTE>* data, DWORD timeoutMs, DWORD method,
          DWORD* resultCode, DWORD* state) {
  *resultCode = 0;
  *state = 0;
  // Held until Send returns, so the wait for the answer also counts as part of the one command.
  GateHold one(timeoutMs);
  if (!one.held) return false;
  if (entry.target != nullptr) {
    // An instance of this process: its main window runs the command.
    Command c;
    c.command = command;
    c.data = *data;
    RunOnMainWindow(entry.target, &c);
    // The command has already run here; bit 0 of the method only decides whether its outcome is
    // handed back.
    if ((method & 1) == 0) return false;
    *resultCode = c.resultCode;
    *state = c.state;
    std::memcpy(data->data(), c.data.data(), std::min(data->size(), c.data.size()));
    return true;
  }
  auto x = std::make_shared<Exchange>();
  x->path = PipePath(entry.text);
  x->wait = (method & 1) != 0;
  x->done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (x->done == nullptr) return false;
  x->request.resize(kRequestHeader + data->size());
  std::memcpy(x->request.data(), &command, 4);
  std::memcpy(x->request.data() + 4, &method, 4);
  std::memcpy(x->request.data() + kRequestHeader, data->data(), data->size());
  auto* arg = new std::shared_ptr<Exchange>(x);
  HANDLE t = CreateThread(nullptr, 0, ExchangeThread, arg, 0, nullptr);
  if (t == nullptr) {
    delete arg;
    return false;
  }
  CloseHandle(t);
  if (!x->wait) return false;
  // After a time-out the thread goes on with its own reference to the exchange, and a late reply
  // is dropped with it.
  if (WaitForSingleObject(x->done, timeoutMs) != WAIT_OBJECT_0 || !x->answered) return false;
  std::memcpy(resultCode, x->reply.data(), 4);
  std::memcpy(state, x->reply.data() + 4, 4);
  // A reply longer than the caller's buffer is cut to fit. The buffer is cleared before the copy,
  // so a shorter one leaves nothing of the request behind it.
  const size_t n = std::min(data->size(), x->reply.size() - kReplyHeader);
  std::fill(data->begin(), data->end(), 0);
  std::memcpy(data->data(), x->reply.data() + kReplyHeader, n);
  return true;
}

// ---- handles ----

// Gives the instance mutex up: released when this thread owns it (the
// creating thread), then closed; a mutex owned by a thread that ends is
// released with it.
void CloseMutex(HANDLE mutex) {
  ReleaseMutex(mutex);
  CloseHandle(mutex);
}

// Installed as the destroy procedure of instance handles. It removes the entry of the handle's
// identity and, for the own instance, gives the mutex up as well. An identity that is no longer in
// the map is ignored.
void DestroyInstance(QORHANDLE* record) {
  std::lock_guard<std::mutex> g(g_idLock);
  auto it = g_entries.find(record->identity);
  if (it == g_entries.end()) return;
  if (it->second.own && g_mutex != nullptr) {
    CloseMutex(g_mutex);
    g_mutex = nullptr;
  }
  g_entries.erase(it);
}

CQORDispatchEx* NewInstanceHandle(const InstanceEntry& entry, DWORD* identity) {
  // The static initialiser installs the destroy procedure once, before the first instance handle
  // exists.
  static const bool installed = [] {
    QORHandleKindProcs procs;
    procs.destroy = DestroyInstance;
    QORHandleSetKindProcs(kQORHandleKindInstance, procs);
    return true;
  }();
  (void)installed;
  {
    // The lock covers only the map. It is released before the handle object is created, because
    // the handle table's lock has to be taken before this one, not after it.
    std::lock_guard<std::mutex> g(g_idLock);
    *identity = g_nextIdentity++;
    g_entries[*identity] = entry;
  }
  CQORDispatchEx* object = QORCreateHandleObject(nullptr, 0, kQORHandleKindInstance,
                                                 reinterpret_cast<UINT_PTR>(entry.target), *identity,
                                                 SharedHandle<DispatchMemberTable>());
  if (object == nullptr) {
    std::lock_guard<std::mutex> g(g_idLock);
    // Without an object no handle would ever remove the entry, so it is taken out again.
    g_entries.erase(*identity);
  }
  return object;
}

// Resolves a script value to its handle record and a copy of its entry. The copy lets callers work
// on without g_idLock, even after the entry is erased.
bool EntryOf(const VARIANT* value, SharedHandle<QORHANDLE>* handle, InstanceEntry* entry) {
  if (value == nullptr) return false;
  CQORDispatchEx* object = QORVariantToDispatchEx(*value);
  if (object == nullptr) return false;
  QORHandleOfObject(object, handle);
  object->Release();
  // The kind is tested before the lookup, because the identity of another kind of handle says
  // nothing about g_entries.
  if (!handle->HasObject() || (*handle)->kind != kQORHandleKindInstance) return false;
  std::lock_guard<std::mutex> g(g_idLock);
  auto it = g_entries.find((*handle)->identity);
  if (it == g_entries.end()) return false;
  *entry = it->second;
  return true;
}

void ReturnFailure(VARIANT* result, LONG code) {
  JSARRAY list;
  QORArgListAddInt(&list, code, QORARG_END);
  if (result != nullptr) QORArgListToVariant(result, &list);
}

// A missing argument or a failed conversion gives an empty string. The converted text comes from
// the process heap and is freed here.
std::string TextArg(const DISPPARAMS* params, UINT i) {
  const VARIANT* v = QORHSArg(params, i);
  if (v == nullptr) return {};
  char* t = VariantToAnsi(*v, 0);
  std::string out = t != nullptr ? t : "";
  if (t != nullptr) HeapFree(GetProcessHeap(), 0, t);
  return out;
}

// ---- the members ----

void CreateID(CQORDispatchEx* object, const DISPPARAMS* params, VARIANT* result) {
  const std::string text = InstanceText(TextArg(params, 0).c_str());
  {
    std::lock_guard<std::mutex> g(g_idLock);
    // A process holds one id at a time, so a second claim fails until the first is given up.
    if (g_mutex != nullptr) {
      ReturnFailure(result, kGeneralFailure);
      return;
    }
  }
  HANDLE mutex = CreateMutexA(nullptr, TRUE, text.c_str());
  if (mutex == nullptr) {
    LogPrint("QORHSCreateId: [FAILED] - QORHSID: \"%s\", Error: %d", text.c_str(), static_cast<int>(GetLastError()));
    ReturnFailure(result, kGeneralFailure);
    return;
  }
  // CreateMutexA also succeeds when the name exists, and only the last error tells the difference,
  // so it must be read before another call changes it. The handle is just closed, since this
  // thread does not own the mutex.
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    LogPrint("QORHSCreateId: [ALREADY EXISTE] - QORHSID: \"%s\"", text.c_str());
    ReturnFailure(result, kAlreadyExists);
    return;
  }
  HWND main = QORGetMainWindow();
  InstanceEntry entry{object->owner(), main, text, true};
  DWORD identity = 0;
  CQORDispatchEx* handle = NewInstanceHandle(entry, &identity);
  if (handle == nullptr) {
    // Nothing else has been published yet, so giving the mutex up undoes the claim.
    CloseMutex(mutex);
    ReturnFailure(result, kGeneralFailure);
    return;
  }
  std::shared_ptr<Server> server = StartServer(text);
  std::shared_ptr<Server> previous;
  {
    std::lock_guard<std::mutex> g(g_idLock);
    g_mutex = mutex;
    // DestroyInstance gives up the mutex but leaves g_server alone, so the server of an earlier id
    // may still be here. It is moved out under the lock and stopped after it, because StopServer
    // can wait for seconds and dispatches messages that may need the lock.
    previous = std::move(g_server);
    g_server = server;
  }
  StopServer(previous);
  // The title is what FindWindowA in GetID looks for.
  if (main != nullptr) SetWindowTextA(main, text.c_str());
  SharedHandle<QORHANDLE> record;
  QORHandleOfObject(handle, &record);
  QORHandleTableAddRef(1, nullptr, record);
  {
    std::lock_guard<std::mutex> g(g_ownLock);
    // Remembered so that QORHSReleaseInstanceId can destroy the handle without getting it from the
    // script.
    g_own = record;
  }
  JSARRAY list;
  QORArgListAddInt(&list, 0, QORARG_END);
  QORArgListAddDispatch(&list, handle, QORARG_END);
  handle->Release();
  if (result != nullptr) QORArgListToVariant(result, &list);
  LogPrint("QORHSCreateId: [OK] - QORHSID: \"%s\"", text.c_str());
}

LONG CloseID(const DISPPARAMS* params) {
  SharedHandle<QORHANDLE> handle;
  InstanceEntry entry;
  if (!EntryOf(QORHSArg(params, 0), &handle, &entry)) {
    LogPrint("QORHSCloseId: [INVALID]");
    return kGeneralFailure;
  }
  // Destroying may erase the map entry, so the code below relies on the copy EntryOf made.
  if (QORHandleDestroy(TRUE, handle) == 0) return kGeneralFailure;
  LogPrint("QORHSCloseId: [CLOSED] - QORHSID: \"%s\"", entry.text.c_str());
  // Only the own instance's handle gives the id up; a handle of another
  // instance closes just itself.
  if (entry.own) {
    std::shared_ptr<Server> server;
    {
      std::lock_guard<std::mutex> g(g_idLock);
      server = std::move(g_server);
      if (g_mutex != nullptr) {
        CloseHandle(g_mutex);
        g_mutex = nullptr;
      }
    }
    StopServer(server);
    if (HWND main = QORGetMainWindow()) SetWindowTextA(main, kMainWindowTitle);
    std::lock_guard<std::mutex> g(g_ownLock);
    g_own.Release();
  }
  return kNoError;
}

void GetID(CQORDispatchEx* object, const DISPPARAMS* params, VARIANT* result) {
  const std::string text = InstanceText(TextArg(params, 0).c_str());
  if (const VARIANT* n = QORHSArg(params, 1)) (void)VariantToInt(*n);
  // The title constant serves as the window class here, and the instance text is the title
  // searched for. Without such a window the instance can still be found by its pipe, and the
  // entry's null target then sends commands that way.
  HWND found = FindWindowA(kMainWindowTitle, text.c_str());
  if (found == nullptr && !WaitNamedPipeA(PipePath(text).c_str(), 0)) {
    LogPrint("QORHSGetId: [FAILED] - QORHSID: \"%s\"", text.c_str());
    ReturnFailure(result, kGeneralFailure);
    return;
  }
  LogPrint("QORHSGetId: [FOUND] - QORHSID: \"%s\"", text.c_str());
  InstanceEntry entry{object->owner(), found, text, false};
  DWORD identity = 0;
  CQORDispatchEx* handle = NewInstanceHandle(entry, &identity);
  if (handle == nullptr) {
    ReturnFailure(result, kGeneralFailure);
    return;
  }
  std::vector<BYTE> record(kIdentitySize, 0);
  DWORD code = 0, state = 0;
  // Command -1 asks for the identity record. The handle is returned even without an answer: the
  // script then gets [0, handle], while a good answer adds the ten identity values for twelve
  // items in all.
  const bool answered = Send(entry, -1, &record, kGetInfoTimeoutMs, 1, &code, &state);
  JSARRAY list;
  QORArgListAddInt(&list, 0, QORARG_END);
  QORArgListAddDispatch(&list, handle, QORARG_END);
  handle->Release();
  if (answered) {
    LogPrint("QORHSGetId: [GOT INFO] - QORHSID: \"%s\", Result: %08X", text.c_str(), static_cast<unsigned>(code));
    if (code == 0) {
      QORHSIdentityToList(record.data(), record.size(), &list);
    }
  }
  if (result != nullptr) QORArgListToVariant(result, &list);
}

void SendMessageMember(const DISPPARAMS* params, VARIANT* result) {
  SharedHandle<QORHANDLE> handle;
  InstanceEntry entry;
  if (!EntryOf(QORHSArg(params, 0), &handle, &entry)) {
    LogPrint("QORHSSendMessage: [INVALID] Command Handle");
    ReturnFailure(result, kGeneralFailure);
    return;
  }
  const VARIANT* c = QORHSArg(params, 1);
  const LONG command = c != nullptr ? VariantToInt(*c) : 0;
  // Negative numbers are kept from scripts because -1 is the internal identity request.
  if (command < 0) {
    LogPrint("QORHSSendMessage: [INVALID] Command Id");
    ReturnFailure(result, kGeneralFailure);
    return;
  }
  const std::string message = TextArg(params, 2);
  const VARIANT* t = QORHSArg(params, 3);
  const VARIANT* m = QORHSArg(params, 4);
  const LONG timeout = t != nullptr ? VariantToInt(*t) : 0;
  const DWORD method = m != nullptr ? static_cast<DWORD>(VariantToInt(*m)) : 0;
  // The buffer holds the text and its terminator; a longer text is refused.
  if (message.size() >= 65536) {
    LogPrint("QORHSSendMessage: [FAILED] - QORHSID: \"%s\", Id: %08X, Msg: (%u bytes, too long)", entry.text.c_str(),
             static_cast<unsigned>(command), static_cast<unsigned>(message.size()));
    ReturnFailure(result, kGeneralFailure);
    return;
  }
  // The full buffer is sent however short the message is, because the receiver writes its answer
  // into a buffer of the same size. The zero fill also terminates the text.
  std::vector<BYTE> buffer(65536, 0);
  std::memcpy(buffer.data(), message.data(), message.size());
  DWORD code = 0, state = 0;
  // A negative time-out turns into a very large unsigned one: -1 becomes 0xFFFFFFFF, which
  // WaitForSingleObject takes as no limit.
  const bool answered = Send(entry, command, &buffer, static_cast<DWORD>(timeout), method, &code, &state);
  if (!answered || state != kStateDone) {
    LogPrint("QORHSSendMessage: [FAILED] - QORHSID: \"%s\", Id: %08X, Msg: \"%s\", Timeout: %d, Method: %08X",
             entry.text.c_str(), static_cast<unsigned>(command), message.c_str(), static_cast<int>(timeout),
             static_cast<unsigned>(method));
    ReturnFailure(result, kGeneralFailure);
    return;
  }
  JSARRAY list;
  QORArgListAddInt(&list, 0, QORARG_END);
  const std::string answer(reinterpret_cast<const char*>(buffer.data()), strnlen(reinterpret_cast<const char*>(buffer.data()), buffer.size()));
  if (!answer.empty()) {
    QORArgListAddString(&list, answer.c_str());
    LogPrint("QORHSSendMessage: [OK] - QORHSID: \"%s\", Id: %08X, Msg: \"%s\", Timeout: %d, Method: %08X - Result: \"%s\"",
             entry.text.c_str(), static_cast<unsigned>(command), message.c_str(), static_cast<int>(timeout),
             static_cast<unsigned>(method), answer.c_str());
  } else {
    // Passed as a double because the code is unsigned and may exceed a signed 32-bit number. A
    // handler's -1 thus reaches the script as 4294967295.
    QORArgListAddDouble(&list, QORARG_END, static_cast<double>(code));
    LogPrint("QORHSSendMessage: [OK] - QORHSID: \"%s\", Id: %08X, Msg: \"%s\", Timeout: %d, Method: %08X - Result: %08X",
             entry.text.c_str(), static_cast<unsigned>(command), message.c_str(), static_cast<int>(timeout),
             static_cast<unsigned>(method), static_cast<unsigned>(code));
  }
  if (result != nullptr) QORArgListToVariant(result, &list);
}

}  // namespace

void QORHSRegisterInstanceMembers(CQORDispatchEx* object) {
  CQORDispatchEx::RegisterMember(u"QORHSCreateID", object, DISPID_QORHS_CREATEID, QORMEMBER_METHOD);
  CQORDispatchEx::RegisterMember(u"QORHSCloseID", object, DISPID_QORHS_CLOSEID, QORMEMBER_METHOD);
  CQORDispatchEx::RegisterMember(u"QORHSGetID", object, DISPID_QORHS_GETID, QORMEMBER_METHOD);
  CQORDispatchEx::RegisterMember(u"QORHSSendMessage", object, DISPID_QORHS_SENDMESSAGE, QORMEMBER_METHOD);
}

HRESULT QORHSInvokeInstanceMembers(CQORDispatchEx* object, DISPID id, WORD flags, DISPPARAMS* params,
                                   VARIANT* result) {
  UINT count = 0;
  switch (id) {
    case DISPID_QORHS_CREATEID:
    case DISPID_QORHS_CLOSEID:
      count = 1;
      break;
    case DISPID_QORHS_GETID:
      count = 2;
      break;
    case DISPID_QORHS_SENDMESSAGE:
      count = 5;
      break;
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
  // Minimum and maximum are the same, so each member takes exactly its count and the functions
  // below can index their arguments by fixed positions.
  const HRESULT hr = QORHSCheckCall(flags, params, count, count);
  if (hr != S_OK) return hr;
  switch (id) {
    case DISPID_QORHS_CREATEID:
      CreateID(object, params, result);
      break;
    case DISPID_QORHS_CLOSEID:
      QORHSReturnInt(result, CloseID(params));
      break;
    case DISPID_QORHS_GETID:
      GetID(object, params, result);
      break;
    // Only the send member is left, since the first switch has already turned unknown ids away.
    default:
      SendMessageMember(params, result);
      break;
  }
  return S_OK;
}

// Called with the messages of the main window; FALSE leaves a message to the window's other
// handling. The LPARAM is a pointer to the sender's Command, and the outcome is written there
// rather than in the message result.
BOOL QORHSInstanceCommandHook(UINT msg, LPARAM lParam, LRESULT* result) {
  if (msg != CommandMessage()) return FALSE;
  RunCommand(reinterpret_cast<Command*>(lParam));
  *result = 0;
  return TRUE;
}

BOOL QORHSInstanceIdHeld() {
  std::lock_guard<std::mutex> g(g_idLock);
  return g_mutex != nullptr ? TRUE : FALSE;
}

void QORHSReleaseInstanceId() {
  std::shared_ptr<Server> server;
  {
    std::lock_guard<std::mutex> g(g_idLock);
    server = std::move(g_server);
    if (g_mutex != nullptr) {
      CloseMutex(g_mutex);
      g_mutex = nullptr;
    }
  }
  // Run without g_idLock, since waiting for the serving thread dispatches messages.
  StopServer(server);
  SharedHandle<QORHANDLE> own;
  {
    std::lock_guard<std::mutex> g(g_ownLock);
    own = g_own;
    g_own.Release();
  }
  // The record is destroyed outside both locks because DestroyInstance takes g_idLock. The mutex
  // is already null by then, so it is not closed a second time.
  if (own.HasObject()) QORHandleDestroy(TRUE, own);
}

BOOL QORHSIdentityToList(const BYTE* r, size_t size, JSARRAY* list) {
  // The offsets below are fixed, so a shorter record is refused before anything is read or added
  // to the list.
  if (r == nullptr || size < kIdentitySize) return FALSE;
  QORArgListAddUInt(list, GetWord(r, kAppId), QORARG_END);
  QORArgListAddString(list, GetText(r, kName).c_str());
  QORArgListAddString(list, GetText(r, kVersion).c_str());
  QORArgListAddString(list, GetText(r, kVersionName).c_str());
  QORArgListAddUInt(list, GetWord(r, kPublisherId), QORARG_END);
  QORArgListAddUInt(list, GetWord(r, kRunMode), QORARG_END);
  QORArgListAddUInt(list, GetWord(r, kSettingsWord), QORARG_END);
  QORArgListAddString(list, GetText(r, kContainerVersion).c_str());
  QORArgListAddString(list, GetText(r, kExecutable).c_str());
  QORArgListAddString(list, GetText(r, kProductVersion).c_str());
  return TRUE;
}
