// Incoming SIP: the socket window that receives socket notifications, the
// reading and framing of one message, and the dispatch of requests by method
// and of responses by status and by the type of the client transaction.
#pragma once
#include <string>
#include <string_view>

#include "sip/sip_dialogs.h"
#include "sip/sip_socket.h"
#include "sip/sip_transaction.h"

// Receive buffer sizes: allocated and offered to the readers.
constexpr int kSIPReceiveBuffer = 8193;
constexpr int kSIPReceiveOffer = 4096;
// Longest wait (ms) for the rest of a stream message's body once its header
// has arrived (T4, the longest a message stays in the network); after it the
// connection is closed.
constexpr DWORD kSIPStreamBodyWaitMs = 5000;

// The handlers of the dispatch. Every entry is optional: an empty one logs
// the message it would have handled and drops it.
struct SIPDispatchTable {
  using Request = void (*)(const SIPHandle& request);
  Request invite = nullptr, ack = nullptr, cancel = nullptr, bye = nullptr, options = nullptr,
          subscribe = nullptr, refer = nullptr;
  void (*notify)(const SIPHandle& request, const char* body) = nullptr;
  // Responses: (status, response, client transaction).
  using Response = void (*)(int status, const SIPHandle& response, const SIPHandle& client);
  Response invite1xx = nullptr, invite200 = nullptr, options200 = nullptr, bye200 = nullptr, cancel200 = nullptr,
           subscribe2xx = nullptr, notify200 = nullptr, other2xx = nullptr, failure = nullptr, redirect = nullptr;
  void (*register200)(const SIPHandle& response, const SIPHandle& client, const char* header) = nullptr;
  // Answers a challenge; non-zero when the response is done.
  int (*prepareAuthenticate)(int status, const SIPHandle& client) = nullptr;
  // Acknowledges a final answer to an INVITE outside a dialog.
  void (*ackSend)(const SIPHandle& client) = nullptr;
};
SIPDispatchTable& SIPGetDispatchTable();

// The socket window: a hidden window on a thread of its own that receives
// CMSG_WSA_SIPTCP_EVENTMESSAGE and serves read, accept and close events.
bool SIPStartSocketWindow();
void SIPStopSocketWindow();
HWND SIPSocketWindow();
UINT SIPSocketMessage();
// One socket event of the TCP transport, on whichever window received it:
// FD_READ reads a message, FD_ACCEPT takes a connection (closed at once when
// the listening socket is not the transport's), FD_CLOSE drops the socket's
// entry; other events do nothing.
void SIPServeSocketEvent(SOCKET s, long event);

int SIPListenerOnNewRequest(SOCKET s);
// Result codes of the readers.
constexpr int kSIPReadGone = 302;
constexpr int kSIPReadPong = 701;
// Reads one message: its header text into header and its body into body,
// each bounded by its capacity (bytes, terminator included) and kept
// terminated. The body is bytes (it may hold NULs); bodyLength, when given,
// receives their number.
int SIPReceiveMessage(sockaddr_in* source, char* header, int headerCapacity, char* body, int bodyCapacity,
                      DWORD flags, const SIPHandle& t, const SIPSocketHandle& s, int* bodyLength = nullptr);
// TCP framing of one message into buffer (capacity bytes, kept terminated).
int SIPReadStreamMessage(char* buffer, int capacity, int* length, const SIPSocketHandle& s);
// Parses and dispatches one message; the body is taken whole, whatever bytes it holds.
int SIPListenerProcessMessage(std::string_view body, const char* header, const char* address, int port,
                              const SIPHandle& t);
bool SIPEnsureToSendCredentials(const SIPHandle& client, const SIPHandle& response);
void SIPDialogUpdateRemoteTarget(const SIPDialogHandle& d, const SIPHandle& t);
// Forgets the lossy-test counters (tests).
void SIPResetDropTestCounters();
