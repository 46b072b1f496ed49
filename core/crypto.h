// Digests, ciphers and encodings: MD5 (RFC 1321), HMAC-MD5 (RFC 2104),
// HMAC-SHA-256 (RFC 2104 over FIPS 180-4, computed by libcrypto),
// Blowfish with CBC, CFB and ECB buffer modes, base64 (RFC 4648 alphabet,
// "=" padding, optional CR LF line breaks) and lowercase hex digests.
//
// Everything works on caller-given buffers; only the in-place base64 forms
// use scratch memory of their own. (The digest of an open file, which may be
// a virtual file, lives with the virtual file system: package/vfsfile.h.)
#pragma once
#include <plat/types.h>

#include <cstdint>

// ---- MD5 ----

struct MD5Context {
  uint32_t state[4];     // A, B, C, D
  uint32_t count[2];     // bit count, low word first
  uint8_t buffer[64];    // pending input
};

void MD5Init(MD5Context* context);
// Lengths are 32-bit: any amount of data may be fed in one call.
void MD5Update(MD5Context* context, const void* data, DWORD length);
// Pads, writes the 16-byte digest and clears the whole context.
void MD5Final(uint8_t digest[16], MD5Context* context);
// One 64-byte block into the state.
void MD5Transform(uint32_t state[4], const uint8_t block[64]);

// 32 lowercase hex characters and a terminator (33 bytes).
void DigestToHex(const uint8_t digest[16], char* buffer);
// MD5 of the data as hex into buffer (when given). Returns 1.
BOOL MD5Hex(DWORD length, const void* data, char* buffer);
// RFC 2104 HMAC-MD5 with a 64-byte block; a key longer than 64 bytes is
// replaced by its MD5. Key and data lengths are 32-bit.
void HMACMD5(DWORD keyLength, const void* key, const void* data, DWORD dataLength, uint8_t digest[16]);

// ---- HMAC-SHA-256 ----

constexpr DWORD kHMACSHA256Size = 32;

// One piece of the message: the pieces are taken in order as one text.
struct DigestPiece {
  const void* data;
  DWORD length;
};
// HMAC-SHA-256 of the pieces under the key into digest. 0 when the library
// fails (digest then zero).
BOOL HMACSHA256(DWORD keyLength, const void* key, const DigestPiece* pieces, DWORD count,
                uint8_t digest[kHMACSHA256Size]);
// Whether the pieces carry the tag under the key; the comparison takes the
// same time wherever the tags differ.
BOOL HMACSHA256Matches(DWORD keyLength, const void* key, const DigestPiece* pieces, DWORD count,
                       const uint8_t tag[kHMACSHA256Size]);

// ---- Blowfish ----

constexpr int kBlowfishCBC = 1;
constexpr int kBlowfishCFB = 2;
constexpr int kBlowfishECB = 0;   // any mode other than 1 and 2
constexpr DWORD kBlowfishMaxKey = 56;

struct BlowfishContext {
  uint32_t iv[2];         // initial vector as given
  uint32_t ivCopy[2];     // second copy of it
  uint32_t p[18];
  uint32_t s[4][256];
  uint32_t block[2];      // current block
  uint32_t chain[2];      // chaining value; runs on across buffer calls
  uint32_t saved[2];      // saved block
};

// Keys the context from at most the first 56 key bytes, with the initial
// vector (two words; null means zero) as the chaining value. A key of length 0
// leaves the P-array as the pi digits before the schedule runs (deterministic
// in both directions).
void BlowfishInit(const void* key, BlowfishContext* context, DWORD keyLength, const uint32_t iv[2]);
void BlowfishEncryptBlock(const BlowfishContext* context, uint32_t block[2]);
void BlowfishDecryptBlock(const BlowfishContext* context, uint32_t block[2]);
// Length must be a multiple of 8, else 0 and nothing is done. Blocks are read
// and written as big-endian word pairs; input and output may be the same
// buffer. Mode 1 CBC, 2 CFB (64-bit), any other ECB. Returns 1.
BOOL BlowfishEncryptBuffer(DWORD length, void* output, int mode, BlowfishContext* context, const void* input);
BOOL BlowfishDecryptBuffer(DWORD length, void* output, int mode, BlowfishContext* context, const void* input);
// Overwrites the key schedule and chaining state with zeros.
void BlowfishWipe(BlowfishContext* context);

// ---- Block padding to 8 bytes ----

// 8 - (length mod 8): 1 to 8; also stored in *out when given.
DWORD BlockPadCount(DWORD length, uint8_t* out);
// Fills the last n bytes of a buffer of total bytes with the value n.
void BlockPadFill(DWORD total, DWORD n, uint8_t* buffer);
// length minus the value of the last byte; 0 when that value exceeds length.
DWORD BlockUnpadLength(DWORD length, const uint8_t* buffer);

// ---- base64 ----

constexpr DWORD kBase64Carry = 1;      // keep a trailing partial group for the next call
constexpr DWORD kBase64LineBreaks = 2; // CR LF after every 76 characters

struct Base64State {
  DWORD lineGroups;    // groups written on the current line
  DWORD inputPos;
  DWORD outputPos;
  DWORD carryCount;    // 0 to 2
  uint8_t carry[3];
};

struct Base64DecodeState {
  char group[4];
  DWORD groupCount;
  DWORD inputPos;
  DWORD outputCount;
};

void Base64StateInit(Base64State* state);
// 4 characters for count (1 to 3) bytes, "=" for the missing ones.
void Base64EncodeGroup(char* output, int count, const uint8_t* bytes);
// Returns the characters written (no terminator). The positions restart at 0;
// the line count and the carry stay from an earlier call.
DWORD Base64EncodeBuffer(char* output, const void* input, Base64State* state, DWORD length, DWORD flags);
// Writes a carried partial group (4 characters) at the output position and
// returns the output position after it.
DWORD Base64EncodeFinish(char* output, Base64State* state);
// 4 x ceil(length / 3); with line breaks plus 2 per full 76 characters and 1.
DWORD Base64EncodedLength(DWORD length, DWORD flags);
// 1, 2 or 3 bytes from 4 characters.
int Base64DecodeGroup(const char* group, uint8_t* output);
// Skips characters outside the alphabet and "="; decodes every 4 kept
// characters; drops an incomplete last group. Returns the bytes written.
DWORD Base64DecodeText(Base64DecodeState* state, const char* text, uint8_t* output);
// (length / 4) x 3 less the "=" padding at the end.
DWORD Base64DecodedLength(const char* text);
// Replaces the text by its base64 (no line breaks); 0 when bufferSize cannot
// hold it and its terminator.
BOOL Base64EncodeInPlace(char* text, DWORD bufferSize);
// Replaces a base64 text by its decoded bytes up to the first zero byte,
// terminated; 0 when bufferSize is smaller than the decoded length.
BOOL Base64DecodeInPlace(char* text, DWORD bufferSize);
