// Skiff class definitions: the ".hdc" parser, the class and extension tables,
// inheritance and reference resolution.
#include "startup/textview.h"
#include "core/pathurl.h"
#include "startup/skiff.h"

#include "core/file.h"
#include "package/vfsfile.h"
#include "core/heap.h"
#include "core/list.h"
#include "core/lock.h"
#include "core/log.h"
#include "core/proplist.h"
#include "core/text.h"
#include "core/textenc.h"
#include "core/vars.h"
#include "startup/deftokens.h"
#include "startup/dict.h"
#include "startup/protocol.h"

#include <plat/heap.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <plat/crt.h>
#include <vector>

namespace {

using qorhs::startup_text::HeapText;
using qorhs::startup_text::IsBlank;
using qorhs::startup_text::Trim;
using qorhs::startup_text::Cut;

// Limits in bytes. Longer keys and names are cut to kMaxName, and single-line values, list items
// and resolved references to kMaxValue.
constexpr size_t kMaxName = 1024;
constexpr size_t kMaxValue = 16384;
// Import nesting allowed on one thread. The 65th nested file fails to load, which bounds the
// recursion of ParseSkiffClasses.
constexpr int kMaxImportDepth = 64;

// Guards only the creation of the two tables. Their contents are guarded by the lock inside each
// list. Once created, a table is cleared but not replaced, so a pointer to it may be kept.
std::mutex g_tableLock;
LLList* g_classes = nullptr;
LLList* g_extensions = nullptr;
// Optional callback that runs for a class after its references are resolved. Null means the step
// is skipped; a zero result from it fails the whole file.
std::atomic<SkinLoadClassProc> g_skinLoad{nullptr};
// Serialises whole loads (imports load recursively on the same thread).
std::recursive_mutex g_loadLock;
// Files being loaded on this thread (normalised), outermost first.
thread_local std::vector<std::string> t_loading;


// The size test comes first because a view need not be terminated, and the comparison must not
// read past its end.
bool StartsNoCase(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && _strnicmp(s.data(), p.data(), p.size()) == 0;
}

// The class table owns a heap-allocated handle per key, so removing a key deletes that handle and
// not the one held by other keys or callers.
void ClassItemDestroy(LLITEM* item, void*) { delete static_cast<SkinClassHandle*>(item->param); }
// Gives back the reference that Extend took on behalf of the extension table.
void ExtensionItemDestroy(LLITEM* item, void*) {
  if (item->param) ReleaseDefinitionStore(static_cast<LLListHolder*>(item->param));
}

LLList* NewKeyedList() {
  auto* list = static_cast<LLList*>(HeapAllocZero(sizeof(LLList)));
  LLListInit(list);
  list->mode |= LLLIST_KEYED;
  return list;
}

// The key length counts the terminating zero, as it does wherever keys are inserted. Both sides
// must agree or nothing would be found. Returns -1 for an empty or unknown key; callers hold the
// list's lock while they use the index.
LONG FindKey(LLList* list, const std::string& key) {
  if (key.empty()) return -1;
  return LLListFindKey(list, key.data(), static_cast<DWORD>(key.size() + 1), LLCMP_CASE, nullptr);
}

// Stores a separate handle copy under the key. The table owns the copy once the insert succeeds;
// on failure it is deleted here.
bool EnterClass(const std::string& key, const SkinClassHandle& handle) {
  LLList* table = SkinClassTable();
  auto* copy = new SkinClassHandle(handle);
  CriticalSectionGuard guard(table->lock);
  LLITEM* item = LLListSetKey(table, key.data(), static_cast<DWORD>(key.size() + 1), copy, nullptr, LLCMP_CASE,
                              LLITEM_TEXT);
  if (!item) {
    delete copy;
    return false;
  }
  // Set after the insert, since the item does not exist before it. Without this the handle copy
  // would leak when the key is removed.
  item->destroy = ClassItemDestroy;
  return true;
}

// Undoes EnterClass for one key. An unknown key is ignored, so a rollback may name keys that are
// already gone.
void RemoveClassKey(const std::string& key) {
  LLList* table = SkinClassTable();
  CriticalSectionGuard guard(table->lock);
  LONG at = FindKey(table, key);
  if (at >= 0) LLListRemoveAt(table, at);
}

// Looked up by file-qualified key, then by bare name.
bool LookUpClass(const std::string& prefix, const std::string& name, SkinClassHandle* out) {
  if (FindClassHandle(out, SkinClassTable(), (prefix + name).c_str())) return true;
  return FindClassHandle(out, SkinClassTable(), name.c_str()) != 0;
}

// Returns an owned string and frees the heap text, so callers have no cleanup. A path that cannot
// be normalised gives an empty string.
std::string Normalize(const std::string& path) {
  char* n = NormalizeDefinitionPath(path.c_str());
  std::string s = n ? n : "";
  if (n) HeapFree(GetProcessHeap(), 0, n);
  return s;
}

// Macros (all, or built-ins only) and loader path rules applied to a path.
std::string ExpandPath(const std::string& in, DWORD expandFlags, const std::string& folder, size_t limit) {
  if (in.size() > limit) return std::string();
  char* text = HeapText(in);
  LONG length = static_cast<LONG>(in.size()), growth = 0;
  text = ExpandVariables(nullptr, text, &length, &growth, expandFlags | kExpandGrow);
  // Taken again from the block after expansion, because growing may have changed its size.
  DWORD capacity = static_cast<DWORD>(HeapBlockSize(text));
  ResolveLoaderPath(&text, &capacity, folder.empty() ? nullptr : folder.c_str());
  std::string out = text ? text : "";
  if (text) HeapFree(GetProcessHeap(), 0, text);
  if (out.size() > limit) return std::string();
  return out;
}

// Copies value and note to the heap and hands them to the list, which frees them with the item
// because of the two heap flags. A null value is stored as an empty text, so the item still counts
// as present when stores are copied or merged. If the insert fails, both copies are freed here.
LLITEM* SetItem(LLListHolder* store, const std::string& key, const char* value, const char* note, BOOL shared) {
  if (!store || !store->list || key.empty()) return nullptr;
  char* v = HeapText(value ? value : "");
  char* n = note ? HeapText(note) : nullptr;
  LLITEM* item = LLListSetKey(store->list, key.data(), static_cast<DWORD>(key.size() + 1), v, n, LLCMP_CASE,
                              LLITEM_TEXT | LLITEM_PARAM_HEAP | LLITEM_VALUE_HEAP);
  if (!item) {
    HeapFree(GetProcessHeap(), 0, v);
    if (n) HeapFree(GetProcessHeap(), 0, n);
    return nullptr;
  }
  // The shared mark travels with the item: CopyStoreItems and MergeStoreItems pass it on to the
  // target.
  item->userWord1 = shared ? 1 : 0;
  return item;
}

// A class defined by the file being parsed. The keys are kept so that ParseSkiffClasses can take
// them out of the table again if anything later in the file fails.
struct NewClass {
  SkinClassHandle handle;
  std::vector<std::string> keys;  // keys entered into the class table
};

// Turns the tokens of one file into stores. A define or extend directive opens a store; the
// sections, values and items after it go into that store until Close. Inheritance and references
// are left to ParseSkiffClasses, which works on the collected classes after the whole file has
// been read.
struct ClassParser {
  void* owner = nullptr;
  std::string path;    // normalised path of this file ("" for a text)
  std::string folder;
  std::vector<NewClass>* classes = nullptr;

  // Holds its own reference, released by Close. Null means that values and sections are being
  // ignored.
  LLListHolder* open = nullptr;  // store of the open class or extension
  // Nesting level of the directive that opened the store; the depth of its contents is measured
  // from here.
  size_t openLevel = 0;
  // Names of the enclosing sections, outermost first.
  std::vector<std::string> comps;
  // Depth of the enclosing section marked as shared, or -1. Everything deeper than this is shared
  // too.
  int sharedLevel = -1;
  DWORD lineNumber = 0;
  std::string lineText;
  // Last item number used per section path. Close does not reset it, so an extend of the same
  // section later in the file goes on counting and does not reuse numbers.
  std::map<std::string, int> counters;

  // Builds the key of the section at a depth. With the sections "font" and "title" open, level 0
  // gives "#class", level 1 "#class.font" and level 2 "#class.font.title".
  std::string PathAt(size_t level) const {
    std::string p = "#class";
    for (size_t i = 0; i < level; ++i) {
      p += '.';
      if (i < comps.size()) p += comps[i];
    }
    return Cut(p, kMaxName);
  }

  // A name starting with a dash switches off its entry. Because the whole key is searched,
  // everything below a section named "-font" is switched off as well.
  static bool Disabled(const std::string& key) { return key.find(".-") != std::string::npos; }

  // References start with '@' and are resolved only after parsing, when the position is no longer
  // known. The source line is therefore kept as the item's note, and ResolveClassReferences prints
  // it when the reference fails.
  void Store(const std::string& key, const std::string& value, bool shared) {
    if (!open || key.empty() || Disabled(key)) return;
    std::string note;
    if (!value.empty() && value[0] == '@') {
      char buffer[kMaxName + 64];
      std::snprintf(buffer, sizeof buffer, "Line: %d - \"%s\"", static_cast<int>(lineNumber),
                    Cut(lineText, kMaxName).c_str());
      note = buffer;
    }
    StoreClassValue(key.c_str(), open, value.c_str(), note.empty() ? nullptr : note.c_str(), shared);
  }

  // Sections are stored as keys with an empty value and their name as the note. An existing entry
  // is left alone, so reopening a section changes nothing. A shared section is entered into the
  // shared store as well, under the same rule.
  void StoreSection(const std::string& key, const std::string& name, bool shared) {
    if (!open || key.empty()) return;
    LONG found = 0;
    PropListGetValue(open, nullptr, key.c_str(), nullptr, &found);
    if (!found) SetItem(open, key, "", name.c_str(), shared);
    if (shared) {
      LLListHolder* sharedStore = SharedDefinitionStore();
      LONG f = 0;
      PropListGetValue(sharedStore, nullptr, key.c_str(), nullptr, &f);
      if (!f) DefSetValue(sharedStore, key.c_str(), "", name.c_str(), kDefValueType);
    }
  }

  // Drops the parser's reference and the section state. The class record or the extension table
  // keeps the store alive with its own reference.
  void Close() {
    if (open) ReleaseDefinitionStore(open);
    open = nullptr;
    comps.clear();
    sharedLevel = -1;
  }

  // Loads the imported file completely, including its own imports, before the next line here is
  // read, so its classes can serve as base or parent below. A failed import fails this file too,
  // unless the argument ends in " nofail".
  bool Import(std::string_view arg) {
    std::string target(Trim(arg));
    bool nofail = false;
    // The suffix is 7 characters including its blank. "a.hdc nofail" has 12, so the first 5,
    // "a.hdc", remain as the target.
    if (target.size() >= 7 && _stricmp(target.c_str() + target.size() - 7, " nofail") == 0) {
      nofail = true;
      target = std::string(Trim(std::string_view(target).substr(0, target.size() - 7)));
    }
    std::string resolved = ExpandPath(target, kExpandSelected, folder, kDefMaxPath);
    if (resolved.empty() || !ParseSkiffClasses(owner, resolved.c_str(), 0, nullptr)) {
      if (nofail) {
        LogPrint("ParseSkiffClasses: \"%s\" - Import of \"%s\" skipped (nofail)", path.c_str(), target.c_str());
        return true;
      }
      LogPrint("ParseSkiffClasses: \"%s\" - Import of \"%s\" [FAILED]", path.c_str(), target.c_str());
      return false;
    }
    return true;
  }

  // Collects additions for a class in a store of their own, keyed by bare name or by file and
  // name. They reach the class when the file defining it is merged, so the extension must have
  // been read by then.
  void Extend(std::string_view arg) {
    Close();
    std::string target = Cut(Trim(arg), kMaxName);
    if (target.empty()) return;
    if (target.find_first_of("\\/:") != std::string::npos || StartsNoCase(target, "qor:")) {
      // A file-qualified key: the path part is expanded, resolved and normalised.
      size_t hash = target.find('#');
      size_t sep = target.find_last_of("\\/");
      // A '#' may also occur in a folder name. In "c:\a#b\x.hdc#button" the first one is at 4 and
      // the last separator at 6, so the search restarts there and finds "#button".
      if (hash != std::string::npos && sep != std::string::npos && hash < sep)
        hash = target.find('#', sep);
      std::string pathPart = hash == std::string::npos ? target : target.substr(0, hash);
      std::string namePart = hash == std::string::npos ? std::string() : target.substr(hash);
      std::string resolved = ExpandPath(pathPart, 0, folder, MAX_PATH);
      if (resolved.empty()) return;
      // The key must match the one built in ParseSkiffClasses, which is the normalised path
      // followed directly by the class name.
      target = Normalize(resolved) + namePart;
    }
    LLListHolder* store = NewClassStore();
    LLList* ext = SkinExtensionTable();
    {
      CriticalSectionGuard guard(ext->lock);
      // The new store starts with one reference, which the parser keeps in open. This second one
      // belongs to the table and is given back below if the insert fails.
      AddRefDefinitionStore(store);
      LLITEM* item = LLListSetKey(ext, target.data(), static_cast<DWORD>(target.size() + 1), store, nullptr,
                                  LLCMP_CASE, LLITEM_TEXT);
      if (item)
        item->destroy = ExtensionItemDestroy;
      else
        ReleaseDefinitionStore(store);
    }
    open = store;
  }

  // Registers the class through CompileSkiffClass and gives it an empty store. When that is
  // refused, open stays null, so the body of the rejected class is skipped while the rest of the
  // file is still read.
  void Define(std::string_view arg) {
    Close();
    char name[kMaxName + 1] = {};
    SkinClassHandle handle;
    std::string line(arg);
    CompileSkiffClass(name, sizeof name, line.c_str(), &handle, owner, path.c_str());
    if (!handle.HasObject()) return;
    QORBASESKIN* record = handle.get();
    record->store = NewClassStore();
    record->storeOwned = 1;
    // The root key is present even in a class without any values.
    SetItem(record->store, "#class", "", "#class", FALSE);
    NewClass nc;
    nc.handle = handle;
    // These are the same keys under which CompileSkiffClass has entered the class; the two places
    // must stay in step or a rollback would leave entries behind.
    nc.keys.push_back(path + record->className);
    if (record->isPublic) nc.keys.push_back(record->className);
    classes->push_back(nc);
    // One reference belongs to the record, this one to the parser until Close.
    AddRefDefinitionStore(record->store);
    open = record->store;
  }

  std::string ValueKey(const DefToken& t, size_t rel) const {
    return Cut(PathAt(rel) + "." + std::string(t.name), kMaxName);
  }

  // Makes the section at this depth the current one. Deeper names are discarded first, so a
  // section always continues the path of its real ancestors.
  void Section(const DefToken& t, size_t rel, bool inShared) {
    // A section at the same depth as the shared one, or above it, ends the shared range. With a
    // shared section at depth 0, its values at depth 1 are shared, and the next section at depth 0
    // switches this off again.
    if (sharedLevel >= 0 && static_cast<int>(rel) <= sharedLevel) sharedLevel = -1;
    if (t.percent) sharedLevel = static_cast<int>(rel);
    comps.resize(rel);
    if (t.name.size() > 2 && t.name.substr(0, 2) == "--") {
      // "--font": an empty key marking the inherited "font" for removal.
      std::string mark = std::string(kClassRemovalMark) + std::string(t.name.substr(2));
      comps.push_back(Cut(mark, kMaxName));
      // PathAt(rel) ends before the mark; the mark carries the dot.
      std::string key = Cut(PathAt(rel) + mark, kMaxName);
      // The mark is stored like an ordinary key and takes effect in MergeStoreItems, when the
      // inherited values are already in the target.
      SetItem(open, key, "", nullptr, FALSE);
      return;
    }
    comps.push_back(Cut(t.name, kMaxName));
    std::string sectionPath = PathAt(rel + 1);
    if (!Disabled(sectionPath)) StoreSection(sectionPath, comps.back(), t.percent || inShared);
  }

  // Handles one token. Only a failed import returns false, which ends the parse; other problems
  // are logged or skipped.
  bool Token(DefTokenizer& tokens, const DefToken& t) {
    lineNumber = t.lineNumber;
    lineText.assign(t.line);
    if (t.kind == DefTokenKind::Directive) {
      const bool disabled = t.disabled;
      // A disabled import counts as done without touching the file.
      if (t.word == std::string_view("import")) return disabled ? true : Import(t.arg);
      if (t.word == std::string_view("define") || t.word == std::string_view("extend")) {
        // Closing comes before the disabled test. Otherwise the body of a disabled class would be
        // added to the class before it.
        Close();
        if (!disabled) {
          if (t.word == std::string_view("define"))
            Define(t.arg);
          else
            Extend(t.arg);
          openLevel = t.level;
        }
        return true;
      }
      if (disabled) return true;  // "language"
      std::string resolved = ExpandPath(std::string(Trim(t.arg)), kExpandSelected, folder, kDefMaxPath);
      // Language texts go into the shared store. A missing or faulty language file is logged but
      // does not fail the classes.
      if (!resolved.empty() && !ParseSkiffDictionary(nullptr, resolved.c_str(), nullptr, SharedDefinitionStore(), FALSE))
        LogPrint("ParseSkiffClasses: \"%s\" - Language file \"%s\" [FAILED]", path.c_str(), resolved.c_str());
      return true;
    }
    if (!open) return true;  // values and sections only inside a class or extension
    // Depth relative to the directive. With a define at level 0, an entry at level 1 gets depth 0
    // and the key "#class.name"; one at level 2 gets depth 1 and lies in the first section.
    const size_t rel = t.level > openLevel ? t.level - openLevel - 1 : 0;
    const bool inShared = sharedLevel >= 0 && static_cast<int>(rel) > sharedLevel;
    switch (t.kind) {
      case DefTokenKind::Item: {
        std::string section = PathAt(rel);
        if (Disabled(section)) return true;
        int counter = ++counters[section];
        char number[16];
        // List items have no name and get a number as key, starting at "00000001". Leading zeros
        // keep text order equal to number order.
        std::snprintf(number, sizeof number, "%08d", counter);
        Store(section + "." + number, Cut(t.value, kMaxValue), inShared);
        return true;
      }
      case DefTokenKind::Value:
        // The block is accepted even when the value is disabled, so that its lines are not read as
        // definitions. The disabled test follows when the collected block arrives as a token of
        // its own.
        if (t.opensBlock)
          tokens.AcceptBlock(t);
        else if (!t.disabled)
          Store(ValueKey(t, rel), Cut(t.value, kMaxValue), t.percent || inShared);
        return true;
      case DefTokenKind::Block: {
        std::string key = ValueKey(t, rel);
        if (!t.disabled && !Disabled(key)) Store(key, t.block, t.percent || inShared);
        return true;
      }
      case DefTokenKind::Section:
        Section(t, rel, inShared);
        return true;
      case DefTokenKind::Directive:
        return true;
    }
    return true;
  }

  // Every way out closes the open store. A block still open at the end of the text fails the whole
  // file, since everything after its start was swallowed.
  bool Run(const char* text, size_t length) {
    DefTokenizer tokens(text, length, {"import", "define", "extend", "language"}, kMaxName, kMaxValue);
    DefToken t;
    while (tokens.Next(&t)) {
      if (!Token(tokens, t)) {
        Close();
        return false;
      }
    }
    Close();
    if (tokens.InBlock()) {
      LogPrint("ParseSkiffClasses: \"%s\" - Block \"%s\" is not closed [FAILED]", path.c_str(),
               tokens.BlockName().c_str());
      return false;
    }
    return true;
  }
};

// Takes a reference while the table is locked, so the store outlives a removal of its key. The
// caller must release it; null means there is no extension.
LLListHolder* ExtensionStore(const std::string& key) {
  LLList* ext = SkinExtensionTable();
  CriticalSectionGuard guard(ext->lock);
  LONG at = FindKey(ext, key);
  if (at < 0) return nullptr;
  auto* store = static_cast<LLListHolder*>(LLListGetParam(ext, at));
  AddRefDefinitionStore(store);
  return store;
}

std::string SystemFontValue(const char* key, const char* fallback) {
  LONG found = 0;
  void* v = PropListGetValue(SharedDefinitionStore(), nullptr, key, nullptr, &found);
  return found && v ? static_cast<const char*>(v) : fallback;
}

}  // namespace

LLList* SkinClassTable() {
  std::lock_guard<std::mutex> g(g_tableLock);
  if (!g_classes) g_classes = NewKeyedList();
  return g_classes;
}

LLList* SkinExtensionTable() {
  std::lock_guard<std::mutex> g(g_tableLock);
  if (!g_extensions) g_extensions = NewKeyedList();
  return g_extensions;
}

// Waits for a running load to finish, so classes do not disappear in the middle of it. The lists
// themselves stay in place.
void ResetSkinClasses() {
  std::lock_guard<std::recursive_mutex> load(g_loadLock);
  LLList* classes = SkinClassTable();
  LLList* ext = SkinExtensionTable();
  LLListClear(classes, TRUE);
  LLListClear(ext, TRUE);
}

// The store is returned with one reference, which the caller owns and gives back with
// ReleaseDefinitionStore.
LLListHolder* NewClassStore() {
  auto* holder = static_cast<LLListHolder*>(HeapAllocZero(sizeof(LLListHolder)));
  LLListCreate(holder);
  holder->list->refCount = 1;
  holder->list->mode |= LLLIST_KEYED;
  return holder;
}

BOOL StoreClassValue(const char* key, LLListHolder* store, const char* value, const char* note, BOOL shared) {
  if (!key || !*key) return FALSE;
  return SetItem(store, key, value, note, shared) ? TRUE : FALSE;
}

// Adds or overwrites items and returns how many were set. Removal marks are copied as plain keys
// here, so those of an extension still work in the later merge.
LONG CopyStoreItems(LLListHolder* target, LLListHolder* source) {
  if (!target || !source || !target->list || !source->list || target == source) return 0;
  CriticalSectionGuard guard(source->list->lock);
  LONG copied = 0;
  const LONG count = LLListCount(source->list);
  for (LONG i = 0; i < count; ++i) {
    LLITEM* item = LLListGetItemRecord(source->list, i);
    if (!item || !item->param || !item->data) continue;
    if (SetItem(target, static_cast<const char*>(item->data), static_cast<const char*>(item->param),
                static_cast<const char*>(item->value), item->userWord1))
      ++copied;
  }
  return copied;
}

// Matches whole path parts: "#class.font" removes itself and "#class.font.face" but not
// "#class.fontsize", because the character after the match must be the end or a dot.
LONG RemoveKeyAndChildren(LLListHolder* store, const char* key) {
  if (!store || !store->list || !key || !*key) return 0;
  const size_t n = std::strlen(key);
  CriticalSectionGuard guard(store->list->lock);
  LONG removed = 0;
  // Runs backwards because removing an item shifts the ones after it.
  for (LONG i = LLListCount(store->list) - 1; i >= 0; --i) {
    LLITEM* item = LLListGetItemRecord(store->list, i);
    const char* k = item ? static_cast<const char*>(item->data) : nullptr;
    if (!k) continue;
    if (std::strncmp(k, key, n) == 0 && (k[n] == 0 || k[n] == '.')) {
      LLListRemoveAt(store->list, i);
      ++removed;
    }
  }
  return removed;
}

// Lays one store over another: later sources win, and a removal mark deletes what earlier ones
// left in the target. The source is walked in list order, so a mark affects only what is in the
// target when it is reached.
LONG MergeStoreItems(LLListHolder* target, LLListHolder* source) {
  if (!target || !source || !target->list || !source->list || target == source) return 0;
  CriticalSectionGuard guard(source->list->lock);
  LONG merged = 0;
  const LONG count = LLListCount(source->list);
  for (LONG i = 0; i < count; ++i) {
    LLITEM* item = LLListGetItemRecord(source->list, i);
    if (!item || !item->data) continue;
    std::string key = static_cast<const char*>(item->data);
    size_t mark = key.find(kClassRemovalMark);
    if (mark != std::string::npos) {
      // The mark stands in place of the dot. "#class", the mark and "font" become "#class.font",
      // which is removed together with its children.
      std::string removal = key.substr(0, mark) + "." + key.substr(mark + std::strlen(kClassRemovalMark));
      RemoveKeyAndChildren(target, removal.c_str());
      ++merged;
      continue;
    }
    if (!item->param) continue;
    if (SetItem(target, key, static_cast<const char*>(item->param), static_cast<const char*>(item->value),
                item->userWord1))
      ++merged;
  }
  return merged;
}

// Copies the handle out while the table is locked, so the caller's handle does not depend on the
// entry staying there. The output is left unchanged when nothing is found.
BOOL FindClassHandle(SkinClassHandle* out, LLList* table, const char* key) {
  if (!out || !table || !key || !*key) return FALSE;
  CriticalSectionGuard guard(table->lock);
  LONG at = FindKey(table, key);
  if (at < 0) return FALSE;
  auto* h = static_cast<SkinClassHandle*>(LLListGetParam(table, at));
  if (!h || !h->HasObject()) return FALSE;
  *out = *h;
  return TRUE;
}

// Public classes are open to all. A private one can be used by the same owner or by a class
// defined in the same file.
LONG CanUseBaseClass(void* owner, const QORBASESKIN* record, const SkinClassHandle* base) {
  if (!base || !base->HasObject()) return 0;
  const QORBASESKIN* b = base->get();
  if (b->isPublic) return 1;
  if (b->owner == owner || (record && b->owner == record->owner)) return 1;
  if (record && record->definingFile && b->definingFile && std::strcmp(record->definingFile, b->definingFile) == 0)
    return 1;
  return 0;
}

// Parses "#name[#parent] [as public|private] [based #base]" and registers the class. An empty
// handle in out is the only sign of failure. Parent and base are looked up at once, so they must
// be defined or imported before this line.
SkinClassHandle* CompileSkiffClass(char* classNameOut, size_t classNameSize, const char* line,
                                   SkinClassHandle* out, void* owner, const char* fileKeyPrefix) {
  if (!out) return out;
  out->Release();
  if (classNameOut && classNameSize) classNameOut[0] = 0;
  if (!line) return out;
  // Blanks and tabs collapsed, one blank appended.
  std::string text;
  for (const char* p = line; *p && text.size() < kMaxName; ++p) {
    char c = (*p == '\t') ? ' ' : *p;
    if (c == ' ' && (text.empty() || text.back() == ' ')) continue;
    text += c;
  }
  if (text.empty() || text.back() != ' ') text += ' ';
  const std::string prefix = fileKeyPrefix ? fileKeyPrefix : "";
  // Searches a lower-case copy but cuts the word from the original. Both have the same length, so
  // positions match and the case of class names is kept. The blank appended above ends the last
  // word of the line.
  auto wordAfter = [&](const char* marker, std::string* word) {
    std::string lower = text;
    for (char& c : lower) c = AsciiLower(c);
    size_t at = lower.find(marker);
    if (at == std::string::npos) return false;
    size_t start = at + std::strlen(marker);
    size_t end = text.find(' ', start);
    *word = text.substr(start, end - start);
    return true;
  };
  std::string name = text.substr(0, text.find(' '));
  if (name.size() < 2 || name[0] != '#') return out;
  if (classNameOut && classNameSize) {
    std::snprintf(classNameOut, classNameSize, "%s", name.c_str());
  }
  LONG isPublic = 0;
  std::string word;
  if (wordAfter(" as ", &word)) {
    if (_stricmp(word.c_str(), "public") == 0)
      isPublic = 1;
    else if (_stricmp(word.c_str(), "private") != 0)
      return out;
  }
  SkinClassHandle existing;
  // The first definition wins: a name already taken, in this file or among the public ones for a
  // public class, is refused.
  if ((isPublic && FindClassHandle(&existing, SkinClassTable(), name.c_str())) ||
      FindClassHandle(&existing, SkinClassTable(), (prefix + name).c_str()))
    return out;
  SkinClassHandle base;
  if (wordAfter(" based ", &word)) {
    if (word.empty() || word[0] != '#' || !LookUpClass(prefix, word, &base)) return out;
  }
  SkinClassHandle parent;
  // A second '#' names the parent. "#button#dialog" has its second '#' at 7, so the parent is
  // "#dialog", while the class itself keeps the full name.
  size_t second = name.find('#', 1);
  if (second != std::string::npos) {
    std::string parentName = name.substr(second);
    if (!LookUpClass(prefix, parentName, &parent)) return out;
    if (base.HasObject() && parent.get() == base.get()) return out;
  }
  auto* record = new QORBASESKIN();
  // Owner and file must be set before the base is checked, because CanUseBaseClass compares them.
  record->owner = owner;
  record->definingFile = HeapText(prefix);
  if (base.HasObject()) {
    // An inaccessible base does not stop the definition; the class is created without it and a
    // message is logged.
    if (CanUseBaseClass(owner, record, &base))
      record->baseLink = base;
    else
      LogPrint("CompileSkiffClass: \"%s\" - Base class \"%s\" is not accessible", name.c_str(), base->className);
  }
  if (parent.HasObject()) record->parentLink = parent;
  record->isPublic = isPublic;
  record->className = HeapText(name);
  SkinClassHandle handle(record);
  // The file-qualified key is used for every class, the bare name only for public ones. A private
  // class can therefore be found only together with its file.
  EnterClass(prefix + name, handle);
  if (isPublic) EnterClass(name, handle);
  *out = handle;
  return out;
}

// Replaces values starting with '@' by what they refer to, in place. It must run after the merge
// so that inherited values can be found. The first reference that fails stops the pass and fails
// the class.
BOOL ResolveClassReferences(QORBASESKIN* record) {
  if (!record || !record->store || !record->store->list) return FALSE;
  LLList* list = record->store->list;
  CriticalSectionGuard guard(list->lock);
  const LONG count = LLListCount(list);
  for (LONG i = 0; i < count; ++i) {
    LLITEM* item = LLListGetItemRecord(list, i);
    if (!item || !item->param || !item->data) continue;
    std::string value = static_cast<const char*>(item->param);
    if (value.empty() || value[0] != '@') continue;
    std::string ref = value.substr(value.compare(0, 2, "@@") == 0 ? 2 : 1);
    std::string resolved;
    if (ref == "system.font.face") {
      resolved = SystemFontValue("system.font.face", "Segoe UI");
    } else if (ref == "system.font.height") {
      char number[16];
      // The number is read and printed again, so a stored "14px" becomes "14", and a text without
      // a leading number becomes "0".
      std::snprintf(number, sizeof number, "%d", std::atoi(SystemFontValue("system.font.height", "12").c_str()));
      resolved = number;
    } else if (ref == "system.font.weight") {
      resolved = "400";
    } else {
      // For "@#parent.font.face bold" the head is "#parent.font.face" and the tail " bold". The
      // first dot splits the head into "#parent" and "font.face", and the tail is appended to the
      // value found.
      size_t blank = ref.find(' ');
      std::string head = ref.substr(0, blank);
      std::string tail = blank == std::string::npos ? std::string() : ref.substr(blank);
      size_t dot = head.find('.');
      if (dot == std::string::npos || dot == 0 || dot + 1 >= head.size()) {
        LogPrint("ResolveClassReferences: \"%s\" - Reference \"%s\" is invalid [FAILED]", record->className,
                 value.c_str());
        return FALSE;
      }
      std::string className = head.substr(0, dot), key = head.substr(dot + 1);
      SkinClassHandle target;
      bool found = false;
      if (className == "#parent") {
        if (record->parentLink.HasObject()) {
          target = record->parentLink;
          found = true;
        }
      } else if (className[0] == '#') {
        std::string prefix = record->definingFile ? record->definingFile : "";
        if (LookUpClass(prefix, className, &target)) {
          // A class may refer to itself and to its parent without further checks; other classes
          // must pass the rule for base classes.
          found = target.get() == record || (record->parentLink.HasObject() && target.get() == record->parentLink.get()) ||
                  CanUseBaseClass(record->owner, record, &target);
        }
      }
      LONG hasKey = 0;
      void* v = nullptr;
      if (found && target.get()->store) {
        // Loads are serialised, so taking a second store's lock here cannot cross another load.
        CriticalSectionGuard g2(target.get()->store->list->lock);
        v = PropListGetValue(target.get()->store, "#class", key.c_str(), nullptr, &hasKey);
        if (hasKey) resolved = v ? static_cast<const char*>(v) : "";
      }
      if (!found || !hasKey) {
        LogPrint("ResolveClassReferences: \"%s\" - Reference \"%s\" not found [FAILED]%s%s", record->className,
                 value.c_str(), item->value ? " " : "", item->value ? static_cast<const char*>(item->value) : "");
        return FALSE;
      }
      resolved += tail;
    }
    if (resolved.size() > kMaxValue) resolved.resize(kMaxValue);
    char* copy = HeapText(resolved);
    // The list frees this block with the item, so the replacement must be a heap block as well and
    // the old one is released here.
    HeapFree(GetProcessHeap(), 0, item->param);
    item->param = copy;
  }
  return TRUE;
}

// Returns the previous callback so that a caller can restore it.
SkinLoadClassProc SetSkinLoadClassProc(SkinLoadClassProc proc) { return g_skinLoad.exchange(proc); }

// Loads a file when textLength is 0, otherwise a text of that length. The order is fixed: parse
// everything, merge extensions and inheritance for all classes, then resolve references. Returns 1
// on success, also for an unchanged file or an import cycle.
LONG ParseSkiffClasses(void* owner, const char* pathOrText, DWORD textLength, char* normalizedOut) {
  if (normalizedOut) normalizedOut[0] = 0;
  if (!pathOrText || (textLength == 0 && !*pathOrText)) return 0;
  std::lock_guard<std::recursive_mutex> load(g_loadLock);
  const bool isText = textLength >= 1;
  std::string path = isText ? std::string() : Normalize(pathOrText);
  // The buffer needs room for MAX_PATH + 1 characters. It is filled before the early returns
  // below, because FindSkinClass builds its key from it even when nothing has to be loaded.
  if (normalizedOut) std::snprintf(normalizedOut, MAX_PATH + 1, "%s", path.c_str());
  if (!isText && IsFileTimeUnchanged(path.c_str())) return 1;
  if (!isText) {
    if (std::find(t_loading.begin(), t_loading.end(), path) != t_loading.end()) {
      // The file is being loaded further up this chain: its classes come from there.
      LogPrint("ParseSkiffClasses: \"%s\" - Import cycle, skipped", path.c_str());
      return 1;
    }
    if (t_loading.size() >= static_cast<size_t>(kMaxImportDepth)) {
      LogPrint("ParseSkiffClasses: \"%s\" - Imports nested too deeply [FAILED]", path.c_str());
      return 0;
    }
  }
  BYTE* data = nullptr;
  DWORD size = 0;
  if (isText) {
    // The four extra zero bytes terminate the copy, since the caller's text need not be
    // terminated.
    data = static_cast<BYTE*>(HeapAllocZero(textLength + 4));
    std::memcpy(data, pathOrText, textLength);
    size = textLength;
  } else if (!ReadFileToHeap(path.c_str(), &data, &size) || !data) {
    LogPrint("ParseSkiffClasses: \"%s\" - Cannot read the file [FAILED]", path.c_str());
    return 0;
  }
  // By the mark, or as ANSI when the text is not UTF-8 already.
  FileTextToUtf8(&data, &size);
  char* text = reinterpret_cast<char*>(data);
  LONG length = static_cast<LONG>(std::strlen(text));
  SharedDefinitionStore();
  // The text may be moved by the expansion, so from here on text is the block to use and free, not
  // data.
  ExpandStringTableTokens(&text, &length, FALSE);

  std::vector<NewClass> classes;
  ClassParser parser;
  parser.owner = owner;
  parser.path = path;
  parser.folder = PathFolderOf(path);
  parser.classes = &classes;
  // On the list only while the parser runs, because this is when imports can lead back to the
  // file.
  if (!isText) t_loading.push_back(path);
  bool ok = parser.Run(text, std::strlen(text));
  if (!isText) t_loading.pop_back();
  HeapFree(GetProcessHeap(), 0, text);

  if (ok) {
    for (NewClass& nc : classes) {
      QORBASESKIN* record = nc.handle.get();
      if (!record->store) continue;
      // The bare name comes second, so its extension wins over the file-qualified one for the same
      // key. Both override the values in the class itself.
      for (const std::string& key : {path + record->className, std::string(record->className)}) {
        LLListHolder* ext = ExtensionStore(key);
        if (ext) {
          CopyStoreItems(record->store, ext);
          ReleaseDefinitionStore(ext);
        }
      }
      LLListHolder* merged = NewClassStore();
      // Parent first, then base, then the class's own items, so the later one wins. Within this
      // file a parent or base stands earlier in classes and has already been merged, which brings
      // in its own ancestors.
      if (record->parentLink.HasObject() && record->parentLink->store)
        MergeStoreItems(merged, record->parentLink->store);
      if (record->baseLink.HasObject() && record->baseLink->store) MergeStoreItems(merged, record->baseLink->store);
      MergeStoreItems(merged, record->store);
      // The old store goes only after its items are copied; the parser gave back its reference in
      // Close.
      ReleaseDefinitionStore(record->store);
      record->store = merged;
      record->storeOwned = 1;
    }
    SkinLoadClassProc skinLoad = g_skinLoad.load();
    // A separate pass, because a class may refer to one further down the file, whose store must be
    // complete by then.
    for (NewClass& nc : classes) {
      if (!ResolveClassReferences(nc.handle.get()) || (skinLoad && !skinLoad(nc.handle.get()))) {
        LogPrint("ParseSkiffClasses: \"%s\" - Class \"%s\" [FAILED]", path.c_str(), nc.handle->className);
        ok = false;
        break;
      }
    }
  }
  // Imported files that loaded completely keep their classes, and extensions already entered stay
  // too.
  if (!ok) {
    // A failed file leaves none of its classes behind.
    for (NewClass& nc : classes)
      for (const std::string& key : nc.keys) RemoveClassKey(key);
    return 0;
  }
  // Remembered only after success, so a failed file is read again at the next request.
  if (!isText) RememberFileTime(path.c_str());
  return 1;
}

// Accepts "#name", which is looked up among the loaded public classes, or "file#name", which loads
// the file first if needed. An empty handle means that the class was not found or the file failed.
SkinClassHandle* FindSkinClass(const char* name, SkinClassHandle* out, void* owner) {
  if (!out) return out;
  out->Release();
  if (!name || !*name) return out;
  if (name[0] == '#') {
    FindClassHandle(out, SkinClassTable(), name);
    return out;
  }
  const char* sep = std::strrchr(name, '\\');
  const char* slash = std::strrchr(name, '/');
  if (!sep || (slash && slash > sep)) sep = slash;
  // Searched behind the last separator, so a '#' in a folder name is not taken for the start of
  // the class name.
  const char* hash = std::strchr(sep ? sep : name, '#');
  if (!hash) return out;
  std::string file(name, hash - name);
  char normalized[MAX_PATH + 1] = {};
  if (!ParseSkiffClasses(owner, file.c_str(), 0, normalized)) return out;
  FindClassHandle(out, SkinClassTable(), (std::string(normalized) + hash).c_str());
  return out;
}

namespace {
// Adapter for the dictionary parser. Classes loaded this way have a null owner, and the store and
// flag passed in are not used.
BOOL LoadClassesForDictionary(const char* path, LLListHolder*, BOOL) {
  return ParseSkiffClasses(nullptr, path, 0, nullptr) ? TRUE : FALSE;
}
}  // namespace

void InstallSkiffClassDefinitionLoader() { SetClassDefinitionLoader(LoadClassesForDictionary); }
