// The process, environment and device members (see qorhs_system.h).
#include "script/qorhs_system.h"

#include "core/heap.h"
#include "core/msgloop.h"
#include "core/sysprobe.h"
#include "core/variant.h"
#include "core/vars.h"
#include "script/http_object.h"
#include "script/qorhs.h"
#include "script/qorhs_sys_devices.h"
#include "script/return_data.h"
#include "services/sockhelp.h"
#include "services/system_functions.h"
#include "services/system_services.h"
#include "services/usb_devices.h"

#include <plat/clock.h>
#include <plat/crt.h>
#include <plat/errors.h>
#include <plat/heap.h>
#include <plat/netadmin.h>
#include <plat/process.h>
#include <plat/shell.h>
#include <plat/shellnotify.h>
#include <plat/strfmt.h>
#include <plat/sysinfo.h>
#include <plat/thread.h>
#include <plat/user.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace {
namespace qorhs_system_detail {

// Implements the process, drive, clock, network and shell members that a page script can call.
// QORHSInvokeSystemMembers registers the names in kMembers while the object is being constructed,
// and afterwards checks the argument count for the called id and runs the matching handler.
// Handlers read arguments through Text, SecretText and Int, which accept absent ones, and answer
// with a number or a list through the Return helpers. In a list a leading 0 means success, and an
// empty list means there was nothing to report. Failures travel in that value while the HRESULT
// stays S_OK.
constexpr std::size_t kDevicePathChars = 260;
constexpr DWORD kProcessTerminate = 0x0001u;
constexpr DWORD kSynchronize = 0x00100000u;
constexpr int kEscapeKey = 27;

struct Member {
  const char16_t* name;
  DISPID id;
};
// Used for registration only; calls are routed by the switch in QORHSInvokeSystemMembers. A new
// member needs a row here and a case there, otherwise its name resolves but the call answers
// DISP_E_MEMBERNOTFOUND.
constexpr Member kMembers[] = {
    {u"QORGetProcessInfo", DISPID_QORHS_GETPROCESSINFO},
    {u"QORTerminateProcess", DISPID_QORHS_TERMINATEPROCESS},
    {u"QORGetProcessIdByPath", DISPID_QORHS_GETPROCESSIDBYPATH},
    {u"QOREnumRunningProcesses", DISPID_QORHS_ENUMRUNNINGPROCESSES},
    {u"QORGetCurrentProcessId", DISPID_QORHS_GETCURRENTPROCESSID},
    {u"QORWaitProcessToClose", DISPID_QORHS_WAITPROCESSTOCLOSE},
    {u"QORFormatDrive", DISPID_QORHS_FORMATDRIVE},
    {u"QORCreateUUID", DISPID_QORHS_CREATEUUID},
    {u"QORGetTickCount", DISPID_QORHS_GETTICKCOUNT},
    {u"QORSleep", DISPID_QORHS_SLEEP},
    {u"QORSetHTTPProxyAuthentication", DISPID_QORHS_SETHTTPPROXYAUTHENTICATION},
    {u"QORCompareDeviceInterface", DISPID_QORHS_COMPAREDEVICEINTERFACE},
    {u"QORDNSToIP", DISPID_QORHS_DNSTOIP},
    {u"QORGetSystemBootTime", DISPID_QORHS_GETSYSTEMBOOTTIME},
    {u"QORGetLastInputTickCount", DISPID_QORHS_GETLASTINPUTTICKCOUNT},
    {u"QORHSGetVolumeID", DISPID_QORHS_GETVOLUMEID},
    {u"QORGetVolumeType", DISPID_QORHS_GETVOLUMETYPE},
    {u"QORGetUSBVolumeInfo", DISPID_QORHS_GETUSBVOLUMEINFO},
    {u"QORRestartSystemIconCache", DISPID_QORHS_RESTARTSYSTEMICONCACHE},
    {u"QORShellGetPath", DISPID_QORHS_SHELLGETPATH},
};

// The text of an argument (absent: empty), and whether it was given.
std::string Text(const DISPPARAMS* params, UINT i, bool* given = nullptr) {
  const VARIANT* v = QORHSArg(params, i);
  // Lets a caller tell an absent argument from an empty text, since both come back as an empty
  // string.
  if (given != nullptr) *given = v != nullptr;
  if (v == nullptr) return {};
  char* text = VariantToAnsi(*v, 0);
  std::string out = text != nullptr ? text : "";
  if (text != nullptr) HeapFree(GetProcessHeap(), 0, text);
  return out;
}

// The text of an argument that holds a secret: the heap copy is wiped.
std::string SecretText(const DISPPARAMS* params, UINT i) {
  const VARIANT* v = QORHSArg(params, i);
  if (v == nullptr) return {};
  char* text = VariantToAnsi(*v, 0);
  if (text == nullptr) return {};
  std::string out = text;
  // The wipe must come before HeapFree, because freed memory keeps its content. The returned
  // string is a second copy, which the caller has to wipe.
  SecureZeroBlock(text, std::strlen(text));
  HeapFree(GetProcessHeap(), 0, text);
  return out;
}

// An absent argument reads as 0, the same as a given 0.
LONG Int(const DISPPARAMS* params, UINT i) {
  const VARIANT* v = QORHSArg(params, i);
  return v != nullptr ? VariantToInt(*v) : 0;
}

// Answers an unsigned number, so a tick count above 0x7FFFFFFF does not turn negative in the
// script.
void ReturnUInt(VARIANT* result, ULONG value) {
  if (result == nullptr) return;
  // Frees what the variant held before, so the result must come in as an initialized variant.
  VariantClear(result);
  result->vt = VT_UI4;
  result->ulVal = value;
}

void ReturnList(VARIANT* result, JSARRAY* list) {
  // A null result means that the caller wants no value; testing it here lets the handlers build
  // their list regardless.
  if (result != nullptr) QORArgListToVariant(result, list);
}

// [] (an empty list).
void ReturnEmpty(VARIANT* result) {
  JSARRAY list;
  ReturnList(result, &list);
}

// [code].
void ReturnCode(VARIANT* result, LONG code) {
  JSARRAY list;
  QORArgListAddInt(&list, code, QORARG_END);
  ReturnList(result, &list);
}

// Returns a pointer into the path, behind the later of the two separators: C:\a/b.exe gives b.exe.
// A path without a separator is returned whole, and one that ends in a separator gives an empty
// text.
const char* FilePart(const char* path) {
  const char* cut = std::strrchr(path, '\\');
  const char* slash = std::strrchr(path, '/');
  if (slash != nullptr && (cut == nullptr || slash > cut)) cut = slash;
  return cut != nullptr ? cut + 1 : path;
}

// Calls each(pid, file name) for every running process whose file name the
// pattern list selects.
template <class Each>
void ForMatchingProcesses(const std::string& patterns, Each each) {
  auto* enumerator =
      static_cast<ProcessEnumerator*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(ProcessEnumerator)));
  if (enumerator == nullptr) return;
  if (ProcessEnumInit(enumerator)) {
    if (ProcessList* list = EnumRunningProcesses(enumerator)) {
      int status = 0;
      ProcessEntry entry{};
      while (NextProcessEntry(list, &status, &entry)) {
        // The name points into the entry that the next round fills again, so the callback must use
        // or copy it before it returns.
        const char* name = FilePart(entry.name);
        // The patterns meet the bare file name; the directory of the process plays no part in the
        // match.
        if (MatchWildcardList(patterns.c_str(), name, 0)) each(entry.pid, name);
      }
      ProcessListFree(list);
    }
  }
  // Reached on every path after the allocation, also when the initialization or the enumeration
  // failed.
  ProcessEnumFree(enumerator);
}

// Serves two members: with entries set, each match is a text holding the quoted name and the pid,
// otherwise just the pid. One match with pid 1234 gives [0, "\"notepad.exe\", 1234"] or [0, 1234].
HRESULT GetProcessIdByPath(DISPPARAMS* params, VARIANT* result, bool entries) {
  const std::string patterns = Text(params, 0);
  JSARRAY list;
  if (!patterns.empty()) {
    ForMatchingProcesses(patterns, [&](DWORD pid, const char* name) {
      // The success code is added with the first match, so no match, like an empty pattern, gives
      // [] instead of [0].
      if (QORArgListCount(&list) == 0) QORArgListAddInt(&list, 0, QORARG_END);
      if (entries) {
        char line[300];
        // snprintf cuts a line that would not fit the buffer and still terminates it.
        std::snprintf(line, sizeof line, "\"%s\", %d", name, static_cast<int>(pid));
        QORArgListAddString(&list, line);
      } else {
        QORArgListAddInt(&list, static_cast<LONG>(pid), QORARG_END);
      }
    });
  }
  ReturnList(result, &list);
  return S_OK;
}

// Positions are counted from the first argument; missing ones read as null.
HRESULT GetProcessInfo(CQORDispatchEx* object, DISPPARAMS* params, VARIANT* result) {
  bool titleGiven = false;
  const std::string cls = Text(params, 0);
  const std::string title = Text(params, 1, &titleGiven);
  bool childClassGiven = false, childTitleGiven = false;
  const std::string childClass = Text(params, 2, &childClassGiven);
  const std::string childTitle = Text(params, 3, &childTitleGiven);
  // The title decides the lookup, so a call without it gets an empty list; an empty title that was
  // given is a valid request.
  if (!titleGiven) {
    ReturnEmpty(result);
    return S_OK;
  }
  // An empty title selects the container's own window, and the class is then not looked at.
  // Otherwise an empty class is passed as null, which lets FindWindowA match on the title alone.
  HWND window = title.empty() ? object->owner() : FindWindowA(cls.empty() ? nullptr : cls.c_str(), title.c_str());
  DWORD pid = 0;
  // The comma operator fills pid first and then tests it: it stays 0 when the window has gone in
  // the meantime.
  if (window == nullptr || (GetWindowThreadProcessId(window, &pid), pid == 0)) {
    ReturnEmpty(result);
    return S_OK;
  }
  // The child works as a filter: it must exist and belong to the same process as the parent
  // window, and the pid answered is the parent's.
  if ((childClassGiven && !childClass.empty()) || (childTitleGiven && !childTitle.empty())) {
    HWND child = FindChildWindow(window, childClass.c_str(), childTitle.c_str());
    DWORD childPid = 0;
    if (child == nullptr || (GetWindowThreadProcessId(child, &childPid), childPid != pid)) {
      ReturnEmpty(result);
      return S_OK;
    }
  }
  JSARRAY list;
  QORArgListAddInt(&list, 0, QORARG_END);
  QORArgListAddInt(&list, static_cast<LONG>(pid), QORARG_END);
  ReturnList(result, &list);
  return S_OK;
}

HRESULT TerminateProcessMember(DISPPARAMS* params, VARIANT* result) {
  const DWORD pid = static_cast<DWORD>(Int(params, 0));
  Int(params, 1);
  // Stays 2 when the process cannot be opened as well as when it cannot be ended; 0 needs both
  // steps to succeed.
  LONG code = 2;
  // The handle (a process descriptor) names this very process: a pid taken
  // over by another process after the open is never hit.
  if (HANDLE process = OpenProcess(kProcessTerminate | kSynchronize, FALSE, pid)) {
    if (TerminateProcess(process, 0xFFFFFFFFu)) code = 0;
    CloseHandle(process);
  }
  QORHSReturnInt(result, code);
  return S_OK;
}

HRESULT WaitProcessToClose(CQORDispatchEx* object, DISPPARAMS* params, VARIANT* result) {
  const DWORD pid = static_cast<DWORD>(Int(params, 0));
  const DWORD ms = static_cast<DWORD>(Int(params, 1));
  const DWORD flags = static_cast<DWORD>(Int(params, 2));
  LONG code = 2;
  // Waiting needs the synchronize right and nothing more, so processes that may not be terminated
  // can still be waited for.
  if (HANDLE process = OpenProcess(kSynchronize, FALSE, pid)) {
    // The wait function gets the address of this copy, while CloseHandle below uses the handle as
    // it was opened.
    HANDLE wait = process;
    // Bit 0 of the third argument drops the input mask: flags 0 pass QORWAIT_ALLINPUT, flags 1
    // pass 0. A wait that does not succeed leaves the code at 2, the same as a process that could
    // not be opened.
    if (WaitForHandleExt(&wait, ms, object->owner(), (flags & 1) ? 0 : QORWAIT_ALLINPUT)) code = 0;
    CloseHandle(process);
  }
  QORHSReturnInt(result, code);
  return S_OK;
}

// The number of arguments picks the wait: one sleeps for the time given, three also end on a key.
// The answer is the tick count read after the wait, so a script can measure how long it took.
HRESULT SleepMember(DISPPARAMS* params, VARIANT* result) {
  const UINT n = QORHSArgCount(params);
  const DWORD ms = static_cast<DWORD>(Int(params, 0));
  if (n == 1) {
    SleepExt(ms);
  } else if (n == 3) {
    int key = Int(params, 1);
    // Bit 0 of the third argument overrides the key: key 13 with option 1 waits for Escape, with
    // option 0 for key 13.
    if (Int(params, 2) & 1) key = kEscapeKey;
    SleepUntilKeyOrTimeout(key, ms);
  }
  ReturnUInt(result, GetTickCount());
  return S_OK;
}

HRESULT DnsToIp(DISPPARAMS* params, VARIANT* result) {
  const std::string host = Text(params, 0);
  if (host.empty()) {
    ReturnEmpty(result);
    return S_OK;
  }
  const DWORD address = GetHostIP(nullptr, host.c_str(), true);
  if (address == 0xFFFFFFFFu || address == 0) {
    ReturnEmpty(result);
    return S_OK;
  }
  // The address is in network byte order, so reading its bytes as they lie in memory gives the
  // dotted order on any machine: 7F 00 00 01 prints as 127.0.0.1.
  const auto* b = reinterpret_cast<const unsigned char*>(&address);
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  JSARRAY list;
  QORArgListAddInt(&list, 0, QORARG_END);
  QORArgListAddString(&list, text);
  ReturnList(result, &list);
  return S_OK;
}

HRESULT CreateUuid(VARIANT* result) {
  GUID guid{};
  RPC_CSTR text = nullptr;
  // The steps run from left to right, so the text is requested only for a GUID that was really
  // made, and any failure gives an empty list.
  if (CoCreateGuid(&guid) != S_OK || UuidToStringA(&guid, &text) != 0 || text == nullptr) {
    ReturnEmpty(result);
    return S_OK;
  }
  JSARRAY list;
  QORArgListAddInt(&list, 0, QORARG_END);
  QORArgListAddString(&list, reinterpret_cast<const char*>(text));
  // The RPC runtime allocated this text, so it goes back through RpcStringFreeA and not HeapFree.
  RpcStringFreeA(&text);
  ReturnList(result, &list);
  return S_OK;
}

HRESULT FormatDrive(CQORDispatchEx* object, DISPPARAMS* params, VARIANT* result) {
  std::string drive = Text(params, 0);
  // The cast to unsigned char is required: toupper is undefined for negative values, which
  // characters above 127 have where char is signed.
  for (char& c : drive) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Only the first character counts, so "c", "C:" and "c:\" name the same drive.
  if (drive.empty() || drive[0] < 'A' || drive[0] > 'Z') {
    ReturnEmpty(result);
    return S_OK;
  }
  using FormatProc = DWORD (*)(HWND, UINT, UINT, UINT);
  // Preset so that a system without SHFormatDrive answers as if no format had taken place.
  LONG code = -3;  // SHFMT_NOFORMAT
  if (const auto format = reinterpret_cast<FormatProc>(GetDynamicAPI("SHFormatDrive"))) {
    // The page's window is a child, so the format dialog gets the top-level window above it as its
    // parent.
    HWND top = object->owner() != nullptr ? GetAncestor(object->owner(), GA_ROOT) : nullptr;
    // Drives are numbered from 0 for A, so C is passed as 2.
    code = static_cast<LONG>(format(top, static_cast<UINT>(drive[0] - 'A'), 0xFFFFu, 0));
  }
  if (code != -1 && code != -2 && code != -3) {
    ReturnCode(result, 0);
    return S_OK;
  }
  JSARRAY list;
  // The negative codes are sent as unsigned numbers: -2 reaches the script as 4294967294.
  QORArgListAddUInt(&list, static_cast<ULONG>(code), QORARG_END);
  ReturnList(result, &list);
  return S_OK;
}

// The workstation statistics' start time: when the system started.
HRESULT GetSystemBootTime(VARIANT* result) {
  using StatisticsProc = DWORD (*)(LPCWSTR, LPCWSTR, DWORD, DWORD, LPBYTE*);
  using FreeProc = DWORD (*)(void*);
  const auto statistics = reinterpret_cast<StatisticsProc>(GetDynamicAPI("NetStatisticsGet"));
  const auto release = reinterpret_cast<FreeProc>(GetDynamicAPI("NetApiBufferFree"));
  // Code 309 tells a system without these functions apart from a failed query, which gives an
  // empty list. Both are needed, since a buffer that cannot be released must not be requested.
  if (statistics == nullptr || release == nullptr) {
    ReturnCode(result, 309);
    return S_OK;
  }
  LPBYTE buffer = nullptr;
  if (statistics(nullptr, u"LANMANWORKSTATION", 0, 0, &buffer) != 0 || buffer == nullptr) {
    // A failed query may still have left a buffer, and it is released here.
    if (buffer != nullptr) release(buffer);
    ReturnEmpty(result);
    return S_OK;
  }
  // The time is copied out because the structure lies in the buffer that the next line releases.
  const LARGE_INTEGER start = reinterpret_cast<const STAT_WORKSTATION_0*>(buffer)->StatisticsStartTime;
  release(buffer);
  JSARRAY list;
  QORArgListAddInt(&list, 0, QORARG_END);
  const auto ticks = static_cast<ULONGLONG>(start.QuadPart);
  // The 64-bit time is passed in two halves, low one first: 0x01DA000012345678 becomes 0x12345678
  // and 0x01DA0000.
  QORArgListAddFileTime(&list, static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32), TRUE);
  ReturnList(result, &list);
  return S_OK;
}

HRESULT GetLastInputTickCount(VARIANT* result) {
  using LastInputProc = BOOL (*)(LASTINPUTINFO*);
  const auto lastInput = reinterpret_cast<LastInputProc>(GetDynamicAPI("GetLastInputInfo"));
  if (lastInput == nullptr) {
    // Code 503 means that the function does not exist on this system; a call that fails gives an
    // empty list instead.
    ReturnCode(result, 503);
    return S_OK;
  }
  LASTINPUTINFO info{};
  // The API rejects the structure unless its size is filled in.
  info.cbSize = sizeof info;
  if (!lastInput(&info)) {
    ReturnEmpty(result);
    return S_OK;
  }
  JSARRAY list;
  QORArgListAddInt(&list, 0, QORARG_END);
  // Same clock as QORGetTickCount, so a script gets the idle time by subtracting the two. Both are
  // 32-bit milliseconds and wrap after about 49.7 days.
  QORArgListAddUInt(&list, info.dwTime, QORARG_END);
  ReturnList(result, &list);
  return S_OK;
}

HRESULT GetVolumeType(DISPPARAMS* params, VARIANT* result) {
  const std::string drive = Text(params, 0);
  char root[4] = {drive.empty() ? '\0' : drive[0], ':', '\\', '\0'};
  JSARRAY list;
  QORArgListAddInt(&list, 0, QORARG_END);
  QORArgListAddInt(&list, static_cast<LONG>(GetDriveTypeA(root)), QORARG_END);
  ReturnList(result, &list);
  return S_OK;
}

HRESULT GetVolumeId(DISPPARAMS* params, VARIANT* result) {
  const std::string prefix = Text(params, 0);
  const std::string root = Text(params, 1);
  DWORD serial = 0;
  char fileSystem[MAX_PATH + 1] = {};
  if (!GetVolumeInformationA(root.c_str(), nullptr, 0, &serial, nullptr, nullptr, fileSystem, MAX_PATH)) {
    ReturnEmpty(result);
    return S_OK;
  }
  const UINT type = GetDriveTypeA(root.c_str());
  // The first pass only measures, since prefix and file system name have no fixed length. Prefix X
  // on a fixed NTFS disk (type 3) with serial 0x1A2B3C4D gives X.03.NTFS.1A2B3C4D.
  const int n = std::snprintf(nullptr, 0, "%s.%02d.%s.%08X", prefix.c_str(), static_cast<int>(type), fileSystem,
                              static_cast<unsigned>(serial));
  std::string id(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  // The extra byte is the string's own terminator, which snprintf overwrites with the same NUL.
  // The format and arguments must match the measuring pass, or the id is cut.
  std::snprintf(id.data(), id.size() + 1, "%s.%02d.%s.%08X", prefix.c_str(), static_cast<int>(type), fileSystem,
                static_cast<unsigned>(serial));
  JSARRAY list;
  QORArgListAddInt(&list, 0, QORARG_END);
  QORArgListAddString(&list, id.c_str());
  ReturnList(result, &list);
  return S_OK;
}

// The USB device that holds the drive's volume: its descriptor numbers, its
// instance id and where it hangs ("<hub path>\\<port>").
HRESULT GetUsbVolumeInfo(DISPPARAMS* params, VARIANT* result) {
  const std::string drive = Text(params, 0);
  UsbDeviceInfo info{};
  // Drive letters name the same drive in either case.
  const char letter = drive.empty() ? '\0' : static_cast<char>(std::toupper(static_cast<unsigned char>(drive[0])));
  if (letter == '\0' || GetUSBVolumeInfo(&info, letter) == 0) {
    ReturnEmpty(result);
    return S_OK;
  }
  // Both fields are terminated by force before they are read as C strings.
  info.hubPath[sizeof info.hubPath - 1] = '\0';
  info.instanceId[sizeof info.instanceId - 1] = '\0';
  const std::string location = std::string(info.hubPath) + "\\" + std::to_string(info.port);
  JSARRAY list;
  QORArgListAddInt(&list, 0, QORARG_END);
  for (WORD v : {info.usbVersion, info.vendor, info.product, info.release}) QORArgListAddUInt(&list, v, QORARG_END);
  // Three empty texts hold places 5 to 7, so the instance id stays at index 8 and the location at
  // index 9.
  for (int i = 0; i < 3; ++i) QORArgListAddString(&list, "");
  QORArgListAddString(&list, info.instanceId);
  QORArgListAddString(&list, location.c_str());
  ReturnList(result, &list);
  return S_OK;
}

HRESULT ShellGetPath(DISPPARAMS* params, VARIANT* result) {
  char path[MAX_PATH + 1] = {};
  // FALSE keeps the call from creating a folder that does not exist. An empty path counts as a
  // failure even when the call reports success.
  if (!SHGetSpecialFolderPathA(nullptr, path, Int(params, 0), FALSE) || path[0] == 0) {
    ReturnEmpty(result);
    return S_OK;
  }
  JSARRAY list;
  QORArgListAddInt(&list, 0, QORARG_END);
  QORArgListAddString(&list, path);
  ReturnList(result, &list);
  return S_OK;
}

}  // namespace qorhs_system_detail
}  // namespace

// Reduces a device interface path to the part that names the device, without the reference string
// and the interface class. \\?\USBSTOR#Disk#1&2#{guid}\ref loses \ref first and then #{guid},
// which leaves \\?\USBSTOR#Disk#1&2. A null path gives an empty key.
std::string QORDeviceInterfaceKey(const char* path) {
  std::string key = path != nullptr ? path : "";
  if (key.size() > qorhs_system_detail::kDevicePathChars) key.resize(qorhs_system_detail::kDevicePathChars);
  const std::size_t hash = key.find('#');
  if (hash != std::string::npos) {
    const std::size_t slash = key.rfind('\\');
    if (slash != std::string::npos && slash > hash) key.erase(slash);
  }
  const std::size_t cls = key.find("#{");
  if (cls != std::string::npos) key.erase(cls);
  return key;
}

LONG QORCompareDeviceInterfacePaths(const char* a, const char* b) {
  // An empty or null path matches nothing, not even another empty one.
  if (a == nullptr || b == nullptr || *a == 0 || *b == 0) return 2;
  const std::string ka = QORDeviceInterfaceKey(a);
  const std::string kb = QORDeviceInterfaceKey(b);
  // Case is ignored, because the same device path can come in different case from different system
  // calls. Paths that differ only in interface class compare as equal, as the key has dropped it.
  return _stricmp(ka.c_str(), kb.c_str()) == 0 ? 0 : 2;
}

HRESULT QORHSInvokeSystemMembers(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS* params,
                                 VARIANT* result, EXCEPINFO*, IServiceProvider*) {
  using namespace qorhs_system_detail;
  if (object->inCallback() == QORDISPEX_CONSTRUCTING) {
    for (const Member& m : kMembers) CQORDispatchEx::RegisterMember(m.name, object, m.id, QORMEMBER_METHOD);
    return S_OK;
  }
  // In any other callback state the arguments are not looked at; handlers run for state 0 only.
  if (object->inCallback() != 0) return S_OK;
  // Shared by the cases below: a count outside lo to hi, or flags that do not fit, end the call
  // before a handler reads any argument.
  auto check = [&](UINT lo, UINT hi) { return QORHSCheckCall(flags, params, lo, hi); };
  HRESULT hr = S_OK;
  switch (id) {
    case DISPID_QORHS_GETPROCESSINFO:
      if ((hr = check(1, 4)) != S_OK) return hr;
      return GetProcessInfo(object, params, result);
    case DISPID_QORHS_TERMINATEPROCESS:
      if ((hr = check(2, 2)) != S_OK) return hr;
      return TerminateProcessMember(params, result);
    case DISPID_QORHS_GETPROCESSIDBYPATH:
    case DISPID_QORHS_ENUMRUNNINGPROCESSES:
      if ((hr = check(1, 1)) != S_OK) return hr;
      // Both ids share one handler and differ just in the form of the list items.
      return GetProcessIdByPath(params, result, id == DISPID_QORHS_ENUMRUNNINGPROCESSES);
    case DISPID_QORHS_GETCURRENTPROCESSID:
      if ((hr = check(0, 0)) != S_OK) return hr;
      ReturnUInt(result, GetCurrentProcessId());
      return S_OK;
    case DISPID_QORHS_WAITPROCESSTOCLOSE:
      if ((hr = check(3, 3)) != S_OK) return hr;
      return WaitProcessToClose(object, params, result);
    case DISPID_QORHS_FORMATDRIVE:
      if ((hr = check(1, 1)) != S_OK) return hr;
      return FormatDrive(object, params, result);
    case DISPID_QORHS_CREATEUUID:
      if ((hr = check(0, 0)) != S_OK) return hr;
      return CreateUuid(result);
    case DISPID_QORHS_GETTICKCOUNT:
      if ((hr = check(0, 0)) != S_OK) return hr;
      ReturnUInt(result, GetTickCount());
      return S_OK;
    case DISPID_QORHS_SLEEP:
      if ((hr = check(1, 3)) != S_OK) return hr;
      return SleepMember(params, result);
    case DISPID_QORHS_SETHTTPPROXYAUTHENTICATION: {
      if ((hr = check(2, 2)) != S_OK) return hr;
      const std::string user = Text(params, 0);
      std::string password = SecretText(params, 1);
      QORHTTPSetProxyCredentials(user.c_str(), password.c_str());
      // Runs after the credentials are handed over and before the string frees its memory;
      // SecretText has already wiped the heap copy. That is why the password is not const, unlike
      // the user name.
      SecureZeroBlock(password.data(), password.size());
      QORHSReturnInt(result, 0);
      return S_OK;
    }
    case DISPID_QORHS_COMPAREDEVICEINTERFACE:
      if ((hr = check(2, 2)) != S_OK) return hr;
      // The temporary strings live until the whole call has ended, so both pointers stay valid
      // during the comparison.
      QORHSReturnInt(result, QORCompareDeviceInterfacePaths(Text(params, 0).c_str(), Text(params, 1).c_str()));
      return S_OK;
    case DISPID_QORHS_GETSYSTEMBOOTTIME:
      if ((hr = check(0, 0)) != S_OK) return hr;
      return GetSystemBootTime(result);
    case DISPID_QORHS_GETLASTINPUTTICKCOUNT:
      if ((hr = check(0, 0)) != S_OK) return hr;
      return GetLastInputTickCount(result);
    case DISPID_QORHS_GETVOLUMETYPE:
      if ((hr = check(1, 1)) != S_OK) return hr;
      return GetVolumeType(params, result);
    case DISPID_QORHS_RESTARTSYSTEMICONCACHE:
      if ((hr = check(0, 0)) != S_OK) return hr;
      // File associations changed: the shell reloads its icons.
      SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_FLUSH, nullptr, nullptr);
      // The first notification returns after it has been delivered, while this one does not wait
      // for delivery.
      SHChangeNotify(0x8000, SHCNF_FLUSHNOWAIT, nullptr, nullptr);
      QORHSReturnInt(result, 0);
      return S_OK;
    case DISPID_QORHS_GETUSBVOLUMEINFO:
      if ((hr = check(2, 2)) != S_OK) return hr;
      return GetUsbVolumeInfo(params, result);
    case DISPID_QORHS_GETVOLUMEID:
      if ((hr = check(2, 2)) != S_OK) return hr;
      return GetVolumeId(params, result);
    case DISPID_QORHS_SHELLGETPATH:
      if ((hr = check(1, 1)) != S_OK) return hr;
      return ShellGetPath(params, result);
    case DISPID_QORHS_DNSTOIP:
      if ((hr = check(1, 1)) != S_OK) return hr;
      return DnsToIp(params, result);
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
}

// Adds two separate parts to the system group: the members of this switch, and the device queries
// with a callback and a name table of their own.
void QORHSInstallSystemMembers() {
  QORHSAddSystemPart(QORHSInvokeSystemMembers);
  QORHSInstallDeviceQueries();
}
