// Text macros ("%name%" replacements applied to every user-visible text) and
// the application language chosen from the application's version text.
//
// Macros live in the process-wide variable list (GlobalVariableList, core/vars.h)
// in definition order: the item key is "%name%", the parameter a heap copy of
// the value, and built-in macros (defined with a leading '!') carry
// kVariableSelected in the item type, which expansion flag 8 selects.
#pragma once
#include <plat/types.h>

#include <cstddef>

// Defines, replaces ("-" in front: removes) a macro. '%' characters are
// dropped from the trimmed name; a leading '!' gives the built-in mark. A
// redefinition moves the macro to the end of the order. 0 for a name that is
// missing or empty (also after the '%' are dropped), else 1.
LONG SetMacroVariable(const char* name, const char* value);

// Language ids.
constexpr DWORD kLanguageEnglishUS = 1033;
constexpr DWORD kLanguagePortugueseBR = 1046;

// Chooses the language and defines the application macros from the version
// text and the name held by the application settings; returns 1.
LONG SelectApplicationLanguage();
// The same from explicit texts: version is cut in place at its first blank
// (the version's own text), name may be null.
LONG SelectApplicationLanguageFrom(char* version, const char* name);

// "en-US" or "pt-BR" (copied into out of size bytes).
void GetApplicationLanguage(char* out, size_t size);
DWORD GetApplicationLanguageId();
void GetApplicationVersionName(char* out, size_t size);
// Back to "en-US", 1033 and an empty version name (tests).
void ResetApplicationLanguage();

// The core script header whose "@qorhslang=" value follows the language: a
// text buffer of capacity bytes owned by the caller (null: none).
void SetCoreScriptHeader(char* header, size_t capacity);
// Called with the new language id after the application language changed
// (outside the language lock); null uninstalls.
using LanguageChangeHook = void (*)(DWORD id);
void SetLanguageChangeHook(LanguageChangeHook hook);
// Replaces the text from "@qorhslang=" to the next ';' by "@qorhslang=<id>";
// a header without ';' after it, or without room, stays unchanged. True when
// it changed.
BOOL RewriteScriptHeaderLanguage(char* header, size_t capacity, DWORD id);
