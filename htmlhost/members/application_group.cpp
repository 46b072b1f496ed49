// The application group of the QORHS object (see application_group.h).
#include "htmlhost/members/application_group.h"

#include "core/bstr_helpers.h"
#include "core/heap.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/msgloop.h"
#include "core/profiler.h"
#include "core/variant.h"
#include "htmlhost/members/container_external.h"
#include "htmlhost/browser_container.h"
#include "htmlhost/browser_host.h"
#include "package/vfsfile.h"
#include "package/vfstable.h"
#include "script/ini_file.h"
#include "script/qorhs.h"
#include "script/return_data.h"
#include "services/firewall.h"
#include "startup/fatal.h"
#include "startup/globals.h"
#include "startup/launch.h"
#include "startup/settings.h"
#include "ui/window_procs.h"

#include <plat/browser.h>
#include <plat/bus.h>
#include <plat/file.h>
#include <plat/heap.h>
#include <plat/module.h>
#include <plat/netadmin.h>
#include <plat/process.h>
#include <plat/resource.h>
#include <plat/script.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#ifndef WM_SETTINGCHANGE
#define WM_SETTINGCHANGE 0x001Au
#endif

namespace {

constexpr LONG kDefaultUnitMaximum = 0x8000;

// The lock also covers this file's use of memoryRecycleInterval and memoryMaxPerContainer in the
// application settings. It is not recursive, so code that holds it must not call QORHSIsSafeURL,
// QORHSHeapRecycleState or the other functions here that take it.
std::mutex g_lock;  // the values below
BOOL g_recycleEnabled = FALSE;
// -1 means that no total maximum is in force, either because none was set or because the given one
// was out of range.
LONG g_recycleMaximum = -1;
std::vector<std::string> g_safeUrls;
HWND g_mainParent = nullptr;

// A heap text of a conversion, freed at scope end.
struct HeapText {
  char* p = nullptr;
  explicit HeapText(char* text) : p(text) {}
  ~HeapText() {
    if (p != nullptr) HeapFree(GetProcessHeap(), 0, p);
  }
  HeapText(const HeapText&) = delete;
  HeapText& operator=(const HeapText&) = delete;
  // A failed conversion reads as an empty text through this method. Code that must tell null from
  // empty, or wants to pass null on, uses p directly.
  const char* c_str() const { return p != nullptr ? p : ""; }
};

// The result is a plain structure copy that borrows the caller's string or object. It must not be
// cleared, and it is valid only as long as params is. A missing argument comes back as VT_EMPTY,
// so the conversions below need no null check.
VARIANT ArgOrEmpty(const DISPPARAMS* params, UINT i) {
  VARIANT v;
  VariantInit(&v);
  if (const VARIANT* a = QORHSArg(params, i)) v = *a;
  return v;
}
LONG IntArg(const DISPPARAMS* params, UINT i) { return VariantToInt(ArgOrEmpty(params, i)); }
BOOL BoolArg(const DISPPARAMS* params, UINT i) { return VariantToBool(ArgOrEmpty(params, i)); }

void ReturnBool(VARIANT* result, bool value) {
  if (result == nullptr) return;
  VariantClear(result);
  result->vt = VT_BOOL;
  // A script boolean is VARIANT_TRUE, which is -1 and not 1, so the bool cannot be stored
  // directly.
  result->boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
}

void ReturnList(VARIANT* result, JSARRAY* list) {
  if (result != nullptr) QORArgListToVariant(result, list);
}

// Members that answer with a list put a status first: a success starts with 0, while a failure is
// a list with the code alone.
void ReturnFailure(VARIANT* result, LONG code) {
  JSARRAY list;
  QORArgListAddInt(&list, code, QORARG_END);
  ReturnList(result, &list);
}

// The process's application name: the ".def" name, else the executable's.
const char* ApplicationName() {
  const char* name = ApplicationSettings()->name;
  return name[0] != '\0' ? name : QORHSProcess()->applicationName;
}


// Starts (interval > 0) or stops the main window's recycle timer.
void RestartRecycleTimer(LONG interval) {
  HWND main = QORGetMainWindow();
  if (main == nullptr) return;
  if (interval > 0) {
    SetTimer(main, kQORRecycleTimerId, static_cast<UINT>(interval), nullptr);
  } else {
    KillTimer(main, kQORRecycleTimerId);
  }
}

// This is an EnumWindows callback, and returning FALSE would end the enumeration. It therefore
// answers TRUE even when a window timed out.
BOOL SendSettingChange(HWND window, LPARAM) {
  DWORD_PTR answer = 0;
  // A window that does not answer in time (or hangs) is skipped.
  SendMessageTimeoutA(window, WM_SETTINGCHANGE, 0, 0, SMTO_ABORTIFHUNG, kQORBroadcastTimeoutMs, &answer);
  return TRUE;
}

// The static makes the registration happen once, at the first call. Later calls reuse the number,
// so sending and accepting agree on the same message.
UINT BroadcastMessage() {
  // Broadcasts of other instances arrive through the desktop bus.
  static const UINT message = plat::bus::AcceptMessage(kQORBroadcastNotifyMessage);
  return message;
}

// The main window's share of instance commands; its destruction gives the
// instance id up.
BOOL MainWindowHook(HWND, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  // Instance commands are looked at first, and a message taken there goes no further. WM_DESTROY
  // is merely noted: the id is given up and the hook still answers FALSE.
  if (QORHSInstanceCommandHook(msg, wParam, lParam, result)) return TRUE;
  // The main window takes the instance id with it.
  if (msg == WM_DESTROY) QORHSReleaseInstanceId();
  return FALSE;
}

// The container window that owns a script argument: a QORHS object's owner
// container; a page script object belongs to the calling container.
HWND ContainerOfObject(const VARIANT& value, IServiceProvider* caller) {
  if (value.vt != VT_DISPATCH || value.pdispVal == nullptr) return nullptr;
  if (CQORDispatchEx* object = QORVariantToDispatchEx(value)) {
    const SharedHandle<QORBASECONTAINER> c = GetBaseContainer(object->owner());
    // The owner window has been read by now, so the reference can go before the container is
    // judged.
    object->Release();
    return QORBaseContainerIsUsable(c) ? c->window : nullptr;
  }
  IUnknown* scriptValue = nullptr;
  // The interface is queried purely as a test for a page script object and released at once. The
  // container itself is then found through the caller's service provider, not through the object.
  if (value.pdispVal->QueryInterface(IID_IScriptValue, reinterpret_cast<void**>(&scriptValue)) != S_OK) {
    return nullptr;
  }
  scriptValue->Release();
  ScriptContainerInfo info;
  if (!QORGetObjectContainer(caller, &info)) return nullptr;
  const SharedHandle<QORBASECONTAINER> c = GetBaseContainer(info.window);
  return QORBaseContainerIsUsable(c) ? c->window : nullptr;
}

// A new row also needs a case in the first switch of SystemMembers, which sets its argument count,
// and one in the second, which does the work. Without them a call by that name ends in
// DISP_E_MEMBERNOTFOUND. QORHSExit is the exception, as the first switch handles it completely.
void RegisterMembers(CQORDispatchEx* object) {
  static const struct {
    const char16_t* name;
    DISPID id;
  } kMembers[] = {
      {u"QORSetApplicationAsReady", DISPID_QORHS_SETAPPLICATIONASREADY},
      {u"QORHSGetMode", DISPID_QORHS_GETMODE},
      {u"IsIEAtLeastVersion", DISPID_QORHS_ISIEATLEASTVERSION},
      {u"QORHSDebugBreak", DISPID_QORHS_DEBUGBREAK},
      {u"QORHSBroadcastSystemChange", DISPID_QORHS_BROADCASTSYSTEMCHANGE},
      {u"QORHSBroadcastNotification", DISPID_QORHS_BROADCASTNOTIFICATION},
      {u"QORHSGetMachineID", DISPID_QORHS_GETMACHINEID},
      {u"QORHSGetInfo", DISPID_QORHS_GETINFO},
      {u"QORHSSetExitCode", DISPID_QORHS_SETEXITCODE},
      {u"QORHSExit", DISPID_QORHS_EXIT},
      {u"QORHSEnableHeapRecycle", DISPID_QORHS_ENABLEHEAPRECYCLE},
      {u"QORHSHeapRecycle", DISPID_QORHS_HEAPRECYCLE},
      {u"QORHSSetHeapRecycleInfo", DISPID_QORHS_SETHEAPRECYCLEINFO},
      {u"QORHSSetHeapRecycleUnitMaxUsage", DISPID_QORHS_SETHEAPRECYCLEUNITMAXUSAGE},
      {u"QORHSRegisterSafeURL", DISPID_QORHS_REGISTERSAFEURL},
      {u"QORHSSetMainWindow", DISPID_QORHS_SETMAINWINDOW},
      {u"QORHSNetworkAddConnection", DISPID_QORHS_NETWORKADDCONNECTION},
      {u"QORHSRegisterToSystemFirewall", DISPID_QORHS_REGISTERTOSYSTEMFIREWALL},
  };
  for (const auto& m : kMembers) CQORDispatchEx::RegisterMember(m.name, object, m.id, QORMEMBER_METHOD);
}

HRESULT Exit(WORD flags, DISPPARAMS* params) {
  // One or two arguments; the second is read and not used.
  const HRESULT hr = QORHSCheckCall(flags, params, 1, 2);
  if (hr != S_OK) return hr;
  // The code must be stored before QORFatalExit, which takes no argument. When the argument check
  // passes, control does not come back to the script.
  QORHSProcess()->exitCode = IntArg(params, 0);
  (void)IntArg(params, 1);
  LogPrint("QORHSExit: exit code %d", static_cast<int>(QORHSProcess()->exitCode));
  QORFatalExit();
}

// The life-cycle and system members; DISP_E_MEMBERNOTFOUND for other ids.
HRESULT SystemMembers(DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result, IServiceProvider* caller) {
  UINT minCount = 0, maxCount = 0;
  switch (id) {
    case DISPID_QORHS_SETAPPLICATIONASREADY:
    case DISPID_QORHS_GETMODE:
    case DISPID_QORHS_DEBUGBREAK:
    case DISPID_QORHS_BROADCASTSYSTEMCHANGE:
    case DISPID_QORHS_GETMACHINEID:
    case DISPID_QORHS_HEAPRECYCLE:
      break;
    case DISPID_QORHS_ISIEATLEASTVERSION:
    case DISPID_QORHS_GETINFO:
    case DISPID_QORHS_SETEXITCODE:
    case DISPID_QORHS_ENABLEHEAPRECYCLE:
    case DISPID_QORHS_SETHEAPRECYCLEUNITMAXUSAGE:
    case DISPID_QORHS_SETMAINWINDOW:
      minCount = maxCount = 1;
      break;
    case DISPID_QORHS_BROADCASTNOTIFICATION:
    case DISPID_QORHS_SETHEAPRECYCLEINFO:
    case DISPID_QORHS_REGISTERSAFEURL:
      minCount = maxCount = 2;
      break;
    case DISPID_QORHS_REGISTERTOSYSTEMFIREWALL:
      minCount = maxCount = 3;
      break;
    case DISPID_QORHS_NETWORKADDCONNECTION:
      minCount = maxCount = 5;
      break;
    // Exit leaves early because it accepts a range of one to two arguments and makes its own
    // check.
    case DISPID_QORHS_EXIT:
      return Exit(flags, params);
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
  const HRESULT hr = QORHSCheckCall(flags, params, minCount, maxCount);
  if (hr != S_OK) return hr;

  switch (id) {
    case DISPID_QORHS_SETAPPLICATIONASREADY:
      // The result is left untouched here, unlike in the members below that answer 0.
      LogApplicationReady(ApplicationName());
      return S_OK;
    case DISPID_QORHS_GETMODE:
    case DISPID_QORHS_HEAPRECYCLE:
      QORHSReturnInt(result, 0);
      return S_OK;
    case DISPID_QORHS_ISIEATLEASTVERSION:
      // Asked afresh each time: the registry may have changed since start.
      ReturnBool(result, IsIEAtLeastVersion(IntArg(params, 0)) != FALSE);
      return S_OK;
    case DISPID_QORHS_DEBUGBREAK:
      // Only a present debugger gets the trap; without one nothing happens.
      if (IsDebuggerPresent()) DebugBreak();
      QORHSReturnInt(result, 0);
      return S_OK;
    case DISPID_QORHS_BROADCASTSYSTEMCHANGE:
      // Windows are asked one after another and each may use up its timeout, so the script call
      // can block for the sum of the slow ones.
      EnumWindows(SendSettingChange, 0);
      QORHSReturnInt(result, 0);
      return S_OK;
    // Both numbers pass through DWORD so that a negative one is not sign-extended: -1 arrives as
    // 0xFFFFFFFF in a 64-bit WPARAM.
    case DISPID_QORHS_BROADCASTNOTIFICATION: {
      // Every top-level window of this process, then those of the other
      // processes through the desktop bus.
      PostMessageA(HWND_BROADCAST, BroadcastMessage(), static_cast<WPARAM>(static_cast<DWORD>(IntArg(params, 0))),
                   static_cast<LPARAM>(static_cast<DWORD>(IntArg(params, 1))));
      QORHSReturnInt(result, 0);
      return S_OK;
    }
    case DISPID_QORHS_GETMACHINEID: {
      char machine[261] = {};
      if (!GetMachineID(machine)) {
        ReturnFailure(result, 2);
        return S_OK;
      }
      JSARRAY list;
      QORArgListAddInt(&list, 0, QORARG_END);
      // The list is [0, id] on success, so script tests the first entry before it reads the
      // second.
      QORArgListAddString(&list, machine);
      ReturnList(result, &list);
      return S_OK;
    }
    case DISPID_QORHS_GETINFO: {
      HeapText path(VariantToPath(ArgOrEmpty(params, 0), 0, TRUE));
      JSARRAY list;
      // The list is filled only when the read succeeds, and the failure path builds a list of its
      // own.
      if (!QORHSReadBuildInfo(path.c_str(), &list)) {
        ReturnFailure(result, 2);
        return S_OK;
      }
      ReturnList(result, &list);
      return S_OK;
    }
    case DISPID_QORHS_SETEXITCODE:
      // This only records the code and the process goes on running. A later QORHSExit overwrites
      // it with its own argument.
      QORHSProcess()->exitCode = IntArg(params, 0);
      QORHSReturnInt(result, 0);
      return S_OK;
    case DISPID_QORHS_ENABLEHEAPRECYCLE: {
      std::lock_guard<std::mutex> g(g_lock);
      g_recycleEnabled = BoolArg(params, 0) ? TRUE : FALSE;
      QORHSReturnInt(result, 0);
      return S_OK;
    }
    case DISPID_QORHS_SETHEAPRECYCLEINFO: {
      const LONG maximum = IntArg(params, 0);
      LONG interval = IntArg(params, 1);
      // Short positive intervals are raised to one second, so 250 becomes 1000. Zero and negative
      // values pass unchanged because they stop the timer.
      if (interval > 0 && interval < 1000) interval = 1000;
      {
        std::lock_guard<std::mutex> g(g_lock);
        // The bound keeps the multiplication inside a LONG: 0x7FFFFFFF / 1024 is 2097151, which
        // gives 2147482624, while 2097152 would overflow and yields -1 instead. Zero and negative
        // values yield -1 too.
        g_recycleMaximum = maximum > 0 && maximum <= 0x7FFFFFFF / 1024 ? maximum * 1024 : -1;
        ApplicationSettings()->memoryRecycleInterval = interval;
      }
      // The timer is changed after the lock is released, so no window call is made while g_lock is
      // held.
      RestartRecycleTimer(interval);
      QORHSReturnInt(result, 0);
      return S_OK;
    }
    case DISPID_QORHS_SETHEAPRECYCLEUNITMAXUSAGE: {
      const LONG maximum = IntArg(params, 0);
      LONG interval = 0;
      {
        std::lock_guard<std::mutex> g(g_lock);
        // Setting a maximum per container cancels the total maximum. The reverse does not hold:
        // QORHSSetHeapRecycleInfo leaves the maximum per container as it is.
        g_recycleMaximum = -1;
        ApplicationSettings()->memoryMaxPerContainer =
            maximum > 0 && maximum <= 0x7FFFFFFF / 1024 ? maximum * 1024 : kDefaultUnitMaximum;
        // The interval is copied under the lock, and the timer is restarted with that copy after
        // the lock is gone.
        interval = ApplicationSettings()->memoryRecycleInterval;
      }
      RestartRecycleTimer(interval);
      QORHSReturnInt(result, 0);
      return S_OK;
    }
    case DISPID_QORHS_REGISTERSAFEURL: {
      HeapText url(VariantToPath(ArgOrEmpty(params, 0), 0, FALSE));
      const bool add = BoolArg(params, 1) != FALSE;
      {
        std::lock_guard<std::mutex> g(g_lock);
        // Entries are compared exactly, including case, as in QORHSIsSafeURL. Adding a URL twice
        // keeps one entry, so a single removal is enough, and removing an absent one does nothing.
        auto it = std::find(g_safeUrls.begin(), g_safeUrls.end(), std::string(url.c_str()));
        if (add && it == g_safeUrls.end()) g_safeUrls.emplace_back(url.c_str());
        if (!add && it != g_safeUrls.end()) g_safeUrls.erase(it);
      }
      QORHSReturnInt(result, 0);
      return S_OK;
    }
    case DISPID_QORHS_SETMAINWINDOW: {
      // A value that leads to no container gives null. That null is passed on as the main
      // container window, and the stored parent becomes null with it.
      const HWND window = ContainerOfObject(ArgOrEmpty(params, 0), caller);
      HWND parent = window != nullptr ? GetParent(window) : nullptr;
      // A parent that is the desktop counts as no parent, so readers of g_mainParent need to test
      // for null alone.
      if (parent == GetDesktopWindow()) parent = nullptr;
      QORIBCSetMainContainerWindow(window);
      {
        std::lock_guard<std::mutex> g(g_lock);
        g_mainParent = parent;
      }
      QORHSReturnInt(result, 0);
      return S_OK;
    }
    case DISPID_QORHS_NETWORKADDCONNECTION: {
      HeapText local(VariantToPath(ArgOrEmpty(params, 0), 0, TRUE));
      HeapText remote(VariantToAnsi(ArgOrEmpty(params, 1), 0));
      HeapText user(VariantToAnsi(ArgOrEmpty(params, 2), 0));
      HeapText password(VariantToAnsi(ArgOrEmpty(params, 3), 0));
      HeapText options(VariantToAnsi(ArgOrEmpty(params, 4), 0));
      NETRESOURCEA resource{};
      resource.dwType = RESOURCETYPE_ANY;
      // An empty local name is passed as null, which asks for a connection that is not tied to a
      // drive letter or port.
      resource.lpLocalName = local.c_str()[0] != '\0' ? local.p : nullptr;
      resource.lpRemoteName = remote.p;
      // The password comes before the user name in this call. The raw pointers are passed, so a
      // conversion that gave null reaches the function as null, which stands for the default user
      // or password.
      const DWORD code = WNetAddConnection3A(nullptr, &resource, password.p, user.p,
                                             QORHSNetworkConnectFlags(options.c_str()));
      // The clear-text password is wiped while the block is still owned, because the HeapText
      // destructor frees memory without erasing it.
      if (password.p != nullptr) SecureZeroBlock(password.p, std::strlen(password.p));
      if (result != nullptr) {
        VariantClear(result);
        // Script gets the network function's own code as an unsigned number, where 0 means
        // connected. The call itself returns S_OK even when the connection failed.
        result->vt = VT_UI4;
        result->ulVal = code;
      }
      return S_OK;
    }
    case DISPID_QORHS_REGISTERTOSYSTEMFIREWALL: {
      HeapText program(VariantToAnsi(ArgOrEmpty(params, 0), 0));
      HeapText name(VariantToAnsi(ArgOrEmpty(params, 1), 0));
      const bool add = BoolArg(params, 2) != FALSE;
      // A failure of the firewall fails the call.
      if (!RegisterToSystemFirewall(program.c_str(), name.c_str(), add)) return DISP_E_MEMBERNOTFOUND;
      QORHSReturnInt(result, 0);
      return S_OK;
    }
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
}

}  // namespace

// Words are matched by case and combined: "prompt,update-profile" gives CONNECT_PROMPT |
// CONNECT_UPDATE_PROFILE, while "noprompt" gives 0. Null options and unknown words add no flag.
DWORD QORHSNetworkConnectFlags(const char* options) {
  static const struct {
    const char* word;
    DWORD flag;
  } kWords[] = {{"interactive", CONNECT_INTERACTIVE},
                {"prompt", CONNECT_PROMPT},
                {"redirect", CONNECT_REDIRECT},
                {"update-profile", CONNECT_UPDATE_PROFILE}};
  if (options == nullptr) return 0;
  DWORD flags = 0;
  for (const char* p = options; *p != '\0'; ++p) {
    // A word can begin at the start of the text or after a blank, comma or semicolon, and other
    // positions are skipped. The test for the start comes first because p[-1] would lie before the
    // text there.
    if (p != options && std::strchr(" ,;", p[-1]) == nullptr) continue;
    for (const auto& w : kWords) {
      const size_t n = std::strlen(w.word);
      // The character at p[n] is read only after n characters have matched, so it is at most the
      // terminator. A colon or equals sign may follow a word, which lets "prompt=1" count.
      if (std::strncmp(p, w.word, n) == 0 && (p[n] == '\0' || std::strchr(" ,:;=", p[n]) != nullptr)) {
        flags |= w.flag;
      }
    }
  }
  return flags;
}

HRESULT QORHSInvokeApplicationGroup(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS* params,
                                    VARIANT* result, EXCEPINFO*, IServiceProvider* caller) {
  // Construction is handled before the container check, so the names are registered whatever the
  // state of the owner.
  if (object->inCallback() == QORDISPEX_CONSTRUCTING) {
    RegisterMembers(object);
    QORHSRegisterPackagingMembers(object);
    QORHSRegisterInstanceMembers(object);
    return S_OK;
  }
  if (!QORHSContainerUsable(object->owner())) return DISP_E_MEMBERNOTFOUND;
  // The three member groups are asked in turn, and DISP_E_MEMBERNOTFOUND is the answer that moves
  // on to the next. An id used in two groups would be served by the earlier one.
  HRESULT hr = SystemMembers(id, flags, params, result, caller);
  if (hr != DISP_E_MEMBERNOTFOUND) return hr;
  hr = QORHSInvokePackagingMembers(object, id, flags, params, result);
  if (hr != DISP_E_MEMBERNOTFOUND) return hr;
  return QORHSInvokeInstanceMembers(object, id, flags, params, result);
}

void QORHSInstallApplicationGroup() {
  QORHSSetGroupCallback(QORHS_GROUP_APPLICATION, QORHSInvokeApplicationGroup);
  // The hook is what gives up the instance id when the main window is destroyed.
  QORSetMainWindowHook(MainWindowHook);
  // Pages on the safe-URL list pass the package rules of served content.
  QORSetSafeURLCheck(QORHSIsSafeURL);
  // Other instances' broadcasts are taken from the start, before this one
  // sends any.
  (void)BroadcastMessage();
}

// All four values are copied under one lock, so a reader does not see a new maximum beside an old
// interval. Their order must match the fields of QORHeapRecycleState.
QORHeapRecycleState QORHSHeapRecycleState() {
  std::lock_guard<std::mutex> g(g_lock);
  return {g_recycleEnabled, g_recycleMaximum, ApplicationSettings()->memoryRecycleInterval,
          ApplicationSettings()->memoryMaxPerContainer};
}

BOOL QORHSIsSafeURL(const char* url) {
  if (url == nullptr) return FALSE;
  std::lock_guard<std::mutex> g(g_lock);
  return std::find(g_safeUrls.begin(), g_safeUrls.end(), std::string(url)) != g_safeUrls.end() ? TRUE : FALSE;
}

// Null until QORHSSetMainWindow has stored a parent, and again when the chosen window has none.
HWND QORHSMainContainerParent() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_mainParent;
}

// Only the values kept in this file go back to their starting state. The recycle settings in the
// application settings, a running timer and the main container window stay as they are.
void QORHSResetApplicationGroup() {
  std::lock_guard<std::mutex> g(g_lock);
  g_recycleEnabled = FALSE;
  g_recycleMaximum = -1;
  g_safeUrls.clear();
  g_mainParent = nullptr;
}

namespace {

// A virtual file's bytes in a temporary disk file (its path into out), so
// that its resources can be read; FALSE when it cannot be written whole.
BOOL CopyVirtualFileToTemp(const char* path, std::string* out) {
  // Only paths in the virtual file table are copied, so an ordinary file that failed to load for
  // another reason is not duplicated.
  if (!QORVirtualFiles()->Contains(path)) return FALSE;
  BYTE* data = nullptr;
  DWORD size = 0;
  if (!ReadFileToHeap(path, &data, &size)) return FALSE;
  char folder[MAX_PATH + 1] = {};
  char temp[MAX_PATH + 1] = {};
  // With 0 as its number GetTempFileNameA picks a free name and creates an empty file under it.
  // That is why the file is opened with CREATE_ALWAYS, and why it has to be deleted when a later
  // step fails.
  BOOL ok = GetTempPathA(sizeof folder, folder) != 0 && GetTempFileNameA(folder, "qbi", 0, temp) != 0;
  if (ok) {
    HANDLE file = CreateFileA(temp, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    // A short write counts as a failure, since a truncated module could not be read properly.
    ok = file != INVALID_HANDLE_VALUE && WriteFile(file, data, size, &written, nullptr) && written == size;
    // A failed close also counts as a failure, because buffered data may not have reached the
    // disk.
    if (file != INVALID_HANDLE_VALUE && !CloseHandle(file)) ok = FALSE;
    if (!ok) DeleteFileA(temp);
  }
  HeapFree(GetProcessHeap(), 0, data);
  // The path is handed out on success alone. The caller then owns the temporary file and uses the
  // non-empty path as its sign to delete it.
  if (ok) *out = temp;
  return ok;
}

}  // namespace

// FALSE leaves the caller's list unchanged, because the list is first touched after the text has
// been found and parsed.
BOOL QORHSReadBuildInfo(const char* path, JSARRAY* values) {
  if (path == nullptr || path[0] == '\0' || !QORFileExists(path)) return FALSE;
  // Read as data: nothing in the file runs. A virtual file is read from a
  // temporary copy.
  std::string copy;
  HMODULE module = LoadLibraryExA(path, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  // The direct load is tried first, and the copy is made only when that fails and the path is a
  // virtual file.
  if (module == nullptr && CopyVirtualFileToTemp(path, &copy)) {
    module = LoadLibraryExA(copy.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  }
  std::string text;
  if (module != nullptr) {
    if (HRSRC r = FindResourceA(module, "IDR_QORHSVERSION", "QORHSVERSION")) {
      const DWORD size = SizeofResource(module, r);
      const void* data = size != 0 ? LockResource(LoadResource(module, r)) : nullptr;
      // The bytes are copied out while the module is loaded, since the locked resource pointer is
      // no longer valid after FreeLibrary.
      if (data != nullptr) text.assign(static_cast<const char*>(data), size);
    }
    FreeLibrary(module);
  }
  // The temporary file is deleted after FreeLibrary because a file that is still mapped cannot be
  // deleted.
  if (!copy.empty()) DeleteFileA(copy.c_str());
  // The handle has been freed by now and is used merely as a sign that loading worked.
  if (module == nullptr) return FALSE;
  // The text ends at its first zero, as a terminated copy would.
  text.resize(std::strlen(text.c_str()));
  if (text.empty()) return FALSE;
  LLList* entries = QORINIFileParse(text.c_str(), 0, FALSE);
  if (entries == nullptr) return FALSE;
  // The list is emptied and then begins with status 0, the first entry script tests.
  QORArgListClear(values);
  QORArgListAddInt(values, 0, QORARG_END);
  static const char* const kKeys[] = {"Version",   "Release",    "Build",     "BuildDay",   "BuildMonth",
                                      "BuildYear", "BuildHour", "BuildMinute", "BuildSecond"};
  // Values follow in the order of the keys, and a missing key leaves no gap. Build normally stands
  // at index 3, but at index 2 when Release is absent.
  for (const char* key : kKeys) {
    if (const char* v = QORINIFileLookup(entries, "QORHS", key)) {
      // atoi reads leading digits, so "12b" gives 12 and a text without a number gives 0.
      QORArgListAddInt(values, std::atoi(v), QORARG_END);
    }
  }
  // The looked-up texts are read from this list, so it is deleted after the last of them has been
  // converted.
  LLListDelete(entries);
  return TRUE;
}
