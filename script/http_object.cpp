// The page's HTTP client class (see http_object.h).
#include "script/http_object.h"

#include "core/comptr.h"
#include "core/msgloop.h"
#include "core/pathurl.h"
#include "core/variant.h"
#include "package/vfsfile.h"
#include "script/injection.h"
#include "script/qorhs.h"
#include "script/qorhs_globals.h"
#include "script/return_data.h"

#include <plat/clock.h>
#include <plat/codepage.h>
#include <plat/errors.h>
#include <plat/file.h>
#include <plat/handles.h>
#include <plat/heap.h>
#include <plat/ids.h>
#include <plat/path.h>
#include <plat/thread.h>
#include <plat/urlcache.h>
#include <plat/wait.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qorhttp_impl {

constexpr DWORD kInstanceFlags = QORDISPEX_RESULTS | QORDISPEX_NAMES;
// The page's answer counts as true only when the delivery procedure returns exactly this value; a
// failed or different delivery counts as false.
constexpr LONG kAnswerTrue = 0x2001;
// Limit for each pending step of Open: connection, request and, for a streamed upload, the
// extended send. Three pending steps can hold Open for at most about 15 seconds.
constexpr DWORD kStepWaitMs = 5000;
constexpr DWORD kDrainPiece = 16384;
// Resends of one transaction for authentication or the header-status answer:
// a handler that always answers true cannot loop for ever.
constexpr int kMaxResends = 3;
// CloseRequest leaves this in lastError, so the result object of Close reports 232 for an object
// that had been open.
constexpr DWORD kErrorClosed = 232;  // ERROR_NO_DATA

// Overwrites a password before its memory goes back.
void Wipe(std::string* s) {
  // The volatile write keeps the compiler from dropping the zeroing as a dead store, which it
  // could do because the string is cleared right after.
  for (char& c : *s) *const_cast<volatile char*>(&c) = 0;
  s->clear();
}

// Everything one client object shares between the script thread, its worker and the network
// library's callback thread. The id table, the script object's instance data and the worker each
// hold a counted reference, so the record outlives whichever of them goes first. Flags and
// counters are atomic; the rest is guarded by the mutex named beside it or is used by one thread
// at a time.
struct HttpCore {
  // Key in Cores() and the context value of the network calls. The status callback gets this
  // number instead of a pointer, so a late notice for a removed record finds nothing.
  uint32_t id = 0;
  CQORDispatchEx* object = nullptr;  // the worker holds a reference while it runs
  std::mutex mu;                      // settings, texts and handles

  DWORD accessType = 0;
  std::string proxyName, proxyBypass;
  // Construct always adds INTERNET_FLAG_ASYNC, which is why the network calls may end as pending
  // and need Finish or ScriptWait.
  DWORD openFlags = 0;
  std::string verb, url;
  DWORD port = 80, requestFlags = 0;
  std::string user, userPassword, userAgent, version, acceptTypes, referer;
  std::string certificate, certificatePassword, outputFile, proxyUser, proxyPassword;
  bool keepAlive = false, ignoreOffline = true;
  LONG connectTimeout = -1, sendTimeout = -1, receiveTimeout = -1;
  // The first is the size of one read in ReadPhase; the second is the least number of milliseconds
  // between two data-available callbacks, so 1000 allows about one call a second.
  DWORD receiveBufferSize = 4096, dataRate = 1000;

  // Null while the object is not open. Open or the status callback fills them, and CloseRequest
  // takes them out under mu, after which members that need a request answer "not open".
  HINTERNET internet = nullptr, connection = nullptr, request = nullptr;
  // One event for each network step; StepEvent picks the one to signal from the current state.
  // They exist from Open until CloseRequest.
  HANDLE connectionCreated = nullptr, requestCreated = nullptr, extendedSent = nullptr, sent = nullptr,
         readDone = nullptr;
  // sendRequested goes from Send to the worker; the other three go from the worker to a waiting
  // Send or Receive.
  HANDLE sendRequested = nullptr, sendDone = nullptr, responseDone = nullptr, dataAvailable = nullptr;

  // The state names the step in progress: 1 connecting, 2 making the request, 3 sending, 4
  // reading, 5 starting or ending a streamed send. It must be set before the network call of its
  // step, because completion is routed by it.
  std::atomic<DWORD> state{0}, resultCode{0}, lastError{0}, sendStatus{0}, readStatus{0};
  // 1: each wake-up sends the queued data as one whole request. 2: the queued data are pieces of
  // one upload of streamLength bytes.
  DWORD mode = 1;
  // closed and aborted are tested after every wake-up of the worker, since both are announced by
  // setting the same events that mark ordinary completion. active is true from a successful Open
  // until CloseRequest.
  std::atomic<bool> finished{false}, active{false}, closed{false}, aborted{false};
  uint64_t streamLength = 0;
  std::mutex sendMu;
  std::vector<std::string> sendQueue;
  // Where both locks are needed, receiveMu is taken before mu, as ReopenOutput does. Taking
  // receiveMu while holding mu could deadlock with it.
  std::mutex receiveMu;
  std::string received;
  std::atomic<uint64_t> bytesReceived{0}, bytesSent{0};
  PCCERT_CONTEXT clientCert = nullptr;
  HANDLE output = INVALID_HANDLE_VALUE;  // under receiveMu
  // Cookies of the page's handlers, 0 when none is set. The worker passes the number on, not an
  // interface pointer, because it runs on another thread than the page.
  std::atomic<DWORD> onDataAvailable{0}, onDataSent{0}, onHeaderStatus{0};
  HANDLE thread = nullptr;
  // Lets CloseRequest see that it runs on the worker itself and must not wait for its own end.
  DWORD threadId = 0;
  // The worker's read target: the face fills it when a pending read ends,
  // so it lives as long as the record.
  std::vector<char> readBuffer;
  // Kept in the record for the same reason as readBuffer: a pending read writes the length here
  // after the call has returned.
  INTERNET_BUFFERSA readBuffers{};
  // The proxy user last given to this request; a 407 with a different process-wide user means
  // there is a new pair worth trying without asking the page.
  std::string proxyUserApplied;

  // Only the passwords are handled here. Handles, events and the certificate must already have
  // been released by CloseRequest, which Destroy calls before it drops its references.
  ~HttpCore() {
    Wipe(&userPassword);
    Wipe(&certificatePassword);
    Wipe(&proxyPassword);
  }
};
using CoreRef = std::shared_ptr<HttpCore>;

// Made on first use and never deleted, so a status notice that arrives while the process shuts
// down does not meet a destroyed table.
plat::IdTable<CoreRef>& Cores() {
  static auto* table = new plat::IdTable<CoreRef>(1, 0x7FFFFFFE);
  return *table;
}

// The process-wide proxy pair and the lock of the proxy question.
std::mutex g_proxyMu;
std::string g_proxyUser, g_proxyPassword;
// Held while the page is asked for credentials, so that only one client at a time puts the
// question.
std::mutex g_questionMu;

// The application's name and version for the default agent text.
std::mutex g_identityMu;
std::string g_appName, g_appVersion;

// Answers a counted copy, so the record stays alive through the caller's work even if the object
// is destroyed during a message pump. Empty for a null object and for one without instance data,
// such as the class object itself.
CoreRef CoreOf(CQORDispatchEx* object) {
  auto* holder = object ? static_cast<CoreRef*>(object->instanceData()) : nullptr;
  return holder ? *holder : nullptr;
}

// Widens byte by byte, which is enough for the decimal cookies passed here. The cast through
// unsigned char stops sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
std::u16string Wide(const char* text) {
  std::u16string out;
  for (const char* p = text; *p; ++p) out += static_cast<char16_t>(static_cast<unsigned char>(*p));
  return out;
}

// A missing argument, or one that gives no text, becomes an empty string. The converted text
// belongs to the process heap and is freed here after copying.
std::string ArgString(DISPPARAMS* params, UINT i) {
  const VARIANT* v = QORHSArg(params, i);
  char* text = v ? VariantToAnsi(*v, 0) : nullptr;
  std::string s = text ? text : "";
  if (text) HeapFree(GetProcessHeap(), 0, text);
  return s;
}

// The fallback stands in for a missing argument only; one that is present is converted, whatever
// its type.
LONG ArgInt(DISPPARAMS* params, UINT i, LONG fallback) {
  const VARIANT* v = QORHSArg(params, i);
  return v ? VariantToInt(*v) : fallback;
}

// ---- results ----

CQORDispatchEx* NewResult(CQORDispatchEx* object, DWORD code, DWORD systemError) {
  return QORCreateReturnObject(object->owner(), code, QORHTTP_RESULT_OK, systemError, QORRESULT_EQUAL);
}

// Hands the single reference of the answer to the caller, or releases it when the caller wants no
// result. A null answer leaves the result as Invoke initialised it and is still S_OK, so script
// sees an empty value and no exception.
HRESULT Give(CQORDispatchEx* answer, VARIANT* result) {
  if (answer == nullptr) return S_OK;
  if (result == nullptr) {
    answer->Release();
    return S_OK;
  }
  result->vt = VT_DISPATCH;
  result->pdispVal = static_cast<IDispatchEx*>(answer);
  return S_OK;
}

// Script learns of a missing connection from a result object with its own code, not from a failed
// call.
HRESULT NotOpen(CQORDispatchEx* object, VARIANT* result) {
  return Give(NewResult(object, QORHTTP_RESULT_NOTOPEN, ERROR_INVALID_HANDLE), result);
}

// ---- events and waits ----

HANDLE StepEvent(HttpCore& core) {
  // The status callback runs on another thread and knows only that "the request" completed; the
  // state tells which wait that ends. A state set too late would signal the event of the step
  // before and leave the real waiter hanging.
  switch (core.state.load()) {
    case 1: return core.connectionCreated;
    case 2: return core.requestCreated;
    case 3: return core.sent;
    case 4: return core.readDone;
    case 5: return core.extendedSent;
    default: return nullptr;
  }
}

// A face call that may be pending, on the worker: waits for its completion.
bool Finish(HttpCore& core, BOOL ok, HANDLE event, DWORD* error) {
  // The call completed at once, so no event is awaited.
  if (ok) {
    *error = 0;
    return true;
  }
  *error = GetLastError();
  // Any error but "pending" is final, and no completion notice is to be waited for.
  if (*error != ERROR_IO_PENDING) return false;
  // The wait has no limit of its own; CloseRequest and QORHTTPMarkAborted end it by setting the
  // event.
  WaitForSingleObject(event, INFINITE);
  // Tested before lastError, because a wake-up caused by closing or aborting says nothing about
  // the result of the call.
  if (core.closed || core.aborted) {
    *error = ERROR_INTERNET_OPERATION_CANCELLED;
    return false;
  }
  *error = core.lastError.load();
  // The status callback stores the result before it sets the event, so the value read here belongs
  // to the step just finished.
  return *error == 0;
}

// A wait of the script thread: messages are pumped meanwhile.
bool ScriptWait(HANDLE event, DWORD ms) {
  // Only an answer of 1 means the event was signalled; a timeout or a failed wait gives false.
  // Since messages are pumped, script can run and even close the object before this returns.
  HANDLE h = event;
  return WaitForHandleExt(&h, ms, nullptr, QORWAIT_ALLINPUT) == 1;
}

// ---- calls into the page ----

// A callback by its cookie (or an application event by name) with the
// arguments; true when it answered true.
bool CallPage(CQORDispatchEx* object, const std::u16string& name, JSARRAY* args) {
  // Without a delivery procedure nothing can be asked and the answer is false, which each caller
  // takes as no consent.
  const QORDeliverCallProc deliver = QORGetCallDelivery();
  if (deliver == nullptr) return false;
  VARIANT argument;
  VariantInit(&argument);
  // An empty or absent list leaves the argument VT_EMPTY.
  if (args && QORArgListCount(args) > 0) QORArgListToSafeArray(args, &argument);
  return deliver(object->owner(), 0, name.c_str(), &argument, nullptr, 0x700) == kAnswerTrue;
}

// The handler gets the status first, when there is one, and then the client object. A cookie goes
// over as decimal text: 17 is delivered to the name "17". Cookie 0 means no handler and answers
// false without a call.
bool CallCookie(HttpCore& core, DWORD cookie, const DWORD* status) {
  if (cookie == 0) return false;
  JSARRAY args;
  if (status) QORArgListAddUInt(&args, *status, QORARG_END);
  QORArgListAddDispatch(&args, static_cast<IDispatchEx*>(core.object), QORARG_END);
  return CallPage(core.object, Wide(std::to_string(cookie).c_str()), &args);
}

// The states reported are 10 after Open, 20 before sending, 30 when a response is accepted, 40 for
// each chunk, 50 for an abort and 60 at the end of a transaction.
void ReadyState(HttpCore& core, DWORD state, DWORD extra = 0) { QORHTTPSetReadyState(core.object, state, extra); }

// ---- the worker ----

void ReopenOutput(HttpCore& core) {
  // Held to the end, so ReadPhase cannot write to the handle between its closing and its
  // replacement.
  std::lock_guard<std::mutex> g(core.receiveMu);
  if (core.output != INVALID_HANDLE_VALUE) CloseHandle(core.output);
  core.output = INVALID_HANDLE_VALUE;
  std::string path;
  {
    std::lock_guard<std::mutex> s(core.mu);
    path = core.outputFile;
  }
  // Without a file name the body is kept in memory only.
  if (path.empty()) return;
  // CREATE_ALWAYS empties the file, so after a resend the body of the refused response does not
  // stay in front of the real one. If the file cannot be made, the handle stays invalid and
  // ReadPhase skips writing.
  core.output = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Loads the PFX file of the Certificate property as the client certificate.
bool LoadClientCertificate(HttpCore& core) {
  // The path and password are copied so that reading the file and importing it run without the
  // lock.
  std::string path, password;
  {
    std::lock_guard<std::mutex> g(core.mu);
    path = core.certificate;
    password = core.certificatePassword;
  }
  if (path.empty()) return false;
  BYTE* data = nullptr;
  DWORD size = 0;
  bool ok = false;
  if (ReadFileToHeap(path.c_str(), &data, &size) && data) {
    std::u16string wide;
    // Length -1 converts up to and including the terminating zero, so "abc" needs 4 units.
    const int need = MultiByteToWideChar(CP_ACP, 0, password.c_str(), -1, nullptr, 0);
    if (need > 0) {
      wide.resize(static_cast<std::size_t>(need));
      MultiByteToWideChar(CP_ACP, 0, password.c_str(), -1, wide.data(), need);
    }
    CRYPT_DATA_BLOB blob{size, data};
    HCERTSTORE store = PFXImportCertStore(&blob, wide.c_str(), 0);
    // The wide copy of the password is overwritten as soon as the import has used it.
    for (char16_t& c : wide) *const_cast<volatile char16_t*>(&c) = 0;
    if (store) {
      // Only the first certificate of the store is used.
      if (PCCERT_CONTEXT first = CertEnumCertificatesInStore(store, nullptr)) {
        if (core.clientCert) CertFreeCertificateContext(core.clientCert);
        // The duplicate holds a count of its own, so the context stays valid after the
        // enumeration's reference and the store are gone.
        core.clientCert = CertDuplicateCertificateContext(first);
        CertFreeCertificateContext(first);
        std::lock_guard<std::mutex> g(core.mu);
        // Success means the certificate was set on a request that is still open; only then does
        // SendOnce try again.
        ok = core.request && InternetSetOptionA(core.request, INTERNET_OPTION_CLIENT_CERT_CONTEXT,
                                                const_cast<CERT_CONTEXT*>(core.clientCert), sizeof(CERT_CONTEXT));
      }
      CertCloseStore(store, 0);
    }
    HeapFree(GetProcessHeap(), 0, data);
  }
  Wipe(&password);
  return ok;
}

// Reads the handle under the lock that CloseRequest uses to take it away. Null once the object is
// closed.
HINTERNET RequestOf(HttpCore& core) {
  std::lock_guard<std::mutex> g(core.mu);
  return core.request;
}

// One send of the joined data with the retry rule for a client certificate.
// An untrusted certificate authority (12045) is reported, never ignored.
bool SendOnce(HttpCore& core, const std::string& data, DWORD* error) {
  // Allows one certificate attempt for each call. If the server still asks for one afterwards, the
  // send fails and does not loop.
  bool certTried = false;
  for (;;) {
    // Set before the call, so that its completion signals the sent event.
    core.state = 3;
    core.finished = false;
    HINTERNET request = RequestOf(core);
    if (!request) {
      *error = ERROR_INVALID_HANDLE;
      return false;
    }
    // The send may still be reading the data after it returns as pending; the caller's string must
    // stay unchanged until Finish comes back.
    const BOOL ok = HttpSendRequestA(request, nullptr, 0, const_cast<char*>(data.data()),
                                     static_cast<DWORD>(data.size()));
    if (Finish(core, ok, core.sent, error)) return true;
    if (*error == ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED && !certTried && !core.closed && !core.aborted) {
      certTried = true;
      if (LoadClientCertificate(core)) continue;
    }
    return false;
  }
}

// Reads what is left of the response.
void Drain(HttpCore& core) {
  std::vector<char> buffer(kDrainPiece);
  // Reads to the end and throws the bytes away: they go neither to Content nor to the file nor
  // into bytesReceived. This empties the request handle of the refused response before the next
  // send on it.
  for (;;) {
    if (core.closed || core.aborted) return;
    INTERNET_BUFFERSA& b = core.readBuffers;
    core.readBuffer.resize(kDrainPiece);
    // Filled in anew each time because the length field is both input and output: a request for
    // 16384 bytes that yields 500 leaves 500 in it.
    b = INTERNET_BUFFERSA{};
    b.dwStructSize = sizeof b;
    b.lpvBuffer = core.readBuffer.data();
    b.dwBufferLength = kDrainPiece;
    DWORD error = 0;
    core.state = 4;
    if (!Finish(core, InternetReadFileExA(RequestOf(core), &b, 0, 0), core.readDone, &error)) return;
    // A successful read of zero bytes marks the end of the response.
    if (b.dwBufferLength == 0) return;
  }
}

// Answers 0 when no status can be read; this matches neither 401 nor 407, so no credentials are
// sought for it.
DWORD StatusNumber(HttpCore& core) {
  DWORD status = 0, length = sizeof status;
  if (!HttpQueryInfoA(RequestOf(core), HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &length, nullptr))
    return 0;
  return status;
}

// The answer to a 401 or 407: a proxy asking (407) gets the process-wide
// pair; a server asking (401) the object's own User and UserPassword.
bool AnswerAuthentication(HttpCore& core, DWORD status) {
  // Taken first and kept while the page is asked, so questions from several clients follow one
  // another.
  std::lock_guard<std::mutex> question(g_questionMu);
  std::string pairUser, pairPassword;
  {
    std::lock_guard<std::mutex> g(g_proxyMu);
    pairUser = g_proxyUser;
    pairPassword = g_proxyPassword;
  }
  // Suppose the request was given proxy user "u1" and the process now has "u2": a 407 is answered
  // with the new pair at once. If the user is unchanged, that pair was already refused or never
  // set, and the page is asked. A 401 always asks the page.
  const bool changed = status == 407 && pairUser != core.proxyUserApplied;
  bool apply = changed;
  if (!apply) {
    JSARRAY args;
    QORArgListAddUInt(&args, status, QORARG_END);
    QORArgListAddDispatch(&args, static_cast<IDispatchEx*>(core.object), QORARG_END);
    apply = CallPage(core.object, u"QOROnQueryHTTPProxyAuthentication", &args);
  }
  if (apply) {
    // The lock keeps the request handle and the user texts steady while the options are set.
    std::lock_guard<std::mutex> g(core.mu);
    if (status == 407) {
      if (!pairUser.empty()) {
        InternetSetOptionA(core.request, INTERNET_OPTION_PROXY_USERNAME, pairUser.data(),
                           static_cast<DWORD>(pairUser.size()));
        InternetSetOptionA(core.request, INTERNET_OPTION_PROXY_PASSWORD, pairPassword.data(),
                           static_cast<DWORD>(pairPassword.size()));
      }
      // Noted even when the pair is empty, so the same state is not taken for a change at the next
      // 407.
      core.proxyUserApplied = pairUser;
    } else if (!core.user.empty()) {
      InternetSetOptionA(core.request, INTERNET_OPTION_USERNAME, core.user.data(),
                         static_cast<DWORD>(core.user.size()));
      InternetSetOptionA(core.request, INTERNET_OPTION_PASSWORD, core.userPassword.data(),
                         static_cast<DWORD>(core.userPassword.size()));
    }
  }
  Wipe(&pairPassword);
  // True makes ReadPhase discard this response and have the same data sent again.
  return apply;
}

// The read phase after a successful send; true when the same data must be
// sent again.
bool ReadPhase(HttpCore& core, int resends) {
  // responseDone is manual-reset and still set from the transaction before; left so, a Receive
  // that waits for the whole response would return at once.
  ResetEvent(core.responseDone);
  core.state = 4;
  core.readStatus = 0;
  const DWORD status = StatusNumber(core);
  // Resends 0, 1 and 2 may lead to another send; at 3 the response is taken as it is, whatever its
  // status. One transaction therefore sends its data at most four times.
  if (resends < kMaxResends && !core.closed && !core.aborted) {
    bool again = false;
    if (status == 401 || status == 407) {
      again = AnswerAuthentication(core, status);
    } else if (core.onHeaderStatus.load() != 0) {
      // A handler for other statuses asks for a resend by answering true.
      again = CallCookie(core, core.onHeaderStatus.load(), &status);
    }
    if (again) {
      // The order matters: the old response is read out first, then the output file is started
      // afresh for the next one.
      Drain(core);
      ReopenOutput(core);
      return true;
    }
  }
  // Comes after the resend decision, so the page sees this state once, for the response it will
  // really get.
  ReadyState(core, 30);
  bool first = true;
  DWORD lastCall = 0;
  DWORD piece = 0;
  {
    std::lock_guard<std::mutex> g(core.mu);
    // Read once for the whole response; a change of ReceiveBufferSize takes effect with the next
    // one.
    piece = core.receiveBufferSize;
  }
  while (!core.closed && !core.aborted) {
    core.readBuffer.resize(piece);
    INTERNET_BUFFERSA& b = core.readBuffers;
    b = INTERNET_BUFFERSA{};
    b.dwStructSize = sizeof b;
    b.lpvBuffer = core.readBuffer.data();
    b.dwBufferLength = piece;
    DWORD error = 0;
    if (!Finish(core, InternetReadFileExA(RequestOf(core), &b, 0, 0), core.readDone, &error)) {
      // After a close or abort the error is only the cancelled wait. It is not recorded, so the
      // codes set by the closing or aborting side remain.
      if (core.closed || core.aborted) break;
      core.lastError = error;
      core.resultCode = QORHTTP_RESULT_FAILED;
      core.readStatus = QORHTTP_RESULT_FAILED;
      break;
    }
    const DWORD n = b.dwBufferLength;
    if (n == 0) break;
    core.bytesReceived += n;
    {
      std::lock_guard<std::mutex> g(core.receiveMu);
      if (core.output != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        // Written under receiveMu, so that neither ReopenOutput nor CloseRequest closes the file
        // during the write.
        WriteFile(core.output, core.readBuffer.data(), n, &written, nullptr);
      }
      // Every chunk is kept, so Content is the whole body received since
      // the last Receive.
      core.received.append(core.readBuffer.data(), n);
    }
    // Set after the chunk is stored, so a Receive that wakes finds it there.
    SetEvent(core.dataAvailable);
    ReadyState(core, 40);
    if (const DWORD cookie = core.onDataAvailable.load()) {
      const DWORD now = GetTickCount();
      DWORD rate = 0;
      {
        std::lock_guard<std::mutex> g(core.mu);
        rate = core.dataRate;
      }
      // The first chunk always calls the handler, later ones only after the set interval. A chunk
      // without a call is not lost, as it is already in received. Unsigned subtraction survives
      // the wrap of the tick count: from 0xFFFFFFF0 to 0x10 gives 32 ms.
      if (first || now - lastCall >= rate) {
        lastCall = now;
        // The handler must answer true to go on. Anything else, a failed delivery included, aborts
        // the transfer.
        if (!CallCookie(core, cookie, nullptr)) {
          QORHTTPMarkAborted(core.object);
          break;
        }
      }
    }
    first = false;
  }
  return false;
}

void EndTransaction(HttpCore& core) {
  // Set before the events, so a Receive or GetInfo they wake already reports Finished.
  core.finished = true;
  // Set even when no body came; otherwise a caller waiting for the first chunk would wait for
  // ever.
  SetEvent(core.dataAvailable);
  SetEvent(core.responseDone);
  // An abort is reported as state 50 and is then followed by the usual final state 60.
  if (core.aborted) {
    core.resultCode = QORHTTP_RESULT_ABORTED;
    ReadyState(core, 50, QORHTTP_RESULT_ABORTED);
  }
  ReadyState(core, 60, core.resultCode.load());
}

// Takes all that is queued as one body. Two quick Sends can raise the auto-reset event just once,
// so "a=1" and "&b=2" may go out together as "a=1&b=2".
std::string TakeSendQueue(HttpCore& core) {
  std::lock_guard<std::mutex> g(core.sendMu);
  std::string joined;
  for (const std::string& s : core.sendQueue) joined += s;
  core.sendQueue.clear();
  return joined;
}

void SignalSent(HttpCore& core, bool ok) {
  core.sendStatus = ok ? 0 : QORHTTP_RESULT_FAILED;
  const DWORD status = core.sendStatus.load();
  // The handler runs before sendDone is set, so a waiting Send returns only after it. Its answer
  // is ignored.
  CallCookie(core, core.onDataSent.load(), &status);
  SetEvent(core.sendDone);
}

// One request-and-response transaction; false when the worker should end.
bool RequestTransaction(HttpCore& core) {
  // The worker rests here between transactions until Send, CloseRequest or QORHTTPMarkAborted sets
  // the event.
  if (WaitForSingleObject(core.sendRequested, INFINITE) != WAIT_OBJECT_0) {
    core.resultCode = QORHTTP_RESULT_FAILED;
    return false;
  }
  // A wake-up by close or abort has no data to send, so nothing is taken from the queue.
  if (core.closed || core.aborted) return false;
  ReadyState(core, 20);
  const std::string data = TakeSendQueue(core);
  core.resultCode = QORHTTP_RESULT_OK;
  for (int resends = 0;; ++resends) {
    DWORD error = 0;
    const bool ok = SendOnce(core, data, &error);
    if (!ok) {
      core.lastError = error;
      core.resultCode = QORHTTP_RESULT_FAILED;
    } else {
      // Resends are counted too: 100 bytes sent twice add 200 to BytesSent.
      core.bytesSent += data.size();
    }
    // Only the first send releases the waiting Send and calls the sent handler; repeats for
    // credentials stay hidden from them.
    if (resends == 0) SignalSent(core, ok);
    if (!ok || !ReadPhase(core, resends)) break;
  }
  EndTransaction(core);
  // True keeps the worker ready for another Send on the same request handle.
  return !core.closed && !core.aborted;
}

// The streamed upload: each Send writes; the last byte ends the request.
void StreamTransaction(HttpCore& core) {
  while (!core.closed && !core.aborted) {
    if (WaitForSingleObject(core.sendRequested, INFINITE) != WAIT_OBJECT_0) {
      core.resultCode = QORHTTP_RESULT_FAILED;
      break;
    }
    if (core.closed || core.aborted) break;
    ReadyState(core, 20);
    const std::string data = TakeSendQueue(core);
    core.state = 3;
    DWORD written = 0, error = 0;
    bool ok = true;
    // An empty Send writes nothing, but it still reaches the length test and is still
    // acknowledged.
    if (!data.empty()) {
      ok = Finish(core, InternetWriteFile(RequestOf(core), data.data(), static_cast<DWORD>(data.size()), &written),
                  core.sent, &error);
      if (ok) core.bytesSent += data.size();
    }
    bool last = false;
    // With a length of 1000, Sends of 600 and 400 bytes make the second the last one, and the
    // request is ended within it.
    if (ok && core.bytesSent.load() >= core.streamLength) {
      // State 5 routes the completion of HttpEndRequestA to extendedSent, the event Finish waits
      // for here.
      core.state = 5;
      ok = Finish(core, HttpEndRequestA(RequestOf(core), nullptr, 0, 0), core.extendedSent, &error);
      last = true;
    }
    if (!ok) {
      core.lastError = error;
      core.resultCode = QORHTTP_RESULT_FAILED;
    }
    // Signalled after the possible end of the request, so the status of the last Send covers that
    // step too.
    SignalSent(core, ok);
    if (!ok) break;
    if (last) {
      // Passing the limit rules out any resend, because the streamed pieces are no longer at hand.
      ReadPhase(core, kMaxResends);
      break;
    }
  }
  EndTransaction(core);
}

DWORD Worker(LPVOID param) {
  // The thread takes over the heap-made holder from Open and keeps a reference of its own, so the
  // record lives as long as the worker does.
  CoreRef core = *static_cast<CoreRef*>(param);
  delete static_cast<CoreRef*>(param);
  CoInitializeEx(nullptr, 0);
  {
    // A proxy credential pair set for the process goes to the request as its
    // proxy credentials: only a proxy that asks gets them.
    std::string pairUser, pairPassword;
    {
      std::lock_guard<std::mutex> g(g_proxyMu);
      pairUser = g_proxyUser;
      pairPassword = g_proxyPassword;
    }
    if (!pairUser.empty()) {
      std::lock_guard<std::mutex> g(core->mu);
      InternetSetOptionA(core->request, INTERNET_OPTION_PROXY_USERNAME, pairUser.data(),
                         static_cast<DWORD>(pairUser.size()));
      if (!pairPassword.empty())
        InternetSetOptionA(core->request, INTERNET_OPTION_PROXY_PASSWORD, pairPassword.data(),
                           static_cast<DWORD>(pairPassword.size()));
      // Noted so that a 407 with this same pair asks the page and does not just try the pair
      // again.
      core->proxyUserApplied = pairUser;
    }
    Wipe(&pairPassword);
  }
  if (core->mode == 2) {
    StreamTransaction(*core);
  } else {
    // One pass for each wake-up by Send; it ends when the object is closed or aborted or the wait
    // fails.
    while (RequestTransaction(*core)) {
    }
  }
  {
    std::lock_guard<std::mutex> g(core->receiveMu);
    // Closes the file when the worker ends, without waiting for script to call Close.
    if (core->output != INVALID_HANDLE_VALUE) CloseHandle(core->output);
    core->output = INVALID_HANDLE_VALUE;
  }
  // The pointer is saved before the record is let go. Release comes last because it may drop the
  // object's final reference and start its destruction on this very thread.
  CQORDispatchEx* object = core->object;
  core.reset();
  CoUninitialize();
  object->Release();
  return 0;
}

// ---- members ----

void CloseRequest(CQORDispatchEx* object, HttpCore& core) {
  (void)object;
  // Nothing to release on an object never opened (a failed Open made events).
  if (!core.active.exchange(false) && !core.internet && !core.sendRequested) return;
  // Set before the events, so that whoever they wake sees the flag. The set covers the worker's
  // waits as well as those of Send and Receive.
  core.closed = true;
  for (HANDLE e : {core.sendRequested, core.sent, core.readDone, core.extendedSent, core.dataAvailable,
                   core.responseDone, core.sendDone})
    if (e) SetEvent(e);
  HINTERNET request, connection, internet;
  {
    std::lock_guard<std::mutex> g(core.mu);
    if (core.internet) InternetSetStatusCallback(core.internet, nullptr);
    // The handles are taken out under the lock, so no member can pick one up any more, and are
    // closed outside it, in the order request, connection, session.
    request = core.request;
    connection = core.connection;
    internet = core.internet;
    core.request = core.connection = core.internet = nullptr;
  }
  if (request) InternetCloseHandle(request);
  if (connection) InternetCloseHandle(connection);
  if (internet) InternetCloseHandle(internet);
  if (core.thread) {
    // The worker may be calling into the page right now (a callback or a
    // ready state): the wait serves the page's messages so that call ends.
    if (GetCurrentThreadId() != core.threadId && !ScriptWait(core.thread, INFINITE))
      WaitForSingleObject(core.thread, INFINITE);
    CloseHandle(core.thread);
    core.thread = nullptr;
  }
  // Freed only after the wait above, since the worker is the one that loads and uses the
  // certificate.
  if (core.clientCert) CertFreeCertificateContext(core.clientCert);
  core.clientCert = nullptr;
  // The events must outlive the worker's last wait. Setting them to null makes a repeated close
  // harmless, and the next Open creates new ones.
  for (HANDLE* e : {&core.connectionCreated, &core.requestCreated, &core.extendedSent, &core.sent, &core.readDone,
                    &core.sendRequested, &core.sendDone, &core.responseDone, &core.dataAvailable}) {
    if (*e) CloseHandle(*e);
    *e = nullptr;
  }
  {
    std::lock_guard<std::mutex> g(core.receiveMu);
    if (core.output != INVALID_HANDLE_VALUE) CloseHandle(core.output);
    core.output = INVALID_HANDLE_VALUE;
    // Body bytes that script has not fetched by now are dropped.
    core.received.clear();
  }
  core.lastError = kErrorClosed;
  for (std::atomic<DWORD>* cookie : {&core.onDataAvailable, &core.onDataSent, &core.onHeaderStatus}) {
    // The exchange hands each cookie to one side only, so it is not revoked twice if a property
    // change happens at the same time.
    const DWORD old = cookie->exchange(0);
    if (old) RevokeGITCookie(old);
  }
}

// The URL cache entry of the object's URL (spaces escaped): held or released.
// Result 0 with the entry's information, or 4 with the cache's error.
HRESULT CacheLock(CQORDispatchEx* object, HttpCore& core, bool lock, VARIANT* result) {
  std::string url;
  {
    std::lock_guard<std::mutex> g(core.mu);
    url = core.url;
  }
  char* escaped = EscapeURLAlloc(url.c_str());
  // If the text cannot be escaped, the URL is looked up as script gave it.
  const std::string key = escaped != nullptr ? escaped : url;
  if (escaped != nullptr) HeapFree(GetProcessHeap(), 0, escaped);
  if (!lock) {
    const bool ok = UnlockUrlCacheEntryFile(key.c_str(), 0) != FALSE;
    return Give(NewResult(object, ok ? 0 : 4, ok ? 0 : GetLastError()), result);
  }
  DWORD size = 0;
  // A first call without a buffer only asks for the size; "insufficient buffer" is the expected
  // outcome, and anything else means there is no usable entry.
  RetrieveUrlCacheEntryFileA(key.c_str(), nullptr, &size, 0);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0)
    return Give(NewResult(object, 4, GetLastError()), result);
  std::vector<char> block(size);
  auto* info = reinterpret_cast<INTERNET_CACHE_ENTRY_INFOA*>(block.data());
  // Success leaves the cache entry locked until UnlockCache releases it.
  if (!RetrieveUrlCacheEntryFileA(key.c_str(), info, &size, 0)) return Give(NewResult(object, 4, GetLastError()), result);
  CQORDispatchEx* answer = NewResult(object, 0, 0);
  // The text pointers point into block, which must stay alive until the answer is filled.
  QORReturnAddString(answer, u"CacheLocalFile", info->lpszLocalFileName);
  QORReturnAddCacheLocalFileSize(answer, info->dwSizeHigh, info->dwSizeLow);
  QORReturnAddUInt(answer, u"CacheEntryType", info->CacheEntryType);
  QORReturnAddFileTime(answer, u"CacheExpireTime", info->ExpireTime.dwLowDateTime, info->ExpireTime.dwHighDateTime);
  QORReturnAddFileTime(answer, u"CacheLastAccessTime", info->LastAccessTime.dwLowDateTime,
                       info->LastAccessTime.dwHighDateTime);
  QORReturnAddFileTime(answer, u"CacheLastSyncTime", info->LastSyncTime.dwLowDateTime,
                       info->LastSyncTime.dwHighDateTime);
  QORReturnAddFileTime(answer, u"CacheLastModifiedTime", info->LastModifiedTime.dwLowDateTime,
                       info->LastModifiedTime.dwHighDateTime);
  QORReturnAddString(answer, u"CacheHeader", info->lpHeaderInfo);
  return Give(answer, result);
}

// Runs on the script thread and does everything up to the request handle itself; the worker starts
// only when that exists. Verb and URL are required, port and request flags optional. The steps
// must keep their order: events, session, callback, connection, request, worker.
HRESULT Open(CQORDispatchEx* object, HttpCore& core, DISPPARAMS* params, VARIANT* result) {
  const UINT count = QORHSArgCount(params);
  if (count < 2) return DISP_E_BADPARAMCOUNT;
  // An open object must be closed before it can be opened again; the session handle serves as the
  // mark.
  if (core.internet) return NotOpen(object, result);
  std::string verb = ArgString(params, 0);
  std::string url = ArgString(params, 1);
  DWORD port = static_cast<DWORD>(ArgInt(params, 2, 80));
  DWORD flags = count > 3 ? static_cast<DWORD>(ArgInt(params, 3, 0)) : 0;

  char* escaped = EscapeURLAlloc(url.c_str());
  URLComponents parts;
  const bool parsed = escaped && QORParseURL(escaped, &parts);
  std::string host = parsed && parts.host ? parts.host : "";
  // A port written in the URL wins over the argument: with ":8080" in the URL and 81 as the
  // argument, 8080 is used.
  if (parsed && parts.port && parts.port[0]) port = static_cast<DWORD>(std::strtoul(parts.port, nullptr, 10));
  std::string objectName = std::string(parsed && parts.path ? parts.path : "");
  // The query was cut from the text before the split; it follows the path.
  if (escaped) {
    // Found in the unescaped URL and escaped by itself. The text starts at the question mark, so
    // it can be appended as it stands.
    const char* query = std::strchr(url.c_str(), '?');
    if (query) {
      char* escapedQuery = EscapeURLAlloc(query);
      if (escapedQuery) {
        objectName += escapedQuery;
        HeapFree(GetProcessHeap(), 0, escapedQuery);
      }
    }
  }
  // The parts have been copied into strings by now, so their memory can go.
  parts.Free();
  if (escaped) HeapFree(GetProcessHeap(), 0, escaped);

  std::string agent;
  {
    std::lock_guard<std::mutex> g(core.mu);
    core.verb = verb;
    core.url = url;
    core.port = port;
    core.requestFlags = flags;
    agent = core.userAgent;
  }
  // The built text is used for this session only; the UserAgent property itself stays empty. An
  // overlong application name is cut to fit the buffer.
  if (agent.empty()) {
    std::string name, version;
    {
      std::lock_guard<std::mutex> g(g_identityMu);
      name = g_appName;
      version = g_appVersion;
    }
    char text[2048];
    std::snprintf(text, sizeof text, "Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 5.1; QORHS %d.%d; %s %s;)", 3, 7,
                  name.c_str(), version.c_str());
    agent = text;
  }
  if (core.keepAlive) flags |= INTERNET_FLAG_KEEP_CONNECTION;

  // These events are auto-reset: each signal releases one wait and clears itself, so the next step
  // starts unsignalled.
  core.connectionCreated = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  core.requestCreated = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  core.extendedSent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  core.sent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  core.readDone = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  core.sendRequested = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  core.sendDone = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  // Manual-reset, unlike the others: once a response has ended, each later Receive passes until
  // ReadPhase starts the next response.
  core.responseDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  core.dataAvailable = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  // Clears the marks of an earlier close or abort, so the same object can be opened again.
  core.closed = false;
  core.aborted = false;
  core.resultCode = QORHTTP_RESULT_OK;

  // CloseRequest replaces lastError with its own code, so the real error is stored again
  // afterwards. It arrives by value, read before the cleanup calls could change it.
  auto fail = [&](DWORD error) {
    core.lastError = error;
    CloseRequest(object, core);
    core.lastError = error;
    return Give(NewResult(object, QORHTTP_RESULT_FAILED, error), result);
  };
  HINTERNET internet =
      InternetOpenA(agent.c_str(), core.accessType, core.proxyName.empty() ? nullptr : core.proxyName.c_str(),
                    core.proxyBypass.empty() ? nullptr : core.proxyBypass.c_str(), core.openFlags);
  if (!internet) return fail(GetLastError());
  {
    std::lock_guard<std::mutex> g(core.mu);
    core.internet = internet;
  }
  // Installed before the connection is made, because handles made from the session take over its
  // callback.
  if (InternetSetStatusCallback(internet, QORHTTPStatusCallback) == INTERNET_INVALID_STATUS_CALLBACK)
    return fail(GetLastError());
  // Set before the call: the notice may arrive on another thread before InternetConnectA returns.
  core.state = 1;
  HINTERNET connection = InternetConnectA(internet, host.c_str(), static_cast<INTERNET_PORT>(port),
                                          core.user.empty() ? nullptr : core.user.c_str(),
                                          core.userPassword.empty() ? nullptr : core.userPassword.c_str(),
                                          INTERNET_SERVICE_HTTP, 0, core.id);
  // A pending call gives no handle here; the status callback stores it in the record and sets the
  // event.
  if (!connection && GetLastError() == ERROR_IO_PENDING && ScriptWait(core.connectionCreated, kStepWaitMs)) {
    std::lock_guard<std::mutex> g(core.mu);
    connection = core.connection;
  }
  if (!connection) return fail(GetLastError());
  {
    std::lock_guard<std::mutex> g(core.mu);
    core.connection = connection;
  }
  // The request's stage starts once the connection is known, so a late
  // notice of the connection is never taken for the request.
  core.state = 2;
  // A streamed upload is kept out of the URL cache.
  if (core.mode == 2) flags |= INTERNET_FLAG_NO_CACHE_WRITE;
  HINTERNET request;
  request = HttpOpenRequestA(connection, verb.c_str(), objectName.c_str(),
                             core.version.empty() ? nullptr : core.version.c_str(),
                             core.referer.empty() ? nullptr : core.referer.c_str(), nullptr,
                             flags | INTERNET_FLAG_NO_UI, core.id);
  if (!request && GetLastError() == ERROR_IO_PENDING && ScriptWait(core.requestCreated, kStepWaitMs)) {
    std::lock_guard<std::mutex> g(core.mu);
    request = core.request;
  }
  if (!request) return fail(GetLastError());
  {
    std::lock_guard<std::mutex> g(core.mu);
    core.request = request;
  }
  // Routes the completion of the extended send to extendedSent.
  core.state = 5;
  if (core.mode == 2) {
    INTERNET_BUFFERSA in{};
    in.dwStructSize = sizeof in;
    // The full length is announced before the first byte is written, which is why SetOutputStream
    // has to come before Open.
    in.dwBufferTotal = static_cast<DWORD>(core.streamLength);
    if (!HttpSendRequestExA(request, &in, nullptr, 0, core.id)) {
      if (GetLastError() != ERROR_IO_PENDING || !ScriptWait(core.extendedSent, kStepWaitMs))
        return fail(GetLastError());
      if (core.lastError.load() != 0) return fail(core.lastError.load());
    }
  }
  core.active = true;
  core.finished = false;
  ReadyState(core, 10);
  // This reference belongs to the worker, which releases it as its last act. It keeps the object
  // alive while a transfer runs even if script drops it.
  object->AddRef();
  auto* holder = new CoreRef(CoreOf(object));
  core.thread = CreateThread(nullptr, 0, Worker, holder, 0, &core.threadId);
  DWORD code = QORHTTP_RESULT_OK;
  if (!core.thread) {
    // Without a thread nobody else would take over the holder and the reference, so both are given
    // back here.
    delete holder;
    object->Release();
    core.lastError = GetLastError();
    code = QORHTTP_RESULT_FAILED;
  }
  auto* self = static_cast<IDispatchEx*>(object);
  // The values used for this Open are put on the object as named entries.
  QORGlobalAddString(self, u"Address", url.c_str());
  QORGlobalAddInt(self, u"Port", static_cast<LONG>(port));
  QORGlobalAddString(self, u"Verb", verb.c_str());
  QORGlobalAddInt(self, u"OpenFlags", static_cast<LONG>(core.openFlags));
  QORGlobalAddInt(self, u"AccessType", static_cast<LONG>(core.accessType));
  QORGlobalAddString(self, u"ProxyName", core.proxyName.c_str());
  QORGlobalAddString(self, u"ProxyBypass", core.proxyBypass.c_str());
  QORGlobalAddInt(self, u"ConstructorFlags", static_cast<LONG>(core.openFlags));
  CQORDispatchEx* answer = NewResult(object, code, core.lastError.load());
  QORReturnAddUInt(answer, u"QORState", core.state.load());
  return Give(answer, result);
}

// Shared by AddHeader, SetHeader and DeleteHeader, which differ only in the line they build and in
// the modifiers. It changes the request, so it affects later sends and not one already under way.
HRESULT HeaderChange(CQORDispatchEx* object, HttpCore& core, const std::string& line, DWORD modifiers,
                     VARIANT* result) {
  HINTERNET request = RequestOf(core);
  if (!request) return NotOpen(object, result);
  const BOOL ok = HttpAddRequestHeadersA(request, line.c_str(), static_cast<DWORD>(line.size()), modifiers);
  const DWORD error = ok ? 0 : GetLastError();
  return Give(NewResult(object, ok ? 0 : QORHTTP_RESULT_FAILED, error), result);
}

HRESULT GetHeader(CQORDispatchEx* object, HttpCore& core, DISPPARAMS* params, VARIANT* result) {
  HINTERNET request = RequestOf(core);
  if (!request) return NotOpen(object, result);
  const std::string name = ArgString(params, 0);
  // For a custom query the buffer carries the header's name in and its value out. A second
  // argument of 1 looks at the request's headers and not the response's.
  const DWORD level = HTTP_QUERY_CUSTOM | (ArgInt(params, 1, 0) == 1 ? static_cast<DWORD>(HTTP_QUERY_FLAG_REQUEST_HEADERS) : 0u);
  JSARRAY values;
  std::string first;
  LONG count = 0;
  // Each pass fetches one occurrence of the header; the library moves index on to the next.
  for (DWORD index = 0;;) {
    std::vector<char> buffer(name.size() + 1 > 1024 ? name.size() + 1 : 1024);
    std::memcpy(buffer.data(), name.c_str(), name.size() + 1);
    DWORD length = static_cast<DWORD>(buffer.size());
    const DWORD before = index;
    if (!HttpQueryInfoA(request, level, buffer.data(), &length, &index)) {
      if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
      buffer.resize(length);
      // The name has to be put in again, since the failed call may have used the buffer.
      std::memcpy(buffer.data(), name.c_str(), name.size() + 1);
      if (!HttpQueryInfoA(request, level, buffer.data(), &length, &index)) break;
    }
    if (count == 0) first.assign(buffer.data(), length);
    QORArgListAddString(&values, std::string(buffer.data(), length).c_str());
    ++count;
    // An index that did not move would return the same value for ever.
    if (index == before) break;
  }
  // One value is given as Header, several as the list Headers; two Set-Cookie lines give Count 2
  // and Headers. None gives a failed result with "header not found".
  CQORDispatchEx* answer = NewResult(object, count ? 0 : QORHTTP_RESULT_FAILED,
                                     count ? 0 : static_cast<DWORD>(ERROR_HTTP_HEADER_NOT_FOUND));
  QORReturnAddInt(answer, u"Count", count);
  if (count == 1) QORReturnAddString(answer, u"Header", first.c_str());
  if (count > 1) QORReturnAddArgList(answer, u"Headers", &values);
  return Give(answer, result);
}

HRESULT GetAllHeaders(CQORDispatchEx* object, HttpCore& core, DISPPARAMS* params, VARIANT* result) {
  HINTERNET request = RequestOf(core);
  if (!request) return NotOpen(object, result);
  const DWORD level =
      HTTP_QUERY_RAW_HEADERS_CRLF | (ArgInt(params, 0, 0) == 1 ? static_cast<DWORD>(HTTP_QUERY_FLAG_REQUEST_HEADERS) : 0u);
  DWORD length = 0;
  std::string text;
  // Called without a buffer to learn the size; the second call fetches the text.
  BOOL ok = HttpQueryInfoA(request, level, nullptr, &length, nullptr);
  if (!ok && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    std::vector<char> buffer(length);
    ok = HttpQueryInfoA(request, level, buffer.data(), &length, nullptr);
    if (ok) text.assign(buffer.data(), length);
  }
  CQORDispatchEx* answer = NewResult(object, ok ? 0 : QORHTTP_RESULT_FAILED, ok ? 0 : GetLastError());
  if (ok) QORReturnAddString(answer, u"Headers", text.c_str());
  return Give(answer, result);
}

// The transaction information of Receive and GetInfo.
CQORDispatchEx* InfoResult(CQORDispatchEx* object, HttpCore& core) {
  CQORDispatchEx* answer = NewResult(object, core.resultCode.load(), core.lastError.load());
  QORReturnAddBool(answer, u"Finished", core.finished ? TRUE : FALSE);
  // The 64-bit counters go out as doubles, which hold whole numbers exactly up to 2 to the power
  // 53, far beyond a 32-bit integer.
  QORReturnAddDouble(answer, u"BytesReceived", static_cast<double>(core.bytesReceived.load()));
  QORReturnAddDouble(answer, u"BytesSent", static_cast<double>(core.bytesSent.load()));
  QORReturnAddUInt(answer, u"QORState", core.state.load());
  HINTERNET request = RequestOf(core);
  char text[256];
  DWORD length = sizeof text;
  // The header entries are added only when a response status is available, so before that script
  // gets just the counters and the state.
  if (request && HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE, text, &length, nullptr)) {
    QORReturnAddString(answer, u"HeaderStatusCode", text);
    length = sizeof text;
    if (!HttpQueryInfoA(request, HTTP_QUERY_STATUS_TEXT, text, &length, nullptr)) text[0] = 0;
    QORReturnAddString(answer, u"HeaderStatusText", text);
    DWORD contentLength = 0;
    length = sizeof contentLength;
    // Left out when the server gave no content length.
    if (HttpQueryInfoA(request, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &contentLength, &length,
                       nullptr))
      QORReturnAddDouble(answer, u"HeaderContentLength", contentLength);
  }
  return answer;
}

// Lowers ASCII letters before searching, so "Text/HTML; Charset=UTF-8" is recognised. A missing
// type, or one too long for the buffer, counts as not UTF-8, and Receive then decodes as 1252.
bool ContentIsUtf8(HttpCore& core) {
  HINTERNET request = RequestOf(core);
  char type[512];
  DWORD length = sizeof type;
  if (!request || !HttpQueryInfoA(request, HTTP_QUERY_CONTENT_TYPE, type, &length, nullptr)) return false;
  for (char* p = type; *p; ++p)
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
  return std::strstr(type, "utf-8") != nullptr;
}

// Serves Receive and, without content, GetInfo. For Receive, flag 2 waits for the end of the
// response and flag 1 for the next chunk, with 2 winning when both are set; no flag takes what is
// there.
HRESULT Receive(CQORDispatchEx* object, HttpCore& core, DISPPARAMS* params, VARIANT* result, bool withContent) {
  if (!RequestOf(core)) return NotOpen(object, result);
  const LONG flags = ArgInt(params, 0, 0);
  if (withContent) {
    if (flags & 2) ScriptWait(core.responseDone, INFINITE);
    else if (flags & 1) ScriptWait(core.dataAvailable, INFINITE);
  } else if ((flags & 1) && core.bytesReceived.load() == 0 && !core.finished) {
    // GetInfo waits only while nothing at all has arrived and the transaction is still running.
    ScriptWait(core.dataAvailable, INFINITE);
  }
  // Built after the wait, so that it shows the state the wait was for.
  CQORDispatchEx* answer = InfoResult(object, core);
  // After a failed or aborted read the answer carries no Content.
  if (withContent && core.readStatus.load() == 0) {
    std::string bytes;
    {
      std::lock_guard<std::mutex> g(core.receiveMu);
      // The swap hands over the body and leaves the store empty in one step, so each byte is
      // delivered once and the worker is held up only briefly.
      bytes.swap(core.received);
    }
    const bool utf8 = ContentIsUtf8(core);
    const UINT page = utf8 ? CP_UTF8 : 1252;
    std::u16string wide;
    if (!bytes.empty()) {
      const int need = MultiByteToWideChar(page, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
      wide.resize(static_cast<std::size_t>(need > 0 ? need : 0));
      if (need > 0)
        MultiByteToWideChar(page, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), need);
    }
    VARIANT content;
    VariantInit(&content);
    content.vt = VT_BSTR;
    // Made with an explicit length, so zero characters inside the body do not cut it short.
    content.bstrVal = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    QORReturnAddVariant(answer, u"Content", &content);
    VariantClear(&content);
    // For UTF-8 this is the size of the converted text in memory, terminator included: 5
    // characters give (5 + 1) * 2 = 12. Otherwise it is the number of bytes received.
    const double contentLength = utf8 ? static_cast<double>((wide.size() + 1) * sizeof(char16_t))
                                      : static_cast<double>(bytes.size());
    QORReturnAddDouble(answer, u"ContentLength", contentLength);
  }
  return Give(answer, result);
}

// Only queues the data and wakes the worker; the network call is made there. The flags then decide
// how long script waits.
HRESULT Send(CQORDispatchEx* object, HttpCore& core, DISPPARAMS* params, VARIANT* result) {
  if (!RequestOf(core) || !core.active) return NotOpen(object, result);
  const std::string data = ArgString(params, 0);
  const LONG flags = ArgInt(params, 1, 0);
  {
    std::lock_guard<std::mutex> g(core.sendMu);
    core.sendQueue.push_back(data);
  }
  // Signalled after the data is in the queue, so the worker finds it on waking.
  SetEvent(core.sendRequested);
  DWORD status = 0;
  if (core.mode == 1) {
    // Flags 1 and 4 together, as in 5, make the call wait for the whole response and answer it as
    // Receive with flag 2 would.
    if ((flags & 1) && (flags & 4)) {
      DISPPARAMS none{};
      VARIANT flag;
      flag.vt = VT_I4;
      flag.lVal = 2;
      DISPPARAMS two{&flag, nullptr, 1, 0};
      (void)none;
      return Receive(object, core, &two, result, true);
    }
    // No flags, or flag 2, waits until the data has been sent. Flag 1 alone returns at once with
    // status 0, and in mode 2 no Send waits.
    if (flags == 0 || (flags & 2)) {
      if (!ScriptWait(core.sendDone, INFINITE)) status = QORHTTP_RESULT_FAILED;
      else status = core.sendStatus.load();
    }
  }
  return Give(NewResult(object, status, core.lastError.load()), result);
}

// ---- properties ----

std::string* TextField(HttpCore& core, DISPID id) {
  // Gives the address of the field, not a copy; callers take mu before they touch it. Null sends
  // them on to the other kinds of property.
  switch (id) {
    case DISPID_QORHTTP_VERSION: return &core.version;
    case DISPID_QORHTTP_ACCEPTTYPES: return &core.acceptTypes;
    case DISPID_QORHTTP_REFERER: return &core.referer;
    case DISPID_QORHTTP_USER: return &core.user;
    case DISPID_QORHTTP_USERPASSWORD: return &core.userPassword;
    case DISPID_QORHTTP_USERAGENT: return &core.userAgent;
    case DISPID_QORHTTP_CERTIFICATE: return &core.certificate;
    case DISPID_QORHTTP_CERTIFICATEPASSWORD: return &core.certificatePassword;
    case DISPID_QORHTTP_OUTPUTFILE: return &core.outputFile;
    case DISPID_QORHTTP_PROXYUSER: return &core.proxyUser;
    case DISPID_QORHTTP_PROXYUSERPASSWORD: return &core.proxyPassword;
    default: return nullptr;
  }
}

std::atomic<DWORD>* CallbackField(HttpCore& core, DISPID id) {
  switch (id) {
    case DISPID_QORHTTP_ONDATAAVAILABLE: return &core.onDataAvailable;
    case DISPID_QORHTTP_ONDATASENT: return &core.onDataSent;
    case DISPID_QORHTTP_ONHEADERSTATUSCHANGE: return &core.onHeaderStatus;
    default: return nullptr;
  }
}

// Tries texts, then callbacks, then plain values. The lock is taken separately in each branch
// because callbacks are atomic and do not need it.
HRESULT GetProperty(HttpCore& core, DISPID id, VARIANT* result) {
  if (result == nullptr) return S_OK;
  if (std::string* text = TextField(core, id)) {
    std::lock_guard<std::mutex> g(core.mu);
    VariantFromString(text->c_str(), result);
    return S_OK;
  }
  if (std::atomic<DWORD>* cookie = CallbackField(core, id)) {
    // Turns the cookie into an interface pointer for the calling thread, which the result then
    // owns. No handler reads as null.
    IDispatch* fn = cookie->load() ? GITGetDispatch(cookie->load()) : nullptr;
    if (fn) {
      result->vt = VT_DISPATCH;
      result->pdispVal = fn;
    } else {
      result->vt = VT_NULL;
    }
    return S_OK;
  }
  std::lock_guard<std::mutex> g(core.mu);
  auto integer = [&](LONG v) {
    result->vt = VT_I4;
    result->lVal = v;
    return S_OK;
  };
  auto boolean = [&](bool v) {
    result->vt = VT_BOOL;
    result->boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  };
  switch (id) {
    case DISPID_QORHTTP_KEEPALIVE: return boolean(core.keepAlive);
    case DISPID_QORHTTP_IGNOREOFFLINE: return boolean(core.ignoreOffline);
    case DISPID_QORHTTP_CONNECTTIMEOUT: return integer(core.connectTimeout);
    case DISPID_QORHTTP_SENDTIMEOUT: return integer(core.sendTimeout);
    case DISPID_QORHTTP_RECEIVETIMEOUT: return integer(core.receiveTimeout);
    case DISPID_QORHTTP_RECEIVEBUFFERSIZE: return integer(static_cast<LONG>(core.receiveBufferSize));
    case DISPID_QORHTTP_ONDATAAVAILABLERATE: return integer(static_cast<LONG>(core.dataRate));
    case DISPID_QORHTTP_STATUSCODE:
    case DISPID_QORHTTP_STATUSTEXT: {
      char text[256] = {};
      DWORD length = sizeof text;
      const DWORD level = id == DISPID_QORHTTP_STATUSCODE ? HTTP_QUERY_STATUS_CODE : HTTP_QUERY_STATUS_TEXT;
      // Uses the handle directly, since mu is already held here and RequestOf would lock it a
      // second time and hang. Without a response the text is empty.
      if (!core.request || !HttpQueryInfoA(core.request, level, text, &length, nullptr)) text[0] = 0;
      VariantFromString(text, result);
      return S_OK;
    }
    default: return DISP_E_MEMBERNOTFOUND;
  }
}

// The caller holds mu. Without an open request nothing is set, and the value stays in the record
// only.
void SetDwordOption(HttpCore& core, DWORD option, LONG value) {
  if (!core.request) return;
  DWORD v = static_cast<DWORD>(value);
  InternetSetOptionA(core.request, option, &v, sizeof v);
}

HRESULT PutProperty(HttpCore& core, DISPID id, DISPPARAMS* params) {
  if (params == nullptr || params->cArgs < 1) return DISP_E_BADPARAMCOUNT;
  const VARIANT& value = params->rgvarg[0];
  if (std::atomic<DWORD>* cookie = CallbackField(core, id)) {
    DWORD fresh = 0;
    // Anything but an object, such as null, gives cookie 0 and so removes the handler.
    if (value.vt == VT_DISPATCH && value.pdispVal) fresh = GITRegisterInterface(value.pdispVal);
    const DWORD old = cookie->exchange(fresh);
    if (old) RevokeGITCookie(old);
    return S_OK;
  }
  if (std::string* text = TextField(core, id)) {
    char* s = VariantToAnsi(value, 0);
    std::string v = s ? s : "";
    if (s) HeapFree(GetProcessHeap(), 0, s);
    std::lock_guard<std::mutex> g(core.mu);
    // The old password is overwritten first; plain assignment could leave parts of it in the
    // string's memory.
    if (text == &core.userPassword || text == &core.certificatePassword || text == &core.proxyPassword) Wipe(text);
    *text = v;
    // With a request already open the new text has to be passed on at once for the cases below;
    // otherwise it just waits in the record.
    if (core.request) {
      switch (id) {
        case DISPID_QORHTTP_USER:
          if (!v.empty()) InternetSetOptionA(core.request, INTERNET_OPTION_USERNAME, v.data(), static_cast<DWORD>(v.size()));
          break;
        case DISPID_QORHTTP_USERPASSWORD:
          if (!v.empty()) InternetSetOptionA(core.request, INTERNET_OPTION_PASSWORD, v.data(), static_cast<DWORD>(v.size()));
          break;
        case DISPID_QORHTTP_PROXYUSER:
        case DISPID_QORHTTP_PROXYUSERPASSWORD:
          // Length -1 tells the library that the header line ends with a zero.
          HttpAddRequestHeadersA(core.request, "Proxy-Connection: Keep-Alive", static_cast<DWORD>(-1),
                                 HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE);
          InternetSetOptionA(core.request,
                             id == DISPID_QORHTTP_PROXYUSER ? INTERNET_OPTION_PROXY_USERNAME
                                                            : INTERNET_OPTION_PROXY_PASSWORD,
                             v.data(), static_cast<DWORD>(v.size()));
          break;
        default: break;
      }
    }
    Wipe(&v);
    if (id == DISPID_QORHTTP_OUTPUTFILE) {
      // ReopenOutput takes receiveMu and then mu itself, so mu must be free during the call. It is
      // locked again because the guard will unlock it on return.
      core.mu.unlock();
      ReopenOutput(core);
      core.mu.lock();
    }
    return S_OK;
  }
  std::lock_guard<std::mutex> g(core.mu);
  const LONG number = VariantToInt(value);
  switch (id) {
    case DISPID_QORHTTP_KEEPALIVE: core.keepAlive = VariantToBool(value) != FALSE; return S_OK;
    case DISPID_QORHTTP_IGNOREOFFLINE: {
      core.ignoreOffline = VariantToBool(value) != FALSE;
      SetDwordOption(core, INTERNET_OPTION_IGNORE_OFFLINE, core.ignoreOffline ? 1 : 0);
      return S_OK;
    }
    case DISPID_QORHTTP_CONNECTTIMEOUT:
      core.connectTimeout = number;
      SetDwordOption(core, INTERNET_OPTION_CONNECT_TIMEOUT, number);
      return S_OK;
    case DISPID_QORHTTP_SENDTIMEOUT:
      core.sendTimeout = number;
      SetDwordOption(core, INTERNET_OPTION_SEND_TIMEOUT, number);
      return S_OK;
    case DISPID_QORHTTP_RECEIVETIMEOUT:
      core.receiveTimeout = number;
      SetDwordOption(core, INTERNET_OPTION_RECEIVE_TIMEOUT, number);
      return S_OK;
    case DISPID_QORHTTP_RECEIVEBUFFERSIZE:
      // Zero and negative sizes are ignored: a read of zero bytes would look like the end of the
      // response.
      if (number > 0) core.receiveBufferSize = static_cast<DWORD>(number);
      return S_OK;
    // 0 calls the handler for every chunk. The value is kept unsigned, so -1 becomes 4294967295 ms
    // and in practice only the first chunk of a response calls.
    case DISPID_QORHTTP_ONDATAAVAILABLERATE: core.dataRate = static_cast<DWORD>(number); return S_OK;
    case DISPID_QORHTTP_STATUSCODE:
    case DISPID_QORHTTP_STATUSTEXT: return DISP_E_MEMBERNOTFOUND;
    default: return DISP_E_MEMBERNOTFOUND;
  }
}

struct MemberName {
  const char16_t* name;
  DISPID id;
  DWORD kind;
};
// Registered on every new object by Construct. The names are what script has to write, so their
// spelling is part of the interface.
const MemberName kMembers[] = {
    {u"Open", DISPID_QORHTTP_OPEN, QORMEMBER_METHOD},
    {u"AddHeader", DISPID_QORHTTP_ADDHEADER, QORMEMBER_METHOD},
    {u"SetHeader", DISPID_QORHTTP_SETHEADER, QORMEMBER_METHOD},
    {u"DeleteHeader", DISPID_QORHTTP_DELETEHEADER, QORMEMBER_METHOD},
    {u"GetHeader", DISPID_QORHTTP_GETHEADER, QORMEMBER_METHOD},
    {u"GetAllHeaders", DISPID_QORHTTP_GETALLHEADERS, QORMEMBER_METHOD},
    {u"Send", DISPID_QORHTTP_SEND, QORMEMBER_METHOD},
    {u"Receive", DISPID_QORHTTP_RECEIVE, QORMEMBER_METHOD},
    {u"ResetCache", DISPID_QORHTTP_RESETCACHE, QORMEMBER_METHOD},
    {u"GetInfo", DISPID_QORHTTP_GETINFO, QORMEMBER_METHOD},
    {u"Abort", DISPID_QORHTTP_ABORT, QORMEMBER_METHOD},
    {u"Close", DISPID_QORHTTP_CLOSE, QORMEMBER_METHOD},
    {u"LockCache", DISPID_QORHTTP_LOCKCACHE, QORMEMBER_METHOD},
    {u"UnlockCache", DISPID_QORHTTP_UNLOCKCACHE, QORMEMBER_METHOD},
    {u"SetOutputStream", DISPID_QORHTTP_SETOUTPUTSTREAM, QORMEMBER_METHOD},
    {u"Version", DISPID_QORHTTP_VERSION, QORMEMBER_PROPERTY},
    {u"AcceptTypes", DISPID_QORHTTP_ACCEPTTYPES, QORMEMBER_PROPERTY},
    {u"Referer", DISPID_QORHTTP_REFERER, QORMEMBER_PROPERTY},
    {u"User", DISPID_QORHTTP_USER, QORMEMBER_PROPERTY},
    {u"UserPassword", DISPID_QORHTTP_USERPASSWORD, QORMEMBER_PROPERTY},
    {u"UserAgent", DISPID_QORHTTP_USERAGENT, QORMEMBER_PROPERTY},
    {u"KeepAlive", DISPID_QORHTTP_KEEPALIVE, QORMEMBER_PROPERTY},
    {u"ConnectTimeout", DISPID_QORHTTP_CONNECTTIMEOUT, QORMEMBER_PROPERTY},
    {u"Certificate", DISPID_QORHTTP_CERTIFICATE, QORMEMBER_PROPERTY},
    {u"OutputFile", DISPID_QORHTTP_OUTPUTFILE, QORMEMBER_PROPERTY},
    {u"IgnoreOffline", DISPID_QORHTTP_IGNOREOFFLINE, QORMEMBER_PROPERTY},
    {u"ProxyUser", DISPID_QORHTTP_PROXYUSER, QORMEMBER_PROPERTY},
    {u"ProxyUserPassword", DISPID_QORHTTP_PROXYUSERPASSWORD, QORMEMBER_PROPERTY},
    {u"ReceiveTimeout", DISPID_QORHTTP_RECEIVETIMEOUT, QORMEMBER_PROPERTY},
    {u"SendTimeout", DISPID_QORHTTP_SENDTIMEOUT, QORMEMBER_PROPERTY},
    {u"CertificatePassword", DISPID_QORHTTP_CERTIFICATEPASSWORD, QORMEMBER_PROPERTY},
    {u"QOROnDataAvailable", DISPID_QORHTTP_ONDATAAVAILABLE, QORMEMBER_PROPERTY},
    {u"ReceiveBufferSize", DISPID_QORHTTP_RECEIVEBUFFERSIZE, QORMEMBER_PROPERTY},
    {u"StatusCode", DISPID_QORHTTP_STATUSCODE, QORMEMBER_PROPERTY},
    {u"StatusText", DISPID_QORHTTP_STATUSTEXT, QORMEMBER_PROPERTY},
    {u"QOROnDataAvaliableRate", DISPID_QORHTTP_ONDATAAVAILABLERATE, QORMEMBER_PROPERTY},
    {u"QOROnDataSent", DISPID_QORHTTP_ONDATASENT, QORMEMBER_PROPERTY},
    {u"QOROnHeaderStatusChange", DISPID_QORHTTP_ONHEADERSTATUSCHANGE, QORMEMBER_PROPERTY},
};

// Relies on the property ids forming one unbroken range from Version to QOROnHeaderStatusChange; a
// method id placed inside it would be handled as a property.
bool IsProperty(DISPID id) { return id >= DISPID_QORHTTP_VERSION && id <= DISPID_QORHTTP_ONHEADERSTATUSCHANGE; }

// Runs on the class object and makes a separate instance. The optional arguments are access type,
// proxy name, proxy bypass and open flags, kept here until Open uses them.
HRESULT Construct(CQORDispatchEx* object, DISPPARAMS* params, VARIANT* result) {
  if (QORHSArgCount(params) > 4) return DISP_E_BADPARAMCOUNT;
  CQORDispatchEx* made =
      CQORDispatchEx::New(object->name(), object->owner(), QORHTTP::LookupName, QORHTTP::Invoke, kInstanceFlags);
  if (made == nullptr) {
    if (result) result->vt = VT_NULL;
    return S_OK;
  }
  auto core = std::make_shared<HttpCore>();
  // A plain pointer without a reference; a counted one would keep the object and its record alive
  // through each other.
  core->object = made;
  core->accessType = static_cast<DWORD>(ArgInt(params, 0, 0));
  core->proxyName = ArgString(params, 1);
  core->proxyBypass = ArgString(params, 2);
  core->openFlags = static_cast<DWORD>(ArgInt(params, 3, 0)) | INTERNET_FLAG_ASYNC;
  // The id must be known before Open, which passes it to the network library as context.
  core->id = Cores().Add(core);
  // This holder belongs to the object, and Destroy deletes it.
  made->setInstanceData(new CoreRef(core));
  for (const MemberName& m : kMembers) CQORDispatchEx::RegisterMember(m.name, made, m.id, m.kind);
  CQORDispatchEx::SetSuccess(made);
  if (result) {
    result->vt = VT_DISPATCH;
    result->pdispVal = static_cast<IDispatchEx*>(made);
  } else {
    // Nobody takes the new object, so its only reference is given back.
    made->Release();
  }
  return S_OK;
}

void Destroy(CQORDispatchEx* object) {
  auto* holder = static_cast<CoreRef*>(object->instanceData());
  if (!holder) return;
  // A local copy keeps the record valid until the end, after the table and the holder have let go
  // of it.
  CoreRef core = *holder;
  CloseRequest(object, *core);
  // Removed only after closing, so notices during the close still find the record and later ones
  // do not.
  Cores().Remove(core->id);
  object->setInstanceData(nullptr);
  delete holder;
}

}  // namespace qorhttp_impl

namespace QORHTTP {
using namespace qorhttp_impl;

HRESULT LookupName(CQORDispatchEx* object, const WCHAR* name, DWORD, DISPID* id) {
  return CQORDispatchEx::LookupMember(object, name, id);
}

HRESULT Invoke(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
               IServiceProvider*) {
  if (result) VariantInit(result);
  // The object's own destruction arrives through this same entry point and has to be handled
  // before any member logic.
  if (object->inCallback() & QORDISPEX_DESTROYING) {
    Destroy(object);
    return S_OK;
  }
  if (object->inCallback() != 0) return S_OK;
  // Comes before the record is looked up, because the class object has none.
  if (flags & DISPATCH_CONSTRUCT) return Construct(object, params, result);
  CoreRef core = CoreOf(object);
  if (!core) return DISP_E_MEMBERNOTFOUND;
  if (IsProperty(id)) {
    if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) return PutProperty(*core, id, params);
    return GetProperty(*core, id, result);
  }
  if ((flags & DISPATCH_METHOD) == 0) return DISP_E_MEMBERNOTFOUND;
  switch (id) {
    case DISPID_QORHTTP_OPEN: return Open(object, *core, params, result);
    case DISPID_QORHTTP_ADDHEADER: {
      const std::string line = ArgString(params, 0) + ": " + ArgString(params, 1);
      const DWORD modifiers = static_cast<DWORD>(ArgInt(params, 2, static_cast<LONG>(HTTP_ADDREQ_FLAG_ADD)));
      return HeaderChange(object, *core, line, modifiers, result);
    }
    case DISPID_QORHTTP_SETHEADER:
      return HeaderChange(object, *core, ArgString(params, 0) + ": " + ArgString(params, 1),
                          HTTP_ADDREQ_FLAG_REPLACE, result);
    case DISPID_QORHTTP_DELETEHEADER:
      // A name with no value, sent with the replace flag, removes the header from the request.
      return HeaderChange(object, *core, ArgString(params, 0) + ":", HTTP_ADDREQ_FLAG_REPLACE, result);
    case DISPID_QORHTTP_GETHEADER: return GetHeader(object, *core, params, result);
    case DISPID_QORHTTP_GETALLHEADERS: return GetAllHeaders(object, *core, params, result);
    case DISPID_QORHTTP_SEND: return Send(object, *core, params, result);
    case DISPID_QORHTTP_RECEIVE: return Receive(object, *core, params, result, true);
    case DISPID_QORHTTP_GETINFO: return Receive(object, *core, params, result, false);
    // Drops the received body that script has not fetched yet; the URL cache is not touched.
    case DISPID_QORHTTP_RESETCACHE: {
      if (!RequestOf(*core)) return NotOpen(object, result);
      std::lock_guard<std::mutex> g(core->receiveMu);
      core->received.clear();
      return Give(NewResult(object, 0, 0), result);
    }
    case DISPID_QORHTTP_ABORT:
      // Marks and wakes only; the handles stay until Close or the object's destruction.
      QORHTTPMarkAborted(object);
      return Give(NewResult(object, QORHTTP_RESULT_ABORTED, core->lastError.load()), result);
    case DISPID_QORHTTP_CLOSE:
      CloseRequest(object, *core);
      return Give(NewResult(object, 0, core->lastError.load()), result);
    case DISPID_QORHTTP_LOCKCACHE:
    case DISPID_QORHTTP_UNLOCKCACHE:
      if (!RequestOf(*core)) return NotOpen(object, result);
      return CacheLock(object, *core, id == DISPID_QORHTTP_LOCKCACHE, result);
    // Switches the object to the streamed upload and must come before Open, which announces the
    // length. A negative or missing length changes nothing. Nothing sets the mode back, so it also
    // holds for later Opens.
    case DISPID_QORHTTP_SETOUTPUTSTREAM: {
      if (QORHSArgCount(params) < 1) return DISP_E_BADPARAMCOUNT;
      const VARIANT* v = QORHSArg(params, 0);
      const double total = v ? VariantToDouble(*v) : -1;
      if (total >= 0) {
        core->mode = 2;
        core->streamLength = static_cast<uint64_t>(total);
      }
      return Give(NewResult(object, 0, 0), result);
    }
    default: return DISP_E_MEMBERNOTFOUND;
  }
}

}  // namespace QORHTTP

// Called by the network library, often on a thread of its own. It does two things: stores newly
// created handles for Open, and passes the result of a finished step to whoever waits for it.
void QORHTTPStatusCallback(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD infoLength) {
  using namespace qorhttp_impl;
  auto found = Cores().Find(static_cast<uint32_t>(context));
  if (!found) return;
  HttpCore& core = **found;
  if (status == INTERNET_STATUS_HANDLE_CREATED) {
    // The new handle comes in the result block; the stage that waits for it
    // takes it from the core.
    if (info == nullptr || infoLength < sizeof(INTERNET_ASYNC_RESULT)) return;
    auto made = reinterpret_cast<HINTERNET>(static_cast<INTERNET_ASYNC_RESULT*>(info)->dwResult);
    if (made == nullptr) return;
    HANDLE created = nullptr;
    {
      std::lock_guard<std::mutex> g(core.mu);
      // A handle is accepted only in the matching stage and only while its place is empty, so a
      // repeated notice cannot replace one in use.
      if (core.state == 1 && core.connection == nullptr) {
        core.connection = made;
        created = core.connectionCreated;
      } else if (core.state == 2 && core.request == nullptr && made != core.connection) {
        // The connection's own notice may come late, during the request's stage.
        core.request = made;
        created = core.requestCreated;
      }
    }
    // Set after the lock is released, so the woken thread can take mu at once.
    if (created != nullptr) SetEvent(created);
    return;
  }
  if (status != INTERNET_STATUS_REQUEST_COMPLETE || info == nullptr || infoLength < sizeof(INTERNET_ASYNC_RESULT))
    return;
  // Stored before the event is set; Finish and Open read it as soon as they wake.
  core.lastError = static_cast<INTERNET_ASYNC_RESULT*>(info)->dwError;
  if (HANDLE e = StepEvent(core)) SetEvent(e);
}

// Answers 0 without doing anything when the page has no ready-state handler.
LONG QORHTTPSetReadyState(CQORDispatchEx* object, DWORD state, DWORD extra) {
  if (object == nullptr || object->readyStateHandlerCookie() == 0) return 0;
  return CQORDispatchEx::SetReadyState(state, object, extra) ? 1 : 0;
}

// Works on atomics and events only, so both the script thread (Abort) and the worker (a handler
// that did not answer true) can call it. Answers 0 when the object has no record.
LONG QORHTTPMarkAborted(CQORDispatchEx* object) {
  using namespace qorhttp_impl;
  CoreRef core = CoreOf(object);
  if (!core) return 0;
  // Set before the events, so the worker sees it when one of them wakes it.
  core->aborted = true;
  core->resultCode = QORHTTP_RESULT_ABORTED;
  core->readStatus = QORHTTP_RESULT_ABORTED;
  for (HANDLE e : {core->sendRequested, core->sent, core->readDone, core->extendedSent})
    if (e) SetEvent(e);
  return 1;
}

void QORHTTPSetApplicationIdentity(const char* name, const char* version) {
  // The texts are read when an Open builds its default agent, so a change does not reach sessions
  // already open. Null is taken as empty.
  std::lock_guard<std::mutex> g(qorhttp_impl::g_identityMu);
  qorhttp_impl::g_appName = name ? name : "";
  qorhttp_impl::g_appVersion = version ? version : "";
}

void QORHTTPSetProxyCredentials(const char* user, const char* password) {
  using namespace qorhttp_impl;
  std::lock_guard<std::mutex> g(g_proxyMu);
  // Overwritten before the new password is assigned. Workers copy the pair when they start and
  // again at each 401 or 407, so a running request can still pick up a new user at its next 407.
  Wipe(&g_proxyPassword);
  g_proxyUser = user ? user : "";
  g_proxyPassword = password ? password : "";
}

void QORHTTPInstallClass() { QORHSSetClassCallbacks(u"QORHTTP", QORHTTP::LookupName, QORHTTP::Invoke); }
