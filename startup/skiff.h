// Skiff class definitions (".hdc" files): dictionary texts with "@define",
// "@extend" and "@import" directives that define named visual classes. Each
// class owns a definition store of skin keys under the section "#class", may
// be based on another class, may name a parent class ("#item#list": #list),
// and is public (also reachable by its bare name) or private to its file.
//
// Class table: process-wide keyed list from class key to a heap-made
// SkinClassHandle. Every class is entered under its file-qualified key (the
// normalised path of the defining file followed directly by the class name,
// "/app/ui.hdc#button"); a public class also under its bare name ("#button").
#pragma once
#include "core/sharedhandle.h"
#include "startup/skinrecord.h"

#include <plat/types.h>

struct LLListHolder;
struct LLList;

using SkinClassHandle = SharedHandle<QORBASESKIN>;

// Item type of a class value; the shared-scope flag is kept in the item's
// userWord1 (the high bit of the type word marks text keys in our lists).
constexpr DWORD kClassValueType = 0x0000000Au;
constexpr DWORD kClassSharedValueType = 0x1000000Au;

// The removal mark that a "--name" section line leaves in a key path.
constexpr char kClassRemovalMark[] = ".\x01--";

// Loads a class file (textLength 0) or a text (textLength >= 1: pathOrText is
// the text; its classes are keyed as if defined by a file with an empty
// path). normalizedOut (MAX_PATH + 1 bytes, may be null) receives the
// normalised path. 1 when loaded or unchanged since the last load, 0 when the
// file cannot be read or a definition fails; a failed load leaves none of its
// classes in the class table.
LONG ParseSkiffClasses(void* owner, const char* pathOrText, DWORD textLength, char* normalizedOut);

// Compiles the text after "@define". The out handle receives the new class
// (already entered into the class table), or stays empty when the line
// defines nothing. Returns out.
SkinClassHandle* CompileSkiffClass(char* classNameOut, size_t classNameSize, const char* line,
                                   SkinClassHandle* out, void* owner, const char* fileKeyPrefix);

// "path#name" loads that file first (with the owner) and looks up the
// file-qualified key; "#name" is looked up unchanged. Returns out (empty when
// not found).
SkinClassHandle* FindSkinClass(const char* name, SkinClassHandle* out, void* owner);
// Copies the handle stored under the key into out, or leaves out empty.
BOOL FindClassHandle(SkinClassHandle* out, LLList* table, const char* key);
// 1 when the base is public, has the same owner or the same defining file.
LONG CanUseBaseClass(void* owner, const QORBASESKIN* record, const SkinClassHandle* base);

// The process-wide tables (made on first use).
LLList* SkinClassTable();
LLList* SkinExtensionTable();
// Empties the class and extension tables (teardown and tests).
void ResetSkinClasses();

// Store routines.
BOOL StoreClassValue(const char* key, LLListHolder* store, const char* value, const char* note, BOOL shared);
// Copies every item that has a value; returns the number copied.
LONG CopyStoreItems(LLListHolder* target, LLListHolder* source);
// As CopyStoreItems, but a key holding the removal mark removes the target
// key formed by replacing the mark with "." and every key below it.
LONG MergeStoreItems(LLListHolder* target, LLListHolder* source);
// Removes the key and every key that continues it with ".". Returns the count.
LONG RemoveKeyAndChildren(LLListHolder* store, const char* key);
// A new empty class store (one reference).
LLListHolder* NewClassStore();

// Resolves the "@" references of the class's values; false when a class or
// key that a value names is missing.
BOOL ResolveClassReferences(QORBASESKIN* record);

// The skin engine's reading of a loaded class (SkinLoadClass of ui/skin,
// installed by the application). Without one, classes load without their
// skin keys being read.
using SkinLoadClassProc = BOOL (*)(QORBASESKIN* record);
// Installs the reader (null: none); returns the previous one.
SkinLoadClassProc SetSkinLoadClassProc(SkinLoadClassProc proc);

// Installs ParseSkiffClasses as the loader of ".hdc" imports in dictionary
// texts (start-up calls this once).
void InstallSkiffClassDefinitionLoader();
