// The default key of enciphered log spans and package data.
//
// Key texts are NUL-terminated texts of at most 64 characters; Blowfish uses
// at most their first 56 bytes. The built-in key is a setting: its default is
// the program's own 48-character key text, built from a constant table each
// time it is needed, so packages and log spans made with the default stay
// readable; a deployment may set another value.
#pragma once
#include <plat/types.h>

constexpr DWORD kKeyTextMax = 64;                  // characters
constexpr DWORD kKeyTextSize = kKeyTextMax + 1;    // with the terminator

// Sets the built-in key setting. Null or empty restores the default; a text
// longer than 64 characters is refused (0).
BOOL SetBuiltInKeySetting(const char* text);
// The built-in key text into out (kKeyTextSize bytes). Returns 1.
BOOL GetBuiltInKeyText(char* out);

// Where the settings' package password is read (the `password` of section
// `package`); the function returns the current text or null. Null uninstalls.
using PackagePasswordSource = const char* (*)();
void SetPackagePasswordSource(PackagePasswordSource source);

// The settings' package password unchanged when it is not empty and builtInOnly
// is 0; else the built-in key. out holds kKeyTextSize bytes. Returns 1.
BOOL GetDefaultPackageKey(char* out, BOOL builtInOnly);

// Overwrites a key text buffer with zeros (kept by the optimiser).
void WipeKeyText(char* keyText, DWORD size);
