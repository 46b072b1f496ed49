// The page's serving and watching classes (see server_objects.h).
#include "script/server_objects.h"

#include "core/log.h"
#include "core/msgloop.h"
#include "core/textenc.h"
#include "core/variant.h"
#include "script/qorhs.h"
#include "script/qorhs_globals.h"
#include "script/return_data.h"
#include "services/netmonitor.h"

#include <plat/heap.h>
#include <plat/thread.h>
#include <plat/user.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace server_objects {

// Implements four script classes: an HTTP server, a WebSocket server, a network monitor and a host
// monitor. Each has one Invoke routine that serves the constructing and destroying callbacks,
// `new`, and method calls; the native state hangs on the object as instance data. Service threads
// reach script through a handler, events or link object, which counts or holds a reference so that
// the object stays alive while they fire into it. Most events are dropped when the owner window no
// longer belongs to a live container. Class settings are shared under a mutex and copied out when
// a service is made.
constexpr DWORD kObjectFlags = QORDISPEX_RESULTS | QORDISPEX_NAMES;
constexpr int kHTTPDefaultPort = 7080;
constexpr int kWebSocketDefaultPort = 7070;
constexpr LONG kOk = 0;
constexpr LONG kFailed = 2;
// Notifications are delivered without waiting for the handler's value.
constexpr DWORD kNotify = 1;
// Longest wait for a page's thread to finish the script that made a server.
constexpr UINT kSettleMs = 5000;
// The delivery reads a script array that the handler answers into its
// elements on the page's thread (script objects stay on their thread).
constexpr DWORD kFireArrayResult = 0x200;

// Guards the object behind Settings(). Service code works on copies, so the lock is not held while
// a server starts.
std::mutex g_settingsMu;
// The caller must hold g_settingsMu for as long as it uses the reference.
QORServerClassSettings& Settings() {
  static QORServerClassSettings settings;
  return settings;
}

bool ShuttingDown() { return QORGetProcessState() != 0; }

// Checks that the window still belongs to a script container. The optional id is that container's
// and serves as the key for its event queue; it is left untouched when the answer is false.
bool ContainerLive(HWND owner, DWORD* id = nullptr) {
  ScriptContainerInfo info;
  if (!QORContainerOfWindow(owner, &info)) return false;
  if (id != nullptr) *id = info.id;
  return true;
}

// A missing argument and a failed conversion both give an empty text. The converted buffer lies on
// the process heap, so it is copied and freed here.
std::string ArgText(const DISPPARAMS* params, UINT i) {
  const VARIANT* v = QORHSArg(params, i);
  char* text = v != nullptr ? VariantToAnsi(*v, 0) : nullptr;
  std::string s = text != nullptr ? text : "";
  if (text != nullptr) HeapFree(GetProcessHeap(), 0, text);
  return s;
}

std::string VariantText(const VARIANT& v) {
  char* text = VariantToAnsi(v, 0);
  std::string s = text != nullptr ? text : "";
  if (text != nullptr) HeapFree(GetProcessHeap(), 0, text);
  return s;
}

std::u16string Wide(const std::string& text) {
  WCHAR* w = AnsiToWide(text.c_str(), 0);
  std::u16string out = w != nullptr ? w : u"";
  if (w != nullptr) HeapFree(GetProcessHeap(), 0, w);
  return out;
}

// Last step of the four constructors: passes the new object's one reference to the script's
// result. When the caller wants no result, that reference is dropped instead, since nobody else
// would release it.
void Hand(CQORDispatchEx* made, VARIANT* result) {
  CQORDispatchEx::SetResultState(made, 2, 0, static_cast<DWORD>(-1), QORRESULT_EQUAL);
  if (result != nullptr) {
    result->vt = VT_DISPATCH;
    result->pdispVal = static_cast<IDispatchEx*>(made);
  } else {
    made->Release();
  }
}

// OLE on a service thread for as long as it calls into script.
struct OleScope {
  // On a thread that already has OLE, OleInitialize answers S_FALSE, which counts as success and
  // also needs its OleUninitialize. After a failure there must be none, hence the flag.
  OleScope() : ok(SUCCEEDED(OleInitialize(nullptr))) {}
  ~OleScope() {
    if (ok) OleUninitialize();
  }
  OleScope(const OleScope&) = delete;
  OleScope& operator=(const OleScope&) = delete;
  bool ok;
};

// The elements of a handler's array, delivered as a vector of VARIANTs
// (anything else gives none).
std::vector<VARIANT> ArrayElements(VARIANT* value) {
  std::vector<VARIANT> out;
  VARIANT array;
  VariantInit(&array);
  // Works on a private copy, so the caller still owns and clears value. The elements returned are
  // copies too, and the caller must clear each of them.
  if (value->vt == (VT_ARRAY | VT_VARIANT)) VariantCopy(&array, value);
  if (array.vt == (VT_ARRAY | VT_VARIANT) && array.parray != nullptr) {
    // These bounds describe an empty range, so if reading the real ones fails the loop does not
    // run.
    LONG lo = 0, hi = -1;
    SafeArrayGetLBound(array.parray, 1, &lo);
    SafeArrayGetUBound(array.parray, 1, &hi);
    for (LONG i = lo; i <= hi; ++i) {
      VARIANT item;
      VariantInit(&item);
      // An element that cannot be read stays in the vector as an empty VARIANT, because callers go
      // by position.
      if (FAILED(SafeArrayGetElement(array.parray, &i, &item))) VariantInit(&item);
      out.push_back(item);
    }
  }
  VariantClear(&array);
  return out;
}

// ---- QORHTTPServer ----

std::mutex g_queuesMu;
// The event queue of each container, shared by its servers.
std::map<DWORD, std::weak_ptr<HTTPEventQueue>>& Queues() {
  // Call only with g_queuesMu held. The entries are weak: the map alone does not keep a queue
  // alive.
  static std::map<DWORD, std::weak_ptr<HTTPEventQueue>> queues;
  return queues;
}

// Finds or makes the container's queue. The strong pointer q is held through the clean-up below,
// so the entry just used cannot be expired and erased with the others.
std::shared_ptr<HTTPEventQueue> QueueOf(DWORD container) {
  std::lock_guard<std::mutex> g(g_queuesMu);
  auto& slot = Queues()[container];
  std::shared_ptr<HTTPEventQueue> q = slot.lock();
  if (!q) {
    q = std::make_shared<HTTPEventQueue>();
    slot = q;
  }
  // Drops the entries of queues that have ended, which keeps the map from growing with each
  // container that ever had one.
  for (auto it = Queues().begin(); it != Queues().end();) {
    it = it->second.expired() ? Queues().erase(it) : std::next(it);
  }
  return q;
}

// Turns the server's calls into events on the object. The object is kept
// alive (one reference) while it listens and while a handler call runs.
class HTTPHandler final : public HTTPServerHandler {
 public:
  explicit HTTPHandler(CQORDispatchEx* object) : object_(object) {}

  HTTPServerAnswer OnRequest(const HTTPServerRequest& request) override { return Fire(u"OnRequest", request); }
  HTTPServerAnswer OnEventListener(const HTTPServerRequest& request) override {
    return Fire(u"OnEventListener", request);
  }
  void OnClose(SOCKET id) override {
    CQORDispatchEx* object = Enter();
    // No reference was taken in this case, so Leave must not be called.
    if (object == nullptr) return;
    OleScope ole;
    CQORDispatchEx* r = QORCreateReturnObject(object->owner(), 1, 1, 0, QORRESULT_NONZERO);
    if (r != nullptr) {
      QORReturnAddUInt(r, u"Id", static_cast<ULONG>(id));
      VARIANT arg;
      arg.vt = VT_DISPATCH;
      arg.pdispVal = static_cast<IDispatchEx*>(r);
      VARIANT ignored;
      VariantInit(&ignored);
      // Fired without kNotify. The object stays held by Enter until this returns, and whatever the
      // handler answers is discarded.
      CQORDispatchEx::FireEvent(u"OnClose", object, &arg, &ignored, 0);
      VariantClear(&ignored);
    }
    Leave();
  }

  // StartListener took the listening reference.
  void Listening() {
    std::lock_guard<std::mutex> g(mu_);
    // A second start while listening changes nothing, so each start is matched by one Stopped. The
    // count goes up by one for listening; AddRef is needed only when it was 0. Example: start (1,
    // AddRef), a request enters (2), stop (1), the request leaves (0, Release).
    if (listening_ || object_ == nullptr) return;
    listening_ = true;
    if (active_++ == 0) object_->AddRef();
  }
  // StopListener gives it back (the object may end once no call runs).
  void Stopped() {
    CQORDispatchEx* release = nullptr;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!listening_) return;
      listening_ = false;
      if (--active_ == 0) release = object_;
    }
    // Released after the lock is dropped: this may be the last reference, and the object's
    // destruction calls Detach, which takes the same mutex.
    if (release != nullptr) release->Release();
  }
  // The object is being destroyed: no more calls reach it.
  void Detach() {
    // From here on Enter answers null, and a Leave that brings the count to 0 finds nothing to
    // release.
    std::lock_guard<std::mutex> g(mu_);
    object_ = nullptr;
  }

 private:
  // The object with a reference, or null when it cannot be reached: a call
  // that arrives while nothing holds the object (not listening, no other
  // call running) is not answered by script.
  CQORDispatchEx* Enter() {
    std::lock_guard<std::mutex> g(mu_);
    // With a count of 0 no reference is held, so the object may already be on its way out. Taking
    // a new reference at that point could revive an object that is being destroyed, so the call is
    // refused.
    if (object_ == nullptr || active_ == 0) return nullptr;
    ++active_;
    return object_;
  }
  void Leave() {
    CQORDispatchEx* release = nullptr;
    {
      std::lock_guard<std::mutex> g(mu_);
      // The pointer is fetched under the lock but released outside it, for the same reason as in
      // Stopped.
      if (--active_ == 0) release = object_;
    }
    if (release != nullptr) release->Release();
  }

  // Builds a result object from the request, fires the event and reads the handler's array as
  // code, body and headers. An answer of [200, "hi"] sets code 200 and body "hi" and leaves the
  // headers as they were. When the object or container is gone, the default answer is returned.
  HTTPServerAnswer Fire(const WCHAR* event, const HTTPServerRequest& request) {
    HTTPServerAnswer answer;
    CQORDispatchEx* object = Enter();
    if (object == nullptr) return answer;
    if (ContainerLive(object->owner())) {
      OleScope ole;
      CQORDispatchEx* r = QORCreateReturnObject(object->owner(), 1, 1, 0, QORRESULT_NONZERO);
      if (r != nullptr) {
        QORReturnAddUInt(r, u"Id", static_cast<ULONG>(request.id));
        QORReturnAddString(r, u"RequestLine", request.requestLine.c_str());
        QORReturnAddString(r, u"Content", request.content.c_str());
        for (const auto& [name, value] : request.headers) {
          QORReturnAddString(r, Wide(name).c_str(), value.c_str());
        }
        // Added after the headers: a later value replaces an earlier one of the same name, so this
        // one wins over a header called FromIP.
        QORReturnAddString(r, u"FromIP", request.fromIP.c_str());
        VARIANT arg;
        arg.vt = VT_DISPATCH;
        arg.pdispVal = static_cast<IDispatchEx*>(r);
        VARIANT value;
        VariantInit(&value);
        CQORDispatchEx::FireEvent(event, object, &arg, &value, kFireArrayResult);
        std::vector<VARIANT> items = ArrayElements(&value);
        // The answer becomes valid only if the first element is a number. An array that starts
        // with text, an empty array or a plain value counts as no answer from script.
        if (!items.empty() && IsNumericVariantType(items[0].vt)) {
          answer.valid = true;
          answer.code = VariantToInt(items[0]);
          if (items.size() > 1) answer.body = VariantText(items[1]);
          if (items.size() > 2) answer.headers = VariantText(items[2]);
        }
        for (VARIANT& v : items) VariantClear(&v);
        VariantClear(&value);
      }
    }
    Leave();
    return answer;
  }

  std::mutex mu_;
  CQORDispatchEx* object_;
  bool listening_ = false;
  unsigned active_ = 0;  // the listening reference and the running calls: one object reference while above 0
};

// Members are destroyed in reverse order, so server goes before handler. That order matters
// because the server was created with a raw pointer to the handler.
struct HTTPServerData {
  int port = kHTTPDefaultPort;
  std::unique_ptr<HTTPHandler> handler;
  std::shared_ptr<HTTPServer> server;
};

HTTPServerData* HTTPData(CQORDispatchEx* object) { return static_cast<HTTPServerData*>(object->instanceData()); }

// Runs on the class object; made is the new instance. New triggers the constructing callback in
// HTTPInvoke, which attaches the instance data, so missing data counts as a failed construction.
// Script then gets null instead of an exception.
HRESULT HTTPConstruct(CQORDispatchEx* object, DISPPARAMS* params, VARIANT* result) {
  if (ShuttingDown()) return DISP_E_UNKNOWNINTERFACE;
  if (QORHSArgCount(params) > 1) return DISP_E_BADPARAMCOUNT;
  CQORDispatchEx* made = CQORDispatchEx::New(object->name(), object->owner(), QORHTTPServer::LookupName,
                                             QORHTTPServer::Invoke, kObjectFlags);
  if (made == nullptr || HTTPData(made) == nullptr) {
    if (made != nullptr) made->Release();
    if (result != nullptr) result->vt = VT_NULL;
    return S_OK;
  }
  const VARIANT* port = QORHSArg(params, 0);
  // The port is only stored; nothing listens until StartListener. Without an argument it stays at
  // 7080.
  if (port != nullptr) HTTPData(made)->port = VariantToInt(*port);
  CQORDispatchEx::RegisterMember(u"StartListener", made, DISPID_QORHTTPSERVER_STARTLISTENER, QORMEMBER_METHOD);
  CQORDispatchEx::RegisterMember(u"StopListener", made, DISPID_QORHTTPSERVER_STOPLISTENER, QORMEMBER_METHOD);
  CQORDispatchEx::RegisterMember(u"PushEvent", made, DISPID_QORHTTPSERVER_PUSHEVENT, QORMEMBER_METHOD);
  Hand(made, result);
  return S_OK;
}

LONG HTTPStart(CQORDispatchEx* object, HTTPServerData* d) {
  DWORD container = 0;
  if (!ContainerLive(object->owner(), &container)) return kFailed;
  // The server is created on the first start and kept for later ones. Class settings changed after
  // that do not reach it.
  if (!d->server) {
    HTTPServerSettings settings = QORGetServerClassSettings().http;
    settings.port = d->port;
    d->server = HTTPServer::Create(d->handler.get(), QueueOf(container), settings);
  }
  if (!d->server || d->server->StartListener() != 0) return kFailed;
  d->handler->Listening();
  return kOk;
}

LONG HTTPStop(CQORDispatchEx* object, HTTPServerData* d) {
  if (!ContainerLive(object->owner())) return kFailed;
  if (d->server) d->server->StopListener();
  d->handler->Stopped();
  return kOk;
}

// The event goes to the queue of the whole container, not to this object alone, so it does not
// depend on this object having been started.
LONG HTTPPush(CQORDispatchEx* object, DISPPARAMS* params) {
  DWORD container = 0;
  if (!ContainerLive(object->owner(), &container)) return kFailed;
  QueueOf(container)->Push(ArgText(params, 0), ArgText(params, 1));
  return kOk;
}

void HTTPDestroy(CQORDispatchEx* object) {
  HTTPServerData* d = HTTPData(object);
  if (d == nullptr) return;
  // Unhooked first, so a call that still comes in finds no data and answers DISP_E_MEMBERNOTFOUND.
  object->setInstanceData(nullptr);
  d->handler->Detach();
  // Ends the events waits and waits for the request threads: none of them
  // holds the object now, so none waits for this thread.
  if (d->server) d->server->Shutdown();
  delete d;
}

// ---- QORWebSocketServer ----

// The object's events: fired while the object reference is held (from
// construction until Stop or the end of the server thread).
class WsEvents final : public WsHostEvents {
 public:
  // The reference lasts exactly as long as this events object. The script object holds the host
  // and the host's events hold the script object; that circle is broken when the events are let
  // go, not by script dropping its variable.
  explicit WsEvents(CQORDispatchEx* object) : object_(object) { object_->AddRef(); }
  ~WsEvents() override { object_->Release(); }

  void OnServerStartup() override {
    AfterConstructingScript();
    Notify(u"OnServerStartup", nullptr);
  }
  void OnError() override {
    AfterConstructingScript();
    Notify(u"OnError", nullptr);
  }
  void OnServerShutdown() override { Notify(u"OnServerShutdown", nullptr); }
  void OnConnect(int client) override { Notify(u"OnConnect", &client); }
  void OnDisconnect(int client) override { Notify(u"OnDisconnect", &client); }
  // Passes the client number and the text, then waits for the handler's value. Only a string
  // counts as an answer; a number, null or nothing gives nullopt. The container is checked first,
  // so no script runs for a page that has gone.
  std::optional<std::string> OnMessage(int client, const std::string& message) override {
    if (!ContainerLive(object_->owner())) return std::nullopt;
    OleScope ole;
    JSARRAY args;
    QORArgListAddInt(&args, client, QORARG_END);
    QORArgListAddString(&args, message.c_str());
    VARIANT value;
    VariantInit(&value);
    CQORDispatchEx::FireEventArgs(0, object_, u"OnMessage", &args, &value);
    std::optional<std::string> answer;
    if (value.vt == VT_BSTR) answer = VariantText(value);
    VariantClear(&value);
    return answer;
  }

 private:
  // The start-up outcome comes at once, while the script that constructed
  // the object may still be setting its handlers: wait (bounded) until the
  // page's thread has returned to its message loop, so that they are there.
  void AfterConstructingScript() {
    const HWND owner = object_->owner();
    DWORD_PTR ignored = 0;
    // The wait makes sense only from another thread; on the page's own thread the message would be
    // handled at once and prove nothing. WM_NULL does nothing itself: it is answered when the
    // owner's thread next processes messages.
    if (owner != nullptr && GetWindowThreadProcessId(owner, nullptr) != GetCurrentThreadId()) {
      SendMessageTimeoutA(owner, WM_NULL, 0, 0, SMTO_NORMAL, kSettleMs, &ignored);
    }
  }

  // A null client gives an event without arguments, as for start-up, error and shutdown.
  void Notify(const WCHAR* event, const int* client) {
    if (!ContainerLive(object_->owner())) return;
    OleScope ole;
    JSARRAY args;
    if (client != nullptr) QORArgListAddInt(&args, *client, QORARG_END);
    CQORDispatchEx::FireEventArgs(kNotify, object_, event, &args, nullptr);
  }

  CQORDispatchEx* object_;
};

struct WsServerData {
  std::shared_ptr<WsServerHost> host;
};

WsServerData* WsData(CQORDispatchEx* object) { return static_cast<WsServerData*>(object->instanceData()); }

// Unlike the HTTP class, this one starts its server during construction. The members are
// registered before the start, so they are in place when the first event reaches script.
HRESULT WsConstruct(CQORDispatchEx* object, DISPPARAMS* params, VARIANT* result) {
  if (ShuttingDown()) return DISP_E_UNKNOWNINTERFACE;
  if (QORHSArgCount(params) > 1) return DISP_E_BADPARAMCOUNT;
  CQORDispatchEx* made = CQORDispatchEx::New(object->name(), object->owner(), QORWebSocketServer::LookupName,
                                             QORWebSocketServer::Invoke, kObjectFlags);
  if (made == nullptr || WsData(made) == nullptr) {
    if (made != nullptr) made->Release();
    if (result != nullptr) result->vt = VT_NULL;
    return S_OK;
  }
  WsServerSettings settings = QORGetServerClassSettings().webSocket;
  const VARIANT* port = QORHSArg(params, 0);
  // The port always comes from the argument or the default of 7070, so a port in the class
  // settings has no effect here.
  settings.port = port != nullptr ? VariantToInt(*port) : kWebSocketDefaultPort;
  CQORDispatchEx::RegisterMember(u"Stop", made, DISPID_QORWEBSOCKETSERVER_STOP, QORMEMBER_METHOD);
  CQORDispatchEx::RegisterMember(u"Broadcast", made, DISPID_QORWEBSOCKETSERVER_BROADCAST, QORMEMBER_METHOD);
  CQORDispatchEx::RegisterMember(u"Send", made, DISPID_QORWEBSOCKETSERVER_SEND, QORMEMBER_METHOD);
  // The server thread holds the object through its events until Stop or
  // its end; the host lives until that thread is done with it.
  WsData(made)->host = WsServerHost::Start(std::make_shared<WsEvents>(made), settings);
  Hand(made, result);
  return S_OK;
}

// ---- monitors ----

// Events of a monitor thread: the object is held from Start until the
// thread's OnFinalize has been fired.
class MonitorLink {
 public:
  explicit MonitorLink(CQORDispatchEx* object) : object_(object) {}

  // At most one reference is taken, however often this is called.
  void Hold() {
    std::lock_guard<std::mutex> g(mu_);
    if (object_ != nullptr && !held_) {
      object_->AddRef();
      held_ = true;
    }
  }
  void Unhold() {
    CQORDispatchEx* release = nullptr;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (held_) release = object_;
      held_ = false;
    }
    // Outside the lock, because dropping the last reference destroys the object and leads to
    // Detach, which locks mu_ again. The link itself survives that, as the events object shares
    // its ownership.
    if (release != nullptr) release->Release();
  }
  void Detach() {
    std::lock_guard<std::mutex> g(mu_);
    object_ = nullptr;
  }
  // The object is used after the lock is dropped. That works because the held reference is given
  // back only in OnFinalize, after its own event has been fired. Before Start and after OnFinalize
  // nothing is held and events are dropped.
  void Fire(const WCHAR* event, JSARRAY* args) {
    CQORDispatchEx* object = nullptr;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!held_ || object_ == nullptr) return;
      object = object_;
    }
    if (!ContainerLive(object->owner())) return;
    OleScope ole;
    if (args != nullptr) {
      CQORDispatchEx::FireEventArgs(kNotify, object, event, args, nullptr);
    } else {
      CQORDispatchEx::FireEvent(event, object, nullptr, nullptr, kNotify);
    }
  }

 private:
  std::mutex mu_;
  CQORDispatchEx* object_;
  bool held_ = false;
};

class HostEvents final : public HostMonitorEvents {
 public:
  explicit HostEvents(std::shared_ptr<MonitorLink> link) : link_(std::move(link)) {}
  void OnInitialize() override { link_->Fire(u"OnInitialize", nullptr); }
  void OnConnectionAvaliable() override { link_->Fire(u"OnConnectionAvaliable", nullptr); }
  void OnConnectionUnavaliable() override { link_->Fire(u"OnConnectionUnavaliable", nullptr); }
  void OnConnectionQualityReport(int averageMs, int level) override {
    JSARRAY args;
    QORArgListAddInt(&args, averageMs, QORARG_END);
    QORArgListAddInt(&args, level, QORARG_END);
    link_->Fire(u"OnConnectionQualityReport", &args);
  }
  void OnFinalize() override {
    link_->Fire(u"OnFinalize", nullptr);
    // Must follow the Fire above: once the reference is given back, Fire delivers nothing.
    link_->Unhold();
  }

 private:
  std::shared_ptr<MonitorLink> link_;
};

class NetworkEvents final : public NetworkMonitorEvents {
 public:
  explicit NetworkEvents(std::shared_ptr<MonitorLink> link) : link_(std::move(link)) {}
  void OnInitialize() override { link_->Fire(u"OnInitialize", nullptr); }
  // Script receives the current address first and then one argument per list entry, so two entries
  // give three arguments.
  void OnChange(const std::string& current, const std::vector<std::string>& addresses) override {
    JSARRAY args;
    QORArgListAddString(&args, current.c_str());
    for (const std::string& a : addresses) QORArgListAddString(&args, a.c_str());
    link_->Fire(u"OnChange", &args);
  }
  void OnError(DWORD code) override {
    JSARRAY args;
    QORArgListAddUInt(&args, code, QORARG_END);
    link_->Fire(u"OnError", &args);
  }
  void OnFinalize() override {
    link_->Fire(u"OnFinalize", nullptr);
    // As with the host monitor, the last event comes first and the reference goes after it.
    link_->Unhold();
  }

 private:
  std::shared_ptr<MonitorLink> link_;
};

// A constructed monitor has a link and exactly one of host and network. MonitorInvoke relies on
// this when it picks the one to call.
struct MonitorData {
  std::shared_ptr<MonitorLink> link;
  std::shared_ptr<HostMonitor> host;
  std::shared_ptr<NetworkMonitor> network;
  bool started = false;
};

MonitorData* Monitor(CQORDispatchEx* object) { return static_cast<MonitorData*>(object->instanceData()); }

// Ensure is offered on host monitors only, since the network monitor has nothing behind it.
void RegisterMonitorMembers(CQORDispatchEx* made, bool host) {
  CQORDispatchEx::RegisterMember(u"Start", made, DISPID_QORMONITOR_START, QORMEMBER_METHOD);
  if (host) CQORDispatchEx::RegisterMember(u"Ensure", made, DISPID_QORMONITOR_ENSURE, QORMEMBER_METHOD);
  CQORDispatchEx::RegisterMember(u"IsInternetAvailable", made, DISPID_QORMONITOR_ISINTERNETAVAILABLE,
                                 QORMEMBER_METHOD);
  CQORDispatchEx::RegisterMember(u"Finalize", made, DISPID_QORMONITOR_FINALIZE, QORMEMBER_METHOD);
}

HRESULT NetworkConstruct(CQORDispatchEx* object, DISPPARAMS* params, VARIANT* result) {
  if (ShuttingDown()) return DISP_E_UNKNOWNINTERFACE;
  if (QORHSArgCount(params) != 0) return DISP_E_BADPARAMCOUNT;
  CQORDispatchEx* made = CQORDispatchEx::New(object->name(), object->owner(), QORNetworkMonitor::LookupName,
                                             QORNetworkMonitor::Invoke, kObjectFlags);
  if (made == nullptr || Monitor(made) == nullptr) {
    if (made != nullptr) made->Release();
    if (result != nullptr) result->vt = VT_NULL;
    return S_OK;
  }
  MonitorData* d = Monitor(made);
  // The events object shares the link, not the script object, so constructing a monitor takes no
  // extra reference. One that is never started can therefore end as soon as script drops it.
  d->link = std::make_shared<MonitorLink>(made);
  d->network = NetworkMonitor::Create(std::make_shared<NetworkEvents>(d->link), QORGetServerClassSettings().dnsProbeDomain);
  RegisterMonitorMembers(made, false);
  Hand(made, result);
  return S_OK;
}

// Accepts no argument, a host alone, or the full set of seven. Example: ("h", 2000, 500, 5, 3, 80,
// "x") sets interval 2000, timeout 500, 5 samples, 3 retries, reference 80 and payload "x".
HRESULT HostConstruct(CQORDispatchEx* object, DISPPARAMS* params, VARIANT* result) {
  if (ShuttingDown()) return DISP_E_UNKNOWNINTERFACE;
  const UINT count = QORHSArgCount(params);
  if (count != 0 && count != 1 && count != 7) return DISP_E_BADPARAMCOUNT;
  CQORDispatchEx* made = CQORDispatchEx::New(object->name(), object->owner(), QORHostMonitor::LookupName,
                                             QORHostMonitor::Invoke, kObjectFlags);
  if (made == nullptr || Monitor(made) == nullptr) {
    if (made != nullptr) made->Release();
    if (result != nullptr) result->vt = VT_NULL;
    return S_OK;
  }
  HostMonitorSettings settings;
  if (count >= 1) {
    std::string host = ArgText(params, 0);
    // Names are cut to 63 characters. An empty name adds no host, so the settings keep the list
    // they started with.
    if (host.size() > 63) host.resize(63);
    if (!host.empty()) settings.hosts.push_back(host);
  }
  if (count == 7) {
    auto number = [&](UINT i, LONG fallback) {
      const VARIANT* v = QORHSArg(params, i);
      return v != nullptr ? VariantToInt(*v) : fallback;
    };
    settings.intervalMs = static_cast<DWORD>(number(1, 1000));
    settings.timeoutMs = static_cast<DWORD>(number(2, 1000));
    settings.samples = number(3, 10);
    settings.retries = number(4, 15);
    settings.referenceMs = number(5, 100);
    settings.payload = ArgText(params, 6);
    // Quality reports are switched on only by the seven-argument form.
    settings.qualityReports = true;
  }
  MonitorData* d = Monitor(made);
  d->link = std::make_shared<MonitorLink>(made);
  d->host = HostMonitor::Create(std::make_shared<HostEvents>(d->link), settings);
  RegisterMonitorMembers(made, true);
  Hand(made, result);
  return S_OK;
}

// The thread starts once; its reference on the object is taken before it
// can end and give it back. The result is 2 as for script.
LONG MonitorStart(MonitorData* d) {
  if (ShuttingDown() || d->started) return kFailed;
  // Never reset, so a monitor that has been finalized cannot be started again; script has to
  // construct a new one.
  d->started = true;
  d->link->Hold();
  if (d->host) {
    d->host->Start();
  } else {
    d->network->Start();
  }
  return kFailed;
}

void MonitorDestroy(CQORDispatchEx* object) {
  MonitorData* d = Monitor(object);
  if (d == nullptr) return;
  object->setInstanceData(nullptr);
  // Events that outlive this object still share the link, and from here on find no object in it.
  if (d->link) d->link->Detach();  // the class object has none
  delete d;
}


HRESULT HTTPInvoke(CQORDispatchEx* object, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result);
HRESULT WsInvoke(CQORDispatchEx* object, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result);
HRESULT MonitorInvoke(CQORDispatchEx* object, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result, bool host);

}  // namespace server_objects

// Affects services made afterwards: an HTTP server reads the settings at its first StartListener,
// a WebSocket server and a network monitor at construction.
void QORSetServerClassSettings(const QORServerClassSettings& settings) {
  namespace so = server_objects;
  std::lock_guard<std::mutex> g(so::g_settingsMu);
  so::Settings() = settings;
}

QORServerClassSettings QORGetServerClassSettings() {
  namespace so = server_objects;
  std::lock_guard<std::mutex> g(so::g_settingsMu);
  return so::Settings();
}

// Answers 0 for a null object, for another class, and for a server that does not exist yet, such
// as an HTTP object before its first StartListener.
int QORServerObjectPort(CQORDispatchEx* object) {
  namespace so = server_objects;
  if (object == nullptr) return 0;
  if (IsDispatchObjectNamed(object, u"QORHTTPServer")) {
    so::HTTPServerData* d = so::HTTPData(object);
    return d != nullptr && d->server ? d->server->Port() : 0;
  }
  if (IsDispatchObjectNamed(object, u"QORWebSocketServer")) {
    so::WsServerData* d = so::WsData(object);
    return d != nullptr && d->host ? d->host->Port() : 0;
  }
  return 0;
}

namespace QORHTTPServer {

HRESULT LookupName(CQORDispatchEx* object, const WCHAR* name, DWORD, DISPID* id) {
  return CQORDispatchEx::LookupMember(object, name, id);
}

HRESULT Invoke(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
               IServiceProvider*) {
  return server_objects::HTTPInvoke(object, id, flags, params, result);
}

}  // namespace QORHTTPServer

namespace server_objects {

// Callback states come first because the object is then only partly built or being taken down. New
// runs the constructing branch before HTTPConstruct sees the instance, so the handler exists by
// the time a method is called.
HRESULT HTTPInvoke(CQORDispatchEx* object, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result) {
  if (result != nullptr) VariantInit(result);
  if (object->inCallback() == QORDISPEX_CONSTRUCTING) {
    auto* d = new HTTPServerData;
    d->handler = std::make_unique<HTTPHandler>(object);
    object->setInstanceData(d);
    return S_OK;
  }
  if (object->inCallback() == QORDISPEX_DESTROYING) {
    HTTPDestroy(object);
    return S_OK;
  }
  if (object->inCallback() != 0) return S_OK;
  if (flags & DISPATCH_CONSTRUCT) return HTTPConstruct(object, params, result);
  HTTPServerData* d = HTTPData(object);
  // Without instance data there is nothing to act on, so methods answer as if they did not exist.
  if (d == nullptr) return DISP_E_MEMBERNOTFOUND;
  switch (id) {
    case DISPID_QORHTTPSERVER_STARTLISTENER:
    case DISPID_QORHTTPSERVER_STOPLISTENER: {
      const HRESULT hr = QORHSCheckCall(flags, params, 0, 0);
      if (hr != S_OK) return hr;
      QORHSReturnInt(result, id == DISPID_QORHTTPSERVER_STARTLISTENER ? HTTPStart(object, d) : HTTPStop(object, d));
      return S_OK;
    }
    case DISPID_QORHTTPSERVER_PUSHEVENT: {
      const HRESULT hr = QORHSCheckCall(flags, params, 2, 2);
      if (hr != S_OK) return hr;
      QORHSReturnInt(result, HTTPPush(object, params));
      return S_OK;
    }
    default: return DISP_E_MEMBERNOTFOUND;
  }
}

}  // namespace server_objects

namespace QORWebSocketServer {

HRESULT LookupName(CQORDispatchEx* object, const WCHAR* name, DWORD, DISPID* id) {
  return CQORDispatchEx::LookupMember(object, name, id);
}

HRESULT Invoke(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
               IServiceProvider*) {
  return server_objects::WsInvoke(object, id, flags, params, result);
}

}  // namespace QORWebSocketServer

namespace server_objects {

// Same order as HTTPInvoke: callbacks, then construction, then methods. The server's events hold a
// reference on the object, so destruction is not reached while they exist.
HRESULT WsInvoke(CQORDispatchEx* object, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result) {
  if (result != nullptr) VariantInit(result);
  if (object->inCallback() == QORDISPEX_CONSTRUCTING) {
    object->setInstanceData(new WsServerData);
    return S_OK;
  }
  if (object->inCallback() == QORDISPEX_DESTROYING) {
    delete WsData(object);
    object->setInstanceData(nullptr);
    return S_OK;
  }
  if (object->inCallback() != 0) return S_OK;
  if (flags & DISPATCH_CONSTRUCT) return WsConstruct(object, params, result);
  WsServerData* d = WsData(object);
  if (d == nullptr) return DISP_E_MEMBERNOTFOUND;
  // The switch fixes the exact argument count for each method, and an unknown id leaves here,
  // before the argument check.
  UINT count = 0;
  switch (id) {
    case DISPID_QORWEBSOCKETSERVER_STOP: count = 0; break;
    case DISPID_QORWEBSOCKETSERVER_BROADCAST: count = 1; break;
    case DISPID_QORWEBSOCKETSERVER_SEND: count = 2; break;
    default: return DISP_E_MEMBERNOTFOUND;
  }
  const HRESULT hr = QORHSCheckCall(flags, params, count, count);
  if (hr != S_OK) return hr;
  if (!ContainerLive(object->owner())) {
    QORHSReturnInt(result, kFailed);
    return S_OK;
  }
  LONG code = kOk;
  if (d->host) {
    if (id == DISPID_QORWEBSOCKETSERVER_STOP) {
      code = d->host->Stop();
    } else if (id == DISPID_QORWEBSOCKETSERVER_BROADCAST) {
      code = d->host->Broadcast(ArgText(params, 0));
    } else {
      const VARIANT* client = QORHSArg(params, 0);
      // An absent client argument is passed on as -1.
      code = d->host->Send(client != nullptr ? VariantToInt(*client) : -1, ArgText(params, 1));
    }
  }
  QORHSReturnInt(result, code);
  return S_OK;
}

// Shared by both monitor classes; host tells which one is calling and selects the constructor and
// the permitted methods.
HRESULT MonitorInvoke(CQORDispatchEx* object, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result,
                      bool host) {
  if (result != nullptr) VariantInit(result);
  if (object->inCallback() == QORDISPEX_CONSTRUCTING) {
    object->setInstanceData(new MonitorData);
    return S_OK;
  }
  if (object->inCallback() == QORDISPEX_DESTROYING) {
    MonitorDestroy(object);
    return S_OK;
  }
  if (object->inCallback() != 0) return S_OK;
  if (flags & DISPATCH_CONSTRUCT) {
    return host ? HostConstruct(object, params, result) : NetworkConstruct(object, params, result);
  }
  MonitorData* d = Monitor(object);
  // An object that did not go through one of the constructors has no link and no monitor, so its
  // methods are refused.
  if (d == nullptr || !d->link || (!d->host && !d->network)) return DISP_E_MEMBERNOTFOUND;
  if (id == DISPID_QORMONITOR_ENSURE && !host) return DISP_E_MEMBERNOTFOUND;
  if (id == DISPID_QORMONITOR_ISINTERNETAVAILABLE && host) return DISP_E_MEMBERNOTFOUND;
  // Relies on the four member ids being consecutive from Start to Finalize. Testing here makes an
  // unknown id a missing member, not a parameter error.
  if (id < DISPID_QORMONITOR_START || id > DISPID_QORMONITOR_FINALIZE) return DISP_E_MEMBERNOTFOUND;
  const HRESULT hr = QORHSCheckCall(flags, params, 0, 0);
  if (hr != S_OK) return hr;
  LONG code = kFailed;
  switch (id) {
    case DISPID_QORMONITOR_START: code = MonitorStart(d); break;
    // The host pointer can be used without a test, since Ensure was refused above for network
    // monitors. The same holds for network in the next case.
    case DISPID_QORMONITOR_ENSURE: code = ShuttingDown() ? kFailed : d->host->Ensure(); break;
    case DISPID_QORMONITOR_ISINTERNETAVAILABLE:
      code = ShuttingDown() ? kFailed : d->network->IsInternetAvailable();
      break;
    // Not tied to the shutdown check, unlike the other three methods, so a monitor can still be
    // ended while the process is closing.
    case DISPID_QORMONITOR_FINALIZE: code = d->host ? d->host->Finalize() : d->network->Finalize(); break;
    default: break;
  }
  QORHSReturnInt(result, code);
  return S_OK;
}

}  // namespace server_objects

namespace QORNetworkMonitor {

HRESULT LookupName(CQORDispatchEx* object, const WCHAR* name, DWORD, DISPID* id) {
  return CQORDispatchEx::LookupMember(object, name, id);
}

HRESULT Invoke(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
               IServiceProvider*) {
  return server_objects::MonitorInvoke(object, id, flags, params, result, false);
}

}  // namespace QORNetworkMonitor

namespace QORHostMonitor {

HRESULT LookupName(CQORDispatchEx* object, const WCHAR* name, DWORD, DISPID* id) {
  return CQORDispatchEx::LookupMember(object, name, id);
}

HRESULT Invoke(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
               IServiceProvider*) {
  return server_objects::MonitorInvoke(object, id, flags, params, result, true);
}

}  // namespace QORHostMonitor

// Attaches each class name to its callbacks. The two monitor classes need separate Invoke
// functions because these supply the flag that tells MonitorInvoke them apart.
void QORServerClassesInstall() {
  QORHSSetClassCallbacks(u"QORHTTPServer", QORHTTPServer::LookupName, QORHTTPServer::Invoke);
  QORHSSetClassCallbacks(u"QORWebSocketServer", QORWebSocketServer::LookupName, QORWebSocketServer::Invoke);
  QORHSSetClassCallbacks(u"QORNetworkMonitor", QORNetworkMonitor::LookupName, QORNetworkMonitor::Invoke);
  QORHSSetClassCallbacks(u"QORHostMonitor", QORHostMonitor::LookupName, QORHostMonitor::Invoke);
}
