// Dictionary text parser, definition stores and the parse caches.
#include "startup/textview.h"
#include "core/pathurl.h"
#include "startup/dict.h"

#include "core/file.h"
#include "package/vfsfile.h"
#include "core/heap.h"
#include "core/helpers.h"
#include "core/list.h"
#include "core/lock.h"
#include "core/log.h"
#include "core/proplist.h"
#include "core/text.h"
#include "core/textenc.h"
#include "core/vars.h"
#include "core/wndtimer.h"
#include "startup/defaccess.h"
#include "startup/deftokens.h"
#include "startup/protocol.h"

#include <plat/clock.h>
#include <plat/file.h>
#include <plat/heap.h>
#include <plat/path.h>
#include <plat/sync.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <plat/crt.h>
#include <vector>

namespace {

using qorhs::startup_text::HeapText;
using qorhs::startup_text::Cut;

// Growth limit of one "@@" expansion; past it the rest stays unexpanded.
constexpr size_t kMaxExpansion = 1u << 20;

// Serialises creating and dropping the shared store. Readers load g_shared without it, which is
// why that pointer is atomic.
std::mutex g_sharedLock;
std::atomic<LLListHolder*> g_shared{nullptr};
std::mutex g_cacheLock;  // creation of the caches and the sweep timer
// Maps a normalised path to its parsed store, with one reference held per entry. The list object
// is created once and afterwards only cleared, so its pointer stays usable after g_cacheLock is
// released.
LLList* g_cache = nullptr;
// Maps a normalised path to a heap FILETIME, or to null for a package entry, which has no time of
// its own here.
LLList* g_times = nullptr;
UINT_PTR g_sweepTimer = 0;
// Handles imports of ".hdc" files; while it is null such an import fails and ends the parse.
std::atomic<ClassDefinitionLoader> g_classLoader{nullptr};
// Files being parsed on this thread, outermost first (normalised keys).
thread_local std::vector<std::string> t_chain;
// Files read by the current top-level parse: each is imported once, so a
// fan-out of imports costs one read per file.
thread_local std::vector<std::string> t_imported;

bool IsSep(char c) { return c == '\\' || c == '/'; }

// Avoids a leading dot at the top level: an empty path with "x" gives "x", while "a.b" with "x"
// gives "a.b.x".
std::string MakeKey(const std::string& path, const std::string& name) {
  return path.empty() ? name : path + "." + name;
}

// A key or path naming a disabled component.
bool KeyDisabled(const std::string& key) { return (!key.empty() && key[0] == '-') || key.find(".-") != std::string::npos; }

// '.', '-' and '_' are not in the set, so they can be part of a reference name. The test for zero
// is needed because strchr would also match the terminator of the set.
bool IsDelimiter(const std::string& s, size_t i) {
  static const char kSet[] = " ,;:!?@()=+*#$%&\"'\r\n\t[]<>{}\\/|~^`";
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c && std::strchr(kSet, c)) return true;
  if (c == 0xB4 || c == 0xA8) return true;  // acute accent and diaeresis (ANSI)
  if (c == 0xC2 && i + 1 < s.size()) {      // the same in UTF-8
    unsigned char d = static_cast<unsigned char>(s[i + 1]);
    return d == 0xB4 || d == 0xA8;
  }
  return false;
}

// found separates a key with an empty value from an absent one; the returned text is "" in both
// cases.
const char* StoreValueText(LLListHolder* store, const std::string& key, bool* found) {
  LONG f = 0;
  void* v = PropListGetValue(store, nullptr, key.c_str(), nullptr, &f);
  *found = f != 0;
  return v ? static_cast<const char*>(v) : "";
}

// "@@name" references against the store. Returns 0, or 2 at a missing key
// (the rest stays as written). replaced tells whether anything changed.
LONG ExpandReferences(LLListHolder* store, const std::string& in, std::string* out, bool* replaced) {
  *replaced = false;
  out->clear();
  size_t pos = 0;
  for (;;) {
    size_t at = in.find("@@", pos);
    // The size is checked before each reference, so the result can pass the limit by the last
    // inserted value and the unexpanded rest.
    if (at == std::string::npos || out->size() > kMaxExpansion) {
      out->append(in, pos, std::string::npos);
      return 0;
    }
    out->append(in, pos, at - pos);
    size_t start = at + 2;
    size_t delim = start;
    while (delim < in.size() && !IsDelimiter(in, delim)) ++delim;
    size_t close = in.find("@@", start);
    size_t nameEnd, refEnd;
    // '@' is itself a delimiter, so this holds just when "@@" directly follows the name. "@@a@@b"
    // is therefore the value of a followed by the text "b", not two references. Without a closing
    // mark, "@@a.b. Next" reads the name "a.b" and keeps ". Next" as text.
    if (close != std::string::npos && close <= delim) {
      nameEnd = close;
      refEnd = close + 2;
    } else {
      nameEnd = delim;
      while (nameEnd > start && in[nameEnd - 1] == '.') --nameEnd;  // dots after a name stay text
      refEnd = nameEnd;
    }
    std::string name = in.substr(start, nameEnd - start);
    while (!name.empty() && name.back() == '.') name.pop_back();
    bool found = false;
    const char* value = name.empty() ? "" : StoreValueText(store, name, &found);
    // An empty name counts as missing as well. Values inserted before this point stay in out, so a
    // return of 2 can come with replaced set to true.
    if (!found) {
      out->append(in, at, std::string::npos);
      return 2;
    }
    out->append(value);
    *replaced = true;
    pos = refEnd;  // the scan goes on behind the inserted text
  }
}

std::string NameOf(const std::string& path) {
  size_t i = path.size();
  while (i > 0 && !IsSep(path[i - 1])) --i;
  return path.substr(i);
}

// Lookup callback for the string table, installed by SharedDefinitionStore. The value is copied
// while the list is locked, so the caller gets a text of its own that a later change to the store
// cannot touch. Null means the key is absent; a key without a value gives an empty text.
char* SharedTableLookup(const char* key) {
  LLListHolder* shared = g_shared.load();
  if (!shared || !key) return nullptr;
  CriticalSectionGuard guard(shared->list->lock);
  LONG found = 0;
  void* v = PropListGetValue(shared, nullptr, key, nullptr, &found);
  if (!found) return nullptr;
  return StrDupEx(v ? static_cast<const char*>(v) : "", 0);
}

// Gives back the reference that DefCacheInsert took for this entry.
void CacheItemDestroy(LLITEM* item, void*) {
  if (item && item->param) ReleaseDefinitionStore(static_cast<LLListHolder*>(item->param));
}

// Creates the cache on first use and registers it with SetTimedCacheList. It takes g_cacheLock,
// which is not recursive, so it must not be called with that mutex held.
LLList* CacheList() {
  std::lock_guard<std::mutex> g(g_cacheLock);
  if (!g_cache) {
    g_cache = static_cast<LLList*>(HeapAllocZero(sizeof(LLList)));
    LLListInit(g_cache);
    g_cache->mode |= LLLIST_KEYED;
    SetTimedCacheList(g_cache);
  }
  return g_cache;
}

LLList* TimesList() {
  std::lock_guard<std::mutex> g(g_cacheLock);
  if (!g_times) {
    g_times = static_cast<LLList*>(HeapAllocZero(sizeof(LLList)));
    LLListInit(g_times);
    g_times->mode |= LLLIST_KEYED;
  }
  return g_times;
}

// The length includes the terminator, matching how the entries are stored. The result is negative
// when the key is absent.
LONG FindKey(LLList* list, const char* key) {
  return LLListFindKey(list, key, static_cast<DWORD>(std::strlen(key) + 1), LLCMP_CASE, nullptr);
}

// State of one parse of one text. Run feeds tokens to Token, which keeps the section path in comps
// and writes values into target as they arrive. An imported dictionary gets a Parser of its own
// but the same target, so its values are visible to the lines after the import, while its section
// path starts empty.
struct Parser {
  LLListHolder* target;
  // Passed on to imports, but not to language files, which are parsed without the cache.
  BOOL useCache;
  DWORD flags;
  std::string path;
  // Base folder for resolving the paths of import and language lines.
  std::string folder;

  std::vector<std::string> comps;  // section path components
  int sharedLevel = -1;            // level of the open shared scope, -1 none
  DWORD lineNumber = 0;

  // Joins the first level components with dots. A level deeper than the open sections gives empty
  // parts: with only "a" open, level 3 gives "a..".
  std::string PathAt(size_t level) const {
    std::string p;
    for (size_t i = 0; i < level; ++i) {
      if (i) p += '.';
      if (i < comps.size()) p += comps[i];
    }
    return Cut(p, kDefMaxName);
  }

  // References are resolved against target at this moment, so a value can only refer to keys
  // stored before it. When a reference is missing, the text is still stored with the rest as
  // written.
  void Store(const std::string& key, const std::string& value, bool shared) {
    if (key.empty() || KeyDisabled(key)) return;
    std::string expanded;
    bool replaced = false;
    ExpandReferences(target, value, &expanded, &replaced);
    // Tested after the expansion, so a reference whose value is this word also becomes the file
    // name.
    if (expanded == "@meta.file.name")
      expanded = Cut(NameOf(path), MAX_PATH - 1);
    else if (expanded == "@meta.file.parent.name")
      expanded = Cut(NameOf(folder), MAX_PATH - 1);
    // The text as written is kept only when a reference was replaced; otherwise it is passed as
    // null.
    const char* original = replaced ? value.c_str() : nullptr;
    DefSetValue(target, key.c_str(), expanded.c_str(), original, kDefValueType);
    LLListHolder* sharedStore = shared ? SharedDefinitionStore() : nullptr;
    // A language file is parsed straight into the shared store, so this test keeps its shared
    // values from being written twice.
    if (sharedStore && sharedStore != target)
      DefSetValue(sharedStore, key.c_str(), expanded.c_str(), original, kDefValueType);
  }

  // Expands and resolves the path of an import or language line; false when
  // it is too long.
  bool ResolveDirectivePath(std::string_view arg, std::string* out) {
    if (arg.size() > kDefMaxPath) return false;
    std::string refs;
    bool replaced = false;
    ExpandReferences(target, std::string(arg), &refs, &replaced);  // a missing key is ignored
    if (refs.size() > kDefMaxPath) return false;
    // ExpandVariables and ResolveLoaderPath may exchange the block, so they get a heap copy, and
    // the pointer they leave behind is the one freed.
    char* text = HeapText(refs);
    LONG length = static_cast<LONG>(refs.size()), growth = 0;
    text = ExpandVariables(nullptr, text, &length, &growth, kExpandSelected | kExpandGrow);
    // Taken from the block itself, since the expansion may have changed its size.
    DWORD capacity = static_cast<DWORD>(HeapBlockSize(text));
    ResolveLoaderPath(&text, &capacity, folder.c_str());
    *out = text ? text : "";
    HeapFree(GetProcessHeap(), 0, text);
    return !out->empty() && out->size() <= kDefMaxPath;
  }

  // A false result ends the whole parse of the importing text, unlike a failed language file.
  bool Import(std::string_view arg) {
    std::string resolved;
    if (!ResolveDirectivePath(arg, &resolved)) {
      LogPrint("ParseSkiffDictionary: \"%s\" line %u - Import path is invalid [FAILED]", path.c_str(), lineNumber);
      return false;
    }
    // With this flag an import line makes the parse fail, whereas a language line is passed over.
    if (flags & kDefParseNoFiles) return false;
    if (resolved.size() >= 4 && _stricmp(resolved.c_str() + resolved.size() - 4, ".hdc") == 0) {
      ClassDefinitionLoader loader = g_classLoader.load();
      if (loader && loader(resolved.c_str(), target, useCache)) return true;
      LogPrint("ParseSkiffDictionary: \"%s\" - Import of class definitions \"%s\" [FAILED]", path.c_str(),
               resolved.c_str());
      return false;
    }
    // With a target the result is that same store without an added reference, so there is nothing
    // to release here.
    LLListHolder* r = ParseSkiffDictionary(nullptr, resolved.c_str(), nullptr, target, useCache);
    if (!r) {
      LogPrint("ParseSkiffDictionary: \"%s\" - Import of \"%s\" [FAILED]", path.c_str(), resolved.c_str());
      return false;
    }
    return true;
  }

  // Loads the file into the shared store instead of target. A failure is logged at most and the
  // parse goes on.
  void Language(std::string_view arg) {
    std::string resolved;
    if (!ResolveDirectivePath(arg, &resolved) || (flags & kDefParseNoFiles)) return;
    if (!ParseSkiffDictionary(nullptr, resolved.c_str(), nullptr, SharedDefinitionStore(), FALSE))
      LogPrint("ParseSkiffDictionary: \"%s\" - Language file \"%s\" [FAILED]", path.c_str(), resolved.c_str());
  }

  // Numbers the list items of a section through a counter kept in target under "[meta].<section>".
  // With "[meta].menu" at 2, the next item sets it to 3 and is stored as "menu.00000003". Because
  // the counter lives in the store, items from an imported file continue the same numbering.
  void Item(const DefToken& t) {
    const bool inShared = sharedLevel >= 0 && static_cast<int>(t.level) > sharedLevel;
    std::string section = PathAt(t.level);
    if (KeyDisabled(section)) return;
    std::string metaKey = MakeKey("[meta]", section);
    bool found = false;
    LONG counter = DefParseNumber(StoreValueText(target, metaKey, &found)) + 1;
    char number[16];
    std::snprintf(number, sizeof number, "%08d", static_cast<int>(counter));
    char count[16];
    // The counter is written without padding because DefParseNumber takes a leading "0" as octal:
    // "00000010" would read back as 8.
    std::snprintf(count, sizeof count, "%d", static_cast<int>(counter));
    DefSetValue(target, metaKey.c_str(), count, nullptr, kDefValueType);
    Store(MakeKey(section, number), Cut(t.value, kDefMaxValue), inShared);
  }

  // Also used for a finished block, whose token carries the level and name of its opening line.
  std::string ValueKey(const DefToken& t) const { return MakeKey(PathAt(t.level), Cut(t.name, kDefMaxName)); }
  // Shared are names written "%name%" and values deeper than the open shared section. With
  // sharedLevel 1, a value at level 2 is shared and one at level 1 is not.
  bool ValueShared(const DefToken& t) const {
    return t.percent || (sharedLevel >= 0 && static_cast<int>(t.level) > sharedLevel);
  }

  // A disabled section is entered like the others: its name keeps the '-', so the keys below it
  // are recognised by KeyDisabled and dropped. Skipping it here would attach its values to the
  // section before it.
  void Section(const DefToken& t) {
    // The old scope is closed before a new one is opened, so a "%name%" section at the same level
    // replaces it.
    if (sharedLevel >= 0 && static_cast<int>(t.level) <= sharedLevel) sharedLevel = -1;
    if (t.percent) sharedLevel = static_cast<int>(t.level);
    // Drops the deeper and equal levels, or fills skipped ones with empty names. With a, b, c
    // open, a section d at level 1 leaves a, d.
    comps.resize(t.level);
    comps.push_back(Cut(t.name, kDefMaxName));
    std::string sectionPath = PathAt(t.level + 1);
    if (!sectionPath.empty() && !KeyDisabled(sectionPath)) {
      bool found = false;
      StoreValueText(target, sectionPath, &found);
      // The section gets an empty entry only when it has none, so opening it again does not wipe a
      // value already stored under that path.
      if (!found) DefSetValue(target, sectionPath.c_str(), "", comps.back().c_str(), kDefValueType);
    }
  }

  // Applies one token; false stops the parse, and only a failed import returns it.
  bool Token(DefTokenizer& tokens, const DefToken& t) {
    lineNumber = t.lineNumber;
    switch (t.kind) {
      case DefTokenKind::Directive:
        // A directive below a disabled section is ignored too.
        if (t.disabled || KeyDisabled(PathAt(t.level))) return true;
        if (t.word == std::string_view("import")) return Import(t.arg);
        Language(t.arg);
        return true;
      case DefTokenKind::Item:
        Item(t);
        return true;
      case DefTokenKind::Value:
        // A disabled block is accepted as well, so that its lines are swallowed instead of being
        // read as sections and values; it is dropped when its Block token arrives.
        if (t.opensBlock)
          tokens.AcceptBlock(t);
        else if (!t.disabled)
          Store(ValueKey(t), Cut(t.value, kDefMaxValue), ValueShared(t));
        return true;
      case DefTokenKind::Block: {
        std::string key = ValueKey(t);
        // Unlike a plain value, the block's text is not cut to kDefMaxValue.
        if (!t.disabled && !KeyDisabled(key)) Store(key, t.block, ValueShared(t));
        return true;
      }
      case DefTokenKind::Section:
        Section(t);
        return true;
    }
    return true;
  }

  // Tokens take effect in the order of the lines, so after a failure the values stored so far
  // remain in target. Block size is left unlimited.
  bool Run(const char* text, size_t length) {
    DefTokenizer tokens(text, length, {"import", "language"}, kDefMaxName, static_cast<size_t>(-1));
    DefToken t;
    while (tokens.Next(&t))
      if (!Token(tokens, t)) return false;
    // The text ended before the block's "end" line; its collected text is not stored.
    if (tokens.InBlock()) {
      LogPrint("ParseSkiffDictionary: \"%s\" - Block \"%s\" is not closed [FAILED]", path.c_str(),
               tokens.BlockName().c_str());
      return false;
    }
    return true;
  }
};

}  // namespace

// The caller owns the one reference and gives it back with ReleaseDefinitionStore. The font
// presets are set first, so a text parsed into the store can refer to them.
LLListHolder* NewDefinitionStore() {
  auto* holder = static_cast<LLListHolder*>(HeapAllocZero(sizeof(LLListHolder)));
  LLListCreate(holder);
  holder->list->refCount = 1;
  holder->list->mode |= LLLIST_KEYED;
  DefSetValue(holder, "system.font.face", "Segoe UI", nullptr, kDefPresetType);
  DefSetValue(holder, "system.font.height", "12", nullptr, kDefPresetType);
  DefSetValue(holder, "system.font.weight", "400", nullptr, kDefPresetType);
  return holder;
}

// Interlocked, since a cached store can be handed to several threads.
void AddRefDefinitionStore(LLListHolder* store) {
  if (store && store->list) InterlockedIncrement(&store->list->refCount);
}

LONG ReleaseDefinitionStore(LLListHolder* store) { return LLListHolderRelease(store); }

// Stores copies of both texts. On success the list owns them; when it refuses the entry they are
// freed here. A null value is stored as an empty text, while a null or empty key is rejected.
BOOL DefSetValue(LLListHolder* store, const char* key, const char* value, const char* unexpanded, DWORD type) {
  if (!store || !store->list || !key || !*key) return FALSE;
  char* v = HeapText(value ? value : "");
  char* u = unexpanded ? HeapText(unexpanded) : nullptr;
  if (!LLListSetKey(store->list, key, static_cast<DWORD>(std::strlen(key) + 1), v, u, LLCMP_CASE,
                    type | LLITEM_TEXT)) {
    HeapFree(GetProcessHeap(), 0, v);
    if (u) HeapFree(GetProcessHeap(), 0, u);
    return FALSE;
  }
  return TRUE;
}

// Expands "@@" references in a heap text in place. The block may be moved, so the caller must go
// on with *text. *unexpanded becomes a heap copy of the old text when something was replaced, else
// null. A return of 2 does not mean the text is unchanged: references before the missing one may
// have been replaced.
LONG DefExpandVariables(LLListHolder* store, char** text, char** unexpanded, DWORD* capacity) {
  if (unexpanded) *unexpanded = nullptr;
  if (!text || !*text) return 0;
  std::string in(*text), out;
  bool replaced = false;
  LONG r = ExpandReferences(store, in, &out, &replaced);
  if (!replaced) return r;
  if (unexpanded) *unexpanded = HeapText(in);
  // A given non-zero capacity is trusted as the block size; with zero or null the heap is asked.
  SIZE_T have = capacity && *capacity ? *capacity : HeapBlockSize(*text);
  // The heap reports an unknown size as -1, and the block is then reallocated. The added 1 is for
  // the terminator: 10 characters need 11 bytes.
  if (have == static_cast<SIZE_T>(-1) || out.size() + 1 > have) {
    *text = static_cast<char*>(HeapReAllocZero(*text, out.size() + 1));
    if (capacity) *capacity = static_cast<DWORD>(out.size() + 1);
  }
  std::memcpy(*text, out.c_str(), out.size() + 1);
  return r;
}

// The first load avoids the lock once the store exists; the second, under the lock, keeps two
// threads from both creating it. The result carries no added reference, so callers must not
// release it.
LLListHolder* SharedDefinitionStore() {
  LLListHolder* s = g_shared.load();
  if (s) return s;
  std::lock_guard<std::mutex> g(g_sharedLock);
  s = g_shared.load();
  if (!s) {
    s = NewDefinitionStore();
    // Published before the callback is installed, so the callback finds the store from its first
    // call on.
    g_shared.store(s);
    SetStringTableLookup(SharedTableLookup);
  }
  return s;
}

// Drops the shared store, the sweep timer and the contents of both caches. The next use builds
// them again. The two locks are taken one after the other, never together.
void ResetDefinitionState() {
  {
    std::lock_guard<std::mutex> g(g_sharedLock);
    // The pointer is cleared and the callback removed before the release, so new lookups no longer
    // reach the store.
    LLListHolder* s = g_shared.exchange(nullptr);
    if (s) {
      SetStringTableLookup(nullptr);
      ReleaseDefinitionStore(s);
    }
  }
  std::lock_guard<std::mutex> g(g_cacheLock);
  if (g_sweepTimer) {
    KillWindowTimer(g_sweepTimer, nullptr);
    // Zero lets the next DefCacheInsert start the timer again.
    g_sweepTimer = 0;
  }
  if (g_cache) LLListClear(g_cache, TRUE);
  if (g_times) LLListClear(g_times, TRUE);
}

// Gives the form of a path used as key by the caches and the import checks, so that "a\..\b.txt"
// and "b.txt" meet in one entry. A "qor:" prefix is set aside and put back, since only the rest is
// a file path. The caller frees the result with HeapFree; null gives null.
char* NormalizeDefinitionPath(const char* path) {
  if (!path) return nullptr;
  std::string prefix;
  const char* rest = path;
  if (_strnicmp(rest, "qor:", 4) == 0) {
    prefix.assign(rest, 4);
    rest += 4;
  }
  std::string s = rest;
  char full[MAX_PATH + 1] = {};
  DWORD n = GetFullPathNameA(rest, sizeof full, full, nullptr);
  // On success the count leaves out the terminator; a larger value is the size needed. In that
  // case, as after a failure, the path stays as given.
  if (n > 0 && n < sizeof full) s = full;
  char canonical[MAX_PATH + 1] = {};
  // PathCanonicalizeA works with buffers of MAX_PATH characters, so longer paths skip this step.
  if (s.size() < MAX_PATH && PathCanonicalizeA(canonical, s.c_str())) s = canonical;
  return HeapText(prefix + s);
}

// Finds the entry and renews its tick. No reference is added and the lock is released on return,
// so a caller that uses the item must hold the list's lock around the call, as
// ParseSkiffDictionary does.
LLITEM* DefCacheLookup(const char* path) {
  if (!path || !*path) return nullptr;
  LLList* cache = CacheList();
  char* key = NormalizeDefinitionPath(path);
  CriticalSectionGuard guard(cache->lock);
  LONG at = FindKey(cache, key);
  HeapFree(GetProcessHeap(), 0, key);
  if (at < 0) return nullptr;
  LLITEM* item = LLListGetItemRecord(cache, at);
  if (item) item->tick = GetTickCount();
  return item;
}

BOOL DefCacheInsert(const char* path, LLListHolder* store, void* parameter, LONG idleTime) {
  (void)parameter;  // the parser passes 0; kept as 0
  if (!path || !*path || !store) return FALSE;
  LLList* cache = CacheList();
  char* key = NormalizeDefinitionPath(path);
  // Taken before the entry becomes visible, so the cache never holds a store it has no reference
  // to. It is given back below if the insertion fails.
  AddRefDefinitionStore(store);
  LLITEM* item;
  {
    CriticalSectionGuard guard(cache->lock);
    item = LLListSetKey(cache, key, static_cast<DWORD>(std::strlen(key) + 1), store, nullptr, LLCMP_CASE,
                        LLITEM_TEXT);
    if (item) {
      item->destroy = CacheItemDestroy;
      item->lifetime = idleTime;
    }
  }
  HeapFree(GetProcessHeap(), 0, key);
  if (!item) {
    ReleaseDefinitionStore(store);
    return FALSE;
  }
  // Taken only after the list's lock has been released by the inner scope.
  std::lock_guard<std::mutex> g(g_cacheLock);
  // One timer serves all entries: the first insertion starts it, with a period of 30 seconds.
  if (!g_sweepTimer) g_sweepTimer = SetWindowTimer(nullptr, 0, 30000, TimedCacheSweep, nullptr);
  return TRUE;
}

LONG DefCacheCount() { return LLListCount(CacheList()); }

// Records the present write time of a file for IsFileTimeUnchanged. A package entry is recorded
// with a null time; a file whose attributes cannot be read is not recorded by this call.
BOOL RememberFileTime(const char* path) {
  if (!path || !*path) return FALSE;
  LLList* times = TimesList();
  FILETIME* stamp = nullptr;
  if (!QORHSVFSEntryExists(path)) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExA(SkipQORScheme(path), GetFileExInfoStandard, &data)) return FALSE;
    stamp = static_cast<FILETIME*>(HeapAllocZero(sizeof(FILETIME)));
    *stamp = data.ftLastWriteTime;
  }
  char* key = NormalizeDefinitionPath(path);
  CriticalSectionGuard guard(times->lock);
  LLITEM* item = LLListSetKey(times, key, static_cast<DWORD>(std::strlen(key) + 1), stamp, nullptr, LLCMP_CASE,
                              LLITEM_TEXT | LLITEM_PARAM_HEAP);
  HeapFree(GetProcessHeap(), 0, key);
  // The list owns the stamp once the entry is stored, so it is freed here only on failure.
  if (!item && stamp) HeapFree(GetProcessHeap(), 0, stamp);
  return item ? TRUE : FALSE;
}

// True only for a path remembered before: a package entry then counts as unchanged, a file must
// have exactly the stored write time. A file that can no longer be read gives FALSE.
BOOL IsFileTimeUnchanged(const char* path) {
  if (!path || !*path) return FALSE;
  LLList* times = TimesList();
  char* key = NormalizeDefinitionPath(path);
  FILETIME stored{};
  bool found = false, hasTime = false;
  {
    CriticalSectionGuard guard(times->lock);
    LONG at = FindKey(times, key);
    if (at >= 0) {
      found = true;
      auto* t = static_cast<FILETIME*>(LLListGetParam(times, at));
      if (t) {
        // Copied under the lock, because the record may be replaced once it is released; the file
        // is then queried without holding the lock.
        stored = *t;
        hasTime = true;
      }
    }
  }
  HeapFree(GetProcessHeap(), 0, key);
  if (!found) return FALSE;
  if (QORHSVFSEntryExists(path)) return TRUE;
  if (!hasTime) return FALSE;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExA(SkipQORScheme(path), GetFileExInfoStandard, &data)) return FALSE;
  return CompareFileTime(&data.ftLastWriteTime, &stored) == 0 ? TRUE : FALSE;
}

void SetClassDefinitionLoader(ClassDefinitionLoader loader) { g_classLoader.store(loader); }

// Parses a text already in memory into target, which the caller keeps owning. No character
// conversion or string table expansion happens here; ParseSkiffDictionary does both beforehand.
// FALSE can leave target partly filled.
BOOL DefParseText(const char* text, size_t length, const char* path, LLListHolder* target, BOOL useCache,
                  DWORD flags) {
  if (!target || !text) return FALSE;
  Parser p;
  p.target = target;
  p.useCache = useCache;
  p.flags = flags;
  p.path = path ? path : "";
  p.folder = PathFolderOf(p.path);
  return p.Run(text, length) ? TRUE : FALSE;
}

// Without a target the caller receives a reference of its own, whether the store is new or cached.
// With a target the values are merged into it and the same pointer comes back without an added
// reference. Null means failure.
LLListHolder* ParseSkiffDictionary(void* owner, const char* path, void* reserved, LLListHolder* target,
                                   BOOL useCache) {
  (void)owner;
  (void)reserved;
  if (!path || !*path) return nullptr;
  char* normalized = NormalizeDefinitionPath(path);
  std::string key = normalized;
  HeapFree(GetProcessHeap(), 0, normalized);
  // A cached store cannot serve an import, whose values have to be written into the given target.
  if (useCache && !target) {
    LLList* cache = CacheList();
    // Held until the reference is added, so the entry cannot be removed in between. DefCacheLookup
    // enters the same critical section again, which one thread may do.
    CriticalSectionGuard guard(cache->lock);
    LLITEM* item = DefCacheLookup(key.c_str());
    if (item && item->param) {
      auto* store = static_cast<LLListHolder*>(item->param);
      AddRefDefinitionStore(store);
      return store;
    }
  }
  // Must come before the check of t_imported, which also contains the files still being parsed;
  // otherwise a cycle would pass as a harmless repeat. If a imports b and b imports a, the second
  // a fails, and with it b and the outer a.
  if (std::find(t_chain.begin(), t_chain.end(), key) != t_chain.end()) {
    LogPrint("ParseSkiffDictionary: \"%s\" - Import cycle [FAILED]", path);
    return nullptr;
  }
  // An empty chain marks a top-level parse, which starts with a fresh list.
  if (t_chain.empty()) t_imported.clear();
  // If a imports b and c, and both import d, the second d returns here as a success without being
  // read.
  if (target && !t_chain.empty() && std::find(t_imported.begin(), t_imported.end(), key) != t_imported.end()) {
    LogPrint("ParseSkiffDictionary: \"%s\" - Already imported, skipped", path);
    return target;
  }
  if (t_chain.size() >= static_cast<size_t>(kDefMaxImportDepth)) {
    LogPrint("ParseSkiffDictionary: \"%s\" - Imports nested too deeply [FAILED]", path);
    return nullptr;
  }
  BYTE* data = nullptr;
  DWORD size = 0;
  if (!ReadFileToHeap(path, &data, &size) || !data) {
    LogPrint("ParseSkiffDictionary: \"%s\" - Cannot read the file [FAILED]", path);
    return nullptr;
  }
  // Unmarked text that is valid UTF-8 (files written on Linux) stays as it
  // is; other texts are converted by their mark or as ANSI.
  FileTextToUtf8(&data, &size);
  // Called for its side effect: it installs the string table lookup before the tokens are
  // expanded.
  SharedDefinitionStore();
  char* text = reinterpret_cast<char*>(data);
  LONG length = static_cast<LONG>(std::strlen(text));
  ExpandStringTableTokens(&text, &length, FALSE);
  LLListHolder* store = target ? target : NewDefinitionStore();
  // Entered before the parse so that nested imports see this file; it stays listed even if the
  // parse fails.
  t_imported.push_back(key);
  t_chain.push_back(key);
  BOOL ok = DefParseText(text, std::strlen(text), path, store, useCache, 0);
  t_chain.pop_back();
  // Freed through text, since the expansion may have replaced the block that data pointed to.
  HeapFree(GetProcessHeap(), 0, text);
  if (!ok) {
    // Only a store created here is released; a target belongs to the caller and keeps what was
    // stored before the failure.
    if (!target) ReleaseDefinitionStore(store);
    return nullptr;
  }
  // Only a complete parse is cached. The cache adds its own reference, and the store is returned
  // even if the insertion fails.
  if (useCache && !target) DefCacheInsert(key.c_str(), store, nullptr, -1);
  return store;
}
