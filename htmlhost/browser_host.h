// Process-wide preparation of the browser engine before the first container
// opens, and its undoing at the end: the "qor" namespace in the internet
// session, the per-user engine settings forced for this executable, the
// container's option keys, the script objects' class factory; and the
// installed engine version.
#pragma once
#include <plat/registry.h>
#include <plat/types.h>

// Prepares the host before the first container opens; FALSE when the
// internet session is not there (start-up then stops with 0x8000000F).
BOOL InitBrowserHost();
// Closes the containers still open and undoes InitBrowserHost.
void ShutdownBrowserHost();

// The option keys, with the application tag for %s. A container with
// WB_ALLOWSQOR names the QOR pair to the engine, every other container the
// WebBrowser pair.
inline constexpr char kQOROptionsMainKey[] = "SOFTWARE\\Talvane\\%s\\MSHTML\\QOR\\Main";
inline constexpr char kQOROptionsSettingsKey[] = "SOFTWARE\\Talvane\\%s\\MSHTML\\QOR\\Settings";
inline constexpr char kWebBrowserOptionsMainKey[] = "SOFTWARE\\Talvane\\%s\\MSHTML\\WebBrowser\\Main";
inline constexpr char kWebBrowserOptionsSettingsKey[] = "SOFTWARE\\Talvane\\%s\\MSHTML\\WebBrowser\\Settings";
// The value FEATURE_BROWSER_EMULATION keeps for the executable.
inline constexpr DWORD kBrowserEmulation = 11001;

// Removes this executable's old engine feature values, rebuilds the option
// keys from scratch and sets the emulation, debugger and compatibility
// values (all under HKEY_CURRENT_USER). Failures are skipped; returns 1.
BOOL ApplyIEFeatureSettings();
// The major engine version (5 to 11) from HKEY_LOCAL_MACHINE
// "Software\Microsoft\Internet Explorer" "Version", else a guess by the
// system version.
LONG GetIEVersion();
BOOL IsIEAtLeastVersion(LONG version);
// Writes the three script-debugger values into the open key; returns 1.
BOOL DisableScriptDebugger(HKEY key);
// The version found at start (0 before).
LONG DetectedIEVersion();
// The engine's prompt text that page message boxes show: the setting
// "prompt text" of section "browser" (empty by default), read at start.
const char* EnginePromptText();
// Replaces the prompt text until the next start (tests).
void SetEnginePromptText(const char* text);
