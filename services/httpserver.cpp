/*
 * Answers HTTP requests through a handler, with a pool of workers on one listening socket, and
 * lets "/Events" requests wait for named events. StartListener starts the first WorkerThread; Work
 * accepts a connection, makes sure another worker can take the next and calls Serve, which reads
 * one request, asks the handler, sends one answer and closes. HTTPEventQueue has its own lock and
 * passes pushed events to waiting requests. mu_ guards the listening socket, the connection set
 * and the workers' turn-taking. Shutdown returns once the last worker has left.
 */
#include "services/httpserver.h"

#include <plat/clock.h>
#include <plat/condvar.h>
#include <plat/handles.h>
#include <plat/heap.h>
#include <plat/sync.h>
#include <plat/thread.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "services/httptext.h"
#include "services/sockhelp.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view v) {
  while (!v.empty() && IsBlank(v.front())) v.remove_prefix(1);
  while (!v.empty() && IsBlank(v.back())) v.remove_suffix(1);
  return v;
}

// The comparison is exact, case included, so a handler must spell a name as the defaults below do
// to replace one.
bool HasItem(const HTTPHeaderList& list, std::string_view name) {
  for (const auto& item : list)
    if (item.first == name) return true;
  return false;
}

// Works in place: out never passes the character being read, so nothing unread is overwritten.
void RemoveTabs(std::string* text) {
  size_t out = 0;
  for (char c : *text)
    if (c != '\t') (*text)[out++] = c;
  text->resize(out);
}

void SendAll(SOCKET s, const std::string& bytes) {
  if (!bytes.empty()) SendBuffer(s, bytes.data(), static_cast<int>(bytes.size()), SOCKIO_RETRY_TIMEOUT);
}

constexpr unsigned kIdleWorkers = 4;

// The shared_ptr keeps the server alive for as long as the worker runs; WorkerThread takes
// ownership of the record.
struct RequestStart {
  std::shared_ptr<HTTPServer> server;
  SOCKET socket;
};

}  // namespace

// Either list may be null. Only lines closed by CR LF count, so an unfinished last line is left
// out, as are lines without a colon. The split is at the first colon: "Host: a:80" gives "Host"
// and "a:80". Values are trimmed in both lists, names only in the first.
void ParseHeaderLines(bool skipFirst, std::string_view text, HTTPHeaderList* trimmed, HTTPHeaderList* asWritten) {
  if (skipFirst) {
    const size_t first = text.find("\r\n");
    if (first == std::string_view::npos) return;
    text.remove_prefix(first + 2);
  }
  for (size_t end = text.find("\r\n"); end != std::string_view::npos; end = text.find("\r\n")) {
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 2);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string value(TrimBlanks(line.substr(colon + 1)));
    if (trimmed) trimmed->emplace_back(std::string(TrimBlanks(name)), value);
    if (asWritten) asWritten->emplace_back(std::string(name), value);
  }
}

// The result points into head and is valid only as long as that text is.
std::string_view HTTPRequestLine(std::string_view head) {
  const size_t end = head.find("\r\n");
  return end == std::string_view::npos ? head : head.substr(0, end);
}

bool IsHTTPEventsRequest(std::string_view requestLine) {
  std::string line(requestLine.substr(0, kHTTPServerMaxRequestLine));
  line = line.substr(0, line.find("\r\n"));
  if (GetHTTPRequestMethod((line + "\r\n").c_str()) != kHTTPMethodGet) return false;
  // The second token of "GET <path> HTTP/1.1".
  size_t at = line.find_first_of(" \t");
  if (at == std::string::npos) return false;
  at = line.find_first_not_of(" \t", at);
  if (at == std::string::npos) return false;
  // Only seven characters are compared: "/Events?name=a" matches, while "/Event" and "/events" do
  // not.
  return line.compare(at, 7, "/Events") == 0;
}

std::string BuildHTTPServerAnswer(std::string_view body, std::string_view headerText, std::string_view serverName) {
  HTTPHeaderList items;
  ParseHeaderLines(false, headerText, nullptr, &items);
  // Defaults are added only for names that the header text did not give, so the handler's own
  // values stand.
  if (!HasItem(items, "Content-Type")) items.emplace_back("Content-Type", "text/plain");
  if (!HasItem(items, "Server")) items.emplace_back("Server", std::string(serverName.substr(0, kHTTPServerMaxServerName)));
  if (!HasItem(items, "Cache-control")) items.emplace_back("Cache-control", "private, no-cache");
  if (!HasItem(items, "Connection")) items.emplace_back("Connection", "close");
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& item : items) {
    // A header text line cannot carry a line end of its own into the head.
    if (item.first.find_first_of("\r\n") != std::string::npos || item.second.find_first_of("\r\n") != std::string::npos)
      continue;
    head += item.first + ":" + item.second + "\r\n";
  }
  head += "\r\n";
  // Done before the body is appended, so tabs inside the body survive and Content-Length stays
  // right.
  RemoveTabs(&head);
  head.append(body);
  return head;
}

std::string BuildHTTPServerNotFound(std::string_view serverName) {
  std::string head =
      "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nContent-Type: text/plain\r\nServer: " +
      std::string(serverName.substr(0, kHTTPServerMaxServerName)) +
      "\r\nCache-control: private, no-cache\r\nConnection: close\r\n\r\n";
  RemoveTabs(&head);
  return head;
}

std::string BuildHTTPServerBadRequest() {
  return "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// ---- events queue ----

struct HTTPEventQueue::Lock {
  // cs guards events_ and waiters_; cv is signalled when an event arrives or when waiters should
  // look at their cancel flag again.
  CRITICAL_SECTION cs;
  CONDITION_VARIABLE cv;
};

HTTPEventQueue::HTTPEventQueue() : lock_(std::make_unique<Lock>()) {
  InitializeCriticalSection(&lock_->cs);
  InitializeConditionVariable(&lock_->cv);
}

HTTPEventQueue::~HTTPEventQueue() { DeleteCriticalSection(&lock_->cs); }

void HTTPEventQueue::Push(std::string name, std::string data) {
  EnterCriticalSection(&lock_->cs);
  events_.push_back(Event{std::move(name), std::move(data), GetTickCount()});
  LeaveCriticalSection(&lock_->cs);
  // Waiters look for different names, so waking just one could reach the wrong one and leave the
  // event lying.
  WakeAllConditionVariable(&lock_->cv);
}

void HTTPEventQueue::WakeAll() {
  // Taking the lock for a moment is needed: a waiter that has just read its cancel flag as false
  // holds it until it sleeps, so the wake below cannot fall in between and be lost. The flag must
  // be set before this call.
  EnterCriticalSection(&lock_->cs);
  LeaveCriticalSection(&lock_->cs);
  WakeAllConditionVariable(&lock_->cv);
}

// Gives the oldest live event of that name to one caller and removes it. Expired events of the
// same name are dropped on the way, others left alone. An empty name fails at once.
bool HTTPEventQueue::Wait(const std::string& name, DWORD timeoutMs, const std::atomic<bool>* cancel,
                          std::string* data) {
  if (name.empty()) return false;
  const DWORD start = GetTickCount();
  EnterCriticalSection(&lock_->cs);
  ++waiters_;
  bool found = false;
  for (;;) {
    const DWORD now = GetTickCount();
    for (auto it = events_.begin(); it != events_.end();) {
      if (it->name != name) {
        // Unsigned subtraction stays right when the tick count wraps: now 5 and tick 0xFFFFFFFB
        // give an age of 10.
        ++it;
      } else if (now - it->tick > kHTTPServerEventLifetimeMs) {
        it = events_.erase(it);
      } else {
        *data = std::move(it->data);
        events_.erase(it);
        found = true;
        break;
      }
    }
    // Tested after the search, so an event already queued is delivered even when the wait is being
    // cancelled.
    if (found || (cancel && cancel->load())) break;
    const DWORD waited = now - start;
    if (waited >= timeoutMs) break;
    // Sleeping releases the lock so that Push can enter. A wake may concern another name, so the
    // loop searches again and sleeps only for the rest: 1000 ms with 300 passed leaves 700.
    SleepConditionVariableCS(&lock_->cv, &lock_->cs, timeoutMs - waited);
  }
  --waiters_;
  LeaveCriticalSection(&lock_->cs);
  return found;
}

// Wait clears only the name it looks for; this removes expired events that nobody asks for.
void HTTPEventQueue::DropStale() {
  EnterCriticalSection(&lock_->cs);
  const DWORD now = GetTickCount();
  for (auto it = events_.begin(); it != events_.end();) {
    if (now - it->tick > kHTTPServerEventLifetimeMs)
      it = events_.erase(it);
    else
      ++it;
  }
  LeaveCriticalSection(&lock_->cs);
}

size_t HTTPEventQueue::Size() {
  EnterCriticalSection(&lock_->cs);
  const size_t n = events_.size();
  LeaveCriticalSection(&lock_->cs);
  return n;
}

unsigned HTTPEventQueue::Waiters() {
  EnterCriticalSection(&lock_->cs);
  const unsigned n = waiters_;
  LeaveCriticalSection(&lock_->cs);
  return n;
}

// ---- server ----

HTTPServer::HTTPServer(HTTPServerHandler* handler, std::shared_ptr<HTTPEventQueue> events, HTTPServerSettings settings)
    : handler_(handler), events_(std::move(events)), settings_(std::move(settings)) {}

std::shared_ptr<HTTPServer> HTTPServer::Create(HTTPServerHandler* handler, std::shared_ptr<HTTPEventQueue> events,
                                               HTTPServerSettings settings) {
  if (settings.maxRequestThreads == 0) settings.maxRequestThreads = 1;
  return std::shared_ptr<HTTPServer>(new HTTPServer(handler, std::move(events), std::move(settings)));
}

// Each worker holds a reference, so none is running here and no lock is needed. It also means that
// dropping the caller's reference does not end a listening server; StopListener or Shutdown does.
HTTPServer::~HTTPServer() {
  SOCKET s = listening_;
  if (s != INVALID_SOCKET) CloseSocketExt(&s);
}

// Answers 0 on success and 2 on failure, which includes a listener already running and a server
// that was shut down. The lock is held to the end, so the new worker, which first takes it, finds
// the state complete.
int HTTPServer::StartListener() {
  std::unique_lock<std::mutex> g(mu_);
  if (listening_ != INVALID_SOCKET || shutdown_) return 2;
  SOCKET s = ws::socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return 2;
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(settings_.address);
  a.sin_port = htons(static_cast<u_short>(settings_.port));
  int len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, SOMAXCONN) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    LogPrint("QORHTTPServer: cannot listen on port %d (%d)", settings_.port, ws::WSAGetLastError());
    CloseSocketExt(&s);
    return 2;
  }
  listening_ = s;
  stopping_ = false;
  // Counted before the thread starts, so Shutdown cannot see zero while a worker is on its way.
  ++threads_;
  HANDLE t = CreateThread(nullptr, 0, WorkerThread, new RequestStart{shared_from_this(), s}, 0, nullptr);
  if (!t) {
    --threads_;
    listening_ = INVALID_SOCKET;
    CloseSocketExt(&s);
    return 2;
  }
  CloseHandle(t);
  port_ = ntohs(a.sin_port);
  return 0;
}

// Does not wait for the workers. Those waiting or accepting find that listening_ is no longer
// their socket and leave; those serving finish their answer first.
int HTTPServer::StopListener() {
  SOCKET s;
  {
    std::lock_guard<std::mutex> g(mu_);
    s = listening_;
    listening_ = INVALID_SOCKET;
    stopping_ = true;
    port_ = 0;
  }
  changed_.notify_all();
  // Shutting the listening socket down ends the pending accept.
  if (s != INVALID_SOCKET) {
    shutdown(s, SD_BOTH);
    CloseSocketExt(&s);
  }
  if (events_) events_->WakeAll();
  return 0;
}

int HTTPServer::PushEvent(std::string name, std::string data) {
  if (!events_) return 2;
  events_->Push(std::move(name), std::move(data));
  return 0;
}

// Must not be called from a handler: its worker would wait for itself. Setting the flag first
// keeps a later StartListener from adding workers.
void HTTPServer::Shutdown() {
  {
    std::lock_guard<std::mutex> g(mu_);
    shutdown_ = true;
  }
  StopListener();
  // Waits that began before the flag was seen are woken again until they end.
  std::unique_lock<std::mutex> g(mu_);
  while (threads_.load() != 0) {
    g.unlock();
    if (events_) events_->WakeAll();
    g.lock();
    changed_.wait_for(g, std::chrono::milliseconds(50), [this] { return threads_.load() == 0; });
  }
}

size_t HTTPServer::Connections() {
  std::lock_guard<std::mutex> g(mu_);
  return connections_.size();
}

DWORD HTTPServer::WorkerThread(LPVOID param) {
  std::unique_ptr<RequestStart> start(static_cast<RequestStart*>(param));
  start->server->Work(start->socket);
  return 0;
}

// Each worker takes turns at accepting: the one that accepted serves the
// connection itself while an idle or a new worker accepts the next. At most
// maxRequestThreads workers exist; when all of them serve, new connections
// wait in the backlog.
void HTTPServer::Work(SOCKET listening) {
  std::unique_lock<std::mutex> g(mu_);
  for (;;) {
    ++idle_;
    // One worker at a time sits in accept; the others wait here for their turn or for the socket
    // to be replaced.
    changed_.wait(g, [&] { return listening_ != listening || !accepting_; });
    --idle_;
    if (listening_ != listening) break;
    accepting_ = true;
    // accept may block for long, and StopListener needs this lock to end it.
    g.unlock();
    SOCKET client = accept(listening, nullptr, nullptr);
    g.lock();
    accepting_ = false;
    if (client == INVALID_SOCKET) {
      if (listening_ != listening) break;
      changed_.notify_all();
      g.unlock();
      Sleep(1);  // a failed accept is not retried at once
      g.lock();
      continue;
    }
    connections_.insert(client);
    // With a limit of 2, the first connection starts a second worker; when that one accepts too, 2
    // < 2 fails and further clients wait until a worker is done.
    if (idle_ == 0 && threads_.load() < settings_.maxRequestThreads) {
      ++threads_;
      HANDLE t = CreateThread(nullptr, 0, WorkerThread, new RequestStart{shared_from_this(), listening}, 0, nullptr);
      if (t)
        CloseHandle(t);
      else
        --threads_;
    }
    changed_.notify_all();
    g.unlock();
    Serve(client);
    g.lock();
    if (idle_ >= kIdleWorkers) break;  // enough workers wait already
  }
  --threads_;
  g.unlock();
  changed_.notify_all();
}

void HTTPServer::Forget(SOCKET s) {
  {
    // Erased before the socket is closed, since the system may give the same number to a new
    // connection, whose entry would then be removed instead.
    std::lock_guard<std::mutex> g(mu_);
    connections_.erase(s);
  }
  shutdown(s, SD_BOTH);
  CloseSocketExt(&s);
}

void HTTPServer::Serve(SOCKET s) {
  SetSocketTimeOut(s, settings_.receiveTimeoutMs);
  char* head = nullptr;
  char* body = nullptr;
  int bodyLength = 0;
  // Only a connection its peer closed before sending anything reaches the
  // close handler; one that sent a request that cannot be read (cut short,
  // too large, silent until the time-out) is dropped without an answer.
  char first = 0;
  // Peeking leaves the byte in place, so ReadHTTPMessage still gets the whole request.
  const int peeked = recv(s, &first, 1, MSG_PEEK);
  if (peeked == 0) {
    if (handler_) handler_->OnClose(s);
    if (events_) events_->DropStale();
    Forget(s);
    return;
  }
  if (peeked < 0 || !ReadHTTPMessage(s, &head, &body, &bodyLength)) {
    Forget(s);
    return;
  }
  // This view and requestLine point into head, which is therefore freed only after the answer is
  // built.
  const std::string_view headText(head);
  const std::string_view requestLine = HTTPRequestLine(headText);
  std::string answer;
  if (requestLine.size() > kHTTPServerMaxRequestLine) {
    answer = BuildHTTPServerBadRequest();
  } else {
    HTTPServerRequest request;
    request.id = s;
    request.requestLine.assign(requestLine);
    if (body) request.content.assign(body, static_cast<size_t>(bodyLength));
    ParseHeaderLines(true, headText, &request.headers, nullptr);
    in_addr peer{};
    peer.s_addr = GetPeerAddress(s);
    request.fromIP = ws::inet_ntoa(peer);
    const bool events = IsHTTPEventsRequest(requestLine);
    HTTPServerAnswer a;
    // Runs on the worker's thread without mu_ held, so calls for several connections can overlap
    // and the handler must allow for that.
    if (handler_) a = events ? handler_->OnEventListener(request) : handler_->OnRequest(request);
    if (!a.valid) {
      answer = BuildHTTPServerNotFound(settings_.notFoundName);
    } else if (events && a.code == kHTTPServerWaitForEvent) {
      std::string data;
      // Here the handler's body is the name of the event to wait for, and the event's data becomes
      // the body sent. The worker stays occupied meanwhile and counts against maxRequestThreads. A
      // time-out or a stop gives the 404 answer.
      if (events_ && events_->Wait(a.body, settings_.eventWaitMs, &stopping_, &data))
        answer = BuildHTTPServerAnswer(data, a.headers, settings_.serverName);
      else
        answer = BuildHTTPServerNotFound(settings_.notFoundName);
    } else {
      answer = BuildHTTPServerAnswer(a.body, a.headers, settings_.serverName);
    }
  }
  SendAll(s, answer);
  HeapFree(GetProcessHeap(), 0, head);
  if (body) HeapFree(GetProcessHeap(), 0, body);
  // Each answer closes its connection.
  Forget(s);
}
