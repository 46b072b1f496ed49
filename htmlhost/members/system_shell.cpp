// System members that start programs through the shell (see system_shell.h).
#include "htmlhost/members/system_shell.h"

#include "core/heap.h"
#include "core/identity.h"
#include "core/msgloop.h"
#include "core/sysprobe.h"
#include "core/variant.h"
#include "htmlhost/browser_container.h"
#include "htmlhost/calls/apc.h"
#include "script/dispatch.h"
#include "script/qorhs.h"
#include "script/return_data.h"
#include "services/shell_watcher.h"
#include "startup/globals.h"
#include "ui/container_record.h"

#include <plat/codepage.h>
#include <plat/handles.h>
#include <plat/heap.h>
#include <plat/ole.h>
#include <plat/path.h>
#include <plat/process.h>
#include <plat/sysinfo.h>
#include <plat/sysstatus.h>
#include <plat/user.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace {
namespace system_shell {

// Starts programs for page script and reports on the machine and process. SystemShellMembers is
// the entry point: it registers the member name while the object is being built, and later routes
// a call by its id. ShellExecuteMember reads the arguments, starts the program through the shell
// or under another account, and from then on holds one process handle that it closes or hands over
// on whichever path it leaves. Each answer goes back as a script list with a code first, except
// that a wait which does not end normally gives an empty list.
constexpr DISPID DISPID_QORHS_SHELLEXECUTE = 4004;

constexpr ULONG kMaskDdeWait = 0x100;     // SEE_MASK_FLAG_DDEWAIT
constexpr ULONG kMaskFlagBit2 = 0x4000;   // added when flags bit 2 is set
constexpr DWORD kLogonWithProfile = 0x1;  // LOGON_WITH_PROFILE
constexpr DWORD kUnicodeEnvironment = 0x400;
constexpr DWORD kWaitFlag = 0x1;   // wait for the program, with the page's messages running
constexpr DWORD kWatchFlag = 0x2;  // watch it on a thread of its own and tell the page
constexpr DWORD kFlagBit2 = 0x4;

using LogonProc = BOOL (*)(LPCWSTR, LPCWSTR, LPCWSTR, DWORD, LPCWSTR, LPWSTR, DWORD, LPVOID, LPCWSTR, LPSTARTUPINFOW,
                           LPPROCESS_INFORMATION);

// Reads argument i as narrow text. VariantToAnsi hands back a process heap block, so it is copied
// and freed here; a missing argument and a failed conversion both give "".
std::string Text(const DISPPARAMS* params, UINT i) {
  const VARIANT* v = QORHSArg(params, i);
  if (v == nullptr) return {};
  char* a = VariantToAnsi(*v, 0);
  std::string out = a != nullptr ? a : "";
  if (a != nullptr) HeapFree(GetProcessHeap(), 0, a);
  return out;
}

// Works as Text does, but converts through VariantToPath; the block is freed in the same way.
std::string PathText(const DISPPARAMS* params, UINT i) {
  const VARIANT* v = QORHSArg(params, i);
  if (v == nullptr) return {};
  char* a = VariantToPath(*v, 0, TRUE);
  std::string out = a != nullptr ? a : "";
  if (a != nullptr) HeapFree(GetProcessHeap(), 0, a);
  return out;
}

// The wide text script passed (a string as it is, anything else converted;
// the narrow copy made on the way is wiped, as the text may be a password).
std::u16string WideText(const DISPPARAMS* params, UINT i) {
  const VARIANT* v = QORHSArg(params, i);
  if (v == nullptr) return {};
  if (v->vt == VT_BSTR) return v->bstrVal != nullptr ? std::u16string(v->bstrVal, SysStringLen(v->bstrVal)) : u"";
  char* narrow = VariantToAnsi(*v, 0);
  if (narrow == nullptr) return {};
  std::u16string out;
  // The -1 length makes the count include the terminator: "abc" gives n = 4, the buffer is sized
  // to 4 for the conversion and then cut to 3. With n = 1 the text is empty and out stays empty.
  const int n = MultiByteToWideChar(CP_ACP, 0, narrow, -1, nullptr, 0);
  if (n > 1) {
    out.resize(static_cast<size_t>(n));
    MultiByteToWideChar(CP_ACP, 0, narrow, -1, out.data(), n);
    out.resize(static_cast<size_t>(n - 1));
  }
  SecureZeroBlock(narrow, std::strlen(narrow));
  HeapFree(GetProcessHeap(), 0, narrow);
  return out;
}

// A missing argument counts as 0, so absent flags mean neither waiting nor watching.
LONG Int(const DISPPARAMS* params, UINT i) {
  const VARIANT* v = QORHSArg(params, i);
  return v != nullptr ? VariantToInt(*v) : 0;
}

// The characters are overwritten before clear(), because clear() only resets the length and would
// leave the secret in the buffer.
void Wipe(std::u16string* secret) {
  if (!secret->empty()) SecureZeroBlock(secret->data(), secret->size() * sizeof(char16_t));
  secret->clear();
}

// Delivers the watcher's events to the page of the owner window, waiting
// for each answer (a "false" from the first one skips the wait).
class PageShellEvents : public ShellWatchEvents {
 public:
  explicit PageShellEvents(HWND owner) : owner_(owner) {}
  // The page can close while the program still runs; once its window is gone there is nobody left
  // to tell.
  bool Usable() override { return IsWindow(owner_) != FALSE; }
  LONG Fire(const ShellWatchEvent& e) override {
    JSARRAY args;
    // The argument list depends on the event. A start event carries six values, from verb to
    // options. A final event puts the status in front of them and, when the exit code is known,
    // adds it at the end, which makes eight. Script reads them by position, so the order must not
    // change.
    if (e.finalize) QORArgListAddUInt(&args, e.status, QORARG_END);
    QORArgListAddString(&args, e.verb.c_str());
    QORArgListAddString(&args, e.file.c_str());
    QORArgListAddString(&args, e.parameters.c_str());
    QORArgListAddString(&args, e.directory.c_str());
    QORArgListAddUInt(&args, e.show, QORARG_END);
    QORArgListAddUInt(&args, e.options, QORARG_END);
    if (e.finalize && e.hasExitCode) QORArgListAddUInt(&args, e.exitCode, QORARG_END);
    std::u16string name;
    // Widens the event name one character at a time, which is correct for plain ASCII names only.
    for (const char* c = e.name; *c != '\0'; ++c) name += static_cast<char16_t>(*c);
    VARIANT answer;
    VariantInit(&answer);
    const LONG code = QORInvokeEvent(owner_, name.c_str(), &args, &answer,
                                     QORAPC_EXPAND | QORAPC_NOIBC | QORAPC_RESULTCODE, nullptr, 0, nullptr, {});
    VariantClear(&answer);
    QORArgListClear(&args);
    return code;
  }

 private:
  HWND owner_;
};

// Builds the list [code], or [code, exitCode] when withExit is set. The call itself succeeds with
// S_OK even when the program could not be started; script learns of that from the code.
HRESULT Answer(VARIANT* result, LONG code, bool withExit, DWORD exitCode) {
  JSARRAY list;
  QORArgListAddInt(&list, code, QORARG_END);
  if (withExit) QORArgListAddInt(&list, static_cast<LONG>(exitCode), QORARG_END);
  if (result != nullptr) QORArgListToVariant(result, &list);
  QORArgListClear(&list);
  return S_OK;
}

HRESULT ShellExecuteMember(CQORDispatchEx* object, DISPPARAMS* params, VARIANT* result) {
  const UINT count = QORHSArgCount(params);
  // Seven arguments are the plain form and nine the form with user and password in front. Eight
  // fit neither, so nothing is started and the code is 0.
  if (count == 8) return Answer(result, 0, false, 0);
  const bool asUser = count == 9;
  // With nine arguments the verb is at 2 and the flags are at 8; with seven they are at 0 and 6.
  const UINT base = asUser ? 2 : 0;  // the verb's position
  HWND owner = object->owner();
  // Script may name another container here. Its window then replaces the page's own as parent of
  // the shell call, as the window used during the wait and as the receiver of watch events.
  if (const VARIANT* v = QORHSArg(params, base + 5)) {
    SharedHandle<QORBASECONTAINER> c = GetObjectContainer(*v);
    if (c.HasObject() && c->window != nullptr) owner = c->window;
  }
  const std::string verb = Text(params, base);
  const std::string file = PathText(params, base + 1);
  const std::string parameters = Text(params, base + 2);
  const std::string directory = Text(params, base + 3);
  const int show = static_cast<int>(Int(params, base + 4));
  const DWORD flags = static_cast<DWORD>(Int(params, base + 6));

  HANDLE process = nullptr;
  DWORD error = 0;
  if (asUser) {
    if (const auto logon = reinterpret_cast<LogonProc>(GetDynamicAPI("CreateProcessWithLogonW"))) {
      std::u16string user = WideText(params, 0);
      std::u16string password = WideText(params, 1);
      // The quotes keep a path with blanks together as the program name, since no separate
      // application name is passed and the system takes it from the start of this line.
      const std::string line = "\"" + file + "\" " + parameters;
      std::u16string command;
      const int n = MultiByteToWideChar(CP_ACP, 0, line.c_str(), -1, nullptr, 0);
      // The buffer is writable because the call may modify its command line, and it holds at least
      // one zero character even if the conversion fails.
      command.resize(static_cast<size_t>(n > 0 ? n : 1));
      if (n > 0) MultiByteToWideChar(CP_ACP, 0, line.c_str(), -1, command.data(), n);
      STARTUPINFOW startup{};
      startup.cb = sizeof startup;
      startup.dwFlags = STARTF_USESHOWWINDOW;
      startup.wShowWindow = static_cast<WORD>(show);
      PROCESS_INFORMATION started{};
      const BOOL ok = logon(user.c_str(), nullptr, password.c_str(), kLogonWithProfile, nullptr, command.data(),
                            kUnicodeEnvironment, nullptr, nullptr, &startup, &started);
      // The error is read at once, before a later call can replace it.
      if (!ok) error = GetLastError();
      Wipe(&password);
      if (ok) {
        process = started.hProcess;
        // Only the process handle is needed from here on; the thread handle would otherwise leak.
        if (started.hThread != nullptr) CloseHandle(started.hThread);
      }
    }
  } else {
    SHELLEXECUTEINFOA info{};
    info.cbSize = sizeof info;
    // NOCLOSEPROCESS makes the shell return the process handle that waiting and watching depend
    // on. FLAG_NO_UI keeps the shell from showing an error box, so a failure reaches script as a
    // code.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | kMaskDdeWait | SEE_MASK_FLAG_NO_UI;
    if (flags & kFlagBit2) info.fMask |= kMaskFlagBit2;
    info.hwnd = owner;
    info.nShow = show;
    if (!verb.empty()) info.lpVerb = verb.c_str();
    if (!file.empty()) info.lpFile = file.c_str();
    if (!parameters.empty()) info.lpParameters = parameters.c_str();
    if (!directory.empty()) info.lpDirectory = directory.c_str();
    const BOOL ok = ShellExecuteExA(&info);
    // The shell reports errors in hInstApp as values up to 32, so 33 is the first that means
    // success.
    if (ok && reinterpret_cast<intptr_t>(info.hInstApp) >= 33) {
      process = info.hProcess;
    } else {
      error = GetLastError();
      if (info.hProcess != nullptr) CloseHandle(info.hProcess);
    }
  }

  // Success without a process is possible, for example when a running program takes over the
  // document. The error is then still 0 and script gets 0, even if it asked to wait or watch.
  if (process == nullptr) return Answer(result, static_cast<LONG>(error), false, 0);
  // Watching is tested before waiting, so flags of 3 watch and return at once.
  if (flags & kWatchFlag) {
    ShellWatchRequest request;
    request.events = std::make_unique<PageShellEvents>(owner);
    request.process = process;
    request.verb = verb;
    request.file = file;
    request.parameters = parameters;
    request.directory = directory;
    request.show = static_cast<DWORD>(show);
    request.options = flags;
    StartShellExecuteWatcher(std::move(request));  // owns the handle from here, also on failure
    return Answer(result, 0, false, 0);
  }
  if (!(flags & kWaitFlag)) {
    CloseHandle(process);
    return Answer(result, 0, false, 0);
  }
  HANDLE wait = process;
  DWORD exitCode = 0;
  // The owner's messages keep running during the wait, so it can end for reasons other than the
  // program's exit. The exit code has to be read before the handle is closed below.
  const bool ended = WaitForHandleExt(&wait, INFINITE, owner, QORWAIT_ALLINPUT) == 1 &&
                     GetExitCodeProcess(process, &exitCode) != FALSE;
  CloseHandle(process);
  if (!ended) {
    // An empty list tells script that no exit code was obtained, unlike [0, exitCode] after a
    // normal end.
    JSARRAY none;
    if (result != nullptr) QORArgListToVariant(result, &none);
    return S_OK;
  }
  return Answer(result, 0, true, exitCode);
}

// Blanks and tabs trimmed at both ends.
std::string Trimmed(const char* text) {
  std::string out = text != nullptr ? text : "";
  const size_t first = out.find_first_not_of(" \t");
  // Text made only of blanks and tabs has no first character to keep and gives "". Otherwise, for
  // two blanks, "a b" and a tab, first is 2, last is 4 and three characters remain.
  if (first == std::string::npos) return {};
  const size_t last = out.find_last_not_of(" \t");
  return out.substr(first, last - first + 1);
}

// Writes a language id as "primary, sub": 0x0409 becomes "9, 1".
void AddLanguage(JSARRAY* list, LANGID id) {
  char text[32];
  std::snprintf(text, sizeof text, "%u, %u", static_cast<unsigned>(PRIMARYLANGID(id)),
                static_cast<unsigned>(SUBLANGID(id)));
  QORArgListAddString(list, text);
}

// Script picks these values by position, so a new one belongs at the end. A name that can't be
// read is added as "" to keep the later positions in place.
HRESULT EnvironmentData(VARIANT* result) {
  JSARRAY list;
  QORArgListAddInt(&list, 0, QORARG_END);
  OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = sizeof version;
  GetVersionExA(&version);
  version.szCSDVersion[sizeof version.szCSDVersion - 1] = '\0';
  QORArgListAddUInt(&list, version.dwMajorVersion, QORARG_END);
  QORArgListAddUInt(&list, version.dwMinorVersion, QORARG_END);
  QORArgListAddUInt(&list, version.dwBuildNumber, QORARG_END);
  QORArgListAddUInt(&list, version.dwPlatformId, QORARG_END);
  QORArgListAddString(&list, version.szCSDVersion);
  for (ULONG v : {0u, 3u, 7u, 132u}) QORArgListAddUInt(&list, v, QORARG_END);
  char path[MAX_PATH + 1] = "";
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  // A path that is too long returns n = MAX_PATH; the terminator then goes into the extra last
  // element of the buffer.
  path[n < MAX_PATH ? n : MAX_PATH] = '\0';
  QORArgListAddString(&list, path);
  const QORHSProcessState* process = QORHSProcess();
  QORArgListAddString(&list, process->loaderPath);
  QORArgListAddString(&list, Trimmed(process->receivedCommandLine).c_str());
  QORArgListAddString(&list, process->logPath);
  for (LONG v : {2, 5, 0}) QORArgListAddInt(&list, v, QORARG_END);
  char user[UNLEN + 1] = "";
  DWORD size = sizeof user;
  if (!GetUserNameA(user, &size)) user[0] = '\0';
  QORArgListAddString(&list, user);
  char computer[MAX_COMPUTERNAME_LENGTH + 1] = "";
  // The size is both input and output, so it must be set again for each buffer.
  size = sizeof computer;
  if (!GetComputerNameA(computer, &size)) computer[0] = '\0';
  QORArgListAddString(&list, computer);
  char account[UNLEN + 1] = "", domain[UNLEN + 1] = "";
  if (!GetProcessOwnerAccount(account, sizeof account, domain, sizeof domain)) account[0] = domain[0] = '\0';
  QORArgListAddString(&list, account);
  QORArgListAddString(&list, domain);
  QORArgListAddBool(&list, IsUserAdministrator(), QORARG_END);
  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  QORArgListAddUInt(&list, system.wProcessorArchitecture, QORARG_END);
  QORArgListAddUInt(&list, system.dwNumberOfProcessors, QORARG_END);
  MEMORYSTATUS memory{};
  memory.dwLength = sizeof memory;
  GlobalMemoryStatus(&memory);
  // A 32-bit figure: more memory than it holds reads as its largest value.
  const uint64_t total = memory.dwTotalPhys;
  QORArgListAddUInt(&list, total > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(total), QORARG_END);
  char codePage[16];
  std::snprintf(codePage, sizeof codePage, "%u", static_cast<unsigned>(GetACP()));
  QORArgListAddString(&list, codePage);
  AddLanguage(&list, GetSystemDefaultLangID());
  AddLanguage(&list, GetUserDefaultLangID());
  if (result != nullptr) QORArgListToVariant(result, &list);
  QORArgListClear(&list);
  return S_OK;
}

HRESULT SystemShellMembers(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                           EXCEPINFO*, IServiceProvider*) {
  if (object->inCallback() == QORDISPEX_CONSTRUCTING) {
    CQORDispatchEx::RegisterMember(u"QORShellExecute", object, DISPID_QORHS_SHELLEXECUTE, QORMEMBER_METHOD);
    return S_OK;
  }
  // This id is answered here although the constructing branch registers only QORShellExecute.
  if (id == DISPID_QORHS_GETENVIRONMENTDATA) {
    const HRESULT hr = QORHSCheckCall(flags, params, 0, 0);
    return hr != S_OK ? hr : EnvironmentData(result);
  }
  if (id != DISPID_QORHS_SHELLEXECUTE) return DISP_E_MEMBERNOTFOUND;
  const HRESULT hr = QORHSCheckCall(flags, params, 7, 9);
  if (hr != S_OK) return hr;
  return ShellExecuteMember(object, params, result);
}

}  // namespace system_shell
}  // namespace

void QORInstallSystemShellMembers() { QORHSAddSystemPart(system_shell::SystemShellMembers); }
