// A small HTTP/1.1 server for page script: one listening socket, each
// request read on a thread of its own, handed to the owner's handler and
// answered with "Connection: close". Requests for "/Events" may wait for a
// named event pushed into a queue that the servers of one container share
// (a long-poll events listener).
#pragma once
#include <plat/types.h>
#include <plat/winsock.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using HTTPHeaderList = std::vector<std::pair<std::string, std::string>>;

// Limits of the request line and of the default Server header value.
constexpr size_t kHTTPServerMaxRequestLine = 2048;
constexpr size_t kHTTPServerMaxServerName = 515;
// Answer code with which an events handler asks to wait for its event.
constexpr int kHTTPServerWaitForEvent = 0x2001;
// Events older than this are discarded.
constexpr DWORD kHTTPServerEventLifetimeMs = 10000;

// Header lines of text, each ended by CR LF (a last line without one is
// ignored); with skipFirst everything up to the first CR LF is skipped (a
// text without one gives nothing). A line with a colon gives the name before
// the first colon and the value after it, blanks and tabs removed at both
// ends of the value. trimmed receives the name with blanks and tabs removed
// at both ends too, asWritten the name unchanged; either may be null.
void ParseHeaderLines(bool skipFirst, std::string_view text, HTTPHeaderList* trimmed, HTTPHeaderList* asWritten);

// The request line of head (up to its first CR LF, or all of it).
std::string_view HTTPRequestLine(std::string_view head);
// True for a GET of an HTTP/1.1 request line whose path begins with "/Events".
bool IsHTTPEventsRequest(std::string_view requestLine);

// "HTTP/1.1 200 OK", Content-Length, the header items of headerText (name,
// colon and value without a blank) followed by the defaults that the text
// does not name (Content-Type text/plain, Server, Cache-control, Connection
// close), an empty line and the body. Tabs of the head are removed.
std::string BuildHTTPServerAnswer(std::string_view body, std::string_view headerText, std::string_view serverName);
// The 404 answer with an empty body and serverName as Server.
std::string BuildHTTPServerNotFound(std::string_view serverName);
// The 400 answer for a request line over kHTTPServerMaxRequestLine.
std::string BuildHTTPServerBadRequest();

// Named events with their push time; shared by the servers of one container.
class HTTPEventQueue {
 public:
  HTTPEventQueue();
  ~HTTPEventQueue();
  HTTPEventQueue(const HTTPEventQueue&) = delete;
  HTTPEventQueue& operator=(const HTTPEventQueue&) = delete;

  void Push(std::string name, std::string data);
  // Waits up to timeoutMs for the oldest fresh event named name and takes
  // its data; events of that name that have grown stale are discarded on
  // the way. False on time-out, when *cancel turns true (after WakeAll), or
  // at once for an empty name.
  bool Wait(const std::string& name, DWORD timeoutMs, const std::atomic<bool>* cancel, std::string* data);
  // Wakes every waiter so that it looks at its cancel flag.
  void WakeAll();
  // Removes every stale event.
  void DropStale();
  size_t Size();
  // Waiters currently inside Wait.
  unsigned Waiters();

 private:
  struct Event {
    std::string name;
    std::string data;
    DWORD tick;
  };
  struct Lock;
  std::unique_ptr<Lock> lock_;
  std::deque<Event> events_;
  unsigned waiters_ = 0;
};

// One request as the handler sees it.
struct HTTPServerRequest {
  SOCKET id = INVALID_SOCKET;
  std::string requestLine;
  std::string content;
  HTTPHeaderList headers;  // names and values trimmed
  std::string fromIP;
};

// The handler's answer. Without valid the 404 answer is sent.
struct HTTPServerAnswer {
  bool valid = false;
  int code = 0;
  std::string body;     // for an events wait: the event name
  std::string headers;  // header lines, each ended by CR LF
};

// Called on the request threads; the owner makes them reach its script.
class HTTPServerHandler {
 public:
  virtual ~HTTPServerHandler() = default;
  virtual HTTPServerAnswer OnRequest(const HTTPServerRequest& request) = 0;
  virtual HTTPServerAnswer OnEventListener(const HTTPServerRequest& request) = 0;
  // A connection closed by its peer before it sent a request.
  virtual void OnClose(SOCKET id) = 0;
};

struct HTTPServerSettings {
  DWORD address = INADDR_ANY;  // host order
  int port = 7080;
  std::string serverName = "QORHS";     // default Server of an answer: the application's name and version
  std::string notFoundName = "QORHS";   // Server of a 404: the application's name
  DWORD eventWaitMs = 60000;    // longest wait of an events request
  unsigned maxRequestThreads = 128;  // requests served at once
  DWORD receiveTimeoutMs = 30000;  // a silent connection is dropped after it
};

class HTTPServer : public std::enable_shared_from_this<HTTPServer> {
 public:
  // handler must outlive every call until Shutdown returns.
  static std::shared_ptr<HTTPServer> Create(HTTPServerHandler* handler, std::shared_ptr<HTTPEventQueue> events,
                                            HTTPServerSettings settings);
  ~HTTPServer();

  // 0 listening, 2 failure (socket, bind, listen or thread).
  int StartListener();
  // Closes the listening socket and ends every events wait with 404; the
  // connections being answered finish on their own. 0.
  int StopListener();
  // 0 with the event queued, 2 without a queue.
  int PushEvent(std::string name, std::string data);
  // StopListener, then waits until the accept thread and every request
  // thread have ended; no handler is called after it returns.
  void Shutdown();

  int Port() const { return port_.load(); }  // the bound port, 0 when not listening
  size_t Connections();                     // accepted connections not yet closed
  unsigned Threads() const { return threads_.load(); }

 private:
  HTTPServer(HTTPServerHandler* handler, std::shared_ptr<HTTPEventQueue> events, HTTPServerSettings settings);
  static DWORD WorkerThread(LPVOID param);
  void Work(SOCKET listening);
  void Serve(SOCKET s);
  void Forget(SOCKET s);

  HTTPServerHandler* handler_;
  std::shared_ptr<HTTPEventQueue> events_;
  const HTTPServerSettings settings_;
  std::mutex mu_;
  std::condition_variable changed_;
  SOCKET listening_ = INVALID_SOCKET;
  std::set<SOCKET> connections_;
  bool accepting_ = false;  // a worker waits in accept
  unsigned idle_ = 0;       // workers waiting for their turn at accepting
  bool shutdown_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<int> port_{0};
  std::atomic<unsigned> threads_{0};
};
