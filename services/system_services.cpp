// System services, process listing and the retrying read (see system_services.h).
#include "services/system_services.h"

#include "core/log.h"
#include "package/vfs.h"

#include <plat/errors.h>
#include <plat/handles.h>
#include <plat/process.h>
#include <plat/sysrec.h>
#include <plat/thread.h>

#include <cstring>
#include <vector>

namespace {

using OpenManagerFn = SC_HANDLE (*)(LPCSTR, LPCSTR, DWORD);
using OpenServiceFn = SC_HANDLE (*)(SC_HANDLE, LPCSTR, DWORD);
using CreateServiceFn = SC_HANDLE (*)(SC_HANDLE, LPCSTR, LPCSTR, DWORD, DWORD, DWORD, DWORD, LPCSTR, LPCSTR,
                                      LPDWORD, LPCSTR, LPCSTR, LPCSTR);
using ServiceFn = BOOL (*)(SC_HANDLE);
using ControlFn = BOOL (*)(SC_HANDLE, DWORD, SERVICE_STATUS*);
using StartFn = BOOL (*)(SC_HANDLE, DWORD, LPCSTR*);

// The service entry points as LoadDynamicAPIs found them; a missing one
// fails the call with 120.
struct ServiceApi {
  OpenManagerFn openManager = nullptr;
  OpenServiceFn openService = nullptr;
  CreateServiceFn createService = nullptr;
  ServiceFn deleteService = nullptr;
  ControlFn control = nullptr;
  StartFn start = nullptr;
  ServiceFn close = nullptr;
  bool Complete() const {
    return openManager && openService && createService && deleteService && control && start && close;
  }
};

// Looks the entry points up afresh on every call and keeps nothing. Nothing checks the casts
// against the real signatures, so each type above must match its function exactly. A pointer may
// stay null here, which is why each public function tests Complete() before the first use.
ServiceApi Api() {
  ServiceApi a;
  a.openManager = reinterpret_cast<OpenManagerFn>(GetDynamicAPI("OpenSCManagerA"));
  a.openService = reinterpret_cast<OpenServiceFn>(GetDynamicAPI("OpenServiceA"));
  a.createService = reinterpret_cast<CreateServiceFn>(GetDynamicAPI("CreateServiceA"));
  a.deleteService = reinterpret_cast<ServiceFn>(GetDynamicAPI("DeleteService"));
  a.control = reinterpret_cast<ControlFn>(GetDynamicAPI("ControlService"));
  a.start = reinterpret_cast<StartFn>(GetDynamicAPI("StartServiceA"));
  a.close = reinterpret_cast<ServiceFn>(GetDynamicAPI("CloseServiceHandle"));
  return a;
}

// For log lines only, where a null for %s would be undefined. The service calls still receive the
// caller's pointer as it is.
const char* Text(const char* s) { return s != nullptr ? s : ""; }

// Opens the manager (connect) and the service with the access; logs the
// failing step under the call's name. False when either failed.
bool OpenBoth(const ServiceApi& api, const char* call, const char* name, DWORD access, SC_HANDLE* manager,
              SC_HANDLE* service, DWORD* error) {
  *manager = api.openManager(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (*manager == nullptr) {
    *error = GetLastError();
    // The error was stored first, because logging may change the thread's last error.
    LogPrint("%s: xOpenSCManager [FAILED] \"%s\", Error: %d", call, Text(name), static_cast<int>(*error));
    return false;
  }
  *service = api.openService(*manager, name, access);
  // This error goes back without a log line, because some callers take codes such as a missing
  // service for success. They log the others through LogOpenServiceFailure. *manager is open at
  // this point, which tells this failure from the one above, and the caller has to close it.
  if (*service == nullptr) {
    *error = GetLastError();
    return false;
  }
  return true;
}

void LogOpenServiceFailure(const char* call, const char* name, DWORD error) {
  LogPrint("%s: xOpenService [FAILED] \"%s\", Error: %d", call, Text(name), static_cast<int>(error));
}

}  // namespace

DWORD InstallService(const char* name, const char* displayName, const char* path) {
  const ServiceApi api = Api();
  // The system error is the result here, whereas the three functions below answer FALSE in the
  // same case.
  if (!api.Complete()) return ERROR_CALL_NOT_IMPLEMENTED;
  SC_HANDLE manager = api.openManager(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
  if (manager == nullptr) {
    const DWORD error = GetLastError();
    LogPrint("InstallService: xOpenSCManager [FAILED] Path: \"%s\", Name: \"%s\", DisplayName: \"%s\", Error: %d",
             Text(path), Text(name), Text(displayName), static_cast<int>(error));
    return error;
  }
  // Automatic start means the service is launched at system start; this call does not run it, so
  // StartService is still needed to have it running now. With the error control set to ignore, a
  // later failure to start does not hold up the system's start.
  SC_HANDLE service = api.createService(manager, name, displayName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                        SERVICE_AUTO_START, SERVICE_ERROR_IGNORE, path, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  DWORD result = 0;
  if (service == nullptr) {
    result = GetLastError();
    LogPrint("InstallService: Path: \"%s\", Name: \"%s\", DisplayName: \"%s\", Result: %d", Text(path), Text(name),
             Text(displayName), static_cast<int>(result));
  } else {
    // The handle of the new service is not needed any more; closing it leaves the service
    // installed.
    api.close(service);
  }
  api.close(manager);
  return result;
}

BOOL UninstallService(const char* name) {
  const ServiceApi api = Api();
  if (!api.Complete()) return FALSE;
  SC_HANDLE manager = nullptr, service = nullptr;
  DWORD error = 0;
  BOOL ok = FALSE;
  if (OpenBoth(api, "UninstallService", name, SERVICE_DELETE_ACCESS | SERVICE_QUERY_STATUS, &manager, &service,
               &error)) {
    // The system only marks the service for deletion here. It disappears once it has stopped and
    // all open handles to it are closed, so the closes at the end of this function are part of the
    // removal.
    ok = api.deleteService(service);
    if (!ok) {
      error = GetLastError();
      if (error == ERROR_SERVICE_MARKED_FOR_DELETE) {
        ok = TRUE;
      } else {
        LogPrint("UninstallService: \"%s\", Result: %d", Text(name), static_cast<int>(error));
      }
    }
  } else if (manager != nullptr) {
    // A non-null manager means that opening the service failed. When the manager itself was
    // refused, OpenBoth has already logged it and ok stays FALSE.
    if (error == ERROR_SERVICE_DOES_NOT_EXIST || error == ERROR_SERVICE_MARKED_FOR_DELETE) {
      ok = TRUE;
    } else {
      LogOpenServiceFailure("UninstallService", name, error);
    }
  }
  if (service != nullptr) api.close(service);
  if (manager != nullptr) api.close(manager);
  return ok;
}

BOOL StartService(const char* name) {
  const ServiceApi api = Api();
  if (!api.Complete()) return FALSE;
  SC_HANDLE manager = nullptr, service = nullptr;
  DWORD error = 0;
  BOOL ok = FALSE;
  if (OpenBoth(api, "StartService", name, SERVICE_START, &manager, &service, &error)) {
    // Success means that the service process was launched, not that the service has finished
    // starting.
    ok = api.start(service, 0, nullptr);
    if (!ok) {
      error = GetLastError();
      if (error == ERROR_SERVICE_ALREADY_RUNNING) {
        ok = TRUE;
      } else {
        LogPrint("StartService: \"%s\", Result: %d", Text(name), static_cast<int>(error));
      }
    }
  } else if (manager != nullptr) {
    LogOpenServiceFailure("StartService", name, error);
  }
  if (service != nullptr) api.close(service);
  if (manager != nullptr) api.close(manager);
  return ok;
}

BOOL StopService(const char* name) {
  const ServiceApi api = Api();
  if (!api.Complete()) return FALSE;
  SC_HANDLE manager = nullptr, service = nullptr;
  DWORD error = 0;
  BOOL ok = FALSE;
  // Used for both steps, since the codes come from different places: a missing service shows when
  // it is opened, an inactive one when the stop is sent.
  auto counts = [](DWORD e) {
    return e == ERROR_SERVICE_DOES_NOT_EXIST || e == ERROR_SERVICE_NOT_ACTIVE || e == ERROR_SHUTDOWN_IN_PROGRESS;
  };
  if (OpenBoth(api, "StopService", name, SERVICE_STOP, &manager, &service, &error)) {
    SERVICE_STATUS status{};
    // A successful control call means that the stop request was accepted. The service may still be
    // on its way down when this function returns, and the status filled in here is not looked at.
    ok = api.control(service, SERVICE_CONTROL_STOP, &status);
    if (!ok) {
      error = GetLastError();
      if (counts(error)) {
        ok = TRUE;
      } else {
        LogPrint("StopService: \"%s\", Result: %d", Text(name), static_cast<int>(error));
      }
    }
  } else if (manager != nullptr) {
    if (counts(error)) {
      ok = TRUE;
    } else {
      LogOpenServiceFailure("StopService", name, error);
    }
  }
  if (service != nullptr) api.close(service);
  if (manager != nullptr) api.close(manager);
  return ok;
}

// The buffer must hold 65536 bytes whatever the caller expects to get. With the default 50
// attempts a handle that keeps failing costs 49 pauses of 100 ms, so about 4.9 seconds plus the
// reads themselves.
BOOL ReadHandleRetry(void* buffer, HANDLE handle, DWORD* read, DWORD attempts) {
  DWORD got = 0;
  BOOL ok = FALSE;
  // Zero would skip the loop and report a failure without having read; it counts as one attempt.
  if (attempts == 0) attempts = 1;
  for (DWORD attempt = 0; attempt < attempts; ++attempt) {
    if (attempt != 0) Sleep(100);
    got = 0;
    ok = VFSReadFile(65536, handle, buffer, &got);
    if (ok || GetLastError() == ERROR_INVALID_HANDLE) break;
  }
  // A failed read reports 0 bytes, even if the last attempt had set a count.
  if (read != nullptr) *read = ok ? got : 0;
  return ok;
}

// ---- running processes ----

struct ProcessList {
  // The entry NextProcessEntry hands out next; it runs from 0 to entries.size() and never goes
  // back.
  std::size_t index = 0;
  std::vector<ProcessEntry> entries;
};

namespace {

// The entry starts zeroed and at most 259 characters are copied, so the name always ends in a null
// and a longer one is cut.
void Append(ProcessList* list, DWORD pid, const char* name) {
  ProcessEntry e{};
  e.pid = pid;
  std::strncpy(e.name, name, sizeof e.name - 1);
  list->entries.push_back(e);
}

int ListWithPsapi(ProcessEnumerator* e, ProcessList* list) {
  // Room for 4096 ids; processes beyond that are left out of the list. The call reports bytes, not
  // ids: 800 bytes in needed are 200 processes.
  std::vector<DWORD> pids(4096);
  DWORD needed = 0;
  if (!e->enumProcesses(pids.data(), static_cast<DWORD>(pids.size() * sizeof(DWORD)), &needed))
    return kProcessListFailed;
  const std::size_t count = needed / sizeof(DWORD);
  for (std::size_t i = 0; i < count && i < pids.size(); ++i) {
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pids[i]);
    if (process == nullptr) continue;
    char name[260] = {};
    // A null module asks for the program file of the process itself. When the path cannot be read,
    // the process stays in the list with an empty name.
    if (e->getModuleFileNameEx(process, nullptr, name, sizeof name) == 0) name[0] = 0;
    Append(list, pids[i], name);
    CloseHandle(process);
  }
  return kProcessListOk;
}

int ListWithToolhelp(ProcessEnumerator* e, ProcessList* list) {
  HANDLE snapshot = e->createSnapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == nullptr || snapshot == INVALID_HANDLE_VALUE) return kProcessListFailed;
  list->entries.clear();
  PROCESSENTRY32 entry{};
  // The size must be set before the first call, which otherwise fails.
  entry.dwSize = sizeof entry;
  for (BOOL more = e->process32First(snapshot, &entry); more; more = e->process32Next(snapshot, &entry)) {
    entry.szExeFile[sizeof entry.szExeFile - 1] = 0;
    Append(list, entry.th32ProcessID, entry.szExeFile);
  }
  CloseHandle(snapshot);
  return kProcessListOk;
}

}  // namespace

// PSAPI comes first, and Toolhelp is used only when PSAPI is not loaded completely, not when its
// enumeration fails. A failed enumeration still returns a list, an empty one, so callers must read
// the enumerator's state to tell it from success. The caller releases the list with
// ProcessListFree.
ProcessList* EnumRunningProcesses(ProcessEnumerator* enumerator) {
  auto* list = new (std::nothrow) ProcessList;
  if (list == nullptr) {
    if (enumerator != nullptr) enumerator->state = kProcessListNoMemory;
    return nullptr;
  }
  int status = kProcessListFailed;
  if (enumerator != nullptr) {
    if (enumerator->psapiLoaded && enumerator->enumProcesses && enumerator->getModuleFileNameEx) {
      status = ListWithPsapi(enumerator, list);
    } else if (enumerator->toolhelpLoaded && enumerator->createSnapshot && enumerator->process32First &&
               enumerator->process32Next) {
      status = ListWithToolhelp(enumerator, list);
    }
    enumerator->state = status;
  }
  return list;
}

// With two entries the first two calls answer true and the third gives kProcessListEnd. The index
// stays put at the end, so further calls repeat that status. A null list gives kProcessListBeyond,
// and a null entry skips one process without copying it.
bool NextProcessEntry(ProcessList* list, int* status, ProcessEntry* entry) {
  int s = kProcessListOk;
  bool more = false;
  if (list == nullptr || list->index > list->entries.size()) {
    s = kProcessListBeyond;
  } else if (list->index == list->entries.size()) {
    s = kProcessListEnd;
  } else {
    if (entry != nullptr) *entry = list->entries[list->index];
    ++list->index;
    more = true;
  }
  if (status != nullptr) *status = s;
  return more;
}

std::size_t ProcessListCount(const ProcessList* list) { return list != nullptr ? list->entries.size() : 0; }

void ProcessListFree(ProcessList* list) { delete list; }
