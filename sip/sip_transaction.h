// The SIP transaction record: every exchange of the user agent and, as the
// root of a based-on chain, every account. Records are shared through
// SIPHandle; the last release destroys the record.
#pragma once
#include <plat/sync.h>
#include <plat/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/heap.h"
#include "core/sharedhandle.h"
#include "sip/sip_media.h"
#include "sip/sip_uri.h"

constexpr int kSIPMaxVias = 15;

struct SIPViaEntry {
  int32_t used;
  char protocol[17];
  char sentBy[129];
  char branch[129];
  char received[33];
  char maddr[132];
  int32_t rport;
  int32_t ttl;
  char other[516];
};

// Digest credentials of a transaction (challenge, account identity, last response).
struct SIPCredentials {
  char realm[129];
  char scheme[65];
  char digestUri[129];
  char user[129];
  char password[129];
  char headerName[65];
  char nonce[65];
  char opaque[65];
  char stale[65];
  char algorithm[65];
  char qop[65];
  char cnonce[65];
  char nc[10];
  char response[33];
};

struct SIPReasonField {
  char protocol[36];
  int32_t cause;
  char text[132];
};
struct SIPEventField {
  char package[129];
  char id[129];
};
struct SIPSubscriptionStateField {
  char state[129];
  char reason[129];
  char retryAfter[9];
  char expires[9];
};
struct SIPReferToField {
  SIPURIRecord uri;
  char params[516];
};
struct SIPReferredByField {
  SIPURIRecord uri;
  char cid[129];
  char params[515];
};
struct SIPReplacesField {
  char callId[129];
  char toTag[129];
  char fromTag[129];
  int32_t earlyOnly;
  char params[516];
};

// The parsed form of the last message sent or received on a transaction.
struct SIPMessageFields {
  char method[36];
  SIPURIRecord requestUri;
  char version[12];
  int32_t statusCode;
  char reason[260];
  SIPNameAddr to;
  SIPNameAddr from;
  SIPNameAddr contact;
  char callId[132];
  int32_t cseq;
  char cseqMethod[36];
  SIPViaEntry via[kSIPMaxVias];
  SIPRouteEntry routes[kSIPMaxRoutes];
  SIPCredentials credentials;
  char expires[9];
  char userAgent[133];
  SIPReasonField reasonHeader;
  SIPEventField event;
  SIPSubscriptionStateField subscriptionState;
  SIPReferToField referTo;
  SIPReferredByField referredBy;
  SIPReplacesField replaces;
  char contentType[129];
  char contentLength[23];
};

struct SIPScriptTarget;

struct SIPAccountSettings {
  // The document whose script receives the account's events (empty: none).
  std::shared_ptr<SIPScriptTarget> container;
  char servers[16][130];
  int32_t serverIndex;
  char ProxyURI[130];
  int32_t ProxyRemotePort;
  int32_t localPort;
  char contactAddress[37];
  int32_t contactPort;
  char DisplayName[130];
  char User[130];
  char AuthenticationUser[130];
  HeapBuffer AuthenticationPassword;  // UTF-8 text, wiped before it is released
  char Domain[130];
  DWORD Outbound, RouteOptions, NATOptions, TestOptions, Options;
  int32_t DTMFPayload, DTMFType, NATKeepAlive, RTPFrameSize;
  char SDPIP[34];
  char STUN[34];
  int32_t stunResolved;
  char stunAddress[34];
  int32_t RegisterExpiration, MaxForwards, RegisterTimeout, CallingTimeout, SIPTOSDiffServ, RTPTOSDiffServ;

  SIPAccountSettings();
  ~SIPAccountSettings();
  SIPAccountSettings(const SIPAccountSettings&) = delete;
  SIPAccountSettings& operator=(const SIPAccountSettings&) = delete;
  // Stores a copy of the text.
  void SetPassword(const char* text);
  // Takes ownership of a process-heap UTF-8 text (null: no password); the
  // old bytes are overwritten before they are freed.
  void AttachPassword(char* block);
  // The stored password, "" when none.
  const char* Password() const { return AuthenticationPassword.data ? AuthenticationPassword.text() : ""; }
};

// Fields that the listener start-up, the socket window, the keep-alive
// thread and script threads share are atomics.
struct SIPTransportBlock {
  int32_t kind;  // 1 UDP, 2 TCP, 3 TLS
  std::atomic<int32_t> Registered;
  std::atomic<int32_t> startError;
  std::atomic<DWORD> statusBits;  // ConnectionStatus: 1 connected, 2 registered
  char server[130];               // ProxyHost: the server in use (host text)
  char listenerAddress[64];
  int32_t listenerPort;
  std::atomic<int32_t> registrationLifetime;  // RegistrationExpires (s)
  std::atomic<HANDLE> listenerThread;  // 0 or INVALID_HANDLE_VALUE when no listener runs
  std::atomic<HANDLE> wakeEvent;       // set to make the listener try the next server
  HANDLE startEvent;                   // set once the server list is prepared
  int32_t startResult;
  std::atomic<HANDLE> keepAliveThread;
  // The server in use (server holds its host text) and the local address
  // that faces it.
  char proxyAddressText[35];
  DWORD proxyAddress;  // IPv4, network order; all ones when not resolved
  int32_t proxyPort;
  DWORD listenerAddr;  // IPv4, network order
};

struct SIPTransaction;

// The last release of a transaction handle runs SIPTransaction::Delete.
template <>
struct SharedHandleTraits<SIPTransaction> {
  static void Destroy(void* object);
};

// A shared handle to a transaction record, with the small conveniences the
// SIP code uses (test for an object, compare objects, release).
class SIPHandle : public SharedHandle<SIPTransaction> {
 public:
  SIPHandle() = default;
  SIPHandle(const SIPHandle& source) = default;
  SIPHandle& operator=(const SIPHandle& source) {
    Assign(&source);
    return *this;
  }
  explicit operator bool() const { return get() != nullptr; }
  bool operator==(const SIPHandle& other) const { return get() == other.get(); }
  void reset() { Release(); }
  // The owning handle of a new record.
  static SIPHandle Own(SIPTransaction* t) {
    SIPHandle h;
    h.AttachNew(t);
    return h;
  }
};
using SIPHeaderList = std::vector<std::pair<std::string, std::string>>;

struct SIPTransaction {
  char tag[65];
  uint32_t serial;
  char live[8];
  uint32_t weakId;  // 32-bit id that log lines and script show for the record
  SIPHandle basedOn;
  SIPHandle related1;
  SIPHandle related2;
  SIPHandle companion;
  SIPHandle invite;
  int32_t state;
  int32_t typeCode;
  uint32_t Status;
  int32_t messageKind;
  int32_t authAttempts;
  int32_t mediaUsers;
  int32_t LastError;
  int32_t systemError;
  uint32_t instanceId;
  uint32_t sdpSessionId;
  uint32_t sdpSessionVersion;
  int32_t bare;
  int32_t userHandled;
  int32_t localHold;
  int32_t remoteHold;
  // A received re-INVITE without offer: ours went in its 200 and the answer
  // comes in the ACK (RFC 3264 5).
  int32_t offerInOk = 0;
  SIPAccountSettings settings;
  SIPTransportBlock transport;
  SIPMessageFields msg;
  std::string body;
  std::string lastMessage;
  std::string retransmission;
  std::string lastSent;
  std::string lastReceived;
  SIPHeaderList requestHeaders;   // extra headers of outgoing requests
  SIPHeaderList responseHeaders;  // extra headers of outgoing responses
  int32_t destroyed;
  DWORD timers[15];              // timer ids by slot (SIPTimerSlot), 0 when unarmed
  int32_t transfer;              // an INVITE that carries a transfer
  std::string pendingEndEvent;   // end event held while the media session runs
  uint32_t pendingEndCode;
  SIPCallFields call;            // SDP, codecs, voice channel, RTP ports, hold

  SIPTransaction();
  ~SIPTransaction();
  SIPTransaction(const SIPTransaction&) = delete;
  SIPTransaction& operator=(const SIPTransaction&) = delete;

  // Bare record (companions, scratch records).
  static SIPTransaction* Create(void* memory);
  // Full record based on base (a root when base is empty).
  static SIPTransaction* CreateBasedOn(void* memory, const SIPHandle& base);
  static int SetBased(const SIPHandle& base, SIPTransaction* t);
  // Runs with the last release: wipes secrets, logs, frees the record.
  static void Delete(SIPTransaction* t);
};

#define SIP_TAG "+QORSIP"

// Hooks filled by the modules of the agent that own them; all optional.
struct SIPHooks {
  // Kills every timer of the transaction (state machine).
  void (*destroyTimers)(const SIPHandle& t) = nullptr;
  // Finds the account transaction a received message belongs to.
  SIPHandle (*findAccount)(const SIPHandle& message, const SIPHandle& listener) = nullptr;
  // Parses an SDP body into the transaction (answer when isAnswer).
  void (*parseSdp)(const SIPHandle& t, const char* body, bool isAnswer) = nullptr;
};
SIPHooks& SIPGetHooks();

// The application's name and version, given by the application at start:
// every new transaction's User-Agent (and SDP session name) is "name
// version"; an empty name keeps "QORHS 3.7".
void SIPSetApplicationIdentity(const char* name, const char* version);
std::string SIPUserAgentText();

SIPHandle SIPNewTransaction(const SIPHandle& base);
SIPHandle SIPNewTransactionBasedOn(const SIPHandle& base, const SIPHandle& related1, const SIPHandle& related2);
void SIPInitFromBase(const SIPHandle& t, const SIPHandle& base);
int SIPSetTransactionType(const SIPHandle& t, int code);
int SIPSetTransactionMethod(const SIPHandle& t, const SIPHandle& related1, const SIPHandle& related2, int code);
SIPHandle SIPPushTransaction(const SIPHandle& t, const SIPHandle& related1, const SIPHandle& related2, int code);
bool SIPPopTransaction(const SIPHandle& t);
bool SIPIsTransactionPushed(const SIPHandle& t);
bool SIPRemovePushedTransaction(const SIPHandle& t);
void SIPKeepTransaction(const SIPHandle& t);
SIPHandle SIPFindKeptTransaction(const SIPHandle& t);
void SIPUnkeepTransaction(const SIPHandle& t);
int SIPCountPushedTransactions();
int SIPCountKeptTransactions();
LONG SIPAllocatedTransactions();
// Snapshot of the pushed transactions, in list order (taken under the lock).
std::vector<SIPHandle> SIPPushedTransactions();
CRITICAL_SECTION* SIPTransactionListLock();
CRITICAL_SECTION* SIPDialogListLock();

bool SIPIsLiveTransactionPointer(const SIPTransaction* p);
// Sets the record's live text to "FALSE".
void SIPMarkTransactionDead(SIPTransaction* t);
// The record's 32-bit id for log lines (0 for none).
uint32_t SIPWeakId(const SIPTransaction* t);
inline uint32_t SIPWeakId(const SIPHandle& t) { return SIPWeakId(t.get()); }
bool SIPIsTransactionLive(const SIPHandle& t);
inline bool SIPHandleHasObject(const SIPHandle& t) { return t.get() != nullptr; }
SIPAccountSettings* SIPGetRootSettings(SIPTransaction* t);
SIPTransportBlock* SIPGetRootTransport(SIPTransaction* t);
bool SIPIsReliableTransport(SIPTransaction* t);
bool SIPIsHeldAboveTransaction(SIPTransaction* t);
// True when t's own local or remote hold flag is set, or, with ancestors set,
// when a transaction t is based on is held.
bool SIPIsTransactionHeld(const SIPHandle& t, bool ancestors);
int SIPGetTransactionDirection(const SIPHandle& t);
int SIPGetTransactionMethodId(const SIPHandle& t);
const char* SIPMethodTextForType(int code);
int SIPMethodIdForType(int code);
const char* SIPGetTransportName(int kind);
int SIPGetTransactionState(SIPTransaction* t);
SIPHandle SIPGetRelatedTransaction(const SIPHandle& t);

// Random bytes from the system's strong source (BCryptGenRandom).
bool SIPRandomBytes(void* out, size_t n);
bool SIPMakeCallIdOrTag(char* buffer, size_t capacity);
bool SIPMakeBranch(const SIPHandle& t);
bool SIPMakeCallId(const SIPHandle& t);
bool SIPSetLocalFrom(SIPTransaction* t);
// Fills 16 lower-case hexadecimal digits (cnonce, tags).
bool SIPMakeHex16(char out[17]);
