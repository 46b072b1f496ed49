// Typed readers of definition stores (keyed property lists of "section.key"
// names whose item parameters hold the value texts).
#pragma once
#include <plat/types.h>

#include <cstddef>

struct LLListHolder;

// Copies the text under section.key (the key alone for a null or empty
// section) into out, cut to length - 1 characters and terminated; the default
// (empty for null) when the store or the key is absent. True when the key was
// found.
BOOL DefGetString(const char* key, const char* section, LLListHolder* store, char* out, size_t length,
                  const char* defaultValue = nullptr);
// True for "YES" or "TRUE" (any case), false for any other text; the default
// when the key is absent.
BOOL DefGetBoolean(const char* key, const char* section, LLListHolder* store, BOOL defaultValue);
// The number under the key (DefParseNumber); the default when the key is absent.
LONG DefGetNumber(const char* key, const char* section, LLListHolder* store, LONG defaultValue);
// An optional '+' or '-'; a text holding '.' is a real number, truncated;
// "0x" or "x" starts hexadecimal, a leading "0" octal, else decimal. Values
// wrap to 32 bits, so "0xFFFFFFFF" gives -1. Leading blanks are skipped.
LONG DefParseNumber(const char* text);
// When the section "log" has "max size", its decimal value becomes the log
// size limit (LogSetSizeLimit); returns whether it was present.
BOOL DefReadLogMaxSize(LLListHolder* store);
