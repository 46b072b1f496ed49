// Dictionary texts: the one text format of settings files, loader
// definitions, language tables and script dictionaries, its parser, the
// process-wide store of shared definitions and the caches of parsed files
// and file times.
//
// A definition store is an LLListHolder whose keyed list (case-sensitive,
// sorted) holds one text item per "section.key" name: the item parameter is
// the value text (so the property-list readers of core/proplist.h apply), the
// item value the text before "@@" references were replaced (null when it had
// none; for section items the section's own name). Stores are reference
// counted through the list's count: NewDefinitionStore gives one reference,
// ReleaseDefinitionStore drops one and frees the store with the last.
#pragma once
#include <plat/types.h>

#include <cstddef>

struct LLListHolder;
struct LLITEM;

constexpr DWORD kDefValueType = 0x1000000Au;   // values stored by a value line
constexpr DWORD kDefPresetType = 0x10000002u;  // preset values
constexpr size_t kDefMaxName = 1024;           // name, block name and section path
constexpr size_t kDefMaxValue = 16384;         // value of a value line
constexpr size_t kDefMaxPath = 2048;           // import and language paths
constexpr int kDefMaxImportDepth = 64;         // nesting of imports (a guard against runaway chains)

// New store preset with system.font.face, system.font.height and
// system.font.weight.
LLListHolder* NewDefinitionStore();
void AddRefDefinitionStore(LLListHolder* store);
// Drops one reference; 0 for null, else 1.
LONG ReleaseDefinitionStore(LLListHolder* store);

// Inserts or replaces key with a copy of value (and of the unexpanded text
// when given) under the item type; false for an empty key or a null store.
BOOL DefSetValue(LLListHolder* store, const char* key, const char* value, const char* unexpanded, DWORD type);

// Parses the file into target (a new store when null). With useCache, a null
// target first looks the normalised path up in the parsed-file cache and
// answers the cached store at once; a store made for the file is entered into
// the cache (idle time -1). A parse into a given target neither reads nor
// writes the cache (a target may hold more than the file). Returns the store,
// or null when the file cannot be read, an import fails, an import chain
// comes back to a file being parsed, or a "#begin" block is not closed. The
// returned store carries a reference for the caller unless it is the target.
// owner and reserved are not used by the parser itself.
LLListHolder* ParseSkiffDictionary(void* owner, const char* path, void* reserved, LLListHolder* target,
                                   BOOL useCache);

// Parse flags of DefParseText.
constexpr DWORD kDefParseNoFiles = 1;  // imports and language files fail without touching files
// Parses a UTF-8 text as if read from path (imports resolve against its
// folder) into target; true on success. Used by ParseSkiffDictionary and
// the fuzz target.
BOOL DefParseText(const char* text, size_t length, const char* path, LLListHolder* target, BOOL useCache,
                  DWORD flags);

// Replaces the "@@name" references of *text (a process-heap block of
// *capacity bytes, grown when needed) by the values of the store's keys.
// *unexpanded (when given) receives a heap copy of the text before any
// replacement, or null when nothing was replaced. 0, or 2 when a reference
// names a missing key: that reference and the rest stay unexpanded.
LONG DefExpandVariables(LLListHolder* store, char** text, char** unexpanded, DWORD* capacity);

// The process-wide shared definitions store, made on first use (the string
// table of "%[...]%" tokens is answered from it from then on).
LLListHolder* SharedDefinitionStore();
// Frees the shared store and empties both caches (teardown and tests).
void ResetDefinitionState();

// The parsed-file cache. The normalised key of a path (heap text).
char* NormalizeDefinitionPath(const char* path);
// The cache item of the path with its tick refreshed, or null. The store is
// the item's parameter and stays owned by the cache.
LLITEM* DefCacheLookup(const char* path);
// Inserts or replaces the entry (the cache takes a reference on the store);
// idle time in ms after which the sweep may drop it, -1 for never. The first
// insert starts the 30000 ms sweep timer on the inserting thread.
BOOL DefCacheInsert(const char* path, LLListHolder* store, void* parameter, LONG idleTime);
LONG DefCacheCount();

// The file-time cache.
BOOL IsFileTimeUnchanged(const char* path);
BOOL RememberFileTime(const char* path);

// Loader of class-definition files (".hdc" imports), installed by the class
// definitions; without one such an import fails.
using ClassDefinitionLoader = BOOL (*)(const char* path, LLListHolder* store, BOOL useCache);
void SetClassDefinitionLoader(ClassDefinitionLoader loader);
