/*
 * Turns socket notifications into SIP transactions' work. A dedicated thread owns a hidden window;
 * its messages pass through SIPServeSocketEvent, which reads, accepts or drops a socket. A read
 * finds the socket's transaction, takes one datagram or frames one stream message, splits header
 * from body and hands both to SIPListenerProcessMessage. There the text is parsed into a record,
 * requests go to a handler chosen by method, and responses are first matched to the client
 * transaction they answer. The window state and the lossy-test counters are process-wide, each
 * under its own mutex, and the dispatch table is one shared object whose empty entries are
 * tolerated.
 */
#include "sip/sip_listener.h"

#include <plat/clock.h>
#include <plat/handles.h>
#include <plat/thread.h>
#include <plat/wait.h>
#include <plat/user.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <vector>

#include "core/log.h"
#include "services/sockhelp.h"
#include "sip/sip_builder.h"
#include "sip/sip_events.h"
#include "sip/sip_match.h"
#include "sip/sip_parser.h"
#include "sip/sip_send.h"
#include "sip/sip_state.h"
#include "sip/sip_text.h"
#include "sip/sip_trace.h"

namespace {

// The middle range takes in network down, unreachable and reset, connection aborted and connection
// reset. A timeout is not in the set, nor is 65535, the framing failure of SIPReadStreamMessage,
// so SIPReceiveMessage reports both as 2 and not as kSIPReadGone.
bool IsGoneError(int e) {
  return e == WSAENOTSOCK || (e >= WSAENETDOWN && e <= WSAECONNRESET) || e == WSAENOTCONN || e == WSAEDISCON;
}

int Num(SOCKET s) { return static_cast<int>(ws::SocketNumber(s)); }

// Guards the map below. The map is allocated once and not freed, so it stays usable while other
// statics are being destroyed at exit.
std::mutex g_dropMu;
std::map<std::string, int>& DropCounters() {
  static auto* m = new std::map<std::string, int>();
  return *m;
}

// ---- the socket window ----
std::mutex g_windowMu;
// Written under g_windowMu. The handle is kept for the join, the id for posting the quit message.
HANDLE g_windowThread = nullptr;
DWORD g_windowThreadId = 0;

// The caller holds g_windowMu, and the thread must already be on its way out, because the wait has
// no time limit.
void JoinWindowThread() {
  WaitForSingleObject(g_windowThread, INFINITE);
  CloseHandle(g_windowThread);
  g_windowThread = nullptr;
}
HWND g_window = nullptr;
UINT g_message = 0;

// Runs on the window's thread, so handlers reached from here hold up later socket events until
// they return. The test for zero keeps message number 0 (WM_NULL) from passing as a socket event
// while g_message is still unset.
LRESULT SocketWindowProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m != 0 && m == g_message) {
    SIPServeSocketEvent(static_cast<SOCKET>(w), WSAGETSELECTEVENT(l));
    return 0;
  }
  return DefWindowProcA(h, m, w, l);
}

void LogDropped(const char* what, const SIPHandle& t) {
  LogPrint("SIPListenerProcessMessage: SIP: %08X - no handler for %s", SIPWeakId(t), what);
}

void CallRequest(SIPDispatchTable::Request fn, const char* what, const SIPHandle& t) {
  if (fn)
    fn(t);
  else
    LogDropped(what, t);
}

void CallResponse(SIPDispatchTable::Response fn, const char* what, int status, const SIPHandle& r,
                  const SIPHandle& c) {
  if (fn)
    fn(status, r, c);
  else
    LogDropped(what, r);
}

// Nothing is sent when the response text cannot be prepared.
void Answer(int code, const SIPHandle& t) {
  if (SIPPrepareResponseBuffer(code, nullptr, nullptr, nullptr, t)) SendSIPMessage(t, 0, nullptr);
}

void SetCompleted(const SIPHandle& c) { SIPSetTransactionState(c, kSIPCompleted); }

bool IsMethod(const SIPHandle& t, const char* m) { return SIPEqualsNoCase(t->msg.method, m); }

// Notes the packet's source in the topmost Via (RFC 3261 18.2.2), so that
// every answer goes back where the request came from.
void NoteSource(SIPViaEntry& via, const char* address, int port) {
  // Without a source address the Via stays as it was parsed.
  if (!address) return;
  std::string host = via.sentBy;
  size_t colon = host.find(':');
  // A bracketed IPv6 host has colons of its own, so the port is looked for after the bracket: in
  // "[::1]:5060" the pair "]:" is at 4, the cut falls at 5 and "[::1]" remains. A bracketed host
  // without a port is not cut.
  if (host.size() && host[0] == '[') colon = host.find("]:") == std::string::npos ? std::string::npos : host.find("]:") + 1;
  if (colon != std::string::npos) host.resize(colon);
  // The received field is filled in only when the sender wrote a different host from the one the
  // packet came from. An rport that already has a value is kept.
  if (!SIPEqualsNoCase(host.c_str(), address)) SIPCopy(via.received, address);
  if (via.rport == 0) via.rport = port;
}

}  // namespace

SIPDispatchTable& SIPGetDispatchTable() {
  static SIPDispatchTable table;
  return table;
}

// Calling it again while the window exists changes nothing and answers true. The mutex is held
// until the new thread has reported its window, so two callers cannot start two threads.
bool SIPStartSocketWindow() {
  std::lock_guard<std::mutex> g(g_windowMu);
  if (g_window) return true;
  g_message = RegisterWindowMessageA("CMSG_WSA_SIPTCP_EVENTMESSAGE");
  // Lives on this function's stack. The thread uses it no further than set_value, and the caller
  // waits on the future before it returns.
  struct Start {
    std::promise<HWND> ready;
  } start;
  g_windowThread = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* st = static_cast<Start*>(p);
        // A window class can be registered only once per process, while the thread may be started
        // again after a stop; the static makes later threads reuse the class. A failed
        // registration shows up as a null window just below.
        static bool registered = [] {
          WNDCLASSEXA wc{};
          wc.cbSize = sizeof wc;
          wc.lpfnWndProc = SocketWindowProc;
          wc.lpszClassName = "QORSIPSocketWindow";
          return RegisterClassExA(&wc) != 0;
        }();
        (void)registered;
        // The window has to be created on this thread, because Windows delivers a window's
        // messages to the queue of the thread that made it.
        HWND h = CreateWindowExA(0, "QORSIPSocketWindow", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
        st->ready.set_value(h);
        if (!h) return 0;
        // GetMessageA answers 0 for WM_QUIT and -1 for an error; the comparison with 0 ends the
        // loop on both.
        MSG m;
        while (GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
        // Only the thread that created a window may destroy it, which is why stopping goes through
        // WM_QUIT.
        DestroyWindow(h);
        return 0;
      },
      &start, 0, nullptr);
  if (!g_windowThread) return false;
  g_window = start.ready.get_future().get();
  // The thread reports a null window and then returns at once, so this join is short. It also
  // clears the handle for a later attempt.
  if (!g_window) {
    JoinWindowThread();
    return false;
  }
  g_windowThreadId = GetWindowThreadProcessId(g_window, nullptr);
  // Published last, when both the window and its message number are known.
  SetAsyncSocketWindow(g_window, g_message);
  return true;
}

// Must not be called from the window's own thread, for instance from a message handler: the join
// would then wait for itself. Without a window it does nothing.
void SIPStopSocketWindow() {
  std::lock_guard<std::mutex> g(g_windowMu);
  if (!g_window) return;
  // The window is withdrawn from the socket helpers before its thread is told to quit.
  SetAsyncSocketWindow(nullptr, 0);
  PostThreadMessageA(g_windowThreadId, WM_QUIT, 0, 0);
  JoinWindowThread();
  g_window = nullptr;
}

void SIPServeSocketEvent(SOCKET s, long event) {
  switch (event) {
    case FD_READ:
      SIPListenerOnNewRequest(s);
      break;
    case FD_ACCEPT:
      SIPListenerAcceptTCP(s);
      break;
    case FD_CLOSE:
      SIPConnectionListRemove(s);
      break;
    default:
      break;
  }
}

HWND SIPSocketWindow() { return g_window; }
UINT SIPSocketMessage() { return g_message; }

// Answers 1 when a message was read and processed, and 0 for an unknown socket, a read without a
// message or a message dropped by the lossy test mode.
int SIPListenerOnNewRequest(SOCKET s) {
  SIPHandle t;
  SIPSocketHandle sock;
  if (!SIPLookupConnection(s, &t, &sock)) return 0;
  if (!t) return 0;
  SIPAccountSettings* settings = SIPGetRootSettings(t.get());
  // With this test bit set the function leaves before reading, so the data stays in the socket.
  if (settings && (settings->TestOptions & 1)) return 0;
  std::vector<char> header(kSIPReceiveBuffer), body(kSIPReceiveBuffer);
  // Notifications are off while this call reads, so that the same data is not announced again in
  // the middle of the read. They come back on afterwards, unless framing closed the socket.
  DisableAsyncSocket(GetAsyncSocketWindow(), s);
  sockaddr_in source{};
  // A datagram is offered part of the buffers; a stream message, framed
  // whole into the header buffer, may fill them.
  SIPTransportBlock* transport = SIPGetRootTransport(t.get());
  const int offer = transport && transport->kind == 2 ? kSIPReceiveBuffer : kSIPReceiveOffer;
  int bodyLength = 0;
  int r = SIPReceiveMessage(&source, header.data(), offer, body.data(), offer,
                            SOCKIO_RETRY_TIMEOUT | SOCKIO_RETRY_WOULDBLOCK, t, sock, &bodyLength);
  if (!sock->IsClosed()) EnableAsyncSocket(s);
  // This also covers bytes that were neither a request nor a status line: the header then arrives
  // empty. A pong or a plain receive error skips both branches and ends in 0.
  if (r == 0) {
    in_addr a = source.sin_addr;
    std::string address = ws::inet_ntoa(a);
    return SIPListenerProcessMessage(std::string_view(body.data(), static_cast<size_t>(bodyLength)), header.data(),
                                     address.c_str(), ntohs(source.sin_port), t)
               ? 1
               : 0;
  }
  if (r == kSIPReadGone) {
    SIPTransportBlock* tb = SIPGetRootTransport(t.get());
    if (!tb || tb->kind != 2) {
      // An ICMP error on a datagram socket: the account keeps its socket and
      // its place, so Contact and Via keep their port.
      LogPrint("SIPListenerOnNewRequest: SIP: %08X - Destination unreachable, socket kept", SIPWeakId(t));
      return 0;
    }
    LogPrint("SIPListenerOnNewRequest: SIP: %08X - Socket has been closed...", SIPWeakId(t));
    // On a stream a lost connection is final, unlike the datagram case above, so its transaction
    // is taken off.
    SIPPopTransaction(t);
  }
  return 0;
}

// Answers 0 when reading ended normally, 2 for a lone keep-alive line end and 65535 when framing
// failed. On 0 the length counts header and body together, still joined in one buffer.
int SIPReadStreamMessage(char* buffer, int capacity, int* length, const SIPSocketHandle& s) {
  *length = 0;
  if (capacity < 2) return 65535;
  buffer[0] = 0;
  int leading = 0;       // CR and LF characters before the message
  bool leadingCRLF = true;
  for (;;) {
    // The header is read one byte at a time so that nothing beyond its blank line is consumed. A
    // second message sent right behind this one stays in the socket for the next call.
    char c;
    int amount = 1;
    int r = ReceiveBuffer(s->socket, &c, &amount, SOCKIO_RETURN_PARTIAL | SOCKIO_RETRY_WOULDBLOCK);
    if (r != 0 || amount != 1) break;
    if (*length == 0 && (c == '\r' || c == '\n')) {
      // Leading line ends are not kept: a message split after them is framed normally.
      leadingCRLF = leadingCRLF && ((leading == 0 && c == '\r') || (leading == 1 && c == '\n'));
      // Counts each leading line-end character, while leadingCRLF stays true only for an exact CR,
      // LF start. A lone "\r\n" gives 2 and true, which is the pong; "\n\n" gives 2 and false, and
      // "\r\n\r\n" waiting together gives 4, so neither is one.
      ++leading;
      // Line ends may be all the peer sent. Reading goes on only if more bytes are already
      // waiting, so that a keep-alive does not leave the loop waiting for a message.
      u_long ready = 0;
      ioctlsocket(s->socket, FIONREAD, &ready);
      if (ready > 0) continue;
      if (c == '\r') {
        // The LF of a line end split from its CR follows at once.
        ws::fd_set set;
        WS_FD_ZERO(&set);
        WS_FD_SET(s->socket, &set);
        // Half a second, given in microseconds.
        ws::timeval_ws wait{0, 500000};
        if (ws::select(0, &set, nullptr, nullptr, &wait) > 0) continue;
      }
      if (leading == 2 && leadingCRLF) {
        // Refreshed here because SIPReceiveMessage returns on a pong before it reaches its own
        // update of the tick.
        s->LastReceiveTick = GetTickCount();
        LogPrint("SIPKeepAlive: Socket: %d - Received PONG", Num(s->socket));
        return 2;
      }
      return 0;
    }
    // One byte is kept for the terminator: a capacity of 8193 holds 8192 bytes, and the next one
    // closes the connection. Once a header has been given up, the start of the next message can no
    // longer be found in the stream.
    if (*length >= capacity - 1) {
      LogPrint("SIPReadStreamMessage: Socket: %d - Header exceeds %d bytes, connection closed", Num(s->socket),
               capacity - 1);
      SIPCloseSocketConnections(s);
      if (!s->IsClosed()) s->Close();  // a socket outside the connection list
      *length = 0;
      buffer[0] = 0;
      return 65535;
    }
    buffer[(*length)++] = c;
    buffer[*length] = 0;
    if (*length < 4 || memcmp(buffer + *length - 4, "\r\n\r\n", 4) != 0) continue;
    // Header complete: read the body that Content-Length announces.
    std::string value;
    // Stays 0 when neither the long nor the compact header name is present; the message then ends
    // at its blank line.
    int n = 0;
    if (SIPFindHeaderValue(buffer, "Content-Length", ':', &value) || SIPFindHeaderValue(buffer, "l", ':', &value)) {
      SIPTrim(value);
      if (value.size() > 16) value.resize(16);
      n = SIPToInt(value);
    }
    if (n > 0) {
      // Subtracting avoids the overflow that adding a huge n to the length could cause. With a
      // 500-byte header in 8193 bytes there is room for 7692: a body of that size is read, one of
      // 7693 closes the connection.
      if (n > capacity - 1 - *length) {
        LogPrint("SIPReadStreamMessage: Socket: %d - Content-Length %d exceeds the buffer, connection closed",
                 Num(s->socket), n);
        SIPCloseSocketConnections(s);
        if (!s->IsClosed()) s->Close();  // a socket outside the connection list
        *length = 0;
        buffer[0] = 0;
        return 65535;
      }
      // The body follows its header at once; a peer that stops sending part
      // way would hold this thread, so the wait for it is bounded.
      const DWORD start = GetTickCount();
      // Counts body bytes apart from the length, which keeps marking the end of the header until
      // the whole body is in.
      int got = 0;
      while (got < n) {
        int r2 = recv(s->socket, buffer + *length + got, n - got, 0);
        if (r2 > 0) {
          got += r2;
          continue;
        }
        // A result of 0 is the peer's orderly close and sets no error code, so one is supplied.
        // The two codes tested next mean only that nothing has arrived yet.
        const int e = r2 == 0 ? WSAEDISCON : ws::WSAGetLastError();
        if (e != WSAEWOULDBLOCK && e != WSAETIMEDOUT) {
          LogPrint("SIPReadStreamMessage: Socket: %d - Body of %d bytes cut at %d, Error: %d", Num(s->socket), n, got,
                   e);
          buffer[*length] = 0;
          return 65535;
        }
        // The limit runs from the end of the header, and arriving bytes do not restart it. The
        // unsigned difference holds across the tick counter's wrap: from 0xFFFFFF00 to 0x100 is
        // 512 ms.
        if (GetTickCount() - start >= kSIPStreamBodyWaitMs) {
          LogPrint("SIPReadStreamMessage: Socket: %d - Body of %d bytes incomplete after %u ms (%d received), "
                   "connection closed",
                   Num(s->socket), n, static_cast<unsigned>(kSIPStreamBodyWaitMs), got);
          SIPCloseSocketConnections(s);
          if (!s->IsClosed()) s->Close();  // a socket outside the connection list
          *length = 0;
          buffer[0] = 0;
          return 65535;
        }
        Sleep(1);
      }
      *length += got;
      buffer[*length] = 0;
    }
    return 0;
  }
  return 0;
}

// Brings both transports to one result: 0 with the text split into header and body, kSIPReadPong,
// kSIPReadGone for a lost connection, or 2 for other errors. The header buffer doubles as the
// receive buffer for the whole message.
int SIPReceiveMessage(sockaddr_in* source, char* header, int headerCapacity, char* body, int bodyCapacity,
                      DWORD flags, const SIPHandle& t, const SIPSocketHandle& s, int* bodyLength) {
  if (bodyLength) *bodyLength = 0;
  if (!t || !s || !header || headerCapacity < 1) return 0;
  memset(header, 0, static_cast<size_t>(headerCapacity));
  if (body && bodyCapacity > 0) memset(body, 0, static_cast<size_t>(bodyCapacity));
  // Cleared first, so that the address and port read as zero if the peer's name cannot be
  // obtained.
  memset(source, 0, sizeof *source);
  SIPTransportBlock* tb = SIPGetRootTransport(t.get());
  bool tcp = tb && tb->kind == 2;
  int bytes = 0;
  int r;
  if (!tcp) {
    // Leaves room for the terminator: an offer of 4096 takes at most 4095 bytes of a datagram.
    int size = headerCapacity - 1;
    int len = sizeof *source;
    r = ReceiveFromBuffer(&size, s->socket, header, flags, reinterpret_cast<sockaddr*>(source), &len);
    bytes = size;
    if (r == 0 && bytes >= headerCapacity) bytes = headerCapacity - 1;
    if (r == 0 && bytes < 0) bytes = 0;
    if (r == 0) header[bytes] = 0;
  } else {
    // The whole message is framed into the header buffer, within its capacity.
    r = SIPReadStreamMessage(header, headerCapacity, &bytes, s);
    if (r == 0) {
      // A stream read does not name its sender, so the address is asked of the connection.
      int len = sizeof *source;
      getpeername(s->socket, reinterpret_cast<sockaddr*>(source), &len);
    }
  }
  // The value 2 means a pong only from the stream reader; from a datagram receive it is handled as
  // an error below.
  if (r == 2 && tcp) return kSIPReadPong;
  if (r != 0) {
    LogPrint("Error %d Receiving Packet", r);
    header[0] = 0;
    return IsGoneError(r) ? kSIPReadGone : 2;
  }
  s->LastReceiveTick = GetTickCount();
  // The message is bytes up to `bytes`: its body may hold NULs.
  size_t lead = 0;
  while (lead < static_cast<size_t>(bytes) && (header[lead] == '\r' || header[lead] == '\n')) ++lead;
  if (lead) {
    // The two ranges overlap, hence memmove. With 2 leading characters in 402 bytes, 400 move to
    // the front and the terminator follows them.
    memmove(header, header + lead, static_cast<size_t>(bytes) - lead);
    bytes -= static_cast<int>(lead);
    header[bytes] = 0;
  }
  // The address is stored in network order, so its bytes in memory are already the four numbers
  // from left to right.
  const uint8_t* ab = reinterpret_cast<const uint8_t*>(&source->sin_addr.s_addr);
  int port = ntohs(source->sin_port);
  bool request = SIPGetRequestMethodId(header) != 0;
  if (request || SIPIsStatusLine(header)) {
    LogPrint("Received SIP: %08X, Socket: %d - %s (%d Bytes) from %d.%d.%d.%d:%d", SIPWeakId(t), Num(s->socket),
             request ? "Request" : "Response", bytes, ab[0], ab[1], ab[2], ab[3], port);
    char* blank = strstr(header, "\r\n\r\n");
    if (blank) {
      const size_t restAt = static_cast<size_t>(blank + 4 - header);
      // Taken from the byte count and not from a string length, because a NUL in the body would
      // end the string early.
      const size_t restLength = static_cast<size_t>(bytes) - restAt;
      // Cuts between the two line ends, so the last header line keeps its own CRLF. The body's
      // position was worked out beforehand and is not affected.
      blank[2] = 0;
      int n = 0;
      // Without a Content-Length of at least 1 the body stays empty. The copy is bounded by the
      // bytes that arrived and by the body buffer less its terminator.
      if (SIPGetContentLength(header, &n) && n >= 1 && body && bodyCapacity > 0) {
        const size_t take = std::min(restLength, static_cast<size_t>(bodyCapacity - 1));
        memmove(body, header + restAt, take);
        body[take] = 0;
        if (bodyLength) *bodyLength = static_cast<int>(take);
      }
    }
    return 0;
  }
  LogPrint("Error %d Receiving SIP: %08X, Socket: %d - (%d Bytes) from %d.%d.%d.%d:%d", ws::WSAGetLastError(),
           SIPWeakId(t), Num(s->socket), bytes, ab[0], ab[1], ab[2], ab[3], port);
  header[0] = 0;
  return 0;
}

// The first challenge may be answered. After an attempt, another is made only if the server calls
// the old nonce stale; otherwise it has refused the credentials themselves, and repeating them
// could go on without end.
bool SIPEnsureToSendCredentials(const SIPHandle& client, const SIPHandle& response) {
  if (!client || !response) return false;
  if (client->authAttempts == 0) return true;
  return SIPEqualsNoCase(response->msg.credentials.stale, "TRUE");
}

// A message without a Contact host leaves the dialog's present target in place.
void SIPDialogUpdateRemoteTarget(const SIPDialogHandle& d, const SIPHandle& t) {
  if (!d.get() || !t || !t->msg.contact.uri.host[0]) return;
  SIPDialogLock lock;
  d.get()->remoteTarget = t->msg.contact.uri;
}

void SIPResetDropTestCounters() {
  std::lock_guard<std::mutex> g(g_dropMu);
  DropCounters().clear();
}

// Answers 0 only for a message dropped by the lossy test mode; refused, unmatched and undispatched
// messages count as handled and answer 1.
int SIPListenerProcessMessage(std::string_view bodyBytes, const char* header, const char* address, int port,
                              const SIPHandle& t) {
  std::string text = header ? header : "";
  // The body stays whole (NULs included) for the parser and the record; the
  // trace and the NOTIFY handler read it as text.
  const std::string bodyText(bodyBytes);
  const char* body = bodyText.c_str();
  SIPParseRefusal refusal;
  SIPHandle rec = SIPCreateParsed(text, bodyBytes, SIPHandle(), t, &refusal);
  if (!rec) {
    LogPrint("SIPListenerProcessMessage: SIP: %08X - Error Parsing QORSIP Message", 0u);
    if (refusal.answerCode && refusal.transaction && !SIPEqualsNoCase(refusal.transaction->msg.method, "ACK")) {
      // A request refused for a field out of range is answered (RFC 3261
      // 8.2) from the fields it had, an ACK never; a CSeq without a number
      // keeps the request's method.
      SIPHandle bad = refusal.transaction;
      if (!bad->msg.cseqMethod[0]) SIPCopy(bad->msg.cseqMethod, bad->msg.method);
      NoteSource(bad->msg.via[0], address, port);
      LogPrint("SIPListenerProcessMessage: SIP: %08X - [%d] %s", SIPWeakId(bad), refusal.answerCode,
               refusal.reason.c_str());
      Answer(refusal.answerCode, bad);
    }
    return 1;
  }
  SIPHandle root = SIPGetRootTransaction(t);
  rec->lastReceived = std::string(header ? header : "") + "\r\n\r\n" + bodyText;
  SIPAccountSettings* settings = root ? &root->settings : nullptr;
  std::string callId;
  bool hasCallId = (SIPFindHeaderValue(header, "Call-ID", ':', &callId) || SIPFindHeaderValue(header, "i", ':', &callId));
  SIPTrim(callId);
  if (settings && (settings->TestOptions & 2) && hasCallId && !callId.empty()) {
    // Lossy test mode: of every five messages of a Call-ID the 1st and 3rd are
    // dropped. A message without a Call-ID has no counter and is dispatched.
    int counter;
    {
      std::lock_guard<std::mutex> g(g_dropMu);
      int& c = DropCounters()[callId];
      // The counter runs 1, 2, 3, 4, 0 and begins again, so the first and third of five are
      // dropped and a retransmission of the first, arriving second, gets through.
      if (++c > 4) c = 0;
      counter = c;
    }
    if (counter == 1 || counter == 3) {
      SIPTraceLog("SIP:Message", header, body, 2, "", "Direction=\"IN\"", address, port, 1, rec, SIPHandle());
      return 0;
    }
  }
  SIPTraceLog("SIP:Message", header, body, 0, "", "Direction=\"IN\"", address, port, 1, rec, SIPHandle());
  const SIPDispatchTable& d = SIPGetDispatchTable();
  if (SIPGetRequestMethodId(header) != 0) {
    // The source is noted first, so that every answer, the 505 included,
    // goes back where the request came from.
    NoteSource(rec->msg.via[0], address, port);
    if (!SIPEqualsNoCase(rec->msg.version, "SIP/2.0")) {
      Answer(505, rec);
      return 1;
    }
    // A request turned down here reaches no handler.
    if (!SIPAcceptRequest(rec)) return 1;
    if (IsMethod(rec, "INVITE")) CallRequest(d.invite, "INVITE", rec);
    else if (IsMethod(rec, "ACK")) CallRequest(d.ack, "ACK", rec);
    else if (IsMethod(rec, "CANCEL")) CallRequest(d.cancel, "CANCEL", rec);
    else if (IsMethod(rec, "BYE")) CallRequest(d.bye, "BYE", rec);
    else if (IsMethod(rec, "OPTIONS")) CallRequest(d.options, "OPTIONS", rec);
    else if (IsMethod(rec, "SUBSCRIBE")) CallRequest(d.subscribe, "SUBSCRIBE", rec);
    else if (IsMethod(rec, "NOTIFY")) {
      // This handler also takes the body text, so it cannot go through CallRequest.
      if (d.notify) d.notify(rec, body);
      else LogDropped("NOTIFY", rec);
    } else if (IsMethod(rec, "REFER")) CallRequest(d.refer, "REFER", rec);
    else if (IsMethod(rec, "REGISTER") || IsMethod(rec, "INFO") || IsMethod(rec, "PRACK") || IsMethod(rec, "MESSAGE"))
      Answer(405, rec);
    return 1;
  }
  int status = SIPGetResponseCode(header);
  if (status < 0) {
    LogPrint("SIPListenerProcessMessage: SIP: %08X - Undefined Request or Response", SIPWeakId(rec));
    SIPTraceLog("SIP:Message", header, body, 2, "Undefined Request or Response", "Direction=\"IN\"", address, port, 1,
                rec, SIPHandle());
    return 1;
  }
  SIPHandle client = SIPFindMatchingTransaction(false, false, rec);
  // The search hands back the message itself when nothing matches, so equality with rec means that
  // no transaction was found.
  if (!client || client == rec) {
    client = SIPHandle();
    // A redirect gets a second chance through its dialog, whose own transaction then serves as the
    // client.
    if (status == 301 || status == 302) {
      SIPDialogHandle dialog = SIPFindDialog(rec);
      if (dialog.get()) client = dialog.get()->transaction;
    }
    if (!client) {
      LogPrint("SIPListenerProcessMessage: SIP: %08X - [%d] - Transaction doesn't exist...", SIPWeakId(rec), status);
      return 1;
    }
  }
  // From here on the client carries the response's fields, such as its challenge, while its own
  // method stays, so the tests on the client's method below still name the request that was sent.
  SIPCopyParsedMessage(client, rec);
  int type = client->typeCode;
  if (status >= 100 && status <= 199) {
    if (client->state != kSIPProceeding) SIPSetTransactionState(client, kSIPProceeding);
    // Other provisional codes are folded into session progress, so a handler meets just 100, 180
    // and 183; a 182, for example, arrives as 183.
    if (status != 100 && status != 180 && status != 183) status = 183;
    if (type == 4) CallResponse(d.invite1xx, "1xx", status, rec, client);
  } else if (status == 200) {
    // The Contact in these answers says where later requests of the dialog must go, so the target
    // is updated before a handler can send one.
    if (IsMethod(client, "INVITE") || IsMethod(client, "SUBSCRIBE") || IsMethod(client, "REFER") ||
        IsMethod(client, "NOTIFY")) {
      SIPDialogHandle dialog = SIPFindDialog(client);
      if (dialog.get()) SIPDialogUpdateRemoteTarget(dialog, rec);
    }
    switch (type) {
      case 2:
        if (d.register200) d.register200(rec, client, header);
        else LogDropped("REGISTER 200", rec);
        break;
      case 14: CallResponse(d.options200, "OPTIONS 200", status, rec, client); break;
      case 4: CallResponse(d.invite200, "INVITE 200", status, rec, client); break;
      case 8: CallResponse(d.bye200, "BYE 200", status, rec, client); break;
      case 6: CallResponse(d.cancel200, "CANCEL 200", status, rec, client); break;
      case 16: CallResponse(d.subscribe2xx, "SUBSCRIBE 2xx", status, rec, client); break;
      case 12: CallResponse(d.notify200, "NOTIFY 200", status, rec, client); break;
      case 18: CallResponse(d.other2xx, "REFER 2xx", status, rec, client); break;
      default: SetCompleted(client); break;
    }
  } else if (status == 202) {
    if (type == 16) CallResponse(d.subscribe2xx, "SUBSCRIBE 2xx", status, rec, client);
    else if (type == 18) CallResponse(d.other2xx, "REFER 2xx", status, rec, client);
    else SetCompleted(client);
  } else if (status == 301 || status == 302) {
    CallResponse(d.redirect, "redirect", status, rec, client);
  } else if (status == 401 || status == 407) {
    if (SIPEnsureToSendCredentials(client, rec)) {
      // An INVITE's final answer has to be acknowledged, even a challenge, and this is done before
      // the request is repeated with credentials.
      if (type == 4) {
        if (d.ackSend) d.ackSend(client);
        else LogDropped("ACK", rec);
      }
      // A non-zero answer means the challenge has been dealt with. Zero, or no such handler, lets
      // the response go on as a failure.
      if (d.prepareAuthenticate && d.prepareAuthenticate(status, client) != 0) return 1;
    } else {
      LogPrint("SIPEnsureToSendCredentials: SIP: %08X - [%d] - Credentials wont be sent...", SIPWeakId(rec), status);
    }
    // A client that already has an end status reports 504 in place of the challenge code.
    if (client->Status != 0) status = 504;
    CallResponse(d.failure, "failure", status, rec, client);
  } else {
    CallResponse(d.failure, "failure", status, rec, client);
  }
  return 1;
}
