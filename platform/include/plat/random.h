// The strong random source: keys, nonces, tags and GUIDs that a peer must
// not guess. (plat::rand in plat/rand.h is the classic guessable generator.)
#pragma once
#include <plat/types.h>

using NTSTATUS = LONG;
using BCRYPT_ALG_HANDLE = void*;
using PUCHAR = unsigned char*;

#define STATUS_SUCCESS 0
#define STATUS_INVALID_PARAMETER static_cast<NTSTATUS>(0xC000000Du)
#define STATUS_UNSUCCESSFUL static_cast<NTSTATUS>(0xC0000001u)
#define BCRYPT_USE_SYSTEM_PREFERRED_RNG 0x00000002u
#define BCRYPT_SUCCESS(status) ((status) >= 0)

// Fills buffer from the kernel's random source (getrandom). Only the system
// preferred generator is offered: algorithm must be null and flags must hold
// BCRYPT_USE_SYSTEM_PREFERRED_RNG, else STATUS_INVALID_PARAMETER.
NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE algorithm, PUCHAR buffer, ULONG size, ULONG flags);
