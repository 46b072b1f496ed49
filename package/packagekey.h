// Package key texts: made from a password, the default key, and keying the
// Blowfish cipher from a key text.
#pragma once
#include "core/crypto_key.h"

#include <plat/types.h>

// Null password: key text unchanged; empty: the default key; otherwise the
// 32-character MD5 hex of the password. keyText holds kKeyTextSize bytes.
// Returns 1.
BOOL MakePackageKey(const char* password, char* keyText);

// For the cipher members of script: 0 when the key text is longer than 56
// characters; mode becomes CBC (1), or ECB (0) with option bit 0; option bit 1
// replaces the key text by the built-in key; an empty key text becomes the
// default key. keyText holds kKeyTextSize bytes. Returns 1.
BOOL PrepareCipherKey(char* keyText, int* mode, DWORD options);

// A fresh key schedule from keyLength bytes of the key text (at most 56 count)
// with an all-zero initial vector, then one buffer call (mode 1 CBC, 2 CFB,
// other ECB; input and output may be the same buffer). 0 for a data length of
// 0, one that is not a multiple of 8, or a fault inside the cipher; else 1.
BOOL BlowfishEncryptWithKey(DWORD keyLength, DWORD dataLength, const char* key, const void* input, void* output,
                            int mode);
BOOL BlowfishDecryptWithKey(DWORD keyLength, DWORD dataLength, const char* key, const void* input, void* output,
                            int mode);
