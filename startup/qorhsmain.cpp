// Process start and shutdown.
#include "startup/qorhsmain.h"
#include "package/vfsfile.h"

#include "core/comptr.h"
#include "core/crypto_key.h"
#include "core/heap.h"
#include "core/log.h"
#include "core/msgloop.h"
#include "core/profiler.h"
#include "core/proplist.h"
#include "startup/defaccess.h"
#include "core/sysprobe.h"
#include "core/timer.h"
#include "core/fileext.h"
#include "core/helpers.h"
#include "core/pathurl.h"
#include "startup/cmdline.h"
#include "startup/dict.h"
#include "startup/host.h"
#include "startup/fatal.h"
#include "startup/globals.h"
#include "startup/launch.h"
#include "startup/macros.h"
#include "startup/protocol.h"
#include "startup/settings.h"
#include "startup/signature.h"
#include "startup/skiff.h"
#include "package/vfs.h"
#include "services/ipc_channel.h"
#include "package/vfstable.h"

#include <atomic>
#include <plat/bus.h>
#include <plat/clock.h>
#include <plat/codepage.h>
#include <plat/file.h>
#include <plat/gdiplus.h>
#include <plat/heap.h>
#include <plat/iphelp.h>
#include <plat/module.h>
#include <plat/guids.h>
#include <plat/ole.h>
#include <plat/path.h>
#include <plat/process.h>
#include <plat/resource.h>
#include <plat/thread.h>
#include <plat/user.h>
#include <plat/winsock.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <plat/crt.h>

#ifndef WS_CLIPSIBLINGS
#define WS_CLIPSIBLINGS 0x04000000u
#endif
#ifndef WS_CLIPCHILDREN
#define WS_CLIPCHILDREN 0x02000000u
#endif

namespace {

const char* const kClassNames[] = {"QORHS Ctrl Window", "QORHS Window", "QORHS Menu Window",
                                   "QORHS MessageBox Window", "QORHS Main Window"};

void StartupError(DWORD code, const char* detail) { QORHSError(nullptr, code, detail, TRUE); }

bool RegisterWindowClass(const char* name, WNDPROC proc, UINT style) {
  WNDCLASSEXA wc {};
  wc.cbSize = sizeof wc;
  wc.style = style;
  wc.lpfnWndProc = proc;
  wc.hInstance = GetOwnModuleHandle();
  wc.lpszClassName = name;
  if (RegisterClassExA(&wc) != 0) return true;
  return GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

// path resolved against the executable folder (heap text of the protocol layer).
void ResolveAgainstExecutable(char* path, size_t size) {
  DWORD capacity = static_cast<DWORD>(std::strlen(path) + 1 + 1024);
  char* text = static_cast<char*>(HeapAllocZero(capacity));
  std::strcpy(text, path);
  ResolveLoaderPath(&text, &capacity, QORHSProcess()->executableFolder);
  QORCopyText(path, size, text);
  HeapFree(GetProcessHeap(), 0, text);
}


DWORD MonitorThread(LPVOID) { return MonitorMainProcess(nullptr); }

// Paths of settings and script resolve against the loader folder.
BOOL ResolveAgainstLoader(char** path, DWORD* capacity) {
  return ResolveLoaderPath(path, capacity, QORHSProcess()->loaderFolder);
}

bool g_socketsStarted = false;

}  // namespace

LONG QORHSInitialize(const char* commandLine) {
  QORHSProcessState* p = QORHSProcess();
  // The process-wide state is torn down when the entry returns.
  QORHSRegisterModuleTeardown();
  plat::user::InstallApartmentHooks();
  // The package library's hooks into start-up (packages inside executables,
  // ".hdc" imports, extracted programs) come with the application's wiring.
  QORSetPathResolver(ResolveAgainstLoader);
  OleInitialize(nullptr);
  if (!LoadDynamicAPIs()) StartupError(0x80000004u, nullptr);
  // Working copy of the command line; the received one stays as it came.
  QORCopyText(p->receivedCommandLine, sizeof p->receivedCommandLine, commandLine);
  SetProcessCommandLine(commandLine != nullptr ? commandLine : "");
  SetPriorityClass(GetCurrentProcess(), NORMAL_PRIORITY_CLASS);
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
  HeapSetInformation(nullptr, HeapEnableTerminationOnCorruption, nullptr, 0);
  Gdiplus::GdiplusStartupInput graphics;  // version 1, background thread, external codecs
  Gdiplus::GdiplusStartup(&p->gdiplusToken, &graphics, nullptr);
  CPINFO cp {};
  if (GetCPInfo(GetACP(), &cp) && cp.MaxCharSize > 2) StartupError(0x80000014u, p->logPath);
  using SetOaNoCacheFn = void (*)();
  if (FARPROC noCache = GetDynamicAPI("SetOaNoCache")) reinterpret_cast<SetOaNoCacheFn>(noCache)();
  if (timeBeginPeriod(1) != 0) StartupError(0x80000015u, p->logPath);
  GetLocalTime(&p->startTime);
  // Executable names and folder.
  char module[kQORPathSize] = "";
  GetOwnModulePath(module);
  for (char* c = module; *c != '\0'; ++c) {
    if (*c == '/') *c = '\\';
  }
  const char* slash = std::strrchr(module, '\\');
  QORCopyText(p->executableFileName, sizeof p->executableFileName, slash != nullptr ? slash + 1 : module);
  QORCopyText(p->applicationName, sizeof p->applicationName, p->executableFileName);
  if (char* dot = std::strrchr(p->applicationName, '.')) *dot = '\0';
  // Error boxes before the settings are read still name the application.
  SetMacroVariable("!%applicationname%", p->applicationName);
  // The folder keeps its case: only the file name part is lower case.
  char original[kQORPathSize] = "";
  GetModuleFileNameA(nullptr, original, sizeof original);
  for (char* c = original; *c != '\0'; ++c) {
    if (*c == '/') *c = '\\';
  }
  if (char* last = std::strrchr(original, '\\')) *last = '\0';
  SmartNormalizePathInPlace(original, sizeof original);
  QORCopyText(p->executableFolder, sizeof p->executableFolder, original);
  RegisterProtocol(p->executableFolder, "qorhs", TRUE);
  QORFormatPath(p->executablePath, sizeof p->executablePath, "%s\\%s", p->executableFolder, p->executableFileName);
  // Temporary folder.
  char temp[kQORPathSize] = "";
  if (GetTempPathA(sizeof temp, temp) == 0) {
    LogPrint("GetWindowsTempPath: [FAILED] - ErrorCode: %d", static_cast<int>(GetLastError()));
  } else {
    size_t n = std::strlen(temp);
    if (n > 0 && temp[n - 1] == '\\') temp[n - 1] = '\0';
    QORCopyText(p->tempFolder, sizeof p->tempFolder, temp);
    if (temp[0] != '\0') CreateDirectoryExt(temp);
  }
  WipePackageSettings(QORHSPackageSettings());
  // The process profiler: its first lap is the time until the application is ready.
  QORProfilerGlobalInit();
  // The executable's own icons, for the windows it opens.
  ExtractIconExA(p->executablePath, 0, &p->largeIcon, &p->smallIcon, 1);
  // Built-in macros.
  SetMacroVariable("!%qorhsversion%", "3.7.132");
  SetMacroVariable("!%qorhsversionname%", "RELEASE");
  SetMacroVariable("!%qorhsclassid%", "3D1F6A52-9C0E-4a7b-8E21-5B6C7D8E9F01");
  SetMacroVariable("!%qorversion%", "2.5.0");
  SetMacroVariable("!%qorversionname%", "RELEASE");
  SetMacroVariable("!%qorhspath%", p->executableFolder);
  SetMacroVariable("!%qorhsname%", p->executableFileName);
  const char* font = "Arial";
  int fontSize = 12;
  if (IsWindowsVistaOrLater()) {
    font = "Segoe UI";
  } else if (IsWindowsXPOrLater()) {
    font = "Tahoma";
    fontSize = 11;
  }
  char sizeText[16];
  std::snprintf(sizeText, sizeof sizeText, "%d", fontSize);
  SetMacroVariable("!%qorsystemfontname%", font);
  SetMacroVariable("!%qorsystemfontsize%", sizeText);
  // Options.
  char* cmd = ProcessCommandLine();
  char value[kOptionValueSize] = "";
  GetCommandLineOption(value, "id", cmd);
  QORCopyText(p->idOption, sizeof p->idOption, value);
  if (value[0] != '\0') QORCopyText(p->instanceName, sizeof p->instanceName, value);
  GetCommandLineOption(value, "restart", cmd);
  p->restart = IsRestartOption(value);
  char logValue[kOptionValueSize] = "";
  GetCommandLineOption(logValue, "log", cmd);
  if (logValue[0] != '\0') p->logEnabled = TRUE;
  // Settings file.
  GetCommandLineOption(value, "def", cmd);
  if (value[0] != '\0') {
    QORCopyText(p->defPath, sizeof p->defPath, value);
    AcceptHostFormPath(p->defPath, sizeof p->defPath);
  } else {
    if (!QORFormatPath(p->defPath, sizeof p->defPath, "%s.def", p->applicationName)) {
      LogPrint("QORHSInitialize: settings file name too long");
    }
  }
  // A settings path that did not fit stays empty: no settings file is read.
  if (p->defPath[0] != '\0') ResolveAgainstExecutable(p->defPath, sizeof p->defPath);
  LLListHolder* store = nullptr;
  if (p->defPath[0] != '\0' && GetFileAttributesExt(p->defPath) != INVALID_FILE_ATTRIBUTES) {
    // A broken file is reported and the settings that parsed before the
    // fault are used (the log among them).
    store = NewDefinitionStore();
    if (ParseSkiffDictionary(nullptr, p->defPath, nullptr, store, TRUE) == nullptr) {
      LogPrint("!QORHSInitialize: settings file \"%s\" is broken; starting with what was read before the fault",
               p->defPath);
      std::fprintf(stderr, "qorhs: settings file \"%s\" is broken (see the log); starting with what was read\n",
                   p->defPath);
    }
    SetProcessDefinitionStore(store);
  }
  ReadStartupSettings(store);
  cmd = ProcessCommandLine();
  GetCommandLineOption(value, "opt", cmd);
  ParseOptOption(value, &p->naked, &p->loaderEnabled);
  if (store != nullptr) {
    ReadPackageSettings(store, QORHSPackageSettings());
    QORCopyText(p->manifestPath, sizeof p->manifestPath, QORHSPackageSettings()->manifest);
    // The settings file may replace the built-in key (it deciphers the
    // records of signed executables and keys packages and log spans that
    // name no password); without it the program's own key stays.
    char builtIn[kKeyTextSize] = {};
    DefGetString("built-in key", "package", store, builtIn, sizeof builtIn, "");
    SetBuiltInKeySetting(builtIn);
    WipeKeyText(builtIn, sizeof builtIn);
  }
  // The settings' package password keys the application package.
  SetPackagePasswordSource([]() -> const char* { return QORHSPackageSettings()->password; });
  // Log banner and log file.
  char banner[1024];
  int n = std::snprintf(banner, sizeof banner, "QORHS Location: \"%s\"\r\n", p->executablePath);
  if (n > 0 && static_cast<size_t>(n) < sizeof banner) {
    size_t used = static_cast<size_t>(n);
    used += FormatVersionBanner(banner + used, sizeof banner - used);
    if (used + 3 <= sizeof banner) std::strcat(banner, "\r\n");
  }
  LogSetBanner(banner);
  QORStartupSettings* startup = StartupSettings();
  // log.enable, when present, decides over the option; log.name replaces the
  // option's file name.
  if (startup->logEnableGiven) p->logEnabled = startup->logEnabled ? TRUE : FALSE;
  if (p->logEnabled) {
    if (startup->logPath[0] != '\0') {
      QORCopyText(p->logPath, sizeof p->logPath, startup->logPath);
    } else if (logValue[0] != '\0') {
      QORCopyText(p->logPath, sizeof p->logPath, logValue);
      AcceptHostFormPath(p->logPath, sizeof p->logPath);
    } else {
      QORFormatPath(p->logPath, sizeof p->logPath, "%s.log", p->applicationName);
    }
    // A log path that did not fit stays empty and counts as a log that cannot be opened.
    if (p->logPath[0] != '\0') ResolveAgainstExecutable(p->logPath, sizeof p->logPath);
    // A file that is not a log of ours is never truncated.
    BOOL opened = p->logPath[0] != '\0' && IsLogFileSafeToTruncate(p->logPath) && LogOpen(LogGlobal(), p->logPath, TRUE);
    if (!opened && !startup->logIgnoreErrors) StartupError(0x80000006u, p->logPath);
    if (opened) LogFlushPending(LogGlobal());
  }
  LogPrint("QORHSInitialize: command line \"%s\"", ProcessCommandLine());
  if (QORGetVFSBasePath().empty()) QORSetVFSBasePath(QORMakeDefaultVFSRoot().c_str());
  const std::string damage = plat::res::ExecutableResourceDamage();
  if (!damage.empty()) {
    LogPrint("!QORHSInitialize: the executable's resources are damaged (%s); running without them", damage.c_str());
  }
  QORHSFormInstanceCookiePath();
  if (!QORHSCheckSignature()) StartupError(0x80000012u, nullptr);
  QORHSAdjustLoader();
  HostApplicationSettingsRead();
  // Log size limit.
  // "max size" of the settings file, a decimal number, replaces the default.
  LogSetSizeLimit(p->signedBuild ? 0x1400000u : kLogNoLimit);
  if (store != nullptr) DefReadLogMaxSize(store);
  p->logSizeLimit = LogGetSizeLimit();
  if (p->logSizeLimit == kLogNoLimit) {
    LogPrint("Log Size Limit: INFINITE");
  } else {
    LogPrint("Log Size Limit: %d Bytes", static_cast<int>(p->logSizeLimit));
  }
  SeedRandomFromInstance("3D1F6A52-9C0E-4a7b-8E21-5B6C7D8E9F01");
  // ipcid: the option, else from the received command line, else the instance name.
  cmd = ProcessCommandLine();
  GetCommandLineOption(p->ipcid, "ipcid", cmd, sizeof p->ipcid);
  if (p->ipcid[0] == '\0') {
    std::string copy = p->receivedCommandLine;
    copy.resize(copy.size() + 16);
    GetCommandLineOption(p->ipcid, "ipcid", copy.data(), sizeof p->ipcid);
  }
  if (p->ipcid[0] == '\0') QORCopyText(p->ipcid, sizeof p->ipcid, p->instanceName);
  p->timerThreadId = StartQORTimerThread();
  if (p->timerThreadId == 0) return 0;
  HostCreateVoiceEngineHost();
  INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_WIN95_CLASSES};
  if (!InitCommonControlsEx(&controls)) StartupError(0x80000002u, nullptr);
  if (!CheckIEVersion()) StartupError(0x80000005u, nullptr);
  // Window classes and the hidden main window.
  if (QORHost().registerWindowClasses != nullptr) {
    const DWORD code = QORHost().registerWindowClasses(GetOwnModuleHandle());
    if (code != 0) StartupError(code, nullptr);
  } else {
    if (!RegisterWindowClass("QORHS Dummy Window", DefWindowProcA, CS_DBLCLKS)) StartupError(0x8000000Fu, nullptr);
    if (!RegisterWindowClass("QORHS Ctrl Window", HostWindowProc(QORHost().ctrlWindowProc), CS_DBLCLKS | CS_PARENTDC) ||
        !RegisterWindowClass("QORHS Window", HostWindowProc(QORHost().containerWindowProc), CS_DBLCLKS | CS_PARENTDC) ||
        !RegisterWindowClass("QORHS Menu Window", HostWindowProc(QORHost().menuWindowProc), CS_DBLCLKS | CS_PARENTDC) ||
        !RegisterWindowClass("QORHS MessageBox Window", HostWindowProc(QORHost().messageBoxWindowProc),
                             CS_DBLCLKS | CS_PARENTDC)) {
      StartupError(0x8000000Eu, nullptr);
    }
    if (!RegisterWindowClass("QORHS Main Window", HostWindowProc(QORHost().mainWindowProc), CS_DBLCLKS | CS_PARENTDC)) {
      StartupError(0x80000008u, nullptr);
    }
  }
  HWND main = CreateWindowExA(0, "QORHS Main Window", "", WS_POPUP | WS_CLIPSIBLINGS | WS_CLIPCHILDREN, -1024, -1024,
                              10, 10, nullptr, nullptr, GetOwnModuleHandle(), nullptr);
  if (main == nullptr) StartupError(0x80000009u, nullptr);
  ws::WSADATA wsa {};
  if (ws::WSAStartup(0x0202, &wsa) != 0) StartupError(0x80000007u, nullptr);
  g_socketsStarted = true;
  // Device arrivals and removals of every interface class reach the main window.
  DEV_BROADCAST_DEVICEINTERFACE_A devices {};
  devices.dbcc_size = sizeof devices;
  devices.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  p->deviceNotification = RegisterDeviceNotificationA(main, &devices, DEVICE_NOTIFY_ALL_INTERFACE_CLASSES);
  if (p->deviceNotification == nullptr) StartupError(0x8000000Au, nullptr);
  // The process's global interface table; it lives as long as the process
  // and carries every call into a page from another thread.
  static IGlobalInterfaceTable* git = nullptr;
  if (git == nullptr &&
      FAILED(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IGlobalInterfaceTable,
                              reinterpret_cast<void**>(&git)))) {
    StartupError(0x8000000Eu, nullptr);
  }
  if (git != nullptr && QORGlobalInterfaceTable() == nullptr) QORSetGlobalInterfaceTable(git);
  // Other instances of this user find the main window and announce
  // instance commands to it through the desktop bus.
  if (!plat::bus::Start()) LogPrint("QORHSInitialize: the desktop bus does not start; no other instance reaches this one");
  if (p->ipcid[0] != '\0') {
    if (!IPCStartProcessChannel(main, p->ipcid)) StartupError(0x8000001Au, nullptr);
    const char* open = std::strstr(p->ipcid, ".QOR{");
    const char* close = open != nullptr ? std::strstr(open, "}.") : nullptr;
    if (open != nullptr && close != nullptr) {
      if (::_stricmp(close + 1, ".setup") == 0) {
        LogPrint("MonitorMainProcess: Setup \"%s\" must not monitor its associated process id.", p->ipcid);
      } else {
        std::string watched(open, static_cast<size_t>(close - open + 1));
        QORCopyText(p->watchedName, sizeof p->watchedName, watched.c_str());
        HANDLE t = CreateThread(nullptr, 0, MonitorThread, nullptr, 0, nullptr);
        if (t != nullptr) CloseHandle(t);
      }
    }
  }
  return 1;
}

namespace {
std::atomic<QORHSDebugWindowProc> g_debugWindowProc{nullptr};
}  // namespace

void QORHSSetDebugWindowProc(QORHSDebugWindowProc proc) { g_debugWindowProc.store(proc); }

void QORHSCloseDebugOutputWindow() {
  const QORHSDebugWindowProc proc = g_debugWindowProc.load();
  HWND window = proc != nullptr ? proc() : nullptr;
  if (window == nullptr || !IsWindow(window)) return;
  if (GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId()) {
    DestroyWindow(window);
  } else {
    static const UINT destroy = RegisterWindowMessageA("CMSG_DESTROYWND");
    PostMessageA(window, destroy, 0, 0);
  }
}

void QORHSFinalize() {
  QORSetProcessState(4);
  // Threads still waiting for an address change (network monitors) end
  // with 995 instead of holding the shutdown.
  plat::net::ReleaseAddrChangeWait(0);
  for (const char* name : kClassNames) UnregisterClassA(name, GetOwnModuleHandle());
  QORHSCloseDebugOutputWindow();
  if (g_socketsStarted) {
    ws::WSACleanup();
    g_socketsStarted = false;
  }
  FreeDynamicAPIs();
  if (QORHSProcess()->timerThreadId != 0) PostThreadMessageA(QORHSProcess()->timerThreadId, CMsgQORDestroyTimer(), 0, 0);
  timeEndPeriod(1);
  IPCStopProcessChannel();
  plat::bus::Stop();
  OleUninitialize();
}

int QORHSMain(const char* commandLine) {
  if (QORHSInitialize(commandLine)) {
    if (!HostInitBrowserHost()) QORHSError(nullptr, 0x8000000Fu, nullptr, TRUE);
    HWND main = QORGetMainWindow();
    // The launch command carries the window that has the focus.
    PostMessageA(main, WM_COMMAND, 1000, reinterpret_cast<LPARAM>(GetFocus()));
    // Ends when the main window is destroyed (it posts WM_QUIT) or at WM_QUIT.
    RunWindowMessageLoop(main, nullptr);
    HostShutdownBrowserHost();
  }
  QORHSFinalize();
  LogPrint("QORHSMain: exit code %d", static_cast<int>(QORHSProcess()->exitCode));
  LogClose(LogGlobal());
  return static_cast<int>(QORHSProcess()->exitCode);
}

int WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int showCommand) {
  (void)instance;
  (void)previous;
  (void)showCommand;
  try {
    return QORHSMain(commandLine);
  } catch (...) {
    LogPrint("!WinMain: QORHSMain - Unexpected exception...");
    return -1;
  }
}

int QORHSRunFromArgv(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (!line.empty()) line += ' ';
    std::string arg = argv[i];
    if (arg.empty() || arg.find_first_of(" \t\"") != std::string::npos) {
      std::string quoted = "\"";
      size_t backslashes = 0;
      for (char c : arg) {
        if (c == '\\') {
          ++backslashes;
          quoted += c;
          continue;
        }
        if (c == '"') quoted.append(backslashes + 1, '\\');
        backslashes = 0;
        quoted += c;
      }
      quoted.append(backslashes, '\\');
      quoted += '"';
      line += quoted;
    } else {
      line += arg;
    }
  }
  return WinMain(GetOwnModuleHandle(), nullptr, line.data(), 10);
}
