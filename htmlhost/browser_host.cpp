// Browser host start and stop (see browser_host.h).
#include "htmlhost/browser_host.h"

#include "core/log.h"
#include "core/sysprobe.h"
#include "htmlhost/browser/core_script.h"
#include "htmlhost/browser_container.h"
#include "htmlhost/browser/qor_protocol.h"
#include "package/extract.h"
#include "package/package.h"
#include "script/dispatch.h"
#include "startup/defaccess.h"
#include "startup/globals.h"
#include "startup/macros.h"
#include "startup/settings.h"

#include <plat/ole.h>
#include <plat/script.h>
#include <plat/sysinfo.h>
#include <plat/urlmon.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Starts and stops the process-wide browser host. Start detects the installed engine version,
// registers the "qor" namespace with the internet session, rewrites the engine's per-user registry
// options and then starts the containers; stop closes the containers first and undoes the
// registrations after them. The file-level variables carry the session, the protocol factory and
// the class factory cookie from start to stop, with one mutex around both state changes. The
// registry values written here stay in place after the stop.
constexpr char kFeatureRoot[] = "SOFTWARE\\Microsoft\\Internet Explorer\\Main\\FeatureControl\\";
// Under each of these features the value named after this executable is deleted.
// FEATURE_BROWSER_EMULATION is listed too, because its value is written afresh right after the
// clean-up.
const char* const kOldFeatures[] = {
    "FEATURE_BROWSER_EMULATION", "FEATURE_MAXCONNECTIONSPER1_0SERVER", "FEATURE_MAXCONNECTIONSPERSERVER",
    "FEATURE_SCRIPTURL_MITIGATION", "FEATURE_LOCALMACHINE_LOCKDOWN", "FEATURE_OBJECT_CACHING",
    "FEATURE_MANAGE_SCRIPT_CIRCULAR_REFS", "FEATURE_GPU_RENDERING", "FEATURE_WEBOC_DOCUMENT_ZOOM",
    "FEATURE_IVIEWOBJECTDRAW_DMLT9_WITH_GDI", "FEATURE_BLOCK_LMZ_IMG", "FEATURE_BLOCK_LMZ_OBJECT",
    "FEATURE_BLOCK_LMZ_SCRIPT", "FEATURE_MIME_SNIFFING", "FEATURE_MIME_HANDLING", "FEATURE_STATUS_BAR_THROTTLING",
    "FEATURE_VALIDATE_NAVIGATE_URL", "FEATURE_XDOMAINREQUEST", "FEATURE_XMLHTTP", "FEATURE_ZONE_ELEVATION",
};

// Not recursive: code that runs while it is held, such as ApplyIEFeatureSettings during start,
// must not call DetectedIEVersion, which takes it again.
std::mutex g_hostLock;
// Stays 0 until the first start has run; a stop does not reset it.
LONG g_detectedVersion = 0;
char g_promptText[1024] = "";
IInternetSession* g_session = nullptr;       // held from start to stop
IClassFactory* g_protocolFactory = nullptr;  // the "qor" namespace handler
DWORD g_classFactoryCookie = 0;
bool g_started = false;

void SetDword(HKEY key, const char* name, DWORD value) {
  RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

// Strings are written without their terminating NUL.
void SetText(HKEY key, const char* name, const char* value) {
  RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), static_cast<DWORD>(std::strlen(value)));
}

// Fills the application name into one of the option key formats. The deletion and the creation of
// a key both build its path here, so they address the same key. A path longer than 2048 characters
// is cut.
std::string OptionKey(const char* format) {
  char path[2049];
  std::snprintf(path, sizeof path, format, QORHSProcess()->applicationName);
  return path;
}

void WriteMainOptions(HKEY key) {
  SetDword(key, "SmoothScroll", 1);
  SetDword(key, "XMLHTTP", 1);
  SetDword(key, "UseSWRender", 1);
  DisableScriptDebugger(key);
  static const char* const kTexts[][2] = {
      {"Display Inline Images", "yes"}, {"Enable AutoImageResize", "yes"},
      {"Error Dlg Details Pane Open", "yes"}, {"Error Dlg Displayed On Every Error", "no"},
      {"Friendly http errors", "yes"}, {"Save_Session_History_On_Exit", "no"},
      {"Delete_Temp_Files_On_Exit", "yes"}, {"Use FormSuggest", "no"}, {"UseClearType", "no"},
      {"UseThemes", "yes"}, {"Use_Async_DNS", "yes"}, {"Enable_Disk_Cache", "no"}, {"Use_DlgBox_Colors", "no"},
  };
  for (const auto& t : kTexts) SetText(key, t[0], t[1]);
}

// Only the text colour differs between the two settings keys, so the caller passes it as an
// "r,g,b" string.
void WriteSettingsOptions(HKEY key, const char* textColor) {
  SetText(key, "Anchor Color", "0,0,255");
  SetText(key, "Anchor Color Hover", "255,0,0");
  SetText(key, "Anchor Color Visited", "128,128,128");
  SetText(key, "Background Color", "255,255,255");
  SetText(key, "Text Color", textColor);
  SetText(key, "Use Anchor Hover Color", "no");
}

}  // namespace

// Works on any open key with write access: it serves Internet Explorer's own Main key as well as
// the host's main option keys. Write results are not checked, so the answer is 1 in every case.
BOOL DisableScriptDebugger(HKEY key) {
  SetText(key, "Disable Script Debugger", "yes");
  SetText(key, "DisableScriptDebuggerIE", "yes");
  SetDword(key, "SuppressScriptDebuggerDialog", 1);
  return 1;
}

// Deletes first and writes second, so values left by an earlier run do not mix with the new ones.
// A key that cannot be opened or created is skipped, and the function still answers 1.
BOOL ApplyIEFeatureSettings() {
  const char* exe = QORHSProcess()->executableFileName;
  for (const char* feature : kOldFeatures) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, (std::string(kFeatureRoot) + feature).c_str(), 0, KEY_ALL_ACCESS, &key) ==
        ERROR_SUCCESS) {
      RegDeleteValueA(key, exe);
      RegCloseKey(key);
    }
  }
  for (const char* format : {kQOROptionsMainKey, kQOROptionsSettingsKey, kWebBrowserOptionsMainKey,
                             kWebBrowserOptionsSettingsKey}) {
    RegDeleteKeyRecursive(HKEY_CURRENT_USER, OptionKey(format).c_str());
  }
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, (std::string(kFeatureRoot) + "FEATURE_BROWSER_EMULATION").c_str(), 0,
                      nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) == ERROR_SUCCESS) {
    // The value is named after the executable, which limits the emulation mode to this program.
    SetDword(key, exe, kBrowserEmulation);
    RegCloseKey(key);
  }
  if (RegCreateKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\Microsoft\\Internet Explorer\\Main", 0, nullptr, 0, KEY_WRITE,
                      nullptr, &key, nullptr) == ERROR_SUCCESS) {
    DisableScriptDebugger(key);
    RegCloseKey(key);
  }
  if (RegCreateKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\Microsoft\\Internet Explorer\\BrowserEmulation", 0, nullptr, 0,
                      KEY_WRITE, nullptr, &key, nullptr) == ERROR_SUCCESS) {
    SetDword(key, "IntranetCompatibilityMode", 0);
    SetDword(key, "MSCompatibilityMode", 0);
    SetDword(key, "AllSitesCompatibilityMode", 0);
    RegCloseKey(key);
  }
  // The main flag picks the writer. The text colour is read only for settings keys, so the main
  // rows leave it null.
  struct Option {
    const char* format;
    bool main;
    const char* textColor;
  } const options[] = {{kQOROptionsMainKey, true, nullptr},
                       {kQOROptionsSettingsKey, false, "255,255,255"},
                       {kWebBrowserOptionsMainKey, true, nullptr},
                       {kWebBrowserOptionsSettingsKey, false, "0,0,0"}};
  for (const Option& o : options) {
    if (RegCreateKeyExA(HKEY_CURRENT_USER, OptionKey(o.format).c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
      continue;
    }
    if (o.main)
      WriteMainOptions(key);
    else
      WriteSettingsOptions(key, o.textColor);
    RegCloseKey(key);
  }
  return 1;
}

// Reads the version text from the registry and reduces it to one major number. Without a usable
// text the answer is a guess from the system: 7 on NT systems above major version 5, 6 on older NT
// ones, and 5 when the system query fails or reports another platform.
LONG GetIEVersion() {
  LONG fallback = 5;
  OSVERSIONINFOA os{};
  os.dwOSVersionInfoSize = sizeof os;
  if (GetVersionExA(&os) && os.dwPlatformId == VER_PLATFORM_WIN32_NT) fallback = os.dwMajorVersion > 5 ? 7 : 6;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Internet Explorer", 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    return fallback;
  }
  char text[65] = {};
  // One byte is held back because registry strings may lack a terminating NUL; the NUL is put in
  // after the read, at the returned size.
  DWORD size = sizeof text - 1;
  DWORD type = 0;
  const LSTATUS r = RegQueryValueExA(key, "Version", nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
  RegCloseKey(key);
  if (r != ERROR_SUCCESS) return fallback;
  text[size < sizeof text ? size : sizeof text - 1] = '\0';
  int major = 0, minor = 0, build = 0, revision = 0;
  // Parts missing from the text stay 0, so one number is enough. "8.0.6001" gives 8, "9.0.8112"
  // gives 9 and "9.11.9600" gives 11, while "9.5" matches no case and yields the fallback.
  if (std::sscanf(text, "%d.%d.%d.%d", &major, &minor, &build, &revision) < 1) return fallback;
  if (major < 9) return major;
  // Versions 10 and 11 report a major version of 9 and the real one as minor.
  if (minor == 0) return 9;
  if (minor == 10 || minor == 11) return minor;
  return fallback;
}

BOOL IsIEAtLeastVersion(LONG version) { return GetIEVersion() >= version ? TRUE : FALSE; }

LONG DetectedIEVersion() {
  std::lock_guard<std::mutex> g(g_hostLock);
  return g_detectedVersion;
}

const char* EnginePromptText() { return g_promptText; }

// Null becomes an empty text, and anything beyond 1023 characters is cut.
void SetEnginePromptText(const char* text) {
  std::snprintf(g_promptText, sizeof g_promptText, "%s", text != nullptr ? text : "");
}

// A second call while the host runs answers TRUE without doing anything. The stop has to run on
// the same thread, because OleInitialize and OleUninitialize pair up per thread.
BOOL InitBrowserHost() {
  {
    // The lock ends with this block, so the container start and the held pages below run without
    // it and can use functions that take it.
    std::lock_guard<std::mutex> g(g_hostLock);
    if (g_started) return TRUE;
    OleInitialize(nullptr);
    g_detectedVersion = GetIEVersion();
    LogPrint("MSHTML Version Detected: %d", static_cast<int>(g_detectedVersion));
    g_promptText[0] = '\0';
    // Without a definition store the prompt text stays empty, as set just above.
    if (LLListHolder* store = ProcessDefinitionStore())
      DefGetString("prompt text", "browser", store, g_promptText, sizeof g_promptText, "");
    // "qor:" pages and their sub-resources load through the protocol's
    // namespace in the internet session.
    if (FAILED(CoInternetGetSession(0, &g_session, 0)) || g_session == nullptr) {
      LogPrint("InitBrowserHost: no internet session");
      // Balances the OleInitialize above. The started flag is still false here, so a later call
      // can try again.
      OleUninitialize();
      return FALSE;
    }
    g_protocolFactory = QORNewProtocolFactory();
    // A failed registration is only logged, and the start carries on.
    if (FAILED(g_session->RegisterNameSpace(g_protocolFactory, GUID_NULL, u"qor", 0, nullptr, 0)))
      LogPrint("InitBrowserHost: the \"qor\" namespace could not be registered");
    ApplyIEFeatureSettings();
    // The engine's own log lines go to the container log.
    plat::script::SetLogSink([](const std::string& line) { LogPrint("%s", line.c_str()); });
    g_classFactoryCookie = RegisterQORDispatchExClassFactory();
    // The cached Core script's header follows the application language.
    SetLanguageChangeHook(CoreScriptLanguageChanged);
    g_started = true;
  }
  // The containers' own services (call delivery, sharing, the interface table).
  BrowserContainersStart();
  LogPrint("InitBrowserHost: headless document engine, \"qor:\" served");
  // Items of the application package run at its mount open their pages now.
  QOROpenHeldExtractedPages();
  return TRUE;
}

// Does nothing unless a start succeeded. Afterwards the host can be started again.
void ShutdownBrowserHost() {
  {
    // The flag is checked in a block of its own, so the lock is free while the containers close.
    // The flag stays true meanwhile, and a start attempted in that time returns at once.
    std::lock_guard<std::mutex> g(g_hostLock);
    if (!g_started) return;
  }
  // Containers still open when the main loop ended close with the host.
  BrowserContainersStop();
  std::lock_guard<std::mutex> g(g_hostLock);
  if (g_classFactoryCookie != 0) CoRevokeClassObject(g_classFactoryCookie);
  g_classFactoryCookie = 0;
  if (g_session != nullptr) {
    // The session identifies the registration by the factory pointer, so the factory is released
    // only after this call.
    g_session->UnregisterNameSpace(g_protocolFactory, u"qor");
    g_session->Release();
    g_session = nullptr;
  }
  if (g_protocolFactory != nullptr) g_protocolFactory->Release();
  g_protocolFactory = nullptr;
  plat::script::SetLogSink(nullptr);
  // The hook goes before the Core script is freed, so that a later language change does not call
  // into it.
  SetLanguageChangeHook(nullptr);
  FreeCoreScript();
  // The application's package is closed with the host.
  if (QORPackageFile* package = QORGetApplicationPackage()) {
    QORPackageClose(package, nullptr, FALSE);
    QORPackageFile::Delete(package);
    QORSetApplicationPackage(nullptr);
  }
  // Comes after the session, the factory and the class object are given up, since COM objects must
  // be released before the thread leaves OLE.
  OleUninitialize();
  g_started = false;
  LogPrint("ShutdownBrowserHost: done");
}
