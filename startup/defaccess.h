// Typed readers of definition stores (keyed property lists of "section.key"
// names whose item parameters hold the value texts).
#pragma once
#include <plat/types.h>
#include <plat/user.h>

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

// The value texts below are copied into a work buffer of 260 characters
// (longer values are cut there) before they are parsed.

// Four comma-separated integers left, top, right, bottom (missing ones 0).
RECT ParseRectText(const char* text);
// Two comma-separated integers x, y (a missing one 0).
POINT ParsePointText(const char* text);
// The colour under the key (ParseColor with the modifier flag); the default
// when absent. True when found.
BOOL DefGetColor(const char* key, const char* section, LLListHolder* store, DWORD* out, DWORD defaultValue,
                 BOOL modifiers);
BOOL DefGetRect(const char* key, const char* section, LLListHolder* store, RECT* out, const RECT* defaultValue);
BOOL DefGetPoint(const char* key, const char* section, LLListHolder* store, POINT* out, const POINT* defaultValue);
// A percentage (decimal integer) as an alpha byte: the whole part of
// percent x 2.55 in single precision (100 gives 254, 50 gives 127).
BOOL DefGetAlphaPercent(const char* key, const char* section, LLListHolder* store, LONG* out, LONG defaultValue);
// "splash.frames/s" of the section "#class" as a real number; the default
// when absent.
BOOL DefGetSplashFrameRate(LLListHolder* store, double* out, double defaultValue);
