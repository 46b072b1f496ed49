// Variable expansion, string-table tokens, field extraction and wildcard
// lists.
#pragma once
#include <plat/types.h>

#include <string>

struct LLList;

// The process-wide variable list, in definition order: each item's key (data)
// is the name as written in texts ("%name%"; a leading '!' marks the
// container's own variables and is not searched for), its parameter the value
// text, and its type word carries kVariableSelected for the variables that
// expansion flag 8 selects. Start-up fills it.
LLList* GlobalVariableList();
constexpr DWORD kVariableSelected = 0x10;

// Expansion flags.
constexpr DWORD kExpandMeasure = 1;  // nothing changes; report the length and growth
constexpr DWORD kExpandGrow = 2;     // grow (and later shrink) the heap text as needed
constexpr DWORD kExpandSelected = 8; // only variables with kVariableSelected

// Applies every variable of the global list, in order, to a heap text and
// returns the (possibly reallocated) text. *length (when given) holds the
// text's length on entry and its length after expansion on return; *growth
// the sum of the inserted values' lengths. Without kExpandGrow the block must
// already have room; a process-heap block is never written past its end (the
// result is cut).
char* ExpandVariables(void* object, char* text, LONG* length, LONG* growth, DWORD flags);

// The text with every variable of the global list applied (kExpandGrow); the
// text itself when the expansion fails.
std::string ExpandVariablesText(const std::string& text);

// Replaces every occurrence of the name (without its leading '!') in the
// text, searching on after each inserted value: "%"+name+"%" inserts the
// value C-escaped (the extra '%' on each side goes too), "#"+name inserts it
// in lower case (the '#' goes too), else the value replaces the name. With
// kExpandMeasure nothing changes and *length grows by the change; otherwise
// *length receives the new length. *growth grows by the inserted values'
// lengths. The text must have room for the growth (a process-heap block is
// never written past its end).
char* ReplaceVariable(LONG* length, char* text, const char* name, const char* value, LONG* growth, DWORD flags);

// The string table (the language's texts) is reached through a lookup that
// start-up installs; it answers a new heap copy of the text of a key (free it
// with HeapFree) or null when the key is not in the table. Null uninstalls.
using StringTableLookup = char* (*)(const char* key);
void SetStringTableLookup(StringTableLookup lookup);

// Replaces each "%[" [d|t|n|$] "[" key "]]%" of a heap text by the table's
// text for the key (converted from UTF-8 to ANSI with the UTF-8 flag); a key
// not in the table stays and the search goes on after its "%[". An empty
// table text removes the token. Returns 1.
BOOL ExpandStringTableTokens(char** text, LONG* length, BOOL utf8);

// Field extraction flags.
constexpr DWORD kFieldCase = 1;        // the name is matched case-sensitively
constexpr DWORD kFieldRemove = 2;      // name, skipped characters and value are removed in place
constexpr DWORD kFieldAlone = 4;       // the name must stand alone on its left
constexpr DWORD kFieldQuotes = 8;      // the value may hold double-quoted parts
constexpr DWORD kFieldPassEnds = 0x10; // end characters after the value are passed (or removed) too

// Finds the name (or starts at the beginning without one), passes the
// characters of the skip set and copies the value up to its end into value
// (cut to valueSize - 1). Sets: "^xyz" skips / ends at x, y or z; "xyz"
// without '^' stops the skip at / lets the value run over x, y and z. Bit 1 of
// *found marks that the name was found. Returns the position after the value,
// or the text itself when the name is not found.
char* StrExtractField(char* text, const char* name, char* value, size_t valueSize, const char* skipSet,
                      const char* endSet, DWORD flags, DWORD* found);

// Removes every call "name(argument)" from the text and appends each trimmed
// argument to output (blank-separated, cut to outputSize - 1). True when at
// least one call was found.
BOOL ExtractCallArguments(char* text, const char* name, char* output, size_t outputSize);

// Wildcard flags.
constexpr DWORD kWildcardCase = 1;      // case-sensitive
constexpr DWORD kWildcardTextWild = 2;  // '*' and '?' in the text match as wildcards too

// A null or empty list or "*" selects everything; else comma-separated
// patterns (quoted commas kept, '-' marks an exclusion) are tried in order and
// the first match decides; with none, the name is selected exactly when the
// last pattern is an exclusion.
BOOL MatchWildcardList(const char* list, const char* name, DWORD flags);

// Matches the whole text against the pattern ('*' any run, '?' one
// character). The caller's pattern is never written. *matched receives the
// text length on a match, 0 otherwise.
BOOL WildcardMatch(const char* pattern, const char* text, DWORD flags, LONG* matched);
