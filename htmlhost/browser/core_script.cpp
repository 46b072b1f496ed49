// The Core script (see core_script.h).
#include "htmlhost/browser/core_script.h"

#include "core/crypto_key.h"
#include "core/heap.h"
#include "core/log.h"
#include "core/pathurl.h"
#include "package/packagekey.h"
#include "package/vfsfile.h"
#include "package/vfstable.h"
#include "script/injection.h"
#include "startup/defaccess.h"
#include "startup/globals.h"
#include "startup/macros.h"
#include "startup/preproc.h"
#include "startup/settings.h"

#include <plat/heap.h>
#include <plat/resource.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

namespace {

// Every function that reads or changes g_core takes this lock, and it is not recursive: code
// called while it is held must not come back into one of them.
std::mutex g_coreLock;
std::string g_core;  // guarded by g_coreLock

// A configured path that is no local path, web address, application path or
// virtual file is completed: a single leading backslash takes the
// application's folder, anything else the loader page's folder; with
// virtual files, the root of the virtual file system instead.
std::string CompletePath(const std::string& path) {
  if (IsLocalPathA(path.c_str()) || IsWebURLA(path.c_str()) || QORStripAppPathPrefix(path.c_str()) != nullptr ||
      QORHSVFSEntryExists(path.c_str())) {
    return path;
  }
  // So "\js\core.js" is taken from the executable's folder and "core.js" from the loader's. With
  // virtual files both forms hang off the same root, and "core.js" and "\core.js" name one file.
  const bool rooted = path.size() >= 1 && path[0] == '\\' && (path.size() < 2 || path[1] != '\\');
  const std::string tail = rooted ? path : "\\" + path;
  if (QORVirtualFiles()->Count() > 0) return QORGetVFSBasePath() + tail;
  return std::string(rooted ? QORHSProcess()->executableFolder : QORHSProcess()->loaderFolder) + tail;
}

// The executable's enciphered resource, deciphered with the package key
// (the configured key, else the built-in one), as a heap text; null when
// there is none or it cannot be deciphered. An empty resource gives "".
char* ReadCoreResource(DWORD* length) {
  HRSRC resource = FindResourceA(nullptr, "IDR_QORHSJSCORE", "QORHSJSCORE");
  if (resource == nullptr) return nullptr;
  HGLOBAL handle = LoadResource(nullptr, resource);
  const void* data = handle != nullptr ? LockResource(handle) : nullptr;
  const DWORD size = SizeofResource(nullptr, resource);
  if (data == nullptr && size != 0) return nullptr;
  // The extra zero byte ends the text whatever the resource holds, which the strlen below relies
  // on. The caller frees the buffer from the process heap.
  char* text = static_cast<char*>(HeapAllocZero(size + 1));
  if (size != 0) std::memcpy(text, data, size);
  if (size != 0) {
    char key[kKeyTextSize] = {};
    GetDefaultPackageKey(key, FALSE);
    const BOOL ok = BlowfishDecryptWithKey(static_cast<DWORD>(std::strlen(key)), size, key, text, text, 1);
    // The key is wiped before the result is looked at, so the failure path leaves no copy in this
    // buffer either.
    WipeKeyText(key, sizeof key);
    if (!ok) {
      HeapFree(GetProcessHeap(), 0, text);
      return nullptr;
    }
  }
  *length = static_cast<DWORD>(std::strlen(text));
  return text;
}

// "@cc_on" has to lead, since it switches on the conditional compilation that the "@set"
// statements need. Directives from the definition store follow on the same line and variables on
// the next; without a store only the fixed part is written.
std::string Header(DWORD language) {
  char header[512];
  std::snprintf(header, sizeof header,
                "@cc_on;@set @qorhstype=%d;@set @qorhslang=%d;@set @qorhswin32pe=0;@set @qorhswin32activex=1;"
                "@set @qorhswin32npapi=2;@set @qorhsmode=%d;@set @qorhsrelease=0;@set @qorhsdebug=1;"
                "@set @qorhssigned=%s;",
                0, static_cast<int>(language), 0, "false");
  LogPrint("[QORHS MODE] \"%s\"", header);
  std::string out = header;
  LLListHolder* store = ProcessDefinitionStore();
  std::string cc;
  if (store != nullptr && QORCompileCCDirectives(store, &cc) && !cc.empty()) out += cc + ";";
  out += "\r\n";
  std::string vars;
  if (store != nullptr && QORCompileVarDirectives(store, &vars) && !vars.empty()) out += vars + "\r\n";
  return out;
}

}  // namespace

BOOL LoadCoreScript() {
  // Held for the whole load, so a second thread waits and then finds the finished text instead of
  // preparing it again.
  std::lock_guard<std::mutex> g(g_coreLock);
  if (!g_core.empty()) return TRUE;
  char configured[kQORPathSize] = "";
  if (LLListHolder* store = ProcessDefinitionStore())
    DefGetString("core script", "qorhs", store, configured, sizeof configured, "");
  char* text = nullptr;
  DWORD length = 0;
  if (configured[0] != '\0') {
    const std::string path = CompletePath(configured);
    // A configured file that fails ends the load; the resource is not tried in its place.
    if (!ExpandLoaderDirectives(path.c_str(), &text, &length, kPreprocKeepUtf8)) return FALSE;
  } else {
    text = ReadCoreResource(&length);
    if (text == nullptr) return FALSE;
    // The text goes in and comes back through the same pointer, so the buffer it holds afterwards
    // is the one to free.
    if (!ExpandLoaderDirectives("Core.js", &text, &length, kPreprocGivenText | kPreprocKeepUtf8)) {
      HeapFree(GetProcessHeap(), 0, text);
      return FALSE;
    }
  }
  // An empty script counts as success but leaves the cache empty, so CoreScriptText gives "" and
  // the next load does the work again.
  if (text == nullptr || length == 0) {
    if (text != nullptr) HeapFree(GetProcessHeap(), 0, text);
    return TRUE;
  }
  g_core = Header(GetApplicationLanguageId()) + std::string(text, length);
  HeapFree(GetProcessHeap(), 0, text);
  return TRUE;
}

std::string CoreScriptText() {
  std::lock_guard<std::mutex> g(g_coreLock);
  return g_core;
}

void CoreScriptLanguageChanged(DWORD id) {
  std::lock_guard<std::mutex> g(g_coreLock);
  constexpr std::string_view kKey = "@qorhslang=";
  // The header stands in front of the script, so the first match is the header's own. Changing
  // 1033 to 1031 replaces just the digits between '=' and the next ';', so Header must keep that
  // spelling.
  const size_t at = g_core.find(kKey);
  if (at == std::string::npos) return;
  const size_t value = at + kKey.size();
  const size_t end = g_core.find(';', value);
  if (end == std::string::npos) return;
  g_core.replace(value, end - value, std::to_string(id));
}

void FreeCoreScript() {
  std::lock_guard<std::mutex> g(g_coreLock);
  g_core.clear();
  // Clearing alone may keep the memory reserved. Copies handed out earlier are unaffected, and a
  // later LoadCoreScript prepares the text afresh.
  g_core.shrink_to_fit();
}
