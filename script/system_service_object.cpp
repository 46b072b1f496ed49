// The system service class (see system_service_object.h).
#include "script/system_service_object.h"

#include "core/helpers.h"
#include "core/log.h"
#include "core/msgloop.h"
#include "core/sysprobe.h"
#include "core/variant.h"
#include "package/vfs.h"
#include "script/qorhs_globals.h"
#include "script/return_data.h"
#include "services/pipe_client.h"
#include "services/system_services.h"

#include <plat/clock.h>
#include <plat/codepage.h>
#include <plat/errors.h>
#include <plat/heap.h>
#include <plat/pipe.h>
#include <plat/registry.h>
#include <plat/sysrec.h>
#include <plat/thread.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {
namespace system_service_detail {

// Lets page script install, start, stop, query and remove a Windows service, and exchange one text
// message with it over a named pipe. A construct call derives the service's names from a program
// path and keeps them in a record owned by the new object; later method calls read that record and
// answer with a result object carrying success and error codes. Invoke is the single entry for
// construction, object lifetime callbacks and methods. Start, stop, install and uninstall repeat
// on failure while pumping messages, so such a call can hold the script for ten seconds or more.
constexpr DWORD kObjectFlags = 0x10001u;  // member names, result built-ins
constexpr std::size_t kNameChars = 261;
constexpr DWORD kRetryWindowMs = 10000;
constexpr DWORD kRetryStepMs = 500;
constexpr DWORD kReplyBytes = 0x10000;
constexpr DWORD kReplyReads = 50;
constexpr DWORD kReplyReadPauseMs = 100;
// Local code for a pipe that could not be opened; kNotPrepared stands for a pipe that opened but
// whose setup, send or read failed.
constexpr LONG kNotFound = 104;
constexpr LONG kNotPrepared = 309;

// One per object, allocated and deleted by the lifetime callbacks in Invoke. An empty serviceName
// means Construct has not filled the record, and methods are then refused.
struct ServiceRecord {
  std::string path;  // in double quotes
  LONG number = 0;
  std::string serviceName;
  std::string displayName;
};

ServiceRecord* Record(CQORDispatchEx* object) {
  return object != nullptr ? static_cast<ServiceRecord*>(object->instanceData()) : nullptr;
}

// cArgs includes the named arguments, so 3 with 1 named gives 2. Inconsistent counts give 0.
UINT Positional(const DISPPARAMS* params) {
  if (params == nullptr || params->cArgs < params->cNamedArgs) return 0;
  return params->cArgs - params->cNamedArgs;
}
// Arguments are stored last to first: with cArgs 3, argument 0 is rgvarg[2]. Check i against
// Positional first. The copy is shallow and stays the caller's, so it must not be cleared.
VARIANT Arg(const DISPPARAMS* params, UINT i) { return params->rgvarg[params->cArgs - 1 - i]; }

// Takes ownership of the text, which must come from the process heap; null gives an empty string.
std::string TakeHeapText(char* text) {
  std::string out = text != nullptr ? text : "";
  if (text != nullptr) HeapFree(GetProcessHeap(), 0, text);
  return out;
}

// Passes the caller's reference on to the result, or releases it when nobody wants the result. A
// null object leaves the result untouched.
void Hand(CQORDispatchEx* made, VARIANT* result) {
  if (made == nullptr) return;
  if (result == nullptr) {
    made->Release();
    return;
  }
  result->vt = VT_DISPATCH;
  result->pdispVal = static_cast<IDispatchEx*>(made);
}

// Success = ok, SystemErrorCode = the error the last attempt left.
CQORDispatchEx* BoolAnswer(CQORDispatchEx* object, BOOL ok, DWORD error) {
  return QORCreateReturnObject(object->owner(), ok ? 1u : 0u, 1u, error, QORRESULT_NONZERO);
}

// Repeats op every 500 ms (pumping messages) until it succeeds or 10 s have
// passed; the last result, with its error in *error.
template <class Op>
BOOL Retry(Op op, DWORD* error) {
  const DWORD start = GetTickCount();
  for (;;) {
    // Clears any older error so that the value read after op belongs to this attempt; it is saved
    // before the wait can overwrite it.
    SetLastError(0);
    const BOOL ok = op();
    *error = GetLastError();
    // The time is checked only after an attempt, so a failure at 9.8 s still waits and tries once
    // more at about 10.3 s.
    if (ok || GetElapsedTicks(start) >= kRetryWindowMs) return ok;
    SleepPumpMessages(kRetryStepMs);
  }
}

// Removes the service's key under HKEY_LOCAL_MACHINE with everything below
// it. The name is never empty (the constructor refuses such paths), so the
// services key itself is never the target.
void HardUninstall(const std::string& name) {
  if (name.empty()) return;
  const std::string key = "SYSTEM\\CurrentControlSet\\Services\\" + name;
  RegDeleteKeyRecursive(HKEY_LOCAL_MACHINE, key.c_str());
}

// Treats a failed install as a possible leftover under the same name: stop it, uninstall it, try
// again. Returns 0 or the last install error. With calls that return at once a round takes 1 s and
// the check falls at 0.5 s, 1.5 s and so on, so the eleventh round, at 10.5 s, deletes the
// registry key and makes one final install.
DWORD InstallWithRetries(const ServiceRecord& r) {
  const DWORD start = GetTickCount();
  for (;;) {
    DWORD code = InstallService(r.serviceName.c_str(), r.displayName.c_str(), r.path.c_str());
    if (code == 0) return 0;
    LogPrint("InstallService: Trying soft uninstall...");
    // The outcome is ignored because the service may not be running or may not exist; the pause
    // gives a stopping service time before the uninstall.
    StopService(r.serviceName.c_str());
    SleepPumpMessages(kRetryStepMs);
    if (UninstallService(r.serviceName.c_str())) LogPrint("InstallService: Soft uninstall suceeded...");
    if (GetElapsedTicks(start) > kRetryWindowMs) {
      LogPrint("InstallService: Trying hard uninstall...");
      HardUninstall(r.serviceName);
      return InstallService(r.serviceName.c_str(), r.displayName.c_str(), r.path.c_str());
    }
    SleepPumpMessages(kRetryStepMs);
  }
}

HRESULT InstallMethod(CQORDispatchEx* object, ServiceRecord* r, VARIANT* result) {
  const DWORD code = InstallWithRetries(*r);
  if (result != nullptr) Hand(QORCreateReturnObject(object->owner(), code, 0, code, QORRESULT_EQUAL), result);
  return S_OK;
}

HRESULT StartMethod(CQORDispatchEx* object, ServiceRecord* r, VARIANT* result) {
  DWORD error = 0;
  const BOOL ok = Retry([&] { return StartService(r->serviceName.c_str()); }, &error);
  // Runs after a failed start too. The error is already saved, so the wait cannot change the
  // answer.
  SleepPumpMessages(kRetryStepMs);
  if (result != nullptr) Hand(BoolAnswer(object, ok, error), result);
  return S_OK;
}

HRESULT StopMethod(CQORDispatchEx* object, ServiceRecord* r, VARIANT* result) {
  DWORD error = 0;
  const BOOL ok = Retry([&] { return StopService(r->serviceName.c_str()); }, &error);
  if (result != nullptr) Hand(BoolAnswer(object, ok, error), result);
  return S_OK;
}

HRESULT UninstallMethod(CQORDispatchEx* object, ServiceRecord* r, VARIANT* result) {
  DWORD error = 0;
  const BOOL ok = Retry([&] { return UninstallService(r->serviceName.c_str()); }, &error);
  // The key removal does not alter the answer: Success stays false with the error of the last
  // ordinary attempt.
  if (!ok) {
    LogPrint("UninstallService: Trying hard uninstall...");
    HardUninstall(r->serviceName);
  }
  if (result != nullptr) Hand(BoolAnswer(object, ok, error), result);
  return S_OK;
}

// These texts reach page script as State, so changing one changes what scripts compare against. An
// unknown state gives null and the answer then has no State.
const char* StateText(DWORD state) {
  switch (state) {
    case 1: return "Stopped";
    case 2: return "Start Pending";
    case 3: return "Stop Pending";
    case 4: return "Running";
    case 5: return "Contine Pending";
    case 6: return "Pause Pending";
    case 7: return "Paused";
    default: return nullptr;
  }
}

// Asks once, without retries, and requests only connect and status rights. The error is saved and
// restored around each handle close, since closing may overwrite it, so the innermost failure is
// the one reported.
HRESULT QueryInfoMethod(CQORDispatchEx* object, ServiceRecord* r, VARIANT* result) {
  BOOL ok = FALSE;
  SERVICE_STATUS status{};
  SetLastError(0);
  if (SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT)) {
    if (SC_HANDLE service = OpenServiceA(manager, r->serviceName.c_str(), SERVICE_QUERY_STATUS)) {
      ok = QueryServiceStatus(service, &status);
      const DWORD error = GetLastError();
      CloseServiceHandle(service);
      SetLastError(error);
    }
    const DWORD error = GetLastError();
    CloseServiceHandle(manager);
    SetLastError(error);
  }
  const DWORD error = GetLastError();
  if (result == nullptr) return S_OK;
  CQORDispatchEx* answer = BoolAnswer(object, ok, error);
  if (ok) {
    if (const char* text = StateText(status.dwCurrentState)) QORReturnAddString(answer, u"State", text);
  }
  Hand(answer, result);
  return S_OK;
}

// Reads one reply of at most kReplyBytes; a failed read is tried again after
// 100 ms, kReplyReads times in all. A longer message is cut to the buffer.
bool ReadPipeReply(HANDLE pipe, std::vector<WCHAR>* units) {
  std::vector<BYTE> buffer(kReplyBytes);
  // Fifty tries have 49 pauses between them, about 4.9 s plus the reads themselves. Unlike the
  // retry loops, this wait pumps no messages.
  for (DWORD attempt = 0; attempt < kReplyReads; ++attempt) {
    if (attempt != 0) Sleep(kReplyReadPauseMs);
    DWORD got = 0;
    const BOOL ok = plat::pipe::Read(pipe, buffer.data(), kReplyBytes, &got);
    // ERROR_MORE_DATA means the buffer was filled from a longer message, so the part received
    // still counts as a reply.
    if (ok || GetLastError() == ERROR_MORE_DATA) {
      got = got > kReplyBytes ? kReplyBytes : got;
      // An odd last byte is dropped: 7 bytes give 3 units. An empty message succeeds with no
      // units.
      units->assign(got / sizeof(WCHAR), 0);
      if (!units->empty()) std::memcpy(units->data(), buffer.data(), units->size() * sizeof(WCHAR));
      return true;
    }
    // An invalid handle cannot recover, so the remaining tries are skipped; other errors are
    // retried.
    if (GetLastError() == ERROR_INVALID_HANDLE) break;
  }
  return false;
}

// Sends the first two arguments as one request and turns the single reply into the answer. The
// exchange takes place even when the caller wants no result.
HRESULT InvokeMethod(CQORDispatchEx* object, ServiceRecord* r, DISPPARAMS* params, VARIANT* result) {
  const UINT n = Positional(params);
  if (n != 2 && n != 3) return DISP_E_BADPARAMCOUNT;
  const std::string first = TakeHeapText(VariantToAnsi(Arg(params, 0), 0));
  const std::string second = TakeHeapText(VariantToAnsi(Arg(params, 1), 0));
  if (n == 3) VariantToInt(Arg(params, 2));
  QORServiceReply reply;
  reply.code = kNotFound;
  const std::string pipeName = "\\\\.\\pipe\\" + r->serviceName;
  if (HANDLE pipe = GetPipeHandle(pipeName.c_str())) {
    DWORD mode = PIPE_READMODE_MESSAGE;
    // Message mode makes one read return one whole message, which ReadPipeReply relies on.
    if (!SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)) {
      reply.code = kNotPrepared;
    } else {
      const std::string request = first + ", " + second;
      std::vector<WCHAR> units;
      if (SendToPipe(pipe, request.c_str()) && ReadPipeReply(pipe, &units)) {
        reply = QORParseServiceReply(units.data(), units.size());
      } else {
        reply.code = kNotPrepared;
      }
    }
    VFSCloseHandle(&pipe);
  }
  if (result == nullptr) return S_OK;
  // The two local codes never carry data, even if the service itself replies with one of those
  // numbers.
  const bool withData = reply.code != kNotFound && reply.code != kNotPrepared ? reply.hasData : false;
  LONG systemError = -1;
  // With a nonzero code the data is read as a system error number: "5,32" gives code 5 and system
  // error 32. Without data, or with code 0, it stays -1.
  if (reply.code != 0 && withData) systemError = std::atoi(reply.data.c_str());
  CQORDispatchEx* answer = QORCreateReturnObject(object->owner(), static_cast<DWORD>(reply.code), 0,
                                                 static_cast<DWORD>(systemError), QORRESULT_EQUAL);
  // Only code 0 exposes the text: "0,hello" gives Data "hello", while "0" alone adds no Data.
  if (reply.code == 0 && withData) QORReturnAddString(answer, u"Data", reply.data.c_str());
  Hand(answer, result);
  return S_OK;
}

void RegisterMethods(CQORDispatchEx* made) {
  static const struct {
    const WCHAR* name;
    DISPID id;
  } kMethods[] = {
      {u"Install", DISPID_QORSYSTEMSERVICE_INSTALL},     {u"Start", DISPID_QORSYSTEMSERVICE_START},
      {u"Invoke", DISPID_QORSYSTEMSERVICE_INVOKE},       {u"Stop", DISPID_QORSYSTEMSERVICE_STOP},
      {u"Uninstall", DISPID_QORSYSTEMSERVICE_UNINSTALL}, {u"QueryInfo", DISPID_QORSYSTEMSERVICE_QUERYINFO},
  };
  // Each id except Invoke's must lie between the Install and QueryInfo ids, or the range check in
  // Invoke rejects it.
  for (const auto& m : kMethods) CQORDispatchEx::RegisterMember(m.name, made, m.id, QORMEMBER_METHOD);
}

// Runs on the class object and makes a separate service object. The platform check precedes the
// argument count, so an unsupported system gets a failed result object whatever was passed.
HRESULT Construct(CQORDispatchEx* object, DISPPARAMS* params, VARIANT* result) {
  if (!IsWindowsXPOrLater()) {
    Hand(QORCreateFailedReturnObject(object->owner()), result);
    return S_OK;
  }
  if (Positional(params) != 2) return DISP_E_BADPARAMCOUNT;
  const std::string path = TakeHeapText(VariantToPath(Arg(params, 0), 0, TRUE));
  const LONG number = VariantToInt(Arg(params, 1));
  std::string serviceName, displayName;
  QORServiceNames(path.c_str(), &serviceName, &displayName);
  // A path without a file name would name no service: its hard uninstall
  // would remove every service's key.
  if (serviceName.empty()) {
    Hand(QORCreateReturnObject(object->owner(), ERROR_INVALID_NAME, 0, ERROR_INVALID_NAME, QORRESULT_EQUAL),
         result);
    return S_OK;
  }
  CQORDispatchEx* made = CQORDispatchEx::New(object->name(), object->owner(), QORSystemService::LookupName,
                                             QORSystemService::Invoke, kObjectFlags);
  // New has already run the constructing callback, which attaches the record; Record also accepts
  // a null object, so both failures are tested together.
  ServiceRecord* r = Record(made);
  if (made == nullptr || r == nullptr) {
    if (made != nullptr) made->Release();
    return E_OUTOFMEMORY;
  }
  // The quotes keep a path with spaces together as one program name in a command line.
  r->path = "\"" + path + "\"";
  r->number = number;
  r->serviceName = serviceName;
  r->displayName = displayName;
  RegisterMethods(made);
  // The new object doubles as its own result: 0 compared with 0 reads as success.
  CQORDispatchEx::SetResultState(made, 0, 0, 0, QORRESULT_EQUAL);
  Hand(made, result);
  return S_OK;
}

}  // namespace system_service_detail
}  // namespace

// "C:\Tools\My Agent.v2.exe" gives display name "My Agent.v2" and service name "My_Agent.v2".
// Paths such as "C:\Tools\" or ".exe" give two empty names, which Construct refuses.
void QORServiceNames(const char* path, std::string* serviceName, std::string* displayName) {
  std::string file = path != nullptr ? path : "";
  const std::size_t slash = file.find_last_of("\\/");
  if (slash != std::string::npos) file.erase(0, slash + 1);
  // Searched after the folders are cut off, so a dot in a folder name does not count; only the
  // last extension goes.
  const std::size_t dot = file.rfind('.');
  if (dot != std::string::npos) file.erase(dot);
  // Cut before the names separate, so both keep the same length.
  if (file.size() > system_service_detail::kNameChars) file.resize(system_service_detail::kNameChars);
  *displayName = file;
  for (char& c : file) {
    if (c == ' ') c = '_';
  }
  *serviceName = file;
}

// Splits a reply at its first comma: "12, disk full" gives code 12 and data " disk full", with the
// leading space and any later commas kept. Text that does not start with a number gives code 0.
QORServiceReply QORParseServiceReply(const WCHAR* units, std::size_t count) {
  QORServiceReply reply;
  std::string text;
  if (units != nullptr && count > 0) {
    // The first call only measures. The explicit count means n includes no added terminator.
    const int n = WideCharToMultiByte(CP_ACP, 0, units, static_cast<int>(count), nullptr, 0, nullptr, nullptr);
    if (n > 0) {
      text.assign(static_cast<std::size_t>(n), '\0');
      WideCharToMultiByte(CP_ACP, 0, units, static_cast<int>(count), text.data(), n, nullptr, nullptr);
    }
  }
  // A terminator the service wrote ends the text.
  text.resize(std::strlen(text.c_str()));
  reply.code = std::atoi(text.c_str());
  const std::size_t comma = text.find(',');
  if (comma != std::string::npos) {
    reply.hasData = true;
    reply.data = text.substr(comma + 1);
  }
  return reply;
}

namespace QORSystemService {

HRESULT LookupName(CQORDispatchEx* object, const WCHAR* name, DWORD, DISPID* id) {
  return CQORDispatchEx::LookupMember(object, name, id);
}

HRESULT Invoke(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
               IServiceProvider*) {
  using namespace system_service_detail;
  // Done first so that every early return leaves an empty result rather than stale contents.
  if (result != nullptr) VariantInit(result);
  // Lifetime callbacks arrive through this same function and must be handled before flags or id
  // are looked at.
  if (object->inCallback() == QORDISPEX_CONSTRUCTING) {
    object->setInstanceData(new ServiceRecord);
    return S_OK;
  }
  if (object->inCallback() == QORDISPEX_DESTROYING) {
    delete Record(object);
    object->setInstanceData(nullptr);
    return S_OK;
  }
  if (object->inCallback() != 0) return S_OK;
  // Comes before the record check because the class object has no service name of its own.
  if (flags & DISPATCH_CONSTRUCT) return Construct(object, params, result);
  ServiceRecord* r = Record(object);
  if (r == nullptr || r->serviceName.empty() || (flags & DISPATCH_METHOD) == 0) return DISP_E_MEMBERNOTFOUND;
  // Handled ahead of the shared check below, which demands zero arguments.
  if (id == DISPID_QORSYSTEMSERVICE_INVOKE) return InvokeMethod(object, r, params, result);
  if (id < DISPID_QORSYSTEMSERVICE_INSTALL || id > DISPID_QORSYSTEMSERVICE_QUERYINFO) return DISP_E_MEMBERNOTFOUND;
  if (Positional(params) != 0) return DISP_E_BADPARAMCOUNT;
  switch (id) {
    case DISPID_QORSYSTEMSERVICE_INSTALL: return InstallMethod(object, r, result);
    case DISPID_QORSYSTEMSERVICE_START: return StartMethod(object, r, result);
    case DISPID_QORSYSTEMSERVICE_STOP: return StopMethod(object, r, result);
    case DISPID_QORSYSTEMSERVICE_UNINSTALL: return UninstallMethod(object, r, result);
    case DISPID_QORSYSTEMSERVICE_QUERYINFO: return QueryInfoMethod(object, r, result);
    default: return DISP_E_MEMBERNOTFOUND;
  }
}

}  // namespace QORSystemService

void QORSystemServiceInstallClass() {
  QORHSSetClassCallbacks(u"QORSystemService", QORSystemService::LookupName, QORSystemService::Invoke);
}
