// The settings file.
#include "startup/settings.h"

#include "core/heap.h"
#include "core/helpers.h"
#include "core/list.h"
#include "core/proplist.h"
#include "core/text.h"
#include "core/vars.h"
#include "startup/cmdline.h"
#include "startup/defaccess.h"
#include "startup/dict.h"
#include "startup/macros.h"
#include "startup/protocol.h"

#include <plat/file.h>
#include <plat/handles.h>
#include <plat/heap.h>
#include <plat/path.h>

#include <atomic>
#include <cstring>
#include <string>

// Named after the file: its helpers share a unity batch with others of this folder.
namespace settings_file {
// Keeps the process-wide settings records and fills them from a parsed definition store.
// ReadStartupSettings takes the command line, the log keys and the core script;
// ReadApplicationSettings takes the application, network and memory keys, defines the user macros,
// and then runs the language selection and the protocol reader. Callers reach the records through
// plain pointers. Only the store pointer is atomic, so reading a record while another thread fills
// it is a data race. Package settings go into a record of the caller's instead.
std::atomic<LLListHolder*> g_processStore{nullptr};
QORStartupSettings g_startup;
QORApplicationSettings g_application;

void InitApplication(QORApplicationSettings* s) {
  std::memset(s, 0, sizeof *s);
  // These two defaults match the ones ReadApplicationSettings passes for missing memory keys.
  // Change both places together, or a file with an empty memory section behaves differently from
  // one without it.
  s->memoryMaxPerContainer = 0x8000;
  s->memoryRecycleInterval = -1;
}
// Puts the non-zero defaults in while static objects are constructed. It must stay below
// g_application, which it fills.
const bool g_initialised = (InitApplication(&g_application), true);

// A text key: copied up to the record's size and converted from UTF-8 to ANSI.
void ReadText(LLListHolder* store, const char* section, const char* key, char* out, size_t size,
              const char* defaultValue) {
  DefGetString(key, section, store, out, size, defaultValue);
  Utf8ToAnsiInPlace(out, out);
}

// Removes one pair only, and only when both ends carry a quote: "a b" in quotes becomes a b, while
// a lone quote character (size 1) stays as it is.
std::string StripQuotes(std::string s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return s;
}

std::string ExecutableFolder() {
  char path[MAX_PATH + 1] = {};
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  // GetModuleFileNameA returns the buffer size when the path was cut, so n == MAX_PATH counts as
  // failure and gives an empty folder instead of a wrong one.
  std::string s(path, n < MAX_PATH ? n : 0);
  size_t sep = s.find_last_of("\\/");
  return sep == std::string::npos ? std::string() : s.substr(0, sep);
}

// Cuts text that is too long and terminates the result. size must be at least 1, because size - 1
// would wrap round at 0.
void CopyOut(const std::string& s, char* out, size_t size) {
  size_t n = s.size() < size - 1 ? s.size() : size - 1;
  std::memcpy(out, s.data(), n);
  out[n] = 0;
}
}  // namespace settings_file
using settings_file::g_application;
using settings_file::g_processStore;
using settings_file::g_startup;
using settings_file::g_initialised;

LLListHolder* ProcessDefinitionStore() { return g_processStore.load(); }
void SetProcessDefinitionStore(LLListHolder* store) { g_processStore.store(store); }

QORStartupSettings* StartupSettings() { return &g_startup; }
QORApplicationSettings* ApplicationSettings() {
  (void)g_initialised;
  return &g_application;
}

void ResetSettings() {
  std::memset(&g_startup, 0, sizeof g_startup);
  settings_file::InitApplication(&g_application);
}

void GetExecutableApplicationName(char* out, size_t size) {
  if (!out || !size) return;
  char path[MAX_PATH + 1] = {};
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string s(path, n < MAX_PATH ? n : 0);
  size_t sep = s.find_last_of("\\/");
  if (sep != std::string::npos) s = s.substr(sep + 1);
  // Only the last extension goes: app.v2.exe gives app.v2. A dot in first place is kept, so a file
  // named .tool does not end up with an empty name.
  size_t dot = s.rfind('.');
  if (dot != std::string::npos && dot > 0) s.resize(dot);
  settings_file::CopyOut(s, out, size);
}

BOOL ResolveSettingsPath(const char* value, char* out, size_t size) {
  if (!out || !size) return FALSE;
  // Emptied before the value is looked at, so a FALSE result from here on leaves an empty string
  // and not the previous path.
  out[0] = 0;
  std::string v = settings_file::StripQuotes(value ? value : "");
  if (v.empty()) return FALSE;
  // Room for the value, its NUL and a folder of up to MAX_PATH characters. The buffer and its
  // capacity are passed by address below, so only the pointer that comes back may be used and
  // freed.
  DWORD capacity = static_cast<DWORD>(v.size() + 1 + MAX_PATH);
  char* buffer = static_cast<char*>(HeapAllocZero(capacity));
  std::memcpy(buffer, v.c_str(), v.size() + 1);
  std::string folder = settings_file::ExecutableFolder();
  ResolveLoaderPath(&buffer, &capacity, folder.c_str());
  std::string resolved = settings_file::StripQuotes(buffer ? buffer : "");
  HeapFree(GetProcessHeap(), 0, buffer);
  char full[MAX_PATH + 1] = {};
  DWORD n = resolved.size() < MAX_PATH ? GetFullPathNameA(resolved.c_str(), sizeof full, full, nullptr) : 0;
  // GetFullPathNameA returns 0 on failure and the needed size when the buffer is too small. In
  // both cases the resolved but unnormalised path is kept.
  if (n > 0 && n < sizeof full) resolved = full;
  settings_file::CopyOut(resolved, out, size);
  return TRUE;
}

LONG ReadStartupSettings(LLListHolder* store) {
  if (!store) return 1;
  LONG found = 0;
  void* arguments = PropListGetValue(store, nullptr, "arguments", nullptr, &found);
  // Presence decides, not content: an "arguments" key without a value still replaces the command
  // line, with an empty one.
  if (found) SetProcessCommandLine(arguments ? static_cast<const char*>(arguments) : "");
  if (PropListHasKey(store, nullptr, "log")) {
    char value[kDefMaxPath + 1] = {};
    if (DefGetString("name", "log", store, value, sizeof value))
      ResolveSettingsPath(value, g_startup.logPath, sizeof g_startup.logPath);
    if (PropListHasKey(store, "log", "enable")) {
      g_startup.logEnabled = DefGetBoolean("enable", "log", store, FALSE);
      // Recorded apart from the value, so that an explicit "enable" set to false can be told from
      // a missing key.
      g_startup.logEnableGiven = TRUE;
    }
    if (PropListHasKey(store, "log", "ignore errors"))
      g_startup.logIgnoreErrors = DefGetBoolean("ignore errors", "log", store, FALSE);
  }
  if (PropListHasKey(store, nullptr, "qorhs")) {
    char value[kDefMaxPath + 1] = {};
    // The value[0] test keeps an empty entry away from ResolveSettingsPath, which clears its
    // output before it rejects the value and would erase a core script that is already set.
    if (DefGetString("core script", "qorhs", store, value, sizeof value) && value[0])
      ResolveSettingsPath(value, g_startup.coreScript, sizeof g_startup.coreScript);
  }
  return 1;
}

// Fills the shared record field by field; a missing key stores its default, so an earlier value
// does not survive. The memory fields are the exception: without a memory section they are left
// untouched.
LONG ReadApplicationSettings(LLListHolder* store) {
  QORApplicationSettings* s = &g_application;
  char exeName[MAX_PATH + 1] = {};
  GetExecutableApplicationName(exeName, sizeof exeName);
  if (!store) {
    settings_file::CopyOut(exeName, s->name, sizeof s->name);
    settings_file::CopyOut("0.0.0000.0000 en-US (DEBUG)", s->version, sizeof s->version);
    SelectApplicationLanguage();
    return 1;
  }
  settings_file::ReadText(store, "application", "loader", s->loader, sizeof s->loader, "");
  // The executable's name is only the fallback here, for a file that gives no application name.
  settings_file::ReadText(store, "application", "name", s->name, sizeof s->name, exeName);
  settings_file::ReadText(store, "application", "version", s->version, sizeof s->version, "");
  s->id = DefGetNumber("id", "application", store, 0);
  s->platformId = DefGetNumber("id.platform", "application", store, 0);
  s->imageId = DefGetNumber("id.image", "application", store, 0);
  settings_file::ReadText(store, "application", "icon", s->icon, sizeof s->icon, "");
  settings_file::ReadText(store, "application", "audio.layer", s->audioLayer, sizeof s->audioLayer, "");
  settings_file::ReadText(store, "network", "dns probe", s->dnsProbeName, sizeof s->dnsProbeName, "");
  settings_file::ReadText(store, "network", "monitor hosts", s->monitorHosts, sizeof s->monitorHosts, "");
  settings_file::ReadText(store, "network", "websocket origins", s->webSocketOrigins, sizeof s->webSocketOrigins, "");
  s->vfsRawAccess = DefGetBoolean("enable raw access", "vfs", store, FALSE);
  if (PropListHasKey(store, nullptr, "memory")) {
    s->memoryManagement = DefGetBoolean("enable management", "memory", store, FALSE);
    s->memoryMaxPerContainer = DefGetNumber("max per container usage", "memory", store, 0x8000);
    s->memoryRecycleInterval = DefGetNumber("recycle interval", "memory", store, -1);
  }
  settings_file::ReadText(store, "application", "publisher.name", s->publisherName, sizeof s->publisherName, "");
  settings_file::ReadText(store, "application", "publisher.alias", s->publisherAlias, sizeof s->publisherAlias, "");
  s->publisherId = DefGetNumber("publisher.id", "application", store, 0);
  settings_file::ReadText(store, "application", "publisher.description", s->publisherDescription,
           sizeof s->publisherDescription, "");
  if (LLList* macros = PropListGetSection(store, "application", "macros", nullptr, FALSE)) {
    // Items carry their full key, so the 19 characters of the prefix are cut off:
    // application.macros.home becomes the macro !%home%. A key no longer than the prefix has no
    // name and is skipped.
    const size_t prefix = std::strlen("application.macros.");
    for (LONG i = 0; i < LLListCount(macros); ++i) {
      LLITEM* item = LLListGetItemRecord(macros, i);
      const char* key = item ? static_cast<const char*>(item->data) : nullptr;
      if (!key || std::strlen(key) <= prefix) continue;
      const char* value = item->param ? static_cast<const char*>(item->param) : "";
      // The expansion works on a heap copy, since the item's text belongs to the list.
      // ExpandVariables returns the pointer to go on with, and that one is freed below.
      char* text = StrDupEx(value, 0);
      LONG length = static_cast<LONG>(std::strlen(text)), growth = 0;
      text = ExpandVariables(nullptr, text, &length, &growth, kExpandGrow);
      std::string name = std::string("!%") + (key + prefix) + "%";
      SetMacroVariable(name.c_str(), text);
      HeapFree(GetProcessHeap(), 0, text);
    }
    LLListDelete(macros);
  }
  SelectApplicationLanguage();
  ReadProtocolSettings(store);
  return 1;
}

void ReadPackageSettings(LLListHolder* store, QORPackageSettings* out) {
  if (!out) return;
  // Read without ReadText, so the password keeps the bytes it has in the store; the conversion to
  // ANSI could change them and with them the key made from it.
  DefGetString("password", "package", store, out->password, sizeof out->password, "");
  out->compress = DefGetBoolean("compress", "package", store, FALSE);
  out->encrypt = DefGetBoolean("encrypt", "package", store, FALSE);
  settings_file::ReadText(store, "package", "manifest", out->manifest, sizeof out->manifest, "");
}

void WipePackageSettings(QORPackageSettings* settings) {
  if (!settings) return;
  // Written through a volatile pointer, so the compiler may not drop the writes as dead stores
  // when the record is not read again.
  volatile char* p = reinterpret_cast<volatile char*>(settings);
  for (size_t i = 0; i < sizeof *settings; ++i) p[i] = 0;
}

BOOL IsLogFileSafeToTruncate(const char* path) {
  if (!path || !*path) return FALSE;
  DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return TRUE;  // nothing there yet
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FALSE;
  // Shares reading and writing, so a log that another process still has open for writing can be
  // inspected. When the file cannot be opened or read, the answer is FALSE and its content stays.
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE || !file) return FALSE;
  char head[128] = {};
  DWORD got = 0;
  // Reads at most 127 of the 128 bytes, which leaves room for the NUL written at head[got].
  BOOL ok = ReadFile(file, head, sizeof head - 1, &got, nullptr);
  CloseHandle(file);
  if (!ok) return FALSE;
  if (got == 0) return TRUE;
  head[got] = 0;
  const char* p = head;
  while (*p == ' ') ++p;
  return (std::strncmp(p, "[STARTED] ", 10) == 0 || std::strncmp(p, "[RESTARTED] ", 12) == 0) ? TRUE : FALSE;
}
