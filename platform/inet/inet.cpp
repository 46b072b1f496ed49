// Internet client face over libcurl: session, connection and request handles
// in one id table; every transfer runs on one curl multi loop on the transfer
// thread, which also makes the status callbacks. Request state is guarded by
// the request's own lock; no lock is held while a callback runs or while
// libcurl is called from the transfer thread.
#include <plat/env.h>
#include <plat/errors.h>
#include <plat/ids.h>
#include <plat/inet.h>
#include <plat/testing/inet.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/inet/header_store.h"
#include "platform/inet/inet_internal.h"

namespace plat::inet {

// Translates the results that mean the same for every transfer. A false answer leaves *error
// untouched and hands the decision to the caller, as MapResult does for TLS and connection
// failures.
bool MapCommonCurlResult(CURLcode code, DWORD* error) {
  switch (code) {
    case CURLE_OK: *error = 0; return true;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: *error = ERROR_INTERNET_NAME_NOT_RESOLVED; return true;
    case CURLE_COULDNT_CONNECT: *error = ERROR_INTERNET_CANNOT_CONNECT; return true;
    case CURLE_OPERATION_TIMEDOUT: *error = ERROR_INTERNET_TIMEOUT; return true;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE: *error = ERROR_INTERNET_INVALID_CA; return true;
    case CURLE_URL_MALFORMAT: *error = ERROR_INTERNET_INVALID_URL; return true;
    case CURLE_ABORTED_BY_CALLBACK: *error = ERROR_INTERNET_OPERATION_CANCELLED; return true;
    default: return false;
  }
}

namespace {

// Bytes of response body held before the transfer pauses until the reader
// catches up.
constexpr std::size_t kMaxBuffered = 1u << 20;

enum class Kind { kSession, kConnection, kRequest };
// What a request is waiting for. kNone means idle; BeginOp sets another value and CompleteLocked
// or CloseNode sets it back, so a request has at most one operation pending.
enum class Op { kNone, kSend, kEnd, kWrite, kRead };

// One type serves all three handle kinds; kind tells which group of fields is in use. A child
// holds its parent by shared_ptr while the parent lists its children by id only, so there is no
// ownership cycle and a parent object lives as long as any child object.
struct Node : std::enable_shared_from_this<Node> {
  Kind kind = Kind::kSession;
  uint32_t id = 0;
  std::shared_ptr<Node> parent;
  DWORD_PTR context = 0;
  std::atomic<INTERNET_STATUS_CALLBACK> callback{nullptr};
  bool async = false;

  // Session.
  std::string agent;
  DWORD accessType = 0;
  std::string proxy, proxyBypass;
  // Connection.
  std::string host;
  INTERNET_PORT port = 0;
  // Request.
  std::string verb, object, version, referer;
  DWORD flags = 0;

  // Options (0 / empty = not set here; the parent's value applies).
  std::mutex mu;
  DWORD connectTimeout = 0, sendTimeout = 0, receiveTimeout = 0;
  std::string user, proxyUser;
  Secret password, proxyPassword;
  std::shared_ptr<CertData> clientCert;
  // Ids and not pointers: a child that was closed on its own is just not found in the table when
  // the parent closes.
  std::vector<uint32_t> children;
  bool closed = false;

  // Request transfer state (under mu, except easy, which only the transfer
  // thread touches).
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  std::vector<std::pair<std::string, std::string>> headers;  // added request headers
  std::string sendHeaders;  // extra headers of the current send
  std::string body;         // data of the current send
  HeaderStore response, requestSent;
  // Body bytes not yet read start at receivedOffset; those before it were already handed out.
  // FillRead moves the offset and drops the used part in bulk instead of shifting the string at
  // each read.
  std::string received;
  std::size_t receivedOffset = 0;
  bool started = false, headersDone = false, done = false, paused = false;
  DWORD doneError = 0;
  // Atomic because OpenSSL's callback sets it in the middle of a handshake without taking the
  // request lock.
  std::atomic<bool> certAsked{false};
  bool streaming = false;
  // upTotal is the size declared when the streamed send began, upSent what libcurl has taken so
  // far. Bytes waiting in up beyond upOffset count toward the total as well when a new write is
  // checked.
  uint64_t upTotal = 0, upSent = 0;
  std::string up;
  std::size_t upOffset = 0;
  bool upPaused = false;
  // The pending operation and where its results go.
  Op op = Op::kNone;
  // These point into the caller's memory and are filled on the transfer thread, so for
  // asynchronous handles the caller must keep them valid until the completion arrives.
  char* readTo = nullptr;
  DWORD readLength = 0;
  DWORD* readOut = nullptr;
  INTERNET_BUFFERSA* readBuffers = nullptr;
  DWORD writeLength = 0;
  DWORD* writeOut = nullptr;
  // Completion of a blocking call.
  std::condition_variable cv;
  // Set before cv is notified and tested by the wait in Started, so a completion that comes before
  // the wait begins is not lost.
  bool opComplete = false;
  BOOL opResult = FALSE;
  DWORD opError = 0;
};
using NodeRef = std::shared_ptr<Node>;

// Allocated once and not destroyed, so the detached transfer thread can still look up handles
// while the process shuts down.
IdTable<NodeRef>& Handles() {
  static auto* table = new IdTable<NodeRef>(1, 0x7FFFFFFE);
  return *table;
}

HINTERNET ToHandle(uint32_t id) { return reinterpret_cast<HINTERNET>(static_cast<uintptr_t>(id)); }
// A value wider than 32 bits becomes 0 instead of being cut down, since cutting could turn a bad
// handle into the id of a live one.
uint32_t FromHandle(HINTERNET h) {
  const uintptr_t v = reinterpret_cast<uintptr_t>(h);
  return v > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(v);
}

// Answers a counted reference, so the node stays alive for the caller even if another thread
// closes the handle right after the lookup.
NodeRef Find(HINTERNET h) {
  auto found = Handles().Find(FromHandle(h));
  return found ? *found : nullptr;
}

// Records the error and answers no handle (nor node).
std::nullptr_t FailNull(DWORD error) {
  SetLastError(error);
  return nullptr;
}

// Separates the two failures for the caller: a handle that is not in the table, and a live handle
// of another kind, such as a session given where a request is needed.
NodeRef FindKind(HINTERNET h, Kind kind) {
  NodeRef n = Find(h);
  if (!n) return FailNull(ERROR_INVALID_HANDLE);
  if (n->kind != kind) return FailNull(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
  return n;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

std::string Text(LPCSTR s) { return s ? std::string(s) : std::string(); }

// ---- the transfer thread ----
class Engine {
 public:
  // The multi handle must exist before the thread starts, because Run uses it at once. The thread
  // is detached and Run has no exit, so the engine lasts for the whole process.
  Engine() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    thread_ = std::thread([this] { Run(); });
    thread_.detach();
  }
  // Runs fn on the transfer thread (in order).
  void Post(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> g(mu_);
      queue_.push_back(std::move(fn));
    }
    // Run may be sleeping in curl_multi_poll; without the wakeup a new task could wait up to a
    // second. A wakeup sent before the poll begins still ends that next poll.
    curl_multi_wakeup(multi_);
  }
  CURLM* multi() const { return multi_; }
  // Work to run once libcurl has returned (completions and callbacks).
  void Defer(std::function<void()> fn) { deferred_.push_back(std::move(fn)); }
  bool OnThread() const { return std::this_thread::get_id() == threadId_.load(); }

 private:
  void Run() {
    threadId_ = std::this_thread::get_id();
    for (;;) {
      std::deque<std::function<void()>> work;
      {
        std::lock_guard<std::mutex> g(mu_);
        // The queue is taken over in one step, so tasks run without mu_ held and may themselves
        // post further work.
        work.swap(queue_);
      }
      for (auto& fn : work) {
        fn();
        // Run after each task, so a completion reaches its callback before the next task can
        // change the same request.
        RunDeferred();
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        // The result is passed by value since the message is no longer valid once Finished removes
        // the transfer from the multi handle.
        Finished(msg->easy_handle, msg->data.result);
      }
      RunDeferred();
      // Sleeps until a socket is ready, a libcurl timer is due, Post wakes it or a second has
      // passed.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }
  void RunDeferred() {
    // A callback may start calls that defer more work. Swapping the list out keeps the loop valid
    // while deferred_ grows, and the outer loop runs until nothing is left.
    while (!deferred_.empty()) {
      std::vector<std::function<void()>> now;
      now.swap(deferred_);
      for (auto& fn : now) fn();
    }
  }
  void Finished(CURL* easy, CURLcode result);

  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::atomic<std::thread::id> threadId_{};
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::function<void()>> deferred_;
};

Engine& TheEngine() {
  static auto* engine = new Engine();
  return *engine;
}

// The status callback of a node, walking up to the session for handles
// without one of their own.
INTERNET_STATUS_CALLBACK CallbackOf(const NodeRef& n) {
  for (Node* p = n.get(); p; p = p->parent.get()) {
    INTERNET_STATUS_CALLBACK cb = p->callback.load();
    if (cb) return cb;
  }
  return nullptr;
}

// Ends the pending operation (lock held by the caller); the notification
// runs on the transfer thread once the lock is gone.
void CompleteLocked(const NodeRef& n, BOOL ok, DWORD error) {
  // The operation is cleared before the notification goes out, so the status callback can start
  // the next one on the same request without meeting the wrong-state error.
  n->op = Op::kNone;
  // A blocking handle has a thread waiting in Started; the result is left in the node for it and
  // no status callback is made.
  if (!n->async) {
    n->opComplete = true;
    n->opResult = ok;
    n->opError = ok ? 0 : error;
    n->cv.notify_all();
    return;
  }
  if (n->closed) return;
  // The reference captured here keeps the node alive until the callback has run. The result and
  // error are copied too, since a later operation may change the node by then.
  TheEngine().Defer([n, ok, error] {
    INTERNET_STATUS_CALLBACK cb = CallbackOf(n);
    if (!cb || cb == INTERNET_INVALID_STATUS_CALLBACK) return;
    INTERNET_ASYNC_RESULT r{static_cast<DWORD_PTR>(ok), ok ? 0u : error};
    cb(ToHandle(n->id), n->context, INTERNET_STATUS_REQUEST_COMPLETE, &r, sizeof r);
  });
}

// Copies received body into the pending read (lock held); the count read.
DWORD FillRead(Node& n, char* to, DWORD length) {
  const std::size_t have = n.received.size() - n.receivedOffset;
  // Gives what is there, up to length: with 300 bytes held and room for 1000 it answers 300. A
  // short count therefore does not mean the end of the body.
  const DWORD take = static_cast<DWORD>(std::min<std::size_t>(have, length));
  if (take) std::memcpy(to, n.received.data() + n.receivedOffset, take);
  n.receivedOffset += take;
  if (n.receivedOffset == n.received.size()) {
    n.received.clear();
    n.receivedOffset = 0;
  } else if (n.receivedOffset > kMaxBuffered) {
    n.received.erase(0, n.receivedOffset);
    n.receivedOffset = 0;
  }
  return take;
}

// Exactly one target is set for a pending read: the count pointer by InternetReadFile or the
// buffer structure by InternetReadFileExA.
void SetReadCount(Node& n, DWORD count) {
  if (n.readOut) *n.readOut = count;
  if (n.readBuffers) n.readBuffers->dwBufferLength = count;
}

void ResumeIfPaused(const NodeRef& n) {
  // Lock held by the caller; the resume itself runs on the transfer thread.
  if (!n->paused || n->received.size() - n->receivedOffset >= kMaxBuffered / 2) return;
  n->paused = false;
  TheEngine().Post([n] {
    if (n->easy) curl_easy_pause(n->easy, CURLPAUSE_CONT);
  });
}

DWORD MapResult(const Node& n, CURLcode code) {
  DWORD error = 0;
  if (MapCommonCurlResult(code, &error)) return error;
  // libcurl reports a write error when OnBody takes fewer bytes than offered, which it does once
  // the handle is closed.
  if (code == CURLE_WRITE_ERROR) return ERROR_INTERNET_OPERATION_CANCELLED;
  // The server asked for a client certificate and had none: the handshake
  // (or, with TLS 1.3, the first read after it) fails.
  if (n.certAsked.load() && !n.clientCert) return ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED;
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER: return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: return ERROR_INTERNET_CONNECTION_ABORTED;
    default: return ERROR_INTERNET_INTERNAL_ERROR;
  }
}

void Engine::Finished(CURL* easy, CURLcode result) {
  // A node outlives its transfer: a closed node's removal task holds it
  // until it has taken the transfer out of the loop.
  Node* raw = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&raw));
  if (raw == nullptr) return;
  NodeRef n = raw->shared_from_this();
  std::lock_guard<std::mutex> g(n->mu);
  // Only the transfer that the node currently holds may finish it; a send started again has put
  // another one in its place.
  if (n->easy != easy) return;
  curl_multi_remove_handle(multi_, easy);
  n->easy = nullptr;
  curl_easy_cleanup(easy);
  plat::inet::SaveCookieJarIfChanged();
  // Freed after the easy handle, because libcurl refers to the header list without copying it.
  curl_slist_free_all(n->headerList);
  n->headerList = nullptr;
  n->done = true;
  n->doneError = MapResult(*n, result);
  switch (n->op) {
    // A response without a body does not reach OnBody, so its send or end is completed here, as is
    // a write still waiting when the transfer ended.
    case Op::kSend:
    case Op::kEnd:
    case Op::kWrite: CompleteLocked(n, n->doneError == 0, n->doneError); break;
    case Op::kRead:
      // Whatever is left goes to the pending read first. With nothing left the count is 0, and
      // together with success that tells the reader the body has ended.
      SetReadCount(*n, FillRead(*n, n->readTo, n->readLength));
      CompleteLocked(n, n->doneError == 0, n->doneError);
      break;
    case Op::kNone: break;
  }
}

// ---- libcurl callbacks (transfer thread) ----
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  Node* n = static_cast<Node*>(user);
  const std::size_t length = size * count;
  std::string_view line(data, length);
  std::lock_guard<std::mutex> g(n->mu);
  // Each status line starts a new response, so after a redirect from 302 to 200 the queries answer
  // from the 200 alone. Interim responses are replaced in the same way.
  if (line.compare(0, 5, "HTTP/") == 0) n->response.Clear();
  n->response.AddLine(line);
  plat::inet::NoteResponseHeader(line);
  return length;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  Node* raw = static_cast<Node*>(user);
  // Looked up by id instead of using the raw pointer alone: a closed handle has left the table,
  // and the 0 returned then makes libcurl end the transfer.
  NodeRef n = Find(ToHandle(raw->id));
  const std::size_t length = size * count;
  if (!n) return 0;
  std::lock_guard<std::mutex> g(n->mu);
  if (n->closed) return 0;
  // Nothing is taken while paused; libcurl offers the same bytes again after the resume. The test
  // comes before the append, so the buffer can pass 1 MiB by at most one delivery.
  if (n->received.size() - n->receivedOffset >= kMaxBuffered) {
    n->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  n->received.append(data, length);
  n->headersDone = true;
  // A send or end completes with the first body bytes, when the response headers are already
  // stored and can be queried. headersDone keeps this fact for an HttpEndRequestA that comes
  // later.
  if (n->op == Op::kSend || n->op == Op::kEnd) {
    CompleteLocked(n, TRUE, 0);
  } else if (n->op == Op::kRead) {
    SetReadCount(*n, FillRead(*n, n->readTo, n->readLength));
    CompleteLocked(n, TRUE, 0);
  }
  return length;
}

size_t OnUpload(char* to, size_t size, size_t count, void* user) {
  Node* raw = static_cast<Node*>(user);
  NodeRef n = Find(ToHandle(raw->id));
  if (!n) return CURL_READFUNC_ABORT;
  std::lock_guard<std::mutex> g(n->mu);
  if (n->closed) return CURL_READFUNC_ABORT;
  const std::size_t have = n->up.size() - n->upOffset;
  if (have == 0) {
    // Returning 0 tells libcurl that the upload is complete, so it is right only after the
    // declared total. Before that an empty buffer means the caller has yet to write more, and the
    // upload pauses.
    if (n->upSent >= n->upTotal) return 0;
    n->upPaused = true;
    return CURL_READFUNC_PAUSE;
  }
  const std::size_t take = std::min(have, size * count);
  std::memcpy(to, n->up.data() + n->upOffset, take);
  n->upOffset += take;
  n->upSent += take;
  if (n->upOffset == n->up.size()) {
    n->up.clear();
    n->upOffset = 0;
    // A write completes once libcurl has taken its last byte, which may need several calls here.
    // *writeOut stays 0 until then and gets the full length in one step.
    if (n->op == Op::kWrite) {
      if (n->writeOut) *n->writeOut = n->writeLength;
      CompleteLocked(n, TRUE, 0);
    }
  }
  return take;
}

int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  // libcurl sends its traces and the data through the same callback; only outgoing request headers
  // are kept. SetBlock replaces the earlier block, so after a redirect the last request sent is
  // the one that can be queried.
  if (type != CURLINFO_HEADER_OUT) return 0;
  Node* n = static_cast<Node*>(user);
  std::lock_guard<std::mutex> g(n->mu);
  n->requestSent.SetBlock(std::string_view(data, size));
  return 0;
}

bool LoopbackOnly() {
  char v[4] = {};
  return GetEnvironmentVariableA("QORHS_NET_LOOPBACK_ONLY", v, sizeof v) > 0 && v[0] == '1';
}

curl_socket_t OnOpenSocket(void*, curlsocktype, curl_sockaddr* address) {
  if (LoopbackOnly()) {
    bool loopback = false;
    char text[INET6_ADDRSTRLEN] = "?";
    if (address->family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(&address->addr);
      loopback = (ntohl(a->sin_addr.s_addr) >> 24) == 127;
      inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    } else if (address->family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(&address->addr);
      loopback = IN6_IS_ADDR_LOOPBACK(&a->sin6_addr);
      inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    }
    if (!loopback) {
      fprintf(stderr, "qorhs-inet: connection to %s refused (loopback only)\n", text);
      return CURL_SOCKET_BAD;
    }
  }
  // SOCK_CLOEXEC keeps the connection out of programs that the process starts.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

// Certificates are verified: the system store plus the test CA file.
void VerifyCertificates(void* easy) {
  CURL* e = static_cast<CURL*>(easy);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  char caFile[4096] = {};
  if (GetEnvironmentVariableA("QORHS_CA_FILE", caFile, sizeof caFile) > 0 && caFile[0]) {
    // CAINFO replaces libcurl's default bundle, so the system directory is named next to it to
    // keep the usual authorities accepted.
    curl_easy_setopt(e, CURLOPT_CAINFO, caFile);
    curl_easy_setopt(e, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
}

void GuardSockets(void* easy) { curl_easy_setopt(static_cast<CURL*>(easy), CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket); }

namespace {

int SslIndex() {
  // One slot is reserved for the process on first use; the initialization of a static is
  // thread-safe. OnSslContext writes the slot and OnClientCertWanted reads it.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Called by OpenSSL when the server asks for a certificate and none is set.
int OnClientCertWanted(SSL* ssl, X509**, EVP_PKEY**) {
  void* id = SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), SslIndex());
  if (NodeRef n = Find(ToHandle(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(id))))) n->certAsked = true;
  return 0;
}

CURLcode OnSslContext(CURL*, void* context, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(context);
  // user is the handle id cast to a pointer, not the address of a node, so a callback after the
  // close finds no entry instead of a dead object.
  SSL_CTX_set_ex_data(ctx, SslIndex(), user);
  SSL_CTX_set_client_cert_cb(ctx, OnClientCertWanted);
  return CURLE_OK;
}

// The overloads decide for Inherited when a value counts as set. Zero, an empty string and a null
// certificate all mean not set, so a child cannot use them to switch off its parent's value.
bool IsSet(DWORD v) { return v != 0; }
bool IsSet(const std::string& v) { return !v.empty(); }
bool IsSet(const std::shared_ptr<CertData>& v) { return v != nullptr; }

// Option lookups up the handle chain (request, connection, session); the
// caller holds the first handle's lock when selfLocked.
template <class F>
auto Inherited(const NodeRef& n, F get, bool selfLocked = true) -> decltype(get(*n)) {
  for (Node* p = n.get(); p; p = p->parent.get()) {
    std::unique_lock<std::mutex> lk(p->mu, std::defer_lock);
    // std::mutex cannot be locked twice by one thread, so the first node is skipped when the
    // caller already holds it. Each ancestor's lock is dropped before the next is taken, and the
    // order is always child before parent.
    if (p != n.get() || !selfLocked) lk.lock();
    auto v = get(*p);
    if (IsSet(v)) return v;
  }
  return {};
}

// Turns separators into the commas libcurl expects and drops the "<local>" entry: "a.test;<local>
// b.test" becomes "a.test,b.test". Repeated separators leave an empty item, which flush ignores.
std::string NoProxyList(const std::string& bypass) {
  std::string out, item;
  auto flush = [&] {
    if (!item.empty() && item != "<local>") {
      if (!out.empty()) out += ',';
      out += item;
    }
    item.clear();
  };
  for (char c : bypass) {
    if (c == ';' || c == ' ' || c == ',') flush();
    else item += c;
  }
  flush();
  return out;
}

// Builds the transfer of the current send (request lock held).
CURL* BuildTransfer(const NodeRef& n) {
  const Node& conn = *n->parent;
  const Node& session = *conn.parent;
  CURL* e = curl_easy_init();
  if (!e) return nullptr;
  const bool secure = (n->flags & INTERNET_FLAG_SECURE) != 0;
  std::string host = conn.host;
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  std::string object = n->object.empty() ? "/" : n->object;
  if (object.front() != '/') object = "/" + object;
  const std::string url = std::string(secure ? "https://" : "http://") + host + ":" + std::to_string(conn.port) + object;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // Finished reads this pointer back to find the node that belongs to an ended transfer.
  curl_easy_setopt(e, CURLOPT_PRIVATE, n.get());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, (n->flags & INTERNET_FLAG_NO_AUTO_REDIRECT) ? 0L : 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 20L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, n.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, n.get());
  curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, OnDebug);
  curl_easy_setopt(e, CURLOPT_DEBUGDATA, n.get());
  // libcurl calls the debug function only in verbose mode, and OnDebug is where the sent request
  // headers are recorded.
  curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  if ((n->flags & INTERNET_FLAG_NO_COOKIES) == 0) plat::inet::AttachCookieJar(e);
  if (!session.agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, session.agent.c_str());
  if (!n->referer.empty()) curl_easy_setopt(e, CURLOPT_REFERER, n->referer.c_str());
  if (n->version == "HTTP/1.0") curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
  else curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));

  // Proxy: only the one named at open; never the environment's.
  if (session.accessType == INTERNET_OPEN_TYPE_PROXY && !session.proxy.empty()) {
    std::string proxy = session.proxy;
    // The list form with a scheme is cut to the plain address: "http=proxy:8080" becomes
    // "proxy:8080".
    if (proxy.compare(0, 5, "http=") == 0) proxy = proxy.substr(5);
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    const std::string bypass = NoProxyList(session.proxyBypass);
    if (!bypass.empty()) curl_easy_setopt(e, CURLOPT_NOPROXY, bypass.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  }

  VerifyCertificates(e);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, reinterpret_cast<void*>(static_cast<uintptr_t>(n->id)));
  // Cleared for each transfer, so a certificate request seen in an earlier send does not color the
  // error of this one.
  n->certAsked = false;
  if (const auto cert = Inherited(n, [](const Node& x) { return x.clientCert; })) {
    // CURL_BLOB_COPY makes libcurl keep its own bytes, since the reference held here ends with
    // this block. String options are copied by libcurl as well, so the local strings may go too.
    curl_blob blob{const_cast<char*>(cert->p12.data()), cert->p12.size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "P12");
    curl_easy_setopt(e, CURLOPT_KEYPASSWD, cert->password.c_str());
  }

  // Credentials go to whatever scheme the peer asks for, never unasked.
  const std::string user = Inherited(n, [](const Node& x) { return x.user; });
  if (!user.empty()) {
    curl_easy_setopt(e, CURLOPT_USERNAME, user.c_str());
    // Looked up separately from the user name, so the name can come from the request and the
    // password from the connection.
    const std::string password = Inherited(n, [](const Node& x) { return x.password.str(); });
    curl_easy_setopt(e, CURLOPT_PASSWORD, password.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
  }
  const std::string proxyUser = Inherited(n, [](const Node& x) { return x.proxyUser; });
  if (!proxyUser.empty()) {
    curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, proxyUser.c_str());
    const std::string password = Inherited(n, [](const Node& x) { return x.proxyPassword.str(); });
    curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, password.c_str());
    curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
  }

  const DWORD connectMs = Inherited(n, [](const Node& x) { return x.connectTimeout; });
  if (connectMs) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectMs));
  // libcurl has no separate send and receive limits, so the larger of the two serves both
  // directions.
  const DWORD ioMs = std::max(Inherited(n, [](const Node& x) { return x.sendTimeout; }),
                              Inherited(n, [](const Node& x) { return x.receiveTimeout; }));
  if (ioMs) {
    // The transfer ends when it moves less than one byte per second for this long, which is a
    // limit on idle time and not on the whole transfer. Milliseconds are rounded up: 1500 becomes
    // 2 seconds, and 1 ms does not become 0, which would turn the limit off.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>((ioMs + 999) / 1000));
  }

  // Method and body.
  const std::string verb = n->verb.empty() ? "GET" : n->verb;
  bool hasType = false;
  curl_slist* list = nullptr;
  for (const auto& h : n->headers) {
    // Remembers whether the caller named a content type, here or in the headers of this send; if
    // not, libcurl's own form type is taken out further down.
    if (h.first.size() == 12 && strncasecmp(h.first.c_str(), "Content-Type", 12) == 0) hasType = true;
    list = curl_slist_append(list, (h.first + ": " + h.second).c_str());
  }
  std::string_view extra = n->sendHeaders;
  while (!extra.empty()) {
    std::size_t end = extra.find('\n');
    std::string line(extra.substr(0, end));
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (!line.empty()) {
      if (strncasecmp(line.c_str(), "Content-Type:", 13) == 0) hasType = true;
      list = curl_slist_append(list, line.c_str());
    }
    if (end == std::string_view::npos) break;
    extra.remove_prefix(end + 1);
  }
  // A header name with nothing after the colon removes libcurl's own header. Without Expect, a
  // larger body is sent at once instead of waiting for an interim answer.
  list = curl_slist_append(list, "Expect:");
  if (verb == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (n->streaming) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // The length is declared up front and the bytes come from OnUpload as the caller writes them,
    // which is why OnUpload must not report the end before upTotal.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(n->upTotal));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, OnUpload);
    curl_easy_setopt(e, CURLOPT_READDATA, n.get());
    // CURLOPT_POST supplies the upload handling; the custom request only changes the method word
    // that is sent.
    if (verb != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, verb.c_str());
    if (!hasType) list = curl_slist_append(list, "Content-Type:");
  } else if (!n->body.empty() || verb == "POST" || verb == "PUT") {
    // The size must be set before COPYPOSTFIELDS: libcurl uses it to know how much to copy and
    // would otherwise stop at the first NUL in the body.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(n->body.size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, n->body.data());
    if (verb != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, verb.c_str());
    if (!hasType) list = curl_slist_append(list, "Content-Type:");
  } else if (verb != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, verb.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  // Kept in the node because libcurl goes on using the list during the transfer; it is freed only
  // after the easy handle is cleaned up.
  n->headerList = list;
  return e;
}

// Starts (or restarts) the request's transfer on the transfer thread.
void StartOnThread(const NodeRef& n) {
  Engine& engine = TheEngine();
  CURL* old = nullptr;
  curl_slist* oldList = nullptr;
  CURL* fresh = nullptr;
  {
    std::lock_guard<std::mutex> g(n->mu);
    // The old transfer and its list are set aside first, because BuildTransfer stores a new list
    // in the node. Clearing easy also makes the node disown the old transfer before it is removed.
    old = n->easy;
    oldList = n->headerList;
    n->easy = nullptr;
    n->headerList = nullptr;
    // The handle may have been closed between the post and this task. Then no transfer is built;
    // CloseNode has already released a blocked caller.
    if (n->closed) {
      fresh = nullptr;
    } else {
      fresh = BuildTransfer(n);
      if (!fresh) {
        n->done = true;
        n->doneError = ERROR_INTERNET_INTERNAL_ERROR;
        CompleteLocked(n, FALSE, n->doneError);
      } else {
        n->easy = fresh;
        // A streamed upload is under way once the transfer is added.
        if (n->streaming && n->op == Op::kSend) CompleteLocked(n, TRUE, 0);
      }
    }
  }
  if (old) {
    curl_multi_remove_handle(engine.multi(), old);
    curl_easy_cleanup(old);
  }
  curl_slist_free_all(oldList);
  // Added after the lock is released, as the libcurl callbacks take the same request lock.
  if (fresh) curl_multi_add_handle(engine.multi(), fresh);
}

// The answer of a call that started an operation: pending for asynchronous
// handles; for blocking ones the wait for its end.
BOOL Started(const NodeRef& n, std::unique_lock<std::mutex>& lk) {
  if (n->async) {
    lk.unlock();
    return Fail(ERROR_IO_PENDING);
  }
  // The wait releases the lock, without which the transfer thread could not complete the
  // operation. If it is already complete, the wait returns at once.
  n->cv.wait(lk, [&] { return n->opComplete; });
  const BOOL ok = n->opResult;
  const DWORD error = n->opError;
  lk.unlock();
  if (!ok) return Fail(error);
  return TRUE;
}

BOOL BeginOp(const NodeRef& n, Op op) {
  // Call with the request lock held. A second operation while one is pending is refused, because
  // both would share the same result and pointer fields.
  if (n->op != Op::kNone) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  n->op = op;
  n->opComplete = false;
  return TRUE;
}

BOOL SendCommon(HINTERNET request, LPCSTR headers, DWORD headersLength, LPCVOID optional, DWORD optionalLength,
                bool streaming, uint64_t total) {
  NodeRef n = FindKind(request, Kind::kRequest);
  if (!n) return FALSE;
  std::unique_lock<std::mutex> lk(n->mu);
  if (!BeginOp(n, Op::kSend)) return FALSE;
  n->sendHeaders.clear();
  if (headers) {
    // A length of 0xFFFFFFFF means that the headers end with a NUL. Headers and body are both
    // copied, so the caller may reuse its buffers as soon as the call returns.
    const std::size_t length = headersLength == 0xFFFFFFFFu ? std::strlen(headers) : headersLength;
    n->sendHeaders.assign(headers, length);
  }
  n->body.assign(static_cast<const char*>(optional), optional ? optionalLength : 0);
  n->streaming = streaming;
  n->upTotal = total;
  // All state of an earlier send is reset before the new transfer is posted, so one request handle
  // can be sent again, for instance after credentials or a certificate were set.
  n->upSent = 0;
  n->up.clear();
  n->upOffset = 0;
  n->upPaused = false;
  n->response.Clear();
  n->requestSent.Clear();
  n->received.clear();
  n->receivedOffset = 0;
  n->started = true;
  n->headersDone = n->done = n->paused = false;
  n->doneError = 0;
  // The lock is still held, so StartOnThread cannot touch the node until Started waits or unlocks.
  // Posting under it does not deadlock, because the engine runs its tasks without holding its
  // queue lock.
  TheEngine().Post([n] { StartOnThread(n); });
  return Started(n, lk);
}

bool HeaderNameOk(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // Control characters, blanks, non-ASCII bytes and separators are refused. The range test comes
    // first, which also keeps a NUL away from strchr, where it would match the terminator.
    // HttpOpenRequestA applies the same rule to the method.
    if (u <= 32 || u >= 127 || std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
  }
  return true;
}

void CloseNode(const NodeRef& n) {
  std::vector<uint32_t> children;
  {
    std::lock_guard<std::mutex> g(n->mu);
    // The first close wins; a second one returns without touching the children or posting another
    // removal.
    if (n->closed) return;
    n->closed = true;
    children.swap(n->children);
    // Wakes a thread blocked in Started with a cancelled error. For asynchronous handles the
    // pending operation is dropped without a completion callback.
    if (n->op != Op::kNone && !n->async) {
      n->opComplete = true;
      n->opResult = FALSE;
      n->opError = ERROR_INTERNET_OPERATION_CANCELLED;
      n->cv.notify_all();
    }
    n->op = Op::kNone;
    n->password.Wipe();
    n->proxyPassword.Wipe();
    n->clientCert.reset();
  }
  // Done without the parent's lock. A child that another thread has just closed is no longer in
  // the table and is skipped.
  for (uint32_t child : children)
    if (auto c = Handles().Remove(child)) CloseNode(*c);
  if (n->kind == Kind::kRequest) {
    // Only the transfer thread may touch the easy handle, so the removal is posted and the close
    // does not wait for it. The captured reference keeps the node alive until libcurl can no
    // longer call back with its raw pointer.
    TheEngine().Post([n] {
      CURL* easy = nullptr;
      curl_slist* list = nullptr;
      {
        std::lock_guard<std::mutex> g(n->mu);
        easy = n->easy;
        list = n->headerList;
        n->easy = nullptr;
        n->headerList = nullptr;
      }
      if (easy) {
        curl_multi_remove_handle(TheEngine().multi(), easy);
        curl_easy_cleanup(easy);
      }
      curl_slist_free_all(list);
    });
  }
}

NodeRef NewChild(const NodeRef& parent, Kind kind, DWORD_PTR context) {
  auto n = std::make_shared<Node>();
  n->kind = kind;
  n->parent = parent;
  n->async = parent->async;
  n->context = context;
  n->id = Handles().Add(n);
  if (n->id == 0) return nullptr;
  // Settles the race with a parent being closed: either the child joins the list before closed is
  // set and is closed along with it, or closed is seen here and the new id is taken back.
  std::lock_guard<std::mutex> g(parent->mu);
  if (parent->closed) {
    Handles().Remove(n->id);
    return nullptr;
  }
  parent->children.push_back(n->id);
  return n;
}

void AnnounceCreated(const NodeRef& n) {
  if (!n->async) return;
  // Goes through the queue so that the callback runs on the transfer thread like all others. It
  // may therefore come before or after the opening call has returned its handle.
  TheEngine().Post([n] {
    INTERNET_STATUS_CALLBACK cb = CallbackOf(n);
    if (!cb || cb == INTERNET_INVALID_STATUS_CALLBACK || n->closed) return;
    INTERNET_ASYNC_RESULT r{static_cast<DWORD_PTR>(n->id), 0};
    cb(ToHandle(n->id), n->context, INTERNET_STATUS_HANDLE_CREATED, &r, sizeof r);
  });
}

}  // namespace

// ---- test hook ----
HINTERNET NewRequestWithHeaders(const char* block, std::size_t length) {
  auto session = std::make_shared<Node>();
  session->id = Handles().Add(session);
  auto conn = NewChild(session, Kind::kConnection, 0);
  auto request = NewChild(conn, Kind::kRequest, 0);
  // Takes the two parents out of the table so that only the request counts as a live handle. Their
  // objects live on through the request's parent references.
  Handles().Remove(conn->id);
  Handles().Remove(session->id);
  session->children.clear();
  conn->children.clear();
  std::lock_guard<std::mutex> g(request->mu);
  request->response.SetBlock(std::string_view(block, length));
  request->requestSent.SetBlock("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // Marks the request as sent, the state that the read calls require.
  request->started = true;
  return ToHandle(request->id);
}

std::size_t LiveHandles() { return Handles().size(); }

}  // namespace plat::inet

using namespace plat::inet;

HINTERNET InternetOpenA(LPCSTR agent, DWORD accessType, LPCSTR proxy, LPCSTR proxyBypass, DWORD flags) {
  auto n = std::make_shared<Node>();
  n->kind = Kind::kSession;
  n->agent = Text(agent);
  n->accessType = accessType;
  n->proxy = Text(proxy);
  n->proxyBypass = Text(proxyBypass);
  n->async = (flags & INTERNET_FLAG_ASYNC) != 0;
  n->id = Handles().Add(n);
  if (n->id == 0) return FailNull(ERROR_NOT_ENOUGH_MEMORY);
  // The first open starts the transfer thread and libcurl's global setup, before any request can
  // need them.
  TheEngine();
  return ToHandle(n->id);
}

INTERNET_STATUS_CALLBACK InternetSetStatusCallback(HINTERNET handle, INTERNET_STATUS_CALLBACK callback) {
  NodeRef n = Find(handle);
  if (!n) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INTERNET_INVALID_STATUS_CALLBACK;
  }
  // Swaps in one atomic step, so the caller gets exactly the callback it replaced, or null if
  // there was none.
  return n->callback.exchange(callback);
}

HINTERNET InternetConnectA(HINTERNET session, LPCSTR server, INTERNET_PORT port, LPCSTR user, LPCSTR password,
                           DWORD service, DWORD, DWORD_PTR context) {
  NodeRef s = FindKind(session, Kind::kSession);
  if (!s) return nullptr;
  if (service != INTERNET_SERVICE_HTTP) return FailNull(ERROR_NOT_SUPPORTED);
  if (server == nullptr || server[0] == '\0') return FailNull(ERROR_INTERNET_INVALID_URL);
  // No connection is made here; host and port are only stored and are used when a request is sent.
  // A null node means that the session was closed meanwhile or that no id could be had.
  NodeRef n = NewChild(s, Kind::kConnection, context);
  if (!n) return FailNull(ERROR_INVALID_HANDLE);
  n->host = server;
  n->port = port ? port : INTERNET_DEFAULT_HTTP_PORT;
  n->user = Text(user);
  n->password.Set(Text(password));
  AnnounceCreated(n);
  return ToHandle(n->id);
}

HINTERNET HttpOpenRequestA(HINTERNET connection, LPCSTR verb, LPCSTR object, LPCSTR version, LPCSTR referer,
                           LPCSTR*, DWORD flags, DWORD_PTR context) {
  NodeRef c = FindKind(connection, Kind::kConnection);
  if (!c) return nullptr;
  const std::string path = Text(object);
  // Blanks and control characters are refused, since a CR or LF in the path could break up the
  // request line. Bytes of 128 and above pass unchanged.
  for (char ch : path)
    if (static_cast<unsigned char>(ch) <= 32 || ch == 127) return FailNull(ERROR_INTERNET_INVALID_URL);
  const std::string method = verb && verb[0] ? verb : "GET";
  if (!HeaderNameOk(method)) return FailNull(ERROR_INVALID_PARAMETER);
  NodeRef n = NewChild(c, Kind::kRequest, context);
  if (!n) return FailNull(ERROR_INVALID_HANDLE);
  n->verb = method;
  n->object = path;
  n->version = Text(version);
  n->referer = Text(referer);
  n->flags = flags;
  AnnounceCreated(n);
  return ToHandle(n->id);
}

BOOL HttpAddRequestHeadersA(HINTERNET request, LPCSTR headers, DWORD length, DWORD modifiers) {
  NodeRef n = FindKind(request, Kind::kRequest);
  if (!n) return FALSE;
  if (headers == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::string_view all(headers, length == 0xFFFFFFFFu ? std::strlen(headers) : length);
  std::lock_guard<std::mutex> g(n->mu);
  bool any = false;
  while (!all.empty()) {
    std::size_t end = all.find('\n');
    std::string_view line = all.substr(0, end);
    all.remove_prefix(end == std::string_view::npos ? all.size() : end + 1);
    while (!line.empty() && (line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    const std::size_t colon = line.find(':');
    // The lines are handled one after another, so a bad line ends the call with a failure while
    // the lines before it stay added.
    if (colon == std::string_view::npos) return Fail(ERROR_INVALID_PARAMETER);
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // A CR inside the value would start a new header line, and a NUL would cut the text short when
    // it is passed to libcurl as a C string.
    if (!HeaderNameOk(name) || value.find('\r') != std::string_view::npos || value.find('\0') != std::string_view::npos)
      return Fail(ERROR_INVALID_PARAMETER);
    auto same = [&](const std::pair<std::string, std::string>& h) {
      return h.first.size() == name.size() && strncasecmp(h.first.c_str(), name.data(), name.size()) == 0;
    };
    bool exists = false;
    for (const auto& h : n->headers) exists = exists || same(h);
    if ((modifiers & HTTP_ADDREQ_FLAG_ADD_IF_NEW) && exists) return Fail(12208);  // header already exists
    if (modifiers & HTTP_ADDREQ_FLAG_REPLACE) {
      // Removes every entry of that name before one new entry is appended: two "X" headers
      // replaced by "X: 1" leave a single one, at the end of the list.
      std::erase_if(n->headers, same);
      // REPLACE with an empty value is a deletion, and REPLACE of an absent header without the ADD
      // flag changes nothing. Both count as success.
      if (value.empty() || (!exists && !(modifiers & HTTP_ADDREQ_FLAG_ADD))) {
        any = true;
        continue;
      }
    }
    n->headers.emplace_back(std::string(name), std::string(value));
    any = true;
  }
  // Text with nothing but empty lines, or no text at all, is an error.
  return any ? TRUE : Fail(ERROR_INVALID_PARAMETER);
}

BOOL HttpSendRequestA(HINTERNET request, LPCSTR headers, DWORD headersLength, LPVOID optional,
                      DWORD optionalLength) {
  return SendCommon(request, headers, headersLength, optional, optionalLength, false, 0);
}

BOOL HttpSendRequestExA(HINTERNET request, INTERNET_BUFFERSA* buffersIn, INTERNET_BUFFERSA*, DWORD, DWORD_PTR) {
  if (buffersIn == nullptr || buffersIn->dwStructSize != sizeof(INTERNET_BUFFERSA))
    return Fail(ERROR_INVALID_PARAMETER);
  // The total given here becomes the limit that InternetWriteFile checks and the content length
  // that is sent. The body itself follows through InternetWriteFile, and HttpEndRequestA then
  // waits for the response.
  return SendCommon(request, buffersIn->lpcszHeader, buffersIn->dwHeadersLength, nullptr, 0, true,
                    buffersIn->dwBufferTotal);
}

BOOL InternetWriteFile(HINTERNET request, LPCVOID buffer, DWORD length, DWORD* written) {
  NodeRef n = FindKind(request, Kind::kRequest);
  if (!n) return FALSE;
  if (buffer == nullptr && length) return Fail(ERROR_INVALID_PARAMETER);
  std::unique_lock<std::mutex> lk(n->mu);
  if (!n->streaming || !n->started) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  if (n->done) return Fail(n->doneError ? n->doneError : ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  // Sent, queued and new bytes together may not pass the declared total: with a total of 10, 4
  // sent and 3 queued, a write of 4 makes 11 and is refused. The sum is formed in 64 bits.
  if (n->upSent + (n->up.size() - n->upOffset) + length > n->upTotal) return Fail(ERROR_INVALID_PARAMETER);
  if (written) *written = 0;
  if (length == 0) return TRUE;
  if (!BeginOp(n, Op::kWrite)) return FALSE;
  n->up.append(static_cast<const char*>(buffer), length);
  n->writeLength = length;
  n->writeOut = written;
  // A resume is needed only if OnUpload found the buffer empty and paused; otherwise libcurl asks
  // for the new bytes by itself. Clearing the flag under the lock keeps a second resume from being
  // posted.
  if (n->upPaused) {
    n->upPaused = false;
    TheEngine().Post([n] {
      if (n->easy) curl_easy_pause(n->easy, CURLPAUSE_CONT);
    });
  }
  return Started(n, lk);
}

BOOL HttpEndRequestA(HINTERNET request, INTERNET_BUFFERSA*, DWORD, DWORD_PTR) {
  NodeRef n = FindKind(request, Kind::kRequest);
  if (!n) return FALSE;
  std::unique_lock<std::mutex> lk(n->mu);
  if (!n->streaming || !n->started) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  if (!BeginOp(n, Op::kEnd)) return FALSE;
  // The response has already begun or ended, so no later event would complete this operation and
  // it must be done here. In all other cases OnBody or Finished completes it.
  if (n->headersDone || n->done) {
    const BOOL ok = n->doneError == 0;
    const DWORD error = n->doneError;
    if (n->async) {
      // Posted because CompleteLocked defers the callback for asynchronous handles, and deferring
      // is allowed on the transfer thread only. The operation is tested again, as a close or the
      // end of the transfer may have settled it first.
      TheEngine().Post([n, ok, error] {
        std::lock_guard<std::mutex> g(n->mu);
        if (n->op == Op::kEnd) CompleteLocked(n, ok, error);
      });
    } else {
      CompleteLocked(n, ok, error);
    }
  }
  return Started(n, lk);
}

BOOL InternetReadFileExA(HINTERNET request, INTERNET_BUFFERSA* buffers, DWORD, DWORD_PTR) {
  if (buffers == nullptr || buffers->dwStructSize != sizeof(INTERNET_BUFFERSA) ||
      (buffers->lpvBuffer == nullptr && buffers->dwBufferLength))
    return Fail(ERROR_INVALID_PARAMETER);
  NodeRef n = FindKind(request, Kind::kRequest);
  if (!n) return FALSE;
  std::unique_lock<std::mutex> lk(n->mu);
  if (!n->started) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  // Buffered data or a finished transfer is answered at once, for asynchronous handles too: the
  // call returns TRUE and no completion callback follows.
  if (n->received.size() > n->receivedOffset || n->done) {
    // A failed transfer shows its error only after the bytes received before it have been read.
    // After a good one the read succeeds with length 0, which marks the end.
    if (n->received.size() == n->receivedOffset && n->doneError) return Fail(n->doneError);
    buffers->dwBufferLength = FillRead(*n, static_cast<char*>(buffers->lpvBuffer), buffers->dwBufferLength);
    ResumeIfPaused(n);
    return TRUE;
  }
  if (!BeginOp(n, Op::kRead)) return FALSE;
  n->readTo = static_cast<char*>(buffers->lpvBuffer);
  n->readLength = buffers->dwBufferLength;
  n->readOut = nullptr;
  // dwBufferLength is the room on entry and the count on completion, so the structure itself must
  // stay valid until then, not just the buffer inside it.
  n->readBuffers = buffers;
  return Started(n, lk);
}

BOOL InternetReadFile(HINTERNET request, LPVOID buffer, DWORD length, DWORD* read) {
  if (read == nullptr || (buffer == nullptr && length)) return Fail(ERROR_INVALID_PARAMETER);
  NodeRef n = FindKind(request, Kind::kRequest);
  if (!n) return FALSE;
  std::unique_lock<std::mutex> lk(n->mu);
  if (!n->started) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  // Does the same as InternetReadFileExA but reports the count through its own pointer. With a
  // non-zero length, a successful read of 0 bytes means the end of the body.
  if (n->received.size() > n->receivedOffset || n->done) {
    if (n->received.size() == n->receivedOffset && n->doneError) return Fail(n->doneError);
    *read = FillRead(*n, static_cast<char*>(buffer), length);
    ResumeIfPaused(n);
    return TRUE;
  }
  if (!BeginOp(n, Op::kRead)) return FALSE;
  *read = 0;
  n->readTo = static_cast<char*>(buffer);
  n->readLength = length;
  n->readOut = read;
  n->readBuffers = nullptr;
  return Started(n, lk);
}

BOOL HttpQueryInfoA(HINTERNET request, DWORD infoLevel, LPVOID buffer, DWORD* bufferLength, DWORD* index) {
  NodeRef n = FindKind(request, Kind::kRequest);
  if (!n) return FALSE;
  std::lock_guard<std::mutex> g(n->mu);
  // Request headers are those libcurl really sent, as recorded by OnDebug, not the list the caller
  // built. The lock stays held during the query, so a header arriving now cannot change the store
  // while it is read.
  const HeaderStore& store = (infoLevel & HTTP_QUERY_FLAG_REQUEST_HEADERS) ? n->requestSent : n->response;
  return QueryHeaderStore(store, infoLevel, buffer, bufferLength, index);
}

BOOL InternetSetOptionA(HINTERNET handle, DWORD option, LPVOID buffer, DWORD length) {
  // Comes before the handle lookup, because it concerns the cookies shared by the process; the
  // handle may be anything.
  if (option == INTERNET_OPTION_END_BROWSER_SESSION) {
    plat::inet::EndCookieSession();
    return TRUE;
  }
  NodeRef n = Find(handle);
  if (!n) return Fail(ERROR_INVALID_HANDLE);
  auto dword = [&](DWORD* out) {
    // memcpy is used since the caller's buffer need not be aligned for a DWORD. A larger buffer is
    // accepted and only its first bytes are used.
    if (buffer == nullptr || length < sizeof(DWORD)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(out, buffer, sizeof(DWORD));
    return TRUE;
  };
  auto text = [&] {
    const char* s = static_cast<const char*>(buffer);
    // A length of 0 means that the text ends with a NUL, searched for within 65536 bytes. A null
    // buffer gives an empty string, which clears the option so that the parent's value applies
    // again.
    return s ? std::string(s, strnlen(s, length ? length : 0x10000)) : std::string();
  };
  std::lock_guard<std::mutex> g(n->mu);
  // The values are only stored here. BuildTransfer reads them, so a change takes effect at the
  // next send and not on a transfer already running.
  switch (option) {
    case INTERNET_OPTION_CONNECT_TIMEOUT: return dword(&n->connectTimeout);
    case INTERNET_OPTION_SEND_TIMEOUT: return dword(&n->sendTimeout);
    case INTERNET_OPTION_RECEIVE_TIMEOUT: return dword(&n->receiveTimeout);
    case INTERNET_OPTION_USERNAME: n->user = text(); return TRUE;
    case INTERNET_OPTION_PASSWORD: {
      std::string s = text();
      n->password.Set(s);
      // Overwrites the temporary copy of the password; unlike a plain memset, the compiler does
      // not drop this call.
      OPENSSL_cleanse(s.data(), s.size());
      return TRUE;
    }
    case INTERNET_OPTION_PROXY_USERNAME: n->proxyUser = text(); return TRUE;
    case INTERNET_OPTION_PROXY_PASSWORD: {
      std::string s = text();
      n->proxyPassword.Set(s);
      OPENSSL_cleanse(s.data(), s.size());
      return TRUE;
    }
    case INTERNET_OPTION_SECURITY_FLAGS: {
      DWORD flags = 0;
      if (!dword(&flags)) return FALSE;
      // A request to skip any of these certificate checks fails openly, so the caller does not
      // believe that it took effect. Other bits are accepted but not stored, and a query of this
      // option answers 0.
      if (flags & (SECURITY_FLAG_IGNORE_REVOCATION | SECURITY_FLAG_IGNORE_UNKNOWN_CA |
                   SECURITY_FLAG_IGNORE_WRONG_USAGE | SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                   SECURITY_FLAG_IGNORE_CERT_DATE_INVALID)) {
        fprintf(stderr, "qorhs-inet: request to ignore certificate errors (0x%x) refused\n",
                static_cast<unsigned>(flags));
        return Fail(ERROR_INTERNET_OPTION_NOT_SETTABLE);
      }
      return TRUE;
    }
    case INTERNET_OPTION_IGNORE_OFFLINE: return TRUE;
    case INTERNET_OPTION_CLIENT_CERT_CONTEXT: {
      if (buffer == nullptr || length < sizeof(CERT_CONTEXT)) return Fail(ERROR_INVALID_PARAMETER);
      auto data = CertDataOf(static_cast<PCCERT_CONTEXT>(buffer));
      if (!data) return Fail(ERROR_INVALID_PARAMETER);
      // The node shares ownership of the certificate data, so a transfer being built can go on
      // using it even if the option is replaced or the handle is closed.
      n->clientCert = std::move(data);
      return TRUE;
    }
    default: return Fail(ERROR_INTERNET_INVALID_OPTION);
  }
}

BOOL InternetQueryOptionA(HINTERNET handle, DWORD option, LPVOID buffer, DWORD* length) {
  NodeRef n = Find(handle);
  if (!n) return Fail(ERROR_INVALID_HANDLE);
  if (length == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  DWORD value = 0;
  switch (option) {
    // Answers the value in effect, which may come from the connection or the session, and 0 when
    // none is set. No lock is held here, so false makes Inherited lock the first node as well.
    case INTERNET_OPTION_CONNECT_TIMEOUT: value = Inherited(n, [](const Node& x) { return x.connectTimeout; }, false); break;
    case INTERNET_OPTION_SEND_TIMEOUT: value = Inherited(n, [](const Node& x) { return x.sendTimeout; }, false); break;
    case INTERNET_OPTION_RECEIVE_TIMEOUT: value = Inherited(n, [](const Node& x) { return x.receiveTimeout; }, false); break;
    case INTERNET_OPTION_SECURITY_FLAGS: value = 0; break;
    default: return Fail(ERROR_INTERNET_INVALID_OPTION);
  }
  if (buffer == nullptr || *length < sizeof(DWORD)) {
    *length = sizeof(DWORD);
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(buffer, &value, sizeof value);
  *length = sizeof(DWORD);
  return TRUE;
}

BOOL InternetCloseHandle(HINTERNET handle) {
  // Taking the id out of the table comes first: of two threads closing the same handle only one
  // gets the node, and the other gets ERROR_INVALID_HANDLE. New lookups fail from here on, while
  // calls already running keep their references.
  auto removed = Handles().Remove(FromHandle(handle));
  if (!removed) return Fail(ERROR_INVALID_HANDLE);
  NodeRef n = *removed;
  if (n->parent) {
    std::lock_guard<std::mutex> g(n->parent->mu);
    // Drops the id from the parent's list, so a long-lived connection does not collect the ids of
    // finished requests. The parent's lock is released before CloseNode takes the node's own.
    std::erase(n->parent->children, n->id);
  }
  CloseNode(n);
  return TRUE;
}

namespace plat::testing {
HINTERNET InetRequestWithHeaders(const char* block, std::size_t length) {
  return plat::inet::NewRequestWithHeaders(block, length);
}
std::size_t InetLiveHandles() { return plat::inet::LiveHandles(); }
}  // namespace plat::testing
