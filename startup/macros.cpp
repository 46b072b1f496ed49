// Macro table and application language.
#include "startup/macros.h"

#include "core/heap.h"
#include "core/list.h"
#include "core/text.h"
#include "core/vars.h"
#include "startup/settings.h"

#include <plat/heap.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <plat/crt.h>

namespace {
// Keeps named text macros in the shared variable list, and the application's language, id and
// version name in the globals below. SelectApplicationLanguageFrom takes a version text apart,
// hands the pieces to SetMacroVariable, then stores the language and, when the id changed, updates
// the registered script header. g_languageLock guards these globals, while the macro list has a
// lock of its own; the macros are written before g_languageLock is taken, so the two are not
// nested here.
std::mutex g_languageLock;
std::string g_language = "en-US";
DWORD g_languageId = kLanguageEnglishUS;
std::string g_versionName;
char* g_header = nullptr;
size_t g_headerCapacity = 0;
LanguageChangeHook g_languageHook = nullptr;

// Cuts the text to fit and ends it with a zero: "en-US" into 4 bytes gives "en-".
void CopyOut(const std::string& s, char* out, size_t size) {
  if (!out || !size) return;
  size_t n = s.size() < size - 1 ? s.size() : size - 1;
  std::memcpy(out, s.data(), n);
  out[n] = 0;
}

// Key text without a leading '!' (other writers of the list may keep one).
const char* BareKey(const char* key) { return key && *key == '!' ? key + 1 : key; }
}  // namespace

LONG SetMacroVariable(const char* name, const char* value) {
  if (!name || !*name) return 0;
  std::string n = name;
  size_t b = n.find_first_not_of(" \t");
  n = b == std::string::npos ? std::string() : n.substr(b, n.find_last_not_of(" \t") - b + 1);
  std::string stripped;
  for (char c : n)
    if (c != '%') stripped += c;
  bool removal = false, builtin = false;
  // The '-' is tested before the '!', so "-!%x%" removes "%x%", whereas "!-x" defines a built-in
  // macro with the key "%-x%".
  if (!stripped.empty() && stripped[0] == '-') {
    removal = true;
    stripped.erase(0, 1);
  }
  if (!stripped.empty() && stripped[0] == '!') {
    builtin = true;
    stripped.erase(0, 1);
  }
  // A name with nothing left would make "%%" a macro and change every doubled percent sign.
  if (stripped.empty()) return 0;
  const std::string key = "%" + stripped + "%";
  LLList* list = GlobalVariableList();
  LLListLock(list);
  // Drops old entries under either spelling of the key, for a redefinition as well as a removal.
  // The index stays after a removal because the next item moves into that place.
  for (LONG i = 0; i < LLListCount(list);) {
    LLITEM* item = LLListGetItemRecord(list, i);
    const char* k = item && (item->type & LLITEM_TEXT) ? static_cast<const char*>(item->data) : nullptr;
    if (k && std::strcmp(BareKey(k), key.c_str()) == 0) {
      LLListRemoveAt(list, i);
      continue;
    }
    ++i;
  }
  if (!removal) {
    LLListInsertString(list, key.c_str(), 0x7FFFFFFF, StrDupEx(value ? value : "", 0), nullptr,
                       LLITEM_PARAM_HEAP | (builtin ? kVariableSelected : 0));
  }
  LLListUnlock(list);
  return 1;
}

BOOL RewriteScriptHeaderLanguage(char* header, size_t capacity, DWORD id) {
  if (!header || !capacity) return FALSE;
  char* at = std::strstr(header, "@qorhslang=");
  if (!at) return FALSE;
  char* value = at + std::strlen("@qorhslang=");
  char* semicolon = std::strchr(value, ';');
  if (!semicolon) return FALSE;
  char number[16];
  int digits = std::snprintf(number, sizeof number, "%u", static_cast<unsigned>(id));
  size_t oldLength = static_cast<size_t>(semicolon - value);
  size_t total = std::strlen(header);
  // Going from "0" to 1046 takes out one character and adds four, so the text grows by three; the
  // test below also counts the ending zero.
  size_t newTotal = total - oldLength + static_cast<size_t>(digits);
  if (newTotal + 1 > capacity) return FALSE;
  // The tail moves first, with its ending zero, because a longer number would otherwise overwrite
  // the semicolon.
  std::memmove(value + digits, semicolon, std::strlen(semicolon) + 1);
  std::memcpy(value, number, static_cast<size_t>(digits));
  return TRUE;
}

void SetLanguageChangeHook(LanguageChangeHook hook) {
  std::lock_guard<std::mutex> g(g_languageLock);
  g_languageHook = hook;
}

// Stores the buffer without touching its text, which is rewritten at the next change of id. The
// buffer must stay valid as long as it is registered.
void SetCoreScriptHeader(char* header, size_t capacity) {
  std::lock_guard<std::mutex> g(g_languageLock);
  g_header = header;
  g_headerCapacity = capacity;
}

LONG SelectApplicationLanguageFrom(char* version, const char* name) {
  std::string language = "en-US", versionName;
  DWORD id = kLanguageEnglishUS;
  std::string text = version ? version : "";
  // "2.5.1 pt-BR Gold" leaves "2.5.1" in text and in the caller's buffer, selects pt-BR and gives
  // the version name "Gold"; an unknown language keeps en-US.
  size_t blank = text.find(' ');
  if (blank != std::string::npos) {
    std::string after = text.substr(blank + 1);
    text.resize(blank);
    if (version) version[blank] = 0;
    if (_strnicmp(after.c_str(), "en-us", 5) == 0) {
      language = "en-US";
    } else if (_strnicmp(after.c_str(), "pt-br", 5) == 0) {
      language = "pt-BR";
      id = kLanguagePortugueseBR;
    }
    size_t further = after.find(' ');
    if (further != std::string::npos) versionName = after.substr(further + 1);
  }
  std::string number = "0", release = "0";
  size_t dot = text.find('.');
  // A part counts when a dot follows it: "2.5.1" gives number 2 and release 5. Without that dot it
  // stays "0".
  if (dot != std::string::npos) {
    number = text.substr(0, dot);
    size_t second = text.find('.', dot + 1);
    if (second != std::string::npos) release = text.substr(dot + 1, second - dot - 1);
  }
  SetMacroVariable("!%applicationname%", name ? name : "");
  SetMacroVariable("!%applicationversion%", text.c_str());
  SetMacroVariable("!%applicationversionnumber%", number.c_str());
  SetMacroVariable("!%applicationversionrelease%", release.c_str());
  SetMacroVariable("!%applicationversionname%", versionName.c_str());
  SetMacroVariable("!%applicationlanguage%", language.c_str());
  LanguageChangeHook hook = nullptr;
  {
    std::lock_guard<std::mutex> g(g_languageLock);
    if (id != g_languageId) {
      if (g_header) RewriteScriptHeaderLanguage(g_header, g_headerCapacity, id);
      // Picked up under the lock but called after its release, so the hook can use the getters
      // here, which take the same non-recursive mutex.
      hook = g_languageHook;
    }
    g_language = language;
    g_languageId = id;
    g_versionName = versionName;
  }
  if (hook != nullptr) hook(id);
  return 1;
}

LONG SelectApplicationLanguage() {
  QORApplicationSettings* s = ApplicationSettings();
  return SelectApplicationLanguageFrom(s->version, s->name);
}

void GetApplicationLanguage(char* out, size_t size) {
  std::lock_guard<std::mutex> g(g_languageLock);
  CopyOut(g_language, out, size);
}

DWORD GetApplicationLanguageId() {
  std::lock_guard<std::mutex> g(g_languageLock);
  return g_languageId;
}

void GetApplicationVersionName(char* out, size_t size) {
  std::lock_guard<std::mutex> g(g_languageLock);
  CopyOut(g_versionName, out, size);
}

// Macros, hook and registered header stay as they are, and the hook is not called.
void ResetApplicationLanguage() {
  std::lock_guard<std::mutex> g(g_languageLock);
  g_language = "en-US";
  g_languageId = kLanguageEnglishUS;
  g_versionName.clear();
}
