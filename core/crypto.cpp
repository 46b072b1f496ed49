// MD5, HMAC-MD5, HMAC-SHA-256, Blowfish and base64.
#include "core/crypto.h"

#include "core/crypto_tables.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <vector>

namespace {

// Zeroing that the optimiser keeps.
void Wipe(void* p, size_t n) {
  // The volatile writes count as visible effects, so they stay even when the memory is not read
  // again.
  volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
  while (n--) *b++ = 0;
}

// ---- MD5 (RFC 1321) ----

inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// One additive constant per step, indexed by the running step number 0 to 63 across the four
// rounds.
constexpr uint32_t kMD5T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
// Rotation counts by round and by step modulo 4. They lie between 4 and 23, so neither shift in
// Rotl reaches the full word width.
constexpr int kMD5S[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Writes words low byte first whatever the machine's byte order: 0x67452301 becomes 01 23 45 67.
// MD5Final uses it for both the bit count and the digest.
void Encode(uint8_t* out, const uint32_t* in, size_t words) {
  for (size_t i = 0; i < words; ++i) {
    out[4 * i] = static_cast<uint8_t>(in[i]);
    out[4 * i + 1] = static_cast<uint8_t>(in[i] >> 8);
    out[4 * i + 2] = static_cast<uint8_t>(in[i] >> 16);
    out[4 * i + 3] = static_cast<uint8_t>(in[i] >> 24);
  }
}

}  // namespace

// Runs the 64 steps on copies of the state and adds the result back in. The input words are
// assembled low byte first, which matches Encode.
void MD5Transform(uint32_t state[4], const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i)
    x[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 | uint32_t(block[4 * i + 2]) << 16 |
           uint32_t(block[4 * i + 3]) << 24;
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  // One round per loop, so that each unrolls with its function and indices fixed.
  auto step = [&](uint32_t f, int i, int g, int shift) {
    // The registers move on by one place per step: d goes to a, c to d, b to c, and the new value
    // lands in b. Since 64 is a multiple of 4, a to d are back in their own places for the final
    // additions.
    const uint32_t t = d;
    d = c;
    c = b;
    b = b + Rotl(a + f + kMD5T[i] + x[g], shift);
    a = t;
  };
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) step((b & c) | (~b & d), i, i, kMD5S[0][i & 3]);
#pragma GCC unroll 16
  // The word index walks the block in another order in each round: step 16 takes word 1, step 17
  // word 6. In the third round step 32 takes word 5, and in the fourth step 48 takes word 0.
  for (int i = 16; i < 32; ++i) step((b & d) | (c & ~d), i, (5 * i + 1) & 15, kMD5S[1][i & 3]);
#pragma GCC unroll 16
  for (int i = 32; i < 48; ++i) step(b ^ c ^ d, i, (3 * i + 5) & 15, kMD5S[2][i & 3]);
#pragma GCC unroll 16
  for (int i = 48; i < 64; ++i) step(c ^ (b | ~d), i, (7 * i) & 15, kMD5S[3][i & 3]);
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  // The words are a copy of the message, which may be key material when HMACMD5 is the caller.
  Wipe(x, sizeof x);
}

void MD5Init(MD5Context* context) {
  context->count[0] = context->count[1] = 0;
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
}

void MD5Update(MD5Context* context, const void* data, DWORD length) {
  if (!length) return;
  const uint8_t* in = static_cast<const uint8_t*>(data);
  // The count is in bits, so shifting by 3 and masking gives the bytes already waiting in the
  // buffer, 0 to 63.
  uint32_t index = (context->count[0] >> 3) & 0x3F;
  uint32_t lowBits = length << 3;
  context->count[0] += lowBits;
  // A sum smaller than what was added means the low word wrapped, so one is carried. The three
  // bits lost by length << 3 go in through length >> 29: 0x20000000 bytes add 0 to the low word
  // and 1 to the high word.
  if (context->count[0] < lowBits) context->count[1]++;
  context->count[1] += length >> 29;
  uint32_t partLen = 64 - index;
  DWORD i = 0;
  // Enough input to complete the waiting block. With 10 bytes waiting and 100 arriving, 54 fill
  // the buffer and are transformed, the loop finds no further whole block, and the last 46 are
  // kept from index 0.
  if (length >= partLen) {
    std::memcpy(&context->buffer[index], in, partLen);
    MD5Transform(context->state, context->buffer);
    for (i = partLen; i + 63 < length; i += 64) MD5Transform(context->state, &in[i]);
    index = 0;
  }
  std::memcpy(&context->buffer[index], &in[i], length - i);
}

void MD5Final(uint8_t digest[16], MD5Context* context) {
  uint8_t bits[8];
  // The length must be taken before padding, because the MD5Update calls for the padding raise the
  // count too.
  Encode(bits, context->count, 2);
  uint32_t index = (context->count[0] >> 3) & 0x3F;
  // Padding stops 8 bytes short of a block end, so the length completes the last block. With 3
  // bytes waiting it is 53 bytes; with 56 waiting the length no longer fits, so 64 bytes run into
  // one more block. At least the 0x80 byte is added.
  uint32_t padLen = index < 56 ? 56 - index : 120 - index;
  static const uint8_t kPad[64] = {0x80};
  MD5Update(context, kPad, padLen);
  MD5Update(context, bits, 8);
  Encode(digest, context->state, 4);
  // The context is zeroed, so MD5Init must run before it is used again.
  Wipe(context, sizeof *context);
}

void DigestToHex(const uint8_t digest[16], char* buffer) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    buffer[2 * i] = kHex[digest[i] >> 4];
    buffer[2 * i + 1] = kHex[digest[i] & 15];
  }
  buffer[32] = 0;
}

BOOL MD5Hex(DWORD length, const void* data, char* buffer) {
  MD5Context context;
  MD5Init(&context);
  const uint8_t* in = static_cast<const uint8_t*>(data);
  while (length) {
    // The input is fed in pieces of at most 32768 bytes; the context carries the state between
    // them, so the split does not affect the digest.
    DWORD step = length > 32768 ? 32768 : length;
    MD5Update(&context, in, step);
    in += step;
    length -= step;
  }
  uint8_t digest[16];
  MD5Final(digest, &context);
  if (buffer) DigestToHex(digest, buffer);
  return 1;
}

void HMACMD5(DWORD keyLength, const void* key, const void* data, DWORD dataLength, uint8_t digest[16]) {
  uint8_t keyDigest[16];
  const uint8_t* k = static_cast<const uint8_t*>(key);
  MD5Context context;
  // A long key shrinks to its 16-byte digest here; a key of exactly 64 bytes is used as it is.
  if (keyLength > 64) {
    MD5Init(&context);
    MD5Update(&context, key, keyLength);
    MD5Final(keyDigest, &context);
    k = keyDigest;
    keyLength = 16;
  }
  // The zeros beyond the key are the padding HMAC asks for. The copies are skipped for an empty
  // key, so key may then be null.
  uint8_t ipad[64] = {}, opad[64] = {};
  if (keyLength) {
    std::memcpy(ipad, k, keyLength);
    std::memcpy(opad, k, keyLength);
  }
  for (int i = 0; i < 64; ++i) {
    ipad[i] ^= 0x36;
    opad[i] ^= 0x5c;
  }
  uint8_t inner[16];
  // The inner hash covers ipad and the data, the outer one opad and the inner digest. Each pass
  // needs its own MD5Init because MD5Final clears the context.
  MD5Init(&context);
  MD5Update(&context, ipad, 64);
  MD5Update(&context, data, dataLength);
  MD5Final(inner, &context);
  MD5Init(&context);
  MD5Update(&context, opad, 64);
  MD5Update(&context, inner, 16);
  MD5Final(digest, &context);
  // Both pads give back the key by a plain XOR, so they are cleared along with the digests derived
  // from it.
  Wipe(ipad, sizeof ipad);
  Wipe(opad, sizeof opad);
  Wipe(keyDigest, sizeof keyDigest);
  Wipe(inner, sizeof inner);
}

// ---- HMAC-SHA-256 ----

BOOL HMACSHA256(DWORD keyLength, const void* key, const DigestPiece* pieces, DWORD count,
                uint8_t digest[kHMACSHA256Size]) {
  // The digest is cleared before the key and the pieces are read, so it must not overlap them.
  std::memset(digest, 0, kHMACSHA256Size);
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* context = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
  char digestName[] = "SHA256";
  // A size of 0 lets the library measure the name itself. The name is a local array because the
  // call takes a non-const pointer.
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                               OSSL_PARAM_construct_end()};
  // HMAC takes an empty key as a key of zeros; the library wants a buffer.
  static const uint8_t kNoKey = 0;
  // A failed fetch leaves context null and ok false, so the steps below are skipped and control
  // still reaches the two free calls, which accept null.
  bool ok = context != nullptr &&
            EVP_MAC_init(context, keyLength ? static_cast<const unsigned char*>(key) : &kNoKey, keyLength, params) == 1;
  for (DWORD i = 0; ok && i < count; ++i) {
    const auto* data = static_cast<const unsigned char*>(pieces[i].data);
    // Empty pieces are passed over, so their data pointer may be null. The first failed update
    // ends the loop through ok.
    if (pieces[i].length) ok = EVP_MAC_update(context, data, pieces[i].length) == 1;
  }
  size_t written = 0;
  ok = ok && EVP_MAC_final(context, digest, &written, kHMACSHA256Size) == 1 && written == kHMACSHA256Size;
  if (!ok) std::memset(digest, 0, kHMACSHA256Size);
  EVP_MAC_CTX_free(context);
  EVP_MAC_free(mac);
  return ok ? 1 : 0;
}

BOOL HMACSHA256Matches(DWORD keyLength, const void* key, const DigestPiece* pieces, DWORD count,
                       const uint8_t tag[kHMACSHA256Size]) {
  uint8_t digest[kHMACSHA256Size];
  // The comparison runs only after a successful computation, so the zero digest left by a failure
  // does not match a tag of zeros.
  const bool ok = HMACSHA256(keyLength, key, pieces, count, digest) && CRYPTO_memcmp(digest, tag, kHMACSHA256Size) == 0;
  Wipe(digest, sizeof digest);
  return ok ? 1 : 0;
}

// ---- Blowfish ----

namespace {

// The Blowfish round function: each byte of x, from the top down, picks a word from its own S-box,
// and the words are joined by add, XOR and add modulo 2^32. The order of these operations matters.
inline uint32_t F(const BlowfishContext* c, uint32_t x) {
  return ((c->s[0][x >> 24] + c->s[1][(x >> 16) & 255]) ^ c->s[2][(x >> 8) & 255]) + c->s[3][x & 255];
}

inline uint32_t LoadBE(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline void StoreBE(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

}  // namespace

// Sixteen rounds with p[0] to p[15], each ending in a swap of the halves. The swap after the loop
// undoes the last one before p[16] and p[17] are mixed in. The block is changed in place.
void BlowfishEncryptBlock(const BlowfishContext* context, uint32_t block[2]) {
  uint32_t l = block[0], r = block[1];
  for (int i = 0; i < 16; ++i) {
    l ^= context->p[i];
    r ^= F(context, l);
    uint32_t t = l;
    l = r;
    r = t;
  }
  uint32_t t = l;
  l = r;
  r = t;
  r ^= context->p[16];
  l ^= context->p[17];
  block[0] = l;
  block[1] = r;
}

// The same network as BlowfishEncryptBlock with the P-array taken backwards, 17 down to 2 in the
// rounds and then 1 and 0. That order alone makes it the inverse.
void BlowfishDecryptBlock(const BlowfishContext* context, uint32_t block[2]) {
  uint32_t l = block[0], r = block[1];
  for (int i = 17; i > 1; --i) {
    l ^= context->p[i];
    r ^= F(context, l);
    uint32_t t = l;
    l = r;
    r = t;
  }
  uint32_t t = l;
  l = r;
  r = t;
  r ^= context->p[1];
  l ^= context->p[0];
  block[0] = l;
  block[1] = r;
}

void BlowfishInit(const void* key, BlowfishContext* context, DWORD keyLength, const uint32_t iv[2]) {
  uint32_t v0 = iv ? iv[0] : 0, v1 = iv ? iv[1] : 0;
  // The initial vector also goes into chain, the copy that the buffer functions advance; iv and
  // ivCopy keep the starting value.
  context->iv[0] = context->ivCopy[0] = context->chain[0] = v0;
  context->iv[1] = context->ivCopy[1] = context->chain[1] = v1;
  context->block[0] = context->block[1] = context->saved[0] = context->saved[1] = 0;
  std::memcpy(context->p, kBlowfishInitP, sizeof context->p);
  std::memcpy(context->s, kBlowfishInitS, sizeof context->s);
  if (keyLength > kBlowfishMaxKey) keyLength = kBlowfishMaxKey;
  const uint8_t* k = static_cast<const uint8_t*>(key);
  // The key bytes repeat until all 18 words are covered. A 3-byte key k0 k1 k2 gives the words k0
  // k1 k2 k0, then k1 k2 k0 k1, and so on. A null key leaves the P-array unmixed, as length 0
  // does.
  if (k && keyLength) {
    DWORD j = 0;
    for (int i = 0; i < 18; ++i) {
      uint32_t word = 0;
      for (int n = 0; n < 4; ++n) {
        word = (word << 8) | k[j];
        j = (j + 1) % keyLength;
      }
      context->p[i] ^= word;
    }
  }
  // One block is enciphered again and again, and each result replaces the next two schedule words.
  // Later passes already use the replaced words, and the block runs on from the P-array into the
  // S-boxes, so the order is fixed: 9 passes, then 4 times 128.
  uint32_t block[2] = {0, 0};
  for (int i = 0; i < 18; i += 2) {
    BlowfishEncryptBlock(context, block);
    context->p[i] = block[0];
    context->p[i + 1] = block[1];
  }
  for (int b = 0; b < 4; ++b) {
    for (int i = 0; i < 256; i += 2) {
      BlowfishEncryptBlock(context, block);
      context->s[b][i] = block[0];
      context->s[b][i + 1] = block[1];
    }
  }
}

BOOL BlowfishEncryptBuffer(DWORD length, void* output, int mode, BlowfishContext* context, const void* input) {
  if (length % 8) return 0;
  const uint8_t* in = static_cast<const uint8_t*>(input);
  uint8_t* out = static_cast<uint8_t*>(output);
  for (DWORD off = 0; off < length; off += 8) {
    // Both words are read before anything is stored, which is what lets output be the same buffer
    // as input.
    uint32_t p[2] = {LoadBE(in + off), LoadBE(in + off + 4)};
    uint32_t* b = context->block;
    if (mode == kBlowfishCBC) {
      // CBC mixes the previous ciphertext into the plaintext before enciphering; the result
      // becomes the chaining value for the next block or the next call.
      b[0] = p[0] ^ context->chain[0];
      b[1] = p[1] ^ context->chain[1];
      BlowfishEncryptBlock(context, b);
      context->chain[0] = b[0];
      context->chain[1] = b[1];
    } else if (mode == kBlowfishCFB) {
      // CFB enciphers the chaining value in place and uses it as key stream. The ciphertext then
      // replaces it, ready for the next block.
      BlowfishEncryptBlock(context, context->chain);
      b[0] = p[0] ^ context->chain[0];
      b[1] = p[1] ^ context->chain[1];
      context->chain[0] = b[0];
      context->chain[1] = b[1];
    } else {
      b[0] = p[0];
      b[1] = p[1];
      BlowfishEncryptBlock(context, b);
    }
    StoreBE(out + off, b[0]);
    StoreBE(out + off + 4, b[1]);
  }
  return 1;
}

namespace {

// Four independent blocks deciphered side by side: each round's S-box loads of
// one block overlap those of the others, where a single block waits on its own
// previous round. The schedule is read through local pointers so the compiler
// keeps it out of the stores' way.
inline void DecryptFourBlocks(const uint32_t* __restrict p, const uint32_t (*__restrict s)[256], uint32_t l[4],
                              uint32_t r[4]) {
  // The same function as F, but on the local pointer s instead of the context.
  auto f = [s](uint32_t x) { return ((s[0][x >> 24] + s[1][(x >> 16) & 255]) ^ s[2][(x >> 8) & 255]) + s[3][x & 255]; };
  uint32_t l0 = l[0], l1 = l[1], l2 = l[2], l3 = l[3];
  uint32_t r0 = r[0], r1 = r[1], r2 = r[2], r3 = r[3];
  // Each pass does two rounds and swaps the roles of the halves by name instead of moving them.
  // With i at 17, 15 and so on down to 3, the eight passes use p[17] to p[2].
  for (int i = 17; i > 1; i -= 2) {
    l0 ^= p[i], l1 ^= p[i], l2 ^= p[i], l3 ^= p[i];
    r0 ^= f(l0), r1 ^= f(l1), r2 ^= f(l2), r3 ^= f(l3);
    r0 ^= p[i - 1], r1 ^= p[i - 1], r2 ^= p[i - 1], r3 ^= p[i - 1];
    l0 ^= f(r0), l1 ^= f(r1), l2 ^= f(r2), l3 ^= f(r3);
  }
  // After an even number of rounds the halves are back in place; the final
  // swap and whitening give (l ^ p[1]) on the right and (r ^ p[0]) on the left.
  l[0] = r0 ^ p[0], l[1] = r1 ^ p[0], l[2] = r2 ^ p[0], l[3] = r3 ^ p[0];
  r[0] = l0 ^ p[1], r[1] = l1 ^ p[1], r[2] = l2 ^ p[1], r[3] = l3 ^ p[1];
}

// CBC deciphering of whole groups of four blocks; returns the bytes done. The
// chaining value runs on in the context as the block-at-a-time loop keeps it.
DWORD DecryptCBCFours(DWORD length, uint8_t* out, BlowfishContext* context, const uint8_t* in) {
  const uint32_t* p = context->p;
  const uint32_t (*s)[256] = context->s;
  uint32_t chain0 = context->chain[0], chain1 = context->chain[1];
  uint32_t last0 = 0, last1 = 0;
  DWORD off = 0;
  // Whole groups of 32 bytes only. Of 40 bytes, 32 are done here and the last 8 are left to the
  // loop in BlowfishDecryptBuffer.
  for (; off + 32 <= length; off += 32) {
    uint32_t c[8], l[4], r[4];
    for (int k = 0; k < 4; ++k) {
      c[2 * k] = l[k] = LoadBE(in + off + 8 * k);
      c[2 * k + 1] = r[k] = LoadBE(in + off + 8 * k + 4);
    }
    DecryptFourBlocks(p, s, l, r);
    // The input may be the output: every ciphertext word is read before the first store.
    l[0] ^= chain0, r[0] ^= chain1;
    // Blocks 1 to 3 are chained with the ciphertext block before them, from the copy in c, since
    // in-place output overwrites the input. Block 0 uses the value carried from the previous group
    // or call.
    for (int k = 1; k < 4; ++k) l[k] ^= c[2 * k - 2], r[k] ^= c[2 * k - 1];
    for (int k = 0; k < 4; ++k) {
      StoreBE(out + off + 8 * k, l[k]);
      StoreBE(out + off + 8 * k + 4, r[k]);
    }
    chain0 = c[6], chain1 = c[7];
    last0 = l[3], last1 = r[3];
  }
  // With no whole group done the context stays untouched, since last0 and last1 hold no real block
  // then.
  if (off == 0) return 0;
  // Leaves the fields as the single-block loop would: the last plaintext in block, the last
  // ciphertext in both saved and chain.
  context->block[0] = last0;
  context->block[1] = last1;
  context->saved[0] = context->chain[0] = chain0;
  context->saved[1] = context->chain[1] = chain1;
  return off;
}

}  // namespace

BOOL BlowfishDecryptBuffer(DWORD length, void* output, int mode, BlowfishContext* context, const void* input) {
  if (length % 8) return 0;
  const uint8_t* in = static_cast<const uint8_t*>(input);
  uint8_t* out = static_cast<uint8_t*>(output);
  // Only CBC has the grouped path. The loop below continues at start with the chaining value left
  // in the context, and does all the work in the other modes.
  DWORD start = mode == kBlowfishCBC ? DecryptCBCFours(length, out, context, in) : 0;
  for (DWORD off = start; off < length; off += 8) {
    uint32_t c[2] = {LoadBE(in + off), LoadBE(in + off + 4)};
    uint32_t* b = context->block;
    if (mode == kBlowfishCBC) {
      context->saved[0] = c[0];
      context->saved[1] = c[1];
      b[0] = c[0];
      b[1] = c[1];
      BlowfishDecryptBlock(context, b);
      b[0] ^= context->chain[0];
      b[1] ^= context->chain[1];
      // The chaining value takes the ciphertext from c, because b now holds plaintext.
      context->chain[0] = c[0];
      context->chain[1] = c[1];
    } else if (mode == kBlowfishCFB) {
      // CFB enciphers the chaining value when deciphering too, since both directions need the same
      // key stream. Here the incoming ciphertext becomes the next chaining value.
      BlowfishEncryptBlock(context, context->chain);
      b[0] = c[0] ^ context->chain[0];
      b[1] = c[1] ^ context->chain[1];
      context->chain[0] = c[0];
      context->chain[1] = c[1];
    } else {
      b[0] = c[0];
      b[1] = c[1];
      BlowfishDecryptBlock(context, b);
    }
    StoreBE(out + off, b[0]);
    StoreBE(out + off + 4, b[1]);
  }
  return 1;
}

void BlowfishWipe(BlowfishContext* context) { Wipe(context, sizeof *context); }

// ---- Block padding ----

DWORD BlockPadCount(DWORD length, uint8_t* out) {
  // A length that is already a multiple of 8 gets a whole block: 13 gives 3, while 16 gives 8. So
  // there is a padding byte at the end for BlockUnpadLength to read.
  DWORD n = 8 - (length % 8);
  if (out) *out = static_cast<uint8_t>(n);
  return n;
}

void BlockPadFill(DWORD total, DWORD n, uint8_t* buffer) {
  // total counts the padding as well: with total 16 and n 3, bytes 13 to 15 are set to 3. Limiting
  // n keeps the start from going below the buffer.
  if (n > total) n = total;
  std::memset(buffer + (total - n), static_cast<int>(n & 0xFF), n);
}

DWORD BlockUnpadLength(DWORD length, const uint8_t* buffer) {
  if (!length) return 0;
  // Only the last byte is looked at: length 16 ending in 3 gives 13, and a last byte of 0 leaves
  // the length as it is.
  DWORD pad = buffer[length - 1];
  return pad > length ? 0 : length - pad;
}

// ---- base64 ----

namespace {

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of a character, or -1 outside the alphabet. "=" gives -1 too, so callers that
// accept padding test for it separately.
int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Needed once before the first Base64EncodeBuffer call of a text; that function resets the
// positions but relies on the line count and carry being set.
void Base64StateInit(Base64State* state) {
  state->lineGroups = 0;
  state->inputPos = 0;
  state->outputPos = 0;
  state->carryCount = 0;
  state->carry[0] = state->carry[1] = state->carry[2] = 0;
}

void Base64EncodeGroup(char* output, int count, const uint8_t* bytes) {
  // Bytes beyond count are not read and count as zero bits. The single byte 0x4D splits into 19
  // and 16, which gives "TQ==".
  uint8_t b0 = bytes[0], b1 = count > 1 ? bytes[1] : 0, b2 = count > 2 ? bytes[2] : 0;
  output[0] = kB64[b0 >> 2];
  output[1] = kB64[((b0 & 3) << 4) | (b1 >> 4)];
  output[2] = count > 1 ? kB64[((b1 & 15) << 2) | (b2 >> 6)] : '=';
  output[3] = count > 2 ? kB64[b2 & 63] : '=';
}

DWORD Base64EncodeBuffer(char* output, const void* input, Base64State* state, DWORD length, DWORD flags) {
  state->inputPos = 0;
  state->outputPos = 0;
  if (!length) return 0;
  const uint8_t* in = static_cast<const uint8_t*>(input);
  auto lineCheck = [&] {
    // 19 groups of 4 make the 76 characters of a line. The break follows the full line at once, so
    // a text ending there ends in CR LF.
    if ((flags & kBase64LineBreaks) && ++state->lineGroups >= 19) {
      output[state->outputPos++] = '\r';
      output[state->outputPos++] = '\n';
      state->lineGroups = 0;
    }
  };
  // Three cases: whole groups straight from the input, a last group of fewer than 3 bytes, and a
  // group begun by the carry. With 2 carried bytes and 5 new ones, the first new byte completes
  // the carried group, the next 3 go straight through, and 1 is left for the last case.
  while (state->inputPos < length) {
    if (state->carryCount == 0 && length - state->inputPos >= 3) {
      // Whole groups straight from the input, the positions kept in locals
      // (the output may alias the state as far as the compiler knows).
      DWORD ip = state->inputPos, op = state->outputPos, line = state->lineGroups;
      const bool breaks = (flags & kBase64LineBreaks) != 0;
      while (length - ip >= 3) {
        const uint32_t v = static_cast<uint32_t>(in[ip]) << 16 | static_cast<uint32_t>(in[ip + 1]) << 8 | in[ip + 2];
        output[op] = kB64[v >> 18];
        output[op + 1] = kB64[(v >> 12) & 63];
        output[op + 2] = kB64[(v >> 6) & 63];
        output[op + 3] = kB64[v & 63];
        op += 4;
        ip += 3;
        if (breaks && ++line >= 19) {
          output[op++] = '\r';
          output[op++] = '\n';
          line = 0;
        }
      }
      state->inputPos = ip;
      state->outputPos = op;
      state->lineGroups = line;
      continue;
    }
    DWORD left = length - state->inputPos;
    if (state->carryCount + left < 3) {
      // Fewer than 3 bytes in total remain here, so they fit the carry, and Base64EncodeFinish or
      // a later call writes them. Without the flag the group is padded at once, which closes the
      // text.
      if (flags & kBase64Carry) {
        // The carry keeps its earlier bytes and takes the rest.
        std::memcpy(state->carry + state->carryCount, in + state->inputPos, left);
        state->carryCount += left;
        state->inputPos = length;
        break;
      }
      uint8_t group[3] = {};
      std::memcpy(group, state->carry, state->carryCount);
      std::memcpy(group + state->carryCount, in + state->inputPos, left);
      Base64EncodeGroup(output + state->outputPos, static_cast<int>(state->carryCount + left), group);
      state->outputPos += 4;
      state->inputPos = length;
      state->carryCount = 0;
      lineCheck();
      break;
    }
    uint8_t group[3];
    // Carry and remaining input reach 3 bytes here, so take is 1 or 2 and stays within the input.
    DWORD take = 3 - state->carryCount;
    std::memcpy(group, state->carry, state->carryCount);
    std::memcpy(group + state->carryCount, in + state->inputPos, take);
    state->carryCount = 0;
    state->inputPos += take;
    Base64EncodeGroup(output + state->outputPos, 3, group);
    state->outputPos += 4;
    lineCheck();
  }
  return state->outputPos;
}

DWORD Base64EncodeFinish(char* output, Base64State* state) {
  // The output position comes from the last Base64EncodeBuffer call, so output must be the same
  // buffer start as in that call. No line break follows this group.
  if (state->carryCount) {
    Base64EncodeGroup(output + state->outputPos, static_cast<int>(state->carryCount), state->carry);
    state->outputPos += 4;
    state->carryCount = 0;
    state->carry[0] = state->carry[1] = state->carry[2] = 0;
  }
  return state->outputPos;
}

DWORD Base64EncodedLength(DWORD length, DWORD flags) {
  DWORD n = 4 * ((length + 2) / 3);
  // 57 bytes give 76 characters and 76 + 2 + 1 = 79, one more than Base64EncodeBuffer writes from
  // a fresh state. Without line breaks there is no spare byte for a terminator.
  if (flags & kBase64LineBreaks) n += 2 * (n / 76) + 1;
  return n;
}

int Base64DecodeGroup(const char* group, uint8_t* output) {
  int v[4];
  for (int i = 0; i < 4; ++i) {
    int x = B64Value(group[i]);
    // Characters outside the alphabet, "=" among them, count as zero bits; the number of bytes is
    // decided by the "=" tests below. Only the bytes counted in the result are written.
    v[i] = x < 0 ? 0 : x;
  }
  output[0] = static_cast<uint8_t>((v[0] << 2) | (v[1] >> 4));
  if (group[2] == '=' && group[3] == '=') return 1;
  output[1] = static_cast<uint8_t>(((v[1] & 15) << 4) | (v[2] >> 2));
  if (group[3] == '=') return 2;
  output[2] = static_cast<uint8_t>(((v[2] & 3) << 6) | v[3]);
  return 3;
}

DWORD Base64DecodeText(Base64DecodeState* state, const char* text, uint8_t* output) {
  // The state restarts with each call, so a text cannot be decoded in parts. The output needs room
  // for 3 bytes per 4 kept characters.
  state->groupCount = 0;
  state->inputPos = 0;
  state->outputCount = 0;
  if (!text) return 0;
  for (; text[state->inputPos]; ++state->inputPos) {
    char c = text[state->inputPos];
    // Line breaks and other foreign characters are dropped here, while "=" is kept because
    // Base64DecodeGroup needs it to find the group's length.
    if (B64Value(c) < 0 && c != '=') continue;
    state->group[state->groupCount++] = c;
    if (state->groupCount == 4) {
      state->outputCount += static_cast<DWORD>(Base64DecodeGroup(state->group, output + state->outputCount));
      state->groupCount = 0;
    }
  }
  return state->outputCount;
}

DWORD Base64DecodedLength(const char* text) {
  if (!text) return 0;
  size_t len = std::strlen(text);
  // An estimate from the raw length: "TWFuTQ==" gives 6 - 2 = 4. Skipped characters are counted as
  // well, so line breaks can make it too large.
  DWORD n = static_cast<DWORD>(len / 4 * 3);
  // The subtraction is guarded for very short texts: "==" has no whole group, so the result stays
  // 0 instead of wrapping.
  if (len >= 2 && text[len - 1] == '=' && text[len - 2] == '=')
    n = n >= 2 ? n - 2 : 0;
  else if (len >= 1 && text[len - 1] == '=')
    n = n >= 1 ? n - 1 : 0;
  return n;
}

BOOL Base64EncodeInPlace(char* text, DWORD bufferSize) {
  if (!text) return 0;
  DWORD len = static_cast<DWORD>(std::strlen(text));
  DWORD need = Base64EncodedLength(len, 0);
  if (need + 1 > bufferSize) return 0;
  // Encoding writes 4 characters for every 3 read and would overtake its own input, so it reads
  // from a copy. The copy holds the plain text and is wiped afterwards.
  std::vector<uint8_t> copy(text, text + len);
  Base64State state;
  Base64StateInit(&state);
  DWORD n = Base64EncodeBuffer(text, copy.data(), &state, len, 0);
  text[n] = 0;
  Wipe(copy.data(), copy.size());
  return 1;
}

BOOL Base64DecodeInPlace(char* text, DWORD bufferSize) {
  if (!text) return 0;
  DWORD need = Base64DecodedLength(text);
  // The terminator needs a byte too.
  if (bufferSize < need + 1) return 0;
  // Skipped characters can make the group count differ from the estimate:
  // decode into scratch sized for the worst case.
  std::vector<uint8_t> out(std::strlen(text) / 4 * 3 + 3);
  Base64DecodeState state;
  DWORD n = Base64DecodeText(&state, text, out.data());
  // The real count is checked again because the estimate can be too small: "TWFu=" is estimated at
  // 2 bytes but decodes to 3. The text is still unchanged at this point.
  if (n + 1 > bufferSize) {
    Wipe(out.data(), out.size());
    return 0;
  }
  // The result is a C string, so it is cut at the first zero byte and the caller does not learn of
  // any bytes after it.
  DWORD end = 0;
  while (end < n && out[end]) ++end;
  std::memcpy(text, out.data(), end);
  text[end] = 0;
  Wipe(out.data(), out.size());
  return 1;
}
